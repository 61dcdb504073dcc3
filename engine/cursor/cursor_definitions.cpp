// The cursor's field definitions: installing a new set of descriptors (query
// results, remote cursors), the places of computed fields, field origins, and
// renumbering fields after a structure change.
#include "engine/cursor/cursor_definitions.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/field_desc_image.h"
#include "engine/core/session.h"
#include "engine/cursor/cursor_table_operations.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_definition.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// Gives every computed field a place behind the physical record: its null
// byte at the running offset, its value after it. -> the end of the last
// place (physical_end when there is no computed field).
uint32_t PlaceComputedFields(std::vector<std::unique_ptr<TFieldDesc>>& fields, uint32_t physical_end) {
  uint32_t offset = physical_end;
  for (auto& field : fields) {
    if (!field->computed) continue;
    field->offset = static_cast<uint16_t>(std::min<uint32_t>(offset, UINT16_MAX));
    offset += uint32_t{field->physical_size} + 1;
  }
  return offset;
}

std::string CutText(std::string text, size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

// The end of the stored record: what the computed fields are placed behind.
// A closed cursor has no table; its descriptors' stored slots say where the
// record ends. open_record_size: the open table's, as the cursor's table
// operations know it.
uint32_t PhysicalRecordEnd(std::optional<uint32_t> open_record_size,
                           const std::vector<std::unique_ptr<TFieldDesc>>& fields) {
  if (open_record_size) return *open_record_size;
  uint32_t end = kRecordHeaderSize;
  for (const auto& field : fields) {
    if (!field->computed) end = std::max(end, uint32_t{field->offset} + uint32_t{field->physical_size} + 1);
  }
  return RoundUpRecordSize(end);
}

}  // namespace

void TCursorDefinitions::SetFieldDefs(std::span<const TFieldDesc* const> descriptors) {
  if (descriptors.size() > kMaxCursorFields) cursor_.RaiseCursorError(VORLEK_FLDLIMIT);
  std::vector<TFieldDesc> copies;
  copies.reserve(descriptors.size());
  for (const TFieldDesc* desc : descriptors) copies.push_back(*desc);
  const std::string table_name = cursor_.GetTableName();
  const std::string database_name = cursor_.GetDatabaseName();
  ValidateFieldDefs(copies, false, true, {.table = table_name, .database = database_name});

  std::vector<std::unique_ptr<TFieldDesc>> fields;
  fields.reserve(copies.size());
  for (size_t i = 0; i < copies.size(); ++i) {
    fields.push_back(std::make_unique<TFieldDesc>(std::move(copies[i])));
    fields.back()->position = static_cast<uint16_t>(i + 1);
  }
  const uint32_t physical_end = PhysicalRecordEnd(OpenRecordSize(), fields);
  const uint32_t end = PlaceComputedFields(fields, physical_end);
  // Computed values live in the cursor's record buffers behind the stored
  // record; offsets and sizes are 16-bit.
  if (RoundUpRecordSize(end) > UINT16_MAX) cursor_.RaiseCursorError(VORLEK_RECTOOBIG);

  // The current index refers to the cursor's descriptors of its key fields:
  // it is pointed at the new ones, and a key field the new set lacks (9985)
  // leaves the old set in place.
  const bool old_by_number = cursor_.DescriptorsByNumber();
  std::swap(FieldSet().Descriptors(), fields);
  FieldSet().SetDescriptorsByNumber(std::any_of(FieldSet().Descriptors().begin(), FieldSet().Descriptors().end(),
                                                [](const auto& field) { return field->number != field->position; }));
  try {
    RebindIndexFields();
  } catch (...) {
    std::swap(FieldSet().Descriptors(), fields);
    FieldSet().SetDescriptorsByNumber(old_by_number);
    throw;
  }
  FieldSet().SetFieldCount(static_cast<uint16_t>(FieldSet().Descriptors().size()));
  FieldSet().ComputeSummaryFlags();
  const auto record_size = static_cast<uint16_t>(end > physical_end ? RoundUpRecordSize(end) : physical_end);
  if (record_size != cursor_.GetRecordSize()) {
    FieldSet().SetRecordSize(record_size);
    // The record in the buffers stays; only the room behind it changes.
    if (cursor_.IsOpen()) ResizeRecordBuffers();
  }
}

void TCursorDefinitions::SetResultFieldDefs(std::span<const TFieldDesc* const> descriptors) {
  // The records shown are the table's own, read from its files.
  if (!cursor_.IsOpen() || cursor_.TablePointer() == nullptr || !TableOperations().HoldsTableFiles())
    cursor_.RaiseCursorError(VORLEK_OSEBADF);
  // Every shown slot must be the table field's own: the records are the
  // table's.
  for (const TFieldDesc* desc : descriptors) {
    if (desc->computed) continue;
    const TFieldDesc& stored = cursor_.GetTableFieldDesc(desc->source_field_number);
    if (stored.offset != desc->offset || stored.type != desc->type || stored.physical_size != desc->physical_size)
      cursor_.RaiseCursorError(VORLEK_OUTOFRANGE, {.field = desc->name});
  }
  const bool old_map = cursor_.HasResultFieldMap();
  FieldSet().SetResultFieldMap(true);
  try {
    SetFieldDefs(descriptors);
  } catch (...) {
    FieldSet().SetResultFieldMap(old_map);
    throw;
  }
}

void TCursorDefinitions::SetFieldOrigins() {
  const uint32_t physical_end = PhysicalRecordEnd(OpenRecordSize(), FieldSet().Descriptors());
  PlaceComputedFields(FieldSet().Descriptors(), physical_end);
  const std::string source =
      cursor_.GetSession().IsServerSession() ? cursor_.Directory().Name() : cursor_.Directory().Path();
  for (auto& field : FieldSet().Descriptors()) {
    field->origin = CutText(cursor_.TableNameValue() + "." + field->name, kMaxFieldOriginLength);
    field->source_table = CutText(source, kMaxFieldSourceTableLength);
  }
}

void TCursorDefinitions::ReadRemoteFieldDefs() {
  const std::vector<TFieldDesc> received = Remote().ReadFieldDefs();
  std::vector<const TFieldDesc*> pointers;
  pointers.reserve(received.size());
  for (const TFieldDesc& desc : received) pointers.push_back(&desc);
  SetFieldDefs(pointers);
}

std::optional<uint32_t> TCursorDefinitions::OpenRecordSize() const {
  if (!cursor_.IsOpen()) return std::nullopt;
  return TableOperations().OpenRecordSize();
}

void TCursorDefinitions::RenumberFields() {
  if (!cursor_.IsOpen() || cursor_.TablePointer() == nullptr) cursor_.RaiseCursorError(VORLEK_OSEBADF);
  TDataTable& table = cursor_.Table();
  auto position_of = [&](uint16_t number) -> uint16_t {
    const uint16_t field_count = table.GetFieldCount();
    for (uint16_t position = 1; position <= field_count; ++position) {
      const TFieldDesc* field = table.GetFieldDescriptor(position);
      if (field != nullptr && field->number == number) return position;
    }
    cursor_.RaiseCursorError(VORLEK_OUTOFRANGE, {.field = std::to_string(number)});
  };

  std::vector<uint8_t> slots;
  for (uint8_t slot = 0; slot <= table.GetIndexCount(); ++slot) slots.push_back(slot);
  slots.push_back(kTextIndexSlot);
  for (uint8_t slot : slots) {
    TIndexDesc desc = table.GetIndexDefinition(slot);
    const uint32_t listed = CountListedKeyFields(desc);
    bool changed = false;
    for (uint32_t i = 0; i < listed; ++i) {
      const uint16_t number = desc.key_field_numbers[i];
      if (number == kRecordIDFieldNumber || number == kRecordHashFieldNumber) continue;
      const uint16_t position = position_of(number);
      if (position != number) {
        desc.key_field_numbers[i] = position;
        changed = true;
      }
    }
    if (changed) table.UpdateIndexDefinition(slot, desc);
  }

  const uint16_t field_count = table.GetFieldCount();
  for (uint16_t position = 1; position <= field_count; ++position) {
    const TFieldDesc* field = table.GetFieldDescriptor(position);
    if (field == nullptr || field->number == position) continue;
    TFieldDesc renumbered = *field;
    renumbered.number = position;
    table.SetFieldDescriptor(position, renumbered);
  }
  TCursorFieldSet::TDescriptors& fields = FieldSet().Descriptors();
  for (size_t i = 0; i < fields.size(); ++i) fields[i]->number = static_cast<uint16_t>(i + 1);
  FieldSet().SetDescriptorsByNumber(false);
  // The cursor's copy of the current index takes the new key field numbers;
  // its keys are the same bytes as before.
  if (cursor_.CurrentIndexNumber() <= kTextIndexNumber) {
    const std::vector<uint8_t> key = cursor_.CurrentKey();
    cursor_.SetIndexNumber(cursor_.CurrentIndexNumber());
    cursor_.MutableCurrentKey() = key;
  }
}

void TCursorDefinitions::RebindIndexFields() {
  TCursorIndex& index = MutableIndex();
  if (index.number > kTextIndexNumber) return;  // natural order or no index
  std::array<const TFieldDesc*, kMaxIndexKeyFields> key_fields{};
  const uint32_t count = std::min<uint32_t>(index.key_field_count, kMaxIndexKeyFields);
  for (uint32_t i = 0; i < count; ++i) key_fields[i] = &cursor_.StoredFieldDesc(index.key_field_numbers[i]);
  index.key_fields = key_fields;
}

bool TCursorDefinitions::IndexNameExists(const TDataCursor& cursor, const TIndexDesc& desc) {
  if (!cursor.IsOpen() || cursor.TablePointer() == nullptr) return false;
  const std::string_view name = TrimBlanks(desc.name);
  if (name.empty()) return false;
  const uint8_t count = cursor.Table().GetIndexCount();
  for (uint8_t slot = 1; slot <= count; ++slot) {
    if (CompareNames(TrimBlanks(cursor.Table().GetIndexDefinition(slot).name), name) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The cursor's forwards
// ---------------------------------------------------------------------------

void TCursorOperationCalls::SetFieldDefs(std::span<const TFieldDesc* const> descriptors) {
  TCursorDefinitions(OperationCursor()).SetFieldDefs(descriptors);
}

void TCursorOperationCalls::SetResultFieldDefs(std::span<const TFieldDesc* const> descriptors) {
  TCursorDefinitions(OperationCursor()).SetResultFieldDefs(descriptors);
}

void TCursorOperationCalls::SetFieldOrigins() { TCursorDefinitions(OperationCursor()).SetFieldOrigins(); }

void TCursorOperationCalls::ReadRemoteFieldDefs() { TCursorDefinitions(OperationCursor()).ReadRemoteFieldDefs(); }

void TCursorOperationCalls::RenumberFields() { TCursorDefinitions(OperationCursor()).RenumberFields(); }

bool TCursorOperationCalls::IndexNameExists(const TIndexDesc& desc) const {
  return TCursorDefinitions::IndexNameExists(OperationCursor(), desc);
}

}  // namespace vorlek
