/*
 * Checks a data cursor's navigation over a small fruit table against an in-memory model kept
 * beside it. Each append, delete and amount change goes through the fixture's writer cursor and is
 * mirrored in model_. Expected derives from model_ the codes each order should yield. Each test
 * opens a second cursor on the same table, selects one of the orders in kOrders, and compares what
 * whole scans, record numbers, MoveBy and bookmarks return with that list. Later tests also read
 * the index and data file cache counters, to check that leaf steps, repeated starts and read-ahead
 * make no cache requests while other cursors' changes are still seen. CursorLeafReadAheadTest
 * walks the index leaves itself to size the read-ahead and to damage a leaf ahead of a scan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/tests/cursor_test_fixture.h"

namespace vorlek {
namespace {

using cursor_test::AppendThroughStorage;
using cursor_test::ErrorContextOf;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

// Index numbers of the two secondary indexes FruitTable defines; Expected switches on these and on
// kPrimaryIndexSlot to know how to sort.
constexpr uint8_t kByName = 1;
constexpr uint8_t kByAmount = 2;

// Code (Integer), Name (String 20), Amount (Integer); the default primary
// index on the RecordID, ByName ascending and ByAmount descending, both
// non-unique. Small pages, so that a few hundred records span many leaves.
TTableDefinition FruitTable() {
  TTableDefinition definition;
  definition.fields.push_back(MakeField(1, "Code", kFieldTypeInteger));
  definition.fields.push_back(MakeField(2, "Name", kFieldTypeString, 0, 20));
  definition.fields.push_back(MakeField(3, "Amount", kFieldTypeInteger));
  definition.secondary_indexes.push_back(MakeIndex("ByName", {2}));
  // The trailing {1} goes with the Amount column, which the first test reads back as
  // descending_flags[0] == 1.
  definition.secondary_indexes.push_back(MakeIndex("ByAmount", {3}, false, {1}));
  // With 1024-byte pages, the 24-row tables of the leaf tests fit one leaf of each index, while
  // the 320- and 400-row tables span several.
  definition.index_page_size = 1024;
  return definition;
}

// One row's field values as the tests write and compare them; code is unique per live record and
// is what every check compares.
struct TRow {
  int32_t code = 0;
  std::string name;
  int32_t amount = 0;
};

// What the table holds, as the tests expect to read it.
struct TModelRecord {
  // The values written, so that rows can be compared with what the cursor reads.
  TRow row;
  // The RecordID the table reported right after the append; the primary index order and every tie
  // in a secondary index are settled by it.
  int32_t record_id = 0;
  // The data slot the record was written to; natural order sorts by it, and Delete and
  // ChangeAmount address the record by it.
  uint32_t physical = 0;
  // Cleared by Delete, so Expected leaves the record out; the filter test also sets it per code to
  // match its bitmap.
  bool live = true;
};

// Holds a test database with the table Fruit and one writer cursor through which every change is
// made, so that model_ and the table change together. Reading is left to other cursors opened by
// the tests.
class CursorNavigationTest : public ::testing::Test {
 protected:
  // Tests that create their own tables later point writer_ at them and clear model_, so the
  // helpers then act on that table.
  CursorNavigationTest() {
    database_.CreateTable("Fruit", FruitTable());
    writer_ = database_.Open("Fruit");
  }

  std::vector<uint8_t> MakeRecord(const TRow& row) {
    // The buffer starts zeroed at the cursor's record size, and all three fields are then written
    // as non-null.
    std::vector<uint8_t> record(writer_->GetRecordSize(), 0);
    writer_->PutField(1, record.data(), false, false, &row.code);
    writer_->PutField(2, record.data(), false, false, row.name.c_str());
    writer_->PutField(3, record.data(), false, false, &row.amount);
    return record;
  }

  uint32_t Append(const TRow& row) {
    // The model entry takes GetLastRecordID right after this append, so the RecordID it stores is
    // the one this record received; appends and model entries must therefore stay in step, one by
    // one.
    const uint32_t physical = AppendThroughStorage(*writer_, MakeRecord(row));
    model_.push_back({row, writer_->Table().GetLastRecordID(), physical, true});
    return physical;
  }

  void AppendAll(const std::vector<TRow>& rows) {
    for (const TRow& row : rows) Append(row);
  }

  // Removes the record of that code through the storage layers: its keys
  // from every index, its slot to the free list.
  void Delete(int32_t code) {
    // Find expects a live model entry for the code; its slot number locates the record without
    // going through any index.
    TModelRecord& entry = Find(code);
    TDataCursor& cursor = *writer_;
    TDataTable& table = cursor.Table();
    // The cursor's selected index is saved here and set again after the key deletions, so the
    // cursor is left on the order it had.
    const uint8_t selected = cursor.CurrentIndexNumber();
    cursor.BeginWrite();
    // The record is read straight from its slot, with no read-ahead, between BeginWrite and
    // EndWrite.
    TRecord* slot = table.DataFile().GetRecord(&cursor, kReadNoAhead, false, entry.physical);
    ASSERT_NE(slot, nullptr);
    // A copy of the record's bytes, so every index key is built from a buffer that stays valid
    // while the slot is freed and released.
    const std::vector<uint8_t> record(slot->Data(), slot->Data() + slot->Size());
    cursor_test::ForEachIndexKey(cursor, record.data(),
                                 [](TIndexTree& tree, const uint8_t* key) { tree.DeleteKey(key); });
    // The freed slot is the one the next append reuses, as
    // EveryOrderReadsTheRecordsInKeyOrderBothWays relies on.
    table.DataFile().FreeRecordSlot(*slot);
    table.ReleaseRecordBuffer(slot);
    table.DecRecordCount();
    cursor.SetIndexNumber(selected);
    // The flush makes the deletion visible to the reading cursors the tests hold open.
    cursor.FlushBuffers(true, false, true, true, false);
    cursor.EndWrite();
    // Set only once the storage steps have run, so Expected and the table agree from here on.
    entry.live = false;
  }

  // Gives the record of that code a new amount: slot and ByAmount key.
  void ChangeAmount(int32_t code, int32_t amount) {
    TModelRecord& entry = Find(code);
    TDataCursor& cursor = *writer_;
    TDataTable& table = cursor.Table();
    // Saved and set again after the change, as in Delete.
    const uint8_t selected = cursor.CurrentIndexNumber();
    cursor.BeginWrite();
    TRecord* slot = table.DataFile().GetRecord(&cursor, kReadNoAhead, false, entry.physical);
    ASSERT_NE(slot, nullptr);
    std::vector<uint8_t> record(slot->Data(), slot->Data() + slot->Size());
    // ByAmount is selected so that BuildKey builds that index's key, first from the record as it
    // stands, before the new amount is written.
    cursor.SetIndexNumber(kByAmount);
    std::vector<uint8_t> old_key(cursor.CurrentIndex().key_size);
    cursor.BuildKey(record.data(), old_key.data());
    cursor.PutField(3, record.data(), false, false, &amount);
    // The record's hash is recomputed after the field changes and stored in the record before its
    // bytes go back into the slot.
    SetRecordHash(record.data(), cursor.ComputeRecordHash(record.data()));
    std::vector<uint8_t> new_key(old_key.size());
    cursor.BuildKey(record.data(), new_key.data());
    // A tree on ByAmount that compares through the cursor, which has ByAmount selected here, so
    // the descending Amount column compares as that index orders it.
    TIndexTree tree(table, kByAmount, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
      return cursor.CompareKeys(a, b, length);
    });
    // The key moves to its new place in the order but still points at the same slot; name, code
    // and RecordID do not change, so only ByAmount needs a new key.
    tree.ReplaceKey(old_key.data(), new_key.data(), static_cast<int32_t>(entry.physical));
    slot->SetData(record.data());
    table.ReleaseRecordBuffer(slot);
    cursor.SetIndexNumber(selected);
    cursor.FlushBuffers(true, false, true, true, false);
    cursor.EndWrite();
    entry.row.amount = amount;
  }

  // Edits the amount in a caller's buffer only; the exclusive cursor test then stores it with
  // ModifyRecord.
  static void PutAmount(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t amount) {
    cursor.PutField(3, record.data(), false, false, &amount);
  }

  TModelRecord& Find(int32_t code) {
    // Only a live entry matches, so a code freed by Delete and appended again finds its new entry.
    auto found = std::find_if(model_.begin(), model_.end(),
                              [&](const TModelRecord& entry) { return entry.row.code == code && entry.live; });
    EXPECT_NE(found, model_.end());
    return *found;
  }

  // The codes of the live records in the order of an index.
  std::vector<int32_t> Expected(uint8_t index) const {
    // Builds the order from the live entries alone. The stable sort breaks every tie by RecordID,
    // as a non-unique index places equal keys. With SampleRows, ByName gives 2, 5, 7, 8, 4, 1, 3,
    // 6 (the Apples 2 and 5 by RecordID), and ByAmount, largest first, gives 5, 3, 8, 1, 7, 2, 4,
    // 6, with the two 20s as 2 then 4. Natural order, the default case, sorts by slot.
    std::vector<TModelRecord> live;
    for (const auto& entry : model_)
      if (entry.live) live.push_back(entry);
    std::stable_sort(live.begin(), live.end(), [&](const TModelRecord& a, const TModelRecord& b) {
      switch (index) {
        case kPrimaryIndexSlot:
          return a.record_id < b.record_id;
        case kByName:
          return a.row.name != b.row.name ? a.row.name < b.row.name : a.record_id < b.record_id;
        case kByAmount:
          return a.row.amount != b.row.amount ? a.row.amount > b.row.amount : a.record_id < b.record_id;
        default:
          return a.physical < b.physical;
      }
    });
    std::vector<int32_t> codes;
    for (const auto& entry : live) codes.push_back(entry.row.code);
    return codes;
  }

  static int32_t CodeOf(const TDataCursor& cursor, const uint8_t* record) {
    // A null code reads as 0, which no row uses, since codes start at 1.
    bool is_null = true;
    int32_t code = 0;
    cursor.GetField(1, record, is_null, &code);
    return is_null ? 0 : code;
  }

  // Reads from the cursor's own current record, so it needs no buffer of the caller's and also
  // works after a step taken with a null buffer.
  static int32_t CurrentCode(const TDataCursor& cursor) { return CodeOf(cursor, cursor.CurrentRecord().data()); }

  // Starts at SetToBegin and reads until the first status other than kReadOK, so the cursor is
  // left at EOF, or wherever an error stopped it.
  static std::vector<int32_t> ReadForward(TDataCursor& cursor) {
    std::vector<int32_t> codes;
    std::vector<uint8_t> buffer(cursor.GetRecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == kReadOK) codes.push_back(CodeOf(cursor, buffer.data()));
    return codes;
  }

  // Reads from the end with GetPriorRecord and reverses the codes, so both directions compare with
  // the same Expected list.
  static std::vector<int32_t> ReadBackward(TDataCursor& cursor) {
    std::vector<int32_t> codes;
    std::vector<uint8_t> buffer(cursor.GetRecordSize());
    cursor.SetToEnd();
    while (cursor.GetPriorRecord(buffer.data()) == kReadOK) codes.push_back(CodeOf(cursor, buffer.data()));
    std::reverse(codes.begin(), codes.end());
    return codes;
  }

  // In a fresh table, codes 1..8 get slots 1..8 and increasing RecordIDs. The two Apples and the
  // two amounts of 20 give ties that RecordID settles.
  static std::vector<TRow> SampleRows() {
    return {{1, "Fig", 50},    {2, "Apple", 20}, {3, "Kiwi", 70},  {4, "Date", 20},
            {5, "Apple", 90},  {6, "Lime", 10},  {7, "Banana", 40}, {8, "Cherry", 60}};
  }

  TTestDatabase database_;
  // Shared by Append, Delete and ChangeAmount; tests that make other tables point it at the new
  // table.
  std::unique_ptr<TDataCursor> writer_;
  // Kept in append order, with the entries of deleted records still present but marked not live.
  std::vector<TModelRecord> model_;
};

// The four orders a table offers, for the tests that run in each.
struct TOrder {
  // Label passed to SCOPED_TRACE, so a failure names the order it happened in.
  const char* what;
  uint8_t index;
};
// Every test that loops over kOrders runs once in the primary, ByName, ByAmount and natural
// orders, on the same cursor.
constexpr TOrder kOrders[] = {
    {"primary", kPrimaryIndexSlot},
    {"secondary ascending", kByName},
    {"secondary descending", kByAmount},
    {"natural order", kNaturalOrder},
};

// ---------------------------------------------------------------------------
// Index selection
// ---------------------------------------------------------------------------

TEST_F(CursorNavigationTest, IndexesAreFoundByNumberAndByNameWithoutRegardToCase) {
  // Two indexes are counted for the two secondary ones defined; kTextIndexSlot still answers a
  // descriptor named kTextIndexName.
  auto cursor = database_.Open("Fruit");
  EXPECT_EQ(cursor->GetIndexCount(), 2);
  EXPECT_TRUE(cursor->HasRecordIDPrimaryIndex());
  EXPECT_EQ(cursor->GetIndexDesc(kByName).name, "ByName");
  EXPECT_EQ(cursor->GetIndexDesc(kByAmount).descending_flags[0], 1);
  EXPECT_EQ(cursor->GetIndexDesc(kTextIndexSlot).name, kTextIndexName);

  // The name matches in any case: "byamount" selects ByAmount.
  cursor->SetIndexName("byamount");
  EXPECT_EQ(cursor->CurrentIndexNumber(), kByAmount);
  EXPECT_EQ(cursor->CurrentIndex().name, "ByAmount");
  EXPECT_TRUE(cursor->CurrentIndex().any_descending);
  // On an index the bookmark is the key, so its size is the key size; natural order has a fixed
  // bookmark size.
  EXPECT_EQ(cursor->GetBookmarkSize(), cursor->CurrentIndex().key_size);
  // The primary index has the empty name.
  cursor->SetIndexName("");
  EXPECT_EQ(cursor->CurrentIndexNumber(), kPrimaryIndexSlot);
  cursor->SwitchToIndex(kNaturalOrder);
  EXPECT_TRUE(cursor->IsNaturalOrder());
  EXPECT_EQ(cursor->GetBookmarkSize(), kNaturalOrderBookmarkSize);
}

TEST_F(CursorNavigationTest, AnUnknownIndexIsRefusedAndTheCurrentOneKept) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  cursor->SetIndexName("ByName");
  // Third record by name: Apple 2, Apple 5, then Banana, code 7.
  cursor->SetToRecordNumber(3);
  const int32_t code = CurrentCode(*cursor);

  // The error context names both the index asked for and the table.
  const TEngineErrorContext error = ErrorContextOf([&] { cursor->SetIndexName("ByColour"); });
  EXPECT_EQ(error.code, VORLEK_INVALIDINDEXNAME);
  EXPECT_EQ(error.index, "ByColour");
  EXPECT_EQ(error.table, "Fruit");
  // Neither an index number past those defined nor kNoIndexSelected is taken.
  EXPECT_EQ(ErrorOf([&] { cursor->SwitchToIndex(7); }), VORLEK_INVALIDINDEXNAME);
  EXPECT_EQ(ErrorOf([&] { cursor->SwitchToIndex(kNoIndexSelected); }), VORLEK_INVALIDINDEXNAME);
  // After the refusals, the index, the current record and its number are all as they were.
  EXPECT_EQ(cursor->CurrentIndexNumber(), kByName);
  EXPECT_EQ(CurrentCode(*cursor), code);
  EXPECT_EQ(cursor->GetRecordNumber(), 3u);
}

TEST_F(CursorNavigationTest, SelectingTheCurrentIndexAgainChangesNothing) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  cursor->SetIndexName("ByName");
  // The cursor is at EOF after Lime, the last name, before the append.
  cursor->SetToEnd();
  // Another cursor appends: a refresh would move the cursor to the new end.
  Append({9, "Zucchini", 5});
  // The same index again, once by name in another case and once by number: neither call moves the
  // cursor, so it does not pick up Zucchini.
  cursor->SetIndexName("BYNAME");
  cursor->SwitchToIndex(kByName);
  EXPECT_TRUE(cursor->IsEOF());
  EXPECT_EQ(CurrentCode(*cursor), 6);  // Lime, the last record before the append
}

TEST_F(CursorNavigationTest, SwitchingTheIndexKeepsTheCurrentRecordAndDropsTheRange) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  // Records were appended in code order, so in the primary index record number n holds code n.
  for (const int32_t code : {7, 1, 5}) {
    cursor->SwitchToIndex(kPrimaryIndexSlot);
    // The cursor is placed through the primary index, and then each order in turn must keep that
    // record current, neither at BOF nor at EOF.
    cursor->SetToRecordNumber(static_cast<uint32_t>(code));
    ASSERT_EQ(CurrentCode(*cursor), code);
    for (const TOrder& order : kOrders) {
      SCOPED_TRACE(order.what);
      cursor->SwitchToIndex(order.index);
      EXPECT_EQ(CurrentCode(*cursor), code);
      EXPECT_FALSE(cursor->IsBOF() || cursor->IsEOF());
    }
  }
  cursor->SwitchToIndex(kByName);
  // A ByName key from "C", built as AKeyRangeLimitsTheView describes, set as the range start.
  const std::vector<uint8_t> start{1, 'C'};
  cursor->SetRangeStartKey(start.data(), static_cast<uint32_t>(start.size()));
  cursor->SetRangeActive();
  // Switching the index drops the range, so the whole ByAmount order is read.
  cursor->SwitchToIndex(kByAmount);
  EXPECT_FALSE(cursor->RangeActive());
  EXPECT_EQ(ReadForward(*cursor), Expected(kByAmount));
}

// ---------------------------------------------------------------------------
// Order of the records
// ---------------------------------------------------------------------------

TEST_F(CursorNavigationTest, EveryOrderReadsTheRecordsInKeyOrderBothWays) {
  AppendAll(SampleRows());
  // A deleted slot is taken again by the next append: natural order then
  // differs from the primary index.
  Delete(3);
  Append({9, "Grape", 30});
  auto cursor = database_.Open("Fruit");
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    EXPECT_EQ(ReadForward(*cursor), Expected(order.index));
    EXPECT_EQ(ReadBackward(*cursor), Expected(order.index));
    // Eight samples, less one deleted, plus one appended.
    EXPECT_EQ(cursor->GetRecordCount(), 8u);
  }
  EXPECT_NE(Expected(kNaturalOrder), Expected(kPrimaryIndexSlot));
}

TEST_F(CursorNavigationTest, ManyRecordsAcrossManyPagesFollowTheModel) {
  // Fixed seed: a failure names it.
  constexpr uint32_t kSeed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  std::mt19937 random(kSeed);
  const std::vector<std::string> names{"Apple", "Banana", "Cherry", "Date", "Elder", "Fig", "Grape"};
  // Seven names and amounts from 0 to 49 over 320 records give many ties, which RecordID must
  // settle across leaf boundaries.
  for (int32_t code = 1; code <= 320; ++code)
    Append({code, names[random() % names.size()], static_cast<int32_t>(random() % 50)});
  // Deletes codes 3, 8, ..., 318: 64 records, leaving 256 with free slots spread through the file.
  for (int32_t code = 3; code <= 320; code += 5) Delete(code);
  auto cursor = database_.Open("Fruit");
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    const std::vector<int32_t> expected = Expected(order.index);
    ASSERT_EQ(ReadForward(*cursor), expected);
    ASSERT_EQ(ReadBackward(*cursor), expected);
    ASSERT_EQ(cursor->GetRecordCount(), expected.size());
    for (int probe = 0; probe < 20; ++probe) {
      // n runs from 1 to the count, so expected[n - 1] is always inside the list.
      const auto n = static_cast<uint32_t>(1 + random() % expected.size());
      // Natural order is left out of this step because there the record number is the slot (see
      // InNaturalOrderTheRecordNumberIsTheSlot), and freed slots separate slots from positions.
      if (order.index != kNaturalOrder) {
        ASSERT_TRUE(cursor->SetToRecordNumber(n));
        ASSERT_EQ(CurrentCode(*cursor), expected[n - 1]);
        ASSERT_EQ(cursor->GetRecordNumber(), n);
      }
      cursor->SetToBegin();
      // From the start, MoveBy(n) lands on the nth record, whose code is expected[n - 1].
      cursor->MoveBy(static_cast<int32_t>(n));
      ASSERT_EQ(CurrentCode(*cursor), expected[n - 1]);
      std::vector<uint8_t> bookmark(cursor->GetBookmarkSize());
      cursor->GetBookmark(bookmark.data());
      cursor->SetToEnd();
      // The bookmark leads back from the far end to the same record.
      ASSERT_TRUE(cursor->SetToBookmark(bookmark.data(), false, false));
      ASSERT_EQ(CurrentCode(*cursor), expected[n - 1]);
      // back is below n, so the index n - 1 - back never goes below zero.
      const auto back = static_cast<int32_t>(random() % n);
      cursor->MoveBy(-back);
      ASSERT_EQ(CurrentCode(*cursor), expected[n - 1 - static_cast<uint32_t>(back)]);
    }
  }
}

// ---------------------------------------------------------------------------
// Beginning, end and status words
// ---------------------------------------------------------------------------

TEST_F(CursorNavigationTest, BeginningAndEndSetBofAndEofAroundTheRecords) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  // Filled with 0xAB so that the test can see a read at an end zero the caller's buffer.
  std::vector<uint8_t> buffer(cursor->GetRecordSize(), 0xAB);
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    const std::vector<int32_t> expected = Expected(order.index);

    cursor->SetToBegin();
    EXPECT_TRUE(cursor->IsBOF());
    EXPECT_FALSE(cursor->IsEOF());
    // A prior read at BOF reports kReadBOF and leaves the buffer all zero.
    EXPECT_EQ(cursor->GetPriorRecord(buffer.data()), kReadBOF);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(cursor->GetNextRecord(buffer.data()), kReadOK);
    EXPECT_EQ(CodeOf(*cursor, buffer.data()), expected.front());
    EXPECT_EQ(cursor->GetRecordNumber(), 1u);

    cursor->SetToEnd();
    EXPECT_TRUE(cursor->IsEOF());
    EXPECT_FALSE(cursor->IsBOF());
    // At the end the next read keeps answering EOF.
    EXPECT_EQ(cursor->GetNextRecord(buffer.data()), kReadEOF);
    // A null buffer is accepted; only the cursor's position and status change.
    EXPECT_EQ(cursor->GetNextRecord(nullptr), kReadEOF);
    EXPECT_TRUE(cursor->IsEOF());
    // From EOF, one prior read gives the last record.
    EXPECT_EQ(cursor->GetPriorRecord(buffer.data()), kReadOK);
    EXPECT_EQ(CodeOf(*cursor, buffer.data()), expected.back());
    // A second prior read with a null buffer moves on to the second-to-last record, which
    // CurrentCode reads from the cursor itself.
    EXPECT_EQ(cursor->GetPriorRecord(nullptr), kReadOK);
    EXPECT_EQ(CurrentCode(*cursor), expected[expected.size() - 2]);
  }
}

TEST_F(CursorNavigationTest, AnEmptyTableHasNoCurrentRecord) {
  auto cursor = database_.Open("Fruit");
  std::vector<uint8_t> buffer(cursor->GetRecordSize(), 0xAB);
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    cursor->SetToBegin();
    // In an empty table the begin is also the end, so BOF and EOF both hold.
    EXPECT_TRUE(cursor->IsBOF() && cursor->IsEOF());
    EXPECT_EQ(cursor->GetNextRecord(buffer.data()), kReadEOF);
    // Here the EOF read, not a BOF read, zeroes the buffer filled with 0xAB.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(cursor->GetPriorRecord(buffer.data()), kReadBOF);
    EXPECT_EQ(cursor->GetCurrentRecord(buffer.data(), false), kReadNoCurrentRecord);
    cursor->SetToEnd();
    EXPECT_TRUE(cursor->IsBOF() && cursor->IsEOF());
    EXPECT_EQ(cursor->GetRecordCount(), 0u);
    // With no records, both the record number and the physical record number are 0.
    EXPECT_EQ(cursor->GetRecordNumber(), 0u);
    EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 0u);
    EXPECT_FALSE(cursor->SetToRecordNumber(1));
    // MoveBy in an empty table leaves the cursor at both ends.
    cursor->MoveBy(3);
    EXPECT_TRUE(cursor->IsBOF() && cursor->IsEOF());
  }
}

TEST_F(CursorNavigationTest, DeletingEveryRecordLeavesNoCurrentRecord) {
  AppendAll({{1, "Fig", 50}, {2, "Apple", 20}});
  auto cursor = database_.Open("Fruit");
  // Each order reads its first record once, so the cursor has had a current record in every order
  // before the records go.
  for (const TOrder& order : kOrders) {
    cursor->SwitchToIndex(order.index);
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(nullptr), kReadOK);
  }
  Delete(1);
  Delete(2);
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    cursor->SetToBegin();
    // With both records deleted, every order now finds nothing from its start.
    EXPECT_EQ(cursor->GetNextRecord(nullptr), kReadEOF);
    EXPECT_TRUE(cursor->IsBOF() && cursor->IsEOF());
  }
}

// A table a DELETE emptied keeps its slots, every one free: a natural-order
// cursor finds it empty (standing on a record when the records went, and at
// either end) without reading those slots one by one.
TEST_F(CursorNavigationTest, AnEmptiedTableIsFoundEmptyWithoutReadingItsFreeSlots) {
  constexpr int32_t kRecords = 300;
  // Every record is named Fig with amount equal to its code; only the slots matter here.
  for (int32_t code = 1; code <= kRecords; ++code) Append({code, "Fig", code});
  auto cursor = database_.Open("Fruit");
  cursor->SwitchToIndex(kNaturalOrder);
  // The cursor stands on the record in slot 150 when every record is deleted.
  ASSERT_TRUE(cursor->SetToRecordNumber(kRecords / 2));
  for (int32_t code = 1; code <= kRecords; ++code) Delete(code);
  TDataFile& data = cursor->Table().DataFile();
  // With the data buffers freed, bytes_read counts what the three reads below fetch from the file.
  data.FreeAllBuffers();
  const uint64_t before = data.Counters().bytes_read;
  EXPECT_EQ(cursor->GetNextRecord(nullptr), kReadEOF);
  EXPECT_TRUE(cursor->IsBOF() && cursor->IsEOF());
  cursor->SetToBegin();
  EXPECT_EQ(cursor->GetNextRecord(nullptr), kReadEOF);
  cursor->SetToEnd();
  EXPECT_EQ(cursor->GetPriorRecord(nullptr), kReadBOF);
  EXPECT_LE(data.Counters().bytes_read - before, uint64_t{4} * data.DiskSize());
  // Appended again, a record is found as before.
  Append({kRecords + 1, "Kiwi", 1});
  EXPECT_EQ(ReadForward(*cursor), std::vector<int32_t>{kRecords + 1});
}

// ---------------------------------------------------------------------------
// Moving by n, record numbers, bookmarks
// ---------------------------------------------------------------------------

TEST_F(CursorNavigationTest, MovingByNStopsAtTheEndsWithBofOrEof) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    const std::vector<int32_t> expected = Expected(order.index);
    cursor->SetToBegin();
    // From the start, 3 steps land on expected[2], and 0 steps stay there.
    cursor->MoveBy(3);
    EXPECT_EQ(CurrentCode(*cursor), expected[2]);
    cursor->MoveBy(0);
    EXPECT_EQ(CurrentCode(*cursor), expected[2]);
    cursor->MoveBy(2);
    EXPECT_EQ(CurrentCode(*cursor), expected[4]);
    // From expected[4], 4 steps back land on expected[0], which is a record, not BOF.
    cursor->MoveBy(-4);
    EXPECT_EQ(CurrentCode(*cursor), expected[0]);
    EXPECT_FALSE(cursor->IsBOF());
    // Past an end: the cursor stays on the last record it reached.
    cursor->MoveBy(100);
    EXPECT_TRUE(cursor->IsEOF());
    EXPECT_EQ(CurrentCode(*cursor), expected.back());
    cursor->MoveBy(-1);
    EXPECT_EQ(CurrentCode(*cursor), expected.back());
    cursor->MoveBy(-100);
    EXPECT_TRUE(cursor->IsBOF());
    EXPECT_EQ(CurrentCode(*cursor), expected.front());
    cursor->MoveBy(1);
    EXPECT_EQ(CurrentCode(*cursor), expected.front());
  }
}

TEST_F(CursorNavigationTest, RecordNumbersPositionOnTheNthRecordOfTheView) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    const std::vector<int32_t> expected = Expected(order.index);
    for (uint32_t n = 1; n <= expected.size(); ++n) {
      // Every position from 1 to the count is reachable by number, and GetRecordNumber gives the
      // same n back.
      ASSERT_TRUE(cursor->SetToRecordNumber(n));
      EXPECT_EQ(CurrentCode(*cursor), expected[n - 1]);
      EXPECT_EQ(cursor->GetRecordNumber(), n);
    }
    // One past the count fails and leaves EOF; 0 fails and leaves BOF.
    EXPECT_FALSE(cursor->SetToRecordNumber(static_cast<uint32_t>(expected.size() + 1)));
    EXPECT_TRUE(cursor->IsEOF());
    EXPECT_FALSE(cursor->SetToRecordNumber(0));
    EXPECT_TRUE(cursor->IsBOF());
  }
}

TEST_F(CursorNavigationTest, InNaturalOrderTheRecordNumberIsTheSlot) {
  AppendAll(SampleRows());
  Delete(3);
  auto cursor = database_.Open("Fruit");
  cursor->SwitchToIndex(kNaturalOrder);
  // Slot 3 is free: the cursor settles on slot 4, which is not record 3.
  EXPECT_FALSE(cursor->SetToRecordNumber(3));
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 4u);
  EXPECT_EQ(CurrentCode(*cursor), 4);
  // A slot past the last one (99, with 8 slots) settles on slot 8.
  cursor->SetToPhysicalRecord(99);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 8u);
  cursor->ReadPhysicalRecord(2);
  EXPECT_EQ(CurrentCode(*cursor), 2);
  // Reading slot 9, past the last slot, leaves no current record.
  cursor->ReadPhysicalRecord(9);
  EXPECT_TRUE(cursor->IsBOF() && cursor->IsEOF());
}

TEST_F(CursorNavigationTest, ABookmarkLeadsBackToItsRecordInEveryOrder) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    // Bookmarks are taken in forward order and then used in reverse, so each lookup starts away
    // from the record it seeks.
    std::vector<std::vector<uint8_t>> bookmarks;
    std::vector<int32_t> codes;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(nullptr) == kReadOK) {
      bookmarks.emplace_back(cursor->GetBookmarkSize());
      cursor->GetBookmark(bookmarks.back().data());
      codes.push_back(CurrentCode(*cursor));
    }
    for (size_t i = bookmarks.size(); i-- > 0;) {
      EXPECT_TRUE(cursor->SetToBookmark(bookmarks[i].data(), false, false));
      EXPECT_EQ(CurrentCode(*cursor), codes[i]);
      std::vector<uint8_t> again(cursor->GetBookmarkSize());
      cursor->GetBookmark(again.data());
      // A bookmark taken again on the same record compares equal to the one taken first.
      EXPECT_EQ(cursor->CompareBookmarks(again.data(), bookmarks[i].data()), 0);
    }
  }
}

TEST_F(CursorNavigationTest, ABookmarkOfADeletedRecordFindsTheNextOne) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  // Each order deletes one more record; Expected is recomputed from the model at every pass, so
  // the later passes still agree with the table.
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    const std::vector<int32_t> expected = Expected(order.index);
    cursor->SetToBegin();
    // Four steps from the start land on expected[3], which is then deleted under the bookmark.
    cursor->MoveBy(4);
    ASSERT_EQ(CurrentCode(*cursor), expected[3]);
    std::vector<uint8_t> bookmark(cursor->GetBookmarkSize());
    cursor->GetBookmark(bookmark.data());
    Delete(expected[3]);
    // The bookmark's record is gone: the call reports failure but lands on the record after it,
    // expected[4].
    EXPECT_FALSE(cursor->SetToBookmark(bookmark.data(), false, false));
    EXPECT_EQ(CurrentCode(*cursor), expected[4]);
    cursor->SetToBegin();
    // With true as the second argument, the same landing is reported as success.
    EXPECT_TRUE(cursor->SetToBookmark(bookmark.data(), true, false));
    EXPECT_EQ(CurrentCode(*cursor), expected[4]);
  }
}

// ---------------------------------------------------------------------------
// Key range
// ---------------------------------------------------------------------------

TEST_F(CursorNavigationTest, AKeyRangeLimitsTheView) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  cursor->SetIndexName("ByName");
  // Keys of ByName: a null byte and the text (partial keys compare only
  // their own length).
  auto key_of = [](const std::string& text) {
    std::vector<uint8_t> key(1 + text.size());
    key[0] = 1;
    std::memcpy(key.data() + 1, text.data(), text.size());
    return key;
  };
  struct TCase {
    const char* what;
    std::string start;  // empty: open
    std::string end;    // empty: open
    bool exclusive;
    std::vector<int32_t> codes;
  };
  // Worked cases on the ByName order 2, 5, 7, 8, 4, 1, 3, 6 (Apple, Apple, Banana, Cherry, Date,
  // Fig, Kiwi, Lime). "B" to "Date" takes Banana, Cherry and Date. The end "C" compares only one
  // letter, so Cherry stays inside. Exclusive "Apple" to "Date" drops both Apples and Date. A
  // start after the end leaves nothing.
  const std::vector<TCase> cases{
      {"closed range", "B", "Date", false, {7, 8, 4}},
      {"prefix end takes every key it begins", "Apple", "C", false, {2, 5, 7, 8}},
      {"open end lies beyond every key", "Fig", "", false, {1, 3, 6}},
      {"open start", "", "Banana", false, {2, 5, 7}},
      {"exclusive ends", "Apple", "Date", true, {7, 8}},
      {"no key inside", "G", "H", false, {}},
      {"start after end", "Lime", "Apple", false, {}},
  };
  for (const TCase& range : cases) {
    SCOPED_TRACE(range.what);
    const std::vector<uint8_t> start = key_of(range.start);
    const std::vector<uint8_t> end = key_of(range.end);
    cursor->SetRangeStartKey(range.start.empty() ? nullptr : start.data(), static_cast<uint32_t>(start.size()));
    cursor->SetRangeEndKey(range.end.empty() ? nullptr : end.data(), static_cast<uint32_t>(end.size()));
    // The argument makes both ends exclusive when true.
    cursor->SetRangeActive(range.exclusive);
    EXPECT_EQ(ReadForward(*cursor), range.codes);
    EXPECT_EQ(ReadBackward(*cursor), range.codes);
    // The count, record numbers and both scans all see only the records inside the range.
    EXPECT_EQ(cursor->GetRecordCount(), range.codes.size());
    for (uint32_t n = 1; n <= range.codes.size(); ++n) {
      EXPECT_TRUE(cursor->SetToRecordNumber(n));
      EXPECT_EQ(CurrentCode(*cursor), range.codes[n - 1]);
      EXPECT_EQ(cursor->GetRecordNumber(), n);
    }
    EXPECT_FALSE(cursor->SetToRecordNumber(static_cast<uint32_t>(range.codes.size() + 1)));
  }
  // With the range keys cleared, the whole ByName order comes back.
  cursor->ClearRangeKeys();
  EXPECT_EQ(ReadForward(*cursor), Expected(kByName));
}

// ---------------------------------------------------------------------------
// The filters' bitmap
// ---------------------------------------------------------------------------

// An active filter as far as navigation sees one: its bitmap is handed to the
// cursor as the combined bitmap.
class TActiveFilter final : public TCursorFilter {
 public:
  // An active, non-callback filter, so navigation uses whatever bitmap SetVisibleRecords hands
  // over; the callback and rebuild methods do nothing.
  bool IsCallbackFilter() const override { return false; }
  bool IsActive() const override { return true; }
  void SetCallbackData(void*) override {}
  void RebuildBitmap() override {}
  uint8_t CallCallback(const uint8_t*, uint32_t, uint32_t) override { return 1; }
};

TEST_F(CursorNavigationTest, RecordsWhoseBitIsClearArePassedOver) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  cursor->AddCursorFilter(std::make_unique<TActiveFilter>());
  // Codes 1..8 lie in slots 1..8: the even ones pass.
  TRecordsBitmap even(8);
  for (uint32_t n = 2; n <= 8; n += 2) even.SetBit(n);
  // The model is made to mark only even codes live, so Expected lists what the bitmap passes; from
  // here on it no longer matches what the table stores.
  for (auto& entry : model_) entry.live = entry.row.code % 2 == 0;
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    // The bitmap is handed over again after each switch of order.
    cursor->SetVisibleRecords(even);
    const std::vector<int32_t> expected = Expected(order.index);
    EXPECT_EQ(ReadForward(*cursor), expected);
    EXPECT_EQ(ReadBackward(*cursor), expected);
    EXPECT_EQ(cursor->GetRecordCount(), 4u);
    cursor->SetToBegin();
    cursor->MoveBy(3);
    EXPECT_EQ(CurrentCode(*cursor), expected[2]);
    // From the third of four visible records, 5 steps pass the end, and the cursor stops on the
    // last visible one with EOF.
    cursor->MoveBy(5);
    EXPECT_TRUE(cursor->IsEOF());
    EXPECT_EQ(CurrentCode(*cursor), expected.back());
  }
  // A filter that passes nothing leaves no current record.
  cursor->SetVisibleRecords(TRecordsBitmap(8));
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    cursor->SetVisibleRecords(TRecordsBitmap(8));
    cursor->SetToBegin();
    EXPECT_TRUE(cursor->IsBOF() && cursor->IsEOF());
    EXPECT_EQ(cursor->GetNextRecord(nullptr), kReadEOF);
    EXPECT_EQ(cursor->GetRecordCount(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Other cursors and other users
// ---------------------------------------------------------------------------

TEST_F(CursorNavigationTest, ARecordDeletedUnderTheCursorIsNotPassedOver) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  for (const TOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    cursor->SwitchToIndex(order.index);
    const std::vector<int32_t> expected = Expected(order.index);
    cursor->SetToBegin();
    // The cursor stands on expected[2], which is deleted by the writer before the next read.
    cursor->MoveBy(3);
    Delete(expected[2]);
    // Forward the next record is the one after the deleted one, backward
    // the one before it.
    EXPECT_EQ(cursor->GetNextRecord(nullptr), kReadOK);
    EXPECT_EQ(CurrentCode(*cursor), expected[3]);
    Delete(expected[3]);
    // With expected[2] and expected[3] both gone, the prior read gives expected[1].
    EXPECT_EQ(cursor->GetPriorRecord(nullptr), kReadOK);
    EXPECT_EQ(CurrentCode(*cursor), expected[1]);
    // Once the record in the lost one's place was read as the current one,
    // the next read leaves it.
    Delete(expected[1]);
    std::vector<uint8_t> buffer(cursor->GetRecordSize());
    // With expected[1] now deleted as well, the current read gives the nearest live record that
    // follows it, expected[4], and the next read moves on to expected[5].
    EXPECT_EQ(cursor->GetCurrentRecord(buffer.data(), false), kReadOK);
    EXPECT_EQ(CodeOf(*cursor, buffer.data()), expected[4]);
    EXPECT_EQ(cursor->GetNextRecord(nullptr), kReadOK);
    EXPECT_EQ(CurrentCode(*cursor), expected[5]);
    // Bring the table back to the eight sample rows for the next order.
    for (const int32_t code : {expected[1], expected[2], expected[3]}) {
      // Sample codes run 1..8 in order, so the row of code c is element c - 1.
      TRow row = SampleRows()[static_cast<size_t>(code - 1)];
      row.code = code;
      Append(row);
    }
  }
}

TEST_F(CursorNavigationTest, RecordsAddedByAnotherCursorAreSeenAtTheNextRead) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  cursor->SwitchToIndex(kByAmount);
  // Lime (amount 10) is the last record by descending amount; the cursor stands on it.
  cursor->SetToEnd();
  ASSERT_EQ(cursor->GetPriorRecord(nullptr), kReadOK);
  ASSERT_EQ(CurrentCode(*cursor), 6);  // Lime, the smallest amount
  // Zucchini's amount of 5 sorts after Lime, and the next read by the other cursor finds it.
  Append({9, "Zucchini", 5});
  EXPECT_EQ(cursor->GetNextRecord(nullptr), kReadOK);
  EXPECT_EQ(CurrentCode(*cursor), 9);
  EXPECT_EQ(cursor->GetRecordCount(), 9u);
  // A change of a key moves the record within the order.
  ChangeAmount(9, 95);
  EXPECT_EQ(ReadForward(*cursor), Expected(kByAmount));
  EXPECT_EQ(Expected(kByAmount).front(), 9);
}

// A scan that stays on one leaf takes the leaf's entries from a copy made
// once, not from the index cache at every step; a change another cursor
// makes on that leaf between two steps is seen at the next step all the
// same, in every index order, both ways.
TEST_F(CursorNavigationTest, StepsAlongALeafAskTheCacheNothingAndStillSeeEveryChange) {
  enum class TChange { Delete, Insert, MoveKey };
  struct TCase {
    const char* what;
    TChange change;
  };
  constexpr TCase kCases[] = {
      {"the next record deleted", TChange::Delete},
      {"a record inserted", TChange::Insert},
      {"the next record's amount changed", TChange::MoveKey},
  };
  // 7 and 11 share no factor with 24, so code * 7 % 24 and code * 11 % 24 each give every value
  // 0..23 exactly once: names and amounts are all distinct, with no ties. Code 1, for example,
  // gets name N107 and amount 11.
  constexpr int32_t kRows = 24;  // one leaf of each index
  constexpr size_t kStepsBefore = 6;
  int tables = 0;
  for (const TCase& change : kCases) {
    for (const bool forward : {true, false}) {
      for (const uint8_t index : {kPrimaryIndexSlot, kByName, kByAmount}) {
        SCOPED_TRACE(std::string(change.what) + (forward ? ", forward" : ", backward") + ", index " +
                     std::to_string(index));
        // A fresh table for each case.
        const std::string name = "Leaf" + std::to_string(++tables);
        // 3 changes × 2 directions × 3 indexes give 18 tables, each new one filled with the same
        // 24 rows.
        database_.CreateTable(name, FruitTable());
        // The writer and the model are pointed at the new table, so Append, Delete and
        // ChangeAmount act on it.
        writer_ = database_.Open(name);
        model_.clear();
        for (int32_t code = 1; code <= kRows; ++code)
          Append({code, "N" + std::to_string(100 + code * 7 % kRows), code * 11 % kRows});
        auto cursor = database_.Open(name);
        cursor->SwitchToIndex(index);
        std::vector<int32_t> before = Expected(index);
        if (!forward) std::reverse(before.begin(), before.end());
        std::vector<int32_t> read;
        auto step = [&] {
          const TReadStatus status = forward ? cursor->GetNextRecord(nullptr) : cursor->GetPriorRecord(nullptr);
          if (status == kReadOK) read.push_back(CurrentCode(*cursor));
          return status == kReadOK;
        };
        forward ? cursor->SetToBegin() : cursor->SetToEnd();
        // The first three steps may load the leaf; the counters are taken only after them.
        for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(step());
        const TCacheCounters& pages = cursor->Table().IndexFile().Counters();
        const uint64_t asked = pages.requests_served + pages.read_requests;
        // Steps four to six stay on the same leaf and must not raise the index cache's request
        // counters.
        for (size_t i = 3; i < kStepsBefore; ++i) ASSERT_TRUE(step());
        EXPECT_EQ(pages.requests_served + pages.read_requests, asked) << "a step along the leaf asked the cache";
        ASSERT_EQ(read, std::vector<int32_t>(before.begin(), before.begin() + kStepsBefore));

        // The record the seventh step would read; the change is made at it, after six steps have
        // been read.
        const int32_t next = before[kStepsBefore];
        switch (change.change) {
          case TChange::Delete:
            Delete(next);
            break;
          case TChange::Insert:
            // The new record copies next's name and amount, so in ByName and ByAmount it ties with
            // next and sorts after it by its larger RecordID; in the primary index it goes to the
            // end.
            Append({kRows + 1, "N" + std::to_string(100 + next * 7 % kRows), next * 11 % kRows});
            break;
          case TChange::MoveKey:
            // In descending ByAmount, 1000 sorts first, behind a forward scan, and -1000 sorts
            // last, behind a backward scan, so the moved record is not read again; for the other
            // indexes amount is no key and the order does not change.
            ChangeAmount(next, forward ? 1000 : -1000);
            break;
        }
        while (step()) {
        }
        // What follows the current record in the new order.
        std::vector<int32_t> after = Expected(index);
        if (!forward) std::reverse(after.begin(), after.end());
        // The last record read before the change, located in the order as it is after the change.
        const auto current = std::find(after.begin(), after.end(), before[kStepsBefore - 1]);
        ASSERT_NE(current, after.end());
        // The six records read before, followed by everything after that record in the new order,
        // is what the scan must have read.
        std::vector<int32_t> expected(before.begin(), before.begin() + kStepsBefore);
        expected.insert(expected.end(), current + 1, after.end());
        EXPECT_EQ(read, expected);
      }
    }
  }
}

// A cursor set to the start of an index again takes the first entry its last
// search from the start found, without asking the cache; a change another
// cursor makes to the start of the order is seen at the next start all the
// same, in every index order.
TEST_F(CursorNavigationTest, TheStartOfAnOrderIsFoundOnceAndStillSeesEveryChange) {
  enum class TChange { DeleteFirst, InsertFirst, MoveKeyFirst };
  struct TCase {
    const char* what;
    TChange change;
  };
  constexpr TCase kCases[] = {
      {"the first record deleted", TChange::DeleteFirst},
      {"a record inserted before the first", TChange::InsertFirst},
      {"a record's amount moved to the start", TChange::MoveKeyFirst},
  };
  int tables = 0;
  for (const TCase& change : kCases) {
    for (const uint8_t index : {kPrimaryIndexSlot, kByName, kByAmount}) {
      SCOPED_TRACE(std::string(change.what) + ", index " + std::to_string(index));
      const std::string name = "Start" + std::to_string(++tables);
      database_.CreateTable(name, FruitTable());
      writer_ = database_.Open(name);
      model_.clear();
      AppendAll(SampleRows());
      auto cursor = database_.Open(name);
      cursor->SwitchToIndex(index);
      ASSERT_EQ(ReadForward(*cursor), Expected(index));
      // The first SetToBegin searches the start; the second, with nothing changed in between, must
      // take it without a cache request.
      cursor->SetToBegin();
      const TCacheCounters& pages = cursor->Table().IndexFile().Counters();
      const uint64_t asked = pages.requests_served + pages.read_requests;
      cursor->SetToBegin();
      EXPECT_EQ(pages.requests_served + pages.read_requests, asked) << "the start was searched again";
      EXPECT_EQ(CurrentCode(*cursor), Expected(index).front());

      const std::vector<int32_t> before = Expected(index);
      switch (change.change) {
        case TChange::DeleteFirst:
          Delete(before.front());
          break;
        case TChange::InsertFirst:
          // Sorts first by name and by amount; last by RecordID.
          Append({9, "Aaa", 1000});
          break;
        case TChange::MoveKeyFirst:
          // The last record's amount, 2000, puts it first in ByAmount; the order of the other
          // indexes does not change.
          ChangeAmount(before.back(), 2000);
          break;
      }
      cursor->SetToBegin();
      EXPECT_EQ(CurrentCode(*cursor), Expected(index).front());
      EXPECT_EQ(ReadForward(*cursor), Expected(index));
    }
  }
}

// An exclusive cursor set to its start, set there again and stepped once
// (an answer set to its start by its statement, then read by its reader)
// searches its first entry and loads its first record once. Its own edits
// in between, a range set and another order are seen all the same.
TEST_F(CursorNavigationTest, AnExclusiveCursorKeepsItsStartUntilSomethingMovesIt) {
  database_.CreateTable("Solo", FruitTable());
  // Opened exclusively; this cursor makes every change itself, with no writer_ in between.
  auto cursor = database_.Open("Solo", true);
  for (const TRow& row : SampleRows()) {
    std::vector<uint8_t> record = MakeRecord(row);
    cursor->AppendRecord(record.data());
  }
  cursor->SwitchToIndex(kByName);
  std::vector<uint8_t> buffer(cursor->GetRecordSize());
  const auto amount_of = [&] {
    bool is_null = true;
    int32_t amount = 0;
    cursor->GetField(3, buffer.data(), is_null, &amount);
    return amount;
  };
  // The code and amount of the first record read from the start.
  const auto first = [&] {
    cursor->SetToBegin();
    EXPECT_EQ(cursor->GetNextRecord(buffer.data()), kReadOK);
    return std::pair{CodeOf(*cursor, buffer.data()), amount_of()};
  };
  const auto asked = [&] {
    const TCacheCounters& pages = cursor->Table().IndexFile().Counters();
    const TCacheCounters& records = cursor->Table().DataFile().Counters();
    return pages.requests_served + pages.read_requests + records.requests_served + records.read_requests;
  };
  cursor->SetToBegin();
  const uint64_t before = asked();
  // By name, the first record is the first Apple: code 2, amount 20. Setting the start again and
  // reading it must not raise the cache counters of either file.
  EXPECT_EQ(first(), (std::pair{2, 20}));
  EXPECT_EQ(asked(), before) << "the start was searched or its record loaded again";

  // Its amount changed (not a key of this order).
  PutAmount(*cursor, buffer, 33);
  // Amount is not a ByName key, so the record stays first and is read back with 33.
  cursor->ModifyRecord(buffer.data());
  EXPECT_EQ(first(), (std::pair{2, 33}));
  // A record that sorts first, appended, then deleted.
  std::vector<uint8_t> record = MakeRecord({9, "Aaa", 1});
  cursor->AppendRecord(record.data());
  EXPECT_EQ(first(), (std::pair{9, 1}));
  // buffer still holds Aaa, read by first(), so this deletes it and Apple 2 is first again.
  cursor->DeleteRecord(buffer.data());
  EXPECT_EQ(first(), (std::pair{2, 33}));
  // A range from "C" set after the start was kept.
  cursor->SetToBegin();
  const std::vector<uint8_t> from{1, 'C'};
  cursor->SetRangeStartKey(from.data(), static_cast<uint32_t>(from.size()));
  cursor->SetRangeEndKey(nullptr, 0);
  // With a range from "C", the first record read is Cherry, code 8, rather than the start kept
  // before.
  cursor->SetRangeActive(false);
  ASSERT_EQ(cursor->GetNextRecord(buffer.data()), kReadOK);
  EXPECT_EQ(CodeOf(*cursor, buffer.data()), 8);
  cursor->ClearRangeKeys();
  // Another order chosen after the start was kept.
  cursor->SetToBegin();
  cursor->SwitchToIndex(kByAmount);
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(buffer.data()), kReadOK);
  // In ByAmount the first record is code 5, with the largest amount, 90.
  EXPECT_EQ(CodeOf(*cursor, buffer.data()), 5);
  // Inside a transaction, an edit the cache alone holds.
  cursor->SwitchToIndex(kByName);
  EXPECT_EQ(first(), (std::pair{2, 33}));
  // Inside the transaction the edit to 44 is seen from the start; after the rollback the stored
  // amount, 33, is read again.
  StartTransaction(database_.Directory(), {});
  PutAmount(*cursor, buffer, 44);
  cursor->ModifyRecord(buffer.data());
  EXPECT_EQ(first(), (std::pair{2, 44}));
  RollbackTransaction(database_.Directory());
  EXPECT_EQ(first(), (std::pair{2, 33}));
  // Past the first of several records the next step reads the second.
  ASSERT_EQ(cursor->GetNextRecord(buffer.data()), kReadOK);
  EXPECT_EQ(CodeOf(*cursor, buffer.data()), 5);
}

// Past a table's only record, the step from the start that an exclusive
// cursor kept finds the end without asking the caches; the record stays the
// current one, and a step back reads it.
TEST_F(CursorNavigationTest, AnExclusiveCursorFindsTheEndPastATablesOnlyRecord) {
  database_.CreateTable("Single", FruitTable());
  auto cursor = database_.Open("Single", true);
  std::vector<uint8_t> record = MakeRecord({4, "Date", 20});
  cursor->AppendRecord(record.data());
  std::vector<uint8_t> buffer(cursor->GetRecordSize());
  // Checked in the primary index and in ByName.
  for (const uint8_t index : {kPrimaryIndexSlot, kByName}) {
    SCOPED_TRACE(static_cast<int>(index));
    cursor->SwitchToIndex(index);
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(buffer.data()), kReadOK);
    EXPECT_EQ(CodeOf(*cursor, buffer.data()), 4);
    const TCacheCounters& pages = cursor->Table().IndexFile().Counters();
    const uint64_t asked = pages.requests_served + pages.read_requests;
    // The step past the only record reports EOF without a cache request, and the record stays
    // current.
    EXPECT_EQ(cursor->GetNextRecord(buffer.data()), kReadEOF);
    EXPECT_EQ(pages.requests_served + pages.read_requests, asked) << "the end was searched";
    EXPECT_TRUE(cursor->IsEOF());
    EXPECT_EQ(CurrentCode(*cursor), 4);
    EXPECT_EQ(cursor->GetNextRecord(buffer.data()), kReadEOF);
    // From there, one step back reads the same record.
    ASSERT_EQ(cursor->GetPriorRecord(buffer.data()), kReadOK);
    EXPECT_EQ(CodeOf(*cursor, buffer.data()), 4);
  }
}

TEST_F(CursorNavigationTest, AnotherUsersChangesAreSeenUnderStrictChangeDetection) {
  AppendAll(SampleRows());
  // A second user on the same database, with strict change detection on its session, reads the
  // table that writer_ changes.
  TTestDatabase other_user(database_);
  other_user.Session().SetStrictChangeDetection(true);
  auto cursor = other_user.Open("Fruit");
  cursor->SwitchToIndex(kByName);
  EXPECT_EQ(ReadForward(*cursor), Expected(kByName));
  // Record 2 by name is code 5, the second Apple; it is deleted under the cursor, and Zucchini is
  // appended at the end of the name order.
  cursor->SetToRecordNumber(2);
  Delete(Expected(kByName)[1]);
  Append({9, "Zucchini", 5});
  EXPECT_EQ(cursor->GetNextRecord(nullptr), kReadOK);
  // The next read gives the record now second by name, Banana, code 7.
  EXPECT_EQ(CurrentCode(*cursor), Expected(kByName)[1]);
  EXPECT_EQ(ReadForward(*cursor), Expected(kByName));
  // 8 records again: one deleted, one appended.
  EXPECT_EQ(cursor->GetRecordCount(), 8u);
}

// ---------------------------------------------------------------------------
// Read-ahead sizing
// ---------------------------------------------------------------------------

TEST_F(CursorNavigationTest, TheReadAheadCountsTheRecordsThatFollow) {
  AppendAll(SampleRows());
  auto cursor = database_.Open("Fruit");
  cursor->SwitchToIndex(kNaturalOrder);
  // In natural order at slot 3, 5 slots follow (4 to 8). A limit of 2 caps the count at 2, and
  // backward 2 slots precede (1 and 2).
  cursor->SetToRecordNumber(3);
  EXPECT_EQ(cursor->CountKeysBetween(100, kReadForward), 5u);
  EXPECT_EQ(cursor->CountKeysBetween(2, kReadForward), 2u);
  EXPECT_EQ(cursor->CountKeysBetween(100, kReadBackward), 2u);
  // In the primary index the records of consecutive keys lie in consecutive
  // slots.
  cursor->SwitchToIndex(kPrimaryIndexSlot);
  cursor->SetToRecordNumber(3);
  // Consecutive RecordIDs lie in consecutive slots here, so 5 keys follow record 3 in the primary
  // index too.
  EXPECT_EQ(cursor->CountKeysBetween(100, kReadForward), 5u);
  EXPECT_GE(cursor->CursorReadAhead(kReadForward), 1u);
}

// Records stored in another order than the index's are read ahead by the
// leaf's entries: after a cold read by name the records of the next keys are
// in the cache, and a whole scan still reads every record as stored.
TEST_F(CursorNavigationTest, AScanInAnotherOrderThanTheFilesReadsTheLeafsRecordsAhead) {
  // Shrinks the data cache to 2048 for this test and puts back the saved size when the test ends.
  struct TSmallDataCache {
    uint32_t saved = Engine().MaxTableDataBufferSize();
    TSmallDataCache() { Engine().SetMaxTableDataBufferSize(2048); }
    ~TSmallDataCache() { Engine().SetMaxTableDataBufferSize(saved); }
  } small_cache;
  constexpr uint32_t kSeed = 20261212;
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  std::mt19937 random(kSeed);
  for (int32_t code = 1; code <= 400; ++code)
    Append({code, "N" + std::to_string(random() % 100000), static_cast<int32_t>(random() % 50)});
  // Dropping the writer before CloseUnusedTables leaves no cursor of this fixture on the table, so
  // the cursor below is the only one reading it.
  writer_.reset();
  database_.Directory().CloseUnusedTables();

  auto cursor = database_.Open("Fruit");
  TDataFile& data = cursor->Table().DataFile();
  // A limit above 4 leaves room for the three records read after the first.
  ASSERT_GT(data.ReadAheadLimit(), 4u);
  std::vector<uint8_t> buffer(cursor->GetRecordSize());
  for (const uint8_t index : {kByName, kByAmount}) {
    SCOPED_TRACE("index " + std::to_string(index));
    const std::vector<int32_t> expected = Expected(index);
    cursor->SwitchToIndex(index);
    // A cold start: the first read misses, and the counter taken after it must not move during the
    // next three steps.
    data.FreeAllBuffers();
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(buffer.data()), kReadOK);
    const uint64_t reads = data.Counters().read_requests;
    for (size_t step = 1; step <= 3; ++step) {
      ASSERT_EQ(cursor->GetNextRecord(buffer.data()), kReadOK);
      EXPECT_EQ(CodeOf(*cursor, buffer.data()), expected[step]);
    }
    EXPECT_EQ(data.Counters().read_requests, reads) << "the records of the next keys were not read ahead";
    // Whole scans from a cold cache, both ways, must still return every record in key order.
    data.FreeAllBuffers();
    EXPECT_EQ(ReadForward(*cursor), expected);
    data.FreeAllBuffers();
    EXPECT_EQ(ReadBackward(*cursor), expected);
  }
}

// A walk of listed records scattered over the file (the records an index
// answered for a condition) reads each stretch of the list in one batch: the
// reads of the stretch's records find them all in the cache, in the list's
// order, and the stretches together cover the list once. Records cached
// before, and numbers outside the table, change nothing of that.
TEST_F(CursorNavigationTest, AListedWalkReadsEachStretchOfTheListInOneBatch) {
  struct TSmallDataCache {
    uint32_t saved = Engine().MaxTableDataBufferSize();
    // Shrinks the data cache to 4096 and puts back the saved size afterwards.
    TSmallDataCache() { Engine().SetMaxTableDataBufferSize(4096); }
    ~TSmallDataCache() { Engine().SetMaxTableDataBufferSize(saved); }
  } small_cache;
  constexpr uint32_t kSeed = 20261214;
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  std::mt19937 random(kSeed);
  // In a fresh table each code lands in its own slot, which the listed walk looks up through
  // model_.
  for (int32_t code = 1; code <= 400; ++code) Append({code, "N" + std::to_string(code), code % 7});
  writer_.reset();
  database_.Directory().CloseUnusedTables();

  auto cursor = database_.Open("Fruit");
  TDataFile& data = cursor->Table().DataFile();
  const size_t limit = data.ReadAheadLimit();
  ASSERT_GT(limit, 4u);
  struct TCase {
    const char* what;
    size_t listed;
    bool some_cached;
  };
  // Fewer than one batch, more than three batches, and the second case again with part of the
  // first stretch already cached.
  const TCase cases[] = {{"fewer than a batch", 3, false},
                         {"several batches", 3 * limit + 5, false},
                         {"several batches, some cached", 3 * limit + 5, true}};
  std::vector<uint8_t> buffer(cursor->GetRecordSize());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> listed;
    // Every slot, shuffled and cut to the case's length, so the list jumps about the file.
    for (const TModelRecord& entry : model_) listed.push_back(entry.physical);
    std::shuffle(listed.begin(), listed.end(), random);
    listed.resize(c.listed);
    data.FreeAllBuffers();
    // Records of the first stretch read before (no more than the cache
    // keeps beside a batch).
    if (c.some_cached) {
      // Every third record of the first stretch is read beforehand, as the comment above limits.
      for (size_t i = 0; i < limit; i += 3) cursor->ReadPhysicalRecord(listed[i]);
    }
    size_t ahead = 0;
    size_t batches = 0;
    const uint64_t view = cursor->ViewRefreshCount();
    for (size_t next = 0; next < listed.size(); ++next) {
      // A new batch is asked for whenever the walk reaches the end of the one before it. The batch
      // must cover at least the next record and at most limit records.
      if (next >= ahead) {
        const size_t end = cursor->ReadListedAhead(listed, next);
        ASSERT_GT(end, next);
        ASSERT_LE(end - next, limit);
        ahead = end;
        ++batches;
      }
      const uint64_t reads = data.Counters().read_requests;
      TReadStatus status = kReadOK;
      // The view count is taken once before the walk; each listed record must then come from the
      // cache, with no read request of its own.
      ASSERT_TRUE(cursor->ReadListedRecord(listed[next], buffer.data(), view, status));
      ASSERT_EQ(status, kReadOK);
      EXPECT_EQ(data.Counters().read_requests, reads) << "record " << listed[next] << " was not read ahead";
      const auto stored = std::find_if(model_.begin(), model_.end(),
                                       [&](const TModelRecord& entry) { return entry.physical == listed[next]; });
      ASSERT_NE(stored, model_.end());
      EXPECT_EQ(CodeOf(*cursor, buffer.data()), stored->row.code);
    }
    EXPECT_EQ(ahead, listed.size());
    // Batches of at most limit records, with no record read twice: with a limit of 10, say, 35
    // listed records take 4 batches.
    EXPECT_EQ(batches, (listed.size() + limit - 1) / limit);
  }
  // Past the list's end, and numbers that name no slot, read nothing.
  const std::vector<uint32_t> outside = {0, 100000, 100001};
  const uint64_t reads = data.Counters().read_requests;
  // From the list's end, and from its start across numbers that name no slot, the call returns the
  // list's length and reads nothing.
  EXPECT_EQ(cursor->ReadListedAhead(outside, 3), 3u);
  EXPECT_EQ(cursor->ReadListedAhead(outside, 0), 3u);
  EXPECT_EQ(data.Counters().read_requests, reads);
}

// The leaves of index from its first one (forward) or its last one, as the
// steps of a scan meet them, and what each holds.
struct TLeafWalk {
  // Leaf page numbers in the order a scan meets them, and beside each its entry count.
  std::vector<int32_t> pages;
  std::vector<uint32_t> entries;
};

TLeafWalk WalkLeaves(TDataTable& table, uint8_t index, bool forward) {
  TLeafWalk walk;
  // Descends from the root through entry 1 (forward) or the last entry of each page until a leaf.
  // It then follows the sibling links until page number 0, which ends the chain.
  int32_t number = table.GetIndexRootPage(index);
  for (;;) {
    TPinnedPage page = table.GetIndexPage(nullptr, index, number);
    if (page->IsLeaf()) break;
    number = page->GetEntryValue(forward ? 1 : page->EntryCount());
  }
  while (number != 0) {
    TPinnedPage page = table.GetIndexPage(nullptr, index, number);
    walk.pages.push_back(number);
    walk.entries.push_back(page->EntryCount());
    number = forward ? page->NextPage() : page->PriorPage();
  }
  return walk;
}

// A larger data cache, so that the records of several leaves fit in one read-ahead.
class CursorLeafReadAheadTest : public CursorNavigationTest {
 protected:
  // Room to read several leaves' records ahead.
  CursorLeafReadAheadTest() { Engine().SetMaxTableDataBufferSize(65536); }
  // Puts back the data cache size saved before the constructor body changed it.
  ~CursorLeafReadAheadTest() override { Engine().SetMaxTableDataBufferSize(saved_data_buffer_size_); }

  // 400 records whose names have nothing to do with their slots: ByName
  // spans a dozen leaves of a few dozen entries each.
  void AppendScattered() {
    // Random names and amounts make ByName and ByAmount each span several leaves, in no relation
    // to the slots.
    constexpr uint32_t kSeed = 20261213;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937 random(kSeed);
    for (int32_t code = 1; code <= 400; ++code)
      Append({code, "N" + std::to_string(random() % 100000), static_cast<int32_t>(random() % 50)});
    // Writer dropped and unused tables closed, as in the test above, so each test's cursor has the
    // table to itself.
    writer_.reset();
    database_.Directory().CloseUnusedTables();
  }

  const TRow& RowOf(int32_t code) { return Find(code).row; }

  // Member initializers run before the constructor body, so this keeps the size that was in force
  // before it changed.
  uint32_t saved_data_buffer_size_ = Engine().MaxTableDataBufferSize();

  static TRow RowRead(const TDataCursor& cursor, const uint8_t* record) {
    TRow row;
    bool is_null = true;
    // Zero-filled and larger than the 20-character Name field, leaving room for a terminator.
    char name[32] = {};
    cursor.GetField(1, record, is_null, &row.code);
    cursor.GetField(2, record, is_null, name);
    cursor.GetField(3, record, is_null, &row.amount);
    row.name = name;
    return row;
  }
};

// The read-ahead of a key-order scan goes on into the leaves after the
// current one: one miss brings the records of several leaves, and the steps
// read exactly the records, and bytes, one step at a time would.
TEST_F(CursorLeafReadAheadTest, AKeyOrderScanReadsTheNextLeavesRecordsAheadAndStepsReadTheSameRecords) {
  AppendScattered();
  auto cursor = database_.Open("Fruit");
  TDataTable& table = cursor->Table();
  std::vector<uint8_t> buffer(cursor->GetRecordSize());
  for (const uint8_t index : {kByName, kByAmount}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE("index " + std::to_string(index) + (forward ? " forward" : " backward"));
      cursor->SwitchToIndex(index);
      const TLeafWalk walk = WalkLeaves(table, index, forward);
      ASSERT_GE(walk.pages.size(), 4u);
      // The records of the first three leaves must fit within one read-ahead, or the check below
      // could not hold.
      const uint32_t three_leaves = walk.entries[0] + walk.entries[1] + walk.entries[2];
      ASSERT_GT(table.DataFile().ReadAheadLimit(), three_leaves);
      std::vector<int32_t> expected = Expected(index);
      if (!forward) std::reverse(expected.begin(), expected.end());

      // Both caches are emptied, so the first step misses in each file.
      table.DataFile().FreeAllBuffers();
      table.IndexFile().FreeAllBuffers();
      if (forward) cursor->SetToBegin();
      else cursor->SetToEnd();
      auto step = [&] { return forward ? cursor->GetNextRecord(buffer.data()) : cursor->GetPriorRecord(buffer.data()); };
      ASSERT_EQ(step(), kReadOK);
      const uint64_t data_reads = table.DataFile().Counters().read_requests;
      const uint64_t index_reads = table.IndexFile().Counters().read_requests;
      std::vector<int32_t> codes = {CodeOf(*cursor, buffer.data())};
      // The remaining steps through the first three leaves must raise no read request in either
      // file: the first miss brought both the leaves and their records.
      for (uint32_t n = 1; n < three_leaves; ++n) {
        ASSERT_EQ(step(), kReadOK);
        codes.push_back(CodeOf(*cursor, buffer.data()));
      }
      EXPECT_EQ(table.DataFile().Counters().read_requests, data_reads) << "the records were not read ahead";
      EXPECT_EQ(table.IndexFile().Counters().read_requests, index_reads) << "the leaves were not read ahead";
      // Past the three leaves, every record read must also match the model's name and amount for
      // its code.
      while (step() == kReadOK) {
        codes.push_back(CodeOf(*cursor, buffer.data()));
        const TRow row = RowRead(*cursor, buffer.data());
        const TRow& stored = RowOf(row.code);
        EXPECT_EQ(row.name, stored.name) << row.code;
        EXPECT_EQ(row.amount, stored.amount) << row.code;
      }
      EXPECT_EQ(codes, expected);
    }
  }
}

// Reading a leaf ahead never raises its damage: the read-ahead stops before
// a leaf that would not load and caches nothing of it, the scan runs up to
// it without an error, and the step that reaches it reports what the read
// of that leaf reports.
TEST_F(CursorLeafReadAheadTest, ADamagedLeafAheadOfTheScanRaisesNothingUntilTheScanReachesIt) {
  struct TDamage {
    const char* what;
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  const std::vector<TDamage> damages = {{"an unknown page type", kPageTypeOffset, {9}},
                                        {"more entries than the page holds", kPageEntryCountOffset, {0xFF, 0xFF}}};
  AppendScattered();
  for (const TDamage& damage : damages) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(damage.what) + (forward ? " forward" : " backward"));
      auto cursor = database_.Open("Fruit");
      TDataTable& table = cursor->Table();
      cursor->SwitchToIndex(kByName);
      const TLeafWalk walk = WalkLeaves(table, kByName, forward);
      ASSERT_GE(walk.pages.size(), 4u);
      // The third leaf the scan meets is damaged; the two before it stay sound.
      const int32_t damaged = walk.pages[2];
      const uint32_t before_damage = walk.entries[0] + walk.entries[1];
      ASSERT_GT(table.DataFile().ReadAheadLimit(), before_damage + walk.entries[2]);

      TIndexFile& index_file = table.IndexFile();
      index_file.FreeAllBuffers();
      // The page is read raw from the file, kept in image, and written back with the case's bytes
      // at the case's offset.
      std::vector<uint8_t> image(index_file.DiskSize());
      ASSERT_EQ(index_file.ReadAt(index_file.BufferOffset(static_cast<uint32_t>(damaged)), image.data(),
                                  static_cast<uint32_t>(image.size())),
                image.size());
      std::vector<uint8_t> damaged_image = image;
      std::copy(damage.bytes.begin(), damage.bytes.end(), damaged_image.begin() + damage.offset);
      index_file.WriteAt(index_file.BufferOffset(static_cast<uint32_t>(damaged)), damaged_image.data(),
                         static_cast<uint32_t>(damaged_image.size()));
      // A direct read of the damaged page gives the error, and its context, that the scan must
      // report later.
      const TEngineErrorContext reading_it = ErrorContextOf(
          [&] { (void)table.GetIndexPage(cursor.get(), kByName, damaged); });
      ASSERT_EQ(reading_it.code, VORLEK_INDEXCORRUPT);

      table.DataFile().FreeAllBuffers();
      index_file.FreeAllBuffers();
      std::vector<uint8_t> buffer(cursor->GetRecordSize());
      auto step = [&] { return forward ? cursor->GetNextRecord(buffer.data()) : cursor->GetPriorRecord(buffer.data()); };
      if (forward) cursor->SetToBegin();
      else cursor->SetToEnd();
      // The first step reads ahead into the second leaf, but must leave the damaged third leaf out
      // of the cache.
      ASSERT_EQ(step(), kReadOK);
      EXPECT_TRUE(index_file.Holds(static_cast<uint32_t>(walk.pages[1]))) << "the sound leaf was not read ahead";
      EXPECT_FALSE(index_file.Holds(static_cast<uint32_t>(damaged)));
      uint32_t read = 1;
      TEngineErrorContext reached;
      // Steps until an error or until the damaged leaf's records would all be read. ErrorContextOf
      // catches what a step raises, and read counts the records read without one.
      while (read < before_damage + walk.entries[2]) {
        reached = ErrorContextOf([&] { ASSERT_EQ(step(), kReadOK); });
        if (reached.code != 0) break;
        ++read;
      }
      // The error comes on the step that needs the damaged leaf: after exactly the records of the
      // first two leaves, with the same code, table and database as the direct read.
      EXPECT_EQ(read, before_damage) << "the error came before the scan reached the leaf";
      EXPECT_EQ(reached.code, reading_it.code);
      EXPECT_EQ(reached.table, reading_it.table);
      EXPECT_EQ(reached.database, reading_it.database);

      // The saved page image is written back, and with the cache cleared a full scan reads the
      // whole order again.
      index_file.WriteAt(index_file.BufferOffset(static_cast<uint32_t>(damaged)), image.data(),
                         static_cast<uint32_t>(image.size()));
      index_file.FreeAllBuffers();
      EXPECT_EQ(forward ? ReadForward(*cursor) : ReadBackward(*cursor), Expected(kByName));
    }
  }
}

}  // namespace
}  // namespace vorlek
