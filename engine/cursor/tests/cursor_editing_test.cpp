#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/engine_file.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/core/field_desc_image.h"
#include "engine/cursor/tests/cursor_process_fixture.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/tests/recording_link.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_types.h"
#include "testing/child_process.h"
#include "testing/engine_errors.h"
#include "testing/lock_retries.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::Completed;
using cursor_test::ErrorContextOf;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;
using TAppendFlags = TDataCursor::TAppendFlags;
using TEditStep = TDataCursor::TEditStep;

// ---------------------------------------------------------------------------
// The items table: Id (unique primary key), Code (unique), Name (descending,
// case-insensitive), Amount.
// ---------------------------------------------------------------------------

constexpr uint16_t kId = 1;
constexpr uint16_t kCode = 2;
constexpr uint16_t kName = 3;
constexpr uint16_t kAmount = 4;
constexpr uint8_t kByCode = 1;
constexpr uint8_t kByName = 2;

TTableDefinition ItemsTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kCode, "Code", kFieldTypeString, 0, 8),
                       MakeField(kName, "Name", kFieldTypeString, 0, 16),
                       MakeField(kAmount, "Amount", kFieldTypeInteger)};
  definition.primary_index = MakeIndex("", {kId}, true);
  definition.secondary_indexes = {MakeIndex("ByCode", {kCode}, true), MakeIndex("ByName", {kName}, false, {1}, true)};
  definition.index_page_size = 1024;
  return definition;
}

struct TItem {
  int32_t id = 0;
  std::string code;
  std::string name;
  std::optional<int32_t> amount;
  bool operator==(const TItem&) const = default;
};

std::vector<uint8_t> ItemRecord(TDataCursor& cursor, const TItem& item) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  uint8_t bytes[4];
  WriteInt32Value(bytes, item.id);
  cursor.PutField(kId, record.data(), false, false, bytes);
  cursor.PutField(kCode, record.data(), false, false, item.code.c_str());
  cursor.PutField(kName, record.data(), false, false, item.name.c_str());
  if (item.amount) {
    WriteInt32Value(bytes, *item.amount);
    cursor.PutField(kAmount, record.data(), false, false, bytes);
  } else {
    cursor.PutField(kAmount, record.data(), false, false, nullptr);
  }
  return record;
}

TItem ItemOf(const TDataCursor& cursor, const uint8_t* record) {
  TItem item;
  bool is_null = false;
  uint8_t bytes[4];
  cursor.GetField(kId, record, is_null, bytes);
  item.id = ReadInt32Value(bytes);
  std::vector<char> text(32, 0);
  cursor.GetField(kCode, record, is_null, text.data());
  item.code = text.data();
  std::fill(text.begin(), text.end(), 0);
  cursor.GetField(kName, record, is_null, text.data());
  item.name = text.data();
  cursor.GetField(kAmount, record, is_null, bytes);
  if (!is_null) item.amount = ReadInt32Value(bytes);
  return item;
}

// The records of one index, in its order; the cursor is left on index 0.
std::vector<TItem> ItemsInIndex(TDataCursor& cursor, uint8_t index) {
  cursor.SwitchToIndex(index);
  cursor.SetToBegin();
  std::vector<TItem> items;
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  while (cursor.GetNextRecord(record.data()) == kReadOK) items.push_back(ItemOf(cursor, record.data()));
  cursor.SwitchToIndex(kPrimaryIndexSlot);
  return items;
}

// Changes the table's counters the way a write does: under the write lock,
// written before it is released (the next lock reads the header again).
void SetCounters(TDataCursor& cursor, const std::function<void()>& change) {
  cursor.BeginWrite();
  change();
  cursor.FlushBuffers(false, false, true, false, false);
  cursor.EndWrite();
}

// Binds a callable (which must outlive the hook) to an engine hook.
template <class R, class... Args, class F>
void BindHook(TMethod<R(Args...)>& method, F& function) {
  method.code = [](void* data, Args... args) -> R { return (*static_cast<F*>(data))(args...); };
  method.data = &function;
}

// What a failed edit must leave as it found: the records in every index's
// order, the record count, and the free list.
struct TTableState {
  int32_t record_count = 0;
  int32_t free_head = 0;
  int32_t last_record_id = 0;
  std::vector<std::vector<TItem>> indexes;
  bool operator==(const TTableState&) const = default;
};

// Every index tree of the table is sound and holds one key per record.
void ExpectSoundIndexes(TDataCursor& cursor) {
  const uint8_t count = cursor.GetIndexCount();
  for (uint8_t index = 0; index <= count; ++index) {
    cursor.SwitchToIndex(index);
    TIndexTree tree(cursor.Table(), index, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
      return cursor.CompareKeys(a, b, length);
    });
    const TIndexTreeCheck check = tree.VerifyIndexTree(cursor.GetPhysicalRecordCount());
    EXPECT_TRUE(check.sound) << "index " << int(index) << ": " << check.fault;
    EXPECT_EQ(check.key_count, static_cast<uint32_t>(cursor.GetTableRecordCount())) << "index " << int(index);
  }
  cursor.SwitchToIndex(kPrimaryIndexSlot);
}

TTableState StateOf(TDataCursor& cursor) {
  TTableState state;
  state.record_count = cursor.GetTableRecordCount();
  state.free_head = cursor.GetFreeRecord();
  state.last_record_id = cursor.GetLastRecordID();
  for (uint8_t index = 0; index <= cursor.GetIndexCount(); ++index) state.indexes.push_back(ItemsInIndex(cursor, index));
  ExpectSoundIndexes(cursor);
  return state;
}

class CursorEditingTest : public ::testing::Test {
 protected:
  CursorEditingTest() { database_.CreateTable("Items", ItemsTable()); }
  ~CursorEditingTest() override {
    Engine().SetTriggerHook({});
    Engine().SetErrorEventHook({});
  }

  std::unique_ptr<TDataCursor> Open() { return database_.Open("Items"); }

  void Append(TDataCursor& cursor, const TItem& item) {
    std::vector<uint8_t> record = ItemRecord(cursor, item);
    cursor.AppendRecord(record.data());
  }

  // Stands on the record of that Id and reads it for editing.
  std::vector<uint8_t> ReadForEdit(TDataCursor& cursor, int32_t id) {
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    cursor.SetToBegin();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    while (cursor.GetNextRecord(record.data()) == kReadOK)
      if (ItemOf(cursor, record.data()).id == id) {
        EXPECT_EQ(cursor.GetCurrentRecord(record.data(), true), kReadOK);
        return record;
      }
    ADD_FAILURE() << "no record " << id;
    return record;
  }

  // Three items: 1 "A", 2 "B", 3 "C".
  void AppendThree(TDataCursor& cursor) {
    Append(cursor, {1, "A", "apple", 10});
    Append(cursor, {2, "B", "Banana", 20});
    Append(cursor, {3, "C", "cherry", std::nullopt});
  }

  TTestDatabase database_;
};

// ---------------------------------------------------------------------------
// Defaults, constraints, AutoInc, RecordID
// ---------------------------------------------------------------------------

TEST_F(CursorEditingTest, ANewRecordTakesEachFieldsDefault) {
  TTableDefinition definition;
  auto with_default = [](TFieldDesc field, std::string text) {
    field.default_value = std::move(text);
    return field;
  };
  definition.fields = {
      with_default(MakeField(1, "Text", kFieldTypeString, 0, 10), "hello"),
      with_default(MakeField(2, "Guid", kFieldTypeString, kFieldSubtypeGuid, 38), "current_guid"),
      with_default(MakeField(3, "Day", kFieldTypeDate), "CURRENT_DATE"),
      with_default(MakeField(4, "Fixed", kFieldTypeDate), "2020-02-29"),
      with_default(MakeField(5, "Flag", kFieldTypeBoolean), "True"),
      with_default(MakeField(6, "Small", kFieldTypeSmallInt), "-5"),
      with_default(MakeField(7, "Count", kFieldTypeInteger), "42"),
      with_default(MakeField(8, "Unsigned", kFieldTypeWord), "65535"),
      with_default(MakeField(9, "Ratio", kFieldTypeFloat), "2.5"),
      with_default(MakeField(10, "Price", kFieldTypeBcd, 0, 0), "12.34"),
      with_default(MakeField(11, "Big", kFieldTypeLargeInt), "9000000000"),
      with_default(MakeField(12, "Noon", kFieldTypeTime), "12:30:15"),
      with_default(MakeField(13, "Midnight", kFieldTypeTimestamp), "CURRENT_DATE"),
      with_default(MakeField(14, "Now", kFieldTypeTimestamp), "CURRENT_TIMESTAMP"),
      MakeField(15, "Plain", kFieldTypeInteger),
  };
  definition.fields[9].decimals = 2;
  database_.CreateTable("Defaults", definition);
  auto cursor = database_.Open("Defaults");
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0xAA);
  const int32_t today_before = DateTimeToDayNumber(CurrentLocalDateTime());
  const double now_before = TimeStampToMSecs(DateTimeToTimeStamp(CurrentLocalDateTime()));
  cursor->InitRecord(record.data());
  const int32_t today_after = DateTimeToDayNumber(CurrentLocalDateTime());
  const double now_after = TimeStampToMSecs(DateTimeToTimeStamp(CurrentLocalDateTime()));

  // The header and the field without a default are zeros.
  EXPECT_TRUE(std::all_of(record.begin(), record.begin() + kRecordHeaderSize, [](uint8_t b) { return b == 0; }));
  std::vector<uint8_t> value(40, 0);
  bool is_null = false;
  auto read = [&](uint16_t field) {
    std::fill(value.begin(), value.end(), 0);
    cursor->GetField(field, record.data(), is_null, value.data());
    EXPECT_FALSE(is_null) << "field " << field;
    return value.data();
  };
  EXPECT_STREQ(reinterpret_cast<const char*>(read(1)), "hello");
  const std::string guid = reinterpret_cast<const char*>(read(2));
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  const int32_t day = ReadInt32Value(read(3));
  EXPECT_TRUE(day == today_before || day == today_after);
  int32_t leap_day = 0;
  ASSERT_TRUE(TryEncodeDayNumber(2020, 2, 29, leap_day));
  EXPECT_EQ(ReadInt32Value(read(4)), leap_day);
  EXPECT_EQ(ReadUInt16Value(read(5)), 1);
  EXPECT_EQ(ReadInt16Value(read(6)), -5);
  EXPECT_EQ(ReadInt32Value(read(7)), 42);
  EXPECT_EQ(ReadUInt16Value(read(8)), 65535);
  EXPECT_EQ(ReadDoubleValue(read(9)), 2.5);
  EXPECT_EQ(BcdToCurrency(read(10)), 123400);
  EXPECT_EQ(ReadInt64Value(read(11)), 9000000000);
  EXPECT_EQ(ReadInt32Value(read(12)), (12 * 3600 + 30 * 60 + 15) * 1000);
  // CURRENT_DATE in a timestamp is today at midnight.
  const TTimeStamp midnight = MSecsToTimeStamp(ReadDoubleValue(read(13)));
  EXPECT_EQ(midnight.Time, 0);
  EXPECT_TRUE(midnight.Date == today_before || midnight.Date == today_after);
  const double now = ReadDoubleValue(read(14));
  EXPECT_GE(now, now_before);
  EXPECT_LE(now, now_after);
  cursor->GetField(15, record.data(), is_null, value.data());
  EXPECT_TRUE(is_null);
}

// Records appended together are the records appended one by one: the
// same slots, RecordIDs and hashes, and every index walks them in the same
// order, whether the indexes were empty (built leaf by leaf) or not, and on
// a shared cursor (record by record).
TEST_F(CursorEditingTest, RecordsAppendedTogetherAreTheRecordsAppendedOneByOne) {
  database_.CreateTable("Together", ItemsTable());
  auto single = database_.Open("Items", true);
  auto together = database_.Open("Together", true);
  std::mt19937 random(5);
  static const char* const kNames[] = {"apple", "Apple", "banana", "BANANA", "cherry"};
  int32_t next_id = 0;
  auto batch = [&](TDataCursor& cursor, size_t count) {
    std::vector<uint32_t> ids(count);
    for (uint32_t& id : ids) id = static_cast<uint32_t>(++next_id);
    std::shuffle(ids.begin(), ids.end(), random);
    std::vector<uint8_t> images;
    for (const uint32_t id : ids) {
      const auto amount = static_cast<int32_t>(random() % 7);
      const std::vector<uint8_t> record =
          ItemRecord(cursor, {static_cast<int32_t>(id), "C" + std::to_string(100000 - id), kNames[random() % 5],
                              amount == 0 ? std::nullopt : std::optional<int32_t>(amount)});
      images.insert(images.end(), record.begin(), record.end());
    }
    return images;
  };
  // Each index's walk: the physical record numbers and the stored images.
  auto walks = [](TDataCursor& cursor) {
    std::vector<std::vector<uint8_t>> seen;
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    for (uint8_t index = 0; index <= cursor.GetIndexCount(); ++index) {
      cursor.SwitchToIndex(index);
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == kReadOK) {
        seen.push_back(record);
        seen.back().push_back(static_cast<uint8_t>(cursor.GetPhysicalRecordNumber()));
      }
    }
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    return seen;
  };
  for (const size_t count : {size_t{700}, size_t{90}}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> images = batch(*together, count);
    std::vector<uint8_t> same = images;
    const size_t size = single->GetRecordSize();
    for (size_t i = 0; i < count; ++i) single->AppendRecord(same.data() + i * size);
    together->AppendRecords(images.data(), count);
    // The images come back as stored.
    EXPECT_TRUE(images == same);
    EXPECT_EQ(together->GetRecordCount(), single->GetRecordCount());
    // The RecordID counter follows the second batch on from the first.
    EXPECT_EQ(together->GetLastRecordID(), single->GetLastRecordID());
    EXPECT_TRUE(walks(*together) == walks(*single));
  }
  // A shared cursor appends record by record, to the same end.
  together.reset();
  auto shared = database_.Open("Together", false);
  std::vector<uint8_t> more = batch(*shared, 20);
  std::vector<uint8_t> more_single = more;
  shared->AppendRecords(more.data(), 20);
  const size_t size = single->GetRecordSize();
  for (size_t i = 0; i < 20; ++i) single->AppendRecord(more_single.data() + i * size);
  EXPECT_TRUE(more == more_single);
  EXPECT_TRUE(walks(*shared) == walks(*single));
}

// An ordered answer's rows come sorted with the keys they were sorted by,
// built before the rows had their RecordIDs: finished with each RecordID
// they are the keys BuildKey makes of the stored rows, and the table is the
// one the rows appended without them make. Keys out of order are sorted
// as built keys are.
TEST_F(CursorEditingTest, KeysGivenWithRecordsAppendedTogetherAreFinishedWithTheirRecordIDs) {
  TTableDefinition ordered = ItemsTable();
  ordered.primary_index = MakeIndex("", {kName, kRecordIDFieldNumber}, true, {}, true);
  ordered.secondary_indexes = {MakeIndex("ByCode", {kCode}, true)};
  static const char* const kNames[] = {"apple", "Apple", "banana", "BANANA", "cherry", "apple"};
  for (const bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "sorted" : "unsorted");
    const std::string suffix = sorted ? "Sorted" : "Unsorted";
    database_.CreateTable("Given" + suffix, ordered);
    database_.CreateTable("Built" + suffix, ordered);
    auto given = database_.Open("Given" + suffix, true);
    auto built = database_.Open("Built" + suffix, true);
    const size_t size = given->GetRecordSize();
    const size_t key_size = given->CurrentIndex().key_size;
    constexpr size_t kCount = 300;
    std::vector<uint8_t> images;
    for (size_t i = 0; i < kCount; ++i) {
      const std::vector<uint8_t> record =
          ItemRecord(*given, {static_cast<int32_t>(i), "K" + std::to_string(i), kNames[(i * 7) % 6], 1});
      images.insert(images.end(), record.begin(), record.end());
    }
    std::vector<uint8_t> keys(kCount * key_size);
    for (size_t i = 0; i < kCount; ++i) given->BuildKey(images.data() + i * size, keys.data() + i * key_size);
    if (sorted) {
      // Stably by key, as an answer's run is sorted: ties keep their order.
      std::vector<size_t> order(kCount);
      for (size_t i = 0; i < kCount; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return given->CompareKeys(keys.data() + a * key_size, keys.data() + b * key_size,
                                  static_cast<uint32_t>(key_size)) < 0;
      });
      std::vector<uint8_t> sorted_images(images.size());
      std::vector<uint8_t> sorted_keys(keys.size());
      for (size_t i = 0; i < kCount; ++i) {
        std::memcpy(sorted_images.data() + i * size, images.data() + order[i] * size, size);
        std::memcpy(sorted_keys.data() + i * key_size, keys.data() + order[i] * key_size, key_size);
      }
      images = std::move(sorted_images);
      keys = std::move(sorted_keys);
    }
    std::vector<uint8_t> same = images;
    given->AppendRecords(images.data(), kCount, true, [&](size_t i) { return keys.data() + i * key_size; });
    built->AppendRecords(same.data(), kCount);
    EXPECT_TRUE(images == same);
    if (sorted) {
      std::vector<uint8_t> key(key_size);
      for (size_t i = 0; i < kCount; ++i) {
        given->BuildKey(images.data() + i * size, key.data());
        EXPECT_EQ(std::memcmp(key.data(), keys.data() + i * key_size, key_size), 0) << i;
      }
    }
    for (const uint8_t index : {kPrimaryIndexSlot, uint8_t{1}})
      EXPECT_TRUE(ItemsInIndex(*given, index) == ItemsInIndex(*built, index));
    // The keys lead to their records.
    std::vector<uint8_t> record(size, 0);
    given->SetToBegin();
    size_t read = 0;
    while (given->GetNextRecord(record.data()) == kReadOK) ++read;
    EXPECT_EQ(read, kCount);
  }
}

// Records appended together leave the data file as records appended one by
// one do, byte for byte past the header: in a table without a free slot
// (they go past the end in one write) and in one whose freed slot is taken
// first.
// Records appended together inside a transaction wait in the cache like
// any other change: none reaches the data file before the commit, and a
// rollback leaves the table as it was.
TEST_F(CursorEditingTest, RecordsAppendedTogetherInsideATransactionReachTheFileOnlyAtItsCommit) {
  database_.CreateTable("Held", ItemsTable());
  auto cursor = database_.Open("Held", true);
  for (int32_t id = 1; id <= 3; ++id) Append(*cursor, {id, "C" + std::to_string(id), "fig", id});
  const auto file_holds = [&](const std::string& text) {
    TDataFile& file = cursor->Table().DataFile();
    std::string bytes(static_cast<size_t>(file.GetSize()), '\0');
    file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes.find(text) != std::string::npos;
  };
  const auto batch = [&](int32_t first) {
    std::vector<uint8_t> images;
    for (int32_t id = first; id < first + 6; ++id) {
      const std::vector<uint8_t> record = ItemRecord(*cursor, {id, "D" + std::to_string(id), "kiwi", std::nullopt});
      images.insert(images.end(), record.begin(), record.end());
    }
    return images;
  };
  cursor->FlushBuffers(true, false, true, true, true);
  ASSERT_TRUE(file_holds("C3"));
  StartTransaction(database_.Directory(), {});
  std::vector<uint8_t> images = batch(10);
  cursor->AppendRecords(images.data(), 6);
  EXPECT_EQ(cursor->GetRecordCount(), 9);
  EXPECT_FALSE(file_holds("D10"));
  EXPECT_FALSE(file_holds("D15"));
  RollbackTransaction(database_.Directory());
  EXPECT_EQ(cursor->GetRecordCount(), 3);
  EXPECT_FALSE(file_holds("D10"));
  StartTransaction(database_.Directory(), {});
  images = batch(20);
  cursor->AppendRecords(images.data(), 6);
  EXPECT_FALSE(file_holds("D20"));
  CommitTransaction(database_.Directory(), true, true);
  EXPECT_EQ(cursor->GetRecordCount(), 9);
  EXPECT_TRUE(file_holds("D20"));
  EXPECT_TRUE(file_holds("D25"));
}

TEST_F(CursorEditingTest, RecordsAppendedTogetherLeaveTheDataFileOfRecordsAppendedOneByOne) {
  struct TCase {
    const char* what;
    bool free_slot;
  };
  const TCase cases[] = {{"no free slot", false}, {"a freed slot", true}};
  int table_number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string single_name = "Single" + std::to_string(table_number);
    const std::string together_name = "Together" + std::to_string(table_number);
    ++table_number;
    database_.CreateTable(single_name, ItemsTable());
    database_.CreateTable(together_name, ItemsTable());
    {
      auto single = database_.Open(single_name, true);
      auto together = database_.Open(together_name, true);
      for (TDataCursor* cursor : {single.get(), together.get()}) {
        for (int32_t id = 1; id <= 3; ++id) Append(*cursor, {id, "C" + std::to_string(id), "fig", id});
        if (!c.free_slot) continue;
        std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
        cursor->SetToBegin();
        ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
        ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
        cursor->DeleteRecord(record.data());
      }
      std::vector<uint8_t> images;
      for (int32_t id = 10; id > 4; --id) {
        const std::vector<uint8_t> record = ItemRecord(*together, {id, "D" + std::to_string(id), "kiwi", std::nullopt});
        images.insert(images.end(), record.begin(), record.end());
      }
      std::vector<uint8_t> same = images;
      const size_t size = single->GetRecordSize();
      for (size_t i = 0; i < 6; ++i) single->AppendRecord(same.data() + i * size);
      together->AppendRecords(images.data(), 6);
      EXPECT_TRUE(images == same);
    }
    const auto data_bytes = [&](const std::string& name) {
      TEngineFile file;
      file.InMemory = true;
      file.FileName = database_.Directory().Path() + name + Engine().TableDataExtension();
      file.Open();
      std::vector<uint8_t> bytes(static_cast<size_t>(file.GetSize()), 0);
      file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
      file.Close();
      return std::vector<uint8_t>(bytes.begin() + std::min<size_t>(bytes.size(), kTableHeaderSize), bytes.end());
    };
    const std::vector<uint8_t> together_bytes = data_bytes(together_name);
    EXPECT_FALSE(together_bytes.empty());
    EXPECT_TRUE(together_bytes == data_bytes(single_name));
  }
}

TEST_F(CursorEditingTest, ConstraintsRefuseTheFirstFailingFieldInFieldOrder) {
  TTableDefinition definition;
  TFieldDesc code = MakeField(1, "Code", kFieldTypeString, 0, 10);
  code.min_value = "B";
  code.max_value = "M";
  TFieldDesc amount = MakeField(2, "Amount", kFieldTypeInteger);
  amount.min_value = "-10";
  amount.max_value = "100";
  TFieldDesc day = MakeField(3, "Day", kFieldTypeDate);
  day.min_value = "2000-01-01";
  TFieldDesc owner = MakeField(4, "Owner", kFieldTypeString, 0, 10);
  owner.required = true;
  TFieldDesc price = MakeField(5, "Price", kFieldTypeBcd);
  price.decimals = 2;
  price.max_value = "9.99";
  definition.fields = {code, amount, day, owner, price};
  database_.CreateTable("Checked", definition);
  auto cursor = database_.Open("Checked");

  struct TCase {
    const char* what;
    const char* code;  // nullptr: NULL
    std::optional<int32_t> amount;
    std::optional<int32_t> year;
    const char* owner;
    std::optional<int64_t> price;  // currency
    TErrorCode expected;
    const char* field;
  };
  const TCase cases[] = {
      {"all within their limits", "C", 5, 2001, "me", 99900, VORLEK_NONE, ""},
      {"the limits themselves", "B", -10, 2000, "me", 99900, VORLEK_NONE, ""},
      {"a NULL string is the empty text, below B", nullptr, 5, 2001, "me", 0, VORLEK_MINVALERR, "Code"},
      {"string above its maximum", "N", 5, 2001, "me", 0, VORLEK_MAXVALERR, "Code"},
      {"integer below", "C", -11, 2001, "me", 0, VORLEK_MINVALERR, "Amount"},
      {"integer above", "C", 101, 2001, "me", 0, VORLEK_MAXVALERR, "Amount"},
      {"a NULL number is not compared", "C", std::nullopt, std::nullopt, "me", std::nullopt, VORLEK_NONE, ""},
      {"date below", "C", 5, 1999, "me", 0, VORLEK_MINVALERR, "Day"},
      {"required and NULL", "C", 5, 2001, nullptr, 0, VORLEK_REQDERR, "Owner"},
      {"BCD above", "C", 5, 2001, "me", 100000, VORLEK_MAXVALERR, "Price"},
      {"the first field in order wins", "Z", 500, 1999, nullptr, 100000, VORLEK_MAXVALERR, "Code"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->InitRecord(record.data());
    cursor->PutField(1, record.data(), false, false, c.code);
    uint8_t bytes[kBcdStoredSize] = {};
    if (c.amount) WriteInt32Value(bytes, *c.amount);
    cursor->PutField(2, record.data(), false, false, c.amount ? bytes : nullptr);
    int32_t day_number = 0;
    if (c.year) {
      ASSERT_TRUE(TryEncodeDayNumber(*c.year, 6, 1, day_number));
    }
    WriteInt32Value(bytes, day_number);
    cursor->PutField(3, record.data(), false, false, c.year ? bytes : nullptr);
    cursor->PutField(4, record.data(), false, false, c.owner);
    if (c.price) CurrencyToBcd(*c.price, 2, bytes);
    cursor->PutField(5, record.data(), false, false, c.price ? bytes : nullptr);

    const TEngineErrorContext checked = ErrorContextOf([&] { cursor->CheckConstraints(record.data()); });
    EXPECT_EQ(checked.code, c.expected);
    EXPECT_EQ(checked.field, c.field);
    // Append checks the same, before anything is stored.
    const int32_t count = cursor->GetTableRecordCount();
    const TEngineErrorContext appended = ErrorContextOf([&] { cursor->AppendRecord(record.data()); });
    EXPECT_EQ(appended.code, c.expected);
    if (c.expected != VORLEK_NONE) {
      EXPECT_EQ(appended.table, "Checked");
      EXPECT_EQ(cursor->GetTableRecordCount(), count);
    }
  }
}

TEST_F(CursorEditingTest, AutoIncFieldsFollowTheTableCounterAndWrapToOne) {
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Number", kFieldTypeInteger, kFieldSubtypeAutoInc),
                       MakeField(2, "Second", kFieldTypeInteger, kFieldSubtypeAutoInc),
                       MakeField(3, "Text", kFieldTypeString, 0, 10)};
  database_.CreateTable("Counted", definition);
  auto cursor = database_.Open("Counted");
  auto append = [&](std::optional<int32_t> given, TAppendFlags flags = {}) {
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->InitRecord(record.data());
    uint8_t bytes[4];
    if (given) {
      WriteInt32Value(bytes, *given);
      cursor->PutField(1, record.data(), false, false, bytes);
    }
    cursor->AppendRecord(record.data(), flags);
    bool is_null = false;
    cursor->GetField(1, record.data(), is_null, bytes);
    std::pair<int32_t, int32_t> values{ReadInt32Value(bytes), 0};
    cursor->GetField(2, record.data(), is_null, bytes);
    values.second = is_null ? -1 : ReadInt32Value(bytes);
    return values;
  };
  // NULL fields of one record get the same successor.
  EXPECT_EQ(append(std::nullopt), std::make_pair(1, 1));
  EXPECT_EQ(append(std::nullopt), std::make_pair(2, 2));
  EXPECT_EQ(database_.Session().LastAutoInc(), 2);
  // A given value above the counter raises it; the next follows it.
  EXPECT_EQ(append(50), std::make_pair(50, 3));
  EXPECT_EQ(cursor->GetLastAutoInc(), 50);
  EXPECT_EQ(append(std::nullopt), std::make_pair(51, 51));
  // A given value below the counter leaves it.
  EXPECT_EQ(append(7), std::make_pair(7, 52));
  EXPECT_EQ(cursor->GetLastAutoInc(), 52);
  // Kept values are stored as they are, NULL included.
  EXPECT_EQ(append(std::nullopt, {.keep_given_autoinc = true}), std::make_pair(0, -1));
  EXPECT_EQ(cursor->GetLastAutoInc(), 52);
  // After 2147483647 comes 1, and then 2: the counter follows the wrap.
  SetCounters(*cursor, [&] { cursor->SetLastAutoInc(2147483647); });
  EXPECT_EQ(append(std::nullopt), std::make_pair(1, 1));
  EXPECT_EQ(cursor->GetLastAutoInc(), 1);
  EXPECT_EQ(append(std::nullopt), std::make_pair(2, 2));
  EXPECT_EQ(database_.Session().LastAutoInc(), 2);
}

TEST_F(CursorEditingTest, RecordIDsAreAssignedOnAppendAndKeptByModify) {
  auto cursor = Open();
  AppendThree(*cursor);
  EXPECT_EQ(cursor->GetLastRecordID(), 3);
  std::vector<uint8_t> record = ReadForEdit(*cursor, 2);
  EXPECT_EQ(GetRecordID(record.data()), 2);
  SetRecordID(record.data(), 99);  // modify never takes it
  cursor->PutField(kName, record.data(), false, false, "Blueberry");
  cursor->ModifyRecord(record.data());
  EXPECT_EQ(GetRecordID(record.data()), 2);
  EXPECT_EQ(GetRecordID(cursor->CurrentRecord().data()), 2);
  // A wrapped counter goes on from 1.
  SetCounters(*cursor, [&] { cursor->SetLastRecordID(2147483647); });
  Append(*cursor, {4, "D", "date", 1});
  EXPECT_EQ(GetRecordID(cursor->CurrentRecord().data()), 1);
  EXPECT_EQ(cursor->GetLastRecordID(), 1);
  // A cursor that keeps record IDs stores them and raises the counter.
  cursor->SetKeepRecordIDs(true);
  std::vector<uint8_t> kept = ItemRecord(*cursor, {5, "E", "elder", 2});
  SetRecordID(kept.data(), 500);
  cursor->AppendRecord(kept.data());
  EXPECT_EQ(GetRecordID(kept.data()), 500);
  EXPECT_EQ(cursor->GetLastRecordID(), 500);
}

TEST_F(CursorEditingTest, TheStoredRecordHashIgnoresBlobSlots) {
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Name", kFieldTypeString, 0, 10),
                       MakeField(2, "Notes", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.blob_block_size = 64;
  database_.CreateTable("Notes", definition);
  auto cursor = database_.Open("Notes");
  std::vector<TMD5Digest> hashes;
  for (int32_t first_block : {0, 7, 12345}) {
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->InitRecord(record.data());
    cursor->PutField(1, record.data(), false, false, "same");
    uint8_t reference[4];
    WriteInt32Value(reference, first_block);
    cursor->PutField(2, record.data(), false, false, reference);
    cursor->AppendRecord(record.data());
    // The hash the record was stored with is the hash of its stored bytes.
    EXPECT_EQ(GetRecordHash(cursor->CurrentRecord().data()), cursor->ComputeRecordHash(cursor->CurrentRecord().data()));
    hashes.push_back(GetRecordHash(record.data()));
  }
  EXPECT_EQ(hashes[0], hashes[1]);
  EXPECT_EQ(hashes[0], hashes[2]);
  // Any other field counts.
  std::vector<uint8_t> other(cursor->GetRecordSize(), 0);
  cursor->InitRecord(other.data());
  cursor->PutField(1, other.data(), false, false, "other");
  cursor->AppendRecord(other.data());
  EXPECT_NE(GetRecordHash(other.data()), hashes[0]);
}

// ---------------------------------------------------------------------------
// BLOB values
// ---------------------------------------------------------------------------

// Name (String 10, unique primary key) and Notes (memo).
TTableDefinition NotesTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Name", kFieldTypeString, 0, 10),
                       MakeField(2, "Notes", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.primary_index = MakeIndex("", {1}, true);
  definition.blob_block_size = 64;
  definition.index_page_size = 1024;
  return definition;
}

constexpr uint16_t kNotes = 2;

// Opens the memo of the record for writing and gives it text.
void WriteMemo(TDataCursor& cursor, std::vector<uint8_t>& record, const std::string& text) {
  cursor.OpenBlob(kNotes, record.data(), kBlobOpenReadWrite);
  cursor.TruncateBlob(kNotes, record.data(), false, 0);
  cursor.PutBlob(kNotes, record.data(), false, 0, static_cast<uint32_t>(text.size()), text.data());
}

// Reads from the start up to the record whose first field is name; -> whether
// there is one (record then holds it).
bool ReadUpToName(TDataCursor& cursor, const std::string& name, std::vector<uint8_t>& record) {
  cursor.SetToBegin();
  record.assign(cursor.GetRecordSize(), 0);
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    std::vector<char> text(16, 0);
    bool is_null = false;
    cursor.GetField(1, record.data(), is_null, text.data());
    if (name == text.data()) return true;
  }
  return false;
}

// The memo of the record named, read afresh from the table.
std::string StoredMemo(TDataCursor& cursor, const std::string& name) {
  std::vector<uint8_t> record;
  if (!ReadUpToName(cursor, name, record)) return "<no record " + name + ">";
  const uint32_t size = cursor.OpenBlob(kNotes, record.data(), kBlobOpenRead);
  std::string memo(size, '\0');
  cursor.GetBlob(kNotes, record.data(), false, 0, size, memo.data());
  cursor.FreeBlob(kNotes, record.data());
  return memo;
}

std::vector<uint8_t> ReadNoteForEdit(TDataCursor& cursor, const std::string& name) {
  std::vector<uint8_t> record;
  if (ReadUpToName(cursor, name, record))
    EXPECT_EQ(cursor.GetCurrentRecord(record.data(), true), kReadOK);
  else
    ADD_FAILURE() << "no record " << name;
  return record;
}

TEST_F(CursorEditingTest, BlobValuesArePostedWithTheRecordAndTheirOldChainsFreed) {
  database_.CreateTable("Notes", NotesTable());
  auto cursor = database_.Open("Notes");
  const std::string long_text(300, 'x');
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"first", "short note"}, {"second", long_text}}) {
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->InitRecord(record.data());
    cursor->PutField(1, record.data(), false, false, name.c_str());
    WriteMemo(*cursor, record, text);
    cursor->AppendRecord(record.data());
    // The buffer holds the stored references, no open BLOB is left.
    bool is_null = true;
    uint8_t first_block[4];
    cursor->GetField(kNotes, record.data(), is_null, first_block);
    EXPECT_FALSE(is_null);
    EXPECT_GT(ReadInt32Value(first_block), 0);
  }
  EXPECT_EQ(cursor->OpenBlobCount(), 0u);
  EXPECT_EQ(StoredMemo(*cursor, "first"), "short note");
  EXPECT_EQ(StoredMemo(*cursor, "second"), long_text);

  // Rewriting a value again and again takes no more room than two values.
  const uint32_t blocks = cursor->Table().GetBlobBlockCount();
  for (int round = 0; round < 5; ++round) {
    std::vector<uint8_t> record = ReadNoteForEdit(*cursor, "second");
    WriteMemo(*cursor, record, long_text + std::to_string(round));
    cursor->ModifyRecord(record.data());
    EXPECT_EQ(StoredMemo(*cursor, "second"), long_text + std::to_string(round));
  }
  EXPECT_LE(cursor->Table().GetBlobBlockCount(), 2 * blocks);
  EXPECT_EQ(cursor->OpenBlobCount(), 0u);

  // A delete gives the chain back: the next record of the same size takes it.
  std::vector<uint8_t> record = ReadNoteForEdit(*cursor, "second");
  cursor->DeleteRecord(record.data());
  const uint32_t after_delete = cursor->Table().GetBlobBlockCount();
  record.assign(cursor->GetRecordSize(), 0);
  cursor->InitRecord(record.data());
  cursor->PutField(1, record.data(), false, false, "third");
  WriteMemo(*cursor, record, long_text);
  cursor->AppendRecord(record.data());
  EXPECT_EQ(cursor->Table().GetBlobBlockCount(), after_delete);
  EXPECT_EQ(StoredMemo(*cursor, "third"), long_text);
  EXPECT_EQ(StoredMemo(*cursor, "first"), "short note");
}

// A record slot that goes on the free list refers to no BLOB value, however
// it got there: its chains are on the BLOB file's free list and the next
// values take their blocks.
TEST_F(CursorEditingTest, AFreedSlotHoldsNoBlobReference) {
  struct TCase {
    const char* what;
    bool keep_deleted_slots;
    std::optional<TEditStep> failing_append_step;
  };
  const TCase cases[] = {
      {"delete", false, std::nullopt},
      {"delete keeping the slot in place", true, std::nullopt},
      {"append undone once its slot was taken", false, TEditStep::SlotTaken},
      {"append undone before its flush", false, TEditStep::BeforeFlush},
  };
  int round = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = "Notes" + std::to_string(++round);
    database_.CreateTable(table, NotesTable());
    auto cursor = database_.Open(table);
    cursor->SetKeepDeletedSlots(c.keep_deleted_slots);
    for (const char* name : {"A", "B", "C"}) {
      std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
      cursor->InitRecord(record.data());
      cursor->PutField(1, record.data(), false, false, name);
      WriteMemo(*cursor, record, std::string(100, name[0]));
      if (c.failing_append_step && std::string(name) == "C") {
        cursor->SetEditFaultHook([&](TEditStep step) {
          if (step == *c.failing_append_step) Engine().RaiseError(VORLEK_WRITEERR);
        });
        EXPECT_EQ(ErrorOf([&] { cursor->AppendRecord(record.data()); }), VORLEK_WRITEERR);
        cursor->SetEditFaultHook({});
        cursor->FreeAllBlobs(true);
      } else {
        cursor->AppendRecord(record.data());
      }
    }
    if (!c.failing_append_step) {
      std::vector<uint8_t> record = ReadNoteForEdit(*cursor, "A");
      cursor->DeleteRecord(record.data());
    }
    cursor_test::ExpectFreeSlotsHoldNoBlobReference(*cursor);
    // And so on disk.
    cursor->CloseCursor();
    cursor->OpenCursor();
    cursor_test::ExpectFreeSlotsHoldNoBlobReference(*cursor);
    EXPECT_EQ(StoredMemo(*cursor, "B"), std::string(100, 'B'));
  }
}

TEST_F(CursorEditingTest, AWriteThatFailsAfterItsBlobsWereWrittenKeepsTheOldValues) {
  database_.CreateTable("Notes", NotesTable());
  auto cursor = database_.Open("Notes");
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  cursor->InitRecord(record.data());
  cursor->PutField(1, record.data(), false, false, "kept");
  WriteMemo(*cursor, record, "the old value");
  cursor->AppendRecord(record.data());
  // The room the failed writes take stays that of one of them: each gives
  // its chain back.
  std::optional<uint32_t> blocks;

  for (TEditStep failing : {TEditStep::SlotWritten, TEditStep::KeyReplaced, TEditStep::BeforeFlush}) {
    SCOPED_TRACE(static_cast<int>(failing));
    record = ReadNoteForEdit(*cursor, "kept");
    WriteMemo(*cursor, record, std::string(200, 'n'));
    cursor->PutField(1, record.data(), false, false, "renamed");
    cursor->SetEditFaultHook([&](TEditStep step) {
      if (step == failing) Engine().RaiseError(VORLEK_WRITEERR);
    });
    EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(record.data()); }), VORLEK_WRITEERR);
    cursor->SetEditFaultHook({});
    // The record as stored still has its old name and value, and the chain
    // of the failed write went back to the free list.
    EXPECT_EQ(StoredMemo(*cursor, "kept"), "the old value");
    if (!blocks) blocks = cursor->Table().GetBlobBlockCount();
    EXPECT_EQ(cursor->Table().GetBlobBlockCount(), *blocks);
    // The open BLOB kept its change: the post can be made again.
    cursor->CancelRecord();
    cursor->FreeAllBlobs(true);
  }
  record = ReadNoteForEdit(*cursor, "kept");
  WriteMemo(*cursor, record, "the new value");
  cursor->ModifyRecord(record.data());
  EXPECT_EQ(StoredMemo(*cursor, "kept"), "the new value");
}

// ---------------------------------------------------------------------------
// Append, modify, delete, cancel
// ---------------------------------------------------------------------------

TEST_F(CursorEditingTest, AppendModifyAndDeleteKeepEveryIndexInOrder) {
  auto cursor = Open();
  AppendThree(*cursor);
  // The cursor stands on the appended record; the buffer got the stored
  // image back (its slot number in the link).
  EXPECT_EQ(ItemOf(*cursor, cursor->CurrentRecord().data()).id, 3);
  const std::vector<TItem> three = {{1, "A", "apple", 10}, {2, "B", "Banana", 20}, {3, "C", "cherry", std::nullopt}};
  EXPECT_EQ(ItemsInIndex(*cursor, kPrimaryIndexSlot), three);
  // Descending and case-insensitive: cherry, Banana, apple.
  EXPECT_EQ(ItemsInIndex(*cursor, kByName), (std::vector<TItem>{three[2], three[1], three[0]}));

  std::vector<uint8_t> record = ReadForEdit(*cursor, 1);
  cursor->PutField(kName, record.data(), false, false, "zucchini");
  cursor->PutField(kCode, record.data(), false, false, "Z");
  cursor->ModifyRecord(record.data());
  EXPECT_EQ(ItemOf(*cursor, cursor->CurrentRecord().data()).name, "zucchini");
  const TItem changed{1, "Z", "zucchini", 10};
  EXPECT_EQ(ItemsInIndex(*cursor, kByName), (std::vector<TItem>{changed, three[2], three[1]}));
  EXPECT_EQ(ItemsInIndex(*cursor, kByCode), (std::vector<TItem>{three[1], three[2], changed}));

  record = ReadForEdit(*cursor, 2);
  cursor->DeleteRecord(record.data());
  EXPECT_EQ(cursor->GetTableRecordCount(), 2);
  EXPECT_EQ(ItemsInIndex(*cursor, kPrimaryIndexSlot), (std::vector<TItem>{changed, three[2]}));
  // The freed slot is the head of the free list and the next append takes it.
  EXPECT_EQ(cursor->GetFreeRecord(), 2);
  Append(*cursor, {4, "D", "date", 4});
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 2u);
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), 3u);
  ExpectSoundIndexes(*cursor);
}

TEST_F(CursorEditingTest, AKeyViolationNamesTheIndexAndChangesNothing) {
  auto cursor = Open();
  AppendThree(*cursor);
  const TTableState before = StateOf(*cursor);
  struct TCase {
    const char* what;
    TItem item;
    const char* index;
  };
  const TCase appends[] = {
      {"primary key", {2, "Q", "quince", 1}, "Primary"},
      {"unique secondary", {9, "B", "quince", 1}, "ByCode"},
  };
  for (const TCase& c : appends) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> record = ItemRecord(*cursor, c.item);
    const TEngineErrorContext error = ErrorContextOf([&] { cursor->AppendRecord(record.data()); });
    EXPECT_EQ(error.code, VORLEK_KEYVIOL);
    EXPECT_EQ(error.index, c.index);
    EXPECT_EQ(error.table, "Items");
    EXPECT_EQ(StateOf(*cursor), before);
  }
  // A modify onto another record's key, likewise; its own key is no
  // violation.
  std::vector<uint8_t> record = ReadForEdit(*cursor, 3);
  cursor->PutField(kCode, record.data(), false, false, "A");
  EXPECT_EQ(ErrorContextOf([&] { cursor->ModifyRecord(record.data()); }).index, "ByCode");
  cursor->CancelRecord();
  EXPECT_EQ(StateOf(*cursor), before);
  record = ReadForEdit(*cursor, 3);
  cursor->PutField(kName, record.data(), false, false, "CHERRY");
  EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(record.data()); }), VORLEK_NONE);
  // Without key checks the trees themselves refuse the duplicate, and the
  // keys already changed are taken back.
  std::vector<uint8_t> duplicate = ItemRecord(*cursor, {10, "A", "x", 1});
  const TTableState unchecked = StateOf(*cursor);
  EXPECT_EQ(ErrorOf([&] { cursor->AppendRecord(duplicate.data(), {.skip_key_checks = true}); }), VORLEK_KEYVIOL);
  EXPECT_EQ(StateOf(*cursor), unchecked);
}

TEST_F(CursorEditingTest, OnlyTheIndexesWhoseKeysChangeAreTouched) {
  auto cursor = Open();
  AppendThree(*cursor);
  int replaced = 0;
  cursor->SetEditFaultHook([&](TEditStep step) { replaced += step == TEditStep::KeyReplaced; });
  struct TCase {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    int keys_replaced;
  };
  const TCase cases[] = {
      {"no key field", [&](auto& r) { cursor->PutField(kAmount, r.data(), false, false, nullptr); }, 0},
      {"the name's case only (case-insensitive key)",
       [&](auto& r) { cursor->PutField(kName, r.data(), false, false, "APPLE"); }, 0},
      {"one key field", [&](auto& r) { cursor->PutField(kName, r.data(), false, false, "avocado"); }, 1},
      {"two key fields",
       [&](auto& r) {
         uint8_t id[4];
         WriteInt32Value(id, 11);
         cursor->PutField(kId, r.data(), false, false, id);
         cursor->PutField(kCode, r.data(), false, false, "K");
       },
       2},
  };
  int32_t id = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> record = ReadForEdit(*cursor, id);
    c.change(record);
    replaced = 0;
    cursor->ModifyRecord(record.data());
    EXPECT_EQ(replaced, c.keys_replaced);
    id = ItemOf(*cursor, record.data()).id;
  }
  ExpectSoundIndexes(*cursor);
}

// A modify told which indexes the fields it changes can move (decided once
// from those fields) compares only their keys, and leaves every index as a
// modify that compares them all: on a shared and an exclusive table, for
// changes of no key field, of a key field whose key stays the same, of one
// and of two indexes' fields.
TEST_F(CursorEditingTest, AModifyToldWhichKeysMayChangeComparesOnlyThose) {
  struct TCase {
    const char* what;
    std::vector<uint16_t> fields;
    std::vector<bool> may_change;  // primary, ByCode, ByName
    TItem item;                    // the new values of the record of the Id before
    int keys_replaced;
  };
  const TCase cases[] = {
      {"no key field", {kAmount}, {false, false, false}, {1, "A", "apple", 11}, 0},
      {"the name's case only", {kName}, {false, false, true}, {1, "A", "APPLE", 11}, 0},
      {"one key field", {kName, kAmount}, {false, false, true}, {1, "A", "avocado", std::nullopt}, 1},
      {"two key fields", {kId, kCode}, {true, true, false}, {11, "K", "avocado", std::nullopt}, 2},
  };
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    const std::string suffix = exclusive ? "Exclusive" : "Shared";
    database_.CreateTable("Told" + suffix, ItemsTable());
    database_.CreateTable("Compared" + suffix, ItemsTable());
    auto told = database_.Open("Told" + suffix, exclusive);
    auto compared = database_.Open("Compared" + suffix, exclusive);
    int replaced = 0;
    told->SetEditFaultHook([&](TEditStep step) { replaced += step == TEditStep::KeyReplaced; });
    AppendThree(*told);
    AppendThree(*compared);
    int32_t id = 1;
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.what);
      const std::vector<bool> may_change = told->KeysFieldsMayChange(c.fields);
      EXPECT_EQ(may_change, c.may_change);
      std::vector<uint8_t> record = ReadForEdit(*told, id);
      const std::vector<uint8_t> values = ItemRecord(*told, c.item);
      std::copy(values.begin() + kRecordHeaderSize, values.end(), record.begin() + kRecordHeaderSize);
      TDataCursor::TModifyFlags flags;
      flags.keys_may_change = &may_change;
      replaced = 0;
      told->ModifyRecord(record.data(), flags);
      EXPECT_EQ(replaced, c.keys_replaced);
      std::vector<uint8_t> same = ReadForEdit(*compared, id);
      std::copy(values.begin() + kRecordHeaderSize, values.end(), same.begin() + kRecordHeaderSize);
      compared->ModifyRecord(same.data());
      id = c.item.id;
    }
    EXPECT_EQ(StateOf(*told), StateOf(*compared));
  }
}

// A table that declares no primary index is kept in RecordID order: that
// key moves only with the RecordID (which a modify changes only for a cursor
// that keeps the IDs it is given), whatever else the edit changes.
TEST_F(CursorEditingTest, TheRecordIDKeyChangesOnlyWithTheRecordID) {
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Name", kFieldTypeString, 0, 10), MakeField(2, "Amount", kFieldTypeInteger)};
  database_.CreateTable("Plain", definition);
  auto cursor = database_.Open("Plain");
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  for (const char* name : {"first", "second"}) {
    cursor->InitRecord(record.data());
    cursor->PutField(1, record.data(), false, false, name);
    cursor->AppendRecord(record.data());
  }
  cursor->SetKeepRecordIDs(true);
  int replaced = 0;
  cursor->SetEditFaultHook([&](TEditStep step) { replaced += step == TEditStep::KeyReplaced; });
  struct TCase {
    const char* what;
    const char* name;
    int32_t record_id;
    int keys_replaced;
  };
  const TCase cases[] = {
      {"another field", "renamed", 1, 0},
      {"the RecordID", "renamed", 50, 1},
      {"both", "again", 60, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
    ASSERT_EQ(cursor->GetCurrentRecord(record.data(), true), kReadOK);
    cursor->PutField(1, record.data(), false, false, c.name);
    SetRecordID(record.data(), c.record_id);
    replaced = 0;
    cursor->ModifyRecord(record.data());
    EXPECT_EQ(replaced, c.keys_replaced);
    ExpectSoundIndexes(*cursor);
  }
  // In RecordID order: the first record took 50, then the other took 60.
  std::vector<int32_t> ids;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == kReadOK) ids.push_back(GetRecordID(record.data()));
  EXPECT_EQ(ids, (std::vector<int32_t>{50, 60}));
}

TEST_F(CursorEditingTest, AReadOnlyCursorRefusesEveryWrite) {
  {
    auto writer = Open();
    AppendThree(*writer);
  }
  auto cursor = database_.NewCursor("Items");
  cursor->SetReadOnly(true);
  cursor->OpenCursor();
  cursor->SetToBegin();
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
  EXPECT_EQ(ErrorOf([&] { cursor->AppendRecord(record.data()); }), VORLEK_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(record.data()); }), VORLEK_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { cursor->DeleteRecord(record.data()); }), VORLEK_OSEACCES);
  EXPECT_EQ(cursor->GetTableRecordCount(), 3);
}

TEST_F(CursorEditingTest, DeleteAndModifyNeedTheVersionTheCallerRead) {
  // Two users: each session has its own open table and record locks.
  TTestDatabase other_user(database_);
  // Reads notice another user's writes only through the table's read lock.
  other_user.Session().SetStrictChangeDetection(true);
  database_.Session().SetStrictChangeDetection(true);
  auto first = Open();
  auto second = other_user.Open("Items");
  AppendThree(*first);
  for (TLockProtocol protocol : {TLockProtocol::Optimistic, TLockProtocol::Pessimistic}) {
    SCOPED_TRACE(protocol == TLockProtocol::Optimistic ? "optimistic" : "pessimistic");
    database_.Session().SetLockProtocol(protocol);
    other_user.Session().SetLockProtocol(protocol);
    // Both read record 2; the second changes it first (under the pessimistic
    // protocol the first reads without a lock, as a plain read).
    second->SwitchToIndex(kPrimaryIndexSlot);
    std::vector<uint8_t> seen = ReadForEdit(*first, 2);
    if (protocol == TLockProtocol::Pessimistic) first->CancelRecord();
    std::vector<uint8_t> other = ReadForEdit(*second, 2);
    second->PutField(kAmount, other.data(), false, false, nullptr);
    ASSERT_EQ(ErrorOf([&] { second->ModifyRecord(other.data()); }), VORLEK_NONE);
    if (protocol == TLockProtocol::Optimistic) {
      first->PutField(kName, seen.data(), false, false, "late");
      EXPECT_EQ(ErrorOf([&] { first->ModifyRecord(seen.data()); }), VORLEK_KEYORRECDELETED);
    }
    EXPECT_EQ(ErrorOf([&] { first->DeleteRecord(seen.data()); }), VORLEK_KEYORRECDELETED);
    EXPECT_EQ(first->GetTableRecordCount(), 3);
    // With the stored version it goes through... and a record deleted
    // meanwhile cannot be changed.
    std::vector<uint8_t> stale = ReadForEdit(*second, 2);
    second->CancelRecord();
    std::vector<uint8_t> fresh = ReadForEdit(*first, 2);
    if (protocol == TLockProtocol::Pessimistic) {
      // The first holds the lock; the second cannot have it.
      EXPECT_EQ(ErrorOf([&] { second->DeleteRecord(stale.data()); }), VORLEK_RECLOCKFAILED);
    }
    first->DeleteRecord(fresh.data());
    EXPECT_EQ(ErrorOf([&] { second->ModifyRecord(stale.data()); }), VORLEK_KEYORRECDELETED);
    second->CancelRecord();
    Append(*first, {2, "B", "Banana", 20});
  }
  ExpectSoundIndexes(*first);
}

// A modify names the record its buffer was read from. The copy kept from an
// earlier edit of another record must not take its place: that wrote the
// buffer over the earlier record.
TEST_F(CursorEditingTest, AModifyWithoutAReadForEditingChangesTheRecordItsBufferWasReadFrom) {
  for (TLockProtocol protocol : {TLockProtocol::Optimistic, TLockProtocol::Pessimistic}) {
    SCOPED_TRACE(protocol == TLockProtocol::Optimistic ? "optimistic" : "pessimistic");
    database_.Session().SetLockProtocol(protocol);
    auto cursor = Open();
    if (cursor->GetTableRecordCount() == 0) AppendThree(*cursor);
    std::vector<uint8_t> first = ReadForEdit(*cursor, 1);
    cursor->PutField(kName, first.data(), false, false, "apricot");
    cursor->ModifyRecord(first.data());
    // Record 2 read plainly, changed and modified.
    std::vector<uint8_t> second = ReadForEdit(*cursor, 2);
    cursor->CancelRecord();
    ASSERT_EQ(cursor->GetCurrentRecord(second.data(), false), kReadOK);
    std::vector<uint8_t> first_again = ReadForEdit(*cursor, 1);
    cursor->PutField(kName, first_again.data(), false, false, "avocado");
    cursor->ModifyRecord(first_again.data());
    cursor->PutField(kName, second.data(), false, false, "blueberry");
    ASSERT_EQ(ErrorOf([&] { cursor->ModifyRecord(second.data()); }), VORLEK_NONE);
    const std::vector<TItem> items = ItemsInIndex(*cursor, kPrimaryIndexSlot);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "avocado");
    EXPECT_EQ(items[1].name, "blueberry");
    EXPECT_EQ(items[2].name, "cherry");
    ExpectSoundIndexes(*cursor);
  }
}

TEST_F(CursorEditingTest, CancelReleasesTheLockOfTheReadForEditing) {
  database_.Session().SetLockProtocol(TLockProtocol::Pessimistic);
  auto cursor = Open();
  AppendThree(*cursor);
  std::vector<uint8_t> record = ReadForEdit(*cursor, 2);
  const uint32_t n = cursor->GetPhysicalRecordNumber();
  EXPECT_TRUE(cursor->Table().IsRecordLocked(n));
  cursor->CancelRecord();
  EXPECT_FALSE(cursor->Table().IsRecordLocked(n));
  // Modify with the unlock flag clear keeps the lock; with it set, it goes.
  record = ReadForEdit(*cursor, 2);
  cursor->ModifyRecord(record.data(), {.unlock = false});
  EXPECT_TRUE(cursor->Table().IsRecordLocked(n));
  cursor->PutField(kAmount, record.data(), false, false, nullptr);
  cursor->ModifyRecord(record.data());
  EXPECT_FALSE(cursor->Table().IsRecordLocked(n));
  // Append and delete leave no lock behind.
  Append(*cursor, {4, "D", "date", 4});
  record = ReadForEdit(*cursor, 4);
  cursor->DeleteRecord(record.data());
  for (uint32_t slot = 1; slot <= cursor->GetPhysicalRecordCount(); ++slot)
    EXPECT_FALSE(cursor->Table().IsRecordLocked(slot)) << slot;
}

// ---------------------------------------------------------------------------
// Triggers and the error-event hook
// ---------------------------------------------------------------------------

TEST_F(CursorEditingTest, TriggersRunBeforeAndAfterEachWriteButNotInsideATrigger) {
  auto cursor = Open();
  std::vector<int> kinds;
  bool nested = false;
  auto hook = [&](TTriggerKind kind, TTriggerCursor& trigger_cursor, void*) {
    kinds.push_back(static_cast<int>(kind));
    // A write made by the trigger on its own cursor runs no triggers.
    if (kind == TTriggerKind::AfterInsert && !nested) {
      nested = true;
      EXPECT_TRUE(trigger_cursor.InTrigger());
      Append(*cursor, {100, "T", "from trigger", 0});
    }
  };
  TTriggerHook trigger_hook;
  BindHook(trigger_hook, hook);
  Engine().SetTriggerHook(trigger_hook);
  Append(*cursor, {1, "A", "apple", 10});
  EXPECT_EQ(kinds, (std::vector<int>{0, 1}));
  EXPECT_FALSE(cursor->InTrigger());
  EXPECT_EQ(cursor->GetTableRecordCount(), 2);
  kinds.clear();
  std::vector<uint8_t> record = ReadForEdit(*cursor, 1);
  cursor->ModifyRecord(record.data());
  record = ReadForEdit(*cursor, 1);
  cursor->DeleteRecord(record.data());
  EXPECT_EQ(kinds, (std::vector<int>{2, 3, 4, 5}));
}

// An after-insert trigger that raises undoes the insert: the table holds
// what it held before, in every index, for this cursor and a new one, and
// the error reaches the caller. So it does when the trigger moved the
// cursor away from the new record first.
TEST_F(CursorEditingTest, AnAfterInsertTriggersErrorUndoesTheInsert) {
  for (const bool moves : {false, true}) {
    SCOPED_TRACE(moves ? "the trigger moves the cursor" : "the trigger stays");
    const std::string table = moves ? "AfterMoved" : "AfterStays";
    database_.CreateTable(table, ItemsTable());
    auto cursor = database_.Open(table);
    AppendThree(*cursor);
    std::vector<std::vector<TItem>> before;
    for (uint8_t index = 0; index <= cursor->GetIndexCount(); ++index) before.push_back(ItemsInIndex(*cursor, index));
    auto hook = [&](TTriggerKind kind, TTriggerCursor&, void*) {
      if (kind != TTriggerKind::AfterInsert) return;
      if (moves) cursor->SetToEnd();
      throw std::runtime_error("refused after the insert");
    };
    TTriggerHook trigger_hook;
    BindHook(trigger_hook, hook);
    Engine().SetTriggerHook(trigger_hook);
    EXPECT_THROW(Append(*cursor, {4, "D", "date", 40}), std::runtime_error);
    Engine().SetTriggerHook({});
    EXPECT_FALSE(cursor->InTrigger());
    EXPECT_EQ(cursor->GetTableRecordCount(), 3);
    for (uint8_t index = 0; index <= cursor->GetIndexCount(); ++index)
      EXPECT_TRUE(ItemsInIndex(*cursor, index) == before[index]) << "index " << int(index);
    ExpectSoundIndexes(*cursor);
    auto reader = database_.Open(table);
    EXPECT_TRUE(ItemsInIndex(*reader, kPrimaryIndexSlot) == before[kPrimaryIndexSlot]);
    // The key it took is free again.
    Append(*cursor, {4, "D", "date", 40});
    EXPECT_EQ(cursor->GetTableRecordCount(), 4);
  }
}

TEST_F(CursorEditingTest, TheErrorHookFailsAbortsOrRetriesTheWholeOperation) {
  // Two cursors of one session edit the same record: no locks held between
  // reading and writing.
  database_.Session().SetLockProtocol(TLockProtocol::Optimistic);
  auto cursor = Open();
  auto helper = Open();
  AppendThree(*cursor);
  std::vector<TDataAction> answers;
  std::vector<int> seen_kinds;
  std::vector<TErrorCode> seen_codes;
  auto hook = [&](TErrorEventKind kind, const std::exception& error, void*, TTriggerCursor&, TDataAction& action) {
    seen_kinds.push_back(static_cast<int>(kind));
    seen_codes.push_back(EngineErrorCodeOf(error));
    if (answers.empty()) return;
    action = answers.front();
    answers.erase(answers.begin());
    // Before the retry, the record in the way goes.
    if (action == TDataAction::Retry) {
      std::vector<uint8_t> in_the_way = ReadForEdit(*helper, 2);
      helper->DeleteRecord(in_the_way.data());
    }
  };
  TErrorEventHook error_hook;
  BindHook(error_hook, hook);
  Engine().SetErrorEventHook(error_hook);
  std::vector<uint8_t> record = ItemRecord(*cursor, {2, "X", "xigua", 1});

  answers = {TDataAction::Fail};
  EXPECT_EQ(ErrorOf([&] { cursor->AppendRecord(record.data()); }), VORLEK_KEYVIOL);
  answers = {TDataAction::Abort};
  EXPECT_THROW(cursor->AppendRecord(record.data()), EEngineAbort);
  EXPECT_EQ(cursor->GetTableRecordCount(), 3);
  answers = {TDataAction::Retry};
  cursor->AppendRecord(record.data());
  EXPECT_EQ(ItemOf(*cursor, cursor->CurrentRecord().data()), (TItem{2, "X", "xigua", 1}));
  EXPECT_EQ(seen_kinds, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(seen_codes, (std::vector<TErrorCode>{VORLEK_KEYVIOL, VORLEK_KEYVIOL, VORLEK_KEYVIOL}));

  // Modify and delete report their own kinds.
  seen_kinds.clear();
  std::vector<uint8_t> stale = ReadForEdit(*cursor, 1);
  std::vector<uint8_t> changed = ReadForEdit(*helper, 1);
  helper->PutField(kAmount, changed.data(), false, false, nullptr);
  helper->ModifyRecord(changed.data());
  EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(stale.data()); }), VORLEK_KEYORRECDELETED);
  EXPECT_EQ(ErrorOf([&] { cursor->DeleteRecord(stale.data()); }), VORLEK_KEYORRECDELETED);
  EXPECT_EQ(seen_kinds, (std::vector<int>{1, 3}));
}

// ---------------------------------------------------------------------------
// Failures in the middle of a write
// ---------------------------------------------------------------------------

// Each write is made to fail at each step after which it has changed the
// table; every time the table must be as it was before, and once the write
// runs past its last step it must have done its work.
TEST_F(CursorEditingTest, AWriteThatFailsAtAnyStepLeavesTheTableAsItWas) {
  struct TCase {
    const char* what;
    std::function<void(TDataCursor&)> write;
    std::function<void(TDataCursor&, const TTableState&)> check_done;
  };
  const TCase cases[] = {
      {"append into a new slot",
       [&](TDataCursor& c) { Append(c, {7, "G", "grape", 7}); },
       [](TDataCursor& c, const TTableState& before) {
         EXPECT_EQ(c.GetTableRecordCount(), before.record_count + 1);
       }},
      {"modify of every key",
       [&](TDataCursor& c) {
         std::vector<uint8_t> record = ReadForEdit(c, 2);
         uint8_t id[4];
         WriteInt32Value(id, 20);
         c.PutField(kId, record.data(), false, false, id);
         c.PutField(kCode, record.data(), false, false, "BB");
         c.PutField(kName, record.data(), false, false, "blackberry");
         c.ModifyRecord(record.data());
       },
       [](TDataCursor& c, const TTableState&) { EXPECT_EQ(ItemOf(c, c.CurrentRecord().data()).id, 20); }},
      {"delete",
       [&](TDataCursor& c) {
         std::vector<uint8_t> record = ReadForEdit(c, 1);
         c.DeleteRecord(record.data());
       },
       [](TDataCursor& c, const TTableState& before) {
         EXPECT_EQ(c.GetTableRecordCount(), before.record_count - 1);
       }},
      {"append into a freed slot",
       [&](TDataCursor& c) { Append(c, {8, "H", "huckleberry", 8}); },
       [](TDataCursor& c, const TTableState& before) {
         EXPECT_EQ(c.GetPhysicalRecordNumber(), static_cast<uint32_t>(before.free_head));
       }},
  };
  auto cursor = Open();
  AppendThree(*cursor);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (int fail_at = 0;; ++fail_at) {
      SCOPED_TRACE("failing at step " + std::to_string(fail_at));
      const TTableState before = StateOf(*cursor);
      int steps = 0;
      cursor->SetEditFaultHook([&](TEditStep) {
        if (steps++ == fail_at) Engine().RaiseError(VORLEK_WRITEERR);
      });
      const TErrorCode error = ErrorOf([&] { c.write(*cursor); });
      cursor->SetEditFaultHook({});
      cursor->CancelRecord();
      if (error == VORLEK_NONE) {
        EXPECT_GT(fail_at, 1);  // there were steps to fail at
        c.check_done(*cursor, before);
        StateOf(*cursor);  // sound trees
        break;
      }
      EXPECT_EQ(error, VORLEK_WRITEERR);
      EXPECT_EQ(StateOf(*cursor), before);
      ASSERT_LT(fail_at, 20);
    }
  }
}

// Every key of every index as stored: the key image and the record it names,
// in index order.
using TIndexKeys = std::vector<std::vector<std::pair<std::vector<uint8_t>, int32_t>>>;

TIndexKeys KeysOf(TDataCursor& cursor) {
  TIndexKeys keys;
  for (uint8_t index = 0; index <= cursor.GetIndexCount(); ++index) {
    cursor.SwitchToIndex(index);
    TIndexTree tree(cursor.Table(), index, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
      return cursor.CompareKeys(a, b, length);
    });
    auto& entries = keys.emplace_back();
    TIndexPosition position;
    if (!tree.PositionOnSequence(1, position)) continue;
    do {
      std::vector<uint8_t> key(tree.KeyLength(), 0);
      int32_t record_number = 0;
      EXPECT_TRUE(tree.ReadEntry(position, key.data(), &record_number));
      entries.emplace_back(std::move(key), record_number);
    } while (tree.NextKey(position) == TIndexStep::Moved);
  }
  cursor.SwitchToIndex(kPrimaryIndexSlot);
  return keys;
}

// An edit of a record whose key one index does not hold as it should fails
// with 8965, and like every failed edit leaves each index with exactly the
// keys it had: nothing the edit removed is missing, nothing it never removed
// is added. Each edit is also made to fail at every step before it meets the
// damaged index.
TEST_F(CursorEditingTest, AFailedEditLeavesEveryIndexWithTheKeysItHad) {
  struct TDamage {
    const char* what;
    // Changes the index ByName of record 2 (slot two, record 1 in slot one).
    std::function<void(TIndexTree&, const uint8_t* key)> damage;
  };
  const TDamage damages[] = {
      {"the record's key is missing", [](TIndexTree& tree, const uint8_t* key) { tree.DeleteKey(key); }},
      {"the record's key names another record",
       [](TIndexTree& tree, const uint8_t* key) {
         tree.DeleteKey(key);
         tree.InsertKey(key, 1);
       }},
  };
  struct TEdit {
    const char* what;
    std::function<void(TDataCursor&)> write;
  };
  const TEdit edits[] = {
      {"modify of every key",
       [&](TDataCursor& c) {
         std::vector<uint8_t> record = ReadForEdit(c, 2);
         uint8_t id[4];
         WriteInt32Value(id, 20);
         c.PutField(kId, record.data(), false, false, id);
         c.PutField(kCode, record.data(), false, false, "BB");
         c.PutField(kName, record.data(), false, false, "blackberry");
         c.ModifyRecord(record.data());
       }},
      {"delete",
       [&](TDataCursor& c) {
         std::vector<uint8_t> record = ReadForEdit(c, 2);
         c.DeleteRecord(record.data());
       }},
  };
  int round = 0;
  for (const TDamage& damage : damages) {
    for (const TEdit& edit : edits) {
      SCOPED_TRACE(std::string(edit.what) + " when " + damage.what);
      const std::string table = "Damaged" + std::to_string(++round);
      database_.CreateTable(table, ItemsTable());
      auto cursor = database_.Open(table);
      AppendThree(*cursor);
      {
        std::vector<uint8_t> record = ReadForEdit(*cursor, 2);
        cursor->CancelRecord();
        ASSERT_EQ(cursor->GetPhysicalRecordNumber(), 2u);
        cursor->BeginWrite();
        cursor->SetIndexNumber(kByName);
        std::vector<uint8_t> key(cursor->CurrentIndex().key_size, 0);
        cursor->BuildKey(record.data(), key.data());
        TIndexTree tree(cursor->Table(), kByName, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
          return cursor->CompareKeys(a, b, length);
        });
        damage.damage(tree, key.data());
        cursor->SetIndexNumber(kPrimaryIndexSlot);
        cursor->FlushBuffers(true, false, true, true, false);
        cursor->EndWrite();
      }
      for (int fail_at = 0;; ++fail_at) {
        SCOPED_TRACE("failing at step " + std::to_string(fail_at));
        const TIndexKeys before = KeysOf(*cursor);
        const int32_t records = cursor->GetTableRecordCount();
        int steps = 0;
        cursor->SetEditFaultHook([&](TEditStep) {
          if (steps++ == fail_at) Engine().RaiseError(VORLEK_WRITEERR);
        });
        const TErrorCode error = ErrorOf([&] { edit.write(*cursor); });
        cursor->SetEditFaultHook({});
        cursor->CancelRecord();
        EXPECT_EQ(KeysOf(*cursor), before);
        EXPECT_EQ(cursor->GetTableRecordCount(), records);
        if (error != VORLEK_WRITEERR) {
          EXPECT_EQ(error, VORLEK_INDEXCORRUPT);
          break;
        }
        ASSERT_LT(fail_at, 20);
      }
      // The records the damage does not touch are edited as ever.
      std::vector<uint8_t> record = ReadForEdit(*cursor, 3);
      cursor->PutField(kName, record.data(), false, false, "cranberry");
      EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(record.data()); }), VORLEK_NONE);
      if (HasFailure()) return;
    }
  }
}

// Many edits inside a transaction, some of them failing at each of their
// steps, then a rollback: each failed edit leaves every index with the keys
// it had just before, and the rollback every index with the keys it had
// before the transaction.
TEST_F(CursorEditingTest, ARollbackAfterManyEditsRestoresEveryIndex) {
  auto cursor = Open();
  AppendThree(*cursor);
  const TIndexKeys keys_before = KeysOf(*cursor);
  const TTableState before = StateOf(*cursor);
  StartTransaction(database_.Directory(), {});
  for (int32_t id = 10; id < 210; ++id)
    Append(*cursor, {id, "K" + std::to_string(id), "name" + std::to_string(1000 - id), id});
  for (int32_t id = 10; id < 210; id += 3) {
    std::vector<uint8_t> record = ReadForEdit(*cursor, id);
    uint8_t bytes[4];
    WriteInt32Value(bytes, id + 1000);
    cursor->PutField(kId, record.data(), false, false, bytes);
    cursor->PutField(kName, record.data(), false, false, ("renamed" + std::to_string(id)).c_str());
    cursor->ModifyRecord(record.data());
  }
  for (int32_t id = 11; id < 210; id += 3) {
    std::vector<uint8_t> record = ReadForEdit(*cursor, id);
    cursor->DeleteRecord(record.data());
  }
  // Edits that fail at every step they have, among the others.
  const std::function<void()> failing[] = {
      [&] { Append(*cursor, {500, "NEW", "new", 1}); },
      [&] {
        std::vector<uint8_t> record = ReadForEdit(*cursor, 12);
        cursor->PutField(kCode, record.data(), false, false, "CHANGED");
        cursor->PutField(kName, record.data(), false, false, "changed");
        cursor->ModifyRecord(record.data());
      },
      [&] {
        std::vector<uint8_t> record = ReadForEdit(*cursor, 1010);
        cursor->DeleteRecord(record.data());
      },
  };
  for (const auto& edit : failing) {
    for (int fail_at = 0;; ++fail_at) {
      SCOPED_TRACE("failing at step " + std::to_string(fail_at));
      const TIndexKeys keys = KeysOf(*cursor);
      const int32_t records = cursor->GetTableRecordCount();
      int steps = 0;
      cursor->SetEditFaultHook([&](TEditStep) {
        if (steps++ == fail_at) Engine().RaiseError(VORLEK_WRITEERR);
      });
      const TErrorCode error = ErrorOf(edit);
      cursor->SetEditFaultHook({});
      cursor->CancelRecord();
      if (error == VORLEK_NONE) break;
      EXPECT_EQ(error, VORLEK_WRITEERR);
      EXPECT_EQ(KeysOf(*cursor), keys);
      EXPECT_EQ(cursor->GetTableRecordCount(), records);
      ASSERT_LT(fail_at, 20);
    }
  }
  ExpectSoundIndexes(*cursor);
  RollbackTransaction(database_.Directory());
  EXPECT_EQ(KeysOf(*cursor), keys_before);
  EXPECT_EQ(StateOf(*cursor), before);
}

// A unique key that clashes refuses the append with 9729 naming its index,
// inside a transaction as outside, and no index keeps a key of the refused
// record: the transaction goes on and commits the records before it.
TEST_F(CursorEditingTest, AUniqueKeyClashOnAppendLeavesNoKeyOfTheRecord) {
  auto cursor = Open();
  AppendThree(*cursor);
  StartTransaction(database_.Directory(), {});
  for (int32_t id = 10; id < 110; ++id) Append(*cursor, {id, "K" + std::to_string(id), "n", id});
  struct TCase {
    const char* what;
    TItem item;
    const char* index;
  };
  const TCase cases[] = {
      {"primary key, other keys new", {50, "FRESH", "fresh", 1}, "Primary"},
      {"second unique index, primary key new", {900, "K77", "fresh", 1}, "ByCode"},
      {"both", {60, "K60", "fresh", 1}, "Primary"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TIndexKeys keys = KeysOf(*cursor);
    const int32_t records = cursor->GetTableRecordCount();
    const int32_t free_head = cursor->GetFreeRecord();
    std::vector<uint8_t> record = ItemRecord(*cursor, c.item);
    const TEngineErrorContext error = ErrorContextOf([&] { cursor->AppendRecord(record.data()); });
    EXPECT_EQ(error.code, VORLEK_KEYVIOL);
    EXPECT_EQ(error.index, c.index);
    EXPECT_EQ(KeysOf(*cursor), keys);
    EXPECT_EQ(cursor->GetTableRecordCount(), records);
    EXPECT_EQ(cursor->GetFreeRecord(), free_head);
  }
  CommitTransaction(database_.Directory(), false, true);
  EXPECT_EQ(cursor->GetTableRecordCount(), 103);
  ExpectSoundIndexes(*cursor);
}

// An edit, stored or failed, leaves the cursor in the index it was in, and
// a stored one on the edited record, from where it steps on in that order.
TEST_F(CursorEditingTest, AnEditLeavesTheCursorInItsOwnIndex) {
  struct TCase {
    const char* what;
    uint8_t index;
    bool fail;
  };
  const TCase cases[] = {
      {"secondary index, stored", kByName, false},
      {"secondary index, failed", kByName, true},
      {"natural order, stored", kNaturalOrder, false},
      {"natural order, failed", kNaturalOrder, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = std::string("Own") + (c.index == kByName ? "Name" : "Natural") + (c.fail ? "F" : "S");
    database_.CreateTable(table, ItemsTable());
    auto cursor = database_.Open(table);
    AppendThree(*cursor);
    Append(*cursor, {4, "D", "date", 40});
    cursor->SwitchToIndex(c.index);
    // Stands on Banana (slot 2), reads it for editing and renames it so that
    // it stays between its neighbours in both orders.
    cursor->SetToBegin();
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    while (cursor->GetNextRecord(record.data()) == kReadOK && ItemOf(*cursor, record.data()).id != 2) {
    }
    ASSERT_EQ(cursor->GetCurrentRecord(record.data(), true), kReadOK);
    cursor->PutField(kName, record.data(), false, false, "blueberry");
    cursor->PutField(kCode, record.data(), false, false, "BB");
    if (c.fail)
      cursor->SetEditFaultHook([](TEditStep step) {
        if (step == TEditStep::BeforeFlush) Engine().RaiseError(VORLEK_WRITEERR);
      });
    const TErrorCode error = ErrorOf([&] { cursor->ModifyRecord(record.data()); });
    cursor->SetEditFaultHook({});
    EXPECT_EQ(error, c.fail ? VORLEK_WRITEERR : VORLEK_NONE);
    if (c.fail) cursor->CancelRecord();
    EXPECT_EQ(cursor->CurrentIndexNumber(), c.index);
    if (!c.fail) {
      EXPECT_EQ(ItemOf(*cursor, cursor->CurrentRecord().data()).name, "blueberry");
    }
    // The next record in the cursor's order: date (descending names: date,
    // cherry, blueberry, apple) or, in natural order, cherry in slot 3.
    std::vector<uint8_t> next(cursor->GetRecordSize(), 0);
    if (!c.fail) {
      ASSERT_EQ(cursor->GetNextRecord(next.data()), kReadOK);
      EXPECT_EQ(ItemOf(*cursor, next.data()).name, c.index == kByName ? "apple" : "cherry");
    }
    std::vector<std::string> names;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(next.data()) == kReadOK) names.push_back(ItemOf(*cursor, next.data()).name);
    const std::string second = c.fail ? "Banana" : "blueberry";
    if (c.index == kByName)
      EXPECT_EQ(names, (std::vector<std::string>{"date", "cherry", second, "apple"}));
    else
      EXPECT_EQ(names, (std::vector<std::string>{"apple", second, "cherry", "date"}));
    ExpectSoundIndexes(*cursor);
  }
}

// ---------------------------------------------------------------------------
// Remote cursors
// ---------------------------------------------------------------------------

class CursorRemoteEditingTest : public ::testing::Test {
 protected:
  CursorRemoteEditingTest() : session_(Engine().CreateSession()) {
    session_.SetSessionType(TSessionType::Remote);
    auto link = std::make_unique<cursor_test::TRecordingLink>();
    link_ = link.get();
    session_.SetRemoteLink(std::move(link));
    TDataDirectory& directory = session_.OpenDatabase("Shop", "", false, false);
    const TTableDefinition definition = Completed(ItemsTable());
    link_->replies.push_back({cursor_test::UInt32Bytes(77)});  // the server's twin
    cursor_ = std::make_unique<TDataCursor>(directory);
    cursor_->SetTableName("Items");
    header_ = cursor_test::RemoteHeaderImage(definition);
    std::vector<std::vector<uint8_t>> opened;
    AddState(opened);
    opened.push_back({});
    cursor_test::OpenRemoteCursor(*link_, *cursor_, definition, std::move(opened));
  }
  ~CursorRemoteEditingTest() override {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }

  // The cursor state a reply carries: positions on record 5, count, header,
  // bookmark, BOF, EOF.
  void AddState(std::vector<std::vector<uint8_t>>& params) {
    std::vector<uint8_t> position(kCursorPositionImageSize, 0);
    WriteCursorPosition({1, 0, 0, 5, true}, position.data());
    params.insert(params.end(), {position, position, cursor_test::UInt32Bytes(1), header_,
                                 cursor_test::UInt32Bytes(5), {0}, {0}});
  }
  void QueueStateReply() {
    std::vector<std::vector<uint8_t>> reply;
    AddState(reply);
    link_->replies.push_back(reply);
  }

  TDataSession& session_;
  cursor_test::TRecordingLink* link_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> header_;
};

TEST_F(CursorRemoteEditingTest, EachWriteIsOneRequestWithTheRecordAndItsFlags) {
  session_.SetLockProtocol(TLockProtocol::Pessimistic);
  std::vector<uint8_t> record = ItemRecord(*cursor_, {1, "A", "apple", 10});
  // The state of the open put the cursor on record 5: its bookmark goes with
  // every request.
  const std::vector<uint8_t> bookmark = cursor_test::UInt32Bytes(5);
  using TParams = std::vector<std::vector<uint8_t>>;
  const std::vector<uint8_t> no_blobs = cursor_test::UInt32Bytes(0);

  QueueStateReply();
  cursor_->AppendRecord(record.data(), {.skip_key_checks = true});
  ASSERT_EQ(link_->requests.size(), 1u);
  EXPECT_EQ(link_->requests[0].code, 270);
  EXPECT_EQ(link_->requests[0].params, (TParams{cursor_test::UInt32Bytes(77), bookmark, {0}, {0}, record, {1}, {1},
                                                {1}, {0}, {0}, no_blobs}));
  EXPECT_EQ(cursor_->GetPhysicalRecordNumber(), 5u);

  // A modify releases the client's record lock of the read for editing when
  // asked to.
  cursor_->Table().LockRecord(5);
  QueueStateReply();
  cursor_->ModifyRecord(record.data(), {.unlock = true, .update_filters = false});
  EXPECT_EQ(link_->requests[1].code, 280);
  EXPECT_EQ(link_->requests[1].params,
            (TParams{cursor_test::UInt32Bytes(77), bookmark, {0}, {0}, record, {1}, {0}, {0}, no_blobs}));
  EXPECT_FALSE(cursor_->Table().IsRecordLocked(5));

  QueueStateReply();
  cursor_->DeleteRecord(record.data(), false);
  EXPECT_EQ(link_->requests[2].code, 290);
  EXPECT_EQ(link_->requests[2].params, (TParams{cursor_test::UInt32Bytes(77), bookmark, {0}, {0}, {0}}));

  cursor_->Table().LockRecord(5);
  QueueStateReply();
  cursor_->CancelRecord();
  EXPECT_EQ(link_->requests[3].code, 300);
  EXPECT_EQ(link_->requests[3].params, (TParams{cursor_test::UInt32Bytes(77), bookmark, {0}, {0}}));
  EXPECT_FALSE(cursor_->Table().IsRecordLocked(5));
}

// ---------------------------------------------------------------------------
// Other processes
// ---------------------------------------------------------------------------

using cursor_test::InOwnEngine;
using cursor_test::TDiskDatabase;

// Positions a cursor on the record of that Id and reads it (optionally for
// editing); the child's reports go through say.
std::vector<uint8_t> ReadItem(TDataCursor& cursor, int32_t id, bool for_edit, TErrorCode* error = nullptr) {
  cursor.SetToBegin();
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    if (ItemOf(cursor, record.data()).id != id) continue;
    if (for_edit) {
      const TErrorCode code = ErrorOf([&] { cursor.GetCurrentRecord(record.data(), true); });
      if (error != nullptr) *error = code;
    }
    return record;
  }
  return {};
}

class CursorEditingProcessTest : public ::testing::Test {
 protected:
  CursorEditingProcessTest() : database_(folder_.Path()) {
    database_.CreateTable("Items", ItemsTable());
    auto cursor = database_.Open("Items");
    for (const TItem& item : {TItem{1, "A", "apple", 10}, TItem{2, "B", "Banana", 20}}) {
      std::vector<uint8_t> record = ItemRecord(*cursor, item);
      cursor->AppendRecord(record.data());
    }
  }

  testing::TTempFolder folder_{"editing"};
  TDiskDatabase database_;
};

TEST_F(CursorEditingProcessTest, UnderThePessimisticProtocolTheSecondProcessWaitsAndFails) {
  database_.Session().SetLockProtocol(TLockProtocol::Pessimistic);
  auto cursor = database_.Open("Items");
  std::vector<uint8_t> held = ReadItem(*cursor, 1, true);
  ASSERT_FALSE(held.empty());

  testing::TChildProcess child(InOwnEngine(folder_.Path(), [](testing::TChildProcess& self, TDiskDatabase& db) {
    db.Session().SetLockProtocol(TLockProtocol::Pessimistic);
    auto other = db.Open("Items");
    TErrorCode read_error = 0;
    std::vector<uint8_t> record = ReadItem(*other, 1, true, &read_error);
    self.Check(read_error == VORLEK_RECLOCKFAILED, "read for editing gave " + std::to_string(read_error));
    self.Check(ErrorOf([&] { other->DeleteRecord(record.data()); }) == VORLEK_RECLOCKFAILED,
               "delete of the locked record was not refused");
    // The other record is free to edit.
    std::vector<uint8_t> free_record = ReadItem(*other, 2, true, &read_error);
    self.Check(read_error == VORLEK_NONE, "record 2 could not be read for editing");
    other->PutField(kAmount, free_record.data(), false, false, nullptr);
    self.Check(ErrorOf([&] { other->ModifyRecord(free_record.data()); }) == VORLEK_NONE, "record 2 not modified");
    self.SignalParent();
    self.WaitForParent();
    // Once the parent has let go, the record is the child's.
    record = ReadItem(*other, 1, true, &read_error);
    self.Check(read_error == VORLEK_NONE, "after the release: " + std::to_string(read_error));
    other->PutField(kName, record.data(), false, false, "from the child");
    self.Check(ErrorOf([&] { other->ModifyRecord(record.data()); }) == VORLEK_NONE, "modify after the release");
  }));
  ASSERT_TRUE(child.WaitForChild());
  cursor->CancelRecord();
  child.Go();
  EXPECT_EQ(child.Finish(), "");
  EXPECT_EQ(ItemOf(*cursor, ReadItem(*cursor, 1, false).data()).name, "from the child");
  EXPECT_FALSE(ItemOf(*cursor, ReadItem(*cursor, 2, false).data()).amount.has_value());
  ExpectSoundIndexes(*cursor);
}

TEST_F(CursorEditingProcessTest, UnderTheOptimisticProtocolARecordChangedByAnotherProcessIsRefused) {
  database_.Session().SetLockProtocol(TLockProtocol::Optimistic);
  auto cursor = database_.Open("Items");
  std::vector<uint8_t> seen = ReadItem(*cursor, 1, true);
  std::vector<uint8_t> also_seen = ReadItem(*cursor, 2, true);
  ASSERT_FALSE(seen.empty());
  // No lock is held: the child changes record 1 and deletes record 2.
  const std::string report =
      testing::RunInChild(InOwnEngine(folder_.Path(), [](testing::TChildProcess& self, TDiskDatabase& db) {
        db.Session().SetLockProtocol(TLockProtocol::Optimistic);
        auto other = db.Open("Items");
        std::vector<uint8_t> record = ReadItem(*other, 1, true);
        other->PutField(kAmount, record.data(), false, false, nullptr);
        self.Check(ErrorOf([&] { other->ModifyRecord(record.data()); }) == VORLEK_NONE, "modify in the child");
        record = ReadItem(*other, 2, true);
        self.Check(ErrorOf([&] { other->DeleteRecord(record.data()); }) == VORLEK_NONE, "delete in the child");
      }));
  EXPECT_EQ(report, "");
  cursor->PutField(kName, seen.data(), false, false, "too late");
  EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(seen.data()); }), VORLEK_KEYORRECDELETED);
  EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(also_seen.data()); }), VORLEK_KEYORRECDELETED);
  EXPECT_EQ(cursor->GetTableRecordCount(), 1);
  TItem now = ItemOf(*cursor, ReadItem(*cursor, 1, false).data());
  EXPECT_EQ(now, (TItem{1, "A", "apple", std::nullopt}));
  ExpectSoundIndexes(*cursor);
}

// A process that has only just started positions by number and edits: the
// read for editing compares against the copy in the caller's buffer, so a
// copy read first edits; a buffer that never held the record is no version
// of it and is refused, without a lock left behind.
TEST_F(CursorEditingProcessTest, AFreshProcessPositionedByNumberEditsTheRecordItRead) {
  struct TCase {
    const char* what;
    TLockProtocol protocol;
    bool physical;
    const char* name;
  };
  const TCase cases[] = {
      {"optimistic, physical record", TLockProtocol::Optimistic, true, "opt-phys"},
      {"optimistic, record number", TLockProtocol::Optimistic, false, "opt-number"},
      {"pessimistic, physical record", TLockProtocol::Pessimistic, true, "pess-phys"},
      {"pessimistic, record number", TLockProtocol::Pessimistic, false, "pess-number"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string report =
        testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
          db.Session().SetLockProtocol(test.protocol);
          auto position = [&](TDataCursor& cursor) {
            if (test.physical)
              cursor.SetToPhysicalRecord(2);
            else
              self.Check(cursor.SetToRecordNumber(2), "no record 2");
          };
          {
            auto fresh = db.Open("Items");
            position(*fresh);
            std::vector<uint8_t> unread(fresh->GetRecordSize(), 0);
            const TErrorCode code = ErrorOf([&] { fresh->GetCurrentRecord(unread.data(), true); });
            self.Check(code == VORLEK_KEYORRECDELETED, "unread buffer gave " + std::to_string(code));
            self.Check(!fresh->Table().IsRecordLocked(2), "a refused read left a lock");
          }
          auto cursor = db.Open("Items");
          position(*cursor);
          std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
          self.Check(cursor->GetCurrentRecord(record.data(), false) == kReadOK, "read");
          self.Check(ItemOf(*cursor, record.data()).id == 2, "not record 2");
          const TErrorCode read = ErrorOf([&] { cursor->GetCurrentRecord(record.data(), true); });
          self.Check(read == VORLEK_NONE, "read for editing gave " + std::to_string(read));
          cursor->PutField(kName, record.data(), false, false, test.name);
          const TErrorCode modify = ErrorOf([&] { cursor->ModifyRecord(record.data()); });
          self.Check(modify == VORLEK_NONE, "modify gave " + std::to_string(modify));
        }));
    EXPECT_EQ(report, "");
    auto cursor = database_.Open("Items");
    EXPECT_EQ(ItemOf(*cursor, ReadItem(*cursor, 2, false).data()).name, test.name);
    ExpectSoundIndexes(*cursor);
  }
}

// ---------------------------------------------------------------------------
// Every edit, reached in every order
// ---------------------------------------------------------------------------
// The memos table: Id (unique primary key), Code (unique), Amount, Memo. Its
// BLOB file has blocks on the free list, and its data file a free slot, so
// that an edit takes blocks and slots the cache has not read yet.

constexpr uint16_t kMemo = 4;

TTableDefinition MemosTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kCode, "Code", kFieldTypeString, 0, 8),
                       MakeField(3, "Amount", kFieldTypeInteger),
                       MakeField(kMemo, "Memo", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.primary_index = MakeIndex("", {kId}, true);
  definition.secondary_indexes = {MakeIndex("ByCode", {kCode}, true)};
  definition.index_page_size = 1024;
  definition.blob_block_size = 64;
  return definition;
}

int32_t IdOf(const TDataCursor& cursor, const uint8_t* record) {
  bool is_null = false;
  uint8_t bytes[4] = {};
  cursor.GetField(kId, record, is_null, bytes);
  return ReadInt32Value(bytes);
}

// A memos record of that id; its code is "C" + id, its memo the text given
// (none: NULL).
std::vector<uint8_t> MemoRecord(TDataCursor& cursor, int32_t id, const std::string& memo) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  uint8_t bytes[4];
  WriteInt32Value(bytes, id);
  cursor.PutField(kId, record.data(), false, false, bytes);
  cursor.PutField(kCode, record.data(), false, false, ("C" + std::to_string(id)).c_str());
  if (!memo.empty()) {
    cursor.OpenBlob(kMemo, record.data(), kBlobOpenReadWrite);
    cursor.PutBlob(kMemo, record.data(), false, 0, static_cast<uint32_t>(memo.size()), memo.data());
  }
  return record;
}

std::string MemoOf(TDataCursor& cursor, std::vector<uint8_t> record) {
  const uint32_t size = cursor.OpenBlob(kMemo, record.data(), kBlobOpenRead);
  std::string memo(size, '\0');
  cursor.GetBlob(kMemo, record.data(), false, 0, size, memo.data());
  cursor.FreeBlob(kMemo, record.data());
  return memo;
}

// The ways a cursor comes to stand on a record.
enum class TReach : uint8_t { NaturalScan, PrimaryScan, SecondaryScan, FindByPrimary, FindBySecondary, FindByNumber };

const char* ReachName(TReach reach) {
  switch (reach) {
    case TReach::NaturalScan: return "natural order";
    case TReach::PrimaryScan: return "primary order";
    case TReach::SecondaryScan: return "secondary order";
    case TReach::FindByPrimary: return "find by primary key";
    case TReach::FindBySecondary: return "find by secondary key";
    case TReach::FindByNumber: return "find by physical number";
  }
  return "?";
}

// Stands the cursor on the record of that id the way asked; -> the record.
std::vector<uint8_t> StandOn(TDataCursor& cursor, int32_t id, TReach reach) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  const bool scan = reach == TReach::NaturalScan || reach == TReach::PrimaryScan || reach == TReach::SecondaryScan;
  const uint8_t order = reach == TReach::NaturalScan || reach == TReach::FindByNumber ? kNaturalOrder
                        : reach == TReach::SecondaryScan || reach == TReach::FindBySecondary ? 1
                                                                                               : kPrimaryIndexSlot;
  cursor.SwitchToIndex(order);
  if (scan) {
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == kReadOK)
      if (IdOf(cursor, record.data()) == id) return record;
    ADD_FAILURE() << "no record " << id;
    return record;
  }
  std::vector<uint8_t> bookmark(cursor.GetBookmarkSize(), 0);
  if (reach == TReach::FindByNumber) {
    // Ids 1.. were appended into slots 1.. in order.
    WriteInt32Value(bookmark.data(), id);
  } else {
    std::vector<uint8_t> wanted = MemoRecord(cursor, id, "");
    cursor.BuildKey(wanted.data(), bookmark.data());
  }
  EXPECT_TRUE(cursor.SetToBookmark(bookmark.data(), false, false)) << "no record " << id;
  EXPECT_EQ(cursor.GetCurrentRecord(record.data(), false), kReadOK);
  return record;
}

class CursorEditingEveryOrderTest : public ::testing::Test {
 protected:
  CursorEditingEveryOrderTest() : database_(folder_.Path()) {}

  // A new table: ids 1..6 with memos of several blocks, then 5 deleted.
  std::string NewTable() {
    const std::string name = "Memos" + std::to_string(++tables_);
    database_.CreateTable(name, MemosTable());
    auto cursor = database_.Open(name);
    for (int32_t id = 1; id <= 6; ++id) {
      std::vector<uint8_t> record = MemoRecord(*cursor, id, std::string(100, static_cast<char>('a' + id)));
      cursor->AppendRecord(record.data());
    }
    std::vector<uint8_t> record = StandOn(*cursor, 5, TReach::PrimaryScan);
    cursor->DeleteRecord(record.data());
    return name;
  }

  testing::TTempFolder folder_{"every_order"};
  TDiskDatabase database_;
  int tables_ = 0;
};

TEST_F(CursorEditingEveryOrderTest, EveryEditSucceedsWhicheverOrderReachedItsRecord) {
  enum class TEdit : uint8_t { Append, AppendWithMemo, Modify, ModifyMemo, Delete };
  const std::pair<TEdit, const char*> edits[] = {{TEdit::Append, "append"},
                                                 {TEdit::AppendWithMemo, "append with a memo"},
                                                 {TEdit::Modify, "modify"},
                                                 {TEdit::ModifyMemo, "modify of the memo and the keys"},
                                                 {TEdit::Delete, "delete"}};
  const TReach reaches[] = {TReach::NaturalScan,   TReach::PrimaryScan,     TReach::SecondaryScan,
                            TReach::FindByPrimary, TReach::FindBySecondary, TReach::FindByNumber};
  const std::string new_memo(150, 'n');
  for (bool other_process_changed_it : {false, true}) {
    for (const auto& [edit, edit_name] : edits) {
      for (TReach reach : reaches) {
        SCOPED_TRACE(std::string(edit_name) + " in " + ReachName(reach) +
                     (other_process_changed_it ? " after another process's change" : " on a fresh open"));
        const std::string table = NewTable();
        // The table is closed now: every edit below starts with a cold cache.
        auto cursor = database_.Open(table);
        std::vector<uint8_t> record = StandOn(*cursor, 2, reach);
        if (other_process_changed_it) {
          const std::string report = testing::RunInChild(
              InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
                auto other = db.Open(table);
                std::vector<uint8_t> theirs = StandOn(*other, 3, TReach::PrimaryScan);
                self.Check(other->GetCurrentRecord(theirs.data(), true) == kReadOK, "read for editing");
                other->OpenBlob(kMemo, theirs.data(), kBlobOpenReadWrite);
                other->TruncateBlob(kMemo, theirs.data(), false, 10);
                self.Check(ErrorOf([&] { other->ModifyRecord(theirs.data()); }) == VORLEK_NONE, "their modify");
              }));
          ASSERT_EQ(report, "");
        }
        TErrorCode error = VORLEK_NONE;
        switch (edit) {
          case TEdit::Append:
          case TEdit::AppendWithMemo: {
            std::vector<uint8_t> added = MemoRecord(*cursor, 7, edit == TEdit::Append ? "" : new_memo);
            error = ErrorOf([&] { cursor->AppendRecord(added.data()); });
            break;
          }
          case TEdit::Modify:
          case TEdit::ModifyMemo: {
            ASSERT_EQ(cursor->GetCurrentRecord(record.data(), true), kReadOK);
            uint8_t bytes[4];
            WriteInt32Value(bytes, 77);
            cursor->PutField(3, record.data(), false, false, bytes);
            if (edit == TEdit::ModifyMemo) {
              WriteInt32Value(bytes, 7);
              cursor->PutField(kId, record.data(), false, false, bytes);
              cursor->PutField(kCode, record.data(), false, false, "C7");
              cursor->OpenBlob(kMemo, record.data(), kBlobOpenReadWrite);
              cursor->TruncateBlob(kMemo, record.data(), false, 0);
              cursor->PutBlob(kMemo, record.data(), false, 0, static_cast<uint32_t>(new_memo.size()),
                              new_memo.data());
            }
            error = ErrorOf([&] { cursor->ModifyRecord(record.data()); });
            break;
          }
          case TEdit::Delete:
            ASSERT_EQ(cursor->GetCurrentRecord(record.data(), true), kReadOK);
            error = ErrorOf([&] { cursor->DeleteRecord(record.data()); });
            break;
        }
        EXPECT_EQ(error, VORLEK_NONE);
        cursor->FreeAllBlobs(true);
        const int32_t records = edit == TEdit::Append || edit == TEdit::AppendWithMemo ? 6
                                : edit == TEdit::Delete                                ? 4
                                                                                       : 5;
        EXPECT_EQ(cursor->GetTableRecordCount(), records);
        if (edit == TEdit::AppendWithMemo || edit == TEdit::ModifyMemo) {
          EXPECT_EQ(MemoOf(*cursor, StandOn(*cursor, 7, TReach::PrimaryScan)), new_memo);
        }
        EXPECT_EQ(MemoOf(*cursor, StandOn(*cursor, 6, TReach::PrimaryScan)), std::string(100, 'g'));
        ExpectSoundIndexes(*cursor);
        cursor_test::ExpectFreeSlotsHoldNoBlobReference(*cursor);
        if (HasFailure()) return;
      }
    }
  }
}

// A disk that refuses to let the files grow: the append fails in its flush,
// after it changed the cache; the cache is put back, and once the disk takes
// writes again the table on disk is the table as it was.
TEST_F(CursorEditingProcessTest, AnAppendThatTheDiskRefusesLeavesTheTableAsItWas) {
  const TTableState before = [&] {
    auto cursor = database_.Open("Items");
    return StateOf(*cursor);
  }();
  // No file may grow beyond the data file's size: the new record slot cannot
  // be written (nor any index page that lies further into its file).
  const uintmax_t limit_size = std::filesystem::file_size(folder_ / "Items.dat");

  const std::string report =
      testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
        auto other = db.Open("Items");
        const TTableState seen = StateOf(*other);
        self.Check(seen == before, "the child sees another table");
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit unlimited = limit;
        limit.rlim_cur = limit_size;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<uint8_t> record = ItemRecord(*other, {3, "C", "cherry", 30});
        const TErrorCode error = ErrorOf([&] { other->AppendRecord(record.data()); });
        self.Check(error != VORLEK_NONE, "the append went through");
        self.Check(StateOf(*other) == before, "the cache holds another table after the failure");
        setrlimit(RLIMIT_FSIZE, &unlimited);
        other->FlushBuffers(true, false, true, true, false);
      }));
  EXPECT_EQ(report, "");
  auto cursor = database_.Open("Items");
  EXPECT_EQ(StateOf(*cursor), before);
  std::vector<uint8_t> record = ItemRecord(*cursor, {3, "C", "cherry", 30});
  cursor->AppendRecord(record.data());
  EXPECT_EQ(cursor->GetTableRecordCount(), 3);
  ExpectSoundIndexes(*cursor);
}

}  // namespace
}  // namespace vorlek
