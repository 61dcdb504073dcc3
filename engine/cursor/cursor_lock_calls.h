#pragma once
// Locks, change detection, flushing, semaphores and the table size as the
// cursor offers them: each call forwards to the lock state
// (TDataCursor::locks_); cursor_locks.h says what the brackets every
// operation runs in do and what each lock takes.
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstdint>

#include "engine/cursor/cursor_locks.h"

namespace vorlek {

template <class Cursor>
class TCursorLockCalls {
 public:
  bool HasTableChanged() const { return Self().locks_.HasTableChanged(); }
  void ReadChangeCounters() { Self().locks_.ReadChangeCounters(); }
  // The same as RefreshView (kept under the name the lifecycle knows).
  void CheckForChanges() { RefreshView(); }
  void UpdateChangeState() { Self().locks_.UpdateChangeState(); }
  void RefreshView() { Self().locks_.RefreshView(); }
  void CheckFilesForChanges() { Self().locks_.CheckFilesForChanges(); }
  void BeginRead() { Self().locks_.BeginRead(); }
  void EndRead() { Self().locks_.EndRead(); }
  void BeginWrite() { Self().locks_.BeginWrite(); }
  void EndWrite() { Self().locks_.EndWrite(); }
  // A run of reads that holds the table read lock across its operations.
  class TReadRun : public TCursorReadRun {
   public:
    explicit TReadRun(Cursor& cursor, uint32_t expected_records = 0)
        : TCursorReadRun(cursor.locks_, expected_records) {}
  };
  // The every-K release of a walk inside one operation.
  class TWalkYield : public TCursorWalkYield {
   public:
    TWalkYield(Cursor& cursor, uint32_t expected_records) : TCursorWalkYield(cursor.locks_, expected_records) {}
  };
  void YieldReadLock() { Self().locks_.YieldReadLock(); }
  void FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob) {
    Self().locks_.FlushBuffers(full, trim_cache, data, index, blob);
  }
  void FlushOSBuffers() { Self().locks_.FlushOSBuffers(); }
  void LockRecord(uint32_t n) { Self().locks_.LockRecord(n); }
  void LockRecordInWrite(uint32_t n) { Self().locks_.LockRecordInWrite(n); }
  void UnlockRecord(uint32_t n, bool no_request = false) { Self().locks_.UnlockRecord(n, no_request); }
  void LockTable() { Self().locks_.LockTable(); }
  void UnlockTable() { Self().locks_.UnlockTable(); }
  bool LockSemaphore(int32_t n) { return Self().locks_.LockSemaphore(n); }
  bool UnlockSemaphore(int32_t n) { return Self().locks_.UnlockSemaphore(n); }
  int64_t GetTableSize() { return Self().locks_.GetTableSize(); }
  // How often the cursor refreshed its view after a change by another user.
  uint64_t ViewRefreshCount() const { return Self().locks_.ViewRefreshCount(); }

 protected:
  // Runs body inside the read bracket of an operation (RefreshView unless
  // told not to refresh, EndRead), releasing the read lock on every path.
  // The same for an operation that starts a walk: its bracket begins with
  // one check of the table's files (TCursorLocks::BeginWalk).
  template <class Body>
  void WithinWalkStart(Body&& body) {
    try {
      Self().locks_.BeginWalk();
      body();
    } catch (...) {
      Self().ReleaseReadQuietly();
      throw;
    }
    EndRead();
  }
  template <class Body>
  void WithinRead(Body&& body, bool refresh = true) {
    try {
      if (refresh) RefreshView();
      body();
    } catch (...) {
      Self().ReleaseReadQuietly();
      throw;
    }
    EndRead();
  }

 private:
  Cursor& Self() { return static_cast<Cursor&>(*this); }
  const Cursor& Self() const { return static_cast<const Cursor&>(*this); }
};

}  // namespace vorlek
