/*
 * Runs each due scheduled event on a thread of its own. CheckScheduledEvents first joins and drops
 * the threads that have finished, then asks the configuration, event by event, whether each is due
 * at the clock's time and starts a thread for those that are. Each thread logs the run, calls the
 * handler, records LastRun only when the handler reports completion, and clears the event's
 * running flag whatever the outcome. The thread list and the stopped flag are shared under mutex_;
 * after Stop no new thread starts.
 */
#include "engine/remote/scheduled_event_runner.h"

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace vorlek {

namespace {

std::string EventText(const std::string& name, std::string_view what) {
  return "Scheduled event " + name + std::string(what);
}

}  // namespace

TScheduledEventThread::~TScheduledEventThread() { Join(); }

void TScheduledEventThread::Join() {
  // A thread cannot join itself, so a call made from the event's own thread returns without
  // joining.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

TScheduledEventRunner::TScheduledEventRunner(TConfiguration& configuration, TServerLog& log,
                                             TScheduledEventHandler handler, TClock local_clock)
    : configuration_(configuration), log_(log), handler_(std::move(handler)), clock_(std::move(local_clock)) {}

TScheduledEventRunner::~TScheduledEventRunner() { Stop(); }

void TScheduledEventRunner::CheckScheduledEvents() {
  {
    std::lock_guard guard(mutex_);
    if (stopped_) return;
    ReapFinishedLocked();
  }
  for (const std::string& name : configuration_.GetEventNames()) {
    // Read once per event, as the schedule of each is tested on its own.
    if (configuration_.StartEventIfDue(name, clock_())) StartScheduledEvent(name);
  }
}

void TScheduledEventRunner::StartScheduledEvent(const std::string& name) {
  {
    std::lock_guard guard(mutex_);
    if (!stopped_) {
      auto run = std::make_unique<TScheduledEventThread>();
      // The thread object lives on the heap, so this reference stays valid after run moves into
      // runs_.
      TScheduledEventThread& thread = *run;
      try {
        thread.thread_ = std::thread([this, name, &thread] {
          Execute(name);
          thread.finished_ = true;
        });
        runs_.push_back(std::move(run));
        return;
      } catch (const std::system_error& error) {
        log_.Log(TLogCategory::Error, TLogEventType::ScheduledEvent,
                 EventText(name, " error [") + error.what() + "]");
      }
    }
  }
  configuration_.SetEventRunning(name, false, clock_());
}

void TScheduledEventRunner::Execute(const std::string& name) {
  try {
    log_.Log(TLogCategory::Information, TLogEventType::ScheduledEvent, EventText(name, " started"));
    bool completed = false;
    // With no handler, completed stays false, so the run is logged as not completed and LastRun is
    // kept.
    if (handler_) handler_(name, completed);
    if (completed) {
      // An event deleted while it ran has no LastRun to keep.
      (void)configuration_.SetEventLastRun(name);
      log_.Log(TLogCategory::Information, TLogEventType::ScheduledEvent, EventText(name, " completed"));
    } else {
      log_.Log(TLogCategory::Warning, TLogEventType::ScheduledEvent, EventText(name, " did not complete"));
    }
  } catch (const std::exception& error) {
    log_.Log(TLogCategory::Error, TLogEventType::ScheduledEvent, EventText(name, " error [") + error.what() + "]");
  } catch (...) {
    log_.Log(TLogCategory::Error, TLogEventType::ScheduledEvent, EventText(name, " error [unknown exception]"));
  }
  configuration_.SetEventRunning(name, false, clock_());
}

void TScheduledEventRunner::ReapFinishedLocked() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if ((*it)->Finished()) {
      (*it)->Join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void TScheduledEventRunner::Stop() {
  std::list<std::unique_ptr<TScheduledEventThread>> runs;
  {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    // The joins run after the lock is released, so mutex_ stays free while running handlers
    // finish.
    runs.swap(runs_);
  }
  for (auto& run : runs) run->Join();
}

size_t TScheduledEventRunner::ActiveRuns() {
  std::lock_guard guard(mutex_);
  size_t active = 0;
  for (const auto& run : runs_) {
    if (!run->Finished()) ++active;
  }
  return active;
}

}  // namespace vorlek
