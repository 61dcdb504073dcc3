// TGatheredRunPool: the runs of gathered answer rows kept between walks.
#include "engine/sql/gathered_run_pool.h"

#include <mutex>

namespace vorlek {

namespace {

struct TKeptRuns {
  std::mutex lock;
  std::vector<std::unique_ptr<TGatheredRun>> runs;
  size_t held_bytes = 0;
};

TKeptRuns& KeptRuns() {
  // Never destroyed: a walk that ends while the process exits still finds
  // the pool to give its run back to.
  static TKeptRuns* const kept = new TKeptRuns;
  return *kept;
}

}  // namespace

TGatheredRunPool::TLease::~TLease() {
  if (run_ != nullptr) GiveBack(std::move(run_));
}

TGatheredRunPool::TLease TGatheredRunPool::Take() {
  TKeptRuns& kept = KeptRuns();
  {
    const std::lock_guard<std::mutex> guard(kept.lock);
    if (!kept.runs.empty()) {
      std::unique_ptr<TGatheredRun> run = std::move(kept.runs.back());
      kept.runs.pop_back();
      kept.held_bytes -= run->HeldBytes();
      return TLease(std::move(run));
    }
  }
  return TLease(std::make_unique<TGatheredRun>());
}

void TGatheredRunPool::GiveBack(std::unique_ptr<TGatheredRun> run) {
  run->rows.clear();
  const size_t held = run->HeldBytes();
  TKeptRuns& kept = KeptRuns();
  {
    const std::lock_guard<std::mutex> guard(kept.lock);
    if (kept.runs.size() < kMaxKeptRuns && held <= kMaxKeptBytes - kept.held_bytes) {
      kept.held_bytes += held;
      kept.runs.push_back(std::move(run));
      return;
    }
  }
  // Freed outside the lock: a large run's release is not quick.
  run.reset();
}

}  // namespace vorlek
