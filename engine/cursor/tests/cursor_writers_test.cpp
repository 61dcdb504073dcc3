// Several writers, in several processes, editing disjoint records of one
// shared table whose records have a memo: no committed version may ever go
// missing, whatever the lock protocol, the change detection or transactions.
//
// Each writer owns the records whose Id leaves its number when divided by the
// number of writers. It reads one of them for editing, checks that it holds
// the version the writer last committed (and, on about half the edits, that
// the memo says the same), raises the version, rewrites the memo (of a
// length that changes, so chains grow, shrink and move) and modifies the
// record. An edit that did not read the memo first opens it for writing
// after the version changed in its buffer, with none of its chain cached. A
// reader process meanwhile watches every record's version and never sees
// one go back.
//
// The default run gives each combination a second; with the environment
// variable VORLEK_SLOW_TESTS set to 1 each runs for ten.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_process_fixture.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "testing/child_process.h"
#include "testing/lock_retries.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::ErrorOf;
using cursor_test::IntField;
using cursor_test::InOwnEngine;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TDiskDatabase;

constexpr uint16_t kId = 1;
constexpr uint16_t kVer = 2;
constexpr uint16_t kA = 3;
constexpr uint16_t kB = 4;
constexpr uint16_t kText = 5;
constexpr uint16_t kNotes = 6;

constexpr int32_t kRecords = 500;
constexpr int kProcesses = 2;
constexpr int kThreadsPerProcess = 2;
constexpr int kWriters = kProcesses * kThreadsPerProcess;

TTableDefinition VersionedTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger),
                       MakeField(kVer, "Ver", kFieldTypeInteger),
                       MakeField(kA, "A", kFieldTypeInteger),
                       MakeField(kB, "B", kFieldTypeInteger),
                       MakeField(kText, "Text", kFieldTypeString, 0, 200),
                       MakeField(kNotes, "Notes", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.primary_index = MakeIndex("", {kId}, true);
  definition.secondary_indexes.push_back(MakeIndex("ByVer", {kVer}));
  definition.index_page_size = 1024;
  definition.blob_block_size = 128;
  return definition;
}

void PutInt(TDataCursor& cursor, uint8_t* record, uint16_t field, int32_t value) {
  uint8_t bytes[4];
  WriteInt32Value(bytes, value);
  cursor.PutField(field, record, false, false, bytes);
}

// The memo of a version: its length changes with the version, from under one
// block to several.
std::string MemoOf(int32_t id, int32_t version) {
  std::string text = "record " + std::to_string(id) + " version " + std::to_string(version) + ";";
  const size_t length = 20 + static_cast<size_t>((id * 37 + version * 53) % 700);
  while (text.size() < length) text += static_cast<char>('a' + (text.size() + version) % 26);
  return text;
}

void WriteMemo(TDataCursor& cursor, uint8_t* record, const std::string& text) {
  cursor.OpenBlob(kNotes, record, kBlobOpenReadWrite);
  cursor.TruncateBlob(kNotes, record, false, 0);
  cursor.PutBlob(kNotes, record, false, 0, static_cast<uint32_t>(text.size()), text.data());
}

std::string ReadMemo(TDataCursor& cursor, uint8_t* record) {
  const uint32_t size = cursor.OpenBlob(kNotes, record, kBlobOpenRead);
  std::string text(size, '\0');
  if (size != 0) cursor.GetBlob(kNotes, record, false, 0, size, text.data());
  cursor.FreeBlob(kNotes, record);
  return text;
}

struct TWritersCase {
  TLockProtocol protocol;
  bool strict;
  bool transactions;
};

std::string CaseName(const TWritersCase& c) {
  return std::string(c.protocol == TLockProtocol::Pessimistic ? "Pessimistic" : "Optimistic") +
         (c.strict ? "Strict" : "CountersOnly") + (c.transactions ? "InTransactions" : "");
}

int RunSeconds() {
  const char* slow = std::getenv("VORLEK_SLOW_TESTS");
  return slow != nullptr && std::string(slow) == "1" ? 10 : 1;
}

// One writer: edits its own records until the time is up. -> what went
// wrong, empty when nothing did.
std::string RunWriter(TDiskDatabase& db, const TWritersCase& c, int writer,
                      std::chrono::steady_clock::time_point until, int& committed) {
  db.Session().SetLockProtocol(c.protocol);
  db.Session().SetStrictChangeDetection(c.strict);
  // A refused lock is an answer the engine may give any request while the
  // others write, the open and its first index read included; it is retried.
  auto refused = [](TErrorCode error) {
    return error == VORLEK_RECLOCKFAILED || error == VORLEK_KEYORRECDELETED || error == VORLEK_WRITELOCK ||
           error == VORLEK_READLOCK || error == VORLEK_TRANSLOCK;
  };
  // On a loaded machine a writer may be refused for its whole second; it
  // then goes on until its first commit, for at most half a minute more.
  const auto latest = until + std::chrono::seconds(30);
  std::unique_ptr<TDataCursor> cursor;
  for (;;) {
    const TErrorCode error = ErrorOf([&] {
      cursor = db.Open("Versions");
      cursor->SwitchToIndex(kPrimaryIndexSlot);
    });
    if (error == VORLEK_NONE) break;
    cursor.reset();
    if (!refused(error) || std::chrono::steady_clock::now() >= latest)
      return "opening the table failed with " + std::to_string(error);
  }
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  std::vector<int32_t> last(kRecords + 1, 0);
  std::mt19937 random(static_cast<uint32_t>(writer) * 7919u + 17u);
  std::vector<int32_t> mine;
  for (int32_t id = 1; id <= kRecords; ++id)
    if (id % kWriters == writer) mine.push_back(id);
  const std::string tables[] = {"Versions"};
  TErrorCode last_refusal = VORLEK_NONE;
  while (std::chrono::steady_clock::now() < until || (committed == 0 && std::chrono::steady_clock::now() < latest)) {
    const int32_t id = mine[random() % mine.size()];
    const bool by_key = (random() & 1) != 0;
    // Half the edits write the memo blind, as a form does: its chain is then
    // first read when the memo is opened for writing, after the fields of
    // the edit have changed in the buffer.
    const bool memo_read_first = (random() & 2) != 0;
    int32_t version = 0;
    std::string seen;
    const TErrorCode error = ErrorOf([&] {
      if (c.transactions) StartTransaction(db.Directory(), tables);
      try {
        // Found by its key, or by its slot: records were appended in Id
        // order, so slot n holds Id n.
        if (by_key) {
          cursor->InitRecord(record.data());
          PutInt(*cursor, record.data(), kId, id);
          if (!cursor->Find(record.data(), 1, 0, false)) Engine().RaiseError(VORLEK_RECNOTFOUND);
        } else {
          cursor->SetToPhysicalRecord(static_cast<uint32_t>(id));
        }
        // The read for editing checks that the record is still the one the
        // caller read.
        if (cursor->GetCurrentRecord(record.data(), false) != kReadOK ||
            cursor->GetCurrentRecord(record.data(), true) != kReadOK)
          Engine().RaiseError(VORLEK_RECNOTFOUND);
        version = IntField(*cursor, record.data(), kVer);
        if (IntField(*cursor, record.data(), kId) != id) {
          seen = "slot " + std::to_string(id) + " holds Id " + std::to_string(IntField(*cursor, record.data(), kId));
        } else if (version < last[id]) {
          seen = "record " + std::to_string(id) + " is back at version " + std::to_string(version) +
                 " after version " + std::to_string(last[id]) + " was committed";
        } else if (memo_read_first && ReadMemo(*cursor, record.data()) != MemoOf(id, version)) {
          seen = "record " + std::to_string(id) + " at version " + std::to_string(version) +
                 " has another version's memo";
        }
        if (!seen.empty()) {
          cursor->FreeAllBlobs(true);
          cursor->CancelRecord();
          if (c.transactions) RollbackTransaction(db.Directory());
          return;
        }
        PutInt(*cursor, record.data(), kVer, version + 1);
        PutInt(*cursor, record.data(), kA, version * 3);
        WriteMemo(*cursor, record.data(), MemoOf(id, version + 1));
        cursor->ModifyRecord(record.data(), {.unlock = true});
        if (c.transactions) CommitTransaction(db.Directory(), false, true);
      } catch (...) {
        // The memo written for the edit that failed goes with it.
        cursor->FreeAllBlobs(true);
        cursor->CancelRecord();
        if (c.transactions) {
          try {
            RollbackTransaction(db.Directory());
          } catch (...) {
          }
        }
        throw;
      }
    });
    if (!seen.empty()) return seen;
    if (error == VORLEK_NONE) {
      last[id] = version + 1;
      ++committed;
    } else if (!refused(error)) {
      return "a modify of record " + std::to_string(id) + " failed with " + std::to_string(error);
    } else {
      last_refusal = error;
    }
  }
  if (committed == 0) return "no modify went through; the last refusal was " + std::to_string(last_refusal);
  return "";
}

class CursorWritersTest : public ::testing::TestWithParam<TWritersCase> {
 protected:
  CursorWritersTest() : database_(folder_.Path()) {
    database_.CreateTable("Versions", VersionedTable());
    auto cursor = database_.Open("Versions");
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    for (int32_t id = 1; id <= kRecords; ++id) {
      cursor->InitRecord(record.data());
      PutInt(*cursor, record.data(), kId, id);
      PutInt(*cursor, record.data(), kVer, 0);
      PutInt(*cursor, record.data(), kA, 0);
      PutInt(*cursor, record.data(), kB, id);
      cursor->PutField(kText, record.data(), false, false, "some text of the record");
      WriteMemo(*cursor, record.data(), MemoOf(id, 0));
      cursor->AppendRecord(record.data());
    }
  }

  testing::TTempFolder folder_{"writers"};
  TDiskDatabase database_;
};

TEST_P(CursorWritersTest, CommittedVersionsOfDisjointRecordsAreNeverLost) {
  const TWritersCase c = GetParam();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(RunSeconds());
  std::vector<std::unique_ptr<testing::TChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<testing::TChildProcess>(
        InOwnEngine(folder_.Path(), [&, p](testing::TChildProcess& self, TDiskDatabase&) {
          std::string reports[kThreadsPerProcess];
          int committed[kThreadsPerProcess] = {};
          std::vector<std::thread> threads;
          for (int t = 0; t < kThreadsPerProcess; ++t) {
            threads.emplace_back([&, t] {
              try {
                TDiskDatabase own(folder_.Path());
                reports[t] = RunWriter(own, c, p * kThreadsPerProcess + t, until, committed[t]);
              } catch (const std::exception& error) {
                reports[t] = std::string("a writer raised: ") + error.what();
              }
            });
          }
          for (std::thread& thread : threads) thread.join();
          for (int t = 0; t < kThreadsPerProcess; ++t) {
            self.Check(reports[t].empty(), reports[t]);
            self.Check(committed[t] > 0, "a writer committed nothing");
          }
        })));
  }
  // The reader: versions only go up, as seen from a process that only reads.
  const std::string reader = testing::RunInChild(InOwnEngine(folder_.Path(), [&](testing::TChildProcess& self, TDiskDatabase& db) {
        db.Session().SetStrictChangeDetection(c.strict);
        auto cursor = db.Open("Versions");
        std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
        std::vector<int32_t> highest(kRecords + 1, 0);
        while (std::chrono::steady_clock::now() < until) {
          const TErrorCode error = ErrorOf([&] {
            cursor->SetToBegin();
            while (cursor->GetNextRecord(record.data()) == kReadOK) {
              const int32_t id = IntField(*cursor, record.data(), kId);
              const int32_t version = IntField(*cursor, record.data(), kVer);
              if (id < 1 || id > kRecords) continue;
              self.Check(version >= highest[id], "the reader saw record " + std::to_string(id) + " go back from " +
                                                     std::to_string(highest[id]) + " to " + std::to_string(version));
              if (version > highest[id]) highest[id] = version;
            }
          });
          self.Check(error == VORLEK_NONE || error == VORLEK_READLOCK,
                     "a scan failed with " + std::to_string(error));
        }
      }));
  EXPECT_EQ(reader, "");
  for (auto& child : children) EXPECT_EQ(child->Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, CursorWritersTest,
                         ::testing::Values(TWritersCase{TLockProtocol::Pessimistic, false, false},
                                           TWritersCase{TLockProtocol::Pessimistic, true, false},
                                           TWritersCase{TLockProtocol::Optimistic, false, false},
                                           TWritersCase{TLockProtocol::Optimistic, true, false},
                                           TWritersCase{TLockProtocol::Pessimistic, false, true},
                                           TWritersCase{TLockProtocol::Pessimistic, true, true},
                                           TWritersCase{TLockProtocol::Optimistic, false, true},
                                           TWritersCase{TLockProtocol::Optimistic, true, true}),
                         [](const ::testing::TestParamInfo<TWritersCase>& info) { return CaseName(info.param); });

}  // namespace
}  // namespace vorlek
