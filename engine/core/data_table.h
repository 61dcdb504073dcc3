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
//
// A table is local or remote for its whole life, chosen by the directory
// that makes it: a TLocalDataTable (local_data_table.h) works on the three
// files, a TRemoteDataTable (remote_data_table.h) has none, its server
// holding the files and taking the locks. What the two share lives here: the
// counts, the lock and transaction bookkeeping, the passwords and the
// headers and definitions the file objects hold (read from the files, or
// sent by the server). What differs are the virtual operations below: the
// life of the files, their headers and buffers, and the lock bytes of the
// data file, which a remote table is always granted.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_file.h"
#include "engine/core/index_desc.h"
#include "engine/core/index_file.h"
#include "engine/core/table_file_header.h"
#include "engine/core/table_services.h"
#include "engine/core/table_version.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/md5.h"
#include "engine/lib/records_bitmap.h"

namespace vorlek {

class TCommitJournal;
class TCryptoContext;
class TDataDirectoryLocks;
class TDataPassword;
class TDataSession;
class TDataTableLocks;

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

// Everything a new table is created with.
struct TTableDefinition {
  std::vector<TFieldDesc> fields;
  // Slot 0; the default primary keys the table on the RecordID alone.
  TIndexDesc primary_index = DefaultPrimaryIndexDesc();
  // Slots 1.., at most 30.
  std::vector<TIndexDesc> secondary_indexes;
  // Slot 31, the full-text index.
  TIndexDesc text_index = DefaultTextIndexDesc();
  std::string description;
  uint32_t locale_id = 0;
  uint16_t user_major_version = 0;
  uint16_t user_minor_version = 0;
  int32_t index_page_size = 4096;
  int32_t blob_block_size = 512;
  int32_t last_autoinc = 0;
  bool encrypted = false;
  std::string password;
};

// What the header checks of RepairHeaders found: true for a file found sound
// (the BLOB file counts as sound when the table has no BLOB fields).
// What a server sends of a table a client cursor opens: the headers and
// definitions its files hold (each header as its file holds it).
struct TRemoteTableDescription {
  TTableFileHeader::TImage data_header{};
  std::vector<TFieldDesc> fields;
  TTableFileHeader::TImage index_header{};
  // Slots 0..the index header's secondary count and the text-index slot;
  // the others stay empty.
  std::array<TIndexDesc, kIndexSlotCount> indexes{};
  TTableFileHeader::TImage blob_header{};
};

struct THeaderRepairResult {
  bool data_sound = true;
  bool index_sound = true;
  bool blob_sound = true;
};

// The highest semaphore number; semaphores run 1..kMaxSemaphore.
inline constexpr int32_t kMaxSemaphore = 1024;
// Record numbers the lock bitmaps hold before they first grow.
inline constexpr uint32_t kInitialRecordLockBitmapSize = 8192;
// Record locks a transaction holds on a local table before it takes the table
// lock range in their stead. The system keeps a file's byte-range locks in a
// list it walks on every lock call, so each record lock costs more the more
// the transaction holds; past this many, one range stands for all of them.
inline constexpr uint32_t kRecordLocksBeforeTableRange = 1024;

class TDataTable : public TTableServices, public TTablePasswords {
 public:
  // Each kind rolls back a transaction still running and closes the table
  // (a temporary table drops what it still buffers; errors on the way are
  // swallowed) before the file objects go.
  virtual ~TDataTable();

  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // ----- Life and files -----

  // Counts an opener unless no_count. The first open opens the files, notes
  // whether they could only be opened read-only, registers the table in the
  // directory's lock file (unless exclusive or read-only by attribute) and,
  // under the table's read lock, reads the headers, checks what reading and
  // writing rely on (CheckStructures) and, with verify, checks the headers.
  // A failed open leaves the table closed and the count as it was.
  virtual void Open(bool no_count, bool verify) = 0;
  // Counts an opener off unless no_count. The table stays open inside a
  // transaction, while openers remain, or when the directory keeps tables open
  // (unless no_count or exclusive). Otherwise an exclusive table writes back
  // what it buffers (a temporary one with discard drops it instead), every
  // lock is released and the files are closed.
  void Close(bool discard, bool no_count);
  // A table whose files stay open while it is idle: a statement's private
  // answer, which its one cursor closes right after creating it and opens
  // again at once. The close that leaves no opener writes back the buffers
  // and releases the locks as a close does but keeps the files open; the
  // next open reads the headers back from them, as a fresh open would.
  // CloseNow, a close without count (a delete, a rename) and the table's end
  // close the files.
  void SetKeepFilesOpen(bool keep) { keep_files_open_ = keep; }
  // Open without an opener, its files kept open by the last close.
  bool KeptIdle() const { return open_ && read_back_; }
  // A shared table that a statement reads: the close that leaves no opener
  // parks it (unless it is exclusive, temporary, remote or in a
  // transaction) instead of closing it. A parked table holds no lock and no
  // share lock, and its files' handles are parked (TEngineFile::Park), so
  // that nobody else sees it open; it keeps its headers, definitions and
  // cached units. The next open takes it back (see Open) when its files are
  // still the ones the names name and the data header is byte for byte the
  // one it left; otherwise it is closed and opened afresh.
  void SetKeepWarm(bool keep) { keep_warm_ = keep; }
  bool Parked() const { return open_ && parked_; }
  // Creates the files of a new table (the BLOB file only when the definition
  // has BLOB fields) and leaves the table open with one more opener. An
  // encrypted table's password is added to the session. An idle open table
  // is closed first. On failure every file this call created is closed and
  // deleted again. A remote table only counts the opener (its files are the
  // server's).
  void CreateFiles(const TTableDefinition& definition);
  // Deletes the data and index files and, when it exists, the BLOB file (an
  // idle open table is closed first).
  virtual void DeleteFiles() = 0;
  // Deletes the files of the open table its last opener gives up, without
  // writing its buffered changes first (11013 when it has another opener or
  // is in a transaction).
  virtual void DropFiles() = 0;
  // Renames each existing file to destination's path + new_name with the
  // file's extension; with to_backup the backup extensions, replacing any
  // existing backup file. Without to_backup the table takes the new name.
  virtual void RenameFiles(const TTableDirectory& destination, std::string_view new_name, bool to_backup) = 0;
  // The open files of an exclusive in-memory table taken out of the engine's
  // list while the table waits, out of its directory, for its next use
  // (TDataDirectory::SetAsideTable): no name, listing or count finds them,
  // the table's buffers and headers stay as they are. PutBackFiles lists
  // them again as the files of new_name, which the table takes; a failure
  // leaves every file aside and the old name (a close then lets them go).
  // 11013 for a table that may not be set aside (a remote one, one not in
  // memory, not exclusive, with another opener or in a transaction).
  virtual void SetAsideFiles() = 0;
  virtual void PutBackFiles(std::string_view new_name) = 0;
  // Resets the headers (the files are cut after their definitions) and drops
  // and trims every cache.
  virtual void EmptyFiles() = 0;
  // Resets the index header (every index empty) and drops its cached pages.
  virtual void ResetIndexes() = 0;
  // Backs up the index file before its indexes are rebuilt: flushes the
  // table, then copies the index file to directory_path + table name + the
  // index backup extension.
  virtual void CopyFilesTo(std::string_view directory_path) = 0;
  // Ends a rebuild begun by CopyFilesTo: unless keep_index, the index file is
  // filled again from the backup; with delete_backup the backup is deleted,
  // otherwise a backup outside the table's own directory is moved next to the
  // table.
  virtual void CopyTable(std::string_view directory_path, bool keep_index, bool delete_backup) = 0;

  // ----- Locks: failures raise with the table's and the database's names -----

  // Locks record n; true when the table changed on disk meanwhile (its caches
  // were dropped). Nothing, false, while the table lock is held or kept. 10258
  // for n = 0 or beyond the engine's MaxRecords, a record this table holds
  // already, or a lock still refused after the session's LockRetryCount
  // retries (LockWaitTime apart). The lock is taken under the table read lock
  // (taken here when the caller does not hold it), which stays held for the
  // caller to release; between two attempts the read lock is let go, also the
  // caller's.
  bool LockRecord(uint32_t n);
  // A run of edits in the transaction is about to lock count records more.
  // When that takes the records held and kept past the point where they go
  // under the table lock range, the range is tried now rather than after
  // the run has locked that many records one by one (each a system call
  // that walks the file's locks). A refusal leaves the next try where it
  // was. Nothing outside a transaction, on a remote table, or while the
  // table lock or the range is held.
  void ExpectRecordLocks(uint32_t count);
  // 10242 for n = 0 or a record neither locked nor kept. Inside a transaction
  // the lock byte is kept until the transaction ends.
  void UnlockRecord(uint32_t n);
  // Every kept lock (kept_only) or every held lock in increasing order, then
  // the table lock when it is kept (kept_only) or held.
  void UnlockAllRecords(bool kept_only);
  // 10241 while the table is locked or record locks are held or kept, or when
  // the lock is still refused after the retries.
  bool LockTable();
  // 10242 when the table lock is neither held nor kept.
  void UnlockTable();
  // Semaphores 1..kMaxSemaphore never raise: false when out of range, held by
  // this table already, or refused after the retries / not held.
  bool LockSemaphore(int32_t n);
  bool UnlockSemaphore(int32_t n);
  void UnlockAllSemaphores();
  bool IsRecordLocked(uint32_t n) const { return record_locks_.GetBit(n); }
  bool IsRecordLockKept(uint32_t n) const { return kept_record_locks_.GetBit(n); }
  bool IsSemaphoreLocked(int32_t n) const;
  bool TableLocked() const { return table_locked_; }
  bool TableLockKept() const { return table_lock_kept_; }
  // Whether the transaction holds the table lock range in place of its record
  // locks (taken past kRecordLocksBeforeTableRange of them, when nobody else
  // held a lock in the range). The bitmaps still say which records are
  // locked and kept; the commit or rollback releases the range except the
  // bytes of the records still held, as if each had been locked alone.
  bool RecordLocksUnderTableRange() const { return records_under_table_range_; }
  // The table's read and write brackets in the lock file. The lock calls
  // report whether another user changed the table since it was last read.
  bool ReadLock();
  void ReadUnlock();
  // Read runs (long walks) open on the table by its cursors here. While one
  // is open the table's read lock is the run's: another cursor's operation
  // on the table (the inner side of a join of the table with itself) leaves
  // it held at its end instead of giving it back after every row, which
  // would cost the walk a lock call and a change check at its next read.
  // The run itself gives it back every K records, as before.
  void BeginReadRun() { ++read_runs_; }
  void EndReadRun() {
    if (read_runs_ > 0) --read_runs_;
  }
  bool InReadRun() const { return read_runs_ > 0; }
  // A statement's reads of the table. While one runs, the read lock an
  // operation gives back stays a moment (1 ms from when it was taken) for
  // the statement's next operation, which then makes neither a lock call
  // nor a check of the files: nobody can have changed them while it was
  // held. A short statement reads under one lock; a long one still lets
  // writers in between its operations.
  void BeginStatementReads() { ++statement_reads_; }
  // The last one lets a lingering read lock go (unless a read run holds it).
  void EndStatementReads();
  // Whether an operation's end keeps the held read lock for the statement.
  bool ReadLockLingers() const;
  // Gives back a read lock a statement keeps (not one a read run holds):
  // the locks of a write or a transaction need every reader gone, this
  // session's too.
  void LetLingeringReadLockGo();
  bool WriteLock();
  void WriteUnlock();
  // True when the data header's change counter moved: then the headers are
  // read again and every cached buffer is dropped. Always false inside a
  // transaction, where the transaction's locks keep every other writer out
  // and the caches hold the transaction's own changes.
  //
  // Before that, a commit that a killed writer left half done on the table is
  // put back (RecoverDeadWriter): its journal outlives every lock the writer
  // held, so whoever takes a lock on the table next, whether it opened the
  // table just now or hours ago, undoes it before reading a byte, and never
  // builds on what a later rollback would remove.
  virtual bool CheckForChanges() = 0;

  // ----- Transactions and flushing -----

  void StartTransaction();
  // Writes what the transaction buffered (an OS flush with os_flush). With end
  // the transaction ends and the held-back unlocks happen; without end it
  // goes on, its locks kept.
  void Commit(bool os_flush, bool end);
  // Drops what the transaction buffered and releases the held-back locks.
  void Rollback();
  // The user holding full-text keys for a later load (at most one at a
  // time; nullptr: none). Commit loads them first, Rollback drops them, and
  // every full-text index tree has them loaded before it is used.
  TDeferredTextKeys* DeferredTextKeys() const { return deferred_text_keys_; }
  void SetDeferredTextKeys(TDeferredTextKeys* holder) { deferred_text_keys_ = holder; }
  // Has the holder (forgotten first, so that the load's own use of the
  // index does not come back here) load its keys; nothing without one.
  void LoadDeferredTextKeys();
  // The user holding keys of non-unique indexes for a later load (at most
  // one at a time; nullptr: none) and the indexes they belong to, one bit
  // per index slot. Commit loads them first, Rollback drops them, and every
  // tree or page of such an index has them loaded before it is used.
  TDeferredIndexKeys* DeferredIndexKeys() const { return deferred_index_keys_; }
  void SetDeferredIndexKeys(TDeferredIndexKeys* holder) {
    deferred_index_keys_ = holder;
    if (holder == nullptr) deferred_indexes_ = 0;
  }
  void MarkDeferredIndex(uint8_t index) { deferred_indexes_ |= uint32_t{1} << index; }
  // Has the holder (forgotten first, so that the load's own use of the
  // indexes does not come back here) load its keys; nothing without one.
  void LoadDeferredIndexKeys();
  // LoadDeferredIndexKeys when keys of index are waiting.
  void LoadDeferredKeysOf(uint8_t index) {
    if (index < 32 && ((deferred_indexes_ >> index) & 1) != 0) LoadDeferredIndexKeys();
  }
  // Records appended since the transaction started or last committed,
  // counting this one: an append transaction collects the keys of its
  // non-unique indexes only once it is large.
  uint32_t CountTransactionAppend() { return ++transaction_appends_; }
  // Writes dirty buffers, headers and definitions of each open file (headers
  // forced as asked); the data header is written whenever another header was.
  // Inside a transaction it only notes the forced header changes.
  virtual void FlushBuffers(bool release, bool force_data, bool os_flush, bool force_blob, bool force_index) = 0;
  // Inside a transaction: counts a header change on each open file asked for.
  virtual void FlushDirtyFiles(bool data, bool index, bool blob) = 0;
  // Drops every cached buffer (dirty ones are lost); trims the caches with
  // release, reads the headers again with reread, the index definitions with
  // index_definitions.
  virtual void DiscardBuffers(bool release, bool reread, bool index_definitions) = 0;
  // Asks the system to flush each open file (unless read-only, or every write
  // is flushed already under the session's ForceBufferFlush).
  virtual void FlushOSBuffers() = 0;
  // The commit of a transaction over several tables makes their writes one
  // group through one journal (engine/core/commit_journal.h): each table
  // joins it before its part of the commit and leaves it (nullptr) once the
  // journal is committed or rolled back. A table-list transaction's table
  // keeps its write lock from its part of the commit until it leaves, so
  // that no reader sees one table of a commit that could still be undone.
  void JoinJournal(TCommitJournal* journal);
  // Whether the table's writes go through a journal: a table of files on
  // disk that this user may write and that outlives its user.
  virtual bool Journaled() const = 0;

  // ----- Passwords and encryption -----

  // Takes the session password that matches a stored password check, asking
  // the session's password event until one does; 10498 when it gives none.
  void CheckPassword(const TPasswordCheck& check) override;
  // The session's password event: true when it supplied a password.
  bool RequestPassword();
  // Takes the session password with that text (asking the password event,
  // 10498 as above) and returns its digest enciphered with its own key: the
  // password check a data header stores.
  TPasswordCheck GetPasswordDigest(std::string_view password);
  // The table password's cipher over a whole buffer (nothing without one).
  void EncryptBuffer(uint8_t* buffer, uint32_t length);
  void DecryptBuffer(uint8_t* buffer, uint32_t length);
  // The password the table was opened or created with (empty when none).
  const std::string& GetPassword() const;
  // Table settings of the data header (alter): the password check from
  // password when encrypted, else zero.
  void SetTableInfo(uint32_t locale_id, uint16_t user_major_version, int32_t last_autoinc, int32_t blob_block_size,
                    int32_t index_page_size, std::string_view description, std::string_view password,
                    bool encrypted, uint16_t user_minor_version);

  // ----- Headers -----

  // Data and index headers, and the BLOB header when the table has BLOB fields.
  virtual void ReadHeaders() = 0;
  // A remote table has no files here: what its server sent of it when a
  // cursor opened it stands in for what the files would hold.
  virtual void InstallRemoteDescription(const TRemoteTableDescription& description) = 0;
  // Data header; index header unless skip index verification; BLOB header
  // when its file is open.
  virtual void VerifyHeaders() = 0;
  // What reading and writing the files rely on (each file's CheckStructure),
  // checked by every open, verifying or not: 8961 naming the table.
  virtual void CheckStructures() = 0;
  virtual THeaderRepairResult RepairHeaders(TRepairLog& log, bool verify_only) = 0;
  // The open of a table repair: the next first open runs RepairHeaders
  // (logging to log, fixing unless verify_only) after the headers are read
  // and before CheckStructures, so that a header the repair can mend does not
  // keep the table shut. nullptr cancels it.
  void SetOpenHeaderRepair(TRepairLog* log, bool verify_only);
  // What that open found; nullopt when no open ran it since it was asked for.
  std::optional<THeaderRepairResult> TakeOpenHeaderRepairResult();
  // Cuts each open file after its header and definitions, counters reset.
  virtual void ResetHeaders() = 0;
  TTableFileHeader::TImage GetDataHeader() const;
  TTableFileHeader::TImage GetIndexHeader() const;
  TTableFileHeader::TImage GetBlobHeader() const;

  // ----- The files' values (each a forward to its file) -----

  int32_t GetRecordCount() const;
  void SetRecordCount(int32_t count);
  void IncRecordCount();
  void DecRecordCount();
  uint16_t GetFieldCount() const;
  uint16_t GetBlobFieldCount() const;
  uint8_t GetIndexCount() const;
  void SetIndexCount(uint8_t count);
  bool HasNoPrimaryKeyFields() const;
  uint16_t GetRecordSize() const;
  int32_t GetBlobBlockSize() const;
  int32_t GetIndexPageSize() const;
  uint32_t GetLocaleID() const;
  uint16_t GetUserMajorVersion() const;
  uint16_t GetUserMinorVersion() const;
  std::string GetDescription() const;
  // The local date-time of the last data header write.
  double GetLastUpdated() const;
  bool IsEncrypted() const;

  // Position 1..field count; 65535 and 65534 give the system fields.
  const TFieldDesc* GetFieldDescriptor(uint32_t position) const;
  void SetFieldDescriptor(uint32_t position, const TFieldDesc& definition);
  const TFieldDesc* FindFieldDescriptor(uint32_t number) const;
  const TFieldDesc* FindFieldByName(std::string_view name) const;
  int32_t GetFieldNumber(std::string_view name) const;

  const TIndexDesc& GetIndexDefinition(uint8_t slot) const;
  void SetIndexDefinition(uint8_t slot, const TIndexDesc& definition);
  void UpdateIndexDefinition(uint8_t slot, const TIndexDesc& definition);
  int32_t FindIndex(std::string_view name) const;
  void SetPrimaryIndex(const TIndexDesc& definition);
  uint8_t AddIndex(const TIndexDesc& definition);
  void DeleteIndex(uint8_t slot, bool remove);
  int32_t GetIndexRootPage(uint8_t slot) const;
  void SetIndexRootPage(uint8_t slot, int32_t page);
  int32_t GetIndexDataPage(uint8_t slot) const;
  void SetIndexDataPage(uint8_t slot, int32_t page);

  // The table's version (table_version.h): equal at two looks only when
  // nothing of the table can have changed in between, by anyone.
  TTableVersion Version() const;
  // The three change counters; the BLOB counter is 0 without BLOB fields.
  uint32_t GetDataChangeCount() const;
  uint32_t GetIndexChangeCount() const;
  uint32_t GetBlobChangeCount() const;
  // Allocated record slots, index pages and BLOB blocks.
  uint32_t GetPhysicalRecordCount() const;
  uint32_t GetIndexPageCount() const;
  uint32_t GetBlobBlockCount() const;
  // File sizes in bytes; the BLOB size is 0 without BLOB fields.
  int64_t GetDataFileSize();
  int64_t GetIndexFileSize();
  int64_t GetBlobFileSize();

  // The free-list heads (or the next new unit when a list is empty).
  int32_t GetFreeRecord() const;
  void SetFreeRecord(int32_t head);
  int32_t GetFreeIndexPage() const;
  void SetFreeIndexPage(int32_t head);
  int32_t GetFreeBlobBlock() const;
  void SetFreeBlobBlock(int32_t head);

  int32_t GetLastRecordID() const;
  void SetLastRecordID(int32_t record_id);
  int32_t NextRecordID();
  int32_t GetLastAutoInc() const;
  void SetLastAutoInc(int32_t value);
  // The next BLOB stamp.
  int32_t NextHeaderSequence();

  // Cached units, pinned (the files' rules: nullptr / empty when the
  // cursor's change check found the table changed on disk).
  [[nodiscard]] TRecord* GetRecordBuffer(TCursorServices* cursor, uint8_t direction, bool allow_read_ahead,
                                         uint32_t number);
  void ReleaseRecordBuffer(TRecord* record);
  TPinnedPage GetIndexPage(TCursorServices* cursor, uint8_t index, int64_t number);
  TPinnedBlock GetBlobBlock(TCursorServices* cursor, int64_t number);
  // Loose buffer objects of the table's files (a cursor's record and page
  // copies).
  std::unique_ptr<TBuffer> CreateRecordBuffer();
  std::unique_ptr<TBuffer> CreateIndexPage();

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
  // Not below 0.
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

  bool InTransaction() const override { return in_transaction_; }
  bool WrittenSinceOpen() const override { return written_; }
  bool DiskSettledUnderWriteLock() const override;
  void SetWritten() override { written_ = true; }
  void SetModified() override { modified_ = true; }
  bool ForceBufferFlush() const override;
  bool StrictChangeDetection() const override;
  // The password's cipher while the data header says the table is encrypted.
  TCryptoContext* CipherContext() override;
  // The display name when one is set, else the table name.
  std::string TableName() const override;
  std::string DatabaseName() const override;
  void BeforeFileWrite(TEngineFile& file, int64_t offset, int64_t count) override;
  void BeforeFileWrites(TEngineFile& file, const std::vector<std::pair<int64_t, int64_t>>& ranges) override;
  // The data file's next change check carries the companion along.
  void OfferChangeCheckCompanion(TChangeCheckCompanion* companion) override;
  TPackedImageBudget* PackedImageBudget() override { return &packed_image_budget_; }

 protected:
  // Creates the password entry and the three file objects; nothing is
  // opened. display_name, when not empty, stands for the table in messages.
  // read_only asks for a read-only table.
  TDataTable(TTableDirectory& directory, std::string_view table_name, std::string_view display_name,
             bool exclusive, bool temporary, bool read_only);

  // The end of a close that both kinds share: the table no longer open, its
  // lock entry let go, nothing written, read back or parked.
  void MarkClosed() {
    lock_entry_ = nullptr;
    written_ = false;
    open_ = false;
    read_back_ = false;
    parked_ = false;
  }

  // ----- What each kind does its own way -----

  // Close's end once no opener is left: true when the table stays open
  // (kept idle or parked) rather than closing now.
  virtual bool StayOpenUnused(bool discard, bool no_count) = 0;
  // Steps 3-5 of Close, whatever the counts.
  virtual void CloseNow(bool discard) = 0;
  // CreateFiles past the counting of its opener: the files of the definition.
  virtual void MakeFiles(const TTableDefinition& definition) = 0;
  // The lock bytes of the data file (data_file.h says what each covers),
  // one try each: whether it was granted.
  virtual bool LockRecordByte(uint32_t n) = 0;
  virtual bool UnlockRecordByte(uint32_t n) = 0;
  virtual bool UnlockRecordBytes(const std::vector<uint32_t>& numbers) = 0;
  virtual bool LockTableBytes() = 0;
  virtual bool UnlockTableBytes() = 0;
  virtual bool LockTableOverRecordBytes(uint32_t held) = 0;
  virtual bool UnlockTableExceptRecordBytes(const std::vector<uint32_t>& held) = 0;
  virtual bool LockSemaphoreByte(uint32_t n) = 0;
  virtual bool UnlockSemaphoreByte(uint32_t n) = 0;

  // ----- Shared by both kinds -----

  // Rolls back and closes, failures swallowed: the start of each kind's end.
  void EndUse() noexcept;
  [[noreturn]] void RaiseTableError(TErrorCode code) const;
  // A table name cut to the length the table keeps.
  static std::string ShortName(std::string_view name);
  // Sleeps the session's LockWaitTime.
  void WaitBeforeRetry() const;
  // retries + 1 tries of attempt, LockWaitTime apart. -> granted.
  template <class Attempt>
  bool TryWithRetries(Attempt attempt);
  bool HasBlobFields() const;
  bool BlobFileOpen() const;
  // Releases every record, table and semaphore lock and the lock-file
  // brackets; goes on past failures and raises the first.
  void ReleaseAllLocks();
  // Writes what the caches hold (FlushBuffers outside the transaction), in a
  // table-list transaction under the table's write lock so that no reader
  // sees half of it.
  void WriteTransaction(bool release, bool os_flush);
  // Commits a group the table started itself.
  void EndOwnGroup();
  // At the end of a write bracket: commits the table's own group when its
  // last flush went through, else puts the files back and drops the caches.
  void FinishOwnGroup();
  void MarkRecordLocked(uint32_t n, bool locked);
  void MarkRecordKept(uint32_t n, bool kept);
  // Inside a transaction, past the threshold: tries to take the table lock
  // range over the record locks held and kept.
  void TryRecordLocksUnderTableRange();
  // At the end of the transaction: gives the table lock range back except
  // the bytes of the records still held, and forgets the kept records.
  void ReleaseTableRangeOfRecordLocks();

  TTableDirectory* directory_;
  uint16_t opener_count_ = 0;
  uint16_t statement_count_ = 0;
  std::string table_name_;
  std::string display_name_;
  bool open_ = false;
  bool keep_files_open_ = false;
  // Kept idle: the next open reads the headers back.
  bool read_back_ = false;
  bool keep_warm_ = false;
  bool parked_ = false;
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
  bool records_under_table_range_ = false;
  // Held and kept record locks at which the transaction next tries to take
  // the table lock range; doubled after a refusal, so that a busy table costs
  // few tries.
  uint32_t next_table_range_try_ = kRecordLocksBeforeTableRange;
  TRecordsBitmap semaphores_;
  // Before the files: their packed images hold its blocks until they go.
  TPackedImageBudget packed_image_budget_;
  std::unique_ptr<TDataFile> data_file_;
  std::unique_ptr<TIndexFile> index_file_;
  std::unique_ptr<TBlobFile> blob_file_;
  bool skip_index_verification_ = false;
  TRepairLog* open_repair_log_ = nullptr;
  bool open_repair_verify_only_ = true;
  std::optional<THeaderRepairResult> open_repair_result_;
  // The repair's open made the index file afresh: its indexes are empty.
  bool index_file_made_for_repair_ = false;
  bool in_transaction_ = false;
  bool modified_ = false;
  bool written_ = false;
  std::unique_ptr<TDataPassword> password_;
  TCommitJournal* journal_ = nullptr;
  TDeferredTextKeys* deferred_text_keys_ = nullptr;
  TDeferredIndexKeys* deferred_index_keys_ = nullptr;
  uint32_t deferred_indexes_ = 0;
  uint32_t transaction_appends_ = 0;
  std::unique_ptr<TCommitJournal> own_journal_;
  bool write_lock_held_for_journal_ = false;
  // The last flush of the table's own group wrote everything it had.
  bool group_complete_ = true;
  // WriteLock calls not yet matched by WriteUnlock: the edit in progress.
  uint32_t write_brackets_ = 0;
  // The edit's write lock was taken and the change check ran under it.
  bool write_lock_checked_ = false;
  // Read runs open on the table (BeginReadRun).
  uint32_t read_runs_ = 0;
  // Statements reading the table (BeginStatementReads), and when the read
  // lock was last taken (steady clock, nanoseconds).
  uint32_t statement_reads_ = 0;
  int64_t read_locked_at_ = 0;
  // What Version was last taken at, and its value; 0 takes a new value at
  // the next look whatever the basis says.
  struct TVersionBasis {
    uint32_t data_changes = 0;
    uint32_t index_changes = 0;
    uint32_t blob_changes = 0;
    uint64_t last_update = 0;  // the data header's stamp, as stored
    bool operator==(const TVersionBasis&) const = default;
  };
  TVersionBasis VersionBasis() const;
  // Makes the next look take a new version.
  void MoveVersion() { version_ = 0; }
  mutable TVersionBasis version_basis_;
  mutable uint64_t version_ = 0;
};

}  // namespace vorlek
