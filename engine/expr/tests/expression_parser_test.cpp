/*
 * Checks the expression parser and its lexer from outside. A table of cases runs each text through
 * Parse, which sets up a parser with a fixed error code, database, table and context, reads the
 * first token and parses. It records either a preorder Dump of the tree plus the token left over,
 * or the raised error with its message, line and column. Further tests read tokens one by one with
 * their saved positions, refuse zero bytes and deep nesting, and parse very long chains. They also
 * route sub-queries and parameters through fake TParsedQuery and TExpressionOwner objects and
 * register custom functions through an engine hook. Every parse runs SetText, then NextToken,
 * before ParseExpression or ParsePrimary.
 */
#include "engine/expr/expression_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using testing::RaisedBy;

// The six low flag bits; cases clear single bits from it, as kAll & ~kParseStar, to show what each
// one allows.
constexpr TParseFlags kAll = 63;

// Preorder text of a tree: class.code 'text', then the data type (tN),
// subtype (sN), column (c=) and table (t=) names and the null flag when set,
// then the children (left, right, arguments; "-" for an empty slot).
std::string Dump(const TExpToken* node) {
  // Class and code print as numbers, so "a + b" dumps as "2.17 '+' (5.0 'a' c=a, 5.0 'b' c=b)". A
  // missing left or right is skipped, while every argument slot is printed, so an empty argument
  // shows "-". c= appears for every column node, even one with an empty name.
  if (node == nullptr) return "-";
  std::string s = std::to_string(ClassByte(*node)) + "." + std::to_string(CodeByte(*node)) + " '" + node->text + "'";
  if (node->data_type != 0) s += " t" + std::to_string(node->data_type);
  if (node->subtype != 0) s += " s" + std::to_string(node->subtype);
  if (node->token_class == TExpTokenClass::Column) s += " c=" + node->column_name;
  if (!node->table_name.empty()) s += " t=" + node->table_name;
  if (node->is_null) s += " null";
  std::vector<const TExpToken*> children;
  if (node->left != nullptr) children.push_back(node->left);
  if (node->right != nullptr) children.push_back(node->right);
  for (const TExpToken* argument : node->arguments) children.push_back(argument);
  if (!children.empty()) {
    s += " (";
    for (size_t i = 0; i < children.size(); ++i) s += (i > 0 ? ", " : "") + Dump(children[i]);
    s += ")";
  }
  return s;
}

// error keeps code 0 when nothing was raised, which the tree cases check.
struct TParseOutcome {
  std::string tree;  // Dump of the tree, or "" when the parse raised
  std::string rest;  // the current token's text after the parse
  TEngineErrorContext error;
};

// Fixed database and table names let every error be checked for them. tree and rest are set only
// when the lambda runs to its end, so a raised parse leaves both empty.
TParseOutcome Parse(std::string_view text, TParseFlags flags = kFilterParseFlags, int32_t first_line = 1,
                    int32_t first_column = 1) {
  TExpressionParser parser;
  parser.error_code = VORLEK_INVALIDFILTER;
  parser.database_name = "db";
  parser.table_name = "customer";
  parser.context = std::string(kFilterExpressionContext);
  TParseOutcome outcome;
  outcome.error = RaisedBy([&] {
    parser.SetText(text, first_line, first_column);
    parser.NextToken();
    TExpTreePtr tree = parser.ParseExpression(flags);
    outcome.tree = Dump(tree.get());
    outcome.rest = parser.CurrentTokenText();
  });
  return outcome;
}

// message serves twice: for errors it is the expected text, and for trees it is the current token
// text after the parse, "" when everything was read. line and column stay 0 for tree cases.
struct TParseCase {
  const char* text;
  TParseFlags flags;
  const char* tree;     // expected Dump, or nullptr when an error is expected
  const char* message;  // expected message (errors), or the rest left (trees)
  int line = 0;
  int column = 0;
};

// F keeps the case rows short.
constexpr TParseFlags F = kFilterParseFlags;


// Cases show where parsing stops as well as what it builds. "a = b = c" stops at the second "=",
// "NOT NOT a" reads the second NOT as a column, and "3 .5" leaves ".5". Flags 0 refuse LIKE, NOT
// IN and IS NOT NULL. "-5" keeps its positive child, while "- -5" is refused. Messages written
// with the SQL context are rewritten by the test, since Parse always uses the filter context.
const TParseCase kCases[] = {
    // Levels and associativity.
    {"a + b * c", F, "2.17 '+' (5.0 'a' c=a, 2.19 '*' (5.0 'b' c=b, 5.0 'c' c=c))", ""},
    {"a - b - c", F, "2.18 '-' (2.18 '-' (5.0 'a' c=a, 5.0 'b' c=b), 5.0 'c' c=c)", ""},
    {"NOT a = b", F, "1.9 'NOT' t4 (2.3 '=' t4 (5.0 'a' c=a, 5.0 'b' c=b))", ""},
    {"a = b = c", F, "2.3 '=' t4 (5.0 'a' c=a, 5.0 'b' c=b)", "="},
    {"a OR b AND NOT c", F, "2.11 'OR' t4 (5.0 'a' c=a, 2.10 'AND' t4 (5.0 'b' c=b, 1.9 'NOT' t4 (5.0 'c' c=c)))", ""},
    {"NOT NOT a", F, "1.9 'NOT' t4 (5.0 'NOT' c=NOT)", "a"},
    {"a / 2 MOD 3", F, "2.72 'MOD' (2.20 '/' (5.0 'a' c=a, 6.0 '2' t6), 6.0 '3' t6)", ""},
    {"1 * a", F, "2.19 '*' t6 (6.0 '1' t6, 5.0 'a' c=a)", ""},
    {"a || 'x' + b", F, "2.17 '+' (2.17 '||' (5.0 'a' c=a, 6.0 ''x'' t1), 5.0 'b' c=b)", ""},
    {"a | b", F, nullptr, "Expected | but instead found b in filter expression", 1, 5},
    {"-5", F, "1.15 '-5' t6 (6.0 '5' t6)", ""},
    {"+ a", F, "1.16 '+a' (5.0 'a' c=a)", ""},
    {"- -5", F, nullptr, "Expected expression but instead found - in filter expression", 1, 3},
    {"(a + b) * c", F, "2.19 '*' (2.17 '+' (5.0 'a' c=a, 5.0 'b' c=b), 5.0 'c' c=c)", ""},
    {"(a", F, nullptr, "Missing ) in filter expression", 1, 3},
    // Comparisons.
    {"a <> 1", F, "2.4 '<>' t4 (5.0 'a' c=a, 6.0 '1' t6)", ""},
    {"a >< 1", F, "2.4 '><' t4 (5.0 'a' c=a, 6.0 '1' t6)", ""},
    {"a <= 1", F, "2.8 '<=' t4 (5.0 'a' c=a, 6.0 '1' t6)", ""},
    {"a >= 1", F, "2.7 '>=' t4 (5.0 'a' c=a, 6.0 '1' t6)", ""},
    {"a < 1", F, "2.6 '<' t4 (5.0 'a' c=a, 6.0 '1' t6)", ""},
    {"a > 1", F, "2.5 '>' t4 (5.0 'a' c=a, 6.0 '1' t6)", ""},
    // Predicates.
    {"x LIKE 'a%' ESCAPE '\\'", F, "4.28 'LIKE' t4 (5.0 'x' c=x, 6.0 ''a%'' t1, 6.0 ''\\'' t1)", ""},
    {"x NOT LIKE 'a%'", F, "4.35 'NOT LIKE' t4 (5.0 'x' c=x, 6.0 ''a%'' t1)", ""},
    {"x NOT y", F, nullptr, "Expected expression but instead found y in filter expression", 1, 7},
    {"x IS NULL", F, "2.3 'IS NULL' t4 (5.0 'x' c=x, 6.0 '' null)", ""},
    {"x IS NOT NULL", F, "2.4 'IS NOT NULL' t4 (5.0 'x' c=x, 6.0 '' null)", ""},
    {"x IS y", F, nullptr, "Expected NULL or NOT but instead found y in filter expression", 1, 6},
    {"x IS NOT y", F, nullptr, "Expected NULL but instead found y in filter expression", 1, 10},
    {"x BETWEEN 1 AND 5", F, "4.33 'BETWEEN' t4 (5.0 'x' c=x, 6.0 '1' t6, 6.0 '5' t6)", ""},
    {"x NOT BETWEEN 1 AND 5", F, "4.34 'NOT BETWEEN' t4 (5.0 'x' c=x, 6.0 '1' t6, 6.0 '5' t6)", ""},
    {"x BETWEEN 1 OR 5", F, nullptr, "Expected AND but instead found OR in filter expression", 1, 13},
    {"x IN (1, 2, 3)", F, "4.29 'IN' t4 (5.0 'x' c=x, 6.0 '1' t6, 6.0 '2' t6, 6.0 '3' t6)", ""},
    {"x NOT IN ('a')", F, "4.36 'NOT IN' t4 (5.0 'x' c=x, 6.0 ''a'' t1)", ""},
    {"x IN 1", F, nullptr, "Expected ( but instead found 1 in filter expression", 1, 6},
    {"x IN (1, 2", F, nullptr, "Missing ) in filter expression", 1, 11},
    {"x IN (SELECT a FROM t)", F, nullptr, "Invalid expression SELECT found in filter expression", 1, 7},
    {"x IN (SELECT a FROM t)", kAll, nullptr, "Invalid expression SELECT found in SQL statement", 1, 7},
    // Flags: what a filter refuses.
    {"a LIKE 'x'", 0, nullptr, "Invalid expression LIKE found in filter expression", 1, 3},
    {"a NOT IN (1)", 0, nullptr, "Invalid expression NOT IN found in filter expression", 1, 3},
    {"a IS NOT NULL", 0, nullptr, "Invalid expression IS NOT NULL found in filter expression", 1, 3},
    {"a = ?", F, nullptr, "Invalid expression ? found in filter expression", 1, 5},
    {"t.Name = 1", F, nullptr, "Invalid expression . found in filter expression", 1, 2},
    {"COUNT(x) > 1", F, nullptr, "Invalid expression COUNT found in filter expression", 1, 1},
    {"* = 1", F, nullptr, "Invalid expression * found in filter expression", 1, 1},
    // Constants.
    {"2147483647", F, "6.0 '2147483647' t6", ""},
    {"2147483648", F, "6.0 '2147483648' t18", ""},
    {"12345678901234567890", F, "6.0 '12345678901234567890' t7", ""},
    {"1.5E+3", F, "6.0 '1.5E+3' t7", ""},
    {".5", F, "6.0 '.5' t7", ""},
    {"3.", F, "6.0 '3.' t7", ""},
    {"3 .5", F, "6.0 '3' t6", ".5"},
    {"12-3", F, "2.18 '-' t6 (6.0 '12' t6, 6.0 '3' t6)", ""},
    {"1.2.3", F, nullptr, "Expected numeric expression but instead found 1.2.3 in filter expression", 1, 1},
    {"''", F, "6.0 '''' t1 null", ""},
    {"'It''s'", F, "6.0 ''It''s'' t1", ""},
    {"#65", F, "6.0 '#65' t1", ""},
    {"#256", F, nullptr, "Expected character constant but instead found #256 in filter expression", 1, 1},
    {"#", F, nullptr, "Expected character constant but instead found # in filter expression", 1, 1},
    {"TRUE AND false", F, "2.10 'AND' t4 (6.0 'TRUE' t4, 6.0 'false' t4)", ""},
    {"a = NULL", F, "2.3 '=' t4 (5.0 'a' c=a, 6.0 'NULL' null)", ""},
    {"", F, nullptr, "Missing expression in filter expression", 1, 1},
    {"a =", F, nullptr, "Missing expression in filter expression", 1, 4},
    {"a = )", F, nullptr, "Expected expression but instead found ) in filter expression", 1, 5},
    // Names.
    {"[Order Date] = \" x \"", F, "2.3 '=' t4 (5.0 '[Order Date]' c=Order Date, 5.0 '\" x \"' c=x)", ""},
    {"t.Name", kAll, "5.0 't.Name' c=Name t=t", ""},
    {"[c:\\data\\Cust.dat].[Order Date]", kAll, "5.0 '[c:\\data\\Cust.dat].[Order Date]' c=Order Date t=Cust", ""},
    {"\"dir/Orders\".\"Total\"", kAll, "5.0 '\"dir/Orders\".\"Total\"' c=Total t=Orders", ""},
    {"t.*", kAll, "5.0 't.*' c=* t=t", ""},
    {"t.*", kAll & ~kParseStar, nullptr, "Invalid expression * found in SQL statement", 1, 3},
    {"t.'x'", kAll, nullptr, "Expected identifier but instead found 'x' in SQL statement", 1, 3},
    {"t.5", kAll, "5.0 't' c=t", ".5"},  // ".5" is a number
    {"COUNT(*)", kAll, "8.23 'COUNT' (5.0 '*' c=*)", ""},
    {"SUM(a) + 1", kAll, "2.17 '+' (8.21 'SUM' (5.0 'a' c=a), 6.0 '1' t6)", ""},
    {"SUM(*)", kAll, nullptr, "Invalid expression * found in SQL statement", 1, 5},
    {"* + 1", kAll, nullptr, "Invalid expression * + found in SQL statement", 1, 1},
    {"MAX(SUM(a))", kAll, "8.25 'MAX' (8.21 'SUM' (5.0 'a' c=a))", ""},
    {"a = ?", kAll, "2.3 '=' t4 (5.0 'a' c=a, 6.0 '?')", ""},
    // Functions and their preset types.
    {"LEFT(Name, 3)", F, "8.46 'LEFT' t1 (5.0 'Name' c=Name, 6.0 '3' t6)", ""},
    {"LEFT(Name FOR 3)", F, "8.46 'LEFT' t1 (5.0 'Name' c=Name, 6.0 '3' t6)", ""},
    {"LEFT Name", F, nullptr, "Expected ( but instead found Name in filter expression", 1, 6},
    {"LEFT(a 3)", F, nullptr, "Expected FOR or , but instead found 3 in filter expression", 1, 8},
    {"CONCAT(a 'b')", F, nullptr, "Expected WITH or , but instead found 'b' in filter expression", 1, 10},
    {"SUBSTRING(a 1)", F, nullptr, "Expected FROM or , but instead found 1 in filter expression", 1, 13},
    {"REPLACE(a, b c)", F, nullptr, "Expected IN or , but instead found c in filter expression", 1, 14},
    {"CAST(a INTEGER)", F, nullptr, "Expected AS or , but instead found INTEGER in filter expression", 1, 8},
    {"POWER(2 3)", F, nullptr, "Expected TO or , but instead found 3 in filter expression", 1, 9},
    {"IF(a = 1 2, 3)", F, nullptr, "Expected THEN or , but instead found 2 in filter expression", 1, 10},
    {"IF(a = 1, 2 3)", F, nullptr, "Expected ELSE or , but instead found 3 in filter expression", 1, 13},
    {"TRIM(LEADING ' ' Name)", F, nullptr, "Expected FROM or , but instead found Name in filter expression", 1, 18},
    {"TRIM(' ' FROM x)", F, nullptr, "Expected LEADING, TRAILING, or BOTH but instead found ' ' in filter expression", 1, 6},
    {"EXTRACT(CENTURY FROM d)", F, nullptr,
     "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND but instead found "
     "CENTURY in filter expression", 1, 9},
    {"TEXTSEARCH('a' b)", F, nullptr, "Expected IN or , but instead found b in filter expression", 1, 16},
    {"MOD(a 2)", F, nullptr, "Expected , but instead found 2 in filter expression", 1, 7},
    {"ATAN2(1)", F, nullptr, "Expected , but instead found ) in filter expression", 1, 8},
    {"NULLIF(a 2)", F, nullptr, "Expected , but instead found 2 in filter expression", 1, 10},
    {"UPPER(a", F, nullptr, "Missing ) in filter expression", 1, 8},
    {"LENGTH(a)", F, "8.45 'LENGTH' t6 (5.0 'a' c=a)", ""},
    {"lcase(a)", F, "8.32 'lcase' t1 (5.0 'a' c=a)", ""},
    {"UCASE(a)", F, "8.31 'UCASE' t1 (5.0 'a' c=a)", ""},
    {"REPEAT('ab', 2)", F, "8.48 'REPEAT' t1 (6.0 ''ab'' t1, 6.0 '2' t6)", ""},
    {"CONCAT(a WITH b)", F, "8.49 'CONCAT' t1 (5.0 'a' c=a, 5.0 'b' c=b)", ""},
    {"SUBSTRING(a FROM 1 FOR 2)", F, "8.38 'SUBSTRING' t1 (5.0 'a' c=a, 6.0 '1' t6, 6.0 '2' t6)", ""},
    {"SUBSTRING(a, 2)", F, "8.38 'SUBSTRING' t1 (5.0 'a' c=a, 6.0 '2' t6)", ""},
    {"REPLACE(a WITH b IN c)", F, "8.39 'REPLACE' t1 (5.0 'a' c=a, 5.0 'b' c=b, 5.0 'c' c=c)", ""},
    {"POSITION('a' IN b)", F, "8.40 'POSITION' t6 (6.0 ''a'' t1, 5.0 'b' c=b)", ""},
    {"OCCURS('a', b)", F, "8.41 'OCCURS' t6 (6.0 ''a'' t1, 5.0 'b' c=b)", ""},
    {"TRIM(LEADING ' ' FROM Name)", F, "8.42 'TRIM' t1 (6.0 '' '' t1, 5.0 'Name' c=Name)", ""},
    {"TRIM(TRAILING 'x', Name)", F, "8.43 'TRIM' t1 (6.0 ''x'' t1, 5.0 'Name' c=Name)", ""},
    {"TRIM(BOTH #32 FROM Name)", F, "8.44 'TRIM' t1 (6.0 '#32' t1, 5.0 'Name' c=Name)", ""},
    {"ALLTRIM(Name)", F, "8.44 'ALLTRIM' t1 (6.0 ' ' t1, 5.0 'Name' c=Name)", ""},
    {"LTRIM(Name)", F, "8.42 'LTRIM' t1 (6.0 ' ' t1, 5.0 'Name' c=Name)", ""},
    {"RTRIM(Name)", F, "8.43 'RTRIM' t1 (6.0 ' ' t1, 5.0 'Name' c=Name)", ""},
    {"EXTRACT(YEAR FROM d)", F, "8.51 'EXTRACT' t6 (5.0 'd' c=d)", ""},
    {"EXTRACT(MSECOND, d)", F, "8.60 'EXTRACT' t6 (5.0 'd' c=d)", ""},
    {"DAYSFROMMSECS(a)", F, "8.62 'DAYSFROMMSECS' t6 (5.0 'a' c=a)", ""},
    {"ABS(a)", F, "8.70 'ABS' (5.0 'a' c=a)", ""},
    {"ROUND(a TO 2)", F, "8.71 'ROUND' (5.0 'a' c=a, 6.0 '2' t6)", ""},
    {"TRUNC(a)", F, "8.93 'TRUNC' (5.0 'a' c=a)", ""},
    {"MOD(a, 2)", F, "8.72 'MOD' (5.0 'a' c=a, 6.0 '2' t6)", ""},
    {"SQRT(a)", F, "8.91 'SQRT' t7 (5.0 'a' c=a)", ""},
    {"ATAN2(1, 2)", F, "8.76 'ATAN2' t7 (6.0 '1' t6, 6.0 '2' t6)", ""},
    {"CEIL(a)", F, "8.77 'CEIL' t18 (5.0 'a' c=a)", ""},
    {"FLOOR(a)", F, "8.82 'FLOOR' t18 (5.0 'a' c=a)", ""},
    {"PI", F, "8.85 'PI' t7", ""},
    {"PI()", F, "8.85 'PI' t7", ""},
    {"PI(1)", F, nullptr, "Expected ) but instead found 1 in filter expression", 1, 4},
    {"POWER(2 TO 3)", F, "8.86 'POWER' t7 (6.0 '2' t6, 6.0 '3' t6)", ""},
    {"RAND", F, "8.88 'RAND' t7", ""},
    {"RAND()", F, "8.88 'RAND' t7", ""},
    {"RAND(RANGE 10)", F, "8.88 'RAND' t7 (6.0 '10' t6)", ""},
    {"SIGN(a)", F, "8.89 'SIGN' t6 (5.0 'a' c=a)", ""},
    {"IF(a LIKE 'x' THEN 1 ELSE 2)", 0, "8.67 'IF' (4.28 'LIKE' t4 (5.0 'a' c=a, 6.0 ''x'' t1), 6.0 '1' t6, 6.0 '2' t6)", ""},
    {"IFNULL(a, 1, 2)", F, "8.69 'IFNULL' (5.0 'a' c=a, 6.0 '1' t6, 6.0 '2' t6)", ""},
    {"NULLIF(a, 1)", F, "8.105 'NULLIF' (5.0 'a' c=a, 6.0 '1' t6)", ""},
    {"COALESCE(a, b, 1)", F, "8.68 'COALESCE' (5.0 'a' c=a, 5.0 'b' c=b, 6.0 '1' t6)", ""},
    {"TEXTSEARCH('a' IN b)", F, "8.94 'TEXTSEARCH' t4 (6.0 ''a'' t1, 5.0 'b' c=b)", ""},
    {"TEXTOCCURS('a', b)", F, "8.95 'TEXTOCCURS' t12 (6.0 ''a'' t1, 5.0 'b' c=b)", ""},
    {"LASTAUTOINC('t')", F, "8.96 'LASTAUTOINC' t6 (6.0 ''t'' t1)", ""},
    {"IDENT_CURRENT('t')", F, "8.97 'IDENT_CURRENT' t6 (6.0 ''t'' t1)", ""},
    {"CURRENT_DATE", F, "8.99 'CURRENT_DATE' t2", ""},
    {"CURRENT_DATE()", F, "8.99 'CURRENT_DATE' t2", ""},
    {"CURRENT_TIME", F, "8.100 'CURRENT_TIME' t10", ""},
    {"CURRENT_TIMESTAMP", F, "8.101 'CURRENT_TIMESTAMP' t11", ""},
    {"CURRENT_GUID", F, "8.102 'CURRENT_GUID' t1", ""},
    {"[UPPER]", F, "5.0 '[UPPER]' c=UPPER", ""},
    // CASE.
    {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", F,
     "8.106 'CASE' (8.107 '' (2.3 '=' t4 (5.0 'x' c=x, 6.0 '1' t6), 2.3 '=' t4 (5.0 'x' c=x, 6.0 '2' t6)), "
     "8.108 '' (6.0 ''a'' t1, 6.0 ''b'' t1, 6.0 'NULL' null))", ""},
    {"CASE WHEN a > 1 THEN 1 ELSE 2 END", F,
     "8.106 'CASE' (8.107 '' (2.5 '>' t4 (5.0 'a' c=a, 6.0 '1' t6)), 8.108 '' (6.0 '1' t6, 6.0 '2' t6))", ""},
    {"CASE a 1", F, nullptr, "Expected WHEN but instead found 1 in filter expression", 1, 8},
    {"CASE WHEN a 1", F, nullptr, "Expected THEN but instead found 1 in filter expression", 1, 13},
    {"CASE WHEN a THEN 1", F, nullptr, "Missing END in filter expression", 1, 19},
    {"CASE WHEN a THEN", F, nullptr, "Missing expression in filter expression", 1, 17},
    // Data types.
    {"CAST(x AS INTEGER)", F, "8.50 'CAST' t6 (5.0 'x' c=x)", ""},
    {"CAST(x, INT IDENTITY)", F, "8.50 'CAST' t6 s29 (5.0 'x' c=x)", ""},
    {"CAST(x AS SMALLINT)", F, "8.50 'CAST' t5 (5.0 'x' c=x)", ""},
    {"CAST(x AS WORD)", F, "8.50 'CAST' t12 (5.0 'x' c=x)", ""},
    {"CAST(x AS LARGEINT)", F, "8.50 'CAST' t18 (5.0 'x' c=x)", ""},
    {"CAST(x AS AUTOINC)", F, "8.50 'CAST' t6 s29 (5.0 'x' c=x)", ""},
    {"CAST(x AS DECIMAL)", F, "8.50 'CAST' t8 (5.0 'x' c=x)", ""},
    {"CAST(x AS NUMERIC(10, 2))", F, "8.50 'CAST' t8 (5.0 'x' c=x, 6.0 '10' t6, 6.0 '2' t6)", ""},
    {"CAST(x AS FLOAT(10, 2))", F, "8.50 'CAST' t7 (5.0 'x' c=x, 6.0 '10' t6, 6.0 '2' t6)", ""},
    {"CAST(x AS MONEY)", F, "8.50 'CAST' t7 s21 (5.0 'x' c=x)", ""},
    {"CAST(x AS CHARACTER(5))", F, "8.50 'CAST' t1 s31 (5.0 'x' c=x, 6.0 '5' t6)", ""},
    {"CAST(x AS VARCHAR(10))", F, "8.50 'CAST' t1 (5.0 'x' c=x, 6.0 '10' t6)", ""},
    {"CAST(x AS WIDECHAR(3))", F, "8.50 'CAST' t1 s32 (5.0 'x' c=x, 6.0 '3' t6)", ""},
    {"CAST(x AS GUID)", F, "8.50 'CAST' t1 s50 (5.0 'x' c=x)", ""},
    {"CAST(x AS BINARY(4))", F, "8.50 'CAST' t9 (5.0 'x' c=x, 6.0 '4' t6)", ""},
    {"CAST(x AS VARBYTES(4))", F, "8.50 'CAST' t15 (5.0 'x' c=x, 6.0 '4' t6)", ""},
    {"CAST(x AS DATE)", F, "8.50 'CAST' t2 (5.0 'x' c=x)", ""},
    {"CAST(x AS TIME)", F, "8.50 'CAST' t10 (5.0 'x' c=x)", ""},
    {"CAST(x AS TIMESTAMP)", F, "8.50 'CAST' t11 (5.0 'x' c=x)", ""},
    {"CAST(x AS BIT)", F, "8.50 'CAST' t4 (5.0 'x' c=x)", ""},
    {"CAST(x AS LONGVARBINARY)", F, "8.50 'CAST' t3 (5.0 'x' c=x)", ""},
    {"CAST(x AS MEMO)", F, "8.50 'CAST' t3 s22 (5.0 'x' c=x)", ""},
    {"CAST(x AS GRAPHIC)", F, "8.50 'CAST' t3 s26 (5.0 'x' c=x)", ""},
    {"CAST(x AS CHAR)", F, nullptr, "Expected ( but instead found ) in filter expression", 1, 15},
    {"CAST(x AS TEXT)", F, nullptr, "Expected SQL data type but instead found TEXT in filter expression", 1, 11},
    {"CAST(x AS DECIMAL(10))", F, nullptr, "Expected , but instead found ) in filter expression", 1, 21},
    // Lexer: comments, strings, names, positions.
    {"a--x\n=1", F, "2.3 '=' t4 (5.0 'a' c=a, 6.0 '1' t6)", ""},
    {"a /* x */ = /* y\n */ 1", F, "2.3 '=' t4 (5.0 'a' c=a, 6.0 '1' t6)", ""},
    {"/* x", F, nullptr, "Expected / but instead found /* x in filter expression", 1, 1},
    {"Name = 'abc", F, nullptr, "Expected ' but instead found 'ab in filter expression", 1, 8},
    {"Name = 'abc\r\n", F, nullptr, "Expected ' but instead found 'ab in filter expression", 1, 8},
    {"[abc", F, nullptr, "Expected ] but instead found [ab in filter expression", 1, 1},
    {"a = [", F, nullptr, "Expected ] but instead found  in filter expression", 1, 5},
    {"\"a", F, nullptr, "Expected \" but instead found \" in filter expression", 1, 1},
    {"a =\r\n\r\n  b +", F, nullptr, "Missing expression in filter expression", 3, 6},
    {"x\n  IS", F, nullptr, "Missing NULL or NOT in filter expression", 2, 5},
};

// A tree case must raise nothing and leave the listed token. An error case must carry the filter
// error code and the fixed table and database names.
TEST(ExpressionParser, CasesGiveTheirTreeOrTheirMessage) {
  for (const TParseCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const TParseOutcome outcome = Parse(c.text, c.flags);
    if (c.tree != nullptr) {
      EXPECT_EQ(outcome.error.code, 0) << outcome.error.message;
      EXPECT_EQ(outcome.tree, c.tree);
      EXPECT_EQ(outcome.rest, c.message);
      continue;
    }
    EXPECT_EQ(outcome.error.code, VORLEK_INVALIDFILTER);
    std::string message = c.message;
    // The same builders serve SQL: only the context differs.
    const std::string sql = std::string(kSQLStatementContext);
    // An expected message ending in the SQL context is compared with its ending swapped: "Invalid
    // expression SELECT found in SQL statement" becomes "... in filter expression".
    if (message.ends_with(sql)) message.replace(message.size() - sql.size(), sql.size(), kFilterExpressionContext);
    EXPECT_EQ(outcome.error.message, message);
    EXPECT_EQ(outcome.error.line, static_cast<uint32_t>(c.line));
    EXPECT_EQ(outcome.error.column, static_cast<uint32_t>(c.column));
    EXPECT_EQ(outcome.error.table, "customer");
    EXPECT_EQ(outcome.error.database, "db");
  }
}

// Names keep at most 255 characters, while the node text keeps the whole source: 300 * 2
// characters plus two brackets, two quotes and the dot give 605.
TEST(ExpressionParser, NamesAreShortStrings) {
  const std::string long_name(300, 'n');
  TExpressionParser parser;
  parser.SetText("[" + long_name + "].\"" + long_name + "\"", 1, 1);
  parser.NextToken();
  TExpTreePtr column = parser.ParseExpression(kAll);
  EXPECT_EQ(column->column_name, std::string(255, 'n'));
  EXPECT_EQ(column->table_name, std::string(255, 'n'));
  EXPECT_EQ(column->text.size(), 300u * 2 + 5);  // the source text stays whole
}

// Errors take the parser's own error_code and context rather than the filter ones.
TEST(ExpressionParser, ErrorsCarryTheOwnersCodeAndContext) {
  TExpressionParser parser;
  parser.error_code = VORLEK_SQLPARSE;
  parser.context = std::string(kSQLStatementContext);
  const TEngineErrorContext error = RaisedBy([&] {
    parser.SetText("a = ", 1, 1);
    parser.NextToken();
    parser.ParseExpression(kAll);
  });
  EXPECT_EQ(error.code, VORLEK_SQLPARSE);
  EXPECT_EQ(error.message, "Missing expression in SQL statement");

  // Messages are cut to 255 characters.
  const std::string long_name(400, 'n');
  // A 400-character name pushes the message past 255 characters, so it is cut there while its
  // start stays intact.
  const TEngineErrorContext cut = RaisedBy([&] {
    parser.SetText("a IS " + long_name, 1, 1);
    parser.NextToken();
    parser.ParseExpression(kAll);
  });
  EXPECT_EQ(cut.message.size(), 255u);
  EXPECT_TRUE(cut.message.starts_with("Expected NULL or NOT but instead found nnn"));
}

TEST(ExpressionParser, ConstantValuesAndPositions) {
  TExpressionParser parser;
  // The start position 3:10 shifts only the first line; the "=" is two characters past "a".
  parser.SetText("a =\n  'It''s' + #65 + 2147483648 + 2.5", 3, 10);
  parser.NextToken();
  TExpTreePtr tree = parser.ParseExpression(kFilterParseFlags);
  EXPECT_EQ(tree->line, 3);
  EXPECT_EQ(tree->column, 12);  // the "=" on the first line counts from column 10
  const TExpToken* a = tree->left;
  EXPECT_EQ(a->line, 3);
  EXPECT_EQ(a->column, 10);
  const TExpToken* sum = tree->right;  // ((s + c) + l) + f
  const TExpToken* f = sum->right;
  const TExpToken* l = sum->left->right;
  const TExpToken* c = sum->left->left->right;
  const TExpToken* s = sum->left->left->left;
  EXPECT_EQ(s->line, 4);
  EXPECT_EQ(s->column, 3);  // after a line break columns count from 1
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->Value())), "It's");
  // data_size is one more than the decoded length: 'It''s' decodes to four characters and gives 5,
  // and #65 is one character and gives 2.
  EXPECT_EQ(s->data_size, 5);
  EXPECT_EQ(c->data_size, 2);
  EXPECT_EQ(c->Value()[0], 65);
  // 2147483648 is past the 32-bit range, so it is held as an 8-byte integer.
  EXPECT_EQ(ReadInt64Value(l->Value()), 2147483648LL);
  EXPECT_EQ(l->data_size, 8);
  EXPECT_EQ(ReadDoubleValue(f->Value()), 2.5);

  // SetText restarts the same parser on new text. The empty string literal is a NULL constant, yet
  // its data_size is 1.
  parser.SetText("''", 1, 1);
  parser.NextToken();
  TExpTreePtr empty = parser.ParseExpression(kFilterParseFlags);
  EXPECT_TRUE(empty->is_null);
  EXPECT_EQ(empty->data_size, 1);
}

// Each token is checked three ways: the kind NextToken returns, the raw source text, and the
// decoded text without quotes and doubled quote characters. "12-3" lexes as 12, -, 3 with no
// signed number, and "<>" comes back as two one-character tokens. ".5.5" splits into two floats,
// and a bare "#" is still a character-constant token, refused later by the parser.
TEST(ExpressionParser, LexerKindsTextsAndSavedPositions) {
  TExpressionParser parser;
  parser.SetText("x  [Order Date] 'It''s' \"a\"\"b\" #65 # 1e5 1E-5 3 12-3 <> ; '' 3. .5.5", 1, 1);
  struct Token {
    TExpTokenKind kind;
    const char* raw;
    const char* text;
  };
  const Token expected[] = {
      {kTokenIdentifier, "x", "x"},           {kTokenBracketName, "[Order Date]", "Order Date"},
      {kTokenString, "'It''s'", "It's"},      {kTokenQuotedName, "\"a\"\"b\"", "a\"b"},
      {kTokenCharConstant, "#65", "#65"},     {kTokenCharConstant, "#", "#"},
      {kTokenFloat, "1e5", "1e5"},            {kTokenFloat, "1E-5", "1E-5"},
      {kTokenInteger, "3", "3"},              {kTokenInteger, "12", "12"},
      {'-', "-", "-"},                        {kTokenInteger, "3", "3"},
      {'<', "<", "<"},                        {'>', ">", ">"},
      {';', ";", ";"},                        {kTokenString, "''", ""},
      {kTokenFloat, "3.", "3."},              {kTokenFloat, ".5", ".5"},
      {kTokenFloat, ".5", ".5"},              {kTokenEnd, "", ""},
  };
  for (const Token& token : expected) {
    EXPECT_EQ(parser.NextToken(), token.kind) << token.raw;
    EXPECT_EQ(parser.CurrentTokenText(), token.raw);
    EXPECT_EQ(parser.TokenText(), token.text);
  }
  EXPECT_EQ(parser.NextToken(), kTokenEnd);  // the end stays the end

  // The second text checks positions: NoteStatementStart at SELECT, then NoteExpressionStart and
  // SaveTokenPosition at "a".
  parser.SetText("SELECT a,\r\n  b + c FROM t", 1, 1);
  parser.NextToken();
  parser.NoteStatementStart();
  EXPECT_TRUE(parser.IsKeyword("select"));
  EXPECT_FALSE(parser.IsKeyword("SELECTX"));
  parser.NextToken();
  parser.NoteExpressionStart();
  parser.SaveTokenPosition();
  parser.NextToken();
  // SkipKind consumes a matching token and returns true. It leaves a non-matching token in place,
  // so the second call, on "b", returns false.
  EXPECT_TRUE(parser.SkipKind(','));
  EXPECT_FALSE(parser.SkipKind(','));
  // The saved text runs from the saved token through the current one, line break included.
  EXPECT_EQ(parser.SavedTokenText(), "a,\r\n  b");
  parser.NextToken();
  parser.NextToken();
  parser.NextToken();  // FROM
  // The expression text drops the line break, as "a,  b + c" shows, while the statement text keeps
  // the source as written; both end before the current token FROM.
  EXPECT_EQ(parser.ExpressionTextSinceStart(), "a,  b + c");
  EXPECT_EQ(parser.StatementTextSinceStart(), "SELECT a,\r\n  b + c");
  EXPECT_EQ(parser.Line(), 2);
  EXPECT_EQ(parser.CurrentColumn(), 9);
  EXPECT_EQ(parser.SavedColumn(), 8);  // "a" on line 1, whatever the line now
  EXPECT_EQ(parser.GetText(), "SELECT a,\r\n  b + c FROM t");
  EXPECT_TRUE(parser.IsNameToken());
  // Neither the matching ExpectKeyword nor the failing calls move past FROM: both later messages
  // still find it. With no context set, messages use the filter context.
  parser.ExpectKeyword("FROM");
  const TEngineErrorContext error = RaisedBy([&] { parser.ExpectKeyword("WHERE"); });
  EXPECT_EQ(error.message, "Expected WHERE but instead found FROM in filter expression");
  const TEngineErrorContext kind_error = RaisedBy([&] { parser.ExpectKind('('); });
  EXPECT_EQ(kind_error.message, "Expected ( but instead found FROM in filter expression");
}

// The strings are built with explicit lengths so the zero byte stays inside them. The byte is
// refused at its own position wherever it stands: after a number, inside a string or bracketed
// name, in a line comment, in a block comment on its second line, or alone.
TEST(ExpressionParser, ZeroByteBeforeTheEndIsRefusedWhereItStands) {
  struct Case {
    std::string text;
    int line, column;
  };
  const Case cases[] = {
      {std::string("a = 1\0 OR b = 2", 15), 1, 6},
      {std::string("a = 'x\0y'", 9), 1, 7},
      {std::string("a = [x\0y]", 9), 1, 7},
      {std::string("a = 1 --c\0\nOR b", 15), 1, 10},
      {std::string("a = 1 /*\n\0*/", 12), 2, 1},
      {std::string("\0", 1), 1, 1},
  };
  for (const Case& c : cases) {
    const TParseOutcome outcome = Parse(c.text);
    EXPECT_EQ(outcome.error.message, "Invalid expression #0 found in filter expression") << c.column;
    EXPECT_EQ(outcome.error.line, static_cast<uint32_t>(c.line));
    EXPECT_EQ(outcome.error.column, static_cast<uint32_t>(c.column));
  }
}

TEST(ExpressionParser, NestingBeyondTheLimitIsRefusedAtTheTokenThatPassesIt) {
  for (const char* open : {"(", "-(", "NOT (", "UPPER(", "a LIKE ("}) {
    SCOPED_TRACE(open);
    const std::string unit = open;
    std::string fits, deep;
    // For each opener, kMaxExpressionNesting - 1 levels around "1" must parse.
    for (int i = 0; i < kMaxExpressionNesting - 1; ++i) fits += unit;
    fits += "1";
    for (int i = 0; i < kMaxExpressionNesting - 1; ++i) fits += ")";
    EXPECT_EQ(Parse(fits).error.code, 0) << Parse(fits).error.message;
    for (int i = 0; i < 100000; ++i) deep += unit;
    const TParseOutcome outcome = Parse(deep);
    EXPECT_TRUE(outcome.error.message.starts_with("Invalid expression ")) << outcome.error.message;
    // 100000 unclosed openers must fail with an error column within the first
    // kMaxExpressionNesting + 1 units, so the refusal comes near the limit rather than at the end
    // of the text.
    EXPECT_LE(outcome.error.column, static_cast<uint32_t>(unit.size() * (kMaxExpressionNesting + 1)));
  }
}

// AND and OR join 100000 comparisons, while the other joiners join 100000 names, so the text is
// rebuilt for them.
TEST(ExpressionParser, LongChainsParseWithoutNesting) {
  for (const char* joiner : {" AND ", " OR ", " + ", " * ", " || "}) {
    std::string text = "a = 1";
    for (int i = 1; i < 100000; ++i) text += std::string(joiner) + "a = 1";
    if (std::string(joiner) != " AND " && std::string(joiner) != " OR ") {
      text = "a";
      for (int i = 1; i < 100000; ++i) text += std::string(joiner) + "a";
    }
    TExpressionParser parser;
    parser.SetText(text, 1, 1);
    parser.NextToken();
    TExpTreePtr tree = parser.ParseExpression(kFilterParseFlags);
    EXPECT_EQ(parser.TokenKind(), kTokenEnd);
    // The copy must match the tree, and printing it must give text of the source's length.
    TExpTreePtr copy(CopyExpression(tree.get()));
    EXPECT_TRUE(SameExpression(tree.get(), copy.get()));
    EXPECT_EQ(ExpressionToSQLText(copy.get()).size(), text.size());
  }
}

// ----- Sub-queries and parameters through the SQL seams -----

class TFakeQuery : public TParsedQuery {
 public:
  // parser_ refers to the pointer itself, so the query reaches whatever parser the pointer holds
  // when Parse runs.
  explicit TFakeQuery(TExpressionParser*& parser, bool fail) : parser_(parser), fail_(fail) {}
  void AddSubQuery(std::unique_ptr<TParsedQuery> sub_query) override { sub_queries.push_back(std::move(sub_query)); }
  // Records the enclosing query and the parser's current query at entry, so the test can see which
  // query the parser made current. Tokens are consumed up to ")" or the end, so the parser resumes
  // at the closing parenthesis. With fail_, it raises through the parser, so the message names
  // FROM.
  void Parse(TParsedQuery* enclosing) override {
    enclosing_seen = enclosing;
    current_seen = parser_->current_query;
    // A stand-in for the SELECT parser: every token up to the ")".
    parser_->NoteStatementStart();
    while (!parser_->IsTokenKind(')') && !parser_->IsTokenKind(kTokenEnd)) parser_->NextToken();
    text_ = parser_->StatementTextSinceStart();
    if (fail_) parser_->ExpectedError("FROM");
  }
  std::string StatementText() const override { return text_; }

  // Sub-queries added under this query; the test reads the first to check the flags the parser
  // sets on it.
  std::vector<std::unique_ptr<TParsedQuery>> sub_queries;
  TParsedQuery* enclosing_seen = nullptr;
  TParsedQuery* current_seen = nullptr;

 private:
  TExpressionParser*& parser_;
  bool fail_;
  std::string text_;
};

// Hands out fake queries that share the parser pointer, and collects parameter nodes in the order
// they are added; RemoveParameter erases every copy of a pointer.
class TFakeStatement : public TExpressionOwner {
 public:
  std::unique_ptr<TParsedQuery> CreateQuery() override {
    return std::make_unique<TFakeQuery>(parser, fail_sub_queries);
  }
  void AddParameter(TExpToken* node) override { parameters.push_back(node); }
  void RemoveParameter(TExpToken* node) override { std::erase(parameters, node); }

  TExpressionParser* parser = nullptr;
  bool fail_sub_queries = false;
  std::vector<TExpToken*> parameters;
};

// A parser built with the statement as owner sends sub-queries to CreateQuery and parameters to
// AddParameter; main_query is made current before parsing.
TEST(ExpressionParser, InSelectGoesThroughTheQuerySeamAndRestoresTheCurrentQuery) {
  TFakeStatement statement;
  TExpressionParser parser(&statement);
  statement.parser = &parser;
  parser.error_code = VORLEK_SQLPARSE;
  parser.context = std::string(kSQLStatementContext);
  TFakeQuery main_query(statement.parser, false);
  parser.current_query = &main_query;

  parser.SetText("x NOT IN (SELECT a FROM t) AND y = ?", 1, 1);
  parser.NextToken();
  TExpTreePtr tree = parser.ParseExpression(kAll);
  // The sub-query stands in the tree as a column node whose text is its statement text and whose
  // column name is empty. NOT IN over a sub-query has code 37, where a value list gives 36.
  EXPECT_EQ(Dump(tree.get()),
            "2.10 'AND' t4 (4.37 'NOT IN' t4 (5.0 'x' c=x, 5.0 'SELECT a FROM t' c=), 2.3 '=' t4 (5.0 'y' c=y, 6.0 '?'))");
  EXPECT_EQ(parser.current_query, &main_query);
  ASSERT_EQ(main_query.sub_queries.size(), 1u);
  auto* sub = static_cast<TFakeQuery*>(main_query.sub_queries[0].get());
  EXPECT_EQ(sub->sub_query_flag, 1);
  EXPECT_EQ(sub->sub_query_kind, kSubQueryKindIn);
  EXPECT_EQ(sub->enclosing_seen, &main_query);
  // current_seen equal to sub shows that the parser made the new sub-query current during its
  // parse; the check above shows the main query put back afterwards.
  EXPECT_EQ(sub->current_seen, sub);
  // The sub-query node is the second child of NOT IN and points to the sub-query, while NOT IN
  // itself stays with the main query.
  const TExpToken* holder = tree->left->GetChild(1);
  EXPECT_EQ(holder->query, sub);
  EXPECT_EQ(tree->left->query, &main_query);
  ASSERT_EQ(statement.parameters.size(), 1u);
  EXPECT_EQ(statement.parameters[0], tree->right->right);

  // A failed parse takes back the parameters it added: their nodes are gone.
  parser.SetText("a = ? AND b = ? +", 1, 1);
  parser.NextToken();
  EXPECT_EQ(RaisedBy([&] { parser.ParseExpression(kAll); }).message, "Missing expression in SQL statement");
  // Two "?" were added before the trailing "+" failed; both are taken back, leaving only the
  // parameter from the first tree.
  ASSERT_EQ(statement.parameters.size(), 1u);
  EXPECT_EQ(statement.parameters[0], tree->right->right);
  parser.SetText("?, ?", 1, 1);
  parser.NextToken();
  // Parameters parsed through ParsePrimary stay registered: two more make three.
  TExpTreePtr first = parser.ParsePrimary(kAll);
  parser.ExpectKind(',');
  TExpTreePtr second = parser.ParsePrimary(kAll);
  EXPECT_EQ(statement.parameters.size(), 3u);

  // A failing sub-query parse puts the current query back.
  statement.fail_sub_queries = true;
  parser.SetText("x IN (SELECT a", 1, 1);
  parser.NextToken();
  const TEngineErrorContext error = RaisedBy([&] { parser.ParseExpression(kAll); });
  // The fake raises while the current token is the end of the text, and the message reads Missing
  // FROM.
  EXPECT_EQ(error.message, "Missing FROM in SQL statement");
  EXPECT_EQ(parser.current_query, &main_query);

  // Without the sub-query flag: refused at SELECT.
  parser.SetText("x IN (SELECT a FROM t)", 1, 1);
  parser.NextToken();
  // Clearing kParseSubQueries refuses SELECT at its own token.
  EXPECT_EQ(RaisedBy([&] { parser.ParseExpression(kAll & ~kParseSubQueries); }).message,
            "Invalid expression SELECT found in SQL statement");
}

// ----- Custom functions through the engine -----

void RegisterTestFunctions(void*, TFunctionTable& table, uint16_t) {
  // Fills the table passed in by the engine hook. Each function gets a result type and subtype and
  // the given number of integer parameters: Twice takes one, Now2 none and Label two.
  auto add = [&](const char* name, uint8_t type, uint8_t subtype, size_t params) {
    auto definition = std::make_unique<TFunctionDefinition>();
    definition->name = name;
    definition->result_type = type;
    definition->result_subtype = subtype;
    definition->params.resize(params, TFunctionParamType{kFieldTypeInteger, 0});
    table.push_back(std::move(definition));
  };
  add("Twice", kFieldTypeInteger, 0, 1);
  add("Now2", kFieldTypeTimestamp, 0, 0);
  add("Label", kFieldTypeString, 0, 2);
}

// The engine must be started with the hook and set as the global engine before parsing, and the
// global is cleared before Stop. Custom calls dump with code 98 and their declared result type,
// and names match regardless of case, as twice and NOW2 show. Too few arguments stop where "," is
// expected, and too many where ")" is expected. An unknown name such as Thrice parses as a column.
TEST(ExpressionParser, CustomFunctionsTakeTheirDeclaredShape) {
  TDataEngine engine;
  engine.SetFunctionsHook({&RegisterTestFunctions, nullptr});
  engine.Start("vorlek.lck");
  SetGlobalEngine(&engine);
  struct Case {
    const char* text;
    const char* tree;
    const char* message;
  } cases[] = {
      {"twice(a + 1) > 2", "2.5 '>' t4 (8.98 'twice' t6 (2.17 '+' (5.0 'a' c=a, 6.0 '1' t6)), 6.0 '2' t6)", nullptr},
      {"NOW2()", "8.98 'NOW2' t11", nullptr},
      {"Label(a, 'b')", "8.98 'Label' t1 (5.0 'a' c=a, 6.0 ''b'' t1)", nullptr},
      {"Label(a)", nullptr, "Expected , but instead found ) in filter expression"},
      {"Twice(1, 2)", nullptr, "Expected ) but instead found , in filter expression"},
      {"Twice 1", nullptr, "Expected ( but instead found 1 in filter expression"},
      {"Thrice(1)", "5.0 'Thrice' c=Thrice", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TParseOutcome outcome = Parse(c.text);
    if (c.tree != nullptr) {
      EXPECT_EQ(outcome.tree, c.tree) << outcome.error.message;
    } else {
      EXPECT_EQ(outcome.error.message, c.message);
    }
  }
  TExpressionParser parser;
  parser.SetText("Label(a, 'b')", 1, 1);
  parser.NextToken();
  TExpTreePtr call = parser.ParseExpression(kFilterParseFlags);
  // A string result takes kDefaultStringSize, and the call node has no column name.
  EXPECT_EQ(call->data_size, kDefaultStringSize);
  EXPECT_EQ(call->column_name, "");
  SetGlobalEngine(nullptr);
  engine.Stop();
}

// With the last argument true, an unknown type name returns false and the token stays where it
// was. VARCHAR(20) sets data_type and two child slots, the first empty and the second the size,
// and leaves the token after the type.
TEST(ExpressionParser, ParseDataTypeQuietLeavesTheTokenAlone) {
  TExpressionParser parser;
  parser.SetText("TEXT", 1, 1);
  parser.NextToken();
  TExpToken node;
  EXPECT_FALSE(parser.ParseDataType(node, kAll, true));
  EXPECT_EQ(parser.CurrentTokenText(), "TEXT");
  parser.SetText("VARCHAR(20) x", 1, 1);
  parser.NextToken();
  TExpToken declared;
  EXPECT_TRUE(parser.ParseDataType(declared, kAll, true));
  EXPECT_EQ(declared.data_type, kFieldTypeString);
  ASSERT_EQ(declared.ChildCount(), 2u);
  EXPECT_EQ(declared.GetChild(0), nullptr);
  EXPECT_EQ(declared.GetChild(1)->text, "20");
  EXPECT_EQ(parser.CurrentTokenText(), "x");
  // The size child is freed here by the test.
  TExpToken* size = declared.GetChild(1);
  FreeExpression(size);
}

}  // namespace
}  // namespace vorlek
