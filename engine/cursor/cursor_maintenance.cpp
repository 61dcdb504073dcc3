// The cursor internals the maintenance passes are granted (see the table in
// cursor_maintenance.h).
#include "engine/cursor/cursor_maintenance.h"

#include <algorithm>

#include "engine/cursor/data_cursor.h"

namespace vorlek {

void TCursorMaintenance::CheckOpenCursor() const { cursor_.CheckOpenCursor(); }

// WithinRead hands over the body's address and a typed trampoline; the lambda here holds only
// those two pointers, so the body runs inside the cursor's own read bracket without being copied.
void TCursorMaintenance::RunWithinRead(void* body, void (*run)(void* body)) {
  cursor_.WithinRead([body, run] { run(body); });
}

bool TCursorMaintenance::AnyFilterActive() const { return cursor_.filters_.Set().AnyActive(); }

void TCursorMaintenance::SetRangeInUse(bool in_use) { cursor_.range_.SetActive(in_use); }

void TCursorMaintenance::MarkTextIndexParamsChanged() { cursor_.text_index_.Params().MarkChanged(); }

// Only active filters have their bitmaps rebuilt; inactive ones are left as they are.
void TCursorMaintenance::RebuildActiveFilterBitmaps() {
  for (auto& filter : cursor_.filters_.Set())
    if (filter->IsActive()) filter->RebuildBitmap();
}

// The open state takes the table first, so that its keep-files-open switch is the one passed on to
// the table.
void TCursorMaintenance::TakeCreatedTable(TDataTable& table) {
  cursor_.open_state_.Opened(table);
  table.SetKeepFilesOpen(cursor_.open_state_.KeepFilesOpen());
}

void TCursorMaintenance::OpenCreatedTable() { cursor_.OpenCreatedTable(); }

TDataTable& TCursorMaintenance::ReleaseOpenTable() {
  TDataCursor& cursor = cursor_;
  TDataTable& table = *cursor.table_;
  std::exception_ptr failure;
  // Each wrapped step runs even if an earlier one threw, and only the first exception is kept, so
  // a failed key load still lets the remaining local steps run.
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
  // The collected keys are dropped whether or not their load succeeded.
  cursor.editing_.AppendKeys().Drop();
  cursor.text_index_.StopTextKeyBulk();
  step([&] { cursor.LoadTextKeys(); });
  cursor.DropTextKeys();
  cursor.CloseLocal();
  // The table is closed through the directory, with the cursor's close options, only when a step
  // failed.
  if (failure) {
    step([&] {
      cursor.directory_->CloseTable(table, cursor.open_state_.Options().discard_on_close, cursor.query_result_,
                                    cursor.open_state_.SecondResult(), cursor.open_state_.Options().no_count);
    });
  }
  // Receives the first failure, or null when every step succeeded.
  cursor.ForgetClosedTable(failure);
  return table;
}

void TCursorMaintenance::SetTextIndexLocale(uint32_t locale_id) { cursor_.text_index_.Params().SetLocaleID(locale_id); }

void TCursorMaintenance::UseDefaultTextIndexParams() { cursor_.text_index_.Params().SetDefaults(); }

TCursorFieldSet& TCursorMaintenance::FieldSet() { return cursor_.field_set_; }

TCursorIndex& TCursorMaintenance::MutableIndex() { return cursor_.index_; }

void TCursorMaintenance::ResizeRecordBuffers() {
  cursor_.buffers_.Resize(cursor_.GetRecordSize());
}

TCursorRemote& TCursorMaintenance::Remote() const { return cursor_.remote_; }

TCursorTableOperations& TCursorMaintenance::TableOperations() const { return cursor_.table_operations_; }

}  // namespace vorlek
