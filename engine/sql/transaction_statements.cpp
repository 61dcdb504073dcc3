// START TRANSACTION, ROLLBACK and COMMIT: the statement's database takes,
// drops or writes its transaction. Starting one inside another, or ending
// one that is not there, is an execution error naming the database.
#include <span>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/transactions.h"
#include "engine/sql/data_query.h"

namespace vorlek {

namespace {

std::string CutToShortText(std::string text) {
  if (text.size() > kMaxShortTextLength) text.resize(kMaxShortTextLength);
  return text;
}

[[noreturn]] void RaiseNoTransaction(const TDataQuery& query, TDataDirectory& database) {
  query.RaiseExecError(CutToShortText("No transaction in progress for " + database.GetDisplayName() + " database"));
}

}  // namespace

void TDataQuery::ExecuteStartTransaction() {
  TDataDirectory& database = GetDatabase();
  if (database.InTransaction())
    RaiseExecError(
        CutToShortText("Transaction already in progress for " + database.GetDisplayName() + " database"));
  // No WITH list: every table of the database takes part.
  const std::span<const std::string> tables =
      transaction_tables != nullptr ? std::span<const std::string>(*transaction_tables)
                                    : std::span<const std::string>();
  StartTransaction(database, tables);
}

void TDataQuery::ExecuteRollback() {
  TDataDirectory& database = GetDatabase();
  if (!database.InTransaction()) RaiseNoTransaction(*this, database);
  RollbackTransaction(database);
}

void TDataQuery::ExecuteCommit() {
  TDataDirectory& database = GetDatabase();
  if (!database.InTransaction()) RaiseNoTransaction(*this, database);
  CommitTransaction(database, commit_flush != 0, true);
}

}  // namespace vorlek
