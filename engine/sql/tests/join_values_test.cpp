// Join values taken from the driver row for each key seek of the joined
// table: NULLs among them, repeated and ascending values, a key that is
// missing between two present ones, and a driver column of another type
// than the sought column.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/sql/tests/sql_test_fixture.h"
#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

// src (id, i INTEGER, s SMALLINT, l LARGEINT), read in the order of id;
// dst (n INTEGER, l LARGEINT, w VARCHAR(8)) indexed on n and on l.
class JoinValues : public ::testing::Test {
 protected:
  JoinValues() {
    TTableDefinition src;
    src.fields = {DeclaredField(1, "id", kFieldTypeInteger), DeclaredField(2, "i", kFieldTypeInteger),
                  DeclaredField(3, "s", kFieldTypeSmallInt), DeclaredField(4, "l", kFieldTypeLargeInt)};
    database_.CreateTable("src", src);
    TTableDefinition dst;
    dst.fields = {DeclaredField(1, "n", kFieldTypeInteger), DeclaredField(2, "l", kFieldTypeLargeInt),
                  DeclaredField(3, "w", kFieldTypeString, 8)};
    dst.secondary_indexes = {Index("ByN", 1), Index("ByL", 2)};
    database_.CreateTable("dst", dst);
    for (const char* row : {"1, 1, 1, 5000000000", "2, NULL, -1, NULL", "3, 2, 2, 5000000001",
                            "4, 2, NULL, 5000000001", "5, NULL, -1, 5000000002", "6, 3, 0, 1", "7, 4, 4, NULL"})
      Exec(std::string("INSERT INTO src VALUES (") + row + ")");
    for (const char* row : {"-1, -1, 'minus'", "0, 1, 'zero'", "1, 5000000000, 'one'", "2, 5000000001, 'two'",
                            "2, 5000000001, 'deux'", "4, 4, 'four'", "5, 5000000002, 'five'"})
      Exec(std::string("INSERT INTO dst VALUES (") + row + ")");
  }

  static TIndexDesc Index(const char* name, uint16_t field) {
    TIndexDesc index;
    index.name = name;
    index.key_field_count = 1;
    index.key_field_numbers[0] = field;
    return index;
  }

  void Exec(const std::string& sql) { RunSql(database_, sql); }

  std::vector<std::string> SortedRows(const std::string& sql) {
    std::vector<std::string> rows = Select(database_, sql);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  TSQLTestDatabase database_;
};

TEST_F(JoinValues, EachDriverRowFindsTheRowsOfItsOwnValue) {
  struct TCase {
    const char* sql;
    std::vector<std::string> rows;  // sorted
  };
  const TCase cases[] = {
      // A NULL after a value finds nothing (not the key 0, nor the last
      // value's rows); 3 lies between two present keys.
      {"SELECT src.id, dst.w FROM src INNER JOIN dst ON dst.n = src.i",
       {"1|one", "3|deux", "3|two", "4|deux", "4|two", "7|four"}},
      // A SMALLINT value sought in an INTEGER index: -1 is not the bytes of
      // a 32-bit -1.
      {"SELECT src.id, dst.w FROM src INNER JOIN dst ON dst.n = src.s",
       {"1|one", "2|minus", "3|deux", "3|two", "5|minus", "6|zero", "7|four"}},
      // Whole numbers past 32 bits.
      {"SELECT src.id, dst.w FROM src INNER JOIN dst ON dst.l = src.l",
       {"1|one", "3|deux", "3|two", "4|deux", "4|two", "5|five", "6|zero"}},
      // A driver row without a match keeps a row of NULLs.
      {"SELECT src.id, dst.w FROM src LEFT OUTER JOIN dst ON dst.n = src.i",
       {"1|one", "2|NULL", "3|deux", "3|two", "4|deux", "4|two", "5|NULL", "6|NULL", "7|four"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(SortedRows(c.sql), c.rows);
  }
}

// Ascending join values meet the joined table's keys where the last seek's
// keys ended, often without reading its index again: runs of equal keys
// longer than what one seek reads ahead, keys missing between present ones,
// runs across index pages, and values that drop back to the start.
TEST(JoinSeeksInKeyOrder, FindEveryRowOfEachValue) {
  TSQLTestDatabase database;
  TTableDefinition src;
  src.fields = {DeclaredField(1, "id", kFieldTypeInteger), DeclaredField(2, "v", kFieldTypeInteger)};
  database.CreateTable("src", src);
  TTableDefinition dst;
  dst.fields = {DeclaredField(1, "n", kFieldTypeInteger), DeclaredField(2, "w", kFieldTypeInteger)};
  TIndexDesc by_n;
  by_n.name = "ByN";
  by_n.key_field_count = 1;
  by_n.key_field_numbers[0] = 1;
  dst.secondary_indexes = {by_n};
  database.CreateTable("dst", dst);

  // How many rows of dst hold the key n: dense keys below 400, then keys
  // far apart, whose bytes differ in more than their last one.
  const auto rows_of = [](int32_t n) -> int32_t {
    if (n >= 1000 && n < 1000 + 997 * 100) return (n - 1000) % 997 == 0 ? 1 : 0;
    if (n < 0 || n >= 400 || n % 7 == 3) return 0;
    if (n % 50 == 10) return 150;
    return 1 + n % 3;
  };
  const auto append = [&](const char* table, const std::vector<std::pair<int32_t, int32_t>>& rows) {
    TDataCursor writer(database.Directory());
    writer.SetTableName(table);
    writer.OpenCursor();
    std::vector<uint8_t> record(writer.GetRecordSize(), 0);
    for (auto [first, second] : rows) {
      writer.InitRecord(record.data());
      writer.PutTableField(1, record.data(), false, true, &first);
      writer.PutTableField(2, record.data(), false, true, &second);
      writer.AppendRecord(record.data());
    }
    writer.CloseCursor();
  };
  // dst's rows of one key are not stored together: the index gathers them.
  std::vector<std::pair<int32_t, int32_t>> dst_rows;
  for (int32_t copy = 0; copy < 150; ++copy)
    for (int32_t n = 0; n < 400; ++n)
      if (copy < rows_of(n)) dst_rows.emplace_back(n, n * 1000 + copy);
  for (int32_t n = 1000; n < 1000 + 997 * 100; n += 997) dst_rows.emplace_back(n, n);
  append("dst", dst_rows);
  // Ascending values, some repeated, some missing from dst; then the far
  // keys, every fifth one sought and one past it; then back to the start in
  // steps of three.
  std::vector<int32_t> values;
  for (int32_t v = -2; v < 405; ++v) {
    values.push_back(v);
    if (v % 11 == 0) values.push_back(v);
  }
  for (int32_t n = 1000; n < 1000 + 997 * 100; n += 5 * 997) {
    values.push_back(n);
    values.push_back(n + 1);
  }
  for (int32_t v = 0; v < 400; v += 3) values.push_back(v);
  std::vector<std::pair<int32_t, int32_t>> src_rows;
  for (size_t i = 0; i < values.size(); ++i) src_rows.emplace_back(static_cast<int32_t>(i), values[i]);
  append("src", src_rows);

  std::vector<std::string> expected;
  for (size_t i = 0; i < values.size(); ++i)
    for (int32_t copy = 0; copy < rows_of(values[i]); ++copy)
      expected.push_back(std::to_string(i) + "|" +
                         std::to_string(values[i] < 1000 ? values[i] * 1000 + copy : values[i]));
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> rows = Select(database, "SELECT src.id, dst.w FROM src INNER JOIN dst ON dst.n = src.v");
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, expected);
}

// The joined table changed by another cursor between two driver rows that
// seek the same value: the rows after the change show the table as it is
// then (a changed row, a row whose key left the value, a new row of the
// value), not the records found for the row before.
TEST_F(JoinValues, ChangesBetweenDriverRowsOfOneValueShow) {
  struct TCase {
    const char* change;
    std::vector<std::string> rows;  // sorted
  };
  const TCase cases[] = {
      {"UPDATE dst SET w = 'zwei' WHERE w = 'two'", {"3|deux", "3|two", "4|deux", "4|zwei"}},
      {"UPDATE dst SET n = 9 WHERE w = 'two'", {"3|deux", "3|two", "4|deux"}},
      {"INSERT INTO dst VALUES (2, 0, 'dos')", {"3|deux", "3|two", "4|deux", "4|dos", "4|two"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.change);
    // src rows 3 and 4 both hold i = 2, one after the other.
    Exec("DELETE FROM dst");
    for (const char* row : {"2, 5000000001, 'two'", "2, 5000000001, 'deux'"})
      Exec(std::string("INSERT INTO dst VALUES (") + row + ")");
    struct TChange {
      TSQLTestDatabase* database;
      const char* sql;
      bool done = false;
    } change{&database_, c.change};
    TQueryStatement statement(database_.Directory());
    // Reported after each of the four driver rows (ids 1 to 4): the change
    // lands once row 3 was joined, before row 4 is.
    statement.SetQueryProgressEvent({[](void* data, uint16_t percent, bool&) {
                                       auto& change = *static_cast<TChange*>(data);
                                       if (change.done || percent < 75) return;
                                       change.done = true;
                                       RunSql(*change.database, change.sql);
                                     },
                                     &change});
    std::vector<std::string> rows =
        Select(statement, "SELECT src.id, dst.w FROM src INNER JOIN dst ON dst.n = src.i WHERE src.id < 5");
    std::sort(rows.begin(), rows.end());
    EXPECT_TRUE(change.done);
    EXPECT_EQ(rows, c.rows);
  }
}

}  // namespace
}  // namespace vorlek::sql_test
