#pragma once
// TRequestContext: everything a request handler of the main listener works
// with. A handler is a plain function
//
//     void HandleSomething(TRequestContext& context);
//
// registered for its request code in a TRequestTable (request_dispatch.h).
// When it runs, the request frame has been decoded, the connection has
// passed the gates its registration asked for, and a reply with result 0 has
// been begun. The handler
//
//   1. reads the request's parameters in order (Read...), each checked
//      against the room of its destination: a parameter that does not fit
//      raises VORLEK_UNCOMPRESS (15002) before anything is copied;
//   2. resolves the handles it received (Read...Handle / Resolve...): a
//      handle that is not a live entry of this session's tables raises
//      VORLEK_REMOTEINVREQUEST (11308);
//   3. checks the right its request needs (CheckRight: 11288);
//   4. does the work on the session's engine objects, sending callbacks to
//      the client where the operation reports progress or asks a question;
//   5. writes the reply's parameters in order (Write...).
//
// Any exception leaving the handler becomes an error reply (the engine
// error's code and context, or 11279 with the message for anything else)
// written over whatever reply the handler had begun; engine errors other
// than the ordinary outcomes 9729 and 8708-8710 are logged. So a handler
// never catches just to report, and needs no guard of its own.
//
// Engine objects and their handles: a handler that creates a cursor or a
// statement makes it with new on its database (the database registers it and
// frees it when it closes) and enters it with AddCursor / AddStatement; one
// that frees it calls RemoveCursor / RemoveStatement first and then deletes
// the object. Filters belong to their cursor; AddFilter only names them.
// The releasing requests (REQUEST_CLOSECURSOR, REQUEST_FREECURSOR,
// REQUEST_DROPFILTER, REQUEST_FREESTMT, REQUEST_CLOSEDATADIR, REQUEST_LOGOUT)
// never run nested inside a callback wait: the dispatcher refuses them there.
//
// The context lives for one request. Spans returned by ReadBytes point into
// the request frame and stay valid until the handler returns or sends a
// callback, whichever comes first.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/index_desc.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_desc.h"
#include "engine/remote/database_rights.h"
#include "engine/remote/request_codes.h"
#include "engine/remote/server_session.h"

namespace vorlek {

class TCursorFilter;
class TDataCursor;
class TDataDirectory;
class TDataEngine;
class TDataServer;
class TDataSession;
class TFrameReader;
class TFrameWriter;
class TQueryStatement;
class TServerThread;

// The longest text a request may carry where a text is not a fixed-record
// name (an SQL statement, a filter expression).
inline constexpr uint32_t kMaxLongTextLength = 16u * 1024 * 1024;
// The most entries of a list that a request may announce (table names,
// parameters, fields).
inline constexpr uint32_t kMaxRequestListCount = 1023;

// The writer of a callback frame's parameters (after the kind) and the reader
// of the client's answer. Both are the ordinary parameter codecs.
using TCallbackPut = std::function<void(TFrameWriter& writer)>;
using TCallbackRead = std::function<void(TFrameReader& answer)>;

class TRequestContext {
 public:
  TRequestContext(TServerThread& thread, TFrameReader& request, TFrameWriter& reply);
  TRequestContext(const TRequestContext&) = delete;
  TRequestContext& operator=(const TRequestContext&) = delete;

  // ----- The request and the connection -----
  uint16_t Code() const { return code_; }
  // The client's version (42200 for 4.22); the version gates of the
  // request and reply layouts compare with it.
  int64_t ClientVersion() const;
  // True while this request runs inside a callback wait of an outer request.
  bool IsNested() const;
  TDataEngine& Engine() const;
  TDataServer& Server() const;
  TServerThread& Thread() const { return *thread_; }
  // The connection's session; 11308 when there is none (only the handshake
  // handlers run without one).
  TServerSession& Session() const;
  bool HasSession() const;
  // The session's engine session, through which every engine call runs.
  TDataSession& EngineSession() const;
  // The logged-in user's name (empty before LOGIN).
  const std::string& UserName() const;

  // ----- Reading the request's parameters, in order -----
  // Integers and flags: the parameter must be exactly as wide as the value.
  uint8_t ReadUInt8();
  bool ReadBool();
  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  int32_t ReadInt32();
  int64_t ReadInt64();
  double ReadDouble();
  // A name or message: cut to 255 characters.
  std::string ReadText();
  // A long text (SQL, filter expressions): refused past max_length.
  std::string ReadLongText(uint32_t max_length = kMaxLongTextLength);
  // A table name: a table of the database, never a path (11288 otherwise).
  std::string ReadTableName();
  // A 768-byte field or index descriptor image.
  TFieldDesc ReadFieldDescParam();
  TIndexDesc ReadIndexDescParam();
  // Exactly size bytes into destination (record images, descriptors,
  // bookmarks, key buffers): any other length is refused.
  void ReadExact(void* destination, uint32_t size);
  // At most capacity bytes into destination; the length read.
  uint32_t ReadInto(void* destination, uint32_t capacity);
  // The parameter's bytes, refused past max_length (see the note above on
  // how long the span lives).
  std::span<const uint8_t> ReadBytes(uint32_t max_length);
  // A 4-byte count of list entries that follow, refused above max_count.
  uint32_t ReadCount(uint32_t max_count = kMaxRequestListCount);
  // True when every parameter has been read.
  bool AtEnd() const;

  // ----- Writing the reply's parameters, in order -----
  void WriteUInt8(uint8_t value);
  void WriteBool(bool value);
  void WriteUInt16(uint16_t value);
  void WriteUInt32(uint32_t value);
  void WriteInt32(int32_t value);
  void WriteInt64(int64_t value);
  void WriteDouble(double value);
  // Names and messages: cut to 255 characters.
  void WriteText(std::string_view text);
  // Texts without the 255 limit (plan text, SQL).
  void WriteLongText(std::string_view text);
  void WriteBytes(const void* data, uint32_t size);
  void WriteBytes(std::span<const uint8_t> bytes);
  // Direct access to the reply writer (for codecs that take a writer).
  TFrameWriter& Reply() { return *reply_; }
  TFrameReader& Request() { return *request_; }

  // ----- Handles of this session -----
  // Databases.
  uint32_t AddDatabase(TServerDatabase entry);
  TServerDatabase& ResolveDatabaseEntry(uint32_t handle);
  // The live engine directory of the handle (11308 when gone).
  TDataDirectory& ResolveDatabase(uint32_t handle);
  // Reads a 4-byte database handle and resolves it.
  TDataDirectory& ReadDatabaseHandle(uint32_t* handle = nullptr);
  // The database entry whose directory is this engine directory, or nullptr.
  TServerDatabase* FindDatabaseEntry(const TDataDirectory& directory);
  void RemoveDatabase(uint32_t handle);

  // Cursors. The cursor is registered with its directory (which frees it
  // when it closes); the table only names it.
  uint32_t AddCursor(TDataCursor& cursor, uint32_t database_handle);
  TServerCursor& ResolveCursorEntry(uint32_t handle);
  TDataCursor& ResolveCursor(uint32_t handle);
  TDataCursor& ReadCursorHandle(uint32_t* handle = nullptr);
  // The handle of a cursor already in the table, or 0.
  uint32_t FindCursorHandle(const TDataCursor& cursor);
  // Forgets the handle and every filter handle of the cursor (the caller
  // frees the cursor itself).
  void RemoveCursor(uint32_t handle);

  // Statements.
  uint32_t AddStatement(TQueryStatement& statement, uint32_t database_handle);
  TServerStatement& ResolveStatementEntry(uint32_t handle);
  TQueryStatement& ResolveStatement(uint32_t handle);
  TQueryStatement& ReadStatementHandle(uint32_t* handle = nullptr);
  void RemoveStatement(uint32_t handle);

  // Filters of a cursor in the table.
  uint32_t AddFilter(const TCursorFilter& filter, uint32_t cursor_handle);
  // The filter, checked to be still one of its cursor's filters.
  TServerFilter& ResolveFilterEntry(uint32_t handle);
  void RemoveFilter(uint32_t handle);

  // ----- Rights -----
  // Raises VORLEK_REMOTENOTAUTH (11288) with the database and user names
  // when the user lacks the right on the database.
  void CheckRight(const TServerDatabase& database, TDatabaseRight right) const;
  // The same for the database a cursor (or statement) of the table is on.
  void CheckCursorRight(uint32_t cursor_handle, TDatabaseRight right);
  void CheckDatabaseRight(const TDataDirectory& directory, TDatabaseRight right);
  // A file name sent by the client, as a full path inside the database's
  // folder: refused as a local EXPORT or IMPORT refuses it (code, naming
  // table) unless it is a plain file name there; any file of the in-memory
  // database is refused with 11288.
  std::string ResolveClientFileName(const TServerDatabase& database, std::string_view name, TErrorCode code,
                                    std::string_view table) const;

  // ----- Callbacks to the client -----
  // Sends a callback frame (result 11284) of a kind that expects no answer
  // (progress 2, stepped progress 4, log 5): the kind, then what put writes.
  // Returns false when it could not be sent (the connection is then closed).
  bool SendCallback(TCallbackKind kind, const TCallbackPut& put);
  // Sends a callback frame of a kind that waits for an answer and serves the
  // client's nested requests until REQUEST_CALLBACKRESPONSE arrives; read
  // then reads the answer's parameters. False, without calling read, when
  // no answer came (connection closed, time-out, thread stopping): the
  // caller takes the answer as 0 (stop, reject, do not retry).
  bool CallbackWithAnswer(TCallbackKind kind, const TCallbackPut& put, const TCallbackRead& read);

  // ----- Replies out of the ordinary (handshake, logout) -----
  // Ends the request without any reply frame.
  void SuppressReply();
  // Replies with the code and no parameters, logs the text as an error and
  // closes the connection after the reply.
  void FailHandshake(TErrorCode code, std::string_view log_text);
  // Logs the text as an error entry and raises the code (an error reply);
  // the error is not logged a second time.
  [[noreturn]] void FailLogged(TErrorCode code, const TErrorNames& names, std::string_view log_text);
  // Writes an information (or error) entry with the connection's details.
  void LogInformation(std::string_view text);
  void LogError(std::string_view text);

 private:
  [[noreturn]] void RaiseInvalidHandle() const;

  TServerThread* thread_;
  TFrameReader* request_;
  TFrameWriter* reply_;
  uint16_t code_;
};

}  // namespace vorlek
