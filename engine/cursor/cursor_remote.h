#pragma once
// The remote channel of a cursor: everything a cursor of a remote session
// sends to its twin on the server and reads back. A local cursor never
// touches it; a remote one forwards each operation that goes to the server
// here in one line, and the local code paths carry no request building.
//
// Every request runs the same sequence, and Call runs it for the caller:
//
//   1. the session's request lock (Lock), released on every path;
//   2. CheckConnected; SetRequestCode; BeginRequest;
//   3. the cursor's server handle first (or the database's, before the
//      server cursor exists), then the request's own parameters;
//   4. FinishRequest; DoRemoteCall sends it and serves the server's
//      callbacks (progress, log, data loss, callback filters, record errors)
//      until the real reply arrives, reconnecting once after a failure when
//      the request may be sent again;
//   5. CheckRemoteErrors raises the reply's error with the server's context
//      strings; then the reply's parameters are read in the server's order.
//
// The channel keeps what the server last reported (the cached bookmark and
// record count, the table's data header) and the record-block cache of the
// next/prior reads. The positions, BOF and EOF a reply carries go straight
// into the cursor's own (TPlace), which its local paths keep the same way.
//
// The cursor holds one (TDataCursor::remote_).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/table_file_header.h"
#include "engine/cursor/cursor_edit_flags.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

class TBlobBuffer;
class TCursorErrors;
class TCursorEvents;
class TCursorFieldSet;
class TCursorNavigator;
class TCursorOpenState;
class TCursorRecordBuffers;
class TCursorViewSite;
class TDataSession;
class TDataTable;
class TFilter;
class TFilterSet;
class TLocaleStringList;
struct TAlterTableDefinition;
struct TCursorPosition;
struct TDelimitedTextOptions;
struct TFieldDesc;
struct TIndexDesc;
struct TTableDefinition;

// The cursor's status of a record read (data_cursor.h names the values).
using TReadStatus = uint16_t;

// Servers from this version on send the table's description text in the
// table description of an open.
inline constexpr int64_t kRemoteTableDescriptionTextVersion = 41600;

// Remote request codes the cursor sends itself.
inline constexpr uint16_t kRequestCreateCursor = 140;
inline constexpr uint16_t kRequestOpenCursor = 150;
inline constexpr uint16_t kRequestCloseCursor = 160;
inline constexpr uint16_t kRequestFreeCursor = 170;
inline constexpr uint16_t kRequestSetIndexName = 180;
inline constexpr uint16_t kRequestSetToBegin = 190;
inline constexpr uint16_t kRequestSetToEnd = 200;
inline constexpr uint16_t kRequestSetToRecordNumber = 210;
inline constexpr uint16_t kRequestSetToCursor = 220;
// Record reads and record blocks.
inline constexpr uint16_t kRequestGetCurrentRecord = 230;
inline constexpr uint16_t kRequestCloneCurrentRecord = 240;
inline constexpr uint16_t kRequestGetNextRecord = 250;
inline constexpr uint16_t kRequestGetPriorRecord = 260;
inline constexpr uint16_t kRequestReadNextRecordBlock = 1270;
inline constexpr uint16_t kRequestReadPriorRecordBlock = 1280;
inline constexpr uint16_t kRequestReadFirstRecordBlock = 1290;
inline constexpr uint16_t kRequestReadLastRecordBlock = 1300;
inline constexpr uint16_t kRequestReadAbsoluteRecordBlock = 1310;
inline constexpr uint16_t kRequestReadBookmarkRecordBlock = 1320;
inline constexpr uint16_t kRequestRefreshRecordBlock = 1330;
// Record editing: after the handle and the position block, the record image
// (not for a delete or a cancel), one byte per flag of the write (in the
// order of cursor_edit_flags.h; a delete sends update_filters alone), then
// the changed BLOB values of the record -> state.
inline constexpr uint16_t kRequestAppendRecord = 270;
inline constexpr uint16_t kRequestModifyRecord = 280;
inline constexpr uint16_t kRequestDeleteRecord = 290;
inline constexpr uint16_t kRequestCancelRecord = 300;
inline constexpr uint16_t kRequestFlushBuffers = 310;
inline constexpr uint16_t kRequestFlushOSBuffers = 320;
inline constexpr uint16_t kRequestRefresh = 330;
inline constexpr uint16_t kRequestSetToBookmark = 340;
// Key search and ranges. After the handle and the position block:
//   350 FIND       record image; field count (2); partial length (2);
//                  nearest (1) -> found (1); state; the record the cursor
//                  ended on (empty when it stands on none)
//   360 LOCATE     field count (2, 1..128); 128 field numbers (256 bytes);
//                  record image; case-insensitive (1); partial length (2);
//                  result wanted (1) -> found (1); state; the found record
//                  when wanted (empty when nothing was found)
//   370 SETRANGE   start record image (empty: open start); start field
//                  count (2); start partial (2); the same three for the end
//                  -> state
//   380 RESETRANGE -> state
inline constexpr uint16_t kRequestFind = 350;
inline constexpr uint16_t kRequestLocate = 360;
inline constexpr uint16_t kRequestSetRange = 370;
inline constexpr uint16_t kRequestResetRange = 380;
inline constexpr size_t kMaxLocateFields = 128;
inline constexpr uint16_t kRequestLockTable = 390;
inline constexpr uint16_t kRequestUnlockTable = 400;
inline constexpr uint16_t kRequestUnlockRecord = 410;
inline constexpr uint16_t kRequestLockSemaphore = 420;
inline constexpr uint16_t kRequestUnlockSemaphore = 430;
inline constexpr uint16_t kRequestGetDataHeader = 440;
inline constexpr uint16_t kRequestTableSize = 451;
// Whole tables. Create (470) and alter (480) carry the table settings in one
// layout (cursor_remote.cpp, PutTableSettings).
inline constexpr uint16_t kRequestCreateTable = 470;
inline constexpr uint16_t kRequestAlterTable = 480;
inline constexpr uint16_t kRequestRepairTable = 490;
inline constexpr uint16_t kRequestUpgradeTable = 500;
inline constexpr uint16_t kRequestEmptyTable = 510;
inline constexpr uint16_t kRequestDeleteTable = 520;
inline constexpr uint16_t kRequestRenameTable = 530;
inline constexpr uint16_t kRequestOptimizeTable = 540;
inline constexpr uint16_t kRequestCopyTable = 550;
inline constexpr uint16_t kRequestImportTable = 560;
inline constexpr uint16_t kRequestExportTable = 570;
inline constexpr uint16_t kRequestLoadFromStream = 580;
inline constexpr uint16_t kRequestSaveToStream = 590;
// Index definitions: a 600 or 610 sends the descriptor image and the
// ignore-duplicates byte, a 620 the index name.
inline constexpr uint16_t kRequestAddPrimaryIndex = 600;
inline constexpr uint16_t kRequestAddSecondaryIndex = 610;
inline constexpr uint16_t kRequestDeleteIndex = 620;
inline constexpr uint16_t kRequestDeleteAllIndexes = 630;
// The BLOB requests: the server answers 640 with the record image, the BLOB
// length (4) and the BLOB bytes; 650 and 660 with nothing.
inline constexpr uint16_t kRequestOpenBlob = 640;
inline constexpr uint16_t kRequestFreeBlob = 650;
inline constexpr uint16_t kRequestFreeAllBlobs = 660;
inline constexpr uint16_t kRequestTextIndexParams = 710;
inline constexpr uint16_t kRequestAddExprFilter = 720;
inline constexpr uint16_t kRequestAddCallbackFilter = 730;
inline constexpr uint16_t kRequestDropFilter = 740;
inline constexpr uint16_t kRequestActivateFilter = 750;
inline constexpr uint16_t kRequestDeactivateFilter = 760;
// Servers before this version take a byte less in the add-filter requests;
// from the second one on, an activation's reply carries the build time.
inline constexpr int64_t kFilterOptionByteVersion = 41100;
inline constexpr int64_t kFilterBuildTimeVersion = 40600;
inline constexpr uint16_t kRequestCallbackResponse = 780;

// Server callbacks that arrive as replies (result code 11284) while a remote
// call waits, by their 16-bit kind.
inline constexpr uint16_t kCallbackFilter = 1;
inline constexpr uint16_t kCallbackProgress = 2;
inline constexpr uint16_t kCallbackSteppedProgress = 4;
inline constexpr uint16_t kCallbackLog = 5;
inline constexpr uint16_t kCallbackDataLoss = 6;
inline constexpr uint16_t kCallbackRecordError = 8;

// Every reply begins with this header; the record-block cache keeps it.
inline constexpr uint32_t kReplyHeaderSize = 27;

// The request layer of a remote session as the cursor uses it: one request
// frame at a time, under the session's request lock, and the reply's
// parameters read in the order the server wrote them. The remote subsystem's
// link implements it beside TRemoteLink; a remote session whose link does not
// (or that has no link) is refused with 11280.
class TRemoteCursorLink {
 public:
  virtual ~TRemoteCursorLink() = default;
  virtual void SetRequestCode(uint16_t code) = 0;
  virtual void BeginRequest() = 0;
  virtual void PutRequestParam(const void* data, uint32_t size) = 0;
  virtual void FinishRequest() = 0;
  // Sends the request frame; a failure closes the connection and raises
  // 11276 (REMOTECOMMLOST).
  virtual void SendRequest() = 0;
  // Waits for the next reply and returns its result code (11284 for a
  // server callback, whose first parameter is its 16-bit kind).
  virtual TErrorCode ReceiveReply() = 0;
  // Raises the error of the last reply when its result code is not 0, with
  // the context strings the server sent; nothing for a result code of 0.
  virtual void RaiseReplyError() = 0;
  // The next reply parameter (4-byte length and bytes); 15002 past the end.
  virtual std::vector<uint8_t> GetReplyParam() = 0;
  // The last reply whole, header first (kReplyHeaderSize bytes).
  virtual std::span<const uint8_t> ReplyBytes() const = 0;
  // The session's reconnect routine, run once after a failed call.
  virtual void Reconnect() = 0;
  // Whether the last request changes nothing on the server, so that it may
  // be sent again when its reply was lost. A request that did not go out
  // whole may always be sent again.
  virtual bool LastRequestRepeatable() const { return false; }
};

// ---------------------------------------------------------------------------
// The channel
// ---------------------------------------------------------------------------

class TCursorRemote {
 public:
  // The parts of the cursor's state every cursor-state reply sets: both
  // positions, BOF and EOF.
  struct TPlace {
    TCursorPosition& index_position;
    TCursorPosition& record_position;
    bool& bof;
    bool& eof;
  };
  // A result cursor's table as a statement reply describes it.
  struct TTableInfo {
    std::string table_name;
    bool exclusive = false;
    bool temporary = false;
    bool query_result = false;
    bool second_result = false;
  };

  // filters: the cursor's, whose callback filter answers the server's
  // filter callbacks.
  // The parts of the cursor the channel works on, handed over once at
  // construction; all of them outlive it.
  struct TParts {
    // Raises with the cursor's names.
    const TCursorErrors& errors;
    // The connection and its request lock.
    TDataSession& session;
    // The table's name, and the table a reply describes.
    const TCursorOpenState& open_state;
    // The record size.
    const TCursorFieldSet& fields;
    // The read-ahead count a next or prior read asks for.
    const TCursorRecordBuffers& buffers;
    // The callbacks a waiting request serves.
    TCursorEvents& events;
    // The bookmark of the position, and its size.
    const TCursorNavigator& navigator;
    // Where the replies write the position.
    TPlace place;
    // The callback filters a waiting request calls.
    TFilterSet& filters;
    // The BLOB posts and index changes (cursor_view_site.h).
    TCursorViewSite& site;
  };
  explicit TCursorRemote(const TParts& parts);
  TCursorRemote(const TCursorRemote&) = delete;
  TCursorRemote& operator=(const TCursorRemote&) = delete;

  // The handle of the cursor's twin on the server (0: none yet).
  uint32_t Handle() const { return handle_; }
  void SetHandle(uint32_t handle) { handle_ = handle; }
  // As the server last reported them.
  const std::vector<uint8_t>& CachedBookmark() const { return cached_bookmark_; }
  uint32_t CachedRecordCount() const { return cached_record_count_; }
  const TTableFileHeader::TImage& DataHeader() const { return data_header_; }

  // ----- The request sequence -----
  void Lock();
  void Unlock();
  void CheckConnected();
  void SetRequestCode(uint16_t code);
  void BeginRequest();
  void PutRequestParam(const void* data, uint32_t size);
  // Numbers in their machine width, little-endian.
  void PutRequestUInt32(uint32_t value);
  void PutRequestByte(uint8_t value) { PutRequestParam(&value, 1); }
  void PutRequestUInt16(uint16_t value);
  void FinishRequest();
  // Sends the request and serves server callbacks until the real reply
  // arrives; one reconnect and repeat after a failure, the second failure
  // propagates. Keeps the reply header (kReplyHeaderSize bytes).
  void DoRemoteCall();
  void CheckRemoteErrors();
  // The next reply parameter into buffer; -> its length.
  uint32_t GetReplyParam(void* buffer, uint32_t capacity);
  std::vector<uint8_t> GetReplyParam();
  // The request link of the session; 11280 when it has none.
  TRemoteCursorLink& Link() const;

  // One remote operation: put(link) adds the parameters after the handle,
  // read(link) reads the reply; the session's request lock is held
  // throughout and released in every case.
  template <class Put, class Read>
  void Call(uint16_t code, Put&& put, Read&& read) {
    CallWithHandle(code, handle_, std::forward<Put>(put), std::forward<Read>(read));
  }
  template <class Put>
  void Call(uint16_t code, Put&& put) {
    Call(code, std::forward<Put>(put), [](TRemoteCursorLink&) {});
  }
  // The same with another first parameter (the database's handle when the
  // server cursor does not exist yet).
  template <class Put, class Read>
  void CallWithHandle(uint16_t code, uint32_t handle, Put&& put, Read&& read);

  // ----- The record-block cache -----
  // The next item of the record-block buffer (4-byte length and bytes); 15002
  // past its end.
  uint32_t ReadBlockItem(void* buffer, uint32_t capacity);
  void SkipBlockItem();
  void StoreReplyAsBlock();
  uint32_t BlockBytesLeft() const;
  uint16_t GetBlockRequestCode() const { return block_request_code_; }
  uint16_t RequestCode() const { return request_code_; }

  // ----- Replies -----
  // The cursor state a reply carries: both positions, cached record count,
  // table data header, cached bookmark, BOF, EOF.
  void ReadCursorState();
  // The same out of the record-block cache.
  void ReadBlockState();
  void ReadCursorStateItems(const std::function<void(void*, uint32_t)>& read_exact);
  // The table description ahead of the state in the reply of an open (the
  // layout is the server's, in the remote cursor replies): installs the
  // table's headers and definitions in table. Every length is checked: 15002
  // on a short or long item, 8961 for counts no table can have. -> the
  // table's read-only flag.
  bool ReadTableDescription(TDataTable& table);
  // A result cursor's handle (kept), table name, Exclusive byte, one open
  // option byte and the two result flags, from the current reply.
  TTableInfo ReadTableInfo();

  // ----- The cursor's own requests -----
  // REQUEST_CREATECURSOR under the database's handle; keeps the new handle.
  void CreateServerCursor(uint32_t database_handle);
  void FreeServerCursor() { Call(kRequestFreeCursor, [](TRemoteCursorLink&) {}); }
  // REQUEST_OPENCURSOR (unless use_current_reply: a statement reply that
  // describes the cursor has arrived already), then the table description
  // and the state. -> the table's read-only flag.
  bool Open(bool use_current_reply, const std::string& table_name, bool exclusive, bool read_only,
            TDataTable& table);
  void Close() { Call(kRequestCloseCursor, [](TRemoteCursorLink&) {}); }

  // REQUEST_REFRESH with the position; the state comes back.
  void Refresh();

  // ----- Index selection and positioning (TDataCursor's navigation section) -----
  // The index is taken (range keys cleared) before the state is read: the
  // state carries a bookmark of the new index's size.
  void SetIndexName(std::string_view name);
  void SetToBegin();
  void SetToEnd();
  void SetToRecordNumber(uint32_t n);
  // -> the server's result.
  bool SetToBookmark(const uint8_t* bookmark, bool nearest, bool no_refresh);

  // ----- Flushing, locks, semaphores, size (TDataCursor's locks section) -----
  void FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob);
  void FlushOSBuffers() { Call(kRequestFlushOSBuffers, [](TRemoteCursorLink&) {}); }
  void UnlockRecord(uint32_t n);
  void LockTable();
  void UnlockTable() { Call(kRequestUnlockTable, [](TRemoteCursorLink&) {}); }
  // code: kRequestLockSemaphore or kRequestUnlockSemaphore; -> the server's
  // answer.
  bool Semaphore(uint16_t code, int32_t n);
  int64_t TableSize();
  void SetToCursor(const uint8_t* record);

  // ----- Positions and record replies -----
  // The bookmark, BOF and EOF of the cursor, as a request carries them.
  void PutPosition();
  TReadStatus ReadReplyStatus();
  // The record of a reply into buffer (nullptr: dropped); zeros unless the
  // status is 0.
  void ReadReplyRecord(TReadStatus status, uint8_t* buffer);

  // ----- Record reads and record blocks (TDataCursor's reading section) -----
  // With lock under the pessimistic protocol the table's remote form keeps
  // the record lock.
  TReadStatus GetCurrentRecord(uint8_t* buffer, bool lock);
  TReadStatus CloneCurrentRecord(uint8_t* buffer);
  // Through the record-block cache.
  TReadStatus GetNextRecord(uint8_t* buffer);
  TReadStatus GetPriorRecord(uint8_t* buffer);
  TReadStatus ReadFirstRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  TReadStatus ReadNextRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  TReadStatus ReadPriorRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact);
  TReadStatus ReadLastRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact);
  TReadStatus ReadAbsoluteRecordBlock(uint32_t n, uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  TReadStatus ReadBookmarkRecordBlock(const uint8_t* bookmark, bool return_to_bookmark, uint32_t& count,
                                      uint8_t* records, uint8_t* bookmarks);
  // The records and bookmarks of wanted slots come back re-read, each slot's
  // byte 0 telling whether it was done.
  void RefreshRecordBlock(uint32_t wanted, uint8_t* records, uint8_t* bookmarks);

  // ----- BLOB requests -----
  // REQUEST_OPENBLOB: the server's record image replaces the record (its slot
  // then names the server's open BLOB); -> the value's bytes
  // (VORLEK_INVALIDBLOBLEN for a negative length, VORLEK_ENDOFBLOB for a
  // short value).
  std::vector<uint8_t> OpenBlob(const TFieldDesc& desc, uint8_t* record, uint8_t mode, bool table_desc,
                                bool auto_free);
  void FreeBlob(const TFieldDesc& desc, const uint8_t* record, bool table_desc, uint8_t server_flag);
  void FreeAllBlobs(bool all);
  // The changed values of a record post, into the request being built:
  // their count (4), then per value the server's handle (4), auto-free (1),
  // size (4) and the bytes when there are any.
  void PutBlobValues(const std::vector<const TBlobBuffer*>& blobs);

  // ----- Record editing (TDataCursor's editing section) -----
  // The server runs the write; the state comes back. The record's open BLOBs
  // go as the server knows them, with their changed values, and an append
  // or a modify then closes the record's posted BLOBs. A modify, delete or
  // cancel under the pessimistic protocol gives back the client's copy of
  // the record lock of the read for editing.
  void AppendRecord(uint8_t* record, const TCursorAppendFlags& flags);
  void ModifyRecord(uint8_t* record, const TCursorModifyFlags& flags);
  void DeleteRecord(bool update_filters);
  // n: the record the edit was read for (0: none).
  void CancelRecord(uint32_t n);

  // ----- Find, locate and key ranges (TDataCursor's find section) -----
  // -> found; the record the reply carries goes to result when given.
  bool Find(const uint8_t* record, uint16_t field_count, uint16_t partial_length, bool nearest, uint8_t* result);
  bool Locate(const std::vector<uint16_t>& field_numbers, const uint8_t* record, bool case_insensitive,
              uint16_t partial_length, uint8_t* result);
  void SetRange(const uint8_t* start_record, uint16_t start_field_count, uint16_t start_partial,
                const uint8_t* end_record, uint16_t end_field_count, uint16_t end_partial);
  void ResetRange();

  // ----- Filters (TDataCursor's filters section) -----
  // The server builds and keeps the bitmap; the filter keeps the server's
  // handle (and for an expression the optimizer level the server found).
  // owns_tree and compute_cost: the options the filter was added with.
  void AddFilter(TFilter& filter, bool owns_tree, bool compute_cost);
  // server_handle 0: every filter. An activation's build time goes to
  // build_time when the server reports one.
  void DropFilter(uint32_t server_handle);
  void ActivateFilter(uint32_t server_handle, double& build_time);
  void DeactivateFilter(uint32_t server_handle);

  // ----- Index definitions (TDataCursor's index definition section) -----
  // The server checks the definition; then the client's table takes the
  // descriptor with the key size the stored fields give.
  void AddPrimaryIndex(const TIndexDesc& desc, bool ignore_duplicates,
                       const std::vector<const TFieldDesc*>& stored_fields);
  void AddSecondaryIndex(const TIndexDesc& desc, bool ignore_duplicates,
                         const std::vector<const TFieldDesc*>& stored_fields);
  // slot: the index the name found on the client, removed there too.
  void DeleteIndex(std::string_view name, uint8_t slot);
  void DeleteAllIndexes();

  // ----- Field definitions (TDataCursor's definitions section) -----
  // The field count and descriptors a reply carries (a computed field's
  // expression is passed over: the client does not compute it).
  std::vector<TFieldDesc> ReadFieldDefs();

  // ----- Whole tables (TDataCursor's tables section) -----
  // The data header of the cursor's closed table; -> its password text.
  std::string GetDataHeader(TTableFileHeader::TImage& header);
  void CreateTable(const TTableDefinition& definition, bool temporary, bool overwrite,
                   const std::vector<std::string>* stop_words, const TCharSet& space_chars,
                   const TCharSet& include_chars);
  void AlterTable(const TAlterTableDefinition& definition);
  void DeleteTable();
  void RenameTable(std::string_view new_name);
  void EmptyTable();

  // ----- Maintenance passes (table_*.cpp) -----
  // Each runs on the server; progress, log and data-loss questions come back
  // as callbacks.
  void OptimizeTable(std::string_view index_name, bool no_backup, bool want_progress);
  void CopyTable(std::string_view dest_database, std::string_view dest_table_name, bool copy_indexes,
                 bool want_progress);
  void ImportTable(const TDelimitedTextOptions& options) { DelimitedText(kRequestImportTable, options); }
  void ExportTable(const TDelimitedTextOptions& options) { DelimitedText(kRequestExportTable, options); }
  // -> true when nothing was found wrong.
  bool RepairTable(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
                   bool force_index_rebuild);
  void UpgradeTable(bool want_progress, bool want_log);
  std::vector<uint8_t> SaveToStream(uint8_t mode, bool want_progress);
  void LoadFromStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress, bool want_error_event);

  // ----- Full-text parameters (cursor_text_params.h) -----
  void LoadTextIndexParams(TLocaleStringList& stop_words, TCharSet& space_chars, TCharSet& include_chars);

 private:
  // A write of the editing section: code, the record (nullptr: none) and
  // its flags as bytes.
  void Edit(uint16_t code, const uint8_t* record, std::initializer_list<bool> flags);
  // A drop, activation or deactivation of one server filter (0: all).
  void FilterRequest(uint16_t code, uint32_t server_handle, double* build_time);
  void AddIndex(uint16_t code, const TIndexDesc& desc, bool ignore_duplicates,
                const std::vector<const TFieldDesc*>& stored_fields);
  void DelimitedText(uint16_t code, const TDelimitedTextOptions& options);
  // A found byte of a reply.
  bool ReadReplyFlag();
  // A record a find or locate reply may carry: copied to result when
  // present and whole.
  void ReadReplyResultRecord(uint8_t* result);
  // Serves one server callback (the reply's kind and parameters); false for
  // a kind that ends the wait.
  bool ServeCallback(TRemoteCursorLink& link);
  // A next or prior read through the record-block cache.
  TReadStatus ReadRecordThroughCache(uint16_t code, uint8_t* buffer);
  // The records part of a block reply, after its state: the count (at most
  // wanted), the records and their bookmarks. -> the count.
  uint32_t ReadReplyBlockRecords(uint32_t wanted, uint32_t bookmark_size, uint8_t* records, uint8_t* bookmarks);
  TReadStatus ReadBlock(uint16_t code, const std::vector<uint8_t>& extra, uint32_t& count, uint8_t* records,
                        uint8_t* bookmarks);
  // A prior or last block; without compact the records move to the end of
  // the caller's buffers.
  TReadStatus ReadBackwardBlock(uint16_t code, uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact);

  // The open table (the caller knows it is open).
  TDataTable& Table() const;

  const TParts parts_;
  const TPlace& place_;
  TFilterSet& filters_;
  uint32_t handle_ = 0;

  // As the server last reported them.
  std::vector<uint8_t> cached_bookmark_;
  uint32_t cached_record_count_ = 0;
  TTableFileHeader::TImage data_header_{};

  // The record-block cache.
  std::vector<uint8_t> record_block_;
  size_t block_position_ = kReplyHeaderSize;
  std::array<uint8_t, kReplyHeaderSize> reply_header_{};
  uint16_t request_code_ = 0;
  uint16_t block_request_code_ = 0;
};

// ---------------------------------------------------------------------------
// Template members
// ---------------------------------------------------------------------------

template <class Put, class Read>
void TCursorRemote::CallWithHandle(uint16_t code, uint32_t handle, Put&& put, Read&& read) {
  Lock();
  try {
    CheckConnected();
    TRemoteCursorLink& link = Link();
    SetRequestCode(code);
    BeginRequest();
    PutRequestUInt32(handle);
    put(link);
    FinishRequest();
    DoRemoteCall();
    CheckRemoteErrors();
    read(link);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
}

}  // namespace vorlek
