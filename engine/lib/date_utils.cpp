/*
 * Converts between three forms of a moment: TDateTime (days and a fraction), TTimeStamp (a day
 * number and the milliseconds of the day) and civil year, month, day; it also derives ISO weeks,
 * days of the year and nth weekdays. Day numbers count 0001-01-01 as 1. The private civil routines
 * work on 64-bit counts in 400-year cycles, so dates far from the present decode without overflow,
 * while the public encoders accept only years 1..9999. Every reader of a TDateTime here goes
 * through DateTimeToTimeStamp, so its rounding to the millisecond, its clamping to the int32 day
 * range and its NaN rule apply to all of them.
 */
#include "engine/lib/date_utils.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace vorlek {

namespace {

// Row 0 is a common year and row 1 a leap year. Each entry is the number of days before the month
// starts, and column 0 is unused so that months index directly: [1][3] is 60, which is 31 + 29.
constexpr int32_t kDaysBeforeMonth[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

// Day number of 1970-01-01; the civil-calendar routines below count from it.
constexpr int64_t kUnixEpochDayNumber = 719163;

// Clamps a 64-bit day count to the int32 range, for results that can leave it.
int32_t SaturateToInt32(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// Division that rounds toward minus infinity, unlike "/": FloorDiv(-1, 7) is -1 where -1 / 7 is 0.
// Eras and weekdays before day 0 depend on this.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Proleptic Gregorian day number of any year, month 1..12, day (not checked
// against the month, so day 0 or 32 run into the neighbouring months).
int64_t CivilToDayNumber(int64_t year, int64_t month, int64_t day) {
  // Counting the year from March puts the leap day at the end of the year, so the day-of-year
  // formula needs no leap test; January and February count in the previous year.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;
  // (153 * m + 2) / 5 gives the days before month m of the March-based year, with March as 0:
  // April is 31 and January (m = 10) is 306.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Worked case 1970-01-01: year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080,
  // and 584388 + 135080 - 719468 = 0, which kUnixEpochDayNumber turns into 719163.
  return era * 146097 + day_of_era - 719468 + kUnixEpochDayNumber;
}

struct CivilDate {
  int64_t year;
  int32_t month;
  int32_t day;
};

CivilDate DayNumberToCivil(int64_t day_number) {
  // z undoes the last step of CivilToDayNumber and counts days from the March-based start of year
  // 0.
  const int64_t z = day_number - kUnixEpochDayNumber + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t day_of_era = z - era * 146097;
  // The subtractions remove the leap days inside the 400-year cycle, so that dividing by 365 gives
  // the year within it.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int32_t day = static_cast<int32_t>(day_of_year - (153 * mp + 2) / 5 + 1);
  const int32_t month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool IsLeapYear64(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int32_t DaysInMonth64(int64_t year, int32_t month) {
  static constexpr int32_t kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1..12 gives 0 days, so any day check against it fails.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear64(year) ? 29 : kDays[month];
}

// 1 = Monday .. 7 = Sunday; day number 1 (0001-01-01) was a Monday.
int32_t IsoWeekday64(int64_t day_number) {
  // Examples: day 7 gives FloorMod(6, 7) + 1 = 7 (Sunday), and day 0 gives FloorMod(-1, 7) + 1 =
  // 7.
  return static_cast<int32_t>(FloorMod(day_number - 1, 7)) + 1;
}

// Examples: if 1 January is a Thursday, the first Monday is 5 January (+4), so week 1 starts on 29
// December. If 1 January is a Friday, Monday 4 January (+3) starts week 1.
int64_t FirstDayOfISOYear64(int64_t year) {
  const int64_t january_first = CivilToDayNumber(year, 1, 1);
  // (8 - weekday) % 7 is the number of days to the first Monday on or after 1 January: 0 when that
  // day is a Monday, 6 when it is a Tuesday.
  const int64_t first_monday = january_first + (8 - IsoWeekday64(january_first)) % 7;
  // Week 1 holds 4 January: a first Monday after it opens week 2.
  return first_monday > january_first + 3 ? first_monday - 7 : first_monday;
}

int64_t MSecsBetween(TDateTime a, TDateTime b) {
  const TTimeStamp from = DateTimeToTimeStamp(a);
  const TTimeStamp to = DateTimeToTimeStamp(b);
  // The fields are widened before subtracting so that far-apart stamps do not overflow. The result
  // is b minus a and is negative when b is earlier.
  return (int64_t{to.Date} - from.Date) * kMSecsPerDay + (int64_t{to.Time} - from.Time);
}

}  // namespace

// --- Conversions ---------------------------------------------------------------

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  constexpr int64_t kMinDay = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMaxDay = std::numeric_limits<int32_t>::max();
  // NaN gives the all-zero stamp.
  if (std::isnan(value)) return {};
  // Values beyond the int32 day range clamp to the first or last millisecond of the extreme day;
  // nothing is raised.
  if (value <= static_cast<double>(kMinDay - kDateDelta)) return {0, std::numeric_limits<int32_t>::min()};
  if (value >= static_cast<double>(kMaxDay - kDateDelta)) {
    return {kMSecsPerDay - 1, std::numeric_limits<int32_t>::max()};
  }
  const double whole = std::trunc(value);
  // The fraction counts forward from midnight on both sides of day 0.
  int64_t msecs = std::llround(std::fabs(value - whole) * kMSecsPerDay);
  int64_t day = static_cast<int64_t>(whole) + kDateDelta;
  // Rounding can reach a whole day (0.9999999999 gives 86400000). The carry moves it into the next
  // day so that Time stays below kMSecsPerDay.
  if (msecs >= kMSecsPerDay) {
    msecs -= kMSecsPerDay;
    ++day;
  }
  // The carry can push the last day past the int32 limit.
  if (day > kMaxDay) return {kMSecsPerDay - 1, std::numeric_limits<int32_t>::max()};
  return {static_cast<int32_t>(msecs), static_cast<int32_t>(day)};
}

TDateTime TimeStampToDateTime(TTimeStamp stamp) {
  const double days = static_cast<double>(int64_t{stamp.Date} - kDateDelta);
  const double fraction = static_cast<double>(stamp.Time) / kMSecsPerDay;
  // Mirrors the sign rule of DateTimeToTimeStamp: a day number one below kDateDelta with 6 hours
  // gives -1.25.
  return days < 0 ? days - fraction : days + fraction;
}

double TimeStampToMSecs(TTimeStamp stamp) {
  return static_cast<double>(stamp.Date) * kMSecsPerDay + static_cast<double>(stamp.Time);
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  if (std::isnan(msecs)) return {};
  // Floor rather than truncation puts negative counts into the previous day with a non-negative
  // time: -1 ms gives day -1, time 86399999.
  const double rounded = std::round(msecs);
  const double days = std::floor(rounded / kMSecsPerDay);
  if (days < static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return {0, std::numeric_limits<int32_t>::min()};
  }
  if (days > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return {kMSecsPerDay - 1, std::numeric_limits<int32_t>::max()};
  }
  double time = rounded - days * kMSecsPerDay;
  // Far from day 0 the double cannot hold every millisecond; keep the time in the day.
  if (time < 0) time = 0;
  if (time > kMSecsPerDay - 1) time = kMSecsPerDay - 1;
  return {static_cast<int32_t>(time), static_cast<int32_t>(days)};
}

int32_t DateTimeToDayNumber(TDateTime value) { return DateTimeToTimeStamp(value).Date; }

TDateTime DayNumberToDateTime(int32_t day_number) {
  return static_cast<double>(int64_t{day_number} - kDateDelta);
}

// --- Calendar ------------------------------------------------------------------

bool IsLeapYear(int32_t year) { return IsLeapYear64(year); }

int32_t DaysInMonth(int32_t year, int32_t month) { return DaysInMonth64(year, month); }

bool TryEncodeDayNumber(int32_t year, int32_t month, int32_t day, int32_t& day_number) {
  // Only years 1..9999 encode. The day is checked against the month's real length, so 29 February
  // passes only in leap years.
  if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
  if (day < 1 || day > DaysInMonth(year, month)) return false;
  // Examples: 0001-01-01 gives 0 + 0 + 1 = 1, and 1970-01-01 gives 719162 + 0 + 1 = 719163, which
  // equals kUnixEpochDayNumber.
  const int32_t previous_years = year - 1;
  day_number = previous_years * 365 + previous_years / 4 - previous_years / 100 +
               previous_years / 400 + kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month] + day;
  return true;
}

void DecodeDayNumber(int32_t day_number, int32_t& year, int32_t& month, int32_t& day) {
  // Day numbers below 1 decode as year, month and day 0 rather than as a date.
  if (day_number < 1) {
    year = month = day = 0;
    return;
  }
  const CivilDate date = DayNumberToCivil(day_number);
  year = static_cast<int32_t>(date.year);
  month = date.month;
  day = date.day;
}

bool TryEncodeTimeOfDay(int32_t hour, int32_t minute, int32_t second, int32_t msec,
                        int32_t& msecs_of_day) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      msec < 0 || msec > 999) {
    return false;
  }
  // Example 12:30:15.250 gives ((12 * 60 + 30) * 60 + 15) * 1000 + 250 = 45015250.
  msecs_of_day = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
  return true;
}

void DecodeTimeOfDay(int32_t msecs_of_day, int32_t& hour, int32_t& minute, int32_t& second,
                     int32_t& msec) {
  // Any count wraps into one day: -1 decodes as 23:59:59.999 and 86400000 as midnight.
  const int64_t in_day = FloorMod(msecs_of_day, kMSecsPerDay);
  hour = static_cast<int32_t>(in_day / kMSecsPerHour);
  minute = static_cast<int32_t>(in_day % kMSecsPerHour / kMSecsPerMinute);
  second = static_cast<int32_t>(in_day % kMSecsPerMinute / kMSecsPerSecond);
  msec = static_cast<int32_t>(in_day % kMSecsPerSecond);
}

bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& value) {
  int32_t day_number = 0;
  if (!TryEncodeDayNumber(year, month, day, day_number)) return false;
  value = DayNumberToDateTime(day_number);
  return true;
}

void DecodeDate(TDateTime value, int32_t& year, int32_t& month, int32_t& day) {
  DecodeDayNumber(DateTimeToDayNumber(value), year, month, day);
}

bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec, TDateTime& value) {
  int32_t msecs_of_day = 0;
  if (!TryEncodeTimeOfDay(hour, minute, second, msec, msecs_of_day)) return false;
  value = static_cast<double>(msecs_of_day) / kMSecsPerDay;
  return true;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  // A negative date takes the time subtracted, the same rule that TimeStampToDateTime uses.
  return date < 0 ? date - time : date + time;
}

void DecodeTime(TDateTime value, int32_t& hour, int32_t& minute, int32_t& second, int32_t& msec) {
  DecodeTimeOfDay(DateTimeToTimeStamp(value).Time, hour, minute, second, msec);
}

// --- Date arithmetic -----------------------------------------------------------

int64_t SecondsBetween(TDateTime a, TDateTime b) { return MSecsBetween(a, b) / kMSecsPerSecond; }
// Each of these divides the millisecond difference and truncates toward zero, so a partial unit is
// dropped: two moments 47 hours apart give DaysBetween 1.
int64_t HoursBetween(TDateTime a, TDateTime b) { return MSecsBetween(a, b) / kMSecsPerHour; }
int64_t DaysBetween(TDateTime a, TDateTime b) { return MSecsBetween(a, b) / kMSecsPerDay; }
int64_t WeeksBetween(TDateTime a, TDateTime b) { return MSecsBetween(a, b) / kMSecsPerWeek; }

int32_t DayOfWeekISOOfDayNumber(int32_t day_number) { return IsoWeekday64(day_number); }

int32_t DayOfYearOfDayNumber(int32_t day_number) {
  const CivilDate date = DayNumberToCivil(day_number);
  // Example: 1 February gives 31 + 1 = 32.
  return static_cast<int32_t>(day_number - CivilToDayNumber(date.year, 1, 1) + 1);
}

int32_t FirstDayNumberOfISOYear(int32_t year) {
  // Years near the int32 limits start on day numbers outside int32, so the result is clamped.
  return SaturateToInt32(FirstDayOfISOYear64(year));
}

int32_t WeekOfYearISOOfDayNumber(int32_t day_number) {
  const int64_t year = DayNumberToCivil(day_number).year;
  // The week-year is the latest of the three ISO years that has begun by this day: late December
  // can open next year's week 1, and early January can still lie in last year's final week.
  int64_t start = FirstDayOfISOYear64(year + 1);
  if (day_number < start) start = FirstDayOfISOYear64(year);
  if (day_number < start) start = FirstDayOfISOYear64(year - 1);
  const int64_t day_of_week_year = day_number - start + 1;
  // Rounds day_of_week_year / 7 upward: days 1..7 give week 1 and day 8 gives week 2.
  return static_cast<int32_t>(day_of_week_year / 7 + (day_of_week_year % 7 != 0 ? 1 : 0));
}

int32_t DayOfWeekISO(TDateTime date) { return DayOfWeekISOOfDayNumber(DateTimeToDayNumber(date)); }
int32_t DayOfYear(TDateTime date) { return DayOfYearOfDayNumber(DateTimeToDayNumber(date)); }

TDateTime FirstDayOfISOYear(int32_t year) {
  return static_cast<double>(FirstDayOfISOYear64(year) - kDateDelta);
}

int32_t WeekOfYearISO(TDateTime date) {
  return WeekOfYearISOOfDayNumber(DateTimeToDayNumber(date));
}

// Each part takes the remainder after the next larger unit. Because % truncates toward zero,
// negative durations give negative parts.
int32_t YearsFromMSecs(int64_t msecs) { return static_cast<int32_t>(msecs / kMSecsPerYear); }
int32_t DaysFromMSecs(int64_t msecs) {
  return static_cast<int32_t>(msecs % kMSecsPerYear / kMSecsPerDay);
}
int32_t HoursFromMSecs(int64_t msecs) {
  return static_cast<int32_t>(msecs % kMSecsPerDay / kMSecsPerHour);
}
int32_t MinutesFromMSecs(int64_t msecs) {
  return static_cast<int32_t>(msecs % kMSecsPerHour / kMSecsPerMinute);
}
int32_t SecondsFromMSecs(int64_t msecs) {
  return static_cast<int32_t>(msecs % kMSecsPerMinute / kMSecsPerSecond);
}
int32_t MSecsFromMSecs(int64_t msecs) { return static_cast<int32_t>(msecs % kMSecsPerSecond); }

bool IsNthWeekdayOfMonth(uint8_t selector, int32_t weekday, TDateTime date) {
  // A selector or weekday out of range answers false instead of raising.
  if (selector < kFirstWeekdayOfMonth || selector > kLastWeekdayOfMonth) return false;
  if (weekday < 1 || weekday > 7) return false;
  const int64_t day_number = DateTimeToDayNumber(date);
  const CivilDate civil = DayNumberToCivil(day_number);
  // Weekday numbering 1 = Sunday .. 7 = Saturday.
  const auto weekday_of = [](int64_t day) { return IsoWeekday64(day) % 7 + 1; };
  const int64_t month_start = day_number - civil.day + 1;
  int32_t wanted_day = 0;
  if (selector == kLastWeekdayOfMonth) {
    const int32_t month_length = DaysInMonth64(civil.year, civil.month);
    const int32_t last_weekday = weekday_of(month_start + month_length - 1);
    // Steps back from the month's last day to the wanted weekday. Example: in a 31-day month
    // ending on a Wednesday (4), Friday (6) gives 31 - (4 - 6 + 7) % 7 = 26.
    wanted_day = month_length - (last_weekday - weekday + 7) % 7;
  } else {
    const int32_t first_weekday = weekday_of(month_start);
    const int32_t occurrence = selector - kFirstWeekdayOfMonth;  // 0 for the first
    // A later occurrence can fall past the month's end, for example a fifth Monday that does not
    // exist; it then never equals civil.day, so the answer is false.
    wanted_day = 1 + (weekday - first_weekday + 7) % 7 + 7 * occurrence;
  }
  return wanted_day == civil.day;
}

}  // namespace vorlek
