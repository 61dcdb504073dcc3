// The paging statement's outer walk turning away, untested, the rows its
// NOT IN sub-query turned away by the same condition: the same answers as
// testing every row, over a table walked in physical order and one walked
// along its primary index; no turning away where the sub-query's condition
// differs, reads another table, or where another term could raise an error;
// and a record of turned-away rows that a change to the table voids.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/sql/tests/sql_test_fixture.h"
#include "engine/sql/tests/statement_runner.h"
#include "engine/sql/kept_walks.h"
#include "engine/sql/walk_rejections.h"
#include "testing/engine_errors.h"

namespace vorlek::sql_test {
namespace {

constexpr int kRows = 60;

// a INTEGER, amount INTEGER, notes MEMO, extra MEMO; keyed: primary key a.
void CreateNotesTable(TSQLTestDatabase& database, const std::string& name, bool keyed) {
  TTableDefinition definition;
  definition.fields = {DeclaredField(1, "a", kFieldTypeInteger), DeclaredField(2, "amount", kFieldTypeInteger),
                       DeclaredField(3, "notes", kFieldTypeBlob), DeclaredField(4, "extra", kFieldTypeBlob)};
  definition.fields[2].subtype = kFieldSubtypeMemo;
  definition.fields[3].subtype = kFieldSubtypeMemo;
  if (keyed) {
    definition.primary_index.key_field_count = 1;
    definition.primary_index.key_field_numbers[0] = 1;
  }
  database.CreateTable(name, definition);
  // Rows inserted out of key order, so that the two walks differ.
  for (int i = 0; i < kRows; ++i) {
    const int a = (i * 7) % kRows + 1;
    RunSql(database, "INSERT INTO " + name + " (a, amount, notes, extra) VALUES (" + std::to_string(a) + ", " +
                         std::to_string(a % 5) + ", 'n" + std::to_string(a) + (a % 3 == 0 ? " term" : "") +
                         (a % 4 == 0 ? " ter" : "") + "', 'x" + std::to_string(a) + "')");
  }
}

// The a of each row in the order the table is walked, with its columns.
struct TRow {
  int a;
  int amount;
  std::string notes;
};

std::vector<TRow> WalkOrder(bool keyed) {
  std::vector<TRow> rows;
  for (int i = 0; i < kRows; ++i) {
    const int a = (i * 7) % kRows + 1;
    rows.push_back({a, a % 5, "n" + std::to_string(a) + (a % 3 == 0 ? " term" : "") + (a % 4 == 0 ? " ter" : "")});
  }
  if (keyed) std::sort(rows.begin(), rows.end(), [](const TRow& x, const TRow& y) { return x.a < y.a; });
  return rows;
}

// The rows of outer, in walk order, whose a is (in: is not) among the
// `top` smallest a of the rows of sub (an IN sub-query's answer is ordered
// by its column before TOP applies), at most `limit` of them.
std::vector<std::string> Expected(bool keyed, const std::function<bool(const TRow&)>& outer,
                                  const std::function<bool(const TRow&)>& sub, int top, int limit, bool in = false) {
  const std::vector<TRow> rows = WalkOrder(keyed);
  std::vector<int> taken;
  for (const TRow& row : rows)
    if (sub(row)) taken.push_back(row.a);
  std::sort(taken.begin(), taken.end());
  if (static_cast<int>(taken.size()) > top) taken.resize(top);
  std::vector<std::string> answer;
  for (const TRow& row : rows) {
    if (static_cast<int>(answer.size()) >= limit) break;
    const bool listed = std::find(taken.begin(), taken.end(), row.a) != taken.end();
    if (outer(row) && listed == in) answer.push_back(std::to_string(row.a));
  }
  return answer;
}

bool HasTerm(const TRow& row) { return row.notes.find("term") != std::string::npos; }
bool HasTer(const TRow& row) { return row.notes.find("ter") != std::string::npos; }

TEST(WalkRejections, PagingAnswersAsIfEveryRowWereTested) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "walked along the primary index" : "walked in physical order");
    TSQLTestDatabase database;
    CreateNotesTable(database, "m", keyed);
    const std::string like = "notes LIKE '%term%'";
    struct TCase {
      std::string sql;
      std::vector<std::string> rows;
    };
    std::vector<TCase> cases;
    for (const int top : {0, 1, 7, 19, 20, 40}) {
      cases.push_back({"SELECT a FROM m WHERE " + like + " AND a NOT IN (SELECT a FROM m WHERE " + like + " TOP " +
                           std::to_string(top) + ") TOP 5",
                       Expected(keyed, HasTerm, HasTerm, top, 5)});
    }
    const auto term_and_amount = [](const TRow& row) { return HasTerm(row) && row.amount > 1; };
    cases.push_back({"SELECT a FROM m WHERE amount > 1 AND a NOT IN (SELECT a FROM m WHERE " + like + " TOP 4) AND " +
                         like + " TOP 6",
                     Expected(keyed, term_and_amount, HasTerm, 4, 6)});
    // Another pattern in the sub-query: its turned-away rows may match the
    // statement's.
    cases.push_back({"SELECT a FROM m WHERE notes LIKE '%ter%' AND a NOT IN (SELECT a FROM m WHERE " + like +
                         " TOP 5) TOP 30",
                     Expected(keyed, HasTer, HasTerm, 5, 30)});
    cases.push_back({"SELECT a FROM m WHERE " + like + " AND a NOT IN (SELECT a FROM m WHERE notes LIKE '%ter%' TOP 5) "
                                                       "TOP 30",
                     Expected(keyed, HasTerm, HasTer, 5, 30)});
    // The same condition in an OR: a row the sub-query turned away may
    // still pass.
    const auto term_or_small = [](const TRow& row) { return HasTerm(row) || row.a < 10; };
    cases.push_back({"SELECT a FROM m WHERE (" + like + " OR a < 10) AND a NOT IN (SELECT a FROM m WHERE " + like +
                         " TOP 3) TOP 30",
                     Expected(keyed, term_or_small, HasTerm, 3, 30)});
    // IN keeps the rows the sub-query took.
    cases.push_back({"SELECT a FROM m WHERE " + like + " AND a IN (SELECT a FROM m WHERE " + like + " TOP 4)",
                     Expected(keyed, HasTerm, HasTerm, 4, kRows, true)});
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(Select(database, c.sql), c.rows);
    }
  }
}

// A row the sub-query turned away without reading its other memo is still
// tested where a term reads that memo: the damaged memo stops the statement
// as it does with every row tested (the right side of an AND is tested
// first, so the extra memo is read before the notes).
TEST(WalkRejections, AnotherTermThatCanRaiseKeepsEveryRowTested) {
  using vorlek::testing::ErrorOf;
  TSQLTestDatabase database;
  CreateNotesTable(database, "m", false);
  const std::string sql =
      "SELECT a FROM m WHERE notes LIKE '%term%' AND extra LIKE '%x%' AND a NOT IN (SELECT a FROM m WHERE notes "
      "LIKE '%term%' TOP 2) TOP 50";
  EXPECT_EQ(Select(database, sql), Expected(false, HasTerm, HasTerm, 2, 50));
  // The extra memo of the first row walked (a = 1, no term) damaged.
  TDataCursor damage(database.Directory());
  damage.SetTableName("m");
  damage.OpenCursor();
  std::vector<uint8_t> record(damage.GetRecordSize(), 0);
  damage.SetToBegin();
  ASSERT_EQ(damage.GetNextRecord(record.data()), kReadOK);
  const TFieldDesc& extra = damage.GetTableFieldDesc(4);
  const int32_t first_block = ReadInt32Value(record.data() + extra.offset + 1);
  const int32_t stamp = ReadInt32Value(record.data() + extra.offset + 5);
  damage.GetBlobBlock(first_block)->SetOwnerStamp(stamp + 1);
  EXPECT_EQ(ErrorOf([&] { Select(database, sql); }), VORLEK_MEMOCORRUPT);
  damage.CloseCursor();
}

// The record holds for the table it was made on until the table changes.
TEST(WalkRejections, AChangeToTheTableVoidsTheRecord) {
  TSQLTestDatabase database;
  CreateNotesTable(database, "m", false);
  TDataCursor cursor(database.Directory());
  cursor.SetTableName("m");
  cursor.OpenCursor();
  TDataCursor other(database.Directory());
  other.SetTableName("u");
  other.OpenCursor();
  TWalkRejections rejections;
  rejections.Start(cursor);
  rejections.Mark(3);
  rejections.Mark(kRows + 5);  // past the table's records: not kept
  rejections.Finish();
  EXPECT_TRUE(rejections.HoldsFor(cursor));
  EXPECT_FALSE(rejections.HoldsFor(other));
  EXPECT_TRUE(rejections.TurnedAway(3));
  EXPECT_FALSE(rejections.TurnedAway(2));
  EXPECT_FALSE(rejections.TurnedAway(kRows + 5));
  EXPECT_FALSE(rejections.TurnedAway(0));
  RunSql(database, "UPDATE m SET amount = 9 WHERE a = 2");
  EXPECT_FALSE(rejections.HoldsFor(cursor));
  EXPECT_FALSE(rejections.TurnedAway(3));
  // Voided while it was being made: not kept.
  rejections.Start(cursor);
  rejections.Mark(3);
  RunSql(database, "DELETE FROM m WHERE a = 5");
  rejections.Finish();
  EXPECT_FALSE(rejections.HoldsFor(cursor));
  other.CloseCursor();
  cursor.CloseCursor();
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// The rows a paging sub-query "SELECT a FROM m WHERE <sub> TOP top" covers
// in the walk order: up to the last of the first rows it accepted that its
// answer keeps (the `top` smallest a), each row turned away or in the
// answer; the whole table when it kept all it accepted and read to the end
// (a walk along a ends at its TOP-th accepted row).
struct TCover {
  uint32_t rows = 0;
  bool whole = false;
};

TCover CoverOf(bool keyed, const std::function<bool(const TRow&)>& sub, int top) {
  const std::vector<TRow> rows = WalkOrder(keyed);
  std::vector<int> taken;
  for (const TRow& row : rows)
    if (sub(row)) taken.push_back(row.a);
  std::sort(taken.begin(), taken.end());
  if (static_cast<int>(taken.size()) > top) taken.resize(top);
  TCover cover;
  int accepted = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!sub(rows[i])) continue;
    if (std::find(taken.begin(), taken.end(), rows[i].a) == taken.end()) return cover;
    cover.rows = static_cast<uint32_t>(i + 1);
    if (keyed && ++accepted == top) return cover;
  }
  return {static_cast<uint32_t>(rows.size()), true};
}

// The outer walk of the paging statement starts past the rows its
// sub-query's walk covered: the same answers as testing every row, in
// physical order (where a TOP keeps the smallest values, not the first met,
// so only the first accepted rows it kept count) and along the primary
// index (where the sub-query's walk ends at its TOP-th row). Statements
// whose NOT IN is over another column, or an IN, read every row.
TEST(WalkCover, PagingStartsPastTheCoveredRows) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "walked along the primary index" : "walked in physical order");
    TSQLTestDatabase database;
    CreateNotesTable(database, "m", keyed);
    const std::string like = "notes LIKE '%term%'";
    const auto few = [](const TRow& row) { return row.amount == 1; };
    struct TCase {
      std::string sql;
      std::vector<std::string> rows;
      TCover cover;  // by the sub-query's walk
      bool starts_past;
    };
    std::vector<TCase> cases;
    for (const int top : {1, 7, 19, 20, 40}) {
      cases.push_back({"SELECT a FROM m WHERE " + like + " AND a NOT IN (SELECT a FROM m WHERE " + like + " TOP " +
                           std::to_string(top) + ") TOP 5",
                       Expected(keyed, HasTerm, HasTerm, top, 5), CoverOf(keyed, HasTerm, top), true});
    }
    // Without TOP the answer keeps every row accepted: every row covered.
    cases.push_back({"SELECT a FROM m WHERE " + like + " AND a NOT IN (SELECT a FROM m WHERE " + like + ")",
                     Expected(keyed, HasTerm, HasTerm, kRows, kRows), {kRows, true}, true});
    // A whole-number condition, the NOT IN first; one that holds on
    // neighbouring rows, so that the row right past the cover is answered.
    cases.push_back({"SELECT a FROM m WHERE a NOT IN (SELECT a FROM m WHERE amount = 1 TOP 3) AND amount = 1 TOP 4",
                     Expected(keyed, few, few, 3, 4), CoverOf(keyed, few, 3), true});
    const auto many = [](const TRow& row) { return row.amount > 1; };
    for (const int top : {1, 5}) {
      cases.push_back({"SELECT a FROM m WHERE amount > 1 AND a NOT IN (SELECT a FROM m WHERE amount > 1 TOP " +
                           std::to_string(top) + ") TOP 4",
                       Expected(keyed, many, many, top, 4), CoverOf(keyed, many, top), true});
    }
    // NOT IN over another column than the answer's, and IN: every row read.
    cases.push_back({"SELECT a FROM m WHERE " + like + " AND amount NOT IN (SELECT a FROM m WHERE " + like + " TOP 4)",
                     {}, CoverOf(keyed, HasTerm, 4), false});
    cases.push_back({"SELECT a FROM m WHERE " + like + " AND a IN (SELECT a FROM m WHERE " + like + " TOP 4)",
                     Expected(keyed, HasTerm, HasTerm, 4, kRows, true), CoverOf(keyed, HasTerm, 4), false});
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.sql);
      TQueryStatement statement(database.Directory());
      statement.Prepare(c.sql);
      TDataCursor* result = nullptr;
      std::string plan;
      statement.Execute(result, {}, {}, nullptr, false, plan);
      ASSERT_NE(result, nullptr);
      if (c.starts_past || !c.rows.empty()) {
        EXPECT_EQ(AnswerRows(statement, *result), c.rows);
      }
      const TDataQuery& query = *statement.Query();
      ASSERT_EQ(query.sub_queries.size(), 1u);
      const TDataQuery& sub_query = *query.sub_queries.front();
      const TWalkRejections& record = sub_query.walk_rejections;
      EXPECT_EQ(record.Covers(), c.cover.rows > 0);
      EXPECT_EQ(record.CoveredRows(), c.cover.rows);
      EXPECT_EQ(record.CoversWholeTable(), c.cover.whole);
      EXPECT_EQ(StartsPastCover(query, sub_query), c.starts_past && c.cover.rows > 0);
    }
  }
}

// The rows the outer walk passes over count towards the progress as if it
// had read them: the same reports, and the same stop when the handler
// stops the statement there, as where the NOT IN tests a computed value
// (a + 0), which keeps every row read and tested.
TEST(WalkCover, TheRowsPassedOverCountTowardsTheProgress) {
  struct TProgress {
    std::vector<uint16_t> reports;
    bool sub_query_ended = false;  // its walk reported 100
    uint16_t stop_at = 101;        // of the outer walk
  };
  const auto run = [](TSQLTestDatabase& database, const std::string& sql, uint16_t stop_at, bool& started_past) {
    TProgress progress;
    progress.stop_at = stop_at;
    TQueryStatement statement(database.Directory());
    statement.SetQueryProgressEvent({[](void* data, uint16_t percent, bool& abort) {
                                       auto& seen = *static_cast<TProgress*>(data);
                                       seen.reports.push_back(percent);
                                       if (seen.sub_query_ended) abort = percent >= seen.stop_at;
                                       if (percent == 100) seen.sub_query_ended = true;
                                     },
                                     &progress});
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    const TDataQuery& query = *statement.Query();
    started_past = StartsPastCover(query, *query.sub_queries.front());
    std::vector<std::string> rows = result == nullptr ? std::vector<std::string>{} : AnswerRows(statement, *result);
    rows.push_back("reports:");
    for (const uint16_t percent : progress.reports) rows.push_back(std::to_string(percent));
    return rows;
  };
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "walked along the primary index" : "walked in physical order");
    TSQLTestDatabase database;
    CreateNotesTable(database, "m", keyed);
    for (const uint16_t steps : {100, 7}) {
      database.Session().SetProgressSteps(steps);
      for (const uint16_t stop_at : {101, 40}) {
        for (const int top : {5, 12, 40}) {
          const std::string head = "SELECT a FROM m WHERE notes LIKE '%term%' AND ";
          const std::string tail =
              " NOT IN (SELECT a FROM m WHERE notes LIKE '%term%' TOP " + std::to_string(top) + ") TOP 3";
          SCOPED_TRACE(head + "a" + tail + ", steps " + std::to_string(steps) + ", stop at " + std::to_string(stop_at));
          bool passed_over = false;
          bool read_all = true;
          const std::vector<std::string> past = run(database, head + "a" + tail, stop_at, passed_over);
          const std::vector<std::string> every = run(database, head + "a + 0" + tail, stop_at, read_all);
          EXPECT_TRUE(passed_over);
          EXPECT_FALSE(read_all);
          EXPECT_EQ(past, every);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// The paging statement run again and again on one statement, as a reader
// pages: each page's sub-query takes the walk an earlier page's kept.

std::string PageSql(const std::string& sub_where, int top, int limit = 5) {
  return "SELECT a FROM m WHERE notes LIKE '%term%' AND a NOT IN (SELECT a FROM m WHERE " + sub_where + " TOP " +
         std::to_string(top) + ") TOP " + std::to_string(limit);
}

// Forwards, back, the same page twice, the whole table and past it: the same
// answers as testing every row, in physical order and along the primary
// index; another condition keeps a record of its own.
TEST(KeptWalks, PagesOfOneStatementAnswerAsIfEveryRowWereTested) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "walked along the primary index" : "walked in physical order");
    TSQLTestDatabase database;
    CreateNotesTable(database, "m", keyed);
    TQueryStatement statement(database.Directory());
    const std::string like = "notes LIKE '%term%'";
    const auto few = [](const TRow& row) { return HasTerm(row) && row.amount == 1; };
    const std::string few_where = like + " AND amount = 1";
    struct TCase {
      std::string sub_where;
      int top;
      std::function<bool(const TRow&)> sub;
    };
    const std::vector<TCase> cases = {
        {like, 1, HasTerm},         {like, 7, HasTerm},  {like, 12, HasTerm},     {like, 7, HasTerm},
        {like, 7, HasTerm},         {like, 0, HasTerm},  {few_where, 2, few},     {like, 19, HasTerm},
        {few_where, 4, few},        {like, 20, HasTerm}, {like, 40, HasTerm},     {like, 3, HasTerm},
        {"amount > 1", 9, [](const TRow& row) { return row.amount > 1; }}, {like, 20, HasTerm},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(PageSql(c.sub_where, c.top));
      EXPECT_EQ(Select(statement, PageSql(c.sub_where, c.top)), Expected(keyed, HasTerm, c.sub, c.top, 5));
    }
  }
}

// A damaged memo, of a row the first page's sub-query read, stops a
// statement made afresh; the same statement's next page takes the kept walk
// and never reads that memo again. A change to the table by another
// statement voids the kept walk: the rows are tested again, and the answers
// follow the change.
TEST(KeptWalks, TheNextPageReadsNoMemoAgainUntilTheTableChanges) {
  using vorlek::testing::ErrorOf;
  TSQLTestDatabase database;
  CreateNotesTable(database, "m", true);
  const std::string like = "notes LIKE '%term%'";
  TQueryStatement statement(database.Directory());
  EXPECT_EQ(Select(statement, PageSql(like, 6)), Expected(true, HasTerm, HasTerm, 6, 5));
  // The memo of a = 4 (turned away by the sub-query) made unreadable.
  TDataCursor damage(database.Directory());
  damage.SetTableName("m");
  damage.OpenCursor();
  std::vector<uint8_t> record;
  ASSERT_TRUE(FindRecordByFirstField(damage, 4, record));
  const TFieldDesc& notes = damage.GetTableFieldDesc(3);
  const int32_t first_block = ReadInt32Value(record.data() + notes.offset + 1);
  const int32_t stamp = ReadInt32Value(record.data() + notes.offset + 5);
  damage.GetBlobBlock(first_block)->SetOwnerStamp(stamp + 1);
  EXPECT_EQ(ErrorOf([&] { Select(database, PageSql(like, 6)); }), VORLEK_MEMOCORRUPT);
  EXPECT_EQ(Select(statement, PageSql(like, 8)), Expected(true, HasTerm, HasTerm, 8, 5));
  damage.GetBlobBlock(first_block)->SetOwnerStamp(stamp);
  damage.CloseCursor();

  // Rows made hits and no longer hits by another statement: a = 2 now holds
  // the term, a = 9 no longer does.
  RunSql(database, "UPDATE m SET notes = 'n2 term' WHERE a = 2");
  RunSql(database, "UPDATE m SET notes = 'n9' WHERE a = 9");
  const auto changed = [](const TRow& row) { return row.a == 2 || (row.a != 9 && HasTerm(row)); };
  std::vector<std::string> expected;
  for (const std::string& a : Expected(true, changed, changed, 8, kRows))
    if (expected.size() < 5) expected.push_back(a);
  EXPECT_EQ(Select(statement, PageSql(like, 8)), expected);
  EXPECT_EQ(Select(statement, PageSql(like, 8)), expected);

  // The same inside a transaction, whose changes stay in the caches until it
  // commits: a = 2 no longer a hit, a = 9 one again.
  RunSql(database, "START TRANSACTION");
  RunSql(database, "UPDATE m SET notes = 'n2' WHERE a = 2");
  RunSql(database, "UPDATE m SET notes = 'n9 term' WHERE a = 9");
  EXPECT_EQ(Select(statement, PageSql(like, 8)), Expected(true, HasTerm, HasTerm, 8, 5));
  RunSql(database, "ROLLBACK");
  EXPECT_EQ(Select(statement, PageSql(like, 8)), expected);
}

// Inside a transaction the table's headers count up without a time stamp,
// and a rollback winds them back: a second transaction can leave the very
// header bytes of a first one that was rolled back, over other rows. A walk
// kept inside the first must not answer for the second.
TEST(KeptWalks, AWalkKeptInARolledBackTransactionDoesNotAnswerTheNext) {
  TSQLTestDatabase database;
  RunSql(database, "CREATE TABLE r (id INTEGER, c INTEGER)");
  for (int id = 1; id <= 5; ++id) RunSql(database, "INSERT INTO r VALUES (" + std::to_string(id) + ", 1)");
  const std::string sql = "SELECT id FROM r WHERE c = 1 AND id IN (SELECT id FROM r WHERE c = 1)";
  TQueryStatement statement(database.Directory());
  RunSql(database, "START TRANSACTION");
  RunSql(database, "UPDATE r SET c = 0 WHERE id = 2");
  EXPECT_EQ(Select(statement, sql), (std::vector<std::string>{"1", "3", "4", "5"}));
  RunSql(database, "ROLLBACK");
  RunSql(database, "START TRANSACTION");
  RunSql(database, "UPDATE r SET c = 0 WHERE id = 4");
  const std::vector<std::string> expected = {"1", "2", "3", "5"};
  EXPECT_EQ(Select(database, sql), expected);
  EXPECT_EQ(Select(statement, sql), expected);
  RunSql(database, "ROLLBACK");
  EXPECT_EQ(Select(statement, sql), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

// The replayed walk reports the progress as reading every row does, and
// stops where the handler stops it.
TEST(KeptWalks, TheReplayedWalkReportsTheProgressOfAFullWalk) {
  struct TProgress {
    std::vector<uint16_t> reports;
    uint16_t stop_at = 101;
  };
  TSQLTestDatabase database;
  CreateNotesTable(database, "m", true);
  database.Session().SetProgressSteps(7);
  const std::string sql = PageSql("notes LIKE '%term%'", 14, 3);
  for (const uint16_t stop_at : {101, 40}) {
    SCOPED_TRACE(stop_at);
    TQueryStatement statement(database.Directory());
    const auto run = [&] {
      TProgress progress;
      progress.stop_at = stop_at;
      statement.SetQueryProgressEvent({[](void* data, uint16_t percent, bool& abort) {
                                         auto& seen = *static_cast<TProgress*>(data);
                                         seen.reports.push_back(percent);
                                         abort = percent >= seen.stop_at;
                                       },
                                       &progress});
      std::vector<std::string> rows = Select(statement, sql);
      rows.push_back("reports:");
      for (const uint16_t percent : progress.reports) rows.push_back(std::to_string(percent));
      return rows;
    };
    // The first run keeps the walk only when it was not stopped.
    const std::vector<std::string> first = run();
    const std::vector<std::string> again = run();
    EXPECT_EQ(again, first);
  }
}

}  // namespace
}  // namespace vorlek::sql_test
