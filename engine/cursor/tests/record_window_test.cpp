// A key-order scan's read-ahead held in the cursor's window instead of the
// table's record cache: the steps read what reads through the cache would,
// every edit made meanwhile (by another cursor, by the scanning cursor
// itself, inside a transaction, by another user) is seen when the scan gets
// to it, and the cache is spared the batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/data_table.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"

namespace vorlek {
namespace {

using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

constexpr uint16_t kIdField = 1;
constexpr uint16_t kValueField = 2;
constexpr int32_t kRows = 600;

TTableDefinition RowsTable() {
  TTableDefinition definition;
  definition.fields.push_back(MakeField(kIdField, "Id", kFieldTypeInteger));
  definition.fields.push_back(MakeField(kValueField, "Value", kFieldTypeInteger));
  definition.primary_index = MakeIndex("", {kIdField}, true);
  definition.index_page_size = 1024;
  return definition;
}

// Public: the edits of the table of cases below are lambdas given the test.
class RecordWindowTest : public ::testing::Test {
 public:
  // A data cache of a few dozen records: the scan reads ahead many times.
  RecordWindowTest() {
    Engine().SetMaxTableDataBufferSize(4096);
    database_.CreateTable("Rows", RowsTable());
    auto writer = database_.Open("Rows");
    // Ids 1..kRows in an order that has nothing to do with their slots'.
    for (int32_t i = 0; i < kRows; ++i) {
      const int32_t id = 1 + (i * 241) % kRows;
      Append(*writer, id, id * 10);
    }
  }
  ~RecordWindowTest() override { Engine().SetMaxTableDataBufferSize(saved_data_buffer_size_); }

  void Append(TDataCursor& cursor, int32_t id, int32_t value) {
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    cursor.InitRecord(record.data());
    cursor.PutField(kIdField, record.data(), false, false, &id);
    cursor.PutField(kValueField, record.data(), false, false, &value);
    cursor.AppendRecord(record.data());
    model_[id] = value;
  }

  // Stands cursor on id's record, read for editing into record.
  static void StandOn(TDataCursor& cursor, int32_t id, std::vector<uint8_t>& record) {
    std::vector<uint8_t> key(64, 0);
    std::fill(record.begin(), record.end(), 0);
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    cursor.PutField(kIdField, record.data(), false, false, &id);
    cursor.BuildKey(record.data(), key.data());
    ASSERT_TRUE(cursor.SetToBookmark(key.data(), false, false)) << id;
    ASSERT_EQ(cursor.GetCurrentRecord(record.data(), false), kReadOK);
    ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), kReadOK);
  }

  void Modify(TDataCursor& cursor, int32_t id, int32_t value) {
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    StandOn(cursor, id, record);
    cursor.PutField(kValueField, record.data(), false, false, &value);
    cursor.ModifyRecord(record.data());
    model_[id] = value;
  }

  void Delete(TDataCursor& cursor, int32_t id) {
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    StandOn(cursor, id, record);
    cursor.DeleteRecord(record.data());
    model_.erase(id);
  }

  static std::pair<int32_t, int32_t> RowOf(TDataCursor& cursor, const std::vector<uint8_t>& record) {
    bool is_null = false;
    int32_t id = 0;
    int32_t value = 0;
    cursor.GetField(kIdField, record.data(), is_null, &id);
    cursor.GetField(kValueField, record.data(), is_null, &value);
    return {id, value};
  }

  // A whole scan in that direction from its end, with the most records the
  // table's cache held along the way.
  static std::vector<std::pair<int32_t, int32_t>> ScanWhole(TDataCursor& cursor, bool forward, size_t& most_cached) {
    TDataFile& data = cursor.Table().DataFile();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    if (forward)
      cursor.SetToBegin();
    else
      cursor.SetToEnd();
    std::vector<std::pair<int32_t, int32_t>> seen;
    while ((forward ? cursor.GetNextRecord(record.data()) : cursor.GetPriorRecord(record.data())) == kReadOK) {
      seen.push_back(RowOf(cursor, record));
      most_cached = std::max(most_cached, data.CachedBufferCount());
    }
    return seen;
  }

  // The rest of a forward scan, checked against the model from the row
  // after `after` on.
  // A cursor on "Rows" in key order, its data cache emptied, that has read
  // the first steps records (each as the model has it).
  std::unique_ptr<TDataCursor> ScanFirst(int32_t steps) {
    auto scanning = database_.Open("Rows");
    scanning->SwitchToIndex(kPrimaryIndexSlot);
    scanning->Table().DataFile().FreeAllBuffers();
    std::vector<uint8_t> record(scanning->GetRecordSize(), 0);
    scanning->SetToBegin();
    for (int32_t step = 1; step <= steps; ++step) {
      EXPECT_EQ(scanning->GetNextRecord(record.data()), kReadOK);
      EXPECT_EQ(RowOf(*scanning, record), (std::pair<int32_t, int32_t>{step, model_.at(step)}));
    }
    return scanning;
  }

  void ExpectRestOfScan(TDataCursor& cursor, int32_t after) {
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    std::vector<std::pair<int32_t, int32_t>> seen;
    while (cursor.GetNextRecord(record.data()) == kReadOK) seen.push_back(RowOf(cursor, record));
    std::vector<std::pair<int32_t, int32_t>> expected;
    for (auto it = model_.upper_bound(after); it != model_.end(); ++it) expected.push_back(*it);
    EXPECT_EQ(seen, expected);
  }

  uint32_t saved_data_buffer_size_ = Engine().MaxTableDataBufferSize();
  TTestDatabase database_;
  std::map<int32_t, int32_t> model_;
};

// Both ways, the scan reads every record in key order with its values, and
// the records it read ahead stay out of the table's cache: they are read
// once and would only push out what others use.
TEST_F(RecordWindowTest, AKeyOrderScanReadsEveryRecordAheadWithoutFillingTheCache) {
  auto cursor = database_.Open("Rows");
  cursor->SwitchToIndex(kPrimaryIndexSlot);
  TDataFile& data = cursor->Table().DataFile();
  const uint32_t limit = data.ReadAheadLimit();
  ASSERT_GT(limit, 8u);
  ASSERT_LT(limit, static_cast<uint32_t>(kRows) / 4);
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    data.FreeAllBuffers();
    size_t most_cached = 0;
    const std::vector<std::pair<int32_t, int32_t>> seen = ScanWhole(*cursor, forward, most_cached);
    std::vector<std::pair<int32_t, int32_t>> expected(model_.begin(), model_.end());
    if (!forward) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    EXPECT_LT(most_cached, size_t{data.Capacity()} / 2) << "the records read ahead went into the cache";
  }
}

// Records that lie on disk in key order (a table appended in that order, an
// answer) come into the window in runs that double from the cache's
// read-ahead, both ways: a few reads for the whole scan, every record as
// stored, and none of them in the cache.
TEST_F(RecordWindowTest, RecordsLyingInKeyOrderOnDiskAreReadInLongRunsPastTheCache) {
  database_.CreateTable("Sorted", RowsTable());
  auto cursor = database_.Open("Sorted");
  std::vector<std::pair<int32_t, int32_t>> expected;
  for (int32_t id = 1; id <= kRows; ++id) {
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->InitRecord(record.data());
    const int32_t value = 7 * id;
    cursor->PutField(kIdField, record.data(), false, false, &id);
    cursor->PutField(kValueField, record.data(), false, false, &value);
    cursor->AppendRecord(record.data());
    expected.emplace_back(id, value);
  }
  cursor->SwitchToIndex(kPrimaryIndexSlot);
  TDataFile& data = cursor->Table().DataFile();
  const uint32_t limit = data.ReadAheadLimit();
  ASSERT_LT(limit, static_cast<uint32_t>(kRows) / 8);
  // The first record's positioning, then runs of limit, 2 limit, 4 limit...
  uint64_t most_reads = 1;
  for (uint64_t held = 0, run = limit; held < static_cast<uint64_t>(kRows); held += run, run *= 2) ++most_reads;
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    data.FreeAllBuffers();
    const uint64_t reads_before = data.Counters().read_requests;
    size_t most_cached = 0;
    const std::vector<std::pair<int32_t, int32_t>> seen = ScanWhole(*cursor, forward, most_cached);
    std::vector<std::pair<int32_t, int32_t>> rows = expected;
    if (!forward) std::reverse(rows.begin(), rows.end());
    EXPECT_EQ(seen, rows);
    EXPECT_LE(data.Counters().read_requests - reads_before, most_reads) << "read in runs of the cache's read-ahead";
    EXPECT_LT(most_cached, size_t{data.Capacity()} / 2) << "the records read ahead went into the cache";
  }
}

// An edit of a record the scan has read ahead, made after the read-ahead,
// is what the scan reads when it gets there; so is every edit around it.
TEST_F(RecordWindowTest, EditsMadeAfterTheReadAheadAreSeenWhenTheScanGetsThere) {
  struct TCase {
    const char* what;
    // Runs between the scan's first steps and the rest; scanning is the
    // scanning cursor, other another cursor of the same table.
    std::function<void(RecordWindowTest&, TDataCursor& scanning, TDataCursor& other)> edit;
  };
  constexpr int32_t kStepsFirst = 3;
  const std::vector<TCase> cases = {
      {"another cursor modifies a record ahead",
       [](RecordWindowTest& test, TDataCursor&, TDataCursor& other) { test.Modify(other, 6, -6); }},
      {"another cursor deletes a record ahead",
       [](RecordWindowTest& test, TDataCursor&, TDataCursor& other) { test.Delete(other, 7); }},
      {"another cursor appends a key ahead",
       [](RecordWindowTest& test, TDataCursor&, TDataCursor& other) {
         test.Modify(other, 8, -8);
         test.Delete(other, 9);
         test.Append(other, 9, -9);
       }},
      {"the scanning cursor modifies a record ahead and comes back",
       [](RecordWindowTest& test, TDataCursor& scanning, TDataCursor&) {
         std::vector<uint8_t> bookmark(scanning.GetBookmarkSize(), 0);
         scanning.GetBookmark(bookmark.data());
         test.Modify(scanning, 5, -5);
         ASSERT_TRUE(scanning.SetToBookmark(bookmark.data(), false, false));
       }},
      {"another cursor modifies records ahead inside a transaction",
       [](RecordWindowTest& test, TDataCursor&, TDataCursor& other) {
         StartTransaction(test.database_.Directory(), {});
         test.Modify(other, 5, -5);
         test.Modify(other, 11, -11);
       }},
      // A record read ahead stands for the disk as a cached one does until
      // a read misses and finds the change: a record beyond the read-ahead.
      {"another user modifies a record beyond the read-ahead",
       [](RecordWindowTest& test, TDataCursor&, TDataCursor&) {
         TTestDatabase another(test.database_);
         auto writer = another.Open("Rows");
         test.Modify(*writer, kRows - 3, -1);
       }},
  };
  for (const TCase& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    auto scanning = ScanFirst(kStepsFirst);
    if (HasFailure()) return;
    auto other = database_.Open("Rows");
    test_case.edit(*this, *scanning, *other);
    ExpectRestOfScan(*scanning, kStepsFirst);
    if (scanning->Table().InTransaction()) CommitTransaction(database_.Directory(), false, true);
  }
}

// Once a batch's records lie as close together as the file's joined reads,
// the next batch takes the rest of this small table at once. Edits made
// after that batch was read, by another cursor, by the scanning cursor, by
// another user, to records anywhere in it, are still what the scan reads
// when it gets there.
TEST_F(RecordWindowTest, ABatchGrownToTheRestOfTheTableSeesEditsMadeAfterItWasRead) {
  struct TCase {
    const char* what;
    std::function<void(RecordWindowTest&, TDataCursor& scanning, TDataCursor& other)> edit;
  };
  const std::vector<TCase> cases = {
      {"another cursor modifies, deletes and appends far ahead",
       [](RecordWindowTest& test, TDataCursor&, TDataCursor& other) {
         test.Modify(other, kRows - 1, -1);
         test.Delete(other, kRows - 2);
         test.Append(other, kRows + 1, -2);
       }},
      {"the scanning cursor modifies the last record and comes back",
       [](RecordWindowTest& test, TDataCursor& scanning, TDataCursor&) {
         std::vector<uint8_t> bookmark(scanning.GetBookmarkSize(), 0);
         scanning.GetBookmark(bookmark.data());
         test.Modify(scanning, kRows, -3);
         ASSERT_TRUE(scanning.SetToBookmark(bookmark.data(), false, false));
       }},
      {"another cursor modifies records far ahead inside a transaction, then rolls back",
       [](RecordWindowTest& test, TDataCursor&, TDataCursor& other) {
         const std::map<int32_t, int32_t> before = test.model_;
         StartTransaction(test.database_.Directory(), {});
         test.Modify(other, kRows - 5, -4);
         RollbackTransaction(test.database_.Directory());
         test.model_ = before;
       }},
      {"another user modifies records far ahead",
       [](RecordWindowTest& test, TDataCursor&, TDataCursor&) {
         TTestDatabase another(test.database_);
         auto writer = another.Open("Rows");
         test.Modify(*writer, kRows - 7, -5);
         test.Modify(*writer, kRows / 2 + 11, -6);
       }},
  };
  std::vector<uint8_t> record;
  int32_t first_steps = 0;
  {
    // Without an edit, the rest of a scan past its second batch reads
    // nothing more: that batch held it all.
    auto cursor = database_.Open("Rows");
    cursor->SwitchToIndex(kPrimaryIndexSlot);
    TDataFile& data = cursor->Table().DataFile();
    const int32_t limit = static_cast<int32_t>(data.ReadAheadLimit());
    ASSERT_LT(4 * limit, kRows / 2);
    // Past the first batch: the step onto limit + 1 reads the second one.
    first_steps = limit + 2;
    record.assign(cursor->GetRecordSize(), 0);
    data.FreeAllBuffers();
    cursor->SetToBegin();
    int32_t steps = 0;
    uint64_t reads_at_second_batch = 0;
    while (cursor->GetNextRecord(record.data()) == kReadOK)
      if (++steps == first_steps) reads_at_second_batch = data.Counters().read_requests;
    EXPECT_EQ(steps, kRows);
    EXPECT_EQ(data.Counters().read_requests, reads_at_second_batch) << "the rest came in more batches";
  }
  for (const TCase& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    auto scanning = ScanFirst(first_steps);
    if (HasFailure()) return;
    auto other = database_.Open("Rows");
    test_case.edit(*this, *scanning, *other);
    ExpectRestOfScan(*scanning, first_steps);
  }
}

// Records appended together into an empty table its cursor alone writes (a
// statement's answer) are read back in key order from the images the append
// had, in either order they came in, with nothing read from the file: the
// first record too, though the positioning and the first step both load
// it. An edit after the append is seen by the scan all the same.
TEST_F(RecordWindowTest, RecordsAppendedTogetherIntoAnEmptyTableAreScannedWithoutAReadBack) {
  struct TCase {
    const char* what;
    int32_t stride;  // the ids come as 1 + (i * stride) % count
    bool modify_after;
  };
  const TCase cases[] = {
      {"ids in key order", 1, false},
      {"ids out of key order", 7, false},
      {"a record modified after the append", 7, true},
  };
  constexpr int32_t kAppended = 10;
  int table_number = 0;
  for (const TCase& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    const std::string name = "Answer" + std::to_string(table_number++);
    database_.CreateTable(name, RowsTable());
    auto cursor = database_.Open(name, true);
    TDataFile& data = cursor->Table().DataFile();
    ASSERT_GE(data.ReadAheadLimit(), static_cast<uint32_t>(kAppended));
    const size_t size = cursor->GetRecordSize();
    std::vector<uint8_t> images(size * kAppended, 0);
    std::map<int32_t, int32_t> expected;
    for (int32_t i = 0; i < kAppended; ++i) {
      uint8_t* image = images.data() + size * static_cast<size_t>(i);
      const int32_t id = 1 + (i * test_case.stride) % kAppended;
      const int32_t value = id * 100;
      cursor->InitRecord(image);
      cursor->PutField(kIdField, image, false, false, &id);
      cursor->PutField(kValueField, image, false, false, &value);
      expected[id] = value;
    }
    cursor->AppendRecords(images.data(), kAppended, false);
    if (test_case.modify_after) {
      Modify(*cursor, 4, -4);
      expected[4] = -4;
    }
    cursor->SwitchToIndex(kPrimaryIndexSlot);
    const uint64_t reads_before = data.Counters().read_requests;
    cursor->SetToBegin();
    cursor->SetToBegin();
    std::vector<uint8_t> record(size, 0);
    std::vector<std::pair<int32_t, int32_t>> seen;
    while (cursor->GetNextRecord(record.data()) == kReadOK) seen.push_back(RowOf(*cursor, record));
    const std::vector<std::pair<int32_t, int32_t>> rows(expected.begin(), expected.end());
    EXPECT_EQ(seen, rows);
    if (!test_case.modify_after) {
      EXPECT_EQ(data.Counters().read_requests, reads_before) << "records were read back";
    }
  }
}

// An answer of many more records than a read-ahead batch holds is read back
// whole from the images its append had, in key order whichever order the
// records came in: the scan reads nothing from the file.
TEST_F(RecordWindowTest, AnAppendLargerThanAReadAheadBatchIsScannedWithoutAReadBack) {
  struct TCase {
    const char* what;
    int32_t stride;  // the ids come as 1 + (i * stride) % count
  };
  const TCase cases[] = {{"ids in key order", 1}, {"ids out of key order", 7}};
  int table_number = 0;
  for (const TCase& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    const std::string name = "LargeAnswer" + std::to_string(table_number++);
    database_.CreateTable(name, RowsTable());
    auto cursor = database_.Open(name, true);
    TDataFile& data = cursor->Table().DataFile();
    // Many batches' worth, and a count the stride is prime to.
    const int32_t appended = static_cast<int32_t>(data.ReadAheadLimit()) * 8 + 1;
    const size_t size = cursor->GetRecordSize();
    std::vector<uint8_t> images(size * static_cast<size_t>(appended), 0);
    std::vector<std::pair<int32_t, int32_t>> expected;
    for (int32_t i = 0; i < appended; ++i) {
      uint8_t* image = images.data() + size * static_cast<size_t>(i);
      const int32_t id = 1 + static_cast<int32_t>((int64_t{i} * test_case.stride) % appended);
      const int32_t value = -id;
      cursor->InitRecord(image);
      cursor->PutField(kIdField, image, false, false, &id);
      cursor->PutField(kValueField, image, false, false, &value);
      expected.emplace_back(id, value);
    }
    std::sort(expected.begin(), expected.end());
    cursor->AppendRecords(images.data(), static_cast<size_t>(appended), false);
    cursor->SwitchToIndex(kPrimaryIndexSlot);
    const uint64_t reads_before = data.Counters().read_requests;
    cursor->SetToBegin();
    std::vector<uint8_t> record(size, 0);
    std::vector<std::pair<int32_t, int32_t>> seen;
    while (cursor->GetNextRecord(record.data()) == kReadOK) seen.push_back(RowOf(*cursor, record));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(data.Counters().read_requests, reads_before) << "records were read back";
  }
}

}  // namespace
}  // namespace vorlek
