// A power cut at any step of a table operation: the recorder notes every
// change the operation makes to the folder's files (each create, write, cut,
// flush of a file or of the folder, rename and delete), and for a cut before
// each step the folder is rebuilt with only what was durable by then. A
// fresh process must then find every table as before the operation or as
// after it (each table's records with their memos; the two tables of a
// transaction alike), verify each clean, and leave no file behind that later
// processes would keep or misread.
//
// What was not flushed is lost at one cut, only each file's newest unflushed
// write kept at another, and kept, lost or torn at random (seeded) at a
// third. The default run cuts at the steps where something is
// made durable, a sample of them per operation; with the environment variable
// VORLEK_SLOW_TESTS set to 1 it cuts before every step, with more seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/maintenance_options.h"
#include "engine/core/index_file.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/durable_file.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/child_process.h"
#include "testing/own_engine.h"
#include "testing/power_cut/file_recording.h"
#include "testing/slow_tests.h"
#include "testing/stock_table.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::InOwnEngine;
using testing::TFileStep;
using testing::TFileStepKind;
using testing::TUnflushed;
using testing::stock::kId;
using testing::stock::StockTable;
using testing::stock::TReadHeader;
using testing::stock::TStockUser;
using testing::stock::WiderNames;

constexpr int32_t kRecordCount = 60;
constexpr const char* kStock = "Stock";
constexpr const char* kSpare = "Spare";
constexpr const char* kFresh = "Fresh";
constexpr const char* kCopy = "Copy";
const char* const kTables[] = {kStock, kSpare, kFresh, kCopy};

// Makes the record with the id current, read under its record lock.
void FindById(TDataCursor& cursor, uint8_t* record, int32_t id) {
  cursor.SwitchToIndex(1);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record) == kReadOK) {
    bool is_null = false;
    uint8_t bytes[4];
    cursor.GetField(kId, record, is_null, bytes);
    if (ReadInt32Value(bytes) != id) continue;
    if (cursor.GetCurrentRecord(record, true) != kReadOK) break;
    return;
  }
  throw std::runtime_error("record " + std::to_string(id) + " is missing");
}

// In one transaction over both filled tables: two appends, three modifies
// (memos grow and shrink) and a delete in each, committed with an OS flush
// when flush.
void ChangeBoth(TStockUser& user, bool flush) {
  std::unique_ptr<TDataCursor> cursors[] = {user.Cursor(kStock, false), user.Cursor(kSpare, false)};
  for (auto& cursor : cursors) cursor->OpenCursor();
  const std::vector<std::string> listed = {kStock, kSpare};
  StartTransaction(user.Directory(), listed);
  for (auto& cursor : cursors) {
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    for (int32_t id = kRecordCount + 1; id <= kRecordCount + 2; ++id) {
      cursor->InitRecord(record.data());
      TStockUser::Put(*cursor, record.data(), id, 0);
      cursor->AppendRecord(record.data());
    }
    for (const int32_t id : {3, 17, 25, 40}) {
      FindById(*cursor, record.data(), id);
      if (id == 25) {
        cursor->DeleteRecord(record.data());
      } else {
        TStockUser::Put(*cursor, record.data(), id, 1);
        cursor->ModifyRecord(record.data());
      }
    }
  }
  CommitTransaction(user.Directory(), flush, true);
}

struct TOperation {
  const char* name;
  std::function<void(TStockUser&)> run;
};

std::vector<TOperation> Operations() {
  return {
      {"flushed commit", [](TStockUser& user) { ChangeBoth(user, true); }},
      {"commit under ForceBufferFlush",
       [](TStockUser& user) {
         user.Session().SetForceBufferFlush(true);
         ChangeBoth(user, false);
       }},
      {"alter", [](TStockUser& user) { user.Cursor(kStock, true)->AlterTable(WiderNames()); }},
      {"optimize", [](TStockUser& user) { user.Cursor(kStock, true)->OptimizeTable("ByName", true, false); }},
      {"repair", [](TStockUser& user) { user.Cursor(kStock, true)->RepairTable(false, false, false, false, true); }},
      {"create", [](TStockUser& user) { user.Cursor(kFresh, true)->CreateTable(StockTable(), false); }},
      {"empty",
       [](TStockUser& user) {
         auto cursor = user.Cursor(kStock, true);
         cursor->OpenCursor();
         cursor->EmptyTable();
         cursor->CloseCursor();
       }},
      {"copy",
       [](TStockUser& user) {
         auto cursor = user.Cursor(kStock, false);
         cursor->OpenCursor();
         cursor->CopyTable("", kCopy, true, false);
         cursor->CloseCursor();
       }},
  };
}

// Each file's name, size and a hash of its content.
std::string Summary(const std::map<std::string, std::string>& files) {
  std::string text;
  for (const auto& [name, bytes] : files)
    text += name + " " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>()(bytes)) + "\n";
  return text;
}

std::string StepList(const std::vector<TFileStep>& steps) {
  std::string text;
  for (size_t i = 0; i < steps.size(); ++i) text += std::to_string(i) + ": " + testing::Describe(steps[i]) + "\n";
  return text;
}

// The steps after which something is on disk that was not before.
bool MakesDurable(const TFileStep& step) {
  switch (step.kind) {
    case TFileStepKind::Flush:
    case TFileStepKind::FlushFolder:
      return true;
    default:
      return false;
  }
}

class PowerCutTest : public ::testing::Test {
 protected:
  PowerCutTest() : folder_("power_cut"), saved_("power_cut_saved"), log_("power_cut_log") {
    const std::string path = saved_.Path();
    EXPECT_EQ(testing::RunInChild(InOwnEngine([&](testing::TChildProcess&) {
                TStockUser user(path);
                user.Fill(kStock, kRecordCount);
                user.Fill(kSpare, kRecordCount);
              })),
              "");
    std::string problems;
    initial_ = Check(saved_.Path(), problems);
    EXPECT_EQ(problems, "");
  }

  // What a fresh process finds of every table: its dump, the problems in
  // problems.
  static std::string Check(const std::string& path, std::string& problems) {
    return testing::stock::CheckInFreshProcess(
        path, {std::begin(kTables), std::end(kTables)},
        [&](std::string& found_problems) {
          std::string dump;
          for (const char* table : kTables)
            dump += std::string(table) + ": " +
                    testing::stock::ReadOrNote(path, table, found_problems, TReadHeader::NameSize);
          return dump;
        },
        problems);
  }

  // Runs the operation on a copy of the saved folder, recorded: -> its steps.
  std::vector<TFileStep> RecordOperation(const TOperation& operation, std::string& problems) {
    testing::WriteFolder(folder_.Directory(), testing::ReadFolder(saved_.Directory()));
    const std::string path = folder_.Path();
    const std::string log = log_ / "steps";
    problems += testing::RunInChild(InOwnEngine([&](testing::TChildProcess& child) {
      testing::StartFileRecording(path);
      try {
        TStockUser user(path);
        operation.run(user);
      } catch (const std::exception& error) {
        child.Say(std::string("the operation raised: ") + error.what() + "\n");
      }
      testing::SaveFileSteps(testing::StopFileRecording(), log);
    }));
    return testing::LoadFileSteps(log);
  }

  testing::TTempFolder folder_;
  testing::TTempFolder saved_;
  testing::TTempFolder log_;
  std::string initial_;
};

// The recorder sees each change of a file written durably, in order, and a
// cut keeps the old content until the rename is flushed with the folder.
TEST_F(PowerCutTest, TheRecorderFollowsADurableRewrite) {
  const std::string name = folder_ / "settings";
  ASSERT_TRUE(WriteFileDurably(name, "old", 3, ""));
  testing::StartFileRecording(folder_.Path());
  const bool written = WriteFileDurably(name, "new!", 4, "");
  const std::vector<TFileStep> steps = testing::StopFileRecording();
  ASSERT_TRUE(written);
  std::vector<std::string> kinds;
  for (const TFileStep& step : steps) kinds.push_back(testing::Describe(step).substr(0, 6));
  EXPECT_EQ(kinds, (std::vector<std::string>{"exists", "create", "write ", "flush ", "rename", "flush "}));
  using TFiles = std::map<std::string, std::string>;
  for (const TUnflushed unflushed : {TUnflushed::Lost, TUnflushed::Kept}) {
    EXPECT_EQ(testing::FolderAfterCut(steps, 4, unflushed), (TFiles{{"settings", "old"}}));
    EXPECT_EQ(testing::FolderAfterCut(steps, 5, unflushed), (TFiles{{"settings", "old"}}));
    EXPECT_EQ(testing::FolderAfterCut(steps, 6, unflushed), (TFiles{{"settings", "new!"}}));
  }
  EXPECT_EQ(testing::FolderAsShown(steps), testing::ReadFolder(folder_.Directory()));
}

// What a cut keeps: a file's unflushed writes lost, kept, or torn whole
// sectors at a time; a new name only once the folder was flushed after it.
TEST(PowerCutFolder, KeepsWhatWasFlushed) {
  const std::string old_bytes(1024, 'x');
  const std::string new_bytes(1024, 'y');
  const std::vector<TFileStep> steps = {
      {TFileStepKind::Exists, 1, "a", {}, 0, old_bytes}, {TFileStepKind::Write, 1, {}, {}, 0, new_bytes},
      {TFileStepKind::Create, 2, "b", {}, 0, {}},        {TFileStepKind::Write, 2, {}, {}, 0, "made"},
      {TFileStepKind::Flush, 2, {}, {}, 0, {}},          {TFileStepKind::FlushFolder, 0, "", {}, 0, {}},
  };
  using TFiles = std::map<std::string, std::string>;
  EXPECT_EQ(testing::FolderAfterCut(steps, 5, TUnflushed::Lost), (TFiles{{"a", old_bytes}}));
  EXPECT_EQ(testing::FolderAfterCut(steps, 5, TUnflushed::Kept), (TFiles{{"a", new_bytes}}));
  EXPECT_EQ(testing::FolderAfterCut(steps, 5, TUnflushed::NewestOnly), (TFiles{{"a", new_bytes}}));
  EXPECT_EQ(testing::FolderAfterCut(steps, 6, TUnflushed::Lost), (TFiles{{"a", old_bytes}, {"b", "made"}}));
  bool torn = false;
  for (uint64_t seed = 0; seed < 64; ++seed) {
    const std::string a = testing::FolderAfterCut(steps, 6, TUnflushed::Random, seed)["a"];
    ASSERT_EQ(a.size(), 1024u);
    // Each sector whole, old or new.
    EXPECT_TRUE(a.substr(0, 512) == old_bytes.substr(0, 512) || a.substr(0, 512) == new_bytes.substr(0, 512));
    EXPECT_TRUE(a.substr(512) == old_bytes.substr(512) || a.substr(512) == new_bytes.substr(512));
    torn = torn || a.substr(0, 512) != a.substr(512);
  }
  EXPECT_TRUE(torn);
}

TEST_F(PowerCutTest, EachOperationCutAtAnyStepLeavesEveryTableBeforeOrAfter) {
  ASSERT_NE(initial_, "");
  const bool slow = testing::SlowTests();
  const std::vector<uint64_t> seeds = slow ? std::vector<uint64_t>{1, 2, 3} : std::vector<uint64_t>{1};
  for (const TOperation& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    std::string problems;
    const std::vector<TFileStep> steps = RecordOperation(operation, problems);
    ASSERT_EQ(problems, "");
    // Every change of the operation was seen: the steps rebuild the folder
    // the operation left.
    for (const TFileStep& step : steps)
      EXPECT_NE(step.kind, TFileStepKind::Unknown) << testing::Describe(step);
    ASSERT_EQ(Summary(testing::FolderAsShown(steps)),
              Summary(testing::ReadFolder(folder_.Directory())))
        << StepList(steps);
    const std::string after = Check(folder_.Path(), problems);
    ASSERT_EQ(problems, "");

    // The folder as it stood comes first; cuts begin after it.
    size_t first_cut = 0;
    while (first_cut < steps.size() && steps[first_cut].kind == TFileStepKind::Exists) ++first_cut;
    std::vector<size_t> cuts;
    for (size_t i = first_cut; i <= steps.size(); ++i)
      if (slow || i == steps.size() || (i > 0 && MakesDurable(steps[i - 1])) ||
          (i < steps.size() && MakesDurable(steps[i])))
        cuts.push_back(i);
    if (!slow && cuts.size() > 10) {
      std::vector<size_t> sample;
      for (size_t k = 0; k < 10; ++k) sample.push_back(cuts[k * (cuts.size() - 1) / 9]);
      cuts = sample;
    }
    uint32_t found_before = 0;
    uint32_t found_after = 0;
    uint32_t wrong = 0;
    std::string first_report;
    for (const size_t cut : cuts) {
      std::vector<std::pair<TUnflushed, uint64_t>> fates = {{TUnflushed::Lost, 0}, {TUnflushed::NewestOnly, 0}};
      for (uint64_t seed : seeds) fates.push_back({TUnflushed::Random, seed * 1000003 + cut});
      for (const auto& [unflushed, seed] : fates) {
        testing::WriteFolder(folder_.Directory(), testing::FolderAfterCut(steps, cut, unflushed, seed));
        std::string check_problems;
        const std::string found = Check(folder_.Path(), check_problems);
        const bool is_before = found == initial_;
        const bool is_after = found == after;
        if (check_problems.empty() && (is_before || is_after)) {
          (is_after ? found_after : found_before) += 1;
          continue;
        }
        ++wrong;
        if (!first_report.empty()) continue;
        first_report = "cut before step " + std::to_string(cut) + " of " + std::to_string(steps.size()) +
                       (unflushed == TUnflushed::Lost         ? ", unflushed changes lost"
                        : unflushed == TUnflushed::NewestOnly ? ", only the newest unflushed write of each file kept"
                                                              : ", seed " + std::to_string(seed)) +
                       (cut < steps.size() ? " (" + testing::Describe(steps[cut]) + ")" : "") + ":\n" +
                       check_problems + (is_before || is_after ? "" : "found:\n" + found.substr(0, 600));
      }
    }
    std::cout << operation.name << ": " << steps.size() << " steps, " << cuts.size() << " cut points, "
              << found_before << " before, " << found_after << " after, " << wrong << " wrong\n";
    EXPECT_EQ(wrong, 0u) << first_report << StepList(steps);
  }
}

// An index file cut short, as a cut of the machine can leave one the system
// had not written out, fails the next open with a clear error and reads
// nothing: a header or index definitions cut short are a short read (9217),
// a file cut in or before its pages has a header counting pages it lacks
// (8961).
TEST_F(PowerCutTest, AnIndexFileCutShortFailsTheOpen) {
  ASSERT_NE(initial_, "");
  const std::string index_file = folder_.Path() + kStock + std::string(Engine().TableIndexExtension());
  const struct {
    int64_t size;
    TErrorCode error;
  } cases[] = {
      {0, VORLEK_READERR},
      {25, VORLEK_READERR},
      {4096, VORLEK_READERR},
      {kIndexFirstPageOffset, VORLEK_HEADERCORRUPT},
      {kIndexFirstPageOffset + 1024 + 100, VORLEK_HEADERCORRUPT},
  };
  for (const auto& cut : cases) {
    SCOPED_TRACE(cut.size);
    testing::WriteFolder(folder_.Directory(), testing::ReadFolder(saved_.Directory()));
    ASSERT_GT(static_cast<int64_t>(std::filesystem::file_size(index_file)), cut.size);
    std::filesystem::resize_file(index_file, static_cast<uintmax_t>(cut.size));
    const std::string path = folder_.Path();
    EXPECT_EQ(testing::RunInChild(InOwnEngine([&](testing::TChildProcess& child) {
                TStockUser user(path);
                auto cursor = user.Cursor(kStock, false);
                const TErrorCode raised = cursor_test::ErrorOf([&] { cursor->OpenCursor(); });
                child.Check(raised == cut.error, "the open raised " + std::to_string(raised));
              })),
              "");
  }
}

}  // namespace
}  // namespace vorlek
