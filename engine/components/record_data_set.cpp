/*
 * Implements the one-record dataset. Bind stores a cursor and its record buffer, then either opens
 * the dataset or, when it is already open, resyncs onto the new buffer. InternalOpen builds the
 * fields from the bound cursor and records its table name, record size and field count, so the
 * next Bind can tell whether the layout changed. GetRecord copies nothing: it only moves a
 * three-step position (before, on, after). StateBuffer hands the bound buffer to field reads and
 * writes in most states.
 */
#include "engine/components/record_data_set.h"

#include "engine/cursor/data_cursor.h"

namespace vorlek {

TVORLEKRecordDataSet::TVORLEKRecordDataSet(TComponent* owner) : TVORLEKBaseDataSet(owner) {}

TVORLEKRecordDataSet::~TVORLEKRecordDataSet() {
  try {
    Close();
  } catch (...) {
  }
}

void TVORLEKRecordDataSet::Bind(TDataCursor& cursor, uint8_t* record, bool table_descs, uint32_t record_number) {
  // The cursor address alone is not enough: another cursor made at the same address for another
  // table must still rebuild the fields, so the table name, record size and field count are
  // compared too.
  const bool same_layout = bound_cursor_ == &cursor && bound_table_descs_ == table_descs &&
                           bound_table_ == cursor.TableNameValue() && bound_record_size_ == cursor.GetRecordSize() &&
                           bound_field_count_ == cursor.GetFieldCount();
  if (Active() && !same_layout) Close();
  bound_cursor_ = &cursor;
  record_ = record;
  bound_table_descs_ = table_descs;
  record_number_ = record_number;
  // The layout is unchanged and the fields stay, so only the position is put back on the record
  // and Resync rereads the values from the new buffer.
  if (Active()) {
    CheckBrowseMode();
    position_ = 1;
    Resync();
  } else {
    Open();
  }
}

void TVORLEKRecordDataSet::Unbind() {
  Close();
  bound_cursor_ = nullptr;
  record_ = nullptr;
}

void TVORLEKRecordDataSet::InternalOpen() {
  cursor_ = bound_cursor_;
  table_descs_ = bound_table_descs_;
  // Opening without a bound cursor leaves IsCursorOpen false.
  if (cursor_ == nullptr) return;
  BuildFieldDefs();
  CreateFields();
  SetLayout(cursor_->GetRecordSize(), 0);
  bound_table_ = cursor_->TableNameValue();
  bound_record_size_ = cursor_->GetRecordSize();
  bound_field_count_ = cursor_->GetFieldCount();
  position_ = 0;
}

void TVORLEKRecordDataSet::InternalClose() {
  DetachBlobStreams();
  cursor_ = nullptr;
}

TGetResult TVORLEKRecordDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool check) {
  (void)buffer;
  (void)check;
  if (cursor_ == nullptr || record_ == nullptr) return TGetResult::Error;
  switch (mode) {
    case TGetMode::Current:
      break;
    case TGetMode::Next:
      // Clamped at 2: from First (0), Next gives 1 (Ok), then 2 (Eof), and further Next calls stay
      // at 2.
      if (position_ < 2) ++position_;
      break;
    case TGetMode::Prior:
      if (position_ > 0) --position_;
      break;
  }
  if (position_ == 0) return TGetResult::Bof;
  if (position_ == 2) return TGetResult::Eof;
  return TGetResult::Ok;
}

uint8_t* TVORLEKRecordDataSet::StateBuffer() {
  switch (State()) {
    case TDataSetState::Inactive:
    case TDataSetState::SetKey:
      return nullptr;
    case TDataSetState::CalcFields:
    case TDataSetState::FilterRecord:
      return TVORLEKBaseDataSet::StateBuffer();
    default:
      // Every other state reads the record the engine is working on.
      return record_;
  }
}

void TVORLEKRecordDataSet::SetFieldData(TField& field, const void* value) {
  // Writes made in the OldValue state are dropped, so the bound buffer keeps its current values.
  if (State() == TDataSetState::OldValue) return;
  TVORLEKBaseDataSet::SetFieldData(field, value);
}

// The dataset has no owner component; this record alone owns it.
TVORLEKRecord::TVORLEKRecord() : data_set_(std::make_unique<TVORLEKRecordDataSet>(nullptr)) {}

TVORLEKRecord::~TVORLEKRecord() = default;

}  // namespace vorlek
