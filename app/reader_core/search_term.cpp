/*
 * Turns the UTF-8 search box text into a code page 1256 search term. It rejects text that
 * BookTextFromUtf8 cannot encode and text containing a zero byte, returning a message that shows
 * the offending character. A successful term has each keheh byte replaced by the kaf byte, and it
 * is not trimmed.
 */
#include "app/reader_core/search_term.h"

#include "app/reader_core/book_text.h"

namespace vorlek {
namespace {

constexpr char kKehehByte = '\x98';  // U+06A9 in code page 1256
constexpr char kKafByte = '\xDF';    // U+0643

}  // namespace

bool IsBlankSearchText(std::string_view box_utf8) {
  return box_utf8.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

TSearchTerm SearchTermFromBox(std::string_view box_utf8) {
  TSearchTerm result;
  TCodePageEncoding encoded = BookTextFromUtf8(box_utf8);
  // A zero byte would end the text inside the engine before the closing quote.
  if (encoded.ok && encoded.bytes.find('\0') != std::string::npos) {
    encoded.ok = false;
    // An unmapped value of 0 marks the zero-byte case, which is shown as "\0" in the message.
    encoded.unmapped = 0;
  }
  if (!encoded.ok) {
    // The message places the character it reports inside a fixed sentence. The test looks for that
    // character in the message.
    const std::string shown = encoded.unmapped == 0 ? "\\0" : CharacterToUtf8(encoded.unmapped);
    result.message = "\u062D\u0631\u0641 \u00AB" + shown +
                     "\u00BB \u062F\u0631 \u0645\u062A\u0646 \u06A9\u062A\u0627\u0628 \u0646\u06CC\u0633\u062A"
                     "\u061B \u062C\u0633\u062A\u062C\u0648 \u0627\u0646\u062C\u0627\u0645 \u0646\u0634\u062F.";
    return result;
  }
  // Working on the encoded bytes means a typed keheh and a typed kaf produce the same term.
  for (char& byte : encoded.bytes) {
    if (byte == kKehehByte) byte = kKafByte;
  }
  result.ok = true;
  result.term = std::move(encoded.bytes);
  return result;
}

}  // namespace vorlek
