#pragma once
// The error of a value that does not change form. It sits apart from the
// conversions so that the value images the conversions are built on (BCD)
// can raise it without depending on the conversions themselves.
#include <stdexcept>
#include <string_view>

namespace vorlek {

// A text or value that does not convert. Callers that only ask whether a
// conversion works catch it.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises EConvertError with the format's "%s" replaced by text.
[[noreturn]] void RaiseConvertError(std::string_view format, std::string_view text);

}  // namespace vorlek
