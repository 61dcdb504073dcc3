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
//   CheckOpenCursor               copy, streams, delimited text, filters,
//                                 find
//   WithinRead                    copy (filters rebuilt after the walk),
//                                 filters, find
//   AnyFilterActive               copy
//   SetRangeInUse                 streams (mode 2 walks every slot)
//   MarkTextIndexParamsChanged    repair (parameters rebuilt in memory)
//   HoldTextIndexParams           emptying (parameters kept over the cut)
//   StoredFields                  index definitions (the remote add)
//   RebuildActiveFilterBitmaps    index definitions (after an index change)
//   TakeCreatedTable,             table operations (create holds the new
//   OpenCreatedTable              table until it closes it again, or opens
//                                 the cursor on it; a hand-over opens
//                                 another cursor on a table still open)
//   ReleaseOpenTable              table operations (the hand-over)
//   SetTextIndexLocale,           table operations (a new table's locale
//   UseDefaultTextIndexParams     and its default full-text parameters)
//   FieldSet, MutableIndex,       definitions (a new set of descriptors,
//   ResizeRecordBuffers           the current index's key fields pointed at
//                                 them, room for computed fields)
//   Remote                        definitions, find (requests through the
//                                 cursor's remote channel)
//   TableOperations               table operations, definitions, indexes
//                                 (the steps a local and a remote cursor
//                                 make differently: cursor_table_operations.h)
//   OpenLocal, OpenRemote,        the local and remote table operations
//   CloseLocalSteps,              (the cursor's own steps of open, close and
//   CloseRemoteSteps,             refresh, which the chosen operations pick)
//   RefreshLocal
//   FetchRecordSlot,              filters (record scans, the records of a
//   VisitRecordSlots,             key answer, a listed record read)
//   CopyCurrentRecord
//   Navigator,                    find (a search that finds nothing puts
//   MutableCurrentRecord          the position and the record back)
//
// The cursor's filters (TCursorFilters) and its find and locate
// (TCursorFind) reach the cursor the same way.
//
// A pass needs nothing else of the cursor's state: a new pass that does
// adds a named member here, never a friend of the cursor.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace vorlek {

class TCursorFieldSet;
struct TCursorIndex;
class TCursorNavigator;
class TCursorRemote;
class TCursorTableOperations;
class TDataCursor;
class TDataTable;
struct TFieldDesc;
class TRecord;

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
  // The same for an operation that starts a walk (a filter set or changed):
  // the bracket begins with one check of the table's files.
  template <class Body>
  void WithinWalkStart(Body&& body) {
    using TBody = std::remove_reference_t<Body>;
    RunWithinWalkStart(const_cast<void*>(static_cast<const void*>(std::addressof(body))),
                       [](void* run_body) { (*static_cast<TBody*>(run_body))(); });
  }
  // Whether any of the cursor's filters is active.
  bool AnyFilterActive() const;
  // The key range's in-use flag alone; its keys and bounds stay as they are
  // (a pass that walks every slot puts the range aside and back).
  void SetRangeInUse(bool in_use);
  // The full-text parameters are written back at close.
  void MarkTextIndexParamsChanged();
  // The stored fields the record rules apply to (TCursorFieldSet).
  std::vector<const TFieldDesc*> StoredFields() const;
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
  // The full-text parameters held in memory, as Load holds them.
  void HoldTextIndexParams();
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
  // The cursor's own steps of open, close and refresh (cursor_lifecycle.cpp),
  // local and remote; a close's steps keep the first failure in failure.
  void OpenLocal();
  void OpenRemote(bool use_current_reply);
  void CloseLocalSteps(std::exception_ptr& failure);
  void CloseRemoteSteps(std::exception_ptr& failure);
  void RefreshLocal();
  // The reading's record-slot steps (cursor_reading.cpp): a slot through the
  // cache, never nullptr; the slots of numbers (ascending) visited in
  // batches; the current record into buffer for status 0, else zeros.
  TRecord* FetchRecordSlot(uint32_t n, uint8_t direction);
  void VisitRecordSlots(const std::vector<uint32_t>& numbers,
                        const std::function<void(uint32_t n, TRecord& slot)>& visit);
  void CopyCurrentRecord(uint16_t status, uint8_t* buffer) const;
  // The cursor's position in its view, and its current record buffer.
  TCursorNavigator& Navigator() const;
  std::vector<uint8_t>& MutableCurrentRecord() const;

  TDataCursor& cursor_;

 private:
  void RunWithinRead(void* body, void (*run)(void* body));
  void RunWithinWalkStart(void* body, void (*run)(void* body));
};

}  // namespace vorlek
