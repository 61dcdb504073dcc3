#pragma once
// The full-text index of the cursor's table and its parameters as the cursor
// offers them: each call forwards to the text index (TDataCursor::text_index_,
// cursor_text_index.h says what each does). The parameters are stored per
// table in a chain of raw pages (type 4) of the index file whose first page
// is the data page of slot 31; they are loaded once per open cursor on first
// use and written back at close when changed.
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_text_index.h"
#include "engine/lib/locale_string_list.h"
#include "engine/lib/records_bitmap.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

template <class Cursor>
class TCursorTextCalls {
 public:
  // The parameters.
  void LoadTextIndexParams() { Self().text_index_.Params().Load(); }
  const TLocaleStringList& GetStopWords() { return Self().text_index_.Params().StopWords(); }
  const TCharSet& GetSpaceChars() { return Self().text_index_.Params().SpaceChars(); }
  const TCharSet& GetIncludeChars() { return Self().text_index_.Params().IncludeChars(); }
  // Replaces the list and the sets and marks them changed.
  void SetTextIndexParams(const TLocaleStringList& stop_words, const TCharSet& space_chars,
                          const TCharSet& include_chars) {
    Self().text_index_.Params().Set(stop_words, space_chars, include_chars);
  }
  // Writes changed parameters into the page chain (started when missing).
  void SaveTextIndexParams() { Self().text_index_.Params().Save(); }
  bool TextIndexParamsChanged() const { return Self().text_index_.Params().Changed(); }

  bool IsTextIndexedField(uint16_t field_number) const { return Self().text_index_.IsTextIndexedField(field_number); }
  std::vector<std::string> TextIndexWords(std::string_view field_name, std::string_view text, bool search_mode,
                                          std::vector<uint32_t>* occurrences = nullptr) {
    return Self().text_index_.TextIndexWords(field_name, text, search_mode, occurrences);
  }
  const TTextWords& SplitTextWords(std::string_view field_name, std::string_view text, bool search_mode) {
    return Self().text_index_.SplitTextWords(field_name, text, search_mode);
  }
  bool EvaluateTextSearch(uint16_t field_number, std::string_view column_name, std::string_view text,
                          std::string_view words) {
    return Self().text_index_.EvaluateTextSearch(field_number, column_name, text, words);
  }
  int32_t EvaluateTextOccurs(uint16_t field_number, std::string_view column_name, std::string_view text,
                             std::string_view words) {
    return Self().text_index_.EvaluateTextOccurs(field_number, column_name, text, words);
  }
  void TextSearchToBitmap(uint16_t field_number, std::string_view column_name, std::string_view words,
                          TRecordsBitmap& bitmap) {
    Self().text_index_.TextSearchToBitmap(field_number, column_name, words, bitmap);
  }
  void InsertRecordWords(const uint8_t* record, int32_t record_number, bool skip_existing) {
    Self().text_index_.InsertRecordWords(record, record_number, skip_existing);
  }
  void RebuildRecordWords(const uint8_t* record, uint32_t record_number) {
    Self().text_index_.RebuildRecordWords(record, record_number);
  }
  bool VerifyRecordWords(const uint8_t* record, uint32_t record_number, uint64_t* word_count = nullptr) {
    return Self().text_index_.VerifyRecordWords(record, record_number, word_count);
  }
  void BeginTextKeyBulk() { Self().text_index_.BeginTextKeyBulk(); }
  void EndTextKeyBulk() { Self().text_index_.EndTextKeyBulk(); }
  void LoadTextKeys() { Self().text_index_.LoadTextKeys(); }
  void DropTextKeys() noexcept { Self().text_index_.DropTextKeys(); }

  // The full-text upkeep after a record changed (editing calls them).
  void AddRecordWords(const uint8_t* record) { Self().text_index_.AddRecordWords(record); }
  bool ModifyRecordWords(const uint8_t* new_record, const uint8_t* old_record) {
    return Self().text_index_.ModifyRecordWords(new_record, old_record);
  }
  void DeleteRecordWords(const uint8_t* record) { Self().text_index_.DeleteRecordWords(record); }

 private:
  Cursor& Self() { return static_cast<Cursor&>(*this); }
  const Cursor& Self() const { return static_cast<const Cursor&>(*this); }
};

}  // namespace vorlek
