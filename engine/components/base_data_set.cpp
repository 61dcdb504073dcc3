/*
 * Implements the dataset layer shared over an engine cursor: field definitions come from the
 * cursor's descriptors, and field reads and writes go through the cursor's Get/Put calls, using
 * the table variants whenever table_descs_ is set. Each record buffer is laid out as the engine
 * record, then calculated fields, an 8-byte record info block and the bookmark. Every offset
 * derives from record_size_ and CalcFieldsSize(), so SetLayout must run before any buffer is read.
 * BLOB streams register here, and each is told through DataSetClosed before the dataset goes.
 */
#include "engine/components/base_data_set.h"

#include <algorithm>
#include <cstring>

#include "engine/components/blob_stream.h"
#include "engine/components/component_errors.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"

namespace vorlek {

TVORLEKBaseDataSet::TVORLEKBaseDataSet(TComponent* owner) : TDataSet(owner) {}

// Detaching here means no registered stream is left pointing at a destroyed dataset.
TVORLEKBaseDataSet::~TVORLEKBaseDataSet() { DetachBlobStreams(); }

void TVORLEKBaseDataSet::AddBlobStream(TVORLEKBlobStream* stream) { blob_streams_.push_back(stream); }

void TVORLEKBaseDataSet::RemoveBlobStream(TVORLEKBlobStream* stream) { std::erase(blob_streams_, stream); }

void TVORLEKBaseDataSet::DetachBlobStreams() {
  // The loop runs over a moved-out copy, so it stays valid if a callback touches blob_streams_;
  // streams are not removed one by one.
  const std::vector<TVORLEKBlobStream*> streams = std::move(blob_streams_);
  // A moved-from vector is valid but unspecified, so it is cleared to be surely empty.
  blob_streams_.clear();
  for (TVORLEKBlobStream* stream : streams) stream->DataSetClosed();
}

const TFieldDesc& TVORLEKBaseDataSet::EngineFieldDesc(uint16_t field_number) const {
  // The same field number indexes either the table's descriptors or the cursor's, chosen by
  // table_descs_.
  return table_descs_ ? cursor_->GetTableFieldDesc(field_number) : cursor_->GetFieldDesc(field_number);
}

void TVORLEKBaseDataSet::BuildFieldDefs() {
  ClearFieldDefs();
  std::vector<const TFieldDesc*> descs;
  // Positions are 1-based up to GetFieldCount() inclusive; with table descriptors each position is
  // mapped through its field number.
  for (uint16_t position = 1; position <= cursor_->GetFieldCount(); ++position)
    descs.push_back(table_descs_ ? &cursor_->GetTableFieldDesc(cursor_->GetFieldDescChecked(position).number)
                                 : &cursor_->GetFieldDescChecked(position));
  // Stable sort by field number, so equal numbers keep position order; positions yielding numbers
  // 3, 1, 2 give definitions in the order 1, 2, 3.
  std::stable_sort(descs.begin(), descs.end(),
                   [](const TFieldDesc* a, const TFieldDesc* b) { return a->number < b->number; });
  for (const TFieldDesc* desc : descs) {
    if (IsHiddenField(*desc)) continue;
    const TFieldDescInfo info = ConvertFieldDesc(*desc);
    // A descriptor whose type converts to Unknown gets no definition at all.
    if (info.data_type == TDataFieldType::Unknown) continue;
    // An AutoInc field is never marked required, even when its descriptor says so.
    AddFieldDef(TFieldDef{.name = info.name,
                          .data_type = info.data_type,
                          .size = info.size,
                          .required = info.required && info.data_type != TDataFieldType::AutoInc,
                          .field_number = info.field_number});
  }
}

uint16_t TVORLEKBaseDataSet::DataSizeOfFieldDef(const TFieldDef& def) const {
  const TFieldDesc& desc = EngineFieldDesc(def.field_number);
  // BCD travels as its stored image here, not as the key's 8-byte value.
  return desc.type == kFieldTypeBcd ? kBcdStoredSize : FieldValueSize(desc);
}

uint32_t TVORLEKBaseDataSet::RecordBufferSize() const {
  // With a 100-byte record, 10 bytes of calculated fields, 8 bytes of info and a 4-byte bookmark,
  // each buffer is 122 bytes.
  return record_size_ + CalcFieldsSize() + kRecordInfoSize + bookmark_size_;
}

void TVORLEKBaseDataSet::SetLayout(uint16_t record_size, uint32_t bookmark_size) {
  record_size_ = record_size;
  bookmark_size_ = bookmark_size;
}

void TVORLEKBaseDataSet::ClearCalcFields(uint8_t* buffer) {
  // Zeroing also clears every null byte, so each calculated field then reads as null in
  // GetFieldData.
  if (CalcFieldsSize() > 0) std::memset(buffer + record_size_, 0, CalcFieldsSize());
}

uint32_t TVORLEKBaseDataSet::GetRecordInfoNumber(const uint8_t* buffer) const {
  // The record number is stored as an int32 at info offset 0 and returned reinterpreted as
  // unsigned.
  return static_cast<uint32_t>(ReadInt32Value(buffer + RecordInfoOffset() + kRecordInfoNumberOffset));
}

void TVORLEKBaseDataSet::SetRecordInfoNumber(uint8_t* buffer, uint32_t number) const {
  WriteInt32Value(buffer + RecordInfoOffset() + kRecordInfoNumberOffset, static_cast<int32_t>(number));
}

TBookmarkFlag TVORLEKBaseDataSet::GetBookmarkFlag(const uint8_t* buffer) const {
  // The flag is the single byte at info offset 4.
  return static_cast<TBookmarkFlag>(buffer[RecordInfoOffset() + kRecordInfoFlagOffset]);
}

void TVORLEKBaseDataSet::SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) {
  buffer[RecordInfoOffset() + kRecordInfoFlagOffset] = static_cast<uint8_t>(flag);
}

TBookmark TVORLEKBaseDataSet::GetBookmarkData(const uint8_t* buffer) const {
  // With a zero bookmark size the bookmark is empty.
  const uint8_t* start = buffer + BookmarkOffset();
  return TBookmark(start, start + bookmark_size_);
}

// ---------------------------------------------------------------------------
// Field access
// ---------------------------------------------------------------------------

bool TVORLEKBaseDataSet::GetFieldData(const TField& field, std::vector<uint8_t>& value) {
  // A closed dataset or a state without a buffer reads every field as null.
  if (cursor_ == nullptr) return false;
  uint8_t* buffer = StateBuffer();
  if (buffer == nullptr) return false;
  if (field.IsCalculated()) {
    // A calculated slot is one null byte (0 means null) followed by DataSize() value bytes.
    const uint8_t* slot = buffer + record_size_ + field.CalcOffset();
    if (slot[0] == 0) return false;
    value.assign(slot + 1, slot + 1 + field.DataSize());
    return true;
  }
  // Room for the value plus a terminator the string readers rely on.
  value.assign(static_cast<size_t>(std::max<uint16_t>(field.DataSize(), 8)) + 1, 0);
  bool is_null = false;
  const auto number = static_cast<uint16_t>(field.FieldNo());
  if (table_descs_)
    cursor_->GetTableField(number, buffer, is_null, value.data());
  else
    cursor_->GetField(number, buffer, is_null, value.data());
  return !is_null;
}

void TVORLEKBaseDataSet::SetFieldData(TField& field, const void* value) {
  // States listed here may write; OldValue reports the field as read only, and any other state
  // reports not editing.
  switch (State()) {
    case TDataSetState::Edit:
    case TDataSetState::Insert:
    case TDataSetState::SetKey:
    case TDataSetState::CalcFields:
    case TDataSetState::FilterRecord:
    case TDataSetState::NewValue:
    case TDataSetState::InternalCalc:
      break;
    case TDataSetState::OldValue:
      RaiseComponentError(SFieldReadOnly, field.DisplayName());
    default:
      RaiseComponentError(SNotEditing);
  }
  // Key entry lets a subclass check the field against its index first.
  if (State() == TDataSetState::SetKey) CheckKeyField(field);
  uint8_t* buffer = StateBuffer();
  if (buffer == nullptr) RaiseComponentError(SNotEditing);
  if (field.IsCalculated()) {
    uint8_t* slot = buffer + record_size_ + field.CalcOffset();
    // A null value clears the flag byte and zeroes the value bytes.
    slot[0] = value != nullptr ? 1 : 0;
    if (value != nullptr)
      std::memcpy(slot + 1, value, field.DataSize());
    else
      std::memset(slot + 1, 0, field.DataSize());
  } else {
    // The CalcFields state may write only calculated fields.
    if (State() == TDataSetState::CalcFields) RaiseComponentError(SNotEditing);
    // Read-only data fields can still be set for key entry and record filtering.
    if (field.ReadOnly() && State() != TDataSetState::SetKey && State() != TDataSetState::FilterRecord)
      RaiseComponentError(SFieldReadOnly, field.DisplayName());
    const auto number = static_cast<uint16_t>(field.FieldNo());
    // A null pointer is passed to the cursor as a null flag.
    if (table_descs_)
      cursor_->PutTableField(number, buffer, value == nullptr, false, value);
    else
      cursor_->PutField(number, buffer, value == nullptr, false, value);
  }
  // These states write into scratch buffers and raise no change events.
  if (State() == TDataSetState::CalcFields || State() == TDataSetState::FilterRecord ||
      State() == TDataSetState::NewValue)
    return;
  DataEventFieldChange(field);
  // Computed columns of the cursor follow a change of a data field.
  if (!field.IsCalculated() && cursor_->HasComputedFields()) {
    // Each other data field whose engine descriptor is computed gets its own change event after
    // this write.
    for (size_t i = 0; i < FieldCount(); ++i) {
      TField& other = Fields(i);
      if (&other != &field && !other.IsCalculated() &&
          EngineFieldDesc(static_cast<uint16_t>(other.FieldNo())).computed)
        DataEventFieldChange(other);
    }
  }
}

std::unique_ptr<TStream> TVORLEKBaseDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  // The stream registers itself with the dataset in its constructor.
  return std::make_unique<TVORLEKBlobStream>(field, mode);
}

}  // namespace vorlek
