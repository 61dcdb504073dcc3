// The filter planner and the key ranges of the current index: the members
// of TCursorFilters (cursor_filters.h) that decide how an index answers a
// condition, and that answer it.
//
// The planner decides, node by node, how much of a prepared condition the
// cursor's indexes answer (level 0 none, 1 partly, 2 fully), estimates the
// keys or records each node touches and their cost in bytes from the B-tree's
// subtree counts, and moves the best condition of each AND chain to its
// front. RestrictByCondition then follows the levels.
//
// Key ranges are built so that an index answer is always the evaluator's
// answer. The NULL rules are the evaluator's: "=" and "<>" treat NULL as a
// value of its own (x <> 5 keeps the NULL rows, x = NULL finds them);
// ">" and "<" never hold for a NULL on a non-string column, ">=" and "<="
// only when both sides are NULL; between strings the ordering reads a NULL as
// the empty string. A NULL key (null byte 0) sorts before every value of an
// ascending field and after every value of a descending one, so each of
// these sets is one or two spans of the index. A constant that a key of the
// column cannot hold exactly (2.5 against an integer column, a text longer
// than the column) is not put into a key: the node is evaluated record by
// record instead.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_reading.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/range_listing.h"
#include "engine/expr/condition_preparation.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "engine/lib/key_encoding.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

namespace {

using Op = TExpOperator;
using C = TExpTokenClass;

// The operator of a prepared string comparison keeps flags above bit 6.
constexpr uint8_t kOperatorMask = 0x7F;

uint8_t OperatorOf(const TExpToken& node) {
  const auto code = static_cast<uint8_t>(node.code);
  return node.token_class == C::PreparedCompare ? static_cast<uint8_t>(code & kOperatorMask) : code;
}

bool IsComparison(uint8_t op) { return op >= uint8_t(Op::Equal) && op <= uint8_t(Op::LessEqual); }

bool IsConstant(const TExpToken* node) { return node != nullptr && node->token_class == C::Constant; }

bool IsTextSearchCall(const TExpToken* node) {
  return node != nullptr && node->token_class == C::Function && node->code == Op::TextSearch;
}

// The column a comparison's left side reads: the column itself, or the
// column inside UPPER/LOWER; nullptr for anything else. case_function tells
// which.
const TExpToken* TestedColumn(const TExpToken* left, bool& case_function) {
  case_function = false;
  if (left == nullptr) return nullptr;
  if (left->token_class == C::Column) return left->query == nullptr || left->field_number != 0 ? left : nullptr;
  if (IsCaseFunctionOfColumn(left)) {
    case_function = true;
    return left->GetChild(0);
  }
  return nullptr;
}

bool IsIntegerColumn(uint8_t type) {
  return type == kFieldTypeSmallInt || type == kFieldTypeInteger || type == kFieldTypeWord ||
         type == kFieldTypeLargeInt;
}

bool IsConstantIntegerType(uint8_t type) { return IsIntegerType(type); }

// One end of a span.
struct TEnd {
  std::vector<uint8_t> key;  // empty: open
  bool inclusive = true;
};

TKeyRange MakeRange(TEnd start, TEnd end) {
  TKeyRange range;
  range.start = std::move(start.key);
  range.start_inclusive = start.inclusive;
  range.end = std::move(end.key);
  range.end_inclusive = end.inclusive;
  return range;
}

}  // namespace

// ---------------------------------------------------------------------------
// Planning
// ---------------------------------------------------------------------------

uint8_t TCursorFilters::CombineOptimizeLevels(uint8_t left, uint8_t right) {
  if (left == kOptimizerLevelNone && right == kOptimizerLevelNone) return kOptimizerLevelNone;
  if (left == kOptimizerLevelFull && right == kOptimizerLevelFull) return kOptimizerLevelFull;
  return kOptimizerLevelPartial;
}

uint8_t TCursorFilters::CombineOrLevels(uint8_t left, uint8_t right) {
  if (left == kOptimizerLevelFull && right == kOptimizerLevelFull) return kOptimizerLevelFull;
  if (left >= kOptimizerLevelPartial && right >= kOptimizerLevelPartial) return kOptimizerLevelPartial;
  return kOptimizerLevelNone;
}

namespace {

// The first index of the cursor's table that leads with the column and, for
// a text column unless any_case, compares its letters as asked.
std::optional<uint8_t> IndexForColumn(const TCursorOpenState& open_state, const TCursorFieldSet& fields,
                                      uint16_t field_number, bool case_insensitive, bool any_case) {
  const TDataTable* table = open_state.Table();
  if (table == nullptr) return std::nullopt;
  const uint8_t count = table->GetIndexCount();
  for (uint8_t i = 0; i <= count; ++i) {
    const TIndexDesc& desc = table->GetIndexDefinition(i);
    if (desc.key_field_count == 0 || desc.key_field_numbers[0] != field_number) continue;
    const TFieldDesc& field =
        fields.HasResultFieldMap() ? fields.GetTableFieldDesc(field_number) : fields.GetFieldDesc(field_number);
    if (field.type == kFieldTypeString && !any_case && (desc.case_insensitive != 0) != case_insensitive) continue;
    return i;
  }
  return std::nullopt;
}

}  // namespace

bool TCursorFilters::FindIndexForColumn(uint16_t field_number, bool case_insensitive, bool any_case) {
  const std::optional<uint8_t> index =
      IndexForColumn(open_state_, field_set_, field_number, case_insensitive, any_case);
  if (!index) return false;
  site_.SetIndexNumber(*index);
  return true;
}

namespace {

struct TPlanContext {
  TCursorFilters& filters;
  TCursorFilterSite& site;
  const TCursorOpenState& open_state;
  const TCursorFieldSet& fields;
  const TCursorIndex& index;
  bool compute_cost;
  int64_t records;      // N
  int64_t record_size;  // R
};

void SetEstimate(TExpToken& node, int64_t count, int64_t cost) {
  node.optimizer_count = static_cast<int32_t>(std::clamp<int64_t>(count, 0, std::numeric_limits<int32_t>::max()));
  node.optimizer_cost = cost;
}

// C = E x K, plus trunc(C x F): F 0.4 uncompressed, 0.3 with key compression.
int64_t IndexCost(const TCursorIndex& index, int64_t count) {
  const int64_t cost = count * index.key_size;
  const double factor = index.key_compression == kKeyCompressionNone ? 0.4 : 0.3;
  return cost + static_cast<int64_t>(std::trunc(static_cast<double>(cost) * factor));
}

}  // namespace

namespace {

uint8_t PlanNode(TPlanContext& plan, TExpToken& node);

// A comparison, prefix comparison, IN or BETWEEN of a column with constants.
uint8_t PlanColumnTest(TPlanContext& plan, TExpToken& node, const TExpToken* tested,
                       const std::vector<const TExpToken*>& constants) {
  bool case_function = false;
  const TExpToken* column = TestedColumn(tested, case_function);
  if (column == nullptr || column->field_number == 0) return kOptimizerLevelNone;
  for (const TExpToken* constant : constants)
    if (!IsConstant(constant)) return kOptimizerLevelNone;
  TCursorFilters& filters = plan.filters;
  // UPPER/LOWER wants a NOCASE index, and only with the case-insensitive
  // flag; a plain column the index its own flag asks for.
  bool case_insensitive = false;
  if (case_function) {
    if (!node.case_insensitive) return kOptimizerLevelNone;
    case_insensitive = true;
  } else {
    case_insensitive = node.token_class == C::PreparedCompare && node.case_insensitive;
  }
  // Only the counts and costs read the index itself: a level alone asks
  // whether there is one, without taking it up on the cursor.
  if (!plan.compute_cost) {
    if (!IndexForColumn(plan.open_state, plan.fields, column->field_number, case_insensitive, false))
      return kOptimizerLevelNone;
  } else if (!filters.FindIndexForColumn(column->field_number, case_insensitive, false)) {
    return kOptimizerLevelNone;
  }
  const uint8_t op = OperatorOf(node);
  uint8_t level = kOptimizerLevelFull;
  int64_t count = 0;
  if (node.token_class == C::Predicate) {
    if (node.code == Op::Between || node.code == Op::NotBetween) {
      if (plan.compute_cost)
        count = std::min(filters.EstimateKeyCount(uint8_t(Op::GreaterEqual), constants[0], 0),
                         filters.EstimateKeyCount(uint8_t(Op::LessEqual), constants[1], 0));
    } else {
      const uint8_t item_op = node.code == Op::InList ? uint8_t(Op::Equal) : uint8_t(Op::NotEqual);
      if (plan.compute_cost)
        for (const TExpToken* constant : constants) count += filters.EstimateKeyCount(item_op, constant, 0);
    }
  } else {
    const int32_t prefix = node.token_class == C::PreparedCompare ? node.prefix_length : 0;
    if (plan.compute_cost) count = filters.EstimateKeyCount(op, constants[0], prefix);
    if (node.token_class == C::PreparedCompare && op == uint8_t(Op::NotEqual) && prefix > 0) {
      level = kOptimizerLevelPartial;
      if (plan.compute_cost) SetEstimate(node, count, IndexCost(plan.index, count) + count * plan.record_size);
      return level;
    }
  }
  if (plan.compute_cost) SetEstimate(node, count, IndexCost(plan.index, count));
  return level;
}

// TEXTSEARCH(words, column) compared with a constant: the full-text index
// answers it when the column is indexed and the words read no column (an
// index cannot know a word list that changes from record to record).
uint8_t PlanTextSearch(TPlanContext& plan, TExpToken& node) {
  const TExpToken* call = node.left;
  const TExpToken* words = call->GetChild(0);
  const TExpToken* column = call->GetChild(1);
  if (!IsConstant(node.right) || words == nullptr || ExpressionHasColumn(words)) return kOptimizerLevelNone;
  if (column == nullptr || column->token_class != C::Column) return kOptimizerLevelNone;
  if (!plan.site.IsTextIndexed(column->field_number)) return kOptimizerLevelNone;
  if (plan.compute_cost) {
    plan.site.SetIndexNumber(kTextIndexNumber);
    SetEstimate(node, 0, 0);
  }
  return kOptimizerLevelFull;
}

// The level and estimate of an AND or OR link from those of its two sides,
// both planned already.
uint8_t CombineLink(TPlanContext& plan, TExpToken& node, uint8_t la, uint8_t lb) {
  const int64_t r = plan.record_size;
  TExpToken& a = *node.left;
  TExpToken& b = *node.right;
  uint8_t level = kOptimizerLevelNone;
  if (node.code == Op::And) {
    if (plan.compute_cost) {
      // The dearer side is tested only on the cheaper side's records.
      if (b.optimizer_cost > a.optimizer_cost && int64_t{a.optimizer_count} * r < b.optimizer_cost) {
        lb = b.optimizer_level = kOptimizerLevelNone;
        SetEstimate(b, a.optimizer_count, int64_t{a.optimizer_count} * r);
      } else if (a.optimizer_cost > b.optimizer_cost && int64_t{b.optimizer_count} * r < a.optimizer_cost) {
        la = a.optimizer_level = kOptimizerLevelNone;
        SetEstimate(a, b.optimizer_count, int64_t{b.optimizer_count} * r);
      }
      const int64_t cost =
          a.optimizer_cost == b.optimizer_cost ? a.optimizer_cost : a.optimizer_cost + b.optimizer_cost;
      SetEstimate(node, std::min(a.optimizer_count, b.optimizer_count), cost);
    }
    level = TCursorFilters::CombineOptimizeLevels(la, lb);
  } else {
    level = TCursorFilters::CombineOrLevels(la, lb);
    if (plan.compute_cost && level != kOptimizerLevelNone)
      SetEstimate(node, int64_t{a.optimizer_count} + b.optimizer_count, a.optimizer_cost + b.optimizer_cost);
  }
  node.optimizer_level = level;
  return level;
}

// An AND or OR link with a column under it: planned after its two sides.
bool IsPlannedLink(const TExpToken& node) {
  return node.token_class == C::Binary && (node.code == Op::And || node.code == Op::Or) && node.left != nullptr &&
         node.right != nullptr && ExpressionHasColumn(&node);
}

uint8_t PlanOperand(TPlanContext& plan, TExpToken& node);

// A chain of AND or OR links is a tree as deep as it is long (a statement
// may hold a thousand links): its links are planned from an explicit stack,
// each after its left side and then its right side, as a recursive walk
// would, so that no chain runs the thread out of stack.
uint8_t PlanLinks(TPlanContext& plan, TExpToken& root) {
  const int64_t n = plan.records;
  const int64_t r = plan.record_size;
  struct TVisit {
    TExpToken* link;
    int stage;  // 0: plan the left side, 1: the right side, 2: combine
    uint8_t left_level;
    uint8_t right_level;
  };
  std::vector<TVisit> stack{{&root, 0, kOptimizerLevelNone, kOptimizerLevelNone}};
  if (plan.compute_cost) SetEstimate(root, n, n * r);
  for (;;) {
    const size_t at = stack.size() - 1;
    TExpToken& link = *stack[at].link;
    if (stack[at].stage < 2) {
      TExpToken& side = stack[at].stage == 0 ? *link.left : *link.right;
      if (IsPlannedLink(side)) {
        if (plan.compute_cost) SetEstimate(side, n, n * r);
        stack.push_back({&side, 0, kOptimizerLevelNone, kOptimizerLevelNone});
        continue;
      }
      const uint8_t level = PlanOperand(plan, side);
      (stack[at].stage == 0 ? stack[at].left_level : stack[at].right_level) = level;
      ++stack[at].stage;
      continue;
    }
    const uint8_t level = CombineLink(plan, link, stack[at].left_level, stack[at].right_level);
    stack.pop_back();
    if (stack.empty()) return level;
    TVisit& parent = stack.back();
    (parent.stage == 0 ? parent.left_level : parent.right_level) = level;
    ++parent.stage;
  }
}

uint8_t PlanNode(TPlanContext& plan, TExpToken& node) {
  if (IsPlannedLink(node)) return PlanLinks(plan, node);
  return PlanOperand(plan, node);
}

// Any node but a planned AND or OR link.
uint8_t PlanOperand(TPlanContext& plan, TExpToken& node) {
  const int64_t n = plan.records;
  const int64_t r = plan.record_size;
  if (!ExpressionHasColumn(&node)) {
    node.optimizer_level = kOptimizerLevelFull;
    if (plan.compute_cost) SetEstimate(node, n, n * r);
    return node.optimizer_level;
  }
  uint8_t level = kOptimizerLevelNone;
  if (plan.compute_cost) SetEstimate(node, n, n * r);
  switch (node.token_class) {
    case C::Unary: {
      if (node.left == nullptr) break;
      const uint8_t operand = PlanNode(plan, *node.left);
      if (node.code == Op::Not) {
        if (operand == kOptimizerLevelNone) break;
        level = kOptimizerLevelPartial;
        if (plan.compute_cost)
          SetEstimate(node, node.left->optimizer_count,
                      node.left->optimizer_cost + int64_t{node.left->optimizer_count} * r);
      } else if (node.code == Op::Negate || node.code == Op::Positive) {
        level = operand;
        if (plan.compute_cost) SetEstimate(node, node.left->optimizer_count, node.left->optimizer_cost);
      }
      break;
    }
    case C::Binary: {
      if (node.left == nullptr || node.right == nullptr) break;
      if (node.code == Op::And || node.code == Op::Or) break;  // a link without a column or a side
      const auto op = static_cast<uint8_t>(node.code);
      if (!IsComparison(op)) break;
      if (IsTextSearchCall(node.left)) {
        level = PlanTextSearch(plan, node);
        break;
      }
      level = PlanColumnTest(plan, node, node.left, {node.right});
      break;
    }
    case C::PreparedCompare:
      if (node.left == nullptr || node.right == nullptr) break;
      level = PlanColumnTest(plan, node, node.left, {node.right});
      break;
    case C::Predicate: {
      if (node.code == Op::Between || node.code == Op::NotBetween) {
        if (node.ChildCount() < 3) break;
        level = PlanColumnTest(plan, node, node.GetChild(0), {node.GetChild(1), node.GetChild(2)});
      } else if (node.code == Op::InList || node.code == Op::NotInList) {
        std::vector<const TExpToken*> items;
        for (size_t i = 1; i < node.ChildCount(); ++i) items.push_back(node.GetChild(i));
        if (items.empty()) break;
        level = PlanColumnTest(plan, node, node.GetChild(0), items);
      }
      break;
    }
    default:
      break;
  }
  node.optimizer_level = level;
  if (level == kOptimizerLevelNone && plan.compute_cost && node.token_class != C::Binary) SetEstimate(node, n, n * r);
  return level;
}

// ----- Reordering AND chains -----

// The better of two conditions (P the left side's, Q the right side's).
TExpToken* Better(TExpToken* p, TExpToken* q, bool use_cost) {
  if (use_cost && p->optimizer_cost != q->optimizer_cost) {
    if (q->optimizer_cost < p->optimizer_cost)
      return q->optimizer_level == kOptimizerLevelNone && p->optimizer_level != kOptimizerLevelNone ? p : q;
    return p;
  }
  if ((p->optimizer_level == kOptimizerLevelNone && q->optimizer_level != kOptimizerLevelNone) ||
      (p->optimizer_level == kOptimizerLevelPartial && q->optimizer_level == kOptimizerLevelFull))
    return q;
  return p;
}

bool IsAnd(const TExpToken* node) {
  return node != nullptr && node->token_class == C::Binary && node->code == Op::And;
}

TExpToken* CollectSide(TExpToken* side, TExpToken* parent, uint32_t depth, bool use_cost) {
  side->parent = parent;
  side->optimizer_extra = depth;
  if (!IsAnd(side) || side->left == nullptr || side->right == nullptr) return side;
  TExpToken* p = CollectSide(side->left, side, depth + 1, use_cost);
  TExpToken* q = CollectSide(side->right, side, depth + 1, use_cost);
  return Better(p, q, use_cost);
}

}  // namespace

uint8_t TCursorFilters::OptimizeFilterExpression(TExpToken& node, bool compute_cost) {
  TCursorIndexKeeper keep(index_, navigator_.MutableCurrentKey());
  TPlanContext plan{*this, site_, open_state_, field_set_, index_, compute_cost,
                    table_slots_.GetPhysicalRecordCount(), field_set_.GetRecordSize()};
  return PlanNode(plan, node);
}

bool TCursorFilters::ReorderAndOrNodes(TExpToken& node, bool use_cost) {
  node.optimizer_extra = 1;
  if (!IsAnd(&node) || node.left == nullptr || node.right == nullptr) return false;
  TExpToken* p = CollectSide(node.left, &node, 2, use_cost);
  TExpToken* q = CollectSide(node.right, &node, 2, use_cost);
  bool changed = false;
  TExpToken* best = Better(p, q, use_cost);
  if (best == p && p->optimizer_extra > q->optimizer_extra) {
    ExchangeTokens(p, q);
    SwapOperands(node);
    changed = true;
  } else if (best == q) {
    if (q->optimizer_extra > p->optimizer_extra)
      ExchangeTokens(p, q);
    else
      SwapOperands(node);
    changed = true;
  }
  const bool left_changed = ReorderAndOrNodes(*node.left, use_cost);
  const bool right_changed = ReorderAndOrNodes(*node.right, use_cost);
  node.left->parent = node.right->parent = &node;
  return changed || left_changed || right_changed;
}

// ---------------------------------------------------------------------------
// Range keys
// ---------------------------------------------------------------------------

namespace {

// The constant in the memory form of the column's values; false when the
// column cannot hold it exactly.
bool ColumnValueOf(const TFieldDesc& field, const TExpToken& constant, int32_t prefix_length,
                   std::vector<uint8_t>& value) {
  const uint8_t type = constant.data_type;
  value.assign(std::max<size_t>(FieldValueSize(field), 8), 0);
  if (field.type == kFieldTypeString) {
    if (field.subtype == kFieldSubtypeWideChar || !IsStringType(type) || type == kFieldTypeBlob) return false;
    std::string_view text = TokenText(constant);
    if (prefix_length > 0) {
      if (static_cast<size_t>(prefix_length) > text.size()) return false;
      text = text.substr(0, static_cast<size_t>(prefix_length));
    }
    // A longer text equals no value of the column, and a cut key would say
    // it does.
    if (text.size() + 1 > field.physical_size || text.find('\0') != std::string_view::npos) return false;
    std::memcpy(value.data(), text.data(), text.size());
    return true;
  }
  if (IsIntegerColumn(field.type)) {
    int64_t v = 0;
    if (IsConstantIntegerType(type)) {
      v = TokenLargeIntValue(constant);
    } else if (type == kFieldTypeFloat) {
      const long double f = TokenFloatValue(constant);
      if (!std::isfinite(static_cast<double>(f)) || std::trunc(f) != f || std::fabs(f) > 9.0e18L) return false;
      v = static_cast<int64_t>(f);
    } else {
      return false;
    }
    switch (field.type) {
      case kFieldTypeSmallInt:
        if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max()) return false;
        WriteInt16Value(value.data(), static_cast<int16_t>(v));
        return true;
      case kFieldTypeWord:
        if (v < 0 || v > std::numeric_limits<uint16_t>::max()) return false;
        WriteUInt16Value(value.data(), static_cast<uint16_t>(v));
        return true;
      case kFieldTypeInteger:
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
        WriteInt32Value(value.data(), static_cast<int32_t>(v));
        return true;
      default:
        WriteInt64Value(value.data(), v);
        return true;
    }
  }
  if (field.type == kFieldTypeFloat) {
    double d = 0;
    if (type == kFieldTypeFloat) {
      d = ReadDoubleValue(constant.Value());
    } else if (IsConstantIntegerType(type)) {
      const int64_t v = TokenLargeIntValue(constant);
      if (v > (int64_t{1} << 53) || v < -(int64_t{1} << 53)) return false;
      d = static_cast<double>(v);
    } else {
      return false;
    }
    if (std::isnan(d)) return false;
    WriteDoubleValue(value.data(), d);
    return true;
  }
  if (field.type == kFieldTypeDate || field.type == kFieldTypeTime) {
    if (type != field.type) return false;
    WriteInt32Value(value.data(), ReadInt32Value(constant.Value()));
    return true;
  }
  if (field.type == kFieldTypeTimestamp) {
    if (type != field.type) return false;
    WriteDoubleValue(value.data(), ReadDoubleValue(constant.Value()));
    return true;
  }
  if (field.type == kFieldTypeBoolean) {
    if (type != kFieldTypeBoolean) return false;
    WriteUInt16Value(value.data(), ReadUInt16Value(constant.Value()) != 0 ? 1 : 0);
    return true;
  }
  return false;
}

}  // namespace

bool TCursorFilters::BuildRangeKeys(uint8_t op, const TExpToken* constant, int32_t prefix_length,
                                    std::vector<TKeyRange>& ranges) {
  ranges.clear();
  if (!navigator_.InIndexOrder() || index_.key_field_count == 0 || index_.text_index) return false;
  const TFieldDesc& field = *index_.key_fields[0];
  if (field.number == kRecordIDFieldNumber || field.number == kRecordHashFieldNumber) return false;
  const bool descending = index_.descending_flags[0] != 0;
  const bool is_string = field.type == kFieldTypeString;
  const uint32_t part = 1 + FieldValueSize(field);
  const TEnd open{};
  // Made once: every point look-up plans its range here, and a range copies
  // the ends it takes.
  static const TEnd nulls{{0}, true};
  static const TEnd values{{1}, true};  // the first (ascending) or last (descending) value key
  // The values between lo and hi (open: from the lowest value / to the
  // highest), NULLs left out, as a span of the index.
  auto between = [&](const TEnd& lo, const TEnd& hi) {
    if (!descending) return MakeRange(lo.key.empty() ? values : lo, hi.key.empty() ? open : hi);
    return MakeRange(hi.key.empty() ? open : hi, lo.key.empty() ? values : lo);
  };
  auto null_rows = [&] { return MakeRange(nulls, nulls); };
  auto all_rows = [&] { return MakeRange(open, open); };

  const bool null_constant = constant == nullptr || constant->is_null || constant->data_type == 0;
  std::vector<uint8_t> key;
  if (!null_constant || (is_string && op >= uint8_t(Op::Greater))) {
    // Between strings the ordering reads a NULL as the empty string.
    std::vector<uint8_t> value;
    if (null_constant) {
      value.assign(part, 0);
    } else if (!ColumnValueOf(field, *constant, prefix_length, value)) {
      return false;
    }
    key.assign(part + 8, 0);
    key[0] = 1;
    EncodeKeyFieldValue(field, value.data(), key.data(), field_set_.CollationLocale(), index_.case_insensitive);
    key.resize(prefix_length > 0 && is_string ? 1 + static_cast<uint32_t>(prefix_length) : part);
    if (prefix_length > 0 && is_string && field_set_.HasCollation() && !null_constant) {
      // Under a collation the texts that begin with the prefix do not form
      // one span of the index ("ea" < "\xE9a" < "eb"), and a comparison cut to
      // the prefix's length is no order of the keys. The span from the prefix
      // itself to the prefix followed by the highest character holds them
      // all; the caller tests the records of that span one by one.
      std::vector<uint8_t> high_value = value;
      const uint8_t high = HighestKeyCharacter();
      for (size_t i = static_cast<size_t>(prefix_length); i + 1 < field.physical_size; ++i) high_value[i] = high;
      std::vector<uint8_t> low(part + 8, 0);
      std::vector<uint8_t> high_key(part + 8, 0);
      low[0] = high_key[0] = 1;
      EncodeKeyFieldValue(field, value.data(), low.data(), field_set_.CollationLocale(), index_.case_insensitive);
      EncodeKeyFieldValue(field, high_value.data(), high_key.data(), field_set_.CollationLocale(),
                          index_.case_insensitive);
      low.resize(part);
      high_key.resize(part);
      if (op != uint8_t(Op::Equal)) return false;
      ranges.push_back(between(TEnd{low, true}, TEnd{high_key, true}));
      return true;
    }
  }
  if (key.empty()) {
    switch (static_cast<Op>(op)) {
      case Op::Equal:
      case Op::GreaterEqual:
      case Op::LessEqual:
        ranges.push_back(null_rows());
        return true;
      case Op::NotEqual:
        ranges.push_back(between(open, open));
        return true;
      default:
        return true;  // > and < never hold against a NULL
    }
  }
  const bool empty_text = is_string && (null_constant || key.size() < 2 || key[1] == 0);
  const TEnd at{key, true};
  const TEnd past{key, false};
  switch (static_cast<Op>(op)) {
    case Op::Equal:
      ranges.push_back(between(at, at));
      return true;
    case Op::NotEqual:
      ranges.push_back(between(open, past));
      ranges.push_back(between(past, open));
      ranges.push_back(null_rows());
      return true;
    case Op::Greater:
      ranges.push_back(between(past, open));
      return true;
    case Op::GreaterEqual:
      if (empty_text) {
        ranges.push_back(all_rows());
        return true;
      }
      ranges.push_back(between(at, open));
      return true;
    case Op::Less:
      if (empty_text) return true;
      ranges.push_back(between(open, past));
      if (is_string) ranges.push_back(null_rows());
      return true;
    case Op::LessEqual:
      ranges.push_back(between(open, at));
      if (is_string) ranges.push_back(null_rows());
      return true;
    default:
      return false;
  }
}

uint8_t TCursorFilters::HighestKeyCharacter() const {
  // The highest character of the collation that keys keep as it is (a NOCASE
  // key is upper-cased).
  for (size_t i = field_set_.SortTable().size(); i-- > 1;) {
    std::string c(1, static_cast<char>(field_set_.SortTable()[i]));
    if (c[0] == 0) continue;
    std::string upper = c;
    UpperCaseLocale(field_set_.CollationLocale(), upper);
    if (upper == c) return field_set_.SortTable()[i];
  }
  return 0xFF;
}

uint32_t TCursorFilters::EstimateKeyCount(uint8_t op, const TExpToken* constant, int32_t prefix_length) {
  std::vector<TKeyRange> ranges;
  if (!BuildRangeKeys(op, constant, prefix_length, ranges)) return table_slots_.GetPhysicalRecordCount();
  uint64_t count = 0;
  for (const TKeyRange& range : ranges) count += CountKeysInRange(range);
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

// ---------------------------------------------------------------------------
// Range scans
// ---------------------------------------------------------------------------

namespace {

// The tree of the current index, its keys compared as the index orders them.
TIndexTree CurrentIndexTree(TDataTable& table, const TCursorIndex& index, const TCursorKeyRules& rules,
                            TCursorServices& services) {
  return TIndexTree(
      table, index.number,
      [&rules](const uint8_t* a, const uint8_t* b, uint32_t length) { return rules.CompareKeys(a, b, length); },
      &services);
}

TRangeKey RangeEnd(const std::vector<uint8_t>& key, bool inclusive, uint32_t key_size) {
  if (key.empty()) return {};
  return {key.data(), std::min<uint32_t>(static_cast<uint32_t>(key.size()), key_size), inclusive};
}

}  // namespace

uint32_t TCursorFilters::CountKeysInRange(const TKeyRange& range) {
  if (range.empty || !navigator_.InIndexOrder()) return 0;
  TIndexTree tree = CurrentIndexTree(*open_state_.Table(), index_, key_rules_, services_);
  if (tree.HasCounts()) {
    const uint32_t key_size = index_.key_size;
    return tree.ComputeRangeBounds(RangeEnd(range.start, range.start_inclusive, key_size),
                                   RangeEnd(range.end, range.end_inclusive, key_size))
        .Count();
  }
  // The full-text index keeps no counts: its range is walked.
  TRecordsBitmap seen(table_slots_.GetPhysicalRecordCount());
  uint32_t count = 0;
  const uint32_t key_size = index_.key_size;
  const uint32_t pages = open_state_.Table()->GetIndexPageCount();
  TIndexPosition position;
  const TKeyPositioning found =
      range.start.empty()
          ? tree.PositionOnKey(std::vector<uint8_t>(key_size, 0).data(), 0, true, position)
          : tree.PositionOnKey(range.start.data(), static_cast<uint32_t>(range.start.size()), true, position);
  if (found == TKeyPositioning::None) return 0;
  int32_t page_number = position.page;
  uint32_t entry = position.entry;
  for (uint32_t visited = 0; page_number != 0; ++visited) {
    if (visited > pages) errors_.RaiseCursorError(VORLEK_INDEXCORRUPT);
    TPinnedPage page = open_state_.Table()->GetIndexPage(nullptr, index_.number, page_number);
    if (!page || !page->IsLeaf()) errors_.RaiseCursorError(VORLEK_INDEXCORRUPT);
    for (; entry <= page->EntryCount(); ++entry) {
      const uint8_t* key = page->GetEntryKey(entry);
      if (!range.start.empty() && !range.start_inclusive &&
          key_rules_.CompareKeys(key, range.start.data(), static_cast<uint32_t>(range.start.size())) == 0)
        continue;
      if (!range.end.empty()) {
        const int order = key_rules_.CompareKeys(key, range.end.data(), static_cast<uint32_t>(range.end.size()));
        if (order > 0 || (order == 0 && !range.end_inclusive)) return count;
      }
      ++count;
    }
    page_number = page->NextPage();
    entry = 1;
  }
  return count;
}

void TCursorFilters::RangeToBitmap(const TKeyRange& range, TRecordsBitmap& bitmap,
                                   const std::function<bool(const uint8_t* key)>& accept) {
  VisitRange(range, [&](const uint8_t* key, uint32_t record) {
    if (accept && !accept(key)) return;
    bitmap.SetBit(record);
  });
}

void TCursorFilters::VisitRange(const TKeyRange& range,
                                const std::function<void(const uint8_t* key, uint32_t record)>& visit) {
  VisitRangeWhile(range, [&](const uint8_t* key, uint32_t record) {
    visit(key, record);
    return true;
  });
}

bool TCursorFilters::VisitRangeWhile(const TKeyRange& range,
                                     const std::function<bool(const uint8_t* key, uint32_t record)>& visit) {
  if (range.empty || !navigator_.InIndexOrder()) return true;
  // Keys that compare as plain bytes (whole numbers, say) are compared
  // inline, not through the cursor's field-by-field comparison.
  const bool bytewise = key_rules_.KeysCompareBytewise();
  TIndexTree tree =
      bytewise ? TIndexTree(*open_state_.Table(), index_.number, {}, &services_)
               : CurrentIndexTree(*open_state_.Table(), index_, key_rules_, services_);
  // Only the sign is read: memcmp's own, without a call per key to a
  // comparison that makes it -1, 0 or 1.
  const auto compare = [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
    return bytewise ? std::memcmp(a, b, length) : key_rules_.CompareKeys(a, b, length);
  };
  const uint32_t key_size = index_.key_size;
  TIndexPosition position;
  TKeyPositioning found = TKeyPositioning::None;
  if (range.start.empty()) {
    if (tree.HasCounts()) {
      if (tree.KeyCount() == 0 || !tree.PositionOnSequence(1, position)) return true;
      found = TKeyPositioning::Near;
    } else {
      found = tree.PositionOnKey(std::vector<uint8_t>(key_size, 0).data(), 0, true, position);
    }
  } else {
    found = tree.PositionOnKey(range.start.data(), std::min<uint32_t>(static_cast<uint32_t>(range.start.size()), key_size),
                               true, position);
  }
  if (found == TKeyPositioning::None) return true;
  // Leaves are walked along their links; a chain longer than the file has
  // pages is a damaged index, never an endless walk.
  const uint32_t pages = open_state_.Table()->GetIndexPageCount();
  const uint32_t start_length = std::min<uint32_t>(static_cast<uint32_t>(range.start.size()), key_size);
  const uint32_t end_length = std::min<uint32_t>(static_cast<uint32_t>(range.end.size()), key_size);
  bool past_start = range.start.empty() || range.start_inclusive;
  int32_t page_number = position.page;
  uint32_t entry = position.entry;
  for (uint32_t visited = 0; page_number != 0; ++visited) {
    if (visited > pages) errors_.RaiseCursorError(VORLEK_INDEXCORRUPT);
    TPinnedPage page = open_state_.Table()->GetIndexPage(nullptr, index_.number, page_number);
    if (!page || !page->IsLeaf()) errors_.RaiseCursorError(VORLEK_INDEXCORRUPT);
    const uint32_t entries = page->EntryCount();
    for (; entry <= entries; ++entry) {
      const uint8_t* key = page->GetEntryKey(entry);
      if (!past_start) {
        if (compare(key, range.start.data(), start_length) == 0) continue;
        past_start = true;
      }
      if (end_length > 0) {
        const int order = compare(key, range.end.data(), end_length);
        if (order > 0 || (order == 0 && !range.end_inclusive)) return true;
      }
      const int32_t record = page->GetEntryValue(entry);
      if (record > 0 && !visit(key, static_cast<uint32_t>(record))) return false;
    }
    page_number = page->NextPage();
    entry = 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Executing a planned condition
// ---------------------------------------------------------------------------

namespace {

// Whether the index compares the column's values exactly as the evaluator
// does: byte order, no case folding on either side.
bool IndexIsExact(const TCursorFieldSet& fields, const TCursorIndex& index, const TExpToken& node,
                  const TExpToken* tested) {
  bool case_function = false;
  const TExpToken* column = TestedColumn(tested, case_function);
  if (column == nullptr) return false;
  if (column->data_type != kFieldTypeString) return true;
  return !case_function && !fields.HasCollation() && !index.case_insensitive &&
         !node.case_insensitive;
}

}  // namespace

void TCursorFilters::RestrictByChain(TRecordsBitmap& bitmap, TExpToken& node) {
  // A chain of one operator is a tree as deep as it is long (a statement
  // may hold a thousand links): its operands are gathered by a loop, left to
  // right, and each restricts on its own. A link is split where a call for
  // it would split it: it has a column and a plan; any other is an operand
  // as a whole. Only another operator under the chain (a parenthesised
  // group, whose nesting the parser bounds) goes a level deeper.
  const auto code = node.code;
  std::vector<TExpToken*> operands;
  std::vector<TExpToken*> pending{&node};
  while (!pending.empty()) {
    TExpToken* link = pending.back();
    pending.pop_back();
    const bool splits = link == &node || (link->token_class == C::Binary && link->code == code &&
                                          link->optimizer_level != kOptimizerLevelNone &&
                                          link->left != nullptr && link->right != nullptr &&
                                          ExpressionHasColumn(link));
    if (!splits) {
      operands.push_back(link);
      continue;
    }
    pending.push_back(link->right);
    pending.push_back(link->left);
  }
  if (code == Op::And) {
    for (TExpToken* operand : operands) RestrictByCondition(bitmap, *operand);
    return;
  }
  // OR: each operand restricts its own copy of the records, and the union
  // of the copies is the answer.
  TRecordsBitmap joined(bitmap.Size());
  TRecordsBitmap operand_records;
  for (TExpToken* operand : operands) {
    operand_records = bitmap;
    RestrictByCondition(operand_records, *operand);
    joined.OrWith(operand_records);
  }
  bitmap = std::move(joined);
}

void TCursorFilters::RestrictByCondition(TRecordsBitmap& bitmap, TExpToken& node) {
  if (bitmap.Size() == 0) return;
  if (!ExpressionHasColumn(&node)) {
    if (!EvaluateCondition(node, nullptr)) bitmap.ClearAll();
    return;
  }
  const uint8_t level = node.optimizer_level;
  auto scan = [&] { ScanRecords(bitmap, &node, nullptr, nullptr); };
  if (level == kOptimizerLevelNone) return scan();
  switch (node.token_class) {
    case C::Binary:
      if (node.code == Op::And || node.code == Op::Or) return RestrictByChain(bitmap, node);
      break;
    case C::Unary:
      if (node.code == Op::Not && node.left != nullptr) {
        // A run of NOTs the planner would walk one by one: each pair cancels,
        // so a long run costs neither stack nor a bitmap per level.
        TExpToken* inner = node.left;
        bool inverted = true;
        while (inner->token_class == C::Unary && inner->code == Op::Not && inner->left != nullptr &&
               inner->optimizer_level != kOptimizerLevelNone) {
          inverted = !inverted;
          inner = inner->left;
        }
        if (!inverted) return RestrictByCondition(bitmap, *inner);
        TRecordsBitmap operand = bitmap;
        RestrictByCondition(operand, *inner);
        operand.Invert();
        bitmap.AndWith(operand);
        return;
      }
      return scan();
    default:
      break;
  }

  // A comparison, prefix comparison, IN or BETWEEN answered by key ranges.
  const bool binary = node.token_class == C::Binary || node.token_class == C::PreparedCompare;
  if (binary && IsTextSearchCall(node.left)) {
    const TExpToken* call = node.left;
    const TExpToken* column = call->GetChild(1);
    TExpToken* words = call->GetChild(0);
    const uint8_t op = OperatorOf(node);
    if (node.right == nullptr || node.right->is_null || (op != uint8_t(Op::Equal) && op != uint8_t(Op::NotEqual)) ||
        column == nullptr || words == nullptr)
      return scan();
    EvaluateCondition(*words, nullptr);
    // TEXTSEARCH(...) = FALSE and <> TRUE select the records without the
    // words.
    const bool wanted = TokenTruth(*node.right) == (op == uint8_t(Op::Equal));
    TRecordsBitmap found(bitmap.Size());
    site_.SearchTextIndex(column->field_number, column->column_name, words->is_null ? "" : TokenText(*words),
                          found);
    if (!wanted) found.Invert();
    bitmap.AndWith(found);
    return;
  }

  const TExpToken* tested = binary ? node.left : node.GetChild(0);
  bool case_function = false;
  const TExpToken* column = TestedColumn(tested, case_function);
  if (column == nullptr) return scan();
  TCursorIndexKeeper keep(index_, navigator_.MutableCurrentKey());
  const bool case_insensitive =
      case_function || (node.token_class == C::PreparedCompare && node.case_insensitive);
  if (!FindIndexForColumn(column->field_number, case_insensitive, false)) return scan();
  const bool exact = IndexIsExact(field_set_, index_, node, tested);

  // The records of "column <op> constant", by ranges; false: not by keys.
  auto collect = [&](uint8_t op, const TExpToken* constant, int32_t prefix, TRecordsBitmap& out) {
    std::vector<TKeyRange> ranges;
    if (!BuildRangeKeys(op, constant, prefix, ranges)) return false;
    out.SetSize(bitmap.Size());
    out.ClearAll();
    for (const TKeyRange& range : ranges) RangeToBitmap(range, out);
    return true;
  };

  TRecordsBitmap selected;
  bool negated = false;
  if (binary) {
    const uint8_t op = OperatorOf(node);
    const int32_t prefix = node.token_class == C::PreparedCompare ? node.prefix_length : 0;
    if (!exact && op == uint8_t(Op::NotEqual)) return scan();
    if (!collect(op, node.right, prefix, selected)) return scan();
  } else if (node.code == Op::InList || node.code == Op::NotInList) {
    negated = node.code == Op::NotInList;
    if (negated && !exact) return scan();
    // Every item's records go into one set: a set per item, each joined
    // into the answer, cost the items times the answer.
    selected.SetSize(bitmap.Size());
    std::vector<TKeyRange> ranges;
    for (size_t i = 1; i < node.ChildCount(); ++i) {
      if (!BuildRangeKeys(uint8_t(Op::Equal), node.GetChild(i), 0, ranges)) return scan();
      for (const TKeyRange& range : ranges) RangeToBitmap(range, selected);
    }
  } else if (node.code == Op::Between || node.code == Op::NotBetween) {
    negated = node.code == Op::NotBetween;
    if (negated && !exact) return scan();
    std::vector<TKeyRange> low_ranges;
    std::vector<TKeyRange> high_ranges;
    if (!BuildRangeKeys(uint8_t(Op::GreaterEqual), node.GetChild(1), 0, low_ranges) ||
        !BuildRangeKeys(uint8_t(Op::LessEqual), node.GetChild(2), 0, high_ranges))
      return scan();
    // Two bounds that are values give one span between them; the rest
    // (a NULL or empty bound) is the intersection of the two sets.
    const bool descending = index_.descending_flags[0] != 0;
    const auto value_bound = [](const std::vector<TKeyRange>& ranges, bool start) {
      if (ranges.size() != 1) return false;
      const std::vector<uint8_t>& key = start ? ranges[0].start : ranges[0].end;
      return key.size() > 1;
    };
    selected.SetSize(bitmap.Size());
    selected.ClearAll();
    if (value_bound(low_ranges, !descending) && value_bound(high_ranges, descending)) {
      TKeyRange range;
      range.start = descending ? high_ranges[0].start : low_ranges[0].start;
      range.end = descending ? low_ranges[0].end : high_ranges[0].end;
      RangeToBitmap(range, selected);
    } else {
      TRecordsBitmap high(bitmap.Size());
      for (const TKeyRange& range : low_ranges) RangeToBitmap(range, selected);
      for (const TKeyRange& range : high_ranges) RangeToBitmap(range, high);
      selected.AndWith(high);
    }
  } else {
    return scan();
  }
  if (negated) selected.Invert();
  bitmap.AndWith(selected);
  // Where the index's order is not the evaluator's, the ranges only narrow
  // the candidates.
  if (!exact) ScanRecords(bitmap, &node, nullptr, nullptr);
}

namespace {

// The conditions of the AND chain at the root, left first.
std::vector<TExpToken*> AndChainTerms(TExpToken* root) {
  std::vector<TExpToken*> terms;
  std::vector<TExpToken*> pending{root};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->token_class == C::Binary && node->code == Op::And) {
      pending.push_back(node->right);
      pending.push_back(node->left);
      continue;
    }
    terms.push_back(node);
  }
  return terms;
}

// An equality of a column with a constant, the first one met along the AND
// chain at the root, that keys can answer as the planner would let them:
// a case function only with the case-insensitive flag.
TExpToken* KeyEqualityOfChain(TExpToken* root) {
  for (TExpToken* node : AndChainTerms(root)) {
    const bool binary = node->token_class == C::Binary || node->token_class == C::PreparedCompare;
    if (!binary || OperatorOf(*node) != uint8_t(Op::Equal)) continue;
    if (!IsConstant(node->right) || IsTextSearchCall(node->left)) continue;
    bool case_function = false;
    const TExpToken* column = TestedColumn(node->left, case_function);
    if (column == nullptr || column->field_number == 0 || (case_function && !node->case_insensitive)) continue;
    return node;
  }
  return nullptr;
}

// The kept (unprepared) condition when it is "column = constant" over a
// whole-number column, whose prepared form would be the same test.
TExpToken* SourceKeyEquality(const TExpToken* source) {
  if (source == nullptr || source->token_class != C::Binary || source->code != Op::Equal) return nullptr;
  const TExpToken* column = source->left;
  if (column == nullptr || column->token_class != C::Column || column->field_number == 0) return nullptr;
  if (!IsIntegerColumn(column->data_type) || !IsConstant(source->right)) return nullptr;
  return const_cast<TExpToken*>(source);
}

// Where a walk over equal keys stopped: the leaf and entry of the first key
// past them (page 0: the keys ran to the end of the index).
struct TEqualKeysEnd {
  int32_t page = 0;
  uint32_t entry = 0;
};

// Appends the record of each entry equal to key over length bytes, from
// entry of the pinned leaf page on along the leaf chain. The equal keys
// follow each other along the leaves; a chain longer than the file has
// pages is a damaged index, never an endless walk. ahead, when given, takes
// a copy of the leaf's entries past the equal keys.
TEqualKeysEnd CollectEqualKeys(const TCursorErrors& errors, TDataTable& table, uint8_t index, TPinnedPage page,
                               uint32_t entry, const uint8_t* key, uint32_t length, std::vector<uint32_t>& records,
                               TKeysAhead* ahead = nullptr) {
  const uint32_t pages = table.GetIndexPageCount();
  for (uint32_t visited = 0;; ++visited) {
    if (visited > pages || !page || !page->IsLeaf()) errors.RaiseCursorError(VORLEK_INDEXCORRUPT);
    const uint32_t entries = page->EntryCount();
    for (; entry <= entries; ++entry) {
      if (std::memcmp(page->GetEntryKey(entry), key, length) != 0) {
        if (ahead != nullptr) ahead->Fill(*page, entry, length);
        return {static_cast<int32_t>(page->BufferNo()), entry};
      }
      const int32_t record = page->GetEntryValue(entry);
      if (record > 0) records.push_back(static_cast<uint32_t>(record));
    }
    const int32_t next = page->NextPage();
    page.Release();
    if (next == 0) return {};
    page = table.GetIndexPage(nullptr, index, next);
    entry = 1;
  }
}

// The leaf page number of index, when it is still a leaf of the index's key
// format (as the last seek left it); an empty pin otherwise.
TPinnedPage HintedLeaf(TDataTable& table, uint8_t index, int32_t number) {
  if (number < 1 || static_cast<uint32_t>(number) > table.GetIndexPageCount()) return {};
  TPinnedPage page = table.GetIndexPage(nullptr, index, number);
  if (!page || !page->IsLeaf() || page->KeyFormat() != table.IndexFile().PageKeyFormat(index)) return {};
  return page;
}

// Appends the records of the keys of tree equal to key over length bytes
// (compared as plain bytes), in key order. leaf, when not 0, is a leaf the
// key may lie inside: it is looked in first; on return it is the leaf the
// seek ended its descent on. -> where the equal keys ended.
TEqualKeysEnd SeekKeysEqual(const TCursorErrors& errors, TDataTable& table, TIndexTree& tree, const uint8_t* key,
                            uint32_t length, std::vector<uint32_t>& records, int32_t& leaf) {
  TIndexPosition position;
  // Driver rows often come in key order: the next key then lies in the leaf
  // the last seek ended on, and the descent from the root is spared.
  if (leaf == 0 || !tree.PositionInsideLeaf(leaf, key, length, position)) {
    // The descent's leaf is walked as it comes, pinned.
    TPinnedPage page;
    uint32_t entry = 0;
    const TKeyPositioning found = tree.PinFirstKeyAtLeast(key, length, page, entry);
    leaf = page ? static_cast<int32_t>(page->BufferNo()) : 0;
    if (found != TKeyPositioning::Equal) return {};
    return CollectEqualKeys(errors, table, tree.Index(), std::move(page), entry, key, length, records);
  }
  return CollectEqualKeys(errors, table, tree.Index(), table.GetIndexPage(nullptr, tree.Index(), position.page),
                          position.entry, key, length, records);
}

// The seek of the key in seek.key right where the last one ended, for keys
// sought in ascending order: the entry past the last seek's equal keys
// holds the next key of the index, so neither a descent nor a search of the
// leaf is needed when it is the one sought. -> false when the hint does not
// tell (nothing appended). A seek answered so copies out the entries past
// its keys: the next one is likely answered from them alone.
bool SeekNextKeysEqual(const TCursorErrors& errors, TDataTable& table, uint8_t index, TFilter::TKeySeek& seek,
                       uint32_t length, std::vector<uint32_t>& records) {
  if (seek.leaf == 0 || seek.next_entry < 2) return false;
  if (seek.ahead.Seek(seek.key.data(), length, records, seek.next_entry) == TKeysAhead::TAnswer::Found) return true;
  seek.ahead.Clear();
  TPinnedPage page = HintedLeaf(table, index, seek.leaf);
  if (!page || seek.next_entry > page->EntryCount()) return false;
  const uint8_t* key = seek.key.data();
  // The key before the hinted entry is less than the sought one: no key in
  // an earlier leaf can be equal to it, and the first not less is here.
  if (std::memcmp(page->GetEntryKey(seek.next_entry - 1), key, length) >= 0) return false;
  const int order = std::memcmp(page->GetEntryKey(seek.next_entry), key, length);
  if (order > 0) return true;  // no key equal to the sought one
  if (order < 0) return false;
  const TEqualKeysEnd end =
      CollectEqualKeys(errors, table, index, std::move(page), seek.next_entry, key, length, records, &seek.ahead);
  seek.leaf = end.page;
  seek.next_entry = end.entry;
  return true;
}

}  // namespace

bool TCursorFilters::FilterRecordsByKey(TFilter& filter, std::vector<uint32_t>& records,
                                        std::vector<uint8_t>* images) {
  CheckOpenCursor();
  records.clear();
  if (filter.IsCallbackFilter() || set_.IndexOf(&filter) < 0) return false;
  if (range_.Active() && navigator_.InIndexOrder()) return false;
  bool answered = false;
  WithinRead([&] {
    // A kept condition that is one equality of a whole-number column with a
    // constant is answered from the kept tree itself: its key is the value,
    // and the index orders the values as the evaluator does. Anything else
    // is prepared again (only evaluated here: planned when a bitmap is
    // built).
    TExpToken* tree = nullptr;
    TExpToken* equality = SourceKeyEquality(filter.Source());
    if (equality == nullptr) {
      filter.RefreshConstants(false);
      tree = filter.Expression();
      if (tree == nullptr) return;
      equality = KeyEqualityOfChain(tree);
      if (equality == nullptr) return;
    }
    bool case_function = false;
    const TExpToken* column = TestedColumn(equality->left, case_function);
    // The equality alone, over an index that compares as the evaluator does:
    // the range's records are the answer.
    bool exact = false;
    bool sought = false;
    if (tree == nullptr && !equality->right->is_null && equality->right->data_type != 0) {
      // A kept whole-number equality, sought once per value: the index is
      // found on the first seek and kept, and the key is built into the
      // filter's own buffers.
      TFilter::TKeySeek& seek = filter.KeySeek();
      if (!seek.looked_up || seek.field_number != column->field_number) {
        TCursorIndexKeeper keep(index_, navigator_.MutableCurrentKey());
        seek.looked_up = true;
        seek.field_number = column->field_number;
        seek.key.clear();
        seek.found = FindIndexForColumn(column->field_number, false, false);
        // Only an index whose keys compare as plain bytes is sought here;
        // the others (a descending one) take the general way below.
        seek.leaf = 0;
        seek.ahead.Clear();
        if (seek.found) {
          const TFieldDesc& field = *index_.key_fields[0];
          seek.found = key_rules_.KeysCompareBytewise() && field.number != kRecordIDFieldNumber &&
                       field.number != kRecordHashFieldNumber;
          seek.index = index_.number;
          seek.field = &field;
          seek.no_case = index_.case_insensitive;
        }
      }
      if (seek.found) {
        const TFieldDesc& field = *seek.field;
        if (!ColumnValueOf(field, *equality->right, 0, seek.value)) return;
        const uint32_t part = 1 + FieldValueSize(field);
        // The key's room is kept from one seek to the next: the value's
        // image overwrites the same bytes each time, the rest stays zero.
        if (seek.key.size() != part + 8) seek.key.assign(part + 8, 0);
        seek.key[0] = 1;
        EncodeKeyFieldValue(field, seek.value.data(), seek.key.data(), field_set_.CollationLocale(), seek.no_case);
        TDataTable& table = *open_state_.Table();
        // Keys a large append transaction put off go in first, as setting
        // up the tree would have them: the hint is judged on the index as
        // it then is.
        table.LoadDeferredKeysOf(seek.index);
        const uint32_t index_changes = table.GetIndexChangeCount();
        if (seek.leaf_index_changes != index_changes || seek.leaf_view != locks_.ViewRefreshCount()) {
          seek.leaf = 0;
          seek.next_entry = 0;
          seek.ahead.Clear();
        }
        // Keys sought in ascending order are mostly found at the hinted
        // entry, which needs no tree: it is set up only for a descent.
        if (!SeekNextKeysEqual(errors_, table, seek.index, seek, part, records)) {
          seek.ahead.Clear();
          TIndexTree tree(table, seek.index, {}, &services_);
          int32_t leaf = seek.leaf;
          const TEqualKeysEnd end = SeekKeysEqual(errors_, table, tree, seek.key.data(), part, records, leaf);
          seek.leaf = end.page != 0 ? end.page : leaf;
          seek.next_entry = end.page != 0 ? end.entry : 0;
        }
        seek.leaf_index_changes = index_changes;
        seek.leaf_view = locks_.ViewRefreshCount();
        exact = true;
        sought = true;
      }
    }
    if (!sought) {
      TCursorIndexKeeper keep(index_, navigator_.MutableCurrentKey());
      const bool case_insensitive =
          case_function || (equality->token_class == C::PreparedCompare && equality->case_insensitive);
      if (!FindIndexForColumn(column->field_number, case_insensitive, false)) return;
      exact = tree == nullptr || (equality == tree && IndexIsExact(field_set_, index_, *equality, equality->left));
      const int32_t prefix = equality->token_class == C::PreparedCompare ? equality->prefix_length : 0;
      std::vector<TKeyRange> ranges;
      if (!BuildRangeKeys(uint8_t(Op::Equal), equality->right, prefix, ranges)) return;
      for (const TKeyRange& range : ranges)
        VisitRange(range, [&](const uint8_t*, uint32_t record) { records.push_back(record); });
    }
    answered = true;
    // The order a bitmap walk meets them in.
    if (records.size() > 1) {
      std::sort(records.begin(), records.end());
      records.erase(std::unique(records.begin(), records.end()), records.end());
    }
    std::vector<const TFilter*> others;
    if (set_.size() > 1) {
      for (const auto& listed : set_) {
        const auto* other = dynamic_cast<const TFilter*>(listed.get());
        if (other != nullptr && other != &filter && other->IsActive()) others.push_back(other);
      }
    }
    // The key range only narrows: the whole condition decides, as it does
    // for every bit of the filter's bitmap.
    const uint32_t physical = table_slots_.GetPhysicalRecordCount();
    size_t kept = 0;
    if (exact && others.empty()) {
      // The keys answer alone; the walk reads each record and passes over a
      // slot freed meanwhile.
      for (const uint32_t n : records)
        if (n <= physical) records[kept++] = n;
      records.resize(kept);
      if (images != nullptr) CopyRecordImages(records, *images);
      return;
    }
    std::vector<uint8_t> record(field_set_.GetRecordSize());
    TCursorReading& reading = Reading();
    for (const uint32_t n : records) {
      if (n > physical) continue;
      if (std::any_of(others.begin(), others.end(), [&](const TFilter* other) { return !other->Bitmap().GetBit(n); }))
        continue;
      TRecord* slot = reading.FetchRecordSlot(n, kReadForward);
      const bool free_slot = slot->IsFree();
      if (!free_slot)
        std::memcpy(record.data(), slot->Data(), std::min<size_t>(slot->Size(), field_set_.GetRecordSize()));
      table_slots_.ReleaseRecordBuffer(slot);
      if (free_slot || (!exact && !EvaluateCondition(*tree, record.data()))) continue;
      records[kept++] = n;
    }
    records.resize(kept);
    if (images != nullptr) CopyRecordImages(records, *images);
  });
  if (!answered) {
    records.clear();
    if (images != nullptr) images->clear();
  }
  return answered;
}

void TCursorFilters::CopyRecordImages(const std::vector<uint32_t>& records, std::vector<uint8_t>& images) {
  // Beyond a run's worth of bytes the records are left to be read one by
  // one, as a walk reads them: a copy is made per source row.
  constexpr size_t kMaxImageBytes = size_t{64} << 10;
  const size_t record_size = field_set_.GetRecordSize();
  if (records.empty() || record_size == 0 || records.size() * record_size > kMaxImageBytes) {
    images.clear();
    return;
  }
  // Every byte is written below: a join seeking one record per source row
  // keeps the same room from row to row.
  images.resize(records.size() * record_size);
  uint8_t* image = images.data();
  TCursorReading& reading = Reading();
  for (const uint32_t n : records) {
    // As a read of the record fills the cursor's current record.
    TRecord* slot = reading.FetchRecordSlot(n, kReadNoAhead);
    const size_t size = std::min<size_t>(slot->Size(), record_size);
    std::memcpy(image, slot->Data(), size);
    std::memset(image + size, 0, record_size - size);
    table_slots_.ReleaseRecordBuffer(slot);
    field_set_.ComputeFields(image);
    image += record_size;
  }
}

}  // namespace vorlek

namespace vorlek {

// What the walk of one term's key ranges gathered.
struct TCursorFilters::TTermListing {
  std::optional<TRangeListing> listing;
  // The term is the whole condition and its ranges answer it exactly.
  bool exact = false;
  // The walked index and whether one range of it was all: the current
  // index walked so lists its records in its own order.
  uint8_t walked_index = kNoIndexSelected;
  bool single_range = false;
};

bool TCursorFilters::ListFilterRecords(TFilter& filter, uint32_t max_records, std::vector<uint32_t>& records) {
  CheckOpenCursor();
  records.clear();
  if (filter.IsCallbackFilter() || filter.HasTextSearch() || filter.IsActive() || set_.IndexOf(&filter) < 0)
    return false;
  if (range_.Active() && navigator_.InIndexOrder()) return false;
  if (index_.text_index || index_.number == kTextIndexNumber) return false;
  for (const auto& listed : set_)
    if (listed->IsActive()) return false;
  TExpToken* tree = filter.Expression();
  if (tree == nullptr || tree->optimizer_level == kOptimizerLevelNone || !ExpressionHasColumn(tree)) return false;
  bool answered = false;
  WithinRead([&] {
    TTermListing found;
    if (!ListTermRecords(*tree, max_records, found)) return;
    answered = true;
    OrderListedRecords(*tree, found, records);
  });
  if (!answered) records.clear();
  return answered;
}

// The first term of the condition's AND chain that key ranges answer, its
// records gathered; false when no term is one or its ranges hold more than
// max_records keys (a range too wide for a list is left to the bitmap).
bool TCursorFilters::ListTermRecords(TExpToken& tree, uint32_t max_records, TTermListing& found) {
  TCursorIndexKeeper keep(index_, navigator_.MutableCurrentKey());
  for (TExpToken* term : AndChainTerms(&tree)) {
    if (term->optimizer_level == kOptimizerLevelNone || !ExpressionHasColumn(term)) continue;
    std::vector<TKeyRange> ranges;
    bool term_exact = false;
    if (!TermKeyRanges(*term, ranges, term_exact)) continue;
    found.listing.emplace(key_rules_.RecordIDSuffixOffset());
    found.walked_index = index_.number;
    found.single_range = ranges.size() == 1;
    for (const TKeyRange& range : ranges) {
      const bool within = VisitRangeWhile(range, [&](const uint8_t* key, uint32_t record) {
        found.listing->Add(key, record);
        return found.listing->Size() <= max_records;
      });
      if (!within) return false;
    }
    found.exact = term_exact && term == &tree;
    return true;
  }
  return false;
}

// The key ranges of one term, as RestrictByCondition reads them; false when
// the term is not one they answer.
bool TCursorFilters::TermKeyRanges(TExpToken& term, std::vector<TKeyRange>& ranges, bool& term_exact) {
  const bool binary = term.token_class == C::Binary || term.token_class == C::PreparedCompare;
  if (binary && IsTextSearchCall(term.left)) return false;
  const TExpToken* tested = binary ? term.left : term.GetChild(0);
  bool case_function = false;
  const TExpToken* column = TestedColumn(tested, case_function);
  if (column == nullptr) return false;
  const bool case_insensitive = case_function || (term.token_class == C::PreparedCompare && term.case_insensitive);
  if (!FindIndexForColumn(column->field_number, case_insensitive, false)) return false;
  term_exact = IndexIsExact(field_set_, index_, term, tested);
  if (binary) {
    const uint8_t op = OperatorOf(term);
    if (!IsComparison(op) || op == uint8_t(Op::NotEqual)) return false;
    const int32_t prefix = term.token_class == C::PreparedCompare ? term.prefix_length : 0;
    return BuildRangeKeys(op, term.right, prefix, ranges);
  }
  if (term.token_class != C::Predicate) return false;
  if (term.code == Op::InList) {
    std::vector<TKeyRange> item;
    for (size_t i = 1; i < term.ChildCount(); ++i) {
      if (!BuildRangeKeys(uint8_t(Op::Equal), term.GetChild(i), 0, item)) return false;
      ranges.insert(ranges.end(), item.begin(), item.end());
    }
    return true;
  }
  if (term.code != Op::Between) return false;
  return BetweenKeyRange(term, ranges);
}

// Two bounds that are values: one span between them (the rest is left to the
// bitmap's intersection of two sets).
bool TCursorFilters::BetweenKeyRange(TExpToken& term, std::vector<TKeyRange>& ranges) {
  std::vector<TKeyRange> low;
  std::vector<TKeyRange> high;
  if (!BuildRangeKeys(uint8_t(Op::GreaterEqual), term.GetChild(1), 0, low) ||
      !BuildRangeKeys(uint8_t(Op::LessEqual), term.GetChild(2), 0, high) || low.size() != 1 || high.size() != 1)
    return false;
  const bool descending = index_.descending_flags[0] != 0;
  std::vector<uint8_t>& start = descending ? high[0].start : low[0].start;
  std::vector<uint8_t>& end = descending ? low[0].end : high[0].end;
  if (start.size() <= 1 || end.size() <= 1) return false;
  TKeyRange range;
  range.start = std::move(start);
  range.end = std::move(end);
  ranges.push_back(std::move(range));
  return true;
}

// The gathered records in the order a walk of the current index meets them,
// each tested against the condition unless the ranges answered it exactly.
void TCursorFilters::OrderListedRecords(TExpToken& tree, TTermListing& found, std::vector<uint32_t>& records) {
  TRangeListing& listing = *found.listing;
  const bool exact = found.exact;
  const uint32_t physical = table_slots_.GetPhysicalRecordCount();
  using TOrder = TRangeListing::TOrder;
  // The order the walk of the current index meets the records in, when the
  // keys tell it; otherwise keys are built from the records below.
  std::optional<TOrder> order;
  if (!navigator_.InIndexOrder()) {
    order = TOrder::Slots;
  } else if (index_.number == found.walked_index && found.single_range) {
    order = TOrder::Visit;
  } else if (listing.HasRecordIDs() && key_rules_.OrdersByRecordID()) {
    order = TOrder::RecordID;
  }
  std::vector<uint32_t> candidates;
  listing.Finish(order.value_or(TOrder::Slots), physical, candidates);
  // Without a test to make and with the order known, the walk reads each
  // record once, a stretch of the list at a time copied in one batch
  // (WindowListedAhead): nothing is read for it here.
  if (exact && (order || candidates.size() <= 1)) {
    records = std::move(candidates);
    return;
  }
  // Each candidate read once, in the order of its slot: tested, and keyed
  // for the order of the current index when the keys did not tell it.
  std::vector<uint32_t> by_slot = candidates;
  if (order != TOrder::Slots) std::sort(by_slot.begin(), by_slot.end());
  const uint32_t key_size = order ? 0 : index_.key_size;
  std::vector<uint8_t> keys;
  std::vector<uint32_t> passed;
  passed.reserve(by_slot.size());
  std::vector<uint8_t> record(field_set_.GetRecordSize());
  Reading().VisitRecordSlots(by_slot, [&](uint32_t n, TRecord& slot) {
    if (slot.IsFree()) return;
    std::fill(record.begin(), record.end(), 0);
    std::memcpy(record.data(), slot.Data(), std::min<size_t>(slot.Size(), field_set_.GetRecordSize()));
    if (!exact && !EvaluateCondition(tree, record.data())) return;
    if (key_size > 0) {
      keys.resize(keys.size() + key_size);
      key_rules_.BuildKey(record.data(), keys.data() + keys.size() - key_size);
    }
    passed.push_back(n);
  });
  if (order == TOrder::Slots) {
    records = std::move(passed);
    return;
  }
  if (order) {
    // passed is in slot order; the list keeps the keys' order.
    records.reserve(passed.size());
    for (const uint32_t n : candidates)
      if (std::binary_search(passed.begin(), passed.end(), n)) records.push_back(n);
    return;
  }
  // Every key of an index is unique (RecordID last where values repeat):
  // the order is total, as the index walk's.
  std::vector<uint32_t> sorted(passed.size());
  for (uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
    return key_rules_.CompareKeys(keys.data() + size_t{a} * key_size, keys.data() + size_t{b} * key_size, key_size) < 0;
  });
  records.reserve(sorted.size());
  for (const uint32_t i : sorted) records.push_back(passed[i]);
}

bool TCursorFilters::ReadListedRecord(uint32_t n, uint8_t* buffer, uint64_t view, TReadStatus& status) {
  CheckOpenCursor();
  bool current = true;
  status = kReadOK;
  WithinRead([&] {
    if (locks_.ViewRefreshCount() != view) {
      current = false;
      return;
    }
    if (!navigator_.SeekPhysicalRecord(n)) {
      status = kReadEOF;
      return;
    }
    navigator_.SetEnds(false, false);
    // Stepping: the record may wait in the window WindowListedAhead filled.
    Reading().LoadCurrentRecord(kReadNoAhead, true);
  });
  if (!current) return false;
  Reading().CopyCurrentRecord(status, buffer);
  return true;
}

}  // namespace vorlek
