// INSERT VALUES, UPDATE and DELETE: value storing (NULL, BLOBs whole,
// conversion, the type mismatch), each qualifying record changed once, the
// implicit transaction with its commit interval, abort and failure.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/sql/tests/statement_runner.h"
#include "testing/temp_folder.h"

namespace vorlek::sql_test {
namespace {

using TRows = std::vector<std::vector<std::string>>;

std::vector<std::string> Column(const TRows& rows, size_t column) {
  std::vector<std::string> values;
  for (const auto& row : rows) values.push_back(row[column]);
  return values;
}

TEST(DataChangeExecutor, InsertValuesStoresEachValue) {
  TSQLTestDatabase database;
  EXPECT_EQ(RunSql(database, "INSERT INTO t (a, b, name, amount, notes) VALUES (1, 'x', NULL, 2 + 3, 'long text')"), 1u);
  // A Float converts to the Integer column.
  EXPECT_EQ(RunSql(database, "INSERT INTO t (a, b) VALUES (42.0, 'y')"), 1u);
  const TRows rows = ReadRows(database, "t");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "x", "NULL", "5", "long text"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"42", "y", "NULL", "NULL", "NULL"}));
}

TEST(DataChangeExecutor, TypeMismatchNamesColumnAndValue) {
  TSQLTestDatabase database;
  RunSql(database, "INSERT INTO t (a) VALUES (1)");
  struct TCase {
    const char* sql;
    const char* message;
  };
  const TCase cases[] = {
      {"INSERT INTO t (a) VALUES (1e20)",
       "Internal error: type mismatch between column a and constant value 1e20 in INSERT statement"},
      {"UPDATE t SET amount = 5e20",
       "Internal error: type mismatch between column amount and constant value 5e20 in UPDATE statement"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    const TEngineErrorContext error = RaisedBy([&] { RunSql(database, c.sql); });
    EXPECT_EQ(error.code, VORLEK_SQLEXEC);
    EXPECT_EQ(error.message, c.message);
  }
  // A long value text is cut with the rest of the message.
  std::string long_value = "1e20";
  for (int i = 0; i < 100; ++i) long_value += " + 0";
  const TEngineErrorContext error =
      RaisedBy([&] { RunSql(database, "INSERT INTO t (a) VALUES (" + long_value + ")"); });
  EXPECT_EQ(error.code, VORLEK_SQLEXEC);
  EXPECT_EQ(error.message,
            ("Internal error: type mismatch between column a and constant value " + long_value).substr(0, 255));
  EXPECT_EQ(ReadRows(database, "t"), (TRows{{"1", "NULL", "NULL", "NULL", "NULL"}}));
}

TEST(DataChangeExecutor, UpdateChangesEachRecordOnce) {
  TSQLTestDatabase database;
  for (int i = 1; i <= 5; ++i) RunSql(database, "INSERT INTO p (a, c) VALUES (" + std::to_string(i) + ", 'r')");
  // The primary key moves every record ahead of the walk: still once each.
  EXPECT_EQ(RunSql(database, "UPDATE p SET a = a + 1000"), 5u);
  EXPECT_EQ(Column(ReadRows(database, "p"), 0), (std::vector<std::string>{"1001", "1002", "1003", "1004", "1005"}));

  RunSql(database, "CREATE INDEX amount_ix ON t (amount)");
  for (int amount : {10, 20, 30}) RunSql(database, "INSERT INTO t (amount) VALUES (" + std::to_string(amount) + ")");
  EXPECT_EQ(RunSql(database, "UPDATE t SET amount = amount + 100 WHERE amount > 15"), 2u);
  EXPECT_EQ(Column(ReadRows(database, "t"), 3), (std::vector<std::string>{"10", "120", "130"}));
}

TEST(DataChangeExecutor, UpdateSeesTheRowBeforeTheChange) {
  TSQLTestDatabase database;
  RunSql(database, "INSERT INTO t (a, amount, notes) VALUES (1, 2, 'memo')");
  RunSql(database, "UPDATE t SET a = amount, amount = a, notes = NULL");
  // A memo set to NULL is left empty.
  EXPECT_EQ(ReadRows(database, "t"), (TRows{{"2", "NULL", "NULL", "1", "NULL"}}));
}

// An INTEGER column plus or minus an integer constant into an INTEGER column
// is computed from the row's image: the same values as the evaluator's, in
// 32 bits with wrap-around, NULL from NULL, each assignment seeing the row
// before the change; other shapes alongside keep the evaluator's rules.
TEST(DataChangeExecutor, UpdateByColumnAndConstant) {
  struct TCase {
    const char* sql;
    TRows rows;  // a, amount afterwards
  };
  const TCase cases[] = {
      {"UPDATE t SET amount = a + 1", {{"1", "2"}, {"2147483647", "-2147483648"}, {"NULL", "NULL"}}},
      {"UPDATE t SET amount = 5 + a", {{"1", "6"}, {"2147483647", "-2147483644"}, {"NULL", "NULL"}}},
      {"UPDATE t SET amount = a - 3", {{"1", "-2"}, {"2147483647", "2147483644"}, {"NULL", "NULL"}}},
      {"UPDATE t SET amount = -2147483647 - a",
       {{"1", "-2147483648"}, {"2147483647", "2"}, {"NULL", "NULL"}}},
      {"UPDATE t SET a = amount + 1, amount = a - 1", {{"8", "0"}, {"9", "2147483646"}, {"10", "NULL"}}},
      {"UPDATE t SET amount = a + 1, a = 4", {{"4", "2"}, {"4", "-2147483648"}, {"4", "NULL"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    TSQLTestDatabase database;
    RunSql(database, "INSERT INTO t (a, amount) VALUES (1, 7)");
    RunSql(database, "INSERT INTO t (a, amount) VALUES (2147483647, 8)");
    RunSql(database, "INSERT INTO t (amount) VALUES (9)");
    EXPECT_EQ(RunSql(database, c.sql), 3u);
    TRows found;
    for (const auto& row : ReadRows(database, "t")) found.push_back({row[0], row[3]});
    EXPECT_EQ(found, c.rows);
  }
  // A LARGEINT constant makes a LARGEINT value, converted to the column.
  TSQLTestDatabase database;
  RunSql(database, "INSERT INTO t (a) VALUES (1)");
  EXPECT_EQ(RaisedBy([&] { RunSql(database, "UPDATE t SET amount = a + 2147483648"); }).message,
            "Internal error: type mismatch between column amount and constant value a + 2147483648 in UPDATE "
            "statement");
}

// A FLOAT column plus or minus an integer or FLOAT constant into a FLOAT
// column is computed from the row's image: bit for bit the evaluator's
// doubles (which a second assignment of another shape brings back for the
// whole statement), NULL from NULL, infinity past the range.
TEST(DataChangeExecutor, UpdateFloatByColumnAndConstant) {
  // Each row's y as the bits of its double, or NULL.
  auto y_bits = [](TSQLTestDatabase& database) {
    std::vector<std::string> values;
    ForEachRecord(database.Directory(), "f", [&](TDataCursor& cursor, uint8_t* record) {
      bool is_null = false;
      uint64_t bits = 0;
      cursor.GetField(2, record, is_null, &bits);
      values.push_back(is_null ? "NULL" : std::to_string(bits));
    });
    return values;
  };
  auto updated = [&](const std::string& assignments) {
    TSQLTestDatabase database;
    RunSql(database, "CREATE TABLE f (x FLOAT, y FLOAT, k INTEGER)");
    for (const char* x : {"0.1", "-2.5", "1.7976931348623157e308", "NULL", "3"})
      RunSql(database, std::string("INSERT INTO f (x, y) VALUES (") + x + ", 7)");
    EXPECT_EQ(RunSql(database, "UPDATE f SET " + assignments), 5u);
    return y_bits(database);
  };
  for (const char* value : {"x + 1", "1 + x", "x - 0.3", "2.5 - x", "x + 1.7976931348623157e308", "x - 3"}) {
    SCOPED_TRACE(value);
    const std::vector<std::string> direct = updated(std::string("y = ") + value);
    EXPECT_EQ(direct, updated(std::string("y = ") + value + ", k = 0"));
    EXPECT_EQ(direct[3], "NULL");
    EXPECT_NE(direct[0], direct[2]);
  }
}

TEST(DataChangeExecutor, DeleteCountsTheRecordsRemoved) {
  TSQLTestDatabase database;
  for (int i = 1; i <= 4; ++i) RunSql(database, "INSERT INTO u (a) VALUES (" + std::to_string(i) + ")");
  EXPECT_EQ(RunSql(database, "DELETE FROM u WHERE a > 9"), 0u);
  EXPECT_FALSE(database.Directory().InTransaction());
  EXPECT_EQ(RunSql(database, "DELETE FROM u WHERE a >= 3"), 2u);
  EXPECT_EQ(Column(ReadRows(database, "u"), 0), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(RunSql(database, "DELETE FROM u"), 2u);
  EXPECT_TRUE(ReadRows(database, "u").empty());
}

TEST(DataChangeExecutor, AbortKeepsTheLastCommitPoint) {
  TSQLTestDatabase database;
  for (int i = 1; i <= 10; ++i) RunSql(database, "INSERT INTO u (a) VALUES (" + std::to_string(i) + ")");
  TQueryStatement statement(database.Directory());
  std::vector<uint16_t> reported;
  statement.SetQueryProgressEvent({[](void* data, uint16_t percent, bool& abort) {
                                     static_cast<std::vector<uint16_t>*>(data)->push_back(percent);
                                     abort = percent >= 60;
                                   },
                                   &reported});
  EXPECT_EQ(RunSql(statement, "UPDATE u SET a = a + 100 COMMIT INTERVAL 4"), 4u);
  EXPECT_FALSE(database.Directory().InTransaction());
  EXPECT_EQ(Column(ReadRows(database, "u"), 0),
            (std::vector<std::string>{"101", "102", "103", "104", "5", "6", "7", "8", "9", "10"}));
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), 60);
}

TEST(DataChangeExecutor, FailureRollsBackToTheLastCommit) {
  TSQLTestDatabase database;
  for (int a : {10, 20, 30, 31}) RunSql(database, "INSERT INTO p (a) VALUES (" + std::to_string(a) + ")");
  // The third change meets the key 31: the first two were committed.
  EXPECT_EQ(RaisedBy([&] { RunSql(database, "UPDATE p SET a = a + 1 COMMIT INTERVAL 2"); }).code, 9729);
  EXPECT_FALSE(database.Directory().InTransaction());
  EXPECT_EQ(Column(ReadRows(database, "p"), 0), (std::vector<std::string>{"11", "21", "30", "31"}));
}

// An after-trigger's error undoes the change it follows, whichever the
// statement: the table is as it was, and the error reaches the caller.
TEST(DataChangeExecutor, AnAfterTriggersErrorLeavesTheTableAsItWas) {
  struct TCase {
    const char* sql;
    TTriggerKind kind;
  };
  const std::vector<TCase> cases = {
      {"INSERT INTO p (a, c) VALUES (40, 'new')", TTriggerKind::AfterInsert},
      {"INSERT INTO p (a, c) SELECT a + 100, c FROM u", TTriggerKind::AfterInsert},
      {"UPDATE p SET c = 'changed' WHERE a = 20", TTriggerKind::AfterUpdate},
      {"DELETE FROM p WHERE a = 20", TTriggerKind::AfterDelete},
  };
  struct THook {
    TTriggerKind refused;
    static void Run(void* data, TTriggerKind kind, TTriggerCursor&, void*) {
      if (kind == static_cast<THook*>(data)->refused) throw std::runtime_error("refused after the write");
    }
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    TSQLTestDatabase database;
    for (int a : {10, 20}) RunSql(database, "INSERT INTO p (a, c) VALUES (" + std::to_string(a) + ", 'x')");
    RunSql(database, "INSERT INTO u (a, c) VALUES (1, 'y')");
    const TRows before = ReadRows(database, "p");
    THook hook{c.kind};
    Engine().SetTriggerHook({&THook::Run, &hook});
    EXPECT_ANY_THROW(RunSql(database, c.sql));
    Engine().SetTriggerHook({});
    EXPECT_FALSE(database.Directory().InTransaction());
    EXPECT_EQ(ReadRows(database, "p"), before);
  }
}

// An UPDATE edits the versions its scan read. Inside a transaction they are
// the transaction's own changes, which by then lie packed outside the cache
// (a table many times the cache's size): each is read and changed once.
TEST(DataChangeExecutor, UpdateInATransactionEditsTheVersionsItsScanRead) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE x (a INTEGER, s VARCHAR(500))");
  constexpr int kRows = 400;
  for (int i = 1; i <= kRows; ++i) RunSql(database, "INSERT INTO x (a, s) VALUES (" + std::to_string(i) + ", 'v')");
  for (const char* end : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(end);
    RunSql(database, "START TRANSACTION");
    EXPECT_EQ(RunSql(database, "UPDATE x SET a = a + 1000"), static_cast<uint32_t>(kRows));
    EXPECT_EQ(RunSql(database, "UPDATE x SET a = a + 1, s = 'w' WHERE a > 1000 AND a <= 1200"), 200u);
    EXPECT_EQ(RunSql(database, "UPDATE x SET a = a + 1 WHERE a > 1000"), static_cast<uint32_t>(kRows));
    RunSql(database, end);
  }
  const TRows rows = ReadRows(database, "x");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
  for (int i = 1; i <= kRows; ++i) {
    const bool twice = i <= 200;
    EXPECT_EQ(rows[i - 1], (std::vector<std::string>{std::to_string(i + 1001 + (twice ? 1 : 0)), twice ? "w" : "v"}))
        << "row " << i;
  }
}

// A prepared UPDATE run again edits each record in the version stored now,
// whatever its last run left in the target cursor: here another statement
// changed the record the last run edited last, and which this run edits
// first.
TEST(DataChangeExecutor, PreparedUpdateRunAgainEditsTheStoredVersion) {
  TSQLTestDatabase database;
  for (int i = 1; i <= 3; ++i) RunSql(database, "INSERT INTO u (a) VALUES (" + std::to_string(i) + ")");
  TQueryStatement statement(database.Directory());
  statement.Prepare("UPDATE u SET a = a + 10 WHERE a > 2");
  TDataCursor* result = nullptr;
  std::string plan;
  for (int run = 0; run < 3; ++run) {
    statement.Execute(result, {}, {}, nullptr, false, plan);
    EXPECT_EQ(statement.RowsAffected(), 1u) << "run " << run;
    RunSql(database, "UPDATE u SET a = a + 100 WHERE a > 2");
  }
  EXPECT_EQ(Column(ReadRows(database, "u"), 0), (std::vector<std::string>{"1", "2", "333"}));
}

TEST(DataChangeExecutor, UserTransactionCommitsOnlyAtTheGivenInterval) {
  TSQLTestDatabase database;
  for (int i = 1; i <= 5; ++i) RunSql(database, "INSERT INTO u (a) VALUES (" + std::to_string(i) + ")");
  RunSql(database, "START TRANSACTION");
  EXPECT_EQ(RunSql(database, "UPDATE u SET a = a + 10 COMMIT INTERVAL 2"), 5u);
  EXPECT_TRUE(database.Directory().InTransaction());
  RunSql(database, "ROLLBACK");
  EXPECT_EQ(Column(ReadRows(database, "u"), 0), (std::vector<std::string>{"11", "12", "13", "14", "5"}));

  RunSql(database, "START TRANSACTION");
  EXPECT_EQ(RunSql(database, "DELETE FROM u"), 5u);
  RunSql(database, "ROLLBACK");
  EXPECT_EQ(ReadRows(database, "u").size(), 5u);
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// Without COMMIT INTERVAL the implicit transaction commits every
// (2 x data buffer size) / record size rows: 4 for records of a quarter of
// the buffers.
TEST(DataChangeExecutor, ComputedIntervalFromTheRecordSize) {
  TSQLTestDatabase database;
  std::string columns = "a INTEGER";
  for (int i = 1; i <= 31; ++i) columns += ", s" + std::to_string(i) + " VARCHAR(512)";
  RunSql(database, "CREATE TABLE w (" + columns + ")");
  {
    TDataCursor cursor(database.Directory());
    cursor.SetTableName("w");
    cursor.OpenCursor();
    ASSERT_EQ(std::min(Engine().MaxTableDataBufferSize() * 2 / cursor.GetRecordSize(),
                       Engine().MaxTableDataBufferCount()),
              4u);
  }
  for (int i = 1; i <= 10; ++i) RunSql(database, "INSERT INTO w (a) VALUES (" + std::to_string(i) + ")");
  TQueryStatement statement(database.Directory());
  statement.SetQueryProgressEvent({[](void*, uint16_t percent, bool& abort) { abort = percent >= 60; }, nullptr});
  EXPECT_EQ(RunSql(statement, "UPDATE w SET a = a + 100"), 4u);
  EXPECT_EQ(Column(ReadRows(database, "w"), 0),
            (std::vector<std::string>{"101", "102", "103", "104", "5", "6", "7", "8", "9", "10"}));
  // Run to its end, every row is changed and counted.
  EXPECT_EQ(RunSql(database, "UPDATE w SET a = a + 100"), 10u);
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

TEST(DataChangeExecutor, InsertSelectAppendsTheAnswerRows) {
  TSQLTestDatabase database;
  for (int i = 1; i <= 4; ++i)
    RunSql(database, "INSERT INTO t (a, b, amount, notes) VALUES (" + std::to_string(i) + ", 'b" + std::to_string(i) +
                         "', " + std::to_string(i * 10) + ", 'memo " + std::to_string(i) + "')");
  EXPECT_EQ(RunSql(database, "INSERT INTO u (a, c) SELECT amount, b FROM t WHERE a > 2"), 2u);
  EXPECT_EQ(ReadRows(database, "u"), (TRows{{"30", "b3"}, {"40", "b4"}}));
  // Reading its own target, the statement sees only the rows that were
  // there: each is copied once.
  EXPECT_EQ(RunSql(database, "INSERT INTO t SELECT * FROM t COMMIT INTERVAL 3"), 4u);
  const TRows rows = ReadRows(database, "t");
  ASSERT_EQ(rows.size(), 8u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i + 4], rows[i]);
  EXPECT_EQ(RunSql(database, "INSERT INTO u SELECT a, b FROM t WHERE a > 100"), 0u);
  EXPECT_FALSE(database.Directory().InTransaction());
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// Joined rows deliver a target record as often as it matches; it is changed
// once, with the values of the first joined row.
TEST(DataChangeExecutor, ChangesThroughJoins) {
  TSQLTestDatabase database;
  for (int i = 1; i <= 3; ++i)
    RunSql(database, "INSERT INTO t (a, amount) VALUES (" + std::to_string(i) + ", " + std::to_string(i * 10) + ")");
  RunSql(database, "INSERT INTO u (a, c) VALUES (1, 'x')");
  RunSql(database, "INSERT INTO u (a, c) VALUES (1, 'y')");
  RunSql(database, "INSERT INTO u (a, c) VALUES (3, 'z')");
  EXPECT_EQ(RunSql(database, "UPDATE t SET amount = amount + 1, b = u.c FROM t, u WHERE t.a = u.a"), 2u);
  EXPECT_EQ(ReadRows(database, "t"), (TRows{{"1", "x", "NULL", "11", "NULL"},
                                           {"2", "NULL", "NULL", "20", "NULL"},
                                           {"3", "z", "NULL", "31", "NULL"}}));
  EXPECT_EQ(RunSql(database, "UPDATE t x SET amount = x.amount + 100 FROM t x INNER JOIN u ON x.a = u.a WHERE u.c = 'y'"),
            1u);
  EXPECT_EQ(Column(ReadRows(database, "t"), 3), (std::vector<std::string>{"111", "20", "31"}));
  EXPECT_EQ(RunSql(database, "DELETE FROM t, u WHERE t.a = u.a"), 2u);
  EXPECT_EQ(Column(ReadRows(database, "t"), 0), (std::vector<std::string>{"2"}));
  EXPECT_EQ(ReadRows(database, "u").size(), 3u);
}

// A RIGHT OUTER JOIN would stand NULLs in for the rows of the target: it is
// refused in the target's FROM item, at the joined table. In a later item
// it null-extends other tables only.
TEST(DataChangeExecutor, RightOuterJoinOfTheTargetIsRefused) {
  TSQLTestDatabase database;
  struct TCase {
    std::string sql;
    std::string message;
  };
  const TCase cases[] = {
      {"UPDATE t SET amount = 1 FROM t RIGHT OUTER JOIN u ON t.a = u.a",
       "u table cannot be the target of a RIGHT OUTER JOIN in UPDATE SQL statement"},
      {"DELETE FROM t INNER JOIN p ON t.a = p.a RIGHT JOIN u ON p.a = u.a",
       "u table cannot be the target of a RIGHT OUTER JOIN in DELETE SQL statement"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    TQueryStatement statement(database.Directory());
    const TEngineErrorContext error = RaisedBy([&] { statement.Prepare(c.sql); });
    EXPECT_EQ(error.code, VORLEK_SQLPARSE);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.line, 1u);
    EXPECT_EQ(error.column, static_cast<uint32_t>(c.sql.rfind(" u ") + 2));
  }
  for (int i = 1; i <= 3; ++i)
    RunSql(database, "INSERT INTO t (a, amount) VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")");
  RunSql(database, "INSERT INTO u (a, c) VALUES (7, 'x')");
  RunSql(database, "INSERT INTO p (a, c) VALUES (8, 'y')");
  // Every t row meets the u row and p's row of NULLs.
  EXPECT_EQ(RunSql(database, "UPDATE t SET amount = t.amount + u.a FROM t, p RIGHT OUTER JOIN u ON p.a = u.a"), 3u);
  EXPECT_EQ(Column(ReadRows(database, "t"), 3), (std::vector<std::string>{"8", "9", "10"}));
}

// Parameters in the conditions of a joined statement are typed again at each
// execution: a join term, a single-table part and the scan expression.
TEST(DataChangeExecutor, JoinedConditionsTakeEachExecutionsParameters) {
  TSQLTestDatabase database;
  for (int i = 1; i <= 6; ++i) {
    RunSql(database, "INSERT INTO t (a, amount) VALUES (" + std::to_string(i) + ", 0)");
    RunSql(database, "INSERT INTO u (a, c) VALUES (" + std::to_string(i) + ", 'c')");
  }
  TFieldDesc slot = DeclaredField(1, "n", kFieldTypeInteger);
  CalcFieldPhysicalSize(slot);
  slot.offset = 0;
  const std::vector<TFieldDesc> descs = {slot};
  std::vector<uint8_t> record(5, 0);
  record[0] = 1;
  TQueryStatement update(database.Directory());
  update.Prepare("UPDATE t SET amount = t.amount + 1 FROM t, u WHERE t.a = u.a AND u.a > ? AND t.a + u.a < 11");
  TQueryStatement remove(database.Directory());
  remove.Prepare("DELETE FROM t, u WHERE t.a = u.a + ?");
  TDataCursor* result = nullptr;
  std::string plan;
  struct TStep {
    TQueryStatement* statement;
    int32_t value;
    uint32_t rows;
  };
  const TStep steps[] = {{&update, 3, 2}, {&update, 1, 4}, {&remove, 4, 2}};
  for (const TStep& step : steps) {
    WriteInt32Value(&record[1], step.value);
    step.statement->Execute(result, descs, record, nullptr, false, plan);
    EXPECT_EQ(step.statement->RowsAffected(), step.rows) << step.value;
  }
  EXPECT_EQ(Column(ReadRows(database, "t"), 3), (std::vector<std::string>{"0", "1", "1", "2"}));
}

// An UPDATE's WHERE changes the rows a SELECT with that WHERE answers,
// whether its parts are all columns of the target read straight from the
// scanned records (tested where the records lie) or not (each record copied
// into the target's row for the evaluator first). NULLs included.
TEST(DataChangeExecutor, UpdateChangesTheRowsItsWhereSelects) {
  const char* const wheres[] = {
      "a < 4",
      "a BETWEEN 2 AND 5",
      "a NOT BETWEEN 2 AND 5",
      "a IN (1, 3, 7)",
      "a NOT IN (1, 3)",
      "a <> 2",
      "c LIKE 'x%'",
      "c NOT LIKE '%y'",
      "NOT (a > 3) OR c LIKE 'y%'",
      "a >= 2 AND c = 'xy'",
      "a + 0 < 4 AND c LIKE 'x%'",
  };
  for (const char* where : wheres) {
    SCOPED_TRACE(where);
    TSQLTestDatabase database;
    const char* const texts[] = {"xa", "xy", "ya", "NULL", "xy"};
    for (int i = 1; i <= 10; ++i) {
      const std::string a = i % 4 == 0 ? "NULL" : std::to_string(i);
      const std::string text = texts[i % 5];
      RunSql(database, "INSERT INTO u (a, c) VALUES (" + a + ", " + (text == "NULL" ? text : "'" + text + "'") + ")");
    }
    const std::vector<std::string> selected = Select(database, std::string("SELECT a FROM u WHERE ") + where);
    EXPECT_EQ(RunSql(database, std::string("UPDATE u SET c = 'changed' WHERE ") + where), selected.size());
    std::vector<std::string> changed;
    for (const auto& row : ReadRows(database, "u"))
      if (row[1] == "changed") changed.push_back(row[0]);
    EXPECT_EQ(changed, selected);
  }
}

// A record an UPDATE leaves with the values it had keeps a digest of its
// values, as one it changes gets: the next edit's version check and the
// digests stored in the file depend on it.
TEST(DataChangeExecutor, UpdatedRecordsKeepTheDigestOfTheirValues) {
  TSQLTestDatabase database;
  for (int i = 1; i <= 6; ++i) RunSql(database, "INSERT INTO u (a, c) VALUES (" + std::to_string(i) + ", 'c')");
  struct TUpdate {
    const char* sql;
    uint32_t rows;
  };
  const TUpdate updates[] = {
      {"UPDATE u SET c = 'c'", 6}, {"UPDATE u SET c = 'd' WHERE a > 3", 3}, {"UPDATE u SET a = a", 6}};
  for (const TUpdate& update : updates) {
    SCOPED_TRACE(update.sql);
    EXPECT_EQ(RunSql(database, update.sql), update.rows);
    ForEachRecord(database.Directory(), "u", [](TDataCursor& cursor, uint8_t* record) {
      EXPECT_EQ(GetRecordHash(record), cursor.ComputeRecordHash(record));
    });
  }
  EXPECT_EQ(RunSql(database, "UPDATE u SET a = a + 10 WHERE c = 'd'"), 3u);
  EXPECT_EQ(Column(ReadRows(database, "u"), 0), (std::vector<std::string>{"1", "2", "3", "14", "15", "16"}));
}

// The records an UPDATE of direct assignments changes as its scan read them
// (inside a transaction) are digested together, many at a time: each stored
// digest is still that of the record's own new values, whichever record of
// a group it was, and whether its values changed or not.
TEST(DataChangeExecutor, RecordsUpdatedTogetherKeepTheDigestOfTheirValues) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE x (a INTEGER, f FLOAT, s VARCHAR(20))");
  constexpr int kRows = 150;
  for (int i = 1; i <= kRows; ++i)
    RunSql(database, "INSERT INTO x (a, f, s) VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ".5, 's')");
  RunSql(database, "START TRANSACTION");
  EXPECT_EQ(RunSql(database, "UPDATE x SET a = a + 1, f = f - 2"), static_cast<uint32_t>(kRows));
  EXPECT_EQ(RunSql(database, "UPDATE x SET f = 1 + f WHERE a > 40"), static_cast<uint32_t>(kRows - 39));
  // Values left as they were keep their digest.
  EXPECT_EQ(RunSql(database, "UPDATE x SET a = a + 0"), static_cast<uint32_t>(kRows));
  RunSql(database, "COMMIT");
  int a = 0;
  ForEachRecord(database.Directory(), "x", [&](TDataCursor& cursor, uint8_t* record) {
    EXPECT_EQ(GetRecordHash(record), cursor.ComputeRecordHash(record)) << "row " << a;
    bool is_null = false;
    int32_t value = 0;
    cursor.GetField(1, record, is_null, &value);
    EXPECT_EQ(value, ++a + 1);
  });
  EXPECT_EQ(a, kRows);
}

// An UPDATE compares the keys of only the indexes that hold a field it
// assigns. The rows, the counts and the files it leaves (data and index
// bytes) are those the same statements leave when a trigger hook is set,
// under which every index's keys are compared: statements that change the
// primary key, the secondary one, both or neither, in a transaction and
// alone.
TEST(DataChangeExecutor, UpdatesLeaveTheSameFilesWhicheverKeysTheyAssign) {
  const char* const kStatements[] = {
      "UPDATE k SET amount = amount + 1 WHERE id < 40",
      "UPDATE k SET name = 'renamed' WHERE id >= 20 AND id < 30",
      "UPDATE k SET id = id + 1000 WHERE id >= 50 AND id < 55",
      "UPDATE k SET amount = amount - 1, name = 'same' WHERE amount > 70",
      "UPDATE k SET id = id + 2000, amount = 0 WHERE id >= 1000",
      "UPDATE k SET amount = NULL WHERE id < 5",
  };
  struct TOutcome {
    std::vector<uint32_t> counts;
    TRows rows;
    std::string data;
    std::string index;
  };
  auto run = [&](bool every_key_compared, bool in_transaction) {
    const vorlek::testing::TTempFolder folder("update_keys");
    TDataSession& session = Engine().CreateSession();
    TOutcome outcome;
    {
      TDataDirectory& database = session.OpenDatabase("UpdateKeys", folder.Path(), false, false);
      TTableDefinition k;
      k.fields = {DeclaredField(1, "id", kFieldTypeInteger), DeclaredField(2, "name", kFieldTypeString, 12),
                  DeclaredField(3, "amount", kFieldTypeInteger)};
      k.primary_index.key_field_count = 1;
      k.primary_index.key_field_numbers[0] = 1;
      {
        TDataCursor creator(database);
        creator.SetTableName("k");
        creator.SetExclusive(true);
        creator.CreateTable(k, true);
      }
      RunSql(database, "CREATE INDEX ByName ON k (name)");
      for (int i = 0; i < 100; ++i)
        RunSql(database, "INSERT INTO k (id, name, amount) VALUES (" + std::to_string((i * 37) % 100) + ", 'n" +
                             std::to_string(i % 7) + "', " + std::to_string(i) + ")");
      if (every_key_compared) Engine().SetTriggerHook({[](void*, TTriggerKind, TTriggerCursor&, void*) {}, nullptr});
      if (in_transaction) RunSql(database, "START TRANSACTION");
      for (const char* statement : kStatements) outcome.counts.push_back(RunSql(database, statement));
      if (in_transaction) RunSql(database, "COMMIT FLUSH");
      Engine().SetTriggerHook({});
      outcome.rows = ReadRows(database, "k");
    }
    Engine().FreeSession(&session);
    outcome.data = vorlek::testing::ReadWholeFile(folder / "k.dat");
    if (outcome.data.size() > kDataHeaderLastUpdateOffset + 8) outcome.data.replace(kDataHeaderLastUpdateOffset, 8, 8, '\0');
    outcome.index = vorlek::testing::ReadWholeFile(folder / "k.idx");
    return outcome;
  };
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "alone");
    const TOutcome compared = run(true, in_transaction);
    const TOutcome assigned = run(false, in_transaction);
    EXPECT_EQ(assigned.counts, compared.counts);
    EXPECT_EQ(assigned.counts, (std::vector<uint32_t>{40, 10, 5, 29, 5, 5}));
    EXPECT_EQ(assigned.rows, compared.rows);
    EXPECT_FALSE(assigned.data.empty());
    EXPECT_TRUE(assigned.data == compared.data) << "data file";
    EXPECT_FALSE(assigned.index.empty());
    EXPECT_TRUE(assigned.index == compared.index) << "index file";
  }
}

}  // namespace
}  // namespace vorlek::sql_test
