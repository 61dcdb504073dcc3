#include "engine/core/local_data_table.h"

#include <algorithm>
#include <utility>

#include "engine/core/blob_file.h"
#include "engine/core/commit_journal.h"
#include "engine/core/data_engine.h"
#include "engine/core/first_failure.h"
#include "engine/core/index_file.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

bool SameDirectoryPath(std::string_view a, std::string_view b) {
  return CompareNames(IncludeTrailingBackslash(NormalizePathDelimiters(a)),
                      IncludeTrailingBackslash(NormalizePathDelimiters(b))) == 0;
}

}  // namespace

TLocalDataTable::TLocalDataTable(TTableDirectory& directory, std::string_view table_name,
                                 std::string_view display_name, bool exclusive, bool temporary, bool read_only)
    : TDataTable(directory, table_name, display_name, exclusive, temporary, read_only) {}

TLocalDataTable::~TLocalDataTable() {
  EndUse();
  CloseFiles();
  open_ = false;
}

void TLocalDataTable::Open(bool no_count, bool verify) {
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

template <typename TStep>
void TLocalDataTable::ReleaseOrClose(bool discard, TStep&& step) {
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

void TLocalDataTable::ForgetUse() {
  write_brackets_ = 0;
  skip_index_verification_ = false;
  modified_ = false;
  written_ = false;
}

bool TLocalDataTable::StayOpenUnused(bool discard, bool no_count) {
  if (keep_files_open_ && !no_count && exclusive_ && own_journal_ == nullptr) {
    KeepIdle(discard);
    return true;
  }
  return !no_count && Park();
}

bool TLocalDataTable::Park() {
  if (!keep_warm_ || exclusive_ || temporary_ || own_journal_ != nullptr || read_back_ || parked_)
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

bool TLocalDataTable::ResumeParked(bool verify) {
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

void TLocalDataTable::KeepIdle(bool discard) {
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

void TLocalDataTable::ReadBackIdle(bool verify) {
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

void TLocalDataTable::CloseNow(bool discard) {
  settled_stamps_.reset();
  if (!open_) return;
  TFirstFailure failure;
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
  MarkClosed();
  failure.Rethrow();
}

void TLocalDataTable::CloseFiles() noexcept {
  for (TTableFile* file : {static_cast<TTableFile*>(index_file_.get()), static_cast<TTableFile*>(blob_file_.get()),
                           static_cast<TTableFile*>(data_file_.get())}) {
    try {
      if (file->IsOpen) file->Close();
    } catch (...) {
    }
  }
}

void TLocalDataTable::OpenFiles(bool temporary) {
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

std::string TLocalDataTable::TableFileName(std::string_view directory_path, std::string_view name,
                                      std::string_view extension) const {
  TDataEngine& engine = Engine();
  const std::string& data_extension = temporary_ ? engine.TableDataTempExtension() : engine.TableDataExtension();
  return JoinPath(directory_path, ChangeFileExtension(name, data_extension, extension));
}

std::string TLocalDataTable::RegistryName() const {
  TDataEngine& engine = Engine();
  const std::string& data_extension = temporary_ ? engine.TableDataTempExtension() : engine.TableDataExtension();
  return ChangeFileExtension(table_name_, data_extension, "");
}

void TLocalDataTable::MakeFiles(const TTableDefinition& definition) {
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

void TLocalDataTable::DeleteFiles() {
  if (open_ && opener_count_ == 0 && !in_transaction_) CloseNow(true);
  if (open_) RaiseTableError(VORLEK_OSEACCES);
  OpenFiles(false);
  data_file_->DeleteFile();
  index_file_->DeleteFile();
  if (blob_file_->FileExists()) blob_file_->DeleteFile();
}

void TLocalDataTable::DropFiles() {
  if (opener_count_ > 1 || in_transaction_) RaiseTableError(VORLEK_OSEACCES);
  opener_count_ = 0;
  TFirstFailure failure;
  // Closed as a temporary table is closed, its buffers and headers dropped:
  // they would be written only to go with the files.
  temporary_ = true;
  // Files set aside are in no list: their close lets them go.
  const bool set_aside = data_file_->IsSetAside();
  failure.Run([&] { CloseNow(true); });
  if (!set_aside) failure.Run([&] { DeleteFiles(); });
  failure.Rethrow();
}

void TLocalDataTable::RenameFiles(const TTableDirectory& destination, std::string_view new_name, bool to_backup) {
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
  if (!to_backup) table_name_ = ShortName(new_name);
}

void TLocalDataTable::SetAsideFiles() {
  if (!open_ || !exclusive_ || opener_count_ != 1 || in_transaction_ || !directory_->IsMemory())
    RaiseTableError(VORLEK_OSEACCES);
  TTableFile* const files[] = {data_file_.get(), index_file_.get(), blob_file_.get()};
  size_t set_aside = 0;
  try {
    for (TTableFile* file : files) {
      if (file->IsOpen) file->SetAside();
      ++set_aside;
    }
  } catch (...) {
    // Back under the names they had, which nobody could take meanwhile.
    for (size_t i = 0; i < set_aside; ++i) {
      try {
        const std::string name = files[i]->FileName;
        files[i]->PutBack(name);
      } catch (...) {
      }
    }
    throw;
  }
}

void TLocalDataTable::PutBackFiles(std::string_view new_name) {
  TDataEngine& engine = Engine();
  TTableFile* const files[] = {data_file_.get(), index_file_.get(), blob_file_.get()};
  const std::string* const extensions[] = {
      temporary_ ? &engine.TableDataTempExtension() : &engine.TableDataExtension(),
      temporary_ ? &engine.TableIndexTempExtension() : &engine.TableIndexExtension(),
      temporary_ ? &engine.TableBlobTempExtension() : &engine.TableBlobExtension()};
  std::string name = TableFileName(directory_->Path(), new_name, "");
  const size_t base_size = name.size();
  size_t put_back = 0;
  try {
    for (TTableFile* file : files) {
      name.resize(base_size);
      name.append(*extensions[put_back]);
      if (file->IsSetAside()) file->PutBack(name);
      ++put_back;
    }
  } catch (...) {
    // All aside again, under the old names: the table is as it was.
    const std::string old_base = TableFileName(directory_->Path(), table_name_, "");
    for (size_t i = 0; i < put_back; ++i) {
      try {
        if (files[i]->IsOpen) files[i]->SetAside();
      } catch (...) {
      }
      files[i]->FileName = old_base + *extensions[i];
    }
    throw;
  }
  // The closed BLOB file of a table without BLOB fields takes the name too.
  for (size_t i = 0; i < 3; ++i) {
    if (files[i]->IsOpen) continue;
    name.resize(base_size);
    files[i]->FileName = name.append(*extensions[i]);
  }
  table_name_ = ShortName(new_name);
}

void TLocalDataTable::EmptyFiles() {
  ResetHeaders();
  for (TTableFile* file : {static_cast<TTableFile*>(data_file_.get()), static_cast<TTableFile*>(index_file_.get()),
                           static_cast<TTableFile*>(blob_file_.get())}) {
    if (!file->IsOpen) continue;
    file->FreeAllBuffers();
    file->ShrinkCache();
  }
}

void TLocalDataTable::ResetIndexes() {
  if (!index_file_->IsOpen) return;
  index_file_->FreeAllBuffers();
  index_file_->TruncateBuffers();
}

void TLocalDataTable::CopyFilesTo(std::string_view directory_path) {
  FlushBuffers(false, false, false, false, false);
  const std::string backup = TableFileName(directory_path, table_name_, Engine().TableIndexBackupExtension());
  index_file_->CopyToFile(backup, 0, {}, 0);
}

void TLocalDataTable::CopyTable(std::string_view directory_path, bool keep_index, bool delete_backup) {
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

void TLocalDataTable::RecoverDeadWriter() {
  if (directory_->IsMemory() || temporary_) return;
  RecoverCommitJournals(directory_->Path(), {data_file_->FileName, index_file_->FileName, blob_file_->FileName},
                        Session().LockRetryCount(), Session().LockWaitTime());
}

bool TLocalDataTable::CheckForChanges() {
  if (!open_ || in_transaction_ || !data_file_->IsOpen) return false;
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

void TLocalDataTable::FlushBuffers(bool release, bool force_data, bool os_flush, bool force_blob, bool force_index) {
  if (read_only_ || !data_file_->IsOpen) return;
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

TCommitJournal& TLocalDataTable::StartGroup(bool durable) {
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

bool TLocalDataTable::Journaled() const {
  return open_ && !read_only_ && !temporary_ && !directory_->IsMemory();
}

std::string TLocalDataTable::SpillDirectory() const {
  if (directory_->IsMemory()) return {};
  return Session().GetPrivateDirectory();
}

void TLocalDataTable::WriteBuffersPointedAt(TTableFileKind kind) {
  // Buffers written early belong to the group of the flush that ends the
  // edit: a kill before it undoes them with the rest.
  if (Journaled() && !in_transaction_) StartGroup(ForceBufferFlush());
  if (read_only_ || kind == TTableFileKind::Blob) return;
  if (BlobFileOpen()) blob_file_->FlushBuffers(true);
  if (kind == TTableFileKind::Index && data_file_->IsOpen) data_file_->FlushBuffers(true);
}

void TLocalDataTable::FlushDirtyFiles(bool data, bool index, bool blob) {
  if (data && data_file_->IsOpen) data_file_->NoteHeaderChange();
  if (index && index_file_->IsOpen) index_file_->NoteHeaderChange();
  if (blob && BlobFileOpen()) blob_file_->NoteHeaderChange();
}

void TLocalDataTable::DiscardBuffers(bool release, bool reread, bool index_definitions) {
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

void TLocalDataTable::FlushOSBuffers() {
  if (read_only_ || ForceBufferFlush()) return;
  for (TTableFile* file : {static_cast<TTableFile*>(data_file_.get()), static_cast<TTableFile*>(index_file_.get()),
                           static_cast<TTableFile*>(blob_file_.get())}) {
    if (file->IsOpen) file->Flush();
  }
}

void TLocalDataTable::ReadHeaders() {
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

void TLocalDataTable::InstallRemoteDescription(const TRemoteTableDescription&) { RaiseTableError(VORLEK_OSEBADF); }

void TLocalDataTable::VerifyHeaders() {
  data_file_->VerifyHeader();
  if (!skip_index_verification_) index_file_->VerifyHeader();
  if (BlobFileOpen()) blob_file_->VerifyHeader();
}

void TLocalDataTable::CheckStructures() {
  data_file_->CheckStructure();
  index_file_->CheckStructure();
  if (BlobFileOpen()) blob_file_->CheckStructure();
}

void TLocalDataTable::OpenIndexFileForRepair(TRepairLog& log) {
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

THeaderRepairResult TLocalDataTable::RepairHeaders(TRepairLog& log, bool verify_only) {
  THeaderRepairResult result;
  result.data_sound = data_file_->RepairHeader(log, verify_only);
  result.index_sound = index_file_->RepairHeader(log, verify_only) && !index_file_made_for_repair_;
  if (HasBlobFields() && blob_file_->IsOpen) result.blob_sound = blob_file_->RepairHeader(log, verify_only);
  return result;
}

void TLocalDataTable::ResetHeaders() {
  for (TTableFile* file : {static_cast<TTableFile*>(data_file_.get()), static_cast<TTableFile*>(index_file_.get()),
                           static_cast<TTableFile*>(blob_file_.get())}) {
    if (file->IsOpen) file->TruncateBuffers();
  }
}

// ---------------------------------------------------------------------------
// The data file's lock bytes
// ---------------------------------------------------------------------------

bool TLocalDataTable::LockRecordByte(uint32_t n) { return data_file_->LockRecord(n); }
bool TLocalDataTable::UnlockRecordByte(uint32_t n) { return data_file_->UnlockRecord(n); }
bool TLocalDataTable::UnlockRecordBytes(const std::vector<uint32_t>& numbers) {
  return data_file_->UnlockRecords(numbers);
}
bool TLocalDataTable::LockTableBytes() { return data_file_->LockTable(); }
bool TLocalDataTable::UnlockTableBytes() { return data_file_->UnlockTable(); }
bool TLocalDataTable::LockTableOverRecordBytes(uint32_t held) { return data_file_->LockTableOverRecords(held); }
bool TLocalDataTable::UnlockTableExceptRecordBytes(const std::vector<uint32_t>& held) {
  return data_file_->UnlockTableExceptRecords(held);
}
bool TLocalDataTable::LockSemaphoreByte(uint32_t n) { return data_file_->LockSemaphore(n); }
bool TLocalDataTable::UnlockSemaphoreByte(uint32_t n) { return data_file_->UnlockSemaphore(n); }

}  // namespace vorlek
