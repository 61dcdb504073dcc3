#pragma once
// The typed operators of the expression language: NOT and the signs, the
// binary operators (comparisons, AND, OR, arithmetic, concatenation, MOD) and
// the prepared string comparison, each computing a result node from operand
// nodes that are already evaluated.
//
// The verifier has chosen the result node's type, subtype, size and scale;
// these routines only decide how the value is computed and when it is NULL,
// and write it in the width of the result's type. Every routine writes its
// result on every path: a pair of operand types without a rule gives NULL (or
// false for a comparison), never the previous row's bytes.
//
// NULL results: null flag set and the buffer zero-filled over the data size,
// so that a NULL string orders and concatenates as the empty string and a NULL
// Boolean reads as false.
//
// Integer arithmetic wraps in the width of the computation (32 bits, 64 with
// a LargeInt operand); MOD of the smallest value by -1 is 0; a float reaching
// an integer saturates, NaN giving 0.
#include <cstdint>
#include <string_view>

#include "engine/expr/exp_token.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

// The largest data size a value may have: sizes are signed 32-bit, and a
// string needs its terminator within them. A result that would be larger is
// NULL.
inline constexpr int64_t kMaxExpressionValueSize = 2147483646;

// ----- Small value helpers shared by the evaluator and the functions -----

// The buffer sized to hold at least size bytes (grown when needed); the data
// size is not changed.
uint8_t* ValueRoom(TExpToken& token, int32_t size);
// The bytes of a fixed-size type's value image (a BCD: its whole stored
// image); 0 for strings, BLOBs and bytes.
int32_t FixedValueSize(uint8_t data_type);
// null flag 1 and the buffer zeroed over the data size.
void SetNullResult(TExpToken& token);
// The text of a string, memo or bytes value: the bytes up to the first zero
// within the data size. A NULL value is the empty text.
std::string_view TokenText(const TExpToken& token);
// Any value other than 0 and 1 of a Boolean result becomes 1.
void NormalizeBoolean(TExpToken& token);
// The 16-bit truth value of a Boolean or integer operand; NULL counts as false.
bool TokenTruth(const TExpToken& token);
// Writes a 16-bit Boolean 0 or 1, not NULL.
void SetBooleanResult(TExpToken& token, bool value);

// True for the integer family: SmallInt, Integer, Word, LargeInt.
bool IsIntegerType(uint8_t data_type);
// True for String and BLOB/memo values (the operands of string rules).
bool IsStringType(uint8_t data_type);

// Float of a SmallInt, Integer, Float, BCD (currency form / 10 000), Word or
// LargeInt value; 0 for every other type.
long double TokenFloatValue(uint8_t data_type, const uint8_t* value);
// Signed 32 bits of a SmallInt, Integer or Word value and of a LargeInt
// value's low 32 bits; 0 for every other type.
int32_t TokenIntegerValue(uint8_t data_type, const uint8_t* value);
// The same over a whole token (a NULL token reads as 0).
long double TokenFloatValue(const TExpToken& token);
int32_t TokenIntegerValue(const TExpToken& token);
// The 64-bit value of an integer-family token (a NULL token reads as 0).
int64_t TokenLargeIntValue(const TExpToken& token);

// A float saturated to the range of a 64-bit / 32-bit integer, NaN giving 0,
// truncated toward zero.
int64_t SaturateToInt64(long double value);
int32_t SaturateToInt32(long double value);
// A double rounded to nearest (halves away from zero), saturated to 64 bits.
int64_t RoundToInt64(long double value);

// Writes an integer, float or currency value into the result by the result's
// data type (converting as ConvertExpressionValue does), not NULL. A result
// of no numeric type becomes NULL.
void StoreIntegerResult(TExpToken& result, int64_t value);
void StoreFloatResult(TExpToken& result, long double value);
void StoreCurrencyResult(TExpToken& result, int64_t currency);

// ----- The three operator routines -----

// NOT (9), unary minus (15), unary plus (16).
void EvaluateUnaryOperator(uint8_t code, const TExpToken& operand, TExpToken& result);
// Comparisons 3..8, AND 10, OR 11, + 17, - 18, * 19, / 20, MOD 72.
void EvaluateBinaryOperator(uint8_t code, const TExpToken& left, const TExpToken& right,
                            TExpToken& result, TLocaleId locale_id);
// The prepared string comparison: "=" (3) or "<>" (4) of left against right
// over the first prefix_length characters (0: whole strings).
void EvaluateStringComparison(uint8_t code, int32_t prefix_length, bool case_insensitive,
                              TLocaleId locale_id, TExpToken& result, const TExpToken& right,
                              const TExpToken& left);

// Three-way comparison of two non-NULL values under the comparison rules: -1,
// 0, 1, or 2 when the pair has no ordering rule.
int CompareTokenValues(const TExpToken& left, const TExpToken& right, TLocaleId locale_id);
inline constexpr int kNotComparable = 2;

}  // namespace vorlek
