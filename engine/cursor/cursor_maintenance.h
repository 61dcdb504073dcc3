#pragma once
// The base of the cursor's maintenance passes: verify and repair, optimize,
// copy, restructure, upgrade, table streams and delimited text. A pass is an
// object made for one call on one cursor (TDataCursor::OptimizeTable is
// `TTableOptimize(*this).Run(...)`); it works through the cursor's public
// operations, and the few internals a pass needs besides are named here, so
// that the cursor grants them to this class alone instead of befriending
// every pass.
//
//   internal                      used by
//   ----------------------------  ------------------------------------------
//   CheckOpenCursor               copy, streams, delimited text
//   WithinRead                    copy (filters rebuilt after the walk)
//   AnyFilterActive               copy
//   SetRangeInUse                 streams (mode 2 walks every slot)
//   MarkTextIndexParamsChanged    repair (parameters rebuilt in memory)
//   Remote, RemoteOf              every pass: on a remote session the pass
//                                 runs on the server, through the cursor's
//                                 remote channel
//
// A pass needs nothing else of the cursor's state: a new pass that does
// adds a named member here, never a friend of the cursor.
#include <functional>

namespace vorlek {

class TCursorRemote;
class TDataCursor;

class TCursorMaintenance {
 protected:
  explicit TCursorMaintenance(TDataCursor& cursor) : cursor_(cursor) {}

  // VORLEK_OSEBADF unless the cursor is open on a table.
  void CheckOpenCursor() const;
  // body inside the read bracket of one cursor operation: the change check
  // first, the read lock released on every path.
  void WithinRead(const std::function<void()>& body);
  // Whether any of the cursor's filters is active.
  bool AnyFilterActive() const;
  // The key range's in-use flag alone; its keys and bounds stay as they are
  // (a pass that walks every slot puts the range aside and back).
  void SetRangeInUse(bool in_use);
  // The full-text parameters are written back at close.
  void MarkTextIndexParamsChanged();
  // The cursor's remote channel (cursor_remote.h), which sends a pass to the
  // server; RemoteOf for the passes that run as static members.
  TCursorRemote& Remote() const { return RemoteOf(cursor_); }
  static TCursorRemote& RemoteOf(TDataCursor& cursor);

  TDataCursor& cursor_;
};

}  // namespace vorlek
