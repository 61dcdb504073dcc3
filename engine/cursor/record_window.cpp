// The key-order scan's window of records read ahead.
#include "engine/cursor/record_window.h"

#include <algorithm>
#include <cstring>

#include "engine/core/buffer_cache.h"

namespace vorlek {

namespace {

// A step that does not ask for the window's next record may still ask for
// one a little further on (a record the view hid between the batch and the
// step): this many are looked at before the window gives up on the step.
constexpr size_t kMaxPassedOver = 8;

}  // namespace

bool TRecordWindow::Fill(TBufferedFile& file, TCursorServices* cursor, const std::vector<uint32_t>& numbers,
                         uint32_t record_size, const TStamp& stamp) {
  Clear();
  if (numbers.empty() || record_size == 0) return false;
  if (!file.CopyUnits(cursor, numbers, Room(numbers.size() * size_t{record_size}), record_size)) return false;
  numbers_ = numbers;
  record_size_ = record_size;
  // A copy made is a copy under an unchanged table: the change check it
  // ran found nothing (else it is false above), so the stamp taken before
  // it still holds.
  stamp_ = stamp;
  return true;
}

const uint8_t* TRecordWindow::Take(uint32_t n, const TStamp& stamp) {
  if (numbers_.empty()) return nullptr;
  if (!(stamp == stamp_)) {
    Clear();
    return nullptr;
  }
  // A scan started again where it stood (a first record read once more as
  // the positioning and the first step both load it) asks for the record
  // just taken.
  if (next_ > 0 && numbers_[next_ - 1] == n) return images_.Data() + (next_ - 1) * size_t{record_size_};
  const size_t last = std::min(numbers_.size(), next_ + kMaxPassedOver);
  for (size_t at = next_; at < last; ++at) {
    if (numbers_[at] != n) continue;
    next_ = at + 1;
    return images_.Data() + at * size_t{record_size_};
  }
  return nullptr;
}

uint8_t* TRecordWindow::HoldRoom(const std::vector<uint32_t>& numbers, uint32_t record_size, const TStamp& stamp) {
  Clear();
  if (numbers.empty() || record_size == 0) return nullptr;
  uint8_t* const images = Room(numbers.size() * size_t{record_size});
  numbers_ = numbers;
  record_size_ = record_size;
  stamp_ = stamp;
  return images;
}

void TRecordWindow::HoldSideBySide(const std::vector<uint32_t>& numbers, uint32_t record_size, const TStamp& stamp,
                                   const uint8_t* images) {
  if (uint8_t* room = HoldRoom(numbers, record_size, stamp))
    std::memcpy(room, images, numbers.size() * size_t{record_size});
}

TRecordWindow::~TRecordWindow() = default;

// A statement's cursors are made afresh at every execution: their windows
// ask for the room the last ones gave back.
uint8_t* TRecordWindow::Room(size_t bytes) { return images_.Fit(bytes); }

void TRecordWindow::Clear(bool keep_memory) {
  numbers_.clear();
  next_ = 0;
  vouched_ = SIZE_MAX;
  if (!keep_memory) {
    images_.Release();
    numbers_.shrink_to_fit();
  }
}

}  // namespace vorlek
