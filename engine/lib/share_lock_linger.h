#pragma once
// The share lock of a parked file, kept for a moment after the file was put
// aside.
//
// A statement's tables are parked at its end: their files stay open for the
// next statement, but give up their share locks, so that another process may
// open the table exclusively, delete or rename it as if it had been closed.
// Giving the lock up and taking it again cost two system calls per file and
// statement; a statement that follows within a moment finds the lock still
// held instead. (The look whether the name still names the file stays: a
// file can be replaced by someone who minds no share lock.)
//
// The rules:
// - A parked file's lock is given up by a worker thread at most kLingerTime
//   after the park, unless the file is resumed first (Reclaim), closed
//   (Forget) or someone in this process asks for a file exclusively
//   (ReleaseAll, before such a request is refused).
// - An exclusive request another process makes waits a little for the
//   lingering locks of others (TakeShareLock in os_files.cpp), so that
//   what it sees is what a close would have given it.
// - Every change of the list and every release runs under one mutex, the
//   innermost lock of the engine: a lock is released once, and never on a
//   descriptor that was closed, as each entry keeps its descriptor's record
//   alive until it leaves the list.
// - A forked child starts with an empty list: the locks it inherited belong
//   to the parent's entries, which the parent's worker gives up. It lets no
//   lock of its own linger, so that it never starts a thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace vorlek {

class TShareLockLinger {
 public:
  // How long a parked file keeps its share lock.
  static constexpr std::chrono::microseconds kLingerTime{1000};

  // How long after the last park the worker keeps looking by itself, so
  // that a park needs no call to wake it.
  static constexpr std::chrono::milliseconds kBusySpell{100};

  static TShareLockLinger& Instance();

  // The share lock of fd stays for kLingerTime; owner (the descriptor's
  // record) is kept alive until the lock is given up or reclaimed.
  void Linger(const void* key, int fd, std::shared_ptr<const void> owner);
  // True when the lock of key was still held: it is the caller's again and
  // no longer lingers. False when it was given up (or never lingered).
  bool Reclaim(const void* key);
  // key's descriptor is about to close, which gives up its lock: nothing to
  // release any more.
  void Forget(const void* key);
  // Gives up every lingering lock of the process now. True when there was
  // one.
  bool ReleaseAll();

  TShareLockLinger(const TShareLockLinger&) = delete;
  TShareLockLinger& operator=(const TShareLockLinger&) = delete;

 private:
  struct TEntry {
    const void* key = nullptr;
    int fd = -1;
    std::shared_ptr<const void> owner;
    std::chrono::steady_clock::time_point due;
  };

  TShareLockLinger() = default;
  void StartWorker();
  void Run();
  // Under mutex_.
  static void Release(const TEntry& entry);
  static void AfterFork();

  std::mutex mutex_;
  std::condition_variable wake_;
  // In the order of their park, which is the order they fall due.
  std::deque<TEntry> entries_;
  bool worker_started_ = false;
  // The worker waits for an entry, with no time to wake at.
  bool worker_idle_ = false;
  std::chrono::steady_clock::time_point last_linger_;
  bool forked_child_ = false;
};

}  // namespace vorlek
