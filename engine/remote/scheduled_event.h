#pragma once
// A scheduled event of the server: a named job that the application runs on
// a calendar, and the test that says whether it is due at a given moment.
//
// Dates and times are local date-times. Only the date part of StartDate and
// EndDate and only the time-of-day part of StartTime and EndTime count; the
// window's four bounds are inclusive, compared as whole days and as
// milliseconds since midnight, so a window whose EndTime is earlier than its
// StartTime never matches.
#include <array>
#include <cstdint>
#include <string>

#include "engine/lib/date_utils.h"

namespace vorlek {

// RunKind: how often an event may run. Other values never run.
enum class TEventRunKind : uint8_t { Once = 0, Hourly = 1, Daily = 2, Weekly = 3, Monthly = 4 };

// Day byte values 32..36 select an occurrence of the weekday byte's day in the
// month (date_utils.h kFirstWeekdayOfMonth ... kLastWeekdayOfMonth).
inline constexpr uint8_t kLastDayOfMonthSelector = 31;

// What an administrator sets (ADDEVENT, MODIFYEVENT).
struct TEventSchedule {
  std::string Description;
  uint8_t RunKind = 0;
  TDateTime StartDate = 0;
  TDateTime EndDate = 0;
  TDateTime StartTime = 0;
  TDateTime EndTime = 0;
  uint16_t Interval = 0;
  std::array<bool, 7> weekday_flags{};  // Sunday first
  uint8_t day_byte = 0;                 // day of the month 1..31, or a selector 32..36
  uint8_t weekday_byte = 0;             // 1 = Sunday .. 7 = Saturday
  std::array<bool, 12> month_flags{};   // January first

  bool operator==(const TEventSchedule&) const = default;
};

struct TConfigEvent : TEventSchedule {
  TDateTime LastRun = 0;  // start of the last completed run; 0 = never
  // Memory only.
  bool running = false;
  TDateTime run_start = 0;  // of the run in progress

  bool operator==(const TConfigEvent&) const = default;
};

// True when the event's schedule lets it start at now: the kind's own test
// (once: never run; hourly, daily, weekly: at least Interval whole hours,
// days or weeks between now and LastRun, either way round, and for weekly
// today's weekday flag; monthly: this month's flag and the day byte) and the
// window. Whether the event is already running is not part of the test.
bool IsEventDue(const TEventSchedule& schedule, TDateTime last_run, TDateTime now);
inline bool IsEventDue(const TConfigEvent& event, TDateTime now) { return IsEventDue(event, event.LastRun, now); }

// What LastRun becomes when a run started at now completes: now itself for
// the hourly kind; for the others the start of the window the run belongs to
// (today at StartTime's time of day, or yesterday when now is earlier than
// that), so a daily event keeps its time of day whatever a run takes.
TDateTime EventRunStart(const TEventSchedule& schedule, TDateTime now);

// 1 = Sunday .. 7 = Saturday.
int32_t DayOfWeekSundayFirst(TDateTime date);

}  // namespace vorlek
