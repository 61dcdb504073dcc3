// The reads and writes a remote cursor sends to its server answer as a
// local cursor's do, on a local session and on a remote session of an
// in-process server on 127.0.0.1 (plain, and enciphered with compression):
// records appended as a batch, runs of records with their numbers, blocks
// from every end and their refresh by bookmark, a read for editing and its
// cancel, the table's header values while open, and the full-text
// parameters. Each case writes what it saw and the two transcripts must be
// equal; an error in either run fails the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/remote/tests/local_remote_fixture.h"

namespace vorlek {
namespace {

using cursor_test::MakeField;
using cursor_test::MakeIndex;
using remote_test::TTranscript;

// Field numbers of the stock table. Id is the sole primary key field, so key order is Id order.
constexpr uint16_t kId = 1;
constexpr uint16_t kQty = 2;
constexpr uint16_t kMemo = 3;
// With seven rows, the ids (i * 5) % 7 + 1 for i = 0..6 come out as 1, 6, 4, 2, 7, 5, 3, so each
// of 1..7 appears once. The quantities i % 3 come out as 0, 1, 2, 0, 1, 2, 0.
constexpr size_t kRows = 7;

// Integer Id as the one-field primary key, integer Qty with a secondary index named ByQty, and a
// blob Memo that no case fills.
TTableDefinition StockTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kQty, "Qty", kFieldTypeInteger),
                       MakeField(kMemo, "Memo", kFieldTypeBlob)};
  definition.primary_index.key_field_count = 1;
  definition.primary_index.key_field_numbers[0] = kId;
  definition.secondary_indexes = {MakeIndex("ByQty", {kQty})};
  return definition;
}

// Null reads back as -1. Every id and quantity written here is non-negative, so -1 in a transcript
// can only mean null.
int32_t FieldOf(TDataCursor& cursor, const uint8_t* record, uint16_t field) {
  bool is_null = false;
  int32_t value = 0;
  cursor.GetField(field, record, is_null, &value);
  return is_null ? -1 : value;
}

// Id and Qty of each of count records (the record size apart).
std::string RowsText(TDataCursor& cursor, const uint8_t* records, uint32_t count) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    // Records lie back to back at GetRecordSize strides. size_t{i} widens the index before the
    // multiply.
    const uint8_t* record = records + size_t{i} * cursor.GetRecordSize();
    text += " " + std::to_string(FieldOf(cursor, record, kId)) + "/" + std::to_string(FieldOf(cursor, record, kQty));
  }
  return text;
}

class RemoteReadsAndWrites : public remote_test::LocalRemoteTest {};

TEST_P(RemoteReadsAndWrites, AnswerAsALocalCursorDoes) {
  // Each case writes its heading and then its findings, in a fixed order. Every run must produce
  // identical lines for the transcripts to match.
  Compare([](TTranscript& run) {
    {
      // The creator lives in its own block, so this exclusive cursor is destroyed before the
      // shared cursor below opens the same table.
      TDataCursor creator(run.Database());
      creator.SetTableName("stock");
      creator.SetExclusive(true);
      creator.CreateTable(StockTable(), true);
    }
    TDataCursor cursor(run.Database());
    cursor.SetTableName("stock");
    cursor.OpenCursor();
    const size_t size = cursor.GetRecordSize();

    run.Write("case a batch of records appended, the cursor at the start after it");
    std::vector<uint8_t> images(kRows * size, 0);
    for (size_t i = 0; i < kRows; ++i) {
      uint8_t* image = images.data() + i * size;
      // Each slot is initialised before its fields are put, so fields left unset start from the
      // record's initial state.
      cursor.InitRecord(image);
      // Ids out of key order, quantities with a duplicate.
      const auto id = static_cast<int32_t>((i * 5) % kRows + 1);
      const auto qty = static_cast<int32_t>(i % 3);
      cursor.PutField(kId, image, false, false, &id);
      cursor.PutField(kQty, image, false, false, &qty);
    }
    [&] {
      cursor.AppendRecords(images.data(), kRows, true);
      // Both values are read straight after the append, so they show where the append left the
      // cursor and how many records it counts.
      run.Write("bof " + std::to_string(cursor.IsBOF()) + " count " + std::to_string(cursor.GetRecordCount()));
    }();

    run.Write("case the open table's header values");
    [&] {
      run.Write("records " + std::to_string(cursor.GetTableRecordCount()) + " blob fields " +
                std::to_string(cursor.GetBlobFieldCount()) + " last id " + std::to_string(cursor.GetLastRecordID()));
    }();

    run.Write("case runs of records in key order, the last one cut by the end");
    std::vector<uint8_t> records(kRows * size, 0);
    [&] {
      // In Id order the records are 1/0 2/0 3/0 4/2 5/2 6/1 7/1. Three runs of 3 should give two
      // full runs and then one record, because count comes back as the number actually read.
      cursor.SetToBegin();
      for (uint32_t wanted : {3u, 3u, 3u}) {
        uint32_t count = wanted;
        const TReadStatus status = cursor.ReadNextRecordRun(count, records.data());
        run.Write("run status " + std::to_string(status) + " count " + std::to_string(count) +
                  RowsText(cursor, records.data(), count));
      }
    }();

    run.Write("case blocks from the start, from the end and from a record number, in the second index");
    const uint32_t bookmark_size = 64;
    std::vector<uint8_t> bookmarks(kRows * bookmark_size, 0);
    [&] {
      // In ByQty order the quantity-0 records (ids 1, 2, 3) come before the quantity-1 records (6,
      // 7) and the quantity-2 records (4, 5). Each call leaves its reduced count for RowsText.
      cursor.SetIndexName("ByQty");
      uint32_t count = 4;
      TReadStatus status = cursor.ReadFirstRecordBlock(count, records.data(), bookmarks.data());
      run.Write("first status " + std::to_string(status) + RowsText(cursor, records.data(), count));
      count = 5;
      status = cursor.ReadLastRecordBlock(count, records.data(), bookmarks.data(), true);
      run.Write("last status " + std::to_string(status) + RowsText(cursor, records.data(), count));
      // Nine is more than the seven rows hold, so the status and the returned count show how the
      // block is cut short.
      count = 9;
      status = cursor.ReadAbsoluteRecordBlock(4, count, records.data(), bookmarks.data());
      run.Write("absolute status " + std::to_string(status) + RowsText(cursor, records.data(), count));
    }();

    run.Write("case a block refreshed by its bookmarks after one of its records is deleted");
    [&] {
      // An empty index name returns to the primary index, so the block holds ids 1, 2 and 3.
      cursor.SetIndexName("");
      uint32_t count = 3;
      cursor.ReadFirstRecordBlock(count, records.data(), bookmarks.data());
      cursor.SetToBegin();
      std::vector<uint8_t> record(size, 0);
      // Two reads from the start land on the second record in Id order. That record is one of the
      // block's three, and it is deleted while the block's bookmarks still name it.
      cursor.GetNextRecord(record.data());
      cursor.GetNextRecord(record.data());
      cursor.DeleteRecord(record.data());
      cursor.RefreshRecordBlock(count, records.data(), bookmarks.data());
      std::string slots;
      // Only the first byte of each slot is written out, so the transcript shows what the refresh
      // left in each of the three slots.
      for (uint32_t i = 0; i < 3; ++i) slots += " " + std::to_string(records[i * size]);
      run.Write("refreshed " + std::to_string(count) + " slots" + slots);
    }();

    run.Write("case a read for editing cancelled, then the record modified");
    [&] {
      std::vector<uint8_t> record(size, 0);
      cursor.SetToBegin();
      cursor.GetNextRecord(record.data());
      // The record is read for editing, the edit is cancelled, and it is read for editing again.
      // Only then is the quantity put and the record modified.
      cursor.GetCurrentRecord(record.data(), true);
      cursor.CancelRecord();
      cursor.GetCurrentRecord(record.data(), true);
      const int32_t qty = 40;
      cursor.PutField(kQty, record.data(), false, false, &qty);
      cursor.ModifyRecord(record.data());
      // A plain reread shows the stored quantity of 40. The count also reflects the record deleted
      // in the case before.
      cursor.GetCurrentRecord(record.data(), false);
      run.Write("current" + RowsText(cursor, record.data(), 1) + " count " + std::to_string(cursor.GetRecordCount()));
    }();

    run.Write("case the full-text parameters");
    [&] {
      // Only the sizes of the full-text lists and the changed flag are written, so the two
      // transcripts compare these values alone.
      run.Write("stop words " + std::to_string(cursor.GetStopWords().Count()) + " space " +
                std::to_string(cursor.GetSpaceChars().count()) + " include " +
                std::to_string(cursor.GetIncludeChars().count()) + " changed " +
                std::to_string(cursor.TextIndexParamsChanged()));
    }();
  });
}

// One instance uses the default wire setup and the other uses encryption with compression level 6.
// WireSetupName gives each instance its name.
INSTANTIATE_TEST_SUITE_P(Wire, RemoteReadsAndWrites,
                         ::testing::Values(remote_test::TWireSetup{},
                                           remote_test::TWireSetup{.encryption = true, .compression = 6}),
                         remote_test::WireSetupName);

}  // namespace
}  // namespace vorlek
