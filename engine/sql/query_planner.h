#pragma once
// TQueryPlanner: the functions that plan a verified statement's walk, on the
// plan they fill (query_plan.h). At verification SetupJoins fixes the walk
// order and the outer-join groups and DistributeWhere sends each part of
// WHERE to a join, the scan expression or its one table (join_setup.cpp).
// At each execution OptimizeJoinOrder picks the driver and PlaceConditions
// puts every condition at the walk level that settles it and builds the
// joins (join_order.cpp); DistributeWhereConditions hands the single-table
// parts of WHERE to the cursors as filters, keeping an equality's filter
// from one execution to the next where it can (table_conditions.cpp). A
// filter whose index key ranges answer it is read by the walk's driver as
// a list of its records; every other table is read through its active
// filters, the join order deciding which table drives.
//
// The planner reads the clauses it plans (source tables, WHERE, the
// statement kind) and writes its plan sections through Query(), the query
// it is part of.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/sql/query_plan.h"

namespace vorlek {

class TDataQuery;

class TQueryPlanner : public TQueryPlan {
 public:
  // Whether the statement walks its source tables as joins: SELECT, UPDATE
  // and DELETE.
  bool JoinsTables() const;
  // The walk order and the outer-join groups of a SELECT, UPDATE or DELETE;
  // the conditions of inner JOIN clauses outside any group join the WHERE
  // clause, where DistributeWhere sorts them with the rest (join_setup.cpp).
  // UPDATE and DELETE refuse a RIGHT OUTER JOIN that null-extends their
  // target.
  void SetupJoins();
  // Sends each conjunct of a WHERE clause to a join (a comparison
  // of columns of two tables), to the scan expression (anything else that
  // reads several tables) or leaves it in WHERE (one table each).
  void DistributeWhere();

  // ----- Join setup and order (join_setup.cpp, join_order.cpp) -----
  // The outer-join group that holds the table, or null.
  const TOuterJoinGroup* GroupOf(const TSourceTable* table) const;
  // The source tables of this statement whose columns the expression reads
  // (sub-queries' own tables are not this statement's), each once.
  std::vector<TSourceTable*> TablesOf(TExpToken* expression) const;
  // Adds the table of a column node to tables (once), as TablesOf does;
  // -> the source table the column names, whatever its statement, or null.
  TSourceTable* NoteTableOf(TExpToken& node, std::vector<TSourceTable*>& tables) const;
  // The walk position of a table of walk_order.
  size_t WalkPosition(const TSourceTable* table) const;
  // Puts every condition of the statement at the level of the walk that
  // settles it and builds the joins of walk_order.
  void PlaceConditions();
  // Chooses the driver (join ordering); writes the "Join Ordering" section.
  void OptimizeJoinOrder();
  // The combined level the filter planner gives the joins of walk_order.
  uint8_t JoinOptimizeLevel();
  // The join description of the plan for walk_order.
  std::string JoinDescription() const;
  void DropJoinFilters() noexcept;

  // ----- Table conditions (table_conditions.cpp) -----
  // Gives each single-table part of WHERE to its table; the optimised pass
  // places the filters an index serves, the other pass the rest.
  void DistributeWhereConditions(bool optimised_pass);
  void ApplyTableCondition(bool optimised_pass, TExpToken* condition, TSourceTable& table);
  // The condition's copy prepared as a filter tree of the table's cursor;
  // null when only the statement can test it. With bound, an equality's copy
  // bound to the cursor that the filter was prepared from goes there (else it
  // is freed); other conditions are bound in place while prepared, no copy.
  TExpToken* PrepareCursorCondition(TExpToken* condition, TSourceTable& table, TExpTreePtr* bound = nullptr) const;
  // A live result's condition: a filter on the driver's cursor whatever its
  // optimisation level, kept after the execution (the next one drops it).
  void ApplyLiveCondition(TExpToken* condition, TSourceTable& table);
  void WriteWhereHeader();
  // UPDATE and DELETE: the WHERE section of the plan and the two
  // distribution passes (the parts a cursor can serve become its filters,
  // the rest row-by-row tests, exec_scan_terms); over several tables also
  // the join order between the passes, the joins of the walk and the scan
  // expression's section.
  void PlaceChangeConditions();
  // Drops the filters of the table conditions (end of execution, failure).
  void DropTableConditions() noexcept;
  // The kept condition answers this execution's condition. -> false when it
  // does not apply (then it is dropped and the condition planned as usual).
  bool PlaceKeptKeyCondition(TExpToken* condition, TSourceTable& table, uint32_t max_listed);
  // After a placed condition was listed on the first execution: kept when it
  // has the shape the next executions can answer by key. bound is the
  // condition's copy bound to the table's cursor, taken when kept.
  void KeepKeyCondition(TExpToken* condition, TSourceTable& table, TFilter* filter, int64_t cost,
                        TExpTreePtr bound);
  void DropKeptKeyCondition() noexcept;
  // Takes the kept key condition another query of the set chain holds on
  // the cursor this query shares with it, when condition tests the same
  // column (TSetChainCursors).
  void TakeChainKeyCondition(TExpToken* condition, TSourceTable& table);

 protected:
  TQueryPlanner() = default;
  ~TQueryPlanner() = default;
  // The query this planner is part of (TDataQuery derives from it).
  TDataQuery& Query();
  const TDataQuery& Query() const;
};

}  // namespace vorlek
