/*
 * Decides whether a select item can be computed on the table's own cursor, and evaluates such
 * items as computed fields of that cursor. BindLiveColumns builds one evaluator for the computed
 * result fields, and Add stores a copy of each expression bound to the cursor. The cursor calls
 * EvaluateComputedField for each record with a field descriptor. The method finds the copy by
 * result number, evaluates it, converts the result to the field's type if needed, and writes the
 * value image. The evaluator owns the copied trees and frees them in its destructor.
 */
#include "engine/sql/live_columns.h"

#include <algorithm>
#include <cstring>

#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_conversions.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_sources.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "engine/sql/cursor_conditions.h"
#include "engine/sql/data_query.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

// Treats the comparison operators as one contiguous range of TExpOperator, from Equal through
// LessEqual.
bool IsComparison(TExpOperator code) { return code >= TExpOperator::Equal && code <= TExpOperator::LessEqual; }

}  // namespace

bool LiveColumnFits(const TExpToken& expression, const TSourceTable& table) {
  bool ok = true;
  VisitTree(const_cast<TExpToken*>(&expression), [&](TExpToken& node) {
    switch (node.token_class) {
      case TExpTokenClass::Unary:
      case TExpTokenClass::Constant:
        break;
      case TExpTokenClass::Binary:
        if (IsComparison(node.code)) {
          const TExpToken* left = node.left;
          const TExpToken* right = node.right;
          // A comparison with a missing operand or a string-typed operand rules the item out, so
          // string comparisons stay with the statement.
          if (left == nullptr || right == nullptr || IsStringType(left->data_type) || IsStringType(right->data_type))
            ok = false;
        }
        break;
      case TExpTokenClass::Column: {
        // A column fits only if it belongs to this very table object, has a nonzero field number
        // and a name, and is not a BLOB.
        const auto* source = dynamic_cast<TSourceTable*>(SourceOf(node));
        if (source != &table || node.field_number == 0 || node.column_name.empty() ||
            node.data_type == kFieldTypeBlob)
          ok = false;
        break;
      }
      // Any other node class, such as predicates and functions, rules the item out.
      default:
        ok = false;
        break;
    }
    return ok;
  });
  return ok;
}

TLiveColumnEvaluator::~TLiveColumnEvaluator() {
  for (TColumn& column : columns_) FreeExpression(column.tree);
}

bool TLiveColumnEvaluator::Add(uint16_t result_no, const TExpToken& expression) {
  // A null copy means a column did not bind to the cursor's table, and nothing is added.
  TExpToken* tree = CopyForCursor(expression, cursor_);
  if (tree == nullptr) return false;
  columns_.push_back({result_no, tree});
  return true;
}

bool TLiveColumnEvaluator::EvaluateComputedField(const TFieldDesc& field, const uint8_t* record, uint8_t* value) {
  const auto found = std::find_if(columns_.begin(), columns_.end(),
                                  [&](const TColumn& column) { return column.result_no == field.number; });
  if (found == columns_.end()) return false;
  TExpToken& tree = *found->tree;
  EvaluateExpression(tree, const_cast<uint8_t*>(record), &cursor_, TDataCursor::ReadFilterColumn,
                     cursor_.CollationLocale());
  if (tree.is_null) return false;
  // The value image in the field's type: the verifier gave the column the
  // expression's type, so a conversion is the exception.
  TExpToken converted;
  const TExpToken* source = &tree;
  if (tree.data_type != field.type) {
    converted.token_class = TExpTokenClass::Constant;
    converted.data_type = field.type;
    converted.subtype = field.subtype;
    converted.scale = field.decimals;
    // The conversion buffer is at least 34 bytes, whatever the field size: an 8-byte field gets
    // 34, a 100-byte field gets 100. It is zeroed before the conversion writes into it.
    converted.data_size = std::max<int32_t>(field.physical_size, 34);
    converted.AllocValueBuffer(converted.data_size);
    std::memset(converted.Value(), 0, static_cast<size_t>(converted.data_size));
    AssignConvertedValue(converted, tree);
    if (converted.is_null) return false;
    source = &converted;
  }
  // At least four bytes of value are cleared even for a smaller field; a 2-byte field clears 4.
  const size_t room = std::max<size_t>(field.physical_size, 4);
  std::memset(value, 0, room);
  if (field.type == kFieldTypeString) {
    // Text up to the field's room; PutField stops at the zero.
    const auto* text = reinterpret_cast<const char*>(source->Value());
    const size_t length = strnlen(text, static_cast<size_t>(std::max(source->data_size, 0)));
    // At most physical_size − 1 bytes are copied, so a terminating zero remains: a 10-byte field
    // takes up to 9 characters. An empty string returns false.
    std::memcpy(value, text, std::min<size_t>(length, field.physical_size > 0 ? field.physical_size - 1u : 0u));
    return length > 0;
  }
  std::memcpy(value, source->Value(), std::min(room, static_cast<size_t>(std::max(source->data_size, 0))));
  return true;
}

std::unique_ptr<TLiveColumnEvaluator> BindLiveColumns(const std::vector<std::unique_ptr<TResultField>>& fields,
                                                      TDataCursor& cursor, bool& ok) {
  // Non-computed fields are skipped, and the evaluator is created at the first computed field. A
  // list with none returns nullptr with ok true.
  ok = true;
  std::unique_ptr<TLiveColumnEvaluator> evaluator;
  for (const auto& field : fields) {
    if (field->computed == 0) continue;
    if (evaluator == nullptr) evaluator = std::make_unique<TLiveColumnEvaluator>(cursor);
    if (field->expression == nullptr || !evaluator->Add(field->result_no, *field->expression)) {
      ok = false;
      return nullptr;
    }
  }
  return evaluator;
}

}  // namespace vorlek
