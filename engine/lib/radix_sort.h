#pragma once
// Sorting by a 32-bit key, eleven bits at a time from the lowest (each pass
// stable, so the whole sort is): a read-ahead orders thousands of record
// numbers per batch, several times per scan, where a comparison sort showed
// in the scan's profile.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace vorlek {

// Sorts items ascending by key_of(item) (a uint32_t), keeping the order of
// items with equal keys, through scratch, which ends the size of items.
template <class T, class KeyOf>
void RadixSortBy(std::vector<T>& items, std::vector<T>& scratch, KeyOf key_of) {
  constexpr uint32_t kDigitBits = 11;
  constexpr uint32_t kDigits = uint32_t{1} << kDigitBits;
  if (items.size() < 64) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key_of(a) < key_of(b); });
    return;
  }
  uint32_t highest = 0;
  for (const T& item : items) highest = std::max<uint32_t>(highest, key_of(item));
  scratch.resize(items.size());
  uint32_t counts[kDigits];
  for (uint32_t shift = 0; shift < 32 && (highest >> shift) != 0; shift += kDigitBits) {
    std::fill(std::begin(counts), std::end(counts), 0u);
    for (const T& item : items) ++counts[(key_of(item) >> shift) & (kDigits - 1)];
    uint32_t place = 0;
    for (uint32_t& count : counts) {
      const uint32_t here = count;
      count = place;
      place += here;
    }
    for (const T& item : items) scratch[counts[(key_of(item) >> shift) & (kDigits - 1)]++] = item;
    items.swap(scratch);
  }
}

}  // namespace vorlek
