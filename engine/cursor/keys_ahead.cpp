// TKeysAhead: the entries past a key seek, copied out for the next seeks.
#include "engine/cursor/keys_ahead.h"

#include <algorithm>
#include <cstring>

#include "engine/core/index_page.h"

namespace vorlek {

void TKeysAhead::Fill(const TPage& leaf, uint32_t entry, uint32_t length) {
  count_ = 0;
  const uint32_t entries = leaf.EntryCount();
  if (entry < 2 || entry > entries || length == 0) return;
  const uint32_t count = std::min(entries - entry + 1, kMaxEntries);
  keys_.resize(size_t{count + 1} * length);
  records_.resize(count + 1);
  length_ = length;
  for (uint32_t i = 0; i <= count; ++i) {
    const uint32_t n = entry - 1 + i;
    std::memcpy(keys_.data() + size_t{i} * length, leaf.GetEntryKey(n), length);
    records_[i] = leaf.GetEntryValue(n);
  }
  count_ = count;
  first_ = 1;
  base_entry_ = entry;
}

TKeysAhead::TAnswer TKeysAhead::Seek(const uint8_t* key, uint32_t length, std::vector<uint32_t>& records,
                                     uint32_t& next_entry) {
  if (count_ == 0 || length != length_ || first_ > count_) return TAnswer::NotKnown;
  // Every key before the first unread entry is not greater than the floor.
  if (std::memcmp(Key(first_ - 1), key, length) >= 0) return TAnswer::NotKnown;
  uint32_t position = first_;
  int order = -1;
  for (; position <= count_; ++position) {
    order = std::memcmp(Key(position), key, length);
    if (order >= 0) break;
  }
  // Every copied key is less: the first not less lies past the copy.
  if (position > count_) return TAnswer::NotKnown;
  uint32_t end = position;
  if (order == 0) {
    while (end <= count_ && std::memcmp(Key(end), key, length) == 0) ++end;
    // The equal keys may go on past the copy.
    if (end > count_) return TAnswer::NotKnown;
    for (uint32_t i = position; i < end; ++i)
      if (records_[i] > 0) records.push_back(static_cast<uint32_t>(records_[i]));
  }
  first_ = end;
  next_entry = base_entry_ + end - 1;
  return TAnswer::Found;
}

}  // namespace vorlek
