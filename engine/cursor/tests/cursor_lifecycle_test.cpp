/*
 * Tests of how a cursor is opened, closed, named, guarded and destroyed, and of the table state it
 * reaches through its open table: header values, record slots and the full-text parameters kept in
 * an index page chain. CursorLifecycleTest creates the table Orders in its own TTestDatabase, and
 * most tests open cursors on it through that database. CursorRemoteTest runs a remote session over
 * TFakeServerLink. The link records each request the cursor builds and answers from a queue of
 * replies, so the tests can check what was sent, fail a send or a receive, and interleave server
 * callbacks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/index_page.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/tests/recording_link.h"

namespace vorlek {
namespace {

using cursor_test::RaisedBy;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::TTestDatabase;

// Two fields and no primary key fields; the 1024-byte index page size is what the header test
// reads back as 1024 and, less 13 bytes, as the page payload.
TTableDefinition SmallTable() {
  TTableDefinition definition;
  definition.fields.push_back(MakeField(1, "Name", kFieldTypeString, 0, 20));
  definition.fields.push_back(MakeField(2, "Amount", kFieldTypeInteger));
  definition.index_page_size = 1024;
  return definition;
}

// gtest constructs the fixture anew for each test, so each test starts with Orders freshly created
// in its own database_.
class CursorLifecycleTest : public ::testing::Test {
 protected:
  CursorLifecycleTest() { database_.CreateTable("Orders", SmallTable()); }

  TTestDatabase database_;
};

// ---------------------------------------------------------------------------
// Files kept open across a close
// ---------------------------------------------------------------------------

// A table whose close keeps its files open reopens as a fresh open reads
// it: the same fields and indexes, the records written before the close.
// Turning the keeping off on the closed cursor closes the files, and the
// table can then be deleted.
TEST_F(CursorLifecycleTest, ATableKeptOpenAcrossItsCloseReopensAsAFreshOpenReadsIt) {
  // Extends the small table with a BCD field with decimals, a unique primary key on Amount and a
  // secondary index on Name, so the comparison below covers more kinds of descriptor than plain
  // fields.
  TTableDefinition definition = SmallTable();
  TFieldDesc price = MakeField(3, "Price", kFieldTypeBcd);
  price.decimals = 2;
  definition.fields.push_back(price);
  definition.primary_index.key_field_numbers[0] = 2;
  definition.primary_index.key_field_count = 1;
  definition.primary_index.unique = 1;
  TIndexDesc by_name;
  by_name.name = "ByName";
  by_name.key_field_numbers[0] = 1;
  by_name.key_field_count = 1;
  definition.secondary_indexes.push_back(by_name);

  // Fresh is created and opened the ordinary way and serves as the reference. Kept asks to keep
  // its files open before CreateTable, so right after creation the table already sits in the
  // directory's open list, idle until a cursor opens it.
  auto fresh = database_.NewCursor("Fresh");
  fresh->SetExclusive(true);
  fresh->CreateTable(definition, false);
  fresh->OpenCursor();
  auto kept = database_.NewCursor("Kept");
  kept->SetExclusive(true);
  kept->SetKeepFilesOpen(true);
  kept->CreateTable(definition, false);
  TDataDirectory& directory = database_.Directory();
  // Receives the position of Kept in the directory's open tables from FindOpenTable.
  size_t at = 0;
  ASSERT_TRUE(directory.FindOpenTable("Kept", at));
  EXPECT_TRUE(directory.OpenTableAt(at).KeptIdle());
  kept->OpenCursor();
  EXPECT_FALSE(directory.OpenTableAt(at).KeptIdle());

  ASSERT_EQ(kept->GetFieldCount(), fresh->GetFieldCount());
  EXPECT_EQ(kept->GetRecordSize(), fresh->GetRecordSize());
  for (uint16_t number = 1; number <= fresh->GetFieldCount(); ++number) {
    SCOPED_TRACE(number);
    TFieldDesc expected = fresh->GetTableFieldDesc(number);
    TFieldDesc got = kept->GetTableFieldDesc(number);
    // Where a field comes from names its table.
    expected.origin.clear();
    got.origin.clear();
    EXPECT_TRUE(got == expected);
  }
  ASSERT_EQ(kept->GetIndexCount(), fresh->GetIndexCount());
  // The bound is inclusive, so GetIndexCount() + 1 descriptors are compared.
  for (uint8_t index = 0; index <= fresh->GetIndexCount(); ++index) {
    SCOPED_TRACE(static_cast<int>(index));
    EXPECT_TRUE(kept->GetIndexDesc(index) == fresh->GetIndexDesc(index));
  }

  // One appended record must survive the close that leaves the files open: after reopening, the
  // count is 1 and the first record read matches the written bytes exactly.
  std::vector<uint8_t> record(kept->GetRecordSize(), 0);
  kept->InitRecord(record.data());
  const int32_t amount = 42;
  kept->PutTableField(1, record.data(), false, true, "pear");
  kept->PutTableField(2, record.data(), false, true, &amount);
  kept->AppendRecord(record.data());
  kept->CloseCursor();
  ASSERT_TRUE(directory.FindOpenTable("Kept", at));
  EXPECT_TRUE(directory.OpenTableAt(at).KeptIdle());
  kept->OpenCursor();
  EXPECT_EQ(kept->GetRecordCount(), 1u);
  std::vector<uint8_t> read(kept->GetRecordSize(), 0);
  kept->SetToBegin();
  ASSERT_EQ(kept->GetNextRecord(read.data()), kReadOK);
  EXPECT_TRUE(read == record);

  // Switching the keeping off only once the cursor is closed drops the table from the open list;
  // DeleteTable and the existence check that follow run with no open entry left.
  kept->CloseCursor();
  kept->SetKeepFilesOpen(false);
  EXPECT_FALSE(directory.FindOpenTable("Kept", at));
  kept->DeleteTable();
  EXPECT_FALSE(directory.TableExists("Kept", false, false));
  fresh->CloseCursor();
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST_F(CursorLifecycleTest, TableNamesAreStoredAsBaseNamesOfAtMostSixtyCharacters) {
  // Each case shows one rule: a directory, whether written with slashes or backslashes, is
  // dropped; the .dat extension is dropped in either case; any other extension stays; and a name
  // of 70 characters is cut to its first 60.
  const std::string long_name(70, 'x');
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"Orders", "Orders"},
      {"Orders.dat", "Orders"},
      {"/var/data/Orders.dat", "Orders"},
      {"c:\\data\\Orders.DAT", "Orders"},
      {"Orders.txt", "Orders.txt"},
      {"/data/" + long_name + ".dat", std::string(60, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // A new cursor per case, so no case sees the name of the one before; the display name is
    // stored by the same rules.
    auto cursor = database_.NewCursor("x");
    cursor->SetTableName(c.given);
    EXPECT_EQ(cursor->TableNameValue(), c.stored);
    EXPECT_EQ(cursor->GetTableName(), c.stored);
    cursor->SetDisplayName(c.given);
    EXPECT_EQ(cursor->DisplayNameValue(), c.stored);
  }
}

// The display name replaces the table name in GetTableName and in the context of raised errors;
// clearing it to empty brings the table name back.
TEST_F(CursorLifecycleTest, DisplayNameStandsForTheTableInNamesAndErrors) {
  auto cursor = database_.Open("Orders");
  cursor->SetDisplayName("Answer");
  EXPECT_EQ(cursor->GetTableName(), "Answer");
  // CheckClosed on an open cursor raises, which here gives an error carrying both names to check.
  const TEngineErrorContext error = RaisedBy([&] { cursor->CheckClosed(); });
  EXPECT_EQ(error.code, VORLEK_TABLEOPEN);
  EXPECT_EQ(error.table, "Answer");
  EXPECT_EQ(error.database, database_.Directory().GetDisplayName());
  cursor->SetDisplayName("");
  EXPECT_EQ(cursor->GetTableName(), "Orders");
}

TEST_F(CursorLifecycleTest, RenamingAnOpenCursorIsRefusedAndKeepsTheName) {
  auto cursor = database_.Open("Orders");
  // The refused rename must leave the stored name untouched; once closed, the same call succeeds.
  EXPECT_EQ(ErrorOf([&] { cursor->SetTableName("Other"); }), VORLEK_TABLEOPEN);
  EXPECT_EQ(cursor->TableNameValue(), "Orders");
  cursor->CloseCursor();
  cursor->SetTableName("Other");
  EXPECT_EQ(cursor->TableNameValue(), "Other");
}

// ---------------------------------------------------------------------------
// Open, close, destroy
// ---------------------------------------------------------------------------

TEST_F(CursorLifecycleTest, OpeningAnOpenCursorAndClosingAClosedOneDoNothing) {
  // Closing a cursor that is not open leaves it closed; the second OpenCursor and the second
  // CloseCursor below must change neither the table pointer nor the opener count.
  auto cursor = database_.NewCursor("Orders");
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->IsOpen());

  cursor->OpenCursor();
  ASSERT_TRUE(cursor->IsOpen());
  TDataTable* table = cursor->TablePointer();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->OpenerCount(), 1);
  cursor->OpenCursor();
  EXPECT_EQ(cursor->TablePointer(), table);
  EXPECT_EQ(table->OpenerCount(), 1);

  cursor->CloseCursor();
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_EQ(cursor->TablePointer(), nullptr);
  // The last close removes the table from the directory's open list.
  EXPECT_EQ(database_.Directory().OpenTableCount(), 0u);
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->IsOpen());
}

// Open copies the table's shape into the cursor and sizes the current record buffer; close resets
// the shape to zero, so asking for field 1 then raises an out-of-range error.
TEST_F(CursorLifecycleTest, OpenTakesTheTablesShapeAndCloseForgetsIt) {
  auto cursor = database_.Open("Orders");
  EXPECT_EQ(cursor->GetFieldCount(), 2);
  EXPECT_EQ(cursor->GetRecordSize(), cursor->Table().GetRecordSize());
  EXPECT_EQ(cursor->CurrentRecord().size(), cursor->GetRecordSize());
  EXPECT_EQ(cursor->GetFieldDesc(1).name, "Name");
  // Fields of a table's own cursor name where they come from.
  EXPECT_EQ(cursor->GetFieldDesc(2).origin, "Orders.Amount");
  EXPECT_EQ(cursor->CurrentIndexNumber(), kPrimaryIndexSlot);
  EXPECT_TRUE(cursor->IsBOF());

  cursor->CloseCursor();
  EXPECT_EQ(cursor->GetFieldCount(), 0);
  EXPECT_EQ(cursor->GetRecordSize(), 0);
  EXPECT_TRUE(cursor->CurrentRecord().empty());
  EXPECT_EQ(ErrorOf([&] { cursor->GetFieldDesc(1); }), VORLEK_OUTOFRANGE);
}

// A failed open must leave no table behind in the directory's open list.
TEST_F(CursorLifecycleTest, OpeningAMissingTableLeavesTheCursorClosed) {
  auto cursor = database_.NewCursor("Missing");
  EXPECT_NE(ErrorOf([&] { cursor->OpenCursor(); }), 0);
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_EQ(database_.Directory().OpenTableCount(), 0u);
}

// Destroying the cursor both closes it and removes it from the directory's cursor list, which is
// compared with the count taken before the cursor existed.
TEST_F(CursorLifecycleTest, DestroyingAnOpenCursorClosesItAndLeavesTheDirectory) {
  TDataDirectory& directory = database_.Directory();
  const size_t cursors_before = directory.CursorCount();
  auto cursor = database_.Open("Orders");
  EXPECT_EQ(directory.CursorCount(), cursors_before + 1);
  EXPECT_EQ(directory.OpenTableCount(), 1u);
  cursor.reset();
  EXPECT_EQ(directory.CursorCount(), cursors_before);
  EXPECT_EQ(directory.OpenTableCount(), 0u);
}

// A second open of the same table reuses the TDataTable and raises its opener count; closing one
// cursor lowers the count and keeps the table open for the other.
TEST_F(CursorLifecycleTest, TwoCursorsShareOneTable) {
  auto first = database_.Open("Orders");
  auto second = database_.Open("Orders");
  EXPECT_EQ(first->TablePointer(), second->TablePointer());
  EXPECT_EQ(first->Table().OpenerCount(), 2);
  first->CloseCursor();
  EXPECT_EQ(second->Table().OpenerCount(), 1);
  EXPECT_EQ(database_.Directory().OpenTableCount(), 1u);
}

// ---------------------------------------------------------------------------
// Guards
// ---------------------------------------------------------------------------

TEST_F(CursorLifecycleTest, GuardsRaiseWithTheCursorsNamesAndChangeNothing) {
  // On a cursor not yet open, CheckClosed and CheckWritable raise nothing, while CheckExclusive
  // raises until the cursor is set exclusive.
  auto cursor = database_.NewCursor("Orders");
  EXPECT_EQ(ErrorOf([&] { cursor->CheckClosed(); }), 0);
  EXPECT_EQ(ErrorOf([&] { cursor->CheckWritable(); }), 0);

  const TEngineErrorContext exclusive = RaisedBy([&] { cursor->CheckExclusive(); });
  EXPECT_EQ(exclusive.code, VORLEK_NEEDEXCLACCESS);
  EXPECT_EQ(exclusive.table, "Orders");
  EXPECT_EQ(exclusive.database, database_.Directory().GetDisplayName());
  cursor->SetExclusive(true);
  EXPECT_EQ(ErrorOf([&] { cursor->CheckExclusive(); }), 0);

  // Read-only makes CheckWritable raise an access error naming the table, both before and after
  // the open.
  cursor->SetReadOnly(true);
  const TEngineErrorContext writable = RaisedBy([&] { cursor->CheckWritable(); });
  EXPECT_EQ(writable.code, VORLEK_OSEACCES);
  EXPECT_EQ(writable.table, "Orders");

  cursor->OpenCursor();
  EXPECT_EQ(ErrorOf([&] { cursor->CheckClosed(); }), VORLEK_TABLEOPEN);
  EXPECT_TRUE(cursor->IsOpen());
  EXPECT_EQ(ErrorOf([&] { cursor->CheckWritable(); }), VORLEK_OSEACCES);
  cursor->CloseCursor();
  // The read-only option survives the close; an ordinary cursor is writable.
  EXPECT_TRUE(cursor->ReadOnly());
  cursor->SetReadOnly(false);
  cursor->OpenCursor();
  EXPECT_EQ(ErrorOf([&] { cursor->CheckWritable(); }), 0);
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

struct TEventLog {
  // The handlers below cast their data pointer back to this log and append one line per event, so
  // a test can compare the order and text of the events it received.
  std::vector<std::string> entries;
  void* last_data = nullptr;
};

void OnStepped(void* data, std::string_view step, uint16_t percent) {
  static_cast<TEventLog*>(data)->entries.push_back("step " + std::string(step) + " " + std::to_string(percent));
}
void OnLog(void* data, std::string_view line) {
  static_cast<TEventLog*>(data)->entries.push_back("log " + std::string(line));
}
void OnProgress(void* data, uint16_t percent) {
  static_cast<TEventLog*>(data)->entries.push_back("progress " + std::to_string(percent));
}
// Answers both flags with true, which the local test reads back from DoDataLoss and the remote
// test finds in the callback answer sent to the server.
void OnDataLoss(void* data, TDataLossCause cause, std::string_view text, bool& continue_operation,
                bool& stop_asking) {
  static_cast<TEventLog*>(data)->entries.push_back("loss " + std::to_string(static_cast<int>(cause)) + " " +
                                                   std::string(text));
  continue_operation = true;
  stop_asking = true;
}

// Calling every event with no handler assigned must do nothing; go_on still being false shows the
// data-loss flags were left alone.
TEST_F(CursorLifecycleTest, EventsReachTheirSlotsAndCloseClearsThem) {
  auto cursor = database_.Open("Orders");
  // Unassigned slots do nothing.
  bool go_on = false;
  bool stop = false;
  cursor->DoSteppedProgress("a", 1);
  cursor->DoRepairLog("b");
  cursor->DoProgress(2);
  cursor->DoDataLoss(TDataLossCause::KeyViolation, "c", go_on, stop);
  EXPECT_FALSE(go_on);

  TEventLog log;
  cursor->SetSteppedProgressEvent({&OnStepped, &log});
  cursor->SetRepairLogEvent({&OnLog, &log});
  cursor->SetProgressEvent({&OnProgress, &log});
  cursor->SetDataLossEvent({&OnDataLoss, &log});
  cursor->DoSteppedProgress("Copying", 40);
  // The storage files report header repairs through the cursor.
  TRepairLog& repair_log = *cursor;
  // The repair finding reaches the repair-log slot through the cursor seen as a TRepairLog;
  // passing false yields the ", error fixed" suffix in the expected line.
  LogRepairFinding(repair_log, "Invalid record count", false);
  cursor->DoProgress(55);
  cursor->DoDataLoss(TDataLossCause::FieldConversion, "Amount", go_on, stop);
  EXPECT_TRUE(go_on);
  EXPECT_TRUE(stop);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"step Copying 40", "log Invalid record count, error fixed",
                                                    "progress 55", "loss 4 Amount"}));

  // Close clears all four slots: each then tests false.
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->SteppedProgressEvent());
  EXPECT_FALSE(cursor->RepairLogEvent());
  EXPECT_FALSE(cursor->ProgressEvent());
  EXPECT_FALSE(cursor->DataLossEvent());
}

// A filter that reports itself active and lets every record pass; whether it counts as a callback
// filter is set at construction, and data_ records the pointer it was last given, so a test can
// see which filters a rebinding reached.
class TCountingFilter final : public TCursorFilter {
 public:
  explicit TCountingFilter(bool callback) : callback_(callback) {}
  bool IsCallbackFilter() const override { return callback_; }
  bool IsActive() const override { return true; }
  void SetCallbackData(void* data) override { data_ = data; }
  void RebuildBitmap() override {}
  uint8_t CallCallback(const uint8_t*, uint32_t, uint32_t) override { return 1; }
  void* data_ = nullptr;

 private:
  bool callback_;
};

// A new event data pointer set on the directory replaces the data of assigned slots and keeps
// their code; an unassigned slot stays empty with null data; only the callback filter receives the
// pointer. The next DoProgress therefore logs into second, not first.
TEST_F(CursorLifecycleTest, RebindingReplacesTheDataOfAssignedSlotsAndCallbackFilters) {
  auto cursor = database_.Open("Orders");
  TEventLog first;
  TEventLog second;
  cursor->SetProgressEvent({&OnProgress, &first});
  auto callback = std::make_unique<TCountingFilter>(true);
  auto expression = std::make_unique<TCountingFilter>(false);
  TCountingFilter* callback_filter = callback.get();
  TCountingFilter* expression_filter = expression.get();
  cursor->AddCursorFilter(std::move(callback));
  cursor->AddCursorFilter(std::move(expression));

  // The directory hands its new event data to every cursor.
  database_.Directory().SetEventData(&second);
  EXPECT_EQ(cursor->ProgressEvent().data, &second);
  EXPECT_EQ(cursor->ProgressEvent().code, &OnProgress);
  EXPECT_FALSE(cursor->RepairLogEvent());
  EXPECT_EQ(cursor->RepairLogEvent().data, nullptr);
  EXPECT_EQ(callback_filter->data_, &second);
  EXPECT_EQ(expression_filter->data_, nullptr);
  cursor->DoProgress(7);
  EXPECT_TRUE(first.entries.empty());
  EXPECT_EQ(second.entries, std::vector<std::string>{"progress 7"});
}

// The step is 100 divided by the session's number of steps: 20 steps give 5; 0 steps give 100
// rather than a division by zero.
TEST_F(CursorLifecycleTest, ProgressStepFollowsTheSession) {
  auto cursor = database_.NewCursor("Orders");
  database_.Session().SetProgressSteps(20);
  EXPECT_EQ(cursor->GetProgressStep(), 5);
  database_.Session().SetProgressSteps(0);
  EXPECT_EQ(cursor->GetProgressStep(), 100);
}

// ---------------------------------------------------------------------------
// Header accessors
// ---------------------------------------------------------------------------

TEST_F(CursorLifecycleTest, HeaderValuesReadTheSameOpenAndClosed) {
  // The header values are set at creation, then read through a closed cursor and again through the
  // open one; both readings must agree.
  TTableDefinition definition = SmallTable();
  definition.user_major_version = 3;
  definition.user_minor_version = 9;
  definition.description = "Daily orders";
  definition.last_autoinc = 41;
  database_.CreateTable("Versioned", definition);

  auto cursor = database_.NewCursor("Versioned");
  struct Reading {
    uint16_t major, minor;
    std::string description;
    int32_t last_autoinc, page_size, page_payload;
    bool encrypted;
  };
  auto read = [&] {
    return Reading{cursor->GetUserMajorVersion(), cursor->GetUserMinorVersion(), cursor->GetDescription(),
                   cursor->GetLastAutoInc(),      cursor->GetIndexPageSize(),    cursor->GetIndexPagePayload(),
                   cursor->IsEncrypted()};
  };
  const Reading closed = read();
  cursor->OpenCursor();
  const Reading open = read();
  for (const Reading& r : {closed, open}) {
    EXPECT_EQ(r.major, 3);
    EXPECT_EQ(r.minor, 9);
    EXPECT_EQ(r.description, "Daily orders");
    EXPECT_EQ(r.last_autoinc, 41);
    EXPECT_EQ(r.page_size, 1024);
    // Each 1024-byte page keeps 13 bytes for itself, leaving 1011 for data.
    EXPECT_EQ(r.page_payload, 1024 - 13);
    EXPECT_FALSE(r.encrypted);
  }
  // NextRecordID adds one to the last record ID, returns it and stores it: with id 7 it returns 8
  // and GetLastRecordID then reads 8.
  cursor->SetLastAutoInc(50);
  EXPECT_EQ(cursor->GetLastAutoInc(), 50);
  const int32_t id = cursor->GetLastRecordID();
  EXPECT_EQ(cursor->NextRecordID(), id + 1);
  EXPECT_EQ(cursor->GetLastRecordID(), id + 1);
}

// Allocation writes the new slot number into the record's link and, with no free slot, takes the
// next one; freeing puts a slot at the head of the free chain unless deleted slots are kept, in
// which case the slot is only marked free.
TEST_F(CursorLifecycleTest, FreedSlotsChainInFrontUnlessDeletedSlotsAreKept) {
  auto cursor = database_.Open("Orders");
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  const uint32_t first = cursor->AllocateRecordSlot(record.data());
  EXPECT_EQ(GetRecordLink(record.data()), static_cast<int32_t>(first));
  const uint32_t second = cursor->AllocateRecordSlot(record.data());
  EXPECT_EQ(second, first + 1);

  TRecord* slot = cursor->GetRecordBuffer(first);
  ASSERT_NE(slot, nullptr);
  cursor->FreeRecordSlot(*slot);
  cursor->ReleaseRecordBuffer(slot);
  EXPECT_EQ(cursor->GetFreeRecord(), static_cast<int32_t>(first));

  cursor->SetKeepDeletedSlots(true);
  slot = cursor->GetRecordBuffer(second);
  ASSERT_NE(slot, nullptr);
  cursor->FreeRecordSlot(*slot);
  EXPECT_TRUE(slot->IsFree());
  cursor->ReleaseRecordBuffer(slot);
  // Marked deleted, but not linked: the chain still starts at the first.
  EXPECT_EQ(cursor->GetFreeRecord(), static_cast<int32_t>(first));

  // The next allocation takes the chain's head.
  cursor->SetKeepDeletedSlots(false);
  EXPECT_EQ(cursor->AllocateRecordSlot(record.data()), first);
}

// ---------------------------------------------------------------------------
// Full-text parameters
// ---------------------------------------------------------------------------

TEST_F(CursorLifecycleTest, ATableWithoutStoredParametersUsesTheEngineDefaults) {
  // With no parameters stored, the stop words match the engine defaults by membership, not by
  // order, and the character sets match exactly.
  auto cursor = database_.Open("Orders");
  TLocaleStringList words;
  TCharSet spaces;
  TCharSet includes;
  Engine().GetDefaultTextIndexParams(words, spaces, includes);
  const TLocaleStringList& stop_words = cursor->GetStopWords();
  ASSERT_EQ(stop_words.Count(), words.Count());
  for (int i = 0; i < words.Count(); ++i) EXPECT_GE(stop_words.IndexOf(words.Strings(i)), 0);
  EXPECT_EQ(cursor->GetSpaceChars(), spaces);
  EXPECT_EQ(cursor->GetIncludeChars(), includes);
  // Nothing changed: closing writes no page.
  const uint32_t pages = cursor->Table().GetIndexPageCount();
  cursor->CloseCursor();
  auto again = database_.Open("Orders");
  EXPECT_EQ(again->Table().GetIndexPageCount(), pages);
  EXPECT_EQ(again->Table().GetIndexDataPage(kTextIndexSlot), 0);
}

// Sorted words made of "w" and the index, padded with one letter per index up to length: word 3 at
// length 5 is "w3ddd". A length below the prefix's size truncates it instead.
TLocaleStringList WordList(int count, int length) {
  TLocaleStringList words;
  words.SetSorted(true);
  for (int i = 0; i < count; ++i) {
    std::string word = "w" + std::to_string(i);
    word.resize(static_cast<size_t>(length), static_cast<char>('a' + i % 26));
    words.Add(word);
  }
  return words;
}

// The sets include the boundary bytes 0 and 255 and a byte above 127, so the stored images must
// keep every position of the set.
TEST_F(CursorLifecycleTest, ParametersRoundTripThroughThePageChainAndShrinkIt) {
  TCharSet spaces;
  spaces.set(' ');
  spaces.set(';');
  spaces.set(200);
  TCharSet includes;
  includes.set('x');
  includes.set(0);
  includes.set(255);

  // 200 words of 20 characters: about 4800 bytes, five pages of 1011.
  const TLocaleStringList many = WordList(200, 20);
  {
    auto cursor = database_.Open("Orders");
    // The change is flagged here; the next open, made after this cursor is destroyed at the
    // closing brace, reads the words back from the page chain.
    cursor->SetTextIndexParams(many, spaces, includes);
    EXPECT_TRUE(cursor->TextIndexParamsChanged());
  }
  uint32_t pages_after_first_write = 0;
  {
    auto cursor = database_.Open("Orders");
    const TLocaleStringList& words = cursor->GetStopWords();
    ASSERT_EQ(words.Count(), many.Count());
    for (int i = 0; i < many.Count(); ++i) EXPECT_EQ(words.Strings(i), many.Strings(i));
    EXPECT_EQ(cursor->GetSpaceChars(), spaces);
    EXPECT_EQ(cursor->GetIncludeChars(), includes);
    const int32_t first_page = cursor->Table().GetIndexDataPage(kTextIndexSlot);
    EXPECT_NE(first_page, 0);
    pages_after_first_write = cursor->Table().GetIndexPageCount();
    // About 4800 bytes over pages of 1011 need at least five pages.
    EXPECT_GE(pages_after_first_write, 5u);

    // A short list needs one page: the rest of the chain is given back.
    cursor->SetTextIndexParams(WordList(3, 5), spaces, includes);
  }
  {
    auto cursor = database_.Open("Orders");
    EXPECT_EQ(cursor->GetStopWords().Count(), 3);
    EXPECT_EQ(cursor->GetSpaceChars(), spaces);
    TDataTable& table = cursor->Table();
    // Shrinking to three short words gives the chain's extra pages back to the free list without
    // shrinking the file, so the page count stays as it was.
    EXPECT_EQ(table.GetIndexPageCount(), pages_after_first_write);
    EXPECT_NE(table.GetFreeIndexPage(), static_cast<int32_t>(pages_after_first_write) + 1);

    // Growing again takes the freed pages before the file grows.
    cursor->SetTextIndexParams(many, spaces, includes);
  }
  // Growing back to 200 words takes the freed pages first, so the file's page count still does not
  // grow.
  auto cursor = database_.Open("Orders");
  EXPECT_EQ(cursor->GetStopWords().Count(), many.Count());
  EXPECT_EQ(cursor->Table().GetIndexPageCount(), pages_after_first_write);
}

// Each case damages the first page of a stored parameter chain through a pinned page marked dirty,
// then a second cursor on the same shared table must raise an index-corrupt error when it loads
// the parameters; the page's bytes and type are restored before the next case.
TEST_F(CursorLifecycleTest, DamagedParameterPagesRaiseIndexCorrupt) {
  {
    auto cursor = database_.Open("Orders");
    cursor->SetTextIndexParams(WordList(3, 5), TCharSet{}, TCharSet{});
  }
  struct Damage {
    const char* what;
    std::function<void(TPage&)> apply;
  } damages[] = {
      {"negative count", [](TPage& page) { WriteInt32Value(page.Data(), -1); }},
      {"word longer than a page", [](TPage& page) { WriteInt32Value(page.Data() + 4, 5000); }},
      {"not a raw page", [](TPage& page) { page.SetPageType(kPageTypeLeaf); }},
      {"set of the wrong size", [](TPage& page) {
         // Three words of 5 characters: the space set's length follows them.
         WriteInt32Value(page.Data() + 4 + 3 * 9, 31);
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    auto writer = database_.Open("Orders");
    TDataTable& table = writer->Table();
    const int32_t first_page = table.GetIndexDataPage(kTextIndexSlot);
    std::vector<uint8_t> saved;
    uint8_t saved_type = 0;
    {
      // The page stays pinned only inside this block, so it is released before the reader loads.
      TPinnedPage page = table.GetIndexPage(nullptr, kNoIndexPage, first_page);
      ASSERT_TRUE(page);
      saved.assign(page->Data(), page->Data() + page->Size());
      saved_type = page->PageType();
      damage.apply(*page);
      page->SetDirty(true);
    }
    auto reader = database_.Open("Orders");
    EXPECT_EQ(ErrorOf([&] { reader->LoadTextIndexParams(); }), VORLEK_INDEXCORRUPT);
    // Restores the page type and bytes so the next case, and the final check, start from a sound
    // page.
    TPinnedPage page = table.GetIndexPage(nullptr, kNoIndexPage, first_page);
    page->SetPageType(saved_type);
    std::copy(saved.begin(), saved.end(), page->Data());
  }
  // Three words after every case show the restores left the chain as it was written.
  auto cursor = database_.Open("Orders");
  EXPECT_EQ(cursor->GetStopWords().Count(), 3);
}

// ---------------------------------------------------------------------------
// Remote plumbing against a link that plays the server
// ---------------------------------------------------------------------------

struct TFakeReply {
  // One queued answer of the fake server: the result code ReceiveReply returns and the parameter
  // blocks GetReplyParam hands out in order.
  TErrorCode result = 0;
  std::vector<std::vector<uint8_t>> params;
};

struct TFakeRequest {
  uint16_t code = 0;
  std::vector<std::vector<uint8_t>> params;
};

// Encodes with the engine's own writers, so expected parameters compare byte for byte with what
// the cursor sends.
std::vector<uint8_t> Bytes32(int32_t value) {
  std::vector<uint8_t> bytes(4);
  WriteInt32Value(bytes.data(), value);
  return bytes;
}

std::vector<uint8_t> Bytes16(uint16_t value) {
  std::vector<uint8_t> bytes(2);
  WriteUInt16Value(bytes.data(), value);
  return bytes;
}

std::vector<uint8_t> TextBytes(std::string_view text) { return {text.begin(), text.end()}; }

// Requests are built from the code and parameters the cursor puts and are recorded in sent when
// sent; replies are taken from the front of replies. The counters make the next sends or receives
// raise a lost-connection error, and repeatable tells the cursor whether a request may be sent
// again after a lost reply.
class TFakeServerLink final : public cursor_test::TStubServerLink, public TRemoteCursorLink {
 public:
  // TRemoteCursorLink
  void SetRequestCode(uint16_t code) override { building_.code = code; }
  void BeginRequest() override { building_.params.clear(); }
  void PutRequestParam(const void* data, uint32_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    building_.params.emplace_back(bytes, bytes + size);
  }
  void FinishRequest() override {}
  void SendRequest() override {
    // The failing send raises before push_back, so a failed request is not recorded in sent.
    if (failing_sends > 0) {
      --failing_sends;
      Engine().RaiseError(VORLEK_REMOTECOMMLOST);
    }
    sent.push_back(building_);
  }
  TErrorCode ReceiveReply() override {
    if (failing_receives > 0) {
      --failing_receives;
      Engine().RaiseError(VORLEK_REMOTECOMMLOST);
    }
    // Running out of queued replies also looks like a lost connection, so a test that queues too
    // few replies fails with that error.
    if (replies.empty()) Engine().RaiseError(VORLEK_REMOTECOMMLOST);
    current_ = replies.front();
    replies.pop_front();
    next_param_ = 0;
    return current_.result;
  }
  void RaiseReplyError() override {
    // The error from a reply carries the table name "server side", which lets a test tell it apart
    // from a locally raised error.
    if (current_.result != 0) Engine().RaiseError(current_.result, {.table = "server side"});
  }
  std::vector<uint8_t> GetReplyParam() override {
    // Reading past the reply's last parameter raises an uncompress error.
    if (next_param_ >= current_.params.size()) Engine().RaiseError(VORLEK_UNCOMPRESS);
    return current_.params[next_param_++];
  }
  std::span<const uint8_t> ReplyBytes() const override { return header_; }
  void Reconnect() override { ++reconnects; }
  bool LastRequestRepeatable() const override { return repeatable; }

  std::deque<TFakeReply> replies;
  std::vector<TFakeRequest> sent;
  int failing_sends = 0;
  int failing_receives = 0;
  bool repeatable = false;
  int reconnects = 0;

 private:
  TFakeRequest building_;
  TFakeReply current_;
  size_t next_param_ = 0;
  std::vector<uint8_t> header_ = std::vector<uint8_t>(kReplyHeaderSize, 0);
};

class CursorRemoteTest : public ::testing::Test {
 protected:
  // A remote session whose link is the fake; link_ keeps a plain pointer for the tests because the
  // session owns the link after the move.
  CursorRemoteTest() : session_(Engine().CreateSession()) {
    session_.SetSessionType(TSessionType::Remote);
    auto link = std::make_unique<TFakeServerLink>();
    link_ = link.get();
    session_.SetRemoteLink(std::move(link));
    directory_ = &session_.OpenDatabase("Sales", "", false, false);
  }
  ~CursorRemoteTest() override { Engine().FreeSession(&session_); }

  // A cursor whose twin on the server has the handle 77.
  std::unique_ptr<TDataCursor> NewCursor() {
    link_->replies.push_back({0, {Bytes32(77)}});
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    // The twin is freed when the cursor goes.
    link_->replies.push_back({0, {}});
    return cursor;
  }

  // The reply to the full-text parameter request: two stop words, two sets.
  TFakeReply TextParamsReply() {
    // A set image with only bit 1 of its first byte set, which GetSpaceChars().test(1) checks.
    std::vector<uint8_t> set(kCharSetImageSize, 0);
    set[0] = 0x02;  // byte value 1
    return {0, {Bytes32(2), TextBytes("the"), TextBytes("and"), set, set}};
  }

  TDataSession& session_;
  TFakeServerLink* link_ = nullptr;
  TDataDirectory* directory_ = nullptr;
};

TEST_F(CursorRemoteTest, CreatingACursorCreatesItsTwinAndDestroyingFreesIt) {
  auto cursor = NewCursor();
  EXPECT_EQ(cursor->RemoteHandle(), 77u);
  ASSERT_EQ(link_->sent.size(), 1u);
  EXPECT_EQ(link_->sent[0].code, kRequestCreateCursor);
  EXPECT_EQ(link_->sent[0].params[0], Bytes32(500));
  cursor.reset();
  ASSERT_EQ(link_->sent.size(), 2u);
  EXPECT_EQ(link_->sent[1].code, kRequestFreeCursor);
  EXPECT_EQ(link_->sent[1].params[0], Bytes32(77));

  // A result cursor gets its handle from a statement reply: no request.
  auto result = std::make_unique<TDataCursor>(*directory_, true);
  EXPECT_EQ(result->RemoteHandle(), 0u);
  EXPECT_EQ(link_->sent.size(), 2u);
}

TEST_F(CursorRemoteTest, ACallWhoseSendFailsOnceSucceedsAfterReconnecting) {
  auto cursor = NewCursor();
  // The first send fails; the cursor reconnects once, sends again and gets the queued parameters.
  link_->replies.push_front(TextParamsReply());
  link_->failing_sends = 1;
  EXPECT_EQ(cursor->GetStopWords().Count(), 2);
  EXPECT_EQ(link_->reconnects, 1);
  EXPECT_TRUE(cursor->GetSpaceChars().test(1));
  EXPECT_EQ(link_->sent.back().code, kRequestTextIndexParams);
  EXPECT_EQ(link_->sent.back().params[0], Bytes32(77));
}

TEST_F(CursorRemoteTest, ASecondFailurePropagates) {
  auto cursor = NewCursor();
  // Two failing sends: after one reconnect the second failure is raised. With the link working
  // again, the same cursor loads the parameters.
  link_->failing_sends = 2;
  EXPECT_EQ(ErrorOf([&] { cursor->LoadTextIndexParams(); }), VORLEK_REMOTECOMMLOST);
  EXPECT_EQ(link_->reconnects, 1);
  // The cursor goes on working once the connection does.
  link_->replies.push_front(TextParamsReply());
  EXPECT_EQ(cursor->GetStopWords().Count(), 2);
}

TEST_F(CursorRemoteTest, AReplyLostAfterAWholeSendIsRepeatedOnlyForARequestThatChangesNothing) {
  auto cursor = NewCursor();
  // A request that may have run on the server is not sent again.
  link_->failing_receives = 1;
  const size_t sent_before = link_->sent.size();
  EXPECT_EQ(ErrorOf([&] { cursor->LoadTextIndexParams(); }), VORLEK_REMOTECOMMLOST);
  EXPECT_EQ(link_->reconnects, 0);
  EXPECT_EQ(link_->sent.size(), sent_before + 1);
  // One that changes nothing is.
  link_->repeatable = true;
  link_->failing_receives = 1;
  link_->replies.push_front(TextParamsReply());
  EXPECT_EQ(cursor->GetStopWords().Count(), 2);
  EXPECT_EQ(link_->reconnects, 1);
}

TEST_F(CursorRemoteTest, AnErrorInTheReplyIsRaisedWithTheServersContext) {
  auto cursor = NewCursor();
  // A reply with an error code makes the cursor raise that code with the server's context.
  link_->replies.push_front({VORLEK_NOTSUFFTABLERIGHTS, {}});
  const TEngineErrorContext error = RaisedBy([&] { cursor->LoadTextIndexParams(); });
  EXPECT_EQ(error.code, VORLEK_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(error.table, "server side");
}

TEST_F(CursorRemoteTest, CallbacksAreServedWhileTheCallWaits) {
  auto cursor = NewCursor();
  TEventLog log;
  cursor->SetProgressEvent({&OnProgress, &log});
  // Pushed to the front in reverse, the replies are consumed as filter callback, progress, log,
  // and then the parameters; each callback is served before the cursor reads the next reply.
  cursor->SetRepairLogEvent({&OnLog, &log});
  // A filter callback while the cursor has no callback filter (a closed
  // cursor has a record size of 0), a progress report, a log line, then the
  // real reply.
  link_->replies.push_front(TextParamsReply());
  link_->replies.push_front({VORLEK_REMOTECALLBACK, {Bytes16(kCallbackLog), TextBytes("checked")}});
  link_->replies.push_front({VORLEK_REMOTECALLBACK, {Bytes16(kCallbackProgress), Bytes16(30)}});
  link_->replies.push_front({VORLEK_REMOTECALLBACK, {Bytes16(kCallbackFilter), {}, Bytes32(9)}});
  EXPECT_EQ(cursor->GetStopWords().Count(), 2);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"progress 30", "log checked"}));
  // The filter callback was answered with 0.
  const auto answer = std::find_if(link_->sent.begin(), link_->sent.end(),
                                   [](const TFakeRequest& r) { return r.code == kRequestCallbackResponse; });
  ASSERT_NE(answer, link_->sent.end());
  EXPECT_EQ(answer->params, std::vector<std::vector<uint8_t>>{{0}});
}

TEST_F(CursorRemoteTest, ADataLossCallbackIsAnsweredWithTheEventsFlags) {
  auto cursor = NewCursor();
  TEventLog log;
  cursor->SetDataLossEvent({&OnDataLoss, &log});
  link_->replies.push_front(TextParamsReply());
  // The callback carries cause 2, the text Amount and two false flags; OnDataLoss sets both flags,
  // so the answer sent back is {1} and {1}.
  link_->replies.push_front(
      {VORLEK_REMOTECALLBACK, {Bytes16(kCallbackDataLoss), {2}, TextBytes("Amount"), {0}, {0}}});
  cursor->LoadTextIndexParams();
  EXPECT_EQ(log.entries, std::vector<std::string>{"loss 2 Amount"});
  const auto answer = std::find_if(link_->sent.begin(), link_->sent.end(),
                                   [](const TFakeRequest& r) { return r.code == kRequestCallbackResponse; });
  ASSERT_NE(answer, link_->sent.end());
  EXPECT_EQ(answer->params, (std::vector<std::vector<uint8_t>>{{1}, {1}}));
}

// A remote session given no link: opening the database or creating a cursor on it must raise a
// remote-connect error, after which the session is freed.
TEST_F(CursorRemoteTest, ASessionWithoutACursorLinkIsRefused) {
  TDataSession& plain = Engine().CreateSession();
  plain.SetSessionType(TSessionType::Remote);
  // No link at all: the session refuses to connect.
  EXPECT_EQ(ErrorOf([&] {
              TDataDirectory& directory = plain.OpenDatabase("Sales", "", true, false);
              TDataCursor cursor(directory);
            }),
            VORLEK_REMOTECONNECT);
  Engine().FreeSession(&plain);
}

}  // namespace
}  // namespace vorlek
