#pragma once
// Byte and name comparison, the table of supported locales, and comparison
// and case mapping of byte strings under a locale.
//
// Engine strings are byte strings in the ANSI code page of their table's
// locale. They are compared and case-mapped here without ever being stored in
// another encoding: collation decodes them to UTF-16 only for the duration of
// a compare, and case mapping works through 256-byte tables that map every
// byte to exactly one byte.
//
// Locale id 0 ("ANSI Standard") means plain byte order and case mapping of the
// ASCII letters only; bytes 128..255 are never touched, because any wider
// single-byte table would corrupt the Arabic-script letters of code page 1256.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorlek {

using TLocaleId = uint32_t;  // a Windows LCID: sort id << 16 | language id

inline constexpr TLocaleId kAnsiStandardLocaleId = 0;

// One supported locale. Names are ASCII.
struct TLocaleInfo {
  TLocaleId locale_id;
  std::string_view name;          // display name: "English (United States)", "Persian"
  std::string_view abbreviation;  // abbreviated language name: "ENU", "FAR"
  uint16_t code_page;             // ANSI code page of the locale's byte strings; 0 for "ANSI Standard"
  std::string_view icu_locale;    // collation and case locale; empty for "ANSI Standard"
};

// Language id packing, as Windows defines it.
constexpr uint16_t MakeLanguageId(uint16_t primary, uint16_t sub) {
  return static_cast<uint16_t>((sub << 10) | primary);
}
constexpr uint16_t PrimaryLanguageId(uint16_t language_id) { return language_id & 0x3FF; }
constexpr uint16_t SubLanguageId(uint16_t language_id) { return static_cast<uint16_t>(language_id >> 10); }
constexpr uint32_t MakeLongValue(uint16_t low, uint16_t high) {
  return static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16);
}

// Compares the first count bytes as unsigned values: 0 when equal, else 1 when
// a's first differing byte is greater and -1 when smaller; descending reverses
// the sign. A null a gives 1 (a null b with a present a gives -1).
int CompareBytes(const void* a, const void* b, size_t count, bool descending);

// Case-insensitive compare of table, index, field, file and user names: -1, 0
// or 1. Only the ASCII letters fold (to upper case); other bytes compare as
// unsigned bytes, and a name that is a prefix of the other sorts first.
int CompareNames(std::string_view a, std::string_view b);

// The supported locales: "ANSI Standard" (id 0) first, then every other
// locale sorted by display name. The engine's locale list is built from it.
std::span<const TLocaleInfo> SupportedLocales();

// Lookups; nullptr when absent. Names and abbreviations match case-insensitively.
const TLocaleInfo* FindLocaleById(TLocaleId locale_id);
const TLocaleInfo* FindLocaleByName(std::string_view name);
const TLocaleInfo* FindLocaleByAbbreviation(std::string_view abbreviation);

// True for every id in SupportedLocales(), 0 included: a table or statement
// that names locale 0 asks for byte order, which is always available.
bool IsValidLocaleId(TLocaleId locale_id);

// ICU's name of the converter of a Windows ANSI code page; nullptr for a code
// page the engine does not know.
const char* CodePageConverterName(uint16_t code_page);

// True when byte starts a two-byte character in the locale's code page (only
// the double-byte code pages have lead bytes; locale 0 has none).
bool IsLocaleLeadByte(TLocaleId locale_id, uint8_t byte);

// For a locale of a single-byte code page, the class of every byte under the
// locale's case-sensitive collation of one character: two one-byte
// characters compare equal (CompareStringsLocale without case_insensitive)
// exactly when their classes are equal. Lets a character-by-character match
// (LIKE) ask a table instead of the collator. nullptr for locale 0, unknown
// locales and double-byte code pages. Built on first use, then only read.
const std::array<uint8_t, 256>* SingleByteCharClasses(TLocaleId locale_id);

// Three-way compare of two texts under a locale: -1, 0 or 1.
//
// Locale 0 (and any id that is not supported): unsigned bytes over length
// bytes, or when length is 0 over a's bytes and its terminator; with
// case_insensitive the ASCII letters are upper-cased first. A text ends at
// its terminator: bytes beyond it never take part.
//
// Other locales: the locale's collation of both texts, over length characters
// of each (a double-byte character counts once) or, when length is 0, the
// whole texts. Diacritics are ignored; case is ignored only with
// case_insensitive; punctuation and spaces are significant.
//
// A text ends at its first zero byte or, for the string_view form, at the end
// of the view. A null pointer is an empty text.
int CompareStringsLocale(TLocaleId locale_id, const char* a, const char* b, bool case_insensitive,
                         uint32_t length = 0);
int CompareStringsLocale(TLocaleId locale_id, std::string_view a, std::string_view b,
                         bool case_insensitive, uint32_t length = 0);

// The key of a text under the same rule as CompareStringsLocale with length
// 0: two keys compared bytewise (a key that is a prefix of the other first)
// order as their texts do, and are equal exactly when the texts compare
// equal. A caller that compares each text many times (words against a word
// list, words ranked for sorting) makes the collation's work once per text.
// The key replaces the content of key.
void CollationKey(TLocaleId locale_id, std::string_view text, bool case_insensitive, std::string& key);

// The same rule for one byte character each, case-sensitive.
int CompareCharLocale(TLocaleId locale_id, char a, char b);

// Case mapping in place, one byte to one byte. Locale 0: the ASCII letters.
// Other locales: the locale's letters that have a single-byte counterpart in
// its code page; in double-byte code pages both bytes of a two-byte character
// stay as they are. The char* form maps up to the terminator.
void UpperCaseLocale(TLocaleId locale_id, std::string& text);
void UpperCaseLocale(TLocaleId locale_id, char* text);
// The first size bytes, as the std::string form maps a string of that size.
void UpperCaseLocale(TLocaleId locale_id, char* text, size_t size);
void LowerCaseLocale(TLocaleId locale_id, std::string& text);
void LowerCaseLocale(TLocaleId locale_id, char* text);

// Case mapping of wide (UTF-16) text in place: the simple, one code point to
// one, mapping of Unicode, the same under every locale. A code point whose
// partner takes another number of code units stays as it is, so the text
// keeps its length in code units; an unpaired surrogate stays too. Wide
// values get their case option and case-insensitive keys their upper case
// through these, so a value and its key agree.
void UpperCaseWide(std::span<char16_t> units);
void LowerCaseWide(std::span<char16_t> units);

}  // namespace vorlek
