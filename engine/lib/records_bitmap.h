#pragma once
// A set of record numbers 1..Size(): filters, key ranges and full-text
// searches mark the physical records they select here, and cursors walk the
// marks in either direction.
//
// A condition an index answers usually selects a handful of records out of
// a large table, so the set costs what it holds, not what the table holds.
// It keeps one of two forms and moves between them by itself:
//
//   list   the record numbers in ascending order (sparse), or, when
//          inverted, the numbers NOT in the set: "every record" and the
//          complement of a few records are lists too. Room and time follow
//          the listed numbers; the size of the table costs nothing.
//   words  one bit a record: record n is bit (n - 1) mod 64 of word
//          (n - 1) div 64. Every bit past Size() is kept 0, so counts and
//          searches take whole words without masking.
//
// A list that grows past ListLimit() numbers becomes words; it never goes
// back by itself except where an operation's answer is a subset of a list
// (an AND with a list, ClearAll). Record numbers outside 1..Size() read as
// clear and writing them is a no-op, in both forms.
//
// The list keeps three cheap shapes that reading settles (sort, merge, drop
// duplicates), so that building and scanning stay linear:
//   - numbers appended out of order (an index range walks keys, not slots)
//     wait in an unsorted tail;
//   - a cleared number is overwritten with the number before it (0 at the
//     front), so the list stays ordered and the clear costs a search, not a
//     move of everything after it; such a hole reads as a repeat.
// Settling happens inside const readers: the list members are mutable, and
// the set is not for sharing between threads.
#include <cstddef>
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
  // record unchanged, when there is none. Two word forms go whole words at
  // a time; otherwise each side jumps to the other's next record, so a walk
  // of the few records two sets share costs what the smaller one holds.
  bool FindNextInBoth(const TRecordsBitmap& other, uint32_t& record) const;

  // Combine with another set record by record. Meant for sets of the same
  // size; records beyond the other's size count as clear in it, and the
  // size of this set never changes.
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);

  // Complements records 1..Size() only.
  void Invert();
  void ClearAll();
  void SetAll();

  // Takes the other's size and records.
  void Assign(const TRecordsBitmap& other);

  // Whether the set is held one bit a record (else as a list).
  bool IsDense() const { return dense_; }
  // The most numbers a list of a set of size records holds before it turns
  // into words. Measured (bench/records_set.cpp) on what a filter does with
  // a condition's set (AND with the live records and with another set,
  // count, walk): at one record in 256 the list costs what the words do,
  // and it is an eighth of their room.
  static uint32_t ListLimit(uint32_t size) { return size / kRecordsPerListEntry; }

 private:
  using TWord = uint64_t;
  static constexpr uint32_t kWordBits = 64;
  static constexpr uint32_t kRecordsPerListEntry = 256;

  // Mask of the valid bits of the last word (all ones when it is full).
  TWord LastWordMask() const;

  // ----- The list form -----
  // Sorts and merges the tail, drops repeats and holes: the list is then
  // strictly ascending.
  void Settle() const;
  // The index of the first entry above number in the ordered list, searched
  // from the last answer.
  size_t IndexAbove(uint32_t number) const;
  // Whether number is listed (holes and the tail allowed).
  bool Listed(uint32_t number) const;
  void AddListed(uint32_t number);
  void RemoveListed(uint32_t number);
  // The count-th number after / before record that the list leaves out
  // (the set's records when inverted), within 1..size_.
  bool NextUnlisted(uint32_t& record, uint32_t count) const;
  bool PriorUnlisted(uint32_t& record, uint32_t count) const;
  // Turns a list grown past its limit into words.
  void KeepListWithinLimit();

  // ----- The word form -----
  void MakeDense();
  // The other set's records as words of this set's size.
  std::vector<TWord> WordsOf(const TRecordsBitmap& other) const;
  // Becomes the list form holding exactly numbers (ascending, within size).
  void TakeList(std::vector<uint32_t>&& numbers, bool inverted);

  bool dense_ = false;
  // List form: the numbers are the records left OUT of the set.
  bool inverted_ = false;
  mutable std::vector<uint32_t> list_;
  // Entries before this are in order (holes allowed); the rest is the tail.
  mutable size_t sorted_ = 0;
  // Holes among the ordered entries.
  mutable size_t holes_ = 0;
  // Where the last search of the list ended: the next one starts there.
  mutable size_t hint_ = 0;
  std::vector<TWord> words_;
  uint32_t size_ = 0;
};

}  // namespace vorlek
