/*
 * Implements the helpers declared in text_utils.h. The std::string functions return new strings or
 * views into their argument, while the Str* functions write into zero-terminated buffers that the
 * caller sizes, with StrReplaceLength giving the length StrReplace will produce. Two internal
 * helpers are shared: IsBlank behind the three trim functions, and CountOccurrences behind
 * StrOccurs and StrReplaceLength, so both count matches the same non-overlapping way. The byte-run
 * scans stop at kMaxByteRun.
 */
#include "engine/lib/text_utils.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace vorlek {

namespace {

// The byte runs compared or counted by the key and record code never exceed
// one short text.
constexpr size_t kMaxByteRun = 254;

// Cast to unsigned so bytes from 128 up are not negative; byte 0 is not a blank.
bool IsBlank(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 1 && byte <= 32;
}

// Occurrences of sub in text (both non-empty), scanning on past each match.
size_t CountOccurrences(const char* text, const char* sub, size_t sub_length) {
  // The scan resumes after the whole match, so matches never overlap: "aa" occurs once in "aaa".
  size_t count = 0;
  for (const char* found = std::strstr(text, sub); found != nullptr;
       found = std::strstr(found + sub_length, sub)) {
    ++count;
  }
  return count;
}

}  // namespace

// --- Bit and character sets, delimited text --------------------------------------

bool IsBitSet(uint32_t set, int32_t n) {
  // A shift by a negative amount or by 32 or more is undefined, so out-of-range n reads as clear.
  if (n < 0 || n > 31) return false;
  return (set >> n) & 1u;
}

void SetBitValue(uint32_t& set, int32_t n, bool on) {
  if (n < 0 || n > 31) return;
  if (on) {
    set |= 1u << n;
  } else {
    set &= ~(1u << n);
  }
}

TCharSet StringToCharSet(std::string_view text) {
  TCharSet set;
  // The unsigned cast makes a negative char index a bit from 128 to 255 rather than an invalid
  // position.
  for (char c : text) set.set(static_cast<unsigned char>(c));
  return set;
}

std::string CharSetToString(const TCharSet& set) {
  std::string text;
  for (size_t byte = 0; byte < set.size(); ++byte) {
    if (set.test(byte)) text.push_back(static_cast<char>(byte));
  }
  return text;
}

void ExtractDelimitedToken(std::string& text, char delimiter, std::string& token) {
  const size_t at = text.find(delimiter);
  if (at == std::string::npos) {
    // A moved-from string has an unspecified value, so clear() is what guarantees text ends empty.
    token = std::move(text);
    text.clear();
    return;
  }
  // The rest is copied before resize cuts text down to the token; swapping the order would lose
  // it. Example: "a,b,c" with ',' gives token "a" and text "b,c".
  std::string rest = text.substr(at + 1);
  text.resize(at);
  token = std::move(text);
  text = std::move(rest);
}

void DelimitedTextToList(std::string_view text, char delimiter, std::vector<std::string>& list) {
  std::string rest(text);
  std::string token;
  // The loop stops once rest is empty, so "a,b," ends after "b" with no empty last token; list is
  // appended to, never cleared.
  while (!rest.empty()) {
    ExtractDelimitedToken(rest, delimiter, token);
    list.push_back(token);
  }
}

// --- Keyword texts -------------------------------------------------------------

std::string OptimizationLevelText(int32_t level) {
  switch (level) {
    case 0: return "UN-OPTIMIZED";
    case 1: return "PARTIALLY-OPTIMIZED";
    case 2: return "OPTIMIZED";
    default: return {};
  }
}

std::string JoinKindText(int32_t kind) {
  switch (kind) {
    case 0: return "CARTESIAN JOIN";
    case 1: return "INNER JOIN";
    case 2: return "LEFT OUTER JOIN";
    default: return {};
  }
}

std::string SetOperationText(int32_t operation) {
  switch (operation) {
    case 1: return "UNION";
    case 2: return "UNION ALL";
    case 3: return "INTERSECT";
    case 4: return "INTERSECT ALL";
    case 5: return "EXCEPT";
    case 6: return "EXCEPT ALL";
    default: return {};
  }
}

std::string DataTypeDeclarationText(uint8_t type, uint8_t subtype, int32_t size, int32_t scale) {
  // Subtypes other than those of the type's family read as subtype 0.
  switch (type) {
    case 1: {
      if (subtype == 50) return "GUID";
      const char* keyword = subtype == 31 ? "CHAR(" : subtype == 32 ? "WIDECHAR(" : "VARCHAR(";
      // Widened to int64 so size - 1 cannot overflow at the lowest int32; size 21 gives
      // "VARCHAR(20)".
      return keyword + std::to_string(int64_t{size} - 1) + ")";
    }
    case 2: return "DATE";
    case 3: return subtype == 22 ? "MEMO" : subtype == 26 ? "GRAPHIC" : "BLOB";
    case 4: return "BOOLEAN";
    case 5: return "SMALLINT";
    case 6: return subtype == 29 ? "AUTOINC" : "INTEGER";
    case 7: return subtype == 21 ? "MONEY" : "FLOAT";
    // Only the scale is taken from the arguments; the precision is always written as 0.
    case 8: return "DECIMAL(0," + std::to_string(scale) + ")";
    case 9: return "BYTES(" + std::to_string(size) + ")";
    case 10: return "TIME";
    case 11: return "TIMESTAMP";
    case 12: return "WORD";
    case 15: return "VARBYTES(" + std::to_string(size) + ")";
    case 18: return "LARGEINT";
    default: return {};
  }
}

// --- Strings -------------------------------------------------------------------

std::string RepeatString(std::string_view text, int32_t count) {
  std::string result;
  if (count < 1) return result;
  // Reserves the full result length once, so the appends do not reallocate.
  result.reserve(text.size() * static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) result.append(text);
  return result;
}

std::string LeftStr(std::string_view text, int32_t count) {
  if (count < 1) return {};
  // substr clamps at the end, so a count past the length returns the whole text.
  return std::string(text.substr(0, static_cast<size_t>(count)));
}

std::string RightStr(std::string_view text, int32_t count) {
  if (count < 1) return {};
  const size_t n = static_cast<size_t>(count);
  return std::string(n >= text.size() ? text : text.substr(text.size() - n));
}

std::string MidStr(std::string_view text, int32_t start, int32_t count) {
  if (count < 1) return {};
  // Converts the 1-based start to an index: MidStr("abcdef", 3, 2) gives from 2 and "cd". The
  // check below returns empty where substr would otherwise throw for a start past the end.
  const size_t from = start < 1 ? 0 : static_cast<size_t>(start) - 1;
  if (from >= text.size()) return {};
  return std::string(text.substr(from, static_cast<size_t>(count)));
}

std::string PadLeft(std::string_view text, int32_t width, char pad) {
  std::string result;
  // A width not above the text's length adds no padding.
  if (width > 0 && static_cast<size_t>(width) > text.size()) {
    result.assign(static_cast<size_t>(width) - text.size(), pad);
  }
  result.append(text);
  return result;
}

int32_t LastPos(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  const size_t at = text.rfind(sub);
  // rfind gives a 0-based index, so 1 is added: "bc" in "abcabc" is found at 4 and reported as 5.
  return at == std::string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

std::string RemoveLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') result.push_back(c);
  }
  return result;
}

std::string UndoubleQuotes(std::string_view text, char quote) {
  // quote '\'' turns off the double-quote case and '"' turns off the single-quote case; any other
  // value leaves both on.
  const bool double_quotes = quote != '\'';
  const bool single_quotes = quote != '"';
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    result.push_back(c);
    const bool collapses = (c == '"' && double_quotes) || (c == '\'' && single_quotes);
    // Pairs collapse left to right, and the second quote of a pair is skipped: "'''" gives "''".
    if (collapses && i + 1 < text.size() && text[i + 1] == c) ++i;
  }
  return result;
}

std::string_view TrimLeadingBlanks(std::string_view text) {
  size_t from = 0;
  while (from < text.size() && IsBlank(text[from])) ++from;
  return text.substr(from);
}

std::string_view TrimTrailingBlanks(std::string_view text) {
  size_t length = text.size();
  while (length > 0 && IsBlank(text[length - 1])) --length;
  return text.substr(0, length);
}

// Asked of every name compared or looked up (many times per statement): both
// ends in one pass, without a call for each.
std::string_view TrimBlanks(std::string_view text) {
  size_t from = 0;
  size_t to = text.size();
  while (from < to && IsBlank(text[from])) ++from;
  while (to > from && IsBlank(text[to - 1])) --to;
  // When every byte is blank the first loop reaches to, giving an empty view.
  return std::string_view(text.data() + from, to - from);
}

bool SameStringListsLocale(const std::vector<std::string>* a, const std::vector<std::string>* b,
                           TLocaleId locale_id) {
  // Both null counts as equal; exactly one null as unequal.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    // Stops at the first item pair whose comparison is non-zero.
    if (CompareStringsLocale(locale_id, std::string_view((*a)[i]), std::string_view((*b)[i]), true) !=
        0) {
      return false;
    }
  }
  return true;
}

// --- Zero-terminated strings -----------------------------------------------------

void StrTrimLeadingChar(char* text, char c) {
  // A zero c would match the terminator itself, so it is refused.
  if (c == '\0') return;
  size_t from = 0;
  while (text[from] == c) ++from;
  // memmove because source and destination overlap; the +1 moves the terminator too.
  if (from > 0) std::memmove(text, text + from, std::strlen(text + from) + 1);
}

void StrTrimTrailingChar(char* text, char c) {
  if (c == '\0') return;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == c) --length;
  text[length] = '\0';
}

void StrTrimChar(char* text, char c) {
  // Trimming the end first means the leading trim's move copies only the bytes kept.
  StrTrimTrailingChar(text, c);
  StrTrimLeadingChar(text, c);
}

void StrLeft(const char* text, int32_t count, char* dest) {
  const size_t length = std::strlen(text);
  const size_t n = count < 1 ? 0 : std::min(length, static_cast<size_t>(count));
  // memmove allows dest to overlap text; dest needs n + 1 bytes.
  std::memmove(dest, text, n);
  dest[n] = '\0';
}

void StrRight(const char* text, int32_t count, char* dest) {
  const size_t length = std::strlen(text);
  const size_t n = count < 1 ? 0 : std::min(length, static_cast<size_t>(count));
  // Copies from length - n, which is never below the start because n is clamped to length.
  std::memmove(dest, text + length - n, n);
  dest[n] = '\0';
}

void StrRepeat(const char* text, int32_t count, char* dest) {
  const size_t length = std::strlen(text);
  // dest must hold copies * length + 1 bytes.
  const int32_t copies = count < 2 ? 1 : count;
  for (int32_t i = 0; i < copies; ++i) std::memcpy(dest + static_cast<size_t>(i) * length, text, length);
  dest[static_cast<size_t>(copies) * length] = '\0';
}

int32_t StrPosition(const char* sub, const char* text) {
  if (*sub == '\0' || *text == '\0') return 0;
  const char* found = std::strstr(text, sub);
  // Converts the pointer difference to a 1-based position.
  return found == nullptr ? 0 : static_cast<int32_t>(found - text + 1);
}

int32_t StrOccurs(const char* sub, const char* text) {
  // An empty sub would match at every position without ever moving the scan on.
  const size_t sub_length = std::strlen(sub);
  if (sub_length == 0) return 0;
  return static_cast<int32_t>(CountOccurrences(text, sub, sub_length));
}

size_t StrReplaceLength(const char* text, const char* old_text, const char* new_text) {
  const size_t length = std::strlen(text);
  const size_t old_length = std::strlen(old_text);
  // The same early-out as StrReplace, so the length matches its plain copy.
  if (old_length == 0 || std::strcmp(old_text, new_text) == 0) return length;
  const size_t occurrences = CountOccurrences(text, old_text, old_length);
  // Example: "abab" with "ab" replaced by "x" gives 4 - 2*2 + 2*1 = 2, the length of "xx".
  return length - occurrences * old_length + occurrences * std::strlen(new_text);
}

void StrReplace(const char* text, const char* old_text, const char* new_text, char* dest) {
  const size_t old_length = std::strlen(old_text);
  if (old_length == 0 || std::strcmp(old_text, new_text) == 0) {
    // memmove so a dest equal to text still works.
    std::memmove(dest, text, std::strlen(text) + 1);
    return;
  }
  const size_t new_length = std::strlen(new_text);
  char* out = dest;
  const char* rest = text;
  // Each search resumes after the previous match, so inserted text is never rescanned and matches
  // are the same non-overlapping ones CountOccurrences counts.
  for (const char* found = std::strstr(rest, old_text); found != nullptr;
       found = std::strstr(rest, old_text)) {
    const size_t kept = static_cast<size_t>(found - rest);
    std::memcpy(out, rest, kept);
    out += kept;
    std::memcpy(out, new_text, new_length);
    out += new_length;
    rest = found + old_length;
  }
  // Copies the unmatched tail with its terminator.
  std::memcpy(out, rest, std::strlen(rest) + 1);
}

// --- Character classes -----------------------------------------------------------

bool IsIdentStartChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes 128 to 254 count as identifier starts; 255 does not.
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || byte == '_' ||
         (byte >= 128 && byte <= 254);
}

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) { return IsIdentStartChar(c) || IsDigitChar(c); }

bool IsIdentSymbolChar(char c) { return c == '!' || c == '$' || c == '@'; }

bool IsOperatorChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 42 && byte <= 47) || (byte >= 58 && byte <= 62) || byte == 92 || byte == 96;
}

// --- Bytes ---------------------------------------------------------------------

size_t CountEqualBytes(const void* a, const void* b, size_t count) {
  const auto* left = static_cast<const uint8_t*>(a);
  const auto* right = static_cast<const uint8_t*>(b);
  // The scan is capped at kMaxByteRun even when count is larger.
  const size_t limit = std::min(count, kMaxByteRun);
  size_t equal = 0;
  while (equal < limit && left[equal] == right[equal]) ++equal;
  return equal;
}

size_t CountTrailingZeroBytes(const void* data, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t limit = std::min(count, kMaxByteRun);
  size_t zeros = 0;
  while (zeros < limit && bytes[count - 1 - zeros] == 0) ++zeros;
  return zeros;
}

void ZeroBytes(void* data, uint8_t count) {
  // count is a uint8_t, so at most 255 bytes are cleared.
  if (count > 0) std::memset(data, 0, count);
}

void ScrambleBytes(void* buffer, size_t length, uint8_t seed_high, uint8_t seed_low) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint8_t high = seed_high;
  uint8_t low = seed_low;
  for (size_t i = 0; i < length; ++i) {
    // The mask depends only on the seed and the position, so a second run with the same seed xors
    // each byte with the same value and restores it. Example: high 5, low 3 gives masks 5^3=6,
    // then 4^4=0, then 3^5=6.
    bytes[i] = static_cast<uint8_t>(bytes[i] ^ high ^ low);
    low = static_cast<uint8_t>(low + 1);
    high = static_cast<uint8_t>(high - 1);
  }
}

// --- Numbers -------------------------------------------------------------------

int32_t IncWrapped(int32_t n) {
  // Returning 1 at the maximum avoids signed overflow; 0 gives 1 through the normal n + 1.
  if (n < 0 || n == std::numeric_limits<int32_t>::max()) return 1;
  return n + 1;
}

}  // namespace vorlek
