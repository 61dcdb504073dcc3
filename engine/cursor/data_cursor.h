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
//   reading_      cursor_reading.h       reads of records, blocks and runs;   cursor_reading_calls.h
//                                        read-ahead (handed its parts:
//                                        TCursorReading::TParts)
//   editing_      cursor_editing.h       append, modify, cancel, delete with  cursor_editing_calls.h
//                                        their undo; keys an append collected,
//                                        the indexes as edits see them
//
// Who holds what. The editing coordinates nearly every concern above
// (buffers, index, position, defaults, filters, locks, BLOBs, words): it
// is handed them at construction (TCursorEditParts,
// cursor_editing.h), and the few steps that belong to the cursor itself
// through TCursorEditSite (cursor_edit_site.h), which the cursor implements
// privately. The reading (TCursorReading::TParts), the table slots
// (TCursorTableSlots::TParts, with a closed table's header through
// TClosedTableHeader), the full-text parameters (TCursorTextParams::TParts),
// the full-text index (TCursorTextIndex::TParts, the parameters among them;
// the index makes index 31 current through TCursorEditSite), the defaults
// and the key rules are handed their parts the same way, and raise through
// TCursorErrors (cursor_errors.h); the field set is handed the open state,
// the errors and the local table's view (below).
// The navigator (TCursorNavigator::TParts), the remote channel
// (TCursorRemote::TParts), the locks (TCursorLocks::TParts), the BLOBs
// (TCursorBlobs::TParts) and the filters (TCursorFilterParts) are handed
// their parts too; what the first four ask of the cursor itself (record
// loads and the read bracket for the navigator, which is built before the
// reading and the locks; the derived state after a change; the BLOB posts
// and index changes of a remote reply) goes through TCursorViewSite
// (cursor_view_site.h), which the cursor implements privately; the
// filters reach the reading, the full-text index and the index switch
// (TCursorFilterSite), and the table operations the steps of open, close
// and refresh (TCursorOperationSite), the same way;
// no concern is a friend of the cursor or of another. Members are declared
// below after every part they are handed, except the remote navigator,
// which is handed the remote channel: the channel writes the position the
// navigator keeps, so it comes after it.
// The filters' list (filter_set_) is a member of its own, so that the locks
// and the remote channel, which read it, are built before the filters,
// which read them.
//
// Local or remote. A cursor is made for a local or a remote session and
// stays so. Where a concern differs between the two, the cursor holds the
// implementation chosen when it is made (local_or_remote.h), and the
// concern's code never asks which it is:
//
//   concern  interface      local                remote
//   -------  -------------  -------------------  ------------------------------
//   locks_   TCursorLocks   TCursorLocalLocks    TCursorRemoteLocks
//                           (cursor_locks.h)     (cursor_remote_locks.h)
//   blobs_   TCursorBlobs   TCursorLocalBlobs    TCursorRemoteBlobs
//                           (cursor_blobs.h)     (cursor_remote_blobs.h)
//   navigator_ TCursorNavigator (the local one)  TCursorRemoteNavigator
//                           (cursor_navigator.h) (cursor_remote_navigator.h)
//     the remote navigator overrides the positioning operations; the
//     position it keeps is the one the server's replies write
//   table_slots_ TCursorTableSlots (the local one) TCursorRemoteTableSlots
//                           (cursor_table_slots.h, both)
//     the open table's header values are the ones the server reported
//   text_index_.Params() TCursorTextParams (the local one)
//                                                TCursorRemoteTextParams
//                           (cursor_text_params.h, both)
//     read from the server, never written
//   reading_ TCursorReading (the local one)      TCursorRemoteReading
//                           (cursor_reading.h)   (cursor_remote_reading.h)
//     the reads are requests; the read-ahead does nothing
//   editing_ TCursorEditing (the local one)      TCursorRemoteEditing
//                           (cursor_editing.h)   (cursor_remote_editing.h)
//     the writes are requests, run whole by the server
//   filters_ TCursorFilters (the local one)      TCursorRemoteFilters
//                           (cursor_filters.h)   (cursor_remote_filters.h)
//     the remote filters override adding, dropping and (de)activating with
//     requests, and the bitmap upkeep with nothing: the server keeps them
//   table_operations_       TCursorLocalTableOperations
//            TCursorTableOperations              TCursorRemoteTableOperations
//                           (cursor_table_operations.h)
//                                                (cursor_remote_table_operations.h)
//     the server's twin, open, close and refresh, and the one-call table
//     operations below: the steps where they part ways, or the whole work
//     after checks both make
//
// Callers above the cursor do not ask which it is either: a fast path asks
// Offers(capability) for what it uses (cursor_capability.h: filters planned
// here, stored images, the record count, the shared table, direct edits,
// the index known from the open, a live result's field map).
//
// Where only the table read differs, the concern is handed local_table_:
// the open table of a local cursor, a view that stays nullptr on a remote
// one (the field set's descriptors, the full-text index's upkeep).
//
// What the facade implements itself, in the files named at each section:
// open and close, the guards and event calls, keys and bookmarks, index
// selection, and the few calls a base interface of the table asks for (those
// marked override).
//
// A one-call operation is an object made for the call, taking the cursor
// (`TTableOptimize(*this).Run(...)`; the find local or remote, chosen as it
// is made and handed TCursorFindParts: cursor_find.cpp): cursor_find.h,
// cursor_definitions.h, cursor_tables.h, cursor_indexes.h and the passes
// table_*.h. The cursor's entry to each is a one-line call of
// TCursorOperationCalls (cursor_operation_calls.h), which the cursor
// inherits; for the index definitions and the passes it goes through
// table_operations_. Those but the find that need an internal go through
// TCursorMaintenance (cursor_maintenance.h), which names each internal it
// grants. Limits and read statuses are in cursor_constants.h.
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
#include "engine/cursor/cursor_blob_calls.h"
#include "engine/cursor/cursor_capability.h"
#include "engine/cursor/cursor_constants.h"
#include "engine/cursor/cursor_defaults.h"
#include "engine/cursor/cursor_edit_flags.h"
#include "engine/cursor/cursor_edit_site.h"
#include "engine/cursor/cursor_editing_calls.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/cursor/cursor_field_calls.h"
#include "engine/cursor/cursor_filter_calls.h"
#include "engine/cursor/cursor_filter_site.h"
#include "engine/cursor/cursor_find.h"
#include "engine/cursor/cursor_lock_calls.h"
#include "engine/cursor/cursor_navigation_calls.h"
#include "engine/cursor/cursor_operation_calls.h"
#include "engine/cursor/cursor_reading_calls.h"
#include "engine/cursor/cursor_record_calls.h"
#include "engine/cursor/cursor_remote.h"
#include "engine/cursor/cursor_remote_blobs.h"
#include "engine/cursor/cursor_remote_editing.h"
#include "engine/cursor/cursor_remote_filters.h"
#include "engine/cursor/cursor_remote_locks.h"
#include "engine/cursor/cursor_remote_navigator.h"
#include "engine/cursor/cursor_remote_reading.h"
#include "engine/cursor/cursor_remote_table_operations.h"
#include "engine/cursor/cursor_slot_calls.h"
#include "engine/cursor/cursor_state_calls.h"
#include "engine/cursor/cursor_text_calls.h"
#include "engine/cursor/cursor_view_site.h"
#include "engine/cursor/local_or_remote.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/recycled_blocks.h"
#include "engine/lib/records_bitmap.h"
#include "engine/lib/safe_object.h"

namespace vorlek {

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
                    public TCursorErrors,
                    private TCursorEditSite,
                    private TCursorViewSite,
                    private TCursorFilterSite,
                    private TCursorOperationSite,
                    private TClosedTableHeader,
                    public TCursorStateCalls<TDataCursor>,
                    public TCursorSlotCalls<TDataCursor>,
                    public TCursorFieldCalls<TDataCursor>,
                    public TCursorNavigationCalls<TDataCursor>,
                    public TCursorFilterCalls<TDataCursor>,
                    public TCursorLockCalls<TDataCursor>,
                    public TCursorBlobCalls<TDataCursor>,
                    public TCursorTextCalls<TDataCursor>,
                    public TCursorRecordCalls<TDataCursor>,
                    public TCursorReadingCalls<TDataCursor>,
                    public TCursorEditingCalls<TDataCursor>,
                    public TCursorOperationCalls {
  // The maintenance passes (table_*.cpp) reach the few internals they need
  // through this one class, each by name.
  friend class TCursorMaintenance;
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
  friend class TCursorReadingCalls<TDataCursor>;
  friend class TCursorEditingCalls<TDataCursor>;
  // The one-call operations reach the chosen table operations.
  friend class TCursorOperationCalls;

 public:
  // ----- Construction, names, open and close (cursor_lifecycle.cpp) -----
  // A closed, unnamed cursor registered with the directory. A remote session
  // creates the server's twin (REQUEST_CREATECURSOR) unless no_server_cursor
  // (a result cursor's handle comes in a statement reply).
  explicit TDataCursor(TDataDirectory& directory, bool no_server_cursor = false);
  // Closes, leaves the directory and (remote, not a query result) frees the
  // server's twin.
  ~TDataCursor() override;
  // Every statement makes a cursor for each table it reads and one for its
  // answer: their memory is kept for the next (recycled_blocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TDataCursor>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<TDataCursor>::Give(block, size); }

  // 10031 while open. A new name is stored as its base name: directory part
  // and the engine's data extension removed, cut to 60 characters.
  void SetTableName(std::string_view name);
  // The name messages show instead (base name as above); allowed while open.
  void SetDisplayName(std::string_view name);
  // The display name when set, else the table name.
  std::string GetTableName() const override;
  // The directory's display name.
  std::string GetDatabaseName() const override;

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
  // Asked at nearly every step and record. A cursor is made local or remote
  // (a remote one with its twin on the server) and stays what it was made.
  bool IsRemoteSession() const { return remote_session_; }
  // Whether a caller may take the fast path that needs capability
  // (cursor_capability.h), fixed when the cursor is made.
  bool Offers(TCursorCapability capability) const { return capabilities_.Has(capability); }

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
  // names given): cursor_errors.h.
  using TCursorErrors::RaiseCursorError;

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
  void SetIndexNumber(uint8_t index_number) override;
  // The definition of index number (a slot of the table or the full-text
  // index) as the current index would hold it, into into; 10022 for a slot
  // without an index, 10026 for a key too large.
  void DescribeIndex(uint8_t number, TCursorIndex& into) const override;

  // The column source of filter trees, the cursor as the context: binds a
  // column reference to the cursor's field (false when unknown), fills a
  // column node from the record image passed as data.
  static bool ResolveFilterColumn(void* cursor, TExpToken& node);
  static void ReadFilterColumn(void* cursor, void* record, TExpToken& node);

  // ----- Index selection and key range (cursor_navigation.cpp) -----
  void SwitchToIndex(uint8_t index_number) override;
  void SetIndexName(std::string_view name);
  uint8_t GetIndexCount() const;
  void SetIndexCount(uint8_t count);
  bool HasRecordIDPrimaryIndex() const;
  const TIndexDesc& GetIndexDesc(uint8_t index_number) const;
  void RefreshRangeState() override;
  // Recomputes the range bounds, the cached counts and the combined bitmap of
  // visible records from the active filters' bitmaps.
  void RefreshDerivedState() override;
  void ClearRangeKeys() override;
  void FreeIndexTree(int32_t page);
  void SetRangeActive(bool exclusive = false);

 private:
  // ----- The read bracket (cursor_navigation.cpp) -----
  // WithinRead (cursor_lock_calls.h) runs an operation inside it.
  void CheckOpenCursor() const;
  void ReleaseReadQuietly() noexcept;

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

  // ----- Record editing (the writes: cursor_editing_calls.h) -----
  // cursor_edit_flags.h says what each flag asks.
  using TAppendFlags = TCursorAppendFlags;
  using TModifyFlags = TCursorModifyFlags;
  // The steps a test's fault hook (SetEditFaultHook) sees.
  using TEditStep = TCursorEditing::TEditStep;
  using TEditFaultHook = TCursorEditing::TEditFaultHook;

 private:
  void LockRecordUnderRead(uint32_t n) { locks_.LockRecordUnderRead(n); }

  // =========================================================================
  // State: the objects of the map at the top
  // =========================================================================

  TDataDirectory* directory_;
  bool remote_session_ = false;
  const TCursorCapabilities capabilities_{TCursorCapabilities::Of(remote_session_)};
  TCursorOpenState open_state_;
  // Views of open_state_ under the names the concerns read them by; only
  // open_state_ changes them.
  const bool& open_ = open_state_.OpenView();
  TDataTable* const& table_ = open_state_.TableView();
  const bool& query_result_ = open_state_.QueryResultView();
  // The open table of a local cursor; a remote cursor's view stays nullptr
  // (its table has no files or descriptors of its own here).
  static constexpr TDataTable* kNoLocalTable = nullptr;
  TDataTable* const& local_table_ = remote_session_ ? kNoLocalTable : open_state_.TableView();
  TCursorFieldSet field_set_{*this, open_state_, local_table_};

  TCursorRecordBuffers buffers_;

  TCursorEvents events_;
  TCursorIndex index_;
  // The filters' list; the locks and the remote channel read it too.
  TFilterSet filter_set_{*this};
  TCursorKeyRules key_rules_{*this, index_, field_set_};
  TCursorKeyRange range_{key_rules_};
  TLocalOrRemote<TCursorNavigator, TCursorNavigator, TCursorRemoteNavigator> chosen_navigator_{
      remote_session_, [this] { return TCursorNavigator(NavigatorParts()); },
      [this] { return TCursorRemoteNavigator(NavigatorParts(), remote_); }};
  TCursorNavigator& navigator_ = chosen_navigator_.Chosen();
  TCursorRemote remote_{{*this, directory_->Session(), open_state_, field_set_, buffers_, events_, navigator_,
                         {navigator_.MutableIndexPosition(), navigator_.MutableRecordPosition(),
                          navigator_.MutableBOF(), navigator_.MutableEOF()},
                         filter_set_, *this}};
  TLocalOrRemote<TCursorTableSlots, TCursorTableSlots, TCursorRemoteTableSlots> chosen_table_slots_{
      remote_session_, [this] { return TCursorTableSlots({*this, *this, *this, open_state_, field_set_}); },
      [this] { return TCursorRemoteTableSlots({*this, *this, *this, open_state_, field_set_}, remote_); }};
  TCursorTableSlots& table_slots_ = chosen_table_slots_.Chosen();
  TCursorDefaults defaults_{*this, open_state_, table_slots_, directory_->Session(), field_set_};
  TLocalOrRemote<TCursorLocks, TCursorLocalLocks, TCursorRemoteLocks> chosen_locks_{
      remote_session_, [this] { return TCursorLocalLocks(LockParts()); },
      [this] { return TCursorRemoteLocks(LockParts(), remote_); }};
  TCursorLocks& locks_ = chosen_locks_.Chosen();
  TLocalOrRemote<TCursorBlobs, TCursorLocalBlobs, TCursorRemoteBlobs> chosen_blobs_{
      remote_session_, [this] { return TCursorLocalBlobs(BlobParts()); },
      [this] { return TCursorRemoteBlobs(BlobParts(), remote_); }};
  TCursorBlobs& blobs_ = chosen_blobs_.Chosen();
  TLocalOrRemote<TCursorFilters, TCursorFilters, TCursorRemoteFilters> chosen_filters_{
      remote_session_, [this] { return TCursorFilters(FilterParts(), filter_set_); },
      [this] { return TCursorRemoteFilters(FilterParts(), filter_set_, remote_); }};
  TCursorFilters& filters_ = chosen_filters_.Chosen();
  TLocalOrRemote<TCursorTextParams, TCursorTextParams, TCursorRemoteTextParams> chosen_text_params_{
      remote_session_, [this] { return TCursorTextParams({*this, *this, open_state_, locks_}); },
      [this] { return TCursorRemoteTextParams({*this, *this, open_state_, locks_}, remote_); }};
  TCursorTextIndex text_index_{{chosen_text_params_.Chosen(),
                                *this,
                                open_state_,
                                local_table_,
                                *this,
                                index_,
                                navigator_.MutableCurrentKey(),
                                *this,
                                key_rules_,
                                field_set_,
                                blobs_,
                                filters_}};
  TLocalOrRemote<TCursorReading, TCursorReading, TCursorRemoteReading> chosen_reading_{
      remote_session_, [this] { return TCursorReading(ReadingParts()); },
      [this] { return TCursorRemoteReading(ReadingParts(), remote_); }};
  TCursorReading& reading_ = chosen_reading_.Chosen();
  TLocalOrRemote<TCursorEditing, TCursorEditing, TCursorRemoteEditing> chosen_editing_{
      remote_session_, [this] { return TCursorEditing(EditParts()); },
      [this] { return TCursorRemoteEditing(EditParts(), remote_); }};
  TCursorEditing& editing_ = chosen_editing_.Chosen();

  TCursorReading::TParts ReadingParts() {
    return {*this,      *this,     directory_->Session(), buffers_, open_state_, table_slots_, field_set_,
            navigator_, index_,    range_,                filters_, locks_,      blobs_};
  }
  TCursorEditParts EditParts() {
    return {*this,      *this,   *this,      *this,     directory_->Session(), open_state_, table_slots_,
            buffers_,   reading_, index_,    filters_,  field_set_,            defaults_,   key_rules_,
            navigator_, blobs_,  locks_,     text_index_};
  }
  TLocalOrRemote<TCursorTableOperations, TCursorLocalTableOperations, TCursorRemoteTableOperations>
      chosen_table_operations_{remote_session_, [this] { return TCursorLocalTableOperations(*this, OperationParts()); },
                               [this] { return TCursorRemoteTableOperations(*this, OperationParts(), remote_); }};
  TCursorTableOperations& table_operations_ = chosen_table_operations_.Chosen();

  // ----- Steps of open and close (cursor_lifecycle.cpp) -----
  // What the table operations ask of the cursor itself
  // (cursor_operation_site.h): the steps of open, close (those before the
  // table goes back, the first failure kept in failure) and refresh, which
  // they pick, and the open of a table just created (cursor_tables.cpp).
  void OpenLocal() override;
  void OpenRemote(bool use_current_reply) override;
  void CloseLocal();
  void CloseLocalSteps(std::exception_ptr& failure) override;
  void CloseRemoteSteps(std::exception_ptr& failure) override;
  void RefreshLocal() override;
  void OpenCreatedTable() override;
  TCursorOperationParts OperationParts() { return {*this, open_state_, field_set_, text_index_.Params()}; }
  // Writes changed full-text parameters at close; those held over an
  // emptying as a durable group of their own.
  void SaveTextIndexParamsAtClose();
  void ForgetClosedTable(std::exception_ptr failure);
  // What the editing asks of the cursor itself (cursor_edit_site.h).
  void EmptyTableAfterFailedLoad() override { EmptyTable(); }
  // What the navigator, the locks and the remote channel ask of the cursor
  // itself (cursor_view_site.h).
  TCursorNavigator::TParts NavigatorParts() {
    return {*this, *this, *this, open_state_, field_set_, buffers_, index_, key_rules_, range_};
  }
  TCursorLocks::TParts LockParts() {
    return {open_state_, filter_set_, navigator_, directory_->Session(), *this};
  }
  TCursorBlobs::TParts BlobParts() { return {*this, *this, open_state_, field_set_, table_slots_, locks_}; }
  void LoadRecordAtPosition(uint8_t direction, bool stepping) override { reading_.LoadCurrentRecord(direction, stepping); }
  bool IsLiveRecordSlot(uint32_t n, uint8_t direction) override { return reading_.IsLiveSlot(n, direction); }
  void VisitLiveSlots(const std::vector<uint32_t>& numbers,
                      const std::function<void(uint32_t n, TRecord& slot)>& visit) override {
    reading_.VisitRecordSlots(numbers, visit);
  }
  TReadStatus StepOneRecord(bool forward) override {
    return forward ? reading_.GetNextRecord(nullptr) : reading_.GetPriorRecord(nullptr);
  }
  void PostOpenBlobs(uint8_t* record) override { blobs_.PutOpenBlobs(record, false); }
  bool SendModifiedBlobs() override { return blobs_.SaveModifiedBlobs(); }
  void ReleasePostedBlobs(const uint8_t* record) override { blobs_.ReleasePostedRemoteBlobs(record); }
  void ForgetIndexSlot(uint8_t slot) override { RemoveIndexNumber(slot, false, false); }
  void BeginReadBracket(TReadBracketStart start) override;
  void EndReadBracket() override { locks_.EndRead(); }
  void EndReadBracketQuietly() noexcept override { ReleaseReadQuietly(); }
  // What the table slots ask of a closed cursor (cursor_table_slots.h).
  void ReadClosedDataHeader(TTableFileHeader::TImage& header) override { GetDataHeader(header); }
  // What the filters are handed, local or remote.
  TCursorFilterParts FilterParts() {
    return {*this,   *this,     *this,  open_state_, field_set_, table_slots_,
            index_,  key_rules_, range_, navigator_,  locks_,     blobs_};
  }
  // What the filters ask of the cursor itself (cursor_filter_site.h).
  TCursorReading& Reading() override { return reading_; }
  bool IsTextIndexed(uint16_t field_number) const override { return text_index_.IsTextIndexedField(field_number); }
  void SearchTextIndex(uint16_t field_number, std::string_view column_name, std::string_view words,
                       TRecordsBitmap& bitmap) override {
    text_index_.TextSearchToBitmap(field_number, column_name, words, bitmap);
  }
  // What a search is handed (cursor_find.h).
  TCursorFindParts FindParts() { return {open_state_, locks_, navigator_, buffers_.Current(), remote_}; }
};

inline TDataCursor& TCursorOperationCalls::OperationCursor() { return static_cast<TDataCursor&>(*this); }
inline TCursorTableOperations& TCursorOperationCalls::TableOperations() {
  return static_cast<TDataCursor&>(*this).table_operations_;
}
inline const TDataCursor& TCursorOperationCalls::OperationCursor() const {
  return static_cast<const TDataCursor&>(*this);
}

}  // namespace vorlek
