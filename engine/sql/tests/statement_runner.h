#pragma once
// Runs whole statements on a test database: prepare, execute without
// parameters, and the rows affected. Reads a table's rows back through a
// cursor of its own.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/sql/tests/sql_test_fixture.h"

namespace vorlek::sql_test {

// Prepares and executes sql on the statement; -> the rows affected.
inline uint32_t RunSql(TQueryStatement& statement, const std::string& sql) {
  statement.Prepare(sql);
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  return statement.RowsAffected();
}

inline uint32_t RunSql(TDataDirectory& database, const std::string& sql) {
  TQueryStatement statement(database);
  return RunSql(statement, sql);
}

inline uint32_t RunSql(TSQLTestDatabase& database, const std::string& sql) { return RunSql(database.Directory(), sql); }

// The answer rows of a SELECT prepared and run on statement, each as its
// values joined; none for a statement without an answer.
inline std::vector<std::string> Select(TQueryStatement& statement, const std::string& sql) {
  statement.Prepare(sql);
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  if (result == nullptr) return {};
  return AnswerRows(statement, *result);
}

// The same on a statement of its own.
inline std::vector<std::string> Select(TSQLTestDatabase& database, const std::string& sql) {
  TQueryStatement statement(database.Directory());
  return Select(statement, sql);
}

// Hands visit(cursor, record) each record of the table in physical order,
// read through a cursor of its own.
template <class Visit>
void ForEachRecord(TDataDirectory& database, const std::string& table, Visit visit) {
  TDataCursor cursor(database);
  cursor.SetTableName(table);
  cursor.OpenCursor();
  cursor.SetIndexNumber(kNaturalOrder);
  cursor.SetToBegin();
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  while (cursor.GetNextRecord(record.data()) == kReadOK) visit(cursor, record.data());
}

// Every record of the table in physical order: each Integer field as its
// number, a NULL as "NULL", strings as text, BLOBs as their bytes.
inline std::vector<std::vector<std::string>> ReadRows(TDataDirectory& database, const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  ForEachRecord(database, table, [&](TDataCursor& cursor, uint8_t* record) {
    std::vector<std::string> row;
    for (uint16_t number = 1; number <= cursor.GetFieldCount(); ++number) {
      const TFieldDesc& desc = cursor.GetFieldDesc(number);
      if (desc.type == kFieldTypeBlob) {
        const uint32_t size = cursor.OpenBlob(number, record, kBlobOpenRead, false);
        std::string bytes(size, '\0');
        if (size > 0) cursor.GetBlob(number, record, false, 0, size, bytes.data());
        cursor.FreeBlob(number, record, false);
        row.push_back(size == 0 ? "NULL" : bytes);
        continue;
      }
      bool is_null = false;
      std::vector<uint8_t> value(FieldValueSize(desc) + 1, 0);
      cursor.GetField(number, record, is_null, value.data());
      if (is_null) {
        row.push_back("NULL");
      } else if (desc.type == kFieldTypeInteger) {
        int32_t n = 0;
        std::memcpy(&n, value.data(), sizeof n);
        row.push_back(std::to_string(n));
      } else if (desc.type == kFieldTypeString) {
        row.push_back(reinterpret_cast<const char*>(value.data()));
      } else {
        row.push_back("?");
      }
    }
    rows.push_back(std::move(row));
  });
  return rows;
}

inline std::vector<std::vector<std::string>> ReadRows(TSQLTestDatabase& database, const std::string& table) {
  return ReadRows(database.Directory(), table);
}

}  // namespace vorlek::sql_test
