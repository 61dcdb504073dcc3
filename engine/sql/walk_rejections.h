#pragma once
// The records a statement's walk over one table turned away by its WHERE,
// kept for another walk of the same statement over the same table whose
// WHERE holds that same condition as one of its ANDed terms: such a walk
// turns those records away too, without testing them again.
//
// The reader's paging statement is the case in point: the page query tests
// a LIKE on a memo and skips the pages before it with NOT IN over a
// sub-query that tests the same LIKE on the same rows; the sub-query runs
// first, and the outer walk need not read the memos it found no match in.
//
// A record's verdict holds only while the table is as the recording walk saw
// it: the table's change counters are noted when the walk starts and
// compared when it ends and at each use. The statement is a SELECT, so only
// another user's change can move them.
#include <cstdint>
#include <vector>

namespace vorlek {

class TDataCursor;
class TDataQuery;
class TDataTable;

class TWalkRejections {
 public:
  // Forgets what an earlier execution recorded.
  void Clear();
  // Starts the record of a walk over cursor's table.
  void Start(const TDataCursor& cursor);
  bool Recording() const { return recording_; }
  // The walk turned away the row of physical record number (0: unknown).
  void Mark(uint32_t record_number) {
    if (record_number - 1u < record_count_) bits_[(record_number - 1u) >> 6] |= uint64_t{1} << ((record_number - 1u) & 63u);
  }
  // Ends the record: it is kept only if the table did not change meanwhile.
  void Finish();
  // Whether the record kept is of cursor's table and still holds.
  bool HoldsFor(const TDataCursor& cursor) const;
  // Whether the recorded walk turned away record_number, the table unchanged
  // since.
  bool TurnedAway(uint32_t record_number) const {
    if (record_number - 1u >= record_count_) return false;
    if ((bits_[(record_number - 1u) >> 6] & (uint64_t{1} << ((record_number - 1u) & 63u))) == 0) return false;
    return TableUnchanged();
  }

 private:
  bool TableUnchanged() const;

  TDataTable* table_ = nullptr;
  uint32_t data_changes_ = 0;
  uint32_t index_changes_ = 0;
  uint32_t blob_changes_ = 0;
  uint32_t record_count_ = 0;
  std::vector<uint64_t> bits_;
  bool recording_ = false;
  bool kept_ = false;
};

// Whether query's walk records the rows its WHERE turns away: an IN
// sub-query over one local table, its WHERE alone tested row by row.
bool WalkRecordsRejections(const TDataQuery& query);

// The record of a sub-query of query whose whole WHERE is one of the ANDed
// terms of query's WHERE, over the same table; nullptr when none.
const TWalkRejections* RejectionsFor(const TDataQuery& query);

}  // namespace vorlek
