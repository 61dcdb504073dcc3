/*
 * Table-driven tests of IsEventDue, EventRunStart and DayOfWeekSundayFirst. At and Clock build
 * date-time values from calendar parts. Schedule gives a window covering a whole year and the
 * whole day, and the helpers after it narrow that window for one run kind. Each DueCase pairs a
 * schedule, a last run and a current time with the expected answer, and is reported by its text
 * when it fails.
 */
#include "engine/remote/scheduled_event.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlek {
namespace {

// A failed encoding fails the test, but the parts are still added and returned.
TDateTime At(int32_t year, int32_t month, int32_t day, int32_t hour = 0, int32_t minute = 0, int32_t second = 0) {
  TDateTime date = 0;
  TDateTime time = 0;
  EXPECT_TRUE(TryEncodeDate(year, month, day, date));
  EXPECT_TRUE(TryEncodeTime(hour, minute, second, 0, time));
  return date + time;
}

// Gives a time of day on the fixed base date passed to At, for use as StartTime and EndTime.
TDateTime Clock(int32_t hour, int32_t minute, int32_t second = 0) { return At(1899, 12, 30, hour, minute, second); }

// A window over all of 2026, all day, unless a case narrows it.
TEventSchedule Schedule(TEventRunKind kind, uint16_t interval = 0) {
  TEventSchedule schedule;
  schedule.RunKind = static_cast<uint8_t>(kind);
  schedule.Interval = interval;
  schedule.StartDate = At(2026, 1, 1);
  schedule.EndDate = At(2026, 12, 31);
  schedule.StartTime = Clock(0, 0);
  schedule.EndTime = Clock(23, 59, 59);
  return schedule;
}

TEventSchedule OnceToday() {  // 2026-11-10, 02:00 .. 02:05
  TEventSchedule schedule = Schedule(TEventRunKind::Once);
  schedule.StartDate = At(2026, 11, 10);
  schedule.EndDate = At(2026, 11, 10, 23);  // only the date part counts
  schedule.StartTime = At(2020, 5, 5, 2, 0);  // only the time of day counts
  schedule.EndTime = Clock(2, 5);
  return schedule;
}

TEventSchedule WeeklyOnMondays() {
  TEventSchedule schedule = Schedule(TEventRunKind::Weekly, 1);
  schedule.weekday_flags[1] = true;  // Monday (index 0 is Sunday)
  return schedule;
}

// Every month flag is set. day_byte is either a day of the month or one of the weekday selectors,
// and weekday_byte counts Sunday as 1, as DayOfWeekSundayFirst does, so 6 is Friday and 2 is
// Monday.
TEventSchedule Monthly(uint8_t day_byte, uint8_t weekday_byte = 0) {
  TEventSchedule schedule = Schedule(TEventRunKind::Monthly);
  schedule.month_flags.fill(true);
  schedule.day_byte = day_byte;
  schedule.weekday_byte = weekday_byte;
  return schedule;
}

// The end time comes before the start time; the cases below expect such a window never to be due,
// whether the current time is late or early.
TEventSchedule ReversedWindow() {
  TEventSchedule schedule = Schedule(TEventRunKind::Hourly);
  schedule.StartTime = Clock(22, 0);
  schedule.EndTime = Clock(2, 0);
  return schedule;
}

// Month flags count from 0, so index 10 is the eleventh month.
TEventSchedule NovemberOff(TEventSchedule schedule) {
  schedule.month_flags[10] = false;
  return schedule;
}

struct DueCase {
  const char* what;
  TEventSchedule schedule;
  TDateTime last_run;
  TDateTime now;
  bool due;
};

// Hourly interval 2 with a last run at 08:00 is not due at 09:59 but is due at 10:00, so a full
// interval counts as due. A daily last run at 06:01 the previous day is not due at 06:00, so the
// day must be complete.
TEST(ScheduledEventTest, DueTest) {
  const TDateTime nov10 = At(2026, 11, 10);
  const DueCase cases[] = {
      // A once-event in today's 02:00..02:05 window.
      {"once, before the window", OnceToday(), 0, At(2026, 11, 10, 1, 59, 59), false},
      {"once, at the window's start", OnceToday(), 0, At(2026, 11, 10, 2, 0), true},
      {"once, at the window's end", OnceToday(), 0, At(2026, 11, 10, 2, 5), true},
      {"once, after the window", OnceToday(), 0, At(2026, 11, 10, 2, 5, 1), false},
      {"once, after its run", OnceToday(), At(2026, 11, 10, 2, 0), At(2026, 11, 10, 2, 1), false},
      {"once, the next day", OnceToday(), 0, At(2026, 11, 11, 2, 1), false},
      {"once, the day before", OnceToday(), 0, At(2026, 11, 9, 2, 1), false},
      // Hourly.
      {"hourly interval 0, just ran", Schedule(TEventRunKind::Hourly, 0), nov10 + Clock(9, 0), nov10 + Clock(9, 1),
       true},
      {"hourly interval 2, one hour on", Schedule(TEventRunKind::Hourly, 2), nov10 + Clock(8, 0),
       nov10 + Clock(9, 59), false},
      {"hourly interval 2, two hours on", Schedule(TEventRunKind::Hourly, 2), nov10 + Clock(8, 0),
       nov10 + Clock(10, 0), true},
      {"hourly, never run", Schedule(TEventRunKind::Hourly, 5), 0, nov10 + Clock(10, 0), true},
      // A LastRun in the future (the clock went back) holds an event back
      // only while it is nearer than the interval.
      {"hourly, last run one hour ahead", Schedule(TEventRunKind::Hourly, 2), nov10 + Clock(11, 0),
       nov10 + Clock(10, 0), false},
      {"hourly, last run three hours ahead", Schedule(TEventRunKind::Hourly, 2), nov10 + Clock(13, 0),
       nov10 + Clock(10, 0), true},
      {"daily, last run tomorrow", Schedule(TEventRunKind::Daily, 1), At(2026, 11, 11, 6), At(2026, 11, 10, 6),
       true},
      {"daily, last run later today", Schedule(TEventRunKind::Daily, 1), At(2026, 11, 10, 18), At(2026, 11, 10, 6),
       false},
      // Daily.
      {"daily, ran yesterday at this time", Schedule(TEventRunKind::Daily, 1), At(2026, 11, 9, 6),
       At(2026, 11, 10, 6), true},
      {"daily, ran yesterday a little later", Schedule(TEventRunKind::Daily, 1), At(2026, 11, 9, 6, 1),
       At(2026, 11, 10, 6), false},
      {"every third day, two days on", Schedule(TEventRunKind::Daily, 3), At(2026, 11, 8, 6), At(2026, 11, 10, 6),
       false},
      // Weekly on Mondays.
      {"weekly, a Monday, never run", WeeklyOnMondays(), 0, At(2026, 11, 9, 12), true},
      {"weekly, a Tuesday", WeeklyOnMondays(), 0, At(2026, 11, 10, 12), false},
      {"weekly, a week after the last Monday", WeeklyOnMondays(), At(2026, 11, 2, 12), At(2026, 11, 9, 12), true},
      {"weekly, the same Monday again", WeeklyOnMondays(), At(2026, 11, 9, 12), At(2026, 11, 9, 13), false},
      // Monthly.
      {"day 31 in November (30 days)", Monthly(31), 0, At(2026, 11, 30, 12), false},
      {"day 31 in December", Monthly(31), 0, At(2026, 12, 31, 12), true},
      {"day 10 on the 10th", Monthly(10), At(2026, 11, 10, 11), At(2026, 11, 10, 12), true},
      {"day 10 on the 11th", Monthly(10), 0, At(2026, 11, 11, 12), false},
      {"day 10, month not flagged", NovemberOff(Monthly(10)), 0, At(2026, 11, 10, 12), false},
      {"last Friday, on it", Monthly(kLastWeekdayOfMonth, 6), 0, At(2026, 11, 27, 12), true},
      {"last Friday, a week earlier", Monthly(kLastWeekdayOfMonth, 6), 0, At(2026, 11, 20, 12), false},
      {"last Friday, a Thursday", Monthly(kLastWeekdayOfMonth, 6), 0, At(2026, 12, 31, 12), false},
      {"first Sunday", Monthly(kFirstWeekdayOfMonth, 1), 0, At(2026, 11, 1, 12), true},
      {"second Monday", Monthly(kSecondWeekdayOfMonth, 2), 0, At(2026, 11, 9, 12), true},
      {"selector 37", Monthly(37, 2), 0, At(2026, 11, 9, 12), false},
      {"day byte 0", Monthly(0, 2), 0, At(2026, 11, 9, 12), false},
      // Windows and kinds.
      {"end time before start time, late", ReversedWindow(), 0, At(2026, 11, 10, 23), false},
      {"end time before start time, early", ReversedWindow(), 0, At(2026, 11, 10, 1), false},
      {"before the start date", Schedule(TEventRunKind::Hourly), 0, At(2025, 12, 31, 12), false},
      {"after the end date", Schedule(TEventRunKind::Hourly), 0, At(2027, 1, 1, 0, 0, 1), false},
      {"on the end date's last second", Schedule(TEventRunKind::Hourly), 0, At(2026, 12, 31, 23, 59, 59), true},
      {"unknown kind", [] {
         TEventSchedule s = Schedule(TEventRunKind::Hourly);
         s.RunKind = 5;
         return s;
       }(),
       0, At(2026, 11, 10, 12), false},
  };
  // c.what names the failing case, since the loop shares one line for every expectation.
  for (const DueCase& c : cases) {
    EXPECT_EQ(IsEventDue(c.schedule, c.last_run, c.now), c.due) << c.what;
  }
}

// A daily start before the current time of day falls on the same day. One after it falls on the
// previous day, even across a month end: 05:59 gives 06:00 the day before. An hourly schedule
// returns the current time unchanged.
TEST(ScheduledEventTest, RunStart) {
  TEventSchedule daily = Schedule(TEventRunKind::Daily, 1);
  daily.StartTime = Clock(6, 0);
  EXPECT_EQ(EventRunStart(daily, At(2026, 11, 10, 7, 30)), At(2026, 11, 10, 6));
  EXPECT_EQ(EventRunStart(daily, At(2026, 11, 10, 6)), At(2026, 11, 10, 6));
  EXPECT_EQ(EventRunStart(daily, At(2026, 11, 10, 5, 59)), At(2026, 11, 9, 6));
  EXPECT_EQ(EventRunStart(daily, At(2026, 11, 1, 5)), At(2026, 10, 31, 6));
  TEventSchedule hourly = Schedule(TEventRunKind::Hourly, 1);
  hourly.StartTime = Clock(6, 0);
  EXPECT_EQ(EventRunStart(hourly, At(2026, 11, 10, 7, 30, 15)), At(2026, 11, 10, 7, 30, 15));
}

// Sunday is 1 and Saturday is 7.
TEST(ScheduledEventTest, WeekdaysCountFromSunday) {
  EXPECT_EQ(DayOfWeekSundayFirst(At(2026, 11, 1)), 1);   // Sunday
  EXPECT_EQ(DayOfWeekSundayFirst(At(2026, 11, 2)), 2);   // Monday
  EXPECT_EQ(DayOfWeekSundayFirst(At(2026, 11, 27)), 6);  // Friday
  EXPECT_EQ(DayOfWeekSundayFirst(At(2026, 11, 28)), 7);  // Saturday
}

}  // namespace
}  // namespace vorlek
