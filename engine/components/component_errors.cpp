/*
 * Builds component error messages by filling the first "%s", then throws them as EDatabaseError.
 */
#include "engine/components/component_errors.h"

namespace vorlek {

std::string FormatMessageText(std::string_view text, std::string_view arg) {
  std::string out(text);
  // Only the first "%s" changes; text without one comes back unchanged.
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

void RaiseComponentError(TStringId id, std::string_view arg) { throw EDatabaseError(FormatMessageText(LoadText(id), arg)); }

void RaiseComponentError(std::string_view text, std::string_view arg) {
  throw EDatabaseError(FormatMessageText(text, arg));
}

}  // namespace vorlek
