// The requests of a logged-in session that work on the session and on whole
// databases: session settings, passwords, opening and closing databases,
// table names, transactions, backup and restore, cursor creation, and the
// names and rights the user may see.
#include <algorithm>
#include <cstdio>

#include "engine/core/backup.h"
#include "engine/core/client_file_names.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/path_utils.h"
#include "engine/remote/data_server.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"
#include "engine/remote/server_session.h"

namespace vorlek {
namespace {

// The name is compared ignoring case, so "memory" or "MEMORY" also opens the caller's in-memory
// database.
constexpr std::string_view kMemoryDatabaseName = "Memory";

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  // Only equal lengths can match; each pair of bytes is then compared after std::toupper, with the
  // char cast to unsigned char first so bytes above 127 are valid arguments.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Each byte becomes two lowercase hex digits, e.g. "ab" gives "6162", so the result holds only 0-9
// and a-f whatever bytes the input had.
std::string HexText(std::string_view text) {
  std::string hex;
  // Two digits plus snprintf's terminating zero.
  char digits[3];
  for (unsigned char c : text) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// The folder of the caller's in-memory database: its own for each client
// program (name and stamp) and user, so that no client sees another's
// in-memory tables.
std::string MemoryDatabaseKey(TRequestContext& context) {
  const TServerSession& session = context.Session();
  char stamp[16];
  // Always eight hex digits, e.g. stamp 255 gives "000000ff".
  std::snprintf(stamp, sizeof stamp, "%08x", session.ClientStamp());
  // For client name "A", stamp 1 and user "u" the key is "/memory-41-00000001-75/"; hex-encoding
  // both names keeps any '/' or other path character they hold out of the folder name.
  return "/memory-" + HexText(session.ClientName()) + "-" + stamp + "-" + HexText(session.UserName()) + "/";
}

// Reads count texts in the order WriteNames writes them; count comes from the request itself.
std::vector<std::string> ReadNames(TRequestContext& context, uint32_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) names.push_back(context.ReadText());
  return names;
}

void WriteNames(TRequestContext& context, const std::vector<std::string>& names) {
  // The list goes out as a 32-bit count followed by each text, the shape ReadNames reads back.
  context.WriteUInt32(static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) context.WriteText(name);
}

// ----- Session -----

void HandleSessionParams(TRequestContext& context) {
  const bool force_buffer_flush = context.ReadBool();
  const bool strict_change_detection = context.ReadBool();
  const uint8_t lock_retry_count = context.ReadUInt8();
  const uint16_t lock_wait_time = context.ReadUInt16();
  const uint8_t lock_protocol = context.ReadUInt8();
  const uint16_t progress_steps = context.ReadUInt16();
  // The protocol number is checked before any setter runs; any value above Optimistic raises an
  // error.
  if (lock_protocol > static_cast<uint8_t>(TLockProtocol::Optimistic)) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  TDataSession& session = context.EngineSession();
  session.SetForceBufferFlush(force_buffer_flush);
  session.SetStrictChangeDetection(strict_change_detection);
  session.SetLockRetryCount(lock_retry_count);
  session.SetLockWaitTime(lock_wait_time);
  session.SetLockProtocol(static_cast<TLockProtocol>(lock_protocol));
  session.SetProgressSteps(progress_steps);
}

void HandleAddPassword(TRequestContext& context) { context.EngineSession().AddPassword(context.ReadText()); }

void HandleDelPassword(TRequestContext& context) { context.EngineSession().RemovePassword(context.ReadText()); }

void HandleDelAllPasswords(TRequestContext& context) { context.EngineSession().RemoveAllPasswords(); }

// Deletes the caller's own in-memory tables whose names begin with the
// prefix (compared as plain text: no wildcards).
void HandleDelAllMemTables(TRequestContext& context) {
  const std::string prefix = context.ReadText();
  const std::string key = MemoryDatabaseKey(context);
  TDataEngine& engine = context.Engine();
  // Every file kind a table can leave in the folder: data, index and blob, each with its backup,
  // upgrade and temporary forms.
  const std::string extensions[] = {
      engine.TableDataExtension(),        engine.TableIndexExtension(),       engine.TableBlobExtension(),
      engine.TableDataBackupExtension(),  engine.TableIndexBackupExtension(), engine.TableBlobBackupExtension(),
      engine.TableDataUpgradeExtension(), engine.TableIndexUpgradeExtension(), engine.TableBlobUpgradeExtension(),
      engine.TableDataTempExtension(),    engine.TableIndexTempExtension(),   engine.TableBlobTempExtension()};
  std::vector<std::string> names;
  engine.Files().GetFileNames(key + "*", names, true, true);
  for (const std::string& name : names) {
    // Every listed name is checked again for the caller's key at its start, ignoring case; other
    // names are skipped.
    if (name.size() < key.size() || !SameNameIgnoringCase(std::string_view(name).substr(0, key.size()), key))
      continue;
    const std::string_view rest = std::string_view(name).substr(key.size());
    // What follows the key must start with the prefix and hold no '/', so files in subfolders are
    // never deleted; an empty prefix accepts every direct file of the folder.
    if (rest.size() < prefix.size() || !SameNameIgnoringCase(rest.substr(0, prefix.size()), prefix) ||
        rest.find('/') != std::string_view::npos)
      continue;
    // Only files ending in a table extension are deleted, and the extension must lie after the
    // prefix: with prefix "ord" and extension ".dat", "orders.dat" and "ord.dat" both match. Empty
    // extensions are skipped, since one would match every name.
    const bool table_file = std::any_of(std::begin(extensions), std::end(extensions), [&](const std::string& ext) {
      return !ext.empty() && rest.size() >= prefix.size() + ext.size() &&
             SameNameIgnoringCase(rest.substr(rest.size() - ext.size()), ext);
    });
    if (table_file) engine.Files().DeleteFile(name, true);
  }
}

// ----- Databases -----

void HandleGetTableNames(TRequestContext& context) {
  TDataDirectory& directory = context.ReadDatabaseHandle();
  std::vector<std::string> names;
  directory.GetTableNames(names);
  WriteNames(context, names);
}

void HandleOpenDataDir(TRequestContext& context) {
  const std::string name = context.ReadText();
  // Only clients at kVersionOpenFlag or later send the keep-open flag; older ones send nothing,
  // and it is false for them.
  const bool keep_tables_open = context.ClientVersion() >= kVersionOpenFlag ? context.ReadBool() : false;
  TDataSession& session = context.EngineSession();
  TServerDatabase entry;
  entry.name = name;
  TDataDirectory* directory = nullptr;
  if (SameNameIgnoringCase(name, kMemoryDatabaseName)) {
    // Every client and user pair gets its own folder from MemoryDatabaseKey, with every right.
    directory = &session.OpenDatabase(kMemoryDatabaseName, MemoryDatabaseKey(context), false, keep_tables_open);
    entry.rights = kAllDatabaseRights;
    entry.in_memory = true;
  } else {
    TServerAccounts& accounts = context.Server().Accounts();
    std::string path;
    // A database the accounts give this user no path for is refused with VORLEK_REMOTENODB.
    if (!accounts.GetDatabasePath(context.UserName(), name, path))
      context.Engine().RaiseError(VORLEK_REMOTENODB, {.database = name});
    directory = &session.OpenDatabase(name, path, false, keep_tables_open);
    entry.rights = accounts.GetDatabaseRights(context.UserName(), name);
    // The folder is kept with a trailing delimiter; BackupFilePath places backup files in it and
    // refuses databases without one.
    entry.folder = IncludeTrailingBackslash(NormalizePathDelimiters(path));
  }
  entry.directory = directory->Handle();
  // The reply is the new database handle followed by whether the directory opened read-only.
  const uint32_t handle = context.AddDatabase(std::move(entry));
  context.WriteUInt32(handle);
  context.WriteBool(directory->ReadOnly());
}

void HandleCloseDataDir(TRequestContext& context) {
  uint32_t handle = 0;
  TDataDirectory& directory = context.ReadDatabaseHandle(&handle);
  TServerSession& session = context.Session();
  // Handles of what lives on this database go with it.
  std::vector<uint32_t> cursors;
  // Cursor handles on this database are gathered first and removed after the walk, so RemoveCursor
  // never runs inside ForEach.
  session.Cursors().ForEach([&](uint32_t cursor, TServerCursor& entry) {
    if (entry.database == handle) cursors.push_back(cursor);
  });
  for (uint32_t cursor : cursors) context.RemoveCursor(cursor);
  session.Statements().RemoveIf([&](uint32_t, const TServerStatement& entry) { return entry.database == handle; });
  // The handle is dropped before the directory closes, after every cursor and statement handle
  // that named it.
  context.RemoveDatabase(handle);
  context.EngineSession().CloseDatabase(&directory, false);
}

void HandleCreateCursor(TRequestContext& context) {
  uint32_t database = 0;
  TDataDirectory& directory = context.ReadDatabaseHandle(&database);
  // The directory registers the cursor and frees it when it closes; the
  // handle table only names it.
  auto* cursor = new TDataCursor(directory);
  // The cursor handle records its database handle, which is how HandleCloseDataDir finds it.
  context.WriteUInt32(context.AddCursor(*cursor, database));
}

// ----- Transactions -----

void HandleStartTrans(TRequestContext& context) {
  TDataDirectory& directory = context.ReadDatabaseHandle();
  std::vector<std::string> tables;
  // Clients before kVersionTransactionTables send no table list; StartTransaction then gets an
  // empty one.
  if (context.ClientVersion() >= kVersionTransactionTables) tables = ReadNames(context, context.ReadCount());
  StartTransaction(directory, tables);
}

void HandleCommitTrans(TRequestContext& context) {
  TDataDirectory& directory = context.ReadDatabaseHandle();
  (void)context.ReadBool();  // the end flag: a commit over the wire always ends
  const bool flush = context.ReadBool();
  // The flush flag is the client's; the end flag read above is not passed on.
  CommitTransaction(directory, flush, true);
}

void HandleRollbackTrans(TRequestContext& context) { RollbackTransaction(context.ReadDatabaseHandle()); }

// ----- Backup and restore -----

// While a backup or restore runs, the directory's progress and log go to
// the client as callbacks when it asked for them; the directory's own
// events come back afterwards.
class TBackupCallbacks {
 public:
  // The directory's own events are saved before being replaced; an unwanted kind is set to an
  // empty event, so during the run it goes neither to the client nor to the directory's own
  // handler.
  TBackupCallbacks(TRequestContext& context, TDataDirectory& directory, bool progress_wanted, bool log_wanted)
      : context_(context),
        directory_(directory),
        saved_progress_(directory.ProgressEvent()),
        saved_message_(directory.MessageEvent()) {
    directory.SetProgressEvent(progress_wanted ? TDirectoryProgressEvent{&Progress, this} : TDirectoryProgressEvent{});
    directory.SetMessageEvent(log_wanted ? TDirectoryMessageEvent{&Message, this} : TDirectoryMessageEvent{});
  }
  // Puts the saved events back, so the directory's handlers return however the backup or restore
  // ends.
  ~TBackupCallbacks() {
    directory_.SetProgressEvent(saved_progress_);
    directory_.SetMessageEvent(saved_message_);
  }
  // A copy's destructor would put the saved events back a second time.
  TBackupCallbacks(const TBackupCallbacks&) = delete;
  TBackupCallbacks& operator=(const TBackupCallbacks&) = delete;

 private:
  // The step text is cut to kMaxWireTextLength before it goes on the wire; the percent goes as
  // sent by the directory.
  static void Progress(void* data, std::string_view step, uint16_t percent) {
    auto* self = static_cast<TBackupCallbacks*>(data);
    self->context_.SendCallback(TCallbackKind::SteppedProgress, [&](TFrameWriter& writer) {
      writer.PutText(step.substr(0, kMaxWireTextLength));
      writer.PutUInt16(percent);
    });
  }
  static void Message(void* data, std::string_view text) {
    auto* self = static_cast<TBackupCallbacks*>(data);
    self->context_.SendCallback(TCallbackKind::Log,
                                [&](TFrameWriter& writer) { writer.PutText(text.substr(0, kMaxWireTextLength)); });
  }

  TRequestContext& context_;
  TDataDirectory& directory_;
  TDirectoryProgressEvent saved_progress_;
  TDirectoryMessageEvent saved_message_;
};

// The backup file a client names: a plain file name in the database's
// folder, refused like the file of an EXPORT (code VORLEK_EXPORTERROR, the
// backup being written) or an IMPORT (VORLEK_IMPORTERROR, read) with the
// reason in the message. The in-memory database has no folder to hold one.
std::string BackupFilePath(TRequestContext& context, const TServerDatabase& database, std::string_view name,
                           TErrorCode code) {
  // The in-memory database, or any entry without a folder, is refused as not authorized for this
  // user and database.
  if (database.in_memory || database.folder.empty())
    context.Engine().RaiseError(VORLEK_REMOTENOTAUTH, {.user = context.UserName(), .database = database.name});
  return ClientFilePath(database.folder, name, code, name);
}

void HandleBackup(TRequestContext& context) {
  uint32_t handle = 0;
  TDataDirectory& directory = context.ReadDatabaseHandle(&handle);
  const TServerDatabase& database = context.ResolveDatabaseEntry(handle);
  // The Backup right is checked before the rest of the request is read.
  context.CheckRight(database, TDatabaseRight::Backup);
  const std::string file_name = BackupFilePath(context, database, context.ReadText(), VORLEK_EXPORTERROR);
  const std::string description = context.ReadText();
  const uint8_t compression = context.ReadUInt8();
  // Levels above kMaxCompressionLevel are refused before any file is written.
  if (compression > kMaxCompressionLevel) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  const std::vector<std::string> tables = ReadNames(context, context.ReadCount());
  const bool progress_wanted = context.ReadBool();
  const bool log_wanted = context.ReadBool();
  bool success = false;
  {
    // The callbacks live only in this block, so the directory's events are restored before the
    // reply is written.
    TBackupCallbacks callbacks(context, directory, progress_wanted, log_wanted);
    success = BackupDatabase(directory, file_name, description, compression, tables, progress_wanted, log_wanted);
  }
  context.WriteBool(success);
}

void HandleBackupInfo(TRequestContext& context) {
  uint32_t handle = 0;
  TDataDirectory& directory = context.ReadDatabaseHandle(&handle);
  const TServerDatabase& database = context.ResolveDatabaseEntry(handle);
  // Reading a backup's contents needs the Restore right, as a restore does.
  context.CheckRight(database, TDatabaseRight::Restore);
  const std::string file_name = BackupFilePath(context, database, context.ReadText(), VORLEK_IMPORTERROR);
  TBackupInfo info;
  // The description, time and table names are written even when success is false; they then hold
  // whatever the default-constructed info holds.
  const bool success = GetBackupInfo(directory, file_name, info);
  context.WriteBool(success);
  context.WriteText(info.description);
  context.WriteDouble(info.backup_time);
  WriteNames(context, info.table_names);
}

void HandleRestore(TRequestContext& context) {
  uint32_t handle = 0;
  TDataDirectory& directory = context.ReadDatabaseHandle(&handle);
  const TServerDatabase& database = context.ResolveDatabaseEntry(handle);
  context.CheckRight(database, TDatabaseRight::Restore);
  const std::string file_name = BackupFilePath(context, database, context.ReadText(), VORLEK_IMPORTERROR);
  const std::vector<std::string> tables = ReadNames(context, context.ReadCount());
  const bool progress_wanted = context.ReadBool();
  const bool log_wanted = context.ReadBool();
  bool success = false;
  {
    // As in HandleBackup, the events are restored before the success flag goes out.
    TBackupCallbacks callbacks(context, directory, progress_wanted, log_wanted);
    success = RestoreDatabase(directory, file_name, tables, progress_wanted, log_wanted);
  }
  context.WriteBool(success);
}

// ----- What the user may see and change of the server's accounts -----

void HandleChangeOwnPassword(TRequestContext& context) {
  const std::string user = context.ReadText();
  const std::string password = context.ReadText();
  // Only the session's own user may be named, ignoring case, and the password is set under the
  // session's user name, not the text sent; a mismatch and a failed change both give
  // VORLEK_REMOTENOUSER.
  if (!SameNameIgnoringCase(user, context.UserName()) ||
      !context.Server().Accounts().SetUserPassword(context.UserName(), password))
    context.Engine().RaiseError(VORLEK_REMOTENOUSER, {.user = user});
}

void HandleGetDbNames(TRequestContext& context) {
  WriteNames(context, context.Server().Accounts().GetDatabaseNames(context.UserName(), true));
}

void HandleGetProcNames(TRequestContext& context) {
  WriteNames(context, context.Server().Accounts().GetProcedureNames(context.UserName(), true));
}

void HandleGetDbUser(TRequestContext& context) {
  const std::string database = context.ReadText();
  const std::string user = context.ReadText();
  TServerAccounts& accounts = context.Server().Accounts();
  // The user check comes first, so asking about another user gives VORLEK_REMOTENODBUSER whether
  // or not the database exists.
  if (!SameNameIgnoringCase(user, context.UserName()))
    context.Engine().RaiseError(VORLEK_REMOTENODBUSER, {.user = user, .database = database});
  if (!accounts.DatabaseExists(database)) context.Engine().RaiseError(VORLEK_REMOTENODB, {.database = database});
  if (!accounts.HasDatabaseUser(context.UserName(), database))
    context.Engine().RaiseError(VORLEK_REMOTENODBUSER, {.user = user, .database = database});
  // The reply is the user's rights on the database as the 32-bit set.
  context.WriteUInt32(accounts.GetDatabaseRights(context.UserName(), database));
}

}  // namespace

// Binds each request code of this file to its handler in the dispatch table.
void RegisterDatabaseRequests(TRequestTable& table) {
  table.Register(REQUEST_SESSIONPARAMS, &HandleSessionParams);
  table.Register(REQUEST_DELALLMEMTABLES, &HandleDelAllMemTables);
  table.Register(REQUEST_GETTABLENAMES, &HandleGetTableNames);
  table.Register(REQUEST_OPENDATADIR, &HandleOpenDataDir);
  table.Register(REQUEST_CLOSEDATADIR, &HandleCloseDataDir);
  table.Register(REQUEST_ADDPASSWORD, &HandleAddPassword);
  table.Register(REQUEST_DELPASSWORD, &HandleDelPassword);
  table.Register(REQUEST_DELALLPASSWORDS, &HandleDelAllPasswords);
  table.Register(REQUEST_STARTTRANS, &HandleStartTrans);
  table.Register(REQUEST_COMMITTRANS, &HandleCommitTrans);
  table.Register(REQUEST_ROLLBACKTRANS, &HandleRollbackTrans);
  table.Register(REQUEST_BACKUP, &HandleBackup);
  table.Register(REQUEST_BACKUPINFO, &HandleBackupInfo);
  table.Register(REQUEST_RESTORE, &HandleRestore);
  table.Register(REQUEST_CREATECURSOR, &HandleCreateCursor);
  table.Register(REQUEST_CHANGEOWNPASSWORD, &HandleChangeOwnPassword);
  table.Register(REQUEST_GETDBNAMES, &HandleGetDbNames);
  table.Register(REQUEST_GETPROCNAMES, &HandleGetProcNames);
  table.Register(REQUEST_GETDBUSER, &HandleGetDbUser);
}

}  // namespace vorlek
