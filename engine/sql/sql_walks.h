#pragma once
// Walks over expression trees that the SQL engine makes: aggregate tests,
// column searches and the generic pre-order visit. Every walk keeps its own
// stack (TWalkStack), so a left-deep chain of many thousand AND or + terms
// costs heap, not call stack, and a small tree costs no heap at all.
#include <functional>

#include "engine/expr/exp_token.h"
#include "engine/lib/walk_stack.h"

namespace vorlek {

// SUM, RUNSUM, COUNT, MIN, MAX, AVG, STDDEV as a function call.
inline bool IsAggregateCall(const TExpToken& node) {
  const uint8_t code = CodeByte(node);
  return node.token_class == TExpTokenClass::Function && code >= static_cast<uint8_t>(TExpOperator::Sum) &&
         code <= static_cast<uint8_t>(TExpOperator::StdDev);
}

// Pre-order visit of every node; visit returns false to skip the node's
// children. The visit is called directly, not through a std::function: a
// prepared statement walks its condition trees at every execution.
template <class Visit>
void VisitTree(TExpToken* root, Visit&& visit) {
  if (root == nullptr) return;
  TWalkStack<TExpToken*> stack;
  stack.push(root);
  while (!stack.empty()) {
    TExpToken* node = stack.pop();
    if (!visit(*node)) continue;
    for (auto it = node->arguments.rbegin(); it != node->arguments.rend(); ++it)
      if (*it != nullptr) stack.push(*it);
    if (node->right != nullptr) stack.push(node->right);
    if (node->left != nullptr) stack.push(node->left);
  }
}

// The first aggregate call at or below the node (the node itself counts).
inline TExpToken* FindAggregateCall(TExpToken* root) {
  TExpToken* found = nullptr;
  VisitTree(root, [&](TExpToken& node) {
    if (found != nullptr) return false;
    if (IsAggregateCall(node)) {
      found = &node;
      return false;
    }
    return true;
  });
  return found;
}

// An aggregate call strictly below the node.
inline bool HasAggregateCall(TExpToken& node) {
  TExpToken* found = nullptr;
  VisitTree(&node, [&](TExpToken& visited) {
    if (found != nullptr) return false;
    if (&visited != &node && IsAggregateCall(visited)) {
      found = &visited;
      return false;
    }
    return true;
  });
  return found != nullptr;
}

// The first column reference (or sub-query holder) of the tree, or nullptr.
inline TExpToken* FindColumnNode(TExpToken* root) {
  TExpToken* found = nullptr;
  VisitTree(root, [&](TExpToken& node) {
    if (found != nullptr) return false;
    if (node.token_class == TExpTokenClass::Column) {
      found = &node;
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace vorlek
