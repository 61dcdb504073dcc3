// Whether an edit costs more the more edits its transaction already made.
//
// One table of N rows (integer key, 40-letter name with a secondary index,
// float), appended in random key order, on disk. Then, for each way of
// holding the table (shared, exclusive, shared under a table lock) and each
// batch size M, one transaction of M random modifies (a new name, so the
// secondary key moves, and a new amount), committed; then one transaction of
// M random deletes, committed. Every batch picks rows no earlier batch
// deleted.
//
// After each opening one untimed transaction of 1 000 modifies brings the
// table's pages into the caches, so that the first batch does not pay for
// reading them alone.
//
// Printed per batch: microseconds per edit for the edits alone, for the
// commit spread over them, and for both; and per way and kind the largest
// per-edit time over the smallest (flat is 1.0).
//
// With --system-locks, last, what one byte-range lock costs the system with
// k one-byte locks of the same file already held (k = each batch size): a
// shared table holds one such lock per record its transaction edited, and
// the system looks through every lock of the file on each lock call.
//
// With --append-only only the first append runs (one transaction of all the
// rows); the peak resident memory of the process is printed after it, as
// after the batches.
//
// With --sql-update=n, after the append, one UPDATE statement changes the
// amount of the rows with id below n on the table opened shared: once in a
// transaction committed with a flush, once alone (its implicit transaction
// commits every so many rows, without flush). The same statement runs on
// SQLite over the same rows (synchronous=FULL, its rollback journal).
// Processor times are printed beside the wall clock. Without batch sizes given, no batches run then.
//
//   bench_txn_growth [rows] [batch sizes...] [--modes=shared,exclusive,locked]
//                    [--repeat=n] [--system-locks] [--append-only]
//                    [--sql-update=n]
//
// With --repeat=n each batch runs n times (each time on other rows) and the
// fastest run counts: on a busy machine the others mostly measure the
// neighbours.
//   bench_txn_growth 1000000 1000 10000 100000
//
// Defaults: 1 000 000 rows, batches of 1 000, 10 000 and 100 000, every mode.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "bench/rows_table.h"
#include "engine/lib/field_types.h"
#include "engine/lib/os_services.h"
#include "engine/sql/query_statement.h"

#ifdef VORLEK_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

using namespace vorlek;
using namespace vorlek::bench;
using TClock = std::chrono::steady_clock;


uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Round r gives row id's name and amount after r modifies.
void MakeName(int32_t id, int32_t round, char* name) {
  uint64_t bits = SplitMix(static_cast<uint64_t>(id) + (uint64_t(round) << 32));
  for (uint32_t i = 0; i < kNameLength; ++i) {
    if (i % 12 == 0) bits = SplitMix(bits + i);
    name[i] = static_cast<char>('a' + bits % 26);
    bits /= 26;
  }
  name[kNameLength] = 0;
}

// The process's peak resident memory so far, in MB.
double PeakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double Seconds(TClock::time_point from, TClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Processor time of the whole process, user and system: on a busy machine
// it does not count the time spent waiting for a processor.
double ProcessSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One transaction's times, in seconds.
struct TEditTimes {
  double edit = 0;     // the edits, wall clock
  double commit = 0;   // the commit, wall clock
  double process = 0;  // edits and commit, processor time
};

enum class TMode { Shared, Exclusive, Locked };

const char* ModeName(TMode mode) {
  switch (mode) {
    case TMode::Shared: return "shared";
    case TMode::Exclusive: return "exclusive";
    case TMode::Locked: return "table-locked";
  }
  return "?";
}

class TBenchTable {
 public:
  explicit TBenchTable(const std::filesystem::path& folder)
      : session_(Engine().CreateSession()),
        directory_(session_.OpenDatabase("Growth", folder.string() + "/", false, false)) {
    bench::CreateRowsTable(directory_);
  }
  ~TBenchTable() {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }
  TBenchTable(const TBenchTable&) = delete;
  TBenchTable& operator=(const TBenchTable&) = delete;

  void Open(TMode mode) {
    cursor_.reset();
    directory_.CloseUnusedTables();
    cursor_ = std::make_unique<TDataCursor>(directory_);
    cursor_->SetTableName(kRowsTableName);
    cursor_->SetExclusive(mode == TMode::Exclusive);
    cursor_->OpenCursor();
    record_.assign(cursor_->GetRecordSize(), 0);
    key_.assign(kKeyBufferSize, 0);
    mode_ = mode;
  }

  void Append(const std::vector<int32_t>& ids) {
    TDataCursor& cursor = *cursor_;
    StartTransaction(directory_, {});
    uint8_t bytes[8];
    char name[kNameLength + 1];
    for (int32_t id : ids) {
      cursor.InitRecord(record_.data());
      WriteInt32Value(bytes, id);
      cursor.PutField(kIdField, record_.data(), false, false, bytes);
      MakeName(id, 0, name);
      cursor.PutField(kNameField, record_.data(), false, false, name);
      WriteDoubleValue(bytes, id * 0.25);
      cursor.PutField(kAmountField, record_.data(), false, false, bytes);
      cursor.AppendRecord(record_.data());
    }
    CommitTransaction(directory_, true, true);
  }

  TEditTimes Edit(const std::vector<int32_t>& keys, int32_t round, bool remove) {
    TDataCursor& cursor = *cursor_;
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    if (mode_ == TMode::Locked) cursor.LockTable();
    const double process_start = ProcessSeconds();
    const TClock::time_point start = TClock::now();
    StartTransaction(directory_, {});
    uint8_t bytes[8];
    char name[kNameLength + 1];
    for (int32_t key : keys) {
      StandOn(key);
      if (remove) {
        cursor.DeleteRecord(record_.data());
        continue;
      }
      MakeName(key, round, name);
      cursor.PutField(kNameField, record_.data(), false, false, name);
      WriteDoubleValue(bytes, key * 0.25 + round);
      cursor.PutField(kAmountField, record_.data(), false, false, bytes);
      cursor.ModifyRecord(record_.data());
    }
    const TClock::time_point edited = TClock::now();
    CommitTransaction(directory_, false, true);
    const TClock::time_point committed = TClock::now();
    const double process_end = ProcessSeconds();
    if (mode_ == TMode::Locked) cursor.UnlockTable();
    return {Seconds(start, edited), Seconds(edited, committed), process_end - process_start};
  }

  // One UPDATE statement over the rows with id below limit, on the table
  // opened shared: wall clock (as the edit time) and processor time. In a
  // transaction of its own: started, the
  // statement, committed with a flush. Otherwise the statement alone, in
  // the implicit transaction that commits every so many rows, without flush.
  TEditTimes SqlUpdate(int64_t limit, bool own_transaction, int32_t round) {
    Open(TMode::Shared);
    const std::string sql = "UPDATE Rows SET Amount = Amount + " + std::to_string(round) + " WHERE Id < " +
                            std::to_string(limit);
    const TClock::time_point start = TClock::now();
    const double process_start = ProcessSeconds();
    auto run = [&](const std::string& text) {
      TQueryStatement statement(directory_);
      statement.Prepare(text);
      TDataCursor* result = nullptr;
      std::string plan;
      statement.Execute(result, {}, {}, nullptr, false, plan);
    };
    if (own_transaction) {
      run("START TRANSACTION");
      run(sql);
      run("COMMIT FLUSH");
    } else {
      run(sql);
    }
    return {Seconds(start, TClock::now()), 0, ProcessSeconds() - process_start};
  }

 private:
  // The row of key, read for editing.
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

  TDataSession& session_;
  TDataDirectory& directory_;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> key_;
  TMode mode_ = TMode::Shared;
};

struct TOptions {
  int64_t rows = 1000000;
  std::vector<int64_t> batches;
  std::vector<TMode> modes;
  int repeats = 1;
  bool system_locks = false;
  bool append_only = false;
  int64_t sql_update = 0;
  bool batches_given = false;
};

#ifdef VORLEK_BENCH_SQLITE
// The same table on SQLite: the rows in the same order, then the statement;
// its times.
TEditTimes SqliteUpdate(const std::filesystem::path& folder, const std::vector<int32_t>& order, int64_t limit) {
  sqlite3* db = nullptr;
  if (sqlite3_open((folder / "rows.db").string().c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  auto exec = [&](const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "sqlite error";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  };
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, name TEXT NOT NULL, amount REAL)");
  exec("CREATE INDEX rows_name ON rows(name)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows(id, name, amount) VALUES (?, ?, ?)", -1, &insert, nullptr);
  exec("BEGIN");
  char name[kNameLength + 1];
  for (int32_t id : order) {
    MakeName(id, 0, name);
    sqlite3_bind_int(insert, 1, id);
    sqlite3_bind_text(insert, 2, name, kNameLength, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 3, id * 0.25);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  exec("COMMIT");
  sqlite3_finalize(insert);
  const TClock::time_point start = TClock::now();
  const double process_start = ProcessSeconds();
  exec("UPDATE rows SET amount = amount + 1 WHERE id < " + std::to_string(limit));
  const TEditTimes times{Seconds(start, TClock::now()), 0, ProcessSeconds() - process_start};
  sqlite3_close(db);
  return times;
}
#endif

TOptions ReadOptions(int argc, char** argv) {
  TOptions options;
  bool rows_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--system-locks") {
      options.system_locks = true;
    } else if (argument == "--append-only") {
      options.append_only = true;
    } else if (argument.rfind("--sql-update=", 0) == 0) {
      options.sql_update = std::stoll(argument.substr(13));
    } else if (argument.rfind("--repeat=", 0) == 0) {
      options.repeats = std::max(1, std::stoi(argument.substr(9)));
    } else if (argument.rfind("--modes=", 0) == 0) {
      const std::string list = argument.substr(8) + ",";
      for (size_t from = 0, comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1) {
        const std::string name = list.substr(from, comma - from);
        if (name == "shared") options.modes.push_back(TMode::Shared);
        else if (name == "exclusive") options.modes.push_back(TMode::Exclusive);
        else if (name == "locked") options.modes.push_back(TMode::Locked);
        else throw std::runtime_error("unknown mode " + name);
      }
    } else if (!rows_given) {
      options.rows = std::stoll(argument);
      rows_given = true;
    } else {
      options.batches.push_back(std::stoll(argument));
    }
  }
  options.batches_given = !options.batches.empty();
  if (options.batches.empty()) options.batches = {1000, 10000, 100000};
  if (options.modes.empty()) options.modes = {TMode::Shared, TMode::Exclusive, TMode::Locked};
  return options;
}

std::filesystem::path MakeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlek-growth-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
  return pattern;
}

int Run(const TOptions& options, const std::filesystem::path& folder) {
  int64_t needed = 0;
  for (int64_t batch : options.batches) needed += batch;
  const bool runs_batches = !options.append_only && (options.batches_given || options.sql_update == 0);
  if (runs_batches && needed * options.repeats * static_cast<int64_t>(options.modes.size()) > options.rows)
    throw std::runtime_error("the deletes need more rows than the table has");

  TBenchTable table(folder);
  std::vector<int32_t> order(static_cast<size_t>(options.rows));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(1213));
  table.Open(TMode::Exclusive);
  const TClock::time_point start = TClock::now();
  table.Append(order);
  std::printf("%lld rows appended in random key order: %.1f s, peak resident memory %.0f MB\n",
              static_cast<long long>(options.rows), Seconds(start, TClock::now()), PeakResidentMegabytes());
  std::fflush(stdout);
  if (options.append_only) return 0;
  if (options.sql_update > 0) {
    const TEditTimes in_transaction = table.SqlUpdate(options.sql_update, true, 1);
    const TEditTimes alone = table.SqlUpdate(options.sql_update, false, 2);
    std::printf("UPDATE of the %lld rows with id below it, table shared: in a transaction committed with a flush "
                "%.2f s (processor %.2f s); alone, committing every so many rows without flush, %.2f s "
                "(processor %.2f s)\n",
                static_cast<long long>(options.sql_update), in_transaction.edit, in_transaction.process,
                alone.edit, alone.process);
#ifdef VORLEK_BENCH_SQLITE
    const TEditTimes sqlite = SqliteUpdate(folder, order, options.sql_update);
    std::printf("the same on SQLite (synchronous=FULL): %.2f s (processor %.2f s); ratios %.2f and %.2f "
                "(processor %.2f and %.2f)\n",
                sqlite.edit, sqlite.process, in_transaction.edit / sqlite.edit, alone.edit / sqlite.edit,
                in_transaction.process / sqlite.process, alone.process / sqlite.process);
#endif
    std::fflush(stdout);
    // Without batch sizes given, the statement is all this run measures.
    if (!options.batches_given) return 0;
  }

  // Live rows in the order the batches take them: deletes from the front,
  // modifies from anywhere among the rows still there.
  std::shuffle(order.begin(), order.end(), std::mt19937(77));
  size_t deleted = 0;
  int32_t round = 0;
  std::printf("%-13s %-7s %8s %10s %10s %10s %10s\n", "mode", "edit", "batch", "edit", "commit", "total",
              "processor");
  std::printf("%-13s %-7s %8s %10s %10s %10s %10s\n", "", "", "", "us/edit", "us/edit", "us/edit", "us/edit");
  constexpr int64_t kWarmUpCount = 1000;
  // count live rows, deleted from the front of order or picked among them.
  auto take_rows = [&](int64_t count, bool remove) {
    std::vector<int32_t> keys;
    if (remove) {
      keys.assign(order.begin() + static_cast<std::ptrdiff_t>(deleted),
                  order.begin() + static_cast<std::ptrdiff_t>(deleted + static_cast<size_t>(count)));
      deleted += static_cast<size_t>(count);
    } else {
      keys.assign(order.begin() + static_cast<std::ptrdiff_t>(deleted), order.end());
      std::shuffle(keys.begin(), keys.end(), std::mt19937(static_cast<uint32_t>(round + 5)));
      keys.resize(static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(keys.size()))));
    }
    return keys;
  };
  for (TMode mode : options.modes) {
    table.Open(mode);
    table.Edit(take_rows(kWarmUpCount, false), ++round, false);
    for (bool remove : {false, true}) {
      const char* kind = remove ? "delete" : "modify";
      // Fastest and slowest per-edit time over the batches: edits alone,
      // edits and commit, processor time of both.
      double fastest[3] = {0, 0, 0}, slowest[3] = {0, 0, 0};
      for (int64_t batch : options.batches) {
        TEditTimes best;
        for (int repeat = 0; repeat < options.repeats; ++repeat) {
          const TEditTimes times = table.Edit(take_rows(batch, remove), ++round, remove);
          if (repeat == 0 || times.edit + times.commit < best.edit + best.commit) {
            const double process = repeat == 0 ? times.process : std::min(best.process, times.process);
            best = times;
            best.process = process;
          } else {
            best.process = std::min(best.process, times.process);
          }
        }
        const double per = 1e6 / static_cast<double>(batch);
        const double wall = (best.edit + best.commit) * per;
        const double cpu = best.process * per;
        std::printf("%-13s %-7s %8lld %10.2f %10.2f %10.2f %10.2f\n", ModeName(mode), kind,
                    static_cast<long long>(batch), best.edit * per, best.commit * per, wall, cpu);
        std::fflush(stdout);
        const double measured[3] = {best.edit * per, wall, cpu};
        for (int i = 0; i < 3; ++i) {
          fastest[i] = fastest[i] == 0 ? measured[i] : std::min(fastest[i], measured[i]);
          slowest[i] = std::max(slowest[i], measured[i]);
        }
      }
      std::printf("%-13s %-7s slowest / fastest per edit: edits %.2f, with commit %.2f, processor %.2f\n",
                  ModeName(mode), kind, slowest[0] / fastest[0], slowest[1] / fastest[1], slowest[2] / fastest[2]);
    }
  }
  std::printf("peak resident memory %.0f MB\n", PeakResidentMegabytes());
  return 0;
}

// Microseconds per lock call with held one-byte locks at random
// non-adjacent offsets of one file already in place.
void MeasureSystemLocks(const std::filesystem::path& folder, const std::vector<int64_t>& held_counts) {
  constexpr int kProbeCount = 2000;
  const std::string name = (folder / "locks.bin").string();
  const TFileHandle handle = CreateFileHandle(name, false, false);
  if (handle == kInvalidFileHandle) throw std::runtime_error("no lock file");
  constexpr int64_t kBase = int64_t{1} << 40;
  std::printf("%-30s %10s\n", "one-byte locks already held", "us/lock");
  for (int64_t held : held_counts) {
    std::vector<int64_t> offsets;
    for (int64_t i = 0; i < held + kProbeCount; ++i) offsets.push_back(kBase + 2 * i);
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(9));
    for (int64_t i = 0; i < held; ++i)
      if (!LockFileRegion(handle, offsets[static_cast<size_t>(i)], 1)) throw std::runtime_error("lock refused");
    const TClock::time_point start = TClock::now();
    for (int64_t i = held; i < held + kProbeCount; ++i)
      if (!LockFileRegion(handle, offsets[static_cast<size_t>(i)], 1)) throw std::runtime_error("lock refused");
    const double seconds = Seconds(start, TClock::now());
    std::printf("%-30lld %10.2f\n", static_cast<long long>(held), seconds * 1e6 / kProbeCount);
    std::sort(offsets.begin(), offsets.end());
    if (!UnlockFileRegions(handle, offsets, 1)) throw std::runtime_error("unlock refused");
  }
  CloseFileHandle(handle);
}

}  // namespace

int main(int argc, char** argv) {
  int result = 0;
  std::filesystem::path folder;
  try {
    const TOptions options = ReadOptions(argc, argv);
    folder = MakeFolder();
    result = Run(options, folder);
    if (options.system_locks) MeasureSystemLocks(folder, options.batches);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    result = 1;
  }
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  return result;
}
