// TDataQuery: construction, destruction order, kinds and rights, relays and
// the correlation-name list.
#include "engine/sql/data_query.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/core/data_directory.h"
#include "engine/core/session.h"
#include "engine/lib/locale_services.h"
#include "engine/sql/live_columns.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

namespace {

// Names indexed by statement kind code, in the same order as kRightOfKind; index 0 also stands for
// any code past the end.
constexpr std::array<std::string_view, 23> kStatementKindNames = {
    "UNKNOWN",        "SELECT",       "INSERT",       "UPDATE",        "DELETE",        "CREATE TABLE",
    "ALTER TABLE",    "EMPTY TABLE",  "OPTIMIZE TABLE", "EXPORT TABLE", "IMPORT TABLE", "VERIFY TABLE",
    "REPAIR TABLE",   "UPGRADE TABLE", "DROP TABLE",  "RENAME TABLE",  "CREATE INDEX",  "DROP INDEX",
    "START TRANSACTION", "ROLLBACK",  "COMMIT",       "BACKUP",        "RESTORE"};

// The right each statement kind needs, by the same index as the names. For example, EMPTY TABLE
// (7) needs the delete right, EXPORT TABLE (9) the read right and IMPORT TABLE (10) the insert
// right. START TRANSACTION, ROLLBACK and COMMIT (18 to 20) need none.
constexpr std::array<int8_t, 23> kRightOfKind = {
    kRightNone,   kRightRead,   kRightInsert,   kRightUpdate,   kRightDelete, kRightCreate,
    kRightAlter,  kRightDelete, kRightMaintain, kRightRead,     kRightInsert, kRightMaintain,
    kRightMaintain, kRightMaintain, kRightDrop, kRightRename,   kRightCreate, kRightDrop,
    kRightNone,   kRightNone,   kRightNone,     kRightBackup,   kRightRestore};

}  // namespace

std::string_view StatementKindName(uint8_t kind) {
  return kind < kStatementKindNames.size() ? kStatementKindNames[kind] : kStatementKindNames[0];
}

int8_t RightKindOf(uint8_t statement_kind) {
  // A code past the table gives kRightNone, so CheckDatabaseRights returns at once for an unknown
  // kind.
  return statement_kind < kRightOfKind.size() ? kRightOfKind[statement_kind] : kRightNone;
}

// ----- TSourceAliasStringList -----

bool TSourceAliasStringList::Find(std::string_view name, size_t& index) const {
  // This is a lower-bound binary search. It ends at the first name not less than name, which is
  // also where name belongs when it is absent. Example with {A, C} and B: middle 1 gives C, not
  // less, so high becomes 1. Middle 0 gives A, less, so low becomes 1. Index is 1 and there is no
  // match.
  size_t low = 0;
  size_t high = names_.size();
  while (low < high) {
    const size_t middle = (low + high) / 2;
    if (CompareNames(names_[middle], name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  index = low;
  return low < names_.size() && CompareNames(names_[low], name) == 0;
}

void TSourceAliasStringList::Add(std::string name) {
  size_t index = 0;
  // The found flag is ignored, so a duplicate name is still inserted, just before its equal, and
  // the list stays sorted.
  Find(name, index);
  names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(index), std::move(name));
}

// ----- TDataQuery -----

TDataQuery::TDataQuery(TQueryStatement* owner_statement) : owner(owner_statement) {}

// Teardown runs in reverse phase order: plan data first, then run cursors, then the parsed source
// tables, then the databases.
TDataQuery::~TDataQuery() {
  column_list.reset();
  transaction_tables.reset();
  stop_words.clear();
  // A shared result cursor is a source table's: it goes with that table.
  if (shared_result_cursor == 0 && answer_table_temporary && owned_result_cursor != nullptr) {
    // Exceptions are swallowed so that the destructor never throws while it drops or deletes the
    // temporary answer table.
    try {
      // Nothing of the answer is read again: it goes unwritten.
      if (owned_result_cursor->IsOpen())
        owned_result_cursor->DropTable();
      else
        owned_result_cursor->DeleteTable();
    } catch (...) {
    }
  }
  if (shared_result_cursor == 0) owned_result_cursor.reset();
  result_cursor = nullptr;
  source_tables.clear();
  auto_inc_tables.clear();
  join_expressions.clear();
  owned_result_cursor.reset();
  // The answer database is closed through its own session. The pointer is cleared even when
  // closing fails.
  if (answer_database != nullptr) {
    try {
      answer_database->Session().CloseDatabase(answer_database, false);
    } catch (...) {
    }
    answer_database = nullptr;
  }
  // The target database is closed only when this query opened it. Otherwise it is only forgotten.
  if (owns_target_database && target_database != nullptr) {
    try {
      target_database->Session().CloseDatabase(target_database, false);
    } catch (...) {
    }
  }
  target_database = nullptr;
  result_fields.clear();
  hidden_result_fields.clear();
  update_fields.clear();
  update_values.clear();
  create_fields.clear();
  create_indexes.clear();
  text_index.reset();
  field_descs.clear();
  index_descs.clear();
  order_by_fields.clear();
  group_by_fields.clear();
  where.reset();
  having.reset();
  join_condition.reset();
  scan_expression.reset();
  sub_queries.clear();
  set_queries.clear();
}

// The downcast holds only because every parsed query passed in was made as a TDataQuery.
void TDataQuery::AddSubQuery(std::unique_ptr<TParsedQuery> sub_query) {
  // Every query of a statement is made by the statement's CreateQuery.
  auto* query = static_cast<TDataQuery*>(sub_query.release());
  // Setting parent_query ties the sub-query into the chain that Depth walks.
  query->parent_query = this;
  sub_queries.emplace_back(query);
}

void TDataQuery::AddSetQuery(std::unique_ptr<TDataQuery> set_query) {
  set_query->parent_query = this;
  set_queries.push_back(std::move(set_query));
}

// Depth counts parent links. For example, a sub-query inside a sub-query has two parents, so its
// depth is 2.
int32_t TDataQuery::Depth() const {
  int32_t depth = 0;
  for (const TDataQuery* query = parent_query; query != nullptr; query = query->parent_query) ++depth;
  return depth;
}

// These tables are kept in auto_inc_tables, not in source_tables, so GetFirstSourceTable never
// returns them. The returned pointer stays valid until the query is destroyed.
TExpressionSource* TDataQuery::CreateSourceTable(std::string_view name) {
  auto table = std::make_unique<TSourceTable>(*this);
  table->SetTableName(name);
  auto_inc_tables.push_back(std::move(table));
  return auto_inc_tables.back().get();
}

// Every accessor and relay below goes through owner, which must be set for them to work.
TDataDirectory& TDataQuery::GetDatabase() const { return owner->Database(); }
TDataSession& TDataQuery::GetSession() const { return owner->Database().Session(); }
TExpressionParser& TStatementParser::Parser() const { return Query().owner->Parser(); }
TExpressionVerifier& TStatementParser::Verifier() const { return Query().owner->Verifier(); }
bool TDataQuery::GetWantPlan() const { return owner->WantPlan(); }
uint16_t TDataQuery::GetProgressStep() const { return owner->GetProgressStep(); }

TSourceTable* TDataQuery::GetFirstSourceTable() const {
  return source_tables.empty() ? nullptr : source_tables.front().get();
}

void TDataQuery::RaiseExecError(std::string_view message) const { owner->RaiseExecError(message); }

// abort is passed by reference, so the statement's handler can set it to stop the query.
void TDataQuery::RelayQueryProgress(uint16_t percent, bool& abort) { owner->DoQueryProgress(percent, abort); }
void TDataQuery::RelayProgress(uint16_t percent) { owner->DoProgress(percent); }
void TDataQuery::RelaySteppedProgress(std::string_view step, uint16_t percent) {
  owner->DoSteppedProgress(step, percent);
}
void TDataQuery::RelayDataLost(uint8_t cause, std::string_view context, bool& continue_operation,
                              bool& stop_asking) {
  owner->DoDataLost(cause, context, continue_operation, stop_asking);
}
void TDataQuery::RelayLog(std::string_view message) { owner->DoLog(message); }

void TDataQuery::CheckDatabaseRights(TDataDirectory& database) const {
  CheckDatabaseRights(database, RightKindOf(statement_kind));
}

void TDataQuery::CheckDatabaseRights(TDataDirectory& database, int8_t right) const {
  // No check runs when the right is kRightNone or when the session has no callback installed.
  if (right == kRightNone) return;
  const TRightsCheckCallback check = database.Session().RightsCheckCallback();
  if (check) check(database, right);
}

}  // namespace vorlek
