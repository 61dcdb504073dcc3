#pragma once
// The cursor: one view of one table of one database directory, through which
// every record, key, range, filter, BLOB and maintenance operation of the
// engine passes. Locally it works on its directory's shared TDataTable; on a
// remote session each operation goes to its twin on the server (named by
// RemoteHandle) through the remote channel. A cursor is used by one thread
// at a time.
//
// TDataCursor is a facade. Each concern's state is an object of its own
// (its own header and invariants) held below; the concern's public calls
// are one-line forwards in a small base class the cursor inherits (its
// *_calls.h header, CRTP on TDataCursor, befriended to reach the object),
// so that callers call them on the cursor and the facade declares only what
// it implements itself.
//
//   member        header                 holds                                calls (base)
//   ------------  ---------------------  -----------------------------------  -------------------------
//   open_state_   cursor_open_state.h    names, options, switches, the table  cursor_state_calls.h
//   events_       cursor_events.h        the event slots                      cursor_state_calls.h
//   table_slots_  cursor_table_slots.h   data header values, record and       cursor_slot_calls.h
//                                        BLOB-block slots
//   field_set_    cursor_field_set.h     descriptors, record layout,          cursor_field_calls.h
//                                        collation, field values
//   defaults_     cursor_defaults.h      defaults, constraints, AutoInc and   cursor_field_calls.h
//                                        RecordID counters
//   index_,       cursor_index.h         the current index, its key rules     cursor_field_calls.h,
//   key_rules_                                                                cursor_navigation_calls.h
//   range_        cursor_key_range.h     the key range                        cursor_navigation_calls.h
//   navigator_    cursor_navigator.h     position, BOF/EOF, visible records   cursor_navigation_calls.h
//   filters_      cursor_filters.h       filters, bitmaps, planner, scans     cursor_filter_calls.h
//   locks_        cursor_locks.h         change counters, brackets, locks     cursor_lock_calls.h
//   blobs_        cursor_blobs.h         open BLOBs, BLOB chains              cursor_blob_calls.h
//   text_index_   cursor_text_index.h    full-text index and its parameters   cursor_text_calls.h
//   remote_       cursor_remote.h        requests, replies, server state      cursor_state_calls.h
//   buffers_      cursor_record_buffers.h
//                                        the current, edit, new and work      cursor_record_calls.h
//                                        records; read-ahead and run numbers;
//                                        the key-order scan's window
//                                        (record_window.h)
//   append_keys_  append_keys.h          keys an append collected             (editing's own)
//   edit_indexes_ edit_indexes.h         the indexes as edits see them        (editing's own)
//
// What the facade implements itself, in the files named at each section:
// open and close, the guards and event calls, keys and bookmarks, index
// selection, the reading and record blocks and the record editing with its
// undo (both on the record buffers of buffers_), and the few calls a base
// interface of the table asks for (those marked override).
//
// A one-call operation is an object made for the call, taking the cursor
// (`TCursorFind(*this).Find(...)`): cursor_find.h, cursor_definitions.h,
// cursor_tables.h, cursor_indexes.h and the passes table_*.h. The cursor's
// entry to each is a one-line call of TCursorOperationCalls
// (cursor_operation_calls.h), which the cursor inherits. An operation that
// needs an internal goes through TCursorMaintenance (cursor_maintenance.h),
// which names each internal it grants. Limits and read statuses are in
// cursor_constants.h.
//
// A new concern that keeps state between calls: its object in a file pair
// of its own, a member below (and a row above), and its public calls in a
// *_calls.h base (TCursor...Calls<Cursor>, reaching the member through
// Self()), added to the bases and befriended here; a call's name must not
// be taken by another base or by the facade (hidden or ambiguous). A
// concern that runs for one call: a class of its own taking the cursor, a
// line in TCursorOperationCalls, and a named member of TCursorMaintenance
// for any internal it needs (never a friend).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/blob_buffer.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/index_desc.h"
#include "engine/core/record_image.h"
#include "engine/core/table_services.h"
#include "engine/cursor/append_keys.h"
#include "engine/cursor/cursor_blob_calls.h"
#include "engine/cursor/cursor_constants.h"
#include "engine/cursor/cursor_defaults.h"
#include "engine/cursor/cursor_edit_flags.h"
#include "engine/cursor/cursor_field_calls.h"
#include "engine/cursor/cursor_filter_calls.h"
#include "engine/cursor/cursor_lock_calls.h"
#include "engine/cursor/cursor_navigation_calls.h"
#include "engine/cursor/cursor_operation_calls.h"
#include "engine/cursor/cursor_record_calls.h"
#include "engine/cursor/cursor_remote.h"
#include "engine/cursor/cursor_slot_calls.h"
#include "engine/cursor/cursor_state_calls.h"
#include "engine/cursor/cursor_text_calls.h"
#include "engine/cursor/edit_indexes.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/records_bitmap.h"
#include "engine/lib/safe_object.h"

namespace vorlek {

struct TIndexPosition;
class TPreparedInsert;
class TIndexTree;
class TDataSession;
class TTextKeyBatch;
class TTextWords;
class TExpToken;
class TFilter;
struct TKeyRange;

class TDataCursor : public TSafeObject,
                    public TDirectoryCursor,
                    public TCursorServices,
                    public TTriggerCursor,
                    public TDeferredTextKeys,
                    public TCursorStateCalls<TDataCursor>,
                    public TCursorSlotCalls<TDataCursor>,
                    public TCursorFieldCalls<TDataCursor>,
                    public TCursorNavigationCalls<TDataCursor>,
                    public TCursorFilterCalls<TDataCursor>,
                    public TCursorLockCalls<TDataCursor>,
                    public TCursorBlobCalls<TDataCursor>,
                    public TCursorTextCalls<TDataCursor>,
                    public TCursorRecordCalls<TDataCursor>,
                    public TCursorOperationCalls {
  // The maintenance passes (table_*.cpp) reach the few internals they need
  // through this one class, each by name.
  friend class TCursorMaintenance;
  // The navigator runs its operations inside the cursor's read bracket and
  // loads records through the reading's slot checks.
  friend class TCursorNavigator;
  // The concerns' calls reach their objects.
  friend class TCursorStateCalls<TDataCursor>;
  friend class TCursorSlotCalls<TDataCursor>;
  friend class TCursorFieldCalls<TDataCursor>;
  friend class TCursorNavigationCalls<TDataCursor>;
  friend class TCursorFilterCalls<TDataCursor>;
  friend class TCursorLockCalls<TDataCursor>;
  friend class TCursorBlobCalls<TDataCursor>;
  friend class TCursorTextCalls<TDataCursor>;
  friend class TCursorRecordCalls<TDataCursor>;

 public:
  // ----- Construction, names, open and close (cursor_lifecycle.cpp) -----
  // A closed, unnamed cursor registered with the directory. A remote session
  // creates the server's twin (REQUEST_CREATECURSOR) unless no_server_cursor
  // (a result cursor's handle comes in a statement reply).
  explicit TDataCursor(TDataDirectory& directory, bool no_server_cursor = false);
  // Closes, leaves the directory and (remote, not a query result) frees the
  // server's twin.
  ~TDataCursor() override;

  // 10031 while open. A new name is stored as its base name: directory part
  // and the engine's data extension removed, cut to 60 characters.
  void SetTableName(std::string_view name);
  // The name messages show instead (base name as above); allowed while open.
  void SetDisplayName(std::string_view name);
  // The display name when set, else the table name.
  std::string GetTableName() const;
  // The directory's display name.
  std::string GetDatabaseName() const;

  // Does nothing when open; a failure after the table was opened closes the
  // cursor again. use_current_reply: the remote reply that describes the
  // cursor has been received already (SQL result cursors).
  void OpenCursor(bool use_current_reply = false);
  // Does nothing when closed. Writes changed full-text parameters back,
  // releases the table, frees filters, BLOBs, buffers and descriptors and
  // clears the four event slots.
  void CloseCursor();
  // Re-reads the table's change state and repositions (remote: REQUEST_REFRESH).
  void Refresh();
  // Commits the directory's open transaction, except for a query-result
  // cursor whose second result flag is clear.
  void CommitImplicit();

  TDataDirectory& Directory() const { return *directory_; }
  TDataSession& GetSession() const;
  bool IsRemoteSession() const;

  // For an exclusive table that only this cursor uses (a statement's private
  // answer): its close keeps the table's files open, so that the next open,
  // or the open right after CreateTable, costs no file open. Turned off on a
  // closed cursor, the files kept open are closed.
  void SetKeepFilesOpen(bool keep);

  // ----- Guards and events (cursor_lifecycle.cpp; the slots: cursor_events.h) -----
  // 10253 unless the cursor opens its table exclusively.
  void CheckExclusive() const;
  // 11013 for a read-only cursor.
  void CheckWritable() const;
  // 10031 while open.
  void CheckClosed() const;
  // Raises code with the cursor's table and database names (and the extra
  // names given).
  [[noreturn]] void RaiseCursorError(TErrorCode code, TErrorNames names = {}) const;

  void DoRepairLog(std::string_view text) override;
  // 100 div the session's ProgressSteps, 100 when that is 0.
  uint16_t GetProgressStep() const;
  // Sets the data half of every assigned event slot and of every callback
  // filter; the directory hands its new event data to its cursors this way.
  void RebindEventData(void* data);
  void SetEventData(void* data) override { RebindEventData(data); }

  // What the table's interfaces ask of the cursor (table_services.h), each
  // answered by its concern: TCursorServices asks for the blocks the BLOB
  // read asks for (n; at least 1 and at most the BLOB file's read-ahead
  // limit), and whether the table changed.
  bool InTrigger() const override { return open_state_.InTrigger(); }
  void SetInTrigger(bool in_trigger) override { open_state_.SetInTrigger(in_trigger); }
  uint32_t GetBlobReadAhead(uint32_t n) override;
  bool CheckTableChanged() override { return locks_.CheckTableChanged(); }
  uint32_t CursorReadAhead(uint8_t direction) override { return navigator_.CursorReadAhead(direction); }
  void LoadDeferredTextKeys() override { text_index_.LoadDeferredTextKeys(); }
  void DropDeferredTextKeys() noexcept override { text_index_.DropDeferredTextKeys(); }

  // A result cursor's handle, table name, Exclusive byte, one open option
  // byte and the two result flags, from the current reply.
  void ReadRemoteTableInfo();

  // The open table's (remote: as the server reported it); 0 when closed.
  uint16_t GetBlobFieldCount() const;

  // Takes the definition of index number (0..30, 31 full-text, 255 natural
  // order clears it) into the cursor: descriptor fields, key size, key field
  // descriptors and descending flags. Range and filters are not touched.
  void SetIndexNumber(uint8_t index_number);
  // The definition of index number (a slot of the table or the full-text
  // index) as the current index would hold it, into into; 10022 for a slot
  // without an index, 10026 for a key too large.
  void DescribeIndex(uint8_t number, TCursorIndex& into) const;

  // The column source of filter trees, the cursor as the context: binds a
  // column reference to the cursor's field (false when unknown), fills a
  // column node from the record image passed as data.
  static bool ResolveFilterColumn(void* cursor, TExpToken& node);
  static void ReadFilterColumn(void* cursor, void* record, TExpToken& node);

  // ----- Index selection and key range (cursor_navigation.cpp) -----
  void SwitchToIndex(uint8_t index_number);
  void SetIndexName(std::string_view name);
  uint8_t GetIndexCount() const;
  void SetIndexCount(uint8_t count);
  bool HasRecordIDPrimaryIndex() const;
  const TIndexDesc& GetIndexDesc(uint8_t index_number) const;
  void RefreshRangeState();
  // Recomputes the range bounds, the cached counts and the combined bitmap of
  // visible records from the active filters' bitmaps.
  void RefreshDerivedState();
  void ClearRangeKeys();
  void FreeIndexTree(int32_t page);
  void SetRangeActive(bool exclusive = false);

 private:
  // ----- The read bracket (cursor_navigation.cpp) -----
  // WithinRead (cursor_lock_calls.h) runs an operation inside it.
  void CheckOpenCursor() const;
  void ReleaseReadQuietly() noexcept;

 public:
  // ----- Reading and record blocks (cursor_reading.cpp) -----
  // With lock the buffer must already hold the caller's earlier read of the
  // record: its RecordHash and RecordID are the version the edit starts
  // from, and a buffer that never held the record (positioning alone fills
  // none) is refused with 8708 like a record another user changed.
  TReadStatus GetCurrentRecord(uint8_t* buffer, bool lock);
  TReadStatus CloneCurrentRecord(uint8_t* buffer);
  TReadStatus GetNextRecord(uint8_t* buffer);
  TReadStatus GetPriorRecord(uint8_t* buffer);
  // Reads the record at the current position into the current record.
  // stepping: the cursor moves record by record in that direction (a scan),
  // not to a record found by key or number.
  void LoadCurrentRecord(uint8_t direction, bool stepping = false);
  // Read-ahead: the records a step or a pass reads next come into the cache
  // in one batch (cursor_reading.cpp says when).
  void ReadAheadInKeyOrder(uint8_t direction);
  // The key-order read-ahead's window (cursor_record_window.cpp): a batch
  // held in the steps' order, and a step's record taken from it.
  bool FillWindow(const std::vector<uint32_t>& numbers);
  bool TakeFromWindow(uint32_t n, std::vector<uint8_t>& current);
  void ReadAheadVisible(uint32_t n, uint8_t direction);
  void ReadAheadSetBits(const TRecordsBitmap& records, uint32_t n, uint8_t direction);
  void ReadSlotsAhead(uint32_t n, uint32_t last);
  size_t ReadListedAhead(const std::vector<uint32_t>& numbers, size_t from);
  void ReadAfterPositioning(uint8_t mode);
  void ReadPhysicalRecord(uint32_t n);
  // Status 0 does nothing; any other is raised with the extra text and the
  // cursor's names.
  void RaiseStatus(TReadStatus status, std::string_view extra = {}) const;

  // Record blocks: records back to back with the record size as stride,
  // bookmarks with the bookmark size. count: in, the slots to fill; out, the
  // slots filled. -> 0, or the status that ended the fill (8706 forward,
  // 8705 backward), whose slot is zero-filled.
  TReadStatus ReadFirstRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  TReadStatus ReadNextRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  // Filled from the last slot backwards; with compact, fewer records than
  // asked are moved to the front.
  TReadStatus ReadPriorRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact = false);
  TReadStatus ReadLastRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact = false);
  // The block starts with record n of the view.
  TReadStatus ReadAbsoluteRecordBlock(uint32_t n, uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  // The block starts with the bookmark's record (count 0 and 8706 when it
  // finds none); with return_to_bookmark the cursor goes back to it after.
  TReadStatus ReadBookmarkRecordBlock(const uint8_t* bookmark, bool return_to_bookmark, uint32_t& count,
                                      uint8_t* records, uint8_t* bookmarks);
  // Re-reads the records of count bookmarks. Byte 0 of each record slot
  // becomes 0 (done) or 1 (not done: the bookmark finds no record, the
  // dword at 1 holds 8708, the rest is zero). count -> the records done.
  TReadStatus RefreshRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  // The next records of the view as GetNextRecord reads them one by one,
  // without bookmarks: count in, the slots to fill; out, the records read.
  // A local cursor reads the whole run inside one read bracket (one change
  // check, the read lock taken once); a remote one through its record cache.
  // -> 0, or 8706 once the view ends (the records before it are counted).
  // numbers, when given, gets the physical number of each record read.
  // past_cache: the records of a walk along an index that are not in the
  // cache are copied from the file without entering it (a walk that reads
  // each record once, with no look-up of them to follow). slots_past_cache:
  // the same for a walk in physical order.
  TReadStatus ReadNextRecordRun(uint32_t& count, uint8_t* records, uint32_t* numbers = nullptr,
                                bool past_cache = false, bool slots_past_cache = false);

 private:
  // ----- Steps of the reading (cursor_reading.cpp) -----
  TRecord* FetchRecordSlot(uint32_t n, uint8_t direction);
  void VisitRecordSlots(const std::vector<uint32_t>& numbers,
                        const std::function<void(uint32_t n, TRecord& slot)>& visit);
  bool IsLiveSlot(uint32_t n, uint8_t direction);
  TReadStatus PositionStatus() const;
  void CopyCurrentRecord(TReadStatus status, uint8_t* buffer) const;
  void CheckRecordForEdit(const uint8_t* seen);
  void CloneBlobValue(uint16_t field_number, uint8_t* copy);
  TReadStatus FillBlock(bool forward, uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  bool StepsEveryKey() const;
  TReadStatus FillRunInKeyOrder(uint32_t& count, uint8_t* records, bool past_cache);
  bool StepsEverySlot() const;
  TReadStatus FillRunInPhysicalOrder(uint32_t& count, uint8_t* records, uint32_t* numbers, bool past_cache);
  bool CopyRunSlots(uint32_t wanted, uint8_t* records, uint32_t* numbers, uint32_t& count, uint32_t& n,
                    bool& ended);
  void CompactBlock(uint32_t wanted, uint32_t count, uint8_t* records, uint8_t* bookmarks) const;

 public:
  // Open cursor, its table's only opener: deletes the table with what its
  // buffers, collected keys and full-text parameters hold unwritten, and
  // closes the cursor. A table someone else has open (or a remote one, or
  // one in a transaction) is closed and deleted as DeleteTable does. Beside
  // CloseCursor in cursor_lifecycle.cpp, whose steps it shares.
  void DropTable();
  // Allocated index pages and BLOB blocks of the open table.
  uint32_t GetIndexPageCount() const;
  uint32_t GetBlobBlockCount() const;

  // ----- Record editing (cursor_editing.cpp, cursor_defaults.cpp) -----
  // The four writes of a cursor: each runs its triggers and keeps the
  // invariant cursor_editing.cpp states (checks first, changes with an undo
  // log). A failure goes to the engine's error-event hook, whose answer fails
  // the operation, aborts it silently (EEngineAbort) or runs it again.

  // cursor_edit_flags.h says what each flag asks.
  using TAppendFlags = TCursorAppendFlags;
  using TModifyFlags = TCursorModifyFlags;

  // The record becomes a new record of the table; the buffer gets the stored
  // image back (its physical number in the link, RecordID, AutoInc values,
  // RecordHash) and the cursor stands on it.
  void AppendRecord(uint8_t* record, const TAppendFlags& flags);
  void AppendRecord(uint8_t* record) { AppendRecord(record, TAppendFlags{}); }
  // Appends count records (images back to back, the record size apart) as
  // AppendRecord would one after another: the same slots, RecordIDs,
  // AutoInc values and RecordHashes, the images updated. On a table only
  // this cursor writes (exclusive, local, no BLOB field, no trigger or
  // error-event hook) the records are written first and then each index
  // takes all their keys sorted, so that every insert lands beside the one
  // before it instead of at a random leaf; a failure then leaves the table
  // empty. Otherwise the records go through AppendRecord. The cursor ends
  // before the first record; without to_begin its position is left to the
  // caller, who positions it afterwards.
  void AppendRecords(uint8_t* images, size_t count, bool to_begin = true);
  // EmptyTable and AppendRecords of image in one write over the slot of a
  // table's sole record, when that leaves the table as they would
  // (sole_record_rewrite.cpp says when); false, table untouched, otherwise.
  bool RewriteSoleRecord(uint8_t* image);
  // The record read for editing (GetCurrentRecord with lock) takes the
  // buffer's values; 8708 when another user changed or deleted it since.
  // The buffer gets the stored image back.
  void ModifyRecord(uint8_t* record, const TModifyFlags& flags);
  void ModifyRecord(uint8_t* record) { ModifyRecord(record, TModifyFlags{}); }
  // Ends an edit without storing it: the record lock of the read for
  // editing goes (pessimistic protocol), the edit copy is cleared.
  void CancelRecord();
  // Deletes the current record; 8708 when it is no longer the version in
  // the caller's copy (which may be nullptr: no check).
  void DeleteRecord(const uint8_t* record, bool update_filters = true);

  // The steps after which an edit has changed the table; a test makes one of
  // them fail through the fault hook to see the edit undone.
  enum class TEditStep : uint8_t { SlotTaken, KeyInserted, KeyReplaced, KeyDeleted, SlotWritten, SlotFreed, BeforeFlush };
  using TEditFaultHook = std::function<void(TEditStep step)>;
  void SetEditFaultHook(TEditFaultHook hook) { edit_fault_hook_ = std::move(hook); }

 private:
  // ----- Steps of the editing (cursor_editing.cpp, cursor_defaults.cpp) -----
  template <class Attempt>
  void RunEdit(TErrorEventKind kind, void* record, Attempt&& attempt);
  void AppendLocal(uint8_t* record, const TAppendFlags& flags, bool& committed);
  void ModifyLocal(uint8_t* record, const TModifyFlags& flags, bool& committed);
  void DeleteLocal(const uint8_t* record, bool update_filters, bool& committed);
  void RunTrigger(TTriggerKind kind, void* record);
  void FaultPoint(TEditStep step);
  void FlushAfterCommit() noexcept;
  void ReadStoredRecord(uint32_t n, std::vector<uint8_t>& image);
  void WriteStoredRecord(uint32_t n, const uint8_t* image);
  void CheckKeys(const uint8_t* image, const uint8_t* old_image, bool all_indexes,
                 std::vector<TPreparedInsert>* prepared = nullptr);
  void StandOnEditedRecord(uint32_t n, const uint8_t* image, bool update_filters,
                           const TIndexPosition* placed = nullptr);
  bool StandsOnWrittenSlot(uint32_t n);
  std::vector<TBlobBuffer*> PostRecordBlobs(uint8_t* image);
  void DropPostedBlobs(const std::vector<TBlobBuffer*>& blobs) noexcept;
  bool FreeReplacedChains(const uint8_t* old_image, const uint8_t* new_image) noexcept;

  TEditFaultHook edit_fault_hook_;

  void LockRecordUnderRead(uint32_t n) { locks_.LockRecordUnderRead(n); }
  // The stored BLOB fields of the cursor's or the table's descriptors.
  std::vector<const TFieldDesc*> BlobFields(bool table_desc) const { return blobs_.BlobFields(table_desc); }

  // =========================================================================
  // State: the objects of the map at the top
  // =========================================================================

  TDataDirectory* directory_;
  TCursorOpenState open_state_;
  // Views of open_state_ under the names the concerns read them by; only
  // open_state_ changes them.
  const bool& open_ = open_state_.OpenView();
  TDataTable* const& table_ = open_state_.TableView();
  const bool& query_result_ = open_state_.QueryResultView();
  TCursorTableSlots table_slots_{*this, open_state_, remote_};

  // The server's request handlers clear it; SyncPosition sets it.
  bool synchronised_ = true;
  TCursorRecordBuffers buffers_;

  TCursorEvents events_;
  TCursorIndex index_;
  TCursorFilters filters_{*this, {open_state_, index_, key_rules_, range_, navigator_, remote_, locks_}};
  TCursorFieldSet field_set_{*this};
  TCursorDefaults defaults_{*this, field_set_};
  TCursorKeyRules key_rules_{*this, index_, field_set_};
  TCursorKeyRange range_{key_rules_};
  TCursorNavigator navigator_{*this, index_, key_rules_, range_};
  TCursorRemote remote_{*this,
                        {navigator_.MutableIndexPosition(), navigator_.MutableRecordPosition(),
                         navigator_.MutableBOF(), navigator_.MutableEOF()},
                        filters_.Set()};
  TCursorBlobs blobs_{*this, remote_, field_set_.Descriptors()};
  TCursorLocks locks_{*this, open_state_, remote_, filters_.Set()};
  TCursorTextIndex text_index_{*this, remote_};
  TAppendKeys append_keys_{*this};
  TEditIndexes edit_indexes_{*this, field_set_};

  // ----- Steps of open and close (cursor_lifecycle.cpp) -----
  void OpenLocal();
  void OpenRemote(bool use_current_reply);
  void CloseLocal();
  void ForgetClosedTable(std::exception_ptr failure);
  // The stored fields (cursor_field_set.h), as TCursorMaintenance grants them.
  std::vector<const TFieldDesc*> StoredFields() const { return field_set_.StoredFields(); }
};

inline TDataCursor& TCursorOperationCalls::OperationCursor() { return static_cast<TDataCursor&>(*this); }
inline const TDataCursor& TCursorOperationCalls::OperationCursor() const {
  return static_cast<const TDataCursor&>(*this);
}

}  // namespace vorlek
