#pragma once
// Transactions of a database directory: at most one per open database of a
// session. Inside a transaction every change stays in the caches of the open
// tables until it commits, and is dropped when it rolls back; unlocks of
// records and tables wait for its end. What each table does is the open
// table's part (TDataTable::StartTransaction, Commit, Rollback); this is the
// directory-level protocol around it.
//
// Two kinds:
//   - whole database (no table list): the directory holds the whole
//     transaction area of the lock file, and every open table, and every
//     table opened while it runs, takes part;
//   - table list: only the listed tables take part, each through its own
//     transaction byte, taken in ascending lock-ID order (tables without a
//     lock entry first) so that every process takes them in the same order.
// Two whole-database transactions exclude each other; a whole-database and a
// table-list transaction exclude each other on the listed tables; two
// table-list transactions only on the tables they share.
//
// A whole-database commit holds every table's reader area while it writes, so
// that no other user reads half of it.
//
// The transaction state (in transaction, table-list flag, transaction tables)
// lives in the TDataDirectory; these functions are its operations.
//
// What depends on where the database lives is chosen once, when the
// directory is made (TDataDirectory::Transactions): a remote database's
// server is told first and runs the transaction on its files, while the
// directory's own tables keep their bookkeeping; a local database's commit
// writes its tables through one journal.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vorlek {

class TCommitJournal;
class TDataDirectory;

class TDirectoryTransactions {
 public:
  // What the server is told before the directory's tables take part
  // (nothing for a local database, or with local_only).
  virtual void Start(TDataDirectory& directory, std::span<const std::string> tables, bool local_only) const = 0;
  virtual void Commit(TDataDirectory& directory, bool flush, bool end, bool local_only) const = 0;
  virtual void Rollback(TDataDirectory& directory, bool local_only) const = 0;
  // The journal every table of a commit writes through; nullptr when the
  // commit has none (a remote or in-memory database).
  virtual std::unique_ptr<TCommitJournal> CommitJournal(TDataDirectory& directory, bool flush) const = 0;

 protected:
  ~TDirectoryTransactions() = default;
};

const TDirectoryTransactions& LocalTransactions();
const TDirectoryTransactions& RemoteTransactions();

// The remote requests of transactions. The remote subsystem's session link
// (TRemoteLink) implements this beside its own interface; each call builds
// one request beginning with the database's handle, executes it and raises
// the error the reply carries. They are called under the session's request
// lock, after the session connected.
class TRemoteTransactionLink {
 public:
  // Request 110. with_table_list (servers of version 40600 and later): a
  // 4-byte table count follows the handle, then one parameter per name
  // holding its characters; count 0 when tables is empty. Older servers get
  // the handle alone.
  virtual void StartTransaction(uint32_t database_handle, std::span<const std::string> tables,
                                bool with_table_list) = 0;
  // Request 120: one byte end, one byte flush.
  virtual void CommitTransaction(uint32_t database_handle, bool end, bool flush) = 0;
  // Request 130: the handle alone.
  virtual void RollbackTransaction(uint32_t database_handle) = 0;

 protected:
  ~TRemoteTransactionLink() = default;
};

// Servers from this version on accept a table list with request 110.
inline constexpr int64_t kServerVersionTableListTransactions = 40600;

// Starts a transaction over the listed tables, or over the whole database
// when the list is empty. Nothing happens on a read-only directory or while a
// transaction is active. A listed table that is not open yet is opened
// without counting an opener (a name that is no table raises the open error).
// Lock failures raise 10229. A failed start undoes what it did and leaves no
// transaction active. local_only: a remote database sends no request (the
// directory's own table objects still take part).
void StartTransaction(TDataDirectory& directory, std::span<const std::string> tables, bool local_only = false);

// Writes every change of the transaction (an OS flush of each file with
// flush). With end the transaction ends: its locks are released and the
// tables nobody uses any more are closed. Without end it goes on with every
// lock kept, and a later rollback discards only what changed after this
// commit. Nothing happens on a read-only directory or without a transaction.
// A table whose commit fails leaves the transaction active (the reader areas
// of a whole-database commit are given back in any case).
void CommitTransaction(TDataDirectory& directory, bool flush, bool end, bool local_only = false);

// Drops every change of the transaction and ends it. Every table is rolled
// back and the locks are released even when one of the steps fails; the
// first failure is raised afterwards. Nothing happens on a read-only
// directory or without a transaction.
void RollbackTransaction(TDataDirectory& directory, bool local_only = false);

// Commits (flush, end) a transaction that is active; nothing otherwise. Run
// before a backup or restore of the database.
void CommitOpenTransaction(TDataDirectory& directory);

}  // namespace vorlek
