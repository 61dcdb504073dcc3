#include "engine/core/packed_image_budget.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "engine/core/buffer_cache.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

std::vector<uint8_t> Image(uint32_t number, uint32_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(number * 13 + i);
  return bytes;
}

// Two files' images on one budget of kBudget bytes, the records' share a
// quarter of it and the pages' three quarters: a file packing alone uses the
// whole budget; once both pack, the one further over its share spills, and
// its memory goes to the other. Every image reads back as it was added.
TEST(PackedImageBudgetTest, FilesShareTheBudgetAndTheOneFurthestOverItsShareSpills) {
  constexpr uint32_t kRecordSize = 64;
  constexpr uint32_t kPageSize = 1024;
  constexpr size_t kBudget = size_t{3} << 20;
  const testing::TTempFolder folder("budget");
  TPackedImageBudget budget;
  budget.SetLimit(kBudget);
  TPackedImages records;
  TPackedImages pages;
  records.SetSpill(folder.Path(), kBudget / 4, &budget);
  pages.SetSpill(folder.Path(), kBudget / 4 * 3, &budget);
  struct TStep {
    TPackedImages* images;
    uint32_t size;
    uint32_t count;  // images added, numbered on from the last
    bool records_spilled;  // after the step
    bool pages_spilled;
  };
  // 1.25 MiB of records: past their share, within twice of it and the
  // budget. Then 2 MiB of pages: the budget is full, the records (further
  // over their share) spill and the pages stay. Then 0.5 MiB of records
  // more: within the budget.
  const TStep steps[] = {
      {&records, kRecordSize, (5u << 20) / 4 / kRecordSize, false, false},
      {&pages, kPageSize, (2u << 20) / kPageSize, true, false},
      {&records, kRecordSize, (1u << 20) / 2 / kRecordSize, true, false},
  };
  uint32_t next_record = 1;
  uint32_t next_page = 1;
  for (const TStep& step : steps) {
    uint32_t& next = step.images == &records ? next_record : next_page;
    for (uint32_t i = 0; i < step.count; ++i, ++next) step.images->Add(next, Image(next, step.size).data(), step.size);
    EXPECT_EQ(records.SpilledCount() > 0, step.records_spilled) << next_record;
    EXPECT_EQ(pages.SpilledCount() > 0, step.pages_spilled) << next_page;
    EXPECT_LT(records.HeldBytes() + pages.HeldBytes(), kBudget + kPageSize);
  }
  // The records' blocks went back and served the pages: nothing beyond the
  // budget was kept.
  EXPECT_LE(budget.FreeBlockCount() * TPackedImageBudget::kBlockBytes, kBudget);
  for (auto [images, size, count] :
       {std::tuple{&records, kRecordSize, next_record}, std::tuple{&pages, kPageSize, next_page}}) {
    std::vector<uint8_t> read(size);
    for (uint32_t number = 1; number < count; ++number) {
      images->Read(number, read.data());
      ASSERT_EQ(read, Image(number, size)) << number;
    }
  }
  records.Clear();
  pages.Clear();
  EXPECT_LE(budget.FreeBlockCount() * TPackedImageBudget::kBlockBytes, kBudget);
  EXPECT_GT(budget.FreeBlockCount(), 0u);
}

}  // namespace
}  // namespace vorlek
