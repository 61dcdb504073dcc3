#pragma once
// Room for the rows a walk gathers before they go into its answer, lent out
// one walk at a time and kept between statements.
//
// A statement that orders or joins many rows gathers them into one run of
// record images, sorts the run by the answer's order and stores it. Taken
// fresh at each execution, that room is memory the system has to find and
// zero page by page, which costs about as much as filling it. A run given
// back is kept for the next walk instead, as it is (its rows cleared, its
// capacity and its sort's room whole), so that a statement run again finds
// its room already in place.
//
// Each walk holds a run of its own for as long as it gathers: walks nest (a
// sub-query's walk runs inside the walk of the statement that names it) and
// sessions run side by side, so a run is never shared. Few runs are kept,
// and none whose room is past a bound: a single very large statement must
// not leave its memory held for the life of the process.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/answer_run_order.h"

namespace vorlek {

// One walk's gathered rows: record images back to back, and the room the
// run's sort takes; with them the room of the row being built, its key, and
// the answer's last row and key, which each walk sizes and zeroes afresh.
struct TGatheredRun {
  std::vector<uint8_t> rows;
  TAnswerRunOrder order;
  std::vector<uint8_t> record;
  std::vector<uint8_t> new_key;
  std::vector<uint8_t> last_key;
  std::vector<uint8_t> last_record;

  // The memory the run holds, rows, sort room and row room together.
  size_t HeldBytes() const {
    return rows.capacity() + order.HeldBytes() + record.capacity() + new_key.capacity() + last_key.capacity() +
           last_record.capacity();
  }
};

class TGatheredRunPool {
 public:
  // At most this many runs wait for the next walk...
  static constexpr size_t kMaxKeptRuns = 4;
  // ...and a run is kept only while all the kept runs together hold no
  // more than this.
  static constexpr size_t kMaxKeptBytes = size_t{48} << 20;

  // A run lent to one walk, given back (emptied) when the lease ends.
  class TLease {
   public:
    explicit TLease(std::unique_ptr<TGatheredRun> run) : run_(std::move(run)) {}
    ~TLease();
    // Moved, the lease leaves nothing behind to give back.
    TLease(TLease&&) noexcept = default;
    TLease(const TLease&) = delete;
    TLease& operator=(const TLease&) = delete;
    TLease& operator=(TLease&&) = delete;

    TGatheredRun& operator*() const { return *run_; }
    TGatheredRun* operator->() const { return run_.get(); }

   private:
    std::unique_ptr<TGatheredRun> run_;
  };

  // The run given back last (its pages the likeliest still in the cache),
  // or a new one when none is kept.
  static TLease Take();

 private:
  static void GiveBack(std::unique_ptr<TGatheredRun> run);
};

}  // namespace vorlek
