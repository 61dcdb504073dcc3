#pragma once
// TQueryPlan: how a verified statement is walked. The join setup
// (join_setup.cpp) fixes the walk order and the outer-join groups and sends
// each part of WHERE to a join, the scan expression or its one table; the
// join planner (join_order.cpp) picks the driver and places every condition
// at the walk level that settles it; the table conditions
// (table_conditions.cpp) hand the single-table parts to the cursors as
// filters. Parts marked "of one execution" are planned again at each run.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/cursor/cursor_index.h"
#include "engine/expr/exp_token.h"
#include "engine/sql/join.h"
#include "engine/sql/source_table.h"
#include "engine/sql/statement_clauses.h"

namespace vorlek {

class TDataCursor;
class TFilter;

struct TQueryPlan {
  // ----- Placed conditions (join_setup.cpp, join_order.cpp) -----
  TExpTreePtr join_condition;
  TExpTreePtr scan_expression;
  // Whether an index of the driver serves ORDER BY, and which (FindOrderIndex).
  uint8_t order_by_served = 0;
  uint8_t order_by_index = kNaturalOrder;
  // Level by level (walk position), the conditions tested on each row read
  // at that level, the last entry holding those tested on the whole joined
  // row; whether the level starts an outer-join group.
  std::vector<std::vector<TExpToken*>> level_conditions;
  std::vector<uint8_t> level_outer;
  // Of a level that starts a group: the group's last level and the
  // conditions tested once all its tables are read (empty vectors: every
  // group is its one table and has no such conditions).
  std::vector<int32_t> level_group_end;
  std::vector<std::vector<TExpToken*>> level_group_conditions;

  // ----- Joins (join_setup.cpp, join_order.cpp, join.cpp) -----
  // Set at verification: the walk order, the outer-join groups, and the
  // comparisons of columns of two tables that join them.
  std::vector<TSourceTable*> join_order;
  std::vector<std::unique_ptr<TOuterJoinGroup>> outer_groups;
  std::vector<TExpTreePtr> join_terms;
  // Of one execution: the order the walk takes (join_order, or the one the
  // join-order optimiser chose) and the join that reaches each position
  // after the first ([0] is empty).
  std::vector<TSourceTable*> walk_order;
  std::vector<std::unique_ptr<TJoin>> joins;
  // What the last placement of conditions was made for: the walk order and
  // how many row-by-row terms and table filters were in force. The joins
  // it built (until cleared) stand while all three are as they were.
  struct TPlacement {
    std::vector<TSourceTable*> walk_order;
    size_t scan_terms = 0;
    size_t table_conditions = 0;
  };
  TPlacement placement;

  // ----- Table conditions (table_conditions.cpp) -----
  // A single-table part of WHERE handed to its table's cursor as a filter
  // for one execution.
  struct TTableCondition {
    TExpToken* term = nullptr;
    TSourceTable* table = nullptr;
    TFilter* filter = nullptr;
  };
  std::vector<TTableCondition> table_conditions;
  // The per-execution scan expression: the single-table parts of WHERE
  // tested row by row, each with its table (tested when that table's row is
  // read) or null (tested on the whole joined row).
  std::vector<std::pair<TExpToken*, TSourceTable*>> exec_scan_terms;
  // The single-table parts the optimised pass found no cursor filter of
  // theirs could serve, each with its table. Over one table the other pass
  // would only prepare each filter again to drop it, which for a long IN list
  // costs a copy of every item: it tests them row by row straight away.
  std::vector<std::pair<const TExpToken*, const TSourceTable*>> unserved_conditions;
  // Whether an optimised filter is placed, and the summed cost of the
  // filters placed, in bytes.
  uint8_t optimized_filter = 0;
  int64_t filter_cost = 0;
  // A SELECT over one table whose WHERE is one equality of a whole-number
  // column with a value (a bound parameter, say) keeps its filter from one
  // execution to the next: the filter's copy of the condition takes the new
  // value and the index answers the equality without the condition being
  // prepared and planned again. The filter stays inactive on the table's
  // cursor in between; a plan wanted, another value type, another table or
  // cursor plans afresh.
  struct TKeptKeyCondition {
    TExpToken* term = nullptr;
    TSourceTable* table = nullptr;
    TDataCursor* cursor = nullptr;
    TFilter* filter = nullptr;
    TColumnType value_type;
    int64_t cost = 0;
    // Placed in the current execution.
    bool placed = false;
  };
  std::unique_ptr<TKeptKeyCondition> kept_key_condition;
};

}  // namespace vorlek
