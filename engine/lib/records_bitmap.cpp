#include "engine/lib/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

#include "engine/lib/bit_count.h"

namespace vorlek {

TRecordsBitmap::TWord TRecordsBitmap::LastWordMask() const {
  const uint32_t tail = size_ % kWordBits;
  return tail == 0 ? ~TWord{0} : (TWord{1} << tail) - 1;
}

// ---------------------------------------------------------------------------
// The list form
// ---------------------------------------------------------------------------

void TRecordsBitmap::Settle() const {
  if (sorted_ == list_.size() && holes_ == 0) return;
  if (sorted_ < list_.size()) {
    const auto middle = list_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    std::sort(middle, list_.end());
    std::inplace_merge(list_.begin(), middle, list_.end());
  }
  // A hole repeats the number before it (or is 0 at the front): with the
  // repeats gone, so are the holes.
  list_.erase(std::unique(list_.begin(), list_.end()), list_.end());
  if (!list_.empty() && list_.front() == 0) list_.erase(list_.begin());
  sorted_ = list_.size();
  holes_ = 0;
}

size_t TRecordsBitmap::IndexAbove(uint32_t number) const {
  // Walks go record by record, forward or back: the answer mostly lies at
  // the last one or right beside it, and a search is needed only between
  // what the last answer rules out.
  const size_t count = list_.size();
  size_t low = 0;
  size_t high = count;
  const size_t last = std::min(hint_, count);
  if (last < count) {
    if (list_[last] <= number)
      low = last + 1;
    else
      high = last;
  }
  if (last > 0 && list_[last - 1] <= number) low = std::max(low, last);
  for (int probe = 0; probe < 4 && low < high && list_[low] <= number; ++probe) ++low;
  if (low < high && list_[low] > number) high = low;
  hint_ = static_cast<size_t>(std::upper_bound(list_.begin() + static_cast<std::ptrdiff_t>(low),
                                                list_.begin() + static_cast<std::ptrdiff_t>(high), number) -
                              list_.begin());
  return hint_;
}

bool TRecordsBitmap::Listed(uint32_t number) const {
  if (sorted_ < list_.size()) Settle();
  // Holes keep the order, and a hole's number is also listed before it.
  const size_t at = IndexAbove(number - 1);
  return at < list_.size() && list_[at] == number;
}

void TRecordsBitmap::AddListed(uint32_t number) {
  if (sorted_ == list_.size()) {
    if (list_.empty() || number > list_.back()) {
      list_.push_back(number);
      ++sorted_;
      KeepListWithinLimit();
      return;
    }
    const auto at = list_.begin() + static_cast<std::ptrdiff_t>(IndexAbove(number - 1));
    if (at != list_.end() && *at == number) return;
    // A hole right before its place takes it without moving anything.
    const size_t i = static_cast<size_t>(at - list_.begin());
    if (i > 0 && (i == 1 ? list_[0] == 0 : list_[i - 1] == list_[i - 2])) {
      list_[i - 1] = number;
      --holes_;
      return;
    }
  }
  // Out of order: the tail waits for the next reader to sort it in.
  list_.push_back(number);
  KeepListWithinLimit();
}

void TRecordsBitmap::RemoveListed(uint32_t number) {
  if (sorted_ < list_.size()) Settle();
  const auto at = list_.begin() + static_cast<std::ptrdiff_t>(IndexAbove(number - 1));
  if (at == list_.end() || *at != number) return;
  // The first equal entry is the number itself; the equal ones after it
  // are holes that repeated it, and all now repeat what stands before.
  const uint32_t before = at == list_.begin() ? 0 : *(at - 1);
  for (auto entry = at; entry != list_.end() && *entry == number; ++entry) *entry = before;
  ++holes_;
  if (holes_ > list_.size() / 2) Settle();
}

bool TRecordsBitmap::NextUnlisted(uint32_t& record, uint32_t count) const {
  if (sorted_ < list_.size()) Settle();
  uint64_t candidate = uint64_t{record} + 1;
  auto entry = list_.begin() + static_cast<std::ptrdiff_t>(IndexAbove(record));
  uint32_t remaining = count;
  while (candidate <= size_) {
    while (entry != list_.end() && *entry < candidate) ++entry;  // holes
    if (entry != list_.end() && *entry == candidate) {
      ++candidate;
      continue;
    }
    // The run of unlisted numbers from candidate up to the next listed one.
    const uint64_t run_end = entry == list_.end() ? uint64_t{size_} + 1 : *entry;
    const uint64_t run = run_end - candidate;
    if (run >= remaining) {
      record = static_cast<uint32_t>(candidate + remaining - 1);
      return true;
    }
    remaining -= static_cast<uint32_t>(run);
    candidate = run_end;
  }
  return false;
}

bool TRecordsBitmap::PriorUnlisted(uint32_t& record, uint32_t count) const {
  if (record <= 1) return false;
  if (sorted_ < list_.size()) Settle();
  uint32_t candidate = std::min(record - 1, size_);
  auto entry = list_.begin() + static_cast<std::ptrdiff_t>(IndexAbove(candidate));  // one past
  uint32_t remaining = count;
  while (candidate > 0) {
    while (entry != list_.begin() && *(entry - 1) > candidate) --entry;
    if (entry != list_.begin() && *(entry - 1) == candidate) {
      --candidate;
      continue;
    }
    // The run of unlisted numbers from candidate down to the listed one
    // before it (0 stands before every record).
    const uint32_t run_start = entry == list_.begin() ? 0 : *(entry - 1);
    const uint32_t run = candidate - run_start;
    if (run >= remaining) {
      record = candidate - (remaining - 1);
      return true;
    }
    remaining -= run;
    candidate = run_start;
  }
  return false;
}

void TRecordsBitmap::KeepListWithinLimit() {
  if (dense_ || list_.size() <= ListLimit(size_)) return;
  Settle();
  if (list_.size() > ListLimit(size_)) MakeDense();
}

void TRecordsBitmap::TakeList(std::vector<uint32_t>&& numbers, bool inverted) {
  dense_ = false;
  std::vector<TWord>().swap(words_);
  list_ = std::move(numbers);
  sorted_ = list_.size();
  holes_ = 0;
  inverted_ = inverted;
  KeepListWithinLimit();
}

// ---------------------------------------------------------------------------
// The word form
// ---------------------------------------------------------------------------

void TRecordsBitmap::MakeDense() {
  if (dense_) return;
  Settle();
  // Computed in 64 bits: a size near 2^32 would wrap the rounding in 32.
  const uint64_t word_count = (uint64_t{size_} + kWordBits - 1) / kWordBits;
  words_.assign(word_count, inverted_ ? ~TWord{0} : 0);
  if (!words_.empty()) words_.back() &= LastWordMask();
  for (const uint32_t number : list_) {
    const uint32_t index = number - 1;
    const TWord bit = TWord{1} << (index % kWordBits);
    if (inverted_)
      words_[index / kWordBits] &= ~bit;
    else
      words_[index / kWordBits] |= bit;
  }
  std::vector<uint32_t>().swap(list_);
  sorted_ = 0;
  holes_ = 0;
  inverted_ = false;
  dense_ = true;
}

std::vector<TRecordsBitmap::TWord> TRecordsBitmap::WordsOf(const TRecordsBitmap& other) const {
  if (other.dense_ && other.size_ == size_) return other.words_;
  TRecordsBitmap copy = other;
  copy.SetSize(size_);
  copy.MakeDense();
  return std::move(copy.words_);
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

void TRecordsBitmap::SetSize(uint32_t size) {
  if (size == size_) return;
  if (!dense_) {
    // Records added start clear: a list of the set's records stays as it is.
    if (size > size_ && !inverted_) {
      size_ = size;
      return;
    }
    Settle();
    if (size < size_) {
      list_.erase(std::upper_bound(list_.begin(), list_.end(), size), list_.end());
      sorted_ = list_.size();
      size_ = size;
      KeepListWithinLimit();
      return;
    }
    // An inverted list names the records added, unless they are too many
    // to name.
    if (list_.size() + (uint64_t{size} - size_) <= ListLimit(size)) {
      for (uint64_t number = uint64_t{size_} + 1; number <= size; ++number)
        list_.push_back(static_cast<uint32_t>(number));
      sorted_ = list_.size();
      size_ = size;
      return;
    }
    MakeDense();
  }
  const uint64_t word_count = (uint64_t{size} + kWordBits - 1) / kWordBits;
  words_.resize(word_count, 0);
  size_ = size;
  if (!words_.empty()) words_.back() &= LastWordMask();
}

bool TRecordsBitmap::GetBit(uint32_t record) const {
  if (record == 0 || record > size_) return false;
  if (!dense_) return Listed(record) != inverted_;
  const uint32_t index = record - 1;
  return (words_[index / kWordBits] >> (index % kWordBits)) & 1;
}

void TRecordsBitmap::SetBit(uint32_t record) {
  if (record == 0 || record > size_) return;
  if (!dense_) return inverted_ ? RemoveListed(record) : AddListed(record);
  const uint32_t index = record - 1;
  words_[index / kWordBits] |= TWord{1} << (index % kWordBits);
}

void TRecordsBitmap::ClearBit(uint32_t record) {
  if (record == 0 || record > size_) return;
  if (!dense_) return inverted_ ? AddListed(record) : RemoveListed(record);
  const uint32_t index = record - 1;
  words_[index / kWordBits] &= ~(TWord{1} << (index % kWordBits));
}

uint32_t TRecordsBitmap::CountSet() const {
  // At most size_, so it fits.
  if (dense_) return static_cast<uint32_t>(CountSetBits(words_.data(), words_.size()));
  if (sorted_ < list_.size()) Settle();
  const auto listed = static_cast<uint32_t>(list_.size() - holes_);
  return inverted_ ? size_ - listed : listed;
}

bool TRecordsBitmap::FindNext(uint32_t& record, uint32_t count) const {
  if (count == 0) return false;
  if (!dense_) {
    if (inverted_) return NextUnlisted(record, count);
    if (sorted_ < list_.size()) Settle();
    // Holes repeat a smaller number: only rising numbers are records.
    uint32_t previous = record;
    uint32_t remaining = count;
    for (auto entry = list_.begin() + static_cast<std::ptrdiff_t>(IndexAbove(record)); entry != list_.end();
         ++entry) {
      if (*entry <= previous) continue;
      if (--remaining == 0) {
        record = *entry;
        hint_ = static_cast<size_t>(entry - list_.begin());
        return true;
      }
      previous = *entry;
    }
    return false;
  }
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
  if (!dense_ || !other.dense_) {
    // Each side in turn jumps to the other's next record until they meet.
    uint32_t from = record;
    for (;;) {
      uint32_t here = from;
      if (!FindNext(here)) return false;
      uint32_t there = here - 1;
      if (!other.FindNext(there)) return false;
      if (there == here) {
        record = here;
        return true;
      }
      from = there - 1;
    }
  }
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
  if (!dense_) {
    if (inverted_) return PriorUnlisted(record, count);
    if (sorted_ < list_.size()) Settle();
    // Walking down, a hole repeats the number below it: each number counts
    // once, and 0 (holes at the front) is no record.
    uint32_t previous = record;
    uint32_t remaining = count;
    for (auto entry = list_.begin() + static_cast<std::ptrdiff_t>(IndexAbove(record - 1)); entry != list_.begin();) {
      --entry;
      if (*entry == 0) return false;
      if (*entry >= previous) continue;
      if (--remaining == 0) {
        record = *entry;
        hint_ = static_cast<size_t>(entry - list_.begin());
        return true;
      }
      previous = *entry;
    }
    return false;
  }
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

// ---------------------------------------------------------------------------
// Whole sets
// ---------------------------------------------------------------------------

namespace {

// The end of the numbers of a settled list up to limit.
std::vector<uint32_t>::iterator EndWithin(std::vector<uint32_t>& list, uint32_t limit) {
  return std::upper_bound(list.begin(), list.end(), limit);
}

}  // namespace

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  if (&other == this) return;
  if (!other.dense_) other.Settle();
  if (dense_) {
    if (!other.dense_ && !other.inverted_) {
      // The answer is part of the other's few records: a list again.
      std::vector<uint32_t> kept;
      for (auto entry = other.list_.begin(); entry != EndWithin(other.list_, size_); ++entry)
        if (GetBit(*entry)) kept.push_back(*entry);
      return TakeList(std::move(kept), false);
    }
    const std::vector<TWord> copied = other.dense_ ? std::vector<TWord>{} : WordsOf(other);
    const std::vector<TWord>& theirs = other.dense_ ? other.words_ : copied;
    const std::size_t common = std::min(words_.size(), theirs.size());
    for (std::size_t i = 0; i < common; ++i) words_[i] &= theirs[i];
    std::fill(words_.begin() + static_cast<std::ptrdiff_t>(common), words_.end(), 0);
    return;
  }
  Settle();
  std::vector<uint32_t> result;
  if (!inverted_) {
    // A part of this set's few records: two lists merge, words are asked
    // record by record.
    result.reserve(list_.size());
    if (other.dense_) {
      for (const uint32_t number : list_)
        if (other.GetBit(number)) result.push_back(number);
    } else if (other.inverted_) {
      std::set_difference(list_.begin(), list_.end(), other.list_.begin(), other.list_.end(),
                          std::back_inserter(result));
      result.erase(std::upper_bound(result.begin(), result.end(), other.size_), result.end());
    } else {
      std::set_intersection(list_.begin(), list_.end(), other.list_.begin(), other.list_.end(),
                            std::back_inserter(result));
    }
    return TakeList(std::move(result), false);
  }
  if (other.dense_) {
    // The other's records less the few this set leaves out.
    words_ = WordsOf(other);
    dense_ = true;
    for (const uint32_t number : list_) {
      const uint32_t index = number - 1;
      words_[index / kWordBits] &= ~(TWord{1} << (index % kWordBits));
    }
    std::vector<uint32_t>().swap(list_);
    sorted_ = holes_ = 0;
    inverted_ = false;
    return;
  }
  const auto other_end = EndWithin(other.list_, size_);
  if (!other.inverted_) {
    std::set_difference(other.list_.begin(), other_end, list_.begin(), list_.end(), std::back_inserter(result));
    return TakeList(std::move(result), false);
  }
  if (other.size_ >= size_) {
    std::set_union(list_.begin(), list_.end(), other.list_.begin(), other_end, std::back_inserter(result));
    return TakeList(std::move(result), true);
  }
  MakeDense();
  AndWith(other);
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  if (&other == this) return;
  if (!other.dense_) other.Settle();
  if (dense_) {
    if (!other.dense_ && !other.inverted_) {
      for (const uint32_t number : other.list_) SetBit(number);
      return;
    }
    const std::vector<TWord> copied = other.dense_ ? std::vector<TWord>{} : WordsOf(other);
    const std::vector<TWord>& theirs = other.dense_ ? other.words_ : copied;
    const std::size_t common = std::min(words_.size(), theirs.size());
    for (std::size_t i = 0; i < common; ++i) words_[i] |= theirs[i];
    // A larger other may bring bits past this bitmap's size.
    if (!words_.empty()) words_.back() &= LastWordMask();
    return;
  }
  Settle();
  std::vector<uint32_t> result;
  if (other.dense_) {
    if (inverted_) {
      // Left out: what both leave out.
      for (const uint32_t number : list_)
        if (!other.GetBit(number)) result.push_back(number);
      return TakeList(std::move(result), true);
    }
    const std::vector<uint32_t> mine = std::move(list_);
    words_ = WordsOf(other);
    dense_ = true;
    list_.clear();
    sorted_ = holes_ = 0;
    for (const uint32_t number : mine) SetBit(number);
    return;
  }
  const auto other_end = EndWithin(other.list_, size_);
  if (!inverted_ && !other.inverted_) {
    std::set_union(list_.begin(), list_.end(), other.list_.begin(), other_end, std::back_inserter(result));
    return TakeList(std::move(result), false);
  }
  if (inverted_ && !other.inverted_) {
    std::set_difference(list_.begin(), list_.end(), other.list_.begin(), other_end, std::back_inserter(result));
    return TakeList(std::move(result), true);
  }
  if (other.size_ >= size_) {
    if (inverted_) {
      std::set_intersection(list_.begin(), list_.end(), other.list_.begin(), other_end, std::back_inserter(result));
    } else {
      std::set_difference(other.list_.begin(), other_end, list_.begin(), list_.end(), std::back_inserter(result));
    }
    return TakeList(std::move(result), true);
  }
  MakeDense();
  OrWith(other);
}

void TRecordsBitmap::Invert() {
  if (!dense_) {
    inverted_ = !inverted_;
    return;
  }
  for (TWord& word : words_) word = ~word;
  if (!words_.empty()) words_.back() &= LastWordMask();
}

void TRecordsBitmap::ClearAll() { TakeList({}, false); }

void TRecordsBitmap::SetAll() { TakeList({}, true); }

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  *this = other;
}

}  // namespace vorlek
