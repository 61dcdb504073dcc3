// The statement handle in local mode: registration, row settings, parameter
// binding with every slot checked against the record, events, the execution
// error, and the rights check of a server session.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/tests/sql_test_fixture.h"
#include "engine/sql/tests/statement_runner.h"
#include "testing/temp_folder.h"

namespace vorlek::sql_test {
namespace {

TEST(QueryStatement, RegistersWithItsDatabase) {
  TSQLTestDatabase database;
  // Compared with the count before, since the test database may already hold statements of its
  // own.
  const size_t before = database.Directory().StatementCount();
  {
    TQueryStatement statement(database.Directory());
    EXPECT_EQ(database.Directory().StatementCount(), before + 1);
    EXPECT_EQ(statement.RegisteredDirectory(), &database.Directory());
  }
  EXPECT_EQ(database.Directory().StatementCount(), before);
  // One left to the database is freed with it.
  new TQueryStatement(database.Directory());
}

TEST(QueryStatement, ASessionLeftWithAStatementWhoseAnswerTableIsInItsPrivateFolderEndsCleanly) {
  // The answer table lives in a database of the private folder, opened
  // after the statement's own; the session frees the statement (and with it
  // the answer's cursor) before either database.
  testing::TTempFolder data("statement_data");
  testing::TTempFolder private_folder("statement_private");
  // The session is freed at the end without the statement ever being deleted, leaving its release
  // to FreeSession.
  TDataSession& session = Engine().CreateSession();
  session.SetPrivateDirectory(private_folder.Directory());
  TDataDirectory& directory = session.OpenDatabase("data", data.Directory(), false, false);
  TTableDefinition definition;
  definition.fields = {DeclaredField(1, "a", kFieldTypeInteger)};
  {
    // Created through a scoped exclusive cursor, which is closed before the statement opens the
    // table.
    TDataCursor creator(directory);
    creator.SetTableName("u");
    creator.SetExclusive(true);
    creator.CreateTable(definition, true);
  }
  auto* statement = new TQueryStatement(directory);
  // The result's directory is asserted below to differ from the statement's database, so this
  // result is an answer table kept elsewhere.
  statement->Prepare("SELECT a FROM u ORDER BY a DESC");
  TDataCursor* result = nullptr;
  std::string plan;
  statement->Execute(result, {}, {}, nullptr, false, plan);
  ASSERT_NE(result, nullptr);
  EXPECT_NE(&result->Directory(), &directory);
  // Neither statement nor result is deleted here; FreeSession has to release them before the two
  // databases.
  Engine().FreeSession(&session);
}

TEST(QueryStatement, ExecutedBeforeAnyPrepareItRunsAnEmptyQueryAndLaterPreparesStartAfresh) {
  TSQLTestDatabase database;
  TDataCursor* result = nullptr;
  std::string plan;
  // Each row goes through its own statement, destroyed at the end of its iteration.
  for (const char* insert : {"INSERT INTO t (a) VALUES (1)", "INSERT INTO t (a) VALUES (2)"}) {
    TQueryStatement filler(database.Directory());
    filler.Prepare(insert);
    filler.Execute(result, {}, {}, nullptr, false, plan);
  }
  TQueryStatement statement(database.Directory());
  statement.SetMaxRowCount(1);
  // Before any Prepare there is no result cursor.
  EXPECT_EQ(statement.GetResultCursor(), nullptr);
  // Two runs show that repeated empty executions still give no result and no rows.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    statement.Execute(result, {}, {}, nullptr, false, plan);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(statement.RowsAffected(), 0u);
  }
  statement.Prepare("SELECT a FROM t");
  statement.Execute(result, {}, {}, nullptr, false, plan);
  ASSERT_NE(result, nullptr);
  // One row out of two, because the limit was set on the statement before any query existed.
  EXPECT_EQ(result->GetRecordCount(), 1u) << "the row limit set before reaches the prepared query";
}

TEST(QueryStatement, RowSettingsReachOnlySelects) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.request_live = false;
  statement.SetMaxRowCount(10);
  statement.Prepare("DELETE FROM t");
  // A DELETE's query keeps request_live 1 and max_row_count -1 whatever the statement holds.
  EXPECT_EQ(statement.Query()->request_live, 1);
  EXPECT_EQ(statement.Query()->max_row_count, -1);
  EXPECT_EQ(statement.TableName(), "t");
  statement.Prepare("SELECT a FROM t");
  // The SELECT's query takes both values stored on the statement, so Prepare applies them afresh
  // to each new query.
  EXPECT_EQ(statement.Query()->request_live, 0);
  EXPECT_EQ(statement.Query()->max_row_count, 10);
  statement.SetMaxRowCount(20);
  // Set after Prepare, the limit reaches the existing query at once.
  EXPECT_EQ(statement.Query()->max_row_count, 20);
  // A SELECT reports no table name; the DELETE and the CREATE TABLE report their target.
  EXPECT_EQ(statement.TableName(), "");
  statement.Prepare("CREATE TABLE n (a INTEGER)");
  EXPECT_EQ(statement.TableName(), "n");
}

// Parameter slots: a at 0 (Integer), b at 5 (String of 20), notes at 27 (memo).
struct TParamFixture {
  std::vector<TFieldDesc> descs;
  // 36 bytes: every slot is a one-byte flag followed by its value, and notes ends at 27 + 1 + 4 +
  // 4 = 36.
  std::vector<uint8_t> record = std::vector<uint8_t>(36, 0);
  // Holds the memo's bytes; the record carries only their length and a handle into this store.
  TParamValueHandles blobs;
  std::string memo = "long text";

  TParamFixture() {
    TFieldDesc a = DeclaredField(1, "a", kFieldTypeInteger);
    CalcFieldPhysicalSize(a);
    a.offset = 0;
    TFieldDesc b = DeclaredField(2, "b", kFieldTypeString, 20);
    CalcFieldPhysicalSize(b);
    b.offset = 5;
    TFieldDesc notes = DeclaredField(3, "notes", kFieldTypeBlob);
    notes.subtype = kFieldSubtypeMemo;
    CalcFieldPhysicalSize(notes);
    notes.offset = 27;
    descs = {a, b, notes};
    // A flag of 1 marks the slot as holding a value; BindsParameterValues clears it to make the
    // parameter NULL.
    record[0] = 1;
    WriteInt32Value(&record[1], 42);
    record[5] = 1;
    // Six bytes: hello and its terminator, inside b's value area.
    std::memcpy(&record[6], "hello", 6);
    record[27] = 1;
    // The memo goes in without a terminator; its length is written at 28 and the returned handle
    // at 32.
    const uint32_t handle =
        blobs.Add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(memo.data()), memo.size()));
    WriteInt32Value(&record[28], static_cast<int32_t>(memo.size()));
    WriteInt32Value(&record[32], static_cast<int32_t>(handle));
  }
};

TEST(QueryStatement, BindsParameterValues) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.Prepare("INSERT INTO t (a, b, notes) VALUES (?, ?, ?)");
  ASSERT_EQ(statement.ParamCount(), 3u);
  TParamFixture params;
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, params.descs, params.record, &params.blobs, false, plan);
  EXPECT_EQ(result, nullptr);
  const std::vector<TExpToken*>& tokens = statement.Params();
  EXPECT_EQ(tokens[0]->data_type, kFieldTypeInteger);
  EXPECT_EQ(ReadInt32Value(tokens[0]->Value()), 42);
  EXPECT_FALSE(tokens[0]->is_null);
  // A String of 20 binds as 21 bytes, room for its terminator.
  EXPECT_EQ(tokens[1]->data_size, 21);
  EXPECT_STREQ(reinterpret_cast<const char*>(tokens[1]->Value()), "hello");
  // The memo binds as its text plus one byte, a terminator added in binding.
  EXPECT_EQ(tokens[2]->data_size, static_cast<int32_t>(params.memo.size()) + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tokens[2]->Value())), params.memo);

  // NULL slots and an empty memo.
  params.record[0] = 0;
  // A zero length gives a memo of only the terminator, size 1.
  WriteInt32Value(&params.record[28], 0);
  statement.Execute(result, params.descs, params.record, &params.blobs, false, plan);
  EXPECT_TRUE(tokens[0]->is_null);
  // A NULL parameter keeps the type of its descriptor.
  EXPECT_EQ(tokens[0]->data_type, kFieldTypeInteger);
  EXPECT_EQ(tokens[2]->data_size, 1);
}

TEST(QueryStatement, ParametersInAWhereClauseAreBoundAtEachExecution) {
  TSQLTestDatabase database;
  TParamFixture params;
  TDataCursor* result = nullptr;
  std::string plan;
  TQueryStatement insert(database.Directory());
  insert.Prepare("INSERT INTO t (a, b, notes) VALUES (?, ?, ?)");
  // Stores one row with a = 42 and b = 'hello'.
  insert.Execute(result, params.descs, params.record, &params.blobs, false, plan);
  TQueryStatement select(database.Directory());
  select.Prepare("SELECT a FROM t WHERE a = ? AND b = ?");
  ASSERT_EQ(select.ParamCount(), 2u);
  select.Execute(result, params.descs, params.record, &params.blobs, false, plan);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetTableRecordCount(), 1);
  // Only a changes, to 43; finding nothing shows the WHERE parameters are bound again at each run.
  WriteInt32Value(&params.record[1], 43);
  select.Execute(result, params.descs, params.record, &params.blobs, false, plan);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetTableRecordCount(), 0);
}

// A bound value is stored by the column's rules whatever the size of its
// slot: shorter than the column's, as long, or longer (cut to the column).
TEST(QueryStatement, ABoundValueIsStoredWhateverTheSizeOfItsSlot) {
  TSQLTestDatabase database;
  TQueryStatement insert(database.Directory());
  insert.Prepare("INSERT INTO u (a, c) VALUES (?, ?)");
  struct TCase {
    uint16_t slot_size;  // the declared size of the text parameter
    const char* text;
    const char* stored;
  };
  // An all-blank tail is dropped ('ab   ' stores ab) and an empty text stores NULL, so the
  // column's rules apply whatever the slot size; a slot of 30 is cut to the column's 10.
  const TCase cases[] = {
      {3, "abc", "abc"},
      {10, "abcdefghij", "abcdefghij"},
      {10, "ab   ", "ab"},
      {10, "", "NULL"},
      {30, "abcdefghijklmnopqrstuvwxyz", "abcdefghij"},
      {30, "xyz", "xyz"},
  };
  std::vector<std::vector<std::string>> expected;
  int32_t a = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TFieldDesc number = DeclaredField(1, "a", kFieldTypeInteger);
    CalcFieldPhysicalSize(number);
    number.offset = 0;
    TFieldDesc text = DeclaredField(2, "c", kFieldTypeString, c.slot_size);
    CalcFieldPhysicalSize(text);
    text.offset = 5;
    // Five bytes for a's flag and value, one flag byte for c, then c's value area.
    std::vector<uint8_t> record(5 + 1 + text.physical_size, 0);
    record[0] = 1;
    // a counts up from 1, so each stored row can be matched to its case.
    WriteInt32Value(&record[1], ++a);
    record[5] = 1;
    // Copied without its terminator; the record is zero-filled, so the byte after the text ends
    // it.
    std::memcpy(&record[6], c.text, std::strlen(c.text));
    TDataCursor* result = nullptr;
    std::string plan;
    // The same prepared INSERT runs with a differently sized descriptor each time.
    insert.Execute(result, std::vector<TFieldDesc>{number, text}, record, nullptr, false, plan);
    expected.push_back({std::to_string(a), c.stored});
  }
  EXPECT_EQ(ReadRows(database, "u"), expected);
}

// A prepared INSERT checks its bound values against the columns again
// whenever their types differ from the run before, and at every run where
// the check reads the values themselves (a text that becomes a date).
TEST(QueryStatement, APreparedInsertChecksItsValuesAgainWhenTheyMayNoLongerFit) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE d (a INTEGER, day DATE)");
  TQueryStatement insert(database.Directory());
  insert.Prepare("INSERT INTO d (a, day) VALUES (?, ?)");
  TQueryStatement copy(database.Directory());
  // A second statement on the same table, inserting a alone, so both statements share the
  // numbering below.
  copy.Prepare("INSERT INTO d (a) VALUES (?)");
  struct TCase {
    const char* what;
    TFieldType a_type;
    const char* day;  // nullptr: the statement without the date
    bool refused;
  };
  const TCase cases[] = {
      {"an integer and a date text", kFieldTypeInteger, "2024-01-02", false},
      {"the same types", kFieldTypeInteger, "2024-03-04", false},
      {"a text that is no date", kFieldTypeInteger, "no date", true},
      {"a date text after the refusal", kFieldTypeInteger, "2024-05-06", false},
      {"a text for the integer column", kFieldTypeString, "2024-07-08", true},
      {"an integer after the refusal", kFieldTypeInteger, "2024-09-10", false},
      {"an integer alone", kFieldTypeInteger, nullptr, false},
      {"the same type alone", kFieldTypeInteger, nullptr, false},
      {"a text alone", kFieldTypeString, nullptr, true},
      {"an integer alone again", kFieldTypeInteger, nullptr, false},
  };
  // next grows only on integer runs: the third case uses 3 and is refused, the String cases use
  // none, giving 1, 2, 4, 5, 6, 7, 8, with 4 and 5 carrying the two later dates.
  int32_t next = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A String a is declared with size 8; an Integer gets 0.
    TFieldDesc a = DeclaredField(1, "a", c.a_type, c.a_type == kFieldTypeString ? 8 : 0);
    CalcFieldPhysicalSize(a);
    a.offset = 0;
    TFieldDesc day = DeclaredField(2, "day", kFieldTypeString, 20);
    CalcFieldPhysicalSize(day);
    // day's slot starts at 16, past a's slot in both layouts.
    day.offset = 16;
    std::vector<uint8_t> record(40, 0);
    record[0] = 1;
    if (c.a_type == kFieldTypeString)
      std::memcpy(&record[1], "12", 3);
    else
      WriteInt32Value(&record[1], ++next);
    std::vector<TFieldDesc> descs{a};
    if (c.day != nullptr) {
      record[16] = 1;
      std::memcpy(&record[17], c.day, std::strlen(c.day) + 1);
      descs.push_back(day);
    }
    TQueryStatement& statement = c.day != nullptr ? insert : copy;
    TDataCursor* result = nullptr;
    std::string plan;
    const auto run = [&] { statement.Execute(result, descs, record, nullptr, false, plan); };
    if (c.refused) {
      // The refusal comes from Execute, not Prepare.
      EXPECT_EQ(RaisedBy(run).code, VORLEK_SQLPARSE);
    } else {
      run();
    }
  }
  // A refused row is not stored; its number is not used again.
  EXPECT_EQ(Select(database, "SELECT a FROM d ORDER BY a"),
            (std::vector<std::string>{"1", "2", "4", "5", "6", "7", "8"}));
  // The date texts were stored as dates, found by their own text.
  EXPECT_EQ(Select(database, "SELECT a FROM d WHERE day = '2024-05-06'"), std::vector<std::string>{"4"});
  EXPECT_EQ(Select(database, "SELECT a FROM d WHERE day = '2024-09-10'"), std::vector<std::string>{"5"});
}

// A key look-up prepared once and run again after the table changed answers
// from the table as it is then: edits through other statements, and rows
// that split the index pages the look-ups have already read, are all seen,
// and each answer is a table its caller reads as any other.
TEST(QueryStatement, APreparedKeyLookUpSeesEveryLaterChangeOfItsTable) {
  TSQLTestDatabase database;
  TFieldDesc a = DeclaredField(1, "a", kFieldTypeInteger);
  CalcFieldPhysicalSize(a);
  a.offset = 0;
  TFieldDesc c = DeclaredField(2, "c", kFieldTypeString, 10);
  CalcFieldPhysicalSize(c);
  c.offset = 5;
  const std::vector<TFieldDesc> key_desc{a};
  const std::vector<TFieldDesc> row_descs{a, c};
  // Five bytes for a, then c's flag byte and its value area.
  std::vector<uint8_t> row(5 + 12, 0);
  // Zeroes the row first so a shorter text keeps no bytes of the last key; c holds v followed by
  // the key.
  const auto set_row = [&](int32_t key) {
    std::fill(row.begin(), row.end(), 0);
    row[0] = 1;
    WriteInt32Value(&row[1], key);
    row[5] = 1;
    const std::string text = "v" + std::to_string(key);
    std::memcpy(&row[6], text.c_str(), text.size() + 1);
  };
  TDataCursor* result = nullptr;
  std::string plan;
  // Inserts the keys from from, stepping by 2 and stopping before to, all through one prepared
  // INSERT.
  const auto insert_rows = [&](TDataDirectory& directory, int32_t from, int32_t to) {
    TQueryStatement insert(directory);
    insert.Prepare("INSERT INTO p (a, c) VALUES (?, ?)");
    for (int32_t key = from; key < to; key += 2) {
      set_row(key);
      insert.Execute(result, row_descs, row, nullptr, false, plan);
    }
  };
  // Every other key, so that the keys added later fall between them.
  TQueryStatement fill(database.Directory());
  // 3000 rows with the even keys 0 to 5998; fill is prepared only at key 0 and reused for the
  // rest.
  for (int32_t key = 0; key < 6000; key += 2) {
    set_row(key);
    if (key == 0) fill.Prepare("INSERT INTO p (a, c) VALUES (?, ?)");
    fill.Execute(result, row_descs, row, nullptr, false, plan);
  }

  TQueryStatement look_up(database.Directory());
  look_up.Prepare("SELECT a, c FROM p WHERE a = ?");
  std::vector<uint8_t> key_record(5, 0);
  // Rebinds the single key and reruns the same prepared look-up, giving its rows as text; a
  // missing answer is a failure and counts as no rows.
  const auto rows_of = [&](int32_t key) {
    key_record[0] = 1;
    WriteInt32Value(&key_record[1], key);
    TDataCursor* answer = nullptr;
    look_up.Execute(answer, key_desc, key_record, nullptr, false, plan);
    EXPECT_NE(answer, nullptr);
    return answer == nullptr ? std::vector<std::string>{} : AnswerRows(look_up, *answer);
  };
  // Look-ups all over the index first, so that its pages are cached.
  for (int32_t key = 0; key < 6000; key += 97) {
    // A step of 97 reaches even keys, which exist, and odd ones, which must give nothing.
    const std::vector<std::string> expected = key % 2 == 0 ? std::vector<std::string>{std::to_string(key) + "|v" + std::to_string(key)}
                                                           : std::vector<std::string>{};
    ASSERT_EQ(rows_of(key), expected) << key;
  }

  const auto run = [&](const std::string& sql) {
    TQueryStatement statement(database.Directory());
    statement.Prepare(sql);
    TDataCursor* none = nullptr;
    statement.Execute(none, {}, {}, nullptr, false, plan);
  };
  run("UPDATE p SET c = 'new' WHERE a = 1234");
  EXPECT_EQ(rows_of(1234), std::vector<std::string>{"1234|new"});
  // Changing the key itself moves the row: the old key now finds nothing and the new one finds the
  // row.
  run("UPDATE p SET a = 1235 WHERE a = 1234");
  EXPECT_EQ(rows_of(1234), std::vector<std::string>{});
  EXPECT_EQ(rows_of(1235), std::vector<std::string>{"1235|new"});
  run("DELETE FROM p WHERE a = 1235");
  EXPECT_EQ(rows_of(1235), std::vector<std::string>{});
  // 7001 is past every key the look-ups have read.
  insert_rows(database.Directory(), 7001, 7002);
  EXPECT_EQ(rows_of(7001), std::vector<std::string>{"7001|v7001"});

  // Odd keys between the stored ones, through another statement: the index
  // pages the look-ups have read split under them.
  insert_rows(database.Directory(), 1, 1001);
  run("UPDATE p SET c = 'again' WHERE a = 500");
  // Steps of 38 from 1 stay odd, so every probed key is one of the rows just inserted.
  for (int32_t key = 1; key < 1001; key += 38)
    ASSERT_EQ(rows_of(key), std::vector<std::string>{std::to_string(key) + "|v" + std::to_string(key)}) << key;
  // 500 is an even key from the fill, its text changed after the inserts.
  EXPECT_EQ(rows_of(500), std::vector<std::string>{"500|again"});
  // The last key of the fill is still found after the inserts.
  EXPECT_EQ(rows_of(5998), std::vector<std::string>{"5998|v5998"});
}

TEST(QueryStatement, RefusesParameterSlotsOutsideTheRecord) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.Prepare("INSERT INTO t (a, b, notes) VALUES (?, ?, ?)");
  TDataCursor* result = nullptr;
  std::string plan;
  struct TCase {
    const char* what;
    std::function<void(TParamFixture&)> spoil;
  };
  // Each case spoils one thing in an otherwise valid fixture: b's slot at 30 runs past the 36-byte
  // record, a BLOB length of 1000 exceeds the 9 stored bytes, and the last has one descriptor more
  // than kMaxStatementParams.
  const TCase cases[] = {
      {"slot past the record", [](TParamFixture& p) { p.descs[1].offset = 30; }},
      {"value past the record", [](TParamFixture& p) { p.descs[1].physical_size = 400; }},
      {"BLOB longer than its bytes", [](TParamFixture& p) { WriteInt32Value(&p.record[28], 1000); }},
      {"unknown BLOB handle", [](TParamFixture& p) { WriteInt32Value(&p.record[32], 99); }},
      {"unknown type", [](TParamFixture& p) { p.descs[0].type = 13; }},
      {"too many descriptors", [](TParamFixture& p) { p.descs.resize(kMaxStatementParams + 1, p.descs[0]); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per case, so one case's spoil does not carry into the next.
    TParamFixture params;
    c.spoil(params);
    const TEngineErrorContext error =
        RaisedBy([&] { statement.Execute(result, params.descs, params.record, &params.blobs, false, plan); });
    // Every refusal is VORLEK_SQLEXEC naming the database's display name.
    EXPECT_EQ(error.code, VORLEK_SQLEXEC);
    EXPECT_EQ(error.database, database.Directory().GetDisplayName());
    // Nothing was bound: the first parameter still has no type.
    EXPECT_EQ(statement.Params()[0]->data_type, 0);
  }
}

TEST(QueryStatement, EventsAndTheExecutionError) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  struct TSeen {
    std::vector<std::string> calls;
  } seen, other;
  statement.SetProgressEvent({[](void* data, uint16_t percent) {
                                static_cast<TSeen*>(data)->calls.push_back("progress " + std::to_string(percent));
                              },
                              &seen});
  statement.SetDataLostEvent({[](void* data, uint8_t cause, std::string_view context, bool& go_on, bool& stop) {
                                static_cast<TSeen*>(data)->calls.push_back("lost " + std::to_string(cause) + " " +
                                                                           std::string(context));
                                go_on = false;
                                stop = true;
                              },
                              &seen});
  statement.Prepare("ALTER TABLE u ADD z INTEGER");
  TDataQuery& query = *statement.Query();
  // The query relays events to the handlers set on its statement, each with the data given when it
  // was set.
  query.RelayProgress(50);
  bool go_on = true;
  bool stop = false;
  // The handler's answers come back to the caller through go_on and stop.
  query.RelayDataLost(3, "z", go_on, stop);
  EXPECT_FALSE(go_on);
  EXPECT_TRUE(stop);
  bool abort = false;
  query.RelayQueryProgress(10, abort);  // not assigned: the caller's value stays
  EXPECT_FALSE(abort);
  // Replaces the data pointer for later relays, so progress 100 goes to other and not to seen.
  statement.SetEventData(&other);
  query.RelayProgress(100);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"progress 50", "lost 3 z"}));
  EXPECT_EQ(other.calls, (std::vector<std::string>{"progress 100"}));

  // Raised with the given message and the database's display name.
  const TEngineErrorContext error = RaisedBy([&] { query.RaiseExecError("Illegal use"); });
  EXPECT_EQ(error.code, VORLEK_SQLEXEC);
  EXPECT_EQ(error.message, "Illegal use");
  EXPECT_EQ(error.database, database.Directory().GetDisplayName());
}

TEST(QueryStatement, DestroyingAQueryKeepsASharedResultCursor) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.Prepare("SELECT a FROM t WHERE a IN (SELECT a FROM u)");
  TDataQuery& query = *statement.Query();
  // Marks the result cursor as shared and points it at a source table's cursor, the same shape a
  // live result has.
  query.shared_result_cursor = 1;
  query.result_cursor = query.GetFirstSourceTable()->cursor.get();
  statement.Prepare("SELECT a FROM u");  // frees the old query and its sub-query
  // The new query starts without the old one's sub-query.
  EXPECT_EQ(statement.Query()->sub_queries.size(), 0u);
}

// ----- Rights on a server session -----

class TServerEngineScope {
 public:
  // Server mode lasts for the scope only; the destructor brings back client mode even when a check
  // fails.
  TServerEngineScope() { Engine().SetEngineType(TEngineType::Server); }
  ~TServerEngineScope() { Engine().SetEngineType(TEngineType::Client); }
  // Not copyable, so only one object restores the engine type.
  TServerEngineScope(const TServerEngineScope&) = delete;
  TServerEngineScope& operator=(const TServerEngineScope&) = delete;
};

// rights lists each right in the order it was checked; refused is the right whose check raises, -1
// for none.
struct TRightsLog {
  std::vector<int32_t> rights;
  int32_t refused = -1;
};

// Logs every right asked for and raises VORLEK_REMOTENOTAUTH for the refused one.
void RecordRight(void* data, TDataDirectory& /*database*/, int32_t right) {
  auto* log = static_cast<TRightsLog*>(data);
  log->rights.push_back(right);
  if (right == log->refused) Engine().RaiseError(VORLEK_REMOTENOTAUTH, {.user = "guest"});
}

TEST(QueryStatement, ServerSessionsCheckTheRightOfEveryTable) {
  TSQLTestDatabase database;
  TServerEngineScope server;
  TRightsLog log;
  database.Session().SetRightsCheckCallback({&RecordRight, &log});
  struct TCase {
    const char* sql;
    std::vector<int32_t> rights;
  };
  // Each table is checked once with the right its use needs, in the order shown: an UPDATE's
  // target before its source, but an INSERT ... SELECT's read before its insert; COMMIT needs
  // none.
  const TCase cases[] = {
      {"SELECT a FROM t WHERE a IN (SELECT a FROM u)", {kRightRead, kRightRead}},
      {"SELECT t.a FROM t JOIN u ON t.a = u.a", {kRightRead, kRightRead}},
      {"UPDATE t SET a = u.a FROM t, u", {kRightUpdate, kRightRead}},
      {"INSERT INTO t SELECT * FROM t", {kRightRead, kRightInsert}},
      {"DELETE FROM u", {kRightDelete}},
      {"CREATE TABLE n (a INTEGER)", {kRightCreate}},
      {"DROP TABLE u", {kRightDrop}},
      {"COMMIT", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    log.rights.clear();
    TQueryStatement statement(database.Directory());
    const TEngineErrorContext error = RaisedBy([&] { statement.Prepare(c.sql); });
    // Prepare alone runs the checks; a code of 0 means nothing was raised.
    EXPECT_EQ(error.code, 0) << error.message;
    EXPECT_EQ(log.rights, c.rights);
  }
  // With reads refused, even a plain SELECT fails at Prepare.
  log.refused = kRightRead;
  TQueryStatement refused(database.Directory());
  EXPECT_EQ(testing::ErrorOf([&] { refused.Prepare("SELECT a FROM u"); }), VORLEK_REMOTENOTAUTH);
  // A client names databases the session has open, never a place on the
  // server's disks.
  log.refused = -1;
  struct TCase2 {
    std::string sql;
    std::string message;
    uint32_t column;
  };
  const std::string own = database.Directory().Name();
  // Names other than the session's open databases are refused at Prepare with the column where the
  // name starts: SELECT a FROM  is 14 characters, so 15, and DROP TABLE  is 11, so 12; the
  // session's own database gives no message and column 0.
  const TCase2 refusals[] = {
      {"SELECT a FROM [/etc]\\passwd", "Expected database name but instead found /etc in SELECT SQL statement", 15},
      {"SELECT a FROM elsewhere\\t", "Expected database name but instead found elsewhere in SELECT SQL statement", 15},
      {"DROP TABLE elsewhere\\t", "Expected database name but instead found elsewhere in DROP TABLE SQL statement", 12},
      {"SELECT a FROM [" + own + "]\\t", "", 0},
  };
  for (const TCase2& c : refusals) {
    SCOPED_TRACE(c.sql);
    TQueryStatement path(database.Directory());
    const TEngineErrorContext error = RaisedBy([&] { path.Prepare(c.sql); });
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.column, c.column);
  }
}

}  // namespace
}  // namespace vorlek::sql_test
