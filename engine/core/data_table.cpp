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

std::string ShortString(std::string_view text) {
  return std::string(text.substr(0, std::min(text.size(), kMaxTableNameLength)));
}

bool SameDirectoryPath(std::string_view a, std::string_view b) {
  return CompareNames(IncludeTrailingBackslash(NormalizePathDelimiters(a)),
                      IncludeTrailingBackslash(NormalizePathDelimiters(b))) == 0;
}

// Runs every step even when one raises; the first failure passes on.
class TFirstFailure {
 public:
  template <class Step>
  void Run(Step step) {
    try {
      step();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }
  void Rethrow() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
};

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

TDataTable::~TDataTable() {
  try {
    Rollback();
  } catch (...) {
  }
  try {
    CloseNow(true);
  } catch (...) {
  }
  CloseFiles();
  open_ = false;
}

void TDataTable::Open(bool no_count, bool verify) {
  // A header repair asked for belongs to this open only.
  TRepairLog* const repair_log = std::exchange(open_repair_log_, nullptr);
  if (!no_count) ++opener_count_;
  if (parked_ && !no_count) {
    try {
      if (ResumeParked(verify)) return;
    } catch (...) {
      --opener_count_;
      throw;
    }
  }
  if (open_) {
    if (read_back_ && !no_count) {
      try {
        ReadBackIdle(verify);
      } catch (...) {
        --opener_count_;
        throw;
      }
    }
    return;
  }
  if (IsRemote()) {
    open_ = true;
    return;
  }
  skip_index_verification_ = false;
  open_ = true;
  written_ = false;
  try {
    OpenFiles(true);
    // A commit cut short by a killed writer is undone before anything of
    // the table is read.
    RecoverDeadWriter();
    data_file_->Open();
    index_file_->SetPageSize(static_cast<uint32_t>(std::max(data_file_->IndexPageSize(), 0)));
    index_file_made_for_repair_ = false;
    if (repair_log != nullptr && !open_repair_verify_only_)
      OpenIndexFileForRepair(*repair_log);
    else
      index_file_->Open();
    if (HasBlobFields()) {
      blob_file_->SetBlockSize(static_cast<uint32_t>(std::max(data_file_->BlobBlockSize(), 0)));
      blob_file_->Open();
    }
    read_only_attribute_ = data_file_->ReadOnlyAttribute || index_file_->ReadOnlyAttribute ||
                           (BlobFileOpen() && blob_file_->ReadOnlyAttribute);
    read_only_ = read_only_asked_ || read_only_attribute_ || data_file_->ReadOnly || index_file_->ReadOnly ||
                 (BlobFileOpen() && blob_file_->ReadOnly);

    // A table that only this user can reach (exclusive), or that nobody can
    // change (read-only attribute), needs no cross-process locking at all.
    lock_entry_ = nullptr;
    TDataDirectoryLocks* locks = directory_->Locks();
    if (!exclusive_ && !read_only_attribute_ && locks != nullptr) lock_entry_ = &locks->RegisterTable(RegistryName());

    // Read the headers again under the read lock: the open itself read them
    // while a writer may have been halfway through.
    const bool took_read_lock = lock_entry_ != nullptr && lock_entry_->ReadLock();
    try {
      ReadHeaders();
      if (repair_log != nullptr) open_repair_result_ = RepairHeaders(*repair_log, open_repair_verify_only_);
      // Before the verify, whose run recomputes each descriptor's stored size
      // in memory: a stored size the file disagrees on is refused either way.
      CheckStructures();
      if (verify) VerifyHeaders();
    } catch (...) {
      if (took_read_lock) lock_entry_->ReadUnlock();
      throw;
    }
    if (took_read_lock) lock_entry_->ReadUnlock();
  } catch (...) {
    CloseFiles();
    lock_entry_ = nullptr;
    open_ = false;
    if (!no_count && opener_count_ > 0) --opener_count_;
    throw;
  }
}

void TDataTable::Close(bool discard, bool no_count) {
  if (!open_) return;
  if (!no_count && opener_count_ > 0) --opener_count_;
  if (in_transaction_) return;
  if (directory_->KeepTablesOpen() && !no_count && !exclusive_) return;
  if (opener_count_ > 0) return;
  if (keep_files_open_ && !no_count && exclusive_ && !IsRemote() && own_journal_ == nullptr) {
    KeepIdle(discard);
    return;
  }
  if (!no_count && Park()) return;
  CloseNow(discard);
}

template <typename TStep>
void TDataTable::ReleaseOrClose(bool discard, TStep&& step) {
  try {
    step();
  } catch (...) {
    try {
      CloseNow(discard);
    } catch (...) {
    }
    throw;
  }
}

void TDataTable::ForgetUse() {
  write_brackets_ = 0;
  skip_index_verification_ = false;
  modified_ = false;
  written_ = false;
}

bool TDataTable::Park() {
  if (!keep_warm_ || exclusive_ || temporary_ || IsRemote() || own_journal_ != nullptr || read_back_ || parked_)
    return false;
  // What a close gives up is given up here as well; only the files stay.
  ReleaseOrClose(true, [&] {
    ReleaseAllLocks();
    for (TTableFile* file : {static_cast<TTableFile*>(data_file_.get()), static_cast<TTableFile*>(index_file_.get()),
                             static_cast<TTableFile*>(blob_file_.get())})
      if (file->IsOpen) file->Park();
  });
  ForgetUse();
  lock_entry_ = nullptr;
  parked_ = true;
  return true;
}

bool TDataTable::ResumeParked(bool verify) {
  parked_ = false;
  try {
    // As a fresh open would, before anything of the table is used: a commit
    // a killed writer left unfinished is undone (its files opened by that
    // take the parked handles, and the table opens afresh below).
    RecoverDeadWriter();
    bool resumed = true;
    TFileStamps stamps;
    bool all_stamped = true;
    size_t slot = 0;
    for (TTableFile* file : {static_cast<TTableFile*>(data_file_.get()), static_cast<TTableFile*>(index_file_.get()),
                             static_cast<TTableFile*>(blob_file_.get())}) {
      if (file->IsOpen) {
        if (!file->Resume()) resumed = false;
        stamps[slot] = file->ResumeStamp();
        all_stamped = all_stamped && stamps[slot].has_value();
      }
      ++slot;
    }
    // No file of the table was written since the header was last read (every
    // write moves a file's change time): the header is as it was read.
    const bool still = resumed && !verify && all_stamped && settled_stamps_.has_value() && [&] {
      for (size_t i = 0; i < stamps.size(); ++i) {
        const std::optional<TFileStamp>& before = (*settled_stamps_)[i];
        if (before.has_value() != stamps[i].has_value()) return false;
        if (before.has_value() && !before->SameState(*stamps[i])) return false;
      }
      return true;
    }();
    if (resumed) {
      TDataDirectoryLocks* locks = directory_->Locks();
      if (!read_only_attribute_ && locks != nullptr) lock_entry_ = &locks->RegisterTable(RegistryName());
      if (still) return true;
    }
    settled_stamps_.reset();
    if (resumed) {
      // The header is read without the table's read lock unless the headers
      // are to be verified: the share lock taken again keeps out every change
      // of the table's make (those need the table exclusively), so what can
      // move the header now is another shared user's edit, which the next
      // read bracket checks under the read lock in any case. A header read
      // in the middle of such a write looks moved and gives a fresh open.
      const bool took_read_lock = verify && lock_entry_ != nullptr && lock_entry_->ReadLock();
      try {
        // The data header speaks for the whole table: any other user's write
        // moves its counter. A header that cannot be read or does not fit
        // is for the fresh open to report.
        try {
          resumed = !data_file_->HeaderImageMoved();
        } catch (...) {
          resumed = false;
        }
        if (resumed && verify) VerifyHeaders();
      } catch (...) {
        if (took_read_lock) lock_entry_->ReadUnlock();
        throw;
      }
      if (took_read_lock) lock_entry_->ReadUnlock();
    }
    if (resumed) {
      // Stamps taken before the header was read: a write in between shows
      // at the next resume as a stamp that differs.
      if (all_stamped && std::all_of(stamps.begin(), stamps.end(), [](const std::optional<TFileStamp>& stamp) {
            return !stamp.has_value() || stamp->Settled();
          }))
        settled_stamps_ = stamps;
      return true;
    }
  } catch (...) {
    try {
      CloseNow(true);
    } catch (...) {
    }
    throw;
  }
  CloseNow(true);
  return false;
}

void TDataTable::KeepIdle(bool discard) {
  // What could not be written back goes as a close would leave it.
  ReleaseOrClose(discard, [&] {
    if (!read_only_) {
      if (temporary_ && discard)
        DiscardBuffers(true, false, false);
      else
        FlushBuffers(true, false, false, false, false);
    }
    ReleaseAllLocks();
  });
  ForgetUse();
  read_back_ = true;
}

void TDataTable::ReadBackIdle(bool verify) {
  read_back_ = false;
  try {
    data_file_->ReadBack();
    index_file_->SetPageSize(static_cast<uint32_t>(std::max(data_file_->IndexPageSize(), 0)));
    index_file_->ReadBack();
    if (BlobFileOpen()) {
      blob_file_->SetBlockSize(static_cast<uint32_t>(std::max(data_file_->BlobBlockSize(), 0)));
      blob_file_->ReadBack();
    }
    CheckStructures();
    if (verify) VerifyHeaders();
  } catch (...) {
    try {
      CloseNow(true);
    } catch (...) {
    }
    throw;
  }
}

void TDataTable::CloseNow(bool discard) {
  settled_stamps_.reset();
  if (!open_) return;
  TFirstFailure failure;
  if (!IsRemote()) {
    if (exclusive_ && !read_only_) {
      if (temporary_ && discard)
        failure.Run([&] { DiscardBuffers(true, false, false); });
      else
        failure.Run([&] { FlushBuffers(true, false, false, false, false); });
    }
    failure.Run([&] { ReleaseAllLocks(); });
    write_brackets_ = 0;
    CloseFiles();
    // A group of writes that never reached its end (its flush failed) goes
    // back to where it began, once the files are closed.
    if (own_journal_) {
      journal_ = nullptr;
      failure.Run([&] { own_journal_->RollBack(); });
      own_journal_.reset();
    }
    skip_index_verification_ = false;
    modified_ = false;
  } else {
    failure.Run([&] { UnlockAllRecords(false); });
  }
  lock_entry_ = nullptr;
  written_ = false;
  open_ = false;
  read_back_ = false;
  parked_ = false;
  failure.Rethrow();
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

void TDataTable::CloseFiles() noexcept {
  for (TTableFile* file : {static_cast<TTableFile*>(index_file_.get()), static_cast<TTableFile*>(blob_file_.get()),
                           static_cast<TTableFile*>(data_file_.get())}) {
    try {
      if (file->IsOpen) file->Close();
    } catch (...) {
    }
  }
}

void TDataTable::OpenFiles(bool temporary) {
  TDataEngine& engine = Engine();
  const std::string path = directory_->Path();
  const struct {
    TTableFile* file;
    const std::string& extension;
    const std::string& temp_extension;
  } files[] = {
      {data_file_.get(), engine.TableDataExtension(), engine.TableDataTempExtension()},
      {index_file_.get(), engine.TableIndexExtension(), engine.TableIndexTempExtension()},
      {blob_file_.get(), engine.TableBlobExtension(), engine.TableBlobTempExtension()},
  };
  // The three names differ only in their extensions: the path is joined once.
  const std::string base = TableFileName(path, table_name_, "");
  const bool in_memory = directory_->IsMemory();
  for (const auto& entry : files) {
    // Built in place: a second call (a drop deletes by these names) reuses the names' storage.
    entry.file->FileName.assign(base).append(temporary_ ? entry.temp_extension : entry.extension);
    entry.file->Exclusive = exclusive_;
    entry.file->ReadOnly = read_only_asked_;
    entry.file->ReadOnlyAttribute = false;
    entry.file->InMemory = in_memory;
    entry.file->Temporary = temporary && temporary_;
  }
}

std::string TDataTable::TableFileName(std::string_view directory_path, std::string_view name,
                                      std::string_view extension) const {
  TDataEngine& engine = Engine();
  const std::string& data_extension = temporary_ ? engine.TableDataTempExtension() : engine.TableDataExtension();
  return JoinPath(directory_path, ChangeFileExtension(name, data_extension, extension));
}

std::string TDataTable::RegistryName() const {
  TDataEngine& engine = Engine();
  const std::string& data_extension = temporary_ ? engine.TableDataTempExtension() : engine.TableDataExtension();
  return ChangeFileExtension(table_name_, data_extension, "");
}

void TDataTable::CreateFiles(const TTableDefinition& definition) {
  if (open_ && opener_count_ == 0 && !in_transaction_) CloseNow(true);
  if (open_) RaiseTableError(VORLEK_OSEACCES);

  ++opener_count_;
  open_ = true;
  // A remote table has no files here: the server creates them.
  if (IsRemote()) return;
  written_ = false;
  skip_index_verification_ = false;
  read_only_ = false;
  read_only_attribute_ = false;
  lock_entry_ = nullptr;
  OpenFiles(true);
  std::vector<TTableFile*> created;
  try {
    data_file_->CreateFile();
    created.push_back(data_file_.get());
    TDataFileInfo info;
    info.locale_id = definition.locale_id;
    info.user_major_version = definition.user_major_version;
    info.user_minor_version = definition.user_minor_version;
    info.encrypted = definition.encrypted;
    if (definition.encrypted) {
      Session().AddPassword(definition.password);
      info.password_check = GetPasswordDigest(definition.password);
    }
    info.description = definition.description;
    info.index_page_size = definition.index_page_size;
    info.blob_block_size = definition.blob_block_size;
    info.last_autoinc = definition.last_autoinc;
    data_file_->SetTableInfo(info);
    data_file_->CreateHeader(definition.fields);
    data_file_->WriteHeader(true);
    data_file_->WriteFieldDescriptors();

    index_file_->SetPageSize(static_cast<uint32_t>(std::max(definition.index_page_size, 0)));
    // The descriptor block is written once, below, with the definitions.
    index_file_->CreateFileWithoutDescriptors();
    created.push_back(index_file_.get());
    index_file_->SetPrimaryIndex(definition.primary_index);
    for (const TIndexDesc& index : definition.secondary_indexes) index_file_->AddIndex(index);
    index_file_->SetIndexDefinition(kTextIndexSlot, definition.text_index);
    index_file_->WriteHeader(true);
    index_file_->WriteIndexDescriptors(true);

    if (HasBlobFields()) {
      blob_file_->SetBlockSize(static_cast<uint32_t>(std::max(definition.blob_block_size, 0)));
      blob_file_->CreateFile();
      created.push_back(blob_file_.get());
      blob_file_->WriteHeader(true);
    }
  } catch (...) {
    // Half a table is no table: what this call made goes again. Files it
    // could not create (another user has them) are left alone.
    CloseFiles();
    for (TTableFile* file : created) {
      try {
        file->DeleteFile();
      } catch (...) {
      }
    }
    open_ = false;
    if (opener_count_ > 0) --opener_count_;
    throw;
  }
}

void TDataTable::DeleteFiles() {
  if (IsRemote()) return;
  if (open_ && opener_count_ == 0 && !in_transaction_) CloseNow(true);
  if (open_) RaiseTableError(VORLEK_OSEACCES);
  OpenFiles(false);
  data_file_->DeleteFile();
  index_file_->DeleteFile();
  if (blob_file_->FileExists()) blob_file_->DeleteFile();
}

void TDataTable::DropFiles() {
  if (IsRemote()) return;
  if (opener_count_ > 1 || in_transaction_) RaiseTableError(VORLEK_OSEACCES);
  opener_count_ = 0;
  TFirstFailure failure;
  // Closed as a temporary table is closed, its buffers and headers dropped:
  // they would be written only to go with the files.
  temporary_ = true;
  failure.Run([&] { CloseNow(true); });
  failure.Run([&] { DeleteFiles(); });
  failure.Rethrow();
}

void TDataTable::RenameFiles(const TTableDirectory& destination, std::string_view new_name, bool to_backup) {
  if (IsRemote()) return;
  if (open_ && opener_count_ == 0 && !in_transaction_) CloseNow(true);
  if (open_) RaiseTableError(VORLEK_OSEACCES);
  TDataEngine& engine = Engine();
  OpenFiles(false);
  const std::string path = destination.Path();
  const struct {
    TTableFile* file;
    const std::string& extension;
    const std::string& backup_extension;
  } files[] = {
      {data_file_.get(), temporary_ ? engine.TableDataTempExtension() : engine.TableDataExtension(),
       engine.TableDataBackupExtension()},
      {index_file_.get(), temporary_ ? engine.TableIndexTempExtension() : engine.TableIndexExtension(),
       engine.TableIndexBackupExtension()},
      {blob_file_.get(), temporary_ ? engine.TableBlobTempExtension() : engine.TableBlobExtension(),
       engine.TableBlobBackupExtension()},
  };
  for (const auto& entry : files) {
    if (!entry.file->FileExists()) continue;
    const std::string target =
        TableFileName(path, new_name, to_backup ? entry.backup_extension : entry.extension);
    if (to_backup) {
      TEngineFile old_backup;
      old_backup.InMemory = destination.IsMemory();
      old_backup.FileName = target;
      if (old_backup.FileExists()) old_backup.DeleteFile();
    }
    entry.file->RenameFile(target);
  }
  if (!to_backup) table_name_ = ShortString(new_name);
}

void TDataTable::EmptyFiles() {
  if (IsRemote()) return;
  ResetHeaders();
  for (TTableFile* file : {static_cast<TTableFile*>(data_file_.get()), static_cast<TTableFile*>(index_file_.get()),
                           static_cast<TTableFile*>(blob_file_.get())}) {
    if (!file->IsOpen) continue;
    file->FreeAllBuffers();
    file->ShrinkCache();
  }
}

void TDataTable::ResetIndexes() {
  if (IsRemote() || !index_file_->IsOpen) return;
  index_file_->FreeAllBuffers();
  index_file_->TruncateBuffers();
}

void TDataTable::CopyFilesTo(std::string_view directory_path) {
  if (IsRemote()) return;
  FlushBuffers(false, false, false, false, false);
  const std::string backup = TableFileName(directory_path, table_name_, Engine().TableIndexBackupExtension());
  index_file_->CopyToFile(backup, 0, {}, 0);
}

void TDataTable::CopyTable(std::string_view directory_path, bool keep_index, bool delete_backup) {
  if (IsRemote()) return;
  const std::string& extension = Engine().TableIndexBackupExtension();
  const std::string backup_name = TableFileName(directory_path, table_name_, extension);
  if (!keep_index) {
    index_file_->FreeAllBuffers();
    index_file_->CopyFromFile(backup_name, {}, 0);
    index_file_->ReadHeader();
    index_file_->ReadIndexDescriptors();
  }
  TEngineFile backup;
  backup.InMemory = directory_->IsMemory();
  backup.FileName = backup_name;
  if (delete_backup) {
    if (backup.FileExists()) backup.DeleteFile();
    return;
  }
  if (SameDirectoryPath(directory_path, directory_->Path())) return;
  backup.Exclusive = true;
  backup.Open();
  try {
    backup.CopyToFile(TableFileName(directory_->Path(), table_name_, extension), 0, {}, 0);
  } catch (...) {
    backup.Close();
    throw;
  }
  backup.Close();
  backup.DeleteFile();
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
  if (!IsRecordLockKept(n) && !IsRemote()) {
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
    while (!records_under_table_range_ && !data_file_->LockRecord(n)) {
      ReadUnlock();
      if (++failures > retries) RaiseTableError(VORLEK_RECLOCKFAILED);
      WaitBeforeRetry();
      changed = ReadLock() || changed;
    }
  }
  MarkRecordLocked(n, true);
  MarkRecordKept(n, false);
  if (in_transaction_ && !records_under_table_range_ && !IsRemote() &&
      record_lock_count_ + kept_record_lock_count_ >= next_table_range_try_)
    TryRecordLocksUnderTableRange();
  return changed;
}

void TDataTable::ExpectRecordLocks(uint32_t count) {
  if (!in_transaction_ || records_under_table_range_ || IsRemote() || table_locked_ || table_lock_kept_) return;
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
  if (data_file_->LockTableOverRecords(held)) {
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
  if (!data_file_->UnlockTableExceptRecords(held)) RaiseTableError(VORLEK_UNLOCKFAILED);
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
    if (!IsRemote() && !data_file_->UnlockRecord(n)) RaiseTableError(VORLEK_UNLOCKFAILED);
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
  if (!in_transaction_ && !IsRemote() && !table_locked_ && !table_lock_kept_) {
    // Released together: the system keeps a file's locks in a list it walks
    // on every call, so one call per record made a commit cost the square of
    // its records.
    std::vector<uint32_t> numbers;
    for (uint32_t n = 0; records.FindNext(n);) numbers.push_back(n);
    if (!numbers.empty()) {
      if (!data_file_->UnlockRecords(numbers)) RaiseTableError(VORLEK_UNLOCKFAILED);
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
  if (!table_lock_kept_ && !IsRemote()) {
    if (!TryWithRetries([this] { return data_file_->LockTable(); })) RaiseTableError(VORLEK_LOCKED);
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
    if (!IsRemote() && !data_file_->UnlockTable()) RaiseTableError(VORLEK_UNLOCKFAILED);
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
  if (!IsRemote() && !TryWithRetries([&] { return data_file_->LockSemaphore(semaphore); })) return false;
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
  if (!IsRemote() && !data_file_->UnlockSemaphore(semaphore)) return false;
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

bool TDataTable::WriteLock() {
  // Counted whether or not a lock is taken (the table lock stands for it):
  // the bracket is one edit, whose writes are one group.
  ++write_brackets_;
  if (lock_entry_ == nullptr || table_locked_) return false;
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
    return CheckForChanges();
  } catch (...) {
    --write_brackets_;
    lock_entry_->WriteUnlock(!in_transaction_);
    throw;
  }
}

void TDataTable::WriteUnlock() {
  TFirstFailure failure;
  const bool ends_bracket = write_brackets_ > 0 && --write_brackets_ == 0;
  // An edit's group ends while its write lock still keeps every reader out:
  // nobody may see what a kill could still undo.
  if (ends_bracket && !in_transaction_ && own_journal_ && journal_ == own_journal_.get())
    failure.Run([&] { FinishOwnGroup(); });
  if (lock_entry_ != nullptr) failure.Run([&] { lock_entry_->WriteUnlock(!in_transaction_); });
  failure.Rethrow();
}

void TDataTable::OfferChangeCheckCompanion(TChangeCheckCompanion* companion) {
  if (data_file_ != nullptr) data_file_->SetChangeCheckCompanion(companion);
}

void TDataTable::RecoverDeadWriter() {
  if (directory_->IsMemory() || temporary_) return;
  RecoverCommitJournals(directory_->Path(), {data_file_->FileName, index_file_->FileName, blob_file_->FileName},
                        Session().LockRetryCount(), Session().LockWaitTime());
}

bool TDataTable::CheckForChanges() {
  if (IsRemote() || !open_ || in_transaction_ || !data_file_->IsOpen) return false;
  RecoverDeadWriter();
  if (!data_file_->HeaderChanged()) return false;
  MoveVersion();
  data_file_->FreeAllBuffers();
  if (index_file_->IsOpen) {
    index_file_->ReadHeader();
    index_file_->FreeAllBuffers();
  }
  if (BlobFileOpen()) {
    blob_file_->ReadHeader();
    blob_file_->FreeAllBuffers();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Transactions and flushing
// ---------------------------------------------------------------------------

void TDataTable::StartTransaction() {
  if (read_only_ || in_transaction_) return;
  if (!IsRemote()) {
    // An exclusive table writes without brackets; what it buffered before
    // must not become part of the transaction.
    if (exclusive_) FlushBuffers(false, false, false, false, false);
    if (lock_entry_ != nullptr) {
      if (directory_->TableListTransaction()) {
        if (lock_entry_->TransLock()) CheckForChanges();
      } else {
        // The directory holds the whole transaction area, this table's byte
        // among it.
        CheckForChanges();
      }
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
  if (!IsRemote()) {
    WriteTransaction(end, os_flush);
  }
  if (end) {
    in_transaction_ = false;
    if (!IsRemote() && lock_entry_ != nullptr && directory_->TableListTransaction()) lock_entry_->TransUnlock();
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
  if (!IsRemote()) failure.Run([&] { DiscardBuffers(true, true, false); });
  failure.Run([&] { UnlockAllRecords(true); });
  if (!IsRemote() && lock_entry_ != nullptr && directory_->TableListTransaction())
    failure.Run([&] { lock_entry_->TransUnlock(); });
  failure.Rethrow();
}

void TDataTable::FlushBuffers(bool release, bool force_data, bool os_flush, bool force_blob, bool force_index) {
  if (read_only_ || IsRemote() || !data_file_->IsOpen) return;
  if (in_transaction_) {
    FlushDirtyFiles(force_data, force_index, force_blob);
    return;
  }
  const bool system_flush = os_flush || ForceBufferFlush();
  if (Journaled()) StartGroup(system_flush);
  group_complete_ = false;
  // One file: dirty buffers, the header (forced when buffers went out), the
  // definitions. -> whether the header was written.
  auto flush_file = [&](TTableFile& file, bool force, auto write_definitions) {
    const bool buffers_written = file.FlushBuffers(false);
    const bool header_written = file.WriteHeader(force || buffers_written);
    const bool definitions_written = write_definitions();
    if ((buffers_written || header_written || definitions_written) && system_flush) file.Flush();
    if (release) file.ShrinkCache();
    return header_written;
  };
  // BLOB blocks before the records that point at them, records before the
  // keys that point at them: a writer killed between two files leaves units
  // nobody points at yet, never a pointer to something not written.
  bool other_header_written = false;
  if (BlobFileOpen() && flush_file(*blob_file_, force_blob, [] { return false; })) other_header_written = true;
  const bool data_header_written =
      flush_file(*data_file_, force_data, [this] { return data_file_->WriteFieldDescriptors(); });
  if (index_file_->IsOpen &&
      flush_file(*index_file_, force_index, [this] { return index_file_->WriteIndexDescriptors(false); }))
    other_header_written = true;
  // Other users learn of every change from the data header's counter alone.
  if (!data_header_written && other_header_written) {
    data_file_->WriteHeader(true);
    if (system_flush) data_file_->Flush();
  }
  group_complete_ = true;
  // Inside a write bracket the edit may write more: the group ends with it.
  if (write_brackets_ == 0) EndOwnGroup();
}

TCommitJournal& TDataTable::StartGroup(bool durable) {
  if (journal_ == nullptr) {
    own_journal_ = std::make_unique<TCommitJournal>(directory_->Path(), durable);
    journal_ = own_journal_.get();
    group_complete_ = false;
  } else if (durable) {
    journal_->MakeDurable();
  }
  // Taken now, the images of everything the flush writes go to the journal
  // in one write (and one flush) before the first of them is overwritten;
  // whatever else the group writes is taken as it comes.
  std::vector<TTableFile*> files;
  bool writes = false;
  for (TTableFile* file : {static_cast<TTableFile*>(blob_file_.get()), static_cast<TTableFile*>(data_file_.get()),
                           static_cast<TTableFile*>(index_file_.get())}) {
    if (!file->IsOpen || (file == blob_file_.get() && !BlobFileOpen())) continue;
    files.push_back(file);
    const auto ranges = file->DirtyRanges();
    journal_->CoverEach(*file, ranges);
    writes = writes || !ranges.empty() || file->Header().Changed();
  }
  // The data header goes out whenever another one does.
  if (writes)
    for (TTableFile* file : files) journal_->Cover(*file, 0, kTableHeaderSize);
  return *journal_;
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

bool TDataTable::Journaled() const {
  return open_ && !read_only_ && !temporary_ && !IsRemote() && !directory_->IsMemory();
}

void TDataTable::BeforeFileWrite(TEngineFile& file, int64_t offset, int64_t count) {
  if (journal_ != nullptr) journal_->BeforeWrite(file, offset, count);
}

void TDataTable::BeforeFileWrites(TEngineFile& file, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  if (journal_ != nullptr) journal_->CoverWrites(file, ranges);
}

std::string TDataTable::SpillDirectory() const {
  if (IsRemote() || directory_->IsMemory()) return {};
  return Session().GetPrivateDirectory();
}

void TDataTable::WriteBuffersPointedAt(TTableFileKind kind) {
  // Buffers written early belong to the group of the flush that ends the
  // edit: a kill before it undoes them with the rest.
  if (Journaled() && !in_transaction_) StartGroup(ForceBufferFlush());
  if (read_only_ || IsRemote() || kind == TTableFileKind::Blob) return;
  if (BlobFileOpen()) blob_file_->FlushBuffers(true);
  if (kind == TTableFileKind::Index && data_file_->IsOpen) data_file_->FlushBuffers(true);
}

void TDataTable::FlushDirtyFiles(bool data, bool index, bool blob) {
  if (IsRemote()) return;
  if (data && data_file_->IsOpen) data_file_->NoteHeaderChange();
  if (index && index_file_->IsOpen) index_file_->NoteHeaderChange();
  if (blob && BlobFileOpen()) blob_file_->NoteHeaderChange();
}

void TDataTable::DiscardBuffers(bool release, bool reread, bool index_definitions) {
  if (IsRemote()) return;
  // What is read next may be older than what was cached (a write put back).
  MoveVersion();
  for (TTableFile* file : {static_cast<TTableFile*>(data_file_.get()), static_cast<TTableFile*>(index_file_.get()),
                           static_cast<TTableFile*>(blob_file_.get())}) {
    if (!file->IsOpen) continue;
    file->FreeAllBuffers();
    if (release) file->ShrinkCache();
    if (reread) file->ReadHeader();
  }
  if (index_definitions && index_file_->IsOpen) index_file_->ReadIndexDescriptors();
}

void TDataTable::FlushOSBuffers() {
  if (read_only_ || IsRemote() || ForceBufferFlush()) return;
  for (TTableFile* file : {static_cast<TTableFile*>(data_file_.get()), static_cast<TTableFile*>(index_file_.get()),
                           static_cast<TTableFile*>(blob_file_.get())}) {
    if (file->IsOpen) file->Flush();
  }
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

void TDataTable::ReadHeaders() {
  if (IsRemote()) return;
  // Read under the read lock right after the open read them, the headers
  // mostly hold the bytes the open found. The index header goes along with
  // the data header's read in one batch and, when it holds what the index
  // file read at its open, stands as it is; else it is read again in full.
  // An enciphered header is compared only once deciphered, so it is read
  // on its own.
  TTableFileHeader::TImage index_image{};
  TChangeCheckCompanion companion;
  if (index_file_->IsOpen && CipherContext() == nullptr) {
    companion.file = index_file_.get();
    companion.read = TFileRead{0, index_image.data(), int64_t{kTableHeaderSize}, 0};
  }
  struct TOffer {
    TDataFile& file;
    ~TOffer() { file.SetChangeCheckCompanion(nullptr); }
  } offer{*data_file_};
  if (companion.file != nullptr) data_file_->SetChangeCheckCompanion(&companion);
  data_file_->ReadHeader();
  if (index_file_->IsOpen) {
    // A read clears the header-changed byte in memory; every write of a
    // header moves its change counter, so the bytes but that one decide.
    const TTableFileHeader& index_header = index_file_->Header();
    index_image[index_header.ChangedOffset()] = index_header.Image()[index_header.ChangedOffset()];
    const bool index_as_read = companion.done && companion.read.moved == int64_t{kTableHeaderSize} &&
                               index_image == index_header.Image();
    if (!index_as_read) index_file_->ReadHeader();
  }
  if (BlobFileOpen()) blob_file_->ReadHeader();
}

void TDataTable::InstallRemoteDescription(const TRemoteTableDescription& description) {
  if (!IsRemote()) RaiseTableError(VORLEK_OSEBADF);
  data_file_->Header().Image() = description.data_header;
  data_file_->InstallFieldDescriptors(description.fields);
  index_file_->Header().Image() = description.index_header;
  index_file_->InstallIndexDescriptors(description.indexes);
  blob_file_->Header().Image() = description.blob_header;
}

void TDataTable::VerifyHeaders() {
  if (IsRemote()) return;
  data_file_->VerifyHeader();
  if (!skip_index_verification_) index_file_->VerifyHeader();
  if (BlobFileOpen()) blob_file_->VerifyHeader();
}

void TDataTable::CheckStructures() {
  if (IsRemote()) return;
  data_file_->CheckStructure();
  index_file_->CheckStructure();
  if (BlobFileOpen()) blob_file_->CheckStructure();
}

void TDataTable::OpenIndexFileForRepair(TRepairLog& log) {
  // Every index of a repaired table can be built again from the records; a
  // kill or a copy cut short must not leave a table that not even a repair
  // can open. A file that cannot be opened for another reason (rights, a
  // lock) stays as it is.
  if (Engine().Files().FileExists(index_file_->FileName, directory_->IsMemory())) {
    try {
      index_file_->Open();
      if (index_file_->GetSize() >= index_file_->FirstBufferOffset()) return;
      index_file_->Close();
    } catch (const EVORLEKEngineError& error) {
      const TErrorCode code = error.ErrorCode();
      if (code != VORLEK_HEADERCORRUPT && code != VORLEK_FILECORRUPT && code != VORLEK_INDEXCORRUPT &&
          code != VORLEK_READERR && code != VORLEK_BADSIGNATURE)
        throw;
    }
  }
  // The definitions of the secondary and full-text indexes went with the
  // file: the table keeps the default primary index.
  LogRepairFinding(log, "Index file missing or unreadable, created again with the default indexes", false);
  index_file_->CreateFile();
  index_file_made_for_repair_ = true;
}

THeaderRepairResult TDataTable::RepairHeaders(TRepairLog& log, bool verify_only) {
  THeaderRepairResult result;
  if (IsRemote()) return result;
  result.data_sound = data_file_->RepairHeader(log, verify_only);
  result.index_sound = index_file_->RepairHeader(log, verify_only) && !index_file_made_for_repair_;
  if (HasBlobFields() && blob_file_->IsOpen) result.blob_sound = blob_file_->RepairHeader(log, verify_only);
  return result;
}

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

void TDataTable::ResetHeaders() {
  if (IsRemote()) return;
  for (TTableFile* file : {static_cast<TTableFile*>(data_file_.get()), static_cast<TTableFile*>(index_file_.get()),
                           static_cast<TTableFile*>(blob_file_.get())}) {
    if (file->IsOpen) file->TruncateBuffers();
  }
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
  basis.data_changes = data_file_->ChangeCounter();
  basis.index_changes = index_file_->ChangeCounter();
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

uint32_t TDataTable::GetDataChangeCount() const { return data_file_->ChangeCounter(); }
uint32_t TDataTable::GetIndexChangeCount() const { return index_file_->ChangeCounter(); }
uint32_t TDataTable::GetBlobChangeCount() const { return HasBlobFields() ? blob_file_->ChangeCounter() : 0; }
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

void TDataTable::IncStatementCount() { ++statement_count_; }

void TDataTable::DecStatementCount() {
  if (statement_count_ > 0) --statement_count_;
}

int32_t TDataTable::LockID() const { return lock_entry_ != nullptr ? lock_entry_->LockID() : 0; }

bool TDataTable::HasBlobFields() const { return data_file_->BlobFieldCount() > 0; }

bool TDataTable::BlobFileOpen() const { return HasBlobFields() && blob_file_->IsOpen; }

bool TDataTable::IsRemote() const { return directory_->IsRemote(); }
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
