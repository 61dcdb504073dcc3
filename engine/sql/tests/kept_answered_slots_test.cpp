// The paging statement run again on one statement builds its sub-query's
// answer from the answered column a kept walk noted of each accepted row,
// without reading those rows again: the same answers as a statement made
// afresh, for whole-number and text columns with NULLs among them, and
// after another statement changed the table.
#include <string>
#include <vector>

#include "engine/core/buffer_cache.h"
#include "engine/core/data_table.h"
#include "engine/sql/tests/sql_test_fixture.h"
#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

constexpr int kRows = 240;

// a INTEGER (primary key), amount INTEGER, code VARCHAR(6), notes MEMO;
// every third row's notes hold "term", every seventh row's amount and every
// fifth row's code are NULL.
void CreatePagedTable(TSQLTestDatabase& database) {
  TTableDefinition definition;
  definition.fields = {DeclaredField(1, "a", kFieldTypeInteger), DeclaredField(2, "amount", kFieldTypeInteger),
                       DeclaredField(3, "code", kFieldTypeString, 6), DeclaredField(4, "notes", kFieldTypeBlob)};
  definition.fields[3].subtype = kFieldSubtypeMemo;
  definition.primary_index.key_field_count = 1;
  definition.primary_index.key_field_numbers[0] = 1;
  database.CreateTable("m", definition);
  for (int i = 0; i < kRows; ++i) {
    const int a = (i * 7) % kRows + 1;
    const std::string amount = a % 7 == 0 ? "NULL" : std::to_string((a * 13) % 50);
    const std::string code = a % 5 == 0 ? "NULL" : "'c" + std::to_string((a * 11) % 40) + "'";
    RunSql(database, "INSERT INTO m (a, amount, code, notes) VALUES (" + std::to_string(a) + ", " + amount + ", " +
                         code + ", 'n" + std::to_string(a) + (a % 3 == 0 ? " term" : "") + "')");
  }
}

std::string PageSql(const std::string& column, int top) {
  return "SELECT a FROM m WHERE notes LIKE '%term%' AND " + column + " NOT IN (SELECT " + column +
         " FROM m WHERE notes LIKE '%term%' TOP " + std::to_string(top) + ") TOP 5";
}

TEST(KeptAnsweredSlots, ReplayedPagesAnswerAsStatementsMadeAfresh) {
  TSQLTestDatabase database;
  CreatePagedTable(database);
  struct TCase {
    std::string column;
    std::vector<int> tops;  // the pages in turn on one statement
  };
  const std::vector<TCase> cases = {
      {"a", {10, 10, 30, 20, 60, 60}},
      {"amount", {10, 10, 25, 25, 40}},
      {"code", {10, 10, 25, 15, 40, 40}},
  };
  for (const TCase& c : cases) {
    TQueryStatement statement(database.Directory());
    for (const int top : c.tops) {
      SCOPED_TRACE(PageSql(c.column, top));
      EXPECT_EQ(Select(statement, PageSql(c.column, top)), Select(database, PageSql(c.column, top)));
    }
    // Another statement's change is seen by the next page.
    RunSql(database, "UPDATE m SET amount = 1, code = 'c1' WHERE a = 6 OR a = 9");
    SCOPED_TRACE(PageSql(c.column, c.tops.back()) + " after a change");
    EXPECT_EQ(Select(statement, PageSql(c.column, c.tops.back())), Select(database, PageSql(c.column, c.tops.back())));
    RunSql(database, "UPDATE m SET amount = 2, code = 'c2' WHERE a = 6 OR a = 9");
  }
}

// The records of the data file the cache handed out or read, so far.
uint64_t DataRecordReads(const TDataCursor& cursor) {
  const TCacheCounters& counters = cursor.TablePointer()->DataFile().Counters();
  return counters.requests_served + counters.read_requests;
}

TEST(KeptAnsweredSlots, AReplayedPageReadsNoAcceptedRowAgain) {
  TSQLTestDatabase database;
  CreatePagedTable(database);
  // Held open so that the statements share its table and its counters.
  TDataCursor watcher(database.Directory());
  watcher.SetTableName("m");
  watcher.OpenCursor();
  constexpr int kTop = 60;  // accepted rows of the sub-query's walk
  TQueryStatement statement(database.Directory());
  const std::vector<std::string> first = Select(statement, PageSql("a", kTop));
  const uint64_t before = DataRecordReads(watcher);
  EXPECT_EQ(Select(statement, PageSql("a", kTop)), first);
  // The replay reads its first accepted row; the outer walk about the
  // fifteen rows past the sub-query's.
  EXPECT_LT(DataRecordReads(watcher) - before, uint64_t{kTop / 2});
  watcher.CloseCursor();
}

}  // namespace
}  // namespace vorlek::sql_test
