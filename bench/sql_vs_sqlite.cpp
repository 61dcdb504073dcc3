// SELECT statements on the SQL engine and on SQLite, side by side, over the
// same in-memory table of N rows (k INTEGER, g INTEGER = k mod 100,
// s VARCHAR(20) random text not indexed, n INTEGER = k indexed, m INTEGER = k
// not indexed, p VARCHAR(20) = s indexed); each iteration prepares the
// statement, runs it and reads the whole answer. SQLite's LIKE is made
// case-sensitive, as the engine's is, so that it may use the index on p.
//
//   GroupBy        SELECT g, COUNT(*), SUM(k) FROM t GROUP BY g
//   OrderBy        SELECT k, s FROM t ORDER BY s            (no index on s)
//   OrderByTop     the same with TOP 10 (LIMIT 10)
//   OrderByTwoKeys SELECT k, g, s FROM t ORDER BY g DESC, s  (no index)
//   LikePrefix     SELECT k FROM t WHERE p LIKE 'ab%'     (index on p)
//   LikePrefixScan SELECT k FROM t WHERE s LIKE 'ab%'     (no index on s)
//   LikeInner      SELECT k FROM t WHERE s LIKE '%ab%'
//   IndexedRange   SELECT k FROM t WHERE n BETWEEN 5000 AND 5099  (index on n)
//   ScanRange      SELECT k FROM t WHERE m BETWEEN 5000 AND 5099  (no index)
//   ThreeTableJoin SELECT a.k, c.s FROM t a JOIN t b ON b.n = a.n JOIN t c
//                  ON c.n = b.n WHERE c.n BETWEEN 5000 AND 5099
//                  (the selective condition sits on the last table; also on
//                  1 000 and 10 000 rows, where a join without index use
//                  still finishes)
//   TwoTableJoin   SELECT a.k, b.s FROM t a INNER JOIN t b ON b.n = a.m
//                  (every row of a meets one row of b through b's index on n;
//                  on 100 000 and 1 000 000 rows)
//   ThreeTableJoinDeclaredOrder  the same with NOJOINOPTIMIZE: every row of
//                  a drives, each joined row is read through its index
//   UnionChain     SELECT k FROM t WHERE n = 0 UNION SELECT ... WHERE n = 1
//                  ... with 100 to 800 parts on 1 000 rows (engine only): the
//                  time per part as the chain grows
//
// The cases asked of the SQL engine against SQLite on 100 000 and 1 000 000 rows:
// bench_sql_vs_sqlite --benchmark_filter='(TwoTableJoin|GroupBy|OrderBy|OrderByTop|LikePrefix|LikeInner)_'
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"
#include "engine/sql/query_statement.h"

namespace {

using namespace vorlek;

std::string RandomText(std::mt19937& random) {
  static const char kLetters[] = "abcdefghij";
  std::string text(12, 'a');
  for (char& c : text) c = kLetters[random() % 10];
  return text;
}

TFieldDesc Field(uint16_t number, const char* name, TFieldType type, uint16_t size = 0) {
  TFieldDesc desc;
  desc.number = number;
  desc.name = name;
  desc.type = type;
  desc.size = size;
  return desc;
}

struct TBoth {
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
  sqlite3* oracle = nullptr;
};

TBoth& Tables(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<TBoth>> tables;
  auto& slot = tables[rows];
  if (slot != nullptr) return *slot;
  slot = std::make_unique<TBoth>();
  slot->session = &Engine().CreateSession();
  slot->directory = &slot->session->OpenDatabase("Memory", "/bench-sql-" + std::to_string(rows) + "/", false, false);
  TTableDefinition definition;
  definition.fields = {Field(1, "k", kFieldTypeInteger), Field(2, "g", kFieldTypeInteger),
                       Field(3, "s", kFieldTypeString, 20), Field(4, "n", kFieldTypeInteger),
                       Field(5, "m", kFieldTypeInteger), Field(6, "p", kFieldTypeString, 20)};
  TIndexDesc by_n;
  by_n.name = "ByN";
  by_n.key_field_count = 1;
  by_n.key_field_numbers[0] = 4;
  TIndexDesc by_p;
  by_p.name = "ByP";
  by_p.key_field_count = 1;
  by_p.key_field_numbers[0] = 6;
  definition.secondary_indexes = {by_n, by_p};
  TDataCursor cursor(*slot->directory);
  cursor.SetTableName("t");
  cursor.SetExclusive(true);
  cursor.CreateTable(definition, true);
  cursor.OpenCursor();
  sqlite3_open(":memory:", &slot->oracle);
  sqlite3_exec(slot->oracle,
               "PRAGMA case_sensitive_like = ON;"
               "CREATE TABLE t (k INTEGER, g INTEGER, s TEXT, n INTEGER, m INTEGER, p TEXT);"
               "CREATE INDEX ByN ON t (n); CREATE INDEX ByP ON t (p); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(slot->oracle, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
  std::mt19937 random(1);
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  for (int32_t k = 0; k < rows; ++k) {
    const int32_t g = k % 100;
    const std::string s = RandomText(random);
    char text[21] = {};
    std::memcpy(text, s.data(), s.size());
    cursor.InitRecord(record.data());
    cursor.PutTableField(1, record.data(), false, true, &k);
    cursor.PutTableField(2, record.data(), false, true, &g);
    cursor.PutTableField(3, record.data(), false, true, text);
    cursor.PutTableField(4, record.data(), false, true, &k);
    cursor.PutTableField(5, record.data(), false, true, &k);
    cursor.PutTableField(6, record.data(), false, true, text);
    cursor.AppendRecord(record.data());
    sqlite3_bind_int(insert, 1, k);
    sqlite3_bind_int(insert, 2, g);
    sqlite3_bind_text(insert, 3, s.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 4, k);
    sqlite3_bind_int(insert, 5, k);
    sqlite3_bind_text(insert, 6, s.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(slot->oracle, "COMMIT", nullptr, nullptr, nullptr);
  cursor.CloseCursor();
  return *slot;
}

void RunEngine(benchmark::State& state, const char* sql) {
  TBoth& both = Tables(state.range(0));
  // BENCH_SQL_PLAN=1 prints each statement's plan once, to see which index it
  // used; the timings of such a run include building the plan text.
  const bool want_plan = std::getenv("BENCH_SQL_PLAN") != nullptr;
  static std::set<std::string> shown;
  for (auto _ : state) {
    TQueryStatement statement(*both.directory);
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, want_plan, plan);
    std::vector<uint8_t> record(result->GetRecordSize(), 0);
    result->SetToBegin();
    int64_t rows = 0;
    while (result->GetNextRecord(record.data()) == kReadOK) ++rows;
    benchmark::DoNotOptimize(rows);
    state.counters["rows"] = static_cast<double>(rows);
    if (want_plan && shown.insert(sql).second) std::fprintf(stderr, "%s\n%s\n", sql, plan.c_str());
  }
}

void RunSqlite(benchmark::State& state, const char* sql) {
  TBoth& both = Tables(state.range(0));
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(both.oracle, sql, -1, &statement, nullptr);
    int64_t rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) benchmark::DoNotOptimize(sqlite3_column_text(statement, i));
      ++rows;
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(rows);
    state.counters["rows"] = static_cast<double>(rows);
  }
}

#define SIDE_BY_SIDE(name, engine_sql, sqlite_sql)                                                    \
  void BM_##name##_Vorlek(benchmark::State& state) { RunEngine(state, engine_sql); }                  \
  void BM_##name##_Sqlite(benchmark::State& state) { RunSqlite(state, sqlite_sql); }                  \
  BENCHMARK(BM_##name##_Vorlek)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);            \
  BENCHMARK(BM_##name##_Sqlite)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

SIDE_BY_SIDE(GroupBy, "SELECT g, COUNT(*), SUM(k) FROM t GROUP BY g", "SELECT g, COUNT(*), SUM(k) FROM t GROUP BY g")
SIDE_BY_SIDE(OrderBy, "SELECT k, s FROM t ORDER BY s", "SELECT k, s FROM t ORDER BY s")
SIDE_BY_SIDE(OrderByTop, "SELECT k, s FROM t ORDER BY s TOP 10", "SELECT k, s FROM t ORDER BY s LIMIT 10")
SIDE_BY_SIDE(OrderByTwoKeys, "SELECT k, g, s FROM t ORDER BY g DESC, s", "SELECT k, g, s FROM t ORDER BY g DESC, s")
SIDE_BY_SIDE(LikePrefix, "SELECT k FROM t WHERE p LIKE 'ab%'", "SELECT k FROM t WHERE p LIKE 'ab%'")
SIDE_BY_SIDE(LikePrefixScan, "SELECT k FROM t WHERE s LIKE 'ab%'", "SELECT k FROM t WHERE s LIKE 'ab%'")
SIDE_BY_SIDE(LikeInner, "SELECT k FROM t WHERE s LIKE '%ab%'", "SELECT k FROM t WHERE s LIKE '%ab%'")
SIDE_BY_SIDE(IndexedRange, "SELECT k FROM t WHERE n BETWEEN 5000 AND 5099",
             "SELECT k FROM t WHERE n BETWEEN 5000 AND 5099")
#define SIDE_BY_SIDE_SMALL(name, engine_sql, sqlite_sql)                                              \
  void BM_##name##_Vorlek(benchmark::State& state) { RunEngine(state, engine_sql); }                  \
  void BM_##name##_Sqlite(benchmark::State& state) { RunSqlite(state, sqlite_sql); }                  \
  BENCHMARK(BM_##name##_Vorlek)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);   \
  BENCHMARK(BM_##name##_Sqlite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

SIDE_BY_SIDE(ScanRange, "SELECT k FROM t WHERE m BETWEEN 5000 AND 5099", "SELECT k FROM t WHERE m BETWEEN 5000 AND 5099")

SIDE_BY_SIDE(TwoTableJoin, "SELECT a.k, b.s FROM t a INNER JOIN t b ON b.n = a.m",
             "SELECT a.k, b.s FROM t a INNER JOIN t b ON b.n = a.m")
SIDE_BY_SIDE_SMALL(ThreeTableJoin,
                   "SELECT a.k, c.s FROM t a INNER JOIN t b ON b.n = a.n INNER JOIN t c ON c.n = b.n "
                   "WHERE c.n BETWEEN 5000 AND 5099",
                   "SELECT a.k, c.s FROM t a INNER JOIN t b ON b.n = a.n INNER JOIN t c ON c.n = b.n "
                   "WHERE c.n BETWEEN 5000 AND 5099")
SIDE_BY_SIDE_SMALL(ThreeTableJoinDeclaredOrder,
                   "SELECT a.k, c.s FROM t a INNER JOIN t b ON b.n = a.n INNER JOIN t c ON c.n = b.n "
                   "WHERE c.n BETWEEN 5000 AND 5099 NOJOINOPTIMIZE",
                   "SELECT a.k, c.s FROM t a INNER JOIN t b ON b.n = a.n INNER JOIN t c ON c.n = b.n "
                   "WHERE c.n BETWEEN 5000 AND 5099")

// A chain of UNION parts, each a one-row SELECT over the 1 000-row table: the
// cost of a statement per part, which should stay flat as the chain grows.
void BM_UnionChain_Vorlek(benchmark::State& state) {
  TBoth& both = Tables(1000);
  std::string sql;
  for (int64_t part = 0; part < state.range(0); ++part)
    sql += (part > 0 ? " UNION " : "") + std::string("SELECT k FROM t WHERE n = ") + std::to_string(part % 1000);
  for (auto _ : state) {
    TQueryStatement statement(*both.directory);
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    benchmark::DoNotOptimize(result->GetRecordCount());
  }
  // Seconds per part.
  state.counters["per_part"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UnionChain_Vorlek)->Arg(100)->Arg(200)->Arg(400)->Arg(800)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
