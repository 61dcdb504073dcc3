// A transaction whose new and changed records and index pages outgrow the
// engine's transaction memory: the surplus waits in a spill file of the
// session's private directory, comes back when the transaction looks at it
// again, and reaches the table files only at the commit. The transaction
// memory is set tiny here, so that a few thousand rows spill most of their
// records and pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_table.h"
#include "engine/core/index_file.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/core/spill_file.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using cursor_test::Completed;
using cursor_test::ErrorContextOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;

constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kAmount = 3;
constexpr const char* kTable = "Orders";
// Small enough that a data or index file holds 16 buffers and a few packed
// images before the rest spills.
constexpr uint32_t kTinyTransactionMemory = 8192;
constexpr int32_t kCommittedRows = 300;
constexpr int32_t kNewRows = 3000;

TTableDefinition OrdersTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kName, "Name", kFieldTypeString, 0, 24),
                       MakeField(kAmount, "Amount", kFieldTypeFloat)};
  definition.primary_index = MakeIndex("", {kId}, true);
  definition.secondary_indexes = {MakeIndex("ByName", {kName})};
  definition.index_page_size = 1024;
  return definition;
}

// The engine's transaction memory for the life of the guard.
class TTransactionMemory {
 public:
  explicit TTransactionMemory(uint32_t bytes) : saved_(Engine().MaxTransactionBufferSize()) {
    Engine().SetMaxTransactionBufferSize(bytes);
  }
  ~TTransactionMemory() { Engine().SetMaxTransactionBufferSize(saved_); }
  TTransactionMemory(const TTransactionMemory&) = delete;
  TTransactionMemory& operator=(const TTransactionMemory&) = delete;

 private:
  uint32_t saved_;
};

std::string NameOf(int32_t id, int round) { return "n" + std::to_string(round) + "-" + std::to_string(id * 37 % 1009); }

class CursorTransactionSpillTest : public ::testing::Test {
 protected:
  CursorTransactionSpillTest()
      : memory_(kTinyTransactionMemory),
        data_folder_("spill_data"),
        private_folder_("spill_private"),
        session_(Engine().CreateSession()) {
    session_.SetPrivateDirectory(private_folder_.Path());
    directory_ = &session_.OpenDatabase("Spill", data_folder_.Path(), false, false);
    directory_->CloseTable(directory_->CreateTable(kTable, false, Completed(OrdersTable())), false, false, false,
                           false);
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName(kTable);
    cursor_->OpenCursor();
    record_.assign(cursor_->GetRecordSize(), 0);
    key_.assign(cursor_->GetBookmarkSize(), 0);
    // Committed rows the transaction changes and deletes as well.
    std::vector<int32_t> ids;
    for (int32_t id = 1; id <= kCommittedRows; ++id) ids.push_back(id * 2);
    StartTransaction(*directory_, {});
    for (int32_t id : ids) Append(id);
    CommitTransaction(*directory_, false, true);
  }
  ~CursorTransactionSpillTest() override {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }

  void Append(int32_t id) {
    cursor_->InitRecord(record_.data());
    PutFields(id, NameOf(id, 0), id * 0.5);
    cursor_->AppendRecord(record_.data());
    expected_[id] = {NameOf(id, 0), id * 0.5};
  }
  void PutFields(int32_t id, const std::string& name, double amount) {
    uint8_t bytes[8];
    WriteInt32Value(bytes, id);
    cursor_->PutField(kId, record_.data(), false, false, bytes);
    cursor_->PutField(kName, record_.data(), false, false, name.c_str());
    WriteDoubleValue(bytes, amount);
    cursor_->PutField(kAmount, record_.data(), false, false, bytes);
  }
  // The row of id, read (for editing with lock); false when there is none.
  bool StandOn(int32_t id, bool lock = true) {
    cursor_->SwitchToIndex(kPrimaryIndexSlot);
    std::fill(record_.begin(), record_.end(), uint8_t{0});
    uint8_t bytes[4];
    WriteInt32Value(bytes, id);
    cursor_->PutField(kId, record_.data(), false, false, bytes);
    cursor_->BuildKey(record_.data(), key_.data());
    if (!cursor_->SetToBookmark(key_.data(), false, false)) return false;
    EXPECT_EQ(cursor_->GetCurrentRecord(record_.data(), false), kReadOK) << id;
    if (lock) {
      EXPECT_EQ(cursor_->GetCurrentRecord(record_.data(), true), kReadOK) << id;
    }
    return true;
  }
  int32_t IdOf() const {
    bool is_null = false;
    uint8_t bytes[4];
    cursor_->GetField(kId, record_.data(), is_null, bytes);
    return ReadInt32Value(bytes);
  }
  std::string NameOfRecord() const {
    bool is_null = false;
    char name[32] = {};
    cursor_->GetField(kName, record_.data(), is_null, name);
    return name;
  }
  double AmountOf() const {
    bool is_null = false;
    uint8_t bytes[8];
    cursor_->GetField(kAmount, record_.data(), is_null, bytes);
    return ReadDoubleValue(bytes);
  }
  void Modify(int32_t id, int round) {
    ASSERT_TRUE(StandOn(id)) << id;
    const std::string name = NameOf(id, round);
    PutFields(id, name, id * 0.5 + round);
    cursor_->ModifyRecord(record_.data());
    expected_[id] = {name, id * 0.5 + round};
  }
  void Delete(int32_t id) {
    ASSERT_TRUE(StandOn(id)) << id;
    cursor_->DeleteRecord(record_.data());
    expected_.erase(id);
  }
  // Every row as expected through the primary index, each also found by its
  // name in the secondary index, and deleted ids found by neither.
  void ExpectRows(const std::vector<int32_t>& deleted) {
    for (const auto& [id, row] : expected_) {
      ASSERT_TRUE(StandOn(id, false)) << id;
      ASSERT_EQ(NameOfRecord(), row.name) << id;
      ASSERT_EQ(AmountOf(), row.amount) << id;
    }
    for (int32_t id : deleted) ASSERT_FALSE(StandOn(id, false)) << id;
    // Through the name index: every name once per row that carries it.
    cursor_->SwitchToIndex(1);
    std::map<std::string, int> names;
    for (const auto& [id, row] : expected_) ++names[row.name];
    cursor_->SetToBegin();
    size_t count = 0;
    std::string previous;
    while (cursor_->GetNextRecord(record_.data()) == kReadOK) {
      const std::string name = NameOfRecord();
      ASSERT_LE(previous, name);
      previous = name;
      ASSERT_GT(names[name]--, 0) << name;
      const auto row = expected_.find(IdOf());
      ASSERT_NE(row, expected_.end()) << IdOf();
      ASSERT_EQ(row->second.name, name);
      ++count;
    }
    EXPECT_EQ(count, expected_.size());
    EXPECT_EQ(cursor_->GetRecordCount(), expected_.size());
  }
  // The transaction's new rows, appended in an order that is not their key
  // order, enough to spill records and index pages.
  std::vector<int32_t> AppendNewRows() {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < kNewRows; ++i) ids.push_back(kCommittedRows * 2 + 1 + i * 2);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(31));
    for (int32_t id : ids) Append(id);
    return ids;
  }
  size_t SpillFileCount() const {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(private_folder_.Directory()))
      if (entry.path().filename().string().rfind(kSpillFilePrefix, 0) == 0) ++count;
    return count;
  }
  // The spill files stay open from one transaction to the next, cut back to
  // the kept size; they go when the table closes (here: with the cursor).
  void ExpectSpillFilesKeptUntilTheTableCloses(size_t count) {
    EXPECT_EQ(SpillFileCount(), count);
    for (const auto& entry : fs::directory_iterator(private_folder_.Directory()))
      EXPECT_LE(static_cast<int64_t>(entry.file_size()), TPackedImages::kKeptSpillBytes) << entry.path();
    cursor_.reset();
    EXPECT_EQ(SpillFileCount(), 0u);
  }
  std::map<std::string, std::string> TableFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(data_folder_.Directory())) {
      const std::string name = entry.path().filename().string();
      if (name != kDefaultLockFileName) files[name] = vorlek::testing::ReadWholeFile(entry.path().string());
    }
    return files;
  }
  TDataTable& Table() const { return cursor_->Table(); }

  struct TRow {
    std::string name;
    double amount = 0;
  };
  TTransactionMemory memory_;
  vorlek::testing::TTempFolder data_folder_;
  vorlek::testing::TTempFolder private_folder_;
  TDataSession& session_;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> key_;
  std::map<int32_t, TRow> expected_;
};

TEST_F(CursorTransactionSpillTest, SpilledRecordsAndPagesAreReadBackByLookupsModifiesAndDeletes) {
  StartTransaction(*directory_, {});
  const std::vector<int32_t> new_ids = AppendNewRows();
  ASSERT_GT(Table().DataFile().SpilledUnitCount(), 0u);
  ASSERT_GT(Table().IndexFile().SpilledUnitCount(), 0u);
  EXPECT_EQ(SpillFileCount(), 2u);  // one each for the data and the index file
  // The first new rows (spilled long ago) and committed ones, changed and
  // deleted, some twice.
  std::vector<int32_t> deleted;
  for (size_t i = 0; i < 400; ++i) Modify(new_ids[i], 1);
  for (int32_t id = 2; id <= 200; id += 2) Modify(id, 2);
  for (size_t i = 0; i < 200; i += 2) Modify(new_ids[i], 3);
  for (size_t i = 400; i < 700; ++i) {
    Delete(new_ids[i]);
    deleted.push_back(new_ids[i]);
  }
  for (int32_t id = 202; id <= 400; id += 4) {
    Delete(id);
    deleted.push_back(id);
  }
  ExpectRows(deleted);
  CommitTransaction(*directory_, false, true);
  EXPECT_EQ(Table().DataFile().PackedUnitCount(), 0u);
  EXPECT_EQ(Table().IndexFile().PackedUnitCount(), 0u);
  ExpectRows(deleted);
  ExpectSpillFilesKeptUntilTheTableCloses(2);
}

// A transaction that changes records only (no key moves) may hold the
// memory the index file leaves unused: the table's budget, not the data
// file's quarter of it, decides when its records spill.
TEST_F(CursorTransactionSpillTest, RecordsChangedAloneSpillOnlyPastTheWholeTableBudget) {
  StartTransaction(*directory_, {});
  const std::vector<int32_t> new_ids = AppendNewRows();
  CommitTransaction(*directory_, false, true);
  const size_t record_size = Table().DataFile().DiskSize();
  auto packed_bytes = [&] { return Table().DataFile().PackedUnitCount() * record_size; };
  const size_t files_before = SpillFileCount();
  StartTransaction(*directory_, {});
  bool past_share_checked = false;
  for (int32_t id : new_ids) {
    ASSERT_TRUE(StandOn(id)) << id;
    const TRow row = expected_[id];
    PutFields(id, row.name, id * 0.5 + 7);
    cursor_->ModifyRecord(record_.data());
    expected_[id].amount = id * 0.5 + 7;
    if (!past_share_checked && packed_bytes() > kTinyTransactionMemory / 2) {
      // Twice the data file's share packed: nothing spilled yet.
      EXPECT_EQ(Table().DataFile().SpilledUnitCount(), 0u);
      EXPECT_EQ(SpillFileCount(), files_before);
      past_share_checked = true;
    }
    if (packed_bytes() > kTinyTransactionMemory + record_size) break;
  }
  EXPECT_TRUE(past_share_checked);
  EXPECT_EQ(Table().IndexFile().PackedUnitCount(), 0u);
  // Past the whole budget the records spill.
  EXPECT_GT(Table().DataFile().SpilledUnitCount(), 0u);
  EXPECT_GE(SpillFileCount(), 1u);
  CommitTransaction(*directory_, false, true);
  ExpectRows({});
  ExpectSpillFilesKeptUntilTheTableCloses(SpillFileCount());
}

TEST_F(CursorTransactionSpillTest, ARollbackLeavesTheFilesAsTheyWereAndTheSpillFilesForTheNext) {
  const auto before = TableFiles();
  const auto expected_before = expected_;
  StartTransaction(*directory_, {});
  const std::vector<int32_t> new_ids = AppendNewRows();
  for (size_t i = 0; i < 300; ++i) Modify(new_ids[i], 1);
  for (int32_t id = 2; id <= 300; id += 6) Delete(id);
  ASSERT_GT(Table().DataFile().SpilledUnitCount(), 0u);
  ASSERT_EQ(SpillFileCount(), 2u);
  const std::string data_spill = Table().DataFile().SpillFileName();
  RollbackTransaction(*directory_);
  cursor_->SetToBegin();  // it stood on a row the rollback took away
  EXPECT_EQ(Table().DataFile().PackedUnitCount(), 0u);
  EXPECT_EQ(Table().IndexFile().PackedUnitCount(), 0u);
  EXPECT_TRUE(TableFiles() == before);
  expected_ = expected_before;
  ExpectRows(new_ids);
  // The next transaction spills to the same files, over what this one left.
  StartTransaction(*directory_, {});
  const std::vector<int32_t> again = AppendNewRows();
  ASSERT_GT(Table().DataFile().SpilledUnitCount(), 0u);
  EXPECT_EQ(Table().DataFile().SpillFileName(), data_spill);
  EXPECT_EQ(SpillFileCount(), 2u);
  for (int32_t id : again) ASSERT_TRUE(StandOn(id)) << id;
  RollbackTransaction(*directory_);
  cursor_->SetToBegin();
  EXPECT_TRUE(TableFiles() == before);
  ExpectSpillFilesKeptUntilTheTableCloses(2);
}

TEST_F(CursorTransactionSpillTest, ASpillFileThatCannotBeReadBackRaisesAReadErrorNamingIt) {
  const auto before = TableFiles();
  StartTransaction(*directory_, {});
  const std::vector<int32_t> new_ids = AppendNewRows();
  const std::string data_spill = Table().DataFile().SpillFileName();
  const std::string index_spill = Table().IndexFile().SpillFileName();
  ASSERT_FALSE(data_spill.empty());
  ASSERT_FALSE(index_spill.empty());
  // Cut short under the transaction: what it put there is gone.
  fs::resize_file(data_spill, 0);
  fs::resize_file(index_spill, 0);
  const TEngineErrorContext error = ErrorContextOf([&] {
    for (int32_t id : new_ids) StandOn(id);
  });
  EXPECT_EQ(error.code, VORLEK_READERR);
  EXPECT_TRUE(error.table == data_spill || error.table == index_spill) << error.table;
  RollbackTransaction(*directory_);
  EXPECT_TRUE(TableFiles() == before);
  ExpectSpillFilesKeptUntilTheTableCloses(2);
}

TEST_F(CursorTransactionSpillTest, SpillFilesLeftByAnEndedProcessAreDeletedByTheNextSpill) {
  const std::string leftover = private_folder_ / (std::string(kSpillFilePrefix) + "999999.7");
  vorlek::testing::WriteWholeFile(leftover, std::string(4096, 'x'));
  StartTransaction(*directory_, {});
  AppendNewRows();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(SpillFileCount(), 2u);
  RollbackTransaction(*directory_);
  ExpectSpillFilesKeptUntilTheTableCloses(2);
}

}  // namespace
}  // namespace vorlek
