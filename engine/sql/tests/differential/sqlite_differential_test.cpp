// Random SELECTs run on the engine and on SQLite over the same three small
// tables (NULLs and duplicates, no empty strings), their answers compared as
// multisets of rows. The generator translates where the dialects differ:
// comparisons here are two-valued (= is IS, <> is IS NOT, an ordering with
// a NULL number is false and NOT of it true, a NULL string orders as the
// empty text), AVG of integers truncates, LIKE is case-sensitive. The seed is fixed and printed with every failure.
#include "engine/sql/tests/differential/sqlite_differential.h"

namespace vorlek::sql_test {
namespace {

// Runs queries of the generator on the engine's plain and indexed tables and
// on SQLite.
void RunDifferential(uint32_t seed, int queries, bool joins_only, bool clauses_indexed) {
  TDifferential differential(false);
  TDifferential indexed(true);
  RunDifferentialOn(differential, indexed, seed, queries, joins_only, clauses_indexed);
}

// Queries a live result can serve, asked for live on the plain and the
// indexed tables.
void RunLiveDifferential(uint32_t seed, int queries) {
  TDifferential plain(false);
  TDifferential indexed(true);
  RunLiveDifferentialOn(plain, indexed, seed, queries);
}

TEST(SQLiteDifferential, LiveSelectsGiveTheOraclesRows) { RunLiveDifferential(20261215, 400); }

TEST(SQLiteDifferential, RandomSelectsGiveTheOraclesRows) { RunDifferential(20261213, 1500, false, false); }

// Two- and three-table joins: chains written in WHERE (which join ordering
// may turn about), RIGHT OUTER chains, and ON conditions with single-table
// terms; the indexed tables read joined rows through their indexes.
TEST(SQLiteDifferential, RandomJoinsGiveTheOraclesRows) { RunDifferential(20261214, 800, true, true); }

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// Fixed cases beside the random ones: DECIMAL columns copied and converted
// through every function that hands a value on, aggregates written before
// the column they are grouped by, TOP after set operations, and long flat
// chains of OR, AND and + (as long as the oracle's own expression depth
// allows). Each case runs in both dialects and the rows are compared.
struct TFixedCase {
  std::string engine;
  std::string oracle;
  bool ordered;  // compared as lists: TOP over an appended answer
};

void RunFixedCases(TDifferential& differential, const std::vector<TFixedCase>& cases) {
  for (const TFixedCase& c : cases) {
    SCOPED_TRACE(c.engine.substr(0, 200));
    std::string engine_error, oracle_error;
    const TRows expected = differential.Oracle(c.oracle, c.ordered, oracle_error);
    ASSERT_TRUE(oracle_error.empty()) << oracle_error;
    const TRows actual = differential.Engine(c.engine, c.ordered, engine_error);
    EXPECT_TRUE(engine_error.empty()) << engine_error;
    EXPECT_EQ(actual, expected);
  }
}

TEST(SQLiteDifferential, DecimalCopiesAndConversionsGiveTheOraclesRows) {
  TDifferential differential(false);
  // The engine's DECIMAL is the oracle's REAL: the values here print alike.
  for (const char* sql : {"CREATE TABLE dd (id INTEGER, f DECIMAL(10,2), g DECIMAL(10,2))",
                          "CREATE TABLE de (id INTEGER, f DECIMAL(10,2))"}) {
    std::string error;
    differential.Engine(sql, false, error);
    ASSERT_TRUE(error.empty()) << error;
  }
  differential.Exec("CREATE TABLE dd (id INTEGER, f REAL, g REAL)");
  differential.Exec("CREATE TABLE de (id INTEGER, f REAL)");
  for (const char* values : {"(1, 12.27, NULL)", "(2, -0.5, 3.25)", "(3, NULL, 1.5)", "(4, 7.75, 7.75)"}) {
    std::string error;
    differential.Engine(std::string("INSERT INTO dd VALUES ") + values, false, error);
    EXPECT_TRUE(error.empty()) << error;
    differential.Exec(std::string("INSERT INTO dd VALUES ") + values);
  }
  RunFixedCases(differential, {
      {"SELECT id, f, g FROM dd", "SELECT id, f, g FROM dd", false},
      {"SELECT id, COALESCE(f, g), COALESCE(g, f, 1.5) FROM dd", "SELECT id, COALESCE(f, g), COALESCE(g, f, 1.5) FROM dd",
       false},
      {"SELECT id, IFNULL(f THEN g ELSE f) FROM dd", "SELECT id, IFNULL(f, g) FROM dd", false},
      {"SELECT id, IF(id > 2 THEN f ELSE g) FROM dd", "SELECT id, CASE WHEN id > 2 THEN f ELSE g END FROM dd", false},
      {"SELECT id, CASE WHEN id = 1 THEN f WHEN id = 2 THEN g ELSE f END FROM dd",
       "SELECT id, CASE WHEN id = 1 THEN f WHEN id = 2 THEN g ELSE f END FROM dd", false},
      {"SELECT id, CAST(f AS DECIMAL(10,2)), CAST(f AS FLOAT) FROM dd",
       "SELECT id, CAST(f AS REAL), CAST(f AS REAL) FROM dd", false},
      {"SELECT id, CAST(f AS INTEGER), ABS(f), f + g FROM dd", "SELECT id, CAST(f AS INTEGER), ABS(f), f + g FROM dd",
       false},
      {"SELECT id FROM dd WHERE COALESCE(f, 0) = 12.27", "SELECT id FROM dd WHERE COALESCE(f, 0) = 12.27", false},
      {"SELECT id FROM dd WHERE CASE WHEN id > 1 THEN g ELSE f END > 7",
       "SELECT id FROM dd WHERE CASE WHEN id > 1 THEN g ELSE f END > 7", false},
  });
  // Copied by INSERT ... SELECT and UPDATE.
  for (const char* sql : {"INSERT INTO de SELECT id, f FROM dd", "INSERT INTO de SELECT id + 10, COALESCE(g, f) FROM dd",
                          "UPDATE dd SET g = f WHERE id < 3"}) {
    std::string error;
    differential.Engine(sql, false, error);
    EXPECT_TRUE(error.empty()) << error;
    differential.Exec(sql);
  }
  RunFixedCases(differential, {
      {"SELECT id, f FROM de", "SELECT id, f FROM de", false},
      {"SELECT id, f, g FROM dd", "SELECT id, f, g FROM dd", false},
  });
}

TEST(SQLiteDifferential, AggregatesBeforeTheGroupedColumnGiveTheOraclesRows) {
  TDifferential differential(false);
  TDifferential indexed(true);
  const std::vector<TFixedCase> cases = {
      {"SELECT COUNT(t1.c), t1.c FROM t1 GROUP BY t1.c", "SELECT COUNT(t1.c), t1.c FROM t1 GROUP BY t1.c", false},
      {"SELECT COUNT(*), t1.a FROM t1 GROUP BY t1.a", "SELECT COUNT(*), t1.a FROM t1 GROUP BY t1.a", false},
      {"SELECT SUM(t1.b), MIN(t1.b), t1.b FROM t1 GROUP BY t1.b",
       "SELECT SUM(t1.b), MIN(t1.b), t1.b FROM t1 GROUP BY t1.b", false},
      {"SELECT COUNT(t2.e), MAX(t2.d), t2.e FROM t2 GROUP BY t2.e HAVING COUNT(*) > 1",
       "SELECT COUNT(t2.e), MAX(t2.d), t2.e FROM t2 GROUP BY t2.e HAVING COUNT(*) > 1", false},
      {"SELECT COUNT(t1.a), t1.a, COUNT(*) FROM t1, t2 WHERE t1.a = t2.a GROUP BY t1.a",
       "SELECT COUNT(t1.a), t1.a, COUNT(*) FROM t1, t2 WHERE t1.a IS t2.a GROUP BY t1.a", false},
  };
  RunFixedCases(differential, cases);
  RunFixedCases(indexed, cases);
}

TEST(SQLiteDifferential, TopAfterSetOperationsGivesTheOraclesRows) {
  TDifferential differential(false);
  const std::vector<TFixedCase> cases = {
      {"SELECT t1.a FROM t1 UNION ALL SELECT t2.d FROM t2 TOP 3",
       "SELECT t1.a FROM t1 UNION ALL SELECT t2.d FROM t2 LIMIT 3", true},
      {"SELECT t1.a FROM t1 UNION ALL SELECT t2.d FROM t2 TOP 15",
       "SELECT t1.a FROM t1 UNION ALL SELECT t2.d FROM t2 LIMIT 15", true},
      {"SELECT t1.a, t1.c FROM t1 UNION SELECT t2.d, t2.e FROM t2 ORDER BY 1, 2 TOP 4",
       "SELECT t1.a, t1.c FROM t1 UNION SELECT t2.d, t2.e FROM t2 ORDER BY 1, 2 LIMIT 4", true},
      {"SELECT t1.a FROM t1 INTERSECT SELECT t2.d FROM t2 ORDER BY 1 TOP 2",
       "SELECT t1.a FROM t1 INTERSECT SELECT t2.d FROM t2 ORDER BY 1 LIMIT 2", true},
      {"SELECT t1.a FROM t1 EXCEPT SELECT t2.d FROM t2 TOP 100",
       "SELECT t1.a FROM t1 EXCEPT SELECT t2.d FROM t2 LIMIT 100", false},
      {"SELECT t1.a FROM t1 UNION ALL SELECT t2.d FROM t2 UNION ALL SELECT t3.d FROM t3 TOP 25",
       "SELECT t1.a FROM t1 UNION ALL SELECT t2.d FROM t2 UNION ALL SELECT t3.d FROM t3 LIMIT 25", true},
  };
  RunFixedCases(differential, cases);
  // Without an order, a UNION's TOP keeps some of its rows: as many as the
  // oracle's, each one of the oracle's.
  std::string engine_error, oracle_error;
  const TRows all = differential.Oracle("SELECT t1.a FROM t1 UNION SELECT t2.d FROM t2", false, oracle_error);
  const TRows some = differential.Engine("SELECT t1.a FROM t1 UNION SELECT t2.d FROM t2 TOP 3", false, engine_error);
  EXPECT_TRUE(engine_error.empty()) << engine_error;
  EXPECT_EQ(some.size(), std::min<size_t>(3, all.size()));
  for (const auto& row : some) EXPECT_TRUE(std::binary_search(all.begin(), all.end(), row)) << row;
}

TEST(SQLiteDifferential, LongFlatChainsGiveTheOraclesRows) {
  TDifferential differential(false);
  TDifferential indexed(true);
  // The oracle refuses expression trees deeper than 1 000 levels.
  constexpr int kTerms = 900;
  std::string any_of, all_of, sum, oracle_any_of;
  // Two chains in one statement share its limit of chained operators.
  std::string any_half, all_half, oracle_any_half;
  for (int i = 0; i < kTerms; ++i) {
    const std::string value = std::to_string(i % 5 - 1);
    any_of += (i > 0 ? " OR " : "") + std::string("t1.b = ") + value;
    oracle_any_of += (i > 0 ? " OR " : "") + std::string("t1.b IS ") + value;
    all_of += (i > 0 ? " AND " : "") + std::string("t1.a <> ") + std::to_string(i % 3 + 7);
    sum += (i > 0 ? " + " : "") + std::string(i % 2 == 0 ? "t1.a" : "1");
    if (i == kTerms / 2 - 1) {
      any_half = any_of;
      oracle_any_half = oracle_any_of;
      all_half = all_of;
    }
  }
  const std::vector<TFixedCase> cases = {
      {"SELECT t1.a, t1.b FROM t1 WHERE " + any_of, "SELECT t1.a, t1.b FROM t1 WHERE " + oracle_any_of, false},
      {"SELECT t1.a, t1.c FROM t1 WHERE " + all_of + " AND t1.a IS NOT NULL",
       "SELECT t1.a, t1.c FROM t1 WHERE " + all_of + " AND t1.a IS NOT NULL", false},
      {"SELECT " + sum + " FROM t1 WHERE t1.a IS NOT NULL", "SELECT " + sum + " FROM t1 WHERE t1.a IS NOT NULL",
       false},
      {"SELECT COUNT(*) FROM t1 WHERE (" + any_half + ") AND (" + all_half + ")",
       "SELECT COUNT(*) FROM t1 WHERE (" + oracle_any_half + ") AND (" + all_half + ")", false},
  };
  RunFixedCases(differential, cases);
  RunFixedCases(indexed, cases);
}


// Joins whose joined table is sought by key once per driver row, over a
// table large enough for its index to have several leaves: keys that repeat
// across leaf ends, NULL keys, driver rows in and out of key order, a
// fractional join value against a whole-number index, a text key, outer
// joins; then UPDATE and DELETE over the same table once it has free slots.
// The engine's join equality matches two NULLs, the oracle's IS does.
TEST(SQLiteDifferential, KeySoughtJoinsAndChangesGiveTheOraclesRows) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "not indexed");
    TDifferential differential(indexed);
    differential.CreateTable("tk", {{"k", kFieldTypeInteger, 0}, {"w", kFieldTypeString, 8}});
    for (int i = 0; i < 1200; ++i) {
      const TCell key = i % 50 == 7 ? std::nullopt : TCell(std::to_string((i * 7) % 400 - 3));
      differential.Insert("tk", {key, std::string(1, static_cast<char>('a' + i % 5)) + std::to_string(i % 9)});
    }
    const std::vector<TFixedCase> joins = {
        {"SELECT x.k, y.w FROM tk x INNER JOIN tk y ON y.k = x.k", "SELECT x.k, y.w FROM tk x INNER JOIN tk y ON y.k IS x.k",
         false},
        {"SELECT x.w, y.w FROM tk x INNER JOIN tk y ON y.k = x.k + 1 WHERE x.k > 380",
         "SELECT x.w, y.w FROM tk x INNER JOIN tk y ON y.k = x.k + 1 WHERE x.k > 380", false},
        {"SELECT t1.a, tk.w FROM t1 INNER JOIN tk ON tk.k = t1.a", "SELECT t1.a, tk.w FROM t1 INNER JOIN tk ON tk.k IS t1.a",
         false},
        {"SELECT t1.a, tk.w FROM t1 INNER JOIN tk ON tk.k = t1.a / 2.0",
         "SELECT t1.a, tk.w FROM t1 INNER JOIN tk ON tk.k = t1.a / 2.0", false},
        {"SELECT t1.a, tk.w FROM t1 INNER JOIN tk ON tk.k = t1.a + 0.5",
         "SELECT t1.a, tk.w FROM t1 INNER JOIN tk ON tk.k = t1.a + 0.5", false},
        {"SELECT t1.a, t1.c, tk.k FROM t1 LEFT OUTER JOIN tk ON tk.k = t1.b",
         "SELECT t1.a, t1.c, tk.k FROM t1 LEFT OUTER JOIN tk ON tk.k IS t1.b", false},
        {"SELECT t2.d, tk.w FROM tk RIGHT OUTER JOIN t2 ON tk.k = t2.d",
         "SELECT t2.d, tk.w FROM t2 LEFT OUTER JOIN tk ON tk.k IS t2.d", false},
        {"SELECT t1.c, tk.k FROM t1 INNER JOIN tk ON tk.w = t1.c", "SELECT t1.c, tk.k FROM t1 INNER JOIN tk ON tk.w = t1.c",
         false},
        {"SELECT COUNT(*) FROM tk x INNER JOIN tk y ON y.k = x.k AND y.w = x.w",
         "SELECT COUNT(*) FROM tk x INNER JOIN tk y ON y.k IS x.k AND y.w IS x.w", false},
    };
    RunFixedCases(differential, joins);
    for (const char* sql : {"DELETE FROM tk WHERE k < 40", "UPDATE tk SET w = 'zz' WHERE k > 300",
                            "UPDATE tk SET k = k + 1000 WHERE w = 'a1'", "DELETE FROM tk WHERE k IS NULL"}) {
      SCOPED_TRACE(sql);
      std::string error;
      differential.Engine(sql, false, error);
      EXPECT_TRUE(error.empty()) << error;
      differential.Exec(sql);
      RunFixedCases(differential, {{"SELECT k, w FROM tk", "SELECT k, w FROM tk", false}});
    }
    RunFixedCases(differential, joins);
  }
}

}  // namespace
}  // namespace vorlek::sql_test
