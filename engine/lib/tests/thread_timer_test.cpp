/*
 * Tests TThreadTimer through its public state: its defaults, when a worker runs, which setter
 * calls start a new worker (counted by WorkerStarts), and that disabling or destroying the timer,
 * even from inside its own handler, leaves no handler call running afterwards. TTickCounter is
 * what the worker thread and the test thread share: the handler calls Tick, and the test waits
 * with WaitForTicks under a generous deadline instead of sleeping a fixed time. Tests that check
 * that nothing more happens read the tick count, sleep a few intervals, and compare.
 */
#include "engine/lib/thread_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vorlek {
namespace {

using namespace std::chrono_literals;

// Generous: the tests wait for something to happen, never for how fast.
constexpr auto kDeadline = 20s;

// Counts handler calls and lets the test wait for a number of them.
class TTickCounter {
 public:
  // Increments under the lock but notifies after releasing it, so woken waiters do not at once
  // block on a mutex still held.
  void Tick() {
    {
      std::lock_guard lock(mutex_);
      ++ticks_;
    }
    changed_.notify_all();
  }
  int Ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  // False when kDeadline passes first; the predicate form also covers ticks counted before the
  // wait began and spurious wake-ups.
  bool WaitForTicks(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return ticks_ >= count; });
  }

 private:
  // Mutable so that the const Ticks can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int ticks_ = 0;
};

TEST(ThreadTimerTest, StartsIdleWithOneSecondInterval) {
  TThreadTimer timer;
  EXPECT_EQ(timer.Interval(), 1000u);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_FALSE(timer.OnTimer());
  EXPECT_FALSE(timer.Running());
  EXPECT_EQ(timer.WorkerStarts(), 0u);
}

// The test expects a worker only while the interval is non-zero, the timer is enabled and a
// handler is set; interval 0 keeps it idle even with the other two in place.
TEST(ThreadTimerTest, WorkerRunsOnlyWithIntervalEnabledAndHandler) {
  TTickCounter counter;
  TThreadTimer timer;
  timer.SetInterval(0);
  timer.SetEnabled(true);
  timer.SetOnTimer([&](TThreadTimer&) { counter.Tick(); });
  EXPECT_FALSE(timer.Running());
  EXPECT_EQ(timer.WorkerStarts(), 0u);

  timer.SetInterval(2);
  EXPECT_TRUE(timer.Running());
  EXPECT_EQ(timer.WorkerStarts(), 1u);
  EXPECT_TRUE(counter.WaitForTicks(3));

  // Clearing the handler stops the worker, setting one again while enabled is the second start,
  // and disabling then stops it without a third.
  timer.SetOnTimer(nullptr);
  EXPECT_FALSE(timer.Running());
  timer.SetOnTimer([&](TThreadTimer&) { counter.Tick(); });
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Running());
  EXPECT_EQ(timer.WorkerStarts(), 2u);
}

TEST(ThreadTimerTest, OnlyChangesRestartExceptTheHandlerWhichAlwaysDoes) {
  TThreadTimer timer;
  TThreadTimer::TTimerEvent handler = [](TThreadTimer&) {};
  timer.SetInterval(60000);
  timer.SetOnTimer(handler);
  timer.SetEnabled(true);
  // ASSERT rather than EXPECT because every expected count in the table builds on this first
  // start.
  ASSERT_EQ(timer.WorkerStarts(), 1u);

  struct TStep {
    const char* what;
    std::function<void()> apply;
    uint64_t starts_after;
  };
  // Each entry gives the total WorkerStarts expected after its call: repeating an enabled state or
  // interval adds nothing, but passing the same handler again still restarts (1 to 2).
  const TStep steps[] = {
      {"same enabled", [&] { timer.SetEnabled(true); }, 1},
      {"same interval", [&] { timer.SetInterval(60000); }, 1},
      {"same handler", [&] { timer.SetOnTimer(handler); }, 2},
      {"new interval", [&] { timer.SetInterval(50000); }, 3},
      {"explicit restart", [&] { timer.Restart(); }, 4},
      {"disabled", [&] { timer.SetEnabled(false); }, 4},
      {"same disabled", [&] { timer.SetEnabled(false); }, 4},
      {"enabled again", [&] { timer.SetEnabled(true); }, 5},
  };
  for (const TStep& step : steps) {
    step.apply();
    EXPECT_EQ(timer.WorkerStarts(), step.starts_after) << step.what;
  }
}

// Disabling waits for a handler call in progress, and no call starts later:
// checked many times so that the stop lands at every point of the worker's
// cycle, including between a time-out and the call.
TEST(ThreadTimerTest, NoHandlerCallRunsOnceDisablingReturns) {
  // Waiting for 1, 2 or 3 ticks in turn (round % 3) varies where in the worker's cycle the stop
  // lands.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    TTickCounter counter;
    std::atomic<bool> inside = false;
    std::atomic<bool> stopped = false;
    std::atomic<int> late_calls = 0;
    TThreadTimer timer;
    timer.SetInterval(1);
    timer.SetOnTimer([&](TThreadTimer&) {
      // stopped is set only after SetEnabled(false) returns, so any call entering after that is
      // counted as late.
      if (stopped) ++late_calls;
      inside = true;
      // The sleep widens the window in which the disable can land during a call.
      std::this_thread::sleep_for(100us);
      inside = false;
      counter.Tick();
    });
    timer.SetEnabled(true);
    ASSERT_TRUE(counter.WaitForTicks(1 + round % 3));
    timer.SetEnabled(false);
    stopped = true;
    EXPECT_FALSE(inside);
    const int ticks = counter.Ticks();
    // With the 1 ms interval, 2 ms gives a still-running worker about two chances to tick.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(counter.Ticks(), ticks);
    EXPECT_EQ(late_calls, 0);
  }
}

// The destructor waits for the handler: under AddressSanitizer a handler that
// outlived its timer would be caught touching it.
TEST(ThreadTimerTest, DestructionWaitsForTheRunningHandler) {
  for (int round = 0; round < 20; ++round) {
    TTickCounter counter;
    auto timer = std::make_unique<TThreadTimer>();
    timer->SetInterval(1);
    timer->SetOnTimer([&](TThreadTimer& sender) {
      counter.Tick();
      // Reading sender after the sleep means a destructor that returned without waiting would
      // leave this call reading a freed timer.
      std::this_thread::sleep_for(1ms);
      EXPECT_EQ(sender.Interval(), 1u);
    });
    timer->SetEnabled(true);
    ASSERT_TRUE(counter.WaitForTicks(1));
    timer.reset();
    const int ticks = counter.Ticks();
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(counter.Ticks(), ticks);
  }
}

TEST(ThreadTimerTest, HandlerMayDisableItsOwnTimer) {
  TTickCounter counter;
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimer& sender) {
    // The handler disables its own timer from the worker thread; the test expects exactly one tick
    // and a timer that is neither running nor enabled.
    sender.SetEnabled(false);
    counter.Tick();
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(counter.WaitForTicks(1));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counter.Ticks(), 1);
  EXPECT_FALSE(timer.Running());
  EXPECT_FALSE(timer.Enabled());
}

TEST(ThreadTimerTest, HandlerMayChangeItsIntervalAndKeepTicking) {
  TTickCounter counter;
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimer& sender) {
    // Alternates between 1 and 2, so each call sets a new interval, which per the table above
    // restarts the worker; hence at least 5 starts after 5 ticks.
    sender.SetInterval(sender.Interval() == 1 ? 2 : 1);
    counter.Tick();
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(counter.WaitForTicks(5));
  EXPECT_GE(timer.WorkerStarts(), 5u);
  timer.SetEnabled(false);
  const int ticks = counter.Ticks();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counter.Ticks(), ticks);
}

TEST(ThreadTimerTest, HandlerMayDestroyItsOwnTimer) {
  // Shared with the worker, which may still be finishing after the test ends.
  struct TShared {
    std::mutex mutex;
    std::condition_variable changed;
    bool destroyed = false;
  };
  auto shared = std::make_shared<TShared>();
  // Created with new and never deleted here: the handler deletes it through sender.
  auto* timer = new TThreadTimer;
  timer->SetInterval(1);
  timer->SetOnTimer([shared](TThreadTimer& sender) {
    delete &sender;
    std::lock_guard lock(shared->mutex);
    shared->destroyed = true;
    shared->changed.notify_all();
  });
  timer->SetEnabled(true);
  std::unique_lock lock(shared->mutex);
  EXPECT_TRUE(shared->changed.wait_for(lock, kDeadline, [&] { return shared->destroyed; }));
}

}  // namespace
}  // namespace vorlek
