#pragma once
// A database directory: one open database of one session. It is a directory
// on disk, the in-memory database "Memory" (whose tables and lock file are
// memory files of the engine), or a database on a remote server. The session
// hands the same object to every user of the database and counts them.
//
// The directory owns the one TDataTable per table name that all cursors and
// statements of the database share (sorted by name), the lock file of a local
// database, the lists of its cursors and statements, and the transaction
// state. It is used by its session's thread; processes and other sessions
// meet only through the lock file and the shared file objects.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/core/lock_file.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/method_pointer.h"
#include "engine/lib/safe_object.h"

namespace vorlek {

class TDataDirectory;
class TDataEngine;
class TDataSession;
class TDirectoryBackups;
class TDirectoryStorage;
class TDirectoryTransactions;

// A database name is cut to this many characters.
inline constexpr size_t kMaxDatabaseNameLength = 60;

// The progress of backup and restore (step text, percent done) and their log
// messages.
using TDirectoryProgressEvent = TMethod<void(std::string_view step, uint16_t percent)>;
using TDirectoryMessageEvent = TMethod<void(std::string_view text)>;

// What the directory needs of an SQL statement open on it. The SQL engine's
// statements derive from it. A statement registered with AddStatement leaves
// the list when it is destroyed, and the directory deletes the statements
// still registered when it is destroyed itself, so a registered statement
// must have been made with new.
class TDirectoryStatement {
 public:
  TDirectoryStatement() = default;
  virtual ~TDirectoryStatement();
  TDirectoryStatement(const TDirectoryStatement&) = delete;
  TDirectoryStatement& operator=(const TDirectoryStatement&) = delete;

  // Replaces the data half of every event of the statement that is set.
  virtual void SetEventData(void* data) = 0;

  TDataDirectory* RegisteredDirectory() const { return directory_; }

 private:
  friend class TDataDirectory;
  TDataDirectory* directory_ = nullptr;
};

// What the directory needs of a cursor open on it; TDataCursor derives from
// it. Registration and freeing work as for statements.
class TDirectoryCursor {
 public:
  TDirectoryCursor() = default;
  virtual ~TDirectoryCursor();
  TDirectoryCursor(const TDirectoryCursor&) = delete;
  TDirectoryCursor& operator=(const TDirectoryCursor&) = delete;

  // Replaces the data half of every event of the cursor that is set.
  virtual void SetEventData(void* data) = 0;

  TDataDirectory* RegisteredDirectory() const { return directory_; }

 private:
  friend class TDataDirectory;
  TDataDirectory* directory_ = nullptr;
};

// A table parked by its last close and its place among the parked tables of
// the process. A parked table keeps a handle on each of its files open, and
// every directory of the process parks its own (a server's sessions each
// have theirs): past a process-wide number no table parks, so that parked
// tables never crowd out the files users open.
class TParkedTable {
 public:
  static constexpr size_t kMostInProcess = 64;
  // Whether another table may park now.
  static bool RoomLeft();
  // The tables parked in the process now.
  static size_t Count();

  explicit TParkedTable(std::unique_ptr<TDataTable> table);
  TParkedTable(TParkedTable&& other) noexcept;
  TParkedTable& operator=(TParkedTable&& other) noexcept;
  ~TParkedTable();

  TDataTable& Table() const { return *table_; }
  std::unique_ptr<TDataTable> Take();

 private:
  std::unique_ptr<TDataTable> table_;
};

class TDataDirectory final : public TSafeObject, public TTableDirectory, public TLockFileOwner {
 public:
  // path: the directory with its trailing separator (empty for a remote
  // database or the in-memory database without a directory). A local
  // session's directory opens (or creates) its lock file here; a directory
  // whose lock file cannot be written becomes read-only.
  TDataDirectory(TDataSession& session, std::string_view path, std::string_view name);
  // A local database rolls back an unfinished transaction; then every
  // statement, every cursor, every open table and the lock file are freed.
  ~TDataDirectory() override;

  TDataSession& Session() const override { return *session_; }
  TDataEngine& OwnerEngine() const;

  // The database name as given, at most 60 characters.
  const std::string& Name() const { return name_; }
  // The directory path with its trailing separator ("/"); empty for a remote
  // database and for the in-memory database opened without a directory.
  std::string Path() const override { return path_; }
  // The same, without a copy: what the storage builds file names from.
  const std::string& PathName() const { return path_; }
  // The server's handle of a remote database.
  uint32_t RemoteHandle() const { return remote_handle_; }
  void SetRemoteHandle(uint32_t handle) { remote_handle_ = handle; }
  // Read-only: from the lock file (local) or the server's reply (remote).
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  // Tables no cursor uses any more stay open.
  bool KeepTablesOpen() const override { return keep_tables_open_; }
  void SetKeepTablesOpen(bool keep) { keep_tables_open_ = keep; }
  // The lock file of a local database; nullptr for a remote one.
  TDataDirectoryLocks* Locks() const override { return locks_.get(); }

  // ----- Users -----
  int32_t ReferenceCount() const { return reference_count_; }
  void AddReference();
  // Never below 0. The session frees the directory when the count is 0.
  void ReleaseReference();

  // ----- Names and state -----
  // Chosen when the directory is made, from its session's kind: a remote
  // directory makes remote tables (remote_data_table.h), a local one tables
  // on its files (local_data_table.h).
  bool IsRemote() const { return remote_; }
  // Where the tables are stored (directory_storage.h), and how transactions
  // (transactions.h) and backups (backup.h) of the directory run, chosen
  // with its kind.
  const TDirectoryStorage& Storage() const { return *storage_; }
  const TDirectoryTransactions& Transactions() const { return *transactions_; }
  const TDirectoryBackups& Backups() const { return *backups_; }
  // The in-memory database: the name "Memory" in any case.
  bool IsMemory() const override;
  // The name shown in messages: the path without its trailing separator for
  // a local database of a session that is not a server session; otherwise,
  // and for the in-memory database without a path, the database name.
  std::string GetDisplayName() const override;
  uint16_t GetProgressStep() const;
  int64_t GetServerVersion() const;
  // Raises 11013 with the name and the display name on a read-only directory.
  void CheckWritable(std::string_view name) const;

  // ----- Table names and existence -----
  // The names of the directory's tables (data files without extension):
  // from the server, or from the engine's memory or disk files, by name.
  void GetTableNames(std::vector<std::string>& names) override;
  // The name gets the data extension (the temporary one when temporary).
  // True when an open table object stands for that data file; else, unless
  // open_only, when the file exists (asked of the server for a remote
  // database, with the name as given).
  bool TableExists(std::string_view name, bool open_only, bool temporary);
  // The first of <first five digits of the thread id><n><data extension>,
  // n = 0, 1, ..., that names no table and that no rewrite claims
  // (TRewriteClaim). Listings leave the claimed names out.
  std::string GetTempTableName();

  // ----- Open tables (sorted by name) -----
  // Binary search; when not found, index is where the name would go.
  bool FindOpenTable(std::string_view name, size_t& index) const;
  size_t OpenTableCount() const { return open_tables_.size(); }
  TDataTable& OpenTableAt(size_t index) const { return *open_tables_[index]; }
  // Closes the files a close kept open for the table of that name (see
  // TDataTable::SetKeepFilesOpen) and forgets the table; nothing for a
  // table that is not kept so.
  void CloseKeptTable(std::string_view name);

  // The directory's one table object of that name, opened (and, unless
  // no_count, counting an opener). Exclusive use conflicts raise 11013. The
  // two result flags only decide whether the table's query count moves (it
  // does when they are equal).
  TDataTable& OpenTable(std::string_view name, std::string_view alternate_name, bool exclusive, bool temporary,
                        bool query_result, bool second_result, bool no_count, bool verify);
  // Counts an opener off (or, with no_count, closes without counting) and
  // frees the table when nobody uses or keeps it (a table inside a
  // transaction is always kept). 11010 for a table that is not the
  // directory's.
  void CloseTable(TDataTable& table, bool discard, bool query_result, bool second_result, bool no_count);
  // The next OpenTable hands this header repair to the table it opens
  // (TDataTable::SetOpenHeaderRepair) and forgets it; nullptr cancels it.
  void SetNextOpenHeaderRepair(TRepairLog* log, bool verify_only) {
    next_open_repair_log_ = log;
    next_open_repair_verify_only_ = verify_only;
  }
  // Closes (with discard) every open table that has no opener, last first,
  // and every parked one.
  void CloseUnusedTables();
  // The open table of that name, when there is one, is parked rather than
  // closed by the close that leaves it without an opener
  // (TDataTable::SetKeepWarm): a statement's source table.
  void KeepTableWarm(std::string_view name);
  // Makes the table's files and returns the table object, open and held
  // exclusively. 11013 on a read-only directory or for a table in use.
  TDataTable& CreateTable(std::string_view name, bool temporary, const TTableDefinition& definition);
  // Renames the table's files into the destination directory under the new
  // name (to_backup: the backup extensions). The table object stays in the
  // list under its new name, unless the files left for another directory.
  // 11013 on a read-only directory or for a table in use.
  void RenameTable(std::string_view name, TDataDirectory& destination, std::string_view new_name, bool to_backup);
  void DeleteTable(std::string_view name);
  // Deletes an open table its only opener gives up, its buffered changes
  // unwritten (TDataTable::DropFiles), and forgets it.
  void DropTable(TDataTable& table);

  // One table may wait out of sight between two uses: a statement's answer,
  // made again and again to one definition, is set aside when its statement
  // goes and taken back, under the next statement's name, by the next
  // answer made to that definition, instead of being dropped and made anew.
  // Set aside, the table is in no list of the directory and its files are
  // in none of the engine's (TDataTable::SetAsideFiles): no name, listing
  // or count finds it, as none finds a dropped table. Only an open,
  // exclusive table of an in-memory directory, outside a transaction, whose
  // one opener let it go open (TCursorTables::ReleaseOpenTableToKeep), is
  // set aside (11013 otherwise, the table staying as it was); an earlier
  // one goes then, and so does one left when the directory closes or
  // closes its unused tables.
  void SetAsideTable(TDataTable& table, std::unique_ptr<TTableDefinition> definition);
  // The definition the set-aside table was made to; nullptr when none.
  const TTableDefinition* SetAsideDefinition() const {
    return set_aside_table_ != nullptr ? set_aside_definition_.get() : nullptr;
  }
  // The set-aside table listed again as name, open, its opener passing to
  // the caller (TCursorTables::TakeOverOpenTable), and its definition
  // passing to definition; its rows are what they were. A failure lets the
  // table go and raises.
  TDataTable& TakeBackTable(std::string_view name, std::unique_ptr<TTableDefinition>& definition);
  // Deletes the set-aside table, unwritten, when there is one.
  void DropSetAsideTable() noexcept;

  // ----- Transaction state -----
  bool InTransaction() const { return in_transaction_; }
  void SetInTransaction(bool in_transaction) { in_transaction_ = in_transaction; }
  bool TableListTransaction() const override { return table_list_transaction_; }
  void SetTableListTransaction(bool table_list) { table_list_transaction_ = table_list; }
  // The tables of a transaction over a list of tables (not owned).
  std::vector<TDataTable*>& TransactionTables() { return transaction_tables_; }
  // A table that is (re)opened, or handed over open by its creation, while a
  // whole-database transaction runs joins it.
  void JoinTransaction(TDataTable& table, bool query_result);

  // ----- Cursors and statements -----
  void AddCursor(TDirectoryCursor* cursor);
  // Removing one that is not in the list does nothing.
  void RemoveCursor(TDirectoryCursor* cursor);
  size_t CursorCount() const { return cursors_.size(); }
  void AddStatement(TDirectoryStatement* statement);
  void RemoveStatement(TDirectoryStatement* statement);
  size_t StatementCount() const { return statements_.size(); }
  // Frees every statement registered here. A statement may own a result
  // cursor of another directory (an answer table in the private folder), so
  // a session frees all its statements before any of its directories.
  void FreeStatements();

  // ----- Events of backup and restore -----
  void SetProgressEvent(TDirectoryProgressEvent event) { progress_event_ = event; }
  TDirectoryProgressEvent ProgressEvent() const { return progress_event_; }
  void SetMessageEvent(TDirectoryMessageEvent event) { message_event_ = event; }
  TDirectoryMessageEvent MessageEvent() const { return message_event_; }
  // New data for the progress and message events (those that are set), every
  // cursor and every statement of the directory.
  void SetEventData(void* data);
  // Calls the message event when set.
  void DoMessage(std::string_view text);

 private:
  // Takes the table object out of the open-table (and transaction-table)
  // lists and frees it.
  void FreeOpenTable(size_t index);
  // FreeOpenTable for a parked table, which goes to the parked tables
  // instead (the oldest of them closed when there are too many).
  void ShelveParkedTable(size_t index);
  // The parked table an open of the name in that mode takes back, out of
  // the parked tables; nullptr when none.
  std::unique_ptr<TDataTable> TakeParkedTable(std::string_view name, std::string_view alternate_name, bool exclusive,
                                              bool temporary);
  // A new table object of the directory's kind; nothing is opened.
  std::unique_ptr<TDataTable> MakeTable(std::string_view name, std::string_view display_name, bool exclusive,
                                        bool temporary);
  // The position of the object in the open-table list; raises 11010 when the
  // directory does not hold it.
  size_t IndexOfOpenTable(const TDataTable& table) const;
  // Closes the files of a table nobody uses before its files are replaced,
  // renamed or deleted (a kept-open table still holds them).
  void CloseIdleTable(TDataTable& table);
  // Destruction of a local database: an unfinished transaction is rolled
  // back (errors swallowed).
  void RollbackOnClose() noexcept;
  [[noreturn]] void RaiseTableError(TErrorCode code, std::string_view table_name) const;

  // The data files of the open tables, counted by their trimmed upper-case
  // names (names compare that way), so that TableExists and GetTempTableName
  // need not walk the list: a statement of many parts holds an answer table
  // per part, and makes each of them through both.
  //   OpenFileKey      the key of the data file a table stands for
  //   RefreshOpenFiles rebuilds the counts when the engine's data extensions
  //                    changed since they were taken
  //   AddOpenFile      counts a table that is about to enter the list
  //   RemoveOpenFile   counts off a table that is still in the list
  //   ChangeOpenFile   recounts a listed table whose name or temporary flag
  //                    the call changes
  std::string OpenFileKey(const TDataTable& table) const;
  void RefreshOpenFiles();
  void AddOpenFile(const TDataTable& table);
  void RemoveOpenFile(const TDataTable& table);
  template <class Change>
  void ChangeOpenFile(const TDataTable& table, Change&& change);
  bool OpenFileTaken(std::string_view file_name) const;
  // The key of temporary name number n under the prefix (the file name
  // GetTempTableName tests).
  std::string TempFileKey(const std::string& prefix, uint64_t number) const;

  TDataSession* session_;
  bool remote_;
  const TDirectoryStorage* storage_;
  const TDirectoryTransactions* transactions_;
  const TDirectoryBackups* backups_;
  uint32_t remote_handle_ = 0;
  std::string name_;
  // Whether name_ names the in-memory database: asked for every file a
  // table opens, creates or deletes, and name_ never changes.
  bool memory_ = false;
  std::string path_;
  std::unique_ptr<TDataDirectoryLocks> locks_;
  bool read_only_ = false;
  TRepairLog* next_open_repair_log_ = nullptr;
  bool next_open_repair_verify_only_ = true;
  bool keep_tables_open_ = false;
  std::vector<std::unique_ptr<TDataTable>> open_tables_;
  // Tables parked by their last close, oldest first; not in the open-table
  // list, so that nothing of the directory sees them open.
  std::vector<TParkedTable> parked_tables_;
  // The table set aside (SetAsideTable), open, and its definition.
  std::unique_ptr<TDataTable> set_aside_table_;
  std::unique_ptr<TTableDefinition> set_aside_definition_;
  std::unordered_map<std::string, uint32_t> open_files_;
  std::string open_files_data_extension_;
  std::string open_files_temp_extension_;
  bool open_files_taken_ = false;
  // Per thread-id prefix of temporary names: every number below it names the
  // data file of an open table, so the search for a free one starts there.
  std::vector<std::pair<std::string, uint64_t>> temp_name_floors_;
  std::vector<TDataTable*> transaction_tables_;
  std::vector<TDirectoryCursor*> cursors_;
  std::vector<TDirectoryStatement*> statements_;
  int32_t reference_count_ = 0;
  bool in_transaction_ = false;
  bool table_list_transaction_ = false;
  TDirectoryProgressEvent progress_event_;
  TDirectoryMessageEvent message_event_;
};

}  // namespace vorlek
