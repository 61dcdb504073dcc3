// Several users of one folder of tables: the record, table and semaphore locks
// of the data file and change detection, checked between two sessions of one
// process and between two processes (the second one forked). The checks are
// the same either way: the operating system's byte-range locks of one file
// are shared by the sessions of a process, so the engine must make two
// sessions exclude each other exactly as two processes do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/commit_journal.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_table.h"
#include "engine/core/tests/data_table_test_support.h"
#include "engine/lib/engine_error.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace vorlek::table_test {
namespace {

// What the other user does on its own open table. Results: 1 / 0 for the
// operation's true / false (or a value read), minus the engine error code
// it raised.
enum class TPeerOp : uint8_t {
  LockRecord,  // then releases the table read lock, as a cursor would
  UnlockRecord,
  LockTable,
  UnlockTable,
  LockSemaphore,
  UnlockSemaphore,
  ReadValue,
  WriteValue,
  Exit,
};

struct TPeerCommand {
  TPeerOp op;
  uint32_t record;
  int32_t value;
};

int32_t RunPeerOp(TDataTable& table, const TPeerCommand& command) {
  try {
    switch (command.op) {
      case TPeerOp::LockRecord: {
        const bool changed = table.LockRecord(command.record);
        table.ReadUnlock();
        return changed ? 1 : 0;
      }
      case TPeerOp::UnlockRecord:
        table.UnlockRecord(command.record);
        return 0;
      case TPeerOp::LockTable:
        return table.LockTable() ? 1 : 0;
      case TPeerOp::UnlockTable:
        table.UnlockTable();
        return 0;
      case TPeerOp::LockSemaphore:
        return table.LockSemaphore(static_cast<int32_t>(command.record)) ? 1 : 0;
      case TPeerOp::UnlockSemaphore:
        return table.UnlockSemaphore(static_cast<int32_t>(command.record)) ? 1 : 0;
      case TPeerOp::ReadValue:
        return ReadValue(table, command.record);
      case TPeerOp::WriteValue:
        WriteValue(table, command.record, command.value);
        return 0;
      case TPeerOp::Exit:
        return 0;
    }
  } catch (const EVORLEKEngineError& error) {
    return -static_cast<int32_t>(error.ErrorCode());
  }
  return 0;
}

// The other user of the table.
class TPeer {
 public:
  virtual ~TPeer() = default;
  virtual int32_t Run(TPeerOp op, uint32_t record = 0, int32_t value = 0) = 0;
};

// Another session of this process with its own directory object and table.
class TSessionPeer final : public TPeer {
 public:
  explicit TSessionPeer(const std::string& path) : user_(path, kTableName) { user_.table.Open(false, true); }
  int32_t Run(TPeerOp op, uint32_t record, int32_t value) override {
    return RunPeerOp(user_.table, {op, record, value});
  }

 private:
  TTableUser user_;
};

// A forked process that opens the table on its own and runs the commands
// the test sends through a pipe. It must be forked while this process holds
// no engine file open: a forked child shares the parent's open file
// descriptions, and with them their locks.
class TProcessPeer final : public TPeer {
 public:
  explicit TProcessPeer(const std::string& path)
      : peer_([path](int commands, int results) { return ChildMain(path, commands, results); }) {}

  ~TProcessPeer() override { Run(TPeerOp::Exit, 0, 0); }

  int32_t Run(TPeerOp op, uint32_t record, int32_t value) override {
    const TPeerCommand command{op, record, value};
    int32_t result = 0;
    if (write(peer_.Commands(), &command, sizeof command) != sizeof command) return -1;
    if (read(peer_.Results(), &result, sizeof result) != sizeof result) return -1;
    return result;
  }

 private:
  static int ChildMain(const std::string& path, int commands, int results) {
    try {
      TTableUser user(path, kTableName);
      user.table.Open(false, true);
      TPeerCommand command{};
      while (read(commands, &command, sizeof command) == sizeof command) {
        const int32_t result = RunPeerOp(user.table, command);
        if (write(results, &result, sizeof result) != sizeof result) return 3;
        if (command.op == TPeerOp::Exit) break;
      }
      user.table.Close(false, false);
      return 0;
    } catch (...) {
      return 2;
    }
  }

  vorlek::testing::TCommandPeer peer_;
};

enum class TPeerKind { Session, Process };

class DataTablePeerTest : public ::testing::TestWithParam<TPeerKind> {
 protected:
  void SetUp() override {
    CreateItemsTable(folder_.Path());
    {
      TTableUser writer(folder_.Path(), kTableName);
      writer.table.Open(false, true);
      for (uint32_t n = 1; n <= 8; ++n) WriteValue(writer.table, n, static_cast<int32_t>(10 * n));
      writer.table.Close(false, false);
    }
    // The peer comes first: a process peer is forked before this process
    // opens anything.
    if (GetParam() == TPeerKind::Process)
      peer_ = std::make_unique<TProcessPeer>(folder_.Path());
    else
      peer_ = std::make_unique<TSessionPeer>(folder_.Path());
    own_ = std::make_unique<TTableUser>(folder_.Path(), kTableName);
    own_->table.Open(false, true);
  }

  void TearDown() override {
    own_.reset();
    peer_.reset();
  }

  TDataTable& Table() { return own_->table; }
  // LockRecord as a cursor runs it: the read lock goes with the operation.
  TErrorCode LockRecord(uint32_t n) {
    return ErrorOf([&] {
      Table().LockRecord(n);
      Table().ReadUnlock();
    });
  }

  TQuickLockFileRetries quick_retries_;
  TTempFolder folder_{"table"};
  std::unique_ptr<TPeer> peer_;
  std::unique_ptr<TTableUser> own_;
};

TEST_P(DataTablePeerTest, RecordLocksExcludeEachOther) {
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 1), 0);
  EXPECT_EQ(LockRecord(1), VORLEK_RECLOCKFAILED);
  EXPECT_FALSE(Table().IsRecordLocked(1));
  EXPECT_EQ(LockRecord(2), 0);
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 2), -VORLEK_RECLOCKFAILED);

  EXPECT_EQ(peer_->Run(TPeerOp::UnlockRecord, 1), 0);
  EXPECT_EQ(LockRecord(1), 0);
  Table().UnlockRecord(2);
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 2), 0);
  // Unlocking a record only the other user holds fails and leaves its lock.
  EXPECT_EQ(ErrorOf([&] { Table().UnlockRecord(2); }), VORLEK_UNLOCKFAILED);
  EXPECT_EQ(LockRecord(2), VORLEK_RECLOCKFAILED);
}

TEST_P(DataTablePeerTest, TableLockAndRecordLocksExcludeEachOther) {
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 1), 0);
  EXPECT_EQ(ErrorOf([&] { Table().LockTable(); }), VORLEK_LOCKED);
  EXPECT_FALSE(Table().TableLocked());
  EXPECT_EQ(peer_->Run(TPeerOp::UnlockRecord, 1), 0);

  EXPECT_EQ(ErrorOf([&] { Table().LockTable(); }), 0);
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 7), -VORLEK_RECLOCKFAILED);
  EXPECT_EQ(peer_->Run(TPeerOp::LockTable), -VORLEK_LOCKED);
  // While the table lock covers them, record locks are no-ops here.
  EXPECT_EQ(LockRecord(3), 0);
  EXPECT_FALSE(Table().IsRecordLocked(3));
  Table().UnlockTable();
  EXPECT_EQ(peer_->Run(TPeerOp::LockTable), 0);
  EXPECT_EQ(peer_->Run(TPeerOp::UnlockTable), 0);
  EXPECT_EQ(LockRecord(3), 0);
}

TEST_P(DataTablePeerTest, SemaphoresExcludeEachOtherWithoutRaising) {
  EXPECT_EQ(peer_->Run(TPeerOp::LockSemaphore, 1), 1);
  EXPECT_FALSE(Table().LockSemaphore(1));
  EXPECT_TRUE(Table().LockSemaphore(2));
  EXPECT_EQ(peer_->Run(TPeerOp::LockSemaphore, 2), 0);
  // The other user's semaphore cannot be released from here.
  EXPECT_FALSE(Table().UnlockSemaphore(1));
  EXPECT_EQ(peer_->Run(TPeerOp::UnlockSemaphore, 1), 1);
  EXPECT_TRUE(Table().LockSemaphore(1));
  // Semaphores and record locks are different bytes.
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 1), 0);
}

TEST_P(DataTablePeerTest, ChangeByTheOtherUserDropsCachedBuffers) {
  EXPECT_EQ(ReadValue(Table(), 3), 30);
  EXPECT_GT(Table().DataFile().CachedBufferCount(), 0u);
  EXPECT_FALSE(Table().ReadLock()) << "nothing changed yet";
  Table().ReadUnlock();

  const uint32_t counter = Table().GetDataChangeCount();
  EXPECT_EQ(peer_->Run(TPeerOp::WriteValue, 3, 333), 0);
  EXPECT_TRUE(Table().ReadLock());
  EXPECT_EQ(Table().DataFile().CachedBufferCount(), 0u);
  EXPECT_NE(Table().GetDataChangeCount(), counter);
  Table().ReadUnlock();
  EXPECT_EQ(ReadValue(Table(), 3), 333);

  // A record lock notices the change too; an appended record is counted.
  EXPECT_EQ(peer_->Run(TPeerOp::WriteValue, 9, 90), 0);
  EXPECT_TRUE(Table().LockRecord(9));
  Table().ReadUnlock();
  EXPECT_EQ(Table().GetPhysicalRecordCount(), 9u);
  EXPECT_EQ(ReadValue(Table(), 9), 90);

  // And a change written here reaches the other user.
  WriteValue(Table(), 4, 444);
  EXPECT_EQ(peer_->Run(TPeerOp::ReadValue, 4), 444);
}

// A commit's journal takes the before-image of a unit this table wrote last,
// or read under its write lock, from what the file object knows, without a
// read. Once the other user changed the table, or a journal was put back
// here, that knowledge is gone by the next lock: the image then comes from
// the disk.
TEST_P(DataTablePeerTest, WhatAFileKnowsOfItsOwnWritesGoesWithAnotherUsersChangeOrAPutBack) {
  TDataFile& data = Table().DataFile();
  const int64_t offset = data.BufferOffset(3);
  const uint32_t size = data.DiskSize();
  auto on_disk = [&] {
    const std::string bytes = testing::ReadWholeFile(data.FileName);
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size);
  };
  auto known = [&] {
    std::vector<uint8_t> bytes(size);
    return data.KnownDiskBytes(offset, bytes.data(), size) ? bytes : std::vector<uint8_t>{};
  };
  auto file_size = [&] { return static_cast<int64_t>(testing::ReadWholeFile(data.FileName).size()); };

  WriteValue(Table(), 3, 31);
  EXPECT_EQ(known(), on_disk()) << "the unit the flush wrote";
  EXPECT_EQ(data.KnownOrAskedSize(), file_size());

  EXPECT_EQ(peer_->Run(TPeerOp::WriteValue, 3, 333), 0);
  EXPECT_EQ(peer_->Run(TPeerOp::WriteValue, 9, 90), 0);
  Table().WriteLock();
  EXPECT_TRUE(known().empty()) << "the other user's change dropped it";
  EXPECT_EQ(data.KnownOrAskedSize(), file_size()) << "the other user appended a record";
  TRecord* record = Table().GetRecordBuffer(nullptr, kReadNoAhead, false, 3);
  Table().ReleaseRecordBuffer(record);
  EXPECT_EQ(known(), on_disk()) << "the unit read under the write lock";
  Table().WriteUnlock();
  EXPECT_EQ(ReadValue(Table(), 3), 333);

  WriteValue(Table(), 3, 32);
  ASSERT_EQ(known(), on_disk());
  {
    // A group of another file rolled back here puts a journal back.
    TEngineFile other;
    other.FileName = folder_.Path() + "other.dat";
    other.CreateFile();
    other.Write("0123456789", 10);
    other.Close();
    other.Open();
    TCommitJournal journal(folder_.Path(), false);
    journal.BeforeWrite(other, 0, 4);
    other.WriteAt(0, "abcd", 4);
    journal.RollBack();
    other.Close();
  }
  EXPECT_TRUE(known().empty()) << "a journal put back in this process";
}

TEST_P(DataTablePeerTest, TransactionKeepsLocksAndChangesUntilCommit) {
  Table().StartTransaction();
  EXPECT_EQ(LockRecord(5), 0);
  WriteValue(Table(), 5, 555);
  Table().UnlockRecord(5);
  EXPECT_TRUE(Table().IsRecordLockKept(5));
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 5), -VORLEK_RECLOCKFAILED);
  EXPECT_EQ(peer_->Run(TPeerOp::ReadValue, 5), 50) << "nothing is written inside a transaction";
  // Locking the kept record again takes nothing new.
  EXPECT_EQ(LockRecord(5), 0);
  Table().UnlockRecord(5);

  // A commit without end writes and keeps both the transaction and the lock.
  Table().Commit(false, false);
  EXPECT_TRUE(Table().InTransaction());
  EXPECT_TRUE(Table().IsRecordLockKept(5));
  EXPECT_EQ(peer_->Run(TPeerOp::ReadValue, 5), 555);
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 5), -VORLEK_RECLOCKFAILED);

  Table().Commit(false, true);
  EXPECT_FALSE(Table().InTransaction());
  EXPECT_FALSE(Table().IsRecordLockKept(5));
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 5), 0);
}

// A commit that keeps the transaction open leaves each record as it was:
// one kept, one held again after it was kept, one only held; the other user
// is kept from all of them. Its end frees the kept ones alone.
TEST_P(DataTablePeerTest, CommitWithoutEndLeavesHeldAndKeptRecordsAsTheyWere) {
  Table().StartTransaction();
  for (uint32_t n : {5u, 9u, 70u}) {
    ASSERT_EQ(LockRecord(n), 0) << n;
    Table().UnlockRecord(n);
  }
  ASSERT_EQ(LockRecord(5), 0);
  ASSERT_EQ(LockRecord(70), 0);
  ASSERT_EQ(LockRecord(7), 0);
  struct TExpected {
    uint32_t record;
    bool locked;
    bool kept;
  };
  const TExpected expected[] = {{5, true, false}, {70, true, false}, {7, true, false}, {9, false, true}};
  for (bool committed : {false, true}) {
    if (committed) Table().Commit(false, false);
    for (const TExpected& e : expected) {
      SCOPED_TRACE(::testing::Message() << "record " << e.record << (committed ? " after the commit" : ""));
      EXPECT_EQ(Table().IsRecordLocked(e.record), e.locked);
      EXPECT_EQ(Table().IsRecordLockKept(e.record), e.kept);
      EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, e.record), -VORLEK_RECLOCKFAILED);
    }
  }
  Table().Commit(false, true);
  for (uint32_t n : {5u, 70u, 7u}) EXPECT_TRUE(Table().IsRecordLocked(n)) << n;
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 9), 0);
}

// The commit releases the transaction's records together; a record the other
// user holds between them, and one beside them, stay the other user's.
TEST_P(DataTablePeerTest, CommitReleasesTheTransactionsRecordsAndNoOther) {
  ASSERT_EQ(peer_->Run(TPeerOp::LockRecord, 6), 0);
  ASSERT_EQ(peer_->Run(TPeerOp::LockRecord, 2), 0);
  Table().StartTransaction();
  for (uint32_t n : {8u, 3u, 4u, 5u, 1u}) {
    EXPECT_EQ(LockRecord(n), 0) << n;
    Table().UnlockRecord(n);
  }
  EXPECT_EQ(LockRecord(7), 0) << "a record held, not kept, across the commit";
  Table().Commit(false, true);
  for (uint32_t n : {8u, 3u, 4u, 5u, 1u}) {
    EXPECT_FALSE(Table().IsRecordLockKept(n)) << n;
    EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, n), 0) << n;
  }
  EXPECT_TRUE(Table().IsRecordLocked(7));
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 7), -VORLEK_RECLOCKFAILED);
  for (uint32_t n : {6u, 2u}) EXPECT_EQ(LockRecord(n), VORLEK_RECLOCKFAILED) << n;
  // The other user's bytes are still held at the system too, seen through a
  // descriptor of its own.
  const std::string data_file = folder_.Path() + kTableName + Engine().TableDataExtension();
  const int fd = open(data_file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int64_t top = Engine().DataFileBase();
  for (int64_t n : {2, 6}) {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = top - n;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &lock), 0);
    EXPECT_NE(lock.l_type, F_UNLCK) << "record " << n;
  }
  close(fd);
}

// Records 2, 4, 6, ... locked and unlocked inside the transaction until the
// table lock range stands for them; none of them lie side by side, so the
// system could not merge them on its own.
void LockEveryOtherRecord(TDataTable& table, uint32_t count) {
  for (uint32_t i = 1; i <= count; ++i) {
    table.LockRecord(2 * i);
    table.ReadUnlock();
    table.UnlockRecord(2 * i);
  }
}

// Past the threshold a transaction holds the table lock range: the other user
// sees the table locked, a record this user never locked included. The end
// of the transaction releases what the record locks would have released and
// no more: the record held from before the transaction stays held.
TEST_P(DataTablePeerTest, ManyRecordLocksOfATransactionBecomeTheTableRangeUntilItEnds) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    EXPECT_EQ(LockRecord(1), 0) << "held outside the transaction";
    Table().StartTransaction();
    // With record 1, one lock short of the threshold.
    LockEveryOtherRecord(Table(), kRecordLocksBeforeTableRange - 2);
    EXPECT_FALSE(Table().RecordLocksUnderTableRange());
    EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 3), 0) << "below the threshold only the records are locked";
    EXPECT_EQ(peer_->Run(TPeerOp::UnlockRecord, 3), 0);
    LockEveryOtherRecord(Table(), kRecordLocksBeforeTableRange + 5);
    EXPECT_TRUE(Table().RecordLocksUnderTableRange());
    EXPECT_TRUE(Table().IsRecordLockKept(8));
    EXPECT_TRUE(Table().IsRecordLocked(1));
    for (uint32_t n : {3u, 8u, 1u, 50000u})
      EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, n), -VORLEK_RECLOCKFAILED) << n;
    EXPECT_EQ(peer_->Run(TPeerOp::LockTable), -VORLEK_LOCKED);
    // The bitmaps go on telling which records this user holds.
    EXPECT_EQ(LockRecord(3), 0);
    EXPECT_EQ(LockRecord(3), VORLEK_RECLOCKFAILED) << "locked twice";
    EXPECT_EQ(ErrorOf([&] { Table().UnlockRecord(5); }), VORLEK_UNLOCKFAILED) << "never locked";
    EXPECT_EQ(ErrorOf([&] { Table().LockTable(); }), VORLEK_LOCKED);

    if (commit) Table().Commit(false, true); else Table().Rollback();
    EXPECT_FALSE(Table().RecordLocksUnderTableRange());
    EXPECT_FALSE(Table().IsRecordLockKept(8));
    EXPECT_TRUE(Table().IsRecordLocked(1));
    EXPECT_TRUE(Table().IsRecordLocked(3)) << "locked in the transaction and never unlocked";
    for (uint32_t n : {8u, 2u, 50000u, 5u}) {
      EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, n), 0) << n;
      EXPECT_EQ(peer_->Run(TPeerOp::UnlockRecord, n), 0) << n;
    }
    for (uint32_t n : {1u, 3u}) EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, n), -VORLEK_RECLOCKFAILED) << n;
    // What stays held is an ordinary record lock of its own.
    Table().UnlockRecord(3);
    Table().UnlockRecord(1);
    for (uint32_t n : {1u, 3u}) {
      EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, n), 0) << n;
      EXPECT_EQ(peer_->Run(TPeerOp::UnlockRecord, n), 0) << n;
    }
  }
}

// While the other user holds a record in the range the transaction goes on
// with record locks; once that record is free, a later try takes the range.
TEST_P(DataTablePeerTest, TableRangeWaitsUntilNobodyElseHoldsARecord) {
  ASSERT_EQ(peer_->Run(TPeerOp::LockRecord, 7), 0);
  Table().StartTransaction();
  LockEveryOtherRecord(Table(), kRecordLocksBeforeTableRange + 5);
  EXPECT_FALSE(Table().RecordLocksUnderTableRange());
  EXPECT_EQ(LockRecord(7), VORLEK_RECLOCKFAILED);
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 9), 0) << "records this user never locked stay free";
  EXPECT_EQ(peer_->Run(TPeerOp::UnlockRecord, 9), 0);
  ASSERT_EQ(peer_->Run(TPeerOp::UnlockRecord, 7), 0);
  LockEveryOtherRecord(Table(), 2 * kRecordLocksBeforeTableRange + 10);
  EXPECT_TRUE(Table().RecordLocksUnderTableRange());
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 7), -VORLEK_RECLOCKFAILED);
  Table().Commit(false, true);
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 7), 0);
  EXPECT_EQ(LockRecord(7), VORLEK_RECLOCKFAILED) << "the other user's record is its own again";
  EXPECT_EQ(peer_->Run(TPeerOp::UnlockRecord, 7), 0);
  EXPECT_EQ(peer_->Run(TPeerOp::LockTable), 0);
  EXPECT_EQ(peer_->Run(TPeerOp::UnlockTable), 0);
}

// A run that announces as many locks as would take the range gets it before
// its first lock; one that announces fewer, or runs outside a transaction,
// locks record by record as before.
TEST_P(DataTablePeerTest, ARunExpectingManyRecordLocksTakesTheTableRangeAtOnce) {
  struct TCase {
    const char* name;
    bool in_transaction;
    uint32_t expected;
    bool range;
  };
  const TCase cases[] = {
      {"below the threshold", true, kRecordLocksBeforeTableRange - 1, false},
      {"at the threshold", true, kRecordLocksBeforeTableRange, true},
      {"outside a transaction", false, 10 * kRecordLocksBeforeTableRange, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_transaction) Table().StartTransaction();
    Table().ExpectRecordLocks(c.expected);
    EXPECT_EQ(Table().RecordLocksUnderTableRange(), c.range);
    EXPECT_EQ(LockRecord(2), 0);
    EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 50000), c.range ? -VORLEK_RECLOCKFAILED : 0);
    if (!c.range) {
      EXPECT_EQ(peer_->Run(TPeerOp::UnlockRecord, 50000), 0);
    }
    Table().UnlockRecord(2);
    if (c.in_transaction) Table().Commit(false, true);
    EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 2), 0);
    EXPECT_EQ(peer_->Run(TPeerOp::UnlockRecord, 2), 0);
  }
}

// Refused because the other user holds a record, the early try leaves the
// next one where the run's own locks would have reached it: not at the very
// next lock.
TEST_P(DataTablePeerTest, ARefusedEarlyTableRangeIsNotTriedAgainAtOnce) {
  ASSERT_EQ(peer_->Run(TPeerOp::LockRecord, 7), 0);
  Table().StartTransaction();
  Table().ExpectRecordLocks(2 * kRecordLocksBeforeTableRange);
  EXPECT_FALSE(Table().RecordLocksUnderTableRange());
  ASSERT_EQ(peer_->Run(TPeerOp::UnlockRecord, 7), 0);
  LockEveryOtherRecord(Table(), 4);
  EXPECT_FALSE(Table().RecordLocksUnderTableRange()) << "four locks are far below the next try";
  EXPECT_EQ(peer_->Run(TPeerOp::LockRecord, 7), 0);
  EXPECT_EQ(peer_->Run(TPeerOp::UnlockRecord, 7), 0);
  LockEveryOtherRecord(Table(), kRecordLocksBeforeTableRange + 5);
  EXPECT_TRUE(Table().RecordLocksUnderTableRange());
  Table().Commit(false, true);
}

TEST_P(DataTablePeerTest, WriteOutsideTransactionWaitsForTheTransaction) {
  Table().StartTransaction();
  // The transaction holds the table's transaction byte: a write elsewhere
  // outside a transaction cannot take its write lock.
  EXPECT_EQ(peer_->Run(TPeerOp::WriteValue, 2, 222), -VORLEK_WRITELOCK);
  Table().Rollback();
  EXPECT_EQ(peer_->Run(TPeerOp::WriteValue, 2, 222), 0);
  EXPECT_EQ(ReadValue(Table(), 2), 222);
}

INSTANTIATE_TEST_SUITE_P(Users, DataTablePeerTest, ::testing::Values(TPeerKind::Session, TPeerKind::Process),
                         [](const ::testing::TestParamInfo<TPeerKind>& info) {
                           return info.param == TPeerKind::Session ? "TwoSessions" : "TwoProcesses";
                         });

// What F_OFD_GETLK reports for one byte range of the file: the conflicting
// lock's range, or {-1, -1} when nothing is locked there.
struct TLockProbe {
  int64_t start = -1;
  int64_t length = -1;
  bool operator==(const TLockProbe&) const = default;
};

TLockProbe ProbeLock(int fd, int64_t start, int64_t length) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return {-2, -2};
  if (lock.l_type == F_UNLCK) return {};
  return {lock.l_start, lock.l_len};
}

TEST(DataTableLockBytesTest, AnotherProcessSeesTheLocksAtTheirBytes) {
  TQuickLockFileRetries quick_retries;
  TTempFolder folder{"table"};
  CreateItemsTable(folder.Path());
  TProcessPeer peer(folder.Path());
  ASSERT_EQ(peer.Run(TPeerOp::LockRecord, 1, 0), 0);
  ASSERT_EQ(peer.Run(TPeerOp::LockSemaphore, 1, 0), 1);

  const int64_t top = Engine().DataFileBase();
  const int64_t max_records = Engine().MaxRecords();
  ASSERT_EQ(top, 4294967295);
  const std::string data_file = folder.Path() + kTableName + Engine().TableDataExtension();
  const int fd = open(data_file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);

  const TLockProbe record_1{top - 1, 1};
  const TLockProbe semaphore_1{top - max_records - 1, 1};
  EXPECT_EQ(ProbeLock(fd, top - 1, 1), record_1);
  EXPECT_EQ(ProbeLock(fd, top - 2, 1), TLockProbe{}) << "record 2";
  EXPECT_EQ(ProbeLock(fd, top, 1), TLockProbe{}) << "no record lies at the top byte";
  EXPECT_EQ(ProbeLock(fd, 4094967294, 1), semaphore_1);
  EXPECT_EQ(ProbeLock(fd, top - max_records - 2, 1), TLockProbe{}) << "semaphore 2";
  EXPECT_EQ(ProbeLock(fd, top - max_records, 1), TLockProbe{}) << "the table lock's first byte";

  // The system reports adjacent ranges of one owner as one, so the table
  // lock is probed beside semaphore 2, whose byte does not touch it.
  ASSERT_EQ(peer.Run(TPeerOp::UnlockRecord, 1, 0), 0);
  ASSERT_EQ(peer.Run(TPeerOp::UnlockSemaphore, 1, 0), 1);
  EXPECT_EQ(ProbeLock(fd, top - 1, 1), TLockProbe{});
  EXPECT_EQ(ProbeLock(fd, top - max_records - 1, 1), TLockProbe{});
  ASSERT_EQ(peer.Run(TPeerOp::LockTable, 0, 0), 0);
  ASSERT_EQ(peer.Run(TPeerOp::LockSemaphore, 2, 0), 1);
  const TLockProbe table_lock{top - max_records, max_records};
  EXPECT_EQ(ProbeLock(fd, top - 1, 1), table_lock);
  EXPECT_EQ(ProbeLock(fd, top - max_records, 1), table_lock);
  EXPECT_EQ(ProbeLock(fd, top - 12345, 1), table_lock);
  EXPECT_EQ(ProbeLock(fd, top, 1), TLockProbe{});
  EXPECT_EQ(ProbeLock(fd, top - max_records - 1, 1), TLockProbe{});
  EXPECT_EQ(ProbeLock(fd, top - max_records - 2, 1), (TLockProbe{top - max_records - 2, 1})) << "semaphore 2";

  ASSERT_EQ(peer.Run(TPeerOp::UnlockTable, 0, 0), 0);
  ASSERT_EQ(peer.Run(TPeerOp::UnlockSemaphore, 2, 0), 1);
  EXPECT_EQ(ProbeLock(fd, top - max_records - kMaxSemaphore, max_records + kMaxSemaphore + 1), TLockProbe{});
  close(fd);
}

// Another process sees the transaction's range at the table lock's bytes,
// and after the commit only the record held from before it.
TEST(DataTableLockBytesTest, TransactionsTableRangeLiesAtTheTableLockBytes) {
  TQuickLockFileRetries quick_retries;
  TTempFolder folder{"table"};
  CreateItemsTable(folder.Path());
  TTableUser user(folder.Path(), kTableName);
  user.table.Open(false, true);
  const int64_t top = Engine().DataFileBase();
  const int64_t max_records = Engine().MaxRecords();
  const std::string data_file = folder.Path() + kTableName + Engine().TableDataExtension();
  const int fd = open(data_file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);

  user.table.LockRecord(1);
  user.table.ReadUnlock();
  user.table.StartTransaction();
  LockEveryOtherRecord(user.table, kRecordLocksBeforeTableRange);
  ASSERT_TRUE(user.table.RecordLocksUnderTableRange());
  const TLockProbe table_lock{top - max_records, max_records};
  EXPECT_EQ(ProbeLock(fd, top - 3, 1), table_lock);
  EXPECT_EQ(ProbeLock(fd, top - max_records, 1), table_lock);
  EXPECT_EQ(ProbeLock(fd, top, 1), TLockProbe{});
  EXPECT_EQ(ProbeLock(fd, top - max_records - 1, 1), TLockProbe{});

  user.table.Commit(false, true);
  EXPECT_EQ(ProbeLock(fd, top - 1, 1), (TLockProbe{top - 1, 1}));
  EXPECT_EQ(ProbeLock(fd, top - max_records, max_records - 1), TLockProbe{});
  user.table.UnlockRecord(1);
  EXPECT_EQ(ProbeLock(fd, top - max_records, max_records), TLockProbe{});
  close(fd);
  user.table.Close(false, false);
}

}  // namespace
}  // namespace vorlek::table_test
