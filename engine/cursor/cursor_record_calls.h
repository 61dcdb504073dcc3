#pragma once
// The record buffers as the cursor's owner sees them: the current record and
// the read-ahead count, each forwarded to the buffers
// (TDataCursor::buffers_, cursor_record_buffers.h).
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstdint>
#include <vector>

#include "engine/cursor/cursor_record_buffers.h"

namespace vorlek {

template <class Cursor>
class TCursorRecordCalls {
 public:
  // The current record image (record size bytes; empty while closed).
  const std::vector<uint8_t>& CurrentRecord() const { return Self().buffers_.Current(); }
  // The records a read asks the table to read ahead (at least the one read).
  uint16_t ReadAhead() const { return Self().buffers_.ReadAheadCount(); }
  void SetReadAhead(uint16_t count) { Self().buffers_.SetReadAheadCount(count); }

 private:
  const Cursor& Self() const { return static_cast<const Cursor&>(*this); }
  Cursor& Self() { return static_cast<Cursor&>(*this); }
};

}  // namespace vorlek
