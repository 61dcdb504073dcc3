// An UPDATE that commits every few rows, its writer killed at each change of
// a file it makes: the next process to open the table must find it as after
// a whole number of the statement's commits, never with a commit half
// undone or undone to other bytes than the file held. The commits take the
// before-images of the changed records from the copies the statement's scan
// read, where those are the file's bytes: a copy of a record a transaction
// changed before the statement (in the cache, not in the file) is not.
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/file_change_counter.h"
#include "engine/cursor/tests/cursor_process_fixture.h"
#include "engine/sql/tests/statement_runner.h"
#include "testing/temp_folder.h"

namespace vorlek::sql_test {
namespace {

using cursor_test::TDiskDatabase;

constexpr int kRows = 60;
constexpr int kInterval = 4;
// g = k mod 5: the targets of g < 2 lie in pairs, three records apart.
constexpr const char* kUpdate = "UPDATE t SET v = k + 1 WHERE g < 2 COMMIT INTERVAL 4";

void CopyFolder(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(to)) fs::remove(entry.path());
  for (const auto& entry : fs::directory_iterator(from))
    fs::copy_file(entry.path(), fs::path(to) / entry.path().filename(), fs::copy_options::overwrite_existing);
}

// The column v of every row in physical order, joined.
std::string Values(TDataDirectory& database) {
  std::string values;
  for (const auto& row : ReadRows(database, "t")) values += row[2] + " ";
  return values;
}

// v after the first done targets of the UPDATE were committed; earlier: v
// of the rows of g = 0 as the statements before it left it.
std::string Expected(int done, const char* earlier) {
  std::string values;
  int target = 0;
  for (int k = 0; k < kRows; ++k) {
    const bool is_target = k % 5 < 2;
    if (is_target && target++ < done)
      values += std::to_string(k + 1);
    else if (k % 5 == 0 && done > 0)
      values += earlier;
    else
      values += "NULL";
    values += " ";
  }
  return values;
}

struct TCase {
  const char* name;
  // Run before the UPDATE in the same session; with them, the first commit
  // also writes what they changed.
  std::vector<const char*> before;
  // v of the rows of g = 0 once the first commit is made.
  const char* earlier;
};

TEST(UpdateKill, AKillAtEachFileChangeLeavesWholeCommits) {
  const TCase cases[] = {
      {"alone", {}, "NULL"},
      {"after changes of its transaction", {"START TRANSACTION", "UPDATE t SET v = 0 WHERE g = 0"}, "0"},
  };
  testing::TTempFolder saved("update_kill_saved");
  testing::TTempFolder work("update_kill");
  ASSERT_EQ(testing::RunInChild(cursor_test::InOwnEngine(saved.Path(),
                                                         [](testing::TChildProcess&, TDiskDatabase& database) {
                                                           RunSql(database.Directory(),
                                                                  "CREATE TABLE t (k INTEGER, g INTEGER, v INTEGER)");
                                                           RunSql(database.Directory(), "CREATE INDEX ByK ON t (k)");
                                                           for (int k = 0; k < kRows; ++k)
                                                             RunSql(database.Directory(),
                                                                    "INSERT INTO t (k, g) VALUES (" +
                                                                        std::to_string(k) + ", " +
                                                                        std::to_string(k % 5) + ")");
                                                         })),
            "");
  const int targets = kRows / 5 * 2;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement run whole: the file changes it makes.
    CopyFolder(saved.Path(), work.Path());
    const std::string counted = testing::RunInChild(
        cursor_test::InOwnEngine(work.Path(), [&](testing::TChildProcess& child, TDiskDatabase& database) {
          for (const char* sql : c.before) RunSql(database.Directory(), sql);
          const uint64_t start = FileChangeCount();
          RunSql(database.Directory(), kUpdate);
          child.Say(std::to_string(FileChangeCount() - start));
        }));
    const int changes = std::stoi(counted);
    ASSERT_GT(changes, targets / kInterval);
    for (int change = 1; change <= changes; ++change) {
      SCOPED_TRACE("killed at change " + std::to_string(change));
      CopyFolder(saved.Path(), work.Path());
      testing::RunInChild(
          cursor_test::InOwnEngine(work.Path(), [&](testing::TChildProcess&, TDiskDatabase& database) {
            for (const char* sql : c.before) RunSql(database.Directory(), sql);
            StopProcessAtFileChange(FileChangeCount() + static_cast<uint64_t>(change));
            RunSql(database.Directory(), kUpdate);
          }));
      const std::string found = testing::RunInChild(
          cursor_test::InOwnEngine(work.Path(), [&](testing::TChildProcess& child, TDiskDatabase& database) {
            child.Say(Values(database.Directory()));
          }));
      bool whole = false;
      for (int done = 0; done <= targets && !whole; done += kInterval) whole = found == Expected(done, c.earlier);
      EXPECT_TRUE(whole) << found;
    }
  }
}

}  // namespace
}  // namespace vorlek::sql_test
