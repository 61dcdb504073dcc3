#include "engine/expr/exp_tree.h"

#include <array>
#include <utility>
#include <vector>

#include "engine/lib/locale_services.h"
#include "engine/lib/text_utils.h"
#include "engine/lib/walk_stack.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

// The sub-trees of a node in walk order: left, right, then the arguments
// (empty slots included as nullptr).
template <class Visit>
void ForEachChild(const TExpToken& node, Visit&& visit) {
  visit(node.left);
  visit(node.right);
  for (TExpToken* argument : node.arguments) visit(argument);
}

constexpr std::array<std::string_view, 10> kExtractPartNames = {
    "YEAR", "MONTH", "WEEK", "DAY", "DAYOFWEEK", "DAYOFYEAR", "HOUR", "MINUTE", "SECOND", "MSECOND"};

// How tightly a node's text holds together inside another operator's text,
// loosest first; the levels are the parser's, so text printed with the
// parentheses these call for reads back as the same tree.
enum TTextLevel : uint8_t {
  kTextAnyLevel = 0,    // a position that takes a whole expression
  kTextOr,
  kTextAnd,
  kTextNot,
  kTextComparison,      // comparisons, IS [NOT] NULL, LIKE, BETWEEN, IN
  kTextAdditive,        // + - ||
  kTextMultiplicative,  // * / MOD
  kTextSign,            // unary - and +
  kTextPrimary,         // columns, constants, function calls
};

TTextLevel NodeLevel(const TExpToken& node) {
  switch (node.token_class) {
    case C::Unary:
      return node.code == Op::Not ? kTextNot : kTextSign;
    case C::Binary:
      switch (node.code) {
        case Op::Or:
          return kTextOr;
        case Op::And:
          return kTextAnd;
        case Op::Add:
        case Op::Subtract:
          return kTextAdditive;
        case Op::Multiply:
        case Op::Divide:
        case Op::Mod:
          return kTextMultiplicative;
        default:
          return kTextComparison;
      }
    case C::PreparedCompare:
    case C::Predicate:
      return kTextComparison;
    default:
      return kTextPrimary;
  }
}

// The level an argument of a function call must have: most arguments are
// additive expressions; these take whole expressions or a single primary.
TTextLevel ArgumentLevel(const TExpToken& function, size_t index) {
  switch (function.code) {
    case Op::If:
    case Op::IfNull:
    case Op::NullIf:
    case Op::Coalesce:
    case Op::CustomFunction:
    case Op::Case:
    case Op::CaseWhenList:
    case Op::CaseResultList:
      return kTextAnyLevel;
    case Op::Cast:
      return index == 0 ? kTextAnyLevel : kTextAdditive;
    case Op::Round:
    case Op::Truncate:
    case Op::TextSearch:
    case Op::TextOccurs:
      return index == 0 ? kTextAdditive : kTextPrimary;
    case Op::TrimLeading:
    case Op::TrimTrailing:
    case Op::TrimBoth:
      return index == 0 ? kTextPrimary : kTextAdditive;
    case Op::LastAutoInc:
    case Op::IdentCurrent:
      return kTextPrimary;
    default:
      return kTextAdditive;
  }
}

// One piece of SQL text still to be written: a literal or a sub-tree.
struct TTextPiece {
  const TExpToken* node = nullptr;
  std::string literal;
  bool is_node = false;
};

// The pieces of one node in writing order. A sub-tree that binds more
// loosely than its place needs is put in parentheses.
std::vector<TTextPiece> NodePieces(const TExpToken& node) {
  std::vector<TTextPiece> pieces;
  auto text = [&](std::string value) { pieces.push_back({nullptr, std::move(value), false}); };
  auto sub = [&](const TExpToken* child, TTextLevel needed) {
    const bool enclose = child != nullptr && NodeLevel(*child) < needed;
    if (enclose) text("(");
    pieces.push_back({child, {}, true});
    if (enclose) text(")");
  };
  const std::string& t = node.text;
  const TTextLevel level = NodeLevel(node);
  switch (node.token_class) {
    case C::Unary:
      if (node.code == Op::Not) {
        text(t + " ");
        sub(node.left, kTextComparison);
      } else {
        // A sign node's text is the sign followed by its operand's text.
        text(node.code == Op::Negate ? "-" : "+");
        sub(node.left, kTextPrimary);
      }
      break;
    case C::Binary:
    case C::PreparedCompare: {
      // Chains are left-deep: the right operand of a chain's operator binds
      // one level tighter. Comparisons do not chain at all.
      const TTextLevel left_level = level == kTextComparison ? kTextAdditive : level;
      const TTextLevel right_level = static_cast<TTextLevel>(left_level + 1);
      sub(node.left, left_level);
      // IS [NOT] NULL holds its words in the node; its right operand is an
      // unwritten NULL.
      const TExpToken* right = node.right;
      if (right != nullptr && right->token_class == C::Constant && right->text.empty() && right->is_null) {
        text(" " + t);
        break;
      }
      text(" " + t + " ");
      sub(right, level == kTextComparison ? kTextAdditive : right_level);
      break;
    }
    case C::Predicate:
      sub(node.GetChild(0), kTextAdditive);
      switch (node.code) {
        case Op::InSelect:
        case Op::NotInSelect:
          // The holder's text is the sub-query's own, without the
          // parentheses the statement needs around it.
          text(" " + t + " (");
          sub(node.GetChild(1), kTextAnyLevel);
          text(")");
          break;
        case Op::Like:
        case Op::NotLike:
          text(" " + t + " ");
          sub(node.GetChild(1), kTextAdditive);
          for (size_t i = 2; i < node.ChildCount(); ++i) {
            text(" ");
            sub(node.GetChild(i), kTextPrimary);
          }
          break;
        case Op::InList:
        case Op::NotInList:
          text(" " + t + " (");
          sub(node.GetChild(1), kTextAdditive);
          for (size_t i = 2; i < node.ChildCount(); ++i) {
            text(" , ");
            sub(node.GetChild(i), kTextAdditive);
          }
          text(")");
          break;
        case Op::Between:
        case Op::NotBetween:
          text(" " + t + " ");
          sub(node.GetChild(1), kTextAdditive);
          for (size_t i = 2; i < node.ChildCount(); ++i) {
            text(" AND ");
            sub(node.GetChild(i), kTextAdditive);
          }
          break;
        default:
          text(" " + t);
          break;
      }
      break;
    case C::Function: {
      const uint8_t code = static_cast<uint8_t>(node.code);
      if (node.code == Op::TrimLeading || node.code == Op::TrimTrailing || node.code == Op::TrimBoth) {
        const char* where = node.code == Op::TrimLeading ? "LEADING" : node.code == Op::TrimTrailing ? "TRAILING" : "BOTH";
        text(t + "(" + where + " ");
        sub(node.GetChild(0), ArgumentLevel(node, 0));
        text(",");
        sub(node.GetChild(1), ArgumentLevel(node, 1));
        text(")");
      } else if (node.code == Op::Cast) {
        text(t + "(");
        sub(node.GetChild(0), ArgumentLevel(node, 0));
        text("," + DataTypeDeclarationText(node.data_type, node.subtype, node.data_size, node.scale) + ")");
      } else if (code >= kFirstExtractCode && code <= kLastExtractCode) {
        text(t + "(" + std::string(kExtractPartNames[code - kFirstExtractCode]) + ",");
        sub(node.GetChild(0), ArgumentLevel(node, 0));
        text(")");
      } else {
        text(t + "(");
        for (size_t i = 0; i < node.ChildCount(); ++i) {
          if (i > 0) text(",");
          sub(node.GetChild(i), ArgumentLevel(node, i));
        }
        text(")");
      }
      break;
    }
    default:
      text(t);
      break;
  }
  return pieces;
}

// A node NodePieces writes as its own text alone: no operands, no words.
bool WrittenAsItsText(const TExpToken& node) {
  switch (node.token_class) {
    case C::Unary:
    case C::Binary:
    case C::PreparedCompare:
    case C::Predicate:
    case C::Function:
      return false;
    default:
      return true;
  }
}

void AppendSQLText(std::string& result, const TExpToken* tree, TTextLevel needed) {
  // A constant or a column, the common tree of a folded operand, is its
  // text: written without the walk's piece lists.
  if (tree != nullptr && WrittenAsItsText(*tree) && NodeLevel(*tree) >= needed) {
    result += tree->text;
    return;
  }
  std::vector<TTextPiece> stack;
  const bool enclose = tree != nullptr && NodeLevel(*tree) < needed;
  if (enclose) stack.push_back({nullptr, ")", false});
  stack.push_back({tree, {}, true});
  if (enclose) stack.push_back({nullptr, "(", false});
  while (!stack.empty()) {
    TTextPiece piece = std::move(stack.back());
    stack.pop_back();
    if (!piece.is_node) {
      result += piece.literal;
      continue;
    }
    if (piece.node == nullptr) continue;  // an empty slot writes nothing
    std::vector<TTextPiece> pieces = NodePieces(*piece.node);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) stack.push_back(std::move(*it));
  }
}

}  // namespace

std::string ExpressionToSQLText(const TExpToken* tree) {
  std::string result;
  AppendSQLText(result, tree, kTextAnyLevel);
  return result;
}

std::string ConjunctionToSQLText(std::span<TExpToken* const> terms) {
  std::string result;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) result += " AND ";
    // Read back, the terms form a left-deep AND chain.
    AppendSQLText(result, terms[i], i == 0 ? kTextAnd : kTextNot);
  }
  return result;
}

TExpToken* CopyExpression(const TExpToken* tree) {
  if (tree == nullptr) return nullptr;
  auto copy_node = [](const TExpToken& source, TExpToken* parent) {
    auto node = new TExpToken();
    node->Assign(source);
    node->line = source.line;
    node->column = source.column;
    node->parent = parent;
    node->left = nullptr;
    node->right = nullptr;
    node->arguments.assign(source.arguments.size(), nullptr);
    return node;
  };
  TExpTreePtr root(copy_node(*tree, nullptr));
  // Pairs of (original, copy) whose children are still to be copied; every
  // new node is linked into the copy at once, so a failure frees it all.
  TWalkStack<std::pair<const TExpToken*, TExpToken*>> stack;
  stack.push({tree, root.get()});
  while (!stack.empty()) {
    auto [source, target] = stack.pop();
    if (source->left != nullptr) {
      target->left = copy_node(*source->left, target);
      stack.push({source->left, target->left});
    }
    if (source->right != nullptr) {
      target->right = copy_node(*source->right, target);
      stack.push({source->right, target->right});
    }
    for (size_t i = 0; i < source->arguments.size(); ++i) {
      if (source->arguments[i] == nullptr) continue;
      target->arguments[i] = copy_node(*source->arguments[i], target);
      stack.push({source->arguments[i], target->arguments[i]});
    }
  }
  return root.release();
}

bool SameExpression(const TExpToken* a, const TExpToken* b) {
  std::vector<std::pair<const TExpToken*, const TExpToken*>> stack = {{a, b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x == nullptr || y == nullptr) {
      if (x != y) return false;
      continue;
    }
    if (x->arguments.size() != y->arguments.size()) return false;
    if (!x->SameToken(*y)) return false;
    stack.emplace_back(x->left, y->left);
    stack.emplace_back(x->right, y->right);
    for (size_t i = 0; i < x->arguments.size(); ++i) stack.emplace_back(x->arguments[i], y->arguments[i]);
  }
  return true;
}

void FreeExpression(TExpToken*& tree) {
  if (tree == nullptr) return;
  TWalkStack<TExpToken*> stack;
  stack.push(tree);
  tree = nullptr;
  while (!stack.empty()) {
    TExpToken* node = stack.pop();
    ForEachChild(*node, [&](TExpToken* child) {
      if (child != nullptr) stack.push(child);
    });
    delete node;
  }
}

TExpToken* FindColumnToken(TExpToken* tree) {
  TWalkStack<TExpToken*> stack;
  if (tree != nullptr) stack.push(tree);
  while (!stack.empty()) {
    TExpToken* node = stack.pop();
    switch (node->token_class) {
      case C::Column:
        return node;
      case C::Unary:
        if (node->left != nullptr) stack.push(node->left);
        break;
      case C::Binary:
      case C::PreparedCompare:
        if (node->right != nullptr) stack.push(node->right);
        if (node->left != nullptr) stack.push(node->left);
        break;
      case C::Predicate:
      case C::Function:
        for (auto it = node->arguments.rbegin(); it != node->arguments.rend(); ++it) {
          if (*it != nullptr) stack.push(*it);
        }
        break;
      default:
        break;
    }
  }
  return nullptr;
}

TExpToken* LastPositionedToken(TExpToken* tree) {
  if (tree == nullptr) return nullptr;
  auto is_operator = [](const TExpToken* node) {
    return node->token_class == C::Unary || node->token_class == C::Binary ||
           node->token_class == C::PreparedCompare;
  };
  if (!is_operator(tree)) return tree;
  // Leaves in left-to-right order; a later leaf wins a tie.
  TExpToken* best = nullptr;
  TWalkStack<TExpToken*> stack;
  stack.push(tree);
  while (!stack.empty()) {
    TExpToken* node = stack.pop();
    if (!is_operator(node)) {
      if (best == nullptr || node->line > best->line ||
          (node->line == best->line && node->column >= best->column))
        best = node;
      continue;
    }
    if (node->token_class != C::Unary && node->right != nullptr) stack.push(node->right);
    if (node->left != nullptr) stack.push(node->left);
  }
  return best != nullptr ? best : tree;
}

uint8_t AggregateFunctionCode(std::string_view name) {
  static constexpr std::pair<std::string_view, Op> kAggregates[] = {
      {"SUM", Op::Sum}, {"RUNSUM", Op::RunSum}, {"COUNT", Op::Count},  {"MIN", Op::Min},
      {"MAX", Op::Max}, {"AVG", Op::Avg},       {"STDDEV", Op::StdDev},
  };
  for (const auto& [word, code] : kAggregates) {
    if (CompareNames(word, name) == 0) return static_cast<uint8_t>(code);
  }
  return 0;
}

namespace {

constexpr std::pair<uint8_t, uint8_t> kClassNumbering[] = {
    {1, 1}, {2, 2}, {3, 3}, {4, 12}, {5, 4}, {6, 5}, {7, 6}, {8, 10},
};

template <class Renumber>
void RenumberClasses(TExpToken* tree, Renumber&& renumber) {
  std::vector<TExpToken*> stack;
  if (tree != nullptr) stack.push_back(tree);
  while (!stack.empty()) {
    TExpToken* node = stack.back();
    stack.pop_back();
    ForEachChild(*node, [&](TExpToken* child) {
      if (child != nullptr) stack.push_back(child);
    });
    const uint8_t renumbered = renumber(static_cast<uint8_t>(node->token_class));
    // A class outside the table keeps its number.
    if (renumbered != 0) node->token_class = static_cast<TExpTokenClass>(renumbered);
  }
}

}  // namespace

uint8_t EncodeClassNumber(uint8_t memory_class) {
  for (const auto& [memory, stream] : kClassNumbering) {
    if (memory == memory_class) return stream;
  }
  return 0;
}

uint8_t DecodeClassNumber(uint8_t stream_class) {
  for (const auto& [memory, stream] : kClassNumbering) {
    if (stream == stream_class) return memory;
  }
  return 0;
}

void EncodeExpressionClasses(TExpToken* tree) { RenumberClasses(tree, EncodeClassNumber); }

void DecodeExpressionClasses(TExpToken* tree) { RenumberClasses(tree, DecodeClassNumber); }

}  // namespace vorlek
