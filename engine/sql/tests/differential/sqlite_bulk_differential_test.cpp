// Ordered answers and equality joins over a few thousand rows, on the
// engine and on SQLite: enough rows that an answer's index grows several
// levels and a joined table holds keys with no, one and many matches. Each
// query runs on tables with and without secondary indexes; ordered answers
// compare as lists (every ORDER BY is total), joins as multisets, and a join
// without ORDER BY also gives its rows in the same order with and without
// the joined table's index.
//
// The dialects differ as in the random differential test: "=" compares
// NULL as a value of its own (IS in SQLite), ORDER BY puts NULL first going
// up and last going down in both, NOCASE folds ASCII letters only, so the
// words hold only letters and digits.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/tests/sql_test_fixture.h"

namespace vorlek::sql_test {
namespace {

using TCell = std::optional<std::string>;
using TRows = std::vector<std::string>;

constexpr int kLeftRows = 2500;
constexpr int kRightRows = 1000;
// A key value most rows of both tables share: every such row of one table
// meets many rows of the other.
constexpr int kCrowdedKey = 7;
const char* const kWords[] = {"apple", "Apple", "APPLE", "banana", "Banana", "b", "B", "ab", "Ab", "cherry9", "Cherry10"};

class TBulkTables {
 public:
  // big1 (id, k, s, x) and big2 (id, k, t); indexed: k and s, k and t have
  // secondary indexes.
  explicit TBulkTables(bool indexed) {
    sqlite3_open(":memory:", &oracle_);
    Exec("CREATE TABLE big1 (id INTEGER, k INTEGER, s TEXT, x INTEGER)");
    Exec("CREATE TABLE big2 (id INTEGER, k INTEGER, t TEXT)");
    Create("big1", {{"id", kFieldTypeInteger, 0}, {"k", kFieldTypeInteger, 0}, {"s", kFieldTypeString, 10},
                    {"x", kFieldTypeInteger, 0}},
           indexed ? std::vector<uint16_t>{2, 3} : std::vector<uint16_t>{});
    Create("big2", {{"id", kFieldTypeInteger, 0}, {"k", kFieldTypeInteger, 0}, {"t", kFieldTypeString, 10}},
           indexed ? std::vector<uint16_t>{2, 3} : std::vector<uint16_t>{});
    std::mt19937 random(20261213);
    auto key = [&](int range) -> TCell {
      const uint32_t roll = random() % 100;
      if (roll < 8) return std::nullopt;
      if (roll < 20) return std::to_string(kCrowdedKey);
      return std::to_string(static_cast<int>(random() % range) - 5);
    };
    auto word = [&]() -> TCell {
      if (random() % 10 == 0) return std::nullopt;
      return std::string(kWords[random() % std::size(kWords)]);
    };
    // big2's keys reach beyond big1's and miss some of them: rows without
    // a match on both sides.
    std::vector<std::vector<TCell>> left, right;
    for (int i = 0; i < kLeftRows; ++i)
      left.push_back({std::to_string(i + 1), key(600), word(), std::to_string(static_cast<int>(random() % 50))});
    for (int i = 0; i < kRightRows; ++i) right.push_back({std::to_string(i + 1), key(900), word()});
    Insert("big1", left);
    Insert("big2", right);
  }
  ~TBulkTables() { sqlite3_close(oracle_); }
  TBulkTables(const TBulkTables&) = delete;
  TBulkTables& operator=(const TBulkTables&) = delete;

  struct TField {
    const char* name;
    TFieldType type;
    uint16_t size;
  };

  TRows Oracle(const std::string& sql, bool ordered) {
    TRows rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(oracle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(oracle_);
      return rows;
    }
    const int count = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < count; ++i) {
        if (i > 0) line += "|";
        line += sqlite3_column_type(statement, i) == SQLITE_NULL
                    ? std::string("NULL")
                    : std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
      }
      rows.push_back(line);
    }
    sqlite3_finalize(statement);
    if (!ordered) std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The answer's rows in its order.
  TRows Engine(const std::string& sql, std::string& error) {
    TRows rows;
    try {
      TQueryStatement statement(database_.Directory());
      statement.Prepare(sql);
      TDataCursor* result = nullptr;
      std::string plan;
      statement.Execute(result, {}, {}, nullptr, false, plan);
      if (result != nullptr) rows = AnswerRows(statement, *result);
    } catch (const EVORLEKEngineError& e) {
      error = e.what();
    }
    return rows;
  }

 private:
  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(oracle_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "");
      sqlite3_free(message);
    }
  }

  void Create(const std::string& name, const std::vector<TField>& fields, const std::vector<uint16_t>& indexed) {
    TTableDefinition definition;
    for (size_t i = 0; i < fields.size(); ++i)
      definition.fields.push_back(
          DeclaredField(static_cast<uint16_t>(i + 1), fields[i].name, fields[i].type, fields[i].size));
    for (const uint16_t number : indexed) {
      TIndexDesc index;
      index.name = std::string("By_") + fields[number - 1u].name;
      index.key_field_count = 1;
      index.key_field_numbers[0] = number;
      definition.secondary_indexes.push_back(index);
    }
    database_.CreateTable(name, definition);
  }

  void Insert(const std::string& table, const std::vector<std::vector<TCell>>& rows) {
    TDataCursor cursor(database_.Directory());
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    Exec("BEGIN");
    for (const auto& row : rows) {
      cursor.InitRecord(record.data());
      std::string values;
      for (size_t i = 0; i < row.size(); ++i) {
        const auto number = static_cast<uint16_t>(i + 1);
        const TFieldDesc& desc = cursor.GetTableFieldDesc(number);
        values += i > 0 ? ", " : "";
        if (!row[i]) {
          cursor.PutTableField(number, record.data(), true, true, nullptr);
          values += "NULL";
        } else if (desc.type == kFieldTypeInteger) {
          const int32_t v = std::stoi(*row[i]);
          cursor.PutTableField(number, record.data(), false, true, &v);
          values += *row[i];
        } else {
          std::vector<char> text(desc.physical_size + 1u, 0);
          std::memcpy(text.data(), row[i]->data(), row[i]->size());
          cursor.PutTableField(number, record.data(), false, true, text.data());
          values += "'" + *row[i] + "'";
        }
      }
      cursor.AppendRecord(record.data());
      Exec("INSERT INTO " + table + " VALUES (" + values + ")");
    }
    Exec("COMMIT");
    cursor.CloseCursor();
  }

  TSQLTestDatabase database_;
  sqlite3* oracle_ = nullptr;
};

struct TCase {
  const char* engine;
  const char* oracle;  // nullptr: the engine's text
  bool ordered;        // a total ORDER BY: compared as lists
};

void RunCases(const std::vector<TCase>& cases, bool compare_order_across_indexes) {
  TBulkTables plain(false);
  TBulkTables indexed(true);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.engine);
    const TRows expected = plain.Oracle(c.oracle != nullptr ? c.oracle : c.engine, c.ordered);
    ASSERT_FALSE(expected.empty());
    std::vector<TRows> answers;
    for (TBulkTables* tables : {&plain, &indexed}) {
      std::string error;
      TRows rows = tables->Engine(c.engine, error);
      ASSERT_TRUE(error.empty()) << error;
      answers.push_back(rows);
      if (!c.ordered) std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows.size(), expected.size()) << (tables == &indexed ? "indexed" : "plain");
      EXPECT_TRUE(rows == expected) << (tables == &indexed ? "indexed" : "plain") << " rows differ from SQLite's";
    }
    // Without an ORDER BY the rows come in the walk's order: the driver's,
    // then the joined table's physical order, whichever way the joined rows
    // were found.
    if (compare_order_across_indexes) {
      EXPECT_TRUE(answers[0] == answers[1]) << "the order depends on the index";
    }
  }
}

TEST(SQLiteBulkDifferential, OrderedAnswersOverManyRowsAreTheOraclesLists) {
  RunCases(
      {
          {"SELECT id, k, s FROM big1 ORDER BY k, s, id", nullptr, true},
          {"SELECT id, k, s FROM big1 ORDER BY k DESC, s DESC, id DESC", nullptr, true},
          {"SELECT id, k, s FROM big1 ORDER BY s, k DESC, id", nullptr, true},
          {"SELECT s, id FROM big1 ORDER BY s, id NOCASE", "SELECT s, id FROM big1 ORDER BY s COLLATE NOCASE, id",
           true},
          {"SELECT s, id FROM big1 ORDER BY s DESC, id DESC NOCASE",
           "SELECT s, id FROM big1 ORDER BY s COLLATE NOCASE DESC, id DESC", true},
          // Duplicates: equal keys cannot be told apart in the list.
          {"SELECT k FROM big1 ORDER BY k", nullptr, true},
          {"SELECT s FROM big1 ORDER BY s DESC", nullptr, true},
          {"SELECT DISTINCT k, s FROM big1 ORDER BY k, s", nullptr, true},
          {"SELECT id, k * 2 + x FROM big1 ORDER BY 2, 1", nullptr, true},
          {"SELECT id, k FROM big1 WHERE k > 100 ORDER BY k DESC, id", nullptr, true},
          {"SELECT id, k, s FROM big1 ORDER BY k, id TOP 25", "SELECT id, k, s FROM big1 ORDER BY k, id LIMIT 25",
           true},
          {"SELECT id, s FROM big1 ORDER BY s DESC, id TOP 40",
           "SELECT id, s FROM big1 ORDER BY s DESC, id LIMIT 40", true},
          {"SELECT id, k FROM big1 ORDER BY k, id TOP 2000", "SELECT id, k FROM big1 ORDER BY k, id LIMIT 2000", true},
          {"SELECT big1.id, big2.id, big2.t FROM big1 INNER JOIN big2 ON big2.k = big1.k "
           "ORDER BY big2.t, big2.id, big1.id",
           "SELECT big1.id, big2.id, big2.t FROM big1 INNER JOIN big2 ON big2.k IS big1.k "
           "ORDER BY big2.t, big2.id, big1.id",
           true},
      },
      false);
}

TEST(SQLiteBulkDifferential, EqualityJoinsAreTheOraclesRowsInOneOrder) {
  RunCases(
      {
          {"SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.k = big1.k",
           "SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.k IS big1.k", false},
          {"SELECT big1.id, big2.id FROM big1 LEFT OUTER JOIN big2 ON big2.k = big1.k",
           "SELECT big1.id, big2.id FROM big1 LEFT OUTER JOIN big2 ON big2.k IS big1.k", false},
          {"SELECT big2.id, big1.id FROM big2 LEFT OUTER JOIN big1 ON big1.k = big2.k",
           "SELECT big2.id, big1.id FROM big2 LEFT OUTER JOIN big1 ON big1.k IS big2.k", false},
          // Strings compare case-sensitively.
          {"SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.t = big1.s WHERE big1.id < 300",
           "SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.t IS big1.s WHERE big1.id < 300", false},
          // A condition on the joined table and a second join term beside
          // the equality.
          {"SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.k = big1.k WHERE big2.id > 700",
           "SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.k IS big1.k WHERE big2.id > 700", false},
          {"SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.k = big1.k AND big2.t = big1.s",
           "SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.k IS big1.k AND big2.t IS big1.s", false},
          {"SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.k = big1.k AND big2.id < big1.id",
           "SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.k IS big1.k AND big2.id < big1.id", false},
          // The declared order: big1.x has no index, so the join orders of
          // the two kinds of tables would differ.
          {"SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.k = big1.x + 1 NOJOINOPTIMIZE",
           "SELECT big1.id, big2.id FROM big1 INNER JOIN big2 ON big2.k IS big1.x + 1", false},
          {"SELECT big1.id, big2.id FROM big1, big2 WHERE big2.k = big1.k AND big1.s = 'Apple' NOJOINOPTIMIZE",
           "SELECT big1.id, big2.id FROM big1, big2 WHERE big2.k IS big1.k AND big1.s IS 'Apple'", false},
          {"SELECT big1.k, COUNT(*) FROM big1 INNER JOIN big2 ON big2.k = big1.k GROUP BY big1.k",
           "SELECT big1.k, COUNT(*) FROM big1 INNER JOIN big2 ON big2.k IS big1.k GROUP BY big1.k", false},
      },
      true);
}

}  // namespace
}  // namespace vorlek::sql_test
