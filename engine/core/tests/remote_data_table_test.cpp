// The table of a remote database: it has no files on this side and takes no
// lock byte in them, yet keeps the lock and transaction bookkeeping its
// cursors rely on. The tests set one beside a local user of the same files,
// so that any reach into the files shows.
#include "engine/core/remote_data_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/core/tests/data_table_test_support.h"
#include "engine/lib/engine_error.h"

namespace vorlek::table_test {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;

class RemoteDataTableTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateItemsTable(folder_.Path()); }

  TQuickLockFileRetries quick_retries_;
  TTempFolder folder_{"remote_table"};
  TTestSession session_;
  TTestDatabase database_{*session_, folder_.Path()};
  TRemoteDataTable table_{database_, kTableName, {}, false, false, false};
};

TEST_F(RemoteDataTableTest, OpensAndChangesNoFile) {
  const auto before = fs::directory_iterator(folder_.Path());
  const size_t files = static_cast<size_t>(std::distance(fs::begin(before), fs::end(before)));
  table_.Open(false, true);
  EXPECT_TRUE(table_.IsOpen());
  EXPECT_EQ(table_.LockEntry(), nullptr);
  EXPECT_FALSE(table_.DataFile().IsOpen);
  EXPECT_FALSE(table_.Journaled());
  EXPECT_FALSE(table_.CheckForChanges());
  table_.Close(false, false);
  EXPECT_FALSE(table_.IsOpen());

  table_.DeleteFiles();
  table_.RenameFiles(database_, "renamed", false);
  EXPECT_EQ(table_.Name(), kTableName);
  const auto after = fs::directory_iterator(folder_.Path());
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::begin(after), fs::end(after))), files);
}

TEST_F(RemoteDataTableTest, LocksAreKeptHereWhileTheFilesStayFree) {
  TTableUser local(folder_.Path(), kTableName);
  local.table.Open(false, false);
  local.table.LockRecord(1);
  local.table.ReadUnlock();
  ASSERT_TRUE(local.table.LockSemaphore(3));

  table_.Open(false, false);
  // The server took these: nothing here contends with the local user.
  EXPECT_FALSE(table_.LockRecord(1));
  EXPECT_TRUE(table_.IsRecordLocked(1));
  EXPECT_EQ(ErrorOf([&] { table_.LockRecord(1); }), VORLEK_RECLOCKFAILED);
  EXPECT_TRUE(table_.LockSemaphore(3));
  EXPECT_FALSE(table_.LockSemaphore(3));

  // Inside a transaction an unlock is held back until the commit.
  table_.StartTransaction();
  table_.UnlockRecord(1);
  EXPECT_TRUE(table_.IsRecordLockKept(1));
  table_.Commit(false, true);
  EXPECT_FALSE(table_.IsRecordLockKept(1));
  EXPECT_FALSE(table_.IsRecordLocked(1));

  EXPECT_EQ(ErrorOf([&] { table_.LockTable(); }), VORLEK_NONE);
  EXPECT_TRUE(table_.TableLocked());
  table_.UnlockTable();
  EXPECT_TRUE(table_.UnlockSemaphore(3));

  // The local user's locks are still its own.
  EXPECT_TRUE(local.table.IsRecordLocked(1));
  EXPECT_TRUE(local.table.IsSemaphoreLocked(3));
  table_.Close(false, false);
}

TEST_F(RemoteDataTableTest, TheServersDescriptionStandsForTheFiles) {
  TRemoteTableDescription description;
  description.fields = testing::ValueTable().fields;
  table_.InstallRemoteDescription(description);
  ASSERT_NE(table_.FindFieldByName("Value"), nullptr);
  EXPECT_EQ(table_.GetFieldNumber("Value"), 1);

  TTableUser local(folder_.Path(), kTableName);
  EXPECT_EQ(ErrorOf([&] { local.table.InstallRemoteDescription(description); }), VORLEK_OSEBADF);
}

}  // namespace
}  // namespace vorlek::table_test
