// The table maintenance requests: verify and repair, optimize, copy, import
// and export of delimited text, and table streams saved and loaded. Each
// needs its right; files are named inside the database's folder and copies
// go only into databases the client opened, with the create right there.
// Progress and log lines go to the client as callbacks when it asked.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/field_desc_image.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/cursor_reply.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {
namespace {

constexpr uint32_t kMaxStreamLength = kDefaultMaxFrameLength - 1024;

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The cursor's events go to the client while an operation runs, as the
// client asked; the cursor's own events come back afterwards.
class TCursorCallbacks {
 public:
  TCursorCallbacks(TRequestContext& context, TDataCursor& cursor, bool progress, bool log)
      : context_(context),
        cursor_(cursor),
        saved_progress_(cursor.ProgressEvent()),
        saved_stepped_(cursor.SteppedProgressEvent()),
        saved_log_(cursor.RepairLogEvent()) {
    cursor.SetProgressEvent(progress ? TCursorProgressEvent{&Progress, this} : TCursorProgressEvent{});
    cursor.SetSteppedProgressEvent(progress ? TCursorSteppedProgressEvent{&SteppedProgress, this}
                                            : TCursorSteppedProgressEvent{});
    cursor.SetRepairLogEvent(log ? TCursorLogEvent{&Log, this} : TCursorLogEvent{});
  }
  ~TCursorCallbacks() {
    cursor_.SetProgressEvent(saved_progress_);
    cursor_.SetSteppedProgressEvent(saved_stepped_);
    cursor_.SetRepairLogEvent(saved_log_);
  }
  TCursorCallbacks(const TCursorCallbacks&) = delete;
  TCursorCallbacks& operator=(const TCursorCallbacks&) = delete;

 private:
  static void Progress(void* data, uint16_t percent) {
    static_cast<TCursorCallbacks*>(data)->context_.SendCallback(
        TCallbackKind::Progress, [&](TFrameWriter& writer) { writer.PutUInt16(percent); });
  }
  static void SteppedProgress(void* data, std::string_view step, uint16_t percent) {
    static_cast<TCursorCallbacks*>(data)->context_.SendCallback(TCallbackKind::SteppedProgress,
                                                                [&](TFrameWriter& writer) {
                                                                  writer.PutText(step.substr(0, kMaxWireTextLength));
                                                                  writer.PutUInt16(percent);
                                                                });
  }
  static void Log(void* data, std::string_view line) {
    static_cast<TCursorCallbacks*>(data)->context_.SendCallback(
        TCallbackKind::Log, [&](TFrameWriter& writer) { writer.PutText(line.substr(0, kMaxWireTextLength)); });
  }

  TRequestContext& context_;
  TDataCursor& cursor_;
  TCursorProgressEvent saved_progress_;
  TCursorSteppedProgressEvent saved_stepped_;
  TCursorLogEvent saved_log_;
};

TDataCursor& ReadCursorWithRight(TRequestContext& context, TDatabaseRight right, uint32_t* handle = nullptr) {
  uint32_t own = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&own);
  if (IsStatementResultCursor(context, cursor)) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
  context.CheckCursorRight(own, right);
  if (handle != nullptr) *handle = own;
  return cursor;
}

// The operations on a closed table run on the server's twin held
// exclusively, as the client's own cursor is.
void PrepareClosedTable(TDataCursor& cursor, const std::string& name) {
  cursor.SetTableName(name);
  cursor.SetExclusive(true);
}

void HandleRepairTable(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Maintain);
  const std::string name = context.ReadTableName();
  const bool verify_only = context.ReadBool();
  const bool adopt_blob_owners = context.ReadBool();
  const bool progress = context.ReadBool();
  const bool log = context.ReadBool();
  const bool force_index_rebuild = context.ReadBool();
  PrepareClosedTable(cursor, name);
  bool result = false;
  {
    TCursorCallbacks callbacks(context, cursor, progress, log);
    result = cursor.RepairTable(verify_only, adopt_blob_owners, progress, log, force_index_rebuild);
  }
  context.WriteBool(result);
}

void HandleOptimizeTable(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Maintain);
  const std::string name = context.ReadTableName();
  const std::string index_name = context.ReadText();
  const bool no_backup = context.ReadBool();
  const bool progress = context.ReadBool();
  PrepareClosedTable(cursor, name);
  TCursorCallbacks callbacks(context, cursor, progress, false);
  cursor.OptimizeTable(index_name, no_backup, progress);
}

// A copy goes into the cursor's own database (an empty name) or into one the
// client opened, where it needs the create right.
void HandleCopyTable(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Read, &handle);
  const std::string database_name = context.ReadText();
  const std::string table_name = context.ReadTableName();
  const bool copy_indexes = context.ReadBool();
  const bool progress = context.ReadBool();
  const TServerDatabase* target = nullptr;
  TDataDirectory* target_directory = nullptr;
  if (database_name.empty()) {
    target = &context.ResolveDatabaseEntry(context.ResolveCursorEntry(handle).database);
  } else {
    context.Session().Databases().ForEach([&](uint32_t, TServerDatabase& entry) {
      if (target == nullptr && SameNameIgnoringCase(entry.name, database_name)) target = &entry;
    });
    if (target == nullptr)
      context.Engine().RaiseError(VORLEK_REMOTENOTAUTH, {.user = context.UserName(), .database = database_name});
  }
  context.CheckRight(*target, TDatabaseRight::Create);
  target_directory = TSafeObject::LookupAs<TDataDirectory>(target->directory);
  if (target_directory == nullptr) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
  // The copy finds its destination by the folder of the database opened.
  const std::string destination = target_directory == &cursor.Directory() ? std::string() : target_directory->Path();
  {
    TCursorCallbacks callbacks(context, cursor, progress, false);
    cursor.CopyTable(destination, table_name, copy_indexes, progress);
  }
  WriteCursorState(context, cursor);
}

// The options of an import or export (the client sends no position block):
// the file inside the database folder,
// the delimiter, the columns (a descriptor of number 0 skips its column),
// the formats and the flags.
struct TDelimitedRequest {
  TDelimitedTextOptions options;
  std::vector<TFieldDesc> fields;
};

void ReadDelimitedRequest(TRequestContext& context, TDataCursor& cursor, uint32_t cursor_handle, TErrorCode code,
                          TDelimitedRequest& request) {
  const TServerDatabase& database = context.ResolveDatabaseEntry(context.ResolveCursorEntry(cursor_handle).database);
  TDelimitedTextOptions& options = request.options;
  options.file_name = context.ResolveClientFileName(database, context.ReadText(), code, cursor.TableNameValue());
  context.ReadExact(&options.delimiter, 1);
  const uint16_t count = context.ReadUInt16();
  if (count > kMaxCursorFields) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  request.fields.resize(count);
  std::vector<uint8_t> image(kFieldDescSize);
  for (TFieldDesc& field : request.fields) {
    context.ReadExact(image.data(), kFieldDescSize);
    ReadFieldDescImage(image.data(), field);
  }
  for (const TFieldDesc& field : request.fields) options.fields.push_back(field.number == 0 ? nullptr : &field);
  options.date_format = context.ReadText();
  options.time_format = context.ReadText();
  context.ReadExact(&options.decimal_separator, 1);
  options.headers = context.ReadBool();
  options.want_progress = context.ReadBool();
}

void HandleImportTable(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Insert, &handle);
  TDelimitedRequest request;
  ReadDelimitedRequest(context, cursor, handle, VORLEK_IMPORTERROR, request);
  {
    TCursorCallbacks callbacks(context, cursor, request.options.want_progress, false);
    cursor.ImportTable(request.options);
  }
  WriteCursorState(context, cursor);
}

void HandleExportTable(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Read, &handle);
  TDelimitedRequest request;
  ReadDelimitedRequest(context, cursor, handle, VORLEK_EXPORTERROR, request);
  {
    TCursorCallbacks callbacks(context, cursor, request.options.want_progress, false);
    cursor.ExportTable(request.options);
  }
  WriteCursorState(context, cursor);
}

// A load: the stream's length and then exactly that many bytes. Failing
// records are handled by the load's own rule (no callback per record).
void HandleLoadFromStream(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Insert);
  const uint32_t length = context.ReadUInt32();
  const std::span<const uint8_t> stream = context.ReadBytes(kMaxStreamLength);
  if (stream.size() != length) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  const std::vector<uint8_t> bytes(stream.begin(), stream.end());
  const uint8_t mode = context.ReadUInt8();
  const bool progress = context.ReadBool();
  (void)context.ReadBool();  // the record-error wish: failing records follow the load's own rule
  TCursorCallbacks callbacks(context, cursor, progress, false);
  cursor.LoadFromStream(bytes, mode, progress, false);
}

void HandleSaveToStream(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Read);
  const uint8_t mode = context.ReadUInt8();
  const bool progress = context.ReadBool();
  std::vector<uint8_t> stream;
  {
    TCursorCallbacks callbacks(context, cursor, progress, false);
    stream = cursor.SaveToStream(mode, progress);
  }
  if (stream.size() > kMaxStreamLength) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
  context.WriteBytes(stream.data(), static_cast<uint32_t>(stream.size()));
}

}  // namespace

void RegisterMaintenanceRequests(TRequestTable& table) {
  table.Register(REQUEST_REPAIRTABLE, &HandleRepairTable);
  table.Register(REQUEST_OPTIMIZETABLE, &HandleOptimizeTable);
  table.Register(REQUEST_COPYTABLE, &HandleCopyTable);
  table.Register(REQUEST_IMPORTTABLE, &HandleImportTable);
  table.Register(REQUEST_EXPORTTABLE, &HandleExportTable);
  table.Register(REQUEST_LOADFROMSTREAM, &HandleLoadFromStream);
  table.Register(REQUEST_SAVETOSTREAM, &HandleSaveToStream);
}

}  // namespace vorlek
