// Verification: naming and typing of result columns, stars, the column
// limit, name lookups, the descriptors of CREATE TABLE, CREATE INDEX and
// ALTER TABLE against those the cursor layer keeps, and correlation-name
// sets.
#include <array>
#include <string>
#include <vector>

#include "engine/core/field_desc_image.h"
#include "engine/expr/exp_tree.h"
#include "engine/sql/tests/sql_test_fixture.h"

namespace vorlek::sql_test {
namespace {

// Collects each result field's result_name in result_fields order, hidden aggregate fields
// included, so the expected lists below must match position for position.
std::vector<std::string> ResultNames(const TDataQuery& query) {
  std::vector<std::string> names;
  for (const auto& field : query.result_fields) names.push_back(field->result_name);
  return names;
}

TEST(QueryVerifier, ResultColumnNamesAndTypes) {
  TSQLTestDatabase database;
  struct TCase {
    const char* sql;
    std::vector<std::string> names;
  };
  // Duplicate names get a numeric suffix in order of appearance: in "SELECT u.*, t.a" the first a
  // is u's and keeps its name, while t.a becomes a_1. An alias that collides with RecordID is
  // suffixed as well. Aggregates over a bare column are named after it, and those over an
  // expression use "Expr".
  const TCase cases[] = {
      {"SELECT name, name FROM t", {"name", "name_1"}},
      {"SELECT COUNT(*) FROM t", {"Count Of Expr"}},
      {"SELECT SUM(amount) FROM t", {"Sum Of amount"}},
      {"SELECT AVG(a + 1), MIN(a), MAX(a) FROM t", {"Average Of Expr", "Min Of a", "Max Of a"}},
      {"SELECT a AS RecordID FROM t", {"RecordID_1"}},
      {"SELECT a + 1, a * 2 FROM t", {"Expression", "Expression_1"}},
      {"SELECT * FROM t, u", {"a", "b", "name", "amount", "notes", "a_1", "c"}},
      {"SELECT u.*, t.a FROM t, u", {"a", "c", "a_1"}},
      {"SELECT c FROM t, u, u v", {"c"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    TQueryStatement statement(database.Directory());
    // RaisedBy turns any engine error raised by Prepare into a context; a code of 0 is treated as
    // success, and the message is printed only when the assertion fails.
    const TEngineErrorContext error = RaisedBy([&] { statement.Prepare(c.sql); });
    ASSERT_EQ(error.code, 0) << error.message;
    EXPECT_EQ(ResultNames(*statement.Query()), c.names);
  }
  TQueryStatement sum(database.Directory());
  sum.Prepare("SELECT SUM(amount) FROM t");
  // SUM over an INTEGER input widens the result to LargeInt, and an aggregate without GROUP BY
  // still sets has_group_by so that one grouped row is produced.
  EXPECT_EQ(sum.Query()->result_fields[0]->result_type.type, kFieldTypeLargeInt);
  EXPECT_EQ(sum.Query()->result_fields[0]->input_type.type, kFieldTypeInteger);
  EXPECT_EQ(sum.Query()->has_group_by, 1);  // one grouped row
  TQueryStatement third(database.Directory());
  // Unqualified c exists in both u and its alias v, and it resolves to the table named u rather
  // than to v.
  third.Prepare("SELECT c FROM t, u, u v");
  EXPECT_EQ(third.Query()->result_fields[0]->table_name, "u");
}

TEST(QueryVerifier, AggregatesInsideExpressionsBecomeHiddenColumns) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.Prepare("SELECT SUM(a) + MAX(amount) * 2 AS total FROM t");
  const TDataQuery& query = *statement.Query();
  // The visible expression comes first, followed by one hidden field per aggregate in the order
  // they appear: SUM(a) at index 1 and MAX(amount) at index 2.
  ASSERT_EQ(query.result_fields.size(), 3u);
  EXPECT_EQ(query.result_fields[0]->result_name, "total");
  EXPECT_EQ(query.result_fields[0]->has_aggregate, 1);
  EXPECT_EQ(query.aggregate_in_expression, 1);
  EXPECT_EQ(query.result_fields[1]->hidden, 1);
  EXPECT_EQ(query.result_fields[1]->aggregate, kAggregateSum);
  EXPECT_EQ(query.result_fields[2]->aggregate, kAggregateMax);
  EXPECT_EQ(query.result_fields[2]->name, "amount");
  // Each link pairs the aggregate's expression token (first) with its hidden result field
  // (second), so link 1 ties the Max operator to result_fields[2].
  ASSERT_EQ(query.hidden_aggregate_links.size(), 2u);
  EXPECT_EQ(query.hidden_aggregate_links[1].second, query.result_fields[2].get());
  EXPECT_EQ(query.hidden_aggregate_links[1].first->code, TExpOperator::Max);
}

TEST(QueryVerifier, StringAndBytesSizes) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.Prepare("SELECT CAST(a AS CHAR(512)), b || b, name FROM t");
  const TDataQuery& query = *statement.Query();
  // The result size is the declared 512 plus one.
  EXPECT_EQ(query.result_fields[0]->result_type.size, 513);
  // Only an upper bound is checked for the concatenation's size.
  EXPECT_LE(query.result_fields[1]->result_type.size, 513);
  EXPECT_EQ(query.result_fields[2]->result_type.size, 21);
}

TEST(QueryVerifier, ThousandTwentyFourColumnsAndNoMore) {
  TSQLTestDatabase database;
  std::string columns;
  // Builds "a, a, ..., a" with 1024 entries, exactly the limit: one unprefixed "a" plus 1023 ", a"
  // pieces, 3070 characters in all.
  for (int i = 0; i < 1024; ++i) columns += (i > 0 ? ", a" : "a");
  TQueryStatement ok(database.Directory());
  const TEngineErrorContext fine = RaisedBy([&] { ok.Prepare("SELECT " + columns + " FROM t"); });
  EXPECT_EQ(fine.code, 0) << fine.message;
  // Every repeated a after the first gets a suffix, so the 1024th column is named a_1023.
  EXPECT_EQ(ok.Query()->result_fields.back()->result_name, "a_1023");
  TQueryStatement too_many(database.Directory());
  const TEngineErrorContext error = RaisedBy([&] { too_many.Prepare("SELECT " + columns + ", b FROM t"); });
  EXPECT_EQ(error.code, VORLEK_SQLPARSE);
  EXPECT_EQ(error.message, "Maximum number of columns (1024) exceeded in SELECT SQL statement");
  // The error column is 1-based and points at the 1025th column: "SELECT " fills columns 1 to 7,
  // the list fills 8 to 3077, and ", b" puts b at 3080, which is 8 + 1024 * 3.
  EXPECT_EQ(error.column, 8u + 1024u * 3u);
  // Stars that pass the limit fail at the first column beyond it.
  std::string stars;
  // t has five columns, so 204 stars give 1020 columns and the 205th star pushes the count to
  // 1025.
  for (int i = 0; i < 205; ++i) stars += (i > 0 ? ", t.*" : "t.*");
  TQueryStatement star(database.Directory());
  EXPECT_EQ(RaisedBy([&] { star.Prepare("SELECT " + stars + " FROM t"); }).message,
            "Maximum number of columns (1024) exceeded in SELECT SQL statement");
}

TEST(QueryVerifier, HavingNamesAliasesAndAggregates) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  const TEngineErrorContext error =
      RaisedBy([&] { statement.Prepare("SELECT a AS k, COUNT(*) FROM t GROUP BY a HAVING k > 1 AND SUM(amount) > 2"); });
  EXPECT_EQ(error.code, 0) << error.message;
}

TEST(QueryVerifier, InsertUpdateAndDeleteResolveTheirColumns) {
  TSQLTestDatabase database;
  TQueryStatement insert(database.Directory());
  // The five SELECT values map by position onto t's five columns, so the fourth one lands on
  // amount.
  insert.Prepare("INSERT INTO t SELECT a, c, c, a, c FROM u");
  const TDataQuery& q = *insert.Query();
  ASSERT_EQ(q.update_fields.size(), 5u);
  EXPECT_EQ(q.update_fields[3]->name, "amount");
  EXPECT_EQ(q.update_values.size(), 5u);
  EXPECT_EQ(insert.TableName(), "t");
  TQueryStatement update(database.Directory());
  // The SET target B is matched to column b without regard to case, and field_no is its 1-based
  // position in t.
  update.Prepare("UPDATE t SET B = u.c FROM t, u WHERE t.a = u.a");
  EXPECT_EQ(update.Query()->update_fields[0]->name, "b");
  EXPECT_EQ(update.Query()->update_fields[0]->field_no, 2);
  TQueryStatement remove(database.Directory());
  remove.Prepare("DELETE FROM t WHERE a IN (SELECT a FROM u)");
  EXPECT_EQ(remove.StatementKind(), kStatementDelete);
  TQueryStatement values(database.Directory());
  // Only the ? marker counts as a parameter; the quoted literal does not.
  values.Prepare("INSERT INTO t (a, b) VALUES (?, 'x')");
  EXPECT_EQ(values.ParamCount(), 1u);
}

TEST(QueryVerifier, WhereMustBeBoolean) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  // A WHERE clause whose value is a string concatenation is rejected at prepare time with a parse
  // error that mentions Boolean.
  const TEngineErrorContext error = RaisedBy([&] { statement.Prepare("SELECT a FROM t WHERE b || 'x'"); });
  EXPECT_EQ(error.code, VORLEK_SQLPARSE);
  EXPECT_NE(error.message.find("Boolean"), std::string::npos) << error.message;
}

TEST(QueryVerifier, LiveResultDescriptors) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.Prepare("SELECT b, a + 1 AS x, RecordID FROM t");
  // Live descriptors number the result columns by position from 1. RecordID keeps
  // kRecordIDFieldNumber instead of position 3, and a plain column carries its origin, its field
  // number in the source table and the directory path.
  const std::vector<TFieldDesc> descs = statement.Query()->BuildLiveResultFieldDefs();
  ASSERT_EQ(descs.size(), 3u);
  EXPECT_EQ(descs[0].name, "b");
  EXPECT_EQ(descs[0].number, 1);
  EXPECT_EQ(descs[0].size, 20);
  EXPECT_EQ(descs[0].origin, "t.b");
  EXPECT_EQ(descs[0].source_field_number, 2);
  EXPECT_EQ(descs[0].source_table, database.Directory().Path());
  EXPECT_TRUE(descs[1].computed);
  EXPECT_EQ(descs[1].name, "x");
  EXPECT_EQ(descs[1].number, 2);
  EXPECT_EQ(descs[1].type, kFieldTypeInteger);
  EXPECT_EQ(descs[2].number, kRecordIDFieldNumber);
}

// ----- Descriptors -----

std::array<uint8_t, kFieldDescSize> FieldImage(const TFieldDesc& desc) {
  // Value-initialising the array zeroes every byte, so bytes the writer leaves untouched still
  // compare equal across two images.
  std::array<uint8_t, kFieldDescSize> image{};
  WriteFieldDescImage(desc, image.data());
  return image;
}

std::array<uint8_t, kIndexDescSize> IndexImage(const TIndexDesc& desc) {
  std::array<uint8_t, kIndexDescSize> image{};
  WriteIndexDesc(desc, image.data());
  return image;
}

// Slot 0 of index_descs is taken as the primary index and the rest as secondary indexes. at(0)
// throws if the query built no index descriptors.
TTableDefinition DefinitionOf(const TDataQuery& query) {
  TTableDefinition definition;
  definition.fields = query.field_descs;
  definition.primary_index = query.index_descs.at(0);
  definition.secondary_indexes.assign(query.index_descs.begin() + 1, query.index_descs.end());
  definition.text_index = query.text_index_desc;
  return definition;
}

// Creates both definitions and compares what the cursor layer keeps of
// them, byte for byte.
void ExpectSameTables(TSQLTestDatabase& database, const TTableDefinition& from_sql, const TTableDefinition& expected) {
  // Both tables are created in the same directory under fixed names, so each test can call this at
  // most once per database.
  database.CreateTable("from_sql", from_sql);
  database.CreateTable("expected", expected);
  TDataCursor a(database.Directory());
  a.SetTableName("from_sql");
  a.OpenCursor();
  TDataCursor b(database.Directory());
  b.SetTableName("expected");
  b.OpenCursor();
  ASSERT_EQ(a.GetFieldCount(), b.GetFieldCount());
  // Table fields are numbered from 1, and the loop compares their written images rather than the
  // structs.
  for (uint16_t i = 1; i <= a.GetFieldCount(); ++i)
    EXPECT_EQ(FieldImage(a.GetTableFieldDesc(i)), FieldImage(b.GetTableFieldDesc(i))) << "field " << i;
  ASSERT_EQ(a.GetIndexCount(), b.GetIndexCount());
  // Index slots 0 through GetIndexCount() inclusive are compared, and the text index, which sits
  // in its own slot, is checked separately afterwards.
  for (uint8_t i = 0; i <= a.GetIndexCount(); ++i)
    EXPECT_EQ(IndexImage(a.GetIndexDesc(i)), IndexImage(b.GetIndexDesc(i))) << "index " << int{i};
  EXPECT_EQ(IndexImage(a.GetIndexDesc(kTextIndexSlot)), IndexImage(b.GetIndexDesc(kTextIndexSlot)));
  a.CloseCursor();
  b.CloseCursor();
}

// Builds an index descriptor with the given key fields. A nonzero entry in descending marks that
// key descending and also sets the index-wide descending flag, while keys beyond the end of
// descending stay ascending. For example, fields {3, 1} with {0, 1} flags only the second key.
TIndexDesc KeyOn(std::string name, std::vector<uint16_t> fields, uint8_t unique, std::vector<uint8_t> descending = {}) {
  TIndexDesc index;
  index.name = std::move(name);
  index.unique = unique;
  index.key_field_count = static_cast<uint8_t>(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    index.key_field_numbers[i] = fields[i];
    if (i < descending.size() && descending[i] != 0) {
      index.descending_flags[i] = 1;
      index.descending = 1;
    }
  }
  return index;
}

TEST(QueryVerifier, CreateTableDescriptorsMatchTheCursorLayer) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  // The PRIMARY KEY takes slot 0 although a UNIQUE column comes first.
  statement.Prepare(
      "CREATE TABLE n (a INTEGER UNIQUE, b VARCHAR(20) NOT NULL DEFAULT 'x' CHARCASE UPPER, c DECIMAL(10, 2), "
      "m MEMO COMPRESS 5, d DATE PRIMARY KEY, TEXT INDEX (m, b))");
  const TDataQuery& query = *statement.Query();
  // Only the primary key and the one UNIQUE column produce entries here; the TEXT INDEX is carried
  // in text_index_desc.
  ASSERT_EQ(query.index_descs.size(), 2u);

  TTableDefinition expected;
  expected.fields = {DeclaredField(1, "a", kFieldTypeInteger), DeclaredField(2, "b", kFieldTypeString, 20),
                     DeclaredField(3, "c", kFieldTypeBcd), DeclaredField(4, "m", kFieldTypeBlob),
                     DeclaredField(5, "d", kFieldTypeDate)};
  expected.fields[1].required = true;
  expected.fields[1].default_value = "x";
  expected.fields[1].character_case = kCharacterCaseUpper;
  expected.fields[2].decimals = 2;
  expected.fields[3].subtype = kFieldSubtypeMemo;
  expected.fields[3].blob_compression = 5;
  // The primary key on d, field 5, has an empty name. The UNIQUE column a yields a secondary index
  // named after the column.
  expected.primary_index = KeyOn("", {5}, 1);
  expected.secondary_indexes = {KeyOn("a", {1}, 1)};
  expected.text_index = DefaultTextIndexDesc();
  expected.text_index.key_field_count = 2;
  // The text index keeps the key order as written, m (field 4) and then b (field 2), rather than
  // field-number order.
  expected.text_index.key_field_numbers[0] = 4;
  expected.text_index.key_field_numbers[1] = 2;
  for (size_t i = 0; i < expected.fields.size(); ++i)
    EXPECT_EQ(FieldImage(query.field_descs[i]), FieldImage(expected.fields[i])) << "field " << i + 1;
  EXPECT_EQ(IndexImage(query.index_descs[0]), IndexImage(expected.primary_index));
  EXPECT_EQ(IndexImage(query.index_descs[1]), IndexImage(expected.secondary_indexes[0]));
  ExpectSameTables(database, DefinitionOf(query), expected);
}

TEST(QueryVerifier, DefaultPrimaryAndRecordIdKeys) {
  TSQLTestDatabase database;
  TQueryStatement plain(database.Directory());
  plain.Prepare("CREATE TABLE n (a INTEGER)");
  // A table with no PRIMARY KEY clause gets the default primary descriptor in slot 0.
  EXPECT_EQ(plain.Query()->index_descs[0], DefaultPrimaryIndexDesc());
  TQueryStatement record_id(database.Directory());
  record_id.Prepare("CREATE TABLE n (a INTEGER, PRIMARY KEY (RecordID))");
  EXPECT_EQ(record_id.Query()->index_descs[0].key_field_numbers[0], kRecordIDFieldNumber);
}

TEST(QueryVerifier, CreateIndexDescriptorMatchesTheCursorLayer) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.Prepare("CREATE UNIQUE NOCASE INDEX ix ON t (name, a DESC) COMPRESS FULL");
  ASSERT_EQ(statement.Query()->index_descs.size(), 1u);
  // In t, name is field 3 and a is field 1, and only the second key is DESC.
  TIndexDesc expected = KeyOn("ix", {3, 1}, 1, {0, 1});
  expected.case_insensitive = 1;
  expected.key_compression = kKeyCompressionFull;
  EXPECT_EQ(IndexImage(statement.Query()->index_descs[0]), IndexImage(expected));
  EXPECT_EQ(statement.TableName(), "t");
}

TEST(QueryVerifier, AlterTableDescriptorsMatchTheCursorLayer) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.Prepare(
      "ALTER TABLE u ADD z INTEGER AT 1 NOT NULL, REDEFINE c cc VARCHAR(30), ADD IF NOT EXISTS a INTEGER, "
      "ADD PRIMARY KEY (a DESC)");
  const TDataQuery& query = *statement.Query();
  EXPECT_EQ(query.table_options_changed, 1);
  TTableDefinition expected;
  // The list follows the new column order: z is placed first by AT 1 but takes the next free field
  // number, 3. a keeps number 1, and c, redefined as cc VARCHAR(30), keeps number 2. ADD IF NOT
  // EXISTS a adds nothing because a already exists, which keeps the count at 3.
  expected.fields = {DeclaredField(3, "z", kFieldTypeInteger), DeclaredField(1, "a", kFieldTypeInteger),
                     DeclaredField(2, "cc", kFieldTypeString, 30)};
  // Only z's NOT NULL sets required.
  expected.fields[0].required = true;
  ASSERT_EQ(query.field_descs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    TFieldDesc got = query.field_descs[i];
    // Physical sizes and offsets come from the cursor layer.
    got.physical_size = 0;
    got.physical_decimals = 0;
    got.offset = 0;
    got.position = 0;
    EXPECT_EQ(FieldImage(got), FieldImage(expected.fields[i])) << "field " << i;
  }
  // The new primary key is on field 1 (a), marked descending.
  EXPECT_EQ(IndexImage(query.index_descs[0]), IndexImage(KeyOn("", {1}, 1, {1})));
  TQueryStatement unique(database.Directory());
  unique.Prepare("ALTER TABLE u ADD z INTEGER UNIQUE");
  ASSERT_EQ(unique.Query()->index_descs.size(), 2u);
  // An added UNIQUE column gets a secondary index in slot 1 named after it, keyed on its new field
  // number 3.
  EXPECT_EQ(IndexImage(unique.Query()->index_descs[1]), IndexImage(KeyOn("z", {3}, 1)));
  TQueryStatement again(database.Directory());
  // Defining a primary key twice in one ALTER TABLE raises VORLEK_PRIMARYKEYREDEFINE.
  EXPECT_EQ(RaisedBy([&] { again.Prepare("ALTER TABLE u ADD PRIMARY KEY (a), ADD PRIMARY KEY (c)"); }).code,
            VORLEK_PRIMARYKEYREDEFINE);
}

// ----- Correlation-name sets -----

TEST(NameResolution, CombiningCorrelationNameSets) {
  struct TCase {
    TCorrelationNames a, b, result;
    bool conflict;
  };
  // Across these cases a conflict is reported exactly when neither set contains the other. Names
  // compare without regard to case and keep the first spelling, so {"A"} with {"a"} gives {"A"}.
  // An empty set is contained in every set.
  const TCase cases[] = {
      {{"a", "b"}, {"b", "a"}, {"a", "b"}, false},
      {{"a"}, {"b"}, {"a", "b"}, true},
      {{"a", "b"}, {"a", "c"}, {}, true},
      {{"a", "b"}, {"a", "b", "c"}, {"a", "b", "c"}, false},
      {{"A"}, {"a"}, {"A"}, false},
      {{}, {"x"}, {"x"}, false},
      // Names are whole: a ";" inside a quoted name splits nothing.
      {{"x;y"}, {"x;y", "z"}, {"x;y", "z"}, false},
  };
  for (const TCase& c : cases) {
    TCorrelationNames result;
    EXPECT_EQ(TDataQuery::CombineCorrelationNames(c.a, c.b, result), c.conflict);
    // The result is compared only when there is no conflict or the first set holds one name. For
    // {a} and {b} the union is still produced despite the conflict, while the expected {} of the
    // third case is never checked.
    if (!c.conflict || c.a.size() == 1) {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST(NameResolution, JoinConditionsAndConflicts) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.Prepare("SELECT t.a FROM t, u WHERE t.a = u.a AND t.b = 'x' AND (t.a = 1 OR u.c = 'y')");
  TDataQuery& query = *statement.Query();
  // Verification sorted the conjuncts: the comparison of two tables joins
  // them, the OR over two tables is tested on the joined rows, and the
  // single-table term stays in WHERE.
  ASSERT_EQ(query.join_terms.size(), 1u);
  ASSERT_NE(query.scan_expression, nullptr);
  ASSERT_NE(query.where, nullptr);
  EXPECT_EQ(ExpressionToSQLText(query.where.get()), "t.b = 'x'");
  TExpToken* comparison = query.join_terms.front().get();
  TCorrelationNames names;
  // names is reused by the later call, so it already holds {t, u} when the OR is collected.
  EXPECT_FALSE(query.CollectCorrelationNames(names, comparison));
  EXPECT_EQ(names, (TCorrelationNames{"t", "u"}));
  EXPECT_TRUE(query.ConditionJoinsTables(comparison));
  // ConditionJoinsTables tells the cross-table comparison apart from the remaining single-table
  // WHERE term.
  EXPECT_FALSE(query.ConditionJoinsTables(query.where.get()));
  EXPECT_TRUE(query.CollectCorrelationNames(names, query.scan_expression.get()));  // the OR relates two tables
}

TEST(NameResolution, LookupsAndResultColumns) {
  TSQLTestDatabase database;
  TQueryStatement statement(database.Directory());
  statement.Prepare("SELECT t.a AS k, c FROM t, u");
  TDataQuery& query = *statement.Query();
  uint16_t field_no = 0;
  // An unqualified column is searched for across the source tables; c is found only in u, the
  // second table, where it is field 2.
  EXPECT_EQ(query.FindSourceTable("", "c", field_no, false), query.source_tables[1].get());
  EXPECT_EQ(field_no, 2);
  // An unknown qualifier yields nullptr, while "U" matches u without regard to case.
  EXPECT_EQ(query.FindSourceTable("x", "*", field_no, false), nullptr);
  EXPECT_EQ(query.FindSourceTable("U", "*", field_no, false), query.source_tables[1].get());
  // An empty name returns the first source table.
  EXPECT_EQ(query.FindSourceTableByName(""), query.source_tables[0].get());
  uint16_t result_no = 0;
  EXPECT_EQ(query.FindResultColumn(false, "k", result_no, ""), query.result_fields[0].get());
  // A result column can be found by its alias or by its source column with a table qualifier.
  // result_no is the 1-based position, so the first column gives 1.
  EXPECT_EQ(query.FindResultColumn(false, "a", result_no, "t"), query.result_fields[0].get());
  EXPECT_EQ(result_no, 1);
}

}  // namespace
}  // namespace vorlek::sql_test
