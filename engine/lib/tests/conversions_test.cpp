/*
 * Tests the engine's conversion library. It covers SQL literal texts to and from dates, times,
 * timestamps, booleans, floats and BCD or currency values, the BCD byte image, rounding and
 * truncation at a scale, literal validity checks, texts under regional settings and import or
 * export formats, and ConvertFieldValue, which rewrites a field image in a byte buffer from one
 * field type into another. The helpers at the top build expected day numbers and millisecond
 * counts through the same date utilities the code uses. ConvertErrorOf turns an EConvertError into
 * its message, so every failing case checks the exact wording.
 */
#include "engine/lib/conversions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/lib/bcd.h"
#include "engine/lib/date_utils.h"

namespace vorlek {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixed seed for the mt19937_64 generators in the random round-trip tests. Each test builds its
// own generator from it and prints it in the trace, so any failing value repeats on every run.
constexpr uint32_t kSeed = 20240611;

// Day number of a calendar date as TryEncodeDayNumber gives it. A date that does not encode is
// reported as a test failure through EXPECT_TRUE, but the test goes on running.
int32_t Day(int32_t year, int32_t month, int32_t day) {
  int32_t day_number = 0;
  EXPECT_TRUE(TryEncodeDayNumber(year, month, day, day_number));
  return day_number;
}

// Milliseconds since midnight of a time of day, built the same way. An invalid time fails the test
// without stopping it.
int32_t MSecs(int32_t hour, int32_t minute, int32_t second, int32_t msec) {
  int32_t msecs = 0;
  EXPECT_TRUE(TryEncodeTimeOfDay(hour, minute, second, msec, msecs));
  return msecs;
}

// A time alone as a TDateTime. Its timestamp carries kDateDelta as the date, which the time
// round-trip test expects SQLTextToTime to give as well, so the results compare equal.
TDateTime TimeOf(int32_t hour, int32_t minute, int32_t second, int32_t msec) {
  return TimeStampToDateTime(TTimeStamp{MSecs(hour, minute, second, msec), kDateDelta});
}

// The message of the conversion error that call raises, or "" when none.
template <typename Call>
std::string ConvertErrorOf(Call call) {
  // Only EConvertError is caught, and any other exception fails the test. A call that returns
  // normally yields "", which never equals any of the expected messages.
  try {
    call();
  } catch (const EConvertError& error) {
    return error.what();
  }
  return "";
}

// --- SQL literals ------------------------------------------------------------------

TEST(ConversionsTest, DateTextsRoundTrip) {
  struct Case {
    std::string_view text;
    int32_t year, month, day;
  };
  // The cases reach the first and last four-digit years and the days on both sides of 1899-12-30,
  // which the timestamp test below shows to be day zero of TDateTime.
  const Case cases[] = {
      {"2024-02-09", 2024, 2, 9},   {"2024-02-29", 2024, 2, 29},  {"0001-01-01", 1, 1, 1},
      {"9999-12-31", 9999, 12, 31}, {"1899-12-30", 1899, 12, 30}, {"1899-12-29", 1899, 12, 29},
      {"0987-06-05", 987, 6, 5},
  };
  // Each text must parse to the expected day number and be written back unchanged, so writing pads
  // the year to four digits and month and day to two; year 987 is written as "0987".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TDateTime date = SQLTextToDate(c.text);
    EXPECT_EQ(DateTimeToDayNumber(date), Day(c.year, c.month, c.day));
    EXPECT_EQ(DateToSQLText(date), c.text);
  }
  // Parts are read as integers: no padding needed.
  EXPECT_EQ(DateTimeToDayNumber(SQLTextToDate("2024-2-9")), Day(2024, 2, 9));
}

// Each malformed text gives the date message with the text quoted as given. The list covers the
// wrong separator, a nonexistent day (2023 has no February 29), month 13 or 0, a missing day,
// empty text, a five-digit year, a non-digit, and a trailing space, so dates are not trimmed.
TEST(ConversionsTest, InvalidDateTextsRaiseTheDateMessage) {
  for (const std::string_view text :
       {"2024/02/09", "2023-02-29", "2024-13-01", "2024-00-10", "2024-02", "", "abc", "10000-01-01",
        "2024-02-09 ", "2024-02-x9"}) {
    EXPECT_EQ(ConvertErrorOf([&] { SQLTextToDate(text); }),
              "'" + std::string(text) + "' is not a valid date");
  }
}

TEST(ConversionsTest, TimeTextsRoundTrip) {
  struct Case {
    std::string_view text;  // read, and written back on the clock given
    bool twenty_four_hour;
    int32_t hour, minute, second, msec;
  };
  // On the 12-hour clock, 12 AM is hour 0, 12 PM is hour 12 and 01 PM is hour 13. Milliseconds are
  // read as an integer, so ".5" is 5 ms, not 500.
  const Case cases[] = {
      {"14:05", true, 14, 5, 0, 0},
      {"14:05:07", true, 14, 5, 7, 0},
      {"14:05:07.250", true, 14, 5, 7, 250},
      {"14:05:07.5", true, 14, 5, 7, 5},  // milliseconds are not padded either way
      {"00:00", true, 0, 0, 0, 0},
      {"23:59:59.999", true, 23, 59, 59, 999},
      {"12:30 AM", false, 0, 30, 0, 0},
      {"12:30 PM", false, 12, 30, 0, 0},
      {"01:05 PM", false, 13, 5, 0, 0},
      {"11:59:59.999 PM", false, 23, 59, 59, 999},
      {"01:00 AM", false, 1, 0, 0, 0},
  };
  // Each text is parsed, its time and its date part kDateDelta are checked, and then it is written
  // back on the clock that the case names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TDateTime time = SQLTextToTime(c.text);
    EXPECT_EQ(DateTimeToTimeStamp(time).Time, MSecs(c.hour, c.minute, c.second, c.msec));
    EXPECT_EQ(DateTimeToTimeStamp(time).Date, kDateDelta);
    EXPECT_EQ(TimeToSQLText(c.twenty_four_hour, time), c.text);
  }
}

TEST(ConversionsTest, TimeTextsFromTheEdgeCases) {
  // Milliseconds are written only when the seconds are not 0.
  EXPECT_EQ(TimeToSQLText(true, TimeOf(14, 5, 0, 250)), "14:05");
  // Hour 0 is written as 12 AM and hour 12 as 12 PM, the reverse mapping of the parsing cases.
  EXPECT_EQ(TimeToSQLText(false, TimeOf(0, 30, 0, 0)), "12:30 AM");
  EXPECT_EQ(TimeToSQLText(false, TimeOf(12, 30, 0, 0)), "12:30 PM");
  // Reading: any case of AM/PM, missing parts 0, hour and minute unpadded.
  EXPECT_EQ(DateTimeToTimeStamp(SQLTextToTime("12:30 am")).Time, MSecs(0, 30, 0, 0));
  // ".4" reads as 4 milliseconds, and the missing padding of hour, minute and second is accepted.
  EXPECT_EQ(DateTimeToTimeStamp(SQLTextToTime("1:02:03.4")).Time, MSecs(1, 2, 3, 4));
  // "pm" adds 12 to hour 9, giving 21. The minute 5 is taken without padding.
  EXPECT_EQ(DateTimeToTimeStamp(SQLTextToTime("9:5 pm")).Time, MSecs(21, 5, 0, 0));
  // Unlike dates and booleans, time texts are trimmed of surrounding spaces.
  EXPECT_EQ(DateTimeToTimeStamp(SQLTextToTime("  7:15  ")).Time, MSecs(7, 15, 0, 0));
}

// Refused: no colon, hour 24, minute 60, second 60, milliseconds 1000 (one past 999), non-digits,
// an empty minute and an unknown suffix. All give the time message.
TEST(ConversionsTest, InvalidTimeTextsRaiseTheTimeMessage) {
  for (const std::string_view text :
       {"1230", "", "24:00", "12:60", "12:30:60", "12:30:15.1000", "ab:cd", "12:", "12:30 XM"}) {
    EXPECT_EQ(ConvertErrorOf([&] { SQLTextToTime(text); }),
              "'" + std::string(text) + "' is not a valid time");
  }
}

// Each case checks the parsed date and time separately and then the written text. Comparing the
// stamp rather than the double catches a date and time that were simply added.
TEST(ConversionsTest, TimestampTextsRoundTrip) {
  struct Case {
    std::string_view text;
    bool twenty_four_hour;
    TTimeStamp stamp;
  };
  // TTimeStamp is written here as {Time, Date}. "0001-01-01 00:00" is day number 1 with time 0.
  const Case cases[] = {
      {"2024-02-09 14:05:07.250", true, {MSecs(14, 5, 7, 250), Day(2024, 2, 9)}},
      {"2024-02-09 02:05 PM", false, {MSecs(14, 5, 0, 0), Day(2024, 2, 9)}},
      {"2024-02-09 12:00 AM", false, {0, Day(2024, 2, 9)}},
      {"0001-01-01 00:00", true, {0, 1}},
      // Before 1899-12-30 the date-time value counts the time forward from
      // midnight: the date and the time must not be simply added.
      {"1899-12-29 06:00", true, {MSecs(6, 0, 0, 0), Day(1899, 12, 29)}},
      {"1700-03-01 23:59:59.999", true, {MSecs(23, 59, 59, 999), Day(1700, 3, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TDateTime value = SQLTextToDateTime(c.text);
    const TTimeStamp stamp = DateTimeToTimeStamp(value);
    EXPECT_EQ(stamp.Date, c.stamp.Date);
    EXPECT_EQ(stamp.Time, c.stamp.Time);
    EXPECT_EQ(DateTimeToSQLText(c.twenty_four_hour, value), c.text);
  }
  // Worked value: day -1 with 06:00 (a quarter day) is -1.25, with the fraction taking the sign of
  // the day. Plain addition would give -0.75.
  EXPECT_EQ(SQLTextToDateTime("1899-12-29 06:00"), -1.25);
  // A time alone gives a time only, a date alone midnight of the date.
  EXPECT_EQ(SQLTextToDateTime("10:30"), SQLTextToTime("10:30"));
  EXPECT_EQ(SQLTextToDateTime("2024-02-09"), SQLTextToDate("2024-02-09"));
}

// A bad hour, February 30, the wrong separator, a trailing space, junk and empty text all give the
// "date and time" message, not the date or time one.
TEST(ConversionsTest, InvalidTimestampTextsRaiseTheDateAndTimeMessage) {
  for (const std::string_view text :
       {"2024-02-09 25:00", "2024-02-30 10:00", "2024/02/09", "2024-02-09 ", "x", ""}) {
    EXPECT_EQ(ConvertErrorOf([&] { SQLTextToDateTime(text); }),
              "'" + std::string(text) + "' is not a valid date and time");
  }
}

// SQLTextToDateTimeValue writes the stored image for the field type: an int32 day number for
// dates, int32 milliseconds for times, and a double of milliseconds for timestamps.
TEST(ConversionsTest, StoredDateTimeValuesFromSQLTexts) {
  uint8_t image[8] = {};
  SQLTextToDateTimeValue("2024-02-09", kFieldTypeDate, image);
  EXPECT_EQ(ReadInt32Value(image), Day(2024, 2, 9));
  SQLTextToDateTimeValue("1:02:03.4", kFieldTypeTime, image);
  EXPECT_EQ(ReadInt32Value(image), MSecs(1, 2, 3, 4));
  SQLTextToDateTimeValue("0001-01-02 00:00:01", kFieldTypeTimestamp, image);
  // 0001-01-02 is day 2, so the double is two days of milliseconds plus 1000 ms for the one
  // second. The date counts in whole days and the time is added on top.
  EXPECT_EQ(ReadDoubleValue(image), 2.0 * kMSecsPerDay + 1000);
  // A time-only text does not read as a date field, and the error carries the date message.
  EXPECT_EQ(ConvertErrorOf([&] { SQLTextToDateTimeValue("10:00", kFieldTypeDate, image); }),
            "'10:00' is not a valid date");
}

// Reading ignores case but nothing else: "yes" and a leading space are refused. Writing always
// capitalises the first letter.
TEST(ConversionsTest, BooleanTexts) {
  EXPECT_TRUE(SQLTextToBoolean("true"));
  EXPECT_TRUE(SQLTextToBoolean("TRUE"));
  EXPECT_FALSE(SQLTextToBoolean("fAlSe"));
  EXPECT_EQ(BooleanToSQLText(true), "True");
  EXPECT_EQ(BooleanToSQLText(false), "False");
  EXPECT_EQ(ConvertErrorOf([] { SQLTextToBoolean("yes"); }), "'yes' is not a valid boolean");
  EXPECT_EQ(ConvertErrorOf([] { SQLTextToBoolean(" true"); }), "' true' is not a valid boolean");
}

TEST(ConversionsTest, FloatTexts) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Writing gives the shortest text that reads back. 1e15 and above switch to an E exponent, while
  // the 15-digit 123456789012345 stays plain; 0.0001 is plain and 1.5e-7 is not. -0.0 is written
  // "0", and the read 0 still passes because 0.0 == -0.0.
  const Case cases[] = {
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {100, "100"},
      {0.0, "0"},
      {-0.0, "0"},
      {1e20, "1E20"},
      {1.5e-7, "1.5E-7"},
      {0.0001, "0.0001"},
      {1e15, "1E15"},
      {123456789012345, "123456789012345"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToSQLText(c.value), c.text);
    EXPECT_EQ(SQLTextToFloat(c.text), c.value) << c.text;
  }
  // Infinity writes "INF", but the error list below shows that "INF" does not read back.
  EXPECT_EQ(FloatToSQLText(std::numeric_limits<double>::infinity()), "INF");
  // Other spellings that read.
  EXPECT_EQ(SQLTextToFloat(" +1.5e+2 "), 150);
  EXPECT_EQ(SQLTextToFloat(".5"), 0.5);
  EXPECT_EQ(SQLTextToFloat("5."), 5);
  // Underflow reads as 0, while overflow ("1e400" below) is an error.
  EXPECT_EQ(SQLTextToFloat("1e-400"), 0);
  // The comma decimal, overflow, a bare exponent, a double sign, two points and the INF spelling
  // all give the floating point message.
  for (const std::string_view text : {"1,5", "1e400", "abc", "", "1e", "--1", "1.5.2", "INF"}) {
    EXPECT_EQ(ConvertErrorOf([&] { SQLTextToFloat(text); }),
              "'" + std::string(text) + "' is not a valid floating point value");
  }
}

// Random 64-bit patterns are read as doubles and compared by bit pattern, so sign and last bit
// must survive the round trip. Non-finite values are skipped, and so is zero, since -0.0 writes
// "0" and would read back with another bit pattern. ASSERT stops at the first bad value, which is
// printed.
TEST(ConversionsTest, FloatTextReadsBackToTheSameDouble) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  std::mt19937_64 rng(kSeed);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(rng());
    if (!std::isfinite(value) || value == 0) continue;
    const std::string text = FloatToSQLText(value);
    ASSERT_EQ(std::bit_cast<uint64_t>(SQLTextToFloat(text)), std::bit_cast<uint64_t>(value))
        << text;
  }
}

// BCD texts are read as currency, the value times 10000. "1.23456" is 12345.6, which rounds to
// 12346. "1.23455" is 12345.5, an exact half that goes to even 12346, and "1.23445" goes to even
// 12344. "1.234450001" is above the half and gives 12345. "0.00005" gives 0.5, which rounds to 0,
// and "1.5E3" gives 15000000.
TEST(ConversionsTest, BcdTextsRoundToFourDecimalsHalvesToEven) {
  EXPECT_EQ(SQLTextToBcd("1.23456"), 12346);
  EXPECT_EQ(SQLTextToBcd("1.2346"), 12346);
  EXPECT_EQ(SQLTextToBcd("1.23455"), 12346);
  EXPECT_EQ(SQLTextToBcd("1.23445"), 12344);
  EXPECT_EQ(SQLTextToBcd("1.234450001"), 12345);
  EXPECT_EQ(SQLTextToBcd("-1.23455"), -12346);
  EXPECT_EQ(SQLTextToBcd("0.00005"), 0);
  EXPECT_EQ(SQLTextToBcd("1.5E3"), 15000000);
  // The int64 limits divided by 10000 are the exact bounds of the text range, and both ends read.
  EXPECT_EQ(SQLTextToBcd("922337203685477.5807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SQLTextToBcd("-922337203685477.5808"), std::numeric_limits<int64_t>::min());
  // One past the maximum, 1e19, a comma decimal and junk all give the BCD message.
  for (const std::string_view text : {"922337203685477.5808", "1e19", "1,5", "x"}) {
    EXPECT_EQ(ConvertErrorOf([&] { SQLTextToBcd(text); }),
              "'" + std::string(text) + "' is not a valid BCD value");
  }
  // Writing drops trailing zeros of the four places (12300 becomes "1.23"), keeps leading zeros of
  // a fraction (-5 becomes "-0.0005") and writes the minimum without overflow.
  EXPECT_EQ(BcdToSQLText(12300), "1.23");
  EXPECT_EQ(BcdToSQLText(-5), "-0.0005");
  EXPECT_EQ(BcdToSQLText(0), "0");
  EXPECT_EQ(BcdToSQLText(std::numeric_limits<int64_t>::min()), "-922337203685477.5808");

  // Random int64 values over the whole range, negatives included, must read back exactly from
  // their text.
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  std::mt19937_64 rng(kSeed);
  for (int i = 0; i < 2000; ++i) {
    const auto currency = static_cast<int64_t>(rng());
    ASSERT_EQ(SQLTextToBcd(BcdToSQLText(currency)), currency);
  }
}

// --- BCD images ----------------------------------------------------------------------

TEST(ConversionsTest, BcdImageLayout) {
  // Byte kBcdSignPlacesOffset holds the sign in its high bit and the places in its low bits. The
  // precision byte is 32, the number of digit cells.
  const TBcdImage image = CurrencyToBcd(-12300, 2);  // -1.23
  EXPECT_EQ(image[kBcdPrecisionOffset], 32);
  EXPECT_EQ(image[kBcdSignPlacesOffset], 0x80 | 2);
  // 32 digit cells, right-aligned: ...000123 ends in cell 31, the low nibble of byte 15.
  for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(image[kBcdDigitsOffset + i], 0) << i;
  EXPECT_EQ(image[kBcdDigitsOffset + 14], 0x01);
  EXPECT_EQ(image[kBcdDigitsOffset + 15], 0x23);
  for (uint32_t i = 16; i < kBcdDigitBytes; ++i) EXPECT_EQ(image[kBcdDigitsOffset + i], 0) << i;
  // The image reads back to the same currency, since two places keep all of 1.23.
  EXPECT_EQ(BcdToCurrency(image.data()), -12300);
}

TEST(ConversionsTest, BcdAndCurrencyExchange) {
  // Fewer places round halves away from zero; more places append zeros.
  EXPECT_EQ(BcdToCurrency(CurrencyToBcd(12345, 2).data()), 12300);
  EXPECT_EQ(BcdToCurrency(CurrencyToBcd(12350, 2).data()), 12400);
  EXPECT_EQ(BcdToCurrency(CurrencyToBcd(-12350, 2).data()), -12400);
  EXPECT_EQ(BcdToCurrency(CurrencyToBcd(12345, 8).data()), 12345);
  EXPECT_EQ(CurrencyToBcd(-1, 0)[kBcdSignPlacesOffset], 0);  // -0.0001 rounds to 0, not -0
  // At four places every currency, both int64 limits included, goes through the image and back
  // unchanged.
  for (const int64_t currency :
       {int64_t{0}, int64_t{1}, int64_t{-1}, std::numeric_limits<int64_t>::max(),
        std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(BcdToCurrency(CurrencyToBcd(currency, 4).data()), currency);
  }
  // A BCD of precision 0 is 0.
  TBcdImage image{};
  // Sign and places are set, but the precision is 0, so no digit is read.
  image[kBcdSignPlacesOffset] = 0x80 | 3;
  EXPECT_EQ(BcdToCurrency(image.data()), 0);
  // Twenty integer digits do not fit the currency range.
  image = {};
  image[kBcdPrecisionOffset] = 20;
  // Precision 20 with the high nibble of the first byte set makes a 20-digit integer. Its value is
  // far beyond int64 max / 10000, so BcdToCurrency throws while the saturated form clamps to the
  // maximum.
  image[kBcdDigitsOffset] = 0x10;
  EXPECT_EQ(ConvertErrorOf([&] { BcdToCurrency(image.data()); }), "BCD overflow");
  EXPECT_EQ(BcdToCurrencySaturated(image.data()), std::numeric_limits<int64_t>::max());
  // A nibble above 9 is no digit.
  image = {};
  image[kBcdPrecisionOffset] = 2;
  // Precision 2 covers both nibbles of the byte, and the low nibble (above 9) is no digit.
  // TryBcdToCurrency reports the same case as false instead of throwing.
  image[kBcdDigitsOffset] = 0x1A;
  EXPECT_EQ(ConvertErrorOf([&] { BcdToCurrency(image.data()); }), "Invalid BCD value");
  int64_t currency = 7;
  EXPECT_FALSE(TryBcdToCurrency(image.data(), currency));
  // Forty places are refused with "BCD overflow".
  EXPECT_EQ(ConvertErrorOf([] { CurrencyToBcd(1, 40); }), "BCD overflow");
}

// --- Rounding ---------------------------------------------------------------------------

TEST(ConversionsTest, FloatRoundingAndTruncation) {
  // Halves round away from zero in both directions. 0.25 is exact in binary, so it is a true half
  // and goes up to 0.3.
  EXPECT_EQ(RoundFloatToScale(0, 2.5), 3);
  EXPECT_EQ(RoundFloatToScale(0, -2.5), -3);
  EXPECT_EQ(RoundFloatToScale(2, 1.005), 1.0);  // 1.005 is just below 1.005 as a double
  EXPECT_EQ(RoundFloatToScale(1, 0.25), 0.3);
  // Truncation goes toward zero: -2.349 becomes -2.34, not -2.35.
  EXPECT_EQ(TruncateFloatToScale(2, -2.349), -2.34);
  EXPECT_EQ(TruncateFloatToScale(0, 7.99), 7);
  // Results at scale 25 equal those at 20, for truncation and rounding alike.
  EXPECT_EQ(TruncateFloatToScale(25, 1.0 / 3), TruncateFloatToScale(20, 1.0 / 3));
  EXPECT_EQ(RoundFloatToScale(25, 1.0 / 3), RoundFloatToScale(20, 1.0 / 3));
  EXPECT_TRUE(std::signbit(RoundFloatToScale(3, -0.0)));  // 0 stays 0
  // Values without a fraction at that scale are already rounded; no overflow.
  EXPECT_EQ(RoundFloatToScale(2, 1e300), 1e300);
  EXPECT_EQ(RoundFloatToScale(20, 123456.0), 123456.0);
  // Truncation goes through a 64-bit integer only where a fraction is left
  // at that scale; a value without one is already truncated.
  EXPECT_EQ(TruncateFloatToScale(2, 1e300), 1e300);
  // 0.5 at scale 20 would be 5e19, beyond int64, yet it comes back unchanged without overflow.
  EXPECT_EQ(TruncateFloatToScale(20, 0.5), 0.5);
  EXPECT_EQ(TruncateFloatToScale(20, -123456.789), -123456.789);
  // Values without digits are a conversion error, never undefined behaviour.
  EXPECT_EQ(
      ConvertErrorOf([] { TruncateFloatToScale(0, std::numeric_limits<double>::infinity()); }),
      "'INF' is not a valid integer value");
  EXPECT_EQ(ConvertErrorOf([] { TruncateFloatToScale(3, std::nan("")); }),
            "'NAN' is not a valid integer value");
}

TEST(ConversionsTest, CurrencyRoundingAndTruncation) {
  // The scale n counts the decimals kept of the four stored ones. 12399 (1.2399) truncated at 2
  // becomes 12300, and the negative goes toward zero in the same way.
  EXPECT_EQ(TruncateCurrencyToScale(2, 12399), 12300);
  EXPECT_EQ(TruncateCurrencyToScale(2, -12399), -12300);
  EXPECT_EQ(TruncateCurrencyToScale(0, 29999), 20000);
  EXPECT_EQ(TruncateCurrencyToScale(9, 12345), 12345);  // n is limited to 4
  // Rounding goes half away from zero: 12350 (1.235) becomes 12400, and 25000 (2.5) at scale 0
  // becomes 30000. The text reader above goes to even instead.
  EXPECT_EQ(RoundCurrencyToScale(2, 12349), 12300);
  EXPECT_EQ(RoundCurrencyToScale(2, 12350), 12400);
  EXPECT_EQ(RoundCurrencyToScale(2, -12350), -12400);
  EXPECT_EQ(RoundCurrencyToScale(0, 25000), 30000);
  EXPECT_EQ(RoundCurrencyToScale(0, -25000), -30000);
  // The minimum plus 5808 ends in four zeros, so it is already whole and stays as it is. The
  // minimum itself (-922337203685477.5808) would round to a whole number outside int64, so it
  // overflows, while truncation toward zero lands on minimum + 5808. The maximum (.5807) would
  // round up and overflows too.
  EXPECT_EQ(RoundCurrencyToScale(0, std::numeric_limits<int64_t>::min() + 5808),
            std::numeric_limits<int64_t>::min() + 5808);
  EXPECT_EQ(ConvertErrorOf([] { RoundCurrencyToScale(0, std::numeric_limits<int64_t>::min()); }),
            "BCD overflow");
  EXPECT_EQ(TruncateCurrencyToScale(0, std::numeric_limits<int64_t>::min()),
            std::numeric_limits<int64_t>::min() + 5808);
  EXPECT_EQ(ConvertErrorOf([] { RoundCurrencyToScale(0, std::numeric_limits<int64_t>::max()); }),
            "BCD overflow");
}

TEST(ConversionsTest, ScaledDigitsToCurrency) {
  // The last decimal digit of the argument is the places count and the rest are the digits.
  // 1234561 is 123456 with one place, which is 12345.6, or 123456000 as currency.
  EXPECT_EQ(ScaledDigitsToCurrency(1234561), 123456000);  // 12345.6
  EXPECT_EQ(ScaledDigitsToCurrency(-151), -15000);        // -1.5
  EXPECT_EQ(ScaledDigitsToCurrency(-152), -1500);         // -0.15
  EXPECT_EQ(ScaledDigitsToCurrency(10), 10000);           // 1, no places
  EXPECT_EQ(ScaledDigitsToCurrency(52), 500);             // 0.05
  // 1234567 is 123456 with seven places, 0.0123456, giving 123.456 as currency and rounding to
  // 123. 1255 is 0.00125, or 12.5, which goes to even 12; 1355 gives 13.5, which goes to 14.
  EXPECT_EQ(ScaledDigitsToCurrency(1234567), 123);        // 0.0123456 rounds to 0.0123
  EXPECT_EQ(ScaledDigitsToCurrency(1255), 12);            // 0.00125 rounds to even
  EXPECT_EQ(ScaledDigitsToCurrency(1355), 14);            // 0.00135 as well
  EXPECT_EQ(ScaledDigitsToCurrency(0), 0);
  // int64 max is 922337203685477580 with seven places, which is 922337203685477.58 as currency and
  // rounds to 922337203685478.
  EXPECT_EQ(ScaledDigitsToCurrency(std::numeric_limits<int64_t>::max()), 922337203685478);
  // The message shows the value rebuilt from digits and places. Two places give
  // 9223372036854775.80, and zero places give the whole negative number; both are beyond the
  // currency range.
  EXPECT_EQ(ConvertErrorOf([] { ScaledDigitsToCurrency(9223372036854775802); }),
            "'9223372036854775.80' is not a valid BCD value");
  EXPECT_EQ(ConvertErrorOf([] { ScaledDigitsToCurrency(-922337203685477580); }),
            "'-92233720368547758' is not a valid BCD value");
}

// --- Literal checks -----------------------------------------------------------------------

TEST(ConversionsTest, IntegerTextChecks) {
  struct Case {
    std::string_view text;
    bool word, small_int, integer, large_int;
  };
  // Word is 0..65535, small int is -32768..32767, integer is int32 and large int is int64. A
  // leading space and "+" are accepted. A trailing space, a decimal point, hex, empty text and a
  // lone sign are refused for every type.
  const Case cases[] = {
      {"0", true, true, true, true},
      {"-1", false, true, true, true},
      {"65535", true, false, true, true},
      {"65536", false, false, true, true},
      {"40000", true, false, true, true},
      {"-32768", false, true, true, true},
      {"-32769", false, false, true, true},
      {"2147483647", false, false, true, true},
      {"2147483648", false, false, false, true},
      {"-2147483648", false, false, true, true},
      {"9223372036854775807", false, false, false, true},
      {"9223372036854775808", false, false, false, false},
      {"-9223372036854775808", false, false, false, true},
      {" 12", true, true, true, true},
      {"+5", true, true, true, true},
      {"12 ", false, false, false, false},
      {"", false, false, false, false},
      {"-", false, false, false, false},
      {"1.0", false, false, false, false},
      {"0x10", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidWordText(c.text), c.word);
    EXPECT_EQ(IsValidSmallIntText(c.text), c.small_int);
    EXPECT_EQ(IsValidIntegerText(c.text), c.integer);
    EXPECT_EQ(IsValidLargeIntText(c.text), c.large_int);
  }
  // TextToInteger parses the int32 form, and text outside its range raises the integer message.
  EXPECT_EQ(TextToInteger("-42"), -42);
  EXPECT_EQ(TextToLargeInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ConvertErrorOf([] { TextToInteger("2147483648"); }),
            "'2147483648' is not a valid integer value");
}

TEST(ConversionsTest, LiteralChecksOfTheOtherTypes) {
  EXPECT_TRUE(IsValidBooleanText("False"));
  EXPECT_FALSE(IsValidBooleanText("1"));
  EXPECT_TRUE(IsValidFloatText("-1.5E-3"));
  // Overflowing floats are invalid, and 1e20 is beyond the currency range of BCD.
  EXPECT_FALSE(IsValidFloatText("1e999"));
  EXPECT_TRUE(IsValidBcdText("123.45678"));
  EXPECT_FALSE(IsValidBcdText("1e20"));
  EXPECT_TRUE(IsValidDateText("2024-2-9"));
  // A date with a time is not a date text, and a date alone is not a time text.
  EXPECT_FALSE(IsValidDateText("2024-02-09 10:00"));
  EXPECT_TRUE(IsValidTimeText("10:00 pm"));
  EXPECT_FALSE(IsValidTimeText("2024-02-09"));
  EXPECT_TRUE(IsValidTimestampText("2024-02-09 10:00"));
  // A time alone is a valid timestamp text, matching SQLTextToDateTime, but a "T" between date and
  // time is refused.
  EXPECT_TRUE(IsValidTimestampText("10:00"));
  EXPECT_FALSE(IsValidTimestampText("2024-02-09T10:00"));
}

// --- Regional settings ------------------------------------------------------------------------

// Replaces the process's format settings for one test and puts them back.
class ScopedFormatSettings {
 public:
  // The current settings are copied before they are replaced, so the destructor can put the copy
  // back. The object must live on the stack until the end of the test.
  explicit ScopedFormatSettings(const TFormatSettings& settings)
      : saved_(*CurrentFormatSettings()) {
    SetFormatSettings(settings);
  }
  ~ScopedFormatSettings() { SetFormatSettings(saved_); }

 private:
  // Copy of the settings in force before construction, written back by the destructor.
  TFormatSettings saved_;
};

TEST(ConversionsTest, LocalTextsFollowTheRegionalSettings) {
  // The standard settings: year-month-day with "-".
  EXPECT_TRUE(IsValidDateTextLocal("2024-02-09"));
  EXPECT_FALSE(IsValidDateTextLocal("02/09/2024"));
  EXPECT_TRUE(IsValidTimeTextLocal("10:30"));
  EXPECT_TRUE(IsValidTimeTextLocal("10:30:15.250"));
  EXPECT_TRUE(IsValidTimeTextLocal("10:30 PM"));
  // With PM the hour must be 1..12, and an hour alone is not a time.
  EXPECT_FALSE(IsValidTimeTextLocal("13:30 PM"));
  EXPECT_FALSE(IsValidTimeTextLocal("10"));
  EXPECT_TRUE(IsValidDateTimeTextLocal("2024-02-09 10:30"));
  EXPECT_TRUE(IsValidDateTimeTextLocal("10:30"));
  // A timestamp needs a whole time part; an hour alone is refused.
  EXPECT_FALSE(IsValidDateTimeTextLocal("2024-02-09 10"));

  // Default-constructed settings, then changed to month/day/year with "/" and dotted am/pm
  // strings.
  TFormatSettings us;
  us.date_separator = '/';
  us.short_date_format = "M/d/yyyy";
  us.time_am_string = "a.m.";
  us.time_pm_string = "p.m.";
  // From here to the end of the test the local readers use these settings. The destructor restores
  // the previous ones even when a check has failed.
  const ScopedFormatSettings scoped(us);
  EXPECT_EQ(DateTimeToDayNumber(LocalTextToDate("2/9/2024")), Day(2024, 2, 9));
  EXPECT_EQ(DateTimeToTimeStamp(LocalTextToTime("2:05 p.m.")).Time, MSecs(14, 5, 0, 0));
  EXPECT_EQ(DateTimeToTimeStamp(LocalTextToDateTime("2/9/2024 12:05 a.m.")).Time,
            MSecs(0, 5, 0, 0));
  // Under these settings the year-month-day form is no longer a valid local date.
  EXPECT_FALSE(IsValidDateTextLocal("2024-02-09"));
  // In M/d/yyyy the 13 is the month, so the text is refused with the date message.
  EXPECT_EQ(ConvertErrorOf([] { LocalTextToDate("13/1/2024"); }),
            "'13/1/2024' is not a valid date");
}

TEST(ConversionsTest, TwoDigitYearWindow) {
  // With a current year of 2025 and a window of 50, two-digit years map to 1975 through 2074: 74
  // goes to 2074 and 75 to 1975. With a window of 0, both 30 and 99 fall in the 2000s.
  EXPECT_EQ(ApplyTwoDigitYearWindow(30, 2025, 50), 2030);
  EXPECT_EQ(ApplyTwoDigitYearWindow(75, 2025, 50), 1975);
  EXPECT_EQ(ApplyTwoDigitYearWindow(74, 2025, 50), 2074);
  EXPECT_EQ(ApplyTwoDigitYearWindow(99, 2025, 50), 1999);
  EXPECT_EQ(ApplyTwoDigitYearWindow(30, 2025, 0), 2030);
  EXPECT_EQ(ApplyTwoDigitYearWindow(99, 2025, 0), 2099);
}

// --- Import and export texts --------------------------------------------------------------------

TEST(ConversionsTest, ImportedDatesFollowTheDateFormat) {
  uint8_t image[8] = {};
  // The format gives the order of day, month and year and the separator. Unpadded parts are
  // accepted under "mm" and "dd".
  ImportTextToDateTime("09/02/2024", kFieldTypeDate, "dd/mm/yyyy", "", image);
  EXPECT_EQ(ReadInt32Value(image), Day(2024, 2, 9));
  ImportTextToDateTime("2.9.2024", kFieldTypeDate, "m.d.yyyy", "", image);
  EXPECT_EQ(ReadInt32Value(image), Day(2024, 2, 9));
  ImportTextToDateTime("2024-2-9", kFieldTypeDate, "yyyy-mm-dd", "", image);
  EXPECT_EQ(ReadInt32Value(image), Day(2024, 2, 9));
  // A two-digit year lands in the window around the current year.
  int32_t year = 0, month = 0, day = 0;
  // The two-digit year depends on the clock, so the expected year is built with the same window
  // around the current year instead of a fixed one.
  DecodeDate(CurrentLocalDateTime(), year, month, day);
  ImportTextToDateTime("09/02/24", kFieldTypeDate, "dd/mm/yy", "", image);
  EXPECT_EQ(ReadInt32Value(image), Day(ApplyTwoDigitYearWindow(24, year, 50), 2, 9));
  // The wrong separator, a missing year, February 31 and an extra part are refused under
  // "dd/mm/yyyy".
  for (const std::string_view text : {"2024-02-09", "09/02", "31/02/2024", "09/02/2024/1"}) {
    EXPECT_EQ(ConvertErrorOf(
                  [&] { ImportTextToDateTime(text, kFieldTypeDate, "dd/mm/yyyy", "", image); }),
              "'" + std::string(text) + "' is not a valid date");
  }
}

TEST(ConversionsTest, ImportedTimesFollowTheTimeFormat) {
  struct Case {
    std::string_view text;
    std::string_view format;
    int32_t msecs;
  };
  // "mm" after an hour means minutes, like "nn", and "mm.hh" reads the minutes first. Parts in the
  // format but missing from the text read as 0. With an am/pm marker in the format but none in the
  // text, the hour is read on the 24-hour clock.
  const Case cases[] = {
      {"10:30:15.250 PM", "hh:mm:ss.zzz ampm", MSecs(22, 30, 15, 250)},
      {"10:30:15.250 am", "hh:mm:ss.zzz ampm", MSecs(10, 30, 15, 250)},
      // Noon and midnight on the 12-hour clock.
      {"12:30:00.000 PM", "hh:mm:ss.zzz ampm", MSecs(12, 30, 0, 0)},
      {"12:05:00.000 AM", "hh:mm:ss.zzz ampm", MSecs(0, 5, 0, 0)},
      {"10:30", "hh:mm:ss", MSecs(10, 30, 0, 0)},
      {"10:30", "hh:nn", MSecs(10, 30, 0, 0)},
      {"30.10", "mm.hh", MSecs(10, 30, 0, 0)},
      {"22:30:15", "hh:mm:ss am/pm", MSecs(22, 30, 15, 0)},
  };
  uint8_t image[8] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ImportTextToDateTime(c.text, kFieldTypeTime, "", c.format, image);
    EXPECT_EQ(ReadInt32Value(image), c.msecs);
  }
  // A marker that the format lacks, an extra part, hour 25 and junk all give the time message.
  for (const std::string_view text : {"10:30 PM", "10:30:15:7", "25:00", "x"}) {
    EXPECT_EQ(
        ConvertErrorOf([&] { ImportTextToDateTime(text, kFieldTypeTime, "", "hh:mm:ss", image); }),
        "'" + std::string(text) + "' is not a valid time");
  }
  // A timestamp text is the date part, a space, then the time part, each read under its own
  // format.
  ImportTextToDateTime("09/02/2024 10:30:15.250 PM", kFieldTypeTimestamp, "dd/mm/yyyy",
                       "hh:mm:ss.zzz ampm", image);
  EXPECT_EQ(ReadDoubleValue(image),
            TimeStampToMSecs(TTimeStamp{MSecs(22, 30, 15, 250), Day(2024, 2, 9)}));
  // A date alone under a timestamp with a time format is refused with the "date and time" message.
  EXPECT_EQ(ConvertErrorOf([&] {
              ImportTextToDateTime("09/02/2024", kFieldTypeTimestamp, "dd/mm/yyyy", "hh:mm", image);
            }),
            "'09/02/2024' is not a valid date and time");
}

TEST(ConversionsTest, ExportedDateTimesReadBackUnderTheSameFormats) {
  struct Case {
    TFieldType type;
    std::string_view date_format;
    std::string_view time_format;
    std::string_view text;
  };
  const Case cases[] = {
      {kFieldTypeDate, "yyyy-mm-dd", "", "2024-02-09"},
      {kFieldTypeDate, "dd/mm/yyyy", "", "09/02/2024"},
      {kFieldTypeDate, "m/d/yyyy", "", "2/9/2024"},
      {kFieldTypeTime, "", "hh:mm:ss.zzz ampm", "10:30:15.250 PM"},
      {kFieldTypeTime, "", "hh:nn:ss", "22:30:15"},
      {kFieldTypeTimestamp, "yyyy-mm-dd", "hh:mm:ss.zzz ampm", "2024-02-09 10:30:15.250 PM"},
  };
  // One stamp serves every case. Each case stores only the part its type holds, in that type's
  // image.
  const TTimeStamp stamp{MSecs(22, 30, 15, 250), Day(2024, 2, 9)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t image[8] = {};
    if (c.type == kFieldTypeDate) WriteInt32Value(image, stamp.Date);
    if (c.type == kFieldTypeTime) WriteInt32Value(image, stamp.Time);
    if (c.type == kFieldTypeTimestamp) WriteDoubleValue(image, TimeStampToMSecs(stamp));
    EXPECT_EQ(DateTimeToExportText(image, c.type, c.date_format, c.time_format), c.text);
    uint8_t back[8] = {};
    ImportTextToDateTime(c.text, c.type, c.date_format, c.time_format, back);
    // Without a "z" in the time format the text drops milliseconds, so a time reads back with 250
    // ms lost. Every other case must give back the image byte for byte.
    const bool has_msecs = c.time_format.find('z') != std::string_view::npos;
    if (c.type == kFieldTypeTime && !has_msecs) {
      EXPECT_EQ(ReadInt32Value(back), MSecs(22, 30, 15, 0));
    } else {
      EXPECT_EQ(std::memcmp(image, back, 8), 0);
    }
  }
}

TEST(ConversionsTest, FormatDateTimeLetters) {
  const TFormatSettings settings;
  const TDateTime value =
      TimeStampToDateTime(TTimeStamp{MSecs(14, 5, 7, 9), Day(2024, 2, 9)});  // a Friday
  EXPECT_EQ(FormatDateTime("dddd, mmmm d, yyyy", value, settings), "Friday, February 9, 2024");
  EXPECT_EQ(FormatDateTime("ddd d mmm yy", value, settings), "Fri 9 Feb 24");
  // "h" is unpadded on the 12-hour clock, and "am/pm" keeps the case written in the format.
  EXPECT_EQ(FormatDateTime("h:mm am/pm", value, settings), "2:05 pm");
  // "hh" pads the 12-hour hour, "A/P" writes one capital letter, and "zzz" pads milliseconds to
  // three digits.
  EXPECT_EQ(FormatDateTime("hh:nn:ss.zzz A/P", value, settings), "02:05:07.009 P");
  // A single "z" writes the 9 ms unpadded.
  EXPECT_EQ(FormatDateTime("hh:nn:ss.z", value, settings), "14:05:07.9");
  // Quoted texts, in either kind of quote, are copied as they are.
  EXPECT_EQ(FormatDateTime("'at' hh\"h\"", value, settings), "at 14h");
  // "ddddd" writes the date and "t" the short time under the default settings. "c" writes the date
  // followed by the time with seconds.
  EXPECT_EQ(FormatDateTime("ddddd t", value, settings), "2024-02-09 14:05");
  EXPECT_EQ(FormatDateTime("c", value, settings), "2024-02-09 14:05:07");
  EXPECT_EQ(FormatDateTime("yyyy/mm/dd", value, settings),
            "2024-02-09");  // the settings' separator
}

TEST(ConversionsTest, ImportedAndExportedNumbersUseTheFileSeparator) {
  uint8_t image[kBcdSize] = {};
  // The file's decimal separator is passed in, so "1,5" reads as 1.5 and is written back with a
  // comma.
  ImportTextToNumber("1,5", kFieldTypeFloat, ',', 0, image);
  EXPECT_EQ(ReadDoubleValue(image), 1.5);
  EXPECT_EQ(NumberToExportText(image, kFieldTypeFloat, ','), "1,5");
  // Two places: 12.345 rounds to 12.35, which is 123500 as currency, and exports as "12,35".
  ImportTextToNumber("12,345", kFieldTypeBcd, ',', 2, image);
  EXPECT_EQ(BcdToCurrency(image), 123500);  // two places: halves away from zero
  EXPECT_EQ(NumberToExportText(image, kFieldTypeBcd, ','), "12,35");
  // Under a comma separator a point is refused.
  EXPECT_EQ(ConvertErrorOf([&] { ImportTextToNumber("1.5", kFieldTypeFloat, ',', 0, image); }),
            "'1.5' is not a valid floating point value");
}

// --- Type conversion in a buffer
// ------------------------------------------------------------------

Bytes Buffer(size_t size) { return Bytes(size, 0xCC); }

// Zero-filled after the text, so the text ends with a zero whenever size exceeds its length. The
// text must not be longer than size.
Bytes TextBuffer(std::string_view text, size_t size) {
  Bytes buffer(size, 0);
  std::memcpy(buffer.data(), text.data(), text.size());
  return buffer;
}

// The bytes up to the first zero, or the whole buffer if none.
std::string TextIn(const Bytes& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()),
                     strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

// True when the first count bytes are zero; count must not exceed the buffer size.
bool AllZero(const Bytes& buffer, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (buffer[i] != 0) return false;
  }
  return true;
}

TEST(ConversionsTest, ConvertFieldValueFromStrings) {
  Bytes buffer = TextBuffer("abc", 16);
  // Arguments: source type, source size, buffer, BCD places for a BCD target, target size, target
  // type. A text that does not convert gives false and zeroes target-size bytes.
  EXPECT_FALSE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 4, kFieldTypeInteger));
  EXPECT_TRUE(AllZero(buffer, 4));

  buffer = TextBuffer("40000", 16);
  // 40000 fits an integer but not a small int, and -1 is not a word.
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 4, kFieldTypeInteger));
  EXPECT_EQ(ReadInt32Value(buffer.data()), 40000);
  buffer = TextBuffer("40000", 16);
  EXPECT_FALSE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 2, kFieldTypeSmallInt));
  buffer = TextBuffer("-1", 16);
  EXPECT_FALSE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 2, kFieldTypeWord));
  buffer = TextBuffer("-9000000000", 16);
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 8, kFieldTypeLargeInt));
  EXPECT_EQ(ReadInt64Value(buffer.data()), -9000000000);

  buffer = TextBuffer("2024-02-09", 16);
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 4, kFieldTypeDate));
  EXPECT_EQ(ReadInt32Value(buffer.data()), Day(2024, 2, 9));
  buffer = TextBuffer("1:02:03.4", 16);
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 4, kFieldTypeTime));
  EXPECT_EQ(ReadInt32Value(buffer.data()), MSecs(1, 2, 3, 4));
  buffer = TextBuffer("2024-02-09 10:00", 24);
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 24, buffer, 0, 8, kFieldTypeTimestamp));
  EXPECT_EQ(ReadDoubleValue(buffer.data()),
            TimeStampToMSecs(TTimeStamp{MSecs(10, 0, 0, 0), Day(2024, 2, 9)}));
  buffer = TextBuffer("true", 16);
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 2, kFieldTypeBoolean));
  EXPECT_EQ(ReadUInt16Value(buffer.data()), 1);
  buffer = TextBuffer("2.5", 16);
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 8, kFieldTypeFloat));
  EXPECT_EQ(ReadDoubleValue(buffer.data()), 2.5);
  // "1.23456" with two places becomes 1.23, stored as currency 12300 with 2 in the places byte and
  // the sign bit clear.
  buffer = TextBuffer("1.23456", 40);
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 40, buffer, 2, 34, kFieldTypeBcd));
  EXPECT_EQ(BcdToCurrency(buffer.data()), 12300);
  EXPECT_EQ(buffer[kBcdSignPlacesOffset], 2);

  // Strings to bytes: the text bytes, the rest zero.
  buffer = TextBuffer("hello", 16);
  // The 'x' sits after the text but inside the 10-byte target. Converting to bytes zeroes it,
  // together with the rest of the target after "hello".
  buffer[8] = 'x';
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 10, kFieldTypeBytes));
  EXPECT_EQ(TextIn(buffer), "hello");
  EXPECT_TRUE(AllZero(Bytes(buffer.begin() + 5, buffer.begin() + 10), 5));
  // Equal types: a longer string is cut by a zero.
  buffer = TextBuffer("hello world", 16);
  // Six bytes hold five characters and the ending zero, so "hello world" becomes "hello".
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 6, kFieldTypeString));
  EXPECT_EQ(TextIn(buffer), "hello");
  // No rule: strings to BLOBs.
  buffer = TextBuffer("x", 16);
  // Strings have no rule to BLOBs: the result is false and the target bytes are zeroed.
  EXPECT_FALSE(ConvertFieldValue(kFieldTypeString, 16, buffer, 0, 8, kFieldTypeBlob));
  EXPECT_TRUE(AllZero(buffer, 8));
}

TEST(ConversionsTest, ConvertFieldValueBetweenNumbers) {
  struct Case {
    TFieldType source;
    double value;  // written in the source's image
    TFieldType target;
    bool converts;
    double result;  // read from the target's image
  };
  // Floats go toward zero into integers, and a value out of range fails instead of wrapping.
  // 65535.9 becomes 65535 in a word, and any nonzero float becomes boolean 1. A large int of 1e18
  // times 10000 leaves the currency range, so it does not reach BCD.
  const Case cases[] = {
      {kFieldTypeFloat, 3.99, kFieldTypeInteger, true, 3},
      {kFieldTypeFloat, -3.99, kFieldTypeInteger, true, -3},
      {kFieldTypeFloat, 1e10, kFieldTypeInteger, false, 0},  // out of range, not wrapped
      {kFieldTypeFloat, 1e300, kFieldTypeLargeInt, false, 0},
      {kFieldTypeFloat, -1, kFieldTypeWord, false, 0},
      {kFieldTypeFloat, 65535.9, kFieldTypeWord, true, 65535},
      {kFieldTypeFloat, 0.5, kFieldTypeBoolean, true, 1},
      {kFieldTypeInteger, 70000, kFieldTypeSmallInt, false, 0},
      {kFieldTypeInteger, -5, kFieldTypeLargeInt, true, -5},
      {kFieldTypeInteger, 7, kFieldTypeFloat, true, 7},
      {kFieldTypeLargeInt, 5e9, kFieldTypeInteger, false, 0},
      {kFieldTypeLargeInt, 1e18, kFieldTypeBcd, false, 0},  // x 10 000 leaves the currency range
      {kFieldTypeSmallInt, -32768, kFieldTypeInteger, true, -32768},
      {kFieldTypeWord, 65535, kFieldTypeSmallInt, false, 0},
      {kFieldTypeWord, 0, kFieldTypeBoolean, true, 0},
      {kFieldTypeBoolean, 1, kFieldTypeInteger, true, 1},
      {kFieldTypeBoolean, 1, kFieldTypeFloat, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.source} << " " << c.value << " -> " << int{c.target});
    Bytes buffer(40, 0);
    switch (c.source) {
      case kFieldTypeFloat: WriteDoubleValue(buffer.data(), c.value); break;
      case kFieldTypeInteger: WriteInt32Value(buffer.data(), static_cast<int32_t>(c.value)); break;
      case kFieldTypeLargeInt: WriteInt64Value(buffer.data(), static_cast<int64_t>(c.value)); break;
      case kFieldTypeSmallInt: WriteInt16Value(buffer.data(), static_cast<int16_t>(c.value)); break;
      // Word and boolean sources are written as uint16.
      default: WriteUInt16Value(buffer.data(), static_cast<uint16_t>(c.value)); break;
    }
    // Sizes follow the image of each type: 8 bytes for float and large int, 4 for integer, 34 for
    // BCD, and 2 for the rest.
    const uint32_t source_size = c.source == kFieldTypeFloat || c.source == kFieldTypeLargeInt ? 8
                                 : c.source == kFieldTypeInteger                               ? 4
                                                                                               : 2;
    const uint32_t target_size = c.target == kFieldTypeBcd ? 34
                                 : c.target == kFieldTypeFloat || c.target == kFieldTypeLargeInt ? 8
                                 : c.target == kFieldTypeInteger                                 ? 4
                                                                 : 2;
    EXPECT_EQ(ConvertFieldValue(c.source, source_size, buffer, 0, target_size, c.target),
              c.converts);
    // Every refused conversion must leave the target's bytes zeroed.
    if (!c.converts) {
      EXPECT_TRUE(AllZero(buffer, target_size));
      continue;
    }
    double result = 0;
    switch (c.target) {
      case kFieldTypeFloat: result = ReadDoubleValue(buffer.data()); break;
      case kFieldTypeInteger: result = ReadInt32Value(buffer.data()); break;
      case kFieldTypeLargeInt: result = static_cast<double>(ReadInt64Value(buffer.data())); break;
      case kFieldTypeSmallInt: result = ReadInt16Value(buffer.data()); break;
      default: result = ReadUInt16Value(buffer.data()); break;
    }
    EXPECT_EQ(result, c.result);
  }
}

TEST(ConversionsTest, ConvertFieldValueThroughBcd) {
  Bytes buffer(40, 0);
  WriteDoubleValue(buffer.data(), 1.23456);
  // The float is rounded to the four places asked for, so 1.23456 becomes 12346. Written as text,
  // it is "1.2346".
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeFloat, 8, buffer, 4, 34, kFieldTypeBcd));
  EXPECT_EQ(BcdToCurrency(buffer.data()), 12346);
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeBcd, 34, buffer, 0, 20, kFieldTypeString));
  EXPECT_EQ(TextIn(buffer), "1.2346");

  // This form writes the image into the buffer given.
  CurrencyToBcd(-98765, 4, buffer.data());  // -9.8765
  // To an integer the BCD goes toward zero (-9.8765 becomes -9), and to a float it is exact.
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeBcd, 34, buffer, 0, 4, kFieldTypeInteger));
  EXPECT_EQ(ReadInt32Value(buffer.data()), -9);
  CurrencyToBcd(-98765, 4, buffer.data());
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeBcd, 34, buffer, 0, 8, kFieldTypeFloat));
  EXPECT_EQ(ReadDoubleValue(buffer.data()), -9.8765);

  // Only the first four bytes are read as the integer source, whatever remains of the earlier BCD.
  // 5 with two places is 50000 as currency, and boolean 1 gives 10000.
  WriteInt32Value(buffer.data(), 5);
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeInteger, 4, buffer, 2, 34, kFieldTypeBcd));
  EXPECT_EQ(BcdToCurrency(buffer.data()), 50000);
  EXPECT_EQ(buffer[kBcdSignPlacesOffset], 2);
  WriteUInt16Value(buffer.data(), 1);
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeBoolean, 2, buffer, 0, 34, kFieldTypeBcd));
  EXPECT_EQ(BcdToCurrency(buffer.data()), 10000);
}

TEST(ConversionsTest, ConvertFieldValueOfDatesAndTimes) {
  const TTimeStamp stamp{MSecs(14, 5, 7, 250), Day(2024, 2, 9)};
  Bytes buffer(32, 0);
  WriteDoubleValue(buffer.data(), TimeStampToMSecs(stamp));
  // A timestamp to a date keeps only the day number, and a date is written as text in
  // year-month-day form.
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeTimestamp, 8, buffer, 0, 4, kFieldTypeDate));
  EXPECT_EQ(ReadInt32Value(buffer.data()), stamp.Date);
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeDate, 4, buffer, 0, 16, kFieldTypeString));
  EXPECT_EQ(TextIn(buffer), "2024-02-09");

  WriteDoubleValue(buffer.data(), TimeStampToMSecs(stamp));
  // A timestamp to a time keeps the milliseconds, which are written on the 24-hour clock with
  // milliseconds.
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeTimestamp, 8, buffer, 0, 4, kFieldTypeTime));
  EXPECT_EQ(ReadInt32Value(buffer.data()), stamp.Time);
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeTime, 4, buffer, 0, 16, kFieldTypeString));
  EXPECT_EQ(TextIn(buffer), "14:05:07.250");  // the 24-hour clock

  WriteDoubleValue(buffer.data(), TimeStampToMSecs(stamp));
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeTimestamp, 8, buffer, 0, 32, kFieldTypeString));
  EXPECT_EQ(TextIn(buffer), "2024-02-09 14:05:07.250");

  WriteInt32Value(buffer.data(), stamp.Date);
  // A date becomes a timestamp at midnight of that day.
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeDate, 4, buffer, 0, 8, kFieldTypeTimestamp));
  EXPECT_EQ(ReadDoubleValue(buffer.data()), TimeStampToMSecs(TTimeStamp{0, stamp.Date}));

  // A time becomes a timestamp of today.
  const int32_t before = DateTimeToDayNumber(CurrentLocalDateTime());
  WriteInt32Value(buffer.data(), stamp.Time);
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeTime, 4, buffer, 0, 8, kFieldTypeTimestamp));
  const int32_t after = DateTimeToDayNumber(CurrentLocalDateTime());
  const TTimeStamp converted = MSecsToTimeStamp(ReadDoubleValue(buffer.data()));
  EXPECT_EQ(converted.Time, stamp.Time);
  EXPECT_TRUE(converted.Date == before || converted.Date == after);

  // No rule between dates and times.
  WriteInt32Value(buffer.data(), stamp.Date);
  // Dates and times have no rule between them: false, with the target zeroed.
  EXPECT_FALSE(ConvertFieldValue(kFieldTypeDate, 4, buffer, 0, 4, kFieldTypeTime));
  EXPECT_TRUE(AllZero(buffer, 4));
}

TEST(ConversionsTest, ConvertFieldValueOfBytesAndRuleFreeSources) {
  // Bytes stay in place; a longer source is cut by a zero at the target's last byte.
  Bytes buffer{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeBytes, 8, buffer, 0, 4, kFieldTypeInteger));
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 0, 5, 6, 7, 8}));
  buffer = {1, 2, 3, 4, 5, 6, 7, 8};
  // Variable bytes to a BLOB have no rule, so the call is refused and the bytes zeroed.
  EXPECT_FALSE(ConvertFieldValue(kFieldTypeVarBytes, 8, buffer, 0, 8, kFieldTypeBlob));
  EXPECT_TRUE(AllZero(buffer, 8));
  // Typed values kept as bytes: at most the smaller size.
  buffer = Bytes(8, 0);
  // Bytes 1 and 2 are the first two bytes of the integer image. Only two bytes are kept because
  // the target is smaller.
  WriteInt32Value(buffer.data(), 0x04030201);
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeInteger, 4, buffer, 0, 2, kFieldTypeBytes));
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], 2);
  // A BLOB reference or a code without meaning has no rules: nothing changes.
  buffer = {9, 9, 9, 9, 9, 9, 9, 9};
  // These calls return true and leave every byte as it was.
  EXPECT_TRUE(ConvertFieldValue(kFieldTypeBlob, 8, buffer, 0, 4, kFieldTypeInteger));
  EXPECT_TRUE(ConvertFieldValue(20, 8, buffer, 0, 4, kFieldTypeString));
  EXPECT_EQ(buffer, (Bytes{9, 9, 9, 9, 9, 9, 9, 9}));
  // Numbers to text.
  buffer = Bytes(16, 0);
  WriteInt64Value(buffer.data(), -1234567890123);
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeLargeInt, 8, buffer, 0, 16, kFieldTypeString));
  EXPECT_EQ(TextIn(buffer), "-1234567890123");
  WriteDoubleValue(buffer.data(), 1.5);
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeFloat, 8, buffer, 0, 16, kFieldTypeString));
  EXPECT_EQ(TextIn(buffer), "1.5");
  // Any nonzero boolean is written as "True".
  WriteUInt16Value(buffer.data(), 3);
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeBoolean, 2, buffer, 0, 16, kFieldTypeString));
  EXPECT_EQ(TextIn(buffer), "True");
  // A text longer than the target is cut, never written past it.
  buffer = Buffer(16);
  WriteInt64Value(buffer.data(), -1234567890123);
  // A five-byte target holds four characters and the ending zero. Byte 8 lies past both the
  // eight-byte source and the target and still holds the 0xCC fill.
  ASSERT_TRUE(ConvertFieldValue(kFieldTypeLargeInt, 8, buffer, 0, 5, kFieldTypeString));
  EXPECT_EQ(TextIn(buffer), "-123");
  EXPECT_EQ(buffer[8], 0xCC);
}

TEST(ConversionsTest, ConvertFieldValueRefusesABufferTooSmall) {
  Bytes buffer(4, 0);
  WriteInt32Value(buffer.data(), 5);
  // A target larger than the buffer is refused; the buffer's bytes are zeroed as in the other
  // refusals.
  EXPECT_FALSE(ConvertFieldValue(kFieldTypeInteger, 4, buffer, 0, 8, kFieldTypeFloat));
  EXPECT_TRUE(AllZero(buffer, 4));
  WriteInt32Value(buffer.data(), 5);
  // The 34 bytes of a BCD image do not fit the four-byte buffer either.
  EXPECT_FALSE(ConvertFieldValue(kFieldTypeInteger, 4, buffer, 0, 34, kFieldTypeBcd));
}

}  // namespace
}  // namespace vorlek
