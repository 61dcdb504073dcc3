// A sub-query's walk replayed from a kept record hands the answered column
// of each accepted row straight to the values its IN test looks through:
// the tests decide as a statement made afresh decides, whichever whole
// number the column holds, with NULLs among its rows, for IN and for NOT IN
// where the outer walk tests every row (nothing passed over untested).
#include <string>
#include <vector>

#include "engine/sql/tests/sql_test_fixture.h"
#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

constexpr int kRows = 180;

// a INTEGER (primary key), s SMALLINT, big LARGEINT, notes MEMO; every
// third row's notes hold "term", every seventh row's s and every fifth
// row's big are NULL; the rows are stored out of key order (rows: not a
// multiple of 7).
void CreateNumbersTable(TSQLTestDatabase& database, int rows = kRows) {
  TTableDefinition definition;
  definition.fields = {DeclaredField(1, "a", kFieldTypeInteger), DeclaredField(2, "s", kFieldTypeSmallInt),
                       DeclaredField(3, "big", kFieldTypeLargeInt), DeclaredField(4, "notes", kFieldTypeBlob)};
  definition.fields[3].subtype = kFieldSubtypeMemo;
  definition.primary_index.key_field_count = 1;
  definition.primary_index.key_field_numbers[0] = 1;
  database.CreateTable("n", definition);
  for (int i = 0; i < rows; ++i) {
    const int a = (i * 7) % rows + 1;
    const std::string s = a % 7 == 0 ? "NULL" : std::to_string(-(a * 3));
    const std::string big = a % 5 == 0 ? "NULL" : std::to_string(int64_t{5000000000} + a * 11);
    RunSql(database, "INSERT INTO n (a, s, big, notes) VALUES (" + std::to_string(a) + ", " + s + ", " + big +
                         ", 'n" + std::to_string(a) + (a % 3 == 0 ? " term" : "") + "')");
  }
}

TEST(ReplayedAnswerValues, InTestsDecideAsOnAStatementMadeAfresh) {
  TSQLTestDatabase database;
  CreateNumbersTable(database);
  struct TShape {
    const char* name;
    std::string (*sql)(const std::string& column, int top);
  };
  const TShape shapes[] = {
      {"IN", [](const std::string& column, int top) {
         return "SELECT a FROM n WHERE notes LIKE '%term%' AND " + column + " IN (SELECT " + column +
                " FROM n WHERE notes LIKE '%term%' TOP " + std::to_string(top) + ")";
       }},
      {"NOT IN over every row", [](const std::string& column, int top) {
         return "SELECT a FROM n WHERE " + column + " NOT IN (SELECT " + column +
                " FROM n WHERE notes LIKE '%term%' TOP " + std::to_string(top) + ") TOP 40";
       }},
  };
  const std::vector<int> tops = {10, 10, 25, 15, 40, 40, 80};  // one statement's pages in turn
  for (const TShape& shape : shapes) {
    for (const std::string column : {"a", "s", "big"}) {
      TQueryStatement statement(database.Directory());
      for (const int top : tops) {
        const std::string sql = shape.sql(column, top);
        SCOPED_TRACE(std::string(shape.name) + ": " + sql);
        const std::vector<std::string> fresh = Select(database, sql);
        EXPECT_FALSE(fresh.empty());
        EXPECT_EQ(Select(statement, sql), fresh);
      }
    }
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// A replayed walk takes the answered slots in runs between two progress
// reports. A handler that changes the table at a report is the one thing
// that can run in between: the rows after the change are read again, so the
// rows changed ahead of the walk give their new values, as they do to the
// walk of a statement made afresh.
TEST(ReplayedAnswerValues, AChangeMadeAtAProgressReportIsSeenByTheRestOfTheReplay) {
  TSQLTestDatabase database;
  // Enough rows that a percentage spans several accepted rows.
  constexpr int kManyRows = 1000;
  CreateNumbersTable(database, kManyRows);
  struct TChange {
    TSQLTestDatabase* database = nullptr;
    uint16_t at_percent = 0;
    // The rows changed, well past those either walk read: each answered row
    // takes the s of the row before it, which the NOT IN then turns away.
    std::string rows_ahead;
    bool made = false;
  };
  const auto run = [&](TQueryStatement& statement, const std::string& sql, uint16_t at_percent) {
    TChange change{&database, at_percent,
                   "notes LIKE '%term%' AND a > " + std::to_string((at_percent + 20) * kManyRows / 100)};
    statement.SetQueryProgressEvent({[](void* data, uint16_t percent, bool&) {
                                       auto& seen = *static_cast<TChange*>(data);
                                       if (seen.made || percent < seen.at_percent) return;
                                       seen.made = true;
                                       RunSql(*seen.database, "UPDATE n SET s = s + 3 WHERE " + seen.rows_ahead);
                                     },
                                     &change});
    std::vector<std::string> rows = Select(statement, sql);
    statement.SetQueryProgressEvent({});
    if (change.made) RunSql(database, "UPDATE n SET s = s - 3 WHERE " + change.rows_ahead);
    return rows;
  };
  const std::string sql = "SELECT a FROM n WHERE s NOT IN (SELECT s FROM n WHERE notes LIKE '%term%')";
  // The change falls on a row counted as read or as done, before a run or
  // inside a row taken alone, as the steps and the percentage place it.
  for (const uint16_t steps : {20, 13, 7}) {
    database.Session().SetProgressSteps(steps);
    for (const uint16_t at_percent : {20, 40, 60}) {
      SCOPED_TRACE("every " + std::to_string(steps) + " %, changed at " + std::to_string(at_percent) + " %");
      TQueryStatement fresh(database.Directory());
      const std::vector<std::string> expected = run(fresh, sql, at_percent);
      TQueryStatement paging(database.Directory());
      const std::vector<std::string> unchanged = run(paging, sql, 101);
      EXPECT_NE(unchanged, expected);
      EXPECT_EQ(run(paging, sql, at_percent), expected);
    }
  }
}

}  // namespace
}  // namespace vorlek::sql_test
