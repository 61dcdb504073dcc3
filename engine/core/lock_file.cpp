#include "engine/core/lock_file.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <random>
#include <thread>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/os_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// The registry image (all integers little-endian):
//
//   offset  size    field
//   0       4       stamp, signed: advanced by every rewrite (1 after 2147483647)
//   4       4       L, signed: 4 + the size of the names (counts itself, not the stamp)
//   8       L - 4   the names in registration order, each one length byte (0..255)
//                   and that many characters
//
// The file is L + 4 bytes long and never truncated: names are only appended,
// so a rewrite is never shorter than what it replaces.
constexpr int64_t kStampOffset = 0;
constexpr uint32_t kStampSize = 4;
constexpr uint32_t kLengthSize = 4;
constexpr uint32_t kNamesOffset = kStampSize + kLengthSize;
constexpr int32_t kMaxStamp = 2147483647;
// The names of a full registry: 4096 names of at most 255 characters.
constexpr int64_t kMaxNamesSize = kMaxLockedTables * (1 + int64_t{kMaxShortStringLength});

// Opening the lock file is tried this often, this far apart, before the
// directory gives up and works without locks.
constexpr int kOpenTryCount = 11;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(100);

// Reader slots are max(1, r) for r in 0..65534.
constexpr uint32_t kMaxSlotDraw = 65534;

int32_t ReadInt32LE(const uint8_t* bytes) {
  uint32_t value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                   uint32_t{bytes[3]} << 24;
  return static_cast<int32_t>(value);
}

void WriteInt32LE(uint8_t* bytes, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
}

int32_t NextStamp(int32_t stamp) { return stamp >= kMaxStamp ? 1 : stamp + 1; }

std::string CutName(std::string_view name) {
  return std::string(name.substr(0, std::min(name.size(), kMaxShortStringLength)));
}

// A generator per thread, seeded afresh in a forked child so that parent and
// child do not draw the same slots.
uint16_t DrawReaderSlot() {
  thread_local std::mt19937 generator;
  thread_local uint32_t seeded_for_process = 0;
  uint32_t process = GetProcessIdValue();
  if (seeded_for_process != process) {
    std::random_device device;
    std::seed_seq seed{device(), device(), process, GetThreadIdValue(), GetTicks()};
    generator.seed(seed);
    seeded_for_process = process;
  }
  uint32_t drawn = std::uniform_int_distribution<uint32_t>(0, kMaxSlotDraw)(generator);
  return static_cast<uint16_t>(std::max<uint32_t>(1, drawn));
}

// The first pause between two tries of a lock region.
constexpr auto kFirstLockPause = std::chrono::microseconds(50);

// The threads of the process pausing between tries of a lock region. A
// forked child starts with none: the pausing threads stayed behind.
std::atomic<int32_t> g_pausing_lockers{0};
const bool g_pausing_lockers_reset_in_child = [] {
  pthread_atfork(nullptr, nullptr, [] { g_pausing_lockers.store(0, std::memory_order_relaxed); });
  return true;
}();

// The pauses between the tries of a lock region: at most retries pauses of
// wait milliseconds in all, as the settings give, but the first ones short
// and doubling up to wait. A write lock is held for a commit of some tens of
// microseconds: a waiter that slept the whole wait each time left the lock
// free most of the time it waited, and writers of one table took turns at
// the pace of the pause. (Waking a waiter the moment the region is let go
// did worse: the region then waited, held by nobody, until the woken thread
// ran, while the writer that let it go was turned away.)
//
// The pauses grow with the number of threads of the process pausing
// meanwhile, so that together they try about as often as one would. Sixteen
// sessions of a server writing one table each woke every 50 us at first:
// the wake-ups cost the writer holding the lock more than its commit did,
// and it held the lock twice as long as a single writer.
class TLockPauses {
 public:
  TLockPauses(uint16_t retries, uint16_t wait)
      : retries_left_(retries), wait_(std::chrono::milliseconds(wait)), left_(wait_ * retries) {}
  ~TLockPauses() {
    if (counted_) g_pausing_lockers.fetch_sub(1, std::memory_order_relaxed);
  }
  TLockPauses(const TLockPauses&) = delete;
  TLockPauses& operator=(const TLockPauses&) = delete;

  // Pauses before the next try: false (no pause) once the time is used up.
  bool Pause() {
    if (wait_.count() == 0) {
      // Without a wait the tries follow each other, as many as retries.
      if (retries_left_ == 0) return false;
      --retries_left_;
      std::this_thread::yield();
      return true;
    }
    if (left_.count() <= 0) return false;
    if (!counted_) {
      g_pausing_lockers.fetch_add(1, std::memory_order_relaxed);
      counted_ = true;
    }
    const int32_t pausing = std::max(g_pausing_lockers.load(std::memory_order_relaxed), 1);
    const std::chrono::microseconds pause = std::min({next_ * pausing, std::chrono::microseconds(wait_), left_});
    std::this_thread::sleep_for(pause);
    left_ -= pause;
    next_ = std::min(next_ * 2, std::chrono::microseconds(wait_));
    return true;
  }

 private:
  uint32_t retries_left_;
  std::chrono::milliseconds wait_;
  std::chrono::microseconds left_;
  std::chrono::microseconds next_ = kFirstLockPause;
  bool counted_ = false;
};

// Runs body, then release also when body raises; a failing release does not
// hide body's error.
template <class Body, class Release>
void ThenRelease(Body body, Release release) {
  try {
    body();
  } catch (...) {
    try {
      release();
    } catch (const std::exception&) {
    }
    throw;
  }
  release();
}

}  // namespace

// ---------------------------------------------------------------------------
// TDataTableLocks
// ---------------------------------------------------------------------------

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks& owner, int32_t lock_id, std::string_view table_name)
    : owner_(&owner), lock_id_(lock_id), table_name_(CutName(table_name)) {}

void TDataTableLocks::SetName(std::string_view name) { table_name_ = CutName(name); }

std::string TDataTableLocks::GetDatabaseName() const { return owner_->GetDatabaseName(); }

void TDataTableLocks::Fail(TErrorCode code, bool with_table) const {
  std::string database = GetDatabaseName();
  if (with_table)
    Engine().RaiseError(code, {.database = database, .table = table_name_});
  Engine().RaiseError(code, {.database = database});
}

bool TDataTableLocks::ReadLock() {
  if (held_ != 0) return false;
  TDataEngine& engine = Engine();
  if (!owner_->LockRandomSlot(reader_slot_, engine.TableReadLockRetryCount(), engine.TableReadLockWaitTime(),
                              engine.TableReaderAreaStart(lock_id_)))
    Fail(VORLEK_READLOCK, true);
  SetFlag(kTableReadLockHeld, true);
  return true;
}

void TDataTableLocks::ReadUnlock() {
  if ((held_ & kTableReadLockHeld) == 0) return;
  if (!owner_->UnlockSlot(reader_slot_, Engine().TableReaderAreaStart(lock_id_))) Fail(VORLEK_READUNLOCK, true);
  SetFlag(kTableReadLockHeld, false);
}

bool TDataTableLocks::WriteLock(bool with_trans_byte) {
  if ((held_ & kTableWriteLockHeld) != 0) return false;
  TDataEngine& engine = Engine();
  const uint16_t retries = engine.TableWriteLockRetryCount();
  const uint16_t wait = engine.TableWriteLockWaitTime();
  const int64_t trans_byte = engine.TransactionByteOffset(lock_id_);
  bool took_trans_byte = false;
  if (with_trans_byte && (held_ & kTableTransLockHeld) == 0) {
    if (!owner_->LockRange(retries, wait, 1, trans_byte)) Fail(VORLEK_WRITELOCK, true);
    SetFlag(kTableTransLockHeld, true);
    took_trans_byte = true;
  }
  if (!owner_->LockRange(retries, wait, kTableReaderAreaSize, engine.TableReaderAreaStart(lock_id_))) {
    // Only the byte taken here goes back: one held before belongs to a
    // transaction that is still running.
    if (took_trans_byte) {
      owner_->UnlockRange(1, trans_byte);
      SetFlag(kTableTransLockHeld, false);
    }
    Fail(VORLEK_WRITELOCK, true);
  }
  SetFlag(kTableWriteLockHeld, true);
  return took_trans_byte;
}

void TDataTableLocks::WriteUnlock(bool with_trans_byte) {
  if ((held_ & kTableWriteLockHeld) == 0) return;
  TDataEngine& engine = Engine();
  if (!owner_->UnlockRange(kTableReaderAreaSize, engine.TableReaderAreaStart(lock_id_)))
    Fail(VORLEK_WRITEUNLOCK, true);
  SetFlag(kTableWriteLockHeld, false);
  if (with_trans_byte && (held_ & kTableTransLockHeld) != 0) {
    if (!owner_->UnlockRange(1, engine.TransactionByteOffset(lock_id_))) Fail(VORLEK_WRITEUNLOCK, true);
    SetFlag(kTableTransLockHeld, false);
  }
}

bool TDataTableLocks::TransLock() {
  if ((held_ & kTableTransLockHeld) != 0) return false;
  TDataEngine& engine = Engine();
  if (!owner_->LockRange(engine.TableTransLockRetryCount(), engine.TableTransLockWaitTime(), 1,
                         engine.TransactionByteOffset(lock_id_)))
    Fail(VORLEK_TRANSLOCK, false);
  SetFlag(kTableTransLockHeld, true);
  return true;
}

void TDataTableLocks::TransUnlock() {
  if ((held_ & kTableTransLockHeld) == 0) return;
  if (!owner_->UnlockRange(1, Engine().TransactionByteOffset(lock_id_))) Fail(VORLEK_TRANSUNLOCK, false);
  SetFlag(kTableTransLockHeld, false);
}

// ---------------------------------------------------------------------------
// TDataDirectoryLocks: life and opening
// ---------------------------------------------------------------------------

TDataDirectoryLocks::TDataDirectoryLocks(TLockFileOwner& directory) : directory_(&directory) {}

TDataDirectoryLocks::~TDataDirectoryLocks() {
  // The system's locks belong to the one handle that every session of the
  // process shares, so closing this user's view would not drop them.
  ReleaseHeldLocks();
  lock_file_.Close();
}

void TDataDirectoryLocks::ReleaseHeldLocks() {
  if (read_only_ || !lock_file_.IsOpen) return;
  TDataEngine& engine = Engine();
  if (reader_areas_held_) lock_file_.LockBytes(false, engine.AllTableReaderAreasStart(), kAllTableReaderAreasSize);
  if (trans_area_held_) lock_file_.LockBytes(false, engine.TransactionAreaStart(), kTransactionAreaSize);
  for (const std::unique_ptr<TDataTableLocks>& entry : tables_) {
    const int32_t id = entry->LockID();
    if ((entry->Held() & kTableReadLockHeld) != 0)
      UnlockSlot(entry->ReaderSlot(), engine.TableReaderAreaStart(id));
    if ((entry->Held() & kTableWriteLockHeld) != 0 && !reader_areas_held_)
      lock_file_.LockBytes(false, engine.TableReaderAreaStart(id), kTableReaderAreaSize);
    if ((entry->Held() & kTableTransLockHeld) != 0 && !trans_area_held_)
      lock_file_.LockBytes(false, engine.TransactionByteOffset(id), 1);
  }
}

void TDataDirectoryLocks::Fail(TErrorCode code) const {
  std::string database = GetDatabaseName();
  Engine().RaiseError(code, {.database = database});
}

void TDataDirectoryLocks::Open() {
  const std::string path = directory_->Path();
  const std::string& lock_file_name = Engine().LockFileName();
  lock_file_.InMemory = directory_->IsMemory();
  lock_file_.FileName = TrimBlanks(path).empty() ? lock_file_name : IncludeTrailingBackslash(path) + lock_file_name;
  lock_file_.Hidden = true;
  lock_file_.Exclusive = false;

  if (!lock_file_.FileExists() && !CreateLockFile()) read_only_ = true;

  if (!lock_file_.FileExists()) {
    read_only_ = true;
    return;
  }
  for (int attempt = 0; attempt < kOpenTryCount; ++attempt) {
    try {
      if (!lock_file_.IsOpen) {
        lock_file_.ReadOnly = false;
        lock_file_.Open();
      }
      // A lock file that can only be read (read-only attribute, read-only
      // medium, no write access) means working without locks.
      read_only_ = lock_file_.ReadOnly;
      if (tables_.empty()) {
        ReadLock();
        ThenRelease([this] { ReadTableList(); }, [this] { ReadUnlock(); });
      }
      break;
    } catch (const std::exception&) {
      if (!lock_file_.FileExists()) break;
      std::this_thread::sleep_for(kOpenRetryPause);
    }
  }
  if (!lock_file_.IsOpen) read_only_ = true;
}

bool TDataDirectoryLocks::CreateLockFile() {
  // The registry is written under a name of its own and then moved to the
  // lock file's name by a rename that never replaces a file. So the lock file
  // appears complete or not at all, and of two users creating it at once the
  // second finds the first one's file instead of emptying it.
  char unique[17];
  std::snprintf(unique, sizeof(unique), "%08X%08X", GetProcessIdValue(),
                (static_cast<uint32_t>(DrawReaderSlot()) << 16) ^ GetThreadIdValue() ^ GetTicks());
  TEngineFile draft;
  draft.InMemory = lock_file_.InMemory;
  draft.FileName = lock_file_.FileName + "." + unique;
  draft.Hidden = true;
  // Names are cut to a short string: a cut draft name could be the lock
  // file's own name. Such a directory works read-only instead.
  if (draft.FileName.size() > kMaxShortStringLength) return false;
  try {
    draft.CreateFile();
  } catch (const std::exception&) {
    return false;
  }
  bool placed = false;
  try {
    stamp_ = 0;
    LoadTableNames();
    WriteTableImage(draft, NextStamp(stamp_));
    draft.Close();
    draft.RenameFile(lock_file_.FileName);
    stamp_ = NextStamp(stamp_);
    placed = true;
  } catch (const std::exception&) {
  }
  if (!placed) {
    // The list of a file that never became the lock file means nothing.
    tables_.clear();
    stamp_ = 0;
    draft.Close();
    try {
      draft.DeleteFile();
    } catch (const std::exception&) {
    }
  }
  return placed;
}

// ---------------------------------------------------------------------------
// The lock-file locks
// ---------------------------------------------------------------------------

void TDataDirectoryLocks::ReadLock() {
  if (!LockRandomSlot(reader_slot_, kLockFileLockRetryCount, kLockFileLockWaitTime,
                      Engine().LockFileReaderAreaStart()))
    Fail(VORLEK_LOCKREADLOCK);
}

void TDataDirectoryLocks::ReadUnlock() {
  if (!UnlockSlot(reader_slot_, Engine().LockFileReaderAreaStart())) Fail(VORLEK_LOCKREADUNLOCK);
}

void TDataDirectoryLocks::WriteLock() {
  if (!LockRange(kLockFileLockRetryCount, kLockFileLockWaitTime, kLockFileReaderAreaSize,
                 Engine().LockFileReaderAreaStart()))
    Fail(VORLEK_LOCKWRITELOCK);
}

void TDataDirectoryLocks::WriteUnlock() {
  if (!UnlockRange(kLockFileReaderAreaSize, Engine().LockFileReaderAreaStart())) Fail(VORLEK_LOCKWRITEUNLOCK);
}

// ---------------------------------------------------------------------------
// The registry
// ---------------------------------------------------------------------------

void TDataDirectoryLocks::ReadTableList() {
  if (read_only_) return;
  auto damaged = [this]() {
    std::string database = GetDatabaseName();
    Engine().RaiseError(VORLEK_READERR, {.database = database, .table = lock_file_.FileName});
  };
  TEngineFileLock guard(lock_file_);
  uint8_t header[kNamesOffset];
  // Each part read where it lies: every open of a shared table asks for the
  // stamp, and mostly for nothing more.
  lock_file_.ReadAt(kStampOffset, header, kStampSize);
  const int32_t stamp = ReadInt32LE(header);
  if (stamp == stamp_) return;
  lock_file_.ReadAt(kStampOffset + kStampSize, header + kStampSize, kLengthSize);
  const int32_t length = ReadInt32LE(header + kStampSize);
  if (length < static_cast<int32_t>(kLengthSize) || length - int64_t{kLengthSize} > kMaxNamesSize) damaged();
  const uint32_t names_size = static_cast<uint32_t>(length) - kLengthSize;

  std::vector<uint8_t> names(names_size);
  if (names_size > 0) lock_file_.ReadAt(kStampOffset + kNamesOffset, names.data(), names_size);
  // Every name is checked before the list changes, so a damaged file leaves
  // the list as it was.
  std::vector<std::string_view> found;
  for (uint32_t position = 0; position < names_size;) {
    const uint32_t name_length = names[position];
    if (names_size - position - 1 < name_length || found.size() >= static_cast<size_t>(kMaxLockedTables))
      damaged();
    found.emplace_back(reinterpret_cast<const char*>(names.data()) + position + 1, name_length);
    position += 1 + name_length;
  }
  // Entries already known keep their place: IDs never change.
  for (size_t n = tables_.size(); n < found.size(); ++n) AppendEntry(found[n]);
  stamp_ = stamp;
}

void TDataDirectoryLocks::WriteTableImage(TEngineFile& file, int32_t stamp) {
  uint32_t names_size = 0;
  for (const std::unique_ptr<TDataTableLocks>& entry : tables_)
    names_size += 1 + static_cast<uint32_t>(entry->GetName().size());
  std::vector<uint8_t> image(kNamesOffset + names_size);
  WriteInt32LE(image.data(), stamp);
  WriteInt32LE(image.data() + kStampSize, static_cast<int32_t>(kLengthSize + names_size));
  uint32_t position = kNamesOffset;
  for (const std::unique_ptr<TDataTableLocks>& entry : tables_) {
    const std::string& name = entry->GetName();
    image[position] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), image.begin() + position + 1);
    position += 1 + static_cast<uint32_t>(name.size());
  }
  TEngineFileLock guard(file);
  if (file.Seek(kFileSeekStart, kStampOffset) != kStampOffset) {
    std::string database = GetDatabaseName();
    Engine().RaiseError(VORLEK_WRITEERR, {.database = database, .table = file.FileName});
  }
  file.Write(image.data(), static_cast<uint32_t>(image.size()));
  file.Flush();
}

void TDataDirectoryLocks::WriteTableList() {
  if (read_only_) return;
  const int32_t stamp = NextStamp(stamp_);
  WriteTableImage(lock_file_, stamp);
  stamp_ = stamp;
}

void TDataDirectoryLocks::LoadTableNames() {
  tables_.clear();
  std::vector<std::string> names;
  directory_->GetTableNames(names);
  // Beyond the limit a table gets no ID now; registering it raises 9480.
  if (names.size() > static_cast<size_t>(kMaxLockedTables)) names.resize(static_cast<size_t>(kMaxLockedTables));
  for (const std::string& name : names) AppendEntry(name);
}

// A table that joins while the directory holds a whole area (a whole-database
// transaction) is covered by it: its own byte must not be taken again, or the
// area could not be released at commit.
TDataTableLocks& TDataDirectoryLocks::AppendEntry(std::string_view name) {
  tables_.push_back(std::make_unique<TDataTableLocks>(*this, static_cast<int32_t>(tables_.size() + 1), name));
  TDataTableLocks& entry = *tables_.back();
  if (trans_area_held_) entry.SetFlag(kTableTransLockHeld, true);
  if (reader_areas_held_) entry.SetFlag(kTableWriteLockHeld, true);
  return entry;
}

int32_t TDataDirectoryLocks::FindTable(std::string_view name) const {
  const std::string cut = CutName(name);
  const std::string_view wanted = TrimBlanks(cut);
  for (size_t i = 0; i < tables_.size(); ++i)
    if (CompareNames(TrimBlanks(tables_[i]->GetName()), wanted) == 0) return static_cast<int32_t>(i);
  return -1;
}

void TDataDirectoryLocks::CheckTableLimit() const {
  if (tables_.size() >= static_cast<size_t>(kMaxLockedTables)) Fail(VORLEK_DATABASEFULL);
}

TDataTableLocks& TDataDirectoryLocks::RegisterTable(std::string_view name) {
  // Names are only appended and keep their place while the lock file
  // exists: a name this list holds already has the ID the file gives it, so
  // every open of a shared table but the first needs neither the lock-file
  // write lock nor a read of the registry.
  if (const int32_t known = FindTable(name); known >= 0) return *tables_[static_cast<size_t>(known)];
  TDataTableLocks* entry = nullptr;
  WriteLock();
  ThenRelease(
      [&] {
        ReadTableList();
        int32_t index = FindTable(name);
        if (index >= 0) {
          entry = tables_[static_cast<size_t>(index)].get();
          return;
        }
        CheckTableLimit();
        AppendEntry(name);
        try {
          WriteTableList();
        } catch (...) {
          // An ID the file does not hold could be given to another table by
          // another process.
          tables_.pop_back();
          throw;
        }
        entry = tables_.back().get();
      },
      [this] { WriteUnlock(); });
  return *entry;
}

// ---------------------------------------------------------------------------
// Whole-database locks
// ---------------------------------------------------------------------------

void TDataDirectoryLocks::TransLockAll() {
  TDataEngine& engine = Engine();
  if (!LockRange(engine.TableTransLockRetryCount(), engine.TableTransLockWaitTime(), kTransactionAreaSize,
                 engine.TransactionAreaStart()))
    Fail(VORLEK_TRANSLOCK);
  trans_area_held_ = true;
  for (const std::unique_ptr<TDataTableLocks>& entry : tables_) entry->SetFlag(kTableTransLockHeld, true);
}

void TDataDirectoryLocks::TransUnlockAll() {
  if (!UnlockRange(kTransactionAreaSize, Engine().TransactionAreaStart())) Fail(VORLEK_TRANSUNLOCK);
  trans_area_held_ = false;
  for (const std::unique_ptr<TDataTableLocks>& entry : tables_) entry->SetFlag(kTableTransLockHeld, false);
}

void TDataDirectoryLocks::WriteLockAll() {
  TDataEngine& engine = Engine();
  if (!LockRange(engine.TableWriteLockRetryCount(), engine.TableWriteLockWaitTime(), kAllTableReaderAreasSize,
                 engine.AllTableReaderAreasStart()))
    Fail(VORLEK_TRANSLOCK);
  reader_areas_held_ = true;
  for (const std::unique_ptr<TDataTableLocks>& entry : tables_) entry->SetFlag(kTableWriteLockHeld, true);
}

void TDataDirectoryLocks::WriteUnlockAll() {
  if (!UnlockRange(kAllTableReaderAreasSize, Engine().AllTableReaderAreasStart())) Fail(VORLEK_TRANSUNLOCK);
  reader_areas_held_ = false;
  for (const std::unique_ptr<TDataTableLocks>& entry : tables_) entry->SetFlag(kTableWriteLockHeld, false);
}

// ---------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------

bool TDataDirectoryLocks::LockRandomSlot(uint16_t& slot, uint16_t retries, uint16_t wait, int64_t area_start) {
  slot = DrawReaderSlot();
  if (read_only_) return true;
  for (TLockPauses pauses(retries, wait);;) {
    if (lock_file_.LockSharedByte(true, area_start, area_start + slot - 1)) return true;
    if (!pauses.Pause()) return false;
    // Another reader may hold this very slot: the next try draws again.
    slot = DrawReaderSlot();
  }
}

bool TDataDirectoryLocks::UnlockSlot(uint16_t slot, int64_t area_start) {
  if (read_only_) return true;
  return lock_file_.LockSharedByte(false, area_start, area_start + slot - 1);
}

bool TDataDirectoryLocks::LockRange(uint16_t retries, uint16_t wait, int64_t length, int64_t offset) {
  if (read_only_) return true;
  for (TLockPauses pauses(retries, wait);;) {
    if (lock_file_.LockBytes(true, offset, length)) return true;
    if (!pauses.Pause()) return false;
  }
}

bool TDataDirectoryLocks::UnlockRange(int64_t length, int64_t offset) {
  if (read_only_) return true;
  return lock_file_.LockBytes(false, offset, length);
}

}  // namespace vorlek
