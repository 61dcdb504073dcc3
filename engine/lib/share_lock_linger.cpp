#include "engine/lib/share_lock_linger.h"

#include <pthread.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vorlek {

TShareLockLinger& TShareLockLinger::Instance() {
  // Never destroyed: the worker may still wait on it while the process ends.
  static TShareLockLinger* const instance = [] {
    auto* made = new TShareLockLinger();
    pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); }, &AfterFork);
    return made;
  }();
  return *instance;
}

void TShareLockLinger::AfterFork() {
  TShareLockLinger& linger = Instance();
  // The child has no worker, and the locks of the entries are the parent's
  // (one open file description, shared): they are neither released nor
  // reclaimed here. The owners stay referenced by the child's own records.
  linger.entries_.clear();
  linger.worker_started_ = false;
  linger.worker_idle_ = false;
  // Nor does it start one: a forked child keeps to the thread it has, and
  // gives its locks up at once as a park did before locks lingered. (The
  // condition the parent's worker waited on is not to be used here either:
  // its state names a waiter the child does not have.)
  linger.forked_child_ = true;
  linger.mutex_.unlock();
}

void TShareLockLinger::Linger(const void* key, int fd, std::shared_ptr<const void> owner) {
  std::lock_guard guard(mutex_);
  if (forked_child_) {
    Release(TEntry{key, fd, std::move(owner), {}});
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  entries_.push_back(TEntry{key, fd, std::move(owner), now + kLingerTime});
  last_linger_ = now;
  if (!worker_started_) StartWorker();
  // A worker waiting for a time wakes by itself no later than this entry
  // falls due (it never waits longer than an entry lingers): only an idle
  // one needs a call, which statements that follow each other then never
  // make.
  if (worker_idle_) wake_.notify_one();
}

bool TShareLockLinger::Reclaim(const void* key) {
  std::lock_guard guard(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [key](const TEntry& entry) { return entry.key == key; });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

void TShareLockLinger::Forget(const void* key) {
  std::lock_guard guard(mutex_);
  std::erase_if(entries_, [key](const TEntry& entry) { return entry.key == key; });
}

bool TShareLockLinger::ReleaseAll() {
  std::lock_guard guard(mutex_);
  if (entries_.empty()) return false;
  for (const TEntry& entry : entries_) Release(entry);
  entries_.clear();
  return true;
}

void TShareLockLinger::Release(const TEntry& entry) {
  // A failure leaves the lock to the close of the file, as a failed release
  // at a park always did.
  while (flock(entry.fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

void TShareLockLinger::StartWorker() {
  // Without a worker the lock would stay until the next park or close: give
  // it up at once instead, as a park did before locks lingered.
  try {
    std::thread(&TShareLockLinger::Run, this).detach();
    worker_started_ = true;
  } catch (...) {
    for (const TEntry& entry : entries_) Release(entry);
    entries_.clear();
  }
}

void TShareLockLinger::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (entries_.empty()) {
      // While statements come, the next park is near: the worker looks again
      // within the time an entry lingers rather than wait to be called.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_linger_ < kBusySpell) {
        wake_.wait_until(lock, now + kLingerTime);
        continue;
      }
      worker_idle_ = true;
      wake_.wait(lock);
      worker_idle_ = false;
      continue;
    }
    const auto due = entries_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    Release(entries_.front());
    entries_.pop_front();
  }
}

}  // namespace vorlek
