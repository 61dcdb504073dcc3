// The key range of the cursor's current index.
#include "engine/cursor/cursor_key_range.h"

#include <algorithm>
#include <cstring>

#include "engine/cursor/cursor_index.h"

namespace vorlek {

namespace {

// Puts length bytes of key in a key buffer that held old_length bytes. The
// bytes past a buffer's length are always zero, so only those the old key
// used and the new one does not are cleared: every cursor open clears its
// range, and a whole buffer is the longest key of any index.
void PlaceKey(std::array<uint8_t, TCursorKeyRange::kKeyCapacity>& buffer, uint32_t old_length, const uint8_t* key,
              uint32_t length) {
  if (length > 0) std::memcpy(buffer.data(), key, length);
  if (old_length > length) std::memset(buffer.data() + length, 0, old_length - length);
}

}  // namespace

void TCursorKeyRange::Clear(uint32_t key_count) {
  PlaceKey(start_key_, start_length_, nullptr, 0);
  PlaceKey(end_key_, end_length_, nullptr, 0);
  start_length_ = end_length_ = 0;
  active_ = false;
  exclusive_ = false;
  first_ = 1;
  last_ = key_count;
}

void TCursorKeyRange::SetStartKey(const uint8_t* key, uint32_t length) {
  const uint32_t old_length = start_length_;
  start_length_ = key == nullptr ? 0 : std::min<uint32_t>(length, kKeyCapacity);
  PlaceKey(start_key_, old_length, key, start_length_);
}

void TCursorKeyRange::SetEndKey(const uint8_t* key, uint32_t length) {
  const uint32_t old_length = end_length_;
  end_length_ = key == nullptr ? 0 : std::min<uint32_t>(length, kKeyCapacity);
  PlaceKey(end_key_, old_length, key, end_length_);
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
