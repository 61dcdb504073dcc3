#pragma once
// The cursor: one view of one table of one database directory, through which
// every record, key, range, filter, BLOB and maintenance operation of the
// engine passes. Locally it works on its directory's shared TDataTable; on a
// remote session each operation goes to its twin on the server (named by
// RemoteHandle) through the remote channel.
//
// TDataCursor is a composition: it holds one object per concern, each with
// its own header and invariants, and its methods mostly forward to the right
// one. Each section below names the file that implements it.
//
//   header                objects held             what they hold
//   --------------------  -----------------------  ---------------------------
//   cursor_open_state.h   open_state_              names, open options, state
//                                                  switches, the table held
//   cursor_table_slots.h  table_slots_             data header values, the
//                                                  record and BLOB-block slots
//   cursor_events.h       events_                  the event slots
//   cursor_field_set.h    field_set_               descriptors, record layout,
//                                                  collation, field values
//   cursor_index.h        index_, key_rules_       the current index, its keys
//   cursor_key_range.h    range_                   its key range
//   cursor_navigator.h    navigator_               position, BOF/EOF, visible
//                                                  records, every step
//   cursor_filters.h      filters_                 filters, bitmaps, planner,
//                                                  range scans
//   cursor_remote.h       remote_                  requests, replies, what the
//                                                  server last reported
//   cursor_blobs.h        blobs_                   open BLOBs, BLOB chains
//   cursor_locks.h        locks_                   change counters, read and
//                                                  write brackets, locks, flush
//   cursor_text_index.h   text_index_              full-text index and its
//                                                  parameters
//   append_keys.h         append_keys_             keys an append collected
//   edit_indexes.h        edit_indexes_            the indexes as edits see them
//
// Operations made for one call on a cursor (`TCursorFind(*this).Find(...)`),
// each in its own header: cursor_find.h, cursor_definitions.h,
// cursor_tables.h, cursor_indexes.h and the passes table_*.h. Those that
// need an internal derive from TCursorMaintenance (cursor_maintenance.h),
// which names each internal it grants. Limits and read statuses are in
// cursor_constants.h.
//
// A new concern that keeps state between calls becomes an object in its own
// file pair, held below, with a row above and a section of forwards; one that
// runs for one call is a class of its own taking the cursor, with a named
// member of TCursorMaintenance for any internal it needs (never a friend).
//
// A cursor is used by one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/blob_buffer.h"
#include "engine/core/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/index_desc.h"
#include "engine/core/index_file.h"
#include "engine/core/record_image.h"
#include "engine/core/table_file_header.h"
#include "engine/core/table_services.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/locale_string_list.h"
#include "engine/lib/md5.h"
#include "engine/lib/method_pointer.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_constants.h"
#include "engine/cursor/cursor_edit_flags.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index.h"
#include "engine/cursor/cursor_key_range.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_position.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_remote.h"
#include "engine/cursor/cursor_table_slots.h"
#include "engine/cursor/append_keys.h"
#include "engine/cursor/edit_indexes.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/filter_set.h"
#include "engine/cursor/maintenance_options.h"
#include "engine/lib/records_bitmap.h"
#include "engine/lib/safe_object.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

struct TIndexPosition;
class TPreparedInsert;
class TIndexTree;

class TDataCursor;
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
                    public TDeferredTextKeys {
  // The maintenance passes (table_*.cpp) reach the few internals they need
  // through this one class, each by name.
  friend class TCursorMaintenance;
  // The navigator runs its operations inside the cursor's read bracket and
  // loads records through the reading's slot checks.
  friend class TCursorNavigator;

 public:
  // =========================================================================
  // Construction, names, open and close (cursor_lifecycle.cpp)
  // =========================================================================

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
  const std::string& TableNameValue() const { return open_state_.TableName(); }
  const std::string& DisplayNameValue() const { return open_state_.DisplayName(); }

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
  // The open table; only while open.
  TDataTable& Table() const { return *open_state_.Table(); }
  TDataTable* TablePointer() const { return open_state_.Table(); }
  bool IsRemoteSession() const;
  uint32_t RemoteHandle() const { return remote_.Handle(); }
  void SetRemoteHandle(uint32_t handle) { remote_.SetHandle(handle); }

  // Open options and state switches (cursor_open_state.h says what each is).
  bool IsOpen() const { return open_state_.IsOpen(); }
  bool Exclusive() const { return open_state_.Exclusive(); }
  void SetExclusive(bool exclusive) { open_state_.SetExclusive(exclusive); }
  // For an exclusive table that only this cursor uses (a statement's private
  // answer): its close keeps the table's files open, so that the next open,
  // or the open right after CreateTable, costs no file open. Turned off on a
  // closed cursor, the files kept open are closed.
  void SetKeepFilesOpen(bool keep);
  bool ReadOnly() const { return open_state_.ReadOnly(); }
  void SetReadOnly(bool read_only) { open_state_.SetReadOnly(read_only); }
  bool TableReadOnly() const { return open_state_.TableReadOnly(); }
  bool QueryResult() const { return open_state_.QueryResult(); }
  bool SecondResult() const { return open_state_.SecondResult(); }
  void SetResultFlags(bool query_result, bool second_result) { open_state_.SetResultFlags(query_result, second_result); }
  const TCursorOpenOptions& OpenOptions() const { return open_state_.Options(); }
  void SetOpenOptions(const TCursorOpenOptions& options) { open_state_.SetOptions(options); }
  // Leaves the cursor on no record (as an empty view stands), so that a
  // refresh has no record to find again; the next read finds its start.
  void ForgetPosition() { navigator_.SetNoCurrentRecord(); }
  bool NoPosition() const { return open_state_.NoPosition(); }
  void SetNoPosition(bool no_position) { open_state_.SetNoPosition(no_position); }
  bool KeepDeletedSlots() const { return open_state_.KeepDeletedSlots(); }
  void SetKeepDeletedSlots(bool keep) { open_state_.SetKeepDeletedSlots(keep); }
  bool KeepRecordIDs() const { return open_state_.KeepRecordIDs(); }
  void SetKeepRecordIDs(bool keep) { open_state_.SetKeepRecordIDs(keep); }
  bool ReloadMode() const { return open_state_.ReloadMode(); }
  void SetReloadMode(bool reload) { open_state_.SetReloadMode(reload); }
  bool InTrigger() const override { return open_state_.InTrigger(); }
  void SetInTrigger(bool in_trigger) override { open_state_.SetInTrigger(in_trigger); }

  // =========================================================================
  // Guards and events (cursor_lifecycle.cpp; the slots: cursor_events.h)
  // =========================================================================

  // 10253 unless the cursor opens its table exclusively.
  void CheckExclusive() const;
  // 11013 for a read-only cursor.
  void CheckWritable() const;
  // 10031 while open.
  void CheckClosed() const;
  // Raises code with the cursor's table and database names (and the extra
  // names given).
  [[noreturn]] void RaiseCursorError(TErrorCode code, TErrorNames names = {}) const;

  void SetSteppedProgressEvent(TCursorSteppedProgressEvent event) { events_.stepped_progress = event; }
  void SetRepairLogEvent(TCursorLogEvent event) { events_.repair_log = event; }
  void SetProgressEvent(TCursorProgressEvent event) { events_.progress = event; }
  void SetDataLossEvent(TCursorDataLossEvent event) { events_.data_loss = event; }
  TCursorSteppedProgressEvent SteppedProgressEvent() const { return events_.stepped_progress; }
  TCursorLogEvent RepairLogEvent() const { return events_.repair_log; }
  TCursorProgressEvent ProgressEvent() const { return events_.progress; }
  TCursorDataLossEvent DataLossEvent() const { return events_.data_loss; }
  // Each calls its slot when assigned and does nothing otherwise.
  void DoSteppedProgress(std::string_view text, uint16_t percent);
  void DoRepairLog(std::string_view text) override;
  void DoProgress(uint16_t percent);
  void DoDataLoss(TDataLossCause cause, std::string_view text, bool& continue_operation, bool& stop_asking);
  // 100 div the session's ProgressSteps, 100 when that is 0.
  uint16_t GetProgressStep() const;
  // Sets the data half of every assigned event slot and of every callback
  // filter; the directory hands its new event data to its cursors this way.
  void RebindEventData(void* data);
  void SetEventData(void* data) override { RebindEventData(data); }

  // =========================================================================
  // The table's data header and slots (cursor_table_slots.h): forwards
  // =========================================================================

  int32_t GetLastRecordID() { return table_slots_.GetLastRecordID(); }
  void SetLastRecordID(int32_t record_id) { table_slots_.SetLastRecordID(record_id); }
  int32_t NextRecordID() { return table_slots_.NextRecordID(); }
  int32_t GetLastAutoInc() { return table_slots_.GetLastAutoInc(); }
  void SetLastAutoInc(int32_t value) { table_slots_.SetLastAutoInc(value); }
  int32_t NextBlobStamp() { return table_slots_.NextBlobStamp(); }
  int32_t GetBlobBlockSize() { return table_slots_.GetBlobBlockSize(); }
  int32_t GetBlobBlockPayload() { return table_slots_.GetBlobBlockPayload(); }
  int32_t GetIndexPageSize() { return table_slots_.GetIndexPageSize(); }
  int32_t GetIndexPagePayload() { return table_slots_.GetIndexPagePayload(); }
  uint32_t GetLocaleID() { return table_slots_.GetLocaleID(); }
  uint16_t GetUserMajorVersion() { return table_slots_.GetUserMajorVersion(); }
  uint16_t GetUserMinorVersion() { return table_slots_.GetUserMinorVersion(); }
  std::string GetDescription() { return table_slots_.GetDescription(); }
  bool IsEncrypted() { return table_slots_.IsEncrypted(); }
  int32_t GetTableRecordCount() const { return table_slots_.GetTableRecordCount(); }
  void SetTableRecordCount(int32_t count) { table_slots_.SetTableRecordCount(count); }
  uint32_t GetPhysicalRecordCount() const { return table_slots_.GetPhysicalRecordCount(); }
  uint32_t BlobBlocksFor(uint32_t length) { return table_slots_.BlobBlocksFor(length); }

  int32_t GetFreeRecord() { return table_slots_.GetFreeRecord(); }
  void SetFreeRecord(int32_t head) { table_slots_.SetFreeRecord(head); }
  uint32_t AllocateRecordSlot(uint8_t* record) { return table_slots_.AllocateRecordSlot(record); }
  void FreeRecordSlot(TRecord& record) { table_slots_.FreeRecordSlot(record); }
  [[nodiscard]] TRecord* GetRecordBuffer(uint32_t number, uint8_t direction = kReadNoAhead, bool set_link = false) {
    return table_slots_.GetRecordBuffer(number, direction, set_link);
  }
  void ReleaseRecordBuffer(TRecord* record) { table_slots_.ReleaseRecordBuffer(record); }

  int32_t GetFreeBlobBlock() { return table_slots_.GetFreeBlobBlock(); }
  void SetFreeBlobBlock(int32_t head) { table_slots_.SetFreeBlobBlock(head); }
  TPinnedBlock AllocateBlobBlock() { return table_slots_.AllocateBlobBlock(); }
  void FreeBlobBlock(TBlock& block) { table_slots_.FreeBlobBlock(block); }
  TPinnedBlock GetBlobBlock(int64_t number) { return table_slots_.GetBlobBlock(number); }
  void ReleaseBlobBlock(TPinnedBlock& block) { block.Release(); }

  // The record header of a record image (record_image.h).
  static uint8_t GetRecordStatus(const uint8_t* record) { return vorlek::GetRecordStatus(record); }
  static void SetRecordStatus(uint8_t* record, uint8_t status) { vorlek::SetRecordStatus(record, status); }
  static int32_t GetNextFree(const uint8_t* record) { return GetRecordLink(record); }
  static void SetNextFree(uint8_t* record, int32_t next) { SetRecordLink(record, next); }
  static int32_t GetRecordID(const uint8_t* record) { return vorlek::GetRecordID(record); }
  static void SetRecordID(uint8_t* record, int32_t record_id) { vorlek::SetRecordID(record, record_id); }
  static TMD5Digest GetRecordHash(const uint8_t* record) { return vorlek::GetRecordHash(record); }
  static void SetRecordHash(uint8_t* record, const TMD5Digest& hash) { vorlek::SetRecordHash(record, hash); }

  // =========================================================================
  // Full-text parameters (cursor_text_params.h/.cpp): forwards
  // =========================================================================
  // Stored per table in a chain of raw pages (type 4) of the index file whose
  // first page is the data page of slot 31; loaded once per open cursor on
  // first use, written back at close when changed.

  void LoadTextIndexParams() { text_index_.Params().Load(); }
  const TLocaleStringList& GetStopWords() { return text_index_.Params().StopWords(); }
  const TCharSet& GetSpaceChars() { return text_index_.Params().SpaceChars(); }
  const TCharSet& GetIncludeChars() { return text_index_.Params().IncludeChars(); }
  // Replaces the list and the sets and marks them changed.
  void SetTextIndexParams(const TLocaleStringList& stop_words, const TCharSet& space_chars,
                          const TCharSet& include_chars) {
    text_index_.Params().Set(stop_words, space_chars, include_chars);
  }
  // Writes changed parameters into the page chain (started when missing).
  void SaveTextIndexParams() { text_index_.Params().Save(); }
  bool TextIndexParamsChanged() const { return text_index_.Params().Changed(); }

  // =========================================================================
  // Remote plumbing (cursor_remote.h/.cpp): forwards
  // =========================================================================
  // Every request of a remote cursor is built, sent and read back by its
  // remote channel (remote_); the header says how every request runs. The
  // cursor's own operations forward their remote branch there in one line.
  // What stays here is what the SQL layer's statement replies and the
  // BLOB post of a write use.

  // Starts the request a write's BLOB values go into.
  void SetRequestCode(uint16_t code) { remote_.SetRequestCode(code); }
  // The cursor state in the current reply.
  void ReadRemoteCursorState() { remote_.ReadCursorState(); }
  // A result cursor's handle, table name, Exclusive byte, one open option
  // byte and the two result flags, from the current reply.
  void ReadRemoteTableInfo();

  // =========================================================================
  // Fields and field descriptors (cursor_field_set.h/.cpp): forwards
  // =========================================================================
  // The field set (field_set_) says how fields are numbered and named, what
  // each operation does and raises.

  uint16_t GetFieldCount() const { return field_set_.GetFieldCount(); }
  uint16_t GetRecordSize() const { return field_set_.GetRecordSize(); }
  // The open table's (remote: as the server reported it); 0 when closed.
  uint16_t GetBlobFieldCount() const;
  bool HasConstraints() const { return field_set_.HasConstraints(); }
  bool HasDefaults() const { return field_set_.HasDefaults(); }
  bool HasAutoIncField() const { return field_set_.HasAutoIncField(); }
  bool HasComputedFields() const { return field_set_.HasComputedFields(); }
  const TFieldDesc& GetFieldDesc(uint16_t field_number) const { return field_set_.GetFieldDesc(field_number); }
  const TFieldDesc& GetFieldDescChecked(uint16_t position) const { return field_set_.GetFieldDescChecked(position); }
  const TFieldDesc& GetTableFieldDesc(uint16_t field_number) const {
    return field_set_.GetTableFieldDesc(field_number);
  }
  void SetTableFieldDesc(uint16_t field_number, const TFieldDesc& desc) {
    field_set_.SetTableFieldDesc(field_number, desc);
  }
  const TFieldDesc& FindField(std::string_view name) const { return field_set_.FindField(name); }
  bool FieldExists(std::string_view name) const { return field_set_.FieldExists(name); }
  const TFieldDesc* FindFieldDescByName(std::string_view name) const { return field_set_.FindFieldDescByName(name); }
  const TFieldDesc* FindTableFieldDesc(std::string_view name) const { return field_set_.FindTableFieldDesc(name); }
  uint16_t GetTableFieldNumber(std::string_view name) const { return field_set_.GetTableFieldNumber(name); }
  bool DescriptorsByNumber() const { return field_set_.DescriptorsByNumber(); }
  void SetDescriptorsByNumber(bool by_number) { field_set_.SetDescriptorsByNumber(by_number); }
  void GetField(uint16_t field_number, const uint8_t* record, bool& is_null, void* value) const {
    field_set_.GetField(field_number, record, is_null, value);
  }
  void GetTableField(uint16_t field_number, const uint8_t* record, bool& is_null, void* value) const {
    field_set_.GetTableField(field_number, record, is_null, value);
  }
  void PutField(uint16_t field_number, uint8_t* record, bool is_null, bool force, const void* value) {
    field_set_.PutField(field_number, record, is_null, force, value);
  }
  void PutTableField(uint16_t field_number, uint8_t* record, bool is_null, bool force, const void* value) {
    field_set_.PutTableField(field_number, record, is_null, force, value);
  }
  void ComputeFields(uint8_t* record) { field_set_.ComputeFields(record); }
  void GetFieldBytes(uint16_t field_number, const uint8_t* record, uint8_t* slot, bool table_desc = false) {
    field_set_.GetFieldBytes(field_number, record, slot, table_desc);
  }
  void PutFieldBytes(uint16_t field_number, uint8_t* record, const uint8_t* slot, bool table_desc = false) {
    field_set_.PutFieldBytes(field_number, record, slot, table_desc);
  }
  void SetComputedFieldEvaluator(TComputedFieldEvaluator* evaluator) {
    field_set_.SetComputedFieldEvaluator(evaluator);
  }
  void ClearRecordBuffer(uint8_t* record) const { field_set_.ClearRecordBuffer(record); }
  TMD5Digest ComputeRecordHash(const uint8_t* record) const { return field_set_.ComputeRecordHash(record); }
  // The locale of the table's collation (0 = byte order) and its sort table.
  uint32_t CollationLocale() const { return field_set_.CollationLocale(); }
  bool HasCollation() const { return field_set_.HasCollation(); }
  const TSortTable& SortTable() const { return field_set_.SortTable(); }

  // =========================================================================
  // Keys and bookmarks (cursor_fields.cpp; key rules: cursor_index.h/.cpp)
  // =========================================================================

  // Takes the definition of index number (0..30, 31 full-text, 255 natural
  // order clears it) into the cursor: descriptor fields, key size, key field
  // descriptors and descending flags. Range and filters are not touched.
  void SetIndexNumber(uint8_t index_number);
  const TCursorIndex& CurrentIndex() const { return index_; }
  // The definition of index number (a slot of the table or the full-text
  // index) as the current index would hold it, into into; 10022 for a slot
  // without an index, 10026 for a key too large.
  void DescribeIndex(uint8_t number, TCursorIndex& into) const;
  uint8_t CurrentIndexNumber() const { return index_.number; }
  bool IsNaturalOrder() const { return index_.number == kNaturalOrder; }

  // The keys of the current index (key_rules_), as cursor_index.h says.
  void BuildKey(const uint8_t* record, uint8_t* key) { key_rules_.BuildKey(record, key); }
  int CompareKeys(const uint8_t* a, const uint8_t* b, uint32_t length) const {
    return key_rules_.CompareKeys(a, b, length);
  }
  bool KeysCompareBytewise() const { return key_rules_.KeysCompareBytewise(); }
  uint64_t KeyOrderPrefix(const uint8_t* key) const { return key_rules_.KeyOrderPrefix(key); }

  // 4 in natural order, else the current index's key size.
  uint32_t GetBookmarkSize() const;
  // The current key image (zeros without a current key), or in natural order
  // the physical record number; remote: the cached one.
  void GetBookmark(uint8_t* bookmark) const;
  void ClearBookmark(uint8_t* bookmark) const;
  // Natural order: signed 32-bit numbers; else CompareKeys over the key size.
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
  // The current key image (the index position's); empty without one.
  const std::vector<uint8_t>& CurrentKey() const { return navigator_.CurrentKey(); }
  std::vector<uint8_t>& MutableCurrentKey() { return navigator_.MutableCurrentKey(); }

  // =========================================================================
  // Index selection and key range (cursor_navigation.cpp)
  // =========================================================================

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
  // The key range of the current index: each end a key compared over its
  // own length (a partial key), length 0 an open end. SetRangeActive puts
  // the range in use (exclusive: keys equal to an end are outside) and
  // computes its bounds; positioning is the caller's. ClearRangeKeys ends it.
  void SetRangeStartKey(const uint8_t* key, uint32_t length) { range_.SetStartKey(key, length); }
  void SetRangeEndKey(const uint8_t* key, uint32_t length) { range_.SetEndKey(key, length); }
  void SetRangeActive(bool exclusive = false);
  bool RangeActive() const { return range_.Active(); }
  // Keeps the current index (definition and key) and puts it back on exit:
  // the planner, the range scans and the full-text upkeep switch indexes
  // while the position stays in its own order.
  struct TIndexKeeper {
    explicit TIndexKeeper(TDataCursor& keeper_cursor)
        : cursor(keeper_cursor), index(keeper_cursor.index_), key(keeper_cursor.navigator_.CurrentKey()) {}
    ~TIndexKeeper() {
      cursor.index_ = index;
      cursor.navigator_.MutableCurrentKey() = key;
    }
    TIndexKeeper(const TIndexKeeper&) = delete;
    TIndexKeeper& operator=(const TIndexKeeper&) = delete;
    TDataCursor& cursor;
    TCursorIndex index;
    std::vector<uint8_t> key;
  };

  // =========================================================================
  // Position and navigation (cursor_navigator.h/.cpp): forwards
  // =========================================================================
  // The navigator (navigator_) says what a position is and what each
  // operation does.

  void SetToBegin() { navigator_.SetToBegin(); }
  void SetToEnd() { navigator_.SetToEnd(); }
  void SetBeforeFirst() { navigator_.SetBeforeFirst(); }
  bool SetToRecordNumber(uint32_t n) { return navigator_.SetToRecordNumber(n); }
  void SetToPhysicalRecord(uint32_t record_number) { navigator_.SetToPhysicalRecord(record_number); }
  bool SetToBookmark(const uint8_t* bookmark, bool nearest, bool no_refresh) {
    return navigator_.SetToBookmark(bookmark, nearest, no_refresh);
  }
  void SyncPosition(const uint8_t* bookmark, bool bof, bool eof) { navigator_.SyncPosition(bookmark, bof, eof); }
  void MoveBy(int32_t n) { navigator_.MoveBy(n); }
  void Reposition(const TIndexPosition* known = nullptr) { navigator_.Reposition(known); }
  void SettleOnVisible(uint8_t direction) { navigator_.SettleOnVisible(direction); }
  uint32_t GetRecordNumber() { return navigator_.GetRecordNumber(); }
  uint32_t GetPhysicalRecordNumber() const { return navigator_.RecordPosition().record_number; }
  bool IsBOF() const { return navigator_.IsBOF(); }
  bool IsEOF() const { return navigator_.IsEOF(); }
  const TCursorPosition& IndexPosition() const { return navigator_.IndexPosition(); }
  const TCursorPosition& RecordPosition() const { return navigator_.RecordPosition(); }
  uint32_t GetRecordCount() { return navigator_.GetRecordCount(); }
  uint32_t CountKeysBetween(uint32_t n, uint8_t direction) { return navigator_.CountKeysBetween(n, direction); }
  uint32_t CursorReadAhead(uint8_t direction) override { return navigator_.CursorReadAhead(direction); }
  void SetVisibleRecords(const TRecordsBitmap& bitmap) { navigator_.SetVisibleRecords(bitmap); }

 private:
  // ----- The read bracket (cursor_navigation.cpp) -----

  void CheckOpenCursor() const;
  void ReleaseReadQuietly() noexcept;
  // Runs body inside the read bracket of an operation (RefreshView unless
  // told not to refresh, EndRead), releasing the read lock on every path.
  template <class Body>
  void WithinRead(Body&& body, bool refresh = true) {
    try {
      if (refresh) RefreshView();
      body();
    } catch (...) {
      ReleaseReadQuietly();
      throw;
    }
    EndRead();
  }

  // Forward while the current record came from a forward scan step: the
  // BLOBs of the records that follow it were appended after its own, so a
  // miss in the BLOB file reads the blocks after the wanted one in one run
  // (and under one change check) instead of one read and one check per
  // record.
  uint8_t blob_scan_direction_ = kReadNoAhead;

 public:

  // =========================================================================
  // Reading and record blocks (cursor_reading.cpp)
  // =========================================================================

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
  // After the current record missed the cache on a step in index order:
  // reads the records of the leaf's next entries in that direction (up to
  // the data file's read-ahead limit) into the cache.
  void ReadAheadInKeyOrder(uint8_t direction);
  // Before record n of a filtered view in natural order is read on a step:
  // when it is not cached, reads it and the view's next visible records in
  // that direction (up to the data file's read-ahead limit) with one batch,
  // under one change check. The records of a selective filter lie far
  // apart: one read, and one check, each would cost a system call or three
  // per record.
  void ReadAheadVisible(uint32_t n, uint8_t direction);
  // The same for the set records of any bitmap (a scan of known candidates).
  void ReadAheadSetBits(const TRecordsBitmap& records, uint32_t n, uint8_t direction);
  // A pass through the physical slots in file order (index fill, rebuild,
  // verify, restructure): when slot n is not cached, it and the slots after
  // it up to last (at most the read-ahead limit) come in one transfer, under
  // one change check, instead of one read per slot.
  void ReadSlotsAhead(uint32_t n, uint32_t last);
  // A walk of a listed set of records (ReadListedRecord): the uncached ones
  // of numbers[from..], at most the read-ahead limit, come in one batch under
  // one change check. -> the end of the numbers the batch covered.
  size_t ReadListedAhead(const std::vector<uint32_t>& numbers, size_t from);
  void ReadAfterPositioning(uint8_t mode);
  void ReadPhysicalRecord(uint32_t n);
  // Status 0 does nothing; any other is raised with the extra text and the
  // cursor's names.
  void RaiseStatus(TReadStatus status, std::string_view extra = {}) const;
  // The current record image (record size bytes; empty while closed).
  const std::vector<uint8_t>& CurrentRecord() const { return current_record_; }
  uint16_t ReadAhead() const { return read_ahead_; }
  void SetReadAhead(uint16_t count) { read_ahead_ = count; }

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

  // A record slot through the cache; when the change check keeps it back it
  // is tried again, at last without the check. Never nullptr.
  TRecord* FetchRecordSlot(uint32_t n, uint8_t direction);
  // Brings the records of numbers (ascending) into the cache, at most the
  // data file's read-ahead limit per batch read, and calls visit(n, slot)
  // for each in turn (slot pinned for the call only). A set of scattered
  // records is read as batches of those records alone: a run read from each
  // would load the records between them as well.
  void VisitRecordSlots(const std::vector<uint32_t>& numbers,
                        const std::function<void(uint32_t n, TRecord& slot)>& visit);
  bool IsLiveSlot(uint32_t n, uint8_t direction);
  // 8709, 8705, 8706 or 0 from BOF and EOF.
  TReadStatus PositionStatus() const;
  // The current record into buffer for status 0, else zeros.
  void CopyCurrentRecord(TReadStatus status, uint8_t* buffer) const;
  // The lock branch of GetCurrentRecord: 8708 unless the record under the
  // position is still the version seen (its RecordHash and RecordID).
  void CheckRecordForEdit(const uint8_t* seen);
  // A BLOB field of the current record into a new open BLOB of the copy.
  void CloneBlobValue(uint16_t field_number, uint8_t* copy);
  // bookmarks nullptr: the records alone.
  TReadStatus FillBlock(bool forward, uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  // A run of ReadNextRecordRun stepped along the current index, whose every
  // key is visible (no range, no bitmap, no filtered keys): the run's keys
  // are stepped first and its records then copied together, neighbours on
  // disk in one transfer. The cursor ends on the run's last record, as that
  // many steps leave it. False when the view is not such a walk.
  bool StepsEveryKey() const;
  TReadStatus FillRunInKeyOrder(uint32_t& count, uint8_t* records, bool past_cache);
  // A run of ReadNextRecordRun in physical order, standing on a slot: each
  // slot the steps would visit is fetched once, where a step fetches it to
  // test it and again to read it. The cursor ends on the run's last record.
  // past_cache: slots not in the cache are copied from the file without
  // entering it.
  bool StepsEverySlot() const;
  TReadStatus FillRunInPhysicalOrder(uint32_t& count, uint8_t* records, uint32_t* numbers, bool past_cache);
  // The slots past_cache copies: false, with nothing of the view moved, when
  // the copy cannot be made (the caller then reads through the cache).
  bool CopyRunSlots(uint32_t wanted, uint8_t* records, uint32_t* numbers, uint32_t& count, uint32_t& n,
                    bool& ended);
  void CompactBlock(uint32_t wanted, uint32_t count, uint8_t* records, uint8_t* bookmarks) const;

 public:

  // =========================================================================
  // Locks, change detection, flushing, semaphores, table size
  // (cursor_locks.h/.cpp): forwards
  // =========================================================================
  // The lock state and its rules (locks_); cursor_locks.h says what the
  // brackets every operation runs in do and what each lock takes.

  bool HasTableChanged() const { return locks_.HasTableChanged(); }
  void ReadChangeCounters() { locks_.ReadChangeCounters(); }
  // The same as RefreshView (kept under the name the lifecycle knows).
  void CheckForChanges() { RefreshView(); }
  void UpdateChangeState() { locks_.UpdateChangeState(); }
  bool CheckTableChanged() override { return locks_.CheckTableChanged(); }
  void RefreshView() { locks_.RefreshView(); }
  void BeginRead() { locks_.BeginRead(); }
  void EndRead() { locks_.EndRead(); }
  void BeginWrite() { locks_.BeginWrite(); }
  void EndWrite() { locks_.EndWrite(); }
  // A run of reads that holds the table read lock across its operations.
  class TReadRun : public TCursorReadRun {
   public:
    explicit TReadRun(TDataCursor& cursor, uint32_t expected_records = 0)
        : TCursorReadRun(cursor.locks_, expected_records) {}
  };
  void YieldReadLock() { locks_.YieldReadLock(); }
  void FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob) {
    locks_.FlushBuffers(full, trim_cache, data, index, blob);
  }
  void FlushOSBuffers() { locks_.FlushOSBuffers(); }
  void LockRecord(uint32_t n) { locks_.LockRecord(n); }
  void UnlockRecord(uint32_t n, bool no_request = false) { locks_.UnlockRecord(n, no_request); }
  void LockTable() { locks_.LockTable(); }
  void UnlockTable() { locks_.UnlockTable(); }
  bool LockSemaphore(int32_t n) { return locks_.LockSemaphore(n); }
  bool UnlockSemaphore(int32_t n) { return locks_.UnlockSemaphore(n); }
  int64_t GetTableSize() { return locks_.GetTableSize(); }

 private:
  void LockRecordUnderRead(uint32_t n) { locks_.LockRecordUnderRead(n); }

 public:

  // =========================================================================
  // Definitions (cursor_definitions.h/.cpp): forwards
  // =========================================================================
  // TCursorDefinitions, made for each call, says what each does and raises.

  void SetFieldDefs(std::span<const TFieldDesc* const> descriptors);
  // A query result's columns shown over the open table's records.
  void SetResultFieldDefs(std::span<const TFieldDesc* const> descriptors);
  bool HasResultFieldMap() const { return field_set_.HasResultFieldMap(); }
  // The descriptor of a table field number as the cursor's internals use it:
  // the table's under a result field map, else the cursor's.
  const TFieldDesc& StoredFieldDesc(uint16_t field_number) const {
    return HasResultFieldMap() ? GetTableFieldDesc(field_number) : GetFieldDesc(field_number);
  }
  void SetFieldOrigins();
  void ReadRemoteFieldDefs();
  void RenumberFields();
  bool IndexNameExists(const TIndexDesc& desc) const;

  // =========================================================================
  // Create, delete, rename, empty (cursor_tables.h/.cpp): forwards
  // =========================================================================
  // TCursorTables, made for each call, says what each does and raises.

  // -> the password text the table needed (empty when none).
  std::string GetDataHeader(TTableFileHeader::TImage& header);
  void CreateTable(TTableDefinition definition, bool overwrite, const std::vector<std::string>* stop_words = nullptr,
                   const TCharSet& space_chars = {}, const TCharSet& include_chars = {});
  void DeleteTable();
  // Open cursor, its table's only opener: deletes the table with what its
  // buffers, collected keys and full-text parameters hold unwritten, and
  // closes the cursor. A table someone else has open (or a remote one, or
  // one in a transaction) is closed and deleted as DeleteTable does. Beside
  // CloseCursor in cursor_lifecycle.cpp, whose steps it shares.
  void DropTable();
  void RenameTable(std::string_view new_name);
  void EmptyTable();
  void RenameToBackup();
  void MoveTableTo(TDataDirectory& target, std::string_view new_name);
  void BackupIndexFile(std::string_view directory_path);
  void CopyTableFiles(std::string_view directory_path, bool keep_index, bool delete_backup);
  void SetTableInfo(uint32_t locale_id, uint16_t user_major_version, uint16_t user_minor_version,
                    std::string_view description, int32_t index_page_size, int32_t blob_block_size,
                    int32_t last_autoinc, std::string_view password, bool encrypted);
  bool GetIndexHeaderInfo(TTableFileHeader::TImage& header) const;
  bool GetBlobHeaderInfo(TTableFileHeader::TImage& header) const;
  // Table information: allocated index pages and BLOB blocks of the open
  // table; the time of the last update and the password text.
  uint32_t GetIndexPageCount() const;
  uint32_t GetBlobBlockCount() const;
  double GetLastUpdated();
  std::string GetHeaderText2();

  // =========================================================================
  // Record editing (cursor_editing.cpp, cursor_defaults.cpp)
  // =========================================================================
  // The four writes of a cursor. Each runs its triggers, holds the table's
  // write lock (and inside it the record lock) for its whole length, checks
  // everything that can refuse the record (constraints, unique keys, the
  // version the caller saw) before it changes anything, and undoes what it
  // changed when a later step fails, so that the data file and every index
  // are left as they were. A failure goes to the engine's error-event hook,
  // whose answer fails the operation, aborts it silently (EEngineAbort) or
  // runs it again from its first step.

  // cursor_edit_flags.h says what each flag asks.
  using TAppendFlags = TCursorAppendFlags;
  using TModifyFlags = TCursorModifyFlags;

  // Zero-fills a record buffer and stores each field's default.
  void InitRecord(uint8_t* record);
  // Under a result field map: each table field the result does not show
  // takes its default where the record holds NULL. A caller that knows only
  // the result's fields (a remote client, whose cursor has no others) cannot
  // have set them, so a record it built gets what InitRecord gives here.
  void InitHiddenFields(uint8_t* record);
  // 9732 for a required field that is NULL, 9730 / 9731 for a value below
  // its minimum / above its maximum: the first failing field in field order.
  void CheckConstraints(const uint8_t* record);
  // True when the field's value (its stored bytes; NULL only for strings,
  // as the empty text) satisfies the limit text: at least it (minimum) or at
  // most it (maximum).
  bool CompareWithLimit(const TFieldDesc& field, const uint8_t* value, bool is_null, std::string_view limit,
                        bool minimum);
  // Pass 0: NULL AutoInc fields get the successor of the table's counter
  // (1 after 2147483647). Pass 1: the counter follows the values used.
  void AssignAutoInc(uint8_t* record, uint8_t pass);
  // Pass 0: a new RecordID (unless the cursor keeps record IDs). Pass 1: the
  // counter follows it.
  void AssignRecordID(uint8_t* record, uint8_t pass);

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
  // Empties a table of one record and appends image, as EmptyTable and
  // AppendRecords would, by writing image over the record's slot, when
  // that leaves the table as they would: a table only this cursor writes
  // (as AppendRecords asks, without AutoInc field or full-text index) that
  // holds one record as emptying and one append left it, and the new
  // record's keys the old one's. False, with the table untouched, otherwise.
  // The image is updated as AppendRecords updates it; the cursor's position
  // is left to the caller.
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

  // Upkeep of the filters and the full-text index after a record changed.
  // Editing calls them; the filters (cursor_filters.h) and the full-text
  // index (cursor_text_index.h) implement them.
  void FilterChangedRecord(uint32_t record_number, const uint8_t* record) {
    filters_.FilterChangedRecord(record_number, record);
  }
  void FilterDeletedRecord(uint32_t record_number) { filters_.FilterDeletedRecord(record_number); }
  void AddRecordWords(const uint8_t* record) { text_index_.AddRecordWords(record); }
  bool ModifyRecordWords(const uint8_t* new_record, const uint8_t* old_record) {
    return text_index_.ModifyRecordWords(new_record, old_record);
  }
  void DeleteRecordWords(const uint8_t* record) { text_index_.DeleteRecordWords(record); }

 private:
  // ----- Steps of the editing (cursor_editing.cpp, cursor_defaults.cpp) -----
  // Runs attempt(committed) until it succeeds or the error-event hook stops
  // retrying. An attempt sets committed once the record is stored: a failure
  // after that is passed on as it is, never retried.
  template <class Attempt>
  void RunEdit(TErrorEventKind kind, void* record, Attempt&& attempt);
  void AppendLocal(uint8_t* record, const TAppendFlags& flags, bool& committed);
  void ModifyLocal(uint8_t* record, const TModifyFlags& flags, bool& committed);
  void DeleteLocal(const uint8_t* record, bool update_filters, bool& committed);
  void RunTrigger(TTriggerKind kind, void* record);
  void FaultPoint(TEditStep step);
  // After an edit is stored: a flush of what it freed, errors left to the
  // next flush.
  void FlushAfterCommit() noexcept;
  // A record slot's image (the table's record size) into image.
  void ReadStoredRecord(uint32_t n, std::vector<uint8_t>& image);
  void WriteStoredRecord(uint32_t n, const uint8_t* image);
  // 9729 unless every index (unique ones at least) can take the record's keys;
  // old_image: modify, whose own keys do not count.
  // prepared (append only): the descent of each checked index's insert, by
  // index number, for the insert that follows.
  void CheckKeys(const uint8_t* image, const uint8_t* old_image, bool all_indexes,
                 std::vector<TPreparedInsert>* prepared = nullptr);
  // The cursor stands on the record after an edit (image; nullptr after a
  // delete: on its neighbour) and its view and filters follow the change.
  // placed: where the edit put the record's key in the current index, if it
  // knows.
  void StandOnEditedRecord(uint32_t n, const uint8_t* image, bool update_filters,
                           const TIndexPosition* placed = nullptr);
  // StandOnEditedRecord in natural order, on the live slot n an edit wrote:
  // false when the cursor must be found again by Reposition.
  bool StandsOnWrittenSlot(uint32_t n);
  // Writes the changed open BLOBs of the record image into chains of their
  // own (a stored chain is never overwritten: the record as stored keeps its
  // values until the new image is in place) and puts the references of the
  // record's open BLOBs into the image. -> the BLOBs written.
  std::vector<TBlobBuffer*> PostRecordBlobs(uint8_t* image);
  // A failed edit: the chains PostRecordBlobs wrote go back to the free list
  // and their BLOBs are changed and unstored again, as before the post.
  void DropPostedBlobs(const std::vector<TBlobBuffer*>& blobs) noexcept;
  // After a stored edit: the chains of old_image that new_image (nullptr for
  // a delete) no longer refers to go back to the free list. -> any freed.
  bool FreeReplacedChains(const uint8_t* old_image, const uint8_t* new_image) noexcept;
  // The field's default, or a limit text, as the field's stored bytes.
  void ValueFromText(const TFieldDesc& field, std::string_view text, std::vector<uint8_t>& value);

  TEditFaultHook edit_fault_hook_;
  // What pass 0 of AssignAutoInc and AssignRecordID generated, for pass 1.
  bool autoinc_generated_ = false;
  int32_t generated_autoinc_ = 0;
  bool record_id_generated_ = false;

 public:

  // =========================================================================
  // BLOB access (cursor_blobs.h/.cpp): forwards
  // =========================================================================
  // The open BLOBs and the moves of their values (blobs_); cursor_blobs.h
  // says how a value is named in its slot, what each operation does and
  // raises, and in what order a record post runs them.

  uint32_t OpenBlob(uint16_t field_number, uint8_t* record, uint8_t mode, bool table_desc = false,
                    bool auto_free = false, bool no_server = false) {
    return blobs_.OpenBlob(field_number, record, mode, table_desc, auto_free, no_server);
  }
  void FreeBlob(uint16_t field_number, uint8_t* record, bool table_desc = false, uint8_t server_flag = 0) {
    blobs_.FreeBlob(field_number, record, table_desc, server_flag);
  }
  uint32_t GetBlob(uint16_t field_number, const uint8_t* record, bool table_desc, uint32_t offset, uint32_t length,
                   void* destination) {
    return blobs_.GetBlob(field_number, record, table_desc, offset, length, destination);
  }
  void PutBlob(uint16_t field_number, uint8_t* record, bool table_desc, uint32_t offset, uint32_t length,
               const void* source) {
    blobs_.PutBlob(field_number, record, table_desc, offset, length, source);
  }
  void TruncateBlob(uint16_t field_number, uint8_t* record, bool table_desc, uint32_t size) {
    blobs_.TruncateBlob(field_number, record, table_desc, size);
  }
  uint32_t GetBlobSize(uint16_t field_number, const uint8_t* record, bool table_desc = false) {
    return blobs_.GetBlobSize(field_number, record, table_desc);
  }
  const std::vector<uint8_t>& ReadBlobValue(uint16_t field_number, uint8_t* record) {
    return blobs_.ReadValue(field_number, record);
  }
  TBlobBuffer& GetOpenBlob(uint16_t field_number, const uint8_t* record, bool table_desc = false) {
    return blobs_.GetOpenBlob(field_number, record, table_desc);
  }
  void FreeAllBlobs(bool all, bool no_server = false) { blobs_.FreeAllBlobs(all, no_server); }
  size_t OpenBlobCount() const { return blobs_.OpenBlobCount(); }
  // TCursorServices: the blocks the BLOB read asks for (n), at least 1 and
  // at most the BLOB file's read-ahead limit.
  uint32_t GetBlobReadAhead(uint32_t n) override;

  // Posting, cancelling and deleting a record's BLOBs.
  void StampModifiedBlobs(uint8_t* record, bool table_desc = false) { blobs_.StampModifiedBlobs(record, table_desc); }
  bool SaveModifiedBlobs() { return blobs_.SaveModifiedBlobs(); }
  void PutOpenBlobs(uint8_t* record, bool table_desc = false) { blobs_.PutOpenBlobs(record, table_desc); }
  void ReleaseRecordBlobs(uint8_t* record, bool table_desc = false) { blobs_.ReleaseRecordBlobs(record, table_desc); }
  void ReleasePostedRemoteBlobs(const uint8_t* record) { blobs_.ReleasePostedRemoteBlobs(record); }
  void CancelBlobChanges(uint8_t* record) { blobs_.CancelBlobChanges(record); }
  void EmptyRecordBlobs(uint8_t* record, bool table_desc = false) { blobs_.EmptyRecordBlobs(record, table_desc); }
  void FreeRecordBlobChains(const uint8_t* record, bool table_desc = false) {
    blobs_.FreeRecordBlobChains(record, table_desc);
  }
  // The BLOB file's chains.
  void LoadBlobChain(TBlobBuffer& blob) { blobs_.LoadBlobChain(blob); }
  void SaveBlobChain(TBlobBuffer& blob, int32_t stored_stamp) { blobs_.SaveBlobChain(blob, stored_stamp); }

 private:
  // The stored BLOB fields of the cursor's or the table's descriptors.
  std::vector<const TFieldDesc*> BlobFields(bool table_desc) const { return blobs_.BlobFields(table_desc); }

 public:

  // =========================================================================
  // Index definition operations (cursor_indexes.h/.cpp): forwards
  // =========================================================================
  // TCursorIndexes, made for each call, says what each does and raises.

  void AddPrimaryIndex(const TIndexDesc& desc, bool ignore_duplicates = false);
  void AddSecondaryIndex(const TIndexDesc& desc, bool ignore_duplicates = false);
  void DeleteIndex(std::string_view name);
  void DeleteAllIndexes();
  void RemoveIndexNumber(uint8_t n, bool free_pages, bool rebuild_default);
  void ResetDefaultIndexes();
  void RebuildPrimaryKeys();

  // =========================================================================
  // Filters (cursor_filters.h/.cpp, filter_planner.cpp): forwards
  // =========================================================================
  // The filter set and its bitmaps, the planner and the range scans
  // (filters_); cursor_filters.h says what each does and raises. The
  // forwards a statement calls per record are inline, the others in
  // cursor_filters.cpp.

  size_t FilterCount() const { return filters_.Set().size(); }
  // Whether the filter is one of this cursor's live filters (a handle held
  // elsewhere is checked before it is followed).
  bool HasFilter(const TCursorFilter* filter) const { return filters_.Set().IndexOf(filter) >= 0; }
  // Takes ownership of a filter.
  void AddCursorFilter(std::unique_ptr<TCursorFilter> filter) { filters_.Set().push_back(std::move(filter)); }
  using TFilterSource = TCursorFilterSource;
  TFilter* AddFilter(const TFilterSource& source);
  void DropFilter(TFilter* filter, bool local_only = false);
  void ActivateFilter(TFilter* filter);
  void DeactivateFilter(TFilter* filter);
  void RefreshFilters();
  TExpToken* PrepareFilterCondition(const TExpToken& verified, bool case_insensitive, bool no_partial_compare);
  void PlanFilter(TFilter& filter, bool compute_cost);
  void PrepareFilterTree(TFilter* filter);
  double FilterBuildTime() const { return filters_.FilterBuildTime(); }
  void BuildFilterBitmap(TFilter& filter);
  void CombineFilterBitmaps();
  // Entries of the filtered key list (0 when navigation walks the index).
  size_t FilteredKeyCount() const { return navigator_.FilteredKeyCount(); }
  void ScanRecords(TRecordsBitmap& bitmap, TExpToken* node, TFilterCallback callback, void* callback_data);
  bool EvaluateCondition(TExpToken& node, const uint8_t* record) { return filters_.EvaluateCondition(node, record); }
  // The column source of filter trees, the cursor as the context: binds a
  // column reference to the cursor's field (false when unknown), fills a
  // column node from the record image passed as data.
  static bool ResolveFilterColumn(void* cursor, TExpToken& node);
  static void ReadFilterColumn(void* cursor, void* record, TExpToken& node);
  // The planner and the range scans.
  uint8_t OptimizeFilterExpression(TExpToken& node, bool compute_cost);
  bool ReorderAndOrNodes(TExpToken& node, bool use_cost);
  static uint8_t CombineOptimizeLevels(uint8_t left, uint8_t right);
  static uint8_t CombineOrLevels(uint8_t left, uint8_t right);
  bool FindIndexForColumn(uint16_t field_number, bool case_insensitive, bool any_case);
  uint32_t EstimateKeyCount(uint8_t op, const TExpToken* constant, int32_t prefix_length);
  bool BuildRangeKeys(uint8_t op, const TExpToken* constant, int32_t prefix_length, std::vector<TKeyRange>& ranges);
  uint8_t HighestKeyCharacter() const;
  uint32_t CountKeysInRange(const TKeyRange& range);
  void RangeToBitmap(const TKeyRange& range, TRecordsBitmap& bitmap,
                     const std::function<bool(const uint8_t* key)>& accept = {});
  // A filter's records found by keys, without a bitmap.
  bool FilterRecordsByKey(TFilter& filter, std::vector<uint32_t>& records) {
    return filters_.FilterRecordsByKey(filter, records);
  }
  bool ListFilterRecords(TFilter& filter, uint32_t max_records, std::vector<uint32_t>& records);
  bool ReadListedRecord(uint32_t n, uint8_t* buffer, uint64_t view, TReadStatus& status) {
    return filters_.ReadListedRecord(n, buffer, view, status);
  }
  // How often the cursor refreshed its view after a change by another user.
  uint64_t ViewRefreshCount() const { return locks_.ViewRefreshCount(); }

  // =========================================================================
  // Find, locate and key ranges (cursor_find.h/.cpp): forwards
  // =========================================================================
  // TCursorFind, made for each call, says what each does and raises.

  bool Find(const uint8_t* record, uint16_t field_count, uint16_t partial_length, bool nearest,
            uint8_t* result = nullptr);
  bool FindKeyFromRecord(const uint8_t* record, uint8_t* result) { return Find(record, 0, 0, false, result); }
  bool FindKeyPartial(const uint8_t* record, uint16_t field_count, uint16_t partial_length = 0) {
    return Find(record, field_count, partial_length, true, nullptr);
  }
  bool Locate(const std::vector<uint16_t>& field_numbers, const uint8_t* record, bool case_insensitive,
              uint16_t partial_length, uint8_t* result = nullptr);
  uint8_t FindIndexForFields(const std::vector<uint16_t>& field_numbers, bool case_insensitive,
                             bool check_descending);
  bool IndexMatches(const TIndexDesc& wanted, const TIndexDesc& candidate, bool check_descending,
                    bool ignore_field_count) const;
  void SetRange(const uint8_t* start_record, uint16_t start_field_count, uint16_t start_partial,
                const uint8_t* end_record, uint16_t end_field_count, uint16_t end_partial);
  void ResetRange();
  void SetToCursor(const uint8_t* record);

  // =========================================================================
  // Full-text index (cursor_text_index.h/.cpp): forwards
  // =========================================================================
  // What each does is said in cursor_text_index.h.

  bool IsTextIndexedField(uint16_t field_number) const { return text_index_.IsTextIndexedField(field_number); }
  std::vector<std::string> TextIndexWords(std::string_view field_name, std::string_view text, bool search_mode,
                                          std::vector<uint32_t>* occurrences = nullptr) {
    return text_index_.TextIndexWords(field_name, text, search_mode, occurrences);
  }
  const TTextWords& SplitTextWords(std::string_view field_name, std::string_view text, bool search_mode) {
    return text_index_.SplitTextWords(field_name, text, search_mode);
  }
  bool EvaluateTextSearch(uint16_t field_number, std::string_view column_name, std::string_view text,
                          std::string_view words) {
    return text_index_.EvaluateTextSearch(field_number, column_name, text, words);
  }
  int32_t EvaluateTextOccurs(uint16_t field_number, std::string_view column_name, std::string_view text,
                             std::string_view words) {
    return text_index_.EvaluateTextOccurs(field_number, column_name, text, words);
  }
  void TextSearchToBitmap(uint16_t field_number, std::string_view column_name, std::string_view words,
                          TRecordsBitmap& bitmap) {
    text_index_.TextSearchToBitmap(field_number, column_name, words, bitmap);
  }
  void InsertRecordWords(const uint8_t* record, int32_t record_number, bool skip_existing) {
    text_index_.InsertRecordWords(record, record_number, skip_existing);
  }
  void RebuildRecordWords(const uint8_t* record, uint32_t record_number) {
    text_index_.RebuildRecordWords(record, record_number);
  }
  bool VerifyRecordWords(const uint8_t* record, uint32_t record_number) {
    return text_index_.VerifyRecordWords(record, record_number);
  }
  void BeginTextKeyBulk() { text_index_.BeginTextKeyBulk(); }
  void EndTextKeyBulk() { text_index_.EndTextKeyBulk(); }
  void LoadTextKeys() { text_index_.LoadTextKeys(); }
  void DropTextKeys() noexcept { text_index_.DropTextKeys(); }
  // TDeferredTextKeys: the table's calls.
  void LoadDeferredTextKeys() override { text_index_.LoadDeferredTextKeys(); }
  void DropDeferredTextKeys() noexcept override { text_index_.DropDeferredTextKeys(); }

  // =========================================================================
  // Maintenance passes (table_*.cpp): one-line forwards
  // =========================================================================
  // Each is one object of its own made for the call, in its own header,
  // which says what the operation does and raises: TTableOptimize
  // (table_optimize.h), TTableCopy (table_copy.h), TTableImportExport
  // (table_import_export.h), TTableAlter (table_alter.h), TTableRepair
  // (table_repair.h), TTableUpgrade (table_upgrade.h), TTableStream
  // (table_stream.h). They work through the public operations above and the
  // internals TCursorMaintenance names.

  // -> the number of records copied (0 on a remote session).
  uint32_t OptimizeTable(std::string_view index_name, bool no_backup, bool want_progress);
  void CopyTable(std::string_view dest_database, std::string_view dest_table_name, bool copy_indexes,
                 bool want_progress);
  // -> records appended / written (0 on a remote session).
  uint32_t ImportTable(const TDelimitedTextOptions& options);
  uint32_t ExportTable(const TDelimitedTextOptions& options);
  void AlterTable(const TAlterTableDefinition& definition);
  // Verify (verify_only) or repair; -> true when nothing was found wrong.
  bool RepairTable(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
                   bool force_index_rebuild);
  void UpgradeTable(bool want_progress, bool want_log);
  // Modes: 0 the view's records, 1 with their headers, 2 every used slot.
  std::vector<uint8_t> SaveToStream(uint8_t mode, bool want_progress);
  void LoadFromStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress, bool want_error_event);

  void SetStreamProgressEvent(TStreamRecordErrorEvent event) { events_.stream_record_error = event; }
  TStreamRecordErrorEvent StreamRecordErrorEvent() const { return events_.stream_record_error; }

 private:
  // =========================================================================
  // State: the objects of the map at the top, and what the reading and the
  // editing keep between calls
  // =========================================================================

  TDataDirectory* directory_;
  TCursorOpenState open_state_;
  // Views of open_state_ under the names the concerns read them by; only
  // open_state_ changes them.
  const bool& open_ = open_state_.OpenView();
  TDataTable* const& table_ = open_state_.TableView();
  const bool& query_result_ = open_state_.QueryResultView();
  TCursorTableSlots table_slots_{*this, open_state_, remote_};

  // The record numbers of the run FillRunInKeyOrder is reading.
  std::vector<uint32_t> run_numbers_;
  // The server's request handlers clear it; SyncPosition sets it.
  bool synchronised_ = true;

  // Record buffers of the table's record size: the current record, the edit
  // copy (the record as read for editing), the new image being written, and
  // a work buffer of key and filter operations.
  std::vector<uint8_t> current_record_;
  // The record numbers of a read-ahead batch, kept between steps, and the
  // room their ordering takes.
  std::vector<uint32_t> read_ahead_numbers_;
  std::vector<uint32_t> read_ahead_sorting_;
  std::vector<uint8_t> edit_record_;
  std::vector<uint8_t> new_record_;
  std::vector<uint8_t> work_record_;

  TCursorEvents events_;
  TCursorIndex index_;
  TCursorFilters filters_{*this, {open_state_, index_, key_rules_, range_, navigator_, remote_, locks_}};
  uint16_t read_ahead_ = 1;
  TCursorFieldSet field_set_{*this};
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
  // The end of a close or drop, once the table is given back: the cursor
  // forgets the table's fields, events, index and parameters and stands
  // closed; then failure, the first of the steps before, is raised.
  void ForgetClosedTable(std::exception_ptr failure);
  void AllocateRecordBuffers();
  void FreeRecordBuffers();
  // The record rules' stored fields (cursor_field_set.h) and their writes.
  std::vector<const TFieldDesc*> StoredFields() const { return field_set_.StoredFields(); }
  void PutStoredField(const TFieldDesc& field, uint8_t* record, const void* value) {
    field_set_.PutStoredField(field, record, value);
  }
};

}  // namespace vorlek
