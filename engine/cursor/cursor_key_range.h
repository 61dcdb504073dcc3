#pragma once
// The key range of a cursor's current index: the keys between a start key
// and an end key, each compared over its own length (a partial key), length
// 0 an open end; the keys equal to an end are inside unless the range is
// exclusive. While it is active the cursor's navigation passes over the keys
// outside it. Its bounds are the sequence numbers of its first and last key
// in the index; the cursor computes them from the index's tree whenever the
// range, the index or the table changes (RefreshRangeState) and counts and
// numbers the view's records by them.
//
// The cursor holds one (TDataCursor::range_); the navigation
// (cursor_navigation.cpp) sets it and steps within it.
#include <cstdint>
#include <vector>

#include "engine/core/index_desc.h"

namespace vorlek {

class TCursorKeyRules;

class TCursorKeyRange {
 public:
  // An end key holds at most the longest key image of any index.
  static constexpr uint32_t kKeyCapacity = kMaxIndexKeySize;

  // rules: the order of the current index's keys.
  explicit TCursorKeyRange(const TCursorKeyRules& rules) : rules_(rules) {}
  TCursorKeyRange(const TCursorKeyRange&) = delete;
  TCursorKeyRange& operator=(const TCursorKeyRange&) = delete;

  // Not in use, no end keys, not exclusive; the bounds 1..key_count (every
  // key of the index).
  void Clear(uint32_t key_count);
  // An end key, cut to the key buffer (nullptr or length 0: open).
  void SetStartKey(const uint8_t* key, uint32_t length);
  void SetEndKey(const uint8_t* key, uint32_t length);

  bool Active() const { return active_; }
  void SetActive(bool active) { active_ = active; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive) { exclusive_ = exclusive; }

  // The end keys' bytes, StartLength and EndLength of them (nothing past).
  const uint8_t* StartKey() const { return start_key_.data(); }
  uint32_t StartLength() const { return static_cast<uint32_t>(start_key_.size()); }
  const uint8_t* EndKey() const { return end_key_.data(); }
  uint32_t EndLength() const { return static_cast<uint32_t>(end_key_.size()); }

  // The sequence numbers of the range's first and last key.
  uint32_t First() const { return first_; }
  uint32_t Last() const { return last_; }
  void SetBounds(uint32_t first, uint32_t last) {
    first_ = first;
    last_ = last;
  }

  // -1 before the range, 0 inside, 1 beyond it, for a key of key_size bytes
  // (an end longer than the key compares over the key's length).
  int Side(const uint8_t* key, uint32_t key_size) const;

 private:
  const TCursorKeyRules& rules_;
  bool active_ = false;
  bool exclusive_ = false;
  uint32_t first_ = 1;
  uint32_t last_ = 0;
  // Sized to the keys set: a cursor is made for every statement's source
  // and answer table, most of which never set a range, and two buffers of
  // the longest key would make up most of the cursor's size.
  std::vector<uint8_t> start_key_;
  std::vector<uint8_t> end_key_;
};

}  // namespace vorlek
