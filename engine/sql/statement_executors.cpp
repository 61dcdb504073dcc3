// The executors of the statement kinds other than SELECT: INSERT, UPDATE,
// DELETE, the definition and maintenance statements and the transaction
// statements. Execute dispatches to one of these per kind.
#include <algorithm>

#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

void TDataQuery::ExecuteInsertStatement() {
  // Bound parameter values are typed and checked again before use.
  if (owner->ParamCount() > 0) VerifyUpdateValues(true);
  const bool insert_select = std::any_of(sub_queries.begin(), sub_queries.end(), [](const auto& query) {
    return query->SubQueryRole() == kSubQueryRoleInsertSelect;
  });
  if (insert_select) {
    WriteTablesInvolved();
    ExecuteInsertSelect();
  } else {
    ExecuteInsertValues();
  }
}

namespace {

// The conditions of UPDATE and DELETE, verified again so that bound
// parameter values are typed and checked: WHERE, the scan expression and
// the join conditions.
void VerifyChangeConditions(TDataQuery& query) {
  query.VerifyWhere(true);
  query.VerifyScanExpression(true);
  for (const auto& term : query.join_terms) query.VerifyCondition(*term, true);
  for (const auto& group : query.outer_groups)
    for (const auto& condition : group->conditions) query.VerifyCondition(*condition, true);
}

}  // namespace

void TDataQuery::ExecuteUpdateStatement() {
  if (owner->ParamCount() > 0) {
    VerifyUpdateValues(true);
    VerifyChangeConditions(*this);
  }
  WriteTablesInvolved();
  ExecuteUpdate();
}

void TDataQuery::ExecuteDeleteStatement() {
  if (owner->ParamCount() > 0) VerifyChangeConditions(*this);
  WriteTablesInvolved();
  ExecuteDelete();
}

void TDataQuery::ExecuteDefinitionStatement() { ExecuteDefinition(); }

void TDataQuery::ExecuteTransactionStatement() {
  switch (statement_kind) {
    case kStatementStartTransaction:
      ExecuteStartTransaction();
      break;
    case kStatementRollback:
      ExecuteRollback();
      break;
    case kStatementCommit:
      ExecuteCommit();
      break;
    default:
      break;
  }
}

}  // namespace vorlek
