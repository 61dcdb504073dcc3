// A session keeps a statement's source table ready for its next statement,
// yet nobody else can tell: right after the statement ends another process,
// or another session, may open the table exclusively, change, drop, rename
// or re-create it, and the session's next statement sees what a session
// that never opened the table sees.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/sql/tests/statement_runner.h"
#include "testing/child_process.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"

namespace vorlek::sql_test {
namespace {

using vorlek::testing::RaisedBy;

// What a statement gave: its answer rows, or the code and message of the
// error it raised.
struct TOutcome {
  TErrorCode code = 0;
  std::string message;
  std::vector<std::string> rows;
  bool operator==(const TOutcome&) const = default;
};

TOutcome Outcome(TDataDirectory& database, const std::string& sql) {
  TOutcome outcome;
  TQueryStatement statement(database);
  try {
    outcome.rows = Select(statement, sql);
  } catch (const EVORLEKEngineError& error) {
    outcome.code = error.Context().code;
    outcome.message = error.what();
  }
  return outcome;
}

void SendText(int fd, const std::string& text) {
  const uint32_t size = static_cast<uint32_t>(text.size());
  if (write(fd, &size, sizeof size) != sizeof size ||
      write(fd, text.data(), size) != static_cast<ssize_t>(size))
    std::abort();
}

bool ReceiveText(int fd, std::string& text) {
  uint32_t size = 0;
  if (read(fd, &size, sizeof size) != sizeof size || size > (1u << 20)) return false;
  text.assign(size, '\0');
  for (uint32_t done = 0; done < size;) {
    const ssize_t got = read(fd, text.data() + done, size - done);
    if (got <= 0) return false;
    done += static_cast<uint32_t>(got);
  }
  return true;
}

// Another process on the same folder, forked before this one opens any
// engine file (a forked child shares the open file descriptions, and with
// them their share locks). It runs each statement sent and answers with the
// error code it raised ("0" when none); "HOLD t" opens t exclusively through
// a cursor kept until "FREE".
class TPeerProcess {
 public:
  explicit TPeerProcess(const std::string& path)
      : peer_([path](int commands, int results) { return ChildMain(path, commands, results); }) {}
  std::string Run(const std::string& command) {
    Start(command);
    return Wait();
  }
  // Run in two halves, for what this process does while the peer works.
  void Start(const std::string& command) { SendText(peer_.Commands(), command); }
  std::string Wait() {
    std::string reply;
    return ReceiveText(peer_.Results(), reply) ? reply : "no reply";
  }

 private:
  static int ChildMain(const std::string& path, int commands, int results) {
    TDataSession& session = Engine().CreateSession();
    TDataDirectory& database = session.OpenDatabase("Peer", path, false, false);
    std::unique_ptr<TDataCursor> held;
    std::string command;
    while (ReceiveText(commands, command)) {
      const TErrorCode code = RaisedBy([&] {
                                if (command.starts_with("HOLD ")) {
                                  held = std::make_unique<TDataCursor>(database);
                                  held->SetTableName(command.substr(5));
                                  held->SetExclusive(true);
                                  held->OpenCursor();
                                } else if (command == "FREE") {
                                  held.reset();
                                } else if (command.starts_with("REPEAT ")) {
                                  // "REPEAT n sql" runs sql n times.
                                  const size_t blank = command.find(' ', 7);
                                  const int times = std::stoi(command.substr(7, blank - 7));
                                  for (int i = 0; i < times; ++i) RunSql(database, command.substr(blank + 1));
                                } else {
                                  RunSql(database, command);
                                }
                              }).code;
      SendText(results, std::to_string(code));
    }
    held.reset();
    Engine().FreeSession(&session);
    return 0;
  }

  testing::TCommandPeer peer_;
};

constexpr const char* kQuery = "SELECT n, s FROM t WHERE n BETWEEN 2 AND 3";

struct TCase {
  const char* name;
  // What the other user does between two statements of the session, each
  // step expected to run through.
  std::vector<std::string> steps;
  // Statements after the query that must see the same as a new session.
  std::vector<std::string> then = {};
};

const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"changes rows", {"INSERT INTO t VALUES (3, 'c')", "UPDATE t SET s = 'B' WHERE n = 2"}},
      {"holds it exclusively", {"HOLD t"}},
      {"drops it", {"DROP TABLE t"}},
      {"renames it", {"RENAME TABLE t TO u"}, {"SELECT n, s FROM u WHERE n BETWEEN 2 AND 3"}},
      {"re-creates it",
       {"DROP TABLE t", "CREATE TABLE t (n INTEGER, s VARCHAR(8), x INTEGER)", "INSERT INTO t VALUES (2, 'new', 7)",
        "CREATE INDEX tn ON t (n)"}},
      {"indexes it", {"CREATE INDEX ts ON t (s)", "INSERT INTO t VALUES (3, 'd')"}},
      {"empties it", {"EMPTY TABLE t"}},
  };
  return cases;
}

void Create(TDataDirectory& database) {
  RunSql(database, "CREATE TABLE t (n INTEGER, s VARCHAR(8))");
  RunSql(database, "CREATE INDEX tn ON t (n)");
  for (int n = 1; n <= 40; ++n) RunSql(database, "INSERT INTO t VALUES (" + std::to_string(n % 5) + ", 'r')");
}

class SourceTableReuseTest : public ::testing::TestWithParam<bool> {};

// Each case in a folder of its own: the session runs the query, the other
// user acts, the session runs the query again, and a session that never
// opened the table runs it after it. Against another process each case runs
// once more on files left alone for over a second before the session reads
// them: a table found as it was left is taken back without reading its
// header, and what the other process does must still be seen.
TEST_P(SourceTableReuseTest, NextStatementSeesWhatAnotherUserDidMeanwhile) {
  const bool other_process = GetParam();
  std::vector<std::pair<const TCase*, bool>> runs;
  for (const TCase& c : Cases()) {
    runs.emplace_back(&c, false);
    if (other_process) runs.emplace_back(&c, true);
  }
  for (const auto& [case_pointer, settled] : runs) {
    const TCase& c = *case_pointer;
    SCOPED_TRACE(std::string(c.name) + (settled ? ", files left alone" : ""));
    testing::TTempFolder folder("source_reuse");
    std::unique_ptr<TPeerProcess> peer;
    if (other_process) peer = std::make_unique<TPeerProcess>(folder.Path());
    TDataSession& session = Engine().CreateSession();
    session.SetLockRetryCount(1);
    session.SetLockWaitTime(1);
    TDataDirectory& database = session.OpenDatabase("Own", folder.Path(), false, false);
    Create(database);
    if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    TDataSession& other = Engine().CreateSession();
    other.SetLockRetryCount(1);
    other.SetLockWaitTime(1);
    TDataDirectory& other_database = other.OpenDatabase("Other", folder.Path(), false, false);
    std::unique_ptr<TDataCursor> held;

    ASSERT_EQ(Outcome(database, kQuery).code, 0);
    ASSERT_EQ(Outcome(database, kQuery).code, 0);
    ASSERT_EQ(Outcome(database, kQuery).code, 0);
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(step);
      if (other_process) {
        EXPECT_EQ(peer->Run(step), "0");
      } else if (step.starts_with("HOLD ")) {
        held = std::make_unique<TDataCursor>(other_database);
        held->SetTableName(step.substr(5));
        held->SetExclusive(true);
        EXPECT_EQ(RaisedBy([&] { held->OpenCursor(); }).code, 0);
      } else {
        EXPECT_EQ(RaisedBy([&] { RunSql(other_database, step); }).code, 0);
      }
    }
    std::vector<std::string> statements{kQuery};
    statements.insert(statements.end(), c.then.begin(), c.then.end());
    for (const std::string& sql : statements) {
      SCOPED_TRACE(sql);
      const TOutcome seen = Outcome(database, sql);
      TDataSession& fresh = Engine().CreateSession();
      fresh.SetLockRetryCount(1);
      fresh.SetLockWaitTime(1);
      const TOutcome expected = Outcome(fresh.OpenDatabase("Fresh", folder.Path(), false, false), sql);
      Engine().FreeSession(&fresh);
      EXPECT_EQ(seen, expected) << seen.code << " " << seen.message << " / " << expected.code << " "
                                << expected.message;
    }
    held.reset();
    if (other_process) {
      EXPECT_EQ(peer->Run("FREE"), "0");
    }
    // Once the other user lets go, the session reads the table as it stands.
    const TOutcome after = Outcome(database, kQuery);
    TDataSession& fresh = Engine().CreateSession();
    EXPECT_EQ(after, Outcome(fresh.OpenDatabase("Fresh", folder.Path(), false, false), kQuery));
    Engine().FreeSession(&fresh);
    Engine().FreeSession(&other);
    Engine().FreeSession(&session);
    peer.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Users, SourceTableReuseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OtherProcess" : "OtherSession";
                         });

// Statements read the table while another process keeps adding rows to
// the range they ask for: each answer holds whole rows of that range, never
// fewer than the answer before, and once the other process is done the
// session sees what a new session sees.
TEST(SourceTableReuse, StatementsBetweenAnotherProcesssEditsSeeThemInOrder) {
  testing::TTempFolder folder("source_reuse_busy");
  TPeerProcess peer(folder.Path());
  TDataSession& session = Engine().CreateSession();
  TDataDirectory& database = session.OpenDatabase("Own", folder.Path(), false, false);
  Create(database);
  ASSERT_EQ(Outcome(database, kQuery).rows.size(), 16u);
  constexpr int kAdded = 200;
  peer.Start("REPEAT " + std::to_string(kAdded) + " INSERT INTO t VALUES (3, 'p')");
  size_t seen = 16;
  for (int i = 0; i < 400; ++i) {
    const TOutcome outcome = Outcome(database, kQuery);
    ASSERT_EQ(outcome.code, 0) << outcome.message;
    ASSERT_GE(outcome.rows.size(), seen);
    for (const std::string& row : outcome.rows)
      ASSERT_TRUE(row == "2|r" || row == "3|r" || row == "3|p") << row;
    seen = outcome.rows.size();
  }
  EXPECT_EQ(peer.Wait(), "0");
  const TOutcome after = Outcome(database, kQuery);
  EXPECT_EQ(after.rows.size(), 16u + kAdded);
  TDataSession& fresh = Engine().CreateSession();
  EXPECT_EQ(after, Outcome(fresh.OpenDatabase("Fresh", folder.Path(), false, false), kQuery));
  Engine().FreeSession(&fresh);
  Engine().FreeSession(&session);
}

// The reused table answers from what it kept: an unchanged table gives the
// same rows, statement after statement, in memory as on disk, and a change
// the session makes itself is seen at once.
TEST(SourceTableReuse, OwnChangesAndRepeatedReadsAgree) {
  testing::TTempFolder folder("source_reuse_own");
  TDataSession& session = Engine().CreateSession();
  for (const bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "memory" : "disk");
    TDataDirectory& database = memory ? session.OpenDatabase("Memory", {}, false, false)
                                      : session.OpenDatabase("Own", folder.Path(), false, false);
    Create(database);
    const TOutcome first = Outcome(database, kQuery);
    ASSERT_EQ(first.code, 0);
    EXPECT_EQ(first.rows.size(), 16u);
    EXPECT_EQ(Outcome(database, kQuery), first);
    RunSql(database, "DELETE FROM t WHERE n = 3");
    EXPECT_EQ(Outcome(database, kQuery).rows.size(), 8u);
    RunSql(database, "DROP TABLE t");
    EXPECT_NE(Outcome(database, kQuery).code, 0);
  }
  Engine().FreeSession(&session);
}

// Every session parks its own tables, and a parked table keeps its files
// open: across the process no more than a fixed number stay parked, the
// sessions past it answer all the same, and freeing the sessions frees
// their parked tables.
TEST(SourceTableReuse, TheParkedTablesOfAllSessionsStayFew) {
  testing::TTempFolder folder("source_reuse_many");
  TDataSession& maker = Engine().CreateSession();
  Create(maker.OpenDatabase("Maker", folder.Path(), false, false));
  Engine().FreeSession(&maker);
  const size_t before = TParkedTable::Count();
  std::vector<TDataSession*> sessions;
  for (size_t i = 0; i < TParkedTable::kMostInProcess + 8; ++i) {
    TDataSession& session = Engine().CreateSession();
    sessions.push_back(&session);
    EXPECT_EQ(Outcome(session.OpenDatabase("Many", folder.Path(), false, false), kQuery).rows.size(), 16u);
    EXPECT_LE(TParkedTable::Count(), TParkedTable::kMostInProcess);
  }
  EXPECT_EQ(TParkedTable::Count(), TParkedTable::kMostInProcess);
  for (TDataSession* session : sessions) Engine().FreeSession(session);
  EXPECT_EQ(TParkedTable::Count(), before);
}

}  // namespace
}  // namespace vorlek::sql_test
