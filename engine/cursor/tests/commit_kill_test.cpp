// A writer killed at any instant of a commit: the next process to open the
// tables must find every table of the transaction exactly as it was before the
// commit or exactly as after it, with nothing to repair.
//
// The writer runs a script of steps over two tables with memos: transactions
// of 1-5 appends, modifies and deletes across both tables committed with an
// OS flush (whole-database and table-list transactions by turns), some rolled
// back, and single edits outside a transaction (under a write lock, or under
// the table lock). Memos grow and shrink across
// many small blocks, deletes free whole chains, and small index pages split
// and merge. After each step it publishes the step's number in memory it
// shares with the test. The test kills it, then a fresh process opens both
// tables, reads every record with its memo, and verifies both tables; what it
// read must be the script's state after the last published step or after the
// next one, both tables alike.
//
// Two kinds of kill: at a random instant while the writer runs, and at each
// change of a file (every write, cut, rename and delete) of one step in turn,
// through the process's file-change counter. The default run makes a few of
// each; with the environment variable VORLEK_SLOW_TESTS set to 1 it makes 200
// random kills and kills every change of three steps.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/file_change_counter.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/field_types.h"
#include "testing/child_process.h"
#include "testing/own_engine.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::Completed;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using testing::InOwnEngine;

constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kNotes = 3;
constexpr uint16_t kNameSize = 12;
constexpr int kTableCount = 2;
const char* const kTables[kTableCount] = {"Alpha", "Beta"};

bool SlowRun() {
  const char* slow = std::getenv("VORLEK_SLOW_TESTS");
  return slow != nullptr && std::string(slow) == "1";
}

// Small pages and blocks: every step splits or merges index pages and walks
// memo chains of many blocks.
TTableDefinition ScriptTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kName, "Name", kFieldTypeString, 0, kNameSize),
                       MakeField(kNotes, "Notes", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.primary_index = MakeIndex("", {kId}, true);
  definition.secondary_indexes = {MakeIndex("ByName", {kName})};
  definition.index_page_size = 1024;
  definition.blob_block_size = 64;
  return definition;
}

// ---------------------------------------------------------------------------
// The script: what each step does, made from the state before it
// ---------------------------------------------------------------------------

struct TRow {
  std::string name;
  std::string memo;
  bool operator==(const TRow&) const = default;
};

struct TState {
  std::map<int32_t, TRow> rows[kTableCount];
  int32_t next_id[kTableCount] = {1, 1};
};

enum class TOpKind : uint8_t { Append, Modify, Delete };

struct TOp {
  int table = 0;
  TOpKind kind = TOpKind::Append;
  int32_t id = 0;
  TRow row;
};

enum class TStepKind : uint8_t { Commit, Rollback, Single };

struct TStep {
  TStepKind kind = TStepKind::Commit;
  // Whole-database transaction, or one that lists both tables.
  bool whole_database = true;
  // A single edit made under the table lock instead of a write lock.
  bool table_locked = false;
  std::vector<TOp> ops;
};

std::string MemoText(uint32_t step, int32_t id, size_t size) {
  std::string text = "s" + std::to_string(step) + "i" + std::to_string(id) + ":";
  text.resize(size, static_cast<char>('a' + (step + static_cast<uint32_t>(id)) % 26));
  return text;
}

void Apply(TState& state, const TOp& op) {
  auto& rows = state.rows[op.table];
  if (op.kind == TOpKind::Delete) rows.erase(op.id);
  else rows[op.id] = op.row;
}

// Step number of a script from seed; state is the state before it.
TStep MakeStep(uint32_t seed, uint32_t number, const TState& state) {
  std::mt19937 random(seed * 1'000'003u + number);
  TStep step;
  const uint32_t kind = random() % 10;
  step.kind = kind < 2 ? TStepKind::Rollback : kind < 4 ? TStepKind::Single : TStepKind::Commit;
  step.whole_database = random() % 2 == 0;
  const uint32_t count = step.kind == TStepKind::Single ? 1 : 2 + random() % 4;
  // Drawn apart, so that the edits stay those of the script without it.
  step.table_locked = step.kind == TStepKind::Single && std::mt19937(seed * 7919u + number)() % 2 == 0;
  TState scratch = state;
  const int first_table = static_cast<int>(random() % 2);
  for (uint32_t i = 0; i < count; ++i) {
    TOp op;
    op.table = (first_table + static_cast<int>(i)) % kTableCount;
    auto& rows = scratch.rows[op.table];
    const uint32_t choice = random() % 3;
    if (rows.size() < 60 || (rows.size() < 200 && choice == 0)) {
      op.kind = TOpKind::Append;
      op.id = scratch.next_id[op.table]++;
    } else {
      op.kind = (rows.size() > 200 || choice == 1) ? TOpKind::Delete : TOpKind::Modify;
      auto picked = rows.begin();
      std::advance(picked, random() % rows.size());
      op.id = picked->first;
    }
    if (op.kind != TOpKind::Delete) {
      op.row.name = "n" + std::to_string(random() % 400);
      // No memo, a few blocks, or a chain of up to 40 blocks.
      const uint32_t shape = random() % 4;
      const size_t size = shape == 0 ? 0 : shape == 1 ? random() % 200 : random() % 2500;
      op.row.memo = MemoText(number, op.id, size);
    }
    Apply(scratch, op);
    step.ops.push_back(op);
  }
  return step;
}

// The state after step, from the state before it. The ids a rolled-back
// append took are not taken again.
TState Advance(const TState& state, const TStep& step) {
  TState next = state;
  for (const TOp& op : step.ops) {
    if (step.kind != TStepKind::Rollback) Apply(next, op);
    if (op.kind == TOpKind::Append) next.next_id[op.table] = std::max(next.next_id[op.table], op.id + 1);
  }
  return next;
}

// The state after the given number of steps of the script.
TState StateAfter(uint32_t seed, const TState& initial, uint32_t steps) {
  TState state = initial;
  for (uint32_t number = 1; number <= steps; ++number) state = Advance(state, MakeStep(seed, number, state));
  return state;
}

std::string Dump(const TState& state) {
  std::ostringstream text;
  for (int t = 0; t < kTableCount; ++t) {
    text << kTables[t] << ":\n";
    for (const auto& [id, row] : state.rows[t]) text << id << ' ' << row.name << ' ' << row.memo << '\n';
  }
  return text.str();
}

// ---------------------------------------------------------------------------
// The tables through the cursor
// ---------------------------------------------------------------------------

class TScriptUser {
 public:
  explicit TScriptUser(const std::string& path, bool strict = false, bool keep_tables_open = false)
      : session_(Engine().CreateSession()), directory_(session_.OpenDatabase("Script", path, false, false)) {
    session_.SetLockRetryCount(100);
    session_.SetLockWaitTime(5);
    if (strict) session_.SetStrictChangeDetection(true);
    if (keep_tables_open) directory_.SetKeepTablesOpen(true);
  }
  ~TScriptUser() {
    for (auto& cursor : cursors_) cursor.reset();
    Engine().FreeSession(&session_);
  }
  TScriptUser(const TScriptUser&) = delete;
  TScriptUser& operator=(const TScriptUser&) = delete;

  void Create() {
    for (const char* table : kTables)
      directory_.CloseTable(directory_.CreateTable(table, false, Completed(ScriptTable())), false, false, false, false);
  }
  void Open() {
    for (int t = 0; t < kTableCount; ++t) {
      cursors_[t] = std::make_unique<TDataCursor>(directory_);
      cursors_[t]->SetTableName(kTables[t]);
      cursors_[t]->OpenCursor();
    }
  }
  void Close() {
    for (auto& cursor : cursors_) cursor.reset();
  }
  TDataDirectory& Directory() { return directory_; }

  void Run(const TStep& step) {
    if (step.kind == TStepKind::Single) {
      TDataCursor& cursor = *cursors_[step.ops.front().table];
      if (step.table_locked) cursor.LockTable();
      Do(step.ops.front());
      if (step.table_locked) cursor.UnlockTable();
      return;
    }
    std::vector<std::string> listed;
    if (!step.whole_database) listed = {kTables[0], kTables[1]};
    StartTransaction(directory_, listed);
    for (const TOp& op : step.ops) Do(op);
    if (step.kind == TStepKind::Rollback) RollbackTransaction(directory_);
    else CommitTransaction(directory_, true, true);
  }

  // Every record of both tables with its memo, in key order, and the
  // numbers of records each secondary index walks.
  std::string Read(std::string& problems) {
    TState state;
    return Read(problems, state);
  }
  // The same, with the records read kept as a state of the script.
  std::string Read(std::string& problems, TState& state) {
    std::ostringstream text;
    for (int t = 0; t < kTableCount; ++t) {
      TDataCursor& cursor = *cursors_[t];
      text << kTables[t] << ":\n";
      std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
      size_t primary_count = 0;
      cursor.SwitchToIndex(kPrimaryIndexSlot);
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == kReadOK) {
        ++primary_count;
        bool is_null = false;
        uint8_t bytes[4];
        cursor.GetField(kId, record.data(), is_null, bytes);
        char name[kNameSize + 1] = {};
        cursor.GetField(kName, record.data(), is_null, name);
        std::string memo;
        try {
          const uint32_t size = cursor.OpenBlob(kNotes, record.data(), kBlobOpenRead);
          memo.resize(size);
          if (size != 0) cursor.GetBlob(kNotes, record.data(), false, 0, size, memo.data());
          cursor.FreeBlob(kNotes, record.data());
        } catch (const EVORLEKEngineError& error) {
          problems += std::string(kTables[t]) + " record " + std::to_string(ReadInt32Value(bytes)) +
                      ": memo raised " + std::to_string(error.ErrorCode()) + "\n";
        }
        text << ReadInt32Value(bytes) << ' ' << name << ' ' << memo << '\n';
        state.rows[t][ReadInt32Value(bytes)] = TRow{name, memo};
        state.next_id[t] = std::max(state.next_id[t], ReadInt32Value(bytes) + 1);
      }
      size_t secondary_count = 0;
      cursor.SwitchToIndex(1);
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == kReadOK) ++secondary_count;
      if (secondary_count != primary_count)
        problems += std::string(kTables[t]) + ": the name index walks " + std::to_string(secondary_count) +
                    " records, the primary " + std::to_string(primary_count) + "\n";
    }
    return text.str();
  }

  // Verify (never repair) of each table; the findings, empty when clean.
  std::string Verify() {
    Close();
    std::string findings;
    for (const char* table : kTables) {
      TDataCursor verifier(directory_);
      verifier.SetTableName(table);
      verifier.SetExclusive(true);
      std::vector<std::string> lines;
      verifier.SetRepairLogEvent({&OnLog, &lines});
      if (!verifier.RepairTable(true, false, false, true, false)) {
        findings += std::string(table) + " does not verify:\n";
        for (const std::string& line : lines) findings += "  " + line + "\n";
      }
    }
    return findings;
  }

 private:
  static void OnLog(void* data, std::string_view line) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(line);
  }

  void Fill(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t id, const TRow& row) {
    uint8_t bytes[4];
    WriteInt32Value(bytes, id);
    cursor.PutField(kId, record.data(), false, false, bytes);
    cursor.PutField(kName, record.data(), false, false, row.name.c_str());
    cursor.OpenBlob(kNotes, record.data(), kBlobOpenReadWrite);
    cursor.TruncateBlob(kNotes, record.data(), false, 0);
    cursor.PutBlob(kNotes, record.data(), false, 0, static_cast<uint32_t>(row.memo.size()), row.memo.data());
  }

  void Do(const TOp& op) {
    TDataCursor& cursor = *cursors_[op.table];
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    if (op.kind == TOpKind::Append) {
      cursor.InitRecord(record.data());
      Fill(cursor, record, op.id, op.row);
      cursor.AppendRecord(record.data());
      return;
    }
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    uint8_t bytes[4];
    WriteInt32Value(bytes, op.id);
    cursor.PutField(kId, record.data(), false, false, bytes);
    std::vector<uint8_t> key(cursor.GetBookmarkSize(), 0);
    cursor.BuildKey(record.data(), key.data());
    // Read, then read again under the record lock, which checks the record
    // against the one read.
    if (!cursor.SetToBookmark(key.data(), false, false) || cursor.GetCurrentRecord(record.data(), false) != kReadOK ||
        cursor.GetCurrentRecord(record.data(), true) != kReadOK)
      throw std::runtime_error("record " + std::to_string(op.id) + " of " + kTables[op.table] + " is missing");
    if (op.kind == TOpKind::Delete) {
      cursor.DeleteRecord(record.data());
    } else {
      Fill(cursor, record, op.id, op.row);
      cursor.ModifyRecord(record.data());
    }
  }

  TDataSession& session_;
  TDataDirectory& directory_;
  std::unique_ptr<TDataCursor> cursors_[kTableCount];
};

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

// What the writer shares with the test: the last step it finished, and the
// file changes it made in one step it was asked to count.
struct TShared {
  std::atomic<uint32_t> finished_step{0};
  std::atomic<uint64_t> changes_of_step{0};
};

class TSharedPage {
 public:
  TSharedPage() {
    void* page = mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("no shared page");
    shared_ = new (page) TShared;
  }
  ~TSharedPage() { munmap(shared_, sizeof(TShared)); }
  TSharedPage(const TSharedPage&) = delete;
  TSharedPage& operator=(const TSharedPage&) = delete;
  TShared& operator*() const { return *shared_; }
  TShared* operator->() const { return shared_; }

 private:
  TShared* shared_ = nullptr;
};

constexpr uint32_t kLastStep = 100'000;

// The writer: the script's steps from 1 on. With stop_step, the file changes
// of that step are counted (and it stops there), and with stop_change the
// process kills itself at that change of the step.
void Writer(testing::TChildProcess& child, const std::string& path, uint32_t seed, const TState& initial,
            TShared& shared, uint32_t stop_step, uint64_t stop_change) {
  TScriptUser user(path);
  user.Open();
  TState state = initial;
  child.SignalParent();
  for (uint32_t number = 1; number <= kLastStep; ++number) {
    const TStep step = MakeStep(seed, number, state);
    const uint64_t before = FileChangeCount();
    if (number == stop_step && stop_change != 0) StopProcessAtFileChange(before + stop_change);
    try {
      user.Run(step);
    } catch (const std::exception& error) {
      std::string ops;
      for (const TOp& op : step.ops)
        ops += " " + std::string(kTables[op.table]) + ":" + std::to_string(static_cast<int>(op.kind)) + ":" +
               std::to_string(op.id);
      child.Say("step " + std::to_string(number) + " (kind " + std::to_string(static_cast<int>(step.kind)) +
                ", ops" + ops + ") ");
      throw;
    }
    if (number == stop_step) {
      shared.changes_of_step = FileChangeCount() - before;
      shared.finished_step = number;
      return;
    }
    state = Advance(state, step);
    shared.finished_step = number;
  }
}

// How a process that had the tables open all along uses them.
struct THolderMode {
  bool strict = false;
  // The cursors are closed while the writer runs and the tables stay open
  // only because the directory keeps them; otherwise the cursors stay open.
  bool kept_only = false;
};

std::string ModeName(const THolderMode& mode) {
  return std::string(mode.strict ? "strict" : "default") + " change detection, " +
         (mode.kept_only ? "tables kept open" : "cursors open");
}

// What the holder does once the writer is gone, made from what it read: per
// table an append, three modifies and a delete in one transaction, then a
// plain append.
std::vector<TStep> HolderSteps(const TState& read) {
  TStep commit;
  commit.kind = TStepKind::Commit;
  for (int t = 0; t < kTableCount; ++t) {
    TOp append;
    append.table = t;
    append.id = read.next_id[t];
    append.row = {"holder", MemoText(900, append.id, 700)};
    commit.ops.push_back(append);
    size_t n = 0;
    for (const auto& [id, row] : read.rows[t]) {
      if (n == 4) break;
      TOp op;
      op.table = t;
      op.id = id;
      op.kind = n++ < 3 ? TOpKind::Modify : TOpKind::Delete;
      if (op.kind == TOpKind::Modify) op.row = {"held" + std::to_string(n), MemoText(901, id, 100 + 600 * (n % 2))};
      commit.ops.push_back(op);
    }
  }
  TStep single;
  single.kind = TStepKind::Single;
  TOp append;
  append.id = read.next_id[0] + 1;
  append.row = {"holder2", MemoText(902, append.id, 300)};
  single.ops.push_back(append);
  return {commit, single};
}

// The holder: opens and reads both tables, waits while the writer runs and
// is killed, then reads them again without reopening, commits its own steps
// and says what it read and what the tables must hold now.
void Holder(testing::TChildProcess& child, const std::string& path, const THolderMode& mode) {
  TScriptUser user(path, mode.strict, mode.kept_only);
  user.Open();
  std::string problems;
  user.Read(problems);
  if (mode.kept_only) user.Close();
  child.SignalParent();
  if (!child.WaitForParent()) return;
  if (mode.kept_only) user.Open();
  TState read;
  const std::string records = user.Read(problems, read);
  TState expected = read;
  for (const TStep& step : HolderSteps(read)) {
    user.Run(step);
    expected = Advance(expected, step);
  }
  child.Say(problems + "\x1e" + records + "\x1e" + Dump(expected));
}

// What a fresh process finds: the records of both tables, or the problems.
struct TFound {
  std::string records;
  std::string problems;
};

TFound OpenAndCheck(const std::string& path) {
  const std::string output = testing::RunInChild(InOwnEngine([&](testing::TChildProcess& child) {
    TScriptUser user(path);
    std::string problems;
    std::string records;
    try {
      user.Open();
      records = user.Read(problems);
      problems += user.Verify();
    } catch (const EVORLEKEngineError& error) {
      problems += "raised " + std::to_string(error.ErrorCode()) + ": " + error.what() + "\n";
    }
    child.Say(problems + "\x1e" + records);
  }));
  TFound found;
  const size_t split = output.find('\x1e');
  if (split == std::string::npos) {
    found.problems = "the checking process failed: " + output;
    return found;
  }
  found.problems = output.substr(0, split);
  found.records = output.substr(split + 1);
  return found;
}

// The outcome of one kill.
enum class TOutcome : uint8_t { Before, After, Torn, Damaged, Lost };

const char* OutcomeName(TOutcome outcome) {
  switch (outcome) {
    case TOutcome::Before: return "as before the step";
    case TOutcome::After: return "as after the step";
    case TOutcome::Torn: return "torn (one table before, one after)";
    case TOutcome::Damaged: return "damaged";
    case TOutcome::Lost: return "neither state";
  }
  return "";
}

std::string TableDump(const std::string& dump, int table) {
  const std::string head = std::string(kTables[table]) + ":\n";
  const size_t start = dump.find(head);
  if (start == std::string::npos) return {};
  const size_t end = table + 1 < kTableCount ? dump.find(std::string(kTables[table + 1]) + ":\n") : dump.size();
  return dump.substr(start, end - start);
}

TOutcome Judge(const TFound& found, const std::string& before, const std::string& after) {
  if (!found.problems.empty()) return TOutcome::Damaged;
  if (found.records == before) return TOutcome::Before;
  if (found.records == after) return TOutcome::After;
  bool each_known = true;
  for (int t = 0; t < kTableCount; ++t) {
    const std::string part = TableDump(found.records, t);
    each_known = each_known && (part == TableDump(before, t) || part == TableDump(after, t));
  }
  return each_known ? TOutcome::Torn : TOutcome::Lost;
}

void CopyFolder(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(to)) fs::remove(entry.path());
  for (const auto& entry : fs::directory_iterator(from))
    fs::copy_file(entry.path(), fs::path(to) / entry.path().filename(), fs::copy_options::overwrite_existing);
}

class CommitKillTest : public ::testing::Test {
 protected:
  CommitKillTest() : folder_("commit_kill"), saved_("commit_kill_saved") {
    TScriptUser creator(saved_.Path());
    creator.Create();
    creator.Open();
    // 100 records in each table before the script starts.
    TStep fill;
    fill.kind = TStepKind::Commit;
    for (int t = 0; t < kTableCount; ++t) {
      for (int32_t id = 1; id <= 100; ++id) {
        TOp op;
        op.table = t;
        op.id = id;
        op.row.name = "n" + std::to_string((id * 37) % 400);
        op.row.memo = MemoText(0, id, static_cast<size_t>((id * 53) % 900));
        fill.ops.push_back(op);
        Apply(initial_, op);
      }
      initial_.next_id[t] = 101;
    }
    creator.Run(fill);
  }

  // A writer on path from the first step, killed after delay_ns (stop_step
  // 0) or where it stops itself; false when it did not start.
  bool RunWriterUntilKilled(const std::string& path, uint32_t seed, long delay_ns, uint32_t stop_step,
                            uint64_t stop_change, TShared& shared) {
    testing::TChildProcess writer(InOwnEngine([&](testing::TChildProcess& child) {
      Writer(child, path, seed, initial_, shared, stop_step, stop_change);
    }));
    if (!writer.WaitForChild()) return false;
    if (stop_step == 0) {
      const timespec pause{0, delay_ns};
      nanosleep(&pause, nullptr);
    } else {
      writer.Finish();
    }
    return true;
  }  // SIGKILL

  // One writer from the saved tables, killed as asked; the outcome, with the
  // problems found on the trace.
  TOutcome KillOnce(uint32_t seed, long delay_ns, uint32_t stop_step, uint64_t stop_change, std::string& report) {
    CopyFolder(saved_.Path(), folder_.Path());
    TSharedPage shared;
    const std::string path = folder_.Path();
    if (!RunWriterUntilKilled(path, seed, delay_ns, stop_step, stop_change, *shared)) {
      report = "the writer did not start";
      return TOutcome::Lost;
    }
    const uint32_t finished = shared->finished_step;
    const TState before_state = StateAfter(seed, initial_, finished);
    const TState after_state = StateAfter(seed, initial_, finished + 1);
    const TFound found = OpenAndCheck(path);
    const TOutcome outcome = Judge(found, Dump(before_state), Dump(after_state));
    if (outcome != TOutcome::Before && outcome != TOutcome::After)
      report = "after step " + std::to_string(finished) + ": " + OutcomeName(outcome) + "\n" + found.problems;
    return outcome;
  }

  // As KillOnce, with a holder process that opened and read the tables
  // before the writer started: after the kill it must read the tables as
  // before or as after the step, and its own later commits must be what a
  // fresh process finds, with nothing to repair.
  TOutcome KillWithHolder(uint32_t seed, long delay_ns, uint32_t stop_step, uint64_t stop_change,
                          const THolderMode& mode, std::string& report) {
    CopyFolder(saved_.Path(), folder_.Path());
    TSharedPage shared;
    const std::string path = folder_.Path();
    testing::TChildProcess holder(InOwnEngine([&](testing::TChildProcess& child) { Holder(child, path, mode); }));
    if (!holder.WaitForChild()) {
      report = "the holder did not start: " + holder.Finish();
      return TOutcome::Lost;
    }
    if (!RunWriterUntilKilled(path, seed, delay_ns, stop_step, stop_change, *shared)) {
      report = "the writer did not start";
      return TOutcome::Lost;
    }
    holder.Go();
    const std::string said = holder.Finish();
    const uint32_t finished = shared->finished_step;
    const size_t first = said.find('\x1e');
    const size_t second = first == std::string::npos ? first : said.find('\x1e', first + 1);
    if (second == std::string::npos) {
      report = "after step " + std::to_string(finished) + " (" + ModeName(mode) + "): the holder failed: " + said;
      return TOutcome::Lost;
    }
    const TFound held{said.substr(first + 1, second - first - 1), said.substr(0, first)};
    const std::string expected = said.substr(second + 1);
    const TOutcome read = Judge(held, Dump(StateAfter(seed, initial_, finished)),
                                Dump(StateAfter(seed, initial_, finished + 1)));
    if (read != TOutcome::Before && read != TOutcome::After) {
      report = "after step " + std::to_string(finished) + " (" + ModeName(mode) + "): the holder read " +
               OutcomeName(read) + "\n" + held.problems;
      return read;
    }
    const TFound found = OpenAndCheck(path);
    if (!found.problems.empty() || found.records != expected) {
      report = "after step " + std::to_string(finished) + " (" + ModeName(mode) +
               "): a fresh process does not find the holder's commits\n" + found.problems;
      return found.problems.empty() ? TOutcome::Lost : TOutcome::Damaged;
    }
    return read;
  }

  // The file changes step makes from the saved tables.
  uint64_t ChangesOfStep(uint32_t seed, uint32_t step) {
    CopyFolder(saved_.Path(), folder_.Path());
    TSharedPage shared;
    const std::string path = folder_.Path();
    testing::TChildProcess writer(InOwnEngine([&](testing::TChildProcess& child) {
      Writer(child, path, seed, initial_, *shared, step, 0);
    }));
    writer.WaitForChild();
    EXPECT_EQ(writer.Finish(), "");
    return shared->changes_of_step;
  }

  // The first step from after that is a commit over both tables with memos
  // in both, or a single edit (under the table lock or not, as locked says).
  uint32_t FindStep(uint32_t seed, uint32_t after, TStepKind kind, bool locked) {
    TState state = StateAfter(seed, initial_, after);
    for (uint32_t number = after + 1;; ++number) {
      const TStep step = MakeStep(seed, number, state);
      bool both = step.kind == TStepKind::Single && step.table_locked == locked;
      if (step.kind == TStepKind::Commit && step.ops.size() >= 3) {
        bool touched[kTableCount] = {};
        for (const TOp& op : step.ops) touched[op.table] = true;
        both = touched[0] && touched[1];
      }
      if (step.kind == kind && both) return number;
      state = Advance(state, step);
    }
  }

  testing::TTempFolder folder_;
  testing::TTempFolder saved_;
  TState initial_;
};

struct TTally {
  uint32_t counts[5] = {};
  std::string first_reports;
  void Add(TOutcome outcome, const std::string& report) {
    ++counts[static_cast<int>(outcome)];
    if (!report.empty() && first_reports.size() < 4000) first_reports += report;
  }
  uint32_t Bad() const {
    return counts[static_cast<int>(TOutcome::Torn)] + counts[static_cast<int>(TOutcome::Damaged)] +
           counts[static_cast<int>(TOutcome::Lost)];
  }
  std::string Summary() const {
    std::string text;
    for (int i = 0; i < 5; ++i)
      text += std::string(OutcomeName(static_cast<TOutcome>(i))) + ": " + std::to_string(counts[i]) + "\n";
    return text;
  }
};

TEST_F(CommitKillTest, AKillAtARandomInstantLeavesEachTableBeforeOrAfterTheStep) {
  const uint32_t kills = SlowRun() ? 200 : 4;
  std::mt19937 random(20261213);
  TTally tally;
  for (uint32_t kill = 0; kill < kills; ++kill) {
    const uint32_t seed = random();
    const long delay_ns = static_cast<long>(5'000'000 + random() % 150'000'000);
    std::string report;
    tally.Add(KillOnce(seed, delay_ns, 0, 0, report), report);
  }
  std::cout << "[ random kills ] " << kills << "\n" << tally.Summary();
  EXPECT_EQ(tally.Bad(), 0u) << tally.Summary() << tally.first_reports;
}

TEST_F(CommitKillTest, AKillAtEachFileChangeOfAStepLeavesEachTableBeforeOrAfterIt) {
  const uint32_t seed = 7;
  struct TCase {
    TStepKind kind;
    uint32_t after;
    bool locked;
  };
  // A commit over both tables early in the script, one later, a single edit
  // under a write lock and one under the table lock.
  std::vector<TCase> cases = {{TStepKind::Commit, 0, false}, {TStepKind::Single, 3, false}, {TStepKind::Single, 3, true}};
  if (SlowRun()) cases.push_back({TStepKind::Commit, 12, false});
  TTally tally;
  uint32_t kills = 0;
  for (const TCase& c : cases) {
    const uint32_t step = FindStep(seed, c.after, c.kind, c.locked);
    const uint64_t changes = ChangesOfStep(seed, step);
    ASSERT_GT(changes, 0u) << "step " << step;
    std::vector<uint64_t> stops;
    if (SlowRun()) {
      for (uint64_t n = 1; n <= changes; ++n) stops.push_back(n);
    } else {
      stops = {1, (changes + 2) / 3, (2 * changes + 2) / 3, changes};
    }
    for (uint64_t n : stops) {
      std::string report;
      const TOutcome outcome = KillOnce(seed, 0, step, n, report);
      if (!report.empty()) report = "step " + std::to_string(step) + ", change " + std::to_string(n) + " of " +
                                    std::to_string(changes) + ": " + report;
      tally.Add(outcome, report);
      ++kills;
    }
  }
  std::cout << "[ kills at a file change ] " << kills << "\n" << tally.Summary();
  EXPECT_EQ(tally.Bad(), 0u) << tally.Summary() << tally.first_reports;
}

// A process that had both tables open when the writer was killed (cursors
// open, or the tables only kept open by its directory; strict change
// detection on and off) reads them whole, as before or after the step, and
// what it commits afterwards survives the next opener.
TEST_F(CommitKillTest, AHolderOfTheTablesSeesAKilledWritersStepWholeAndKeepsItsOwnCommits) {
  const THolderMode modes[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  const uint32_t seed = 11;
  const uint32_t step = FindStep(seed, 0, TStepKind::Commit, false);
  const uint64_t changes = ChangesOfStep(seed, step);
  ASSERT_GT(changes, 0u);
  TTally tally;
  uint32_t kills = 0;
  std::vector<uint64_t> stops;
  if (SlowRun()) {
    for (uint64_t n = 1; n <= changes; ++n) stops.push_back(n);
  } else {
    stops = {1, (changes + 1) / 2, changes};
  }
  for (size_t m = 0; m < std::size(modes); ++m) {
    for (uint64_t n : stops) {
      std::string report;
      const TOutcome outcome = KillWithHolder(seed, 0, step, n, modes[m], report);
      if (!report.empty()) report = "change " + std::to_string(n) + " of " + std::to_string(changes) + ": " + report;
      tally.Add(outcome, report);
      ++kills;
    }
  }
  std::mt19937 random(20261216);
  const uint32_t random_kills = SlowRun() ? 100 : 4;
  for (uint32_t kill = 0; kill < random_kills; ++kill) {
    const uint32_t kill_seed = random();
    const long delay_ns = static_cast<long>(5'000'000 + random() % 150'000'000);
    std::string report;
    tally.Add(KillWithHolder(kill_seed, delay_ns, 0, 0, modes[kill % std::size(modes)], report), report);
    ++kills;
  }
  std::cout << "[ kills with a holder ] " << kills << "\n" << tally.Summary();
  EXPECT_EQ(tally.Bad(), 0u) << tally.Summary() << tally.first_reports;
}

}  // namespace
}  // namespace vorlek
