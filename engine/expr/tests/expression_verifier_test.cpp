// The verifier's own outputs: result types before evaluation, type and class
// words, the non-NULL messages of every conditional, and the filter's code.
#include "engine/expr/expression_verifier.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/expr/tests/expression_test_table.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

using testing::TRunMode;
using testing::TTestTable;

// Each case checks the type, subtype, size and scale the verifier gives the root. ParseAndVerify
// stops before evaluation, so these fields come from the verifier's rules alone and not from any
// row value.
TEST(ExpressionVerifier, ResultTypesBeforeEvaluation) {
  struct TCase {
    const char* text;
    uint8_t type, subtype;
    int32_t size;
    uint8_t scale;
  } cases[] = {
      {"SUM(S)", 6, 0, 4, 0},       {"SUM(W)", 6, 0, 4, 0},       {"SUM(I)", 18, 0, 8, 0},
      {"SUM(NULL)", 7, 0, 8, 0},    {"SUM(B)", 8, 0, 34, 2},      {"AVG(D)", 2, 0, 4, 0},
      {"COUNT(*)", 6, 0, 4, 0},     {"MIN(AI)", 6, 0, 4, 0},      {"MAX(Name)", 1, 0, 21, 0},
      {"STDDEV(I)", 7, 0, 8, 0},    {"C * 2", 7, 21, 8, 0},       {"2 * C", 7, 21, 8, 0},
      {"C + C", 7, 0, 8, 0},        {"F * 2", 7, 0, 8, 0},        {"M + 'x'", 3, 22, 9, 0},
      {"Name + M", 3, 22, 28, 0},   {"B + B", 8, 0, 34, 2},       {"B + 1", 8, 0, 34, 2},
      {"L MOD I", 18, 0, 8, 0},     {"MOD(S, S)", 6, 0, 4, 0},    {"D - D", 6, 0, 4, 0},
      {"TS - D", 7, 0, 8, 0},       {"T + 1", 10, 0, 4, 0},       {"UPPER(M)", 3, 22, 8, 0},
      {"UPPER(Fc)", 1, 31, 11, 0},  {"REPEAT(Name, 3)", 1, 0, 61, 0},
      {"REPEAT(Name, 4294967297)", 1, 0, 2147483646, 0},
      {"CONCAT(Name, Name2)", 1, 0, 51, 0},
      {"CAST(I AS CHAR(10))", 1, 31, 11, 0},         {"CAST(Name AS GUID)", 1, 50, 39, 0},
      {"CAST(Name AS VARCHAR(5))", 1, 0, 6, 0},        {"CAST(F AS DECIMAL(10, 3))", 8, 0, 34, 3},
      {"CEILING(F)", 18, 0, 8, 0},  {"SIGN(F)", 6, 0, 4, 0},      {"PI()", 7, 0, 8, 0},
      {"IF(Bo THEN 1 ELSE 2.5)", 7, 0, 8, 0},       {"IFNULL(I THEN Name ELSE Name2)", 1, 0, 31, 0},
      {"CASE WHEN Bo THEN B ELSE 1 END", 8, 0, 34, 2},
      {"NULLIF(I, 3)", 6, 0, 4, 0}, {"CURRENT_DATE", 2, 0, 4, 0}, {"CURRENT_GUID", 1, 0, 39, 0},
      {"NOT Bo", 4, 0, 2, 0},       {"-B", 8, 0, 34, 2},          {"NULL + 1", 0, 0, 0, 0},
      {"Name LIKE 'a%'", 4, 0, 2, 0},
  };
  // A fresh table per case keeps the row, the cursor's last search and the callback count of one
  // case from reaching the next.
  for (const TCase& c : cases) {
    // Any failing expectation in this iteration is reported with the expression text, so a table
    // entry can be found by its text.
    SCOPED_TRACE(c.text);
    TTestTable table;
    TExpTreePtr tree;
    // A parse or verify error is turned into a test failure carrying the engine's message, and the
    // case is skipped, since the tree was never set and the field checks below would read through
    // it.
    try {
      tree = testing::ParseAndVerify(c.text, table, TRunMode::Sql);
    } catch (const EVORLEKEngineError& error) {
      ADD_FAILURE() << error.Context().message;
      continue;
    }
    EXPECT_EQ(tree->data_type, c.type);
    EXPECT_EQ(tree->subtype, c.subtype);
    EXPECT_EQ(tree->data_size, c.size);
    EXPECT_EQ(tree->scale, c.scale);
  }
}

TEST(ExpressionVerifier, TypeAndClassWords) {
  // The expected texts show the joining rules: NULL always leads, an empty set gives "NULL
  // expression" alone, and ", or" comes before the last name only when the set holds more than one
  // type, as the Boolean set shows.
  EXPECT_EQ(TypeSetText(NumericTypes()),
            "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression");
  EXPECT_EQ(TypeSetText(StringOrMemoTypes()), "NULL, FixedChar, GUID, String, Memo, or BLOB expression");
  EXPECT_EQ(TypeSetText(DateTimeTypes()), "NULL, Date, Time, or Timestamp expression");
  EXPECT_EQ(TypeSetText(AnyBlobTypes()), "NULL, Memo, Graphic, or BLOB expression");
  EXPECT_EQ(TypeSetText(BooleanTypes()), "NULL, Boolean expression");
  EXPECT_EQ(TypeSetText(TTypeSet{}), "NULL expression");
  // Class sets join like type sets but have no leading NULL, and a single class gives its bare
  // name.
  EXPECT_EQ(ClassSetText(ClassSetOf({TExpTokenClass::Column, TExpTokenClass::Constant})),
            "column name, or constant value");
  EXPECT_EQ(ClassSetText(ClassSetOf({TExpTokenClass::Column})), "column name");
  EXPECT_EQ(ClassSetText(ClassSetOf({TExpTokenClass::Unary, TExpTokenClass::Binary, TExpTokenClass::Function})),
            "unary operator, binary operator, or function name");
}

// The column is 1-based and points at the offending argument. In "IF(Bo THEN NULL ELSE NULL)" the
// first NULL starts at character 12, and the length errors of CAST point at column 1.
TEST(ExpressionVerifier, MessagesOfConditionalsAndLengths) {
  struct TCase {
    const char* text;
    const char* message;
    uint32_t column;
  } cases[] = {
      {"IF(Bo THEN NULL ELSE NULL)", "At least one of the IF expression arguments must be a non-NULL value", 12},
      {"IFNULL(I THEN NULL ELSE NULL)", "At least one of the IFNULL expression arguments must be a non-NULL value",
       15},
      {"NULLIF(NULL, NULL)", "At least one of the NULLIF expression arguments must be a non-NULL value", 8},
      {"CASE WHEN Bo THEN NULL END", "At least one of the CASE..THEN expression arguments must be a non-NULL value",
       19},
      {"CAST(Name AS WIDECHAR(257))", "Length argument must be greater than 0 and less than or equal to 512", 1},
      {"CAST(Name AS VARBYTES(0))", "Length argument must be greater than 0 and less than or equal to 512", 1},
      {"IF('x' THEN 1 ELSE 2)", "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression "
                                "but instead found 'x'", 4},
      {"SUBSTRING(Name FROM 'a')", "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but "
                                   "instead found 'a'", 21},
      {"I + 'a'", "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, Time, or "
                  "Timestamp expression but instead found 'a'", 5},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TTestTable table;
    // Run catches the error raised while verifying and puts its message into value, so the message
    // is compared whole with its " in SQL statement" suffix.
    const testing::TRunResult r = testing::Run(c.text, table);
    EXPECT_EQ(r.value, std::string(c.message) + " in SQL statement");
    // Every expression here is a single line, so the line is always 1.
    EXPECT_EQ(r.line, 1u);
    EXPECT_EQ(r.column, c.column);
  }
}

TEST(ExpressionVerifier, FiltersRaiseWithTheFilterCodeAndContext) {
  TTestTable table;
  // Filter mode raises with the filter's own code and suffix. Column 8 is where the 5 stands in
  // "Name = 5".
  const testing::TRunResult r = testing::Run("Name = 5", table, TRunMode::Filter);
  EXPECT_EQ(r.error_code, VORLEK_INVALIDFILTER);
  EXPECT_EQ(r.value, "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found 5 in filter "
                     "expression");
  EXPECT_EQ(r.column, 8u);
}

}  // namespace
}  // namespace vorlek
