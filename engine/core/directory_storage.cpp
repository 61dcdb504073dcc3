// The two places a database directory's tables are stored: its files, or a
// database server.
#include "engine/core/directory_storage.h"

#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/local_data_table.h"
#include "engine/core/remote_data_table.h"
#include "engine/core/rewrite_claim.h"
#include "engine/core/session.h"
#include "engine/core/table_replacement.h"
#include "engine/lib/folder_listing.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {
namespace {

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

// The bare names (no path, no extension) of the directory's files with the
// extension: memory or disk files.
void GetFileNames(const TDataDirectory& directory, std::string_view extension, std::vector<std::string>& names) {
  TDataEngine& engine = directory.OwnerEngine();
  const bool in_memory = directory.IsMemory();
  const std::string& directory_path = directory.PathName();
  engine.Files().GetFileNames(directory_path + "*" + std::string(extension), names, in_memory, false);
  if (!in_memory || names.empty()) return;
  // The memory files of every in-memory directory share one list, and the
  // mask's "*" also runs across separators: keep the files of this directory
  // only, by their bare names.
  const std::string path = NormalizePathDelimiters(directory_path);
  std::vector<std::string> own;
  for (const std::string& name : names) {
    const std::string normalized = NormalizePathDelimiters(name);
    if (CompareNames(ExtractFilePath(normalized), path) == 0) own.push_back(ExtractFileName(normalized));
  }
  names = std::move(own);
}

// A table's open finds neither a rewrite claim nor a replacement marker
// for the name in the folder listing it shares (false: look).
bool NoLeftoversListed(const TDataDirectory& directory, std::string_view name) {
  // Nearly always neither a rewrite claim nor a replacement marker is there:
  // the listing this open shares tells so for both at once. A file this
  // process holds is in the listing too (it is taken after any change this
  // thread made, and a kept one only while the folder's time is unchanged).
  // Memory files are all in the engine's list, which tells whether either
  // kind was ever made there.
  if (directory.IsMemory()) return !directory.OwnerEngine().Files().MemoryLeftoverNamesListed();
  const std::string claim = TRewriteClaim::FileName(directory, name);
  const std::string marker = TTableReplacement::MarkerFileName(directory, name);
  return claim.size() <= kMaxShortStringLength && marker.size() <= kMaxShortStringLength &&
         ListedAsMissingAll({claim, marker});
}

class TLocalDirectoryStorage final : public TDirectoryStorage {
 public:
  std::unique_ptr<TDataDirectoryLocks> OpenLockFile(TDataDirectory& directory) const override {
    // Opening the lock file may ask the directory for its table names; the
    // directory is complete enough for that (only the lists are read).
    auto locks = std::make_unique<TDataDirectoryLocks>(directory);
    locks->Open();
    return locks;
  }

  void RecoverLeftovers(TDataDirectory& directory) const noexcept override {
    try {
      std::vector<std::string> claimed;
      GetFileNames(directory, kRewriteClaimExtension, claimed);
      for (const std::string& temp : claimed) TRewriteClaim::RemoveDead(directory, temp);
    } catch (...) {
    }
  }

  void RecoverLeftovers(TDataDirectory& directory, std::string_view table_name) const override {
    if (NoLeftoversListed(directory, table_name)) return;
    if (TRewriteClaim::Exists(directory, table_name)) TRewriteClaim::RemoveDead(directory, table_name);
    TTableReplacement::Recover(directory, table_name);
  }

  std::string DisplayName(const TDataDirectory& directory) const override {
    // The in-memory database without a directory has no path to show; its
    // name says more than an empty text.
    const std::string& path = directory.PathName();
    if (directory.Session().IsServerSession() || path.empty()) return directory.Name();
    return ExcludeTrailingBackslash(path);
  }

  void GetTableNames(TDataDirectory& directory, std::vector<std::string>& names) const override {
    GetFileNames(directory, directory.OwnerEngine().TableDataExtension(), names);
    // The temporary table of a rewrite, running or left by a process that
    // died, is no table of the directory.
    std::vector<std::string> claimed;
    GetFileNames(directory, kRewriteClaimExtension, claimed);
    if (claimed.empty()) return;
    std::erase_if(names, [&](const std::string& name) {
      return std::any_of(claimed.begin(), claimed.end(), [&](const std::string& temp) {
        return CompareNames(TrimBlanks(name), TrimBlanks(temp)) == 0;
      });
    });
  }

  bool StoredTableExists(TDataDirectory& directory, std::string_view, const std::string& file_name) const override {
    return directory.OwnerEngine().Files().FileExists(directory.PathName() + file_name, directory.IsMemory());
  }

  bool NameClaimed(const TDataDirectory& directory, std::string_view name) const override {
    if (directory.IsMemory() && !directory.OwnerEngine().Files().MemoryLeftoverNamesListed()) return false;
    return TRewriteClaim::Exists(directory, name);
  }

  std::unique_ptr<TDataTable> MakeTable(TDataDirectory& directory, std::string_view name,
                                        std::string_view display_name, bool exclusive, bool temporary,
                                        bool read_only) const override {
    return std::make_unique<TLocalDataTable>(directory, name, display_name, exclusive, temporary, read_only);
  }
};

// ---------------------------------------------------------------------------
// A database server
// ---------------------------------------------------------------------------

class TRemoteDirectoryStorage final : public TDirectoryStorage {
 public:
  // The server keeps the locks and clears its own leftovers.
  std::unique_ptr<TDataDirectoryLocks> OpenLockFile(TDataDirectory&) const override { return nullptr; }
  void RecoverLeftovers(TDataDirectory&) const noexcept override {}
  void RecoverLeftovers(TDataDirectory&, std::string_view) const override {}

  std::string DisplayName(const TDataDirectory& directory) const override { return directory.Name(); }

  void GetTableNames(TDataDirectory& directory, std::vector<std::string>& names) const override {
    directory.Session().RemoteRequest(
        [&](TRemoteLink& link) { link.GetTableNames(directory.RemoteHandle(), names); });
  }

  bool StoredTableExists(TDataDirectory& directory, std::string_view name, const std::string&) const override {
    return directory.Session().RemoteRequest(
        [&](TRemoteLink& link) { return link.TableExists(directory.RemoteHandle(), name); });
  }

  // The server's listing already leaves claimed names out.
  bool NameClaimed(const TDataDirectory&, std::string_view) const override { return false; }

  std::unique_ptr<TDataTable> MakeTable(TDataDirectory& directory, std::string_view name,
                                        std::string_view display_name, bool exclusive, bool temporary,
                                        bool read_only) const override {
    return std::make_unique<TRemoteDataTable>(directory, name, display_name, exclusive, temporary, read_only);
  }
};

}  // namespace

const TDirectoryStorage& LocalDirectoryStorage() {
  static const TLocalDirectoryStorage storage;
  return storage;
}

const TDirectoryStorage& RemoteDirectoryStorage() {
  static const TRemoteDirectoryStorage storage;
  return storage;
}

}  // namespace vorlek
