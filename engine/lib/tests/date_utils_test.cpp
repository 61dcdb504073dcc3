/*
 * Checks the calendar arithmetic: encoding a year, month and day to a day number counted from
 * 0001-01-01 as day 1, and the TDateTime double whose whole part counts days from 1899-12-30 (day
 * number 693594) and whose fraction is the time of day. TTimeStamp splits such a value into a day
 * number and milliseconds, and the tests convert back and forth between the three forms. Further
 * tests cover signed differences, ISO weeks and weekdays, splitting a millisecond count, and
 * picking the nth weekday of a month. The Date and At helpers build every TDateTime the other
 * tests use.
 */
#include "engine/lib/date_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vorlek {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
// after a failed encode the test goes on with the value 0.
TDateTime Date(int32_t year, int32_t month, int32_t day) {
  TDateTime value = 0;
  EXPECT_TRUE(TryEncodeDate(year, month, day, value)) << year << "-" << month << "-" << day;
  return value;
}

// Hour is required and the smaller parts default to zero, so At(2000, 1, 1, 18) is 18:00:00.000 of
// that day.
TDateTime At(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute = 0,
             int32_t second = 0, int32_t msec = 0) {
  TDateTime time = 0;
  EXPECT_TRUE(TryEncodeTime(hour, minute, second, msec, time));
  // Joins the whole-day date value with the time fraction built above.
  return ComposeDateTime(Date(year, month, day), time);
}

// Day 1 is 0001-01-01, and each case is checked both by encoding and by decoding.
TEST(DateUtilsTest, DayNumbersOfKnownDates) {
  struct Case {
    // The third case adds January (31), leap February of year 4 (29), three 365-day years and one
    // day, which gives 1157.
    int32_t year, month, day, day_number;
  } const cases[] = {
      {1, 1, 1, 1},           {1, 12, 31, 365},        {4, 3, 1, 31 + 29 + 365 * 3 + 1},
      {1899, 12, 30, 693594}, {1900, 3, 1, 693655},    {2000, 2, 29, 730179},
      {2024, 7, 1, 739068},   {9999, 12, 31, kMaxDayNumber},
  };
  for (const Case& c : cases) {
    int32_t day_number = 0;
    ASSERT_TRUE(TryEncodeDayNumber(c.year, c.month, c.day, day_number));
    EXPECT_EQ(day_number, c.day_number) << c.year << "-" << c.month << "-" << c.day;
    int32_t year = 0, month = 0, day = 0;
    DecodeDayNumber(c.day_number, year, month, day);
    EXPECT_EQ(year, c.year);
    EXPECT_EQ(month, c.month);
    EXPECT_EQ(day, c.day);
  }
}

// Walks all 3 652 059 valid dates in order. Each must get the next day number, so the numbering
// has no gaps or repeats, and each number must decode back to its date.
TEST(DateUtilsTest, EveryDayNumberRoundTrips) {
  int32_t expected = 0;
  for (int32_t year = 1; year <= 9999; ++year) {
    for (int32_t month = 1; month <= 12; ++month) {
      for (int32_t day = 1; day <= DaysInMonth(year, month); ++day) {
        int32_t day_number = 0;
        ASSERT_TRUE(TryEncodeDayNumber(year, month, day, day_number));
        ASSERT_EQ(day_number, ++expected);
        int32_t y = 0, m = 0, d = 0;
        DecodeDayNumber(day_number, y, m, d);
        ASSERT_TRUE(y == year && m == month && d == day) << day_number;
      }
    }
  }
}

TEST(DateUtilsTest, InvalidCalendarDatesAreRejected) {
  int32_t day_number = 0;
  // 1900 is divisible by 100 and not by 400, so it has no 29 February.
  EXPECT_FALSE(TryEncodeDayNumber(1900, 2, 29, day_number));
  // Years outside 1..9999, month 13, day 31 of a 30-day month and day 0 must all fail.
  EXPECT_FALSE(TryEncodeDayNumber(0, 1, 1, day_number));
  EXPECT_FALSE(TryEncodeDayNumber(10000, 1, 1, day_number));
  EXPECT_FALSE(TryEncodeDayNumber(2000, 13, 1, day_number));
  EXPECT_FALSE(TryEncodeDayNumber(2000, 4, 31, day_number));
  EXPECT_FALSE(TryEncodeDayNumber(2000, 1, 0, day_number));
  int32_t ms = 0;
  // Each time part has an exclusive upper bound: hour 24, second 60 and millisecond 1000 are
  // rejected.
  EXPECT_FALSE(TryEncodeTimeOfDay(24, 0, 0, 0, ms));
  EXPECT_FALSE(TryEncodeTimeOfDay(0, 0, 60, 0, ms));
  EXPECT_FALSE(TryEncodeTimeOfDay(0, 0, 0, 1000, ms));
  ASSERT_TRUE(TryEncodeTimeOfDay(23, 59, 59, 999, ms));
  // The last valid instant of a day is one millisecond short of a whole day.
  EXPECT_EQ(ms, kMSecsPerDay - 1);
  int32_t year = -1, month = -1, day = -1;
  // Day number 0 lies before the first date, and decoding it sets every part to 0.
  DecodeDayNumber(0, year, month, day);
  EXPECT_TRUE(year == 0 && month == 0 && day == 0);
}

TEST(DateUtilsTest, DateTimeAndTimeStampConvert) {
  struct Case {
    TDateTime value;
    int32_t date, time;
  } const cases[] = {
      {0.0, 693594, 0},
      {1.5, 693595, 43200000},
      {-1.25, 693593, 21600000},  // the fraction counts forward from midnight before day 0
      {-693593.0, 1, 0},
      {2958465.0 + 0.75, kMaxDayNumber, 64800000},
  };
  for (const Case& c : cases) {
    const TTimeStamp stamp = DateTimeToTimeStamp(c.value);
    EXPECT_EQ(stamp.Date, c.date) << c.value;
    EXPECT_EQ(stamp.Time, c.time) << c.value;
    // Converting back must give the same double; after that the stamp also round-trips through a
    // millisecond total.
    EXPECT_DOUBLE_EQ(TimeStampToDateTime(stamp), c.value);
    EXPECT_EQ(MSecsToTimeStamp(TimeStampToMSecs(stamp)).Date, c.date);
    EXPECT_EQ(MSecsToTimeStamp(TimeStampToMSecs(stamp)).Time, c.time);
  }
  // A fraction that rounds to a whole day is midnight of the next day.
  const TTimeStamp carried = DateTimeToTimeStamp(1.0 - 1e-10);
  EXPECT_EQ(carried.Date, kDateDelta + 1);
  EXPECT_EQ(carried.Time, 0);
  // The first brace member is Time and the second is Date: 2 days plus 5 ms.
  EXPECT_EQ(TimeStampToMSecs({5, 2}), 2.0 * kMSecsPerDay + 5);
}

TEST(DateUtilsTest, ConversionsOfUnrepresentableValuesSaturate) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // NaN, the infinities and values beyond the int32 day range must still give a time of day inside
  // [0, kMSecsPerDay).
  for (double v : {kNaN, kInf, -kInf, 1e300, -1e300, 3e9, -3e9}) {
    const TTimeStamp stamp = DateTimeToTimeStamp(v);
    EXPECT_TRUE(stamp.Time >= 0 && stamp.Time < kMSecsPerDay) << v;
    const TTimeStamp from_msecs = MSecsToTimeStamp(v * kMSecsPerDay);
    EXPECT_TRUE(from_msecs.Time >= 0 && from_msecs.Time < kMSecsPerDay) << v;
  }
  // Out-of-range dates clamp to the int32 limits, and NaN gives day 0.
  EXPECT_EQ(DateTimeToTimeStamp(1e300).Date, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(DateTimeToTimeStamp(-1e300).Date, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(DateTimeToTimeStamp(kNaN).Date, 0);
}

TEST(DateUtilsTest, DifferencesAreSignedAndTruncatedTowardZero) {
  const TDateTime evening = At(2000, 1, 1, 18);
  const TDateTime morning = At(2000, 1, 2, 6);
  // 18:00 to 06:00 the next day is 12 hours, which is less than one whole day, so the day count
  // truncates to 0.
  EXPECT_EQ(DaysBetween(evening, morning), 0);
  EXPECT_EQ(HoursBetween(evening, morning), 12);
  EXPECT_EQ(HoursBetween(morning, evening), -12);
  EXPECT_EQ(SecondsBetween(evening, morning), 12 * 3600);
  // 1 to 14 January is 13 days, one whole week. The reverse order gives -1 (truncated toward
  // zero), not -2.
  EXPECT_EQ(WeeksBetween(Date(2024, 1, 1), Date(2024, 1, 14)), 1);
  EXPECT_EQ(WeeksBetween(Date(2024, 1, 14), Date(2024, 1, 1)), -1);
  // The instants are 999 ms apart, under a second, so both orders give 0 instead of ±1.
  EXPECT_EQ(SecondsBetween(At(2000, 1, 1, 0, 0, 0, 999), At(2000, 1, 1, 0, 0, 1, 998)), 0);
  EXPECT_EQ(SecondsBetween(At(2000, 1, 1, 0, 0, 1, 998), At(2000, 1, 1, 0, 0, 0, 999)), 0);
}

TEST(DateUtilsTest, SecondsBetweenSpansTheWholeCalendar) {
  // More than 24 855 days apart: the count no longer fits 32 bits.
  const TDateTime first = Date(1, 1, 1);
  const TDateTime last = At(9999, 12, 31, 23, 59, 59);
  // (kMaxDayNumber - 1) whole days plus 86 399 s on the last day equals kMaxDayNumber × 86 400 -
  // 1.
  const int64_t expected = int64_t{kMaxDayNumber} * 86400 - 1;
  EXPECT_EQ(SecondsBetween(first, last), expected);
  EXPECT_EQ(SecondsBetween(last, first), -expected);
  // 70 years with 17 leap years, 1904 to 1968, give 70 × 365 + 17 = 25 567 days.
  EXPECT_EQ(SecondsBetween(Date(1900, 1, 1), Date(1970, 1, 1)), int64_t{25567} * 86400);
  // The same span in hours is (kMaxDayNumber - 1) × 24 + 23, and in days the 23:59:59 tail
  // truncates away.
  EXPECT_EQ(HoursBetween(first, last), int64_t{kMaxDayNumber} * 24 - 1);
  EXPECT_EQ(DaysBetween(first, last), kMaxDayNumber - 1);
  // Saturated extremes still give a defined result.
  EXPECT_GT(SecondsBetween(-1e300, 1e300), 0);
}

TEST(DateUtilsTest, WeekdayAndDayOfYear) {
  // ISO numbering runs 1 for Monday to 7 for Sunday.
  EXPECT_EQ(DayOfWeekISO(Date(2024, 7, 1)), 1);   // Monday
  EXPECT_EQ(DayOfWeekISO(Date(2024, 7, 7)), 7);   // Sunday
  EXPECT_EQ(DayOfWeekISO(Date(1899, 12, 30)), 6);  // Saturday
  EXPECT_EQ(DayOfWeekISO(Date(1, 1, 1)), 1);
  // 06:00 on 29 December 1899 is -1.25, and the weekday must come from the day before day 0, not
  // from a truncation toward 0.
  EXPECT_EQ(DayOfWeekISO(At(1899, 12, 29, 6)), 5);  // negative date-time
  EXPECT_EQ(At(1899, 12, 29, 6), -1.25);
  EXPECT_EQ(DayOfYear(Date(2024, 1, 1)), 1);
  EXPECT_EQ(DayOfYear(At(2024, 12, 31, 23, 59)), 366);
  EXPECT_EQ(DayOfYear(Date(2023, 12, 31)), 365);
  // 31 days of January and 29 days of leap February come before 1 March, so it is day 61.
  EXPECT_EQ(DayOfYear(Date(2024, 3, 1)), 61);
}

// The first day of ISO year Y is the Monday of the week holding 4 January, so it can fall in late
// December of Y - 1.
TEST(DateUtilsTest, FirstDayOfISOYear) {
  struct Case {
    int32_t year;
    int32_t year_of_monday, month_of_monday, day_of_monday;
  } const cases[] = {
      {2004, 2003, 12, 29},  // 1 January a Thursday: the week holding it is week 1
      {2005, 2005, 1, 3},    // 1 January a Saturday: the first Monday starts week 1
      {2009, 2008, 12, 29}, {2010, 2010, 1, 4}, {2015, 2014, 12, 29}, {2024, 2024, 1, 1},
      {2027, 2027, 1, 4},  // 1 January a Friday, 4 January the Monday
  };
  for (const Case& c : cases) {
    // Compares the returned TDateTime with the value Date builds for that Monday.
    EXPECT_EQ(FirstDayOfISOYear(c.year), Date(c.year_of_monday, c.month_of_monday, c.day_of_monday))
        << c.year;
    EXPECT_EQ(DayOfWeekISO(FirstDayOfISOYear(c.year)), 1);
  }
}

// Each date is also tested at 23:59:59.999, so the time of day must not move it into the next
// week.
TEST(DateUtilsTest, WeekOfYearISOAroundYearEnds) {
  struct Case {
    int32_t year, month, day, week;
  } const cases[] = {
      {2004, 1, 1, 1},   {2003, 12, 28, 52}, {2003, 12, 29, 1}, {2004, 12, 31, 53},
      {2005, 1, 1, 53},  {2005, 1, 2, 53},   {2005, 1, 3, 1},   {2008, 12, 28, 52},
      {2008, 12, 29, 1}, {2009, 12, 31, 53}, {2010, 1, 3, 53},  {2010, 1, 4, 1},
      {2020, 12, 31, 53}, {2021, 1, 3, 53},  {2021, 1, 4, 1},   {2024, 12, 30, 1},
      {2024, 6, 15, 24}, {1, 1, 1, 1},       {9999, 12, 31, 52},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WeekOfYearISO(Date(c.year, c.month, c.day)), c.week)
        << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(WeekOfYearISO(At(c.year, c.month, c.day, 23, 59, 59, 999)), c.week);
  }
}

TEST(DateUtilsTest, WeekOfYearISOIsConsistentOverFourCenturies) {
  // Weeks only count up by one on Mondays, and every Thursday is in the week
  // numbered by its own year: that pins the ISO rule without a second implementation.
  int32_t start = 0;
  // 27 December 1999 is a Monday, so the walk starts on a week boundary.
  ASSERT_TRUE(TryEncodeDayNumber(1999, 12, 27, start));
  int32_t previous_week = WeekOfYearISOOfDayNumber(start);
  // 146 097 days are one full 400-year Gregorian cycle, which covers every pattern of year start
  // and leap year.
  for (int32_t day = start + 1; day < start + 146097; ++day) {
    const int32_t week = WeekOfYearISOOfDayNumber(day);
    if (DayOfWeekISOOfDayNumber(day) == 1) {
      ASSERT_TRUE(week == previous_week + 1 || (week == 1 && previous_week >= 52)) << day;
    } else {
      ASSERT_EQ(week, previous_week) << day;
    }
    if (DayOfWeekISOOfDayNumber(day) == 4) {
      // A Thursday in day of year 1..7 is in week 1 and one in 8..14 is in week 2, so (doy - 1) /
      // 7 + 1 is its ISO week.
      ASSERT_EQ((DayOfYearOfDayNumber(day) - 1) / 7 + 1, week) << day;
    }
    previous_week = week;
  }
}

TEST(DateUtilsTest, MillisecondSplitting) {
  // Years in this split are 365-day blocks of 31 536 000 000 ms, with no leap days.
  struct Case {
    int64_t msecs;
    int32_t years, days, hours, minutes, seconds, msec;
  } const cases[] = {
      {31536000000, 1, 0, 0, 0, 0, 0},
      {31535999999, 0, 364, 23, 59, 59, 999},
      {86400000 + 3600000 + 60000 + 1000 + 1, 0, 1, 1, 1, 1, 1},
      {-1001, 0, 0, 0, 0, -1, -1},
      {std::numeric_limits<int64_t>::max(), 292471208, 247, 7, 12, 55, 807},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(YearsFromMSecs(c.msecs), c.years) << c.msecs;
    EXPECT_EQ(DaysFromMSecs(c.msecs), c.days) << c.msecs;
    EXPECT_EQ(HoursFromMSecs(c.msecs), c.hours) << c.msecs;
    EXPECT_EQ(MinutesFromMSecs(c.msecs), c.minutes) << c.msecs;
    EXPECT_EQ(SecondsFromMSecs(c.msecs), c.seconds) << c.msecs;
    EXPECT_EQ(MSecsFromMSecs(c.msecs), c.msec) << c.msecs;
  }
  // No overflow at the most negative count.
  EXPECT_LT(YearsFromMSecs(std::numeric_limits<int64_t>::min()), 0);
}

TEST(DateUtilsTest, NthWeekdayOfMonth) {
  // This function counts weekdays from 1 for Sunday to 7 for Saturday, which differs from the ISO
  // numbering above.
  constexpr int32_t kSunday = 1, kMonday = 2, kFriday = 6, kSaturday = 7;
  struct Case {
    uint8_t selector;
    int32_t weekday;
    int32_t year, month, day;
    bool expected;
  } const cases[] = {
      {kFirstWeekdayOfMonth, kMonday, 2024, 7, 1, true},
      {kFirstWeekdayOfMonth, kMonday, 2024, 7, 8, false},
      {kSecondWeekdayOfMonth, kMonday, 2024, 7, 8, true},
      {kThirdWeekdayOfMonth, kMonday, 2024, 7, 15, true},
      {kFourthWeekdayOfMonth, kMonday, 2024, 7, 22, true},
      {kFourthWeekdayOfMonth, kMonday, 2024, 7, 29, false},
      {kLastWeekdayOfMonth, kMonday, 2024, 7, 29, true},
      {kLastWeekdayOfMonth, kMonday, 2024, 7, 22, false},
      {kLastWeekdayOfMonth, kSunday, 2024, 6, 30, true},    // last day of the month
      {kFourthWeekdayOfMonth, kSunday, 2024, 6, 23, true},
      {kLastWeekdayOfMonth, kFriday, 2021, 2, 26, true},   // four Fridays: last = fourth
      {kFourthWeekdayOfMonth, kFriday, 2021, 2, 26, true},
      {kLastWeekdayOfMonth, kSaturday, 2020, 2, 29, true},  // leap day
      {kFirstWeekdayOfMonth, kSaturday, 2024, 6, 1, true},
      {kFirstWeekdayOfMonth, kMonday, 2024, 7, 2, false},  // wrong weekday
      {31, kMonday, 2024, 7, 1, false},                     // unknown selectors
      {37, kMonday, 2024, 7, 29, false},
      {kFirstWeekdayOfMonth, 0, 2024, 7, 1, false},         // weekday out of range
      {kFirstWeekdayOfMonth, 8, 2024, 7, 1, false},
  };
  for (const Case& c : cases) {
    // Every date is given at 13:30, so the check must not depend on the time of day.
    EXPECT_EQ(IsNthWeekdayOfMonth(c.selector, c.weekday, At(c.year, c.month, c.day, 13, 30)),
              c.expected)
        << int{c.selector} << " " << c.weekday << " " << c.year << "-" << c.month << "-" << c.day;
  }
}

}  // namespace
}  // namespace vorlek
