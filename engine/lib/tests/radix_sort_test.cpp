#include "engine/lib/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace vorlek {
namespace {

using TItem = std::pair<uint32_t, uint32_t>;  // key, place it came from

// The radix sort orders as a stable comparison sort does: short lists (the
// comparison path), long ones with keys of one, two and three digits, equal
// keys, and the largest key.
TEST(RadixSort, OrdersAsAStableSortDoes) {
  struct TCase {
    size_t count;
    uint32_t highest;
  };
  const TCase cases[] = {{0, 10}, {1, 10}, {63, 1000}, {64, 3}, {5000, 2000}, {5000, 4000000}, {20000, UINT32_MAX}};
  std::mt19937 random(7);
  for (const TCase& c : cases) {
    std::vector<TItem> items;
    std::uniform_int_distribution<uint32_t> key(0, c.highest);
    for (size_t i = 0; i < c.count; ++i) items.emplace_back(i % 5 == 0 ? c.highest : key(random), uint32_t(i));
    std::vector<TItem> expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](const TItem& a, const TItem& b) { return a.first < b.first; });
    std::vector<TItem> scratch;
    RadixSortBy(items, scratch, [](const TItem& item) { return item.first; });
    EXPECT_EQ(items, expected) << c.count << " items up to " << c.highest;
  }
}

}  // namespace
}  // namespace vorlek
