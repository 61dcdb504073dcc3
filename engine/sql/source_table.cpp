// TSourceTable: naming, the database of a table and its private cursor.
#include "engine/sql/source_table.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/sql/data_query.h"

namespace vorlek {

TSourceTable::TSourceTable(TDataQuery& owner_query) : owner(&owner_query) {}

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

TDataDirectory& OpenNamedDatabase(TDataQuery& query, std::string_view database_name, int32_t line, int32_t column) {
  TDataSession& session = query.GetSession();
  if (session.IsServerSession()) {
    // The text comes from a client: it names a database the server opened
    // for this session by its configured name, never a place on the
    // server's disks (an unknown name would open the current directory).
    for (size_t i = 0; i < session.DirectoryCount(); ++i) {
      TDataDirectory& directory = session.Directory(i);
      if (CompareNames(directory.Name(), database_name) == 0) {
        directory.AddReference();
        return directory;
      }
    }
    query.Verifier().ErrorAt(line, column, "Expected database name but instead found " + std::string(database_name));
  }
  if (CompareNames(database_name, "Memory") == 0) return session.OpenDatabase("Memory", {}, false, false);
  return session.OpenDatabase(database_name, std::string(database_name) + "/", false, false);
}

TDataDirectory& TSourceTable::Database() const {
  return database != nullptr ? *database : owner->GetDatabase();
}

void TSourceTable::Open(bool live) {
  TDataDirectory& statement_database = owner->GetDatabase();
  if (database == nullptr) {
    if (database_name.empty()) {
      database = &statement_database;
    } else {
      database = &OpenNamedDatabase(*owner, database_name, line, column);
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
