// The cursor's side of the key-order read-ahead's window (record_window.h):
// a batch of the scan's next records filled from the data file, and a step's
// record taken from it as a read through the cache would give it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cursor/cursor_reading.h"
#include "engine/core/data_table.h"
#include "engine/core/record_image.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_record_buffers.h"
#include "engine/cursor/cursor_table_slots.h"

namespace vorlek {

namespace {

// Records just appended are held for the first scan up to this many bytes,
// however many records that is: a statement's answer is read back whole
// right after it is stored, and a read through the cache costs each record a
// directory probe, a copy into a cache buffer and its use order. Past the
// bound the answer is large enough to go to disk, and the scan reads it as
// any other table.
constexpr size_t kMaxHeldAppendedBytes = size_t{16} << 20;

TRecordWindow::TStamp WindowStamp(TDataTable& table) {
  return {table.DataFile().ContentEpoch(), table.Version()};
}

}  // namespace

bool TCursorReading::FillWindow(const std::vector<uint32_t>& numbers) {
  if (numbers.size() < 2) return false;
  TRecordWindow& window = buffers_.Window();
  if (!window.Fill(table_->DataFile(), &services_, numbers, fields_.GetRecordSize(), WindowStamp(*table_)))
    return false;
  // The fill's change check vouches for as many records as a read-ahead
  // through the cache would have brought in.
  window.Vouch(std::max<uint32_t>(table_->DataFile().ReadAheadLimit(), 1));
  return true;
}

void TCursorReading::HoldAppendedRecords(const uint8_t* images, const std::vector<int32_t>& numbers,
                                         const std::vector<uint32_t>& key_order) {
  TRecordWindow& window = buffers_.Window();
  window.Clear();
  const uint32_t record_size = fields_.GetRecordSize();
  if (record_size == 0 || numbers.size() < 2 ||
      numbers.size() > kMaxHeldAppendedBytes / record_size ||
      (!key_order.empty() && key_order.size() != numbers.size()))
    return;
  std::vector<uint32_t>& ordered = buffers_.ReadAheadNumbers();
  if (key_order.empty()) {
    // In their own order: numbers and images as they came.
    ordered.assign(numbers.begin(), numbers.end());
    window.HoldSideBySide(ordered, record_size, WindowStamp(*table_), images);
    return;
  }
  ordered.clear();
  for (const uint32_t row : key_order) ordered.push_back(static_cast<uint32_t>(numbers[row]));
  window.Hold(ordered, record_size, WindowStamp(*table_),
              [&](size_t i) { return images + key_order[i] * size_t{record_size}; });
}

bool TCursorReading::TakeFromWindow(uint32_t n, std::vector<uint8_t>& current) {
  TRecordWindow& window = buffers_.Window();
  if (window.Empty()) return false;
  if (window.CheckDue()) {
    // Where the cache would have missed and checked the table, the window
    // checks it too. A change found drops the table's buffers (the stamp
    // moves): the record is read anew.
    if (!table_->StrictChangeDetection() && locks_.CheckTableChanged()) {
      window.Clear();
      return false;
    }
    window.Vouch(std::max<uint32_t>(table_->DataFile().ReadAheadLimit(), 1));
  }
  const uint8_t* image = window.Take(n, WindowStamp(*table_));
  if (image == nullptr) return false;
  std::memcpy(current.data(), image, std::min<size_t>(current.size(), fields_.GetRecordSize()));
  // A live slot's link is its own number, as a fetch of the slot sets it.
  if (!open_state_.KeepDeletedSlots() && vorlek::GetRecordStatus(current.data()) != kRecordStatusFree)
    SetRecordLink(current.data(), static_cast<int32_t>(n));
  // Asked in line: a scan takes every record of its window here, and most
  // tables (every answer) have no computed field.
  if (fields_.HasComputedFields()) fields_.ComputeFields(current.data());
  return true;
}

bool TCursorReading::TakeSteppedRecord(uint8_t* buffer) {
  // The step stands on a valid entry with BOF and EOF clear, and a record
  // the window holds under its stamp is one of the table's: the checks of
  // LoadCurrentRecord before its window look-up are known to pass.
  std::vector<uint8_t>& current = buffers_.Current();
  const uint32_t record_size = fields_.GetRecordSize();
  if (current.size() != record_size || buffers_.Window().Empty()) return false;
  buffers_.SetBlobScanDirection(kReadForward);
  if (!TakeFromWindow(navigator_.RecordPosition().record_number, current)) return false;
  if (buffer != nullptr) std::memcpy(buffer, current.data(), record_size);
  return true;
}

}  // namespace vorlek
