// The record-block requests against a server over loopback frames: blocks
// read from every starting point give the rows of the table in order with
// the client's bookmarks, a re-read marks records that are gone, and the
// changing blocks check their rights and change the table.
#include <gtest/gtest.h>

#include "engine/remote/tests/remote_table_fixture.h"

namespace vorlek {
namespace {

using remote_test::ParamBytes;
using remote_test::ReadState;
using remote_test::RemoteTableTest;
using remote_test::TCursorStateItems;
using remote_test::TFrameClient;

// Fixture adding a reader for the replies of the block requests on top of the remote-table
// fixture, which supplies the login, cursor and row helpers used below.
class BlockRequests : public RemoteTableTest {
 protected:
  // One decoded block reply. When code is nonzero, ReadBlock returns at once, so status stays 0
  // and the three vectors stay empty. Otherwise ids holds the kIdField of each record in reply
  // order, and records and bookmarks hold the raw bytes as received.
  struct TBlockReply {
    TErrorCode code = 0;
    uint16_t status = 0;
    std::vector<int32_t> ids;
    std::vector<uint8_t> records;
    std::vector<uint8_t> bookmarks;
  };

  // Sends the request `code` with the parameters that `put` writes, then reads the reply in its
  // fixed order: status, cursor state, record count, record bytes, bookmark bytes. Reading them in
  // any other order would misparse every later item.
  TBlockReply ReadBlock(TFrameClient& client, uint16_t code, const std::function<void(TFrameWriter&)>& put) {
    TFrameReader reply = client.Call(code, put);
    TBlockReply block;
    block.code = reply.Code();
    // An error reply carries no block, so nothing more is read from it.
    if (block.code != 0) return block;
    block.status = reply.NextUInt16();
    // The cursor state is read only to step past it to the count.
    ReadState(reply);
    const uint32_t count = reply.NextUInt32();
    block.records = ParamBytes(reply);
    block.bookmarks = ParamBytes(reply);
    // Each record fills RowSize bytes and each bookmark 4 bytes, so a count of 3 must come with 3
    // * RowSize record bytes and 12 bookmark bytes.
    EXPECT_EQ(block.records.size(), size_t{count} * RowSize());
    EXPECT_EQ(block.bookmarks.size(), size_t{count} * 4);
    // Record i is the slice from i * RowSize up to (i + 1) * RowSize. Record 1 of a block of 3,
    // for example, spans RowSize to 2 * RowSize.
    for (uint32_t i = 0; i < count; ++i)
      block.ids.push_back(IntField({block.records.begin() + i * RowSize(), block.records.begin() + (i + 1) * RowSize()},
                                   kIdField));
    return block;
  }
};

TEST_F(BlockRequests, BlocksFromEveryStartingPointGiveTheRowsInOrder) {
  auto client = LoggedIn();
  const uint32_t cursor = OpenItems(*client);
  // Builds the parameters that the first, next, last and prior requests share: the cursor, then
  // how many records to read.
  auto counted = [&](uint32_t count) {
    return [=](TFrameWriter& w) {
      w.PutUInt32(cursor);
      w.PutUInt32(count);
    };
  };
  struct TCase {
    const char* what;
    uint16_t code;
    std::function<void(TFrameWriter&)> put;
    uint16_t status;
    std::vector<int32_t> ids;
  };
  // The cases run in order on one cursor, so each result depends on where the one before left it.
  // After the first 3, a next of 3 finds only 4 and 5 before the end and reports EOF. The prior
  // read of 5 runs into the start after three rows and reports BOF.
  const std::vector<TCase> cases = {
      {"first 3", REQUEST_READFIRSTRECORDBLOCK, counted(3), kReadOK, {1, 2, 3}},
      {"next 3", REQUEST_READNEXTRECORDBLOCK, counted(3), kReadEOF, {4, 5}},
      {"last 2", REQUEST_READLASTRECORDBLOCK, counted(2), kReadOK, {4, 5}},
      {"prior 5", REQUEST_READPRIORRECORDBLOCK, counted(5), kReadBOF, {1, 2, 3}},
      {"from record number 2", REQUEST_READABSOLUTERECORDBLOCK,
       [&](TFrameWriter& w) {
         w.PutUInt32(cursor);
         // The starting record number and the count are both 2, so the block holds rows 2 and 3.
         w.PutUInt32(2);
         w.PutUInt32(2);
       },
       kReadOK, {2, 3}},
      {"from the bookmark of record 3", REQUEST_READBOOKMARKRECORDBLOCK,
       [&](TFrameWriter& w) {
         w.PutUInt32(cursor);
         // The bookmark's size in bytes. It is 4, the size every bookmark in a block reply has;
         // the size-5 bookmark below is refused.
         w.PutUInt32(4);
         w.PutUInt32(3);  // the physical number of the third row
         w.PutBool(false);
         w.PutUInt32(2);
       },
       kReadOK, {3, 4}},
  };
  for (const TCase& c : cases) {
    const TBlockReply block = ReadBlock(*client, c.code, c.put);
    ASSERT_EQ(block.code, 0) << c.what;
    EXPECT_EQ(block.status, c.status) << c.what;
    EXPECT_EQ(block.ids, c.ids) << c.what;
  }

  // Oversized and misshapen blocks are refused.
  EXPECT_EQ(ReadBlock(*client, REQUEST_READNEXTRECORDBLOCK, counted(70000)).code, VORLEK_UNCOMPRESS);
  // A five-byte bookmark is refused with the same code as the oversized count of 70000 just above.
  EXPECT_EQ(ReadBlock(*client, REQUEST_READBOOKMARKRECORDBLOCK,
                      [&](TFrameWriter& w) {
                        w.PutUInt32(cursor);
                        w.PutUInt32(5);
                        w.PutParam("12345", 5);
                        w.PutBool(false);
                        w.PutUInt32(2);
                      })
                .code,
            VORLEK_UNCOMPRESS);
}

TEST_F(BlockRequests, ReReadMarksRecordsThatAreGone) {
  auto client = LoggedIn();
  const uint32_t cursor = OpenItems(*client);
  TBlockReply block = ReadBlock(*client, REQUEST_READFIRSTRECORDBLOCK, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutUInt32(3);
  });
  ASSERT_EQ(block.ids, (std::vector<int32_t>{1, 2, 3}));
  // Another cursor of the session deletes record 2.
  TCursorStateItems other_state;
  // A second cursor of the same session, so its deletion is what the first cursor's refresh has to
  // notice.
  const uint32_t other = OpenItems(*client, &other_state);
  TFrameReader found = client->Call(REQUEST_FIND, [&](TFrameWriter& w) {
    const std::vector<uint8_t> key = Row(2, "", 0);
    w.PutUInt32(other);
    PutPosition(w, other_state);
    w.PutParam(key.data(), static_cast<uint32_t>(key.size()));
    w.PutUInt16(0);
    w.PutUInt16(0);
    w.PutBool(false);
  });
  // The found flag comes first. The state that follows is kept because the delete must send the
  // position the find left.
  ASSERT_TRUE(found.NextBool());
  other_state = ReadState(found);
  TFrameReader deleted = client->Call(REQUEST_DELETERECORD, [&](TFrameWriter& w) {
    w.PutUInt32(other);
    PutPosition(w, other_state);
    w.PutBool(true);
  });
  ASSERT_EQ(deleted.Code(), 0);
  // Sends back the count, records and bookmarks exactly as the first read returned them.
  TFrameReader reply = client->Call(REQUEST_REFRESHRECORDBLOCK, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutUInt32(3);
    w.PutParam(block.records.data(), static_cast<uint32_t>(block.records.size()));
    w.PutParam(block.bookmarks.data(), static_cast<uint32_t>(block.bookmarks.size()));
  });
  ASSERT_EQ(reply.Code(), 0);
  ReadState(reply);
  const std::vector<uint8_t> records = ParamBytes(reply);
  // The reply keeps one RowSize slot for each record sent, the deleted one included.
  ASSERT_EQ(records.size(), size_t{3} * RowSize());
  EXPECT_EQ(records[0], 0);
  // A gone record's slot starts with 1, followed by a 4-byte status at offset RowSize + 1. Present
  // records start with 0.
  EXPECT_EQ(records[RowSize()], 1);
  EXPECT_EQ(ReadInt32Value(records.data() + RowSize() + 1), kReadRecordChanged);
  EXPECT_EQ(records[2 * RowSize()], 0);
}

TEST_F(BlockRequests, ChangingBlocksCheckTheirRightsAndChangeTheTable) {
  const auto before = LocalRows();
  auto reader = LoggedIn("reader");
  const uint32_t reader_cursor = OpenItems(*reader);
  const std::vector<uint8_t> rows = [&] {
    std::vector<uint8_t> bytes = Row(20, "twenty", 200);
    const std::vector<uint8_t> second = Row(21, "twenty-one", 210);
    bytes.insert(bytes.end(), second.begin(), second.end());
    return bytes;
  }();
  // Two zeroed 4-byte bookmarks, one for each of the two rows sent.
  const std::vector<uint8_t> no_bookmarks(8, 0);
  auto put_block = [&](uint32_t cursor) {
    // The cursor is captured by copy because it is a parameter of put_block, and the returned
    // lambda is called after put_block has returned.
    return [&, cursor](TFrameWriter& w) {
      w.PutUInt32(cursor);
      w.PutUInt32(2);
      w.PutParam(rows.data(), static_cast<uint32_t>(rows.size()));
      w.PutParam(no_bookmarks.data(), static_cast<uint32_t>(no_bookmarks.size()));
    };
  };
  // The "reader" login is refused every changing request with VORLEK_REMOTENOTAUTH, and the next
  // line checks that the table was left as it was.
  for (uint16_t code : {REQUEST_ADDRECORDBLOCK, REQUEST_UPDATERECORDBLOCK, REQUEST_DELETERECORDBLOCK})
    EXPECT_EQ(reader->Call(code, put_block(reader_cursor)).Code(), VORLEK_REMOTENOTAUTH) << code;
  EXPECT_EQ(LocalRows(), before);

  auto writer = LoggedIn();
  const uint32_t cursor = OpenItems(*writer);
  TFrameReader added = writer->Call(REQUEST_ADDRECORDBLOCK, put_block(cursor));
  ASSERT_EQ(added.Code(), 0);
  ReadState(added);
  EXPECT_EQ(added.NextUInt32(), 2u);
  const std::vector<uint8_t> stored = ParamBytes(added);
  const std::vector<uint8_t> bookmarks = ParamBytes(added);
  // Five rows before the add plus the two added gives 7.
  EXPECT_EQ(LocalRows().size(), 7u);

  // Delete both by the bookmarks and records the add gave back.
  TFrameReader deleted = writer->Call(REQUEST_DELETERECORDBLOCK, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutUInt32(2);
    // Passes the records and bookmarks the add returned, not the rows that were sent with zero
    // bookmarks, so the delete can find the new rows.
    w.PutParam(stored.data(), static_cast<uint32_t>(stored.size()));
    w.PutParam(bookmarks.data(), static_cast<uint32_t>(bookmarks.size()));
  });
  ASSERT_EQ(deleted.Code(), 0);
  // Removing both added rows brings the table back to the snapshot taken at the start.
  EXPECT_EQ(LocalRows(), before);
}

}  // namespace
}  // namespace vorlek
