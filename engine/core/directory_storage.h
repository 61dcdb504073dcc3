#pragma once
// Where a database directory's tables are stored, chosen once, when the
// directory is made (TDataDirectory::Storage): in files of the directory
// (or memory files of the engine, for the in-memory database), or on a
// database server, asked through the session's remote link.
//
// The directory keeps what both kinds share (its open tables, their counts,
// the temporary-name search); the storage answers what only the place of the
// files can tell:
//   OpenLockFile       the directory's lock file, opened (a server keeps its
//                      own locks: nullptr)
//   RecoverLeftovers   what rewrites whose process died left behind, when a
//                      writable database opens; and, before a table opens,
//                      an interrupted replacement of its files or a dead
//                      rewrite's temporary table of that name
//   DisplayName        the name messages show
//   GetTableNames      the table names, without rewrites' temporary tables
//   StoredTableExists  whether the data file (or the server's table) exists
//   NameClaimed        whether a rewrite claims a temporary name before its
//                      table exists
//   MakeTable          a table object of this kind, nothing opened
//
// The implementations hold no state: every call is handed its directory.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

class TDataDirectory;
class TDataDirectoryLocks;
class TDataTable;

class TDirectoryStorage {
 public:
  virtual std::unique_ptr<TDataDirectoryLocks> OpenLockFile(TDataDirectory& directory) const = 0;
  // Errors are swallowed: a leftover that cannot go now goes at a later open.
  virtual void RecoverLeftovers(TDataDirectory& directory) const noexcept = 0;
  virtual void RecoverLeftovers(TDataDirectory& directory, std::string_view table_name) const = 0;
  virtual std::string DisplayName(const TDataDirectory& directory) const = 0;
  // names arrives empty.
  virtual void GetTableNames(TDataDirectory& directory, std::vector<std::string>& names) const = 0;
  // name: as given; file_name: the data file it stands for.
  virtual bool StoredTableExists(TDataDirectory& directory, std::string_view name,
                                 const std::string& file_name) const = 0;
  virtual bool NameClaimed(const TDataDirectory& directory, std::string_view name) const = 0;
  virtual std::unique_ptr<TDataTable> MakeTable(TDataDirectory& directory, std::string_view name,
                                                std::string_view display_name, bool exclusive, bool temporary,
                                                bool read_only) const = 0;

 protected:
  ~TDirectoryStorage() = default;
};

const TDirectoryStorage& LocalDirectoryStorage();
const TDirectoryStorage& RemoteDirectoryStorage();

}  // namespace vorlek
