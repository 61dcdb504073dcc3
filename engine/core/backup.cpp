// Backup and restore of a database through one backup file (layout in
// backup.h).
#include "engine/core/backup.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_table.h"
#include "engine/core/engine_file.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/md5.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {
namespace {

// Step texts of the progress event, by the kind of table file.
constexpr std::string_view kDataStepSuffix = " (data)";
constexpr std::string_view kIndexStepSuffix = " (indexes)";
constexpr std::string_view kBlobStepSuffix = " (BLOBs)";

// ---------------------------------------------------------------------------
// Log lines and progress
// ---------------------------------------------------------------------------

// The current local time as the log lines show it: short date and long time
// of the process's format settings.
std::string DateTimeText() { return FormatDateTime("c", CurrentLocalDateTime(), *CurrentFormatSettings()); }

void LogLine(TDataDirectory& directory, std::string line) {
  if (line.size() > kMaxShortStringLength) line.resize(kMaxShortStringLength);
  directory.DoMessage(line);
}

std::string MessageOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error";
  }
}

// A table name as the backup file and the log lines carry it: without a
// directory part and without the data extension.
std::string TableBaseName(std::string_view name) {
  return RemoveFileExtension(ExtractFileName(TrimBlanks(name)), Engine().TableDataExtension());
}

// Where the progress of one table file goes: the copy streams report the name
// of the file they fill (a restore's temporary file), the directory reports
// the table file it stands for.
struct TFileProgressTarget {
  TDataDirectory* directory;
  std::string file_name;
};

void ReportFileProgress(void* data, std::string_view /*copied_file*/, uint16_t percent) {
  auto* target = static_cast<TFileProgressTarget*>(data);
  DoBackupProgress(*target->directory, target->file_name, percent);
}

TFileProgressEvent ProgressEventFor(TFileProgressTarget& target) { return {&ReportFileProgress, &target}; }

// ---------------------------------------------------------------------------
// Remote requests
// ---------------------------------------------------------------------------

// The backup requests of the session's link, under the request lock, after
// connecting. A link that does not offer them cannot reach the server's
// backups, which the session reports as a failed connection.
template <class Request>
bool RemoteBackupRequest(TDataDirectory& directory, Request&& request) {
  TDataSession& session = directory.Session();
  return session.RemoteRequest([&](TRemoteLink& link) {
    auto* backups = dynamic_cast<TRemoteBackupLink*>(&link);
    if (backups == nullptr)
      session.OwnerEngine().RaiseError(VORLEK_REMOTECONNECT, {.server = session.GetRemoteHost()});
    return request(*backups);
  });
}

// ---------------------------------------------------------------------------
// Reading and writing the pieces of a backup file
// ---------------------------------------------------------------------------

void AppendBytes(std::vector<uint8_t>& image, const void* bytes, size_t count) {
  const auto* first = static_cast<const uint8_t*>(bytes);
  image.insert(image.end(), first, first + count);
}

void AppendInt32(std::vector<uint8_t>& image, int32_t value) {
  uint8_t bytes[4];
  WriteInt32Value(bytes, value);
  AppendBytes(image, bytes, sizeof bytes);
}

void AppendInt64(std::vector<uint8_t>& image, int64_t value) {
  uint8_t bytes[8];
  WriteInt64Value(bytes, value);
  AppendBytes(image, bytes, sizeof bytes);
}

void AppendDouble(std::vector<uint8_t>& image, double value) {
  uint8_t bytes[8];
  WriteDoubleValue(bytes, value);
  AppendBytes(image, bytes, sizeof bytes);
}

// A length byte and the characters, cut to 255.
void AppendShortString(std::vector<uint8_t>& image, std::string_view text) {
  text = text.substr(0, kMaxShortStringLength);
  image.push_back(static_cast<uint8_t>(text.size()));
  AppendBytes(image, text.data(), text.size());
}

void WriteImage(TEngineFile& file, const std::vector<uint8_t>& image) {
  file.Write(image.data(), static_cast<uint32_t>(image.size()));
}

// Reads a backup file front to back. A read past the end raises 9217; a count
// or size that the file cannot hold raises 12036 with the backup file's name.
class TBackupReader {
 public:
  TBackupReader(TEngineFile& file, std::string database) : file_(&file), database_(std::move(database)) {}

  TEngineFile& File() const { return *file_; }

  [[noreturn]] void Damaged() const {
    Engine().RaiseError(VORLEK_BADSIGNATURE, {.database = database_, .table = file_->FileName});
  }

  void Bytes(void* buffer, uint32_t count) { file_->Read(buffer, count); }
  int32_t Int32() {
    uint8_t bytes[4];
    Bytes(bytes, sizeof bytes);
    return ReadInt32Value(bytes);
  }
  int64_t Int64() {
    uint8_t bytes[8];
    Bytes(bytes, sizeof bytes);
    return ReadInt64Value(bytes);
  }
  double Double() {
    uint8_t bytes[8];
    Bytes(bytes, sizeof bytes);
    return ReadDoubleValue(bytes);
  }
  std::string ShortString() {
    uint8_t length = 0;
    Bytes(&length, 1);
    std::string text(length, '\0');
    if (length > 0) Bytes(text.data(), length);
    return text;
  }
  // A count of short strings that follow: each takes at least its length
  // byte, so no count beyond the bytes left is believed.
  int32_t StringCount() {
    const int32_t count = Int32();
    if (count < 0 || count > Remaining()) Damaged();
    return count;
  }
  int32_t BlobFieldCount() {
    const int32_t count = Int32();
    if (count < 0 || count > static_cast<int32_t>(kMaxBlobFieldCount)) Damaged();
    return count;
  }
  // The content size of a table file: no table file grows beyond the
  // engine's largest file size.
  int64_t FileSize() {
    const int64_t size = Int64();
    if (size < 0 || size > Engine().MaxFileSize()) Damaged();
    return size;
  }

 private:
  int64_t Remaining() { return file_->GetSize() - file_->Seek(kFileSeekCurrent, 0); }

  TEngineFile* file_;
  std::string database_;
};

// The digest of a backup file must be the engine's own or the default
// signature's: a backup written under another engine signature belongs to
// another application.
bool IsKnownSignature(const TMD5Digest& digest) {
  const auto& own = Engine().SignatureDigest();
  if (std::equal(digest.begin(), digest.end(), own.begin(), own.end())) return true;
  return MD5DigestsEqual(digest, MD5DigestString(kDefaultEngineSignature));
}

// Fields 1 to 6 of the backup file.
void WriteBackupHeader(TEngineFile& file, std::string_view description, std::span<const std::string> tables) {
  std::vector<uint8_t> image;
  const auto& digest = Engine().SignatureDigest();
  AppendBytes(image, digest.data(), digest.size());
  AppendInt64(image, kBackupFileVersion);
  AppendDouble(image, CurrentLocalDateTime());
  AppendShortString(image, description);
  AppendInt32(image, static_cast<int32_t>(tables.size()));
  for (const std::string& table : tables) AppendShortString(image, TableBaseName(table));
  WriteImage(file, image);
}

void ReadBackupHeader(TBackupReader& reader, TBackupInfo& info) {
  TMD5Digest digest{};
  reader.Bytes(digest.data(), kBackupSignatureSize);
  if (!IsKnownSignature(digest)) reader.Damaged();
  reader.Int64();  // the version, which nothing depends on yet
  info.backup_time = reader.Double();
  info.description = reader.ShortString();
  const int32_t count = reader.StringCount();
  info.table_names.clear();
  for (int32_t i = 0; i < count; ++i) info.table_names.push_back(reader.ShortString());
}

// ---------------------------------------------------------------------------
// Backup
// ---------------------------------------------------------------------------

// One reader byte of a table's reader area in the lock file, held while the
// table is copied: no writer, in this process or another, can change the
// table meanwhile. (The table's own read lock cannot serve here: while the
// directory holds the transaction area, the lock entries count as locked.)
class TTableReaderByte {
 public:
  TTableReaderByte(TDataDirectory& directory, TDataTable& table) : locks_(directory.Locks()) {
    const int32_t lock_id = table.LockID();
    if (locks_ == nullptr || lock_id <= 0) return;
    TDataEngine& engine = Engine();
    area_start_ = engine.TableReaderAreaStart(lock_id);
    if (!locks_->LockRandomSlot(slot_, engine.TableReadLockRetryCount(), engine.TableReadLockWaitTime(),
                                area_start_)) {
      const std::string database = directory.GetDisplayName();
      const std::string table_name = table.TableName();
      engine.RaiseError(VORLEK_READLOCK, {.database = database, .table = table_name});
    }
    held_ = true;
  }
  ~TTableReaderByte() {
    if (held_) locks_->UnlockSlot(slot_, area_start_);
  }
  TTableReaderByte(const TTableReaderByte&) = delete;
  TTableReaderByte& operator=(const TTableReaderByte&) = delete;

 private:
  TDataDirectoryLocks* locks_;
  int64_t area_start_ = 0;
  uint16_t slot_ = 0;
  bool held_ = false;
};

// Fields of one table file in its section: its name, the BLOB field count
// after the data file's name, its size and its copy stream. The size is
// taken under the file's lock, which the copy holds too, so it is the size
// of what is streamed.
void BackupTableFile(TDataDirectory& directory, TEngineFile& backup, TEngineFile& file,
                     const int32_t* blob_field_count, int level, const std::string& log_prefix) {
  TEngineFileLock file_lock(file);
  const int64_t size = file.GetSize();
  std::vector<uint8_t> image;
  AppendShortString(image, ExtractFileName(file.FileName));
  if (blob_field_count != nullptr) AppendInt32(image, *blob_field_count);
  AppendInt64(image, size);
  WriteImage(backup, image);
  LogLine(directory, log_prefix + std::to_string(size) + " bytes");
  TFileProgressTarget progress{&directory, file.FileName};
  file.CopyToFileObject(backup, level, ProgressEventFor(progress), directory.GetProgressStep());
}

void BackupTable(TDataDirectory& directory, TEngineFile& backup, const std::string& listed_name, int level) {
  const std::string name = TableBaseName(listed_name);
  LogLine(directory, "Starting backup of table " + name);
  TDataTable& table = directory.OpenTable(listed_name, {}, false, false, false, false, false, true);
  try {
    TTableReaderByte reader_byte(directory, table);
    // Headers another user wrote since the table was read are read again.
    table.CheckForChanges();
    const int32_t blob_field_count = table.GetBlobFieldCount();
    BackupTableFile(directory, backup, table.DataFile(), &blob_field_count, level,
                    "Backing up table " + name + " (data) ");
    BackupTableFile(directory, backup, table.IndexFile(), nullptr, level, "Backing up table " + name + " (index) ");
    if (blob_field_count > 0)
      BackupTableFile(directory, backup, table.BlobFile(), nullptr, level, "Backing up table " + name + " (BLOBs) ");
    LogLine(directory, "Backup of table " + name + " completed");
  } catch (...) {
    try {
      directory.CloseTable(table, false, false, false, false);
    } catch (...) {
      // The backup's own failure is the one to report.
    }
    throw;
  }
  directory.CloseTable(table, false, false, false, false);
}

// ---------------------------------------------------------------------------
// Restore
// ---------------------------------------------------------------------------

// A file name from a backup file that may be written into the directory: a
// plain name, no separator, no drive, no parent reference, no control
// character.
bool IsPlainFileName(std::string_view name) {
  if (TrimBlanks(name).empty()) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsPathDelimiter(c) || c == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The first listed table that the data file of a section stands for.
const std::string* FindListedTable(std::span<const std::string> tables, std::string_view data_file_name) {
  const std::string section_table = TableBaseName(data_file_name);
  for (const std::string& listed : tables)
    if (CompareNames(TableBaseName(listed), section_table) == 0) return &listed;
  return nullptr;
}

void CheckFileResult(TDataDirectory& directory, int32_t result, std::string_view file_name) {
  if (result >= 0) return;
  const std::string database = directory.GetDisplayName();
  Engine().RaiseError(static_cast<TErrorCode>(-result), {.database = database, .table = file_name});
}

// The files of one table arriving from a backup file. Each is written under a
// temporary name in the directory; PutInPlace swaps them for the table's old
// files only when all of them arrived whole. Temporary files that were not
// put in place are deleted with the object.
class TRestoredTable {
 public:
  TRestoredTable(TDataDirectory& directory, TBackupReader& reader, std::string_view data_file_name)
      : directory_(&directory),
        reader_(&reader),
        in_memory_(directory.IsMemory()),
        path_(directory.Path()),
        table_part_(ExtractFileBaseName(data_file_name, {})) {}

  ~TRestoredTable() {
    for (const TFile& file : files_)
      if (file.pending) Engine().Files().DeleteFile(file.temporary_name, in_memory_);
  }

  TRestoredTable(const TRestoredTable&) = delete;
  TRestoredTable& operator=(const TRestoredTable&) = delete;

  // Fills a temporary file with the next copy stream of size bytes. The name
  // must be a plain file name of this table (the data file's name with
  // another extension) that no other file of the table has.
  void Receive(std::string_view file_name, int64_t size, const std::string& log_prefix) {
    CheckFileName(file_name);
    TEngineFile target;
    target.FileName = Engine().GetTempFileName(path_, kRestoreNewFileSuffix, in_memory_);
    target.InMemory = in_memory_;
    target.Exclusive = true;
    target.CreateFile();
    files_.push_back({path_ + std::string(file_name), target.FileName, true});
    LogLine(*directory_, log_prefix + std::to_string(size) + " bytes");
    TFileProgressTarget progress{directory_, std::string(file_name)};
    target.CopyFromFileObject(reader_->File(), size, ProgressEventFor(progress), directory_->GetProgressStep());
    target.Close();
  }

  // Moves the old files aside, the new ones in, and deletes the old ones. A
  // step that fails (a file in use: 11013) puts everything back as it was.
  void PutInPlace() {
    TFileLists& files = Engine().Files();
    std::vector<std::pair<std::string, std::string>> set_aside;  // table file, its temporary name
    try {
      for (const TFile& file : files_) {
        if (!files.FileExists(file.table_name, in_memory_)) continue;
        std::string old_name = Engine().GetTempFileName(path_, kRestoreOldFileSuffix, in_memory_);
        CheckFileResult(*directory_, files.RenameFile(file.table_name, old_name, in_memory_), file.table_name);
        set_aside.emplace_back(file.table_name, std::move(old_name));
      }
      for (TFile& file : files_) {
        CheckFileResult(*directory_, files.RenameFile(file.temporary_name, file.table_name, in_memory_),
                        file.table_name);
        file.pending = false;
      }
    } catch (...) {
      for (TFile& file : files_) {
        if (!file.pending && files.RenameFile(file.table_name, file.temporary_name, in_memory_) >= 0)
          file.pending = true;
      }
      for (auto aside = set_aside.rbegin(); aside != set_aside.rend(); ++aside)
        files.RenameFile(aside->second, aside->first, in_memory_);
      throw;
    }
    for (const auto& aside : set_aside) files.DeleteFile(aside.second, in_memory_);
  }

 private:
  struct TFile {
    std::string table_name;      // where the file belongs
    std::string temporary_name;  // where it arrived
    bool pending;                // the temporary file still exists
  };

  void CheckFileName(std::string_view file_name) const {
    if (!IsPlainFileName(file_name) || CompareNames(ExtractFileBaseName(file_name, {}), table_part_) != 0)
      reader_->Damaged();
    for (const TFile& file : files_)
      if (CompareNames(ExtractFileName(file.table_name), file_name) == 0) reader_->Damaged();
  }

  TDataDirectory* directory_;
  TBackupReader* reader_;
  bool in_memory_;
  std::string path_;
  std::string table_part_;
  std::vector<TFile> files_;
};

// One table section: restored when the list names its table, else read over.
void RestoreSection(TDataDirectory& directory, TBackupReader& reader, std::span<const std::string> tables) {
  const std::string data_file_name = reader.ShortString();
  const int32_t blob_field_count = reader.BlobFieldCount();
  const int64_t data_size = reader.FileSize();
  const std::string* listed = FindListedTable(tables, data_file_name);
  if (listed == nullptr) {
    reader.File().SkipFileObject(reader.File(), data_size);
    reader.ShortString();
    reader.File().SkipFileObject(reader.File(), reader.FileSize());
    if (blob_field_count > 0) {
      reader.ShortString();
      reader.File().SkipFileObject(reader.File(), reader.FileSize());
    }
    return;
  }

  const std::string name = TableBaseName(*listed);
  LogLine(directory, "Starting restore of table " + name);
  TRestoredTable restored(directory, reader, data_file_name);
  restored.Receive(data_file_name, data_size, "Restoring table " + name + " (data) ");
  const std::string index_file_name = reader.ShortString();
  const int64_t index_size = reader.FileSize();
  restored.Receive(index_file_name, index_size, "Restoring table " + name + " (indexes) ");
  if (blob_field_count > 0) {
    const std::string blob_file_name = reader.ShortString();
    const int64_t blob_size = reader.FileSize();
    restored.Receive(blob_file_name, blob_size, "Restoring table " + name + " (BLOBs) ");
  }
  restored.PutInPlace();
  LogLine(directory, "Restore of table " + name + " completed");
}

// A lock of the directory's lock file taken for the length of an operation
// and given back at its end.
class TDirectoryLockHold {
 public:
  TDirectoryLockHold(TDataDirectoryLocks& locks, void (TDataDirectoryLocks::*unlock)())
      : locks_(&locks), unlock_(unlock) {}
  // Gives the lock back; a failure is reported (the operation is not done
  // until the database is free again).
  void Release() {
    if (!held_) return;
    held_ = false;
    (locks_->*unlock_)();
  }
  ~TDirectoryLockHold() {
    try {
      Release();
    } catch (...) {
    }
  }
  TDirectoryLockHold(const TDirectoryLockHold&) = delete;
  TDirectoryLockHold& operator=(const TDirectoryLockHold&) = delete;

 private:
  TDataDirectoryLocks* locks_;
  void (TDataDirectoryLocks::*unlock_)();
  bool held_ = true;
};

}  // namespace

// ---------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------

namespace {

void LocalBackupProgress(TDataDirectory& directory, std::string_view file_name, uint16_t percent) {
  const TDirectoryProgressEvent event = directory.ProgressEvent();
  if (!event) return;
  const std::string name = ExtractFileName(file_name);
  TDataEngine& engine = Engine();
  const std::pair<const std::string*, std::string_view> kinds[] = {
      {&engine.TableDataExtension(), kDataStepSuffix},
      {&engine.TableIndexExtension(), kIndexStepSuffix},
      {&engine.TableBlobExtension(), kBlobStepSuffix},
  };
  for (const auto& [extension, suffix] : kinds) {
    if (extension->empty()) continue;
    const std::string table = RemoveFileExtension(name, *extension);
    if (table.size() != name.size()) {
      event(table + std::string(suffix), percent);
      return;
    }
  }
}

bool LocalBackup(TDataDirectory& directory, std::string_view backup_file_name, std::string_view description,
                 uint8_t compression, std::span<const std::string> tables) {
  const std::string database = directory.GetDisplayName();
  std::exception_ptr failure;
  try {
    LogLine(directory, "Backup of database " + database + " started at " + DateTimeText());
    TDataDirectoryLocks& locks = *directory.Locks();
    locks.TransLockAll();
    TDirectoryLockHold trans_area(locks, &TDataDirectoryLocks::TransUnlockAll);

    TEngineFile backup;
    backup.FileName = std::string(backup_file_name);
    backup.Exclusive = true;
    backup.CreateFile();
    LogLine(directory, "Backup file " + backup.FileName + " created");
    try {
      WriteBackupHeader(backup, description, tables);
      for (const std::string& table : tables) BackupTable(directory, backup, table, compression);
      backup.Close();
    } catch (...) {
      // A backup file that does not hold every table is no backup.
      backup.Close();
      try {
        backup.DeleteFile();
      } catch (...) {
      }
      throw;
    }
    LogLine(directory, "Backup of database " + database + " completed at " + DateTimeText());
    trans_area.Release();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) return true;
  try {
    LogLine(directory, "Error during backup of database " + database + " - " + MessageOf(failure));
  } catch (...) {
  }
  return false;
}

bool LocalBackupInfo(TDataDirectory& directory, std::string_view backup_file_name, TBackupInfo& read) {
  TEngineFile backup;
  backup.FileName = std::string(backup_file_name);
  backup.Exclusive = true;
  backup.Open();
  TBackupReader reader(backup, directory.GetDisplayName());
  ReadBackupHeader(reader, read);
  backup.Close();
  return true;
}

bool LocalRestore(TDataDirectory& directory, std::string_view backup_file_name,
                  std::span<const std::string> tables) {
  const std::string database = directory.GetDisplayName();
  std::exception_ptr failure;
  try {
    LogLine(directory, "Restore of database " + database + " started at " + DateTimeText());
    // Without a writable lock file nobody could be kept out while the files
    // are replaced.
    directory.CheckWritable(backup_file_name);
    TDataDirectoryLocks& locks = *directory.Locks();
    locks.TransLockAll();
    TDirectoryLockHold trans_area(locks, &TDataDirectoryLocks::TransUnlockAll);

    TEngineFile backup;
    backup.FileName = std::string(backup_file_name);
    backup.Exclusive = true;
    backup.Open();
    LogLine(directory, "Backup file " + backup.FileName + " read");
    locks.WriteLockAll();
    TDirectoryLockHold reader_areas(locks, &TDataDirectoryLocks::WriteUnlockAll);

    TBackupReader reader(backup, database);
    TBackupInfo header;
    ReadBackupHeader(reader, header);
    for (size_t section = 0; section < header.table_names.size(); ++section)
      RestoreSection(directory, reader, tables);

    reader_areas.Release();
    backup.Close();
    LogLine(directory, "Restore of database " + database + " completed at " + DateTimeText());
    trans_area.Release();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) return true;
  try {
    LogLine(directory, "Error during restore of database " + database + " - " + MessageOf(failure));
  } catch (...) {
  }
  return false;
}

// A local database's backup works on its files under the lock file's
// transaction area; the progress and log requests are the server's, and a
// local one reports whenever the directory's events are set.
class TLocalBackups final : public TDirectoryBackups {
 public:
  bool Backup(TDataDirectory& directory, std::string_view backup_file_name, std::string_view description,
              uint8_t compression, std::span<const std::string> tables, bool, bool) const override {
    return LocalBackup(directory, backup_file_name, description, compression, tables);
  }
  bool ReadInfo(TDataDirectory& directory, std::string_view backup_file_name, TBackupInfo& info) const override {
    return LocalBackupInfo(directory, backup_file_name, info);
  }
  bool Restore(TDataDirectory& directory, std::string_view backup_file_name, std::span<const std::string> tables,
               bool, bool) const override {
    return LocalRestore(directory, backup_file_name, tables);
  }
  void Progress(TDataDirectory& directory, std::string_view file_name, uint16_t percent) const override {
    LocalBackupProgress(directory, file_name, percent);
  }
};

// A remote database's backup is its server's; what the server reports of
// its steps goes to the directory's progress event as it is.
class TRemoteBackups final : public TDirectoryBackups {
 public:
  bool Backup(TDataDirectory& directory, std::string_view backup_file_name, std::string_view description,
              uint8_t compression, std::span<const std::string> tables, bool progress_wanted,
              bool log_wanted) const override {
    return RemoteBackupRequest(directory, [&](TRemoteBackupLink& link) {
      return link.Backup(directory.RemoteHandle(), backup_file_name, description, compression, tables,
                         progress_wanted, log_wanted);
    });
  }
  bool ReadInfo(TDataDirectory& directory, std::string_view backup_file_name, TBackupInfo& info) const override {
    return RemoteBackupRequest(directory, [&](TRemoteBackupLink& link) {
      return link.GetBackupInfo(directory.RemoteHandle(), backup_file_name, info);
    });
  }
  bool Restore(TDataDirectory& directory, std::string_view backup_file_name, std::span<const std::string> tables,
               bool progress_wanted, bool log_wanted) const override {
    return RemoteBackupRequest(directory, [&](TRemoteBackupLink& link) {
      return link.Restore(directory.RemoteHandle(), backup_file_name, tables, progress_wanted, log_wanted);
    });
  }
  void Progress(TDataDirectory& directory, std::string_view file_name, uint16_t percent) const override {
    const TDirectoryProgressEvent event = directory.ProgressEvent();
    if (event) event(file_name, percent);
  }
};

}  // namespace

const TDirectoryBackups& LocalBackups() {
  static const TLocalBackups backups;
  return backups;
}

const TDirectoryBackups& RemoteBackups() {
  static const TRemoteBackups backups;
  return backups;
}

void DoBackupProgress(TDataDirectory& directory, std::string_view file_name, uint16_t percent) {
  directory.Backups().Progress(directory, file_name, percent);
}

bool BackupDatabase(TDataDirectory& directory, std::string_view backup_file_name, std::string_view description,
                    uint8_t compression, std::span<const std::string> tables, bool progress_wanted,
                    bool log_wanted) {
  CommitOpenTransaction(directory);
  return directory.Backups().Backup(directory, backup_file_name, description, compression, tables,
                                    progress_wanted, log_wanted);
}

bool GetBackupInfo(TDataDirectory& directory, std::string_view backup_file_name, TBackupInfo& info) {
  info.table_names.clear();
  try {
    TBackupInfo read;
    const bool success = directory.Backups().ReadInfo(directory, backup_file_name, read);
    info = std::move(read);
    return success;
  } catch (...) {
    return false;
  }
}

bool RestoreDatabase(TDataDirectory& directory, std::string_view backup_file_name,
                     std::span<const std::string> tables, bool progress_wanted, bool log_wanted) {
  CommitOpenTransaction(directory);
  return directory.Backups().Restore(directory, backup_file_name, tables, progress_wanted, log_wanted);
}

}  // namespace vorlek
