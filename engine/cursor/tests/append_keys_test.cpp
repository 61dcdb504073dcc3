// A transaction that appends more records than kDirectAppendKeys collects
// the keys of its non-unique indexes and loads them in key order: whenever
// its indexes are looked at, the keys are all there, in order, and a
// rollback or a failed append leaves none of them behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/append_keys.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::Completed;
using cursor_test::ErrorContextOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;

constexpr uint16_t kId = 1;
constexpr uint16_t kCode = 2;
constexpr uint16_t kName = 3;
constexpr uint16_t kTag = 4;
constexpr const char* kTable = "Parts";
// Index slots: the primary key, then the secondaries in definition order.
constexpr uint8_t kByCode = 1;
constexpr uint8_t kByName = 2;
constexpr uint8_t kByTag = 3;
constexpr int32_t kRows = static_cast<int32_t>(kDirectAppendKeys) + 3000;

TTableDefinition PartsTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kCode, "Code", kFieldTypeInteger),
                       MakeField(kName, "Name", kFieldTypeString, 0, 12), MakeField(kTag, "Tag", kFieldTypeInteger)};
  definition.primary_index = MakeIndex("", {kId}, true);
  // A plain one, one ordered by a comparison of its own (descending, case
  // free), and a unique one, which checks each key as it comes.
  definition.secondary_indexes = {MakeIndex("ByCode", {kCode}), MakeIndex("ByName", {kName}, false, {1}, true),
                                  MakeIndex("ByTag", {kTag}, true)};
  definition.index_page_size = 1024;
  return definition;
}

int32_t CodeOf(int32_t id) { return static_cast<int32_t>(int64_t{id} * 7919 % 1013); }
std::string NameOf(int32_t id) { return (id % 2 == 0 ? "p" : "P") + std::to_string(int64_t{id} * 31 % 977); }

// Public: the table of cases below reaches into it.
class AppendKeysTest : public ::testing::Test {
 public:
  AppendKeysTest() : folder_("append_keys"), session_(Engine().CreateSession()) {
    directory_ = &session_.OpenDatabase("Keys", folder_.Path(), false, false);
    directory_->CloseTable(directory_->CreateTable(kTable, false, Completed(PartsTable())), false, false, false,
                           false);
    cursor_ = OpenCursor();
    record_.assign(cursor_->GetRecordSize(), 0);
    for (int32_t id = 1; id <= kRows; ++id) ids_.push_back(id);
    std::shuffle(ids_.begin(), ids_.end(), std::mt19937(7));
  }
  ~AppendKeysTest() override {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }

  std::unique_ptr<TDataCursor> OpenCursor() {
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName(kTable);
    cursor->OpenCursor();
    return cursor;
  }
  void Append(int32_t id, int32_t tag) {
    cursor_->InitRecord(record_.data());
    uint8_t bytes[4];
    WriteInt32Value(bytes, id);
    cursor_->PutField(kId, record_.data(), false, false, bytes);
    WriteInt32Value(bytes, CodeOf(id));
    cursor_->PutField(kCode, record_.data(), false, false, bytes);
    cursor_->PutField(kName, record_.data(), false, false, NameOf(id).c_str());
    WriteInt32Value(bytes, tag);
    cursor_->PutField(kTag, record_.data(), false, false, bytes);
    cursor_->AppendRecord(record_.data());
  }
  void AppendAll() {
    for (int32_t id : ids_) Append(id, id);
  }
  // Every index of the table sound, holding one key per record.
  void ExpectTreesHold(uint32_t keys) {
    TDataTable& table = cursor_->Table();
    for (uint8_t index : {kPrimaryIndexSlot, kByCode, kByName, kByTag}) {
      cursor_->SwitchToIndex(index);
      TIndexTree tree(table, index, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
        return cursor_->CompareKeys(a, b, length);
      });
      const TIndexTreeCheck check = tree.VerifyIndexTree();
      EXPECT_TRUE(check.sound) << int(index) << ": " << check.fault;
      EXPECT_EQ(check.key_count, keys) << int(index);
    }
    cursor_->SwitchToIndex(kPrimaryIndexSlot);
  }
  // The ids read through index from the start, and whether consecutive
  // records came in the index's order (by get_value, ascending or not).
  std::vector<int32_t> IdsThrough(TDataCursor& cursor, uint8_t index) {
    cursor.SwitchToIndex(index);
    cursor.SetToBegin();
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    while (cursor.GetNextRecord(record.data()) == kReadOK) {
      bool is_null = false;
      uint8_t bytes[4];
      cursor.GetField(kId, record.data(), is_null, bytes);
      ids.push_back(ReadInt32Value(bytes));
    }
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    return ids;
  }
  void ExpectOrderedById(std::vector<int32_t> ids, size_t count) {
    ASSERT_EQ(ids.size(), count);
    std::sort(ids.begin(), ids.end());
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
  }
  // Every row of the table once through the code index, codes ascending.
  void ExpectCodeOrder(TDataCursor& cursor, size_t count) {
    const std::vector<int32_t> ids = IdsThrough(cursor, kByCode);
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_LE(CodeOf(ids[i - 1]), CodeOf(ids[i])) << i;
    ExpectOrderedById(ids, count);
  }

  vorlek::testing::TTempFolder folder_;
  TDataSession& session_;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> record_;
  std::vector<int32_t> ids_;
  // The rows a look inside the transaction must find.
  size_t looked_rows_ = 0;
};

TEST_F(AppendKeysTest, ALargeAppendTransactionCollectsItsNonUniqueKeysAndCommitsThemAll) {
  StartTransaction(*directory_, {});
  AppendAll();
  // Held back until something needs them.
  EXPECT_NE(cursor_->Table().DeferredIndexKeys(), nullptr);
  CommitTransaction(*directory_, false, true);
  EXPECT_EQ(cursor_->Table().DeferredIndexKeys(), nullptr);
  ExpectTreesHold(kRows);
  ExpectCodeOrder(*cursor_, kRows);
  // The descending, case-free index: names in descending order, case
  // aside.
  const std::vector<int32_t> by_name = IdsThrough(*cursor_, kByName);
  for (size_t i = 1; i < by_name.size(); ++i) {
    std::string a = NameOf(by_name[i - 1]), b = NameOf(by_name[i]);
    std::transform(a.begin(), a.end(), a.begin(), ::toupper);
    std::transform(b.begin(), b.end(), b.begin(), ::toupper);
    ASSERT_GE(a, b) << i;
  }
  ExpectOrderedById(by_name, kRows);
}

// Whoever looks at a collected index inside the transaction finds every key:
// this cursor, another cursor of the table, or the close of this one.
TEST_F(AppendKeysTest, TheCollectedKeysAreLoadedBeforeTheIndexIsUsedInsideTheTransaction) {
  struct TCase {
    const char* name;
    std::function<void(AppendKeysTest&)> look;
  };
  const TCase cases[] = {
      {"this cursor", [](AppendKeysTest& test) { test.ExpectCodeOrder(*test.cursor_, test.looked_rows_); }},
      {"another cursor",
       [](AppendKeysTest& test) {
         const std::unique_ptr<TDataCursor> other = test.OpenCursor();
         test.ExpectCodeOrder(*other, test.looked_rows_);
       }},
      {"the cursor closed",
       [](AppendKeysTest& test) {
         test.cursor_ = test.OpenCursor();  // the old one closes
       }},
  };
  // Each case appends rows of its own after those of the cases before.
  int round = 0;
  for (const TCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    if (round > 0)
      for (int32_t& id : ids_) id += kRows;
    ++round;
    const size_t rows_before = (kRows + 1) * static_cast<size_t>(round - 1);
    StartTransaction(*directory_, {});
    AppendAll();
    looked_rows_ = rows_before + kRows;
    test_case.look(*this);
    EXPECT_EQ(cursor_->Table().DeferredIndexKeys(), nullptr);
    // Appends after the load are collected again.
    Append(kRows * 10 + round, -round);
    CommitTransaction(*directory_, false, true);
    ExpectTreesHold(static_cast<uint32_t>(rows_before + kRows + 1));
    ExpectCodeOrder(*cursor_, rows_before + kRows + 1);
  }
}

TEST_F(AppendKeysTest, ARollbackDropsTheCollectedKeys) {
  StartTransaction(*directory_, {});
  Append(-1, -1);
  CommitTransaction(*directory_, false, true);
  StartTransaction(*directory_, {});
  AppendAll();
  ASSERT_NE(cursor_->Table().DeferredIndexKeys(), nullptr);
  RollbackTransaction(*directory_);
  cursor_->SetToBegin();
  EXPECT_EQ(cursor_->Table().DeferredIndexKeys(), nullptr);
  ExpectTreesHold(1);
  ExpectCodeOrder(*cursor_, 1);
}

// An append that fails after its keys were collected, or that a unique
// index refuses, leaves no key of its record in any index.
TEST_F(AppendKeysTest, AFailedAppendOfALargeTransactionLeavesNoKeyBehind) {
  StartTransaction(*directory_, {});
  AppendAll();
  const TEngineErrorContext duplicate = ErrorContextOf([&] { Append(kRows * 5, ids_.front()); });
  EXPECT_EQ(duplicate.code, VORLEK_KEYVIOL);
  int faults = 0;
  cursor_->SetEditFaultHook([&](TDataCursor::TEditStep step) {
    if (step == TDataCursor::TEditStep::BeforeFlush && faults++ == 0) throw std::runtime_error("fault");
  });
  EXPECT_THROW(Append(kRows * 6, kRows * 6), std::runtime_error);
  cursor_->SetEditFaultHook({});
  Append(kRows * 7, kRows * 7);
  CommitTransaction(*directory_, false, true);
  ExpectTreesHold(kRows + 1);
  ExpectCodeOrder(*cursor_, kRows + 1);
}

}  // namespace
}  // namespace vorlek
