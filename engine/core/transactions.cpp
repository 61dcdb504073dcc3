// Transactions of a database directory: the directory-level protocol around
// the open tables' own transaction steps.
#include "engine/core/transactions.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/core/commit_journal.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/first_failure.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {
namespace {

// A table name as a transaction list compares it: trimmed, without the data
// extension (a table may be named with or without it).
std::string ListedTableName(std::string_view name) {
  return RemoveFileExtension(TrimBlanks(name), Engine().TableDataExtension());
}

bool IsListedTable(const TDataTable& table, std::string_view listed_name) {
  return CompareNames(ListedTableName(table.Name()), listed_name) == 0;
}

// The journal of one commit and the tables that joined it. A commit that
// fails puts the files back as they were before it (the tables' caches keep
// the transaction, which a rollback then drops); the tables leave the
// journal once it is committed or put back, and only then give up the write
// locks they kept for it.
class TCommitGroup {
 public:
  TCommitGroup(TDataDirectory& directory, bool flush)
      : journal_(directory.Transactions().CommitJournal(directory, flush)) {}
  ~TCommitGroup() { Abandon(); }
  TCommitGroup(const TCommitGroup&) = delete;
  TCommitGroup& operator=(const TCommitGroup&) = delete;

  void Join(TDataTable& table) {
    if (!journal_ || !table.Journaled()) return;
    tables_.push_back(&table);
    table.JoinJournal(journal_.get());
  }
  void Commit() {
    if (journal_) journal_->Commit();
    Leave();
  }
  void Abandon() noexcept {
    if (journal_) {
      try {
        journal_->RollBack();
      } catch (...) {
        // Left for the next opener of the tables.
      }
      journal_.reset();
    }
    Leave();
  }

 private:
  void Leave() noexcept {
    for (TDataTable* table : tables_) {
      try {
        table->JoinJournal(nullptr);
      } catch (...) {
      }
    }
    tables_.clear();
  }

  std::unique_ptr<TCommitJournal> journal_;
  std::vector<TDataTable*> tables_;
};

// The transaction requests of the session's link: under the request lock,
// after connecting. A link that does not offer them cannot reach the
// server's transactions, which the session reports as a failed connection.
void RemoteTransactionRequest(TDataDirectory& directory,
                              const std::function<void(TRemoteTransactionLink&)>& request) {
  TDataSession& session = directory.Session();
  session.RemoteRequest([&](TRemoteLink& link) {
    auto* transactions = dynamic_cast<TRemoteTransactionLink*>(&link);
    if (transactions == nullptr)
      session.OwnerEngine().RaiseError(VORLEK_REMOTECONNECT, {.server = session.GetRemoteHost()});
    request(*transactions);
  });
}

class TLocalTransactions final : public TDirectoryTransactions {
 public:
  void Start(TDataDirectory&, std::span<const std::string>, bool) const override {}
  void Commit(TDataDirectory&, bool, bool, bool) const override {}
  void Rollback(TDataDirectory&, bool) const override {}
  std::unique_ptr<TCommitJournal> CommitJournal(TDataDirectory& directory, bool flush) const override {
    if (directory.IsMemory()) return nullptr;
    return std::make_unique<TCommitJournal>(directory.Path(), flush || directory.Session().ForceBufferFlush());
  }
};

class TRemoteTransactions final : public TDirectoryTransactions {
 public:
  void Start(TDataDirectory& directory, std::span<const std::string> tables, bool local_only) const override {
    if (local_only) return;
    const bool with_table_list = directory.GetServerVersion() >= kServerVersionTableListTransactions;
    RemoteTransactionRequest(directory, [&](TRemoteTransactionLink& link) {
      link.StartTransaction(directory.RemoteHandle(), tables, with_table_list);
    });
  }
  void Commit(TDataDirectory& directory, bool flush, bool end, bool local_only) const override {
    if (local_only) return;
    RemoteTransactionRequest(directory, [&](TRemoteTransactionLink& link) {
      link.CommitTransaction(directory.RemoteHandle(), end, flush);
    });
  }
  void Rollback(TDataDirectory& directory, bool local_only) const override {
    if (local_only) return;
    RemoteTransactionRequest(directory, [&](TRemoteTransactionLink& link) {
      link.RollbackTransaction(directory.RemoteHandle());
    });
  }
  // The server's commit keeps its files whole.
  std::unique_ptr<TCommitJournal> CommitJournal(TDataDirectory&, bool) const override { return nullptr; }
};

void StartTableListTransaction(TDataDirectory& directory, std::span<const std::string> tables) {
  directory.SetTableListTransaction(true);
  std::vector<TDataTable*>& transaction_tables = directory.TransactionTables();
  try {
    std::vector<std::string> listed_names;
    listed_names.reserve(tables.size());
    for (const std::string& name : tables) listed_names.push_back(ListedTableName(name));

    // A listed table that no table object stands for yet is opened for the
    // transaction without counting an opener; the end of the transaction
    // closes it again when nobody opened it meanwhile.
    for (size_t i = 0; i < tables.size(); ++i) {
      bool open = false;
      for (size_t t = 0; t < directory.OpenTableCount() && !open; ++t)
        open = IsListedTable(directory.OpenTableAt(t), listed_names[i]);
      if (!open) directory.OpenTable(tables[i], {}, false, false, false, false, true, true);
    }

    transaction_tables.clear();
    for (size_t t = 0; t < directory.OpenTableCount(); ++t) {
      TDataTable& table = directory.OpenTableAt(t);
      for (const std::string& listed_name : listed_names)
        if (IsListedTable(table, listed_name)) transaction_tables.push_back(&table);
    }
    // Every process takes the transaction bytes in the same order, so two
    // table-list transactions over common tables cannot wait on each other
    // in a circle. Tables without a lock entry (ID 0) take no byte.
    std::stable_sort(transaction_tables.begin(), transaction_tables.end(),
                     [](const TDataTable* a, const TDataTable* b) { return a->LockID() < b->LockID(); });
    for (TDataTable* table : transaction_tables) table->StartTransaction();
    directory.SetInTransaction(true);
  } catch (...) {
    for (auto table = transaction_tables.rbegin(); table != transaction_tables.rend(); ++table) {
      try {
        (*table)->Rollback();
      } catch (...) {
        // The start's own error is the one to report.
      }
    }
    directory.SetInTransaction(false);
    try {
      directory.CloseUnusedTables();
    } catch (...) {
    }
    throw;
  }
}

void StartWholeDatabaseTransaction(TDataDirectory& directory) {
  directory.SetTableListTransaction(false);
  // A remote database has no lock file here.
  TDataDirectoryLocks* locks = directory.Locks();
  if (locks != nullptr) locks->TransLockAll();
  try {
    for (size_t t = 0; t < directory.OpenTableCount(); ++t) directory.OpenTableAt(t).StartTransaction();
    directory.SetInTransaction(true);
  } catch (...) {
    for (size_t t = directory.OpenTableCount(); t-- > 0;) {
      try {
        directory.OpenTableAt(t).Rollback();
      } catch (...) {
      }
    }
    if (locks != nullptr) {
      try {
        locks->TransUnlockAll();
      } catch (...) {
      }
    }
    directory.SetInTransaction(false);
    throw;
  }
}

}  // namespace

void StartTransaction(TDataDirectory& directory, std::span<const std::string> tables, bool local_only) {
  if (directory.ReadOnly() || directory.InTransaction()) return;
  directory.Transactions().Start(directory, tables, local_only);
  if (!tables.empty())
    StartTableListTransaction(directory, tables);
  else
    StartWholeDatabaseTransaction(directory);
}

void CommitTransaction(TDataDirectory& directory, bool flush, bool end, bool local_only) {
  if (directory.ReadOnly() || !directory.InTransaction()) return;
  directory.Transactions().Commit(directory, flush, end, local_only);
  // Every table of the transaction writes through one journal, so that a
  // kill anywhere in the commit leaves all of them as before it or all as
  // after it.
  TCommitGroup group(directory, flush);
  if (directory.TableListTransaction()) {
    // A copy: committing never frees a table, but the list belongs to the
    // directory.
    const std::vector<TDataTable*> tables = directory.TransactionTables();
    for (auto table = tables.rbegin(); table != tables.rend(); ++table) {
      group.Join(**table);
      (*table)->Commit(flush, end);
    }
    group.Commit();
  } else {
    // A remote database has no lock file here.
    TDataDirectoryLocks* locks = directory.Locks();
    // No other user may read a table while its part of the commit is half
    // written.
    if (locks != nullptr) locks->WriteLockAll();
    try {
      for (size_t t = directory.OpenTableCount(); t-- > 0;) {
        group.Join(directory.OpenTableAt(t));
        directory.OpenTableAt(t).Commit(flush, end);
      }
      group.Commit();
    } catch (...) {
      // Put back before any reader may look.
      group.Abandon();
      if (locks != nullptr) {
        try {
          locks->WriteUnlockAll();
        } catch (...) {
          // The commit's own failure is the one to report.
        }
      }
      throw;
    }
    if (locks != nullptr) {
      locks->WriteUnlockAll();
      if (end) locks->TransUnlockAll();
    }
  }
  if (end) {
    directory.SetInTransaction(false);
    directory.CloseUnusedTables();
  }
}

void RollbackTransaction(TDataDirectory& directory, bool local_only) {
  if (directory.ReadOnly() || !directory.InTransaction()) return;
  TFirstFailure failure;
  failure.Run([&] { directory.Transactions().Rollback(directory, local_only); });
  if (directory.TableListTransaction()) {
    const std::vector<TDataTable*> tables = directory.TransactionTables();
    for (auto table = tables.rbegin(); table != tables.rend(); ++table) failure.Run([&] { (*table)->Rollback(); });
  } else {
    for (size_t t = directory.OpenTableCount(); t-- > 0;) failure.Run([&] { directory.OpenTableAt(t).Rollback(); });
    if (TDataDirectoryLocks* locks = directory.Locks())
      failure.Run([&] { locks->TransUnlockAll(); });
  }
  // A rollback always ends the transaction: after a failed step there is
  // nothing left that a second rollback could do better.
  directory.SetInTransaction(false);
  failure.Run([&] { directory.CloseUnusedTables(); });
  failure.Rethrow();
}

const TDirectoryTransactions& LocalTransactions() {
  static const TLocalTransactions transactions;
  return transactions;
}

const TDirectoryTransactions& RemoteTransactions() {
  static const TRemoteTransactions transactions;
  return transactions;
}

void CommitOpenTransaction(TDataDirectory& directory) {
  if (directory.InTransaction()) CommitTransaction(directory, true, true, false);
}

}  // namespace vorlek
