/*
 * Decides which parts of a statement's condition a table's own cursor may evaluate, and binds
 * their column nodes to that cursor's fields. CursorCanEvaluate checks node kinds and columns;
 * BindToCursor then resolves each column against the cursor, refusing a changed field number or a
 * BLOB. CopyForCursor binds a copy the caller then owns. UseBoundToCursor binds the term itself
 * only while a callback runs, then restores every column node.
 */
#include "engine/sql/cursor_conditions.h"

#include <memory>
#include <utility>
#include <vector>

#include "engine/expr/exp_tree.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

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
          // A pattern such as 'a%' passes; '%a', an empty string, NULL or a non-constant pattern
          // refuses the whole term.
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
  // A term with no column at all, such as 1 = 1, is refused even when every node passed.
  return ok && has_column;
}

bool BindToCursor(TExpToken* tree, TDataCursor& cursor) {
  bool ok = true;
  VisitTree(tree, [&](TExpToken& node) {
    if (node.token_class != TExpTokenClass::Column) return true;
    const uint16_t field_number = node.field_number;
    // The field number is saved before resolving, so a column that resolves to a different field
    // than the statement bound counts as a failure.
    if (!TDataCursor::ResolveFilterColumn(&cursor, node) || node.field_number != field_number ||
        node.data_type == kFieldTypeBlob)
      ok = false;
    return ok;
  });
  return ok;
}

TExpToken* CopyForCursor(const TExpToken& term, TDataCursor& cursor) {
  TExpToken* copy = CopyExpression(&term);
  // A copy that fails to bind is freed here, so the caller only ever owns a non-null result.
  if (!BindToCursor(copy, cursor)) {
    FreeExpression(copy);
    return nullptr;
  }
  return copy;
}

bool UseBoundToCursor(TExpToken& term, TDataCursor& cursor, const std::function<void(const TExpToken&)>& use) {
  // Binding changes only column nodes: they alone are kept to put back.
  std::vector<std::pair<TExpToken*, std::unique_ptr<TExpToken>>> columns;
  // Each column node is saved whole before binding, since binding may change it even when it then
  // fails.
  VisitTree(&term, [&](TExpToken& node) {
    if (node.token_class == TExpTokenClass::Column) {
      columns.emplace_back(&node, std::make_unique<TExpToken>());
      columns.back().second->Assign(node);
    }
    return true;
  });
  auto put_back = [&] {
    for (auto& [node, kept] : columns) node->Assign(*kept);
  };
  bool bound = false;
  try {
    bound = BindToCursor(&term, cursor);
    // The term stays bound only while use runs; put_back runs on both the normal and the exception
    // path.
    if (bound) use(term);
  } catch (...) {
    put_back();
    throw;
  }
  put_back();
  return bound;
}

}  // namespace vorlek
