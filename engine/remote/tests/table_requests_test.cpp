// The table requests against a server over loopback frames: a table made,
// renamed, indexed, emptied and dropped by a user with the rights, refused
// to one without them, and table names that would leave the database folder
// refused.
#include <gtest/gtest.h>

#include "engine/core/data_table.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_desc.h"
#include "engine/remote/tests/remote_table_fixture.h"
#include "testing/field_descs.h"

namespace vorlek {
namespace {

using remote_test::ParamBytes;
using remote_test::ReadState;
using remote_test::RemoteTableTest;
using remote_test::TFrameClient;

// The helpers below build each table request's frame by hand and hand back the reply's code or
// what it carried, so a test compares results directly and one test failing to get a handle still
// runs on.
class TableRequests : public RemoteTableTest {
 protected:
  // A failed create is recorded as a test failure and yields handle 0, which the later requests
  // then send as they would any handle.
  uint32_t NewCursor(TFrameClient& client, uint32_t database) {
    TFrameReader created = client.Call(REQUEST_CREATECURSOR, [&](TFrameWriter& w) { w.PutUInt32(database); });
    EXPECT_EQ(created.Code(), 0);
    return created.Code() == 0 ? created.NextUInt32() : 0;
  }

  // REQUEST_CREATETABLE of a table (n INTEGER, t VARCHAR(10)) keyed on n.
  TErrorCode Create(TFrameClient& client, uint32_t cursor, const std::string& name, bool overwrite = false) {
    // The definition is built only to produce descriptor images and the locale id; its primary
    // index keys on field number 1, the n column.
    TTableDefinition definition;
    definition.fields = {testing::DeclaredField(1, "n", kFieldTypeInteger),
                         testing::DeclaredField(2, "t", kFieldTypeString, 10)};
    definition.primary_index.key_field_count = 1;
    definition.primary_index.key_field_numbers[0] = 1;
    return client
        .Call(REQUEST_CREATETABLE,
              [&](TFrameWriter& w) {
                // The request is read by position, so inserting or reordering any Put shifts every
                // later field; the name and the overwrite flag are the only values the tests vary.
                w.PutUInt32(cursor);
                w.PutText(name);
                w.PutBool(false);
                w.PutUInt32(definition.locale_id);
                w.PutUInt16(0);
                w.PutUInt16(0);
                w.PutBool(false);
                w.PutText("");
                w.PutText("made remotely");
                w.PutUInt32(4096);
                w.PutUInt32(512);
                w.PutUInt32(0);
                w.PutUInt32(UINT32_MAX);
                w.PutText("");
                w.PutText("");
                w.PutBool(overwrite);
                // The field count comes before the descriptor images, each sent as exactly
                // kFieldDescSize bytes from one reused buffer.
                w.PutUInt16(static_cast<uint16_t>(definition.fields.size()));
                std::vector<uint8_t> image(kFieldDescSize);
                for (const TFieldDesc& field : definition.fields) {
                  WriteFieldDescImage(field, image.data());
                  w.PutParam(image.data(), kFieldDescSize);
                }
                // After a zero byte come the primary and the text index descriptors, each
                // kIndexDescSize bytes, written into the same buffer in turn.
                w.PutUInt8(0);
                WriteIndexDesc(definition.primary_index, image.data());
                w.PutParam(image.data(), kIndexDescSize);
                WriteIndexDesc(definition.text_index, image.data());
                w.PutParam(image.data(), kIndexDescSize);
              })
        .Code();
  }

  // True only when the reply code is 0 and its flag is set, so a failing request reads as an
  // absent table after it is recorded.
  bool Exists(TFrameClient& client, uint32_t database, const std::string& name) {
    TFrameReader reply = client.Call(REQUEST_TABLEEXISTS, [&](TFrameWriter& w) {
      w.PutUInt32(database);
      w.PutText(name);
    });
    EXPECT_EQ(reply.Code(), 0);
    return reply.Code() == 0 && reply.NextBool();
  }

  // The second name is written only when it is not empty: REQUEST_DELETETABLE takes one name and
  // REQUEST_RENAMETABLE the old and the new, so an empty new name cannot be sent with this helper.
  TErrorCode Named(TFrameClient& client, uint16_t code, uint32_t cursor, const std::string& name,
                   const std::string& second = {}) {
    return client
        .Call(code,
              [&](TFrameWriter& w) {
                w.PutUInt32(cursor);
                w.PutText(name);
                if (!second.empty()) w.PutText(second);
              })
        .Code();
  }
};

TEST_F(TableRequests, ATableIsMadeRenamedAndDroppedWithTheRights) {
  auto client = LoggedIn();
  const uint32_t database = OpenBooks(*client);
  const uint32_t cursor = NewCursor(*client, database);
  ASSERT_EQ(Create(*client, cursor, "fresh"), 0);
  EXPECT_TRUE(Exists(*client, database, "fresh"));
  // A second create without overwrite finds the table.
  EXPECT_EQ(Create(*client, cursor, "fresh"), VORLEK_TABLEEXISTS);

  // The header reply carries the table header image, exactly kTableHeaderSize bytes, followed by a
  // text.
  TFrameReader header = client->Call(REQUEST_GETDATAHEADER, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutText("fresh");
  });
  ASSERT_EQ(header.Code(), 0);
  EXPECT_EQ(header.NextParam().size(), kTableHeaderSize);
  EXPECT_TRUE(header.NextText().empty());  // never a password

  EXPECT_EQ(Named(*client, REQUEST_RENAMETABLE, cursor, "fresh", "renamed"), 0);
  EXPECT_FALSE(Exists(*client, database, "fresh"));
  EXPECT_TRUE(Exists(*client, database, "renamed"));
  EXPECT_EQ(Named(*client, REQUEST_DELETETABLE, cursor, "renamed"), 0);
  EXPECT_FALSE(Exists(*client, database, "renamed"));
}

TEST_F(TableRequests, IndexesAreAddedAndDroppedOnAnExclusiveCursor) {
  auto client = LoggedIn();
  const uint32_t database = OpenBooks(*client);
  const uint32_t cursor = NewCursor(*client, database);
  ASSERT_EQ(Create(*client, cursor, "fresh"), 0);
  // The index requests below act on this open of fresh; the test's name says the open they need is
  // exclusive.
  TFrameReader opened = client->Call(REQUEST_OPENCURSOR, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutText("fresh");
    w.PutBool(true);
    w.PutBool(false);
  });
  ASSERT_EQ(opened.Code(), 0);
  TIndexDesc by_text;
  by_text.name = "ByText";
  by_text.key_field_count = 1;
  // The secondary index keys on field number 2, the t column.
  by_text.key_field_numbers[0] = 2;
  std::vector<uint8_t> image(kIndexDescSize);
  WriteIndexDesc(by_text, image.data());
  TFrameReader added = client->Call(REQUEST_ADDSECONDARYINDEX, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutParam(image.data(), kIndexDescSize);
    w.PutBool(false);
  });
  ASSERT_EQ(added.Code(), 0);
  // The add reply ends with the cursor's state, read here only to step past it.
  ReadState(added);
  // A request without its position block is refused.
  EXPECT_EQ(Named(*client, REQUEST_SETINDEXNAME, cursor, "ByText"), VORLEK_UNCOMPRESS);
  TFrameReader dropped = client->Call(REQUEST_DELETEINDEX, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutText("ByText");
  });
  ASSERT_EQ(dropped.Code(), 0);
  TFrameReader emptied = client->Call(REQUEST_EMPTYTABLE, [&](TFrameWriter& w) { w.PutUInt32(cursor); });
  ASSERT_EQ(emptied.Code(), 0);
  // An emptied table's state comes back with the new record count, 0.
  EXPECT_EQ(ReadState(emptied).record_count, 0u);
  TFrameReader params = client->Call(REQUEST_TEXTINDEXPARAMS, [&](TFrameWriter& w) { w.PutUInt32(cursor); });
  ASSERT_EQ(params.Code(), 0);
  // The text index reply holds a word count, then each word as text, then two blocks of 32 bytes
  // each.
  const uint32_t words = params.NextUInt32();
  for (uint32_t i = 0; i < words; ++i) params.NextText();
  EXPECT_EQ(params.NextParam().size(), 32u);
  EXPECT_EQ(params.NextParam().size(), 32u);
}

TEST_F(TableRequests, EachChangeNeedsItsRightAndNamesStayInTheDatabase) {
  // The reader account may open and read but not change tables: create, drop and rename all get
  // VORLEK_REMOTENOTAUTH, and items keeps its five rows.
  auto reader = LoggedIn("reader");
  const uint32_t database = OpenBooks(*reader);
  const uint32_t cursor = NewCursor(*reader, database);
  EXPECT_EQ(Create(*reader, cursor, "fresh"), VORLEK_REMOTENOTAUTH);
  EXPECT_FALSE(Exists(*reader, database, "fresh"));
  EXPECT_EQ(Named(*reader, REQUEST_DELETETABLE, cursor, "items"), VORLEK_REMOTENOTAUTH);
  EXPECT_EQ(Named(*reader, REQUEST_RENAMETABLE, cursor, "items", "gone"), VORLEK_REMOTENOTAUTH);
  EXPECT_TRUE(Exists(*reader, database, "items"));
  EXPECT_EQ(LocalRows().size(), 5u);

  auto writer = LoggedIn();
  const uint32_t writer_database = OpenBooks(*writer);
  const uint32_t writer_cursor = NewCursor(*writer, writer_database);
  // The names hold a parent step, a rooted path, a backslash, a colon, or are the parent step
  // alone; each gets the same refusal as a missing right.
  for (const char* name : {"../escape", "/tmp/x", "a\\b", "c:x", ".."})
    EXPECT_EQ(Create(*writer, writer_cursor, name), VORLEK_REMOTENOTAUTH) << name;
  ASSERT_EQ(Create(*writer, writer_cursor, "fresh"), 0);
  // A rename's new name is checked the same way, and the refused rename leaves fresh where it was.
  EXPECT_EQ(Named(*writer, REQUEST_RENAMETABLE, writer_cursor, "fresh", "../moved"), VORLEK_REMOTENOTAUTH);
  EXPECT_TRUE(Exists(*writer, writer_database, "fresh"));
}

}  // namespace
}  // namespace vorlek
