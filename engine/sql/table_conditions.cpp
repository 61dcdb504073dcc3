// Single-table WHERE terms as cursor filters: a term that reads one source
// table only is offered to that table's filter planner, and where an index
// answers it (wholly or in part) the cursor's filter bitmap replaces the
// row-by-row test. The filter lives for one execution.
//
// Results never depend on this choice: a term is handed over only when the
// cursor evaluates it exactly as the statement would (the same columns, the
// same collation, string comparisons without partial compare, nothing that
// needs the statement: sub-queries, functions).
#include <algorithm>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "engine/sql/data_query.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

// True when every node of the term is one the cursor can evaluate on its
// own and every column belongs to table.
bool CursorCanEvaluate(TExpToken* term, const TSourceTable& table) {
  bool ok = true;
  bool has_column = false;
  VisitTree(term, [&](TExpToken& node) {
    switch (node.token_class) {
      case TExpTokenClass::Unary:
      case TExpTokenClass::Binary:
      case TExpTokenClass::Constant:
        break;
      case TExpTokenClass::Predicate:
        if (node.code == TExpOperator::Like || node.code == TExpOperator::NotLike) {
          // A pattern of nothing but "%" becomes an always-true test in a
          // cursor filter, which keeps NULLs that LIKE rejects; only a
          // literal pattern that starts with a character is handed over.
          const TExpToken* pattern = node.GetChild(1);
          if (pattern == nullptr || pattern->token_class != TExpTokenClass::Constant ||
              pattern->data_type != kFieldTypeString || pattern->is_null || TokenText(*pattern).empty() ||
              TokenText(*pattern).front() == '%')
            ok = false;
        }
        break;
      case TExpTokenClass::Column: {
        const auto* source = dynamic_cast<TSourceTable*>(SourceOf(node));
        if (source != &table || node.field_number == 0 || node.column_name.empty()) ok = false;
        has_column = true;
        break;
      }
      default:
        ok = false;
        break;
    }
    return ok;
  });
  return ok && has_column;
}

// The term's copy with its columns bound to the cursor; null when a column
// does not bind to the same field.
TExpToken* CopyForCursor(const TExpToken& term, TDataCursor& cursor) {
  TExpToken* copy = CopyExpression(&term);
  bool ok = true;
  VisitTree(copy, [&](TExpToken& node) {
    if (node.token_class != TExpTokenClass::Column) return true;
    const uint16_t field_number = node.field_number;
    // A memo reads as empty text where it is NULL in a statement but as
    // NULL in a cursor filter: BLOB columns stay row by row.
    if (!TDataCursor::ResolveFilterColumn(&cursor, node) || node.field_number != field_number ||
        node.data_type == kFieldTypeBlob)
      ok = false;
    return ok;
  });
  if (!ok) {
    FreeExpression(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

void TDataQuery::ApplyTableConditions(const std::vector<TSourceTable*>& order) {
  DropTableConditions();
  const size_t count = order.size();
  for (size_t level = 0; level < count; ++level) {
    // A table on the inner side of an outer join keeps its terms row by
    // row (they are placed past the last level then, but be sure).
    bool outer = false;
    for (size_t i = 0; i <= level; ++i)
      if (level_outer[i] != 0) outer = true;
    if (outer) continue;
    TSourceTable& table = *order[level];
    TDataCursor& cursor = *table.cursor;
    if (cursor.IsRemoteSession() || cursor.CollationLocale() != locale_id) continue;
    for (TExpToken* term : level_conditions[level]) {
      bool is_join = false;
      for (const auto& join : join_expressions)
        if (join->condition.get() == term) is_join = true;
      if (is_join || term == scan_expression.get() || !CursorCanEvaluate(term, table)) continue;
      // A cursor full of filters keeps the term row by row.
      if (cursor.FilterCount() >= kMaxCursorFilters) continue;
      TExpToken* copy = CopyForCursor(*term, cursor);
      if (copy == nullptr) continue;
      TExpToken* prepared = nullptr;
      try {
        prepared = cursor.PrepareFilterCondition(*copy, false, true);
      } catch (...) {
        FreeExpression(copy);
        throw;
      }
      FreeExpression(copy);
      TDataCursor::TFilterSource source;
      source.tree = prepared;
      source.owns_tree = true;
      TFilter* filter = cursor.AddFilter(source);
      if (filter->OptimizeLevel() == 0) {
        cursor.DropFilter(filter);
        continue;
      }
      table_conditions.push_back({term, &table, filter});
      cursor.ActivateFilter(filter);
    }
  }
}

const TDataQuery::TTableCondition* TDataQuery::FindTableCondition(const TExpToken* term) const {
  for (const auto& condition : table_conditions)
    if (condition.term == term) return &condition;
  return nullptr;
}

void TDataQuery::RemoveFilteredTerms() {
  for (auto& terms : level_conditions)
    terms.erase(std::remove_if(terms.begin(), terms.end(),
                               [&](const TExpToken* term) { return FindTableCondition(term) != nullptr; }),
                terms.end());
}

void TDataQuery::DropTableConditions() noexcept {
  for (auto& condition : table_conditions) {
    try {
      if (condition.table->cursor != nullptr && condition.table->cursor->IsOpen())
        condition.table->cursor->DropFilter(condition.filter);
    } catch (...) {
      // The cursor is closing with the statement; its filters go with it.
    }
  }
  table_conditions.clear();
}

}  // namespace vorlek
