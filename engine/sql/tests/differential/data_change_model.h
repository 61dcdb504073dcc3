#pragma once
// The random mix of INSERT VALUES, UPDATE and DELETE statements (with and
// without user transactions and COMMIT INTERVAL) run side by side on the
// engine and on SQLite, shared by the local run and the run through a
// remote session. After every statement both tables hold the same rows and
// both count the same rows affected.
//
// The conditions keep to what both dialects read alike: orderings are false
// on NULL in both, and the engine's "=" (which matches NULL to NULL) is
// SQLite's IS.
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/tests/statement_runner.h"
#include "testing/engine_errors.h"

namespace vorlek::sql_test {

// Rows as lists of values (each a number, a text or "NULL").
using TTableRows = std::vector<std::vector<std::string>>;

class TOracle {
 public:
  TOracle() { sqlite3_open(":memory:", &db_); }
  ~TOracle() { sqlite3_close(db_); }
  TOracle(const TOracle&) = delete;
  TOracle& operator=(const TOracle&) = delete;

  // -> the rows changed.
  int Run(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
    return sqlite3_changes(db_);
  }

  TTableRows Rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    TTableRows rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A statement in both dialects.
struct TStatementPair {
  std::string engine;
  std::string oracle;
  bool counts_rows = true;
};

class TStatementMaker {
 public:
  explicit TStatementMaker(uint32_t seed) : random_(seed) {}

  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string Value() { return Pick(0, 5) == 0 ? "NULL" : std::to_string(Pick(0, 20)); }
  std::string Text(bool allow_null = true) {
    static const char* const kTexts[] = {"NULL", "'a'", "'b'", "'cc'", "'x y'"};
    return kTexts[Pick(allow_null ? 0 : 1, 4)];
  }

  // One condition; oracle gets SQLite's spelling.
  void Condition(std::string& engine, std::string& oracle) {
    const char* column = Pick(0, 1) == 0 ? "k" : "v";
    const std::string n = std::to_string(Pick(0, 20));
    switch (Pick(0, 4)) {
      case 0:
        engine = oracle = std::string(column) + " > " + n;
        break;
      case 1:
        engine = oracle = std::string(column) + " < " + n;
        break;
      case 2:
        engine = std::string(column) + " = " + n;
        oracle = std::string(column) + " IS " + n;
        break;
      case 3:
        // (Comparisons with the NULL literal are refused by the WHERE
        // verification; two columns compare instead.)
        engine = oracle = "v > k";
        break;
      default: {
        const std::string text = Text(false);
        engine = "s = " + text;
        oracle = "s IS " + text;
        break;
      }
    }
  }

  void Where(std::string& engine, std::string& oracle) {
    engine.clear();
    oracle.clear();
    if (Pick(0, 4) == 0) return;
    std::string e1, o1;
    Condition(e1, o1);
    if (Pick(0, 2) == 0) {
      std::string e2, o2;
      Condition(e2, o2);
      const char* op = Pick(0, 1) == 0 ? " AND " : " OR ";
      e1 = "(" + e1 + ")" + op + "(" + e2 + ")";
      o1 = "(" + o1 + ")" + op + "(" + o2 + ")";
    }
    engine = " WHERE " + e1;
    oracle = " WHERE " + o1;
  }

  TStatementPair Next(bool in_transaction) {
    TStatementPair pair;
    const std::string interval =
        !in_transaction && Pick(0, 2) == 0 ? " COMMIT INTERVAL " + std::to_string(Pick(0, 3)) : "";
    std::string where_engine, where_oracle;
    switch (Pick(0, 13)) {
      case 12:
      case 13: {
        // Through a join with n, whose keys are unique: each target row
        // meets at most one n row in both engines.
        const std::string n = std::to_string(Pick(0, 20));
        pair.engine = "UPDATE m SET v = n.w, s = 'j' FROM m, n WHERE m.k = n.k AND n.w > " + n + interval;
        pair.oracle = "UPDATE m SET v = n.w, s = 'j' FROM n WHERE m.k = n.k AND n.w > " + n;
        if (Pick(0, 1) == 0) {
          pair.engine = "DELETE FROM m, n WHERE m.k = n.k AND n.w > " + n + interval;
          pair.oracle = "DELETE FROM m WHERE k IN (SELECT k FROM n WHERE w > " + n + ")";
        }
        break;
      }
      case 10: {
        // Reads its own target: only the rows there before the statement.
        Where(where_engine, where_oracle);
        pair.engine = "INSERT INTO m (k, v, s) SELECT v, k, s FROM m" + where_engine + interval;
        pair.oracle = "INSERT INTO m (k, v, s) SELECT v, k, s FROM m" + where_oracle;
        break;
      }
      case 11: {
        // An IN sub-query over the target, answered before the first change.
        const std::string n = std::to_string(Pick(0, 20));
        const bool update = Pick(0, 1) == 0;
        const std::string head = update ? "UPDATE m SET v = v + 1" : "DELETE FROM m";
        pair.engine = head + " WHERE k IN (SELECT v FROM m WHERE v > " + n + ")" + interval;
        pair.oracle = head + " WHERE k IN (SELECT v FROM m WHERE v > " + n + ")";
        break;
      }
      case 0:
      case 1:
      case 2:
      case 3: {
        const std::string values = Value() + ", " + Value() + ", " + Text();
        pair.engine = "INSERT INTO m (k, v, s) VALUES (" + values + ")";
        pair.oracle = pair.engine;
        break;
      }
      case 4:
      case 5:
      case 6: {
        Where(where_engine, where_oracle);
        const std::string set = Pick(0, 1) == 0 ? "v = v + " + std::to_string(Pick(1, 5)) + ", s = " + Text()
                                                : "k = v, v = k";
        pair.engine = "UPDATE m SET " + set + where_engine + interval;
        pair.oracle = "UPDATE m SET " + set + where_oracle;
        break;
      }
      default:
        Where(where_engine, where_oracle);
        pair.engine = "DELETE FROM m" + where_engine + interval;
        pair.oracle = "DELETE FROM m" + where_oracle;
        break;
    }
    return pair;
  }

 private:
  std::mt19937 random_;
};

inline TTableRows Sorted(TTableRows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The random mix of statements on the engine's database and on SQLite,
// steps statements long; the tables are compared after every statement.
inline void RunRandomMix(TDataDirectory& database, uint32_t seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  TOracle oracle;
  RunSql(database, "CREATE TABLE m (k INTEGER, v INTEGER, s VARCHAR(10))");
  RunSql(database, "CREATE INDEX mv ON m (v)");
  oracle.Run("CREATE TABLE m (k INTEGER, v INTEGER, s TEXT)");
  RunSql(database, "CREATE TABLE n (k INTEGER, w INTEGER)");
  oracle.Run("CREATE TABLE n (k INTEGER, w INTEGER)");
  for (int k = 0; k <= 20; k += 2) {
    const std::string sql = "INSERT INTO n (k, w) VALUES (" + std::to_string(k) + ", " + std::to_string((k * 7) % 23) + ")";
    RunSql(database, sql);
    oracle.Run(sql);
  }
  TStatementMaker maker(seed);
  bool in_transaction = false;
  for (int step = 0; step < steps; ++step) {
    TStatementPair pair;
    if (!in_transaction && maker.Pick(0, 40) == 0) {
      pair = {"START TRANSACTION", "BEGIN", false};
      in_transaction = true;
    } else if (in_transaction && maker.Pick(0, 10) == 0) {
      pair = maker.Pick(0, 1) == 0 ? TStatementPair{"COMMIT", "COMMIT", false}
                                   : TStatementPair{"ROLLBACK", "ROLLBACK", false};
      in_transaction = false;
    } else {
      pair = maker.Next(in_transaction);
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + pair.engine);
    uint32_t engine_rows = 0;
    const TEngineErrorContext error = RaisedBy([&] { engine_rows = RunSql(database, pair.engine); });
    ASSERT_EQ(error.code, 0) << pair.engine << ": " << error.message;
    const int oracle_rows = oracle.Run(pair.oracle);
    if (pair.counts_rows) {
      ASSERT_EQ(engine_rows, static_cast<uint32_t>(oracle_rows));
    }
    ASSERT_EQ(Sorted(ReadRows(database, "m")), Sorted(oracle.Rows("SELECT k, v, s FROM m")));
  }
}

// UPDATE and DELETE over joins of m with n and o, on two engine databases
// (one without secondary indexes, one with an index on every join and
// filter column, so that plans and join orders differ) and on SQLite. The
// oracle takes the straightforward way: it selects the target rows (and
// the new values) of the joined rows first, then changes each row once.
//
// n.k and o.k are unique (at most one NULL each), so a row of m meets at
// most one row of each through the key joins and the values it takes from
// them are defined; a statement without key joins takes values from m only.
// Conditions on two tables, joined tables without a match (LEFT OUTER
// JOIN), NOJOINOPTIMIZE and changes of the join keys are all in the mix.
class TJoinedChangeMaker {
 public:
  explicit TJoinedChangeMaker(uint32_t seed) : random_(seed) {}

  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string Number() { return std::to_string(Pick(0, 12)); }
  std::string Value() { return Pick(0, 5) == 0 ? "NULL" : Number(); }

  // One statement: the engine's text, the oracle's FROM ... WHERE ... of
  // the joined rows, and the assignments (empty for DELETE).
  struct TJoinedChange {
    std::string engine;
    std::string oracle_rows;  // FROM ... [WHERE ...]
    std::vector<std::pair<std::string, std::string>> assignments;  // column, oracle expression
    bool delete_rows = false;
  };

  TJoinedChange Next() {
    // The joins: engine and oracle FROM, which tables take part, and
    // whether every joined table is reached by a key join.
    std::string from_engine;
    std::string from_oracle;
    std::vector<std::string> where_engine;
    std::vector<std::string> where_oracle;
    bool with_o = false;
    bool keyed = true;
    bool n_outer = false;
    switch (Pick(0, 7)) {
      case 0:
        from_engine = "m, n";
        from_oracle = "m, n";
        where_engine.push_back("m.k = n.k");
        where_oracle.push_back("m.k IS n.k");
        break;
      case 1:
        from_engine = "m INNER JOIN n ON m.k = n.k";
        from_oracle = "m INNER JOIN n ON m.k IS n.k";
        break;
      case 2: {
        const std::string c = Number();
        from_engine = "m LEFT OUTER JOIN n ON m.k = n.k AND n.w > " + c;
        from_oracle = "m LEFT OUTER JOIN n ON m.k IS n.k AND n.w > " + c;
        n_outer = true;
        break;
      }
      case 3:
        from_engine = "m, n, o";
        from_oracle = "m, n, o";
        where_engine.insert(where_engine.end(), {"m.k = n.k", "n.w = o.k"});
        where_oracle.insert(where_oracle.end(), {"m.k IS n.k", "n.w IS o.k"});
        with_o = true;
        break;
      case 4:
        from_engine = "m INNER JOIN n ON m.k = n.k LEFT OUTER JOIN o ON n.w = o.k";
        from_oracle = "m INNER JOIN n ON m.k IS n.k LEFT OUTER JOIN o ON n.w IS o.k";
        with_o = true;
        break;
      case 5:
        from_engine = "m LEFT OUTER JOIN n ON m.k = n.k LEFT OUTER JOIN o ON m.v = o.k";
        from_oracle = "m LEFT OUTER JOIN n ON m.k IS n.k LEFT OUTER JOIN o ON m.v IS o.k";
        with_o = true;
        n_outer = true;
        break;
      case 6:
        // Joined by an ordering only: several n rows per m row.
        from_engine = "m, n";
        from_oracle = "m, n";
        where_engine.push_back("m.v > n.w");
        where_oracle.push_back("m.v > n.w");
        keyed = false;
        break;
      default:
        // Three tables, o reached from m, n by a condition over two tables.
        from_engine = "m, o, n";
        from_oracle = "m, o, n";
      {
        const std::string c = Number();
        where_engine.insert(where_engine.end(), {"m.v = o.k", "m.k + n.w > " + c});
        where_oracle.insert(where_oracle.end(), {"m.v IS o.k", "m.k + n.w > " + c});
      }
        with_o = true;
        keyed = false;
        break;
    }
    // Further conditions: on one table, on two (the scan expression), and
    // the test for a missing match.
    const int extra = Pick(0, 2);
    for (int i = 0; i < extra; ++i) {
      std::string engine;
      std::string oracle;
      Condition(with_o, n_outer, engine, oracle);
      if (Pick(0, 3) == 0) {
        std::string engine2;
        std::string oracle2;
        Condition(with_o, n_outer, engine2, oracle2);
        engine = "(" + engine + " OR " + engine2 + ")";
        oracle = "(" + oracle + " OR " + oracle2 + ")";
      }
      where_engine.push_back(engine);
      where_oracle.push_back(oracle);
    }
    auto joined = [](const std::vector<std::string>& terms) {
      std::string text;
      for (const std::string& term : terms) text += (text.empty() ? " WHERE " : " AND ") + term;
      return text;
    };
    TJoinedChange change;
    change.oracle_rows = "FROM " + from_oracle + joined(where_oracle);
    const std::string tail =
        " FROM " + from_engine + joined(where_engine) + (Pick(0, 3) == 0 ? " NOJOINOPTIMIZE" : "");
    if (Pick(0, 2) == 0) {
      change.delete_rows = true;
      change.engine = "DELETE" + tail;
      return change;
    }
    std::vector<std::string> sets;
    auto assign = [&](const std::string& column, const std::string& engine, const std::string& oracle) {
      sets.push_back(column + " = " + engine);
      change.assignments.emplace_back(column, oracle);
    };
    switch (Pick(0, keyed ? 5 : 2)) {
      case 0:
        assign("v", "m.v + 1", "m.v + 1");
        break;
      case 1:
        // The join key itself moves: each row still changes once.
        assign("k", "m.k + 20", "m.k + 20");
        assign("s", "'j'", "'j'");
        break;
      case 2:
        assign("k", "m.v", "m.v");
        assign("v", "m.k", "m.k");
        break;
      case 3:
        assign("v", "n.w", "n.w");
        break;
      case 4:
        assign("v", with_o ? "o.x + m.v" : "n.k + 1", with_o ? "o.x + m.v" : "n.k + 1");
        break;
      default:
        assign("k", "n.w", "n.w");
        assign("s", "'n'", "'n'");
        break;
    }
    std::string set_text;
    for (const std::string& set : sets) set_text += (set_text.empty() ? "" : ", ") + set;
    change.engine = "UPDATE m SET " + set_text + tail;
    return change;
  }

 private:
  void Condition(bool with_o, bool n_outer, std::string& engine, std::string& oracle) {
    const std::string c = Number();
    switch (Pick(0, with_o ? 9 : 7)) {
      case 0:
        engine = oracle = "m.v > " + c;
        break;
      case 1:
        engine = "m.k = " + c;
        oracle = "m.k IS " + c;
        break;
      case 2:
        engine = "m.s = 'a'";
        oracle = "m.s IS 'a'";
        break;
      case 3:
        engine = oracle = "n.w < " + c;
        break;
      case 4:
        engine = oracle = "m.v + n.w > " + c;
        break;
      case 5:
        engine = oracle = "(m.v < " + c + " OR n.w > " + c + ")";
        break;
      case 6:
        // A joined table without a match (or a matched NULL).
        engine = oracle = n_outer ? "n.w IS NULL" : "n.w IS NOT NULL";
        break;
      case 7:
        engine = oracle = "m.k < n.k";
        break;
      case 8:
        engine = oracle = "o.x > " + c;
        break;
      default:
        engine = oracle = "o.x + n.w < " + c;
        break;
    }
  }

  std::mt19937 random_;
};

inline std::string SqlLiteral(const std::string& column, const std::string& value) {
  if (value == "NULL" || column != "s") return value;
  return "'" + value + "'";
}

// The joined changes on two engine databases (plain, and with secondary
// indexes) and on SQLite, steps statements long.
inline void RunJoinedChanges(TDataDirectory& plain, TDataDirectory& indexed, uint32_t seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  TJoinedChangeMaker maker(seed);
  TOracle oracle;
  auto everywhere = [&](const std::string& sql) {
    RunSql(plain, sql);
    RunSql(indexed, sql);
    oracle.Run(sql);
  };
  for (TDataDirectory* database : {&plain, &indexed}) {
    RunSql(*database, "CREATE TABLE m (k INTEGER, v INTEGER, s VARCHAR(10))");
    RunSql(*database, "CREATE TABLE n (k INTEGER, w INTEGER)");
    RunSql(*database, "CREATE TABLE o (k INTEGER, x INTEGER)");
  }
  for (const char* index : {"CREATE INDEX mk ON m (k)", "CREATE INDEX mv ON m (v)", "CREATE INDEX nk ON n (k)",
                            "CREATE INDEX nw ON n (w)", "CREATE INDEX ok ON o (k)"})
    RunSql(indexed, index);
  oracle.Run("CREATE TABLE m (k INTEGER, v INTEGER, s TEXT)");
  oracle.Run("CREATE TABLE n (k INTEGER, w INTEGER)");
  oracle.Run("CREATE TABLE o (k INTEGER, x INTEGER)");
  // Unique keys with one NULL each; some m keys match nothing.
  std::vector<int> keys;
  for (int k = 0; k <= 14; ++k) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
  for (int i = 0; i < 9; ++i)
    everywhere("INSERT INTO n (k, w) VALUES (" + std::to_string(keys[i]) + ", " + maker.Value() + ")");
  everywhere("INSERT INTO n (k, w) VALUES (NULL, " + maker.Number() + ")");
  for (int i = 0; i < 5; ++i)
    everywhere("INSERT INTO o (k, x) VALUES (" + std::to_string(keys[14 - i]) + ", " + maker.Value() + ")");
  everywhere("INSERT INTO o (k, x) VALUES (NULL, " + maker.Number() + ")");
  auto insert_m = [&] {
    static const char* const kTexts[] = {"NULL", "'a'", "'b'"};
    everywhere("INSERT INTO m (k, v, s) VALUES (" + maker.Value() + ", " + maker.Value() + ", " +
               kTexts[maker.Pick(0, 2)] + ")");
  };
  for (int i = 0; i < 20; ++i) insert_m();
  for (int step = 0; step < steps; ++step) {
    while (oracle.Rows("SELECT k FROM m").size() < 12) insert_m();
    const TJoinedChangeMaker::TJoinedChange change = maker.Next();
    SCOPED_TRACE("step " + std::to_string(step) + ": " + change.engine);
    // The oracle: the target rows of the joined rows, each once.
    std::string columns = "m.rowid";
    for (const auto& [column, expression] : change.assignments) columns += ", " + expression;
    TTableRows rows = oracle.Rows("SELECT " + columns + " " + change.oracle_rows);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const auto& a, const auto& b) { return a.front() == b.front(); }),
               rows.end());
    for (const auto& row : rows) {
      if (change.delete_rows) {
        oracle.Run("DELETE FROM m WHERE rowid = " + row[0]);
        continue;
      }
      std::string sets;
      for (size_t i = 0; i < change.assignments.size(); ++i)
        sets += (i == 0 ? "" : ", ") + change.assignments[i].first + " = " +
                SqlLiteral(change.assignments[i].first, row[i + 1]);
      oracle.Run("UPDATE m SET " + sets + " WHERE rowid = " + row[0]);
    }
    const TTableRows expected = Sorted(oracle.Rows("SELECT k, v, s FROM m"));
    for (TDataDirectory* database : {&plain, &indexed}) {
      SCOPED_TRACE(database == &plain ? "without indexes" : "with indexes");
      uint32_t engine_rows = 0;
      const TEngineErrorContext error = RaisedBy([&] { engine_rows = RunSql(*database, change.engine); });
      ASSERT_EQ(error.code, 0) << error.message;
      ASSERT_EQ(engine_rows, rows.size());
      ASSERT_EQ(Sorted(ReadRows(*database, "m")), expected);
    }
  }
}

}  // namespace vorlek::sql_test
