#include "engine/lib/locale_services.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/uloc.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorlek {
namespace {

constexpr TLocaleId kEnglishUS = 0x0409;
constexpr TLocaleId kPersian = 0x0429;  // 1065, code page 1256
constexpr TLocaleId kTurkish = 0x041F;
constexpr TLocaleId kGerman = 0x0407;
constexpr TLocaleId kGermanPhoneBook = 0x10407;
constexpr TLocaleId kSpanishTraditional = 0x040A;
constexpr TLocaleId kSpanishInternational = 0x0C0A;
constexpr TLocaleId kJapanese = 0x0411;
constexpr TLocaleId kChineseSimplified = 0x0804;
constexpr TLocaleId kKorean = 0x0412;
constexpr TLocaleId kChineseTraditional = 0x0404;

std::string Upper(TLocaleId locale_id, std::string text) {
  UpperCaseLocale(locale_id, text);
  return text;
}

std::string Lower(TLocaleId locale_id, std::string text) {
  LowerCaseLocale(locale_id, text);
  return text;
}

// --- Threads ---------------------------------------------------------------

// Several threads meet a locale together and share its collators and tables.
// Declared first so that, in a whole run, the locale is met here for the
// first time and its tables are built while the threads race for them.
TEST(LocaleServicesThreads, ConcurrentFirstUseAgrees) {
  constexpr TLocaleId kLithuanian = 0x0427;
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 200; ++round) {
        if (CompareStringsLocale(kLithuanian, "a", "B", false) != -1) ++failures[t];
        if (CompareStringsLocale(kLithuanian, "ab", "AB", true) != 0) ++failures[t];
        if (Upper(kLithuanian, "\xE8") != "\xC8") ++failures[t];  // c-caron in cp1257
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// --- CompareBytes ----------------------------------------------------------

TEST(LocaleServicesCompareBytes, UnsignedOrderAndDescending) {
  struct TCase {
    std::string a, b;
    size_t count;
    int ascending;
  };
  const TCase cases[] = {
      {"\x80", "\x7F", 1, 1},           // unsigned: 0x80 is above 0x7F
      {"\x7F", "\x80", 1, -1},          //
      {"\xFF\x00", "\xFF\x01", 2, -1},  // first byte equal, second decides
      {"abcX", "abcY", 3, 0},           // difference beyond count
      {"abc", "abd", 0, 0},             // nothing to compare
      {"same", "same", 4, 0},           //
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(CompareBytes(c.a.data(), c.b.data(), c.count, false), c.ascending);
    EXPECT_EQ(CompareBytes(c.a.data(), c.b.data(), c.count, true), -c.ascending);
  }
}

TEST(LocaleServicesCompareBytes, NullFirstOperandGivesOne) {
  const uint8_t byte = 0;
  EXPECT_EQ(CompareBytes(nullptr, &byte, 1, false), 1);
  EXPECT_EQ(CompareBytes(nullptr, &byte, 0, true), 1);
  EXPECT_EQ(CompareBytes(&byte, nullptr, 1, false), -1);
}

TEST(LocaleServicesCompareBytes, CountsOf64KiBAndMoreCompareFully) {
  for (const size_t size : {size_t{65536}, size_t{65537}, size_t{200000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> a(size, 0x41);
    std::vector<uint8_t> b(size, 0x41);
    EXPECT_EQ(CompareBytes(a.data(), b.data(), size, false), 0);
    b.back() = 0x42;  // differs only in the very last byte
    EXPECT_EQ(CompareBytes(a.data(), b.data(), size, false), -1);
    EXPECT_EQ(CompareBytes(a.data(), b.data(), size, true), 1);
    EXPECT_EQ(CompareBytes(a.data(), b.data(), size - 1, false), 0);
  }
}

// --- CompareNames ----------------------------------------------------------

TEST(LocaleServicesCompareNames, AsciiCaseFoldsAndHighBytesDoNot) {
  struct TCase {
    std::string_view a, b;
    int expected;
  };
  const TCase cases[] = {
      {"Customers", "CUSTOMERS", 0},
      {"customers", "CUSTOMERt", -1},
      {"Orders", "Order", 1},                   // a longer name sorts after its prefix
      {"", "a", -1},
      {"abc_1", "ABC_1", 0},
      {"\xE9t\xE9", "\xC9T\xC9", 1},            // cp1252 e-acute is not folded to E-acute
      {"\xC8\xC7\xC8\xC7", "\xC8\xC7\xC8\xC7", 0},  // cp1256 letters compare as bytes
      {"\xE4", "\xC4", 1},                      // cp1256 0xE4 and 0xC4 are unrelated letters
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(CompareNames(c.a, c.b), c.expected);
    EXPECT_EQ(CompareNames(c.b, c.a), -c.expected);
  }
}

// --- The locale table ------------------------------------------------------

TEST(LocaleServicesTable, StandardEntryFirstThenSortedByName) {
  const auto locales = SupportedLocales();
  ASSERT_GE(locales.size(), 60u);
  EXPECT_EQ(locales[0].locale_id, 0u);
  EXPECT_EQ(locales[0].name, "ANSI Standard");
  EXPECT_EQ(locales[0].abbreviation, "ANSI");
  EXPECT_EQ(locales[0].code_page, 0);
  for (size_t index = 2; index < locales.size(); ++index) {
    EXPECT_LT(CompareStringsLocale(kEnglishUS, locales[index - 1].name, locales[index].name, false), 0)
        << locales[index - 1].name << " / " << locales[index].name;
  }
}

TEST(LocaleServicesTable, IdsNamesAndAbbreviationsAreUnique) {
  std::set<TLocaleId> ids;
  std::set<std::string> names, abbreviations;
  for (const TLocaleInfo& info : SupportedLocales()) {
    EXPECT_TRUE(ids.insert(info.locale_id).second) << info.name;
    std::string name(info.name), abbreviation(info.abbreviation);
    UpperCaseLocale(0, name);
    UpperCaseLocale(0, abbreviation);
    EXPECT_TRUE(names.insert(name).second) << info.name;
    EXPECT_TRUE(abbreviations.insert(abbreviation).second) << info.name;
    for (const char c : info.name) EXPECT_LT(static_cast<uint8_t>(c), 128) << info.name;
  }
}

TEST(LocaleServicesTable, IcuLocaleIsTheOneOfTheWindowsId) {
  for (const TLocaleInfo& info : SupportedLocales()) {
    if (info.locale_id == 0) continue;
    char icu[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_getLocaleForLCID(info.locale_id, icu, sizeof icu, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << info.name;
    EXPECT_EQ(info.icu_locale, icu) << info.name;
  }
}

// Every locale really collates (case-sensitively "a" sorts before "B", which
// byte order puts the other way round) and really maps case.
TEST(LocaleServicesTable, EveryLocaleCollatesAndMapsCase) {
  const std::set<uint16_t> ansi_code_pages = {874,  932,  936,  949,  950,  1250, 1251,
                                              1252, 1253, 1254, 1255, 1256, 1257, 1258};
  for (const TLocaleInfo& info : SupportedLocales()) {
    if (info.locale_id == 0) continue;
    SCOPED_TRACE(info.name);
    EXPECT_EQ(ansi_code_pages.count(info.code_page), 1u);
    EXPECT_EQ(CompareStringsLocale(info.locale_id, "a", "B", false), -1);
    EXPECT_EQ(Upper(info.locale_id, "abc xyz"), "ABC XYZ");
    EXPECT_EQ(Lower(info.locale_id, "ABC XYZ"), "abc xyz");
  }
  EXPECT_EQ(CompareStringsLocale(0, "a", "B", false), 1);
}

TEST(LocaleServicesTable, Lookups) {
  const TLocaleInfo* persian = FindLocaleById(1065);
  ASSERT_NE(persian, nullptr);
  EXPECT_EQ(persian->name, "Persian");
  EXPECT_EQ(persian->abbreviation, "FAR");
  EXPECT_EQ(persian->code_page, 1256);
  EXPECT_EQ(FindLocaleByName("persian"), persian);
  EXPECT_EQ(FindLocaleByAbbreviation("far"), persian);

  struct TCase {
    TLocaleId id;
    std::string_view name, abbreviation;
    uint16_t code_page;
  };
  const TCase cases[] = {
      {0, "ANSI Standard", "ANSI", 0},
      {0x0409, "English (United States)", "ENU", 1252},
      {0x0401, "Arabic (Saudi Arabia)", "ARA", 1256},
      {0x0420, "Urdu (Islamic Republic of Pakistan)", "URD", 1256},
      {0x0405, "Czech (Czech Republic)", "CSY", 1250},
      {0x0419, "Russian (Russia)", "RUS", 1251},
      {0x0408, "Greek (Greece)", "ELL", 1253},
      {0x041F, "Turkish (Turkey)", "TRK", 1254},
      {0x040D, "Hebrew (Israel)", "HEB", 1255},
      {0x0426, "Latvian (Latvia)", "LVI", 1257},
      {0x041E, "Thai (Thailand)", "THA", 874},
      {0x0411, "Japanese (Japan)", "JPN", 932},
      {0x0804, "Chinese (Simplified, PRC)", "CHS", 936},
      {0x0412, "Korean (Korea)", "KOR", 949},
      {0x0404, "Chinese (Traditional, Taiwan)", "CHT", 950},
      {0x10407, "German (German Phone Book)", "DEP", 1252},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TLocaleInfo* info = FindLocaleById(c.id);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->abbreviation, c.abbreviation);
    EXPECT_EQ(info->code_page, c.code_page);
    EXPECT_EQ(FindLocaleByName(c.name), info);
    EXPECT_EQ(FindLocaleByAbbreviation(c.abbreviation), info);
    EXPECT_TRUE(IsValidLocaleId(c.id));
  }
  EXPECT_EQ(FindLocaleById(0x9999), nullptr);
  EXPECT_EQ(FindLocaleByName("Klingon"), nullptr);
  EXPECT_EQ(FindLocaleByAbbreviation("XXX"), nullptr);
  EXPECT_FALSE(IsValidLocaleId(0x9999));
  EXPECT_FALSE(IsValidLocaleId(0x20407));
}

TEST(LocaleServicesTable, PhoneBookEntryIsGermanWithSortIdOne) {
  EXPECT_EQ(PrimaryLanguageId(0x0407), 7);
  EXPECT_EQ(SubLanguageId(0x0407), 1);
  EXPECT_EQ(MakeLanguageId(7, 1), 0x0407);
  EXPECT_EQ(MakeLongValue(MakeLanguageId(7, 1), 1), kGermanPhoneBook);
  EXPECT_TRUE(IsValidLocaleId(kGerman));
  EXPECT_TRUE(IsValidLocaleId(kGermanPhoneBook));
}

// --- CompareStringsLocale, locale 0 ----------------------------------------

TEST(LocaleServicesCompareStrings, StandardLocaleIsByteOrder) {
  struct TCase {
    std::string_view a, b;
    bool case_insensitive;
    uint32_t length;
    int expected;
  };
  const TCase cases[] = {
      {"\x80", "\x7F", false, 0, 1},
      {"abc", "ABD", true, 0, -1},
      {"abc", "ABD", true, 2, 0},
      {"abc", "ABD", false, 0, 1},          // 'a' is above 'D' as a byte
      {"abc", "ABC", true, 0, 0},
      {"abc", "abcd", false, 0, -1},        // the terminator is below every byte
      {"abcd", "abc", false, 0, 1},
      {"abc", "abd", false, 2, 0},
      {"ab", "ab", false, 10, 0},           // nothing is compared past the terminators
      {"\xE9", "\xC9", true, 0, 1},         // high bytes are never case-folded
      {"\xC8", "\x81", false, 0, 1},        // cp1256 BEH above PEH by byte value
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    const std::string a(c.a), b(c.b);
    EXPECT_EQ(CompareStringsLocale(0, a.c_str(), b.c_str(), c.case_insensitive, c.length), c.expected);
    EXPECT_EQ(CompareStringsLocale(0, c.a, c.b, c.case_insensitive, c.length), c.expected);
    EXPECT_EQ(CompareStringsLocale(0, c.b, c.a, c.case_insensitive, c.length), -c.expected);
  }
}

TEST(LocaleServicesCompareStrings, TextEndsAtItsTerminator) {
  const std::string_view a("ab\0X", 4);
  const std::string_view b("ab\0Y", 4);
  EXPECT_EQ(CompareStringsLocale(0, a, b, false, 4), 0);
  EXPECT_EQ(CompareStringsLocale(kEnglishUS, a, b, false, 4), 0);
  EXPECT_EQ(CompareStringsLocale(0, nullptr, "", false), 0);
  EXPECT_EQ(CompareStringsLocale(kEnglishUS, nullptr, "a", false), -1);
}

TEST(LocaleServicesCompareStrings, UnknownLocaleFallsBackToByteOrder) {
  EXPECT_EQ(CompareStringsLocale(0x9999, "a", "B", false), 1);
  EXPECT_EQ(CompareStringsLocale(0x9999, "abc", "ABD", true, 2), 0);
  EXPECT_EQ(Upper(0x9999, "abc\xE9"), "ABC\xE9");
}

// --- CompareStringsLocale, collation ---------------------------------------

// Persian letters whose code page 1256 bytes lie in the opposite order of the
// alphabet: the first of each pair comes later in the alphabet, yet has the
// lower byte.
TEST(LocaleServicesCompareStrings, PersianCollatesCodePage1256Bytes) {
  struct TCase {
    const char* later;
    const char* earlier;
    const char* what;
  };
  const TCase cases[] = {
      {"\x81", "\xC8", "PEH after BEH"},
      {"\x8D", "\xCC", "TCHEH after JEEM"},
      {"\x8E", "\xD2", "JEH after REH-ZAIN"},
      {"\x90", "\xDF", "GAF after KAF"},
      {"\x81\xCF\xD1", "\xC8\xC7\xC8\xC7", "pedar after baba"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CompareStringsLocale(kPersian, c.later, c.earlier, false), 1);
    EXPECT_EQ(CompareStringsLocale(kPersian, c.earlier, c.later, true), -1);
    EXPECT_EQ(CompareStringsLocale(0, c.later, c.earlier, false), -1);
  }
  EXPECT_EQ(CompareStringsLocale(kPersian, "\xC8\xC7\xC8\xC7", "\xC8\xC7\xC8\xC7", false), 0);
  EXPECT_EQ(CompareCharLocale(kPersian, '\x81', '\xC8'), 1);
  EXPECT_EQ(CompareCharLocale(0, '\x81', '\xC8'), -1);
}

TEST(LocaleServicesCompareStrings, CaseAndAccentFlags) {
  struct TCase {
    TLocaleId locale;
    std::string_view a, b;
    bool case_insensitive;
    uint32_t length;
    int expected;
  };
  const TCase cases[] = {
      {kEnglishUS, "resume", "R\xE9sum\xE9", true, 0, 0},   // case and accents ignored
      {kEnglishUS, "resume", "r\xE9sum\xE9", false, 0, 0},  // accents ignored even case-sensitively
      {kEnglishUS, "resume", "R\xE9sum\xE9", false, 0, -1}, // case counts: lower before upper
      {kEnglishUS, "a", "A", false, 0, -1},
      {kEnglishUS, "a", "A", true, 0, 0},
      {kEnglishUS, "abc", "abd", false, 0, -1},
      {kEnglishUS, "abcX", "abcY", false, 3, 0},
      {kEnglishUS, "co-op", "coop", false, 0, -1},          // punctuation is significant
      {kEnglishUS, "a b", "ab", false, 0, -1},              // and so is a space
      {kEnglishUS, "ab", "abc", false, 0, -1},
      {0x0419, "\xE0\xE1", "\xC0\xC1", true, 0, 0},          // Russian in cp1251, case-blind
      {0x0408, "\xE1", "\xC1", false, 0, -1},                // Greek alpha before Alpha
      {0x0408, "\xDC", "\xE1", true, 0, 0},                  // Greek alpha with tonos = alpha
      {kGermanPhoneBook, "M\xE4rz", "Maerz", false, 0, 0},   // phone book: a-umlaut is ae
      {kGerman, "M\xE4rz", "Maerz", false, 0, 1},            // dictionary: a-umlaut is a
      {kSpanishTraditional, "chico", "cuna", false, 0, 1},   // traditional: ch after c
      {kSpanishInternational, "chico", "cuna", false, 0, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b) + " in " + std::to_string(c.locale));
    EXPECT_EQ(CompareStringsLocale(c.locale, c.a, c.b, c.case_insensitive, c.length), c.expected);
    EXPECT_EQ(CompareStringsLocale(c.locale, c.b, c.a, c.case_insensitive, c.length), -c.expected);
  }
  EXPECT_EQ(CompareCharLocale(kEnglishUS, 'e', '\xE9'), 0);
  EXPECT_EQ(CompareCharLocale(kEnglishUS, 'a', 'A'), -1);
}

// In a double-byte code page a length counts characters, and a trail byte is
// never read as a character of its own.
TEST(LocaleServicesCompareStrings, DoubleByteLengthCountsCharacters) {
  // Shift-JIS katakana A, I, U: 83 41, 83 43, 83 45.
  EXPECT_EQ(CompareStringsLocale(kJapanese, "\x83\x41\x83\x43", "\x83\x41\x83\x45", false, 1), 0);
  EXPECT_EQ(CompareStringsLocale(kJapanese, "\x83\x41\x83\x43", "\x83\x41\x83\x45", false, 2), -1);
  EXPECT_EQ(CompareStringsLocale(kJapanese, "\x83\x41\x83\x43", "\x83\x41\x83\x45", false, 0), -1);
  // A lead byte at the end of the text, without its trail, still compares.
  EXPECT_NE(CompareStringsLocale(kJapanese, "a\x83", "a", false), 0);
}

// Keys order as the compare does, pair by pair, under byte order, a
// single-byte collation (Persian in code page 1256, Latin with accents and
// case), and a double-byte code page; a text ends at a zero byte.
TEST(LocaleServicesCollationKey, KeysOrderAsTheCompareDoes) {
  using namespace std::string_view_literals;
  const std::string_view texts[] = {
      ""sv, "a"sv, "A"sv, "ab"sv, "abc"sv, "ABC"sv, "resume"sv, "R\xE9sum\xE9"sv, "r\xE9sum\xE9"sv,
      "co-op"sv, "coop"sv, "a b"sv, "M\xE4rz"sv, "Maerz"sv, "chico"sv, "cuna"sv, "\xC8\xC7\xC8\xC7"sv,
      "\xC8\xC7"sv, "\x81\xC7"sv, "\xC7\x81"sv, "\xE3\xED\xD1"sv, "\xDF\xCA\xC7\xC8"sv, "\x98\xCA\xC7\xC8"sv,
      "\x83\x41\x83\x43"sv, "\x83\x41\x83\x45"sv, "a\x83"sv, "ab\0c"sv, "ab\0d"sv, "\xE1\xDC"sv, "\xFF"sv};
  for (const TLocaleId locale : {TLocaleId{0}, kPersian, kEnglishUS, kGermanPhoneBook, kSpanishTraditional,
                                 kJapanese, TLocaleId{0x0408}}) {
    for (const bool case_insensitive : {false, true}) {
      SCOPED_TRACE(std::to_string(locale) + (case_insensitive ? " case-insensitive" : ""));
      std::string key_a;
      std::string key_b;
      for (const std::string_view a : texts) {
        CollationKey(locale, a, case_insensitive, key_a);
        for (const std::string_view b : texts) {
          CollationKey(locale, b, case_insensitive, key_b);
          const int by_keys = (key_a > key_b) - (key_a < key_b);
          ASSERT_EQ(by_keys, CompareStringsLocale(locale, a, b, case_insensitive))
              << std::string(a) << " / " << std::string(b);
        }
      }
    }
  }
}

// --- Case mapping ----------------------------------------------------------

TEST(LocaleServicesCase, StandardLocaleMapsAsciiLettersOnly) {
  EXPECT_EQ(Upper(0, "abcXYZ019\xE9\xC8\xFF"), "ABCXYZ019\xE9\xC8\xFF");
  EXPECT_EQ(Lower(0, "ABCxyz019\xC9\xC8\xDF"), "abcxyz019\xC9\xC8\xDF");
  char buffer[] = "mixed Case\0tail";
  UpperCaseLocale(0, buffer);
  EXPECT_STREQ(buffer, "MIXED CASE");
  EXPECT_STREQ(buffer + 11, "tail");  // nothing past the terminator
}

TEST(LocaleServicesCase, LocaleTablesMapOneByteToOneByte) {
  struct TCase {
    TLocaleId locale;
    std::string_view lower, upper;
  };
  const TCase cases[] = {
      {kEnglishUS, "r\xE9sum\xE9", "R\xC9SUM\xC9"},
      {kEnglishUS, "\xFF", "\x9F"},                // y-diaeresis has its capital at 0x9F in cp1252
      {kEnglishUS, "\x9C", "\x8C"},                // oe ligature
      {kTurkish, "i", "\xDD"},                     // dotted i and capital I with dot
      {kTurkish, "\xFD", "I"},                     // dotless i and capital I
      {0x0419, "\xE0\xFF", "\xC0\xDF"},            // Cyrillic a, ya
      {0x0405, "\xE8\x9A", "\xC8\x8A"},            // Czech c-caron, s-caron in cp1250
      {0x0408, "\xE1\xF9", "\xC1\xD9"},            // Greek alpha, omega
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.lower) + " in " + std::to_string(c.locale));
    EXPECT_EQ(Upper(c.locale, std::string(c.lower)), c.upper);
    EXPECT_EQ(Lower(c.locale, std::string(c.upper)), c.lower);
  }
  EXPECT_EQ(Upper(kEnglishUS, "i"), "I");
  EXPECT_EQ(Lower(kEnglishUS, "I"), "i");
  // No single-byte capital: sharp s, micro sign stay as they are.
  EXPECT_EQ(Upper(kEnglishUS, "\xDF\xB5"), "\xDF\xB5");
}

// Every byte of every single-byte locale maps to one non-zero byte, and
// mapping twice changes nothing more.
TEST(LocaleServicesCase, TablesAreTotalAndIdempotent) {
  std::string all_bytes;
  for (int byte = 1; byte < 256; ++byte) all_bytes.push_back(static_cast<char>(byte));
  for (const TLocaleInfo& info : SupportedLocales()) {
    SCOPED_TRACE(info.name);
    const std::string upper = Upper(info.locale_id, all_bytes);
    const std::string lower = Lower(info.locale_id, all_bytes);
    ASSERT_EQ(upper.size(), all_bytes.size());
    ASSERT_EQ(lower.size(), all_bytes.size());
    EXPECT_EQ(upper.find('\0'), std::string::npos);
    EXPECT_EQ(lower.find('\0'), std::string::npos);
    EXPECT_EQ(Upper(info.locale_id, upper), upper);
    EXPECT_EQ(Lower(info.locale_id, lower), lower);
    char buffer[256];
    std::copy(all_bytes.begin(), all_bytes.end(), buffer);
    buffer[255] = '\0';
    UpperCaseLocale(info.locale_id, buffer);
    EXPECT_EQ(std::string(buffer), upper);  // the buffer form agrees with the string form
  }
}

TEST(LocaleServicesCase, Cp1256ArabicLettersAreNeverChanged) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("cp1256", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  int arabic_letters = 0;
  for (int byte = 1; byte < 256; ++byte) {
    const char one = static_cast<char>(byte);
    UChar character[2];
    status = U_ZERO_ERROR;
    if (ucnv_toUChars(converter, character, 2, &one, 1, &status) != 1 || character[0] < 0x0600 ||
        character[0] > 0x06FF) {
      continue;
    }
    ++arabic_letters;
    for (const TLocaleId locale : {TLocaleId{0}, kPersian, TLocaleId{0x0401}, TLocaleId{0x0420}}) {
      EXPECT_EQ(Upper(locale, std::string(1, one)), std::string(1, one)) << byte;
      EXPECT_EQ(Lower(locale, std::string(1, one)), std::string(1, one)) << byte;
    }
  }
  ucnv_close(converter);
  EXPECT_GT(arabic_letters, 40);
  EXPECT_EQ(Upper(kPersian, "abc \xC8\xC7\x81"), "ABC \xC8\xC7\x81");
}

// Trail bytes in the ASCII letter range belong to their character and are
// never case-mapped; the single-byte letters around them are.
TEST(LocaleServicesCase, DoubleByteTrailBytesAreSkipped) {
  struct TCase {
    TLocaleId locale;
    std::string_view character_with_letter_trail;  // lead byte + 'a' or 'A'
    uint8_t lead;
  };
  const TCase cases[] = {
      {kJapanese, "\x83\x61", 0x83},
      {kChineseSimplified, "\xB0\x61", 0xB0},
      {kKorean, "\x81\x61", 0x81},
      {kChineseTraditional, "\xA4\x61", 0xA4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.locale);
    const std::string text = std::string(c.character_with_letter_trail) + "a";
    EXPECT_EQ(Upper(c.locale, text), std::string(c.character_with_letter_trail) + "A");
    std::string upper_trail(c.character_with_letter_trail);
    upper_trail[1] = 'A';
    EXPECT_EQ(Lower(c.locale, upper_trail + "A"), upper_trail + "a");
    EXPECT_TRUE(IsLocaleLeadByte(c.locale, c.lead));
    EXPECT_FALSE(IsLocaleLeadByte(c.locale, 'a'));
    EXPECT_FALSE(IsLocaleLeadByte(0, c.lead));
  }
  EXPECT_FALSE(IsLocaleLeadByte(kEnglishUS, 0x83));
  EXPECT_FALSE(IsLocaleLeadByte(kPersian, 0x81));
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// The class table answers exactly what the collator answers for every pair
// of one-byte characters.
TEST(SingleByteCharClasses, AgreeWithTheCollatorOnEveryPairOfBytes) {
  for (const TLocaleId locale : {TLocaleId{0x0429}, TLocaleId{0x0401}, TLocaleId{0x0409}, TLocaleId{0x0408}}) {
    SCOPED_TRACE(locale);
    const std::array<uint8_t, 256>* classes = SingleByteCharClasses(locale);
    ASSERT_NE(classes, nullptr);
    for (int a = 1; a < 256; ++a) {
      for (int b = 1; b < 256; ++b) {
        const char one[1] = {static_cast<char>(a)};
        const char other[1] = {static_cast<char>(b)};
        const bool equal = CompareStringsLocale(locale, std::string_view(one, 1), std::string_view(other, 1), false) == 0;
        ASSERT_EQ((*classes)[a] == (*classes)[b], equal) << a << " " << b;
      }
    }
  }
  EXPECT_EQ(SingleByteCharClasses(kAnsiStandardLocaleId), nullptr);
  EXPECT_EQ(SingleByteCharClasses(0x0411), nullptr);  // Japanese: double-byte
}

}  // namespace
}  // namespace vorlek
