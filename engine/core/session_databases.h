#pragma once
// The databases a session has open: one directory per database, shared by
// every user of it and counted (TDataDirectory::AddReference). The list owns
// the directories; a directory leaves it with its last reference.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace vorlek {

class TDataDirectory;

class TSessionDatabases {
 public:
  TSessionDatabases();
  ~TSessionDatabases();
  TSessionDatabases(const TSessionDatabases&) = delete;
  TSessionDatabases& operator=(const TSessionDatabases&) = delete;

  // Database names compare trimmed and cut to their longest length.
  TDataDirectory* FindByName(std::string_view database_name) const;
  // The in-memory database and a disk database may be given the same
  // directory; they are still two databases.
  TDataDirectory* FindByPath(std::string_view path, bool in_memory) const;
  // The directory joins the list with its first reference.
  TDataDirectory& Append(std::unique_ptr<TDataDirectory> directory, bool keep_tables_open);
  // Releases one reference of a listed directory; the one whose last
  // reference this was leaves the list and is handed back. Directories that
  // are not listed, or not referenced, are left alone (nullptr).
  std::unique_ptr<TDataDirectory> Release(TDataDirectory* directory);
  // Frees every statement of every directory, then every directory, last
  // opened first.
  void FreeAll();

  size_t Count() const { return directories_.size(); }
  TDataDirectory& At(size_t index) const { return *directories_[index]; }

 private:
  std::vector<std::unique_ptr<TDataDirectory>> directories_;
};

}  // namespace vorlek
