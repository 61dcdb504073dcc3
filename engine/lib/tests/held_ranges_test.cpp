// The held-range set against the plain list of ranges it replaces: every
// answer the file locks take from it must be the same.
#include "engine/lib/held_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>

namespace vorlek {
namespace {

// One node per range: first byte -> last byte.
class TRangeList {
 public:
  bool Overlaps(int64_t offset, int64_t last) const {
    auto after = ranges_.upper_bound(last);
    return after != ranges_.begin() && std::prev(after)->second >= offset;
  }
  bool Holds(int64_t offset, int64_t length) const {
    auto found = ranges_.find(offset);
    return found != ranges_.end() && found->second == offset + length - 1;
  }
  std::optional<int64_t> NextStartAfter(int64_t offset) const {
    auto after = ranges_.upper_bound(offset);
    if (after == ranges_.end()) return std::nullopt;
    return after->first;
  }
  void Add(int64_t offset, int64_t length) { ranges_.emplace(offset, offset + length - 1); }
  void Remove(int64_t offset) { ranges_.erase(offset); }
  std::optional<int64_t> CountWithin(int64_t offset, int64_t last) const {
    int64_t count = 0;
    for (const auto& [first, range_last] : ranges_) {
      if (range_last < offset || first > last) continue;
      if (first < offset || range_last > last) return std::nullopt;
      ++count;
    }
    return count;
  }
  void RemoveWithin(int64_t offset, int64_t last) {
    for (auto it = ranges_.begin(); it != ranges_.end();)
      it = it->first >= offset && it->second <= last ? ranges_.erase(it) : std::next(it);
  }

 private:
  std::map<int64_t, int64_t> ranges_;
};

TEST(HeldRanges, AnswersAsOneNodePerRangeWouldUnderRandomLocking) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    THeldRanges held;
    TRangeList list;
    constexpr int64_t kLengths[] = {1, 1, 1, 2, 4};
    for (int step = 0; step < 20000; ++step) {
      const int64_t offset = random() % 300;
      const int64_t length = kLengths[random() % std::size(kLengths)];
      const int64_t last = offset + length - 1;
      ASSERT_EQ(held.Overlaps(offset, last), list.Overlaps(offset, last)) << "seed " << seed << " step " << step;
      ASSERT_EQ(held.Holds(offset, length), list.Holds(offset, length)) << "seed " << seed << " step " << step;
      ASSERT_EQ(held.NextStartAfter(offset), list.NextStartAfter(offset)) << "seed " << seed << " step " << step;
      if (!list.Overlaps(offset, last) && random() % 3 != 0) {
        held.Add(offset, length);
        list.Add(offset, length);
      } else if (list.Holds(offset, length)) {
        held.Remove(offset, length);
        list.Remove(offset);
      }
    }
  }
}

// A range taken over held ones: they are counted and taken out whether they
// are runs or single ranges, cut at either bound or not.
TEST(HeldRanges, RangesWithinABoundAreCountedAndRemovedAsOneNodePerRangeWouldBe) {
  for (uint32_t seed : {4u, 5u, 6u}) {
    std::mt19937 random(seed);
    for (int round = 0; round < 300; ++round) {
      THeldRanges held;
      TRangeList list;
      const int64_t length = random() % 3 == 0 ? 2 : 1;
      for (int i = 0; i < 60; ++i) {
        const int64_t offset = random() % 100;
        if (list.Overlaps(offset, offset + length - 1)) continue;
        held.Add(offset, length);
        list.Add(offset, length);
      }
      const int64_t offset = random() % 100;
      const int64_t last = offset + random() % 40;
      const std::optional<int64_t> count = list.CountWithin(offset, last);
      ASSERT_EQ(held.CountWithin(offset, last), count) << "seed " << seed << " round " << round;
      if (!count) continue;
      held.RemoveWithin(offset, last);
      list.RemoveWithin(offset, last);
      for (int64_t probe = 0; probe < 150; ++probe) {
        ASSERT_EQ(held.Overlaps(probe, probe), list.Overlaps(probe, probe)) << "seed " << seed << " round " << round;
        ASSERT_EQ(held.Holds(probe, length), list.Holds(probe, length)) << "seed " << seed << " round " << round;
      }
    }
  }
}

TEST(HeldRanges, AdjacentEqualRangesShareOneRunAndKeepTheirBounds) {
  THeldRanges held;
  // Locked in no particular order, end to end: one run.
  for (int64_t record : {5, 3, 4, 7, 6, 2})
    held.Add(1000 + record * 8, 8);
  EXPECT_EQ(held.RunCount(), 1u);
  EXPECT_TRUE(held.Holds(1000 + 4 * 8, 8));
  EXPECT_FALSE(held.Holds(1000 + 4 * 8, 16)) << "two ranges are not one";
  EXPECT_FALSE(held.Holds(1000 + 4 * 8 + 4, 8)) << "nor is a range across two";
  EXPECT_FALSE(held.Holds(1000 + 8 * 8, 8));
  // A range of another length beside it is a run of its own.
  held.Add(1000 + 8 * 8, 1);
  EXPECT_EQ(held.RunCount(), 2u);
  // Taking ranges out of the middle and the ends splits and shortens it.
  held.Remove(1000 + 4 * 8, 8);
  held.Remove(1000 + 2 * 8, 8);
  EXPECT_EQ(held.RunCount(), 3u);
  EXPECT_EQ(held.NextStartAfter(1000 + 3 * 8), 1000 + 5 * 8);
  for (int64_t record : {3, 5, 6, 7}) held.Remove(1000 + record * 8, 8);
  held.Remove(1000 + 8 * 8, 1);
  EXPECT_TRUE(held.Empty());
}

TEST(HeldRanges, RangesAtTheFarEndOfTheOffsets) {
  THeldRanges held;
  constexpr int64_t kHalf = int64_t{1} << 62;
  held.Add(kHalf, kHalf);  // up to the last offset there is
  held.Add(0, kHalf);      // joins it: a run over every offset
  EXPECT_EQ(held.RunCount(), 1u);
  EXPECT_TRUE(held.Overlaps(INT64_MAX, INT64_MAX));
  EXPECT_TRUE(held.Holds(kHalf, kHalf));
  EXPECT_EQ(held.NextStartAfter(5), kHalf);
  EXPECT_EQ(held.NextStartAfter(kHalf), std::nullopt);
  held.Remove(0, kHalf);
  EXPECT_FALSE(held.Overlaps(0, kHalf - 1));
  EXPECT_TRUE(held.Holds(kHalf, kHalf));
}

}  // namespace
}  // namespace vorlek
