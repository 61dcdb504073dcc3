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

TCursorRemote& TCursorMaintenance::RemoteOf(TDataCursor& cursor) { return cursor.remote_; }

}  // namespace vorlek
