/*
 * Tests how a data cursor adds, rebuilds and deletes indexes on a parts table, and that every
 * index tree stays sound while it does. The fixture fills a table through Append, and PartsInIndex
 * reads it back through one index. The results are compared against plain sorted vectors built
 * from the same ids. IndexFileStateOf snapshots the index descriptors, roots, page count and
 * free-page head, so a refused or failed call can be shown to leave them unchanged. Separate
 * fixtures repeat the failed add against the file on disk and check that a remote cursor sends add
 * and delete to its server twin.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/record_image.h"
#include "engine/core/session.h"
#include "engine/core/table_file_header.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/tests/recording_link.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::ErrorContextOf;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

// The parts table: Id, Code (distinct), Group (repeats), Note (wide).
constexpr uint16_t kId = 1;
constexpr uint16_t kCode = 2;
constexpr uint16_t kGroup = 3;
constexpr uint16_t kNote = 4;

// Builds the table definition, with a user primary index on Id only when asked. The secondary
// index ByGroup always takes slot 1, and 1024-byte index pages keep the trees deep enough to
// split.
TTableDefinition PartsTable(bool user_primary) {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kCode, "Code", kFieldTypeString, 0, 8),
                       MakeField(kGroup, "Group", kFieldTypeInteger),
                       MakeField(kNote, "Note", kFieldTypeString, 0, 512)};
  if (user_primary) definition.primary_index = MakeIndex("", {kId}, true);
  definition.secondary_indexes = {MakeIndex("ByGroup", {kGroup}, false)};
  definition.index_page_size = 1024;
  return definition;
}

// One record as the tests compare it, leaving Note out. The defaulted equality lets whole vectors
// be compared in one EXPECT_EQ.
struct TPart {
  int32_t id = 0;
  std::string code;
  int32_t group = 0;
  bool operator==(const TPart&) const = default;
};

// 211 is prime, so ids 1 to 210 map to distinct codes, zero-padded to four digits so that text
// order equals numeric order. For example, id 1 gives 37, "0037", and id 6 gives 222 % 211 = 11,
// "0011".
std::string CodeOf(int32_t id) {
  // A permutation of the ids, so that code order differs from append order.
  const int32_t scrambled = (id * 37) % 211;
  std::string code = std::to_string(scrambled);
  return std::string(4 - code.size(), '0') + code;
}

// Reads Id, Code and Group through the cursor's field accessors and ignores the null flag. The
// 16-byte zeroed buffer is wider than the 8-character Code field, so the copied text always ends
// in a NUL.
TPart PartOf(const TDataCursor& cursor, const uint8_t* record) {
  TPart part;
  bool is_null = false;
  uint8_t bytes[4];
  cursor.GetField(kId, record, is_null, bytes);
  part.id = ReadInt32Value(bytes);
  std::vector<char> text(16, 0);
  cursor.GetField(kCode, record, is_null, text.data());
  part.code = text.data();
  cursor.GetField(kGroup, record, is_null, bytes);
  part.group = ReadInt32Value(bytes);
  return part;
}

// InitRecord must run on the buffer before the fields are put into it. Note stays at whatever
// InitRecord left it.
void Append(TDataCursor& cursor, const TPart& part) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  uint8_t bytes[4];
  WriteInt32Value(bytes, part.id);
  cursor.PutField(kId, record.data(), false, false, bytes);
  cursor.PutField(kCode, record.data(), false, false, part.code.c_str());
  WriteInt32Value(bytes, part.group);
  cursor.PutField(kGroup, record.data(), false, false, bytes);
  cursor.AppendRecord(record.data());
}

// The records of one index in its order.
std::vector<TPart> PartsInIndex(TDataCursor& cursor, uint8_t index) {
  // Switching index and going to the beginning resets the position, so each call reads the index
  // in full from its first key.
  cursor.SwitchToIndex(index);
  cursor.SetToBegin();
  std::vector<TPart> parts;
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  while (cursor.GetNextRecord(record.data()) == kReadOK) parts.push_back(PartOf(cursor, record.data()));
  return parts;
}

// Every index tree is sound and holds one key per record.
void ExpectSoundIndexes(TDataCursor& cursor) {
  // The current index is saved here and restored at the end, so checking does not change what the
  // caller has selected.
  const uint8_t selected = cursor.CurrentIndexNumber();
  // The loop bound is inclusive: slot 0 is the primary index and slots 1 to GetIndexCount are the
  // secondaries. After DeleteAllIndexes it still checks slot 0.
  for (uint8_t index = 0; index <= cursor.GetIndexCount(); ++index) {
    cursor.SwitchToIndex(index);
    // The tree compares keys through the cursor, so it orders them the same way the cursor does,
    // including descending fields.
    TIndexTree tree(cursor.Table(), index, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
      return cursor.CompareKeys(a, b, length);
    });
    const TIndexTreeCheck check = tree.VerifyIndexTree(cursor.GetPhysicalRecordCount());
    EXPECT_TRUE(check.sound) << "index " << int(index) << ": " << check.fault;
    EXPECT_EQ(check.key_count, static_cast<uint32_t>(cursor.GetTableRecordCount())) << "index " << int(index);
  }
  cursor.SwitchToIndex(selected);
}

// What the index file holds: descriptors, roots, page count and free head.
struct TIndexFileState {
  // Holds one descriptor per slot from 0 to the index count, followed by the text index
  // descriptor. It therefore has one entry more than roots.
  std::vector<TIndexDesc> descriptors;
  std::vector<int32_t> roots;
  uint32_t page_count = 0;
  int32_t free_page = 0;
  bool operator==(const TIndexFileState&) const = default;
};

// Reads the state only through the table's accessors, so equal states mean that no slot, root or
// page bookkeeping changed.
TIndexFileState IndexFileStateOf(TDataCursor& cursor) {
  TIndexFileState state;
  TDataTable& table = cursor.Table();
  for (uint8_t slot = 0; slot <= table.GetIndexCount(); ++slot) {
    state.descriptors.push_back(table.GetIndexDefinition(slot));
    state.roots.push_back(table.GetIndexRootPage(slot));
  }
  state.descriptors.push_back(table.GetIndexDefinition(kTextIndexNumber));
  state.page_count = table.GetIndexPageCount();
  state.free_page = table.GetFreeIndexPage();
  return state;
}

// Takes items by value and sorts them stably. Items with equal keys keep their append order, which
// matches an index that breaks ties by RecordID.
template <class T>
std::vector<T> SortedBy(std::vector<T> items, bool (*less)(const T&, const T&)) {
  std::stable_sort(items.begin(), items.end(), less);
  return items;
}

// Each test creates its own table in database_. Filled and Expected describe the same records, so
// Expected gives the natural append order to compare against.
class CursorIndexesTest : public ::testing::Test {
 protected:
  // A table of kParts records (enough for trees of several levels on 1024-
  // byte pages) and one deleted record among them, opened exclusively.
  std::unique_ptr<TDataCursor> Filled(bool user_primary) {
    // The second argument of Open is true for exclusive access, which adding and deleting indexes
    // need.
    database_.CreateTable("Parts", PartsTable(user_primary));
    auto cursor = database_.Open("Parts", true);
    // Appends ids 1 to kParts + 1 (151 records) with group id % 7. After the delete below, exactly
    // kParts records remain live.
    for (int32_t id = 1; id <= kParts + 1; ++id) Append(*cursor, {id, CodeOf(id), id % 7});
    // Delete the record of Id 5: its slot stays behind, free.
    cursor->SwitchToIndex(kNaturalOrder);
    cursor->SetToBegin();
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    while (cursor->GetNextRecord(record.data()) == kReadOK)
      if (PartOf(*cursor, record.data()).id == 5) {
        EXPECT_EQ(cursor->GetCurrentRecord(record.data(), true), kReadOK);
        cursor->DeleteRecord(record.data());
        break;
      }
    EXPECT_EQ(cursor->GetTableRecordCount(), kParts);
    return cursor;
  }

  // The parts as appended, Id 5 left out.
  static std::vector<TPart> Expected() {
    // Leaves out Id 5 just as Filled deletes it, so the ids run 1–4 and 6–151.
    std::vector<TPart> parts;
    for (int32_t id = 1; id <= kParts + 1; ++id)
      if (id != 5) parts.push_back({id, CodeOf(id), id % 7});
    return parts;
  }

  // With 1024-byte pages, 150 records make trees of several levels, so building an index goes
  // through page splits.
  static constexpr int32_t kParts = 150;
  TTestDatabase database_;
};

TEST_F(CursorIndexesTest, AnAddedSecondaryIndexHoldsEveryLiveRecordInOrder) {
  auto cursor = Filled(false);
  std::vector<uint16_t> progress;
  auto on_progress = [&progress](uint16_t percent) { progress.push_back(percent); };
  TCursorProgressEvent event;
  // The event takes a captureless function and a data pointer. The lambda turns data back into
  // on_progress, which must outlive every callback.
  event.code = [](void* data, uint16_t percent) { (*static_cast<decltype(on_progress)*>(data))(percent); };
  event.data = &on_progress;
  cursor->SetProgressEvent(event);

  // Slot 1 is selected first, to show that the add returns to it instead of to the new slot.
  cursor->SwitchToIndex(1);
  cursor->AddSecondaryIndex(MakeIndex("ByCode", {kCode}, true));
  ASSERT_EQ(cursor->GetIndexCount(), 2);
  // The previous index is selected again, before the first record.
  EXPECT_EQ(cursor->CurrentIndexNumber(), 1);
  EXPECT_TRUE(cursor->IsBOF());
  EXPECT_EQ(cursor->GetIndexDesc(2).name, "ByCode");
  EXPECT_EQ(cursor->GetIndexDesc(2).key_size, 10);  // value size 9 + 1, unique: no suffix
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // Progress reports must never go back and must end at 100.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  const auto by_code = [](const TPart& a, const TPart& b) { return a.code < b.code; };
  EXPECT_EQ(PartsInIndex(*cursor, 2), SortedBy<TPart>(Expected(), by_code));

  // A non-unique, descending index over repeating values: ties by RecordID.
  cursor->AddSecondaryIndex(MakeIndex("ByGroupDown", {kGroup}, false, {1}));
  // The sort is stable, so groups run from 6 down to 0 and, within a group, by ascending id. This
  // matches the index's RecordID tiebreak.
  const auto by_group_down = [](const TPart& a, const TPart& b) { return a.group > b.group; };
  EXPECT_EQ(PartsInIndex(*cursor, 3), SortedBy<TPart>(Expected(), by_group_down));
  ExpectSoundIndexes(*cursor);

  // Later edits keep the new index up to date.
  Append(*cursor, {500, "0000", 3});
  // "0000" sorts before every code CodeOf gives for ids 1 to 210, so the new record must come
  // first in ByCode.
  EXPECT_EQ(PartsInIndex(*cursor, 2).front().id, 500);
  ExpectSoundIndexes(*cursor);
}

TEST_F(CursorIndexesTest, AnIndexAddedToAnEmptyTableIsOnlyRegistered) {
  database_.CreateTable("Parts", PartsTable(false));
  auto cursor = database_.Open("Parts", true);
  cursor->AddSecondaryIndex(MakeIndex("ByCode", {kCode}, true));
  EXPECT_EQ(cursor->GetIndexCount(), 2);
  // A root of 0 shows that the empty table got no tree pages when the index was registered.
  EXPECT_EQ(cursor->Table().GetIndexRootPage(2), 0);
  Append(*cursor, {1, "X", 1});
  EXPECT_EQ(PartsInIndex(*cursor, 2), (std::vector<TPart>{{1, "X", 1}}));
}

TEST_F(CursorIndexesTest, AFailedAddLeavesTheIndexFileAsItWas) {
  auto cursor = Filled(false);
  // The snapshot is taken before the failed add, to be compared after it.
  const TIndexFileState before = IndexFileStateOf(*cursor);
  const std::vector<TPart> by_group = PartsInIndex(*cursor, 1);

  // Group repeats: a unique index over it meets a duplicate part-way through.
  const TEngineErrorContext error =
      ErrorContextOf([&] { cursor->AddSecondaryIndex(MakeIndex("UniqueGroup", {kGroup}, true)); });
  // The failure surfaces as VORLEK_KEYVIOL. The comparisons that follow show the slot count,
  // roots, pages and ByGroup's contents unchanged.
  EXPECT_EQ(error.code, VORLEK_KEYVIOL);
  EXPECT_EQ(IndexFileStateOf(*cursor), before);
  EXPECT_EQ(cursor->GetIndexCount(), 1);
  EXPECT_EQ(PartsInIndex(*cursor, 1), by_group);
  ExpectSoundIndexes(*cursor);

  // The same for a primary index over the repeating values.
  EXPECT_EQ(ErrorOf([&] { cursor->AddPrimaryIndex(MakeIndex("", {kGroup}, true)); }), VORLEK_KEYVIOL);
  // A failed primary add also keeps the RecordID primary in place.
  EXPECT_EQ(IndexFileStateOf(*cursor), before);
  EXPECT_TRUE(cursor->HasRecordIDPrimaryIndex());
  ExpectSoundIndexes(*cursor);

  // The table still takes the index once the values are distinct.
  cursor->AddSecondaryIndex(MakeIndex("UniqueId", {kId}, true));
  // A unique index over Id, which rises in append order, reads back exactly as Expected.
  EXPECT_EQ(PartsInIndex(*cursor, 2), Expected());
  ExpectSoundIndexes(*cursor);
}

TEST_F(CursorIndexesTest, IgnoringDuplicatesDeletesTheRecordsTheIndexCannotTake) {
  auto cursor = Filled(false);
  int reports = 0;
  bool refuse = false;
  // go_on stays true while refuse is false. When refuse is true, the first report (reports == 1)
  // lets the build continue and the second stops it.
  auto on_loss = [&](TDataLossCause cause, bool& go_on) {
    EXPECT_EQ(cause, TDataLossCause::KeyViolation);
    ++reports;
    go_on = !refuse || reports < 2;
  };
  TCursorDataLossEvent event;
  // Only the cause and go_on are passed through. The message and the last flag are ignored.
  event.code = [](void* data, TDataLossCause cause, std::string_view, bool& go_on, bool&) {
    (*static_cast<decltype(on_loss)*>(data))(cause, go_on);
  };
  event.data = &on_loss;
  cursor->SetDataLossEvent(event);

  // Refused by the event (at the second record): 9729 and nothing changes.
  refuse = true;
  // The second argument true asks the build to delete records whose key repeats, asking on_loss
  // first.
  EXPECT_EQ(ErrorOf([&] { cursor->AddSecondaryIndex(MakeIndex("UniqueGroup", {kGroup}, true), true); }),
            VORLEK_KEYVIOL);
  EXPECT_EQ(cursor->GetIndexCount(), 1);
  EXPECT_EQ(cursor->GetTableRecordCount(), kParts);

  // Accepted: the first record of each group (in slot order) stays.
  refuse = false;
  reports = 0;
  cursor->AddSecondaryIndex(MakeIndex("UniqueGroup", {kGroup}, true), true);
  ASSERT_EQ(cursor->GetIndexCount(), 2);
  // Seven groups, 0 to 6, each keep one record, so 150 − 7 = 143 records are deleted and reported.
  EXPECT_EQ(cursor->GetTableRecordCount(), 7);
  EXPECT_EQ(reports, kParts - 7);
  std::vector<int32_t> ids;
  for (const TPart& part : PartsInIndex(*cursor, 2)) ids.push_back(part.id);
  // The first record of each group in slot order is kept. Group 0 is Id 7, groups 1 to 4 are Ids 1
  // to 4, group 5 is Id 12 (Id 5 is deleted), and group 6 is Id 6. The index lists them in group
  // order.
  EXPECT_EQ(ids, (std::vector<int32_t>{7, 1, 2, 3, 4, 12, 6}));
  ExpectSoundIndexes(*cursor);
}

TEST_F(CursorIndexesTest, AnAddedPrimaryIndexReplacesTheRecordIDOrder) {
  auto cursor = Filled(false);
  // The page count before the add bounds how far the file may grow.
  const uint32_t pages = cursor->Table().GetIndexPageCount();
  cursor->AddPrimaryIndex(MakeIndex("", {kCode}, true));
  EXPECT_FALSE(cursor->HasRecordIDPrimaryIndex());
  const auto by_code = [](const TPart& a, const TPart& b) { return a.code < b.code; };
  EXPECT_EQ(PartsInIndex(*cursor, kPrimaryIndexSlot), SortedBy<TPart>(Expected(), by_code));
  ExpectSoundIndexes(*cursor);
  // The RecordID tree's pages went back to the free chain for the new tree.
  EXPECT_LE(cursor->Table().GetIndexPageCount(), pages + 2);
}

TEST_F(CursorIndexesTest, RebuildingThePrimaryKeysKeepsTheOrderAndCount) {
  auto cursor = Filled(false);
  const std::vector<TPart> before = PartsInIndex(*cursor, kPrimaryIndexSlot);
  EXPECT_EQ(before, Expected());
  // Rebuilding must keep both the live count and the RecordID order of the 150 records.
  cursor->RebuildPrimaryKeys();
  EXPECT_EQ(cursor->GetTableRecordCount(), kParts);
  EXPECT_EQ(PartsInIndex(*cursor, kPrimaryIndexSlot), before);
  ExpectSoundIndexes(*cursor);

  // Besides the checks below, the text index descriptor must equal the default after the reset.
  cursor->ResetDefaultIndexes();
  EXPECT_EQ(cursor->GetIndexDesc(kTextIndexNumber), DefaultTextIndexDesc());
  EXPECT_EQ(PartsInIndex(*cursor, kPrimaryIndexSlot), before);
  ExpectSoundIndexes(*cursor);
}

TEST_F(CursorIndexesTest, DeletingASecondaryIndexFreesItAndMovesTheOthersDown) {
  auto cursor = Filled(false);
  cursor->AddSecondaryIndex(MakeIndex("ByCode", {kCode}, true));
  cursor->SwitchToIndex(2);
  const std::vector<TPart> by_code = PartsInIndex(*cursor, 2);
  // Deleting ByGroup must put its pages on the free chain, which changes this head.
  const int32_t free_before = cursor->Table().GetFreeIndexPage();

  // After ByGroup is deleted, ByCode moves from slot 2 to slot 1.
  cursor->DeleteIndex("bygroup");  // names compare ignoring case
  ASSERT_EQ(cursor->GetIndexCount(), 1);
  EXPECT_EQ(cursor->GetIndexDesc(1).name, "ByCode");
  // The cursor stays on ByCode, now slot 1.
  EXPECT_EQ(cursor->CurrentIndexNumber(), 1);
  EXPECT_EQ(PartsInIndex(*cursor, 1), by_code);
  EXPECT_NE(cursor->Table().GetFreeIndexPage(), free_before);
  ExpectSoundIndexes(*cursor);

  // The freed pages serve the next index: the file does not grow.
  const uint32_t pages = cursor->Table().GetIndexPageCount();
  // The re-added ByGroup takes slot 2 and is built from the freed pages.
  cursor->AddSecondaryIndex(MakeIndex("ByGroup", {kGroup}, false));
  EXPECT_EQ(cursor->Table().GetIndexPageCount(), pages);
  ExpectSoundIndexes(*cursor);

  // The cursor on the deleted index goes to natural order.
  cursor->SwitchToIndex(2);
  // Slot 2 is selected when its index is deleted.
  cursor->DeleteIndex("ByGroup");
  EXPECT_TRUE(cursor->IsNaturalOrder());
  EXPECT_EQ(PartsInIndex(*cursor, kNaturalOrder).size(), static_cast<size_t>(kParts));

  // All secondary indexes are removed. The primary in slot 0 stays and is still checked.
  cursor->DeleteAllIndexes();
  EXPECT_EQ(cursor->GetIndexCount(), 0);
  ExpectSoundIndexes(*cursor);
}

TEST_F(CursorIndexesTest, DeletingTheUserPrimaryIndexRestoresTheRecordIDPrimary) {
  auto cursor = Filled(true);
  EXPECT_FALSE(cursor->HasRecordIDPrimaryIndex());
  // Deleting "primary" is what brings back the RecordID primary.
  cursor->DeleteIndex("primary");
  EXPECT_TRUE(cursor->HasRecordIDPrimaryIndex());
  EXPECT_EQ(cursor->GetIndexDesc(kPrimaryIndexSlot), DefaultPrimaryIndexDesc());
  EXPECT_EQ(cursor->GetTableRecordCount(), kParts);
  // RecordID order is append order.
  EXPECT_EQ(PartsInIndex(*cursor, kPrimaryIndexSlot), Expected());
  ExpectSoundIndexes(*cursor);
  // The default primary is no index one can delete.
  EXPECT_EQ(ErrorOf([&] { cursor->DeleteIndex("Primary"); }), VORLEK_INVALIDINDEXNAME);
  // And the table takes a user primary index again.
  cursor->AddPrimaryIndex(MakeIndex("", {kId}, true));
  // The new primary on Id matches Expected, since Ids rise in append order.
  EXPECT_EQ(PartsInIndex(*cursor, kPrimaryIndexSlot), Expected());
  ExpectSoundIndexes(*cursor);
}

TEST_F(CursorIndexesTest, GuardsRefuseBeforeAnythingChanges) {
  database_.CreateTable("Parts", PartsTable(true));
  {
    // A shared cursor, opened with false, is refused for each index change. The scope closes it
    // before the exclusive open below.
    auto shared = database_.Open("Parts", false);
    EXPECT_EQ(ErrorOf([&] { shared->AddSecondaryIndex(MakeIndex("ByCode", {kCode}, true)); }),
              VORLEK_NEEDEXCLACCESS);
    EXPECT_EQ(ErrorOf([&] { shared->DeleteIndex("ByGroup"); }), VORLEK_NEEDEXCLACCESS);
    EXPECT_EQ(ErrorOf([&] { shared->DeleteAllIndexes(); }), VORLEK_NEEDEXCLACCESS);
  }
  // One record is appended, so index changes act on a non-empty table.
  auto cursor = database_.Open("Parts", true);
  Append(*cursor, {1, "A", 1});
  // Every case must fail without changing this snapshot.
  const TIndexFileState before = IndexFileStateOf(*cursor);
  struct TCase {
    const char* what;
    std::function<void()> call;
    TErrorCode code;
  };
  // "bygroup" collides with ByGroup because names compare ignoring case. The table already has a
  // user primary, so adding another is a redefinition. Note is 512 characters wide, too long for a
  // key.
  const TCase cases[] = {
      {"name taken", [&] { cursor->AddSecondaryIndex(MakeIndex("bygroup", {kCode}, true)); }, VORLEK_INDEXEXISTS},
      {"primary redefined", [&] { cursor->AddPrimaryIndex(MakeIndex("", {kCode}, true)); },
       VORLEK_PRIMARYKEYREDEFINE},
      {"key too long", [&] { cursor->AddSecondaryIndex(MakeIndex("ByNote", {kNote}, true)); }, VORLEK_INVALIDKEY},
      {"unknown name", [&] { cursor->DeleteIndex("Nothing"); }, VORLEK_INVALIDINDEXNAME},
  };
  for (const TCase& item : cases) {
    EXPECT_EQ(ErrorOf(item.call), item.code) << item.what;
    EXPECT_EQ(IndexFileStateOf(*cursor), before) << item.what;
  }
  ExpectSoundIndexes(*cursor);
}


// On disk the index file is the same, byte for byte, after a failed add, and
// no saved copy is left beside it.
class CursorIndexesDiskTest : public ::testing::Test {
 protected:
  // folder_ is declared before session_ and directory_, so it is constructed first. That order is
  // needed because the initializer list passes folder_.Path() to OpenDatabase. The table is
  // created and closed at once, so each test opens it itself.
  CursorIndexesDiskTest()
      : session_(Engine().CreateSession()), directory_(session_.OpenDatabase("Stock", folder_.Path(), false, false)) {
    directory_.CloseTable(directory_.CreateTable("Parts", false, cursor_test::Completed(PartsTable(false))), false,
                          false, false, false);
  }
  // Members are destroyed in reverse order, so the session is freed before the temporary folder
  // goes.
  ~CursorIndexesDiskTest() override { Engine().FreeSession(&session_); }

  ::vorlek::testing::TTempFolder folder_{"indexes"};
  TDataSession& session_;
  TDataDirectory& directory_;
};

// Works on the index file as stored, flushing it after the fill and after the failed add so both
// reads see what is on disk.
TEST_F(CursorIndexesDiskTest, AFailedAddLeavesTheIndexFileByteForByte) {
  auto cursor = std::make_unique<TDataCursor>(directory_);
  cursor->SetTableName("Parts");
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  for (int32_t id = 1; id <= 120; ++id) Append(*cursor, {id, CodeOf(id), id % 5});
  cursor->FlushBuffers(true, false, true, true, false);
  // The index file sits beside the table, named with the engine's index extension.
  const std::string index_file = folder_ / ("Parts" + Engine().TableIndexExtension());
  const std::string before = ::vorlek::testing::ReadWholeFile(index_file);
  ASSERT_FALSE(before.empty());

  EXPECT_EQ(ErrorOf([&] { cursor->AddSecondaryIndex(MakeIndex("UniqueGroup", {kGroup}, true)); }), VORLEK_KEYVIOL);
  cursor->FlushBuffers(true, false, true, true, false);
  const std::string after = ::vorlek::testing::ReadWholeFile(index_file);
  ASSERT_EQ(after.size(), before.size());
  // The header's change counter and changed byte tell other users that the
  // file was written (and put back); every other byte is as it was.
  for (size_t i = 0; i < after.size(); ++i) {
    // Every byte up to the end of the 4-byte change counter is skipped, and so is the changed
    // byte. All other bytes must match.
    const bool bookkeeping = i < kHeaderChangeCounterOffset + 4 || i == kIndexHeaderChangedOffset;
    if (!bookkeeping && after[i] != before[i]) ADD_FAILURE() << "byte " << i << " differs";
  }
  EXPECT_EQ(cursor->GetIndexCount(), 1);
  ExpectSoundIndexes(*cursor);

  // A successful add follows the failed one, to show the cursor is still usable.
  cursor->AddSecondaryIndex(MakeIndex("ByCode", {kCode}, true));
  ExpectSoundIndexes(*cursor);
  // Resetting closes the cursor before the file checks.
  cursor.reset();
  // No saved copy is left behind.
  EXPECT_FALSE(std::filesystem::exists(folder_ / ("Parts" + Engine().TableIndexBackupExtension())));

  // The index survives closing and opening again.
  auto again = std::make_unique<TDataCursor>(directory_);
  // The cursor is reopened without SetExclusive, which is enough for reading.
  again->SetTableName("Parts");
  again->OpenCursor();
  const auto by_code = [](const TPart& a, const TPart& b) { return a.code < b.code; };
  std::vector<TPart> parts;
  for (int32_t id = 1; id <= 120; ++id) parts.push_back({id, CodeOf(id), id % 5});
  // ByCode keeps slot 2 after reopening and reads back in code order over all 120 records, none
  // deleted.
  EXPECT_EQ(PartsInIndex(*again, 2), SortedBy<TPart>(parts, by_code));
}


// A remote cursor sends each operation with its twin's handle and then
// applies the same descriptor change to its copy of the table.
class CursorRemoteIndexesTest : public ::testing::Test {
 protected:
  // The session is switched to remote with a recording link, so requests are recorded and replies
  // are taken from the queue. The first queued reply carries the twin's handle, 77.
  CursorRemoteIndexesTest() : session_(Engine().CreateSession()) {
    session_.SetSessionType(TSessionType::Remote);
    auto link = std::make_unique<cursor_test::TRecordingLink>();
    link_ = link.get();
    session_.SetRemoteLink(std::move(link));
    TDataDirectory& directory = session_.OpenDatabase("Stock", "", false, false);
    const TTableDefinition definition = cursor_test::Completed(PartsTable(false));
    link_->replies.push_back({cursor_test::UInt32Bytes(77)});  // the server's twin
    cursor_ = std::make_unique<TDataCursor>(directory);
    cursor_->SetTableName("Parts");
    cursor_->SetExclusive(true);
    header_ = cursor_test::RemoteHeaderImage(definition);
    // The open reply holds the state from AddState plus one empty entry.
    std::vector<std::vector<uint8_t>> opened;
    AddState(opened);
    opened.push_back({});
    cursor_test::OpenRemoteCursor(*link_, *cursor_, definition, std::move(opened));
  }
  // The cursor is reset before the session is freed, so it closes while its session still exists.
  ~CursorRemoteIndexesTest() override {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }

  // Appends the seven entries of a state reply: two zeroed position images, a zero, the header
  // image, a zero, and two one-byte entries.
  void AddState(std::vector<std::vector<uint8_t>>& params) {
    std::vector<uint8_t> position(kCursorPositionImageSize, 0);
    params.insert(params.end(), {position, position, cursor_test::UInt32Bytes(0), header_,
                                 cursor_test::UInt32Bytes(0), {1}, {1}});
  }
  // A state reply must be queued before each remote call, because the cursor reads one back after
  // the request.
  void QueueStateReply() {
    std::vector<std::vector<uint8_t>> reply;
    AddState(reply);
    link_->replies.push_back(reply);
  }

  TDataSession& session_;
  cursor_test::TRecordingLink* link_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> header_;
};

TEST_F(CursorRemoteIndexesTest, AddAndDeleteGoToTheServerAndChangeTheClientsCopy) {
  const TIndexDesc by_code = MakeIndex("ByCode", {kCode}, true);
  const uint8_t before = cursor_->GetIndexCount();
  // The reply for the add is queued before the call that consumes it.
  QueueStateReply();
  cursor_->AddSecondaryIndex(by_code, true);
  ASSERT_EQ(link_->requests.size(), 1u);
  EXPECT_EQ(link_->requests[0].code, 610);
  // The request must carry the twin's handle, the descriptor as WriteIndexDesc writes it, and {1}
  // for the true second argument.
  std::vector<uint8_t> image(kIndexDescSize, 0);
  WriteIndexDesc(by_code, image.data());
  EXPECT_EQ(link_->requests[0].params,
            (std::vector<std::vector<uint8_t>>{cursor_test::UInt32Bytes(77), image, {1}}));
  ASSERT_EQ(cursor_->GetIndexCount(), before + 1);
  EXPECT_EQ(cursor_->GetIndexDesc(before + 1).name, "ByCode");
  EXPECT_EQ(cursor_->GetIndexDesc(before + 1).key_size, 10);

  // Requests are cleared so the delete's request is counted alone.
  link_->requests.clear();
  // The delete also takes a state reply. The lower-case name finds ByCode, and the client's index
  // count drops back by one.
  QueueStateReply();
  cursor_->DeleteIndex("bycode");
  ASSERT_EQ(link_->requests.size(), 1u);
  EXPECT_EQ(link_->requests[0].code, 620);
  EXPECT_EQ(cursor_->GetIndexCount(), before);
}

}  // namespace
}  // namespace vorlek
