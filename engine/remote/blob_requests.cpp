// The BLOB requests: a record's BLOB opened on the server (its bytes go to
// the client, which works on its copy), freed, and read, written, cut or
// measured there; and the changed BLOB values a client sends with an append
// or a modify.
//
// An open BLOB is named inside the record image: its slot's first-block word
// holds the negative of the cursor's handle of the open BLOB. The handles
// are the cursor's own small numbers, never addresses.
#include <vector>

#include "engine/core/blob_buffer.h"
#include "engine/core/data_engine.h"
#include "engine/core/record_image.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"
#include "engine/remote/cursor_reply.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {
namespace {

// The most bytes of one BLOB a single request moves.
constexpr uint32_t kMaxBlobTransfer = kDefaultMaxFrameLength - 1024;

// The BLOB field a request names, and the record it names it in.
struct TBlobTarget {
  uint16_t field_number = 0;
  std::vector<uint8_t> record;
};

TBlobTarget ReadBlobTarget(TRequestContext& context, const TDataCursor& cursor) {
  TBlobTarget target;
  target.field_number = context.ReadUInt16();
  target.record = ReadRecordImage(context, cursor);
  return target;
}

void HandleOpenBlob(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  TBlobTarget target = ReadBlobTarget(context, cursor);
  const uint8_t mode = context.ReadUInt8();
  const bool table_desc = context.ReadBool();
  const bool auto_free = context.ReadBool();
  if (mode != kBlobOpenRead && mode != kBlobOpenReadWrite && mode != kBlobOpenInternalRead)
    context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  const uint32_t size = cursor.OpenBlob(target.field_number, target.record.data(), mode, table_desc, auto_free);
  if (size > kMaxBlobTransfer) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
  std::vector<uint8_t> bytes(size, 0);
  if (size > 0) cursor.GetBlob(target.field_number, target.record.data(), table_desc, 0, size, bytes.data());
  context.WriteBytes(target.record.data(), static_cast<uint32_t>(target.record.size()));
  context.WriteUInt32(size);
  if (size > 0) context.WriteBytes(bytes.data(), size);
}

void HandleFreeBlob(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  TBlobTarget target = ReadBlobTarget(context, cursor);
  const bool table_desc = context.ReadBool();
  const uint8_t server_flag = context.ReadUInt8();
  cursor.FreeBlob(target.field_number, target.record.data(), table_desc, server_flag);
}

void HandleFreeAllBlobs(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  cursor.FreeAllBlobs(context.ReadBool());
}

void HandleGetBlob(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  TBlobTarget target = ReadBlobTarget(context, cursor);
  const uint32_t offset = context.ReadUInt32();
  const uint32_t length = context.ReadUInt32();
  const bool table_desc = context.ReadBool();
  if (length > kMaxBlobTransfer) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  std::vector<uint8_t> bytes(length, 0);
  const uint32_t read =
      cursor.GetBlob(target.field_number, target.record.data(), table_desc, offset, length, bytes.data());
  context.WriteUInt32(read);
  context.WriteBytes(bytes.data(), read);
}

void HandlePutBlob(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  TBlobTarget target = ReadBlobTarget(context, cursor);
  const uint32_t offset = context.ReadUInt32();
  const uint32_t length = context.ReadUInt32();
  const std::span<const uint8_t> bytes = context.ReadBytes(kMaxBlobTransfer);
  const bool table_desc = context.ReadBool();
  // The length announced must be the length sent.
  if (bytes.size() != length) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  cursor.PutBlob(target.field_number, target.record.data(), table_desc, offset, length, bytes.data());
  context.WriteBytes(target.record.data(), static_cast<uint32_t>(target.record.size()));
}

void HandleTruncateBlob(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  TBlobTarget target = ReadBlobTarget(context, cursor);
  const uint32_t size = context.ReadUInt32();
  const bool table_desc = context.ReadBool();
  if (size > kMaxBlobTransfer) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  cursor.TruncateBlob(target.field_number, target.record.data(), table_desc, size);
  context.WriteBytes(target.record.data(), static_cast<uint32_t>(target.record.size()));
}

void HandleGetBlobSize(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  TBlobTarget target = ReadBlobTarget(context, cursor);
  const bool table_desc = context.ReadBool();
  context.WriteUInt32(cursor.GetBlobSize(target.field_number, target.record.data(), table_desc));
}

// The field of the record whose slot names the open BLOB of the handle, or
// 0 when none does.
uint16_t FieldOfBlobHandle(const TDataCursor& cursor, const std::vector<uint8_t>& record, uint32_t handle) {
  if (handle == 0 || handle > static_cast<uint32_t>(INT32_MAX)) return 0;
  for (uint16_t position = 1; position <= cursor.GetFieldCount(); ++position) {
    const TFieldDesc& desc = cursor.GetFieldDescChecked(position);
    if (desc.type != kFieldTypeBlob || desc.computed) continue;
    if (desc.offset + kBlobSlotFirstBlockOffset + 4 > record.size()) continue;
    if (ReadInt32Value(record.data() + desc.offset + kBlobSlotFirstBlockOffset) == -static_cast<int32_t>(handle))
      return desc.number;
  }
  return 0;
}

}  // namespace

void ReadChangedBlobs(TRequestContext& context, TDataCursor& cursor, std::vector<uint8_t>& record) {
  const uint32_t count = context.ReadCount(kMaxOpenBlobs);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t handle = context.ReadUInt32();
    const bool auto_free = context.ReadBool();
    const uint32_t length = context.ReadUInt32();
    std::span<const uint8_t> bytes;
    if (length > 0) bytes = context.ReadBytes(kMaxBlobTransfer);
    if (bytes.size() != length) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
    // The handle must name an open BLOB of this cursor in this record.
    const uint16_t field = FieldOfBlobHandle(cursor, record, handle);
    if (field == 0) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
    TBlobBuffer& blob = cursor.GetOpenBlob(field, record.data());
    blob.SetAutoFree(auto_free);
    cursor.TruncateBlob(field, record.data(), false, length);
    if (length > 0) cursor.PutBlob(field, record.data(), false, 0, length, bytes.data());
  }
}

void RegisterBlobRequests(TRequestTable& table) {
  table.Register(REQUEST_OPENBLOB, &HandleOpenBlob);
  table.Register(REQUEST_FREEBLOB, &HandleFreeBlob);
  table.Register(REQUEST_FREEALLBLOBS, &HandleFreeAllBlobs);
  table.Register(REQUEST_GETBLOB, &HandleGetBlob);
  table.Register(REQUEST_PUTBLOB, &HandlePutBlob);
  table.Register(REQUEST_TRUNCATEBLOB, &HandleTruncateBlob);
  table.Register(REQUEST_GETBLOBSIZE, &HandleGetBlobSize);
}

}  // namespace vorlek
