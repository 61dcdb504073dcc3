// The reading of a remote cursor: requests to the server's twin
// (cursor_remote_reading.h).
#include "engine/cursor/cursor_remote_reading.h"

#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_remote.h"

namespace vorlek {

// With lock set, the server locks the record as it reads it.
TReadStatus TCursorRemoteReading::GetCurrentRecord(uint8_t* buffer, bool lock) {
  CheckOpen();
  return remote_.GetCurrentRecord(buffer, lock);
}

TReadStatus TCursorRemoteReading::CloneCurrentRecord(uint8_t* buffer) {
  CheckOpen();
  return remote_.CloneCurrentRecord(buffer);
}

TReadStatus TCursorRemoteReading::GetNextRecord(uint8_t* buffer) {
  CheckOpen();
  return remote_.GetNextRecord(buffer);
}

TReadStatus TCursorRemoteReading::GetPriorRecord(uint8_t* buffer) {
  CheckOpen();
  return remote_.GetPriorRecord(buffer);
}

// There is no local read-ahead, so every listed record counts as read. The same holds for the
// window below.
size_t TCursorRemoteReading::ReadListedAhead(const std::vector<uint32_t>& numbers, size_t) {
  CheckOpen();
  return numbers.size();
}

size_t TCursorRemoteReading::WindowListedAhead(const std::vector<uint32_t>& numbers, size_t) {
  CheckOpen();
  return numbers.size();
}

// count goes in as the block's capacity and comes back as the records the server filled. The same
// holds for each block read below.
TReadStatus TCursorRemoteReading::ReadFirstRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  CheckOpen();
  return remote_.ReadFirstRecordBlock(count, records, bookmarks);
}

TReadStatus TCursorRemoteReading::ReadNextRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  CheckOpen();
  return remote_.ReadNextRecordBlock(count, records, bookmarks);
}

TReadStatus TCursorRemoteReading::ReadPriorRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks,
                                                       bool compact) {
  CheckOpen();
  return remote_.ReadPriorRecordBlock(count, records, bookmarks, compact);
}

TReadStatus TCursorRemoteReading::ReadLastRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks,
                                                      bool compact) {
  CheckOpen();
  return remote_.ReadLastRecordBlock(count, records, bookmarks, compact);
}

TReadStatus TCursorRemoteReading::ReadAbsoluteRecordBlock(uint32_t n, uint32_t& count, uint8_t* records,
                                                          uint8_t* bookmarks) {
  CheckOpen();
  return remote_.ReadAbsoluteRecordBlock(n, count, records, bookmarks);
}

TReadStatus TCursorRemoteReading::ReadBookmarkRecordBlock(const uint8_t* bookmark, bool return_to_bookmark,
                                                          uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  CheckOpen();
  return remote_.ReadBookmarkRecordBlock(bookmark, return_to_bookmark, count, records, bookmarks);
}

// The server's status is not used. count is recomputed from the slots the server marked done. For
// example, with 3 slots of 100 bytes, bytes 0, 100 and 200 are checked, and two done slots give
// count 2. The result is always kReadOK.
TReadStatus TCursorRemoteReading::RefreshRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  CheckOpen();
  const uint32_t wanted = count;
  remote_.RefreshRecordBlock(wanted, records, bookmarks);
  // The server marks each slot done or not in its byte 0.
  count = 0;
  for (uint32_t i = 0; i < wanted; ++i)
    if (records[size_t{i} * fields_.GetRecordSize()] == kBlockSlotDone) ++count;
  return kReadOK;
}

// Each record is one GetNextRecord request, and the two trailing flags are ignored. The run stops
// at the first status other than OK and returns it, with count holding the records read. For
// example, if the third of 5 fails, count is 2.
TReadStatus TCursorRemoteReading::ReadNextRecordRun(uint32_t& count, uint8_t* records, uint32_t* numbers, bool,
                                                    bool) {
  CheckOpen();
  const uint32_t wanted = count;
  count = 0;
  while (count < wanted) {
    const TReadStatus status = GetNextRecord(records + size_t{count} * fields_.GetRecordSize());
    if (status != kReadOK) return status;
    // The number comes from the navigator's position, which the server's reply has just set.
    if (numbers != nullptr) numbers[count] = navigator_.RecordPosition().record_number;
    ++count;
  }
  return kReadOK;
}

}  // namespace vorlek
