/*
 * Computes a verified expression tree in place. Column, function and predicate nodes go to
 * EvaluateLeaf. Unary, binary and prepared-comparison nodes are walked by EvaluateExpression on a
 * TFrameStack, where each frame's stage records which operands have been pushed; ComputeOperator
 * then combines the finished operands into the node. Predicates evaluate their own arguments
 * through EvaluateExpression, so a predicate inside a chain starts a fresh walk. Calls share only
 * the read-only TEvaluationContext and the values written into the nodes.
 */
#include "engine/expr/expression_evaluator.h"

#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/expr/builtin_functions.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/like_match.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

constexpr int64_t kMaxValueSize = kMaxExpressionValueSize;

// The null flag is cleared before the callback. A callback that writes only the value therefore
// leaves a non-NULL result, and one that sets the flag gets the node zero-filled. A missing
// callback raises VORLEK_SQLPARSE naming the column.
void EvaluateColumn(TExpToken& node, const TEvaluationContext& context) {
  node.is_null = false;
  if (context.column_callback == nullptr) {
    const std::string message =
        std::string(kColumnSpecifiedIllegallyPrefix) + node.column_name + kColumnSpecifiedIllegallySuffix;
    Engine().RaiseError(VORLEK_SQLPARSE, {.message = message});
  }
  context.column_callback(context.owner, context.data, node);
  // A NULL column reads as zeros, never as the previous row's value.
  if (node.is_null) SetNullResult(node);
}

// Returns the truth of LIKE, IN, BETWEEN and their negations; any other code gives false. Each
// comparison uses the node itself as its scratch result, which the caller's SetBooleanResult then
// overwrites.
bool EvaluatePredicateValue(TExpToken& node, const TEvaluationContext& context) {
  auto argument = [&](size_t i) -> TExpToken* {
    TExpToken* child = node.GetChild(i);
    if (child != nullptr) EvaluateExpression(*child, context);
    return child;
  };
  switch (node.code) {
    case Op::Like:
    case Op::NotLike: {
      const TExpToken* value = argument(0);
      const TExpToken* pattern = argument(1);
      // The escape is a constant or a parameter (the verifier sees to it).
      const TExpToken* escape = node.GetChild(2);
      const std::string_view escape_text = escape != nullptr ? TokenText(*escape) : std::string_view{};
      // Only the first character of the escape text is used; an absent or empty escape passes
      // '\0'.
      const char escape_char = escape_text.empty() ? '\0' : escape_text.front();
      bool match = false;
      // A NULL value or pattern counts as no match, so NOT LIKE on NULL returns true.
      if (value != nullptr && pattern != nullptr && !value->is_null && !pattern->is_null) {
        match = StrMatchesLike(context.locale_id, TokenText(*value), TokenText(*pattern), escape_char);
      }
      return node.code == Op::Like ? match : !match;
    }
    case Op::InList:
    case Op::NotInList: {
      TExpToken* value = argument(0);
      bool found = false;
      // Stops at the first equal item, so later items are not evaluated. An empty value slot
      // leaves found false, so NOT IN then returns true.
      for (size_t i = 1; value != nullptr && i < node.ChildCount() && !found; ++i) {
        TExpToken* item = argument(i);
        if (item == nullptr) continue;
        EvaluateBinaryOperator(static_cast<uint8_t>(Op::Equal), *value, *item, node, context.locale_id);
        found = TokenTruth(node);
      }
      return node.code == Op::InList ? found : !found;
    }
    case Op::Between:
    case Op::NotBetween: {
      TExpToken* value = argument(0);
      TExpToken* low = argument(1);
      TExpToken* high = argument(2);
      bool inside = false;
      if (value != nullptr && low != nullptr && high != nullptr) {
        // The low bound is checked first and the high one only when that passes. For value 5, low
        // 1, high 3: 5 >= 1 is true, then 5 <= 3 is false, so the value is outside.
        EvaluateBinaryOperator(static_cast<uint8_t>(Op::GreaterEqual), *value, *low, node, context.locale_id);
        inside = TokenTruth(node);
        if (inside) {
          EvaluateBinaryOperator(static_cast<uint8_t>(Op::LessEqual), *value, *high, node, context.locale_id);
          inside = TokenTruth(node);
        }
      }
      return node.code == Op::Between ? inside : !inside;
    }
    case Op::InSelect:
    case Op::NotInSelect: {
      // The tested value in argument 0 is not evaluated here; the executor receives the whole
      // node. Without an executor nothing is found.
      const TExpToken* holder = node.GetChild(1);
      bool found = false;
      if (holder != nullptr && context.sub_queries != nullptr) {
        found = context.sub_queries->ExecuteSubQuery(holder->query, node) != 0;
      }
      return node.code == Op::InSelect ? found : !found;
    }
    default:
      return false;
  }
}

// Every class but the operator chains, which the walk below takes itself.
void EvaluateLeaf(TExpToken& node, const TEvaluationContext& context) {
  switch (node.token_class) {
    case C::Predicate:
      node.is_null = false;
      SetBooleanResult(node, EvaluatePredicateValue(node, context));
      break;
    case C::Column:
      EvaluateColumn(node, context);
      break;
    case C::Function:
      node.is_null = false;
      EvaluateFunction(node, context);
      break;
    default:
      break;  // constants keep their value
  }
}

bool IsChainClass(C token_class) {
  return token_class == C::Unary || token_class == C::Binary || token_class == C::PreparedCompare;
}

// Stage 0 means no operand is pushed yet, 1 means the first operand is pushed, 2 means the second
// is pushed. A unary node goes from stage 1 straight to ComputeOperator.
struct TFrame {
  TExpToken* node;
  uint8_t stage;
};

// The walk's stack: the first frames live in place, so that evaluating a
// filter once per record allocates nothing for trees of ordinary depth.
class TFrameStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  TFrame& back() { return at(size_ - 1); }
  // Indexes 0..63 live in in_place_ and index 64 and up in spill_; with 65 frames, at(64) is
  // spill_[0].
  TFrame& at(size_t i) { return i < kInPlace ? in_place_[i] : spill_[i - kInPlace]; }
  void push_back(TFrame frame) {
    if (size_ < kInPlace) {
      in_place_[size_] = frame;
    } else {
      spill_.push_back(frame);
    }
    ++size_;
  }
  void pop_back() {
    // size_ is decremented first, so a frame is popped from spill_ exactly when it sat at index 64
    // or above.
    --size_;
    if (size_ >= kInPlace) spill_.pop_back();
  }

 private:
  static constexpr size_t kInPlace = 64;
  TFrame in_place_[kInPlace];
  std::vector<TFrame> spill_;
  size_t size_ = 0;
};

// Absent operands give NULL. A prepared comparison whose left operand is a string goes to
// EvaluateStringComparison, with the right operand passed before the left; every other node goes
// to the unary or binary evaluator.
void ComputeOperator(TExpToken& node, const TEvaluationContext& context) {
  if (node.token_class == C::Unary) {
    if (node.left == nullptr) return SetNullResult(node);
    return EvaluateUnaryOperator(static_cast<uint8_t>(node.code), *node.left, node);
  }
  if (node.left == nullptr || node.right == nullptr) return SetNullResult(node);
  if (node.token_class == C::PreparedCompare && IsStringType(node.left->data_type)) {
    return EvaluateStringComparison(static_cast<uint8_t>(node.code), node.prefix_length, node.case_insensitive,
                                    context.locale_id, node, *node.right, *node.left);
  }
  if (node.code == Op::Add && IsStringType(node.left->data_type) && IsStringType(node.right->data_type)) {
    // Room for the concatenation.
    const int64_t size = int64_t{node.left->data_size} - 1 + node.right->data_size;
    if (size >= 1 && size <= kMaxValueSize) node.SetValueSize(static_cast<int32_t>(size));
    node.scale = 0;
  }
  EvaluateBinaryOperator(static_cast<uint8_t>(node.code), *node.left, *node.right, node, context.locale_id);
}

}  // namespace

// A root that is no chain node is evaluated directly, without building a stack.
void EvaluateExpression(TExpToken& token, const TEvaluationContext& context) {
  if (!IsChainClass(token.token_class)) return EvaluateLeaf(token, context);
  TFrameStack stack;
  stack.push_back({&token, 0});
  while (!stack.empty()) {
    const size_t top = stack.size() - 1;
    TExpToken& node = *stack.at(top).node;
    if (!IsChainClass(node.token_class)) {
      EvaluateLeaf(node, context);
      stack.pop_back();
      continue;
    }
    const bool and_or = node.token_class == C::Binary && (node.code == Op::And || node.code == Op::Or);
    // stage is written before any push_back, because a push into the spill vector can reallocate
    // it and leave this reference dangling.
    uint8_t& stage = stack.at(top).stage;
    if (stage == 0) {
      node.is_null = false;
      stage = 1;
      // AND and OR look at the right side first; the others go left to right.
      TExpToken* first = and_or ? node.right : node.left;
      if (first != nullptr) stack.push_back({first, 0});
      continue;
    }
    if (stage == 1 && node.token_class != C::Unary) {
      stage = 2;
      if (and_or) {
        // The right side decides alone when it is false for AND or true for
        // OR; the left side is then never evaluated. NULL counts as false.
        const bool right_true = node.right != nullptr && TokenTruth(*node.right);
        // Take a AND b. With b false, the node becomes false and a is skipped. With b true, a is
        // pushed and ComputeOperator later combines both sides.
        if (node.code == Op::And ? !right_true : right_true) {
          SetBooleanResult(node, right_true);
          stack.pop_back();
          continue;
        }
        // An absent left operand reaches stage 2 with nothing pushed, and ComputeOperator then
        // sets NULL.
        if (node.left != nullptr) stack.push_back({node.left, 0});
      } else if (node.right != nullptr) {
        stack.push_back({node.right, 0});
      }
      continue;
    }
    ComputeOperator(node, context);
    stack.pop_back();
  }
}

// Builds a context with no sub-query executor, so an IN (SELECT ...) evaluated through this form
// finds nothing.
void EvaluateExpression(TExpToken& token, void* data, void* owner, TColumnCallback column_callback,
                        TLocaleId locale_id) {
  EvaluateExpression(token, TEvaluationContext{.data = data,
                                               .owner = owner,
                                               .column_callback = column_callback,
                                               .locale_id = locale_id});
}

}  // namespace vorlek
