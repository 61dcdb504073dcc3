// Session A keeps statements on a table, some prepared only and some run
// with their answer kept, and runs them again while session B, another
// process and A itself change the table between the runs: edits in place,
// deletes, re-appends into freed slots, transactions rolled back, a column
// added and dropped, the table emptied, dropped and made again at the same
// size, many changes within one second. Every answer of a kept statement is
// the one a fresh session gives (A's own fresh statement while A is inside a
// transaction, whose changes only A sees).
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/kept_walks.h"
#include "engine/sql/tests/statement_runner.h"
#include "engine/sql/tests/writer_process.h"
#include "testing/engine_errors.h"
#include "testing/slow_tests.h"
#include "testing/temp_folder.h"

namespace vorlek::sql_test {
namespace {

using vorlek::testing::RaisedBy;

// Walks of every kind a kept statement can skip work in: a whole scan, a
// count, key order, an IN sub-query over the same condition (walk
// rejections), the reader's page over a memo LIKE (kept walks), a range,
// an aggregate.
const char* const kKeptQueries[] = {
    "SELECT id, c FROM t",
    "SELECT COUNT(*) FROM t",
    "SELECT id, c, s FROM t ORDER BY id",
    "SELECT id FROM t WHERE c = 1 AND id IN (SELECT id FROM t WHERE c = 1)",
    "SELECT id FROM t WHERE s LIKE '%a%' AND id NOT IN (SELECT id FROM t WHERE s LIKE '%a%' TOP 2) TOP 2",
    "SELECT id FROM t WHERE c BETWEEN 1 AND 2 ORDER BY id",
    "SELECT SUM(c), MAX(id) FROM t WHERE c <> 0",
};

const char* const kCreateTable = "CREATE TABLE t (id INTEGER, c INTEGER, s MEMO, PRIMARY KEY (id))";

// The rows of an answer, or the code the statement raised.
using TAnswer = std::vector<std::string>;

TAnswer AnswerOf(TQueryStatement& statement, bool prepare, const std::string& sql) {
  TAnswer rows;
  const TErrorCode code = RaisedBy([&] {
                            if (prepare) statement.Prepare(sql);
                            TDataCursor* result = nullptr;
                            std::string plan;
                            statement.Execute(result, {}, {}, nullptr, false, plan);
                            if (result != nullptr) rows = AnswerRows(statement, *result);
                          }).code;
  if (code != 0) return {"error " + std::to_string(code)};
  return rows;
}

class TKeptStatementsRun {
 public:
  TKeptStatementsRun(uint32_t seed, const std::string& path)
      : random_(seed), path_(path), peer_(path) {
    session_ = &Engine().CreateSession();
    database_ = &Open(*session_, "A");
    other_ = &Engine().CreateSession();
    other_database_ = &Open(*other_, "B");
    Write(kWriterB, kCreateTable);
    FillTable();
    MakeKeptStatements();
  }
  ~TKeptStatementsRun() {
    kept_.clear();
    if (in_transaction_) RaisedBy([&] { RunSql(*database_, "ROLLBACK"); });
    Engine().FreeSession(other_);
    Engine().FreeSession(session_);
  }

  void Step() {
    const uint32_t op = Pick(12);
    switch (op) {
      case 0:
      case 1:
        Write(AnyWriter(), "UPDATE t SET c = " + std::to_string(Pick(4)) + " WHERE id = " + AnyId());
        break;
      case 2:
        Write(AnyWriter(), "UPDATE t SET s = '" + Word() + "' WHERE id = " + AnyId());
        break;
      case 3:
        // Into the slot a delete freed.
        Write(AnyWriter(), "DELETE FROM t WHERE id = " + AnyId());
        Write(AnyWriter(), "INSERT INTO t (id, c, s) VALUES (" + AnyId() + ", " + std::to_string(Pick(4)) + ", '" + Word() + "')",
              TMayFail::OnKey);
        break;
      case 4: {
        // Another user's transaction: A reads what was committed while it
        // is open, and again once it is rolled back.
        const int writer = AnyWriter();
        Write(writer, "START TRANSACTION");
        Write(writer, "UPDATE t SET c = c + 1 WHERE id <= " + AnyId());
        Write(writer, "DELETE FROM t WHERE id = " + AnyId());
        CompareAll("open transaction of another user");
        Write(writer, Pick(3) == 0 ? "COMMIT" : "ROLLBACK");
        break;
      }
      case 5:
        OwnTransaction();
        break;
      case 6:
        LetGoMostly();
        Write(AnyWriter(), column_added_ ? "ALTER TABLE t DROP x" : "ALTER TABLE t ADD x INTEGER", TMayFail::WhileInUse);
        break;
      case 7:
        LetGoMostly();
        if (Write(AnyWriter(), "EMPTY TABLE t", TMayFail::WhileInUse)) FillTable();
        break;
      case 8:
        LetGoMostly();
        if (Write(AnyWriter(), "DROP TABLE t", TMayFail::WhileInUse)) {
          column_added_ = false;
          Write(AnyWriter(), kCreateTable);
          FillTable();
        }
        break;
      case 9:
        // The kept statements prepared again on the same handles: what they
        // keep past a statement comes along.
        for (TKept& kept : kept_) kept.run_before = false;
        break;
      default:
        Write(AnyWriter(), "UPDATE t SET c = " + std::to_string(Pick(4)) + " WHERE id = " + AnyId());
        Write(AnyWriter(), "UPDATE t SET c = " + std::to_string(Pick(4)) + " WHERE id = " + AnyId());
        break;
    }
    // A let go for the change: new handles, on the same kept walks.
    if (kept_.empty()) MakeKeptStatements();
    CompareAll("after step");
  }

  uint32_t DefinitionChanges() const { return definition_changes_; }

 private:
  static constexpr int kWriterB = 0;
  static constexpr int kWriterC = 1;
  static constexpr uint32_t kRows = 12;

  struct TKept {
    std::unique_ptr<TQueryStatement> statement;
    std::string sql;
    // Run since last prepared: the next run executes the kept statement.
    bool run_before = false;
  };

  uint32_t Pick(uint32_t count) { return std::uniform_int_distribution<uint32_t>(0, count - 1)(random_); }
  int AnyWriter() { return Pick(2) == 0 ? kWriterB : kWriterC; }
  std::string AnyId() { return std::to_string(1 + Pick(kRows + 4)); }
  std::string Word() {
    static const char* const kWords[] = {"a", "ab", "ba", "bb", "cab", "dd", "", "xay"};
    return kWords[Pick(8)];
  }

  TDataDirectory& Open(TDataSession& session, const char* name) {
    session.SetLockRetryCount(1);
    session.SetLockWaitTime(1);
    return session.OpenDatabase(name, path_, false, false);
  }

  // What a write may meet besides going through: an insert a row of its
  // key already in the table, a change of the table's make a user who has
  // the table open.
  enum class TMayFail { No, OnKey, WhileInUse };

  // Runs sql as writer. -> it went through.
  bool Write(int writer, const std::string& sql, TMayFail may_fail = TMayFail::No) {
    SCOPED_TRACE((writer == kWriterB ? "B: " : "C: ") + sql);
    const std::string code =
        writer == kWriterC ? peer_.Run(sql)
                           : std::to_string(RaisedBy([&] { RunSql(*other_database_, sql); }).code);
    if (code == "0") {
      if (may_fail == TMayFail::WhileInUse) ++definition_changes_;
      if (sql.starts_with("ALTER")) column_added_ = !column_added_;
      return true;
    }
    switch (may_fail) {
      case TMayFail::OnKey:
        EXPECT_EQ(code, std::to_string(VORLEK_KEYVIOL));
        break;
      case TMayFail::WhileInUse:
        // The files are open elsewhere: the exclusive open is denied.
        EXPECT_EQ(code, std::to_string(VORLEK_OSEACCES));
        break;
      case TMayFail::No:
        ADD_FAILURE() << "raised " << code;
        break;
    }
    return false;
  }

  void FillTable() {
    for (uint32_t id = 1; id <= kRows; ++id)
      Write(AnyWriter(), "INSERT INTO t (id, c, s) VALUES (" + std::to_string(id) + ", " + std::to_string(Pick(4)) + ", '" +
                             Word() + "')");
  }

  void MakeKeptStatements() {
    kept_.clear();
    for (const char* sql : kKeptQueries) {
      TKept kept{std::make_unique<TQueryStatement>(*database_), sql, false};
      kept.statement->ShareKeptWalks(kept_walks_);
      // Half of them held prepared only until their first run.
      if (Pick(2) == 0) {
        kept.statement->Prepare(sql);
        kept.run_before = true;
      }
      kept_.push_back(std::move(kept));
    }
  }

  // Before a change of the table's make: A lets go of the table most of the
  // time (the walks its statements kept stay), else the change is refused
  // while A holds the table.
  void LetGoMostly() {
    if (Pick(4) == 0 || in_transaction_) return;
    kept_.clear();
  }

  // A's own transaction: its kept statements must see its changes, and
  // after a rollback nothing of them, and a second transaction's changes
  // must not be taken for the first's.
  void OwnTransaction() {
    for (int round = 0; round < 2; ++round) {
      RunSql(*database_, "START TRANSACTION");
      in_transaction_ = true;
      RunSql(*database_, "UPDATE t SET c = " + std::to_string(Pick(4)) + " WHERE id = " + AnyId());
      CompareAll("inside A's transaction");
      RunSql(*database_, Pick(3) == 0 ? "COMMIT" : "ROLLBACK");
      in_transaction_ = false;
      // Half of the time nothing reads between the two transactions: the
      // second one's change counts the counters up to where the first one's
      // stood.
      if (Pick(2) == 0) CompareAll("after A's transaction");
    }
  }

  TAnswer FreshAnswer(const std::string& sql) {
    if (in_transaction_) {
      TQueryStatement fresh(*database_);
      return AnswerOf(fresh, true, sql);
    }
    TDataSession& session = Engine().CreateSession();
    TAnswer answer;
    {
      TDataDirectory& database = Open(session, "Fresh");
      TQueryStatement fresh(database);
      answer = AnswerOf(fresh, true, sql);
    }
    Engine().FreeSession(&session);
    return answer;
  }

  void CompareAll(const char* when) {
    SCOPED_TRACE(when);
    // In an order of its own each time: one statement's walk may leave
    // what the next one reuses.
    std::vector<size_t> order(kept_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random_);
    for (const size_t i : order) {
      TKept& kept = kept_[i];
      SCOPED_TRACE(kept.sql);
      const TAnswer answer = AnswerOf(*kept.statement, !kept.run_before, kept.sql);
      kept.run_before = true;
      EXPECT_EQ(answer, FreshAnswer(kept.sql));
    }
  }

  std::mt19937 random_;
  std::string path_;
  TWriterProcess peer_;
  TDataSession* session_ = nullptr;
  TDataDirectory* database_ = nullptr;
  TDataSession* other_ = nullptr;
  TDataDirectory* other_database_ = nullptr;
  std::shared_ptr<TKeptWalks> kept_walks_ = std::make_shared<TKeptWalks>();
  std::vector<TKept> kept_;
  bool in_transaction_ = false;
  bool column_added_ = false;
  uint32_t definition_changes_ = 0;
};

TEST(KeptStatementsRandom, KeptStatementsAnswerAsAFreshSessionWhileOthersChangeTheTable) {
  const uint32_t runs = testing::SizedForRun(2u, 10u);
  const uint32_t steps = testing::SizedForRun(60u, 400u);
  uint32_t definition_changes = 0;
  for (uint32_t seed = 1; seed <= runs; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::TTempFolder folder("kept_random");
    TKeptStatementsRun run(seed, folder.Path());
    for (uint32_t step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      run.Step();
    }
    definition_changes += run.DefinitionChanges();
  }
  // The run changed the table's make at least once, as it means to.
  EXPECT_GT(definition_changes, 0u);
}

}  // namespace
}  // namespace vorlek::sql_test
