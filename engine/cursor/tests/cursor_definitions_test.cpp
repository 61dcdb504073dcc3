/*
 * Tests how a data cursor installs field and index definitions: sets of field descriptors handed
 * to a closed or open cursor, renumbering of fields together with the index keys that refer to
 * them, index name lookup, and definitions read back from a remote link. Each local test builds
 * its own TTestDatabase. Each remote test creates a remote session, gives it a TRecordingLink and
 * queues scripted replies before the cursor call that reads them, then frees the session. Engine
 * errors are checked through ErrorOf and ErrorContextOf, which run a lambda and capture what it
 * throws.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_file.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/tests/recording_link.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

using cursor_test::Bytes;
using cursor_test::ErrorContextOf;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TRecordingLink;
using cursor_test::TTestDatabase;

// Returns the addresses of the elements, so the result is only usable while the source vector
// lives unchanged; SetFieldDefs takes its input in this pointer form.
std::vector<const TFieldDesc*> Pointers(const std::vector<TFieldDesc>& fields) {
  std::vector<const TFieldDesc*> pointers;
  for (const TFieldDesc& field : fields) pointers.push_back(&field);
  return pointers;
}

// A result row: two stored fields and a computed one between them.
std::vector<TFieldDesc> ResultFields() {
  // " Qty " carries blanks so the tests can check that names are trimmed on install.
  std::vector<TFieldDesc> fields = {MakeField(1, " Qty ", kFieldTypeInteger), MakeField(2, "Total", kFieldTypeFloat),
                                    MakeField(3, "Code", kFieldTypeString, 0, 10)};
  // These offsets are not the ones a packed layout would give; the tests check that they survive
  // SetFieldDefs.
  fields[0].offset = 25;  // slots as the result table lays them out
  fields[2].offset = 30;
  // Total is computed, so it gets no stored slot and is placed behind the stored record.
  fields[1].computed = true;
  return fields;
}

// A closed cursor accepts a field set directly, and any rejected set must leave the installed one
// in place.
TEST(CursorDefinitionsTest, SetFieldDefsOnAClosedCursor) {
  TTestDatabase database;
  auto cursor = database.NewCursor("result");
  const std::vector<TFieldDesc> fields = ResultFields();
  cursor->SetFieldDefs(Pointers(fields));
  ASSERT_EQ(cursor->GetFieldCount(), 3);
  EXPECT_EQ(cursor->GetFieldDesc(1).name, "Qty");  // checked and normalised copies
  EXPECT_EQ(cursor->GetFieldDesc(1).offset, 25);   // stored offsets stay
  EXPECT_EQ(cursor->GetFieldDesc(3).offset, 30);
  EXPECT_EQ(cursor->GetFieldDesc(3).physical_size, 11);
  // The stored record ends at 30 + 12 = 42, 48 in whole units; the computed
  // field lives behind it.
  EXPECT_EQ(cursor->GetFieldDesc(2).offset, 48);
  // The computed Total takes 16 bytes after the 48-byte stored part, giving 64.
  EXPECT_EQ(cursor->GetRecordSize(), 48 + 16);
  EXPECT_TRUE(cursor->HasComputedFields());

  // A faulty set leaves the installed one alone and names the cursor's table.
  std::vector<TFieldDesc> bad = ResultFields();
  // "qty" matches " Qty " once the blanks are trimmed and case is ignored.
  bad[2].name = "qty";
  const TEngineErrorContext error = ErrorContextOf([&] { cursor->SetFieldDefs(Pointers(bad)); });
  EXPECT_EQ(error.code, VORLEK_INVALIDFIELDNAME);
  EXPECT_EQ(error.table, "result");
  EXPECT_EQ(error.database, database.Directory().GetDisplayName());
  // Code is still field 3, so the rejected set replaced nothing.
  EXPECT_EQ(cursor->GetFieldDesc(3).name, "Code");

  std::vector<TFieldDesc> many;
  // 1025 fields is over the limit, so the whole set is refused.
  for (int i = 1; i <= 1025; ++i) many.push_back(MakeField(static_cast<uint16_t>(i), "F" + std::to_string(i), kFieldTypeWord));
  EXPECT_EQ(ErrorOf([&] { cursor->SetFieldDefs(Pointers(many)); }), VORLEK_FLDLIMIT);
  EXPECT_EQ(cursor->GetFieldCount(), 3);
}

TEST(CursorDefinitionsTest, ComputedFieldsGrowTheRecordBuffersOfAnOpenCursor) {
  TTestDatabase database;
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Qty", kFieldTypeInteger), MakeField(2, "Code", kFieldTypeString, 0, 10)};
  database.CreateTable("lines", definition);
  auto cursor = database.Open("lines");
  const uint16_t stored_size = cursor->GetRecordSize();
  // Integer Qty plus the 10-character Code round up to 48 bytes.
  ASSERT_EQ(stored_size, 48);

  // The stored fields are copies of the installed descriptors, so their offsets already match the
  // open table.
  std::vector<TFieldDesc> fields = {cursor->GetFieldDesc(1), cursor->GetFieldDesc(2),
                                    MakeField(3, "Doubled", kFieldTypeLargeInt)};
  fields[2].computed = true;
  cursor->SetFieldDefs(Pointers(fields));
  EXPECT_EQ(cursor->GetFieldDesc(3).offset, stored_size);
  EXPECT_EQ(cursor->GetRecordSize(), stored_size + 16);
  // On an open cursor, the current record buffer is resized to the new record size as well.
  EXPECT_EQ(cursor->CurrentRecord().size(), size_t{stored_size} + 16);

  // Origins name the table and the directory.
  cursor->SetFieldOrigins();
  EXPECT_EQ(cursor->GetFieldDesc(2).origin, "lines.Code");
  EXPECT_EQ(cursor->GetFieldDesc(3).source_table, database.Directory().Path());
  // Setting origins leaves the computed field's offset unchanged.
  EXPECT_EQ(cursor->GetFieldDesc(3).offset, stored_size);
}

TEST(CursorDefinitionsTest, RenumberFieldsFollowsTheirPositions) {
  TTestDatabase database;
  TTableDefinition definition;
  // Fields are numbered 5 and 9, not by position, so renumbering has something to change.
  definition.fields = {MakeField(5, "Name", kFieldTypeString, 0, 12), MakeField(9, "Qty", kFieldTypeInteger)};
  definition.secondary_indexes = {MakeIndex("ByQty", {9, 5})};
  definition.text_index.key_field_numbers[0] = 5;
  database.CreateTable("items", definition);
  auto cursor = database.Open("items", true);

  // 5 becomes 1 and 9 becomes 2, so ByQty's keys {9, 5} should become {2, 1}, and the text index
  // key 5 should become 1.
  cursor->RenumberFields();
  // Index 1 is the first secondary index, ByQty.
  const TIndexDesc& by_qty = cursor->Table().GetIndexDefinition(1);
  EXPECT_EQ(by_qty.key_field_numbers[0], 2);
  EXPECT_EQ(by_qty.key_field_numbers[1], 1);
  EXPECT_EQ(cursor->Table().GetIndexDefinition(kTextIndexSlot).key_field_numbers[0], 1);
  EXPECT_EQ(cursor->Table().GetFieldDescriptor(1)->number, 1);
  EXPECT_EQ(cursor->Table().GetFieldDescriptor(2)->number, 2);
  EXPECT_EQ(cursor->GetFieldDesc(2).name, "Qty");

  // Kept after the table is opened again.
  cursor->CloseCursor();
  cursor->OpenCursor();
  EXPECT_EQ(cursor->Table().GetIndexDefinition(1).key_field_numbers[0], 2);
  EXPECT_EQ(cursor->Table().GetFieldDescriptor(2)->number, 2);
}

TEST(CursorDefinitionsTest, IndexNameExists) {
  TTestDatabase database;
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Name", kFieldTypeString, 0, 12)};
  definition.secondary_indexes = {MakeIndex("ByName", {1})};
  database.CreateTable("people", definition);
  auto cursor = database.NewCursor("people");
  // A closed cursor has no index list to search, so even an existing name is not found.
  EXPECT_FALSE(cursor->IndexNameExists(MakeIndex("ByName", {1})));  // closed
  cursor->OpenCursor();
  // The lookup trims the name and ignores case.
  EXPECT_TRUE(cursor->IndexNameExists(MakeIndex(" byname ", {1})));
  EXPECT_FALSE(cursor->IndexNameExists(MakeIndex("ByAge", {1})));
  EXPECT_FALSE(cursor->IndexNameExists(MakeIndex("", {1})));  // the primary index has no name
}

TEST(CursorDefinitionsTest, RemoteFieldDefinitions) {
  TDataSession& session = Engine().CreateSession();
  session.SetSessionType(TSessionType::Remote);
  auto owned_link = std::make_unique<TRecordingLink>();
  TRecordingLink& link = *owned_link;
  session.SetRemoteLink(std::move(owned_link));
  {
    TDataDirectory& directory = session.OpenDatabase("Shop", "", false, false);
    TDataCursor cursor(directory, true);
    std::vector<TFieldDesc> fields = ResultFields();
    std::vector<std::vector<uint8_t>> reply;
    // The reply starts with the field count as a 16-bit value, then one descriptor image per
    // field.
    std::vector<uint8_t> count(2);
    WriteUInt16Value(count.data(), 3);
    reply.push_back(count);
    for (const TFieldDesc& field : fields) {
      std::vector<uint8_t> image(kFieldDescSize);
      WriteFieldDescImage(field, image.data());
      reply.push_back(image);
      // A computed field's image is followed by one more item carrying its expression.
      if (field.computed) reply.push_back(Bytes("expression stream"));
    }
    link.LoadReply(reply);
    cursor.ReadRemoteFieldDefs();
    ASSERT_EQ(cursor.GetFieldCount(), 3);
    EXPECT_EQ(cursor.GetFieldDesc(3).name, "Code");
    // The computed field's offset is laid out as for a local set: behind the 48-byte stored
    // record.
    EXPECT_EQ(cursor.GetFieldDesc(2).offset, 48);

    // A reply that ends early.
    reply.pop_back();
    link.LoadReply(reply);
    EXPECT_EQ(ErrorOf([&] { cursor.ReadRemoteFieldDefs(); }), VORLEK_UNCOMPRESS);
  }
  Engine().FreeSession(&session);
}

// The table description of an open reply becomes the cursor's definitions,
// as a local open takes them from the files; a description whose items do
// not fit is refused and leaves the cursor closed.
TEST(CursorDefinitionsTest, RemoteOpenInstallsTheTableDescription) {
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Id", kFieldTypeInteger), MakeField(2, "Name", kFieldTypeString, 0, 12),
                       MakeField(3, "Notes", kFieldTypeBlob)};
  definition.primary_index = MakeIndex("", {1});
  definition.secondary_indexes = {MakeIndex("ByName", {2})};
  definition = cursor_test::Completed(definition);
  // A cursor position image with every byte zero.
  std::vector<uint8_t> position(kCursorPositionImageSize, 0);
  const std::vector<uint8_t> header = cursor_test::RemoteHeaderImage(definition);
  const std::vector<std::vector<uint8_t>> state = {position, position, cursor_test::UInt32Bytes(0), header,
                                                   cursor_test::UInt32Bytes(0), {1}, {1}, {0}};
  // Positions of items inside the table description: the data header, then one descriptor per
  // field.
  const size_t data_header_item = 2;
  const size_t first_field_item = 3;
  // The three field descriptors take items 3, 4 and 5, so the index header is item 6.
  const size_t index_header_item = first_field_item + 3;
  struct TCase {
    const char* name;
    std::function<void(std::vector<std::vector<uint8_t>>&)> spoil;
    TErrorCode error;
  };
  // Each case spoils one item of an otherwise valid description and names the error OpenCursor
  // must raise; 0 means it should open.
  const TCase cases[] = {
      {"whole", [](auto&) {}, 0},
      {"field count beyond the limit",
       [&](auto& items) { WriteUInt16Value(items[data_header_item].data() + kDataHeaderFieldCountOffset, 1025); },
       VORLEK_HEADERCORRUPT},
      {"secondary count beyond the limit", [&](auto& items) { items[index_header_item][kIndexSecondaryCountOffset] = 31; },
       VORLEK_HEADERCORRUPT},
      {"short field descriptor", [&](auto& items) { items[first_field_item].pop_back(); }, VORLEK_UNCOMPRESS},
      {"long data header", [&](auto& items) { items[data_header_item].push_back(0); }, VORLEK_UNCOMPRESS},
      {"one index descriptor more than the count says",
       [&](auto& items) { items[index_header_item][kIndexSecondaryCountOffset] = 2; }, VORLEK_UNCOMPRESS},
      {"no BLOB header", [&](auto& items) { items.pop_back(); }, VORLEK_UNCOMPRESS},
  };
  // Each case gets a fresh session and link, so no queued reply leaks into the next case.
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    TDataSession& session = Engine().CreateSession();
    session.SetSessionType(TSessionType::Remote);
    auto owned_link = std::make_unique<TRecordingLink>();
    TRecordingLink& link = *owned_link;
    session.SetRemoteLink(std::move(owned_link));
    {
      TDataDirectory& directory = session.OpenDatabase("Shop", "", false, false);
      // Queued ahead of the table description, which the open reads after it.
      link.replies.push_back({cursor_test::UInt32Bytes(77)});
      TDataCursor cursor(directory);
      cursor.SetTableName("people");
      std::vector<std::vector<uint8_t>> opened = cursor_test::TableDescriptionItems(definition);
      test.spoil(opened);
      // A spoilt description leaves the state unread: it is not queued.
      if (test.error == 0) opened.insert(opened.end(), state.begin(), state.end());
      link.replies.push_back(opened);
      EXPECT_EQ(ErrorOf([&] { cursor.OpenCursor(); }), test.error);
      if (test.error != 0) {
        EXPECT_FALSE(cursor.IsOpen());
      } else {
        ASSERT_TRUE(cursor.IsOpen());
        ASSERT_EQ(cursor.GetFieldCount(), 3);
        EXPECT_EQ(cursor.GetFieldDesc(2).name, "Name");
        EXPECT_EQ(cursor.GetFieldDesc(3).type, kFieldTypeBlob);
        EXPECT_EQ(cursor.GetFieldDesc(2).origin, "people.Name");
        // The record size is read from the header as little-endian: the low byte plus the high
        // byte shifted left by 8.
        EXPECT_EQ(cursor.GetRecordSize(), header[kDataHeaderRecordSizeOffset] +
                                              (header[kDataHeaderRecordSizeOffset + 1] << 8));
        ASSERT_EQ(cursor.GetIndexCount(), 1);
        EXPECT_EQ(cursor.GetIndexDesc(1).name, "ByName");
        EXPECT_FALSE(cursor.HasRecordIDPrimaryIndex());
        // Until the client names an index, its bookmarks are record numbers.
        EXPECT_EQ(cursor.GetBookmarkSize(), kNaturalOrderBookmarkSize);
        // Naming the index is answered with a state of the index's bookmark.
        std::vector<std::vector<uint8_t>> named = state;
        // Item 4 now holds a zero key the size of ByName's key, and the final item is dropped.
        named[4] = std::vector<uint8_t>(cursor.GetIndexDesc(1).key_size, 0);
        named.pop_back();
        link.replies.push_back(named);
        // The name is given in lower case; matching ignores case, so it selects index 1.
        cursor.SetIndexName("byname");
        EXPECT_EQ(cursor.CurrentIndexNumber(), 1);
        EXPECT_EQ(cursor.GetBookmarkSize(), cursor.GetIndexDesc(1).key_size);
      }
      // Unread replies are dropped before the cursor and session go away.
      link.replies.clear();
    }
    // Frees the session made for this case before the next one starts.
    Engine().FreeSession(&session);
  }
}

}  // namespace
}  // namespace vorlek
