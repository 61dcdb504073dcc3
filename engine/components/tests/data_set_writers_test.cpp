// EXPERIMENT: writers through the dataset components.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/components/tests/data_set_fixture.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::MakeField;
using cursor_test::MakeIndex;

// Number of records created, with ids 1 to 500.
constexpr int32_t kRecords = 500;

// Builds a memo text for a record and version, then pads it with letters to 20 + (id * 37 +
// version * 53) % 700 characters, a length between 20 and 719. For example, id 1 at version 0 gets
// 57 characters.
std::string MemoOf(int32_t id, int32_t version) {
  std::string text = "record " + std::to_string(id) + " version " + std::to_string(version) + ";";
  const size_t length = 20 + static_cast<size_t>((id * 37 + version * 53) % 700);
  while (text.size() < length) text += static_cast<char>('a' + (text.size() + version) % 26);
  return text;
}

// Reads an integer setting from the environment with atoi, or returns fallback when the variable
// is unset.
int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// Creates the Versions table with a unique primary index on Id and a secondary ByVer index on Ver.
// It then appends 500 records at version 0, each with A = 0 and B = id.
void CreateTable(const std::string& path) {
  TVORLEKSession session;
  session.SetSessionName("Setup");
  TVORLEKDatabase db(&session);
  db.SetDatabaseName("Setup");
  db.SetDirectory(path);
  db.Open();
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Id", kFieldTypeInteger),
                       MakeField(2, "Ver", kFieldTypeInteger),
                       MakeField(3, "A", kFieldTypeInteger),
                       MakeField(4, "B", kFieldTypeInteger),
                       MakeField(5, "Text", kFieldTypeString, 0, 200),
                       MakeField(6, "Notes", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.primary_index = MakeIndex("", {1}, true);
  definition.secondary_indexes.push_back(MakeIndex("ByVer", {2}));
  definition.index_page_size = 1024;
  definition.blob_block_size = 128;
  TDataDirectory& dir = *db.Handle();
  // The table is closed right after it is created and is then reopened through a dataset for the
  // appends.
  dir.CloseTable(dir.CreateTable("Versions", false, cursor_test::Completed(definition)), false, false, false, false);
  components_test::TTableDataSet ds(db, "Versions");
  ds.Open();
  for (int32_t id = 1; id <= kRecords; ++id) {
    ds.Append();
    ds.FieldByName("Id").SetAsInteger(id);
    ds.FieldByName("Ver").SetAsInteger(0);
    ds.FieldByName("A").SetAsInteger(0);
    ds.FieldByName("B").SetAsInteger(id);
    ds.FieldByName("Text").SetAsString("some text of the record");
    ds.FieldByName("Notes").SetAsString(MemoOf(id, 0));
    ds.Post();
  }
  ds.Close();
}

TEST(DataSetWritersExperiment, Run) {
  // Skipped unless VORLEK_EXPERIMENT holds a non-zero value. EXP_WRITERS, EXP_SECONDS, EXP_STRICT
  // and EXP_REREAD tune the run.
  if (Env("VORLEK_EXPERIMENT", 0) == 0) GTEST_SKIP();
  testing::TTempFolder folder{"dswriters"};
  const std::string path = folder.Directory();
  const int writers = Env("EXP_WRITERS", 2);
  const int seconds = Env("EXP_SECONDS", 6);
  const int strict = Env("EXP_STRICT", 0);
  const int reread = Env("EXP_REREAD", 1);
  // The table is created in a child process, whose result must be empty, before any writer starts.
  EXPECT_EQ(testing::RunInChild([&](testing::TChildProcess&) { CreateTable(path); }), "");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::unique_ptr<testing::TChildProcess>> children;
  for (int w = 0; w < writers; ++w) {
    // Each writer runs in its own child process against the shared folder until the common
    // deadline.
    children.push_back(std::make_unique<testing::TChildProcess>([&, w](testing::TChildProcess& self) {
      int committed = 0, lost = 0, failed = 0;
      {
        TVORLEKSession session;
        session.SetSessionName("W" + std::to_string(w));
        if (strict) session.SetStrictChangeDetection(true);
        TVORLEKDatabase db(&session);
        db.SetDatabaseName("W");
        db.SetDirectory(path);
        db.Open();
        components_test::TTableDataSet ds(db, "Versions");
        ds.Open();
        // last[id] is the highest Ver this writer has committed for that id; index 0 is unused.
        std::vector<int32_t> last(kRecords + 1, 0);
        // A fixed seed per writer makes each writer's sequence of record choices the same on every
        // run.
        std::mt19937 random(static_cast<uint32_t>(w) * 7919u + 17u);
        std::vector<int32_t> mine;
        // The ids are split among the writers by id modulo the writer count, so each record has
        // one writer. A Ver lower than last[id] is therefore counted as lost.
        for (int32_t id = 1; id <= kRecords; ++id)
          if (id % writers == w) mine.push_back(id);
        while (std::chrono::steady_clock::now() < until) {
          const int32_t id = mine[random() % mine.size()];
          try {
            if (!ds.FindKey({TVariant(id)})) {
              self.Say("not found " + std::to_string(id) + "\n");
              continue;
            }
            ds.Edit();
            const int32_t ver = ds.FieldByName("Ver").AsInteger();
            if (ver < last[id]) {
              ++lost;
              if (lost < 5)
                self.Say("record " + std::to_string(id) + " back at " + std::to_string(ver) + " after " +
                         std::to_string(last[id]) + "\n");
            }
            ds.FieldByName("Ver").SetAsInteger(ver + 1);
            ds.FieldByName("A").SetAsInteger(ver * 3);
            ds.FieldByName("Notes").SetAsString(MemoOf(id, ver + 1));
            ds.Post();
            last[id] = ver + 1;
            ++committed;
            // With reread on, the record is found again and its Ver must be the value just posted.
            if (reread) {
              ds.FindKey({TVariant(id)});
              const int32_t again = ds.FieldByName("Ver").AsInteger();
              if (again != ver + 1) {
                ++lost;
                if (lost < 5)
                  self.Say("reread of " + std::to_string(id) + " gives " + std::to_string(again) + " after " +
                           std::to_string(ver + 1) + "\n");
              }
            }
          } catch (const std::exception& error) {
            // Each failure is counted once and the edit is cancelled. An error from Cancel itself
            // is dropped so the loop goes on.
            ++failed;
            try {
              ds.Cancel();
            } catch (...) {
            }
          }
        }
        ds.Close();
      }
      self.Say("writer " + std::to_string(w) + " committed " + std::to_string(committed) + " lost " +
               std::to_string(lost) + " failed " + std::to_string(failed) + "\n");
    }));
  }
  // Prints each child's output in the order the children were started.
  for (auto& child : children) std::printf("%s", child->Finish().c_str());
}

}  // namespace
}  // namespace vorlek
