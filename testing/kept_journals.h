#pragma once
// The journals an open database keeps, ended, for its next commits: files
// of the folder that put nothing back (empty, or whose header's generation
// is even) and that the database's close removes. Tests that compare what a
// folder holds leave them out, as they leave out the lock file; a journal
// that would put something back is never left out.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "engine/core/commit_journal.h"

namespace vorlek::testing {

inline bool IsKeptJournal(const std::filesystem::path& path) {
  if (!IsCommitJournalName(path.filename().string())) return false;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return false;
  if (size == 0) return true;
  // The header: an 8-byte magic ending in the version 2, the writer's id,
  // 4 bytes of 0, then the generation (little-endian).
  char header[24] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(header, sizeof(header))) return false;
  if (std::memcmp(header, "VRKJRNL\x02", 8) != 0) return false;
  return (static_cast<uint8_t>(header[16]) & 1) == 0;
}

}  // namespace vorlek::testing
