/*
 * Evaluates unary, binary and string-comparison operators over expression tokens whose values sit
 * in byte buffers. The three public routines take the operator from the low seven bits of the code
 * and dispatch to comparison, logic or arithmetic helpers. Arithmetic is picked by operand types:
 * integers wrap in 32 or 64 bits, BCD goes through a 64-bit currency form with 128-bit
 * intermediates, floats use doubles, and dates and times use day numbers, milliseconds or
 * timestamp doubles. Every computed value goes through the Store*Result functions, which convert
 * it to the result token's preset data_type. Impossible results become NULL with zeroed bytes, and
 * Boolean results are normalized to 0 or 1.
 */
#include "engine/expr/typed_operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/lib/bcd.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

using Op = TExpOperator;

constexpr int64_t kMaxValueSize = kMaxExpressionValueSize;

// The buffer of a fixed-size result, its data size raised to the type's
// width when the verifier left it smaller.
uint8_t* FixedRoom(TExpToken& result) {
  const int32_t width = FixedValueSize(result.data_type);
  if (result.data_size < width) result.SetValueSize(width);
  uint8_t* value = ValueRoom(result, std::max(result.data_size, width));
  // The whole room is zeroed, not just the type's width, so bytes left by a previous row can never
  // show beyond what the write below covers.
  std::memset(value, 0, static_cast<size_t>(std::max(result.data_size, width)));
  result.is_null = false;
  return value;
}

int64_t CurrencyOf(const uint8_t* image) {
  int64_t currency = 0;
  if (TryBcdToCurrency(image, currency)) return currency;
  // A BCD image that does not fit the currency form is clamped instead of failing, so every caller
  // always gets a number.
  return BcdToCurrencySaturated(image);
}

// Adding in uint64_t wraps on overflow, which signed addition would not do in a defined way.
int64_t WrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t WrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t WrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
// Keeps the low 32 bits as a signed value; 2147483648 becomes -2147483648.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// An __int128 intermediate back to 64 bits, wrapping like integer arithmetic.
int64_t Wrap128(__int128 v) { return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(v))); }

// a / b rounded to nearest, halves away from zero (b != 0).
__int128 DivideRounded(__int128 a, __int128 b) {
  __int128 quotient = a / b;
  __int128 remainder = a % b;
  if (remainder < 0) remainder = -remainder;
  const __int128 divisor = b < 0 ? -b : b;
  // Rounds halves away from zero. For 7 / 2 the quotient is 3 with remainder 1, and 2 >= 2 makes
  // it 4. For -7 / 2 the truncated quotient is -3 with remainder 1, and the differing signs make
  // it -4.
  if (remainder * 2 >= divisor) quotient += ((a < 0) != (b < 0)) ? -1 : 1;
  return quotient;
}

bool IsFloatType(uint8_t t) { return t == kFieldTypeFloat; }
bool IsNumericType(uint8_t t) { return IsIntegerType(t) || t == kFieldTypeFloat || t == kFieldTypeBcd; }

double DoubleOf(const TExpToken& token) { return static_cast<double>(TokenFloatValue(token)); }
int32_t Int32Of(const TExpToken& token) { return ReadInt32Value(token.Value()); }
double MidnightMSecs(int32_t day_number) { return static_cast<double>(day_number) * kMSecsPerDay; }

int Sign3(long double a, long double b) {
  // Every ordering test on NaN is false, so without this check such a pair would come back 0 and
  // read as equal.
  if (std::isnan(a) || std::isnan(b)) return kNotComparable;
  return a < b ? -1 : (a > b ? 1 : 0);
}
template <typename T>
int Sign3(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// ----- Arithmetic ------------------------------------------------------------

void StoreDouble(TExpToken& result, double value) { StoreFloatResult(result, value); }

// Integer family with integer family.
void IntegerArithmetic(Op op, const TExpToken& left, const TExpToken& right, TExpToken& result) {
  // Only a LargeInt operand keeps 64 bits. Otherwise the sum is cut to 32 bits, so Integer
  // 2147483647 + 1 gives -2147483648.
  const bool wide = left.data_type == kFieldTypeLargeInt || right.data_type == kFieldTypeLargeInt;
  const int64_t a = TokenLargeIntValue(left);
  const int64_t b = TokenLargeIntValue(right);
  switch (op) {
    case Op::Add:
      return StoreIntegerResult(result, wide ? WrapAdd(a, b) : Low32(WrapAdd(a, b)));
    case Op::Subtract:
      return StoreIntegerResult(result, wide ? WrapSub(a, b) : Low32(WrapSub(a, b)));
    case Op::Multiply:
      return StoreIntegerResult(result, wide ? WrapMul(a, b) : Low32(WrapMul(a, b)));
    case Op::Divide:
      if (b == 0) return SetNullResult(result);
      // Integer division gives a double, converted to the result's type by StoreFloatResult; a
      // zero divisor gives NULL.
      return StoreDouble(result, static_cast<double>(a) / static_cast<double>(b));
    case Op::Mod: {
      if (b == 0) return SetNullResult(result);
      // The remainder by -1 is 0; computing it would trap on the smallest value.
      if (b == -1) return StoreIntegerResult(result, 0);
      if (wide) return StoreIntegerResult(result, a % b);
      return StoreIntegerResult(result, Low32(a) % Low32(b));
    }
    default:
      return SetNullResult(result);
  }
}

void FloatArithmetic(Op op, double a, double b, TExpToken& result) {
  switch (op) {
    case Op::Add:
      return StoreDouble(result, a + b);
    case Op::Subtract:
      return StoreDouble(result, a - b);
    case Op::Multiply:
      return StoreDouble(result, a * b);
    case Op::Divide:
      // Only an exact zero divisor gives NULL; overflow in the other operations can still give
      // infinities.
      if (b == 0.0) return SetNullResult(result);
      return StoreDouble(result, a / b);
    default:
      return SetNullResult(result);
  }
}

// BCD with the integer family or BCD, on the currency form. Every
// intermediate fits 128 bits: an integer or a currency value is below 2^63,
// and no product takes more than two of them and a power of ten.
void CurrencyArithmetic(Op op, const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const bool left_bcd = left.data_type == kFieldTypeBcd;
  const bool right_bcd = right.data_type == kFieldTypeBcd;
  const __int128 a = left_bcd ? CurrencyOf(left.Value()) : TokenLargeIntValue(left);
  const __int128 b = right_bcd ? CurrencyOf(right.Value()) : TokenLargeIntValue(right);
  // Each side in the currency form, for the sums.
  const __int128 ca = left_bcd ? a : a * kCurrencyScale;
  // a and b are currency values (scaled by 10 000) for BCD and plain integers otherwise. Sums need
  // both sides scaled: 2 + 1.5 is 20 000 + 15 000 = 35 000, which is 3.5.
  const __int128 cb = right_bcd ? b : b * kCurrencyScale;
  switch (op) {
    case Op::Add:
      return StoreCurrencyResult(result, Wrap128(ca + cb));
    case Op::Subtract:
      return StoreCurrencyResult(result, Wrap128(ca - cb));
    case Op::Multiply:
      // An integer times a currency value is a currency value; two currency
      // values carry the scale twice.
      if (left_bcd && right_bcd) return StoreCurrencyResult(result, Wrap128(DivideRounded(a * b, kCurrencyScale)));
      return StoreCurrencyResult(result, Wrap128(a * b));
    case Op::Divide:
      if (b == 0) return SetNullResult(result);
      // Dividing two currency values cancels the scale, so a is scaled once more: 3.0 / 1.5 is 30
      // 000 × 10 000 / 15 000 = 20 000, which is 2.0.
      if (left_bcd && right_bcd) return StoreCurrencyResult(result, Wrap128(DivideRounded(a * kCurrencyScale, b)));
      if (left_bcd) return StoreCurrencyResult(result, Wrap128(DivideRounded(a, b)));
      // An integer over a currency value needs two scales: 3 / 1.5 is 3 × 10 000 × 10 000 / 15 000
      // = 20 000, which is 2.0.
      return StoreCurrencyResult(result, Wrap128(DivideRounded(a * kCurrencyScale * kCurrencyScale, b)));
    default:
      return SetNullResult(result);
  }
}

// BCD with Float: computed in doubles.
void CurrencyFloatArithmetic(Op op, const TExpToken& left, const TExpToken& right, TExpToken& result) {
  // Both sides go through TokenFloatValue, so the BCD side is its currency value over 10 000.
  // Division by zero still gives NULL through FloatArithmetic.
  const double a = DoubleOf(left);
  const double b = DoubleOf(right);
  FloatArithmetic(op, a, b, result);
}

void DateTimeArithmetic(Op op, const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const uint8_t lt = left.data_type;
  const uint8_t rt = right.data_type;
  const bool add = op == Op::Add;
  if (op != Op::Add && op != Op::Subtract) return SetNullResult(result);
  // Day numbers and milliseconds of the day move by the low 32 bits of an
  // integer operand, wrapping.
  if ((lt == kFieldTypeDate || lt == kFieldTypeTime) && IsIntegerType(rt)) {
    // A LargeInt of 4294967297 moves a date by 1 day, since only its low 32 bits count.
    const int32_t n = Low32(TokenLargeIntValue(right));
    const int32_t v = Int32Of(left);
    return StoreIntegerResult(result, Low32(add ? WrapAdd(v, n) : WrapSub(v, n)));
  }
  if (add && IsIntegerType(lt) && (rt == kFieldTypeDate || rt == kFieldTypeTime)) {
    return StoreIntegerResult(result, Low32(WrapAdd(Int32Of(right), Low32(TokenLargeIntValue(left)))));
  }
  if (lt == kFieldTypeTimestamp && IsIntegerType(rt)) {
    // The integer is added to the timestamp's double as it stands, in the units the moment
    // comparison treats as milliseconds.
    const double n = static_cast<double>(TokenLargeIntValue(right));
    const double v = ReadDoubleValue(left.Value());
    return StoreDouble(result, add ? v + n : v - n);
  }
  if (add && IsIntegerType(lt) && rt == kFieldTypeTimestamp) {
    return StoreDouble(result, ReadDoubleValue(right.Value()) + static_cast<double>(TokenLargeIntValue(left)));
  }
  if (!add) {
    if ((lt == kFieldTypeDate && rt == kFieldTypeDate) || (lt == kFieldTypeTime && rt == kFieldTypeTime)) {
      // Date minus date gives days, and time minus time gives milliseconds, both wrapped to 32
      // bits.
      return StoreIntegerResult(result, Low32(WrapSub(Int32Of(left), Int32Of(right))));
    }
    // Moments in milliseconds: a date counts from its midnight.
    auto msecs = [](const TExpToken& t) -> double {
      switch (t.data_type) {
        case kFieldTypeDate:
          return MidnightMSecs(Int32Of(t));
        case kFieldTypeTime:
          return Int32Of(t);
        default:
          return ReadDoubleValue(t.Value());
      }
    };
    // Only a pair that includes a timestamp is subtracted as moments; date minus time falls
    // through to NULL.
    if (lt == kFieldTypeTimestamp || rt == kFieldTypeTimestamp) {
      return StoreDouble(result, msecs(left) - msecs(right));
    }
  }
  // Adding two dates or two timestamps, and any other pairing not handled above, gives NULL.
  SetNullResult(result);
}

void Concatenate(const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const std::string_view a = TokenText(left);
  const std::string_view b = TokenText(right);
  const int64_t total = static_cast<int64_t>(a.size()) + static_cast<int64_t>(b.size());
  // A value that, with its terminator, would exceed kMaxExpressionValueSize gives NULL instead of
  // being cut short.
  if (total + 1 > kMaxValueSize) return SetNullResult(result);
  const int32_t size = std::max<int32_t>(result.data_size, static_cast<int32_t>(total + 1));
  // The operands may share storage with nothing in the result: they are other nodes.
  uint8_t* value = ValueRoom(result, size);
  if (!a.empty()) std::memcpy(value, a.data(), a.size());
  if (!b.empty()) std::memcpy(value + a.size(), b.data(), b.size());
  // The tail after the text is zeroed, which writes the terminator and hides bytes left by an
  // earlier row.
  std::memset(value + total, 0, static_cast<size_t>(size - total));
  result.data_size = size;
  result.is_null = false;
}

void EvaluateArithmetic(Op op, const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const uint8_t lt = left.data_type;
  const uint8_t rt = right.data_type;
  // String addition is checked before the NULL test, and TokenText reads NULL as empty, so 'ab' +
  // NULL gives 'ab'.
  if (op == Op::Add && (IsStringType(lt) || IsStringType(rt))) return Concatenate(left, right, result);
  if (left.is_null || right.is_null) return SetNullResult(result);
  if (IsIntegerType(lt) && IsIntegerType(rt)) return IntegerArithmetic(op, left, right, result);
  if (op == Op::Mod) return SetNullResult(result);  // MOD has no rule beyond the integers
  const bool left_bcd = lt == kFieldTypeBcd;
  const bool right_bcd = rt == kFieldTypeBcd;
  if (IsNumericType(lt) && IsNumericType(rt)) {
    if (IsFloatType(lt) || IsFloatType(rt)) {
      if (left_bcd || right_bcd) return CurrencyFloatArithmetic(op, left, right, result);
      return FloatArithmetic(op, DoubleOf(left), DoubleOf(right), result);
    }
    return CurrencyArithmetic(op, left, right, result);
  }
  DateTimeArithmetic(op, left, right, result);
}

// ----- Comparisons -----------------------------------------------------------

bool IsOrderingCode(Op op) {
  return op == Op::Greater || op == Op::Less || op == Op::GreaterEqual || op == Op::LessEqual;
}

bool OutcomeOf(Op op, int c) {
  // Values that cannot be compared, such as NaN or mismatched types, satisfy only <>.
  if (c == kNotComparable) return op == Op::NotEqual;
  switch (op) {
    case Op::Equal:
      return c == 0;
    case Op::NotEqual:
      return c != 0;
    case Op::Greater:
      return c > 0;
    case Op::Less:
      return c < 0;
    case Op::GreaterEqual:
      return c >= 0;
    case Op::LessEqual:
      return c <= 0;
    default:
      return false;
  }
}

bool EvaluateComparison(Op op, const TExpToken& left, const TExpToken& right, TLocaleId locale_id) {
  const bool ln = left.is_null;
  const bool rn = right.is_null;
  const bool strings = IsStringType(left.data_type) && IsStringType(right.data_type);
  // Ordering of strings reads a NULL as the empty string.
  if (!(strings && IsOrderingCode(op)) && (ln || rn)) {
    switch (op) {
      case Op::Equal:
        return ln && rn;
      case Op::NotEqual:
        return ln != rn;
      case Op::GreaterEqual:
      case Op::LessEqual:
        // With a NULL side, >= and <= behave like =: true only when both are NULL. > and < are
        // always false.
        return ln && rn;
      default:
        return false;
    }
  }
  return OutcomeOf(op, CompareTokenValues(left, right, locale_id));
}

}  // namespace

int32_t FixedValueSize(uint8_t data_type) {
  switch (data_type) {
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeWord:
      return 2;
    case kFieldTypeInteger:
    case kFieldTypeDate:
    case kFieldTypeTime:
      return 4;
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
    case kFieldTypeLargeInt:
      return 8;
    case kFieldTypeBcd:
      return kBcdSize;
    default:
      return 0;
  }
}

// ----- Helpers ---------------------------------------------------------------

uint8_t* ValueRoom(TExpToken& token, int32_t size) {
  if (size > token.BufferCapacity()) token.AllocValueBuffer(size);
  return token.Value();
}

void SetNullResult(TExpToken& token) {
  token.is_null = true;
  // Every reader stays within the buffer, so zeros over the part of the data
  // size the buffer holds are all anyone can see; a NULL never grows it.
  if (token.BufferCapacity() == 0 && token.data_size > 0) token.AllocValueBuffer(1);
  // The clamp keeps the zeroing inside the buffer even when data_size is larger than the buffer or
  // negative.
  const int32_t size = std::min(std::max(token.data_size, 0), token.BufferCapacity());
  if (size > 0) std::memset(token.Value(), 0, static_cast<size_t>(size));
}

std::string_view TokenText(const TExpToken& token) {
  if (token.is_null) return {};
  const std::span<const uint8_t> bytes = token.ValueBytes();
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  // strnlen is bounded by the buffer, so an unterminated value ends at the buffer's end.
  const size_t length = bytes.empty() ? 0 : strnlen(text, bytes.size());
  return {text, length};
}

void NormalizeBoolean(TExpToken& token) {
  if (token.data_type != kFieldTypeBoolean) return;
  uint8_t* value = ValueRoom(token, 2);
  const uint16_t v = ReadUInt16Value(value);
  // Any stored word above 1 is written back as 1, so a Boolean result always reads as 0 or 1.
  if (v > 1) WriteUInt16Value(value, 1);
}

// A NULL operand counts as false, so NOT, AND and OR never give NULL.
bool TokenTruth(const TExpToken& token) { return !token.is_null && ReadUInt16Value(token.Value()) != 0; }

void SetBooleanResult(TExpToken& token, bool value) {
  if (token.data_size < 2) token.SetValueSize(2);
  WriteUInt16Value(ValueRoom(token, 2), value ? 1 : 0);
  token.is_null = false;
}

bool IsIntegerType(uint8_t t) {
  return t == kFieldTypeSmallInt || t == kFieldTypeInteger || t == kFieldTypeWord || t == kFieldTypeLargeInt;
}

bool IsStringType(uint8_t t) { return t == kFieldTypeString || t == kFieldTypeBlob; }

// BCD reads as its currency value over 10 000; types not listed, such as dates and Boolean, read
// as 0.
long double TokenFloatValue(uint8_t data_type, const uint8_t* value) {
  switch (data_type) {
    case kFieldTypeSmallInt:
      return ReadInt16Value(value);
    case kFieldTypeInteger:
      return ReadInt32Value(value);
    case kFieldTypeWord:
      return ReadUInt16Value(value);
    case kFieldTypeLargeInt:
      return static_cast<long double>(ReadInt64Value(value));
    case kFieldTypeFloat:
      return ReadDoubleValue(value);
    case kFieldTypeBcd:
      return static_cast<long double>(CurrencyOf(value)) / kCurrencyScale;
    default:
      return 0;
  }
}

// A LargeInt keeps only its low 32 bits; float, BCD and other types read as 0.
int32_t TokenIntegerValue(uint8_t data_type, const uint8_t* value) {
  switch (data_type) {
    case kFieldTypeSmallInt:
      return ReadInt16Value(value);
    case kFieldTypeInteger:
      return ReadInt32Value(value);
    case kFieldTypeWord:
      return ReadUInt16Value(value);
    case kFieldTypeLargeInt:
      return Low32(ReadInt64Value(value));
    default:
      return 0;
  }
}

long double TokenFloatValue(const TExpToken& token) {
  return token.is_null ? 0 : TokenFloatValue(token.data_type, token.Value());
}

int32_t TokenIntegerValue(const TExpToken& token) {
  return token.is_null ? 0 : TokenIntegerValue(token.data_type, token.Value());
}

int64_t TokenLargeIntValue(const TExpToken& token) {
  if (token.is_null) return 0;
  if (token.data_type == kFieldTypeLargeInt) return ReadInt64Value(token.Value());
  // Boolean reads as 0 or 1 here, although TokenIntegerValue would give 0 for it.
  if (token.data_type == kFieldTypeBoolean) return ReadUInt16Value(token.Value()) != 0;
  return TokenIntegerValue(token.data_type, token.Value());
}

int64_t SaturateToInt64(long double value) {
  if (std::isnan(value)) return 0;
  // The bounds are compared in long double, and anything at or past them clamps; NaN gives 0.
  if (value >= 9223372036854775807.0L) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0L) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int32_t SaturateToInt32(long double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0L) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0L) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

int64_t RoundToInt64(long double value) {
  if (std::isnan(value)) return 0;
  // std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3.
  return SaturateToInt64(std::round(value));
}

void StoreIntegerResult(TExpToken& result, int64_t value) {
  switch (result.data_type) {
    case kFieldTypeBoolean:
      return WriteUInt16Value(FixedRoom(result), value != 0 ? 1 : 0);
    case kFieldTypeSmallInt:
    case kFieldTypeWord:
      // Only the low 16 bits are kept, so 70000 stored as a Word is 4464.
      return WriteUInt16Value(FixedRoom(result), static_cast<uint16_t>(static_cast<uint64_t>(value)));
    case kFieldTypeInteger:
    case kFieldTypeDate:
    case kFieldTypeTime:
      return WriteInt32Value(FixedRoom(result), Low32(value));
    case kFieldTypeLargeInt:
      return WriteInt64Value(FixedRoom(result), value);
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
      return WriteDoubleValue(FixedRoom(result), static_cast<double>(value));
    case kFieldTypeBcd:
      // An integer becomes currency by scaling by 10 000, wrapping on overflow.
      return StoreCurrencyResult(result, WrapMul(value, kCurrencyScale));
    default:
      return SetNullResult(result);
  }
}

void StoreFloatResult(TExpToken& result, long double value) {
  switch (result.data_type) {
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
      return WriteDoubleValue(FixedRoom(result), static_cast<double>(value));
    case kFieldTypeBcd:
      // Rounded to four decimals: 1.23456 becomes 12 345.6, which rounds to 12 346, that is
      // 1.2346.
      return StoreCurrencyResult(result, RoundToInt64(value * kCurrencyScale));
    case kFieldTypeLargeInt:
      return StoreIntegerResult(result, SaturateToInt64(value));
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeWord:
    case kFieldTypeInteger:
    case kFieldTypeDate:
    case kFieldTypeTime:
      // The value saturates to 32 bits and is then cut to the type's width, so 1e10 stored as
      // SmallInt reads as -1.
      return StoreIntegerResult(result, SaturateToInt32(value));
    default:
      return SetNullResult(result);
  }
}

void StoreCurrencyResult(TExpToken& result, int64_t currency) {
  // The BCD image is written at the result's own scale.
  if (result.data_type == kFieldTypeBcd) return CurrencyToBcd(currency, result.scale, FixedRoom(result));
  if (result.data_type == kFieldTypeFloat || result.data_type == kFieldTypeTimestamp)
    return StoreFloatResult(result, static_cast<long double>(currency) / kCurrencyScale);
  // Integer division truncates toward zero, so 2.5 gives 2 and -2.5 gives -2.
  StoreIntegerResult(result, currency / kCurrencyScale);
}

int CompareTokenValues(const TExpToken& left, const TExpToken& right, TLocaleId locale_id) {
  const uint8_t lt = left.data_type;
  const uint8_t rt = right.data_type;
  if (IsStringType(lt) && IsStringType(rt)) {
    return CompareStringsLocale(locale_id, TokenText(left), TokenText(right), false);
  }
  if ((lt == kFieldTypeBoolean && (rt == kFieldTypeBoolean || IsIntegerType(rt))) ||
      (rt == kFieldTypeBoolean && IsIntegerType(lt))) {
    // Boolean against an integer compares truthiness, so TRUE = 5 holds.
    return Sign3<int>(TokenLargeIntValue(left) != 0, TokenLargeIntValue(right) != 0);
  }
  if (IsNumericType(lt) && IsNumericType(rt)) {
    if (IsIntegerType(lt) && IsIntegerType(rt)) return Sign3(TokenLargeIntValue(left), TokenLargeIntValue(right));
    if (lt == kFieldTypeFloat || rt == kFieldTypeFloat) {
      // A BCD side through its currency form against the other times 10 000.
      // The float side rounded to the currency form, as every float reaching
      // currency is.
      if (lt == kFieldTypeBcd || rt == kFieldTypeBcd) {
        auto currency = [](const TExpToken& t) -> int64_t {
          if (t.data_type == kFieldTypeBcd) return CurrencyOf(t.Value());
          return RoundToInt64(TokenFloatValue(t) * kCurrencyScale);
        };
        // Rounding the float side to currency makes 1.00004 equal the BCD value 1.0000.
        return Sign3(currency(left), currency(right));
      }
      return Sign3(TokenFloatValue(left), TokenFloatValue(right));
    }
    auto currency = [](const TExpToken& t) -> __int128 {
      if (t.data_type == kFieldTypeBcd) return CurrencyOf(t.Value());
      return static_cast<__int128>(TokenLargeIntValue(t)) * kCurrencyScale;
    };
    // An integer is scaled in 128 bits, so a large LargeInt cannot overflow when compared against
    // BCD.
    return Sign3(currency(left), currency(right));
  }
  if (lt == kFieldTypeDate && rt == kFieldTypeDate) return Sign3(Int32Of(left), Int32Of(right));
  if (lt == kFieldTypeTime && rt == kFieldTypeTime) return Sign3(Int32Of(left), Int32Of(right));
  auto moment = [](const TExpToken& t) -> long double {
    return t.data_type == kFieldTypeDate ? MidnightMSecs(Int32Of(t)) : ReadDoubleValue(t.Value());
  };
  if ((lt == kFieldTypeDate || lt == kFieldTypeTimestamp) && (rt == kFieldTypeDate || rt == kFieldTypeTimestamp)) {
    // A date counts from its midnight against a timestamp. Time against timestamp matches none of
    // these rules and is not comparable.
    return Sign3(moment(left), moment(right));
  }
  const bool left_bytes = lt == kFieldTypeBytes || lt == kFieldTypeVarBytes;
  const bool right_bytes = rt == kFieldTypeBytes || rt == kFieldTypeVarBytes;
  if (left_bytes && right_bytes) {
    // Byte order over the left operand's size; the right operand's bytes
    // beyond its own size count as zeros.
    const std::span<const uint8_t> a = left.ValueBytes();
    const std::span<const uint8_t> b = right.ValueBytes();
    for (size_t i = 0; i < a.size(); ++i) {
      const uint8_t y = i < b.size() ? b[i] : 0;
      // The loop runs over the left operand's bytes only: {1,2} against {1} gives 1, since the
      // missing byte counts as 0, while {1} against {1,5} gives 0.
      if (a[i] != y) return a[i] < y ? -1 : 1;
    }
    return 0;
  }
  return kNotComparable;
}

// ----- The three routines ------------------------------------------------------

void EvaluateUnaryOperator(uint8_t code, const TExpToken& operand, TExpToken& result) {
  // The bits above the low seven are masked off before the operator is picked.
  const Op op = static_cast<Op>(code & 0x7F);
  if (op == Op::Not) {
    // NOT NULL gives TRUE, because TokenTruth reads NULL as false.
    SetBooleanResult(result, !TokenTruth(operand));
    return;
  }
  if (op != Op::Negate && op != Op::Positive) return SetNullResult(result);
  if (operand.is_null) return SetNullResult(result);
  const bool negate = op == Op::Negate;
  const uint8_t t = operand.data_type;
  if (IsIntegerType(t) || t == kFieldTypeDate || t == kFieldTypeTime) {
    // Dates and times are negated as their 32-bit stored numbers.
    const int64_t v = t == kFieldTypeDate || t == kFieldTypeTime ? Int32Of(operand) : TokenLargeIntValue(operand);
    StoreIntegerResult(result, negate ? WrapSub(0, v) : v);
  } else if (t == kFieldTypeFloat || t == kFieldTypeTimestamp) {
    const double v = ReadDoubleValue(operand.Value());
    StoreFloatResult(result, negate ? -v : v);
  } else if (t == kFieldTypeBcd) {
    const int64_t v = CurrencyOf(operand.Value());
    StoreCurrencyResult(result, negate ? WrapSub(0, v) : v);
  } else {
    SetNullResult(result);
  }
  NormalizeBoolean(result);
}

void EvaluateBinaryOperator(uint8_t code, const TExpToken& left, const TExpToken& right, TExpToken& result,
                            TLocaleId locale_id) {
  const Op op = static_cast<Op>(code & 0x7F);
  switch (op) {
    case Op::Equal:
    case Op::NotEqual:
    case Op::Greater:
    case Op::Less:
    case Op::GreaterEqual:
    case Op::LessEqual:
      SetBooleanResult(result, EvaluateComparison(op, left, right, locale_id));
      break;
    case Op::And:
      // AND and OR read NULL as false, so their result is never NULL.
      SetBooleanResult(result, TokenTruth(left) && TokenTruth(right));
      break;
    case Op::Or:
      SetBooleanResult(result, TokenTruth(left) || TokenTruth(right));
      break;
    case Op::Add:
    case Op::Subtract:
    case Op::Multiply:
    case Op::Divide:
    case Op::Mod:
      EvaluateArithmetic(op, left, right, result);
      break;
    default:
      SetNullResult(result);
      break;
  }
  NormalizeBoolean(result);
}

void EvaluateStringComparison(uint8_t code, int32_t prefix_length, bool case_insensitive, TLocaleId locale_id,
                              TExpToken& result, const TExpToken& right, const TExpToken& left) {
  const Op op = static_cast<Op>(code & 0x7F);
  // Operators other than = and <> give FALSE here instead of being passed on.
  if (op != Op::Equal && op != Op::NotEqual) return SetBooleanResult(result, false);
  bool equal;
  if (left.is_null || right.is_null) {
    equal = left.is_null && right.is_null;
  } else if (IsStringType(left.data_type) && IsStringType(right.data_type)) {
    // A prefix length of zero or less is passed as 0.
    const uint32_t length = prefix_length > 0 ? static_cast<uint32_t>(prefix_length) : 0;
    equal = CompareStringsLocale(locale_id, TokenText(left), TokenText(right), case_insensitive, length) == 0;
  } else {
    // Non-NULL operands that are not both strings go to the general binary routine, given in left,
    // right order even though this routine receives right first.
    return EvaluateBinaryOperator(code, left, right, result, locale_id);
  }
  SetBooleanResult(result, op == Op::Equal ? equal : !equal);
}

}  // namespace vorlek
