// Optimize: the rewrite keeps every record's identity, hash and BLOBs, the
// counters continue, and the new files take the old ones' place so that a
// process killed at any step of the swap (or at a random moment) leaves the
// table whole, old or new, the next open finishing what the swap began.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/session.h"
#include "engine/core/table_replacement.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "testing/child_process.h"
#include "testing/kept_journals.h"
#include "testing/temp_folder.h"

namespace vorlek::cursor_test {
namespace {

// Field numbers used both in StockTable's field list and in every PutField, GetField and OpenBlob
// call below; Counter is the auto-increment field whose values must carry on after a rewrite.
constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kMemo = 3;
constexpr uint16_t kCounter = 4;
constexpr const char* kTable = "Stock";

// ByName is the index the optimize tests pass to OptimizeTable, so it sets the order of the
// rewritten records. 64-byte BLOB blocks make the longer memos span several blocks, so their
// chains must survive the rewrite.
TTableDefinition StockTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kName, "Name", kFieldTypeString, 0, 20),
                       MakeField(kMemo, "Memo", kFieldTypeBlob),
                       MakeField(kCounter, "Counter", kFieldTypeInteger, kFieldSubtypeAutoInc)};
  definition.secondary_indexes = {MakeIndex("ByName", {kName})};
  definition.blob_block_size = 64;
  definition.index_page_size = 1024;
  return definition;
}

// The values of one live record as read back, plus its stored hash. The defaulted equality lets
// whole TRows maps be compared before and after an optimize, so a changed hash or memo byte fails
// just like a changed field.
struct TRow {
  int32_t id = 0;
  std::string name;
  std::string memo;
  int32_t counter = 0;
  TMD5Digest hash{};
  bool operator==(const TRow&) const = default;
};
using TRows = std::map<int32_t, TRow>;

// One user of a database on disk.
class TStockUser {
 public:
  // session_ is declared before directory_, so it is bound first, which directory_'s initializer
  // needs because it opens the database through session_. The destructor hands the session back to
  // the engine.
  explicit TStockUser(const std::string& path)
      : session_(Engine().CreateSession()), directory_(session_.OpenDatabase("Stock", path, false, false)) {}
  ~TStockUser() { Engine().FreeSession(&session_); }

  TDataDirectory& Directory() { return directory_; }

  // The cursor is set up but not opened. The readers call OpenCursor themselves, while
  // OptimizeTable is called on an unopened cursor, since GuardsComeFirst shows it refuses an open
  // table with VORLEK_TABLEOPEN.
  std::unique_ptr<TDataCursor> Cursor(bool exclusive) {
    auto cursor = std::make_unique<TDataCursor>(directory_);
    cursor->SetTableName(kTable);
    cursor->SetExclusive(exclusive);
    return cursor;
  }

  // A table of 40 records with memos of many lengths, every third deleted.
  void CreateFilled() {
    directory_.CloseTable(directory_.CreateTable(kTable, false, Completed(StockTable())), false, false, false, false);
    auto cursor = Cursor(true);
    cursor->OpenCursor();
    // Ids run down from 999 to 960 while RecordIDs run up from 1 to 40. Names use (i * 17) % 40,
    // and 17 and 40 share no factor, so each of 0 to 39 appears once: i = 1, 2, 3 give "item 17",
    // "item 34", "item 11". The ByName order therefore differs from the append order.
    for (int32_t i = 1; i <= 40; ++i) {
      std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
      cursor->InitRecord(record.data());
      const int32_t id = 1000 - i;
      cursor->PutField(kId, record.data(), false, false, &id);
      const std::string name = "item " + std::to_string((i * 17) % 40);
      cursor->PutField(kName, record.data(), false, false, name.c_str());
      // Memo length is (i * 37) % 200: 37, 74, 111, 148, 185, then 22 for i = 6. Each memo is
      // filled with one letter chosen by i % 26.
      const std::string memo(static_cast<size_t>((i * 37) % 200), static_cast<char>('a' + i % 26));
      if (!memo.empty()) {
        cursor->OpenBlob(kMemo, record.data(), kBlobOpenReadWrite);
        cursor->PutBlob(kMemo, record.data(), false, 0, static_cast<uint32_t>(memo.size()), memo.data());
      }
      cursor->AppendRecord(record.data());
    }
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    // The scan deletes the 3rd, 6th, ... 39th record it reads, 13 in all. That leaves 27 live
    // records in 40 physical slots, the counts the tests assert.
    cursor->SetToBegin();
    uint32_t n = 0;
    while (cursor->GetNextRecord(record.data()) == kReadOK)
      if (++n % 3 == 0) cursor->DeleteRecord(record.data());
    cursor->CloseCursor();
  }

  // Reads every live record through a shared cursor, keyed by RecordID rather than the Id field,
  // so a rewrite that renumbered records fails the comparison even with equal values. OpenBlob's
  // returned size sizes the string before GetBlob fills it.
  TRows Rows() {
    auto cursor = Cursor(false);
    cursor->OpenCursor();
    TRows rows;
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == kReadOK) {
      TRow row;
      bool is_null = false;
      cursor->GetField(kId, record.data(), is_null, &row.id);
      std::vector<char> name(32, 0);
      cursor->GetField(kName, record.data(), is_null, name.data());
      row.name = name.data();
      cursor->GetField(kCounter, record.data(), is_null, &row.counter);
      const uint32_t size = cursor->OpenBlob(kMemo, record.data(), kBlobOpenRead);
      row.memo.assign(size, '\0');
      cursor->GetBlob(kMemo, record.data(), false, 0, size, row.memo.data());
      cursor->FreeBlob(kMemo, record.data());
      row.hash = GetRecordHash(record.data());
      rows[GetRecordID(record.data())] = row;
    }
    return rows;
  }

  // Counts slots including deleted ones: 40 after CreateFilled, 27 once an optimize has dropped
  // the deleted records.
  uint32_t PhysicalRecords() {
    auto cursor = Cursor(true);
    cursor->OpenCursor();
    return cursor->GetPhysicalRecordCount();
  }

  // A first argument of true makes RepairTable only verify; true comes back when nothing is found.
  bool VerifyClean() {
    auto cursor = Cursor(true);
    return cursor->RepairTable(true, false, false, false, false);
  }

 private:
  TDataSession& session_;
  TDataDirectory& directory_;
};

// Joins by plain concatenation, so folder must already end with a path separator.
bool FileThere(const std::string& folder, const std::string& name) { return std::filesystem::exists(folder + name); }

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TableOptimizeTest, RecordsKeepIdentityHashAndBlobsAndCountersContinue) {
  // Runs once keeping backup copies of the old files and once without them; the records must come
  // out the same either way.
  for (bool no_backup : {false, true}) {
    SCOPED_TRACE(no_backup ? "no backup" : "backup");
    const vorlek::testing::TTempFolder folder("optimize");
    TStockUser user(folder.Path());
    user.CreateFilled();
    const TRows before = user.Rows();
    ASSERT_EQ(before.size(), 27u);
    ASSERT_EQ(user.PhysicalRecords(), 40u);

    auto cursor = user.Cursor(true);
    std::vector<uint16_t> progress;
    // The capture-less lambda converts to a plain function pointer. The engine passes the data
    // pointer back with each percentage, so progress collects every report, and the last must be
    // 100.
    cursor->SetProgressEvent({[](void* data, uint16_t percent) {
                                static_cast<std::vector<uint16_t>*>(data)->push_back(percent);
                              },
                              &progress});
    // The return value is the number of records written: the 27 live ones.
    EXPECT_EQ(cursor->OptimizeTable("ByName", no_backup, false), 27u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);

    EXPECT_EQ(user.Rows(), before);
    EXPECT_EQ(user.PhysicalRecords(), 27u);
    EXPECT_TRUE(user.VerifyClean());
    for (const char* backup : {"Stock.dbk", "Stock.ibk", "Stock.bbk"})
      EXPECT_EQ(FileThere(folder.Path(), backup), !no_backup) << backup;
    std::vector<std::string> expected = {"Stock.blb", "Stock.dat", "Stock.idx"};
    if (!no_backup) expected = {"Stock.bbk", "Stock.blb", "Stock.dat", "Stock.dbk", "Stock.ibk", "Stock.idx"};
    std::vector<std::string> entries = FolderEntries(folder.Path());
    // Lock files and files IsKeptJournal accepts are ignored. Any other leftover, such as a
    // replacement marker, makes the list differ from expected.
    std::erase_if(entries, [&](const std::string& name) {
      return name.ends_with(".lck") || vorlek::testing::IsKeptJournal(folder.Path() + name);
    });
    EXPECT_EQ(entries, expected);

    // In the order of the index: physical record 1 holds the smallest name.
    auto reader = user.Cursor(true);
    reader->OpenCursor();
    // Natural order reads the slots as they lie, so the first slot must hold the smallest
    // surviving name if the rewrite followed ByName.
    reader->SwitchToIndex(kNaturalOrder);
    reader->SetToBegin();
    std::vector<uint8_t> record(reader->GetRecordSize(), 0);
    ASSERT_EQ(reader->GetNextRecord(record.data()), kReadOK);
    std::vector<char> name(32, 0);
    bool is_null = false;
    reader->GetField(kName, record.data(), is_null, name.data());
    std::string smallest = before.begin()->second.name;
    for (const auto& [id, row] : before) smallest = std::min(smallest, row.name);
    EXPECT_EQ(std::string(name.data()), smallest);

    // New records continue the numbering.
    reader->InitRecord(record.data());
    // The counters are carried over, not recounted. After RecordIDs 1 to 40, of which 27 remain,
    // the next append gets RecordID 41 and auto-increment value 41.
    const int32_t id = 1;
    reader->PutField(kId, record.data(), false, false, &id);
    reader->AppendRecord(record.data());
    EXPECT_EQ(GetRecordID(record.data()), 41);
    int32_t counter = 0;
    reader->GetField(kCounter, record.data(), is_null, &counter);
    EXPECT_EQ(counter, 41);
  }
}

TEST(TableOptimizeTest, GuardsComeFirst) {
  const vorlek::testing::TTempFolder folder("optimize_guards");
  TStockUser user(folder.Path());
  user.CreateFilled();
  // Each guard is met by a cursor that would otherwise qualify: an open one, a closed shared one,
  // and a closed exclusive read-only one, each giving its own error.
  auto open = user.Cursor(true);
  open->OpenCursor();
  EXPECT_EQ(ErrorOf([&] { open->OptimizeTable("ByName", false, false); }), VORLEK_TABLEOPEN);
  open->CloseCursor();
  auto shared = user.Cursor(false);
  EXPECT_EQ(ErrorOf([&] { shared->OptimizeTable("ByName", false, false); }), VORLEK_NEEDEXCLACCESS);
  auto read_only = user.Cursor(true);
  read_only->SetReadOnly(true);
  EXPECT_EQ(ErrorOf([&] { read_only->OptimizeTable("ByName", false, false); }), VORLEK_OSEACCES);
}

// After a kill: the table opens whole with the records it had, verify finds
// nothing, no marker is left, and the files are all old or all new.
void ExpectWholeTable(const std::string& folder, const TRows& model, bool keep_backup) {
  // ASSERT_NO_THROW turns a table that cannot be opened or read into a test failure rather than an
  // escaping exception.
  TStockUser user(folder);
  TRows rows;
  ASSERT_NO_THROW(rows = user.Rows());
  EXPECT_EQ(rows, model);
  EXPECT_TRUE(user.VerifyClean());
  // The reopen above must have finished or undone the swap and removed the marker named after the
  // table.
  EXPECT_FALSE(FileThere(folder, std::string(kTable) + std::string(kTableReplacementExtension)));
  const uint32_t physical = user.PhysicalRecords();
  // 40 slots mean the old files are in place, 27 the optimized ones. Backups exist only in the
  // second case, so only then are they checked against keep_backup.
  EXPECT_TRUE(physical == 40u || physical == 27u) << physical;
  if (physical == 27u) {
    for (const char* backup : {"Stock.dbk", "Stock.ibk", "Stock.bbk"})
      EXPECT_EQ(FileThere(folder, backup), keep_backup) << backup;
  }
}

// A run without kills first counts how often the step hook fires. Then one child is started per
// kill point, from 0 to that count, each on a freshly filled table.
TEST(TableOptimizeTest, AKillAtEveryStepOfTheSwapLeavesTheOldOrTheNewTable) {
  for (bool keep_backup : {true, false}) {
    // The steps of one run, counted in this process.
    size_t steps = 0;
    {
      const vorlek::testing::TTempFolder folder("optimize_steps");
      TStockUser user(folder.Path());
      user.CreateFilled();
      // The hook is process-wide, set through a static call. It is cleared right after the run so
      // it cannot fire in later runs.
      TTableReplacement::SetStepHook([&](std::string_view) { ++steps; });
      user.Cursor(true)->OptimizeTable("ByName", !keep_backup, false);
      TTableReplacement::SetStepHook({});
    }
    ASSERT_GE(steps, 8u);
    for (size_t kill_at = 0; kill_at <= steps; ++kill_at) {
      SCOPED_TRACE("kill before step " + std::to_string(kill_at) + (keep_backup ? ", backup" : ", no backup"));
      const vorlek::testing::TTempFolder folder("optimize_kill");
      TRows model;
      {
        TStockUser user(folder.Path());
        user.CreateFilled();
        model = user.Rows();
      }
      const std::string output = vorlek::testing::RunInChild([&](vorlek::testing::TChildProcess&) {
        size_t step = 0;
        TTableReplacement::SetStepHook([&](std::string_view) {
          // kill_at 0 kills at the first hook call, kill_at 3 at the fourth. kill_at equal to
          // steps is never reached, so that round's child runs to its end.
          if (step++ == kill_at) raise(SIGKILL);
        });
        TStockUser user(folder.Path());
        user.Cursor(true)->OptimizeTable("ByName", !keep_backup, false);
      });
      // The last round runs to its end.
      EXPECT_EQ(output.empty(), kill_at == steps) << output;
      ExpectWholeTable(folder.Path(), model, keep_backup);
    }
  }
}

// What a power cut keeps is only what was flushed: the new files are on disk
// before any name moves, the marker's entry before the first old file moves,
// and the renames before any old copy is deleted for good.
TEST(TableOptimizeTest, TheSwapFlushesNewFilesBeforeItsRenamesAndTheDirectoryBeforeItsDeletes) {
  const vorlek::testing::TTempFolder folder("optimize_flushes");
  TStockUser user(folder.Path());
  user.CreateFilled();
  // Records every step name in order; the second argument true runs the swap without backups.
  std::vector<std::string> steps;
  TTableReplacement::SetStepHook([&](std::string_view step) { steps.emplace_back(step); });
  user.Cursor(true)->OptimizeTable("ByName", true, false);
  TTableReplacement::SetStepHook({});
  // first gives the index of a step's first occurrence, or steps.size() when it is absent. last
  // counts from the end: with five steps and the last match at index 3, rend minus the reverse
  // iterator is 4, and 4 - 1 = 3. An absent step yields -1.
  auto first = [&](std::string_view step) { return std::find(steps.begin(), steps.end(), step) - steps.begin(); };
  auto last = [&](std::string_view step) {
    return steps.rend() - std::find(steps.rbegin(), steps.rend(), step) - 1;
  };
  const auto marker = first("write marker");
  ASSERT_LT(marker, static_cast<std::ptrdiff_t>(steps.size())) << ::testing::PrintToString(steps);
  // Data, index and BLOB file, each flushed before the marker.
  EXPECT_EQ(std::count(steps.begin(), steps.begin() + marker, "flush new file"), 3)
      << ::testing::PrintToString(steps);
  EXPECT_LT(first("write marker"), first("flush directory"));
  EXPECT_LT(first("flush directory"), first("move old file"));
  // first and last may pick different directory flushes: the one after the marker and the one
  // after the last rename.
  EXPECT_LT(last("move new file"), last("flush directory"));
  EXPECT_LT(last("flush directory"), first("delete backup")) << ::testing::PrintToString(steps);
}

TEST(TableOptimizeTest, AKillAtARandomMomentLeavesTheOldOrTheNewTable) {
  // A fixed seed makes the kill moments repeatable; even rounds keep the backups.
  std::mt19937 random(20261213);
  for (int round = 0; round < 12; ++round) {
    const bool keep_backup = round % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round));
    const vorlek::testing::TTempFolder folder("optimize_random_kill");
    TRows model;
    {
      TStockUser user(folder.Path());
      user.CreateFilled();
      model = user.Rows();
    }
    {
      // The child signals once its cursor is ready and again after the optimize, then waits. It is
      // therefore still alive whenever the parent's kill arrives.
      vorlek::testing::TChildProcess child([&](vorlek::testing::TChildProcess& self) {
        TStockUser user(folder.Path());
        auto cursor = user.Cursor(true);
        self.SignalParent();
        cursor->OptimizeTable("ByName", !keep_backup, false);
        self.Say("done");
        self.SignalParent();
        self.WaitForParent();
      });
      // The parent waits for the first signal, then sleeps 0 to 4 ms (random() % 4,000,000
      // nanoseconds). The kill can therefore land at any step of the optimize or after its end.
      ASSERT_TRUE(child.WaitForChild());
      const timespec pause{0, static_cast<long>(random() % 4'000'000)};
      nanosleep(&pause, nullptr);
    }  // SIGKILL
    ExpectWholeTable(folder.Path(), model, keep_backup);
  }
}

// One source table is copied twice under the same name, first without and then with its secondary
// indexes.
TEST(TableCopyTest, CopyKeepsRecordsAndTakesTheIndexesAsAsked) {
  const vorlek::testing::TTempFolder folder("copy");
  TStockUser user(folder.Path());
  user.CreateFilled();
  const TRows before = user.Rows();
  for (bool copy_indexes : {false, true}) {
    SCOPED_TRACE(copy_indexes ? "indexes" : "no indexes");
    auto source = user.Cursor(false);
    source->OpenCursor();
    // A table of that name is replaced.
    source->CopyTable("", "Copy", copy_indexes, false);
    source->CloseCursor();

    auto copy = std::make_unique<TDataCursor>(user.Directory());
    copy->SetTableName("Copy");
    copy->SetExclusive(true);
    copy->OpenCursor();
    // ByName is the only index to copy; the RecordID primary index is there either way.
    EXPECT_EQ(copy->GetIndexCount(), copy_indexes ? 1 : 0);
    EXPECT_TRUE(copy->HasRecordIDPrimaryIndex());
    // The copy holds only the 27 live records but continues the RecordID counter: the next append
    // gets 41, as after an optimize.
    EXPECT_EQ(copy->GetPhysicalRecordCount(), 27u);
    std::vector<uint8_t> record(copy->GetRecordSize(), 0);
    copy->InitRecord(record.data());
    copy->AppendRecord(record.data());
    EXPECT_EQ(GetRecordID(record.data()), 41);
    copy->CloseCursor();
    EXPECT_TRUE(copy->RepairTable(true, false, false, false, false));
  }
  // The source is untouched and the copy holds its records.
  EXPECT_EQ(user.Rows(), before);
}

// The destination is named once with spaces and lower case, and once with the folder given
// explicitly. Both are expected to be seen as the table being read and refused with
// VORLEK_TABLEOPEN, leaving the records unchanged.
TEST(TableCopyTest, TheTableBeingReadIsNeverTheDestination) {
  const vorlek::testing::TTempFolder folder("copy_self");
  TStockUser user(folder.Path());
  user.CreateFilled();
  const TRows before = user.Rows();
  auto source = user.Cursor(false);
  source->OpenCursor();
  EXPECT_EQ(ErrorOf([&] { source->CopyTable("", " stock ", true, false); }), VORLEK_TABLEOPEN);
  EXPECT_EQ(ErrorOf([&] { source->CopyTable(folder.Path(), "Stock", true, false); }), VORLEK_TABLEOPEN);
  source->CloseCursor();
  EXPECT_EQ(user.Rows(), before);
}

}  // namespace
}  // namespace vorlek::cursor_test
