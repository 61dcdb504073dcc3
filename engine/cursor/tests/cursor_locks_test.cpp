#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"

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

}  // namespace
}  // namespace vorlek
