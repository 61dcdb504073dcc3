// The SQL statement requests: a client's statement handle has a twin on the
// server that prepares and executes for it; a SELECT's result cursor is
// handed to the client as a cursor of the session, which the client then
// reads with the cursor requests.
//
// Parameter list of an execution (the client's form):
//
//   #  width              content
//   -  -----------------  --------------------------------------------------
//   1  2                  count n (at most kMaxRequestListCount)
//   2  n x 768            one field descriptor per parameter
//   3  per parameter      its slot: the null byte and the value (physical
//                         size bytes; a BLOB's 8-byte reference, whose first
//                         4 bytes are the length), then for a BLOB one more
//                         parameter with exactly that many bytes
//
// The slots are laid out one after another in a record the server builds;
// the offsets in the descriptors are the server's own, never the client's.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"
#include "engine/lib/field_types.h"
#include "engine/remote/cursor_reply.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"
#include "engine/remote/wire_frame.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"

namespace vorlek {
namespace {

// Clients from this version on get the target table's name of a statement
// that is not a SELECT, and the plan text of an execution.
constexpr int64_t kVersionStatementTableName = 40100;
constexpr int64_t kVersionPlanText = 41100;

// The statement's result cursor as a cursor of the session: entered once,
// and moved to a new cursor object when an execution replaced it.
uint32_t ResultCursorHandle(TRequestContext& context, const TServerStatement& entry, TDataCursor& cursor) {
  const uint32_t known = context.FindCursorHandle(cursor);
  if (known != 0) return known;
  return context.AddCursor(cursor, entry.database);
}

// Forgets the handle of a result cursor the statement is about to drop.
void ForgetResultCursor(TRequestContext& context, TQueryStatement& statement) {
  TDataCursor* cursor = statement.GetResultCursor();
  if (cursor == nullptr) return;
  const uint32_t handle = context.FindCursorHandle(*cursor);
  if (handle != 0) {
    context.RemoveCursor(handle);
    SetClientNamedIndex(*cursor, false);
  }
}

// The result cursor as the client's statement reads it after a prepare:
// handle, name, the exclusive byte, the temporary option and the two result
// flags; the table description; the cursor state; the read-only flag.
void WriteResultCursor(TRequestContext& context, const TServerStatement& entry, TDataCursor& cursor) {
  if (!cursor.IsOpen()) cursor.OpenCursor();
  context.WriteUInt32(ResultCursorHandle(context, entry, cursor));
  context.WriteText(cursor.TableNameValue());
  context.WriteBool(cursor.Exclusive());
  context.WriteBool(cursor.OpenOptions().temporary);
  context.WriteBool(cursor.QueryResult());
  context.WriteBool(cursor.SecondResult());
  WriteTableDescription(context, cursor);
  WriteCursorState(context, cursor);
  context.WriteBool(cursor.ReadOnly());
}

// The index a live result reads in (the one that serves its ORDER BY, else
// the primary one): the client takes it as its cursor's current index, so
// that key searches and ranges work on the keys the server's cursor reads.
// Both sides then use that index's keys as bookmarks, as after the client
// named it. (An answer table reads in its natural order, which the client's
// cursor of physical record numbers follows already.)
//
// The client binds the index's key fields to its columns by the table's
// field numbers; when a key field's number is beyond the columns it shows,
// the index cannot be taken there: kNoIndexSelected goes instead, and the
// result stays on physical record numbers as for an older client.
void WriteLiveResultIndex(TRequestContext& context, TDataCursor& cursor, bool select_star) {
  const TCursorIndex& index = cursor.CurrentIndex();
  bool bindable = true;
  for (uint32_t i = 0; i < index.key_field_count && !select_star; ++i) {
    const uint16_t number = index.key_field_numbers[i];
    if (number != kRecordIDFieldNumber && number != kRecordHashFieldNumber && number > cursor.GetFieldCount())
      bindable = false;
  }
  if (!bindable) {
    context.WriteUInt8(kNoIndexSelected);
    return;
  }
  context.WriteUInt8(cursor.CurrentIndexNumber());
  SetClientNamedIndex(cursor, true);
}

// The result fields of a live result: the count, each descriptor, and for a
// computed field its expression stream (empty: the server keeps no compiled
// expression the client could use).
void WriteResultFields(TRequestContext& context, TDataCursor& cursor) {
  const uint16_t count = cursor.GetFieldCount();
  context.WriteUInt16(count);
  std::vector<uint8_t> image(kFieldDescSize, 0);
  for (uint16_t position = 1; position <= count; ++position) {
    const TFieldDesc& desc = cursor.GetFieldDescChecked(position);
    WriteFieldDescImage(desc, image.data());
    context.WriteBytes(image.data(), kFieldDescSize);
  }
  for (uint16_t position = 1; position <= count; ++position)
    if (cursor.GetFieldDescChecked(position).computed) context.WriteBytes(nullptr, 0);
}

// The SQL layer checks each table's right through the session's rights
// callback only when it knows it runs for a server's client; a statement
// that would run without those checks is refused.
void RequireCheckedStatements(TRequestContext& context) {
  if (!context.EngineSession().IsServerSession())
    context.Engine().RaiseError(VORLEK_REMOTENOTAUTH, {.user = context.UserName()});
}

void HandleCreateStmt(TRequestContext& context) {
  RequireCheckedStatements(context);
  uint32_t database = 0;
  TDataDirectory& directory = context.ReadDatabaseHandle(&database);
  // The database registers the statement and frees it when it closes.
  auto* statement = new TQueryStatement(directory);
  context.WriteUInt32(context.AddStatement(*statement, database));
}

void HandlePrepareStmt(TRequestContext& context) {
  uint32_t handle = 0;
  TQueryStatement& statement = context.ReadStatementHandle(&handle);
  const uint32_t length = context.ReadUInt32();
  const std::string sql = context.ReadLongText();
  if (sql.size() != length) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  const bool request_live = context.ReadBool();
  const int32_t max_row_count = context.ReadInt32();
  int32_t first_line = 1;
  int32_t first_column = 1;
  if (context.ClientVersion() >= kVersionErrorLineColumn) {
    first_line = context.ReadInt32();
    first_column = context.ReadInt32();
  }
  RequireCheckedStatements(context);
  ForgetResultCursor(context, statement);
  statement.request_live = request_live;
  statement.SetMaxRowCount(max_row_count);
  statement.Prepare(sql, first_line, first_column);

  const TServerStatement& entry = context.ResolveStatementEntry(handle);
  context.WriteUInt8(statement.StatementKind());
  context.WriteBool(statement.LiveResult());
  context.WriteBool(statement.SharedResultCursor());
  context.WriteBool(statement.SelectStar());
  if (context.ClientVersion() > kVersionPrepareStatementValue) context.WriteUInt32(statement.ParamCount());
  if (statement.StatementKind() == kStatementSelect) {
    TDataCursor* cursor = statement.GetResultCursor();
    if (cursor == nullptr) statement.RaiseExecError("The statement has no result cursor");
    if (statement.LiveResult()) context.WriteText(cursor->Directory().Name());
    WriteResultCursor(context, entry, *cursor);
    if (statement.LiveResult() && !statement.SelectStar()) WriteResultFields(context, *cursor);
  } else if (context.ClientVersion() >= kVersionStatementTableName) {
    context.WriteText(statement.TableName());
  }
}

// The parameter values of an execution, with the record and the BLOB bytes
// they point into.
struct TExecuteParams {
  std::vector<TFieldDesc> descs;
  std::vector<uint8_t> record;
  std::vector<std::vector<uint8_t>> blobs;
  TParamValueHandles blob_handles;
};

void ReadExecuteParams(TRequestContext& context, TExecuteParams& params) {
  const uint16_t count = context.ReadUInt16();
  if (count > kMaxRequestListCount) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  params.descs.resize(count);
  std::vector<uint8_t> image(kFieldDescSize, 0);
  size_t record_size = 0;
  for (TFieldDesc& desc : params.descs) {
    context.ReadExact(image.data(), kFieldDescSize);
    ReadFieldDescImage(image.data(), desc);
    const size_t value_size = desc.type == kFieldTypeBlob ? kBlobReferenceSize : desc.physical_size;
    desc.offset = static_cast<uint32_t>(record_size);
    record_size += 1 + value_size;
    if (record_size > kDefaultMaxFrameLength) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  }
  params.record.assign(record_size, 0);
  params.blobs.reserve(count);
  for (const TFieldDesc& desc : params.descs) {
    const size_t value_size = desc.type == kFieldTypeBlob ? kBlobReferenceSize : desc.physical_size;
    uint8_t* slot = params.record.data() + desc.offset;
    context.ReadExact(slot, static_cast<uint32_t>(1 + value_size));
    if (desc.type != kFieldTypeBlob) continue;
    const std::span<const uint8_t> bytes = context.ReadBytes(kDefaultMaxFrameLength);
    // The length in the slot must be the length sent; the handle in the
    // slot is the server's own.
    const uint32_t length = slot[0] != 0 ? static_cast<uint32_t>(ReadInt32Value(slot + 1)) : 0;
    if (length != bytes.size()) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
    params.blobs.emplace_back(bytes.begin(), bytes.end());
    const uint32_t handle = params.blob_handles.Add(params.blobs.back());
    WriteInt32Value(slot + 1 + 4, static_cast<int32_t>(handle));
  }
}

// The events the client asked for go to it as callbacks while the statement
// runs; the statement's own events come back afterwards.
class TStatementCallbacks {
 public:
  TStatementCallbacks(TRequestContext& context, TQueryStatement& statement, bool progress, bool data_loss, bool log)
      : context_(context), statement_(statement) {
    if (progress) {
      statement.SetProgressEvent({&Progress, this});
      statement.SetSteppedProgressEvent({&SteppedProgress, this});
    }
    if (data_loss) statement.SetDataLostEvent({&DataLost, this});
    if (log) statement.SetLogEvent({&Log, this});
  }
  ~TStatementCallbacks() {
    statement_.SetProgressEvent({});
    statement_.SetSteppedProgressEvent({});
    statement_.SetDataLostEvent({});
    statement_.SetLogEvent({});
  }
  TStatementCallbacks(const TStatementCallbacks&) = delete;
  TStatementCallbacks& operator=(const TStatementCallbacks&) = delete;

 private:
  static void Progress(void* data, uint16_t percent) {
    static_cast<TStatementCallbacks*>(data)->context_.SendCallback(
        TCallbackKind::Progress, [&](TFrameWriter& writer) { writer.PutUInt16(percent); });
  }
  static void SteppedProgress(void* data, std::string_view step, uint16_t percent) {
    static_cast<TStatementCallbacks*>(data)->context_.SendCallback(TCallbackKind::SteppedProgress,
                                                                   [&](TFrameWriter& writer) {
                                                                     writer.PutText(step.substr(0, kMaxWireTextLength));
                                                                     writer.PutUInt16(percent);
                                                                   });
  }
  static void DataLost(void* data, uint8_t cause, std::string_view text, bool& continue_operation,
                       bool& stop_asking) {
    auto* self = static_cast<TStatementCallbacks*>(data);
    const bool answered = self->context_.CallbackWithAnswer(
        TCallbackKind::DataLoss,
        [&](TFrameWriter& writer) {
          writer.PutUInt8(cause);
          writer.PutText(text.substr(0, kMaxWireTextLength));
          writer.PutBool(continue_operation);
          writer.PutBool(stop_asking);
        },
        [&](TFrameReader& answer) {
          continue_operation = answer.NextBool();
          stop_asking = answer.NextBool();
        });
    if (!answered) continue_operation = stop_asking = false;
  }
  static void Log(void* data, std::string_view message) {
    static_cast<TStatementCallbacks*>(data)->context_.SendCallback(
        TCallbackKind::Log, [&](TFrameWriter& writer) { writer.PutText(message.substr(0, kMaxWireTextLength)); });
  }

  TRequestContext& context_;
  TQueryStatement& statement_;
};

void HandleExecuteStmt(TRequestContext& context) {
  uint32_t handle = 0;
  TQueryStatement& statement = context.ReadStatementHandle(&handle);
  TExecuteParams params;
  ReadExecuteParams(context, params);
  const bool want_plan = context.ClientVersion() >= kVersionPlanText ? context.ReadBool() : false;
  const bool progress = context.ReadBool();
  const bool data_loss = context.ReadBool();
  const bool log = context.ReadBool();
  RequireCheckedStatements(context);

  // The client keeps the result cursor's handle from the prepare: an
  // execution that replaces the cursor object keeps the handle.
  TDataCursor* before = statement.GetResultCursor();
  const uint32_t result_handle = before != nullptr ? context.FindCursorHandle(*before) : 0;
  TDataCursor* result = nullptr;
  std::string plan;
  {
    TStatementCallbacks callbacks(context, statement, progress, data_loss, log);
    statement.Execute(result, params.descs, params.record, &params.blob_handles, want_plan, plan);
  }
  TDataCursor* after = statement.GetResultCursor();
  if (result_handle != 0 && after != nullptr && after != before) {
    if (TServerCursor* entry = context.Session().Cursors().Find(result_handle)) entry->cursor = after->Handle();
  }

  context.WriteDouble(statement.ExecutionTime());
  context.WriteUInt32(statement.RowsAffected());
  if (context.ClientVersion() >= kVersionPlanText) {
    context.WriteUInt32(static_cast<uint32_t>(plan.size()));
    context.WriteLongText(plan);
  }
  if (statement.StatementKind() == kStatementSelect && after != nullptr) {
    if (!after->IsOpen()) after->OpenCursor();
    if (statement.LiveResult() && context.ClientVersion() >= kVersionLiveResultIndex)
      WriteLiveResultIndex(context, *after, statement.SelectStar());
    WriteCursorState(context, *after);
  }
  if (statement.StatementKind() == kStatementStartTransaction &&
      context.ClientVersion() >= kVersionTransactionTables) {
    std::vector<std::string> tables;
    if (statement.Query() != nullptr && statement.Query()->transaction_tables != nullptr)
      tables = *statement.Query()->transaction_tables;
    context.WriteUInt32(static_cast<uint32_t>(tables.size()));
    for (const std::string& table : tables) context.WriteText(table);
  }
}

void HandleFreeStmt(TRequestContext& context) {
  uint32_t handle = 0;
  TQueryStatement& statement = context.ReadStatementHandle(&handle);
  ForgetResultCursor(context, statement);
  context.RemoveStatement(handle);
  delete &statement;
}

// Copies the result into a table of a database the client opened; creating
// that table needs the create right there.
void HandleSaveResult(TRequestContext& context) {
  uint32_t handle = 0;
  TQueryStatement& statement = context.ReadStatementHandle(&handle);
  const std::string database_name = context.ReadText();
  const std::string table_name = context.ReadText();
  const bool progress = context.ReadBool();
  const TServerStatement& entry = context.ResolveStatementEntry(handle);
  const TServerDatabase* target = nullptr;
  if (database_name.empty()) {
    target = &context.ResolveDatabaseEntry(entry.database);
  } else {
    context.Session().Databases().ForEach([&](uint32_t, TServerDatabase& candidate) {
      TDataDirectory* directory = TSafeObject::LookupAs<TDataDirectory>(candidate.directory);
      if (directory != nullptr && target == nullptr &&
          (directory->Name().size() == database_name.size() &&
           std::equal(database_name.begin(), database_name.end(), directory->Name().begin(),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) ==
                                                  std::toupper(static_cast<unsigned char>(b)); })))
        target = &candidate;
    });
    if (target == nullptr)
      context.Engine().RaiseError(VORLEK_REMOTENOTAUTH, {.user = context.UserName(), .database = database_name});
  }
  context.CheckRight(*target, TDatabaseRight::Create);
  TStatementCallbacks callbacks(context, statement, progress, false, false);
  statement.CopyResultTable(database_name, table_name, progress);
}

}  // namespace

void RegisterStatementRequests(TRequestTable& table) {
  table.Register(REQUEST_CREATESTMT, &HandleCreateStmt);
  table.Register(REQUEST_PREPARESTMT, &HandlePrepareStmt);
  table.Register(REQUEST_EXECUTESTMT, &HandleExecuteStmt);
  table.Register(REQUEST_FREESTMT, &HandleFreeStmt);
  table.Register(REQUEST_SAVERESULT, &HandleSaveResult);
}

}  // namespace vorlek
