// The workloads of the storage-speed comparison on a VORLEK table (through
// the cursor) and on an SQLite table (prepared statements, one transaction
// per workload), both on disk in one temporary directory. Rows: an integer
// key, a 40-letter name with a secondary index, a float.
//
// Each repeat fills a new table of N rows in random key order and runs on it,
// in this order:
//
//   append          N rows in random key order
//   name look-ups   100 000 look-ups on the secondary index
//   key look-ups    100 000 look-ups by primary key
//   key look-ups,   the same look-ups with SQLite's statements outside a
//     own locks     transaction, so that each takes and drops its shared lock
//                   and checks the file for changes, as the engine's shared
//                   table does for each look-up (in the row above SQLite
//                   holds one shared lock across all of them); printed
//                   after the cold scan
//   scan by key     every row in primary-key order (cached)
//   scan by name    every row in name order (cached)
//   ... in          the name look-ups, the key look-ups and the scan by key
//     transaction   once more, each right after its row above, with the
//                   engine's reads inside one transaction that changes
//                   nothing, as SQLite's run inside BEGIN ... COMMIT: on both
//                   sides one lock stands for all the reads (SQLite runs the
//                   very statements of the row above); printed last
//   modify/M        M random modifies of the float and the name (the
//                   secondary key), M = 10 000, 25 000, 100 000
//   delete/M        M random deletes, M = 10 000, 25 000
//   reopen + scan   close, reopen, every row in primary-key order
//   cold scan       close, drop the files' pages from the OS cache
//                   (posix_fadvise DONTNEED after fdatasync, on the files of
//                   both engines: the machine's cache is shared and is not
//                   dropped as a whole), reopen, every row in key order
//
// The table gives the median time of the repeats and the ratio VORLEK time /
// SQLite time, for cache settings: by default each engine's own defaults
// (SQLite keeps its default page cache; the engine's default buffers are far
// smaller, and cutting SQLite's cache to them would flatter the engine), and
// buffer sizes of 2 MiB (1 MiB for records and 1 MiB for index pages, about
// SQLite's default page cache of -2000); "big" gives 64 MiB each. In the
// last two SQLite runs with a page cache of the same memory as the engine's
// two buffers (cache_size -KiB). SQLite never maps its file (mmap_size 0:
// the engine reads through the system's file calls as well); its settings
// are printed with each table.
//
// Fairness: both engines commit durably (the engine's commits flush to
// disk, SQLite syncs in its default journal mode), the order of the two
// engines alternates from repeat to repeat within every cache setting, and
// every answer (look-up sums,
// scan checksums, rows changed and deleted) of the engine must equal
// SQLite's in the same repeat: a mismatch fails the run.
//
// Peak memory: the append of N rows alone, in a child process per engine and
// cache setting (the high-water mark VmHWM of /proc/self/status); SQLite's
// with its 2 MiB page cache.
//
//   bench_vs_sqlite [--rows=100000,1000000] [--repeats=3] [--cache=default,sqlite,big]
//                   [--no-memory] [--no-sqlite] [--no-edits] [--exclusive]
//
// --exclusive opens the engine's table exclusively (no other user, so no
// lock per read and no change checks) and runs SQLite in its exclusive
// locking mode (it keeps its lock and trusts its cache between
// transactions), instead of both as shared files.
#include <sqlite3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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
#include "bench/rows_table.h"
#include "engine/lib/field_types.h"

namespace {

using namespace vorlek;
using namespace vorlek::bench;

constexpr int kLookupCount = 100000;
// The page cache of SQLite's default size in KiB; the engine's "SQLite-sized"
// caches hold as much.
constexpr int kSqliteCacheKiB = 2048;

// SQLite's page cache in KiB for the databases opened next (0: its default):
// the memory of the
// engine's buffers under the cache setting that runs.
int& SqliteCacheKiB() {
  static int kib = kSqliteCacheKiB;
  return kib;
}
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

// Takes the pages of every file in folder out of the OS cache: written back
// first (dirty pages are not dropped), then let go.
void DropFromOSCache(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + entry.path().string());
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------
// VORLEK
// ---------------------------------------------------------------------------

// True: the engine's table is opened exclusively, SQLite in its exclusive
// locking mode.
bool& OpenExclusive() {
  static bool exclusive = false;
  return exclusive;
}

class TVorlekDatabase {
 public:
  explicit TVorlekDatabase(const std::filesystem::path& folder)
      : folder_(folder),
        session_(Engine().CreateSession()),
        directory_(session_.OpenDatabase("Bench", folder.string() + "/", false, false)) {
    bench::CreateRowsTable(directory_);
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

  // Each look-up of the engine takes its own read lock already.
  double LookupEach(const std::vector<int32_t>& keys) { return Lookup(keys); }

  // The reads inside one transaction, as SQLite's statements run inside
  // BEGIN ... COMMIT: the transaction's lock keeps every writer out for all
  // of them, so no read takes a lock of its own. Nothing changes, so the
  // commit that ends it has nothing to write.
  double InTransaction(const std::function<double()>& reads) {
    StartTransaction(directory_, {});
    double answer = 0;
    try {
      answer = reads();
    } catch (...) {
      RollbackTransaction(directory_);
      throw;
    }
    CommitTransaction(directory_, false, true);
    return answer;
  }
  double LookupInTransaction(const std::vector<int32_t>& keys) {
    return InTransaction([&] { return Lookup(keys); });
  }
  double LookupByNameInTransaction(const std::vector<int32_t>& keys) {
    return InTransaction([&] { return LookupByName(keys); });
  }
  double ScanByKeyInTransaction(int64_t rows) {
    return InTransaction([&] { return Scan(kPrimaryIndexSlot, rows); });
  }

  // Rows 0..rows-1 appended in a random order of their keys.
  void AppendRandom(int64_t rows) { AppendRows(RandomOrder(rows), true); }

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

  // Each key's row gets a new amount and a new name, in one transaction
  // committed to disk; -> the rows changed.
  double Modify(const std::vector<int32_t>& keys, int32_t round) {
    TDataCursor& cursor = *cursor_;
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    StartTransaction(directory_, {});
    uint8_t bytes[8];
    int64_t changed = 0;
    for (int32_t key : keys) {
      StandOn(key);
      const TRow row = MakeRow(key, round);
      cursor.PutField(kNameField, record_.data(), false, false, row.name);
      WriteDoubleValue(bytes, row.amount);
      cursor.PutField(kAmountField, record_.data(), false, false, bytes);
      cursor.ModifyRecord(record_.data());
      ++changed;
    }
    CommitTransaction(directory_, true, true);
    return static_cast<double>(changed);
  }

  // -> the rows deleted.
  double Delete(const std::vector<int32_t>& keys) {
    TDataCursor& cursor = *cursor_;
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    StartTransaction(directory_, {});
    int64_t deleted = 0;
    for (int32_t key : keys) {
      StandOn(key);
      cursor.DeleteRecord(record_.data());
      ++deleted;
    }
    CommitTransaction(directory_, true, true);
    return static_cast<double>(deleted);
  }

  // Closes the table and opens it again: nothing of it stays cached.
  void Reopen() {
    cursor_.reset();
    directory_.CloseUnusedTables();
    OpenRows();
  }

  // The same, with the files' pages out of the OS cache before the open.
  void ReopenCold() {
    cursor_.reset();
    directory_.CloseUnusedTables();
    DropFromOSCache(folder_);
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
    cursor_->SetTableName(kRowsTableName);
    cursor_->SetExclusive(OpenExclusive());
    cursor_->OpenCursor();
    record_.assign(cursor_->GetRecordSize(), 0);
    key_.assign(kKeyBufferSize, 0);
  }

  std::filesystem::path folder_;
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

// Opens the database file with the page cache of the comparison and no
// memory mapping.
sqlite3* OpenSqlite(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.string().c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("sqlite open failed");
  }
  // 0: SQLite's own default cache.
  const std::string settings =
      (SqliteCacheKiB() > 0 ? "PRAGMA cache_size = -" + std::to_string(SqliteCacheKiB()) + "; " : std::string()) +
      "PRAGMA mmap_size = 0" + (OpenExclusive() ? std::string("; PRAGMA locking_mode = EXCLUSIVE") : std::string());
  if (sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("sqlite cache_size failed");
  }
  return db;
}

// The value of a PRAGMA that answers with one integer.
int64_t PragmaValue(sqlite3* db, const char* pragma) {
  sqlite3_stmt* statement = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, pragma, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
    value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

class TSqliteDatabase {
 public:
  explicit TSqliteDatabase(const std::filesystem::path& folder) : folder_(folder) {
    db_ = OpenSqlite(folder / "rows.db");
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
    Exec("BEGIN");
    const double sum = LookupEach(keys);
    Exec("COMMIT");
    return sum;
  }

  // SQLite's reads run inside BEGIN ... COMMIT in any case.
  double LookupInTransaction(const std::vector<int32_t>& keys) { return Lookup(keys); }
  double LookupByNameInTransaction(const std::vector<int32_t>& keys) { return LookupByName(keys); }
  double ScanByKeyInTransaction(int64_t rows);

  // The look-ups, each statement in its own implicit transaction.
  double LookupEach(const std::vector<int32_t>& keys) {
    TStatement select(db_, "SELECT id, name, amount FROM rows WHERE id = ?");
    double sum = 0;
    for (int32_t key : keys) {
      sqlite3_bind_int(*select, 1, key);
      if (!select.Step()) throw std::runtime_error("key not found");
      sum += ReadColumns(*select);
      select.Reset();
    }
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

  double Modify(const std::vector<int32_t>& keys, int32_t round) {
    TStatement update(db_, "UPDATE rows SET name = ?, amount = ? WHERE id = ?");
    Exec("BEGIN");
    int64_t changed = 0;
    for (int32_t key : keys) {
      const TRow row = MakeRow(key, round);
      sqlite3_bind_text(*update, 1, row.name, kNameLength, SQLITE_STATIC);
      sqlite3_bind_double(*update, 2, row.amount);
      sqlite3_bind_int(*update, 3, key);
      update.Step();
      changed += sqlite3_changes(db_);
      update.Reset();
    }
    Exec("COMMIT");
    return static_cast<double>(changed);
  }

  double Delete(const std::vector<int32_t>& keys) {
    TStatement remove(db_, "DELETE FROM rows WHERE id = ?");
    Exec("BEGIN");
    int64_t deleted = 0;
    for (int32_t key : keys) {
      sqlite3_bind_int(*remove, 1, key);
      remove.Step();
      deleted += sqlite3_changes(db_);
      remove.Reset();
    }
    Exec("COMMIT");
    return static_cast<double>(deleted);
  }

  void Reopen() {
    sqlite3_close(db_);
    db_ = nullptr;
    db_ = OpenSqlite(folder_ / "rows.db");
  }

  void ReopenCold() {
    sqlite3_close(db_);
    db_ = nullptr;
    DropFromOSCache(folder_);
    db_ = OpenSqlite(folder_ / "rows.db");
  }

  // The settings the comparison runs SQLite with, as it reports them.
  std::string Settings() const {
    return "SQLite cache_size " + std::to_string(PragmaValue(db_, "PRAGMA cache_size")) + ", mmap_size " +
           std::to_string(PragmaValue(db_, "PRAGMA mmap_size")) + ", synchronous " +
           std::to_string(PragmaValue(db_, "PRAGMA synchronous"));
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
// The workloads of one repeat
// ---------------------------------------------------------------------------

// False skips the modifies and deletes (a profile of the other workloads).
bool& RunEdits() {
  static bool edits = true;
  return edits;
}

constexpr const char* kScanByKeySql = "SELECT id, name, amount FROM rows ORDER BY id";
constexpr const char* kScanByNameSql = "SELECT id, name, amount FROM rows INDEXED BY rows_name ORDER BY name";

double TSqliteDatabase::ScanByKeyInTransaction(int64_t rows) { return Scan(kScanByKeySql, rows); }

// Workload name -> seconds, for one repeat of one engine.
using TTimes = std::map<std::string, double>;
// Workload name -> what it answered (a sum, a checksum, a count of rows).
using TAnswers = std::map<std::string, double>;

struct TRepeat {
  TTimes times;
  TAnswers answers;
};

// The workload names in the order they run and are printed.
const std::vector<std::string>& WorkloadNames() {
  static const std::vector<std::string> names = {
      "append (random key order)", "100 000 name look-ups", "100 000 key look-ups", "scan by key (cached)",
      "scan by name (cached)",     "modify/10 000",         "modify/25 000",        "modify/100 000",
      "delete/10 000",             "delete/25 000",         "close, reopen, scan",  "scan, OS cache dropped",
      "key look-ups, own locks",   "name look-ups in transaction", "key look-ups in transaction",
      "scan by key in transaction"};
  return names;
}

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs every workload on a new table of rows rows. Both engines see the same
// keys in the same order, so their tables hold the same rows at every step
// and give the same answers.
template <class Database>
TRepeat RunWorkloads(int64_t rows, const char* name, const std::function<double(Database&, bool, int64_t)>& scan) {
  TRepeat repeat;
  TTimes& times = repeat.times;
  TAnswers& answers = repeat.answers;
  Database database(NewFolder(name));
  const std::vector<std::string>& names = WorkloadNames();
  auto run = [&](size_t slot, const std::function<double()>& work) {
    double answer = 0;
    times[names[slot]] = Seconds([&] { answer = work(); });
    answers[names[slot]] = answer;
  };
  run(0, [&] {
    database.AppendRandom(rows);
    return static_cast<double>(rows);
  });
  const std::vector<int32_t> lookups = LookupKeys(rows);
  run(1, [&] { return database.LookupByName(lookups); });
  run(13, [&] { return database.LookupByNameInTransaction(lookups); });
  run(2, [&] { return database.Lookup(lookups); });
  run(14, [&] { return database.LookupInTransaction(lookups); });
  run(12, [&] { return database.LookupEach(lookups); });
  run(3, [&] { return scan(database, false, rows); });
  run(15, [&] { return database.ScanByKeyInTransaction(rows); });
  run(4, [&] { return scan(database, true, rows); });

  // The modifies come before any delete; the deletes never pick a key twice.
  int32_t round = 0;
  for (const int64_t count : {10000, 25000, 100000}) {
    if (!RunEdits()) break;
    ++round;
    const std::vector<int32_t> keys = DistinctKeys(rows, count, static_cast<uint32_t>(round));
    run(4 + static_cast<size_t>(round), [&] { return database.Modify(keys, round); });
  }
  const std::vector<int32_t> delete_order = DistinctKeys(rows, rows, 77);
  const int64_t delete_total = std::min<int64_t>(35000, rows / 2);
  int64_t deleted = 0;
  size_t slot = 8;
  for (const int64_t count : {10000, 25000}) {
    if (!RunEdits()) break;
    const int64_t end = std::min<int64_t>(deleted + count, delete_total);
    const std::vector<int32_t> keys(delete_order.begin() + deleted, delete_order.begin() + end);
    deleted = end;
    run(slot++, [&] { return database.Delete(keys); });
  }
  const int64_t left = rows - deleted;
  run(10, [&] {
    database.Reopen();
    return scan(database, false, left);
  });
  run(11, [&] {
    database.ReopenCold();
    return scan(database, false, left);
  });
  return repeat;
}

TRepeat RunVorlek(int64_t rows) {
  return RunWorkloads<TVorlekDatabase>(rows, "vorlek", [](TVorlekDatabase& db, bool by_name, int64_t count) {
    return db.Scan(by_name ? kByNameIndex : kPrimaryIndexSlot, count);
  });
}

TRepeat RunSqlite(int64_t rows) {
  return RunWorkloads<TSqliteDatabase>(rows, "sqlite", [](TSqliteDatabase& db, bool by_name, int64_t count) {
    return db.Scan(by_name ? kScanByNameSql : kScanByKeySql, count);
  });
}

// ---------------------------------------------------------------------------
// Cache settings
// ---------------------------------------------------------------------------

// Buffer sizes of the engine for records and index pages; 0 keeps the
// default. With both 0 SQLite keeps its default page cache as well.
struct TCacheSetting {
  std::string name;
  uint32_t data_size;
  uint32_t index_size;
};

constexpr uint32_t kSqliteSizedBuffers = uint32_t{kSqliteCacheKiB} / 2 * 1024;
constexpr uint32_t kBigBuffers = uint32_t{64} << 20;

// The engine's defaults, read once before anything changes them.
struct TDefaultBufferSizes {
  uint32_t data = Engine().MaxTableDataBufferSize();
  uint32_t index = Engine().MaxTableIndexBufferSize();
};

const TDefaultBufferSizes& DefaultBufferSizes() {
  static const TDefaultBufferSizes sizes;
  return sizes;
}

// A table takes the sizes when it opens.
void ApplyCacheSetting(const TCacheSetting& setting) {
  TDataEngine& engine = Engine();
  const TDefaultBufferSizes& defaults = DefaultBufferSizes();
  engine.SetMaxTableDataBufferSize(setting.data_size != 0 ? setting.data_size : defaults.data);
  engine.SetMaxTableIndexBufferSize(setting.index_size != 0 ? setting.index_size : defaults.index);
  // SQLite gets the memory of both buffers for its page cache, except with
  // the defaults, where each engine keeps its own.
  const bool defaults_only = setting.data_size == 0 && setting.index_size == 0;
  SqliteCacheKiB() =
      defaults_only
          ? 0
          : static_cast<int>((uint64_t{engine.MaxTableDataBufferSize()} + engine.MaxTableIndexBufferSize()) / 1024);
}

const TCacheSetting& CacheSettingNamed(const std::string& key);

// ---------------------------------------------------------------------------
// Peak memory of an append, in a child process
// ---------------------------------------------------------------------------

// The high-water mark of this process's resident memory, in KiB.
int64_t ResidentHighWaterKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// In the child: the append alone; prints "<peak KiB> <KiB before the append>".
int RunPeakChild(const std::string& engine, int64_t rows, const std::string& cache) {
  ApplyCacheSetting(CacheSettingNamed(cache));
  const int64_t before = ResidentHighWaterKiB();
  if (engine == "vorlek") {
    TVorlekDatabase database(NewFolder("vorlek-peak"));
    database.AppendRandom(rows);
  } else {
    TSqliteDatabase database(NewFolder("sqlite-peak"));
    database.AppendRandom(rows);
  }
  std::printf("%lld %lld\n", static_cast<long long>(ResidentHighWaterKiB()), static_cast<long long>(before));
  return 0;
}

// Runs this program again for one append and reads what it printed.
std::pair<int64_t, int64_t> PeakOfAppend(const std::string& engine, int64_t rows, const std::string& cache) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    const std::string rows_text = std::to_string(rows);
    ::execl("/proc/self/exe", "bench_vs_sqlite", "--peak-child", engine.c_str(), rows_text.c_str(),
            cache.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string output;
  char chunk[256];
  ssize_t got = 0;
  while ((got = ::read(pipe_ends[0], chunk, sizeof(chunk))) > 0) output.append(chunk, static_cast<size_t>(got));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::istringstream in(output);
  int64_t peak = -1;
  int64_t before = -1;
  in >> peak >> before;
  return {peak, before};
}

// ---------------------------------------------------------------------------
// The report
// ---------------------------------------------------------------------------

// 0 when the workload did not run.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// By the key of --cache=: the engine's defaults, the memory of SQLite's page
// cache (kSqliteCacheKiB: 1 MiB for records and 1 MiB for index pages), and
// large caches (64 MiB each).
const std::vector<std::pair<std::string, TCacheSetting>>& CacheSettings() {
  static const std::vector<std::pair<std::string, TCacheSetting>> settings = {
      {"default", {"engine defaults", 0, 0}},
      {"sqlite", {"SQLite-sized caches", kSqliteSizedBuffers, kSqliteSizedBuffers}},
      {"big", {"64 MiB caches", kBigBuffers, kBigBuffers}}};
  return settings;
}

const TCacheSetting& CacheSettingNamed(const std::string& key) {
  for (const auto& [name, setting] : CacheSettings())
    if (name == key) return setting;
  throw std::runtime_error("--cache= takes default, sqlite or big (or a list of them)");
}

struct TOptions {
  std::vector<int64_t> sizes = {100000, 1000000};
  int repeats = 3;
  std::vector<std::string> caches = {"default", "sqlite"};
  bool memory = true;
  bool sqlite = true;  // false: the engine alone, for a profile
  bool edits = true;   // false: no modifies and deletes, for a profile
};


std::vector<int64_t> ParseSizes(const std::string& text) {
  std::vector<int64_t> sizes;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) sizes.push_back(std::stoll(item));
  return sizes;
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&](const char* prefix) -> const char* {
      const size_t length = std::strlen(prefix);
      return argument.compare(0, length, prefix) == 0 ? argv[i] + length : nullptr;
    };
    if (const char* sizes = value("--rows=")) {
      options.sizes = ParseSizes(sizes);
    } else if (const char* repeats = value("--repeats=")) {
      options.repeats = std::max(1, std::atoi(repeats));
    } else if (const char* caches = value("--cache=")) {
      options.caches.clear();
      std::istringstream in(caches);
      std::string key;
      while (std::getline(in, key, ',')) {
        CacheSettingNamed(key);
        options.caches.push_back(key);
      }
    } else if (argument == "--no-memory") {
      options.memory = false;
    } else if (argument == "--no-sqlite") {
      options.sqlite = false;
    } else if (argument == "--no-edits") {
      options.edits = false;
    } else if (argument == "--exclusive") {
      OpenExclusive() = true;
    } else {
      throw std::runtime_error("unknown argument " + argument);
    }
  }
  return options;
}

// Every answer of the engine must be SQLite's: a benchmark that compares
// different work measures nothing.
void CheckAnswers(const TAnswers& sqlite, const TAnswers& vorlek, int64_t rows, const std::string& cache) {
  for (const auto& [name, expected] : sqlite) {
    const auto found = vorlek.find(name);
    if (found == vorlek.end()) throw std::runtime_error("no answer of the engine for " + name);
    const double got = found->second;
    if (std::abs(got - expected) > 1e-9 * std::max(1.0, std::abs(expected))) {
      char text[256];
      std::snprintf(text, sizeof(text), "answers differ: %s, %lld rows, %s: VORLEK %.17g, SQLite %.17g",
                    name.c_str(), static_cast<long long>(rows), cache.c_str(), got, expected);
      throw std::runtime_error(text);
    }
  }
}

void RunComparison(const TOptions& options) {
  for (const int64_t rows : options.sizes) {
    std::vector<std::map<std::string, std::vector<double>>> sqlite_times(options.caches.size());
    std::vector<std::map<std::string, std::vector<double>>> vorlek_times(options.caches.size());
    std::vector<std::string> sqlite_settings(options.caches.size());
    for (int repeat = 0; repeat < options.repeats; ++repeat) {
      for (size_t cache = 0; cache < options.caches.size(); ++cache) {
        ApplyCacheSetting(CacheSettingNamed(options.caches[cache]));
        TRepeat sqlite;
        TRepeat vorlek;
        // Which engine goes first alternates from repeat to repeat within
        // each setting (a count over all runs would give one setting of
        // two always the same order): the machine's cache and load must not
        // favour one of them.
        const bool sqlite_first = (repeat + static_cast<int>(cache)) % 2 == 0;
        if (options.sqlite && sqlite_first) sqlite = RunSqlite(rows);
        vorlek = RunVorlek(rows);
        if (options.sqlite && !sqlite_first) sqlite = RunSqlite(rows);
        if (options.sqlite) {
          CheckAnswers(sqlite.answers, vorlek.answers, rows, options.caches[cache]);
          for (const auto& [name, seconds] : sqlite.times) sqlite_times[cache][name].push_back(seconds);
          if (sqlite_settings[cache].empty())
            sqlite_settings[cache] = TSqliteDatabase(NewFolder("sqlite-settings")).Settings();
        }
        for (const auto& [name, seconds] : vorlek.times) vorlek_times[cache][name].push_back(seconds);
      }
      std::fprintf(stderr, "rows %lld: repeat %d of %d done\n", static_cast<long long>(rows), repeat + 1,
                   options.repeats);
    }
    std::printf("\n%lld rows, median of %d (ms; ratio = VORLEK / SQLite in the same repeats; answers checked)\n",
                static_cast<long long>(rows), options.repeats);
    for (size_t cache = 0; cache < options.caches.size(); ++cache)
      std::printf("  %-28s %s\n", CacheSettingNamed(options.caches[cache]).name.c_str(),
                  sqlite_settings[cache].c_str());
    std::printf("%-28s", "workload");
    for (const std::string& cache : options.caches) std::printf(" | %-40s", CacheSettingNamed(cache).name.c_str());
    std::printf("\n");
    for (const std::string& name : WorkloadNames()) {
      std::printf("%-28s", name.c_str());
      for (size_t cache = 0; cache < options.caches.size(); ++cache) {
        const double sqlite = options.sqlite ? Median(sqlite_times[cache][name]) : 0;
        const double vorlek = Median(vorlek_times[cache][name]);
        std::printf(" | SQLite %9.1f VORLEK %9.1f ratio %6.2f", sqlite * 1000, vorlek * 1000,
                    sqlite > 0 ? vorlek / sqlite : 0.0);
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  if (!options.memory) return;
  std::printf("\nPeak resident memory of the append in random key order (VmHWM, MiB; before the append)\n");
  for (const int64_t rows : options.sizes) {
    const auto [sqlite_peak, sqlite_before] = PeakOfAppend("sqlite", rows, "sqlite");
    std::printf("%8lld rows  SQLite %8.1f (%5.1f)", static_cast<long long>(rows), sqlite_peak / 1024.0,
                sqlite_before / 1024.0);
    for (const std::string& cache : options.caches) {
      const auto [peak, before] = PeakOfAppend("vorlek", rows, cache);
      std::printf(" | VORLEK, %s %8.1f (%5.1f)", CacheSettingNamed(cache).name.c_str(), peak / 1024.0,
                  before / 1024.0);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int result = 0;
  try {
    DefaultBufferSizes();
    if (argc == 5 && std::string(argv[1]) == "--peak-child") {
      result = RunPeakChild(argv[2], std::stoll(argv[3]), argv[4]);
    } else {
      const TOptions options = ParseOptions(argc, argv);
      RunEdits() = options.edits;
      RunComparison(options);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    result = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(RunFolder(), ignored);
  return result;
}
