// Every parse and verification message with its exact text, the statement
// context, and the line and column of the offending token.
#include <string>
#include <vector>

#include "engine/sql/tests/sql_test_fixture.h"

namespace vorlek::sql_test {
namespace {

// One expected refusal: the statement text, the whole message the error must carry, and the line
// and column of the offending token. first_line and first_column say where the statement starts in
// a larger text and go to Prepare. With the default 1, 1, positions count from the statement's own
// start.
struct TMessageCase {
  std::string sql;
  std::string message;
  uint32_t line;
  uint32_t column;
  // A statement placed at 3, 10 shifts line numbers by 2, and shifts columns by 9 only on its
  // first line. So in "SELECT a FROM t x y" the y at column 19 is reported at 3, 28. In "SELECT
  // a\n  FROM t x y" the y is on the statement's second line and is reported at 4, 12, unshifted.
  int32_t first_line = 1;
  int32_t first_column = 1;
};

// Joins count copies of item, with separator between neighbours and none before the first or after
// the last; a count of 0 gives an empty string. For example, Repeated("a", 3, ", ") gives "a, a,
// a". Each "a, " takes 3 characters, so the k-th copy after a 25-character prefix sits at column
// 26 + (k - 1) * 3.
std::string Repeated(const std::string& item, int count, const std::string& separator) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i > 0 ? separator : "") + item;
  return text;
}

// Builds an IN chain with depth sub-queries nested below the outer one's sub-query, ending in the
// literal 1. The outer prefix and each nested "SELECT a FROM u WHERE a IN (" are both 28
// characters long. So the nested SELECT with index k starts at column 29 + 28 * k, which is where
// the case with depth kMaxQueryNesting + 1 expects the refusal.
std::string NestedInSelects(int depth) {
  std::string sql = "SELECT a FROM t WHERE a IN (";
  // With depth 2 this gives "SELECT a FROM t WHERE a IN (SELECT a FROM u WHERE a IN (SELECT a FROM
  // u WHERE a IN (1)))".
  for (int i = 0; i < depth; ++i) sql += "SELECT a FROM u WHERE a IN (";
  sql += "1";
  // Writes depth + 1 closing parentheses: one for the outer IN and one for each nested level. This
  // keeps every statement balanced, so the only refusal left is the nesting depth.
  for (int i = 0; i <= depth; ++i) sql += ")";
  return sql;
}

// Built once, on first use, and shared by the test below. Columns count from 1 within a line. A
// missing name is reported one past the end of the text: "SELECT a FROM" has 13 characters, so it
// is reported at 14, and "SELECT a FROM db\\" at 18. Names in the cases refer to the fixture's
// tables. zz names no column of t or u, and c is only in u and p. notes is t's memo BLOB, and p
// already has a primary key on a, so ADD PRIMARY KEY on p is refused where it would pass on u.
const std::vector<TMessageCase>& MessageCases() {
  // The ORDER BY case needs 128 copies, because the answer table's key also holds the RecordID, so
  // only 127 are allowed. The GROUP BY case needs 129 copies, because 128 are allowed. Each case
  // expects the refusal at the first column past the limit.
  static const std::vector<TMessageCase> cases = {
      // ----- Statement parser -----
      {"SELEC a FROM t",
       "Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, "
       "VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT but instead found SELEC in SQL statement",
       1, 1},
      {"CREATE TABL t (a INTEGER)", "Expected TABLE, INDEX, UNIQUE, or NOCASE but instead found TABL in SQL statement",
       1, 8},
      {"DROP VIEW v", "Expected TABLE or INDEX but instead found VIEW in SQL statement", 1, 6},
      {"ALTER t ADD a INTEGER", "Expected TABLE but instead found t in SQL statement", 1, 7},
      {"START WORK", "Expected TRANSACTION but instead found WORK in SQL statement", 1, 7},
      {"( INSERT INTO t VALUES (1)", "Expected SELECT but instead found INSERT in SQL statement", 1, 3},
      {"SELECT a FROM t x y", "Expected end of statement but instead found y in SELECT SQL statement", 1, 19},
      {"select   distinct a FROM t x y",
       "Expected end of statement but instead found y in SELECT SQL statement", 1, 30},
      {"SELECT a FROM", "Missing table name in SELECT SQL statement", 1, 14},
      {"SELECT a FROM db\\", "Missing table name in SELECT SQL statement", 1, 18},
      {"SELECT a FROM t AS 'x'", "Expected table correlation name but instead found 'x' in SELECT SQL statement", 1,
       20},
      {"SELECT a FROM t, t", "Duplicate table or table correlation name t in SELECT SQL statement", 1, 15},
      {"SELECT a FROM t WHERE a IN (SELECT a INTO x FROM u)", "Invalid expression INTO found in SELECT SQL statement",
       1, 38},
      {"SELECT a FROM t JOIN u ON t.a = u.a FULL JOIN u v ON v.a = t.a",
       "Invalid expression FULL found in SELECT SQL statement", 1, 37},
      {"SELECT a FROM (t JOIN u ON t.a = u.a", "Missing ) in SELECT SQL statement", 1, 37},
      // An ON condition reads no table written after the joined one.
      {"SELECT t.a FROM t JOIN u ON t.a = p.a, p",
       "Table correlation name p in JOIN clause expression is invalid in SELECT SQL statement", 1, 35},
      // u's correlation name is t: no end word stands between them.
      {"SELECT a FROM t JOIN u t.a = u.a", "Duplicate table or table correlation name t in SELECT SQL statement", 1, 15},
      {"SELECT a FROM t ORDER BY a UNION SELECT a FROM u",
       "Expected end of statement but instead found UNION in SELECT SQL statement", 1, 28},
      {"SELECT a FROM t UNION INSERT INTO t VALUES (1)", "Expected SELECT but instead found INSERT in SELECT SQL statement",
       1, 23},
      {"SELECT a FROM t GROUP a", "Expected BY but instead found a in SELECT SQL statement", 1, 23},
      {"SELECT a FROM t GROUP BY a + 1", "Expected end of statement but instead found + in SELECT SQL statement", 1,
       28},
      {"SELECT a FROM t ORDER BY 'x'",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found 'x' in SELECT SQL "
       "statement",
       1, 26},
      {"SELECT a FROM t ORDER BY a + 1", "Expected end of statement but instead found + in SELECT SQL statement", 1, 28},
      {"SELECT a FROM t TOP x", "Expected Integer but instead found x in SELECT SQL statement", 1, 21},
      {"SELECT a FROM t TOP 99999999999", "Expected Integer but instead found 99999999999 in SELECT SQL statement", 1,
       21},
      {"SELECT a 'x' FROM t", "Expected FROM but instead found 'x' in SELECT SQL statement", 1, 10},
      {"SELECT a AS 'x' FROM t", "Expected column name but instead found 'x' in SELECT SQL statement", 1, 13},
      {"SELECT ? FROM t", "Invalid expression ? found in SELECT SQL statement", 1, 8},
      // The expression features each clause allows.
      {"SELECT a FROM t WHERE SUM(a) > 1", "Invalid expression SUM found in SELECT SQL statement", 1, 23},
      {"SELECT a FROM t GROUP BY a HAVING a IN (SELECT a FROM u)", "Invalid expression IN found in SELECT SQL statement",
       1, 37},
      {"SELECT a FROM t GROUP BY a HAVING a LIKE 'x'", "Invalid expression LIKE found in SELECT SQL statement", 1, 37},
      {"SELECT a FROM t JOIN u ON u.a IN (SELECT a FROM u)", "Invalid expression SELECT found in SELECT SQL statement",
       1, 35},
      {"UPDATE t SET a = (b LIKE 'x')", "Invalid expression LIKE found in UPDATE SQL statement", 1, 21},
      {"INSERT INTO t (a) VALUES (t.a)", "Invalid expression . found in INSERT SQL statement", 1, 28},
      {"SELECT a FROM t WHERE * = 1", "Invalid expression * found in SELECT SQL statement", 1, 23},
      {"SELECT @IDENTITY", "Expected @ but instead found IDENTITY in SELECT SQL statement", 1, 9},
      {"INSERT t VALUES (1)", "Expected INTO but instead found t in INSERT SQL statement", 1, 8},
      {"INSERT INTO t (a) (1)", "Expected VALUES or SELECT but instead found ( in INSERT SQL statement", 1, 19},
      {"INSERT INTO t VALUES (1) COMMIT NOW", "Expected INTERVAL and/or FLUSH but instead found NOW in INSERT SQL statement",
       1, 33},
      {"INSERT INTO t VALUES (1) COMMIT INTERVAL 1.5",
       "Expected Integer but instead found 1.5 in INSERT SQL statement", 1, 42},
      {"INSERT INTO t VALUES (1) COMMIT INTERVAL 3000000000",
       "Expected Integer but instead found 3000000000 in INSERT SQL statement", 1, 42},
      {"UPDATE 5 SET a = 1", "Expected table name but instead found 5 in UPDATE SQL statement", 1, 8},
      {"UPDATE t a = 1", "Expected SET but instead found = in UPDATE SQL statement", 1, 12},
      {"UPDATE t SET a 1", "Expected = but instead found 1 in UPDATE SQL statement", 1, 16},
      {"UPDATE t SET a = 1 FROM u", "Expected UPDATE table name but instead found u in UPDATE SQL statement", 1, 25},
      {"UPDATE t SET a = 1 FROM t AS x",
       "Expected UPDATE table correlation name but instead found x in UPDATE SQL statement", 1, 30},
      {"DELETE t", "Expected FROM but instead found t in DELETE SQL statement", 1, 8},
      // A sub-query's context lasts while it is read.
      {"DELETE FROM t WHERE a IN (SELECT a FROM u) x",
       "Expected end of statement but instead found x in DELETE SQL statement", 1, 44},
      {"DELETE FROM t WHERE a IN (SELECT a FROM u x y)", "Expected ) but instead found y in DELETE SQL statement", 1, 45},
      {"DELETE FROM t WHERE a IN (SELECT a FROM u WHERE)", "Expected expression but instead found ) in SELECT SQL statement", 1, 48},
      {"INSERT INTO t SELECT zz FROM u", "Expected column name but instead found zz in INSERT SQL statement", 1, 22},
      {"ROLLBACK NOW", "Expected end of statement but instead found NOW in ROLLBACK SQL statement", 1, 10},
      {NestedInSelects(kMaxQueryNesting + 1), "Invalid expression SELECT found in SELECT SQL statement", 1,
       static_cast<uint32_t>(29 + 28 * kMaxQueryNesting)},
      // A multi-line statement, and one placed at line 3, column 10 of a larger text.
      {"SELECT a\nFROM t\nWHERE a = = 1", "Expected expression but instead found = in SELECT SQL statement", 3, 11},
      {"SELECT a FROM t x y", "Expected end of statement but instead found y in SELECT SQL statement", 3, 28, 3, 10},
      {"SELECT a\n  FROM t x y", "Expected end of statement but instead found y in SELECT SQL statement", 4, 12, 3, 10},
      // ----- Definition parser -----
      {"CREATE TABLE n (a INTEGER COMPRESS 300)", "Expected Integer but instead found 300 in CREATE TABLE SQL statement",
       1, 36},
      {"CREATE TABLE n (a INTEGER CHARCASE MIXED)",
       "Expected UPPER, LOWER, or NOCHANGE but instead found MIXED in CREATE TABLE SQL statement", 1, 36},
      {"CREATE TABLE n (a INTEGER DEFAULT (1))",
       "Expected default expression but instead found ( in CREATE TABLE SQL statement", 1, 35},
      {"CREATE TABLE n (a INTEGER MIN x)", "Expected minimum expression but instead found x in CREATE TABLE SQL statement",
       1, 31},
      {"CREATE TABLE n (a INTEGER, PRIMARY KEY (a) COMPRESS ALL)",
       "Expected FULL, DUPBYTE, TRAILBYTE, or NONE but instead found ALL in CREATE TABLE SQL statement", 1, 53},
      // Out of order, DESCRIPTION ends the column and is read as the table's.
      {"CREATE TABLE n (a INTEGER NOT NULL DESCRIPTION 'x', b INTEGER)",
       "Expected ) but instead found , in CREATE TABLE SQL statement", 1, 51},
      {"CREATE TABLE n (a FOO)", "Expected SQL data type but instead found FOO in CREATE TABLE SQL statement", 1, 19},
      {"CREATE TABLE n (a VARCHAR(600))",
       "Length argument must be greater than 0 and less than or equal to 512 in CREATE TABLE SQL statement", 1, 19},
      {"CREATE TABLE n (a INTEGER) INDEX PAGE SIZE 99999999999",
       "Expected end of statement but instead found INDEX in CREATE TABLE SQL statement", 1, 28},
      {"CREATE TABLE n (a INTEGER INDEX PAGE SIZE 99999999999)",
       "Expected Integer but instead found 99999999999 in CREATE TABLE SQL statement", 1, 43},
      {"CREATE TABLE n (a INTEGER USER VERSION 1)",
       "Expected MAJOR or MINOR but instead found VERSION in CREATE TABLE SQL statement", 1, 32},
      {"CREATE TABLE n (a INTEGER USER MAJOR VERSION 70000)",
       "Expected Integer but instead found 70000 in CREATE TABLE SQL statement", 1, 46},
      {"CREATE TABLE n (a INTEGER ENCRYPTED WITH pw)", "Expected String but instead found pw in CREATE TABLE SQL statement",
       1, 42},
      {"CREATE TABLE n (a INTEGER LOCALE CODE 123456)",
       "Expected locale code but instead found 123456 in CREATE TABLE SQL statement", 1, 39},
      {"CREATE TABLE n (a INTEGER LOCALE Klingon)",
       "Expected locale constant but instead found Klingon in CREATE TABLE SQL statement", 1, 34},
      {"CREATE TABLE n (a INTEGER LAST AUTOINC -1)", "Expected Integer but instead found - in CREATE TABLE SQL statement",
       1, 40},
      {"ALTER TABLE t ADD z INTEGER AT 70000", "Expected Integer but instead found 70000 in ALTER TABLE SQL statement", 1,
       32},
      {"CREATE INDEX ON t (a)", "Expected ON but instead found t in CREATE INDEX SQL statement", 1, 17},
      {"CREATE INDEX (a) ON t", "Expected index name but instead found ( in CREATE INDEX SQL statement", 1, 14},
      {"CREATE UNIQUE ix ON t (a)", "Expected INDEX but instead found ix in CREATE UNIQUE SQL statement", 1, 15},
      {"DROP INDEX t.", "Missing index name in DROP INDEX SQL statement", 1, 14},
      {"OPTIMIZE TABLE t ON", "Missing index name in OPTIMIZE TABLE SQL statement", 1, 20},
      {"EXPORT TABLE t TO 'x.csv'", "Expected file name but instead found 'x.csv' in EXPORT TABLE SQL statement", 1, 19},
      {"EXPORT TABLE t TO x DATE 5", "Expected date format string but instead found 5 in EXPORT TABLE SQL statement", 1,
       26},
      {"EXPORT TABLE t TO x TIME 5", "Expected time format string but instead found 5 in EXPORT TABLE SQL statement", 1,
       26},
      {"EXPORT TABLE t TO x COLUMNS (1)", "Expected column name but instead found 1 in EXPORT TABLE SQL statement", 1, 30},
      {"RENAME TABLE t other", "Expected TO but instead found other in RENAME TABLE SQL statement", 1, 16},
      // ----- Verification -----
      {"SELECT COUNT(*), a FROM t",
       "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing in SELECT SQL statement", 1, 8},
      {"SELECT SUM(MAX(a)) FROM t", "Invalid nesting of aggregate functions in SELECT SQL statement", 1, 12},
      {"SELECT a + SUM(b) FROM t", "Invalid use of non-aggregated column in expression in SELECT SQL statement", 1, 8},
      {"SELECT NULL FROM t", "Invalid column expression in SELECT SQL statement", 1, 8},
      {"SELECT t.* AS x FROM t", "Invalid use of column correlation name x in SELECT SQL statement", 1, 15},
      {"SELECT v.* FROM t", "Expected column name but instead found v.* in SELECT SQL statement", 1, 8},
      {"SELECT zz FROM t", "Expected column name but instead found zz in SELECT SQL statement", 1, 8},
      {"SELECT a FROM t HAVING a > 1",
       "A GROUP BY clause must exist in order to use the HAVING clause in SELECT SQL statement", 1, 28},
      {"SELECT a FROM t WHERE a IN (SELECT a, c FROM u)",
       "The number of columns in an IN sub-query cannot be more than 1 in SELECT SQL statement", 1, 39},
      {"SELECT a FROM t UNION SELECT a, c FROM u",
       "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must match in SELECT SQL "
       "statement",
       1, 30},
      {"SELECT notes FROM t UNION SELECT notes FROM t",
       "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on queries containing BLOB "
       "columns in SELECT SQL statement",
       1, 8},
      {"SELECT a FROM t ORDER BY 0", "Expected column number but instead found 0 in SELECT SQL statement", 1, 26},
      {"SELECT a FROM t ORDER BY 2", "Expected column number but instead found 2 in SELECT SQL statement", 1, 26},
      {"SELECT a FROM t ORDER BY c", "Expected column name but instead found c in SELECT SQL statement", 1, 26},
      {"SELECT notes FROM t ORDER BY 1", "Invalid ORDER BY BLOB column number in SELECT SQL statement", 1, 30},
      {"SELECT notes FROM t GROUP BY notes", "Invalid GROUP BY BLOB column name in SELECT SQL statement", 1, 30},
      {"SELECT DISTINCT notes FROM t", "Invalid DISTINCT BLOB column in SELECT SQL statement", 1, 17},
      {"SELECT a FROM t UNION SELECT c FROM u",
       "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but "
       "instead found c in SELECT SQL statement",
       1, 30},
      {"SELECT notes FROM t ORDER BY notes", "Invalid ORDER BY BLOB column name in SELECT SQL statement", 1, 30},
      {"SELECT notes FROM t GROUP BY 1", "Invalid GROUP BY BLOB column number in SELECT SQL statement", 1, 30},
      {"ALTER TABLE p ADD PRIMARY KEY (c)",
       "Cannot REDEFINE an existing primary index using the ADD keyword in ALTER TABLE SQL statement", 1, 15},
      {"ALTER TABLE p ADD z INTEGER PRIMARY KEY",
       "Cannot REDEFINE an existing primary index using the ADD keyword in ALTER TABLE SQL statement", 1, 29},
      {"INSERT INTO t (a, b) VALUES (1)",
       "The number of columns must match match the number of values in INSERT SQL statement", 1, 19},
      {"INSERT INTO t (a) VALUES (1, 2)",
       "The number of columns must match match the number of values in INSERT SQL statement", 1, 16},
      {"INSERT INTO t (a) VALUES (b)", "Expected column name but instead found b in INSERT SQL statement", 1, 27},
      {"UPDATE t SET u.a = 1 FROM t, u",
       "Only columns from the table being updated can be assigned a value in UPDATE SQL statement", 1, 14},
      {"ALTER TABLE t ADD a INTEGER", "Duplicate a column not allowed in ALTER TABLE SQL statement", 1, 19},
      {"ALTER TABLE t DROP zz", "Expected column name but instead found zz in ALTER TABLE SQL statement", 1, 20},
      {"CREATE TABLE n (a INTEGER, PRIMARY KEY (zz))",
       "Expected column name but instead found zz in CREATE TABLE SQL statement", 1, 41},
      {"CREATE INDEX ix ON t (zz)", "Expected column name but instead found zz in CREATE INDEX SQL statement", 1, 23},
      // Keys of the answer table: 127 ORDER BY columns beside the RecordID, 128 GROUP BY columns.
      {"SELECT a FROM t ORDER BY " + Repeated("a", 128, ", "),
       "Maximum number of ORDER BY columns (127) exceeded in SELECT SQL statement", 1, 26 + 127 * 3},
      {"SELECT a FROM t GROUP BY " + Repeated("a", 129, ", "),
       "Maximum number of GROUP BY columns (128) exceeded in SELECT SQL statement", 1, 26 + 128 * 3},
  };
  return cases;
}

// Every case must fail in Prepare with VORLEK_SQLPARSE and carry its exact message and position.
// The error must also name the database by the directory's display name. A failure's trace shows
// the statement text through SCOPED_TRACE.
TEST(StatementMessages, EveryMessageWithItsPosition) {
  // One fixture serves all cases; nothing here writes to the tables, and each case only prepares.
  TSQLTestDatabase database;
  for (const TMessageCase& c : MessageCases()) {
    SCOPED_TRACE(c.sql);
    // A new statement for each case, so each Prepare starts on a statement that no earlier case
    // has made fail.
    TQueryStatement statement(database.Directory());
    // The placement is passed through even for cases left at the default 1, 1. RaisedBy hands back
    // the context of the engine error the call raises, and its code is 0 when nothing is raised,
    // as the test below relies on.
    const TEngineErrorContext error = RaisedBy([&] { statement.Prepare(c.sql, c.first_line, c.first_column); });
    EXPECT_EQ(error.code, VORLEK_SQLPARSE);
    // The whole message is compared, not a part of it. So a change to any word, or to the name of
    // the statement context (SELECT, CREATE TABLE, and so on), breaks the matching case.
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
    // The context reports the database by the directory's display name. For this fixture that is
    // the name of its in-memory database.
    EXPECT_EQ(error.database, database.Directory().GetDisplayName());
  }
}

// Each statement here must prepare with no error, and each sits next to a refused case above. With
// ALL, a UNION of BLOB columns passes. p's primary key can be replaced by REDEFINE, or by DROP
// followed by ADD in one statement. u has no primary key, so ADD is allowed there. Aggregates with
// no plain column need no GROUP BY. IF EXISTS on a missing table is not refused while the
// statement is prepared.
TEST(StatementMessages, WhatVerifies) {
  TSQLTestDatabase database;
  for (const char* sql : {"SELECT notes FROM t UNION ALL SELECT notes FROM t", "ALTER TABLE p REDEFINE PRIMARY KEY (c)",
                          "ALTER TABLE p DROP PRIMARY KEY, ADD PRIMARY KEY (c)", "ALTER TABLE u ADD PRIMARY KEY (c)",
                          "SELECT COUNT(*), MAX(a) FROM t", "ALTER TABLE IF EXISTS missing ADD z INTEGER"}) {
    SCOPED_TRACE(sql);
    // A new statement for each text, as in the test above.
    TQueryStatement statement(database.Directory());
    const TEngineErrorContext error = RaisedBy([&] { statement.Prepare(sql); });
    // Error code 0 means Prepare raised nothing. The message is streamed so that an unexpected
    // refusal shows its text.
    EXPECT_EQ(error.code, 0) << error.message;
  }
}

// One definition declaring two primary keys, one on column b and one in the table constraint on a,
// is refused with VORLEK_PRIMARYKEYREDEFINE rather than VORLEK_SQLPARSE. UNIQUE on a does not
// count as a primary key here, so the clash is only between those two.
TEST(StatementMessages, SecondPrimaryKeyIsRefused) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  // n does not exist in the database, so this refusal comes from reading the definition alone.
  const TEngineErrorContext error =
      RaisedBy([&] { statement.Prepare("CREATE TABLE n (a INTEGER UNIQUE, b INTEGER PRIMARY KEY, PRIMARY KEY (a))"); });
  EXPECT_EQ(error.code, VORLEK_PRIMARYKEYREDEFINE);
  // The error names the table being defined, n, even though no such table exists yet.
  EXPECT_EQ(error.table, "n");
}

}  // namespace
}  // namespace vorlek::sql_test
