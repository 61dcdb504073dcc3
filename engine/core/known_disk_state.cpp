#include "engine/core/known_disk_state.h"

#include <algorithm>
#include <cstring>

#include "engine/core/commit_journal.h"

namespace vorlek {

bool TKnownDiskState::Holds(uint64_t epoch) const {
  return valid_ && epoch_ == epoch && put_backs_ == JournalPutBackCount();
}

void TKnownDiskState::HoldAt(uint64_t epoch) {
  if (Holds(epoch)) return;
  Forget();
  valid_ = true;
  epoch_ = epoch;
  put_backs_ = JournalPutBackCount();
}

void TKnownDiskState::Forget() {
  valid_ = false;
  length_ = -1;
  images_.clear();
  next_place_ = 0;
}

void TKnownDiskState::BeforeOwnWrite(uint64_t epoch, int64_t offset, uint32_t count) {
  if (!Holds(epoch)) {
    Forget();
    return;
  }
  if (count == 0) {
    // The file ends at offset now: whatever lay past it is gone.
    std::erase_if(images_, [&](const TImage& image) {
      return image.offset + static_cast<int64_t>(image.bytes.size()) > offset;
    });
    next_place_ = 0;
    length_ = offset;
    return;
  }
  const int64_t end = offset + count;
  std::erase_if(images_, [&](const TImage& image) {
    return image.offset < end && offset < image.offset + static_cast<int64_t>(image.bytes.size());
  });
  next_place_ = std::min(next_place_, images_.size());
  if (length_ >= 0) length_ = std::max(length_, end);
}

void TKnownDiskState::AfterOwnWrite(uint64_t epoch_before, uint64_t epoch) {
  // A failed write, or one the state did not see begin, leaves it unknown.
  if (!Holds(epoch_before)) {
    Forget();
    return;
  }
  epoch_ = epoch;
}

void TKnownDiskState::NoteImage(uint64_t epoch, int64_t offset, const uint8_t* bytes, size_t count) {
  if (count == 0 || count > kMaxImageBytes) return;
  HoldAt(epoch);
  if (images_.size() < kMaxImages) {
    images_.push_back({offset, std::vector<uint8_t>(bytes, bytes + count)});
    return;
  }
  TImage& place = images_[next_place_];
  next_place_ = (next_place_ + 1) % images_.size();
  place.offset = offset;
  place.bytes.assign(bytes, bytes + count);
}

void TKnownDiskState::NoteLength(uint64_t epoch, int64_t length) {
  HoldAt(epoch);
  length_ = length;
}

bool TKnownDiskState::Bytes(uint64_t epoch, int64_t offset, void* buffer, uint32_t count) const {
  if (!Holds(epoch)) return false;
  for (const TImage& image : images_)
    if (offset >= image.offset && offset + count <= image.offset + static_cast<int64_t>(image.bytes.size())) {
      std::memcpy(buffer, image.bytes.data() + (offset - image.offset), count);
      return true;
    }
  return false;
}

int64_t TKnownDiskState::Length(uint64_t epoch) const { return Holds(epoch) ? length_ : -1; }

}  // namespace vorlek
