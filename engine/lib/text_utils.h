#pragma once
// Small routines on texts, byte runs and numbers: bit and character sets,
// delimited text, the SQL keyword texts of execution plans and generated SQL,
// string helpers (1-based positions, as the SQL functions count), the
// zero-terminated string functions behind the SQL string functions, character
// classes of the SQL lexer, byte helpers, minimum/maximum and counters.
//
// Engine texts are byte strings in the code page of their locale; nothing here
// re-encodes them. Blanks, for trimming, are the bytes 1..32.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib/locale_services.h"

namespace vorlek {

// --- Bit and character sets, delimited text --------------------------------------

// Bit n (0..31) of a 32-bit set; other n read as clear and are never set.
bool IsBitSet(uint32_t set, int32_t n);
void SetBitValue(uint32_t& set, int32_t n, bool on);

using TCharSet = std::bitset<256>;  // a set of byte values

TCharSet StringToCharSet(std::string_view text);
// The member bytes in ascending order (a full set gives 256 characters).
std::string CharSetToString(const TCharSet& set);

// token := the text before the first delimiter, text := the rest after it;
// without a delimiter token := the whole text and text := empty.
void ExtractDelimitedToken(std::string& text, char delimiter, std::string& token);
// Appends the tokens of text to list in order, extracting them as above until
// the text is empty: an empty text adds nothing, and a final delimiter does
// not add an empty last token ("a,,b," gives "a", "", "b").
void DelimitedTextToList(std::string_view text, char delimiter, std::vector<std::string>& list);

// --- Keyword texts -------------------------------------------------------------

// "UN-OPTIMIZED", "PARTIALLY-OPTIMIZED", "OPTIMIZED" for 0..2; else empty.
std::string OptimizationLevelText(int32_t level);
// "CARTESIAN JOIN", "INNER JOIN", "LEFT OUTER JOIN" for 0..2; else empty.
std::string JoinKindText(int32_t kind);
// "UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"
// for 1..6; else empty.
std::string SetOperationText(int32_t operation);
// The SQL type of a column or value: "VARCHAR(n)", "CHAR(n)", "WIDECHAR(n)"
// with n = size - 1 (size counts the terminator), "GUID", "DECIMAL(0,scale)",
// "BYTES(size)", "VARBYTES(size)", or the fixed keyword of the type; empty
// for a type code without one.
std::string DataTypeDeclarationText(uint8_t type, uint8_t subtype, int32_t size, int32_t scale);

// --- Strings (positions are 1-based) ---------------------------------------------

std::string RepeatString(std::string_view text, int32_t count);  // empty for count < 1
std::string LeftStr(std::string_view text, int32_t count);
std::string RightStr(std::string_view text, int32_t count);
// count characters from start; a start below 1 counts from 1.
std::string MidStr(std::string_view text, int32_t start, int32_t count);
// text padded on the left with pad up to width; longer texts unchanged.
std::string PadLeft(std::string_view text, int32_t width, char pad);
// Position of the last occurrence of sub, 0 when none or when sub is empty.
int32_t LastPos(std::string_view sub, std::string_view text);
std::string RemoveLineBreaks(std::string_view text);  // every CR and LF deleted
// Doubled quote characters collapsed: quote '"' collapses "" pairs, quote '\''
// collapses '' pairs, any other quote collapses both kinds.
std::string UndoubleQuotes(std::string_view text, char quote);

// Blanks (bytes 1..32) removed at both ends / at the start / at the end.
std::string_view TrimBlanks(std::string_view text);
std::string_view TrimLeadingBlanks(std::string_view text);
std::string_view TrimTrailingBlanks(std::string_view text);

// True when both are null, or both exist with the same count and every item
// equal under the locale, case-insensitive.
bool SameStringListsLocale(const std::vector<std::string>* a, const std::vector<std::string>* b,
                           TLocaleId locale_id);

// dest cleared, then given source's capacity and items.
template <typename T>
void CopyListItems(std::vector<T>& dest, const std::vector<T>& source) {
  dest.clear();
  dest.reserve(source.capacity());
  dest.assign(source.begin(), source.end());
}

// --- Zero-terminated strings (destinations are sized by the caller) ------------

// Removes every c at both ends / the start / the end, in place.
void StrTrimChar(char* text, char c);
void StrTrimLeadingChar(char* text, char c);
void StrTrimTrailingChar(char* text, char c);
// The first / last count bytes (the whole text when count exceeds its
// length; nothing for count < 1) into dest, terminated.
void StrLeft(const char* text, int32_t count, char* dest);
void StrRight(const char* text, int32_t count, char* dest);
// text count times into dest; a count below 2 gives one copy.
void StrRepeat(const char* text, int32_t count, char* dest);
// 1-based position of sub in text; 0 when absent or when either is empty.
int32_t StrPosition(const char* sub, const char* text);
// Non-overlapping occurrences of sub, the scan going on after each match by
// its length; 0 for an empty sub.
int32_t StrOccurs(const char* sub, const char* text);
// Length of StrReplace's result, without the terminator.
size_t StrReplaceLength(const char* text, const char* old_text, const char* new_text);
// Every occurrence of old_text replaced by new_text; a plain copy when
// old_text is empty or equal to new_text.
void StrReplace(const char* text, const char* old_text, const char* new_text, char* dest);

// --- Character classes of the SQL lexer ------------------------------------------

bool IsIdentStartChar(char c);   // A-Z, a-z, '_', or a byte 128..254
bool IsDigitChar(char c);        // 0-9
bool IsIdentChar(char c);        // identifier start or digit
bool IsIdentSymbolChar(char c);  // '!', '$', '@'
bool IsOperatorChar(char c);     // * + , - . / : ; < = > \ and the backquote

// --- Bytes ---------------------------------------------------------------------

// Equal leading bytes of a and b, at most count and at most 254.
size_t CountEqualBytes(const void* a, const void* b, size_t count);
// Zero bytes at the end of the count bytes at data, at most count and at most 254.
size_t CountTrailingZeroBytes(const void* data, size_t count);
void ZeroBytes(void* data, uint8_t count);

// Scrambles in place: each byte is xored with both seed bytes, then the low
// seed byte goes up by one and the high one down by one (modulo 256). Running
// it again with the same seed restores the bytes.
void ScrambleBytes(void* buffer, size_t length, uint8_t seed_high, uint8_t seed_low);
inline void ScrambleBytes(void* buffer, size_t length, uint16_t seed) {
  ScrambleBytes(buffer, length, static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed & 0xFF));
}

// Frees a block that came from malloc (ResizeBuffer) and sets the variable to null.
template <typename T>
void FreeMemAndNil(T*& block) {
  std::free(block);
  block = nullptr;
}

// --- Numbers -------------------------------------------------------------------

inline int32_t MaxInt32(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t MinInt32(int32_t a, int32_t b) { return a < b ? a : b; }
inline int64_t MaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
inline uint16_t MaxWord(uint16_t a, uint16_t b) { return a > b ? a : b; }
inline uint16_t MinWord(uint16_t a, uint16_t b) { return a < b ? a : b; }
inline int16_t MaxSmallInt(int16_t a, int16_t b) { return a > b ? a : b; }
inline int16_t MinSmallInt(int16_t a, int16_t b) { return a < b ? a : b; }
inline uint8_t MaxByte(uint8_t a, uint8_t b) { return a > b ? a : b; }
inline double MaxFloat(double a, double b) { return a > b ? a : b; }
inline double MinFloat(double a, double b) { return a < b ? a : b; }
inline double MaxInt64AsFloat(int64_t a, int64_t b) { return static_cast<double>(MaxInt64(a, b)); }
inline double MinInt64AsFloat(int64_t a, int64_t b) { return static_cast<double>(MinInt64(a, b)); }

// Next value of a record identifier or counter: n + 1, and 1 after
// 2147483647. A negative n (a damaged counter) also gives 1, so the result is
// never 0 or negative.
int32_t IncWrapped(int32_t n);
inline int32_t SignOf(int64_t n) { return n < 0 ? -1 : (n > 0 ? 1 : 0); }
inline int32_t SignOf(double n) { return n < 0 ? -1 : (n > 0 ? 1 : 0); }
// Stored booleans are 0 or 1.
inline uint16_t NormalizeBoolean(uint16_t value) { return value == 0 ? 0 : 1; }

}  // namespace vorlek
