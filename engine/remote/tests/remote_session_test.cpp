// The engine's own remote cursor and remote statement against the server in
// process: the same operations on a remote session and on a local one give
// the same records.
#include <gtest/gtest.h>

#include "engine/remote/tests/frame_client_link.h"
#include "engine/remote/tests/remote_table_fixture.h"
#include "engine/sql/query_statement.h"

namespace vorlek {
namespace {

using remote_test::RemoteTableTest;
using remote_test::TFrameClientLink;

class RemoteSession : public RemoteTableTest {
 protected:
  RemoteSession() : remote_(Engine().CreateSession()) {
    remote_.SetSessionType(TSessionType::Remote);
    remote_.SetServerVersion(kRemoteVersion);
    remote_.SetRemoteLink(std::make_unique<TFrameClientLink>(LoggedIn()));
  }
  ~RemoteSession() override { Engine().FreeSession(&remote_); }

  // The ids of a cursor read forward from its start.
  std::vector<int32_t> Ids(TDataCursor& cursor) {
    cursor.SetToBegin();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    std::vector<int32_t> ids;
    while (cursor.GetNextRecord(record.data()) == kReadOK) ids.push_back(ReadInt32Value(record.data() + 25 + 1));
    return ids;
  }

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
  std::vector<uint8_t> key = Row(3, "", 0);
  ASSERT_TRUE(cursor.Find(key.data(), 0, 0, false, found.data()));
  EXPECT_EQ(IntField(found, kQtyField), 30);
  cursor.DeleteRecord(nullptr);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 4, 5, 9}));
  std::vector<std::pair<int32_t, int32_t>> expected = {{1, 10}, {2, 20}, {4, 40}, {5, 50}, {9, 90}};
  EXPECT_EQ(LocalRows(), expected);
}

TEST_F(RemoteSession, ARemoteStatementRunsASelectAndAnUpdate) {
  TDataDirectory& database = remote_.OpenDatabase("books", "", false, false);
  TQueryStatement statement(database);
  statement.Prepare("UPDATE items SET qty = qty + 1 WHERE id > 3");
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  EXPECT_EQ(statement.RowsAffected(), 2u);
  statement.Prepare("SELECT id, qty FROM items ORDER BY qty DESC");
  statement.Execute(result, {}, {}, nullptr, true, plan);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Ids(*result), (std::vector<int32_t>{5, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace vorlek
