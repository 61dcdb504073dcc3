// The editing of a remote cursor: requests to the server's twin
// (cursor_remote_editing.h).
#include "engine/cursor/cursor_remote_editing.h"

#include "engine/cursor/cursor_record_buffers.h"
#include "engine/cursor/cursor_remote.h"

namespace vorlek {

// The cursor is checked for being open and writable before the request. The server runs the whole
// append.
void TCursorRemoteEditing::AppendRecord(uint8_t* record, const TCursorAppendFlags& flags) {
  CheckOpen();
  CheckWritable();
  remote_.AppendRecord(record, flags);
}

void TCursorRemoteEditing::AppendRecords(uint8_t* images, size_t count, bool to_begin,
                                         const std::function<uint8_t*(size_t)>&) {
  CheckOpen();
  // An empty batch sends nothing. The primary_keys callback is not used: AppendEach sends the
  // records one at a time.
  if (count == 0) return;
  AppendEach(images, count, to_begin);
}

bool TCursorRemoteEditing::RewriteSoleRecord(uint8_t*) {
  CheckOpen();
  // The server alone can rewrite, so the only local result is false.
  return false;
}

void TCursorRemoteEditing::ModifyRecord(uint8_t* record, const TCursorModifyFlags& flags) {
  CheckOpen();
  CheckWritable();
  remote_.ModifyRecord(record, flags);
}

void TCursorRemoteEditing::CancelRecord() {
  CheckOpen();
  // The edited record is read before ClearEdit empties the local edit buffers.
  remote_.CancelRecord(RecordOfEdit());
  parts_.buffers.ClearEdit();
}

void TCursorRemoteEditing::DeleteRecord(const uint8_t*, bool update_filters) {
  CheckOpen();
  CheckWritable();
  // The record pointer is not sent. The server deletes the record its cursor stands on.
  remote_.DeleteRecord(update_filters);
}

}  // namespace vorlek
