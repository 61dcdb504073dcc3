#pragma once
// The open table: the one TDataTable per table of a database directory that
// every cursor and statement of that directory shares.
//
// It owns the table's three files (data, index, BLOB) with their caches, its
// entry in the directory's lock file, the record, table and semaphore locks
// this process holds in the data file, the password the table was opened
// with, and the table's part of transactions: unlocks held back until the
// transaction ends, buffered writes kept in the caches until commit, dropped
// on rollback.
//
// Processes (and sessions of one process) that share a directory meet only
// through byte-range locks: the table's read, write and transaction locks in
// the lock file, and the record, table and semaphore bytes of the data file.
// Changes made by another user are noticed through the data header's change
// counter; every write of an index or BLOB header also rewrites the data
// header, so that one counter speaks for the whole table.
//
// One TDataTable is used by one thread at a time: its callers (the cursors
// and statements of one session) serialise their use of it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/table_file_header.h"
#include "engine/core/table_services.h"
#include "engine/lib/md5.h"
#include "engine/lib/records_bitmap.h"

namespace vorlek {

class TBlobFile;
class TCryptoContext;
class TDataDirectoryLocks;
class TDataFile;
class TDataPassword;
class TDataSession;
class TDataTableLocks;
class TIndexFile;
struct TTableDefinition;

// What an open table needs of the database it belongs to. The database
// directory implements it; the table keeps a reference for its whole life.
class TTableDirectory {
 public:
  // The session the database was opened by: lock retries, flush and change
  // detection settings, passwords.
  virtual TDataSession& Session() const = 0;
  // The directory path with its trailing separator (empty for the in-memory
  // database and for remote databases).
  virtual std::string Path() const = 0;
  // The in-memory database: the table's files are memory files.
  virtual bool IsMemory() const = 0;
  // A database on a server: the table has no files of its own.
  virtual bool IsRemote() const = 0;
  // The database as error messages name it.
  virtual std::string GetDisplayName() const = 0;
  // The lock file of the directory; nullptr when it has none (remote).
  virtual TDataDirectoryLocks* Locks() const = 0;
  // Tables nobody uses any more stay open until the end of a transaction.
  virtual bool KeepTablesOpen() const = 0;
  // The running transaction covers a list of tables (each table holds its own
  // transaction byte) rather than the whole database (the directory holds the
  // whole transaction area).
  virtual bool TableListTransaction() const = 0;

 protected:
  ~TTableDirectory() = default;
};

// What the header checks of RepairHeaders found: true for a file found sound
// (the BLOB file counts as sound when the table has no BLOB fields).
struct THeaderRepairResult {
  bool data_sound = true;
  bool index_sound = true;
  bool blob_sound = true;
};

// The highest semaphore number; semaphores run 1..kMaxSemaphore.
inline constexpr int32_t kMaxSemaphore = 1024;
// Record numbers the lock bitmaps hold before they first grow.
inline constexpr uint32_t kInitialRecordLockBitmapSize = 8192;

class TDataTable final : public TTableServices {
 public:
  // Creates the password entry, the lock bitmaps and the three file objects;
  // nothing is opened. display_name, when not empty, stands for the table in
  // messages. read_only asks for a read-only table.
  TDataTable(TTableDirectory& directory, std::string_view table_name, std::string_view display_name = {},
             bool exclusive = false, bool temporary = false, bool read_only = false);
  // Closes the table, discarding what a temporary table still buffers (errors
  // on the way are swallowed), and frees the files.
  ~TDataTable();

  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // ----- Life and files -----

  // Counts an opener unless no_count. The first open opens the files, notes
  // whether they could only be opened read-only, registers the table in the
  // directory's lock file (unless exclusive or read-only by attribute) and,
  // under the table's read lock, reads the headers and (verify) checks them.
  // A failed open leaves the table closed and the count as it was.
  void Open(bool no_count, bool verify);
  // Counts an opener off unless no_count. The table stays open inside a
  // transaction, while openers remain, or when the directory keeps tables open
  // (unless no_count or exclusive). Otherwise an exclusive table writes back
  // what it buffers (a temporary one with discard drops it instead), every
  // lock is released and the files are closed.
  void Close(bool discard, bool no_count);
  // Sets each file's name (directory path + table name with the data
  // extension replaced by the file's), the exclusive, read-only and memory
  // flags and, when asked and the table is temporary, the temporary attribute.
  // Opens nothing.
  void OpenFiles(bool temporary);
  // Creates the three files of a new table (the BLOB file only when the
  // definition has BLOB fields) and leaves the table open with one opener. An
  // encrypted table's password is added to the session. On failure every file
  // this call created is closed and deleted again.
  void CreateFiles(const TTableDefinition& definition);
  // Deletes the data and index files and, when it exists, the BLOB file.
  void DeleteFiles();
  // Renames each existing file to destination's path + new_name with the
  // file's extension; with to_backup the backup extensions, replacing any
  // existing backup file.
  void RenameFiles(const TTableDirectory& destination, std::string_view new_name, bool to_backup);
  // Resets the headers (the files are cut after their definitions) and drops
  // and trims every cache.
  void EmptyFiles();
  // Resets the index header and drops its cached pages.
  void ResetIndexes();
  // Backs up the index file before its indexes are rebuilt: flushes the
  // table, then copies the index file to directory_path + table name + the
  // index backup extension.
  void CopyFilesTo(std::string_view directory_path);
  // Ends a rebuild begun by CopyFilesTo: unless keep_index, the index file is
  // filled again from the backup; with delete_backup the backup is deleted,
  // otherwise a backup outside the table's own directory is moved next to the
  // table.
  void CopyTable(std::string_view directory_path, bool keep_index, bool delete_backup);

  // ----- Locks: failures raise with the table's and the database's names -----

  // Locks record n (1..); true when the table changed on disk meanwhile (its
  // caches were dropped). Nothing, false, while the table lock is held or
  // kept. 10258 for n = 0, a record this table holds already, or a lock still
  // refused after the session's LockRetryCount retries. The table read lock
  // taken on the way stays held for the caller to release.
  bool LockRecord(uint32_t n);
  // 10242 for n = 0 or a record neither locked nor kept. Inside a transaction
  // the lock byte is kept until the transaction ends.
  void UnlockRecord(uint32_t n);
  // Every kept lock (kept_only) or every held lock, then the table lock.
  void UnlockAllRecords(bool kept_only);
  // 10241 while the table is locked or record locks are held or kept, or when
  // the lock is still refused after the retries.
  bool LockTable();
  void UnlockTable();
  // Semaphores 1..kMaxSemaphore never raise: false when out of range, held by
  // this table already, or refused after the retries / not held.
  bool LockSemaphore(int32_t n);
  bool UnlockSemaphore(int32_t n);
  void UnlockAllSemaphores();
  bool IsRecordLocked(uint32_t n) const;
  bool IsRecordLockKept(uint32_t n) const;
  bool IsSemaphoreLocked(int32_t n) const;
  bool TableLocked() const { return table_locked_; }
  bool TableLockKept() const { return table_lock_kept_; }
  // The table's read and write brackets in the lock file. The lock calls
  // report whether another user changed the table since it was last read.
  bool ReadLock();
  void ReadUnlock();
  bool WriteLock();
  void WriteUnlock();
  // True when the data header's change counter moved: then the headers are
  // read again and every cached buffer is dropped.
  bool CheckForChanges();

  // ----- Transactions and flushing -----

  void StartTransaction();
  // Writes what the transaction buffered (an OS flush with os_flush). With end
  // the transaction ends and the held-back unlocks happen; without end it
  // goes on, its locks kept.
  void Commit(bool os_flush, bool end);
  // Drops what the transaction buffered and releases the held-back locks.
  void Rollback();
  // Writes dirty buffers, headers and definitions of each open file (headers
  // forced as asked); the data header is written whenever another header was.
  // Inside a transaction only notes the forced header changes.
  void FlushBuffers(bool release, bool force_data, bool os_flush, bool force_blob, bool force_index);
  // Inside a transaction: counts a header change on each open file asked for.
  void FlushDirtyFiles(bool data, bool index, bool blob);
  // Drops every cached buffer (dirty ones are lost); trims the caches with
  // release, reads the headers again with reread, the index definitions with
  // index_definitions.
  void DiscardBuffers(bool release, bool reread, bool index_definitions);
  // Asks the system to flush each open file (unless read-only, or every write
  // is flushed already under the session's ForceBufferFlush).
  void FlushOSBuffers();

  // ----- Passwords and encryption -----

  // Takes the session password that matches a stored password check, asking
  // the session's password event until one does; 10498 when it gives none.
  void CheckPassword(const TMD5Digest& stored);
  // The session's password event: true when it supplied a password.
  bool RequestPassword();
  // Takes the session password with that text (asking the password event,
  // 10498 as above) and returns its digest enciphered with its own key: the
  // password check a data header stores.
  TMD5Digest GetPasswordDigest(std::string_view password);
  // The table password's cipher over a whole buffer.
  void EncryptBuffer(uint8_t* buffer, uint32_t length);
  void DecryptBuffer(uint8_t* buffer, uint32_t length);
  // The password the table was opened or created with (empty when none).
  std::string GetPassword() const;
  // Table settings of the data header (alter): the password check from
  // password when encrypted, else zero.
  void SetTableInfo(uint32_t locale_id, uint16_t user_major_version, int32_t last_autoinc, int32_t blob_block_size,
                    int32_t index_page_size, std::string_view description, std::string_view password,
                    bool encrypted, uint16_t user_minor_version);

  // ----- Headers -----

  void ReadHeaders();
  void VerifyHeaders();
  THeaderRepairResult RepairHeaders(TRepairLog& log, bool verify_only);
  void ResetHeaders();
  TTableFileHeader::TImage GetDataHeader() const;
  TTableFileHeader::TImage GetIndexHeader() const;
  TTableFileHeader::TImage GetBlobHeader() const;

  // ----- State -----

  TTableDirectory& Directory() const { return *directory_; }
  TDataSession& Session() const;
  // The name the table was opened with.
  const std::string& Name() const { return table_name_; }
  const std::string& DisplayName() const { return display_name_; }
  void SetDisplayName(std::string_view name);
  uint16_t OpenerCount() const { return opener_count_; }
  uint16_t StatementCount() const { return statement_count_; }
  void IncStatementCount();
  void DecStatementCount();
  bool IsOpen() const { return open_; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive) { exclusive_ = exclusive; }
  bool ReadOnly() const { return read_only_; }
  bool ReadOnlyAttribute() const { return read_only_attribute_; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool temporary) { temporary_ = temporary; }
  bool Modified() const { return modified_; }
  bool SkipIndexVerification() const { return skip_index_verification_; }
  void SetSkipIndexVerification(bool skip) { skip_index_verification_ = skip; }
  // The table's entry in the lock file; nullptr when the table takes no
  // lock-file locks (exclusive, read-only by attribute, remote, closed).
  TDataTableLocks* LockEntry() const { return lock_entry_; }
  // The lock ID of the entry, 0 without one.
  int32_t LockID() const;

  TDataFile& DataFile() const { return *data_file_; }
  TIndexFile& IndexFile() const { return *index_file_; }
  TBlobFile& BlobFile() const { return *blob_file_; }

  // ----- TTableServices -----

  bool IsRemote() const override;
  bool InTransaction() const override { return in_transaction_; }
  bool WrittenSinceOpen() const override { return written_; }
  void SetWritten() override { written_ = true; }
  void SetModified() override { modified_ = true; }
  bool ForceBufferFlush() const override;
  bool StrictChangeDetection() const override;
  // The password's cipher while the data header says the table is encrypted.
  TCryptoContext* CipherContext() override;
  // The display name when one is set, else the table name.
  std::string TableName() const override;
  std::string DatabaseName() const override;

 private:
  [[noreturn]] void RaiseTableError(TErrorCode code) const;
  // Sleeps the session's LockWaitTime.
  void WaitBeforeRetry() const;
  // Name of one of the table's files in a directory: the table name with its
  // data extension replaced by extension.
  std::string TableFileName(std::string_view directory_path, std::string_view name,
                            std::string_view extension) const;
  bool HasBlobFields() const;
  // Closes every open file without writing (errors swallowed).
  void CloseFiles() noexcept;

  TTableDirectory* directory_;
  uint16_t opener_count_ = 0;
  uint16_t statement_count_ = 0;
  std::string table_name_;
  std::string display_name_;
  bool open_ = false;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool read_only_asked_ = false;
  bool read_only_attribute_ = false;
  bool temporary_ = false;
  TDataTableLocks* lock_entry_ = nullptr;
  TRecordsBitmap record_locks_;
  TRecordsBitmap kept_record_locks_;
  // How many bits the two bitmaps hold set, so that the table lock's check
  // needs no walk over them.
  uint32_t record_lock_count_ = 0;
  uint32_t kept_record_lock_count_ = 0;
  bool table_locked_ = false;
  bool table_lock_kept_ = false;
  TRecordsBitmap semaphores_;
  std::unique_ptr<TDataFile> data_file_;
  std::unique_ptr<TIndexFile> index_file_;
  std::unique_ptr<TBlobFile> blob_file_;
  bool skip_index_verification_ = false;
  bool in_transaction_ = false;
  bool modified_ = false;
  bool written_ = false;
  std::unique_ptr<TDataPassword> password_;
};

}  // namespace vorlek
