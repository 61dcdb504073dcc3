// The key range of the cursor's current index.
#include "engine/cursor/cursor_key_range.h"

#include <algorithm>
#include <cstring>

#include "engine/cursor/cursor_index.h"

namespace vorlek {

void TCursorKeyRange::Clear(uint32_t key_count) {
  start_key_.fill(0);
  end_key_.fill(0);
  start_length_ = end_length_ = 0;
  active_ = false;
  exclusive_ = false;
  first_ = 1;
  last_ = key_count;
}

void TCursorKeyRange::SetStartKey(const uint8_t* key, uint32_t length) {
  start_key_.fill(0);
  start_length_ = key == nullptr ? 0 : std::min<uint32_t>(length, kKeyCapacity);
  if (start_length_ > 0) std::memcpy(start_key_.data(), key, start_length_);
}

void TCursorKeyRange::SetEndKey(const uint8_t* key, uint32_t length) {
  end_key_.fill(0);
  end_length_ = key == nullptr ? 0 : std::min<uint32_t>(length, kKeyCapacity);
  if (end_length_ > 0) std::memcpy(end_key_.data(), key, end_length_);
}

int TCursorKeyRange::Side(const uint8_t* key, uint32_t key_size) const {
  if (start_length_ > 0) {
    const int order = rules_.CompareKeys(key, start_key_.data(), std::min(start_length_, key_size));
    if (order < 0 || (order == 0 && exclusive_)) return -1;
  }
  if (end_length_ > 0) {
    const int order = rules_.CompareKeys(key, end_key_.data(), std::min(end_length_, key_size));
    if (order > 0 || (order == 0 && exclusive_)) return 1;
  }
  return 0;
}

}  // namespace vorlek
