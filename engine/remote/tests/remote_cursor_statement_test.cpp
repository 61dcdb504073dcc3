// The engine's own remote cursor and remote statement against the server in
// process: the same operations on a remote session and on a local one give
// the same records.
#include <gtest/gtest.h>

#include "engine/remote/tests/frame_client_link.h"
#include "engine/remote/tests/remote_table_fixture.h"
#include "engine/sql/query_statement.h"
#include "testing/field_descs.h"

namespace vorlek {
namespace {

using remote_test::RemoteTableTest;
using remote_test::TFrameClientLink;

// Fixture that gives each test a second engine session, set up as remote and linked through a
// frame client to the server's logged-in side, so its results can be checked against LocalRows()
// on the local side.
class RemoteSession : public RemoteTableTest {
 protected:
  RemoteSession() : remote_(Engine().CreateSession()) {
    remote_.SetSessionType(TSessionType::Remote);
    remote_.SetServerVersion(kRemoteVersion);
    remote_.SetRemoteLink(std::make_unique<TFrameClientLink>(LoggedIn()));
  }
  // remote_ refers to a session made by Engine(), so it is handed back by address rather than
  // destroyed with the fixture.
  ~RemoteSession() override { Engine().FreeSession(&remote_); }

  // The ids of a cursor read forward from its start.
  std::vector<int32_t> Ids(TDataCursor& cursor) {
    // Rewinding first lets Ids follow a Find, an append or a range change and still list every
    // visible record from the start.
    cursor.SetToBegin();
    // The id is the first field: it follows the 25-byte record header as a null byte and a 4-byte
    // Integer, so it is read at offset 26.
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    std::vector<int32_t> ids;
    while (cursor.GetNextRecord(record.data()) == kReadOK) ids.push_back(ReadInt32Value(record.data() + 25 + 1));
    return ids;
  }

  // Set only in the constructor from CreateSession and freed only in the destructor.
  TDataSession& remote_;
};

TEST_F(RemoteSession, ARemoteCursorReadsEditsAndSearchesAsALocalOne) {
  TDataDirectory& database = remote_.OpenDatabase("books", "", false, false);
  TDataCursor cursor(database);
  cursor.SetTableName("items");
  cursor.OpenCursor();
  EXPECT_EQ(cursor.GetRecordSize(), RowSize());
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3, 4, 5}));

  std::vector<uint8_t> row = Row(9, "nine", 90);
  cursor.AppendRecord(row.data());
  std::vector<uint8_t> found(RowSize(), 0);
  // Only the id is set in the key, so the search is for id 3, whose qty is 30.
  std::vector<uint8_t> key = Row(3, "", 0);
  ASSERT_TRUE(cursor.Find(key.data(), 0, 0, false, found.data()));
  EXPECT_EQ(IntField(found, kQtyField), 30);
  // Find leaves the cursor on the found row, so the delete removes id 3; the list below bears this
  // out.
  cursor.DeleteRecord(nullptr);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 4, 5, 9}));
  std::vector<std::pair<int32_t, int32_t>> expected = {{1, 10}, {2, 20}, {4, 40}, {5, 50}, {9, 90}};
  // LocalRows gives (id, qty) pairs from the local side, so the append and delete made remotely
  // must already be stored there.
  EXPECT_EQ(LocalRows(), expected);
}

TEST_F(RemoteSession, ARemoteStatementRunsASelectAndAnUpdate) {
  TDataDirectory& database = remote_.OpenDatabase("books", "", false, false);
  TQueryStatement statement(database);
  // Ids 4 and 5 match, so two rows are affected, and their qty becomes 41 and 51.
  statement.Prepare("UPDATE items SET qty = qty + 1 WHERE id > 3");
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  EXPECT_EQ(statement.RowsAffected(), 2u);
  // With qty 10, 20, 30, 41, 51, descending order gives ids 5, 4, 3, 2, 1.
  statement.Prepare("SELECT id, qty FROM items ORDER BY qty DESC");
  // The result flag is true only for the SELECT, whose result cursor is then checked.
  statement.Execute(result, {}, {}, nullptr, true, plan);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Ids(*result), (std::vector<int32_t>{5, 4, 3, 2, 1}));
}

TEST_F(RemoteSession, ParametersAndTransactionsOfARemoteStatement) {
  TDataDirectory& database = remote_.OpenDatabase("books", "", false, false);
  TQueryStatement statement(database);
  TDataCursor* result = nullptr;
  std::string plan;
  auto run = [&](const std::string& sql) {
    statement.Prepare(sql);
    statement.Execute(result, {}, {}, nullptr, false, plan);
  };
  // Two Integer parameters, laid out one after the other.
  std::vector<TFieldDesc> params(2, testing::SizedField(kFieldTypeInteger));
  params[0].number = 1;
  params[0].name = "qty";
  params[1].number = 2;
  params[1].name = "id";
  // Each parameter slot is a null-flag byte followed by its value, so the second slot starts one
  // byte past the first value.
  params[1].offset = 1 + params[0].physical_size;
  std::vector<uint8_t> values(2 * (1 + params[0].physical_size), 0);
  // A flag byte of 1 marks the value as present; this binds qty = 77 and id = 2.
  values[0] = 1;
  WriteInt32Value(values.data() + 1, 77);
  values[params[1].offset] = 1;
  WriteInt32Value(values.data() + params[1].offset + 1, 2);
  statement.Prepare("UPDATE items SET qty = ? WHERE id = ?");
  statement.Execute(result, params, values, nullptr, false, plan);
  EXPECT_EQ(statement.RowsAffected(), 1u);
  // Index 1 is the row with id 2, the second of the five ordered rows.
  EXPECT_EQ(LocalRows()[1], std::make_pair(2, 77));

  run("START TRANSACTION WITH items");
  EXPECT_TRUE(database.InTransaction());
  run("DELETE FROM items WHERE id = 1");
  // The rollback restores row 1, so five rows remain.
  run("ROLLBACK");
  EXPECT_FALSE(database.InTransaction());
  EXPECT_EQ(LocalRows().size(), 5u);
  // A transaction started without a table list still commits the delete, leaving four rows.
  run("START TRANSACTION");
  run("DELETE FROM items WHERE id = 1");
  run("COMMIT");
  EXPECT_EQ(LocalRows().size(), 4u);
}

TEST_F(RemoteSession, RecordBlocksAndRangesOfARemoteCursor) {
  TDataDirectory& database = remote_.OpenDatabase("books", "", false, false);
  TDataCursor cursor(database);
  cursor.SetTableName("items");
  cursor.OpenCursor();
  std::vector<uint8_t> records(3 * size_t{RowSize()}, 0);
  std::vector<uint8_t> bookmarks(3 * size_t{cursor.GetBookmarkSize()}, 0);
  uint32_t count = 3;
  EXPECT_EQ(cursor.ReadFirstRecordBlock(count, records.data(), bookmarks.data()), kReadOK);
  ASSERT_EQ(count, 3u);
  // The first block holds ids 1 to 3; the third record starts at 2 * RowSize.
  EXPECT_EQ(IntField({records.begin() + 2 * RowSize(), records.end()}, kIdField), 3);
  count = 3;
  // Only ids 4 and 5 remain, so the read reports EOF and lowers count to 2.
  EXPECT_EQ(cursor.ReadNextRecordBlock(count, records.data(), bookmarks.data()), kReadEOF);
  EXPECT_EQ(count, 2u);

  const std::vector<uint8_t> low = Row(2, "", 0);
  const std::vector<uint8_t> high = Row(4, "", 0);
  // The bounds set only the id, and the range holds ids 2 to 4.
  cursor.SetRange(low.data(), 1, 0, high.data(), 1, 0);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{2, 3, 4}));
  cursor.ResetRange();
  EXPECT_EQ(Ids(cursor).size(), 5u);
  std::vector<uint8_t> located(RowSize(), 0);
  const std::vector<uint8_t> wanted = Row(0, "", 40);
  // Searching by qty alone, the value 40 is found on id 4.
  EXPECT_TRUE(cursor.Locate({kQtyField}, wanted.data(), false, 0, located.data()));
  EXPECT_EQ(IntField(located, kIdField), 4);
}

// A user without rights gets VORLEK_REMOTENOTAUTH from both a cursor append and a statement
// delete, and the table keeps its five rows.
TEST_F(RemoteSession, AUserWithoutTheRightGetsTheErrorAndNothingChanges) {
  TDataSession& reader = Engine().CreateSession();
  reader.SetSessionType(TSessionType::Remote);
  reader.SetServerVersion(kRemoteVersion);
  reader.SetRemoteLink(std::make_unique<TFrameClientLink>(LoggedIn("reader")));
  {
    TDataCursor cursor(reader.OpenDatabase("books", "", false, false));
    cursor.SetTableName("items");
    cursor.OpenCursor();
    std::vector<uint8_t> row = Row(9, "nine", 90);
    EXPECT_EQ(remote_test::ErrorCodeOf([&] { cursor.AppendRecord(row.data()); }), VORLEK_REMOTENOTAUTH);
    TQueryStatement statement(cursor.Directory());
    EXPECT_EQ(remote_test::ErrorCodeOf([&] {
                statement.Prepare("DELETE FROM items");
                TDataCursor* result = nullptr;
                std::string plan;
                statement.Execute(result, {}, {}, nullptr, false, plan);
              }),
              VORLEK_REMOTENOTAUTH);
  }
  Engine().FreeSession(&reader);
  EXPECT_EQ(LocalRows().size(), 5u);
}

}  // namespace
}  // namespace vorlek
