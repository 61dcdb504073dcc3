// The rules of the keys of the cursor's current index: the key image of a
// record, the order of two keys, and the shortcuts the trees and the sorts
// take when that order allows.
#include "engine/cursor/cursor_index.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/core/record_image.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/lib/key_encoding.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

namespace {

// Bytes a field takes in a key: the null byte and the value size (the
// system fields have their own key sizes).
uint32_t KeyPartSize(const TFieldDesc& desc) {
  if (desc.number == kRecordIDFieldNumber) return kRecordIDKeySize;
  if (desc.number == kRecordHashFieldNumber) return kRecordHashKeySize;
  return 1u + FieldValueSize(desc);
}

int Sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

void TCursorKeyRules::BuildKey(const uint8_t* record, uint8_t* key) const {
  const uint32_t key_size = index_.key_size;
  if (key_size == 0) return;
  std::memset(key, 0, key_size);
  // Full-text keys are made per word by the full-text index, not per record.
  if (index_.text_index || index_.number == kTextIndexNumber) return;
  // A table's own order, the RecordID alone (every answer without ORDER BY
  // or GROUP BY), is keyed once per stored row: written as the field walk
  // below would write it, without the walk.
  if (index_.unique && index_.key_field_count == 1 && key_size == kRecordIDKeySize &&
      index_.key_fields[0]->number == kRecordIDFieldNumber) {
    key[0] = kFieldSlotHasValue;
    IntegerToIndexKey(ReadInt32Value(record + index_.key_fields[0]->offset), key + 1);
    return;
  }
  const uint32_t limit = std::min<uint32_t>(key_size, kMaxIndexKeySize);
  auto refuse = [&] {
    const std::string name = index_.number == kPrimaryIndexSlot ? std::string("Primary") : index_.name;
    errors_.RaiseCursorError(VORLEK_INVALIDKEY, {.index = name});
  };
  uint32_t offset = 0;
  for (uint32_t i = 0; i < index_.key_field_count; ++i) {
    const TFieldDesc& desc = *index_.key_fields[i];
    const uint32_t part = KeyPartSize(desc);
    if (offset + part > limit) refuse();
    EncodeKeyPart(desc, record, key + offset);
    offset += part;
  }
  if (!index_.unique) {
    // The RecordID keeps the keys of equal values apart; it counts against
    // the key size like any field, so no key runs past its buffer.
    if (offset + kNonUniqueKeySuffixSize > limit) refuse();
    IntegerToIndexKey(vorlek::GetRecordID(record), key + offset);
  }
}

void TCursorKeyRules::EncodeKeyPart(const TFieldDesc& desc, const uint8_t* record, uint8_t* part) const {
  if (TCursorFieldSet::IsSystemField(desc.number)) {
    part[0] = kFieldSlotHasValue;
    EncodeKeyFieldValue(desc, record + desc.offset, part, fields_.CollationLocale(), index_.case_insensitive);
  } else {
    part[0] = record[desc.offset] != kFieldSlotNull ? kFieldSlotHasValue : kFieldSlotNull;
    EncodeKeyFieldValue(desc, record + desc.offset + 1, part, fields_.CollationLocale(), index_.case_insensitive);
  }
}

bool TCursorKeyRules::KeyEndsInRecordID() const {
  if (index_.text_index || index_.number == kTextIndexNumber || !index_.unique || index_.key_field_count == 0)
    return false;
  return index_.key_fields[index_.key_field_count - 1]->number == kRecordIDFieldNumber;
}

void TCursorKeyRules::SetKeyRecordID(const uint8_t* record, uint8_t* key) const {
  uint32_t offset = 0;
  for (uint32_t i = 0; i + 1 < index_.key_field_count; ++i) offset += KeyPartSize(*index_.key_fields[i]);
  const TFieldDesc& desc = *index_.key_fields[index_.key_field_count - 1];
  std::memset(key + offset, 0, KeyPartSize(desc));
  EncodeKeyPart(desc, record, key + offset);
}

bool TCursorKeyRules::KeysCompareBytewise() const {
  if (index_.number == kTextIndexNumber || index_.text_index) return false;
  for (uint32_t i = 0; i < index_.key_field_count; ++i) {
    const TFieldDesc& desc = *index_.key_fields[i];
    if (index_.descending_flags[i] != 0) return false;
    if (fields_.HasCollation() && desc.type == kFieldTypeString && desc.subtype != kFieldSubtypeWideChar &&
        !TCursorFieldSet::IsSystemField(desc.number))
      return false;
  }
  return true;
}

uint64_t TCursorKeyRules::KeyOrderPrefix(const uint8_t* key) const {
  if (index_.number == kTextIndexNumber || index_.text_index) return 0;
  constexpr uint32_t kPrefixBytes = sizeof(uint64_t);
  const uint32_t length = std::min<uint32_t>(index_.key_size, kPrefixBytes);
  uint64_t prefix = 0;
  const auto take = [&](uint32_t at, uint8_t invert) {
    prefix |= uint64_t{static_cast<uint8_t>(key[at] ^ invert)} << (8 * (kPrefixBytes - 1 - at));
  };
  uint32_t offset = 0;
  for (uint32_t i = 0; i < index_.key_field_count && offset < length; ++i) {
    const TFieldDesc& desc = *index_.key_fields[i];
    if (fields_.HasCollation() && desc.type == kFieldTypeString && desc.subtype != kFieldSubtypeWideChar &&
        !TCursorFieldSet::IsSystemField(desc.number))
      return prefix;
    const uint8_t invert = index_.descending_flags[i] != 0 ? 0xFF : 0x00;
    const uint32_t end = std::min(offset + KeyPartSize(desc), length);
    for (; offset < end; ++offset) take(offset, invert);
  }
  // What follows the fields (a non-unique index's RecordID) compares raw.
  for (; offset < length; ++offset) take(offset, 0x00);
  return prefix;
}

uint32_t TCursorKeyRules::RecordIDSuffixOffset() const {
  if (index_.unique || index_.number == kTextIndexNumber || index_.text_index || index_.key_field_count == 0) return 0;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < index_.key_field_count; ++i) offset += KeyPartSize(*index_.key_fields[i]);
  // A key too small for its suffix was never written (BuildKey refuses it).
  return offset + kNonUniqueKeySuffixSize <= index_.key_size ? offset : 0;
}

bool TCursorKeyRules::OrdersByRecordID() const {
  return index_.number != kTextIndexNumber && !index_.text_index && index_.key_field_count == 1 &&
         index_.key_field_numbers[0] == kRecordIDFieldNumber && index_.descending_flags[0] == 0;
}

int TCursorKeyRules::CompareKeys(const uint8_t* a, const uint8_t* b, uint32_t length) const {
  if (index_.number == kTextIndexNumber || index_.text_index) {
    // Field number and flag bytes raw, the word by the locale, the RecordID
    // raw.
    constexpr uint32_t kWordStart = 3;
    constexpr uint32_t kWordEnd = 64;
    int result = CompareBytes(a, b, std::min(length, kWordStart), false);
    if (result != 0 || length <= kWordStart) return Sign(result);
    const uint32_t word_length = std::min(length, kWordEnd) - kWordStart;
    const auto* word_a = reinterpret_cast<const char*>(a + kWordStart);
    const auto* word_b = reinterpret_cast<const char*>(b + kWordStart);
    result = CompareStringsLocale(fields_.CollationLocale(), std::string_view(word_a, strnlen(word_a, word_length)),
                                  std::string_view(word_b, strnlen(word_b, word_length)), false);
    if (result != 0 || length <= kWordEnd) return Sign(result);
    return Sign(CompareBytes(a + kWordEnd, b + kWordEnd, length - kWordEnd, false));
  }
  uint32_t offset = 0;
  for (uint32_t i = 0; i < index_.key_field_count && offset < length; ++i) {
    const TFieldDesc& desc = *index_.key_fields[i];
    const bool descending = index_.descending_flags[i] != 0;
    const uint32_t part = std::min(KeyPartSize(desc), length - offset);
    int result = 0;
    if (fields_.HasCollation() && desc.type == kFieldTypeString && desc.subtype != kFieldSubtypeWideChar &&
        !TCursorFieldSet::IsSystemField(desc.number)) {
      result = CompareBytes(a + offset, b + offset, 1, descending);
      if (result == 0 && part > 1) {
        const auto* text_a = reinterpret_cast<const char*>(a + offset + 1);
        const auto* text_b = reinterpret_cast<const char*>(b + offset + 1);
        result = CompareStringsLocale(fields_.CollationLocale(), std::string_view(text_a, strnlen(text_a, part - 1)),
                                      std::string_view(text_b, strnlen(text_b, part - 1)),
                                      index_.case_insensitive);
        if (descending) result = -result;
      }
    } else {
      result = CompareBytes(a + offset, b + offset, part, descending);
    }
    if (result != 0) return Sign(result);
    offset += part;
  }
  if (offset < length) return Sign(CompareBytes(a + offset, b + offset, length - offset, false));
  return 0;
}

}  // namespace vorlek
