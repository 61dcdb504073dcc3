// One table of expression cases: each row a text and either its value, type,
// size and scale, or its exact message, line and column. Every row is run
// twice: on fresh nodes, and on nodes whose buffers hold non-zero bytes as a
// previous row would leave them; both must give the same answer.
#include <gtest/gtest.h>

#include <string>

#include "engine/expr/tests/expression_test_table.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/slow_tests.h"

namespace vorlek {
namespace {


using testing::TRunMode;
using testing::TTestTable;

// One row of either table. A row whose line is 0 is a value row, checked on value, type, size and
// scale. Any other line makes it an error row, checked on message, line and column, so every error
// row must give a non-zero line.
struct TCase {
  const char* text;
  const char* value;  // the value as ValueText writes it, or the error message
  // Field type code of the result, and 0 where the result is an untyped NULL, as in I + NULL. For
  // BCD rows the value text ends in a slash and the scale, and scale repeats it: B + 1 is 13.34/2
  // with scale 2.
  uint8_t type = 0;
  // Byte size the result node reports for its value.
  int32_t size = 0;
  uint8_t scale = 0;
  uint32_t line = 0;  // error rows: position of the error (type 0)
  uint32_t column = 0;
};

// Short aliases of the field type codes keep each row on one line. kM is the blob code, which both
// CAST(... AS MEMO) and M + 'x' report.
constexpr uint8_t kS = kFieldTypeString, kI = kFieldTypeInteger, kL = kFieldTypeLargeInt, kF = kFieldTypeFloat,
                  kB = kFieldTypeBoolean, kD = kFieldTypeDate, kT = kFieldTypeTime, kTS = kFieldTypeTimestamp,
                  kBcd = kFieldTypeBcd, kSm = kFieldTypeSmallInt, kW = kFieldTypeWord, kM = kFieldTypeBlob;

// Values and types of SQL expressions over the standard row.
const TCase kValueCases[] = {
    // Integer arithmetic wraps; MOD by -1 is 0.
    {"2147483647 + 1", "-2147483648", kI, 4},
    {"-2147483647 - 1 - 1", "2147483647", kI, 4},
    {"(-2147483647 - 1) MOD -1", "0", kI, 4},
    {"(-2147483647 - 1) * -1", "-2147483648", kI, 4},
    {"-(-2147483647 - 1)", "-2147483648", kI, 4},
    {"9223372036854775807 + 1", "-9223372036854775808", kL, 8},
    {"(-9223372036854775807 - 1) MOD -1", "0", kL, 8},
    {"L MOD -1", "0", kL, 8},
    {"7 / 2", "3.5", kF, 8},
    {"7 / 0", "NULL", kF, 8},
    {"7 MOD 0", "NULL", kI, 4},
    {"-7 MOD 2", "-1", kI, 4},
    {"7 MOD 2", "1", kI, 4},
    {"L MOD I", "5", kL, 8},
    {"S + S", "-6", kI, 4},
    {"W + 1", "65536", kI, 4},
    {"-S", "3", kSm, 2},
    {"-W", "1", kW, 2},
    {"I + NULL", "NULL", 0, 0},
    {"NULL + 1", "NULL", 0, 0},
    {"NI * 2", "NULL", kI, 4},
    {"F * 2", "5", kF, 8},
    {"F / 0.0", "NULL", kF, 8},
    {"C * 2", "2.5", kF, 8},
    {"B + 1", "13.34/2", kBcd, 34, 2},
    {"B * B", "152.28/2", kBcd, 34, 2},
    {"B / 4", "3.09/2", kBcd, 34, 2},
    {"B / 0", "NULL", kBcd, 34, 2},
    {"B + F", "14.84", kF, 8},
    {"-B", "-12.34/2", kBcd, 34, 2},
    {"1.5 + 2", "3.5", kF, 8},
    // Dates and times.
    {"D + 1", "2004-02-01", kD, 4},
    {"D - 31", "2003-12-31", kD, 4},
    {"D - CAST('2004-01-01' AS DATE)", "30", kI, 4},
    {"T + 60000", "10:31", kT, 4},
    {"T - CAST('10:00' AS TIME)", "1800000", kI, 4},
    {"TS - D", "37800000", kF, 8},
    {"TS - T", "63211190400000", kF, 8},
    {"TS + 1000", "2004-01-31 10:30:01", kTS, 8},
    {"TS - TS", "0", kF, 8},
    // Comparisons and the NULL table.
    {"NULL = NULL", "1", kB, 2},
    {"NULL <> NULL", "0", kB, 2},
    {"NI = NI", "1", kB, 2},
    {"NI >= NI", "1", kB, 2},
    {"NI > NI", "0", kB, 2},
    {"NI = 1", "0", kB, 2},
    {"NI <> 1", "1", kB, 2},
    {"NI < 1", "0", kB, 2},
    {"NName < 'a'", "1", kB, 2},
    {"NName = ''", "1", kB, 2},
    {"Name > NName", "1", kB, 2},
    {"Name = 'Smith'", "1", kB, 2},
    {"Name < Name2", "0", kB, 2},
    {"I = 7.0", "1", kB, 2},
    {"L > 2147483647", "1", kB, 2},
    {"9223372036854775807 > 9223372036854775806", "1", kB, 2},
    {"B = 12.34", "1", kB, 2},
    {"B > 12", "1", kB, 2},
    {"Bo = 5", "1", kB, 2},
    {"Bo = TRUE", "1", kB, 2},
    {"D = '2004-01-31'", "1", kB, 2},
    {"D < TS", "1", kB, 2},
    {"D = CAST('2004-01-31' AS TIMESTAMP)", "1", kB, 2},
    {"By = By", "1", kB, 2},
    {"By < By", "0", kB, 2},
    {"By <= By", "1", kB, 2},
    {"M = '123'", "1", kB, 2},
    {"NOT NBo", "1", kB, 2},
    {"NBo AND TRUE", "0", kB, 2},
    {"NBo OR TRUE", "1", kB, 2},
    {"NOT (1 = 1)", "0", kB, 2},
    // Strings.
    {"Name + '!'", "Smith!", kS, 22},
    {"Name || Name2", "SmithJones", kS, 51},
    {"NName + 'x'", "x", kS, 22},
    {"'abc' + NName", "abc", kS, 24},
    {"M + 'x'", "123x", kM, 5},
    {"UPPER(Name)", "SMITH", kS, 21},
    {"LOWER('AbC')", "abc", kS, 4},
    {"SUBSTRING('abcdef' FROM 0 FOR 2)", "ab", kS, 3},
    {"SUBSTRING('abc' FROM 3)", "c", kS, 2},
    {"SUBSTRING('abc' FROM 9)", "NULL", kS, 1},
    {"SUBSTRING('abc' FROM 2 FOR 2147483647)", "bc", kS, 3},
    {"SUBSTRING('abc' FROM 2 FOR -1)", "NULL", kS, 1},
    {"LEFT('abc', 0)", "NULL", kS, 1},
    {"LEFT('abc', 2)", "ab", kS, 3},
    {"LEFT('abc', 2147483647)", "abc", kS, 4},
    {"RIGHT('abc', 2)", "bc", kS, 3},
    {"RIGHT('abc', 2147483647)", "abc", kS, 4},
    {"REPEAT('ab', 0)", "NULL", kS, 1},
    {"REPEAT('ab', 3)", "ababab", kS, 7},
    {"REPEAT('ab', 2147483647)", "NULL", kS, 2147483646},
    {"REPEAT('ab', -2)", "NULL", kS, 1},
    {"TRIM(BOTH ' ' FROM '   ')", "NULL", kS, 4},
    {"TRIM(LEADING 'x' FROM 'xxaxx')", "axx", kS, 6},
    {"TRIM(TRAILING 'x' FROM 'xxaxx')", "xxa", kS, 6},
    {"TRIM(BOTH 'x' FROM 'xxaxx')", "a", kS, 6},
    {"LENGTH(NULL)", "0", kI, 4},
    {"LENGTH(NName)", "0", kI, 4},
    {"LENGTH('abc')", "3", kI, 4},
    {"POSITION('b' IN 'abc')", "2", kI, 4},
    {"POSITION('x' IN NName)", "0", kI, 4},
    {"POSITION('' IN 'abc')", "0", kI, 4},
    {"OCCURS('aa' IN 'aaaa')", "2", kI, 4},
    {"REPLACE('a' WITH 'xy' IN 'banana')", "bxynxynxy", kS, 10},
    {"REPLACE('a' WITH '' IN 'aaa')", "NULL", kS, 1},
    // Conditional functions.
    {"CASE WHEN 1 = 2 THEN 'a' END", "NULL", kS, 2},
    {"CASE I WHEN 7 THEN 'seven' ELSE 'other' END", "seven", kS, 6},
    {"CASE WHEN NBo THEN 'x' ELSE 'y' END", "y", kS, 2},
    {"COALESCE(NULL, 'abc')", "abc", kS, 4},
    {"COALESCE(NI, NS, 5)", "5", kI, 4},
    {"NULLIF(1, 1)", "NULL", kI, 4},
    {"NULLIF(1, 2)", "1", kI, 4},
    {"IF(NBo THEN 1 ELSE 2)", "2", kI, 4},
    {"IF(I = 7 THEN 'yes' ELSE 'no')", "yes", kS, 4},
    {"IFNULL(NI THEN 1 ELSE I)", "1", kI, 4},
    {"IFNULL(I THEN 1 ELSE I)", "7", kI, 4},
    // Numeric functions.
    {"ROUND(2.5)", "3", kF, 8},
    {"ROUND(-2.5)", "-3", kF, 8},
    {"TRUNCATE(2.59, 1)", "2.5", kF, 8},
    {"ROUND(B, 1)", "12.3/2", kBcd, 34, 2},
    {"ROUND(I)", "7", kI, 4},
    {"ABS(-5)", "5", kI, 4},
    {"ABS(S)", "3", kSm, 2},
    {"ABS(-2147483647 - 1)", "-2147483648", kI, 4},
    {"ABS(-B)", "12.34/2", kBcd, 34, 2},
    {"CEILING(3000000000.5)", "3000000001", kL, 8},
    {"FLOOR(-3000000000.5)", "-3000000001", kL, 8},
    {"CEILING(1E300)", "9223372036854775807", kL, 8},
    {"FLOOR(2.5)", "2", kL, 8},
    {"SIGN(-2.5)", "-1", kI, 4},
    {"SIGN(0)", "0", kI, 4},
    {"SQRT(16)", "4", kF, 8},
    {"POWER(2, 10)", "1024", kF, 8},
    {"PI()", "3.141592653589793", kF, 8},
    {"MOD(7, 3)", "1", kI, 4},
    {"MOD(L, 7)", "5", kL, 8},
    {"RAND(RANGE 0)", "NULL", kF, 8},
    {"RAND(RANGE 1)", "0", kF, 8},
    {"YEARSFROMMSECS(31536000000)", "1", kI, 4},
    {"HOURSFROMMSECS(7200000)", "2", kI, 4},
    {"MSECSFROMMSECS(1E300)", "807", kI, 4},
    // EXTRACT.
    {"EXTRACT(YEAR FROM '2004-01-31')", "2004", kI, 4},
    {"EXTRACT(HOUR FROM '10:30')", "10", kI, 4},
    {"EXTRACT(DAYOFWEEK FROM '2005-01-02')", "7", kI, 4},
    {"EXTRACT(WEEK FROM '2005-01-01')", "53", kI, 4},
    {"EXTRACT(DAYOFYEAR FROM D)", "31", kI, 4},
    {"EXTRACT(MINUTE FROM TS)", "30", kI, 4},
    {"EXTRACT(WEEK FROM T)", "0", kI, 4},
    {"EXTRACT(MONTH FROM ND)", "NULL", kI, 4},
    // CAST.
    {"CAST(M AS INTEGER)", "123", kI, 4},
    {"CAST(123 AS CHAR(10))", "123", kS, 11},
    {"CAST('123' AS INTEGER)", "123", kI, 4},
    {"CAST('abc' AS INTEGER)", "NULL", kI, 4},
    {"CAST(3000000000.5 AS INTEGER)", "2147483647", kI, 4},
    {"CAST(-1E300 AS LARGEINT)", "-9223372036854775808", kL, 8},
    {"CAST(2.7 AS SMALLINT)", "2", kSm, 2},
    {"CAST(NULL AS INTEGER)", "NULL", kI, 4},
    {"CAST('abcdef' AS CHAR(3))", "abc", kS, 4},
    {"CAST(Name AS MEMO)", "Smith", kM, 21},
    {"CAST(CAST('12' AS MEMO) + '3' AS INTEGER)", "123", kI, 4},
    {"CAST(5 AS BOOLEAN)", "1", kB, 2},
    {"CAST(D AS TIMESTAMP)", "2004-01-31 00:00", kTS, 8},
    {"CAST(TS AS DATE)", "2004-01-31", kD, 4},
    {"CAST(2.5 AS DECIMAL(10, 2))", "2.5/2", kBcd, 34, 2},
    // Full text and auto-increment through the cursor services.
    {"TEXTSEARCH('mit' IN Name)", "1", kB, 2},
    {"TEXTSEARCH('xyz' IN Name)", "0", kB, 2},
    {"TEXTOCCURS('a' IN M)", "0", kI, 4},
    {"LASTAUTOINC('items')", "0", kI, 4},
    // Predicates.
    {"NI IN (1, NULL)", "1", kB, 2},
    {"NI NOT IN (1, 2)", "1", kB, 2},
    {"I IN (1, 7)", "1", kB, 2},
    {"I BETWEEN 1 AND 7", "1", kB, 2},
    {"I NOT BETWEEN 1 AND 6", "1", kB, 2},
    {"Name LIKE NULL", "0", kB, 2},
    {"Name NOT LIKE NULL", "1", kB, 2},
    {"Name LIKE 'Sm%'", "1", kB, 2},
    {"'a%c' LIKE 'a!%c' ESCAPE '!'", "1", kB, 2},
    {"'abc' LIKE 'a!%c' ESCAPE '!'", "0", kB, 2},
    {"D BETWEEN '2004-01-01' AND '2004-12-31'", "1", kB, 2},
    // Aggregate arguments.
    {"SUM(S)", "-3", kSm, 2},
    {"SUM(I)", "7", kI, 4},
    {"MIN(AI)", "12", kI, 4},
    {"COUNT(*)", "NULL", 0, 0},
};

// Errors of verification: message, line and column.
const TCase kErrorCases[] = {
    {"Name + 5", "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found 5 in SQL statement", 0,
     0, 0, 1, 8},
    {"D = 'x'", "Expected NULL, Date, Time, or Timestamp expression but instead found 'x' in SQL statement", 0, 0, 0, 1, 5},
    {"COALESCE(NULL, NULL)", "At least one of the COALESCE expression arguments must be a non-NULL value in SQL statement",
     0, 0, 0, 1, 10},
    {"CAST(I AS CHAR(0))", "Length argument must be greater than 0 and less than or equal to 512 in SQL statement", 0, 0,
     0, 1, 1},
    {"CAST(I AS CHAR(513))", "Length argument must be greater than 0 and less than or equal to 512 in SQL statement", 0,
     0, 0, 1, 1},
    {"CAST(I AS CHAR(4294967301))",
     "Length argument must be greater than 0 and less than or equal to 512 in SQL statement", 0, 0, 0, 1, 1},
    {"CAST(I AS DECIMAL(10,5))",
     "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 in SQL statement", 0, 0,
     0, 1, 22},
    {"CAST(D AS INTEGER)",
     "Expected NULL, FixedChar, String, Bytes, VarBytes, Date, or Timestamp expression but instead found CAST in SQL "
     "statement",
     0, 0, 0, 1, 1},
    {"Missing = 1", "Expected column name but instead found Missing in SQL statement", 0, 0, 0, 1, 1},
    {"Blob = Blob", "Expected NULL expression but instead found Blob in SQL statement", 0, 0, 0, 1, 8},
    {"By < D", "Expected NULL, Bytes, or VarBytes expression but instead found D in SQL statement", 0, 0, 0, 1, 6},
    {"NOT 5", "Expected NULL, Boolean expression but instead found 5 in SQL statement", 0, 0, 0, 1, 5},
    {"TRIM(LEADING Name FROM 'x')", "Expected constant value but instead found Name in SQL statement", 0, 0, 0, 1, 14},
    {"'a' LIKE 'a' ESCAPE Name", "Expected constant value but instead found Name in SQL statement", 0, 0, 0, 1, 21},
    {"TEXTSEARCH(Name IN 'x')", "Expected column name but instead found 'x' in SQL statement", 0, 0, 0, 1, 20},
    {"LASTAUTOINC(Name)", "Expected constant value but instead found Name in SQL statement", 0, 0, 0, 1, 13},
    {"CAST(I AS CHAR(I))", "Expected constant value but instead found I in SQL statement", 0, 0, 0, 1, 16},
    {"EXTRACT(YEAR FROM 'x')", "Expected NULL, Date, Time, or Timestamp expression but instead found 'x' in SQL statement",
     0, 0, 0, 1, 19},
    {"Bo > Bo", "Expected NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, Integer, LargeInt, "
                "Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression but instead found Bo in SQL statement",
     0, 0, 0, 1, 1},
};

// Checks one run against its row. The value string is compared in both branches because an error
// row keeps its message there. The trace names the text and the pass, so a failure points at the
// exact row and whether buffers were dirty.
void ExpectCase(const TCase& c, const testing::TRunResult& r, bool dirty) {
  SCOPED_TRACE(std::string(c.text) + (dirty ? " (dirty buffers)" : ""));
  EXPECT_EQ(r.value, c.value);
  // A line of 0 selects the value branch, and an error row's type, size and scale are never looked
  // at.
  if (c.line == 0) {
    EXPECT_EQ(r.error_code, 0u);
    EXPECT_EQ(r.type, c.type);
    // Size is compared exactly even for strings, where it is not the text's length: Name + '!'
    // gives Smith! but reports 22.
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.scale, c.scale);
  } else {
    // Each verification error in the table is expected under the parse error code, with the
    // position telling the cases apart.
    EXPECT_EQ(r.error_code, VORLEK_SQLPARSE);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.column, c.column);
  }
}

// Each value row is run on fresh nodes and then with dirty set, which makes Run leave non-zero
// bytes in the buffers before evaluating. A result that relies on a zeroed buffer shows up as a
// mismatch only on the second pass.
TEST(ExpressionCases, ValuesTypesSizesAndScales) {
  for (const TCase& c : kValueCases) {
    for (bool dirty : {false, true}) {
      // A new table for each pass, so callback counts and cursor state from one run never reach
      // the next.
      TTestTable table;
      ExpectCase(c, testing::Run(c.text, table, TRunMode::Sql, dirty), dirty);
    }
  }
}

// Error rows run once, with Run's default mode and no dirty pass.
TEST(ExpressionCases, VerificationErrors) {
  for (const TCase& c : kErrorCases) {
    TTestTable table;
    ExpectCase(c, testing::Run(c.text, table), false);
  }
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// Values at the ends of every range run through without undefined behaviour
// (the sanitizer build checks), each giving a value or NULL.
TEST(ExpressionCases, ExtremesRunThrough) {
  // Each text pushes arithmetic to the edge of its range: BCD and large-integer products far past
  // 64 bits, dates and times moved by the largest 32- or 64-bit counts, and 1E300 cast or rounded
  // into narrow types. REPEAT(Name, 429496730) asks for 5 × 429496730 = 2147483650 characters of
  // Smith, just past 2147483647. 429496729 gives 2147483645, which fits.
  const char* texts[] = {
      "B * 9223372036854775807 * 9223372036854775807",
      "(B * 9223372036854775807) / (B * 9223372036854775807)",
      "9223372036854775807 / B",
      "B * B * B * B * B * B * B",
      "L * L * L",
      "-(L) - L",
      "ABS(-9223372036854775807 - 1)",
      "CEILING(-1E300)",
      "CAST(1E300 AS DECIMAL(10,2))",
      "CAST(-1E300 AS WORD)",
      "ROUND(1E300, 4)",
      "TRUNCATE(-1E300, 2)",
      "POWER(10, 400) > 1",
      "MSECSFROMMSECS(-1E300)",
      "EXTRACT(DAY FROM TS + 9223372036854775807)",
      "EXTRACT(WEEK FROM D + 2147483647)",
      "EXTRACT(DAYOFWEEK FROM D - 2147483647)",
      "T + 2147483647",
      "REPEAT(Name, 429496730) IS NULL",
      "SUBSTRING(Name FROM -2147483647 - 1 FOR 2147483647)",
      "RAND(RANGE 2147483647) >= 0",
      "I * 2147483647 MOD (-2147483647 - 1)",
      "B = 1E300",
      "F = 1E300 * 1E300",
  };
  // Each text gets a fresh table. Only the error code is checked, so any value, NULL included,
  // passes.
  for (const char* text : texts) {
    testing::TTestTable table;
    const testing::TRunResult r = testing::Run(text, table);
    // The value is printed on failure to show what came out alongside the error.
    EXPECT_EQ(r.error_code, 0u) << text << ": " << r.value;
  }
  // The longest string a value may hold (two gigabytes, a minute's work):
  // in the full run only; the default run has the one just past it above.
  if (testing::SlowTests()) {
    // This runs only behind the slow-test switch, since it builds a string of 2147483645
    // characters.
    testing::TTestTable table;
    const testing::TRunResult r = testing::Run("REPEAT(Name, 429496729)", table);
    EXPECT_EQ(r.error_code, 0u) << r.value;
  }
}

}  // namespace
}  // namespace vorlek
