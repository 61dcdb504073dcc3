#pragma once
// Calendar arithmetic of the engine.
//
// Two representations of a moment meet here:
// - the date-time value (`TDateTime`): a double counting days since
//   1899-12-30, the fraction being the time of day. Before that day the
//   fraction still counts forward from midnight: -1.25 is 1899-12-29 06:00.
// - the time stamp (`TTimeStamp`): the day number (0001-01-01 = 1,
//   1899-12-30 = 693594, proleptic Gregorian calendar) and the milliseconds
//   since midnight. Stored Date values are day numbers, Time values are
//   milliseconds of the day, and Timestamp values are
//   day number * 86 400 000 + milliseconds, held in a double.
// All arithmetic on counts of units is 64-bit, so differences between any
// two representable moments are exact.
#include <cstdint>

namespace vorlek {

using TDateTime = double;

inline constexpr int32_t kDateDelta = 693594;  // day number of 1899-12-30
inline constexpr int32_t kMSecsPerDay = 86400000;
inline constexpr int64_t kMSecsPerSecond = 1000;
inline constexpr int64_t kMSecsPerMinute = 60000;
inline constexpr int64_t kMSecsPerHour = 3600000;
inline constexpr int64_t kMSecsPerWeek = 7 * int64_t{kMSecsPerDay};
inline constexpr int64_t kMSecsPerYear = 365 * int64_t{kMSecsPerDay};  // 365-day years
inline constexpr int32_t kMinDayNumber = 1;        // 0001-01-01
inline constexpr int32_t kMaxDayNumber = 3652059;  // 9999-12-31

struct TTimeStamp {
  int32_t Time = 0;  // milliseconds since midnight, 0 .. 86 399 999
  int32_t Date = 0;  // day number, 0001-01-01 = 1
};

// --- Conversions between the representations ---------------------------------

// Whole day and rounded milliseconds of the day. A value whose fraction rounds
// up to a whole day moves to midnight of the next day. Values beyond the range
// of a 32-bit day number saturate at it; NaN gives {0, 0}.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(TTimeStamp stamp);

// The Timestamp value image: day number * 86 400 000 + milliseconds.
double TimeStampToMSecs(TTimeStamp stamp);
// Inverse of TimeStampToMSecs, rounding to whole milliseconds; saturates like
// DateTimeToTimeStamp.
TTimeStamp MSecsToTimeStamp(double msecs);

int32_t DateTimeToDayNumber(TDateTime value);  // the day of DateTimeToTimeStamp
TDateTime DayNumberToDateTime(int32_t day_number);

// --- Calendar ------------------------------------------------------------------

bool IsLeapYear(int32_t year);
int32_t DaysInMonth(int32_t year, int32_t month);  // 0 for a month outside 1..12

// Day number of a calendar date of the years 1..9999; false for an invalid date.
bool TryEncodeDayNumber(int32_t year, int32_t month, int32_t day, int32_t& day_number);
// Calendar date of a day number; a day number below 1 gives 0, 0, 0.
void DecodeDayNumber(int32_t day_number, int32_t& year, int32_t& month, int32_t& day);

// Milliseconds of the day; false unless hour < 24, minute < 60, second < 60, msec < 1000.
bool TryEncodeTimeOfDay(int32_t hour, int32_t minute, int32_t second, int32_t msec,
                        int32_t& msecs_of_day);
// Parts of a millisecond count of the day (taken modulo one day when outside it).
void DecodeTimeOfDay(int32_t msecs_of_day, int32_t& hour, int32_t& minute, int32_t& second,
                     int32_t& msec);

bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& value);
void DecodeDate(TDateTime value, int32_t& year, int32_t& month, int32_t& day);
bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec, TDateTime& value);
// A whole-day date plus a time of day (0 <= time < 1). Before day 0 the time
// is subtracted, because the fraction still counts forward from midnight there.
TDateTime ComposeDateTime(TDateTime date, TDateTime time);
void DecodeTime(TDateTime value, int32_t& hour, int32_t& minute, int32_t& second, int32_t& msec);

// --- Date arithmetic -----------------------------------------------------------

// Whole units from a to b, signed (negative when b is before a), truncated
// toward zero: the difference of the day numbers and of the milliseconds of
// the day are added in milliseconds before the division.
int64_t SecondsBetween(TDateTime a, TDateTime b);
int64_t HoursBetween(TDateTime a, TDateTime b);
int64_t DaysBetween(TDateTime a, TDateTime b);
int64_t WeeksBetween(TDateTime a, TDateTime b);

int32_t DayOfWeekISO(TDateTime date);  // 1 = Monday .. 7 = Sunday
int32_t DayOfYear(TDateTime date);     // 1 for 1 January
// Monday that starts ISO week 1 of the year (the week holding 4 January).
TDateTime FirstDayOfISOYear(int32_t year);
// ISO week number 1..53; the days before week 1 belong to the last week of
// the previous year, the days from the next year's week 1 on are week 1.
int32_t WeekOfYearISO(TDateTime date);

// Day-number forms of the above, for stored Date values.
int32_t DayOfWeekISOOfDayNumber(int32_t day_number);
int32_t DayOfYearOfDayNumber(int32_t day_number);
int32_t FirstDayNumberOfISOYear(int32_t year);
int32_t WeekOfYearISOOfDayNumber(int32_t day_number);

// Splitting of a millisecond count into 365-day years, days, hours, minutes,
// seconds and milliseconds, each the count left after the larger units.
// Negative counts give parts that are all zero or negative.
int32_t YearsFromMSecs(int64_t msecs);
int32_t DaysFromMSecs(int64_t msecs);
int32_t HoursFromMSecs(int64_t msecs);
int32_t MinutesFromMSecs(int64_t msecs);
int32_t SecondsFromMSecs(int64_t msecs);
int32_t MSecsFromMSecs(int64_t msecs);

// Selectors of IsNthWeekdayOfMonth.
inline constexpr uint8_t kFirstWeekdayOfMonth = 32;
inline constexpr uint8_t kSecondWeekdayOfMonth = 33;
inline constexpr uint8_t kThirdWeekdayOfMonth = 34;
inline constexpr uint8_t kFourthWeekdayOfMonth = 35;
inline constexpr uint8_t kLastWeekdayOfMonth = 36;

// True when the date is the selected occurrence (first .. fourth, or last) of
// the weekday (1 = Sunday .. 7 = Saturday) in its month. Any other selector or
// weekday gives false.
bool IsNthWeekdayOfMonth(uint8_t selector, int32_t weekday, TDateTime date);

}  // namespace vorlek
