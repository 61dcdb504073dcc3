// The definition statements through the target cursor: CREATE TABLE (never
// over an existing table), CREATE and DROP INDEX with the primary index,
// DROP, RENAME and EMPTY TABLE, each IF [NOT] EXISTS as a no-op.
#include <fstream>
#include <iterator>
#include <string>

#include "engine/sql/tests/statement_runner.h"
#include "testing/temp_folder.h"

namespace vorlek::sql_test {
namespace {

// The caller owns the opened cursor; tests that run further statements afterwards keep it inside a
// block so it is destroyed before those run.
std::unique_ptr<TDataCursor> OpenTable(TSQLTestDatabase& database, const std::string& name) {
  auto cursor = std::make_unique<TDataCursor>(database.Directory());
  cursor->SetTableName(name);
  cursor->OpenCursor();
  return cursor;
}

// Only the probe's name is filled in, and IndexNameExists is asked about that name on a freshly
// opened cursor.
bool HasIndex(TSQLTestDatabase& database, const std::string& table, const std::string& index) {
  auto cursor = OpenTable(database, table);
  TIndexDesc probe;
  probe.name = index;
  return cursor->IndexNameExists(probe);
}

bool TableExists(TSQLTestDatabase& database, const std::string& name) {
  return database.Directory().TableExists(name, false, false);
}

TEST(DefinitionExecutor, CreateTableBuildsTheDefinition) {
  TSQLTestDatabase database;
  // A definition statement reports 0 affected rows.
  EXPECT_EQ(RunSql(database, "CREATE TABLE n (a INTEGER UNIQUE, b VARCHAR(10) PRIMARY KEY, m MEMO)"), 0u);
  auto cursor = OpenTable(database, "n");
  ASSERT_EQ(cursor->GetFieldCount(), 3);
  // Field numbers start at 1: a is 1, b is 2, m is 3.
  EXPECT_EQ(cursor->GetTableFieldDesc(2).name, "b");
  EXPECT_EQ(cursor->GetTableFieldDesc(2).type, kFieldTypeString);
  // The primary key takes slot 0 though written after the UNIQUE column.
  const TIndexDesc& primary = cursor->GetIndexDesc(kPrimaryIndexSlot);
  ASSERT_EQ(primary.key_field_count, 1);
  // Key field 2 is b, the PRIMARY KEY column.
  EXPECT_EQ(primary.key_field_numbers[0], 2);
  // Only the UNIQUE index on a is counted; the primary in its own slot is not.
  EXPECT_EQ(cursor->GetIndexCount(), 1);  // secondary indexes
}

TEST(DefinitionExecutor, CreateTableNeverReplacesATable) {
  TSQLTestDatabase database;
  RunSql(database, "INSERT INTO t (a) VALUES (7)");
  const TEngineErrorContext error = RaisedBy([&] { RunSql(database, "CREATE TABLE t (z INTEGER)"); });
  // The CREATE raises 13060 and leaves t as it was.
  EXPECT_EQ(error.code, 13060);
  // IF NOT EXISTS returns 0 and leaves t alone: it keeps its own 5 fields rather than the single
  // z, and its one row.
  EXPECT_EQ(RunSql(database, "CREATE TABLE IF NOT EXISTS t (z INTEGER)"), 0u);
  auto cursor = OpenTable(database, "t");
  EXPECT_EQ(cursor->GetFieldCount(), 5);
  EXPECT_EQ(cursor->GetRecordCount(), 1u);
}

TEST(DefinitionExecutor, IndexesComeAndGo) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE INDEX ix ON t (a)");
  EXPECT_TRUE(HasIndex(database, "t", "ix"));
  // IF NOT EXISTS goes by name only: ix exists, so the other column list is ignored and no second
  // index appears.
  RunSql(database, "CREATE INDEX IF NOT EXISTS ix ON t (b)");
  {
    auto cursor = OpenTable(database, "t");
    EXPECT_EQ(cursor->GetIndexCount(), 1);  // secondary indexes
  }
  // Without IF NOT EXISTS the same name raises 10027.
  EXPECT_EQ(RaisedBy([&] { RunSql(database, "CREATE INDEX ix ON t (b)"); }).code, 10027);
  RunSql(database, "DROP INDEX t.ix");
  EXPECT_FALSE(HasIndex(database, "t", "ix"));
  EXPECT_EQ(RunSql(database, "DROP INDEX IF EXISTS t.ix"), 0u);
  // Dropping an index that is gone raises 10022, where IF EXISTS just returned 0.
  EXPECT_EQ(RaisedBy([&] { RunSql(database, "DROP INDEX t.ix"); }).code, 10022);
}

TEST(DefinitionExecutor, DropPrimaryIndex) {
  TSQLTestDatabase database;
  // u has the default primary index: IF EXISTS makes it a no-op.
  EXPECT_EQ(RaisedBy([&] { RunSql(database, "DROP INDEX IF EXISTS u.PRIMARY"); }).code, 0);
  // p has a user-defined primary key on a; dropping it goes back to the
  // RecordID primary.
  RunSql(database, "DROP INDEX p.PRIMARY");
  // With p's own primary key dropped, the table falls back to the RecordID primary index.
  auto cursor = OpenTable(database, "p");
  EXPECT_TRUE(cursor->HasRecordIDPrimaryIndex());
}

TEST(DefinitionExecutor, UniqueIndexOverDuplicatesLosesNothingWithoutAHandler) {
  TSQLTestDatabase database;
  RunSql(database, "INSERT INTO u (a, c) VALUES (1, 'x')");
  RunSql(database, "INSERT INTO u (a, c) VALUES (1, 'y')");
  // Two rows with a = 1 make the unique index fail with 9729; with no handler set, both rows stay
  // and ua is not created.
  EXPECT_EQ(RaisedBy([&] { RunSql(database, "CREATE UNIQUE INDEX ua ON u (a)"); }).code, 9729);
  EXPECT_EQ(ReadRows(database, "u").size(), 2u);
  EXPECT_FALSE(HasIndex(database, "u", "ua"));

  // A handler that agrees lets the duplicate go.
  TQueryStatement statement(database.Directory());
  int lost = 0;
  // The counter arrives through the data pointer; setting go_on lets the build continue past each
  // duplicate.
  statement.SetDataLostEvent({[](void* data, uint8_t, std::string_view, bool& go_on, bool&) {
                                ++*static_cast<int*>(data);
                                go_on = true;
                              },
                              &lost});
  RunSql(statement, "CREATE UNIQUE INDEX ua ON u (a)");
  // One of the two a = 1 rows is lost, so one report and one row left.
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(ReadRows(database, "u").size(), 1u);
  EXPECT_TRUE(HasIndex(database, "u", "ua"));
}

TEST(DefinitionExecutor, DropRenameEmpty) {
  TSQLTestDatabase database;
  // Each IF EXISTS form on a missing table returns 0 instead of raising.
  EXPECT_EQ(RunSql(database, "DROP TABLE IF EXISTS missing"), 0u);
  EXPECT_EQ(RunSql(database, "RENAME TABLE IF EXISTS missing TO other"), 0u);
  EXPECT_EQ(RunSql(database, "EMPTY TABLE IF EXISTS missing"), 0u);
  EXPECT_NE(RaisedBy([&] { RunSql(database, "DROP TABLE missing"); }).code, 0);

  RunSql(database, "INSERT INTO u (a) VALUES (1)");
  RunSql(database, "INSERT INTO u (a) VALUES (2)");
  RunSql(database, "RENAME TABLE u TO v");
  EXPECT_FALSE(TableExists(database, "u"));
  EXPECT_TRUE(TableExists(database, "v"));
  // EMPTY TABLE reports the rows it removed, here 2.
  EXPECT_EQ(RunSql(database, "EMPTY TABLE v"), 2u);
  EXPECT_TRUE(ReadRows(database, "v").empty());
  RunSql(database, "DROP TABLE v");
  EXPECT_FALSE(TableExists(database, "v"));
}

TEST(DefinitionExecutor, RenameKeepsTheTableInItsFolder) {
  TSQLTestDatabase database;
  // A new name with a folder part, a subfolder or the parent, is refused and u keeps its name.
  for (const char* sql : {"RENAME TABLE u TO \"sub/v\"", "RENAME TABLE u TO \"..\\v\""}) {
    SCOPED_TRACE(sql);
    const TEngineErrorContext error = RaisedBy([&] { RunSql(database, sql); });
    EXPECT_NE(error.code, 0);
    EXPECT_TRUE(TableExists(database, "u"));
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

TEST(DefinitionExecutor, OptimizeVerifyRepair) {
  TSQLTestDatabase database;
  for (int i = 1; i <= 3; ++i) RunSql(database, "INSERT INTO u (a, c) VALUES (" + std::to_string(i) + ", 'v')");
  // Three rows, then a = 2 deleted, leaving two for OPTIMIZE to report.
  RunSql(database, "DELETE FROM u WHERE a = 2");
  EXPECT_EQ(RunSql(database, "OPTIMIZE TABLE IF EXISTS missing"), 0u);
  EXPECT_EQ(RunSql(database, "OPTIMIZE TABLE u NOBACKUP"), 2u);
  EXPECT_EQ(ReadRows(database, "u"), (std::vector<std::vector<std::string>>{{"1", "v"}, {"3", "v"}}));

  TQueryStatement statement(database.Directory());
  std::vector<std::string> steps;
  // Each step name is collected, so the checks below need only see that VERIFY and REPAIR each
  // report at least one.
  statement.SetSteppedProgressEvent({[](void* data, std::string_view step, uint16_t) {
                                       static_cast<std::vector<std::string>*>(data)->emplace_back(step);
                                     },
                                     &steps});
  RunSql(statement, "VERIFY TABLE u");
  EXPECT_FALSE(steps.empty());
  // Cleared so that REPAIR's steps are checked on their own.
  steps.clear();
  RunSql(statement, "REPAIR TABLE u FORCEINDEXREBUILD");
  EXPECT_FALSE(steps.empty());
  EXPECT_EQ(ReadRows(database, "u").size(), 2u);
  EXPECT_EQ(RunSql(database, "VERIFY TABLE IF EXISTS missing"), 0u);
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

std::string ReadWholeFile(const std::string& path) {
  // Binary mode keeps the CR LF line ends that the export checks compare byte for byte; a missing
  // file yields an empty string.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(DefinitionExecutor, ExportAndImportRoundTrip) {
  TSQLTestDatabase database;
  vorlek::testing::TTempFolder folder("sql_export");
  RunSql(database, "INSERT INTO u (a, c) VALUES (1, 'x')");
  RunSql(database, "INSERT INTO u (a, c) VALUES (2, NULL)");
  const std::string path = folder.Path() + "u.txt";
  EXPECT_EQ(RunSql(database, "EXPORT TABLE u TO \"" + path + "\" DELIMITER ';' WITH HEADERS"), 2u);
  // A header row, ";" between fields, strings in double quotes, NULL as an empty field and CR LF
  // after each row.
  EXPECT_EQ(ReadWholeFile(path), "a;c\r\n1;\"x\"\r\n2;\r\n");
  EXPECT_EQ(RunSql(database, "EXPORT TABLE u TO \"" + path + "\" COLUMNS (c)"), 2u);
  // Exporting again to the same path leaves only the c column: the quoted x, then an empty line
  // for NULL.
  EXPECT_EQ(ReadWholeFile(path), "\"x\"\r\n\r\n");

  RunSql(database, "CREATE TABLE copy (a INTEGER, c VARCHAR(10))");
  RunSql(database, "EXPORT TABLE u TO \"" + path + "\"");
  // The default export format is not checked directly; importing it back must reproduce u's rows
  // in copy.
  EXPECT_EQ(RunSql(database, "IMPORT TABLE copy FROM \"" + path + "\""), 2u);
  EXPECT_EQ(ReadRows(database, "copy"), ReadRows(database, "u"));
  EXPECT_EQ(RunSql(database, "EXPORT TABLE IF EXISTS missing TO \"" + path + "\""), 0u);
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

TEST(DefinitionExecutor, AlterTableRestructures) {
  TSQLTestDatabase database;
  RunSql(database, "INSERT INTO u (a, c) VALUES (1, 'x')");
  RunSql(database, "INSERT INTO u (a, c) VALUES (2, 'y')");
  // AT 1 puts z first and REDEFINE renames c to cc, giving z, a, cc; existing rows get NULL in z.
  RunSql(database, "ALTER TABLE u ADD z INTEGER AT 1, REDEFINE c cc VARCHAR(30)");
  {
    auto cursor = OpenTable(database, "u");
    ASSERT_EQ(cursor->GetFieldCount(), 3);
    EXPECT_EQ(cursor->GetTableFieldDesc(1).name, "z");
    EXPECT_EQ(cursor->GetTableFieldDesc(3).name, "cc");
  }
  EXPECT_EQ(ReadRows(database, "u"), (std::vector<std::vector<std::string>>{{"NULL", "1", "x"}, {"NULL", "2", "y"}}));
  // Dropping z and adding a primary key on a replaces the RecordID primary.
  RunSql(database, "ALTER TABLE u DROP z, ADD PRIMARY KEY (a)");
  {
    auto cursor = OpenTable(database, "u");
    EXPECT_EQ(cursor->GetFieldCount(), 2);
    EXPECT_FALSE(cursor->HasRecordIDPrimaryIndex());
  }
  EXPECT_EQ(ReadRows(database, "u"), (std::vector<std::vector<std::string>>{{"1", "x"}, {"2", "y"}}));
  EXPECT_EQ(RunSql(database, "ALTER TABLE IF EXISTS missing ADD q INTEGER"), 0u);
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// New full-text parameters rebuild the word index with them; options left
// out keep the table's.
TEST(DefinitionExecutor, AlterTableChangesFullTextParameters) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE doc (id INTEGER, m MEMO, TEXT INDEX (m) STOP WORDS 'the')");
  RunSql(database, "INSERT INTO doc (id, m) VALUES (1, 'the quick fox')");
  // Runs a TEXTSEARCH query and counts the rows it returns; Execute gets false where PlanOf passes
  // true.
  auto hits = [&](const std::string& word) {
    TQueryStatement statement(database.Directory());
    statement.Prepare("SELECT id FROM doc WHERE TEXTSEARCH('" + word + "' IN m)");
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    return AnswerRows(statement, *result).size();
  };
  EXPECT_EQ(hits("quick"), 1u);
  // "the" is a stop word, so it finds nothing though the text holds it.
  EXPECT_EQ(hits("the"), 0u);

  // The new stop words replace the old: "quick" becomes the only one, "the" becomes searchable,
  // and "-" joins the space characters.
  RunSql(database, "ALTER TABLE doc TEXT INDEX (m) STOP WORDS 'quick' SPACE CHARS ' -'");
  {
    auto cursor = OpenTable(database, "doc");
    const TLocaleStringList& words = cursor->GetStopWords();
    ASSERT_EQ(words.Count(), 1);
    EXPECT_EQ(words.Strings(0), "quick");
    EXPECT_TRUE(cursor->GetSpaceChars().test('-'));
  }
  EXPECT_EQ(hits("quick"), 0u);
  EXPECT_EQ(hits("the"), 1u);
  EXPECT_EQ(hits("fox"), 1u);

  // Only the description changes: the word parameters stay as they are.
  RunSql(database, "ALTER TABLE doc DESCRIPTION 'docs'");
  // Read back from a freshly opened cursor, so the values come from the table as stored.
  auto cursor = OpenTable(database, "doc");
  EXPECT_EQ(cursor->GetStopWords().Strings(0), "quick");
  EXPECT_TRUE(cursor->GetSpaceChars().test('-'));
}

}  // namespace
}  // namespace vorlek::sql_test
