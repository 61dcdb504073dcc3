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
  // PlanOf runs the statement for real, not only plans it: the tables change and rows_affected is
  // set, which is why callers check table contents afterwards and why each case needs a database
  // of its own. The plan text comes back through the last argument of Execute, which is called
  // here with true.
  TQueryStatement statement(database.Directory());
  statement.Prepare(sql);
  // result is handed to Execute but never read here; only the plan text and the affected count are
  // used.
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, true, plan);
  // Read through the statement's query before returning, since statement is a local of this
  // function.
  rows_affected = statement.Query()->rows_affected;
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits at each CR LF and always pushes the piece after the last one, so "A\r\nB" gives {"A",
  // "B"}, a plan ending in CR LF gives a final empty line, and an empty plan gives one empty line.
  for (;;) {
    const size_t end = plan.find("\r\n", start);
    lines.push_back(plan.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  // Byte counts are masked so the expected plans need not carry exact numbers; the pattern is
  // static, so it is built once for all calls.
  static const std::regex cost(R"(costs [0-9]+ bytes)");
  for (auto& line : lines) {
    // The footer ">>>>> 2 rows affected in <time>" is cut at its first " in " and given a fixed
    // tail, so timing never enters the comparison; a ">>>>> " line with no " in " keeps all its
    // text and still gains the tail.
    if (line.starts_with(">>>>> ")) line = line.substr(0, line.find(" in ")) + " in (seconds)";
    // Applied to every line, so a verdict such as "costs 512 bytes" becomes "costs (n) bytes", the
    // form written in every expected plan below.
    line = std::regex_replace(line, cost, "costs (n) bytes");
  }
  return lines;
}

// Compares position by position up to the longer list, writing "(none)" for the side that ran out,
// so a missing or extra line fails once at its own index while all other lines are still checked
// one by one.
void ExpectPlan(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i)
    EXPECT_EQ(i < lines.size() ? lines[i] : "(none)", i < expected.size() ? expected[i] : "(none)") << "line " << i;
}

// Rules of 80 characters: "=" lines frame the statement header and the footer, "-" lines frame a
// sub-query section, as in the INSERT ... SELECT plan.
const std::string kRuleEq(80, '=');
const std::string kRuleDash(80, '-');

// Gives each test a database whose p holds six rows; only the INSERT ... SELECT test uses it,
// since the UPDATE/DELETE test changes p case by case and builds its own databases.
class DataChangePlans : public ::testing::Test {
 protected:
  // Row i gets a = i and c = 'even' for even i, 'odd' otherwise: 1 odd, 2 even, 3 odd, 4 even, 5
  // odd, 6 even. The covers figures and row counts in the plans below rest on exactly this
  // content.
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
  // The statement text takes a single line, so only statements short enough not to be wrapped by
  // the plan fit this helper; table_rows is the count the plan reports when p is opened, before
  // any change.
  std::vector<std::string> lines = {kRuleEq, "SQL statement (Executed with 4.22 Build 1)", kRuleEq, "", sql, "",
                                    "Tables Involved", "---------------", "",
                                    "p (p) table opened shared, has " + std::to_string(table_rows) + " rows", "",
                                    "WHERE Clause Execution", "----------------------", "", "The expression:", "",
                                    condition, ""};
  // The verdict lines follow the blank after the condition and must already be wrapped where the
  // plan wraps them.
  lines.insert(lines.end(), verdict.begin(), verdict.end());
  // std::string("") fixes the list's element type: with a bare literal the braced list would mix
  // const char* and std::string and could not be deduced. The count line takes the masked form
  // PlanOf produces.
  for (const std::string& line : {std::string(""), kRuleEq, ">>>>> " + std::to_string(rows) + " rows affected in (seconds)",
                                  kRuleEq})
    lines.push_back(line);
  return lines;
}

TEST_F(DataChangePlans, UpdateAndDeleteDistributeTheirWhere) {
  // condition is the WHERE text as the plan repeats it, verdict the plan's lines about it, rows
  // the expected count of changed rows, and after p's full contents afterwards in read order.
  struct TCase {
    std::string sql;
    std::string condition;
    std::vector<std::string> verdict;
    uint32_t rows;
    TRows after;
  };
  // Worked from the fixture rows: a >= 3 is served by p's key and covers 3, 4, 5, 6, then c <>
  // 'odd' tested per row leaves 4 and 6, hence PARTIALLY-OPTIMIZED and 2 rows; a = 2 covers one
  // key; a <= 2 covers 1 and 2, which become 11 and 12; c = 'odd' has no index, so every row is
  // tested and 1, 3, 5 go.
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
    // A fresh database per case, because each statement really changes p and the next case needs
    // the original six rows.
    TSQLTestDatabase database;
    // The same six rows as the fixture constructor puts in.
    for (int i = 1; i <= 6; ++i)
      RunSql(database, "INSERT INTO p VALUES (" + std::to_string(i) + ", '" + (i % 2 == 0 ? "even" : "odd") + "')");
    uint32_t rows = 0;
    // Every plan reports p opened with 6 rows, the count before the statement changes it.
    ExpectPlan(PlanOf(database, c.sql, rows), OneTablePlan(c.sql, 6, c.condition, c.verdict, c.rows));
    // The statement's rows_affected must agree with the count already checked in the plan footer.
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(ReadRows(database, "p"), c.after);
  }
}

TEST_F(DataChangePlans, InsertSelectListsItsTargetAfterTheSubQuery) {
  uint32_t rows = 0;
  // The sub-query is planned on its own between dash rules, with p and its a < 3 covering keys 1
  // and 2; the target u is listed only after it, with 0 rows, and the footer counts the rows
  // inserted.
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
  // Runs on the fixture's database, whose p holds the six rows and whose u starts empty.
  ExpectPlan(PlanOf(database_, "INSERT INTO u SELECT * FROM p WHERE a < 3", rows), expected);
  // Both rows picked by a < 3 arrive in u with their values unchanged.
  EXPECT_EQ(ReadRows(database_, "u"), (TRows{{"1", "odd"}, {"2", "even"}}));
}

// UPDATE and DELETE over joins plan and walk as a SELECT does: the WHERE
// parts an index serves are filters before the join order is chosen, the
// joined table with the fewest rows left drives when the joins keep their
// index use (the target need not drive: its records are fixed before the
// first change), the other single-table parts follow, then the scan
// expression, and each join's condition is a filter of its joined table,
// written when first built.
//
// orders (id, cust, qty) 12 rows, indexed on cust; custs (id, region) 6
// rows, indexed on id and region; regions (id, name) 3 rows, indexed on id.
void FillOrders(TSQLTestDatabase& database) {
  RunSql(database, "CREATE TABLE orders (id INTEGER, cust INTEGER, qty INTEGER)");
  RunSql(database, "CREATE INDEX ByCust ON orders (cust)");
  RunSql(database, "CREATE TABLE custs (id INTEGER, region INTEGER)");
  // Index names are given per table here: ById is created on custs and again on regions.
  RunSql(database, "CREATE INDEX ById ON custs (id)");
  RunSql(database, "CREATE INDEX ByRegion ON custs (region)");
  RunSql(database, "CREATE TABLE regions (id INTEGER, name VARCHAR(10))");
  RunSql(database, "CREATE INDEX ById ON regions (id)");
  // Order i gets cust = i % 6 + 1 and qty = i * 10, so cust 1 has orders 6 and 12, cust 2 orders 1
  // and 7, cust 3 orders 2 and 8, cust 4 orders 3 and 9, cust 5 orders 4 and 10, cust 6 orders 5
  // and 11.
  for (int i = 1; i <= 12; ++i)
    RunSql(database, "INSERT INTO orders VALUES (" + std::to_string(i) + ", " + std::to_string(i % 6 + 1) + ", " +
                         std::to_string(i * 10) + ")");
  // Customer i gets region = i % 3 + 1: region 1 holds customers 3 and 6, region 2 holds 1 and 4,
  // region 3 holds 2 and 5.
  for (int i = 1; i <= 6; ++i)
    RunSql(database, "INSERT INTO custs VALUES (" + std::to_string(i) + ", " + std::to_string(i % 3 + 1) + ")");
  // Regions 1, 2 and 3 are named north, south and west, so name = 'west' picks id 3.
  RunSql(database, "INSERT INTO regions VALUES (1, 'north')");
  RunSql(database, "INSERT INTO regions VALUES (2, 'south')");
  RunSql(database, "INSERT INTO regions VALUES (3, 'west')");
}

TEST(JoinedDataChangePlans, WherePassesJoinOrderScanAndJoinFilters) {
  // plan is the whole expected plan, wrapped as the plan text is; target names the table whose
  // contents must equal after, since the changed table differs from case to case.
  struct TCase {
    std::string sql;
    std::vector<std::string> plan;
    std::string target;
    TRows after;
  };
  // Worked from FillOrders: region 3 holds customers 2 and 5, whose orders are 1, 4, 7, 10 with
  // qty 10, 40, 70, 100, so the first case adds 3 to each, the second deletes customers 2 and 5,
  // the third zeroes only 7 and 10, where qty + 3 exceeds 50; region 1 holds customers 3 and 6,
  // orders 2, 5, 8, 11, of which qty > 20 deletes 5, 8, 11; customers 1 and 4 form region 2 and
  // both go though only order 12 matches the outer join.
  const std::vector<TCase> cases = {
      // Two tables: the filter on custs leaves 2 rows, so custs drives and
      // orders, the target, is read through its index on cust.
      {"UPDATE orders SET qty = qty + custs.region FROM orders, custs WHERE orders.cust = custs.id AND "
       "custs.region = 3",
       {
           kRuleEq,
           "SQL statement (Executed with 4.22 Build 1)",
           kRuleEq,
           "",
           "UPDATE orders SET qty = qty + custs.region FROM orders, custs WHERE orders.cust",
           "= custs.id AND custs.region = 3",
           "",
           "Tables Involved",
           "---------------",
           "",
           "orders (orders) table opened shared, has 12 rows",
           "custs (custs) table opened shared, has 6 rows",
           "",
           "WHERE Clause Execution",
           "----------------------",
           "",
           "The expression:",
           "",
           "custs.region = 3",
           "",
           "is OPTIMIZED, covers 2 rows or index keys, costs (n) bytes, and will be applied",
           "to the custs table (custs) before any joins",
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
           "Optimizer will attempt to re-order the joins to a more optimal order",
           "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the",
           "optimizer to leave the joins in their declared order",
           "",
           "Optimized Join Ordering",
           "-----------------------",
           "",
           "The driver table is the custs table (custs)",
           "",
           "The custs table (custs) is joined to the orders table (orders) with the INNER",
           "JOIN expression:",
           "",
           "orders.cust = custs.id",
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
       },
       "orders",
       {{"1", "2", "13"}, {"2", "3", "20"}, {"3", "4", "30"}, {"4", "5", "43"}, {"5", "6", "50"}, {"6", "1", "60"},
        {"7", "2", "73"}, {"8", "3", "80"}, {"9", "4", "90"}, {"10", "5", "103"}, {"11", "6", "110"}, {"12", "1", "120"}}},
      // Two tables, the target joined: regions (3 rows) drives; its
      // UN-OPTIMIZED condition becomes a filter once the order is chosen.
      {"DELETE FROM custs, regions WHERE custs.region = regions.id AND regions.name = 'west'",
       {
           kRuleEq,
           "SQL statement (Executed with 4.22 Build 1)",
           kRuleEq,
           "",
           "DELETE FROM custs, regions WHERE custs.region = regions.id AND regions.name =",
           "'west'",
           "",
           "Tables Involved",
           "---------------",
           "",
           "custs (custs) table opened shared, has 6 rows",
           "regions (regions) table opened shared, has 3 rows",
           "",
           "WHERE Clause Execution",
           "----------------------",
           "",
           "Join Ordering",
           "-------------",
           "",
           "The driver table is the custs table (custs)",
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
           "The expression:",
           "",
           "regions.name = 'west'",
           "",
           "is UN-OPTIMIZED, covers 3 rows or index keys, costs (n) bytes, and will be",
           "applied to the regions table (regions) before any joins",
           "",
           "The expression:",
           "",
           "custs.region = regions.id",
           "",
           "is OPTIMIZED",
           "",
           kRuleEq,
           ">>>>> 2 rows affected in (seconds)",
           kRuleEq,
       },
       "custs",
       {{"1", "2"}, {"3", "1"}, {"4", "2"}, {"6", "1"}}},
      // Three tables through JOIN clauses, the chain turned about, and a
      // condition on two tables tested on each joined row.
      {"UPDATE orders SET qty = 0 FROM orders INNER JOIN custs ON orders.cust = custs.id INNER JOIN "
       "regions ON custs.region = regions.id WHERE regions.name = 'west' AND orders.qty + regions.id > "
       "50",
       {
           kRuleEq,
           "SQL statement (Executed with 4.22 Build 1)",
           kRuleEq,
           "",
           "UPDATE orders SET qty = 0 FROM orders INNER JOIN custs ON orders.cust =",
           "custs.id INNER JOIN regions ON custs.region = regions.id WHERE regions.name =",
           "'west' AND orders.qty + regions.id > 50",
           "",
           "Tables Involved",
           "---------------",
           "",
           "orders (orders) table opened shared, has 12 rows",
           "custs (custs) table opened shared, has 6 rows",
           "regions (regions) table opened shared, has 3 rows",
           "",
           "WHERE Clause Execution",
           "----------------------",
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
           "The expression:",
           "",
           "regions.name = 'west'",
           "",
           "is UN-OPTIMIZED, covers 3 rows or index keys, costs (n) bytes, and will be",
           "applied to the regions table (regions) before any joins",
           "",
           "Scan Expression Execution",
           "-------------------------",
           "",
           "The expression:",
           "",
           "orders.qty + regions.id > 50",
           "",
           "is UN-OPTIMIZED and will be applied to each candidate row in the result set as",
           "the result set is generated",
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
           ">>>>> 2 rows affected in (seconds)",
           kRuleEq,
       },
       "orders",
       {{"1", "2", "10"}, {"2", "3", "20"}, {"3", "4", "30"}, {"4", "5", "40"}, {"5", "6", "50"}, {"6", "1", "60"},
        {"7", "2", "0"}, {"8", "3", "80"}, {"9", "4", "90"}, {"10", "5", "0"}, {"11", "6", "110"}, {"12", "1", "120"}}},
      // Three tables: a condition of each kind (an index filter, one tested
      // on the target's rows as read, one over two tables).
      {"DELETE FROM orders, custs, regions WHERE orders.cust = custs.id AND custs.region = regions.id "
       "AND regions.id = 1 AND orders.qty > 20 AND orders.qty + custs.id > 0",
       {
           kRuleEq,
           "SQL statement (Executed with 4.22 Build 1)",
           kRuleEq,
           "",
           "DELETE FROM orders, custs, regions WHERE orders.cust = custs.id AND",
           "custs.region = regions.id AND regions.id = 1 AND orders.qty > 20 AND orders.qty",
           "+ custs.id > 0",
           "",
           "Tables Involved",
           "---------------",
           "",
           "orders (orders) table opened shared, has 12 rows",
           "custs (custs) table opened shared, has 6 rows",
           "regions (regions) table opened shared, has 3 rows",
           "",
           "WHERE Clause Execution",
           "----------------------",
           "",
           "The expression:",
           "",
           "regions.id = 1",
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
           "The expression:",
           "",
           "orders.qty > 20",
           "",
           "is UN-OPTIMIZED and will be applied to each candidate row in the orders table",
           "(orders) as the result set is generated",
           "",
           "Scan Expression Execution",
           "-------------------------",
           "",
           "The expression:",
           "",
           "orders.qty + custs.id > 0",
           "",
           "is UN-OPTIMIZED and will be applied to each candidate row in the result set as",
           "the result set is generated",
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
           ">>>>> 3 rows affected in (seconds)",
           kRuleEq,
       },
       "orders",
       {{"1", "2", "10"}, {"2", "3", "20"}, {"3", "4", "30"}, {"4", "5", "40"}, {"6", "1", "60"}, {"7", "2", "70"},
        {"9", "4", "90"}, {"10", "5", "100"}, {"12", "1", "120"}}},
      // A LEFT OUTER JOIN keeps its order; a customer without a matching
      // order is deleted too.
      {"DELETE FROM custs LEFT OUTER JOIN orders ON custs.id = orders.cust AND orders.qty > 100 WHERE "
       "custs.region = 2",
       {
           kRuleEq,
           "SQL statement (Executed with 4.22 Build 1)",
           kRuleEq,
           "",
           "DELETE FROM custs LEFT OUTER JOIN orders ON custs.id = orders.cust AND",
           "orders.qty > 100 WHERE custs.region = 2",
           "",
           "Tables Involved",
           "---------------",
           "",
           "custs (custs) table opened shared, has 6 rows",
           "orders (orders) table opened shared, has 12 rows",
           "",
           "WHERE Clause Execution",
           "----------------------",
           "",
           "The expression:",
           "",
           "custs.region = 2",
           "",
           "is OPTIMIZED, covers 2 rows or index keys, costs (n) bytes, and will be applied",
           "to the custs table (custs) before any joins",
           "",
           "Join Ordering",
           "-------------",
           "",
           "The driver table is the custs table (custs)",
           "",
           "The custs table (custs) is joined to the orders table (orders) with the LEFT",
           "OUTER JOIN expression:",
           "",
           "custs.id = orders.cust AND orders.qty > 100",
           "",
           "Optimizer will attempt to re-order the joins to a more optimal order",
           "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the",
           "optimizer to leave the joins in their declared order",
           "",
           "The joins are already in optimal order and cannot be optimized any further",
           "",
           "The expression:",
           "",
           "custs.id = orders.cust AND orders.qty > 100",
           "",
           "is PARTIALLY-OPTIMIZED",
           "",
           kRuleEq,
           ">>>>> 2 rows affected in (seconds)",
           kRuleEq,
       },
       "custs",
       {{"2", "3"}, {"3", "1"}, {"5", "3"}, {"6", "1"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    // Fresh tables per case, because each statement really changes them.
    TSQLTestDatabase database;
    FillOrders(database);
    uint32_t rows = 0;
    // The affected count is checked only through the footer line of the expected plan.
    ExpectPlan(PlanOf(database, c.sql, rows), c.plan);
    // Only the target table is compared; the other joined tables are left as FillOrders made them.
    EXPECT_EQ(ReadRows(database, c.target), c.after);
  }
}

}  // namespace
}  // namespace vorlek::sql_test
