// The statement scanner as a table: SQL text -> processed statements, their
// parameters and the line and column at which each starts.
#include "engine/components/statement_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlek {
namespace {

// One expected statement. text is the statement after scanning, with each ":name" replaced by "?".
// params lists the names in order, duplicates kept. line and column are 1-based and mark where the
// statement starts.
struct TExpected {
  std::string text;
  std::vector<std::string> params;
  int32_t line;
  int32_t column;
};

struct TCase {
  const char* what;
  std::string sql;
  std::vector<TExpected> statements;
};

TEST(StatementScanner, Table) {
  // The rows show these rules. The separating ';' is dropped, while blanks and comments after it
  // stay with the statement before it: "SELECT 1; SELECT 2" gives "SELECT 1 " and a second
  // statement at column 11. ";;" gives an empty statement. Empty text still gives one statement. A
  // colon without a name becomes "?" with no entry in params.
  const TCase cases[] = {
      {"one statement", "SELECT a FROM t", {{"SELECT a FROM t", {}, 1, 1}}},
      {"two statements", "SELECT 1; SELECT 2", {{"SELECT 1 ", {}, 1, 1}, {"SELECT 2", {}, 1, 11}}},
      {"; in literals",
       "SELECT ';' FROM t; SELECT \"a;b\" FROM u",
       {{"SELECT ';' FROM t ", {}, 1, 1}, {"SELECT \"a;b\" FROM u", {}, 1, 20}}},
      {"doubled quotes stay inside", "SELECT 'it''s;' FROM t", {{"SELECT 'it''s;' FROM t", {}, 1, 1}}},
      {"; in brackets", "SELECT [a;b] FROM [t;u]", {{"SELECT [a;b] FROM [t;u]", {}, 1, 1}}},
      {"; in comments",
       "SELECT 1 -- a;b\nFROM t; /* x;y */ SELECT 2",
       {{"SELECT 1 -- a;b\nFROM t /* x;y */ ", {}, 1, 1}, {"SELECT 2", {}, 2, 19}}},
      {"unterminated block comment", "SELECT 1 /* ; ", {{"SELECT 1 /* ; ", {}, 1, 1}}},
      {"parameter forms",
       "INSERT INTO t VALUES (:a, :\"b c\", :[d;e], :A_1, :a)",
       {{"INSERT INTO t VALUES (?, ?, ?, ?, ?)", {"a", "b c", "d;e", "A_1", "a"}, 1, 1}}},
      {"doubled quote in a quoted name", "SELECT :\"x\"\"y\"", {{"SELECT ?", {"x\"y"}, 1, 1}}},
      {"colon without a name", "SELECT a : b, ::c", {{"SELECT a ? b, ??", {"c"}, 1, 1}}},
      {"colon inside a literal", "SELECT ':a', \":b\" FROM t WHERE x = :x",
       {{"SELECT ':a', \":b\" FROM t WHERE x = ?", {"x"}, 1, 1}}},
      {"colon inside a comment", "SELECT 1 -- :a\n/* :b */", {{"SELECT 1 -- :a\n/* :b */", {}, 1, 1}}},
      {"trailing comment", "SELECT 1; -- done", {{"SELECT 1 -- done", {}, 1, 1}}},
      {"trailing block comment and blanks", "SELECT 1;\n/* end */ \n", {{"SELECT 1\n/* end */ \n", {}, 1, 1}}},
      {"line breaks LF, CR LF and CR",
       "SELECT 1;\r\nSELECT 2;\rSELECT\n  :p",
       {{"SELECT 1\r\n", {}, 1, 1}, {"SELECT 2\r", {}, 2, 1}, {"SELECT\n  ?", {"p"}, 3, 1}}},
      {"columns after a line break", "SELECT 1\n  ; SELECT 2", {{"SELECT 1\n   ", {}, 1, 1}, {"SELECT 2", {}, 2, 5}}},
      {"empty statement between", "SELECT 1;;SELECT 2", {{"SELECT 1", {}, 1, 1}, {"", {}, 1, 10}, {"SELECT 2", {}, 1, 11}}},
      {"empty text", "", {{"", {}, 1, 1}}},
      {"only a comment", "-- nothing", {{"-- nothing", {}, 1, 1}}},
      {"unterminated literal", "SELECT 'a;b", {{"SELECT 'a;b", {}, 1, 1}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TScannedStatement> statements = ScanStatements(c.sql);
    // ASSERT stops the case when the counts differ, so indexing c.statements[i] stays in range.
    ASSERT_EQ(statements.size(), c.statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(statements[i].text, c.statements[i].text);
      EXPECT_EQ(statements[i].params, c.statements[i].params);
      EXPECT_EQ(statements[i].line, c.statements[i].line);
      EXPECT_EQ(statements[i].column, c.statements[i].column);
    }
  }
}

TEST(StatementScanner, PositionMovesPastEachStatement) {
  const std::string sql = "SELECT 1;\n  SELECT 2";
  TScanPosition position;
  ScanStatement(sql, position);
  EXPECT_EQ(position, (TScanPosition{.offset = 12, .line = 2, .column = 3}));
  const TScannedStatement second = ScanStatement(sql, position);
  EXPECT_EQ(second.line, 2);
  EXPECT_EQ(second.column, 3);
  // "SELECT 2" is 8 characters, so the second scan ends at the end of the text, at column 3 + 8 =
  // 11.
  EXPECT_EQ(position, (TScanPosition{.offset = sql.size(), .line = 2, .column = 11}));
  // Scanning again from a saved position gives the same statement.
  TScanPosition saved{.offset = 12, .line = 2, .column = 3};
  EXPECT_EQ(ScanStatement(sql, saved).text, "SELECT 2");
}

}  // namespace
}  // namespace vorlek
