// The cursor's field set: its descriptors and their summary flags, the
// collation, and field values read from and written into record images.
#include "engine/cursor/cursor_field_set.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/data_table.h"
#include "engine/core/record_image.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/lib/key_encoding.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

namespace {

const TFieldDesc& SystemFieldDesc(uint16_t field_number) {
  return field_number == kRecordIDFieldNumber ? RecordIDFieldDesc() : RecordHashFieldDesc();
}

// The bytes of a field value that a value buffer carries: 4 for a BLOB (its
// first-block word), else the stored size.
uint32_t ValueBytes(const TFieldDesc& desc) {
  return desc.type == kFieldTypeBlob ? 4u : desc.physical_size;
}

// Out of range (9985) for a field number the table does not have. Kept out of
// line: the look-ups that raise it run for every field of every row read,
// and the message's text would make each set up a frame for it.
[[noreturn, gnu::noinline]] void RaiseNoSuchField(const TCursorErrors& errors, uint16_t field_number) {
  const std::string number = std::to_string(field_number);
  errors.RaiseCursorError(VORLEK_OUTOFRANGE, {.field = number});
}

}  // namespace

// ---------------------------------------------------------------------------
// The set, its flags and the collation
// ---------------------------------------------------------------------------

void TCursorFieldSet::LoadDescriptors(const TDataTable& table) {
  fields_.clear();
  fields_.reserve(field_count_);
  for (uint32_t position = 1; position <= field_count_; ++position) {
    const TFieldDesc* desc = table.GetFieldDescriptor(position);
    if (desc == nullptr) errors_.RaiseCursorError(VORLEK_HEADERCORRUPT);
    auto copy = std::make_unique<TFieldDesc>(*desc);
    copy->position = static_cast<uint16_t>(position);
    fields_.push_back(std::move(copy));
  }
  descriptors_by_number_ = false;
  result_field_map_ = false;
  ComputeSummaryFlags();
}

void TCursorFieldSet::Clear() {
  collation_locale_ = 0;
  has_collation_ = false;
  sort_table_.fill(0);
  fields_.clear();
  result_field_map_ = false;
  field_count_ = 0;
  record_size_ = 0;
  has_constraints_ = has_defaults_ = has_autoinc_ = has_computed_fields_ = false;
}

template <typename TVisit>
void TCursorFieldSet::ForEachStoredField(TVisit&& visit) const {
  const TDataTable* table = open_state_.Table();
  if (result_field_map_ && table != nullptr) {
    for (uint32_t position = 1; position <= table->GetFieldCount(); ++position)
      if (const TFieldDesc* desc = table->GetFieldDescriptor(position)) visit(desc);
    return;
  }
  for (const auto& field : fields_) visit(static_cast<const TFieldDesc*>(field.get()));
}

void TCursorFieldSet::ComputeSummaryFlags() {
  // Run at every cursor open: the fields are visited where they are rather
  // than gathered into a list first.
  has_constraints_ = has_defaults_ = has_autoinc_ = has_computed_fields_ = false;
  ForEachStoredField([this](const TFieldDesc* field) {
    if (field->required || !field->min_value.empty() || !field->max_value.empty()) has_constraints_ = true;
    if (!field->default_value.empty()) has_defaults_ = true;
    if (field->type == kFieldTypeInteger && field->subtype == kFieldSubtypeAutoInc) has_autoinc_ = true;
  });
  for (const auto& field : fields_)
    if (field->computed) has_computed_fields_ = true;
}

std::vector<const TFieldDesc*> TCursorFieldSet::StoredFields() const {
  std::vector<const TFieldDesc*> stored;
  if (!result_field_map_) stored.reserve(fields_.size());
  ForEachStoredField([&stored](const TFieldDesc* field) { stored.push_back(field); });
  return stored;
}

void TCursorFieldSet::SetCollation(uint32_t locale_id) {
  collation_locale_ = locale_id;
  has_collation_ = collation_locale_ != 0;
  Engine().GetSortTable(collation_locale_, sort_table_);
}

// ---------------------------------------------------------------------------
// Field descriptors
// ---------------------------------------------------------------------------

const TFieldDesc& TCursorFieldSet::GetFieldDesc(uint16_t field_number) const {
  if (IsSystemField(field_number)) return SystemFieldDesc(field_number);
  if (descriptors_by_number_) {
    for (const auto& field : fields_)
      if (field->number == field_number) return *field;
  } else if (field_number >= 1 && field_number <= fields_.size()) {
    return *fields_[field_number - 1];
  }
  RaiseNoSuchField(errors_, field_number);
}

const TFieldDesc& TCursorFieldSet::GetFieldDescChecked(uint16_t position) const {
  if (position < 1 || position > fields_.size()) RaiseNoSuchField(errors_, position);
  return *fields_[position - 1];
}

const TFieldDesc& TCursorFieldSet::GetTableFieldDesc(uint16_t field_number) const {
  if (IsSystemField(field_number)) return SystemFieldDesc(field_number);
  // A remote table keeps no descriptors of its own: the cursor's copies are
  // the table's. Asked for every field of every row read: a sound table's
  // field number is taken as its position without the table's full look-up.
  if (const TDataTable* table = LocalTable()) {
    const std::span<const TFieldDesc> stored = table->DataFile().FieldDescs();
    if (field_number >= 1 && field_number <= stored.size() && stored[field_number - 1].number == field_number)
      return stored[field_number - 1];
    if (const TFieldDesc* desc = table->FindFieldDescriptor(field_number)) return *desc;
    RaiseNoSuchField(errors_, field_number);
  }
  return GetFieldDesc(field_number);
}

void TCursorFieldSet::SetTableFieldDesc(uint16_t field_number, const TFieldDesc& desc) {
  if (IsSystemField(field_number) || open_state_.Table() == nullptr) RaiseNoSuchField(errors_, field_number);
  const TFieldDesc& stored = GetTableFieldDesc(field_number);
  const uint16_t position = stored.position != 0 ? stored.position : field_number;
  open_state_.Table()->SetFieldDescriptor(position, desc);
  // The cursor's copy follows the table's (the table keeps only the texts
  // and flags an alter in place may change).
  if (const TFieldDesc* changed = open_state_.Table()->FindFieldDescriptor(field_number)) {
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

const TFieldDesc& TCursorFieldSet::FindField(std::string_view name) const {
  const std::string_view trimmed = TrimBlanks(name);
  for (const auto& field : fields_)
    if (CompareNames(field->name, trimmed) == 0) return *field;
  const std::string text(trimmed);
  errors_.RaiseCursorError(VORLEK_OUTOFRANGE, {.field = text});
}

bool TCursorFieldSet::FieldExists(std::string_view name) const {
  const std::string_view trimmed = TrimBlanks(name);
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return CompareNames(field->name, trimmed) == 0; });
}

const TFieldDesc* TCursorFieldSet::FindFieldDescByName(std::string_view name) const {
  if (LocalTable() == nullptr || !FieldExists(name)) return nullptr;
  const TFieldDesc& field = FindField(name);
  // A table's own cursor shows the table's fields; a result cursor names the
  // field it came from.
  const uint16_t source = field.source_field_number != 0 ? field.source_field_number
                          : open_state_.QueryResult()      ? 0
                                                           : field.number;
  if (source == 0) return nullptr;
  return open_state_.Table()->FindFieldDescriptor(source);
}

const TFieldDesc* TCursorFieldSet::FindTableFieldDesc(std::string_view name) const {
  if (LocalTable() == nullptr) return nullptr;
  return open_state_.Table()->FindFieldByName(name);
}

uint16_t TCursorFieldSet::GetTableFieldNumber(std::string_view name) const {
  if (LocalTable() == nullptr) {
    const std::string_view trimmed = TrimBlanks(name);
    if (CompareNames(trimmed, RecordIDFieldDesc().name) == 0) return kRecordIDFieldNumber;
    if (CompareNames(trimmed, RecordHashFieldDesc().name) == 0) return kRecordHashFieldNumber;
    for (const auto& field : fields_)
      if (CompareNames(field->name, trimmed) == 0) return field->number;
    return 0;
  }
  const int32_t number = open_state_.Table()->GetFieldNumber(name);
  if (number == -1) return kRecordIDFieldNumber;
  if (number == -2) return kRecordHashFieldNumber;
  return number > 0 ? static_cast<uint16_t>(number) : 0;
}

// ---------------------------------------------------------------------------
// Field values
// ---------------------------------------------------------------------------

namespace {

void GetFieldValue(const TFieldDesc& desc, const uint8_t* record, bool& is_null, void* value) {
  if (TCursorFieldSet::IsSystemField(desc.number)) {
    is_null = false;
    if (value != nullptr) std::memcpy(value, record + desc.offset, desc.physical_size);
    return;
  }
  is_null = record[desc.offset] == kFieldSlotNull;
  if (value != nullptr) std::memcpy(value, record + desc.offset + 1, ValueBytes(desc));
}

}  // namespace

void TCursorFieldSet::GetField(uint16_t field_number, const uint8_t* record, bool& is_null, void* value) const {
  GetFieldValue(GetFieldDesc(field_number), record, is_null, value);
}

void TCursorFieldSet::GetTableField(uint16_t field_number, const uint8_t* record, bool& is_null, void* value) const {
  GetFieldValue(GetTableFieldDesc(field_number), record, is_null, value);
}

void TCursorFieldSet::PutStoredField(const TFieldDesc& field, uint8_t* record, const void* value) {
  if (HasResultFieldMap())
    PutTableField(field.number, record, false, false, value);
  else
    PutField(field.number, record, false, false, value);
}

namespace {

// The bytes of a field's slot: null byte and stored bytes; the system fields
// have no null byte.
uint32_t SlotBytes(const TFieldDesc& desc) {
  if (desc.number == kRecordIDFieldNumber || desc.number == kRecordHashFieldNumber) return desc.physical_size;
  return FieldSlotSize(desc);
}

}  // namespace

void TCursorFieldSet::GetFieldBytes(uint16_t field_number, const uint8_t* record, uint8_t* slot,
                                    bool table_desc) const {
  const TFieldDesc& desc = table_desc ? GetTableFieldDesc(field_number) : GetFieldDesc(field_number);
  if (desc.computed) return;
  std::memcpy(slot, record + desc.offset, SlotBytes(desc));
}

void TCursorFieldSet::PutFieldBytes(uint16_t field_number, uint8_t* record, const uint8_t* slot,
                                    bool table_desc) const {
  const TFieldDesc& desc = table_desc ? GetTableFieldDesc(field_number) : GetFieldDesc(field_number);
  if (desc.computed) return;
  std::memcpy(record + desc.offset, slot, SlotBytes(desc));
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

void TCursorFieldSet::PutField(uint16_t field_number, uint8_t* record, bool is_null, bool force, const void* value) {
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

void TCursorFieldSet::PutTableField(uint16_t field_number, uint8_t* record, bool is_null, bool force,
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

void TCursorFieldSet::ComputeFields(uint8_t* record) {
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
    const bool has_value = computed_evaluator_->EvaluateComputedField(*field, record, value.data());
    PutField(field->number, record, false, true, has_value ? value.data() : nullptr);
  }
}

void TCursorFieldSet::ClearRecordBuffer(uint8_t* record) const { std::memset(record, 0, record_size_); }

TMD5Digest TCursorFieldSet::ComputeRecordHash(const uint8_t* record) const {
  if (LocalTable() != nullptr)
    return vorlek::ComputeRecordHash(record, record_size_, open_state_.Table()->DataFile().FieldDescs());
  std::vector<TFieldDesc> stored;
  for (const auto& field : fields_)
    if (!field->computed) stored.push_back(*field);
  return vorlek::ComputeRecordHash(record, record_size_, stored);
}

}  // namespace vorlek
