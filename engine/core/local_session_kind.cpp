// A local session's passwords and databases.
#include "engine/core/local_session_kind.h"

#include "engine/core/data_directory.h"
#include "engine/core/session_databases.h"
#include "engine/core/session_passwords.h"
#include "engine/lib/os_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

void TLocalSessionKind::AddPassword(std::string_view password) { passwords_.Add(password); }

void TLocalSessionKind::RemovePassword(std::string_view password) { passwords_.Remove(password); }

void TLocalSessionKind::RemoveAllPasswords() { passwords_.RemoveAll(); }

TDataDirectory& TLocalSessionKind::OpenDatabase(std::string_view database_name, std::string_view directory,
                                                bool /*local_only*/, bool keep_tables_open) {
  const bool in_memory = IsMemoryDirectory(database_name);
  std::string path;
  // A blank directory means the current one, except for an in-memory database, which keeps an
  // empty path.
  if (!TrimBlanks(directory).empty()) {
    path = IncludeTrailingBackslash(directory);
  } else if (!in_memory) {
    path = IncludeTrailingBackslash(GetCurrentDirectoryName());
  }
  // Delimiters are normalized before the cut to kMaxShortStringLength, so the same folder written
  // with different delimiters gives one path for the lookup below.
  path = NormalizePathDelimiters(path).substr(0, kMaxShortStringLength);
  // A database already open at this path with the same memory flag is shared: it gains a reference
  // and no second directory is made.
  if (TDataDirectory* found = databases_.FindByPath(path, in_memory)) {
    found->AddReference();
    return *found;
  }
  return databases_.Append(std::make_unique<TDataDirectory>(session_, path, database_name), keep_tables_open);
}

}  // namespace vorlek
