// The cursor requests that change records (append, modify, delete, cancel)
// and that search by key (find, locate, ranges). Each brings the server's
// cursor to the client's position first and answers with the cursor's new
// state.
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/cursor_reply.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"

namespace vorlek {
namespace {

// Append: five flags. A client may not skip the key checks (a duplicate key
// would break the unique index for everyone) nor place its own free-list
// link (the link of a live slot is the slot's own number).
void HandleAppendRecord(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  context.CheckCursorRight(handle, TDatabaseRight::Insert);
  ApplyPositionBlock(context, cursor);
  std::vector<uint8_t> record = ReadRecordImage(context, cursor);
  TDataCursor::TAppendFlags flags;
  flags.update_filters = context.ReadBool();
  flags.compute_hash = context.ReadBool();
  (void)context.ReadBool();  // skip key checks: never for a client
  flags.keep_given_autoinc = context.ReadBool();
  (void)context.ReadBool();  // keep the free-list link: never for a client
  ReadChangedBlobs(context, cursor, record);
  // The client's cursor of a live result knows only the result's fields.
  if (cursor.HasResultFieldMap()) cursor.InitHiddenFields(record.data());
  cursor.AppendRecord(record.data(), flags);
  WriteCursorState(context, cursor);
}

void HandleModifyRecord(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  context.CheckCursorRight(handle, TDatabaseRight::Update);
  ApplyPositionBlock(context, cursor);
  std::vector<uint8_t> record = ReadRecordImage(context, cursor);
  TDataCursor::TModifyFlags flags;
  flags.unlock = context.ReadBool();
  flags.update_filters = context.ReadBool();
  (void)context.ReadBool();  // skip key checks: never for a client
  ReadChangedBlobs(context, cursor, record);
  cursor.ModifyRecord(record.data(), flags);
  WriteCursorState(context, cursor);
}

// The client names the record by its position block alone.
void HandleDeleteRecord(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  context.CheckCursorRight(handle, TDatabaseRight::Delete);
  ApplyPositionBlock(context, cursor);
  const bool update_filters = context.ReadBool();
  cursor.DeleteRecord(nullptr, update_filters);
  WriteCursorState(context, cursor);
}

void HandleCancelRecord(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  ApplyPositionBlock(context, cursor);
  cursor.CancelRecord();
  WriteCursorState(context, cursor);
}

// The record a search ended on, or an empty parameter when it stands on none.
void WriteFoundRecord(TRequestContext& context, TDataCursor& cursor, bool has_record) {
  if (has_record && !cursor.IsBOF() && !cursor.IsEOF()) {
    const std::vector<uint8_t>& record = cursor.CurrentRecord();
    context.WriteBytes(record.data(), static_cast<uint32_t>(record.size()));
  } else {
    context.WriteBytes(nullptr, 0);
  }
}

void HandleFind(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  // Positioning, the search and the reply's state read under one read lock.
  TDataCursor::TReadRun run(cursor);
  ApplyPositionBlock(context, cursor);
  const std::vector<uint8_t> record = ReadRecordImage(context, cursor);
  const uint16_t field_count = context.ReadUInt16();
  const uint16_t partial_length = context.ReadUInt16();
  const bool nearest = context.ReadBool();
  std::vector<uint8_t> result(cursor.GetRecordSize(), 0);
  const bool found = cursor.Find(record.data(), field_count, partial_length, nearest, result.data());
  context.WriteBool(found);
  WriteCursorState(context, cursor);
  WriteFoundRecord(context, cursor, found || nearest);
}

void HandleLocate(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  TDataCursor::TReadRun run(cursor);
  ApplyPositionBlock(context, cursor);
  const uint16_t field_count = context.ReadUInt16();
  if (field_count == 0 || field_count > kMaxLocateFields) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  uint8_t numbers[kMaxLocateFields * 2];
  context.ReadExact(numbers, sizeof numbers);
  std::vector<uint16_t> field_numbers(field_count);
  for (uint16_t i = 0; i < field_count; ++i) field_numbers[i] = ReadUInt16Value(numbers + 2 * i);
  const std::vector<uint8_t> record = ReadRecordImage(context, cursor);
  const bool case_insensitive = context.ReadBool();
  const uint16_t partial_length = context.ReadUInt16();
  const bool result_wanted = context.ReadBool();
  std::vector<uint8_t> result(cursor.GetRecordSize(), 0);
  const bool found = cursor.Locate(field_numbers, record.data(), case_insensitive, partial_length,
                                   result_wanted ? result.data() : nullptr);
  context.WriteBool(found);
  WriteCursorState(context, cursor);
  if (result_wanted) {
    if (found)
      context.WriteBytes(result.data(), static_cast<uint32_t>(result.size()));
    else
      context.WriteBytes(nullptr, 0);
  }
}

// A range end: a record image (empty for an open end), a field count and a
// partial length.
struct TRangeEnd {
  std::vector<uint8_t> record;
  uint16_t field_count = 0;
  uint16_t partial_length = 0;
  const uint8_t* Record() const { return record.empty() ? nullptr : record.data(); }
};

TRangeEnd ReadRangeEnd(TRequestContext& context, const TDataCursor& cursor) {
  TRangeEnd end;
  const uint16_t record_size = cursor.GetRecordSize();
  end.record.resize(record_size);
  const uint32_t length = context.ReadInto(end.record.data(), record_size);
  if (length == 0)
    end.record.clear();
  else if (length != record_size)
    context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  end.field_count = context.ReadUInt16();
  end.partial_length = context.ReadUInt16();
  return end;
}

void HandleSetRange(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  ApplyPositionBlock(context, cursor);
  const TRangeEnd start = ReadRangeEnd(context, cursor);
  const TRangeEnd end = ReadRangeEnd(context, cursor);
  cursor.SetRange(start.Record(), start.field_count, start.partial_length, end.Record(), end.field_count,
                  end.partial_length);
  WriteCursorState(context, cursor);
}

void HandleResetRange(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  ApplyPositionBlock(context, cursor);
  cursor.ResetRange();
  WriteCursorState(context, cursor);
}

}  // namespace

void RegisterRecordRequests(TRequestTable& table) {
  table.Register(REQUEST_APPENDRECORD, &HandleAppendRecord);
  table.Register(REQUEST_MODIFYRECORD, &HandleModifyRecord);
  table.Register(REQUEST_DELETERECORD, &HandleDeleteRecord);
  table.Register(REQUEST_CANCELRECORD, &HandleCancelRecord);
  table.Register(REQUEST_FIND, &HandleFind);
  table.Register(REQUEST_LOCATE, &HandleLocate);
  table.Register(REQUEST_SETRANGE, &HandleSetRange);
  table.Register(REQUEST_RESETRANGE, &HandleResetRange);
}

}  // namespace vorlek
