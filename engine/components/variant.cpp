/*
 * Converts a TVariant of any TVarType kind into text, integers, floating point, currency,
 * date-time, boolean or bytes. Numeric kinds are read through NumericValue as a double, or through
 * IntegralValue as an int64 that keeps the large integer kinds exact. String values are parsed
 * with '.' as the decimal separator. Any failed parse or out-of-range result raises EDatabaseError
 * naming the source and target kinds. Empty and Null raise in every conversion.
 */
#include "engine/components/variant.h"

#include <climits>
#include <cmath>

#include "engine/components/component.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

// Gives the kind names used in conversion messages; a value outside the listed cases gets
// "Unknown".
std::string_view VarTypeName(TVarType type) {
  switch (type) {
    case TVarType::Empty: return "Empty";
    case TVarType::Null: return "Null";
    case TVarType::SmallInt: return "SmallInt";
    case TVarType::Integer: return "Integer";
    case TVarType::Single: return "Single";
    case TVarType::Double: return "Double";
    case TVarType::Currency: return "Currency";
    case TVarType::Date: return "Date";
    case TVarType::String: return "String";
    case TVarType::Boolean: return "Boolean";
    case TVarType::Byte: return "Byte";
    case TVarType::Word: return "Word";
    case TVarType::LongWord: return "LongWord";
    case TVarType::Int64: return "Int64";
    case TVarType::Bytes: return "Array of Byte";
  }
  return "Unknown";
}

namespace {

[[noreturn]] void RaiseConversion(TVarType from, TVarType to) {
  throw EDatabaseError("Could not convert variant of type (" + std::string(VarTypeName(from)) + ") into type (" +
                       std::string(VarTypeName(to)) + ")");
}

}  // namespace

// The message names UInt64 as the source kind and Int64 as the target.
void TVariant::RaiseUnsignedOutOfRange() {
  throw EDatabaseError("Could not convert variant of type (UInt64) into type (" +
                       std::string(VarTypeName(TVarType::Int64)) + ")");
}

namespace {

// The number a numeric kind holds, as a double; false for the other kinds.
bool NumericValue(const TVariant& v, double& number) {
  switch (v.VarType()) {
    case TVarType::SmallInt: number = v.Get<int16_t>(); return true;
    case TVarType::Integer: number = v.Get<int32_t>(); return true;
    case TVarType::Single: number = v.Get<float>(); return true;
    case TVarType::Double: number = v.Get<double>(); return true;
    // Currency is held as an integer scaled by kCurrencyScale, so it is divided back. A true
    // Boolean counts as -1.
    case TVarType::Currency: number = static_cast<double>(v.Get<TCurrency>().value) / kCurrencyScale; return true;
    case TVarType::Date: number = v.Get<TVarDate>().value; return true;
    case TVarType::Boolean: number = v.Get<bool>() ? -1 : 0; return true;
    case TVarType::Byte: number = v.Get<uint8_t>(); return true;
    case TVarType::Word: number = v.Get<uint16_t>(); return true;
    case TVarType::LongWord: number = v.Get<uint32_t>(); return true;
    case TVarType::Int64: number = static_cast<double>(v.Get<int64_t>()); return true;
    default: return false;
  }
}

// A whole number converted without loss of the integer kinds, else rounded.
bool IntegralValue(const TVariant& v, int64_t& number) {
  // Int64, LongWord and Integer are copied directly, so large Int64 values are not rounded through
  // a double.
  switch (v.VarType()) {
    case TVarType::Int64: number = v.Get<int64_t>(); return true;
    case TVarType::LongWord: number = v.Get<uint32_t>(); return true;
    case TVarType::Integer: number = v.Get<int32_t>(); return true;
    default: break;
  }
  double d = 0;
  if (!NumericValue(v, d)) return false;
  // Other kinds are rounded by nearbyint in the current rounding mode; in the default mode 2.5
  // gives 2 and 3.5 gives 4.
  d = std::nearbyint(d);
  // The limits are -2^63 and 2^63, where 2^63 itself is excluded because it does not fit. The
  // negated test also rejects NaN.
  if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return false;
  number = static_cast<int64_t>(d);
  return true;
}

}  // namespace

std::string TVariant::AsString() const {
  switch (VarType()) {
    case TVarType::String: return Get<std::string>();
    case TVarType::Bytes: {
      const auto& bytes = Get<std::vector<uint8_t>>();
      return std::string(bytes.begin(), bytes.end());
    }
    case TVarType::Boolean: return Get<bool>() ? "True" : "False";
    case TVarType::Currency: return CurrencyToText(Get<TCurrency>().value, '.');
    case TVarType::Date: return DateTimeToSQLText(true, Get<TVarDate>().value);
    case TVarType::Single:
    case TVarType::Double: {
      double d = 0;
      NumericValue(*this, d);
      return FloatToText(d, '.');
    }
    case TVarType::Empty:
    // RaiseConversion never returns, so Empty and Null do not fall through to default.
    case TVarType::Null: RaiseConversion(VarType(), TVarType::String);
    default: {
      int64_t n = 0;
      // The remaining kinds are integral, so IntegralValue gives the exact number, printed in
      // decimal.
      IntegralValue(*this, n);
      return std::to_string(n);
    }
  }
}

int64_t TVariant::AsInt64() const {
  if (VarType() == TVarType::String) {
    try {
      // Unlike AsFloat, the text is not trimmed first. Any parse exception becomes the conversion
      // message.
      return TextToLargeInt(Get<std::string>());
    } catch (const std::exception&) {
      RaiseConversion(VarType(), TVarType::Int64);
    }
  }
  int64_t n = 0;
  if (!IntegralValue(*this, n)) RaiseConversion(VarType(), TVarType::Int64);
  return n;
}

int32_t TVariant::AsInteger() const {
  const int64_t n = AsInt64();
  // The error names the variant's own kind, not Int64: a String of "3000000000" reports (String)
  // into (Integer).
  if (n < INT32_MIN || n > INT32_MAX) RaiseConversion(VarType(), TVarType::Integer);
  return static_cast<int32_t>(n);
}

double TVariant::AsFloat() const {
  if (VarType() == TVarType::String) {
    try {
      return TextToFloat(TrimBlanks(Get<std::string>()), '.');
    } catch (const std::exception&) {
      RaiseConversion(VarType(), TVarType::Double);
    }
  }
  double d = 0;
  if (!NumericValue(*this, d)) RaiseConversion(VarType(), TVarType::Double);
  return d;
}

TCurrency TVariant::AsCurrency() const {
  if (VarType() == TVarType::Currency) return Get<TCurrency>();
  if (VarType() == TVarType::String) {
    try {
      // Text is parsed straight into currency, so a decimal text is not rounded through a double.
      return {TextToCurrency(TrimBlanks(Get<std::string>()), '.')};
    } catch (const std::exception&) {
      RaiseConversion(VarType(), TVarType::Currency);
    }
  }
  // Every other kind goes through AsFloat, is scaled and rounded, and must fit into the int64 that
  // holds the currency.
  const double scaled = std::nearbyint(AsFloat() * kCurrencyScale);
  if (!(scaled >= -9.2233720368547758e18 && scaled < 9.2233720368547758e18))
    RaiseConversion(VarType(), TVarType::Currency);
  return {static_cast<int64_t>(scaled)};
}

TDateTime TVariant::AsDateTime() const {
  if (VarType() == TVarType::String) {
    try {
      return SQLTextToDateTime(TrimBlanks(Get<std::string>()));
    } catch (const std::exception&) {
      RaiseConversion(VarType(), TVarType::Date);
    }
  }
  double d = 0;
  if (!NumericValue(*this, d)) RaiseConversion(VarType(), TVarType::Date);
  return d;
}

bool TVariant::AsBoolean() const {
  if (VarType() == TVarType::Boolean) return Get<bool>();
  if (VarType() == TVarType::String) {
    const std::string_view text = TrimBlanks(Get<std::string>());
    if (SameName(text, "True")) return true;
    if (SameName(text, "False")) return false;
    // Text other than True or False goes through AsFloat: "2.5" gives true, "0" false, and "abc"
    // raises with Double as the target.
    return AsFloat() != 0;
  }
  double d = 0;
  if (!NumericValue(*this, d)) RaiseConversion(VarType(), TVarType::Boolean);
  return d != 0;
}

std::vector<uint8_t> TVariant::AsBytes() const {
  if (VarType() == TVarType::Bytes) return Get<std::vector<uint8_t>>();
  // Every kind but Bytes goes through AsString, so an Integer 42 becomes the two bytes '4' and
  // '2'.
  const std::string text = AsString();
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace vorlek
