// The cursor internals the maintenance passes are granted (see the table in
// cursor_maintenance.h).
#include "engine/cursor/cursor_maintenance.h"

#include <algorithm>

#include "engine/cursor/data_cursor.h"

namespace vorlek {

void TCursorMaintenance::CheckOpenCursor() const { cursor_.CheckOpenCursor(); }

void TCursorMaintenance::WithinRead(const std::function<void()>& body) { cursor_.WithinRead(body); }

bool TCursorMaintenance::AnyFilterActive() const {
  return std::any_of(cursor_.filters_.begin(), cursor_.filters_.end(),
                     [](const auto& filter) { return filter->IsActive(); });
}

void TCursorMaintenance::SetRangeInUse(bool in_use) { cursor_.range_.SetActive(in_use); }

void TCursorMaintenance::MarkTextIndexParamsChanged() { cursor_.text_index_.Params().MarkChanged(); }

std::vector<const TFieldDesc*> TCursorMaintenance::StoredFields() const { return cursor_.StoredFields(); }

void TCursorMaintenance::RebuildActiveFilterBitmaps() {
  for (auto& filter : cursor_.filters_)
    if (filter->IsActive()) filter->RebuildBitmap();
}

void TCursorMaintenance::TakeCreatedTable(TDataTable& table) {
  cursor_.open_state_.Opened(table);
  table.SetKeepFilesOpen(cursor_.keep_files_open_);
}

void TCursorMaintenance::OpenCreatedTable() {
  TDataCursor& cursor = cursor_;
  cursor.field_set_.Descriptors().clear();
  cursor.field_set_.SetFieldCount(0);
  cursor.index_ = TCursorIndex{};
  cursor.index_.number = kNoIndexSelected;
  try {
    // Counted and joined as the directory's open of a table it hands over.
    TDataDirectory& directory = *cursor.directory_;
    TDataTable& table = *cursor.table_;
    if (cursor.query_result_ == cursor.open_state_.SecondResult()) table.IncStatementCount();
    if (directory.InTransaction() && !directory.TableListTransaction() && !cursor.query_result_)
      table.StartTransaction();
    cursor.OpenLocal();
  } catch (...) {
    try {
      cursor.CloseCursor();
    } catch (...) {
    }
    throw;
  }
}

void TCursorMaintenance::SetTextIndexLocale(uint32_t locale_id) { cursor_.text_index_.Params().SetLocaleID(locale_id); }

TCursorFieldSet& TCursorMaintenance::FieldSet() { return cursor_.field_set_; }

TCursorIndex& TCursorMaintenance::MutableIndex() { return cursor_.index_; }

void TCursorMaintenance::ResizeRecordBuffers() {
  const uint16_t size = cursor_.GetRecordSize();
  for (std::vector<uint8_t>* buffer :
       {&cursor_.current_record_, &cursor_.edit_record_, &cursor_.new_record_, &cursor_.work_record_})
    buffer->resize(size, 0);
}

TCursorRemote& TCursorMaintenance::RemoteOf(TDataCursor& cursor) { return cursor.remote_; }

}  // namespace vorlek
