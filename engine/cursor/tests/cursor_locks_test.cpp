#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/maintenance_options.h"
#include "engine/cursor/tests/cursor_process_fixture.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "testing/child_process.h"
#include "testing/lock_regions.h"
#include "testing/lock_retries.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::AppendThroughStorage;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

TTableDefinition LedgerTable() {
  TTableDefinition definition;
  definition.fields.push_back(MakeField(1, "Account", kFieldTypeString, 0, 12));
  definition.fields.push_back(MakeField(2, "Amount", kFieldTypeInteger));
  definition.secondary_indexes.push_back(MakeIndex("ByAccount", {1}));
  definition.index_page_size = 1024;
  return definition;
}

class CursorLocksTest : public ::testing::Test {
 protected:
  CursorLocksTest() { database_.CreateTable("Ledger", LedgerTable()); }

  // Appends a record with that account and amount through the storage layer.
  uint32_t Append(TDataCursor& cursor, const std::string& account, int32_t amount) {
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    cursor.PutField(1, record.data(), false, false, account.c_str());
    uint8_t bytes[4];
    WriteInt32Value(bytes, amount);
    cursor.PutField(2, record.data(), false, false, bytes);
    return AppendThroughStorage(cursor, record);
  }

  TTestDatabase database_;
};

// ---------------------------------------------------------------------------
// Change detection
// ---------------------------------------------------------------------------

TEST_F(CursorLocksTest, AChangeByAnotherCursorIsSeenAtTheNextRead) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict change detection" : "counters only");
    database_.Session().SetStrictChangeDetection(strict);
    auto reader = database_.Open("Ledger");
    auto writer = database_.Open("Ledger");
    EXPECT_FALSE(reader->HasTableChanged());
    const uint32_t count_before = reader->GetRecordCount();

    Append(*writer, "A-" + std::to_string(strict), 10);
    // The writer's own flush is no change to the writer.
    EXPECT_FALSE(writer->HasTableChanged());
    EXPECT_TRUE(reader->HasTableChanged());

    reader->RefreshView();
    reader->EndRead();
    EXPECT_FALSE(reader->HasTableChanged());
    EXPECT_EQ(reader->GetRecordCount(), count_before + 1);
  }
}

TEST_F(CursorLocksTest, AnExclusiveCursorDetectsNoChangesAndTakesNoLocks) {
  auto cursor = database_.Open("Ledger", true);
  Append(*cursor, "X", 1);
  EXPECT_FALSE(cursor->HasTableChanged());
  EXPECT_FALSE(cursor->CheckTableChanged());
  cursor->LockRecord(1);
  EXPECT_FALSE(cursor->Table().IsRecordLocked(1));
  cursor->LockTable();
  EXPECT_FALSE(cursor->Table().TableLocked());
  // Brackets do nothing either.
  cursor->BeginWrite();
  cursor->EndWrite();
}

TEST_F(CursorLocksTest, NoChangeCheckWhileTheCursorHoldsTheTableLocked) {
  auto cursor = database_.Open("Ledger");
  cursor->LockTable();
  EXPECT_TRUE(cursor->Table().TableLocked());
  EXPECT_FALSE(cursor->CheckTableChanged());
  cursor->UnlockTable();
  EXPECT_FALSE(cursor->Table().TableLocked());
  EXPECT_FALSE(cursor->CheckTableChanged());
  cursor->EndRead();
}

TEST_F(CursorLocksTest, FlushingTakesTheCountersSoOwnWritesAreNoChange) {
  auto cursor = database_.Open("Ledger");
  Append(*cursor, "Own", 5);
  EXPECT_FALSE(cursor->HasTableChanged());
  cursor->FlushOSBuffers();
  // Exclusive without the full flag only notes the changed files.
  auto exclusive = database_.NewCursor("Ledger");
  cursor.reset();
  exclusive->SetExclusive(true);
  exclusive->OpenCursor();
  exclusive->FlushBuffers(false, true, true, true, false);
  EXPECT_FALSE(exclusive->HasTableChanged());
}

// ---------------------------------------------------------------------------
// Record and table locks between two users
// ---------------------------------------------------------------------------

TEST_F(CursorLocksTest, RecordLocksExcludeAnotherUserUntilReleased) {
  auto mine = database_.Open("Ledger");
  const uint32_t first = Append(*mine, "Shared", 1);
  const uint32_t second = Append(*mine, "Other", 2);
  TTestDatabase other_user(database_);
  auto theirs = other_user.Open("Ledger");

  mine->LockRecord(first);
  mine->EndRead();
  EXPECT_TRUE(mine->Table().IsRecordLocked(first));
  EXPECT_EQ(ErrorOf([&] { theirs->LockRecord(first); }), VORLEK_RECLOCKFAILED);
  theirs->EndRead();
  theirs->LockRecord(second);
  theirs->EndRead();
  // A table lock needs every record free.
  EXPECT_EQ(ErrorOf([&] { mine->LockTable(); }), VORLEK_LOCKED);

  mine->UnlockRecord(first);
  EXPECT_FALSE(mine->Table().IsRecordLocked(first));
  theirs->LockRecord(first);
  theirs->EndRead();
  theirs->UnlockRecord(first);
  theirs->UnlockRecord(second);

  mine->LockTable();
  EXPECT_EQ(ErrorOf([&] { theirs->LockTable(); }), VORLEK_LOCKED);
  EXPECT_EQ(ErrorOf([&] { theirs->LockRecord(first); }), VORLEK_RECLOCKFAILED);
  theirs->EndRead();
  mine->UnlockTable();
  theirs->LockTable();
  theirs->UnlockTable();
}

TEST_F(CursorLocksTest, ALockAfterAnotherUsersChangeBringsTheCursorUpToDate) {
  auto mine = database_.Open("Ledger");
  TTestDatabase other_user(database_);
  auto theirs = other_user.Open("Ledger");
  const uint32_t before = mine->GetRecordCount();
  const uint32_t number = Append(*theirs, "Fresh", 3);
  mine->LockRecord(number);
  mine->EndRead();
  EXPECT_FALSE(mine->HasTableChanged());
  EXPECT_EQ(mine->GetRecordCount(), before + 1);
  mine->UnlockRecord(number);
}

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

TEST_F(CursorLocksTest, SemaphoresAreHeldByOneUserAtATime) {
  auto mine = database_.Open("Ledger");
  TTestDatabase other_user(database_);
  auto theirs = other_user.Open("Ledger");
  auto closed = database_.NewCursor("Ledger");

  EXPECT_TRUE(mine->LockSemaphore(5));
  EXPECT_FALSE(mine->LockSemaphore(5));
  EXPECT_FALSE(theirs->LockSemaphore(5));
  EXPECT_TRUE(theirs->LockSemaphore(1024));
  EXPECT_FALSE(theirs->UnlockSemaphore(5)) << "a semaphore another user holds";
  EXPECT_FALSE(mine->UnlockSemaphore(6)) << "a semaphore nobody holds";
  EXPECT_TRUE(mine->UnlockSemaphore(5));
  EXPECT_TRUE(theirs->LockSemaphore(5));
  for (int32_t outside : {0, -1, 1025}) EXPECT_FALSE(mine->LockSemaphore(outside)) << outside;
  EXPECT_FALSE(closed->LockSemaphore(7));
  EXPECT_FALSE(closed->UnlockSemaphore(7));
}

// ---------------------------------------------------------------------------
// Size and positioning on another cursor's record
// ---------------------------------------------------------------------------

TEST_F(CursorLocksTest, TableSizeIsTheFilesTogetherAndZeroWhenClosed) {
  auto cursor = database_.NewCursor("Ledger");
  EXPECT_EQ(cursor->GetTableSize(), 0);
  cursor->OpenCursor();
  TDataTable& table = cursor->Table();
  const int64_t empty = cursor->GetTableSize();
  EXPECT_EQ(empty, table.GetDataFileSize() + table.GetIndexFileSize() + table.GetBlobFileSize());
  EXPECT_GT(empty, 0);
  for (int i = 0; i < 20; ++i) Append(*cursor, "Row" + std::to_string(i), i);
  EXPECT_GT(cursor->GetTableSize(), empty);
}

TEST_F(CursorLocksTest, SetToCursorFindsAnotherCursorsRecord) {
  auto source = database_.Open("Ledger");
  for (const char* account : {"Carol", "Alice", "Bob"}) Append(*source, account, 1);
  auto target = database_.Open("Ledger");
  target->Refresh();
  source->Refresh();
  for (uint8_t index : {kNaturalOrder, kPrimaryIndexSlot, uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(index));
    target->SwitchToIndex(index);
    source->SetToBegin();
    std::vector<uint8_t> record(source->GetRecordSize());
    while (source->GetNextRecord(record.data()) == kReadOK) {
      target->SetToCursor(record.data());
      EXPECT_EQ(target->GetPhysicalRecordNumber(), source->GetPhysicalRecordNumber());
    }
  }
  // A record the table does not hold.
  target->SwitchToIndex(1);
  std::vector<uint8_t> missing(target->GetRecordSize(), 0);
  target->PutField(1, missing.data(), false, false, "Zed");
  SetRecordID(missing.data(), 999);
  EXPECT_EQ(ErrorOf([&] { target->SetToCursor(missing.data()); }), VORLEK_RECNOTFOUND);
}


// ---------------------------------------------------------------------------
// The read lock seen from another process
// ---------------------------------------------------------------------------
// A cursor takes the table's read lock inside an operation and never keeps it
// after: a reader byte left behind keeps every other process's write waiting
// (and failing once its retries run out).

using cursor_test::InOwnEngine;
using cursor_test::TDiskDatabase;

constexpr uint16_t kMemo = 3;

TTableDefinition LedgerWithMemos() {
  TTableDefinition definition = LedgerTable();
  definition.fields.push_back(MakeField(kMemo, "Memo", kFieldTypeBlob, kFieldSubtypeMemo));
  definition.blob_block_size = 64;
  return definition;
}

// Whether another open file description of the lock file holds any byte of
// [offset, offset + length).
bool AnyByteLocked(int fd, int64_t offset, int64_t length) {
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = offset;
  query.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &query) != 0) return true;
  return query.l_type != F_UNLCK;
}

class CursorLocksProcessTest : public ::testing::Test {
 protected:
  CursorLocksProcessTest() : database_(folder_.Path()) {
    database_.CreateTable("Ledger", LedgerWithMemos());
    auto cursor = database_.Open("Ledger");
    for (int32_t i = 1; i <= 6; ++i) AppendRecord(*cursor, "Acc" + std::to_string(i), i);
  }

  static void AppendRecord(TDataCursor& cursor, const std::string& account, int32_t amount) {
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    cursor.InitRecord(record.data());
    cursor.PutField(1, record.data(), false, false, account.c_str());
    uint8_t bytes[4];
    WriteInt32Value(bytes, amount);
    cursor.PutField(2, record.data(), false, false, bytes);
    cursor.OpenBlob(kMemo, record.data(), kBlobOpenReadWrite);
    const std::string memo(80, static_cast<char>('a' + amount % 26));
    cursor.PutBlob(kMemo, record.data(), false, 0, static_cast<uint32_t>(memo.size()), memo.data());
    cursor.AppendRecord(record.data());
  }

  testing::TTempFolder folder_{"locks"};
  TDiskDatabase database_;
};

TEST_F(CursorLocksProcessTest, NoPublicOperationLeavesAReaderByteHeld) {
  struct TOperation {
    const char* name;
    std::function<void(TDataCursor&, std::vector<uint8_t>&)> run;
  };
  auto amount = [](int32_t value) {
    static uint8_t bytes[4];
    WriteInt32Value(bytes, value);
    return bytes;
  };
  const std::vector<TOperation> operations = {
      {"SetToBegin", [](TDataCursor& c, std::vector<uint8_t>&) { c.SetToBegin(); }},
      {"GetNextRecord", [](TDataCursor& c, std::vector<uint8_t>& r) { c.GetNextRecord(r.data()); }},
      {"GetNextRecord", [](TDataCursor& c, std::vector<uint8_t>& r) { c.GetNextRecord(r.data()); }},
      {"GetPriorRecord", [](TDataCursor& c, std::vector<uint8_t>& r) { c.GetPriorRecord(r.data()); }},
      {"MoveBy", [](TDataCursor& c, std::vector<uint8_t>&) { c.MoveBy(2); }},
      {"GetCurrentRecord", [](TDataCursor& c, std::vector<uint8_t>& r) { c.GetCurrentRecord(r.data(), false); }},
      {"GetRecordCount", [](TDataCursor& c, std::vector<uint8_t>&) { c.GetRecordCount(); }},
      {"GetRecordNumber", [](TDataCursor& c, std::vector<uint8_t>&) { c.GetRecordNumber(); }},
      {"SetToRecordNumber", [](TDataCursor& c, std::vector<uint8_t>&) { c.SetToRecordNumber(2); }},
      {"SwitchToIndex", [](TDataCursor& c, std::vector<uint8_t>&) { c.SwitchToIndex(1); }},
      {"SetToEnd", [](TDataCursor& c, std::vector<uint8_t>&) { c.SetToEnd(); }},
      {"GetPriorRecord", [](TDataCursor& c, std::vector<uint8_t>& r) { c.GetPriorRecord(r.data()); }},
      {"SetToBookmark",
       [](TDataCursor& c, std::vector<uint8_t>&) {
         std::vector<uint8_t> bookmark(c.GetBookmarkSize(), 0);
         c.GetBookmark(bookmark.data());
         c.SetToBegin();
         c.SetToBookmark(bookmark.data(), false, false);
       }},
      {"SetToCursor", [](TDataCursor& c, std::vector<uint8_t>& r) { c.SetToCursor(r.data()); }},
      {"CloneCurrentRecord",
       [](TDataCursor& c, std::vector<uint8_t>&) {
         std::vector<uint8_t> copy(c.GetRecordSize(), 0);
         c.CloneCurrentRecord(copy.data());
         c.FreeAllBlobs(true);
       }},
      {"ReadFirstRecordBlock",
       [](TDataCursor& c, std::vector<uint8_t>&) {
         uint32_t count = 3;
         std::vector<uint8_t> records(3 * c.GetRecordSize()), bookmarks(3 * c.GetBookmarkSize());
         c.ReadFirstRecordBlock(count, records.data(), bookmarks.data());
       }},
      {"ReadNextRecordBlock",
       [](TDataCursor& c, std::vector<uint8_t>&) {
         uint32_t count = 3;
         std::vector<uint8_t> records(3 * c.GetRecordSize()), bookmarks(3 * c.GetBookmarkSize());
         c.ReadNextRecordBlock(count, records.data(), bookmarks.data());
       }},
      {"SwitchToIndex natural order", [](TDataCursor& c, std::vector<uint8_t>&) { c.SwitchToIndex(kNaturalOrder); }},
      {"SetToPhysicalRecord with a cold cache",
       [](TDataCursor& c, std::vector<uint8_t>&) {
         c.Table().DiscardBuffers(false, false, false);
         c.SetToPhysicalRecord(3);
       }},
      {"ReadPhysicalRecord with a cold cache",
       [](TDataCursor& c, std::vector<uint8_t>&) {
         c.Table().DiscardBuffers(false, false, false);
         c.ReadPhysicalRecord(4);
       }},
      {"GetNextRecord with a cold cache",
       [](TDataCursor& c, std::vector<uint8_t>& r) {
         c.Table().DiscardBuffers(false, false, false);
         c.GetNextRecord(r.data());
       }},
      {"OpenBlob",
       [](TDataCursor& c, std::vector<uint8_t>& r) {
         c.GetCurrentRecord(r.data(), false);
         c.OpenBlob(kMemo, r.data(), kBlobOpenRead);
       }},
      {"GetBlob",
       [](TDataCursor& c, std::vector<uint8_t>& r) {
         char bytes[8];
         c.GetBlob(kMemo, r.data(), false, 0, sizeof bytes, bytes);
       }},
      {"FreeBlob", [](TDataCursor& c, std::vector<uint8_t>& r) { c.FreeBlob(kMemo, r.data()); }},
      {"LockRecord", [](TDataCursor& c, std::vector<uint8_t>&) { c.LockRecord(2); }},
      {"UnlockRecord", [](TDataCursor& c, std::vector<uint8_t>&) { c.UnlockRecord(2); }},
      {"LockRecord with a cold cache",
       [](TDataCursor& c, std::vector<uint8_t>&) {
         c.Table().DiscardBuffers(false, false, false);
         c.LockRecord(3);
       }},
      {"UnlockRecord", [](TDataCursor& c, std::vector<uint8_t>&) { c.UnlockRecord(3); }},
      {"LockTable and UnlockTable",
       [](TDataCursor& c, std::vector<uint8_t>&) {
         c.LockTable();
         c.UnlockTable();
       }},
      {"LockSemaphore", [](TDataCursor& c, std::vector<uint8_t>&) { c.LockSemaphore(9); }},
      {"UnlockSemaphore", [](TDataCursor& c, std::vector<uint8_t>&) { c.UnlockSemaphore(9); }},
      {"GetCurrentRecord for editing",
       [](TDataCursor& c, std::vector<uint8_t>& r) {
         c.SetToBegin();
         c.GetNextRecord(r.data());
         c.GetCurrentRecord(r.data(), true);
       }},
      {"ModifyRecord",
       [&](TDataCursor& c, std::vector<uint8_t>& r) {
         c.PutField(2, r.data(), false, false, amount(100));
         c.ModifyRecord(r.data());
       }},
      {"GetCurrentRecord for editing, then CancelRecord",
       [](TDataCursor& c, std::vector<uint8_t>& r) {
         c.GetCurrentRecord(r.data(), true);
         c.CancelRecord();
       }},
      {"AppendRecord", [](TDataCursor& c, std::vector<uint8_t>&) { AppendRecord(c, "Acc9", 9); }},
      {"DeleteRecord",
       [](TDataCursor& c, std::vector<uint8_t>& r) {
         c.GetCurrentRecord(r.data(), false);
         c.GetCurrentRecord(r.data(), true);
         c.DeleteRecord(r.data());
       }},
      {"Refresh", [](TDataCursor& c, std::vector<uint8_t>&) { c.Refresh(); }},
      {"FlushBuffers", [](TDataCursor& c, std::vector<uint8_t>&) { c.FlushBuffers(true, false, true, true, true); }},
      {"GetTableSize", [](TDataCursor& c, std::vector<uint8_t>&) { c.GetTableSize(); }},
  };

  for (bool strict : {false, true}) {
    for (TLockProtocol protocol : {TLockProtocol::Optimistic, TLockProtocol::Pessimistic}) {
      SCOPED_TRACE(std::string(strict ? "strict change detection" : "counters only") +
                   (protocol == TLockProtocol::Pessimistic ? ", pessimistic" : ", optimistic"));
      database_.Session().SetStrictChangeDetection(strict);
      database_.Session().SetLockProtocol(protocol);
      auto cursor = database_.Open("Ledger");
      const testing::TLockRegions regions(Engine().LargeFileSupport());
      const int64_t reader_area = regions.TableReaderArea(cursor->Table().LockID());
      const std::string lock_file = folder_.Path() + Engine().LockFileName();

      // The other process looks at the table's reader area after each
      // operation, through a descriptor of its own.
      testing::TChildProcess child([&](testing::TChildProcess& self) {
        const int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
        self.Check(fd >= 0, "the lock file cannot be opened");
        for (size_t i = 0; self.WaitForParent(); ++i) {
          const bool held = fd < 0 || AnyByteLocked(fd, reader_area, kTableReaderAreaSize);
          self.Check(!held, "a reader byte is held after " + std::string(operations[i].name));
          self.SignalParent();
        }
        if (fd >= 0) close(fd);
      });
      std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
      for (const TOperation& operation : operations) {
        SCOPED_TRACE(operation.name);
        EXPECT_EQ(ErrorOf([&] { operation.run(*cursor, record); }), VORLEK_NONE);
        child.Go();
        ASSERT_TRUE(child.WaitForChild());
      }
      EXPECT_EQ(child.Finish(), "");
      cursor->FreeAllBlobs(true);
    }
  }
}

// A read run keeps the read lock a read took across the run's operations
// (one lock and one change check for all of them), gives it back every K
// steps and at its end, and lets a write of its own cursor through.
TEST_F(CursorLocksProcessTest, AReadRunHoldsTheReadLockAcrossItsOperationsAndGivesItBack) {
  auto cursor = database_.Open("Ledger");
  TDataTableLocks* entry = cursor->Table().LockEntry();
  ASSERT_NE(entry, nullptr);
  auto read_lock_held = [&] { return (entry->Held() & kTableReadLockHeld) != 0; };
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  const uint16_t max_locks = Engine().TableMaxReadLockCount();
  {
    // Two steps per lock.
    TDataCursor::TReadRun run(*cursor, 2u * max_locks);
    cursor->Table().DiscardBuffers(false, false, false);
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
    EXPECT_TRUE(read_lock_held()) << "the miss took the read lock";
    cursor->GetRecordCount();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
    EXPECT_TRUE(read_lock_held()) << "an operation of the run gave the read lock back";
    run.Step();
    EXPECT_TRUE(read_lock_held());
    run.Step();
    EXPECT_FALSE(read_lock_held()) << "the K-th step keeps writers waiting";
    {
      TDataCursor::TReadRun inner(*cursor);
      cursor->Table().DiscardBuffers(false, false, false);
      ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
    }
    EXPECT_TRUE(read_lock_held()) << "a nested run released the outer run's lock";
    ASSERT_EQ(cursor->GetCurrentRecord(record.data(), true), kReadOK);
    uint8_t bytes[4];
    WriteInt32Value(bytes, 77);
    cursor->PutField(2, record.data(), false, false, bytes);
    EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(record.data()); }), VORLEK_NONE);
  }
  EXPECT_EQ(entry->Held(), 0) << "the run's end leaves a lock held";
  // The write went to disk: another cursor reads it.
  auto other = database_.Open("Ledger");
  other->SetToBegin();
  int32_t found = 0;
  while (other->GetNextRecord(record.data()) == kReadOK) {
    bool is_null = false;
    uint8_t bytes[4];
    other->GetField(2, record.data(), is_null, bytes);
    if (ReadInt32Value(bytes) == 77) ++found;
  }
  EXPECT_EQ(found, 1);
}

// Without strict change detection a shared cursor's single cached steps do
// not look at the files, but every start of a walk does: after another
// process appended rows and deleted one, the next walk from either end
// shows the table as that process left it, though every record of it was
// in the cursor's caches.
TEST_F(CursorLocksProcessTest, TheNextWalkOfASharedCursorShowsAnotherProcesssCommits) {
  database_.Session().SetStrictChangeDetection(false);
  auto cursor = database_.Open("Ledger");
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  auto account = [&] {
    bool is_null = false;
    char text[16] = {};
    cursor->GetField(1, record.data(), is_null, text);
    return std::string(text);
  };
  auto walk = [&](bool forward) {
    std::vector<std::string> seen;
    if (forward) {
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.data()) == kReadOK) seen.push_back(account());
    } else {
      cursor->SetToEnd();
      while (cursor->GetPriorRecord(record.data()) == kReadOK) seen.insert(seen.begin(), account());
    }
    return seen;
  };
  std::vector<std::string> expected = walk(true);
  ASSERT_EQ(expected.size(), 6u);
  int round = 0;
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "from the start" : "from the end");
    ++round;
    const std::string report =
        testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
          auto other = db.Open("Ledger");
          for (int32_t i = 1; i <= 5; ++i) AppendRecord(*other, "New" + std::to_string(round * 10 + i), 100 + i);
          std::vector<uint8_t> row(other->GetRecordSize(), 0);
          other->SetToBegin();
          const std::string gone = "Acc" + std::to_string(round);
          bool deleted = false;
          while (!deleted && other->GetNextRecord(row.data()) == kReadOK) {
            bool is_null = false;
            char text[16] = {};
            other->GetField(1, row.data(), is_null, text);
            if (gone != text) continue;
            self.Check(other->GetCurrentRecord(row.data(), true) == kReadOK, "read for deleting");
            other->DeleteRecord(row.data());
            deleted = true;
          }
          self.Check(deleted, "deleting " + gone);
        }));
    ASSERT_EQ(report, "");
    for (int32_t i = 1; i <= 5; ++i) expected.push_back("New" + std::to_string(round * 10 + i));
    std::erase(expected, "Acc" + std::to_string(round));
    std::vector<std::string> seen = walk(forward);
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
  }
}

// While a read run is open on a table, the table's read lock is the run's:
// another cursor's operations on the same table (the inner side of a join of
// the table with itself) leave it held at their end, a nested run of theirs
// too. The run's K-th step and its end still give it back, and a cursor
// closed inside its run no longer keeps it for the operations after.
TEST_F(CursorLocksProcessTest, AReadRunKeepsTheLockThroughAnotherCursorsOperations) {
  auto walker = database_.Open("Ledger");
  auto looker = database_.Open("Ledger");
  ASSERT_EQ(&walker->Table(), &looker->Table());
  TDataTableLocks* entry = walker->Table().LockEntry();
  ASSERT_NE(entry, nullptr);
  auto read_lock_held = [&] { return (entry->Held() & kTableReadLockHeld) != 0; };
  // A read that misses the cache, and so takes the read lock.
  auto read_anew = [&](TDataCursor& cursor, std::vector<uint8_t>& record) {
    cursor.Table().DiscardBuffers(false, false, false);
    return cursor.GetNextRecord(record.data());
  };
  std::vector<uint8_t> walked(walker->GetRecordSize(), 0);
  std::vector<uint8_t> looked(looker->GetRecordSize(), 0);
  const uint16_t max_locks = Engine().TableMaxReadLockCount();
  looker->SetToBegin();
  {
    TDataCursor::TReadRun run(*walker, 2u * max_locks);
    walker->SetToBegin();
    ASSERT_EQ(read_anew(*walker, walked), kReadOK);
    ASSERT_TRUE(read_lock_held());
    ASSERT_EQ(read_anew(*looker, looked), kReadOK);
    EXPECT_TRUE(read_lock_held()) << "another cursor's read gave the run's lock back";
    {
      TDataCursor::TReadRun inner(*looker);
      ASSERT_EQ(read_anew(*looker, looked), kReadOK);
    }
    EXPECT_TRUE(read_lock_held()) << "another cursor's run gave the run's lock back at its end";
    run.Step();
    run.Step();
    EXPECT_FALSE(read_lock_held()) << "the K-th step keeps writers waiting";
    ASSERT_EQ(read_anew(*looker, looked), kReadOK);
    EXPECT_TRUE(read_lock_held()) << "the lock taken again is not the run's";
  }
  EXPECT_EQ(entry->Held(), 0) << "the run's end leaves a lock held";
  looker->SetToBegin();
  ASSERT_EQ(read_anew(*looker, looked), kReadOK);
  EXPECT_EQ(entry->Held(), 0) << "an operation outside any run keeps the lock";
  {
    auto closing = database_.Open("Ledger");
    std::vector<uint8_t> record(closing->GetRecordSize(), 0);
    TDataCursor::TReadRun run(*closing);
    closing->SetToBegin();
    ASSERT_EQ(read_anew(*closing, record), kReadOK);
    closing->CloseCursor();
    looker->SetToBegin();
    ASSERT_EQ(read_anew(*looker, looked), kReadOK);
    EXPECT_EQ(entry->Held(), 0) << "a closed cursor's run still keeps the lock";
  }
}

// A copy of a shared table walks it as one read run: the read lock a read
// took stays across the records (one lock and one change check for many of
// them instead of a pair per record), goes every K records so that writers
// can proceed, and is given back at the end.
TEST_F(CursorLocksProcessTest, ACopyOfASharedTableHoldsTheReadLockAcrossARunOfRecords) {
  // Every read then takes the read lock, not only a read that misses.
  database_.Session().SetStrictChangeDetection(true);
  auto cursor = database_.Open("Ledger");
  for (int32_t i = 7; i <= 600; ++i) AppendRecord(*cursor, "Acc" + std::to_string(i), i);
  struct TWatch {
    TDataTableLocks* entry;
    int calls = 0;
    int held = 0;
    static void Progress(void* data, uint16_t) {
      auto& watch = *static_cast<TWatch*>(data);
      ++watch.calls;
      if ((watch.entry->Held() & kTableReadLockHeld) != 0) ++watch.held;
    }
  } watch{cursor->Table().LockEntry()};
  ASSERT_NE(watch.entry, nullptr);
  cursor->SetProgressEvent({&TWatch::Progress, &watch});
  cursor->CopyTable("", "Copy", true, true);
  // Progress comes between a record's read and the next one's.
  EXPECT_GT(watch.calls, 5);
  EXPECT_EQ(watch.held, watch.calls) << "a record's read gave the read lock back";
  EXPECT_EQ(watch.entry->Held(), 0) << "the copy's end leaves a lock held";
  auto copy = database_.Open("Copy");
  EXPECT_EQ(copy->GetRecordCount(), 600u);
}

// The other walks through a shared table's records that the engine drives
// itself, as the copy: another process finds a reader byte held whenever the
// walk reports progress or tests a record (between a record's read and the
// next one's), and none once it ended, so that it writes the table at once.
// Without strict change detection only a read that missed the cache takes
// the read lock: the walk ends leaving none held all the same.
TEST_F(CursorLocksProcessTest, EngineWalksOfASharedTableHoldTheReadLockAcrossARunOfRecords) {
  {
    auto cursor = database_.Open("Ledger");
    for (int32_t i = 7; i <= 600; ++i) AppendRecord(*cursor, "Acc" + std::to_string(i), i);
  }
  // Counts the calls between two records' reads and those that found the
  // read lock held, which the other process is asked to see too.
  struct TWatch {
    TDataTableLocks* entry;
    testing::TChildProcess* child;
    int calls = 0;
    int held = 0;
    static void Progress(void* data, uint16_t) {
      auto& watch = *static_cast<TWatch*>(data);
      ++watch.calls;
      if ((watch.entry->Held() & kTableReadLockHeld) == 0) return;
      ++watch.held;
      watch.child->Go();
      if (!watch.child->WaitForChild()) ++watch.held;
    }
    static bool Accept(void* data, uint16_t, const uint8_t*, uint32_t) {
      Progress(data, 0);
      return true;
    }
  };
  struct TWalk {
    const char* name;
    std::function<void(TDataCursor&, TWatch&)> run;
  };
  const std::string export_file = folder_.Path() + "ledger.txt";
  const std::vector<TWalk> walks = {
      {"ExportTable",
       [&](TDataCursor& c, TWatch&) {
         TDelimitedTextOptions options;
         options.file_name = export_file;
         options.fields = {&c.GetFieldDesc(1), &c.GetFieldDesc(2)};
         options.want_progress = true;
         EXPECT_EQ(c.ExportTable(options), 600u);
       }},
      {"SaveToStream in view order", [](TDataCursor& c, TWatch&) { c.SaveToStream(0, true); }},
      {"SaveToStream by slots", [](TDataCursor& c, TWatch&) { c.SaveToStream(2, true); }},
      {"the record scan of a filter's activation",
       [](TDataCursor& c, TWatch& watch) {
         TDataCursor::TFilterSource source;
         source.callback = &TWatch::Accept;
         source.callback_data = &watch;
         c.ActivateFilter(c.AddFilter(source));
         c.DropFilter(nullptr);
       }},
  };
  const testing::TLockRegions regions(Engine().LargeFileSupport());
  const std::string lock_file = folder_.Path() + Engine().LockFileName();
  for (bool strict : {true, false}) {
    database_.Session().SetStrictChangeDetection(strict);
    for (const TWalk& walk : walks) {
      SCOPED_TRACE(std::string(walk.name) + (strict ? ", strict change detection" : ", counters only"));
      auto cursor = database_.Open("Ledger");
      const int64_t reader_area = regions.TableReaderArea(cursor->Table().LockID());
      {
        testing::TChildProcess child([&](testing::TChildProcess& self) {
          const int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
          self.Check(fd >= 0, "the lock file cannot be opened");
          while (self.WaitForParent()) {
            self.Check(fd >= 0 && AnyByteLocked(fd, reader_area, kTableReaderAreaSize),
                       "no reader byte is held while the walk holds the read lock");
            self.SignalParent();
          }
          if (fd >= 0) close(fd);
        });
        TWatch watch{cursor->Table().LockEntry(), &child};
        ASSERT_NE(watch.entry, nullptr);
        cursor->SetProgressEvent({&TWatch::Progress, &watch});
        // From the disk, so that reads without strict change detection take
        // the lock too. Those reads come in batches; in account order the
        // records lie apart on disk, so that a batch holds no more than the
        // cache's read-ahead and the walk misses again along the way.
        cursor->SwitchToIndex(1);
        cursor->Table().DiscardBuffers(false, false, false);
        EXPECT_EQ(ErrorOf([&] { walk.run(*cursor, watch); }), VORLEK_NONE);
        EXPECT_GT(watch.calls, 5);
        if (strict) {
          EXPECT_EQ(watch.held, watch.calls) << "a record's read gave the read lock back";
        }
        EXPECT_GT(watch.held, 0) << "the walk never held the read lock";
        EXPECT_EQ(watch.entry->Held(), 0) << "the walk's end leaves a lock held";
        EXPECT_EQ(child.Finish(), "");
      }
      // Another process writes at its first attempt: no reader byte is left.
      const std::string report =
          testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
            testing::SetLockFileRetries(Engine(), 0);
            auto other = db.Open("Ledger");
            other->SetToBegin();
            std::vector<uint8_t> record(other->GetRecordSize(), 0);
            self.Check(other->GetNextRecord(record.data()) == kReadOK, "read");
            self.Check(other->GetCurrentRecord(record.data(), true) == kReadOK, "read for editing");
            const TErrorCode error = ErrorOf([&] { other->ModifyRecord(record.data()); });
            self.Check(error == VORLEK_NONE, "the modify failed with " + std::to_string(error));
          }));
      EXPECT_EQ(report, "");
    }
  }
  // A scan outside an operation's read bracket (RefreshFilters) takes no
  // lock again that it did not hold when it gave it back every K records.
  auto cursor = database_.Open("Ledger");
  database_.Session().SetStrictChangeDetection(true);
  TDataTableLocks* entry = cursor->Table().LockEntry();
  TDataCursor::TFilterSource source;
  source.callback = [](void*, uint16_t, const uint8_t*, uint32_t) { return true; };
  cursor->ActivateFilter(cursor->AddFilter(source));
  cursor->RefreshFilters();
  EXPECT_EQ(entry->Held(), 0) << "the scan left a lock held";
  cursor->DropFilter(nullptr);
}

// Process A locks a record and keeps it; process B changes another record of
// the table at once, without waiting for a lock that A would hold.
TEST_F(CursorLocksProcessTest, AHeldRecordLockLetsAnotherProcessModifyAnotherRecord) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict change detection" : "counters only");
    database_.Session().SetStrictChangeDetection(strict);
    auto cursor = database_.Open("Ledger");
    cursor->LockRecord(2);
    ASSERT_TRUE(cursor->Table().IsRecordLocked(2));
    const std::string report =
        testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
          db.Session().SetStrictChangeDetection(strict);
          // One attempt at every lock-file lock: any reader byte of the other
          // process would refuse the write at once.
          testing::SetLockFileRetries(Engine(), 0);
          auto other = db.Open("Ledger");
          other->SetToBegin();
          std::vector<uint8_t> record(other->GetRecordSize(), 0);
          for (int i = 0; i < 4; ++i) other->GetNextRecord(record.data());
          self.Check(other->GetCurrentRecord(record.data(), true) == kReadOK, "read for editing");
          self.Check(other->GetPhysicalRecordNumber() != 2, "the record locked by the other process");
          uint8_t bytes[4];
          WriteInt32Value(bytes, 4444);
          other->PutField(2, record.data(), false, false, bytes);
          const TErrorCode error = ErrorOf([&] { other->ModifyRecord(record.data()); });
          self.Check(error == VORLEK_NONE, "the modify failed with " + std::to_string(error));
        }));
    EXPECT_EQ(report, "");
    cursor->UnlockRecord(2);
  }
}

// ---------------------------------------------------------------------------
// Many processes incrementing one record
// ---------------------------------------------------------------------------
// Each process reads the record for editing (pessimistic protocol: the read
// takes the record lock), adds one and modifies it, again and again. No
// increment may be lost, and no process may wait for the record while it
// holds the table's read lock: the one holding the record needs the write
// lock to finish, so such a wait ends only when a lock's retries run out.
//
// The default run has 4 processes with 500 increments each; with the
// environment variable VORLEK_SLOW_TESTS set to 1 it has 8 with 2 000 each.

struct TIncrementLoad {
  int processes;
  int increments;
};

TIncrementLoad IncrementLoad() {
  const char* slow = std::getenv("VORLEK_SLOW_TESTS");
  if (slow != nullptr && std::string(slow) == "1") return {8, 2000};
  return {4, 500};
}

TTableDefinition CounterTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Id", kFieldTypeInteger), MakeField(2, "Value", kFieldTypeInteger)};
  definition.primary_index = MakeIndex("", {1}, true);
  definition.index_page_size = 1024;
  return definition;
}

int32_t CounterValue(TDataCursor& cursor, const uint8_t* record) {
  bool is_null = false;
  uint8_t bytes[4] = {};
  cursor.GetField(2, record, is_null, bytes);
  return ReadInt32Value(bytes);
}

// The third field's value (the Value of a table with a name field).
int32_t CounterValue3(TDataCursor& cursor, const uint8_t* record) {
  bool is_null = false;
  uint8_t bytes[4] = {};
  cursor.GetField(3, record, is_null, bytes);
  return ReadInt32Value(bytes);
}

class CursorIncrementsTest : public ::testing::TestWithParam<bool> {
 protected:
  CursorIncrementsTest() : database_(folder_.Path()) {
    database_.CreateTable("Counter", CounterTable());
    auto cursor = database_.Open("Counter");
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->InitRecord(record.data());
    uint8_t bytes[4];
    WriteInt32Value(bytes, 1);
    cursor->PutField(1, record.data(), false, false, bytes);
    WriteInt32Value(bytes, 0);
    cursor->PutField(2, record.data(), false, false, bytes);
    cursor->AppendRecord(record.data());
  }

  // Appends count records to Counter, the i-th (from 0) with the id id_of(i)
  // and the value 10.
  void AppendCounters(int32_t count, const std::function<int32_t(int32_t)>& id_of) {
    auto writer = database_.Open("Counter");
    std::vector<uint8_t> record(writer->GetRecordSize(), 0);
    uint8_t bytes[4];
    for (int32_t i = 0; i < count; ++i) {
      writer->InitRecord(record.data());
      WriteInt32Value(bytes, id_of(i));
      writer->PutField(1, record.data(), false, false, bytes);
      WriteInt32Value(bytes, 10);
      writer->PutField(2, record.data(), false, false, bytes);
      writer->AppendRecord(record.data());
    }
  }

  testing::TTempFolder folder_{"increments"};
  TDiskDatabase database_;
};

// The engine's data cache set to bytes for one test, and back after it.
class TDataCacheSize {
 public:
  explicit TDataCacheSize(uint32_t bytes) { Engine().SetMaxTableDataBufferSize(bytes); }
  ~TDataCacheSize() { Engine().SetMaxTableDataBufferSize(saved_); }
  TDataCacheSize(const TDataCacheSize&) = delete;
  TDataCacheSize& operator=(const TDataCacheSize&) = delete;

 private:
  uint32_t saved_ = Engine().MaxTableDataBufferSize();
};

// A scan in key order over records stored in another order reads the next
// keys' records ahead under one change check; a change another process makes
// to a record further on is still seen when the scan gets there.
TEST_F(CursorIncrementsTest, AScanReadingAheadInKeyOrderSeesAnotherProcesssLaterChange) {
  const TDataCacheSize small_cache(2048);
  constexpr int32_t kRows = 300;
  constexpr int32_t kChanged = 250;
  // Ids 2..kRows in an order that has nothing to do with the slots'.
  AppendCounters(kRows - 1, [](int32_t i) { return 2 + (i * 97) % (kRows - 1); });
  auto cursor = database_.Open("Counter");
  cursor->SwitchToIndex(kPrimaryIndexSlot);
  ASSERT_GT(cursor->Table().DataFile().ReadAheadLimit(), 4u);
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  cursor->SetToBegin();
  for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);

  const std::string report =
      testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
        auto other = db.Open("Counter");
        other->SwitchToIndex(kPrimaryIndexSlot);
        std::vector<uint8_t> row(other->GetRecordSize(), 0);
        self.Check(other->SetToRecordNumber(kChanged), "positioning on the record to change");
        self.Check(other->GetCurrentRecord(row.data(), false) == kReadOK, "read");
        self.Check(other->GetCurrentRecord(row.data(), true) == kReadOK, "read for editing");
        uint8_t bytes[4];
        WriteInt32Value(bytes, 777);
        other->PutField(2, row.data(), false, false, bytes);
        other->ModifyRecord(row.data());
      }));
  ASSERT_EQ(report, "");

  int32_t id = 3;
  while (cursor->GetNextRecord(record.data()) == kReadOK) {
    ++id;
    bool is_null = false;
    uint8_t bytes[4] = {};
    cursor->GetField(1, record.data(), is_null, bytes);
    ASSERT_EQ(ReadInt32Value(bytes), id);
    if (id > 1) {
      EXPECT_EQ(CounterValue(*cursor, record.data()), id == kChanged ? 777 : 10) << "id " << id;
    }
  }
  EXPECT_EQ(id, kRows);
}

// The read-ahead of a key-order scan goes on through the leaves after the
// current one, and those leaves are cached ahead of the steps. When the
// scan's next miss finds another process's change, they go with the rest of
// the caches: keys that process added beyond the records read ahead, into a
// leaf read ahead, and a change it made there, are all seen when the scan
// gets to them.
TEST_F(CursorIncrementsTest, AScanReadingAheadOverSeveralLeavesSeesKeysAnotherProcessAddsBeyondThem) {
  const TDataCacheSize data_cache(65536);
  constexpr int32_t kRows = 2000;  // even ids 2..2 * kRows, besides id 1
  AppendCounters(kRows, [](int32_t i) { return 2 * (1 + (i * 97) % kRows); });
  auto cursor = database_.Open("Counter");
  cursor->SwitchToIndex(kPrimaryIndexSlot);
  TDataTable& table = cursor->Table();
  // A page of 1024 bytes holds at most 126 keys of 4 bytes: the records read
  // ahead at the first step lie in more than two leaves, and end well before
  // the last one.
  const int32_t limit = static_cast<int32_t>(table.DataFile().ReadAheadLimit());
  ASSERT_GT(limit, 2 * 126);
  ASSERT_LT(limit, kRows / 2);
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  cursor->SetToBegin();
  for (int32_t step = 1; step <= 3; ++step) ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
  const uint32_t index_pages_cached = static_cast<uint32_t>(table.IndexFile().CachedBufferCount());
  ASSERT_GT(index_pages_cached, 3u) << "the leaves after the first were not read ahead";

  // The first step read ids 1 .. 2 * (limit - 1) ahead; the other process adds
  // odd ids past them and changes an even one there.
  const int32_t first_added = 2 * limit + 1;
  constexpr int32_t kAdded = 20;
  const int32_t changed = 2 * limit + 10;
  const std::string report =
      testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
        auto other = db.Open("Counter");
        other->SwitchToIndex(kPrimaryIndexSlot);
        std::vector<uint8_t> row(other->GetRecordSize(), 0);
        uint8_t bytes[4];
        for (int32_t id = first_added; id < first_added + 2 * kAdded; id += 2) {
          other->InitRecord(row.data());
          WriteInt32Value(bytes, id);
          other->PutField(1, row.data(), false, false, bytes);
          WriteInt32Value(bytes, 5);
          other->PutField(2, row.data(), false, false, bytes);
          other->AppendRecord(row.data());
        }
        std::vector<uint8_t> key(64, 0);
        std::fill(row.begin(), row.end(), 0);
        WriteInt32Value(bytes, changed);
        other->PutField(1, row.data(), false, false, bytes);
        other->BuildKey(row.data(), key.data());
        self.Check(other->SetToBookmark(key.data(), false, false), "positioning on the record to change");
        self.Check(other->GetCurrentRecord(row.data(), false) == kReadOK, "read");
        self.Check(other->GetCurrentRecord(row.data(), true) == kReadOK, "read for editing");
        WriteInt32Value(bytes, 777);
        other->PutField(2, row.data(), false, false, bytes);
        other->ModifyRecord(row.data());
      }));
  ASSERT_EQ(report, "");

  std::vector<int32_t> expected = {1};
  for (int32_t id = 2; id <= 2 * kRows; id += 2) {
    if (id > first_added && id < first_added + 2 * kAdded) expected.push_back(id - 1);
    expected.push_back(id);
  }
  std::vector<int32_t> seen(expected.begin(), expected.begin() + 3);
  while (cursor->GetNextRecord(record.data()) == kReadOK) {
    bool is_null = false;
    uint8_t bytes[4] = {};
    cursor->GetField(1, record.data(), is_null, bytes);
    const int32_t id = ReadInt32Value(bytes);
    seen.push_back(id);
    const int32_t value = CounterValue(*cursor, record.data());
    if (id == changed) EXPECT_EQ(value, 777);
    else if (id % 2 == 1) EXPECT_EQ(value, 5) << "id " << id;
    else EXPECT_EQ(value, 10) << "id " << id;
  }
  EXPECT_EQ(seen, expected);
}

// A key-order scan of records stored out of key order takes them from a
// window that grows past the cache's read-ahead as the scan carries on. It
// still answers as a scan through the cache: a change another process makes
// to a record the window holds, further on than one read-ahead, is seen, and
// so is a change another cursor of this process makes there.
TEST_F(CursorIncrementsTest, AScanThroughAGrownWindowSeesChangesToRecordsItHolds) {
  const TDataCacheSize small_cache(2048);
  constexpr int32_t kRows = 1500;  // ids 1..kRows
  // Ids 2..kRows in an order that has nothing to do with the slots'.
  AppendCounters(kRows - 1, [](int32_t i) { return 2 + (i * 97) % (kRows - 1); });
  const auto modify = [](TDataCursor& editor, int32_t id, int32_t value) {
    std::vector<uint8_t> row(editor.GetRecordSize(), 0);
    std::vector<uint8_t> key(64, 0);
    uint8_t bytes[4];
    WriteInt32Value(bytes, id);
    editor.PutField(1, row.data(), false, false, bytes);
    editor.BuildKey(row.data(), key.data());
    if (!editor.SetToBookmark(key.data(), false, false)) return false;
    if (editor.GetCurrentRecord(row.data(), false) != kReadOK) return false;
    if (editor.GetCurrentRecord(row.data(), true) != kReadOK) return false;
    WriteInt32Value(bytes, value);
    editor.PutField(2, row.data(), false, false, bytes);
    editor.ModifyRecord(row.data());
    return true;
  };
  auto cursor = database_.Open("Counter");
  cursor->SwitchToIndex(kPrimaryIndexSlot);
  const int32_t limit = static_cast<int32_t>(cursor->Table().DataFile().ReadAheadLimit());
  ASSERT_GT(limit, 4);
  ASSERT_LT(16 * limit, kRows);
  // Batches of limit, 2 limit, 4 limit ... records: at the step onto id
  // first_edit the window holds a batch of 4 limit or more, which both
  // changed ids lie in.
  const int32_t first_edit = 3 * limit + 2;
  const int32_t changed_by_other = first_edit + limit + 4;
  const int32_t second_edit = changed_by_other + 2;
  const int32_t changed_here = second_edit + limit + 3;
  std::vector<int32_t> ids;
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == kReadOK) {
    bool is_null = false;
    uint8_t bytes[4] = {};
    cursor->GetField(1, record.data(), is_null, bytes);
    const int32_t id = ReadInt32Value(bytes);
    ids.push_back(id);
    const int32_t value = CounterValue(*cursor, record.data());
    if (id == 1) EXPECT_EQ(value, 0);
    else if (id == changed_by_other) EXPECT_EQ(value, 777) << "another process's change was not seen";
    else if (id == changed_here) EXPECT_EQ(value, 555) << "this process's change was not seen";
    else EXPECT_EQ(value, 10) << "id " << id;
    if (id == first_edit) {
      const std::string report =
          testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
            auto other = db.Open("Counter");
            other->SwitchToIndex(kPrimaryIndexSlot);
            self.Check(modify(*other, changed_by_other, 777), "changing the record");
          }));
      ASSERT_EQ(report, "");
    }
    if (id == second_edit) {
      auto editor = database_.Open("Counter");
      editor->SwitchToIndex(kPrimaryIndexSlot);
      ASSERT_TRUE(modify(*editor, changed_here, 555));
    }
  }
  std::vector<int32_t> expected(kRows);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(ids, expected);
}

// A look-up that misses the cache reads the data header for its change check
// and the unit it misses in one batch, the unit's bytes used only when the
// header shows no change. Another process's change is still seen at the
// next look-up, by key and by a secondary key whose pages miss as well, and
// a key the other process moved is found at its new place only.
TEST_F(CursorIncrementsTest, LookUpsThatMissSeeAnotherProcesssChangeAtOnce) {
  struct TSmallCaches {
    uint32_t data = Engine().MaxTableDataBufferSize();
    uint32_t index = Engine().MaxTableIndexBufferSize();
    TSmallCaches() {
      Engine().SetMaxTableDataBufferSize(2048);
      Engine().SetMaxTableIndexBufferSize(2048);
    }
    ~TSmallCaches() {
      Engine().SetMaxTableDataBufferSize(data);
      Engine().SetMaxTableIndexBufferSize(index);
    }
  } small_caches;
  constexpr int32_t kRows = 400;
  constexpr uint8_t kByName = 1;
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Id", kFieldTypeInteger), MakeField(2, "Name", kFieldTypeString, 0, 16),
                       MakeField(3, "Value", kFieldTypeInteger)};
  definition.primary_index = MakeIndex("", {1}, true);
  definition.secondary_indexes = {MakeIndex("ByName", {2})};
  definition.index_page_size = 1024;
  database_.CreateTable("Named", definition);
  auto name_of = [](int32_t id) { return "N" + std::to_string((id * 7919) % 100003); };
  {
    auto writer = database_.Open("Named");
    std::vector<uint8_t> record(writer->GetRecordSize(), 0);
    uint8_t bytes[4];
    for (int32_t i = 0; i < kRows; ++i) {
      const int32_t id = 1 + (i * 163) % kRows;
      writer->InitRecord(record.data());
      WriteInt32Value(bytes, id);
      writer->PutField(1, record.data(), false, false, bytes);
      writer->PutField(2, record.data(), false, false, name_of(id).c_str());
      WriteInt32Value(bytes, 10);
      writer->PutField(3, record.data(), false, false, bytes);
      writer->AppendRecord(record.data());
    }
  }
  database_.Session().SetStrictChangeDetection(false);
  auto cursor = database_.Open("Named");
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  std::vector<uint8_t> key(1024, 0);
  // -> the row's value, or -1 when the key is not found.
  auto by_key = [&](int32_t id) {
    cursor->SwitchToIndex(kPrimaryIndexSlot);
    std::fill(record.begin(), record.end(), 0);
    uint8_t bytes[4];
    WriteInt32Value(bytes, id);
    cursor->PutField(1, record.data(), false, false, bytes);
    cursor->BuildKey(record.data(), key.data());
    if (!cursor->SetToBookmark(key.data(), false, false)) return -1;
    EXPECT_EQ(cursor->GetCurrentRecord(record.data(), false), kReadOK);
    return CounterValue3(*cursor, record.data());
  };
  auto by_name = [&](const std::string& name) {
    cursor->SwitchToIndex(kByName);
    std::fill(record.begin(), record.end(), 0);
    cursor->PutField(2, record.data(), false, false, name.c_str());
    cursor->BuildKey(record.data(), key.data());
    // The name key leaves the record ID out: the nearest entry is the row
    // when the name is there.
    if (!cursor->SetToBookmark(key.data(), true, false)) return -1;
    if (cursor->GetCurrentRecord(record.data(), false) != kReadOK) return -1;
    bool is_null = false;
    char found[32] = {};
    cursor->GetField(2, record.data(), is_null, found);
    if (name != found) return -1;
    return CounterValue3(*cursor, record.data());
  };
  // The rows a look-up reads after the other process's change; each was
  // read before it, then pushed out of the small caches by the others.
  struct TCase {
    const char* what;
    int32_t id;
    bool by_name;
    bool renamed;
  };
  const std::vector<TCase> cases = {
      {"value by key", 17, false, false}, {"value by name", 230, true, false}, {"moved name", 321, true, true}};
  for (const TCase& c : cases) ASSERT_EQ(c.by_name ? by_name(name_of(c.id)) : by_key(c.id), 10) << c.what;
  for (int32_t id = 1; id <= kRows; id += 3) ASSERT_EQ(by_key(id), 10);
  for (int32_t id = 2; id <= kRows; id += 5) ASSERT_EQ(by_name(name_of(id)), 10);

  const std::string report =
      testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
        auto other = db.Open("Named");
        other->SwitchToIndex(kPrimaryIndexSlot);
        std::vector<uint8_t> row(other->GetRecordSize(), 0);
        std::vector<uint8_t> row_key(1024, 0);
        uint8_t bytes[4];
        for (const TCase& c : cases) {
          std::fill(row.begin(), row.end(), 0);
          WriteInt32Value(bytes, c.id);
          other->PutField(1, row.data(), false, false, bytes);
          other->BuildKey(row.data(), row_key.data());
          self.Check(other->SetToBookmark(row_key.data(), false, false), "positioning on the row to change");
          self.Check(other->GetCurrentRecord(row.data(), false) == kReadOK, "read");
          self.Check(other->GetCurrentRecord(row.data(), true) == kReadOK, "read for editing");
          WriteInt32Value(bytes, 777);
          other->PutField(3, row.data(), false, false, bytes);
          if (c.renamed) other->PutField(2, row.data(), false, false, ("Moved" + name_of(c.id)).c_str());
          other->ModifyRecord(row.data());
        }
      }));
  ASSERT_EQ(report, "");

  for (const TCase& c : cases) {
    if (!c.by_name) {
      EXPECT_EQ(by_key(c.id), 777) << c.what;
    } else if (!c.renamed) {
      EXPECT_EQ(by_name(name_of(c.id)), 777) << c.what;
    } else {
      EXPECT_EQ(by_name(name_of(c.id)), -1) << c.what;
      EXPECT_EQ(by_name("Moved" + name_of(c.id)), 777) << c.what;
    }
  }
}

// Look-ups inside a transaction keep every branch page they pass, past the
// index cache's capacity; once the transaction ends those pages are the
// cache's like any other. Another process then grows the tree (new keys
// split its pages), changes and deletes rows: the next look-ups, by key
// and in key order, answer from the table as it is now.
TEST_F(CursorIncrementsTest, BranchPagesATransactionKeptShowAnotherProcesssLaterChanges) {
  struct TSmallIndexCache {
    uint32_t saved = Engine().MaxTableIndexBufferSize();
    TSmallIndexCache() { Engine().SetMaxTableIndexBufferSize(2048); }
    ~TSmallIndexCache() { Engine().SetMaxTableIndexBufferSize(saved); }
  } small_index_cache;
  // Enough rows for a tree of several branch pages of 1 KiB.
  constexpr int32_t kRows = 8000;
  // Ids 2..kRows + 1, in an order that has nothing to do with the slots'.
  AppendCounters(kRows, [](int32_t i) { return 2 + static_cast<int32_t>((int64_t{i} * 7919) % kRows); });
  auto cursor = database_.Open("Counter");
  cursor->SwitchToIndex(kPrimaryIndexSlot);
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  std::vector<uint8_t> key(1024, 0);
  // -> the row's value, or -1 when the key is not found.
  auto by_key = [&](int32_t id) {
    std::fill(record.begin(), record.end(), 0);
    uint8_t bytes[4];
    WriteInt32Value(bytes, id);
    cursor->PutField(1, record.data(), false, false, bytes);
    cursor->BuildKey(record.data(), key.data());
    if (!cursor->SetToBookmark(key.data(), false, false)) return -1;
    EXPECT_EQ(cursor->GetCurrentRecord(record.data(), false), kReadOK);
    return CounterValue(*cursor, record.data());
  };
  StartTransaction(database_.Directory(), {});
  for (int32_t id = 2; id <= kRows + 1; id += 7) ASSERT_EQ(by_key(id), 10) << id;
  CommitTransaction(database_.Directory(), false, true);

  // Changed: every 50th id; deleted: every 50th id from 27; new: as many
  // ids again above the old ones.
  const std::string report =
      testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
        auto other = db.Open("Counter");
        other->SwitchToIndex(kPrimaryIndexSlot);
        std::vector<uint8_t> row(other->GetRecordSize(), 0);
        std::vector<uint8_t> row_key(1024, 0);
        uint8_t bytes[4];
        auto stand_on = [&](int32_t id) {
          std::fill(row.begin(), row.end(), 0);
          WriteInt32Value(bytes, id);
          other->PutField(1, row.data(), false, false, bytes);
          other->BuildKey(row.data(), row_key.data());
          self.Check(other->SetToBookmark(row_key.data(), false, false), "positioning on a row");
          self.Check(other->GetCurrentRecord(row.data(), false) == kReadOK, "read");
          self.Check(other->GetCurrentRecord(row.data(), true) == kReadOK, "read for editing");
        };
        for (int32_t id = 2; id <= kRows + 1; id += 50) {
          stand_on(id);
          WriteInt32Value(bytes, 777);
          other->PutField(2, row.data(), false, false, bytes);
          other->ModifyRecord(row.data());
        }
        for (int32_t id = 27; id <= kRows + 1; id += 50) {
          stand_on(id);
          other->DeleteRecord(row.data());
        }
        for (int32_t id = kRows + 2; id <= 2 * kRows + 1; ++id) {
          other->InitRecord(row.data());
          WriteInt32Value(bytes, id);
          other->PutField(1, row.data(), false, false, bytes);
          WriteInt32Value(bytes, 10);
          other->PutField(2, row.data(), false, false, bytes);
          other->AppendRecord(row.data());
        }
      }));
  ASSERT_EQ(report, "");

  auto expected = [](int32_t id) {
    if (id == 1) return 0;  // the fixture's own row
    if (id > 2 * kRows + 1) return -1;
    if (id <= kRows + 1 && (id - 2) % 50 == 0) return 777;
    if (id <= kRows + 1 && id >= 27 && (id - 27) % 50 == 0) return -1;
    return 10;
  };
  for (const bool in_transaction : {true, false}) {
    SCOPED_TRACE(in_transaction ? "inside a transaction" : "outside");
    if (in_transaction) StartTransaction(database_.Directory(), {});
    for (int32_t id = 2; id <= 2 * kRows + 2; id += 5) ASSERT_EQ(by_key(id), expected(id)) << id;
    if (in_transaction) CommitTransaction(database_.Directory(), false, true);
  }
  // In key order the walk meets every row left, new ones included.
  int32_t rows = 0;
  int32_t last = 0;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == kReadOK) {
    bool is_null = false;
    uint8_t bytes[4] = {};
    cursor->GetField(1, record.data(), is_null, bytes);
    const int32_t id = ReadInt32Value(bytes);
    ASSERT_GT(id, last);
    ASSERT_EQ(CounterValue(*cursor, record.data()), expected(id)) << id;
    last = id;
    ++rows;
  }
  EXPECT_EQ(rows, 1 + 2 * kRows - kRows / 50);
}

TEST_P(CursorIncrementsTest, PessimisticIncrementsFromManyProcessesAreNeverLost) {
  const bool strict = GetParam();
  const TIncrementLoad load = IncrementLoad();
  std::vector<std::unique_ptr<testing::TChildProcess>> children;
  for (int p = 0; p < load.processes; ++p) {
    children.push_back(std::make_unique<testing::TChildProcess>(
        InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
          db.Session().SetLockProtocol(TLockProtocol::Pessimistic);
          db.Session().SetStrictChangeDetection(strict);
          db.Session().SetLockRetryCount(255);
          db.Session().SetLockWaitTime(2);
          auto cursor = db.Open("Counter");
          std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
          int done = 0;
          int lock_timeouts = 0;
          TErrorCode failure = VORLEK_NONE;
          // A record is held only for the length of one modify: a wait for it
          // that runs out of retries (half a second) is a wait that could not
          // end, and a failed write lock one that met a waiting reader.
          while (done < load.increments && failure == VORLEK_NONE && lock_timeouts < 20) {
            const TErrorCode error = ErrorOf([&] {
              cursor->SetToBegin();
              if (cursor->GetNextRecord(record.data()) != kReadOK) Engine().RaiseError(VORLEK_RECNOTFOUND);
              // 8708 when another process changed it between the read and
              // the lock: read it again.
              if (cursor->GetCurrentRecord(record.data(), true) != kReadOK) Engine().RaiseError(VORLEK_RECNOTFOUND);
              uint8_t bytes[4];
              WriteInt32Value(bytes, CounterValue(*cursor, record.data()) + 1);
              cursor->PutField(2, record.data(), false, false, bytes);
              cursor->ModifyRecord(record.data());
            });
            if (error == VORLEK_NONE) {
              ++done;
              continue;
            }
            cursor->CancelRecord();
            if (error == VORLEK_RECLOCKFAILED)
              ++lock_timeouts;
            else if (error != VORLEK_KEYORRECDELETED)
              failure = error;
          }
          self.Check(done == load.increments, "only " + std::to_string(done) + " increments done");
          self.Check(failure == VORLEK_NONE, "an increment failed with " + std::to_string(failure));
          self.Check(lock_timeouts < 20, "the record lock ran out of retries " + std::to_string(lock_timeouts) + " times");
        })));
  }
  for (auto& child : children) EXPECT_EQ(child->Finish(), "");
  auto cursor = database_.Open("Counter");
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
  EXPECT_EQ(CounterValue(*cursor, record.data()), load.processes * load.increments);
}

INSTANTIATE_TEST_SUITE_P(ChangeDetection, CursorIncrementsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Strict" : "CountersOnly";
                         });

}  // namespace
}  // namespace vorlek
