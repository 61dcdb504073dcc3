#pragma once
// The lock file of a database directory: the registry of the directory's
// table names, and the target of every directory-level and table-level
// byte-range lock.
//
// Processes (and sessions of one process) that share a directory agree on a
// table's lock ID through the registry: the position of a name in the file is
// its ID, 1-based, the same in every process, and names are only ever
// appended. The locks are ranges of the lock file far beyond its content,
// below the lock-file base of the engine (2^32 - 1, or 2^63 - 1 with
// LargeFileSupport); two processes exclude each other only when they use the
// same setting.
//
//   region                      start                                   length
//   lock-file reader area       B - 65535                               65535
//   transaction area            B - 65535 - 4096                        4096
//   transaction byte of ID      B - 65535 - ID                          1
//   reader area of table ID     B - 65535 - 4096 - ID * 65535           65535
//   all table reader areas      B - 65535 - 4096 - 4096 * 65535         4096 * 65535
//
// A read lock holds one byte of its reader area, area start + slot - 1, with
// a slot of 1..65534 drawn at random; a write lock holds the whole area and so
// excludes every reader. The last byte of an area is never a reader byte. The
// readers of one process share the byte the first of them took (it is given
// back when the last leaves): to a writer anywhere the area is taken all the
// same, and the system's lock list is not asked once per read.
//
// Between processes only these non-waiting locks coordinate; every lock is
// retried with sleeps between the tries. The operating-system locks of one
// file are shared by all sessions of a process (one handle per file), so the
// held-lock flags of an entry keep it from taking the same lock twice.
//
// A directory whose lock file cannot be created, opened or written is
// read-only: every lock and unlock succeeds at once, and the file's name list
// is neither read nor written (entries are numbered in the order this process
// registers them).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_file.h"

namespace vorlek {

class TDataDirectoryLocks;

// What the lock file needs of the database directory that owns it. The
// directory implements it.
class TLockFileOwner {
 public:
  // The directory path, ending in a separator; for the in-memory database
  // whatever prefix its memory files carry (may be empty).
  virtual std::string Path() const = 0;
  // The in-memory database: its lock file is a memory file.
  virtual bool IsMemory() const = 0;
  // The name that messages show for the database.
  virtual std::string GetDisplayName() const = 0;
  // Clears names, then lists the directory's tables (data files, names
  // without extension) in listing order.
  virtual void GetTableNames(std::vector<std::string>& names) = 0;

 protected:
  ~TLockFileOwner() = default;
};

// Held-lock flags of a table's entry.
inline constexpr uint8_t kTableReadLockHeld = 1;
inline constexpr uint8_t kTableWriteLockHeld = 2;
inline constexpr uint8_t kTableTransLockHeld = 4;

// Lock-file locks use fixed retries and waits.
inline constexpr uint16_t kLockFileLockRetryCount = 32768;
inline constexpr uint16_t kLockFileLockWaitTime = 3;  // milliseconds

// One registered table name and the locks this user holds on it. Owned by
// its TDataDirectoryLocks; the open table keeps a reference.
//
// Every lock is a no-op returning false while the flags say it (or, for the
// read lock, any lock of the entry) is already held; every unlock is a no-op
// while the lock is not held. Failures raise with the database's display name
// and, for read and write locks, the table's name.
class TDataTableLocks {
 public:
  TDataTableLocks(TDataDirectoryLocks& owner, int32_t lock_id, std::string_view table_name);

  TDataTableLocks(const TDataTableLocks&) = delete;
  TDataTableLocks& operator=(const TDataTableLocks&) = delete;

  TDataDirectoryLocks& Owner() const { return *owner_; }
  int32_t LockID() const { return lock_id_; }
  const std::string& GetName() const { return table_name_; }
  // Cut to 255 characters.
  void SetName(std::string_view name);
  std::string GetDatabaseName() const;

  // The flags kTableReadLockHeld, kTableWriteLockHeld, kTableTransLockHeld.
  uint8_t Held() const { return held_; }
  // The reader slot (1..65534) the read lock holds or last held.
  uint16_t ReaderSlot() const { return reader_slot_; }

  // One reader byte of the table's reader area (10225). -> taken.
  bool ReadLock();
  void ReadUnlock();  // 10226
  // The table's whole reader area; when with_trans_byte and the transaction
  // lock is not held, first the table's transaction byte, so that a write
  // outside a transaction also excludes every transaction on the table
  // (10227). -> whether this call took the transaction byte.
  bool WriteLock(bool with_trans_byte);
  // The reader area; then, when with_trans_byte and it is held, the
  // transaction byte (10228).
  void WriteUnlock(bool with_trans_byte);
  // The table's transaction byte (10229). -> taken.
  bool TransLock();
  void TransUnlock();  // 10230

 private:
  friend class TDataDirectoryLocks;

  [[noreturn]] void Fail(TErrorCode code, bool with_table) const;
  void SetFlag(uint8_t flag, bool on) { held_ = on ? (held_ | flag) : (held_ & ~flag); }

  TDataDirectoryLocks* owner_;
  int32_t lock_id_;
  std::string table_name_;
  uint8_t held_ = 0;
  uint16_t reader_slot_ = 0;
};

// The lock file object of one open local database (one per TDataDirectory).
class TDataDirectoryLocks {
 public:
  // Binds the owner and makes the (closed) lock file object.
  explicit TDataDirectoryLocks(TLockFileOwner& directory);
  // Gives back every lock the entries still hold, then closes the lock file.
  ~TDataDirectoryLocks();

  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  // Opens the lock file, creating it with the directory's tables when it is
  // missing, and loads the table list. Never raises: a lock file that cannot
  // be created, opened or written makes the directory read-only.
  void Open();

  TLockFileOwner& Directory() const { return *directory_; }
  std::string GetDatabaseName() const { return directory_->GetDisplayName(); }
  bool ReadOnly() const { return read_only_; }
  // The stamp last read from or written to the file; 0 before the first.
  int32_t Stamp() const { return stamp_; }
  // The slot held by the lock-file read lock.
  uint16_t ReaderSlot() const { return reader_slot_; }
  TEngineFile& LockFile() { return lock_file_; }
  // Entry index has lock ID index + 1.
  size_t TableCount() const { return tables_.size(); }
  TDataTableLocks& Table(size_t index) { return *tables_[index]; }

  // The lock-file read lock: one random slot of the lock-file reader area
  // (10221 / 10222).
  void ReadLock();
  void ReadUnlock();
  // The lock-file write lock: the whole lock-file reader area (10223 / 10224).
  void WriteLock();
  void WriteUnlock();

  // Loads the names appended since the stamp last changed (nothing on a
  // read-only directory). A lock file whose content cannot be read, or whose
  // counts and lengths do not fit together, raises 9217 with the lock file's
  // name and leaves the list as it was.
  void ReadTableList();
  // Writes the whole list under the next stamp (nothing on a read-only
  // directory).
  void WriteTableList();
  // Replaces the list with the directory's tables, IDs in listing order.
  void LoadTableNames();

  // Index of the entry with the name (case-insensitive, blanks trimmed); -1.
  int32_t FindTable(std::string_view name) const;
  // The entry of the name, appended to the registry when no process has
  // registered it yet. A name once registered keeps its ID while the lock
  // file exists.
  TDataTableLocks& RegisterTable(std::string_view name);
  // 9480 when the list already holds 4096 entries.
  void CheckTableLimit() const;

  // The whole transaction area: every entry's transaction flag set / cleared
  // (10229 / 10230; the table transaction-lock settings).
  void TransLockAll();
  void TransUnlockAll();
  // All table reader areas in one range: every entry's write flag set /
  // cleared (10229 / 10230; the table write-lock settings).
  void WriteLockAll();
  void WriteUnlockAll();

  // The primitives; each returns true at once on a read-only directory.
  // Draws a slot and tries its byte, drawing a new slot before each of up
  // to retries further tries, wait milliseconds apart.
  bool LockRandomSlot(uint16_t& slot, uint16_t retries, uint16_t wait, int64_t area_start);
  bool UnlockSlot(uint16_t slot, int64_t area_start);
  // retries + 1 tries of the range, wait milliseconds apart.
  bool LockRange(uint16_t retries, uint16_t wait, int64_t length, int64_t offset);
  bool UnlockRange(int64_t length, int64_t offset);

 private:
  // Creates the lock file with the directory's tables so that it appears
  // whole or not at all; false (list left empty) when another user created it
  // first or it cannot be made.
  bool CreateLockFile();
  // The registry image of the list under stamp, written at offset 0 of file.
  void WriteTableImage(TEngineFile& file, int32_t stamp);
  [[noreturn]] void Fail(TErrorCode code) const;
  void ReleaseHeldLocks();
  TDataTableLocks& AppendEntry(std::string_view name);

  TLockFileOwner* directory_;
  TEngineFile lock_file_;
  int32_t stamp_ = 0;
  uint16_t reader_slot_ = 0;
  std::vector<std::unique_ptr<TDataTableLocks>> tables_;
  bool read_only_ = false;
  // The two whole-database ranges, so that they are given back as one range.
  bool trans_area_held_ = false;
  bool reader_areas_held_ = false;
};

}  // namespace vorlek
