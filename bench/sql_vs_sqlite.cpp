// SQL statements on the SQL engine and on SQLite, side by side, over the same
// table t of N rows:
//   k INTEGER, g INTEGER = k mod 100, s VARCHAR(20) random text not indexed,
//   n INTEGER = k indexed, m INTEGER = k not indexed, p VARCHAR(20) = s
//   indexed, v INTEGER (written by the UPDATE case only)
// and a table u of 1 000 rows (n INTEGER indexed, s VARCHAR(20)).
//
// Fairness:
// - both engines hold the tables in memory (/mem) or in files (/disk); on
//   disk neither flushes at commit (SQLite: synchronous=OFF, its rollback
//   journal; the engine: its commit journal, commit without flush);
// - each iteration prepares the statement (unless the case is about a
//   prepared statement), runs it and reads every column of every answer row
//   in its own type (integers as integers, text as text);
// - each side folds its answer into a row count and an order-free checksum;
//   the two are compared once both ran, and a mismatch fails the run;
// - the engines take turns in going first, case by case;
// - SQLite's LIKE is made case-sensitive, as the engine's is, so that it may
//   use the index on p.
//
//   GroupBy          SELECT g, COUNT(*), SUM(k) FROM t GROUP BY g
//   OrderBy          SELECT k, s FROM t ORDER BY s            (no index on s)
//   OrderByTop       the same with TOP 10 (LIMIT 10)
//   OrderByTwoKeys   SELECT k, g, s FROM t ORDER BY g DESC, s  (no index)
//   LikePrefix       SELECT k FROM t WHERE p LIKE 'ab%'     (index on p)
//   LikePrefixScan   SELECT k FROM t WHERE s LIKE 'ab%'     (no index on s)
//   LikeInner        SELECT k FROM t WHERE s LIKE '%ab%'
//   IndexedRange     SELECT k, s FROM t WHERE n BETWEEN 5000 AND 5099 (index)
//   ScanRange        SELECT k FROM t WHERE m BETWEEN 5000 AND 5099  (no index)
//   PointPrepared    SELECT k, s FROM t WHERE n = ? prepared once, a new key
//                    bound at each iteration
//   PointNewText     the same with the key written into a new statement text
//                    each time
//   PointNewTextOneHandle  the same, the engine preparing each text on one
//                    statement handle (SQLite's side as in PointNewText)
//   TwoTableJoin     SELECT a.k, b.s FROM t a INNER JOIN t b ON b.n = a.m
//   SmallTableJoin   SELECT a.k, b.s FROM t a INNER JOIN u b ON b.n = a.g
//                    (every row of t meets one row of the 1 000-row table
//                    through its index on n)
//   NotInSubQuery    SELECT k FROM t WHERE g = 1 AND k NOT IN (SELECT k FROM
//                    t WHERE g = 1 TOP N/200) TOP 10: the reader's paging,
//                    the middle page
//   InList           SELECT k FROM t WHERE m IN (0, 3, 6, ...) with as many
//                    items as the table has rows (m not indexed)
//   InListMillion    the same with 1 000 000 items whatever the table's size
//   ThreeTableJoin   SELECT a.k, b.s, c.s FROM t a INNER JOIN t b ON b.n = a.m
//                    INNER JOIN u c ON c.n = b.g WHERE a.n BETWEEN 5000 AND
//                    5099: 100 rows whatever the table's size, so its time
//                    should not grow with the table
//   InListIndexed    SELECT k FROM t WHERE n IN (5000, 5007, ...) with 100
//                    items (n indexed)
//   UnindexedJoin    SELECT a.k, b.s FROM t a INNER JOIN t b ON b.m = a.m
//                    WHERE a.n < 3000: 3 000 driver rows, each meeting the
//                    whole table through a column no index serves
//   Update10Percent  UPDATE t SET v = k + c WHERE g < 10, c a new number at
//                    each run (each side's rows change every time: SQLite
//                    leaves a page untouched when a row is rewritten with the
//                    bytes it holds, so a constant would time it writing
//                    nothing after the first run)
//   Insert           INSERT of 100 000 rows into an empty table in one
//                    transaction, through a prepared statement
//   UnionChain       SELECT k FROM u WHERE n = 0 UNION SELECT ... WHERE n = 1
//                    ... with 100 to 800 parts (SQLite: up to its limit of 500
//                    parts): the time per part as the chain grows
//
// bench_sql_vs_sqlite                 100 000 rows, in memory and on disk
// bench_sql_vs_sqlite --large         also 1 000 000 rows
// BENCH_SQL_PLAN=1                    prints each engine plan once
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"
#include "engine/sql/query_statement.h"

namespace {

using namespace vorlek;

constexpr int64_t kSmallRows = 1000;
constexpr int64_t kInsertRows = 100000;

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

TIndexDesc IndexOn(const char* name, uint16_t field) {
  TIndexDesc index;
  index.name = name;
  index.key_field_count = 1;
  index.key_field_numbers[0] = field;
  return index;
}

// ---------------------------------------------------------------------------
// Answers folded into a count and a checksum that does not depend on order.
// ---------------------------------------------------------------------------

struct TAnswer {
  int64_t rows = 0;
  uint64_t checksum = 0;
};

struct TRowHash {
  uint64_t hash = 1469598103934665603ull;
  void Bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  }
  void Null() { Bytes("\xff", 1); }
  void Whole(int64_t value) {
    Bytes("i", 1);
    Bytes(&value, sizeof value);
  }
  void Real(double value) {
    if (std::nearbyint(value) == value && std::fabs(value) < 9e18) return Whole(static_cast<int64_t>(value));
    Bytes("f", 1);
    Bytes(&value, sizeof value);
  }
  void Text(const char* text, size_t size) {
    Bytes("t", 1);
    Bytes(text, size);
  }
};

std::map<std::string, TAnswer>& EngineAnswers() {
  static std::map<std::string, TAnswer> answers;
  return answers;
}
std::map<std::string, TAnswer>& SqliteAnswers() {
  static std::map<std::string, TAnswer> answers;
  return answers;
}
int& Mismatches() {
  static int count = 0;
  return count;
}

// Compares the two sides of a case once both have run.
void Record(benchmark::State& state, const std::string& key, const TAnswer& answer, bool engine) {
  (engine ? EngineAnswers() : SqliteAnswers())[key] = answer;
  state.counters["rows"] = static_cast<double>(answer.rows);
  auto& other = engine ? SqliteAnswers() : EngineAnswers();
  auto it = other.find(key);
  if (it == other.end()) return;
  if (it->second.rows != answer.rows || it->second.checksum != answer.checksum) {
    ++Mismatches();
    const TAnswer& e = engine ? answer : it->second;
    const TAnswer& s = engine ? it->second : answer;
    std::fprintf(stderr, "MISMATCH %s: engine %lld rows checksum %016llx, sqlite %lld rows checksum %016llx\n",
                 key.c_str(), static_cast<long long>(e.rows), static_cast<unsigned long long>(e.checksum),
                 static_cast<long long>(s.rows), static_cast<unsigned long long>(s.checksum));
    state.SkipWithError("answers differ between the engines");
  }
}

// ---------------------------------------------------------------------------
// The tables, once per row count and storage.
// ---------------------------------------------------------------------------

struct TBoth {
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
  sqlite3* oracle = nullptr;
  std::filesystem::path folder;
};

std::vector<TBoth*>& AllTables() {
  static std::vector<TBoth*> all;
  return all;
}

void FillTable(TDataDirectory& directory, const char* name, TTableDefinition definition, int64_t rows,
               const std::function<void(TDataCursor&, uint8_t*, int32_t)>& fill) {
  TDataCursor cursor(directory);
  cursor.SetTableName(name);
  cursor.SetExclusive(true);
  cursor.CreateTable(std::move(definition), true);
  cursor.OpenCursor();
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  for (int32_t k = 0; k < rows; ++k) {
    cursor.InitRecord(record.data());
    fill(cursor, record.data(), k);
    cursor.AppendRecord(record.data());
  }
  cursor.CloseCursor();
}

TBoth& Tables(int64_t rows, bool disk) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<TBoth>> tables;
  auto& slot = tables[{rows, disk}];
  if (slot != nullptr) return *slot;
  slot = std::make_unique<TBoth>();
  AllTables().push_back(slot.get());
  slot->session = &Engine().CreateSession();
  if (disk) {
    char pattern[] = "/tmp/vorlek_bench_sql_XXXXXX";
    slot->folder = mkdtemp(pattern);
    slot->directory = &slot->session->OpenDatabase("BenchSql", slot->folder.string() + "/", false, false);
    sqlite3_open((slot->folder / "oracle.db").c_str(), &slot->oracle);
    sqlite3_exec(slot->oracle, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  } else {
    slot->directory = &slot->session->OpenDatabase("Memory", "/bench-sql-" + std::to_string(rows) + "/", false, false);
    sqlite3_open(":memory:", &slot->oracle);
  }
  sqlite3_exec(slot->oracle,
               "PRAGMA case_sensitive_like = ON;"
               "CREATE TABLE t (k INTEGER, g INTEGER, s TEXT, n INTEGER, m INTEGER, p TEXT, v INTEGER);"
               "CREATE INDEX ByN ON t (n); CREATE INDEX ByP ON t (p);"
               "CREATE TABLE u (n INTEGER, s TEXT); CREATE INDEX UByN ON u (n);"
               "CREATE TABLE ins (k INTEGER, g INTEGER, s TEXT, n INTEGER, m INTEGER, p TEXT, v INTEGER);"
               "CREATE INDEX InsByN ON ins (n); BEGIN",
               nullptr, nullptr, nullptr);
  TTableDefinition big;
  big.fields = {Field(1, "k", kFieldTypeInteger), Field(2, "g", kFieldTypeInteger),
                Field(3, "s", kFieldTypeString, 20), Field(4, "n", kFieldTypeInteger),
                Field(5, "m", kFieldTypeInteger), Field(6, "p", kFieldTypeString, 20),
                Field(7, "v", kFieldTypeInteger)};
  big.secondary_indexes = {IndexOn("ByN", 4), IndexOn("ByP", 6)};
  TTableDefinition inserted = big;
  inserted.secondary_indexes = {IndexOn("InsByN", 4)};
  TTableDefinition small;
  small.fields = {Field(1, "n", kFieldTypeInteger), Field(2, "s", kFieldTypeString, 20)};
  small.secondary_indexes = {IndexOn("UByN", 1)};

  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(slot->oracle, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, NULL)", -1, &insert, nullptr);
  std::mt19937 random(1);
  FillTable(*slot->directory, "t", big, rows, [&](TDataCursor& cursor, uint8_t* record, int32_t k) {
    const int32_t g = k % 100;
    const std::string s = RandomText(random);
    char text[21] = {};
    std::memcpy(text, s.data(), s.size());
    cursor.PutTableField(1, record, false, true, &k);
    cursor.PutTableField(2, record, false, true, &g);
    cursor.PutTableField(3, record, false, true, text);
    cursor.PutTableField(4, record, false, true, &k);
    cursor.PutTableField(5, record, false, true, &k);
    cursor.PutTableField(6, record, false, true, text);
    cursor.PutTableField(7, record, true, true, nullptr);
    sqlite3_bind_int(insert, 1, k);
    sqlite3_bind_int(insert, 2, g);
    sqlite3_bind_text(insert, 3, s.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 4, k);
    sqlite3_bind_int(insert, 5, k);
    sqlite3_bind_text(insert, 6, s.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  });
  sqlite3_finalize(insert);
  sqlite3_prepare_v2(slot->oracle, "INSERT INTO u VALUES (?, ?)", -1, &insert, nullptr);
  FillTable(*slot->directory, "u", small, kSmallRows, [&](TDataCursor& cursor, uint8_t* record, int32_t n) {
    const std::string s = RandomText(random);
    char text[21] = {};
    std::memcpy(text, s.data(), s.size());
    cursor.PutTableField(1, record, false, true, &n);
    cursor.PutTableField(2, record, false, true, text);
    sqlite3_bind_int(insert, 1, n);
    sqlite3_bind_text(insert, 2, s.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  });
  sqlite3_finalize(insert);
  FillTable(*slot->directory, "ins", inserted, 0, [](TDataCursor&, uint8_t*, int32_t) {});
  sqlite3_exec(slot->oracle, "COMMIT", nullptr, nullptr, nullptr);
  return *slot;
}

// ---------------------------------------------------------------------------
// The engine's side.
// ---------------------------------------------------------------------------

// Reads every column of every answer row in its own type.
TAnswer ReadEngineAnswer(TDataCursor& result) {
  TAnswer answer;
  std::vector<uint8_t> record(result.GetRecordSize(), 0);
  std::vector<uint8_t> value(512, 0);
  const uint16_t fields = result.GetFieldCount();
  result.SetToBegin();
  while (result.GetNextRecord(record.data()) == kReadOK) {
    TRowHash row;
    for (uint16_t field = 1; field <= fields; ++field) {
      const TFieldDesc& desc = result.GetTableFieldDesc(field);
      bool is_null = false;
      result.GetTableField(field, record.data(), is_null, value.data());
      if (is_null) {
        row.Null();
        continue;
      }
      switch (desc.type) {
        case kFieldTypeSmallInt:
          row.Whole(ReadInt16Value(value.data()));
          break;
        case kFieldTypeWord:
          row.Whole(ReadUInt16Value(value.data()));
          break;
        case kFieldTypeInteger:
          row.Whole(ReadInt32Value(value.data()));
          break;
        case kFieldTypeLargeInt:
          row.Whole(ReadInt64Value(value.data()));
          break;
        case kFieldTypeFloat:
          row.Real(ReadDoubleValue(value.data()));
          break;
        case kFieldTypeString: {
          const char* text = reinterpret_cast<const char*>(value.data());
          row.Text(text, strnlen(text, value.size()));
          break;
        }
        default:
          row.Bytes(value.data(), desc.physical_size);
          break;
      }
    }
    answer.checksum += row.hash;
    ++answer.rows;
  }
  return answer;
}

TAnswer RunEngineOnce(TDataDirectory& directory, const std::string& sql, bool want_plan, std::string& plan) {
  TQueryStatement statement(directory);
  statement.Prepare(sql);
  TDataCursor* result = nullptr;
  statement.Execute(result, {}, {}, nullptr, want_plan, plan);
  if (result == nullptr) return TAnswer{static_cast<int64_t>(statement.RowsAffected()), 0};
  return ReadEngineAnswer(*result);
}

bool WantPlan() { return std::getenv("BENCH_SQL_PLAN") != nullptr; }

void ShowPlan(const std::string& sql, const std::string& plan) {
  static std::set<std::string> shown;
  if (WantPlan() && shown.insert(sql).second) std::fprintf(stderr, "%s\n%s\n", sql.c_str(), plan.c_str());
}

// ---------------------------------------------------------------------------
// SQLite's side.
// ---------------------------------------------------------------------------

TAnswer ReadSqliteAnswer(sqlite3_stmt* statement) {
  TAnswer answer;
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    TRowHash row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_NULL:
          row.Null();
          break;
        case SQLITE_INTEGER:
          row.Whole(sqlite3_column_int64(statement, i));
          break;
        case SQLITE_FLOAT:
          row.Real(sqlite3_column_double(statement, i));
          break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
          row.Text(text, static_cast<size_t>(sqlite3_column_bytes(statement, i)));
          break;
        }
      }
    }
    answer.checksum += row.hash;
    ++answer.rows;
  }
  if (code != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(sqlite3_db_handle(statement)));
    std::abort();
  }
  return answer;
}

TAnswer RunSqliteOnce(sqlite3* oracle, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(oracle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(oracle));
    std::abort();
  }
  TAnswer answer = ReadSqliteAnswer(statement);
  if (sqlite3_column_count(statement) == 0) answer.rows = sqlite3_changes(oracle);
  sqlite3_finalize(statement);
  return answer;
}

// ---------------------------------------------------------------------------
// The cases.
// ---------------------------------------------------------------------------

// Statement texts of a case for a table of `rows` rows: the engine's, then
// SQLite's.
struct TCase {
  const char* name;
  std::function<std::string(int64_t rows)> engine_sql;
  std::function<std::string(int64_t rows)> sqlite_sql;
  // Set: the text changes from run to run (engine_sql and sqlite_sql are
  // asked again before each run).
  bool new_text_each_run = false;
};

// The value the next UPDATE run adds: never the same twice in the process,
// so that no run writes what a row already holds on either side.
int64_t NextUpdateAddend() {
  static int64_t addend = 0;
  return ++addend;
}

std::vector<TCase> Cases() {
  auto fixed = [](const char* engine, const char* sqlite) {
    return std::pair{std::function<std::string(int64_t)>([engine](int64_t) { return std::string(engine); }),
                     std::function<std::string(int64_t)>([sqlite](int64_t) { return std::string(sqlite); })};
  };
  std::vector<TCase> cases;
  auto add = [&](const char* name, const char* engine, const char* sqlite) {
    auto [e, s] = fixed(engine, sqlite);
    cases.push_back({name, e, s});
  };
  add("GroupBy", "SELECT g, COUNT(*), SUM(k) FROM t GROUP BY g", "SELECT g, COUNT(*), SUM(k) FROM t GROUP BY g");
  add("OrderBy", "SELECT k, s FROM t ORDER BY s", "SELECT k, s FROM t ORDER BY s");
  add("OrderByTop", "SELECT k, s FROM t ORDER BY s TOP 10", "SELECT k, s FROM t ORDER BY s LIMIT 10");
  add("OrderByTwoKeys", "SELECT k, g, s FROM t ORDER BY g DESC, s", "SELECT k, g, s FROM t ORDER BY g DESC, s");
  add("LikePrefix", "SELECT k FROM t WHERE p LIKE 'ab%'", "SELECT k FROM t WHERE p LIKE 'ab%'");
  add("LikePrefixScan", "SELECT k FROM t WHERE s LIKE 'ab%'", "SELECT k FROM t WHERE s LIKE 'ab%'");
  add("LikeInner", "SELECT k FROM t WHERE s LIKE '%ab%'", "SELECT k FROM t WHERE s LIKE '%ab%'");
  add("IndexedRange", "SELECT k, s FROM t WHERE n BETWEEN 5000 AND 5099",
      "SELECT k, s FROM t WHERE n BETWEEN 5000 AND 5099");
  add("ScanRange", "SELECT k FROM t WHERE m BETWEEN 5000 AND 5099", "SELECT k FROM t WHERE m BETWEEN 5000 AND 5099");
  add("TwoTableJoin", "SELECT a.k, b.s FROM t a INNER JOIN t b ON b.n = a.m",
      "SELECT a.k, b.s FROM t a INNER JOIN t b ON b.n = a.m");
  add("SmallTableJoin", "SELECT a.k, b.s FROM t a INNER JOIN u b ON b.n = a.g",
      "SELECT a.k, b.s FROM t a INNER JOIN u b ON b.n = a.g");
  cases.push_back({"NotInSubQuery",
                   [](int64_t rows) {
                     return "SELECT k FROM t WHERE g = 1 AND k NOT IN (SELECT k FROM t WHERE g = 1 TOP " +
                            std::to_string(rows / 200) + ") TOP 10";
                   },
                   [](int64_t rows) {
                     return "SELECT k FROM t WHERE g = 1 AND k NOT IN (SELECT k FROM t WHERE g = 1 LIMIT " +
                            std::to_string(rows / 200) + ") LIMIT 10";
                   }});
  // A literal list as long as the table: the statement's cost per item
  // (parsing, checking, building the set) must stay flat as lists grow.
  auto in_list_of = [](int64_t items) {
    std::string sql = "SELECT k FROM t WHERE m IN (";
    for (int64_t item = 0; item < items; ++item) {
      if (item > 0) sql += ", ";
      sql += std::to_string(item * 3);
    }
    return sql + ")";
  };
  auto in_list = [in_list_of](int64_t rows) { return in_list_of(rows); };
  cases.push_back({"InList", in_list, in_list});
  auto in_list_million = [in_list_of](int64_t) { return in_list_of(1000000); };
  cases.push_back({"InListMillion", in_list_million, in_list_million});
  add("ThreeTableJoin",
      "SELECT a.k, b.s, c.s FROM t a INNER JOIN t b ON b.n = a.m INNER JOIN u c ON c.n = b.g "
      "WHERE a.n BETWEEN 5000 AND 5099",
      "SELECT a.k, b.s, c.s FROM t a INNER JOIN t b ON b.n = a.m INNER JOIN u c ON c.n = b.g "
      "WHERE a.n BETWEEN 5000 AND 5099");
  auto in_list_indexed = [](int64_t) {
    std::string sql = "SELECT k FROM t WHERE n IN (";
    for (int item = 0; item < 100; ++item) sql += (item > 0 ? ", " : "") + std::to_string(5000 + item * 7);
    return sql + ")";
  };
  cases.push_back({"InListIndexed", in_list_indexed, in_list_indexed});
  add("UnindexedJoin", "SELECT a.k, b.s FROM t a INNER JOIN t b ON b.m = a.m WHERE a.n < 3000",
      "SELECT a.k, b.s FROM t a INNER JOIN t b ON b.m = a.m WHERE a.n < 3000");
  auto update = [](int64_t) { return "UPDATE t SET v = k + " + std::to_string(NextUpdateAddend()) + " WHERE g < 10"; };
  cases.push_back({"Update10Percent", update, update, true});
  return cases;
}

void RunEngine(benchmark::State& state, const TCase& c, bool disk) {
  const int64_t rows = state.range(0);
  TBoth& both = Tables(rows, disk);
  std::string sql = c.engine_sql(rows);
  std::string plan;
  TAnswer answer;
  for (auto _ : state) {
    if (c.new_text_each_run) {
      state.PauseTiming();
      sql = c.engine_sql(rows);
      state.ResumeTiming();
    }
    answer = RunEngineOnce(*both.directory, sql, WantPlan(), plan);
  }
  ShowPlan(sql, plan);
  Record(state, std::string(c.name) + "/" + std::to_string(rows) + (disk ? "/disk" : "/mem"), answer, true);
}

void RunSqlite(benchmark::State& state, const TCase& c, bool disk) {
  const int64_t rows = state.range(0);
  TBoth& both = Tables(rows, disk);
  std::string sql = c.sqlite_sql(rows);
  TAnswer answer;
  for (auto _ : state) {
    if (c.new_text_each_run) {
      state.PauseTiming();
      sql = c.sqlite_sql(rows);
      state.ResumeTiming();
    }
    answer = RunSqliteOnce(both.oracle, sql);
  }
  Record(state, std::string(c.name) + "/" + std::to_string(rows) + (disk ? "/disk" : "/mem"), answer, false);
}

// A point look-up: the key of iteration i.
int32_t PointKey(int64_t i, int64_t rows) { return static_cast<int32_t>((i * 7919) % rows); }

// The answers of the point cases are folded over a fixed run of keys after
// the timed loop, so that the two sides compare the same look-ups.
constexpr int kPointCheckKeys = 100;

// The answers of look_up(j) for the check's keys, folded into one.
template <class LookUp>
TAnswer PointCheckTotal(LookUp&& look_up) {
  TAnswer total;
  for (int j = 0; j < kPointCheckKeys; ++j) {
    const TAnswer one = look_up(j);
    total.rows += one.rows;
    total.checksum += one.checksum;
  }
  return total;
}

void PointPreparedEngine(benchmark::State& state, bool disk) {
  const int64_t rows = state.range(0);
  TBoth& both = Tables(rows, disk);
  TQueryStatement statement(*both.directory);
  statement.Prepare("SELECT k, s FROM t WHERE n = ?");
  TFieldDesc key = Field(1, "key", kFieldTypeInteger);
  CalcFieldPhysicalSize(key);
  key.offset = 0;
  const std::vector<TFieldDesc> descs{key};
  std::vector<uint8_t> params(1 + sizeof(int32_t), 0);
  params[0] = 1;
  std::string plan;
  auto look_up = [&](int64_t i) {
    const int32_t k = PointKey(i, rows);
    std::memcpy(&params[1], &k, sizeof k);
    TDataCursor* result = nullptr;
    statement.Execute(result, descs, params, nullptr, false, plan);
    return ReadEngineAnswer(*result);
  };
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(look_up(i++));
  const TAnswer total = PointCheckTotal(look_up);
  Record(state, "PointPrepared/" + std::to_string(rows) + (disk ? "/disk" : "/mem"), total, true);
}

void PointPreparedSqlite(benchmark::State& state, bool disk) {
  const int64_t rows = state.range(0);
  TBoth& both = Tables(rows, disk);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(both.oracle, "SELECT k, s FROM t WHERE n = ?", -1, &statement, nullptr);
  auto look_up = [&](int64_t i) {
    sqlite3_bind_int(statement, 1, PointKey(i, rows));
    TAnswer answer = ReadSqliteAnswer(statement);
    sqlite3_reset(statement);
    return answer;
  };
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(look_up(i++));
  const TAnswer total = PointCheckTotal(look_up);
  sqlite3_finalize(statement);
  Record(state, "PointPrepared/" + std::to_string(rows) + (disk ? "/disk" : "/mem"), total, false);
}

std::string PointText(int64_t i, int64_t rows) {
  return "SELECT k, s FROM t WHERE n = " + std::to_string(PointKey(i, rows));
}

void PointNewTextEngine(benchmark::State& state, bool disk) {
  const int64_t rows = state.range(0);
  TBoth& both = Tables(rows, disk);
  std::string plan;
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(RunEngineOnce(*both.directory, PointText(i++, rows), false, plan));
  const TAnswer total =
      PointCheckTotal([&](int j) { return RunEngineOnce(*both.directory, PointText(j, rows), false, plan); });
  Record(state, "PointNewText/" + std::to_string(rows) + (disk ? "/disk" : "/mem"), total, true);
}

// The same on one statement handle, prepared with each new text, as a reader
// paging or a server serving one client's statements runs them.
void PointNewTextOneHandleEngine(benchmark::State& state, bool disk) {
  const int64_t rows = state.range(0);
  TBoth& both = Tables(rows, disk);
  TQueryStatement statement(*both.directory);
  std::string plan;
  auto look_up = [&](int64_t i) {
    statement.Prepare(PointText(i, rows));
    TDataCursor* result = nullptr;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    return ReadEngineAnswer(*result);
  };
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(look_up(i++));
  const TAnswer total = PointCheckTotal(look_up);
  Record(state, "PointNewTextOneHandle/" + std::to_string(rows) + (disk ? "/disk" : "/mem"), total, true);
}

void PointNewTextSqlite(benchmark::State& state, bool disk, const std::string& row = "PointNewText") {
  const int64_t rows = state.range(0);
  TBoth& both = Tables(rows, disk);
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(RunSqliteOnce(both.oracle, PointText(i++, rows)));
  const TAnswer total = PointCheckTotal([&](int j) { return RunSqliteOnce(both.oracle, PointText(j, rows)); });
  Record(state, row + "/" + std::to_string(rows) + (disk ? "/disk" : "/mem"), total, false);
}

// 100 000 rows into the empty table ins in one transaction; the table is
// emptied again outside the timing.
void InsertEngine(benchmark::State& state, bool disk) {
  const int64_t rows = state.range(0);
  TBoth& both = Tables(rows, disk);
  TQueryStatement statement(*both.directory);
  statement.Prepare("INSERT INTO ins (k, g, s, n, m, p) VALUES (?, ?, ?, ?, ?, ?)");
  std::vector<TFieldDesc> descs;
  uint16_t offset = 0;
  for (uint16_t i = 1; i <= 6; ++i) {
    TFieldDesc desc = (i == 3 || i == 6) ? Field(i, "x", kFieldTypeString, 20) : Field(i, "x", kFieldTypeInteger);
    CalcFieldPhysicalSize(desc);
    desc.offset = offset;
    offset = static_cast<uint16_t>(offset + 1 + desc.physical_size);
    descs.push_back(desc);
  }
  std::vector<uint8_t> params(offset, 0);
  std::string plan;
  std::mt19937 random(2);
  for (auto _ : state) {
    StartTransaction(*both.directory, {});
    for (int32_t k = 0; k < kInsertRows; ++k) {
      const int32_t values[6] = {k, k % 100, 0, k, k, 0};
      const std::string s = RandomText(random);
      for (size_t i = 0; i < descs.size(); ++i) {
        uint8_t* slot = &params[descs[i].offset];
        slot[0] = 1;
        if (descs[i].type == kFieldTypeString) {
          std::memset(slot + 1, 0, descs[i].physical_size);
          std::memcpy(slot + 1, s.data(), s.size());
        } else {
          std::memcpy(slot + 1, &values[i], sizeof(int32_t));
        }
      }
      TDataCursor* result = nullptr;
      statement.Execute(result, descs, params, nullptr, false, plan);
    }
    CommitTransaction(*both.directory, false, true);
    state.PauseTiming();
    RunEngineOnce(*both.directory, "DELETE FROM ins", false, plan);
    state.ResumeTiming();
  }
  state.counters["rows"] = kInsertRows;
}

void InsertSqlite(benchmark::State& state, bool disk) {
  const int64_t rows = state.range(0);
  TBoth& both = Tables(rows, disk);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(both.oracle, "INSERT INTO ins (k, g, s, n, m, p) VALUES (?, ?, ?, ?, ?, ?)", -1, &statement,
                     nullptr);
  std::mt19937 random(2);
  for (auto _ : state) {
    sqlite3_exec(both.oracle, "BEGIN", nullptr, nullptr, nullptr);
    for (int32_t k = 0; k < kInsertRows; ++k) {
      const std::string s = RandomText(random);
      sqlite3_bind_int(statement, 1, k);
      sqlite3_bind_int(statement, 2, k % 100);
      sqlite3_bind_text(statement, 3, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(statement, 4, k);
      sqlite3_bind_int(statement, 5, k);
      sqlite3_bind_text(statement, 6, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      sqlite3_step(statement);
      sqlite3_reset(statement);
    }
    sqlite3_exec(both.oracle, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_exec(both.oracle, "DELETE FROM ins", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  sqlite3_finalize(statement);
  state.counters["rows"] = kInsertRows;
}

// A chain of UNION parts, each a one-row SELECT over the 1 000-row table: the
// cost of a statement per part, which should stay flat as the chain grows.
std::string UnionChain(int64_t parts) {
  std::string sql;
  for (int64_t part = 0; part < parts; ++part)
    sql += (part > 0 ? " UNION " : "") + std::string("SELECT s FROM u WHERE n = ") + std::to_string(part % kSmallRows);
  return sql;
}

void PerPart(benchmark::State& state) {
  // Seconds per part.
  state.counters["per_part"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void UnionChainEngine(benchmark::State& state) {
  TBoth& both = Tables(kSmallRows, false);
  const std::string sql = UnionChain(state.range(0));
  std::string plan;
  TAnswer answer;
  for (auto _ : state) answer = RunEngineOnce(*both.directory, sql, false, plan);
  PerPart(state);
  Record(state, "UnionChain/" + std::to_string(state.range(0)), answer, true);
}

void UnionChainSqlite(benchmark::State& state) {
  TBoth& both = Tables(kSmallRows, false);
  const std::string sql = UnionChain(state.range(0));
  TAnswer answer;
  for (auto _ : state) answer = RunSqliteOnce(both.oracle, sql);
  PerPart(state);
  Record(state, "UnionChain/" + std::to_string(state.range(0)), answer, false);
}

void RegisterAll(bool large) {
  std::vector<int64_t> sizes{100000};
  if (large) sizes.push_back(1000000);
  bool engine_first = true;
  // One pair of benchmarks, the engines' order alternating from pair to pair.
  // Point queries and selective joins take microseconds: printed in
  // milliseconds to three places their ratios were rounding.
  auto pair = [&](const std::string& name, std::function<void(benchmark::State&)> engine,
                  std::function<void(benchmark::State&)> sqlite, const std::vector<int64_t>& args,
                  benchmark::TimeUnit unit = benchmark::kMillisecond) {
    auto add = [&](const std::string& side, std::function<void(benchmark::State&)> run) {
      auto* b = benchmark::RegisterBenchmark(("BM_" + name + "_" + side).c_str(),
                                             [run](benchmark::State& state) { run(state); });
      for (int64_t arg : args) b->Arg(arg);
      b->Unit(unit);
    };
    if (engine_first) {
      add("Vorlek", engine);
      add("Sqlite", sqlite);
    } else {
      add("Sqlite", sqlite);
      add("Vorlek", engine);
    }
    engine_first = !engine_first;
  };
  const std::vector<TCase> cases = Cases();
  for (const bool disk : {false, true}) {
    const std::string storage = disk ? "Disk" : "Mem";
    for (const TCase& c : cases)
      pair(std::string(c.name) + storage, [c, disk](benchmark::State& s) { RunEngine(s, c, disk); },
           [c, disk](benchmark::State& s) { RunSqlite(s, c, disk); }, sizes, benchmark::kMicrosecond);
    pair("PointPrepared" + storage, [disk](benchmark::State& s) { PointPreparedEngine(s, disk); },
         [disk](benchmark::State& s) { PointPreparedSqlite(s, disk); }, sizes, benchmark::kMicrosecond);
    pair("PointNewText" + storage, [disk](benchmark::State& s) { PointNewTextEngine(s, disk); },
         [disk](benchmark::State& s) { PointNewTextSqlite(s, disk); }, sizes, benchmark::kMicrosecond);
    // SQLite's side prepares each text as in PointNewText.
    pair("PointNewTextOneHandle" + storage, [disk](benchmark::State& s) { PointNewTextOneHandleEngine(s, disk); },
         [disk](benchmark::State& s) { PointNewTextSqlite(s, disk, "PointNewTextOneHandle"); }, sizes,
         benchmark::kMicrosecond);
    pair("Insert" + storage, [disk](benchmark::State& s) { InsertEngine(s, disk); },
         [disk](benchmark::State& s) { InsertSqlite(s, disk); }, {sizes.front()});
  }
  auto* engine_chain = benchmark::RegisterBenchmark("BM_UnionChain_Vorlek", UnionChainEngine);
  auto* sqlite_chain = benchmark::RegisterBenchmark("BM_UnionChain_Sqlite", UnionChainSqlite);
  for (int64_t parts : {100, 200, 400}) {
    engine_chain->Arg(parts);
    sqlite_chain->Arg(parts);
  }
  // SQLite refuses compound statements of more than 500 parts.
  engine_chain->Arg(800);
  engine_chain->Unit(benchmark::kMillisecond);
  sqlite_chain->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0) {
      large = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  RegisterAll(large);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The tables go before the engine; then the folders.
  for (TBoth* both : AllTables()) {
    sqlite3_close(both->oracle);
    if (!both->folder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(both->folder, ignored);
    }
  }
  if (Mismatches() > 0) {
    std::fprintf(stderr, "%d case(s) gave different answers on the two engines\n", Mismatches());
    return 1;
  }
  return 0;
}
