#pragma once
// The locks of a remote cursor (TCursorLocks, cursor_locks.h): the server's
// twin takes the table's locks and watches its changes, so the read and
// write brackets and the change checks are empty here. Record and table
// locks, flushes, semaphores and the table's size go to the server through
// the remote channel; the client's table keeps its own copy of the record
// and table locks (its remote form), which the reads and edits consult.
#include <cstdint>

#include "engine/cursor/cursor_locks.h"

namespace vorlek {

class TCursorRemote;

class TCursorRemoteLocks final : public TCursorLocks {
 public:
  // remote: the channel the requests go through.
  TCursorRemoteLocks(const TParts& parts, TCursorRemote& remote) : TCursorLocks(parts), remote_(remote) {}

  // The server's twin sees every change: the client's view is never stale.
  bool HasTableChanged() const override { return false; }
  void ReadChangeCounters() override {}
  bool CheckTableChanged() override { return false; }
  void CheckFilesForChanges() override {}
  // The brackets: the server brackets each request itself.
  void BeginWalk() override {}
  void RefreshView() override {}
  void BeginRead() override {}
  void YieldReadLock() override {}
  void YieldReadLockInOperation() override {}
  void YieldReadLockInRun() override {}
  void BeginWrite() override {}
  void EndWrite() override {}
  void LeaveTableRun() override {}

  void FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob) override;
  void FlushOSBuffers() override;
  // The server locks the record with its read; the client's table notes it.
  void LockRecord(uint32_t n) override;
  void LockRecordUnderRead(uint32_t n) override;
  void UnlockRecord(uint32_t n, bool no_request) override;
  void LockTable() override;
  void UnlockTable() override;
  bool LockSemaphore(int32_t n) override;
  bool UnlockSemaphore(int32_t n) override;
  int64_t GetTableSize() override;

 private:
  void JoinTableRun() override {}
  void ReleaseUnlessTableRun() override {}

  TCursorRemote& remote_;
};

}  // namespace vorlek
