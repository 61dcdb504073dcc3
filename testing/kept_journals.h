#pragma once
// The journals an open database keeps, emptied, for its next commits: files
// of the folder that hold nothing and that the database's close removes.
// Tests that compare what a folder holds leave them out, as they leave out
// the lock file; a journal that holds something is never left out.
#include <filesystem>
#include <system_error>

#include "engine/core/commit_journal.h"

namespace vorlek::testing {

inline bool IsKeptJournal(const std::filesystem::path& path) {
  std::error_code error;
  return IsCommitJournalName(path.filename().string()) && std::filesystem::file_size(path, error) == 0 && !error;
}

}  // namespace vorlek::testing
