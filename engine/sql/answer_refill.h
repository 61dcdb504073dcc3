#pragma once
// The rows of a new execution of a SELECT going into its answer table.
//
// Each execution starts from an empty answer. A statement run again and
// again with one row in its answer each time (a prepared look-up by key) may
// write its new row over the old one instead, when that leaves the answer as
// emptying and appending would (TDataCursor::RewriteSoleRecord decides): the
// emptying then waits until the rows are known. Rows that go any other way
// into the answer, or none at all, find it emptied first.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vorlek {

class TDataCursor;

class TAnswerRefill {
 public:
  // Empties the answer at once unless keep_sole_row: the answer is the
  // statement's own, its rows are stored through Store alone, and it holds
  // one row now.
  TAnswerRefill(TDataCursor& answer, bool keep_sole_row);
  // An execution that failed before Finish leaves no row of the last one
  // behind either.
  ~TAnswerRefill();
  TAnswerRefill(const TAnswerRefill&) = delete;
  TAnswerRefill& operator=(const TAnswerRefill&) = delete;

  // Stores count record images (back to back) as AppendRecords does, with
  // the primary keys it may be given; the cursor's position is left to the
  // caller.
  void Store(uint8_t* images, size_t count, const std::function<uint8_t*(size_t)>& primary_keys = {});
  // Empties the answer if it still holds the last execution's row: no row
  // came through Store.
  void Finish();

 private:
  TDataCursor& answer_;
  bool pending_ = false;
};

}  // namespace vorlek
