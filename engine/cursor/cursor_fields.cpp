// What the cursor keeps of its fields and keys beside its field set
// (cursor_field_set.h) and key rules (cursor_index.h): the BLOB field count
// of the open table and the current index's definition taken from the
// table. Bookmarks are the navigation's (cursor_navigation_calls.h).
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/lib/key_encoding.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// Field descriptors
// ---------------------------------------------------------------------------

uint16_t TDataCursor::GetBlobFieldCount() const { return table_slots_.GetBlobFieldCount(); }

// ---------------------------------------------------------------------------
// The current index's definition
// ---------------------------------------------------------------------------

void TDataCursor::SetIndexNumber(uint8_t index_number) {
  if (index_number == kNaturalOrder || index_number == kNoIndexSelected) {
    index_ = TCursorIndex{};
    index_.number = index_number;
    navigator_.MutableCurrentKey().clear();
    return;
  }
  TCursorIndex index;
  DescribeIndex(index_number, index);
  index_ = std::move(index);
  navigator_.MutableCurrentKey().assign(index_.key_size, 0);
}

void TDataCursor::DescribeIndex(uint8_t number, TCursorIndex& into) const {
  // Slots above the secondary count hold no index.
  if (number > kTextIndexNumber || table_ == nullptr ||
      (number != kTextIndexNumber && number > table_->GetIndexCount())) {
    const std::string text = std::to_string(number);
    RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = text});
  }
  const TIndexDesc& desc = table_->GetIndexDefinition(number);
  // No key may exceed 4106 bytes, the RecordID suffix of a non-unique index
  // included: the key buffers hold no more. A definition that was checked
  // before its suffix was added can claim 4110.
  if (desc.key_size > kMaxIndexKeySize || desc.key_field_count > kMaxIndexKeyFields) {
    const std::string name = number == kPrimaryIndexSlot ? std::string("Primary") : desc.name;
    RaiseCursorError(VORLEK_INVALIDKEY, {.index = name});
  }
  into.number = number;
  into.name = desc.name;
  into.key_size = desc.key_size;
  into.key_field_count = desc.key_field_count;
  into.key_field_numbers = desc.key_field_numbers;
  into.descending_flags = desc.descending_flags;
  into.any_descending = desc.descending != 0;
  into.case_insensitive = desc.case_insensitive != 0;
  into.unique = desc.unique != 0;
  into.key_compression = desc.key_compression;
  into.text_index = desc.text_index != 0;
  for (uint32_t i = 0; i < into.key_field_count; ++i)
    into.key_fields[i] = &StoredFieldDesc(into.key_field_numbers[i]);
}

}  // namespace vorlek
