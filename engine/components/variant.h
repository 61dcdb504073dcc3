#pragma once
// Variant values of the data-access layer: what a field, a parameter or a
// custom function's result holds when its type is decided at run time.
// Unassigned (empty) and NULL are different values: a custom function that
// leaves its result unassigned and one that sets NULL both give SQL NULL,
// but only an assigned parameter counts as bound.
#include <cstdint>
#include <string>
#include <variant>

namespace vorlek {

struct TNullValue {
  bool operator==(const TNullValue&) const = default;
};
// A framework date-time: days since 1899-12-30, the time as the fraction.
struct TDateTimeValue {
  double days = 0;
  bool operator==(const TDateTimeValue&) const = default;
};
// Currency: a 64-bit count of ten-thousandths.
struct TCurrencyValue {
  int64_t ten_thousandths = 0;
  bool operator==(const TCurrencyValue&) const = default;
};

using TVariant = std::variant<std::monostate, TNullValue, bool, int16_t, int32_t, int64_t, double, TCurrencyValue,
                              TDateTimeValue, std::string>;

inline bool VarIsEmpty(const TVariant& value) { return std::holds_alternative<std::monostate>(value); }
inline bool VarIsNull(const TVariant& value) { return std::holds_alternative<TNullValue>(value); }
inline bool VarIsEmptyOrNull(const TVariant& value) { return VarIsEmpty(value) || VarIsNull(value); }

// The value as text: numbers in plain decimal, Booleans "True"/"False",
// date-times as their day count; empty and NULL give "".
std::string VarToString(const TVariant& value);

}  // namespace vorlek
