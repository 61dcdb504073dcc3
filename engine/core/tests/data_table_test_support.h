#pragma once
// What the open-table tests share: a database directory on a disk folder, a
// small table, and the operations a cursor would run on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/path_utils.h"

namespace vorlek::table_test {

namespace fs = std::filesystem;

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
  bool IsRemote() const override { return false; }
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
  TDataTable table;
};

inline constexpr char kTableName[] = "items";

// A table of one Integer field "Value", with an optional memo field.
inline TTableDefinition ItemsDefinition(bool with_memo = false) {
  TTableDefinition definition;
  TFieldDesc value;
  value.number = 1;
  value.name = "Value";
  value.type = kFieldTypeInteger;
  definition.fields.push_back(value);
  if (with_memo) {
    TFieldDesc memo;
    memo.number = 2;
    memo.name = "Notes";
    memo.type = kFieldTypeBlob;
    memo.subtype = kFieldSubtypeMemo;
    definition.fields.push_back(memo);
  }
  definition.index_page_size = 1024;
  definition.blob_block_size = 64;
  return definition;
}

// Creates the table's files in the folder and closes them again.
inline void CreateItemsTable(const std::string& path, const TTableDefinition& definition = ItemsDefinition()) {
  TTableUser creator(path, kTableName, true);
  creator.table.CreateFiles(definition);
  creator.table.Close(false, false);
}

// Unsigned little-endian 32-bit values at a record's "Value" slot.
inline uint32_t FieldOffset(const TDataTable& table) { return table.GetFieldDescriptor(1)->offset; }

// Reads record n's value under the table's read lock, as a cursor would
// (the change check may drop the caches first).
inline int32_t ReadValue(TDataTable& table, uint32_t n) {
  table.ReadLock();
  TRecord* record = table.GetRecordBuffer(nullptr, kReadNoAhead, false, n);
  const uint8_t* slot = record->Data() + FieldOffset(table) + 1;
  const uint32_t value = uint32_t{slot[0]} | uint32_t{slot[1]} << 8 | uint32_t{slot[2]} << 16 |
                         uint32_t{slot[3]} << 24;
  table.ReleaseRecordBuffer(record);
  table.ReadUnlock();
  return static_cast<int32_t>(value);
}

// Writes record n (appended when it is the next new record) under the
// table's write lock and flushes, as a cursor's post would.
inline void WriteValue(TDataTable& table, uint32_t n, int32_t value) {
  table.WriteLock();
  const bool append = n > table.GetPhysicalRecordCount();
  TRecord* record = table.GetRecordBuffer(nullptr, kReadNoAhead, false, n);
  record->SetStatus(kRecordStatusInUse);
  uint8_t* slot = record->Data() + FieldOffset(table);
  slot[0] = 1;
  for (int i = 0; i < 4; ++i) slot[1 + i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
  record->SetDirty(true);
  table.ReleaseRecordBuffer(record);
  if (append) table.IncRecordCount();
  table.FlushBuffers(false, false, false, false, false);
  table.WriteUnlock();
}

// The code of the engine error the call raises, 0 when none.
inline TErrorCode ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVORLEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

// A fresh folder, removed with the object.
class TTempFolder {
 public:
  TTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorlek_table_XXXXXX").string();
    path_ = IncludeTrailingBackslash(mkdtemp(pattern.data()));
  }
  ~TTempFolder() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(path_, ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Small lock-file retry settings, so that a lock left behind by a fault fails
// a test quickly instead of waiting minutes; the engine's settings return at
// the end of the test.
class TQuickLockFileRetries {
 public:
  TQuickLockFileRetries()
      : read_retries_(Engine().TableReadLockRetryCount()),
        write_retries_(Engine().TableWriteLockRetryCount()),
        trans_retries_(Engine().TableTransLockRetryCount()) {
    Engine().SetTableReadLockRetryCount(300);
    Engine().SetTableWriteLockRetryCount(300);
    Engine().SetTableTransLockRetryCount(300);
  }
  ~TQuickLockFileRetries() {
    Engine().SetTableReadLockRetryCount(read_retries_);
    Engine().SetTableWriteLockRetryCount(write_retries_);
    Engine().SetTableTransLockRetryCount(trans_retries_);
  }
  TQuickLockFileRetries(const TQuickLockFileRetries&) = delete;
  TQuickLockFileRetries& operator=(const TQuickLockFileRetries&) = delete;

 private:
  uint16_t read_retries_;
  uint16_t write_retries_;
  uint16_t trans_retries_;
};

}  // namespace vorlek::table_test
