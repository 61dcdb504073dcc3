#pragma once
// A set of record numbers 1..Size(): filters, key ranges and full-text
// searches mark the physical records they select here, and cursors walk the
// marks in either direction.
//
// Record n is bit (n - 1) mod 64 of word (n - 1) div 64. Every bit past Size()
// is kept 0, so counts and searches can take whole words without masking.
// Record numbers outside 1..Size() read as clear and writing them is a no-op.
#include <cstdint>
#include <vector>

namespace vorlek {

class TRecordsBitmap {
 public:
  TRecordsBitmap() = default;
  explicit TRecordsBitmap(uint32_t size) { SetSize(size); }

  uint32_t Size() const { return size_; }

  // Records that fall outside a smaller size are cleared; records added by a
  // larger size start clear.
  void SetSize(uint32_t size);

  bool GetBit(uint32_t record) const;
  void SetBit(uint32_t record);
  void ClearBit(uint32_t record);

  uint32_t CountSet() const;

  // Moves record forward to the count-th set record after it (record 0 starts
  // before the first). False, with record unchanged, when there are fewer than
  // count set records after it or count is 0.
  bool FindNext(uint32_t& record, uint32_t count = 1) const;
  // The mirror image: the count-th set record before record (a record past
  // Size() starts after the last).
  bool FindPrior(uint32_t& record, uint32_t count = 1) const;
  // Moves record forward to the next record set both here and in other
  // (records beyond the other's size count as clear in it); false, with
  // record unchanged, when there is none. Whole words at a time: a walk of
  // the few records two large sets share costs a pass over the words, not a
  // search per record of either.
  bool FindNextInBoth(const TRecordsBitmap& other, uint32_t& record) const;

  // Combine with another bitmap record by record. Meant for bitmaps of the
  // same size; records beyond the other's size count as clear in it, and the
  // size of this bitmap never changes.
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);

  // Complements records 1..Size() only.
  void Invert();
  void ClearAll();
  void SetAll();

  // Takes the other's size and bits.
  void Assign(const TRecordsBitmap& other);

 private:
  using TWord = uint64_t;
  static constexpr uint32_t kWordBits = 64;

  // Mask of the valid bits of the last word (all ones when it is full).
  TWord LastWordMask() const;

  std::vector<TWord> words_;
  uint32_t size_ = 0;
};

}  // namespace vorlek
