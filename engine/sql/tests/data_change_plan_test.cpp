// The plans of INSERT ... SELECT, UPDATE and DELETE: the tables involved and
// the WHERE section, whose parts an index serves becoming filters on the
// target's cursor and the rest row-by-row tests; the rows changed are the
// same either way.
#include <regex>
#include <string>
#include <vector>

#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

using TRows = std::vector<std::vector<std::string>>;

// Plan lines split at CR LF, the footer's time and the byte costs masked.
std::vector<std::string> PlanOf(TSQLTestDatabase& database, const std::string& sql, uint32_t& rows_affected) {
  TQueryStatement statement(database.Directory());
  statement.Prepare(sql);
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, true, plan);
  rows_affected = statement.Query()->rows_affected;
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = plan.find("\r\n", start);
    lines.push_back(plan.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  static const std::regex cost(R"(costs [0-9]+ bytes)");
  for (auto& line : lines) {
    if (line.starts_with(">>>>> ")) line = line.substr(0, line.find(" in ")) + " in (seconds)";
    line = std::regex_replace(line, cost, "costs (n) bytes");
  }
  return lines;
}

void ExpectPlan(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i)
    EXPECT_EQ(i < lines.size() ? lines[i] : "(none)", i < expected.size() ? expected[i] : "(none)") << "line " << i;
}

const std::string kRuleEq(80, '=');
const std::string kRuleDash(80, '-');

class DataChangePlans : public ::testing::Test {
 protected:
  DataChangePlans() {
    // p (a INTEGER primary key, c VARCHAR(10)).
    for (int i = 1; i <= 6; ++i)
      RunSql(database_, "INSERT INTO p VALUES (" + std::to_string(i) + ", '" + (i % 2 == 0 ? "even" : "odd") + "')");
  }
  TSQLTestDatabase database_;
};

// Header, tables involved and the WHERE section of a one-table statement
// over p, then the footer.
std::vector<std::string> OneTablePlan(const std::string& sql, int table_rows, const std::string& condition,
                                      const std::vector<std::string>& verdict, uint32_t rows) {
  std::vector<std::string> lines = {kRuleEq, "SQL statement (Executed with 4.22 Build 1)", kRuleEq, "", sql, "",
                                    "Tables Involved", "---------------", "",
                                    "p (p) table opened shared, has " + std::to_string(table_rows) + " rows", "",
                                    "WHERE Clause Execution", "----------------------", "", "The expression:", "",
                                    condition, ""};
  lines.insert(lines.end(), verdict.begin(), verdict.end());
  for (const std::string& line : {std::string(""), kRuleEq, ">>>>> " + std::to_string(rows) + " rows affected in (seconds)",
                                  kRuleEq})
    lines.push_back(line);
  return lines;
}

TEST_F(DataChangePlans, UpdateAndDeleteDistributeTheirWhere) {
  struct TCase {
    std::string sql;
    std::string condition;
    std::vector<std::string> verdict;
    uint32_t rows;
    TRows after;
  };
  const std::vector<TCase> cases = {
      {"UPDATE p SET c = 'big' WHERE a >= 3 AND c <> 'odd'",
       "a >= 3 AND c <> 'odd'",
       {"is PARTIALLY-OPTIMIZED, covers 4 rows or index keys, costs (n) bytes, and will",
        "be applied to the p table (p) before any joins"},
       2,
       {{"1", "odd"}, {"2", "even"}, {"3", "odd"}, {"4", "big"}, {"5", "odd"}, {"6", "big"}}},
      {"DELETE FROM p WHERE a = 2",
       "a = 2",
       {"is OPTIMIZED, covers 1 rows or index keys, costs (n) bytes, and will be applied",
        "to the p table (p) before any joins"},
       1,
       {{"1", "odd"}, {"3", "odd"}, {"4", "even"}, {"5", "odd"}, {"6", "even"}}},
      // Primary-key values change: each record is changed once all the same
      // (rows are read back in physical order).
      {"UPDATE p SET a = a + 10 WHERE a <= 2",
       "a <= 2",
       {"is OPTIMIZED, covers 2 rows or index keys, costs (n) bytes, and will be applied",
        "to the p table (p) before any joins"},
       2,
       {{"11", "odd"}, {"12", "even"}, {"3", "odd"}, {"4", "even"}, {"5", "odd"}, {"6", "even"}}},
      {"DELETE FROM p WHERE c = 'odd'",
       "c = 'odd'",
       {"is UN-OPTIMIZED and will be applied to each candidate row in the p table (p) as",
        "the result set is generated"},
       3,
       {{"2", "even"}, {"4", "even"}, {"6", "even"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    TSQLTestDatabase database;
    for (int i = 1; i <= 6; ++i)
      RunSql(database, "INSERT INTO p VALUES (" + std::to_string(i) + ", '" + (i % 2 == 0 ? "even" : "odd") + "')");
    uint32_t rows = 0;
    ExpectPlan(PlanOf(database, c.sql, rows), OneTablePlan(c.sql, 6, c.condition, c.verdict, c.rows));
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(ReadRows(database, "p"), c.after);
  }
}

TEST_F(DataChangePlans, InsertSelectListsItsTargetAfterTheSubQuery) {
  uint32_t rows = 0;
  const std::vector<std::string> expected = {
      kRuleEq, "SQL statement (Executed with 4.22 Build 1)", kRuleEq, "",
      "INSERT INTO u SELECT * FROM p WHERE a < 3", "",
      kRuleDash, "Sub-query", kRuleDash, "",
      "SELECT * FROM p WHERE a < 3", "",
      "Tables Involved", "---------------", "",
      "p (p) table opened shared, has 6 rows", "",
      "Result Set Generation", "---------------------", "",
      "Result set will be canned", "",
      "Result set will consist of one or more rows", "",
      "WHERE Clause Execution", "----------------------", "",
      "The expression:", "",
      "a < 3", "",
      "is OPTIMIZED, covers 2 rows or index keys, costs (n) bytes, and will be applied",
      "to the p table (p) before any joins", "",
      kRuleDash, "",
      "Tables Involved", "---------------", "",
      "u (u) table opened shared, has 0 rows", "",
      kRuleEq, ">>>>> 2 rows affected in (seconds)", kRuleEq,
  };
  ExpectPlan(PlanOf(database_, "INSERT INTO u SELECT * FROM p WHERE a < 3", rows), expected);
  EXPECT_EQ(ReadRows(database_, "u"), (TRows{{"1", "odd"}, {"2", "even"}}));
}

}  // namespace
}  // namespace vorlek::sql_test
