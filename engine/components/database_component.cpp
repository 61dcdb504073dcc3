/*
 * Implements the database component. It records a session, a name, a directory or remote name, and
 * flags while disconnected. On connect it opens an engine database through its session's engine
 * session and keeps the returned directory handle, whose presence alone means connected. Most
 * setters raise while connected. Datasets register themselves so that a disconnect can tell each
 * of them, newest first, before the handle is dropped; a disconnect asked for while one of them is
 * busy under an engine handler is queued instead. A wrapper borrows an open engine database and a
 * session it never registers with, and its disconnect only forgets the handle.
 */
#include "engine/components/database_component.h"

#include <algorithm>

#include "engine/components/component_errors.h"
#include "engine/components/data_set.h"
#include "engine/components/deferred_closes.h"
#include "engine/components/engine_component.h"
#include "engine/components/params.h"
#include "engine/components/query_component.h"
#include "engine/components/query_script.h"
#include "engine/components/session_component.h"
#include "engine/core/data_directory.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/path_utils.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

namespace {

// Every forward slash becomes a backslash, so names and directories compare and trim in one
// separator form; e.g. "data/sales" gives "data\sales".
std::string Backslashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Strips runs of c from the chosen ends only; first never passes last, so "\\sales\" trimmed at
// both ends gives "sales" and a text made only of c gives an empty string.
std::string TrimmedOf(std::string_view text, char c, bool leading, bool trailing) {
  size_t first = 0;
  size_t last = text.size();
  if (leading)
    while (first < last && text[first] == c) ++first;
  if (trailing)
    while (last > first && text[last - 1] == c) --last;
  return std::string(text.substr(first, last - first));
}

// A name that is a path (a separator, or a drive letter's colon) names a
// directory, not a database.
bool IsPathName(std::string_view name) { return IsDirectoryPath(name) || name.find(':') != std::string_view::npos; }

}  // namespace

// BindSession registers this database with the session it picks; calling VorlekEngine here may
// create the global engine and its default session, and a null default leaves the database with no
// session and an empty session name.
TVORLEKDatabase::TVORLEKDatabase(TComponent* owner) : TComponent(owner) {
  auto* session = dynamic_cast<TVORLEKSession*>(owner);
  if (session == nullptr) session = VorlekEngine().DefaultSession();
  BindSession(session);
}

// The wrapper records its session but never calls AddDatabase, so the session cannot find it by
// name, and the destructor and BindSession skip RemoveDatabase for it.
TVORLEKDatabase::TVORLEKDatabase(TWrapperTag, TVORLEKSession& session) : TComponent(nullptr) {
  wrapper_ = true;
  session_ = &session;
  session_name_ = session.SessionName();
}

std::unique_ptr<TVORLEKDatabase> TVORLEKDatabase::MakeWrapper(TVORLEKSession& session, TDataDirectory& directory) {
  std::unique_ptr<TVORLEKDatabase> database(new TVORLEKDatabase(TWrapperTag{}, session));
  database->BindWrapper(directory);
  return database;
}

// Setting handle_ alone makes the wrapper connected; its name and directory are copied from the
// engine database so readers see the same values as for an opened one.
void TVORLEKDatabase::BindWrapper(TDataDirectory& directory) {
  handle_ = &directory;
  database_name_ = directory.Name();
  directory_ = directory.Path();
}

TVORLEKDatabase::~TVORLEKDatabase() {
  // The close must happen now, since this object will be gone before a queued close could run; the
  // scope makes DeferWhileInEngine refuse to queue.
  TCloseAtOnceScope at_once;
  try {
    SetConnected(false);
  } catch (...) {
  }
  // Unregistering comes after the datasets were told of the disconnect, so the session still lists
  // this database while they react.
  if (session_ != nullptr && !wrapper_) session_->RemoveDatabase(this);
}

std::string_view TVORLEKDatabase::EngineVersion() const { return kEngineVersion; }

void TVORLEKDatabase::BindSession(TVORLEKSession* session) {
  // Leaving the old session first keeps the database registered in at most one session at a time.
  if (session_ != nullptr && !wrapper_) session_->RemoveDatabase(this);
  session_ = session;
  session_name_ = session != nullptr ? session->SessionName() : std::string();
  if (session_ != nullptr) session_->AddDatabase(this);
}

void TVORLEKDatabase::CheckDisconnected() const {
  if (Connected()) RaiseComponentError(SDatabaseOpen);
}

void TVORLEKDatabase::CheckConnected() const {
  if (!Connected()) RaiseComponentError(SDatabaseClosed);
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

void TVORLEKDatabase::SetDatabaseName(std::string_view name) {
  // Converting first makes "a/b" equal a stored "a\b", so setting the same name again returns
  // before the connected check and is allowed even while connected.
  const std::string value = Backslashed(name);
  if (value == database_name_) return;
  CheckDisconnected();
  // Only a temporary database may take a path as its name; any other raises on a name such as
  // "C:\data".
  if (IsPathName(value) && !temporary_) RaiseComponentError(SInvalidDatabaseName, value);
  if (session_ != nullptr && !value.empty()) {
    TVORLEKDatabase* other = session_->FindDatabase(value);
    if (other != nullptr && other != this) {
      // A temporary, unused database already holding the name gives way: it is deleted, its
      // destructor removing it from the session, before this one takes the name; any other clash
      // raises.
      if (!other->Temporary() || other->UseCount() > 0) RaiseComponentError(SDuplicateDatabaseName, value);
      delete other;
    }
  }
  database_name_ = value;
}

void TVORLEKDatabase::SetDirectory(std::string_view directory) {
  CheckDisconnected();
  // Trailing separators are dropped, so "C:\data\" and "C:/data/" both store "C:\data".
  directory_ = TrimmedOf(Backslashed(directory), '\\', false, true);
  // The root keeps its separator: an empty directory names the current one.
  if (directory_.empty() && !directory.empty() && (directory.front() == '/' || directory.front() == '\\'))
    directory_.assign(1, '\\');
}

void TVORLEKDatabase::SetRemoteDatabase(std::string_view name) {
  CheckDisconnected();
  // Separators go from both ends: "/sales/" stores "sales".
  remote_database_ = TrimmedOf(Backslashed(name), '\\', true, true);
}

void TVORLEKDatabase::SetKeepConnection(bool keep) {
  keep_connection_ = keep;
  // Turning keep-connection off disconnects right away only when no use is counted; otherwise the
  // connection stays open.
  if (!keep && Connected() && use_count_ == 0) SetConnected(false);
}

void TVORLEKDatabase::SetKeepTablesOpen(bool keep) {
  CheckDisconnected();
  keep_tables_open_ = keep;
}

void TVORLEKDatabase::SetSessionName(std::string_view name) {
  CheckDisconnected();
  // A wrapper keeps the session it was made with, and the name is left unchanged.
  if (wrapper_) return;
  session_name_ = std::string(name);
  TVORLEKSession* session = VorlekEngine().FindSession(name);
  if (session != nullptr && session != session_) BindSession(session);
  // The caller's text is stored again because BindSession overwrote it with the found session's
  // own name. When no session has the name, the database stays with its current session but keeps
  // the new name, which Connect then looks up and raises on if still unknown.
  session_name_ = std::string(name);
}

// Called by the session as it goes away: disconnect failures are ignored, and the pointer is
// dropped without calling RemoveDatabase on it.
void TVORLEKDatabase::SessionRemoved() {
  try {
    SetConnected(false);
  } catch (...) {
  }
  session_ = nullptr;
  session_name_.clear();
}

void TVORLEKDatabase::SessionRenamed(const std::string& name) { session_name_ = name; }

// ---------------------------------------------------------------------------
// Connect and disconnect
// ---------------------------------------------------------------------------

void TVORLEKDatabase::SetConnected(bool connected) {
  // Setting the current state again does nothing, so Open on an open database and Close on a
  // closed one just return.
  if (connected == Connected()) return;
  // From a handler of an operation of one of its datasets, the disconnect
  // waits until the operation is over; the datasets count the close now.
  if (!connected && std::any_of(data_sets_.begin(), data_sets_.end(), [](TDataSet* d) { return d->Busy(); }) &&
      DeferWhileInEngine(this, [this] { SetConnected(false); })) {
    // Reached only when a dataset is busy and a handler runs on this thread: each dataset counts
    // the close now, and the queued lambda calls SetConnected(false) again once the operation
    // unwinds.
    for (TDataSet* data_set : data_sets_) data_set->NoteCloseRequest();
    return;
  }
  if (connected)
    Connect();
  else
    Disconnect();
}

void TVORLEKDatabase::Connect() {
  // A temporary database may connect with an empty name; any other raises.
  if (database_name_.empty() && !temporary_) RaiseComponentError(SDatabaseNameMissing);
  if (BeforeConnect) BeforeConnect(*this);
  // The bound session by its name (it may have outlived an engine and be
  // registered again only as it starts), else the session of that name.
  TVORLEKSession& session = session_ != nullptr && SameName(session_->SessionName(), session_name_)
                                ? *session_
                                : VorlekEngine().GetSession(session_name_);
  // When the name now points to another session, the database is re-registered there before that
  // session's engine session is used.
  if (&session != session_) BindSession(&session);
  session.SetActive(true);
  TDataSession& engine_session = *session.Handle();
  if (session.SessionType() == TSessionType::Local) {
    // Separators are trimmed from both ends only for the open, leaving database_name_ as set; e.g.
    // "\sales\" opens "sales".
    const std::string name = TrimmedOf(database_name_, '\\', true, true);
    if (IsMemoryDirectory(name))
      handle_ = &engine_session.OpenDatabase(name, "", false, keep_tables_open_);
    else if (directory_.empty())
      // No directory is the current one (the engine session's rule), never
      // the root that a lone separator would name.
      handle_ = &engine_session.OpenDatabase(name, "", false, keep_tables_open_);
    else
      handle_ = &engine_session.OpenDatabase(name, IncludeTrailingBackslash(NormalizePathDelimiters(directory_)),
                                             false, keep_tables_open_);
  } else {
    // A remote session opens remote_database_; database_name_ and directory_ play no part here.
    handle_ = &engine_session.OpenDatabase(remote_database_, "", false, keep_tables_open_);
  }
  // If OpenDatabase throws, handle_ keeps nullptr and AfterConnect is skipped, so the database
  // stays disconnected.
  if (AfterConnect) AfterConnect(*this);
}

void TVORLEKDatabase::Disconnect() {
  if (BeforeDisconnect) BeforeDisconnect(*this);
  // A copy is walked because a dataset may remove itself from data_sets_ while it handles the
  // disconnect; the newest dataset is told first.
  const std::vector<TDataSet*> data_sets = data_sets_;
  for (auto it = data_sets.rbegin(); it != data_sets.rend(); ++it) (*it)->DatabaseDisconnecting();
  TDataDirectory* directory = handle_;
  // handle_ is cleared before the engine close, so Connected already reads false if CloseDatabase
  // or AfterDisconnect throws or calls back.
  handle_ = nullptr;
  // A wrapper never closes the borrowed engine database, and nothing is closed once the session or
  // its engine session is gone.
  if (!wrapper_ && session_ != nullptr && session_->Handle() != nullptr)
    session_->Handle()->CloseDatabase(directory, false);
  if (AfterDisconnect) AfterDisconnect(*this);
}

void TVORLEKDatabase::AddDataSet(TDataSet* data_set) {
  // Adding twice leaves one entry, so each dataset is told only once on disconnect.
  if (std::find(data_sets_.begin(), data_sets_.end(), data_set) == data_sets_.end()) data_sets_.push_back(data_set);
}

void TVORLEKDatabase::RemoveDataSet(TDataSet* data_set) { std::erase(data_sets_, data_set); }

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

void TVORLEKDatabase::StartTransaction(const std::vector<std::string>& tables) {
  CheckConnected();
  // Nested transactions raise; the engine handle's own state decides whether one is open.
  if (handle_->InTransaction()) RaiseComponentError(SActiveTransaction, database_name_);
  vorlek::StartTransaction(*handle_, tables);
}

void TVORLEKDatabase::Commit(bool force_flush) {
  CheckConnected();
  // Commit and Rollback both raise when no transaction is open.
  if (!handle_->InTransaction()) RaiseComponentError(SNoActiveTransaction, database_name_);
  CommitTransaction(*handle_, force_flush, true);
}

void TVORLEKDatabase::Rollback() {
  CheckConnected();
  if (!handle_->InTransaction()) RaiseComponentError(SNoActiveTransaction, database_name_);
  RollbackTransaction(*handle_);
}

// Unlike the methods above, this does not raise on a closed database; it answers false.
bool TVORLEKDatabase::InTransaction() const { return handle_ != nullptr && handle_->InTransaction(); }

// ---------------------------------------------------------------------------
// SQL
// ---------------------------------------------------------------------------

uint32_t TVORLEKDatabase::Execute(std::string_view sql, const TVORLEKParams* params, TVORLEKQuery* query) {
  // Connects first when needed, so Execute works on a closed database whose settings allow opening
  // it.
  Open();
  if (wrapper_ && query == nullptr) {
    // A trigger's database belongs to no registered session, so no query
    // can find it by name: the script runs on the engine database itself.
    TQueryScript script(*handle_);
    script.SetSQL(sql);
    if (params != nullptr) script.Params().Assign(*params);
    script.ExecuteStatements();
    return script.RowsAffected();
  }
  // A temporary query lives only for this call and is freed on return or exception; a caller's
  // query is reused and keeps the results afterwards.
  std::unique_ptr<TVORLEKQuery> temporary;
  if (query == nullptr) {
    temporary = std::make_unique<TVORLEKQuery>();
    query = temporary.get();
  }
  query->Close();
  // The query is closed before its session and database change; with no session an empty name is
  // passed.
  query->SetSessionName(session_ != nullptr ? std::string_view(session_->SessionName()) : std::string_view());
  query->SetDatabaseName(database_name_);
  query->SetSQL(sql);
  // Without params the query keeps the parameters it already had.
  if (params != nullptr) query->Params().Assign(*params);
  query->ExecSQL();
  return query->RowsAffected();
}

}  // namespace vorlek
