// Transactions of a database directory: whole-database and table-list
// transactions, commit and rollback, the files left exactly as they were by a
// rollback, and the exclusion between users of one database, in this process
// and in another.
#include "engine/core/transactions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/core/tests/transactions_test_support.h"
#include "engine/lib/engine_error.h"
#include "testing/child_process.h"

namespace vorlek::transaction_test {
namespace {

class TransactionsTest : public ::testing::Test {
 protected:
  // Each test starts with two closed tables: items with a memo field, parts without.
  void SetUp() override {
    TUser creator(folder_.Path());
    for (const auto& [name, with_memo] : {std::pair{"items", true}, std::pair{"parts", false}}) {
      TDataTable& table = creator.Directory().CreateTable(name, false, ValueTable(with_memo));
      creator.Directory().CloseTable(table, false, false, false, false);
    }
  }

  TQuickRetries quick_retries_;
  TTempFolder folder_{"trans"};
};

// An empty table list asks StartTransaction for a whole-database transaction.
const std::vector<std::string> kWholeDatabase;

TEST_F(TransactionsTest, RollbackLeavesEveryFileAsItWas) {
  TUser user(folder_.Path());
  TDataDirectory& directory = user.Directory();
  TDataTable& items = user.Open("items");
  TDataTable& parts = user.Open("parts");
  WriteValue(items, 1, 10);
  WriteBlobBlock(items, "before the transaction");
  WriteValue(parts, 1, 100);

  const struct {
    const char* label;
    std::vector<std::string> tables;
  } kKinds[] = {{"whole database", {}}, {"table list", {"items", "PARTS.dat"}}};
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.label);
    // The bytes of every table file are taken before the transaction starts, to compare against
    // afterwards.
    const auto before = TableFiles(folder_.Path());
    StartTransaction(directory, kind.tables);
    ASSERT_TRUE(directory.InTransaction());
    EXPECT_EQ(directory.TableListTransaction(), !kind.tables.empty());
    EXPECT_TRUE(items.InTransaction());
    EXPECT_TRUE(parts.InTransaction());

    WriteValue(items, 1, 11);
    WriteValue(items, 2, 12);  // a new record
    WriteBlobBlock(items, "inside the transaction");
    WriteValue(parts, 1, 101);
    EXPECT_EQ(ReadValue(items, 2), 12) << "the transaction sees its own changes";
    // The transaction's changes are held back until a commit, so the files keep their bytes.
    EXPECT_EQ(TableFiles(folder_.Path()), before) << "nothing reaches the files before the commit";

    RollbackTransaction(directory);
    EXPECT_FALSE(directory.InTransaction());
    EXPECT_FALSE(items.InTransaction());
    EXPECT_EQ(TableFiles(folder_.Path()), before);
    EXPECT_EQ(ReadValue(items, 1), 10);
    EXPECT_EQ(ReadValue(parts, 1), 100);
    // The record added inside the transaction is gone, leaving one record.
    EXPECT_EQ(items.GetRecordCount(), 1);
  }
  directory.CloseTable(items, false, false, false, false);
  directory.CloseTable(parts, false, false, false, false);
}

TEST_F(TransactionsTest, CommitWritesTheChangesForEveryUser) {
  TUser user(folder_.Path());
  TUser reader(folder_.Path());
  TDataDirectory& directory = user.Directory();
  TDataTable& items = user.Open("items");
  TDataTable& others_items = reader.Open("items");
  WriteValue(items, 1, 10);

  for (const std::vector<std::string>& tables : {kWholeDatabase, std::vector<std::string>{"Items"}}) {
    SCOPED_TRACE(tables.empty() ? "whole database" : "table list");
    StartTransaction(directory, tables);
    // The whole-database round writes 20 and the table-list round 21, so each round's commit is
    // told apart.
    WriteValue(items, 1, 20 + static_cast<int32_t>(tables.size()));
    // The other user reads the last committed value until the commit.
    EXPECT_EQ(ReadValue(others_items, 1), 10) << "the other user sees the last commit";
    CommitTransaction(directory, true, true);
    EXPECT_FALSE(directory.InTransaction());
    EXPECT_FALSE(items.InTransaction());
    EXPECT_EQ(ReadValue(others_items, 1), 20 + static_cast<int32_t>(tables.size()));
    WriteValue(others_items, 1, 10);  // the table is free for writers again
  }

  // The whole-database transaction gave the transaction area back: the other
  // user may start one of its own.
  StartTransaction(reader.Directory(), kWholeDatabase);
  EXPECT_TRUE(reader.Directory().InTransaction());
  RollbackTransaction(reader.Directory());
  reader.Directory().CloseTable(others_items, false, false, false, false);
  directory.CloseTable(items, false, false, false, false);
}

TEST_F(TransactionsTest, CommitWithoutEndKeepsTheTransaction) {
  TUser user(folder_.Path());
  TDataDirectory& directory = user.Directory();
  TDataTable& items = user.Open("items");
  WriteValue(items, 1, 10);

  StartTransaction(directory, kWholeDatabase);
  WriteValue(items, 1, 50);
  // With its last argument false the commit writes the changes but keeps the transaction open; a
  // commit with the last argument true ends it.
  CommitTransaction(directory, false, false);
  EXPECT_TRUE(directory.InTransaction());
  EXPECT_TRUE(items.InTransaction());
  const auto committed = TableFiles(folder_.Path());
  {
    TUser other(folder_.Path());
    TDataTable& others_items = other.Open("items");
    EXPECT_EQ(ReadValue(others_items, 1), 50) << "the commit reached the files";
    // The open transaction still holds the database, so another user's start is refused with
    // VORLEK_TRANSLOCK.
    EXPECT_EQ(ErrorOf([&] { StartTransaction(other.Directory(), kWholeDatabase); }), VORLEK_TRANSLOCK)
        << "the transaction still holds the database";
    other.Directory().CloseTable(others_items, false, false, false, false);
  }

  WriteValue(items, 1, 60);
  RollbackTransaction(directory);
  // The rollback returns to the last commit point, the 50, and undoes only the 60 written after
  // it.
  EXPECT_EQ(ReadValue(items, 1), 50) << "only what came after the commit is undone";
  EXPECT_EQ(TableFiles(folder_.Path()), committed);
  directory.CloseTable(items, false, false, false, false);
}

TEST_F(TransactionsTest, ClosingTheDatabaseRollsBack) {
  const auto before = TableFiles(folder_.Path());
  for (const std::vector<std::string>& tables : {kWholeDatabase, std::vector<std::string>{"items"}}) {
    {
      TUser user(folder_.Path());
      TDataTable& items = user.Open("items");
      StartTransaction(user.Directory(), tables);
      WriteValue(items, 1, 99);
    }
    // The closing rolled back, so every table file keeps its bytes.
    EXPECT_EQ(TableFiles(folder_.Path()), before);
    TUser next(folder_.Path());
    StartTransaction(next.Directory(), kWholeDatabase);
    EXPECT_TRUE(next.Directory().InTransaction()) << "nothing of the closed database is held";
    RollbackTransaction(next.Directory());
  }
}

TEST_F(TransactionsTest, TableListOpensItsTablesAndClosesThemAtTheEnd) {
  TUser user(folder_.Path());
  TDataDirectory& directory = user.Directory();
  ASSERT_EQ(directory.OpenTableCount(), 0u);

  // A table named twice is in the list twice; its second start does nothing.
  const std::vector<std::string> tables{"items", "ITEMS.dat"};
  StartTransaction(directory, tables);
  ASSERT_TRUE(directory.InTransaction());
  // Both names open the same single table.
  ASSERT_EQ(directory.OpenTableCount(), 1u);
  TDataTable& items = directory.OpenTableAt(0);
  EXPECT_EQ(items.OpenerCount(), 0) << "opened for the transaction, counting no opener";
  // The table appears once for each name in the list.
  EXPECT_EQ(directory.TransactionTables(), (std::vector<TDataTable*>{&items, &items}));
  ASSERT_NE(items.LockEntry(), nullptr);
  // The table's lock entry carries the transaction lock bit while the table is in the list.
  EXPECT_TRUE(items.LockEntry()->Held() & kTableTransLockHeld);

  // A table outside the list is written at once.
  TDataTable& parts = user.Open("parts");
  EXPECT_FALSE(parts.InTransaction());
  const auto before = ReadWholeFile(folder_.Path() + "parts.dat");
  WriteValue(parts, 1, 7);
  // Parts is not in the list, so its write reaches parts.dat at once.
  EXPECT_NE(ReadWholeFile(folder_.Path() + "parts.dat"), before);

  WriteValue(items, 1, 5);
  CommitTransaction(directory, false, true);
  EXPECT_FALSE(directory.InTransaction());
  // Ending the transaction closed items, which was opened only for it; parts stays open as the
  // sole table.
  EXPECT_EQ(directory.OpenTableCount(), 1u) << "the table opened for the transaction is closed";
  EXPECT_EQ(&directory.OpenTableAt(0), &parts);

  TUser other(folder_.Path());
  TDataTable& others_items = other.Open("items");
  EXPECT_EQ(ReadValue(others_items, 1), 5);
  other.Directory().CloseTable(others_items, false, false, false, false);
  directory.CloseTable(parts, false, false, false, false);
}

TEST_F(TransactionsTest, AFailedStartLeavesNoTransaction) {
  TUser user(folder_.Path());
  TDataDirectory& directory = user.Directory();
  const std::vector<std::string> tables{"items", "missing"};
  // The missing table makes the whole start fail with VORLEK_OSENOENT, even though items came
  // first in the list.
  EXPECT_EQ(ErrorOf([&] { StartTransaction(directory, tables); }), VORLEK_OSENOENT);
  EXPECT_FALSE(directory.InTransaction());
  EXPECT_EQ(directory.OpenTableCount(), 0u) << "what the start opened is closed again";

  // Nothing of the failed start is held: another user takes the table.
  TUser other(folder_.Path());
  // The other user can take items for itself, so no lock of the failed start survives.
  StartTransaction(other.Directory(), std::vector<std::string>{"items"});
  EXPECT_TRUE(other.Directory().InTransaction());
  RollbackTransaction(other.Directory());

  // A whole-database start that cannot have the transaction area leaves
  // every table outside a transaction.
  TDataTable& items = user.Open("items");
  StartTransaction(other.Directory(), kWholeDatabase);
  // The other user holds the whole database, so this start is refused.
  EXPECT_EQ(ErrorOf([&] { StartTransaction(directory, kWholeDatabase); }), VORLEK_TRANSLOCK);
  EXPECT_FALSE(directory.InTransaction());
  // The refused start leaves the open items table outside any transaction.
  EXPECT_FALSE(items.InTransaction());
  RollbackTransaction(other.Directory());
  directory.CloseTable(items, false, false, false, false);
}

TEST_F(TransactionsTest, UsersOfOneProcessExcludeEachOther) {
  TUser first(folder_.Path());
  TUser second(folder_.Path());
  const std::vector<std::string> items{"items"};
  const std::vector<std::string> parts{"parts"};
  const struct {
    const char* label;
    const std::vector<std::string>& held;
    const std::vector<std::string>& wanted;
    TErrorCode expected;
  } kCases[] = {
      {"whole database twice", kWholeDatabase, kWholeDatabase, VORLEK_TRANSLOCK},
      {"table list under whole database", kWholeDatabase, items, VORLEK_TRANSLOCK},
      {"whole database over a table list", items, kWholeDatabase, VORLEK_TRANSLOCK},
      {"one table twice", items, items, VORLEK_TRANSLOCK},
      {"different tables", items, parts, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    StartTransaction(first.Directory(), c.held);
    ASSERT_TRUE(first.Directory().InTransaction());
    EXPECT_EQ(ErrorOf([&] { StartTransaction(second.Directory(), c.wanted); }), c.expected);
    EXPECT_EQ(second.Directory().InTransaction(), c.expected == 0);
    // Rolling back when nothing was started raises no error, so both rollbacks run in every case.
    RollbackTransaction(second.Directory());
    RollbackTransaction(first.Directory());
    // Once the first is done, the second gets what it asked for.
    StartTransaction(second.Directory(), c.wanted);
    EXPECT_TRUE(second.Directory().InTransaction());
    RollbackTransaction(second.Directory());
  }
}

// Reports the code a second whole-database transaction raises in a process
// of its own: an engine made in the child opens every file anew, so the
// parent's locks are another process's locks.
TEST_F(TransactionsTest, AnotherProcessIsRefusedTheDatabase) {
  TUser user(folder_.Path());
  StartTransaction(user.Directory(), kWholeDatabase);
  ASSERT_TRUE(user.Directory().InTransaction());

  const std::string report = testing::RunInChild([&](testing::TChildProcess& child) {
    TDataEngine engine;
    // The child's own engine is made the global one for the calls below and unset again at the
    // end.
    SetGlobalEngine(&engine);
    try {
      engine.Start(kDefaultLockFileName);
      // Two retries with a wait of 1 make the child give up on the held lock quickly.
      engine.SetTableTransLockRetryCount(2);
      engine.SetTableTransLockWaitTime(1);
      TDataSession& session = engine.CreateSession();
      {
        TDataDirectory directory(session, folder_.Path(), "Trans");
        // The child reports the error code as text; 0 would mean it got the transaction.
        child.Say(std::to_string(ErrorOf([&] {
          StartTransaction(directory, kWholeDatabase);
          RollbackTransaction(directory);
        })));
      }
      engine.FreeSession(&session);
    } catch (...) {
      // This text never equals a code, so an exception in the child fails the check in the parent.
      child.Say("the child raised an exception");
    }
    SetGlobalEngine(nullptr);
  });
  // The parent's whole-database transaction keeps the child out with VORLEK_TRANSLOCK.
  EXPECT_EQ(report, std::to_string(VORLEK_TRANSLOCK));
  RollbackTransaction(user.Directory());
}

TEST_F(TransactionsTest, NothingHappensOnAReadOnlyDirectoryOrWithoutATransaction) {
  {
    TUser user(folder_.Path());
    // Commit, rollback and the open-transaction commit without a transaction.
    EXPECT_EQ(ErrorOf([&] { CommitTransaction(user.Directory(), true, true); }), 0);
    EXPECT_EQ(ErrorOf([&] { RollbackTransaction(user.Directory()); }), 0);
    EXPECT_EQ(ErrorOf([&] { CommitOpenTransaction(user.Directory()); }), 0);
    // A start while one runs changes nothing.
    StartTransaction(user.Directory(), std::vector<std::string>{"items"});
    // The whole-database start is ignored while the table-list transaction runs, which stays a
    // table-list transaction.
    StartTransaction(user.Directory(), kWholeDatabase);
    EXPECT_TRUE(user.Directory().TableListTransaction());
    // CommitOpenTransaction ends the running transaction.
    CommitOpenTransaction(user.Directory());
    EXPECT_FALSE(user.Directory().InTransaction());
  }

  // A lock file that cannot be written makes the directory read-only (once
  // nobody in the process holds it open for writing).
  fs::permissions(folder_.Path() + std::string(kDefaultLockFileName), fs::perms::owner_read | fs::perms::group_read);
  TUser reader(folder_.Path());
  ASSERT_TRUE(reader.Directory().ReadOnly());
  // On a read-only directory the start raises no error and starts nothing.
  StartTransaction(reader.Directory(), kWholeDatabase);
  EXPECT_FALSE(reader.Directory().InTransaction());
}

}  // namespace
}  // namespace vorlek::transaction_test
