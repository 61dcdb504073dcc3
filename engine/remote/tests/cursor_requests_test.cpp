// The cursor requests against a server over loopback frames: reading,
// editing, searching and ranges give what the same operations give on a
// local session; rights are checked per request; parameters that do not fit
// and handles that are not the session's get error replies while the server
// keeps serving.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "engine/remote/tests/remote_table_fixture.h"

namespace vorlek {
namespace {

using remote_test::ReadState;
using remote_test::RemoteTableTest;
using remote_test::ReadTableDescription;
using remote_test::TCursorStateItems;
using remote_test::TTableDescriptionItems;
using remote_test::TFrameClient;
using remote_test::ParamBytes;

// Helpers that build request frames for one cursor. Each one sends the caller's last position
// block, so the server acts from the position the client last saw rather than from wherever its
// own cursor stands.
class CursorRequests : public RemoteTableTest {
 protected:
  // Reads forward from the state's position to the end; the ids read.
  std::vector<int32_t> ReadForward(TFrameClient& client, uint32_t cursor, TCursorStateItems& state) {
    std::vector<int32_t> ids;
    // The guard caps the loop at 100 one-record reads, far above the five records these tests
    // read. A server that never reports the end then fails the test instead of hanging it.
    for (int guard = 0; guard < 100; ++guard) {
      // The trailing count of 1 asks for a single record per call, so each reply holds exactly one
      // status, state and record group.
      TFrameReader reply = client.Call(REQUEST_GETNEXTRECORD, [&](TFrameWriter& w) {
        w.PutUInt32(cursor);
        PutPosition(w, state);
        w.PutUInt32(1);
      });
      EXPECT_EQ(reply.Code(), 0);
      // The reply layout is a status word, a cursor state block and then the record parameter. A
      // read past the end still carries a state block and an empty record.
      const uint16_t status = reply.NextUInt16();
      // The state is replaced by every reply, the EOF one included, so after the loop it holds the
      // end-of-set flags that callers check.
      state = ReadState(reply);
      const std::span<const uint8_t> record = reply.NextParam();
      EXPECT_TRUE(reply.AtEnd());
      // Any status other than OK must be EOF with no record bytes. That is the only way the loop
      // ends early.
      if (status != kReadOK) {
        EXPECT_EQ(status, kReadEOF);
        EXPECT_TRUE(record.empty());
        break;
      }
      EXPECT_EQ(record.size(), RowSize());
      ids.push_back(IntField({record.begin(), record.end()}, kIdField));
    }
    return ids;
  }

  // Sends an edit of the record (append or modify) and returns the reply.
  TFrameReader Edit(TFrameClient& client, uint16_t code, uint32_t cursor, const TCursorStateItems& state,
                    const std::vector<uint8_t>& record) {
    // The frame layout is cursor, position block, record image, a row of booleans and then the
    // count of changed BLOBs that follow.
    return client.Call(code, [&](TFrameWriter& w) {
      w.PutUInt32(cursor);
      PutPosition(w, state);
      w.PutParam(record.data(), static_cast<uint32_t>(record.size()));
      // An append carries five booleans and a modify three; in both, the first two are true and
      // the rest false.
      const int flags = code == REQUEST_APPENDRECORD ? 5 : 3;
      for (int i = 0; i < flags; ++i) w.PutBool(code == REQUEST_APPENDRECORD ? i < 2 : i < 2);
      // With a count of zero no BLOB entries follow; the hostile-parameter test sends a count of 1
      // to show what the server does when one does.
      w.PutUInt32(0);  // no changed BLOBs
    });
  }

  // Positions by key. The reply starts with a found flag, then a state block, then the record
  // image.
  TFrameReader Find(TFrameClient& client, uint32_t cursor, const TCursorStateItems& state, int32_t id,
                    bool nearest) {
    // The key is a whole row image in which only the id is set; the name is empty and qty is zero.
    const std::vector<uint8_t> key = Row(id, "", 0);
    return client.Call(REQUEST_FIND, [&](TFrameWriter& w) {
      w.PutUInt32(cursor);
      PutPosition(w, state);
      w.PutParam(key.data(), static_cast<uint32_t>(key.size()));
      w.PutUInt16(0);
      w.PutUInt16(0);
      // With nearest set, a missing key leaves the cursor on the next record instead of on
      // nothing.
      w.PutBool(nearest);
    });
  }
};

TEST_F(CursorRequests, ReadingToTheEndMatchesTheLocalCursorAndEndsWithStatusEOF) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);
  // The fixture table holds five records when it is opened.
  EXPECT_EQ(state.record_count, 5u);
  // A second cursor of the session on the table gets the same description.
  TCursorStateItems second_state;
  TTableDescriptionItems description;
  // A second open on the same session must get the same description and record count as the first.
  OpenItems(*client, &second_state, &description);
  EXPECT_EQ(description.fields.size(), 3u);
  EXPECT_EQ(second_state.record_count, 5u);
  // A client cursor knows no index yet: its bookmark is the physical number.
  EXPECT_EQ(state.bookmark.size(), 4u);
  std::vector<int32_t> expected;
  // The expected ids come from the local session's own read of the table, so the remote read must
  // match both the order and the count.
  for (const auto& row : LocalRows()) expected.push_back(row.first);
  // ReadForward leaves `state` holding the EOF reply, which is the position used for the step back
  // below.
  EXPECT_EQ(ReadForward(*client, cursor, state), expected);
  // Past the end: result 0, status 8706 and the end-of-set flag.
  EXPECT_TRUE(state.eof);
  EXPECT_FALSE(state.bof);

  // Backwards from the end, one step: the last record.
  TFrameReader prior = client->Call(REQUEST_GETPRIORRECORD, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
    w.PutUInt32(1);
  });
  ASSERT_EQ(prior.Code(), 0);
  EXPECT_EQ(prior.NextUInt16(), kReadOK);
  // The state block must be read off to reach the record parameter behind it.
  ReadState(prior);
  const std::span<const uint8_t> last = prior.NextParam();
  EXPECT_EQ(IntField({last.begin(), last.end()}, kIdField), 5);
}

// The open reply describes the table as its files do: the kind and
// read-only bytes, the three headers, every field descriptor, the primary
// and each secondary index descriptor and the text-index descriptor.
TEST_F(CursorRequests, TheOpenReplyDescribesTheTableAsItsFilesDo) {
  TIndexDesc by_name;
  by_name.name = "ByName";
  by_name.key_field_count = 1;
  by_name.key_field_numbers[0] = kNameField;
  // Adding an index needs an exclusive open. The local cursor is therefore closed, reopened
  // exclusively, given the index, then reopened non-exclusively before the client opens the table.
  local_cursor_->CloseCursor();
  local_cursor_->SetExclusive(true);
  local_cursor_->OpenCursor();
  local_cursor_->AddSecondaryIndex(by_name, false);
  local_cursor_->CloseCursor();
  local_cursor_->SetExclusive(false);
  local_cursor_->OpenCursor();

  auto client = LoggedIn();
  TTableDescriptionItems description;
  // The state is not wanted here, only the description.
  OpenItems(*client, nullptr, &description);
  EXPECT_EQ(description.kind_flag, 1);
  EXPECT_FALSE(description.read_only);
  EXPECT_EQ(description.description, "");
  ASSERT_EQ(description.data_header.size(), kTableHeaderSize);
  const TTableFileHeader::TImage local_header = local_cursor_->Table().GetDataHeader();
  // Only the record count, record size and field count words of the data header are compared with
  // the local file header.
  for (uint32_t offset : {kDataHeaderRecordCountOffset, kDataHeaderRecordSizeOffset, kDataHeaderFieldCountOffset})
    EXPECT_EQ(ReadInt32Value(description.data_header.data() + offset), ReadInt32Value(local_header.data() + offset))
        << "offset " << offset;
  ASSERT_EQ(description.fields.size(), 3u);
  // Field positions are 1-based while the description's field list is 0-based.
  for (uint16_t position = 1; position <= 3; ++position) {
    // The expected image is written into a zero-filled buffer, so any unused bytes must also be
    // zero in the reply.
    std::vector<uint8_t> expected(kFieldDescSize, 0);
    WriteFieldDescImage(*local_cursor_->Table().GetFieldDescriptor(position), expected.data());
    EXPECT_EQ(description.fields[position - 1], expected) << "field " << position;
  }
  ASSERT_EQ(description.index_header.size(), kTableHeaderSize);
  // The secondary count is 1, for ByName alone.
  EXPECT_EQ(description.index_header[kIndexSecondaryCountOffset], 1);
  // Primary, ByName, then the text-index slot.
  ASSERT_EQ(description.indexes.size(), 3u);
  // The reply lists the indexes in this slot order, with ByName in slot 1.
  const uint8_t slots[] = {kPrimaryIndexSlot, 1, kTextIndexSlot};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> expected(kIndexDescSize, 0);
    WriteIndexDesc(local_cursor_->Table().GetIndexDefinition(slots[i]), expected.data());
    EXPECT_EQ(description.indexes[i], expected) << "slot " << int{slots[i]};
  }
  EXPECT_EQ(ReadIndexDesc(description.indexes[1].data()).name, "ByName");
  // No BLOB field: the BLOB header is all zero.
  EXPECT_EQ(description.blob_header, std::vector<uint8_t>(kTableHeaderSize, 0));
}

TEST_F(CursorRequests, ReadAheadSendsOneGroupPerRecordAndStopsAtTheEnd) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);
  // Asking for 3 records in one call returns three status, state and record groups back to back in
  // a single reply.
  TFrameReader reply = client->Call(REQUEST_GETNEXTRECORD, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
    w.PutUInt32(3);
  });
  ASSERT_EQ(reply.Code(), 0);
  TCursorStateItems first_state;
  for (int32_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(reply.NextUInt16(), kReadOK);
    const TCursorStateItems group_state = ReadState(reply);
    // The first group's state is kept, as a client that has consumed only record 1 would keep it.
    if (id == 1) first_state = group_state;
    const std::span<const uint8_t> record = reply.NextParam();
    EXPECT_EQ(IntField({record.begin(), record.end()}, kIdField), id);
  }
  EXPECT_TRUE(reply.AtEnd());

  // The client has only taken the first record: its position block brings
  // the server's cursor back, and the rest of the table follows record 1.
  state = first_state;
  TFrameReader ahead = client->Call(REQUEST_GETNEXTRECORD, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
    // Asking for 10 from record 1 leaves only records 2 to 5, so the reply holds four OK groups
    // and then one EOF group, and nothing follows the EOF.
    w.PutUInt32(10);
  });
  int groups = 0;
  uint16_t status = kReadOK;
  // Groups are read until the frame ends, so `status` finishes as the last group's status.
  while (!ahead.AtEnd()) {
    status = ahead.NextUInt16();
    ReadState(ahead);
    ahead.NextParam();
    ++groups;
  }
  EXPECT_EQ(groups, 5);  // records 2..5 and the end
  EXPECT_EQ(status, kReadEOF);
}

TEST_F(CursorRequests, AppendModifyAndDeleteChangeTheTableAsTheLocalSessionSeesIt) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);

  // Appends id 9 with qty 90, which takes the record count from 5 to 6.
  TFrameReader appended = Edit(*client, REQUEST_APPENDRECORD, cursor, state, Row(9, "nine", 90));
  ASSERT_EQ(appended.Code(), 0);
  state = ReadState(appended);
  EXPECT_EQ(state.record_count, 6u);

  // Find 3, read it for editing, modify it.
  TFrameReader found = Find(*client, cursor, state, 3, false);
  ASSERT_EQ(found.Code(), 0);
  EXPECT_TRUE(found.NextBool());
  state = ReadState(found);
  // The image of record 3 returned by the exact find.
  std::vector<uint8_t> record = ParamBytes(found);
  ASSERT_EQ(record.size(), RowSize());
  TFrameReader current = client->Call(REQUEST_GETCURRECORD, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
    w.PutParam(record.data(), static_cast<uint32_t>(record.size()));
    // The record buffer goes out with the flag set, and the reply carries status, state and a
    // fresh image that replaces `record`.
    w.PutBool(true);
  });
  ASSERT_EQ(current.Code(), 0);
  EXPECT_EQ(current.NextUInt16(), kReadOK);
  state = ReadState(current);
  record = ParamBytes(current);
  const int32_t qty = 333;
  // The local cursor is used only to write qty 333 into this byte image; the change reaches the
  // table through the remote modify below.
  local_cursor_->PutField(kQtyField, record.data(), false, true, &qty);
  TFrameReader modified = Edit(*client, REQUEST_MODIFYRECORD, cursor, state, record);
  ASSERT_EQ(modified.Code(), 0);
  state = ReadState(modified);

  // Delete 1: position on it, then delete by position.
  TFrameReader one = Find(*client, cursor, state, 1, false);
  // The find must succeed, so that the position block sent with the delete names record 1.
  ASSERT_TRUE(one.NextBool());
  state = ReadState(one);
  TFrameReader deleted = client->Call(REQUEST_DELETERECORD, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
    w.PutBool(true);
  });
  ASSERT_EQ(deleted.Code(), 0);
  state = ReadState(deleted);
  // Six records less the deleted one leaves 5.
  EXPECT_EQ(state.record_count, 5u);

  TFrameReader flushed = client->Call(REQUEST_FLUSHBUFFERS, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    // The five flags are all true. The flush comes before LocalRows reads the table through the
    // local session.
    for (int i = 0; i < 5; ++i) w.PutBool(true);
  });
  ASSERT_EQ(flushed.Code(), 0);
  // Record 1 is gone, record 3 now has qty 333 and record 9 is appended; the rest are unchanged.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{2, 20}, {3, 333}, {4, 40}, {5, 50}, {9, 90}};
  EXPECT_EQ(LocalRows(), expected);
}

TEST_F(CursorRequests, FindLocateAndRangesAnswerAsTheLocalCursor) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);

  // A nearest find of a missing key stands on the next record.
  TFrameReader nearest = Find(*client, cursor, state, 0, true);
  EXPECT_FALSE(nearest.NextBool());
  state = ReadState(nearest);
  std::vector<uint8_t> record = ParamBytes(nearest);
  EXPECT_EQ(IntField(record, kIdField), 1);
  // An exact find of a missing key finds nothing and sends no record.
  TFrameReader missing = Find(*client, cursor, state, 7, false);
  EXPECT_FALSE(missing.NextBool());
  ReadState(missing);
  EXPECT_TRUE(missing.NextParam().empty());

  // Locate on qty (not indexed).
  auto locate = [&](uint16_t count, int32_t qty) {
    std::vector<uint8_t> key = Row(0, "", qty);
    return client->Call(REQUEST_LOCATE, [&](TFrameWriter& w) {
      w.PutUInt32(cursor);
      PutPosition(w, state);
      w.PutUInt16(count);
      uint8_t numbers[256] = {};
      // Writing stops at 128 entries, so a count of 129 cannot run past the 256-byte array while
      // the frame still claims 129 fields.
      for (uint16_t i = 0; i < count && i < 128; ++i) WriteUInt16Value(numbers + 2 * i, kQtyField);
      w.PutParam(numbers, sizeof numbers);
      w.PutParam(key.data(), static_cast<uint32_t>(key.size()));
      w.PutBool(false);
      w.PutUInt16(0);
      w.PutBool(true);
    });
  };
  // Qty 40 belongs to record 4 in the fixture data.
  TFrameReader located = locate(1, 40);
  ASSERT_EQ(located.Code(), 0);
  EXPECT_TRUE(located.NextBool());
  state = ReadState(located);
  record = ParamBytes(located);
  EXPECT_EQ(IntField(record, kIdField), 4);
  std::vector<uint8_t> local_result(RowSize(), 0);
  std::vector<uint8_t> local_key = Row(0, "", 40);
  // The same locate is run on the local cursor, and its record image must be byte-for-byte equal
  // to the remote one.
  EXPECT_TRUE(local_cursor_->Locate({kQtyField}, local_key.data(), false, 0, local_result.data()));
  EXPECT_EQ(local_result, record);
  // Field counts outside 1..128 are refused before anything runs.
  EXPECT_EQ(locate(0, 40).Code(), VORLEK_UNCOMPRESS);
  EXPECT_EQ(locate(129, 40).Code(), VORLEK_UNCOMPRESS);

  // A range 2..4, read through; then reset.
  const std::vector<uint8_t> low = Row(2, "", 0);
  const std::vector<uint8_t> high = Row(4, "", 0);
  TFrameReader ranged = client->Call(REQUEST_SETRANGE, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
    w.PutParam(low.data(), static_cast<uint32_t>(low.size()));
    w.PutUInt16(1);
    w.PutUInt16(0);
    w.PutParam(high.data(), static_cast<uint32_t>(high.size()));
    w.PutUInt16(1);
    w.PutUInt16(0);
  });
  ASSERT_EQ(ranged.Code(), 0);
  state = ReadState(ranged);
  // Both bounds are inclusive: ids 2, 3 and 4 give a count of 3.
  EXPECT_EQ(state.record_count, 3u);
  // Reading from the range's state yields only the in-range records and then EOF.
  EXPECT_EQ(ReadForward(*client, cursor, state), (std::vector<int32_t>{2, 3, 4}));
  TFrameReader reset = client->Call(REQUEST_RESETRANGE, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
  });
  ASSERT_EQ(reset.Code(), 0);
  state = ReadState(reset);
  // After the reset the count is back to the whole table's 5.
  EXPECT_EQ(state.record_count, 5u);
}

TEST_F(CursorRequests, EditsNeedTheirRightAndChangeNothingWithout) {
  // The "reader" user holds no edit right in this fixture, so each edit below must be refused.
  auto client = LoggedIn("reader");
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);
  TFrameReader found = Find(*client, cursor, state, 2, false);
  ASSERT_TRUE(found.NextBool());
  state = ReadState(found);
  const std::vector<uint8_t> record = ParamBytes(found);
  // A snapshot of the table, taken to prove afterwards that the refused edits changed nothing.
  const auto before = LocalRows();

  struct TCase {
    uint16_t code;
  };
  for (const TCase& c : {TCase{REQUEST_APPENDRECORD}, TCase{REQUEST_MODIFYRECORD}, TCase{REQUEST_DELETERECORD}}) {
    // A delete has no record parameter and is built inline. An append sends a new row with id 8,
    // and a modify resends record 2 unchanged.
    TFrameReader reply = c.code == REQUEST_DELETERECORD
                             ? client->Call(c.code,
                                            [&](TFrameWriter& w) {
                                              w.PutUInt32(cursor);
                                              PutPosition(w, state);
                                              w.PutBool(true);
                                            })
                             : Edit(*client, c.code, cursor, state, c.code == REQUEST_APPENDRECORD ? Row(8, "x", 1) : record);
    // Every edit kind gets the not-authorised code, and the case's request code is printed if it
    // fails.
    EXPECT_EQ(reply.Code(), VORLEK_REMOTENOTAUTH) << c.code;
  }
  EXPECT_EQ(LocalRows(), before);
}

TEST_F(CursorRequests, HostileParametersGetErrorRepliesAndTheServerKeepsServing) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);
  // The record and bookmark buffers are each one byte off the size the server works with.
  const std::vector<uint8_t> short_record(RowSize() - 1, 0);
  const std::vector<uint8_t> long_record(RowSize() + 1, 0);
  const std::vector<uint8_t> long_bookmark(state.bookmark.size() + 1, 0);

  struct TCase {
    const char* what;
    uint16_t code;
    std::function<void(TFrameWriter&)> put;
    TErrorCode expected;
  };
  const std::vector<TCase> cases = {
      {"short record", REQUEST_APPENDRECORD,
       [&](TFrameWriter& w) {
         w.PutUInt32(cursor);
         PutPosition(w, state);
         // The frame stops after a record one byte too short, with no flags and no BLOB count
         // behind it.
         w.PutParam(short_record.data(), static_cast<uint32_t>(short_record.size()));
       },
       VORLEK_UNCOMPRESS},
      {"long record", REQUEST_FIND,
       [&](TFrameWriter& w) {
         w.PutUInt32(cursor);
         PutPosition(w, state);
         w.PutParam(long_record.data(), static_cast<uint32_t>(long_record.size()));
       },
       VORLEK_UNCOMPRESS},
      {"long bookmark", REQUEST_SETTOBOOKMARK,
       [&](TFrameWriter& w) {
         w.PutUInt32(cursor);
         // The bookmark is one byte longer than the one the server handed out.
         w.PutParam(long_bookmark.data(), static_cast<uint32_t>(long_bookmark.size()));
         w.PutBool(true);
         w.PutBool(false);
       },
       VORLEK_UNCOMPRESS},
      {"long position bookmark", REQUEST_REFRESH,
       [&](TFrameWriter& w) {
         w.PutUInt32(cursor);
         // The position block is written by hand here so that it can carry the over-long bookmark.
         w.PutParam(long_bookmark.data(), static_cast<uint32_t>(long_bookmark.size()));
         w.PutBool(false);
         w.PutBool(false);
       },
       VORLEK_UNCOMPRESS},
      {"missing parameters", REQUEST_GETNEXTRECORD, [&](TFrameWriter& w) { w.PutUInt32(cursor); }, VORLEK_UNCOMPRESS},
      {"changed BLOBs never handed out", REQUEST_APPENDRECORD,
       [&](TFrameWriter& w) {
         const std::vector<uint8_t> record = Row(12, "x", 1);
         w.PutUInt32(cursor);
         PutPosition(w, state);
         w.PutParam(record.data(), static_cast<uint32_t>(record.size()));
         for (int i = 0; i < 5; ++i) w.PutBool(false);
         // Claims one changed BLOB under a handle the server never issued, which gets an
         // invalid-request reply rather than a size error.
         w.PutUInt32(1);
         w.PutUInt32(0x1234);
         w.PutBool(false);
         w.PutUInt32(0);
       },
       VORLEK_REMOTEINVREQUEST},
      {"made-up cursor", REQUEST_SETTOBEGIN, [&](TFrameWriter& w) { w.PutUInt32(cursor ^ 0x5A5A5A5A); },
       VORLEK_REMOTEINVREQUEST},
  };
  // Each case is sent on the same connection, one after another, so a case that broke the
  // connection would fail every case after it.
  for (const TCase& c : cases) EXPECT_EQ(client->Call(c.code, c.put).Code(), c.expected) << c.what;

  // A cursor of another session is not found in this one.
  auto other = LoggedIn();
  // The other session opens its own cursor, whose handle means nothing on `client`'s session.
  const uint32_t foreign = OpenItems(*other);
  EXPECT_EQ(client->Call(REQUEST_SETTOBEGIN, [&](TFrameWriter& w) { w.PutUInt32(foreign); }).Code(),
            VORLEK_REMOTEINVREQUEST);
  // A freed cursor is gone.
  EXPECT_EQ(other->Call(REQUEST_FREECURSOR, [&](TFrameWriter& w) { w.PutUInt32(foreign); }).Code(), 0);
  EXPECT_EQ(other->Call(REQUEST_SETTOBEGIN, [&](TFrameWriter& w) { w.PutUInt32(foreign); }).Code(),
            VORLEK_REMOTEINVREQUEST);

  // Nothing changed and the connection still serves.
  EXPECT_EQ(LocalRows().size(), 5u);
  // A table-size request on the original cursor still succeeds, showing that the error replies
  // left both the connection and the cursor usable.
  TFrameReader size = client->Call(REQUEST_TABLESIZE, [&](TFrameWriter& w) { w.PutUInt32(cursor); });
  ASSERT_EQ(size.Code(), 0);
  EXPECT_GT(size.NextInt64(), 0);
}

TEST_F(CursorRequests, PositionBlockWithTheServersOwnBookmarkMovesNothing) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);
  // Stands on record 4, so the position block holds the bookmark the server itself issued.
  TFrameReader found = Find(*client, cursor, state, 4, false);
  ASSERT_TRUE(found.NextBool());
  state = ReadState(found);
  TFrameReader refreshed = client->Call(REQUEST_REFRESH, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
  });
  ASSERT_EQ(refreshed.Code(), 0);
  const TCursorStateItems after = ReadState(refreshed);
  // Re-seating on the server's own bookmark leaves both the bookmark and the record position as
  // they were.
  EXPECT_EQ(after.bookmark, state.bookmark);
  EXPECT_EQ(after.record_position, state.record_position);
}

TEST_F(CursorRequests, NamingAnIndexMakesBookmarksItsKeys) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);
  TFrameReader found = Find(*client, cursor, state, 3, false);
  ASSERT_TRUE(found.NextBool());
  state = ReadState(found);
  // Before any index is named, the bookmark is the 4-byte form checked in the first test.
  ASSERT_EQ(state.bookmark.size(), 4u);
  TFrameReader named = client->Call(REQUEST_SETINDEXNAME, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
    w.PutText("");
  });
  ASSERT_EQ(named.Code(), 0);
  state = ReadState(named);
  // Sized by the local cursor's bookmark size, so a length mismatch with the remote bookmark also
  // fails the comparison.
  std::vector<uint8_t> local_key(local_cursor_->GetBookmarkSize(), 0);
  const std::vector<uint8_t> row = Row(3, "", 0);
  local_cursor_->BuildKey(row.data(), local_key.data());
  // After SETINDEXNAME, the bookmark equals the key the local cursor builds from row 3.
  EXPECT_EQ(state.bookmark, local_key);

  // A key bookmark of record 5 moves there; one byte short is refused.
  std::vector<uint8_t> five(local_key.size(), 0);
  const std::vector<uint8_t> row5 = Row(5, "", 0);
  local_cursor_->BuildKey(row5.data(), five.data());
  TFrameReader moved = client->Call(REQUEST_SETTOBOOKMARK, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutParam(five.data(), static_cast<uint32_t>(five.size()));
    w.PutBool(false);
    w.PutBool(false);
  });
  ASSERT_EQ(moved.Code(), 0);
  EXPECT_TRUE(moved.NextBool());
  // The state after the move carries record 5's key as its bookmark.
  EXPECT_EQ(ReadState(moved).bookmark, five);
  EXPECT_EQ(client
                ->Call(REQUEST_SETTOBOOKMARK,
                       [&](TFrameWriter& w) {
                         w.PutUInt32(cursor);
                         // One byte short of the key size is refused with the size error.
                         w.PutParam(five.data(), static_cast<uint32_t>(five.size() - 1));
                         w.PutBool(false);
                         w.PutBool(false);
                       })
                .Code(),
            VORLEK_UNCOMPRESS);
}

TEST_F(CursorRequests, ServerNameDescriptionAndClock) {
  auto client = LoggedIn();
  EXPECT_EQ(client->Call(REQUEST_GETSERVERNAME).NextText(), "Shelf");
  EXPECT_EQ(client->Call(REQUEST_GETSERVERDESC).NextText(), "The test server");
  // Both times come as day-based doubles, so their difference times 86400 gives the local offset
  // in seconds.
  const double local = client->Call(REQUEST_GETDATETIME).NextDouble();
  const double utc = client->Call(REQUEST_GETUTCDATETIME).NextDouble();
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  // Compared with the C library's UTC offset within 5 seconds; a zone two hours east, for example,
  // gives 2 × 3600 = 7200.
  EXPECT_NEAR((local - utc) * 86400.0, static_cast<double>(parts.tm_gmtoff), 5.0);
}

}  // namespace
}  // namespace vorlek
