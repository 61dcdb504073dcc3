// A join whose equality no index of the joined table serves is answered by a
// hash join built for the statement: the same rows as the nested loop of the
// filter's bitmap, which the same join gives when its equality is written
// as NOT (x <> y) (no equality for the hash to take). The shapes: whole
// numbers of each width, floats against whole numbers both ways, texts under
// a collation that ignores a diacritic, NULL keys (a NULL equals a NULL),
// repeated keys on both sides, an expression as the driver's value, two
// equalities, an extra condition on the joined table, an outer join, and
// keys the hash cannot take (a function of the joined column).
#include <algorithm>
#include <string>
#include <vector>

#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

class HashJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    RunSql(database_,
           "CREATE TABLE ha (id INTEGER, i INTEGER, si SMALLINT, l LARGEINT, x FLOAT, s VARCHAR(12) "
           "LOCALE CODE 1065)");
    RunSql(database_,
           "CREATE TABLE hb (n INTEGER, l LARGEINT, x FLOAT, s VARCHAR(12), w VARCHAR(8) LOCALE CODE 1065)");
    const std::vector<std::string> a_rows = {
        "1, 1, 1, 1, 1.0, 'cafe'",     "2, 2, 2, 3000000000, 2.5, 'caf\xE9'", "3, NULL, NULL, NULL, NULL, NULL",
        "4, 2, -1, 2, 2.0, 'Cafe'",    "5, 7, 7, 7, 7.0, ''",                 "6, -4, 0, -4, -0.0, 'abc'",
        "7, 3, 3, 3, 3.0000001, 'ab'", "8, 2, 2, NULL, NULL, 'cafe'",
    };
    const std::vector<std::string> b_rows = {
        "1, 1, 1.0, 'cafe', 'one'",        "2, 3000000000, 2.0, 'CAFE', 'two'", "NULL, NULL, NULL, NULL, 'null'",
        "2, 2, 2.5, 'caf\xE9', 'deux'",    "7, 7, 7.0, '', 'seven'",            "0, -4, 0.0, 'abc', 'zero'",
        "2, NULL, 3.0, 'ab', 'zwei'",      "NULL, 5, NULL, 'x', 'nothing'",     "-4, 3, -4.0, 'abc ', 'minus'",
    };
    for (const auto& row : a_rows) RunSql(database_, "INSERT INTO ha VALUES (" + row + ")");
    for (const auto& row : b_rows) RunSql(database_, "INSERT INTO hb VALUES (" + row + ")");
  }

  // The sorted rows of sql and whether its plan names the hash join.
  std::vector<std::string> Rows(const std::string& sql, bool& hashed) {
    TQueryStatement statement(database_.Directory());
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, true, plan);
    hashed = plan.find("HASH JOIN") != std::string::npos;
    std::vector<std::string> rows = result != nullptr ? AnswerRows(statement, *result) : std::vector<std::string>{};
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  TSQLTestDatabase database_;
};

TEST_F(HashJoin, GivesTheRowsOfTheNestedLoop) {
  struct TCase {
    std::string join;       // the ON condition
    std::string reference;  // the same without an equality
    bool hashed;
  };
  const std::vector<TCase> cases = {
      {"hb.n = ha.i", "NOT (hb.n <> ha.i)", true},
      {"hb.n = ha.si", "NOT (hb.n <> ha.si)", true},
      {"hb.l = ha.i", "NOT (hb.l <> ha.i)", true},
      {"hb.l = ha.l", "NOT (hb.l <> ha.l)", true},
      {"hb.n = ha.x", "NOT (hb.n <> ha.x)", true},
      {"hb.x = ha.i", "NOT (hb.x <> ha.i)", true},
      {"hb.x = ha.x", "NOT (hb.x <> ha.x)", true},
      {"hb.x = ha.l", "NOT (hb.x <> ha.l)", true},
      {"hb.s = ha.s", "NOT (hb.s <> ha.s)", true},
      {"hb.w = ha.s", "NOT (hb.w <> ha.s)", true},
      {"hb.n = ha.i + 1", "NOT (hb.n <> ha.i + 1)", true},
      {"hb.n = ha.i AND hb.s = ha.s", "NOT (hb.n <> ha.i) AND NOT (hb.s <> ha.s)", true},
      {"hb.n = ha.i AND hb.x > 1", "NOT (hb.n <> ha.i) AND hb.x > 1", true},
      {"ha.i = hb.n AND ha.id > 1", "NOT (ha.i <> hb.n) AND ha.id > 1", true},
      {"UPPER(hb.s) = ha.s", "NOT (UPPER(hb.s) <> ha.s)", false},
  };
  for (const char* kind : {"INNER", "LEFT OUTER"}) {
    for (const auto& c : cases) {
      const std::string head = std::string("SELECT ha.id, hb.w FROM ha ") + kind + " JOIN hb ON ";
      SCOPED_TRACE(head + c.join);
      bool hashed = false;
      bool reference_hashed = true;
      const std::vector<std::string> rows = Rows(head + c.join, hashed);
      EXPECT_EQ(rows, Rows(head + c.reference, reference_hashed));
      EXPECT_EQ(hashed, c.hashed);
      EXPECT_FALSE(reference_hashed);
    }
  }
  bool hashed = false;
  // NULL meets NULL; 2 meets the three rows of 2 and 2.0 the same.
  EXPECT_EQ(Rows("SELECT ha.id, hb.w FROM ha INNER JOIN hb ON hb.n = ha.i WHERE ha.id IN (2, 3)", hashed),
            (std::vector<std::string>{"2|deux", "2|two", "2|zwei", "3|nothing", "3|null"}));
  EXPECT_TRUE(hashed);
  // The collation takes "cafe" and "café" as equal, not "CAFE".
  EXPECT_EQ(Rows("SELECT ha.id, hb.w FROM ha INNER JOIN hb ON hb.s = ha.s WHERE ha.id = 1", hashed),
            (std::vector<std::string>{"1|deux", "1|one"}));
}

}  // namespace
}  // namespace vorlek::sql_test
