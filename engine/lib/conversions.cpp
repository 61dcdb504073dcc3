/*
 * Turns the engine's stored value images into text and back, in three dialects: SQL literals with
 * a fixed layout and '.' as decimal point, import and export texts laid out by date and time
 * formats given by the caller, and regional texts read through the shared TFormatSettings. Parsers
 * are Try functions that return false, and each public entry point turns false into
 * RaiseConvertError with the offending text. Decimal texts are first scanned into a normalized
 * digits-and-exponent form, then rounded once to a double or to currency units. ConvertFieldValue
 * changes a value's type inside one buffer, builds each new image apart and zero-fills the target
 * when a pair fails.
 */
#include "engine/lib/conversions.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/lib/bcd.h"

namespace vorlek {

namespace {

// --- Small text helpers -------------------------------------------------------------

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Blanks are every byte up to and including the space, so tabs, line ends and other control bytes
// are trimmed too; bytes from 0x80 up are not blanks, as the cast makes them large.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The byte goes to std::toupper as unsigned char, so a byte from 0x80 up is never passed as a
// negative value.
char UpperAscii(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Maps byte by byte, so the result has the same length as text and an index found in it holds in
// the original.
std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperAscii(c);
  return upper;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Different lengths fail at once; otherwise bytes are compared after upper-casing each.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// Zero-pads the magnitude to width digits and puts a minus sign in front, outside the width:
// Padded(7, 2) is "07", Padded(-5, 3) is "-005", and a value longer than width is left whole.
std::string Padded(int64_t value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

// Always returns at least one part: an empty text gives one empty part, "a,,b" gives "a", "" and
// "b", and a trailing separator leaves an empty last part. The parts are views into text, so text
// must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// Removes the first occurrence of word (upper case) from text, ignoring case.
bool RemoveWordIgnoringCase(std::string& text, std::string_view word) {
  // The search runs on an upper-cased copy of the same length, so the index found erases the right
  // bytes of text: "10:30 pm" becomes "10:30 " for the word "PM".
  const size_t at = UpperAscii(text).find(word);
  if (at == std::string::npos) return false;
  text.erase(at, word.size());
  return true;
}

uint64_t Magnitude(int64_t value) {
  // Negates in unsigned arithmetic, so INT64_MIN gives 2^63 instead of overflowing.
  return value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
}

inline constexpr uint64_t kNegativeLimit = uint64_t{1} << 63;  // magnitude of INT64_MIN

// Applies a sign to a magnitude that fits the signed range; false when it does not.
bool SignedFromMagnitude(uint64_t magnitude, bool negative, int64_t& value) {
  // A negative value may reach 2^63 (INT64_MIN), a positive one only 2^63 - 1; the sign is then
  // applied by two's complement in unsigned arithmetic before the cast.
  if (magnitude > (negative ? kNegativeLimit : kNegativeLimit - 1)) return false;
  value = static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
  return true;
}

// --- Integers ---------------------------------------------------------------------------

// Leading blanks, an optional sign, at least one decimal digit, nothing after.
bool TryParseInteger(std::string_view text, int64_t min, int64_t max, int64_t& value) {
  // Only spaces and tabs are skipped, and only before the sign; a blank after the digits fails the
  // parse.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Empty text and a lone sign fail, as no digit follows.
  if (i == text.size()) return false;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    // Keeps magnitude within 2^63, the largest magnitude either sign can use; the positive side is
    // cut to 2^63 - 1 by SignedFromMagnitude below. So "-9223372036854775808" parses, while
    // "9223372036854775808" reaches 2^63 here and fails there.
    if (magnitude > (kNegativeLimit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  int64_t result = 0;
  if (!SignedFromMagnitude(magnitude, negative, result)) return false;
  // The caller's range is checked on the signed value, after the 64-bit limits.
  if (result < min || result > max) return false;
  value = result;
  return true;
}

bool TryParseInt32(std::string_view text, int32_t& value) {
  // Parses in 64 bits with the 32-bit bounds as the range, so the narrowing cast below never loses
  // a value.
  int64_t wide = 0;
  if (!TryParseInteger(text, std::numeric_limits<int32_t>::min(),
                       std::numeric_limits<int32_t>::max(), wide)) {
    return false;
  }
  value = static_cast<int32_t>(wide);
  return true;
}

// --- Decimal numbers ---------------------------------------------------------------------

// value = digits x 10^exponent; digits without leading or trailing zeros
// (empty for zero).
struct TDecimalNumber {
  // Kept even for zero, so "-0" scans with empty digits and a set sign and becomes -0.0 as a
  // double.
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
};

bool ScanDecimalNumber(std::string_view text, char decimal_separator, TDecimalNumber& number) {
  // Unlike TryParseInteger, blanks of any kind are trimmed from both ends before scanning.
  text = Trim(text);
  size_t i = 0;
  // Cleared first, so fields from an earlier use of number do not leak into this scan.
  number = {};
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) number.negative = text[i++] == '-';
  std::string mantissa;
  int64_t fraction_digits = 0;
  bool seen_separator = false;
  // Digits with at most one decimal separator: mantissa keeps every digit and fraction_digits
  // counts those after the separator. A second separator or any other character ends the loop and
  // is judged below.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      mantissa.push_back(c);
      if (seen_separator) ++fraction_digits;
    } else if (c == decimal_separator && !seen_separator) {
      seen_separator = true;
    } else {
      break;
    }
  }
  // At least one digit is required, so "." and "+" fail while ".5" and "5." pass.
  if (mantissa.empty()) return false;
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    // An E must be followed by digits, after an optional sign.
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      // Far beyond any double; held there so the sum below cannot overflow.
      if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  // Anything left over, such as a second separator or a trailing letter, fails the scan.
  if (i != text.size()) return false;
  size_t first = mantissa.find_first_not_of('0');
  if (first == std::string::npos) return true;  // zero
  size_t last = mantissa.find_last_not_of('0');
  number.digits = mantissa.substr(first, last - first + 1);
  // Leading zeros are dropped and trailing zeros move into the exponent. For "012.340" the
  // mantissa is "012340" with three fraction digits, so digits become "1234" and the exponent 0 -
  // 3 + 1 = -2, that is 1234 x 10^-2 = 12.34.
  number.exponent = exponent - fraction_digits + static_cast<int64_t>(mantissa.size() - 1 - last);
  return true;
}

// Position of the decimal point after the first digit: value = 0.d1d2.. x 10^point.
int64_t DecimalPoint(const TDecimalNumber& number) {
  // For digits "1234" and exponent -2 the point is 2: 0.1234 x 10^2 = 12.34.
  return static_cast<int64_t>(number.digits.size()) + number.exponent;
}

bool TryDecimalToFloat(const TDecimalNumber& number, double& value) {
  // Zero keeps its sign, and so do values that underflow.
  const double zero = number.negative ? -0.0 : 0.0;
  // A point below -400 lies beneath the smallest double above zero, so the value is taken as zero
  // without parsing; a point above 400 lies beyond the largest double and fails.
  if (number.digits.empty() || DecimalPoint(number) < -400) {
    value = zero;
    return true;
  }
  if (DecimalPoint(number) > 400) return false;
  // The normalized digits go to std::from_chars as digits followed by an exponent, so the double
  // is the nearest one to the whole decimal text, however many digits it has.
  const std::string text = number.digits + "e" + std::to_string(number.exponent);
  double magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude,
                                            std::chars_format::general);
  // Out of range is told apart by the decimal point: a large value overflows and fails, a tiny one
  // becomes a signed zero.
  if (error == std::errc::result_out_of_range) {
    if (DecimalPoint(number) > 0) return false;  // overflow
    value = zero;                                // underflow
    return true;
  }
  // A text not consumed to its end or a result that is not finite fails.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(magnitude)) {
    return false;
  }
  value = number.negative ? -magnitude : magnitude;
  return true;
}

// Ten-thousandths, the digits beyond the fourth decimal rounding to nearest,
// halves to even.
bool TryDecimalToCurrency(const TDecimalNumber& number, int64_t& currency) {
  // Zero (empty digits) is zero units whatever its sign or exponent.
  if (number.digits.empty()) {
    currency = 0;
    return true;
  }
  // The magnitude may reach 2^63 for a negative value and only 2^63 - 1 for a positive one.
  const uint64_t limit = number.negative ? kNegativeLimit : kNegativeLimit - 1;
  // Units are ten-thousandths, so shift moves the decimal exponent to the units place: 12.34
  // (digits "1234", exponent -2) has shift 2 and becomes 123400 units.
  const int64_t shift = number.exponent + kCurrencyDecimals;  // units = digits x 10^shift
  const auto digit_count = static_cast<int64_t>(number.digits.size());
  if (shift > 19 || digit_count + shift > 19) return false;  // at least 10^19
  uint64_t magnitude = 0;
  // kept is how many leading digits land at or above the units place; it is negative when even the
  // first digit lies more than one place below a unit, as for 0.000001 (shift -2, kept -1).
  const int64_t kept = shift >= 0 ? digit_count : digit_count + shift;
  for (int64_t i = 0; i < kept; ++i) {
    const auto digit = static_cast<uint64_t>(number.digits[i] - '0');
    // Builds the kept digits with a check before each step, so magnitude never passes the sign's
    // limit.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // A positive shift appends zeros, again checked before each multiplication.
  for (int64_t i = 0; i < shift; ++i) {
    if (magnitude > limit / 10) return false;
    magnitude *= 10;
  }
  if (kept < digit_count) {
    // The dropped digits: the first decides, the rest (not all zero, as the
    // digits have no trailing zeros) break a tie.
    const int first_dropped = kept >= 0 ? number.digits[kept] - '0' : 0;
    // A negative kept means the first dropped place is an implicit zero and the real digits all
    // follow it, so there is always more; 0.000001 then gives 0 units, as that first dropped digit
    // 0 is below 5.
    const bool more = kept + 1 < digit_count || kept < 0;
    // Ties go to even: "0.00005" (kept 0, first dropped 5, nothing more, magnitude 0) stays 0
    // units, while "0.00015" (magnitude 1, odd) rounds to 2.
    const bool round_up = first_dropped > 5 || (first_dropped == 5 && (more || magnitude % 2 == 1));
    if (round_up) {
      // Rounding up from the limit itself would leave the signed range, so it fails.
      if (magnitude == limit) return false;
      ++magnitude;
    }
  }
  return SignedFromMagnitude(magnitude, number.negative, currency);
}

// Bounds for converting doubles: a truncated double from -2^63 up to below 2^63 fits int64_t, and
// from 2^52 up the spacing between doubles is at least 1.
inline constexpr double kTwoTo63 = 9223372036854775808.0;
inline constexpr double kTwoTo52 = 4503599627370496.0;

// --- Dates and times ---------------------------------------------------------------------

bool TryParseSQLDate(std::string_view text, int32_t& day_number) {
  // Splits at the first two hyphens into year, month and day; the day takes the rest, so a further
  // hyphen makes it fail to parse, and a leading hyphen leaves an empty year that fails.
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return false;
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  // Each part may carry the leading blanks or sign TryParseInt32 allows; whether the date exists
  // is left to TryEncodeDayNumber.
  return TryParseInt32(text.substr(0, first), year) &&
         TryParseInt32(text.substr(first + 1, second - first - 1), month) &&
         TryParseInt32(text.substr(second + 1), day) &&
         TryEncodeDayNumber(year, month, day, day_number);
}

// kNone means the text had no marker and the hour is used as given.
enum class TClockHalf { kNone, kAM, kPM };

// Hours of the 12-hour clock on the 24-hour clock: 12 AM is 0, 1 PM .. 11 PM are 13 .. 23.
int32_t AdjustHour(int32_t hour, TClockHalf half) {
  // Hours outside 1..12 pass unchanged even with a marker, so "13 PM" stays 13 and "0 AM" stays 0.
  if (half == TClockHalf::kAM && hour == 12) return 0;
  if (half == TClockHalf::kPM && hour >= 1 && hour <= 11) return hour + 12;
  return hour;
}

bool TryParseSQLTime(std::string_view text, int32_t& msecs_of_day) {
  // Works on an upper-cased copy so the markers are found in any case.
  std::string work = UpperAscii(text);
  TClockHalf half = TClockHalf::kNone;
  // The first "AM" anywhere in the text is removed; "PM" is looked for only when there is none.
  if (RemoveWordIgnoringCase(work, "AM")) {
    half = TClockHalf::kAM;
  } else if (RemoveWordIgnoringCase(work, "PM")) {
    half = TClockHalf::kPM;
  }
  const std::string_view rest = Trim(work);
  const size_t first = rest.find(':');
  // At least hour and minute are needed, separated by a colon.
  if (first == std::string_view::npos) return false;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t msec = 0;
  if (!TryParseInt32(rest.substr(0, first), hour)) return false;
  const std::string_view after_hour = rest.substr(first + 1);
  const size_t colon = after_hour.find(':');
  // Without a second colon the minute is the whole rest of the text.
  if (!TryParseInt32(after_hour.substr(0, colon), minute)) return false;
  if (colon != std::string_view::npos) {
    const std::string_view seconds = after_hour.substr(colon + 1);
    const size_t dot = seconds.find('.');
    if (!TryParseInt32(seconds.substr(0, dot), second)) return false;
    // The digits after the point are read as a whole number of milliseconds, so ".5" is 5 ms and
    // ".250" is 250 ms; "1:05:09.250 PM" gives 13:05:09 and 250 ms.
    if (dot != std::string_view::npos && !TryParseInt32(seconds.substr(dot + 1), msec))
      return false;
  }
  return TryEncodeTimeOfDay(AdjustHour(hour, half), minute, second, msec, msecs_of_day);
}

bool TryParseSQLDateTime(std::string_view text, TTimeStamp& stamp) {
  // The first space separates date and time; a text with a colon but no space is a time alone on
  // day kDateDelta, and anything else is a date alone at time 0.
  const size_t space = text.find(' ');
  if (space != std::string_view::npos) {
    return TryParseSQLDate(text.substr(0, space), stamp.Date) &&
           TryParseSQLTime(text.substr(space + 1), stamp.Time);
  }
  if (text.find(':') != std::string_view::npos) {
    stamp.Date = kDateDelta;
    return TryParseSQLTime(text, stamp.Time);
  }
  stamp.Time = 0;
  return TryParseSQLDate(text, stamp.Date);
}

TDateTime MSecsOfDayToDateTime(int32_t msecs_of_day) {
  // Pairs the time of day with day number kDateDelta before turning it into a date-time value.
  return TimeStampToDateTime(TTimeStamp{msecs_of_day, kDateDelta});
}

int32_t CurrentYear() {
  // The year of the local date now, the base for two-digit years.
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  DecodeDate(CurrentLocalDateTime(), year, month, day);
  return year;
}

// --- Import formats ----------------------------------------------------------------------

bool TryImportDate(std::string_view text, std::string_view format, int32_t current_year,
                   int32_t window, int32_t& day_number) {
  // The format gives only the order of day, month and year (each letter's first appearance, any
  // case) and the separator (its first non-letter character); the widths of its runs are not used.
  // For "dd.mm.yyyy" the order is D, M, Y and the separator '.'.
  std::vector<char> order;
  char separator = 0;
  for (const char c : format) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      const char letter = UpperAscii(c);
      if ((letter == 'D' || letter == 'M' || letter == 'Y') &&
          std::find(order.begin(), order.end(), letter) == order.end()) {
        order.push_back(letter);
      }
    } else if (separator == 0) {
      separator = c;
    }
  }
  // A format without all three letters or without a separator fails every text.
  if (order.size() != 3 || separator == 0) return false;
  const std::vector<std::string_view> parts = Split(text, separator);
  // Exactly three parts: "05.03.2024" parses, "05.03" does not.
  if (parts.size() != 3) return false;
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  for (size_t i = 0; i < 3; ++i) {
    int32_t value = 0;
    if (!TryParseInt32(parts[i], value)) return false;
    switch (order[i]) {
      case 'D': day = value; break;
      case 'M': month = value; break;
      default:
        // A year part shorter than three characters goes through the century window, so with
        // "dd.mm.yy" the text "05.03.24" puts year 24 into the window's hundred years. Blanks and
        // a sign count toward that length.
        year = parts[i].size() < 3 ? ApplyTwoDigitYearWindow(value, current_year, window) : value;
        break;
    }
  }
  return TryEncodeDayNumber(year, month, day, day_number);
}

bool TryImportTime(std::string_view text, std::string_view format, int32_t& msecs_of_day) {
  std::vector<char> order;
  char separator = 0;
  bool twelve_hour = false;
  // Reads the format letter by letter: an A or P followed by M marks a 12-hour clock and is
  // skipped with its M, so that M is not taken as minutes; H, M or N, S and Z fix the order of the
  // fields, at most four, each once. The first non-letter is the separator.
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      if (separator == 0) separator = c;
      continue;
    }
    char letter = UpperAscii(c);
    if ((letter == 'A' || letter == 'P') && i + 1 < format.size() &&
        UpperAscii(format[i + 1]) == 'M') {
      twelve_hour = true;  // an AM/PM indicator, not minutes
      ++i;
      continue;
    }
    if (letter == 'N') letter = 'M';  // the minute letter of the export formats
    if ((letter == 'H' || letter == 'M' || letter == 'S' || letter == 'Z') && order.size() < 4 &&
        std::find(order.begin(), order.end(), letter) == order.end()) {
      order.push_back(letter);
    }
  }
  // A format naming no field fails every text.
  if (order.empty()) return false;

  std::string work(text);
  TClockHalf half = TClockHalf::kNone;
  // Markers are removed only when the format has one; otherwise "AM" or "PM" stays in the text and
  // its part fails to parse.
  if (twelve_hour) {
    if (RemoveWordIgnoringCase(work, "AM")) {
      half = TClockHalf::kAM;
    } else if (RemoveWordIgnoringCase(work, "PM")) {
      half = TClockHalf::kPM;
    }
  }
  const std::string_view rest = Trim(work);
  std::vector<std::string_view> parts =
      separator == 0 ? std::vector<std::string_view>{rest} : Split(rest, separator);
  // Fewer parts than fields leave the later fields at zero, so "10:30" fits "hh:nn:ss"; more parts
  // than fields fail.
  if (parts.size() > order.size()) return false;

  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t msec = 0;
  // Stores a parsed part in the field named by kind, with 'Z' falling to the default, the
  // milliseconds.
  auto assign = [&](char kind, std::string_view part) {
    int32_t value = 0;
    if (!TryParseInt32(part, value)) return false;
    switch (kind) {
      case 'H': hour = value; break;
      case 'M': minute = value; break;
      case 'S': second = value; break;
      default: msec = value; break;
    }
    return true;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // With "hh:nn:ss", "10:30:15.250" has a last part "15.250": 250 goes to the milliseconds and
    // 15 to the seconds. The point is looked for only when the last part is not itself the
    // milliseconds.
    if (i + 1 == parts.size() && order[i] != 'Z') {
      // The last part may carry the milliseconds after a point.
      const size_t dot = part.find('.');
      if (dot != std::string_view::npos) {
        if (!assign('Z', part.substr(dot + 1))) return false;
        part = part.substr(0, dot);
      }
    }
    if (!assign(order[i], part)) return false;
  }
  // Both time readers apply AdjustHour the same way, so "12:15 AM" becomes 0:15.
  return TryEncodeTimeOfDay(AdjustHour(hour, half), minute, second, msec, msecs_of_day);
}

// --- Date-time formatting ----------------------------------------------------------------

bool HasClockHalfSpecifier(std::string_view format) {
  // Tracks an open quote, single or double, so letters inside quoted text are not taken as
  // specifiers.
  char quote = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (UpperAscii(c) == 'A') {
      const std::string upper = UpperAscii(format.substr(i, 5));
      // Any of AM/PM, A/P or AMPM in any case, outside quotes, switches the hours to the 12-hour
      // clock.
      if (upper.starts_with("AM/PM") || upper.starts_with("A/P") || upper.starts_with("AMPM")) {
        return true;
      }
    }
  }
  return false;
}

// With settings_separators "/" and ":" stand for the separators of the
// settings; without, they are written as they stand (export formats name
// the file's own separators, so that the import of the same formats reads
// the text back).
void AppendFormatted(std::string& out, std::string_view format, TTimeStamp stamp,
                     const TFormatSettings& settings, bool settings_separators, int depth) {
  // Decodes the stamp once; each specifier below picks its part.
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  DecodeDayNumber(stamp.Date, year, month, day);
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t msec = 0;
  DecodeTimeOfDay(stamp.Time, hour, minute, second, msec);
  // Day numbers below 1 are not given to DayOfWeekISOOfDayNumber and take index 0.
  const int32_t weekday =
      stamp.Date >= 1 ? DayOfWeekISOOfDayNumber(stamp.Date) % 7 : 0;  // 0 = Sunday
  const bool twelve_hour = HasClockHalfSpecifier(format);
  // On the 12-hour clock 0 and 12 show as 12, and 13 as 1.
  const int32_t shown_hour = twelve_hour ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
  // Expands a settings format in place; depth stops at 2, so a settings format that names itself,
  // such as a short date format holding "ddddd", ends after three levels instead of recursing
  // without end.
  auto nested = [&](std::string_view nested_format) {
    if (depth < 2) {
      AppendFormatted(out, nested_format, stamp, settings, settings_separators, depth + 1);
    }
  };

  // The last letter specifier seen, across separators and quoted text, lets "mm" after "hh" mean
  // minutes.
  char last_letter = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    // Quoted text is copied without its quotes; a quote that is never closed copies the rest of
    // the format.
    if (c == '"' || c == '\'') {
      const size_t close = format.find(c, i + 1);
      const size_t end = close == std::string_view::npos ? format.size() : close;
      out.append(format.substr(i + 1, end - i - 1));
      i = end == format.size() ? end : end + 1;
      continue;
    }
    const char letter = UpperAscii(c);
    size_t run = 1;
    // A letter's run is every following copy of it in any case, so "yyyy" and "YYyy" are both a
    // run of 4; every other character is a run of 1.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      while (i + run < format.size() && UpperAscii(format[i + run]) == letter) ++run;
    }
    switch (letter) {
      // Runs of one or two give the year mod 100 as two digits, longer runs the year padded to
      // four.
      case 'Y': out += run <= 2 ? Padded(year % 100, 2) : Padded(year, 4); break;
      case 'M':
        // M right after an H specifier is minutes: in "hh:mm" the colon does not reset
        // last_letter, so mm shows minutes, while in "mm/dd" it is the month. Runs of 3, and of 4
        // or more, give the month's short and long names, and nothing for a month outside 1..12.
        if (last_letter == 'H' && run <= 2) {
          out += run == 1 ? std::to_string(minute) : Padded(minute, 2);
        } else if (run == 1) {
          out += std::to_string(month);
        } else if (run == 2) {
          out += Padded(month, 2);
        } else if (month >= 1 && month <= 12) {
          out += run == 3 ? settings.short_month_names[month - 1]
                          : settings.long_month_names[month - 1];
        }
        break;
      case 'D':
        // d and dd are the day of the month, ddd and dddd the weekday's names, ddddd the short
        // date format and six or more the long one.
        if (run == 1) {
          out += std::to_string(day);
        } else if (run == 2) {
          out += Padded(day, 2);
        } else if (run == 3) {
          out += settings.short_day_names[weekday];
        } else if (run == 4) {
          out += settings.long_day_names[weekday];
        } else if (run == 5) {
          nested(settings.short_date_format);
        } else {
          nested(settings.long_date_format);
        }
        break;
      case 'H': out += run == 1 ? std::to_string(shown_hour) : Padded(shown_hour, 2); break;
      case 'N': out += run == 1 ? std::to_string(minute) : Padded(minute, 2); break;
      case 'S': out += run == 1 ? std::to_string(second) : Padded(second, 2); break;
      // zzz and longer runs pad the milliseconds to three digits.
      case 'Z': out += run == 1 ? std::to_string(msec) : Padded(msec, 3); break;
      // t expands the short time format, tt and longer runs the long one.
      case 'T': nested(run == 1 ? settings.short_time_format : settings.long_time_format); break;
      case 'C':
        nested(settings.short_date_format);
        // c shows the short date and adds a space and the long time only when the time is not 0.
        if (stamp.Time != 0) {
          out += ' ';
          nested(settings.long_time_format);
        }
        break;
      // AM/PM writes the format's own two letters for the half, keeping their case, so "am/pm"
      // writes "am" or "pm"; A/P writes one letter the same way and AMPM the settings' strings;
      // any other A run is copied.
      case 'A': {
        const std::string upper = UpperAscii(format.substr(i, 5));
        if (upper.starts_with("AM/PM")) {
          out += hour < 12 ? format.substr(i, 2) : format.substr(i + 3, 2);
          run = 5;
        } else if (upper.starts_with("A/P")) {
          out += hour < 12 ? format[i] : format[i + 2];
          run = 3;
        } else if (upper.starts_with("AMPM")) {
          out += hour < 12 ? settings.time_am_string : settings.time_pm_string;
          run = 4;
        } else {
          out.append(format.substr(i, run));
        }
        break;
      }
      case '/': out += settings_separators ? settings.date_separator : c; break;
      case ':': out += settings_separators ? settings.time_separator : c; break;
      // Any other character or letter run is copied as it stands.
      default: out.append(format.substr(i, run)); break;
    }
    // Only letters update last_letter, so separators between hh and mm keep the minute rule.
    if (std::isalpha(static_cast<unsigned char>(c))) last_letter = letter;
    i += run;
  }
}

std::string FormatTimeStamp(std::string_view format, TTimeStamp stamp,
                            const TFormatSettings& settings, bool settings_separators) {
  std::string out;
  // Starts at depth 0, leaving two levels for nested settings formats.
  AppendFormatted(out, format, stamp, settings, settings_separators, 0);
  return out;
}

// --- Regional date and time texts --------------------------------------------------------

bool TryLocalDate(std::string_view text, const TFormatSettings& settings, int32_t current_year,
                  int32_t& day_number) {
  std::vector<char> order;
  // Only the order of the letters in the short date format is used; the separator is always the
  // settings' date_separator.
  for (const char c : settings.short_date_format) {
    const char letter = UpperAscii(c);
    if ((letter == 'D' || letter == 'M' || letter == 'Y') &&
        std::find(order.begin(), order.end(), letter) == order.end()) {
      order.push_back(letter);
    }
  }
  // A short date format lacking one of the three letters falls back to year, month, day.
  if (order.size() != 3) order = {'Y', 'M', 'D'};
  const std::vector<std::string_view> parts = Split(Trim(text), settings.date_separator);
  // Two parts are day and month in the order left once the year is removed, and the year is the
  // current one: with "d/m/y" and '/', "5/3" is day 5 of month 3 in current_year. The order always
  // holds a Y here, from either branch above.
  if (parts.size() == 2) {
    order.erase(std::find(order.begin(), order.end(), 'Y'));
  } else if (parts.size() != 3) {
    return false;
  }
  int32_t year = current_year;
  int32_t month = 0;
  int32_t day = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // Each part must be plain digits, without the blanks or sign TryParseInt32 would allow.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    int32_t value = 0;
    if (!TryParseInt32(part, value)) return false;
    switch (order[i]) {
      case 'D': day = value; break;
      case 'M': month = value; break;
      default:
        // A year of one or two digits goes through the settings' century window.
        year = part.size() < 3 ? ApplyTwoDigitYearWindow(value, current_year,
                                                         settings.two_digit_year_century_window)
                               : value;
        break;
    }
  }
  return TryEncodeDayNumber(year, month, day, day_number);
}

bool TryLocalTime(std::string_view text, const TFormatSettings& settings, int32_t& msecs_of_day) {
  std::string_view rest = Trim(text);
  TClockHalf half = TClockHalf::kNone;
  // Removes a marker found at the end or, failing that, at the start, ignoring case; once a marker
  // is found no later one is looked for, and an empty marker is skipped.
  auto strip_marker = [&](std::string_view marker, TClockHalf marker_half) {
    if (marker.empty() || half != TClockHalf::kNone || rest.size() < marker.size()) return;
    if (EqualsIgnoringCase(rest.substr(rest.size() - marker.size()), marker)) {
      rest = Trim(rest.substr(0, rest.size() - marker.size()));
      half = marker_half;
    } else if (EqualsIgnoringCase(rest.substr(0, marker.size()), marker)) {
      rest = Trim(rest.substr(marker.size()));
      half = marker_half;
    }
  };
  // The settings' strings are tried before the plain AM and PM, so a regional marker wins when
  // both could match.
  strip_marker(settings.time_am_string, TClockHalf::kAM);
  strip_marker(settings.time_pm_string, TClockHalf::kPM);
  strip_marker("AM", TClockHalf::kAM);
  strip_marker("PM", TClockHalf::kPM);

  std::vector<std::string_view> parts = Split(rest, settings.time_separator);
  // Hour and minute, with seconds optional; one part or four fail.
  if (parts.size() < 2 || parts.size() > 3) return false;
  std::string_view msec_text;
  // Milliseconds follow either a point or the decimal separator, and only in a third part:
  // "2:05:07,5 pm" with ',' as decimal separator gives 14:05:07 and 5 ms. With only two parts a
  // point stays in the minute part, which then fails the digit check.
  const size_t point = parts.back().find_first_of(std::string{'.', settings.decimal_separator});
  if (parts.size() == 3 && point != std::string_view::npos) {
    msec_text = parts.back().substr(point + 1);
    parts.back() = parts.back().substr(0, point);
  }
  int32_t values[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i].find_first_not_of("0123456789") != std::string_view::npos ||
        !TryParseInt32(parts[i], values[i])) {
      return false;
    }
  }
  if (parts.size() == 3 && point != std::string_view::npos &&
      (msec_text.empty() || msec_text.find_first_not_of("0123456789") != std::string_view::npos ||
       !TryParseInt32(msec_text, values[3]))) {
    return false;
  }
  // With a marker the hour must be 1..12, stricter than the SQL reader.
  if (half != TClockHalf::kNone && (values[0] < 1 || values[0] > 12)) return false;
  return TryEncodeTimeOfDay(AdjustHour(values[0], half), values[1], values[2], values[3],
                            msecs_of_day);
}

bool TryLocalDateTime(std::string_view text, const TFormatSettings& settings, int32_t current_year,
                      TTimeStamp& stamp) {
  const std::string_view trimmed = Trim(text);
  // A first blank or tab splits date and time; if that fails the whole text is tried as a date at
  // time 0 and then as a time on day kDateDelta, so "10:00 PM" can still be read as a time when
  // "10:00" is no date.
  const size_t blank = trimmed.find_first_of(" \t");
  if (blank != std::string_view::npos &&
      TryLocalDate(trimmed.substr(0, blank), settings, current_year, stamp.Date) &&
      TryLocalTime(trimmed.substr(blank + 1), settings, stamp.Time)) {
    return true;
  }
  if (TryLocalDate(trimmed, settings, current_year, stamp.Date)) {
    stamp.Time = 0;
    return true;
  }
  stamp.Date = kDateDelta;
  return TryLocalTime(trimmed, settings, stamp.Time);
}

}  // namespace

// --- Regional settings -------------------------------------------------------------------

namespace {

// Function-local statics are built on first use in a thread-safe way, whatever order other statics
// start in.
std::mutex& FormatSettingsLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const TFormatSettings>& FormatSettingsSlot() {
  // Starts from default-constructed settings, so readers get a value before any SetFormatSettings.
  static std::shared_ptr<const TFormatSettings> slot = std::make_shared<const TFormatSettings>();
  return slot;
}

}  // namespace

std::shared_ptr<const TFormatSettings> CurrentFormatSettings() {
  // Returns a copy of the pointer under the lock; the settings it points at stay alive and
  // unchanged while the caller holds it, even if they are replaced meanwhile.
  std::lock_guard guard(FormatSettingsLock());
  return FormatSettingsSlot();
}

void SetFormatSettings(const TFormatSettings& settings) {
  // The copy is made before locking, so the lock covers only the pointer swap.
  auto replacement = std::make_shared<const TFormatSettings>(settings);
  std::lock_guard guard(FormatSettingsLock());
  FormatSettingsSlot() = std::move(replacement);
}

TDateTime CurrentLocalDateTime() {
  timespec now{};
  // Wall-clock time, split into local fields by localtime_r, which writes into the caller's tm
  // rather than shared static storage.
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  int32_t day_number = 0;
  // tm counts years from 1900 and months from 0; a date that does not encode falls back to day
  // kDateDelta.
  if (!TryEncodeDayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, day_number)) {
    day_number = kDateDelta;
  }
  const int32_t second = std::min(local.tm_sec, 59);  // a leap second stays in its minute
  // Milliseconds of the day plus the clock's nanoseconds cut to whole milliseconds.
  const int32_t msecs = ((local.tm_hour * 60 + local.tm_min) * 60 + second) * 1000 +
                        static_cast<int32_t>(now.tv_nsec / 1000000);
  return TimeStampToDateTime(TTimeStamp{msecs, day_number});
}

// Moves a two-digit year into the hundred years starting window years before current_year. With
// current_year 2024 and window 50 the base is 1974: 24 becomes 1924, then 2024 as it lies below
// the base, and 80 becomes 1980. With window 0 the year goes into the current century and is never
// moved: 99 becomes 2099.
int32_t ApplyTwoDigitYearWindow(int32_t year, int32_t current_year, int32_t window) {
  const int32_t century_base = current_year - window;
  year += century_base / 100 * 100;
  if (window > 0 && year < century_base) year += 100;
  return year;
}

// --- Number texts ------------------------------------------------------------------------

int32_t TextToInteger(std::string_view text) {
  int32_t value = 0;
  // Only the 32-bit range is accepted; anything else raises with the text as given.
  if (!TryParseInt32(text, value)) RaiseConvertError(kInvalidIntegerMessage, text);
  return value;
}

int64_t TextToLargeInt(std::string_view text) {
  // The full 64-bit range, INT64_MIN included.
  int64_t value = 0;
  if (!TryParseInteger(text, std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max(), value)) {
    RaiseConvertError(kInvalidIntegerMessage, text);
  }
  return value;
}

double TextToFloat(std::string_view text, char decimal_separator) {
  TDecimalNumber number;
  double value = 0;
  // A text that does not scan or a value beyond the double range raises; a value too small becomes
  // zero.
  if (!ScanDecimalNumber(text, decimal_separator, number) || !TryDecimalToFloat(number, value)) {
    RaiseConvertError(kInvalidFloatMessage, text);
  }
  return value;
}

int64_t TextToCurrency(std::string_view text, char decimal_separator) {
  TDecimalNumber number;
  int64_t currency = 0;
  // The text is rounded to ten-thousandths with halves to even; a value outside the 64-bit unit
  // range raises.
  if (!ScanDecimalNumber(text, decimal_separator, number) ||
      !TryDecimalToCurrency(number, currency)) {
    RaiseConvertError(kInvalidBcdMessage, text);
  }
  return currency;
}

std::string FloatToText(double value, char decimal_separator) {
  // NaN and infinities are written as words.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Both zeros are written "0".
  if (value == 0) return "0";
  // The shortest digits that read back to the same double.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  std::string digits;
  // Collects the mantissa's digits without its point or sign: -1.25e+03 gives "125".
  for (const char c : scientific.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int32_t exponent = 0;
  // Skips the 'e' and a '+'; a '-' is left for std::from_chars to read.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);

  std::string text = negative ? "-" : "";
  // Exponents below -4 or from 15 up use the E form without a plus sign: 1.5e20 becomes "1.5E20"
  // and 1e-5 "1E-5".
  if (exponent < -4 || exponent >= 15) {
    text += digits[0];
    if (digits.size() > 1) {
      text += decimal_separator;
      text.append(digits, 1);
    }
    text += 'E';
    text += std::to_string(exponent);
  } else if (exponent >= 0) {
    const auto integer_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      text += digits;
      text.append(integer_digits - digits.size(), '0');
    } else {
      text.append(digits, 0, integer_digits);
      text += decimal_separator;
      text.append(digits, integer_digits);
    }
  } else {
    text += '0';
    text += decimal_separator;
    text.append(static_cast<size_t>(-exponent - 1), '0');
    text += digits;
  }
  return text;
}

std::string CurrencyToText(int64_t currency, char decimal_separator) {
  // Whole units, then the four fraction digits with trailing zeros dropped: 123400 units is
  // "12.34" and -5 is "-0.0005"; a whole value gets no separator.
  const uint64_t magnitude = Magnitude(currency);
  std::string text = currency < 0 ? "-" : "";
  text += std::to_string(magnitude / kCurrencyScale);
  const auto fraction = static_cast<int64_t>(magnitude % kCurrencyScale);
  if (fraction != 0) {
    std::string fraction_digits = Padded(fraction, kCurrencyDecimals);
    fraction_digits.erase(fraction_digits.find_last_not_of('0') + 1);
    text += decimal_separator;
    text += fraction_digits;
  }
  return text;
}

// --- SQL literals ------------------------------------------------------------------------

std::string DayNumberToSQLText(int32_t day_number) {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  DecodeDayNumber(day_number, year, month, day);
  // Year padded to four digits, month and day to two: year 99 writes "0099-01-05".
  return Padded(year, 4) + "-" + Padded(month, 2) + "-" + Padded(day, 2);
}

// Seconds are written only when not zero, and milliseconds only with them and unpadded: 5 ms after
// 10:00:07 writes "10:00:07.5", which TryParseSQLTime reads back as 5 ms.
std::string MSecsOfDayToSQLText(bool twenty_four_hour, int32_t msecs_of_day) {
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t msec = 0;
  DecodeTimeOfDay(msecs_of_day, hour, minute, second, msec);
  // On the 12-hour clock 0 shows as 12 AM and 13 as 01 PM.
  const int32_t shown_hour = twenty_four_hour ? hour : (hour % 12 == 0 ? 12 : hour % 12);
  std::string text = Padded(shown_hour, 2) + ":" + Padded(minute, 2);
  if (second != 0) {
    text += ":" + Padded(second, 2);
    if (msec != 0) text += "." + std::to_string(msec);
  }
  if (!twenty_four_hour) text += hour < 12 ? " AM" : " PM";
  return text;
}

std::string TimeStampToSQLText(bool twenty_four_hour, TTimeStamp stamp) {
  return DayNumberToSQLText(stamp.Date) + " " + MSecsOfDayToSQLText(twenty_four_hour, stamp.Time);
}

std::string DateToSQLText(TDateTime date) { return DayNumberToSQLText(DateTimeToDayNumber(date)); }

std::string TimeToSQLText(bool twenty_four_hour, TDateTime time) {
  // Only the time part of the date-time value is used.
  return MSecsOfDayToSQLText(twenty_four_hour, DateTimeToTimeStamp(time).Time);
}

std::string DateTimeToSQLText(bool twenty_four_hour, TDateTime timestamp) {
  return TimeStampToSQLText(twenty_four_hour, DateTimeToTimeStamp(timestamp));
}

TDateTime SQLTextToDate(std::string_view text) {
  int32_t day_number = 0;
  if (!TryParseSQLDate(text, day_number)) RaiseConvertError(kInvalidDateMessage, text);
  return DayNumberToDateTime(day_number);
}

TDateTime SQLTextToTime(std::string_view text) {
  int32_t msecs = 0;
  if (!TryParseSQLTime(text, msecs)) RaiseConvertError(kInvalidTimeMessage, text);
  return MSecsOfDayToDateTime(msecs);
}

TDateTime SQLTextToDateTime(std::string_view text) {
  TTimeStamp stamp;
  if (!TryParseSQLDateTime(text, stamp)) RaiseConvertError(kInvalidDateTimeMessage, text);
  // Composed through the time stamp: before 1899-12-30 the date-time value's
  // fraction still counts forward from midnight, so a plain sum would be wrong.
  return TimeStampToDateTime(stamp);
}

std::string BooleanToSQLText(bool value) { return value ? "True" : "False"; }

bool SQLTextToBoolean(std::string_view text) {
  // Matched whole, ignoring case, with no trimming; any other text raises.
  if (EqualsIgnoringCase(text, "TRUE")) return true;
  if (EqualsIgnoringCase(text, "FALSE")) return false;
  RaiseConvertError(kInvalidBooleanMessage, text);
}

// SQL literals always use '.' as decimal point, whatever the regional settings.
std::string FloatToSQLText(double value) { return FloatToText(value, '.'); }
std::string BcdToSQLText(int64_t currency) { return CurrencyToText(currency, '.'); }
double SQLTextToFloat(std::string_view text) { return TextToFloat(text, '.'); }
int64_t SQLTextToBcd(std::string_view text) { return TextToCurrency(text, '.'); }

// --- Stored values -----------------------------------------------------------------------

void SQLTextToDateTimeValue(std::string_view text, TFieldType type, uint8_t* image) {
  // The image gets an int32 day number for a date, an int32 of milliseconds for a time and a
  // double from TimeStampToMSecs for a timestamp, so it needs room for 8 bytes for a timestamp.
  switch (type) {
    case kFieldTypeDate: {
      int32_t day_number = 0;
      if (!TryParseSQLDate(text, day_number)) RaiseConvertError(kInvalidDateMessage, text);
      WriteInt32Value(image, day_number);
      return;
    }
    case kFieldTypeTime: {
      int32_t msecs = 0;
      if (!TryParseSQLTime(text, msecs)) RaiseConvertError(kInvalidTimeMessage, text);
      WriteInt32Value(image, msecs);
      return;
    }
    case kFieldTypeTimestamp: {
      TTimeStamp stamp;
      if (!TryParseSQLDateTime(text, stamp)) RaiseConvertError(kInvalidDateTimeMessage, text);
      WriteDoubleValue(image, TimeStampToMSecs(stamp));
      return;
    }
    // Any other type raises, even for valid text.
    default: RaiseConvertError(kInvalidDateTimeMessage, text);
  }
}

void ImportTextToDateTime(std::string_view text, TFieldType type, std::string_view date_format,
                          std::string_view time_format, uint8_t* image) {
  // The settings supply only the two-digit year window; the layout comes from the two formats.
  const std::shared_ptr<const TFormatSettings> settings = CurrentFormatSettings();
  const int32_t window = settings->two_digit_year_century_window;
  switch (type) {
    case kFieldTypeDate: {
      int32_t day_number = 0;
      if (!TryImportDate(text, date_format, CurrentYear(), window, day_number)) {
        RaiseConvertError(kInvalidDateMessage, text);
      }
      WriteInt32Value(image, day_number);
      return;
    }
    case kFieldTypeTime: {
      int32_t msecs = 0;
      if (!TryImportTime(text, time_format, msecs)) RaiseConvertError(kInvalidTimeMessage, text);
      WriteInt32Value(image, msecs);
      return;
    }
    case kFieldTypeTimestamp: {
      // A timestamp is the date text, the first space, then the time text, the form
      // DateTimeToExportText writes.
      const size_t space = text.find(' ');
      TTimeStamp stamp;
      if (space == std::string_view::npos ||
          !TryImportDate(text.substr(0, space), date_format, CurrentYear(), window, stamp.Date) ||
          !TryImportTime(text.substr(space + 1), time_format, stamp.Time)) {
        RaiseConvertError(kInvalidDateTimeMessage, text);
      }
      WriteDoubleValue(image, TimeStampToMSecs(stamp));
      return;
    }
    default: RaiseConvertError(kInvalidDateTimeMessage, text);
  }
}

std::string DateTimeToExportText(const uint8_t* image, TFieldType type,
                                 std::string_view date_format, std::string_view time_format) {
  const std::shared_ptr<const TFormatSettings> settings = CurrentFormatSettings();
  switch (type) {
    case kFieldTypeDate:
      // A date is formatted with time 0 and a time on day kDateDelta, so only the parts the format
      // asks for carry meaning.
      return FormatTimeStamp(date_format, TTimeStamp{0, ReadInt32Value(image)}, *settings, false);
    case kFieldTypeTime:
      return FormatTimeStamp(time_format, TTimeStamp{ReadInt32Value(image), kDateDelta}, *settings,
                             false);
    case kFieldTypeTimestamp: {
      const TTimeStamp stamp = MSecsToTimeStamp(ReadDoubleValue(image));
      // Date and time are formatted apart and joined by one space, matching the split in
      // ImportTextToDateTime.
      return FormatTimeStamp(date_format, stamp, *settings, false) + " " +
             FormatTimeStamp(time_format, stamp, *settings, false);
    }
    default: RaiseConvertError(kInvalidDateTimeMessage, "");
  }
}

void ImportTextToNumber(std::string_view text, TFieldType type, char decimal_separator,
                        uint8_t scale, uint8_t* image) {
  switch (type) {
    case kFieldTypeFloat: WriteDoubleValue(image, TextToFloat(text, decimal_separator)); return;
    case kFieldTypeBcd:
      // A BCD goes through currency units, rounded to ten-thousandths, and is then written at the
      // column's scale.
      CurrencyToBcd(TextToCurrency(text, decimal_separator), scale, image);
      return;
    default: RaiseConvertError(kInvalidFloatMessage, text);
  }
}

std::string NumberToExportText(const uint8_t* image, TFieldType type, char decimal_separator) {
  switch (type) {
    case kFieldTypeFloat: return FloatToText(ReadDoubleValue(image), decimal_separator);
    case kFieldTypeBcd: return CurrencyToText(BcdToCurrency(image), decimal_separator);
    default: RaiseConvertError(kInvalidFloatMessage, "");
  }
}

std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& settings) {
  // Here '/' and ':' become the settings' separators.
  return FormatTimeStamp(format, DateTimeToTimeStamp(value), settings, true);
}

// --- Rounding ------------------------------------------------------------------------------

namespace {

// Scales above 20 are cut to 20, within the range where PowerOfTen is exact.
inline constexpr uint8_t kMaxFloatScale = 20;

// 10^n for n up to 22 is exact in a double.
double PowerOfTen(uint8_t n) {
  double power = 1;
  for (uint8_t i = 0; i < n; ++i) power *= 10;
  return power;
}

// Units per step at n decimals: n = 2 gives 100, and n of 4 or more gives 1.
int64_t CurrencyStep(uint8_t n) {
  int64_t step = 1;
  for (uint8_t i = std::min<uint8_t>(n, kCurrencyDecimals); i < kCurrencyDecimals; ++i) step *= 10;
  return step;
}

}  // namespace

double TruncateFloatToScale(uint8_t n, double x) {
  // Zero of either sign is returned as it is.
  if (x == 0) return x;
  // NaN and infinities raise, with the value's text.
  if (!std::isfinite(x)) RaiseConvertError(kInvalidIntegerMessage, FloatToSQLText(x));
  const double power = PowerOfTen(std::min(n, kMaxFloatScale));
  const double scaled = x * power;
  // From 2^52 up a double holds no fraction: x has no digits beyond the
  // scale, and the 64-bit integer below could not hold the scaled value.
  if (!(std::fabs(scaled) < kTwoTo52)) return x;
  // With n = 2, 3.14159 scales to 314.159, truncates to 314 and divides back to the double nearest
  // 3.14.
  return static_cast<double>(static_cast<int64_t>(scaled)) / power;
}

double RoundFloatToScale(uint8_t n, double x) {
  // NaN and infinities are not refused here: they fail the comparison below and come back
  // unchanged.
  if (x == 0) return x;
  const double power = PowerOfTen(std::min(n, kMaxFloatScale));
  const double scaled = x * power;
  // From 2^52 up a double holds no fraction: nothing is left to round.
  if (!(std::fabs(scaled) < kTwoTo52)) return x;
  return std::round(scaled) / power;  // halves away from zero
}

int64_t TruncateCurrencyToScale(uint8_t n, int64_t c) {
  const int64_t step = CurrencyStep(n);
  // With n = 2 a step is 100 units: 12345 (1.2345) becomes 12300 and -12345 becomes -12300.
  return c - c % step;  // % truncates toward zero
}

int64_t RoundCurrencyToScale(uint8_t n, int64_t c) {
  const int64_t step = CurrencyStep(n);
  const int64_t remainder = c % step;
  int64_t result = c - remainder;
  // A remainder of at least half a step rounds away from zero: with n = 2, 12350 becomes 12400 and
  // -12350 becomes -12400. The step is added only then, and a sum past the 64-bit range raises.
  if (Magnitude(remainder) * 2 >= static_cast<uint64_t>(step) &&
      __builtin_add_overflow(result, c < 0 ? -step : step, &result)) {
    RaiseConvertError(kBcdOverflowMessage, "");
  }
  return result;
}

// v holds decimal digits times ten plus their count of decimal places in its last digit: 123452 is
// 12345 with 2 places, that is 123.45, giving 1234500 units.
int64_t ScaledDigitsToCurrency(int64_t v) {
  const uint64_t magnitude = Magnitude(v);
  const auto places = static_cast<uint32_t>(magnitude % 10);
  const uint64_t digits = magnitude / 10;
  uint64_t units = digits;
  bool fits = true;
  // Up to four places the digits are scaled up to ten-thousandths, with a check before each
  // multiplication that the magnitude stays below 2^63.
  if (places <= kCurrencyDecimals) {
    for (uint32_t i = places; i < kCurrencyDecimals && fits; ++i) {
      fits = units <= (kNegativeLimit - 1) / 10;
      units *= 10;
    }
  } else {
    // More places are divided down with ties to even: 1234565 is 123456 with 5 places, divided by
    // 10 with remainder 6, so 12346 units.
    uint64_t divisor = 1;
    for (uint32_t i = kCurrencyDecimals; i < places; ++i) divisor *= 10;
    const uint64_t remainder = units % divisor;
    units /= divisor;
    if (remainder * 2 > divisor || (remainder * 2 == divisor && units % 2 == 1)) ++units;
  }
  int64_t currency = 0;
  if (!fits || !SignedFromMagnitude(units, v < 0, currency)) {
    // The error text rebuilds the decimal form: digits 5 with 3 places become "0.005".
    std::string text = std::to_string(digits);
    if (text.size() <= places) text.insert(0, places + 1 - text.size(), '0');
    if (places > 0) text.insert(text.size() - places, 1, '.');
    RaiseConvertError(kInvalidBcdMessage, (v < 0 ? "-" : "") + text);
  }
  return currency;
}

// --- Literal checks ------------------------------------------------------------------------

bool IsValidWordText(std::string_view text) {
  // Word values are 0..65535.
  int64_t value = 0;
  return TryParseInteger(text, 0, 65535, value);
}

bool IsValidSmallIntText(std::string_view text) {
  int64_t value = 0;
  return TryParseInteger(text, -32768, 32767, value);
}

bool IsValidIntegerText(std::string_view text) {
  int32_t value = 0;
  return TryParseInt32(text, value);
}

bool IsValidLargeIntText(std::string_view text) {
  int64_t value = 0;
  return TryParseInteger(text, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), value);
}

bool IsValidBooleanText(std::string_view text) {
  return EqualsIgnoringCase(text, "TRUE") || EqualsIgnoringCase(text, "FALSE");
}

// Float and BCD literals use '.' and are valid only when they convert without overflow.
bool IsValidFloatText(std::string_view text) {
  TDecimalNumber number;
  double value = 0;
  return ScanDecimalNumber(text, '.', number) && TryDecimalToFloat(number, value);
}

bool IsValidBcdText(std::string_view text) {
  TDecimalNumber number;
  int64_t currency = 0;
  return ScanDecimalNumber(text, '.', number) && TryDecimalToCurrency(number, currency);
}

bool IsValidDateText(std::string_view text) {
  int32_t day_number = 0;
  return TryParseSQLDate(text, day_number);
}

bool IsValidTimestampText(std::string_view text) {
  TTimeStamp stamp;
  return TryParseSQLDateTime(text, stamp);
}

bool IsValidTimeText(std::string_view text) {
  int32_t msecs = 0;
  return TryParseSQLTime(text, msecs);
}

TDateTime LocalTextToDate(std::string_view text) {
  int32_t day_number = 0;
  if (!TryLocalDate(text, *CurrentFormatSettings(), CurrentYear(), day_number)) {
    RaiseConvertError(kInvalidDateMessage, text);
  }
  return DayNumberToDateTime(day_number);
}

TDateTime LocalTextToTime(std::string_view text) {
  int32_t msecs = 0;
  if (!TryLocalTime(text, *CurrentFormatSettings(), msecs))
    RaiseConvertError(kInvalidTimeMessage, text);
  return MSecsOfDayToDateTime(msecs);
}

TDateTime LocalTextToDateTime(std::string_view text) {
  TTimeStamp stamp;
  if (!TryLocalDateTime(text, *CurrentFormatSettings(), CurrentYear(), stamp)) {
    RaiseConvertError(kInvalidDateTimeMessage, text);
  }
  return TimeStampToDateTime(stamp);
}

bool IsValidDateTextLocal(std::string_view text) {
  int32_t day_number = 0;
  return TryLocalDate(text, *CurrentFormatSettings(), CurrentYear(), day_number);
}

bool IsValidTimeTextLocal(std::string_view text) {
  int32_t msecs = 0;
  return TryLocalTime(text, *CurrentFormatSettings(), msecs);
}

bool IsValidDateTimeTextLocal(std::string_view text) {
  TTimeStamp stamp;
  return TryLocalDateTime(text, *CurrentFormatSettings(), CurrentYear(), stamp);
}

// --- Type conversion in a buffer -----------------------------------------------------------

namespace {

// Bytes of the image of a fixed-size type; 0 for strings, bytes and BLOBs.
uint32_t FixedImageSize(TFieldType type) {
  switch (type) {
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeWord: return 2;
    case kFieldTypeDate:
    case kFieldTypeInteger:
    case kFieldTypeTime: return 4;
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
    case kFieldTypeLargeInt: return 8;
    case kFieldTypeBcd: return kBcdSize;
    default: return 0;
  }
}

// Only the types listed here can be converted; ConvertFieldValue leaves every other type untouched
// and reports success.
bool HasConversionRules(TFieldType type) {
  switch (type) {
    case kFieldTypeString:
    case kFieldTypeDate:
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeFloat:
    case kFieldTypeBcd:
    case kFieldTypeBytes:
    case kFieldTypeTime:
    case kFieldTypeTimestamp:
    case kFieldTypeWord:
    case kFieldTypeVarBytes:
    case kFieldTypeLargeInt: return true;
    default: return false;
  }
}

bool IsBytesType(TFieldType type) { return type == kFieldTypeBytes || type == kFieldTypeVarBytes; }

// Only integer types come here; LargeInt falls to the 64-bit default.
int64_t ReadIntegerImage(TFieldType type, const uint8_t* image) {
  switch (type) {
    case kFieldTypeSmallInt: return ReadInt16Value(image);
    case kFieldTypeWord: return ReadUInt16Value(image);
    case kFieldTypeInteger: return ReadInt32Value(image);
    default: return ReadInt64Value(image);
  }
}

// The conversion of one value, computed apart from the buffer and written
// back when it succeeds.
class TValueConversion {
 public:
  // buffer holds the source value and receives the target, which occupies its first target_size
  // bytes.
  TValueConversion(std::span<uint8_t> buffer, uint32_t target_size, TFieldType target_type,
                   uint8_t scale)
      : buffer_(buffer), target_size_(target_size), target_type_(target_type), scale_(scale) {}

  // An integer value into any integer width, a boolean, a float or a BCD.
  bool PutInteger(int64_t value) {
    // Each case checks the target's range before writing, so an out-of-range value fails without
    // touching the buffer.
    uint8_t image[8] = {};
    switch (target_type_) {
      case kFieldTypeSmallInt:
        if (value < -32768 || value > 32767) return false;
        WriteInt16Value(image, static_cast<int16_t>(value));
        break;
      case kFieldTypeWord:
        if (value < 0 || value > 65535) return false;
        WriteUInt16Value(image, static_cast<uint16_t>(value));
        break;
      case kFieldTypeInteger:
        if (value < std::numeric_limits<int32_t>::min() ||
            value > std::numeric_limits<int32_t>::max()) {
          return false;
        }
        WriteInt32Value(image, static_cast<int32_t>(value));
        break;
      case kFieldTypeLargeInt: WriteInt64Value(image, value); break;
      // A boolean is stored as a 16-bit 0 or 1, any non-zero value giving 1.
      case kFieldTypeBoolean: WriteUInt16Value(image, value != 0 ? 1 : 0); break;
      case kFieldTypeFloat: WriteDoubleValue(image, static_cast<double>(value)); break;
      case kFieldTypeBcd: {
        int64_t currency = 0;
        // An integer becomes currency units by multiplying by the scale; a product beyond 64 bits
        // fails.
        if (__builtin_mul_overflow(value, kCurrencyScale, &currency)) return false;
        return PutBcd(currency);
      }
      default: return false;
    }
    return Put(image, FixedImageSize(target_type_));
  }

  // A float truncated toward zero, when the integer fits the target.
  bool PutTruncatedFloat(double value) {
    const double truncated = std::trunc(value);
    // Converting only from -2^63 up to below 2^63 keeps the cast defined, and NaN fails both
    // tests; PutInteger then checks the target's own range.
    if (!(truncated >= -kTwoTo63 && truncated < kTwoTo63)) return false;  // NaN too
    return PutInteger(static_cast<int64_t>(truncated));
  }

  bool PutBcd(int64_t currency) {
    uint8_t image[kBcdSize];
    // The currency units are written at the column's scale.
    CurrencyToBcd(currency, scale_, image);
    return Put(image, kBcdSize);
  }

  bool PutDouble(double value) {
    uint8_t image[8];
    WriteDoubleValue(image, value);
    return Put(image, 8);
  }

  bool PutInt32(int32_t value) {
    uint8_t image[4];
    WriteInt32Value(image, value);
    return Put(image, 4);
  }

  bool PutText(std::string_view text) {
    // A zero-size target has no room for the terminating zero and fails.
    if (target_size_ == 0) return false;
    // At most target_size - 1 bytes of text are kept and the rest zero-filled, so the target
    // always ends with a zero: "False" into 4 bytes keeps "Fal".
    const size_t length = std::min<size_t>(text.size(), target_size_ - 1);
    std::memmove(buffer_.data(), text.data(), length);
    std::fill(buffer_.begin() + static_cast<ptrdiff_t>(length), buffer_.begin() + target_size_,
              uint8_t{0});
    return true;
  }

  // The source's own bytes kept as a Bytes or VarBytes value, at most the
  // smaller of the two sizes, the rest of the target zero.
  bool KeepBytes(uint32_t count) {
    // The bytes before count stay as the source left them; only the tail is cleared.
    std::fill(buffer_.begin() + std::min(count, target_size_), buffer_.begin() + target_size_,
              uint8_t{0});
    return true;
  }

 private:
  bool Put(const uint8_t* image, uint32_t size) {
    // A target smaller than the image fails before anything is written, leaving the source value
    // in place.
    if (target_size_ < size) return false;
    std::memcpy(buffer_.data(), image, size);
    std::fill(buffer_.begin() + size, buffer_.begin() + target_size_, uint8_t{0});
    return true;
  }

  std::span<uint8_t> buffer_;
  uint32_t target_size_;
  TFieldType target_type_;
  uint8_t scale_;
};

bool ConvertValue(TFieldType source_type, uint32_t source_size, std::span<uint8_t> buffer,
                  uint8_t scale, uint32_t target_size, TFieldType target_type) {
  TValueConversion put(buffer, target_size, target_type, scale);
  // The source is read from the same buffer the target is written to; each branch reads the whole
  // source value before the first write.
  const uint8_t* value = buffer.data();

  // A bytes source converts to every type but BLOB by keeping its bytes: a longer source gets a
  // zero in the target's last byte, and a shorter one has the rest of the target cleared.
  if (IsBytesType(source_type)) {
    if (target_type == kFieldTypeBlob) return false;
    // The bytes stay where they are; a longer source is cut by a zero.
    if (source_size > target_size && target_size > 0) buffer[target_size - 1] = 0;
    if (source_size < target_size) {
      std::fill(buffer.begin() + source_size, buffer.begin() + target_size, uint8_t{0});
    }
    return true;
  }

  switch (source_type) {
    case kFieldTypeString: {
      // A string ends at its first zero byte or, without one, at source_size.
      const void* terminator = std::memchr(value, 0, source_size);
      const size_t length =
          terminator == nullptr
              ? source_size
              : static_cast<size_t>(static_cast<const uint8_t*>(terminator) - value);
      const std::string text(reinterpret_cast<const char*>(value), length);
      switch (target_type) {
        case kFieldTypeDate:
        case kFieldTypeTime:
        case kFieldTypeTimestamp: {
          // SQLTextToDateTimeValue may raise, which ConvertFieldValue turns into a failure.
          if (target_size < FixedImageSize(target_type)) return false;
          uint8_t image[8];
          SQLTextToDateTimeValue(text, target_type, image);
          std::memcpy(buffer.data(), image, FixedImageSize(target_type));
          return put.KeepBytes(FixedImageSize(target_type));
        }
        case kFieldTypeBoolean: return put.PutInteger(SQLTextToBoolean(text) ? 1 : 0);
        case kFieldTypeSmallInt:
        case kFieldTypeInteger:
        // SmallInt and Word parse as 32-bit and PutInteger narrows, so "70000" fails for both
        // while "-1" fails only for Word.
        case kFieldTypeWord: return put.PutInteger(TextToInteger(text));
        case kFieldTypeLargeInt: return put.PutInteger(TextToLargeInt(text));
        case kFieldTypeFloat: return put.PutDouble(SQLTextToFloat(text));
        case kFieldTypeBcd: return put.PutBcd(SQLTextToBcd(text));
        case kFieldTypeBytes:
        // Bytes targets keep the string's bytes up to its zero.
        case kFieldTypeVarBytes: return put.KeepBytes(static_cast<uint32_t>(length));
        default: return false;
      }
    }
    case kFieldTypeDate: {
      const int32_t day_number = ReadInt32Value(value);
      switch (target_type) {
        case kFieldTypeString: return put.PutText(DayNumberToSQLText(day_number));
        // A date becomes a timestamp at time 0.
        case kFieldTypeTimestamp: return put.PutDouble(TimeStampToMSecs(TTimeStamp{0, day_number}));
        case kFieldTypeBytes:
        case kFieldTypeVarBytes: return put.KeepBytes(kDateValueSize);
        default: return false;
      }
    }
    case kFieldTypeBoolean: {
      const bool flag = ReadUInt16Value(value) != 0;
      switch (target_type) {
        case kFieldTypeString: return put.PutText(BooleanToSQLText(flag));
        case kFieldTypeSmallInt:
        case kFieldTypeInteger:
        case kFieldTypeFloat:
        case kFieldTypeWord:
        case kFieldTypeLargeInt:
        // A boolean becomes 0 or 1 in every numeric type.
        case kFieldTypeBcd: return put.PutInteger(flag ? 1 : 0);
        case kFieldTypeBytes:
        case kFieldTypeVarBytes: return put.KeepBytes(kBooleanValueSize);
        default: return false;
      }
    }
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeWord:
    case kFieldTypeLargeInt: {
      const int64_t number = ReadIntegerImage(source_type, value);
      if (target_type == kFieldTypeString) return put.PutText(std::to_string(number));
      if (IsBytesType(target_type)) return put.KeepBytes(FixedImageSize(source_type));
      return put.PutInteger(number);
    }
    case kFieldTypeFloat: {
      const double number = ReadDoubleValue(value);
      switch (target_type) {
        case kFieldTypeString: return put.PutText(FloatToSQLText(number));
        case kFieldTypeBoolean: return put.PutInteger(number != 0 ? 1 : 0);
        case kFieldTypeSmallInt:
        case kFieldTypeInteger:
        case kFieldTypeWord:
        case kFieldTypeLargeInt: return put.PutTruncatedFloat(number);
        case kFieldTypeBcd: {
          // Currency units are rounded to a whole number in the current rounding mode, then
          // range-checked like a truncated float.
          const double units = std::nearbyint(number * static_cast<double>(kCurrencyScale));
          if (!(units >= -kTwoTo63 && units < kTwoTo63)) return false;
          return put.PutBcd(static_cast<int64_t>(units));
        }
        case kFieldTypeBytes:
        case kFieldTypeVarBytes: return put.KeepBytes(kFloatValueSize);
        default: return false;
      }
    }
    case kFieldTypeBcd: {
      const int64_t currency = BcdToCurrency(value);
      switch (target_type) {
        case kFieldTypeString: return put.PutText(BcdToSQLText(currency));
        case kFieldTypeBoolean: return put.PutInteger(currency != 0 ? 1 : 0);
        case kFieldTypeSmallInt:
        case kFieldTypeInteger:
        case kFieldTypeWord:
        // Integer division drops the fraction toward zero: 1.9999 gives 1 and -1.5 gives -1.
        case kFieldTypeLargeInt: return put.PutInteger(currency / kCurrencyScale);
        case kFieldTypeFloat:
          return put.PutDouble(static_cast<double>(currency) / static_cast<double>(kCurrencyScale));
        case kFieldTypeBytes:
        case kFieldTypeVarBytes: return put.KeepBytes(kBcdSize);
        default: return false;
      }
    }
    case kFieldTypeTime: {
      const int32_t msecs = ReadInt32Value(value);
      switch (target_type) {
        case kFieldTypeString: return put.PutText(MSecsOfDayToSQLText(true, msecs));
        case kFieldTypeTimestamp: {
          // A time becomes a timestamp on today's local date.
          const int32_t today = DateTimeToDayNumber(CurrentLocalDateTime());
          return put.PutDouble(TimeStampToMSecs(TTimeStamp{msecs, today}));
        }
        case kFieldTypeBytes:
        case kFieldTypeVarBytes: return put.KeepBytes(kTimeValueSize);
        default: return false;
      }
    }
    case kFieldTypeTimestamp: {
      const TTimeStamp stamp = MSecsToTimeStamp(ReadDoubleValue(value));
      switch (target_type) {
        case kFieldTypeString: return put.PutText(TimeStampToSQLText(true, stamp));
        // A timestamp splits into its date part or its time part.
        case kFieldTypeDate: return put.PutInt32(stamp.Date);
        case kFieldTypeTime: return put.PutInt32(stamp.Time);
        case kFieldTypeBytes:
        case kFieldTypeVarBytes: return put.KeepBytes(kTimestampValueSize);
        default: return false;
      }
    }
    default: return false;
  }
}

}  // namespace

bool ConvertFieldValue(TFieldType source_type, uint32_t source_size, std::span<uint8_t> buffer,
                       uint8_t scale, uint32_t target_size, TFieldType target_type) {
  // Failure zero-fills the target's bytes, bounded by the buffer's size.
  auto fail = [&] {
    std::fill_n(buffer.begin(), std::min<size_t>(target_size, buffer.size()), uint8_t{0});
    return false;
  };
  const size_t needed =
      std::max({size_t{source_size}, size_t{target_size}, size_t{FixedImageSize(source_type)},
                size_t{FixedImageSize(target_type)}});
  // Types without rules pass before the size checks, so they never fail and are never cleared.
  if (!HasConversionRules(source_type)) return true;
  // The buffer must hold the largest of both sizes and both fixed images, since the target is
  // built where the source lies.
  if (buffer.size() < needed) return fail();
  // A fixed-size source shorter than its image fails.
  if (source_size < FixedImageSize(source_type)) return fail();
  if (source_type == target_type) {
    // For the same type only a string is touched, given a zero in its last target byte when none
    // lies in the kept range.
    if (source_type == kFieldTypeString && target_size > 0 &&
        std::memchr(buffer.data(), 0, std::min(source_size, target_size)) == nullptr) {
      buffer[target_size - 1] = 0;
    }
    return true;
  }
  // Only EConvertError is caught here; any other exception leaves this function.
  try {
    if (ConvertValue(source_type, source_size, buffer, scale, target_size, target_type))
      return true;
  } catch (const EConvertError&) {
    // A value that does not convert fails the pair, as one without a rule.
  }
  return fail();
}

bool IsValidFieldValueText(std::string_view text, TFieldType type) {
  // Strings, bytes, empty text and type codes from kFirstUnusedFieldType up are accepted without a
  // check.
  if (type == kFieldTypeString || type == kFieldTypeBytes || type == kFieldTypeVarBytes ||
      text.empty() || type >= kFirstUnusedFieldType) {
    return true;
  }
  switch (type) {
    case kFieldTypeBlob: return false;  // a BLOB column takes no default and no limits
    // A date also accepts CURRENT_DATE, and a time CURRENT_TIME, ignoring case.
    case kFieldTypeDate: return EqualsIgnoringCase(text, "CURRENT_DATE") || IsValidDateText(text);
    case kFieldTypeTime: return EqualsIgnoringCase(text, "CURRENT_TIME") || IsValidTimeText(text);
    case kFieldTypeTimestamp:
      // A timestamp accepts any of the three keywords and date, timestamp or time literals.
      return EqualsIgnoringCase(text, "CURRENT_TIMESTAMP") ||
             EqualsIgnoringCase(text, "CURRENT_DATE") || EqualsIgnoringCase(text, "CURRENT_TIME") ||
             IsValidDateText(text) || IsValidTimestampText(text) || IsValidTimeText(text);
    case kFieldTypeBoolean: return IsValidBooleanText(text);
    case kFieldTypeSmallInt: return IsValidSmallIntText(text);
    case kFieldTypeInteger: return IsValidIntegerText(text);
    case kFieldTypeWord: return IsValidWordText(text);
    case kFieldTypeLargeInt: return IsValidLargeIntText(text);
    case kFieldTypeFloat: return IsValidFloatText(text);
    case kFieldTypeBcd: return IsValidBcdText(text);
    case 13:
    case 14:
    case 16:
    case 17: return true;
    default: return false;  // type 0 is no type
  }
}

}  // namespace vorlek
