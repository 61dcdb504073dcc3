/*
 * Converts between UTF-8 and the book's code page, turning Farsi yeh into Arabic yeh before
 * encoding.
 */
#include "app/reader_core/book_text.h"

#include "app/reader_core/search_term.h"

namespace vorlek {

TCodePageEncoding BookTextFromUtf8(std::string_view utf8) {
  constexpr std::string_view kFarsiYeh = "\u06CC";
  constexpr std::string_view kArabicYeh = "\u064A";
  std::string text(utf8);
  // The search resumes just past the inserted Arabic yeh, so text that has already been replaced
  // is never examined again.
  for (size_t at = text.find(kFarsiYeh); at != std::string::npos; at = text.find(kFarsiYeh, at + kArabicYeh.size()))
    text.replace(at, kFarsiYeh.size(), kArabicYeh);
  return Utf8ToCodePage(text, kBookCodePage);
}

std::string BookTextToUtf8(std::string_view bytes) { return CodePageToUtf8(bytes, kBookCodePage); }

}  // namespace vorlek
