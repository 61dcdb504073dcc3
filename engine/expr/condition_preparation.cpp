/*
 * Copies a condition tree into a form ready for repeated evaluation, and supplies small helpers
 * that test or rearrange expression trees. PrepareConditionTree first records every node that has
 * a column reference at or below it. It then walks the tree with an explicit work stack, copying
 * each node and folding any child that reads no column into one constant evaluated once. Equality
 * against a string ending in "*" and LIKE patterns of the form literal plus trailing "%" become
 * prefix comparisons, and patterns with nothing left to test become TRUE = TRUE or TRUE <> TRUE.
 * If an exception escapes, the partly built copy is freed and the exception passes on.
 */
#include "engine/expr/condition_preparation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_conversions.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "engine/lib/walk_stack.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

// Aggregates are taken to be the contiguous range of operator codes from Sum to StdDev.
bool IsAggregateCall(const TExpToken& node) {
  return node.token_class == C::Function && node.code >= Op::Sum && node.code <= Op::StdDev;
}

// Whether any node of the tree passes the test. descend decides whether the
// walk enters a node's children.
template <class Test, class Descend>
bool AnyNode(const TExpToken* tree, Test test, Descend descend) {
  // An explicit stack rather than recursion, so a deep chain cannot exhaust the call stack;
  // visiting order does not matter because any match ends the walk.
  TWalkStack<const TExpToken*> stack;
  if (tree != nullptr) stack.push(tree);
  while (!stack.empty()) {
    const TExpToken* node = stack.pop();
    // The test is applied before descend is asked, so a node whose children are skipped is still
    // tested itself.
    if (test(*node)) return true;
    if (!descend(*node)) continue;
    if (node->left != nullptr) stack.push(node->left);
    // The right link of a Unary node is never walked, only its left operand.
    if (node->right != nullptr && node->token_class != C::Unary) stack.push(node->right);
    for (const TExpToken* argument : node->arguments) {
      if (argument != nullptr) stack.push(argument);
    }
  }
  return false;
}

// Descend predicate that enters every node.
bool DescendAll(const TExpToken&) { return true; }

// The nodes of a tree that have a column reference at or below them, worked
// out once so that preparing a long chain stays near linear; sorted, for a
// binary search. Each node is met twice (to expand, then to conclude) and
// hands its finding to its parent's frame, which stays at its place below
// its children's frames until they are done: no set is kept while walking.
std::vector<const TExpToken*> NodesWithColumns(const TExpToken* tree) {
  std::vector<const TExpToken*> with_columns;
  constexpr size_t kNoParent = SIZE_MAX;
  struct TFrame {
    const TExpToken* node;
    size_t parent;
    bool expanded;
    bool has_column;
  };
  // Room for a statement's usual condition at once, rather than growing by
  // doubling from one frame.
  std::vector<TFrame> stack;
  stack.reserve(16);
  with_columns.reserve(8);
  if (tree != nullptr) stack.push_back({tree, kNoParent, false, false});
  while (!stack.empty()) {
    // Work always goes to the top frame; indices rather than references are kept because push_back
    // may reallocate the vector.
    const size_t index = stack.size() - 1;
    const TExpToken* node = stack[index].node;
    // First visit: mark the frame expanded and push its children above it, so the frame concludes
    // only after all of them have.
    if (!stack[index].expanded) {
      stack[index].expanded = true;
      if (node->left != nullptr) stack.push_back({node->left, index, false, false});
      if (node->right != nullptr) stack.push_back({node->right, index, false, false});
      for (const TExpToken* argument : node->arguments) {
        if (argument != nullptr) stack.push_back({argument, index, false, false});
      }
      continue;
    }
    // Copied before pop_back, which would otherwise leave the reference dangling.
    const TFrame frame = stack[index];
    stack.pop_back();
    // Example for a + 1: column a concludes true and marks +, the constant 1 concludes false, then
    // + concludes true from its flag, giving {a, +}.
    const bool has = frame.has_column || node->token_class == C::Column;
    if (!has) continue;
    with_columns.push_back(node);
    if (frame.parent != kNoParent) stack[frame.parent].has_column = true;
  }
  // std::less gives a total order on unrelated pointers, which the plain < operator does not
  // promise; HasColumn's binary_search depends on this order.
  std::sort(with_columns.begin(), with_columns.end(), std::less<const TExpToken*>());
  return with_columns;
}

// A copy of one node without its links: the preparation fills them.
TExpToken* CopyNode(const TExpToken& source, TExpToken* parent) {
  auto* copy = new TExpToken();
  copy->Assign(source);
  copy->line = source.line;
  copy->column = source.column;
  copy->parent = parent;
  copy->left = nullptr;
  copy->right = nullptr;
  // Same number of argument slots, all null, so pending work items can hold the address of each
  // slot; the vector must not be resized while such items wait.
  copy->arguments.assign(source.arguments.size(), nullptr);
  return copy;
}

// A Boolean is stored as a 2-byte unsigned value, 1 for TRUE and 0 for FALSE.
TExpToken* BooleanConstant(bool value, TExpToken* parent) {
  auto* node = new TExpToken();
  node->text = value ? "TRUE" : "FALSE";
  node->token_class = C::Constant;
  node->data_type = kFieldTypeBoolean;
  node->SetValueSize(2);
  WriteUInt16Value(node->Value(), value ? 1 : 0);
  node->parent = parent;
  return node;
}

// TRUE = TRUE (or TRUE <> TRUE): what a comparison with nothing left to test becomes.
void MakeTruthComparison(TExpToken& node, bool equal) {
  // With equal set the node is always true, otherwise always false; the former left operand is not
  // kept, and the caller frees the right one first.
  node.token_class = C::Binary;
  node.code = equal ? Op::Equal : Op::NotEqual;
  node.text = equal ? "=" : "<>";
  node.prefix_length = 0;
  node.case_insensitive = false;
  node.arguments.clear();
  node.left = BooleanConstant(true, &node);
  node.right = BooleanConstant(true, &node);
}

// A LIKE pattern that is a literal followed by a run of unescaped "%" to its
// end: the literal with its escapes resolved. False for any other pattern (a
// "_" or a "%" inside, no trailing "%", an escape at the very end).
bool LikePrefix(std::string_view pattern, char escape, std::string& prefix) {
  prefix.clear();
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (escape != '\0' && c == escape) {
      // An escape as the last character has nothing to escape, so the pattern is refused.
      if (i + 1 >= pattern.size()) return false;
      prefix += pattern[++i];
      continue;
    }
    if (c == '%') break;
    if (c == '_') return false;
    prefix += c;
  }
  if (i >= pattern.size()) return false;  // no wildcard run
  for (; i < pattern.size(); ++i) {
    if (pattern[i] != '%') return false;
  }
  return true;
}

// Size counts a terminating zero byte after the text; the node is marked non-null.
void SetStringConstant(TExpToken& node, std::string_view text) {
  node.SetValueSize(static_cast<int32_t>(text.size()) + 1);
  uint8_t* value = ValueRoom(node, node.data_size);
  if (!text.empty()) std::memcpy(value, text.data(), text.size());
  value[text.size()] = 0;
  node.is_null = false;
}

class TPreparation {
 public:
  // with_columns_ identifies nodes by address, so Run must be given the same tree passed here.
  TPreparation(const TExpToken* tree, const TEvaluationContext& context, bool case_insensitive,
               bool no_partial_compare)
      : with_columns_(NodesWithColumns(tree)),
        context_(context),
        case_insensitive_(case_insensitive),
        no_partial_compare_(no_partial_compare) {}

  // Each work item carries an input node and the slot in the copy that receives its prepared form;
  // the root's slot is result.
  TExpToken* Run(const TExpToken* tree) {
    TExpToken* result = nullptr;
    if (tree == nullptr) return nullptr;
    work_.push_back({tree, &result, nullptr});
    try {
      while (!work_.empty()) {
        // Copied out before pop_back, because Prepare pushes new items onto the same vector.
        const TWork item = work_.back();
        work_.pop_back();
        *item.slot = Prepare(*item.input, item.parent);
      }
    } catch (...) {
      // Slots not yet filled are still null from CopyNode, so freeing walks only what has been
      // built.
      FreeExpression(result);
      throw;
    }
    return result;
  }

 private:
  struct TWork {
    const TExpToken* input;
    TExpToken** slot;
    TExpToken* parent;
  };

  bool HasColumn(const TExpToken* node) const {
    return node != nullptr &&
           std::binary_search(with_columns_.begin(), with_columns_.end(), node, std::less<const TExpToken*>());
  }

  // A child is folded when it reads no column. The lists of a CASE are not
  // values of their own and an aggregate sums over rows: they are prepared.
  bool Foldable(const TExpToken* node) const {
    // A child is foldable only if nothing at or below it reads a column (per with_columns_) and it
    // is neither a CASE list nor contains an aggregate.
    if (node == nullptr || HasColumn(node)) return false;
    if (node->token_class == C::Function &&
        (node->code == Op::CaseWhenList || node->code == Op::CaseResultList)) {
      return false;
    }
    return !ExpressionHasAggregate(node);
  }

  TExpToken* Fold(const TExpToken& target, const TExpToken& sub_tree, TExpToken* parent) {
    // The constant is converted to target's type when that round-trips exactly; sub_tree supplies
    // the value.
    TExpToken* folded = FoldConstantExpression(target, sub_tree, context_);
    folded->parent = parent;
    return folded;
  }

  // Folds the child onto target when it reads no column, else prepares it later.
  void FoldOrPrepare(const TExpToken* child, const TExpToken& target, TExpToken** slot, TExpToken* parent) {
    // The target is passed separately: comparisons pass the other operand so a folded constant
    // takes the column's type, while arithmetic children pass themselves.
    if (child == nullptr) return;
    if (Foldable(child)) {
      *slot = Fold(target, *child, parent);
    } else {
      work_.push_back({child, slot, parent});
    }
  }

  void Later(const TExpToken* child, TExpToken** slot, TExpToken* parent) {
    if (child != nullptr) work_.push_back({child, slot, parent});
  }

  TExpToken* Prepare(const TExpToken& input, TExpToken* parent) {
    switch (input.token_class) {
      case C::Unary: {
        // A unary node whose operand reads no column is folded whole, with itself as target.
        if (input.left != nullptr && Foldable(input.left)) return Fold(input, input, parent);
        TExpToken* copy = CopyNode(input, parent);
        Later(input.left, &copy->left, copy);
        return copy;
      }
      case C::Binary:
        // Comparison codes are taken as the range Equal..LessEqual and get their own treatment.
        if (input.code >= Op::Equal && input.code <= Op::LessEqual) return PrepareComparison(input, parent);
        {
          TExpToken* copy = CopyNode(input, parent);
          // Other binary operators keep their node and fold each side separately toward that
          // side's own type.
          if (input.left != nullptr) FoldOrPrepare(input.left, *input.left, &copy->left, copy);
          if (input.right != nullptr) FoldOrPrepare(input.right, *input.right, &copy->right, copy);
          return copy;
        }
      case C::Predicate:
        return PreparePredicate(input, parent);
      case C::Column:
      case C::Constant: {
        TExpToken* copy = CopyNode(input, parent);
        // Leaves carry no argument list into the copy.
        copy->arguments.clear();
        return copy;
      }
      case C::Function: {
        // Only the argument list of a function is carried over; its left and right links stay
        // null.
        TExpToken* copy = CopyNode(input, parent);
        for (size_t i = 0; i < input.arguments.size(); ++i) {
          const TExpToken* argument = input.arguments[i];
          if (argument != nullptr) FoldOrPrepare(argument, *argument, &copy->arguments[i], copy);
        }
        return copy;
      }
      default:
        // Any other class yields null, leaving the parent's slot empty.
        return nullptr;
    }
  }

  TExpToken* PrepareComparison(const TExpToken& input, TExpToken* parent) {
    TExpToken* copy = CopyNode(input, parent);
    // UPPER(col) compared with UPPER(...) (or LOWER with LOWER) is marked case-insensitive.
    if (IsCaseFunctionOfColumn(input.left) && IsCaseFunctionToken(input.right) && input.right->code == input.left->code)
      copy->case_insensitive = true;
    // The right side is folded toward the left operand's type, so a constant compared with a
    // column takes the column's type when exact.
    if (input.right != nullptr && input.left != nullptr && Foldable(input.right)) {
      copy->right = Fold(*input.left, *input.right, copy);
    } else {
      Later(input.right, &copy->right, copy);
    }
    // Null here when the right side was deferred, which leaves the string rewrite out.
    TExpToken* right = copy->right;
    const bool string_constant = right != nullptr && right->token_class == C::Constant &&
                                 right->data_type == kFieldTypeString;
    if ((input.code == Op::Equal || input.code == Op::NotEqual) && string_constant) {
      const std::string text(TokenText(*right));
      // Trailing "*" runs are found with no escape character.
      const bool trailing_stars = HasOnlyTrailingWildcards(text, '*', '\0');
      if (trailing_stars || case_insensitive_) {
        copy->token_class = C::PreparedCompare;
        copy->case_insensitive = case_insensitive_;
        copy->prefix_length = 0;
        // With no_partial_compare set the whole text, stars included, is compared and
        // prefix_length stays 0. Example: 'ab**' gives kept 1, prefix_length 2 and the constant
        // "ab".
        if (trailing_stars && !no_partial_compare_) {
          const size_t kept = text.find_last_not_of('*');
          // A constant of stars alone, such as '***', matches anything: = becomes TRUE = TRUE and
          // <> becomes TRUE <> TRUE.
          if (kept == std::string::npos) {
            FreeExpression(copy->right);
            MakeTruthComparison(*copy, input.code == Op::Equal);
            return copy;
          }
          copy->prefix_length = static_cast<int32_t>(kept + 1);
          SetStringConstant(*right, std::string_view(text).substr(0, kept + 1));
        }
      }
    }
    // The left operand is prepared only on paths that still compare it.
    Later(input.left, &copy->left, copy);
    return copy;
  }

  TExpToken* PreparePredicate(const TExpToken& input, TExpToken* parent) {
    TExpToken* copy = CopyNode(input, parent);
    const TExpToken* value = input.GetChild(0);
    switch (input.code) {
      case Op::Like:
      case Op::NotLike: {
        const TExpToken* pattern = input.GetChild(1);
        if (IsCaseFunctionOfColumn(value) && IsCaseFunctionToken(pattern) && pattern->code == value->code)
          copy->case_insensitive = true;
        // The pattern is folded toward the matched value's type.
        if (pattern != nullptr && value != nullptr) FoldOrPrepare(pattern, *value, &copy->arguments[1], copy);
        if (const TExpToken* escape = input.GetChild(2); escape != nullptr) {
          // The escape is copied as a bare node without children.
          copy->arguments[2] = CopyNode(*escape, copy);
          copy->arguments[2]->arguments.clear();
        }
        const TExpToken* prepared_pattern = copy->GetChild(1);
        const TExpToken* escape = copy->GetChild(2);
        const std::string_view escape_text = escape != nullptr ? TokenText(*escape) : std::string_view{};
        std::string prefix;
        // The rewrite needs a pattern folded at once into a non-null string constant; a deferred
        // pattern leaves the slot null here, so no pending item points into arguments when they
        // are cleared below.
        if (prepared_pattern != nullptr && prepared_pattern->token_class == C::Constant &&
            prepared_pattern->data_type == kFieldTypeString && !prepared_pattern->is_null &&
            LikePrefix(TokenText(*prepared_pattern), escape_text.empty() ? '\0' : escape_text.front(), prefix)) {
          TExpToken* right = copy->arguments[1];
          // The escape slot exists only when the argument list has three entries.
          if (copy->arguments.size() > 2) FreeExpression(copy->arguments[2]);
          copy->arguments.clear();
          const bool like = input.code == Op::Like;
          // A pattern of "%" alone: LIKE becomes always true and NOT LIKE always false.
          if (prefix.empty()) {
            FreeExpression(right);
            MakeTruthComparison(*copy, like);
            return copy;
          }
          // Example: col LIKE 'ab%' becomes col = 'ab' with prefix_length 2; NOT LIKE gives <>.
          copy->token_class = C::PreparedCompare;
          copy->code = like ? Op::Equal : Op::NotEqual;
          copy->prefix_length = static_cast<int32_t>(prefix.size());
          SetStringConstant(*right, prefix);
          // The pattern constant moves from the argument list to the right link, and the value
          // goes to the left.
          copy->right = right;
          Later(value, &copy->left, copy);
          return copy;
        }
        Later(value, &copy->arguments[0], copy);
        return copy;
      }
      case Op::InList:
      case Op::NotInList:
      case Op::Between:
      case Op::NotBetween: {
        // Case-insensitive only when the value is UPPER or LOWER of a column and every listed item
        // applies that same function.
        bool all_cased = IsCaseFunctionOfColumn(value) && input.arguments.size() > 1;
        for (size_t i = 1; i < input.arguments.size() && all_cased; ++i) {
          const TExpToken* item = input.arguments[i];
          all_cased = IsCaseFunctionToken(item) && item->code == value->code;
        }
        copy->case_insensitive = all_cased;
        for (size_t i = 1; i < input.arguments.size(); ++i) {
          // Each list item or bound is folded toward the value's type.
          if (value != nullptr) FoldOrPrepare(input.arguments[i], *value, &copy->arguments[i], copy);
        }
        Later(value, &copy->arguments[0], copy);
        return copy;
      }
      default:
        // Other predicates copy each argument into the matching slot unchanged.
        for (size_t i = 0; i < input.arguments.size(); ++i) Later(input.arguments[i], &copy->arguments[i], copy);
        return copy;
    }
  }

  std::vector<const TExpToken*> with_columns_;
  // A copy of the context, kept for each fold during the run.
  TEvaluationContext context_;
  bool case_insensitive_;
  bool no_partial_compare_;
  std::vector<TWork> work_;
};

// Whether a conversion of the value to the target type and back gives the
// value again.
bool ConvertsExactly(const TExpToken& value, uint8_t target_type, uint8_t target_scale, uint8_t* converted) {
  // False when either direction fails or the value does not come back equal, under the ANSI
  // locale; for example a fraction lost in an integer type keeps the value in its own type.
  if (!ConvertExpressionValue(value.data_type, value.Value(), target_type, converted, target_scale)) return false;
  TExpToken back;
  back.data_type = value.data_type;
  back.scale = value.scale;
  // The return buffer is sized like the original value.
  back.SetValueSize(value.data_size);
  if (!ConvertExpressionValue(target_type, converted, value.data_type, back.Value(), value.scale)) return false;
  return CompareTokenValues(value, back, kAnsiStandardLocaleId) == 0;
}

}  // namespace

TExpToken* FoldConstantExpression(const TExpToken& target, const TExpToken& sub_tree,
                                  const TEvaluationContext& context) {
  // A constant is its own value (evaluating one leaves it as it is): only a
  // computed part is evaluated, on a copy.
  TExpTreePtr work;
  const TExpToken* value = &sub_tree;
  // The copy lives in work and is freed on return; the folded node keeps only the value.
  if (sub_tree.token_class != C::Constant) {
    work.reset(CopyExpression(&sub_tree));
    EvaluateExpression(*work, context);
    value = work.get();
  }
  auto* folded = new TExpToken();
  // The folded constant keeps the SQL text of the expression it replaced.
  folded->text = ExpressionToSQLText(&sub_tree);
  folded->token_class = C::Constant;
  folded->line = sub_tree.line;
  folded->column = sub_tree.column;
  folded->AssignValue(*value);
  const uint8_t type = folded->data_type;
  // A NULL takes the target's type, size and scale outright, since there is no value to convert.
  if (folded->is_null) {
    folded->data_type = target.data_type;
    folded->subtype = target.subtype;
    folded->data_size = target.data_size;
    folded->scale = target.scale;
    SetNullResult(*folded);
    return folded;
  }
  // Strings, Booleans and values already of the target's type are returned unconverted.
  if (type == kFieldTypeString || type == target.data_type || type == kFieldTypeBoolean) return folded;
  uint8_t converted[kMinValueBufferSize] = {};
  // Only a target size that fits the fixed buffer is tried; otherwise the value keeps its own
  // type.
  if (target.data_size > 0 && target.data_size <= kMinValueBufferSize &&
      ConvertsExactly(*folded, target.data_type, target.scale, converted)) {
    folded->data_type = target.data_type;
    folded->subtype = target.subtype;
    folded->scale = target.scale;
    folded->SetValueSize(target.data_size);
    std::memcpy(ValueRoom(*folded, target.data_size), converted, static_cast<size_t>(target.data_size));
  }
  return folded;
}

// Same result as FoldConstantExpression without allocating: work is evaluated in place, and the
// returned reference is to work or scratch, so both must outlive its use.
const TExpToken& RefoldConstantExpression(const TExpToken& target, TExpToken& work, TExpToken& scratch,
                                          const TEvaluationContext& context) {
  EvaluateExpression(work, context);
  const uint8_t type = work.data_type;
  // A NULL result always goes through scratch, even for a string type, to take the target's type.
  if (!work.is_null && (type == kFieldTypeString || type == target.data_type || type == kFieldTypeBoolean)) return work;
  scratch.token_class = C::Constant;
  scratch.AssignValue(work);
  if (scratch.is_null) {
    scratch.data_type = target.data_type;
    scratch.subtype = target.subtype;
    scratch.data_size = target.data_size;
    scratch.scale = target.scale;
    SetNullResult(scratch);
    return scratch;
  }
  uint8_t converted[kMinValueBufferSize] = {};
  if (target.data_size > 0 && target.data_size <= kMinValueBufferSize &&
      ConvertsExactly(scratch, target.data_type, target.scale, converted)) {
    scratch.data_type = target.data_type;
    scratch.subtype = target.subtype;
    scratch.scale = target.scale;
    scratch.SetValueSize(target.data_size);
    std::memcpy(ValueRoom(scratch, target.data_size), converted, static_cast<size_t>(target.data_size));
  }
  return scratch;
}

TExpToken* PrepareConditionTree(const TExpToken* tree, void* owner, TColumnCallback column_callback,
                                TLocaleId locale_id, bool case_insensitive, bool no_partial_compare) {
  // The returned tree is newly built for the caller and the input tree is left unchanged.
  const TEvaluationContext context{.owner = owner, .column_callback = column_callback, .locale_id = locale_id};
  TPreparation preparation(tree, context, case_insensitive, no_partial_compare);
  return preparation.Run(tree);
}

bool HasOnlyTrailingWildcards(std::string_view pattern, char w, char e) {
  if (pattern.empty()) return false;
  // An escape equal to the wildcard cannot escape anything, so it is dropped.
  if (e == w) e = '\0';
  // A run of w that reaches the end, none of it escaped, and no w before it.
  size_t i = 0;
  // Unlike LikePrefix, any characters may precede the run. Example with "*": "ab**" is true,
  // "a*b*" and "ab" are false.
  for (; i < pattern.size(); ++i) {
    if (e != '\0' && pattern[i] == e) {
      // If the escape is the last character, i moves past the end and the check below returns
      // false.
      ++i;  // the escaped character is literal
      continue;
    }
    if (pattern[i] == w) break;
  }
  if (i >= pattern.size()) return false;
  for (; i < pattern.size(); ++i) {
    if (pattern[i] != w) return false;
  }
  return true;
}

void MirrorOperatorCode(TExpToken& node) {
  // Only ordering comparisons change; = and <> are symmetric and stay as they are.
  switch (node.code) {
    case Op::Greater: node.code = Op::Less; node.text = "<"; break;
    case Op::Less: node.code = Op::Greater; node.text = ">"; break;
    case Op::GreaterEqual: node.code = Op::LessEqual; node.text = "<="; break;
    case Op::LessEqual: node.code = Op::GreaterEqual; node.text = ">="; break;
    default: break;
  }
}

void SwapOperands(TExpToken& node) { std::swap(node.left, node.right); }

// a > b becomes b < a: operands swap and the operator turns, so the meaning stays the same.
TExpToken* MirrorComparison(TExpToken* node) {
  if (node == nullptr) return nullptr;
  MirrorOperatorCode(*node);
  SwapOperands(*node);
  return node;
}

void ExchangeTokens(TExpToken* a, TExpToken* b) {
  if (a == nullptr || b == nullptr || a == b) return;
  // Finds the link in the parent that points at node; a node without a parent has none.
  auto slot_of = [](TExpToken* node) -> TExpToken** {
    TExpToken* parent = node->parent;
    if (parent == nullptr) return nullptr;
    if (parent->left == node) return &parent->left;
    if (parent->right == node) return &parent->right;
    for (TExpToken*& argument : parent->arguments) {
      if (argument == node) return &argument;
    }
    return nullptr;
  };
  TExpToken** slot_a = slot_of(a);
  TExpToken** slot_b = slot_of(b);
  TExpToken* parent_a = a->parent;
  TExpToken* parent_b = b->parent;
  // Each node goes into the other's slot; for a node without a parent only the parent link is
  // exchanged.
  if (slot_a != nullptr) *slot_a = b;
  if (slot_b != nullptr) *slot_b = a;
  b->parent = parent_a;
  a->parent = parent_b;
}

void AndConditions(TExpToken*& condition, TExpToken* new_condition) {
  // An empty condition simply becomes the new one.
  if (condition == nullptr) {
    condition = new_condition;
    return;
  }
  auto* node = new TExpToken();
  node->text = "AND";
  node->token_class = C::Binary;
  node->code = Op::And;
  node->data_type = kFieldTypeBoolean;
  node->SetValueSize(2);
  node->left = condition;
  node->right = new_condition;
  // The new AND takes over the old condition's parent link; only the caller's reference is
  // repointed to it.
  node->parent = condition->parent;
  condition->parent = node;
  if (new_condition != nullptr) new_condition->parent = node;
  condition = node;
}

bool ExpressionHasColumn(const TExpToken* tree) {
  return AnyNode(tree, [](const TExpToken& n) { return n.token_class == C::Column; }, DescendAll);
}

bool ExpressionHasColumnOutsideAggregate(const TExpToken* tree) {
  // An aggregate call is tested but never entered, so columns inside its arguments do not count.
  return AnyNode(tree, [](const TExpToken& n) { return n.token_class == C::Column; },
                 [](const TExpToken& n) { return !IsAggregateCall(n); });
}

bool ExpressionHasConstant(const TExpToken* tree) {
  return AnyNode(tree, [](const TExpToken& n) { return n.token_class == C::Constant; }, DescendAll);
}

bool ExpressionHasNot(const TExpToken* tree) {
  // Unary nodes are not entered, so a NOT under another unary node is not found.
  return AnyNode(tree, [](const TExpToken& n) { return n.token_class == C::Unary && n.code == Op::Not; },
                 [](const TExpToken& n) { return n.token_class != C::Unary; });
}

bool ExpressionHasTextSearch(const TExpToken* tree) {
  return AnyNode(tree, [](const TExpToken& n) { return IsTextSearchToken(&n); }, DescendAll);
}

bool ExpressionHasAggregate(const TExpToken* tree) {
  return AnyNode(tree, [](const TExpToken& n) { return IsAggregateCall(n); }, DescendAll);
}

bool IsCaseFunctionToken(const TExpToken* node) {
  return node != nullptr && node->token_class == C::Function &&
         (node->code == Op::Upper || node->code == Op::Lower);
}

// True for UPPER(col) or LOWER(col) whose first argument is a column itself.
bool IsCaseFunctionOfColumn(const TExpToken* node) {
  if (!IsCaseFunctionToken(node)) return false;
  const TExpToken* argument = node->GetChild(0);
  return argument != nullptr && argument->token_class == C::Column;
}

bool IsTextSearchToken(const TExpToken* node) {
  return node != nullptr && node->token_class == C::Function && node->code == Op::TextSearch;
}

}  // namespace vorlek
