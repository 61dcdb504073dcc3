// The position block and the cursor state of the cursor requests.
#include "engine/remote/cursor_reply.h"

#include <cstring>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/remote/request_context.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

void ApplyPositionBlock(TRequestContext& context, TDataCursor& cursor) {
  const uint32_t size = cursor.GetBookmarkSize();
  std::vector<uint8_t> bookmark(size, 0);
  context.ReadExact(bookmark.data(), size);
  const bool bof = context.ReadBool();
  const bool eof = context.ReadBool();
  if (!cursor.IsOpen()) return;
  // Both flags: the client stands on no record (an empty view); there is
  // nothing to stand on here either.
  if (bof && eof) return;
  if (bof) {
    if (!cursor.IsBOF() || cursor.IsEOF()) cursor.SetToBegin();
    return;
  }
  if (eof) {
    if (!cursor.IsEOF() || cursor.IsBOF()) cursor.SetToEnd();
    return;
  }
  std::vector<uint8_t> own(size, 0);
  cursor.GetBookmark(own.data());
  if (cursor.IsBOF() || cursor.IsEOF() || std::memcmp(own.data(), bookmark.data(), size) != 0)
    cursor.SetToBookmark(bookmark.data(), true, false);
}

void WriteCursorState(TRequestContext& context, TDataCursor& cursor) {
  uint8_t position[kCursorPositionImageSize] = {};
  WriteCursorPosition(cursor.IndexPosition(), position);
  context.WriteBytes(position, sizeof position);
  WriteCursorPosition(cursor.RecordPosition(), position);
  context.WriteBytes(position, sizeof position);
  context.WriteUInt32(cursor.GetRecordCount());
  const TTableFileHeader::TImage header = cursor.Table().GetDataHeader();
  context.WriteBytes(header.data(), static_cast<uint32_t>(header.size()));
  std::vector<uint8_t> bookmark(cursor.GetBookmarkSize(), 0);
  cursor.GetBookmark(bookmark.data());
  context.WriteBytes(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  context.WriteBool(cursor.IsBOF());
  context.WriteBool(cursor.IsEOF());
}

std::vector<uint8_t> ReadRecordImage(TRequestContext& context, const TDataCursor& cursor) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  context.ReadExact(record.data(), cursor.GetRecordSize());
  return record;
}

bool IsStatementResultCursor(TRequestContext& context, const TDataCursor& cursor) {
  bool found = false;
  context.Session().Statements().ForEach([&](uint32_t, TServerStatement& entry) {
    auto* statement = TSafeObject::LookupAs<TQueryStatement>(entry.statement);
    if (statement != nullptr && statement->GetResultCursor() == &cursor) found = true;
  });
  return found;
}

}  // namespace vorlek
