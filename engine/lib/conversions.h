#pragma once
// Every change of form of a value: SQL literal texts and back, one data type
// to another inside a value buffer, the texts of imported and exported files,
// rounding and truncation to a number of decimals, and the checks that decide
// whether a text is a valid literal of a type.
//
// SQL literal forms, independent of the regional settings:
//   date       yyyy-mm-dd (year padded to 4 digits, month and day to 2)
//   time       hh:mm, then :ss when the seconds are not 0, then . and the
//              milliseconds (not padded) when seconds and milliseconds are
//              both not 0; on the 12-hour clock the hour runs 12, 1 .. 11
//              followed by " AM" or " PM"
//   timestamp  date text, a space, time text
//   boolean    written True / False, read TRUE / FALSE in any case
//   numbers    the shortest text that reads back to the same value, "." as
//              decimal separator; an exponent as in 1E20 or 1.5E-7
//
// Value images are those of field_types.h; date-time values (TDateTime) and
// time stamps those of date_utils.h; BCD values travel as currency (bcd.h).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/lib/convert_error.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_types.h"

namespace vorlek {

// --- Conversion errors -------------------------------------------------------------

// EConvertError and RaiseConvertError (convert_error.h) carry the messages below.
inline constexpr std::string_view kInvalidDateMessage = "'%s' is not a valid date";
inline constexpr std::string_view kInvalidTimeMessage = "'%s' is not a valid time";
inline constexpr std::string_view kInvalidDateTimeMessage = "'%s' is not a valid date and time";
inline constexpr std::string_view kInvalidBooleanMessage = "'%s' is not a valid boolean";
inline constexpr std::string_view kInvalidIntegerMessage = "'%s' is not a valid integer value";
inline constexpr std::string_view kInvalidFloatMessage = "'%s' is not a valid floating point value";
inline constexpr std::string_view kInvalidBcdMessage = "'%s' is not a valid BCD value";

// --- Regional settings ---------------------------------------------------------------

// The process-wide date, time and number settings that the local conversions
// and the export formatting read. The defaults are the standard settings of
// locale 0. The engine replaces them as a whole (under its format-settings
// lock); readers hold a snapshot for the length of one conversion.
struct TFormatSettings {
  std::string currency_string = "$";
  uint8_t currency_format = 0;
  uint8_t negative_currency_format = 0;
  char thousand_separator = ',';
  char decimal_separator = '.';
  uint8_t currency_decimals = 2;
  char date_separator = '-';
  std::string short_date_format = "yyyy-mm-dd";
  std::string long_date_format = "dddd, mmmm dd, yyyy";
  char time_separator = ':';
  std::string time_am_string = "AM";
  std::string time_pm_string = "PM";
  std::string short_time_format = "hh:mm";
  std::string long_time_format = "hh:mm:ss";
  std::array<std::string, 12> short_month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> long_month_names{"January",   "February", "March",    "April",
                                               "May",       "June",     "July",     "August",
                                               "September", "October",  "November", "December"};
  // Sunday first.
  std::array<std::string, 7> short_day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> long_day_names{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
  // Two-digit years fall into the 100 years that start this many years
  // before the current year; 0 puts them into the current century.
  int32_t two_digit_year_century_window = 50;

  bool operator==(const TFormatSettings&) const = default;
};

std::shared_ptr<const TFormatSettings> CurrentFormatSettings();
void SetFormatSettings(const TFormatSettings& settings);

// The local date and time of now.
TDateTime CurrentLocalDateTime();

// Places a year given with fewer than three digits into a century: the year
// is added to the century of (current year - window), and 100 more when the
// window is positive and the result lies before current year - window.
int32_t ApplyTwoDigitYearWindow(int32_t year, int32_t current_year, int32_t window);

// --- Number texts --------------------------------------------------------------------
// Integers: optional leading blanks, an optional sign, decimal digits.
// Floats and currency: optional surrounding blanks, an optional sign, digits
// with one optional decimal separator, an optional exponent (E or e, optional
// sign, digits). Currency rounds to four decimals, halves to even.

int32_t TextToInteger(std::string_view text);                       // raises kInvalidIntegerMessage
int64_t TextToLargeInt(std::string_view text);                      // raises kInvalidIntegerMessage
double TextToFloat(std::string_view text, char decimal_separator);  // kInvalidFloatMessage
int64_t TextToCurrency(std::string_view text, char decimal_separator);  // kInvalidBcdMessage
// "NAN", "INF" and "-INF" for the values without digits; both zeros give "0".
std::string FloatToText(double value, char decimal_separator);
// Up to four decimals, trailing zeros dropped: 12300 gives "1.23".
std::string CurrencyToText(int64_t currency, char decimal_separator);

// --- SQL literals ----------------------------------------------------------------------

std::string DateToSQLText(TDateTime date);
std::string TimeToSQLText(bool twenty_four_hour, TDateTime time);
std::string DateTimeToSQLText(bool twenty_four_hour, TDateTime timestamp);
// Stored-image forms of the three (a day number, milliseconds of the day).
std::string DayNumberToSQLText(int32_t day_number);
std::string MSecsOfDayToSQLText(bool twenty_four_hour, int32_t msecs_of_day);
std::string TimeStampToSQLText(bool twenty_four_hour, TTimeStamp stamp);

// The readers raise EConvertError with the messages above and the whole text.
TDateTime SQLTextToDate(std::string_view text);
TDateTime SQLTextToTime(std::string_view text);
TDateTime SQLTextToDateTime(std::string_view text);

std::string BooleanToSQLText(bool value);
bool SQLTextToBoolean(std::string_view text);

std::string FloatToSQLText(double value);
std::string BcdToSQLText(int64_t currency);
double SQLTextToFloat(std::string_view text);
int64_t SQLTextToBcd(std::string_view text);  // the currency value

// --- Stored values -----------------------------------------------------------------------

// Writes the stored image of an SQL date (type 2: day number), time (10:
// milliseconds of the day) or timestamp (11: millisecond count) literal at
// image (4 or 8 bytes). Any other type raises kInvalidDateTimeMessage.
void SQLTextToDateTimeValue(std::string_view text, TFieldType type, uint8_t* image);

// The same under the date and time formats of an import file. A date format
// gives the order of day, month and year by its letters D, M, Y and the
// separator by its first non-letter; a time format the order of H, M (or N),
// S and Z and its separator, an AM/PM indicator in it selecting the 12-hour
// clock. A timestamp is a date, a space and a time.
void ImportTextToDateTime(std::string_view text, TFieldType type, std::string_view date_format,
                          std::string_view time_format, uint8_t* image);
// The text of a stored Date, Time or Timestamp image under the export
// formats (FormatDateTime, but "/" and ":" written as they stand, so that the
// import of the same formats reads the text back); a timestamp is date text,
// " ", time text.
std::string DateTimeToExportText(const uint8_t* image, TFieldType type,
                                 std::string_view date_format, std::string_view time_format);
// Type 7 writes a double (8 bytes), type 8 a BCD image (34 bytes) of scale
// decimals; the text's decimal separator is decimal_separator.
void ImportTextToNumber(std::string_view text, TFieldType type, char decimal_separator,
                        uint8_t scale, uint8_t* image);
std::string NumberToExportText(const uint8_t* image, TFieldType type, char decimal_separator);

// Date-time formatting by format letters: d dd ddd dddd ddddd dddddd, m mm mmm
// mmmm (minutes right after an hour), yy yyyy, h hh, n nn, s ss, z zzz, t tt,
// c, am/pm a/p ampm (12-hour clock), / and : for the separators of the
// settings, text in quotes as it stands.
std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& settings);

// --- Rounding -----------------------------------------------------------------------------

// Scale n is limited to 20 for floats and to 4 for currency; 0 stays 0.
// Truncation goes toward zero; rounding takes halves away from zero. A value
// that has no digits beyond the scale is returned as it is; truncating an
// infinity or NaN raises kInvalidIntegerMessage.
double TruncateFloatToScale(uint8_t n, double x);
double RoundFloatToScale(uint8_t n, double x);
int64_t TruncateCurrencyToScale(uint8_t n, int64_t c);
// Raises "BCD overflow" when the rounded value leaves the currency range.
int64_t RoundCurrencyToScale(uint8_t n, int64_t c);
// A 64-bit value whose last decimal digit is the number of decimal places of
// the digits before it (1234562 is 12345.6), as currency.
int64_t ScaledDigitsToCurrency(int64_t v);

// --- Literal checks ------------------------------------------------------------------------

bool IsValidWordText(std::string_view text);      // 0..65535
bool IsValidSmallIntText(std::string_view text);  // -32768..32767
bool IsValidIntegerText(std::string_view text);   // 32-bit
bool IsValidLargeIntText(std::string_view text);  // 64-bit
bool IsValidBooleanText(std::string_view text);
bool IsValidFloatText(std::string_view text);
bool IsValidBcdText(std::string_view text);
bool IsValidDateText(std::string_view text);
bool IsValidTimestampText(std::string_view text);
bool IsValidTimeText(std::string_view text);
// True when a default, minimum or maximum text is acceptable for a column of
// the type. A conversion error counts as "not valid"; nothing is raised.
bool IsValidFieldValueText(std::string_view text, TFieldType type);

// Conversions under the regional settings: a date by the order of the short
// date format and the date separator (a two-part date takes the current
// year); a time as hours and minutes, optional seconds and milliseconds, with
// an optional AM/PM marker; a date-time as a date, blanks and a time, or
// either alone. They raise the SQL readers' messages.
TDateTime LocalTextToDate(std::string_view text);
TDateTime LocalTextToTime(std::string_view text);
TDateTime LocalTextToDateTime(std::string_view text);
bool IsValidDateTextLocal(std::string_view text);
bool IsValidTimeTextLocal(std::string_view text);
bool IsValidDateTimeTextLocal(std::string_view text);

// --- Type conversion in a buffer ------------------------------------------------------------

// Converts the value at the start of buffer from the source type (source_size
// bytes, a string zero-terminated within them) to the target type (target_size
// bytes, scale decimals for BCD) in place and returns true. A pair without a
// rule, a value that does not convert or is out of the target's range, or a
// buffer too small for either image zero-fills the target (as much of it as
// the buffer holds) and returns false. Equal types change nothing, except that
// a string longer than the target is cut; sources without rules (BLOBs, codes
// without meaning) leave the buffer as it is and return true. Wide strings are
// not converted here: string targets and sources are byte strings.
bool ConvertFieldValue(TFieldType source_type, uint32_t source_size, std::span<uint8_t> buffer,
                       uint8_t scale, uint32_t target_size, TFieldType target_type);

}  // namespace vorlek
