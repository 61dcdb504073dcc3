#pragma once
// An interval timer whose handler runs on a worker thread of its own, for
// work that must happen while every engine thread may be busy (session
// keep-alive, server event schedules).
//
// Every setter stores its value and restarts: the current worker is stopped
// and, when Interval is not 0, the timer is enabled and a handler is set, a
// new worker starts and calls OnTimer every Interval milliseconds (measured
// from the end of the previous call).
//
// What stopping guarantees:
// - Once a setter or the destructor returns on any thread other than the
//   worker's, no handler call of the stopped worker is running or will start.
// - A handler may change or destroy its own timer. The call in progress then
//   runs to its end, but the stopped worker starts no further call and never
//   touches the timer again; a worker started by that change may begin ticking
//   while the call is still running.
// - A stop never gets lost, whenever it lands in the worker's cycle.
//
// Setters are meant for one thread at a time (the owner's, or the handler's);
// the handler does its own locking for whatever else it shares.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/lib/os_services.h"

namespace vorlek {

class TThreadTimer;

// One run of a timer: waits on its event with the interval as time-out and
// calls the owner at every time-out, until it is stopped.
class TTimerThread : public std::enable_shared_from_this<TTimerThread> {
 public:
  TTimerThread(TThreadTimer& owner, uint32_t interval);
  ~TTimerThread();

  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  uint32_t Interval() const { return interval_; }
  bool Terminated() const { return terminated_; }

  // Runs Execute on a new thread; the thread keeps this object alive until
  // it ends.
  void Start();
  // Marks the worker terminated and wakes it; does not wait.
  void Stop();
  // Waits for the thread to end. Not on the worker's own thread.
  void Join();
  // Lets the thread end on its own.
  void Detach();
  bool IsCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  void Execute();

  TThreadTimer& owner_;
  const uint32_t interval_;
  TEventHandle event_ = 0;
  // Read by the worker, written by Stop under the owner's lock.
  std::atomic<bool> terminated_ = false;
  std::thread thread_;
};

class TThreadTimer {
 public:
  using TTimerEvent = std::function<void(TThreadTimer& sender)>;

  static constexpr uint32_t kDefaultInterval = 1000;

  TThreadTimer() = default;
  ~TThreadTimer();

  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  bool Enabled() const;
  uint32_t Interval() const;
  TTimerEvent OnTimer() const;

  // Do nothing when the value does not change.
  void SetEnabled(bool enabled);
  void SetInterval(uint32_t interval_ms);
  // Always restarts (handlers cannot be compared).
  void SetOnTimer(TTimerEvent handler);

  // Stops the current worker, if any, and starts a new one when the timer can
  // run.
  void Restart();

  // True while a worker is running for this timer.
  bool Running() const;
  // Number of workers started over the timer's life: each restart that
  // starts a worker adds one.
  uint64_t WorkerStarts() const;

 private:
  friend class TTimerThread;

  // Called by the worker at every time-out.
  void DoTimer(const TTimerThread& worker);
  // Stops every worker that is not the current one and waits for it.
  void StopWorkers(bool destroying);
  bool CanRun() const { return interval_ != 0 && enabled_ && static_cast<bool>(on_timer_); }

  mutable std::mutex mutex_;
  uint32_t interval_ = kDefaultInterval;
  bool enabled_ = false;
  TTimerEvent on_timer_;
  std::shared_ptr<TTimerThread> worker_;
  uint64_t worker_starts_ = 0;
  // Stopped workers that could not be waited for because the stop ran on
  // their own thread (from inside their handler); waited for later.
  std::vector<std::shared_ptr<TTimerThread>> stopped_;
};

}  // namespace vorlek
