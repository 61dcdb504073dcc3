// Critical sections and manual-reset events.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "engine/lib/last_error.h"
#include "engine/lib/os_services.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// Critical sections
// ---------------------------------------------------------------------------

TCriticalSection* NewCriticalSection() { return new TCriticalSection(); }

// Builds the recursive mutex inside the record; it has to run before any lock, unlock or
// Enter/Leave call, since each of those reaches the mutex through the optional.
void InitCriticalSection(TCriticalSection* section) { section->mutex.emplace(); }

// Destroys the mutex and leaves the record inert again, so InitCriticalSection can make it usable
// once more.
void DoneCriticalSection(TCriticalSection* section) { section->mutex.reset(); }

void EnterCriticalSectionLock(TCriticalSection* section) { section->mutex->lock(); }

void LeaveCriticalSectionLock(TCriticalSection* section) { section->mutex->unlock(); }

// Any mutex still inside the record is destroyed along with it by the optional's destructor.
void FreeCriticalSection(TCriticalSection*& section) {
  delete section;
  section = nullptr;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

namespace {

// The mutex guards both flags and is the lock the condition variable waits with.
struct TEvent {
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;
  bool closed = false;  // set by CloseEventObject so that current waiters fail
};

// Events are reached only through their numbers. A waiter holds its own
// reference, so closing never frees an event under a thread that waits on it.
class TEventTable {
 public:
  // Example: after handle 0xFFFFFFFF the increment wraps to 0, which is skipped, and 1 is then
  // skipped too while a live event still holds it.
  TEventHandle Add(std::shared_ptr<TEvent> event) {
    std::lock_guard guard(mutex_);
    // Numbers are not reused until the 32-bit counter wraps, and then only
    // numbers no live event holds.
    do {
      ++last_handle_;
    } while (last_handle_ == 0 || events_.count(last_handle_) != 0);
    events_.emplace(last_handle_, std::move(event));
    return last_handle_;
  }

  // Hands back a shared reference, so the event stays alive for the caller even if
  // CloseEventObject removes it from the table meanwhile.
  std::shared_ptr<TEvent> Find(TEventHandle handle) {
    std::lock_guard guard(mutex_);
    auto found = events_.find(handle);
    return found == events_.end() ? nullptr : found->second;
  }

  // Returns the table's reference rather than dropping it, so the closer can still mark the event
  // closed and wake its waiters.
  std::shared_ptr<TEvent> Remove(TEventHandle handle) {
    std::lock_guard guard(mutex_);
    auto found = events_.find(handle);
    if (found == events_.end()) return nullptr;
    std::shared_ptr<TEvent> event = std::move(found->second);
    events_.erase(found);
    return event;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<TEventHandle, std::shared_ptr<TEvent>> events_;
  // Starts at 0, so the first event gets 1 and no event ever gets 0.
  TEventHandle last_handle_ = 0;
};

TEventTable& Events() {
  static TEventTable* table = new TEventTable();  // never destroyed: usable during exit
  return *table;
}

}  // namespace

// Allocation or map insertion may throw bad_alloc; it is caught so nothing raises from this layer,
// and 0, the no-event value, is returned.
TEventHandle CreateEventObject() {
  try {
    return Events().Add(std::make_shared<TEvent>());
  } catch (const std::bad_alloc&) {
    SetLastOSError(kOSErrorNotEnoughMemory);
    return 0;
  }
}

bool SignalEvent(TEventHandle handle) {
  std::shared_ptr<TEvent> event = Events().Find(handle);
  if (!event) {
    SetLastOSError(kOSErrorInvalidHandle);
    return false;
  }
  {
    // The flag is set under the event's mutex so a waiter cannot miss it between testing its
    // predicate and going to sleep; it stays set until reset, so every waiter passes.
    std::lock_guard guard(event->mutex);
    event->signalled = true;
  }
  event->changed.notify_all();
  return true;
}

bool ResetEventObject(TEventHandle handle) {
  std::shared_ptr<TEvent> event = Events().Find(handle);
  if (!event) {
    SetLastOSError(kOSErrorInvalidHandle);
    return false;
  }
  // Only clears the flag; nobody needs waking, because waiters wait only for it to become true.
  std::lock_guard guard(event->mutex);
  event->signalled = false;
  return true;
}

int WaitForEventObject(TEventHandle handle, uint32_t timeout_ms) {
  std::shared_ptr<TEvent> event = Events().Find(handle);
  if (!event) {
    SetLastOSError(kOSErrorInvalidHandle);
    return kWaitFailed;
  }
  std::unique_lock lock(event->mutex);
  auto settled = [&] { return event->signalled || event->closed; };
  if (timeout_ms == kWaitInfinite) {
    event->changed.wait(lock, settled);
  } else {
    // The deadline is fixed once on the steady clock, so spurious wake-ups do not stretch the
    // wait; with a timeout of 0 the predicate is tested once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!event->changed.wait_until(lock, deadline, settled)) return kWaitTimedOut;
  }
  // Closing wins over signalling: an event that was both signalled and closed reports kWaitFailed.
  if (event->closed) {
    SetLastOSError(kOSErrorInvalidHandle);
    return kWaitFailed;
  }
  return kWaitSignalled;
}

bool CloseEventObject(TEventHandle& handle) {
  std::shared_ptr<TEvent> event = Events().Remove(handle);
  // Cleared even for an unknown number; 0 is never in the table, so closing the same variable
  // again fails with an invalid handle.
  handle = 0;
  if (!event) {
    SetLastOSError(kOSErrorInvalidHandle);
    return false;
  }
  {
    std::lock_guard guard(event->mutex);
    event->closed = true;
  }
  event->changed.notify_all();
  return true;
}

}  // namespace vorlek
