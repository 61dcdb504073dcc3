// Functions that read the table behind a column or a name rather than a
// value: TEXTSEARCH and TEXTOCCURS go through the table's word splitter and
// stop words, LASTAUTOINC and IDENT_CURRENT read the table's counter as it
// stands when the statement runs.
#include <string>
#include <vector>

#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

// Row 1 counts 2 for 'fox' because both "fox" and "Fox" match, so the match ignores case. Row 3
// never set m and counts 0, not NULL.
TEST(TableFunctions, TextSearchUsesTheTablesWordRules) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE doc (id INTEGER, m MEMO, TEXT INDEX (m) STOP WORDS 'the')");
  RunSql(database, "INSERT INTO doc (id, m) VALUES (1, 'the fox and the other Fox')");
  RunSql(database, "INSERT INTO doc (id, m) VALUES (2, 'a hen')");
  RunSql(database, "INSERT INTO doc (id) VALUES (3)");
  EXPECT_EQ(Select(database, "SELECT id, TEXTOCCURS('fox' IN m) FROM doc"),
            (std::vector<std::string>{"1|2", "2|0", "3|0"}));
  EXPECT_EQ(Select(database, "SELECT id FROM doc WHERE TEXTSEARCH('hen' IN m)"), std::vector<std::string>{"2"});
  // The stop word 'the' finds no row, even though row 1 holds it twice.
  EXPECT_EQ(Select(database, "SELECT id FROM doc WHERE TEXTSEARCH('the' IN m)"), std::vector<std::string>{});
}

TEST(TableFunctions, LastAutoIncReadsTheCounterAtEachExecution) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE items (id AUTOINC, x INTEGER)");
  RunSql(database, "INSERT INTO items (x) VALUES (10)");
  RunSql(database, "INSERT INTO items (x) VALUES (20)");
  // Table u is still empty here, so no row comes back. The function yields one value per row of
  // the FROM table, not one per statement.
  EXPECT_EQ(Select(database, "SELECT LASTAUTOINC('items') FROM u"), std::vector<std::string>{});
  RunSql(database, "INSERT INTO u (a) VALUES (1)");
  // After the two inserts into items, the counter stands at 2, and both functions read that same
  // value.
  EXPECT_EQ(Select(database, "SELECT LASTAUTOINC('items'), IDENT_CURRENT('items') FROM u"),
            std::vector<std::string>{"2|2"});

  TQueryStatement statement(database.Directory());
  statement.Prepare("SELECT LASTAUTOINC('items') FROM u");
  TDataCursor* result = nullptr;
  std::string plan;
  // The counter is read at each execution, not fixed at Prepare. The same prepared statement run
  // around another insert gives 2 before it and 3 after it.
  statement.Execute(result, {}, {}, nullptr, false, plan);
  EXPECT_EQ(AnswerRows(statement, *result), std::vector<std::string>{"2"});
  RunSql(database, "INSERT INTO items (x) VALUES (30)");
  statement.Execute(result, {}, {}, nullptr, false, plan);
  EXPECT_EQ(AnswerRows(statement, *result), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

TEST(DecimalValues, LiteralsAndArithmeticStoreIntoDecimalColumns) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE money (id INTEGER, d DECIMAL(10, 2))");
  RunSql(database, "INSERT INTO money (id, d) VALUES (1, 1.25)");
  RunSql(database, "INSERT INTO money (id, d) VALUES (2, 3)");
  // Row 2 was stored from the integer literal 3, and d * 2 shows as 6 without decimals. Row 1's
  // 1.25 keeps its two places.
  RunSql(database, "UPDATE money SET d = d * 2 WHERE id = 2");
  EXPECT_EQ(Select(database, "SELECT id, d FROM money"), (std::vector<std::string>{"1|1.25", "2|6"}));
}

}  // namespace
}  // namespace vorlek::sql_test
