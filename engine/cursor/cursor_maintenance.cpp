// The cursor internals the maintenance passes are granted (see the table in
// cursor_maintenance.h).
#include "engine/cursor/cursor_maintenance.h"

#include <algorithm>

#include "engine/cursor/data_cursor.h"

namespace vorlek {

void TCursorMaintenance::CheckOpenCursor() const { cursor_.CheckOpenCursor(); }

void TCursorMaintenance::RunWithinRead(void* body, void (*run)(void* body)) {
  cursor_.WithinRead([body, run] { run(body); });
}

void TCursorMaintenance::RunWithinWalkStart(void* body, void (*run)(void* body)) {
  cursor_.WithinWalkStart([body, run] { run(body); });
}

bool TCursorMaintenance::AnyFilterActive() const { return cursor_.filters_.Set().AnyActive(); }

void TCursorMaintenance::SetRangeInUse(bool in_use) { cursor_.range_.SetActive(in_use); }

void TCursorMaintenance::MarkTextIndexParamsChanged() { cursor_.text_index_.Params().MarkChanged(); }

std::vector<const TFieldDesc*> TCursorMaintenance::StoredFields() const { return cursor_.StoredFields(); }

void TCursorMaintenance::RebuildActiveFilterBitmaps() {
  for (auto& filter : cursor_.filters_.Set())
    if (filter->IsActive()) filter->RebuildBitmap();
}

void TCursorMaintenance::TakeCreatedTable(TDataTable& table) {
  cursor_.open_state_.Opened(table);
  table.SetKeepFilesOpen(cursor_.open_state_.KeepFilesOpen());
}

void TCursorMaintenance::OpenCreatedTable() {
  TDataCursor& cursor = cursor_;
  cursor.field_set_.Descriptors().clear();
  cursor.field_set_.SetFieldCount(0);
  cursor.index_ = TCursorIndex{};
  cursor.index_.number = kNoIndexSelected;
  try {
    // Counted and joined as the directory's open of a table it hands over.
    TDataTable& table = *cursor.table_;
    if (cursor.query_result_ == cursor.open_state_.SecondResult()) table.IncStatementCount();
    cursor.directory_->JoinTransaction(table, cursor.query_result_);
    cursor.OpenLocal();
  } catch (...) {
    try {
      cursor.CloseCursor();
    } catch (...) {
    }
    throw;
  }
}

TDataTable& TCursorMaintenance::ReleaseOpenTable() {
  TDataCursor& cursor = cursor_;
  TDataTable& table = *cursor.table_;
  std::exception_ptr failure;
  auto step = [&](auto&& action) {
    try {
      action();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  // CloseCursor's local steps: collected keys go in, the cursor's own state
  // goes; the full-text parameters are the taker's to set.
  step([&] { cursor.editing_.AppendKeys().Load(); });
  cursor.editing_.AppendKeys().Drop();
  cursor.text_index_.StopTextKeyBulk();
  step([&] { cursor.LoadTextKeys(); });
  cursor.DropTextKeys();
  cursor.CloseLocal();
  if (failure) {
    step([&] {
      cursor.directory_->CloseTable(table, cursor.open_state_.Options().discard_on_close, cursor.query_result_,
                                    cursor.open_state_.SecondResult(), cursor.open_state_.Options().no_count);
    });
  }
  cursor.ForgetClosedTable(failure);
  return table;
}

void TCursorMaintenance::SetTextIndexLocale(uint32_t locale_id) { cursor_.text_index_.Params().SetLocaleID(locale_id); }

void TCursorMaintenance::UseDefaultTextIndexParams() { cursor_.text_index_.Params().SetDefaults(); }

void TCursorMaintenance::HoldTextIndexParams() { cursor_.text_index_.Params().Hold(); }

TCursorFieldSet& TCursorMaintenance::FieldSet() { return cursor_.field_set_; }

TCursorIndex& TCursorMaintenance::MutableIndex() { return cursor_.index_; }

void TCursorMaintenance::ResizeRecordBuffers() {
  cursor_.buffers_.Resize(cursor_.GetRecordSize());
}

TCursorRemote& TCursorMaintenance::Remote() const { return cursor_.remote_; }

TCursorTableOperations& TCursorMaintenance::TableOperations() const { return cursor_.table_operations_; }

void TCursorMaintenance::OpenLocal() { cursor_.OpenLocal(); }

void TCursorMaintenance::OpenRemote(bool use_current_reply) { cursor_.OpenRemote(use_current_reply); }

void TCursorMaintenance::CloseLocalSteps(std::exception_ptr& failure) { cursor_.CloseLocalSteps(failure); }

void TCursorMaintenance::CloseRemoteSteps(std::exception_ptr& failure) { cursor_.CloseRemoteSteps(failure); }

void TCursorMaintenance::RefreshLocal() { cursor_.RefreshLocal(); }

TRecord* TCursorMaintenance::FetchRecordSlot(uint32_t n, uint8_t direction) {
  return cursor_.FetchRecordSlot(n, direction);
}

void TCursorMaintenance::VisitRecordSlots(const std::vector<uint32_t>& numbers,
                                          const std::function<void(uint32_t n, TRecord& slot)>& visit) {
  cursor_.VisitRecordSlots(numbers, visit);
}

void TCursorMaintenance::CopyCurrentRecord(uint16_t status, uint8_t* buffer) const {
  cursor_.CopyCurrentRecord(status, buffer);
}

TCursorNavigator& TCursorMaintenance::Navigator() const { return cursor_.navigator_; }

std::vector<uint8_t>& TCursorMaintenance::MutableCurrentRecord() const { return cursor_.buffers_.Current(); }

}  // namespace vorlek
