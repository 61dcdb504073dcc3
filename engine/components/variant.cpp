#include "engine/components/variant.h"

#include <cstdio>

namespace vorlek {

namespace {

std::string DoubleText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

}  // namespace

std::string VarToString(const TVariant& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(TNullValue) const { return {}; }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(int16_t v) const { return std::to_string(v); }
    std::string operator()(int32_t v) const { return std::to_string(v); }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return DoubleText(v); }
    std::string operator()(TCurrencyValue v) const { return DoubleText(static_cast<double>(v.ten_thousandths) / 10000.0); }
    std::string operator()(TDateTimeValue v) const { return DoubleText(v.days); }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace vorlek
