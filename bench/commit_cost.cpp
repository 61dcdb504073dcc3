// What a commit costs when it must survive a kill or a power cut: the same
// small transactions on the cursor and on SQLite, each committing with its
// flush to disk (the cursor's CommitTransaction with flush; SQLite with
// synchronous=FULL and its default rollback journal), and for comparison
// both without (flush off; synchronous=OFF).
//
// One table of N rows (integer key, 40-letter name with a secondary index,
// float) on disk. Each workload is C transactions of E random modifies (a new
// name, so the secondary key moves, and a new amount), each committed, and C
// single modifies outside a transaction (SQLite: autocommit statements). The
// two engines run by turns, the order alternating between rounds; the
// fastest round of each counts. After every round both tables are summed
// (amounts and name bytes) and the sums must agree.
//
// Printed: microseconds per commit for each engine, workload and flush mode.
//
//   bench_commit_cost [rows] [commits] [--rounds=n]
//
// Defaults: 10 000 rows, 200 commits, 3 rounds.
#include <sqlite3.h>
#include <stdlib.h>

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

#include "bench/rows_table.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"

namespace {

using namespace vorlek;
using namespace vorlek::bench;
using TClock = std::chrono::steady_clock;

// Mixes x into a scattered 64-bit value. A given input always gives the same output, so both
// engines derive identical names from the same id and round.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Round r gives row id's name after r modifies.
void MakeName(int32_t id, int32_t round, char* name) {
  // The id fills the low 32 bits and the round the high 32 bits, so for ids and rounds from 0 up
  // every pair gets its own seed.
  uint64_t bits = SplitMix(static_cast<uint64_t>(id) + (uint64_t(round) << 32));
  for (uint32_t i = 0; i < kNameLength; ++i) {
    // Each letter divides the bits by 26, and 26^12 is about 9.5e16, well inside 64 bits.
    // Reseeding at letters 0, 12, 24 and 36 keeps every letter drawn from unused bits.
    if (i % 12 == 0) bits = SplitMix(bits + i);
    name[i] = static_cast<char>('a' + bits % 26);
    bits /= 26;
  }
  // Callers pass buffers of kNameLength + 1 chars, which hold the letters and this terminator.
  name[kNameLength] = 0;
}

// Only whole quarters plus a whole round, all exact in a double. For example, id 6 in round 3
// gives 1.5 + 3 = 4.5.
double Amount(int32_t id, int32_t round) { return id * 0.25 + round; }

// One edit of a workload: the row and the round of its new values.
struct TEdit {
  int32_t id;
  int32_t round;
};

// commits groups of edits over rows 0..rows-1; round numbers grow so that
// every edit writes values the row never had.
std::vector<std::vector<TEdit>> MakeWork(int32_t rows, int commits, int edits, uint32_t seed, int32_t& round) {
  // The generator is seeded on each call, so the same seed repeats the same edits; the caller
  // passes a new seed every round.
  std::mt19937 random(seed);
  std::vector<std::vector<TEdit>> work(static_cast<size_t>(commits));
  for (auto& group : work) {
    // All edits of a group share one round, so a group that draws the same id twice writes the
    // same values twice. round is the caller's counter and keeps growing across rounds and
    // workloads.
    ++round;
    // main clamps rows to at least 1, so the modulo is defined.
    for (int e = 0; e < edits; ++e) group.push_back({static_cast<int32_t>(random() % rows), round});
  }
  return work;
}

double Seconds(TClock::time_point a, TClock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The answer both engines must give: amounts and name letters summed.
struct TSum {
  double amounts = 0;
  uint64_t letters = 0;
  // The comparison is exact, even for the double. It can hold only because both engines add the
  // same amounts in the same id order.
  bool operator==(const TSum&) const = default;
};

class TVorlekTable {
 public:
  // The session comes from the engine and is freed in the destructor. The database opens on the
  // folder path with a trailing slash added.
  explicit TVorlekTable(const std::filesystem::path& folder)
      : session_(Engine().CreateSession()),
        directory_(session_.OpenDatabase("Commits", folder.string() + "/", false, false)) {
    CreateRowsTable(directory_);
    cursor_ = std::make_unique<TDataCursor>(directory_);
    cursor_->SetTableName(kRowsTableName);
    cursor_->OpenCursor();
    // record_ is the one record buffer that every method reuses; key_ receives the key that
    // StandOn builds.
    record_.assign(cursor_->GetRecordSize(), 0);
    key_.assign(kKeyBufferSize, 0);
  }
  // The cursor is reset first because FreeSession runs in this body, before any member is
  // destroyed.
  ~TVorlekTable() {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }
  TVorlekTable(const TVorlekTable&) = delete;
  TVorlekTable& operator=(const TVorlekTable&) = delete;

  // All rows go in one transaction, committed before any timing. Every row gets its round-0
  // values, the same ones SQLite's Fill binds.
  void Fill(int32_t rows) {
    StartTransaction(directory_, {});
    for (int32_t id = 0; id < rows; ++id) {
      cursor_->InitRecord(record_.data());
      Put(id, 0);
      cursor_->AppendRecord(record_.data());
    }
    CommitTransaction(directory_, true, true);
  }

  // Each group in a transaction of its own (or, in_transaction false, each
  // single edit alone), committed with flush.
  double Run(const std::vector<std::vector<TEdit>>& work, bool in_transaction, bool flush) {
    // Inside a transaction, the commit's flush argument decides. Single modifies have no commit,
    // so the session-wide forced flush takes its place. It is switched off again after timing,
    // leaving Sum and the next run without it.
    session_.SetForceBufferFlush(!in_transaction && flush);
    const TClock::time_point start = TClock::now();
    for (const auto& group : work) {
      if (in_transaction) StartTransaction(directory_, {});
      for (const TEdit& edit : group) {
        // Positions on the row and reads it into record_. Put then overwrites its fields, and
        // ModifyRecord writes them back to the current row.
        StandOn(edit.id);
        Put(edit.id, edit.round);
        cursor_->ModifyRecord(record_.data());
      }
      // There is one commit per group: 10 edits per group over 200 groups gives 200 commits of 10
      // modifies each.
      if (in_transaction) CommitTransaction(directory_, flush, true);
    }
    const double seconds = Seconds(start, TClock::now());
    session_.SetForceBufferFlush(false);
    return seconds;
  }

  TSum Sum() {
    TSum sum;
    // Primary-key order matches SQLite's ORDER BY id, so the doubles are added in the same
    // sequence.
    cursor_->SwitchToIndex(kPrimaryIndexSlot);
    cursor_->SetToBegin();
    while (cursor_->GetNextRecord(record_.data()) == kReadOK) {
      bool is_null = false;
      uint8_t bytes[8];
      // is_null is not checked here; Put writes every field as non-null.
      cursor_->GetField(kAmountField, record_.data(), is_null, bytes);
      sum.amounts += ReadDoubleValue(bytes);
      // The buffer is zeroed so that a shorter name ends the loop at its first zero byte.
      char name[kNameLength + 1] = {};
      cursor_->GetField(kNameField, record_.data(), is_null, name);
      for (uint32_t i = 0; i < kNameLength && name[i] != 0; ++i) sum.letters += static_cast<uint8_t>(name[i]);
    }
    return sum;
  }

 private:
  // Fills record_ for a round from the same MakeName and Amount that the SQLite side binds. The
  // 8-byte buffer serves both the integer and the double.
  void Put(int32_t id, int32_t round) {
    uint8_t bytes[8];
    char name[kNameLength + 1];
    WriteInt32Value(bytes, id);
    cursor_->PutField(kIdField, record_.data(), false, false, bytes);
    MakeName(id, round, name);
    cursor_->PutField(kNameField, record_.data(), false, false, name);
    WriteDoubleValue(bytes, Amount(id, round));
    cursor_->PutField(kAmountField, record_.data(), false, false, bytes);
  }

  // Builds the primary key from a record that holds only the id, seeks to it, then reads the row
  // twice, the second time with true. A missing key or a failed read throws, and main reports it
  // as a failed benchmark.
  void StandOn(int32_t key) {
    uint8_t bytes[8];
    // Clears the previous row from the buffer that the key is built from.
    std::memset(record_.data(), 0, record_.size());
    WriteInt32Value(bytes, key);
    cursor_->SwitchToIndex(kPrimaryIndexSlot);
    cursor_->PutField(kIdField, record_.data(), false, false, bytes);
    cursor_->BuildKey(record_.data(), key_.data());
    if (!cursor_->SetToBookmark(key_.data(), false, false)) throw std::runtime_error("key not found");
    if (cursor_->GetCurrentRecord(record_.data(), false) != kReadOK) throw std::runtime_error("row not read");
    if (cursor_->GetCurrentRecord(record_.data(), true) != kReadOK) throw std::runtime_error("row not locked");
  }

  TDataSession& session_;
  TDataDirectory& directory_;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> key_;
};

class TSqliteTable {
 public:
  // Opens rows.db in the given folder. The index on name means every update moves an index entry,
  // just as the cursor's secondary key does. The update statement is prepared once and rebound for
  // every edit.
  explicit TSqliteTable(const std::filesystem::path& folder) {
    if (sqlite3_open((folder / "rows.db").string().c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("sqlite open failed");
    Exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, name TEXT NOT NULL, amount REAL)");
    Exec("CREATE INDEX rows_name ON rows(name)");
    Prepare("UPDATE rows SET name = ?, amount = ? WHERE id = ?", &update_);
  }
  ~TSqliteTable() {
    // The statement is finalized before the connection closes; sqlite3_close refuses a connection
    // that still has unfinalized statements.
    sqlite3_finalize(update_);
    sqlite3_close(db_);
  }
  TSqliteTable(const TSqliteTable&) = delete;
  TSqliteTable& operator=(const TSqliteTable&) = delete;

  void Fill(int32_t rows) {
    sqlite3_stmt* insert = nullptr;
    Prepare("INSERT INTO rows(id, name, amount) VALUES (?, ?, ?)", &insert);
    Exec("BEGIN");
    char name[kNameLength + 1];
    for (int32_t id = 0; id < rows; ++id) {
      MakeName(id, 0, name);
      sqlite3_bind_int(insert, 1, id);
      // Length kNameLength leaves out the terminator. SQLITE_TRANSIENT makes SQLite copy the text,
      // because name is overwritten for the next row.
      sqlite3_bind_text(insert, 2, name, kNameLength, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, Amount(id, 0));
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
      // Reset lets the statement run again; the next binds replace the old values.
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }

  double Run(const std::vector<std::vector<TEdit>>& work, bool in_transaction, bool flush) {
    Exec(flush ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    const TClock::time_point start = TClock::now();
    char name[kNameLength + 1];
    for (const auto& group : work) {
      // Without BEGIN, each UPDATE is its own autocommit transaction, the counterpart of the
      // cursor's single modify.
      if (in_transaction) Exec("BEGIN");
      for (const TEdit& edit : group) {
        MakeName(edit.id, edit.round, name);
        sqlite3_bind_text(update_, 1, name, kNameLength, SQLITE_TRANSIENT);
        sqlite3_bind_double(update_, 2, Amount(edit.id, edit.round));
        sqlite3_bind_int(update_, 3, edit.id);
        if (sqlite3_step(update_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        sqlite3_reset(update_);
      }
      if (in_transaction) Exec("COMMIT");
    }
    return Seconds(start, TClock::now());
  }

  TSum Sum() {
    sqlite3_stmt* select = nullptr;
    // ORDER BY id gives the cursor's primary-key order, so the double additions follow the same
    // sequence.
    Prepare("SELECT name, amount FROM rows ORDER BY id", &select);
    TSum sum;
    while (sqlite3_step(select) == SQLITE_ROW) {
      const auto* name = sqlite3_column_text(select, 0);
      // column_text yields unsigned bytes, and column_bytes gives their count, so the letters add
      // up as they do on the cursor side.
      for (int i = 0; i < sqlite3_column_bytes(select, 0); ++i) sum.letters += name[i];
      sum.amounts += sqlite3_column_double(select, 1);
    }
    sqlite3_finalize(select);
    return sum;
  }

 private:
  void Exec(const char* sql) {
    char* message = nullptr;
    // sqlite3_exec allocates the message. It is copied into a string before sqlite3_free, and the
    // copy is thrown.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : "sqlite error";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }
  void Prepare(const char* sql, sqlite3_stmt** statement) {
    if (sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
};

struct TWorkload {
  const char* name;
  int edits;
  bool in_transaction;
  bool flush;
};

// Fills both engines alike, each in its own folder. Then each workload runs for the given number
// of rounds on fresh work that both engines share, and the fastest time of each engine is
// reported.
int Run(int32_t rows, int commits, int rounds, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "vorlek");
  std::filesystem::create_directories(folder / "sqlite");
  TVorlekTable vorlek(folder / "vorlek");
  TSqliteTable sqlite(folder / "sqlite");
  vorlek.Fill(rows);
  sqlite.Fill(rows);
  // The single-modify workloads have one edit per group, so every group is exactly one commit.
  const TWorkload workloads[] = {
      {"1 modify per transaction, flushed", 1, true, true},
      {"10 modifies per transaction, flushed", 10, true, true},
      {"single modify, flushed", 1, false, true},
      {"1 modify per transaction, no flush", 1, true, false},
      {"10 modifies per transaction, no flush", 10, true, false},
      {"single modify, no flush", 1, false, false},
  };
  std::printf("%d rows, %d commits per workload, best of %d rounds; microseconds per commit\n", rows, commits,
              rounds);
  std::printf("%-40s %12s %12s %8s\n", "workload", "vorlek", "sqlite", "ratio");
  // Shared by all workloads and rounds; 6 workloads x 3 rounds x 200 groups bring it to 3 600, so
  // no edit writes values a row had before.
  int32_t round = 0;
  int result = 0;
  uint32_t seed = 1;
  for (const TWorkload& workload : workloads) {
    // Starts above any real time, so the first round sets the minimum.
    double best_vorlek = 1e30;
    double best_sqlite = 1e30;
    for (int r = 0; r < rounds; ++r) {
      const auto work = MakeWork(rows, commits, workload.edits, seed++, round);
      auto run_vorlek = [&] { best_vorlek = std::min(best_vorlek, vorlek.Run(work, workload.in_transaction, workload.flush)); };
      auto run_sqlite = [&] { best_sqlite = std::min(best_sqlite, sqlite.Run(work, workload.in_transaction, workload.flush)); };
      // Even rounds run the cursor first and odd rounds run SQLite first, so neither engine always
      // has the first slot.
      if (r % 2 == 0) {
        run_vorlek();
        run_sqlite();
      } else {
        run_sqlite();
        run_vorlek();
      }
      // A mismatch is reported and sets the exit code, but the remaining rounds and workloads
      // still run.
      if (!(vorlek.Sum() == sqlite.Sum())) {
        std::fprintf(stderr, "the answers differ after %s\n", workload.name);
        result = 1;
      }
    }
    // Seconds become microseconds per commit: 0.9 s over 200 commits gives 4 500. A ratio above 1
    // means the cursor was slower.
    const double vorlek_us = best_vorlek * 1e6 / commits;
    const double sqlite_us = best_sqlite * 1e6 / commits;
    std::printf("%-40s %12.1f %12.1f %8.2f\n", workload.name, vorlek_us, sqlite_us, vorlek_us / sqlite_us);
  }
  if (result == 0) std::printf("answers agree\n");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t rows = 10'000;
  int commits = 200;
  int rounds = 3;
  int positional = 0;
  // The first plain argument sets rows and each later one sets commits, so the last one wins. atoi
  // reads a non-number as 0, which is raised to 1.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // rfind at position 0 tests for the prefix, and +9 skips the nine characters of "--rounds=".
    if (argument.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(argument.c_str() + 9));
    else if (positional++ == 0) rows = std::max(1, std::atoi(argument.c_str()));
    else commits = std::max(1, std::atoi(argument.c_str()));
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlek-commit-cost-XXXXXX").string();
  // mkdtemp fills in XXXXXX in place, so pattern becomes the path of the created folder.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "no temporary directory\n");
    return 1;
  }
  int result = 0;
  try {
    // Run's engine objects are destroyed when it returns or throws, before the folder is removed.
    result = Run(rows, commits, rounds, pattern);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    result = 1;
  }
  // The error_code overload keeps a failed removal from throwing, so the exit code stays the
  // benchmark's.
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return result;
}
