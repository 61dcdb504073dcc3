// Table maintenance killed at each change of a file it makes (every write,
// cut, rename and delete, through the process's file-change counter): a
// fresh process must then open the table without error and find it as
// before the operation or as after it, verify it clean, and leave no file
// behind that later processes would keep or misread. A table being made (a
// create, a copy's destination) must be there whole or not at all.
//
// The default run kills a few changes of each operation; with the
// environment variable VORLEK_SLOW_TESTS set to 1 it kills every one.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/file_change_counter.h"
#include "engine/core/index_file.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/maintenance_options.h"
#include "engine/lib/field_types.h"
#include "testing/child_process.h"
#include "testing/own_engine.h"
#include "testing/slow_tests.h"
#include "testing/stock_table.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::InOwnEngine;
using testing::stock::StockTable;
using testing::stock::TStockUser;
using testing::stock::WiderNames;

constexpr int32_t kRecordCount = 120;
constexpr const char* kTable = "Stock";
constexpr const char* kFresh = "Fresh";
constexpr const char* kCopy = "Copy";

// ---------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------

struct TOperation {
  const char* name;
  // The table the outcome is read from.
  const char* table;
  std::function<void(TStockUser&)> run;
  // The table after the operation: the saved table's dump, or empty (a
  // present table without records), or the dump with a new name size.
  enum class TAfter : uint8_t { Same, Empty } after;
  // Before the operation the table is not there (create, copy).
  bool absent_before = false;
};

std::vector<TOperation> Operations() {
  return {
      {"repair", kTable,
       [](TStockUser& user) { user.Cursor(kTable, true)->RepairTable(false, false, false, false, true); },
       TOperation::TAfter::Same},
      {"empty", kTable,
       [](TStockUser& user) {
         auto cursor = user.Cursor(kTable, true);
         cursor->OpenCursor();
         cursor->EmptyTable();
         cursor->CloseCursor();
       },
       TOperation::TAfter::Empty},
      {"create", kFresh,
       [](TStockUser& user) { user.Cursor(kFresh, true)->CreateTable(StockTable(), false); },
       TOperation::TAfter::Empty, true},
      {"copy", kCopy,
       [](TStockUser& user) {
         auto cursor = user.Cursor(kTable, false);
         cursor->OpenCursor();
         cursor->CopyTable("", kCopy, true, false);
         cursor->CloseCursor();
       },
       TOperation::TAfter::Same, true},
      {"alter", kTable, [](TStockUser& user) { user.Cursor(kTable, true)->AlterTable(WiderNames()); },
       TOperation::TAfter::Same},
      {"optimize", kTable,
       [](TStockUser& user) { user.Cursor(kTable, true)->OptimizeTable("ByName", true, false); },
       TOperation::TAfter::Same},
  };
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

// The file changes of the operation, counted by the child that runs it.
struct TShared {
  std::atomic<uint64_t> changes{0};
};

class TSharedPage {
 public:
  TSharedPage() {
    void* page = mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("no shared page");
    shared_ = new (page) TShared;
  }
  ~TSharedPage() { munmap(shared_, sizeof(TShared)); }
  TSharedPage(const TSharedPage&) = delete;
  TSharedPage& operator=(const TSharedPage&) = delete;
  TShared* operator->() const { return shared_; }

 private:
  TShared* shared_ = nullptr;
};

void CopyFolder(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(to)) fs::remove(entry.path());
  for (const auto& entry : fs::directory_iterator(from))
    fs::copy_file(entry.path(), fs::path(to) / entry.path().filename(), fs::copy_options::overwrite_existing);
}

class MaintenanceKillTest : public ::testing::Test {
 protected:
  MaintenanceKillTest() : folder_("maintenance_kill"), saved_("maintenance_kill_saved") {
    const std::string path = saved_.Path();
    EXPECT_EQ(
        testing::RunInChild(InOwnEngine([&](testing::TChildProcess&) { TStockUser(path).Fill(kTable, kRecordCount); })),
        "");
    std::string problems;
    initial_ = Check(saved_.Path(), kTable, problems);
    EXPECT_EQ(problems, "");
  }

  // What a fresh process finds of table: its dump, the problems in problems.
  static std::string Check(const std::string& path, const char* table, std::string& problems) {
    return testing::stock::CheckInFreshProcess(
        path, {kTable, kFresh, kCopy},
        [&](std::string& found_problems) { return testing::stock::ReadOrNote(path, table, found_problems); },
        problems);
  }

  // Runs the operation from the saved folder, killed at the stop_change-th
  // file change (0: not killed); -> the changes it made.
  uint64_t RunOperation(const TOperation& operation, uint64_t stop_change, std::string& problems) {
    CopyFolder(saved_.Path(), folder_.Path());
    TSharedPage shared;
    const std::string path = folder_.Path();
    const std::string output = testing::RunInChild(InOwnEngine([&](testing::TChildProcess& child) {
      TStockUser user(path);
      const uint64_t before = FileChangeCount();
      if (stop_change != 0) StopProcessAtFileChange(before + stop_change);
      try {
        operation.run(user);
      } catch (const std::exception& error) {
        child.Say(std::string("the operation raised: ") + error.what() + "\n");
      }
      shared->changes = FileChangeCount() - before;
    }));
    if (stop_change == 0) problems += output;
    return shared->changes;
  }

  testing::TTempFolder folder_;
  testing::TTempFolder saved_;
  std::string initial_;
};

TEST_F(MaintenanceKillTest, EachOperationKilledAtAFileChangeLeavesTheTableBeforeOrAfter) {
  ASSERT_NE(initial_, "");
  for (const TOperation& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    std::string problems;
    const uint64_t changes = RunOperation(operation, 0, problems);
    ASSERT_EQ(problems, "");
    ASSERT_GT(changes, 0u);
    const std::string before = operation.absent_before ? "absent\n" : initial_;
    const std::string after = operation.after == TOperation::TAfter::Empty ? "present\n" : initial_;
    EXPECT_EQ(Check(folder_.Path(), operation.table, problems), after);
    EXPECT_EQ(problems, "");

    // Every change under VORLEK_SLOW_TESTS, else the first, the last and two
    // between.
    std::vector<uint64_t> points;
    if (testing::SlowTests()) {
      for (uint64_t n = 1; n <= changes; ++n) points.push_back(n);
    } else {
      points = {1, std::max<uint64_t>(changes / 3, 1), std::max<uint64_t>(2 * changes / 3, 1), changes};
    }
    uint32_t found_before = 0;
    uint32_t found_after = 0;
    uint32_t wrong = 0;
    std::string first_report;
    for (uint64_t point : points) {
      std::string ignored;
      RunOperation(operation, point, ignored);
      std::string check_problems;
      const std::string found = Check(folder_.Path(), operation.table, check_problems);
      const bool is_before = found == before;
      const bool is_after = found == after;
      if (check_problems.empty() && (is_before || is_after)) {
        // A table the same before and after counts as after.
        (is_after ? found_after : found_before) += 1;
        continue;
      }
      ++wrong;
      if (first_report.empty())
        first_report = "killed at change " + std::to_string(point) + " of " + std::to_string(changes) + ":\n" +
                       check_problems + (is_before || is_after ? "" : "found:\n" + found.substr(0, 400));
    }
    std::cout << operation.name << ": " << changes << " file changes, " << points.size() << " kills: "
              << found_before << " before, " << found_after << " after, " << wrong << " wrong\n";
    EXPECT_EQ(wrong, 0u) << first_report;
  }
}

// An index file cut short or gone (as a copy cut short or a kill of an
// older engine could leave it) keeps no table from its repair: the repair
// builds the indexes again from the records. A file that kept its
// definitions gets every index back; one that lost them keeps the default
// primary index, and every record.
TEST_F(MaintenanceKillTest, RepairRebuildsAnIndexFileCutShortOrMissing) {
  ASSERT_NE(initial_, "");
  const std::string index_file = folder_.Path() + kTable + Engine().TableIndexExtension();
  const struct {
    const char* name;
    // The size the file is cut to; -1 removes it.
    int64_t size;
    bool keeps_definitions;
  } cases[] = {
      {"cut back to its definitions", kIndexFirstPageOffset, true},
      {"cut inside its pages", kIndexFirstPageOffset + 1024 + 100, true},
      {"cut to a few bytes", 25, false},
      {"missing", -1, false},
  };
  for (const auto& damage : cases) {
    SCOPED_TRACE(damage.name);
    CopyFolder(saved_.Path(), folder_.Path());
    ASSERT_GT(static_cast<int64_t>(std::filesystem::file_size(index_file)), damage.size);
    if (damage.size < 0)
      std::filesystem::remove(index_file);
    else
      std::filesystem::resize_file(index_file, static_cast<uintmax_t>(damage.size));
    const std::string path = folder_.Path();
    EXPECT_EQ(testing::RunInChild(InOwnEngine([&](testing::TChildProcess& child) {
                TStockUser user(path);
                user.Cursor(kTable, true)->RepairTable(false, false, false, false, false);
                // Every record is there, in the order of the primary index.
                auto cursor = user.Cursor(kTable, false);
                cursor->OpenCursor();
                std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
                int32_t count = 0;
                cursor->SetToBegin();
                while (cursor->GetNextRecord(record.data()) == kReadOK) ++count;
                child.Check(count == kRecordCount, std::to_string(count) + " records after the repair");
              })),
              "");
    std::string problems;
    if (damage.keeps_definitions) {
      EXPECT_EQ(Check(folder_.Path(), kTable, problems), initial_);
      EXPECT_EQ(problems, "");
    } else {
      // Verified clean by a fresh process.
      EXPECT_EQ(testing::RunInChild(InOwnEngine([&](testing::TChildProcess& child) {
                  TStockUser user(path);
                  child.Check(user.Cursor(kTable, true)->RepairTable(true, false, false, false, false),
                              "the repaired table does not verify");
                })),
                "");
    }
  }
}

}  // namespace
}  // namespace vorlek
