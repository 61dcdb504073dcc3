// The walk of one execution: which condition is tested where, the joins
// that reach each table, and the choice of the driver table.
//
// A condition is tested as early as it can be: with the row of the last
// table it reads. Conditions of an outer-join group that read a table of a
// group nested in it wait until the whole group is read (the nested group
// may have been null-extended); top-level conditions that read a
// null-extended table are tested on the whole joined row.
//
// Join ordering moves to the front the joined table with the fewest rows
// (its single-table filters already active) when that is fewer than the
// driver's, and keeps the new order only when the filter planner rates the
// joins of the new order no worse than those of the old.
#include <algorithm>
#include <optional>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_tree.h"
#include "engine/sql/data_query.h"
#include "engine/sql/source_table.h"

namespace vorlek {

namespace {

std::string TableWords(const TSourceTable& table) {
  return table.table_name + " table (" + table.correlation_name + ")";
}

}  // namespace

size_t TQueryPlanner::WalkPosition(const TSourceTable* table) const {
  for (size_t i = 0; i < walk_order.size(); ++i)
    if (walk_order[i] == table) return i;
  Query().RaiseExecError("Internal error: join optimization error");
}

void TQueryPlanner::DropJoinFilters() noexcept {
  for (auto& join : joins)
    if (join != nullptr) join->DropFilter();
}

void TQueryPlanner::PlaceConditions() {
  const size_t count = walk_order.size();
  // Join ordering places the conditions of the order it keeps before the
  // second pass over WHERE; unless that pass added a filter or a row-by-row
  // term, the joins built then are the ones this placement would build.
  if (joins.size() == count && placement.walk_order == walk_order &&
      placement.scan_terms == exec_scan_terms.size() && placement.table_conditions == table_conditions.size())
    return;
  DropJoinFilters();
  joins.clear();
  level_conditions.assign(count + 1, {});
  level_outer.assign(count + 1, 0);
  level_group_end.assign(count + 1, -1);
  level_group_conditions.assign(count + 1, {});
  struct TRange {
    const TOuterJoinGroup* group;
    size_t start;
    size_t end;
  };
  std::vector<TRange> ranges;
  for (const auto& group : outer_groups) {
    if (group->tables.empty()) continue;
    size_t start = count;
    size_t end = 0;
    for (const TSourceTable* table : group->tables) {
      start = std::min(start, WalkPosition(table));
      end = std::max(end, WalkPosition(table));
    }
    ranges.push_back({group.get(), start, end});
    level_outer[start] = 1;
    level_group_end[start] = static_cast<int32_t>(end);
  }
  // The conditions a join shows: all but the single-table WHERE parts.
  std::vector<std::vector<TExpToken*>> shown(count + 1);
  auto place = [&](TExpToken* condition, const TRange* scope, bool show) {
    size_t last = 0;
    bool any = false;
    bool nested = false;
    for (const TSourceTable* table : TablesOf(condition)) {
      const size_t position = WalkPosition(table);
      last = any ? std::max(last, position) : position;
      any = true;
      for (const TRange& range : ranges) {
        if (scope != nullptr && (range.group == scope->group || range.start < scope->start || range.end > scope->end))
          continue;
        if (position >= range.start && position <= range.end) nested = true;
      }
    }
    if (scope == nullptr) {
      const size_t level = nested ? count : last;
      level_conditions[level].push_back(condition);
      if (show) shown[level].push_back(condition);
      return;
    }
    if (nested) {
      level_group_conditions[scope->start].push_back(condition);
      return;
    }
    const size_t level = std::max(last, scope->start);
    level_conditions[level].push_back(condition);
    shown[level].push_back(condition);
  };
  for (const TRange& range : ranges)
    for (const auto& condition : range.group->conditions) place(condition.get(), &range, true);
  for (const auto& term : join_terms) place(term.get(), nullptr, true);
  if (scan_expression != nullptr) place(scan_expression.get(), nullptr, false);
  for (const auto& [term, table] : exec_scan_terms) {
    if (table == nullptr) {
      level_conditions[count].push_back(term);
    } else {
      level_conditions[WalkPosition(table)].push_back(term);
    }
  }
  joins.resize(count);
  for (size_t level = 1; level < count; ++level) {
    auto join = std::make_unique<TJoin>(Query(), *walk_order[level]);
    join->conditions = shown[level];
    join->group_conditions = level_group_conditions[level];
    join->kind =
        level_outer[level] != 0 ? kJoinKindLeftOuter : (join->conditions.empty() ? kJoinKindCartesian : kJoinKindInner);
    // The source is the last earlier table the join's conditions read.
    join->source = walk_order[level - 1];
    bool found = false;
    size_t source_level = 0;
    std::vector<TExpToken*> all = join->conditions;
    all.insert(all.end(), join->group_conditions.begin(), join->group_conditions.end());
    for (TExpToken* condition : all)
      for (const TSourceTable* table : TablesOf(condition)) {
        const size_t position = WalkPosition(table);
        if (position < level && (!found || position > source_level)) {
          source_level = position;
          found = true;
        }
      }
    if (found) join->source = walk_order[source_level];
    join->SplitConditions();
    // The filter tests the handed-over terms; the rest stay row by row.
    auto& tests = level_conditions[level];
    tests.erase(std::remove_if(tests.begin(), tests.end(),
                               [&](const TExpToken* term) {
                                 return std::find(join->filter_terms.begin(), join->filter_terms.end(), term) !=
                                        join->filter_terms.end();
                               }),
                tests.end());
    joins[level] = std::move(join);
  }
  placement = {walk_order, exec_scan_terms.size(), table_conditions.size()};
}

uint8_t TQueryPlanner::JoinOptimizeLevel() {
  uint8_t level = kOptimizerLevelFull;
  for (auto& join : joins)
    if (join != nullptr && !join->conditions.empty())
      level = TDataCursor::CombineOptimizeLevels(level, join->RateFilterCondition());
  return level;
}

std::string TQueryPlanner::JoinDescription() const {
  std::string description = "The driver table is the " + TableWords(*walk_order.front());
  for (const TSourceTable* source : walk_order) {
    for (const auto& join : joins) {
      if (join == nullptr || join->source != source) continue;
      description += "\r\n\r\nThe " + TableWords(*source) + " is joined to the " + TableWords(*join->target);
      if (join->kind == kJoinKindCartesian) {
        description += " with a CARTESIAN JOIN";
        continue;
      }
      std::vector<TExpToken*> all = join->conditions;
      all.insert(all.end(), join->group_conditions.begin(), join->group_conditions.end());
      const std::string text = ConjunctionToSQLText(all);
      description += std::string(" with the ") + (join->kind == kJoinKindLeftOuter ? "LEFT OUTER JOIN" : "INNER JOIN") +
                     " expression:\r\n\r\n" + text;
    }
  }
  return description;
}

namespace {

// The rows a table's placed filters leave: those of its list when it is read
// from one, else its filtered cursor's count.
uint32_t RowsLeft(TSourceTable& table) {
  return table.HasListedRecords() ? table.ListedRecordCount() : table.cursor->GetRecordCount();
}

}  // namespace

void TQueryPlanner::OptimizeJoinOrder() {
  if (walk_order.size() < 2) return;
  PlaceConditions();
  if (Query().GetWantPlan()) {
    Query().AddPlanLine("Join Ordering");
    Query().AddPlanLine("-------------");
    Query().AddPlanLine("");
    Query().AddPlanLine(JoinDescription());
    Query().AddPlanLine("");
    if (Query().no_join_optimize == 0) {
      Query().AddPlanLine("Optimizer will attempt to re-order the joins to a more optimal order");
      Query().AddPlanLine(
          "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to leave the joins in "
          "their declared order");
      Query().AddPlanLine("");
    }
  }
  // Outer joins keep their order: a null-extended group follows the tables
  // it is matched against.
  const bool attempt = Query().no_join_optimize == 0 && outer_groups.empty();
  bool changed = false;
  if (attempt) {
    // The rating of the joins as written costs a preparation of each join's
    // filter: it is taken only once another order is to be rated against it.
    std::optional<uint8_t> start_level;
    auto joined = [&](const TSourceTable* table) {
      return std::any_of(join_terms.begin(), join_terms.end(), [&](const auto& term) {
        const std::vector<TSourceTable*> tables = TablesOf(term.get());
        return std::find(tables.begin(), tables.end(), table) != tables.end();
      });
    };
    std::vector<const TSourceTable*> tried;
    for (size_t attempt_count = 0; attempt_count < walk_order.size(); ++attempt_count) {
      TSourceTable* driver = walk_order.front();
      TSourceTable* candidate = nullptr;
      uint32_t candidate_rows = 0;
      for (const auto& table : Query().source_tables) {
        if (table.get() == driver || !joined(table.get()) ||
            std::find(tried.begin(), tried.end(), table.get()) != tried.end())
          continue;
        const uint32_t rows = RowsLeft(*table);
        if (candidate == nullptr || rows < candidate_rows) {
          candidate = table.get();
          candidate_rows = rows;
        }
      }
      if (candidate == nullptr || candidate_rows >= RowsLeft(*driver)) break;
      if (!start_level.has_value()) start_level = JoinOptimizeLevel();
      tried.push_back(candidate);
      // The candidate first, then each table joined to those already
      // placed, in the old order; a table joined to none comes last.
      const std::vector<TSourceTable*> old_order = walk_order;
      std::vector<TSourceTable*> remaining;
      for (TSourceTable* table : old_order)
        if (table != candidate) remaining.push_back(table);
      std::vector<TSourceTable*> order{candidate};
      while (!remaining.empty()) {
        auto next = std::find_if(remaining.begin(), remaining.end(), [&](TSourceTable* table) {
          return std::any_of(join_terms.begin(), join_terms.end(), [&](const auto& term) {
            const std::vector<TSourceTable*> tables = TablesOf(term.get());
            if (std::find(tables.begin(), tables.end(), table) == tables.end()) return false;
            return std::any_of(tables.begin(), tables.end(), [&](TSourceTable* other) {
              return std::find(order.begin(), order.end(), other) != order.end();
            });
          });
        });
        if (next == remaining.end()) next = remaining.begin();
        order.push_back(*next);
        remaining.erase(next);
      }
      walk_order = order;
      PlaceConditions();
      if (JoinOptimizeLevel() >= *start_level) {
        changed = true;
        break;
      }
      walk_order = old_order;
      PlaceConditions();
    }
  }
  // Only the driver's walk reads a list; the tables joined to it are read
  // through their cursors' filters.
  for (size_t level = 1; level < walk_order.size(); ++level) walk_order[level]->ActivateListedFilter();
  if (!Query().GetWantPlan()) return;
  if (changed) {
    Query().AddPlanLine("Optimized Join Ordering");
    Query().AddPlanLine("-----------------------");
    Query().AddPlanLine("");
    Query().AddPlanLine(JoinDescription());
  } else if (Query().no_join_optimize != 0) {
    Query().AddPlanLine("The joins have not been attempted to be optimized due to the inclusion of the NOJOINOPTIMIZE clause");
  } else {
    Query().AddPlanLine("The joins are already in optimal order and cannot be optimized any further");
  }
  Query().AddPlanLine("");
}

}  // namespace vorlek
