// The cursor's side of sharing a table: change detection against other users
// and other cursors, the read and write brackets, flushing, record and table
// locks, semaphores and the table's size.
#include "engine/cursor/cursor_locks.h"

#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"

namespace vorlek {

inline bool TCursorLocks::Open() const { return open_state_.IsOpen(); }

inline TDataTable* TCursorLocks::Table() const { return open_state_.Table(); }

// ---------------------------------------------------------------------------
// Change detection
// ---------------------------------------------------------------------------

bool TCursorLocks::NoLockCondition() const {
  return open_state_.Exclusive() || Table() == nullptr || Table()->LockEntry() == nullptr;
}

bool TCursorLocks::HasTableChanged() const {
  if (!Open() || cursor_.IsRemoteSession() || open_state_.Exclusive() || open_state_.TableReadOnly()) return false;
  return Table()->Version() != table_version_;
}

void TCursorLocks::ReadChangeCounters() {
  if (Table() == nullptr || cursor_.IsRemoteSession()) return;
  table_version_ = Table()->Version();
}

void TCursorLocks::UpdateChangeState() {
  ReadChangeCounters();
  ++view_refreshes_;
  for (auto& filter : filters_)
    if (filter->IsActive()) filter->RebuildBitmap();
  cursor_.RefreshDerivedState();
  cursor_.Reposition();
}

bool TCursorLocks::CheckTableChanged() {
  if (!Open() || NoLockCondition() || Table()->TableLocked() || Table()->TableLockKept()) return false;
  return Table()->ReadLock();
}

namespace {

bool HasActiveCallbackFilter(const TFilterSet& filters) {
  for (const auto& filter : filters)
    if (filter->IsActive() && filter->IsCallbackFilter()) return true;
  return false;
}

}  // namespace

void TCursorLocks::RefreshView() {
  if (!Open() || cursor_.IsRemoteSession()) return;
  if (cursor_.GetSession().StrictChangeDetection() || check_files_at_next_read_) {
    BeginRead();
    return;
  }
  if (HasTableChanged()) UpdateChangeState();
}

void TCursorLocks::BeginWalk() {
  if (!Open() || cursor_.IsRemoteSession()) return;
  if (NoLockCondition() || open_state_.Options().files_checked_by_owner) return RefreshView();
  BeginRead();
}

void TCursorLocks::BeginRead() {
  if (!Open() || cursor_.IsRemoteSession() || NoLockCondition()) return;
  check_files_at_next_read_ = false;
  const bool changed = Table()->ReadLock();
  try {
    if (changed || HasTableChanged() || HasActiveCallbackFilter(filters_)) UpdateChangeState();
  } catch (...) {
    Table()->ReadUnlock();
    throw;
  }
}

void TCursorLocks::CheckFilesForChanges() {
  if (!Open() || cursor_.IsRemoteSession() || NoLockCondition()) return;
  BeginRead();
  EndRead();
}

void TCursorLocks::EndReadQuietly() noexcept {
  try {
    EndRead();
  } catch (...) {
  }
}

void TCursorLocks::YieldReadLock() {
  if (!Open() || cursor_.IsRemoteSession() || NoLockCondition()) return;
  Table()->ReadUnlock();
}

void TCursorLocks::ReleaseUnlessTableRun() {
  if (!Open() || cursor_.IsRemoteSession() || NoLockCondition() || Table()->InReadRun()) return;
  Table()->ReadUnlock();
}

void TCursorLocks::JoinTableRun() {
  if (!Open() || cursor_.IsRemoteSession() || NoLockCondition()) return;
  run_table_ = Table();
  run_table_->BeginReadRun();
}

void TCursorLocks::LeaveTableRun() {
  if (run_table_ == nullptr) return;
  run_table_->EndReadRun();
  run_table_ = nullptr;
}

void TCursorLocks::YieldReadLockInOperation() {
  if (!Open() || cursor_.IsRemoteSession() || NoLockCondition()) return;
  const bool held = (Table()->LockEntry()->Held() & kTableReadLockHeld) != 0;
  Table()->ReadUnlock();
  // Changed meanwhile: the caches are gone and the walk's next reads read
  // anew, as after a miss's change check. A lock the operation's bracket
  // held stays for its EndRead; a walk outside one leaves none behind.
  (void)CheckTableChanged();
  if (!held) Table()->ReadUnlock();
}

void TCursorLocks::YieldReadLockInRun() {
  if (!Open() || cursor_.IsRemoteSession() || NoLockCondition()) return;
  Table()->ReadUnlock();
  // Writers get their turn now; the run's next read takes the lock again
  // with one check of the files, whatever StrictChangeDetection says.
  if (!open_state_.Options().files_checked_by_owner) check_files_at_next_read_ = true;
}

namespace {

// K: the records a walk reads between two releases of its read lock (0 never).
uint32_t ReadLockInterval(uint32_t expected_records) {
  const uint16_t max_locks = Engine().TableMaxReadLockCount();
  return max_locks == 0 ? 0 : expected_records / max_locks;
}

}  // namespace

TCursorReadRun::TCursorReadRun(TCursorLocks& locks, uint32_t expected_records)
    : locks_(locks), every_(ReadLockInterval(expected_records)) {
  locks_.BeginReadRun();
}

TCursorReadRun::~TCursorReadRun() {
  if (locks_.EndReadRun()) locks_.EndReadQuietly();
}

void TCursorReadRun::Step() {
  if (every_ > 0 && ++steps_ % every_ == 0) locks_.YieldReadLockInRun();
}

TCursorWalkYield::TCursorWalkYield(TCursorLocks& locks, uint32_t expected_records)
    : locks_(locks), every_(ReadLockInterval(expected_records)) {}

void TCursorLocks::BeginWrite() {
  if (!Open() || cursor_.IsRemoteSession() || NoLockCondition()) return;
  // No read lock outlives the operation that took it; one left over would
  // stand in the way of the write lock, which needs every reader gone.
  Table()->ReadUnlock();
  const bool changed = Table()->WriteLock();
  try {
    if (changed || HasTableChanged()) UpdateChangeState();
  } catch (...) {
    Table()->WriteUnlock();
    throw;
  }
}

void TCursorLocks::EndWrite() {
  if (!Open() || cursor_.IsRemoteSession() || NoLockCondition()) return;
  Table()->WriteUnlock();
}

// ---------------------------------------------------------------------------
// Flushing
// ---------------------------------------------------------------------------

void TCursorLocks::FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob) {
  if (!Open()) return;
  if (cursor_.IsRemoteSession()) return remote_.FlushBuffers(full, trim_cache, data, index, blob);
  if (open_state_.Exclusive() && !full) {
    // An exclusive table keeps its buffers until it closes; the changed files
    // only have their headers noted as changed.
    Table()->FlushDirtyFiles(data, index, blob);
  } else {
    Table()->FlushBuffers(trim_cache, data, false, blob, index);
  }
  // The cursor's own writes are no change to it.
  ReadChangeCounters();
}

void TCursorLocks::FlushOSBuffers() {
  if (!Open()) return;
  if (cursor_.IsRemoteSession()) return remote_.FlushOSBuffers();
  Table()->FlushOSBuffers();
}

// ---------------------------------------------------------------------------
// Record and table locks
// ---------------------------------------------------------------------------

void TCursorLocks::LockRecord(uint32_t n) {
  if (!Open() || open_state_.Exclusive()) return;
  if (n == 0) n = cursor_.GetPhysicalRecordNumber();
  // The table's lock takes the read lock for its change check; the
  // operation ends here, and so does the read lock.
  try {
    LockRecordUnderRead(n);
  } catch (...) {
    EndReadQuietly();
    throw;
  }
  EndRead();
}

void TCursorLocks::LockRecordUnderRead(uint32_t n) {
  // The table's lock of a remote session is its remote form.
  const bool changed = Table()->LockRecord(n);
  if (cursor_.IsRemoteSession() || NoLockCondition()) return;
  try {
    if (changed || HasTableChanged()) UpdateChangeState();
  } catch (...) {
    Table()->UnlockRecord(n);
    throw;
  }
}

void TCursorLocks::LockRecordInWrite(uint32_t n) {
  if (!Open() || open_state_.Exclusive()) return;
  if (n == 0) n = cursor_.GetPhysicalRecordNumber();
  // The table's lock tells of a change only through a read lock it took,
  // and none is taken under the write lock (nor inside a transaction).
  (void)Table()->LockRecord(n);
}

void TCursorLocks::UnlockRecord(uint32_t n, bool no_request) {
  if (!Open() || open_state_.Exclusive()) return;
  if (n == 0) n = cursor_.GetPhysicalRecordNumber();
  if (cursor_.IsRemoteSession() && !no_request) remote_.UnlockRecord(n);
  Table()->UnlockRecord(n);
}

void TCursorLocks::LockTable() {
  if (!Open() || open_state_.Exclusive()) return;
  if (cursor_.IsRemoteSession()) {
    remote_.LockTable();
    Table()->LockTable();
    return;
  }
  const bool changed = Table()->LockTable();
  if (NoLockCondition()) return;
  try {
    if (changed || HasTableChanged()) UpdateChangeState();
  } catch (...) {
    Table()->UnlockTable();
    throw;
  }
}

void TCursorLocks::UnlockTable() {
  if (!Open() || open_state_.Exclusive()) return;
  if (cursor_.IsRemoteSession()) remote_.UnlockTable();
  Table()->UnlockTable();
}

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

bool TCursorLocks::LockSemaphore(int32_t n) {
  if (!Open()) return false;
  if (cursor_.IsRemoteSession()) return remote_.Semaphore(kRequestLockSemaphore, n);
  return Table()->LockSemaphore(n);
}

bool TCursorLocks::UnlockSemaphore(int32_t n) {
  if (!Open()) return false;
  if (cursor_.IsRemoteSession()) return remote_.Semaphore(kRequestUnlockSemaphore, n);
  return Table()->UnlockSemaphore(n);
}

// ---------------------------------------------------------------------------
// Size
// ---------------------------------------------------------------------------

int64_t TCursorLocks::GetTableSize() {
  if (!Open()) return 0;
  if (cursor_.IsRemoteSession()) return remote_.TableSize();
  return Table()->GetDataFileSize() + Table()->GetIndexFileSize() + Table()->GetBlobFileSize();
}

}  // namespace vorlek
