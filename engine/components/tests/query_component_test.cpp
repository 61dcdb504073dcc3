#include "engine/components/query_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/components/stream.h"
#include "engine/cursor/data_cursor.h"
#include "engine/components/tests/component_test_support.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using components_test::MessageOf;

// A directory with the table t (a INTEGER, b VARCHAR(20)) holding a = 1..3,
// reached by queries through its path (a temporary database each time).
class QueryComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVORLEKDatabase database;
    database.SetDatabaseName("QuerySetup");
    database.SetDirectory(folder_.Directory());
    database.Execute("CREATE TABLE t (a INTEGER, b VARCHAR(20))");
    for (int a = 1; a <= 3; ++a)
      database.Execute("INSERT INTO t (a, b) VALUES (" + std::to_string(a) + ", 'row" + std::to_string(a) + "')");
  }
  void TearDown() override { VorlekEngine().SetActive(false); }

  void Point(TVORLEKQuery& query) { query.SetDatabaseName(folder_.Directory()); }

  // The values of column a of t in table order.
  std::vector<int32_t> Values() {
    TVORLEKQuery query;
    Point(query);
    query.SetSQL("SELECT a FROM t ORDER BY a");
    query.Open();
    std::vector<int32_t> values;
    for (; !query.Eof(); query.Next()) values.push_back(query.FieldByName("a").AsInteger());
    return values;
  }

  testing::TTempFolder folder_{"query_component"};
};

TEST_F(QueryComponentTest, TwoSelectsShowTheSecondThenRewind) {
  TVORLEKQuery query;
  Point(query);
  query.SetSQL("SELECT a FROM t WHERE a = 1;\nSELECT a, b FROM t WHERE a > 1 ORDER BY a");
  EXPECT_EQ(query.Text(), "SELECT a FROM t WHERE a = 1\n");
  query.Open();
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(query.RecordCount(), 2u);
  EXPECT_EQ(query.FieldByName("a").AsInteger(), 2);
  EXPECT_EQ(query.FieldByName("b").AsString(), "row2");
  // The scanner is back at the first statement.
  EXPECT_EQ(query.Text(), "SELECT a FROM t WHERE a = 1\n");
  EXPECT_NE(query.Database(), nullptr);
  EXPECT_TRUE(query.Database()->Temporary());
  query.Close();
  EXPECT_EQ(query.Database(), nullptr);
  // Opening again runs the script again.
  query.Open();
  EXPECT_EQ(query.RecordCount(), 2u);
}

TEST_F(QueryComponentTest, ParametersInsertAndSelect) {
  TVORLEKQuery insert;
  Point(insert);
  insert.SetSQL("INSERT INTO t (a, b) VALUES (:a, :b)");
  ASSERT_EQ(insert.Params().Count(), 2u);
  insert.ParamByName("a").SetAsInteger(7);
  insert.ParamByName("b").SetAsString("seven");
  insert.ExecSQL();
  EXPECT_FALSE(insert.Active());
  EXPECT_EQ(insert.RowsAffected(), 1u);
  // The statement stays prepared, and holds its database, until unprepared.
  EXPECT_TRUE(insert.Prepared());
  EXPECT_NE(insert.Database(), nullptr);
  insert.ParamByName("a").SetAsInteger(8);
  insert.ExecSQL();
  insert.UnPrepare();
  EXPECT_EQ(insert.Database(), nullptr);

  TVORLEKQuery select;
  Point(select);
  select.SetSQL("SELECT b FROM t WHERE a = :a");
  select.ParamByName("a").SetAsInteger(7);
  // ExecSQL of a SELECT opens the dataset on its rows.
  select.ExecSQL();
  ASSERT_TRUE(select.Active());
  EXPECT_EQ(select.FieldByName("b").AsString(), "seven");
  EXPECT_EQ(select.RecordCount(), 1u);
  EXPECT_EQ(MessageOf([&] { select.ExecSQL(); }), "Cannot perform this operation on an open dataset");
  EXPECT_EQ(MessageOf([&] { select.SetPrepared(true); }), "Cannot perform this operation on an open dataset");
  select.Close();
}

// The values kept with a query's definition come back into a query of the
// same text and run with it.
TEST_F(QueryComponentTest, ParamDataRoundTrip) {
  TVORLEKQuery stored;
  stored.SetSQL("SELECT b FROM t WHERE a = :a AND b = :b");
  stored.ParamByName("a").SetAsInteger(2);
  stored.ParamByName("b").SetAsString("row2");
  const std::vector<uint8_t> image = stored.ParamData();

  TVORLEKQuery loaded;
  Point(loaded);
  loaded.SetSQL("SELECT b FROM t WHERE a = :a AND b = :b");
  loaded.SetParamData(image);
  loaded.Open();
  EXPECT_EQ(loaded.RecordCount(), 1u);
  EXPECT_EQ(loaded.FieldByName("b").AsString(), "row2");
}

TEST_F(QueryComponentTest, PrepareAndPlan) {
  TVORLEKQuery query;
  Point(query);
  EXPECT_EQ(MessageOf([&] { query.Prepare(); }), "No SQL statement available");
  EXPECT_EQ(MessageOf([&] { query.ExecSQL(); }), "No SQL statement available");
  query.SetSQL("SELECT a FROM t");
  query.SetWantPlan(true);
  query.Prepare();
  EXPECT_TRUE(query.Prepared());
  EXPECT_TRUE(query.InUse(TDatabaseUse::Prepared));
  ASSERT_NE(query.Database(), nullptr);
  query.Open();
  EXPECT_EQ(query.RecordCount(), 3u);
  EXPECT_FALSE(query.PlanText().empty());
  query.Close();
  // Changing the text unprepares and lets the database go.
  query.SetSQL("SELECT b FROM t");
  EXPECT_FALSE(query.Prepared());
  EXPECT_EQ(query.Database(), nullptr);
}

TEST_F(QueryComponentTest, MaxRowCountAndReadOnly) {
  TVORLEKQuery query;
  Point(query);
  query.SetSQL("SELECT a FROM t");
  query.SetMaxRowCount(2);
  query.Open();
  EXPECT_EQ(query.RecordCount(), 2u);
  EXPECT_EQ(MessageOf([&] { query.SetReadOnly(true); }), "Cannot perform this operation on an open dataset");
  query.Close();
  query.SetReadOnly(true);
  query.SetRequestLive(true);
  query.SetMaxRowCount(-1);
  query.Open();
  EXPECT_FALSE(query.CanModify());
}

// A live result is the table's cursor flagged as serving the query: without
// filtered counts its count is the table's stored one, as for a filtered
// table; with them, the rows the WHERE clause lets through.
TEST_F(QueryComponentTest, LiveResultCountsFollowTheFilteredCountsSetting) {
  struct TCase {
    bool filtered_counts;
    uint32_t count;
  };
  for (const TCase& c : {TCase{true, 2}, TCase{false, 3}}) {
    SCOPED_TRACE(c.filtered_counts);
    TVORLEKEngine& engine = VorlekEngine();
    engine.SetActive(false);
    engine.SetFilterRecordCounts(c.filtered_counts);
    {
      TVORLEKQuery query;
      Point(query);
      query.SetSQL("SELECT * FROM t WHERE a > 1");
      query.SetRequestLive(true);
      query.Open();
      ASSERT_TRUE(query.CanModify());
      EXPECT_EQ(query.RecordCount(), c.count);
    }
    engine.SetActive(false);
    engine.SetFilterRecordCounts(true);
  }
}

// A live result of some columns in another order, one renamed and one an
// expression: the dataset's fields are the result's, edits go to the
// table's rows, and the expression field is read only.
TEST_F(QueryComponentTest, LiveResultOfReorderedColumnsAndAnExpression) {
  TVORLEKQuery query;
  Point(query);
  query.SetSQL("SELECT b AS label, a * 10 AS tens, a FROM t WHERE a >= 2");
  query.SetRequestLive(true);
  query.Open();
  ASSERT_TRUE(query.CanModify());
  ASSERT_EQ(query.FieldCount(), 3u);
  EXPECT_EQ(query.Fields(0).FieldName(), "label");
  EXPECT_EQ(query.Fields(1).FieldName(), "tens");
  EXPECT_EQ(query.Fields(2).FieldName(), "a");
  EXPECT_EQ(query.FieldByName("label").AsString(), "row2");
  EXPECT_EQ(query.FieldByName("tens").AsInteger(), 20);
  query.Edit();
  EXPECT_EQ(MessageOf([&] { query.FieldByName("tens").SetAsInteger(5); }), "Field 'tens' cannot be modified");
  query.FieldByName("label").SetAsString("second");
  query.FieldByName("a").SetAsInteger(7);
  query.Post();
  EXPECT_EQ(query.FieldByName("tens").AsInteger(), 70);
  query.Close();
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 3, 7}));
  TVORLEKQuery check;
  Point(check);
  check.SetSQL("SELECT b FROM t WHERE a = 7");
  check.Open();
  EXPECT_EQ(check.FieldByName("b").AsString(), "second");
}

// The keys of a live result keep the table's field numbers; the dataset's
// fields are numbered by result position, and a key search finds by them.
TEST_F(QueryComponentTest, LiveResultKeySearchByReorderedFields) {
  {
    TVORLEKDatabase database;
    database.SetDatabaseName("QueryIndex");
    database.SetDirectory(folder_.Directory());
    database.Execute("CREATE INDEX ByA ON t (a)");
  }
  TVORLEKQuery query;
  Point(query);
  query.SetSQL("SELECT b AS label, a FROM t ORDER BY a");
  query.SetRequestLive(true);
  query.Open();
  ASSERT_TRUE(query.CanModify());
  ASSERT_TRUE(query.FindKey({TVariant(int32_t{3})}));
  EXPECT_EQ(query.FieldByName("label").AsString(), "row3");
  EXPECT_EQ(query.FieldByName("a").AsInteger(), 3);
  EXPECT_FALSE(query.FindKey({TVariant(int32_t{9})}));
  // Locate by a renamed field.
  ASSERT_TRUE(query.Locate("label", {TVariant("row2")}, TLocateOptions{}));
  EXPECT_EQ(query.FieldByName("a").AsInteger(), 2);
}

// A statement's failure goes to OnQueryError with Action at aaContinue every
// time; the answer decides what happens to the rest of the script.
TEST_F(QueryComponentTest, ScriptErrorActions) {
  struct TCase {
    TAbortAction answer;
    bool raises_abort;
    std::vector<int32_t> values;
  };
  const TCase cases[] = {
      {TAbortAction::Continue, false, {1, 2, 3, 10, 11}},
      {TAbortAction::Abort, true, {1, 2, 3, 10}},
      // The handler creates the missing table, and the retried statement runs.
      {TAbortAction::Retry, false, {1, 2, 3, 10, 11}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    {
      TVORLEKDatabase cleanup;
      cleanup.SetDatabaseName("Cleanup");
      cleanup.SetDirectory(folder_.Directory());
      cleanup.Execute("DELETE FROM t WHERE a >= 10");
      cleanup.Execute("DROP TABLE IF EXISTS missing");
    }
    TVORLEKQuery query;
    Point(query);
    query.SetSQL(
        "INSERT INTO t (a) VALUES (10); INSERT INTO missing (a) VALUES (1);\n"
        "INSERT INTO t (a) VALUES (11)");
    std::vector<TAbortAction> actions_on_entry;
    int after_execute = 0;
    query.AfterExecute = [&](TDataSet&) { ++after_execute; };
    query.OnQueryError = [&](TDataSet& sender, const std::exception&, TAbortAction& action) {
      EXPECT_EQ(&sender, &query);
      actions_on_entry.push_back(action);
      action = c.answer;
      if (c.answer == TAbortAction::Retry) {
        TVORLEKDatabase fix;
        fix.SetDatabaseName("Fix");
        fix.SetDirectory(folder_.Directory());
        fix.Execute("CREATE TABLE missing (a INTEGER)");
      }
    };
    if (c.raises_abort)
      EXPECT_THROW(query.ExecSQL(), EAbort);
    else
      EXPECT_NO_THROW(query.ExecSQL());
    EXPECT_EQ(actions_on_entry, std::vector<TAbortAction>{TAbortAction::Continue});
    EXPECT_EQ(Values(), c.values);
    EXPECT_EQ(after_execute, c.raises_abort ? 1 : c.answer == TAbortAction::Retry ? 4 : 3);
    EXPECT_EQ(query.Database(), nullptr);
  }
}

// A retried statement that fails again is asked about afresh (Action back at
// aaContinue), so a single retry answer never loops.
TEST_F(QueryComponentTest, EveryErrorStartsAtContinue) {
  TVORLEKQuery query;
  Point(query);
  query.SetSQL("INSERT INTO nowhere (a) VALUES (1); INSERT INTO elsewhere (a) VALUES (2)");
  std::vector<TAbortAction> actions_on_entry;
  query.OnQueryError = [&](TDataSet&, const std::exception&, TAbortAction& action) {
    actions_on_entry.push_back(action);
    if (actions_on_entry.size() == 1) action = TAbortAction::Retry;
  };
  query.ExecSQL();
  EXPECT_EQ(actions_on_entry, std::vector<TAbortAction>(3, TAbortAction::Continue));
}

// A transaction the script began is rolled back when the script stops on an
// error: answered with Abort, or with no handler at all.
TEST_F(QueryComponentTest, StoppedScriptRollsBackItsTransaction) {
  for (const bool handled : {true, false}) {
    SCOPED_TRACE(handled);
    TVORLEKQuery query;
    Point(query);
    query.SetSQL(
        "START TRANSACTION; INSERT INTO t (a) VALUES (20); INSERT INTO nowhere (a) VALUES (1); "
        "COMMIT");
    if (handled) {
      query.OnQueryError = [](TDataSet&, const std::exception&, TAbortAction& action) {
        action = TAbortAction::Abort;
      };
      EXPECT_THROW(query.ExecSQL(), EAbort);
    } else {
      EXPECT_THROW(query.ExecSQL(), EVORLEKEngineError);
    }
    EXPECT_EQ(Values(), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(query.Database(), nullptr);
  }
}

// Dates, times and timestamps print in the forms SQL literals take; the
// milliseconds only when there are any.
TEST_F(QueryComponentTest, DateAndTimeFieldsPrintAsSqlLiterals) {
  TVORLEKDatabase database;
  database.SetDatabaseName("Times");
  database.SetDirectory(folder_.Directory());
  database.Execute("CREATE TABLE times (n INTEGER, d DATE, t TIME, s TIMESTAMP)");
  struct TCase {
    const char* date;
    const char* time;
    const char* stamp;
  };
  const std::vector<TCase> cases = {
      {"2004-01-31", "13:45:10", "2004-01-31 13:45:10"},
      {"0001-01-01", "00:00:00", "0001-01-01 00:00:00"},
      {"9999-12-31", "23:59:59.999", "1999-12-31 23:59:59.250"},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    database.Execute("INSERT INTO times (n, d, t, s) VALUES (" + std::to_string(i) + ", '" + cases[i].date +
                     "', '" + cases[i].time + "', '" + cases[i].stamp + "')");
  TVORLEKQuery query;
  Point(query);
  query.SetSQL("SELECT n, d, t, s FROM times ORDER BY n");
  query.Open();
  for (const TCase& c : cases) {
    ASSERT_FALSE(query.Eof());
    EXPECT_EQ(query.FieldByName("d").AsString(), c.date);
    EXPECT_EQ(query.FieldByName("t").AsString(), c.time);
    EXPECT_EQ(query.FieldByName("s").AsString(), c.stamp);
    query.Next();
  }
}

// A BLOB stream that outlives its dataset's cursor raises the closed-dataset
// error on every call: after Close, after the query is destroyed, for a
// stream opened for writing in Edit state, and when the dataset opens again.
TEST_F(QueryComponentTest, BlobStreamsAfterTheirDatasetClosed) {
  TVORLEKDatabase database;
  database.SetDatabaseName("Memos");
  database.SetDirectory(folder_.Directory());
  database.Execute("CREATE TABLE m (a INTEGER, note MEMO)");
  database.Execute("INSERT INTO m (a, note) VALUES (1, 'a memo of some length')");
  const std::string closed = "Cannot perform this operation on a closed dataset";
  const std::vector<std::pair<const char*, std::function<void(TStream&)>>> calls = {
      {"Read", [](TStream& s) { char b[4]; s.Read(b, sizeof b); }},
      {"Write", [](TStream& s) { s.Write("x", 1); }},
      {"Seek", [](TStream& s) { s.Seek(0, TSeekOrigin::Beginning); }},
      {"Size", [](TStream& s) { s.Size(); }},
      {"SetSize", [](TStream& s) { s.SetSize(0); }},
  };
  enum class TEnd { Close, Destroy, Reopen };
  for (const bool live : {false, true}) {
    for (const TEnd end : {TEnd::Close, TEnd::Destroy, TEnd::Reopen}) {
      SCOPED_TRACE(std::to_string(live) + "/" + std::to_string(static_cast<int>(end)));
      auto query = std::make_unique<TVORLEKQuery>();
      Point(*query);
      query->SetRequestLive(live);
      query->SetSQL("SELECT a, note FROM m");
      query->Open();
      if (live) query->Edit();
      std::unique_ptr<TStream> stream = query->CreateBlobStream(
          query->FieldByName("note"), live ? TBlobStreamMode::ReadWrite : TBlobStreamMode::Read);
      char first[4] = {};
      ASSERT_EQ(stream->Read(first, sizeof first), 4u);
      if (end == TEnd::Destroy)
        query.reset();
      else
        query->Close();
      if (end == TEnd::Reopen) query->Open();
      for (const auto& [name, call] : calls) EXPECT_EQ(MessageOf([&] { call(*stream); }), closed) << name;
      stream.reset();
    }
  }
}

// The rows shown are those of the last statement that returned rows, even
// when statements without rows follow it; ExecSQL shows nothing then.
TEST_F(QueryComponentTest, SelectBeforeTheLastStatement) {
  TVORLEKQuery query;
  Point(query);
  query.SetSQL("SELECT a, b FROM t WHERE a <= 2 ORDER BY a; INSERT INTO t (a) VALUES (30)");
  query.Open();
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(query.FieldByName("a").AsInteger(), 1);
  int count = 0;
  for (; !query.Eof(); query.Next()) ++count;
  EXPECT_EQ(count, 2);
  query.Close();
  query.ExecSQL();
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.Database(), nullptr);
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 2, 3, 30, 30}));
}

TEST_F(QueryComponentTest, EventsAndHiddenColumns) {
  TVORLEKQuery query;
  Point(query);
  std::vector<std::string> seen;
  query.BeforeExecute = [&](TDataSet&) { seen.push_back("before"); };
  query.AfterExecute = [&](TDataSet&) { seen.push_back("after"); };
  query.OnGetParams = [&](TDataSet&) {
    seen.push_back("params");
    query.ParamByName("low").SetAsInteger(1);
  };
  query.SetSQL("SELECT b, COUNT(*) FROM t WHERE a > :low GROUP BY b HAVING COUNT(*) > 0");
  query.Open();
  EXPECT_EQ(seen, (std::vector<std::string>{"params", "before", "after"}));
  EXPECT_EQ(query.RecordCount(), 2u);
  for (size_t i = 0; i < query.FieldCount(); ++i)
    EXPECT_NE(query.Fields(i).FieldName().rfind("Sys__", 0), 0u) << query.Fields(i).FieldName();
}

// The statements' progress, log and data-loss callbacks reach the published
// events by statement kind, with the query as the sender.
TEST_F(QueryComponentTest, StatementEventsReachThePublishedOnes) {
  TVORLEKQuery query;
  Point(query);
  std::vector<std::string> seen;
  auto note = [&](TDataSet& sender, const std::string& what) {
    EXPECT_EQ(&sender, &query);
    seen.push_back(what);
  };
  query.OnQueryProgress = [&](TDataSet& sender, uint16_t, bool&) { note(sender, "query"); };
  query.OnIndexProgress = [&](TDataSet& sender, uint16_t) { note(sender, "index"); };
  query.OnVerifyProgress = [&](TDataSet& sender, std::string_view, uint16_t) { note(sender, "verify"); };
  query.OnVerifyLog = [&](TDataSet& sender, std::string_view) { note(sender, "verify log"); };
  query.OnDataLost = [&](TDataSet& sender, TDataLossCause cause, std::string_view, bool& continue_operation,
                         bool&) {
    note(sender, cause == TDataLossCause::FieldDeletion ? "lost field" : "lost");
    continue_operation = false;
  };
  query.OnQueryError = [](TDataSet&, const std::exception&, TAbortAction&) {};
  query.SetSQL("UPDATE t SET a = a + 1; CREATE INDEX ia ON t (a); VERIFY TABLE t; ALTER TABLE t DROP COLUMN b");
  query.ExecSQL();
  for (const char* what : {"query", "index", "verify", "lost field"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), what), seen.end()) << what;
  // The refused ALTER TABLE kept the column.
  EXPECT_EQ(Values(), (std::vector<int32_t>{2, 3, 4}));
  TVORLEKQuery check;
  Point(check);
  check.SetSQL("SELECT b FROM t");
  EXPECT_NO_THROW(check.Open());
}

TEST_F(QueryComponentTest, MasterParameters) {
  TVORLEKQuery master;
  Point(master);
  master.SetSQL("SELECT a FROM t WHERE a = 2");
  master.Open();
  TVORLEKQuery detail;
  Point(detail);
  detail.SetSQL("SELECT b FROM t WHERE a = :a");
  detail.SetDataSource(&master);
  detail.Open();
  EXPECT_EQ(detail.FieldByName("b").AsString(), "row2");
  // The master's value is taken again next time: the parameter stays unbound.
  EXPECT_FALSE(detail.ParamByName("a").Bound());
  detail.Close();
  // A bound parameter keeps its own value.
  detail.ParamByName("a").SetAsInteger(3);
  detail.Open();
  EXPECT_EQ(detail.FieldByName("b").AsString(), "row3");
  // Unbound again, the parameter follows the master as it moves.
  detail.Close();
  detail.Params().ParamByName("a").SetBound(false);
  detail.Open();
  EXPECT_EQ(detail.FieldByName("b").AsString(), "row2");
  master.SetSQL("SELECT a FROM t ORDER BY a");
  master.Open();
  std::vector<std::string> shown;
  for (; !master.Eof(); master.Next()) shown.push_back(detail.FieldByName("b").AsString());
  EXPECT_EQ(shown, (std::vector<std::string>{"row1", "row2", "row3"}));
  EXPECT_EQ(MessageOf([&] { master.SetDataSource(&detail); }), "Circular data links are not allowed");
  EXPECT_EQ(MessageOf([&] { detail.SetDataSource(&detail); }), "Circular data links are not allowed");
  // A master that goes first leaves the detail without one.
  {
    TVORLEKQuery short_lived;
    detail.SetDataSource(&short_lived);
  }
  EXPECT_EQ(detail.DataSource(), nullptr);
}

TEST_F(QueryComponentTest, NamesAndDatabaseRules) {
  TVORLEKQuery query;
  EXPECT_EQ(query.EngineVersion(), "4.22 Build 1");
  query.SetDatabaseName("a/b");
  EXPECT_EQ(query.DatabaseName(), "a\\b");
  // A named database component of the default session serves the query.
  TVORLEKDatabase database;
  database.SetDatabaseName("Named");
  database.SetDirectory(folder_.Directory());
  query.SetDatabaseName("Named");
  query.SetSQL("SELECT a FROM t");
  query.Open();
  EXPECT_EQ(query.Database(), &database);
  EXPECT_EQ(database.UseCount(), 1);
  // Disconnecting the database closes the query and lets it go.
  database.Close();
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.Database(), nullptr);
  EXPECT_EQ(database.UseCount(), 0);
  EXPECT_EQ(MessageOf([&] {
              query.SetSessionName("NoSuchSession");
              query.Open();
            }),
            "Session name 'NoSuchSession' is not valid");
}

// Two threads, each with a session and a query of its own on one directory,
// as the reader's search worker and its window do.
TEST_F(QueryComponentTest, TwoThreadsWithTheirOwnSessions) {
  const int failures = components_test::RunOnTwoThreads([&](int n) {
    TVORLEKSession session;
    session.SetSessionName("QueryThread" + std::to_string(n));
    TVORLEKQuery insert;
    insert.SetSessionName(session.SessionName());
    insert.SetDatabaseName(folder_.Directory());
    insert.SetSQL("INSERT INTO t (a, b) VALUES (:a, :b)");
    TVORLEKQuery select;
    select.SetSessionName(session.SessionName());
    select.SetDatabaseName(folder_.Directory());
    select.SetSQL("SELECT COUNT(*) FROM t WHERE b = :b");
    const std::string mark = "thread" + std::to_string(n);
    bool counts_right = true;
    for (int round = 0; round < 20; ++round) {
      insert.ParamByName("a").SetAsInteger(100 * n + round);
      insert.ParamByName("b").SetAsString(mark);
      insert.ExecSQL();
      select.ParamByName("b").SetAsString(mark);
      select.Open();
      if (select.Fields(0).AsInteger() != round + 1) counts_right = false;
      select.Close();
    }
    return counts_right;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Values().size(), 43u);
}

}  // namespace
}  // namespace vorlek
