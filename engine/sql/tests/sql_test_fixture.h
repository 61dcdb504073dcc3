#pragma once
// What the SQL tests share: a session with an in-memory database of its own
// holding two small tables, a statement handle on it, and the parse error a
// statement raises.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"
#include "engine/lib/os_services.h"
#include "engine/sql/query_statement.h"
#include "testing/engine_errors.h"
#include "testing/field_descs.h"

namespace vorlek::sql_test {

using vorlek::testing::DeclaredField;
using vorlek::testing::RaisedBy;

inline std::string UniqueMemoryPath() {
  static int counter = 0;
  return "/vorlek-sql-" + std::to_string(GetProcessIdValue()) + "-" + std::to_string(++counter) + "/";
}

// t (a INTEGER, b VARCHAR(20), name VARCHAR(20), amount INTEGER, notes MEMO)
// and u (a INTEGER, c VARCHAR(10)); p is u with a primary key on a.
class TSQLTestDatabase {
 public:
  TSQLTestDatabase()
      : session_(Engine().CreateSession()), directory_(session_.OpenDatabase("Memory", UniqueMemoryPath(), false, false)) {
    session_.SetLockRetryCount(1);
    session_.SetLockWaitTime(1);
    TTableDefinition t;
    t.fields = {DeclaredField(1, "a", kFieldTypeInteger), DeclaredField(2, "b", kFieldTypeString, 20),
                DeclaredField(3, "name", kFieldTypeString, 20), DeclaredField(4, "amount", kFieldTypeInteger),
                DeclaredField(5, "notes", kFieldTypeBlob)};
    t.fields[4].subtype = kFieldSubtypeMemo;
    CreateTable("t", t);
    TTableDefinition u;
    u.fields = {DeclaredField(1, "a", kFieldTypeInteger), DeclaredField(2, "c", kFieldTypeString, 10)};
    CreateTable("u", u);
    TTableDefinition keyed = u;
    keyed.primary_index.key_field_count = 1;
    keyed.primary_index.key_field_numbers[0] = 1;
    CreateTable("p", keyed);
  }
  ~TSQLTestDatabase() {
    std::vector<std::string> names;
    try {
      directory_.GetTableNames(names);
      for (const auto& name : names) directory_.DeleteTable(name);
    } catch (...) {
    }
    Engine().FreeSession(&session_);
  }
  TSQLTestDatabase(const TSQLTestDatabase&) = delete;
  TSQLTestDatabase& operator=(const TSQLTestDatabase&) = delete;

  void CreateTable(const std::string& name, const TTableDefinition& definition) {
    TDataCursor cursor(directory_);
    cursor.SetTableName(name);
    cursor.SetExclusive(true);
    cursor.CreateTable(definition, true);
  }

  TDataSession& Session() const { return session_; }
  TDataDirectory& Directory() const { return directory_; }

 private:
  TDataSession& session_;
  TDataDirectory& directory_;
};

}  // namespace vorlek::sql_test
