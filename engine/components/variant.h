#pragma once
// TVariant: the value of a field, a parameter, a key of a search or a custom
// function's result when its type is decided at run time: the small tagged
// value the components pass around (empty, NULL, numbers, texts, bytes,
// date-times). Unassigned (Empty) and NULL are different values: a custom
// function that leaves its result unassigned and one that sets NULL both give
// SQL NULL, but only an assigned parameter counts as bound.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/lib/date_utils.h"

namespace vorlek {

// The kinds of value a TVariant holds.
enum class TVarType : uint8_t {
  Empty,     // never assigned
  Null,
  SmallInt,  // int16_t
  Integer,   // int32_t
  Single,    // float
  Double,    // double
  Currency,  // TCurrency
  Date,      // TVarDate: days since 1899-12-30
  String,    // std::string (bytes in the table's code page)
  Boolean,   // bool
  Byte,      // uint8_t
  Word,      // uint16_t
  LongWord,  // uint32_t
  Int64,     // int64_t
  Bytes,     // std::vector<uint8_t>
};

// A currency amount in ten-thousandths.
struct TCurrency {
  int64_t value = 0;
  bool operator==(const TCurrency&) const = default;
};
// A date-time value (days since 1899-12-30, the fraction the time of day).
struct TVarDate {
  TDateTime value = 0;
  bool operator==(const TVarDate&) const = default;
};
struct TVarNull {
  bool operator==(const TVarNull&) const = default;
};

class TVariant {
 public:
  TVariant() = default;
  TVariant(TVarNull) : value_(TVarNull{}) {}
  TVariant(int16_t v) : value_(v) {}
  TVariant(int32_t v) : value_(v) {}
  TVariant(float v) : value_(v) {}
  TVariant(double v) : value_(v) {}
  TVariant(TCurrency v) : value_(v) {}
  TVariant(TVarDate v) : value_(v) {}
  TVariant(std::string v) : value_(std::move(v)) {}
  TVariant(std::string_view v) : value_(std::string(v)) {}
  TVariant(const char* v) : value_(std::string(v)) {}
  TVariant(bool v) : value_(v) {}
  TVariant(uint8_t v) : value_(v) {}
  TVariant(uint16_t v) : value_(v) {}
  TVariant(uint32_t v) : value_(v) {}
  TVariant(int64_t v) : value_(v) {}
  TVariant(std::vector<uint8_t> v) : value_(std::move(v)) {}
  // nullptr is NULL, not a text.
  TVariant(std::nullptr_t) : value_(TVarNull{}) {}
  // The other 64-bit integer spellings (long long, unsigned long, size_t)
  // hold an Int64; an unsigned value beyond its range raises the conversion
  // error.
  template <std::integral T>
    requires(sizeof(T) == sizeof(int64_t) && !std::same_as<T, int64_t>)
  TVariant(T v) : value_(WideToInt64(v)) {}

  static TVariant Null() { return TVariant(TVarNull{}); }

  TVarType VarType() const { return static_cast<TVarType>(value_.index()); }
  bool IsEmpty() const { return VarType() == TVarType::Empty; }
  bool IsNull() const { return VarType() == TVarType::Null; }
  bool IsEmptyOrNull() const { return IsEmpty() || IsNull(); }

  // Conversions. A value that has no conversion to the asked kind (a text
  // that is no number, any conversion of Empty or NULL) raises
  // EDatabaseError "Could not convert variant of type (from) into type (to)".
  std::string AsString() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsFloat() const;
  TCurrency AsCurrency() const;
  TDateTime AsDateTime() const;
  bool AsBoolean() const;
  // A text's bytes, a byte array, or the text form of any other value.
  std::vector<uint8_t> AsBytes() const;

  template <class T>
  const T& Get() const {
    return std::get<T>(value_);
  }

  bool operator==(const TVariant&) const = default;

 private:
  template <std::integral T>
  static int64_t WideToInt64(T v) {
    if constexpr (std::is_unsigned_v<T>) {
      if (v > static_cast<T>(std::numeric_limits<int64_t>::max())) RaiseUnsignedOutOfRange();
    }
    return static_cast<int64_t>(v);
  }
  [[noreturn]] static void RaiseUnsignedOutOfRange();

  // The order of the alternatives is that of TVarType.
  std::variant<std::monostate, TVarNull, int16_t, int32_t, float, double, TCurrency, TVarDate, std::string, bool,
               uint8_t, uint16_t, uint32_t, int64_t, std::vector<uint8_t>>
      value_;
};

// The display name of a variant kind ("Integer", "String", ...).
std::string_view VarTypeName(TVarType type);

}  // namespace vorlek
