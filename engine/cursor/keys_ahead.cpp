// TKeysAhead: the entries past a key seek, copied out for the next seeks.
#include "engine/cursor/keys_ahead.h"

#include <algorithm>
#include <cstring>

#include "engine/core/index_page.h"

namespace vorlek {

uint64_t TKeysAhead::Packed(const uint8_t* key, uint32_t length) {
  uint64_t packed = 0;
  for (uint32_t i = 0; i < length; ++i) packed |= uint64_t{key[i]} << (8 * (7 - i));
  return packed;
}

int TKeysAhead::Compare(uint32_t position, const uint8_t* key, uint64_t packed_key) const {
  if (length_ > kMaxPackedLength)
    return std::memcmp(keys_.data() + size_t{position} * length_, key, length_);
  const uint64_t part = packed_[position];
  return part < packed_key ? -1 : part > packed_key ? 1 : 0;
}

void TKeysAhead::Fill(const TPage& leaf, uint32_t entry, uint32_t length) {
  count_ = 0;
  const uint32_t entries = leaf.EntryCount();
  if (entry < 2 || entry > entries || length == 0) return;
  const uint32_t count = std::min(entries - entry + 1, kMaxEntries);
  const bool packed = length <= kMaxPackedLength;
  if (packed) {
    packed_.resize(count + 1);
  } else {
    keys_.resize(size_t{count + 1} * length);
  }
  records_.resize(count + 1);
  length_ = length;
  for (uint32_t i = 0; i <= count; ++i) {
    const uint32_t n = entry - 1 + i;
    const uint8_t* key = leaf.GetEntryKey(n);
    if (packed) {
      packed_[i] = Packed(key, length);
    } else {
      std::memcpy(keys_.data() + size_t{i} * length, key, length);
    }
    records_[i] = leaf.GetEntryValue(n);
  }
  count_ = count;
  first_ = 1;
  base_entry_ = entry;
}

TKeysAhead::TAnswer TKeysAhead::Seek(const uint8_t* key, uint32_t length, std::vector<uint32_t>& records,
                                     uint32_t& next_entry) {
  if (count_ == 0 || length != length_ || first_ > count_) return TAnswer::NotKnown;
  const uint64_t packed_key = length <= kMaxPackedLength ? Packed(key, length) : 0;
  // Every key before the first unread entry is not greater than the floor.
  if (Compare(first_ - 1, key, packed_key) >= 0) return TAnswer::NotKnown;
  uint32_t position = first_;
  int order = -1;
  for (; position <= count_; ++position) {
    order = Compare(position, key, packed_key);
    if (order >= 0) break;
  }
  // Every copied key is less: the first not less lies past the copy.
  if (position > count_) return TAnswer::NotKnown;
  uint32_t end = position;
  if (order == 0) {
    while (end <= count_ && Compare(end, key, packed_key) == 0) ++end;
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
