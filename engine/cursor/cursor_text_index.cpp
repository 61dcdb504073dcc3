// The full-text index (index 31): its keys, their upkeep when records
// change, and TEXTSEARCH / TEXTOCCURS evaluated without the index.
//
// The key layout is in engine/cursor/text_key_batch.h. Keys of records
// appended inside a transaction, and of a whole table being rebuilt
// (restructure, optimize, repair), are collected in a TTextKeyBatch and
// loaded in key order: when the transaction commits, or as soon as anyone
// uses the full-text index before (every tree of index 31 has the table
// load them first).
//
// The index path and the scan path agree by construction: both take the
// words from the same splitter, upper-case them the same way, cut them to
// the same 61 bytes, leave out the same stop words and compare them with the
// index's own comparison. A search text without any word that is not a stop
// word finds nothing on both paths.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/cursor/cursor_text_index.h"

#include "engine/core/blob_buffer.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/table_services.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_edit_site.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/text_key_batch.h"
#include "engine/cursor/text_words.h"
#include "engine/lib/key_encoding.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

namespace {

constexpr char kWildcard = '*';
// A batch holding this many keys is loaded before it takes more: about
// 80 MB of memory whatever the size of the rebuild.
constexpr size_t kMaxBatchedTextKeys = size_t{1} << 22;

// The key of one word of a column (the word already upper-cased and cut).
std::vector<uint8_t> TextKey(uint16_t field_number, std::string_view word, int32_t record_id) {
  std::vector<uint8_t> key(kTextKeySize);
  WriteTextKey(field_number, word, record_id, key.data());
  return key;
}

}  // namespace

TCursorTextIndex::TCursorTextIndex(const TParts& parts) : parts_(parts), params_(parts.params) {}

TCursorTextIndex::~TCursorTextIndex() = default;

TDataTable* TCursorTextIndex::Table() const { return parts_.open_state.Table(); }

TIndexTree TCursorTextIndex::TextTree() const {
  const TCursorKeyRules& rules = parts_.key_rules;
  return TIndexTree(
      *Table(), kTextIndexNumber,
      [&rules](const uint8_t* a, const uint8_t* b, uint32_t length) { return rules.CompareKeys(a, b, length); },
      nullptr);
}

bool TCursorTextIndex::HasLocalIndex() const {
  return parts_.local_table != nullptr &&
         parts_.local_table->GetIndexDefinition(kTextIndexNumber).key_field_count != 0;
}

bool TCursorTextIndex::IsTextIndexedField(uint16_t field_number) const {
  if (Table() == nullptr || field_number == 0) return false;
  const TIndexDesc& desc = Table()->GetIndexDefinition(kTextIndexNumber);
  for (uint32_t i = 0; i < desc.key_field_count && i < desc.key_field_numbers.size(); ++i)
    if (desc.key_field_numbers[i] == field_number) return true;
  return false;
}

const TTextWords& TCursorTextIndex::SplitTextWords(std::string_view field_name, std::string_view text,
                                              bool search_mode) {
  if (text_words_ == nullptr) text_words_ = std::make_unique<TTextWords>();
  TTextWords& words = *text_words_;
  const std::string table = parts_.errors.GetTableName();
  std::string filtered;
  const std::string_view source = Engine().DoTextIndexFilter(table, field_name, text, filtered);
  Engine().SplitTextIndexWords(table, field_name, source, params_.SpaceChars(), params_.IncludeChars(), search_mode,
                               words.SplitWords(), words.SplitEnds());
  words.Build(parts_.fields.CollationLocale(), params_.StopWords());
  return words;
}

std::vector<std::string> TCursorTextIndex::TextIndexWords(std::string_view field_name, std::string_view text,
                                                     bool search_mode, std::vector<uint32_t>* occurrences) {
  const TTextWords& split = SplitTextWords(field_name, text, search_mode);
  std::vector<std::string> words;
  words.reserve(split.Count());
  if (occurrences != nullptr) occurrences->clear();
  for (size_t i = 0; i < split.Count(); ++i) {
    words.emplace_back(split.Word(i));
    if (occurrences != nullptr) occurrences->push_back(split.Occurrences(i));
  }
  return words;
}

// ---------------------------------------------------------------------------
// Without the index
// ---------------------------------------------------------------------------

namespace {

// How often the search word occurs among the text's words (a trailing "*"
// is a prefix); 0 when not at all.
uint32_t WordOccurrences(TLocaleId locale, std::string_view search, const std::vector<std::string>& words,
                         const std::vector<uint32_t>& counts) {
  const bool prefix = !search.empty() && search.back() == kWildcard;
  if (prefix) search.remove_suffix(1);
  uint32_t total = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (prefix && word.size() > search.size()) word = word.substr(0, search.size());
    if (CompareStringsLocale(locale, word, search, false) == 0) total += counts[i];
  }
  return total;
}

}  // namespace

bool TCursorTextIndex::EvaluateTextSearch(uint16_t, std::string_view column_name, std::string_view text,
                                     std::string_view words) {
  const std::vector<std::string> search = TextIndexWords(column_name, words, true);
  if (search.empty()) return false;
  std::vector<uint32_t> counts;
  const std::vector<std::string> found = TextIndexWords(column_name, text, false, &counts);
  for (const std::string& word : search)
    if (WordOccurrences(parts_.fields.CollationLocale(), word, found, counts) == 0) return false;
  return true;
}

int32_t TCursorTextIndex::EvaluateTextOccurs(uint16_t, std::string_view column_name, std::string_view text,
                                        std::string_view words) {
  const std::vector<std::string> search = TextIndexWords(column_name, words, true);
  if (search.empty()) return 0;
  std::vector<uint32_t> counts;
  const std::vector<std::string> found = TextIndexWords(column_name, text, false, &counts);
  uint64_t total = 0;
  for (const std::string& word : search) total += WordOccurrences(parts_.fields.CollationLocale(), word, found, counts);
  return static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX));
}

// ---------------------------------------------------------------------------
// With the index
// ---------------------------------------------------------------------------

void TCursorTextIndex::TextSearchToBitmap(uint16_t field_number, std::string_view column_name, std::string_view words,
                                     TRecordsBitmap& bitmap) {
  bitmap.ClearAll();
  const std::vector<std::string> search = TextIndexWords(column_name, words, true);
  if (search.empty()) return;
  TCursorIndexKeeper keep(parts_.index, parts_.current_key);
  parts_.site.SetIndexNumber(kTextIndexNumber);
  TRecordsBitmap word_records(bitmap.Size());
  bool first = true;
  const uint8_t high = parts_.filters.HighestKeyCharacter();
  for (std::string word : search) {
    TKeyRange range;
    word_records.ClearAll();
    if (!word.empty() && word.back() == kWildcard) {
      // A prefix: the words from the prefix itself to the prefix followed by
      // the highest characters hold every word that begins with it (under a
      // collation, words cut to the prefix's length are no order of the
      // keys); each key of that span is tested with the cut comparison.
      word.pop_back();
      std::vector<uint8_t> prefix = TextKey(field_number, word, 0);
      prefix.resize(kTextKeyWordOffset + word.size());
      std::string highest = word;
      highest.resize(kTextKeyWordSize, static_cast<char>(high));
      range.start = TextKey(field_number, word, 0);
      range.start.resize(kTextKeyRecordIDOffset);
      range.end = TextKey(field_number, highest, 0);
      range.end.resize(kTextKeyRecordIDOffset);
      const auto length = static_cast<uint32_t>(prefix.size());
      parts_.filters.RangeToBitmap(range, word_records, [&](const uint8_t* key) {
        return parts_.key_rules.CompareKeys(key, prefix.data(), length) == 0;
      });
    } else {
      range.start = TextKey(field_number, word, 0);
      range.start.resize(kTextKeyRecordIDOffset);
      range.end = range.start;
      parts_.filters.RangeToBitmap(range, word_records);
    }
    if (first) {
      bitmap.Assign(word_records);
      first = false;
    } else {
      bitmap.AndWith(word_records);
    }
  }
}

// ---------------------------------------------------------------------------
// Upkeep
// ---------------------------------------------------------------------------

bool TCursorTextIndex::ColumnText(const TFieldDesc& field, const uint8_t* record, std::string& text) {
  TCursorFieldSet& fields = parts_.fields;
  TCursorBlobs& blobs = parts_.blobs;
  bool is_null = false;
  // Under a result field map the indexed columns are the table's fields.
  const bool table_desc = fields.HasResultFieldMap();
  if (field.type == kFieldTypeString && field.subtype != kFieldSubtypeWideChar) {
    std::vector<char> value(field.physical_size + 1u, 0);
    if (table_desc)
      fields.GetTableField(field.number, record, is_null, value.data());
    else
      fields.GetField(field.number, record, is_null, value.data());
    if (is_null) return false;
    text.assign(value.data(), strnlen(value.data(), field.physical_size));
    return true;
  }
  if (field.type == kFieldTypeBlob && field.subtype == kFieldSubtypeMemo) {
    if (table_desc)
      fields.GetTableField(field.number, record, is_null, nullptr);
    else
      fields.GetField(field.number, record, is_null, nullptr);
    if (is_null) return false;
    std::vector<uint8_t> copy(record, record + fields.GetRecordSize());
    blobs.OpenBlob(field.number, copy.data(), kBlobOpenRead, table_desc, true, false);
    const uint32_t size = blobs.GetBlobSize(field.number, copy.data(), table_desc);
    text.assign(size, '\0');
    if (size > 0) blobs.GetBlob(field.number, copy.data(), table_desc, 0, size, text.data());
    blobs.FreeBlob(field.number, copy.data(), table_desc, 0);
    text.resize(strnlen(text.data(), text.size()));
    return true;
  }
  return false;
}

// The callers have made index 31 current.
template <class Change>
void TCursorTextIndex::ForEachTextColumn(Change&& change) const {
  TDataTable* table = Table();
  if (!parts_.open_state.IsOpen() || table == nullptr) parts_.errors.RaiseCursorError(VORLEK_OSEBADF);
  const TCursorFieldSet& fields = parts_.fields;
  const TIndexDesc& desc = table->GetIndexDefinition(kTextIndexNumber);
  for (uint32_t i = 0; i < desc.key_field_count && i < desc.key_field_numbers.size(); ++i) {
    const uint16_t number = desc.key_field_numbers[i];
    if (number == 0) break;
    // The table's descriptor under a result field map, else the cursor's.
    change(fields.HasResultFieldMap() ? fields.GetTableFieldDesc(number) : fields.GetFieldDesc(number));
  }
}

// A record being added carries its slot's number in its link.
void TCursorTextIndex::AddRecordWords(const uint8_t* record) {
  InsertRecordWords(record, GetRecordLink(record), false);
}

void TCursorTextIndex::InsertRecordWords(const uint8_t* record, int32_t record_number, bool skip_existing) {
  if (!HasLocalIndex()) return;
  TCursorIndexKeeper keep(parts_.index, parts_.current_key);
  parts_.site.SetIndexNumber(kTextIndexNumber);
  if (bulk_ || Table()->InTransaction()) {
    CollectRecordWords(record, record_number, skip_existing);
    return;
  }
  TIndexTree tree = TextTree();
  const int32_t record_id = vorlek::GetRecordID(record);
  // In key order, so that a long text's words reach neighbouring leaves.
  TTextKeyBatch batch(skip_existing, parts_.fields.CollationLocale());
  ForEachTextColumn([&](const TFieldDesc& field) {
    std::string text;
    if (!ColumnText(field, record, text)) return;
    // A new record's RecordID is in no key yet, and each word comes once.
    const TTextWords& words = SplitTextWords(field.name, text, false);
    for (size_t i = 0; i < words.Count(); ++i) batch.Add(field.number, words.Word(i), record_id, record_number);
  });
  batch.LoadInto(tree);
}

void TCursorTextIndex::CollectRecordWords(const uint8_t* record, int32_t record_number, bool skip_existing) {
  // Another holder's keys (or this cursor's of the other kind) go in first:
  // the table keeps one holder, and a batch one kind.
  if (Table()->DeferredTextKeys() != &parts_.holder) Table()->LoadDeferredTextKeys();
  if (text_keys_ != nullptr && text_keys_->SkipExisting() != skip_existing) LoadTextKeys();
  if (text_keys_ == nullptr)
    text_keys_ = std::make_unique<TTextKeyBatch>(skip_existing, parts_.fields.CollationLocale());
  Table()->SetDeferredTextKeys(&parts_.holder);
  const int32_t record_id = vorlek::GetRecordID(record);
  ForEachTextColumn([&](const TFieldDesc& field) {
    std::string text;
    if (!ColumnText(field, record, text)) return;
    const TTextWords& words = SplitTextWords(field.name, text, false);
    for (size_t i = 0; i < words.Count(); ++i) text_keys_->Add(field.number, words.Word(i), record_id, record_number);
  });
  if (text_keys_->Size() >= kMaxBatchedTextKeys) LoadTextKeys();
}

void TCursorTextIndex::LoadDeferredTextKeys() {
  // The table forgot this holder already.
  std::unique_ptr<TTextKeyBatch> batch = std::move(text_keys_);
  if (batch == nullptr || batch->Empty() || Table() == nullptr) return;
  TCursorIndexKeeper keep(parts_.index, parts_.current_key);
  parts_.site.SetIndexNumber(kTextIndexNumber);
  TIndexTree tree = TextTree();
  batch->LoadInto(tree);
}

void TCursorTextIndex::DropDeferredTextKeys() noexcept { text_keys_.reset(); }

void TCursorTextIndex::LoadTextKeys() {
  if (Table() != nullptr && Table()->DeferredTextKeys() == &parts_.holder)
    Table()->LoadDeferredTextKeys();
  else
    text_keys_.reset();
}

void TCursorTextIndex::DropTextKeys() noexcept {
  if (Table() != nullptr && Table()->DeferredTextKeys() == &parts_.holder) Table()->SetDeferredTextKeys(nullptr);
  text_keys_.reset();
}

void TCursorTextIndex::EndTextKeyBulk() {
  bulk_ = false;
  LoadTextKeys();
}

void TCursorTextIndex::RebuildRecordWords(const uint8_t* record, uint32_t record_number) {
  InsertRecordWords(record, static_cast<int32_t>(record_number), true);
}

bool TCursorTextIndex::VerifyRecordWords(const uint8_t* record, uint32_t record_number, uint64_t* word_count) {
  if (!HasLocalIndex()) return true;
  TCursorIndexKeeper keep(parts_.index, parts_.current_key);
  parts_.site.SetIndexNumber(kTextIndexNumber);
  TIndexTree tree = TextTree();
  const int32_t record_id = vorlek::GetRecordID(record);
  bool complete = true;
  ForEachTextColumn([&](const TFieldDesc& field) {
    std::string text;
    if (!complete || !ColumnText(field, record, text)) return;
    const TTextWords& words = SplitTextWords(field.name, text, false);
    if (word_count != nullptr) *word_count += words.Count();
    std::array<uint8_t, kTextKeySize> key{};
    for (size_t i = 0; i < words.Count(); ++i) {
      WriteTextKey(field.number, words.Word(i), record_id, key.data());
      if (!tree.KeyPointsTo(key.data(), static_cast<int32_t>(record_number))) {
        complete = false;
        return;
      }
    }
  });
  return complete;
}

bool TCursorTextIndex::ModifyRecordWords(const uint8_t* new_record, const uint8_t* old_record) {
  if (!HasLocalIndex()) return false;
  TCursorIndexKeeper keep(parts_.index, parts_.current_key);
  parts_.site.SetIndexNumber(kTextIndexNumber);
  TIndexTree tree = TextTree();
  const int32_t record_number = GetRecordLink(new_record);
  const int32_t new_id = vorlek::GetRecordID(new_record);
  const int32_t old_id = vorlek::GetRecordID(old_record);
  bool changed = false;
  ForEachTextColumn([&](const TFieldDesc& field) {
    std::string old_text;
    std::string new_text;
    const bool had = ColumnText(field, old_record, old_text);
    const bool has = ColumnText(field, new_record, new_text);
    if (!had && !has) return;
    std::vector<std::string> old_words = had ? TextIndexWords(field.name, old_text, false) : std::vector<std::string>{};
    std::vector<std::string> new_words = has ? TextIndexWords(field.name, new_text, false) : std::vector<std::string>{};
    if (old_id == new_id) {
      // Words in both texts keep their keys.
      const std::unordered_set<std::string> in_new(new_words.begin(), new_words.end());
      std::unordered_set<std::string> kept;
      for (const std::string& word : old_words)
        if (in_new.contains(word)) kept.insert(word);
      auto drop_kept = [&](std::vector<std::string>& words) {
        std::erase_if(words, [&](const std::string& word) { return kept.contains(word); });
      };
      drop_kept(old_words);
      drop_kept(new_words);
    }
    // The old keys carry the old RecordID. Both lists go in key order.
    TTextKeyBatch removed(false, parts_.fields.CollationLocale());
    for (const std::string& word : old_words) removed.Add(field.number, word, old_id, record_number);
    if (removed.DeleteFrom(tree)) changed = true;
    TTextKeyBatch added(true, parts_.fields.CollationLocale());
    for (const std::string& word : new_words) added.Add(field.number, word, new_id, record_number);
    if (added.LoadInto(tree) > 0) changed = true;
  });
  return changed;
}

void TCursorTextIndex::DeleteRecordWords(const uint8_t* record) {
  if (!HasLocalIndex()) return;
  TCursorIndexKeeper keep(parts_.index, parts_.current_key);
  parts_.site.SetIndexNumber(kTextIndexNumber);
  TIndexTree tree = TextTree();
  const int32_t record_id = vorlek::GetRecordID(record);
  // In key order, so that a long text's words leave neighbouring leaves.
  TTextKeyBatch batch(false, parts_.fields.CollationLocale());
  ForEachTextColumn([&](const TFieldDesc& field) {
    std::string text;
    if (!ColumnText(field, record, text)) return;
    const TTextWords& words = SplitTextWords(field.name, text, false);
    for (size_t i = 0; i < words.Count(); ++i) batch.Add(field.number, words.Word(i), record_id, 0);
  });
  batch.DeleteFrom(tree);
}

}  // namespace vorlek
