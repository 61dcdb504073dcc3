// The open table within one process: opening and closing with counts, the
// rules of record, table and semaphore locks, transactions, the data header's
// counter speaking for the whole table, read-only and exclusive tables,
// passwords, and the file operations of maintenance.
#include "engine/core/data_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/blob_file.h"
#include "engine/core/data_file.h"
#include "engine/core/index_file.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/core/tests/data_table_test_support.h"
#include "engine/lib/engine_error.h"

namespace vorlek::table_test {
namespace {

namespace fs = std::filesystem;
using testing::ErrorAndTableOf;

// Exercises the open data table within one process through several TTableUser objects that share
// one temporary folder. SetUp builds a fresh items table before each test, which then opens it
// through one or more users and checks opener counts, lock bits, change counters, versions and the
// files on disk. Users opened on the same table share one entry of the lock file, so a lock taken
// by one user is refused to another, and most tests prove a rule that way. ErrorOf and
// ErrorAndTableOf turn a thrown engine error into its code, with 0 when nothing was thrown. Tests
// that damage files on disk put the original bytes back before the next case.
class DataTableTest : public ::testing::Test {
 protected:
  // Every test starts from a newly created items table in its own temporary folder, so no test
  // sees what another wrote.
  void SetUp() override { CreateItemsTable(folder_.Path()); }

  // Joins by plain concatenation, so callers pass bare file names such as "items.dat" with no
  // separator.
  std::string FilePath(const std::string& name) const { return folder_.Path() + name; }
  bool FileExists(const std::string& name) const { return fs::exists(FilePath(name)); }

  // Declared before folder_, so it is constructed first and destroyed last, outliving the
  // temporary folder and every table in it.
  TQuickLockFileRetries quick_retries_;
  TTempFolder folder_{"table"};
};

TEST_F(DataTableTest, OpenCountsOpenersAndSharesTheLockIDAcrossNames) {
  TTableUser first(folder_.Path(), kTableName);
  // Opening twice through the same object does not reopen the files; it only counts a second
  // opener, as the count of 2 shows.
  first.table.Open(false, true);
  first.table.Open(false, true);
  EXPECT_EQ(first.table.OpenerCount(), 2);
  ASSERT_NE(first.table.LockEntry(), nullptr);
  EXPECT_GT(first.table.LockID(), 0);

  // The same table named with its extension and in other letters is the
  // same entry of the lock file in every user.
  TTableUser second(folder_.Path(), "ITEMS.dat");
  second.table.Open(false, true);
  EXPECT_EQ(second.table.LockID(), first.table.LockID());
  // Both names resolved to one entry, so the lock file holds a single table even with two users
  // and two spellings.
  EXPECT_EQ(first.database.Locks()->TableCount(), 1u);

  // The first close only drops the count from 2 to 1, so the table stays open; the second brings
  // it to 0 and drops the lock entry.
  first.table.Close(false, false);
  EXPECT_TRUE(first.table.IsOpen());
  first.table.Close(false, false);
  EXPECT_FALSE(first.table.IsOpen());
  EXPECT_EQ(first.table.LockEntry(), nullptr);
  EXPECT_EQ(first.table.OpenerCount(), 0);

  // A directory that keeps tables open keeps the last one too, until a
  // close that counts nothing.
  second.database.keep_tables_open = true;
  // With keep_tables_open set, reaching a count of 0 leaves the files open; only the later
  // Close(true, true) actually closes them.
  second.table.Close(false, false);
  EXPECT_TRUE(second.table.IsOpen());
  EXPECT_EQ(second.table.OpenerCount(), 0);
  second.table.Close(true, true);
  EXPECT_FALSE(second.table.IsOpen());
}

TEST_F(DataTableTest, LockRulesOfOneTable) {
  TTableUser user(folder_.Path(), kTableName);
  user.table.Open(false, true);
  TDataTable& table = user.table;
  // A successful LockRecord leaves a read lock held, which the other tests also release with
  // ReadUnlock. The helper drops it so every try starts from the same lock state. If LockRecord
  // throws, ReadUnlock is skipped, because ErrorOf catches the throw first.
  auto lock_record = [&](uint32_t n) {
    return ErrorOf([&] {
      table.LockRecord(n);
      table.ReadUnlock();
    });
  };

  // Record numbers run from 1 to MaxRecords, so both 0 and one past the maximum are refused with
  // the same code as a record held by someone else.
  EXPECT_EQ(lock_record(0), VORLEK_RECLOCKFAILED);
  EXPECT_EQ(lock_record(Engine().MaxRecords() + 1), VORLEK_RECLOCKFAILED);
  EXPECT_EQ(lock_record(5), 0);
  EXPECT_TRUE(table.IsRecordLocked(5));
  EXPECT_EQ(lock_record(5), VORLEK_RECLOCKFAILED) << "locked twice";
  // Unlocking something that is not held is an error, not a no-op: record 6 was never locked, 0 is
  // out of range, and no table lock is held.
  EXPECT_EQ(ErrorOf([&] { table.UnlockRecord(6); }), VORLEK_UNLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { table.UnlockRecord(0); }), VORLEK_UNLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { table.UnlockTable(); }), VORLEK_UNLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { table.LockTable(); }), VORLEK_LOCKED) << "a record lock is held";

  table.UnlockRecord(5);
  EXPECT_FALSE(table.IsRecordLocked(5));
  EXPECT_EQ(ErrorOf([&] { table.LockTable(); }), 0);
  EXPECT_EQ(ErrorOf([&] { table.LockTable(); }), VORLEK_LOCKED) << "locked twice";
  // While the table lock is held, a record lock succeeds without being recorded. IsRecordLocked
  // stays false, and unlocking that record still succeeds.
  EXPECT_EQ(lock_record(7), 0);
  EXPECT_FALSE(table.IsRecordLocked(7)) << "the table lock covers every record";
  EXPECT_EQ(ErrorOf([&] { table.UnlockRecord(7); }), 0);
  table.UnlockTable();
  EXPECT_FALSE(table.TableLocked());

  // Semaphores are numbered 1 to kMaxSemaphore. Unlike record locks, failures come back as false
  // instead of an exception.
  for (int32_t out_of_range : {-1, 0, kMaxSemaphore + 1}) {
    EXPECT_FALSE(table.LockSemaphore(out_of_range)) << out_of_range;
    EXPECT_FALSE(table.UnlockSemaphore(out_of_range)) << out_of_range;
  }
  EXPECT_TRUE(table.LockSemaphore(kMaxSemaphore));
  EXPECT_TRUE(table.LockSemaphore(3));
  // Each semaphore can be held only once, even by the same user.
  EXPECT_FALSE(table.LockSemaphore(3)) << "held already";
  EXPECT_FALSE(table.UnlockSemaphore(4)) << "not held";
  EXPECT_TRUE(table.UnlockSemaphore(3));
  EXPECT_FALSE(table.IsSemaphoreLocked(3));
  EXPECT_TRUE(table.IsSemaphoreLocked(kMaxSemaphore));

  // Every lock goes with the table, and another user may take them then.
  EXPECT_EQ(lock_record(9), 0);
  // Record 9 and semaphore kMaxSemaphore are still held when the table closes. The second user can
  // take both only because closing released them.
  table.Close(false, false);
  TTableUser other(folder_.Path(), kTableName);
  other.table.Open(false, true);
  EXPECT_TRUE(other.table.LockSemaphore(kMaxSemaphore));
  EXPECT_NO_THROW(other.table.LockRecord(9));
  other.table.ReadUnlock();
}

TEST_F(DataTableTest, LockErrorsNameTheTableAndTheDatabase) {
  TTableUser holder(folder_.Path(), kTableName);
  holder.table.Open(false, true);
  holder.table.LockRecord(1);
  holder.table.ReadUnlock();

  TTableUser user(folder_.Path(), kTableName);
  user.table.Open(false, true);
  user.table.SetDisplayName("Stock");
  // No retry at all: one refused try is the answer.
  user.session->SetLockRetryCount(0);
  try {
    user.table.LockRecord(1);
    ADD_FAILURE() << "the record is locked by the other user";
  } catch (const EVORLEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VORLEK_RECLOCKFAILED);
    // The context carries the display name set above, not the file name, and the database as the
    // folder path without its trailing separator.
    EXPECT_EQ(error.Context().table, "Stock");
    EXPECT_EQ(error.Context().database, ExcludeTrailingBackslash(folder_.Path()));
  }
  // The failed lock leaves nothing behind: no record lock and no read lock, so Held() is back to
  // 0.
  EXPECT_FALSE(user.table.IsRecordLocked(1));
  EXPECT_EQ(user.table.LockEntry()->Held(), 0) << "the read lock goes with the failed record lock";
}

TEST_F(DataTableTest, ClosingTheLastOpenerInsideATransactionLeavesTheTableOpen) {
  TTableUser user(folder_.Path(), kTableName);
  user.table.Open(false, true);
  user.table.StartTransaction();
  EXPECT_TRUE(user.table.InTransaction());
  // A running transaction keeps the table open even after the opener count reaches 0.
  user.table.Close(false, false);
  EXPECT_TRUE(user.table.IsOpen());
  EXPECT_EQ(user.table.OpenerCount(), 0);
  user.table.Commit(false, true);
  EXPECT_TRUE(user.table.IsOpen()) << "the directory closes unused tables after the transaction";
  // After the commit, only this Close(true, false) actually closes the files.
  user.table.Close(true, false);
  EXPECT_FALSE(user.table.IsOpen());
}

TEST_F(DataTableTest, RollbackForgetsWhatTheTransactionBuffered) {
  TTableUser user(folder_.Path(), kTableName);
  user.table.Open(false, true);
  WriteValue(user.table, 1, 10);
  // Taken after the first write and before the transaction, so the rollback can be checked against
  // it.
  const uint32_t counter = user.table.GetDataChangeCount();

  user.table.StartTransaction();
  WriteValue(user.table, 1, 99);
  WriteValue(user.table, 2, 20);
  // Within the transaction the buffered rows already count: 2 records, one physical and one
  // counted, until the rollback.
  user.table.FlushBuffers(false, true, false, true, true);
  EXPECT_EQ(ReadValue(user.table, 1), 99);
  EXPECT_EQ(user.table.GetPhysicalRecordCount(), 2u);
  EXPECT_EQ(user.table.GetRecordCount(), 2);
  user.table.Rollback();

  EXPECT_FALSE(user.table.InTransaction());
  EXPECT_EQ(user.table.GetPhysicalRecordCount(), 1u);
  EXPECT_EQ(user.table.GetRecordCount(), 1);
  // The rollback winds back the change counter, the record counts, the value of record 1 and the
  // data file size.
  EXPECT_EQ(user.table.GetDataChangeCount(), counter);
  EXPECT_EQ(ReadValue(user.table, 1), 10);
  // The size the table reports must agree with the size computed from the data file's buffers once
  // the buffered row 2 is dropped.
  EXPECT_EQ(user.table.GetDataFileSize(), user.table.DataFile().FileSizeFromBuffers());
}

// The version every cache keys on: the same while nothing changed, moved by
// an edit of this user or another, and never brought back by a rollback,
// even where the rollback brings the change counters back and a second
// transaction counts them up to the first's values over other rows.
TEST_F(DataTableTest, TheVersionMovesWithEveryChangeAndNoRollbackWindsItBack) {
  TTableUser user(folder_.Path(), kTableName);
  user.table.Open(false, true);
  TTableUser other(folder_.Path(), kTableName);
  other.table.Open(false, true);
  WriteValue(user.table, 1, 10);
  const TTableVersion before = user.table.Version();
  EXPECT_FALSE(before.IsNone());
  EXPECT_EQ(user.table.Version(), before) << "nothing changed";

  // Every edit of a cursor ends by writing what it changed, which counts.
  const auto edit = [&](int32_t value) {
    WriteValue(user.table, 1, value);
    user.table.FlushBuffers(false, true, false, true, true);
  };
  user.table.StartTransaction();
  edit(11);
  // Kept so that the second transaction can be shown to reach this same counter value.
  const uint32_t counter_in_first = user.table.GetDataChangeCount();
  const TTableVersion in_first = user.table.Version();
  EXPECT_NE(in_first, before);
  user.table.Rollback();
  const TTableVersion after_rollback = user.table.Version();
  EXPECT_NE(after_rollback, in_first);
  // The counter is back at its earlier value, yet the version differs from both the in-transaction
  // state and the state before the transaction.
  EXPECT_NE(after_rollback, before) << "a rollback is a state of its own, though equal to the one before";

  user.table.StartTransaction();
  edit(12);
  // Rollback restored the counter, and one more flushed edit raises it by the same step to the
  // first transaction's value. Only the version tells the two states apart.
  ASSERT_EQ(user.table.GetDataChangeCount(), counter_in_first) << "the case the counters alone cannot tell";
  EXPECT_NE(user.table.Version(), in_first);
  user.table.Commit(false, true);

  // Another user's commit, found by the change check.
  const TTableVersion seen = other.table.Version();
  // The other user learns of the commit through CheckForChanges, which reports true once and moves
  // its version; a second check with nothing new returns false and leaves the version as it was.
  ASSERT_TRUE(other.table.CheckForChanges());
  EXPECT_NE(other.table.Version(), seen);
  const TTableVersion other_now = other.table.Version();
  EXPECT_FALSE(other.table.CheckForChanges());
  EXPECT_EQ(other.table.Version(), other_now);
  // Versions of two table objects are never equal.
  EXPECT_NE(other.table.Version(), user.table.Version());
}

TEST_F(DataTableTest, CommitOfATableListTransactionWritesUnderTheWriteLock) {
  TTableUser user(folder_.Path(), kTableName);
  user.table.Open(false, true);
  WriteValue(user.table, 1, 10);
  TTableUser reader(folder_.Path(), kTableName);
  reader.table.Open(false, true);

  user.table.StartTransaction();
  WriteValue(user.table, 1, 11);
  // A reader in the middle of its work keeps the commit out: it must never
  // see half of the transaction's writes.
  reader.table.ReadLock();
  // The commit needs the table's write lock, and the reader's read lock refuses it with
  // VORLEK_WRITELOCK.
  EXPECT_EQ(ErrorOf([&] { user.table.Commit(false, true); }), VORLEK_WRITELOCK);
  EXPECT_TRUE(user.table.InTransaction()) << "a failed commit leaves the transaction running";
  // The reader still sees 10, the value before the transaction, because the refused commit wrote
  // nothing.
  EXPECT_EQ(ReadValue(reader.table, 1), 10);
  reader.table.ReadUnlock();

  user.table.Commit(false, true);
  EXPECT_FALSE(user.table.InTransaction());
  // After a successful commit, neither the transaction nor the write lock leaves any bit held in
  // the lock entry.
  EXPECT_EQ(user.table.LockEntry()->Held(), 0);
  EXPECT_EQ(ReadValue(reader.table, 1), 11);
}

TEST_F(DataTableTest, WholeDatabaseTransactionHoldsTheTableThroughTheDirectory) {
  TTableUser user(folder_.Path(), kTableName);
  user.table.Open(false, true);
  TTableUser other(folder_.Path(), kTableName);
  other.table.Open(false, true);
  WriteValue(other.table, 1, 10);

  // This switches to whole-database transactions, in which the caller takes the directory's
  // transaction locks before starting and its write locks before committing.
  user.database.table_list_transaction = false;
  user.database.Locks()->TransLockAll();
  user.table.StartTransaction();
  EXPECT_EQ(ReadValue(user.table, 1), 10) << "the start noticed the other user's change";
  WriteValue(user.table, 1, 11);
  // While the directory's transaction lock is held, another user's write on this table is refused
  // with VORLEK_WRITELOCK.
  EXPECT_EQ(ErrorOf([&] { WriteValue(other.table, 1, 12); }), VORLEK_WRITELOCK);
  // The test follows this order: write locks on all tables, commit, then write unlocks before
  // transaction unlocks.
  user.database.Locks()->WriteLockAll();
  user.table.Commit(false, true);
  user.database.Locks()->WriteUnlockAll();
  user.database.Locks()->TransUnlockAll();

  // Once every lock is released, each user sees the other's writes: 11 from the commit, then 12
  // from the other user.
  EXPECT_EQ(ReadValue(other.table, 1), 11);
  WriteValue(other.table, 1, 12);
  EXPECT_EQ(ReadValue(user.table, 1), 12);
}

// An edit inside a transaction writes nothing to the files before the
// commit, and the transaction's lock keeps every other writer out: its write
// bracket keeps no reader out and its reads take no reader slot. Outside a
// transaction the bracket is the table's write lock.
TEST_F(DataTableTest, InsideATransactionTheEditBracketsTakeNoLock) {
  enum class TKind { None, TableList, WholeDatabase };
  const struct {
    const char* label;
    TKind kind;
  } kCases[] = {{"no transaction", TKind::None},
                {"table-list transaction", TKind::TableList},
                {"whole-database transaction", TKind::WholeDatabase}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TTableUser user(folder_.Path(), kTableName);
    user.table.Open(false, true);
    TTableUser reader(folder_.Path(), kTableName);
    reader.table.Open(false, true);
    if (c.kind == TKind::WholeDatabase) {
      user.database.table_list_transaction = false;
      user.database.Locks()->TransLockAll();
    }
    if (c.kind != TKind::None) user.table.StartTransaction();
    // Sampled after the transaction starts, so any bits the transaction holds are part of the
    // baseline that the brackets must leave unchanged.
    const uint8_t held_before = user.table.LockEntry()->Held();

    user.table.ReadLock();
    // ReadLock changes the held bits only when no transaction runs; inside either kind of
    // transaction it takes nothing.
    EXPECT_EQ(user.table.LockEntry()->Held() != held_before, c.kind == TKind::None);
    user.table.ReadUnlock();

    user.table.WriteLock();
    EXPECT_EQ((user.table.LockEntry()->Held() & kTableWriteLockHeld) != 0, c.kind == TKind::None);
    if (c.kind == TKind::None) {
      // Outside a transaction the write bracket is the real write lock, so the reader is refused.
      // Inside a transaction the reader gets in and must release again.
      EXPECT_EQ(ErrorOf([&] { reader.table.ReadLock(); }), VORLEK_READLOCK);
    } else {
      EXPECT_EQ(ErrorOf([&] { reader.table.ReadLock(); }), VORLEK_NONE);
      reader.table.ReadUnlock();
    }
    user.table.WriteUnlock();
    EXPECT_EQ(user.table.LockEntry()->Held(), held_before);

    if (c.kind != TKind::None) user.table.Rollback();
    if (c.kind == TKind::WholeDatabase) user.database.Locks()->TransUnlockAll();
    // After rollback, plus TransUnlockAll for the whole-database case, each case ends with no bits
    // held.
    EXPECT_EQ(user.table.LockEntry()->Held(), 0);
  }
}

TEST_F(DataTableTest, EveryHeaderWriteMovesTheDataHeadersCounter) {
  TTableUser user(folder_.Path(), kTableName);
  user.table.Open(false, true);
  TTableUser other(folder_.Path(), kTableName);
  other.table.Open(false, true);

  // Only the index file changes: one new page.
  const uint32_t data_counter = user.table.GetDataChangeCount();
  const uint32_t index_counter = user.table.GetIndexChangeCount();
  user.table.WriteLock();
  {
    // The pin is held only inside this block, so the page is released before FlushBuffers writes
    // it out.
    TPinnedPage page = user.table.GetIndexPage(nullptr, kPrimaryIndexSlot, 1);
    ASSERT_TRUE(page);
    page->SetDirty(true);
  }
  user.table.FlushBuffers(false, false, false, false, false);
  user.table.WriteUnlock();
  EXPECT_EQ(user.table.GetIndexChangeCount(), index_counter + 1);
  // Only an index page was written, yet the data counter moves by one as well, because the data
  // header's counter stands for changes anywhere in the table.
  EXPECT_EQ(user.table.GetDataChangeCount(), data_counter + 1);

  // The other user notices the change through the data counter alone and picks up the new page
  // count of 1; a second check then finds nothing.
  EXPECT_TRUE(other.table.CheckForChanges());
  EXPECT_EQ(other.table.GetIndexPageCount(), 1u);
  EXPECT_FALSE(other.table.CheckForChanges());
}

TEST_F(DataTableTest, ReadOnlyAttributeMakesAReadOnlyTableWithoutLocking) {
  // Only the data file is made read-only, and that alone makes the whole table read-only.
  fs::permissions(FilePath(std::string(kTableName) + ".dat"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  TTableUser user(folder_.Path(), kTableName);
  user.table.Open(false, true);
  EXPECT_TRUE(user.table.ReadOnly());
  EXPECT_TRUE(user.table.ReadOnlyAttribute());
  // A read-only table takes no entry in the lock file, so ReadLock has nothing to take and returns
  // false.
  EXPECT_EQ(user.table.LockEntry(), nullptr);
  EXPECT_FALSE(user.table.ReadLock());
  user.table.StartTransaction();
  EXPECT_FALSE(user.table.InTransaction()) << "a read-only table takes no part in transactions";
  const uint32_t counter = user.table.GetDataChangeCount();
  // Even a flush that asks for writing leaves the change counter unchanged on a read-only table.
  user.table.FlushBuffers(false, true, true, true, true);
  EXPECT_EQ(user.table.GetDataChangeCount(), counter);
}

TEST_F(DataTableTest, ExclusiveTableShutsOtherUsersOut) {
  TTableUser owner(folder_.Path(), kTableName, true);
  owner.table.Open(false, true);
  // An exclusive owner takes no lock-file entry, and other users are refused at open with
  // VORLEK_OSEACCES.
  EXPECT_EQ(owner.table.LockEntry(), nullptr);
  TTableUser other(folder_.Path(), kTableName);
  EXPECT_EQ(ErrorOf([&] { other.table.Open(false, true); }), VORLEK_OSEACCES);
  EXPECT_FALSE(other.table.IsOpen());
  // The refused open leaves no opener counted.
  EXPECT_EQ(other.table.OpenerCount(), 0);

  // An exclusive table writes back what it buffered when it closes.
  owner.table.WriteLock();
  // Record 1 is made directly in the record buffer: marked in use, released and counted. Nothing
  // is flushed before Close, so only the close can write it out.
  TRecord* record = owner.table.GetRecordBuffer(nullptr, kReadNoAhead, false, 1);
  record->SetStatus(kRecordStatusInUse);
  owner.table.ReleaseRecordBuffer(record);
  owner.table.IncRecordCount();
  owner.table.Close(false, false);

  other.table.Open(false, true);
  // The other user can open only after the owner has closed, and sees the one record that the
  // close wrote.
  EXPECT_EQ(other.table.GetRecordCount(), 1);
  EXPECT_EQ(other.table.GetPhysicalRecordCount(), 1u);
}

// Callback data is the session together with a queue of passwords. Each call adds the front
// password to the session and removes it, returning true. An empty queue returns false, so the
// asking stops once the list runs out.
bool AddPasswordOnRequest(void* data) {
  auto* request = static_cast<std::pair<TDataSession*, std::vector<std::string>>*>(data);
  if (request->second.empty()) return false;
  request->first->AddPassword(request->second.front());
  request->second.erase(request->second.begin());
  return true;
}

TEST_F(DataTableTest, EncryptedTableNeedsItsPassword) {
  TTableDefinition definition = ValueTable(true);
  definition.encrypted = true;
  definition.password = "Secret";
  {
    TTableUser creator(folder_.Path(), "vault", true);
    // The creator is exclusive, so it makes the files without any lock-file entry; the
    // definition's password becomes the table's own.
    creator.table.CreateFiles(definition);
    EXPECT_TRUE(creator.table.IsEncrypted());
    EXPECT_EQ(creator.table.GetPassword(), "Secret");
    EXPECT_NE(creator.table.CipherContext(), nullptr);
    WriteValue(creator.table, 1, 0x41424344);
    creator.table.Close(false, false);
  }
  // No plain record bytes reach the file.
  std::ifstream file(FilePath("vault.dat"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // If the record bytes were stored in plain form, the written value would appear as this text;
  // its absence shows they were enciphered.
  EXPECT_EQ(bytes.find("DCBA"), std::string::npos);

  TTableUser stranger(folder_.Path(), "vault");
  // Without a password the session can offer, the open fails with VORLEK_NOTSUFFTABLERIGHTS and
  // leaves the table closed.
  EXPECT_EQ(ErrorOf([&] { stranger.table.Open(false, true); }), VORLEK_NOTSUFFTABLERIGHTS);
  EXPECT_FALSE(stranger.table.IsOpen());

  // The application is asked until a password fits: a wrong one first.
  TTableUser user(folder_.Path(), "vault");
  // The first password differs from the table's only in letter case, so it must be refused and the
  // callback called a second time.
  std::pair<TDataSession*, std::vector<std::string>> request{&*user.session, {"secret", "Secret"}};
  user.session->SetPasswordCallback({&AddPasswordOnRequest, &request});
  user.table.Open(false, true);
  // Both passwords were used up, which proves the callback ran twice before the open succeeded.
  EXPECT_TRUE(request.second.empty());
  EXPECT_EQ(user.table.GetPassword(), "Secret");
  EXPECT_EQ(ReadValue(user.table, 1), 0x41424344);
  // The BLOB file is opened along with the data file, because the definition from ValueTable(true)
  // carries the memo field.
  EXPECT_TRUE(user.table.BlobFile().IsOpen);
}

TEST_F(DataTableTest, EveryOpenChecksWhatReadsAndWritesRelyOn) {
  // A sound table with records, index pages and BLOB blocks: "Value" then
  // the memo "Notes".
  CreateItemsTable(folder_.Path(), ValueTable(true));
  {
    TTableUser user(folder_.Path(), kTableName);
    user.table.Open(false, true);
    for (uint32_t n = 1; n <= 3; ++n) WriteValue(user.table, n, static_cast<int32_t>(n));
    user.table.WriteLock();
    for (int32_t page_number = 1; page_number <= 2; ++page_number) {
      TPinnedPage page = user.table.GetIndexPage(nullptr, kPrimaryIndexSlot, page_number);
      ASSERT_TRUE(page);
      page->SetDirty(true);
    }
    for (int block = 0; block < 2; ++block) {
      TPinnedBlock allocated = user.table.BlobFile().AllocateBlock(nullptr);
      allocated->SetDirty(true);
    }
    user.table.FlushBuffers(false, true, false, true, true);
    user.table.WriteUnlock();
    user.table.Close(false, false);
  }
  // Each file is rounded out to whole records, pages or blocks: 512 + 1536 = 2048 bytes come
  // before record 1, so three records make 2168. The index file comes to 25088 + 2048 = 27136 and
  // the BLOB file to 512 + 128 = 640.
  const int64_t first_record = 512 + 768 * 2;
  const int64_t record_size = 40;  // 25 + 5 + 9, rounded up to 8
  ASSERT_EQ(fs::file_size(FilePath("items.dat")), uint64_t(first_record + 3 * record_size));
  ASSERT_EQ(fs::file_size(FilePath("items.idx")), uint64_t(25088 + 2 * 1024));
  ASSERT_EQ(fs::file_size(FilePath("items.blb")), uint64_t(512 + 2 * 64));

  struct TCase {
    const char* what;
    const char* file;
    int64_t cut_to;  // the file's new length, or -1
    int64_t offset;  // a byte to change, or -1
    uint8_t value;
  } cases[] = {
      {"nothing wrong", "items.dat", -1, -1, 0},
      {"the last record cut short", "items.dat", first_record + 3 * record_size - 1, -1, 0},
      {"the last record missing", "items.dat", first_record + 2 * record_size, -1, 0},
      {"every record missing", "items.dat", first_record, -1, 0},
      {"the last index page cut short", "items.idx", 25088 + 2 * 1024 - 1, -1, 0},
      {"every index page missing", "items.idx", 25088, -1, 0},
      {"the last BLOB block cut short", "items.blb", 512 + 2 * 64 - 1, -1, 0},
      {"every BLOB block missing", "items.blb", 512, -1, 0},
      {"a type code without a stored size (68)", "items.dat", -1, 512 + 164, 68},
      {"type 0", "items.dat", -1, 512 + 164, 0},
      {"a stored size the type does not give", "items.dat", -1, 512 + 169, 125},
      {"a slot offset after a gap", "items.dat", -1, 512 + 768 + 172, 31},
      {"a record size below the record header", "items.dat", -1, 45, 24},
      {"a record size too small for the fields", "items.dat", -1, 45, 32},
      {"no BLOB field counted", "items.dat", -1, 49, 0},
      {"a next record number of 0", "items.dat", -1, 29, 0},
  };
  // Each case either cuts one file to cut_to or overwrites one byte at offset. The case labels
  // tell what each change breaks.
  for (const TCase& c : cases) {
    const std::string path = FilePath(c.file);
    std::vector<char> original;
    {
      std::ifstream in(path, std::ios::binary);
      original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (c.cut_to >= 0) fs::resize_file(path, static_cast<uintmax_t>(c.cut_to));
    if (c.offset >= 0) {
      std::fstream patch(path, std::ios::binary | std::ios::in | std::ios::out);
      patch.seekp(c.offset);
      patch.put(static_cast<char>(c.value));
    }
    // Only the unchanged table may open. Every damaged one must fail with VORLEK_HEADERCORRUPT,
    // naming the table.
    const bool sound = std::string(c.what) == "nothing wrong";
    // The checks run whether or not verification is asked for, so each case opens twice, once with
    // each value of the second argument.
    for (bool verify : {false, true}) {
      TTableUser user(folder_.Path(), kTableName);
      const auto [code, table] = ErrorAndTableOf([&] { user.table.Open(false, verify); });
      EXPECT_EQ(code, sound ? VORLEK_NONE : VORLEK_HEADERCORRUPT) << c.what << (verify ? ", verified" : "");
      if (!sound) {
        EXPECT_EQ(table, kTableName) << c.what;
      }
      // A failed open must not leave the table half open; only the sound table is closed here.
      EXPECT_EQ(user.table.IsOpen(), sound) << c.what;
      if (sound) user.table.Close(false, false);
    }
    // The original bytes are written back so the next case damages a sound file, not one already
    // broken.
    std::ofstream restore(path, std::ios::binary | std::ios::trunc);
    restore.write(original.data(), static_cast<std::streamsize>(original.size()));
  }
}

TEST_F(DataTableTest, FailedCreateLeavesNoFilesBehind) {
  TTableDefinition definition = ValueTable();
  // An index page size of 100 is refused with VORLEK_INDEXLIMIT, which lets the test check what a
  // failed create leaves behind.
  definition.index_page_size = 100;
  TTableUser creator(folder_.Path(), "broken", true);
  EXPECT_EQ(ErrorOf([&] { creator.table.CreateFiles(definition); }), VORLEK_INDEXLIMIT);
  EXPECT_FALSE(creator.table.IsOpen());
  EXPECT_EQ(creator.table.OpenerCount(), 0);
  // Neither the data nor the index file stays on disk after the failed create.
  EXPECT_FALSE(FileExists("broken.dat"));
  EXPECT_FALSE(FileExists("broken.idx"));
}

TEST_F(DataTableTest, MaintenanceFileOperations) {
  CreateItemsTable(folder_.Path(), ValueTable(true));
  TTableUser user(folder_.Path(), kTableName, true);
  user.table.Open(false, true);
  WriteValue(user.table, 1, 1);
  WriteValue(user.table, 2, 2);

  // The index backup of a rebuild: taken, restored, deleted.
  user.table.CopyFilesTo(folder_.Path());
  EXPECT_TRUE(FileExists("items.ibk"));
  user.table.ResetIndexes();
  user.table.CopyTable(folder_.Path(), false, true);
  EXPECT_FALSE(FileExists("items.ibk"));
  EXPECT_NO_THROW(user.table.VerifyHeaders());

  // A backup taken elsewhere and kept moves next to the table.
  TTempFolder elsewhere{"table"};
  user.table.CopyFilesTo(elsewhere.Path());
  // With its arguments reversed, CopyTable moves the backup from the other folder next to the
  // table and keeps it there.
  user.table.CopyTable(elsewhere.Path(), true, false);
  EXPECT_TRUE(FileExists("items.ibk"));
  EXPECT_FALSE(fs::exists(elsewhere.Path() + "items.ibk"));

  user.table.EmptyFiles();
  // The emptied files have no records, physical or counted.
  user.table.FlushBuffers(true, false, false, false, false);
  EXPECT_EQ(user.table.GetPhysicalRecordCount(), 0u);
  EXPECT_EQ(user.table.GetRecordCount(), 0);
  user.table.Close(false, false);

  // Renaming with false moves all three files, including the BLOB file, to the new name and
  // updates Name(). The table then opens under that name.
  user.table.RenameFiles(user.database, "stock", false);
  EXPECT_EQ(user.table.Name(), "stock");
  for (const char* name : {"stock.dat", "stock.idx", "stock.blb"}) EXPECT_TRUE(FileExists(name)) << name;
  EXPECT_FALSE(FileExists("items.dat"));
  user.table.Open(false, true);
  EXPECT_EQ(user.table.GetRecordCount(), 0);
  user.table.Close(false, false);

  // With true, the files take the backup extensions .dbk, .ibk and .bbk instead, and no data file
  // stays under the plain name.
  user.table.RenameFiles(user.database, "stock", true);
  for (const char* name : {"stock.dbk", "stock.ibk", "stock.bbk"}) EXPECT_TRUE(FileExists(name)) << name;
  EXPECT_FALSE(FileExists("stock.dat"));

  CreateItemsTable(folder_.Path());
  TTableUser deleter(folder_.Path(), kTableName);
  // DeleteFiles works on a table object that was never opened.
  deleter.table.DeleteFiles();
  EXPECT_FALSE(FileExists("items.dat"));
  EXPECT_FALSE(FileExists("items.idx"));
}

}  // namespace
}  // namespace vorlek::table_test
