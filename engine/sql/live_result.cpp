// A live SELECT result: the driver table's own cursor, with every part of
// the WHERE clause placed on it as a filter and the index that gives the
// ORDER BY made current. Nothing is copied; rows read and edited through the
// result are the table's.
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/text_utils.h"
#include "engine/sql/cursor_conditions.h"
#include "engine/sql/data_query.h"
#include "engine/sql/live_columns.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

}  // namespace

// Flattens a tree of ANDs into its terms using an explicit stack. Right is pushed before left, so
// terms come out left to right: (a AND b) AND c gives a, b, c. Null nodes are skipped, and OR
// nodes are kept whole as single terms.
void TDataQuery::CollectConjuncts(TExpToken* node, std::vector<TExpToken*>& terms) {
  std::vector<TExpToken*> stack{node};
  while (!stack.empty()) {
    TExpToken* current = stack.back();
    stack.pop_back();
    if (current == nullptr) continue;
    if (current->token_class == C::Binary && current->code == Op::And) {
      stack.push_back(current->right);
      stack.push_back(current->left);
      continue;
    }
    terms.push_back(current);
  }
}

// Looks for an existing index on the driver table whose keys give the ORDER BY. Any early return
// leaves order_by_served at 0 and order_by_index at kNaturalOrder.
void TDataQuery::FindOrderIndex() {
  order_by_served = 0;
  order_by_index = kNaturalOrder;
  TSourceTable* driver = GetFirstSourceTable();
  if (has_order_by == 0 || !set_queries.empty() || set_operation != kSetNone || driver == nullptr ||
      !driver->IsOpen() || order_by_fields.empty() || order_by_fields.size() > kMaxIndexKeyFields)
    return;
  TDataCursor& cursor = *driver->cursor;
  TIndexDesc wanted;
  for (const auto& item : order_by_fields) {
    const TResultField* field = nullptr;
    // An unnamed item is an ORDER BY position counted from 1, so position 2 takes
    // result_fields[1]. A position out of range leaves field null, and the search ends at the
    // check below.
    if (item->name.empty()) {
      if (item->column_number >= 1 && static_cast<size_t>(item->column_number) <= result_fields.size())
        field = result_fields[static_cast<size_t>(item->column_number - 1)].get();
    } else {
      uint16_t result_no = 0;
      field = FindResultColumn(true, item->name, result_no, item->table_name);
    }
    // An expression needs the temporary index.
    if (field == nullptr || field->computed != 0 || field->aggregate != kAggregateNone ||
        field->source_table != driver || field->field_no == 0)
      return;
    wanted.key_field_numbers[wanted.key_field_count] = field->field_no;
    wanted.descending_flags[wanted.key_field_count] = item->descending;
    ++wanted.key_field_count;
  }
  wanted.case_insensitive = order_by_no_case;
  // The index-wide descending flag is set only when every key is descending; otherwise only the
  // per-key flags give the direction.
  bool all_descending = true;
  for (uint8_t k = 0; k < wanted.key_field_count; ++k) all_descending = all_descending && wanted.descending_flags[k] != 0;
  wanted.descending = all_descending ? 1 : 0;
  // The index keys compare in the table's collation, the answer table's in
  // the statement's: they give the same order only when the two agree.
  if (cursor.CollationLocale() != locale_id) return;
  const uint8_t count = cursor.GetIndexCount();
  // Index numbers 0 through count, inclusive, are tried. Candidates with no key fields are
  // skipped, and the first one IndexMatches accepts is used.
  for (uint8_t i = 0; i <= count; ++i) {
    const TIndexDesc& candidate = cursor.GetIndexDesc(i);
    if (candidate.key_field_count == 0 || !cursor.IndexMatches(wanted, candidate, true, true)) continue;
    order_by_served = 1;
    order_by_index = i;
    return;
  }
}

// A SELECT can be live only if it is a single-table query without joins, grouping, aggregates, row
// limits, set operations or sub-queries. Its ORDER BY must already be served by an index, and its
// collation must match the cursor's. This reads order_by_served, so FindOrderIndex must have run
// first.
bool TDataQuery::CanBeLive() const {
  if (request_live == 0 || statement_kind != kStatementSelect || select_identity != 0) return false;
  if (distinct != 0 || has_joins != 0 || source_tables.size() != 1 || !join_expressions.empty()) return false;
  if (has_group_by != 0 || has_aggregates != 0 || aggregate_in_expression != 0 || having != nullptr) return false;
  if (has_order_by != 0 && order_by_served == 0) return false;
  if (top >= 0 || max_row_count >= 0 || range_limit >= 0) return false;
  if (!set_queries.empty() || set_operation != kSetNone || !sub_queries.empty()) return false;
  if (SubQueryRole() != kSubQueryRoleNone || parent_query != nullptr) return false;
  if (!hidden_result_fields.empty() || has_computed_blob != 0) return false;
  const TSourceTable* driver = GetFirstSourceTable();
  if (driver == nullptr || !driver->IsOpen() || !driver->cursor->Offers(TCursorCapability::LocalFilters)) return false;
  if (driver->cursor->CollationLocale() != locale_id) return false;
  // Any table columns in any order under any names: the cursor shows them
  // through its result field map over the table's own records. Expression
  // items are its computed fields, evaluated on the table's record.
  const uint16_t count = driver->cursor->GetFieldCount();
  // There must be from 1 to kMaxResultColumns items. Each plain column must be a field of the
  // driver table, numbered from 1 to its field count.
  if (result_fields.empty() || result_fields.size() > kMaxResultColumns) return false;
  for (const auto& field : result_fields) {
    if (field->aggregate != kAggregateNone || field->hidden != 0) return false;
    if (field->computed != 0) {
      if (field->expression == nullptr || field->result_type.type == kFieldTypeBlob ||
          !LiveColumnFits(*field->expression, *driver))
        return false;
      continue;
    }
    if (field->source_table != driver || field->field_no == 0 || field->field_no > count) return false;
  }
  return true;
}

// Each AND term must be evaluable by the cursor and must copy for it. The copy is freed at once,
// because only the fact that it can be made matters. Too many terms, a scan expression or a join
// condition rule the live result out.
bool TDataQuery::LiveWhereFitsCursor() const {
  if (scan_expression != nullptr || join_condition != nullptr) return false;
  if (where == nullptr) return true;
  TSourceTable& driver = *GetFirstSourceTable();
  std::vector<TExpToken*> terms;
  CollectConjuncts(where.get(), terms);
  if (terms.size() > kMaxCursorFilters) return false;
  for (TExpToken* term : terms) {
    if (!CursorCanEvaluate(term, driver)) return false;
    TExpToken* copy = CopyForCursor(*term, *driver.cursor);
    if (copy == nullptr) return false;
    FreeExpression(copy);
  }
  return true;
}

// The order reported is read from the index current on the cursor, so this must run after the
// index is set.
void TDataQuery::WriteLiveResultSetGeneration() {
  if (!GetWantPlan()) return;
  const TSourceTable& driver = *GetFirstSourceTable();
  AddPlanLine("Result Set Generation");
  AddPlanLine("---------------------");
  AddPlanLine("");
  AddPlanLine("Result set will be live");
  AddPlanLine("");
  AddPlanLine("Result set will consist of one or more rows");
  AddPlanLine("");
  const uint8_t index = driver.cursor->CurrentIndexNumber();
  if (index == kNaturalOrder || index == kNoIndexSelected) {
    AddPlanLine("Result set will be in physical record order for the table " + driver.table_name);
  } else if (index == 0) {
    AddPlanLine("Result set will be ordered by the primary index for the table " + driver.table_name);
  } else {
    AddPlanLine("Result set will be ordered by the secondary index " + driver.cursor->GetIndexDesc(index).name +
                " for the table " + driver.table_name);
  }
  AddPlanLine("");
}

// Re-verifies the WHERE when there are parameters, so the bound values are used. It then clears
// earlier conditions and scan state, sets the index, writes the plan, and puts each AND term on
// the cursor as a filter.
void TDataQuery::ExecuteLiveSelect() {
  TSourceTable& driver = *GetFirstSourceTable();
  TDataCursor& cursor = *driver.cursor;
  if (owner->ParamCount() > 0) VerifyWhere(true);
  DropTableConditions();
  exec_scan_terms.clear();
  optimized_filter = 0;
  filter_cost = 0;
  // The primary index without ORDER BY, else the index that serves it.
  cursor.SetIndexNumber(order_by_served != 0 ? order_by_index : 0);
  WriteTablesInvolved();
  WriteLiveResultSetGeneration();
  WriteWhereHeader();
  if (where != nullptr) {
    std::vector<TExpToken*> terms;
    CollectConjuncts(where.get(), terms);
    // If placing a term throws, the filters already placed are dropped before rethrowing, so the
    // cursor is never left filtered by only part of the WHERE.
    try {
      for (TExpToken* term : terms) ApplyLiveCondition(term, driver);
    } catch (...) {
      DropTableConditions();
      throw;
    }
  }
  // The cursor is positioned at its start only after the index and all filters are in place.
  cursor.SetToBegin();
}

}  // namespace vorlek
