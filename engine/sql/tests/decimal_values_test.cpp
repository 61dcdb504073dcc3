// DECIMAL values through every path that copies or converts a value: INSERT
// ... SELECT and UPDATE SET storing a column into a column, the functions
// that hand on one of their arguments (COALESCE, IFNULL, IF, CASE), CAST,
// and DECIMAL to and from every other numeric type. A DECIMAL column node
// carries the key size of the type while its buffer holds the whole image,
// so each path must read the image, not the first bytes of it.
#include <string>
#include <vector>

#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

// n: one column of every numeric type, f the DECIMAL source, d the target.
class DecimalCopies : public ::testing::Test {
 protected:
  DecimalCopies() {
    RunSql(database_,
           "CREATE TABLE n (id INTEGER PRIMARY KEY, f DECIMAL(10,2), g DECIMAL(10,2), i INTEGER, si SMALLINT, "
           "w WORD, li LARGEINT, fl FLOAT, v VARCHAR(20))");
    RunSql(database_, "INSERT INTO n VALUES (1, 12.27, NULL, 7, -3, 9, 123456789012, 2.5, '4.75')");
    RunSql(database_, "INSERT INTO n VALUES (2, -0.05, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    RunSql(database_, "CREATE TABLE d (id INTEGER PRIMARY KEY, f DECIMAL(10,2))");
  }

  TSQLTestDatabase database_;
};

TEST_F(DecimalCopies, EveryCopyAndConversionKeepsTheDigits) {
  struct TCase {
    const char* sql;
    std::vector<std::string> rows;
  };
  const std::vector<TCase> cases = {
      {"SELECT id, f FROM n ORDER BY id", {"1|12.27", "2|-0.05"}},
      {"SELECT COALESCE(f, 1.5), COALESCE(g, f), COALESCE(f, f) FROM n WHERE id = 1", {"12.27|12.27|12.27"}},
      {"SELECT IFNULL(f THEN 0 ELSE f), IFNULL(g THEN f ELSE 0) FROM n WHERE id = 1", {"12.27|12.27"}},
      {"SELECT IF(id = 1 THEN f ELSE g), CASE WHEN id = 1 THEN f ELSE f END, CASE id WHEN 2 THEN 0 ELSE f END "
       "FROM n WHERE id = 1",
       {"12.27|12.27|12.27"}},
      {"SELECT CAST(f AS DECIMAL(10,2)), CAST(f AS FLOAT), CAST(f AS INTEGER), CAST(f AS SMALLINT), "
       "CAST(f AS LARGEINT), CAST(f AS VARCHAR(10)) FROM n WHERE id = 1",
       {"12.27|12.27|12|12|12|12.27"}},
      {"SELECT CAST(i AS DECIMAL(10,2)), CAST(si AS DECIMAL(10,2)), CAST(w AS DECIMAL(10,2)), "
       "CAST(li AS DECIMAL(14,2)), CAST(fl AS DECIMAL(10,2)), CAST(v AS DECIMAL(10,2)) FROM n WHERE id = 1",
       {"7|-3|9|123456789012|2.5|4.75"}},
      {"SELECT ABS(f), ROUND(f, 1), f + 0, f * 2 FROM n WHERE id = 2", {"0.05|-0.1|-0.05|-0.1"}},
      // The same paths inside a condition.
      {"SELECT id FROM n WHERE COALESCE(f, 0) = 12.27", {"1"}},
      {"SELECT id FROM n WHERE CASE WHEN id > 0 THEN f END < 0", {"2"}},
      {"SELECT id FROM n WHERE CAST(f AS DECIMAL(10,2)) = 12.27", {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Select(database_, c.sql), c.rows);
  }
}

TEST_F(DecimalCopies, StatementsStoreADecimalColumnWhole) {
  EXPECT_EQ(RunSql(database_, "INSERT INTO d SELECT id, f FROM n"), 2u);
  EXPECT_EQ(Select(database_, "SELECT id, f FROM d ORDER BY id"), (std::vector<std::string>{"1|12.27", "2|-0.05"}));
  EXPECT_EQ(RunSql(database_, "UPDATE n SET g = f"), 2u);
  EXPECT_EQ(Select(database_, "SELECT id, f, g FROM n ORDER BY id"),
            (std::vector<std::string>{"1|12.27|12.27", "2|-0.05|-0.05"}));
  // DECIMAL into every other numeric type and back, by UPDATE and by
  // INSERT ... SELECT.
  EXPECT_EQ(RunSql(database_, "UPDATE n SET i = f, si = f, w = f, li = f, fl = f, v = CAST(f AS VARCHAR(10)) WHERE id = 1"), 1u);
  EXPECT_EQ(Select(database_, "SELECT i, si, w, li, fl, v FROM n WHERE id = 1"),
            (std::vector<std::string>{"12|12|12|12|12.27|12.27"}));
  EXPECT_EQ(RunSql(database_, "UPDATE n SET g = fl WHERE id = 1"), 1u);
  EXPECT_EQ(Select(database_, "SELECT g FROM n WHERE id = 1"), (std::vector<std::string>{"12.27"}));
  EXPECT_EQ(RunSql(database_, "INSERT INTO d SELECT id + 10, COALESCE(g, f) FROM n"), 2u);
  EXPECT_EQ(RunSql(database_, "INSERT INTO d SELECT id + 20, i FROM n WHERE id = 1"), 1u);
  EXPECT_EQ(RunSql(database_, "INSERT INTO d SELECT id + 30, li FROM n WHERE id = 1"), 1u);
  EXPECT_EQ(Select(database_, "SELECT id, f FROM d WHERE id > 10 ORDER BY id"),
            (std::vector<std::string>{"11|12.27", "12|-0.05", "21|12", "31|12"}));
}

}  // namespace
}  // namespace vorlek::sql_test
