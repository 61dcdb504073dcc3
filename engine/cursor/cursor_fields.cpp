// Field access on record images, the cursor's field descriptors, the key image
// of a record under the current index, key comparison and bookmarks.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/lib/key_encoding.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

namespace {

bool IsSystemField(uint16_t field_number) {
  return field_number == kRecordIDFieldNumber || field_number == kRecordHashFieldNumber;
}

const TFieldDesc& SystemFieldDesc(uint16_t field_number) {
  return field_number == kRecordIDFieldNumber ? RecordIDFieldDesc() : RecordHashFieldDesc();
}

// Bytes a field takes in a key: the null byte and the value size (the
// system fields have their own key sizes).
uint32_t KeyPartSize(const TFieldDesc& desc) {
  if (desc.number == kRecordIDFieldNumber) return kRecordIDKeySize;
  if (desc.number == kRecordHashFieldNumber) return kRecordHashKeySize;
  return 1u + FieldValueSize(desc);
}

// The bytes of a field value that a value buffer carries: 4 for a BLOB (its
// first-block word), else the stored size.
uint32_t ValueBytes(const TFieldDesc& desc) {
  return desc.type == kFieldTypeBlob ? 4u : desc.physical_size;
}

int Sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

// ---------------------------------------------------------------------------
// Field descriptors
// ---------------------------------------------------------------------------

uint16_t TDataCursor::GetBlobFieldCount() const {
  if (open_ && IsRemoteSession()) {
    TTableFileHeader::TImage image = remote_.DataHeader();
    return TDataFileHeader(image).BlobFieldCount();
  }
  if (table_ == nullptr) return 0;
  return table_->GetBlobFieldCount();
}

const TFieldDesc& TDataCursor::GetFieldDesc(uint16_t field_number) const {
  if (IsSystemField(field_number)) return SystemFieldDesc(field_number);
  if (descriptors_by_number_) {
    for (const auto& field : fields_)
      if (field->number == field_number) return *field;
  } else if (field_number >= 1 && field_number <= fields_.size()) {
    return *fields_[field_number - 1];
  }
  const std::string number = std::to_string(field_number);
  RaiseCursorError(VORLEK_OUTOFRANGE, {.field = number});
}

const TFieldDesc& TDataCursor::GetFieldDescChecked(uint16_t position) const {
  if (position < 1 || position > fields_.size()) {
    const std::string number = std::to_string(position);
    RaiseCursorError(VORLEK_OUTOFRANGE, {.field = number});
  }
  return *fields_[position - 1];
}

const TFieldDesc& TDataCursor::GetTableFieldDesc(uint16_t field_number) const {
  if (IsSystemField(field_number)) return SystemFieldDesc(field_number);
  // A remote table keeps no descriptors of its own: the cursor's copies are
  // the table's.
  if (table_ != nullptr && !IsRemoteSession()) {
    if (const TFieldDesc* desc = table_->FindFieldDescriptor(field_number)) return *desc;
    const std::string number = std::to_string(field_number);
    RaiseCursorError(VORLEK_OUTOFRANGE, {.field = number});
  }
  return GetFieldDesc(field_number);
}

void TDataCursor::SetTableFieldDesc(uint16_t field_number, const TFieldDesc& desc) {
  if (IsSystemField(field_number) || table_ == nullptr) {
    const std::string number = std::to_string(field_number);
    RaiseCursorError(VORLEK_OUTOFRANGE, {.field = number});
  }
  const TFieldDesc& stored = GetTableFieldDesc(field_number);
  const uint16_t position = stored.position != 0 ? stored.position : field_number;
  table_->SetFieldDescriptor(position, desc);
  // The cursor's copy follows the table's (the table keeps only the texts
  // and flags an alter in place may change).
  if (const TFieldDesc* changed = table_->FindFieldDescriptor(field_number)) {
    for (auto& field : fields_) {
      if (field->number != field_number) continue;
      const std::string origin = field->origin;
      const std::string source_table = field->source_table;
      *field = *changed;
      field->origin = origin;
      field->source_table = source_table;
    }
    ComputeSummaryFlags();
  }
}

const TFieldDesc& TDataCursor::FindField(std::string_view name) const {
  const std::string_view trimmed = TrimBlanks(name);
  for (const auto& field : fields_)
    if (CompareNames(field->name, trimmed) == 0) return *field;
  const std::string text(trimmed);
  RaiseCursorError(VORLEK_OUTOFRANGE, {.field = text});
}

bool TDataCursor::FieldExists(std::string_view name) const {
  const std::string_view trimmed = TrimBlanks(name);
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return CompareNames(field->name, trimmed) == 0; });
}

const TFieldDesc* TDataCursor::FindFieldDescByName(std::string_view name) const {
  if (table_ == nullptr || IsRemoteSession() || !FieldExists(name)) return nullptr;
  const TFieldDesc& field = FindField(name);
  // A table's own cursor shows the table's fields; a result cursor names the
  // field it came from.
  const uint16_t source = field.source_field_number != 0 ? field.source_field_number
                          : query_result_                ? 0
                                                         : field.number;
  if (source == 0) return nullptr;
  return table_->FindFieldDescriptor(source);
}

const TFieldDesc* TDataCursor::FindTableFieldDesc(std::string_view name) const {
  if (table_ == nullptr || IsRemoteSession()) return nullptr;
  return table_->FindFieldByName(name);
}

uint16_t TDataCursor::GetTableFieldNumber(std::string_view name) const {
  if (table_ == nullptr || IsRemoteSession()) {
    const std::string_view trimmed = TrimBlanks(name);
    if (CompareNames(trimmed, RecordIDFieldDesc().name) == 0) return kRecordIDFieldNumber;
    if (CompareNames(trimmed, RecordHashFieldDesc().name) == 0) return kRecordHashFieldNumber;
    for (const auto& field : fields_)
      if (CompareNames(field->name, trimmed) == 0) return field->number;
    return 0;
  }
  const int32_t number = table_->GetFieldNumber(name);
  if (number == -1) return kRecordIDFieldNumber;
  if (number == -2) return kRecordHashFieldNumber;
  return number > 0 ? static_cast<uint16_t>(number) : 0;
}

// ---------------------------------------------------------------------------
// Field values
// ---------------------------------------------------------------------------

namespace {

void GetFieldValue(const TFieldDesc& desc, const uint8_t* record, bool& is_null, void* value) {
  if (IsSystemField(desc.number)) {
    is_null = false;
    if (value != nullptr) std::memcpy(value, record + desc.offset, desc.physical_size);
    return;
  }
  is_null = record[desc.offset] == kFieldSlotNull;
  if (value != nullptr) std::memcpy(value, record + desc.offset + 1, ValueBytes(desc));
}

}  // namespace

void TDataCursor::GetField(uint16_t field_number, const uint8_t* record, bool& is_null, void* value) const {
  GetFieldValue(GetFieldDesc(field_number), record, is_null, value);
}

void TDataCursor::GetTableField(uint16_t field_number, const uint8_t* record, bool& is_null, void* value) const {
  GetFieldValue(GetTableFieldDesc(field_number), record, is_null, value);
}

namespace {

// Writes a string value into its slot by the field's rules. -> the null byte.
uint8_t PutStringValue(const TFieldDesc& desc, uint8_t* slot, const void* value, uint32_t locale_id) {
  std::memset(slot, 0, desc.physical_size);
  if (desc.physical_size == 0) return kFieldSlotNull;
  if (desc.subtype == kFieldSubtypeWideChar) {
    // A WIDECHAR(n) slot of 2n + 1 bytes takes up to n UTF-16LE code units
    // (the caller's text ends at its zero unit); the bytes after them stay
    // zero, so a full value is still followed by a zero byte.
    const auto* source = static_cast<const uint8_t*>(value);
    const uint32_t room = (desc.physical_size - 1u) / 2;
    std::vector<char16_t> units;
    for (uint32_t i = 0; i < room; ++i) {
      const auto unit = static_cast<char16_t>(source[2 * i] | (source[2 * i + 1] << 8));
      if (unit == 0) break;
      units.push_back(unit);
    }
    while (!units.empty() && units.back() == u' ') units.pop_back();
    if (desc.character_case == kCharacterCaseLower)
      LowerCaseWide(units);
    else if (desc.character_case == kCharacterCaseUpper)
      UpperCaseWide(units);
    for (size_t i = 0; i < units.size(); ++i) {
      slot[2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
      slot[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
    return units.empty() ? kFieldSlotNull : kFieldSlotHasValue;
  }
  const auto* text = static_cast<const char*>(value);
  size_t length = strnlen(text, desc.physical_size - 1u);
  if (desc.subtype != kFieldSubtypeFixedChar)
    while (length > 0 && text[length - 1] == ' ') --length;
  std::memcpy(slot, text, length);
  char* stored = reinterpret_cast<char*>(slot);
  if (desc.character_case == kCharacterCaseLower)
    LowerCaseLocale(locale_id, stored);
  else if (desc.character_case == kCharacterCaseUpper)
    UpperCaseLocale(locale_id, stored);
  // An empty string is stored as NULL, so that it sorts with the NULLs
  // before every value.
  return length > 0 ? kFieldSlotHasValue : kFieldSlotNull;
}

}  // namespace

void TDataCursor::PutField(uint16_t field_number, uint8_t* record, bool is_null, bool force, const void* value) {
  const TFieldDesc& desc = GetFieldDesc(field_number);
  if (IsSystemField(field_number)) return;
  if (desc.computed && !force) return;
  uint8_t* slot = record + desc.offset + 1;
  uint8_t null_byte = kFieldSlotHasValue;
  if (value == nullptr) {
    std::memset(slot, 0, ValueBytes(desc));
    null_byte = kFieldSlotNull;
  } else {
    switch (desc.type) {
      case kFieldTypeString:
        null_byte = PutStringValue(desc, slot, value, collation_locale_);
        break;
      case kFieldTypeBlob: {
        std::memcpy(slot, value, 4);
        const int32_t first_block = ReadInt32Value(slot);
        // A negative word is the handle of an open BLOB, whose emptiness the
        // caller knows.
        null_byte = first_block < 0 ? (is_null ? kFieldSlotNull : kFieldSlotHasValue)
                                    : (first_block != 0 ? kFieldSlotHasValue : kFieldSlotNull);
        break;
      }
      case kFieldTypeBoolean:
        WriteUInt16Value(slot, ReadUInt16Value(static_cast<const uint8_t*>(value)) != 0 ? 1 : 0);
        break;
      default:
        std::memcpy(slot, value, desc.physical_size);
        break;
    }
  }
  record[desc.offset] = null_byte;
  if (!desc.computed) ComputeFields(record);
}

void TDataCursor::PutTableField(uint16_t field_number, uint8_t* record, bool is_null, bool force,
                                const void* value) {
  if (IsSystemField(field_number)) return;
  const TFieldDesc& table_desc = GetTableFieldDesc(field_number);
  // The cursor's descriptor of the same field carries the same slot; a field
  // the cursor does not show is written through the table's descriptor.
  for (const auto& field : fields_) {
    if (result_field_map_) break;  // the cursor's numbers are the result's
    if (field->number == field_number && field->offset == table_desc.offset && !field->computed) {
      PutField(field->number, record, is_null, force, value);
      return;
    }
  }
  if (table_desc.computed && !force) return;
  uint8_t* slot = record + table_desc.offset + 1;
  uint8_t null_byte = kFieldSlotHasValue;
  if (value == nullptr) {
    std::memset(slot, 0, ValueBytes(table_desc));
    null_byte = kFieldSlotNull;
  } else if (table_desc.type == kFieldTypeString) {
    null_byte = PutStringValue(table_desc, slot, value, collation_locale_);
  } else if (table_desc.type == kFieldTypeBlob) {
    std::memcpy(slot, value, 4);
    const int32_t first_block = ReadInt32Value(slot);
    null_byte = first_block < 0 ? (is_null ? kFieldSlotNull : kFieldSlotHasValue)
                                : (first_block != 0 ? kFieldSlotHasValue : kFieldSlotNull);
  } else if (table_desc.type == kFieldTypeBoolean) {
    WriteUInt16Value(slot, ReadUInt16Value(static_cast<const uint8_t*>(value)) != 0 ? 1 : 0);
  } else {
    std::memcpy(slot, value, table_desc.physical_size);
  }
  record[table_desc.offset] = null_byte;
  if (!table_desc.computed) ComputeFields(record);
}

void TDataCursor::ComputeFields(uint8_t* record) {
  if (!has_computed_fields_ || computing_fields_ || computed_evaluator_ == nullptr) return;
  computing_fields_ = true;
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{computing_fields_};
  std::vector<uint8_t> value;
  for (const auto& field : fields_) {
    if (!field->computed) continue;
    value.assign(std::max<size_t>(field->physical_size, 4), 0);
    const bool has_value = computed_evaluator_->EvaluateComputedField(*this, *field, record, value.data());
    PutField(field->number, record, false, true, has_value ? value.data() : nullptr);
  }
}

void TDataCursor::ClearRecordBuffer(uint8_t* record) const { std::memset(record, 0, record_size_); }

TMD5Digest TDataCursor::ComputeRecordHash(const uint8_t* record) const {
  if (table_ != nullptr && !IsRemoteSession())
    return vorlek::ComputeRecordHash(record, record_size_, table_->DataFile().FieldDescs());
  std::vector<TFieldDesc> stored;
  for (const auto& field : fields_)
    if (!field->computed) stored.push_back(*field);
  return vorlek::ComputeRecordHash(record, record_size_, stored);
}

// ---------------------------------------------------------------------------
// The current index's definition
// ---------------------------------------------------------------------------

void TDataCursor::SetIndexNumber(uint8_t index_number) {
  if (index_number == kNaturalOrder || index_number == kNoIndexSelected) {
    index_ = TCursorIndex{};
    index_.number = index_number;
    current_key_.clear();
    return;
  }
  // Slots above the secondary count hold no index.
  if (index_number > kTextIndexNumber || table_ == nullptr ||
      (index_number != kTextIndexNumber && index_number > table_->GetIndexCount())) {
    const std::string number = std::to_string(index_number);
    RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = number});
  }
  const TIndexDesc& desc = table_->GetIndexDefinition(index_number);
  // No key may exceed 4106 bytes, the RecordID suffix of a non-unique index
  // included: the key buffers hold no more. A definition that was checked
  // before its suffix was added can claim 4110.
  if (desc.key_size > kMaxIndexKeySize || desc.key_field_count > kMaxIndexKeyFields) {
    const std::string name = index_number == kPrimaryIndexSlot ? std::string("Primary") : desc.name;
    RaiseCursorError(VORLEK_INVALIDKEY, {.index = name});
  }
  TCursorIndex index;
  index.number = index_number;
  index.name = desc.name;
  index.key_size = desc.key_size;
  index.key_field_count = desc.key_field_count;
  index.key_field_numbers = desc.key_field_numbers;
  index.descending_flags = desc.descending_flags;
  index.any_descending = desc.descending != 0;
  index.case_insensitive = desc.case_insensitive != 0;
  index.unique = desc.unique != 0;
  index.key_compression = desc.key_compression;
  index.text_index = desc.text_index != 0;
  for (uint32_t i = 0; i < index.key_field_count; ++i)
    index.key_fields[i] = &StoredFieldDesc(index.key_field_numbers[i]);
  index_ = std::move(index);
  current_key_.assign(index_.key_size, 0);
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

void TDataCursor::BuildKey(const uint8_t* record, uint8_t* key) {
  const uint32_t key_size = index_.key_size;
  if (key_size == 0) return;
  std::memset(key, 0, key_size);
  // Full-text keys are made per word by the full-text index, not per record.
  if (index_.text_index || index_.number == kTextIndexNumber) return;
  const uint32_t limit = std::min<uint32_t>(key_size, kMaxIndexKeySize);
  auto refuse = [&] {
    const std::string name = index_.number == kPrimaryIndexSlot ? std::string("Primary") : index_.name;
    RaiseCursorError(VORLEK_INVALIDKEY, {.index = name});
  };
  uint32_t offset = 0;
  for (uint32_t i = 0; i < index_.key_field_count; ++i) {
    const TFieldDesc& desc = *index_.key_fields[i];
    const uint32_t part = KeyPartSize(desc);
    if (offset + part > limit) refuse();
    if (IsSystemField(desc.number)) {
      key[offset] = kFieldSlotHasValue;
      EncodeKeyFieldValue(desc, record + desc.offset, key + offset, collation_locale_, index_.case_insensitive);
    } else {
      key[offset] = record[desc.offset] != kFieldSlotNull ? kFieldSlotHasValue : kFieldSlotNull;
      EncodeKeyFieldValue(desc, record + desc.offset + 1, key + offset, collation_locale_,
                          index_.case_insensitive);
    }
    offset += part;
  }
  if (!index_.unique) {
    // The RecordID keeps the keys of equal values apart; it counts against
    // the key size like any field, so no key runs past its buffer.
    if (offset + kNonUniqueKeySuffixSize > limit) refuse();
    IntegerToIndexKey(vorlek::GetRecordID(record), key + offset);
  }
}

bool TDataCursor::KeysCompareBytewise() const {
  if (index_.number == kTextIndexNumber || index_.text_index) return false;
  for (uint32_t i = 0; i < index_.key_field_count; ++i) {
    const TFieldDesc& desc = *index_.key_fields[i];
    if (index_.descending_flags[i] != 0) return false;
    if (has_collation_ && desc.type == kFieldTypeString && desc.subtype != kFieldSubtypeWideChar &&
        !IsSystemField(desc.number))
      return false;
  }
  return true;
}

uint64_t TDataCursor::KeyOrderPrefix(const uint8_t* key) const {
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
    if (has_collation_ && desc.type == kFieldTypeString && desc.subtype != kFieldSubtypeWideChar &&
        !IsSystemField(desc.number))
      return prefix;
    const uint8_t invert = index_.descending_flags[i] != 0 ? 0xFF : 0x00;
    const uint32_t end = std::min(offset + KeyPartSize(desc), length);
    for (; offset < end; ++offset) take(offset, invert);
  }
  // What follows the fields (a non-unique index's RecordID) compares raw.
  for (; offset < length; ++offset) take(offset, 0x00);
  return prefix;
}

int TDataCursor::CompareKeys(const uint8_t* a, const uint8_t* b, uint32_t length) const {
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
    result = CompareStringsLocale(collation_locale_, std::string_view(word_a, strnlen(word_a, word_length)),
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
    if (has_collation_ && desc.type == kFieldTypeString && desc.subtype != kFieldSubtypeWideChar &&
        !IsSystemField(desc.number)) {
      result = CompareBytes(a + offset, b + offset, 1, descending);
      if (result == 0 && part > 1) {
        const auto* text_a = reinterpret_cast<const char*>(a + offset + 1);
        const auto* text_b = reinterpret_cast<const char*>(b + offset + 1);
        result = CompareStringsLocale(collation_locale_, std::string_view(text_a, strnlen(text_a, part - 1)),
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

// ---------------------------------------------------------------------------
// Bookmarks
// ---------------------------------------------------------------------------

uint32_t TDataCursor::GetBookmarkSize() const {
  if (index_.number == kNaturalOrder || index_.number == kNoIndexSelected) return kNaturalOrderBookmarkSize;
  return index_.key_size;
}

void TDataCursor::GetBookmark(uint8_t* bookmark) const {
  const uint32_t size = GetBookmarkSize();
  if (index_.number == kNaturalOrder || index_.number == kNoIndexSelected) {
    WriteInt32Value(bookmark, static_cast<int32_t>(record_position_.record_number));
    return;
  }
  const std::vector<uint8_t>& source = IsRemoteSession() ? remote_.CachedBookmark() : current_key_;
  if (source.size() >= size && !(bof_ && eof_))
    std::memcpy(bookmark, source.data(), size);
  else
    std::memset(bookmark, 0, size);
}

void TDataCursor::ClearBookmark(uint8_t* bookmark) const { std::memset(bookmark, 0, GetBookmarkSize()); }

int TDataCursor::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
  if (index_.number == kNaturalOrder || index_.number == kNoIndexSelected) {
    const int32_t left = ReadInt32Value(a);
    const int32_t right = ReadInt32Value(b);
    return (left > right) - (left < right);
  }
  return CompareKeys(a, b, index_.key_size);
}

uint32_t TDataCursor::BlobBlocksFor(uint32_t length) {
  const int64_t block_size = GetBlobBlockSize();
  if (block_size <= 0) return 0;
  return static_cast<uint32_t>((int64_t{length} + block_size - 1) / block_size);
}

}  // namespace vorlek
