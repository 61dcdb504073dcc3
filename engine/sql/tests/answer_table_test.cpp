// Where the answer table of a canned SELECT lives: in memory while it is
// small, in the session's private folder once it outgrows its limit, and
// nowhere once its statement is gone; its rows, order and reuse by a
// prepared statement are the same either way.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/locale_string_list.h"
#include "engine/sql/tests/sql_test_fixture.h"
#include "engine/sql/tests/statement_runner.h"
#include "testing/temp_folder.h"

namespace vorlek::sql_test {
namespace {

// The table files in folder (the lock file is not one).
std::vector<std::string> TableFiles(const testing::TTempFolder& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Directory())) {
    const std::string extension = entry.path().extension().string();
    if (CompareNames(extension, Engine().TableDataExtension()) == 0 ||
        CompareNames(extension, Engine().TableIndexExtension()) == 0 ||
        CompareNames(extension, Engine().TableBlobExtension()) == 0)
      names.push_back(entry.path().filename().string());
  }
  return names;
}

std::vector<int32_t> ReadColumn(TDataCursor& result) {
  std::vector<int32_t> values;
  std::vector<uint8_t> record(result.GetRecordSize(), 0);
  result.SetToBegin();
  while (result.GetNextRecord(record.data()) == kReadOK) {
    int32_t value = 0;
    bool blank = true;
    result.GetTableField(1, record.data(), blank, &value);
    values.push_back(value);
  }
  return values;
}

// Appends rows records to u: a = 0, 1, ... and, with texts, c = "c" followed
// by a's digits.
void FillU(TSQLTestDatabase& database, int32_t rows, bool texts) {
  TDataCursor writer(database.Directory());
  writer.SetTableName("u");
  writer.SetExclusive(true);
  writer.OpenCursor();
  std::vector<uint8_t> record(writer.GetRecordSize(), 0);
  for (int32_t a = 0; a < rows; ++a) {
    writer.InitRecord(record.data());
    writer.PutTableField(1, record.data(), false, true, &a);
    if (texts) {
      const std::string c = "c" + std::to_string(a);
      writer.PutTableField(2, record.data(), false, true, c.c_str());
    }
    writer.AppendRecord(record.data());
  }
  writer.CloseCursor();
}

TEST(AnswerTable, StaysInMemoryUntilItOutgrowsItsLimitThenMovesToThePrivateFolder) {
  struct TCase {
    const char* what;
    int64_t spill_bytes;  // 0: the default
    bool on_disk;
    // No private folder set: the answer spills into the current directory,
    // the one current when it spills.
    bool current_directory = false;
  };
  const TCase cases[] = {
      {"small answer", 0, false},
      {"answer past its limit", 64, true},
      {"answer past its limit, no private folder set", 64, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempFolder data("answer_data");
    testing::TTempFolder private_folder("answer_private");
    TDataSession& session = Engine().CreateSession();
    if (!c.current_directory) session.SetPrivateDirectory(private_folder.Directory());
    TDataDirectory& directory = session.OpenDatabase("data", data.Directory(), false, false);
    // The current directory is given back however the case ends.
    struct TDirectoryBack {
      std::string previous = GetCurrentDirectoryName();
      ~TDirectoryBack() {
        if (chdir(previous.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << previous;
      }
    } directory_back;
    TTableDefinition definition;
    definition.fields = {DeclaredField(1, "a", kFieldTypeInteger)};
    {
      TDataCursor writer(directory);
      writer.SetTableName("u");
      writer.SetExclusive(true);
      writer.CreateTable(definition, true);
      writer.OpenCursor();
      std::vector<uint8_t> record(writer.GetRecordSize(), 0);
      for (int32_t a = 0; a < 200; ++a) {
        writer.InitRecord(record.data());
        writer.PutTableField(1, record.data(), false, true, &a);
        writer.AppendRecord(record.data());
      }
      writer.CloseCursor();
    }
    std::vector<int32_t> expected;
    for (int32_t a = 199; a >= 0; --a) expected.push_back(a);
    if (c.current_directory) {
      // A first answer made elsewhere, then the directory changes.
      ASSERT_EQ(chdir(data.Path().c_str()), 0);
      TQueryStatement first(directory);
      first.Prepare("SELECT a FROM u WHERE a = 1");
      TDataCursor* result = nullptr;
      std::string plan;
      first.Execute(result, {}, {}, nullptr, false, plan);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(ReadColumn(*result), std::vector<int32_t>{1});
      ASSERT_EQ(chdir(private_folder.Path().c_str()), 0);
    }
    {
      TQueryStatement statement(directory);
      statement.Prepare("SELECT a FROM u ORDER BY a DESC");
      if (c.spill_bytes != 0) statement.Query()->answer_spill_bytes = c.spill_bytes;
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        TDataCursor* result = nullptr;
        std::string plan;
        statement.Execute(result, {}, {}, nullptr, false, plan);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(ReadColumn(*result), expected);
        EXPECT_EQ(result->GetRecordCount(), 200u);
        const std::string name = result->TableNameValue();
        EXPECT_EQ(result->DisplayNameValue(), "query (" + name + ")");
        const std::vector<std::string> files = TableFiles(private_folder);
        if (c.on_disk) {
          EXPECT_FALSE(files.empty());
          EXPECT_TRUE(std::filesystem::exists(private_folder / (name + Engine().TableDataExtension())));
        } else {
          EXPECT_TRUE(files.empty()) << files.front();
        }
      }
    }
    EXPECT_TRUE(TableFiles(private_folder).empty());
    EXPECT_TRUE(TableFiles(data).size() >= 1u);
    Engine().FreeSession(&session);
  }
}

// Whether the answer's data or index file is still in the engine's memory.
bool AnswerFilesInMemory(const std::string& path, const std::string& name) {
  return Engine().Files().FileExists(path + name + Engine().TableDataExtension(), true) ||
         Engine().Files().FileExists(path + name + Engine().TableIndexExtension(), true);
}

// An answer goes with its statement, buffered rows and all, without leaving
// anything a later answer of the same name could read: the next statements
// take the freed name and read only their own rows, in their own order.
// Answers alive together have names of their own, and each answer carries
// the engine's default full-text parameters.
TEST(AnswerTable, GoesWithItsStatementAndLeavesNothingForTheNextOfItsName) {
  TSQLTestDatabase database;
  FillU(database, 300, false);
  TLocaleStringList default_words;
  TCharSet default_spaces;
  TCharSet default_includes;
  Engine().GetDefaultTextIndexParams(default_words, default_spaces, default_includes);
  std::vector<std::string> expected_words;
  for (int i = 0; i < default_words.Count(); ++i) expected_words.push_back(default_words.Strings(i));
  std::sort(expected_words.begin(), expected_words.end());

  struct TCase {
    const char* sql;
    std::vector<int32_t> expected;
  };
  auto range = [](int32_t from, int32_t to, int32_t step) {
    std::vector<int32_t> values;
    for (int32_t a = from; step > 0 ? a <= to : a >= to; a += step) values.push_back(a);
    return values;
  };
  const TCase cases[] = {
      {"SELECT a FROM u ORDER BY a DESC", range(299, 0, -1)},
      {"SELECT a FROM u WHERE a < 5", range(0, 4, 1)},
      {"SELECT a FROM u WHERE a >= 290 ORDER BY a", range(290, 299, 1)},
      {"SELECT a FROM u WHERE a > 1000", {}},
      {"SELECT a FROM u ORDER BY a DESC", range(299, 0, -1)},
  };
  std::string first_name;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string name;
    std::string path;
    {
      TQueryStatement statement(database.Directory());
      statement.Prepare(c.sql);
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        TDataCursor* result = nullptr;
        std::string plan;
        statement.Execute(result, {}, {}, nullptr, false, plan);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(ReadColumn(*result), c.expected);
        name = result->TableNameValue();
        path = statement.Query()->answer_database->Path();
        std::vector<std::string> words;
        for (int i = 0; i < result->GetStopWords().Count(); ++i) words.push_back(result->GetStopWords().Strings(i));
        std::sort(words.begin(), words.end());
        EXPECT_EQ(words, expected_words);
        EXPECT_EQ(result->GetSpaceChars(), default_spaces);
        EXPECT_EQ(result->GetIncludeChars(), default_includes);
        EXPECT_TRUE(AnswerFilesInMemory(path, name));

        // A second statement alive beside it answers in a table of its own.
        TQueryStatement beside(database.Directory());
        beside.Prepare("SELECT a FROM u WHERE a = 7");
        TDataCursor* other = nullptr;
        beside.Execute(other, {}, {}, nullptr, false, plan);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other->TableNameValue(), name);
        EXPECT_EQ(ReadColumn(*other), std::vector<int32_t>{7});
        EXPECT_EQ(ReadColumn(*result), c.expected);
      }
    }
    EXPECT_FALSE(AnswerFilesInMemory(path, name)) << name;
    if (first_name.empty()) first_name = name;
    EXPECT_EQ(name, first_name) << "the freed name is taken again";
  }
}

// The data header of an answer, its moment of last update left out.
std::vector<uint8_t> AnswerHeader(TDataCursor& result) {
  TTableFileHeader::TImage header{};
  result.GetDataHeader(header);
  std::memset(header.data() + kDataHeaderLastUpdateOffset, 0, sizeof(double));
  return {header.begin(), header.end()};
}

// A handle prepared with one SELECT after another answers each as a handle
// of its own would, when the next statement takes the last one's answer
// table: before it runs its answer is empty, and nothing the last answer's
// cursor did (a row it deleted, where it stood) shows. The table goes by
// the end of the next Prepare that does not take it, a failed one too, and
// with the handle.
TEST(AnswerTable, ANewStatementOnTheHandleAnswersAsANewHandleWould) {
  TSQLTestDatabase database;
  FillU(database, 300, true);
  struct TCase {
    const char* sql;
    bool same_table;  // made to the last answer's definition
  };
  const TCase cases[] = {
      {"SELECT a FROM u WHERE a < 5", false},
      {"SELECT a FROM u WHERE a > 1000", true},
      {"SELECT a FROM u WHERE a = 7", true},
      {"SELECT a FROM u WHERE a >= 290 OR a < 2", true},
      {"SELECT a FROM u WHERE a < 4 ORDER BY a DESC", false},
      {"SELECT a FROM u WHERE a < 6 ORDER BY a DESC", true},
      {"SELECT a, c FROM u WHERE a BETWEEN 10 AND 12", false},
      {"SELECT nothing FROM u", false},
      {"SELECT a, c FROM u WHERE a BETWEEN 20 AND 21", false},
      {"SELECT COUNT(*) FROM u WHERE a < 3", false},
  };
  std::vector<std::string> names;
  std::string path;
  {
    TQueryStatement statement(database.Directory());
    std::string last_name;
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.sql);
      TQueryStatement fresh(database.Directory());
      try {
        fresh.Prepare(c.sql);
      } catch (const EVORLEKEngineError&) {
        EXPECT_THROW(statement.Prepare(c.sql), EVORLEKEngineError);
        EXPECT_FALSE(AnswerFilesInMemory(path, last_name)) << "a failed Prepare leaves no answer behind";
        last_name.clear();
        continue;
      }
      statement.Prepare(c.sql);
      ASSERT_NE(statement.GetResultCursor(), nullptr);
      EXPECT_EQ(statement.GetResultCursor()->GetRecordCount(), 0u);
      TDataCursor* result = nullptr;
      TDataCursor* expected = nullptr;
      std::string plan;
      statement.Execute(result, {}, {}, nullptr, false, plan);
      fresh.Execute(expected, {}, {}, nullptr, false, plan);
      ASSERT_NE(result, nullptr);
      ASSERT_NE(expected, nullptr);
      EXPECT_EQ(AnswerHeader(*result), AnswerHeader(*expected));
      EXPECT_EQ(AnswerRows(statement, *result), AnswerRows(fresh, *expected));
      path = statement.Query()->answer_database->Path();
      const std::string name = result->TableNameValue();
      EXPECT_EQ(name == last_name, c.same_table) << name << " after " << last_name;
      EXPECT_NE(name, expected->TableNameValue());
      names.push_back(name);
      last_name = name;
      // What a reader does with the answer stays with this statement: its
      // cursor deletes the first row and stands at the end.
      std::vector<uint8_t> record(result->GetRecordSize(), 0);
      result->SetToBegin();
      if (result->GetNextRecord(record.data()) == kReadOK &&
          result->GetCurrentRecord(record.data(), true) == kReadOK)
        result->DeleteRecord(record.data());
      result->SetToEnd();
    }
  }
  for (const std::string& name : names) EXPECT_FALSE(AnswerFilesInMemory(path, name)) << name;
}

// A handle that goes leaves its small answer aside in its database for the
// next statement of any handle. Meanwhile nothing sees it: no file by its
// name, no table in the listing, no more memory files than before it was
// made. The next answer made to its definition reads the rows as they are
// then, another handle's changes included, under the name a new answer
// takes, with the header and rows a new answer has; one made to another
// definition makes its own.
TEST(AnswerTable, AnAnswerAHandleLeftIsUnseenAndServesTheNextStatementFresh) {
  TSQLTestDatabase database;
  FillU(database, 300, true);
  std::vector<std::string> tables_before;
  database.Directory().GetTableNames(tables_before);
  const size_t files_before = Engine().Files().Count(true);
  auto run = [&](TQueryStatement& statement, const char* sql) {
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    return result;
  };
  const char* const kSelect = "SELECT a FROM u WHERE a < 5 ORDER BY a DESC";
  std::string path;
  std::string first_name;
  {
    TQueryStatement statement(database.Directory());
    TDataCursor* result = run(statement, kSelect);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(ReadColumn(*result), (std::vector<int32_t>{4, 3, 2, 1, 0}));
    first_name = result->TableNameValue();
    path = statement.Query()->answer_database->Path();
  }
  EXPECT_FALSE(AnswerFilesInMemory(path, first_name));
  EXPECT_EQ(Engine().Files().Count(true), files_before);
  std::vector<std::string> tables_after;
  database.Directory().GetTableNames(tables_after);
  EXPECT_EQ(tables_after, tables_before);

  // Other handles change the rows the answer held.
  for (const char* change : {"DELETE FROM u WHERE a = 2", "INSERT INTO u (a, c) VALUES (-1, 'n')",
                             "UPDATE u SET a = 9 WHERE a = 4"}) {
    TQueryStatement writer(database.Directory());
    EXPECT_EQ(run(writer, change), nullptr) << change;
  }
  const std::vector<int32_t> now{3, 1, 0, -1};
  {
    TQueryStatement next(database.Directory());
    TDataCursor* result = run(next, kSelect);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->TableNameValue(), first_name) << "the name a new answer takes";
    // An answer made beside it is a new one: the two alike.
    TQueryStatement beside(database.Directory());
    TDataCursor* fresh = run(beside, kSelect);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->TableNameValue(), first_name);
    EXPECT_EQ(AnswerHeader(*result), AnswerHeader(*fresh));
    EXPECT_EQ(AnswerRows(next, *result), AnswerRows(beside, *fresh));
    EXPECT_EQ(ReadColumn(*result), now);
    EXPECT_EQ(ReadColumn(*fresh), now);
  }
  EXPECT_EQ(Engine().Files().Count(true), files_before);
  {
    // Another definition: its own answer, the kept one untouched by it.
    TQueryStatement other(database.Directory());
    TDataCursor* result = run(other, "SELECT a, c FROM u WHERE a = 1");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(ReadColumn(*result), std::vector<int32_t>{1});
    EXPECT_EQ(result->TableNameValue(), first_name);
    TQueryStatement again(database.Directory());
    result = run(again, kSelect);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(ReadColumn(*result), now);
  }
  EXPECT_EQ(Engine().Files().Count(true), files_before);
  database.Directory().GetTableNames(tables_after);
  EXPECT_EQ(tables_after, tables_before);
}

// A one-row answer an earlier statement left (set aside by its handle, or
// kept by the same handle) holds that row until the next statement runs,
// which may write its own row over it: nobody reading the answer before
// then sees it, and each answer has the header and rows of a new one, row
// or no row.
TEST(AnswerTable, ARowAnEarlierStatementLeftIsNeverSeen) {
  TSQLTestDatabase database;
  FillU(database, 50, true);
  struct TStep {
    const char* sql;
    bool look_before_run;  // the answer read between Prepare and Execute
    std::vector<int32_t> expected;
  };
  const TStep steps[] = {
      {"SELECT a FROM u WHERE a = 7", false, {7}},
      {"SELECT a FROM u WHERE a = 9", false, {9}},
      {"SELECT a FROM u WHERE a = 11", true, {11}},
      {"SELECT a FROM u WHERE a = 99", false, {}},
      {"SELECT a FROM u WHERE a = 3", false, {3}},
      {"SELECT a FROM u WHERE a < 3", false, {0, 1, 2}},
      {"SELECT a FROM u WHERE a = 4", true, {4}},
      {"SELECT a FROM u WHERE a = 4", false, {4}},
  };
  std::string plan;
  for (const bool same_handle : {false, true}) {
    SCOPED_TRACE(same_handle ? "the same handle" : "a new handle each time");
    std::optional<TQueryStatement> kept;
    for (const TStep& step : steps) {
      SCOPED_TRACE(step.sql);
      std::optional<TQueryStatement> own;
      TQueryStatement& statement = same_handle ? (kept ? *kept : kept.emplace(database.Directory()))
                                               : own.emplace(database.Directory());
      statement.Prepare(step.sql);
      if (step.look_before_run) {
        ASSERT_NE(statement.GetResultCursor(), nullptr);
        EXPECT_EQ(statement.GetResultCursor()->GetRecordCount(), 0u);
        EXPECT_EQ(ReadColumn(*statement.GetResultCursor()), std::vector<int32_t>{});
      }
      TDataCursor* result = nullptr;
      statement.Execute(result, {}, {}, nullptr, false, plan);
      ASSERT_NE(result, nullptr);
      TQueryStatement beside(database.Directory());
      beside.Prepare(step.sql);
      TDataCursor* fresh = nullptr;
      beside.Execute(fresh, {}, {}, nullptr, false, plan);
      ASSERT_NE(fresh, nullptr);
      EXPECT_EQ(AnswerHeader(*result), AnswerHeader(*fresh));
      EXPECT_EQ(AnswerRows(statement, *result), AnswerRows(beside, *fresh));
      EXPECT_EQ(ReadColumn(*result), step.expected);
    }
  }
}

// The first column of an answer read forward to its end, then moved every
// way from where those steps left it: back over every row (each the whole
// record the forward step handed over), forward to the middle, to a bookmark
// and by a count, to both ends, and on past a row its cursor deleted.
void CheckAnswerMoves(TDataCursor& result, const std::vector<std::string>& expected) {
  std::vector<uint8_t> record(result.GetRecordSize(), 0);
  const auto first = [&] { return AnswerCellText(result, 1, record.data()); };
  std::vector<std::string> seen;
  // The whole records the forward steps handed over, for the steps back
  // (which go the general way) to hand over again.
  std::vector<std::vector<uint8_t>> records;
  result.SetToBegin();
  while (result.GetNextRecord(record.data()) == kReadOK) {
    seen.push_back(first());
    records.push_back(record);
  }
  ASSERT_EQ(seen, expected);
  EXPECT_EQ(result.GetNextRecord(record.data()), kReadEOF);
  const size_t n = expected.size();
  for (size_t i = n; i-- > 0;) {
    ASSERT_EQ(result.GetPriorRecord(record.data()), kReadOK);
    EXPECT_EQ(first(), expected[i]);
    EXPECT_EQ(record, records[i]) << "row " << i;
  }
  EXPECT_EQ(result.GetPriorRecord(record.data()), kReadBOF);
  if (n < 4) return;
  const size_t middle = n / 2;
  for (size_t i = 0; i <= middle; ++i) ASSERT_EQ(result.GetNextRecord(record.data()), kReadOK);
  EXPECT_EQ(first(), expected[middle]);
  std::vector<uint8_t> bookmark(result.GetBookmarkSize(), 0);
  result.GetBookmark(bookmark.data());
  for (size_t i = middle + 1; i < n; ++i) ASSERT_EQ(result.GetNextRecord(record.data()), kReadOK);
  ASSERT_TRUE(result.SetToBookmark(bookmark.data(), false, false));
  ASSERT_EQ(result.GetCurrentRecord(record.data(), false), kReadOK);
  EXPECT_EQ(first(), expected[middle]);
  ASSERT_EQ(result.GetNextRecord(record.data()), kReadOK);
  EXPECT_EQ(first(), expected[middle + 1]);
  result.MoveBy(-2);
  ASSERT_EQ(result.GetCurrentRecord(record.data(), false), kReadOK);
  EXPECT_EQ(first(), expected[middle - 1]);
  ASSERT_EQ(result.GetNextRecord(record.data()), kReadOK);
  EXPECT_EQ(first(), expected[middle]);
  result.SetToEnd();
  ASSERT_EQ(result.GetPriorRecord(record.data()), kReadOK);
  EXPECT_EQ(first(), expected[n - 1]);
  result.SetToBegin();
  ASSERT_EQ(result.GetNextRecord(record.data()), kReadOK);
  EXPECT_EQ(first(), expected[0]);

  // The cursor's own delete moves what its steps stand on.
  ASSERT_EQ(result.GetNextRecord(record.data()), kReadOK);
  ASSERT_EQ(result.GetCurrentRecord(record.data(), true), kReadOK);
  result.DeleteRecord(record.data());
  seen.clear();
  while (result.GetNextRecord(record.data()) == kReadOK) seen.push_back(first());
  EXPECT_EQ(seen, std::vector<std::string>(expected.begin() + 2, expected.end()));
}

TEST(AnswerTable, CursorMovesEveryWayAfterReadingForward) {
  TSQLTestDatabase database;
  FillU(database, 600, true);
  // Values from..to of a, as numbers or as the texts of c.
  const auto values = [](int32_t from, int32_t to, bool texts) {
    std::vector<std::string> out;
    for (int32_t a = from; from <= to ? a <= to : a >= to; a += from <= to ? 1 : -1)
      out.push_back((texts ? "c" : "") + std::to_string(a));
    return out;
  };
  struct TCase {
    const char* sql;
    std::vector<std::string> expected;
  };
  // Layouts and sizes alternate: answers of one leaf and of several, in
  // their own order and sorted, with the number or the text first.
  const TCase cases[] = {
      {"SELECT a, c FROM u WHERE a BETWEEN 100 AND 449", values(100, 449, false)},
      {"SELECT c, a FROM u WHERE a < 40 ORDER BY a DESC", values(39, 0, true)},
      {"SELECT a FROM u ORDER BY a DESC", values(599, 0, false)},
      {"SELECT c, a FROM u WHERE a >= 590", values(590, 599, true)},
      {"SELECT a FROM u WHERE a = 3", values(3, 3, false)},
  };
  TQueryStatement prepared(database.Directory());
  prepared.Prepare("SELECT a, c FROM u WHERE a BETWEEN 200 AND 520");
  for (int round = 0; round < 2; ++round) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.sql);
      TQueryStatement statement(database.Directory());
      statement.Prepare(c.sql);
      TDataCursor* result = nullptr;
      std::string plan;
      statement.Execute(result, {}, {}, nullptr, false, plan);
      ASSERT_NE(result, nullptr);
      CheckAnswerMoves(*result, c.expected);

      SCOPED_TRACE("prepared");
      TDataCursor* again = nullptr;
      prepared.Execute(again, {}, {}, nullptr, false, plan);
      ASSERT_NE(again, nullptr);
      CheckAnswerMoves(*again, values(200, 520, false));
    }
  }
}

// One row of the many-ties table, as the test knows it.
struct TTiedRow {
  int32_t a = 0;                  // unique, scrambled against the physical order
  std::optional<int32_t> amount;  // three values and NULL
  std::string b;                  // four texts that share their first 15 bytes
  std::string name;               // one word in three spellings of case, and another
};

// 600 rows stored in physical order, every sort key tied with many others.
std::vector<TTiedRow> FillTiedRows(TSQLTestDatabase& database) {
  constexpr int32_t kRows = 600;
  const char* const texts[] = {"sharedprefix123z", "sharedprefix123a", "sharedprefix123m", "sharedprefix124"};
  const char* const names[] = {"apple", "Apple", "berry", "APPLE", "Berry"};
  std::vector<TTiedRow> rows;
  TDataCursor writer(database.Directory());
  writer.SetTableName("t");
  writer.SetExclusive(true);
  writer.OpenCursor();
  std::vector<uint8_t> record(writer.GetRecordSize(), 0);
  for (int32_t i = 0; i < kRows; ++i) {
    TTiedRow row;
    row.a = (i * 7919) % kRows;
    if (i % 11 != 0) row.amount = (i * 5) % 3;
    row.b = texts[(i / 3) % 4];
    row.name = names[(i * 3) % 5];
    writer.InitRecord(record.data());
    writer.PutTableField(1, record.data(), false, true, &row.a);
    char b[21] = {};
    row.b.copy(b, 20);
    writer.PutTableField(2, record.data(), false, true, b);
    char name[21] = {};
    row.name.copy(name, 20);
    writer.PutTableField(3, record.data(), false, true, name);
    if (row.amount.has_value()) {
      writer.PutTableField(4, record.data(), false, true, &*row.amount);
    } else {
      writer.PutTableField(4, record.data(), true, true, nullptr);
    }
    writer.AppendRecord(record.data());
    rows.push_back(row);
  }
  writer.CloseCursor();
  return rows;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// -1, 0, 1; a NULL amount first.
int CompareAmounts(const std::optional<int32_t>& x, const std::optional<int32_t>& y) {
  if (x.has_value() != y.has_value()) return x.has_value() ? 1 : -1;
  if (!x.has_value()) return 0;
  return (*x > *y) - (*x < *y);
}

int CompareTexts(const std::string& x, const std::string& y) { return (x > y) - (x < y); }

// Rows whose ORDER BY keys tie come out of the answer in the order the walk
// met them (the table's physical order here), whatever the keys' types,
// directions and shared leading bytes; the table INTO names keeps them in
// that order where they are stored too.
TEST(AnswerTable, RowsOfEqualSortKeysKeepTheOrderInWhichTheWalkMetThem) {
  TSQLTestDatabase database;
  const std::vector<TTiedRow> rows = FillTiedRows(database);
  struct TCase {
    const char* order_by;
    // -1, 0, 1 as the ORDER BY orders two rows.
    std::function<int(const TTiedRow&, const TTiedRow&)> compare;
  };
  const TCase cases[] = {
      {"amount", [](const TTiedRow& x, const TTiedRow& y) { return CompareAmounts(x.amount, y.amount); }},
      {"b DESC", [](const TTiedRow& x, const TTiedRow& y) { return -CompareTexts(x.b, y.b); }},
      {"amount DESC, b",
       [](const TTiedRow& x, const TTiedRow& y) {
         const int order = -CompareAmounts(x.amount, y.amount);
         return order != 0 ? order : CompareTexts(x.b, y.b);
       }},
      {"b, name NOCASE",
       [](const TTiedRow& x, const TTiedRow& y) {
         const int order = CompareTexts(Upper(x.b), Upper(y.b));
         return order != 0 ? order : CompareTexts(Upper(x.name), Upper(y.name));
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.order_by);
    std::vector<TTiedRow> expected_rows = rows;
    std::stable_sort(expected_rows.begin(), expected_rows.end(),
                     [&](const TTiedRow& x, const TTiedRow& y) { return c.compare(x, y) < 0; });
    std::vector<std::string> expected;
    for (const TTiedRow& row : expected_rows)
      expected.push_back(std::to_string(row.a) + "|" + (row.amount ? std::to_string(*row.amount) : "NULL") + "|" +
                         row.b + "|" + row.name);
    EXPECT_EQ(Select(database, std::string("SELECT a, amount, b, name FROM t ORDER BY ") + c.order_by), expected);
  }
  RunSql(database, "SELECT a, amount INTO kept FROM t ORDER BY amount DESC");
  const std::vector<std::vector<std::string>> stored = ReadRows(database, "kept");
  ASSERT_EQ(stored.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(stored[i].front(), std::to_string(rows[i].a)) << i;
}

}  // namespace
}  // namespace vorlek::sql_test
