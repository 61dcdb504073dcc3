#include "engine/lib/thread_timer.h"

#include <utility>

namespace vorlek {

// ---------------------------------------------------------------------------
// TTimerThread
// ---------------------------------------------------------------------------

TTimerThread::TTimerThread(TThreadTimer& owner, uint32_t interval)
    : owner_(owner), interval_(interval), event_(CreateEventObject()) {}

TTimerThread::~TTimerThread() {
  if (event_ != 0) CloseEventObject(event_);
}

void TTimerThread::Start() {
  thread_ = std::thread([self = shared_from_this()] { self->Execute(); });
}

void TTimerThread::Stop() {
  terminated_ = true;
  SignalEvent(event_);
}

void TTimerThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TTimerThread::Detach() {
  if (thread_.joinable()) thread_.detach();
}

// The event only ever carries a stop and is never reset, so a stop that lands
// while the worker is between its wait and its call cannot be wiped out; the
// flag is checked after every wake-up for the same reason. Once terminated the
// worker never touches its owner again: the owner may already be gone.
void TTimerThread::Execute() {
  while (!terminated_) {
    const int result = WaitForEventObject(event_, interval_);
    if (terminated_) break;
    if (result == kWaitTimedOut) {
      owner_.DoTimer(*this);
    } else if (result == kWaitSignalled || result == kWaitAbandoned || result == kWaitFailed) {
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// TThreadTimer
// ---------------------------------------------------------------------------

TThreadTimer::~TThreadTimer() {
  {
    std::lock_guard lock(mutex_);
    enabled_ = false;
  }
  StopWorkers(/*destroying=*/true);
}

bool TThreadTimer::Enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

uint32_t TThreadTimer::Interval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

TThreadTimer::TTimerEvent TThreadTimer::OnTimer() const {
  std::lock_guard lock(mutex_);
  return on_timer_;
}

bool TThreadTimer::Running() const {
  std::lock_guard lock(mutex_);
  return worker_ != nullptr;
}

uint64_t TThreadTimer::WorkerStarts() const {
  std::lock_guard lock(mutex_);
  return worker_starts_;
}

void TThreadTimer::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    if (enabled_ == enabled) return;
    enabled_ = enabled;
  }
  Restart();
}

void TThreadTimer::SetInterval(uint32_t interval_ms) {
  {
    std::lock_guard lock(mutex_);
    if (interval_ == interval_ms) return;
    interval_ = interval_ms;
  }
  Restart();
}

void TThreadTimer::SetOnTimer(TTimerEvent handler) {
  {
    std::lock_guard lock(mutex_);
    on_timer_ = std::move(handler);
  }
  Restart();
}

// The old worker is waited for before a new one starts, so two workers of the
// timer never call the handler side by side (unless the restart runs inside
// the handler, which cannot wait for itself).
void TThreadTimer::Restart() {
  StopWorkers(/*destroying=*/false);
  std::lock_guard lock(mutex_);
  // A worker started meanwhile by another thread already runs with the
  // current settings.
  if (worker_ != nullptr || !CanRun()) return;
  auto worker = std::make_shared<TTimerThread>(*this, interval_);
  worker->Start();
  worker_ = std::move(worker);
  ++worker_starts_;
}

void TThreadTimer::StopWorkers(bool destroying) {
  std::vector<std::shared_ptr<TTimerThread>> stopping;
  {
    // Stop runs under the lock that DoTimer checks the flag under: a worker
    // either sees the stop before it calls the handler, or is waited for below.
    std::lock_guard lock(mutex_);
    if (worker_ != nullptr) {
      worker_->Stop();
      stopped_.push_back(std::move(worker_));
    }
    stopping.swap(stopped_);
  }
  // Waiting happens outside the lock: the handler being waited for may call a
  // setter of this timer.
  for (std::shared_ptr<TTimerThread>& worker : stopping) {
    if (!worker->IsCurrentThread()) {
      worker->Join();
    } else if (destroying) {
      worker->Detach();  // it holds itself alive and never touches the timer again
    } else {
      std::lock_guard lock(mutex_);
      stopped_.push_back(std::move(worker));
    }
  }
}

void TThreadTimer::DoTimer(const TTimerThread& worker) {
  TTimerEvent handler;
  {
    std::lock_guard lock(mutex_);
    if (worker.Terminated()) return;
    handler = on_timer_;
  }
  // The handler may destroy this timer: nothing of it is touched afterwards.
  if (handler) handler(*this);
}

}  // namespace vorlek
