#pragma once
// TDataCursor::SaveToStream and LoadFromStream: the records of a table in
// one self-describing byte buffer (table_stream.cpp has its layout).
#include <cstdint>
#include <span>
#include <vector>

#include "engine/cursor/cursor_maintenance.h"

namespace vorlek {

class TDataCursor;

class TTableStream : private TCursorMaintenance {
 public:
  explicit TTableStream(TDataCursor& cursor) : TCursorMaintenance(cursor) {}

  // Modes: 0 the view's records, 1 the view's records with their headers
  // (physical number, RecordID, RecordHash, status), 2 every used slot with
  // its header. A stream beyond 2^31 - 1 bytes is 11313.
  std::vector<uint8_t> Save(uint8_t mode);
  // Loads a stream written by Save; fields matched by name. A fault of the
  // stream is 11312; nothing is read past its end. In mode 2 a record that
  // cannot be stored goes to the cursor's stream record-error event.
  void Load(std::span<const uint8_t> stream, uint8_t mode);
};

}  // namespace vorlek
