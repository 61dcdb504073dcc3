#include "engine/core/data_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "engine/core/blob_file.h"
#include "engine/core/commit_journal.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_password.h"
#include "engine/core/first_failure.h"
#include "engine/core/index_file.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// The source of TDataTable::Version's values, shared by every table of the
// process: 64 bits never come round.
uint64_t NextVersionValue() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

inline constexpr size_t kMaxTableNameLength = 255;

// How long a statement keeps a read lock its operations gave back: long
// enough for a short statement's few operations, short against what a
// writer waits for before it gives up.
constexpr int64_t kStatementReadLingerNanoseconds = 1'000'000;

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ShortString(std::string_view text) {
  return std::string(text.substr(0, std::min(text.size(), kMaxTableNameLength)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

TDataTable::TDataTable(TTableDirectory& directory, std::string_view table_name, std::string_view display_name,
                       bool exclusive, bool temporary, bool read_only)
    : directory_(&directory),
      table_name_(ShortString(table_name)),
      display_name_(ShortString(display_name)),
      exclusive_(exclusive),
      read_only_(read_only),
      read_only_asked_(read_only),
      temporary_(temporary),
      data_file_(std::make_unique<TDataFile>(*this, *this)),
      index_file_(std::make_unique<TIndexFile>(*this)),
      blob_file_(std::make_unique<TBlobFile>(*this)),
      password_(std::make_unique<TDataPassword>(directory.Session())) {
  // The lock bitmaps start empty and take their size with the first lock
  // they hold: a table that never locks a record or takes a semaphore, as a
  // statement's answer, never allocates them.
  index_file_->SetFieldLookup([this](uint16_t number) { return data_file_->FieldDescByNumber(number); });
}

TDataTable::~TDataTable() = default;

void TDataTable::EndUse() noexcept {
  try {
    Rollback();
  } catch (...) {
  }
  try {
    CloseNow(true);
  } catch (...) {
  }
}

void TDataTable::Close(bool discard, bool no_count) {
  if (!open_) return;
  if (!no_count && opener_count_ > 0) --opener_count_;
  if (in_transaction_) return;
  if (directory_->KeepTablesOpen() && !no_count && !exclusive_) return;
  if (opener_count_ > 0) return;
  if (StayOpenUnused(discard, no_count)) return;
  CloseNow(discard);
}

void TDataTable::ReleaseAllLocks() {
  TFirstFailure failure;
  failure.Run([&] { UnlockAllRecords(true); });
  failure.Run([&] { UnlockAllRecords(false); });
  UnlockAllSemaphores();
  failure.Run([&] { ReadUnlock(); });
  failure.Run([&] { WriteUnlock(); });
  // The shared file keeps its ranges for the other users of the process
  // until they are unlocked; what could not be released is forgotten here.
  if (record_lock_count_ != 0) record_locks_.ClearAll();
  if (kept_record_lock_count_ != 0) kept_record_locks_.ClearAll();
  records_under_table_range_ = false;
  record_lock_count_ = 0;
  kept_record_lock_count_ = 0;
  table_locked_ = false;
  table_lock_kept_ = false;
  failure.Rethrow();
}

void TDataTable::CreateFiles(const TTableDefinition& definition) {
  if (open_ && opener_count_ == 0 && !in_transaction_) CloseNow(true);
  if (open_) RaiseTableError(VORLEK_OSEACCES);

  ++opener_count_;
  open_ = true;
  MakeFiles(definition);
}

// ---------------------------------------------------------------------------
// Record, table and semaphore locks
// ---------------------------------------------------------------------------

void TDataTable::WaitBeforeRetry() const {
  std::this_thread::sleep_for(std::chrono::milliseconds(Session().LockWaitTime()));
}

template <class Attempt>
bool TDataTable::TryWithRetries(Attempt attempt) {
  const uint32_t retries = Session().LockRetryCount();
  uint32_t failures = 0;
  while (!attempt()) {
    if (++failures > retries) return false;
    WaitBeforeRetry();
  }
  return true;
}

void TDataTable::MarkRecordLocked(uint32_t n, bool locked) {
  if (record_locks_.GetBit(n) == locked) return;
  if (locked) {
    if (n > record_locks_.Size())
      record_locks_.SetSize(std::max({n, record_locks_.Size() * 2, kInitialRecordLockBitmapSize}));
    record_locks_.SetBit(n);
    ++record_lock_count_;
  } else {
    record_locks_.ClearBit(n);
    --record_lock_count_;
  }
}

void TDataTable::MarkRecordKept(uint32_t n, bool kept) {
  if (kept_record_locks_.GetBit(n) == kept) return;
  if (kept) {
    if (n > kept_record_locks_.Size())
      kept_record_locks_.SetSize(std::max({n, kept_record_locks_.Size() * 2, kInitialRecordLockBitmapSize}));
    kept_record_locks_.SetBit(n);
    ++kept_record_lock_count_;
  } else {
    kept_record_locks_.ClearBit(n);
    --kept_record_lock_count_;
  }
}

bool TDataTable::LockRecord(uint32_t n) {
  // The table lock covers every record byte.
  if (table_locked_ || table_lock_kept_) return false;
  if (n == 0 || n > Engine().MaxRecords() || IsRecordLocked(n)) RaiseTableError(VORLEK_RECLOCKFAILED);
  bool changed = false;
  if (!IsRecordLockKept(n)) {
    // The record is locked under the table's read lock (the caller's, or
    // one taken here), so that the change check belongs to the lock and the
    // caller reads the record as stored once it holds it. Waiting for the
    // record must not hold that lock, whatever the change detection: the
    // user who holds the record needs the write lock, which waits for every
    // reader, to finish the work it holds the record for.
    changed = ReadLock();
    const uint32_t retries = Session().LockRetryCount();
    uint32_t failures = 0;
    // Under the table lock range the record's byte is held already.
    while (!records_under_table_range_ && !LockRecordByte(n)) {
      ReadUnlock();
      if (++failures > retries) RaiseTableError(VORLEK_RECLOCKFAILED);
      WaitBeforeRetry();
      changed = ReadLock() || changed;
    }
  }
  MarkRecordLocked(n, true);
  MarkRecordKept(n, false);
  if (in_transaction_ && !records_under_table_range_ &&
      record_lock_count_ + kept_record_lock_count_ >= next_table_range_try_)
    TryRecordLocksUnderTableRange();
  return changed;
}

void TDataTable::ExpectRecordLocks(uint32_t count) {
  if (!in_transaction_ || records_under_table_range_ || table_locked_ || table_lock_kept_) return;
  const uint64_t held = uint64_t{record_lock_count_} + kept_record_lock_count_;
  if (held + count < next_table_range_try_) return;
  // A refusal doubles from the locks held now, which may be few: the run's
  // own locks take the next try no sooner than they would have.
  const uint32_t next_try = next_table_range_try_;
  TryRecordLocksUnderTableRange();
  if (!records_under_table_range_) next_table_range_try_ = std::max(next_try, next_table_range_try_);
}

void TDataTable::TryRecordLocksUnderTableRange() {
  const uint32_t held = record_lock_count_ + kept_record_lock_count_;
  // The system merges the range with this table's own record locks; it
  // refuses while another process holds a byte of it, and the held ranges'
  // count shows whether another user of this process does.
  if (LockTableOverRecordBytes(held)) {
    records_under_table_range_ = true;
  } else {
    next_table_range_try_ = held > UINT32_MAX / 2 ? UINT32_MAX : held * 2;
  }
}

void TDataTable::ReleaseTableRangeOfRecordLocks() {
  std::vector<uint32_t> held;
  held.reserve(record_lock_count_);
  for (uint32_t n = 0; record_locks_.FindNext(n);) held.push_back(n);
  // Forgotten whatever the outcome: a range the system did not give back
  // stays with the file, as any lock that cannot be released.
  records_under_table_range_ = false;
  next_table_range_try_ = kRecordLocksBeforeTableRange;
  kept_record_locks_.ClearAll();
  kept_record_lock_count_ = 0;
  if (!UnlockTableExceptRecordBytes(held)) RaiseTableError(VORLEK_UNLOCKFAILED);
}

void TDataTable::UnlockRecord(uint32_t n) {
  if (table_locked_ || table_lock_kept_) return;
  if (n == 0 || (!IsRecordLocked(n) && !IsRecordLockKept(n))) RaiseTableError(VORLEK_UNLOCKFAILED);
  if (!in_transaction_) {
    if (records_under_table_range_) {
      // The record's byte went with the range unless the record is held.
      ReleaseTableRangeOfRecordLocks();
      if (!IsRecordLocked(n)) return;
    }
    if (!UnlockRecordByte(n)) RaiseTableError(VORLEK_UNLOCKFAILED);
    MarkRecordKept(n, false);
  } else {
    // Another user must not change the record before the transaction that
    // changed it ends.
    MarkRecordKept(n, true);
  }
  MarkRecordLocked(n, false);
}

void TDataTable::UnlockAllRecords(bool kept_only) {
  // Once the transaction ended, the range goes: each record lock the
  // transaction kept goes with it, each one still held stays on its own.
  if (records_under_table_range_ && !in_transaction_) ReleaseTableRangeOfRecordLocks();
  const TRecordsBitmap& records = kept_only ? kept_record_locks_ : record_locks_;
  // The bitmaps keep the size the largest record number once locked gave
  // them (a shared table's bulk append locks every record it adds): with no
  // record in the set there is nothing to look for.
  const uint32_t in_set = kept_only ? kept_record_lock_count_ : record_lock_count_;
  if (in_set == 0) {
    if (kept_only ? table_lock_kept_ : table_locked_) UnlockTable();
    return;
  }
  // UnlockRecord clears the record it releases (or leaves it kept), so the
  // walk goes on from it.
  if (!in_transaction_ && !table_locked_ && !table_lock_kept_) {
    // Released together: the system keeps a file's locks in a list it walks
    // on every call, so one call per record made a commit cost the square of
    // its records.
    std::vector<uint32_t> numbers;
    for (uint32_t n = 0; records.FindNext(n);) numbers.push_back(n);
    if (!numbers.empty()) {
      if (!UnlockRecordBytes(numbers)) RaiseTableError(VORLEK_UNLOCKFAILED);
      for (uint32_t n : numbers) {
        MarkRecordKept(n, false);
        MarkRecordLocked(n, false);
      }
    }
  } else if (kept_only && in_transaction_) {
    // A commit that keeps the transaction open: a kept record stays kept,
    // and only those also locked lose the lock. The kept set grows with the
    // transaction and is walked at every such commit, so the walk takes the
    // records of both sets alone.
    if (!table_locked_ && !table_lock_kept_)
      for (uint32_t n = 0; records.FindNextInBoth(record_locks_, n);) UnlockRecord(n);
  } else {
    uint32_t n = 0;
    while (records.FindNext(n)) UnlockRecord(n);
  }
  if (kept_only ? table_lock_kept_ : table_locked_) UnlockTable();
}

bool TDataTable::LockTable() {
  if (table_locked_ || record_lock_count_ > 0 || kept_record_lock_count_ > 0) RaiseTableError(VORLEK_LOCKED);
  bool changed = false;
  if (!table_lock_kept_) {
    if (!TryWithRetries([this] { return LockTableBytes(); })) RaiseTableError(VORLEK_LOCKED);
    // Nobody can change the table while it is locked; whether somebody did
    // before is seen now, unless a lock-file lock of this table already
    // checked it.
    if (lock_entry_ != nullptr && lock_entry_->Held() == 0) changed = CheckForChanges();
  }
  table_locked_ = true;
  return changed;
}

void TDataTable::UnlockTable() {
  if (!table_locked_ && !table_lock_kept_) RaiseTableError(VORLEK_UNLOCKFAILED);
  if (!in_transaction_) {
    if (!UnlockTableBytes()) RaiseTableError(VORLEK_UNLOCKFAILED);
    table_lock_kept_ = false;
  } else {
    table_lock_kept_ = true;
  }
  table_locked_ = false;
}

bool TDataTable::IsSemaphoreLocked(int32_t n) const {
  return n >= 1 && n <= kMaxSemaphore && semaphores_.GetBit(static_cast<uint32_t>(n));
}

bool TDataTable::LockSemaphore(int32_t n) {
  if (n < 1 || n > kMaxSemaphore) return false;
  const auto semaphore = static_cast<uint32_t>(n);
  // The byte is this table's already: trying it again could only fail.
  if (semaphores_.GetBit(semaphore)) return false;
  if (!TryWithRetries([&] { return LockSemaphoreByte(semaphore); })) return false;
  if (semaphores_.Size() == 0) semaphores_.SetSize(static_cast<uint32_t>(kMaxSemaphore));
  semaphores_.SetBit(semaphore);
  return true;
}

bool TDataTable::UnlockSemaphore(int32_t n) {
  if (n < 1 || n > kMaxSemaphore) return false;
  const auto semaphore = static_cast<uint32_t>(n);
  // Locks belong to the shared file, not to this table: a semaphore another
  // session of the process holds must not be released from here.
  if (!semaphores_.GetBit(semaphore)) return false;
  if (!UnlockSemaphoreByte(semaphore)) return false;
  semaphores_.ClearBit(semaphore);
  return true;
}

void TDataTable::UnlockAllSemaphores() {
  uint32_t n = 0;
  while (semaphores_.FindNext(n)) {
    if (!UnlockSemaphore(static_cast<int32_t>(n))) semaphores_.ClearBit(n);
  }
}

bool TDataTable::ReadLock() {
  if (lock_entry_ == nullptr || table_locked_) return false;
  // A transaction's lock keeps every other writer out of the table until it
  // ends (the table-list transaction's byte makes the entry's read lock a
  // no-op already): there is nothing for a read lock to keep out.
  if (in_transaction_) return false;
  if (!lock_entry_->ReadLock()) return false;
  read_locked_at_ = SteadyNanoseconds();
  try {
    return CheckForChanges();
  } catch (...) {
    lock_entry_->ReadUnlock();
    throw;
  }
}

void TDataTable::ReadUnlock() {
  if (lock_entry_ != nullptr && !table_locked_) lock_entry_->ReadUnlock();
}

void TDataTable::EndStatementReads() {
  if (statement_reads_ == 0 || --statement_reads_ > 0 || InReadRun()) return;
  ReadUnlock();
}

void TDataTable::LetLingeringReadLockGo() {
  if (statement_reads_ > 0 && !InReadRun()) ReadUnlock();
}

bool TDataTable::ReadLockLingers() const {
  if (statement_reads_ == 0 || lock_entry_ == nullptr || table_locked_ ||
      (lock_entry_->Held() & kTableReadLockHeld) == 0)
    return false;
  return SteadyNanoseconds() - read_locked_at_ < kStatementReadLingerNanoseconds;
}

bool TDataTable::WriteLock() {
  // Counted whether or not a lock is taken (the table lock stands for it):
  // the bracket is one edit, whose writes are one group.
  ++write_brackets_;
  if (lock_entry_ == nullptr || table_locked_) return false;
  LetLingeringReadLockGo();
  // Inside a transaction an edit changes the caches only: nothing reaches the
  // files before the commit, which takes the write lock for its writes, and
  // the transaction's own lock keeps every other writer out. A reader meets
  // the files as they were before the transaction whenever it reads, so the
  // edit keeps nobody out (and makes no lock call).
  if (in_transaction_) return false;
  // Outside a transaction the write also takes the table's transaction byte,
  // so that it waits for every transaction that holds the table.
  try {
    if (!lock_entry_->WriteLock(!in_transaction_)) return false;
  } catch (...) {
    --write_brackets_;
    throw;
  }
  try {
    const bool changed = CheckForChanges();
    write_lock_checked_ = true;
    return changed;
  } catch (...) {
    --write_brackets_;
    lock_entry_->WriteUnlock(!in_transaction_);
    throw;
  }
}

bool TDataTable::DiskSettledUnderWriteLock() const {
  return write_lock_checked_ && lock_entry_ != nullptr && (lock_entry_->Held() & kTableWriteLockHeld) != 0;
}

void TDataTable::WriteUnlock() {
  TFirstFailure failure;
  const bool ends_bracket = write_brackets_ > 0 && --write_brackets_ == 0;
  // An edit's group ends while its write lock still keeps every reader out:
  // nobody may see what a kill could still undo.
  if (ends_bracket && !in_transaction_ && own_journal_ && journal_ == own_journal_.get())
    failure.Run([&] { FinishOwnGroup(); });
  write_lock_checked_ = false;
  if (lock_entry_ != nullptr) failure.Run([&] { lock_entry_->WriteUnlock(!in_transaction_); });
  failure.Rethrow();
}

void TDataTable::OfferChangeCheckCompanion(TChangeCheckCompanion* companion) {
  if (data_file_ != nullptr) data_file_->SetChangeCheckCompanion(companion);
}

// ---------------------------------------------------------------------------
// Transactions and flushing
// ---------------------------------------------------------------------------

void TDataTable::StartTransaction() {
  if (read_only_ || in_transaction_) return;
  // An exclusive table writes without brackets; what it buffered before
  // must not become part of the transaction.
  if (exclusive_) FlushBuffers(false, false, false, false, false);
  LetLingeringReadLockGo();
  if (lock_entry_ != nullptr) {
    if (directory_->TableListTransaction()) {
      if (lock_entry_->TransLock()) CheckForChanges();
    } else {
      // The directory holds the whole transaction area, this table's byte
      // among it.
      CheckForChanges();
    }
  }
  next_table_range_try_ = kRecordLocksBeforeTableRange;
  transaction_appends_ = 0;
  in_transaction_ = true;
}

void TDataTable::WriteTransaction(bool release, bool os_flush) {
  const bool was_in_transaction = in_transaction_;
  in_transaction_ = false;
  try {
    if (lock_entry_ != nullptr && directory_->TableListTransaction()) {
      // The transaction byte keeps other writers out, not readers: the write
      // lock (the transaction byte is held already) keeps a reader from
      // seeing half of the commit.
      lock_entry_->WriteUnlock(false);
      lock_entry_->WriteLock(false);
      try {
        FlushBuffers(release, false, os_flush, false, false);
      } catch (...) {
        lock_entry_->WriteUnlock(false);
        throw;
      }
      if (journal_ != nullptr && journal_ != own_journal_.get())
        write_lock_held_for_journal_ = true;
      else
        lock_entry_->WriteUnlock(false);
    } else {
      FlushBuffers(release, false, os_flush, false, false);
    }
  } catch (...) {
    in_transaction_ = was_in_transaction;
    throw;
  }
  in_transaction_ = was_in_transaction;
}

void TDataTable::LoadDeferredTextKeys() {
  TDeferredTextKeys* holder = deferred_text_keys_;
  deferred_text_keys_ = nullptr;
  if (holder != nullptr) holder->LoadDeferredTextKeys();
}

void TDataTable::LoadDeferredIndexKeys() {
  TDeferredIndexKeys* holder = deferred_index_keys_;
  SetDeferredIndexKeys(nullptr);
  if (holder != nullptr) holder->LoadDeferredIndexKeys();
}

void TDataTable::Commit(bool os_flush, bool end) {
  if (read_only_ || !in_transaction_) return;
  // The transaction's collected keys go in before anything is written.
  LoadDeferredIndexKeys();
  LoadDeferredTextKeys();
  transaction_appends_ = 0;
  WriteTransaction(end, os_flush);
  if (end) {
    in_transaction_ = false;
    if (lock_entry_ != nullptr && directory_->TableListTransaction()) lock_entry_->TransUnlock();
  }
  // At the end of the transaction the kept locks go; without end they are
  // kept again.
  UnlockAllRecords(true);
}

void TDataTable::Rollback() {
  if (read_only_ || !in_transaction_) return;
  in_transaction_ = false;
  // Whatever noted the transaction's states must not take the ones after
  // the rollback for them.
  MoveVersion();
  if (TDeferredTextKeys* holder = std::exchange(deferred_text_keys_, nullptr)) holder->DropDeferredTextKeys();
  if (TDeferredIndexKeys* holder = std::exchange(deferred_index_keys_, nullptr)) holder->DropDeferredIndexKeys();
  deferred_indexes_ = 0;
  transaction_appends_ = 0;
  TFirstFailure failure;
  failure.Run([&] { DiscardBuffers(true, true, false); });
  failure.Run([&] { UnlockAllRecords(true); });
  if (lock_entry_ != nullptr && directory_->TableListTransaction())
    failure.Run([&] { lock_entry_->TransUnlock(); });
  failure.Rethrow();
}

void TDataTable::FinishOwnGroup() {
  if (group_complete_) {
    EndOwnGroup();
    return;
  }
  // The last flush failed: the files go back to where the group began, and
  // the caches forget what never reached them whole.
  journal_ = nullptr;
  std::unique_ptr<TCommitJournal> journal = std::move(own_journal_);
  journal->RollBack();
  DiscardBuffers(false, true, false);
}

void TDataTable::EndOwnGroup() {
  if (!own_journal_ || journal_ != own_journal_.get()) return;
  own_journal_->Commit();
  own_journal_.reset();
  journal_ = nullptr;
}

void TDataTable::JoinJournal(TCommitJournal* journal) {
  if (journal != nullptr) {
    // What an earlier flush left unfinished ends before the commit begins.
    EndOwnGroup();
    journal_ = journal;
    return;
  }
  if (journal_ != own_journal_.get()) journal_ = nullptr;
  if (write_lock_held_for_journal_) {
    write_lock_held_for_journal_ = false;
    if (lock_entry_ != nullptr) lock_entry_->WriteUnlock(false);
  }
}

void TDataTable::BeforeFileWrite(TEngineFile& file, int64_t offset, int64_t count) {
  if (journal_ != nullptr) journal_->BeforeWrite(file, offset, count);
}

void TDataTable::BeforeFileWrites(TEngineFile& file, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  if (journal_ != nullptr) journal_->CoverWrites(file, ranges);
}

// ---------------------------------------------------------------------------
// Passwords and encryption
// ---------------------------------------------------------------------------

bool TDataTable::RequestPassword() { return Session().DoPassword(); }

void TDataTable::CheckPassword(const TPasswordCheck& check) {
  for (;;) {
    if (TDataPassword* password = Session().FindPasswordByDigest(check.data())) {
      password_->Assign(*password);
      return;
    }
    if (!RequestPassword()) RaiseTableError(VORLEK_NOTSUFFTABLERIGHTS);
  }
}

TPasswordCheck TDataTable::GetPasswordDigest(std::string_view password) {
  for (;;) {
    if (TDataPassword* known = Session().FindPassword(password)) {
      password_->Assign(*known);
      return known->EncryptedDigest();
    }
    if (!RequestPassword()) RaiseTableError(VORLEK_NOTSUFFTABLERIGHTS);
  }
}

void TDataTable::EncryptBuffer(uint8_t* buffer, uint32_t length) {
  if (TCryptoContext* context = password_->CryptoContext()) Engine().EncryptBuffer(*context, buffer, length);
}

void TDataTable::DecryptBuffer(uint8_t* buffer, uint32_t length) {
  if (TCryptoContext* context = password_->CryptoContext()) Engine().DecryptBuffer(*context, buffer, length);
}

const std::string& TDataTable::GetPassword() const { return password_->Password(); }

void TDataTable::SetTableInfo(uint32_t locale_id, uint16_t user_major_version, int32_t last_autoinc,
                              int32_t blob_block_size, int32_t index_page_size, std::string_view description,
                              std::string_view password, bool encrypted, uint16_t user_minor_version) {
  TDataFileInfo info;
  info.locale_id = locale_id;
  info.user_major_version = user_major_version;
  info.user_minor_version = user_minor_version;
  info.encrypted = encrypted;
  if (encrypted) info.password_check = GetPasswordDigest(password);
  info.description = std::string(description);
  info.index_page_size = index_page_size;
  info.blob_block_size = blob_block_size;
  info.last_autoinc = last_autoinc;
  data_file_->SetTableInfo(info);
}

TCryptoContext* TDataTable::CipherContext() {
  if (!data_file_->Encrypted()) return nullptr;
  return password_->CryptoContext();
}

// ---------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------

void TDataTable::SetOpenHeaderRepair(TRepairLog* log, bool verify_only) {
  open_repair_log_ = log;
  open_repair_verify_only_ = verify_only;
  open_repair_result_.reset();
}

std::optional<THeaderRepairResult> TDataTable::TakeOpenHeaderRepairResult() {
  open_repair_log_ = nullptr;
  auto result = open_repair_result_;
  open_repair_result_.reset();
  return result;
}

TTableFileHeader::TImage TDataTable::GetDataHeader() const { return data_file_->Header().Image(); }
TTableFileHeader::TImage TDataTable::GetIndexHeader() const { return index_file_->Header().Image(); }
TTableFileHeader::TImage TDataTable::GetBlobHeader() const { return blob_file_->Header().Image(); }

// ---------------------------------------------------------------------------
// The files' values
// ---------------------------------------------------------------------------

int32_t TDataTable::GetRecordCount() const { return data_file_->RecordCount(); }
void TDataTable::SetRecordCount(int32_t count) { data_file_->SetRecordCount(count); }
void TDataTable::IncRecordCount() { data_file_->IncRecordCount(); }
void TDataTable::DecRecordCount() { data_file_->DecRecordCount(); }
uint16_t TDataTable::GetFieldCount() const { return data_file_->FieldCount(); }
uint16_t TDataTable::GetBlobFieldCount() const { return data_file_->BlobFieldCount(); }
uint8_t TDataTable::GetIndexCount() const { return index_file_->SecondaryCount(); }
void TDataTable::SetIndexCount(uint8_t count) { index_file_->SetSecondaryCount(count); }
bool TDataTable::HasNoPrimaryKeyFields() const { return index_file_->HasNoPrimaryKeyFields(); }
uint16_t TDataTable::GetRecordSize() const { return data_file_->RecordSize(); }
int32_t TDataTable::GetBlobBlockSize() const { return data_file_->BlobBlockSize(); }
int32_t TDataTable::GetIndexPageSize() const { return data_file_->IndexPageSize(); }
uint32_t TDataTable::GetLocaleID() const { return data_file_->LocaleID(); }
uint16_t TDataTable::GetUserMajorVersion() const { return data_file_->UserMajorVersion(); }
uint16_t TDataTable::GetUserMinorVersion() const { return data_file_->UserMinorVersion(); }
std::string TDataTable::GetDescription() const { return data_file_->Description(); }
double TDataTable::GetLastUpdated() const { return data_file_->LastUpdate(); }
bool TDataTable::IsEncrypted() const { return data_file_->Encrypted(); }

const TFieldDesc* TDataTable::GetFieldDescriptor(uint32_t position) const {
  return data_file_->FieldDescByPosition(position);
}
void TDataTable::SetFieldDescriptor(uint32_t position, const TFieldDesc& definition) {
  data_file_->SetFieldDefinitionText(position, definition);
}
const TFieldDesc* TDataTable::FindFieldDescriptor(uint32_t number) const {
  return data_file_->FieldDescByNumber(number);
}
const TFieldDesc* TDataTable::FindFieldByName(std::string_view name) const {
  return data_file_->FieldDescByName(name);
}
int32_t TDataTable::GetFieldNumber(std::string_view name) const { return data_file_->FieldNumberByName(name); }

const TIndexDesc& TDataTable::GetIndexDefinition(uint8_t slot) const { return index_file_->IndexDescriptor(slot); }
void TDataTable::SetIndexDefinition(uint8_t slot, const TIndexDesc& definition) {
  index_file_->SetIndexDefinition(slot, definition);
}
void TDataTable::UpdateIndexDefinition(uint8_t slot, const TIndexDesc& definition) {
  index_file_->UpdateIndexDefinition(slot, definition);
}
int32_t TDataTable::FindIndex(std::string_view name) const { return index_file_->FindIndex(name); }
void TDataTable::SetPrimaryIndex(const TIndexDesc& definition) { index_file_->SetPrimaryIndex(definition); }
uint8_t TDataTable::AddIndex(const TIndexDesc& definition) { return index_file_->AddIndex(definition); }
void TDataTable::DeleteIndex(uint8_t slot, bool remove) { index_file_->DeleteIndex(slot, remove); }
int32_t TDataTable::GetIndexRootPage(uint8_t slot) const { return index_file_->RootPage(slot); }
void TDataTable::SetIndexRootPage(uint8_t slot, int32_t page) { index_file_->SetRootPage(slot, page); }
int32_t TDataTable::GetIndexDataPage(uint8_t slot) const { return index_file_->DataPage(slot); }
void TDataTable::SetIndexDataPage(uint8_t slot, int32_t page) { index_file_->SetDataPage(slot, page); }

TDataTable::TVersionBasis TDataTable::VersionBasis() const {
  TVersionBasis basis;
  basis.data_changes = GetDataChangeCount();
  basis.index_changes = GetIndexChangeCount();
  basis.blob_changes = GetBlobChangeCount();
  std::memcpy(&basis.last_update, data_file_->Header().Image().data() + kDataHeaderLastUpdateOffset,
              sizeof(basis.last_update));
  return basis;
}

TTableVersion TDataTable::Version() const {
  const TVersionBasis basis = VersionBasis();
  if (version_ == 0 || basis != version_basis_) {
    version_basis_ = basis;
    version_ = NextVersionValue();
  }
  return TTableVersion(version_);
}

// The headers asked straight, without a virtual call each: a cursor takes
// the version's basis at every row it steps over.
uint32_t TDataTable::GetDataChangeCount() const { return data_file_->Header().ChangeCounter(); }
uint32_t TDataTable::GetIndexChangeCount() const { return index_file_->Header().ChangeCounter(); }
uint32_t TDataTable::GetBlobChangeCount() const {
  return HasBlobFields() ? blob_file_->Header().ChangeCounter() : 0;
}
uint32_t TDataTable::GetPhysicalRecordCount() const { return data_file_->BufferCount(); }
uint32_t TDataTable::GetIndexPageCount() const {
  index_file_->ClaimUnitsOnDisk();
  return index_file_->AllocatedPages();
}
uint32_t TDataTable::GetBlobBlockCount() const { return HasBlobFields() ? blob_file_->AllocatedBlocks() : 0; }
int64_t TDataTable::GetDataFileSize() { return data_file_->GetSize(); }
int64_t TDataTable::GetIndexFileSize() { return index_file_->GetSize(); }
int64_t TDataTable::GetBlobFileSize() { return BlobFileOpen() ? blob_file_->GetSize() : 0; }

int32_t TDataTable::GetFreeRecord() const { return data_file_->FreeRecord(); }
void TDataTable::SetFreeRecord(int32_t head) { data_file_->SetFreeRecord(head); }
int32_t TDataTable::GetFreeIndexPage() const {
  index_file_->ClaimUnitsOnDisk();
  return index_file_->FreePageHead();
}
void TDataTable::SetFreeIndexPage(int32_t head) { index_file_->SetFreePageHead(head); }
int32_t TDataTable::GetFreeBlobBlock() const { return blob_file_->FreeBlockHead(); }
void TDataTable::SetFreeBlobBlock(int32_t head) { blob_file_->SetFreeBlockHead(head); }

int32_t TDataTable::GetLastRecordID() const { return data_file_->LastRecordID(); }
void TDataTable::SetLastRecordID(int32_t record_id) { data_file_->SetLastRecordID(record_id); }
int32_t TDataTable::NextRecordID() { return data_file_->NextRecordID(); }
int32_t TDataTable::GetLastAutoInc() const { return data_file_->LastAutoInc(); }
void TDataTable::SetLastAutoInc(int32_t value) { data_file_->SetLastAutoInc(value); }
int32_t TDataTable::NextHeaderSequence() { return data_file_->NextBlobStamp(); }

TRecord* TDataTable::GetRecordBuffer(TCursorServices* cursor, uint8_t direction, bool allow_read_ahead,
                                     uint32_t number) {
  return data_file_->GetRecord(cursor, direction, allow_read_ahead, number);
}
void TDataTable::ReleaseRecordBuffer(TRecord* record) { data_file_->ReleaseBuffer(record); }
TPinnedPage TDataTable::GetIndexPage(TCursorServices* cursor, uint8_t index, int64_t number) {
  LoadDeferredKeysOf(index);
  return index_file_->GetPage(cursor, index, number);
}
TPinnedBlock TDataTable::GetBlobBlock(TCursorServices* cursor, int64_t number) {
  return blob_file_->GetBlock(cursor, number);
}
std::unique_ptr<TBuffer> TDataTable::CreateRecordBuffer() { return data_file_->CreateBuffer(); }
std::unique_ptr<TBuffer> TDataTable::CreateIndexPage() { return index_file_->CreateBuffer(); }

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

TDataSession& TDataTable::Session() const { return directory_->Session(); }

void TDataTable::SetDisplayName(std::string_view name) { display_name_ = ShortString(name); }

std::string TDataTable::ShortName(std::string_view name) { return ShortString(name); }

void TDataTable::IncStatementCount() { ++statement_count_; }

void TDataTable::DecStatementCount() {
  if (statement_count_ > 0) --statement_count_;
}

int32_t TDataTable::LockID() const { return lock_entry_ != nullptr ? lock_entry_->LockID() : 0; }

bool TDataTable::HasBlobFields() const { return data_file_->BlobFieldCount() > 0; }

bool TDataTable::BlobFileOpen() const { return HasBlobFields() && blob_file_->IsOpen; }

bool TDataTable::ForceBufferFlush() const { return Session().ForceBufferFlush(); }
bool TDataTable::StrictChangeDetection() const { return Session().StrictChangeDetection(); }

std::string TDataTable::TableName() const { return display_name_.empty() ? table_name_ : display_name_; }
std::string TDataTable::DatabaseName() const { return directory_->GetDisplayName(); }

void TDataTable::RaiseTableError(TErrorCode code) const {
  const std::string database = DatabaseName();
  const std::string table = TableName();
  Engine().RaiseError(code, {.database = database, .table = table});
}

}  // namespace vorlek
