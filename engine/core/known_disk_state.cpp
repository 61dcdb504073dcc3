#include "engine/core/known_disk_state.h"

#include <algorithm>
#include <cstdint>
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
  // The room goes too: the buffers were dropped or the file changed under
  // the object, and a table kept open without use holds no copies.
  images_.clear();
  next_place_ = 0;
}

void TKnownDiskState::BeforeOwnWrite(uint64_t epoch, int64_t offset, uint32_t count) {
  if (!Holds(epoch)) {
    Forget();
    return;
  }
  // A write of no bytes ends the file at offset: whatever lay past it is
  // gone.
  const int64_t end = count == 0 ? INT64_MAX : offset + count;
  for (TImage& image : images_)
    if (image.offset < end && offset < image.offset + static_cast<int64_t>(image.bytes.size())) image.bytes.clear();
  if (count == 0)
    length_ = offset;
  else if (length_ >= 0)
    length_ = std::max(length_, end);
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
  // An empty place, else the oldest image.
  TImage* place = nullptr;
  for (TImage& image : images_)
    if (image.bytes.empty()) {
      place = &image;
      break;
    }
  if (place == nullptr && images_.size() < kMaxImages) place = &images_.emplace_back();
  if (place == nullptr) {
    place = &images_[next_place_];
    next_place_ = (next_place_ + 1) % images_.size();
  }
  place->offset = offset;
  place->bytes.assign(bytes, bytes + count);
}

void TKnownDiskState::NoteLength(uint64_t epoch, int64_t length) {
  HoldAt(epoch);
  length_ = length;
}

bool TKnownDiskState::Bytes(uint64_t epoch, int64_t offset, void* buffer, uint32_t count) const {
  if (!Holds(epoch) || count == 0) return false;
  // Neighbouring images together may hold the bytes: a journal covers a run
  // of units that were read or written one at a time.
  auto* to = static_cast<uint8_t*>(buffer);
  const int64_t end = offset + count;
  for (int64_t at = offset; at < end;) {
    const TImage* holder = nullptr;
    for (const TImage& image : images_)
      if (!image.bytes.empty() && at >= image.offset && at < image.offset + static_cast<int64_t>(image.bytes.size())) {
        holder = &image;
        break;
      }
    if (holder == nullptr) return false;
    const int64_t take = std::min(end, holder->offset + static_cast<int64_t>(holder->bytes.size())) - at;
    std::memcpy(to + (at - offset), holder->bytes.data() + (at - holder->offset), static_cast<size_t>(take));
    at += take;
  }
  return true;
}

int64_t TKnownDiskState::Length(uint64_t epoch) const { return Holds(epoch) ? length_ : -1; }

}  // namespace vorlek
