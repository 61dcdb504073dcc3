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
//   CheckOpenCursor               copy, streams, delimited text, tables,
//                                 indexes
//   WithinRead                    copy (filters rebuilt after the walk)
//   AnyFilterActive               copy
//   SetRangeInUse                 streams (mode 2 walks every slot)
//   MarkTextIndexParamsChanged    repair (parameters rebuilt in memory)
//   RebuildActiveFilterBitmaps    index definitions (after an index change)
//   TakeCreatedTable,             tables (create holds the new table until
//   OpenCreatedTable              it closes it again, or opens the cursor
//                                 on it; a hand-over opens another cursor
//                                 on a table still open)
//   ReleaseOpenTable              tables (the hand-over)
//   SetTextIndexLocale,           tables (a new table's locale and its
//   UseDefaultTextIndexParams     default full-text parameters)
//   FieldSet, MutableIndex,       definitions (a new set of descriptors,
//   ResizeRecordBuffers           the current index's key fields pointed at
//                                 them, room for computed fields)
//   Remote                        definitions (requests through the
//                                 cursor's remote channel)
//   TableOperations               tables, definitions, indexes (the steps a
//                                 local and a remote cursor make
//                                 differently: cursor_table_operations.h)
//
// The tables, index and field definitions (cursor_tables.h,
// cursor_indexes.h, cursor_definitions.h) are made per call on a cursor by
// callers above it too, so they reach the cursor the same way. The parts
// the cursor holds do not: the filters and the find are handed what they
// use (cursor_filter_site.h, cursor_find.h), and so are the table
// operations chosen for the cursor (cursor_operation_site.h).
//
// A pass needs nothing else of the cursor's state: a new pass that does
// adds a named member here, never a friend of the cursor.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace vorlek {

class TCursorFieldSet;
struct TCursorIndex;
class TCursorRemote;
class TCursorTableOperations;
class TDataCursor;
class TDataTable;

class TCursorMaintenance {
 protected:
  explicit TCursorMaintenance(TDataCursor& cursor) : cursor_(cursor) {}

  // VORLEK_OSEBADF unless the cursor is open on a table.
  void CheckOpenCursor() const;
  // body inside the read bracket of one cursor operation: the change check
  // first, the read lock released on every path. The body is called through
  // a plain pointer, never copied: a read per record allocates nothing.
  template <class Body>
  void WithinRead(Body&& body) {
    using TBody = std::remove_reference_t<Body>;
    RunWithinRead(const_cast<void*>(static_cast<const void*>(std::addressof(body))),
                  [](void* run_body) { (*static_cast<TBody*>(run_body))(); });
  }
  // Whether any of the cursor's filters is active.
  bool AnyFilterActive() const;
  // The key range's in-use flag alone; its keys and bounds stay as they are
  // (a pass that walks every slot puts the range aside and back).
  void SetRangeInUse(bool in_use);
  // The full-text parameters are written back at close.
  void MarkTextIndexParamsChanged();
  // The bitmaps of the active filters built again.
  void RebuildActiveFilterBitmaps();
  // The cursor holds a table it has just created, as an open would hold it
  // (the keep-files-open switch passed on).
  void TakeCreatedTable(TDataTable& table);
  // The cursor, holding the table it has just created, set up as an open of
  // that table sets it up (the table kept as it is: its state is what its
  // files hold). A failure closes the cursor.
  void OpenCreatedTable();
  // The cursor lets its open table go as a close would, except that the
  // table stays open, its opener passing to whoever takes it next
  // (TakeCreatedTable): what the cursor set on it goes with the cursor. A
  // step that fails closes the table as CloseCursor would, and raises.
  TDataTable& ReleaseOpenTable();
  // The locale the full-text parameters' stop words compare under.
  void SetTextIndexLocale(uint32_t locale_id);
  // A new table takes the engine's full-text parameters, written at close.
  void UseDefaultTextIndexParams();
  // The cursor's field descriptors and record layout.
  TCursorFieldSet& FieldSet();
  // The current index's definition as the cursor holds it.
  TCursorIndex& MutableIndex();
  // The record buffers take the cursor's record size (the record in them
  // stays; only the room behind it changes).
  void ResizeRecordBuffers();
  // The cursor's remote channel (cursor_remote.h).
  TCursorRemote& Remote() const;
  // The table operations chosen for the cursor when it was made.
  TCursorTableOperations& TableOperations() const;

  TDataCursor& cursor_;

 private:
  void RunWithinRead(void* body, void (*run)(void* body));
};

}  // namespace vorlek
