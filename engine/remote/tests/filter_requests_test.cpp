// The filter requests against a server over loopback frames: a condition in
// stream form filters the server's cursor as it filters a local one, a
// callback filter asks the client about every record, and dropped filters,
// foreign handles, malformed streams and conditions on unknown columns get
// error replies.
#include <gtest/gtest.h>

#include <optional>

#include "engine/cursor/filter.h"
#include "engine/expr/exp_stream.h"
#include "engine/expr/exp_tree.h"
#include "engine/remote/tests/remote_table_fixture.h"

namespace vorlek {
namespace {

using remote_test::ParamBytes;
using remote_test::ReadState;
using remote_test::RemoteTableTest;
using remote_test::TCursorStateItems;
using remote_test::TFrameClient;

// Fixture whose stream helpers build their conditions on the local cursor, so a stream carries the
// typing a local filter gives it; the frame helpers then address the server's cursor by the handle
// OpenItems returned.
class FilterRequests : public RemoteTableTest {
 protected:
  // The stream a client sends for the condition: the prepared tree of a
  // local cursor's filter.
  std::vector<uint8_t> ConditionStream(const std::string& text) {
    TDataCursor::TFilterSource source;
    source.text = text;
    TFilter* filter = local_cursor_->AddFilter(source);
    std::vector<uint8_t> stream;
    // The stream is written while the filter still holds its expression, and the filter is dropped
    // after, so the local cursor keeps no extra filter between calls.
    WriteExpressionToStream(filter->Expression(), stream);
    local_cursor_->DropFilter(filter);
    return stream;
  }

  // The stream of the prepared condition under nots NOT nodes.
  std::vector<uint8_t> ConditionStreamUnderNots(const std::string& text, size_t nots) {
    TDataCursor::TFilterSource source;
    source.text = text;
    TFilter* filter = local_cursor_->AddFilter(source);
    // A copy is taken before the drop, so the NOT chain can be built on a tree that outlives the
    // filter.
    TExpToken* tree = CopyExpression(filter->Expression());
    local_cursor_->DropFilter(filter);
    // Each pass puts a new NOT on top: the old root becomes its left child and points back to it.
    // With nots = 2 the tree is NOT(NOT(qty > 20)); an even count keeps the condition's meaning,
    // an odd one inverts it.
    for (size_t i = 0; i < nots; ++i) {
      auto* node = new TExpToken();
      node->token_class = TExpTokenClass::Unary;
      node->code = TExpOperator::Not;
      node->text = "NOT";
      node->data_type = kFieldTypeBoolean;
      node->data_size = 1;
      node->left = tree;
      tree->parent = node;
      tree = node;
    }
    std::vector<uint8_t> stream;
    WriteExpressionToStream(tree, stream);
    FreeExpression(tree);
    return stream;
  }

  // On success the reply carries the new filter's handle followed by one byte the tests skip.
  TFrameReader AddExprFilter(TFrameClient& client, uint32_t cursor, const std::vector<uint8_t>& stream) {
    return client.Call(REQUEST_ADDEXPRFILTER, [&](TFrameWriter& w) {
      w.PutUInt32(cursor);
      w.PutParam(stream.data(), static_cast<uint32_t>(stream.size()));
      w.PutBool(true);
      w.PutBool(false);
      w.PutBool(true);
    });
  }

  // Serves activate, deactivate and drop alike: cursor handle, the client's last known position,
  // then the filter handle.
  TFrameReader FilterCall(TFrameClient& client, uint16_t code, uint32_t cursor, const TCursorStateItems& state,
                          uint32_t filter) {
    return client.Call(code, [&](TFrameWriter& w) {
      w.PutUInt32(cursor);
      PutPosition(w, state);
      w.PutUInt32(filter);
    });
  }

  std::vector<int32_t> ReadAll(TFrameClient& client, uint32_t cursor) {
    TFrameReader block = client.Call(REQUEST_READFIRSTRECORDBLOCK, [&](TFrameWriter& w) {
      w.PutUInt32(cursor);
      w.PutUInt32(10);
    });
    EXPECT_EQ(block.Code(), 0);
    // A reply here holds a 16-bit field, the cursor state, the record count and the packed
    // records, in that order; the first two are read only to get past them.
    block.NextUInt16();
    ReadState(block);
    const uint32_t count = block.NextUInt32();
    const std::vector<uint8_t> records = ParamBytes(block);
    std::vector<int32_t> ids;
    // Record i is the slice from i * RowSize() to (i + 1) * RowSize(); with count 3 that is three
    // consecutive row-sized slices, each read for its id.
    for (uint32_t i = 0; i < count; ++i)
      ids.push_back(IntField({records.begin() + i * RowSize(), records.begin() + (i + 1) * RowSize()}, kIdField));
    return ids;
  }
};

// Five items, of which ids 3, 4 and 5 have qty over 20.
TEST_F(FilterRequests, AConditionFiltersTheServersCursorAsALocalOne) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);
  TFrameReader added = AddExprFilter(*client, cursor, ConditionStream("qty > 20"));
  ASSERT_EQ(added.Code(), 0);
  const uint32_t filter = added.NextUInt32();
  added.NextUInt8();
  TFrameReader activated = FilterCall(*client, REQUEST_ACTIVATEFILTER, cursor, state, filter);
  ASSERT_EQ(activated.Code(), 0);
  // The state is taken from every reply because the next call sends the position back to the
  // server.
  state = ReadState(activated);
  EXPECT_EQ(state.record_count, 3u);
  activated.NextDouble();  // the build time
  // After the state and the build time the activation reply holds nothing more.
  EXPECT_TRUE(activated.AtEnd());
  EXPECT_EQ(ReadAll(*client, cursor), (std::vector<int32_t>{3, 4, 5}));

  TFrameReader deactivated = FilterCall(*client, REQUEST_DEACTIVATEFILTER, cursor, state, filter);
  ASSERT_EQ(deactivated.Code(), 0);
  state = ReadState(deactivated);
  EXPECT_EQ(state.record_count, 5u);
  ASSERT_EQ(FilterCall(*client, REQUEST_DROPFILTER, cursor, state, filter).Code(), 0);
  // A dropped filter is gone.
  EXPECT_EQ(FilterCall(*client, REQUEST_ACTIVATEFILTER, cursor, state, filter).Code(), VORLEK_REMOTEINVREQUEST);
}

TEST_F(FilterRequests, MalformedStreamsUnknownColumnsAndForeignFiltersAreRefused) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);
  std::vector<uint8_t> garbage = ConditionStream("qty > 20");
  // Halving the stream cuts it mid-expression; both the truncated and the empty stream are refused
  // as undecodable.
  garbage.resize(garbage.size() / 2);
  EXPECT_EQ(AddExprFilter(*client, cursor, garbage).Code(), VORLEK_UNCOMPRESS);
  EXPECT_EQ(AddExprFilter(*client, cursor, {}).Code(), VORLEK_UNCOMPRESS);

  // A condition on a column this table lacks (written against another
  // table's fields) is typed again on the server and refused.
  {
    // The block ends the exclusive creating cursor before the new table is opened again.
    TDataCursor creator(*local_);
    TTableDefinition definition;
    definition.fields = {testing::DeclaredField(1, "other", kFieldTypeInteger)};
    creator.SetTableName("others");
    creator.SetExclusive(true);
    creator.CreateTable(definition, true);
  }
  TDataCursor others(*local_);
  others.SetTableName("others");
  others.OpenCursor();
  TDataCursor::TFilterSource source;
  source.text = "other > 1";
  std::vector<uint8_t> stream;
  // The stream is typed against "others", whose only field is absent from the items table the
  // server's cursor reads.
  WriteExpressionToStream(others.AddFilter(source)->Expression(), stream);
  EXPECT_EQ(AddExprFilter(*client, cursor, stream).Code(), VORLEK_INVALIDFILTER);

  // A condition deeper than a filter takes is refused before the server
  // walks it; the deepest one it takes filters as the plain condition.
  EXPECT_EQ(AddExprFilter(*client, cursor, ConditionStreamUnderNots("qty > 20", 36000)).Code(),
            VORLEK_INVALIDFILTER);
  // The two counts bracket the limit: one NOT more than the deepest accepted chain is already
  // refused.
  EXPECT_EQ(AddExprFilter(*client, cursor, ConditionStreamUnderNots("qty > 20", kMaxFilterConditionDepth - 1)).Code(),
            VORLEK_INVALIDFILTER);
  {
    TFrameReader deepest = AddExprFilter(*client, cursor, ConditionStreamUnderNots("qty > 20", kMaxFilterConditionDepth - 2));
    ASSERT_EQ(deepest.Code(), 0);
    const uint32_t filter = deepest.NextUInt32();
    deepest.NextUInt8();
    TFrameReader activated = FilterCall(*client, REQUEST_ACTIVATEFILTER, cursor, state, filter);
    ASSERT_EQ(activated.Code(), 0);
    state = ReadState(activated);
    EXPECT_EQ(ReadAll(*client, cursor), (std::vector<int32_t>{3, 4, 5}));
    // Deactivating and dropping leaves the cursor unfiltered, which the foreign-filter check below
    // relies on.
    TFrameReader deactivated = FilterCall(*client, REQUEST_DEACTIVATEFILTER, cursor, state, filter);
    ASSERT_EQ(deactivated.Code(), 0);
    state = ReadState(deactivated);
    ASSERT_EQ(FilterCall(*client, REQUEST_DROPFILTER, cursor, state, filter).Code(), 0);
  }

  // A filter of another cursor is not this cursor's.
  TCursorStateItems second_state;
  // A second cursor on the same table, opened over the same client.
  const uint32_t second = OpenItems(*client, &second_state);
  TFrameReader added = AddExprFilter(*client, second, ConditionStream("qty > 20"));
  ASSERT_EQ(added.Code(), 0);
  const uint32_t foreign = added.NextUInt32();
  EXPECT_EQ(FilterCall(*client, REQUEST_ACTIVATEFILTER, cursor, state, foreign).Code(), VORLEK_REMOTEINVREQUEST);
  // All five records still come back, so the refused activation left no filter on the cursor.
  EXPECT_EQ(ReadAll(*client, cursor).size(), 5u);
}

TEST_F(FilterRequests, ACallbackFilterAsksTheClientAboutEachRecord) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenItems(*client, &state);
  TFrameReader added = client->Call(REQUEST_ADDCALLBACKFILTER, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutBool(false);
    w.PutBool(true);
  });
  ASSERT_EQ(added.Code(), 0);
  const uint32_t filter = added.NextUInt32();
  // Sent without waiting, because the server answers with callback frames before the activation's
  // own reply; the loop below drives that exchange.
  client->Send(REQUEST_ACTIVATEFILTER, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
    w.PutUInt32(filter);
  });
  // Odd ids pass. While the server waits for the first answer, the
  // requests that would free or close what the activation uses are refused,
  // and others are served.
  bool nested_tried = false;
  int asked = 0;
  std::optional<TFrameReader> reply;
  for (;;) {
    reply = client->Receive();
    ASSERT_TRUE(reply.has_value());
    // The first frame that is not a callback is the activation's reply.
    if (reply->Code() != VORLEK_REMOTECALLBACK) break;
    // A callback frame holds its kind, the record's bytes and a 32-bit field skipped here.
    EXPECT_EQ(reply->NextUInt16(), static_cast<uint16_t>(TCallbackKind::Filter));
    const std::vector<uint8_t> record = ParamBytes(*reply);
    reply->NextUInt32();
    ++asked;
    // The nested requests are tried once, during the first callback, while the activation is still
    // pending.
    if (!nested_tried) {
      nested_tried = true;
      for (uint16_t code : {REQUEST_FREECURSOR, REQUEST_CLOSECURSOR, REQUEST_FREESTMT}) {
        TFrameReader refused = client->Call(code, [&](TFrameWriter& w) { w.PutUInt32(cursor); });
        EXPECT_EQ(refused.Code(), VORLEK_REMOTEINVREQUEST) << code;
      }
      TFrameReader drop = client->Call(REQUEST_DROPFILTER, [&](TFrameWriter& w) {
        w.PutUInt32(cursor);
        PutPosition(w, state);
        w.PutUInt32(filter);
      });
      EXPECT_EQ(drop.Code(), VORLEK_REMOTEINVREQUEST);
      // A request that touches nothing the activation holds is still answered during the wait.
      TFrameReader size = client->Call(REQUEST_TABLESIZE, [&](TFrameWriter& w) { w.PutUInt32(cursor); });
      EXPECT_EQ(size.Code(), 0);
    }
    const bool odd = IntField(record, kIdField) % 2 == 1;
    // The answer is 1 to pass the record and 0 to reject it; of ids 1 to 5 this passes 1, 3 and 5,
    // giving the record count of 3.
    client->Send(REQUEST_CALLBACKRESPONSE, [&](TFrameWriter& w) { w.PutUInt8(odd ? 1 : 0); });
  }
  ASSERT_EQ(reply->Code(), 0);
  // At least one question per each of the five records; the test does not fix an exact count.
  EXPECT_GE(asked, 5);
  EXPECT_EQ(ReadState(*reply).record_count, 3u);
  EXPECT_EQ(ReadAll(*client, cursor), (std::vector<int32_t>{1, 3, 5}));
}

}  // namespace
}  // namespace vorlek
