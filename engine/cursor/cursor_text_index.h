#pragma once
// The full-text index of a cursor's table (index 31): the words of a text,
// the keys of a record's words and their upkeep when records change, the
// search entry points, and the keys collected for a load in key order. The
// full-text parameters the word splitter uses (stop words, space and include
// characters) belong to it.
//
// The cursor holds one (TDataCursor::text_index_) and forwards its public
// full-text operations to it. The index is handed the parts it works
// through (TParts): the current index and key, which it switches to index 31
// and puts back; the key rules, fields, BLOBs and range scans it reads them
// by; and what its parameters need.
//
// Keys of records appended inside a transaction, and of a whole table being
// rebuilt (restructure, optimize, repair), are collected in a TTextKeyBatch
// and loaded in key order: when the transaction commits, or as soon as
// anyone uses the full-text index before. The table keeps the cursor as the
// holder of collected keys (TDeferredTextKeys), and the cursor hands the
// table's calls on to LoadDeferredTextKeys and DropDeferredTextKeys here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_text_params.h"
#include "engine/lib/field_desc.h"

namespace vorlek {

class TCursorBlobs;
class TCursorEditSite;
class TCursorErrors;
class TCursorFieldSet;
class TCursorFilters;
class TCursorKeyRules;
class TCursorOpenState;
class TDataTable;
class TDeferredTextKeys;
class TIndexTree;
class TRecordsBitmap;
class TTextKeyBatch;
class TTextWords;
struct TCursorIndex;

class TCursorTextIndex {
 public:
  struct TParts {
    // The full-text parameters, the cursor's errors and its open state.
    TCursorTextParams& params;
    const TCursorErrors& errors;
    const TCursorOpenState& open_state;
    // The open table of a local cursor, whose index 31 the upkeep changes;
    // a remote cursor's view stays nullptr (its server keeps the index).
    TDataTable* const& local_table;
    // The cursor's current index becomes index 31 for the upkeep and the
    // searches (SetIndexNumber), and is put back after them.
    TCursorEditSite& site;
    TCursorIndex& index;
    std::vector<uint8_t>& current_key;
    // The cursor as the table keeps it as the holder of collected keys.
    TDeferredTextKeys& holder;
    // The order of index 31's keys, the indexed columns' values (BLOBs
    // read), and the range scans of the searches.
    const TCursorKeyRules& key_rules;
    TCursorFieldSet& fields;
    TCursorBlobs& blobs;
    TCursorFilters& filters;
  };
  explicit TCursorTextIndex(const TParts& parts);
  ~TCursorTextIndex();
  TCursorTextIndex(const TCursorTextIndex&) = delete;
  TCursorTextIndex& operator=(const TCursorTextIndex&) = delete;

  TCursorTextParams& Params() { return params_; }
  const TCursorTextParams& Params() const { return params_; }

  bool IsTextIndexedField(uint16_t field_number) const;
  // Words of a text through the engine's filter hook and splitter, upper-cased
  // with the table's locale, each once, stop words left out; search mode
  // keeps a "*" inside words.
  std::vector<std::string> TextIndexWords(std::string_view field_name, std::string_view text, bool search_mode,
                                          std::vector<uint32_t>* occurrences = nullptr);
  // The same words in a reused list (valid until the next call), without a
  // string per word: for the passes that index record after record.
  const TTextWords& SplitTextWords(std::string_view field_name, std::string_view text, bool search_mode);
  bool EvaluateTextSearch(uint16_t field_number, std::string_view column_name, std::string_view text,
                          std::string_view words);
  int32_t EvaluateTextOccurs(uint16_t field_number, std::string_view column_name, std::string_view text,
                             std::string_view words);
  // The records whose column holds every search word, from index 31.
  void TextSearchToBitmap(uint16_t field_number, std::string_view column_name, std::string_view words,
                          TRecordsBitmap& bitmap);

  // Upkeep after a record changed (record editing calls them through the
  // cursor). A record being added carries its slot's number in its link.
  void AddRecordWords(const uint8_t* record);
  bool ModifyRecordWords(const uint8_t* new_record, const uint8_t* old_record);
  void DeleteRecordWords(const uint8_t* record);
  // The keys of a record's words, each pointing at physical record
  // record_number; skip_existing leaves keys already there.
  void InsertRecordWords(const uint8_t* record, int32_t record_number, bool skip_existing);
  // Repair and restructuring: adds the keys of the record in slot
  // record_number that are missing. The slot number is given, never taken
  // from the image's link, which a damaged slot may hold wrong.
  void RebuildRecordWords(const uint8_t* record, uint32_t record_number);
  // True when every word of the record's indexed columns has its key,
  // pointing at slot record_number; word_count (when given) grows by the
  // number of those keys, so that a caller that adds them up over every
  // live record knows how many keys the index should hold in all.
  bool VerifyRecordWords(const uint8_t* record, uint32_t record_number, uint64_t* word_count = nullptr);

  // Between these two, the keys InsertRecordWords gives (as inside a
  // transaction) are collected and loaded in key order: at the end, when
  // the batch is full, or when the index is used before.
  void BeginTextKeyBulk() { bulk_ = true; }
  void EndTextKeyBulk();
  // Ends the collecting without loading what was collected (a failed pass,
  // a close: the caller loads or drops the keys itself).
  void StopTextKeyBulk() { bulk_ = false; }
  // Loads the cursor's collected keys now; drops them (their records are
  // gone). Both forget the table's note of the cursor as their holder.
  void LoadTextKeys();
  void DropTextKeys() noexcept;
  // The table's calls (TDeferredTextKeys), after it forgot the holder.
  void LoadDeferredTextKeys();
  void DropDeferredTextKeys() noexcept;

 private:
  void CollectRecordWords(const uint8_t* record, int32_t record_number, bool skip_existing);
  // Index 31 of the open table, ordered by the current index's key rules.
  TIndexTree TextTree() const;
  // The text of one indexed column of a record image; false when the column
  // is NULL or not a text.
  bool ColumnText(const TFieldDesc& field, const uint8_t* record, std::string& text);
  // Runs change(field) for every indexed column, by the descriptor the
  // cursor's internals use.
  template <class Change>
  void ForEachTextColumn(Change&& change) const;
  // The open local table; nullptr while the cursor is closed.
  TDataTable* Table() const;
  // A local cursor open on a table that has a full-text index: the upkeep
  // has keys to change.
  bool HasLocalIndex() const;

  const TParts parts_;
  // The full-text parameters.
  TCursorTextParams& params_;
  // Keys collected for a load in key order.
  std::unique_ptr<TTextKeyBatch> text_keys_;
  // The word list SplitTextWords reuses.
  std::unique_ptr<TTextWords> text_words_;
  bool bulk_ = false;
};

}  // namespace vorlek
