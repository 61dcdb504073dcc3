#pragma once
// The reading of a remote cursor (TCursorReading, cursor_reading.h): each
// read is a request to the server's twin, whose reply carries the records,
// the status and the cursor's new state. A next or prior read is served
// from the remote channel's record cache: the server packs as many entries
// as the read-ahead count asked for, and the following reads in the same
// direction take them from there. An entry is a status word, the cursor
// state and the record image, each one item of the reply (a 4-byte length
// and its bytes).
//
// The client reads no table files: the read-ahead into the cache does
// nothing here (the server reads ahead for its own twin).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/cursor/cursor_reading.h"

namespace vorlek {

class TCursorRemote;

class TCursorRemoteReading final : public TCursorReading {
 public:
  // remote: the channel the requests go through.
  TCursorRemoteReading(const TParts& parts, TCursorRemote& remote) : TCursorReading(parts), remote_(remote) {}

  TReadStatus GetCurrentRecord(uint8_t* buffer, bool lock) override;
  TReadStatus CloneCurrentRecord(uint8_t* buffer) override;
  TReadStatus GetNextRecord(uint8_t* buffer) override;
  TReadStatus GetPriorRecord(uint8_t* buffer) override;

  bool WindowAheadInKeyOrder(uint32_t, uint8_t) override { return false; }
  void ReadAheadSetBits(const TRecordsBitmap&, uint32_t, uint8_t) override {}
  void ReadSlotsAhead(uint32_t, uint32_t) override {}
  // The whole list counts as covered: no batch is read for it.
  size_t ReadListedAhead(const std::vector<uint32_t>& numbers, size_t from) override;
  size_t WindowListedAhead(const std::vector<uint32_t>& numbers, size_t from) override;

  TReadStatus ReadFirstRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) override;
  TReadStatus ReadNextRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) override;
  TReadStatus ReadPriorRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact) override;
  TReadStatus ReadLastRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact) override;
  TReadStatus ReadAbsoluteRecordBlock(uint32_t n, uint32_t& count, uint8_t* records, uint8_t* bookmarks) override;
  TReadStatus ReadBookmarkRecordBlock(const uint8_t* bookmark, bool return_to_bookmark, uint32_t& count,
                                      uint8_t* records, uint8_t* bookmarks) override;
  TReadStatus RefreshRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) override;
  // Record by record through the record cache.
  TReadStatus ReadNextRecordRun(uint32_t& count, uint8_t* records, uint32_t* numbers, bool past_cache,
                                bool slots_past_cache) override;

 private:
  TCursorRemote& remote_;
};

}  // namespace vorlek
