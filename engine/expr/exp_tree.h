#pragma once
// Whole-tree operations on TExpToken trees: SQL text, deep copy, structural
// equality, freeing, the first column reference, the right-most positioned
// token, aggregate names and the class renumbering of the older stream form.
//
// Every walk here keeps its own stack instead of recursing, so a left-deep
// chain of a hundred thousand AND, OR or + terms costs heap, not call stack.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/expr/exp_token.h"

namespace vorlek {

// The tree written back as SQL-like text for plans and messages. An operand
// that binds more loosely than its place is put in parentheses, and only
// then: (A OR B) AND C keeps its parentheses, A OR B AND C needs none. A sign
// is written before its operand ("-x"), an IN sub-query in its parentheses.
// An absent tree gives "".
std::string ExpressionToSQLText(const TExpToken* tree);

// The terms joined by " AND ", each in parentheses where the AND chain they
// form would otherwise read differently.
std::string ConjunctionToSQLText(std::span<TExpToken* const> terms);

// A deep copy (absent gives absent). Every node is copied with
// TExpToken::Assign; each copied node's parent is its parent in the copy and
// the root has none, so the copy never points into the original. Empty
// argument slots stay empty.
TExpToken* CopyExpression(const TExpToken* tree);

// Both absent: true; one absent: false; else equal shapes (left, right,
// argument counts, empty slots) and equal nodes by TExpToken::SameToken.
bool SameExpression(const TExpToken* a, const TExpToken* b);

// Frees every node of the tree (empty slots allowed) and sets tree to null.
void FreeExpression(TExpToken*& tree);
// The same for a tree held in a temporary.
inline void FreeExpression(TExpToken*&& tree) {
  TExpToken* held = tree;
  FreeExpression(held);
}

// The first column reference in the order: unary operand; left then right of
// binary and prepared comparisons; arguments in order; the node itself when
// it is a column reference. nullptr when none.
TExpToken* FindColumnToken(TExpToken* tree);

// For unary, binary and prepared-comparison nodes the right-most positioned
// leaf below (greater line, then greater column, the right-hand one on a
// tie); any other node is its own result.
TExpToken* LastPositionedToken(TExpToken* tree);

// SUM 21, RUNSUM 22, COUNT 23, MIN 24, MAX 25, AVG 26, STDDEV 27 by name
// (case-insensitive); 0 for any other name.
uint8_t AggregateFunctionCode(std::string_view name);

// Class numbering of streams exchanged with peers older than this version.
inline constexpr int32_t kCurrentClassNumberingVersion = 40500;

// Memory class -> older stream class: 4 -> 12, 5 -> 4, 6 -> 5, 7 -> 6,
// 8 -> 10; 1..3 unchanged. 0 for a class that has no stream number.
uint8_t EncodeClassNumber(uint8_t memory_class);
// The reverse; 0 for a stream class that stands for no memory class.
uint8_t DecodeClassNumber(uint8_t stream_class);

// Renumber every node of the tree; absent trees are left alone.
void EncodeExpressionClasses(TExpToken* tree);
void DecodeExpressionClasses(TExpToken* tree);

}  // namespace vorlek
