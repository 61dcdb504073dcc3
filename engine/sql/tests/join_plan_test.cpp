// Joins: the plan text of WHERE distribution, join ordering and the join
// step, and the rows of joins whose tables are read through their indexes.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "engine/sql/tests/sql_test_fixture.h"

namespace vorlek::sql_test {
namespace {

// orders (id, cust, qty) 12 rows, indexed on cust; custs (id, region) 6
// rows, indexed on id and region; regions (id, name) 3 rows, indexed on id.
class JoinPlans : public ::testing::Test {
 protected:
  // Each table gets a one-field index on each key column used in the tests. For i = 1..12, orders
  // gets cust = i % 6 + 1 and qty = i * 10, so order 1 has cust 2 and qty 10, and order 6 has cust
  // 1. custs gets region = i % 3 + 1, so customers 2 and 5 are in region 3. Every expected row
  // below follows from these formulas.
  JoinPlans() {
    TTableDefinition orders;
    orders.fields = {DeclaredField(1, "id", kFieldTypeInteger), DeclaredField(2, "cust", kFieldTypeInteger),
                     DeclaredField(3, "qty", kFieldTypeInteger)};
    orders.secondary_indexes = {Index("ByCust", 2)};
    database_.CreateTable("orders", orders);
    TTableDefinition custs;
    custs.fields = {DeclaredField(1, "id", kFieldTypeInteger), DeclaredField(2, "region", kFieldTypeInteger)};
    custs.secondary_indexes = {Index("ById", 1), Index("ByRegion", 2)};
    database_.CreateTable("custs", custs);
    TTableDefinition regions;
    // The 10 is passed with the string field; the region names are at most five characters.
    regions.fields = {DeclaredField(1, "id", kFieldTypeInteger), DeclaredField(2, "name", kFieldTypeString, 10)};
    regions.secondary_indexes = {Index("ById", 1)};
    database_.CreateTable("regions", regions);
    for (int i = 1; i <= 12; ++i)
      Exec("INSERT INTO orders VALUES (" + std::to_string(i) + ", " + std::to_string(i % 6 + 1) + ", " +
           std::to_string(i * 10) + ")");
    for (int i = 1; i <= 6; ++i)
      Exec("INSERT INTO custs VALUES (" + std::to_string(i) + ", " + std::to_string(i % 3 + 1) + ")");
    Exec("INSERT INTO regions VALUES (1, 'north')");
    Exec("INSERT INTO regions VALUES (2, 'south')");
    Exec("INSERT INTO regions VALUES (3, 'west')");
  }

  // Builds a descriptor whose single key field is given by the number passed to DeclaredField,
  // e.g. 2 for custs.region.
  static TIndexDesc Index(const char* name, uint16_t field) {
    TIndexDesc index;
    index.name = name;
    index.key_field_count = 1;
    index.key_field_numbers[0] = field;
    return index;
  }

  // Runs a statement for its effect only: no plan is asked for and any answer cursor is ignored.
  void Exec(const std::string& sql) {
    TQueryStatement statement(database_.Directory());
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
  }

  // The plan's lines, the footer's time masked, and the answer's rows.
  std::vector<std::string> Plan(const std::string& sql, std::vector<std::string>* rows = nullptr) {
    // Asks for the plan (the true argument) and splits it on "\r\n"; text after the last separator
    // becomes the last line, even when it is empty. The footer line ">>>>> 4 rows affected in 0.01
    // seconds" is cut at " in " to ">>>>> 4 rows affected in (seconds)". Every "cost 123 bytes" or
    // "costs 123 bytes" becomes "(n) bytes", keeping the s. rows is filled only when a caller
    // passes it and a cursor came back.
    TQueryStatement statement(database_.Directory());
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, true, plan);
    if (rows != nullptr && result != nullptr) *rows = AnswerRows(statement, *result);
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
      const size_t end = plan.find("\r\n", start);
      lines.push_back(plan.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      // Skips the two characters of the separator.
      start = end + 2;
    }
    // Times and byte costs vary with the build; counts of rows do not.
    static const std::regex cost(R"(cost(s?) [0-9]+ bytes)");
    for (auto& line : lines) {
      // Only the footer starts with ">>>>> ", so no other line loses text after " in ".
      if (line.starts_with(">>>>> ")) line = line.substr(0, line.find(" in ")) + " in (seconds)";
      line = std::regex_replace(line, cost, "cost$1 (n) bytes");
    }
    return lines;
  }

  // Every statement of a test runs on this one database, so rows inserted or deleted by a test
  // stay for its later statements.
  TSQLTestDatabase database_;
};

// The 80-character rules that frame the statement header (=) and each sub-query block (-).
const std::string kRuleEq(80, '=');
const std::string kRuleDash(80, '-');

// Compares line by line up to the longer of the two lists, filling the shorter with "(none)". A
// missing or extra line then fails at its index instead of hiding the lines after it.
void ExpectPlan(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i)
    EXPECT_EQ(i < lines.size() ? lines[i] : "(none)", i < expected.size() ? expected[i] : "(none)") << "line " << i;
}

// The WHERE comparisons of two tables become joins; the table whose own
// condition an index serves leaves one row, so it becomes the driver and
// the chain is turned about: every join still reads through an index.
TEST_F(JoinPlans, ThreeTableJoinTakesTheFilteredTableAsDriver) {
  // regions.id = 3 keeps 1 of 3 regions rows, so regions drives. Customers with region 3 (ids 2
  // and 5) are found through ByRegion, and their orders (1, 7 with cust 2; 4, 10 with cust 5)
  // through ByCust. The declared order still appears first, under Join Ordering.
  const std::vector<std::string> expected = {
      kRuleEq,
      "SQL statement (Executed with 4.22 Build 1)",
      kRuleEq,
      "",
      "SELECT orders.id, regions.name FROM orders, custs, regions WHERE orders.cust =",
      "custs.id AND custs.region = regions.id AND regions.id = 3 ORDER BY orders.id",
      "",
      "Tables Involved",
      "---------------",
      "",
      "orders (orders) table opened shared, has 12 rows",
      "custs (custs) table opened shared, has 6 rows",
      "regions (regions) table opened shared, has 3 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "Result set will be ordered by the following column(s) using a case-sensitive",
      "temporary index:",
      "",
      "id ASC",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "The expression:",
      "",
      "regions.id = 3",
      "",
      "is OPTIMIZED, covers 1 rows or index keys, costs (n) bytes, and will be applied",
      "to the regions table (regions) before any joins",
      "",
      "Join Ordering",
      "-------------",
      "",
      "The driver table is the orders table (orders)",
      "",
      "The orders table (orders) is joined to the custs table (custs) with the INNER",
      "JOIN expression:",
      "",
      "orders.cust = custs.id",
      "",
      "The custs table (custs) is joined to the regions table (regions) with the INNER",
      "JOIN expression:",
      "",
      "custs.region = regions.id",
      "",
      "Optimizer will attempt to re-order the joins to a more optimal order",
      "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the",
      "optimizer to leave the joins in their declared order",
      "",
      "Optimized Join Ordering",
      "-----------------------",
      "",
      "The driver table is the regions table (regions)",
      "",
      "The regions table (regions) is joined to the custs table (custs) with the INNER",
      "JOIN expression:",
      "",
      "custs.region = regions.id",
      "",
      "The custs table (custs) is joined to the orders table (orders) with the INNER",
      "JOIN expression:",
      "",
      "orders.cust = custs.id",
      "",
      "Join Execution",
      "--------------",
      "",
      "Costs ARE NOT being taken into account when executing this join",
      "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the",
      "optimizer to consider costs when optimizing this join",
      "",
      "The expression:",
      "",
      "custs.region = regions.id",
      "",
      "is OPTIMIZED",
      "",
      "The expression:",
      "",
      "orders.cust = custs.id",
      "",
      "is OPTIMIZED",
      "",
      kRuleEq,
      ">>>>> 4 rows affected in (seconds)",
      kRuleEq,
  };
  // The rows must match the four orders traced above, whatever order the plan chose.
  std::vector<std::string> rows;
  ExpectPlan(Plan("SELECT orders.id, regions.name FROM orders, custs, regions WHERE orders.cust = custs.id AND "
                  "custs.region = regions.id AND regions.id = 3 ORDER BY orders.id",
                  &rows),
             expected);
  EXPECT_EQ(rows, (std::vector<std::string>{"1|west", "4|west", "7|west", "10|west"}));
}

// The same statement in its declared order: each joined table is read
// through its index with the source row's value folded in.
TEST_F(JoinPlans, NoJoinOptimizeKeepsTheDeclaredOrder) {
  // With NOJOINOPTIMIZE the plan keeps orders as driver, and Join Execution lists orders.cust =
  // custs.id first. The answer must equal that of the reordered plan.
  const std::vector<std::string> expected = {
      kRuleEq,
      "SQL statement (Executed with 4.22 Build 1)",
      kRuleEq,
      "",
      "SELECT orders.id, regions.name FROM orders, custs, regions WHERE orders.cust =",
      "custs.id AND custs.region = regions.id AND regions.id = 3 ORDER BY orders.id",
      "NOJOINOPTIMIZE",
      "",
      "Tables Involved",
      "---------------",
      "",
      "orders (orders) table opened shared, has 12 rows",
      "custs (custs) table opened shared, has 6 rows",
      "regions (regions) table opened shared, has 3 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "Result set will be ordered by the following column(s) using a case-sensitive",
      "temporary index:",
      "",
      "id ASC",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "The expression:",
      "",
      "regions.id = 3",
      "",
      "is OPTIMIZED, covers 1 rows or index keys, costs (n) bytes, and will be applied",
      "to the regions table (regions) before any joins",
      "",
      "Join Ordering",
      "-------------",
      "",
      "The driver table is the orders table (orders)",
      "",
      "The orders table (orders) is joined to the custs table (custs) with the INNER",
      "JOIN expression:",
      "",
      "orders.cust = custs.id",
      "",
      "The custs table (custs) is joined to the regions table (regions) with the INNER",
      "JOIN expression:",
      "",
      "custs.region = regions.id",
      "",
      "The joins have not been attempted to be optimized due to the inclusion of the",
      "NOJOINOPTIMIZE clause",
      "",
      "Join Execution",
      "--------------",
      "",
      "Costs ARE NOT being taken into account when executing this join",
      "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the",
      "optimizer to consider costs when optimizing this join",
      "",
      "The expression:",
      "",
      "orders.cust = custs.id",
      "",
      "is OPTIMIZED",
      "",
      "The expression:",
      "",
      "custs.region = regions.id",
      "",
      "is OPTIMIZED",
      "",
      kRuleEq,
      ">>>>> 4 rows affected in (seconds)",
      kRuleEq,
  };
  std::vector<std::string> rows;
  ExpectPlan(Plan("SELECT orders.id, regions.name FROM orders, custs, regions WHERE orders.cust = custs.id AND "
                  "custs.region = regions.id AND regions.id = 3 ORDER BY orders.id NOJOINOPTIMIZE",
                  &rows),
             expected);
  EXPECT_EQ(rows, (std::vector<std::string>{"1|west", "4|west", "7|west", "10|west"}));
}

// One statement, every place a WHERE conjunct can go: an indexed term
// becomes a filter before the joins, an unindexed one costlier than it is
// tested row by row, a comparison of two tables is the join, and terms over
// both tables (o.id = c.id + 5 is computed, so no join) the scan expression.
TEST_F(JoinPlans, WhereConditionsGoToJoinsFiltersAndTheScanExpression) {
  // c.region = 2 covers customers 1 and 4 (2 rows) through ByRegion. Their orders are 6 and 12
  // (cust 1) and 3 and 9 (cust 4). qty > 50 drops order 3 (qty 30). o.id = c.id + 5 then keeps 6 =
  // 1 + 5 and 9 = 4 + 5, while 12 ≠ 6. o.qty > 50 has no index on orders, so it is tested on the
  // candidate orders rows after the join.
  const std::vector<std::string> expected = {
      kRuleEq,
      "SQL statement (Executed with 4.22 Build 1)",
      kRuleEq,
      "",
      "SELECT o.id, c.id FROM orders o, custs c WHERE c.region = 2 AND o.qty > 50 AND",
      "o.cust = c.id AND o.qty + c.id > 3 AND o.id = c.id + 5 ORDER BY o.id",
      "",
      "Tables Involved",
      "---------------",
      "",
      "orders (o) table opened shared, has 12 rows",
      "custs (c) table opened shared, has 6 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "Result set will be ordered by the following column(s) using a case-sensitive",
      "temporary index:",
      "",
      "id ASC",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "The expression:",
      "",
      "c.region = 2",
      "",
      "is OPTIMIZED, covers 2 rows or index keys, costs (n) bytes, and will be applied",
      "to the custs table (c) before any joins",
      "",
      "Join Ordering",
      "-------------",
      "",
      "The driver table is the orders table (o)",
      "",
      "The orders table (o) is joined to the custs table (c) with the INNER JOIN",
      "expression:",
      "",
      "o.cust = c.id",
      "",
      "Optimizer will attempt to re-order the joins to a more optimal order",
      "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the",
      "optimizer to leave the joins in their declared order",
      "",
      "Optimized Join Ordering",
      "-----------------------",
      "",
      "The driver table is the custs table (c)",
      "",
      "The custs table (c) is joined to the orders table (o) with the INNER JOIN",
      "expression:",
      "",
      "o.cust = c.id",
      "",
      "The expression:",
      "",
      "o.qty > 50",
      "",
      "is UN-OPTIMIZED and will be applied to each candidate row in the orders table",
      "(o) as the result set is generated",
      "",
      "Scan Expression Execution",
      "-------------------------",
      "",
      "The expression:",
      "",
      "o.qty + c.id > 3 AND o.id = c.id + 5",
      "",
      "is UN-OPTIMIZED and will be applied to each candidate row in the result set as",
      "the result set is generated",
      "",
      "Join Execution",
      "--------------",
      "",
      "Costs ARE NOT being taken into account when executing this join",
      "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the",
      "optimizer to consider costs when optimizing this join",
      "",
      "The expression:",
      "",
      "o.cust = c.id",
      "",
      "is OPTIMIZED",
      "",
      kRuleEq,
      ">>>>> 2 rows affected in (seconds)",
      kRuleEq,
  };
  std::vector<std::string> rows;
  ExpectPlan(Plan("SELECT o.id, c.id FROM orders o, custs c WHERE c.region = 2 AND o.qty > 50 AND o.cust = c.id AND "
                  "o.qty + c.id > 3 AND o.id = c.id + 5 ORDER BY o.id",
                  &rows),
             expected);
  EXPECT_EQ(rows, (std::vector<std::string>{"6|1", "9|4"}));
}

// A condition on the target of a LEFT OUTER join is tested on the joined
// rows; without joins before it, an unindexed term still becomes a filter
// (no optimised filter was placed to weigh it against).
TEST_F(JoinPlans, AConditionOnAnOuterJoinTargetIsTestedOnTheJoinedRow) {
  // o.id < 5 keeps orders 1 to 4, with customers 2, 3, 4 and 5 in regions 3, 1, 2 and 3. Only
  // order 3 (customer 4) then passes c.region = 2. The WHERE test runs after the outer join, so
  // unmatched orders become NULL-extended rows and then fail it instead of being kept. The plan
  // says o.id < 5 covers all 12 rows, since no index serves it.
  const std::vector<std::string> expected = {
      kRuleEq,
      "SQL statement (Executed with 4.22 Build 1)",
      kRuleEq,
      "",
      "SELECT o.id, c.region FROM orders o LEFT OUTER JOIN custs c ON o.cust = c.id",
      "WHERE c.region = 2 AND o.id < 5",
      "",
      "Tables Involved",
      "---------------",
      "",
      "orders (o) table opened shared, has 12 rows",
      "custs (c) table opened shared, has 6 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "The expression:",
      "",
      "c.region = 2",
      "",
      "will be applied to each candidate row in the result set as the result set is",
      "generated due to the custs table (c) being the target of an OUTER join",
      "",
      "Join Ordering",
      "-------------",
      "",
      "The driver table is the orders table (o)",
      "",
      "The orders table (o) is joined to the custs table (c) with the LEFT OUTER JOIN",
      "expression:",
      "",
      "o.cust = c.id",
      "",
      "Optimizer will attempt to re-order the joins to a more optimal order",
      "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the",
      "optimizer to leave the joins in their declared order",
      "",
      "The joins are already in optimal order and cannot be optimized any further",
      "",
      "The expression:",
      "",
      "o.id < 5",
      "",
      "is UN-OPTIMIZED, covers 12 rows or index keys, costs (n) bytes, and will be",
      "applied to the orders table (o) before any joins",
      "",
      "Join Execution",
      "--------------",
      "",
      "Costs ARE NOT being taken into account when executing this join",
      "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the",
      "optimizer to consider costs when optimizing this join",
      "",
      "The expression:",
      "",
      "o.cust = c.id",
      "",
      "is OPTIMIZED",
      "",
      kRuleEq,
      ">>>>> 1 rows affected in (seconds)",
      kRuleEq,
  };
  std::vector<std::string> rows;
  ExpectPlan(Plan("SELECT o.id, c.region FROM orders o LEFT OUTER JOIN custs c ON o.cust = c.id WHERE c.region = 2 AND "
                  "o.id < 5",
                  &rows),
             expected);
  EXPECT_EQ(rows, (std::vector<std::string>{"3|2"}));
}

// The sub-query's block, between rules of "-", comes before the tables of
// the statement that uses it.
TEST_F(JoinPlans, AnInSubQueryWritesItsBlockFirst) {
  // The sub-query picks customers 2 and 5 (region 3). Their orders are 1, 4, 7 and 10, and qty >
  // 20 drops order 1 (qty 10), leaving 4, 7 and 10. The whole IN condition is tested row by row on
  // orders, while the sub-query's own WHERE uses ByRegion.
  const std::vector<std::string> expected = {
      kRuleEq,
      "SQL statement (Executed with 4.22 Build 1)",
      kRuleEq,
      "",
      "SELECT id FROM orders WHERE cust IN (SELECT id FROM custs WHERE region = 3) AND",
      "qty > 20 ORDER BY id",
      "",
      kRuleDash,
      "Sub-query",
      kRuleDash,
      "",
      "SELECT id FROM custs WHERE region = 3",
      "",
      "Tables Involved",
      "---------------",
      "",
      "custs (custs) table opened shared, has 6 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "Result set will be ordered by the following column(s) using a case-sensitive",
      "temporary index:",
      "",
      "id ASC",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "The expression:",
      "",
      "region = 3",
      "",
      "is OPTIMIZED, covers 2 rows or index keys, costs (n) bytes, and will be applied",
      "to the custs table (custs) before any joins",
      "",
      kRuleDash,
      "",
      "Tables Involved",
      "---------------",
      "",
      "orders (orders) table opened shared, has 12 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "Result set will be ordered by the following column(s) using a case-sensitive",
      "temporary index:",
      "",
      "id ASC",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "The expression:",
      "",
      "cust IN (SELECT id FROM custs WHERE region = 3) AND qty > 20",
      "",
      "is UN-OPTIMIZED and will be applied to each candidate row in the orders table",
      "(orders) as the result set is generated",
      "",
      "Sub-Query Execution",
      "-------------------",
      "",
      "The expression:",
      "",
      "cust IN (SELECT id FROM custs WHERE region = 3)",
      "",
      "is OPTIMIZED and is estimated to cost (n) bytes per candidate row",
      "",
      kRuleEq,
      ">>>>> 3 rows affected in (seconds)",
      kRuleEq,
  };
  std::vector<std::string> rows;
  ExpectPlan(
      Plan("SELECT id FROM orders WHERE cust IN (SELECT id FROM custs WHERE region = 3) AND qty > 20 ORDER BY id",
           &rows),
      expected);
  EXPECT_EQ(rows, (std::vector<std::string>{"4", "7", "10"}));
}

// A DELETE tests its NOT IN sub-query row by row; the sub-query block is
// written once, at the first test, and rates the case-blind comparison the
// answer would be filtered with (its temporary index compares with case).
TEST_F(JoinPlans, ADeleteWritesTheSubQueryBlockOnceAtItsFirstTest) {
  // The sub-query yields SOUTH and WEST for ids 2 and 3. Only north is not among them, so one row
  // is deleted. The delete plan has no Result Set Generation part, and its sub-query's temporary
  // index is keyed on "Expression", as UPPER(name) has no column name.
  const std::vector<std::string> expected = {
      kRuleEq,
      "SQL statement (Executed with 4.22 Build 1)",
      kRuleEq,
      "",
      "DELETE FROM regions WHERE UPPER(name) NOT IN (SELECT UPPER(name) FROM regions",
      "WHERE id > 1)",
      "",
      kRuleDash,
      "Sub-query",
      kRuleDash,
      "",
      "SELECT UPPER(name) FROM regions WHERE id > 1",
      "",
      "Tables Involved",
      "---------------",
      "",
      "regions (regions) table opened shared, has 3 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "Result set will be ordered by the following column(s) using a case-sensitive",
      "temporary index:",
      "",
      "Expression ASC",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "The expression:",
      "",
      "id > 1",
      "",
      "is OPTIMIZED, covers 2 rows or index keys, costs (n) bytes, and will be applied",
      "to the regions table (regions) before any joins",
      "",
      kRuleDash,
      "",
      "Tables Involved",
      "---------------",
      "",
      "regions (regions) table opened shared, has 3 rows",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "The expression:",
      "",
      "UPPER(name) NOT IN (SELECT UPPER(name) FROM regions WHERE id > 1)",
      "",
      "is UN-OPTIMIZED and will be applied to each candidate row in the regions table",
      "(regions) as the result set is generated",
      "",
      "Sub-Query Execution",
      "-------------------",
      "",
      "The expression:",
      "",
      "UPPER(name) NOT IN (SELECT UPPER(name) FROM regions WHERE id > 1)",
      "",
      "is UN-OPTIMIZED and is estimated to cost (n) bytes per candidate row",
      "",
      kRuleEq,
      ">>>>> 1 rows affected in (seconds)",
      kRuleEq,
  };
  // No rows pointer is passed, since a DELETE gives no answer rows. Its effect is checked by the
  // SELECT that follows.
  ExpectPlan(Plan("DELETE FROM regions WHERE UPPER(name) NOT IN (SELECT UPPER(name) FROM regions WHERE id > 1)"),
             expected);
  std::vector<std::string> rows;
  Plan("SELECT name FROM regions", &rows);
  EXPECT_EQ(rows, (std::vector<std::string>{"south", "west"}));
}

// Conditions keep the parentheses their meaning needs: an OR under AND or
// NOT, and an OR among the ANDed conditions of a join.
TEST_F(JoinPlans, ConditionsKeepTheirParenthesesInThePlan) {
  // (cust = 1 OR cust = 2) covers orders 6 and 12 (cust 1) and 1 and 7 (cust 2), the 4 keys in the
  // plan. The NOT drops 12 (qty 120) and 1 (qty 10), leaving 6 and 7.
  const std::vector<std::string> where_plan = {
      kRuleEq,
      "SQL statement (Executed with 4.22 Build 1)",
      kRuleEq,
      "",
      "SELECT id FROM orders WHERE (cust = 1 OR cust = 2) AND NOT (qty > 100 OR qty <",
      "20) ORDER BY id",
      "",
      "Tables Involved",
      "---------------",
      "",
      "orders (orders) table opened shared, has 12 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "Result set will be ordered by the following column(s) using a case-sensitive",
      "temporary index:",
      "",
      "id ASC",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "NOTE: Using a NOT operator will force an optimized condition to be partially-",
      "optimized due to the need for an additional record scan to remove deleted",
      "records",
      "",
      "The expression:",
      "",
      "(cust = 1 OR cust = 2) AND NOT (qty > 100 OR qty < 20)",
      "",
      "is PARTIALLY-OPTIMIZED, covers 4 rows or index keys, costs (n) bytes, and will",
      "be applied to the orders table (orders) before any joins",
      "",
      kRuleEq,
      ">>>>> 2 rows affected in (seconds)",
      kRuleEq,
  };
  std::vector<std::string> rows;
  ExpectPlan(
      Plan("SELECT id FROM orders WHERE (cust = 1 OR cust = 2) AND NOT (qty > 100 OR qty < 20) ORDER BY id", &rows),
      where_plan);
  EXPECT_EQ(rows, (std::vector<std::string>{"6", "7"}));

  // o.id < 7 keeps orders 1 to 6, with customers 2, 3, 4, 5, 6 and 1. Customers 4 and 1 are in
  // region 2, so orders 3 and 6 get NULL for c.id. The OR stays in parentheses in both the join
  // expression and Join Execution.
  const std::vector<std::string> join_plan = {
      kRuleEq,
      "SQL statement (Executed with 4.22 Build 1)",
      kRuleEq,
      "",
      "SELECT o.id, c.id FROM orders o LEFT OUTER JOIN custs c ON o.cust = c.id AND",
      "(c.region = 1 OR c.region = 3) WHERE o.id < 7 ORDER BY o.id",
      "",
      "Tables Involved",
      "---------------",
      "",
      "orders (o) table opened shared, has 12 rows",
      "custs (c) table opened shared, has 6 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "Result set will be ordered by the following column(s) using a case-sensitive",
      "temporary index:",
      "",
      "id ASC",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "Join Ordering",
      "-------------",
      "",
      "The driver table is the orders table (o)",
      "",
      "The orders table (o) is joined to the custs table (c) with the LEFT OUTER JOIN",
      "expression:",
      "",
      "o.cust = c.id AND (c.region = 1 OR c.region = 3)",
      "",
      "Optimizer will attempt to re-order the joins to a more optimal order",
      "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the",
      "optimizer to leave the joins in their declared order",
      "",
      "The joins are already in optimal order and cannot be optimized any further",
      "",
      "The expression:",
      "",
      "o.id < 7",
      "",
      "is UN-OPTIMIZED, covers 12 rows or index keys, costs (n) bytes, and will be",
      "applied to the orders table (o) before any joins",
      "",
      "Join Execution",
      "--------------",
      "",
      "Costs ARE NOT being taken into account when executing this join",
      "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the",
      "optimizer to consider costs when optimizing this join",
      "",
      "The expression:",
      "",
      "o.cust = c.id AND (c.region = 1 OR c.region = 3)",
      "",
      "is OPTIMIZED",
      "",
      kRuleEq,
      ">>>>> 6 rows affected in (seconds)",
      kRuleEq,
  };
  // The rows vector is reused; the second Plan call overwrites it with the join's answer.
  ExpectPlan(Plan("SELECT o.id, c.id FROM orders o LEFT OUTER JOIN custs c ON o.cust = c.id AND (c.region = 1 OR "
                  "c.region = 3) WHERE o.id < 7 ORDER BY o.id",
                  &rows),
             join_plan);
  EXPECT_EQ(rows, (std::vector<std::string>{"1|2", "2|3", "3|NULL", "4|5", "5|6", "6|NULL"}));
}

// The sub-query block rates a condition only for the plan: with the plan
// asked for or not, every test gives the same rows, whatever the types of
// the operand and the answer column, and the block is written once.
TEST_F(JoinPlans, SubQueryBlocksLeaveTheRowsAsTheyAre) {
  // Each statement with the rows it must give both with and without a plan.
  struct TCase {
    const char* sql;
    std::vector<std::string> rows;
  };
  // qty / 20 is whole only for even ids; e.g. 60 / 20 = 3 matches a customer, while 30 / 20 = 1.5
  // matches none. id + 0.5 is never whole. Orders with qty > 100 (11 and 12) have customers 6 and
  // 1, leaving customers 2 to 5. A NULL operand matches nothing. The constant 'no' + 'rth' is
  // found, so the condition holds for every regions row.
  const TCase cases[] = {
      {"SELECT id FROM orders WHERE qty / 20 IN (SELECT id FROM custs) ORDER BY id", {"2", "4", "6", "8", "10", "12"}},
      {"SELECT id FROM orders WHERE id + 0.5 IN (SELECT id FROM custs) ORDER BY id", {}},
      {"SELECT id FROM custs WHERE id NOT IN (SELECT cust FROM orders WHERE qty > 100) ORDER BY id",
       {"2", "3", "4", "5"}},
      {"SELECT id FROM regions WHERE name IN (SELECT name FROM regions WHERE id <> 2) ORDER BY id", {"1", "3"}},
      {"SELECT id FROM regions WHERE LOWER(name) IN (SELECT LOWER(name) FROM regions WHERE id > 2) ORDER BY id",
       {"3"}},
      {"SELECT id FROM regions WHERE NULL IN (SELECT name FROM regions) ORDER BY id", {}},
      {"SELECT id FROM regions WHERE name || 'abcdefghijklmnopqrstuvwxyz' IN (SELECT name FROM regions)", {}},
      {"SELECT id FROM regions WHERE 'no' + 'rth' IN (SELECT name FROM regions WHERE id = 1) ORDER BY id",
       {"1", "2", "3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::string> planned;
    const std::vector<std::string> lines = Plan(c.sql, &planned);
    // The Sub-Query Execution heading must appear exactly once however many rows test the
    // condition.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Sub-Query Execution"), 1);
    EXPECT_EQ(planned, c.rows);
    TQueryStatement statement(database_.Directory());
    statement.Prepare(c.sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    // Without a plan request the plan string stays empty, and the rows must still equal those
    // given with the plan.
    EXPECT_TRUE(plan.empty());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(AnswerRows(statement, *result), c.rows);
  }
}

// RIGHT OUTER JOIN after an inner join: the right-hand table drives, and
// the whole left-hand side (an orders row with its customer) is one group,
// null-extended together where no pair matches.
TEST_F(JoinPlans, RightOuterJoinAfterAnInnerJoinDrivesFromTheRightHandTable) {
  // Region 4 has no customers, so it must appear once with both orders columns NULL.
  Exec("INSERT INTO regions VALUES (4, 'east')");
  std::vector<std::string> rows;
  // o.qty < 40 keeps orders 1, 2 and 3, with customers 2, 3 and 4 in regions 3, 1 and 2. That
  // gives west, north and south, plus the lone east row.
  const std::vector<std::string> lines = Plan(
      "SELECT r.name, o.id, c.id FROM orders o INNER JOIN custs c ON o.cust = c.id AND o.qty < 40 "
      "RIGHT OUTER JOIN regions r ON c.region = r.id ORDER BY r.name, o.id",
      &rows);
  EXPECT_EQ(rows, (std::vector<std::string>{"east|NULL|NULL", "north|2|3", "south|3|4", "west|1|2"}));
  std::string plan;
  // Joined with "\n" so a failed check prints the whole plan.
  for (const std::string& line : lines) plan += line + "\n";
  EXPECT_NE(plan.find("The driver table is the regions table (r)"), std::string::npos) << plan;
}

// The internal errors of the distribution at execution, for trees that
// verification never leaves behind.
TEST_F(JoinPlans, DistributionRefusesTreesItCannotPlace) {
  {
    // An OR across two tables cannot be placed on either table; at prepare it goes to the scan
    // expression and leaves where null, as the ASSERT checks.
    TQueryStatement statement(database_.Directory());
    statement.Prepare("SELECT o.id FROM orders o, custs c WHERE o.id = 1 OR c.id = 2");
    TDataQuery& query = *statement.Query();
    ASSERT_EQ(query.where, nullptr);
    // Moving it into where, with has_where set, makes execution try to distribute a condition that
    // belongs to no single table.
    std::swap(query.where, query.scan_expression);
    query.has_where = 1;
    TDataCursor* result = nullptr;
    std::string plan;
    const TEngineErrorContext error = RaisedBy([&] { statement.Execute(result, {}, {}, nullptr, false, plan); });
    EXPECT_EQ(error.code, VORLEK_SQLEXEC);
    EXPECT_EQ(error.message, "Internal error: table filter error");
  }
  {
    TQueryStatement statement(database_.Directory());
    statement.Prepare("SELECT o.id FROM orders o, custs c WHERE o.id = 1");
    TDataQuery& query = *statement.Query();
    ASSERT_NE(query.where, nullptr);
    // The left operand of o.id = 1 is the column token; clearing its source and naming the table
    // "x" gives a correlation name missing from FROM.
    TExpToken* column = query.where->left;
    ASSERT_EQ(column->token_class, TExpTokenClass::Column);
    column->source = nullptr;
    column->table_name = "x";
    TDataCursor* result = nullptr;
    std::string plan;
    const TEngineErrorContext error = RaisedBy([&] { statement.Execute(result, {}, {}, nullptr, false, plan); });
    EXPECT_EQ(error.code, VORLEK_SQLEXEC);
    EXPECT_EQ(error.message,
              "Internal error: table correlation name x referenced in WHERE clause is not defined in the FROM clause");
  }
}

// Several join conditions on one joined table all reach its filter (the
// filter once kept only the last of them); the rows are those of the same
// conditions written as functions, which are tested row by row.
TEST_F(JoinPlans, EveryJoinConditionOfATableReachesItsFilter) {
  // Each case pairs a join that puts several conditions on custs' filter with the same join
  // written with ABS. The ABS form is tested row by row, and the two answers must be equal.
  // filter_text is the line that must appear under Join Execution.
  const struct {
    const char* filtered;
    const char* row_by_row;
    const char* filter_text;
  } cases[] = {
      {"SELECT o.id, c.id FROM orders o JOIN custs c ON o.cust = c.id AND o.id < c.region ORDER BY o.id",
       "SELECT o.id, c.id FROM orders o JOIN custs c ON ABS(o.cust) = ABS(c.id) AND ABS(o.id) < ABS(c.region) "
       "ORDER BY o.id",
       "o.cust = c.id AND o.id < c.region"},
      {"SELECT o.id, c.id FROM orders o, custs c WHERE o.id < c.region AND o.cust = c.id ORDER BY o.id",
       "SELECT o.id, c.id FROM orders o, custs c WHERE ABS(o.id) < ABS(c.region) AND ABS(o.cust) = ABS(c.id) "
       "ORDER BY o.id",
       "o.id < c.region AND o.cust = c.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filtered);
    std::vector<std::string> filtered, row_by_row;
    const std::vector<std::string> plan = Plan(c.filtered, &filtered);
    // Only the rows of the row-by-row form are kept; its plan is not checked.
    Plan(c.row_by_row, &row_by_row);
    // The rows must not be empty, so the comparison is not trivially true; e.g. order 1 (cust 2,
    // region 3) passes o.id < c.region.
    EXPECT_FALSE(filtered.empty());
    EXPECT_EQ(filtered, row_by_row);
    const auto join_section = std::find(plan.begin(), plan.end(), "Join Execution");
    ASSERT_NE(join_section, plan.end());
    // The combined condition must be found after the Join Execution heading, showing every join
    // condition of custs reached its filter.
    EXPECT_NE(std::find(join_section, plan.end(), c.filter_text), plan.end());
  }
}

}  // namespace
}  // namespace vorlek::sql_test
