#pragma once
// The built-in functions of the expression language (class-8 nodes): string
// functions, CAST, EXTRACT and the millisecond splitters, IF, IFNULL,
// COALESCE, NULLIF and CASE, the numeric and mathematical functions, the
// current date, time, timestamp and GUID, the full-text functions, the last
// auto-increment value, aggregate arguments and custom functions.
//
// Function rules raise nothing of their own: NULL or zero stands for an
// impossible value. A string result of no characters is NULL, and so is one
// longer than a value can be (2^31 - 2 bytes); sizes taken from arguments are
// clamped to what the source string gives. Every NULL is zero-filled.
#include <cstdint>

#include "engine/expr/exp_token.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/lib/field_desc.h"

namespace vorlek {

// Computes a function node: its null flag is cleared by the caller. A code
// without a rule (103, 104, codes outside 21..108) leaves the node untouched.
void EvaluateFunction(TExpToken& node, const TEvaluationContext& context);

// EXTRACT (codes 51..60) of a Date, Time or Timestamp operand into node.
void ExtractDatePart(const TExpToken& operand, TExpToken& node);

// A custom function call (code 98).
void EvaluateCustomFunction(TExpToken& node, const TEvaluationContext& context);

// What TCustomFunctionCall::param_fields points to during a call: one field
// descriptor per parameter (its offset is that of the parameter's null byte
// in the record) and the handles of long parameter values, valid while the
// call lasts.
struct TCustomFunctionParams {
  std::vector<TFieldDesc> fields;
  TParamValueHandles handles;
};

// The most parameters a custom function call passes.
inline constexpr size_t kMaxCustomFunctionParams = 1024;
// Parameter names are cut to this many characters.
inline constexpr size_t kMaxCustomParamNameLength = 60;

}  // namespace vorlek
