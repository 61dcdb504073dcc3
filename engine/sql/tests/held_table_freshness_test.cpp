// A statement handle that a session keeps on a table (prepared only, or run
// with its answer kept) must not freeze what the session's other statements
// see of that table: every statement reads under its own read lock, and that
// lock checks for changes by other sessions and other processes whatever
// else of the session holds the table.
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/tests/statement_runner.h"
#include "engine/sql/tests/writer_process.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"

namespace vorlek::sql_test {
namespace {

using vorlek::testing::RaisedBy;

// THolder chooses whether the holding statement is only prepared or is also run once with its
// answer kept. TWriter chooses who changes the table. TReader chooses how the session reads it
// back: NewHandle prepares a new statement for each read; KeptHandle, Count and SelfJoin rerun
// statements that already answered once before any change.
enum class THolder { PreparedOnly, ExecutedAndKept };
enum class TWriter { OtherSession, OtherProcess };
enum class TReader { NewHandle, KeptHandle, Count, SelfJoin };

// One combination under test; memory opens both sessions on one shared memory path instead of the
// temporary folder.
struct TCase {
  bool memory;
  THolder holder;
  TWriter writer;
  TReader reader;
};

// Builds the SCOPED_TRACE label; e.g. {true, PreparedOnly, OtherSession, Count} gives "memory,
// holder prepared only, other session, count".
std::string CaseName(const TCase& c) {
  std::string name = c.memory ? "memory" : "disk";
  name += c.holder == THolder::PreparedOnly ? ", holder prepared only" : ", holder executed and kept";
  name += c.writer == TWriter::OtherSession ? ", other session" : ", other process";
  name += c.reader == TReader::NewHandle    ? ", new handle"
          : c.reader == TReader::KeptHandle ? ", kept handle"
          : c.reader == TReader::Count      ? ", count"
                                            : ", self-join";
  return name;
}

// Runs an already prepared statement again with no plan text and returns its rows; a null cursor
// yields an empty vector rather than a crash.
std::vector<std::string> Rerun(TQueryStatement& statement) {
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  return result == nullptr ? std::vector<std::string>{} : AnswerRows(statement, *result);
}

TEST(HeldTableFreshness, StatementsSeeOtherUsersChangesWhileAHandleHoldsTheTable) {
  std::vector<TCase> cases;
  // 2 × 2 × 2 × 4 = 32 combinations, less the 8 that pair memory with another process, leaves 24
  // cases.
  for (const bool memory : {false, true})
    for (const THolder holder : {THolder::PreparedOnly, THolder::ExecutedAndKept})
      for (const TWriter writer : {TWriter::OtherSession, TWriter::OtherProcess})
        for (const TReader reader : {TReader::NewHandle, TReader::KeptHandle, TReader::Count, TReader::SelfJoin})
          // A memory database lives in its process alone.
          if (!memory || writer == TWriter::OtherSession) cases.push_back({memory, holder, writer, reader});

  for (const TCase& c : cases) {
    SCOPED_TRACE(CaseName(c));
    // Each case gets its own folder, so no table from an earlier case is found again.
    testing::TTempFolder folder("held_fresh");
    std::unique_ptr<TWriterProcess> peer;
    // The peer process is started on the folder before either session opens it; memory cases never
    // get one.
    if (c.writer == TWriter::OtherProcess) peer = std::make_unique<TWriterProcess>(folder.Path());
    const std::string memory_path = UniqueMemoryPath();
    // One retry and a wait time of 1 keep a lock conflict from stalling the test. Both sessions
    // reach the same data, the shared memory path or the folder, under different database names.
    auto open = [&](TDataSession& session, const char* name) -> TDataDirectory& {
      session.SetLockRetryCount(1);
      session.SetLockWaitTime(1);
      return c.memory ? session.OpenDatabase("Memory", memory_path, false, false)
                      : session.OpenDatabase(name, folder.Path(), false, false);
    };
    TDataSession& session = Engine().CreateSession();
    TDataDirectory& database = open(session, "Own");
    RunSql(database, "CREATE TABLE t (id INTEGER, c INTEGER)");
    RunSql(database, "INSERT INTO t VALUES (1, 1)");
    TDataSession& other = Engine().CreateSession();
    TDataDirectory& other_database = open(other, "Other");
    auto write = [&](const std::string& sql) {
      SCOPED_TRACE(sql);
      if (peer != nullptr) {
        // The peer reports its result as text, and "0" is the answer every write must give.
        EXPECT_EQ(peer->Run(sql), "0");
      } else {
        // The write through the other session must raise no engine error, seen as code 0.
        EXPECT_EQ(RaisedBy([&] { RunSql(other_database, sql); }).code, 0);
      }
    };
    {
      // The holder lives on the heap so it can be released at the end of the block while the kept
      // statements are still alive.
      auto holder = std::make_unique<TQueryStatement>(database);
      holder->Prepare("SELECT c FROM t");
      if (c.holder == THolder::ExecutedAndKept) {
        EXPECT_EQ(Rerun(*holder), (std::vector<std::string>{"1"}));
      }
      // Each kept statement answers once before any change, so each rerun shows whether it sees
      // later writes.
      TQueryStatement kept(database);
      EXPECT_EQ(Select(kept, "SELECT id, c FROM t"), (std::vector<std::string>{"1|1"}));
      TQueryStatement kept_count(database);
      EXPECT_EQ(Select(kept_count, "SELECT COUNT(*) FROM t"), (std::vector<std::string>{"1"}));
      // Two cursors of one statement on the table: both see the change.
      TQueryStatement kept_join(database);
      EXPECT_EQ(Select(kept_join, "SELECT a.id, b.c FROM t a INNER JOIN t b ON b.id = a.id"),
                (std::vector<std::string>{"1|1"}));

      auto read = [&]() -> std::vector<std::string> {
        switch (c.reader) {
          case TReader::NewHandle: {
            TQueryStatement fresh(database);
            return Select(fresh, "SELECT id, c FROM t");
          }
          case TReader::KeptHandle:
            return Rerun(kept);
          case TReader::Count:
            return Rerun(kept_count);
          case TReader::SelfJoin:
            return Rerun(kept_join);
        }
        return {};
      };
      // For Count only the number of rows is compared; e.g. {"1|3", "2|9"} becomes {"2"}.
      auto expected = [&](std::vector<std::string> rows) {
        return c.reader == TReader::Count ? std::vector<std::string>{std::to_string(rows.size())} : rows;
      };
      // Two updates of the same row check that a second change is seen, not only the first one
      // after the holder began.
      write("UPDATE t SET c = 2 WHERE id = 1");
      EXPECT_EQ(read(), expected({"1|2"}));
      write("UPDATE t SET c = 3 WHERE id = 1");
      EXPECT_EQ(read(), expected({"1|3"}));
      write("INSERT INTO t VALUES (2, 9)");
      EXPECT_EQ(read(), expected({"1|3", "2|9"}));
      // What the session stores from the table is what it read.
      RunSql(database, "CREATE TABLE t2 (id INTEGER, c INTEGER)");
      // The copy runs through the holding session itself, so the other session must find the
      // latest values (3 and 9) in t2.
      RunSql(database, "INSERT INTO t2 SELECT id, c FROM t");
      EXPECT_EQ(ReadRows(other_database, "t2"), (std::vector<std::vector<std::string>>{{"1", "3"}, {"2", "9"}}));
      // The holder is released before the sessions are freed; the kept statements go at the
      // closing brace, also before.
      holder.reset();
    }
    // The sessions are freed before the peer process is stopped.
    Engine().FreeSession(&other);
    Engine().FreeSession(&session);
    peer.reset();
  }
}

}  // namespace
}  // namespace vorlek::sql_test
