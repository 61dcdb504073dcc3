/*
 * Records, and replays, what a program does to the files of one folder. The redefined C library
 * file calls pass into the vorlek_recorded_* functions here, which find the C library's own call,
 * make it and, while a recording runs, append a TFileStep to one shared TRecording, all under
 * g_lock. StartFileRecording turns the folder's current regular files into Exists steps and
 * numbers each file by its (device, inode), and StopFileRecording hands back the steps; only one
 * recording can run at a time. SaveFileSteps and LoadFileSteps store steps in a flat binary file.
 * FolderAt replays a prefix of the steps to give the folder's files either as the program saw them
 * or as they might be on disk after a power cut.
 */
#include "testing/power_cut/file_recording.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "testing/power_cut/file_calls.h"

namespace vorlek::testing {

namespace {

// The C library's own definition of a call this program redefines.
template <class TCall>
TCall RealCall(const char* name) {
  // RTLD_NEXT skips this program's own definition, which leads back into the recorder, and finds
  // the next one in load order.
  void* call = dlsym(RTLD_NEXT, name);
  // With no such call there is nothing to pass on to, so the process stops; the message goes out
  // by raw system call because write() is itself redefined and would come back into the recorder.
  if (call == nullptr) {
    static const char kMessage[] = "the C library lacks a file call the recorder passes on\n";
    (void)!::syscall(SYS_write, 2, kMessage, sizeof(kMessage) - 1);
    abort();
  }
  return reinterpret_cast<TCall>(call);
}

// Each use declares a function-local static, so the lookup runs once, on the first call through
// that function, and C++ makes that first initialisation thread-safe.
#define VORLEK_REAL(name, type) static const auto real_##name = RealCall<type>(#name)

// The entry for one descriptor: folder is true for a directory, whose file stays 0; otherwise file
// is the recording's number for it.
struct TOpenEntry {
  bool folder = false;
  uint32_t file = 0;
};

// The state of one recording, on the heap and owned through g_record from StartFileRecording to
// StopFileRecording.
struct TRecording {
  // Absolute, without a trailing separator.
  std::string folder;
  // The steps in the order their calls finished, each appended under g_lock.
  std::vector<TFileStep> steps;
  // Keyed by descriptor number; close erases the entry, so a number that is reused is tracked
  // anew.
  std::unordered_map<int, TOpenEntry> open;
  // The file each (device, inode) holds, as the recording numbers it.
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> files;
  // Numbers start at 1; steps that name no file (Rename, Link, Delete, FlushFolder) carry 0.
  uint32_t next_file = 1;
};

// Read without the lock, so calls made while no recording runs skip g_lock. Each call still
// re-checks g_record under the lock, since a stop can come between the two.
std::atomic<bool> g_recording{false};
std::mutex g_lock;
TRecording* g_record = nullptr;

// Keeps the thread's errno of the real call across the recorder's own calls.
class TErrnoKeeper {
 public:
  // Made right after the real call, so it holds that call's errno; the recorder's own fstat,
  // readlink and the like may change errno, and the destructor puts the saved value back for the
  // caller.
  TErrnoKeeper() : saved_(errno) {}
  ~TErrnoKeeper() { errno = saved_; }
  void Keep() { saved_ = errno; }

 private:
  int saved_;
};

// A file's identity across its names: a rename or hard link keeps the key, so both names map to
// one recorded file.
std::pair<uint64_t, uint64_t> KeyOf(const struct stat& status) {
  return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

// Resolves a relative path against the working directory or, for a folder descriptor, the path
// /proc/self/fd shows for it. Normalising is lexical only, so ".." is folded but symlinks are not
// followed. Returns "" when path is null or the base cannot be found.
std::string AbsolutePath(int folder_fd, const char* path) {
  namespace fs = std::filesystem;
  if (path == nullptr) return {};
  fs::path given(path);
  if (given.is_absolute()) return given.lexically_normal().string();
  std::string base;
  if (folder_fd == AT_FDCWD) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return {};
    base = cwd;
  } else {
    char link_name[64];
    snprintf(link_name, sizeof(link_name), "/proc/self/fd/%d", folder_fd);
    char target[4096];
    // readlink does not add a terminator; the result is taken with its length.
    const ssize_t size = readlink(link_name, target, sizeof(target) - 1);
    if (size <= 0) return {};
    base.assign(target, static_cast<size_t>(size));
  }
  // A descriptor for /data with path "a/../b" gives "/data/b".
  return (fs::path(base) / given).lexically_normal().string();
}

// The name relative to the recorded folder ("" for the folder itself), or
// nothing for a path outside it. Call under g_lock with a recording.
std::optional<std::string> NameInFolder(int folder_fd, const char* path) {
  const std::string absolute = AbsolutePath(folder_fd, path);
  const std::string& folder = g_record->folder;
  // With folder "/data/db": "/data/db/" trims to the folder and gives ""; "/data/db/x" gives "x";
  // "/data/dbx" is outside, because the character after the prefix must be '/'.
  std::string_view trimmed(absolute);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == folder) return std::string();
  if (trimmed.size() > folder.size() + 1 && trimmed.starts_with(folder) && trimmed[folder.size()] == '/')
    return std::string(trimmed.substr(folder.size() + 1));
  return std::nullopt;
}

// Caller holds g_lock and has checked that g_record is set.
void Note(TFileStep step) { g_record->steps.push_back(std::move(step)); }

// An Unknown step keeps its description in bytes, which Describe prints.
void NoteUnknown(std::string what) {
  TFileStep step;
  step.kind = TFileStepKind::Unknown;
  step.bytes = std::move(what);
  Note(std::move(step));
}

// The recorded file an open descriptor holds; nullptr when it is not one.
const TOpenEntry* TrackedFile(int fd) {
  // Returning nullptr when no recording runs lets callers that checked only g_recording use this
  // after a stop has cleared g_record.
  if (g_record == nullptr) return nullptr;
  const auto found = g_record->open.find(fd);
  return found == g_record->open.end() ? nullptr : &found->second;
}

// Notes a file of the folder just opened or made as fd.
void TrackOpened(int fd, const std::string& name, bool created, bool truncated) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return;
  // A directory is tracked as a folder, so a later fsync on it can be noted as a folder flush.
  if (S_ISDIR(status.st_mode)) {
    g_record->open[fd] = {true, 0};
    return;
  }
  // Anything but a regular file or directory is not tracked.
  if (!S_ISREG(status.st_mode)) return;
  uint32_t file = 0;
  const auto known = g_record->files.find(KeyOf(status));
  // A file new to the recording gets the next number and a Create step, so replay knows it under
  // this name; one that already existed but was not seen at the start or opened earlier is also
  // noted as unknown, since its earlier content is not recorded.
  if (created || known == g_record->files.end()) {
    if (!created) NoteUnknown("opened " + name + ", a file made outside the recording");
    file = g_record->next_file++;
    g_record->files[KeyOf(status)] = file;
    Note({TFileStepKind::Create, file, name, {}, 0, {}});
  } else {
    file = known->second;
    // Opening a known file with truncation becomes a Cut step to size 0 (offset left 0).
    if (truncated) Note({TFileStepKind::Cut, file, name, {}, 0, {}});
  }
  g_record->open[fd] = {false, file};
}

// "sub/a" gives "sub"; "a" gives "", the name a FlushFolder step has for the recorded folder
// itself.
std::string FolderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

}  // namespace

// ---------------------------------------------------------------------------
// The recorded calls
// ---------------------------------------------------------------------------

extern "C" int vorlek_recorded_openat(int folder_fd, const char* path, int flags, mode_t mode) {
  VORLEK_REAL(openat, int (*)(int, const char*, int, ...));
  // Fast path: no recording, no lock.
  if (!g_recording.load(std::memory_order_acquire)) return real_openat(folder_fd, path, flags, mode);
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_record == nullptr) return real_openat(folder_fd, path, flags, mode);
  const std::optional<std::string> name = NameInFolder(folder_fd, path);
  // Paths outside the folder are passed on with nothing noted.
  if (!name) return real_openat(folder_fd, path, flags, mode);
  struct stat before {};
  // Checked before the open, since afterwards an O_CREAT file always exists; the result decides
  // between a new file and a known one.
  const bool existed = fstatat(folder_fd, path, &before, 0) == 0;
  const int fd = real_openat(folder_fd, path, flags, mode);
  // A failed open notes nothing and keeps the real call's errno.
  if (fd < 0) return fd;
  TErrnoKeeper keeper;
  // Only a writable open with O_TRUNC of a file that existed and was not empty changes content;
  // cutting an empty file would add a step that changes nothing.
  const bool truncating = existed && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && before.st_size > 0;
  TrackOpened(fd, *name, !existed, truncating);
  return fd;
}

extern "C" int vorlek_recorded_mkostemps(char* pattern, int suffix, int flags) {
  VORLEK_REAL(mkostemps, int (*)(char*, int, int));
  if (!g_recording.load(std::memory_order_acquire)) return real_mkostemps(pattern, suffix, flags);
  std::lock_guard<std::mutex> guard(g_lock);
  // The real call comes first because the file's name is only known once mkostemps has filled in
  // pattern; the file is always new.
  const int fd = real_mkostemps(pattern, suffix, flags);
  if (fd < 0 || g_record == nullptr) return fd;
  TErrnoKeeper keeper;
  const std::optional<std::string> name = NameInFolder(AT_FDCWD, pattern);
  if (name) TrackOpened(fd, *name, true, false);
  return fd;
}

extern "C" int vorlek_recorded_close(int fd) {
  VORLEK_REAL(close, int (*)(int));
  if (g_recording.load(std::memory_order_acquire)) {
    // Erasing and closing under the lock keeps a recorded open on another thread from taking this
    // number and being tracked before the old entry is gone.
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_record != nullptr) g_record->open.erase(fd);
    return real_close(fd);
  }
  return real_close(fd);
}

extern "C" ssize_t vorlek_recorded_writev(int fd, const struct iovec* parts, int count, off_t offset) {
  VORLEK_REAL(writev, ssize_t (*)(int, const struct iovec*, int));
  VORLEK_REAL(pwritev, ssize_t (*)(int, const struct iovec*, int, off_t));
  // offset -1 means the descriptor's position, so plain writev; otherwise pwritev at that offset.
  const auto real = [&] { return offset < 0 ? real_writev(fd, parts, count) : real_pwritev(fd, parts, count, offset); };
  if (!g_recording.load(std::memory_order_acquire)) return real();
  std::lock_guard<std::mutex> guard(g_lock);
  const TOpenEntry* entry = TrackedFile(fd);
  // Writes to untracked descriptors and to directories are passed on unrecorded.
  if (entry == nullptr || entry->folder) return real();
  // The position is read before the write, because writev moves it.
  const off_t at = offset < 0 ? lseek(fd, 0, SEEK_CUR) : offset;
  const ssize_t moved = real();
  // Zero-length and failing writes change nothing and are not noted.
  if (moved <= 0) return moved;
  TErrnoKeeper keeper;
  // With O_APPEND the data lands at the file's end rather than at the position read above, so the
  // step's offset may be wrong and an unknown step marks that.
  if ((fcntl(fd, F_GETFL) & O_APPEND) != 0) NoteUnknown("a write at the end of a file opened for appending");
  TFileStep step{TFileStepKind::Write, entry->file, {}, {}, at, {}};
  // Only the bytes actually written are kept: parts of 10 and 20 bytes with 15 written give all 10
  // of the first and 5 of the second.
  size_t left = static_cast<size_t>(moved);
  for (int i = 0; i < count && left > 0; ++i) {
    const size_t part = std::min(left, parts[i].iov_len);
    step.bytes.append(static_cast<const char*>(parts[i].iov_base), part);
    left -= part;
  }
  Note(std::move(step));
  return moved;
}

extern "C" int vorlek_recorded_ftruncate(int fd, off_t size) {
  VORLEK_REAL(ftruncate, int (*)(int, off_t));
  if (!g_recording.load(std::memory_order_acquire)) return real_ftruncate(fd, size);
  std::lock_guard<std::mutex> guard(g_lock);
  const int result = real_ftruncate(fd, size);
  const TOpenEntry* entry = TrackedFile(fd);
  // The Cut step's offset is the new size, larger or smaller than before.
  if (result == 0 && entry != nullptr && !entry->folder) Note({TFileStepKind::Cut, entry->file, {}, {}, size, {}});
  return result;
}

extern "C" int vorlek_recorded_truncate(const char* path, off_t size) {
  VORLEK_REAL(truncate, int (*)(const char*, off_t));
  if (!g_recording.load(std::memory_order_acquire)) return real_truncate(path, size);
  std::lock_guard<std::mutex> guard(g_lock);
  // truncate has no descriptor, so the file is found after the call through stat on the same path.
  const int result = real_truncate(path, size);
  if (result != 0 || g_record == nullptr) return result;
  TErrnoKeeper keeper;
  const std::optional<std::string> name = NameInFolder(AT_FDCWD, path);
  struct stat status {};
  if (name && stat(path, &status) == 0) {
    const auto known = g_record->files.find(KeyOf(status));
    // A file the recording has no number for cannot be cut in replay, so it is noted as unknown.
    if (known == g_record->files.end())
      NoteUnknown("cut " + *name + ", a file made outside the recording");
    else
      Note({TFileStepKind::Cut, known->second, *name, {}, size, {}});
  }
  return result;
}

extern "C" int vorlek_recorded_fsync(int fd, int data_only) {
  VORLEK_REAL(fsync, int (*)(int));
  VORLEK_REAL(fdatasync, int (*)(int));
  const auto real = [&] { return data_only != 0 ? real_fdatasync(fd) : real_fsync(fd); };
  if (!g_recording.load(std::memory_order_acquire)) return real();
  std::lock_guard<std::mutex> guard(g_lock);
  const int result = real();
  const TOpenEntry* entry = TrackedFile(fd);
  if (result != 0 || entry == nullptr) return result;
  TErrnoKeeper keeper;
  // fsync on a file marks its earlier writes as on disk (Flush); on a directory it marks the names
  // in that folder as on disk (FlushFolder).
  if (!entry->folder) {
    Note({TFileStepKind::Flush, entry->file, {}, {}, 0, {}});
  } else {
    char link_name[64];
    snprintf(link_name, sizeof(link_name), "/proc/self/fd/%d", fd);
    char target[4096];
    // The directory's path comes from /proc/self/fd; it is terminated here because NameInFolder
    // takes a C string, and a folder outside the recording is not noted.
    const ssize_t size = readlink(link_name, target, sizeof(target) - 1);
    if (size > 0) {
      target[size] = '\0';
      const std::optional<std::string> name = NameInFolder(AT_FDCWD, target);
      if (name) Note({TFileStepKind::FlushFolder, 0, *name, {}, 0, {}});
    }
  }
  return result;
}

extern "C" int vorlek_recorded_renameat2(int from_folder, const char* from, int to_folder, const char* to,
                                         unsigned int flags) {
  VORLEK_REAL(renameat2, int (*)(int, const char*, int, const char*, unsigned int));
  if (!g_recording.load(std::memory_order_acquire)) return real_renameat2(from_folder, from, to_folder, to, flags);
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_record == nullptr) return real_renameat2(from_folder, from, to_folder, to, flags);
  // Both names are resolved before the call.
  const std::optional<std::string> old_name = NameInFolder(from_folder, from);
  const std::optional<std::string> new_name = NameInFolder(to_folder, to);
  const int result = real_renameat2(from_folder, from, to_folder, to, flags);
  // A rename with both names outside the folder is not noted.
  if (result != 0 || (!old_name && !new_name)) return result;
  TErrnoKeeper keeper;
  // Replay cannot model a name moving in or out of the folder, or two names swapping
  // (RENAME_EXCHANGE), so those are unknown.
  if (!old_name || !new_name || (flags & RENAME_EXCHANGE) != 0)
    NoteUnknown(std::string("a rename into, out of or within the folder: ") + from + " -> " + to);
  else
    Note({TFileStepKind::Rename, 0, *old_name, *new_name, 0, {}});
  return result;
}

extern "C" int vorlek_recorded_linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  VORLEK_REAL(linkat, int (*)(int, const char*, int, const char*, int));
  if (!g_recording.load(std::memory_order_acquire)) return real_linkat(from_folder, from, to_folder, to, flags);
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_record == nullptr) return real_linkat(from_folder, from, to_folder, to, flags);
  const std::optional<std::string> old_name = NameInFolder(from_folder, from);
  const std::optional<std::string> new_name = NameInFolder(to_folder, to);
  const int result = real_linkat(from_folder, from, to_folder, to, flags);
  if (result != 0 || (!old_name && !new_name)) return result;
  TErrnoKeeper keeper;
  // With AT_EMPTY_PATH the source is a descriptor, not a name replay can find, so the link is
  // unknown.
  if (!old_name || !new_name || (flags & AT_EMPTY_PATH) != 0)
    NoteUnknown(std::string("a link into or out of the folder: ") + from + " -> " + to);
  else
    Note({TFileStepKind::Link, 0, *old_name, *new_name, 0, {}});
  return result;
}

extern "C" int vorlek_recorded_unlinkat(int folder_fd, const char* path, int flags) {
  VORLEK_REAL(unlinkat, int (*)(int, const char*, int));
  VORLEK_REAL(remove, int (*)(const char*));
  // flags -1 stands for remove(), which deletes a file or an empty folder.
  const auto real = [&] { return flags == -1 ? real_remove(path) : real_unlinkat(folder_fd, path, flags); };
  if (!g_recording.load(std::memory_order_acquire)) return real();
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_record == nullptr) return real();
  const std::optional<std::string> name = NameInFolder(folder_fd, path);
  struct stat status {};
  // The kind must be found before the call, since afterwards the path is gone; symlinks are not
  // followed, so removing one counts as deleting a file.
  const bool is_file = name && fstatat(folder_fd, path, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode);
  const int result = real();
  if (result != 0 || !name) return result;
  TErrnoKeeper keeper;
  // Removing a folder, or a path whose kind could not be found, is noted as unknown.
  if (is_file)
    Note({TFileStepKind::Delete, 0, *name, {}, 0, {}});
  else
    NoteUnknown("a folder removed: " + *name);
  return result;
}

extern "C" int vorlek_recorded_unknown_fd(int fd, const char* call) {
  // Only syncfs is made here, whatever name call gives.
  VORLEK_REAL(syncfs, int (*)(int));
  if (g_recording.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Noted for any descriptor, inside the folder or not, because syncfs can write out the
    // folder's data.
    if (g_record != nullptr) NoteUnknown(std::string("a call the recorder does not follow: ") + call);
  }
  return real_syncfs(fd);
}

extern "C" ssize_t vorlek_recorded_copy(int to, int from, off_t* offset, size_t count, const char* call) {
  VORLEK_REAL(sendfile, ssize_t (*)(int, int, off_t*, size_t));
  if (g_recording.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Only a copy into a tracked descriptor is noted; the copied bytes never pass the recorder.
    if (TrackedFile(to) != nullptr) NoteUnknown(std::string("a copy made by the kernel: ") + call);
  }
  return real_sendfile(to, from, offset, count);
}

extern "C" ssize_t vorlek_recorded_copy_range(int from, off_t* from_offset, int to, off_t* to_offset, size_t count,
                                              unsigned int flags) {
  VORLEK_REAL(copy_file_range, ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned int));
  if (g_recording.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (TrackedFile(to) != nullptr) NoteUnknown("a copy made by the kernel: copy_file_range");
  }
  return real_copy_file_range(from, from_offset, to, to_offset, count, flags);
}

extern "C" int vorlek_recorded_fallocate(int fd, int mode, off_t offset, off_t length) {
  VORLEK_REAL(fallocate, int (*)(int, int, off_t, off_t));
  if (g_recording.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Any fallocate mode on a tracked descriptor is noted as unknown, whether it adds room or
    // punches a hole.
    if (TrackedFile(fd) != nullptr) NoteUnknown("a file's room set aside or punched");
  }
  return real_fallocate(fd, mode, offset, length);
}

// ---------------------------------------------------------------------------
// Recordings
// ---------------------------------------------------------------------------

std::string Describe(const TFileStep& step) {
  switch (step.kind) {
    case TFileStepKind::Exists:
      return "exists " + step.name + " (" + std::to_string(step.bytes.size()) + " bytes)";
    case TFileStepKind::Create:
      return "create " + step.name + " (file " + std::to_string(step.file) + ")";
    case TFileStepKind::Write:
      return "write file " + std::to_string(step.file) + " at " + std::to_string(step.offset) + ", " +
             std::to_string(step.bytes.size()) + " bytes";
    case TFileStepKind::Cut:
      return "cut file " + std::to_string(step.file) + " to " + std::to_string(step.offset) + " bytes";
    case TFileStepKind::Flush:
      return "flush file " + std::to_string(step.file);
    case TFileStepKind::FlushFolder:
      return "flush the folder";
    case TFileStepKind::Rename:
      return "rename " + step.name + " to " + step.new_name;
    case TFileStepKind::Link:
      return "link " + step.name + " as " + step.new_name;
    case TFileStepKind::Delete:
      return "delete " + step.name;
    case TFileStepKind::Unknown:
      return "unknown change: " + step.bytes;
  }
  // Reached only for a kind value outside those listed.
  return "?";
}

void StartFileRecording(const std::string& folder) {
  namespace fs = std::filesystem;
  auto record = std::make_unique<TRecording>();
  // Normalised, and trailing separators dropped, so that it compares the way NameInFolder expects.
  record->folder = AbsolutePath(AT_FDCWD, folder.c_str());
  while (record->folder.size() > 1 && record->folder.back() == '/') record->folder.pop_back();
  // Only the folder's top-level regular files, each with its whole content in an Exists step.
  std::map<std::string, std::string> files = ReadFolder(record->folder);
  for (auto& [name, bytes] : files) {
    struct stat status {};
    // A file that cannot be stat'ed has no key and is left out.
    if (stat((record->folder + "/" + name).c_str(), &status) != 0) continue;
    const uint32_t file = record->next_file++;
    record->files[KeyOf(status)] = file;
    record->steps.push_back({TFileStepKind::Exists, file, name, {}, 0, std::move(bytes)});
  }
  // The folder is read and numbered before taking the lock; if a recording already runs, the throw
  // leaves the new one to be freed by unique_ptr.
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_record != nullptr) throw std::logic_error("a recording runs already");
  g_record = record.release();
  // Set after g_record, with release order, so a call that sees the flag and takes the lock finds
  // the recording.
  g_recording.store(true, std::memory_order_release);
}

std::vector<TFileStep> StopFileRecording() {
  std::unique_ptr<TRecording> record;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Cleared under the lock, so no recorded call is still using the recording when it is taken.
    g_recording.store(false, std::memory_order_release);
    record.reset(std::exchange(g_record, nullptr));
  }
  // Stopping with no recording running gives no steps.
  if (record == nullptr) return {};
  return std::move(record->steps);
}

namespace {

// Eight bytes in the host's byte order, so a saved file reads back correctly only on a machine
// with the same byte order.
void PutNumber(std::string& out, uint64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof(value)); }
// The length, then the bytes: "ab" takes 8 + 2 = 10 bytes.
void PutText(std::string& out, const std::string& text) {
  PutNumber(out, text.size());
  out += text;
}

// Reads what PutNumber and PutText wrote; it holds a reference, so the string must outlive it.
class TReader {
 public:
  explicit TReader(const std::string& bytes) : bytes_(bytes) {}
  bool AtEnd() const { return at_ == bytes_.size(); }
  uint64_t Number() {
    uint64_t value = 0;
    Take(&value, sizeof(value));
    return value;
  }
  std::string Text() {
    const uint64_t size = Number();
    // Compared against what is left rather than at_ + size, so a huge stored length cannot wrap
    // around.
    if (size > bytes_.size() - at_) throw std::runtime_error("a recording cut short");
    std::string text = bytes_.substr(at_, size);
    at_ += size;
    return text;
  }

 private:
  void Take(void* to, size_t size) {
    if (size > bytes_.size() - at_) throw std::runtime_error("a recording cut short");
    std::memcpy(to, bytes_.data() + at_, size);
    at_ += size;
  }
  const std::string& bytes_;
  size_t at_ = 0;
};

std::string ReadWholeFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

}  // namespace

// Six fields per step in a fixed order, with no header or count; LoadFileSteps reads steps until
// the bytes end, and a file that ends mid-step throws.
void SaveFileSteps(const std::vector<TFileStep>& steps, const std::string& file_name) {
  std::string out;
  for (const TFileStep& step : steps) {
    PutNumber(out, static_cast<uint64_t>(step.kind));
    PutNumber(out, step.file);
    PutText(out, step.name);
    PutText(out, step.new_name);
    // A negative offset round-trips through this cast and LoadFileSteps' cast back to int64_t.
    PutNumber(out, static_cast<uint64_t>(step.offset));
    PutText(out, step.bytes);
  }
  WriteWholeFile(file_name, out);
}

std::vector<TFileStep> LoadFileSteps(const std::string& file_name) {
  const std::string bytes = ReadWholeFile(file_name);
  TReader in(bytes);
  std::vector<TFileStep> steps;
  while (!in.AtEnd()) {
    TFileStep step;
    step.kind = static_cast<TFileStepKind>(in.Number());
    step.file = static_cast<uint32_t>(in.Number());
    step.name = in.Text();
    step.new_name = in.Text();
    step.offset = static_cast<int64_t>(in.Number());
    step.bytes = in.Text();
    steps.push_back(std::move(step));
  }
  return steps;
}

// ---------------------------------------------------------------------------
// Power cuts
// ---------------------------------------------------------------------------

namespace {

// Torn writes keep or lose whole 512-byte sectors.
constexpr int64_t kSectorSize = 512;

void WriteInto(std::string& content, int64_t offset, const char* bytes, int64_t size) {
  // Writing past the end fills the gap with zero bytes: content of 4 bytes, written 2 at offset
  // 10, grows to 12 with bytes 4 to 9 zero.
  if (size <= 0) return;
  const size_t end = static_cast<size_t>(offset + size);
  if (content.size() < end) content.resize(end, '\0');
  std::memcpy(content.data() + offset, bytes, static_cast<size_t>(size));
}

}  // namespace

namespace {

// Replays steps[0, cut). Without power_cut every name and write is kept. With it, names count only
// once a folder flush (or the random point below) put them on disk, and writes count in full only
// if a later Flush of their file comes before the cut; the others follow unflushed. One generator
// seeded by seed is drawn in step order, so equal steps, cut and seed give equal folders.
std::map<std::string, std::string> FolderAt(const std::vector<TFileStep>& steps, size_t cut, bool power_cut,
                                            TUnflushed unflushed, uint64_t seed) {
  cut = std::min(cut, steps.size());
  std::mt19937_64 random(seed);
  // A file system writes the folder's changes out in the order they were
  // made, at times of its own: at random, the names may be on disk as of a
  // step after the folder's last flush (and before the cut).
  size_t names_written_at = 0;
  // Half the time, a point from the last folder flush (Exists steps count as one) up to the cut.
  // Example: FlushFolder at step 3 and cut 8 gives a point from 4 to 8. 0 stands for no point, so
  // with no earlier flush a pick of 0 means none.
  if (power_cut && unflushed == TUnflushed::Random && random() % 2 == 0) {
    size_t last_folder_flush = 0;
    for (size_t i = 0; i < cut; ++i)
      if (steps[i].kind == TFileStepKind::FlushFolder || steps[i].kind == TFileStepKind::Exists)
        last_folder_flush = i + 1;
    names_written_at = last_folder_flush + static_cast<size_t>(random() % (cut - last_folder_flush + 1));
  }
  // The names: as the folder shows them, and as they are on disk.
  std::map<std::string, uint32_t> shown;
  std::map<std::string, uint32_t> durable;
  // The last step after which each file's content was on disk.
  std::map<uint32_t, size_t> flushed_at;
  for (size_t i = 0; i < cut; ++i) {
    const TFileStep& step = steps[i];
    // Taken before step i is applied, so durable holds the names as of the first i steps.
    if (names_written_at != 0 && i == names_written_at) durable = shown;
    switch (step.kind) {
      case TFileStepKind::Exists:
        shown[step.name] = durable[step.name] = step.file;
        // Starting content is on disk; a write after it needs a later Flush to count.
        flushed_at[step.file] = i;
        break;
      case TFileStepKind::Create:
        // A new name is only shown; it reaches durable by a flush of its folder or the random
        // point.
        shown[step.name] = step.file;
        break;
      case TFileStepKind::Flush:
        // Writes with a smaller index than this Flush are on disk.
        flushed_at[step.file] = i;
        break;
      case TFileStepKind::FlushFolder:
        // The on-disk names of that folder are replaced by the shown ones, which also drops names
        // deleted or renamed away since.
        std::erase_if(durable, [&](const auto& entry) { return FolderOf(entry.first) == step.name; });
        for (const auto& [name, file] : shown)
          if (FolderOf(name) == step.name) durable[name] = file;
        break;
      case TFileStepKind::Rename: {
        const auto found = shown.find(step.name);
        // Renaming a name not shown changes nothing; renaming onto an existing name replaces it.
        if (found == shown.end()) break;
        const uint32_t file = found->second;
        shown.erase(found);
        shown[step.new_name] = file;
        break;
      }
      case TFileStepKind::Link:
        // Both names then share one file number and one content.
        if (shown.count(step.name) != 0) shown[step.new_name] = shown[step.name];
        break;
      case TFileStepKind::Delete:
        // Only the shown name goes; on disk the name lasts until its folder is flushed.
        shown.erase(step.name);
        break;
      default:
        break;
    }
  }
  // The loop snapshots only before a step with index below cut, so a point equal to the cut means
  // every shown name is on disk.
  if (names_written_at == cut && cut != 0) durable = shown;
  std::map<uint32_t, std::string> contents;
  // The newest write of each file.
  std::map<uint32_t, size_t> newest_write;
  for (size_t i = 0; i < cut; ++i) {
    const TFileStep& step = steps[i];
    if (step.kind == TFileStepKind::Exists) {
      contents[step.file] = step.bytes;
      continue;
    }
    if (step.kind != TFileStepKind::Write && step.kind != TFileStepKind::Cut) continue;
    // Only writes count as a file's newest; cuts do not.
    if (step.kind == TFileStepKind::Write) newest_write[step.file] = i;
  }
  for (size_t i = 0; i < cut; ++i) {
    const TFileStep& step = steps[i];
    if (step.kind != TFileStepKind::Write && step.kind != TFileStepKind::Cut) continue;
    std::string& content = contents[step.file];
    const auto flushed = flushed_at.find(step.file);
    // A Write or Cut counts as on disk when there is no power cut, or when its file was flushed at
    // a later step before the cut.
    const bool durable_step = !power_cut || (flushed != flushed_at.end() && i < flushed->second);
    // 0 lost, 1 kept, 2 torn (cuts are kept or lost).
    int fate = 1;
    // Lost drops every unflushed step, NewestOnly keeps a file's last write and drops its earlier
    // ones, Random draws a fate, and Kept leaves all kept.
    if (!durable_step) {
      if (unflushed == TUnflushed::Lost) fate = 0;
      else if (unflushed == TUnflushed::NewestOnly) fate = newest_write[step.file] == i ? 1 : 0;
      else if (unflushed == TUnflushed::Random)
        fate = static_cast<int>(random() % (step.kind == TFileStepKind::Write ? 3 : 2));
    }
    if (fate == 0) continue;
    if (step.kind == TFileStepKind::Cut) {
      // Resizing also grows the file with zero bytes when offset is past its end.
      content.resize(static_cast<size_t>(step.offset), '\0');
      continue;
    }
    const int64_t size = static_cast<int64_t>(step.bytes.size());
    if (fate == 1) {
      WriteInto(content, step.offset, step.bytes.data(), size);
      continue;
    }
    // Each aligned sector the write touches is kept or dropped by a coin draw and clipped to the
    // write. Example: offset 700, 400 bytes: sector 512 covers 700 to 1024, sector 1024 covers
    // 1024 to 1100.
    for (int64_t sector = step.offset / kSectorSize * kSectorSize; sector < step.offset + size;
         sector += kSectorSize) {
      if (random() % 2 == 0) continue;
      const int64_t from = std::max(sector, step.offset);
      const int64_t to = std::min(sector + kSectorSize, step.offset + size);
      WriteInto(content, from, step.bytes.data() + (from - step.offset), to - from);
    }
  }
  std::map<std::string, std::string> files;
  // A name whose file had no Exists, Write or Cut step maps to empty content.
  for (const auto& [name, file] : power_cut ? durable : shown) files[name] = contents[file];
  return files;
}

}  // namespace

std::map<std::string, std::string> FolderAfterCut(const std::vector<TFileStep>& steps, size_t cut,
                                                  TUnflushed unflushed, uint64_t seed) {
  return FolderAt(steps, cut, true, unflushed, seed);
}

std::map<std::string, std::string> FolderAsShown(const std::vector<TFileStep>& steps) {
  // Every step, no cut: the folder as the program saw it; no random draws are made, so the seed
  // has no effect.
  return FolderAt(steps, steps.size(), false, TUnflushed::Kept, 0);
}

void WriteFolder(const std::string& folder, const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  // Only top-level regular files are removed; subfolders stay.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) fs::remove(entry.path());
  for (const auto& [name, bytes] : files) WriteWholeFile((fs::path(folder) / name).string(), bytes);
}

std::map<std::string, std::string> ReadFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
  return files;
}

}  // namespace vorlek::testing
