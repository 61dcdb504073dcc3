#pragma once
// What the filters (TCursorFilters) ask of the cursor itself rather than
// of one of their parts: the switch of the current index and the range
// state that follows a change of the view, which work on several parts at
// once, and the parts made after the filters (they read the filters'
// bitmaps): the full-text index and the reading of records. The reading
// the filters ask for here once and keep, so that their per-record reads
// call it directly. The cursor implements this privately, each call
// forwarding to the part that does the work.
//
// The read bracket of an operation works on the locks alone, which the
// filters and the search by key values (TCursorFind) are handed: below.
#include <cstdint>
#include <string_view>

#include "engine/cursor/cursor_view_site.h"

namespace vorlek {

class TCursorReading;
class TRecordsBitmap;

class TCursorFilterSite {
 public:
  // The cursor's reading: record slots, the current record, read-ahead. The
  // same object for the cursor's whole life.
  virtual TCursorReading& Reading() = 0;
  // The cursor's current index becomes number (TDataCursor::SetIndexNumber:
  // the planner tries the indexes of a condition's columns).
  virtual void SetIndexNumber(uint8_t index_number) = 0;
  // The range bounds and counts follow the table
  // (TDataCursor::RefreshRangeState).
  virtual void RefreshRangeState() = 0;
  // The full-text index: whether a field is indexed, and the records whose
  // field holds the words, into bitmap (TCursorTextIndex).
  virtual bool IsTextIndexed(uint16_t field_number) const = 0;
  virtual void SearchTextIndex(uint16_t field_number, std::string_view column_name, std::string_view words,
                               TRecordsBitmap& bitmap) = 0;

 protected:
  ~TCursorFilterSite() = default;
};

// body inside the read bracket of one operation on the cursor whose locks
// are locks (TCursorLocks): started as start (the view refreshed first, or
// one check of the table's files as a walk starts), the read lock released
// on every path. The body is called in place, never copied: a read per
// record allocates nothing.
template <class Locks, class Body>
void WithinReadBracket(Locks& locks, TReadBracketStart start, Body&& body) {
  try {
    if (start == TReadBracketStart::WalkStart)
      locks.BeginWalk();
    else if (start == TReadBracketStart::Refresh)
      locks.RefreshView();
    body();
  } catch (...) {
    locks.EndReadQuietly();
    throw;
  }
  locks.EndRead();
}

}  // namespace vorlek
