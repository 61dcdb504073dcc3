#pragma once
// Whole memory files, as the fuzz targets over table files write a damaged
// file, read back a sound one, and delete it between inputs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_file.h"
#include "engine/core/file_lists.h"

namespace vorlek::testing {

// Makes the memory file name hold exactly bytes.
inline void WriteMemoryFile(std::string_view name, const std::vector<uint8_t>& bytes) {
  TEngineFile file;
  file.InMemory = true;
  file.FileName = std::string(name);
  file.CreateFile();
  if (!bytes.empty()) file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  file.Close();
}

// The bytes of the memory file name.
inline std::vector<uint8_t> ReadMemoryFile(std::string_view name) {
  TEngineFile file;
  file.InMemory = true;
  file.FileName = std::string(name);
  file.Open();
  std::vector<uint8_t> bytes(static_cast<size_t>(file.GetSize()));
  file.Seek(kFileSeekStart, 0);
  if (!bytes.empty()) file.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
  file.Close();
  return bytes;
}

inline void DeleteMemoryFile(std::string_view name) { Engine().Files().DeleteFile(name, true); }

}  // namespace vorlek::testing
