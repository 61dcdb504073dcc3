// The integer answer of an IN / NOT IN sub-query is held in a hash table of
// its own: every value taken must be found, every other value not, whatever
// the values look like to the hash (runs of consecutive ids, values that
// differ only in their high bits, the extremes of the 64-bit range, one of
// which marks the table's empty slots), and a sorted answer searched in
// halves before its table is built answers the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "engine/sql/sub_query_values.h"

namespace vorlek {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::unique_ptr<TExpToken> LargeInt(int64_t value) {
  auto token = std::make_unique<TExpToken>();
  TExpToken& t = *token;
  t.token_class = TExpTokenClass::Constant;
  t.data_type = kFieldTypeLargeInt;
  t.data_size = FixedValueSize(kFieldTypeLargeInt);
  StoreIntegerResult(t, value);
  return token;
}

TEST(SubQueryValues, AnIntegerAnswerFindsExactlyTheValuesTaken) {
  struct TCase {
    const char* name;
    std::vector<int64_t> values;
  };
  std::vector<int64_t> run;
  for (int64_t id = 1; id <= 5000; ++id) run.push_back(id);
  std::vector<int64_t> high_bits;
  for (int64_t i = 1; i <= 300; ++i) high_bits.push_back(i << 40);
  const std::vector<TCase> cases = {
      {"consecutive ids", run},
      {"only the high bits differ", high_bits},
      {"the extremes, the empty-slot value among them", {kMin, kMax, 0, -1, 1, kMin + 1}},
      {"the same value twice", {7, 7, 9}},
      {"one value", {42}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSubQueryValues values;
    for (const int64_t value : c.values) values.AddInteger(kFieldTypeLargeInt, value);
    values.Seal(0);
    const std::set<int64_t> taken(c.values.begin(), c.values.end());
    std::set<int64_t> probes(taken);
    for (const int64_t value : taken) {
      if (value != kMax) probes.insert(value + 1);
      if (value != kMin) probes.insert(value - 1);
    }
    for (const int64_t probe : {kMin, kMax, int64_t{0}, int64_t{-1}, int64_t{1} << 40}) probes.insert(probe);
    for (const int64_t probe : probes) {
      EXPECT_EQ(values.Contains(*LargeInt(probe), 0), taken.contains(probe)) << probe;
    }
  }
}

// An answer that comes sorted is searched in halves for its first tests and
// through its table after: the same verdicts on either side of the switch,
// the extremes of the range among the values.
TEST(SubQueryValues, ASortedAnswerFindsTheSameValuesBeforeAndAfterItsTable) {
  std::vector<int64_t> sorted{kMin, kMin + 1};
  for (int64_t id = -300; id <= 3000; id += 3) sorted.push_back(id);
  sorted.push_back(kMax);
  TSubQueryValues values;
  for (const int64_t value : sorted) values.AddInteger(kFieldTypeLargeInt, value);
  values.Seal(0);
  const std::set<int64_t> taken(sorted.begin(), sorted.end());
  // More probes than the searches in halves allowed: both ways are asked,
  // the extremes first and again last.
  std::vector<int64_t> probes{kMin, kMax, kMin + 2, kMax - 1};
  for (int64_t probe = -310; probe <= 3010; ++probe) probes.push_back(probe);
  probes.insert(probes.end(), {kMin, kMax, kMin + 1, kMax - 1});
  for (const int64_t probe : probes) EXPECT_EQ(values.Contains(*LargeInt(probe), 0), taken.contains(probe)) << probe;
}

}  // namespace
}  // namespace vorlek
