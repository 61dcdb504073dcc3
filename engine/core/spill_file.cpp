#include "engine/core/spill_file.h"

#include <atomic>
#include <vector>

#include "engine/core/data_engine.h"

namespace vorlek {

namespace {

// Sequence numbers of the process's spill files: two transactions of one
// process (two sessions, two threads) never share a name.
std::atomic<uint32_t> spill_sequence{0};

}  // namespace

void DeleteLeftoverSpillFiles(std::string_view directory) {
  std::vector<std::string> names;
  ListFilesMatching(names, std::string(directory) + std::string(kSpillFilePrefix) + "*", true);
  // An open file (this process's or another live one's) is refused: only
  // the files of ended processes go.
  for (const std::string& name : names) DeleteFileByName(std::string(directory) + name);
}

void TSpillFile::Create(std::string_view directory) {
  Close();
  DeleteLeftoverSpillFiles(directory);
  std::string name = std::string(directory) + std::string(kSpillFilePrefix) + std::to_string(GetProcessIdValue()) +
                     "." + std::to_string(++spill_sequence);
  const TFileHandle handle = CreateFileHandle(name, true, false);
  if (handle == kInvalidFileHandle) Engine().RaiseError(VORLEK_WRITEERR, {.table = name});
  handle_ = handle;
  name_ = std::move(name);
}

void TSpillFile::WriteAt(int64_t offset, const void* data, size_t count) {
  if (count == 0) return;
  const int64_t moved =
      IsOpen() ? WriteFileBytesAt(handle_, offset, data, static_cast<int64_t>(count)) : int64_t{-1};
  if (moved != static_cast<int64_t>(count)) Engine().RaiseError(VORLEK_WRITEERR, {.table = name_});
}

void TSpillFile::ReadAt(int64_t offset, void* data, size_t count) {
  if (count == 0) return;
  const int64_t moved = IsOpen() ? ReadFileBytesAt(handle_, offset, data, static_cast<int64_t>(count)) : int64_t{-1};
  if (moved != static_cast<int64_t>(count)) Engine().RaiseError(VORLEK_READERR, {.table = name_});
}

bool TSpillFile::CutTo(int64_t size) noexcept {
  return IsOpen() && SeekFile(handle_, size, kSeekFromBeginning) == size && TruncateFile(handle_);
}

void TSpillFile::Close() noexcept {
  if (!IsOpen()) return;
  CloseFileHandle(handle_);
  handle_ = kInvalidFileHandle;
  DeleteFileByName(name_);
  name_.clear();
}

}  // namespace vorlek
