#pragma once
// What the filters (TCursorFilters) ask of the cursor itself rather than
// of one of their parts.
// The reading of records is made after the filters (it reads their
// bitmaps), so it cannot be handed to them when they are made: they ask for
// it here once and keep it, and their per-record reads then call the
// reading directly. The cursor implements this privately, each call
// forwarding to the part that does the work.
//
// The read bracket of an operation works on the locks alone, which the
// filters and the search by key values (TCursorFind) are handed: below.
#include "engine/cursor/cursor_view_site.h"

namespace vorlek {

class TCursorReading;

class TCursorFilterSite {
 public:
  // The cursor's reading: record slots, the current record, read-ahead. The
  // same object for the cursor's whole life.
  virtual TCursorReading& Reading() = 0;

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
