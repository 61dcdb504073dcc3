#pragma once
// Reading records: the current, next and prior record of the view with their
// status words, whole blocks of records with their bookmarks for the
// database server (and, on a remote session, from it), runs of records for
// the SQL walks, and the read-ahead that brings the records the next steps
// want into the cache in one batch.
//
// Status words: 0 a record was returned; 8705 BOF; 8706 EOF; 8708 the record
// was changed or deleted by another user; 8709 no current record. Whenever
// the status is not 0 the caller's buffer is zero-filled.
//
// The reading works on the cursor's record buffers (cursor_record_buffers.h:
// the current record it loads, the edit copy a read for editing fills, the
// record numbers of a read-ahead batch and a run kept between calls) and
// moves through the navigator. Each operation runs inside the cursor's read
// bracket. A read touches the table's record slots, the field layout
// (computed fields, record size, a clone's values), bookmarks, BLOBs (a
// clone's values) and the read bracket, and raises with the cursor's names.
//
// The cursor holds one (TDataCursor::reading_), chosen when it is made
// (local_or_remote.h): this class is a local cursor's, reading the table's
// files; a remote cursor's is a TCursorRemoteReading
// (cursor_remote_reading.h), whose reads (the virtual ones below) go to the
// server's twin through the remote channel, which keeps the last reply of
// a next or prior read as its record cache, and whose read-ahead does
// nothing. The steps below the reads (slots, the window, the runs) are the
// local reading's alone. Its calls are forwarded by TCursorReadingCalls
// (cursor_reading_calls.h). Implemented in cursor_reading.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_constants.h"

namespace vorlek {

class TCursorBlobs;
class TCursorErrors;
class TCursorFieldSet;
class TCursorFilters;
class TCursorKeyRange;
class TCursorLocks;
class TCursorNavigator;
class TCursorOpenState;
class TCursorRecordBuffers;
class TCursorServices;
class TCursorTableSlots;
class TDataSession;
class TDataTable;
class TRecord;
class TRecordsBitmap;
struct TCursorIndex;

class TCursorReading {
 public:
  // The parts of the cursor a read works on, handed over once at
  // construction; all of them outlive the reading.
  struct TParts {
    // Raises with the cursor's names.
    const TCursorErrors& errors;
    // The cursor as the table's files ask it for read-ahead and change
    // checks while they read.
    TCursorServices& services;
    TDataSession& session;
    TCursorRecordBuffers& buffers;
    const TCursorOpenState& open_state;
    TCursorTableSlots& table_slots;
    TCursorFieldSet& fields;
    TCursorNavigator& navigator;
    const TCursorIndex& index;
    const TCursorKeyRange& range;
    TCursorFilters& filters;
    TCursorLocks& locks;
    TCursorBlobs& blobs;
  };
  explicit TCursorReading(const TParts& parts);
  TCursorReading(const TCursorReading&) = delete;
  TCursorReading& operator=(const TCursorReading&) = delete;
  virtual ~TCursorReading() = default;

  // =========================================================================
  // The current record and single steps
  // =========================================================================

  // With lock the buffer must already hold the caller's earlier read of the
  // record: its RecordHash and RecordID are the version the edit starts
  // from, and a buffer that never held the record (positioning alone fills
  // none) is refused with 8708 like a record another user changed.
  virtual TReadStatus GetCurrentRecord(uint8_t* buffer, bool lock);
  virtual TReadStatus CloneCurrentRecord(uint8_t* buffer);
  virtual TReadStatus GetNextRecord(uint8_t* buffer);
  virtual TReadStatus GetPriorRecord(uint8_t* buffer);
  // Reads the record at the current position into the current record.
  // stepping: the cursor moves record by record in that direction (a scan),
  // not to a record found by key or number.
  void LoadCurrentRecord(uint8_t direction, bool stepping = false);
  void ReadAfterPositioning(uint8_t mode);
  void ReadPhysicalRecord(uint32_t n);
  // Status 0 does nothing; any other is raised with the extra text and the
  // cursor's names.
  void RaiseStatus(TReadStatus status, std::string_view extra) const;

  // =========================================================================
  // Read-ahead: the records a step or a pass reads next come into the cache
  // in one batch (cursor_reading.cpp says when)
  // =========================================================================

  virtual bool WindowAheadInKeyOrder(uint32_t n, uint8_t direction);
  void ReadAheadVisible(uint32_t n, uint8_t direction);
  virtual void ReadAheadSetBits(const TRecordsBitmap& records, uint32_t n, uint8_t direction);
  virtual void ReadSlotsAhead(uint32_t n, uint32_t last);
  virtual size_t ReadListedAhead(const std::vector<uint32_t>& numbers, size_t from);
  // The same stretch of the list copied into the record window, in the
  // list's order, for ReadListedRecord to take one by one: the records a
  // walk reads once need not enter the cache. Falls back to
  // ReadListedAhead when the copy cannot be made.
  virtual size_t WindowListedAhead(const std::vector<uint32_t>& numbers, size_t from);
  // A stretch of the list, numbers[from..] (at most count and the read-ahead
  // limit of them), read into records (record size apart) under one read
  // bracket and its one change check, each image as ReadListedRecord gives
  // it: the records a walk reads once copied past the cache with past_cache.
  // A number the file no longer holds reads as a free slot. The cursor ends
  // on the stretch's last record, as the reads one by one leave it. count
  // becomes the records read. False, with nothing read, when the view was
  // refreshed since view: the list is out of date. standing, when the walk
  // did not take every record the cursor read last: the image of
  // numbers[from - 1], the walk's last row, where the cursor is put first
  // (the refresh finds its place from there); it may lie in records.
  bool ReadListedRun(const std::vector<uint32_t>& numbers, size_t from, uint64_t view, bool past_cache,
                     const uint8_t* standing, uint32_t& count, uint8_t* records);
  // Records count images (back to back) just appended to a table only this
  // cursor writes, which held nothing before them: numbers[i] is image i's
  // record number, key_order the images in the order of the primary index
  // (empty: the images' own order). The first scan of the new table then
  // takes them from the record window instead of reading them back.
  void HoldAppendedRecords(const uint8_t* images, const std::vector<int32_t>& numbers,
                           const std::vector<uint32_t>& key_order);

  // =========================================================================
  // Record blocks and runs
  // =========================================================================

  // Records back to back with the record size as stride, bookmarks with the
  // bookmark size. count: in, the slots to fill; out, the slots filled. ->
  // 0, or the status that ended the fill (8706 forward, 8705 backward),
  // whose slot is zero-filled.
  virtual TReadStatus ReadFirstRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  virtual TReadStatus ReadNextRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  // Filled from the last slot backwards; with compact, fewer records than
  // asked are moved to the front.
  virtual TReadStatus ReadPriorRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact);
  virtual TReadStatus ReadLastRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact);
  // The block starts with record n of the view.
  virtual TReadStatus ReadAbsoluteRecordBlock(uint32_t n, uint32_t& count, uint8_t* records, uint8_t* bookmarks);
  // The block starts with the bookmark's record (count 0 and 8706 when it
  // finds none); with return_to_bookmark the cursor goes back to it after.
  virtual TReadStatus ReadBookmarkRecordBlock(const uint8_t* bookmark, bool return_to_bookmark, uint32_t& count,
                                              uint8_t* records, uint8_t* bookmarks);
  // Re-reads the records of count bookmarks. Byte 0 of each record slot
  // becomes 0 (done) or 1 (not done: the bookmark finds no record, the
  // dword at 1 holds 8708, the rest is zero). count -> the records done.
  static constexpr uint8_t kBlockSlotDone = 0;
  static constexpr uint8_t kBlockSlotNotDone = 1;
  static constexpr uint32_t kBlockSlotStatusOffset = 1;
  virtual TReadStatus RefreshRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks);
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
  virtual TReadStatus ReadNextRecordRun(uint32_t& count, uint8_t* records, uint32_t* numbers, bool past_cache,
                                        bool slots_past_cache);

  // =========================================================================
  // Steps the cursor's other concerns read through
  // =========================================================================

  // A record slot through the cache; when the change check keeps it back it
  // is tried again, at last without the check. Never nullptr.
  TRecord* FetchRecordSlot(uint32_t n, uint8_t direction);
  // The slots of numbers (ascending) visited in batches.
  void VisitRecordSlots(const std::vector<uint32_t>& numbers,
                        const std::function<void(uint32_t n, TRecord& slot)>& visit);
  // Whether slot n holds a record (read ahead as a step in direction).
  bool IsLiveSlot(uint32_t n, uint8_t direction);
  // 8709, 8705, 8706 or 0 from BOF and EOF.
  TReadStatus PositionStatus() const;
  // The current record into buffer for status 0, else zeros.
  void CopyCurrentRecord(TReadStatus status, uint8_t* buffer) const;

 private:
  // After a step inside the read bracket: keeps it from handing out a record
  // that fails the view's condition (cursor_reading.cpp says when that can
  // happen).
  void KeepStepInView(bool forward);
  // Whether record n as just read may be handed out: true unless the read
  // found another user's change since the view was made and the record
  // fails the view's condition. A run in physical order leaves such a
  // record out (as it is now, it is not in the view).
  bool InViewAsRead(uint32_t n, const uint8_t* record);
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
  // The key-order read-ahead's window (cursor_record_window.cpp): a batch
  // held in the steps' order, and a step's record taken from it.
  bool FillWindow(const std::vector<uint32_t>& numbers);
  bool TakeFromWindow(uint32_t n, std::vector<uint8_t>& current);
  // The record of a forward step along the leaf copy, when the window holds
  // it: into the current record and buffer (when given) as LoadCurrentRecord
  // and CopyCurrentRecord would put it. False, nothing read, otherwise.
  bool TakeSteppedRecord(uint8_t* buffer);

  // The read bracket around body (TCursorLocks: the view refreshed first
  // unless refresh is false, the read lock released on every path).
  template <class Body>
  void WithinRead(Body&& body, bool refresh = true);
  // The bookmark of the position, as the cursor's GetBookmark gives it.
  void CurrentBookmark(uint8_t* bookmark) const;

 protected:
  // VORLEK_OSEBADF unless the cursor is open.
  void CheckOpen() const;

  const TCursorErrors& errors_;
  TCursorServices& services_;
  TDataSession& session_;
  TCursorRecordBuffers& buffers_;
  const TCursorOpenState& open_state_;
  TCursorTableSlots& table_slots_;
  TCursorFieldSet& fields_;
  TCursorFilters& filters_;
  TCursorBlobs& blobs_;
  // The open table (nullptr while closed), as open_state_ holds it.
  TDataTable* const& table_;
  TCursorNavigator& navigator_;
  const TCursorIndex& index_;
  const TCursorKeyRange& range_;
  TCursorLocks& locks_;

 private:
  // The last run of neighbours on disk WindowAheadInKeyOrder held (its last
  // record and its length; 0, none): the next run doubles when a scan
  // carries on from it.
  uint32_t last_run_end_ = 0;
  size_t last_run_size_ = 0;
};

}  // namespace vorlek
