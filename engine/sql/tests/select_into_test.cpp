// SELECT ... INTO: the answer is written into a named table that outlives
// the statement, enciphered with ENCRYPTED WITH; an existing table is never
// replaced.
#include <string>
#include <vector>

#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

using TRows = std::vector<std::vector<std::string>>;

class SelectInto : public ::testing::Test {
 protected:
  SelectInto() {
    for (int i = 1; i <= 4; ++i)
      RunSql(database_, "INSERT INTO p VALUES (" + std::to_string(i) + ", '" + (i % 2 == 0 ? "even" : "odd") + "')");
  }
  TSQLTestDatabase database_;
};

TEST_F(SelectInto, WritesTheAnswerIntoANamedTable) {
  {
    TQueryStatement statement(database_.Directory());
    EXPECT_EQ(RunSql(statement, "SELECT a, c AS kind INTO kept FROM p WHERE a > 1 ORDER BY a DESC"), 3u);
  }
  // The table stays after the statement is gone, with the result's columns.
  EXPECT_EQ(ReadRows(database_, "kept"), (TRows{{"2", "even"}, {"3", "odd"}, {"4", "even"}}));
  TDataCursor cursor(database_.Directory());
  cursor.SetTableName("kept");
  cursor.OpenCursor();
  ASSERT_EQ(cursor.GetFieldCount(), 2u);
  EXPECT_EQ(cursor.GetTableFieldDesc(1).name, "a");
  EXPECT_EQ(cursor.GetTableFieldDesc(2).name, "kind");
  cursor.CloseCursor();

  // INTO an existing table replaces nothing.
  const TEngineErrorContext error =
      RaisedBy([&] { RunSql(database_, "SELECT a, c INTO kept FROM p WHERE a = 1"); });
  EXPECT_EQ(error.code, VORLEK_TABLEEXISTS);
  EXPECT_EQ(ReadRows(database_, "kept"), (TRows{{"2", "even"}, {"3", "odd"}, {"4", "even"}}));
}

// The answer table, INTO's included, is made when the statement is
// verified: preparing alone creates the named table (empty), and preparing
// the same text again finds it there.
TEST_F(SelectInto, PreparingCreatesTheTargetAndASecondPrepareFindsItThere) {
  TQueryStatement statement(database_.Directory());
  statement.Prepare("SELECT a INTO prepared FROM p");
  EXPECT_TRUE(database_.Directory().TableExists("prepared", false, false));
  EXPECT_EQ(RaisedBy([&] { statement.Prepare("SELECT a INTO prepared FROM p"); }).code, VORLEK_TABLEEXISTS);
  EXPECT_EQ(ReadRows(database_, "prepared"), TRows{});
}

TEST_F(SelectInto, EncryptedWithEnciphersTheNewTable) {
  RunSql(database_, "SELECT * INTO secret FROM p WHERE a <= 2 ENCRYPTED WITH 'open sesame'");
  // The password served the creation only: the session does not keep it.
  const TEngineErrorContext error = RaisedBy([&] { ReadRows(database_, "secret"); });
  EXPECT_EQ(error.code, VORLEK_NOTSUFFTABLERIGHTS);
  database_.Session().AddPassword("open sesame");
  EXPECT_EQ(ReadRows(database_, "secret"), (TRows{{"1", "odd"}, {"2", "even"}}));
}

}  // namespace
}  // namespace vorlek::sql_test
