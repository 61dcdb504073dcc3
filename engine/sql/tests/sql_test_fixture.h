#pragma once
// What the SQL tests share: a session with an in-memory database of its own
// holding two small tables, a statement handle on it, and the parse error a
// statement raises.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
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

// One value of an answer row as text: "NULL", the string, or the number
// (floats with %g).
inline std::string AnswerCellText(TDataCursor& cursor, uint16_t number, const uint8_t* record) {
  // The cursor's own fields, as a result's consumer reads them: a live
  // result may show the table's columns in another order.
  const TFieldDesc& desc = cursor.GetFieldDesc(number);
  std::vector<uint8_t> value(desc.physical_size + 8u, 0);
  bool is_null = false;
  cursor.GetField(number, record, is_null, value.data());
  if (is_null) return "NULL";
  auto number_text = [&](auto v) {
    std::memcpy(&v, value.data(), sizeof v);
    return std::to_string(v);
  };
  switch (desc.type) {
    case kFieldTypeString:
      return std::string(reinterpret_cast<const char*>(value.data()));
    case kFieldTypeSmallInt:
      return number_text(int16_t{});
    case kFieldTypeBcd:
      return BcdToSQLText(BcdToCurrency(value.data()));
    case kFieldTypeBoolean:
    case kFieldTypeWord:
      return number_text(uint16_t{});
    case kFieldTypeInteger:
      return number_text(int32_t{});
    case kFieldTypeLargeInt:
      return number_text(int64_t{});
    case kFieldTypeFloat: {
      double v;
      std::memcpy(&v, value.data(), sizeof v);
      char text[32];
      std::snprintf(text, sizeof text, "%g", v);
      return text;
    }
    default:
      return "type" + std::to_string(desc.type);
  }
}

// Each row of an executed statement's answer as "v|v|...", hidden columns
// left out.
inline std::vector<std::string> AnswerRows(const TQueryStatement& statement, TDataCursor& result) {
  size_t visible = 0;
  for (const auto& field : statement.Query()->result_fields)
    if (field->hidden == 0) ++visible;
  std::vector<std::string> rows;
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

// Steps cursor from its start to the first record whose integer field 1
// holds a, read into record. -> whether there is one.
inline bool FindRecordByFirstField(TDataCursor& cursor, int32_t a, std::vector<uint8_t>& record) {
  record.assign(cursor.GetRecordSize(), 0);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    int32_t value = 0;
    bool is_null = false;
    cursor.GetTableField(1, record.data(), is_null, &value);
    if (!is_null && value == a) return true;
  }
  return false;
}

}  // namespace vorlek::sql_test
