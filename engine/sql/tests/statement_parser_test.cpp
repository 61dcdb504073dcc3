// Every form of both grammars and the fields it sets, parsed into a fresh
// query of a statement handle.
#include <functional>
#include <string>
#include <vector>

#include "engine/lib/locale_services.h"
#include "engine/sql/tests/sql_test_fixture.h"

namespace vorlek::sql_test {
namespace {

struct TParseCase {
  const char* sql;
  uint8_t kind;
  std::function<void(const TDataQuery&)> check;
};

const std::vector<TParseCase>& ParseCases() {
  static const std::vector<TParseCase> cases = {
      {"SELECT a, b FROM t", kStatementSelect,
       [](const TDataQuery& q) {
         // An ASSERT inside a case lambda returns only from that lambda, so a failed size check
         // ends that case's checks and the loop goes on to the next statement.
         ASSERT_EQ(q.result_fields.size(), 2u);
         EXPECT_EQ(q.result_fields[0]->name, "a");
         // Without an alias, the result name is the field name itself.
         EXPECT_EQ(q.result_fields[0]->result_name, "a");
         EXPECT_EQ(q.result_fields[1]->name, "b");
         ASSERT_EQ(q.source_tables.size(), 1u);
         EXPECT_EQ(q.source_tables[0]->table_name, "t");
         // Without an alias, the correlation name is the table name.
         EXPECT_EQ(q.source_tables[0]->correlation_name, "t");
         // The query keeps the statement text exactly as given.
         EXPECT_EQ(q.statement_text, "SELECT a, b FROM t");
       }},
      {"SELECT a FROM t;", kStatementSelect, [](const TDataQuery& q) { EXPECT_EQ(q.result_fields.size(), 1u); }},
      {"SELECT @@IDENTITY", kStatementSelect, [](const TDataQuery& q) { EXPECT_EQ(q.select_identity, 1); }},
      {"SELECT ALL DISTINCT * FROM t", kStatementSelect,
       [](const TDataQuery& q) {
         // ALL and DISTINCT may both appear; the later DISTINCT is what sets the flag.
         EXPECT_EQ(q.distinct, 1);
         EXPECT_EQ(q.select_star, 1);
       }},
      {"SELECT x.a AS first, b second FROM t AS x", kStatementSelect,
       [](const TDataQuery& q) {
         // The qualifier of x.a goes to the field's table_name, and AS first replaces the default
         // result name, so name_is_default drops to 0.
         EXPECT_EQ(q.result_fields[0]->table_name, "x");
         EXPECT_EQ(q.result_fields[0]->result_name, "first");
         EXPECT_EQ(q.result_fields[0]->name_is_default, 0);
         // The alias also takes effect without AS, written directly after the field.
         EXPECT_EQ(q.result_fields[1]->result_name, "second");
         EXPECT_EQ(q.source_tables[0]->correlation_name, "x");
       }},
      {"SELECT a INTO \"target\" FROM t", kStatementSelect,
       [](const TDataQuery& q) {
         // The quotes around the INTO target are stripped, and a SELECT INTO asks for no live
         // result.
         EXPECT_EQ(q.table_name, "target");
         EXPECT_EQ(q.request_live, 0);
       }},
      {"SELECT a FROM ((t JOIN u ON t.a = u.a))", kStatementSelect,
       [](const TDataQuery& q) {
         // Doubled parentheses around a join still yield both tables and the join flag.
         EXPECT_EQ(q.source_tables.size(), 2u);
         EXPECT_EQ(q.has_joins, 1);
       }},
      {"SELECT t.a FROM t, u x WHERE t.a = x.a", kStatementSelect,
       [](const TDataQuery& q) {
         // A comma list of tables counts as a join, and table positions start at 1, so the second
         // table has position 2.
         EXPECT_EQ(q.has_joins, 1);
         EXPECT_EQ(q.has_where, 1);
         // The correlation name written after u is kept, just as AS would keep it.
         EXPECT_EQ(q.source_tables[1]->position, 2);
         EXPECT_EQ(q.source_tables[1]->correlation_name, "x");
       }},
      {"SELECT t.a FROM t INNER JOIN u ON t.a = u.a LEFT OUTER JOIN u v ON v.a = t.a RIGHT JOIN u w ON w.a = t.a",
       kStatementSelect,
       [](const TDataQuery& q) {
         // The join expressions keep the order of the text, each with its own kind and the table
         // it joins.
         ASSERT_EQ(q.join_expressions.size(), 3u);
         EXPECT_EQ(q.join_expressions[0]->kind, kJoinInner);
         EXPECT_EQ(q.join_expressions[1]->kind, kJoinLeftOuter);
         EXPECT_EQ(q.join_expressions[2]->kind, kJoinRightOuter);
         EXPECT_EQ(q.join_expressions[1]->table->correlation_name, "v");
       }},
      // FULL directly after a table is that table's correlation name.
      {"SELECT a FROM t FULL JOIN u ON FULL.a = u.a", kStatementSelect,
       [](const TDataQuery& q) { EXPECT_EQ(q.source_tables[0]->correlation_name, "FULL"); }},
      // JOINOPTIMIZECOSTS is no end word; NOJOINOPTIMIZE is.
      {"SELECT a FROM t JOINOPTIMIZECOSTS", kStatementSelect,
       [](const TDataQuery& q) { EXPECT_EQ(q.source_tables[0]->correlation_name, "JOINOPTIMIZECOSTS"); }},
      {"SELECT a FROM t NOJOINOPTIMIZE JOINOPTIMIZECOSTS", kStatementSelect,
       [](const TDataQuery& q) {
         // The two optimizer words are independent flags and may both be given.
         EXPECT_EQ(q.no_join_optimize, 1);
         EXPECT_EQ(q.join_optimize_costs, 1);
       }},
      {"SELECT a, COUNT(*) FROM t GROUP BY a, 1 HAVING COUNT(*) > 1 ORDER BY a DESC, 2 ASC NOCASE TOP 10",
       kStatementSelect,
       [](const TDataQuery& q) {
         // GROUP BY mixes a field name with a column number; the number 1 is stored as
         // column_number, not as a name.
         EXPECT_EQ(q.has_group_by, 1);
         ASSERT_EQ(q.group_by_fields.size(), 2u);
         EXPECT_EQ(q.group_by_fields[0]->name, "a");
         EXPECT_EQ(q.group_by_fields[1]->column_number, 1);
         EXPECT_EQ(q.has_having, 1);
         EXPECT_EQ(q.having_given, 1);
         ASSERT_EQ(q.order_by_fields.size(), 2u);
         EXPECT_EQ(q.order_by_fields[0]->descending, 1);
         EXPECT_EQ(q.order_by_fields[1]->column_number, 2);
         // NOCASE is one flag for the whole ORDER BY list, and TOP 10 is stored as the number 10.
         EXPECT_EQ(q.order_by_no_case, 1);
         EXPECT_EQ(q.top, 10);
         // COUNT(*) in the select list marks that result field with the count aggregate.
         EXPECT_EQ(q.result_fields[1]->aggregate, kAggregateCount);
       }},
      {"SELECT a FROM t WHERE a IN (SELECT a FROM u)", kStatementSelect,
       [](const TDataQuery& q) {
         // An IN sub-query gets a generated ORDER BY on column 1, with the text "1". Its statement
         // text is the inner text without the parentheses, and it points back to the query that
         // holds it.
         ASSERT_EQ(q.sub_queries.size(), 1u);
         const TDataQuery& sub = *q.sub_queries[0];
         EXPECT_EQ(sub.SubQueryRole(), kSubQueryRoleIn);
         EXPECT_EQ(sub.has_order_by, 1);
         EXPECT_EQ(sub.order_by_generated, 1);
         ASSERT_EQ(sub.order_by_fields.size(), 1u);
         EXPECT_EQ(sub.order_by_fields[0]->column_number, 1);
         EXPECT_EQ(sub.order_by_fields[0]->text, "1");
         EXPECT_EQ(sub.statement_text, "SELECT a FROM u");
         EXPECT_EQ(sub.parent_query, &q);
       }},
      {"SELECT a FROM t UNION SELECT a FROM u INTERSECT ALL SELECT a FROM u EXCEPT DISTINCT (SELECT a FROM u) "
       "ORDER BY 1",
       kStatementSelect,
       [](const TDataQuery& q) {
         // The operands after the first go into set_queries in textual order, each with its own
         // operation; EXCEPT DISTINCT maps to plain kSetExcept.
         ASSERT_EQ(q.set_queries.size(), 3u);
         EXPECT_EQ(q.set_queries[0]->set_operation, kSetUnion);
         EXPECT_EQ(q.set_queries[1]->set_operation, kSetIntersectAll);
         EXPECT_EQ(q.set_queries[2]->set_operation, kSetExcept);
         EXPECT_EQ(q.set_queries[2]->parenthesized, 1);
         // The trailing ORDER BY belongs to the outer query, not to the last operand.
         EXPECT_EQ(q.has_order_by, 1);
         EXPECT_EQ(q.set_queries[0]->request_live, 1);
       }},
      {"(SELECT a FROM t) UNION ALL SELECT a FROM u", kStatementSelect,
       [](const TDataQuery& q) {
         // A parenthesized first operand marks the outer query itself.
         EXPECT_EQ(q.parenthesized, 1);
         ASSERT_EQ(q.set_queries.size(), 1u);
         EXPECT_EQ(q.set_queries[0]->set_operation, kSetUnionAll);
       }},
      {"INSERT INTO t (a, b) VALUES (?, ?)", kStatementInsert,
       [](const TDataQuery& q) {
         // An INSERT asks for a live result, and each ? marker becomes one parameter of the owning
         // statement: two markers, two params.
         EXPECT_EQ(q.request_live, 1);
         ASSERT_EQ(q.update_fields.size(), 2u);
         EXPECT_EQ(q.update_fields[1]->name, "b");
         ASSERT_EQ(q.update_values.size(), 2u);
         EXPECT_EQ(q.owner->Params().size(), 2u);
       }},
      {"INSERT INTO t SELECT * FROM u COMMIT INTERVAL 100 FLUSH", kStatementInsert,
       [](const TDataQuery& q) {
         // Without a column list, INSERT ... SELECT stores a single "*" field, and the SELECT
         // becomes a sub-query in the insert-select role.
         ASSERT_EQ(q.update_fields.size(), 1u);
         EXPECT_EQ(q.update_fields[0]->name, "*");
         ASSERT_EQ(q.sub_queries.size(), 1u);
         EXPECT_EQ(q.sub_queries[0]->SubQueryRole(), kSubQueryRoleInsertSelect);
         // COMMIT INTERVAL 100 sets both the interval and its given flag; FLUSH sets commit_flush.
         EXPECT_EQ(q.commit_interval, 100);
         EXPECT_EQ(q.commit_interval_given, 1);
         EXPECT_EQ(q.commit_flush, 1);
       }},
      {"INSERT INTO t (SELECT a FROM u)", kStatementInsert,
       [](const TDataQuery& q) { EXPECT_EQ(q.sub_queries.size(), 1u); }},
      {"UPDATE t SET a = a + 1, b = 'x' WHERE a > 2 COMMIT FLUSH NOJOINOPTIMIZE", kStatementUpdate,
       [](const TDataQuery& q) {
         // Each SET value keeps the text of its expression, so "a + 1" is stored as written.
         EXPECT_EQ(q.update_fields.size(), 2u);
         EXPECT_EQ(q.update_values[0]->text, "a + 1");
         EXPECT_EQ(q.commit_flush, 1);
         EXPECT_EQ(q.no_join_optimize, 1);
       }},
      {"UPDATE t x SET a = u.a FROM t x, u WHERE x.a = u.a", kStatementUpdate,
       [](const TDataQuery& q) {
         // UPDATE ... FROM lists both tables as sources, which counts as a join.
         EXPECT_EQ(q.source_tables.size(), 2u);
         EXPECT_EQ(q.has_joins, 1);
       }},
      {"DELETE FROM t WHERE a = 1 JOINOPTIMIZECOSTS", kStatementDelete,
       [](const TDataQuery& q) {
         // Optimizer words may end a DELETE just as they end a SELECT.
         EXPECT_EQ(q.has_where, 1);
         EXPECT_EQ(q.join_optimize_costs, 1);
       }},
      {"START TRANSACTION WITH t, db\\u", kStatementStartTransaction,
       [](const TDataQuery& q) {
         ASSERT_NE(q.transaction_tables, nullptr);
         EXPECT_EQ(*q.transaction_tables, (std::vector<std::string>{"t", "db\\u"}));
       }},
      {"ROLLBACK WORK", kStatementRollback, nullptr},
      {"COMMIT WORK FLUSH", kStatementCommit, [](const TDataQuery& q) { EXPECT_EQ(q.commit_flush, 1); }},
      // ----- Definitions -----
      {"CREATE TABLE IF NOT EXISTS n (a INTEGER DESCRIPTION 'key' NOT NULL DEFAULT -5 MIN 0 MAXIMUM 100 "
       "CHARCASE UPPER COMPRESS 3, b VARCHAR(30) NULLABLE, PRIMARY KEY (a DESC) COMPRESS FULL "
       "DESCRIPTION 'tbl' INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024 ENCRYPTED WITH 'pw' USER MINOR VERSION 3 "
       "USER MAJOR VERSION 2 LAST AUTOINC 7)",
       kStatementCreateTable,
       [](const TDataQuery& q) {
         // One CREATE TABLE with every column and table option; the checks below follow each
         // clause to its field.
         EXPECT_EQ(q.if_not_exists, 1);
         EXPECT_EQ(q.table_name, "n");
         ASSERT_EQ(q.create_fields.size(), 2u);
         const TCreateField& a = *q.create_fields[0];
         EXPECT_EQ(a.description, "key");
         EXPECT_EQ(a.required, 1);
         // Default, MIN and MAXIMUM are kept as source text, so -5 stays the string "-5".
         EXPECT_EQ(a.default_text, "-5");
         EXPECT_EQ(a.min_text, "0");
         EXPECT_EQ(a.max_text, "100");
         EXPECT_EQ(a.char_case, kCharacterCaseUpper);
         EXPECT_EQ(a.compression, 3);
         EXPECT_EQ(q.create_fields[1]->type.size, 30);
         // NULLABLE records that the clause was given even though the column is not required.
         EXPECT_EQ(q.create_fields[1]->required_given, 1);
         ASSERT_EQ(q.create_indexes.size(), 1u);
         EXPECT_EQ(q.create_indexes[0]->primary, 1);
         EXPECT_EQ(q.create_indexes[0]->compression, kKeyCompressionFull);
         // DESC inside the PRIMARY KEY list marks that index field descending.
         EXPECT_EQ(q.create_indexes[0]->fields[0]->descending, 1);
         EXPECT_EQ(q.description, "tbl");
         EXPECT_EQ(q.index_page_size, 8192);
         EXPECT_EQ(q.blob_block_size, 1024);
         EXPECT_EQ(q.encrypted, 1);
         EXPECT_EQ(q.password, "pw");
         EXPECT_EQ(q.user_major_version, 2);
         EXPECT_EQ(q.user_minor_version, 3);
         EXPECT_EQ(q.last_auto_inc, 7);
       }},
      {"CREATE TABLE n (a INTEGER UNIQUE, b INTEGER PRIMARY KEY, CONSTRAINT pk_ignored UNIQUE NOCASE PRIMARY KEY (b))",
       0xFF /* 9993 */, nullptr},
      {"CREATE TABLE n (a INTEGER UNIQUE, b INTEGER PRIMARY KEY ENCRYPTED WITH '')", kStatementCreateTable,
       [](const TDataQuery& q) {
         // A column-level UNIQUE makes an index named after its column, and a column-level PRIMARY
         // KEY makes a second, primary index.
         ASSERT_EQ(q.create_indexes.size(), 2u);
         EXPECT_EQ(q.create_indexes[0]->primary, 0);
         EXPECT_EQ(q.create_indexes[0]->unique, 1);
         EXPECT_EQ(q.create_indexes[0]->name, "a");
         EXPECT_EQ(q.create_indexes[1]->primary, 1);
         EXPECT_EQ(q.encrypted, 0);
         // ENCRYPTED WITH '' is recorded as given while encrypted stays 0.
         EXPECT_EQ(q.encrypted_given, 1);
       }},
      {"CREATE TABLE n (d DATE DEFAULT CURRENT_DATE, m MEMO, x DECIMAL(10, 2), TEXT INDEX (m) STOP WORDS 'a the' "
       "SPACE CHARS '-' INCLUDE CHARS '#' LOCALE CODE 0)",
       kStatementCreateTable,
       [](const TDataQuery& q) {
         // A default of CURRENT_DATE is kept as its keyword text.
         EXPECT_EQ(q.create_fields[0]->default_text, "CURRENT_DATE");
         EXPECT_EQ(q.create_fields[2]->type.scale, 2);
         ASSERT_NE(q.text_index, nullptr);
         // STOP WORDS splits on spaces; SPACE CHARS and INCLUDE CHARS fill per-character sets that
         // are tested by character.
         EXPECT_EQ(q.stop_words, (std::vector<std::string>{"a", "the"}));
         EXPECT_TRUE(q.space_chars.test('-'));
         EXPECT_TRUE(q.include_chars.test('#'));
         // LOCALE CODE 0 still counts as given.
         EXPECT_EQ(q.locale_given, 1);
       }},
      {"ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS z INTEGER AT 1 NOT NULL, REDEFINE a b VARCHAR(30), "
       "REDEFINE name DESCRIPTION 'x', DROP COLUMN IF EXISTS amount, DROP PRIMARY KEY, "
       "ADD PRIMARY KEY (b) NOBACKUP",
       kStatementAlterTable,
       [](const TDataQuery& q) {
         // The column actions are stored in create_fields in textual order: add, redefine with
         // rename, redefine without rename, then drop.
         EXPECT_EQ(q.if_exists, 1);
         ASSERT_EQ(q.create_fields.size(), 4u);
         EXPECT_EQ(q.create_fields[0]->add, 1);
         EXPECT_EQ(q.create_fields[0]->if_not_exists, 1);
         EXPECT_EQ(q.create_fields[0]->position, 1);
         EXPECT_EQ(q.create_fields[1]->redefine, 1);
         EXPECT_EQ(q.create_fields[1]->name, "a");
         EXPECT_EQ(q.create_fields[1]->new_name, "b");
         EXPECT_EQ(q.create_fields[1]->type.size, 30);
         // A REDEFINE without a second name leaves new_name empty.
         EXPECT_EQ(q.create_fields[2]->new_name, "");
         EXPECT_EQ(q.create_fields[2]->description, "x");
         EXPECT_EQ(q.create_fields[3]->drop, 1);
         // DROP PRIMARY KEY and ADD PRIMARY KEY become two index entries, in that order.
         ASSERT_EQ(q.create_indexes.size(), 2u);
         EXPECT_EQ(q.create_indexes[0]->drop, 1);
         EXPECT_EQ(q.create_indexes[1]->add, 1);
         EXPECT_EQ(q.no_backup, 1);
       }},
      {"CREATE UNIQUE NOCASE INDEX IF NOT EXISTS ix ON t (b, a DESC) COMPRESS DUPBYTE", kStatementCreateIndex,
       [](const TDataQuery& q) {
         // UNIQUE and NOCASE may precede INDEX in either order, as the next case shows; DUPBYTE
         // maps to duplicate-key compression.
         ASSERT_EQ(q.create_indexes.size(), 1u);
         const TCreateIndex& ix = *q.create_indexes[0];
         EXPECT_EQ(ix.name, "ix");
         EXPECT_EQ(ix.unique, 1);
         EXPECT_EQ(ix.no_case, 1);
         EXPECT_EQ(ix.compression, kKeyCompressionDuplicates);
         EXPECT_EQ(ix.fields.size(), 2u);
         EXPECT_EQ(q.table_name, "t");
       }},
      {"CREATE NOCASE UNIQUE INDEX ix ON t (b)", kStatementCreateIndex,
       [](const TDataQuery& q) { EXPECT_EQ(q.create_indexes[0]->unique, 1); }},
      {"DROP INDEX t.ix", kStatementDropIndex,
       [](const TDataQuery& q) {
         // A dotted name splits into table and index; without a dot, as in the next case, the name
         // is taken as the table and index_name stays empty.
         EXPECT_EQ(q.table_name, "t");
         EXPECT_EQ(q.index_name, "ix");
       }},
      {"DROP INDEX IF EXISTS t", kStatementDropIndex, [](const TDataQuery& q) { EXPECT_EQ(q.index_name, ""); }},
      {"EMPTY TABLE IF EXISTS t", kStatementEmptyTable, [](const TDataQuery& q) { EXPECT_EQ(q.if_exists, 1); }},
      {"OPTIMIZE TABLE t ON ix NOBACKUP", kStatementOptimizeTable,
       [](const TDataQuery& q) {
         // ON names the index to optimize, and NOBACKUP may follow it.
         EXPECT_EQ(q.index_name, "ix");
         EXPECT_EQ(q.no_backup, 1);
       }},
      {"EXPORT TABLE t EXCLUSIVE TO \"/tmp/out file.csv\" DELIMITER ';' WITH HEADERS COLUMNS (a, b) "
       "DATE 'dd.mm.yyyy' TIME 'hh:mm' DECIMAL ','",
       kStatementExportTable,
       [](const TDataQuery& q) {
         // A double-quoted file name keeps its inner space, and DELIMITER and DECIMAL each store a
         // single character.
         EXPECT_EQ(q.exclusive, 1);
         EXPECT_EQ(q.file_name, "/tmp/out file.csv");
         EXPECT_EQ(q.delimiter, ';');
         EXPECT_EQ(q.with_headers, 1);
         ASSERT_NE(q.column_list, nullptr);
         EXPECT_EQ(q.column_list->size(), 2u);
         EXPECT_EQ(q.date_format, "dd.mm.yyyy");
         EXPECT_EQ(q.time_format, "hh:mm");
         EXPECT_EQ(q.decimal_separator, ',');
       }},
      {"IMPORT TABLE t FROM [in.csv]", kStatementImportTable,
       [](const TDataQuery& q) {
         // Brackets around the file name are stripped, and clauses left out keep the query
         // defaults checked in QueryDefaults.
         EXPECT_EQ(q.file_name, "in.csv");
         EXPECT_EQ(q.delimiter, ',');
         EXPECT_EQ(q.date_format, "yyyy-mm-dd");
         EXPECT_EQ(q.time_format, "hh:mm:ss.zzz ampm");
       }},
      {"VERIFY TABLE t", kStatementVerifyTable, nullptr},
      {"REPAIR TABLE t FORCEINDEXREBUILD", kStatementRepairTable,
       [](const TDataQuery& q) { EXPECT_EQ(q.force_index_rebuild, 1); }},
      {"UPGRADE TABLE t", kStatementUpgradeTable, nullptr},
      {"DROP TABLE IF EXISTS t", kStatementDropTable, nullptr},
      {"RENAME TABLE t TO other", kStatementRenameTable,
       [](const TDataQuery& q) { EXPECT_EQ(q.new_table_name, "other"); }},
  };
  // The table is built once on first call and returned by reference, so the lambdas stay alive for
  // every later call.
  return cases;
}

// Every case is parsed on one test database, each into a statement of its own.
TEST(StatementParser, EveryFormSetsItsFields) {
  TSQLTestDatabase database;
  for (const TParseCase& c : ParseCases()) {
    // Every failure message is labelled with the SQL of the failing case.
    SCOPED_TRACE(c.sql);
    // A fresh statement per case keeps flags from one parse out of the next.
    auto statement = std::make_unique<TQueryStatement>(database.Directory());
    // A kind of 0xFF marks the one case that must fail; the test checks its error code instead of
    // the fields.
    if (c.kind == 0xFF) {
      EXPECT_EQ(testing::ErrorOf([&] { statement->ParseStatement(c.sql); }), VORLEK_PRIMARYKEYREDEFINE);
      continue;
    }
    // Any engine error raised during the parse is captured rather than thrown, and a nonzero code
    // stops this case with the error message attached.
    const TEngineErrorContext error = RaisedBy([&] { statement->ParseStatement(c.sql); });
    ASSERT_EQ(error.code, 0) << error.message;
    EXPECT_EQ(statement->StatementKind(), c.kind);
    // A case with a null check verifies only the statement kind.
    if (c.check) c.check(*statement->Query());
  }
}

// Kinds without a name give "UNKNOWN", and kinds without a right, including out-of-range ones such
// as 200, give kRightNone.
TEST(StatementParser, KindNamesAndRights) {
  EXPECT_EQ(StatementKindName(kStatementSelect), "SELECT");
  EXPECT_EQ(StatementKindName(kStatementStartTransaction), "START TRANSACTION");
  EXPECT_EQ(StatementKindName(kStatementRestore), "RESTORE");
  EXPECT_EQ(StatementKindName(23), "UNKNOWN");
  EXPECT_EQ(StatementKindName(255), "UNKNOWN");
  EXPECT_EQ(RightKindOf(kStatementExportTable), kRightRead);
  EXPECT_EQ(RightKindOf(kStatementEmptyTable), kRightDelete);
  EXPECT_EQ(RightKindOf(kStatementCommit), kRightNone);
  EXPECT_EQ(RightKindOf(200), kRightNone);
}

// These are the values a query holds before any parse. The IMPORT case shows the delimiter and the
// formats surviving unchanged when their clauses are absent.
TEST(StatementParser, QueryDefaults) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  const TDataQuery& q = *statement.Query();
  EXPECT_EQ(q.statement_kind, kStatementUnknown);
  EXPECT_EQ(q.max_row_count, -1);
  EXPECT_EQ(q.top, -1);
  EXPECT_EQ(q.range_limit, -1);
  EXPECT_EQ(q.delimiter, ',');
  EXPECT_EQ(q.decimal_separator, '.');
  EXPECT_EQ(q.date_format, "yyyy-mm-dd");
  EXPECT_EQ(q.time_format, "hh:mm:ss.zzz ampm");
  EXPECT_EQ(q.index_page_size, 4096);
  EXPECT_EQ(q.blob_block_size, 512);
  EXPECT_EQ(q.user_major_version, 1);
  EXPECT_EQ(q.user_minor_version, 0);
  EXPECT_EQ(q.last_auto_inc, -1);
  EXPECT_EQ(q.locale_id, 0u);
  EXPECT_EQ(q.column_list, nullptr);
  EXPECT_EQ(q.transaction_tables, nullptr);
}

// Add keeps the list sorted without regard to case, so "A" and "a" take the first two slots in
// some order, and "b" comes third.
TEST(StatementParser, AliasListsSortAndFindWithoutCase) {
  TSourceAliasStringList list;
  for (const char* name : {"b", "A", "c", "a"}) list.Add(name);
  ASSERT_EQ(list.Count(), 4u);
  EXPECT_EQ(CompareNames(list[0], "a"), 0);
  EXPECT_EQ(CompareNames(list[1], "a"), 0);
  EXPECT_EQ(list[2], "b");
  // The index is preset to 9 to show that Find overwrites it, whether or not it finds the name.
  size_t index = 9;
  EXPECT_TRUE(list.Find("B", index));
  EXPECT_EQ(index, 2u);
  EXPECT_TRUE(list.Find("a", index));
  // Among entries that compare equal, Find reports the first.
  EXPECT_EQ(index, 0u);  // the first of equal entries
  // A miss reports the slot where the name would go: "bb" sorts after "b" at index 2, so the
  // answer is 3.
  EXPECT_FALSE(list.Find("bb", index));
  EXPECT_EQ(index, 3u);
}

TEST(StatementParser, EachPrepareStartsFromAFreshQuery) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.ParseStatement("SELECT a FROM t");
  // This flag is set on the first query so the next check can tell whether a new query replaced
  // it.
  statement.Query()->executed = 1;
  statement.ParseStatement("DELETE FROM u");
  EXPECT_EQ(statement.StatementKind(), kStatementDelete);
  // The second parse replaced the query, so the flag is back at 0 and the kind is the new one.
  EXPECT_EQ(statement.Query()->executed, 0);
}

}  // namespace
}  // namespace vorlek::sql_test
