#pragma once
// What the open-table tests share: a database directory on a disk folder, a
// small table, and the operations a cursor would run on it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/local_data_table.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/path_utils.h"
#include "testing/engine_errors.h"
#include "testing/lock_retries.h"
#include "testing/temp_folder.h"
#include "testing/value_table.h"

namespace vorlek::table_test {

using testing::ErrorOf;
using testing::ReadValue;
using testing::TTempFolder;
using testing::ValueTable;
using testing::WriteValue;

// A database directory on a folder, as the open table and the lock file see
// it. The lock file is opened (or created) with the directory.
class TTestDatabase final : public TTableDirectory, public TLockFileOwner {
 public:
  TTestDatabase(TDataSession& session, std::string path) : session_(&session), path_(std::move(path)) {
    locks_ = std::make_unique<TDataDirectoryLocks>(*this);
    locks_->Open();
  }

  TDataSession& Session() const override { return *session_; }
  std::string Path() const override { return path_; }
  bool IsMemory() const override { return false; }
  std::string GetDisplayName() const override { return ExcludeTrailingBackslash(path_); }
  TDataDirectoryLocks* Locks() const override { return locks_.get(); }
  bool KeepTablesOpen() const override { return keep_tables_open; }
  bool TableListTransaction() const override { return table_list_transaction; }
  void GetTableNames(std::vector<std::string>& names) override {
    Engine().Files().GetFileNames(path_ + "*" + Engine().TableDataExtension(), names, false, false);
  }

  bool keep_tables_open = false;
  bool table_list_transaction = true;

 private:
  TDataSession* session_;
  std::string path_;
  std::unique_ptr<TDataDirectoryLocks> locks_;
};

// A session with small lock retry settings, freed with the object.
class TTestSession {
 public:
  TTestSession() : session_(&Engine().CreateSession()) {
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(5);
  }
  ~TTestSession() { Engine().FreeSession(session_); }
  TTestSession(const TTestSession&) = delete;
  TTestSession& operator=(const TTestSession&) = delete;
  TDataSession& operator*() const { return *session_; }
  TDataSession* operator->() const { return session_; }

 private:
  TDataSession* session_;
};

// One user of a table: a session, its database directory and the table.
struct TTableUser {
  TTableUser(const std::string& path, const std::string& table_name, bool exclusive = false)
      : database(*session, path), table(database, table_name, {}, exclusive) {}
  TTestSession session;
  TTestDatabase database;
  TLocalDataTable table;
};

inline constexpr char kTableName[] = "items";

// Creates the table's files in the folder and closes them again.
inline void CreateItemsTable(const std::string& path, const TTableDefinition& definition = ValueTable()) {
  TTableUser creator(path, kTableName, true);
  creator.table.CreateFiles(definition);
  creator.table.Close(false, false);
}

// Small lock-file retry settings, so that a lock left behind by a fault fails
// a test quickly instead of waiting minutes; the engine's settings return at
// the end of the test.
class TQuickLockFileRetries : public testing::TScopedLockFileRetries {
 public:
  TQuickLockFileRetries() : TScopedLockFileRetries(300) {}
};

}  // namespace vorlek::table_test
