/*
 * Tests reading through TDataCursor: current, next and prior reads and their statuses, reads for
 * an edit under both lock protocols, cloning a record, blocks and runs of records, and remote
 * reads served from a scripted server. CursorReadingTest creates the Stock table and keeps a
 * writer cursor that appends records and records their slots in physical_. ChangeSlot deletes or
 * renames a slot by working on the data file and every index tree directly, so reading cursors
 * meet a change they did not make. CursorBlockTest adds eight records and block buffers.
 * CursorRemoteReadingTest replaces the server with a TScriptedServer whose replies must be queued,
 * in order, before each request the cursor sends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/tests/recording_link.h"

namespace vorlek {
namespace {

using cursor_test::AppendThroughStorage;
using cursor_test::ErrorContextOf;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

// Code (Integer), Name (String 20), Serial (AutoInc); indexed on Name.
TTableDefinition StockTable() {
  // Field numbers 1, 2 and 3 are the ones PutField and GetField use below. Name holds 20 bytes, so
  // names are read into 21-byte buffers that leave room for the terminator. The 1024-byte index
  // page keeps pages small, so the ByName tree of the 300-record run tests spans several leaves.
  TTableDefinition definition;
  definition.fields.push_back(MakeField(1, "Code", kFieldTypeInteger));
  definition.fields.push_back(MakeField(2, "Name", kFieldTypeString, 0, 20));
  // The clone test expects this AutoInc field to come back null in a cloned copy.
  definition.fields.push_back(MakeField(3, "Serial", kFieldTypeInteger, kFieldSubtypeAutoInc));
  definition.secondary_indexes.push_back(MakeIndex("ByName", {2}));
  definition.index_page_size = 1024;
  return definition;
}

// True for an empty vector as well. Tests fill buffers with 0xAB first, so a true result shows
// that a failed read zeroed the caller's buffer rather than leaving it untouched.
bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Each test builds a fresh database with an empty Stock table and an open writer cursor.
// physical_[i] is the slot of the (i+1)th appended record, so physical_[4] is the record with code
// 5 when codes are appended as 1, 2, 3 and so on.
class CursorReadingTest : public ::testing::Test {
 protected:
  CursorReadingTest() {
    database_.CreateTable("Stock", StockTable());
    writer_ = database_.Open("Stock");
  }

  // Builds a zeroed record of the cursor's size, fills Code, Name and Serial, and stores it
  // through the storage path. Serial is derived as 100 + code, so code 4 carries serial 104. Only
  // the Serial call passes true as the fourth PutField argument. Returns the physical slot and
  // also appends it to physical_.
  uint32_t Append(int32_t code, const std::string& name) {
    std::vector<uint8_t> record(writer_->GetRecordSize(), 0);
    const int32_t serial = 100 + code;
    writer_->PutField(1, record.data(), false, false, &code);
    writer_->PutField(2, record.data(), false, false, name.c_str());
    writer_->PutField(3, record.data(), false, true, &serial);
    const uint32_t physical = AppendThroughStorage(*writer_, record);
    physical_.push_back(physical);
    return physical;
  }

  // Eight records, codes 1..8, in slots 1..8.
  void AppendEight() {
    // With these names the ByName order is Apple 2, Banana 7, Cherry 8, Date 4, Elder 5, Fig 1,
    // Kiwi 3, Lime 6, which the absolute-block test relies on.
    const char* names[] = {"Fig", "Apple", "Kiwi", "Date", "Elder", "Lime", "Banana", "Cherry"};
    for (int32_t code = 1; code <= 8; ++code) Append(code, names[code - 1]);
  }

  // Rewrites the slot of a record through the data file: delete (slot to
  // the free list, keys out of every index) or a new Name value in place
  // (the key of ByName replaced).
  void DeleteSlot(uint32_t physical) { ChangeSlot(physical, nullptr); }
  void RenameSlot(uint32_t physical, const std::string& name) { ChangeSlot(physical, &name); }

  // Reads the raw slot inside a write section. It then visits each index, builds the key of the
  // old and of the changed record, and either deletes the key or replaces it. Finally it frees the
  // slot and lowers the record count, or writes the changed bytes in place. The cursor's selected
  // index is switched for key building and restored at the end, so callers see no change of order.
  void ChangeSlot(uint32_t physical, const std::string* new_name) {
    TDataCursor& cursor = *writer_;
    TDataTable& table = cursor.Table();
    // BuildKey and CompareKeys below work on whichever index is selected, so the loop changes the
    // selection. The caller's choice is saved here and restored after the loop.
    const uint8_t selected = cursor.CurrentIndexNumber();
    cursor.BeginWrite();
    // ASSERT_NE only returns from this void helper. A test whose slot read fails stops changing
    // the slot but goes on running.
    TRecord* slot = table.DataFile().GetRecord(&cursor, kReadNoAhead, false, physical);
    ASSERT_NE(slot, nullptr);
    // The unchanged copy is kept because the old keys must be built from the values that are in
    // the index trees now.
    std::vector<uint8_t> record(slot->Data(), slot->Data() + slot->Size());
    std::vector<uint8_t> changed = record;
    if (new_name != nullptr) {
      cursor.PutField(2, changed.data(), false, false, new_name->c_str());
      // The header hash is recomputed from the renamed values, so the slot's stored hash matches
      // its content, as ARecordComesWithItsHeader expects of any record read back.
      SetRecordHash(changed.data(), cursor.ComputeRecordHash(changed.data()));
    }
    // The bound is inclusive, so every index number from 0 through GetIndexCount() is visited, the
    // primary one included.
    for (uint8_t index = 0; index <= table.GetIndexCount(); ++index) {
      cursor.SetIndexNumber(index);
      std::vector<uint8_t> old_key(cursor.CurrentIndex().key_size);
      std::vector<uint8_t> new_key(old_key.size());
      cursor.BuildKey(record.data(), old_key.data());
      cursor.BuildKey(changed.data(), new_key.data());
      // The comparator goes through the cursor and so uses the index selected just above. The tree
      // must be built and used only after SetIndexNumber(index).
      TIndexTree tree(table, index, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
        return cursor.CompareKeys(a, b, length);
      });
      // A delete removes the record's key from every tree. A rename touches only the trees whose
      // key really changed; keys that do not depend on Name compare equal and are left alone.
      if (new_name == nullptr)
        tree.DeleteKey(old_key.data());
      else if (old_key != new_key)
        tree.ReplaceKey(old_key.data(), new_key.data(), static_cast<int32_t>(physical));
    }
    // Freeing the slot puts it on the free list. The record count is lowered by hand to match,
    // since GetRecordCount and record numbers depend on it.
    if (new_name == nullptr) {
      table.DataFile().FreeRecordSlot(*slot);
      table.DecRecordCount();
    } else {
      slot->SetData(changed.data());
    }
    // The record buffer is released on both paths, after the last use of slot.
    table.ReleaseRecordBuffer(slot);
    cursor.SetIndexNumber(selected);
    // The buffers are flushed while still inside the write section opened by BeginWrite, and the
    // index selection has already been restored.
    cursor.FlushBuffers(true, false, true, true, false);
    cursor.EndWrite();
  }

  // A null Code reads as 0. The case table of the status test also uses 0 for "no record
  // expected", but a code is only compared after a read answered kReadOK.
  static int32_t CodeOf(const TDataCursor& cursor, const uint8_t* record) {
    bool is_null = true;
    int32_t code = 0;
    cursor.GetField(1, record, is_null, &code);
    return is_null ? 0 : code;
  }

  // The codes of count records of a block.
  static std::vector<int32_t> Codes(const TDataCursor& cursor, const std::vector<uint8_t>& records, uint32_t first,
                                    uint32_t count) {
    // Records of a block lie back to back at the cursor's record size. Record i starts at i *
    // GetRecordSize(), computed in size_t so the offset cannot wrap in 32 bits. For example, first
    // = 5 and count = 5 read records 5 through 9.
    std::vector<int32_t> codes;
    for (uint32_t i = first; i < first + count; ++i)
      codes.push_back(CodeOf(cursor, records.data() + size_t{i} * cursor.GetRecordSize()));
    return codes;
  }

  // Holds the table and session that every cursor of a test opens against.
  TTestDatabase database_;
  // The cursor that Append and ChangeSlot write through. The cache tests reset it before reading.
  std::unique_ptr<TDataCursor> writer_;
  // Physical slots in append order, so DeleteSlot(physical_[k - 1]) removes the record with code
  // k.
  std::vector<uint32_t> physical_;
};

// ---------------------------------------------------------------------------
// Current, next and prior record
// ---------------------------------------------------------------------------

TEST_F(CursorReadingTest, EachReadAnswersWithTheStatusOfThePosition) {
  AppendEight();
  auto cursor = database_.Open("Stock");
  // One row per starting position: the status that each of the three reads must answer, and the
  // Code expected when next or prior succeeds.
  struct TCase {
    const char* what;
    void (*position)(TDataCursor&);
    TReadStatus current;
    TReadStatus next;
    int32_t next_code;
    TReadStatus prior;
    int32_t prior_code;
  };
  // The default order reads codes 1 to 8. From record 4, next reads 5 and prior reads 3. From the
  // first record prior answers BOF, and from the last record next answers EOF. Before the first
  // record there is no current record to read, and after the last record the current read answers
  // EOF.
  const TCase cases[] = {
      {"before the first", [](TDataCursor& c) { c.SetToBegin(); }, kReadBOF, kReadOK, 1, kReadBOF, 0},
      {"after the last", [](TDataCursor& c) { c.SetToEnd(); }, kReadEOF, kReadEOF, 0, kReadOK, 8},
      {"on a record", [](TDataCursor& c) { c.SetToRecordNumber(4); }, kReadOK, kReadOK, 5, kReadOK, 3},
      {"on the first", [](TDataCursor& c) { c.SetToRecordNumber(1); }, kReadOK, kReadOK, 2, kReadBOF, 0},
      {"on the last", [](TDataCursor& c) { c.SetToRecordNumber(8); }, kReadOK, kReadEOF, 0, kReadOK, 7},
  };
  std::vector<uint8_t> buffer(cursor->GetRecordSize());
  for (const TCase& read : cases) {
    SCOPED_TRACE(read.what);
    for (int kind = 0; kind < 3; ++kind) {
      // The cursor is placed again before each kind of read, so a next or prior read never starts
      // from where the previous read moved it.
      read.position(*cursor);
      // The 0xAB fill makes both outcomes visible: a successful read must overwrite the buffer,
      // and a failed one must leave it all zero.
      std::fill(buffer.begin(), buffer.end(), 0xAB);
      TReadStatus status = 0;
      int32_t expected_code = 0;
      if (kind == 0) {
        status = cursor->GetCurrentRecord(buffer.data(), false);
        EXPECT_EQ(status, read.current);
        // For a current read the expected Code comes from the cursor's own copy of the record,
        // since that is the record the cursor stands on.
        expected_code = CodeOf(*cursor, cursor->CurrentRecord().data());
      } else if (kind == 1) {
        status = cursor->GetNextRecord(buffer.data());
        EXPECT_EQ(status, read.next);
        expected_code = read.next_code;
      } else {
        status = cursor->GetPriorRecord(buffer.data());
        EXPECT_EQ(status, read.prior);
        expected_code = read.prior_code;
      }
      if (status == kReadOK)
        EXPECT_EQ(CodeOf(*cursor, buffer.data()), expected_code);
      else
        EXPECT_TRUE(AllZero(buffer));
    }
  }
}

// In natural order, record number 5 is slot 5. The header carries the in-use status, link 5,
// RecordID 5 and a hash equal to one freshly computed over the record. The whole buffer equals the
// cursor's internal copy.
TEST_F(CursorReadingTest, ARecordComesWithItsHeader) {
  AppendEight();
  auto cursor = database_.Open("Stock");
  cursor->SwitchToIndex(kNaturalOrder);
  ASSERT_TRUE(cursor->SetToRecordNumber(5));
  std::vector<uint8_t> buffer(cursor->GetRecordSize());
  ASSERT_EQ(cursor->GetCurrentRecord(buffer.data(), false), kReadOK);
  EXPECT_EQ(GetRecordStatus(buffer.data()), kRecordStatusInUse);
  EXPECT_EQ(GetRecordLink(buffer.data()), 5);
  EXPECT_EQ(GetRecordID(buffer.data()), 5);
  EXPECT_EQ(GetRecordHash(buffer.data()), cursor->ComputeRecordHash(buffer.data()));
  EXPECT_EQ(buffer, cursor->CurrentRecord());
}

// On an empty table the current read and the clone both answer kReadNoCurrentRecord and zero the
// buffer. Next answers EOF and prior answers BOF, and both accept a null buffer.
TEST_F(CursorReadingTest, AnEmptyTableAnswersNoCurrentRecord) {
  auto cursor = database_.Open("Stock");
  std::vector<uint8_t> buffer(cursor->GetRecordSize(), 0xAB);
  EXPECT_EQ(cursor->GetCurrentRecord(buffer.data(), false), kReadNoCurrentRecord);
  EXPECT_TRUE(AllZero(buffer));
  EXPECT_EQ(cursor->CloneCurrentRecord(buffer.data()), kReadNoCurrentRecord);
  EXPECT_EQ(cursor->GetNextRecord(nullptr), kReadEOF);
  EXPECT_EQ(cursor->GetPriorRecord(nullptr), kReadBOF);
}

// NewCursor gives a cursor that was never opened. Reading or positioning it raises VORLEK_OSEBADF,
// while GetRecordCount answers 0 without raising.
TEST_F(CursorReadingTest, ReadingFromAClosedCursorIsRefused) {
  auto cursor = database_.NewCursor("Stock");
  std::vector<uint8_t> buffer(16);
  EXPECT_EQ(ErrorOf([&] { cursor->GetNextRecord(buffer.data()); }), VORLEK_OSEBADF);
  EXPECT_EQ(ErrorOf([&] { cursor->SetToBegin(); }), VORLEK_OSEBADF);
  EXPECT_EQ(cursor->GetRecordCount(), 0u);
}

// kReadOK raises nothing. Any other status is raised as its error code, carrying the cursor's
// table name and the given message.
TEST_F(CursorReadingTest, AStatusIsRaisedWithTheCursorsNames) {
  auto cursor = database_.Open("Stock");
  EXPECT_EQ(ErrorOf([&] { cursor->RaiseStatus(kReadOK); }), VORLEK_NONE);
  const TEngineErrorContext error = ErrorContextOf([&] { cursor->RaiseStatus(kReadEOF, "at the end"); });
  EXPECT_EQ(error.code, VORLEK_EOF);
  EXPECT_EQ(error.table, "Stock");
  EXPECT_EQ(error.message, "at the end");
}

// ---------------------------------------------------------------------------
// Reading for an edit: change detection and the record lock
// ---------------------------------------------------------------------------

struct TProtocol {
  // Each edit test runs once under each protocol of kProtocols, with SCOPED_TRACE naming the
  // current one.
  const char* what;
  TLockProtocol protocol;
};
constexpr TProtocol kProtocols[] = {{"pessimistic", TLockProtocol::Pessimistic},
                                    {"optimistic", TLockProtocol::Optimistic}};

// The lock read is handed a copy of what the cursor just read, so it finds the record unchanged
// and returns the same bytes. Only the pessimistic protocol leaves the slot locked afterwards. The
// lock is released so the optimistic pass starts with no locked records.
TEST_F(CursorReadingTest, ReadingForAnEditLocksTheRecordUnderThePessimisticProtocol) {
  AppendEight();
  for (const TProtocol& protocol : kProtocols) {
    SCOPED_TRACE(protocol.what);
    database_.Session().SetLockProtocol(protocol.protocol);
    auto cursor = database_.Open("Stock");
    ASSERT_TRUE(cursor->SetToRecordNumber(3));
    std::vector<uint8_t> seen(cursor->GetRecordSize());
    ASSERT_EQ(cursor->GetCurrentRecord(seen.data(), false), kReadOK);
    std::vector<uint8_t> buffer = seen;
    EXPECT_EQ(cursor->GetCurrentRecord(buffer.data(), true), kReadOK);
    EXPECT_EQ(buffer, seen);
    const uint32_t physical = cursor->GetPhysicalRecordNumber();
    EXPECT_EQ(cursor->Table().IsRecordLocked(physical), protocol.protocol == TLockProtocol::Pessimistic);
    if (cursor->Table().IsRecordLocked(physical)) cursor->UnlockRecord(physical);
  }
}

// A fresh cursor placed by number has filled no buffer of the caller's:
// the read for editing takes the copy the caller read, and a buffer that
// never held the record is refused like a changed one, leaving no lock.
TEST_F(CursorReadingTest, AFreshCursorPositionedByNumberIsEditedFromTheCopyItRead) {
  AppendEight();
  for (const TProtocol& protocol : kProtocols) {
    for (const bool physical : {true, false}) {
      SCOPED_TRACE(std::string(protocol.what) + (physical ? ", physical record" : ", record number"));
      database_.Session().SetLockProtocol(protocol.protocol);
      // Slot 4 holds record number 4 because records were appended in code order, so both ways of
      // placing the cursor reach the record with code 4. The ASSERT inside the lambda only leaves
      // the lambda.
      auto position = [&](TDataCursor& cursor) {
        if (physical)
          cursor.SetToPhysicalRecord(4);
        else
          ASSERT_TRUE(cursor.SetToRecordNumber(4));
      };
      {
        // An all-zero buffer never held record 4. Under either protocol, and whether the cursor
        // was placed by slot or by number, the lock read raises VORLEK_KEYORRECDELETED and locks
        // none of the eight slots.
        auto fresh = database_.Open("Stock");
        position(*fresh);
        std::vector<uint8_t> unread(fresh->GetRecordSize(), 0);
        EXPECT_EQ(ErrorOf([&] { fresh->GetCurrentRecord(unread.data(), true); }), VORLEK_KEYORRECDELETED);
        for (uint32_t n = 1; n <= 8; ++n) EXPECT_FALSE(fresh->Table().IsRecordLocked(n));
      }
      auto cursor = database_.Open("Stock");
      position(*cursor);
      std::vector<uint8_t> record(cursor->GetRecordSize());
      ASSERT_EQ(cursor->GetCurrentRecord(record.data(), false), kReadOK);
      EXPECT_EQ(CodeOf(*cursor, record.data()), 4);
      // After a plain read has filled the buffer, the lock read compares against that copy and
      // succeeds.
      ASSERT_EQ(cursor->GetCurrentRecord(record.data(), true), kReadOK);
      // The names differ between passes, so each of the four ModifyRecord calls writes a new Name
      // value: Date, then Durian, Damson, Durian, Damson.
      const std::string name = physical ? "Durian" : "Damson";
      cursor->PutField(2, record.data(), false, false, name.c_str());
      EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(record.data()); }), VORLEK_NONE);
      // After ModifyRecord no slot stays locked, whichever protocol took the lock.
      for (uint32_t n = 1; n <= 8; ++n) EXPECT_FALSE(cursor->Table().IsRecordLocked(n));
    }
  }
}

// The slot to delete starts at 2, which is Apple, the first record by name. It moves by 3 per
// pass, so the optimistic pass deletes slot 5 (Elder), a record the first pass left in place.
TEST_F(CursorReadingTest, ARecordDeletedByAnotherCursorCannotBeReadForAnEdit) {
  AppendEight();
  uint32_t deleted = 2;
  for (const TProtocol& protocol : kProtocols) {
    SCOPED_TRACE(protocol.what);
    database_.Session().SetLockProtocol(protocol.protocol);
    auto cursor = database_.Open("Stock");
    cursor->SetIndexName("ByName");
    cursor->SetToBegin();
    std::vector<uint8_t> seen(cursor->GetRecordSize());
    // Walk to the record that is about to go.
    while (cursor->GetNextRecord(seen.data()) == kReadOK && cursor->GetPhysicalRecordNumber() != deleted) {
    }
    ASSERT_EQ(cursor->GetPhysicalRecordNumber(), deleted);
    DeleteSlot(deleted);
    std::vector<uint8_t> buffer = seen;
    // Deleting the slot both removes the key and frees the slot. The lock read reports
    // VORLEK_KEYORRECDELETED and names the Stock table.
    const TEngineErrorContext error = ErrorContextOf([&] { cursor->GetCurrentRecord(buffer.data(), true); });
    EXPECT_EQ(error.code, VORLEK_KEYORRECDELETED);
    EXPECT_EQ(error.table, "Stock");
    for (uint32_t n = 1; n <= 8; ++n) EXPECT_FALSE(cursor->Table().IsRecordLocked(n));
    // Without the lock flag the cursor simply shows the record that took
    // the deleted one's place.
    EXPECT_EQ(cursor->GetCurrentRecord(buffer.data(), false), kReadOK);
    EXPECT_NE(CodeOf(*cursor, buffer.data()), CodeOf(*cursor, seen.data()));
    deleted += 3;
  }
}

// The cursor stands on record 6, Lime. Each pass renames it to a different name (Lychee, then
// Lemon), so the second pass also meets a real change.
TEST_F(CursorReadingTest, ARecordChangedByAnotherCursorCannotBeReadForAnEdit) {
  AppendEight();
  for (const TProtocol& protocol : kProtocols) {
    SCOPED_TRACE(protocol.what);
    database_.Session().SetLockProtocol(protocol.protocol);
    auto cursor = database_.Open("Stock");
    ASSERT_TRUE(cursor->SetToRecordNumber(6));
    std::vector<uint8_t> seen(cursor->GetRecordSize());
    ASSERT_EQ(cursor->GetCurrentRecord(seen.data(), false), kReadOK);
    const uint32_t physical = cursor->GetPhysicalRecordNumber();
    RenameSlot(physical, protocol.protocol == TLockProtocol::Optimistic ? "Lemon" : "Lychee");
    std::vector<uint8_t> buffer = seen;
    // The rename rewrote the slot's values and hash, so the copy read before it no longer matches.
    // The lock read is refused and leaves the slot unlocked.
    EXPECT_EQ(ErrorOf([&] { cursor->GetCurrentRecord(buffer.data(), true); }), VORLEK_KEYORRECDELETED);
    EXPECT_FALSE(cursor->Table().IsRecordLocked(physical));
    // Read again, the record can be edited.
    ASSERT_EQ(cursor->GetCurrentRecord(seen.data(), false), kReadOK);
    buffer = seen;
    EXPECT_EQ(cursor->GetCurrentRecord(buffer.data(), true), kReadOK);
    if (cursor->Table().IsRecordLocked(physical)) cursor->UnlockRecord(physical);
  }
}

// A second TTestDatabase built over the first gives another session on the same table: another
// user. With strict change detection and the optimistic protocol, that user's lock read notices
// the rename made through the first session's writer. A plain read then returns the new name.
TEST_F(CursorReadingTest, AnotherUsersChangeIsSeenByAReadForAnEdit) {
  AppendEight();
  TTestDatabase other_user(database_);
  other_user.Session().SetStrictChangeDetection(true);
  other_user.Session().SetLockProtocol(TLockProtocol::Optimistic);
  auto cursor = other_user.Open("Stock");
  ASSERT_TRUE(cursor->SetToRecordNumber(2));
  std::vector<uint8_t> seen(cursor->GetRecordSize());
  ASSERT_EQ(cursor->GetCurrentRecord(seen.data(), false), kReadOK);
  RenameSlot(cursor->GetPhysicalRecordNumber(), "Apricot");
  std::vector<uint8_t> buffer = seen;
  EXPECT_EQ(ErrorOf([&] { cursor->GetCurrentRecord(buffer.data(), true); }), VORLEK_KEYORRECDELETED);
  EXPECT_FALSE(cursor->Table().IsRecordLocked(cursor->GetPhysicalRecordNumber()));
  ASSERT_EQ(cursor->GetCurrentRecord(buffer.data(), false), kReadOK);
  bool is_null = true;
  // 21 bytes: the 20-byte Name field plus a terminator.
  char name[21] = {};
  cursor->GetField(2, buffer.data(), is_null, name);
  EXPECT_STREQ(name, "Apricot");
}

TEST_F(CursorReadingTest, ARecordOfEqualValuesInTheDeletedOnesPlaceIsNotTakenForIt) {
  // Two records with the same values have the same RecordHash; only the
  // RecordID tells the one read from the one that took its place.
  Append(1, "Twin");
  // Both records carry Code 1, Name Twin and Serial 101, so they share a RecordHash and differ
  // only in their RecordID.
  Append(1, "Twin");
  auto cursor = database_.Open("Stock");
  // A null buffer is accepted: the read only moves the cursor onto the first Twin.
  ASSERT_EQ(cursor->GetNextRecord(nullptr), kReadOK);
  std::vector<uint8_t> seen(cursor->GetRecordSize());
  ASSERT_EQ(cursor->GetCurrentRecord(seen.data(), false), kReadOK);
  const uint32_t first = cursor->GetPhysicalRecordNumber();
  DeleteSlot(first);
  std::vector<uint8_t> buffer = seen;
  EXPECT_EQ(ErrorOf([&] { cursor->GetCurrentRecord(buffer.data(), true); }), VORLEK_KEYORRECDELETED);
  ASSERT_EQ(cursor->GetCurrentRecord(buffer.data(), false), kReadOK);
  // The record now under the cursor has the hash the deleted one had, yet the lock read above was
  // refused.
  EXPECT_EQ(GetRecordHash(buffer.data()), GetRecordHash(seen.data()));
}

// ---------------------------------------------------------------------------
// Clone
// ---------------------------------------------------------------------------

TEST_F(CursorReadingTest, AClonedRecordCarriesTheValuesButNoHeaderAndNoAutoInc) {
  // The clone copies the field values of record 4 (Code 4, Name Date). It leaves the
  // kRecordHeaderSize header bytes zero and Serial null, and it also accepts a null destination.
  AppendEight();
  auto cursor = database_.Open("Stock");
  ASSERT_TRUE(cursor->SetToRecordNumber(4));
  // The 0xAB fill shows that the clone really wrote zeros into the header rather than skipping it.
  std::vector<uint8_t> copy(cursor->GetRecordSize(), 0xAB);
  ASSERT_EQ(cursor->CloneCurrentRecord(copy.data()), kReadOK);
  EXPECT_TRUE(std::all_of(copy.begin(), copy.begin() + kRecordHeaderSize, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(CodeOf(*cursor, copy.data()), 4);
  bool is_null = true;
  char name[21] = {};
  cursor->GetField(2, copy.data(), is_null, name);
  EXPECT_FALSE(is_null);
  EXPECT_STREQ(name, "Date");
  int32_t serial = 0;
  cursor->GetField(3, copy.data(), is_null, &serial);
  EXPECT_TRUE(is_null);
  EXPECT_EQ(cursor->CloneCurrentRecord(nullptr), kReadOK);
}

// Notes has a memo BLOB field. The value is opened, written and stamped, and saved inside a write
// section. Then a copy of the record gets the open blobs put into it, and that copy is the image
// stored. The working record's open blobs are then released.
TEST_F(CursorReadingTest, AClonedBlobValueGoesIntoANewOpenBlobOfTheCopy) {
  TTableDefinition definition;
  definition.fields.push_back(MakeField(1, "Code", kFieldTypeInteger));
  definition.fields.push_back(MakeField(2, "Body", kFieldTypeBlob, kFieldSubtypeMemo));
  definition.index_page_size = 1024;
  database_.CreateTable("Notes", definition);
  // A value of several BLOB blocks, written as posting writes it.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
  auto writer = database_.Open("Notes");
  std::vector<uint8_t> record(writer->GetRecordSize(), 0);
  const int32_t code = 7;
  writer->PutField(1, record.data(), false, false, &code);
  writer->OpenBlob(2, record.data(), kBlobOpenReadWrite);
  writer->PutBlob(2, record.data(), false, 0, static_cast<uint32_t>(text.size()), text.data());
  writer->BeginWrite();
  writer->StampModifiedBlobs(record.data());
  writer->FlushBuffers(true, false, true, false, writer->SaveModifiedBlobs());
  writer->EndWrite();
  std::vector<uint8_t> image = record;
  writer->PutOpenBlobs(image.data());
  AppendThroughStorage(*writer, image);
  writer->ReleaseRecordBlobs(record.data());

  auto cursor = database_.Open("Notes");
  ASSERT_EQ(cursor->GetNextRecord(nullptr), kReadOK);
  // The field's slot is a flag byte followed by a 32-bit number. In the stored record that number
  // is positive, and it is read again after the clone.
  const uint32_t slot = cursor->GetFieldDesc(2).offset;
  const int32_t stored_block = ReadInt32Value(cursor->CurrentRecord().data() + slot + 1);
  ASSERT_GT(stored_block, 0);
  std::vector<uint8_t> copy(cursor->GetRecordSize(), 0xAB);
  // After the clone the copy's slot is flagged as holding a value, but its number is negative
  // instead of the stored block. The cursor counts one open blob, from which the whole 2590-byte
  // text reads back. The current record still names its original block.
  ASSERT_EQ(cursor->CloneCurrentRecord(copy.data()), kReadOK);
  EXPECT_EQ(CodeOf(*cursor, copy.data()), 7);
  EXPECT_EQ(cursor->OpenBlobCount(), 1u);
  EXPECT_EQ(copy[slot], kFieldSlotHasValue);
  EXPECT_LT(ReadInt32Value(copy.data() + slot + 1), 0);
  std::string value(cursor->GetBlobSize(2, copy.data()), '\0');
  EXPECT_EQ(cursor->GetBlob(2, copy.data(), false, 0, static_cast<uint32_t>(value.size()), value.data()),
            text.size());
  EXPECT_EQ(value, text);
  // The current record still names its stored chain.
  EXPECT_EQ(ReadInt32Value(cursor->CurrentRecord().data() + slot + 1), stored_block);
  // Freeing the copy's blob brings the cursor's open-blob count back to 0.
  cursor->FreeBlob(2, copy.data());
  EXPECT_EQ(cursor->OpenBlobCount(), 0u);
}

// ---------------------------------------------------------------------------
// Record blocks
// ---------------------------------------------------------------------------

class CursorBlockTest : public CursorReadingTest {
 protected:
  // Every block test starts from the eight Stock records and its own reading cursor, apart from
  // the writer.
  CursorBlockTest() {
    AppendEight();
    cursor_ = database_.Open("Stock");
  }

  // Resizes both buffers for the given number of slots and fills them with 0xAB, so slots a read
  // leaves unfilled can be told apart.
  void Size(uint32_t slots) {
    records_.assign(size_t{slots} * cursor_->GetRecordSize(), 0xAB);
    bookmarks_.assign(size_t{slots} * cursor_->GetBookmarkSize(), 0xAB);
  }

  std::vector<int32_t> Codes(uint32_t first, uint32_t count) const {
    return CursorReadingTest::Codes(*cursor_, records_, first, count);
  }

  // Bookmarks lie back to back at GetBookmarkSize() bytes each, in the same slot order as the
  // records.
  const uint8_t* Bookmark(uint32_t slot) const { return bookmarks_.data() + size_t{slot} * cursor_->GetBookmarkSize(); }

  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> records_;
  std::vector<uint8_t> bookmarks_;
};

TEST_F(CursorBlockTest, ForwardBlocksFillFromTheFirstSlotUntilTheEnd) {
  // The primary index and the natural order both give codes 1 to 8 here, so each order must
  // produce the same blocks.
  for (const uint8_t index : {kPrimaryIndexSlot, kNaturalOrder}) {
    cursor_->SwitchToIndex(index);
    Size(3);
    uint32_t count = 3;
    EXPECT_EQ(cursor_->ReadFirstRecordBlock(count, records_.data(), bookmarks_.data()), kReadOK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Codes(0, 3), (std::vector<int32_t>{1, 2, 3}));
    count = 3;
    EXPECT_EQ(cursor_->ReadNextRecordBlock(count, records_.data(), bookmarks_.data()), kReadOK);
    EXPECT_EQ(Codes(0, 3), (std::vector<int32_t>{4, 5, 6}));
    // Each bookmark leads back to its record.
    for (uint32_t slot = 0; slot < 3; ++slot) {
      EXPECT_TRUE(cursor_->SetToBookmark(Bookmark(slot), false, false));
      EXPECT_EQ(CodeOf(*cursor_, cursor_->CurrentRecord().data()), static_cast<int32_t>(4 + slot));
    }
    count = 3;
    // Asking for 3 records when 2 remain answers EOF with count 2. The third slot is zeroed, not
    // left at 0xAB.
    EXPECT_EQ(cursor_->ReadNextRecordBlock(count, records_.data(), bookmarks_.data()), kReadEOF);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Codes(0, 2), (std::vector<int32_t>{7, 8}));
    const uint32_t record_size = cursor_->GetRecordSize();
    EXPECT_TRUE(std::all_of(records_.begin() + 2 * record_size, records_.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(CursorBlockTest, BackwardBlocksFillFromTheLastSlotAndCompactWhenAsked) {
  Size(3);
  uint32_t count = 3;
  // The last block of 3 fills all three slots with codes 6, 7 and 8.
  EXPECT_EQ(cursor_->ReadLastRecordBlock(count, records_.data(), bookmarks_.data()), kReadOK);
  EXPECT_EQ(Codes(0, 3), (std::vector<int32_t>{6, 7, 8}));
  Size(10);
  count = 10;
  // Only 5 records precede 6. The block answers BOF with count 5 and fills from the last slot
  // backward, so codes 1 to 5 land in slots 5 to 9 and slots 0 to 4 are not part of the result.
  EXPECT_EQ(cursor_->ReadPriorRecordBlock(count, records_.data(), bookmarks_.data()), kReadBOF);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(Codes(5, 5), (std::vector<int32_t>{1, 2, 3, 4, 5}));

  count = 10;
  // With the final argument true, the 8 records of a 10-slot read are packed into slots 0 to 7,
  // and bookmark 7 leads to code 8.
  EXPECT_EQ(cursor_->ReadLastRecordBlock(count, records_.data(), bookmarks_.data(), true), kReadBOF);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(Codes(0, 8), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(cursor_->SetToBookmark(Bookmark(7), false, false));
  EXPECT_EQ(CodeOf(*cursor_, cursor_->CurrentRecord().data()), 8);
}

TEST_F(CursorBlockTest, AbsoluteAndBookmarkBlocksStartWithTheirRecord) {
  cursor_->SetIndexName("ByName");  // Apple 2, Banana 7, Cherry 8, Date 4, Elder 5, Fig 1, Kiwi 3, Lime 6
  Size(3);
  uint32_t count = 3;
  // The 4th name is Date, so the block holds Date, Elder and Fig: codes 4, 5 and 1. From the 1st
  // name it holds Apple, Banana and Cherry. A 9th position does not exist among 8 records, so the
  // read answers EOF with count 0.
  EXPECT_EQ(cursor_->ReadAbsoluteRecordBlock(4, count, records_.data(), bookmarks_.data()), kReadOK);
  EXPECT_EQ(Codes(0, 3), (std::vector<int32_t>{4, 5, 1}));
  count = 3;
  EXPECT_EQ(cursor_->ReadAbsoluteRecordBlock(1, count, records_.data(), bookmarks_.data()), kReadOK);
  EXPECT_EQ(Codes(0, 3), (std::vector<int32_t>{2, 7, 8}));
  count = 3;
  EXPECT_EQ(cursor_->ReadAbsoluteRecordBlock(9, count, records_.data(), bookmarks_.data()), kReadEOF);
  EXPECT_EQ(count, 0u);

  // Bookmark of Elder (slot 1 of the first block read above).
  count = 3;
  // The block starting at the 4th name is Date, Elder, Fig, so bookmark slot 1 is Elder.
  cursor_->ReadAbsoluteRecordBlock(4, count, records_.data(), bookmarks_.data());
  const std::vector<uint8_t> elder(Bookmark(1), Bookmark(1) + cursor_->GetBookmarkSize());
  count = 2;
  // A block read from Elder's bookmark returns Elder and Fig. With the flag false the cursor ends
  // on Fig; with it true, on Elder.
  EXPECT_EQ(cursor_->ReadBookmarkRecordBlock(elder.data(), false, count, records_.data(), bookmarks_.data()), kReadOK);
  EXPECT_EQ(Codes(0, 2), (std::vector<int32_t>{5, 1}));
  EXPECT_EQ(CodeOf(*cursor_, cursor_->CurrentRecord().data()), 1);
  count = 2;
  EXPECT_EQ(cursor_->ReadBookmarkRecordBlock(elder.data(), true, count, records_.data(), bookmarks_.data()), kReadOK);
  EXPECT_EQ(CodeOf(*cursor_, cursor_->CurrentRecord().data()), 5);

  // Once Elder is deleted its bookmark leads nowhere, and the block read answers EOF with count 0.
  DeleteSlot(physical_[4]);  // Elder
  count = 2;
  EXPECT_EQ(cursor_->ReadBookmarkRecordBlock(elder.data(), false, count, records_.data(), bookmarks_.data()),
            kReadEOF);
  EXPECT_EQ(count, 0u);
}

// After reading codes 1 to 3, code 1 is renamed and code 2 deleted. Each record's first byte then
// marks the outcome: 0 for a record found again, 1 for a lost one, whose next 32 bits hold
// kReadRecordChanged. count covers only the 2 found records, and slot 0 carries the new name
// Fennel.
TEST_F(CursorBlockTest, ARefreshBlockReadsEachBookmarkAgainAndMarksTheLostOnes) {
  Size(3);
  uint32_t count = 3;
  ASSERT_EQ(cursor_->ReadFirstRecordBlock(count, records_.data(), bookmarks_.data()), kReadOK);
  RenameSlot(physical_[0], "Fennel");
  DeleteSlot(physical_[1]);
  count = 3;
  EXPECT_EQ(cursor_->RefreshRecordBlock(count, records_.data(), bookmarks_.data()), kReadOK);
  EXPECT_EQ(count, 2u);
  const uint32_t record_size = cursor_->GetRecordSize();
  const uint8_t* lost = records_.data() + record_size;
  EXPECT_EQ(records_[0], 0);
  EXPECT_EQ(lost[0], 1);
  EXPECT_EQ(ReadInt32Value(lost + 1), static_cast<int32_t>(kReadRecordChanged));
  EXPECT_EQ(records_[2 * size_t{record_size}], 0);
  bool is_null = true;
  char name[21] = {};
  cursor_->GetField(2, records_.data(), is_null, name);
  EXPECT_STREQ(name, "Fennel");
  EXPECT_EQ(Codes(2, 1), std::vector<int32_t>{3});
}

// A run of records reads what as many single steps read, in every order
// (the primary index, a secondary one over several leaves, the physical
// order), past deleted and renamed records, and leaves the cursor where the
// steps would: the next step after a run reads the record after its last,
// and a run that meets the end leaves the cursor after the last record.
TEST_F(CursorReadingTest, ARunOfRecordsReadsWhatSingleStepsReadAndLeavesTheCursorWhereTheyWould) {
  // The name of code n is derived from n * 7919 mod 1000, so code 1 is N919 and code 2 is N838,
  // which scatters the ByName order. Since 7919 mod 1000 = 919 shares no factor with 1000, the 300
  // names are distinct. Deleting 4 records leaves 296. Code 10 is renamed to sort first and code
  // 200 to sort last.
  for (int32_t code = 1; code <= 300; ++code) Append(code, "N" + std::to_string((code * 7919) % 1000));
  for (const uint32_t gone : {3u, 150u, 151u, 299u}) DeleteSlot(physical_[gone - 1]);
  RenameSlot(physical_[9], "A first");
  RenameSlot(physical_[199], "Z last");
  auto cursor = database_.Open("Stock");
  const uint32_t record_size = cursor->GetRecordSize();
  std::vector<uint8_t> record(record_size, 0);
  struct TCase {
    const char* order;
    uint32_t run;
  };
  // An empty name selects the primary index. A run of 1000 exceeds the 296 records, so one call
  // reads everything and answers EOF.
  const TCase cases[] = {{"", 1}, {"", 7}, {"", 64}, {"ByName", 1}, {"ByName", 13}, {"ByName", 64},
                         {"ByName", 1000}, {"natural", 5}, {"natural", 64}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.order) + " run " + std::to_string(c.run));
    if (std::string(c.order) == "natural")
      cursor->SwitchToIndex(kNaturalOrder);
    else
      cursor->SetIndexName(c.order);
    std::vector<int32_t> stepped;
    std::vector<uint32_t> stepped_numbers;
    cursor->SetToBegin();
    // Single steps give the reference sequence of codes and physical numbers for this order.
    while (cursor->GetNextRecord(record.data()) == kReadOK) {
      stepped.push_back(CodeOf(*cursor, record.data()));
      stepped_numbers.push_back(cursor->GetPhysicalRecordNumber());
    }
    ASSERT_EQ(stepped.size(), 296u);

    std::vector<int32_t> run_codes;
    std::vector<uint32_t> run_numbers;
    std::vector<uint8_t> run(size_t{c.run} * record_size, 0);
    std::vector<uint32_t> numbers(c.run, 0);
    cursor->SetToBegin();
    TReadStatus status = kReadOK;
    bool checked_next = false;
    // Every run before the last answers kReadOK with a full count. Only the run that meets the end
    // may return fewer records, with EOF.
    while (status == kReadOK) {
      uint32_t count = c.run;
      status = cursor->ReadNextRecordRun(count, run.data(), numbers.data());
      ASSERT_TRUE(status == kReadOK || status == kReadEOF);
      if (status == kReadOK) {
        ASSERT_EQ(count, c.run);
      }
      for (uint32_t i = 0; i < count; ++i) {
        run_codes.push_back(CodeOf(*cursor, run.data() + size_t{i} * record_size));
        run_numbers.push_back(numbers[i]);
      }
      // Checked once, after a full run that did not reach the end. The next step must read the
      // record after the run, and the step back must land on the run's last record again, so the
      // following run continues from the right place.
      if (status == kReadOK && !checked_next && run_codes.size() < stepped.size()) {
        // A single step goes on from the run's last record, and a step back
        // returns to it.
        checked_next = true;
        ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
        EXPECT_EQ(CodeOf(*cursor, record.data()), stepped[run_codes.size()]);
        ASSERT_EQ(cursor->GetPriorRecord(record.data()), kReadOK);
        EXPECT_EQ(CodeOf(*cursor, record.data()), run_codes.back());
      }
    }
    // The runs, joined together, must equal the single steps in both codes and slot numbers.
    EXPECT_EQ(run_codes, stepped);
    EXPECT_EQ(run_numbers, stepped_numbers);
    // Past the end: the step back reads the last record, a step on nothing.
    EXPECT_EQ(cursor->GetNextRecord(record.data()), kReadEOF);
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), kReadOK);
    EXPECT_EQ(CodeOf(*cursor, record.data()), stepped.back());
  }
}

// A run read past the cache reads what a run through the cache reads, in
// the primary and a secondary order, past deleted and renamed records, with
// the cursor left where the steps would leave it; the records it read from
// the file do not enter the cache. A record changed inside a transaction,
// held in the cache only, is read as changed.
TEST_F(CursorReadingTest, ARunReadPastTheCacheReadsWhatARunThroughItReadsAndLeavesTheCacheAsItWas) {
  // Same data as the previous test. The writer is dropped first, so the reading cursors of each
  // case are the only cursors left open on the table.
  for (int32_t code = 1; code <= 300; ++code) Append(code, "N" + std::to_string((code * 7919) % 1000));
  for (const uint32_t gone : {3u, 150u, 151u, 299u}) DeleteSlot(physical_[gone - 1]);
  RenameSlot(physical_[9], "A first");
  RenameSlot(physical_[199], "Z last");
  writer_.reset();
  struct TCase {
    const char* order;
    uint32_t run;
  };
  // The secondary order first, while the cache holds hardly any record.
  const TCase cases[] = {{"ByName", 64}, {"ByName", 13}, {"ByName", 1}, {"", 1}, {"", 13}, {"", 64}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.order) + " run " + std::to_string(c.run));
    auto cursor = database_.Open("Stock");
    cursor->SetIndexName(c.order);
    const uint32_t record_size = cursor->GetRecordSize();
    std::vector<uint8_t> run(size_t{c.run} * record_size, 0);
    std::vector<uint32_t> numbers(c.run, 0);
    std::vector<uint8_t> record(record_size, 0);
    TDataFile& data = cursor->Table().DataFile();
    const auto read_all = [&](bool past_cache, std::vector<uint32_t>& read_numbers) {
      std::vector<int32_t> codes;
      cursor->SetToBegin();
      TReadStatus status = kReadOK;
      bool checked_next = false;
      while (status == kReadOK) {
        uint32_t count = c.run;
        const bool first_run = codes.empty();
        // The slot numbers cached before the run. binary_search below requires this list to come
        // back sorted.
        const std::vector<uint32_t> cached = data.CachedBufferNumbers();
        status = cursor->ReadNextRecordRun(count, run.data(), numbers.data(), past_cache);
        EXPECT_TRUE(status == kReadOK || status == kReadEOF);
        for (uint32_t i = 0; i < count; ++i) {
          codes.push_back(CodeOf(*cursor, run.data() + size_t{i} * record_size));
          read_numbers.push_back(numbers[i]);
          // The first run's first record is a step of its own, through the
          // cache; the others a record read past it leaves outside.
          if (past_cache && !(first_run && i == 0) &&
              !std::binary_search(cached.begin(), cached.end(), numbers[i])) {
            EXPECT_FALSE(data.Holds(numbers[i])) << numbers[i];
          }
        }
        // Unlike the previous test this checks prior then next, which leaves the cursor on the
        // run's last record, so the next run continues after it.
        if (status == kReadOK && !checked_next && codes.size() > 1) {
          // A step back returns to the run's last record, and the next run
          // goes on after it.
          checked_next = true;
          EXPECT_EQ(cursor->GetPriorRecord(record.data()), kReadOK);
          EXPECT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
          EXPECT_EQ(CodeOf(*cursor, record.data()), codes.back());
        }
      }
      EXPECT_EQ(cursor->GetNextRecord(record.data()), kReadEOF);
      return codes;
    };
    std::vector<uint32_t> past_numbers;
    // The past-cache pass runs first, while the cache holds fewer records, and then the
    // through-cache pass gives the reference that it must equal.
    const std::vector<int32_t> past = read_all(true, past_numbers);
    std::vector<uint32_t> through_numbers;
    const std::vector<int32_t> through = read_all(false, through_numbers);
    ASSERT_EQ(through.size(), 296u);
    EXPECT_EQ(past, through);
    EXPECT_EQ(past_numbers, through_numbers);
  }

  auto writer = database_.Open("Stock");
  auto reader = database_.Open("Stock");
  writer->SetIndexName("ByName");
  reader->SetIndexName("ByName");
  StartTransaction(database_.Directory(), {});
  std::vector<uint8_t> record(writer->GetRecordSize(), 0);
  writer->SetToBegin();
  // The writer steps to the 20th record by name and sets its Code to 777 inside the transaction.
  // The change exists only in this process's cache until the rollback.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(writer->GetNextRecord(record.data()), kReadOK);
  const int32_t changed = 777;
  writer->PutField(1, record.data(), false, false, &changed);
  writer->ModifyRecord(record.data());
  std::vector<uint8_t> run(size_t{400} * reader->GetRecordSize(), 0);
  reader->SetToBegin();
  uint32_t count = 400;
  // A null numbers buffer is accepted. The run of 400 returns all 296 records with EOF, and the
  // 20th by name (index 19) shows 777.
  EXPECT_EQ(reader->ReadNextRecordRun(count, run.data(), nullptr, true), kReadEOF);
  ASSERT_EQ(count, 296u);
  // The 20th record by name, as the writer stepped to it.
  EXPECT_EQ(CodeOf(*reader, run.data() + size_t{19} * reader->GetRecordSize()), changed);
  RollbackTransaction(database_.Directory());
}

// A run in physical order read past the cache gives the records, numbers and
// end a run through the cache gives, passes over free slots, and takes a
// record the cache holds changed (an open transaction's) from the cache.
TEST_F(CursorReadingTest, ASlotRunReadPastTheCacheReadsWhatARunThroughItReads) {
  // Names here are N plus the code. The deletions leave 292 records and free slots at the start
  // (1, 3), a stretch in the middle (64 to 66, 150) and the end (299, 300), so 298 is the last
  // record left.
  for (int32_t code = 1; code <= 300; ++code) Append(code, "N" + std::to_string(code));
  for (const uint32_t gone : {1u, 3u, 64u, 65u, 66u, 150u, 299u, 300u}) DeleteSlot(physical_[gone - 1]);
  writer_.reset();
  // Run sizes range from single records to 400, which is more than the 292 records.
  for (const uint32_t run_size : {1u, 2u, 13u, 64u, 400u}) {
    SCOPED_TRACE("run " + std::to_string(run_size));
    auto cursor = database_.Open("Stock");
    cursor->SetIndexName("");
    const uint32_t record_size = cursor->GetRecordSize();
    std::vector<uint8_t> run(size_t{run_size} * record_size, 0);
    std::vector<uint32_t> numbers(run_size, 0);
    std::vector<uint8_t> record(record_size, 0);
    const auto read_all = [&](bool past_cache, std::vector<uint32_t>& read_numbers) {
      std::vector<int32_t> codes;
      cursor->SetToBegin();
      TReadStatus status = kReadOK;
      bool checked_next = false;
      while (status == kReadOK) {
        uint32_t count = run_size;
        // Here past_cache goes in the fifth argument with false in the fourth, unlike the run
        // calls of the previous test.
        status = cursor->ReadNextRecordRun(count, run.data(), numbers.data(), false, past_cache);
        EXPECT_TRUE(status == kReadOK || status == kReadEOF);
        for (uint32_t i = 0; i < count; ++i) {
          codes.push_back(CodeOf(*cursor, run.data() + size_t{i} * record_size));
          read_numbers.push_back(numbers[i]);
        }
        if (status == kReadOK && !checked_next && codes.size() > 1) {
          // A step back returns to the run's last record, and the next run
          // goes on after it.
          checked_next = true;
          EXPECT_EQ(cursor->GetPriorRecord(record.data()), kReadOK);
          EXPECT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
          EXPECT_EQ(CodeOf(*cursor, record.data()), codes.back());
        }
      }
      EXPECT_EQ(cursor->GetNextRecord(record.data()), kReadEOF);
      EXPECT_EQ(cursor->GetPriorRecord(record.data()), kReadOK);
      EXPECT_EQ(CodeOf(*cursor, record.data()), 298);
      return codes;
    };
    std::vector<uint32_t> past_numbers;
    const std::vector<int32_t> past = read_all(true, past_numbers);
    std::vector<uint32_t> through_numbers;
    const std::vector<int32_t> through = read_all(false, through_numbers);
    ASSERT_EQ(through.size(), 292u);
    EXPECT_EQ(past, through);
    EXPECT_EQ(past_numbers, through_numbers);
  }

  auto writer = database_.Open("Stock");
  auto reader = database_.Open("Stock");
  writer->SetIndexName("");
  reader->SetIndexName("");
  StartTransaction(database_.Directory(), {});
  std::vector<uint8_t> record(writer->GetRecordSize(), 0);
  writer->SetToBegin();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(writer->GetNextRecord(record.data()), kReadOK);
  const int32_t changed = 777;
  writer->PutField(1, record.data(), false, false, &changed);
  writer->ModifyRecord(record.data());
  std::vector<uint8_t> run(size_t{400} * reader->GetRecordSize(), 0);
  std::vector<uint32_t> numbers(400, 0);
  reader->SetToBegin();
  uint32_t count = 1;
  // A run of 1 followed by a run of 399 written just after it in the buffers: 1 + 291 records, 292
  // in all. Index 19 is the 20th record the writer stepped to, and it shows its uncommitted 777.
  EXPECT_EQ(reader->ReadNextRecordRun(count, run.data(), numbers.data(), false, true), kReadOK);
  count = 399;
  EXPECT_EQ(reader->ReadNextRecordRun(count, run.data() + reader->GetRecordSize(), numbers.data() + 1, false, true),
            kReadEOF);
  ASSERT_EQ(count, 291u);
  EXPECT_EQ(CodeOf(*reader, run.data() + size_t{19} * reader->GetRecordSize()), changed);
  RollbackTransaction(database_.Directory());
}

// A record changed inside a transaction is read as changed by a run of
// another cursor of the same process: the run takes cached units from the
// cache, never their older images on disk.
TEST_F(CursorReadingTest, ARunReadsTheUncommittedChangesOfItsOwnProcess) {
  // Forty records in primary order, so index 19 of a run is code 20. Before the rollback it reads
  // 777; after the rollback it reads 20.
  for (int32_t code = 1; code <= 40; ++code) Append(code, "N" + std::to_string(code));
  auto reader = database_.Open("Stock");
  StartTransaction(database_.Directory(), {});
  std::vector<uint8_t> record(writer_->GetRecordSize(), 0);
  writer_->SetToBegin();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(writer_->GetNextRecord(record.data()), kReadOK);
  const int32_t changed = 777;
  writer_->PutField(1, record.data(), false, false, &changed);
  writer_->ModifyRecord(record.data());
  std::vector<uint8_t> run(size_t{64} * reader->GetRecordSize(), 0);
  reader->SetToBegin();
  uint32_t count = 64;
  // A run of 64 over 40 records answers EOF with count 40.
  EXPECT_EQ(reader->ReadNextRecordRun(count, run.data()), kReadEOF);
  ASSERT_EQ(count, 40u);
  EXPECT_EQ(CodeOf(*reader, run.data() + size_t{19} * reader->GetRecordSize()), changed);
  RollbackTransaction(database_.Directory());
  reader->SetToBegin();
  count = 64;
  EXPECT_EQ(reader->ReadNextRecordRun(count, run.data()), kReadEOF);
  ASSERT_EQ(count, 40u);
  EXPECT_EQ(CodeOf(*reader, run.data() + size_t{19} * reader->GetRecordSize()), 20);
}

// ---------------------------------------------------------------------------
// Remote reads through the record-block cache
// ---------------------------------------------------------------------------

// A link that plays the server: each reply is a list of parameters, laid out
// as the wire carries them (27-byte header, then 4-byte length and bytes per
// parameter).
class TScriptedServer final : public cursor_test::TStubServerLink, public TRemoteCursorLink {
 public:
  // One request as the cursor built it: the code set for it and each parameter copied byte for
  // byte. A test checks these through sent.
  struct TRequest {
    uint16_t code = 0;
    std::vector<std::vector<uint8_t>> params;
  };

  // The code is set separately from BeginRequest, which clears only the parameters.
  void SetRequestCode(uint16_t code) override { building_.code = code; }
  void BeginRequest() override { building_.params.clear(); }
  void PutRequestParam(const void* data, uint32_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    building_.params.emplace_back(bytes, bytes + size);
  }
  void FinishRequest() override {}
  // Each sent request is recorded whole, so tests can count requests and check their codes.
  void SendRequest() override { sent.push_back(building_); }
  // Takes the next queued reply. If none is queued it raises VORLEK_REMOTECOMMLOST, so each
  // request a test causes needs a reply queued beforehand. It also rebuilds the wire image: a
  // zeroed header, then for each parameter its 4-byte length and its bytes, so Bytes32(77) adds 8
  // bytes.
  TErrorCode ReceiveReply() override {
    if (replies.empty()) Engine().RaiseError(VORLEK_REMOTECOMMLOST);
    current_ = replies.front();
    replies.pop_front();
    next_param_ = 0;
    bytes_.assign(kReplyHeaderSize, 0);
    for (const auto& param : current_) {
      uint8_t length[4];
      WriteInt32Value(length, static_cast<int32_t>(param.size()));
      bytes_.insert(bytes_.end(), length, length + 4);
      bytes_.insert(bytes_.end(), param.begin(), param.end());
    }
    return 0;
  }
  void RaiseReplyError() override {}
  // Hands out the reply's parameters in order. Reading past the last one raises VORLEK_UNCOMPRESS,
  // which the short-reply test relies on.
  std::vector<uint8_t> GetReplyParam() override {
    if (next_param_ >= current_.size()) Engine().RaiseError(VORLEK_UNCOMPRESS);
    return current_[next_param_++];
  }
  std::span<const uint8_t> ReplyBytes() const override { return bytes_; }
  void Reconnect() override {}

  // Replies are consumed front first, one per received reply.
  std::deque<std::vector<std::vector<uint8_t>>> replies;
  std::vector<TRequest> sent;

 private:
  TRequest building_;
  std::vector<std::vector<uint8_t>> current_;
  std::vector<uint8_t> bytes_;
  size_t next_param_ = 0;
};

// The record size the scripted table reports in its data header, and the length of each record in
// a reply.
constexpr uint16_t kRemoteRecordSize = 32;

// A 32-bit value as the 4 bytes WriteInt32Value writes.
std::vector<uint8_t> Bytes32(int32_t value) {
  std::vector<uint8_t> bytes(4);
  WriteInt32Value(bytes.data(), value);
  return bytes;
}

// The data header of the server's table: records of 32 bytes, 100 of them.
std::vector<uint8_t> RemoteDataHeader() {
  // A zeroed header image is set through TDataFileHeader, and the image's bytes are returned as
  // one reply parameter.
  TTableFileHeader::TImage header{};
  TDataFileHeader data(header);
  data.SetRecordSize(kRemoteRecordSize);
  data.SetRecordCount(100);
  return {header.begin(), header.end()};
}

// The cursor state as a reply carries it: two position blocks, the record
// count, the data header, the bookmark (4 bytes in natural order), BOF, EOF.
void AddState(std::vector<std::vector<uint8_t>>& params, uint32_t record_number, bool bof, bool eof) {
  // Seven parameters per state. The same position image is pushed twice, the record count of 100
  // matches the data header, and the natural-order bookmark is the record number itself.
  std::vector<uint8_t> position(kCursorPositionImageSize, 0);
  WriteCursorPosition({record_number, 0, 0, record_number, record_number != 0}, position.data());
  params.push_back(position);
  params.push_back(position);
  params.push_back(Bytes32(100));
  params.push_back(RemoteDataHeader());
  params.push_back(Bytes32(static_cast<int32_t>(record_number)));
  params.push_back({static_cast<uint8_t>(bof ? 1 : 0)});
  params.push_back({static_cast<uint8_t>(eof ? 1 : 0)});
}

// One entry of a next or prior reply: status, state, record (its first
// dword the record number).
void AddEntry(std::vector<std::vector<uint8_t>>& params, uint32_t record_number, TReadStatus status) {
  // Nine parameters per entry: the 2-byte status, the seven of the state and the record. Only an
  // OK entry carries a 32-byte record, with its number written right after the header where
  // NumberOf reads it. Any other status gives an empty record and state number 0, with EOF set for
  // kReadEOF.
  std::vector<uint8_t> word(2);
  WriteUInt16Value(word.data(), status);
  params.push_back(word);
  AddState(params, status == kReadOK ? record_number : 0, false, status == kReadEOF);
  std::vector<uint8_t> record(status == kReadOK ? kRemoteRecordSize : 0, 0);
  if (status == kReadOK) WriteInt32Value(record.data() + kRecordHeaderSize, static_cast<int32_t>(record_number));
  params.push_back(record);
}

class CursorRemoteReadingTest : public ::testing::Test {
 protected:
  // The session takes ownership of the link, and server_ keeps a raw pointer to it that stays
  // usable while the session lives.
  CursorRemoteReadingTest() : session_(Engine().CreateSession()) {
    session_.SetSessionType(TSessionType::Remote);
    auto link = std::make_unique<TScriptedServer>();
    server_ = link.get();
    session_.SetRemoteLink(std::move(link));
    directory_ = &session_.OpenDatabase("Sales", "", false, false);
    // Queued before the cursor is built: the value 77 comes back as the first parameter of the
    // cursor's later requests.
    server_->replies.push_back({Bytes32(77)});  // the cursor's twin
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("Orders");
    // The table description (a table of no fields whose records are 32
    // bytes), the state and the opened flag.
    std::vector<std::vector<uint8_t>> opened = cursor_test::TableDescriptionItems(TTableDefinition{});
    opened[2] = RemoteDataHeader();
    AddState(opened, 0, true, false);
    opened.push_back({1});
    server_->replies.push_back(opened);
    cursor_->OpenCursor();
    server_->sent.clear();
  }
  // Closing and freeing the cursor sends two more requests, so an empty reply is queued for each
  // before the cursor goes. Otherwise ReceiveReply would raise. The session is freed last.
  ~CursorRemoteReadingTest() override {
    server_->replies.push_back({});  // close
    server_->replies.push_back({});  // free
    cursor_.reset();
    Engine().FreeSession(&session_);
  }

  // The record number AddEntry wrote just after the header.
  static int32_t NumberOf(const std::vector<uint8_t>& record) {
    return ReadInt32Value(record.data() + kRecordHeaderSize);
  }

  TDataSession& session_;
  TScriptedServer* server_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(CursorRemoteReadingTest, AReplyOfTwentyEntriesServesTwentyReads) {
  ASSERT_EQ(cursor_->GetRecordSize(), kRemoteRecordSize);
  // With read-ahead 20, one reply of 20 entries (180 parameters) must serve 20 next reads with a
  // single request. That request has code 250, five parameters, 77 first and the read-ahead count
  // last.
  cursor_->SetReadAhead(20);
  std::vector<std::vector<uint8_t>> reply;
  for (uint32_t n = 1; n <= 20; ++n) AddEntry(reply, n, kReadOK);
  server_->replies.push_back(reply);
  std::vector<uint8_t> record(kRemoteRecordSize);
  for (uint32_t n = 1; n <= 20; ++n) {
    ASSERT_EQ(cursor_->GetNextRecord(record.data()), kReadOK);
    EXPECT_EQ(NumberOf(record), static_cast<int32_t>(n));
    EXPECT_EQ(cursor_->GetPhysicalRecordNumber(), n);
  }
  ASSERT_EQ(server_->sent.size(), 1u);
  const TScriptedServer::TRequest& request = server_->sent[0];
  EXPECT_EQ(request.code, 250);
  ASSERT_EQ(request.params.size(), 5u);
  EXPECT_EQ(request.params[0], Bytes32(77));
  EXPECT_EQ(request.params[4], Bytes32(20));

  // The cache is used up: the next read asks the server again, and a read
  // in the other direction never takes entries of a forward reply.
  std::vector<std::vector<uint8_t>> end;
  AddEntry(end, 0, kReadEOF);
  AddEntry(end, 0, kReadEOF);
  server_->replies.push_back(end);
  std::fill(record.begin(), record.end(), 0xAB);
  // The forward entries are used up, so this read sends a second request. EOF zeroes the buffer
  // and sets IsEOF.
  EXPECT_EQ(cursor_->GetNextRecord(record.data()), kReadEOF);
  EXPECT_TRUE(AllZero(record));
  EXPECT_TRUE(cursor_->IsEOF());
  EXPECT_EQ(server_->sent.size(), 2u);
  std::vector<std::vector<uint8_t>> prior;
  AddEntry(prior, 20, kReadOK);
  server_->replies.push_back(prior);
  // The prior read is not served from forward entries: it sends a third request with code 260.
  EXPECT_EQ(cursor_->GetPriorRecord(record.data()), kReadOK);
  EXPECT_EQ(NumberOf(record), 20);
  ASSERT_EQ(server_->sent.size(), 3u);
  EXPECT_EQ(server_->sent[2].code, 260);
}

// Only the first of five cached entries is used. SetToBegin sends its own request (code 190,
// answered with a state), and after it the next read asks again with code 250 instead of using the
// cached entries.
TEST_F(CursorRemoteReadingTest, AnyOtherRequestMakesTheNextReadAskAgain) {
  std::vector<std::vector<uint8_t>> reply;
  for (uint32_t n = 1; n <= 5; ++n) AddEntry(reply, n, kReadOK);
  server_->replies.push_back(reply);
  ASSERT_EQ(cursor_->GetNextRecord(nullptr), kReadOK);
  std::vector<std::vector<uint8_t>> begin;
  AddState(begin, 0, true, false);
  server_->replies.push_back(begin);
  cursor_->SetToBegin();
  EXPECT_TRUE(cursor_->IsBOF());
  std::vector<std::vector<uint8_t>> again;
  AddEntry(again, 1, kReadOK);
  server_->replies.push_back(again);
  std::vector<uint8_t> record(kRemoteRecordSize);
  EXPECT_EQ(cursor_->GetNextRecord(record.data()), kReadOK);
  EXPECT_EQ(NumberOf(record), 1);
  ASSERT_EQ(server_->sent.size(), 3u);
  EXPECT_EQ(server_->sent[1].code, 190);
  EXPECT_EQ(server_->sent[2].code, 250);
}

// Without its last parameter the entry runs out while the record is being read, and GetReplyParam
// raises VORLEK_UNCOMPRESS.
TEST_F(CursorRemoteReadingTest, AShortReplyRaisesUncompress) {
  std::vector<std::vector<uint8_t>> reply;
  AddEntry(reply, 1, kReadOK);
  reply.pop_back();  // the record item is missing
  server_->replies.push_back(reply);
  EXPECT_EQ(ErrorOf([&] { cursor_->GetNextRecord(nullptr); }), VORLEK_UNCOMPRESS);
}

}  // namespace
}  // namespace vorlek
