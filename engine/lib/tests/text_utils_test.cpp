/*
 * Checks free helpers used across the engine: 32-bit flag sets, sets of byte characters, delimited
 * text, keyword and data-type texts, std::string and zero-terminated string functions, lexer
 * character classes, byte runs, the byte scrambler, small numeric helpers and FreeMemAndNil. Each
 * test feeds fixed inputs, mostly from case tables, and compares exact results, including empty,
 * negative and out-of-range arguments. One test scrambles seeded random data twice to show the
 * second pass restores it.
 */
#include "engine/lib/text_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vorlek {
namespace {

TEST(TextUtilsTest, BitSets) {
  uint32_t set = 0;
  SetBitValue(set, 0, true);
  SetBitValue(set, 31, true);
  SetBitValue(set, 5, true);
  SetBitValue(set, 5, false);
  // Bits 0 and 31 stay set and bit 5 is set then cleared, giving 0x80000001.
  EXPECT_EQ(set, 0x80000001u);
  EXPECT_TRUE(IsBitSet(set, 31));
  EXPECT_FALSE(IsBitSet(set, 5));
  // Bits outside the set neither read as set nor change it.
  SetBitValue(set, 32, true);
  SetBitValue(set, -1, true);
  EXPECT_EQ(set, 0x80000001u);
  EXPECT_FALSE(IsBitSet(0xFFFFFFFFu, 32));
  EXPECT_FALSE(IsBitSet(0xFFFFFFFFu, -1));
}

TEST(TextUtilsTest, CharSetsRoundTripInByteOrder) {
  // The six characters hold "a" twice, so there are five distinct ones. They come back in
  // ascending byte order, with byte 0xE9 read as unsigned and so placed last.
  const TCharSet set = StringToCharSet("zaa.\xE9 ");
  EXPECT_EQ(set.count(), 5u);
  EXPECT_EQ(CharSetToString(set), " .az\xE9");
  TCharSet full;
  full.set();
  const std::string all = CharSetToString(full);
  // A full set gives all 256 bytes from 0 to 255 and converts back to the same set.
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(all.front(), '\0');
  EXPECT_EQ(static_cast<unsigned char>(all.back()), 255);
  EXPECT_EQ(StringToCharSet(all), full);
}

TEST(TextUtilsTest, DelimitedText) {
  std::string text = "ab,cd,";
  std::string token;
  // The token is the text before the first delimiter. The text keeps what follows the delimiter,
  // and with no delimiter the whole text moves into the token.
  ExtractDelimitedToken(text, ',', token);
  EXPECT_EQ(token, "ab");
  EXPECT_EQ(text, "cd,");
  text = "plain";
  ExtractDelimitedToken(text, ',', token);
  EXPECT_EQ(token, "plain");
  EXPECT_EQ(text, "");

  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } const cases[] = {
      {"the a an", {"the", "a", "an"}},
      {"", {}},
      {"a  b", {"a", "", "b"}},
      {" a", {"", "a"}},
      {"a ", {"a"}},
  };
  for (const Case& c : cases) {
    // The list starts with "kept" to show DelimitedTextToList appends rather than replacing. The
    // cases show that doubled or leading delimiters give empty tokens, while a trailing one adds
    // none.
    std::vector<std::string> list = {"kept"};
    DelimitedTextToList(c.text, ' ', list);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(list, expected) << "'" << c.text << "'";
  }
}

TEST(TextUtilsTest, KeywordTexts) {
  EXPECT_EQ(OptimizationLevelText(0), "UN-OPTIMIZED");
  EXPECT_EQ(OptimizationLevelText(1), "PARTIALLY-OPTIMIZED");
  EXPECT_EQ(OptimizationLevelText(2), "OPTIMIZED");
  // Codes outside the known range give an empty text, as 3 and -1 do here.
  EXPECT_EQ(OptimizationLevelText(3), "");
  EXPECT_EQ(JoinKindText(0), "CARTESIAN JOIN");
  EXPECT_EQ(JoinKindText(2), "LEFT OUTER JOIN");
  EXPECT_EQ(JoinKindText(-1), "");
  // Operation codes 0 and 7 have no text, and 1 to 6 name the six set operations.
  const char* const operations[] = {"", "UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL",
                                    "EXCEPT", "EXCEPT ALL", ""};
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(SetOperationText(i), operations[i]) << i;
}

TEST(TextUtilsTest, DataTypeDeclarationTexts) {
  struct Case {
    uint8_t type, subtype;
    int32_t size, scale;
    const char* text;
  } const cases[] = {
      {1, 0, 41, 0, "VARCHAR(40)"},   {1, 31, 11, 0, "CHAR(10)"},   {1, 32, 21, 0, "WIDECHAR(20)"},
      {1, 50, 39, 0, "GUID"},         {1, 7, 3, 0, "VARCHAR(2)"},  {2, 0, 4, 0, "DATE"},
      {3, 0, 8, 0, "BLOB"},           {3, 22, 8, 0, "MEMO"},       {3, 26, 8, 0, "GRAPHIC"},
      {4, 0, 2, 0, "BOOLEAN"},        {5, 0, 2, 0, "SMALLINT"},    {6, 0, 4, 0, "INTEGER"},
      {6, 29, 4, 0, "AUTOINC"},       {7, 0, 8, 0, "FLOAT"},       {7, 21, 8, 0, "MONEY"},
      {8, 0, 34, 2, "DECIMAL(0,2)"},  {9, 0, 16, 0, "BYTES(16)"},  {10, 0, 4, 0, "TIME"},
      {11, 0, 8, 0, "TIMESTAMP"},     {12, 0, 2, 0, "WORD"},       {15, 0, 300, 0, "VARBYTES(300)"},
      {18, 0, 8, 0, "LARGEINT"},      {13, 0, 8, 0, ""},           {0, 0, 0, 0, ""},
  };
  // For the character types the text shows the size minus one: 41 gives VARCHAR(40), 11 gives
  // CHAR(10) and 3 gives VARCHAR(2). Fixed types ignore the size, and type 13 or 0 gives an empty
  // text.
  for (const Case& c : cases) {
    EXPECT_EQ(DataTypeDeclarationText(c.type, c.subtype, c.size, c.scale), c.text)
        << int{c.type} << "/" << int{c.subtype};
  }
}

TEST(TextUtilsTest, StringFunctions) {
  EXPECT_EQ(RepeatString("-=", 3), "-=-=-=");
  EXPECT_EQ(RepeatString("x", 0), "");
  // A count of zero or below repeats nothing.
  EXPECT_EQ(RepeatString("x", -4), "");
  EXPECT_EQ(LeftStr("abcdef", 2), "ab");
  EXPECT_EQ(LeftStr("abc", 9), "abc");
  EXPECT_EQ(LeftStr("abc", -1), "");
  EXPECT_EQ(RightStr("abcdef", 2), "ef");
  EXPECT_EQ(RightStr("abc", 9), "abc");
  // MidStr counts from 1, so (2, 3) gives "bcd". A start of 0 acts like 1, and a start past the
  // end gives an empty result.
  EXPECT_EQ(MidStr("abcdef", 2, 3), "bcd");
  EXPECT_EQ(MidStr("abcdef", 5, 9), "ef");
  EXPECT_EQ(MidStr("abcdef", 0, 2), "ab");
  EXPECT_EQ(MidStr("abcdef", 7, 2), "");
  EXPECT_EQ(PadLeft("42", 5, '0'), "00042");
  EXPECT_EQ(PadLeft("123456", 5, '0'), "123456");
  // LastPos gives the 1-based start of the last match, 5 here, and 0 when there is no match or the
  // searched text is empty.
  EXPECT_EQ(LastPos("ab", "xabyab"), 5);
  EXPECT_EQ(LastPos("ab", "xyz"), 0);
  EXPECT_EQ(LastPos("", "xyz"), 0);
  EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\r"), "abc");
  EXPECT_EQ(UndoubleQuotes("say \"\"hi\"\" it''s", '"'), "say \"hi\" it''s");
  EXPECT_EQ(UndoubleQuotes("say \"\"hi\"\" it''s", '\''), "say \"\"hi\"\" it's");
  // A quote of 0 undoubles both kinds of quote.
  EXPECT_EQ(UndoubleQuotes("say \"\"hi\"\" it''s", 0), "say \"hi\" it's");
  EXPECT_EQ(UndoubleQuotes("''''", '\''), "''");
  // Each doubled pair becomes one quote and an unpaired quote stays, so three quotes become two.
  EXPECT_EQ(UndoubleQuotes("'''", '\''), "''");
  EXPECT_EQ(TrimBlanks(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimLeadingBlanks("  a "), "a ");
  EXPECT_EQ(TrimTrailingBlanks("  a "), "  a");
}

TEST(TextUtilsTest, StringListsUnderLocaleZero) {
  const std::vector<std::string> a = {"Alpha", "beta"};
  const std::vector<std::string> b = {"ALPHA", "Beta"};
  const std::vector<std::string> c = {"ALPHA", "Bet"};
  const std::vector<std::string> d = {"ALPHA"};
  // Two null lists are equal and one null list never matches. Under locale 0 case is ignored, but
  // a different item or count makes the lists differ.
  EXPECT_TRUE(SameStringListsLocale(nullptr, nullptr, 0));
  EXPECT_FALSE(SameStringListsLocale(&a, nullptr, 0));
  EXPECT_FALSE(SameStringListsLocale(nullptr, &a, 0));
  EXPECT_TRUE(SameStringListsLocale(&a, &b, 0));
  EXPECT_FALSE(SameStringListsLocale(&a, &c, 0));
  EXPECT_FALSE(SameStringListsLocale(&a, &d, 0));

  std::vector<int*> source;
  source.reserve(10);
  int values[2] = {1, 2};
  source.push_back(&values[0]);
  source.push_back(&values[1]);
  std::vector<int*> dest = {nullptr, nullptr, nullptr};
  CopyListItems(dest, source);
  EXPECT_EQ(dest, source);
  // After copying, dest holds the source's items and a capacity of at least the 10 reserved for
  // the source.
  EXPECT_GE(dest.capacity(), 10u);
}

TEST(TextUtilsTest, ZeroTerminatedTrims) {
  struct Case {
    const char* text;
    char c;
    const char* both;
    const char* leading;
    const char* trailing;
  } const cases[] = {
      {"xxabcxx", 'x', "abc", "abcxx", "xxabc"},
      {"xxxx", 'x', "", "", ""},
      {"", 'x', "", "", ""},
      {"abc", 'x', "abc", "abc", "abc"},
      {"  a b  ", ' ', "a b", "a b  ", "  a b"},
      {"abc", '\0', "abc", "abc", "abc"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    std::strcpy(buffer, c.text);
    // Trimming with '\0' leaves the text as it was.
    StrTrimChar(buffer, c.c);
    EXPECT_STREQ(buffer, c.both) << c.text;
    std::strcpy(buffer, c.text);
    StrTrimLeadingChar(buffer, c.c);
    EXPECT_STREQ(buffer, c.leading) << c.text;
    std::strcpy(buffer, c.text);
    StrTrimTrailingChar(buffer, c.c);
    EXPECT_STREQ(buffer, c.trailing) << c.text;
  }
}

TEST(TextUtilsTest, ZeroTerminatedStringFunctions) {
  char dest[64];
  StrLeft("abcdef", 3, dest);
  EXPECT_STREQ(dest, "abc");
  StrLeft("abc", 10, dest);
  EXPECT_STREQ(dest, "abc");
  StrLeft("abc", -2, dest);
  EXPECT_STREQ(dest, "");
  StrRight("abcdef", 3, dest);
  EXPECT_STREQ(dest, "def");
  StrRight("abc", 10, dest);
  EXPECT_STREQ(dest, "abc");
  // Unlike RepeatString, a count of zero or below leaves one copy, "ab", in dest.
  StrRepeat("ab", 3, dest);
  EXPECT_STREQ(dest, "ababab");
  StrRepeat("ab", 0, dest);
  EXPECT_STREQ(dest, "ab");
  StrRepeat("ab", -5, dest);
  EXPECT_STREQ(dest, "ab");

  // StrPosition gives the 1-based start of the first match, 3 here, and 0 when there is none or
  // either text is empty.
  EXPECT_EQ(StrPosition("cd", "abcdcd"), 3);
  EXPECT_EQ(StrPosition("x", "abc"), 0);
  EXPECT_EQ(StrPosition("", "abc"), 0);
  EXPECT_EQ(StrPosition("a", ""), 0);
  // Matches do not overlap, so "aa" occurs twice in "aaaa" and once in "aaa".
  EXPECT_EQ(StrOccurs("aa", "aaaa"), 2);
  EXPECT_EQ(StrOccurs("aa", "aaa"), 1);
  EXPECT_EQ(StrOccurs("b", "abcb"), 2);
  EXPECT_EQ(StrOccurs("", "abc"), 0);  // an empty text never moves the scan on

  struct Case {
    const char* text;
    const char* old_text;
    const char* new_text;
    const char* result;
  } const cases[] = {
      {"a-b-c", "-", "--", "a--b--c"},   {"aaaa", "aa", "b", "bb"},  {"abc", "abc", "", ""},
      {"abcabc", "bc", "BC", "aBCaBC"}, {"abc", "x", "y", "abc"},   {"abc", "b", "b", "abc"},
      {"abc", "", "zz", "abc"},          {"", "a", "b", ""},
  };
  for (const Case& c : cases) {
    // Replacement runs left to right over non-overlapping matches and does not rescan inserted
    // text: "-" to "--" gives "a--b--c", and "aa" to "b" in "aaaa" gives "bb". An empty old text
    // leaves the text unchanged.
    StrReplace(c.text, c.old_text, c.new_text, dest);
    EXPECT_STREQ(dest, c.result) << c.text << " " << c.old_text << " " << c.new_text;
    // StrReplaceLength must predict the exact length StrReplace writes.
    EXPECT_EQ(StrReplaceLength(c.text, c.old_text, c.new_text), std::strlen(c.result)) << c.text;
  }
}

TEST(TextUtilsTest, LexerCharacterClasses) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool letter = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    const bool digit = byte >= '0' && byte <= '9';
    // Bytes 128 to 254 also start identifiers, but 255 does not.
    EXPECT_EQ(IsIdentStartChar(c), letter || byte == '_' || (byte >= 128 && byte <= 254)) << byte;
    EXPECT_EQ(IsDigitChar(c), digit) << byte;
    EXPECT_EQ(IsIdentChar(c), IsIdentStartChar(c) || digit) << byte;
    // Only bytes 33, 36 and 64 count as identifier symbols.
    EXPECT_EQ(IsIdentSymbolChar(c), byte == 33 || byte == 36 || byte == 64) << byte;
    const std::string operators = "*+,-./:;<=>\\`";
    EXPECT_EQ(IsOperatorChar(c), byte != 0 && operators.find(c) != std::string::npos) << byte;
  }
}

TEST(TextUtilsTest, ByteRuns) {
  std::array<uint8_t, 300> a{};
  std::array<uint8_t, 300> b{};
  // The count stops at 254 even when all 300 bytes match. A difference at byte 7 gives 7.
  EXPECT_EQ(CountEqualBytes(a.data(), b.data(), 300), 254u);
  EXPECT_EQ(CountEqualBytes(a.data(), b.data(), 10), 10u);
  EXPECT_EQ(CountEqualBytes(a.data(), b.data(), 0), 0u);
  b[7] = 1;
  EXPECT_EQ(CountEqualBytes(a.data(), b.data(), 300), 7u);

  // CountTrailingZeroBytes also stops at 254. For b, its 8th byte is the 1 written at index 7, so
  // there are no trailing zeros.
  EXPECT_EQ(CountTrailingZeroBytes(a.data(), 300), 254u);
  EXPECT_EQ(CountTrailingZeroBytes(b.data(), 10), 2u);  // bytes 8 and 9
  EXPECT_EQ(CountTrailingZeroBytes(b.data(), 8), 0u);
  EXPECT_EQ(CountTrailingZeroBytes(b.data(), 0), 0u);

  std::array<uint8_t, 260> c;
  c.fill(0xAA);
  // Zeroing 255 bytes clears indexes 0 to 254 and leaves index 255 as it was. A length of 0
  // touches nothing.
  ZeroBytes(c.data(), 255);
  EXPECT_EQ(c[254], 0);
  EXPECT_EQ(c[255], 0xAA);
  ZeroBytes(c.data() + 255, 0);
  EXPECT_EQ(c[255], 0xAA);
}

TEST(TextUtilsTest, ScrambleBytesExactBytes) {
  // Byte i is combined with (high - i) xor (low + i), both modulo 256.
  std::array<uint8_t, 4> data = {0x00, 0x00, 0xFF, 0x10};
  ScrambleBytes(data.data(), data.size(), 0x12, 0xFE);
  // Index 3 uses 0x12 - 3 = 0x0F and 0xFE + 3 = 0x101, which wraps to 0x01. Index 2 uses 0x10 and
  // 0x100, which wraps to 0x00.
  const std::array<uint8_t, 4> expected = {
      0x00 ^ 0x12 ^ 0xFE,
      0x00 ^ 0x11 ^ 0xFF,
      0xFF ^ 0x10 ^ 0x00,
      0x10 ^ 0x0F ^ 0x01,
  };
  EXPECT_EQ(data, expected);
  std::array<uint8_t, 2> same_seed = {0, 0};
  // The one-word form must give the same first two bytes as the high 0x12 and low 0xFE pair.
  ScrambleBytes(same_seed.data(), same_seed.size(), uint16_t{0x12FE});
  EXPECT_EQ(same_seed[0], expected[0]);
  EXPECT_EQ(same_seed[1], expected[1]);
}

TEST(TextUtilsTest, ScrambleBytesTwiceRestores) {
  const uint32_t seed = 20240701;
  std::mt19937 random(seed);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> original(random() % 1000);
    for (uint8_t& byte : original) byte = static_cast<uint8_t>(random());
    const auto seed_word = static_cast<uint16_t>(random());
    std::vector<uint8_t> data = original;
    ScrambleBytes(data.data(), data.size(), seed_word);
    // Only data over 600 bytes is required to change after one pass.
    if (original.size() > 600) {
      EXPECT_NE(data, original) << "seed " << seed;
    }
    ScrambleBytes(data.data(), data.size(), seed_word);
    // A second pass with the same seed must give back the original bytes exactly.
    ASSERT_EQ(data, original) << "seed " << seed << " round " << round;
  }
}

TEST(TextUtilsTest, NumbersAndCounters) {
  struct Case {
    int32_t n, next;
  } const cases[] = {
      {0, 1}, {1, 2}, {2147483646, 2147483647}, {2147483647, 1}, {-1, 1},
      {std::numeric_limits<int32_t>::min(), 1},
  };
  // IncWrapped adds one but returns 1 for the largest int32_t and for any negative input,
  // including the smallest.
  for (const Case& c : cases) EXPECT_EQ(IncWrapped(c.n), c.next) << c.n;

  EXPECT_EQ(SignOf(int64_t{-7}), -1);
  EXPECT_EQ(SignOf(int64_t{0}), 0);
  EXPECT_EQ(SignOf(std::numeric_limits<int64_t>::max()), 1);
  EXPECT_EQ(SignOf(-0.5), -1);
  EXPECT_EQ(NormalizeBoolean(0), 0);
  EXPECT_EQ(NormalizeBoolean(1), 1);
  // Any nonzero value becomes 1.
  EXPECT_EQ(NormalizeBoolean(0xFFFF), 1);
  EXPECT_EQ(MaxInt32(-3, 2), 2);
  EXPECT_EQ(MinInt64(-3, 2), -3);
  EXPECT_EQ(MaxWord(65535, 1), 65535);
  EXPECT_EQ(MinSmallInt(-32768, 5), -32768);
  EXPECT_EQ(MaxByte(7, 200), 200);
  EXPECT_EQ(MinFloat(1.5, -2.5), -2.5);
  // 1 << 40 is 1099511627776, which a double holds exactly.
  EXPECT_EQ(MaxInt64AsFloat(1, 1LL << 40), 1099511627776.0);
}

TEST(TextUtilsTest, FreeMemAndNil) {
  auto* block = static_cast<uint8_t*>(std::malloc(16));
  // The block is freed and the pointer set to null. A second call with null has nothing to free.
  FreeMemAndNil(block);
  EXPECT_EQ(block, nullptr);
  FreeMemAndNil(block);  // nothing to free
  EXPECT_EQ(block, nullptr);
}

}  // namespace
}  // namespace vorlek
