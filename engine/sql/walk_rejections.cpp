// The records a walk turned away by its WHERE, for another walk over the
// same table whose WHERE has that condition as an ANDed term.
//
// Why a mark is sound: the recording walk is of a query over one table whose
// conditions tested row by row are its whole WHERE; a row it turned away has
// that WHERE not true. The using walk is of a query over one table, the same
// one, whose WHERE is an AND chain holding a term equal to it: the same
// operators over the same columns of the same record and the same literal
// values (no parameter, no function, no sub-query), under the same locale,
// so not true there either, and the AND not true with it.
#include "engine/sql/walk_rejections.h"

#include <algorithm>

#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"
#include "engine/lib/field_types.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/source_table.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

// The predicates that test their operands and nothing else: a pattern, a
// range, a list of values.
bool IsOperandPredicate(Op code) {
  switch (code) {
    case Op::Like:
    case Op::NotLike:
    case Op::Between:
    case Op::NotBetween:
    case Op::InList:
    case Op::NotInList:
      return true;
    default:
      return false;
  }
}

// Whether a and b compute the same value for every row: a over the rows of
// table_a, b over the rows of table_b (the same table). Only node kinds
// whose value depends on nothing but the row and the node itself qualify.
bool SameRowCondition(const TExpToken* a, const TExpToken* b, const TSourceTable* table_a,
                      const TSourceTable* table_b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (!a->SameToken(*b)) return false;
  switch (a->token_class) {
    case C::Unary:
    case C::Binary:
    case C::PreparedCompare:
      break;
    case C::Predicate:
      if (!IsOperandPredicate(a->code)) return false;
      break;
    case C::Column:
      if (a->source != table_a || b->source != table_b || a->field_number == 0 ||
          a->field_number != b->field_number)
        return false;
      break;
    case C::Constant:
      break;
    default:
      return false;
  }
  if (a->ChildCount() != b->ChildCount()) return false;
  for (size_t i = 0; i < a->ChildCount(); ++i)
    if (!SameRowCondition(a->GetChild(i), b->GetChild(i), table_a, table_b)) return false;
  return SameRowCondition(a->left, b->left, table_a, table_b) &&
         SameRowCondition(a->right, b->right, table_a, table_b);
}

// Whether evaluating node can raise no error, whatever the row: a term the
// using walk no longer tests for a row must not be one whose test could
// have stopped the statement there (a memo it reads, arithmetic that
// overflows). Comparisons and pattern tests of plain columns and literals,
// and IN tests of a plain column, qualify.
bool CannotRaise(const TExpToken* node) {
  if (node == nullptr) return true;
  switch (node->token_class) {
    case C::Constant:
      return true;
    case C::Column:
      // A column of the row (the holder of an IN sub-query sits only under
      // its IN test, whose operand alone is looked at).
      return node->field_number != 0 && node->data_type != kFieldTypeBlob;
    case C::Unary:
      return node->code == Op::Not && CannotRaise(node->left);
    case C::Binary:
    case C::PreparedCompare:
      switch (node->code) {
        case Op::Equal:
        case Op::NotEqual:
        case Op::Greater:
        case Op::Less:
        case Op::GreaterEqual:
        case Op::LessEqual:
        case Op::And:
        case Op::Or:
          return CannotRaise(node->left) && CannotRaise(node->right);
        default:
          return false;
      }
    case C::Predicate:
      // The answer of an IN sub-query is read once, whatever the row.
      if (node->code == Op::InSelect || node->code == Op::NotInSelect) return CannotRaise(node->GetChild(0));
      if (!IsOperandPredicate(node->code)) return false;
      for (const TExpToken* argument : node->arguments)
        if (!CannotRaise(argument)) return false;
      return true;
    default:
      return false;
  }
}

// A local table, its only source: no joins, no outer groups, no SCAN terms,
// no parameters (their values could differ between two equal-looking terms).
const TSourceTable* SoleLocalTable(const TDataQuery& query) {
  if (query.source_tables.size() != 1 || query.walk_order.size() != 1 || !query.join_expressions.empty() ||
      !query.outer_groups.empty() || query.scan_expression != nullptr || query.where == nullptr ||
      !query.set_queries.empty() || (query.owner != nullptr && query.owner->ParamCount() > 0))
    return nullptr;
  const TSourceTable* table = query.source_tables.front().get();
  if (query.walk_order.front() != table || table->cursor == nullptr || !table->cursor->IsOpen() ||
      table->cursor->IsRemoteSession() || table->HasListedRecords())
    return nullptr;
  return table;
}

}  // namespace

void TWalkRejections::Clear() {
  table_ = nullptr;
  record_count_ = 0;
  recording_ = false;
  kept_ = false;
}

void TWalkRejections::Start(const TDataCursor& cursor) {
  table_ = cursor.TablePointer();
  recording_ = table_ != nullptr;
  kept_ = false;
  if (!recording_) return;
  data_changes_ = table_->GetDataChangeCount();
  index_changes_ = table_->GetIndexChangeCount();
  blob_changes_ = table_->GetBlobChangeCount();
  record_count_ = cursor.GetPhysicalRecordCount();
  bits_.assign((size_t{record_count_} + 63) / 64, 0);
}

void TWalkRejections::Finish() {
  kept_ = recording_ && TableUnchanged();
  recording_ = false;
}

bool TWalkRejections::TableUnchanged() const {
  return table_->GetDataChangeCount() == data_changes_ && table_->GetIndexChangeCount() == index_changes_ &&
         table_->GetBlobChangeCount() == blob_changes_;
}

bool TWalkRejections::HoldsFor(const TDataCursor& cursor) const {
  return kept_ && table_ != nullptr && cursor.TablePointer() == table_ && TableUnchanged();
}

bool WalkRecordsRejections(const TDataQuery& query) {
  return query.SubQueryRole() == kSubQueryRoleIn && SoleLocalTable(query) != nullptr;
}

const TWalkRejections* RejectionsFor(const TDataQuery& query) {
  const TSourceTable* table = SoleLocalTable(query);
  if (table == nullptr || query.sub_queries.empty()) return nullptr;
  // The ANDed terms of the WHERE.
  std::vector<const TExpToken*> terms;
  std::vector<const TExpToken*> stack{query.where.get()};
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    if (node->token_class == C::Binary && node->code == Op::And && node->left != nullptr && node->right != nullptr) {
      stack.push_back(node->right);
      stack.push_back(node->left);
      continue;
    }
    terms.push_back(node);
  }
  // A plan describes the first test of each IN sub-query with the row it
  // meets; the walk then tests every row, as written.
  if (query.GetWantPlan()) return nullptr;
  for (const auto& sub_query : query.sub_queries) {
    const TWalkRejections& rejections = sub_query->walk_rejections;
    if (!rejections.HoldsFor(*table->cursor) || sub_query->locale_id != query.locale_id) continue;
    const TSourceTable* sub_table = sub_query->source_tables.empty() ? nullptr : sub_query->source_tables.front().get();
    if (sub_table == nullptr || sub_query->where == nullptr) continue;
    for (const TExpToken* term : terms) {
      if (!SameRowCondition(term, sub_query->where.get(), table, sub_table)) continue;
      // The term itself was tested by the sub-query on each row it turned
      // away, without an error; the other terms must raise none either.
      const bool others_quiet = std::all_of(terms.begin(), terms.end(), [&](const TExpToken* other) {
        return other == term || CannotRaise(other);
      });
      if (others_quiet) return &rejections;
    }
  }
  return nullptr;
}

}  // namespace vorlek
