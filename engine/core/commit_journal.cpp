#include "engine/core/commit_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/core/base_file.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_file.h"
#include "engine/core/file_change_counter.h"
#include "engine/lib/file_write_back.h"
#include "engine/lib/flush_order.h"
#include "engine/lib/folder_listing.h"
#include "engine/lib/last_error.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/os_services.h"

namespace vorlek {

namespace {

constexpr char kJournalPrefix[] = "~journal.";
constexpr uint8_t kJournalMagic[8] = {'V', 'R', 'K', 'J', 'R', 'N', 'L', 2};
// The first version: no generation, records from offset 16.
constexpr uint8_t kFirstJournalMagic[8] = {'V', 'R', 'K', 'J', 'R', 'N', 'L', 1};
constexpr size_t kFirstJournalHeaderSize = 16;

constexpr size_t kMagicOffset = 0;
constexpr size_t kWriterOffset = 8;
constexpr size_t kGenerationOffset = 16;
constexpr size_t kGenerationSize = 8;
constexpr size_t kJournalHeaderSize = 24;

constexpr size_t kRecordKindOffset = 0;
constexpr size_t kRecordLengthOffset = 4;
constexpr size_t kRecordCrcOffset = 8;
constexpr size_t kRecordHeadSize = 12;

constexpr uint32_t kRecordFile = 1;
constexpr uint32_t kRecordImage = 2;

// Payload fields of both kinds: the file number, then the old length (file
// record) or the offset (image record).
constexpr size_t kPayloadFileOffset = 0;
constexpr size_t kPayloadPositionOffset = 4;
constexpr size_t kPayloadFixedSize = 12;

// A kept journal that grew past this is cut to length 0 when its group
// ends rather than marked ended: the groups after it would otherwise read
// its old records at every rollback, and its bytes would stay on the disk.
constexpr int64_t kMaxMarkedJournalBytes = int64_t{64} << 10;

// A removed journal at least this large is closed by a thread of its own
// (see CloseRemovedJournal).
constexpr int64_t kBackgroundCloseBytes = int64_t{1} << 20;

// An image record holds at most this much: a cut of a large file spreads
// over several records instead of one that a 32-bit length cannot hold.
constexpr int64_t kMaxImageBytes = int64_t{1} << 20;

// Images of a batch closer together than this are read with one read over
// them and the bytes between, up to kMaxJoinedReadBytes per read: the bytes
// of a page cost less to copy than a read of their own.
constexpr int64_t kMaxJoinedReadGap = 4096;
constexpr int64_t kMaxJoinedReadBytes = int64_t{256} << 10;
// The scratch the joined reads of one batch fill at most, used again for
// every batch: a scratch the size of a large commit's reads would be fresh
// memory each time, and its copies slower than the reads they save.
constexpr size_t kMaxScratchBytes = size_t{1} << 20;
// Records wait in memory up to this many bytes and then go out in one
// write: the records of a large commit would otherwise fill fresh memory
// the size of everything it overwrites, and stall on its first touch.
constexpr size_t kChunkBytes = size_t{1} << 20;
constexpr size_t kImageRecordHead = kRecordHeadSize + kPayloadFixedSize;

std::atomic<uint32_t> journal_sequence{0};

// The generations of this process's groups, odd: each group takes the next,
// so that no two groups (of any journal of the process) share one, and a
// group's end is marked by the even number after it.
std::atomic<uint64_t> last_generation{0};

// This process's id, asked of the system once: every commit that starts a
// journal writes it, and the call costs as much as a small write. A forked
// child asks again.
std::atomic<pid_t> process_id{0};

void ForgetProcessId() { process_id.store(0, std::memory_order_relaxed); }

pid_t ProcessId() {
  pid_t id = process_id.load(std::memory_order_relaxed);
  if (id != 0) return id;
  static const bool forget_in_child = pthread_atfork(nullptr, nullptr, ForgetProcessId) == 0;
  (void)forget_in_child;
  id = getpid();
  process_id.store(id, std::memory_order_relaxed);
  return id;
}

void PutUInt32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutInt64(uint8_t* at, int64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}
uint32_t GetUInt32(const uint8_t* at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | at[i];
  return value;
}
int64_t GetInt64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return static_cast<int64_t>(value);
}

// The CRC-32 of zlib and gzip. A large commit checksums one small record
// per edited unit, where zlib's CRC is several times slower than on long
// runs. start: the CRC of the group's generation (0 in the first version).
uint32_t RecordCrc(uint32_t start, const uint8_t* head, const uint8_t* payload, size_t size) {
  const uint32_t crc = libdeflate_crc32(start, head, kRecordCrcOffset);
  return libdeflate_crc32(crc, payload, size);
}

uint32_t GenerationCrc(uint64_t generation) {
  uint8_t bytes[kGenerationSize];
  PutInt64(bytes, static_cast<int64_t>(generation));
  return libdeflate_crc32(0, bytes, sizeof(bytes));
}

// Asked of every entry of the folder at every table open: one pass back from
// the end, rather than a search of the delimiter set per character.
std::string_view BaseNameView(std::string_view name) {
  size_t start = name.size();
  while (start > 0 && name[start - 1] != '/' && name[start - 1] != '\\') --start;
  return name.substr(start);
}

std::string BaseName(std::string_view name) { return std::string(BaseNameView(name)); }

// head_size bytes of head and then size bytes of bytes, back to back at
// offset, in one transfer where the system takes them whole.
bool WriteAllAt(int fd, const uint8_t* head, size_t head_size, const uint8_t* bytes, size_t size, int64_t offset) {
  const size_t total = head_size + size;
  size_t done = 0;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < head_size) parts[count++] = {const_cast<uint8_t*>(head + done), head_size - done};
    const size_t from = done > head_size ? done - head_size : 0;
    if (from < size) parts[count++] = {const_cast<uint8_t*>(bytes + from), size - from};
    const ssize_t moved = pwritev(fd, parts, count, offset + static_cast<int64_t>(done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    done += static_cast<size_t>(moved);
  }
  return true;
}

bool ReadWhole(int fd, std::vector<uint8_t>& bytes) {
  bytes.clear();
  uint8_t chunk[65536];
  for (int64_t offset = 0;;) {
    const ssize_t got = pread(fd, chunk, sizeof(chunk), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes.insert(bytes.end(), chunk, chunk + got);
    offset += got;
  }
}

bool SyncDirectory(const std::string& directory) {
  RunBeforeFlushHook();
  const int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// Closes the descriptor of a journal whose removal is flushed. Its last
// close frees the file's blocks, which on a file system that discards freed
// blocks waits for the device: several milliseconds for the journal of a
// large commit, done by then. Such a journal is closed by a thread of its
// own while the commit returns; the lock it still holds is on a file no
// name leads to any more.
void CloseRemovedJournal(int fd, int64_t size) {
  if (size >= kBackgroundCloseBytes) {
    try {
      std::thread([fd] { close(fd); }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to be had: closed here.
    }
  }
  close(fd);
}

// An exclusive lock on the whole journal, held through this descriptor.
bool TryLockJournal(int fd) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// The descriptor still stands for the name: nobody removed the journal (or
// put another file under its name) since it was opened.
bool StillNamed(int fd, const std::string& path) {
  struct stat by_name {};
  struct stat by_fd {};
  if (stat(path.c_str(), &by_name) != 0 || fstat(fd, &by_fd) != 0) return false;
  return by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino && by_fd.st_nlink > 0;
}

// What a journal holds up to its first cut or damaged record.
struct TParsedJournal {
  struct TFile {
    std::string name;
    int64_t old_length = 0;
  };
  struct TImage {
    uint32_t file = 0;
    int64_t offset = 0;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
  };
  std::map<uint32_t, TFile> files;
  std::vector<TImage> images;
};

bool HasMagic(const std::vector<uint8_t>& bytes, const uint8_t (&magic)[8], size_t header_size) {
  return bytes.size() >= header_size && std::memcmp(bytes.data() + kMagicOffset, magic, sizeof(magic)) == 0;
}

// The journal puts nothing back and says so: empty, or its group ended.
bool JournalEnded(const uint8_t* bytes, size_t size) {
  if (size == 0) return true;
  return size >= kJournalHeaderSize && std::memcmp(bytes + kMagicOffset, kJournalMagic, sizeof(kJournalMagic)) == 0 &&
         GetInt64(bytes + kGenerationOffset) % 2 == 0;
}

TParsedJournal ParseJournal(const std::vector<uint8_t>& bytes) {
  TParsedJournal parsed;
  size_t at = 0;
  uint32_t start = 0;
  if (HasMagic(bytes, kJournalMagic, kJournalHeaderSize)) {
    const auto generation = static_cast<uint64_t>(GetInt64(bytes.data() + kGenerationOffset));
    if (generation % 2 == 0) return parsed;
    at = kJournalHeaderSize;
    start = GenerationCrc(generation);
  } else if (HasMagic(bytes, kFirstJournalMagic, kFirstJournalHeaderSize)) {
    at = kFirstJournalHeaderSize;
  } else {
    return parsed;
  }
  while (bytes.size() - at >= kRecordHeadSize) {
    const uint8_t* head = bytes.data() + at;
    const uint32_t kind = GetUInt32(head + kRecordKindOffset);
    const uint32_t size = GetUInt32(head + kRecordLengthOffset);
    if (size < kPayloadFixedSize || bytes.size() - at - kRecordHeadSize < size) break;
    const uint8_t* payload = head + kRecordHeadSize;
    if (RecordCrc(start, head, payload, size) != GetUInt32(head + kRecordCrcOffset)) break;
    const uint32_t file = GetUInt32(payload + kPayloadFileOffset);
    const int64_t position = GetInt64(payload + kPayloadPositionOffset);
    if (kind == kRecordFile) {
      parsed.files[file] = {std::string(reinterpret_cast<const char*>(payload + kPayloadFixedSize),
                                        size - kPayloadFixedSize),
                            position};
    } else if (kind == kRecordImage) {
      parsed.images.push_back({file, position, payload + kPayloadFixedSize, size - kPayloadFixedSize});
    } else {
      break;
    }
    at += kRecordHeadSize + size;
  }
  return parsed;
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Puts the files a journal names back: the images newest first (a part
// covered twice ends with its oldest bytes), each file cut back to its old
// length, every file flushed. False when a file could not be put back.
std::atomic<uint64_t> journal_put_backs{0};

bool ApplyJournal(const std::string& directory, const TParsedJournal& journal) {
  // Counted before the first write: a file object that checks the count
  // after it read its file then reads again.
  journal_put_backs.fetch_add(1, std::memory_order_acq_rel);
  std::map<uint32_t, TFileHandle> handles;
  bool sound = true;
  auto handle_of = [&](uint32_t number) -> TFileHandle {
    auto found = handles.find(number);
    if (found != handles.end()) return found->second;
    TFileHandle handle = kInvalidFileHandle;
    auto file = journal.files.find(number);
    // A journal only ever names files of its own folder: a name that leads
    // out of it (or none) is a damaged or planted journal, never followed.
    if (file != journal.files.end() && IsPlainFileName(file->second.name))
      handle = OpenFileHandle(directory + file->second.name, false, false, false, false);
    if (handle == kInvalidFileHandle) sound = false;
    handles[number] = handle;
    return handle;
  };
  for (auto image = journal.images.rbegin(); image != journal.images.rend(); ++image) {
    const TFileHandle handle = handle_of(image->file);
    if (handle == kInvalidFileHandle) continue;
    CountFileChange();
    if (WriteFileBytesAt(handle, image->offset, image->bytes, static_cast<int64_t>(image->size)) !=
        static_cast<int64_t>(image->size))
      sound = false;
  }
  for (const auto& [number, file] : journal.files) {
    const TFileHandle handle = handle_of(number);
    if (handle == kInvalidFileHandle) continue;
    const int64_t length = SeekFile(handle, 0, kSeekFromEnd);
    if (length != file.old_length) {
      CountFileChange();
      if (SeekFile(handle, file.old_length, kSeekFromBeginning) != file.old_length || !TruncateFile(handle))
        sound = false;
    }
    if (!FlushFile(handle)) sound = false;
  }
  for (const auto& [number, handle] : handles)
    if (handle != kInvalidFileHandle) CloseFileHandle(handle);
  return sound;
}

// The first of parts (ascending, disjoint) that starts after offset.
template <class TParts>
auto PartAfter(TParts& parts, int64_t offset) {
  return std::upper_bound(parts.begin(), parts.end(), offset,
                          [](int64_t at, const auto& part) { return at < part.first; });
}

[[noreturn]] void RaiseJournalError(const std::string& name) {
  Engine().RaiseError(VORLEK_WRITEERR, {.table = name});
}

// The journals of this process, by folder (the path as the tables name it,
// with its separator). While a database is open here (holders counts its
// opens), a commit in its folder keeps its journal when it ends, emptied,
// for the folder's next commit: creating, locking and removing a file per
// commit cost more than the commit's own writes, and changed the folder, so
// that every writer's look for a dead writer's journal had to list it again.
//
// An emptied journal is inactive: an empty file, or one cut short of its
// first record, puts nothing back. Its writer keeps it open and locked, so
// another process never takes a kept journal for a dead writer's; a kept
// journal of a process that died is empty or holds the one commit it was
// writing, and the next opener removes it or rolls that commit back, as it
// always has.

// A kept journal waiting for the next commit. truncation_unflushed: the cut
// that emptied it is not flushed (its group did not sync), so its old
// records may still be what the disk holds; it is flushed before anything
// else this process flushes (FlushKeptJournals), since a power cut must never
// bring them back over table files flushed after their group ended.
struct TKeptJournal {
  int fd = -1;
  std::string name;
  bool name_synced = false;
  bool truncation_unflushed = false;
};

// own: the name of every journal of this process in the folder, kept or in
// use. A writer's look for a dead writer's journal passes them by (their
// writer runs: it is this process), and a listing that found only them may
// be kept as a settled state of the folder.
struct TFolderJournals {
  uint32_t holders = 0;
  std::vector<TKeptJournal> idle;
  std::vector<std::string> own;
};

struct TJournalRegistry {
  std::mutex mutex;
  std::map<std::string, TFolderJournals, std::less<>> folders;
};

// Some kept journal waits with truncation_unflushed set.
std::atomic<bool> kept_truncations_unflushed{false};

// Changes whenever a journal of this process stops being one the process
// vouches for (its writer closed it active, or the process is a fresh fork):
// a settled listing noted before then no longer says enough.
std::atomic<uint64_t> own_journals_epoch{0};

TJournalRegistry& Registry();

void LockRegistryBeforeFork() { Registry().mutex.lock(); }
void UnlockRegistryAfterFork() { Registry().mutex.unlock(); }
// A forked child shares the open files (and with them the locks) of its
// parent's journals: it must neither write them nor vouch for them.
void ForgetRegistryInChild() {
  TJournalRegistry& registry = Registry();
  for (auto& [folder, journals] : registry.folders)
    for (const TKeptJournal& kept : journals.idle) close(kept.fd);
  registry.folders.clear();
  ++own_journals_epoch;
  registry.mutex.unlock();
}

// Runs before every flush of a file or folder: the kept journals whose
// emptying was not flushed are flushed first. A journal a group is writing
// right now is its writer's to flush.
void FlushKeptJournals() {
  if (!kept_truncations_unflushed.load(std::memory_order_acquire)) return;
  TJournalRegistry& registry = Registry();
  const std::lock_guard guard(registry.mutex);
  kept_truncations_unflushed.store(false);
  for (auto& [folder, journals] : registry.folders)
    for (TKeptJournal& kept : journals.idle) {
      if (!kept.truncation_unflushed) continue;
      // A journal that cannot be flushed stays marked for the next flush.
      if (fdatasync(kept.fd) == 0)
        kept.truncation_unflushed = false;
      else
        kept_truncations_unflushed.store(true);
    }
}

TJournalRegistry& Registry() {
  // Never destroyed: tables closed by exit-time destructors still give
  // their journals back.
  static TJournalRegistry* registry = [] {
    auto* made = new TJournalRegistry();
    pthread_atfork(LockRegistryBeforeFork, UnlockRegistryAfterFork, ForgetRegistryInChild);
    SetBeforeFlushHook(FlushKeptJournals);
    return made;
  }();
  return *registry;
}

void DropFolderIfUnused(std::map<std::string, TFolderJournals, std::less<>>::iterator folder) {
  if (folder->second.holders == 0 && folder->second.idle.empty() && folder->second.own.empty())
    Registry().folders.erase(folder);
}

void NoteOwnJournal(const std::string& directory, const std::string& name) {
  TJournalRegistry& registry = Registry();
  const std::lock_guard guard(registry.mutex);
  registry.folders[directory].own.push_back(BaseName(name));
}

// The journal is no longer this process's to vouch for: removed, or closed
// with whatever it holds for the next opener to find.
void ForgetOwnJournal(const std::string& directory, const std::string& name, bool left_active) {
  TJournalRegistry& registry = Registry();
  {
    const std::lock_guard guard(registry.mutex);
    auto folder = registry.folders.find(directory);
    if (folder != registry.folders.end()) {
      std::vector<std::string>& own = folder->second.own;
      const std::string_view base = BaseNameView(name);
      own.erase(std::remove(own.begin(), own.end(), base), own.end());
      DropFolderIfUnused(folder);
    }
  }
  if (left_active) ++own_journals_epoch;
}

// A kept journal of the folder, taken out of the registry: -> false when
// there is none.
bool TakeKeptJournal(const std::string& directory, TKeptJournal& taken) {
  TJournalRegistry& registry = Registry();
  const std::lock_guard guard(registry.mutex);
  auto folder = registry.folders.find(directory);
  if (folder == registry.folders.end() || folder->second.idle.empty()) return false;
  taken = std::move(folder->second.idle.back());
  folder->second.idle.pop_back();
  return true;
}

bool FolderHeld(const std::string& directory) {
  TJournalRegistry& registry = Registry();
  const std::lock_guard guard(registry.mutex);
  auto folder = registry.folders.find(directory);
  return folder != registry.folders.end() && folder->second.holders > 0;
}

// Removes an emptied journal and closes it; its name goes from own.
void RemoveKeptJournal(std::map<std::string, TFolderJournals, std::less<>>::iterator folder, const TKeptJournal& kept) {
  CountFileChange();
  unlink(kept.name.c_str());
  close(kept.fd);
  std::vector<std::string>& own = folder->second.own;
  const std::string_view base = BaseNameView(kept.name);
  own.erase(std::remove(own.begin(), own.end(), base), own.end());
}

// An emptied journal back to the registry; removed instead when no table of
// the folder is open here any more.
void KeepJournal(const std::string& directory, TKeptJournal kept) {
  TJournalRegistry& registry = Registry();
  const std::lock_guard guard(registry.mutex);
  auto folder = registry.folders.try_emplace(directory).first;
  if (folder->second.holders > 0) {
    if (kept.truncation_unflushed) kept_truncations_unflushed.store(true);
    folder->second.idle.push_back(std::move(kept));
    return;
  }
  RemoveKeptJournal(folder, kept);
  DropFolderIfUnused(folder);
}

// The names of the journals this process has in folder.
std::vector<std::string> OwnJournals(std::string_view directory) {
  TJournalRegistry& registry = Registry();
  const std::lock_guard guard(registry.mutex);
  auto folder = registry.folders.find(directory);
  if (folder == registry.folders.end()) return {};
  return folder->second.own;
}

}  // namespace

bool IsCommitJournalName(std::string_view file_name) {
  // Asked of every entry of the folder at every table open.
  return BaseNameView(file_name).starts_with(kJournalPrefix);
}

void HoldCommitJournals(const std::string& directory) {
  TJournalRegistry& registry = Registry();
  const std::lock_guard guard(registry.mutex);
  ++registry.folders[directory].holders;
}

void ReleaseCommitJournals(const std::string& directory) noexcept {
  TJournalRegistry& registry = Registry();
  const std::lock_guard guard(registry.mutex);
  auto folder = registry.folders.find(directory);
  if (folder == registry.folders.end() || folder->second.holders == 0) return;
  if (--folder->second.holders == 0) {
    for (const TKeptJournal& kept : folder->second.idle) RemoveKeptJournal(folder, kept);
    folder->second.idle.clear();
  }
  DropFolderIfUnused(folder);
}

// ---------------------------------------------------------------------------
// TCommitJournal
// ---------------------------------------------------------------------------

TCommitJournal::TCommitJournal(std::string directory, bool durable) : directory_(std::move(directory)), durable_(durable) {
  NewGeneration();
}

void TCommitJournal::NewGeneration() {
  generation_ = last_generation.fetch_add(2, std::memory_order_relaxed) + 1;
  generation_crc_ = GenerationCrc(generation_);
}

TCommitJournal::~TCommitJournal() {
  if (fd_ < 0) return;
  try {
    RollBack();
  } catch (...) {
    // The journal stays for the next opener of the tables.
    Close();
  }
}

void TCommitJournal::RaiseWriteError() const {
  SetLastOSError(static_cast<uint32_t>(errno));
  RaiseJournalError(name_);
}

TCommitJournal::TFileEntry& TCommitJournal::EntryOf(TEngineFile& file) {
  // A commit covers each unit it writes once more right before the write:
  // the file of the last call is nearly always the file of this one.
  if (last_entry_ != nullptr && last_file_ == &file && *last_name_ == file.FileName) return *last_entry_;
  auto found = files_.find(file.FileName);
  if (found != files_.end()) return RememberEntry(file, found);
  TFileEntry& entry = RememberEntry(file, files_.try_emplace(file.FileName).first);
  entry.number = next_file_number_++;
  // Asked under the write lock, after the change check: a table file knows
  // the length its own last commit left.
  entry.old_length = file.KnownOrAskedSize();
  const std::string name = BaseName(file.FileName);
  uint8_t head[kPayloadFixedSize];
  PutUInt32(head + kPayloadFileOffset, entry.number);
  PutInt64(head + kPayloadPositionOffset, entry.old_length);
  AddRecord(kRecordFile, head, sizeof(head), name.data(), name.size());
  return entry;
}

void TCommitJournal::AddRecord(uint32_t kind, const void* head, size_t head_size, const void* bytes, size_t size) {
  const size_t start = ReserveRecord(kind, head, head_size, size);
  if (size != 0) std::memcpy(pending_.data() + start + kRecordHeadSize + head_size, bytes, size);
  SealRecord(start);
}

void TCommitJournal::Room(size_t added) {
  // With room to spare: the headers' images that follow a large batch of
  // images must not move them all again. Room never written costs no memory.
  const size_t needed = pending_.size() + added;
  if (needed > pending_.capacity()) pending_.reserve(std::max(needed + needed / 4, pending_.capacity() * 2));
}

size_t TCommitJournal::ReserveRecord(uint32_t kind, const void* head, size_t head_size, size_t size) {
  const size_t start = pending_.size();
  Room(kRecordHeadSize + head_size + size);
  pending_.resize(start + kRecordHeadSize + head_size + size, 0);
  uint8_t* record = pending_.data() + start;
  std::memcpy(record + kRecordHeadSize, head, head_size);
  PutUInt32(record + kRecordKindOffset, kind);
  PutUInt32(record + kRecordLengthOffset, static_cast<uint32_t>(head_size + size));
  return start;
}

void TCommitJournal::SealRecord(size_t start) {
  uint8_t* record = pending_.data() + start;
  const uint32_t size = GetUInt32(record + kRecordLengthOffset);
  PutUInt32(record + kRecordCrcOffset, RecordCrc(generation_crc_, record, record + kRecordHeadSize, size));
}

std::vector<TCommitJournal::TPart> TCommitJournal::UncoveredParts(const TFileEntry& entry, int64_t offset,
                                                                  int64_t count) const {
  const int64_t start = std::max<int64_t>(offset, 0);
  const int64_t end = std::min(count == 0 ? entry.old_length : offset + count, entry.old_length);
  std::vector<TPart> gaps;
  if (start >= end) return gaps;
  int64_t at = start;
  auto next = PartAfter(entry.covered, start);
  if (next != entry.covered.begin()) {
    auto previous = std::prev(next);
    if (previous->second > at) at = previous->second;
  }
  for (; at < end; ++next) {
    const int64_t gap_end = next == entry.covered.end() ? end : std::min(next->first, end);
    if (gap_end > at) gaps.emplace_back(at, gap_end);
    if (next == entry.covered.end()) break;
    at = std::max(at, next->second);
  }
  return gaps;
}

void TCommitJournal::MarkCovered(TFileEntry& entry, int64_t start, int64_t end) {
  // Merged with the neighbours it touches: the parts [from, to) reach it
  // (their ends ascend as their starts do).
  std::vector<TPart>& parts = entry.covered;
  const auto from = std::lower_bound(parts.begin(), parts.end(), start,
                                     [](const TPart& part, int64_t at) { return part.second < at; });
  const auto to = PartAfter(parts, end);
  if (from >= to) {
    parts.insert(from, TPart{start, end});
    return;
  }
  from->first = std::min(from->first, start);
  from->second = std::max(end, std::prev(to)->second);
  parts.erase(std::next(from), to);
}

void TCommitJournal::MarkEachCovered(TFileEntry& entry, const std::vector<TPart>& parts) {
  if (parts.empty()) return;
  std::vector<TPart>& covered = entry.covered;
  auto append = [](std::vector<TPart>& to, const TPart& part) {
    if (!to.empty() && to.back().second >= part.first)
      to.back().second = std::max(to.back().second, part.second);
    else
      to.push_back(part);
  };
  // Past every part taken, as a commit's ranges nearly always are.
  if (covered.empty() || parts.front().first >= covered.back().second) {
    for (const TPart& part : parts) append(covered, part);
    return;
  }
  std::vector<TPart> merged;
  merged.reserve(covered.size() + parts.size());
  auto old_part = covered.begin();
  for (const TPart& part : parts) {
    for (; old_part != covered.end() && old_part->first < part.first; ++old_part) append(merged, *old_part);
    append(merged, part);
  }
  for (; old_part != covered.end(); ++old_part) append(merged, *old_part);
  covered.swap(merged);
}

TCommitJournal::TFileEntry& TCommitJournal::RememberEntry(TEngineFile& file,
                                                         std::map<std::string, TFileEntry>::iterator found) {
  last_file_ = &file;
  last_name_ = &found->first;
  last_entry_ = &found->second;
  return found->second;
}

void TCommitJournal::Cover(TEngineFile& file, int64_t offset, int64_t count) {
  TFileEntry& entry = EntryOf(file);
  {
    // Wholly taken already (the commit took its ranges before the writes):
    // nothing to look for.
    const int64_t start = std::max<int64_t>(offset, 0);
    const int64_t end = std::min(count == 0 ? entry.old_length : offset + count, entry.old_length);
    if (start >= end) return;
    auto next = PartAfter(entry.covered, start);
    if (next != entry.covered.begin() && std::prev(next)->second >= end) return;
  }
  const std::vector<TPart> gaps = UncoveredParts(entry, offset, count);
  std::vector<uint8_t> image;
  for (auto [gap_start, gap_end] : gaps) {
    for (int64_t piece = gap_start; piece < gap_end; piece += kMaxImageBytes) {
      const auto size = static_cast<uint32_t>(std::min(gap_end - piece, kMaxImageBytes));
      image.assign(size, 0);
      // Bytes the file does not hold any more (cut by another means) stay 0.
      // A table file's header, just read by the change check or written by
      // the last commit, is known without a read.
      if (!file.KnownDiskBytes(piece, image.data(), size)) file.ReadAt(piece, image.data(), size, true);
      uint8_t head[kPayloadFixedSize];
      PutUInt32(head + kPayloadFileOffset, entry.number);
      PutInt64(head + kPayloadPositionOffset, piece);
      AddRecord(kRecordImage, head, sizeof(head), image.data(), image.size());
      if (pending_.size() >= kChunkBytes) WriteOut();
    }
    MarkCovered(entry, gap_start, gap_end);
  }
}

std::vector<TCommitJournal::TPiece> TCommitJournal::TakeParts(TFileEntry& entry,
                                                              const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::vector<TPiece> pieces;
  pieces.reserve(ranges.size());
  auto take = [&](int64_t gap_start, int64_t gap_end) {
    for (int64_t piece = gap_start; piece < gap_end; piece += kMaxImageBytes) {
      const auto size = static_cast<uint32_t>(std::min(gap_end - piece, kMaxImageBytes));
      pieces.push_back({0, piece, size});
    }
  };
  // A commit's ranges come in file order, apart: their gaps are found with
  // one walk along the parts taken, and merged in at once.
  bool ordered = true;
  for (size_t i = 0; i < ranges.size() && ordered; ++i)
    ordered = ranges[i].second > 0 && (i == 0 || ranges[i].first >= ranges[i - 1].first + ranges[i - 1].second);
  if (!ordered) {
    for (const auto& [offset, count] : ranges) {
      for (auto [gap_start, gap_end] : UncoveredParts(entry, offset, count)) {
        take(gap_start, gap_end);
        MarkCovered(entry, gap_start, gap_end);
      }
    }
    return pieces;
  }
  std::vector<TPart> gaps;
  gaps.reserve(ranges.size());
  // The first part taken that ends after the range's start.
  auto part = entry.covered.cbegin();
  for (const auto& [offset, count] : ranges) {
    const int64_t start = std::max<int64_t>(offset, 0);
    const int64_t end = std::min(offset + count, entry.old_length);
    if (start >= end) continue;
    part = std::upper_bound(part, entry.covered.cend(), start,
                            [](int64_t at, const TPart& taken) { return at < taken.second; });
    int64_t at = start;
    for (auto next = part; at < end; ++next) {
      const int64_t gap_end = next == entry.covered.cend() ? end : std::min(next->first, end);
      if (gap_end > at) {
        take(at, gap_end);
        gaps.emplace_back(at, gap_end);
      }
      if (next == entry.covered.cend()) break;
      at = std::max(at, next->second);
    }
  }
  MarkEachCovered(entry, gaps);
  return pieces;
}

void TCommitJournal::TakeEach(TEngineFile& file, uint32_t file_number, std::vector<TPiece>& pieces) {
  // The records go out a chunk at a time, each chunk's images read straight
  // into its records (never zeroed or moved) and written once sealed, so
  // that one buffer of a chunk's size serves a commit of any size.
  for (size_t from = 0; from < pieces.size();) {
    // At least one piece per chunk: a piece is never larger than a chunk
    // and its record head.
    size_t to = from + 1;
    size_t added = kImageRecordHead + pieces[from].size;
    while (to < pieces.size() && pending_.size() + added + kImageRecordHead + pieces[to].size <= kChunkBytes) {
      added += kImageRecordHead + pieces[to].size;
      ++to;
    }
    TakeImages(file, file_number, pieces.data() + from, to - from, added);
    if (pending_.size() >= kChunkBytes) WriteOut();
    from = to;
  }
}

void TCommitJournal::CoverEach(TEngineFile& file, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  if (ranges.empty()) return;
  TFileEntry& entry = EntryOf(file);
  // The records go in as Cover would add them one range after another.
  std::vector<TPiece> pieces = TakeParts(entry, ranges);
  TakeEach(file, entry.number, pieces);
}

void TCommitJournal::CoverWrites(TEngineFile& file, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  StartPendingWriteBack();
  if (durable_ && !ranges.empty() && file.BaseFile() != nullptr) {
    const auto& [last_offset, last_count] = ranges.back();
    write_back_ = {file.BaseFile()->OSHandle(), ranges.front().first,
                   last_offset + last_count - ranges.front().first};
  }
  if (!ranges.empty()) {
    TFileEntry& entry = EntryOf(file);
    std::vector<std::pair<int64_t, int64_t>> uncovered;
    // The part taken that starts last at or before the range, followed along
    // as the ranges ascend.
    auto part = entry.covered.end();
    for (const auto& [offset, count] : ranges) {
      const int64_t start = std::max<int64_t>(offset, 0);
      const int64_t end = std::min(count == 0 ? entry.old_length : offset + count, entry.old_length);
      if (start >= end) continue;
      if (part == entry.covered.end() || part->first > start) {
        part = PartAfter(entry.covered, start);
        part = part == entry.covered.begin() ? entry.covered.end() : std::prev(part);
      } else {
        for (auto next = std::next(part); next != entry.covered.end() && next->first <= start; ++next) part = next;
      }
      if (part == entry.covered.end() || part->second < end) uncovered.emplace_back(offset, count);
    }
    // Rare: a range no commit took before its writes (the part search of
    // CoverEach finds what is left of it).
    if (!uncovered.empty()) CoverEach(file, uncovered);
  }
  Persist();
}

void TCommitJournal::TakeImages(TEngineFile& file, uint32_t file_number, TPiece* pieces, size_t count,
                                size_t added) {
  Room(added);
  for (size_t i = 0; i < count; ++i) {
    TPiece& piece = pieces[i];
    piece.record = pending_.size();
    pending_.resize(piece.record + kImageRecordHead + piece.size);
    uint8_t* record = pending_.data() + piece.record;
    std::memset(record, 0, kImageRecordHead);
    PutUInt32(record + kRecordKindOffset, kRecordImage);
    PutUInt32(record + kRecordLengthOffset, static_cast<uint32_t>(kPayloadFixedSize + piece.size));
    PutUInt32(record + kRecordHeadSize + kPayloadFileOffset, file_number);
    PutInt64(record + kRecordHeadSize + kPayloadPositionOffset, piece.offset);
  }
  // A unit the file object wrote itself since the change check (the index
  // page of the last small commit, say) is taken from what it knows.
  size_t unknown = 0;
  for (size_t i = 0; i < count; ++i) {
    if (file.KnownDiskBytes(pieces[i].offset, pending_.data() + pieces[i].record + kImageRecordHead,
                            pieces[i].size)) {
      SealRecord(pieces[i].record);
      continue;
    }
    pieces[unknown++] = pieces[i];
  }
  count = unknown;
  if (count == 0) return;
  // Pieces in file order less than kMaxJoinedReadGap apart are read with one
  // read over all of them into a scratch buffer, and copied out: the small
  // records of a large commit lie close together, and a read costs far more
  // than copying the bytes between them. A lone piece is read straight into
  // its record. Groups: [group_starts[g], group_starts[g + 1]).
  std::vector<size_t> group_starts;
  group_starts.reserve(count + 1);
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) {
      const TPiece& first = pieces[group_starts.back()];
      const TPiece& previous = pieces[i - 1];
      const int64_t previous_end = previous.offset + previous.size;
      const int64_t joined_end = pieces[i].offset + pieces[i].size;
      if (pieces[i].offset >= previous_end && pieces[i].offset - previous_end < kMaxJoinedReadGap &&
          joined_end - first.offset <= kMaxJoinedReadBytes)
        continue;
    }
    group_starts.push_back(i);
  }
  group_starts.push_back(count);
  const size_t groups = group_starts.size() - 1;
  auto group_span = [&](size_t g) {
    const TPiece& first = pieces[group_starts[g]];
    const TPiece& last = pieces[group_starts[g + 1] - 1];
    return last.offset + last.size - first.offset;
  };
  // Batches of groups whose joined reads fill no more than kMaxScratchBytes
  // of scratch, each read in one call: [batch_from, batch_to).
  std::vector<TFileRead> reads;
  std::vector<size_t> scratch_at;  // where each group of the batch lies in scratch (joined ones)
  for (size_t batch_from = 0; batch_from < groups;) {
    size_t batch_to = batch_from;
    size_t scratch_size = 0;
    scratch_at.clear();
    for (; batch_to < groups; ++batch_to) {
      const bool joined = group_starts[batch_to + 1] - group_starts[batch_to] >= 2;
      const auto span = static_cast<size_t>(group_span(batch_to));
      if (joined && scratch_size != 0 && scratch_size + span > kMaxScratchBytes) break;
      scratch_at.push_back(scratch_size);
      if (joined) scratch_size += span;
    }
    if (scratch_size > scratch_capacity_) {
      scratch_ = std::make_unique_for_overwrite<uint8_t[]>(scratch_size);
      scratch_capacity_ = scratch_size;
    }
    reads.resize(batch_to - batch_from);
    for (size_t g = batch_from; g < batch_to; ++g) {
      const TPiece& first = pieces[group_starts[g]];
      const bool joined = group_starts[g + 1] - group_starts[g] >= 2;
      uint8_t* target =
          joined ? scratch_.get() + scratch_at[g - batch_from] : pending_.data() + first.record + kImageRecordHead;
      reads[g - batch_from] = TFileRead{first.offset, target, group_span(g), 0};
    }
    file.ReadEachAt(reads.data(), reads.size());
    for (size_t g = batch_from; g < batch_to; ++g) {
      const TFileRead& read = reads[g - batch_from];
      const bool joined = group_starts[g + 1] - group_starts[g] >= 2;
      const int64_t group_offset = pieces[group_starts[g]].offset;
      for (size_t i = group_starts[g]; i < group_starts[g + 1]; ++i) {
        uint8_t* image = pending_.data() + pieces[i].record + kImageRecordHead;
        const int64_t within = pieces[i].offset - group_offset;
        if (read.moved < 0 || (joined && read.moved < within + int64_t{pieces[i].size})) {
          // A failed read is read again piece by piece, which reports the
          // failure as Cover does; so is a piece a joined read stopped short
          // of, which then reads as much as a read of its own would.
          std::memset(image, 0, pieces[i].size);
          file.ReadAt(pieces[i].offset, image, pieces[i].size, true);
        } else if (joined) {
          std::memcpy(image, scratch_.get() + scratch_at[g - batch_from] + within, pieces[i].size);
        } else if (read.moved < pieces[i].size) {
          // Bytes past the file's end (a short read) stay 0.
          std::memset(image + read.moved, 0, pieces[i].size - static_cast<size_t>(read.moved));
        }
        SealRecord(pieces[i].record);
      }
    }
    batch_from = batch_to;
  }
}

void TCommitJournal::Create(uint8_t* header) {
  const pid_t writer = ProcessId();
  std::memset(header, 0, kJournalHeaderSize);
  std::memcpy(header + kMagicOffset, kJournalMagic, sizeof(kJournalMagic));
  PutUInt32(header + kWriterOffset, static_cast<uint32_t>(writer));
  PutInt64(header + kGenerationOffset, static_cast<int64_t>(generation_));
  written_ = 0;
  // A kept journal has ended and is still locked: it is written from its
  // start as a new one is, its old records left to fail the new CRCs.
  TKeptJournal kept;
  if (TakeKeptJournal(directory_, kept)) {
    fd_ = kept.fd;
    name_ = std::move(kept.name);
    name_synced_ = kept.name_synced;
    return;
  }
  const std::string process = std::to_string(writer);
  for (;;) {
    name_ = directory_ + kJournalPrefix + process + "." + std::to_string(++journal_sequence);
    CountFileChange();
    const int fd = open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // A journal of an earlier process with the same number.
      if (errno == EEXIST) continue;
      RaiseWriteError();
    }
    // Locked before anything is in it, and still under its name once
    // locked: a process that found it empty in between and removed it, as
    // it removes what a killed writer left, takes the name with it.
    if (TryLockJournal(fd) && StillNamed(fd, name_)) {
      fd_ = fd;
      break;
    }
    close(fd);
  }
  NoteOwnJournal(directory_, name_);
}

void TCommitJournal::WriteOut() {
  if (pending_.empty()) return;
  // A new journal's header goes out with its first records, from a buffer
  // of its own: put in front of them, it moved every record already taken.
  uint8_t header[kJournalHeaderSize];
  size_t header_size = 0;
  if (fd_ < 0) {
    Create(header);
    header_size = kJournalHeaderSize;
  }
  CountFileChange();
  if (!WriteAllAt(fd_, header, header_size, pending_.data(), pending_.size(), written_)) RaiseWriteError();
  const auto size = static_cast<int64_t>(header_size + pending_.size());
  // The flush before the first overwrite then finds most of the records on
  // the disk already.
  if (durable_) StartDescriptorWriteBack(fd_, written_, size);
  written_ += size;
  pending_.clear();
  unsynced_ = true;
}

void TCommitJournal::StartPendingWriteBack() {
  const TWriteBack waiting = std::exchange(write_back_, TWriteBack{});
  StartFileWriteBack(waiting.handle, waiting.offset, waiting.count);
}

void TCommitJournal::Persist() {
  WriteOut();
  if (!unsynced_) return;
  unsynced_ = false;
  if (!durable_) return;
  // One flush for every chunk written since the last: none of the ranges
  // they cover has been overwritten yet.
  if (fdatasync(fd_) != 0) RaiseWriteError();
  // The name must outlive a power cut as much as the bytes.
  if (!name_synced_) {
    if (!SyncDirectory(directory_)) RaiseWriteError();
    name_synced_ = true;
  }
}

void TCommitJournal::MakeDurable() {
  if (durable_) return;
  durable_ = true;
  if (fd_ < 0) return;
  if (fdatasync(fd_) != 0 || !SyncDirectory(directory_)) RaiseWriteError();
  unsynced_ = false;
  name_synced_ = true;
}

bool TCommitJournal::KeepForNextCommit() {
  if (!FolderHeld(directory_)) return false;
  // Ended, the journal puts nothing back: this is the group's end as its
  // removal would be, and like it reaches the disk when durable. A journal
  // whose header may not be whole, or that grew large, is cut instead.
  CountFileChange();
  if (written_ < static_cast<int64_t>(kJournalHeaderSize) || written_ > kMaxMarkedJournalBytes) {
    if (ftruncate(fd_, 0) != 0) RaiseWriteError();
  } else {
    uint8_t ended[kGenerationSize];
    PutInt64(ended, static_cast<int64_t>(generation_ + 1));
    if (!WriteAllAt(fd_, ended, sizeof(ended), nullptr, 0, kGenerationOffset)) RaiseWriteError();
  }
  if (durable_ && fdatasync(fd_) != 0) RaiseWriteError();
  KeepJournal(directory_, TKeptJournal{std::exchange(fd_, -1), name_, name_synced_, !durable_});
  Close();
  return true;
}

void TCommitJournal::Close() {
  if (fd_ >= 0) {
    // Closed with whatever it holds: from now on it is a journal without a
    // writer, for whoever looks next, this process as well.
    ForgetOwnJournal(directory_, name_, written_ != 0);
    close(fd_);
  }
  fd_ = -1;
  unsynced_ = false;
  name_synced_ = false;
  write_back_ = {};
  pending_.clear();
  files_.clear();
  last_entry_ = nullptr;
  next_file_number_ = 1;
  NewGeneration();
}

void TCommitJournal::Commit() {
  pending_.clear();
  if (fd_ < 0) {
    files_.clear();
    last_entry_ = nullptr;
    return;
  }
  if (KeepForNextCommit()) return;
  CountFileChange();
  if (unlink(name_.c_str()) != 0) RaiseWriteError();
  // Until the directory says so, a power cut could bring the journal back
  // and with it the rollback of a commit already reported done.
  if (durable_ && !SyncDirectory(directory_)) RaiseWriteError();
  ForgetOwnJournal(directory_, name_, false);
  CloseRemovedJournal(std::exchange(fd_, -1), durable_ ? written_ : 0);
  Close();
}

void TCommitJournal::RollBack() {
  pending_.clear();
  if (fd_ < 0) {
    files_.clear();
    last_entry_ = nullptr;
    return;
  }
  std::vector<uint8_t> bytes;
  if (!ReadWhole(fd_, bytes)) RaiseWriteError();
  if (!ApplyJournal(directory_, ParseJournal(bytes))) RaiseJournalError(name_);
  if (KeepForNextCommit()) return;
  CountFileChange();
  if (unlink(name_.c_str()) != 0) RaiseWriteError();
  SyncDirectory(directory_);
  ForgetOwnJournal(directory_, name_, false);
  close(std::exchange(fd_, -1));
  Close();
}

// ---------------------------------------------------------------------------
// Recovery
// ---------------------------------------------------------------------------

namespace {

// The last folder this thread found without a journal of another process
// (the journals of this one have a running writer), with the folder's state
// as it was then. The look runs at every lock of a shared table: while the
// folder's identity and its modification and change times stay the same, no
// entry was made in it since, and the look is one stat; while the epoch of
// this process's journals stays, each journal of it then found still has its
// writer. The state is kept only when the folder's last change lay well
// before the listing began, so that no later entry can fall within the same
// tick of the file system's clock (the margin of the kept folder listings,
// for the same reason).
//
// Another running process keeps its ended journal in the folder while it
// has a database of it open: an ended journal puts nothing back, so the
// folder counts as without a journal while each of those it held stays
// ended, which its header shows. A writer starts its journal again before it
// changes any table file, so a journal found ended under a table's lock
// names no change of that table. Each is one more read of its header at the
// look, through the descriptor opened when it was found: while the folder
// stays as it was, its name still leads to that file.
struct TFolderWithoutJournal {
  struct TIdleJournal {
    explicit TIdleJournal(int opened) : fd(opened) {}
    TIdleJournal(TIdleJournal&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    TIdleJournal& operator=(TIdleJournal&& other) noexcept {
      if (this != &other) {
        if (fd >= 0) close(fd);
        fd = std::exchange(other.fd, -1);
      }
      return *this;
    }
    ~TIdleJournal() {
      if (fd >= 0) close(fd);
    }
    // Still ended (or empty).
    bool StillEnded() const {
      uint8_t header[kJournalHeaderSize];
      const ssize_t got = pread(fd, header, sizeof(header), 0);
      return got >= 0 && JournalEnded(header, static_cast<size_t>(got));
    }
    int fd = -1;
  };
  std::string folder;
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified {};
  struct timespec changed {};
  uint64_t epoch = 0;
  std::vector<TIdleJournal> idle;
};

thread_local TFolderWithoutJournal t_without_journal;

// How long before the listing began the folder's last change must lie: a
// local file system takes its times from this machine's coarse clock, a tick
// of at most 10 ms behind the fine one; a network server's clock may drift
// from ours by far more.
constexpr int64_t kSettledLocalFolderNanoseconds = int64_t{50} * 1000 * 1000;
constexpr int64_t kSettledRemoteFolderNanoseconds = int64_t{1000} * 1000 * 1000;

bool OnNetworkFileSystem(const std::string& folder) {
  struct statfs system;
  if (statfs(folder.c_str(), &system) != 0) return true;
  switch (static_cast<uint64_t>(system.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x01021997:  // 9P
      return true;
    default: return false;
  }
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t Nanoseconds(const struct timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

bool StillWithoutJournal(std::string_view folder) {
  const TFolderWithoutJournal& known = t_without_journal;
  if (known.folder.empty() || known.folder != folder) return false;
  struct stat status;
  if (known.epoch != own_journals_epoch.load() || stat(known.folder.c_str(), &status) != 0 ||
      status.st_dev != known.device || status.st_ino != known.inode || !SameTime(status.st_mtim, known.modified) ||
      !SameTime(status.st_ctim, known.changed))
    return false;
  for (const TFolderWithoutJournal::TIdleJournal& journal : known.idle)
    if (!journal.StillEnded()) return false;
  return true;
}

// After a listing that began at started found no journal: the folder's state
// kept when it had settled by then (a change after the listing moves it past
// started, and then nothing is kept).
// idle: the ended journals of running writers the listing found.
void NoteWithoutJournal(std::string_view folder, const struct timespec& started, uint64_t epoch,
                        std::vector<TFolderWithoutJournal::TIdleJournal> idle = {}) {
  TFolderWithoutJournal& known = t_without_journal;
  known.folder.clear();
  std::string name(folder);
  struct stat status;
  if (name.empty() || stat(name.c_str(), &status) != 0) return;
  const int64_t settled = Nanoseconds(started) -
                          (OnNetworkFileSystem(name) ? kSettledRemoteFolderNanoseconds : kSettledLocalFolderNanoseconds);
  if (Nanoseconds(status.st_mtim) >= settled || Nanoseconds(status.st_ctim) >= settled) return;
  known = {std::move(name), status.st_dev, status.st_ino, status.st_mtim, status.st_ctim, epoch, std::move(idle)};
}

// The journal names in folder, read straight from the folder: a folder that
// writers change all the time is listed at every lock, and neither the other
// names nor a listing to keep are worth their copies there.
// A name the plain call cannot take (written with the engine's other
// separator, say) goes through the engine's own listing.
void ListJournals(std::string_view folder, std::vector<std::string>& journals) {
  const std::string name = folder.empty() ? std::string(".") : std::string(folder);
  DIR* dir = name.find('\\') == std::string::npos ? opendir(name.c_str()) : nullptr;
  if (dir == nullptr) {
    ListFolderNames(folder, journals, IsCommitJournalName);
    return;
  }
  while (const dirent* entry = readdir(dir))
    if (IsCommitJournalName(entry->d_name)) journals.emplace_back(entry->d_name);
  closedir(dir);
}

}  // namespace

void RecoverCommitJournals(std::string_view directory_name, std::initializer_list<std::string_view> file_names,
                           uint32_t retries, uint32_t wait_ms) {
  // Within an open whose earlier steps listed the folder, that listing is
  // looked through below anyway: a look at the folder first gains nothing.
  if (!FolderListedInScope(directory_name) && StillWithoutJournal(directory_name)) return;
  struct timespec started {};
  clock_gettime(CLOCK_REALTIME, &started);
  // Read before the listing: a journal of this process given up after it
  // makes the state noted below stale at once.
  const uint64_t epoch = own_journals_epoch.load();
  // The listing the other steps of this open took, when they took one: a
  // journal is looked for at every open, never remembered from an earlier.
  // Nothing is copied before one is found: there nearly never is.
  std::vector<std::string> journals;
  if (FolderListingScopeLive())
    ListFolderNames(directory_name, journals, IsCommitJournalName);
  else
    ListJournals(directory_name, journals);
  if (!journals.empty()) {
    // This process's own are written, kept or removed by their writer.
    // Named once a journal is locked, a journal made by this process in the
    // moment is still taken for another's here; that look finds it locked.
    const std::vector<std::string> own = OwnJournals(directory_name);
    std::erase_if(journals, [&](const std::string& name) {
      return std::find(own.begin(), own.end(), name) != own.end();
    });
  }
  if (journals.empty()) {
    // A scope's listing may be older than started: only a fresh one is
    // dated by it.
    if (!FolderListingScopeLive()) NoteWithoutJournal(directory_name, started, epoch);
    return;
  }
  t_without_journal.folder.clear();
  const std::string directory(directory_name);
  std::vector<std::string_view> own_names;
  for (std::string_view name : file_names) own_names.push_back(BaseNameView(name));

  // The journals found ended and held by their running writer, while no
  // other kind is found.
  std::vector<TFolderWithoutJournal::TIdleJournal> idle;
  bool only_idle = true;
  for (const std::string& journal_name : journals) {
    const std::string path = directory + journal_name;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    std::vector<uint8_t> bytes;
    if (!ReadWhole(fd, bytes)) {
      only_idle = false;
      close(fd);
      continue;
    }
    const bool ended = JournalEnded(bytes.data(), bytes.size());
    if (!ended) only_idle = false;
    TParsedJournal parsed = ParseJournal(bytes);
    bool names_table = false;
    for (const auto& [number, file] : parsed.files)
      for (std::string_view own : own_names) names_table = names_table || CompareNames(file.name, own) == 0;
    // An empty journal is one whose writer died before its first record, or
    // one being created right now: it is removed only once locked.
    if (!names_table && !parsed.files.empty()) {
      close(fd);
      continue;
    }
    bool locked = TryLockJournal(fd);
    // A writer still running holds its journal until it commits, which takes
    // moments; waited for, it has removed it.
    for (uint32_t attempt = 0; !locked && names_table && attempt < retries; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      locked = TryLockJournal(fd);
    }
    if (!locked || !StillNamed(fd, path)) {
      if (!locked && only_idle && ended)
        idle.emplace_back(fd);
      else
        close(fd);
      continue;
    }
    // Read again: the writer may have added records before it died.
    if (!ReadWhole(fd, bytes)) {
      close(fd);
      RaiseJournalError(path);
    }
    parsed = ParseJournal(bytes);
    if (!ApplyJournal(directory, parsed)) {
      close(fd);
      RaiseJournalError(path);
    }
    CountFileChange();
    unlink(path.c_str());
    ForgetFolderListings();
    SyncDirectory(directory);
    close(fd);
  }
  // Removing a dead writer's journal changed the folder: the next look lists
  // it again either way.
  if (only_idle && !FolderListingScopeLive()) NoteWithoutJournal(directory_name, started, epoch, std::move(idle));
}

uint64_t JournalPutBackCount() { return journal_put_backs.load(std::memory_order_acquire); }

}  // namespace vorlek
