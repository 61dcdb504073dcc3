#pragma once
// Joins of a SELECT: how the source tables are walked as nested loops.
//
// The tables are walked in one order (the driver first). Each table after
// the driver is reached by a TJoin from an earlier table: for every row of
// the tables before it, the conditions that connect it to them are copied
// with the earlier tables' values folded in as constants and handed to the
// table's cursor as one filter, prepared again for each new source row, so
// that the filter planner reads the joined rows through an index where one
// serves the condition.
//
// When no index serves the target's equality with the earlier tables (a
// SELECT's walk of a local table), the target is read once and its records
// grouped by the equality's column in a hash table for the statement
// (TJoinHashTable); each source row then takes the records of its value's
// group and tests them with the whole filter condition, instead of having
// the filter build a bitmap of the whole target for every source row.
//
// An outer join null-extends a group of tables: the joined table of a LEFT
// OUTER JOIN alone, or every table of the left-hand side of a RIGHT OUTER
// JOIN, which is walked after the right-hand table. A group is one run of
// the walk order; groups nest.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/sql/join_hash_table.h"

namespace vorlek {

class TDataQuery;
class TFilter;
class TSourceTable;

inline constexpr uint8_t kJoinKindCartesian = 0;
inline constexpr uint8_t kJoinKindInner = 1;
inline constexpr uint8_t kJoinKindLeftOuter = 2;

// The tables an outer join null-extends, with the conditions that decide
// whether a row of the tables before them has a match among them.
struct TOuterJoinGroup {
  std::vector<TSourceTable*> tables;
  // The ON condition of the outer join and the inner join conditions that
  // lie wholly inside the group.
  std::vector<TExpTreePtr> conditions;
};

// One join of the walk: the table at one walk position and how it is
// reached from the tables before it. Built for each execution.
class TJoin {
 public:
  TJoin(TDataQuery& query, TSourceTable& target_table);
  ~TJoin();
  TJoin(const TJoin&) = delete;
  TJoin& operator=(const TJoin&) = delete;

  TDataQuery& owner;
  TSourceTable* source = nullptr;  // the earlier table the join condition names last
  TSourceTable* target;
  uint8_t kind = kJoinKindCartesian;
  // The conditions shown as the join's expression (not owned); the group
  // conditions of an outer join are tested once its whole group is read.
  std::vector<TExpToken*> conditions;
  std::vector<TExpToken*> group_conditions;
  // The part handed to the target's cursor filter and the part tested row
  // by row when the target's row is read (not owned).
  std::vector<TExpToken*> filter_terms;
  std::vector<TExpToken*> row_terms;
  TFilter* filter = nullptr;
  uint8_t optimize_level = 0;
  bool plan_noted = false;

  // Splits the conditions into filter and row terms: a term goes to the
  // filter when, with every sub-expression over the other tables folded to
  // a constant, the target's cursor evaluates it exactly as the statement
  // would.
  void SplitConditions();
  // The filter's condition for the current rows of the tables before the
  // target: a copy of the filter terms with the folded constants, bound to
  // the target's cursor (a new tree the caller frees); nullptr without
  // filter terms.
  TExpToken* BuildFilterCondition();
  // For the current source row: builds the filter the first time (writing
  // the join's plan lines), else folds the new source values into it and
  // has the cursor prepare it again.
  void Step();
  // The level the filter planner gives the filter terms, without placing a
  // filter (0 when nothing can be handed over).
  uint8_t RateFilterCondition();
  // Drops the filter from the target's cursor.
  void DropFilter() noexcept;
  // The target's first and next joined rows for the current source row, in
  // the order its cursor's walk meets them. -> false at the end.
  bool FirstRow();
  bool NextRow();
  // Whether the rows of the current source row (Step done) are the images
  // its seek took, or none: walking them reads nothing of the target.
  bool RowsComeFromImages() const;

 private:
  // A constant of the filter condition and the statement's expression it
  // holds the value of; type_target, when set, is the column whose type
  // the value is converted to where that keeps it exactly.
  // work and scratch, made on the first fold, are the expression's own copy
  // evaluated for each source row and the room its converted value takes.
  struct TFoldedValue {
    TExpToken* constant = nullptr;
    TExpToken* expression = nullptr;
    TExpToken* type_target = nullptr;
    TExpTreePtr work;
    TExpTreePtr scratch;
    // Set on the first fold when the expression is a plain column of a
    // source row whose stored bytes are the folded value (a whole number,
    // date or time of the compared column's own type): later rows put the
    // slot's bytes into the constant without evaluating anything.
    const TSourceTable* slot_table = nullptr;
    uint32_t slot_offset = 0;
    uint16_t slot_size = 0;
  };
  TExpToken* BuildTemplate(std::vector<TFoldedValue>& folded) const;
  // Notes in value whether its source slot may be copied into its constant
  // for the rows after this one; computed is what folding gave this row.
  void PlanSlotCopy(TFoldedValue& value, const TExpToken& computed) const;
  // Puts the current source row's slot into the constant of a value planned
  // so. -> false (nothing done) for a row that must be folded (a NULL, a
  // null-extended row); changed tells whether the constant took a new value.
  static bool CopySlotValue(TFoldedValue& value, bool& changed);
  // Evaluates each value for the current source rows into its constant.
  // -> whether any constant took another value.
  bool FoldValues(std::vector<TFoldedValue>& folded) const;
  // Whether the rows of each source row can be found by a key seek instead
  // of the filter's bitmap (a SELECT's target read in physical order).
  bool CanSeekKeys() const;
  // For the filter's current constants: seeks the matching records, or
  // (none of its equalities answered by keys) builds the filter's bitmap.
  void FindMatches();
  // Whether the records sought for the last source row (and their images)
  // still answer a source row with the same values: true unless the
  // target's view was refreshed after a change since they were sought.
  bool SoughtStillHold();
  // The hash join, tried once when the first source row finds no index for
  // the filter's equality: an equality of the filter's AND chain between a
  // column of the target (hash_column_, the statement's node) and a folded
  // value (hash_value_, the filter's constant) whose column type the hash
  // table serves. -> whether the table was built.
  bool TryHashJoin();
  // Reads the target once (through the cursor's other filters) into the
  // hash table.
  void BuildHashTable(TJoinHashTable::TKeyKind kind);
  // The candidates of the current source row's value, as sought_ (tested
  // by NextRow), the table built again after another user's change.
  void FindHashedMatches();
  // Whether the target's current row passes the filter terms, evaluated as
  // the statement evaluates them.
  bool CandidateHolds();
  std::unique_ptr<TJoinHashTable> hash_table_;
  bool hash_tried_ = false;
  TExpToken* hash_column_ = nullptr;
  const TExpToken* hash_value_ = nullptr;
  uint64_t hash_view_ = 0;
  // Set while sought_ holds candidates rather than the filter's answer.
  bool testing_candidates_ = false;
  std::vector<TFoldedValue> folded_;
  // While seeking_, the target's rows for the current source row are the
  // records of sought_ (physical order), read from next_sought_ on; the
  // filter then stays inactive.
  bool seeking_ = false;
  std::vector<uint32_t> sought_;
  size_t next_sought_ = 0;
  // The images of sought_'s records, read under the seek's own bracket
  // (empty: each record is read when its turn comes).
  std::vector<uint8_t> sought_images_;
  // The target cursor's view refreshes when sought_ was found.
  uint64_t sought_view_ = 0;
};

// One walk over the joined rows: the filters, joins and table conditions it
// places are dropped when the walk ends, however it ends, and the joined
// tables it reads in physical order get their own indexes back.
class TJoinWalkScope {
 public:
  explicit TJoinWalkScope(TDataQuery& query) : query_(query) {}
  ~TJoinWalkScope();
  TJoinWalkScope(const TJoinWalkScope&) = delete;
  TJoinWalkScope& operator=(const TJoinWalkScope&) = delete;

  // A joined table is read once per source row through a filter that leaves
  // few of its records: the filter's bitmap finds them in physical order,
  // where an index order would walk every key to find them.
  void ReadJoinedTablesInPhysicalOrder();

 private:
  TDataQuery& query_;
  std::vector<std::pair<TSourceTable*, uint8_t>> indexes_;
};

}  // namespace vorlek
