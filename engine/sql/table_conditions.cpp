// The single-table parts of a statement's WHERE clause at execution. Each part
// is given to its table: the cursor's filter planner rates it, and by that
// rating, the joins and the cost already spent it becomes a filter on the
// table's cursor for this execution or a row-by-row test (the per-execution
// scan expression). Two passes: the first places the filters an index
// serves (before the join order is chosen, which counts the filtered rows),
// the second the rest.
#include <algorithm>

#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/expr/condition_preparation.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/text_utils.h"
#include "engine/sql/cursor_conditions.h"
#include "engine/sql/data_query.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

// Below this many rows a list of a range's rows is always kept instead of
// a bitmap, whatever the table's size.
constexpr uint32_t kMinListedRows = 1024;

bool HasAndOr(TExpToken* tree) {
  bool found = false;
  VisitTree(tree, [&](TExpToken& node) {
    if (node.token_class == C::Binary && (node.code == Op::And || node.code == Op::Or)) found = true;
    return !found;
  });
  return found;
}

std::string TableWords(const TSourceTable& table) {
  return table.table_name + " table (" + table.correlation_name + ")";
}

}  // namespace

void TQueryPlanner::WriteWhereHeader() {
  if (!Query().GetWantPlan() || Query().where == nullptr) return;
  Query().AddPlanLine("WHERE Clause Execution");
  Query().AddPlanLine("----------------------");
  Query().AddPlanLine("");
  bool has_not = false;
  VisitTree(Query().where.get(), [&](TExpToken& node) {
    if (node.token_class == C::Unary && node.code == Op::Not) has_not = true;
    return true;
  });
  if (ExpressionHasTextSearch(Query().where.get())) {
    Query().AddPlanLine(
        "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O costs");
    Query().AddPlanLine("");
  }
  if (has_not) {
    Query().AddPlanLine(
        "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the need for "
        "an additional record scan to remove deleted records");
    Query().AddPlanLine("");
  }
}

void TQueryPlanner::DistributeWhereConditions(bool optimised_pass) {
  if (optimised_pass) unserved_conditions.clear();
  if (Query().where == nullptr || Query().source_tables.empty()) return;
  // Parts over several tables are taken apart down to single-table parts;
  // verification left only AND chains of such parts in WHERE.
  // Each part is walked once at every execution: its columns are checked
  // and its tables (as TablesOf finds them) noted in the same walk.
  TWalkStack<TExpToken*> stack;
  stack.push(Query().where.get());
  std::vector<TSourceTable*> tables;
  while (!stack.empty()) {
    TExpToken* node = stack.pop();
    tables.clear();
    VisitTree(node, [&](TExpToken& visited) {
      if (visited.token_class != C::Column) return true;
      const TSourceTable* table = NoteTableOf(visited, tables);
      if (!visited.column_name.empty() && table == nullptr && (visited.query == nullptr || visited.query == &Query()))
        Query().RaiseExecError("Internal error: table correlation name " + visited.table_name +
                       " referenced in WHERE clause is not defined in the FROM clause");
      return true;
    });
    if (tables.size() > 1) {
      if (node->token_class != C::Binary || node->code != Op::And) Query().RaiseExecError("Internal error: table filter error");
      stack.push(node->right);
      stack.push(node->left);
      continue;
    }
    // A part without columns is tested with the first table.
    TSourceTable& table = tables.empty() ? *Query().source_tables.front() : *tables.front();
    ApplyTableCondition(optimised_pass, node, table);
  }
}

TExpToken* TQueryPlanner::PrepareCursorCondition(TExpToken* condition, TSourceTable& table, TExpTreePtr* bound) const {
  TDataCursor& cursor = *table.cursor;
  if (!cursor.Offers(TCursorCapability::LocalFilters) || cursor.CollationLocale() != Query().locale_id ||
      cursor.FilterCount() >= kMaxCursorFilters || !CursorCanEvaluate(condition, table))
    return nullptr;
  // Only an equality can become a kept key condition, which needs a bound
  // copy of its own; any other condition is prepared from itself.
  if (condition->token_class != C::Binary || condition->code != Op::Equal) {
    TExpToken* prepared = nullptr;
    UseBoundToCursor(*condition, cursor, [&](const TExpToken& bound_condition) {
      prepared = cursor.PrepareFilterCondition(bound_condition, false, true);
    });
    return prepared;
  }
  TExpToken* copy = CopyForCursor(*condition, cursor);
  if (copy == nullptr) return nullptr;
  TExpToken* prepared = nullptr;
  try {
    prepared = cursor.PrepareFilterCondition(*copy, false, true);
  } catch (...) {
    FreeExpression(copy);
    throw;
  }
  if (bound != nullptr)
    bound->reset(copy);
  else
    FreeExpression(copy);
  return prepared;
}

void TQueryPlanner::ApplyTableCondition(bool optimised_pass, TExpToken* condition, TSourceTable& table) {
  TDataCursor& cursor = *table.cursor;
  const bool with_joins = Query().source_tables.size() > 1;
  const bool outer = with_joins && GroupOf(&table) != nullptr;
  auto write_block = [&](const std::string& verdict) {
    if (!Query().GetWantPlan()) return;
    Query().AddPlanLine("The expression:");
    Query().AddPlanLine("");
    Query().AddPlanLine(ExpressionToSQLText(condition));
    Query().AddPlanLine("");
    Query().AddPlanLine(verdict);
    Query().AddPlanLine("");
  };
  auto row_by_row = [&] {
    exec_scan_terms.emplace_back(condition, outer ? nullptr : &table);
    if (!Query().GetWantPlan()) return;
    if (outer) {
      write_block("will be applied to each candidate row in the result set as the result set is generated due to the " +
                  TableWords(table) + " being the target of an OUTER join");
    } else {
      write_block("is UN-OPTIMIZED and will be applied to each candidate row in the " + TableWords(table) +
                  " as the result set is generated");
    }
  };
  // A part the first pass placed is in force already: preparing and rating
  // it again would only be dropped.
  if (!optimised_pass && std::any_of(table_conditions.begin(), table_conditions.end(),
                                     [&](const TTableCondition& placed) { return placed.term == condition; }))
    return;
  if (!optimised_pass && kept_key_condition != nullptr && kept_key_condition->placed &&
      kept_key_condition->term == condition)
    return;
  // The most records a list of a range's rows holds before the filter's
  // bitmap serves instead.
  const auto max_listed = [&] {
    const uint32_t physical = cursor.GetPhysicalRecordCount();
    return std::max<uint32_t>(kMinListedRows,
                              static_cast<uint32_t>(uint64_t{physical} * Engine().TableFilterIndexThreshhold() / 100));
  };
  if (optimised_pass && kept_key_condition == nullptr) TakeChainKeyCondition(condition, table);
  if (optimised_pass && kept_key_condition != nullptr && PlaceKeptKeyCondition(condition, table, max_listed()))
    return;
  // Without joins a part no filter served in the first pass meets the same
  // cursor, with as many filters or more, in this one: its filter would come
  // out the same and be dropped again.
  const std::pair<const TExpToken*, const TSourceTable*> unserved(condition, &table);
  if (!optimised_pass && !with_joins &&
      std::find(unserved_conditions.begin(), unserved_conditions.end(), unserved) != unserved_conditions.end()) {
    row_by_row();
    return;
  }
  // The copy the filter is prepared from is the one a kept key condition
  // needs: bound to the same cursor, it is taken over rather than made again.
  TExpTreePtr bound;
  TExpToken* prepared = PrepareCursorCondition(condition, table, &bound);
  if (prepared == nullptr) {
    // Only the statement can test it.
    if (!optimised_pass) row_by_row();
    if (optimised_pass && !with_joins) unserved_conditions.push_back(unserved);
    return;
  }
  TDataCursor::TFilterSource source;
  source.tree = prepared;
  source.owns_tree = true;
  // The planner's counts and costs are read by the plan and by the choices
  // among joined tables; a condition with no AND or OR to order, over a
  // table alone, needs only its level.
  source.compute_cost = Query().GetWantPlan() || with_joins || HasAndOr(prepared);
  TFilter* filter = cursor.AddFilter(source);
  const uint8_t level = filter->OptimizeLevel();
  const int64_t cost = static_cast<int64_t>(filter->Expression()->optimizer_cost);
  auto place = [&] {
    optimized_filter = 1;
    filter_cost = static_cast<int64_t>(static_cast<uint64_t>(filter_cost) + static_cast<uint64_t>(cost));
    table_conditions.push_back({condition, &table, filter});
    // The verdict's words are put together only for a plan that shows them.
    if (Query().GetWantPlan()) {
      const TExpToken& tree = *filter->Expression();
      write_block(std::string(filter->Reordered() ? "has been rewritten and is " : "is ") +
                  OptimizationLevelText(level) + ", covers " + std::to_string(tree.optimizer_count) +
                  " rows or index keys, costs " + std::to_string(tree.optimizer_cost) +
                  " bytes, and will be applied to the " + TableWords(table) + " before any joins");
    }
    // A second filter of a table read from a list: both become the
    // cursor's active filters, and the walk reads through them.
    table.ActivateListedFilter();
    // A statement over this table alone reads the few rows an index range
    // holds straight from a list; the filter's bitmap would cost passes
    // over every record slot of the table.
    if (Query().statement_kind == kStatementSelect && !with_joins && walk_order.size() == 1 && walk_order.front() == &table &&
        table.ListRecords(*filter, max_listed())) {
      KeepKeyCondition(condition, table, filter, cost, std::move(bound));
      return;
    }
    // So does the driver of a join, and the walk of the driver in the order
    // of an index would otherwise seek each of its rows' keys. Before the
    // join order is chosen any table may turn out to be the driver: each is
    // listed, the order counts the lists' rows, and the tables it puts
    // behind the driver have their filters activated (OptimizeJoinOrder).
    if (Query().statement_kind == kStatementSelect && with_joins && optimised_pass &&
        table.ListRecords(*filter, max_listed()))
      return;
    cursor.ActivateFilter(filter);
  };
  if (level != kOptimizerLevelNone) {
    if (!optimised_pass) {
      cursor.DropFilter(filter);
      return;
    }
    if (outer) {
      cursor.DropFilter(filter);
      row_by_row();
      return;
    }
    place();
    return;
  }
  if (optimised_pass) {
    cursor.DropFilter(filter);
    if (!with_joins) unserved_conditions.push_back(unserved);
    return;
  }
  // UN-OPTIMIZED: alone it is tested on each row as read; under joins a
  // filter tests it once per execution instead of once per joined row,
  // unless that scan costs more than the optimised filters already placed.
  if (!with_joins || outer || (optimized_filter != 0 && cost > filter_cost)) {
    cursor.DropFilter(filter);
    row_by_row();
    return;
  }
  place();
}

namespace {

// The condition's copy bound to the cursor when it is "column = value" over
// a whole-number column, the value of the column's own type and not NULL:
// the form whose records the index answers by the value's key alone. Null
// otherwise. bound, when given, is that copy made already (it is freed when
// the condition has not the form).
TExpToken* KeyEqualitySource(const TExpToken& condition, TDataCursor& cursor, TExpTreePtr bound = nullptr) {
  if (condition.token_class != C::Binary || condition.code != Op::Equal) return nullptr;
  const TExpToken* column = condition.left;
  const TExpToken* value = condition.right;
  if (column == nullptr || value == nullptr || column->token_class != C::Column || column->field_number == 0 ||
      value->token_class != C::Constant || value->is_null || value->data_type != column->data_type)
    return nullptr;
  switch (column->data_type) {
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeWord:
    case kFieldTypeLargeInt:
      break;
    default:
      return nullptr;
  }
  if (bound == nullptr) bound.reset(CopyForCursor(condition, cursor));
  if (bound == nullptr || bound->left->data_type != column->data_type) return nullptr;
  return bound.release();
}

}  // namespace

void TQueryPlanner::KeepKeyCondition(TExpToken* condition, TSourceTable& table, TFilter* filter, int64_t cost,
                                  TExpTreePtr bound) {
  DropKeptKeyCondition();
  if (Query().statement_kind != kStatementSelect || Query().source_tables.size() != 1) return;
  // On a cursor the queries of a set chain share, one query keeps a filter
  // at a time: each keeping its own would fill the cursor's filter slots.
  TSetChainCursors* chain = table.SharesCursor() ? Query().SharedChainCursors() : nullptr;
  if (table.SharesCursor() && chain == nullptr) return;
  TDataCursor& cursor = *table.cursor;
  TExpToken* source = KeyEqualitySource(*condition, cursor, std::move(bound));
  if (source == nullptr) return;
  // The filter leaves the execution's table conditions: it is not dropped
  // when the execution ends.
  auto placed = std::find_if(table_conditions.begin(), table_conditions.end(),
                             [&](const TTableCondition& entry) { return entry.filter == filter; });
  if (placed == table_conditions.end()) {
    FreeExpression(source);
    return;
  }
  table_conditions.erase(placed);
  filter->KeepSource(source, false, true, false);
  auto kept = std::make_unique<TKeptKeyCondition>();
  kept->term = condition;
  kept->table = &table;
  kept->cursor = &cursor;
  kept->filter = filter;
  kept->value_type = {condition->right->data_type, condition->right->subtype,
                      static_cast<uint16_t>(condition->right->data_size), condition->right->scale};
  kept->cost = cost;
  kept->placed = true;
  kept_key_condition = std::move(kept);
  if (chain == nullptr) return;
  TDataQuery* holder = chain->KeyHolder(cursor);
  if (holder != nullptr && holder != &Query()) holder->DropKeptKeyCondition();
  chain->SetKeyHolder(cursor, &Query());
}

namespace {

// Whether two conditions of the "column = value" form test the same column
// of one table.
bool SameKeyColumn(const TExpToken& a, const TExpToken& b) {
  auto column_of = [](const TExpToken& condition) -> const TExpToken* {
    if (condition.token_class != C::Binary || condition.code != Op::Equal || condition.left == nullptr ||
        condition.right == nullptr || condition.left->token_class != C::Column ||
        condition.right->token_class != C::Constant)
      return nullptr;
    return condition.left;
  };
  const TExpToken* column_a = column_of(a);
  const TExpToken* column_b = column_of(b);
  return column_a != nullptr && column_b != nullptr && column_a->field_number != 0 &&
         column_a->field_number == column_b->field_number && column_a->data_type == column_b->data_type;
}

}  // namespace

void TQueryPlanner::TakeChainKeyCondition(TExpToken* condition, TSourceTable& table) {
  if (Query().GetWantPlan() || !table.SharesCursor()) return;
  TSetChainCursors* chain = Query().SharedChainCursors();
  if (chain == nullptr) return;
  TDataQuery* holder = chain->KeyHolder(*table.cursor);
  if (holder == nullptr || holder == &Query() || holder->kept_key_condition == nullptr) return;
  const TKeptKeyCondition& kept = *holder->kept_key_condition;
  if (kept.placed || kept.cursor != table.cursor.get() || !SameKeyColumn(*kept.term, *condition)) return;
  // The filter stays where it is; the kept condition now answers this
  // query's term on this query's table, the shared cursor's.
  kept_key_condition = std::move(holder->kept_key_condition);
  kept_key_condition->term = condition;
  kept_key_condition->table = &table;
  chain->SetKeyHolder(*table.cursor, &Query());
}

bool TQueryPlanner::PlaceKeptKeyCondition(TExpToken* condition, TSourceTable& table, uint32_t max_listed) {
  TKeptKeyCondition& kept = *kept_key_condition;
  TDataCursor& cursor = *table.cursor;
  const TExpToken* value = condition->right;
  const bool fits = !Query().GetWantPlan() && Query().statement_kind == kStatementSelect && kept.term == condition &&
                    kept.table == &table && kept.cursor == &cursor && cursor.IsOpen() && cursor.HasFilter(kept.filter) &&
                    !kept.filter->IsActive() && Query().source_tables.size() == 1 && walk_order.size() == 1 &&
                    walk_order.front() == &table &&
                    value != nullptr && value->data_type == kept.value_type.type &&
                    value->subtype == kept.value_type.subtype && value->data_size == kept.value_type.size &&
                    value->scale == kept.value_type.scale;
  if (!fits) {
    DropKeptKeyCondition();
    return false;
  }
  // The filter still holds the copy of this condition bound to this cursor
  // that the last execution made; only the value differs, and it has the
  // type, size and scale of the last one. A copy and binding per execution
  // cost a point look-up as much as a quarter of its index descent.
  TExpToken* held = kept.filter->MutableSource();
  if (held != nullptr && held->right != nullptr && held->right->token_class == C::Constant &&
      held->right->data_type == value->data_type && held->right->data_size == value->data_size &&
      value->token_class == C::Constant && !value->is_null) {
    held->right->AssignValue(*value);
  } else {
    TExpToken* source = KeyEqualitySource(*condition, cursor);
    if (source == nullptr) {
      DropKeptKeyCondition();
      return false;
    }
    kept.filter->KeepSource(source, false, true, false);
  }
  if (!table.ListKeyRecords(*kept.filter, max_listed)) {
    DropKeptKeyCondition();
    return false;
  }
  kept.placed = true;
  optimized_filter = 1;
  filter_cost = static_cast<int64_t>(static_cast<uint64_t>(filter_cost) + static_cast<uint64_t>(kept.cost));
  return true;
}

void TQueryPlanner::DropKeptKeyCondition() noexcept {
  if (kept_key_condition == nullptr) return;
  TKeptKeyCondition& kept = *kept_key_condition;
  if (kept.placed) kept.table->ClearListedRecords();
  try {
    if (kept.table->cursor.get() == kept.cursor && kept.cursor->IsOpen() && kept.cursor->HasFilter(kept.filter))
      kept.cursor->DropFilter(kept.filter);
  } catch (...) {
    // The cursor is closing with the statement; its filters go with it.
  }
  kept_key_condition.reset();
}

void TQueryPlanner::ApplyLiveCondition(TExpToken* condition, TSourceTable& table) {
  TExpToken* prepared = PrepareCursorCondition(condition, table);
  // Verification let the result be live only when every part fits the cursor.
  if (prepared == nullptr) Query().RaiseExecError("Internal error: table filter error");
  TDataCursor& cursor = *table.cursor;
  TDataCursor::TFilterSource source;
  source.tree = prepared;
  source.owns_tree = true;
  TFilter* filter = cursor.AddFilter(source);
  table_conditions.push_back({condition, &table, filter});
  const uint8_t level = filter->OptimizeLevel();
  if (level != kOptimizerLevelNone) optimized_filter = 1;
  const TExpToken& tree = *filter->Expression();
  filter_cost = static_cast<int64_t>(static_cast<uint64_t>(filter_cost) + static_cast<uint64_t>(tree.optimizer_cost));
  if (Query().GetWantPlan()) {
    Query().AddPlanLine("The expression:");
    Query().AddPlanLine("");
    Query().AddPlanLine(ExpressionToSQLText(condition));
    Query().AddPlanLine("");
    Query().AddPlanLine(std::string(filter->Reordered() ? "has been rewritten and is " : "is ") + OptimizationLevelText(level) +
                ", covers " + std::to_string(tree.optimizer_count) + " rows or index keys, costs " +
                std::to_string(tree.optimizer_cost) + " bytes, and will be applied to the " + TableWords(table) +
                " before any joins");
    Query().AddPlanLine("");
  }
  cursor.ActivateFilter(filter);
}

void TQueryPlanner::PlaceChangeConditions() {
  DropJoinFilters();
  joins.clear();
  DropTableConditions();
  exec_scan_terms.clear();
  optimized_filter = 0;
  filter_cost = 0;
  walk_order = join_order;
  if (walk_order.size() != Query().source_tables.size()) {
    walk_order.clear();
    for (auto& table : Query().source_tables) walk_order.push_back(table.get());
  }
  WriteWhereHeader();
  DistributeWhereConditions(true);
  // Join ordering counts the rows the optimised filters leave.
  OptimizeJoinOrder();
  DistributeWhereConditions(false);
  if (walk_order.size() > 1) PlaceConditions();
  Query().WriteScanExpressionSection();
}

void TQueryPlanner::DropTableConditions() noexcept {
  for (auto& condition : table_conditions) {
    condition.table->ClearListedRecords();
    try {
      if (condition.table->cursor != nullptr && condition.table->cursor->IsOpen())
        condition.table->cursor->DropFilter(condition.filter);
    } catch (...) {
      // The cursor is closing with the statement; its filters go with it.
    }
  }
  table_conditions.clear();
  if (kept_key_condition != nullptr && kept_key_condition->placed) {
    kept_key_condition->placed = false;
    kept_key_condition->table->ClearListedRecords();
  }
}

}  // namespace vorlek
