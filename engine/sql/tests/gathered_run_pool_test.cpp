// The runs of gathered rows lent to walks: a walk never shares its run with
// another one that is still gathering, a run given back comes back empty
// with its room, and the pool keeps no more runs and no more memory than its
// bounds allow.
#include "engine/sql/gathered_run_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

namespace vorlek {
namespace {

// Holds every run the pool keeps now (and so leaves it none to lend) until
// the test ends.
struct TDrainedPool {
  std::vector<std::optional<TGatheredRunPool::TLease>> held;
  TDrainedPool() {
    held.resize(TGatheredRunPool::kMaxKeptRuns);
    for (auto& lease : held) lease.emplace(TGatheredRunPool::Take());
  }
};

TEST(GatheredRunPoolTest, NestedWalksHoldRunsOfTheirOwn) {
  const TDrainedPool drained;
  std::set<const TGatheredRun*> lent;
  for (const auto& lease : drained.held) lent.insert(&**lease);
  TGatheredRunPool::TLease outer = TGatheredRunPool::Take();
  outer->rows.assign(64, 1);
  TGatheredRunPool::TLease inner = TGatheredRunPool::Take();
  inner->rows.assign(32, 2);
  EXPECT_TRUE(lent.insert(&*outer).second);
  EXPECT_TRUE(lent.insert(&*inner).second);
  // The inner walk's rows never land in the outer walk's run.
  EXPECT_EQ(outer->rows, std::vector<uint8_t>(64, 1));
}

TEST(GatheredRunPoolTest, RunGivenBackComesBackEmptyWithItsRoom) {
  const TDrainedPool drained;
  const TGatheredRun* given_back = nullptr;
  {
    TGatheredRunPool::TLease lease = TGatheredRunPool::Take();
    lease->rows.assign(4096, 7);
    given_back = &*lease;
  }
  TGatheredRunPool::TLease again = TGatheredRunPool::Take();
  EXPECT_EQ(&*again, given_back);
  EXPECT_TRUE(again->rows.empty());
  EXPECT_GE(again->rows.capacity(), 4096u);
}

TEST(GatheredRunPoolTest, KeepsNoRunPastItsBounds) {
  const TDrainedPool drained;
  // A run larger than the whole bound is let go.
  {
    TGatheredRunPool::TLease lease = TGatheredRunPool::Take();
    lease->rows.reserve(TGatheredRunPool::kMaxKeptBytes + 1);
  }
  {
    TGatheredRunPool::TLease lease = TGatheredRunPool::Take();
    EXPECT_EQ(lease->rows.capacity(), 0u);
  }
  // More runs given back at once than the pool keeps: the extra ones go.
  std::set<const TGatheredRun*> given_back;
  {
    std::vector<std::optional<TGatheredRunPool::TLease>> leases(TGatheredRunPool::kMaxKeptRuns + 2);
    for (auto& lease : leases) {
      lease.emplace(TGatheredRunPool::Take());
      (*lease)->rows.reserve(16);
      given_back.insert(&**lease);
    }
  }
  std::vector<std::optional<TGatheredRunPool::TLease>> taken(TGatheredRunPool::kMaxKeptRuns + 2);
  size_t kept = 0;
  for (auto& lease : taken) {
    lease.emplace(TGatheredRunPool::Take());
    if ((*lease)->rows.capacity() > 0) ++kept;
  }
  EXPECT_EQ(kept, TGatheredRunPool::kMaxKeptRuns);
}

}  // namespace
}  // namespace vorlek
