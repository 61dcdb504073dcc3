// The same four workloads on a VORLEK table (through the cursor) and on an
// SQLite table, in one process, both in a temporary directory on disk:
//
//   Append          N rows (integer key, 40-character string, float) into a
//                   table with a primary key and a secondary index on the
//                   string, in one transaction.
//   Lookup          100 000 random look-ups by primary key.
//   ScanPrimary     every row in primary-key order.
//   ScanSecondary   every row in the order of the string index.
//
// The workloads of a table filled in random key order (each on its own
// table of N rows, one transaction per workload):
//
//   AppendRandom    N rows in random key order.
//   LookupByName    100 000 random look-ups on the secondary index.
//   Modify/M        M random modifies of a non-key field and the secondary
//                   key (M = 10 000, 25 000, 100 000).
//   Delete/M        M random deletes (M = 10 000, 25 000).
//   ReopenScan      close, reopen, every row in primary-key order.
//
// and, on a table of 1 000 000 rows, ModifyInOneTransaction/M and
// DeleteInOneTransaction/M for M = 1 000, 10 000, 100 000: the time per edit
// must not grow with the edits already made in the transaction.
//
// The benchmark argument is the row count N; a quick run filters on the
// smaller size:  bench_vs_sqlite --benchmark_filter='/100000'
// The append benchmark leaves its table behind for the reading benchmarks of
// the same size (they build one themselves when it was filtered out).
//
// VORLEK_BENCH_CACHE=sqlite gives the engine buffer sizes of about the
// memory of SQLite's default page cache (2 000 KiB: 1 MiB for records,
// 1 MiB for index pages) instead of the engine's defaults.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"

namespace {

using namespace vorlek;

constexpr int kLookupCount = 100000;
constexpr uint32_t kNameLength = 40;
constexpr uint16_t kIdField = 1;
constexpr uint16_t kNameField = 2;
constexpr uint16_t kAmountField = 3;
constexpr uint8_t kByNameIndex = 1;

// ---------------------------------------------------------------------------
// The rows both engines store
// ---------------------------------------------------------------------------

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Row i: key i, a 40-letter name whose order has nothing to do with the
// key's, and an amount.
struct TRow {
  int32_t id;
  char name[kNameLength + 1];
  double amount;
};

// Round r > 0 gives the row of a modify: another name and amount.
TRow MakeRow(int32_t id, int32_t round = 0) {
  TRow row{};
  row.id = id;
  uint64_t bits = SplitMix(static_cast<uint64_t>(id) + (uint64_t(round) << 32));
  for (uint32_t i = 0; i < kNameLength; ++i) {
    if (i % 12 == 0) bits = SplitMix(bits + i);
    row.name[i] = static_cast<char>('a' + bits % 26);
    bits /= 26;
  }
  row.name[kNameLength] = 0;
  row.amount = static_cast<double>(id) * 0.25 + round;
  return row;
}

// 0..rows-1 in a fixed random order.
std::vector<int32_t> RandomOrder(int64_t rows) {
  std::vector<int32_t> keys(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) keys[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1213));
  return keys;
}

// count distinct keys of 0..rows-1, drawn with seed.
std::vector<int32_t> DistinctKeys(int64_t rows, int64_t count, uint32_t seed) {
  std::vector<int32_t> keys = RandomOrder(rows);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
  keys.resize(static_cast<size_t>(std::min(count, rows)));
  return keys;
}

std::vector<int32_t> LookupKeys(int64_t rows) {
  std::mt19937 random(20261212);
  std::uniform_int_distribution<int32_t> pick(0, static_cast<int32_t>(rows - 1));
  std::vector<int32_t> keys(kLookupCount);
  for (auto& key : keys) key = pick(random);
  return keys;
}

// One directory on disk under the system's temporary directory for the
// whole run; every database gets a folder of its own inside it.
const std::filesystem::path& RunFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlek-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    return std::filesystem::path(pattern);
  }();
  return folder;
}

std::filesystem::path NewFolder(const std::string& name) {
  static int counter = 0;
  std::filesystem::path path = RunFolder() / (name + "-" + std::to_string(++counter));
  std::filesystem::create_directories(path);
  return path;
}

// ---------------------------------------------------------------------------
// VORLEK
// ---------------------------------------------------------------------------

TFieldDesc Field(uint16_t number, const char* name, TFieldType type, uint16_t size = 0) {
  TFieldDesc field;
  field.number = number;
  field.name = name;
  field.type = type;
  field.size = size;
  return field;
}

TIndexDesc Index(const char* name, uint16_t field, bool unique) {
  TIndexDesc index;
  index.name = name;
  index.unique = unique ? 1 : 0;
  index.key_field_count = 1;
  index.key_field_numbers[0] = field;
  return index;
}

class TVorlekDatabase {
 public:
  explicit TVorlekDatabase(const std::filesystem::path& folder)
      : session_(Engine().CreateSession()),
        directory_(session_.OpenDatabase("Bench", folder.string() + "/", false, false)) {
    TTableDefinition definition;
    definition.fields = {Field(kIdField, "Id", kFieldTypeInteger),
                         Field(kNameField, "Name", kFieldTypeString, kNameLength),
                         Field(kAmountField, "Amount", kFieldTypeFloat)};
    definition.primary_index = Index("", kIdField, true);
    definition.secondary_indexes = {Index("ByName", kNameField, false)};
    TDataCursor creator(directory_);
    creator.SetTableName("Rows");
    creator.SetExclusive(true);
    creator.CreateTable(definition, false);
    OpenRows();
  }
  ~TVorlekDatabase() {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }
  TVorlekDatabase(const TVorlekDatabase&) = delete;
  TVorlekDatabase& operator=(const TVorlekDatabase&) = delete;

  void Append(int64_t rows) {
    std::vector<int32_t> ids(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) ids[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    AppendRows(ids, true);
  }

  // Positions by key through the primary index's bookmark (for a unique
  // key the key image itself) and reads the row.
  double Lookup(const std::vector<int32_t>& keys) {
    TDataCursor& cursor = *cursor_;
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    double sum = 0;
    uint8_t bytes[8];
    for (int32_t key : keys) {
      std::memset(record_.data(), 0, record_.size());
      WriteInt32Value(bytes, key);
      cursor.PutField(kIdField, record_.data(), false, false, bytes);
      cursor.BuildKey(record_.data(), key_.data());
      if (!cursor.SetToBookmark(key_.data(), false, false)) throw std::runtime_error("key not found");
      if (cursor.GetCurrentRecord(record_.data(), false) != kReadOK) throw std::runtime_error("row not read");
      sum += ReadFields();
    }
    return sum;
  }

  // Rows 0..rows-1 appended in a random order of their keys.
  void AppendRandom(int64_t rows) { AppendRows(RandomOrder(rows), false); }

  // The rows of ids, appended in that order in one transaction.
  void AppendRows(const std::vector<int32_t>& ids, bool flush) {
    TDataCursor& cursor = *cursor_;
    StartTransaction(directory_, {});
    uint8_t bytes[8];
    for (int32_t id : ids) {
      const TRow row = MakeRow(id);
      cursor.InitRecord(record_.data());
      WriteInt32Value(bytes, row.id);
      cursor.PutField(kIdField, record_.data(), false, false, bytes);
      cursor.PutField(kNameField, record_.data(), false, false, row.name);
      WriteDoubleValue(bytes, row.amount);
      cursor.PutField(kAmountField, record_.data(), false, false, bytes);
      cursor.AppendRecord(record_.data());
    }
    CommitTransaction(directory_, flush, true);
  }

  // Positions on each name through the secondary index and reads the row.
  double LookupByName(const std::vector<int32_t>& keys) {
    TDataCursor& cursor = *cursor_;
    cursor.SwitchToIndex(kByNameIndex);
    double sum = 0;
    for (int32_t key : keys) {
      const TRow row = MakeRow(key);
      std::memset(record_.data(), 0, record_.size());
      cursor.PutField(kNameField, record_.data(), false, false, row.name);
      cursor.BuildKey(record_.data(), key_.data());
      if (!cursor.SetToBookmark(key_.data(), true, false)) throw std::runtime_error("name not found");
      if (cursor.GetCurrentRecord(record_.data(), false) != kReadOK) throw std::runtime_error("row not read");
      sum += ReadFields();
    }
    return sum;
  }

  // The row of key read for editing.
  void StandOn(int32_t key) {
    TDataCursor& cursor = *cursor_;
    uint8_t bytes[8];
    std::memset(record_.data(), 0, record_.size());
    WriteInt32Value(bytes, key);
    cursor.PutField(kIdField, record_.data(), false, false, bytes);
    cursor.BuildKey(record_.data(), key_.data());
    if (!cursor.SetToBookmark(key_.data(), false, false)) throw std::runtime_error("key not found");
    if (cursor.GetCurrentRecord(record_.data(), false) != kReadOK) throw std::runtime_error("row not read");
    if (cursor.GetCurrentRecord(record_.data(), true) != kReadOK) throw std::runtime_error("row not locked");
  }

  // Each key's row gets a new amount and a new name, in one transaction.
  void Modify(const std::vector<int32_t>& keys, int32_t round) {
    TDataCursor& cursor = *cursor_;
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    StartTransaction(directory_, {});
    uint8_t bytes[8];
    for (int32_t key : keys) {
      StandOn(key);
      const TRow row = MakeRow(key, round);
      cursor.PutField(kNameField, record_.data(), false, false, row.name);
      WriteDoubleValue(bytes, row.amount);
      cursor.PutField(kAmountField, record_.data(), false, false, bytes);
      cursor.ModifyRecord(record_.data());
    }
    CommitTransaction(directory_, false, true);
  }

  void Delete(const std::vector<int32_t>& keys) {
    TDataCursor& cursor = *cursor_;
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    StartTransaction(directory_, {});
    for (int32_t key : keys) {
      StandOn(key);
      cursor.DeleteRecord(record_.data());
    }
    CommitTransaction(directory_, false, true);
  }

  // Closes the table and opens it again: nothing of it stays cached.
  void Reopen() {
    cursor_.reset();
    directory_.CloseUnusedTables();
    OpenRows();
  }

  double Scan(uint8_t index, int64_t rows) {
    TDataCursor& cursor = *cursor_;
    cursor.SwitchToIndex(index);
    cursor.SetToBegin();
    double sum = 0;
    int64_t count = 0;
    while (cursor.GetNextRecord(record_.data()) == kReadOK) {
      sum += ReadFields();
      ++count;
    }
    if (count != rows) throw std::runtime_error("scan saw " + std::to_string(count) + " rows");
    return sum;
  }

 private:
  double ReadFields() {
    bool is_null = false;
    uint8_t bytes[8];
    char name[kNameLength + 8];
    cursor_->GetField(kIdField, record_.data(), is_null, bytes);
    const int32_t id = ReadInt32Value(bytes);
    cursor_->GetField(kNameField, record_.data(), is_null, name);
    cursor_->GetField(kAmountField, record_.data(), is_null, bytes);
    return id + ReadDoubleValue(bytes) + static_cast<unsigned char>(name[0]);
  }

  void OpenRows() {
    cursor_ = std::make_unique<TDataCursor>(directory_);
    cursor_->SetTableName("Rows");
    cursor_->OpenCursor();
    record_.assign(cursor_->GetRecordSize(), 0);
    key_.assign(kKeyBufferSize, 0);
  }

  TDataSession& session_;
  TDataDirectory& directory_;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> key_;
};

// ---------------------------------------------------------------------------
// SQLite
// ---------------------------------------------------------------------------

class TStatement {
 public:
  TStatement(sqlite3* db, const char* sql) : db_(db) { Check(sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr)); }
  ~TStatement() { sqlite3_finalize(statement_); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;
  sqlite3_stmt* operator*() const { return statement_; }
  bool Step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) Check(result);
    return false;
  }
  void Reset() { sqlite3_reset(statement_); }
  void Check(int result) const {
    if (result != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

class TSqliteDatabase {
 public:
  explicit TSqliteDatabase(const std::filesystem::path& folder) : folder_(folder) {
    if (sqlite3_open((folder / "rows.db").string().c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("sqlite open failed");
    Exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, name TEXT NOT NULL, amount REAL)");
    Exec("CREATE INDEX rows_name ON rows(name)");
  }
  ~TSqliteDatabase() { sqlite3_close(db_); }
  TSqliteDatabase(const TSqliteDatabase&) = delete;
  TSqliteDatabase& operator=(const TSqliteDatabase&) = delete;

  void Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : "sqlite error";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }

  void Append(int64_t rows) {
    TStatement insert(db_, "INSERT INTO rows(id, name, amount) VALUES (?, ?, ?)");
    Exec("BEGIN");
    for (int64_t i = 0; i < rows; ++i) {
      const TRow row = MakeRow(static_cast<int32_t>(i));
      sqlite3_bind_int(*insert, 1, row.id);
      sqlite3_bind_text(*insert, 2, row.name, kNameLength, SQLITE_STATIC);
      sqlite3_bind_double(*insert, 3, row.amount);
      insert.Step();
      insert.Reset();
    }
    Exec("COMMIT");
  }

  double Lookup(const std::vector<int32_t>& keys) {
    TStatement select(db_, "SELECT id, name, amount FROM rows WHERE id = ?");
    Exec("BEGIN");
    double sum = 0;
    for (int32_t key : keys) {
      sqlite3_bind_int(*select, 1, key);
      if (!select.Step()) throw std::runtime_error("key not found");
      sum += ReadColumns(*select);
      select.Reset();
    }
    Exec("COMMIT");
    return sum;
  }

  void AppendRandom(int64_t rows) {
    TStatement insert(db_, "INSERT INTO rows(id, name, amount) VALUES (?, ?, ?)");
    Exec("BEGIN");
    for (int32_t id : RandomOrder(rows)) {
      const TRow row = MakeRow(id);
      sqlite3_bind_int(*insert, 1, row.id);
      sqlite3_bind_text(*insert, 2, row.name, kNameLength, SQLITE_STATIC);
      sqlite3_bind_double(*insert, 3, row.amount);
      insert.Step();
      insert.Reset();
    }
    Exec("COMMIT");
  }

  double LookupByName(const std::vector<int32_t>& keys) {
    TStatement select(db_, "SELECT id, name, amount FROM rows WHERE name = ?");
    Exec("BEGIN");
    double sum = 0;
    for (int32_t key : keys) {
      const TRow row = MakeRow(key);
      sqlite3_bind_text(*select, 1, row.name, kNameLength, SQLITE_STATIC);
      if (!select.Step()) throw std::runtime_error("name not found");
      sum += ReadColumns(*select);
      select.Reset();
    }
    Exec("COMMIT");
    return sum;
  }

  void Modify(const std::vector<int32_t>& keys, int32_t round) {
    TStatement update(db_, "UPDATE rows SET name = ?, amount = ? WHERE id = ?");
    Exec("BEGIN");
    for (int32_t key : keys) {
      const TRow row = MakeRow(key, round);
      sqlite3_bind_text(*update, 1, row.name, kNameLength, SQLITE_STATIC);
      sqlite3_bind_double(*update, 2, row.amount);
      sqlite3_bind_int(*update, 3, key);
      update.Step();
      update.Reset();
    }
    Exec("COMMIT");
  }

  void Delete(const std::vector<int32_t>& keys) {
    TStatement remove(db_, "DELETE FROM rows WHERE id = ?");
    Exec("BEGIN");
    for (int32_t key : keys) {
      sqlite3_bind_int(*remove, 1, key);
      remove.Step();
      remove.Reset();
    }
    Exec("COMMIT");
  }

  void Reopen() {
    sqlite3_close(db_);
    db_ = nullptr;
    if (sqlite3_open((folder_ / "rows.db").string().c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("sqlite open failed");
  }

  double Scan(const char* sql, int64_t rows) {
    TStatement select(db_, sql);
    Exec("BEGIN");
    double sum = 0;
    int64_t count = 0;
    while (select.Step()) {
      sum += ReadColumns(*select);
      ++count;
    }
    Exec("COMMIT");
    if (count != rows) throw std::runtime_error("scan saw " + std::to_string(count) + " rows");
    return sum;
  }

 private:
  static double ReadColumns(sqlite3_stmt* statement) {
    const int32_t id = sqlite3_column_int(statement, 0);
    const unsigned char* name = sqlite3_column_text(statement, 1);
    return id + sqlite3_column_double(statement, 2) + name[0];
  }

  std::filesystem::path folder_;
  sqlite3* db_ = nullptr;
};

// ---------------------------------------------------------------------------
// The tables of each size, filled once and shared by the reading benchmarks
// ---------------------------------------------------------------------------

std::map<int64_t, std::unique_ptr<TVorlekDatabase>>& VorlekTables() {
  static std::map<int64_t, std::unique_ptr<TVorlekDatabase>> tables;
  return tables;
}

std::map<int64_t, std::unique_ptr<TSqliteDatabase>>& SqliteTables() {
  static std::map<int64_t, std::unique_ptr<TSqliteDatabase>> tables;
  return tables;
}

template <class Database>
Database& FilledTable(std::map<int64_t, std::unique_ptr<Database>>& tables, int64_t rows, const char* name) {
  auto& slot = tables[rows];
  if (!slot) {
    slot = std::make_unique<Database>(NewFolder(name));
    slot->Append(rows);
  }
  return *slot;
}

TVorlekDatabase& VorlekTable(int64_t rows) { return FilledTable(VorlekTables(), rows, "vorlek"); }
TSqliteDatabase& SqliteTable(int64_t rows) { return FilledTable(SqliteTables(), rows, "sqlite"); }

// ---------------------------------------------------------------------------
// The benchmarks
// ---------------------------------------------------------------------------

template <class Database>
void RunAppend(benchmark::State& state, std::map<int64_t, std::unique_ptr<Database>>& tables, const char* name) {
  const int64_t rows = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto database = std::make_unique<Database>(NewFolder(name));
    state.ResumeTiming();
    database->Append(rows);
    state.PauseTiming();
    tables[rows] = std::move(database);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_Vorlek_Append(benchmark::State& state) { RunAppend(state, VorlekTables(), "vorlek"); }
void BM_Sqlite_Append(benchmark::State& state) { RunAppend(state, SqliteTables(), "sqlite"); }

void BM_Vorlek_Lookup(benchmark::State& state) {
  TVorlekDatabase& database = VorlekTable(state.range(0));
  const std::vector<int32_t> keys = LookupKeys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(database.Lookup(keys));
  state.SetItemsProcessed(state.iterations() * kLookupCount);
}

void BM_Sqlite_Lookup(benchmark::State& state) {
  TSqliteDatabase& database = SqliteTable(state.range(0));
  const std::vector<int32_t> keys = LookupKeys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(database.Lookup(keys));
  state.SetItemsProcessed(state.iterations() * kLookupCount);
}

void BM_Vorlek_ScanPrimary(benchmark::State& state) {
  TVorlekDatabase& database = VorlekTable(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(database.Scan(kPrimaryIndexSlot, state.range(0)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Sqlite_ScanPrimary(benchmark::State& state) {
  TSqliteDatabase& database = SqliteTable(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(database.Scan("SELECT id, name, amount FROM rows ORDER BY id", state.range(0)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Vorlek_ScanSecondary(benchmark::State& state) {
  TVorlekDatabase& database = VorlekTable(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(database.Scan(kByNameIndex, state.range(0)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Sqlite_ScanSecondary(benchmark::State& state) {
  TSqliteDatabase& database = SqliteTable(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        database.Scan("SELECT id, name, amount FROM rows INDEXED BY rows_name ORDER BY name", state.range(0)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------------------
// The workloads on tables filled in random key order
// ---------------------------------------------------------------------------

// A table of rows appended in random key order, with the keys its deletes
// have used so far (deletes never pick a key twice).
template <class Database>
struct TRandomTable {
  std::unique_ptr<Database> database;
  int64_t rows = 0;
  std::vector<int32_t> delete_order;
  size_t deleted = 0;
  int32_t modify_round = 0;

  // The next count keys to delete.
  std::vector<int32_t> TakeDeletes(int64_t count) {
    if (delete_order.empty()) delete_order = DistinctKeys(rows, rows, 77);
    const size_t end = std::min(delete_order.size(), deleted + static_cast<size_t>(count));
    std::vector<int32_t> keys(delete_order.begin() + deleted, delete_order.begin() + end);
    deleted = end;
    return keys;
  }
  // count keys of rows not deleted.
  std::vector<int32_t> PickLive(int64_t count, uint32_t seed) {
    if (delete_order.empty()) delete_order = DistinctKeys(rows, rows, 77);
    std::vector<int32_t> live(delete_order.begin() + deleted, delete_order.end());
    std::shuffle(live.begin(), live.end(), std::mt19937(seed));
    live.resize(std::min(live.size(), static_cast<size_t>(count)));
    return live;
  }
};

template <class Database>
std::map<int64_t, TRandomTable<Database>>& RandomTables() {
  static std::map<int64_t, TRandomTable<Database>> tables;
  return tables;
}

template <class Database>
TRandomTable<Database>& RandomTable(int64_t rows, const char* name) {
  TRandomTable<Database>& table = RandomTables<Database>()[rows];
  if (!table.database) {
    table.database = std::make_unique<Database>(NewFolder(name));
    table.database->AppendRandom(rows);
    table.rows = rows;
  }
  return table;
}

template <class Database>
void RunAppendRandom(benchmark::State& state, const char* name) {
  const int64_t rows = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    TRandomTable<Database>& table = RandomTables<Database>()[rows];
    table = TRandomTable<Database>{};
    table.database = std::make_unique<Database>(NewFolder(name));
    table.rows = rows;
    state.ResumeTiming();
    table.database->AppendRandom(rows);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

template <class Database>
void RunLookupByName(benchmark::State& state, const char* name) {
  TRandomTable<Database>& table = RandomTable<Database>(state.range(0), name);
  const std::vector<int32_t> keys = LookupKeys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(table.database->LookupByName(keys));
  state.SetItemsProcessed(state.iterations() * kLookupCount);
}

template <class Database>
void RunModify(benchmark::State& state, const char* name) {
  TRandomTable<Database>& table = RandomTable<Database>(state.range(0), name);
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<int32_t> keys = table.PickLive(state.range(1), static_cast<uint32_t>(++table.modify_round));
    state.ResumeTiming();
    table.database->Modify(keys, table.modify_round);
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

template <class Database>
void RunDelete(benchmark::State& state, const char* name) {
  TRandomTable<Database>& table = RandomTable<Database>(state.range(0), name);
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<int32_t> keys = table.TakeDeletes(state.range(1));
    state.ResumeTiming();
    table.database->Delete(keys);
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

template <class Database, class Scan>
void RunReopenScan(benchmark::State& state, const char* name, Scan scan) {
  TRandomTable<Database>& table = RandomTable<Database>(state.range(0), name);
  const int64_t rows = table.rows - static_cast<int64_t>(table.deleted);
  for (auto _ : state) {
    table.database->Reopen();
    benchmark::DoNotOptimize(scan(*table.database, rows));
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_Vorlek_AppendRandom(benchmark::State& state) { RunAppendRandom<TVorlekDatabase>(state, "vorlek-random"); }
void BM_Sqlite_AppendRandom(benchmark::State& state) { RunAppendRandom<TSqliteDatabase>(state, "sqlite-random"); }
void BM_Vorlek_LookupByName(benchmark::State& state) { RunLookupByName<TVorlekDatabase>(state, "vorlek-random"); }
void BM_Sqlite_LookupByName(benchmark::State& state) { RunLookupByName<TSqliteDatabase>(state, "sqlite-random"); }
void BM_Vorlek_Modify(benchmark::State& state) { RunModify<TVorlekDatabase>(state, "vorlek-random"); }
void BM_Sqlite_Modify(benchmark::State& state) { RunModify<TSqliteDatabase>(state, "sqlite-random"); }
void BM_Vorlek_Delete(benchmark::State& state) { RunDelete<TVorlekDatabase>(state, "vorlek-random"); }
void BM_Sqlite_Delete(benchmark::State& state) { RunDelete<TSqliteDatabase>(state, "sqlite-random"); }
void BM_Vorlek_ReopenScan(benchmark::State& state) {
  RunReopenScan<TVorlekDatabase>(state, "vorlek-random",
                                 [](TVorlekDatabase& db, int64_t rows) { return db.Scan(kPrimaryIndexSlot, rows); });
}
void BM_Sqlite_ReopenScan(benchmark::State& state) {
  RunReopenScan<TSqliteDatabase>(state, "sqlite-random", [](TSqliteDatabase& db, int64_t rows) {
    return db.Scan("SELECT id, name, amount FROM rows ORDER BY id", rows);
  });
}
// The edits of one transaction on the 1 000 000-row table: the time per edit
// (items per second) must stay the same for every count.
void BM_Vorlek_ModifyInOneTransaction(benchmark::State& state) {
  RunModify<TVorlekDatabase>(state, "vorlek-random");
}
void BM_Vorlek_DeleteInOneTransaction(benchmark::State& state) {
  RunDelete<TVorlekDatabase>(state, "vorlek-random");
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Vorlek_Append)->Apply(Sizes)->Iterations(1);
BENCHMARK(BM_Sqlite_Append)->Apply(Sizes)->Iterations(1);
BENCHMARK(BM_Vorlek_Lookup)->Apply(Sizes);
BENCHMARK(BM_Sqlite_Lookup)->Apply(Sizes);
BENCHMARK(BM_Vorlek_ScanPrimary)->Apply(Sizes);
BENCHMARK(BM_Sqlite_ScanPrimary)->Apply(Sizes);
BENCHMARK(BM_Vorlek_ScanSecondary)->Apply(Sizes);
BENCHMARK(BM_Sqlite_ScanSecondary)->Apply(Sizes);

void EditCounts(benchmark::internal::Benchmark* benchmark, std::initializer_list<int64_t> counts) {
  for (int64_t rows : {100000, 1000000})
    for (int64_t count : counts) benchmark->Args({rows, count});
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

BENCHMARK(BM_Vorlek_AppendRandom)->Apply(Sizes)->Iterations(1);
BENCHMARK(BM_Sqlite_AppendRandom)->Apply(Sizes)->Iterations(1);
BENCHMARK(BM_Vorlek_LookupByName)->Apply(Sizes)->Iterations(1);
BENCHMARK(BM_Sqlite_LookupByName)->Apply(Sizes)->Iterations(1);
BENCHMARK(BM_Vorlek_Modify)->Apply([](auto* b) { EditCounts(b, {10000, 25000, 100000}); });
BENCHMARK(BM_Sqlite_Modify)->Apply([](auto* b) { EditCounts(b, {10000, 25000, 100000}); });
BENCHMARK(BM_Vorlek_Delete)->Apply([](auto* b) { EditCounts(b, {10000, 25000}); });
BENCHMARK(BM_Sqlite_Delete)->Apply([](auto* b) { EditCounts(b, {10000, 25000}); });
BENCHMARK(BM_Vorlek_ReopenScan)->Apply(Sizes)->Iterations(1);
BENCHMARK(BM_Sqlite_ReopenScan)->Apply(Sizes)->Iterations(1);
BENCHMARK(BM_Vorlek_ModifyInOneTransaction)
    ->Args({1000000, 1000})->Args({1000000, 10000})->Args({1000000, 100000})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Vorlek_DeleteInOneTransaction)
    ->Args({1000000, 1000})->Args({1000000, 10000})->Args({1000000, 100000})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// Buffer sizes of about SQLite's default page cache (2 000 KiB).
void ApplyCacheSetting() {
  const char* setting = std::getenv("VORLEK_BENCH_CACHE");
  if (setting == nullptr || std::string(setting) != "sqlite") return;
  TDataEngine& engine = Engine();
  engine.SetMaxTableDataBufferSize(1 << 20);
  engine.SetMaxTableIndexBufferSize(1 << 20);
}

int main(int argc, char** argv) {
  ApplyCacheSetting();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int result = 0;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    result = 1;
  }
  benchmark::Shutdown();
  // The cursors and sessions go before the engine; the files go last.
  VorlekTables().clear();
  SqliteTables().clear();
  RandomTables<TVorlekDatabase>().clear();
  RandomTables<TSqliteDatabase>().clear();
  std::error_code ignored;
  std::filesystem::remove_all(RunFolder(), ignored);
  return result;
}
