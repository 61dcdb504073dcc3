#include "engine/cursor/range_listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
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

// RecordID order: keys of one filler byte and the RecordID (big-endian, as
// the suffix is read); the IDs order the records, each listed once.
TEST(RangeListingTest, RecordIDOrderFollowsTheIDs) {
  struct TCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> added;  // record, RecordID
    uint32_t physical;
    std::vector<uint32_t> expected;
  };
  const std::vector<TCase> cases = {
      {"IDs ascending as walked", {{7, 1}, {3, 2}, {9, 5}}, 10, {7, 3, 9}},
      {"IDs ascending, a record past the end", {{7, 1}, {12, 2}, {9, 5}}, 10, {7, 9}},
      {"IDs out of order", {{9, 5}, {7, 1}, {3, 2}}, 10, {7, 3, 9}},
      {"a record met twice", {{7, 1}, {3, 2}, {7, 1}}, 10, {7, 3}},
      {"met twice in a row", {{7, 1}, {7, 1}, {3, 2}}, 10, {7, 3}},
  };
  for (const TCase& c : cases) {
    TRangeListing listing(1);
    for (const auto& [record, id] : c.added) {
      const uint8_t key[5] = {0, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                              static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
      listing.Add(key, record);
    }
    std::vector<uint32_t> records{99};
    listing.Finish(TRangeListing::TOrder::RecordID, c.physical, records);
    EXPECT_EQ(records, c.expected) << c.name;
  }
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
