#pragma once
// The random-SELECT differential against SQLite, shared by the local run and
// the run through a remote session: three small tables (NULLs and
// duplicates, no empty strings) built on the engine side and in SQLite, a
// generator of queries in both dialects, and the comparison of their answers
// as multisets of rows (lists under a total ORDER BY).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/tests/sql_test_fixture.h"

namespace vorlek::sql_test {

using TCell = std::optional<std::string>;
using TRows = std::vector<std::string>;

struct TColumn {
  const char* table;
  const char* name;
  bool text;
};

// t1 (a INTEGER, b INTEGER, c VARCHAR(8)), t2 (a INTEGER, d INTEGER, e VARCHAR(8)),
// t3 (d INTEGER, f VARCHAR(8)).
inline const std::vector<TColumn> kColumns = {{"t1", "a", false}, {"t1", "b", false}, {"t1", "c", true},
                                       {"t2", "a", false}, {"t2", "d", false}, {"t2", "e", true},
                                       {"t3", "d", false}, {"t3", "f", true}};
inline const char* const kWords[] = {"ab", "abc", "b", "bx", "Ab", "c"};

// Each row of a remote statement's answer as "v|v|...". A remote handle
// holds no parsed query, so the hidden columns (the aggregates only a HAVING
// names) are told by their names.
inline TRows RemoteAnswerRows(TDataCursor& result) {
  uint16_t visible = 0;
  while (visible < result.GetFieldCount() && !result.GetTableFieldDesc(visible + 1).name.starts_with("Sys__")) ++visible;
  TRows rows;
  std::vector<uint8_t> record(result.GetRecordSize(), 0);
  result.SetToBegin();
  while (result.GetNextRecord(record.data()) == kReadOK) {
    std::string line;
    for (uint16_t number = 1; number <= visible; ++number) {
      if (number > 1) line += "|";
      line += AnswerCellText(result, number, record.data());
    }
    rows.push_back(line);
  }
  return rows;
}

class TDifferential {
 public:
  // indexed: every column also has a secondary index of its own, which a
  // plan may use; the rows must not change.
  explicit TDifferential(bool indexed) : TDifferential(indexed, nullptr) {}
  // engine_database: where the engine side's tables go (a database of a
  // remote session, say); without it, an in-memory database of its own.
  TDifferential(bool indexed, TDataDirectory* engine_database)
      : indexed_(indexed),
        own_database_(engine_database == nullptr ? std::make_unique<TSQLTestDatabase>() : nullptr),
        directory_(engine_database != nullptr ? *engine_database : own_database_->Directory()) {
    sqlite3_open(":memory:", &oracle_);
    Exec("PRAGMA case_sensitive_like = ON");
    CreateTable("t1", {{"a", kFieldTypeInteger, 0}, {"b", kFieldTypeInteger, 0}, {"c", kFieldTypeString, 8}});
    CreateTable("t2", {{"a", kFieldTypeInteger, 0}, {"d", kFieldTypeInteger, 0}, {"e", kFieldTypeString, 8}});
    CreateTable("t3", {{"d", kFieldTypeInteger, 0}, {"f", kFieldTypeString, 8}});
    std::mt19937 random(7);
    auto number = [&]() -> TCell {
      if (random() % 6 == 0) return std::nullopt;
      return std::to_string(static_cast<int>(random() % 7) - 1);
    };
    auto word = [&]() -> TCell {
      if (random() % 6 == 0) return std::nullopt;
      return std::string(kWords[random() % std::size(kWords)]);
    };
    for (int i = 0; i < 12; ++i) Insert("t1", {number(), number(), word()});
    for (int i = 0; i < 10; ++i) Insert("t2", {number(), number(), word()});
    for (int i = 0; i < 6; ++i) Insert("t3", {number(), word()});
  }
  ~TDifferential() { sqlite3_close(oracle_); }

  struct TField {
    const char* name;
    TFieldType type;
    uint16_t size;
  };

  void CreateTable(const std::string& name, const std::vector<TField>& fields) {
    TTableDefinition definition;
    std::string sql = "CREATE TABLE " + name + " (";
    for (size_t i = 0; i < fields.size(); ++i) {
      definition.fields.push_back(DeclaredField(static_cast<uint16_t>(i + 1), fields[i].name, fields[i].type, fields[i].size));
      if (indexed_) {
        TIndexDesc index;
        index.name = std::string("By_") + fields[i].name;
        index.key_field_count = 1;
        index.key_field_numbers[0] = static_cast<uint16_t>(i + 1);
        definition.secondary_indexes.push_back(index);
      }
      sql += (i > 0 ? ", " : "") + std::string(fields[i].name) + (fields[i].type == kFieldTypeString ? " TEXT" : " INTEGER");
    }
    TDataCursor cursor(directory_);
    cursor.SetTableName(name);
    cursor.SetExclusive(true);
    cursor.CreateTable(definition, true);
    Exec(sql + ")");
  }

  void Insert(const std::string& table, const std::vector<TCell>& row) {
    TDataCursor cursor(directory_);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    cursor.InitRecord(record.data());
    std::string values;
    for (size_t i = 0; i < row.size(); ++i) {
      const uint16_t number = static_cast<uint16_t>(i + 1);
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
    cursor.CloseCursor();
    Exec("INSERT INTO " + table + " VALUES (" + values + ")");
  }

  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(oracle_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "");
      sqlite3_free(message);
    }
  }

  TRows Oracle(const std::string& sql, bool ordered, std::string& error) {
    TRows rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(oracle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(oracle_);
      return rows;
    }
    const int count = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < count; ++i) {
        if (i > 0) line += "|";
        if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
          line += "NULL";
        } else if (sqlite3_column_type(statement, i) == SQLITE_FLOAT) {
          char text[32];
          std::snprintf(text, sizeof text, "%g", sqlite3_column_double(statement, i));
          line += text;
        } else {
          line += reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        }
      }
      rows.push_back(line);
    }
    sqlite3_finalize(statement);
    if (!ordered) std::sort(rows.begin(), rows.end());
    return rows;
  }

  // live: the statement asks for a live result; live_results counts those
  // that got one.
  TRows Engine(const std::string& sql, bool ordered, std::string& error, bool live = false) {
    TRows rows;
    try {
      TQueryStatement statement(directory_);
      statement.request_live = live;
      statement.Prepare(sql);
      TDataCursor* result = nullptr;
      std::string plan;
      statement.Execute(result, {}, {}, nullptr, false, plan);
      // A remote handle learns whether its result is live at execution.
      if (statement.LiveResult()) ++live_results;
      if (result == nullptr) return rows;
      rows = statement.Query() != nullptr ? AnswerRows(statement, *result) : RemoteAnswerRows(*result);
    } catch (const EVORLEKEngineError& e) {
      error = e.what();
    }
    if (!ordered) std::sort(rows.begin(), rows.end());
    return rows;
  }

  int live_results = 0;

 private:
  bool indexed_;
  std::unique_ptr<TSQLTestDatabase> own_database_;
  TDataDirectory& directory_;
  sqlite3* oracle_ = nullptr;
};

// One random query in both dialects.
class TQueryGenerator {
 public:
  // joins_only: every query reads two or three tables, among them chains
  // of joins written in WHERE and chains of RIGHT OUTER joins.
  explicit TQueryGenerator(uint32_t seed, bool joins_only = false) : random_(seed), joins_only_(joins_only) {}

  struct TQuery {
    std::string engine;
    std::string oracle;
    bool ordered = false;  // a total ORDER BY: rows compare as lists
    bool joined = false;   // runs again with the join-order clauses
  };

  // SELECT * or some of the table's columns (in any order, some renamed)
  // over one table with a WHERE clause and, at times, an ORDER BY of one
  // column (compared as a multiset: the order is not total): the shapes a
  // live result takes.
  TQuery LiveSelect() {
    tables_.clear();
    static const char* const kTables[] = {"t1", "t2", "t3"};
    tables_.push_back(kTables[Pick(3)]);
    TQuery query;
    std::string where_engine, where_oracle;
    Predicate(2, where_engine, where_oracle);
    std::vector<std::string> order_names;
    const std::string columns = LiveColumns(order_names);
    query.engine = "SELECT " + columns + " FROM " + tables_.front() + " WHERE " + where_engine;
    query.oracle = "SELECT " + columns + " FROM " + tables_.front() + " WHERE " + where_oracle;
    // ORDER BY names a selected column.
    if (Pick(2) == 0) {
      query.engine += " ORDER BY ";
      query.engine += order_names.empty() ? Name(AnyColumn())
                                          : order_names[static_cast<size_t>(Pick(static_cast<int>(order_names.size())))];
    }
    return query;
  }

  // "*" or one to all of the table's columns, each once, in a random order,
  // some under another name; order_names gets the names ORDER BY may use
  // (none for "*", where any column of the table will do).
  std::string LiveColumns(std::vector<std::string>& order_names) {
    if (Pick(3) == 0) return "*";
    std::vector<const TColumn*> columns;
    for (const TColumn& column : kColumns)
      if (column.table == tables_.front()) columns.push_back(&column);
    for (size_t i = columns.size(); i > 1; --i)
      std::swap(columns[i - 1], columns[static_cast<size_t>(Pick(static_cast<int>(i)))]);
    columns.resize(1 + static_cast<size_t>(Pick(static_cast<int>(columns.size()))));
    std::string list;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) list += ", ";
      list += Name(*columns[i]);
      if (Pick(3) == 0) {
        list += " AS r" + std::to_string(i);
        order_names.push_back("r" + std::to_string(i));
      } else {
        order_names.push_back(Name(*columns[i]));
      }
    }
    // At times an arithmetic item over the table's numeric columns, which
    // a live result computes on the table's records.
    if (Pick(3) == 0) {
      const TColumn& left = AnyColumn(true);
      const TColumn& right = AnyColumn(true);
      list += ", " + Name(left) + " * " + std::to_string(Pick(4) + 1) + (Pick(2) == 0 ? " - " : " + ") +
              Name(right) + " AS rx";
    }
    return list;
  }

  TQuery Next() {
    tables_.clear();
    if (joins_only_) return Select(4 + Pick(13));
    const int shape = Pick(11);
    if (shape == 0) return SetQuery();
    return Select(shape);
  }

 private:
  int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

  const TColumn& AnyColumn(bool numeric_only = false) {
    for (;;) {
      const TColumn& column = kColumns[static_cast<size_t>(Pick(static_cast<int>(kColumns.size())))];
      if (std::find(tables_.begin(), tables_.end(), std::string(column.table)) == tables_.end()) continue;
      if (numeric_only && column.text) continue;
      return column;
    }
  }

  static std::string Name(const TColumn& column) { return std::string(column.table) + "." + column.name; }

  std::string Literal(const TColumn& column) {
    if (column.text) return "'" + std::string(kWords[Pick(static_cast<int>(std::size(kWords)))]) + "'";
    return std::to_string(Pick(7) - 1);
  }

  // A two-valued predicate: engine and oracle forms.
  void Predicate(int depth, std::string& engine, std::string& oracle) {
    const int kind = depth > 0 ? Pick(9) : Pick(6);
    if (kind >= 6) {
      std::string le, lo, re, ro;
      Predicate(depth - 1, le, lo);
      if (kind == 8) {
        engine = "NOT (" + le + ")";
        oracle = "NOT (" + lo + ")";
        return;
      }
      Predicate(depth - 1, re, ro);
      const char* op = kind == 6 ? " AND " : " OR ";
      engine = "(" + le + op + re + ")";
      oracle = "(" + lo + op + ro + ")";
      return;
    }
    const TColumn& column = AnyColumn();
    const std::string name = Name(column);
    // Orderings are false on a NULL number; a NULL string orders as the
    // empty text.
    const std::string guard = "(" + name + " IS NOT NULL AND ";
    const std::string ordered = column.text ? "COALESCE(" + name + ", '')" : name;
    switch (kind) {
      case 0: {
        const std::string value = Literal(column);
        engine = name + " = " + value;
        oracle = "(" + name + " IS " + value + ")";
        return;
      }
      case 1: {
        const std::string value = Literal(column);
        engine = name + " <> " + value;
        oracle = "(" + name + " IS NOT " + value + ")";
        return;
      }
      case 2: {
        static const char* const kOrderings[] = {" < ", " > ", " <= ", " >= "};
        const char* op = kOrderings[Pick(4)];
        const std::string value = Literal(column);
        engine = name + op + value;
        oracle = column.text ? "(" + ordered + op + value + ")" : guard + name + op + value + ")";
        return;
      }
      case 3: {
        const std::string low = Literal(column);
        const std::string high = Literal(column);
        engine = name + " BETWEEN " + low + " AND " + high;
        oracle = column.text ? "(" + ordered + " BETWEEN " + low + " AND " + high + ")"
                             : guard + name + " BETWEEN " + low + " AND " + high + ")";
        return;
      }
      case 4: {
        const std::string list = Literal(column) + ", " + Literal(column);
        engine = name + " IN (" + list + ")";
        oracle = guard + name + " IN (" + list + "))";
        return;
      }
      default: {
        if (!column.text) {
          const std::string list = Literal(column) + ", " + Literal(column) + ", " + Literal(column);
          engine = name + " NOT IN (" + list + ")";
          oracle = "NOT " + guard + name + " IN (" + list + "))";
          return;
        }
        static const char* const kPatterns[] = {"'a%'", "'%b'", "'_b%'", "'%'"};
        const char* pattern = kPatterns[Pick(4)];
        engine = name + " LIKE " + pattern;
        oracle = guard + name + " LIKE " + pattern + ")";
        return;
      }
    }
  }

  std::string From(int shape, std::string& oracle_from) {
    join_where_engine_.clear();
    join_where_oracle_.clear();
    tables_ = {"t1"};
    if (shape <= 3) {
      oracle_from = "t1";
      return "t1";
    }
    tables_.push_back("t2");
    switch (shape) {
      case 4:
        oracle_from = "t1, t2";
        return "t1, t2";
      case 5:
      case 6:
        oracle_from = "t1 INNER JOIN t2 ON t1.a IS t2.a";
        return "t1 INNER JOIN t2 ON t1.a = t2.a";
      case 7:
        oracle_from = "t1 LEFT OUTER JOIN t2 ON (t1.b IS NOT NULL AND t1.b < t2.d)";
        return "t1 LEFT OUTER JOIN t2 ON t1.b < t2.d";
      case 9:
        oracle_from = "t1 RIGHT OUTER JOIN t2 ON t1.a IS t2.a";
        return "t1 RIGHT OUTER JOIN t2 ON t1.a = t2.a";
      case 11:
      case 12:
        // Joins written in WHERE, in either direction.
        tables_.push_back("t3");
        oracle_from = "t1, t2, t3";
        join_where_engine_ = shape == 11 ? "t1.a = t2.a AND t2.d = t3.d" : "t3.d = t2.d AND t2.a = t1.a";
        join_where_oracle_ = "t1.a IS t2.a AND t2.d IS t3.d";
        return "t1, t2, t3";
      case 13:
        tables_.push_back("t3");
        oracle_from = "t1 INNER JOIN t2 ON t1.a IS t2.a RIGHT OUTER JOIN t3 ON t2.d IS t3.d";
        return "t1 INNER JOIN t2 ON t1.a = t2.a RIGHT OUTER JOIN t3 ON t2.d = t3.d";
      case 14:
        tables_.push_back("t3");
        oracle_from = "t1 RIGHT OUTER JOIN t2 ON t1.a IS t2.a RIGHT OUTER JOIN t3 ON t2.d IS t3.d";
        return "t1 RIGHT OUTER JOIN t2 ON t1.a = t2.a RIGHT OUTER JOIN t3 ON t2.d = t3.d";
      case 15:
        tables_.push_back("t3");
        oracle_from = "t1 LEFT OUTER JOIN t2 ON t1.a IS t2.a RIGHT OUTER JOIN t3 ON t2.d IS t3.d";
        return "t1 LEFT OUTER JOIN t2 ON t1.a = t2.a RIGHT OUTER JOIN t3 ON t2.d = t3.d";
      case 16:
        tables_.push_back("t3");
        oracle_from = "t1 INNER JOIN t2 ON t1.a IS t2.a INNER JOIN t3 ON t3.d IS t2.d AND (t1.b IS NOT NULL AND t1.b < 3)";
        return "t1 INNER JOIN t2 ON t1.a = t2.a INNER JOIN t3 ON t3.d = t2.d AND t1.b < 3";
      default:
        tables_.push_back("t3");
        oracle_from = "t1 INNER JOIN t2 ON t1.a IS t2.a LEFT OUTER JOIN t3 ON t2.d IS t3.d";
        return "t1 INNER JOIN t2 ON t1.a = t2.a LEFT OUTER JOIN t3 ON t2.d = t3.d";
    }
  }

  TQuery Select(int shape) {
    std::string oracle_from;
    const std::string from = From(shape, oracle_from);
    TQuery query;
    std::string where_engine, where_oracle;
    bool has_where = Pick(4) != 0;
    if (has_where) Predicate(2, where_engine, where_oracle);
    if (!join_where_engine_.empty()) {
      where_engine = has_where ? "(" + where_engine + ") AND " + join_where_engine_ : join_where_engine_;
      where_oracle = has_where ? "(" + where_oracle + ") AND " + join_where_oracle_ : join_where_oracle_;
      has_where = true;
    }
    const int form = Pick(4);
    std::string list_engine, list_oracle, tail_engine, tail_oracle;
    if (form == 0) {
      // Grouped: one column and aggregates.
      const TColumn& key = AnyColumn();
      const TColumn& value = AnyColumn(true);
      const std::string k = Name(key);
      const std::string v = Name(value);
      list_engine = k + ", COUNT(*), COUNT(" + v + "), SUM(" + v + "), MIN(" + v + "), MAX(" + v + "), AVG(" + v + ")";
      list_oracle = k + ", COUNT(*), COUNT(" + v + "), SUM(" + v + "), MIN(" + v + "), MAX(" + v + "), SUM(" + v +
                    ") / COUNT(" + v + ")";
      tail_engine = " GROUP BY " + k;
      tail_oracle = " GROUP BY " + k;
      if (Pick(2) == 0) {
        const std::string limit = std::to_string(Pick(3));
        tail_engine += " HAVING COUNT(*) > " + limit;
        tail_oracle += " HAVING COUNT(*) > " + limit;
      }
    } else if (form == 1) {
      const TColumn& value = AnyColumn(true);
      const std::string v = Name(value);
      list_engine = "COUNT(*), SUM(" + v + "), MIN(" + v + "), MAX(" + v + ")";
      if (Pick(2) == 0) {
        // One aggregate alone, which an index may answer (strings too).
        static const char* const kAlone[] = {"MIN", "MAX", "COUNT"};
        const char* function = kAlone[Pick(3)];
        const std::string argument = std::string(function) == "COUNT" ? "*" : Name(AnyColumn());
        list_engine = std::string(function) + "(" + argument + ")";
      }
      list_oracle = list_engine;
    } else {
      const bool distinct = form == 2;
      const TColumn& first = AnyColumn();
      const TColumn& second = AnyColumn(true);
      const TColumn& third = AnyColumn(true);
      list_engine = std::string(distinct ? "DISTINCT " : "") + Name(first) + ", " + Name(second) + " + " + Name(third);
      list_oracle = list_engine;
      if (Pick(3) == 0) {
        // A non-correlated IN sub-query over t2 or t3.
        const std::string target = Pick(2) == 0 ? "t2.d" : "t3.d";
        const std::string table = target.substr(0, 2);
        const std::string sub = "(SELECT " + target + " FROM " + table + " WHERE " + target + " > 0)";
        const std::string outer = Name(AnyColumn(true));
        where_engine = has_where ? "(" + where_engine + ") AND " + outer + " IN " + sub : outer + " IN " + sub;
        where_oracle = has_where ? "(" + where_oracle + ") AND " + outer + " IN " + sub : outer + " IN " + sub;
      }
    }
    if (form == 3 && Pick(2) == 0) {
      // Every selected column in the ORDER BY: rows equal in all of them
      // cannot be told apart, so the order is total. TOP under it.
      const bool descending = Pick(2) == 0;
      const std::string order = descending ? " ORDER BY 1 DESC, 2 DESC" : " ORDER BY 1, 2";
      tail_engine += order;
      tail_oracle += order;
      if (Pick(2) == 0) {
        const std::string limit = std::to_string(Pick(5) + 1);
        tail_engine += " TOP " + limit;
        tail_oracle += " LIMIT " + limit;
      }
      query.ordered = true;
    }
    query.joined = shape >= 4;
    const bool any_where = !where_engine.empty();
    query.engine = "SELECT " + list_engine + " FROM " + from + (any_where ? " WHERE " + where_engine : "") + tail_engine;
    query.oracle = "SELECT " + list_oracle + " FROM " + oracle_from + (any_where ? " WHERE " + where_oracle : "") + tail_oracle;
    return query;
  }

  TQuery SetQuery() {
    static const char* const kOperations[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
    const char* operation = kOperations[Pick(4)];
    tables_ = {"t1"};
    std::string we, wo;
    Predicate(1, we, wo);
    tables_ = {"t2"};
    std::string we2, wo2;
    Predicate(1, we2, wo2);
    TQuery query;
    query.engine = "SELECT t1.a, t1.c FROM t1 WHERE " + we + operation + "SELECT t2.d, t2.e FROM t2 WHERE " + we2;
    query.oracle = "SELECT t1.a, t1.c FROM t1 WHERE " + wo + operation + "SELECT t2.d, t2.e FROM t2 WHERE " + wo2;
    return query;
  }

  std::mt19937 random_;
  bool joins_only_ = false;
  std::vector<std::string> tables_;
  std::string join_where_engine_;
  std::string join_where_oracle_;
};


// Runs queries of the generator on the plain and the indexed tables and on
// SQLite. Join queries run again with the join-order clauses (on the indexed
// tables too when clauses_indexed): those never change the rows. Returns the
// number of queries that were refused or differed.
inline int RunDifferentialOn(TDifferential& differential, TDifferential& indexed, uint32_t seed, int queries,
                             bool joins_only, bool clauses_indexed) {
  TQueryGenerator generator(seed, joins_only);
  int refused = 0;
  int mismatched = 0;
  const uint32_t kSeed = seed;
  for (int i = 0; i < queries; ++i) {
    const TQueryGenerator::TQuery query = generator.Next();
    std::string engine_error, oracle_error;
    const TRows expected = differential.Oracle(query.oracle, query.ordered, oracle_error);
    EXPECT_TRUE(oracle_error.empty()) << "seed " << kSeed << " query " << i << ": " << query.oracle << ": "
                                      << oracle_error;
    if (!oracle_error.empty()) return refused + mismatched + 1;
    TRows actual = differential.Engine(query.engine, query.ordered, engine_error);
    if (engine_error.empty()) {
      std::string indexed_error;
      if (indexed.Engine(query.engine, query.ordered, indexed_error) != actual || !indexed_error.empty()) {
        ++mismatched;
        ADD_FAILURE() << "seed " << kSeed << " query " << i << " differs with secondary indexes: " << query.engine
                      << "\n" << indexed_error;
      }
    }
    if (engine_error.empty()) {
      // Asked for live, a query gets the same rows, live or canned.
      for (TDifferential* tables : {&differential, &indexed}) {
        std::string live_error;
        if (tables->Engine(query.engine, query.ordered, live_error, true) != actual || !live_error.empty()) {
          ++mismatched;
          ADD_FAILURE() << "seed " << kSeed << " query " << i << " differs asked for live"
                        << (tables == &indexed ? " (indexed)" : "") << ": " << query.engine << "\n" << live_error;
        }
      }
    }
    if (engine_error.empty() && query.joined) {
      // The join-order clauses never change the rows. JOINOPTIMIZECOSTS
      // follows NOJOINOPTIMIZE: right after a table name it is that
      // table's correlation name.
      for (const char* clause : {" NOJOINOPTIMIZE", " NOJOINOPTIMIZE JOINOPTIMIZECOSTS"}) {
        for (TDifferential* tables : {&differential, &indexed}) {
          if (tables == &indexed && !clauses_indexed) continue;
          std::string clause_error;
          const TRows again = tables->Engine(query.engine + clause, query.ordered, clause_error);
          if (!clause_error.empty() || again != actual) {
            ++mismatched;
            ADD_FAILURE() << "seed " << kSeed << " query " << i << " differs with" << clause
                          << (tables == &indexed ? " (indexed)" : "") << ": " << query.engine << "\n" << clause_error;
          }
        }
      }
    }
    if (!engine_error.empty()) {
      ++refused;
      ADD_FAILURE() << "seed " << kSeed << " query " << i << " refused: " << query.engine << "\n" << engine_error;
      continue;
    }
    if (actual != expected) {
      ++mismatched;
      std::string got, want;
      for (const auto& row : actual) got += "  " + row + "\n";
      for (const auto& row : expected) want += "  " + row + "\n";
      ADD_FAILURE() << "seed " << kSeed << " query " << i << ": " << query.engine << "\noracle: " << query.oracle
                    << "\nengine rows:\n" << got << "oracle rows:\n" << want;
    }
  }
  std::printf("seed %u: %d queries, %d refused, %d mismatched\n", kSeed, queries, refused, mismatched);
  return refused + mismatched;
}

// Queries a live result can serve, asked for live on the plain and the
// indexed tables: the rows are the oracle's whether the result is live or
// (where a condition or the order does not fit the cursor) canned.
inline void RunLiveDifferentialOn(TDifferential& plain, TDifferential& indexed, uint32_t seed, int queries) {
  TQueryGenerator generator(seed);
  int mismatched = 0;
  for (int i = 0; i < queries; ++i) {
    const TQueryGenerator::TQuery query = generator.LiveSelect();
    std::string oracle_error;
    const TRows expected = plain.Oracle(query.oracle, false, oracle_error);
    EXPECT_TRUE(oracle_error.empty()) << "seed " << seed << " query " << i << ": " << query.oracle;
    if (!oracle_error.empty()) return;
    for (TDifferential* tables : {&plain, &indexed}) {
      std::string error;
      const TRows actual = tables->Engine(query.engine, false, error, true);
      if (!error.empty() || actual != expected) {
        ++mismatched;
        ADD_FAILURE() << "seed " << seed << " query " << i << (tables == &indexed ? " (indexed)" : "") << ": "
                      << query.engine << "\n" << error;
      }
    }
  }
  std::printf("seed %u: %d live-shaped queries, %d and %d live (plain, indexed), %d mismatched\n", seed, queries,
              plain.live_results, indexed.live_results, mismatched);
  // Without indexes an ORDER BY needs the answer table.
  EXPECT_GT(plain.live_results, queries / 3);
  EXPECT_GT(indexed.live_results, queries / 2);
}

}  // namespace vorlek::sql_test
