#pragma once
// The byte ranges one open file holds locked, kept by the process itself: the
// system does not stop one open file description from locking a range twice,
// so this set is what makes two lockers sharing a handle exclude each other.
//
// Ranges never overlap. Equal-length ranges lying end to end are kept as one
// run (start, length of each, count): a transaction that appends a million
// records holds a million adjacent record locks, and as runs they take a few
// bytes instead of a node each. Every range keeps its own bounds all the
// same: only a range locked exactly as given can be unlocked.
#include <cstdint>
#include <map>
#include <optional>

namespace vorlek {

class THeldRanges {
 public:
  // Whether any held byte lies in offset..last.
  bool Overlaps(int64_t offset, int64_t last) const;
  // Whether exactly this range (not a part or a union of held ones) is held.
  bool Holds(int64_t offset, int64_t length) const;
  // The start of the first held range after offset, if any.
  std::optional<int64_t> NextStartAfter(int64_t offset) const;
  // A range overlapping none held.
  void Add(int64_t offset, int64_t length);
  // A range Holds() says is held.
  void Remove(int64_t offset, int64_t length);
  // How many held ranges lie wholly inside offset..last; nullopt when a held
  // range reaches across either bound.
  std::optional<int64_t> CountWithin(int64_t offset, int64_t last) const;
  // Removes every range inside offset..last, where CountWithin gave a count.
  void RemoveWithin(int64_t offset, int64_t last);

  size_t RunCount() const { return runs_.size(); }
  bool Empty() const { return runs_.empty(); }

 private:
  struct TRun {
    int64_t length;  // of each range
    int64_t count;
    // The run's last byte (grouped so that no step overflows, even for a run
    // reaching the last offset there is).
    int64_t Last(int64_t start) const { return start + (length - 1) + length * (count - 1); }
  };
  using TRuns = std::map<int64_t, TRun>;

  // The run whose start is at or before offset, or end.
  TRuns::const_iterator RunAtOrBefore(int64_t offset) const;

  TRuns runs_;
};

}  // namespace vorlek
