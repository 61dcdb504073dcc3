// Scripts on a database directory: the last row-returning statement's
// cursor, the rewind, parameters across statements, retry, continue and
// abort with their rollbacks, and the database-use flags.
#include "engine/components/query_script.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

// A session with a directory database holding t (a INTEGER, b VARCHAR(20)).
class QueryScriptTest : public ::testing::Test {
 protected:
  QueryScriptTest()
      : folder_("query_script"),
        session_(Engine().CreateSession()),
        database_(session_.OpenDatabase("scripts", folder_.Path(), false, false)) {
    // Answer tables go to the test's folder, not the current directory.
    session_.SetPrivateDirectory(folder_.Path());
    session_.SetLockRetryCount(1);
    session_.SetLockWaitTime(1);
    Run("CREATE TABLE t (a INTEGER, b VARCHAR(20))");
  }
  // The database is closed through the session, so it must be closed before the session is freed.
  ~QueryScriptTest() override {
    session_.CloseDatabase(&database_, false);
    Engine().FreeSession(&session_);
  }

  // Runs a whole text on a fresh script and discards any result. Errors propagate as exceptions.
  void Run(const std::string& sql) {
    TQueryScript script(database_);
    script.SetSQL(sql);
    script.ExecuteStatements();
  }

  // The first column of every row of a cursor, as integers.
  static std::vector<int32_t> FirstColumn(TDataCursor& cursor) {
    std::vector<int32_t> values;
    // A zeroed buffer of the cursor's record size receives each row in turn.
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    // Rewinding lets the helper read every row even from a cursor that was already read, as the
    // rerun in the first test does.
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == kReadOK) {
      bool is_null = false;
      int32_t value = 0;
      cursor.GetTableField(1, record.data(), is_null, &value);
      // A null first column is recorded as -1.
      values.push_back(is_null ? -1 : value);
    }
    return values;
  }

  std::vector<int32_t> ValuesOfT() {
    TQueryScript script(database_);
    script.SetSQL("SELECT a FROM t ORDER BY a");
    TDataCursor* cursor = script.ExecuteStatements();
    // An empty vector stands for "no cursor returned".
    return cursor != nullptr ? FirstColumn(*cursor) : std::vector<int32_t>{};
  }

  testing::TTempFolder folder_;
  TDataSession& session_;
  TDataDirectory& database_;
};

// Three rows are inserted, the third with b left null, so `a > 1` matches rows 2 and 3.
TEST_F(QueryScriptTest, TwoSelectsShowTheSecondThenRewind) {
  Run("INSERT INTO t (a, b) VALUES (1, 'x'); INSERT INTO t (a, b) VALUES (2, 'y'); INSERT INTO t (a) VALUES (3)");
  TQueryScript script(database_);
  const std::string first = "SELECT a FROM t WHERE a = 1;";
  // The second statement starts on a new line, so it begins one character after the 28-character
  // first statement.
  script.SetSQL(first + "\nSELECT a, b FROM t WHERE a > :low ORDER BY a");
  // After SetSQL only the first statement is processed: its `;` is dropped and the newline after
  // it is kept.
  EXPECT_EQ(script.ProcessedText(), "SELECT a FROM t WHERE a = 1\n");
  // The first statement has no parameters, so `:low` does not exist yet and cannot be set before
  // executing.
  EXPECT_EQ(script.Params().Count(), 0u);
  int get_params_calls = 0;
  // The handler runs when a statement is about to use parameters. Here that is only the second
  // statement, whose `:low` exists by then.
  script.on_get_params = [&] {
    ++get_params_calls;
    script.Params().ParamByName("low").SetAsInteger(1);
  };

  TDataCursor* cursor = script.ExecuteStatements();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor, script.ResultCursor());
  // The rows come from the last SELECT (2 and 3); the first SELECT's row 1 is not in the returned
  // cursor.
  EXPECT_EQ(FirstColumn(*cursor), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(get_params_calls, 1);
  EXPECT_EQ(script.LastStatementKind(), kStatementSelect);
  // Back at the first statement, with its (empty) parameter list.
  EXPECT_EQ(script.ProcessedText(), "SELECT a FROM t WHERE a = 1\n");
  // The scan position sits just past the first statement and its newline, at 28 + 1 = 29, ready to
  // scan the second statement on the next run.
  EXPECT_EQ(script.ScanPosition().offset, first.size() + 1);
  EXPECT_EQ(script.Params().Count(), 0u);
  // After the rewind no statement is prepared, so a new run prepares from the start again.
  EXPECT_FALSE(script.Prepared());
  // The Executing flag stays set while the result cursor is open.
  EXPECT_TRUE(script.InUse(TDatabaseUse::Executing));

  // Running it again gives the same rows.
  cursor = script.ExecuteStatements();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(FirstColumn(*cursor), (std::vector<int32_t>{2, 3}));
  // Close drops the result and detaches the script from its database.
  script.Close();
  EXPECT_EQ(script.Database(), nullptr);
}

TEST_F(QueryScriptTest, ASelectBeforeTheLastStatementKeepsItsCursor) {
  Run("INSERT INTO t (a) VALUES (1)");
  TQueryScript script(database_);
  // Only the first statement returns rows. The insert and the delete come after it, and the delete
  // matches nothing.
  script.SetSQL("SELECT a FROM t; INSERT INTO t (a) VALUES (2); DELETE FROM t WHERE a = 7");
  TDataCursor* cursor = script.ExecuteStatements();
  ASSERT_NE(cursor, nullptr);
  // The last statement's kind is reported even though the cursor came from an earlier statement.
  EXPECT_EQ(script.LastStatementKind(), kStatementDelete);
  EXPECT_EQ(script.ResultReadOnly(), cursor->ReadOnly());
  // The cursor was made before the insert; it is still open and readable.
  EXPECT_FALSE(FirstColumn(*cursor).empty());
  // The insert ran after the SELECT, so the table now holds 1 and 2.
  EXPECT_EQ(ValuesOfT(), (std::vector<int32_t>{1, 2}));
}

TEST_F(QueryScriptTest, ParametersKeepTheirValuesAcrossStatements) {
  TQueryScript script(database_);
  script.SetSQL("INSERT INTO t (a, b) VALUES (:a, :b);\nINSERT INTO t (a, b) VALUES (:a + 10, :b)");
  // `:a` and `:b` each appear in both statements but are listed once, so the count is 2, not 4.
  ASSERT_EQ(script.Params().Count(), 2u);
  script.Params().ParamByName("a").SetAsInteger(1);
  script.Params().ParamByName("b").SetAsString("x");
  // No statement returns rows, so no cursor comes back.
  EXPECT_EQ(script.ExecuteStatements(), nullptr);
  // Each insert adds one row, and the total of 2 covers both statements.
  EXPECT_EQ(script.RowsAffected(), 2u);
  // The second statement reuses `:a` = 1, giving 1 + 10 = 11.
  EXPECT_EQ(ValuesOfT(), (std::vector<int32_t>{1, 11}));
  EXPECT_EQ(script.Params().ParamByName("a").AsInteger(), 1);
  // Without a result cursor, the Executing flag is cleared once the script ends.
  EXPECT_FALSE(script.InUse(TDatabaseUse::Executing));
}

TEST_F(QueryScriptTest, ContinueGoesOnWithTheNextStatement) {
  TQueryScript script(database_);
  // The middle insert fails because the table `nowhere` does not exist.
  script.SetSQL("INSERT INTO t (a) VALUES (1); INSERT INTO nowhere (a) VALUES (2); INSERT INTO t (a) VALUES (3)");
  int errors = 0;
  int after = 0;
  // The action arrives set to Continue; leaving it unchanged moves on to the next statement.
  script.on_query_error = [&](const std::exception& error, TAbortAction& action) {
    ++errors;
    EXPECT_NE(dynamic_cast<const EVORLEKEngineError*>(&error), nullptr);
    EXPECT_EQ(action, TAbortAction::Continue);
  };
  script.after_execute = [&] { ++after; };
  script.ExecuteStatements();
  EXPECT_EQ(errors, 1);
  // after_execute fires for all three statements, including the one that failed and was continued
  // past.
  EXPECT_EQ(after, 3);
  EXPECT_EQ(ValuesOfT(), (std::vector<int32_t>{1, 3}));
}

// Retry runs the failing statement again; the next error is asked afresh,
// starting from Continue, so one retry answer never makes a later failing
// statement retry for ever.
TEST_F(QueryScriptTest, RetryRunsTheStatementAgainAndEachErrorStartsAtContinue) {
  TQueryScript script(database_);
  script.SetSQL(
      "INSERT INTO t (a) VALUES (1);\n"
      "INSERT INTO later (a) VALUES (2);\n"
      "INSERT INTO nowhere (a) VALUES (3);\n"
      "SELECT a FROM later");
  std::vector<TAbortAction> actions_given;
  std::vector<std::string> failing_tables;
  // Each call records the action it was handed and the table named in the error's context.
  script.on_query_error = [&](const std::exception& error, TAbortAction& action) {
    actions_given.push_back(action);
    const auto* engine_error = dynamic_cast<const EVORLEKEngineError*>(&error);
    ASSERT_NE(engine_error, nullptr);
    failing_tables.push_back(engine_error->Context().table);
    // On the first failure (table `later` missing), the test creates the table and asks for a
    // retry. The second failure, on `nowhere`, is left at Continue.
    if (failing_tables.size() == 1) {
      Run("CREATE TABLE later (a INTEGER)");
      action = TAbortAction::Retry;
    }
  };
  TDataCursor* cursor = script.ExecuteStatements();
  // Two errors occur: the retried insert succeeds, so `later` fails only once, then `nowhere`
  // fails once.
  ASSERT_EQ(actions_given.size(), 2u);
  EXPECT_EQ(actions_given[0], TAbortAction::Continue);
  // The earlier Retry answer is not carried over; the second error again starts at Continue.
  EXPECT_EQ(actions_given[1], TAbortAction::Continue);
  ASSERT_NE(cursor, nullptr);
  // The row 2 read from `later` proves the retried insert ran.
  EXPECT_EQ(FirstColumn(*cursor), (std::vector<int32_t>{2}));
  EXPECT_EQ(ValuesOfT(), (std::vector<int32_t>{1}));
}

TEST_F(QueryScriptTest, AbortAfterStartTransactionRollsBack) {
  Run("INSERT INTO t (a) VALUES (1)");
  TQueryScript script(database_);
  script.SetSQL(
      "START TRANSACTION; INSERT INTO t (a) VALUES (5); INSERT INTO nowhere (a) VALUES (6); "
      "INSERT INTO t (a) VALUES (7); COMMIT");
  int after = 0;
  script.after_execute = [&] { ++after; };
  // Every error is answered with Abort.
  script.on_query_error = [&](const std::exception&, TAbortAction& action) { action = TAbortAction::Abort; };
  // Abort surfaces as EEngineAbort rather than as the engine error itself.
  EXPECT_THROW(script.ExecuteStatements(), EEngineAbort);
  // Only START TRANSACTION and the first insert fire after_execute. The aborted statement and
  // everything after it do not.
  EXPECT_EQ(after, 2);
  EXPECT_FALSE(database_.InTransaction());
  // The insert of 5 inside the script's transaction is rolled back, leaving only the 1 inserted
  // beforehand.
  EXPECT_EQ(ValuesOfT(), (std::vector<int32_t>{1}));
  // The script is back at its start.
  EXPECT_EQ(script.ProcessedText(), "START TRANSACTION ");
  EXPECT_FALSE(script.Prepared());
}

TEST_F(QueryScriptTest, AnUnhandledErrorRollsBackTheScriptsTransaction) {
  TQueryScript script(database_);
  script.SetSQL("START TRANSACTION;\nINSERT INTO t (a) VALUES (5);\n  SELECT nothing FROM t; COMMIT");
  try {
    script.ExecuteStatements();
    FAIL() << "the SELECT must fail";
  } catch (const EVORLEKEngineError& error) {
    // The error comes from parsing `SELECT nothing`, not from a missing table.
    EXPECT_EQ(error.ErrorCode(), VORLEK_SQLPARSE);
    // The position is that of the whole text.
    EXPECT_EQ(error.Context().line, 3u);
  }
  EXPECT_FALSE(database_.InTransaction());
  EXPECT_TRUE(ValuesOfT().empty());
  // The scan position is just past the first statement, "START TRANSACTION;\n", which is 19
  // characters.
  EXPECT_EQ(script.ScanPosition().offset, std::string("START TRANSACTION;\n").size());
  EXPECT_FALSE(script.InUse(TDatabaseUse::Executing));

  // A transaction the text did not begin is left alone.
  TQueryScript begin(database_);
  begin.SetSQL("START TRANSACTION");
  begin.ExecuteStatements();
  script.SetSQL("INSERT INTO nowhere (a) VALUES (1)");
  EXPECT_THROW(script.ExecuteStatements(), EVORLEKEngineError);
  EXPECT_TRUE(database_.InTransaction());
  // Ends the transaction left open on purpose so the fixture can close the database.
  Run("ROLLBACK");
}

// A transaction the text began is rolled back whichever way an exception
// leaves the script: no handler, an Abort answer, a handler or an event
// that throws.
TEST_F(QueryScriptTest, EveryExceptionLeavingTheScriptRollsBackItsTransaction) {
  struct TWayOut {
    const char* name;
    std::function<void(TQueryScript&)> arrange;
  };
  // Each entry arranges one way for an exception to escape ExecuteStatements.
  const std::vector<TWayOut> ways = {
      {"no handler", [](TQueryScript&) {}},
      {"abort",
       [](TQueryScript& script) {
         script.on_query_error = [](const std::exception&, TAbortAction& action) { action = TAbortAction::Abort; };
       }},
      {"handler throws",
       [](TQueryScript& script) {
         script.on_query_error = [](const std::exception&, TAbortAction&) { throw std::runtime_error("handler"); };
       }},
      {"after-execute throws",
       [](TQueryScript& script) {
         // `count` is captured by value in a mutable lambda, so each case gets its own counter.
         int count = 0;
         script.after_execute = [count]() mutable {
           // The second call follows the INSERT, so the exception leaves after a row was written
           // inside the transaction.
           if (++count == 2) throw std::runtime_error("event");
         };
       }},
  };
  for (const TWayOut& way : ways) {
    SCOPED_TRACE(way.name);
    TQueryScript script(database_);
    script.SetSQL("START TRANSACTION; INSERT INTO t (a) VALUES (5); SELECT * FROM nosuch");
    way.arrange(script);
    EXPECT_ANY_THROW(script.ExecuteStatements());
    EXPECT_FALSE(database_.InTransaction());
    EXPECT_TRUE(ValuesOfT().empty());
    EXPECT_FALSE(script.InUse(TDatabaseUse::Executing));
    // Clears a leftover transaction so a failed check in one case does not spoil the next.
    if (database_.InTransaction()) Run("ROLLBACK");
  }
}

TEST_F(QueryScriptTest, TextsWithoutAStatement) {
  TQueryScript script(database_);
  // Returns the EDatabaseError message, or an empty string when execution throws nothing.
  auto message = [&] {
    try {
      script.ExecuteStatements();
    } catch (const EDatabaseError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  // A new script with no text at all is refused with this message.
  EXPECT_EQ(message(), "No SQL statement available");
  script.SetSQL("  \r\n ");
  EXPECT_EQ(message(), "No SQL statement available");
  // A comment after the last ";" prepares no empty statement.
  script.SetSQL("INSERT INTO t (a) VALUES (4); -- the end\n");
  // The empty message means the trailing comment after the last `;` raised no error.
  EXPECT_EQ(message(), "");
  EXPECT_EQ(ValuesOfT(), (std::vector<int32_t>{4}));
}

TEST_F(QueryScriptTest, EventsByStatementKind) {
  Run("INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2)");
  TQueryScript script(database_);
  std::vector<std::string> seen;
  // Each event appends a tagged entry so the counts below can be taken by prefix.
  script.on_query_progress = [&](uint16_t percent, bool&) { seen.push_back("query " + std::to_string(percent)); };
  script.on_index_progress = [&](uint16_t percent) { seen.push_back("index " + std::to_string(percent)); };
  script.on_verify_progress = [&](std::string_view, uint16_t) { seen.push_back("verify"); };
  script.on_verify_log = [&](std::string_view) { seen.push_back("verify log"); };
  script.before_execute = [&] { seen.push_back("before"); };
  script.SetSQL("UPDATE t SET a = a + 1; CREATE INDEX ix ON t (a); VERIFY TABLE t");
  script.ExecuteStatements();
  auto count = [&](const std::string& prefix) {
    // `rfind(prefix, 0) == 0` is a starts-with test, so "verify" also counts the "verify log"
    // entries.
    return std::count_if(seen.begin(), seen.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  };
  // before_execute fires once per statement, three times in all.
  EXPECT_EQ(count("before"), 3);
  EXPECT_GT(count("query"), 0);
  EXPECT_GT(count("index"), 0);
  EXPECT_GT(count("verify"), 0);
  // The last event seen belongs to VERIFY TABLE, the last statement.
  EXPECT_EQ(seen.back().rfind("verify", 0), 0u);
}

TEST_F(QueryScriptTest, ProgressAbortAndDataLossReachTheStatement) {
  Run("INSERT INTO t (a, b) VALUES (1, 'x'); INSERT INTO t (a, b) VALUES (2, 'y')");
  TQueryScript script(database_);
  int progress_calls = 0;
  // Every progress call asks to abort.
  script.on_query_progress = [&](uint16_t, bool& abort) {
    ++progress_calls;
    abort = true;
  };
  // An UPDATE stopped by its progress event changes nothing.
  script.SetSQL("UPDATE t SET a = a + 10");
  script.ExecuteStatements();
  EXPECT_GT(progress_calls, 0);
  // The aborted UPDATE reports no rows affected, and both values stay unchanged.
  EXPECT_EQ(script.RowsAffected(), 0u);
  EXPECT_EQ(ValuesOfT(), (std::vector<int32_t>{1, 2}));

  // An ALTER TABLE that would drop a column asks first; the answer stops it.
  std::vector<TDataLossCause> causes;
  // The first bool refuses the operation; the second is left untouched.
  script.on_data_lost = [&](TDataLossCause cause, std::string_view, bool& continue_operation, bool&) {
    causes.push_back(cause);
    continue_operation = false;
  };
  script.SetSQL("ALTER TABLE t DROP COLUMN b");
  // Whether the refused ALTER throws is not checked; only the callback and its effect are.
  try {
    script.ExecuteStatements();
  } catch (const std::exception&) {
  }
  ASSERT_FALSE(causes.empty());
  EXPECT_EQ(causes[0], TDataLossCause::FieldDeletion);
  // Column b still exists, so the refusal stopped the drop.
  EXPECT_NO_THROW(Run("SELECT b FROM t"));
}

// The database is attached with the first use flag and released with the
// last; nothing of it is held afterwards.
TEST_F(QueryScriptTest, DatabaseUseFlags) {
  // A link that hands out the fixture's database and counts each attach and release.
  struct TCountingLink final : TQueryDatabaseLink {
    TDataDirectory* database;
    int attached = 0;
    int released = 0;
    TDataDirectory& AttachDatabase() override {
      ++attached;
      return *database;
    }
    void ReleaseDatabase() override { ++released; }
  } link;
  link.database = &database_;
  {
    TQueryScript script(link);
    script.SetSQL("SELECT a FROM t");
    script.SetPrepared(true);
    // Preparing the statement attaches the database once.
    EXPECT_EQ(link.attached, 1);
    EXPECT_TRUE(script.InUse(TDatabaseUse::Prepared));
    ASSERT_NE(script.ExecuteStatements(), nullptr);
    // Executing the prepared statement does not attach a second time.
    EXPECT_EQ(link.attached, 1);
    // The statement moved to the result, which holds the database now.
    EXPECT_FALSE(script.InUse(TDatabaseUse::Prepared));
    EXPECT_TRUE(script.InUse(TDatabaseUse::Executing));
    EXPECT_NE(script.ResultCursor(), nullptr);
    const size_t statements = database_.StatementCount();
    script.Close();
    EXPECT_EQ(link.released, 1);
    EXPECT_EQ(script.ResultCursor(), nullptr);
    // Closing frees the statement the result held, so the database's statement count drops by one.
    EXPECT_EQ(database_.StatementCount(), statements - 1);

    script.SetDatabaseUse(TDatabaseUse::Opened, true);
    ASSERT_NE(script.ExecuteStatements(), nullptr);
    // Marking the script Opened and running it attaches again.
    EXPECT_EQ(link.attached, 2);
    script.Close();
    EXPECT_EQ(link.released, 2);
    // Setting Executing with no result attaches a third time. Destroying the script at the end of
    // the block releases it, so both counts reach 3.
    script.SetDatabaseUse(TDatabaseUse::Executing, true);
  }
  EXPECT_EQ(link.attached, 3);
  EXPECT_EQ(link.released, 3);
}

}  // namespace
}  // namespace vorlek
