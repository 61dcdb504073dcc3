// The locks of a remote cursor: requests to the server's twin, and the
// client's copy of the record and table locks.
#include "engine/cursor/cursor_remote_locks.h"

#include "engine/core/data_table.h"
#include "engine/cursor/cursor_remote.h"

namespace vorlek {

// A closed cursor has nothing to flush and returns without a request. The same holds for the OS
// flush below.
void TCursorRemoteLocks::FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob) {
  if (!Open()) return;
  remote_.FlushBuffers(full, trim_cache, data, index, blob);
}

void TCursorRemoteLocks::FlushOSBuffers() {
  if (!Open()) return;
  remote_.FlushOSBuffers();
}

// Closed or exclusive cursors take no record lock. Otherwise no request is sent: the server locks
// with its read, and only the local copy notes it.
void TCursorRemoteLocks::LockRecord(uint32_t n) {
  if (!Open() || Exclusive()) return;
  LockRecordUnderRead(RecordOrCurrent(n));
}

// The local table's result is ignored.
void TCursorRemoteLocks::LockRecordUnderRead(uint32_t n) { (void)Table()->LockRecord(n); }

// With no_request the server has already let go, so only the local copy is released. Otherwise the
// server is told first.
void TCursorRemoteLocks::UnlockRecord(uint32_t n, bool no_request) {
  if (!Open() || Exclusive()) return;
  n = RecordOrCurrent(n);
  if (!no_request) remote_.UnlockRecord(n);
  Table()->UnlockRecord(n);
}

// The server takes the lock first. The local copy then mirrors it, and its result is ignored.
void TCursorRemoteLocks::LockTable() {
  if (!Open() || Exclusive()) return;
  remote_.LockTable();
  (void)Table()->LockTable();
}

void TCursorRemoteLocks::UnlockTable() {
  if (!Open() || Exclusive()) return;
  remote_.UnlockTable();
  Table()->UnlockTable();
}

// When the cursor is closed, semaphores report false. Otherwise the server's answer is returned as
// it stands.
bool TCursorRemoteLocks::LockSemaphore(int32_t n) {
  if (!Open()) return false;
  return remote_.Semaphore(kRequestLockSemaphore, n);
}

bool TCursorRemoteLocks::UnlockSemaphore(int32_t n) {
  if (!Open()) return false;
  return remote_.Semaphore(kRequestUnlockSemaphore, n);
}

// A closed cursor reports size 0.
int64_t TCursorRemoteLocks::GetTableSize() {
  if (!Open()) return 0;
  return remote_.TableSize();
}

}  // namespace vorlek
