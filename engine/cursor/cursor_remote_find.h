#pragma once
// The search of a remote cursor (TCursorFind, cursor_find.h): each search
// and key range is a request to the server's twin, whose reply positions
// the cursor and brings the record found.
#include <cstdint>
#include <vector>

#include "engine/cursor/cursor_find.h"

namespace vorlek {

class TCursorRemoteFind final : public TCursorFind {
 public:
  TCursorRemoteFind(TDataCursor& cursor, const TCursorFindParts& parts) : TCursorFind(cursor, parts) {}

  bool Find(const uint8_t* record, uint16_t field_count, uint16_t partial_length, bool nearest,
            uint8_t* result) override;
  void SetRange(const uint8_t* start_record, uint16_t start_field_count, uint16_t start_partial,
                const uint8_t* end_record, uint16_t end_field_count, uint16_t end_partial) override;
  void ResetRange() override;
  void SetToCursor(const uint8_t* record) override;

 private:
  bool LocateValues(const std::vector<uint16_t>& field_numbers, const uint8_t* record, bool case_insensitive,
                    uint16_t partial_length, uint8_t* result) override;
};

}  // namespace vorlek
