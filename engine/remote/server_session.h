#pragma once
// A server-side session: what one client program holds on the server. It
// outlives its connection (a client that loses the connection reconnects to
// the same session) and is freed by LOGOUT or by the server.
//
// The session owns one engine TDataSession, through which every request of
// the client runs, a private folder of its own for temporary tables, and the
// tables of the handles it handed out. A handle names an entry of one of
// those tables; the entry names its engine object by the object's safe
// handle, so an object freed meanwhile (a cursor its database took with it)
// is found dead, never touched.
//
// A session is used by the one connection thread attached to it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/lib/safe_object.h"
#include "engine/remote/database_rights.h"
#include "engine/remote/handle_table.h"

namespace vorlek {

class TCursorFilter;
class TDataEngine;
class TDataSession;
class TServerThread;

// A database the client opened (REQUEST_OPENDATADIR).
struct TServerDatabase {
  TObjectHandle directory = kNoObjectHandle;  // the engine TDataDirectory
  std::string name;                           // as the client named it
  TDatabaseRights rights = 0;
  bool in_memory = false;
  // The database's folder on the server with a trailing separator (empty
  // for the in-memory database): file names from the client stay inside it.
  std::string folder;
};

// A cursor of the client: created by REQUEST_CREATECURSOR or returned by a
// statement. database is the handle of its database in this session.
struct TServerCursor {
  TObjectHandle cursor = kNoObjectHandle;  // the engine TDataCursor
  uint32_t database = 0;
};

// A prepared statement of the client (REQUEST_CREATESTMT).
struct TServerStatement {
  TObjectHandle statement = kNoObjectHandle;  // the engine TQueryStatement
  uint32_t database = 0;
};

// A filter of one of the client's cursors. The cursor owns the filter; the
// pointer is only compared with the cursor's live filters, never followed
// before the cursor says it still holds it.
struct TServerFilter {
  uint32_t cursor = 0;
  const TCursorFilter* filter = nullptr;
};

class TServerSession final : public TSafeObject {
 public:
  // Makes the engine session and the private folder: folder_prefix (a
  // folder and the start of a name, TDataServer::SessionFolderPrefix) with
  // the session's id and a unique ending.
  TServerSession(TDataEngine& engine, uint32_t id, std::string_view folder_prefix);
  // Frees the handles, the engine session (closing its databases) and the
  // private folder with whatever was left in it.
  ~TServerSession() override;

  // The session identifier sent to the client: random, never an address.
  uint32_t Id() const { return id_; }
  TDataEngine& Engine() const { return *engine_; }
  TDataSession& EngineSession() const { return *engine_session_; }
  const std::string& PrivateFolder() const { return private_folder_; }

  // ----- Who is connected -----
  // Empty until a login succeeds; cleared by LOGOUT.
  const std::string& UserName() const { return user_name_; }
  void SetUserName(std::string_view name);
  bool LoggedIn() const { return !user_name_.empty(); }
  // True while the session holds one counted connection of its user: every
  // counted login is uncounted exactly once.
  bool ConnectionCounted() const { return connection_counted_; }
  void SetConnectionCounted(bool counted) { connection_counted_ = counted; }
  const std::string& ClientName() const { return client_name_; }
  uint32_t ClientStamp() const { return client_stamp_; }
  void SetClient(std::string_view name, uint32_t stamp);
  const std::string& CurrentAddress() const { return current_address_; }
  const std::string& LastAddress() const { return last_address_; }
  bool Encrypted() const { return encrypted_; }
  int64_t ClientVersion() const { return client_version_; }
  std::chrono::system_clock::time_point Created() const { return created_; }
  std::chrono::system_clock::time_point LastActivity() const { return last_activity_; }

  // The value the application's connect notification gave the session; it
  // is handed to the session's later notifications.
  void*& UserData() { return user_data_; }

  // ----- Attachment to a connection (under the session list's lock) -----
  TServerThread* AttachedThread() const { return thread_; }
  // Set when an administrator removed the session while its thread was
  // serving a request: the thread frees it when the connection ends, and no
  // client may reconnect to it meanwhile.
  bool RemovalPending() const { return removal_pending_; }
  void MarkRemovalPending() { removal_pending_ = true; }
  void Attach(TServerThread& thread, std::string_view address, bool encrypted, int64_t client_version);
  void Detach();
  // Counts the attachments: tells one connection of the session from the
  // next, which may come at once after it.
  uint64_t Attachment() const { return attachment_; }

  // ----- Handles -----
  THandleTable<TServerDatabase>& Databases() { return databases_; }
  THandleTable<TServerCursor>& Cursors() { return cursors_; }
  THandleTable<TServerStatement>& Statements() { return statements_; }
  THandleTable<TServerFilter>& Filters() { return filters_; }

 private:
  TDataEngine* engine_;
  uint32_t id_;
  TDataSession* engine_session_ = nullptr;
  std::string private_folder_;
  std::string user_name_;
  bool connection_counted_ = false;
  std::string client_name_;
  uint32_t client_stamp_ = 0;
  std::string current_address_;
  std::string last_address_;
  bool encrypted_ = false;
  int64_t client_version_ = 0;
  std::chrono::system_clock::time_point created_;
  std::chrono::system_clock::time_point last_activity_;
  TServerThread* thread_ = nullptr;
  uint64_t attachment_ = 0;
  bool removal_pending_ = false;
  void* user_data_ = nullptr;
  THandleTable<TServerDatabase> databases_;
  THandleTable<TServerCursor> cursors_;
  THandleTable<TServerStatement> statements_;
  THandleTable<TServerFilter> filters_;
};

}  // namespace vorlek
