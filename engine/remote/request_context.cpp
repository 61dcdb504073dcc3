// The request handlers' view of one request: parameters, reply, handles,
// rights and callbacks.
#include "engine/remote/request_context.h"

#include <algorithm>
#include <cstring>

#include "engine/core/client_file_names.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/path_utils.h"
#include "engine/remote/data_server.h"
#include "engine/remote/server_thread.h"
#include "engine/remote/wire_frame.h"
#include "engine/sql/query_statement.h"

namespace vorlek {
// Keeps only pointers to the thread, request and reply, so the context must not outlive any of
// them. The request code is read once here, and Code() returns that copy.
TRequestContext::TRequestContext(TServerThread& thread, TFrameReader& request, TFrameWriter& reply)
    : thread_(&thread), request_(&request), reply_(&reply), code_(request.Code()) {}

// ---------------------------------------------------------------------------
// The request and the connection
// ---------------------------------------------------------------------------

int64_t TRequestContext::ClientVersion() const { return thread_->ClientVersion(); }

// Nesting depth above zero means this request arrived while an outer request waits for a callback
// answer.
bool TRequestContext::IsNested() const { return thread_->NestingDepth() > 0; }

TDataEngine& TRequestContext::Engine() const { return thread_->Server().Engine(); }

TDataServer& TRequestContext::Server() const { return thread_->Server(); }

bool TRequestContext::HasSession() const { return thread_->Session() != nullptr; }

// Raises 11308 both when the connection has no session and when it has one that is no longer
// valid. RaiseInvalidHandle never returns, so the dereference below is reached only with a valid
// session.
TServerSession& TRequestContext::Session() const {
  TServerSession* session = thread_->Session();
  if (session == nullptr || !session->IsValid()) RaiseInvalidHandle();
  return *session;
}

TDataSession& TRequestContext::EngineSession() const { return Session().EngineSession(); }

// Goes through Session(), so without a session this raises 11308 instead of returning an empty
// name.
const std::string& TRequestContext::UserName() const { return Session().UserName(); }

void TRequestContext::RaiseInvalidHandle() const { Engine().RaiseError(VORLEK_REMOTEINVREQUEST); }

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

uint8_t TRequestContext::ReadUInt8() { return request_->NextUInt8(); }
bool TRequestContext::ReadBool() { return request_->NextBool(); }
uint16_t TRequestContext::ReadUInt16() { return request_->NextUInt16(); }
uint32_t TRequestContext::ReadUInt32() { return request_->NextUInt32(); }
int32_t TRequestContext::ReadInt32() { return request_->NextInt32(); }
int64_t TRequestContext::ReadInt64() { return request_->NextInt64(); }
double TRequestContext::ReadDouble() { return request_->NextDouble(); }
std::string TRequestContext::ReadText() { return request_->NextText(); }

// The string is built from the span's size, so zero bytes inside the text are kept.
// NextParamAtMost enforces the max_length limit.
std::string TRequestContext::ReadLongText(uint32_t max_length) {
  const std::span<const uint8_t> bytes = request_->NextParamAtMost(max_length);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Refuses empty names, "." and "..", and any name with a slash, backslash, colon or zero byte. For
// example "orders" passes, while "data/orders" and "c:x" raise 11288 with the user and table
// names. Building that error calls UserName(), so without a session the error becomes 11308.
std::string TRequestContext::ReadTableName() {
  const std::string name = ReadText();
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos ||
      name.find('\0') != std::string::npos)
    Engine().RaiseError(VORLEK_REMOTENOTAUTH, {.user = UserName(), .table = name});
  return name;
}

// The parameter must be exactly kFieldDescSize bytes, and ReadExact refuses any other length. Only
// then is the image decoded into a descriptor.
TFieldDesc TRequestContext::ReadFieldDescParam() {
  uint8_t image[kFieldDescSize];
  ReadExact(image, sizeof image);
  TFieldDesc desc;
  ReadFieldDescImage(image, desc);
  return desc;
}

TIndexDesc TRequestContext::ReadIndexDescParam() {
  uint8_t image[kIndexDescSize];
  ReadExact(image, sizeof image);
  return ReadIndexDesc(image);
}

// The size check guards memcpy because a zero-length parameter may give a null data pointer, and
// memcpy with a null pointer is undefined even for zero bytes.
void TRequestContext::ReadExact(void* destination, uint32_t size) {
  const std::span<const uint8_t> bytes = request_->NextParamExact(size);
  if (size > 0) std::memcpy(destination, bytes.data(), size);
}

// Returns the number of bytes actually copied, which may be fewer than capacity. For example, a
// 10-byte parameter with capacity 64 returns 10. An empty parameter copies nothing.
uint32_t TRequestContext::ReadInto(void* destination, uint32_t capacity) {
  const std::span<const uint8_t> bytes = request_->NextParamAtMost(capacity);
  if (!bytes.empty()) std::memcpy(destination, bytes.data(), bytes.size());
  return static_cast<uint32_t>(bytes.size());
}

// Returns the span without copying, so the caller must use it before the request frame is reused.
std::span<const uint8_t> TRequestContext::ReadBytes(uint32_t max_length) {
  return request_->NextParamAtMost(max_length);
}

// Reads only the count. The caller then reads the entries. With the default limit, 1023 passes and
// 1024 raises VORLEK_UNCOMPRESS.
uint32_t TRequestContext::ReadCount(uint32_t max_count) {
  const uint32_t count = request_->NextUInt32();
  if (count > max_count) Engine().RaiseError(VORLEK_UNCOMPRESS);
  return count;
}

bool TRequestContext::AtEnd() const { return request_->AtEnd(); }

// ---------------------------------------------------------------------------
// Reply
// ---------------------------------------------------------------------------

void TRequestContext::WriteUInt8(uint8_t value) { reply_->PutUInt8(value); }
void TRequestContext::WriteBool(bool value) { reply_->PutBool(value); }
void TRequestContext::WriteUInt16(uint16_t value) { reply_->PutUInt16(value); }
void TRequestContext::WriteUInt32(uint32_t value) { reply_->PutUInt32(value); }
void TRequestContext::WriteInt32(int32_t value) { reply_->PutInt32(value); }
void TRequestContext::WriteInt64(int64_t value) { reply_->PutInt64(value); }
void TRequestContext::WriteDouble(double value) { reply_->PutDouble(value); }
// substr cuts to at most kMaxWireTextLength characters and leaves shorter text unchanged.
void TRequestContext::WriteText(std::string_view text) { reply_->PutText(text.substr(0, kMaxWireTextLength)); }
void TRequestContext::WriteLongText(std::string_view text) { reply_->PutText(text); }
void TRequestContext::WriteBytes(const void* data, uint32_t size) { reply_->PutParam(data, size); }
void TRequestContext::WriteBytes(std::span<const uint8_t> bytes) {
  reply_->PutParam(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// Databases
// ---------------------------------------------------------------------------

uint32_t TRequestContext::AddDatabase(TServerDatabase entry) { return Session().Databases().Add(std::move(entry)); }

// Finding the table entry is not enough. Its directory handle must still look up as a live
// TDataDirectory, so an entry whose directory has gone is reported as an invalid handle.
TServerDatabase& TRequestContext::ResolveDatabaseEntry(uint32_t handle) {
  TServerDatabase* entry = Session().Databases().Find(handle);
  if (entry == nullptr || TSafeObject::LookupAs<TDataDirectory>(entry->directory) == nullptr) RaiseInvalidHandle();
  return *entry;
}

// The second lookup cannot yield null, because ResolveDatabaseEntry has just checked the same
// handle.
TDataDirectory& TRequestContext::ResolveDatabase(uint32_t handle) {
  return *TSafeObject::LookupAs<TDataDirectory>(ResolveDatabaseEntry(handle).directory);
}

// The optional out parameter hands the raw handle number back to the handler. The handler needs it
// later, for example for AddCursor or CheckRight. It is written before the handle is resolved.
TDataDirectory& TRequestContext::ReadDatabaseHandle(uint32_t* handle) {
  const uint32_t value = ReadUInt32();
  if (handle != nullptr) *handle = value;
  return ResolveDatabase(value);
}

// Scans every entry without stopping early, so if several entries share the directory, the last
// one visited is returned.
TServerDatabase* TRequestContext::FindDatabaseEntry(const TDataDirectory& directory) {
  TServerDatabase* found = nullptr;
  Session().Databases().ForEach([&](uint32_t, TServerDatabase& entry) {
    if (entry.directory == directory.Handle()) found = &entry;
  });
  return found;
}

void TRequestContext::RemoveDatabase(uint32_t handle) { Session().Databases().Remove(handle); }

// ---------------------------------------------------------------------------
// Cursors
// ---------------------------------------------------------------------------

uint32_t TRequestContext::AddCursor(TDataCursor& cursor, uint32_t database_handle) {
  // The entry records the database handle so that CheckCursorRight can later find which database's
  // rights apply.
  return Session().Cursors().Add({cursor.Handle(), database_handle});
}

TServerCursor& TRequestContext::ResolveCursorEntry(uint32_t handle) {
  TServerCursor* entry = Session().Cursors().Find(handle);
  if (entry == nullptr || TSafeObject::LookupAs<TDataCursor>(entry->cursor) == nullptr) RaiseInvalidHandle();
  return *entry;
}

TDataCursor& TRequestContext::ResolveCursor(uint32_t handle) {
  return *TSafeObject::LookupAs<TDataCursor>(ResolveCursorEntry(handle).cursor);
}

TDataCursor& TRequestContext::ReadCursorHandle(uint32_t* handle) {
  const uint32_t value = ReadUInt32();
  if (handle != nullptr) *handle = value;
  return ResolveCursor(value);
}

// Zero is the result when no entry holds the cursor. As with databases, the last matching entry
// wins.
uint32_t TRequestContext::FindCursorHandle(const TDataCursor& cursor) {
  uint32_t found = 0;
  Session().Cursors().ForEach([&](uint32_t handle, TServerCursor& entry) {
    if (entry.cursor == cursor.Handle()) found = handle;
  });
  return found;
}

void TRequestContext::RemoveCursor(uint32_t handle) {
  // Filter entries that name this cursor handle are dropped first, so no filter entry keeps a
  // cursor handle that has left the table.
  Session().Filters().RemoveIf([handle](uint32_t, const TServerFilter& filter) { return filter.cursor == handle; });
  Session().Cursors().Remove(handle);
}

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------

uint32_t TRequestContext::AddStatement(TQueryStatement& statement, uint32_t database_handle) {
  return Session().Statements().Add({statement.Handle(), database_handle});
}

// Resolves like databases and cursors: a missing entry and a statement that no longer looks up
// both raise 11308.
TServerStatement& TRequestContext::ResolveStatementEntry(uint32_t handle) {
  TServerStatement* entry = Session().Statements().Find(handle);
  if (entry == nullptr || TSafeObject::LookupAs<TQueryStatement>(entry->statement) == nullptr) RaiseInvalidHandle();
  return *entry;
}

TQueryStatement& TRequestContext::ResolveStatement(uint32_t handle) {
  return *TSafeObject::LookupAs<TQueryStatement>(ResolveStatementEntry(handle).statement);
}

TQueryStatement& TRequestContext::ReadStatementHandle(uint32_t* handle) {
  const uint32_t value = ReadUInt32();
  if (handle != nullptr) *handle = value;
  return ResolveStatement(value);
}

void TRequestContext::RemoveStatement(uint32_t handle) { Session().Statements().Remove(handle); }

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

uint32_t TRequestContext::AddFilter(const TCursorFilter& filter, uint32_t cursor_handle) {
  // Stores the filter's address. The cursor owns the filter, and the entry only names it.
  return Session().Filters().Add({cursor_handle, &filter});
}

// A filter pointer cannot be looked up like an engine handle. So the entry is trusted only after
// its cursor resolves and still lists that exact filter. Otherwise this raises 11308.
TServerFilter& TRequestContext::ResolveFilterEntry(uint32_t handle) {
  TServerFilter* entry = Session().Filters().Find(handle);
  if (entry == nullptr) RaiseInvalidHandle();
  TDataCursor& cursor = ResolveCursor(entry->cursor);
  if (!cursor.HasFilter(entry->filter)) RaiseInvalidHandle();
  return *entry;
}

void TRequestContext::RemoveFilter(uint32_t handle) { Session().Filters().Remove(handle); }

// ---------------------------------------------------------------------------
// Rights
// ---------------------------------------------------------------------------

void TRequestContext::CheckRight(const TServerDatabase& database, TDatabaseRight right) const {
  if (!HasRight(database.rights, right))
    Engine().RaiseError(VORLEK_REMOTENOTAUTH, {.user = UserName(), .database = database.name});
}

// Follows cursor entry to database handle to database entry to rights. Any stale link raises 11308
// before the right is checked.
void TRequestContext::CheckCursorRight(uint32_t cursor_handle, TDatabaseRight right) {
  CheckRight(ResolveDatabaseEntry(ResolveCursorEntry(cursor_handle).database), right);
}

// An engine directory that this session never entered counts as a missing right: 11288, naming the
// directory.
void TRequestContext::CheckDatabaseRight(const TDataDirectory& directory, TDatabaseRight right) {
  TServerDatabase* entry = FindDatabaseEntry(directory);
  if (entry == nullptr)
    Engine().RaiseError(VORLEK_REMOTENOTAUTH, {.user = UserName(), .database = directory.Name()});
  CheckRight(*entry, right);
}

// A database with an empty folder is refused the same way as the in-memory database.
// ClientFilePath applies the remaining checks with the given code and table.
std::string TRequestContext::ResolveClientFileName(const TServerDatabase& database, std::string_view name,
                                                   TErrorCode code, std::string_view table) const {
  // The in-memory database has no folder to hold a file.
  if (database.in_memory || database.folder.empty())
    Engine().RaiseError(VORLEK_REMOTENOTAUTH, {.user = UserName(), .database = database.name});
  return ClientFilePath(database.folder, name, code, table);
}

// ---------------------------------------------------------------------------
// Callbacks and replies out of the ordinary
// ---------------------------------------------------------------------------

bool TRequestContext::SendCallback(TCallbackKind kind, const TCallbackPut& put) {
  // A null reader tells the thread that this kind expects no answer.
  return thread_->SendCallback(kind, put, nullptr);
}

bool TRequestContext::CallbackWithAnswer(TCallbackKind kind, const TCallbackPut& put, const TCallbackRead& read) {
  return thread_->SendCallback(kind, put, &read);
}

void TRequestContext::SuppressReply() { thread_->SuppressReply(); }

// Begin starts the reply afresh with the error code, replacing the result-0 reply already begun.
// The disconnect takes effect after that reply is sent.
void TRequestContext::FailHandshake(TErrorCode code, std::string_view log_text) {
  thread_->Log(TLogEntryKind::Error, log_text);
  reply_->Begin(code);
  thread_->RequestDisconnect();
}

// SetErrorLogged comes before RaiseError, so the error path that turns the exception into a reply
// does not log this error a second time.
void TRequestContext::FailLogged(TErrorCode code, const TErrorNames& names, std::string_view log_text) {
  thread_->Log(TLogEntryKind::Error, log_text);
  thread_->SetErrorLogged();
  Engine().RaiseError(code, names);
}

// Both log calls go through the thread, which adds the connection's details to the entry.
void TRequestContext::LogInformation(std::string_view text) { thread_->Log(TLogEntryKind::Information, text); }

void TRequestContext::LogError(std::string_view text) { thread_->Log(TLogEntryKind::Error, text); }

}  // namespace vorlek
