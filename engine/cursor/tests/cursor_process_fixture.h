#pragma once
// Cursor tests between processes: a database in a folder on disk that two
// processes share, and child bodies that run with an engine of their own.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "testing/child_process.h"
#include "testing/lock_retries.h"

namespace vorlek::cursor_test {

// A database in a folder of its own that two processes share.
class TDiskDatabase {
 public:
  explicit TDiskDatabase(const std::string& path)
      : session_(Engine().CreateSession()), directory_(session_.OpenDatabase("Shared", path, false, false)) {
    session_.SetLockRetryCount(3);
    session_.SetLockWaitTime(5);
    // Reads notice the other process's writes only through the table's read
    // lock.
    session_.SetStrictChangeDetection(true);
  }
  ~TDiskDatabase() { Engine().FreeSession(&session_); }
  TDiskDatabase(const TDiskDatabase&) = delete;
  TDiskDatabase& operator=(const TDiskDatabase&) = delete;

  TDataSession& Session() const { return session_; }
  TDataDirectory& Directory() const { return directory_; }
  void CreateTable(const std::string& name, const TTableDefinition& definition) {
    directory_.CloseTable(directory_.CreateTable(name, false, Completed(definition)), false, false, false, false);
  }
  std::unique_ptr<TDataCursor> Open(const std::string& name) {
    auto cursor = std::make_unique<TDataCursor>(directory_);
    cursor->SetTableName(name);
    cursor->OpenCursor();
    return cursor;
  }

 private:
  TDataSession& session_;
  TDataDirectory& directory_;
};

// A child body with an engine and a session of its own: the parent's open
// files and locks are another process's.
inline testing::TChildProcess::TBody InOwnEngine(const std::string& path,
                                          std::function<void(testing::TChildProcess&, TDiskDatabase&)> body) {
  return [path, body = std::move(body)](testing::TChildProcess& child) {
    TDataEngine engine;
    SetGlobalEngine(&engine);
    try {
      engine.Start(kDefaultLockFileName);
      testing::SetLockFileRetries(engine, 50, 5);
      TDiskDatabase database(path);
      body(child, database);
    } catch (const std::exception& error) {
      child.Say(std::string("the child raised: ") + error.what() + "\n");
    }
    SetGlobalEngine(nullptr);
  };
}

}  // namespace vorlek::cursor_test
