#pragma once
// Condition preparation: the execution copy of a filter condition or a SQL
// WHERE condition. Sub-trees that read no column are computed once and
// replaced by constants, string equality tests become prefix comparisons
// where the text allows it, and comparisons an index could serve are flagged
// case-insensitive when both sides are upper- or lower-cased. Also the small
// rewriting tools of the optimisers (mirror, swap, exchange, AND) and the
// walks that ask what a tree holds.
//
// A prepared tree selects exactly the rows the unprepared one does, except
// for the rewrites to TRUE (= '*' under partial compare, LIKE '%'), which
// keep NULL rows: a folded constant keeps its own type when the column's type
// would change its value, and a Boolean constant stays Boolean.
//
// Every walk here keeps its own stack, so long AND, OR and + chains cost heap,
// not call stack.
#include <cstdint>
#include <string_view>

#include "engine/expr/exp_token.h"
#include "engine/expr/expression_evaluator.h"

namespace vorlek {

// The prepared copy of tree (a new tree the caller frees with
// FreeExpression), or nullptr for a class it does not prepare (3 and 7).
// Folding evaluates with owner, column_callback and locale_id and no data.
// case_insensitive: string "=" and "<>" ignore case; no_partial_compare: a
// trailing "*" of a string constant is an ordinary character.
TExpToken* PrepareConditionTree(const TExpToken* tree, void* owner, TColumnCallback column_callback,
                                TLocaleId locale_id, bool case_insensitive, bool no_partial_compare);

// A new constant holding the value of sub_tree (evaluated on a copy, so the
// input is not changed). A value that is no string and whose type differs
// from target's is converted to target's type when that keeps it exactly (a
// Boolean value is never converted); the constant then takes target's type,
// subtype, size and scale. A NULL value takes target's type.
TExpToken* FoldConstantExpression(const TExpToken& target, const TExpToken& sub_tree,
                                  const TEvaluationContext& context);

// The same value for a sub-tree folded again and again (a join's source
// values, once per source row), without a new token: work is the caller's
// own copy of the sub-tree, evaluated in place. -> work's root when its
// value needs no conversion, else scratch holding the value as
// FoldConstantExpression gives it.
const TExpToken& RefoldConstantExpression(const TExpToken& target, TExpToken& work, TExpToken& scratch,
                                          const TEvaluationContext& context);

// True when the pattern's only wildcards w form one trailing run (with the
// escape character e, 0 for none, a w right after e is no wildcard).
bool HasOnlyTrailingWildcards(std::string_view pattern, char w, char e);

// ">" <-> "<", ">=" <-> "<="; "=" and "<>" stay.
void MirrorOperatorCode(TExpToken& node);
void SwapOperands(TExpToken& node);
// MirrorOperatorCode then SwapOperands (a < col becomes col > a).
TExpToken* MirrorComparison(TExpToken* node);
// Puts b into a's slot of a's parent and a into b's slot of b's parent, and
// sets each one's parent link to its new parent.
void ExchangeTokens(TExpToken* a, TExpToken* b);
// condition := condition AND new_condition (new_condition alone when
// condition is empty); parent links are set.
void AndConditions(TExpToken*& condition, TExpToken* new_condition);

bool ExpressionHasColumn(const TExpToken* tree);
bool ExpressionHasColumnOutsideAggregate(const TExpToken* tree);
bool ExpressionHasConstant(const TExpToken* tree);
// A NOT node; a unary node answers for itself, its operand is not searched.
bool ExpressionHasNot(const TExpToken* tree);
bool ExpressionHasTextSearch(const TExpToken* tree);
bool ExpressionHasAggregate(const TExpToken* tree);

// UPPER or LOWER of a column reference / UPPER or LOWER of anything.
bool IsCaseFunctionOfColumn(const TExpToken* node);
bool IsCaseFunctionToken(const TExpToken* node);
bool IsTextSearchToken(const TExpToken* node);

}  // namespace vorlek
