// A one-record table given a new record in place of its old one: written
// over the old slot only where that leaves the table as emptying it and
// appending the record would, byte for byte; refused, with the table as it
// was, everywhere else.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/engine_file.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"

namespace vorlek {
namespace {

using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

// code VARCHAR(10), amount INTEGER; keyed on code when asked.
TTableDefinition SoleTable(bool keyed) {
  TTableDefinition definition;
  definition.fields = {MakeField(1, "code", kFieldTypeString, 0, 10), MakeField(2, "amount", kFieldTypeInteger)};
  if (keyed) definition.primary_index = MakeIndex("", {1}, true);
  return definition;
}

std::vector<uint8_t> SoleRecord(TDataCursor& cursor, const std::string& code, int32_t amount) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  cursor.PutTableField(1, record.data(), false, true, code.c_str());
  cursor.PutTableField(2, record.data(), false, true, &amount);
  return record;
}

// The table's files as they lie once closed, the moment of the last update
// left out.
std::vector<uint8_t> FileBytes(TTestDatabase& database, const std::string& name, const std::string& extension) {
  TEngineFile file;
  file.InMemory = true;
  file.FileName = database.Directory().Path() + name + extension;
  file.Open();
  std::vector<uint8_t> bytes(static_cast<size_t>(file.GetSize()), 0);
  file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  file.Close();
  if (extension == Engine().TableDataExtension() && bytes.size() >= kDataHeaderLastUpdateOffset + sizeof(double))
    std::memset(bytes.data() + kDataHeaderLastUpdateOffset, 0, sizeof(double));
  return bytes;
}

std::vector<std::string> Rows(TDataCursor& cursor) {
  std::vector<std::string> rows;
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    char code[16] = {};
    int32_t amount = 0;
    bool blank = false;
    cursor.GetTableField(1, record.data(), blank, code);
    cursor.GetTableField(2, record.data(), blank, &amount);
    rows.push_back(std::string(code) + "|" + std::to_string(amount));
  }
  return rows;
}

TEST(SoleRecordRewrite, WritesOverTheSlotOnlyWhereEmptyingAndAppendingWouldLeaveTheSameTable) {
  struct TCase {
    const char* what;
    bool keyed;
    bool exclusive;
    bool emptied;       // the table emptied before its first record came
    int extra_records;  // appended after the first
    bool modified;      // the record edited since it was appended
    const char* new_code;
    bool rewritten;
  };
  const TCase cases[] = {
      {"keys by RecordID alone", false, true, true, 0, false, "B", true},
      {"the same key", true, true, true, 0, false, "A", true},
      {"another key", true, true, true, 0, false, "B", false},
      {"two records", false, true, true, 1, false, "B", false},
      {"a record edited since", false, true, true, 0, true, "B", false},
      {"a table never emptied", false, true, false, 0, false, "B", false},
      {"a shared table", false, false, true, 0, false, "B", false},
  };
  int number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTestDatabase database;
    const std::string rewritten = "Rewritten" + std::to_string(number);
    const std::string refilled = "Refilled" + std::to_string(number);
    ++number;
    database.CreateTable(rewritten, SoleTable(c.keyed));
    database.CreateTable(refilled, SoleTable(c.keyed));
    {
      auto over = database.Open(rewritten, c.exclusive);
      auto fresh = database.Open(refilled, c.exclusive);
      for (TDataCursor* cursor : {over.get(), fresh.get()}) {
        std::vector<uint8_t> first = SoleRecord(*cursor, "A", 1);
        if (c.emptied && c.exclusive) cursor->EmptyTable();
        cursor->AppendRecords(first.data(), 1);
        for (int i = 0; i < c.extra_records; ++i) {
          std::vector<uint8_t> more = SoleRecord(*cursor, "X" + std::to_string(i), 9);
          cursor->AppendRecord(more.data());
        }
        if (c.modified) {
          std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
          cursor->SetToBegin();
          ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
          ASSERT_EQ(cursor->GetCurrentRecord(record.data(), true), kReadOK);
          const int32_t amount = 5;
          cursor->PutTableField(2, record.data(), false, true, &amount);
          cursor->ModifyRecord(record.data());
        }
      }
      const std::vector<std::string> before = Rows(*over);
      std::vector<uint8_t> image = SoleRecord(*over, c.new_code, 2);
      const std::vector<uint8_t> given = image;
      ASSERT_EQ(over->RewriteSoleRecord(image.data()), c.rewritten);
      if (!c.rewritten) {
        // Refused: the table and the caller's record as they were.
        EXPECT_EQ(Rows(*over), before);
        EXPECT_TRUE(image == given);
        continue;
      }
      std::vector<uint8_t> appended = SoleRecord(*fresh, c.new_code, 2);
      fresh->EmptyTable();
      fresh->AppendRecords(appended.data(), 1);
      // The record comes back as stored: the same RecordID, link and hash.
      EXPECT_TRUE(image == appended);
      EXPECT_EQ(Rows(*over), Rows(*fresh));
      EXPECT_EQ(Rows(*over), std::vector<std::string>{std::string(c.new_code) + "|2"});
    }
    if (!c.rewritten) continue;
    for (const std::string& extension : {Engine().TableDataExtension(), Engine().TableIndexExtension()}) {
      SCOPED_TRACE(extension);
      const std::vector<uint8_t> over_bytes = FileBytes(database, rewritten, extension);
      EXPECT_FALSE(over_bytes.empty());
      EXPECT_TRUE(over_bytes == FileBytes(database, refilled, extension));
    }
  }
}

}  // namespace
}  // namespace vorlek
