/*
 * Builds the message of a conversion error by putting text in place of the first "%s", then throws
 * it.
 */
#include "engine/lib/convert_error.h"

#include <string>

namespace vorlek {

void RaiseConvertError(std::string_view format, std::string_view text) {
  std::string message(format);
  const size_t at = message.find("%s");
  if (at != std::string::npos) message.replace(at, 2, text);
  throw EConvertError(message);
}

}  // namespace vorlek
