// Sessions of one process appending to one shared table outside
// transactions, as the clients of a server do: they meet at the table's write
// lock inside the process, where one shared lock-file handle holds the bytes
// for all of them. Every append must arrive exactly once, and a session whose
// transaction holds the table keeps the appenders out until it ends, without
// either side waiting for the other for ever.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_process_fixture.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "testing/lock_retries.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::ErrorOf;
using cursor_test::IntField;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TDiskDatabase;

constexpr uint16_t kId = 1;
constexpr uint16_t kWriter = 2;

constexpr int kAppenders = 6;
constexpr int32_t kRowsPerAppender = 60;
// Ids of one writer lie in a block of their own.
constexpr int32_t kIdBlock = 100000;

TTableDefinition RowsTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kWriter, "Writer", kFieldTypeInteger)};
  definition.primary_index = MakeIndex("", {kId}, true);
  definition.secondary_indexes.push_back(MakeIndex("ByWriter", {kWriter}));
  return definition;
}

void PutRow(TDataCursor& cursor, uint8_t* record, int32_t id, int32_t writer) {
  cursor.InitRecord(record);
  uint8_t bytes[4];
  WriteInt32Value(bytes, id);
  cursor.PutField(kId, record, false, false, bytes);
  WriteInt32Value(bytes, writer);
  cursor.PutField(kWriter, record, false, false, bytes);
}

// A table lock refused while the others write is an answer the engine may
// give; the append is tried again.
bool Refused(TErrorCode error) {
  return error == VORLEK_WRITELOCK || error == VORLEK_READLOCK || error == VORLEK_TRANSLOCK;
}

// Appends the writer's rows, each in its own lock bracket. -> what went
// wrong, empty when nothing did.
std::string AppendRows(const std::string& path, int32_t writer, int32_t rows) {
  TDiskDatabase db(path);
  std::unique_ptr<TDataCursor> cursor;
  TErrorCode error = VORLEK_NONE;
  do {
    error = ErrorOf([&] { cursor = db.Open("Rows"); });
  } while (Refused(error));
  if (error != VORLEK_NONE) return "opening the table failed with " + std::to_string(error);
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  for (int32_t n = 0; n < rows; ++n) {
    do {
      error = ErrorOf([&] {
        PutRow(*cursor, record.data(), writer * kIdBlock + n, writer);
        cursor->AppendRecord(record.data());
      });
    } while (Refused(error));
    if (error != VORLEK_NONE) return "append " + std::to_string(n) + " failed with " + std::to_string(error);
  }
  return "";
}

// Appends the writer's rows in transactions of batch rows each, committed
// one after the other.
std::string AppendInTransactions(const std::string& path, int32_t writer, int32_t rows, int32_t batch) {
  TDiskDatabase db(path);
  auto cursor = db.Open("Rows");
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  const std::string tables[] = {"Rows"};
  for (int32_t first = 0; first < rows;) {
    const TErrorCode error = ErrorOf([&] {
      StartTransaction(db.Directory(), tables);
      try {
        for (int32_t n = first; n < first + batch && n < rows; ++n) {
          PutRow(*cursor, record.data(), writer * kIdBlock + n, writer);
          cursor->AppendRecord(record.data());
        }
        CommitTransaction(db.Directory(), false, true);
      } catch (...) {
        cursor->CancelRecord();
        try {
          RollbackTransaction(db.Directory());
        } catch (...) {
        }
        throw;
      }
    });
    if (error == VORLEK_NONE)
      first += batch;
    else if (!Refused(error))
      return "a transaction failed with " + std::to_string(error);
  }
  return "";
}

class CursorAppendersTest : public ::testing::Test {
 protected:
  CursorAppendersTest() : database_(folder_.Path()) { database_.CreateTable("Rows", RowsTable()); }

  // Every row the table holds, by scan, checked against the rows each writer
  // appended: rows[w] of writer w, ids w * kIdBlock + 0 .. rows[w] - 1.
  void ExpectRows(const std::vector<int32_t>& rows) {
    auto cursor = database_.Open("Rows");
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    std::vector<std::vector<int>> seen(rows.size());
    for (size_t w = 0; w < rows.size(); ++w) seen[w].assign(static_cast<size_t>(rows[w]), 0);
    int64_t total = 0;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == kReadOK) {
      ++total;
      const int32_t id = IntField(*cursor, record.data(), kId);
      const int32_t writer = IntField(*cursor, record.data(), kWriter);
      ASSERT_EQ(id / kIdBlock, writer) << "id " << id;
      ASSERT_GE(writer, 0);
      ASSERT_LT(static_cast<size_t>(writer), rows.size());
      ASSERT_LT(id % kIdBlock, rows[static_cast<size_t>(writer)]) << "id " << id;
      ++seen[static_cast<size_t>(writer)][static_cast<size_t>(id % kIdBlock)];
    }
    int64_t expected = 0;
    for (size_t w = 0; w < rows.size(); ++w) {
      expected += rows[w];
      for (size_t n = 0; n < seen[w].size(); ++n)
        EXPECT_EQ(seen[w][n], 1) << "writer " << w << " row " << n;
    }
    EXPECT_EQ(total, expected);
    // The primary index holds every row too.
    cursor->SwitchToIndex(kPrimaryIndexSlot);
    for (size_t w = 0; w < rows.size(); ++w) {
      for (int32_t n = 0; n < rows[w]; ++n) {
        PutRow(*cursor, record.data(), static_cast<int32_t>(w) * kIdBlock + n, static_cast<int32_t>(w));
        EXPECT_TRUE(cursor->Find(record.data(), 1, 0, false)) << "writer " << w << " row " << n;
      }
    }
  }

  testing::TTempFolder folder_{"appenders"};
  TDiskDatabase database_;
};

TEST_F(CursorAppendersTest, AppendsOfManySessionsOfOneProcessAllArriveOnce) {
  std::vector<std::string> reports(kAppenders);
  std::vector<std::thread> threads;
  for (int w = 0; w < kAppenders; ++w)
    threads.emplace_back([&, w] { reports[static_cast<size_t>(w)] = AppendRows(folder_.Path(), w, kRowsPerAppender); });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& report : reports) EXPECT_EQ(report, "");
  ExpectRows(std::vector<int32_t>(kAppenders, kRowsPerAppender));
}

// A transaction's hold on the table keeps an append of another session out
// until the transaction ends; its rows are seen only after the commit.
TEST_F(CursorAppendersTest, ATransactionKeepsAppendersOutUntilItEnds) {
  TDiskDatabase holder(folder_.Path());
  auto held = holder.Open("Rows");
  std::vector<uint8_t> record(held->GetRecordSize(), 0);
  const std::string tables[] = {"Rows"};
  StartTransaction(holder.Directory(), tables);
  PutRow(*held, record.data(), 0, 0);
  held->AppendRecord(record.data());

  {
    // Short waits, so that the refusal comes at once.
    testing::TScopedLockFileRetries retries(2, 1);
    TDiskDatabase appender(folder_.Path());
    auto cursor = appender.Open("Rows");
    PutRow(*cursor, record.data(), kIdBlock, 1);
    EXPECT_EQ(ErrorOf([&] { cursor->AppendRecord(record.data()); }), VORLEK_WRITELOCK);
    cursor->CancelRecord();
  }

  CommitTransaction(holder.Directory(), false, true);
  EXPECT_EQ(AppendRows(folder_.Path(), 1, 1), "");
  ExpectRows({1, 1});
}

// Autocommit appenders and a session committing transactions of several rows
// run at once: each waits for the other's hold on the table, none for ever,
// and every row arrives once.
TEST_F(CursorAppendersTest, AppendersAndATransactionWriterBothFinish) {
  constexpr int32_t kTransactionRows = 40;
  std::vector<std::string> reports(kAppenders);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { reports[0] = AppendInTransactions(folder_.Path(), 0, kTransactionRows, 4); });
  for (int w = 1; w < kAppenders; ++w)
    threads.emplace_back([&, w] { reports[static_cast<size_t>(w)] = AppendRows(folder_.Path(), w, kRowsPerAppender); });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& report : reports) EXPECT_EQ(report, "");
  std::vector<int32_t> rows(kAppenders, kRowsPerAppender);
  rows[0] = kTransactionRows;
  ExpectRows(rows);
}

}  // namespace
}  // namespace vorlek
