// The filtered key list: navigation over a small filtered set through the
// list visits the same records, in the same order, with the same record
// numbers and counts, as the walk over the whole index; also while records
// are edited under the active filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

constexpr uint16_t kId = 1;
constexpr uint16_t kQty = 2;
constexpr uint16_t kName = 3;
constexpr int32_t kRows = 400;

// The engine setting is process-wide: put it back whatever happens.
class TThreshold {
 public:
  explicit TThreshold(uint8_t value) : saved_(Engine().TableFilterIndexThreshhold()) {
    Engine().SetTableFilterIndexThreshhold(value);
  }
  ~TThreshold() { Engine().SetTableFilterIndexThreshhold(saved_); }
  TThreshold(const TThreshold&) = delete;
  TThreshold& operator=(const TThreshold&) = delete;

 private:
  uint8_t saved_;
};

TTableDefinition ItemsTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kQty, "Qty", kFieldTypeInteger),
                       MakeField(kName, "Name", kFieldTypeString, 0, 20)};
  definition.secondary_indexes = {MakeIndex("ByName", {kName}), MakeIndex("ByQtyDown", {kQty}, false, {1})};
  definition.index_page_size = 1024;
  return definition;
}

std::vector<uint8_t> RecordOf(TDataCursor& cursor, int32_t id, int32_t qty, const std::string& name) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  uint8_t bytes[4];
  WriteInt32Value(bytes, id);
  cursor.PutField(kId, record.data(), false, false, bytes);
  WriteInt32Value(bytes, qty);
  cursor.PutField(kQty, record.data(), false, false, bytes);
  cursor.PutField(kName, record.data(), false, false, name.c_str());
  return record;
}

int32_t FieldOf(const TDataCursor& cursor, const uint8_t* record, uint16_t field) {
  bool is_null = false;
  uint8_t bytes[4];
  cursor.GetField(field, record, is_null, bytes);
  return ReadInt32Value(bytes);
}

// Everything navigation answers over the view, as one list of numbers:
// the count, forward ids with their record numbers, backward ids with
// theirs, and the id at every record number (and one beyond).
std::vector<int64_t> Trace(TDataCursor& cursor) {
  std::vector<int64_t> trace;
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  const uint32_t count = cursor.GetRecordCount();
  trace.push_back(count);
  trace.push_back(-1);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    trace.push_back(FieldOf(cursor, record.data(), kId));
    trace.push_back(cursor.GetRecordNumber());
  }
  trace.push_back(-2);
  cursor.SetToEnd();
  while (cursor.GetPriorRecord(record.data()) == kReadOK) {
    trace.push_back(FieldOf(cursor, record.data(), kId));
    trace.push_back(cursor.GetRecordNumber());
  }
  trace.push_back(-3);
  // Record numbers are the current index's sequence numbers: where going to
  // each of them leaves the cursor, and whether it got there.
  for (uint32_t n = 1; n <= 2 * kRows + 1; n += 7) {
    trace.push_back(cursor.SetToRecordNumber(n) ? 1 : 0);
    trace.push_back(cursor.GetCurrentRecord(record.data(), false) == kReadOK ? FieldOf(cursor, record.data(), kId)
                                                                             : -4);
  }
  return trace;
}

class CursorFilteredKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_.CreateTable("Items", ItemsTable());
    cursor_ = database_.Open("Items");
    // Names run against ids, so index order differs from record order;
    // every 100th record has Qty 3 (1 %), every 50th Qty 3 or 4 (2 %).
    for (int32_t id = 1; id <= kRows; ++id) {
      int32_t qty = id % 7 == 3 || id % 7 == 4 ? 5 : id % 7;
      if (id % 50 == 0) qty = id % 100 == 0 ? 3 : 4;
      std::vector<uint8_t> record = RecordOf(*cursor_, id, qty, "n" + std::to_string(1000 - (id * 37) % 1000));
      cursor_->AppendRecord(record.data());
    }
  }

  // Activates the filter again, which recounts and rebuilds the list under
  // the threshold in force.
  void Rebuild() {
    cursor_->DeactivateFilter(filter_);
    cursor_->ActivateFilter(filter_);
  }

  TTestDatabase database_;
  std::unique_ptr<TDataCursor> cursor_;
  TFilter* filter_ = nullptr;
};

TEST_F(CursorFilteredKeysTest, NavigationThroughTheListMatchesTheIndexWalk) {
  struct TCase {
    const char* condition;
    uint8_t index;
    bool listed_at_1;  // the default threshold of 1 %
    bool listed_at_2;
  };
  const TCase cases[] = {
      {"Qty = 3", 1, true, true},
      {"Qty = 3", 2, true, true},
      {"Qty = 3", kPrimaryIndexSlot, true, true},
      {"Qty = 3", kNaturalOrder, false, false},  // natural order walks the bitmap
      {"Qty >= 3 AND Qty <= 4", 1, false, true},
      {"Qty >= 3 AND Qty <= 4", 2, false, true},
      {"Qty >= 2", 1, false, false},
      {"Qty = 99", 1, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.condition) + " index " + std::to_string(c.index));
    cursor_->SwitchToIndex(c.index);
    TDataCursor::TFilterSource source;
    source.text = c.condition;
    filter_ = cursor_->AddFilter(source);
    std::vector<int64_t> listed;
    {
      TThreshold threshold(1);
      Rebuild();
      EXPECT_EQ(cursor_->FilteredKeyCount() > 0, c.listed_at_1);
      listed = Trace(*cursor_);
    }
    {
      TThreshold threshold(0);
      Rebuild();
      EXPECT_EQ(cursor_->FilteredKeyCount(), 0u);
      EXPECT_EQ(Trace(*cursor_), listed);
    }
    {
      // A 2 % set is listed under a threshold of 2.
      TThreshold threshold(2);
      Rebuild();
      EXPECT_EQ(cursor_->FilteredKeyCount() > 0, c.listed_at_2);
      EXPECT_EQ(Trace(*cursor_), listed);
    }
    cursor_->DropFilter(nullptr);
  }
}

TEST_F(CursorFilteredKeysTest, EditsUnderTheFilterKeepBothWalksEqual) {
  TThreshold threshold(2);
  cursor_->SwitchToIndex(1);
  TDataCursor::TFilterSource source;
  source.text = "Qty = 3";
  filter_ = cursor_->AddFilter(source);
  cursor_->ActivateFilter(filter_);
  ASSERT_GT(cursor_->FilteredKeyCount(), 0u);
  std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
  auto compare = [&](const char* step) {
    SCOPED_TRACE(step);
    // The list as the edit left it, then as a fresh activation builds it,
    // then no list at all: the same answers.
    EXPECT_GT(cursor_->FilteredKeyCount(), 0u);
    const std::vector<int64_t> listed = Trace(*cursor_);
    Rebuild();
    EXPECT_GT(cursor_->FilteredKeyCount(), 0u);
    EXPECT_EQ(Trace(*cursor_), listed);
    Engine().SetTableFilterIndexThreshhold(0);
    Rebuild();
    EXPECT_EQ(Trace(*cursor_), listed);
    Engine().SetTableFilterIndexThreshhold(2);
    Rebuild();
  };
  compare("start");
  // A visible record renamed: it moves in index order.
  cursor_->SetToBegin();
  ASSERT_EQ(cursor_->GetNextRecord(record.data()), kReadOK);
  ASSERT_EQ(cursor_->GetCurrentRecord(record.data(), false), kReadOK);
  ASSERT_EQ(cursor_->GetCurrentRecord(record.data(), true), kReadOK);
  cursor_->PutField(kName, record.data(), false, false, "zzz");
  cursor_->ModifyRecord(record.data());
  compare("renamed");
  // A hidden record changed so that it passes.
  cursor_->DeactivateFilter(filter_);
  ASSERT_TRUE(cursor_->SetToRecordNumber(10));
  ASSERT_EQ(cursor_->GetCurrentRecord(record.data(), false), kReadOK);
  ASSERT_EQ(cursor_->GetCurrentRecord(record.data(), true), kReadOK);
  uint8_t bytes[4];
  WriteInt32Value(bytes, 3);
  cursor_->PutField(kQty, record.data(), false, false, bytes);
  cursor_->ModifyRecord(record.data());
  cursor_->ActivateFilter(filter_);
  compare("shown");
  // An appended record that passes, one that does not.
  std::vector<uint8_t> appended = RecordOf(*cursor_, 1001, 3, "a first");
  cursor_->AppendRecord(appended.data());
  appended = RecordOf(*cursor_, 1002, 2, "a hidden");
  cursor_->AppendRecord(appended.data());
  compare("appended");
  // A visible record changed so that it no longer passes.
  cursor_->SetToEnd();
  ASSERT_EQ(cursor_->GetPriorRecord(record.data()), kReadOK);
  ASSERT_EQ(cursor_->GetCurrentRecord(record.data(), false), kReadOK);
  ASSERT_EQ(cursor_->GetCurrentRecord(record.data(), true), kReadOK);
  WriteInt32Value(bytes, 1);
  cursor_->PutField(kQty, record.data(), false, false, bytes);
  cursor_->ModifyRecord(record.data());
  compare("hidden");
  // A visible record deleted.
  cursor_->SetToBegin();
  ASSERT_EQ(cursor_->GetNextRecord(record.data()), kReadOK);
  cursor_->DeleteRecord(nullptr);
  compare("deleted");
  // The records still visible are exactly those with Qty 3.
  uint32_t visible = 0;
  cursor_->SetToBegin();
  while (cursor_->GetNextRecord(record.data()) == kReadOK) {
    EXPECT_EQ(FieldOf(*cursor_, record.data(), kQty), 3);
    ++visible;
  }
  EXPECT_EQ(visible, cursor_->GetRecordCount());
  EXPECT_EQ(visible, 4u);  // 4, one shown, one appended, one hidden, one deleted
}

// The list belongs to the index it was built for and to a view without a
// range: switching the index rebuilds it, a range puts it aside, removing
// the range builds it again, deactivating the filter empties it.
TEST_F(CursorFilteredKeysTest, IndexSwitchAndRangeRebuildOrSetAsideTheList) {
  TThreshold threshold(1);
  cursor_->SwitchToIndex(1);
  TDataCursor::TFilterSource source;
  source.text = "Qty = 3";
  filter_ = cursor_->AddFilter(source);
  cursor_->ActivateFilter(filter_);
  ASSERT_EQ(cursor_->FilteredKeyCount(), 4u);
  const std::vector<int64_t> by_name = Trace(*cursor_);
  cursor_->SwitchToIndex(2);
  EXPECT_EQ(cursor_->FilteredKeyCount(), 4u);
  const std::vector<int64_t> by_qty = Trace(*cursor_);
  cursor_->SwitchToIndex(1);
  EXPECT_EQ(cursor_->FilteredKeyCount(), 4u);
  EXPECT_EQ(Trace(*cursor_), by_name);
  // Names from "n5" on: a range over the first key field.
  std::vector<uint8_t> start = RecordOf(*cursor_, 0, 0, "n5");
  cursor_->SetRange(start.data(), 1, 0, nullptr, 0, 0);
  EXPECT_EQ(cursor_->FilteredKeyCount(), 0u);
  const std::vector<int64_t> ranged = Trace(*cursor_);
  EXPECT_EQ(ranged.front(), 2);  // n600 and n900
  cursor_->ResetRange();
  EXPECT_EQ(cursor_->FilteredKeyCount(), 4u);
  EXPECT_EQ(Trace(*cursor_), by_name);
  {
    TThreshold none(0);
    cursor_->SwitchToIndex(2);
    EXPECT_EQ(cursor_->FilteredKeyCount(), 0u);
    EXPECT_EQ(Trace(*cursor_), by_qty);
  }
  cursor_->DeactivateFilter(filter_);
  EXPECT_EQ(cursor_->FilteredKeyCount(), 0u);
  EXPECT_EQ(cursor_->GetRecordCount(), static_cast<uint32_t>(kRows));
}

// Another user's edits reach the list through the view's refresh: the
// changed records are listed again by their new keys.
TEST_F(CursorFilteredKeysTest, AnotherUsersEditsAreListedAgain) {
  TThreshold threshold(2);
  database_.Session().SetStrictChangeDetection(true);
  cursor_->SwitchToIndex(1);
  TDataCursor::TFilterSource source;
  source.text = "Qty = 3";
  filter_ = cursor_->AddFilter(source);
  cursor_->ActivateFilter(filter_);
  ASSERT_EQ(cursor_->FilteredKeyCount(), 4u);
  TTestDatabase other_user(database_);
  auto other = other_user.Open("Items");
  other->SwitchToIndex(kNaturalOrder);
  std::vector<uint8_t> record(other->GetRecordSize(), 0);
  uint8_t bytes[4];
  auto edit = [&](uint32_t slot, const std::function<void()>& change) {
    ASSERT_TRUE(other->SetToRecordNumber(slot));
    ASSERT_EQ(other->GetCurrentRecord(record.data(), false), kReadOK);
    ASSERT_EQ(other->GetCurrentRecord(record.data(), true), kReadOK);
    change();
  };
  // Slot 100 renamed (it moves in name order), slot 7 gets Qty 3, slot 200
  // loses it, slot 300 is deleted.
  edit(100, [&] {
    other->PutField(kName, record.data(), false, false, "a moved");
    other->ModifyRecord(record.data());
  });
  edit(7, [&] {
    WriteInt32Value(bytes, 3);
    other->PutField(kQty, record.data(), false, false, bytes);
    other->ModifyRecord(record.data());
  });
  edit(200, [&] {
    WriteInt32Value(bytes, 1);
    other->PutField(kQty, record.data(), false, false, bytes);
    other->ModifyRecord(record.data());
  });
  edit(300, [&] { other->DeleteRecord(nullptr); });
  const std::vector<int64_t> listed = Trace(*cursor_);
  EXPECT_EQ(cursor_->FilteredKeyCount(), 3u);
  // The count, then by name: 100 ("a moved"), 400 ("n200"), 7 ("n741").
  ASSERT_GE(listed.size(), 7u);
  EXPECT_EQ(listed[0], 3);
  EXPECT_EQ(listed[2], 100);
  EXPECT_EQ(listed[4], 400);
  EXPECT_EQ(listed[6], 7);
  Engine().SetTableFilterIndexThreshhold(0);
  Rebuild();
  EXPECT_EQ(cursor_->FilteredKeyCount(), 0u);
  EXPECT_EQ(Trace(*cursor_), listed);
}

// A walk over a small filtered set in an index order reads the records it
// shows and few others: neither the list nor the steps read runs of the
// hidden records around them (with or without the list).
TEST_F(CursorFilteredKeysTest, AFilteredWalkReadsOnlyTheRecordsItShows) {
  TDataFile& data = cursor_->Table().DataFile();
  ASSERT_GT(data.ReadAheadLimit(), 8u);
  const uint64_t disk_size = data.DiskSize();
  std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
  struct TCase {
    uint8_t index;
    uint8_t threshold;
  };
  for (const TCase c : {TCase{kPrimaryIndexSlot, 1}, TCase{kPrimaryIndexSlot, 0}, TCase{1, 1}, TCase{1, 0}}) {
    SCOPED_TRACE("index " + std::to_string(c.index) + " threshold " + std::to_string(c.threshold));
    TThreshold threshold(c.threshold);
    cursor_->SwitchToIndex(c.index);
    TDataCursor::TFilterSource source;
    source.text = "Qty = 3";
    filter_ = cursor_->AddFilter(source);
    data.FreeAllBuffers();
    const uint64_t before = data.Counters().bytes_read;
    cursor_->ActivateFilter(filter_);
    EXPECT_EQ(cursor_->FilteredKeyCount() > 0, c.threshold > 0);
    std::vector<int32_t> ids;
    cursor_->SetToBegin();
    while (cursor_->GetNextRecord(record.data()) == kReadOK) ids.push_back(FieldOf(*cursor_, record.data(), kId));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int32_t>{100, 200, 300, 400}));
    // The four records, once for the list and once for the walk, and the
    // record the activation stands on.
    EXPECT_LE(data.Counters().bytes_read - before, 10 * disk_size);
    cursor_->DropFilter(nullptr);
  }
}

// A filter that leaves no record ends the walk without stepping through the
// index.
TEST_F(CursorFilteredKeysTest, AFilterThatLeavesNothingWalksNoKeys) {
  cursor_->SwitchToIndex(1);
  TDataCursor::TFilterSource source;
  source.text = "Qty = 99";
  filter_ = cursor_->AddFilter(source);
  cursor_->ActivateFilter(filter_);
  TIndexFile& index = cursor_->Table().IndexFile();
  const TCacheCounters before = index.Counters();
  std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
  cursor_->SetToBegin();
  EXPECT_EQ(cursor_->GetNextRecord(record.data()), kReadEOF);
  cursor_->SetToEnd();
  EXPECT_EQ(cursor_->GetPriorRecord(record.data()), kReadBOF);
  const TCacheCounters after = index.Counters();
  EXPECT_EQ(after.requests_served + after.read_requests, before.requests_served + before.read_requests);
}

// Dropping a filter that is not active changes nothing the view is made of:
// the list of the active one stays, and no record is read for it again.
TEST_F(CursorFilteredKeysTest, DroppingAnInactiveFilterKeepsTheList) {
  cursor_->SwitchToIndex(1);
  TDataCursor::TFilterSource source;
  source.text = "Qty = 3";
  filter_ = cursor_->AddFilter(source);
  cursor_->ActivateFilter(filter_);
  const std::vector<int64_t> listed = Trace(*cursor_);
  ASSERT_EQ(cursor_->FilteredKeyCount(), 4u);
  TDataCursor::TFilterSource other;
  other.text = "Qty = 4";
  TFilter* inactive = cursor_->AddFilter(other);
  TDataFile& data = cursor_->Table().DataFile();
  const TCacheCounters before = data.Counters();
  cursor_->DropFilter(inactive);
  const TCacheCounters after = data.Counters();
  // The record the cursor stands on is read again (the drop repositions);
  // a new list would read all four.
  EXPECT_LE(after.requests_served + after.read_requests - before.requests_served - before.read_requests, 2u);
  EXPECT_EQ(cursor_->FilteredKeyCount(), 4u);
  EXPECT_EQ(Trace(*cursor_), listed);
}

}  // namespace
}  // namespace vorlek
