#include "engine/lib/records_bitmap.h"

#include <algorithm>
#include <bit>

#include "engine/lib/bit_count.h"

namespace vorlek {

TRecordsBitmap::TWord TRecordsBitmap::LastWordMask() const {
  const uint32_t tail = size_ % kWordBits;
  return tail == 0 ? ~TWord{0} : (TWord{1} << tail) - 1;
}

void TRecordsBitmap::SetSize(uint32_t size) {
  if (size == size_) return;
  // Computed in 64 bits: a size near 2^32 would wrap the rounding in 32.
  const uint64_t word_count = (uint64_t{size} + kWordBits - 1) / kWordBits;
  words_.resize(word_count, 0);
  size_ = size;
  if (!words_.empty()) words_.back() &= LastWordMask();
}

bool TRecordsBitmap::GetBit(uint32_t record) const {
  if (record == 0 || record > size_) return false;
  const uint32_t index = record - 1;
  return (words_[index / kWordBits] >> (index % kWordBits)) & 1;
}

void TRecordsBitmap::SetBit(uint32_t record) {
  if (record == 0 || record > size_) return;
  const uint32_t index = record - 1;
  words_[index / kWordBits] |= TWord{1} << (index % kWordBits);
}

void TRecordsBitmap::ClearBit(uint32_t record) {
  if (record == 0 || record > size_) return;
  const uint32_t index = record - 1;
  words_[index / kWordBits] &= ~(TWord{1} << (index % kWordBits));
}

uint32_t TRecordsBitmap::CountSet() const {
  // At most size_, so it fits.
  return static_cast<uint32_t>(CountSetBits(words_.data(), words_.size()));
}

bool TRecordsBitmap::FindNext(uint32_t& record, uint32_t count) const {
  if (count == 0) return false;
  const uint64_t first = uint64_t{record} + 1;
  if (first > size_) return false;
  const uint64_t index = first - 1;
  std::size_t word = index / kWordBits;
  TWord bits = words_[word] & (~TWord{0} << (index % kWordBits));
  uint32_t remaining = count;
  for (;;) {
    // The next set record: no count needed.
    if (remaining == 1 && bits != 0) {
      record = static_cast<uint32_t>(word * kWordBits + std::countr_zero(bits) + 1);
      return true;
    }
    // An empty word, the common case of a sparse bitmap, costs no count.
    const auto set = bits == 0 ? 0u : CountWordBits(bits);
    if (set >= remaining) {
      for (; remaining > 1; --remaining) bits &= bits - 1;  // drop the lowest
      record = static_cast<uint32_t>(word * kWordBits + std::countr_zero(bits) + 1);
      return true;
    }
    remaining -= set;
    if (++word == words_.size()) return false;
    bits = words_[word];
  }
}

bool TRecordsBitmap::FindNextInBoth(const TRecordsBitmap& other, uint32_t& record) const {
  const uint64_t first = uint64_t{record} + 1;
  if (first > size_) return false;
  const size_t words = std::min(words_.size(), other.words_.size());
  std::size_t word = static_cast<size_t>((first - 1) / kWordBits);
  if (word >= words) return false;
  TWord bits = words_[word] & other.words_[word] & (~TWord{0} << ((first - 1) % kWordBits));
  while (bits == 0) {
    if (++word == words) return false;
    bits = words_[word] & other.words_[word];
  }
  record = static_cast<uint32_t>(word * kWordBits + std::countr_zero(bits) + 1);
  return true;
}

bool TRecordsBitmap::FindPrior(uint32_t& record, uint32_t count) const {
  if (count == 0 || record <= 1) return false;
  const uint32_t last = std::min(record - 1, size_);
  if (last == 0) return false;
  const uint32_t index = last - 1;
  std::size_t word = index / kWordBits;
  const uint32_t top = index % kWordBits;
  const TWord mask = top == kWordBits - 1 ? ~TWord{0} : (TWord{1} << (top + 1)) - 1;
  TWord bits = words_[word] & mask;
  uint32_t remaining = count;
  for (;;) {
    const auto set = CountWordBits(bits);
    if (set >= remaining) {
      for (; remaining > 1; --remaining) {  // drop the highest
        bits &= ~(TWord{1} << (kWordBits - 1 - std::countl_zero(bits)));
      }
      record = static_cast<uint32_t>(word * kWordBits + (kWordBits - 1 - std::countl_zero(bits)) + 1);
      return true;
    }
    remaining -= set;
    if (word == 0) return false;
    bits = words_[--word];
  }
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  const std::size_t common = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < common; ++i) words_[i] &= other.words_[i];
  std::fill(words_.begin() + static_cast<std::ptrdiff_t>(common), words_.end(), 0);
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  const std::size_t common = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < common; ++i) words_[i] |= other.words_[i];
  // A larger other may bring bits past this bitmap's size.
  if (!words_.empty()) words_.back() &= LastWordMask();
}

void TRecordsBitmap::Invert() {
  for (TWord& word : words_) word = ~word;
  if (!words_.empty()) words_.back() &= LastWordMask();
}

void TRecordsBitmap::ClearAll() { std::fill(words_.begin(), words_.end(), 0); }

void TRecordsBitmap::SetAll() {
  std::fill(words_.begin(), words_.end(), ~TWord{0});
  if (!words_.empty()) words_.back() &= LastWordMask();
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  words_ = other.words_;
  size_ = other.size_;
}

}  // namespace vorlek
