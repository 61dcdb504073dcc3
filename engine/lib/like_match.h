#pragma once
// Wildcard matching: the SQL LIKE operator and the name patterns of file
// lists and server address rules.
//
// Both matchers keep one backtracking point, the last any-run wildcard seen:
// on a mismatch that wildcard takes one more character of the text and the
// match resumes after it. That is exact for patterns of any-run and
// one-character wildcards, and takes time proportional to the product of the
// two lengths at worst, however many wildcards the pattern holds.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/lib/locale_services.h"

namespace vorlek {

// Advances position by one character: two bytes when a locale is given and
// the byte is a lead byte of its double-byte code page (never past the
// terminator), else one byte. Stays put at the terminator.
void AdvanceCharacter(TLocaleId locale_id, const char*& position);
// Compares the character at a with the one at b (both bytes of a double-byte
// character when a locale is given): the locale's collation, case-sensitive,
// diacritics ignored; unsigned bytes under locale 0. -1, 0 or 1.
int CompareCharacter(TLocaleId locale_id, const char* a, const char* b);

// SQL LIKE: "%" matches any run of characters, "_" one character, and a
// non-zero escape character makes the pattern character after it literal (an
// escape at the very end of the pattern matches nothing). Characters compare
// with CompareCharacter, so the match is case-sensitive; callers upper-case
// both sides for a case-insensitive match. A pattern whose rest is made of
// "%" only matches any rest of the text, the empty rest included.
bool StrMatchesLike(TLocaleId locale_id, const char* text, const char* pattern, char escape);
bool StrMatchesLike(TLocaleId locale_id, std::string_view text, std::string_view pattern,
                    char escape);

// A LIKE pattern taken apart once, for matching many texts with the same
// answers as StrMatchesLike(locale_id, text, pattern, escape): a statement
// tests one constant pattern against every row. "%word%" with no other
// wildcard is a search for the word: a plain byte search when each of its
// characters equals only itself under the locale, else a search by the
// locale's collation classes; "word%" the same way a comparison of the
// text's start with the word; every other pattern goes through the general
// matcher.
class TLikePattern {
 public:
  TLikePattern(TLocaleId locale_id, std::string_view pattern, char escape);
  bool Matches(std::string_view text) const;

 private:
  enum class TForm : uint8_t { General, Bytes, Classes, PrefixBytes, PrefixClasses };
  TLocaleId locale_id_;
  std::string pattern_;
  char escape_;
  TForm form_ = TForm::General;
  std::string word_;                            // all but General: the word searched or begun with
  std::string word_classes_;                    // Classes, PrefixClasses: the class of each of its bytes
  const std::array<uint8_t, 256>* classes_ = nullptr;
};

// Names against a pattern. In file mode "*" matches any run of characters; in
// SQL mode "%" does, and "_" matches one character. A non-zero escape
// character makes the pattern character after it literal. Characters compare
// as bytes, or with the ASCII letters folded unless case_sensitive.
bool MatchesLikePattern(std::string_view text, std::string_view pattern, bool sql_mode, char escape,
                        bool case_sensitive);

// The patterns of server address rules and database or procedure user
// entries: "%" and "*" both match any run of characters (administrators write
// either), "_" one character, no escape, ASCII letters folded.
bool MatchesServerPattern(std::string_view text, std::string_view pattern);

}  // namespace vorlek
