// The key range of the cursor's current index.
#include "engine/cursor/cursor_key_range.h"

#include <algorithm>

#include "engine/cursor/cursor_index.h"

namespace vorlek {

namespace {

// Puts length bytes of key (cut to the longest key; nullptr: none) in an end
// key, keeping its room for the next.
void PlaceKey(std::vector<uint8_t>& buffer, const uint8_t* key, uint32_t length) {
  if (key == nullptr) length = 0;
  length = std::min<uint32_t>(length, TCursorKeyRange::kKeyCapacity);
  buffer.assign(key, key + length);
}

}  // namespace

void TCursorKeyRange::Clear(uint32_t key_count) {
  start_key_.clear();
  end_key_.clear();
  active_ = false;
  exclusive_ = false;
  first_ = 1;
  last_ = key_count;
}

void TCursorKeyRange::SetStartKey(const uint8_t* key, uint32_t length) {
  PlaceKey(start_key_, key, length);
}

void TCursorKeyRange::SetEndKey(const uint8_t* key, uint32_t length) {
  PlaceKey(end_key_, key, length);
}

int TCursorKeyRange::Side(const uint8_t* key, uint32_t key_size) const {
  if (!start_key_.empty()) {
    const int order = rules_.CompareKeys(key, start_key_.data(), std::min(StartLength(), key_size));
    if (order < 0 || (order == 0 && exclusive_)) return -1;
  }
  if (!end_key_.empty()) {
    const int order = rules_.CompareKeys(key, end_key_.data(), std::min(EndLength(), key_size));
    if (order > 0 || (order == 0 && exclusive_)) return 1;
  }
  return 0;
}

}  // namespace vorlek
