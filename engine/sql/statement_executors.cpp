// The executors of the statement kinds other than SELECT: INSERT, UPDATE,
// DELETE, the definition and maintenance statements and the transaction
// statements. Execute dispatches to one of these per kind.
#include <algorithm>

#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

namespace {

// Whether the check of an INSERT's values reads nothing but the types of
// the bound parameters: every value is a bare parameter or a literal, and
// no column takes a date or time (whose check turns a text value into one).
bool ValuesCheckReadsOnlyTypes(const TDataQuery& query) {
  const size_t count = std::min(query.update_values.size(), query.update_fields.size());
  for (size_t i = 0; i < count; ++i) {
    const TExpToken* value = query.update_values[i]->expression.get();
    if (value == nullptr) continue;
    if (value->token_class != TExpTokenClass::Constant) return false;
    const TExpToken* column = query.update_fields[i]->column_token.get();
    if (column == nullptr) return false;
    const uint8_t type = column->data_type;
    if (type == kFieldTypeDate || type == kFieldTypeTime || type == kFieldTypeTimestamp) return false;
  }
  return true;
}

}  // namespace

void TDataQuery::ExecuteInsertStatement() {
  const bool insert_select = std::any_of(sub_queries.begin(), sub_queries.end(), [](const auto& query) {
    return query->SubQueryRole() == kSubQueryRoleInsertSelect;
  });
  // Bound parameter values are typed and checked again before use, unless
  // the last run's check read only their types and those are the same.
  if (owner->ParamCount() > 0) {
    const std::vector<TExpToken*>& params = owner->Params();
    if (insert_select || !verified_insert_params.Unchanged(params)) {
      verified_insert_params.Forget();
      VerifyUpdateValues(true);
      if (!insert_select && ValuesCheckReadsOnlyTypes(*this)) verified_insert_params.Remember(params);
    }
  }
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
