// The SQL statement requests against a server over loopback frames: a
// SELECT's result cursor is read with the cursor requests, an UPDATE takes
// its parameter, transactions hold and release their changes, rights are
// checked for every statement, and malformed parameter lists and foreign
// handles get error replies.
#include <gtest/gtest.h>

#include <optional>

#include "engine/core/field_desc_image.h"
#include "engine/core/index_desc.h"
#include "engine/cursor/cursor_constants.h"
#include "engine/lib/field_types.h"
#include "engine/remote/tests/remote_table_fixture.h"
#include "engine/sql/data_query.h"
#include "testing/field_descs.h"

namespace vorlek {
namespace {

using remote_test::ParamBytes;
using remote_test::ReadState;
using remote_test::RemoteTableTest;
using remote_test::ReadTableDescription;
using remote_test::TCursorStateItems;
using remote_test::TTableDescriptionItems;
using remote_test::TFrameClient;

// What the client's statement takes from a prepare reply.
struct TPrepared {
  uint8_t kind = 0;
  bool live = false;
  bool select_star = false;
  uint32_t param_count = 0;
  uint32_t cursor = 0;
  TTableDescriptionItems description;
  TCursorStateItems state;
  std::string table_name;
  uint16_t field_count = 0;
};

// One parameter of an execution: its descriptor and slot bytes, and for a
// BLOB the bytes.
struct TParam {
  TFieldDesc desc;
  std::vector<uint8_t> slot;
  std::optional<std::vector<uint8_t>> blob;
};

TParam IntegerParam(int32_t value) {
  TParam param;
  param.desc = testing::SizedField(kFieldTypeInteger);
  param.desc.number = 1;
  param.desc.name = "p";
  param.slot.assign(1 + param.desc.physical_size, 0);
  param.slot[0] = 1;
  WriteInt32Value(param.slot.data() + 1, value);
  return param;
}

class StatementRequests : public RemoteTableTest {
 protected:
  uint32_t CreateStatement(TFrameClient& client, uint32_t database) {
    TFrameReader reply = client.Call(REQUEST_CREATESTMT, [&](TFrameWriter& w) { w.PutUInt32(database); });
    EXPECT_EQ(reply.Code(), 0);
    return reply.Code() == 0 ? reply.NextUInt32() : 0;
  }

  // Prepares; the reply's code, and what it carried when it is 0.
  TErrorCode Prepare(TFrameClient& client, uint32_t statement, const std::string& sql, TPrepared& prepared,
                     bool live = false) {
    TFrameReader reply = client.Call(REQUEST_PREPARESTMT, [&](TFrameWriter& w) {
      w.PutUInt32(statement);
      w.PutUInt32(static_cast<uint32_t>(sql.size()));
      w.PutText(sql);
      w.PutBool(live);
      w.PutInt32(-1);
      w.PutInt32(1);
      w.PutInt32(1);
    });
    if (reply.Code() != 0) return reply.Code();
    prepared.kind = reply.NextUInt8();
    prepared.live = reply.NextBool();
    reply.NextBool();
    prepared.select_star = reply.NextBool();
    prepared.param_count = reply.NextUInt32();
    if (prepared.kind == kStatementSelect) {
      if (prepared.live) reply.NextText();
      prepared.cursor = reply.NextUInt32();
      prepared.table_name = reply.NextText();
      for (int i = 0; i < 4; ++i) reply.NextBool();
      prepared.description = ReadTableDescription(reply);
      prepared.state = ReadState(reply);
      reply.NextBool();
      if (prepared.live && !prepared.select_star) {
        prepared.field_count = reply.NextUInt16();
        for (uint16_t i = 0; i < prepared.field_count; ++i) EXPECT_EQ(reply.NextParam().size(), kFieldDescSize);
      }
    } else {
      prepared.table_name = reply.NextText();
    }
    EXPECT_TRUE(reply.AtEnd());
    return 0;
  }

  // Executes with the parameters; the reply.
  TFrameReader Execute(TFrameClient& client, uint32_t statement, const std::vector<TParam>& params = {},
                       std::optional<uint16_t> count = std::nullopt) {
    return client.Call(REQUEST_EXECUTESTMT, [&](TFrameWriter& w) {
      w.PutUInt32(statement);
      w.PutUInt16(count.value_or(static_cast<uint16_t>(params.size())));
      std::vector<uint8_t> image(kFieldDescSize);
      for (const TParam& param : params) {
        WriteFieldDescImage(param.desc, image.data());
        w.PutParam(image.data(), kFieldDescSize);
      }
      for (const TParam& param : params) {
        w.PutParam(param.slot.data(), static_cast<uint32_t>(param.slot.size()));
        if (param.blob) w.PutParam(param.blob->data(), static_cast<uint32_t>(param.blob->size()));
      }
      w.PutBool(true);   // the plan
      w.PutBool(false);  // progress
      w.PutBool(false);  // data loss
      w.PutBool(false);  // log
    });
  }

  // Runs a statement that returns no rows; the reply's code.
  TErrorCode Run(TFrameClient& client, uint32_t statement, const std::string& sql,
                 const std::vector<TParam>& params = {}) {
    TPrepared prepared;
    const TErrorCode code = Prepare(client, statement, sql, prepared);
    if (code != 0) return code;
    return Execute(client, statement, params).Code();
  }

  // The (first, second) integer columns of a result cursor, read forward.
  std::vector<std::pair<int32_t, int32_t>> ReadResult(TFrameClient& client, uint32_t cursor,
                                                      TCursorStateItems state, uint16_t first_offset,
                                                      uint16_t second_offset) {
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (int guard = 0; guard < 100; ++guard) {
      TFrameReader reply = client.Call(REQUEST_GETNEXTRECORD, [&](TFrameWriter& w) {
        w.PutUInt32(cursor);
        PutPosition(w, state);
        w.PutUInt32(1);
      });
      EXPECT_EQ(reply.Code(), 0);
      if (reply.Code() != 0) break;
      const uint16_t status = reply.NextUInt16();
      state = ReadState(reply);
      const std::vector<uint8_t> record = ParamBytes(reply);
      if (status != kReadOK) break;
      rows.emplace_back(ReadInt32Value(record.data() + first_offset + 1),
                        ReadInt32Value(record.data() + second_offset + 1));
    }
    return rows;
  }
};

TEST_F(StatementRequests, SelectResultIsReadWithTheCursorRequests) {
  auto client = LoggedIn();
  const uint32_t database = OpenBooks(*client);
  const uint32_t statement = CreateStatement(*client, database);
  TPrepared prepared;
  ASSERT_EQ(Prepare(*client, statement, "SELECT id, qty FROM items WHERE qty > 15 ORDER BY qty DESC", prepared), 0);
  EXPECT_EQ(prepared.kind, kStatementSelect);
  // The result cursor's table is described as an opened table is: its two
  // columns and its indexes.
  ASSERT_EQ(prepared.description.fields.size(), 2u);
  TFieldDesc column;
  ReadFieldDescImage(prepared.description.fields[0].data(), column);
  EXPECT_EQ(column.name, "id");
  ReadFieldDescImage(prepared.description.fields[1].data(), column);
  EXPECT_EQ(column.name, "qty");
  EXPECT_GE(prepared.description.indexes.size(), 2u);
  TFrameReader executed = Execute(*client, statement);
  ASSERT_EQ(executed.Code(), 0);
  executed.NextDouble();
  EXPECT_EQ(executed.NextUInt32(), 4u);
  const uint32_t plan_length = executed.NextUInt32();
  EXPECT_EQ(executed.NextParam().size(), plan_length);
  EXPECT_GT(plan_length, 0u);
  const TCursorStateItems state = ReadState(executed);
  EXPECT_TRUE(executed.AtEnd());
  EXPECT_EQ(state.record_count, 4u);
  // The answer table's two columns follow its 25-byte record header.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{5, 50}, {4, 40}, {3, 30}, {2, 20}};
  EXPECT_EQ(ReadResult(*client, prepared.cursor, state, 25, 30), expected);

  // The result cursor belongs to its statement: the client cannot free it.
  EXPECT_EQ(client->Call(REQUEST_FREECURSOR, [&](TFrameWriter& w) { w.PutUInt32(prepared.cursor); }).Code(),
            VORLEK_REMOTEINVREQUEST);
  // Freeing the statement takes the cursor's handle with it.
  EXPECT_EQ(client->Call(REQUEST_FREESTMT, [&](TFrameWriter& w) { w.PutUInt32(statement); }).Code(), 0);
  EXPECT_EQ(client->Call(REQUEST_SETTOBEGIN, [&](TFrameWriter& w) { w.PutUInt32(prepared.cursor); }).Code(),
            VORLEK_REMOTEINVREQUEST);
  EXPECT_EQ(client->Call(REQUEST_EXECUTESTMT, [&](TFrameWriter& w) { w.PutUInt32(statement); }).Code(),
            VORLEK_REMOTEINVREQUEST);
}

// A live result reads in the index of its ORDER BY. A client of 4.23 or
// later learns that index ahead of the state, whose bookmark (and every later
// one) is then the index's key, so that it can build keys for searches and
// ranges; an older client gets the reply it knows, with physical record
// numbers.
TEST_F(StatementRequests, LiveResultTellsNewerClientsItsIndex) {
  local_cursor_->CloseCursor();  // the index is made under an exclusive open
  {
    auto client = LoggedIn();
    const uint32_t statement = CreateStatement(*client, OpenBooks(*client));
    ASSERT_EQ(Run(*client, statement, "CREATE INDEX by_name ON items (name)"), 0);
  }
  struct TCase {
    int64_t version;
    bool told;
  };
  for (const TCase c : {TCase{kRemoteVersion, true}, TCase{kVersionLiveResultIndex - 100, false}}) {
    SCOPED_TRACE(c.version);
    auto client = std::make_unique<TFrameClient>(*server_);
    client->Handshake(false, c.version);
    ASSERT_EQ(client->Login("alice", "pw").Code(), 0);
    const uint32_t statement = CreateStatement(*client, OpenBooks(*client));
    TPrepared prepared;
    ASSERT_EQ(Prepare(*client, statement, "SELECT * FROM items ORDER BY name", prepared, true), 0);
    ASSERT_TRUE(prepared.live);
    TFrameReader executed = Execute(*client, statement);
    ASSERT_EQ(executed.Code(), 0);
    executed.NextDouble();
    executed.NextUInt32();
    executed.NextUInt32();
    executed.NextParam();
    if (c.told) {
      EXPECT_EQ(executed.NextUInt8(), 1);
    }
    const TCursorStateItems state = ReadState(executed);
    EXPECT_TRUE(executed.AtEnd());
    const uint32_t by_name_key_size =
        ReadIndexDesc(prepared.description.indexes[1].data()).key_size;
    EXPECT_EQ(state.bookmark.size(), c.told ? by_name_key_size : kNaturalOrderBookmarkSize);
    // The position sent back with a read is in the same form.
    TFrameReader read = client->Call(REQUEST_GETNEXTRECORD, [&](TFrameWriter& w) {
      w.PutUInt32(prepared.cursor);
      PutPosition(w, state);
      w.PutUInt32(1);
    });
    ASSERT_EQ(read.Code(), 0);
    EXPECT_EQ(read.NextUInt16(), kReadOK);
    EXPECT_EQ(ReadState(read).bookmark.size(), state.bookmark.size());
  }
}

TEST_F(StatementRequests, UpdateTakesItsParametersAndTransactionsHoldTheirChanges) {
  auto client = LoggedIn();
  const uint32_t database = OpenBooks(*client);
  const uint32_t statement = CreateStatement(*client, database);
  TPrepared prepared;
  ASSERT_EQ(Prepare(*client, statement, "UPDATE items SET qty = ? WHERE id = ?", prepared), 0);
  EXPECT_EQ(prepared.param_count, 2u);
  EXPECT_EQ(prepared.table_name, "items");
  TFrameReader updated = Execute(*client, statement, {IntegerParam(77), IntegerParam(2)});
  ASSERT_EQ(updated.Code(), 0);
  updated.NextDouble();
  EXPECT_EQ(updated.NextUInt32(), 1u);
  EXPECT_EQ(LocalRows()[1], std::make_pair(2, 77));

  // START TRANSACTION tells the tables it holds; a rollback undoes, a
  // commit keeps.
  ASSERT_EQ(Prepare(*client, statement, "START TRANSACTION WITH items", prepared), 0);
  TFrameReader started = Execute(*client, statement);
  ASSERT_EQ(started.Code(), 0);
  started.NextDouble();
  started.NextUInt32();
  started.NextParam();
  started.NextParam();
  ASSERT_EQ(started.NextUInt32(), 1u);
  EXPECT_EQ(started.NextText(), "items");
  ASSERT_EQ(Run(*client, statement, "UPDATE items SET qty = 1 WHERE id = 3"), 0);
  ASSERT_EQ(Run(*client, statement, "ROLLBACK"), 0);
  EXPECT_EQ(LocalRows()[2], std::make_pair(3, 30));
  ASSERT_EQ(Run(*client, statement, "START TRANSACTION"), 0);
  ASSERT_EQ(Run(*client, statement, "DELETE FROM items WHERE id = 5"), 0);
  ASSERT_EQ(Run(*client, statement, "COMMIT"), 0);
  EXPECT_EQ(LocalRows().size(), 4u);
}

TEST_F(StatementRequests, EveryStatementNeedsItsRight) {
  auto client = LoggedIn("reader");
  const uint32_t database = OpenBooks(*client);
  const uint32_t statement = CreateStatement(*client, database);
  const auto before = LocalRows();
  struct TCase {
    const char* sql;
    TErrorCode expected;
  };
  const TCase cases[] = {
      {"SELECT id FROM items", 0},
      {"INSERT INTO items (id, qty) VALUES (40, 1)", VORLEK_REMOTENOTAUTH},
      {"UPDATE items SET qty = 1", VORLEK_REMOTENOTAUTH},
      {"DELETE FROM items", VORLEK_REMOTENOTAUTH},
      {"SELECT id INTO copied FROM items", VORLEK_REMOTENOTAUTH},
      {"CREATE TABLE other (a INTEGER)", VORLEK_REMOTENOTAUTH},
      {"DROP TABLE items", VORLEK_REMOTENOTAUTH},
      {"EMPTY TABLE items", VORLEK_REMOTENOTAUTH},
  };
  for (const TCase& c : cases) EXPECT_EQ(Run(*client, statement, c.sql), c.expected) << c.sql;
  EXPECT_EQ(LocalRows(), before);

  // Saving a result creates a table: the create right.
  TPrepared prepared;
  ASSERT_EQ(Prepare(*client, statement, "SELECT id FROM items", prepared), 0);
  ASSERT_EQ(Execute(*client, statement).Code(), 0);
  EXPECT_EQ(client
                ->Call(REQUEST_SAVERESULT,
                       [&](TFrameWriter& w) {
                         w.PutUInt32(statement);
                         w.PutText("");
                         w.PutText("saved");
                         w.PutBool(false);
                       })
                .Code(),
            VORLEK_REMOTENOTAUTH);

  // With the right, the result is saved.
  auto writer = LoggedIn();
  const uint32_t writer_database = OpenBooks(*writer);
  const uint32_t writer_statement = CreateStatement(*writer, writer_database);
  ASSERT_EQ(Prepare(*writer, writer_statement, "SELECT id FROM items", prepared), 0);
  ASSERT_EQ(Execute(*writer, writer_statement).Code(), 0);
  EXPECT_EQ(writer
                ->Call(REQUEST_SAVERESULT,
                       [&](TFrameWriter& w) {
                         w.PutUInt32(writer_statement);
                         w.PutText("");
                         w.PutText("saved");
                         w.PutBool(false);
                       })
                .Code(),
            0);
}

TEST_F(StatementRequests, MalformedRequestsGetErrorRepliesAndTheServerKeepsServing) {
  auto client = LoggedIn();
  const uint32_t database = OpenBooks(*client);
  const uint32_t statement = CreateStatement(*client, database);

  // A parse error carries the statement's context, line and column.
  TFrameReader bad_sql = client->Call(REQUEST_PREPARESTMT, [&](TFrameWriter& w) {
    const std::string sql = "SELECT FROM WHERE";
    w.PutUInt32(statement);
    w.PutUInt32(static_cast<uint32_t>(sql.size()));
    w.PutText(sql);
    w.PutBool(false);
    w.PutInt32(-1);
    w.PutInt32(1);
    w.PutInt32(1);
  });
  EXPECT_EQ(bad_sql.Code(), VORLEK_SQLPARSE);
  // The announced SQL length must be the length sent.
  EXPECT_EQ(client
                ->Call(REQUEST_PREPARESTMT,
                       [&](TFrameWriter& w) {
                         w.PutUInt32(statement);
                         w.PutUInt32(100);
                         w.PutText("SELECT id FROM items");
                         w.PutBool(false);
                         w.PutInt32(-1);
                         w.PutInt32(1);
                         w.PutInt32(1);
                       })
                .Code(),
            VORLEK_UNCOMPRESS);

  TPrepared prepared;
  ASSERT_EQ(Prepare(*client, statement, "UPDATE items SET qty = ? WHERE id = 1", prepared), 0);
  // More parameters than a list may hold.
  EXPECT_EQ(Execute(*client, statement, {}, 1024).Code(), VORLEK_UNCOMPRESS);
  // A slot shorter than its descriptor says.
  TParam short_slot = IntegerParam(1);
  short_slot.slot.pop_back();
  EXPECT_EQ(Execute(*client, statement, {short_slot}).Code(), VORLEK_UNCOMPRESS);
  // A BLOB whose bytes are not as long as its slot says.
  TParam blob;
  blob.desc = testing::SizedField(kFieldTypeBlob, kFieldSubtypeMemo);
  blob.slot.assign(1 + kBlobReferenceSize, 0);
  blob.slot[0] = 1;
  WriteInt32Value(blob.slot.data() + 1, 10);
  blob.blob = std::vector<uint8_t>(4, 'x');
  EXPECT_EQ(Execute(*client, statement, {blob}).Code(), VORLEK_UNCOMPRESS);
  // A statement of another session.
  auto other = LoggedIn();
  const uint32_t foreign = CreateStatement(*other, OpenBooks(*other));
  EXPECT_EQ(client->Call(REQUEST_FREESTMT, [&](TFrameWriter& w) { w.PutUInt32(foreign); }).Code(),
            VORLEK_REMOTEINVREQUEST);

  // Nothing changed, and the connection still serves.
  EXPECT_EQ(LocalRows()[0], std::make_pair(1, 10));
  TFrameReader updated = Execute(*client, statement, {IntegerParam(11)});
  ASSERT_EQ(updated.Code(), 0);
  EXPECT_EQ(LocalRows()[0], std::make_pair(1, 11));
}

}  // namespace
}  // namespace vorlek
