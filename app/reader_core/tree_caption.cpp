/*
 * Builds a group's tree caption in one pass: each ')' is dropped and each '(' becomes " / ".
 */
#include "app/reader_core/tree_caption.h"

namespace vorlek {

std::string TreeCaption(std::string_view name) {
  std::string caption;
  caption.reserve(name.size() + 8);
  for (const char c : name) {
    if (c == ')') continue;
    if (c == '(') {
      caption += " / ";
    } else {
      caption += c;
    }
  }
  return caption;
}

}  // namespace vorlek
