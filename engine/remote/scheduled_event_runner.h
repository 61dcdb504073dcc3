#pragma once
// Runs the server's scheduled events: the check (once a minute, on the
// server's event timer) starts every due event on a thread of its own, which
// asks the application to do the work and logs the outcome.
//
// An event is marked running under the configuration lock by the same step
// that finds it due, before its thread exists, so a slow thread start never
// lets the next check start it twice. Run threads are kept joinable: Stop
// waits for every run in progress, so the server frees its configuration only
// after the last run has let go of it.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine/remote/configuration.h"
#include "engine/remote/server_log.h"

namespace vorlek {

// The application's work for one run: sets completed when the job is done
// (the engine's OnServerScheduledEvent in a server).
using TScheduledEventHandler = std::function<void(std::string_view event_name, bool& completed)>;

// One run of one event.
class TScheduledEventThread {
 public:
  TScheduledEventThread() = default;
  ~TScheduledEventThread();

  TScheduledEventThread(const TScheduledEventThread&) = delete;
  TScheduledEventThread& operator=(const TScheduledEventThread&) = delete;

  bool Finished() const { return finished_; }
  void Join();

 private:
  friend class TScheduledEventRunner;
  std::thread thread_;
  std::atomic<bool> finished_ = false;
};

class TScheduledEventRunner {
 public:
  // The clock gives the local date-time the schedules are read against.
  TScheduledEventRunner(TConfiguration& configuration, TServerLog& log, TScheduledEventHandler handler,
                        TClock local_clock = CurrentLocalDateTime);
  // Stops.
  ~TScheduledEventRunner();

  TScheduledEventRunner(const TScheduledEventRunner&) = delete;
  TScheduledEventRunner& operator=(const TScheduledEventRunner&) = delete;

  // Starts a run of every event that is due now and not running.
  void CheckScheduledEvents();
  // Starts the thread of a run already marked running; when no thread can be
  // started (or the runner is stopped) the mark is taken back.
  void StartScheduledEvent(const std::string& name);
  // Waits for every run in progress; no run starts afterwards.
  void Stop();
  // Runs whose threads have not ended yet.
  size_t ActiveRuns();

 private:
  // One run: the log texts, the handler, LastRun on completion, and the
  // running mark taken back at the end whatever happened.
  void Execute(const std::string& name);
  // Joins the threads of runs that have ended.
  void ReapFinishedLocked();

  TConfiguration& configuration_;
  TServerLog& log_;
  TScheduledEventHandler handler_;
  TClock clock_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::list<std::unique_ptr<TScheduledEventThread>> runs_;
};

}  // namespace vorlek
