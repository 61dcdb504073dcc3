/*
 * Takes a condition tree apart once into a flat vector of nodes (Compile), then answers it per row
 * by walking those nodes (Truth) instead of the whole expression. Leaf nodes of integer
 * comparisons, BETWEEN, IN and LIKE read column slots straight from a source table's record
 * buffer, or from the image HoldsOnImage was handed; anything else stays a General node that goes
 * through EvaluateExpression. Nodes refer to one another by index into nodes_, and the root always
 * sits at index 0. image_ is set only for the length of a HoldsOnImage call, and blob_reference_
 * is scratch room reused from row to row. The constructor compiles; Holds, ReadsOnlyImageOf and
 * HoldsOnImage only read the compiled nodes afterwards.
 */
#include "engine/sql/fast_condition.h"

#include <algorithm>
#include <cstring>

#include "engine/core/record_image.h"
#include "engine/expr/expression_sources.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "engine/sql/source_table.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

bool IsComparison(Op op) {
  return op == Op::Equal || op == Op::NotEqual || op == Op::Greater || op == Op::Less || op == Op::GreaterEqual ||
         op == Op::LessEqual;
}

// Whether value op constant holds (the column's value on the left).
bool IntegerComparisonHolds(Op op, int64_t value, int64_t constant) {
  // Only comparison operators reach this, because Compile sets op only after IsComparison accepted
  // the token, so the default is not taken in practice.
  switch (op) {
    case Op::Equal:
      return value == constant;
    case Op::NotEqual:
      return value != constant;
    case Op::Greater:
      return value > constant;
    case Op::Less:
      return value < constant;
    case Op::GreaterEqual:
      return value >= constant;
    case Op::LessEqual:
      return value <= constant;
    default:
      return false;
  }
}

// A NULL column against a value: only "<>" holds.
bool NullComparisonHolds(Op op) { return op == Op::NotEqual; }

// a op b as b op' a.
Op Mirrored(Op op) {
  // Equal and NotEqual are symmetric and come back unchanged; for example, "10 >= a" becomes "a <=
  // 10".
  switch (op) {
    case Op::Greater:
      return Op::Less;
    case Op::Less:
      return Op::Greater;
    case Op::GreaterEqual:
      return Op::LessEqual;
    case Op::LessEqual:
      return Op::GreaterEqual;
    default:
      return op;
  }
}

// A non-NULL constant of the integer family (a literal or a bound parameter).
bool IsIntegerConstant(const TExpToken* token) {
  // A NULL constant does not qualify, so its comparison stays with the evaluator.
  return token != nullptr && token->token_class == C::Constant && !token->is_null &&
         IsIntegerType(token->data_type);
}

}  // namespace

TFastCondition::TFastCondition(TExpToken& condition, TLocaleId locale_id)
    : condition_(condition), locale_id_(locale_id) {
  // Compile pushes a token's node before it recurses into the children, so the root node lands at
  // index 0, which IsCompiled relies on.
  root_ = Compile(condition);
}

bool TFastCondition::DirectIntegerColumn(const TExpToken& token, TNode& node) const {
  // Field number 0 and numbers from kRecordHashFieldNumber upward are refused, which leaves such a
  // column to evaluation.
  if (token.token_class != C::Column || token.field_number == 0 || token.field_number >= kRecordHashFieldNumber)
    return false;
  auto* table = dynamic_cast<TSourceTable*>(SourceOf(token));
  // The cursor must offer stored images, so that the record buffer holds the stored slot bytes
  // that ReadIntegerIn decodes.
  if (table == nullptr || !table->IsOpen() || !table->cursor->Offers(TCursorCapability::StoredImages)) return false;
  const TFieldDesc& desc = table->cursor->GetTableFieldDesc(token.field_number);
  // The types must match, so no conversion is needed, and the slot must be exactly the type's
  // fixed size, so the decoders read a whole value.
  if (desc.type != token.data_type || !IsIntegerType(desc.type) || desc.physical_size != FixedValueSize(desc.type))
    return false;
  // The node's fields are written only on success, so a refused column leaves the node untouched.
  node.table = table;
  node.offset = desc.offset;
  node.column_type = desc.type;
  return true;
}

bool TFastCondition::DirectTextColumn(const TExpToken& token, TNode& node) const {
  if (token.token_class != C::Column || token.field_number == 0 || token.field_number >= kRecordHashFieldNumber)
    return false;
  auto* table = dynamic_cast<TSourceTable*>(SourceOf(token));
  if (table == nullptr || !table->IsOpen() || !table->cursor->Offers(TCursorCapability::StoredImages)) return false;
  const TFieldDesc& desc = table->cursor->GetTableFieldDesc(token.field_number);
  // The column callback reads such a slot's bytes as they are; a wide text
  // is left to it.
  if (desc.type != kFieldTypeString || desc.subtype == kFieldSubtypeWideChar || desc.computed ||
      token.data_type != desc.type || desc.physical_size == 0 ||
      !FieldSlotInside(desc, table->cursor->GetRecordSize()))
    return false;
  node.table = table;
  node.offset = desc.offset;
  node.text_size = desc.physical_size;
  return true;
}

const uint8_t* TFastCondition::RowOf(const TNode& node) const {
  // While HoldsOnImage runs, every node reads that image whatever its table, which is why
  // ReadsOnlyImageOf demands that each node read the one table.
  if (image_ != nullptr) return image_;
  // As the column callback reads it: the row of NULLs of an outer join, or
  // no row yet, reads NULL.
  const TSourceTable& table = *node.table;
  if (table.null_row || table.record_buffer.empty()) return nullptr;
  return table.record_buffer.data();
}

bool TFastCondition::ReadText(const TNode& node, std::string_view& text) const {
  // The text ends at its first zero byte.
  const uint8_t* row = RowOf(node);
  if (row == nullptr) return false;
  const uint8_t* slot = row + node.offset;
  // A slot is a marker byte followed by the value bytes.
  if (slot[0] == kFieldSlotNull) return false;
  const auto* bytes = reinterpret_cast<const char*>(slot + 1);
  // strnlen is bounded by the slot's size, so a value that fills its slot with no zero byte reads
  // text_size bytes.
  text = std::string_view(bytes, strnlen(bytes, node.text_size));
  return true;
}

bool TFastCondition::ReadInteger(const TNode& node, int64_t& value) const {
  return ReadIntegerIn(node, RowOf(node), value);
}

// Inline, as CompareIntegerHolds: a scan tests every record of the table
// through them, and the calls cost more than the test.
inline bool TFastCondition::ReadIntegerIn(const TNode& node, const uint8_t* row, int64_t& value) {
  if (row == nullptr) return false;
  const uint8_t* slot = row + node.offset;
  if (slot[0] == kFieldSlotNull) return false;
  // The two widest, and most common, types read in place.
  if (node.column_type == kFieldTypeInteger)
    value = ReadInt32Value(slot + 1);
  else if (node.column_type == kFieldTypeLargeInt)
    value = ReadInt64Value(slot + 1);
  else
    value = TokenIntegerValue(node.column_type, slot + 1);
  return true;
}

inline bool TFastCondition::CompareIntegerHolds(const TNode& node, const uint8_t* row) {
  int64_t value = 0;
  // On a NULL only "<>" holds: with a NULL column, "a = 5" is false and "a <> 5" is true.
  if (!ReadIntegerIn(node, row, value)) return NullComparisonHolds(node.op);
  return IntegerComparisonHolds(node.op, value, node.constant);
}

bool TFastCondition::ReadsOnlyImageOf(const TSourceTable& table) const {
  return std::all_of(nodes_.begin(), nodes_.end(), [&](const TNode& node) {
    // And, Or and Not read nothing themselves; InValues and General nodes evaluate tokens through
    // the column callback, which reads the table's row and not the image.
    switch (node.kind) {
      case TKind::And:
      case TKind::Or:
      case TKind::Not:
        return true;
      case TKind::CompareInteger:
      case TKind::BetweenIntegers:
      case TKind::InIntegers:
        return node.table == &table;
      case TKind::InValues:
        return false;
      case TKind::Like:
        // Only a LIKE that reads a text slot qualifies; a BLOB LIKE or an evaluated LIKE does not
        // read the image.
        return node.blob_field == 0 && node.text_size != 0 && node.table == &table;
      case TKind::General:
        return false;
    }
    return false;
  });
}

bool TFastCondition::HoldsOnImage(const uint8_t* image, const TEvaluationContext& context) {
  // A lone comparison of an integer column, the commonest WHERE of a scan
  // that changes or picks rows, reads its slot in the image at once: a scan
  // tests every record of the table, and the walk of the nodes cost more
  // than the test.
  const TNode& root = nodes_[static_cast<size_t>(root_)];
  // The shortcut passes image straight to the test and never touches image_.
  if (root.kind == TKind::CompareInteger) return CompareIntegerHolds(root, image);
  // The scope resets image_ on every way out of Truth, exceptions included, so a later Holds reads
  // the tables' rows again.
  struct TImageScope {
    const uint8_t*& image;
    ~TImageScope() { image = nullptr; }
  } scope{image_};
  image_ = image;
  return Truth(root_, context);
}

int32_t TFastCondition::Compile(TExpToken& token) {
  // The index is taken before the push, and nodes_ is indexed afresh after each recursive call,
  // because emplace_back may reallocate and leave references dangling.
  const auto index = static_cast<int32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_[index].token = &token;
  if (token.token_class == C::Binary && (token.code == Op::And || token.code == Op::Or) && token.left != nullptr &&
      token.right != nullptr) {
    // The right side first, as the evaluator takes it.
    const int32_t right = Compile(*token.right);
    const int32_t left = Compile(*token.left);
    TNode& node = nodes_[index];
    node.kind = token.code == Op::And ? TKind::And : TKind::Or;
    node.left = left;
    node.right = right;
    return index;
  }
  if (token.token_class == C::Unary && token.code == Op::Not && token.left != nullptr) {
    const int32_t left = Compile(*token.left);
    nodes_[index].kind = TKind::Not;
    nodes_[index].left = left;
    return index;
  }
  TNode& node = nodes_[index];
  if (token.token_class == C::Binary && IsComparison(token.code) && token.left != nullptr && token.right != nullptr) {
    // The constant may sit on either side; on the left, the operator is mirrored so that the
    // column is always on the left.
    if (IsIntegerConstant(token.right) && DirectIntegerColumn(*token.left, node)) {
      node.kind = TKind::CompareInteger;
      node.op = token.code;
      node.constant = TokenLargeIntValue(*token.right);
    } else if (IsIntegerConstant(token.left) && DirectIntegerColumn(*token.right, node)) {
      node.kind = TKind::CompareInteger;
      node.op = Mirrored(token.code);
      node.constant = TokenLargeIntValue(*token.left);
    }
    // A comparison that fits neither form keeps the General kind.
    return index;
  }
  // Only predicates remain as fast shapes; any other token stays General.
  if (token.token_class != C::Predicate) return index;
  if ((token.code == Op::Between || token.code == Op::NotBetween) && token.ChildCount() == 3) {
    const TExpToken* value = token.GetChild(0);
    const TExpToken* low = token.GetChild(1);
    const TExpToken* high = token.GetChild(2);
    // Both bounds must be integer constants and the tested value a direct integer column;
    // otherwise the node stays General.
    if (value == nullptr || !IsIntegerConstant(low) || !IsIntegerConstant(high) ||
        !DirectIntegerColumn(*value, node))
      return index;
    node.kind = TKind::BetweenIntegers;
    node.negated = token.code == Op::NotBetween;
    node.constant = TokenLargeIntValue(*low);
    node.high = TokenLargeIntValue(*high);
    return index;
  }
  if ((token.code == Op::InList || token.code == Op::NotInList) && token.ChildCount() >= 2) {
    const TExpToken* value = token.GetChild(0);
    if (value == nullptr) return index;
    node.negated = token.code == Op::NotInList;
    std::vector<int64_t> list;
    // The loop stops at the first item that is not a non-NULL integer constant, so the list is
    // complete only when integers holds.
    bool integers = DirectIntegerColumn(*value, node);
    for (size_t i = 1; integers && i < token.ChildCount(); ++i) {
      const TExpToken* item = token.GetChild(i);
      integers = IsIntegerConstant(item);
      if (integers) list.push_back(TokenLargeIntValue(*item));
    }
    if (integers) {
      // The list is sorted so that Truth can use binary_search; duplicate items do no harm.
      std::sort(list.begin(), list.end());
      node.kind = TKind::InIntegers;
      node.list = std::move(list);
      return index;
    }
    // This clears the table that DirectIntegerColumn may have set, since an InValues node or a
    // General node does not read a slot.
    node.table = nullptr;
    if (CompileValueList(token, node)) node.kind = TKind::InValues;
    return index;
  }
  if (token.code == Op::Like || token.code == Op::NotLike) {
    const TExpToken* value = token.GetChild(0);
    const TExpToken* pattern = token.GetChild(1);
    if (value == nullptr || pattern == nullptr || pattern->token_class != C::Constant || pattern->is_null ||
        !IsStringType(pattern->data_type))
      return index;
    const TExpToken* escape = token.GetChild(2);
    const std::string_view escape_text = escape != nullptr ? TokenText(*escape) : std::string_view{};
    // The escape is the first character of the escape token's text, or '\0' when there is no
    // escape or its text is empty.
    const char escape_char = escape_text.empty() ? '\0' : escape_text.front();
    node.kind = TKind::Like;
    node.negated = token.code == Op::NotLike;
    // The pattern is built even when the value is no direct column; Truth then matches it against
    // the evaluated value.
    node.pattern = std::make_unique<TLikePattern>(locale_id_, TokenText(*pattern), escape_char);
    if (DirectTextColumn(*value, node)) return index;
    // Only a column whose descriptor type is kFieldTypeBlob takes the BLOB path; any other value
    // is evaluated row by row.
    if (value->token_class == C::Column && value->field_number != 0 && value->field_number < kRecordHashFieldNumber) {
      auto* table = dynamic_cast<TSourceTable*>(SourceOf(*value));
      if (table != nullptr && table->IsOpen() && table->cursor->Offers(TCursorCapability::StoredImages) &&
          table->cursor->GetTableFieldDesc(value->field_number).type == kFieldTypeBlob) {
        node.table = table;
        node.blob_field = value->field_number;
      }
    }
  }
  return index;
}

bool TFastCondition::ReadBlobText(const TNode& node, std::string_view& text) {
  // As the column callback reads the column into its token.
  TSourceTable& table = *node.table;
  // The NULL row of an outer join, or no row yet, reads as NULL.
  if (table.null_row || table.record_buffer.empty()) return false;
  TDataCursor& cursor = *table.cursor;
  uint8_t* record = table.record_buffer.data();
  const TFieldDesc& desc = cursor.GetTableFieldDesc(node.blob_field);
  // The buffer only ever grows, and it is kept across rows so that each row costs no allocation.
  const size_t room = static_cast<size_t>(desc.physical_size) + 1;
  if (blob_reference_.size() < room) blob_reference_.resize(room);
  bool is_null = false;
  // GetTableField fills the reference room and reports NULL, and only a non-NULL value goes on to
  // ReadBlobValue.
  cursor.GetTableField(node.blob_field, record, is_null, blob_reference_.data());
  if (is_null) return false;
  const std::vector<uint8_t>& value = cursor.ReadBlobValue(node.blob_field, record);
  const auto* bytes = reinterpret_cast<const char*>(value.data());
  // The text runs up to the first zero byte, and an empty value gives empty text.
  text = std::string_view(bytes, value.empty() ? 0 : strnlen(bytes, value.size()));
  return true;
}

bool TFastCondition::CompileValueList(const TExpToken& token, TNode& node) const {
  // One type for every item: the set orders its values by the comparison
  // rules, which order values of one type totally. Items of mixed types
  // are compared one by one, as the evaluator does.
  uint8_t type = 0;
  // First pass: every item must be a constant, and NULL items are skipped for typing; (1, NULL, 2)
  // passes with an integer type, while (1, 'a') is refused.
  for (size_t i = 1; i < token.ChildCount(); ++i) {
    const TExpToken* item = token.GetChild(i);
    if (item == nullptr || item->token_class != C::Constant) return false;
    if (item->is_null) continue;
    if (item->data_type == 0 || (type != 0 && item->data_type != type)) return false;
    type = item->data_type;
  }
  auto values = std::make_unique<TSubQueryValues>();
  for (size_t i = 1; i < token.ChildCount(); ++i) {
    // Dereferencing is safe here because the first pass refused null items.
    const TExpToken& item = *token.GetChild(i);
    if (item.is_null) {
      values->AddNull();
    } else if (IsIntegerType(type)) {
      values->AddInteger(type, TokenLargeIntValue(item));
    } else {
      auto copy = std::make_unique<TExpToken>();
      copy->AssignValue(item);
      values->Add(std::move(copy));
    }
  }
  // The set is sealed with the locale before any Contains probe.
  values->Seal(locale_id_);
  node.values = std::move(values);
  return true;
}

bool TFastCondition::Holds(const TEvaluationContext& context) { return Truth(root_, context); }

bool TFastCondition::Truth(int32_t index, const TEvaluationContext& context) {
  TNode& node = nodes_[static_cast<size_t>(index)];
  switch (node.kind) {
    case TKind::General:
      // A General node is given to the full evaluator.
      EvaluateExpression(*node.token, context);
      return TokenTruth(*node.token);  // NULL counts as false
    case TKind::And:
      // NULL counts as false; the left side is skipped once the right one
      // decides.
      return Truth(node.right, context) && Truth(node.left, context);
    case TKind::Or:
      // Like And, the right side is taken first, and the left side only when the right one is
      // false.
      return Truth(node.right, context) || Truth(node.left, context);
    case TKind::Not:
      return !Truth(node.left, context);
    case TKind::CompareInteger:
      return CompareIntegerHolds(node, RowOf(node));
    case TKind::BetweenIntegers: {
      // A NULL value is outside: neither bound holds.
      int64_t value = 0;
      // With BETWEEN 1 AND 10, a value of 10 is inside; a NULL is never inside, so NOT BETWEEN of
      // a NULL is true.
      const bool inside = ReadInteger(node, value) && value >= node.constant && value <= node.high;
      return inside != node.negated;
    }
    case TKind::InIntegers: {
      int64_t value = 0;
      const bool found = ReadInteger(node, value) && std::binary_search(node.list.begin(), node.list.end(), value);
      return found != node.negated;
    }
    case TKind::InValues: {
      TExpToken& value = *node.token->GetChild(0);
      EvaluateExpression(value, context);
      // The value is evaluated as usual and then probed in the sealed set, and NOT IN flips the
      // answer.
      return node.values->Contains(value, locale_id_) != node.negated;
    }
    case TKind::Like: {
      // A BLOB column goes first, then a text slot; otherwise the value is evaluated.
      if (node.blob_field != 0) {
        std::string_view text;
        const bool match = ReadBlobText(node, text) && node.pattern->Matches(text);
        return match != node.negated;
      }
      if (node.text_size != 0) {
        std::string_view text;
        const bool match = ReadText(node, text) && node.pattern->Matches(text);
        return match != node.negated;
      }
      TExpToken& value = *node.token->GetChild(0);
      EvaluateExpression(value, context);
      const bool match = !value.is_null && node.pattern->Matches(TokenText(value));
      return match != node.negated;
    }
  }
  // This is reached only for a kind the switch does not list.
  return false;
}

}  // namespace vorlek
