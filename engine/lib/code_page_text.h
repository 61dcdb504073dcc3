#pragma once
// Conversion between UTF-8 text (what windows, files written by people and
// the terminal hold) and the byte strings of a Windows ANSI code page (what
// the engine stores). The engine itself never re-encodes stored bytes; these
// are for the edges of a program: text typed by a user before it goes into
// SQL, a book written in UTF-8 before it goes into a table, and table text
// before it is shown.
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlek {

// The outcome of an encoding: the bytes, or the first character that the code
// page has no byte for. An unknown code page or malformed UTF-8 also fails,
// with unmapped = U+FFFD.
struct [[nodiscard]] TCodePageEncoding {
  bool ok = false;
  std::string bytes;      // the whole text when ok
  char32_t unmapped = 0;  // the first character without a byte when not ok
};

// Encodes UTF-8 text into the code page, one character at a time and with no
// best-fit substitutes: a character without its own byte stops the encoding
// instead of becoming "?".
TCodePageEncoding Utf8ToCodePage(std::string_view utf8, uint16_t code_page);

// Decodes code-page bytes to UTF-8. A byte the code page leaves undefined
// becomes U+FFFD; an unknown code page gives the bytes as they are.
std::string CodePageToUtf8(std::string_view bytes, uint16_t code_page);

// One character as UTF-8.
std::string CharacterToUtf8(char32_t character);

}  // namespace vorlek
