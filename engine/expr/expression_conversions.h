#pragma once
// Conversions of one expression value to another type: the numeric and date
// conversions that constant folding and CAST share, and the copy of a value
// into a node of another type that IF, CASE, COALESCE and CAST make.
#include <cstdint>

#include "engine/expr/exp_token.h"

namespace vorlek {

// Converts value (of type from) into destination as type to, with scale
// decimals for a BCD target; returns false and leaves destination as it was
// for a pair without a rule. Float and BCD sources are truncated toward zero
// before an integer conversion and every integer target saturates at its
// range (NaN gives 0). Pairs: Timestamp -> Date; integers -> Boolean;
// Boolean, integers, Float, BCD -> SmallInt, Integer, Word, LargeInt;
// integers, BCD -> Float; integers, Float -> BCD; Date -> Timestamp.
bool ConvertExpressionValue(uint8_t from, const uint8_t* value, uint8_t to, uint8_t* destination, uint8_t scale);

// Copies the source's value into the target, converted to the target's data
// type, subtype, size and scale. A NULL source, or a conversion without a
// rule or out of the target's range (other than the saturating numeric ones
// above), leaves the target NULL and zero-filled. A memo converts as a String
// of its text, both ways; a string target is cut to its data size.
void AssignConvertedValue(TExpToken& target, const TExpToken& source);

}  // namespace vorlek
