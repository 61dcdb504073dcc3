#pragma once
// Backup and restore of a database: all or some of its tables copied into one
// backup file, its description read back, and tables brought back from it.
//
// Backup file layout (integers little-endian; a short string is one length
// byte followed by that many characters, no padding):
//
//   order  size      field
//   1      16        signature digest: MD5 of the engine's signature text, the
//                    digest the table file headers carry
//   2      8         version, signed 64-bit: kBackupFileVersion (not checked
//                    when read)
//   3      8         backup time: date-time double (days since 1899-12-30)
//   4      1 + n     description: short string
//   5      4         table count N, signed 32-bit
//   6      N (1 + n) table names, without directory part and data extension
//   7                N table sections, in list order; nothing follows them
//
// Table section:
//
//   order  size      field
//   1      1 + n     data file name (no directory, with its extension)
//   2      4         BLOB field count of the table, signed 32-bit
//   3      8         data file size, signed 64-bit: the content bytes of the
//                    copy stream that follows
//   4                data file content: copy stream (engine/core/copy_stream.h)
//   5      1 + n     index file name
//   6      8         index file size
//   7                index file content: copy stream
//   8      1 + n     BLOB file name         (only with BLOB fields)
//   9      8         BLOB file size         (only with BLOB fields)
//   10               BLOB file content      (only with BLOB fields)
//
// A copy stream carries no length of its own; its reader is given the size
// stored before it.
//
// Both directions hold the database's transaction area for their whole run,
// so no transaction can start or commit meanwhile (and no writer outside a
// transaction can write, since each write takes its table's transaction
// byte). A backup also holds the reader byte of each table while it copies
// it, so the size it records is the size of the file it streams. A restore
// holds every table's reader area as well: nobody reads or writes the
// database until it ends.
//
// A restore writes each table's files under temporary names in the database's
// directory and puts them in place of the old files only when all of them
// arrived whole: a restore that fails leaves the table as it was. Table file
// names from the backup must be plain names (no separators, no "..") that
// belong to one table, so that nothing is written outside the directory.
// Every count and size read from a backup file is checked: a damaged backup
// file is an engine error (12036, or the copy stream's 9217 / 15002), never
// a crash.
//
// The three operations log their progress in readable lines through the
// directory's message event and report per-file progress through its
// progress event; they catch every error from their start on, log it and
// return false.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib/date_utils.h"

namespace vorlek {

class TDataDirectory;

inline constexpr int64_t kBackupFileVersion = 42200;

inline constexpr uint32_t kBackupSignatureSize = 16;
inline constexpr uint32_t kBackupVersionSize = 8;
inline constexpr uint32_t kBackupTimeSize = 8;
inline constexpr uint32_t kBackupTableCountSize = 4;
inline constexpr uint32_t kBackupBlobFieldCountSize = 4;
inline constexpr uint32_t kBackupFileSizeSize = 8;

// Suffixes of the files a restore writes beside the tables it replaces:
// the new files while they arrive, the old ones while they are put aside.
// Neither ends in a table file extension, so neither is ever taken for a
// table.
inline constexpr std::string_view kRestoreNewFileSuffix = ".restore";
inline constexpr std::string_view kRestoreOldFileSuffix = ".replaced";

// What a backup file says about itself.
struct TBackupInfo {
  std::string description;
  TDateTime backup_time = 0;
  std::vector<std::string> table_names;
};

// The remote requests of backup and restore. The remote subsystem's session
// link (TRemoteLink) implements this beside its own interface; each call
// builds one request beginning with the database's handle (strings as their
// characters, one parameter each), executes it (passing the server's
// progress and log callbacks to DoBackupProgress and the directory's
// DoMessage), raises the reply's error and returns the reply's success byte.
// Called under the session's request lock, after the session connected.
class TRemoteBackupLink {
 public:
  // Request 131: file name; description; level (1 byte); table count (4
  // bytes); each table name; progress wanted (1 byte); log wanted (1 byte).
  virtual bool Backup(uint32_t database_handle, std::string_view backup_file_name, std::string_view description,
                      uint8_t compression, std::span<const std::string> tables, bool progress_wanted,
                      bool log_wanted) = 0;
  // Request 132: file name. The reply: success; description; backup time (8
  // bytes); table count (4 bytes); each table name.
  virtual bool GetBackupInfo(uint32_t database_handle, std::string_view backup_file_name, TBackupInfo& info) = 0;
  // Request 133: file name; table count (4 bytes); each table name; progress
  // wanted (1 byte); log wanted (1 byte).
  virtual bool Restore(uint32_t database_handle, std::string_view backup_file_name,
                       std::span<const std::string> tables, bool progress_wanted, bool log_wanted) = 0;

 protected:
  ~TRemoteBackupLink() = default;
};

// How a directory's backups run, chosen with its kind when it is made
// (TDataDirectory::Backups): a local database's on its files, a remote
// one's by its server. The functions below take their part through it.
class TDirectoryBackups {
 public:
  virtual bool Backup(TDataDirectory& directory, std::string_view backup_file_name, std::string_view description,
                      uint8_t compression, std::span<const std::string> tables, bool progress_wanted,
                      bool log_wanted) const = 0;
  // May raise: GetBackupInfo reports false for that.
  virtual bool ReadInfo(TDataDirectory& directory, std::string_view backup_file_name, TBackupInfo& info) const = 0;
  virtual bool Restore(TDataDirectory& directory, std::string_view backup_file_name,
                       std::span<const std::string> tables, bool progress_wanted, bool log_wanted) const = 0;
  // DoBackupProgress's part.
  virtual void Progress(TDataDirectory& directory, std::string_view file_name, uint16_t percent) const = 0;

 protected:
  ~TDirectoryBackups() = default;
};

const TDirectoryBackups& LocalBackups();
const TDirectoryBackups& RemoteBackups();

// Copies the listed tables (names with or without the data extension) into
// a new backup file, replacing any file of that name, at compression level
// 0-9. A failure is logged, the partial backup file deleted, and false
// returned. An active transaction of the directory is committed first.
// progress_wanted and log_wanted matter only for a remote database: they ask
// the server for its callbacks; a local one reports whenever the directory's
// events are set.
bool BackupDatabase(TDataDirectory& directory, std::string_view backup_file_name, std::string_view description,
                    uint8_t compression, std::span<const std::string> tables, bool progress_wanted = true,
                    bool log_wanted = true);

// Reads the description, the time and the table names of a backup file into
// info (the names cleared first). False, raising nothing, for a missing,
// locked, short or foreign (12036) backup file.
bool GetBackupInfo(TDataDirectory& directory, std::string_view backup_file_name, TBackupInfo& info);

// Brings the listed tables back from a backup file, replacing their files;
// tables of the backup that are not listed are read over, tables not in the
// backup are left alone. A failure is logged and false returned: tables
// restored before it stay restored, the failing one keeps its old files.
bool RestoreDatabase(TDataDirectory& directory, std::string_view backup_file_name,
                     std::span<const std::string> tables, bool progress_wanted = true, bool log_wanted = true);

// Progress of one table file of a backup or restore: the directory's
// progress event gets "<table> (data)", "<table> (indexes)" or
// "<table> (BLOBs)" by the file's extension (any other file reports
// nothing); a remote database passes the server's step text as it is.
void DoBackupProgress(TDataDirectory& directory, std::string_view file_name, uint16_t percent);

}  // namespace vorlek
