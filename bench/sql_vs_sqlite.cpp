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
// The fixed cost of a statement, on a table pk (k INTEGER primary key,
// s VARCHAR(20)) of 100 000 rows, in memory (second argument 0) and on disk
// (1, in a temporary folder that is also the session's private folder):
//   PointPrepared  SELECT k, s FROM pk WHERE k = ? prepared once, run for
//                  another key each iteration
//   PointText      SELECT k, s FROM pk WHERE k = <key>, a new text each time
//   InsertRows     INSERT INTO pk VALUES (?, ?) prepared once, 100 000 rows
//                  into an empty table in one transaction, with its commit
//
// The cases asked of the SQL engine against SQLite on 100 000 and 1 000 000 rows:
// bench_sql_vs_sqlite --benchmark_filter='(TwoTableJoin|GroupBy|OrderBy|OrderByTop|LikePrefix|LikeInner)_'
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// ---------------------------------------------------------------------------
// The fixed cost of a statement: point SELECTs and a bulk INSERT on pk
// ---------------------------------------------------------------------------

constexpr int64_t kPointRows = 100000;

std::string BenchFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlek-sql-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern + "/";
  }();
  return folder;
}

// A database of its own (name: pk0, pk1, ...) for both engines, in memory or
// on disk, with pk holding rows rows (none: an empty table).
struct TPointBoth {
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
  sqlite3* oracle = nullptr;
};

TPointBoth NewPointTables(bool on_disk, int64_t rows) {
  static int counter = 0;
  const std::string name = "pk" + std::to_string(++counter);
  TPointBoth both;
  both.session = &Engine().CreateSession();
  if (on_disk) {
    const std::string folder = BenchFolder() + name + "/";
    std::filesystem::create_directories(folder);
    both.session->SetPrivateDirectory(folder);
    both.directory = &both.session->OpenDatabase(name, folder, false, false);
    sqlite3_open((folder + "oracle.db").c_str(), &both.oracle);
  } else {
    both.directory = &both.session->OpenDatabase("Memory", "/bench-" + name + "/", false, false);
    sqlite3_open(":memory:", &both.oracle);
  }
  TTableDefinition definition;
  definition.fields = {Field(1, "k", kFieldTypeInteger), Field(2, "s", kFieldTypeString, 20)};
  definition.primary_index.key_field_count = 1;
  definition.primary_index.key_field_numbers[0] = 1;
  TDataCursor cursor(*both.directory);
  cursor.SetTableName("pk");
  cursor.SetExclusive(true);
  cursor.CreateTable(definition, true);
  cursor.OpenCursor();
  sqlite3_exec(both.oracle, "CREATE TABLE pk (k INTEGER PRIMARY KEY, s TEXT); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(both.oracle, "INSERT INTO pk VALUES (?, ?)", -1, &insert, nullptr);
  std::mt19937 random(2);
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  for (int32_t k = 0; k < rows; ++k) {
    const std::string s = RandomText(random);
    char text[21] = {};
    std::memcpy(text, s.data(), s.size());
    cursor.InitRecord(record.data());
    cursor.PutTableField(1, record.data(), false, true, &k);
    cursor.PutTableField(2, record.data(), false, true, text);
    cursor.AppendRecord(record.data());
    sqlite3_bind_int(insert, 1, k);
    sqlite3_bind_text(insert, 2, s.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(both.oracle, "COMMIT", nullptr, nullptr, nullptr);
  cursor.CloseCursor();
  return both;
}

TPointBoth& PointTables(bool on_disk) {
  static std::map<bool, TPointBoth> tables;
  auto found = tables.find(on_disk);
  if (found == tables.end()) found = tables.emplace(on_disk, NewPointTables(on_disk, kPointRows)).first;
  return found->second;
}

// One Integer parameter: its descriptor and its record (null byte, value).
struct TIntegerParam {
  std::vector<TFieldDesc> descs{Field(1, "k", kFieldTypeInteger)};
  std::vector<uint8_t> record = std::vector<uint8_t>(5, 1);
  TIntegerParam() {
    descs[0].physical_size = 4;
    descs[0].offset = 0;
  }
  void Set(int32_t value) { std::memcpy(&record[1], &value, 4); }
};

int64_t ReadAll(TDataCursor* result) {
  std::vector<uint8_t> record(result->GetRecordSize(), 0);
  result->SetToBegin();
  int64_t rows = 0;
  while (result->GetNextRecord(record.data()) == kReadOK) ++rows;
  return rows;
}

int32_t NextKey(int64_t& step) { return static_cast<int32_t>((++step * 7919) % kPointRows); }

void BM_PointPrepared_Vorlek(benchmark::State& state) {
  TPointBoth& both = PointTables(state.range(1) != 0);
  TQueryStatement statement(*both.directory);
  statement.Prepare("SELECT k, s FROM pk WHERE k = ?");
  TIntegerParam param;
  int64_t step = 0;
  for (auto _ : state) {
    param.Set(NextKey(step));
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, param.descs, param.record, nullptr, false, plan);
    benchmark::DoNotOptimize(ReadAll(result));
  }
}

void BM_PointPrepared_Sqlite(benchmark::State& state) {
  TPointBoth& both = PointTables(state.range(1) != 0);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(both.oracle, "SELECT k, s FROM pk WHERE k = ?", -1, &statement, nullptr);
  int64_t step = 0;
  for (auto _ : state) {
    sqlite3_bind_int(statement, 1, NextKey(step));
    while (sqlite3_step(statement) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
}

void BM_PointText_Vorlek(benchmark::State& state) {
  TPointBoth& both = PointTables(state.range(1) != 0);
  int64_t step = 0;
  for (auto _ : state) {
    TQueryStatement statement(*both.directory);
    statement.Prepare("SELECT k, s FROM pk WHERE k = " + std::to_string(NextKey(step)));
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    benchmark::DoNotOptimize(ReadAll(result));
  }
}

void BM_PointText_Sqlite(benchmark::State& state) {
  TPointBoth& both = PointTables(state.range(1) != 0);
  int64_t step = 0;
  for (auto _ : state) {
    const std::string sql = "SELECT k, s FROM pk WHERE k = " + std::to_string(NextKey(step));
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(both.oracle, sql.c_str(), -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
    sqlite3_finalize(statement);
  }
}

void BM_InsertRows_Vorlek(benchmark::State& state) {
  const bool on_disk = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    TPointBoth both = NewPointTables(on_disk, 0);
    sqlite3_close(both.oracle);
    std::vector<TFieldDesc> descs{Field(1, "k", kFieldTypeInteger), Field(2, "s", kFieldTypeString, 20)};
    descs[0].physical_size = 4;
    descs[0].offset = 0;
    descs[1].physical_size = 21;
    descs[1].offset = 5;
    std::vector<uint8_t> record(27, 1);
    std::mt19937 random(3);
    state.ResumeTiming();
    {
      // The statements go before their database does.
      TDataCursor* result = nullptr;
      std::string plan;
      TQueryStatement begin(*both.directory);
      begin.Prepare("START TRANSACTION");
      begin.Execute(result, {}, {}, nullptr, false, plan);
      TQueryStatement insert(*both.directory);
      insert.Prepare("INSERT INTO pk VALUES (?, ?)");
      for (int32_t k = 0; k < state.range(0); ++k) {
        std::memcpy(&record[1], &k, 4);
        const std::string s = RandomText(random);
        std::memcpy(&record[6], s.c_str(), s.size() + 1);
        insert.Execute(result, descs, record, nullptr, false, plan);
      }
      TQueryStatement commit(*both.directory);
      commit.Prepare("COMMIT");
      commit.Execute(result, {}, {}, nullptr, false, plan);
      state.PauseTiming();
    }
    Engine().FreeSession(both.session);
    state.ResumeTiming();
  }
}

void BM_InsertRows_Sqlite(benchmark::State& state) {
  const bool on_disk = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    TPointBoth both = NewPointTables(on_disk, 0);
    Engine().FreeSession(both.session);
    std::mt19937 random(3);
    state.ResumeTiming();
    sqlite3_exec(both.oracle, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(both.oracle, "INSERT INTO pk VALUES (?, ?)", -1, &insert, nullptr);
    for (int32_t k = 0; k < state.range(0); ++k) {
      const std::string s = RandomText(random);
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_text(insert, 2, s.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(both.oracle, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(both.oracle);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_PointPrepared_Vorlek)->Args({kPointRows, 0})->Args({kPointRows, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointPrepared_Sqlite)->Args({kPointRows, 0})->Args({kPointRows, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointText_Vorlek)->Args({kPointRows, 0})->Args({kPointRows, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointText_Sqlite)->Args({kPointRows, 0})->Args({kPointRows, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertRows_Vorlek)->Args({kPointRows, 0})->Args({kPointRows, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertRows_Sqlite)->Args({kPointRows, 0})->Args({kPointRows, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
