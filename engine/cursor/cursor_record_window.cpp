// The cursor's side of the key-order read-ahead's window (record_window.h):
// a batch of the scan's next records filled from the data file, and a step's
// record taken from it as a read through the cache would give it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cursor/cursor_reading.h"
#include "engine/cursor/data_cursor.h"

namespace vorlek {

namespace {

TRecordWindow::TStamp WindowStamp(TDataTable& table) {
  return {table.DataFile().ContentEpoch(), table.GetDataChangeCount()};
}

}  // namespace

bool TCursorReading::FillWindow(const std::vector<uint32_t>& numbers) {
  if (cursor_.IsRemoteSession() || numbers.size() < 2) return false;
  return buffers_.Window().Fill(table_->DataFile(), &cursor_, numbers, cursor_.GetRecordSize(),
                                WindowStamp(*table_));
}

bool TCursorReading::TakeFromWindow(uint32_t n, std::vector<uint8_t>& current) {
  TRecordWindow& window = buffers_.Window();
  if (window.Size() == 0) return false;
  const uint8_t* image = window.Take(n, WindowStamp(*table_));
  if (image == nullptr) return false;
  std::memcpy(current.data(), image, std::min<size_t>(current.size(), cursor_.GetRecordSize()));
  // A live slot's link is its own number, as a fetch of the slot sets it.
  if (!open_state_.KeepDeletedSlots() && vorlek::GetRecordStatus(current.data()) != kRecordStatusFree)
    SetRecordLink(current.data(), static_cast<int32_t>(n));
  cursor_.ComputeFields(current.data());
  return true;
}

}  // namespace vorlek
