#pragma once
// The search term as the book stores text: what the user typed in the search
// box, turned into code page 1256 bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlek {

// The book's text is stored in this code page.
inline constexpr uint16_t kBookCodePage = 1256;

struct [[nodiscard]] TSearchTerm {
  bool ok = false;
  std::string term;     // code page 1256 bytes, untrimmed, when ok
  std::string message;  // UTF-8 text for the user when not ok
};

// True when the box text holds nothing but blanks: such a text starts no
// search.
bool IsBlankSearchText(std::string_view box_utf8);

// The term of a search for the box text (UTF-8), untrimmed. The book spells
// kaf and yeh in their Arabic forms, while a Persian keyboard types keheh and
// Farsi yeh: keheh becomes kaf and Farsi yeh becomes Arabic yeh. A character
// that code page 1256 has no byte for stops the search with a message,
// instead of becoming a "?" that would search for something else.
TSearchTerm SearchTermFromBox(std::string_view box_utf8);

}  // namespace vorlek
