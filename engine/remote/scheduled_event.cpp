#include "engine/remote/scheduled_event.h"

#include <cstdlib>

namespace vorlek {

namespace {

int32_t DayOf(TDateTime value) { return DateTimeToDayNumber(value); }
int32_t TimeOfDayOf(TDateTime value) { return DateTimeToTimeStamp(value).Time; }

bool InsideWindow(const TEventSchedule& schedule, TDateTime now) {
  const int32_t today = DayOf(now);
  const int32_t time_now = TimeOfDayOf(now);
  return today >= DayOf(schedule.StartDate) && today <= DayOf(schedule.EndDate) &&
         time_now >= TimeOfDayOf(schedule.StartTime) && time_now <= TimeOfDayOf(schedule.EndTime);
}

// The runtime library's differences are signed; an event's interval counts
// whole units between the two moments whichever comes first. A LastRun in
// the future (the clock was set back) therefore holds an event back only
// until it is Interval units away.
bool IntervalPassed(int64_t units_between, uint16_t interval) { return std::llabs(units_between) >= interval; }

bool MonthlyDayMatches(const TEventSchedule& schedule, TDateTime now) {
  if (schedule.day_byte >= 1 && schedule.day_byte <= kLastDayOfMonthSelector) {
    int32_t year = 0, month = 0, day = 0;
    DecodeDate(now, year, month, day);
    return day == schedule.day_byte;
  }
  return IsNthWeekdayOfMonth(schedule.day_byte, schedule.weekday_byte, now);
}

}  // namespace

int32_t DayOfWeekSundayFirst(TDateTime date) { return DayOfWeekISO(date) % 7 + 1; }

bool IsEventDue(const TEventSchedule& schedule, TDateTime last_run, TDateTime now) {
  switch (static_cast<TEventRunKind>(schedule.RunKind)) {
    case TEventRunKind::Once:
      if (last_run != 0) return false;
      break;
    case TEventRunKind::Hourly:
      if (!IntervalPassed(HoursBetween(now, last_run), schedule.Interval)) return false;
      break;
    case TEventRunKind::Daily:
      if (!IntervalPassed(DaysBetween(now, last_run), schedule.Interval)) return false;
      break;
    case TEventRunKind::Weekly:
      if (!IntervalPassed(WeeksBetween(now, last_run), schedule.Interval)) return false;
      if (!schedule.weekday_flags[static_cast<size_t>(DayOfWeekSundayFirst(now) - 1)]) return false;
      break;
    case TEventRunKind::Monthly: {
      // No LastRun test: while the day and the window match, the event starts
      // again at each check once its previous run has ended.
      int32_t year = 0, month = 0, day = 0;
      DecodeDate(now, year, month, day);
      if (month < 1 || month > 12 || !schedule.month_flags[static_cast<size_t>(month - 1)]) return false;
      if (!MonthlyDayMatches(schedule, now)) return false;
      break;
    }
    default:
      return false;
  }
  return InsideWindow(schedule, now);
}

TDateTime EventRunStart(const TEventSchedule& schedule, TDateTime now) {
  if (static_cast<TEventRunKind>(schedule.RunKind) == TEventRunKind::Hourly) return now;
  int32_t day = DayOf(now);
  const int32_t start_time = TimeOfDayOf(schedule.StartTime);
  if (TimeOfDayOf(now) < start_time) --day;
  return TimeStampToDateTime(TTimeStamp{start_time, day});
}

}  // namespace vorlek
