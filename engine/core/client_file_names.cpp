/*
 * Turns a client-supplied file name into a path inside a folder, refusing through the engine's
 * error any name that could leave the folder or reach the engine's own files. The helpers check
 * the name's characters, its ending against the engine's table-file extensions, and the lock
 * file's name. After the join, an existing symbolic link under that name is refused as well.
 */
#include "engine/core/client_file_names.h"

#include <sys/stat.h>

#include <array>

#include "engine/core/data_engine.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so a byte outside A-Z, including any non-ASCII byte, must match
    // exactly.
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool HasEngineExtension(std::string_view name) {
  const TDataEngine& engine = Engine();
  const std::array<const std::string*, 12> extensions = {
      &engine.TableDataExtension(),        &engine.TableIndexExtension(),        &engine.TableBlobExtension(),
      &engine.TableDataBackupExtension(),  &engine.TableIndexBackupExtension(),  &engine.TableBlobBackupExtension(),
      &engine.TableDataUpgradeExtension(), &engine.TableIndexUpgradeExtension(), &engine.TableBlobUpgradeExtension(),
      &engine.TableDataTempExtension(),    &engine.TableIndexTempExtension(),    &engine.TableBlobTempExtension()};
  for (const std::string* extension : extensions) {
    if (extension->empty() || name.size() < extension->size()) continue;
    if (SameTextIgnoringCase(name.substr(name.size() - extension->size()), *extension)) return true;
  }
  return false;
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned copy keeps bytes above 0x7F, which are negative as char, from counting as
    // control characters.
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string ClientFilePath(std::string_view folder, std::string_view file_name, TErrorCode code,
                           std::string_view table) {
  const auto refuse = [&]() {
    Engine().RaiseError(code, {.table = table, .message = "The file must be a plain file name in the database folder"});
  };
  if (!IsPlainName(file_name) || HasEngineExtension(file_name) ||
      SameTextIgnoringCase(file_name, Engine().LockFileName()))
    refuse();
  std::string path(folder);
  // A folder that already ends in either separator gets none added; an empty folder leaves the
  // bare name, relative to the working directory.
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += file_name;
  struct stat entry {};
  // lstat sees the link itself, not its target; a name with no entry yet passes, as a file still
  // to be created.
  if (lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) refuse();
  return path;
}

}  // namespace vorlek
