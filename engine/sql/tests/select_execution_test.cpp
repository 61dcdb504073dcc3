// SELECT execution end to end: statements prepared and executed on small
// tables built in the test, the answer cursor read back row by row.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/blob_buffer.h"
#include "engine/core/data_table.h"
#include "engine/sql/data_query.h"
#include "engine/sql/tests/sql_test_fixture.h"
#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

using TCell = std::optional<std::string>;

// s (k INTEGER, g VARCHAR(10), x INTEGER, f FLOAT) and r (k INTEGER, y VARCHAR(10)).
class SelectExecution : public ::testing::Test {
 protected:
  SelectExecution() {
    TTableDefinition s;
    s.fields = {DeclaredField(1, "k", kFieldTypeInteger), DeclaredField(2, "g", kFieldTypeString, 10),
                DeclaredField(3, "x", kFieldTypeInteger), DeclaredField(4, "f", kFieldTypeFloat)};
    database_.CreateTable("s", s);
    TTableDefinition r;
    r.fields = {DeclaredField(1, "k", kFieldTypeInteger), DeclaredField(2, "y", kFieldTypeString, 10)};
    database_.CreateTable("r", r);
    Insert("s", {{"1", "a", "10", "1.5"},
                 {"2", "b", "20", "2.5"},
                 {"3", "a", std::nullopt, "3.5"},
                 {"4", "c", "40", std::nullopt},
                 {"5", "b", "20", "0.5"},
                 {"6", std::nullopt, "60", "6"}});
    Insert("r", {{"1", "one"}, {"2", "two"}, {"2", "deux"}, {"7", "seven"}});
  }

  // Rows given as texts, converted by each column's type.
  void Insert(const std::string& table, const std::vector<std::vector<TCell>>& rows) {
    TDataCursor cursor(database_.Directory());
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    for (const auto& row : rows) {
      cursor.InitRecord(record.data());
      for (size_t i = 0; i < row.size(); ++i) {
        const uint16_t number = static_cast<uint16_t>(i + 1);
        const TFieldDesc& desc = cursor.GetTableFieldDesc(number);
        if (!row[i]) {
          cursor.PutTableField(number, record.data(), true, true, nullptr);
          continue;
        }
        if (desc.type == kFieldTypeInteger) {
          const int32_t v = std::stoi(*row[i]);
          cursor.PutTableField(number, record.data(), false, true, &v);
        } else if (desc.type == kFieldTypeFloat) {
          const double v = std::stod(*row[i]);
          cursor.PutTableField(number, record.data(), false, true, &v);
        } else {
          std::vector<char> text(desc.physical_size + 1u, 0);
          std::memcpy(text.data(), row[i]->data(), row[i]->size());
          cursor.PutTableField(number, record.data(), false, true, text.data());
        }
      }
      cursor.AppendRecord(record.data());
    }
    cursor.CloseCursor();
  }

  // Each row of the answer as "v|v|..." with NULL for a NULL value; the
  // columns named RecordID and RecordHash and hidden columns are left out.
  std::vector<std::string> Run(const std::string& sql, int32_t max_rows = -1) {
    TQueryStatement statement(database_.Directory());
    statement.SetMaxRowCount(max_rows);
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    if (result == nullptr) return {};
    return AnswerRows(statement, *result);
  }

  TSQLTestDatabase database_;
};

struct TSelectCase {
  const char* sql;
  std::vector<std::string> rows;
};

TEST_F(SelectExecution, CannedSelectsOverOneTable) {
  const std::vector<TSelectCase> cases = {
      {"SELECT k, g FROM s WHERE x = 20", {"2|b", "5|b"}},
      {"SELECT k FROM s WHERE x > 15 AND g <> 'c' ORDER BY k DESC", {"6", "5", "2"}},
      {"SELECT g, k FROM s ORDER BY g, k DESC", {"NULL|6", "a|3", "a|1", "b|5", "b|2", "c|4"}},
      {"SELECT k, x FROM s ORDER BY x DESC TOP 2", {"6|60", "4|40"}},
      {"SELECT k FROM s TOP 3", {"1", "2", "3"}},
      {"SELECT DISTINCT g FROM s ORDER BY g", {"NULL", "a", "b", "c"}},
      {"SELECT DISTINCT g FROM s TOP 2", {"a", "b"}},
      {"SELECT k * 2 AS d, UPPER(g) FROM s WHERE k < 3", {"2|A", "4|B"}},
      {"SELECT k FROM s WHERE NOT (x < 30)", {"3", "4", "6"}},
      {"SELECT k FROM s WHERE g = 'A*'", {}},
      {"SELECT k FROM s WHERE x IS NULL", {"3"}},
      {"SELECT k FROM s WHERE g IS NOT NULL AND f IS NULL", {"4"}},
      {"SELECT k FROM s WHERE x = NULL", {"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.rows);
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// 0.0 and -0.0 compare equal everywhere else (WHERE, ORDER BY, DISTINCT,
// keys): GROUP BY puts them in one group too, whether the zero comes from a
// column or from an expression.
TEST_F(SelectExecution, ZeroAndNegativeZeroFormOneGroup) {
  RunSql(database_.Directory(), "CREATE TABLE z (f FLOAT, n INTEGER)");
  RunSql(database_.Directory(), "INSERT INTO z VALUES (0.0, 1)");
  RunSql(database_.Directory(), "INSERT INTO z VALUES (-0.0, 2)");
  RunSql(database_.Directory(), "INSERT INTO z VALUES (0.0 * -1, 3)");
  RunSql(database_.Directory(), "INSERT INTO z VALUES (1.5, 4)");
  const std::vector<TSelectCase> cases = {
      {"SELECT f, COUNT(*), SUM(n) FROM z GROUP BY f", {"0|3|6", "1.5|1|4"}},
      {"SELECT f * 1, COUNT(*) FROM z GROUP BY 1", {"0|3", "1.5|1"}},
      {"SELECT COUNT(*) FROM z WHERE f = -0.0", {"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.rows);
  }
}

TEST_F(SelectExecution, GroupingAndAggregates) {
  const std::vector<TSelectCase> cases = {
      // COUNT of a column counts its non-NULL values; a group of only
      // NULLs counts 0, never NULL.
      {"SELECT g, COUNT(*), COUNT(x), SUM(x), MIN(x), MAX(x) FROM s GROUP BY g",
       {"NULL|1|1|60|60|60", "a|2|1|10|10|10", "b|2|2|40|20|20", "c|1|1|40|40|40"}},
      {"SELECT COUNT(*) FROM s WHERE k > 100", {"0"}},
      {"SELECT COUNT(x), SUM(x), MIN(x) FROM s WHERE k > 100", {"0|NULL|NULL"}},
      // AVG of Integers truncates; STDDEV of one row is 0.
      {"SELECT AVG(x) FROM s", {"30"}},
      {"SELECT STDDEV(x) FROM s WHERE k = 1", {"0"}},
      {"SELECT MIN(g), MAX(g) FROM s", {"a|c"}},
      {"SELECT g, SUM(x) FROM s GROUP BY g HAVING SUM(x) > 35 ORDER BY g", {"NULL|60", "b|40", "c|40"}},
      {"SELECT g, COUNT(*) FROM s GROUP BY g HAVING MIN(k) > 2", {"NULL|1", "c|1"}},
      {"SELECT SUM(x) + MAX(x) * 2 AS total FROM s", {"270"}},
      {"SELECT g, SUM(x) FROM s GROUP BY g ORDER BY g DESC TOP 2", {"c|40", "b|40"}},
      // A running sum follows the final order of the result.
      {"SELECT g, RUNSUM(x) FROM s GROUP BY g ORDER BY g DESC", {"c|40", "b|80", "a|90", "NULL|150"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.rows);
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

TEST_F(SelectExecution, Joins) {
  const std::vector<TSelectCase> cases = {
      {"SELECT s.k, y FROM s INNER JOIN r ON s.k = r.k ORDER BY y", {"2|deux", "1|one", "2|two"}},
      {"SELECT s.k, y FROM s, r WHERE s.k = r.k AND y <> 'two' ORDER BY y", {"2|deux", "1|one"}},
      {"SELECT s.k, y FROM s LEFT OUTER JOIN r ON s.k = r.k WHERE s.k < 4 ORDER BY s.k, y",
       {"1|one", "2|deux", "2|two", "3|NULL"}},
      {"SELECT r.k, s.g FROM s RIGHT OUTER JOIN r ON s.k = r.k ORDER BY r.k, s.g", {"1|a", "2|b", "2|b", "7|NULL"}},
      {"SELECT COUNT(*) FROM s, r", {"24"}},
      {"SELECT s.g, COUNT(*) FROM s INNER JOIN r ON s.k = r.k GROUP BY s.g", {"a|1", "b|2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.rows);
  }
}

TEST_F(SelectExecution, SetOperations) {
  const std::vector<TSelectCase> cases = {
      {"SELECT k FROM s WHERE k < 3 UNION SELECT k FROM r ORDER BY k", {"1", "2", "7"}},
      {"SELECT k FROM s WHERE k < 3 UNION ALL SELECT k FROM r ORDER BY k", {"1", "1", "2", "2", "2", "7"}},
      {"SELECT k FROM r INTERSECT SELECT k FROM s", {"1", "2"}},
      {"SELECT k FROM r INTERSECT ALL SELECT k FROM s", {"1", "2"}},
      {"SELECT k FROM r EXCEPT SELECT k FROM s WHERE k = 1", {"2", "7"}},
      {"SELECT k FROM r EXCEPT ALL SELECT k FROM s WHERE k = 2", {"1", "2", "7"}},
      // INTERSECT then EXCEPT: the second step sees the first step's rows.
      {"SELECT k FROM r INTERSECT SELECT k FROM s EXCEPT SELECT k FROM s WHERE k = 1", {"2"}},
      // An Integer column merged with a Float column takes the Integer type.
      {"SELECT k FROM s WHERE k = 1 UNION SELECT f FROM s WHERE k = 5", {"1", "0"}},
      // Chains: a UNION after UNION ALL removes the copies UNION ALL added; a
      // UNION after INTERSECT keeps rows INTERSECT dropped out again.
      {"SELECT k FROM r UNION SELECT k FROM r UNION ALL SELECT k FROM r WHERE k = 7 UNION SELECT k FROM s "
       "WHERE k = 3 ORDER BY k",
       {"1", "2", "3", "7"}},
      {"SELECT k FROM r INTERSECT SELECT k FROM s UNION SELECT k FROM r ORDER BY k", {"1", "2", "7"}},
      {"SELECT k FROM r EXCEPT SELECT k FROM s UNION SELECT k FROM s WHERE k < 3 UNION SELECT k FROM r ORDER BY k",
       {"1", "2", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.rows);
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// An aggregate item carries the name of the column it reads: GROUP BY, ORDER
// BY and HAVING by that name mean the item that is the column, wherever the
// aggregate stands.
TEST_F(SelectExecution, AGroupedColumnNameMeansTheColumnEvenAfterAnAggregateOfIt) {
  const std::vector<TSelectCase> cases = {
      {"SELECT COUNT(g), g FROM s GROUP BY g", {"0|NULL", "1|c", "2|a", "2|b"}},
      {"SELECT COUNT(*), k FROM s WHERE k < 4 GROUP BY k", {"1|1", "1|2", "1|3"}},
      {"SELECT COUNT(x), x FROM s GROUP BY x", {"0|NULL", "1|10", "1|40", "1|60", "2|20"}},
      {"SELECT SUM(x), MAX(g), g FROM s GROUP BY g ORDER BY g", {"60|NULL|NULL", "10|a|a", "40|b|b", "40|c|c"}},
      {"SELECT COUNT(g), g FROM s GROUP BY g HAVING g = 'b'", {"2|b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::string> rows = Run(c.sql);
    if (std::string(c.sql).find("ORDER BY") == std::string::npos) std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows);
  }
}

// The set queries of a chain whose answers have one definition fill one
// answer table in turn; each keeps its own rows for the merge, in a chain of
// mixed definitions and mixed operations, and again when the statement runs
// a second time.
TEST_F(SelectExecution, SetQueriesOfOneDefinitionShareTheirAnswerAndKeepTheirRows) {
  const std::vector<TSelectCase> cases = {
      // One-row parts: each answer's one row is written over the last one's.
      {"SELECT k FROM s WHERE k = 1 UNION SELECT k FROM s WHERE k = 2 UNION SELECT k FROM s WHERE k = 3 EXCEPT "
       "SELECT k FROM s WHERE k = 2 UNION SELECT k FROM r WHERE k = 7 ORDER BY k",
       {"1", "3", "7"}},
      // Definitions alternate (column k, then x): a part shares with the
      // earlier part of its own definition.
      {"SELECT k FROM s WHERE k = 1 UNION SELECT x FROM s WHERE k = 2 UNION SELECT k FROM r WHERE k = 7 UNION "
       "SELECT x FROM s WHERE k = 4 UNION SELECT k FROM s WHERE k = 6 ORDER BY k",
       {"1", "6", "7", "20", "40"}},
      // The ALL forms pair the rows of each part one for one.
      {"SELECT k FROM r INTERSECT ALL SELECT k FROM r WHERE k = 2 UNION ALL SELECT k FROM r WHERE k = 2 EXCEPT ALL "
       "SELECT k FROM r WHERE k = 1",
       {"2", "2", "2", "2"}},
      // Grouped and distinct parts, and a part's own TOP.
      {"SELECT g FROM s WHERE k = 1 UNION SELECT g FROM s GROUP BY g UNION SELECT DISTINCT g FROM s UNION "
       "(SELECT g FROM s WHERE k > 3 TOP 1) ORDER BY g",
       {"NULL", "a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TQueryStatement statement(database_.Directory());
    statement.Prepare(c.sql);
    for (int run = 0; run < 2; ++run) {
      TDataCursor* result = nullptr;
      std::string plan;
      statement.Execute(result, {}, {}, nullptr, false, plan);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(AnswerRows(statement, *result), c.rows) << "run " << run;
    }
  }
  // A long chain of one definition makes one answer table for its parts.
  std::string sql = "SELECT k FROM s WHERE k = 1";
  for (int part = 2; part <= 20; ++part) sql += " UNION SELECT k FROM s WHERE k = " + std::to_string(part % 7);
  TQueryStatement statement(database_.Directory());
  statement.Prepare(sql);
  const TDataQuery& chain = *statement.Query();
  ASSERT_EQ(chain.set_queries.size(), 19u);
  for (const auto& part : chain.set_queries) EXPECT_EQ(part->result_cursor, chain.set_queries.front()->result_cursor);
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  ASSERT_NE(result, nullptr);
  std::vector<std::string> rows = AnswerRows(statement, *result);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// The queries of a set chain that read one table alone read it through one
// cursor, opened once and closed with the statement; a query joining the
// table keeps cursors of its own. Each query's filters go when its walk
// ends: more queries than a cursor holds filters all keep their index
// condition, when run again, and after a change to the table between runs.
TEST_F(SelectExecution, TheQueriesOfASetChainReadTheirTableThroughOneCursor) {
  RunSql(database_.Directory(), "CREATE INDEX SByK ON s (k)");
  constexpr int kParts = 80;
  std::string sql = "SELECT k FROM s WHERE k = 1";
  for (int part = 2; part <= kParts; ++part) sql += " UNION SELECT k FROM s WHERE k = " + std::to_string(part % 9);
  sql += " UNION SELECT a.k FROM s a, s b WHERE a.k = b.x / 10 UNION SELECT k FROM r WHERE k = 7";
  sql += " EXCEPT SELECT k FROM s WHERE k = 5 UNION ALL SELECT k FROM s WHERE g = 'c'";
  TDataDirectory& directory = database_.Directory();
  const size_t cursors_before = directory.CursorCount();
  {
    TQueryStatement statement(directory);
    statement.Prepare(sql);
    const TDataQuery& chain = *statement.Query();
    ASSERT_EQ(chain.set_queries.size(), size_t{kParts + 3});
    const TDataCursor* shared = chain.set_queries.front()->source_tables.front()->cursor.get();
    for (const auto& part : chain.set_queries) {
      SCOPED_TRACE(part->statement_text);
      const bool reads_s_alone = part->source_tables.size() == 1 && part->source_tables.front()->table_name == "s";
      for (const auto& table : part->source_tables)
        EXPECT_EQ(table->cursor.get() == shared, reads_s_alone) << table->correlation_name;
    }
    // Source cursors on s for the first query and for the others, two for
    // the join, one on r, and the answers.
    EXPECT_LT(directory.CursorCount() - cursors_before, 10u);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      if (run == 2) RunSql(directory, "INSERT INTO s (k, g) VALUES (8, 'c')");
      TDataCursor* result = nullptr;
      std::string plan;
      statement.Execute(result, {}, {}, nullptr, run == 0, plan);
      ASSERT_NE(result, nullptr);
      std::vector<std::string> rows = AnswerRows(statement, *result);
      std::sort(rows.begin(), rows.end());
      std::vector<std::string> want{"1", "2", "3", "4", "4", "6", "7"};
      if (run == 2) want.insert(want.end(), {"8", "8"});
      EXPECT_EQ(rows, want);
      // One query's index condition at most stays for the next execution.
      EXPECT_LE(shared->FilterCount(), 1u);
      if (run > 0) continue;
      size_t optimized = 0;
      for (size_t at = plan.find("is OPTIMIZED, covers"); at != std::string::npos;
           at = plan.find("is OPTIMIZED, covers", at + 1))
        ++optimized;
      EXPECT_GE(optimized, size_t{kParts + 1});
    }
  }
  EXPECT_EQ(directory.CursorCount(), cursors_before);
}

// TOP written after the last query of a set operation limits the whole
// result, as it does after an ORDER BY of the chain; inside parentheses it
// stays the query's own.
TEST_F(SelectExecution, TopAfterTheLastQueryOfASetOperationLimitsTheWholeResult) {
  const std::vector<TSelectCase> cases = {
      {"SELECT k FROM s UNION ALL SELECT k FROM r TOP 2", {"1", "2"}},
      {"SELECT k FROM s WHERE k > 4 UNION SELECT k FROM r TOP 2", {"5", "6"}},
      {"SELECT k FROM s UNION ALL SELECT k FROM s UNION ALL SELECT k FROM r TOP 7",
       {"1", "2", "3", "4", "5", "6", "1"}},
      {"SELECT k FROM r EXCEPT SELECT k FROM s WHERE k = 1 TOP 1", {"2"}},
      {"SELECT k FROM s UNION ALL SELECT k FROM r ORDER BY 1 TOP 3", {"1", "1", "2"}},
      {"SELECT k FROM s UNION ALL SELECT k FROM r TOP 0", {}},
      {"SELECT k FROM r WHERE k = 7 UNION ALL (SELECT k FROM s TOP 1)", {"7", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.rows);
  }
}

TEST_F(SelectExecution, InSubQueries) {
  const std::vector<TSelectCase> cases = {
      {"SELECT k FROM s WHERE k IN (SELECT k FROM r) ORDER BY k", {"1", "2"}},
      {"SELECT k FROM s WHERE k NOT IN (SELECT k FROM r WHERE y <> 'one') ORDER BY k", {"1", "3", "4", "5", "6"}},
      {"SELECT y FROM r WHERE k IN (SELECT k FROM s WHERE g = 'b') ORDER BY y", {"deux", "two"}},
      // NULL is in an answer that holds a NULL, and in no other.
      {"SELECT k FROM s WHERE x IN (SELECT x FROM s WHERE k > 2) ORDER BY k", {"2", "3", "4", "5", "6"}},
      {"SELECT k FROM s WHERE x NOT IN (SELECT x FROM s WHERE k < 3) ORDER BY k", {"3", "4", "6"}},
      // An Integer operand against a Float answer compares by value.
      {"SELECT k FROM s WHERE k IN (SELECT f FROM s) ORDER BY k", {"6"}},
      {"SELECT k FROM s WHERE f NOT IN (SELECT k FROM s WHERE k > 5) ORDER BY k", {"1", "2", "3", "4", "5"}},
      // Text, with repeated values in the answer.
      {"SELECT y FROM r WHERE y NOT IN (SELECT y FROM r WHERE k = 2) ORDER BY y", {"one", "seven"}},
      {"SELECT k FROM s WHERE g IN (SELECT g FROM s WHERE k > 3) ORDER BY k", {"2", "4", "5", "6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.rows);
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

std::vector<std::string> PlanLines(TSQLTestDatabase& database, const std::string& sql) {
  TQueryStatement statement(database.Directory());
  statement.Prepare(sql);
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, true, plan);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = plan.find("\r\n", start);
    lines.push_back(plan.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  // The time of the footer varies.
  for (auto& line : lines)
    if (line.starts_with(">>>>> ")) line = line.substr(0, line.find(" in ")) + " in (seconds)";
  return lines;
}

TEST_F(SelectExecution, PlanOfACannedGroupedSelect) {
  const std::string rule_eq(80, '=');
  const std::vector<std::string> expected = {
      rule_eq,
      "SQL statement (Executed with 4.22 Build 1)",
      rule_eq,
      "",
      "SELECT g, COUNT(*) FROM s WHERE x > 15 GROUP BY g HAVING COUNT(*) > 1",
      "",
      "Tables Involved",
      "---------------",
      "",
      "s (s) table opened shared, has 6 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more grouped rows",
      "",
      "Result set will be grouped by the following column(s) using a temporary index:",
      "",
      "g",
      "",
      "The expression:",
      "",
      "COUNT(*) > 1",
      "",
      "will be applied to each grouped row in the result set after the result set is",
      "generated",
      "",
      "Result set will be ordered by the temporary index created for the grouping",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "The expression:",
      "",
      "x > 15",
      "",
      "is UN-OPTIMIZED and will be applied to each candidate row in the s table (s) as",
      "the result set is generated",
      "",
      rule_eq,
      ">>>>> 1 rows affected in (seconds)",
      rule_eq,
  };
  const std::vector<std::string> lines =
      PlanLines(database_, "SELECT g, COUNT(*) FROM s WHERE x > 15 GROUP BY g HAVING COUNT(*) > 1");
  for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i)
    EXPECT_EQ(i < lines.size() ? lines[i] : "(none)", i < expected.size() ? expected[i] : "(none)") << "line " << i;
}

TEST(PlanText, LinesWrapAtTheLastBreakBefore80Columns) {
  EXPECT_EQ(WrapPlanText(std::string(30, 'a') + " " + std::string(60, 'b')),
            std::string(30, 'a') + "\r\n" + std::string(60, 'b'));
  // A run without a break is cut at 80.
  EXPECT_EQ(WrapPlanText(std::string(100, 'c')), std::string(80, 'c') + "\r\n" + std::string(20, 'c'));
  EXPECT_EQ(WrapPlanText(""), "");
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

TEST_F(SelectExecution, TopOverATemporaryOrderingHoldsAtMostTopRows) {
  TQueryStatement statement(database_.Directory());
  statement.Prepare("SELECT k, x FROM s ORDER BY x DESC TOP 3");
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetRecordCount(), 3u);
  EXPECT_LE(statement.Query()->peak_result_rows, 3u);
  EXPECT_EQ(Run("SELECT k, x FROM s ORDER BY x DESC TOP 3"), (std::vector<std::string>{"6|60", "4|40", "2|20"}));
  // Ties keep the rows met first; NULL sorts first.
  EXPECT_EQ(Run("SELECT k, g FROM s ORDER BY g TOP 4"), (std::vector<std::string>{"6|NULL", "1|a", "3|a", "2|b"}));
  EXPECT_EQ(Run("SELECT k, g FROM s ORDER BY g DESC TOP 2"), (std::vector<std::string>{"4|c", "2|b"}));
  EXPECT_EQ(Run("SELECT k + 100 AS v, x, k FROM s ORDER BY x, k DESC TOP 3"),
            (std::vector<std::string>{"103|NULL|3", "101|10|1", "105|20|5"}));
  // MaxRowCount cuts the finished result, never the input of the grouping.
  EXPECT_EQ(Run("SELECT g, COUNT(*) FROM s GROUP BY g", 2), (std::vector<std::string>{"NULL|1", "a|2"}));
  EXPECT_EQ(Run("SELECT k FROM s", 2), (std::vector<std::string>{"1", "2"}));
}

TEST_F(SelectExecution, MemoColumnsAndExpressions) {
  TSQLTestDatabase& db = database_;
  TQueryStatement fill(db.Directory());
  {
    TDataCursor cursor(db.Directory());
    cursor.SetTableName("t");
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    const char* notes[] = {"first note", nullptr};
    for (int i = 0; i < 2; ++i) {
      cursor.InitRecord(record.data());
      const int32_t a = i + 1;
      cursor.PutTableField(1, record.data(), false, true, &a);
      if (notes[i] != nullptr) {
        cursor.OpenBlob(5, record.data(), kBlobOpenReadWrite, true);
        cursor.PutBlob(5, record.data(), true, 0, static_cast<uint32_t>(std::strlen(notes[i])), notes[i]);
      }
      cursor.AppendRecord(record.data());
      cursor.FreeAllBlobs(true);
    }
    cursor.CloseCursor();
  }
  // A NULL memo reads as NULL (its text empty); a memo is copied whole (the
  // row text names a non-NULL BLOB value by its type, 3).
  EXPECT_EQ(Run("SELECT a, UPPER(notes) FROM t ORDER BY a"), (std::vector<std::string>{"1|type3", "2|NULL"}));
  TQueryStatement statement(db.Directory());
  statement.Prepare("SELECT a, notes FROM t WHERE notes LIKE 'first%'");
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->GetRecordCount(), 1u);
  std::vector<uint8_t> record(result->GetRecordSize(), 0);
  result->SetToBegin();
  ASSERT_EQ(result->GetNextRecord(record.data()), kReadOK);
  result->OpenBlob(2, record.data(), kBlobOpenRead, true);
  std::string text(result->GetBlobSize(2, record.data(), true), '\0');
  result->GetBlob(2, record.data(), true, 0, static_cast<uint32_t>(text.size()), text.data());
  result->FreeBlob(2, record.data(), true);
  EXPECT_EQ(text, "first note");

  // UNION ALL copies BLOBs whole; the forms that match rows refuse them,
  // ALL or not: the row digest holds a BLOB's reference, not its text.
  TQueryStatement merged(db.Directory());
  merged.Prepare("SELECT a, notes FROM t WHERE a = 1 UNION ALL SELECT a, notes FROM t");
  merged.Execute(result, {}, {}, nullptr, false, plan);
  ASSERT_EQ(result->GetRecordCount(), 3u);
  result->SetToBegin();
  std::vector<std::string> texts;
  while (result->GetNextRecord(record.data()) == kReadOK) {
    result->OpenBlob(2, record.data(), kBlobOpenRead, true);
    std::string note(result->GetBlobSize(2, record.data(), true), '\0');
    result->GetBlob(2, record.data(), true, 0, static_cast<uint32_t>(note.size()), note.data());
    result->FreeBlob(2, record.data(), true);
    texts.push_back(note);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first note", "first note", ""}));
  for (const char* sql : {"SELECT notes FROM t INTERSECT ALL SELECT notes FROM t",
                          "SELECT notes FROM t EXCEPT ALL SELECT notes FROM t"}) {
    TQueryStatement refused(db.Directory());
    const TEngineErrorContext error = RaisedBy([&] { refused.Prepare(sql); });
    EXPECT_EQ(error.code, VORLEK_SQLPARSE) << sql;
    EXPECT_EQ(error.message,
              "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on queries "
              "containing BLOB columns in SELECT SQL statement")
        << sql;
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

TEST_F(SelectExecution, ReexecutionStartsFromAnEmptyAnswer) {
  // The walk of a RIGHT OUTER JOIN takes its tables in the other order and
  // puts the declared order back every time.
  TQueryStatement statement(database_.Directory());
  statement.Prepare("SELECT r.k, s.g FROM s RIGHT OUTER JOIN r ON s.k = r.k WHERE r.k > 1 ORDER BY r.k");
  for (int run = 0; run < 3; ++run) {
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetRecordCount(), 3u) << "run " << run;
    EXPECT_EQ(statement.RowsAffected(), 3u);
    EXPECT_EQ(statement.Query()->source_tables[0]->table_name, "s");
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

TEST_F(SelectExecution, MinAndMaxThroughAnIndexSkipNullKeys) {
  TTableDefinition definition;
  definition.fields = {DeclaredField(1, "k", kFieldTypeInteger), DeclaredField(2, "v", kFieldTypeInteger),
                       DeclaredField(3, "w", kFieldTypeString, 10)};
  TIndexDesc by_v;
  by_v.name = "ByV";
  by_v.key_field_count = 1;
  by_v.key_field_numbers[0] = 2;
  TIndexDesc by_w_descending;
  by_w_descending.name = "ByW";
  by_w_descending.key_field_count = 1;
  by_w_descending.key_field_numbers[0] = 3;
  by_w_descending.descending_flags[0] = 1;
  by_w_descending.descending = 1;
  definition.secondary_indexes = {by_v, by_w_descending};
  database_.CreateTable("ix", definition);
  Insert("ix", {{"1", std::nullopt, "m"}, {"2", "7", std::nullopt}, {"3", "-2", "b"}, {"4", std::nullopt, "z"}});
  const std::vector<TSelectCase> cases = {
      {"SELECT MIN(v) FROM ix", {"-2"}},  {"SELECT MAX(v) FROM ix", {"7"}},
      {"SELECT MIN(w) FROM ix", {"b"}},   {"SELECT MAX(w) FROM ix", {"z"}},
      {"SELECT COUNT(*) FROM ix", {"4"}}, {"SELECT MIN(v) FROM ix WHERE k > 3", {"NULL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.rows);
  }
}


// The same rows in "ix", indexed on v and on w, and in "nx", without
// indexes: a WHERE term the index answers becomes a cursor filter, and the
// answer never differs from the row-by-row test.
TEST_F(SelectExecution, IndexedWhereTermsAreOptimizedFiltersWithTheSameRows) {
  TTableDefinition plain;
  plain.fields = {DeclaredField(1, "k", kFieldTypeInteger), DeclaredField(2, "v", kFieldTypeInteger),
                  DeclaredField(3, "w", kFieldTypeString, 10)};
  TTableDefinition indexed = plain;
  TIndexDesc by_v;
  by_v.name = "ByV";
  by_v.key_field_count = 1;
  by_v.key_field_numbers[0] = 2;
  TIndexDesc by_w;
  by_w.name = "ByW";
  by_w.key_field_count = 1;
  by_w.key_field_numbers[0] = 3;
  indexed.secondary_indexes = {by_v, by_w};
  database_.CreateTable("ix", indexed);
  database_.CreateTable("nx", plain);
  const std::vector<std::vector<TCell>> rows = {{"1", std::nullopt, "m"}, {"2", "7", std::nullopt},
                                                {"3", "-2", "b"},         {"4", std::nullopt, "z"},
                                                {"5", "7", "ba"},         {"6", "0", "B"}};
  Insert("ix", rows);
  Insert("nx", rows);
  const std::vector<std::string> conditions = {
      "v = 7",          "v > 0",       "v <= 0",         "v <> 7",         "v BETWEEN -2 AND 7", "v IN (7, -2)",
      "v IS NULL",      "v IS NOT NULL", "NOT (v = 7)",  "w = 'b'",        "w LIKE 'b%'",        "w >= 'b'",
      "v = 7 AND k > 2", "v = 7 OR w = 'm'", "w NOT LIKE 'b%'"};
  for (const std::string& condition : conditions) {
    SCOPED_TRACE(condition);
    const std::vector<std::string> expected = Run("SELECT k, v, w FROM nx WHERE " + condition + " ORDER BY k");
    EXPECT_EQ(Run("SELECT k, v, w FROM ix WHERE " + condition + " ORDER BY k"), expected);
    // The indexed table as the second table of a join.
    EXPECT_EQ(Run("SELECT r.k, ix.k FROM r, ix WHERE r.k = 1 AND " + condition + " ORDER BY 1, 2"),
              Run("SELECT r.k, nx.k FROM r, nx WHERE r.k = 1 AND " + condition + " ORDER BY 1, 2"));
  }
  std::string plan;
  for (const std::string& line : PlanLines(database_, "SELECT k FROM ix WHERE v = 7")) plan += line + " ";
  EXPECT_NE(plan.find("is OPTIMIZED, covers 2 rows or index keys, costs "), std::string::npos) << plan;
  EXPECT_NE(plan.find(" bytes, and will be applied to the ix table (ix) before any joins"), std::string::npos)
      << plan;
  plan.clear();
  for (const std::string& line : PlanLines(database_, "SELECT k FROM nx WHERE v = 7")) plan += line + " ";
  EXPECT_NE(plan.find("is UN-OPTIMIZED and will be applied to each candidate row in the nx table (nx) as the "
                      "result set is generated"),
            std::string::npos)
      << plan;
  // The filters of an execution are gone when it ends: a second run gives
  // the same rows.
  EXPECT_EQ(Run("SELECT k FROM ix WHERE v = 7 ORDER BY k"), Run("SELECT k FROM ix WHERE v = 7 ORDER BY k"));
}

// A WHERE term an index answers over a table alone is read as the list of
// the rows its key ranges hold; the rows still come in the table's own order
// (by primary key, or by RecordID where a freed slot was taken again), the
// same rows in the same order as the row-by-row test gives.
TEST_F(SelectExecution, IndexedWhereRowsComeInTheTablesOrder) {
  TTableDefinition plain;
  plain.fields = {DeclaredField(1, "k", kFieldTypeInteger), DeclaredField(2, "v", kFieldTypeInteger),
                  DeclaredField(3, "w", kFieldTypeString, 10)};
  TTableDefinition keyed = plain;
  keyed.primary_index.key_field_count = 1;
  keyed.primary_index.key_field_numbers[0] = 1;
  TIndexDesc by_v;
  by_v.name = "ByV";
  by_v.key_field_count = 1;
  by_v.key_field_numbers[0] = 2;
  TIndexDesc by_w;
  by_w.name = "ByW";
  by_w.key_field_count = 1;
  by_w.key_field_numbers[0] = 3;
  struct TTable {
    const char* indexed;
    const char* plain;
    TTableDefinition definition;
  };
  std::vector<TTable> tables = {{"ix", "nx", plain}, {"kx", "kn", keyed}};
  for (TTable& table : tables) {
    database_.CreateTable(table.plain, table.definition);
    table.definition.secondary_indexes = {by_v, by_w};
    database_.CreateTable(table.indexed, table.definition);
    for (const char* name : {table.indexed, table.plain}) {
      // Keys out of order, then a freed slot taken by a later row.
      Insert(name, {{"5", "7", "bb"}, {"3", "2", "ab"}, {"9", "7", "b"}, {"1", "7", "ba"}, {"4", "3", "c"}});
      Run(std::string("DELETE FROM ") + name + " WHERE k = 5");
      Insert(name, {{"2", "7", "bc"}, {"8", std::nullopt, "b"}});
    }
  }
  const std::vector<std::string> conditions = {"v = 7",         "v BETWEEN 2 AND 7", "v IN (7, 3)",   "w LIKE 'b%'",
                                               "v >= 3",        "v = 7 AND k > 1",   "w = 'b'",       "v = 7 AND w <> 'b'",
                                               "v IS NULL",     "v < 5 AND w LIKE 'a%'"};
  for (const TTable& table : tables) {
    for (const std::string& condition : conditions) {
      SCOPED_TRACE(std::string(table.indexed) + ": " + condition);
      const std::vector<std::string> expected =
          Run(std::string("SELECT k, v, w FROM ") + table.plain + " WHERE " + condition);
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(Run(std::string("SELECT k, v, w FROM ") + table.indexed + " WHERE " + condition), expected);
    }
  }
}

// Under a collation that takes strings as equal that differ (code page 1256
// ignores a diacritic), an index's keys only narrow a prefix LIKE: each
// listed row is tested, and the rows come as the row-by-row test gives them,
// in the table's order. Ranges that hold nothing give nothing.
TEST_F(SelectExecution, IndexedPrefixUnderACollationGivesTheRowByRowRows) {
  TTableDefinition plain;
  plain.fields = {DeclaredField(1, "k", kFieldTypeInteger), DeclaredField(2, "v", kFieldTypeInteger),
                  DeclaredField(3, "w", kFieldTypeString, 12)};
  plain.locale_id = 1065;
  TIndexDesc by_v;
  by_v.name = "ByV";
  by_v.key_field_count = 1;
  by_v.key_field_numbers[0] = 2;
  TIndexDesc by_w;
  by_w.name = "ByW";
  by_w.key_field_count = 1;
  by_w.key_field_numbers[0] = 3;
  TTableDefinition indexed = plain;
  indexed.secondary_indexes = {by_v, by_w};
  database_.CreateTable("cn", plain);
  database_.CreateTable("cx", indexed);
  const std::vector<std::string> words = {"cafe", "caf\xE9", "Cafe", "CAF\xC9", "cafeteria", "caf\xE9s", "cab", "cb"};
  for (const char* name : {"cx", "cn"}) {
    for (size_t i = 0; i < 40; ++i)
      Insert(name, {{std::to_string(i), std::to_string(i % 7), words[(i * 5) % words.size()]}});
    // Freed slots taken again by later rows.
    Run(std::string("DELETE FROM ") + name + " WHERE k < 6");
    Insert(name, {{"100", "3", "caf\xE9"}, {"101", "3", "cafe"}});
  }
  const std::vector<std::string> conditions = {
      "w LIKE 'caf%'", "w LIKE 'cafe%'", "w LIKE 'caf\xE9%'", "w LIKE 'CAF%'", "w = 'cafe'",
      "w LIKE 'zz%'",  "v BETWEEN 5 AND 2", "v > 100", "v BETWEEN 2 AND 3 AND w LIKE 'caf%'"};
  for (const std::string& condition : conditions) {
    SCOPED_TRACE(condition);
    const std::vector<std::string> expected = Run("SELECT k, v, w FROM cn WHERE " + condition);
    EXPECT_EQ(Run("SELECT k, v, w FROM cx WHERE " + condition), expected);
  }
}

// Rows another cursor changes while a statement walks the rows of an
// indexed term show as a filtered walk shows them: after the view's refresh
// a deleted row is gone and a new one that matches comes in its place.
TEST_F(SelectExecution, ChangesDuringAnIndexedWalkShowAsInAFilteredWalk) {
  TTableDefinition definition;
  definition.fields = {DeclaredField(1, "k", kFieldTypeInteger), DeclaredField(2, "v", kFieldTypeInteger)};
  TIndexDesc by_v;
  by_v.name = "ByV";
  by_v.key_field_count = 1;
  by_v.key_field_numbers[0] = 2;
  definition.secondary_indexes = {by_v};
  database_.CreateTable("ix", definition);
  Insert("ix", {{"1", "7"}, {"2", "0"}, {"3", "7"}, {"4", "0"}, {"5", "7"}});
  struct TChange {
    std::function<void()> apply;
    bool done = false;
  } change;
  change.apply = [&] {
    TDataCursor cursor(database_.Directory());
    cursor.SetTableName("ix");
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == kReadOK) {
      bool is_null = false;
      int32_t k = 0;
      cursor.GetTableField(1, record.data(), is_null, &k);
      if (k == 3) cursor.DeleteRecord(record.data());
    }
    cursor.CloseCursor();
    Insert("ix", {{"6", "7"}});
  };
  TQueryStatement statement(database_.Directory());
  // The first report comes after the first row: the change lands mid-walk.
  statement.SetQueryProgressEvent({[](void* data, uint16_t, bool&) {
                                     auto& change = *static_cast<TChange*>(data);
                                     if (change.done) return;
                                     change.done = true;
                                     change.apply();
                                   },
                                   &change});
  statement.Prepare("SELECT k FROM ix WHERE v = 7");
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(change.done);
  std::vector<int32_t> keys;
  std::vector<uint8_t> record(result->GetRecordSize(), 0);
  result->SetToBegin();
  while (result->GetNextRecord(record.data()) == kReadOK) {
    bool is_null = false;
    int32_t k = 0;
    result->GetTableField(1, record.data(), is_null, &k);
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<int32_t>{1, 5, 6}));
}

// The driver of a join reads the rows its indexed WHERE terms leave from a
// list, in the order of its own index (here its primary key, the keys stored
// out of order and a freed slot taken again); the join order counts the
// list's rows; a second term on the driver narrows the rows further, and a
// listed table the order puts behind another is still narrowed by its term.
TEST_F(SelectExecution, AJoinsListedDriverGivesTheFilteredRowsInItsOrder) {
  TTableDefinition keyed;
  keyed.fields = {DeclaredField(1, "k", kFieldTypeInteger), DeclaredField(2, "v", kFieldTypeInteger)};
  keyed.primary_index.key_field_count = 1;
  keyed.primary_index.key_field_numbers[0] = 1;
  TIndexDesc by_v;
  by_v.name = "ByV";
  by_v.key_field_count = 1;
  by_v.key_field_numbers[0] = 2;
  keyed.secondary_indexes = {by_v};
  database_.CreateTable("ka", keyed);
  Insert("ka", {{"5", "7"}, {"3", "2"}, {"9", "7"}, {"1", "7"}, {"4", "3"}});
  Run("DELETE FROM ka WHERE k = 5");
  Insert("ka", {{"2", "7"}, {"8", "1"}});
  TTableDefinition joined;
  joined.fields = {DeclaredField(1, "n", kFieldTypeInteger), DeclaredField(2, "y", kFieldTypeString, 10)};
  TIndexDesc by_n;
  by_n.name = "ByN";
  by_n.key_field_count = 1;
  by_n.key_field_numbers[0] = 1;
  joined.secondary_indexes = {by_n};
  database_.CreateTable("kb", joined);
  Insert("kb", {{"7", "seven"}, {"2", "two"}, {"3", "three"}, {"7", "sept"}, {"1", "one"}});
  const std::string join = "SELECT a.k, b.y FROM ka a INNER JOIN kb b ON b.n = a.v WHERE ";
  const std::vector<TSelectCase> cases = {
      // Three listed rows against kb's five: ka stays the driver (its six
      // rows would not).
      {"a.v = 7", {"1|seven", "1|sept", "2|seven", "2|sept", "9|seven", "9|sept"}},
      {"a.v BETWEEN 2 AND 7", {"1|seven", "1|sept", "2|seven", "2|sept", "3|two", "4|three", "9|seven", "9|sept"}},
      // Two terms on the driver, both indexed.
      {"a.v BETWEEN 1 AND 3 AND b.y <> 'x' AND a.k > 3", {"4|three", "8|one"}},
      // And one only the rows can test.
      {"a.v BETWEEN 2 AND 7 AND b.y LIKE 's%' AND a.k * 2 > 3", {"2|seven", "2|sept", "9|seven", "9|sept"}},
      // kb's two rows drive; ka, listed first, is joined to them.
      {"b.n = 7 AND a.k > 1", {"2|seven", "9|seven", "2|sept", "9|sept"}},
  };
  for (const TSelectCase& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(join + c.sql), c.rows);
  }
  EXPECT_EQ(Run("SELECT a.k, b.y FROM ka a LEFT OUTER JOIN kb b ON b.n = a.v WHERE a.v BETWEEN 1 AND 2"),
            (std::vector<std::string>{"3|two", "8|one"}));
  std::string plan;
  for (const std::string& line : PlanLines(database_, join + "a.v = 7")) plan += line + " ";
  EXPECT_NE(plan.find("The joins are already in optimal order"), std::string::npos) << plan;
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// TOP may end the walk early only where the walk meets the rows in the
// answer's order: a table read through its primary index, ordered by that
// key. The keys are stored out of order, so a walk in stored order that
// stopped early would give other rows.
TEST_F(SelectExecution, TopEndsTheWalkOnlyWhereItMeetsTheRowsInOrder) {
  TTableDefinition keyed;
  keyed.fields = {DeclaredField(1, "id", kFieldTypeInteger), DeclaredField(2, "g", kFieldTypeString, 10)};
  keyed.primary_index.key_field_count = 1;
  keyed.primary_index.key_field_numbers[0] = 1;
  database_.CreateTable("pk", keyed);
  Insert("pk", {{"5", "a"}, {"3", "b"}, {"9", "a"}, {"1", "b"}, {"7", "a"}, {"2", "c"}});
  const std::vector<TSelectCase> cases = {
      {"SELECT id FROM pk ORDER BY id TOP 3", {"1", "2", "3"}},
      {"SELECT id FROM pk WHERE g = 'a' ORDER BY id TOP 2", {"5", "7"}},
      {"SELECT id, g FROM pk ORDER BY id, g TOP 2", {"1|b", "2|c"}},
      // Not in the walk's order: every row is read.
      {"SELECT id FROM pk ORDER BY id DESC TOP 2", {"9", "7"}},
      {"SELECT g FROM pk ORDER BY g TOP 2", {"a", "a"}},
      {"SELECT g, id FROM pk ORDER BY g, id TOP 2", {"a|5", "a|7"}},
      {"SELECT id * 1 AS n FROM pk ORDER BY n TOP 2", {"1", "2"}},
      {"SELECT DISTINCT g FROM pk ORDER BY g TOP 2", {"a", "b"}},
      {"SELECT g, COUNT(*) FROM pk GROUP BY g ORDER BY g TOP 2", {"a|3", "b|2"}},
      // An IN sub-query is ordered by its column: its TOP keeps the least.
      {"SELECT id FROM pk WHERE id NOT IN (SELECT id FROM pk TOP 2) TOP 10", {"3", "5", "7", "9"}},
      {"SELECT id FROM pk WHERE id IN (SELECT id FROM pk WHERE g = 'a' TOP 2) ORDER BY id", {"5", "7"}},
      {"SELECT id FROM pk WHERE id NOT IN (SELECT id FROM pk TOP 0) TOP 3", {"1", "2", "3"}},
      {"SELECT id FROM pk TOP 0", {}},
      {"SELECT id FROM pk ORDER BY id TOP 0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.rows);
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// One whole-number parameter slot of the given type (NULL when value is
// empty).
struct TWholeParam {
  std::vector<TFieldDesc> descs;
  std::vector<uint8_t> record;
  TWholeParam(uint8_t type, std::optional<int64_t> value) {
    TFieldDesc desc;
    desc.number = 1;
    desc.name = "key";
    desc.type = type;
    CalcFieldPhysicalSize(desc);
    desc.offset = 0;
    descs = {desc};
    record.assign(1u + desc.physical_size, 0);
    if (!value.has_value()) return;
    record[0] = 1;
    if (type == kFieldTypeLargeInt) {
      std::memcpy(&record[1], &*value, sizeof(int64_t));
    } else if (type == kFieldTypeSmallInt) {
      const auto narrow = static_cast<int16_t>(*value);
      std::memcpy(&record[1], &narrow, sizeof narrow);
    } else {
      const auto narrow = static_cast<int32_t>(*value);
      std::memcpy(&record[1], &narrow, sizeof narrow);
    }
  }
};

std::vector<std::string> PlanLinesWithoutTiming(const std::string& plan) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= plan.size()) {
    size_t end = plan.find("\r\n", start);
    if (end == std::string::npos) end = plan.size();
    const std::string line = plan.substr(start, end - start);
    if (line.find("rows affected in") == std::string::npos) lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

// A prepared point look-up keeps its planned condition from one execution
// to the next; every execution must answer as a statement planned afresh
// with the value written in, whatever changed in between: the value, its
// type, NULL, rows added and removed, a plan asked for.
TEST(PreparedPointSelect, EachExecutionAnswersAsAFreshStatement) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE k (id INTEGER, n INTEGER, s VARCHAR(10))");
  RunSql(database, "CREATE INDEX ByN ON k (n)");
  for (int id = 1; id <= 40; ++id)
    RunSql(database, "INSERT INTO k (id, n, s) VALUES (" + std::to_string(id) + ", " + std::to_string(id % 37) +
                         ", 'r" + std::to_string(id) + "')");
  RunSql(database, "DELETE FROM k WHERE id = 9");
  TQueryStatement prepared(database.Directory());
  prepared.Prepare("SELECT id, s FROM k WHERE n = ?");
  struct TStep {
    const char* change;  // a statement run before the look-up, or null
    uint8_t type;
    std::optional<int64_t> value;
    bool want_plan;
  };
  const TStep steps[] = {
      {nullptr, kFieldTypeInteger, 5, false},
      {nullptr, kFieldTypeInteger, 2, false},  // two rows
      {nullptr, kFieldTypeInteger, 6, false},
      {nullptr, kFieldTypeInteger, 9, false},  // its row deleted
      {nullptr, kFieldTypeInteger, 99, false},
      {nullptr, kFieldTypeInteger, std::nullopt, false},
      {nullptr, kFieldTypeInteger, 5, false},
      {"INSERT INTO k (id, n, s) VALUES (100, 5, 'new')", kFieldTypeInteger, 5, false},
      {"DELETE FROM k WHERE id = 5", kFieldTypeInteger, 5, false},
      {"UPDATE k SET n = 12 WHERE id = 100", kFieldTypeInteger, 12, false},
      {nullptr, kFieldTypeLargeInt, 12, false},
      {nullptr, kFieldTypeSmallInt, 3, false},
      {nullptr, kFieldTypeInteger, 3, true},
      {nullptr, kFieldTypeInteger, 4, false},
      {"DELETE FROM k WHERE n = 4", kFieldTypeInteger, 4, false},
  };
  for (const TStep& step : steps) {
    const std::string value = step.value.has_value() ? std::to_string(*step.value) : "NULL";
    SCOPED_TRACE(std::string(step.change != nullptr ? step.change : "") + " n = " + value);
    if (step.change != nullptr) RunSql(database, step.change);
    TWholeParam param(step.type, step.value);
    TDataCursor* result = nullptr;
    std::string plan;
    prepared.Execute(result, param.descs, param.record, nullptr, step.want_plan, plan);
    ASSERT_NE(result, nullptr);
    const std::vector<std::string> rows = AnswerRows(prepared, *result);

    TQueryStatement fresh(database.Directory());
    fresh.Prepare("SELECT id, s FROM k WHERE n = " + value);
    TDataCursor* fresh_result = nullptr;
    std::string fresh_plan;
    fresh.Execute(fresh_result, {}, {}, nullptr, step.want_plan, fresh_plan);
    ASSERT_NE(fresh_result, nullptr);
    EXPECT_EQ(rows, AnswerRows(fresh, *fresh_result));
    if (step.want_plan) {
      // The plan of a statement prepared just now for its first execution.
      TQueryStatement first(database.Directory());
      first.Prepare("SELECT id, s FROM k WHERE n = ?");
      TDataCursor* first_result = nullptr;
      std::string first_plan;
      first.Execute(first_result, param.descs, param.record, nullptr, true, first_plan);
      EXPECT_EQ(PlanLinesWithoutTiming(plan), PlanLinesWithoutTiming(first_plan));
      EXPECT_GT(PlanLinesWithoutTiming(plan).size(), 10u);
    }
  }
}

// An in-memory table's record found by a look-up is copied out of the file
// without a cache buffer of its own (the file is memory already); a change
// a transaction holds in the cache only is still what the look-up reads.
TEST(PreparedPointSelect, AnInMemoryRecordIsReadPastTheCacheAndSeesTheTransactionsChange) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE k (id INTEGER, n INTEGER, s VARCHAR(10))");
  RunSql(database, "CREATE INDEX ByN ON k (n)");
  for (int id = 1; id <= 200; ++id)
    RunSql(database, "INSERT INTO k (id, n, s) VALUES (" + std::to_string(id) + ", " + std::to_string(id) + ", 'r" +
                         std::to_string(id) + "')");
  // Held open so that the statements share its table and its cache.
  TDataCursor watcher(database.Directory());
  watcher.SetTableName("k");
  watcher.OpenCursor();
  TDataFile& file = watcher.TablePointer()->DataFile();
  // Nothing is dirty outside a transaction: the records are the file's now.
  file.FreeAllBuffers();
  TQueryStatement prepared(database.Directory());
  prepared.Prepare("SELECT id, s FROM k WHERE n = ?");
  const auto look_up = [&](int64_t n) {
    TWholeParam param(kFieldTypeInteger, n);
    TDataCursor* result = nullptr;
    std::string plan;
    prepared.Execute(result, param.descs, param.record, nullptr, false, plan);
    return AnswerRows(prepared, *result);
  };
  for (const int n : {17, 150, 3, 88}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(look_up(n), (std::vector<std::string>{std::to_string(n) + "|r" + std::to_string(n)}));
    EXPECT_FALSE(file.Holds(static_cast<uint32_t>(n)));
  }
  RunSql(database, "START TRANSACTION");
  RunSql(database, "UPDATE k SET s = 'changed' WHERE id = 88");
  EXPECT_EQ(look_up(88), (std::vector<std::string>{"88|changed"}));
  RunSql(database, "ROLLBACK");
  EXPECT_EQ(look_up(88), (std::vector<std::string>{"88|r88"}));
}

// An IN sub-query whose answer no one reads but the outer tests hands its
// values over from its walk; with a plan wanted (whose block rates a filter
// on the answer table) the answer is stored and read back. Both give the
// same rows, and the first leaves the answer table empty.
TEST_F(SelectExecution, InSubQueryValuesTakenFromTheWalkMatchTheStoredAnswer) {
  const std::vector<TSelectCase> cases = {
      {"SELECT k FROM s WHERE k NOT IN (SELECT k FROM s WHERE x > 15 TOP 2) TOP 10", {"1", "3", "5", "6"}},
      {"SELECT k FROM s WHERE x IN (SELECT DISTINCT x FROM s) ORDER BY k", {"1", "2", "3", "4", "5", "6"}},
      {"SELECT k FROM s WHERE x NOT IN (SELECT x FROM s WHERE k < 3) ORDER BY k", {"3", "4", "6"}},
      {"SELECT y FROM r WHERE y IN (SELECT g FROM s) ORDER BY y", {}},
      {"SELECT k FROM s WHERE g IN (SELECT UPPER(y) FROM r) ORDER BY k", {}},
      {"SELECT k FROM s WHERE g IN (SELECT LOWER('B') FROM r TOP 1) ORDER BY k", {"2", "5"}},
      {"SELECT k FROM s WHERE k IN (SELECT f FROM s) ORDER BY k", {"6"}},
      {"SELECT k FROM s WHERE k IN (SELECT k + 1 FROM r WHERE k < 7) ORDER BY k", {"2", "3"}},
      // DISTINCT over TOP keeps its rows in the answer table.
      // (NULL sorts first, and NULL is in an answer that holds it.)
      {"SELECT k FROM s WHERE x IN (SELECT DISTINCT x FROM s TOP 2) ORDER BY k", {"1", "3"}},
      {"SELECT k FROM s WHERE k IN (SELECT k FROM r TOP 0) ORDER BY k", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    for (const bool want_plan : {false, true}) {
      TQueryStatement statement(database_.Directory());
      statement.Prepare(c.sql);
      // Twice: each execution takes the answer anew.
      for (int execution = 0; execution < 2; ++execution) {
        TDataCursor* result = nullptr;
        std::string plan;
        statement.Execute(result, {}, {}, nullptr, want_plan, plan);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(AnswerRows(statement, *result), c.rows) << "plan " << want_plan << ", execution " << execution;
      }
    }
  }
  // The paging statement's sub-query leaves its answer table empty.
  TQueryStatement statement(database_.Directory());
  statement.Prepare("SELECT k FROM s WHERE k NOT IN (SELECT k FROM s TOP 3) TOP 10");
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(AnswerRows(statement, *result), (std::vector<std::string>{"4", "5", "6"}));
  ASSERT_EQ(statement.Query()->sub_queries.size(), 1u);
  ASSERT_NE(statement.Query()->sub_queries.front()->result_cursor, nullptr);
  EXPECT_EQ(statement.Query()->sub_queries.front()->result_cursor->GetRecordCount(), 0u);
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// TOP over an ORDER BY keeps only its best rows while the walk runs and
// turns a row away by its first order value alone once it has them; the
// rows kept, ties in the order the walk met them, are the first rows of the
// whole ordered answer. Duplicates of every order value, NULLs, and slots
// freed and used again (physical order apart from the rows' order of
// arrival) are covered.
TEST(OrderByTop, KeepsTheFirstRowsOfTheWholeOrderTiesInArrivalOrder) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE d (id INTEGER, g INTEGER, s VARCHAR(8), f FLOAT)");
  const char* words[] = {"pear", "fig", "apple", "fig", "kiwi", "apple", "plum", "fig"};
  for (int id = 1; id <= 60; ++id) {
    const std::string s = id % 11 == 0 ? "NULL" : "'" + std::string(words[(id * 5) % 8]) + "'";
    const std::string g = id % 13 == 0 ? "NULL" : std::to_string(id % 4);
    RunSql(database, "INSERT INTO d (id, g, s, f) VALUES (" + std::to_string(id) + ", " + g + ", " + s + ", " +
                         std::to_string((id * 7) % 5) + ".5)");
  }
  RunSql(database, "DELETE FROM d WHERE id IN (3, 6, 9, 12, 15, 18)");
  for (int id = 61; id <= 66; ++id)
    RunSql(database, "INSERT INTO d (id, g, s, f) VALUES (" + std::to_string(id) + ", 1, 'fig', 0.5)");
  const char* orders[] = {"s",        "s DESC", "g",       "g DESC, s", "s, g DESC",
                          "f, s",     "f DESC", "id DESC", "s, id"};
  for (const char* order : orders) {
    const std::vector<std::string> whole = Select(database, std::string("SELECT id, g, s, f FROM d ORDER BY ") + order);
    for (const int top : {1, 3, 7, 20}) {
      SCOPED_TRACE(std::string(order) + " TOP " + std::to_string(top));
      const std::vector<std::string> rows = Select(
          database, std::string("SELECT id, g, s, f FROM d ORDER BY ") + order + " TOP " + std::to_string(top));
      ASSERT_GE(whole.size(), static_cast<size_t>(top));
      EXPECT_EQ(rows, std::vector<std::string>(whole.begin(), whole.begin() + top));
    }
  }
}

// The first order value turned away straight from the source row's stored
// bytes orders as the answer row's would: whole numbers of every width,
// negative ones included, and text that fills its column to the last
// character next to shorter text with the same start.
TEST(OrderByTop, TurnsRowsAwayByTheStoredFirstValueAsByTheAnswerRow) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE w (id INTEGER, si SMALLINT, l LARGEINT, t VARCHAR(4))");
  const char* texts[] = {"abcd", "abc", "ab", "abce", "b", "abcd", "NULL", "a"};
  for (int id = 1; id <= 48; ++id) {
    const std::string t = std::string(texts[(id * 3) % 8]) == "NULL" ? "NULL" : "'" + std::string(texts[(id * 3) % 8]) + "'";
    RunSql(database, "INSERT INTO w (id, si, l, t) VALUES (" + std::to_string(id) + ", " +
                         std::to_string((id * 5) % 9 - 4) + ", " + std::to_string((id % 7 - 3) * 3000000000LL) + ", " +
                         t + ")");
  }
  const char* orders[] = {"si", "si DESC, id", "l", "l DESC", "t", "t DESC, si", "t, l DESC"};
  for (const char* order : orders) {
    const std::vector<std::string> whole = Select(database, std::string("SELECT id, si, l, t FROM w ORDER BY ") + order);
    for (const int top : {1, 4, 9}) {
      SCOPED_TRACE(std::string(order) + " TOP " + std::to_string(top));
      const std::vector<std::string> rows = Select(
          database, std::string("SELECT id, si, l, t FROM w ORDER BY ") + order + " TOP " + std::to_string(top));
      ASSERT_GE(whole.size(), static_cast<size_t>(top));
      EXPECT_EQ(rows, std::vector<std::string>(whole.begin(), whole.begin() + top));
    }
  }
}

// A walk reads a table with a memo in runs of records: each row's memo is
// its own, across the runs' ends, for NULL memos, values of many blocks,
// and the paging statement's sub-query over the same table.
TEST_F(SelectExecution, MemoTablesWalkedInRunsReadEachRowsOwnValue) {
  constexpr int kRows = 300;
  const auto note = [](int a) -> std::optional<std::string> {
    if (a % 7 == 0) return std::nullopt;
    std::string text = "note " + std::to_string(a) + ";";
    if (a % 50 == 1) text += std::string(1500, 'x') + "tail" + std::to_string(a);
    return text;
  };
  {
    TDataCursor cursor(database_.Directory());
    cursor.SetTableName("t");
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    for (int a = 1; a <= kRows; ++a) {
      cursor.InitRecord(record.data());
      cursor.PutTableField(1, record.data(), false, true, &a);
      if (const auto text = note(a)) {
        cursor.OpenBlob(5, record.data(), kBlobOpenReadWrite, true);
        cursor.PutBlob(5, record.data(), true, 0, static_cast<uint32_t>(text->size()), text->data());
      }
      cursor.AppendRecord(record.data());
      cursor.FreeAllBlobs(true);
    }
    cursor.CloseCursor();
  }
  const auto rows_where = [&](const std::function<bool(int, const std::string&)>& holds, int skip, int top) {
    std::vector<std::string> rows;
    for (int a = 1; a <= kRows && static_cast<int>(rows.size()) < top; ++a) {
      const auto text = note(a);
      if (!text || !holds(a, *text)) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      rows.push_back(std::to_string(a));
    }
    return rows;
  };
  const auto has_5 = [](int, const std::string& text) { return text.find('5') != std::string::npos; };
  EXPECT_EQ(Run("SELECT a FROM t WHERE notes LIKE '%5%'"), rows_where(has_5, 0, kRows));
  const auto long_tail = [](int a, const std::string& text) {
    return text.ends_with("tail" + std::to_string(a));
  };
  EXPECT_EQ(Run("SELECT a FROM t WHERE notes LIKE '%xtail%'"), rows_where(long_tail, 0, kRows));
  EXPECT_EQ(Run("SELECT a FROM t WHERE notes LIKE '%5%' AND a NOT IN (SELECT a FROM t WHERE notes LIKE '%5%' "
                "TOP 20) TOP 10"),
            rows_where(has_5, 20, 10));
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// The paging statement over a memo: a row that NOT IN turns away is never
// asked for its memo, so a memo that cannot be read stops the statement only
// where a LIKE must read it; a NULL among the sub-query's values is equal to
// no number, so it turns no row away.
TEST(PagingOverAMemo, NotInDecidesBeforeTheMemoIsReadWithNullsInTheList) {
  using vorlek::testing::ErrorOf;
  TSQLTestDatabase database;
  constexpr int kRows = 40;
  constexpr int kDamaged = 9;
  for (int a = 1; a <= kRows; ++a) {
    const std::string amount = a % 4 == 0 ? "NULL" : std::to_string(a);
    RunSql(database, "INSERT INTO t (a, amount, notes) VALUES (" + std::to_string(a) + ", " + amount + ", 'n" +
                         std::to_string(a) + (a % 3 == 0 ? " term'" : "'") + ")");
  }
  // The rows whose memo holds the term, in order: 3, 6, 9, ...
  const auto hits_after = [&](int skipped, int top, const std::vector<int>& excluded) {
    std::vector<std::string> rows;
    for (int a = 3; a <= kRows && static_cast<int>(rows.size()) < top; a += 3) {
      if (std::find(excluded.begin(), excluded.end(), a) != excluded.end()) continue;
      if (skipped-- > 0) continue;
      rows.push_back(std::to_string(a));
    }
    return rows;
  };
  const std::string like = "notes LIKE '%term%'";
  struct TCase {
    std::string sql;
    std::vector<std::string> rows;
  };
  const std::vector<TCase> cases = {
      // The page after the first three hits (3, 6, 9).
      {"SELECT a FROM t WHERE " + like + " AND a NOT IN (SELECT a FROM t WHERE " + like + " TOP 3) TOP 4",
       hits_after(3, 4, {})},
      // amount is NULL for every fourth row: 4, 8, 12, ...; the NULLs turn
      // nothing away, the numbers 1..11 do.
      {"SELECT a FROM t WHERE " + like + " AND a NOT IN (SELECT amount FROM t WHERE a < 12) TOP 10",
       hits_after(0, 10, {3, 6, 9})},
      {"SELECT a FROM t WHERE " + like + " AND a NOT IN (SELECT amount FROM t WHERE amount IS NULL) TOP 5",
       hits_after(0, 5, {})},
      {"SELECT a FROM t WHERE " + like + " AND a IN (SELECT amount FROM t WHERE a > 20) TOP 5",
       {"21", "27", "30", "33", "39"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Select(database, c.sql), c.rows);
  }

  // The memo of row kDamaged made unreadable: its first block no longer
  // carries the row's stamp. The cursor keeps the table open, and the
  // damaged block in its cache, while the statements run.
  TDataCursor damage(database.Directory());
  damage.SetTableName("t");
  damage.OpenCursor();
  std::vector<uint8_t> record;
  ASSERT_TRUE(FindRecordByFirstField(damage, kDamaged, record));
  const TFieldDesc& notes = damage.GetTableFieldDesc(5);
  const int32_t first_block = ReadInt32Value(record.data() + notes.offset + 1);
  const int32_t stamp = ReadInt32Value(record.data() + notes.offset + 5);
  damage.GetBlobBlock(first_block)->SetOwnerStamp(stamp + 1);

  // Turned away by NOT IN over numbers (NULLs among them), or over the one
  // row: nothing raised, the same rows.
  EXPECT_EQ(Select(database, cases[1].sql), cases[1].rows);
  EXPECT_EQ(Select(database, "SELECT a FROM t WHERE " + like + " AND a NOT IN (SELECT a FROM t WHERE a = " +
                                 std::to_string(kDamaged) + ") TOP 10"),
            hits_after(0, 10, {kDamaged}));
  // Needed by the LIKE, of the statement or of its sub-query: the memo's
  // error.
  EXPECT_EQ(ErrorOf([&] { Select(database, cases[2].sql); }), VORLEK_MEMOCORRUPT);
  EXPECT_EQ(ErrorOf([&] { Select(database, cases[0].sql); }), VORLEK_MEMOCORRUPT);
  damage.CloseCursor();
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// A plain column's answer slot holds what storing the source value through
// the answer cursor leaves, byte for byte: text trimmed as a store trims it
// and zeros after it whatever the source slot held there, fixed-width text
// with its spaces, a full-width or empty text, a NULL, whole numbers, each
// under a scan, an index range and a TOP over a temporary ordering.
TEST_F(SelectExecution, PlainColumnsHoldTheBytesAStoreOfTheSourceValueLeaves) {
  TTableDefinition d;
  d.fields = {DeclaredField(1, "k", kFieldTypeInteger), DeclaredField(2, "v", kFieldTypeString, 5),
              DeclaredField(3, "c", kFieldTypeString, 5), DeclaredField(4, "w", kFieldTypeWord),
              DeclaredField(5, "l", kFieldTypeLargeInt), DeclaredField(6, "dt", kFieldTypeDate)};
  d.fields[2].subtype = kFieldSubtypeFixedChar;
  d.primary_index.key_field_count = 1;
  d.primary_index.key_field_numbers[0] = 1;
  database_.CreateTable("d", d);
  struct TRow {
    int32_t k;
    const char* v;  // nullptr: NULL
    const char* c;
    char after_text;  // written into v's slot just past its text (0: nothing)
  };
  const TRow rows[] = {
      {1, "ab", "ab   ", 'Z'}, {2, "abcd", "abcde", 0}, {3, "abcde", " a b ", 0},
      {4, "", "", 0},          {5, nullptr, nullptr, 0}, {6, "a b", "x  ", 'x'},
  };
  {
    TDataCursor cursor(database_.Directory());
    cursor.SetTableName("d");
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    for (const TRow& row : rows) {
      cursor.InitRecord(record.data());
      cursor.PutTableField(1, record.data(), false, true, &row.k);
      for (uint16_t number : {uint16_t{2}, uint16_t{3}}) {
        const char* text = number == 2 ? row.v : row.c;
        std::vector<char> room(cursor.GetTableFieldDesc(number).physical_size + 1u, 0);
        if (text != nullptr) std::memcpy(room.data(), text, std::strlen(text));
        cursor.PutTableField(number, record.data(), text == nullptr, true, text == nullptr ? nullptr : room.data());
      }
      const TFieldDesc& v = cursor.GetTableFieldDesc(2);
      if (row.after_text != 0) record[v.offset + 1 + std::strlen(row.v) + 1] = static_cast<uint8_t>(row.after_text);
      const uint16_t w = static_cast<uint16_t>(60000 + row.k);
      const int64_t l = -(int64_t{1} << 40) * row.k;
      const int32_t dt = 730000 + row.k;
      cursor.PutTableField(4, record.data(), false, true, &w);
      cursor.PutTableField(5, record.data(), false, true, &l);
      cursor.PutTableField(6, record.data(), false, true, &dt);
      cursor.AppendRecord(record.data());
    }
    cursor.CloseCursor();
  }
  TDataCursor source(database_.Directory());
  source.SetTableName("d");
  source.OpenCursor();
  std::vector<uint8_t> source_record(source.GetRecordSize(), 0);
  struct TStatement {
    const char* sql;
    int rows;
  };
  const TStatement statements[] = {
      {"SELECT k, v, c, w, l, dt FROM d", 6},
      {"SELECT k, v, c, w, l, dt FROM d WHERE k BETWEEN 2 AND 5", 4},
      {"SELECT k, v, c, w, l, dt FROM d ORDER BY k DESC TOP 4", 4},
  };
  for (const auto& [sql, rows_wanted] : statements) {
    SCOPED_TRACE(sql);
    TQueryStatement statement(database_.Directory());
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    ASSERT_NE(result, nullptr);
    std::vector<uint8_t> answer(result->GetRecordSize(), 0);
    std::vector<uint8_t> expected(result->GetRecordSize(), 0);
    std::vector<uint8_t> value(64, 0);
    int rows_read = 0;
    result->SetToBegin();
    while (result->GetNextRecord(answer.data()) == kReadOK) {
      ++rows_read;
      int32_t k = 0;
      bool is_null = false;
      result->GetTableField(1, answer.data(), is_null, &k);
      SCOPED_TRACE(k);
      source.SetToBegin();
      bool found = false;
      while (!found && source.GetNextRecord(source_record.data()) == kReadOK) {
        int32_t source_k = 0;
        source.GetTableField(1, source_record.data(), is_null, &source_k);
        found = source_k == k;
      }
      ASSERT_TRUE(found);
      result->InitRecord(expected.data());
      for (uint16_t number = 1; number <= 6; ++number) {
        std::fill(value.begin(), value.end(), 0);
        source.GetTableField(number, source_record.data(), is_null, value.data());
        result->PutTableField(number, expected.data(), is_null, true, is_null ? nullptr : value.data());
        const TFieldDesc& desc = result->GetTableFieldDesc(number);
        const std::vector<uint8_t> got(answer.begin() + desc.offset,
                                       answer.begin() + desc.offset + desc.physical_size + 1);
        const std::vector<uint8_t> want(expected.begin() + desc.offset,
                                        expected.begin() + desc.offset + desc.physical_size + 1);
        EXPECT_EQ(got, want) << "column " << number;
      }
    }
    EXPECT_EQ(rows_read, rows_wanted);
  }
  source.CloseCursor();
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// A scan reads its table in runs of records: every row is met once, in the
// table's order, whether the walk runs to the end, stops early or starts
// again (a statement run twice, a table walked once per row of another).
TEST_F(SelectExecution, ScansInRunsMeetEveryRowOnce) {
  // 16 384 rows: many runs.
  RunSql(database_.Directory(), "DELETE FROM r");
  RunSql(database_.Directory(), "INSERT INTO r VALUES (0, 'z')");
  for (int rows = 1; rows < 16384; rows *= 2)
    RunSql(database_.Directory(), "INSERT INTO r SELECT k + " + std::to_string(rows) + ", y FROM r");
  EXPECT_EQ(Run("SELECT COUNT(*), SUM(k), MIN(k), MAX(k) FROM r WHERE y = 'z'"),
            (std::vector<std::string>{"16384|134209536|0|16383"}));
  TQueryStatement statement(database_.Directory());
  statement.Prepare("SELECT k FROM r WHERE k BETWEEN 16380 AND 16383 OR k < 2");
  for (int round = 0; round < 2; ++round) {
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(AnswerRows(statement, *result), (std::vector<std::string>{"0", "1", "16380", "16381", "16382", "16383"}));
  }
  EXPECT_EQ(Run("SELECT k FROM r WHERE y = 'z' TOP 3"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(Run("SELECT COUNT(*) FROM s, r WHERE r.k = s.x"), (std::vector<std::string>{"5"}));
}

// A WHERE that reads only its table's columns is tested on each row where
// its run holds it, and only the rows it takes are copied out: each row
// taken is whole, wherever it lies in the growing runs (a run's first or
// last, the table's last), and so is the outer row a walk over two tables
// keeps while its inner rows are tested.
TEST_F(SelectExecution, RowsTestedInTheirRunsAreTakenWhole) {
  RunSql(database_.Directory(), "DELETE FROM r");
  RunSql(database_.Directory(), "INSERT INTO r VALUES (0, 'z')");
  for (int rows = 1; rows < 16384; rows *= 2)
    RunSql(database_.Directory(), "INSERT INTO r SELECT k + " + std::to_string(rows) + ", y FROM r");
  RunSql(database_.Directory(), "UPDATE r SET y = 'w' WHERE k IN (63, 64, 191, 192, 16383)");
  EXPECT_EQ(Run("SELECT k, y FROM r WHERE k IN (63, 64, 191, 192, 16383) OR k = 1"),
            (std::vector<std::string>{"1|z", "63|w", "64|w", "191|w", "192|w", "16383|w"}));
  EXPECT_EQ(Run("SELECT s.k, s.g, r.k, r.y FROM s, r WHERE s.x = 20 AND r.k IN (64, 16383) ORDER BY 1, 3"),
            (std::vector<std::string>{"2|b|64|w", "2|b|16383|w", "5|b|64|w", "5|b|16383|w"}));
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// A walk reports each percentage of its driver rows once it grew by the
// session's step, the percentage of row r of n being (100 r + n / 2) / n:
// the reports are the ones counting every row in turn would make, for row
// counts that do and do not divide 100, and steps of 1, 7 and 100.
TEST_F(SelectExecution, AWalkReportsThePercentagesEachRowReaches) {
  RunSql(database_.Directory(), "DELETE FROM r");
  for (const int rows : {3, 37, 250}) {
    while (Run("SELECT COUNT(*) FROM r") != std::vector<std::string>{std::to_string(rows)})
      RunSql(database_.Directory(), "INSERT INTO r VALUES (1, 'a')");
    for (const uint16_t steps : {100, 14, 1}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(steps) + " steps");
      database_.Session().SetProgressSteps(steps);
      const int step = std::max<int>(database_.Session().GetProgressStep(), 1);
      std::vector<uint16_t> expected;
      int reported = -1;
      for (int row = 1; row <= rows; ++row) {
        const int percent = (100 * row + rows / 2) / rows;
        if (reported >= 0 && (percent <= reported || percent < reported + step)) continue;
        expected.push_back(static_cast<uint16_t>(percent));
        reported = percent;
      }
      if (reported != 100) expected.push_back(100);
      std::vector<uint16_t> reports;
      TQueryStatement statement(database_.Directory());
      statement.SetQueryProgressEvent(
          {[](void* data, uint16_t percent, bool&) { static_cast<std::vector<uint16_t>*>(data)->push_back(percent); },
           &reports});
      statement.Prepare("SELECT k FROM r WHERE y = 'a'");
      TDataCursor* result = nullptr;
      std::string plan;
      statement.Execute(result, {}, {}, nullptr, false, plan);
      EXPECT_EQ(reports, expected);
    }
  }
}

}  // namespace
}  // namespace vorlek::sql_test
