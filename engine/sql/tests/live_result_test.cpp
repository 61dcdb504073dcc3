// Live SELECT results: the driver table's own cursor, filtered by the WHERE
// clause and in the order of the index that serves ORDER BY; edits through
// it change the table. A statement that cannot be live gets an answer table
// with the same rows.
#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "engine/sql/tests/sql_test_fixture.h"

namespace vorlek::sql_test {
namespace {

// items (id, name, qty): primary key id, secondary index ByQty on qty.
class LiveResults : public ::testing::Test {
 protected:
  LiveResults() {
    TTableDefinition items;
    items.fields = {DeclaredField(1, "id", kFieldTypeInteger), DeclaredField(2, "name", kFieldTypeString, 10),
                    DeclaredField(3, "qty", kFieldTypeInteger)};
    items.primary_index.key_field_count = 1;
    items.primary_index.key_field_numbers[0] = 1;
    TIndexDesc by_qty;
    by_qty.name = "ByQty";
    by_qty.key_field_count = 1;
    by_qty.key_field_numbers[0] = 3;
    items.secondary_indexes = {by_qty};
    database_.CreateTable("items", items);
    for (const char* values : {"(4, 'box', 40)", "(1, 'pen', 30)", "(3, 'cap', 20)", "(2, 'ink', 10)", "(5, 'nib', 10)"})
      Exec(std::string("INSERT INTO items VALUES ") + values);
  }

  void Exec(const std::string& sql) {
    TQueryStatement statement(database_.Directory());
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
  }

  std::vector<std::string> Rows(const std::string& sql) {
    TQueryStatement statement(database_.Directory());
    statement.Prepare(sql);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    return result == nullptr ? std::vector<std::string>{} : AnswerRows(statement, *result);
  }

  TSQLTestDatabase database_;
};

// Plan lines split at CR LF, the footer's time and the byte costs masked.
std::vector<std::string> PlanLines(const std::string& plan) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = plan.find("\r\n", start);
    lines.push_back(plan.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  static const std::regex cost(R"(costs [0-9]+ bytes)");
  for (auto& line : lines) {
    if (line.starts_with(">>>>> ")) line = line.substr(0, line.find(" in ")) + " in (seconds)";
    line = std::regex_replace(line, cost, "costs (n) bytes");
  }
  return lines;
}

TEST_F(LiveResults, FilteredOrderedResultIsTheTableAndTakesEdits) {
  TQueryStatement statement(database_.Directory());
  statement.request_live = true;
  statement.Prepare("SELECT * FROM items WHERE qty >= 20 ORDER BY qty");
  ASSERT_TRUE(statement.LiveResult());
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, true, plan);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result, statement.Query()->GetFirstSourceTable()->cursor.get());
  EXPECT_EQ(statement.Query()->shared_result_cursor, 1);
  // The table's cursor is flagged as serving the statement's result.
  EXPECT_TRUE(result->QueryResult());
  EXPECT_TRUE(result->SecondResult());
  EXPECT_EQ(statement.Query()->rows_affected, 3u);
  EXPECT_EQ(AnswerRows(statement, *result), (std::vector<std::string>{"3|cap|20", "1|pen|30", "4|box|40"}));

  const std::string rule_eq(80, '=');
  const std::vector<std::string> expected = {
      rule_eq,
      "SQL statement (Executed with 4.22 Build 1)",
      rule_eq,
      "",
      "SELECT * FROM items WHERE qty >= 20 ORDER BY qty",
      "",
      "Tables Involved",
      "---------------",
      "",
      "items (items) table opened shared, has 5 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be live",
      "",
      "Result set will consist of one or more rows",
      "",
      "Result set will be ordered by the secondary index ByQty for the table items",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "The expression:",
      "",
      "qty >= 20",
      "",
      "is OPTIMIZED, covers 3 rows or index keys, costs (n) bytes, and will be applied",
      "to the items table (items) before any joins",
      "",
      rule_eq,
      ">>>>> 3 rows affected in (seconds)",
      rule_eq,
  };
  const std::vector<std::string> lines = PlanLines(plan);
  for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i)
    EXPECT_EQ(i < lines.size() ? lines[i] : "(none)", i < expected.size() ? expected[i] : "(none)") << "line " << i;

  // Raising cap's qty to 50 moves it to the end of the live order; lowering
  // box's to 5 takes it out of the filtered rows. Both are the table's.
  std::vector<uint8_t> record(result->GetRecordSize(), 0);
  result->SetToBegin();
  ASSERT_EQ(result->GetNextRecord(record.data()), kReadOK);
  ASSERT_EQ(result->GetCurrentRecord(record.data(), true), kReadOK);
  const int32_t fifty = 50;
  result->PutTableField(3, record.data(), false, true, &fifty);
  result->ModifyRecord(record.data());
  result->SetToEnd();
  ASSERT_EQ(result->GetPriorRecord(record.data()), kReadOK);
  ASSERT_EQ(AnswerCellText(*result, 1, record.data()), "3");
  ASSERT_EQ(result->GetPriorRecord(record.data()), kReadOK);
  ASSERT_EQ(AnswerCellText(*result, 1, record.data()), "4");
  ASSERT_EQ(result->GetCurrentRecord(record.data(), true), kReadOK);
  const int32_t five = 5;
  result->PutTableField(3, record.data(), false, true, &five);
  result->ModifyRecord(record.data());
  EXPECT_EQ(AnswerRows(statement, *result), (std::vector<std::string>{"1|pen|30", "3|cap|50"}));
  EXPECT_EQ(Rows("SELECT id, qty FROM items ORDER BY id"),
            (std::vector<std::string>{"1|30", "2|10", "3|50", "4|5", "5|10"}));

  // Executed again, the filters are placed afresh on the changed table.
  statement.Execute(result, {}, {}, nullptr, false, plan);
  EXPECT_EQ(AnswerRows(statement, *result), (std::vector<std::string>{"1|pen|30", "3|cap|50"}));
}

// Each of these asks for a live result and gets an answer table with the
// rows the live result would have had.
TEST_F(LiveResults, StatementsThatCannotBeLiveAreCanned) {
  struct TCase {
    const char* sql;
    bool live;
    std::vector<std::string> rows;
  };
  const std::vector<TCase> cases = {
      {"SELECT * FROM items", true, {"1|pen|30", "2|ink|10", "3|cap|20", "4|box|40", "5|nib|10"}},
      {"SELECT * FROM items WHERE name = 'ink' OR qty > 35", true, {"2|ink|10", "4|box|40"}},
      {"SELECT * FROM items ORDER BY qty DESC", false, {"4|box|40", "1|pen|30", "3|cap|20", "2|ink|10", "5|nib|10"}},
      {"SELECT * FROM items ORDER BY name", false, {"4|box|40", "3|cap|20", "2|ink|10", "5|nib|10", "1|pen|30"}},
      {"SELECT * FROM items TOP 2", false, {"1|pen|30", "2|ink|10"}},
      {"SELECT id, name FROM items WHERE qty = 10", true, {"2|ink", "5|nib"}},
      {"SELECT id AS n, name, qty FROM items WHERE id = 1", true, {"1|pen|30"}},
      {"SELECT qty, name AS what FROM items WHERE id > 3", true, {"40|box", "10|nib"}},
      {"SELECT name FROM items WHERE qty < 25", true, {"ink", "cap", "nib"}},
      {"SELECT qty, id FROM items ORDER BY qty", true, {"10|2", "10|5", "20|3", "30|1", "40|4"}},
      {"SELECT id, id AS again FROM items WHERE id = 2", true, {"2|2"}},
      {"SELECT id, qty * 2 FROM items WHERE id = 2", true, {"2|20"}},
      {"SELECT id, name + 'x' AS tag FROM items WHERE id = 2", true, {"2|inkx"}},
      {"SELECT qty - id AS d, name FROM items WHERE qty > 15", true, {"29|pen", "17|cap", "36|box"}},
      {"SELECT id, UPPER(name) FROM items WHERE id = 2", false, {"2|INK"}},
      {"SELECT id, qty * 2 AS d FROM items ORDER BY d", false, {"2|20", "5|20", "3|40", "1|60", "4|80"}},
      {"SELECT DISTINCT * FROM items WHERE qty = 10", false, {"2|ink|10", "5|nib|10"}},
      {"SELECT * FROM items WHERE id IN (SELECT id FROM items WHERE qty = 10)", false, {"2|ink|10", "5|nib|10"}},
      {"SELECT * FROM items i, items j WHERE i.id = j.id AND i.qty = 40", false, {"4|box|40|4|box|40"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TQueryStatement statement(database_.Directory());
    statement.request_live = true;
    statement.Prepare(c.sql);
    EXPECT_EQ(statement.LiveResult(), c.live);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, {}, {}, nullptr, false, plan);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(AnswerRows(statement, *result), c.rows);
    // A live result is the table's cursor, flagged as serving the result; an
    // answer table's cursor is a result whose rows are its own, and the
    // source tables of a canned result are plain cursors.
    EXPECT_TRUE(result->QueryResult());
    EXPECT_EQ(result->SecondResult(), c.live);
    if (!c.live) {
      for (const auto& table : statement.Query()->source_tables) {
        EXPECT_FALSE(table->cursor->QueryResult());
        EXPECT_FALSE(table->cursor->SecondResult());
      }
    }
  }
  // Without the request nothing is live, and the tables are read only: a
  // result that could have been live cannot change them.
  TQueryStatement statement(database_.Directory());
  statement.Prepare("SELECT * FROM items");
  EXPECT_FALSE(statement.LiveResult());
  EXPECT_TRUE(statement.Query()->GetFirstSourceTable()->cursor->ReadOnly());
  EXPECT_FALSE(statement.Query()->GetFirstSourceTable()->cursor->QueryResult());
  TQueryStatement asked(database_.Directory());
  asked.request_live = true;
  asked.Prepare("SELECT * FROM items");
  EXPECT_FALSE(asked.Query()->GetFirstSourceTable()->cursor->ReadOnly());
}

// A live result of some of a table's columns, reordered and renamed: the
// cursor shows the result's columns, numbered by result position, while
// filters, keys, defaults, constraints and AutoInc keep working on the whole
// table record. Hidden fields get their defaults and checks on edits made
// through the result.
TEST_F(LiveResults, ColumnSubsetResultShowsItsColumnsAndKeepsHiddenFieldRules) {
  // orders (id AutoInc primary key, item, qty NOT NULL DEFAULT 7 indexed,
  // note NOT NULL DEFAULT 'new').
  TTableDefinition orders;
  orders.fields = {DeclaredField(1, "id", kFieldTypeInteger), DeclaredField(2, "item", kFieldTypeString, 10),
                   DeclaredField(3, "qty", kFieldTypeInteger), DeclaredField(4, "note", kFieldTypeString, 10)};
  orders.fields[0].subtype = kFieldSubtypeAutoInc;
  orders.fields[2].required = true;
  orders.fields[2].default_value = "7";
  orders.fields[3].required = true;
  orders.fields[3].default_value = "new";
  orders.primary_index.key_field_count = 1;
  orders.primary_index.key_field_numbers[0] = 1;
  TIndexDesc by_qty;
  by_qty.name = "ByQty";
  by_qty.key_field_count = 1;
  by_qty.key_field_numbers[0] = 3;
  orders.secondary_indexes = {by_qty};
  database_.CreateTable("orders", orders);
  Exec("INSERT INTO orders (item, qty) VALUES ('pen', 3)");
  Exec("INSERT INTO orders (item, qty, note) VALUES ('box', 9, 'old')");

  // WHERE and ORDER BY on columns the result shows under other names or in
  // other places; the filter on qty is on the table's field.
  TQueryStatement statement(database_.Directory());
  statement.request_live = true;
  statement.Prepare("SELECT item AS what, qty, id FROM orders WHERE qty >= 5 ORDER BY qty");
  ASSERT_TRUE(statement.LiveResult());
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  ASSERT_NE(result, nullptr);
  ASSERT_TRUE(result->HasResultFieldMap());
  ASSERT_EQ(result->GetFieldCount(), 3);
  const std::vector<std::pair<std::string, uint16_t>> shown = {{"what", 2}, {"qty", 3}, {"id", 1}};
  for (uint16_t position = 1; position <= 3; ++position) {
    const TFieldDesc& desc = result->GetFieldDescChecked(position);
    EXPECT_EQ(desc.number, position);
    EXPECT_EQ(desc.name, shown[position - 1].first);
    EXPECT_EQ(desc.source_field_number, shown[position - 1].second);
    EXPECT_EQ(desc.offset, result->GetTableFieldDesc(shown[position - 1].second).offset);
  }
  EXPECT_EQ(result->CurrentIndexNumber(), 1);
  EXPECT_EQ(AnswerRows(statement, *result), (std::vector<std::string>{"box|9|2"}));

  // A new record through the result: the shown fields the caller's, the
  // hidden ones their defaults, id from the AutoInc counter.
  std::vector<uint8_t> record(result->GetRecordSize(), 0);
  result->InitRecord(record.data());
  result->PutField(1, record.data(), false, false, "cup");
  result->AppendRecord(record.data());
  EXPECT_EQ(AnswerRows(statement, *result), (std::vector<std::string>{"cup|7|3", "box|9|2"}));

  // Located by the result's column numbers.
  std::vector<uint8_t> wanted(result->GetRecordSize(), 0);
  result->PutField(1, wanted.data(), false, false, "cup");
  ASSERT_TRUE(result->Locate({1}, wanted.data(), false, 0));
  ASSERT_EQ(result->GetCurrentRecord(record.data(), true), kReadOK);
  EXPECT_EQ(AnswerCellText(*result, 3, record.data()), "3");

  // An edit of a shown field keeps the hidden ones; NULL in the hidden NOT
  // NULL field is refused by the table's constraint.
  result->PutField(1, record.data(), false, false, "mug");
  const int32_t eight = 8;
  result->PutField(2, record.data(), false, false, &eight);
  result->ModifyRecord(record.data());
  EXPECT_EQ(AnswerRows(statement, *result), (std::vector<std::string>{"mug|8|3", "box|9|2"}));
  EXPECT_EQ(Rows("SELECT * FROM orders ORDER BY id"),
            (std::vector<std::string>{"1|pen|3|new", "2|box|9|old", "3|mug|8|new"}));
  result->InitRecord(record.data());
  result->PutField(1, record.data(), false, false, "bad");
  result->PutTableField(4, record.data(), false, false, nullptr);
  EXPECT_EQ(vorlek::testing::ErrorOf([&] { result->AppendRecord(record.data()); }), VORLEK_REQDERR);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM orders"), (std::vector<std::string>{"3"}));

  // A record built without InitRecord (as a remote client builds it, from
  // the result's fields only) gets the hidden fields' defaults; a shown
  // field stays as the caller left it.
  std::fill(record.begin(), record.end(), uint8_t{0});
  result->PutField(1, record.data(), false, false, "hat");
  result->InitHiddenFields(record.data());
  EXPECT_EQ(AnswerCellText(*result, 2, record.data()), "NULL");
  bool is_null = true;
  std::vector<char> note(16, 0);
  result->GetTableField(4, record.data(), is_null, note.data());
  EXPECT_FALSE(is_null);
  EXPECT_STREQ(note.data(), "new");
  const int32_t six = 6;
  result->PutField(2, record.data(), false, false, &six);
  result->AppendRecord(record.data());
  EXPECT_EQ(Rows("SELECT * FROM orders WHERE item = 'hat'"), (std::vector<std::string>{"4|hat|6|new"}));
}

// Expression items of a live result are computed fields of the table's
// cursor: evaluated on each record read, following edits made through the
// result, and read only (a write to one leaves the record as it was).
TEST_F(LiveResults, ExpressionColumnsAreComputedOnTheTablesRecords) {
  TQueryStatement statement(database_.Directory());
  statement.request_live = true;
  statement.Prepare("SELECT name, qty * 3 + id AS score, qty FROM items WHERE qty >= 20 ORDER BY qty");
  ASSERT_TRUE(statement.LiveResult());
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->GetFieldCount(), 3);
  const TFieldDesc& score = result->GetFieldDescChecked(2);
  EXPECT_TRUE(score.computed);
  EXPECT_EQ(score.name, "score");
  EXPECT_EQ(score.number, 2);
  EXPECT_EQ(AnswerRows(statement, *result), (std::vector<std::string>{"cap|63|20", "pen|91|30", "box|124|40"}));

  // An edit of qty through the result moves the row and recomputes it.
  std::vector<uint8_t> record(result->GetRecordSize(), 0);
  result->SetToBegin();
  ASSERT_EQ(result->GetNextRecord(record.data()), kReadOK);
  ASSERT_EQ(result->GetCurrentRecord(record.data(), true), kReadOK);
  const int32_t fifty = 50;
  result->PutTableField(3, record.data(), false, false, &fifty);
  EXPECT_EQ(AnswerCellText(*result, 2, record.data()), "153");
  // The computed field is not the caller's to write.
  const int32_t nine = 9;
  result->PutField(2, record.data(), false, false, &nine);
  EXPECT_EQ(AnswerCellText(*result, 2, record.data()), "153");
  result->ModifyRecord(record.data());
  EXPECT_EQ(AnswerRows(statement, *result), (std::vector<std::string>{"pen|91|30", "box|124|40", "cap|153|50"}));
  EXPECT_EQ(Rows("SELECT * FROM items WHERE id = 3"), (std::vector<std::string>{"3|cap|50"}));
}

}  // namespace
}  // namespace vorlek::sql_test
