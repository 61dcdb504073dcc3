/*
 * A fixed list of SQL statement texts, one per element, spanning queries, data changes,
 * transactions, table definitions and table maintenance over the tables t and u that the SQL tests
 * build, plus a table n that some of the statements create.
 */
#pragma once
// Statement texts that cover both SQL grammars (queries and data changes,
// definitions and maintenance), over the two tables the SQL tests build:
// t (a, b, name, amount, notes) and u (a, c).
#include <array>
#include <string_view>

namespace vorlek::testing {

// The declared size must match the number of entries, which is 40 now. A longer list fails to
// compile, while a shorter one quietly pads the end with empty views. Adjacent string literals
// join into one element, so a statement split over several lines still counts once. A comma left
// out between two statements merges them and leaves an empty element at the end. The INSERT with
// two "?" markers needs two parameters bound before it runs.
inline constexpr std::array<std::string_view, 40> kGrammarStatements = {
    "SELECT a, b FROM t",
    "SELECT @@IDENTITY",
    "SELECT ALL DISTINCT * FROM t",
    "SELECT x.a AS first, b second FROM t AS x",
    "SELECT a INTO target FROM t",
    "SELECT a FROM ((t JOIN u ON t.a = u.a))",
    "SELECT t.a FROM t, u x WHERE t.a = x.a",
    "SELECT t.a FROM t INNER JOIN u ON t.a = u.a LEFT OUTER JOIN u v ON v.a = t.a RIGHT JOIN u w ON w.a = t.a",
    "SELECT a, COUNT(*) FROM t GROUP BY a, 1 HAVING COUNT(*) > 1 ORDER BY a DESC, 2 ASC NOCASE TOP 10",
    "SELECT a FROM t WHERE a IN (SELECT a FROM u WHERE c LIKE 'x%')",
    "SELECT a FROM t UNION SELECT a FROM u INTERSECT ALL SELECT a FROM u EXCEPT (SELECT a FROM u) ORDER BY 1",
    "SELECT SUM(amount), AVG(a + 1), MAX(a) + MIN(a) FROM t",
    "SELECT name, name, a AS RecordID FROM t WHERE b || 'x' = 'yx' AND a BETWEEN 1 AND 3",
    "SELECT CAST(a AS CHAR(20)), UPPER(b), CASE WHEN a > 1 THEN 'x' ELSE 'y' END FROM t",
    "INSERT INTO t (a, b) VALUES (?, ?)",
    "INSERT INTO t SELECT * FROM t COMMIT INTERVAL 100 FLUSH",
    "UPDATE t SET a = a + 1, b = 'x' WHERE a > 2 COMMIT FLUSH NOJOINOPTIMIZE",
    "UPDATE t x SET a = u.a FROM t x, u WHERE x.a = u.a",
    "DELETE FROM t WHERE a = 1 JOINOPTIMIZECOSTS",
    "START TRANSACTION WITH t, u",
    "ROLLBACK WORK",
    "COMMIT WORK FLUSH",
    "CREATE TABLE n (a INTEGER DESCRIPTION 'key' NOT NULL DEFAULT -5 MIN 0 MAXIMUM 100 CHARCASE UPPER COMPRESS 3, "
    "b VARCHAR(30) NULLABLE, PRIMARY KEY (a DESC) COMPRESS FULL DESCRIPTION 'tbl' INDEX PAGE SIZE 8192 "
    "BLOB BLOCK SIZE 1024 ENCRYPTED WITH 'pw' USER MINOR VERSION 3 USER MAJOR VERSION 2 LAST AUTOINC 7)",
    "CREATE TABLE n (a INTEGER UNIQUE, b INTEGER PRIMARY KEY)",
    "CREATE TABLE n (d DATE DEFAULT CURRENT_DATE, m MEMO, x DECIMAL(10, 2), TEXT INDEX (m) STOP WORDS 'a the' "
    "SPACE CHARS '-' INCLUDE CHARS '#' LOCALE CODE 0)",
    "ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS z INTEGER AT 1 NOT NULL, REDEFINE a b2 VARCHAR(30), "
    "REDEFINE name DESCRIPTION 'x', DROP COLUMN IF EXISTS amount, DROP PRIMARY KEY, ADD PRIMARY KEY (b2) NOBACKUP",
    "CREATE UNIQUE NOCASE INDEX IF NOT EXISTS ix ON t (b, a DESC) COMPRESS DUPBYTE",
    "DROP INDEX t.ix",
    "EMPTY TABLE IF EXISTS t",
    "OPTIMIZE TABLE t ON ix NOBACKUP",
    "EXPORT TABLE t EXCLUSIVE TO \"out.csv\" DELIMITER ';' WITH HEADERS COLUMNS (a, b) DATE 'dd.mm.yyyy' "
    "TIME 'hh:mm' DECIMAL ','",
    "IMPORT TABLE t FROM [in.csv]",
    "VERIFY TABLE t",
    "REPAIR TABLE t FORCEINDEXREBUILD",
    "UPGRADE TABLE t",
    "DROP TABLE IF EXISTS n",
    "RENAME TABLE n TO other",
    "SELECT a FROM t WHERE a IN (SELECT a FROM u WHERE a IN (SELECT a FROM u))",
    "SELECT t.* FROM t JOIN u ON t.a = u.a WHERE t.a IN (1, 2, 3) AND u.c IS NOT NULL",
    "SELECT COUNT(*), MAX(a) FROM t",
};

}  // namespace vorlek::testing
