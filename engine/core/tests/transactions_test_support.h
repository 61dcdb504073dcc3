#pragma once
// What the transaction and backup tests share: a database folder, users of
// the database with sessions of their own, small tables, and the writes and
// reads a cursor would make.
#include <gtest/gtest.h>

#include <filesystem>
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
#include "testing/engine_errors.h"
#include "testing/kept_journals.h"
#include "testing/lock_retries.h"
#include "testing/temp_folder.h"
#include "testing/value_table.h"

namespace vorlek::transaction_test {

namespace fs = std::filesystem;

using testing::ErrorOf;
using testing::ReadValue;
using testing::ReadWholeFile;
using testing::TTempFolder;
using testing::ValueTable;
using testing::WriteValue;
using testing::WriteWholeFile;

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

// The bytes of every table file of the folder (the lock file aside, and the
// empty journals an open database keeps for its next commits: they hold
// nothing, and a journal that holds something is listed).
inline std::map<std::string, std::string> TableFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == kDefaultLockFileName || vorlek::testing::IsKeptJournal(entry.path())) continue;
    files[name] = ReadWholeFile(entry.path().string());
  }
  return files;
}

// Short lock-file retries for the transaction, write and read locks, so that
// a refused lock is answered at once; the engine's settings come back after.
class TQuickRetries : public testing::TScopedLockFileRetries {
 public:
  TQuickRetries() : TScopedLockFileRetries(2, 1) {}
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
