#include <gtest/gtest.h>

#include <cstdint>

#include "engine/cursor/step_progress.h"

namespace vorlek {
namespace {

TEST(StepProgressTest, TruncatedPercentTruncatesCapsAndStaysInSixtyFourBits) {
  struct Case {
    uint64_t done;
    uint64_t total;
    uint16_t percent;
  };
  const Case cases[] = {
      {0, 0, 100},                      // nothing to do counts as done
      {0, 7, 0},
      {2, 3, 66},                       // truncated, not rounded
      {7, 7, 100},
      {9, 7, 100},                      // capped
      {3'000'000'000ULL, 6'000'000'000ULL, 50},  // x 100 beyond 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(TruncatedPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

}  // namespace
}  // namespace vorlek
