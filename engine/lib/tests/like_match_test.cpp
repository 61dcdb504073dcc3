#include "engine/lib/like_match.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vorlek {
namespace {

struct LikeCase {
  const char* text;
  const char* pattern;
  char escape;
  bool matches;
};

// Byte-order cases: locale 0.
const LikeCase kLikeCases[] = {
    {"abc", "a%c", 0, true},
    {"abc", "a_c", 0, true},
    {"abc", "%", 0, true},
    {"abc", "ab", 0, false},
    {"abc", "abcd", 0, false},
    {"abc", "abc", 0, true},
    {"abc", "ABC", 0, false},  // case-sensitive
    {"axxbyyb", "a%b", 0, true},
    {"axxbyyc", "a%b", 0, false},
    {"abcbc", "%bc%bc", 0, true},
    {"ab", "%%b", 0, true},
    {"a", "a%%", 0, true},
    {"", "%%", 0, true},
    {"", "%", 0, true},
    {"", "", 0, true},
    {"", "_", 0, false},
    {"", "a", 0, false},
    {"a", "", 0, false},
    {"abc", "%_%", 0, true},
    {"abc", "___", 0, true},
    {"abc", "____", 0, false},
    {"abc", "_%_%_", 0, true},
    {"mississippi", "%iss%ppi", 0, true},
    {"mississippi", "%iss%ipp%", 0, true},
    {"mississippi", "m%s%s%s%s%", 0, true},
    {"mississippi", "m%s%s%s%s%s%", 0, false},
    // Escapes.
    {"10%", "10!%", '!', true},
    {"100", "10!%", '!', false},
    {"10% off", "10!%%", '!', true},
    {"a_c", "a!_c", '!', true},
    {"abc", "a!_c", '!', false},
    {"a!c", "a!!c", '!', true},
    {"abc", "a!bc", '!', true},  // an escaped ordinary character is itself
    {"abc", "abc!", '!', false},  // an escape at the very end matches nothing
    {"abc!", "abc!", '!', false},
    {"x%y%", "%!%", '!', true},
    {"x%y", "%!%", '!', false},
    {"a%", "a%%", '%', true},  // "%" as the escape: "%%" is a literal "%"
    {"ab", "a%%", '%', false},
    {"a", "a%%", '%', false},
    {"abc", "a\\%", 0, false},  // no escape: the backslash is an ordinary character
};

TEST(LikeMatchTest, ByteOrderCases) {
  for (const LikeCase& c : kLikeCases) {
    EXPECT_EQ(StrMatchesLike(kAnsiStandardLocaleId, c.text, c.pattern, c.escape), c.matches)
        << "'" << c.text << "' LIKE '" << c.pattern << "' ESCAPE '" << c.escape << "'";
  }
}

// Matches by trying every split, as the definition reads: the model the
// backtracking matcher must agree with.
bool ModelMatch(const std::string& text, size_t t, const std::string& pattern, size_t p) {
  if (p == pattern.size()) return t == text.size();
  if (pattern[p] == '%') {
    for (size_t k = t; k <= text.size(); ++k) {
      if (ModelMatch(text, k, pattern, p + 1)) return true;
    }
    return false;
  }
  if (t == text.size()) return false;
  if (pattern[p] == '_' || pattern[p] == text[t]) return ModelMatch(text, t + 1, pattern, p + 1);
  return false;
}

TEST(LikeMatchTest, AgreesWithExhaustiveModel) {
  const uint32_t seed = 1105;
  std::mt19937 random(seed);
  const char text_alphabet[] = "ab";
  const char pattern_alphabet[] = "ab%_";
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 8, ' ');
    for (char& c : text) c = text_alphabet[random() % 2];
    std::string pattern(random() % 7, ' ');
    for (char& c : pattern) c = pattern_alphabet[random() % 4];
    ASSERT_EQ(StrMatchesLike(kAnsiStandardLocaleId, text.c_str(), pattern.c_str(), 0),
              ModelMatch(text, 0, pattern, 0))
        << "seed " << seed << ": '" << text << "' LIKE '" << pattern << "'";
  }
}

TEST(LikeMatchTest, ManyWildcardsStayFast) {
  // A matcher that retries every split would need about 2^40 steps here.
  const std::string text(250, 'a');
  const std::string pattern = "%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%b";
  EXPECT_FALSE(StrMatchesLike(kAnsiStandardLocaleId, text.c_str(), pattern.c_str(), 0));
  EXPECT_FALSE(MatchesLikePattern(text, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", false, 0, true));
}

TEST(LikeMatchTest, ByteOrderCharacters) {
  const char* position = "\x82\xA0x";
  AdvanceCharacter(kAnsiStandardLocaleId, position);
  EXPECT_EQ(*position, '\xA0');
  const char* at_end = "";
  AdvanceCharacter(kAnsiStandardLocaleId, at_end);
  EXPECT_EQ(*at_end, '\0');
  EXPECT_EQ(CompareCharacter(kAnsiStandardLocaleId, "a", "b"), -1);
  EXPECT_EQ(CompareCharacter(kAnsiStandardLocaleId, "\xE9", "e"), 1);  // unsigned bytes
  EXPECT_EQ(CompareCharacter(kAnsiStandardLocaleId, "ax", "ay"), 0);  // one character only
}

// Japanese (code page 932): 0x82 0xA0 is one character, its second byte a
// letter of the single-byte range.
constexpr TLocaleId kJapanese = 0x0411;

TEST(LikeMatchTest, DoubleByteCharactersMoveAsOne) {
  if (!IsValidLocaleId(kJapanese)) GTEST_SKIP() << "no double-byte locale";
  const char* position = "\x82\xA0x";
  AdvanceCharacter(kJapanese, position);
  EXPECT_EQ(*position, 'x');
  const char* lone_lead = "\x82";  // never past the terminator
  AdvanceCharacter(kJapanese, lone_lead);
  EXPECT_EQ(*lone_lead, '\0');
  // "_" takes both bytes; under byte order it takes one and leaves a byte over.
  EXPECT_TRUE(StrMatchesLike(kJapanese, "\x82\xA0", "_", 0));
  EXPECT_FALSE(StrMatchesLike(kAnsiStandardLocaleId, "\x82\xA0", "_", 0));
  EXPECT_TRUE(StrMatchesLike(kJapanese, "a\x82\xA0z", "a_z", 0));
  // A second byte that looks like "_" is no wildcard inside a character.
  EXPECT_FALSE(StrMatchesLike(kJapanese, "\x82\xA0" "a", "\x82_" "a", 0));
  EXPECT_TRUE(StrMatchesLike(kAnsiStandardLocaleId, "\x82\xA0" "a", "\x82_" "a", 0));
}

TEST(LikeMatchTest, LocaleComparisonIgnoresDiacriticsButNotCase) {
  constexpr TLocaleId kEnglish = 0x0409;  // code page 1252
  if (!IsValidLocaleId(kEnglish)) GTEST_SKIP() << "no English locale";
  EXPECT_TRUE(StrMatchesLike(kEnglish, "caf\xE9", "cafe", 0));
  EXPECT_TRUE(StrMatchesLike(kEnglish, "r\xE9sum\xE9", "resum_", 0));
  EXPECT_FALSE(StrMatchesLike(kEnglish, "Cafe", "cafe", 0));
  EXPECT_FALSE(StrMatchesLike(kAnsiStandardLocaleId, "caf\xE9", "cafe", 0));
  EXPECT_EQ(CompareCharacter(kEnglish, "\xE9", "e"), 0);
}

struct NameCase {
  const char* text;
  const char* pattern;
  bool sql_mode;
  char escape;
  bool case_sensitive;
  bool matches;
};

TEST(LikeMatchTest, NameWildcards) {
  const NameCase cases[] = {
      {"orders.dat", "*", false, 0, false, true},
      {"", "*", false, 0, false, true},
      {"", "**", false, 0, false, true},
      {"", "", false, 0, false, true},
      {"", "a", false, 0, false, false},
      {"a", "", false, 0, false, false},
      {"orders.dat", "*.dat", false, 0, false, true},
      {"orders.DAT", "*.dat", false, 0, false, true},
      {"orders.DAT", "*.dat", false, 0, true, false},
      {"orders.dat", "ord*", false, 0, false, true},
      {"orders.dat", "*rd*s*", false, 0, false, true},
      {"orders.idx", "*.dat", false, 0, false, false},
      {"o_x", "o_x", false, 0, true, true},   // "_" is no wildcard in file mode
      {"oax", "o_x", false, 0, true, false},
      {"oax", "o?x", false, 0, true, false},  // nor is "?"
      {"orders", "%", true, 0, false, true},
      {"", "%", true, 0, false, true},
      {"", "_", true, 0, false, false},
      {"orders", "ord%", true, 0, false, true},
      {"orders", "o_ders", true, 0, false, true},
      {"orders", "*", true, 0, false, false},  // "*" is literal in SQL mode
      {"192.168.1.17", "192.168.%", true, 0, false, true},
      {"192.168.1.17", "192.168._.1_", true, 0, false, true},
      {"10.0.0.1", "192.168.%", true, 0, false, false},
      {"a%b", "a\\%b", true, '\\', false, true},
      {"axb", "a\\%b", true, '\\', false, false},
      {"a*b", "a\\*b", false, '\\', false, true},
      {"axb", "a\\*b", false, '\\', false, false},
      {"A%", "a%%", true, 0, false, true},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(MatchesLikePattern(c.text, c.pattern, c.sql_mode, c.escape, c.case_sensitive),
              c.matches)
        << "'" << c.text << "' against '" << c.pattern << "' sql " << c.sql_mode << " escape '"
        << c.escape << "' case " << c.case_sensitive;
  }
}

// Server address rules and user entries take both any-run wildcards, "_" for
// one character, no escape, and fold letter case.
TEST(MatchesServerPatternTest, BothAnyRunWildcardsNoEscapeCaseFolded) {
  struct ServerCase {
    const char* text;
    const char* pattern;
    bool matches;
  };
  const ServerCase cases[] = {
      {"10.1.2.3", "*", true},
      {"10.1.2.3", "%", true},
      {"", "*", true},
      {"192.168.1.17", "192.168.*", true},
      {"192.168.1.17", "192.168.%", true},
      {"192.168.1.17", "192.%.*.17", true},
      {"192.168.1.17", "192.168._.1_", true},
      {"192.168.1.17", "192.168._.1", false},
      {"10.0.0.1", "192.168.*", false},
      {"Alice", "alice", true},
      {"alice", "AL*", true},
      {"bob", "al%", false},
      {"a\\b", "a\\b", true},  // a backslash is an ordinary character
      {"a\\x", "a\\_", true},
      {"a*b", "a*b", true},
      {"axxb", "a*b", true},
      {"ab", "a_b", false},
  };
  for (const ServerCase& c : cases) {
    EXPECT_EQ(MatchesServerPattern(c.text, c.pattern), c.matches)
        << "'" << c.text << "' against '" << c.pattern << "'";
  }
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// A word searched for ("%word%") under a single-byte locale is found exactly
// where every character of it compares equal, one by one, under the locale:
// case counts, diacritics are ignored, and the Persian collation takes kaf
// and keheh as one letter.
TEST(LikeMatchTest, WordSearchUnderASingleByteLocaleAgreesWithCharacterCompares) {
  constexpr TLocaleId kPersian = 0x0429;
  if (!IsValidLocaleId(kPersian)) GTEST_SKIP() << "no Persian locale";
  const uint32_t seed = 1213;
  std::mt19937 random(seed);
  // alef, kaf, keheh, yeh, fatha, kasra, "a", "A", "e", "\xE9" (e acute)
  const char alphabet[] = "\xC7\xDF\x98\xED\xF3\xF6\x61\x41\x65\xE9";
  const size_t letters = sizeof alphabet - 1;
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 9, ' ');
    for (char& c : text) c = alphabet[random() % letters];
    std::string word(1 + random() % 3, ' ');
    for (char& c : word) c = alphabet[random() % letters];
    bool model = false;
    for (size_t start = 0; start + word.size() <= text.size() && !model; ++start) {
      bool all = true;
      for (size_t at = 0; at < word.size() && all; ++at)
        all = CompareStringsLocale(kPersian, std::string_view(&text[start + at], 1), std::string_view(&word[at], 1),
                                   false) == 0;
      model = all;
    }
    ASSERT_EQ(StrMatchesLike(kPersian, text.c_str(), ("%" + word + "%").c_str(), 0), model)
        << "seed " << seed << " round " << round;
  }
  EXPECT_TRUE(StrMatchesLike(kPersian, "x\xDF\xC7y", "%\xDF\xC7%", 0));
  EXPECT_TRUE(StrMatchesLike(kPersian, "x\x98\xC7y", "%\xDF\xC7%", 0));
  EXPECT_FALSE(StrMatchesLike(kPersian, "x\xC7\xDFy", "%\xDF\xC7%", 0));
  EXPECT_FALSE(StrMatchesLike(kPersian, "xay", "%A%", 0));
  EXPECT_TRUE(StrMatchesLike(kPersian, "x\xE9y", "%e%", 0));
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// The locales the agreement tests below run under: the byte order, then
// the Persian, English and Japanese ones this system has.
std::vector<TLocaleId> LocalesUnderTest() {
  std::vector<TLocaleId> locales = {kAnsiStandardLocaleId};
  for (const TLocaleId locale : {TLocaleId{0x0429}, TLocaleId{0x0409}, TLocaleId{0x0411}})
    if (IsValidLocaleId(locale)) locales.push_back(locale);
  return locales;
}

// length characters drawn from the first count of alphabet.
std::string RandomLetters(std::mt19937& random, const char* alphabet, size_t count, size_t length) {
  std::string letters(length, ' ');
  for (char& c : letters) c = alphabet[random() % count];
  return letters;
}

// Under each locale, 4000 patterns from make_pattern(random, round), which
// also sets the escape, each tried on 8 texts from make_text(random,
// pattern, text_round): the pattern taken apart once must answer as the
// matcher does.
template <typename MakePattern, typename MakeText>
void ExpectAgreementWithTheMatcher(uint32_t seed, MakePattern make_pattern, MakeText make_text) {
  std::mt19937 random(seed);
  for (const TLocaleId locale : LocalesUnderTest()) {
    for (int round = 0; round < 4000; ++round) {
      char escape = '\0';
      const std::string pattern = make_pattern(random, round, escape);
      const TLikePattern compiled(locale, pattern, escape);
      for (int text_round = 0; text_round < 8; ++text_round) {
        const std::string text = make_text(random, pattern, text_round);
        ASSERT_EQ(compiled.Matches(text), StrMatchesLike(locale, text, pattern, escape))
            << "seed " << seed << " locale " << locale << " pattern " << pattern << " text " << text;
      }
    }
  }
}

// A pattern taken apart once answers as the matcher does on every text:
// under the byte order, a single-byte locale (a word of letters alone in
// their collation class, and one with kaf and keheh, diacritics or e and e
// acute that share one) and a double-byte one; inner words and every other
// form, with and without an escape.
TEST(LikeMatchTest, PatternTakenApartOnceAgreesWithTheMatcher) {
  // alef, kaf, keheh, yeh, fatha, "a", "A", "e", e acute, wildcards, escape
  static const char alphabet[] = "\xC7\xDF\x98\xED\xF3\x61\x41\x65\xE9%_!";
  const size_t letters = sizeof alphabet - 1;
  ExpectAgreementWithTheMatcher(
      1214,
      [&](std::mt19937& random, int round, char& escape) {
        const std::string word = RandomLetters(random, alphabet, letters, random() % 4);
        escape = round % 3 == 0 ? '!' : '\0';
        // Half of the patterns are inner words, the form searched for.
        return round % 2 == 0 ? "%" + word + "%" : word;
      },
      [&](std::mt19937& random, const std::string&, int) {
        return RandomLetters(random, alphabet, letters - 3, random() % 10);
      });
}

// "word%" taken apart once answers as the matcher does: under the byte order,
// a single-byte locale whose letters share collation classes and one whose
// do not, and a double-byte one; trailing runs of several wildcards, words
// holding a wildcard or the escape, texts shorter than the word.
TEST(LikeMatchTest, PrefixPatternTakenApartOnceAgreesWithTheMatcher) {
  // alef, kaf, keheh, fatha, "a", "A", "e", e acute, wildcards, escape
  static const char alphabet[] = "\xC7\xDF\x98\xF3\x61\x41\x65\xE9%_!";
  const size_t letters = sizeof alphabet - 1;
  ExpectAgreementWithTheMatcher(
      3317,
      [&](std::mt19937& random, int round, char& escape) {
        std::string pattern = RandomLetters(random, alphabet, letters, 1 + random() % 4);
        pattern.append(1 + random() % 2, '%');
        escape = round % 3 == 0 ? '!' : '\0';
        return pattern;
      },
      [&](std::mt19937& random, const std::string& pattern, int text_round) {
        std::string text = RandomLetters(random, alphabet, letters - 3, random() % 7);
        // Texts that begin with the pattern's letters, so that matches occur.
        if (text_round % 2 == 0) text.insert(0, pattern.substr(0, pattern.find_first_of("%_!")));
        return text;
      });
  const TLikePattern prefix(kAnsiStandardLocaleId, "ab%", '\0');
  EXPECT_TRUE(prefix.Matches("ab"));
  EXPECT_TRUE(prefix.Matches("abc"));
  EXPECT_FALSE(prefix.Matches("a"));
  EXPECT_FALSE(prefix.Matches("Abc"));
  EXPECT_FALSE(prefix.Matches("xab"));
}

}  // namespace
}  // namespace vorlek
