// TSourceTable: naming, the database of a table and its private cursor.
#include "engine/sql/source_table.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/sql/data_query.h"

namespace vorlek {

TSourceTable::TSourceTable(TSQLQuery& owner_query) : owner(&owner_query) {}

TSourceTable::~TSourceTable() {
  try {
    if (cursor != nullptr && cursor->IsOpen()) cursor->CloseCursor();
  } catch (...) {
  }
  cursor.reset();
  if (owns_database && database != nullptr) {
    try {
      database->Session().CloseDatabase(database, false);
    } catch (...) {
    }
  }
}

void TSourceTable::SetTableName(std::string_view name) {
  if (IsOpen()) return;
  const std::string normalized = NormalizePathDelimiters(name);
  if (normalized == name_as_written) return;
  name_as_written = normalized;
  table_name = ExtractFileBaseName(normalized, Engine().TableDataExtension());
  std::string directory = ExtractFilePath(normalized);
  while (!directory.empty() && directory.back() == '/') directory.pop_back();
  if (directory.empty()) {
    database_name.clear();
  } else if (IsMemoryDirectory(directory)) {
    database_name = "Memory";
  } else {
    database_name = directory;
  }
  if (correlation_name.empty()) correlation_name = table_name;
}

void TSourceTable::SetCorrelationName(std::string_view name) {
  if (IsOpen()) return;
  correlation_name = std::string(name);
}

TDataDirectory& TSourceTable::Database() const {
  return database != nullptr ? *database : owner->GetDatabase();
}

void TSourceTable::Open(bool live) {
  TDataDirectory& statement_database = owner->GetDatabase();
  TDataSession& session = statement_database.Session();
  if (database == nullptr) {
    if (database_name.empty()) {
      database = &statement_database;
    } else if (session.IsServerSession()) {
      // A client names databases the server configured, never a place on
      // the server's disks.
      if (database_name.find('/') != std::string::npos || database_name.find(':') != std::string::npos)
        owner->Verifier().ErrorAt(line, column, "Invalid database name " + database_name);
      database = &session.OpenDatabase(database_name, {}, false, false);
      owns_database = true;
    } else if (CompareNames(database_name, "Memory") == 0) {
      database = &session.OpenDatabase("Memory", {}, false, false);
      owns_database = true;
    } else {
      database = &session.OpenDatabase(database_name, database_name + "/", false, false);
      owns_database = true;
    }
  }
  cursor = std::make_unique<TDataCursor>(*database);
  cursor->SetTableName(table_name);
  cursor->SetExclusive(exclusive != 0);
  cursor->SetReadOnly(!live);
  cursor->OpenCursor();
}

uint16_t TSourceTable::GetFieldNumber(std::string_view name) const {
  if (!IsOpen()) return 0;
  return cursor->GetTableFieldNumber(name);
}

const TFieldDesc& TSourceTable::GetFirstField() const { return cursor->GetTableFieldDesc(1); }

}  // namespace vorlek
