// The editing half of the dataset suite: editing and new records, filters,
// key entry and ranges, BLOB streams, triggers and error events, and table
// transfers.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/components/query_component.h"
#include "engine/components/record_data_set.h"
#include "engine/components/tests/component_test_support.h"
#include "engine/components/tests/data_set_fixture.h"
#include "testing/engine_errors.h"

namespace vorlek::components_test {
namespace {

// The message that the tests here expect from any write made while the dataset only browses: a
// field write, or a write stream opened outside Edit.
constexpr std::string_view kNotEditing = "Table is not in edit or insert mode";

TEST_P(DataSetSuite, EditPostAndCancel) {
  TTableDataSet& data_set = Open();
  // The dataset has just opened and is browsing, so this write must fail with kNotEditing rather
  // than change the record.
  EXPECT_EQ(MessageOf([&] { data_set.FieldByName("name").SetAsString("x"); }), kNotEditing);
  // A move of one from the first record lands on id 2, whose name is "Name02" because 2 is not a
  // multiple of three; OldValue below still reports it during the edit.
  data_set.MoveBy(1);
  data_set.Edit();
  EXPECT_EQ(data_set.State(), TDataSetState::Edit);
  data_set.FieldByName("name").SetAsString("Changed");
  EXPECT_TRUE(data_set.Modified());
  EXPECT_EQ(data_set.FieldByName("name").OldValue().Get<std::string>(), "Name02");
  data_set.Post();
  EXPECT_EQ(data_set.State(), TDataSetState::Browse);
  EXPECT_EQ(data_set.FieldByName("name").AsString(), "Changed");

  data_set.Edit();
  data_set.FieldByName("name").SetAsString("Dropped");
  // Cancel drops "Dropped", and the record shows the value that Post stored before it.
  data_set.Cancel();
  EXPECT_EQ(data_set.FieldByName("name").AsString(), "Changed");

  // A second dataset on the same table reads "Changed" from storage, so the first Post reached the
  // table and not only the first dataset's buffer.
  TTableDataSet& other = Open();
  ASSERT_TRUE(other.Locate("id", {int32_t{2}}, {}));
  EXPECT_EQ(other.FieldByName("name").AsString(), "Changed");
  other.FieldByName("name");
  other.Edit();
  // Clear followed by Post stores a null price, and IsNull reports it after the post.
  other.FieldByName("price").Clear();
  other.Post();
  EXPECT_TRUE(other.FieldByName("price").IsNull());
}

TEST_P(DataSetSuite, InsertAppendDeleteAndCopyOnAppend) {
  TTableDataSet& data_set = Open();
  data_set.Append();
  EXPECT_EQ(data_set.State(), TDataSetState::Insert);
  data_set.FieldByName("id").SetAsInteger(11);
  data_set.FieldByName("name").SetAsString("Eleven");
  data_set.Post();
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 11);
  // The ten fixture rows plus the appended id 11.
  EXPECT_EQ(data_set.RecordCount(), 11u);

  data_set.First();
  data_set.Insert();
  data_set.FieldByName("id").SetAsInteger(0);
  data_set.Post();
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 0);
  // id 0 is the lowest key, so after First the dataset stands on the inserted record, whatever
  // position Insert put it at.
  data_set.First();
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 0);
  data_set.Delete();
  // Delete leaves the dataset on the following record, id 1.
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 1);
  // Count trace: 10 rows, plus 11 makes 11, plus 0 makes 12, and deleting 0 brings it back to 11.
  EXPECT_EQ(data_set.RecordCount(), 11u);

  // A new record starts as a copy of the current one.
  data_set.SetCopyOnAppend(true);
  // Record 4 has name "Name04" and price 1.5 * 4 = 6.0, which are the values the copied new record
  // must show.
  ASSERT_TRUE(data_set.Locate("id", {int32_t{4}}, {}));
  data_set.Append();
  EXPECT_EQ(data_set.FieldByName("name").AsString(), "Name04");
  EXPECT_EQ(data_set.FieldByName("price").AsFloat(), 6.0);
  // The copy also carries id 4, which would clash with the existing key, so the id is changed
  // before posting.
  data_set.FieldByName("id").SetAsInteger(40);
  data_set.Post();
  ASSERT_TRUE(data_set.Locate("id", {int32_t{40}}, {}));
  EXPECT_EQ(data_set.FieldByName("name").AsString(), "Name04");

  // Cancelling a new record leaves nothing behind.
  data_set.Insert();
  data_set.FieldByName("id").SetAsInteger(50);
  data_set.Cancel();
  // Count trace: 11 rows plus id 40 makes 12, and the cancelled id 50 adds nothing.
  EXPECT_EQ(data_set.RecordCount(), 12u);
  EXPECT_FALSE(data_set.Locate("id", {int32_t{50}}, {}));

  // A duplicate key fails the post and leaves the record in insert state.
  data_set.Append();
  data_set.FieldByName("id").SetAsInteger(5);
  // id 5 already exists, so the primary key makes Post fail with VORLEK_KEYVIOL.
  EXPECT_EQ(testing::ErrorOf([&] { data_set.Post(); }), VORLEK_KEYVIOL);
  EXPECT_EQ(data_set.State(), TDataSetState::Insert);
  // The failed record is still pending in Insert state, so it must be cancelled before the test
  // ends.
  data_set.Cancel();
}

// An OnNewRecord handler that throws leaves no new record: the dataset is
// browsing the record it stood on, and the next insert works.
TEST_P(DataSetSuite, ThrowingNewRecordHandlerCancelsTheRecord) {
  // Insert and Append both go through OnNewRecord, so each is tried once on a freshly opened
  // dataset.
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append);
    TTableDataSet& data_set = Open();
    ASSERT_TRUE(data_set.Locate("id", {int32_t{4}}, {}));
    data_set.OnNewRecord = [](TDataSet&) { throw std::runtime_error("no defaults"); };
    EXPECT_THROW(append ? data_set.Append() : data_set.Insert(), std::runtime_error);
    EXPECT_EQ(data_set.State(), TDataSetState::Browse);
    // Still ten rows, so the handler's throw created nothing in storage either.
    EXPECT_EQ(data_set.RecordCount(), 10u);
    data_set.OnNewRecord = nullptr;
    data_set.Refresh();
    data_set.Append();
    data_set.FieldByName("id").SetAsInteger(60);
    data_set.Post();
    EXPECT_EQ(data_set.RecordCount(), 11u);
    // Deleting id 60 brings the table back to ten rows, which the next pass of the loop expects.
    data_set.Delete();
  }
}

TEST_P(DataSetSuite, PostErrorEventRetries) {
  TTableDataSet& data_set = Open();
  int asked = 0;
  // Posting id 5 clashes with the key, and the handler then sees that error. It moves the record
  // to id 77 and asks for Retry, so Post runs again and succeeds without raising.
  data_set.OnPostError = [&](TDataSet& d, const std::exception&, TDataAction& action) {
    ++asked;
    d.FieldByName("id").SetAsInteger(77);
    action = TDataAction::Retry;
  };
  data_set.Append();
  data_set.FieldByName("id").SetAsInteger(5);
  data_set.Post();
  // One call only, because the retried post with id 77 succeeded.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 77);
  // With Abort, Post raises EAbort instead of the engine's key violation.
  data_set.OnPostError = [&](TDataSet&, const std::exception&, TDataAction& action) { action = TDataAction::Abort; };
  data_set.Append();
  data_set.FieldByName("id").SetAsInteger(5);
  EXPECT_THROW(data_set.Post(), EAbort);
  data_set.Cancel();
}

TEST_P(DataSetSuite, Filters) {
  TTableDataSet& data_set = Open();
  // Filter text alone changes nothing until SetFiltered(true), so all ten rows still count.
  data_set.SetFilter("price > 10");
  EXPECT_EQ(data_set.RecordCount(), 10u);
  data_set.SetFiltered(true);
  // 1.5 * id > 10 holds from id 7 on (1.5 * 7 = 10.5, while 1.5 * 6 = 9.0).
  EXPECT_EQ(Column(data_set, "id"), (std::vector<std::string>{"7", "8", "9", "10"}));
  EXPECT_EQ(data_set.RecordCount(), 4u);

  // The trailing * gives a partial compare, and the compare is case-sensitive, so only the
  // lower-case names of ids 3, 6 and 9 match.
  data_set.SetFilter("name = 'name*'");
  EXPECT_EQ(Column(data_set, "id"), (std::vector<std::string>{"3", "6", "9"}));
  // Ignoring case, every "NameNN" also matches "name*".
  data_set.SetFilterOptions({.case_insensitive = true});
  EXPECT_EQ(Column(data_set, "id").size(), 10u);
  // With partial compare turned off as well, no name equals the pattern, so nothing is left.
  data_set.SetFilterOptions({.case_insensitive = true, .no_partial_compare = true});
  EXPECT_EQ(Column(data_set, "id").size(), 0u);

  data_set.SetFilter("");
  // With the filter text cleared, only this handler filters, keeping the even ids.
  data_set.SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FieldByName("id").AsInteger() % 2 == 0; });
  EXPECT_EQ(Column(data_set, "id"), (std::vector<std::string>{"2", "4", "6", "8", "10"}));
  // With Filtered off, the handler no longer applies and all ten rows return.
  data_set.SetFiltered(false);
  EXPECT_EQ(Column(data_set, "id").size(), 10u);

  // Find applies the filters for the search only.
  data_set.First();
  // Starting from id 1, FindNext applies the even-id handler even though Filtered is off, so it
  // lands on 2 and then on 4.
  EXPECT_TRUE(data_set.FindNext());
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 2);
  EXPECT_TRUE(data_set.FindNext());
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 4);
  EXPECT_TRUE(data_set.FindLast());
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 10);
  // FindLast left the dataset on the last record, so Next stays on id 10 and sets Eof; the count
  // of 10 shows the filter did not stay in force.
  data_set.Next();
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 10);
  EXPECT_TRUE(data_set.Eof());
  EXPECT_EQ(data_set.RecordCount(), 10u);
}

TEST_P(DataSetSuite, KeyEntryAndRanges) {
  // Opened on the byname index, so keys are names and rows come in byte order of name.
  TTableDataSet& data_set = Open("byname");
  data_set.SetKey();
  EXPECT_EQ(data_set.State(), TDataSetState::SetKey);
  // In SetKey state only fields of the current index accept values, and price is not part of
  // byname.
  EXPECT_EQ(MessageOf([&] { data_set.FieldByName("price").SetAsFloat(1); }),
            "Field 'price' is not in the current index");
  data_set.FieldByName("name").SetAsString("Name05");
  EXPECT_TRUE(data_set.GotoKey());
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 5);
  // A FindKey that fails leaves the dataset on the record it stood on, id 5.
  EXPECT_FALSE(data_set.FindKey({std::string("Name55")}));
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 5);
  EXPECT_TRUE(data_set.FindKey({std::string("Name07")}));
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 7);

  // Cancelling key entry brings the earlier key back.
  data_set.EditKey();
  data_set.FieldByName("name").SetAsString("Name01");
  data_set.Cancel();
  EXPECT_TRUE(data_set.GotoKey());
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 7);

  // Both ends are included, since Name02 and Name05 are among the three rows that count.
  data_set.SetRange({std::string("Name02")}, {std::string("Name05")});
  const std::vector<std::string> ids = Column(data_set, "id");
  EXPECT_EQ(ids.size(), 3u);  // Name02, Name04, Name05; name03 sorts elsewhere unless NOCASE
  data_set.CancelRange();
  EXPECT_EQ(Column(data_set, "id").size(), 10u);

  // The end keeps its last value until it is set again; set empty it is open.
  data_set.SetRangeStart();
  data_set.FieldByName("name").SetAsString("Name08");
  // The start is now "Name08" while the end is still "Name05" from SetRange, so the range is
  // empty.
  data_set.ApplyRange();
  EXPECT_TRUE(Column(data_set, "name").empty());
  // SetRangeEnd with no field written leaves the end open, so the range runs from "Name08" to the
  // end of the index.
  data_set.SetRangeEnd();
  data_set.ApplyRange();
  // The index compares bytes: the lower-case names sort after "Name10".
  EXPECT_EQ(Column(data_set, "name"),
            (std::vector<std::string>{"Name08", "Name10", "name03", "name06", "name09"}));
  data_set.CancelRange();
}

TEST_P(DataSetSuite, BlobStreams) {
  TTableDataSet& data_set = Open();
  TField& notes = data_set.FieldByName("notes");
  // A write stream needs Edit or Insert state, exactly like a field write.
  EXPECT_EQ(MessageOf([&] { data_set.CreateBlobStream(notes, TBlobStreamMode::Write); }), kNotEditing);
  data_set.Edit();
  {
    auto stream = data_set.CreateBlobStream(notes, TBlobStreamMode::Write);
    // "hello world" is 11 bytes, and Write reports all of them written.
    EXPECT_EQ(stream->Write("hello world", 11), 11u);
    EXPECT_EQ(stream->Size(), 11);
    EXPECT_EQ(MessageOf([&] { stream->Seek(-1, TSeekOrigin::Beginning); }),
              "Cannot seek before the beginning of a BLOB");
    // The failed seek left the position at 11, where the write ended.
    EXPECT_EQ(stream->Position(), 11);
    // Five back from the end of 11 bytes is offset 6, the start of "world".
    stream->Seek(-5, TSeekOrigin::End);
    char word[5];
    EXPECT_EQ(stream->Read(word, 5), 5u);
    EXPECT_EQ(std::string(word, 5), "world");
  }
  // The stream's block has closed before Post, and Post stores the written bytes in the field.
  data_set.Post();
  EXPECT_EQ(notes.AsString(), "hello world");

  // A write stream empties the BLOB before the first write.
  data_set.Edit();
  {
    auto stream = data_set.CreateBlobStream(notes, TBlobStreamMode::Write);
    EXPECT_EQ(stream->Size(), 0);
    // "new" replaces the old eleven bytes entirely, as the check after Post shows.
    stream->Write("new", 3);
  }
  data_set.Post();
  EXPECT_EQ(notes.AsString(), "new");

  // Read-write keeps the bytes; SetSize cuts.
  data_set.Edit();
  {
    auto stream = data_set.CreateBlobStream(notes, TBlobStreamMode::ReadWrite);
    EXPECT_EQ(stream->Size(), 3);
    // The cut to two bytes happens inside an edit that Cancel discards, so the field keeps "new".
    stream->SetSize(2);
  }
  data_set.Cancel();
  EXPECT_EQ(notes.AsString(), "new");
  data_set.Edit();
  // A field write also changes the BLOB. Moving away and back rereads the stored record, so the
  // check reads storage rather than the edit buffer.
  notes.SetAsString("through the field");
  data_set.Post();
  data_set.Next();
  data_set.Prior();
  EXPECT_EQ(notes.AsString(), "through the field");
  EXPECT_FALSE(notes.IsNull());
}

// A read stream reads the record it was made on while the dataset moves
// away and back: after Next (the buffer it read now holds another record)
// and after Prior (its record read afresh).
TEST_P(DataSetSuite, ReadStreamKeepsItsRecordWhileTheDataSetMoves) {
  // Records 1 to 3 get distinct notes, so a stream that followed the dataset to another record
  // would read different text.
  database_->Execute("UPDATE book SET notes = 'first notes' WHERE id = 1");
  database_->Execute("UPDATE book SET notes = 'second notes' WHERE id = 2");
  database_->Execute("UPDATE book SET notes = 'third notes' WHERE id = 3");
  TTableDataSet& data_set = Open();
  // The stream is made while browsing record 1.
  auto stream = data_set.CreateBlobStream(data_set.FieldByName("notes"), TBlobStreamMode::Read);
  // Each read rewinds first, since the previous read left the position at the end. The resize
  // trims the text to the bytes actually read.
  auto read_all = [&] {
    stream->Seek(0, TSeekOrigin::Beginning);
    std::string text(static_cast<size_t>(stream->Size()), '\0');
    text.resize(stream->Read(text.data(), static_cast<uint32_t>(text.size())));
    return text;
  };
  EXPECT_EQ(read_all(), "first notes");
  for (const char* move : {"Next", "Next", "Prior", "Prior"}) {
    SCOPED_TRACE(move);
    if (std::string(move) == "Next")
      data_set.Next();
    else
      data_set.Prior();
    EXPECT_EQ(read_all(), "first notes");
  }
  // Two moves forward and two back return the dataset to record 1.
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 1);
}

TEST_P(DataSetSuite, TriggerChangesTheStoredRecord) {
  TVORLEKEngine& engine = VorlekEngine();
  std::vector<std::string> seen;
  engine.BeforeInsertTrigger = [&](TVORLEKSession&, TVORLEKDatabase& database, const std::string& table,
                                   TVORLEKRecord& record) {
    // Each call records table@database, so the check after Post shows both which table fired and
    // how many times the trigger ran.
    seen.push_back(table + "@" + database.Handle()->Name());
    TField& name = record.FieldByName("name");
    // The "!" lands in the stored row, which is why the dataset shows "Twelve!" after Post.
    name.SetAsString(name.AsString() + "!");
    // Moving from the record gives EOF and leaves the values alone.
    const std::string changed = name.AsString();
    record.DataSet().Next();
    EXPECT_TRUE(record.DataSet().Eof());
    EXPECT_EQ(name.AsString(), changed);
  };
  TTableDataSet& data_set = Open();
  data_set.Append();
  data_set.FieldByName("id").SetAsInteger(12);
  data_set.FieldByName("name").SetAsString("Twelve");
  data_set.Post();
  // A local database is named by its component; a remote one by the
  // server's name of the database.
  const std::string database_name =
      session_->SessionType() == TSessionType::Remote ? std::string("suite") : std::string("Suite");
  // Exactly one entry: the single Post fired the trigger once.
  EXPECT_EQ(seen, (std::vector<std::string>{"book@" + database_name}));
  EXPECT_EQ(data_set.FieldByName("name").AsString(), "Twelve!");
  // SQL inserts run the same trigger.
  database_->Execute("INSERT INTO book (id, name) VALUES (13, 'Thirteen')");
  ASSERT_TRUE(data_set.Locate("id", {int32_t{13}}, {}));
  EXPECT_EQ(data_set.FieldByName("name").AsString(), "Thirteen!");

  // A trigger's own failure is the engine's trigger error.
  engine.BeforeInsertTrigger = [](TVORLEKSession&, TVORLEKDatabase&, const std::string&, TVORLEKRecord&) {
    throw std::runtime_error("refused by the trigger");
  };
  data_set.Append();
  data_set.FieldByName("id").SetAsInteger(14);
  // RaisedBy yields the raised error's context. The code is the engine's trigger error, while
  // table and message carry the table name and the trigger's own exception text.
  const TEngineErrorContext context = testing::RaisedBy([&] { data_set.Post(); });
  EXPECT_EQ(context.code, VORLEK_TRIGGERERROR);
  EXPECT_EQ(context.table, "book");
  EXPECT_EQ(context.message, "refused by the trigger");
  data_set.Cancel();
  // After the failed post and Cancel, id 14 was never stored.
  EXPECT_FALSE(data_set.Locate("id", {int32_t{14}}, {}));

  // An after-insert trigger that fails undoes the insert, as an after-update
  // or after-delete trigger undoes its write: through Post and through SQL.
  engine.BeforeInsertTrigger = nullptr;
  engine.AfterInsertTrigger = [](TVORLEKSession&, TVORLEKDatabase&, const std::string&, TVORLEKRecord&) {
    throw std::runtime_error("refused after the insert");
  };
  data_set.Append();
  data_set.FieldByName("id").SetAsInteger(15);
  // The Post fails although the row was already written; the Refresh and the Locate checks below
  // show the row did not stay.
  EXPECT_EQ(testing::RaisedBy([&] { data_set.Post(); }).code, VORLEK_TRIGGERERROR);
  data_set.Cancel();
  EXPECT_EQ(testing::RaisedBy([&] { database_->Execute("INSERT INTO book (id, name) VALUES (16, 'Sixteen')"); }).code,
            VORLEK_TRIGGERERROR);
  engine.AfterInsertTrigger = nullptr;
  // Refresh rereads the table, so the Locate checks below see storage after both failed inserts.
  data_set.Refresh();
  EXPECT_FALSE(data_set.Locate("id", {int32_t{15}}, {}));
  EXPECT_FALSE(data_set.Locate("id", {int32_t{16}}, {}));
}

TEST_P(DataSetSuite, ErrorEventRetryMendsTheRecord) {
  TVORLEKEngine& engine = VorlekEngine();
  int asked = 0;
  // The engine-level insert error handler runs for the clash that posting id 3 causes. It gets the
  // failing record and chooses the action.
  engine.OnInsertError = [&](TVORLEKSession&, TVORLEKDatabase&, const std::string& table, TVORLEKRecord& record,
                             const std::exception& error, TDataAction& action) {
    ++asked;
    EXPECT_EQ(table, "book");
    EXPECT_NE(std::string(error.what()).find("9729"), std::string::npos);
    // On the first call asked is 1, so the record moves to id 101 and the retried insert succeeds.
    record.FieldByName("id").SetAsInteger(100 + asked);
    action = TDataAction::Retry;
  };
  TTableDataSet& data_set = Open();
  data_set.Append();
  data_set.FieldByName("id").SetAsInteger(3);
  data_set.FieldByName("name").SetAsString("Clash");
  data_set.Post();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 101);
  // Ten rows plus the inserted id 101.
  EXPECT_EQ(data_set.RecordCount(), 11u);

  // Without retry the error stands.
  engine.OnInsertError = [&](TVORLEKSession&, TVORLEKDatabase&, const std::string&, TVORLEKRecord&,
                             const std::exception&, TDataAction&) { ++asked; };
  data_set.Append();
  data_set.FieldByName("id").SetAsInteger(3);
  EXPECT_EQ(testing::ErrorOf([&] { data_set.Post(); }), VORLEK_KEYVIOL);
  EXPECT_EQ(asked, 2);
  data_set.Cancel();
}

TEST_P(DataSetSuite, StreamsAndDelimitedText) {
  TTableDataSet& data_set = Open();
  TMemoryStream stream;
  int progress_calls = 0;
  data_set.OnSaveToStreamProgress = [&](TDataSet&, uint16_t) { ++progress_calls; };
  data_set.SaveToStream(stream);
  EXPECT_GT(stream.Size(), 0);

  database_->Execute("CREATE TABLE copy (id INTEGER NOT NULL, name VARCHAR(30), price FLOAT, notes MEMO)");
  // The copy table has the same columns as book, so the saved stream loads into it field for
  // field.
  TTableDataSet& copy = Open({}, "copy");
  // SaveToStream left the position at the end, so the stream is rewound before loading.
  stream.Seek(0, TSeekOrigin::Beginning);
  copy.LoadFromStream(stream);
  EXPECT_EQ(copy.RecordCount(), 10u);
  // Same names in the same order, so all ten rows came across.
  EXPECT_EQ(Column(copy, "name"), Column(data_set, "name"));

  // A server takes file names only inside the database's folder, relative
  // to it; a local session takes the folder's path.
  const bool remote = session_->SessionType() == TSessionType::Remote;
  const std::string file = remote ? std::string("book.csv") : std::string(folder_ / "book.csv");
  TDelimitedTextSettings settings;
  settings.file_name = file;
  settings.fields = {"id", "name"};
  // The replies of a server's import and export carry the cursor's state but
  // no record count: remotely both report 0, and the rows show the work.
  const uint32_t expected_count = remote ? 0u : 10u;
  EXPECT_EQ(data_set.ExportTable(settings), expected_count);
  database_->Execute("CREATE TABLE imported (id INTEGER, name VARCHAR(30))");
  TTableDataSet& imported = Open({}, "imported");
  settings.fields.clear();
  EXPECT_EQ(imported.ImportTable(settings), expected_count);
  EXPECT_EQ(Column(imported, "name"), Column(data_set, "name"));
  // An unknown field name in the settings makes the export fail before writing.
  settings.fields = {"nothing"};
  EXPECT_EQ(MessageOf([&] { imported.ExportTable(settings); }),
            "Field 'nothing' not found");
}

}  // namespace
}  // namespace vorlek::components_test

namespace vorlek::components_test {
namespace {

TEST_P(DataSetSuite, FieldChangeNotificationsAndLabels) {
  database_->Execute("CREATE TABLE labelled (a INTEGER DESCRIPTION 'The key', b VARCHAR(5))");
  // Built by hand rather than through Open, so that SetAutoDisplayLabels takes effect before the
  // dataset opens. It goes into data_sets_ so that TearDown still destroys it.
  data_sets_.push_back(std::make_unique<TTableDataSet>(*database_, "labelled"));
  TTableDataSet& data_set = *data_sets_.back();
  data_set.SetAutoDisplayLabels(true);
  data_set.Open();
  // A column's DESCRIPTION becomes its display label, and a column without one shows its name.
  EXPECT_EQ(data_set.FieldByName("a").DisplayLabel(), "The key");
  EXPECT_EQ(data_set.FieldByName("b").DisplayLabel(), "b");
  std::vector<std::string> changed;
  data_set.OnFieldChange = [&](TField& field) { changed.push_back(field.FieldName()); };
  data_set.Append();
  data_set.FieldByName("a").SetAsInteger(1);
  data_set.FieldByName("b").SetAsString("x");
  data_set.Post();
  // One notification for each field write, in the order of the writes.
  EXPECT_EQ(changed, (std::vector<std::string>{"a", "b"}));
  // Key entry and filtering writes notify nobody outside key entry itself.
  changed.clear();
  // Locate moves without notifying.
  EXPECT_TRUE(data_set.Locate("a", {int32_t{1}}, {}));
  EXPECT_TRUE(changed.empty());
}

// The answer table a SELECT builds is the engine's own: a trigger written
// for the program's tables never sees its rows (it would not find its
// fields there).
TEST_P(DataSetSuite, TriggersDoNotSeeAStatementsAnswer) {
  TVORLEKEngine& engine = VorlekEngine();
  std::vector<std::string> tables;
  engine.BeforeInsertTrigger = [&](TVORLEKSession&, TVORLEKDatabase&, const std::string& table,
                                   TVORLEKRecord& record) {
    tables.push_back(table);
    record.FieldByName("name").SetAsString(record.FieldByName("name").AsString() + "!");
  };
  engine.AfterInsertTrigger = [&](TVORLEKSession&, TVORLEKDatabase&, const std::string& table, TVORLEKRecord&) {
    tables.push_back("after " + table);
  };
  TVORLEKQuery query;
  query.SetSessionName(session_->SessionName());
  query.SetDatabaseName("Suite");
  query.SetSQL("SELECT id, name FROM book WHERE id <= 3 ORDER BY id DESC");
  // The SELECT reads three rows of book, highest id first, yet neither trigger records anything.
  query.Open();
  EXPECT_EQ(query.RecordCount(), 3u);
  EXPECT_EQ(query.FieldByName("id").AsInteger(), 3);
  query.Close();
  EXPECT_TRUE(tables.empty());
  // The program's own table still has its triggers.
  database_->Execute("INSERT INTO book (id, name) VALUES (11, 'Eleven')");
  // A real insert into book fires both triggers, the before-insert one first.
  EXPECT_EQ(tables, (std::vector<std::string>{"book", "after book"}));
}

TEST_P(DataSetSuite, UpdateAndAfterTriggers) {
  TVORLEKEngine& engine = VorlekEngine();
  std::vector<std::string> order;
  engine.BeforeUpdateTrigger = [&](TVORLEKSession&, TVORLEKDatabase&, const std::string&, TVORLEKRecord& record) {
    order.push_back("before " + record.FieldByName("name").AsString());
    // The trigger overrides price during the update, so the posted record shows 99.
    record.FieldByName("price").SetAsFloat(99);
  };
  engine.AfterInsertTrigger = [&](TVORLEKSession&, TVORLEKDatabase&, const std::string&, TVORLEKRecord& record) {
    order.push_back("after insert " + record.FieldByName("id").AsString());
    // By the time the after-insert trigger runs, its record's dataset is browsing again.
    EXPECT_EQ(record.DataSet().State(), TDataSetState::Browse);
  };
  TTableDataSet& data_set = Open();
  data_set.Edit();
  data_set.FieldByName("name").SetAsString("Edited");
  data_set.Post();
  EXPECT_EQ(data_set.FieldByName("price").AsFloat(), 99.0);
  data_set.Append();
  data_set.FieldByName("id").SetAsInteger(20);
  data_set.Post();
  // The edit of record 1 fires only the update trigger, and the append fires only the after-insert
  // one, since no before-insert trigger is set.
  EXPECT_EQ(order, (std::vector<std::string>{"before Edited", "after insert 20"}));
}

}  // namespace
}  // namespace vorlek::components_test
