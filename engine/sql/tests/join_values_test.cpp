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

}  // namespace
}  // namespace vorlek::sql_test
