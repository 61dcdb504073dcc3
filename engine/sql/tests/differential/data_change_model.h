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

}  // namespace vorlek::sql_test
