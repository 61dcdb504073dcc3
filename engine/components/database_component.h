#pragma once
// TVORLEKDatabase: names one database of a session (a directory of table
// files, the in-memory database "Memory", or a database on a server).
// Connecting opens the engine database through the engine session; the
// component also offers transactions and running SQL text.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/component.h"
#include "engine/lib/field_desc.h"

namespace vorlek {

class TDataDirectory;
class TDataSet;
class TParamValueHandles;
class TVORLEKParams;
class TVORLEKQuery;
class TVORLEKSession;
class TVORLEKDatabase;

using TDatabaseNotifyEvent = std::function<void(TVORLEKDatabase& database)>;
using TDatabaseProgressEvent = std::function<void(TVORLEKDatabase& database, const std::string& step, uint16_t percent)>;
using TDatabaseLogEvent = std::function<void(TVORLEKDatabase& database, const std::string& message)>;

class TVORLEKDatabase : public TComponent {
 public:
  // The session is the owner when the owner is a session, else the default
  // session.
  explicit TVORLEKDatabase(TComponent* owner = nullptr);
  ~TVORLEKDatabase() override;

  // A database bound to an open engine database it does not own (trigger
  // relay): connected while bound; disconnecting only forgets the handle.
  static std::unique_ptr<TVORLEKDatabase> MakeWrapper(TVORLEKSession& session, TDataDirectory& directory);
  // Binds the wrapper again (the same engine database, or the one that now
  // stands where it stood).
  void BindWrapper(TDataDirectory& directory);

  std::string_view EngineVersion() const;
  void SetEngineVersion(std::string_view) {}
  bool Connected() const { return handle_ != nullptr; }
  void SetConnected(bool connected);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(std::string_view name);
  const std::string& Directory() const { return directory_; }
  void SetDirectory(std::string_view directory);
  const std::string& RemoteDatabase() const { return remote_database_; }
  void SetRemoteDatabase(std::string_view name);
  bool KeepConnection() const { return keep_connection_; }
  void SetKeepConnection(bool keep);
  bool KeepTablesOpen() const { return keep_tables_open_; }
  void SetKeepTablesOpen(bool keep);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string_view name);

  bool Temporary() const { return temporary_; }
  void SetTemporary(bool temporary) { temporary_ = temporary; }
  int32_t UseCount() const { return use_count_; }
  void AddUse() { ++use_count_; }
  void ReleaseUse() {
    if (use_count_ > 0) --use_count_;
  }

  TVORLEKSession* Session() const { return session_; }
  TDataDirectory* Handle() const { return handle_; }

  TDatabaseNotifyEvent AfterConnect, AfterDisconnect, BeforeConnect, BeforeDisconnect;
  TDatabaseProgressEvent OnBackupProgress, OnRestoreProgress;
  TDatabaseLogEvent OnBackupLog, OnRestoreLog;

  // ----- Transactions -----
  // No table names: all tables.
  void StartTransaction(const std::vector<std::string>& tables = {});
  void Commit(bool force_flush = false);
  void Rollback();
  bool InTransaction() const;

  // Runs an SQL text (one or more statements) on this database through a
  // query: the given one or a temporary one, set to this database and
  // closed first; params, when given, replace the query's parameters.
  // -> the rows the statements affected.
  uint32_t Execute(std::string_view sql, const TVORLEKParams* params = nullptr, TVORLEKQuery* query = nullptr);

  // ----- Datasets of this connection (closed when it disconnects) -----
  void AddDataSet(TDataSet* data_set);
  void RemoveDataSet(TDataSet* data_set);
  size_t DataSetCount() const { return data_sets_.size(); }

  // From the session component.
  void SessionRemoved();
  void SessionRenamed(const std::string& name);

 private:
  struct TWrapperTag {};
  TVORLEKDatabase(TWrapperTag, TVORLEKSession& session);
  void Connect();
  void Disconnect();
  void CheckDisconnected() const;
  void CheckConnected() const;
  void BindSession(TVORLEKSession* session);

  TVORLEKSession* session_ = nullptr;
  TDataDirectory* handle_ = nullptr;
  bool wrapper_ = false;
  bool temporary_ = false;
  int32_t use_count_ = 0;
  std::string database_name_;
  std::string directory_;
  std::string remote_database_;
  bool keep_connection_ = true;
  bool keep_tables_open_ = false;
  std::string session_name_;
  std::vector<TDataSet*> data_sets_;
};

}  // namespace vorlek
