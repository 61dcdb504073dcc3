// The cursor requests that open, close and move a client's cursor and read
// its records: each runs the cursor operation on the server's twin and
// answers with the cursor's new state.
#include <algorithm>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/cursor_reply.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {
namespace {

// A record read may carry the records that follow (the client's read-ahead):
// at most this many, and no more once the reply has grown to this size.
constexpr uint32_t kMaxReadAheadRecords = 256;
constexpr uint32_t kMaxReadAheadBytes = 1024 * 1024;

// Every cursor request names a cursor of the session; the releasing ones
// and the reopening one must not touch a cursor its statement owns.
TDataCursor& ReadOwnCursor(TRequestContext& context, uint32_t* handle = nullptr) {
  TDataCursor& cursor = context.ReadCursorHandle(handle);
  if (IsStatementResultCursor(context, cursor)) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
  return cursor;
}

void HandleOpenCursor(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = ReadOwnCursor(context, &handle);
  const std::string table_name = context.ReadText();
  const bool exclusive = context.ReadBool();
  const bool read_only = context.ReadBool();
  context.CheckCursorRight(handle, TDatabaseRight::Read);
  // The cursor keeps only the base name: no folder of the client's choosing.
  cursor.SetTableName(table_name);
  cursor.SetExclusive(exclusive);
  cursor.SetReadOnly(read_only);
  cursor.OpenCursor();
  SetClientNamedIndex(cursor, false);
  WriteTableDescription(context, cursor);
  WriteCursorState(context, cursor);
  context.WriteBool(cursor.ReadOnly());
}

void HandleCloseCursor(TRequestContext& context) {
  TDataCursor& cursor = ReadOwnCursor(context);
  cursor.CloseCursor();
  SetClientNamedIndex(cursor, false);
}

void HandleFreeCursor(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = ReadOwnCursor(context, &handle);
  context.RemoveCursor(handle);
  SetClientNamedIndex(cursor, false);
  delete &cursor;
}

void HandleSetIndexName(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  ApplyPositionBlock(context, cursor);
  cursor.SetIndexName(context.ReadText());
  SetClientNamedIndex(cursor, true);
  WriteCursorState(context, cursor);
}

void HandleSetToBegin(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  cursor.SetToBegin();
  WriteCursorState(context, cursor);
}

void HandleSetToEnd(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  cursor.SetToEnd();
  WriteCursorState(context, cursor);
}

void HandleSetToRecNo(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  cursor.SetToRecordNumber(context.ReadUInt32());
  WriteCursorState(context, cursor);
}

// The client sends the record it wants to stand on (the record of another
// of its cursors); the cursor goes to that record's place in its own order.
void HandleSetToCursor(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  const std::vector<uint8_t> record = ReadRecordImage(context, cursor);
  cursor.SetToCursor(record.data());
  WriteCursorState(context, cursor);
}

void HandleSetToBookmark(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  std::vector<uint8_t> bookmark(WireBookmarkSize(cursor), 0);
  context.ReadExact(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  const bool nearest = context.ReadBool();
  const bool no_refresh = context.ReadBool();
  const bool found = GoToWireBookmark(cursor, bookmark.data(), nearest, no_refresh);
  context.WriteBool(found);
  WriteCursorState(context, cursor);
}

// The record of a read: the image when the read returned one, else empty.
void WriteReadRecord(TRequestContext& context, TReadStatus status, const std::vector<uint8_t>& record) {
  if (status == kReadOK)
    context.WriteBytes(record.data(), static_cast<uint32_t>(record.size()));
  else
    context.WriteBytes(nullptr, 0);
}

void HandleGetCurRecord(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  ApplyPositionBlock(context, cursor);
  // The client's copy names the version it read; a read for editing checks
  // that the stored record is still that version.
  std::vector<uint8_t> record = ReadRecordImage(context, cursor);
  const bool lock = context.ReadBool();
  const TReadStatus status = cursor.GetCurrentRecord(record.data(), lock);
  context.WriteUInt16(status);
  WriteCursorState(context, cursor);
  WriteReadRecord(context, status, record);
}

void HandleCloneCurRecord(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  ApplyPositionBlock(context, cursor);
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  const TReadStatus status = cursor.CloneCurrentRecord(record.data());
  context.WriteUInt16(status);
  WriteCursorState(context, cursor);
  WriteReadRecord(context, status, record);
}

// One step, then as many further steps as the client reads ahead, each as
// status, state and record; the reads stop at the first record not returned.
void ReadSteps(TRequestContext& context, bool forward) {
  TDataCursor& cursor = context.ReadCursorHandle();
  // The steps of one request read under one read lock.
  TDataCursor::TReadRun run(cursor);
  ApplyPositionBlock(context, cursor);
  const uint32_t wanted = std::clamp<uint32_t>(context.ReadUInt32(), 1, kMaxReadAheadRecords);
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  for (uint32_t i = 0; i < wanted; ++i) {
    const TReadStatus status = forward ? cursor.GetNextRecord(record.data()) : cursor.GetPriorRecord(record.data());
    context.WriteUInt16(status);
    WriteCursorState(context, cursor);
    WriteReadRecord(context, status, record);
    if (status != kReadOK || context.Reply().BodyLength() >= kMaxReadAheadBytes) break;
  }
}

void HandleGetNextRecord(TRequestContext& context) { ReadSteps(context, true); }

void HandleGetPriorRecord(TRequestContext& context) { ReadSteps(context, false); }

void HandleRefresh(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  ApplyPositionBlock(context, cursor);
  cursor.Refresh();
  WriteCursorState(context, cursor);
}

void HandleFlushBuffers(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  const bool full = context.ReadBool();
  const bool trim_cache = context.ReadBool();
  const bool data = context.ReadBool();
  const bool index = context.ReadBool();
  const bool blob = context.ReadBool();
  cursor.FlushBuffers(full, trim_cache, data, index, blob);
}

void HandleFlushOSBuffers(TRequestContext& context) { context.ReadCursorHandle().FlushOSBuffers(); }

void HandleLockTable(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  cursor.LockTable();
  WriteCursorState(context, cursor);
}

void HandleUnlockTable(TRequestContext& context) { context.ReadCursorHandle().UnlockTable(); }

void HandleUnlockRecord(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  ApplyPositionBlock(context, cursor);
  cursor.UnlockRecord(context.ReadUInt32());
}

void HandleLockSemaphore(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  context.WriteBool(cursor.LockSemaphore(context.ReadInt32()));
}

void HandleUnlockSemaphore(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  context.WriteBool(cursor.UnlockSemaphore(context.ReadInt32()));
}

void HandleTableSize(TRequestContext& context) { context.WriteInt64(context.ReadCursorHandle().GetTableSize()); }

}  // namespace

void RegisterCursorRequests(TRequestTable& table) {
  table.Register(REQUEST_OPENCURSOR, &HandleOpenCursor);
  table.Register(REQUEST_CLOSECURSOR, &HandleCloseCursor);
  table.Register(REQUEST_FREECURSOR, &HandleFreeCursor);
  table.Register(REQUEST_SETINDEXNAME, &HandleSetIndexName);
  table.Register(REQUEST_SETTOBEGIN, &HandleSetToBegin);
  table.Register(REQUEST_SETTOEND, &HandleSetToEnd);
  table.Register(REQUEST_SETTORECNO, &HandleSetToRecNo);
  table.Register(REQUEST_SETTOCURSOR, &HandleSetToCursor);
  table.Register(REQUEST_SETTOBOOKMARK, &HandleSetToBookmark);
  table.Register(REQUEST_GETCURRECORD, &HandleGetCurRecord);
  table.Register(REQUEST_CLONECURRECORD, &HandleCloneCurRecord);
  table.Register(REQUEST_GETNEXTRECORD, &HandleGetNextRecord);
  table.Register(REQUEST_GETPRIORRECORD, &HandleGetPriorRecord);
  table.Register(REQUEST_REFRESH, &HandleRefresh);
  table.Register(REQUEST_FLUSHBUFFERS, &HandleFlushBuffers);
  table.Register(REQUEST_FLUSHOSBUFFERS, &HandleFlushOSBuffers);
  table.Register(REQUEST_LOCKTABLE, &HandleLockTable);
  table.Register(REQUEST_UNLOCKTABLE, &HandleUnlockTable);
  table.Register(REQUEST_UNLOCKRECORD, &HandleUnlockRecord);
  table.Register(REQUEST_LOCKSEMAPHORE, &HandleLockSemaphore);
  table.Register(REQUEST_UNLOCKSEMAPHORE, &HandleUnlockSemaphore);
  table.Register(REQUEST_TABLESIZE, &HandleTableSize);
}

}  // namespace vorlek
