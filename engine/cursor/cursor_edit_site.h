#pragma once
// What a record edit asks of the cursor itself rather than of one of its
// parts: the definition of an index as the cursor would hold it, the switch
// of its current index, the refresh of its view after its own write, and
// the emptying of its table after a load that could not finish. Each of
// these works on several parts at once, so the cursor keeps them; the
// editing, its collected keys and its indexes hold this instead of the
// cursor, and so does the full-text index, which makes index 31 current for
// its upkeep and its searches. The cursor implements it privately.
#include <cstdint>

namespace vorlek {

struct TCursorIndex;

class TCursorEditSite {
 public:
  // The definition of index number as the current index would hold it
  // (TDataCursor::DescribeIndex, with its errors).
  virtual void DescribeIndex(uint8_t number, TCursorIndex& into) const = 0;
  // The cursor's current index becomes number (TDataCursor::SetIndexNumber).
  virtual void SetIndexNumber(uint8_t index_number) = 0;
  // The range bounds and counts follow the table (RefreshRangeState), and
  // the filters' combined bitmap too (RefreshDerivedState).
  virtual void RefreshRangeState() = 0;
  virtual void RefreshDerivedState() = 0;
  // EmptyTable: records whose keys a failed load could not put into every
  // index would leave the table inconsistent.
  virtual void EmptyTableAfterFailedLoad() = 0;

 protected:
  ~TCursorEditSite() = default;
};

}  // namespace vorlek
