// The position block and the cursor state of the cursor requests.
#include "engine/remote/cursor_reply.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_desc.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/request_codes.h"
#include "engine/remote/request_context.h"
#include "engine/sql/query_statement.h"

namespace vorlek {
namespace {

// Cursors whose client named their index, split by handle into shards
// under their own mutexes: every reply of every session asks here.
constexpr size_t kNamedIndexShards = 32;

// alignas(64) gives each shard its own 64-byte cache line, so threads locking different shards do
// not contend on one line.
struct alignas(64) TNamedIndexShard {
  std::mutex lock;
  std::unordered_set<TObjectHandle> cursors;
};

// The array is a function-local static, so it is built once, thread-safely, on first use. The
// handle picks the shard modulo 32: handle 70 goes to shard 6.
TNamedIndexShard& NamedIndexShard(TObjectHandle handle) {
  static std::array<TNamedIndexShard, kNamedIndexShards> shards;
  return shards[handle % kNamedIndexShards];
}

}  // namespace

// Inserting a handle already present, or erasing one that is absent, changes nothing. Open, close
// and free therefore can all reset the flag without checking it first.
void SetClientNamedIndex(const TDataCursor& cursor, bool named) {
  TNamedIndexShard& shard = NamedIndexShard(cursor.Handle());
  std::lock_guard guard(shard.lock);
  if (named)
    shard.cursors.insert(cursor.Handle());
  else
    shard.cursors.erase(cursor.Handle());
}

bool ClientNamedIndex(const TDataCursor& cursor) {
  TNamedIndexShard& shard = NamedIndexShard(cursor.Handle());
  std::lock_guard guard(shard.lock);
  return shard.cursors.contains(cursor.Handle());
}

// Before the client names an index, the size is kNaturalOrderBookmarkSize whatever index the
// cursor uses. Afterwards it is the cursor's own bookmark size.
uint32_t WireBookmarkSize(const TDataCursor& cursor) {
  return ClientNamedIndex(cursor) ? cursor.GetBookmarkSize() : kNaturalOrderBookmarkSize;
}

// The buffer is zero-filled, so bytes the writer does not set are sent as zero. In the unnamed
// case only the physical record number is written, cast to int32.
std::vector<uint8_t> GetWireBookmark(const TDataCursor& cursor) {
  std::vector<uint8_t> bookmark(WireBookmarkSize(cursor), 0);
  if (ClientNamedIndex(cursor))
    cursor.GetBookmark(bookmark.data());
  else
    WriteInt32Value(bookmark.data(), static_cast<int32_t>(cursor.RecordPosition().record_number));
  return bookmark;
}

// The client's bookmark is already in the cursor's own form when the client named an index, or the
// cursor reads in natural order or with no index. Then it is used as is.
bool GoToWireBookmark(TDataCursor& cursor, const uint8_t* bookmark, bool nearest, bool no_refresh) {
  if (ClientNamedIndex(cursor) || cursor.IsNaturalOrder() || cursor.CurrentIndexNumber() == kNoIndexSelected)
    return cursor.SetToBookmark(bookmark, nearest, no_refresh);
  // A physical record number while the twin reads in index order: find the
  // record in natural order, then stand on its key in the index.
  const uint8_t index = cursor.CurrentIndexNumber();
  // The cursor is switched to natural order so that the physical record number can be looked up.
  // The record is copied only when the lookup left the cursor on a record.
  cursor.SetIndexNumber(kNaturalOrder);
  bool found = false;
  std::vector<uint8_t> record;
  try {
    found = cursor.SetToBookmark(bookmark, nearest, no_refresh);
    if (!cursor.IsBOF() && !cursor.IsEOF()) record = cursor.CurrentRecord();
  } catch (...) {
    // If the lookup throws, the index is restored and the cursor is moved to its beginning before
    // the exception goes on. The cursor is never left in natural order.
    cursor.SetIndexNumber(index);
    cursor.SetToBegin();
    throw;
  }
  cursor.SetIndexNumber(index);
  // No record means the bookmark led past either end, so the cursor goes to the end and reports
  // the lookup's own result.
  if (record.empty()) {
    cursor.SetToEnd();
    return found;
  }
  std::vector<uint8_t> key(cursor.GetBookmarkSize(), 0);
  cursor.BuildKey(record.data(), key.data());
  // The nearest match is always taken in the index. The result is true only when both the physical
  // lookup and the key lookup found their record.
  return cursor.SetToBookmark(key.data(), true, no_refresh) && found;
}

void ApplyPositionBlock(TRequestContext& context, TDataCursor& cursor) {
  const uint32_t size = WireBookmarkSize(cursor);
  std::vector<uint8_t> bookmark(size, 0);
  // All three parameters are read before the open check, so the request's next parameters are read
  // from the right place even for a closed cursor.
  context.ReadExact(bookmark.data(), size);
  const bool bof = context.ReadBool();
  const bool eof = context.ReadBool();
  if (!cursor.IsOpen()) return;
  // Both flags: the client stands on no record (an empty view); there is
  // nothing to stand on here either.
  if (bof && eof) return;
  // The cursor moves only when it is not already at the beginning alone. A cursor at both BOF and
  // EOF is still set to the beginning.
  if (bof) {
    if (!cursor.IsBOF() || cursor.IsEOF()) cursor.SetToBegin();
    return;
  }
  if (eof) {
    if (!cursor.IsEOF() || cursor.IsBOF()) cursor.SetToEnd();
    return;
  }
  const std::vector<uint8_t> own = GetWireBookmark(cursor);
  // The cursor moves only when it stands on no record or its bookmark differs from the client's.
  // The move takes the nearest record when the exact one is gone.
  if (cursor.IsBOF() || cursor.IsEOF() || std::memcmp(own.data(), bookmark.data(), size) != 0)
    GoToWireBookmark(cursor, bookmark.data(), true, false);
}

void WriteTableDescription(TRequestContext& context, TDataCursor& cursor) {
  TDataTable& table = cursor.Table();
  // The first flag is true for a stored table. Otherwise the table's own temporary flag is sent.
  const bool stored_table =
      !cursor.OpenOptions().temporary && !cursor.Directory().IsMemory() && !cursor.QueryResult();
  context.WriteBool(stored_table || table.Temporary());
  context.WriteBool(cursor.TableReadOnly());
  const TTableFileHeader::TImage data_header = table.GetDataHeader();
  context.WriteBytes(data_header.data(), kTableHeaderSize);
  // Clients older than kVersionTableDescription get no description text.
  if (context.ClientVersion() >= kVersionTableDescription) context.WriteText(table.GetDescription());
  // One buffer, sized for the larger descriptor, serves both kinds. It is zeroed before each
  // write, so no bytes of the previous descriptor are sent.
  std::vector<uint8_t> image(std::max(kFieldDescSize, kIndexDescSize), 0);
  const uint16_t field_count = table.GetFieldCount();
  for (uint16_t position = 1; position <= field_count; ++position) {
    const TFieldDesc* desc = table.GetFieldDescriptor(position);
    if (desc == nullptr) context.Engine().RaiseError(VORLEK_HEADERCORRUPT);
    std::fill(image.begin(), image.end(), 0);
    WriteFieldDescImage(*desc, image.data());
    context.WriteBytes(image.data(), kFieldDescSize);
  }
  const TTableFileHeader::TImage index_header = table.GetIndexHeader();
  context.WriteBytes(index_header.data(), kTableHeaderSize);
  // The secondary count is capped at kMaxSecondaryIndexes. The loop is inclusive: with 3 secondary
  // indexes it sends slots 0 to 3, four descriptors, then the text-index slot.
  const uint8_t secondary_count = std::min<uint8_t>(table.GetIndexCount(), kMaxSecondaryIndexes);
  auto write_index = [&](uint8_t slot) {
    std::fill(image.begin(), image.end(), 0);
    WriteIndexDesc(table.GetIndexDefinition(slot), image.data());
    context.WriteBytes(image.data(), kIndexDescSize);
  };
  for (uint8_t slot = 0; slot <= secondary_count; ++slot) write_index(slot);
  write_index(kTextIndexSlot);
  const TTableFileHeader::TImage blob_header = table.GetBlobHeader();
  context.WriteBytes(blob_header.data(), kTableHeaderSize);
}

void WriteCursorState(TRequestContext& context, TDataCursor& cursor) {
  uint8_t position[kCursorPositionImageSize] = {};
  // The client answers GetRecordNumber with the sequence number of this
  // position. Within a key range the record number of the view counts from
  // the range's first key, which the client does not know: the number sent
  // is the view's, as a local cursor would give it.
  TCursorPosition index_position = cursor.IndexPosition();
  if (cursor.RangeActive()) index_position.key_number = cursor.GetRecordNumber();
  WriteCursorPosition(index_position, position);
  context.WriteBytes(position, sizeof position);
  WriteCursorPosition(cursor.RecordPosition(), position);
  context.WriteBytes(position, sizeof position);
  context.WriteUInt32(cursor.GetRecordCount());
  const TTableFileHeader::TImage header = cursor.Table().GetDataHeader();
  context.WriteBytes(header.data(), static_cast<uint32_t>(header.size()));
  // The wire bookmark is used, so its size is the one the client expects for this cursor.
  const std::vector<uint8_t> bookmark = GetWireBookmark(cursor);
  context.WriteBytes(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  context.WriteBool(cursor.IsBOF());
  context.WriteBool(cursor.IsEOF());
}

std::vector<uint8_t> ReadRecordImage(TRequestContext& context, const TDataCursor& cursor) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  // The read takes exactly the cursor's record size.
  context.ReadExact(record.data(), cursor.GetRecordSize());
  return record;
}

bool IsStatementResultCursor(TRequestContext& context, const TDataCursor& cursor) {
  bool found = false;
  // All statements are scanned, with no early stop. Statements whose handle does not resolve to a
  // query statement are skipped.
  context.Session().Statements().ForEach([&](uint32_t, TServerStatement& entry) {
    auto* statement = TSafeObject::LookupAs<TQueryStatement>(entry.statement);
    if (statement != nullptr && statement->GetResultCursor() == &cursor) found = true;
  });
  return found;
}

}  // namespace vorlek
