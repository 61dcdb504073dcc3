#include "engine/cursor/range_listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vorlek {
namespace {

// A listing without RecordIDs in its keys (suffix offset 0): the key bytes
// are never read.
std::vector<uint32_t> Listed(const std::vector<uint32_t>& added, TRangeListing::TOrder order, uint32_t physical) {
  TRangeListing listing(0);
  const uint8_t key[1] = {0};
  for (const uint32_t record : added) listing.Add(key, record);
  std::vector<uint32_t> records{99};  // what the caller held before is replaced
  listing.Finish(order, physical, records);
  return records;
}

TEST(RangeListingTest, SlotAndVisitOrdersKeepEachRecordOnceWithinTheTable) {
  using TOrder = TRangeListing::TOrder;
  struct TCase {
    const char* name;
    std::vector<uint32_t> added;
    TOrder order;
    uint32_t physical;
    std::vector<uint32_t> expected;
  };
  const std::vector<TCase> cases = {
      {"slots already sorted", {2, 5, 9}, TOrder::Slots, 10, {2, 5, 9}},
      {"slots out of order", {9, 2, 5}, TOrder::Slots, 10, {2, 5, 9}},
      {"slots met twice", {5, 2, 5, 2}, TOrder::Slots, 10, {2, 5}},
      {"sorted slots met twice", {2, 2, 5, 5}, TOrder::Slots, 10, {2, 5}},
      {"slots past the table's end", {12, 3, 11, 7}, TOrder::Slots, 10, {3, 7}},
      {"no slots", {}, TOrder::Slots, 10, {}},
      {"visit keeps the walk's order", {9, 2, 5}, TOrder::Visit, 10, {9, 2, 5}},
      {"visit drops records past the end", {9, 12, 2}, TOrder::Visit, 10, {9, 2}},
  };
  for (const TCase& c : cases) EXPECT_EQ(Listed(c.added, c.order, c.physical), c.expected) << c.name;
}

// A listing holds more records than the room it takes at once.
TEST(RangeListingTest, ALongRangeListsEveryRecord) {
  std::vector<uint32_t> added;
  for (uint32_t n = 3000; n >= 1; --n) added.push_back(n);
  const std::vector<uint32_t> listed = Listed(added, TRangeListing::TOrder::Slots, 2500);
  ASSERT_EQ(listed.size(), 2500u);
  for (uint32_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i], i + 1);
}

}  // namespace
}  // namespace vorlek
