/*
 * Tests the scheduled-event runner against a configuration loaded from a temp folder, with every
 * clock fixed at one moment inside a daily window. CheckScheduledEvents starts each due event's
 * handler and returns while the handler is still running, and Stop waits for those runs. The
 * outcome of each run is written back to the event's running flag and LastRun, and is logged
 * through TServerLog into LockedSink. Promises hold a handler open so the tests can check the
 * runner while a run is in progress.
 */
#include "engine/remote/scheduled_event_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/remote/configuration.h"
#include "engine/remote/server_log.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

// Deliver can be called from run threads, so records are kept under a mutex; Count and Read are
// stubs the tests never rely on.
class LockedSink : public TLogSink {
 public:
  void Deliver(const TLogRecord& record) override {
    std::lock_guard guard(mutex_);
    records_.push_back(record);
  }
  int32_t Count() override { return 0; }
  bool Read(int32_t, TLogRecord&) override { return false; }
  std::vector<std::pair<TLogCategory, std::string>> Messages() {
    std::lock_guard guard(mutex_);
    std::vector<std::pair<TLogCategory, std::string>> messages;
    for (const TLogRecord& record : records_) {
      // Every record the runner logs must be typed as a scheduled-event record.
      EXPECT_EQ(record.event_type, TLogEventType::ScheduledEvent);
      messages.emplace_back(record.category, record.message);
    }
    return messages;
  }

 private:
  std::mutex mutex_;
  std::vector<TLogRecord> records_;
};

// 2026-11-10 07:30, a daily window from 06:00.
constexpr TDateTime kNow = 46336 + 7.5 / 24;
// The day of kNow plus DailySchedule's StartTime of 0.25, which is the value a completed run
// stores in LastRun.
constexpr TDateTime kWindowStart = 46336 + 0.25;

// kNow's time of day is 7.5 / 24 = 0.3125, inside the 0.25 to 0.9 window, and its day falls within
// the start and end dates, so the event is due at kNow.
TEventSchedule DailySchedule() {
  TEventSchedule schedule;
  schedule.RunKind = static_cast<uint8_t>(TEventRunKind::Daily);
  schedule.Interval = 1;
  schedule.StartDate = 46000;
  schedule.EndDate = 47000;
  schedule.StartTime = 0.25;
  schedule.EndTime = 0.9;
  return schedule;
}

class ScheduledEventRunnerTest : public ::testing::Test {
 protected:
  // The configuration file in the fresh folder is loaded before the tests add events.
  ScheduledEventRunnerTest() { config_.LoadFromFile(); }

  testing::TTempFolder folder_{"events"};
  TDataEngine engine_;
  LockedSink sink_;
  TServerLog log_{sink_, [] { return kNow; }};
  // config_ is declared after engine_ and log_, and log_ after sink_, so each exists before the
  // member that takes it is built.
  TConfiguration config_{engine_, log_, {.file_name = folder_ / "server.scf", .password = "", .temp_directory = ""}};
};

// A run in progress is not started again by later checks; a completed run
// sets LastRun to the window's start, so the event waits for the next day.
TEST_F(ScheduledEventRunnerTest, OneRunAtATimeAndLastRunIsTheRunStart) {
  ASSERT_EQ(config_.AddEvent("Backup", DailySchedule()), TConfigResult::Done);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls = 0;
  std::promise<void> entered;
  TScheduledEventRunner runner(
      config_, log_,
      [&](std::string_view name, bool& completed) {
        EXPECT_EQ(name, "Backup");
        if (++calls == 1) entered.set_value();
        released.wait();
        completed = true;
      },
      [] { return kNow; });
  runner.CheckScheduledEvents();
  entered.get_future().wait();
  // The lookup uses a differently cased name than AddEvent, and finds the same event.
  EXPECT_TRUE(config_.GetEvent("backup")->running);
  // These checks come while the first run is blocked, and must not start a second one.
  runner.CheckScheduledEvents();
  runner.CheckScheduledEvents();
  release.set_value();
  // Stop comes after the release, so it returns once the handler has finished.
  runner.Stop();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(runner.ActiveRuns(), 0u);
  const TConfigEvent event = *config_.GetEvent("backup");
  EXPECT_FALSE(event.running);
  EXPECT_DOUBLE_EQ(event.LastRun, kWindowStart);
  EXPECT_EQ(sink_.Messages(), (std::vector<std::pair<TLogCategory, std::string>>{
                                  {TLogCategory::Information, "Scheduled event Backup started"},
                                  {TLogCategory::Information, "Scheduled event Backup completed"}}));
}

// What each outcome of the handler logs and leaves in LastRun.
TEST_F(ScheduledEventRunnerTest, OutcomesOfARun) {
  struct OutcomeCase {
    const char* what;
    TScheduledEventHandler handler;
    TLogCategory category;
    const char* last_message;
    bool last_run_set;
  };
  const OutcomeCase cases[] = {
      {"completed", [](std::string_view, bool& completed) { completed = true; }, TLogCategory::Information,
       "Scheduled event Job completed", true},
      {"not completed", [](std::string_view, bool&) {}, TLogCategory::Warning,
       "Scheduled event Job did not complete", false},
      {"no handler", nullptr, TLogCategory::Warning, "Scheduled event Job did not complete", false},
      {"raised", [](std::string_view, bool&) { throw std::runtime_error("disk gone"); }, TLogCategory::Error,
       "Scheduled event Job error [disk gone]", false},
  };
  // The same event is added and deleted on each pass, so every case starts with LastRun at 0.
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(config_.AddEvent("Job", DailySchedule()), TConfigResult::Done);
    {
      // The runner is destroyed before the checks below, and the run its single check started is
      // expected to be finished by then.
      TScheduledEventRunner runner(config_, log_, c.handler, [] { return kNow; });
      runner.CheckScheduledEvents();
    }
    const auto messages = sink_.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), std::make_pair(c.category, std::string(c.last_message)));
    const TConfigEvent event = *config_.GetEvent("Job");
    // Only a completed run stores the window start; the other outcomes leave LastRun at 0.
    EXPECT_EQ(event.LastRun, c.last_run_set ? kWindowStart : 0);
    EXPECT_FALSE(event.running);
    ASSERT_EQ(config_.DeleteEvent("Job"), TConfigResult::Done);
  }
}

// Stopping waits for the runs in progress; afterwards nothing starts.
TEST_F(ScheduledEventRunnerTest, StopJoinsRunsAndStartsNoMore) {
  ASSERT_EQ(config_.AddEvent("Slow", DailySchedule()), TConfigResult::Done);
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  TScheduledEventRunner runner(
      config_, log_,
      [&](std::string_view, bool&) {
        entered.set_value();
        release.get_future().wait();
        finished = true;
      },
      [] { return kNow; });
  runner.CheckScheduledEvents();
  entered.get_future().wait();
  // Stop is called on another thread because it blocks until the held run ends, which happens only
  // after the release below.
  std::thread stopper([&] { runner.Stop(); });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(config_.GetEvent("slow")->running);
  // A check after Stop starts no run, even though the event is still due.
  runner.CheckScheduledEvents();
  EXPECT_EQ(runner.ActiveRuns(), 0u);
  EXPECT_FALSE(config_.GetEvent("slow")->running);
}

}  // namespace
}  // namespace vorlek
