// Files: open and create with share modes, transfers, byte-range locks,
// delete and rename, attributes, file age and directory listings.
//
// Share modes are flock() locks on the handle's open file description: a
// shared open holds LOCK_SH, an exclusive open LOCK_EX, both never waiting.
// Byte-range locks are open-file-description locks (F_OFD_SETLK): unlike
// classic POSIX locks they belong to the open file rather than the process,
// so closing some other descriptor of the same file never drops them. The two
// kinds of lock do not interact on local file systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "engine/lib/file_handle_size.h"
#include "engine/lib/file_write_back.h"
#include "engine/lib/flush_order.h"
#include "engine/lib/folder_listing.h"
#include "engine/lib/held_ranges.h"
#include "engine/lib/last_error.h"
#include "engine/lib/os_services.h"
#include "engine/lib/read_ring.h"
#include "engine/lib/share_lock_linger.h"

namespace vorlek {

namespace {

// Names reach the system cut to this many characters.
constexpr size_t kMaxNameLength = 255;
// A file carries the read-only attribute when none of these bits is set.
constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;
// Largest single read() or write(); longer transfers loop.
constexpr int64_t kMaxTransferChunk = int64_t{1} << 30;

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

std::string NormalizeName(std::string_view name) {
  std::string path(name.substr(0, std::min(name.size(), kMaxNameLength)));
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Case-insensitive order; names equal but for case fall back to byte order
// so the result never depends on readdir's order.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    unsigned char ca = AsciiLower(a[i]);
    unsigned char cb = AsciiLower(b[i]);
    if (ca != cb) return ca < cb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Views into the path split (which must outlive them): every missing-name
// check of a table open splits a path or two, and copies of its parts were
// most of what a check cost.
struct TSplitPath {
  std::string_view folder;  // what opendir() takes: "." for a bare name
  std::string_view prefix;  // what goes before an entry name: "" or ending in "/"
  std::string_view entry;
};

TSplitPath SplitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", "", path};
  return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Calls visit(entry name, folder descriptor) for every entry of folder except
// "." and "..". False (last error set) when the folder cannot be read.
template <typename Visit>
bool ForEachEntry(const std::string& folder, Visit visit) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    SaveErrno();
    return false;
  }
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    visit(name, dirfd(dir));
  }
  closedir(dir);
  return true;
}

// ---------------------------------------------------------------------------
// Folder listings shared by the steps of one operation
// ---------------------------------------------------------------------------

}  // namespace

// What the first look at a path found: its status, or the error (ENOENT for
// a name that is not there in this spelling).
struct TNameLook {
  int error = 0;
  struct stat status {};
};

// The listings a TFolderListingScope of this thread keeps: each folder read
// once, by the first step that needs it; and each path looked at once by the
// steps that ask only whether a file is there, under which name and with
// which mode (the existence check, the read-only state and the open of a
// table file ask the same of the same path one after the other).
// A folder's entry names, shared by the scope that uses them and the kept
// listing they came from, so that neither copies them from the other.
using TFolderNameList = std::shared_ptr<const std::vector<std::string>>;

struct TFolderKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

struct TSharedFolderListings {
  uint32_t depth = 0;
  // Looked up by a view of the folder's name: the steps of an open ask for
  // the same folder several times, and only the first lists it.
  std::unordered_map<std::string, TFolderNameList, TFolderKeyHash, std::equal_to<>> folders;
  std::unordered_map<std::string, TNameLook> looks;
};

namespace {

thread_local TSharedFolderListings* t_shared_listings = nullptr;

// "dir" and "dir/" list the same folder; an empty folder is the current one.
std::string FolderKey(std::string_view folder) {
  std::string key = NormalizeName(folder);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key.empty() ? std::string(".") : key;
}

// FolderKey without a copy, for a name that it leaves as it is but for
// trailing slashes; false for one it changes otherwise.
bool FolderKeyInPlace(std::string_view folder, std::string_view& key) {
  if (folder.size() > kMaxNameLength || folder.find('\\') != std::string_view::npos) return false;
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  key = folder.empty() ? std::string_view(".") : folder;
  return true;
}

// Listings that outlive a scope, each kept with the folder's status as it was
// when the listing began. Any entry made, removed or renamed in a folder moves
// its modification time, so a folder whose time, change time and identity
// are unchanged still holds the names listed, whoever changed it since:
// another process included. That holds only for a listing that began well
// after the folder's last change: a change within the same tick of the file
// system's clock as an earlier one could leave the time where it was.
struct TDatedListing {
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified {};
  struct timespec changed {};
  TFolderNameList names;
};

// How much older than the start of its listing a folder's last change must be
// for the listing to be kept: far above any file system's time granularity
// (a clock tick of a few milliseconds) and the drift between a synchronised
// network server's clock and this machine's.
constexpr int64_t kDatedListingMarginNanoseconds = int64_t{1000} * 1000 * 1000;
// Folders whose listings a thread keeps; past this all are dropped at once,
// as a thread rarely reads more than a few folders.
constexpr size_t kMaxDatedListings = 16;

thread_local std::unordered_map<std::string, TDatedListing> t_dated_listings;

int64_t Nanoseconds(const struct timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The kept listing of folder when the folder still holds what it listed.
TFolderNameList DatedListing(const std::string& key) {
  auto found = t_dated_listings.find(key);
  if (found == t_dated_listings.end()) return nullptr;
  struct stat status;
  const TDatedListing& listing = found->second;
  if (stat(key.c_str(), &status) != 0 || status.st_dev != listing.device || status.st_ino != listing.inode ||
      !SameTime(status.st_mtim, listing.modified) || !SameTime(status.st_ctim, listing.changed)) {
    t_dated_listings.erase(found);
    return nullptr;
  }
  return listing.names;
}

// Lists folder and keeps the listing when the folder had not changed for a
// while before the listing began. Nullptr (last error set) when the folder
// cannot be read.
TFolderNameList ListAndDate(const std::string& key) {
  struct timespec started {};
  clock_gettime(CLOCK_REALTIME, &started);
  DIR* dir = opendir(key.c_str());
  if (dir == nullptr) {
    SaveErrno();
    return nullptr;
  }
  std::vector<std::string> names;
  struct stat status;
  const bool dated = fstat(dirfd(dir), &status) == 0;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  closedir(dir);
  auto listing = std::make_shared<const std::vector<std::string>>(std::move(names));
  // The change time is compared as well: unlike the modification time, no
  // call can set it back.
  if (dated && Nanoseconds(status.st_mtim) < Nanoseconds(started) - kDatedListingMarginNanoseconds) {
    if (t_dated_listings.size() >= kMaxDatedListings) t_dated_listings.clear();
    t_dated_listings[key] = TDatedListing{status.st_dev, status.st_ino, status.st_mtim, status.st_ctim, listing};
  }
  return listing;
}

// The listing the scope holds of folder; nullptr when it holds none.
const TFolderNameList* ScopeListing(TSharedFolderListings& shared, std::string_view folder) {
  std::string_view in_place;
  const std::string made = FolderKeyInPlace(folder, in_place) ? std::string() : FolderKey(folder);
  auto found = shared.folders.find(made.empty() ? in_place : std::string_view(made));
  return found == shared.folders.end() ? nullptr : &found->second;
}

// The entry names of folder: the shared listing when a scope lives on this
// thread, else the kept one while the folder is unchanged, else a fresh one.
// Nullptr (last error set) when the folder cannot be read; a failed read is
// not kept.
// The entry names of folder as FolderNames finds them, held by the caller:
// the scope's listing, the kept one or a fresh one. Nullptr (last error set)
// when the folder cannot be read.
TFolderNameList FolderListing(std::string_view folder) {
  TSharedFolderListings* shared = t_shared_listings;
  if (shared != nullptr) {
    if (const TFolderNameList* listed = ScopeListing(*shared, folder)) return *listed;
  }
  const std::string key = FolderKey(folder);
  TFolderNameList listing = DatedListing(key);
  if (listing == nullptr) listing = ListAndDate(key);
  if (listing == nullptr) return nullptr;
  if (shared != nullptr) shared->folders.emplace(key, listing);
  return listing;
}

const std::vector<std::string>* FolderNames(std::string_view folder, std::vector<std::string>& fresh) {
  TFolderNameList listing = FolderListing(folder);
  if (listing == nullptr) return nullptr;
  // Without a scope the caller gets a copy of its own: a kept listing may be
  // dropped by the next look at any folder.
  if (t_shared_listings == nullptr) {
    fresh = *listing;
    return &fresh;
  }
  return listing.get();
}

// A change this thread makes to some folder outdates what the scope listed
// and looked at. The folder's time moves with it, which outdates the kept
// listings too; they go anyway, as nothing is gained by keeping them.
void ForgetSharedListings() {
  t_dated_listings.clear();
  if (t_shared_listings == nullptr) return;
  t_shared_listings->folders.clear();
  t_shared_listings->looks.clear();
}

// How a name look may be answered: by a fresh look at the path, or, within a
// scope, by what the scope's first look at it found. Only steps that ask for
// no more than the name, its existence and its mode share a look; a file's
// size and times move without any change to its folder.
enum class TNameLookUse { kFresh, kShared };

// lstat() of path, shared by the steps of a scope when use allows.
int LookAtName(const std::string& path, struct stat& status, TNameLookUse use) {
  TSharedFolderListings* shared = use == TNameLookUse::kShared ? t_shared_listings : nullptr;
  if (shared != nullptr) {
    auto found = shared->looks.find(path);
    if (found != shared->looks.end()) {
      status = found->second.status;
      errno = found->second.error;
      return found->second.error == 0 ? 0 : -1;
    }
  }
  const int result = lstat(path.c_str(), &status);
  const int error = result == 0 ? 0 : errno;
  if (shared != nullptr) shared->looks.emplace(path, TNameLook{error, status});
  errno = error;
  return result;
}

// Held through a create, delete or rename: the listing is dropped once the
// change is made, however the call ends, since looking the name up on the
// way may have listed the folder as it was before.
struct TChangesFolder {
  TChangesFolder() = default;
  TChangesFolder(const TChangesFolder&) = delete;
  TChangesFolder& operator=(const TChangesFolder&) = delete;
  ~TChangesFolder() { ForgetSharedListings(); }
};

// The path of an existing file: path itself when it exists, else the one
// entry of its folder whose name equals it but for letter case (the first in
// byte order should several), else path unchanged so that a new file keeps
// the case it was given.
// What ResolveExistingName learnt on the way: whether the first look found
// path itself (not a link), with its status, or whether neither path nor any
// spelling of it exists; a caller that needs no more saves a second look.
struct TResolvedStatus {
  bool found_plain = false;
  bool missing = false;
  struct stat status {};
};

// Within a scope the steps of an open mostly ask after names that are not
// there (a rewrite claim, a replacement marker): the folder's listing, which
// the scope reads once for all of them, answers those without a look each.
bool ListedAsMissing(const std::string& path, TNameLookUse use) {
  if (use != TNameLookUse::kShared || t_shared_listings == nullptr) return false;
  const TSplitPath split = SplitPath(path);
  if (split.entry.empty() || split.entry == "." || split.entry == "..") return false;
  std::vector<std::string> fresh;
  const std::vector<std::string>* names = FolderNames(split.folder, fresh);
  if (names == nullptr) return false;
  return std::none_of(names->begin(), names->end(),
                      [&split](const std::string& name) { return EqualsIgnoringCase(name, split.entry); });
}

std::string ResolveExistingName(const std::string& path, TResolvedStatus* learnt = nullptr,
                                TNameLookUse use = TNameLookUse::kFresh) {
  if (ListedAsMissing(path, use)) {
    if (learnt != nullptr) learnt->missing = true;
    errno = ENOENT;
    return path;
  }
  struct stat status;
  if (LookAtName(path, status, use) == 0) {
    if (learnt != nullptr && !S_ISLNK(status.st_mode)) {
      learnt->found_plain = true;
      learnt->status = status;
    }
    return path;
  }
  if (errno != ENOENT) return path;
  TSplitPath split = SplitPath(path);
  if (split.entry.empty()) return path;
  std::optional<std::string> best;
  std::vector<std::string> fresh;
  const std::vector<std::string>* names = FolderNames(split.folder, fresh);
  if (names != nullptr)
    for (const std::string& name : *names)
      if (EqualsIgnoringCase(name, split.entry) && (!best || name < *best)) best = name;
  if (best) return std::string(split.prefix) + *best;
  if (learnt != nullptr && names != nullptr) learnt->missing = true;
  return path;
}

std::string ResolvedName(std::string_view name, TNameLookUse use = TNameLookUse::kFresh) {
  return ResolveExistingName(NormalizeName(name), nullptr, use);
}

// ---------------------------------------------------------------------------
// Name patterns
// ---------------------------------------------------------------------------

// Asked of every name looked up: one pass over it, not a set search per byte.
bool HasWildcards(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return c == '*' || c == '?'; });
}

// * matches any run of characters, ? exactly one; letters compare without case.
bool MatchesWildcards(std::string_view name, std::string_view pattern) {
  size_t n = 0, p = 0;
  size_t star = std::string_view::npos, star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_name = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A pattern ending in ".*" also takes names without an extension, so "*.*"
// lists every file and "orders.*" finds "orders".
bool MatchesMask(std::string_view name, std::string_view pattern) {
  if (MatchesWildcards(name, pattern)) return true;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
      name.find('.') == std::string_view::npos)
    return MatchesWildcards(name, pattern.substr(0, pattern.size() - 2));
  return false;
}

struct TFoundFile {
  std::string name;
  struct stat status;
};

// The files (not directories) of the mask's folder that match its pattern,
// sorted case-insensitively. Empty with last error 2 when nothing matches.
std::vector<TFoundFile> FindMatchingFiles(const std::string& mask) {
  std::vector<TFoundFile> found;
  TSplitPath split = SplitPath(mask);
  if (split.entry.empty()) {
    SetLastOSError(kOSErrorFileNotFound);
    return found;
  }
  bool listed = ForEachEntry(std::string(split.folder), [&](std::string_view name, int folder_fd) {
    if (!MatchesMask(name, split.entry)) return;
    TFoundFile file{std::string(name), {}};
    if (fstatat(folder_fd, file.name.c_str(), &file.status, 0) == 0 && S_ISREG(file.status.st_mode))
      found.push_back(std::move(file));
  });
  if (!listed) return found;
  std::sort(found.begin(), found.end(),
            [](const TFoundFile& a, const TFoundFile& b) { return LessIgnoringCase(a.name, b.name); });
  if (found.empty()) SetLastOSError(kOSErrorFileNotFound);
  return found;
}

// The status of what name finds: the first matching file for a name with
// wildcards, else the named entry itself (which may be a directory).
std::optional<struct stat> FindFirst(std::string_view name, TNameLookUse use = TNameLookUse::kFresh) {
  std::string path = NormalizeName(name);
  if (HasWildcards(path)) {
    std::vector<TFoundFile> found = FindMatchingFiles(path);
    if (found.empty()) return std::nullopt;
    return found.front().status;
  }
  TResolvedStatus learnt;
  const std::string resolved = ResolveExistingName(path, &learnt, use);
  if (learnt.found_plain) return learnt.status;
  if (learnt.missing) {
    SetLastOSError(kOSErrorFileNotFound);
    return std::nullopt;
  }
  struct stat status;
  if (stat(resolved.c_str(), &status) != 0) {
    SaveErrno();
    return std::nullopt;
  }
  return status;
}

// ---------------------------------------------------------------------------
// The open-file table
// ---------------------------------------------------------------------------

struct TOpenFile {
  int fd = -1;
  bool read_only = false;
  // The file the descriptor stands for, asked of the system once: a
  // descriptor never changes file.
  std::mutex identity_mutex;
  bool identity_known = false;
  dev_t device = 0;
  ino_t inode = 0;
  // Byte ranges this handle holds: what makes two lockers sharing a handle
  // exclude each other the way two processes do. A range is entered before
  // the system is asked for it and leaves only after the system let it go,
  // so the mutex need not be held across the call: every session of the
  // process locks through this one descriptor, and a mutex held over each
  // system call made them take their turns. Ranges on their way out are
  // listed in releasing, so that one is never released twice.
  std::mutex range_mutex;
  THeldRanges locked_ranges;
  std::vector<int64_t> releasing;
  // The shared reader bytes, by the start of their area. An entry, once
  // made, stays for the life of the handle (one per table of a directory at
  // most): readers look their entry up sharing shared_bytes_mutex, which is
  // taken alone only to make one, and count themselves in or out without it.
  struct TSharedByte {
    // The readers in the byte; kSharedByteMoving while one reader takes the
    // byte from the system or gives it back, the others waiting for the
    // outcome. The count moves between 0 and 1 only through that state.
    std::atomic<int32_t> readers{0};
    // The byte held, written by the reader that takes it while it alone
    // moves the entry.
    int64_t offset = 0;
  };
  std::shared_mutex shared_bytes_mutex;
  std::unordered_map<int64_t, std::unique_ptr<TSharedByte>> shared_bytes;

  ~TOpenFile() {
    if (fd >= 0) close(fd);
  }
};

// Handles are numbers, never reused in the life of the process. An operation
// holds its own reference to the open file, so a concurrent close cannot pull
// the descriptor from under it (or let the number be taken by another file).
class TFileTable {
 public:
  TFileHandle Add(std::shared_ptr<TOpenFile> file) {
    std::unique_lock guard(mutex_);
    TFileHandle handle = ++last_handle_;
    files_.emplace(handle, std::move(file));
    return handle;
  }

  // Every transfer and lock looks its file up: lookups share the table.
  std::shared_ptr<TOpenFile> Find(TFileHandle handle) {
    std::shared_lock guard(mutex_);
    auto found = files_.find(handle);
    return found == files_.end() ? nullptr : found->second;
  }

  std::shared_ptr<TOpenFile> Remove(TFileHandle handle) {
    std::unique_lock guard(mutex_);
    auto found = files_.find(handle);
    if (found == files_.end()) return nullptr;
    std::shared_ptr<TOpenFile> file = std::move(found->second);
    files_.erase(found);
    return file;
  }

 private:
  std::shared_mutex mutex_;
  std::unordered_map<TFileHandle, std::shared_ptr<TOpenFile>> files_;
  TFileHandle last_handle_ = 0;
};

TFileTable& Files() {
  static TFileTable* table = new TFileTable();  // never destroyed: usable during exit
  return *table;
}

std::shared_ptr<TOpenFile> FindFile(TFileHandle handle) {
  std::shared_ptr<TOpenFile> file = Files().Find(handle);
  if (!file) SetLastOSError(kOSErrorInvalidHandle);
  return file;
}

// How long an exclusive request waits for share locks that parked files of
// other processes keep for a moment (share_lock_linger.h): well above the
// linger itself, for a worker that a busy machine wakes late.
constexpr auto kLingeringLocksWait = std::chrono::milliseconds(100);
constexpr auto kLingeringLocksPause = std::chrono::microseconds(250);

bool TryShareLock(int fd, bool exclusive) {
  int result;
  do {
    result = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Takes the share lock without waiting for a user of the file; a holder
// elsewhere gives 32. Only an exclusive request can meet a parked file's
// lingering lock, which a close would have given up: this process's own are
// given up at once, another's are waited for a little.
bool TakeShareLock(int fd, bool exclusive) {
  if (TryShareLock(fd, exclusive)) return true;
  if (exclusive && errno == EWOULDBLOCK) {
    if (TShareLockLinger::Instance().ReleaseAll() && TryShareLock(fd, exclusive)) return true;
    const auto until = std::chrono::steady_clock::now() + kLingeringLocksWait;
    while (errno == EWOULDBLOCK && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kLingeringLocksPause);
      if (TryShareLock(fd, exclusive)) return true;
    }
  }
  if (errno == EWOULDBLOCK)
    SetLastOSError(kOSErrorSharingViolation);
  else
    SaveErrno();
  return false;
}

// Checks an opened descriptor before it becomes a handle: directories are
// not files, and a file with the read-only attribute is not for writing.
bool CheckOpened(int fd, bool for_writing) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    SaveErrno();
    return false;
  }
  if (S_ISDIR(status.st_mode) || (for_writing && (status.st_mode & kAnyWriteBit) == 0)) {
    SetLastOSError(kOSErrorAccessDenied);
    return false;
  }
  return true;
}

// Hands out the handle of an opened descriptor; closes it when memory runs out.
TFileHandle Register(int fd, bool read_only) {
  std::shared_ptr<TOpenFile> file;
  try {
    file = std::make_shared<TOpenFile>();
  } catch (const std::bad_alloc&) {
    close(fd);
    SetLastOSError(kOSErrorNotEnoughMemory);
    return kInvalidFileHandle;
  }
  file->fd = fd;  // from here on the record closes it
  file->read_only = read_only;
  try {
    return Files().Add(std::move(file));
  } catch (const std::bad_alloc&) {
    SetLastOSError(kOSErrorNotEnoughMemory);
    return kInvalidFileHandle;
  }
}

// Holds path exclusively for a delete or move: refuses (32) while any handle of
// any process has the file open, and keeps new opens out until the probe is
// closed. Files that cannot be opened for the probe are not probed. Returns the
// probe descriptor (-1 when none) or, on refusal, nullopt.
std::optional<int> ProbeUnused(const std::string& path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  if (!TakeShareLock(fd, true)) {
    close(fd);
    return std::nullopt;
  }
  return fd;
}

void CloseProbe(int fd) {
  if (fd >= 0) close(fd);
}

// The opens and creates of one name that lose their file to another
// opener before they hold it, before giving up (OpenFileHandle,
// CreateFileHandle), and the opens of one create that find the name gone
// between its two tries.
constexpr int kOpenRounds = 8;
constexpr int kCreateRounds = 8;
constexpr int kCreateOpenTries = 8;
// The share lock of a new file is tried kNewFileLockTries times more, the
// pauses doubling from the first up to the longest: some 0.2 s in all.
constexpr int kNewFileLockTries = 16;
constexpr auto kFirstNewFileLockPause = std::chrono::microseconds(100);
constexpr auto kLongestNewFileLockPause = std::chrono::microseconds(20000);

// A new file, or else the one the name already has; -1 with errno set.
int OpenForCreate(const std::string& path, bool& created) {
  for (int attempt = 0; attempt < kCreateOpenTries; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 || errno != ENOENT) return fd;  // ENOENT: removed meanwhile, made again
  }
  return -1;
}

// The exclusive share lock of a file this process has just made. Another
// opener holds it only when it opened the file before the lock was taken,
// and such an opener (a remover of dead rewrite claims, finding it empty)
// lets go at once: it is waited for, a moment at most.
bool TakeNewFileLock(int fd) {
  auto pause = kFirstNewFileLockPause;
  for (int attempt = 0; attempt < kNewFileLockTries; ++attempt) {
    if (TryShareLock(fd, true)) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestNewFileLockPause);
  }
  return TakeShareLock(fd, true);
}

// The path names the file the descriptor has open.
bool NamesDescriptor(const std::string& path, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  if (stat(path.c_str(), &by_name) != 0 || fstat(fd, &by_fd) != 0) return false;
  return by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

bool ValidRange(int64_t offset, int64_t length) {
  // Length 0 would mean "to the end of the file" to the system.
  return offset >= 0 && length >= 1 && length - 1 <= INT64_MAX - offset;
}

bool SetRangeLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = length;
  range.l_pid = 0;  // required for open-file-description locks
  int result;
  do {
    result = fcntl(fd, F_OFD_SETLK, &range);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Takes a write lock on the range; a refusal is a lock violation, any other
// failure the system's error.
bool TakeRangeLock(int fd, int64_t offset, int64_t length) {
  if (SetRangeLock(fd, F_WRLCK, offset, length)) return true;
  if (errno == EAGAIN || errno == EACCES)
    SetLastOSError(kOSErrorLockViolation);
  else
    SaveErrno();
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared folder listings
// ---------------------------------------------------------------------------

TFolderListingScope::TFolderListingScope() {
  // Every table open takes a scope: the outermost one uses the thread's
  // lists, emptied when it ends, rather than lists made and freed anew.
  thread_local TSharedFolderListings listings;
  if (t_shared_listings == nullptr) t_shared_listings = &listings;
  ++t_shared_listings->depth;
}

TFolderListingScope::~TFolderListingScope() {
  if (--t_shared_listings->depth > 0) return;
  t_shared_listings->folders.clear();
  t_shared_listings->looks.clear();
  t_shared_listings = nullptr;
}

bool ListFolderNames(std::string_view folder, std::vector<std::string>& names, bool (*keep)(std::string_view)) {
  names.clear();
  // Held here for the copy: the look for a dead writer's journal runs at
  // every lock of a table and keeps none of the names it passes over.
  const TFolderNameList listed = FolderListing(folder);
  if (listed == nullptr) return false;
  if (keep != nullptr)
    std::copy_if(listed->begin(), listed->end(), std::back_inserter(names),
                 [keep](const std::string& name) { return keep(name); });
  else
    names = *listed;
  return true;
}

void ForgetFolderListings() { ForgetSharedListings(); }

bool FolderListingScopeLive() { return t_shared_listings != nullptr; }

bool FolderListedInScope(std::string_view folder) {
  return t_shared_listings != nullptr && ScopeListing(*t_shared_listings, folder) != nullptr;
}

bool ListedAsMissingAll(std::initializer_list<std::string_view> paths) {
  if (t_shared_listings == nullptr) return false;
  std::string_view listed_folder;
  const std::vector<std::string>* names = nullptr;
  std::vector<std::string> fresh;
  for (std::string_view path : paths) {
    // Only a name that FindFirst would take as it stands: no separator to
    // turn, no wildcard, nothing cut.
    if (path.size() > kMaxNameLength || path.find('\\') != std::string_view::npos || HasWildcards(path))
      return false;
    const TSplitPath split = SplitPath(path);
    if (split.entry.empty() || split.entry == "." || split.entry == "..") return false;
    if (names == nullptr || split.folder != listed_folder) {
      names = FolderNames(split.folder, fresh);
      if (names == nullptr) return false;
      listed_folder = split.folder;
    }
    if (std::any_of(names->begin(), names->end(),
                    [&split](const std::string& name) { return EqualsIgnoringCase(name, split.entry); }))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------

TFileHandle OpenFileHandle(std::string_view name, bool read_only, bool exclusive,
                           bool /*temporary*/, bool /*hidden*/) {
  // The name as given is tried first: it is the file nearly always, and the
  // open answers in one call what a look before it would ask as well. Only a
  // name that is not there is looked for in another letter case.
  //
  // The share lock is taken once the file is open: in between, another
  // process may remove the file (or put another one under the name) while
  // nobody held it. A handle on a file no name leads to would act on what is
  // gone (a remover of dead rewrite claims would take a claim its owner has
  // just completed and removed for dead, and remove the new table with it),
  // so the lock counts only while the name still leads to the file; else the
  // open begins again and meets the name as it stands now.
  const int flags = (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY;
  const std::string given = NormalizeName(name);
  for (int round = 0; round < kOpenRounds; ++round) {
    std::string path = given;
    int fd = open(given.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      // A later round looks afresh: the name changed since the last look.
      path = ResolveExistingName(given, nullptr, round == 0 ? TNameLookUse::kShared : TNameLookUse::kFresh);
      if (path != given)
        fd = open(path.c_str(), flags);
      else
        errno = ENOENT;
    }
    if (fd < 0) {
      SaveErrno();
      return kInvalidFileHandle;
    }
    if (!CheckOpened(fd, !read_only) || !TakeShareLock(fd, exclusive)) {
      close(fd);
      return kInvalidFileHandle;
    }
    if (NamesDescriptor(path, fd)) return Register(fd, read_only);
    close(fd);
  }
  SetLastOSError(kOSErrorSharingViolation);
  return kInvalidFileHandle;
}

TFileHandle CreateFileHandle(std::string_view name, bool /*temporary*/, bool /*hidden*/) {
  const TChangesFolder changes_folder;
  std::string path = ResolvedName(name);
  // The name is made (or opened) first and the exclusive share lock taken
  // after: in between, another process may open the file and, finding it
  // empty, remove it (a dead rewrite claim looks just so), or remove the
  // file that was there. A handle that then held a file no name leads to
  // would write for nobody. So the name must still lead to the locked file;
  // when it does not, the create starts again.
  for (int round = 0; round < kCreateRounds; ++round) {
    bool created = false;
    const int fd = OpenForCreate(path, created);
    if (fd < 0) {
      SaveErrno();
      return kInvalidFileHandle;
    }
    if ((!created && !CheckOpened(fd, true)) || !(created ? TakeNewFileLock(fd) : TakeShareLock(fd, true))) {
      close(fd);
      return kInvalidFileHandle;
    }
    if (!NamesDescriptor(path, fd)) {
      close(fd);
      continue;
    }
    // Emptied only under the lock, so a file that another handle uses is
    // never truncated under it.
    if (ftruncate(fd, 0) != 0) {
      SaveErrno();
      close(fd);
      return kInvalidFileHandle;
    }
    return Register(fd, false);
  }
  SetLastOSError(kOSErrorSharingViolation);
  return kInvalidFileHandle;
}

bool CloseFileHandle(TFileHandle handle) {
  std::shared_ptr<TOpenFile> file = Files().Remove(handle);
  if (!file) {
    SetLastOSError(kOSErrorInvalidHandle);
    return false;
  }
  // The close gives up a lingering share lock; its entry would otherwise
  // keep the descriptor open until it fell due.
  TShareLockLinger::Instance().Forget(file.get());
  // With an operation still running on the handle, the last reference closes
  // the descriptor when that operation ends.
  if (file.use_count() != 1) return true;
  int fd = file->fd;
  file->fd = -1;
  if (close(fd) != 0 && errno != EINTR) {
    SaveErrno();
    return false;
  }
  return true;
}

bool LingerFileShareLock(TFileHandle handle) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return false;
  const int fd = file->fd;
  const void* key = file.get();
  TShareLockLinger::Instance().Linger(key, fd, std::move(file));
  return true;
}

bool ReclaimFileShareLock(TFileHandle handle) {
  std::shared_ptr<TOpenFile> file = Files().Find(handle);
  return file && TShareLockLinger::Instance().Reclaim(file.get());
}

bool ReleaseFileShareLock(TFileHandle handle) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return false;
  int result;
  do {
    result = flock(file->fd, LOCK_UN);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  SaveErrno();
  return false;
}

bool TFileStamp::Settled() const {
  return changed_ns < taken_ns - kDatedListingMarginNanoseconds &&
         modified_ns < taken_ns - kDatedListingMarginNanoseconds;
}

bool RetakeFileShareLock(TFileHandle handle, std::string_view name, bool exclusive, TFileStamp* stamp,
                         bool kept) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return false;
  if (!kept && !TakeShareLock(file->fd, exclusive)) return false;
  // Checked under the lock: a file that replaces the name once the check is
  // past needs the name free of share locks, which this one now holds.
  bool held_known;
  {
    std::lock_guard guard(file->identity_mutex);
    struct stat held;
    if (!file->identity_known && fstat(file->fd, &held) == 0) {
      file->device = held.st_dev;
      file->inode = held.st_ino;
      file->identity_known = true;
    }
    held_known = file->identity_known;
  }
  struct timespec taken {};
  if (stamp != nullptr) clock_gettime(CLOCK_REALTIME, &taken);
  struct stat named;
  if (held_known && stat(NormalizeName(name).c_str(), &named) == 0 && file->device == named.st_dev &&
      file->inode == named.st_ino) {
    if (stamp != nullptr)
      *stamp = TFileStamp{Nanoseconds(named.st_ctim), Nanoseconds(named.st_mtim), named.st_size, Nanoseconds(taken)};
    return true;
  }
  flock(file->fd, LOCK_UN);
  SetLastOSError(kOSErrorFileNotFound);
  return false;
}

// ---------------------------------------------------------------------------
// Delete and rename
// ---------------------------------------------------------------------------

bool DeleteFileByName(std::string_view name) {
  const TChangesFolder changes_folder;
  std::string path = ResolvedName(name);
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    SaveErrno();
    return false;
  }
  if (S_ISDIR(status.st_mode) || (S_ISREG(status.st_mode) && (status.st_mode & kAnyWriteBit) == 0)) {
    SetLastOSError(kOSErrorAccessDenied);
    return false;
  }
  std::optional<int> probe = ProbeUnused(path, status);
  if (!probe) return false;
  bool deleted = unlink(path.c_str()) == 0;
  if (!deleted) SaveErrno();
  CloseProbe(*probe);
  return deleted;
}

bool RenameFileByName(std::string_view old_name, std::string_view new_name) {
  const TChangesFolder changes_folder;
  std::string old_path = ResolvedName(old_name);
  std::string new_path = NormalizeName(new_name);
  struct stat old_status;
  if (lstat(old_path.c_str(), &old_status) != 0) {
    SaveErrno();
    return false;
  }
  // A name that differs from an existing one only in case names that file;
  // only a change of case of the file itself may reuse it.
  struct stat new_status;
  if (lstat(ResolveExistingName(new_path).c_str(), &new_status) == 0 &&
      (new_status.st_dev != old_status.st_dev || new_status.st_ino != old_status.st_ino)) {
    SetLastOSError(kOSErrorAlreadyExists);
    return false;
  }
  std::optional<int> probe = ProbeUnused(old_path, old_status);
  if (!probe) return false;
  bool moved = renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0;
  if (!moved && (errno == EINVAL || errno == ENOSYS) && !S_ISDIR(old_status.st_mode)) {
    // File systems without no-replace renames: link() never replaces either.
    moved = link(old_path.c_str(), new_path.c_str()) == 0;
    if (moved && unlink(old_path.c_str()) != 0) {
      int unlink_error = errno;
      unlink(new_path.c_str());
      errno = unlink_error;
      moved = false;
    }
  }
  if (!moved) SaveErrno();
  CloseProbe(*probe);
  return moved;
}

// ---------------------------------------------------------------------------
// Byte-range locks
// ---------------------------------------------------------------------------

namespace {

// The open file a write lock of the range is asked of; null, with the error
// set, when there is none or the range cannot be locked.
std::shared_ptr<TOpenFile> FileToLock(TFileHandle handle, int64_t offset, int64_t length) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return nullptr;
  if (!ValidRange(offset, length)) {
    SetLastOSError(kOSErrorInvalidParameter);
    return nullptr;
  }
  // A write lock needs a descriptor open for writing.
  if (file->read_only) {
    SetLastOSError(kOSErrorLockViolation);
    return nullptr;
  }
  return file;
}

}  // namespace

bool LockFileRegion(TFileHandle handle, int64_t offset, int64_t length) {
  std::shared_ptr<TOpenFile> file = FileToLock(handle, offset, length);
  if (!file) return false;
  int64_t last = offset + (length - 1);
  {
    std::lock_guard guard(file->range_mutex);
    if (file->locked_ranges.Overlaps(offset, last)) {
      SetLastOSError(kOSErrorLockViolation);
      return false;
    }
    try {
      file->locked_ranges.Add(offset, length);
    } catch (const std::bad_alloc&) {
      SetLastOSError(kOSErrorNotEnoughMemory);
      return false;
    }
  }
  // Entered, the range is this caller's alone within the process while the
  // system is asked for it.
  if (TakeRangeLock(file->fd, offset, length)) return true;
  const uint32_t refusal = GetLastOSError();
  std::lock_guard guard(file->range_mutex);
  file->locked_ranges.Remove(offset, length);
  SetLastOSError(refusal);
  return false;
}

bool UnlockFileRegion(TFileHandle handle, int64_t offset, int64_t length) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return false;
  {
    std::lock_guard guard(file->range_mutex);
    if (!ValidRange(offset, length) || !file->locked_ranges.Holds(offset, length) ||
        std::find(file->releasing.begin(), file->releasing.end(), offset) != file->releasing.end()) {
      SetLastOSError(kOSErrorNotLocked);
      return false;
    }
    file->releasing.push_back(offset);
  }
  // Still entered while the system lets it go: no other locker of the
  // process can take an overlapping range and lose it to this release.
  const bool released = SetRangeLock(file->fd, F_UNLCK, offset, length);
  if (!released) SaveErrno();
  const uint32_t failure = GetLastOSError();
  std::lock_guard guard(file->range_mutex);
  std::erase(file->releasing, offset);
  if (released) file->locked_ranges.Remove(offset, length);
  SetLastOSError(failure);
  return released;
}

namespace {

constexpr int32_t kSharedByteMoving = -1;

// A reader that meets a shared byte on its way to or from the system waits
// for that one call: spinning first, as the call is short, then giving the
// processor away.
void WaitWhileMoving(int round) {
  if (round < 128) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return;
  }
  std::this_thread::yield();
}

// The entry of the area, made when missing and make is set; null (with the
// error set) when there is none.
TOpenFile::TSharedByte* SharedByteOf(TOpenFile& file, int64_t area_start, bool make) {
  {
    std::shared_lock guard(file.shared_bytes_mutex);
    auto found = file.shared_bytes.find(area_start);
    if (found != file.shared_bytes.end() && found->second) return found->second.get();
  }
  if (!make) {
    SetLastOSError(kOSErrorNotLocked);
    return nullptr;
  }
  std::unique_lock guard(file.shared_bytes_mutex);
  try {
    // An entry left empty by a failed allocation is filled by the next maker.
    std::unique_ptr<TOpenFile::TSharedByte>& entry = file.shared_bytes[area_start];
    if (!entry) entry = std::make_unique<TOpenFile::TSharedByte>();
    return entry.get();
  } catch (const std::bad_alloc&) {
    SetLastOSError(kOSErrorNotEnoughMemory);
    return nullptr;
  }
}

// The first reader's part: with the entry moving, enters the byte among the
// held ranges and asks the system for it. -> taken.
bool TakeSharedByte(TOpenFile& file, TOpenFile::TSharedByte& shared, int64_t offset) {
  {
    std::lock_guard guard(file.range_mutex);
    if (file.locked_ranges.Overlaps(offset, offset)) {
      SetLastOSError(kOSErrorLockViolation);
      return false;
    }
    try {
      file.locked_ranges.Add(offset, 1);
    } catch (const std::bad_alloc&) {
      SetLastOSError(kOSErrorNotEnoughMemory);
      return false;
    }
  }
  if (TakeRangeLock(file.fd, offset, 1)) {
    shared.offset = offset;
    return true;
  }
  const uint32_t refusal = GetLastOSError();
  std::lock_guard guard(file.range_mutex);
  file.locked_ranges.Remove(offset, 1);
  SetLastOSError(refusal);
  return false;
}

}  // namespace

bool LockFileSharedByte(TFileHandle handle, int64_t area_start, int64_t offset) {
  std::shared_ptr<TOpenFile> file = FileToLock(handle, offset, 1);
  if (!file) return false;
  TOpenFile::TSharedByte* shared = SharedByteOf(*file, area_start, true);
  if (shared == nullptr) return false;
  // Joining a byte that is held asks neither the system nor the mutex; only
  // the first reader does, and the others wait for its outcome: no reader
  // joins a byte the system may still refuse.
  for (int round = 0;; ++round) {
    int32_t readers = shared->readers.load(std::memory_order_acquire);
    if (readers > 0) {
      if (shared->readers.compare_exchange_weak(readers, readers + 1, std::memory_order_acq_rel)) return true;
      continue;
    }
    if (readers == kSharedByteMoving) {
      WaitWhileMoving(round);
      continue;
    }
    if (!shared->readers.compare_exchange_weak(readers, kSharedByteMoving, std::memory_order_acq_rel)) continue;
    const bool taken = TakeSharedByte(*file, *shared, offset);
    shared->readers.store(taken ? 1 : 0, std::memory_order_release);
    return taken;
  }
}

bool UnlockFileSharedByte(TFileHandle handle, int64_t area_start) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return false;
  TOpenFile::TSharedByte* shared = SharedByteOf(*file, area_start, false);
  if (shared == nullptr) return false;
  for (int round = 0;; ++round) {
    int32_t readers = shared->readers.load(std::memory_order_acquire);
    if (readers == 0) {
      SetLastOSError(kOSErrorNotLocked);
      return false;
    }
    if (readers == kSharedByteMoving) {
      WaitWhileMoving(round);
      continue;
    }
    if (readers > 1) {
      if (shared->readers.compare_exchange_weak(readers, readers - 1, std::memory_order_acq_rel)) return true;
      continue;
    }
    if (!shared->readers.compare_exchange_weak(readers, kSharedByteMoving, std::memory_order_acq_rel)) continue;
    // The last reader: the byte stays entered among the held ranges until the
    // system let it go, so no other locker of the process takes it meanwhile.
    const int64_t offset = shared->offset;
    if (!SetRangeLock(file->fd, F_UNLCK, offset, 1)) {
      SaveErrno();
      shared->readers.store(1, std::memory_order_release);
      return false;
    }
    {
      std::lock_guard guard(file->range_mutex);
      file->locked_ranges.Remove(offset, 1);
    }
    shared->readers.store(0, std::memory_order_release);
    return true;
  }
}

bool UnlockFileRegions(TFileHandle handle, const std::vector<int64_t>& offsets, int64_t length) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return false;
  std::lock_guard guard(file->range_mutex);
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (!ValidRange(offsets[i], length) || !file->locked_ranges.Holds(offsets[i], length) ||
        (i > 0 && offsets[i] <= offsets[i - 1])) {
      SetLastOSError(kOSErrorNotLocked);
      return false;
    }
  }
  // The kernel keeps a file's locks in a list it walks on every call: one
  // call per released byte made a commit of n record locks cost n^2. A span
  // may cover bytes nobody holds; unlocking those changes nothing.
  size_t first = 0;
  while (first < offsets.size()) {
    // The span runs on while the next held range is the next one released;
    // it stops before the first that stays held.
    size_t last = first;
    while (last + 1 < offsets.size() && file->locked_ranges.NextStartAfter(offsets[last]) == offsets[last + 1])
      ++last;
    const int64_t span_end = offsets[last] + (length - 1);
    if (!SetRangeLock(file->fd, F_UNLCK, offsets[first], span_end - offsets[first] + 1)) {
      SaveErrno();
      return false;
    }
    for (size_t i = first; i <= last; ++i) file->locked_ranges.Remove(offsets[i], length);
    first = last + 1;
  }
  return true;
}

bool LockFileRegionOver(TFileHandle handle, int64_t offset, int64_t length, size_t held_inside) {
  std::shared_ptr<TOpenFile> file = FileToLock(handle, offset, length);
  if (!file) return false;
  const int64_t last = offset + (length - 1);
  std::lock_guard guard(file->range_mutex);
  const std::optional<int64_t> inside = file->locked_ranges.CountWithin(offset, last);
  if (!inside || *inside != static_cast<int64_t>(held_inside)) {
    SetLastOSError(kOSErrorLockViolation);
    return false;
  }
  if (!TakeRangeLock(file->fd, offset, length)) return false;
  try {
    file->locked_ranges.RemoveWithin(offset, last);
    file->locked_ranges.Add(offset, length);
  } catch (const std::bad_alloc&) {
    // The system holds the range now and the held ranges inside it are part
    // of it: none can be given back alone. Held as a whole is the safe side.
    SetLastOSError(kOSErrorNotEnoughMemory);
    return false;
  }
  return true;
}

bool UnlockFileRegionExcept(TFileHandle handle, int64_t offset, int64_t length,
                            const std::vector<int64_t>& keep_offsets, int64_t keep_length) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return false;
  std::lock_guard guard(file->range_mutex);
  if (!ValidRange(offset, length) || !file->locked_ranges.Holds(offset, length) || keep_length < 1) {
    SetLastOSError(kOSErrorNotLocked);
    return false;
  }
  const int64_t last = offset + (length - 1);
  int64_t from = offset;
  for (int64_t keep : keep_offsets) {
    if (keep < from || keep_length - 1 > last - keep) {
      SetLastOSError(kOSErrorInvalidParameter);
      return false;
    }
    from = keep + keep_length;
  }
  // Unlocking part of a range splits it: the kept bytes stay locked
  // throughout.
  from = offset;
  auto release = [&](int64_t to) {
    if (to < from) return true;
    if (SetRangeLock(file->fd, F_UNLCK, from, to - from + 1)) return true;
    SaveErrno();
    return false;
  };
  for (int64_t keep : keep_offsets) {
    if (!release(keep - 1)) return false;
    from = keep + keep_length;
  }
  if (!release(last)) return false;
  file->locked_ranges.Remove(offset, length);
  for (int64_t keep : keep_offsets) file->locked_ranges.Add(keep, keep_length);
  return true;
}

// ---------------------------------------------------------------------------
// Positions and transfers
// ---------------------------------------------------------------------------

int64_t SeekFile(TFileHandle handle, int64_t distance, int origin) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return -1;
  int whence;
  switch (origin) {
    case kSeekFromBeginning: whence = SEEK_SET; break;
    case kSeekFromCurrent: whence = SEEK_CUR; break;
    case kSeekFromEnd: whence = SEEK_END; break;
    default: SetLastOSError(kOSErrorInvalidParameter); return -1;
  }
  off_t position = lseek(file->fd, distance, whence);
  if (position < 0) {
    SaveErrno();
    return -1;
  }
  return position;
}

int64_t GetFileHandleSize(TFileHandle handle) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return -1;
  struct stat status;
  if (fstat(file->fd, &status) != 0) {
    SaveErrno();
    return -1;
  }
  return status.st_size;
}

void StartDescriptorWriteBack(int fd, int64_t offset, int64_t count) {
  if (fd < 0 || offset < 0 || count <= 0) return;
  // The last error belongs to the caller's last real failure.
  const int saved = errno;
  sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
  errno = saved;
}

void StartFileWriteBack(TFileHandle handle, int64_t offset, int64_t count) {
  if (handle == kInvalidFileHandle) return;
  if (std::shared_ptr<TOpenFile> file = Files().Find(handle)) StartDescriptorWriteBack(file->fd, offset, count);
}

int64_t ReadFileBytes(TFileHandle handle, void* buffer, int64_t count) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return -1;
  if (count < 0) {
    SetLastOSError(kOSErrorInvalidParameter);
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t moved = read(file->fd, bytes + done, std::min(count - done, kMaxTransferChunk));
    if (moved < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return -1;
    }
    if (moved == 0) break;  // end of file
    done += moved;
  }
  return done;
}

int64_t WriteFileBytes(TFileHandle handle, const void* buffer, int64_t count) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return -1;
  if (count < 0) {
    SetLastOSError(kOSErrorInvalidParameter);
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t moved = write(file->fd, bytes + done, std::min(count - done, kMaxTransferChunk));
    if (moved < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return -1;
    }
    if (moved == 0) {  // no progress: the medium is full
      SetLastOSError(kOSErrorDiskFull);
      return -1;
    }
    done += moved;
  }
  return done;
}

namespace {

// The positioned read of ReadFileBytesAt on an open descriptor, continued
// from done bytes already moved.
int64_t ReadAtFrom(int fd, int64_t offset, void* buffer, int64_t count, int64_t done = 0) {
  if (count < 0 || offset < 0) {
    SetLastOSError(kOSErrorInvalidParameter);
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (done < count) {
    ssize_t moved = pread(fd, bytes + done, std::min(count - done, kMaxTransferChunk), offset + done);
    if (moved < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return -1;
    }
    if (moved == 0) break;  // end of file
    done += moved;
  }
  return done;
}

}  // namespace

int64_t ReadFileBytesAt(TFileHandle handle, int64_t offset, void* buffer, int64_t count) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return -1;
  return ReadAtFrom(file->fd, offset, buffer, count);
}

namespace {

// Completes a batch the ring ran (batched) or not: each read the ring left
// or that came back interrupted or short is read again with pread, as
// ReadFileBytesAt would. fds: each read's descriptor, or nullptr for fd
// throughout.
bool CompleteReads(int fd_of_all, const int* fds, TFileRead* reads, size_t count, bool batched) {
  bool all_read = true;
  for (size_t i = 0; i < count; ++i) {
    TFileRead& read = reads[i];
    const int fd = fds != nullptr ? fds[i] : fd_of_all;
    if (!batched || read.moved == kReadNotRun) {
      read.moved = ReadAtFrom(fd, read.offset, read.buffer, read.count);
    } else if (read.moved < 0) {
      // As pread would have failed; an interrupted read is read again.
      errno = static_cast<int>(-read.moved);
      if (errno == EINTR || errno == EAGAIN) {
        read.moved = ReadAtFrom(fd, read.offset, read.buffer, read.count);
      } else {
        SaveErrno();
        read.moved = -1;
      }
    } else if (read.moved > 0 && read.moved < read.count) {
      // Continued as ReadFileBytesAt continues a short transfer.
      read.moved = ReadAtFrom(fd, read.offset, read.buffer, read.count, read.moved);
    }
    if (read.moved < 0) all_read = false;
  }
  return all_read;
}

}  // namespace

bool ReadFileBytesAtEach(TFileHandle handle, TFileRead* reads, size_t count) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return false;
  const bool batched = count >= 2 && RunReadBatch(file->fd, reads, count);
  return CompleteReads(file->fd, nullptr, reads, count, batched);
}

bool ReadFileBytesAtEachOf(const TFileHandle* handles, TFileRead* reads, size_t count) {
  // The files stay open through the batch even if another thread closes
  // its handle meanwhile.
  constexpr size_t kMaxFiles = 4;
  if (count > kMaxFiles) {
    bool all_read = true;
    for (size_t i = 0; i < count; i += kMaxFiles)
      if (!ReadFileBytesAtEachOf(handles + i, reads + i, std::min(kMaxFiles, count - i))) all_read = false;
    return all_read;
  }
  std::shared_ptr<TOpenFile> files[kMaxFiles];
  int fds[kMaxFiles];
  for (size_t i = 0; i < count; ++i) {
    files[i] = FindFile(handles[i]);
    if (!files[i]) return false;
    fds[i] = files[i]->fd;
  }
  const bool batched = count >= 2 && RunReadBatchOnFiles(fds, reads, count);
  return CompleteReads(-1, fds, reads, count, batched);
}

int64_t WriteFileBytesAt(TFileHandle handle, int64_t offset, const void* buffer, int64_t count) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return -1;
  if (count < 0 || offset < 0) {
    SetLastOSError(kOSErrorInvalidParameter);
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t moved = pwrite(file->fd, bytes + done, std::min(count - done, kMaxTransferChunk), offset + done);
    if (moved < 0) {
      if (errno == EINTR) continue;
      SaveErrno();
      return -1;
    }
    if (moved == 0) {  // no progress: the medium is full
      SetLastOSError(kOSErrorDiskFull);
      return -1;
    }
    done += moved;
  }
  return done;
}

bool TruncateFile(TFileHandle handle) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return false;
  off_t position = lseek(file->fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(file->fd, position) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

bool FlushFile(TFileHandle handle) {
  std::shared_ptr<TOpenFile> file = FindFile(handle);
  if (!file) return false;
  RunBeforeFlushHook();
  if (fsync(file->fd) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Attributes, age and listings
// ---------------------------------------------------------------------------

int GetFileReadOnlyState(std::string_view name) {
  // The look that resolved the name has the status of a plain file already.
  TResolvedStatus learnt;
  const std::string resolved = ResolveExistingName(NormalizeName(name), &learnt, TNameLookUse::kShared);
  struct stat status = learnt.status;
  if (!learnt.found_plain && (learnt.missing || stat(resolved.c_str(), &status) != 0)) {
    SetLastOSError(kOSErrorFileNotFound);
    return -1;
  }
  return (status.st_mode & kAnyWriteBit) == 0 ? 1 : 0;
}

int32_t FileAge(std::string_view name) {
  std::optional<struct stat> status = FindFirst(name);
  if (!status || S_ISDIR(status->st_mode)) return -1;
  time_t seconds = status->st_mtim.tv_sec;
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return -1;
  int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return -1;  // beyond the 7-bit year of the packed form
  uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  uint32_t time = static_cast<uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return static_cast<int32_t>(date << 16 | time);
}

bool FileExistsByFind(std::string_view name) {
  // Asked directly rather than through FileAge: a file dated before 1980
  // has no packed age but exists all the same.
  std::optional<struct stat> status = FindFirst(name, TNameLookUse::kShared);
  return status && !S_ISDIR(status->st_mode);
}

void ListFilesMatching(std::vector<std::string>& list, std::string_view mask, bool with_extensions) {
  list.clear();
  std::vector<TFoundFile> found = FindMatchingFiles(NormalizeName(mask));
  list.reserve(found.size());
  for (TFoundFile& file : found) {
    if (!with_extensions) {
      size_t dot = file.name.rfind('.');
      if (dot != std::string::npos) file.name.resize(dot);
    }
    list.push_back(std::move(file.name));
  }
  // Without extensions the order is that of the names given back, so that
  // "orders" comes before "orders-2" whatever their extensions.
  if (!with_extensions) std::stable_sort(list.begin(), list.end(), LessIgnoringCase);
}

}  // namespace vorlek
