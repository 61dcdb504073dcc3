// TLocalStatement: Prepare (a fresh query, parsed and verified), Execute
// (the parameters bound, the query run) and the copy of a result, all in
// this process.
#include "engine/sql/query_statement_local.h"

#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

// The handle runs this constructor while it builds its last member. MakeFirstQuery gives the
// handle the query its first Prepare takes over.
TLocalStatement::TLocalStatement(TQueryStatement& statement, TStatementFacts& facts)
    : statement_(statement), facts_(facts) {
  statement_.MakeFirstQuery();
}

void TLocalStatement::Prepare(std::string_view sql, int32_t first_line, int32_t first_column) {
  // A kept answer the new statement did not take goes when the Prepare
  // ends, however it ends.
  struct TDropSpare {
    TSpareAnswer& spare;
    ~TDropSpare() { spare.Drop(); }
  } drop_spare{statement_.SpareAnswer()};
  statement_.ParseStatement(sql, first_line, first_column);
  TDataQuery& query = *statement_.Query();
  query.Verify();
  facts_.live_result = query.live_result != 0;
  facts_.shared_result_cursor = query.shared_result_cursor != 0;
  facts_.select_star = query.select_star != 0;
  // The count is read after verification, because parameter nodes are added and removed through
  // the handle as the trees change.
  facts_.param_count = static_cast<uint32_t>(statement_.Params().size());
  facts_.table_name.clear();
  // The kind ranges rely on the order of the statement codes. INSERT through DELETE name their
  // first source table, and CREATE TABLE through DROP INDEX name the result cursor's table or the
  // query's table name.
  if (facts_.kind >= kStatementInsert && facts_.kind <= kStatementDelete) {
    if (const TSourceTable* table = query.GetFirstSourceTable()) facts_.table_name = table->table_name;
  } else if (facts_.kind >= kStatementCreateTable && facts_.kind <= kStatementDropIndex) {
    facts_.table_name = query.result_cursor != nullptr ? query.result_cursor->TableNameValue() : query.table_name;
  }
}

void TLocalStatement::Execute(TDataCursor*& result_cursor, std::span<const TFieldDesc> param_descs,
                              std::span<const uint8_t> param_record, const TParamValueHandles* blob_values,
                              bool want_plan, std::string& plan_text) {
  facts_.want_plan = want_plan;
  // Parameters are bound only when the statement has any.
  if (facts_.param_count > 0) statement_.BindParams(param_descs, param_record, blob_values);
  TDataQuery& query = statement_.QueryToRun();
  query.Execute(result_cursor);
  facts_.execution_time = query.execution_time;
  facts_.rows_affected = query.rows_affected;
  plan_text.clear();
  // Plan lines are joined with CR LF and no trailing separator, so {"A", "B"} gives "A\r\nB".
  if (facts_.want_plan) {
    const std::vector<std::string>& lines = statement_.PlanText();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) plan_text += "\r\n";
      plan_text += lines[i];
    }
  }
}

TDataCursor* TLocalStatement::ResultCursor() const {
  TDataQuery* query = statement_.Query();
  return query != nullptr ? query->SettledResultCursor() : nullptr;
}

void TLocalStatement::CopyResultTable(std::string_view database_name, std::string_view table_name,
                                      bool want_progress) {
  TDataCursor* result = ResultCursor();
  // A missing or closed result raises an execution error before anything is copied.
  if (result == nullptr || !result->IsOpen()) statement_.RaiseExecError("The statement has no result to copy");
  // While copying, the cursor's progress is routed to the statement's Progress event. The previous
  // event is restored whether the copy succeeds or throws.
  const TCursorProgressEvent previous = result->ProgressEvent();
  result->SetProgressEvent({[](void* statement, uint16_t percent) {
                              static_cast<TQueryStatement*>(statement)->DoProgress(percent);
                            },
                            &statement_});
  try {
    result->CopyTable(database_name, table_name, true, want_progress);
  } catch (...) {
    result->SetProgressEvent(previous);
    throw;
  }
  result->SetProgressEvent(previous);
}

}  // namespace vorlek
