#pragma once
// The cursor's record buffers and what its reading keeps between calls.
//
// Four buffers of the open table's record size: the current record (the
// image at the cursor's position, its computed fields filled), the edit
// copy (the record as read for editing: the version an edit starts from),
// the new image an edit is writing, and a work buffer of key and filter
// operations. They are sized at open, resized when a restructure changes
// the record size, and released at close.
//
// Beside them the reading's state: the read-ahead count the cursor's owner
// sets, the record numbers of a read-ahead batch and of a record run (kept
// so that a scan step allocates nothing), and the direction the current
// record came from when a scan step read it (the BLOB read uses it to read
// the blocks after a miss in one run), and the window of records a
// key-order scan read ahead (record_window.h).
//
// The cursor holds one (TDataCursor::buffers_); its reading and editing use
// the buffers in place, and TCursorRecordCalls (cursor_record_calls.h)
// offers the owner's calls.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/table_services.h"
#include "engine/cursor/record_window.h"

namespace vorlek {

class TCursorRecordBuffers {
 public:
  // The four buffers become size zero bytes.
  void Allocate(size_t size);
  // The four buffers keep their bytes up to size, new bytes zero.
  void Resize(size_t size);
  // The four buffers are emptied and their memory released.
  void Free();

  std::vector<uint8_t>& Current() { return current_; }
  const std::vector<uint8_t>& Current() const { return current_; }
  std::vector<uint8_t>& Edit() { return edit_; }
  std::vector<uint8_t>& New() { return new_; }
  std::vector<uint8_t>& Work() { return work_; }
  // The current record at size bytes (zeros when it had another size).
  void FitCurrent(size_t size);
  // The edit copy all zero: no record is read for editing.
  void ClearEdit();

  // The records a read asks the table to read ahead.
  uint16_t ReadAheadCount() const { return read_ahead_count_; }
  void SetReadAheadCount(uint16_t count) { read_ahead_count_ = count; }
  // The record numbers of a read-ahead batch and the room their ordering
  // takes.
  std::vector<uint32_t>& ReadAheadNumbers() { return read_ahead_numbers_; }
  std::vector<uint32_t>& ReadAheadSorting() { return read_ahead_sorting_; }
  // The record numbers of the run a record-run read is copying.
  std::vector<uint32_t>& RunNumbers() { return run_numbers_; }

  // Forward while the current record came from a forward scan step: the
  // BLOBs of the records that follow it were appended after its own, so a
  // miss in the BLOB file reads the blocks after the wanted one in one run
  // (and under one change check) instead of one read and one check per
  // record.
  uint8_t BlobScanDirection() const { return blob_scan_direction_; }
  void SetBlobScanDirection(uint8_t direction) { blob_scan_direction_ = direction; }
  // The records a key-order scan's read-ahead brought in (record_window.h).
  TRecordWindow& Window() { return window_; }

 private:
  std::vector<uint8_t> current_;
  std::vector<uint8_t> edit_;
  std::vector<uint8_t> new_;
  std::vector<uint8_t> work_;
  uint16_t read_ahead_count_ = 1;
  std::vector<uint32_t> read_ahead_numbers_;
  std::vector<uint32_t> read_ahead_sorting_;
  std::vector<uint32_t> run_numbers_;
  uint8_t blob_scan_direction_ = kReadNoAhead;
  TRecordWindow window_;
};

}  // namespace vorlek
