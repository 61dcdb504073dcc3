#pragma once
// EvaluateExpression: computes a verified expression tree in place. Every
// node of the walked part of the tree receives its own value, null flag and
// type; the root holds the result. The evaluator never parses or checks types:
// it relies on the fields the verifier wrote. Row values come only through
// the caller's column callback, so one tree serves a cursor record, a joined
// SQL row and constant folding alike.
//
// NULL values made here or by a column callback are zero-filled over their
// data size, so no node ever shows the previous row's bytes. IF, CASE, AND
// and OR count a NULL condition as false.
//
// Unary, binary and prepared-comparison chains are walked with a stack of
// their own, so a left-deep chain of a hundred thousand AND, OR or + terms
// costs heap, not call stack.
#include <cstdint>

#include "engine/expr/exp_token.h"
#include "engine/expr/expression_sources.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

// Fills a class-5 node (value buffer, sized with SetValueSize when needed,
// and null flag) from the row that owner and data stand for; the node's type,
// subtype, size and scale are left as the verifier set them.
using TColumnCallback = void (*)(void* owner, void* data, TExpToken& node);

// Passed unchanged to every recursive evaluation.
struct TEvaluationContext {
  void* data = nullptr;                      // handed to the column callback
  void* owner = nullptr;                     // handed to the column callback
  TColumnCallback column_callback = nullptr;  // may be absent for trees without columns
  TLocaleId locale_id = kAnsiStandardLocaleId;
  TSubQueryExecutor* sub_queries = nullptr;  // the SQL engine's, for IN (SELECT ...)
};

void EvaluateExpression(TExpToken& token, const TEvaluationContext& context);
void EvaluateExpression(TExpToken& token, void* data, void* owner, TColumnCallback column_callback,
                        TLocaleId locale_id);

// The message of a column reference evaluated without a callback.
inline constexpr const char* kColumnSpecifiedIllegallyPrefix = "Internal error: Column \"";
inline constexpr const char* kColumnSpecifiedIllegallySuffix = "\" specified illegally";

}  // namespace vorlek
