#pragma once
// What the transaction and backup tests share: a database folder, users of
// the database with sessions of their own, small tables, and the writes and
// reads a cursor would make.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_table.h"
#include "engine/core/record_image.h"
#include "engine/core/session.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/path_utils.h"

namespace vorlek::transaction_test {

namespace fs = std::filesystem;

// The engine error code a call raises, 0 when none.
inline TErrorCode ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVORLEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

// A fresh disk folder, removed (write bits restored first) with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorlek_trans_XXXXXX").string();
    path_ = IncludeTrailingBackslash(mkdtemp(pattern.data()));
  }
  ~TempFolder() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(path_, ignored))
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write, ignored);
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A table of an Integer field, with a memo field when asked.
inline TTableDefinition ValueTable(bool with_memo) {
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

// Writes record n (appended when it is the next one) as a cursor's post
// would: under the table's write lock, flushed (inside a transaction the
// flush keeps everything in the caches).
inline void WriteValue(TDataTable& table, uint32_t n, int32_t value) {
  table.WriteLock();
  const bool append = n > table.GetPhysicalRecordCount();
  TRecord* record = table.GetRecordBuffer(nullptr, kReadNoAhead, false, n);
  record->SetStatus(kRecordStatusInUse);
  uint8_t* slot = record->Data() + table.GetFieldDescriptor(1)->offset;
  slot[0] = 1;
  WriteInt32Value(slot + 1, value);
  record->SetDirty(true);
  table.ReleaseRecordBuffer(record);
  if (append) table.IncRecordCount();
  table.FlushBuffers(false, false, false, false, false);
  table.WriteUnlock();
}

inline int32_t ReadValue(TDataTable& table, uint32_t n) {
  table.ReadLock();
  TRecord* record = table.GetRecordBuffer(nullptr, kReadNoAhead, false, n);
  const int32_t value = ReadInt32Value(record->Data() + table.GetFieldDescriptor(1)->offset + 1);
  table.ReleaseRecordBuffer(record);
  table.ReadUnlock();
  return value;
}

// Appends one BLOB block holding text, as a BLOB write would.
inline void WriteBlobBlock(TDataTable& table, const std::string& text) {
  table.WriteLock();
  {
    TPinnedBlock block = table.BlobFile().AllocateBlock(nullptr);
    block->SetOwnerStamp(table.NextHeaderSequence());
    block->WriteData(0, static_cast<uint32_t>(text.size()), text.data());
  }
  table.FlushBuffers(false, false, false, false, false);
  table.WriteUnlock();
}

inline std::string ReadWholeFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of every table file of the folder (the lock file aside).
inline std::map<std::string, std::string> TableFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != kDefaultLockFileName) files[name] = ReadWholeFile(entry.path().string());
  }
  return files;
}

// Short lock-file retries for the transaction, write and read locks, so that
// a refused lock is answered at once; the engine's settings come back after.
class TQuickRetries {
 public:
  TQuickRetries()
      : trans_retries_(Engine().TableTransLockRetryCount()),
        trans_wait_(Engine().TableTransLockWaitTime()),
        write_retries_(Engine().TableWriteLockRetryCount()),
        write_wait_(Engine().TableWriteLockWaitTime()),
        read_retries_(Engine().TableReadLockRetryCount()),
        read_wait_(Engine().TableReadLockWaitTime()) {
    Engine().SetTableTransLockRetryCount(2);
    Engine().SetTableTransLockWaitTime(1);
    Engine().SetTableWriteLockRetryCount(2);
    Engine().SetTableWriteLockWaitTime(1);
    Engine().SetTableReadLockRetryCount(2);
    Engine().SetTableReadLockWaitTime(1);
  }
  ~TQuickRetries() {
    Engine().SetTableTransLockRetryCount(trans_retries_);
    Engine().SetTableTransLockWaitTime(trans_wait_);
    Engine().SetTableWriteLockRetryCount(write_retries_);
    Engine().SetTableWriteLockWaitTime(write_wait_);
    Engine().SetTableReadLockRetryCount(read_retries_);
    Engine().SetTableReadLockWaitTime(read_wait_);
  }
  TQuickRetries(const TQuickRetries&) = delete;
  TQuickRetries& operator=(const TQuickRetries&) = delete;

 private:
  uint16_t trans_retries_, trans_wait_, write_retries_, write_wait_, read_retries_, read_wait_;
};

// One user of the database: a session of its own (knowing the password, when
// one is given) and its directory.
class TUser {
 public:
  explicit TUser(const std::string& path, std::string_view password = {}) : session_(&Engine().CreateSession()) {
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(1);
    if (!password.empty()) session_->AddPassword(password);
    directory_ = std::make_unique<TDataDirectory>(*session_, path, "Trans");
  }
  ~TUser() {
    directory_.reset();
    Engine().FreeSession(session_);
  }
  TUser(const TUser&) = delete;
  TUser& operator=(const TUser&) = delete;

  TDataDirectory& Directory() const { return *directory_; }
  TDataTable& Open(const std::string& name) const {
    return directory_->OpenTable(name, {}, false, false, false, false, false, true);
  }

 private:
  TDataSession* session_;
  std::unique_ptr<TDataDirectory> directory_;
};

}  // namespace vorlek::transaction_test
