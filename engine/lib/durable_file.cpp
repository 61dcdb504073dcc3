/*
 * Writes whole files through a temporary file that is flushed and then renamed into place, reads
 * files up to a size limit, and moves unreadable files aside with a hard link. TTemporaryFile owns
 * the temporary's name and descriptor. It is created beside the target and filled by WriteAll.
 * PlaceAs then flushes it and renames it over the target. If it was never placed, its destructor
 * deletes it. Every failing step saves errno as the thread's last error before returning false or
 * an empty string, so callers can map the failure later.
 */
#include "engine/lib/durable_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/lib/flush_order.h"
#include "engine/lib/last_error.h"
#include "engine/lib/path_utils.h"

namespace vorlek {

namespace {

// Closes the descriptor and removes the temporary file unless it was renamed
// into place; keeps the error of the step that failed.
class TTemporaryFile {
 public:
  // mkostemp rewrites the six X characters in place with a unique suffix, which is why name_ is a
  // mutable string. The temporary sits in the target's directory, so the later rename stays on one
  // filesystem.
  explicit TTemporaryFile(std::string_view beside) : name_(std::string(beside) + ".XXXXXX") {
    fd_ = mkostemp(name_.data(), O_CLOEXEC);  // mode 0600
    if (fd_ < 0) SaveErrno();
  }
  ~TTemporaryFile() {
    // The failing step's error is saved before close and unlink and restored after them, so
    // cleanup never hides which step failed.
    const uint32_t error = GetLastOSError();
    if (fd_ >= 0) close(fd_);
    // Once PlaceAs has renamed the file, the name belongs to the target and must not be unlinked.
    if (!placed_ && fd_ >= 0) unlink(name_.c_str());
    SetLastOSError(error);
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  bool Opened() const { return fd_ >= 0; }

  bool WriteAll(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
      const ssize_t put = write(fd_, bytes + done, size - done);
      // An interrupted write is retried without losing the bytes already counted in done.
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        // A write that returns 0 makes no progress, so it is reported as a full disk instead of
        // being retried forever.
        if (put == 0) errno = ENOSPC;
        SaveErrno();
        return false;
      }
      done += static_cast<size_t>(put);
    }
    return true;
  }

  // Flushes the content and renames the file over target.
  bool PlaceAs(std::string_view target) {
    RunBeforeFlushHook();
    // The fsync comes before the rename, so the target name never points at content that is not
    // yet on disk.
    if (fsync(fd_) != 0 || rename(name_.c_str(), std::string(target).c_str()) != 0) {
      SaveErrno();
      return false;
    }
    placed_ = true;
    return true;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool placed_ = false;
};

// Reads 64 KiB chunks until end of file. With max_size 100, a 150-byte file fails on its first
// chunk with not-enough-memory. On failure, bytes may hold part of the file.
bool ReadAll(int fd, std::vector<uint8_t>& bytes, size_t max_size) {
  bytes.clear();
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      SaveErrno();
      return false;
    }
    if (got == 0) return true;
    if (bytes.size() + static_cast<size_t>(got) > max_size) {
      SetLastOSError(kOSErrorNotEnoughMemory);
      return false;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

bool CopyDurably(std::string_view source, std::string_view target) {
  const int fd = open(std::string(source).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  std::vector<uint8_t> bytes;
  // SIZE_MAX means no limit: the old copy is taken whatever its length.
  const bool read_whole = ReadAll(fd, bytes, SIZE_MAX);
  close(fd);
  if (!read_whole) return false;
  // The copy gets the same treatment as the new content (temporary, flush, rename), so a crash
  // leaves either the older copy or the new one under that name.
  TTemporaryFile copy(target);
  return copy.Opened() && copy.WriteAll(bytes.data(), bytes.size()) && copy.PlaceAs(target);
}

// fsync of what path names, opened with flags; the error saved on failure.
bool FlushPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  RunBeforeFlushHook();
  const bool flushed = fsync(fd) == 0;
  if (!flushed) SaveErrno();
  close(fd);
  return flushed;
}

}  // namespace

bool FlushDirectoryOf(std::string_view name) {
  std::string directory = ExtractFilePath(name);
  // A bare file name has an empty directory part, which means the current directory.
  if (directory.empty()) directory.push_back('.');
  // With O_DIRECTORY, opening a path that is not a directory fails instead of flushing the wrong
  // object.
  return FlushPath(directory, O_RDONLY | O_DIRECTORY);
}

bool FlushFileByName(std::string_view name) { return FlushPath(std::string(name), O_RDONLY); }

bool WriteFileDurably(std::string_view name, const void* data, size_t size,
                      std::string_view previous_copy_name) {
  // The new content is complete on disk before anything else changes, so a
  // failure here costs nothing.
  TTemporaryFile fresh(name);
  if (!fresh.Opened() || !fresh.WriteAll(data, size)) return false;
  // The old copy is taken after the new bytes are written but before the rename, so the name still
  // holds the old content when it is copied.
  if (!previous_copy_name.empty() && RegularFileExists(name) && !CopyDurably(name, previous_copy_name)) {
    return false;
  }
  // The rename becomes durable only once the directory entry itself is flushed.
  return fresh.PlaceAs(name) && FlushDirectoryOf(name);
}

bool ReadFileLimited(std::string_view name, size_t max_size, std::vector<uint8_t>& bytes) {
  bytes.clear();
  const int fd = open(std::string(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  const bool read_whole = ReadAll(fd, bytes, max_size);
  close(fd);
  // Any partly read content is dropped, so a false result always comes with an empty vector.
  if (!read_whole) bytes.clear();
  return read_whole;
}

std::string SetFileAside(std::string_view name) {
  // At most 1000 names are tried: ".bad", then ".bad1" through ".bad999".
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string aside = std::string(name) + ".bad";
    if (attempt > 0) aside += std::to_string(attempt);
    // A hard link never replaces an existing name; the old name goes after.
    if (link(std::string(name).c_str(), aside.c_str()) == 0) {
      if (unlink(std::string(name).c_str()) != 0) {
        SaveErrno();
        // The aside link is removed again, so the file keeps its single original name when the
        // unlink fails.
        unlink(aside.c_str());
        return {};
      }
      // The flush result is ignored because the file has already moved, and the new name must
      // still be returned.
      FlushDirectoryOf(name);
      return aside;
    }
    // EEXIST means this suffix is taken, so the next one is tried; any other error ends the
    // search.
    if (errno != EEXIST) {
      SaveErrno();
      return {};
    }
  }
  SetLastOSError(kOSErrorAlreadyExists);
  return {};
}

bool RegularFileExists(std::string_view name) {
  struct stat status {};
  if (stat(std::string(name).c_str(), &status) != 0) {
    SaveErrno();
    return false;
  }
  // stat follows symbolic links, so a link to a regular file counts as a file.
  return S_ISREG(status.st_mode);
}

bool ForceDirectories(std::string_view path) {
  std::error_code error;
  const std::filesystem::path directory(NormalizePathDelimiters(path));
  std::filesystem::create_directories(directory, error);
  // Success is judged by whether a directory exists afterwards, so a directory that already
  // existed counts as success. Otherwise the filesystem error, or ENOTDIR when there is none,
  // becomes the last error.
  if (std::filesystem::is_directory(directory)) return true;
  errno = error ? error.value() : ENOTDIR;
  SaveErrno();
  return false;
}

std::string ExpandFileName(std::string_view name) {
  std::error_code error;
  std::filesystem::path path(NormalizePathDelimiters(name));
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // If the current directory cannot be read, the name is normalized without being made absolute.
  if (error) absolute = path;
  return absolute.lexically_normal().string();
}

}  // namespace vorlek
