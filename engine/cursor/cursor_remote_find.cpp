// The search of a remote cursor: each call is the server's.
#include "engine/cursor/cursor_remote_find.h"

#include "engine/cursor/cursor_remote.h"

namespace vorlek {

// The server's reply positions the cursor, fills result and says whether a matching key was found.
// With nearest set, a miss still leaves a position.
bool TCursorRemoteFind::Find(const uint8_t* record, uint16_t field_count, uint16_t partial_length, bool nearest,
                             uint8_t* result) {
  CheckOpenCursor();
  return Remote().Find(record, field_count, partial_length, nearest, result);
}

bool TCursorRemoteFind::LocateValues(const std::vector<uint16_t>& field_numbers, const uint8_t* record,
                                     bool case_insensitive, uint16_t partial_length, uint8_t* result) {
  // No local open check here. The server does the search and fills result.
  return Remote().Locate(field_numbers, record, case_insensitive, partial_length, result);
}

// Each bound takes its own count of key fields and partial length, so the two ends may match on
// different key prefixes.
void TCursorRemoteFind::SetRange(const uint8_t* start_record, uint16_t start_field_count, uint16_t start_partial,
                                 const uint8_t* end_record, uint16_t end_field_count, uint16_t end_partial) {
  CheckOpenCursor();
  Remote().SetRange(start_record, start_field_count, start_partial, end_record, end_field_count, end_partial);
}

void TCursorRemoteFind::ResetRange() {
  CheckOpenCursor();
  // The range exists only on the server, so only the server can clear it.
  Remote().ResetRange();
}

// The server moves this cursor to the record given.
void TCursorRemoteFind::SetToCursor(const uint8_t* record) { Remote().SetToCursor(record); }

}  // namespace vorlek
