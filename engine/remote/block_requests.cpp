// The record-block requests: a block of records read in one round trip
// (first, last, next, prior, from a record number, from a bookmark), a block
// re-read, and blocks of records appended, modified or deleted.
//
// Reply of a block read (the client's form):
//
//   #  width               content
//   -  ------------------  -------------------------------------------------
//   1  2                   the read status (8706 / 8705 at the end)
//   2  cursor state        see cursor_reply.h
//   3  4                   count n of records returned
//   4  n x record size     the records, in view order
//   5  n x bookmark size   their bookmarks, in the client's form
//
// A re-read (REQUEST_REFRESHRECORDBLOCK) marks each record's first byte:
// 0 re-read, 1 not found (then bytes 1..4 hold the status 8708).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/record_image.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/cursor_reply.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"

namespace vorlek {
namespace {

constexpr uint8_t kBlockSlotDone = 0;
constexpr uint8_t kBlockSlotNotDone = 1;
constexpr uint32_t kBlockSlotStatusOffset = 1;
// A block holds at most this many records and this many bytes of them.
constexpr uint32_t kMaxBlockRecords = 65535;
constexpr uint64_t kMaxBlockBytes = 16u * 1024 * 1024;

// The records of a block with room for the count asked for.
struct TBlock {
  uint32_t count = 0;
  std::vector<uint8_t> records;
  std::vector<uint8_t> bookmarks;  // in the cursor's own form
};

TBlock MakeBlock(TRequestContext& context, const TDataCursor& cursor, uint32_t wanted) {
  if (wanted > kMaxBlockRecords || uint64_t{wanted} * cursor.GetRecordSize() > kMaxBlockBytes)
    context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  TBlock block;
  block.count = wanted;
  block.records.assign(size_t{wanted} * cursor.GetRecordSize(), 0);
  block.bookmarks.assign(size_t{wanted} * cursor.GetBookmarkSize(), 0);
  return block;
}

// True when the client's bookmarks are the cursor's own; otherwise they are
// physical record numbers, which a live record carries as its link.
bool ClientUsesOwnBookmarks(const TDataCursor& cursor) {
  return ClientNamedIndex(cursor) || cursor.IsNaturalOrder() || cursor.CurrentIndexNumber() == kNoIndexSelected;
}

std::vector<uint8_t> WireBookmarks(const TDataCursor& cursor, const TBlock& block) {
  if (ClientUsesOwnBookmarks(cursor))
    return {block.bookmarks.begin(), block.bookmarks.begin() + size_t{block.count} * cursor.GetBookmarkSize()};
  std::vector<uint8_t> wire(size_t{block.count} * kNaturalOrderBookmarkSize, 0);
  for (uint32_t i = 0; i < block.count; ++i)
    WriteInt32Value(wire.data() + size_t{i} * kNaturalOrderBookmarkSize,
                    GetRecordLink(block.records.data() + size_t{i} * cursor.GetRecordSize()));
  return wire;
}

void WriteRecordsAndBookmarks(TRequestContext& context, const TDataCursor& cursor, const TBlock& block) {
  context.WriteBytes(block.records.data(), block.count * uint32_t{cursor.GetRecordSize()});
  const std::vector<uint8_t> wire = WireBookmarks(cursor, block);
  context.WriteBytes(wire.data(), static_cast<uint32_t>(wire.size()));
}

void WriteBlockReply(TRequestContext& context, TDataCursor& cursor, TReadStatus status, const TBlock& block) {
  context.WriteUInt16(status);
  WriteCursorState(context, cursor);
  context.WriteUInt32(block.count);
  WriteRecordsAndBookmarks(context, cursor, block);
}

enum class TBlockRead : uint8_t { First, Last, Next, Prior };

void ReadBlock(TRequestContext& context, TBlockRead kind) {
  TDataCursor& cursor = context.ReadCursorHandle();
  // The block and the reply's state read under one read lock.
  TDataCursor::TReadRun run(cursor);
  TBlock block = MakeBlock(context, cursor, context.ReadUInt32());
  TReadStatus status = kReadOK;
  switch (kind) {
    case TBlockRead::First:
      status = cursor.ReadFirstRecordBlock(block.count, block.records.data(), block.bookmarks.data());
      break;
    case TBlockRead::Next:
      status = cursor.ReadNextRecordBlock(block.count, block.records.data(), block.bookmarks.data());
      break;
    // Backward reads send what they found in view order from the first slot.
    case TBlockRead::Last:
      status = cursor.ReadLastRecordBlock(block.count, block.records.data(), block.bookmarks.data(), true);
      break;
    case TBlockRead::Prior:
      status = cursor.ReadPriorRecordBlock(block.count, block.records.data(), block.bookmarks.data(), true);
      break;
  }
  WriteBlockReply(context, cursor, status, block);
}

void HandleReadNextRecordBlock(TRequestContext& context) { ReadBlock(context, TBlockRead::Next); }
void HandleReadPriorRecordBlock(TRequestContext& context) { ReadBlock(context, TBlockRead::Prior); }
void HandleReadFirstRecordBlock(TRequestContext& context) { ReadBlock(context, TBlockRead::First); }
void HandleReadLastRecordBlock(TRequestContext& context) { ReadBlock(context, TBlockRead::Last); }

void HandleReadAbsoluteRecordBlock(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  TDataCursor::TReadRun run(cursor);
  const uint32_t record_number = context.ReadUInt32();
  TBlock block = MakeBlock(context, cursor, context.ReadUInt32());
  const TReadStatus status =
      cursor.ReadAbsoluteRecordBlock(record_number, block.count, block.records.data(), block.bookmarks.data());
  WriteBlockReply(context, cursor, status, block);
}

// The cursor's own bookmark of a client bookmark, or nothing when the
// record it names is gone.
bool OwnBookmark(TDataCursor& cursor, const uint8_t* wire, std::vector<uint8_t>& own) {
  own.assign(cursor.GetBookmarkSize(), 0);
  if (ClientUsesOwnBookmarks(cursor)) {
    std::memcpy(own.data(), wire, own.size());
    return true;
  }
  if (!GoToWireBookmark(cursor, wire, false, false) || cursor.IsBOF() || cursor.IsEOF()) return false;
  if (cursor.RecordPosition().record_number != static_cast<uint32_t>(ReadInt32Value(wire))) return false;
  cursor.GetBookmark(own.data());
  return true;
}

void HandleReadBookmarkRecordBlock(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  TDataCursor::TReadRun run(cursor);
  if (context.ReadUInt32() != WireBookmarkSize(cursor)) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  std::vector<uint8_t> wire(WireBookmarkSize(cursor), 0);
  context.ReadExact(wire.data(), static_cast<uint32_t>(wire.size()));
  const bool return_to_bookmark = context.ReadBool();
  TBlock block = MakeBlock(context, cursor, context.ReadUInt32());
  std::vector<uint8_t> own;
  TReadStatus status = kReadEOF;
  if (OwnBookmark(cursor, wire.data(), own)) {
    status = cursor.ReadBookmarkRecordBlock(own.data(), return_to_bookmark, block.count, block.records.data(),
                                            block.bookmarks.data());
  } else {
    block.count = 0;
  }
  WriteBlockReply(context, cursor, status, block);
}

// Reads count, the records and the client's bookmarks of a block request.
struct TSentBlock {
  uint32_t count = 0;
  std::vector<uint8_t> records;
  std::vector<uint8_t> bookmarks;  // client form
};

TSentBlock ReadSentBlock(TRequestContext& context, const TDataCursor& cursor) {
  TSentBlock sent;
  sent.count = context.ReadUInt32();
  const uint32_t bookmark_size = WireBookmarkSize(cursor);
  if (sent.count > kMaxBlockRecords || uint64_t{sent.count} * cursor.GetRecordSize() > kMaxBlockBytes)
    context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  sent.records.assign(size_t{sent.count} * cursor.GetRecordSize(), 0);
  sent.bookmarks.assign(size_t{sent.count} * bookmark_size, 0);
  context.ReadExact(sent.records.data(), static_cast<uint32_t>(sent.records.size()));
  context.ReadExact(sent.bookmarks.data(), static_cast<uint32_t>(sent.bookmarks.size()));
  return sent;
}

void HandleRefreshRecordBlock(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  TDataCursor::TReadRun run(cursor);
  TSentBlock sent = ReadSentBlock(context, cursor);
  const uint16_t record_size = cursor.GetRecordSize();
  const uint32_t bookmark_size = WireBookmarkSize(cursor);
  std::vector<uint8_t> own;
  for (uint32_t i = 0; i < sent.count; ++i) {
    uint8_t* record = sent.records.data() + size_t{i} * record_size;
    uint8_t* bookmark = sent.bookmarks.data() + size_t{i} * bookmark_size;
    const bool found = OwnBookmark(cursor, bookmark, own) && cursor.SetToBookmark(own.data(), false, false) &&
                       !cursor.IsBOF() && !cursor.IsEOF();
    if (!found) {
      std::memset(record, 0, record_size);
      record[0] = kBlockSlotNotDone;
      WriteInt32Value(record + kBlockSlotStatusOffset, kReadRecordChanged);
      continue;
    }
    std::memcpy(record, cursor.CurrentRecord().data(), record_size);
    record[0] = kBlockSlotDone;
    const std::vector<uint8_t> wire = GetWireBookmark(cursor);
    std::memcpy(bookmark, wire.data(), bookmark_size);
  }
  WriteCursorState(context, cursor);
  context.WriteBytes(sent.records.data(), static_cast<uint32_t>(sent.records.size()));
  context.WriteBytes(sent.bookmarks.data(), static_cast<uint32_t>(sent.bookmarks.size()));
}

// Changing blocks: each record in turn; the reply has the records as stored
// and their bookmarks. BLOB values do not travel in blocks here: a request
// that carries any is refused.
void RefuseBlobData(TRequestContext& context) {
  if (!context.AtEnd()) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
}

void HandleAddRecordBlock(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  context.CheckCursorRight(handle, TDatabaseRight::Insert);
  TSentBlock sent = ReadSentBlock(context, cursor);
  RefuseBlobData(context);
  TBlock block = MakeBlock(context, cursor, sent.count);
  const uint16_t record_size = cursor.GetRecordSize();
  for (uint32_t i = 0; i < sent.count; ++i) {
    uint8_t* record = sent.records.data() + size_t{i} * record_size;
    cursor.AppendRecord(record);
    std::memcpy(block.records.data() + size_t{i} * record_size, record, record_size);
    cursor.GetBookmark(block.bookmarks.data() + size_t{i} * cursor.GetBookmarkSize());
  }
  WriteCursorState(context, cursor);
  context.WriteUInt32(block.count);
  WriteRecordsAndBookmarks(context, cursor, block);
}

void HandleUpdateRecordBlock(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  context.CheckCursorRight(handle, TDatabaseRight::Update);
  TSentBlock sent = ReadSentBlock(context, cursor);
  RefuseBlobData(context);
  TBlock block = MakeBlock(context, cursor, sent.count);
  const uint16_t record_size = cursor.GetRecordSize();
  const uint32_t bookmark_size = WireBookmarkSize(cursor);
  std::vector<uint8_t> own;
  for (uint32_t i = 0; i < sent.count; ++i) {
    uint8_t* record = sent.records.data() + size_t{i} * record_size;
    if (!OwnBookmark(cursor, sent.bookmarks.data() + size_t{i} * bookmark_size, own) ||
        !cursor.SetToBookmark(own.data(), false, false))
      cursor.RaiseCursorError(VORLEK_KEYORRECDELETED);
    cursor.ModifyRecord(record);
    std::memcpy(block.records.data() + size_t{i} * record_size, record, record_size);
    cursor.GetBookmark(block.bookmarks.data() + size_t{i} * cursor.GetBookmarkSize());
  }
  WriteCursorState(context, cursor);
  context.WriteUInt32(block.count);
  WriteRecordsAndBookmarks(context, cursor, block);
}

void HandleDeleteRecordBlock(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  context.CheckCursorRight(handle, TDatabaseRight::Delete);
  TSentBlock sent = ReadSentBlock(context, cursor);
  const uint16_t record_size = cursor.GetRecordSize();
  const uint32_t bookmark_size = WireBookmarkSize(cursor);
  std::vector<uint8_t> own;
  for (uint32_t i = 0; i < sent.count; ++i) {
    const uint8_t* record = sent.records.data() + size_t{i} * record_size;
    if (!OwnBookmark(cursor, sent.bookmarks.data() + size_t{i} * bookmark_size, own) ||
        !cursor.SetToBookmark(own.data(), false, false))
      cursor.RaiseCursorError(VORLEK_KEYORRECDELETED);
    // The record as the client read it: a version changed since is refused.
    cursor.DeleteRecord(record);
  }
  WriteCursorState(context, cursor);
  context.WriteUInt32(sent.count);
  context.WriteBytes(sent.records.data(), static_cast<uint32_t>(sent.records.size()));
}

}  // namespace

void RegisterBlockRequests(TRequestTable& table) {
  table.Register(REQUEST_READNEXTRECORDBLOCK, &HandleReadNextRecordBlock);
  table.Register(REQUEST_READPRIORRECORDBLOCK, &HandleReadPriorRecordBlock);
  table.Register(REQUEST_READFIRSTRECORDBLOCK, &HandleReadFirstRecordBlock);
  table.Register(REQUEST_READLASTRECORDBLOCK, &HandleReadLastRecordBlock);
  table.Register(REQUEST_READABSOLUTERECORDBLOCK, &HandleReadAbsoluteRecordBlock);
  table.Register(REQUEST_READBOOKMARKRECORDBLOCK, &HandleReadBookmarkRecordBlock);
  table.Register(REQUEST_REFRESHRECORDBLOCK, &HandleRefreshRecordBlock);
  table.Register(REQUEST_ADDRECORDBLOCK, &HandleAddRecordBlock);
  table.Register(REQUEST_UPDATERECORDBLOCK, &HandleUpdateRecordBlock);
  table.Register(REQUEST_DELETERECORDBLOCK, &HandleDeleteRecordBlock);
}

}  // namespace vorlek
