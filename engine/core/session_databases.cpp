// The open databases of a session.
#include "engine/core/session_databases.h"

#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/text_utils.h"

namespace vorlek {
namespace {

int CompareDatabaseNames(std::string_view a, std::string_view b) {
  return CompareNames(TrimBlanks(a.substr(0, kMaxDatabaseNameLength)), TrimBlanks(b.substr(0, kMaxDatabaseNameLength)));
}

}  // namespace

TSessionDatabases::TSessionDatabases() = default;

TSessionDatabases::~TSessionDatabases() = default;

TDataDirectory* TSessionDatabases::FindByName(std::string_view database_name) const {
  for (const std::unique_ptr<TDataDirectory>& directory : directories_) {
    if (CompareDatabaseNames(directory->Name(), database_name) == 0) return directory.get();
  }
  return nullptr;
}

TDataDirectory* TSessionDatabases::FindByPath(std::string_view path, bool in_memory) const {
  for (const std::unique_ptr<TDataDirectory>& directory : directories_) {
    if (directory->IsMemory() == in_memory && CompareNames(directory->Path(), path) == 0) return directory.get();
  }
  return nullptr;
}

TDataDirectory& TSessionDatabases::Append(std::unique_ptr<TDataDirectory> directory, bool keep_tables_open) {
  directory->AddReference();
  directory->SetKeepTablesOpen(keep_tables_open);
  directories_.push_back(std::move(directory));
  return *directories_.back();
}

std::unique_ptr<TDataDirectory> TSessionDatabases::Release(TDataDirectory* directory) {
  auto found = std::find_if(directories_.begin(), directories_.end(),
                            [directory](const auto& entry) { return entry.get() == directory; });
  if (found == directories_.end() || directory->ReferenceCount() <= 0) return nullptr;
  directory->ReleaseReference();
  if (directory->ReferenceCount() > 0) return nullptr;
  // Out of the list first: the directory is freed also when the server
  // cannot be told, and nobody finds it half closed.
  std::unique_ptr<TDataDirectory> closing = std::move(*found);
  directories_.erase(found);
  return closing;
}

void TSessionDatabases::FreeAll() {
  // Statements first: one may own a cursor in a directory freed before its
  // own. Freeing one may close a database (and change the list), so the
  // search starts again after each directory.
  for (bool freed = true; freed;) {
    freed = false;
    for (const auto& directory : directories_) {
      if (directory == nullptr || directory->StatementCount() == 0) continue;
      directory->FreeStatements();
      freed = true;
      break;
    }
  }
  while (!directories_.empty()) {
    std::unique_ptr<TDataDirectory> directory = std::move(directories_.back());
    directories_.pop_back();
  }
}

}  // namespace vorlek
