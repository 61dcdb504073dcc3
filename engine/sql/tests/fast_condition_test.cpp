// The shapes a WHERE condition is answered in without the general evaluator
// (an integer column against a constant, IN lists of constants, LIKE with
// a constant pattern, integer IN (SELECT ...) answers) must select the rows
// the general evaluator selects. Each condition runs twice on the same rows:
// in the WHERE clause, where those shapes apply, and inside a CASE compared
// with 1, which no shape takes and the evaluator computes node by node.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

// Persian words in the table's code page (1256): "namaz", "zakat", and
// "namaz" with a fatha after its first letter.
const std::string kNamaz = "\xE4\xE3\xC7\xD2";
const std::string kZakat = "\xD2\xDF\xC7\xCA";
const std::string kNamazWithFatha = "\xE4\xF3\xE3\xC7\xD2";

class FastCondition : public ::testing::Test {
 protected:
  void SetUp() override {
    RunSql(database_,
           "CREATE TABLE f (id INTEGER, si SMALLINT, i INTEGER, l LARGEINT, w WORD, x FLOAT, s VARCHAR(30), m MEMO "
           "LOCALE CODE 1065)");
    const std::vector<std::string> rows = {
        "1, 3, 1, -1, 7, 1.0, 'abc', 'x " + kNamaz + " y'",
        "2, -3, -5, 3000000001, 0, -5.0, 'xaby', '" + kZakat + "'",
        "3, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
        "4, 0, 0, 0, 65535, 2.5, 'ABC', '" + kNamazWithFatha + "'",
        "5, 32767, 2147483647, -9223372036854775807, 1, 7.0, 'caf\xE9', 'ab " + kNamaz + "'",
        "6, -32768, -2147483648, 3000000000, 70, 0.0, 'cafe', ''",
        "7, 2, 7, 7, 7, 7.0, '100%', 'a%b'",
        "8, 2, 2, 2, 2, 2.0, 'a_b', '" + kZakat + kNamaz + "'",
    };
    for (const auto& row : rows) RunSql(database_, "INSERT INTO f VALUES (" + row + ")");
  }

  // The ids the condition selects in the WHERE clause.
  std::vector<std::string> Where(const std::string& condition) {
    return Select(database_, "SELECT id FROM f WHERE " + condition + " ORDER BY id");
  }
  // The ids the general evaluator finds true for it.
  std::vector<std::string> Evaluated(const std::string& condition) {
    return Select(database_, "SELECT id FROM f WHERE CASE WHEN " + condition + " THEN 1 ELSE 0 END = 1 ORDER BY id");
  }

  TSQLTestDatabase database_;
};

TEST_F(FastCondition, SelectsTheRowsTheEvaluatorSelects) {
  const std::vector<std::string> conditions = {
      // Integer columns of each width against constants, NULL rows, the
      // constant on either side, negative and extreme values.
      "si = 3", "si <> 3", "si < -2", "-2 > si", "si >= 0", "i <= -5", "i > 0", "0 < i", "i = 2147483647",
      "i <> -2147483648", "l > 2999999999", "l = -1", "l < -9223372036854775806", "w = 7", "w >= 65535", "w <> 0",
      "3000000000 = l", "si = 70000", "si < 70000",
      // Mixed integer and float: the evaluator's path.
      "i = 2.5", "x = 7", "x < i", "i = si",
      // IN lists: integers, with NULL, with a float.
      "i IN (1, -5, 7)", "i NOT IN (1, -5, 7)", "si IN (2, 3)", "l NOT IN (-1, 3000000001)", "w IN (65535, 70)",
      "i IN (1, NULL)", "i NOT IN (1, NULL)", "i IN (1, 2.0)",
      // LIKE with a constant pattern: inner words, case, the locale's
      // collation classes (a diacritic is ignored), other forms, escapes,
      // Persian text in a memo, NOT LIKE over NULLs.
      "s LIKE '%ab%'", "s NOT LIKE '%ab%'", "s LIKE '%AB%'", "s LIKE '%e%'", "s LIKE '%\xE9%'", "s LIKE 'ab%'",
      "s LIKE '%a_b%'", "s LIKE '%_%'", "s LIKE '%!%%' ESCAPE '!'", "s LIKE '%0!%' ESCAPE '!'", "s LIKE '%%'",
      "s LIKE '%'", "m LIKE '%" + kNamaz + "%'", "m NOT LIKE '%" + kNamaz + "%'", "m LIKE '%" + kZakat + kNamaz + "%'",
      "m LIKE '%" + kNamazWithFatha + "%'", "m LIKE '%\xE4\xE3%'", "m LIKE '" + kZakat + "%'",
      "m LIKE '%a%b%'",
      // The shapes under AND, OR and NOT, with the evaluator's nodes beside.
      "i > 0 AND s LIKE '%ab%'", "NOT (i = 1) OR si IS NULL", "NOT (i > 0)", "si = 2 OR l = 3000000000",
      "s LIKE '%a%' AND NOT (w IN (7, 0)) AND x > 1", "NOT (s NOT LIKE '%c%')", "(i = 1 OR i = 2) AND si > 0",
  };
  for (const auto& condition : conditions) {
    SCOPED_TRACE(condition);
    EXPECT_EQ(Where(condition), Evaluated(condition));
  }
}

// An integer answer is tested through its numbers: the same rows as the
// evaluator's test of the same values written as a list, for operands of
// each integer width, a float operand and a NULL in the answer.
TEST_F(FastCondition, IntegerSubQueryAnswersSelectWhatTheirValuesSelect) {
  struct TCase {
    std::string operand;
    std::string answer_column;
  };
  const std::vector<TCase> cases = {{"i", "si"}, {"l", "i"}, {"si", "l"}, {"x", "i"}, {"w", "si"}, {"i", "w"}};
  for (const auto& c : cases) {
    const std::vector<std::string> values =
        Select(database_, "SELECT " + c.answer_column + " FROM f WHERE " + c.answer_column + " IS NOT NULL");
    std::string list;
    for (const auto& value : values) list += (list.empty() ? "" : ", ") + value;
    for (const std::string in : {"IN", "NOT IN"}) {
      SCOPED_TRACE(c.operand + " " + in + " " + c.answer_column);
      EXPECT_EQ(Where(c.operand + " " + in + " (SELECT " + c.answer_column + " FROM f WHERE " + c.answer_column +
                      " IS NOT NULL)"),
                Evaluated(c.operand + " " + in + " (" + list + ")"));
    }
  }
  // A NULL operand is found exactly when the answer holds a NULL.
  EXPECT_EQ(Where("i IN (SELECT si FROM f)"), (std::vector<std::string>{"3", "4", "8"}));
  EXPECT_EQ(Where("i NOT IN (SELECT si FROM f WHERE si IS NOT NULL)"),
            (std::vector<std::string>{"1", "2", "3", "5", "6", "7"}));
}


// IN lists of constants other than integers against an integer column are
// looked up in a set of the constants: the same rows as the evaluator's
// item-by-item test, for texts under the table's collation (a diacritic is
// ignored, case is not), floats against integers and floats, NULLs in the
// list and in the rows, repeated items, expressions as the tested value,
// mixed item types (left to the evaluator) and NOT IN.
TEST_F(FastCondition, ConstantListsSelectTheRowsTheEvaluatorSelects) {
  const std::vector<std::string> conditions = {
      "s IN ('cafe', 'abc')", "s IN ('caf\xE9')", "s NOT IN ('cafe', 'ABC')", "s IN ('abc', 'abc', 'xaby')",
      "s IN ('ABC', NULL)", "s NOT IN ('abc', NULL)", "s IN (NULL)", "s NOT IN (NULL)", "s IN ('')",
      "m IN ('" + kZakat + "', 'a%b')", "UPPER(s) IN ('ABC', 'CAFE')", "s || 'x' IN ('abcx', 'cafex')",
      "x IN (1.0, 7.0, 2.5)", "x NOT IN (7.0, -5.0)", "x IN (2, 7, 7)", "x IN (7.0, NULL)", "i IN (2.0, 7.5)",
      "i NOT IN (2.0, 7.5, NULL)", "si IN (3.0, -3.0)", "l IN (3000000001.0, -1.0)", "i + 0.5 IN (1.5, 7.5)",
      "i IN (1, 2.5, 7)", "i NOT IN (1, 2.5)", "x IN (1, 2.5)", "s IN ('abc', s)", "i IN (1, si)",
  };
  for (const auto& condition : conditions) {
    SCOPED_TRACE(condition);
    EXPECT_EQ(Where(condition), Evaluated(condition));
  }
  EXPECT_EQ(Where("s IN ('cafe')"), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(Where("x IN (2, 7.0)"), (std::vector<std::string>{"5", "7", "8"}));
}

// A list of tens of thousands of items, NULLs and repeats among them, finds
// the rows a short list of the items that meet rows and a NULL finds, in the
// WHERE clause and through the evaluator, for integers, floats and texts, IN
// and NOT IN.
TEST_F(FastCondition, LongListsSelectWhatShortListsOfTheirHitsSelect) {
  constexpr int kItems = 50000;
  struct TCase {
    std::string operand;
    std::vector<std::string> hits;  // items that meet rows; the rest meet none
    std::function<std::string(int)> miss;
    std::vector<std::string> expected;  // ids of IN: row 3 is all NULLs, which a NULL item finds
  };
  const std::vector<TCase> cases = {
      {"i", {"-5", "7", "2147483647"}, [](int n) { return std::to_string(100 + n * 3); }, {"2", "3", "5", "7"}},
      {"l", {"3000000001", "-1"}, [](int n) { return std::to_string(4000000000LL + n); }, {"1", "2", "3"}},
      {"x", {"2.5", "7.0"}, [](int n) { return std::to_string(n) + ".25"; }, {"3", "4", "5", "7"}},
      {"s", {"'cafe'", "'a_b'"}, [](int n) { return "'w" + std::to_string(n) + "'"; }, {"3", "5", "6", "8"}},
  };
  for (const auto& c : cases) {
    std::string list;
    std::string short_list;
    for (int n = 0; n < kItems; ++n) {
      list += (n == 0 ? "" : ", ");
      if (n % 9973 == 5) {
        list += "NULL";
      } else if (n % 1000 == 17) {
        const std::string& hit = c.hits[static_cast<size_t>(n / 1000) % c.hits.size()];
        list += hit;  // each hit several times over
      } else {
        list += c.miss(n % 20000);  // every miss repeated
      }
    }
    for (const auto& hit : c.hits) short_list += hit + ", ";
    short_list += "NULL";
    for (const std::string in : {"IN", "NOT IN"}) {
      SCOPED_TRACE(c.operand + " " + in);
      const std::vector<std::string> rows = Where(c.operand + " " + in + " (" + list + ")");
      if (in == "IN") {
        EXPECT_EQ(rows, c.expected);
      }
      EXPECT_EQ(rows, Where(c.operand + " " + in + " (" + short_list + ")"));
      EXPECT_EQ(rows, Evaluated(c.operand + " " + in + " (" + list + ")"));
    }
  }
}

}  // namespace
}  // namespace vorlek::sql_test

namespace vorlek::sql_test {
namespace {

// BETWEEN of an integer column and LIKE of a text column are answered from
// the row's record image: the same rows as the evaluator's, NULL rows,
// bounds of each side, empty and reversed ranges, float bounds and columns
// (the evaluator's path), texts that fill their column, and the prefix form
// of LIKE.
TEST_F(FastCondition, BetweenAndTextLikeSelectTheRowsTheEvaluatorSelects) {
  RunSql(database_, "INSERT INTO f VALUES (9, 1, 3, 3, 3, 3.0, 'abcdefghijabcdefghijabcdefghij', 'abc')");
  const std::vector<std::string> conditions = {
      "i BETWEEN -5 AND 2", "i NOT BETWEEN -5 AND 2", "si BETWEEN 0 AND 0", "i BETWEEN 2 AND -5",
      "i NOT BETWEEN 2 AND -5", "l BETWEEN 2999999999 AND 3000000001", "w BETWEEN 1 AND 65535",
      "i BETWEEN -2147483648 AND 2147483647", "i BETWEEN 1.5 AND 7", "x BETWEEN 1 AND 7", "i BETWEEN si AND 7",
      "NOT (i BETWEEN 0 AND 3)", "i BETWEEN 0 AND 3 OR s LIKE 'ca%'", "si BETWEEN 70000 AND 80000",
      "s LIKE 'ab%'", "s NOT LIKE 'ab%'", "s LIKE 'a%'", "s LIKE 'AB%'", "s LIKE 'abc%%'", "s LIKE 'caf%'",
      "s LIKE 'cafe%'", "s LIKE '100!%%' ESCAPE '!'", "s LIKE 'a_%'", "s LIKE '%j'", "s LIKE '%hij%'",
      "s LIKE 'abcdefghijabcdefghijabcdefghij%'", "s LIKE 'abcdefghijabcdefghijabcdefghijk%'", "s NOT LIKE '%c%'",
  };
  for (const auto& condition : conditions) {
    SCOPED_TRACE(condition);
    EXPECT_EQ(Where(condition), Evaluated(condition));
  }
  EXPECT_EQ(Where("i BETWEEN -5 AND 2"), (std::vector<std::string>{"1", "2", "4", "8"}));
  EXPECT_EQ(Where("s LIKE 'ab%'"), (std::vector<std::string>{"1", "9"}));
}

}  // namespace
}  // namespace vorlek::sql_test
