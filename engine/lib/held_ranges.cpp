#include "engine/lib/held_ranges.h"

#include <algorithm>
#include <iterator>

namespace vorlek {

THeldRanges::TRuns::const_iterator THeldRanges::RunAtOrBefore(int64_t offset) const {
  auto after = runs_.upper_bound(offset);
  return after == runs_.begin() ? runs_.end() : std::prev(after);
}

bool THeldRanges::Overlaps(int64_t offset, int64_t last) const {
  // Runs are disjoint, so only the last one starting at or before last can
  // reach back to offset.
  auto run = RunAtOrBefore(last);
  return run != runs_.end() && run->second.Last(run->first) >= offset;
}

bool THeldRanges::Holds(int64_t offset, int64_t length) const {
  auto run = RunAtOrBefore(offset);
  if (run == runs_.end()) return false;
  const TRun& held = run->second;
  return held.length == length && offset <= held.Last(run->first) && (offset - run->first) % held.length == 0;
}

std::optional<int64_t> THeldRanges::NextStartAfter(int64_t offset) const {
  auto run = RunAtOrBefore(offset);
  if (run != runs_.end()) {
    const TRun& held = run->second;
    const int64_t following = (offset - run->first) / held.length + 1;
    if (following < held.count) return run->first + following * held.length;
    ++run;
  } else {
    run = runs_.begin();
  }
  if (run == runs_.end()) return std::nullopt;
  return run->first;
}

void THeldRanges::Add(int64_t offset, int64_t length) {
  auto next = runs_.upper_bound(offset);
  const bool joins_next = next != runs_.end() && next->first - length == offset && next->second.length == length;
  if (next != runs_.begin()) {
    auto before = std::prev(next);
    TRun& run = before->second;
    if (run.length == length && run.Last(before->first) == offset - 1) {
      run.count += 1;
      if (joins_next) {
        run.count += next->second.count;
        runs_.erase(next);
      }
      return;
    }
  }
  if (joins_next) {
    // The run that follows starts here now.
    auto node = runs_.extract(next);
    node.key() = offset;
    node.mapped().count += 1;
    runs_.insert(std::move(node));
    return;
  }
  runs_.emplace(offset, TRun{length, 1});
}

void THeldRanges::Remove(int64_t offset, int64_t length) {
  auto found = runs_.upper_bound(offset);
  if (found == runs_.begin()) return;
  --found;
  const int64_t before = (offset - found->first) / length;  // ranges of the run before this one
  const int64_t after = found->second.count - before - 1;
  if (before > 0) {
    // Only a run cut in two needs a new node; it goes in first, so that
    // nothing changes should that fail.
    if (after > 0) runs_.emplace(offset + length, TRun{length, after});
    found->second.count = before;
  } else if (after > 0) {
    // The run's first range: the rest of the run keeps the node.
    auto node = runs_.extract(found);
    node.key() = offset + length;
    node.mapped().count = after;
    runs_.insert(std::move(node));
  } else {
    runs_.erase(found);
  }
}

std::optional<int64_t> THeldRanges::CountWithin(int64_t offset, int64_t last) const {
  int64_t count = 0;
  auto run = RunAtOrBefore(offset);
  if (run == runs_.end()) run = runs_.begin();
  for (; run != runs_.end() && run->first <= last; ++run) {
    const int64_t start = run->first;
    const TRun& held = run->second;
    if (held.Last(start) < offset) continue;
    // The range holding offset must begin there, the one holding last end
    // there.
    if (start < offset && (offset - start) % held.length != 0) return std::nullopt;
    if (last < held.Last(start) && (last - start) % held.length != held.length - 1) return std::nullopt;
    const int64_t first_inside = start >= offset ? 0 : (offset - start) / held.length;
    const int64_t after_inside = std::min(held.count, (last - start + 1) / held.length);
    if (after_inside > first_inside) count += after_inside - first_inside;
  }
  return count;
}

void THeldRanges::RemoveWithin(int64_t offset, int64_t last) {
  auto run = runs_.upper_bound(offset);
  if (run != runs_.begin()) --run;
  while (run != runs_.end() && run->first <= last) {
    const int64_t start = run->first;
    const TRun held = run->second;
    if (held.Last(start) < offset) {
      ++run;
      continue;
    }
    // No range crosses a bound: the run's ranges before offset and after
    // last stay.
    const int64_t before = start >= offset ? 0 : (offset - start) / held.length;
    const int64_t after_start = std::min(held.count, (last - start + 1) / held.length);
    const int64_t after = held.count - after_start;
    if (after > 0) runs_.emplace(start + after_start * held.length, TRun{held.length, after});
    if (before > 0) {
      run->second.count = before;
      ++run;
    } else {
      run = runs_.erase(run);
    }
  }
}

}  // namespace vorlek
