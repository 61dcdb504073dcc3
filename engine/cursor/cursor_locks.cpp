// The cursor's side of sharing a table: what the local and the remote locks
// share, and the local locks (change detection against other users and
// other cursors, the read and write brackets, flushing, record and table
// locks, semaphores and the table's size).
#include "engine/cursor/cursor_locks.h"

#include "engine/core/data_table.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_view_site.h"
#include "engine/cursor/filter_set.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// Shared by the local and the remote locks
// ---------------------------------------------------------------------------

bool TCursorLocks::Open() const { return open_state_.IsOpen(); }

TDataTable* TCursorLocks::Table() const { return open_state_.Table(); }

bool TCursorLocks::Exclusive() const { return open_state_.Exclusive(); }

uint32_t TCursorLocks::RecordOrCurrent(uint32_t n) const {
  return n == 0 ? parts_.navigator.RecordPosition().record_number : n;
}

void TCursorLocks::UpdateChangeState() {
  ReadChangeCounters();
  ++view_refreshes_;
  for (auto& filter : filters_)
    if (filter->IsActive()) filter->RebuildBitmap();
  parts_.site.RefreshDerivedState();
  parts_.navigator.Reposition();
}

void TCursorLocks::EndReadQuietly() noexcept {
  try {
    EndRead();
  } catch (...) {
  }
}

void TCursorLocks::LockRecordInWrite(uint32_t n) {
  if (!Open() || Exclusive()) return;
  // The table's lock tells of a change only through a read lock it took,
  // and none is taken under the write lock (nor inside a transaction).
  (void)Table()->LockRecord(RecordOrCurrent(n));
}

// ---------------------------------------------------------------------------
// Change detection
// ---------------------------------------------------------------------------

bool TCursorLocalLocks::NoLockCondition() const {
  return Exclusive() || Table() == nullptr || Table()->LockEntry() == nullptr;
}

bool TCursorLocalLocks::HasTableChanged() const {
  if (!Open() || Exclusive() || open_state_.TableReadOnly()) return false;
  return Table()->Version() != table_version_;
}

void TCursorLocalLocks::ReadChangeCounters() {
  if (Table() == nullptr) return;
  table_version_ = Table()->Version();
}

bool TCursorLocalLocks::CheckTableChanged() {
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

void TCursorLocalLocks::RefreshView() {
  if (!Open()) return;
  if (parts_.session.StrictChangeDetection() || check_files_at_next_read_) {
    BeginRead();
    return;
  }
  if (HasTableChanged()) UpdateChangeState();
}

void TCursorLocalLocks::BeginWalk() {
  if (!Open()) return;
  if (NoLockCondition() || open_state_.Options().files_checked_by_owner) return RefreshView();
  BeginRead();
}

void TCursorLocalLocks::BeginRead() {
  if (!Open() || NoLockCondition()) return;
  check_files_at_next_read_ = false;
  const bool changed = Table()->ReadLock();
  try {
    if (changed || HasTableChanged() || HasActiveCallbackFilter(filters_)) UpdateChangeState();
  } catch (...) {
    Table()->ReadUnlock();
    throw;
  }
}

void TCursorLocalLocks::CheckFilesForChanges() {
  if (!Open() || NoLockCondition()) return;
  BeginRead();
  EndRead();
}

void TCursorLocalLocks::YieldReadLock() {
  if (!Open() || NoLockCondition()) return;
  Table()->ReadUnlock();
}

void TCursorLocalLocks::ReleaseUnlessTableRun() {
  if (!Open() || NoLockCondition() || Table()->InReadRun() || Table()->ReadLockLingers()) return;
  Table()->ReadUnlock();
}

void TCursorLocalLocks::JoinTableRun() {
  if (!Open() || NoLockCondition()) return;
  run_table_ = Table();
  run_table_->BeginReadRun();
}

void TCursorLocalLocks::LeaveTableRun() {
  if (run_table_ == nullptr) return;
  run_table_->EndReadRun();
  run_table_ = nullptr;
}

void TCursorLocalLocks::YieldReadLockInOperation() {
  if (!Open() || NoLockCondition()) return;
  const bool held = (Table()->LockEntry()->Held() & kTableReadLockHeld) != 0;
  Table()->ReadUnlock();
  // Changed meanwhile: the caches are gone and the walk's next reads read
  // anew, as after a miss's change check. A lock the operation's bracket
  // held stays for its EndRead; a walk outside one leaves none behind.
  (void)CheckTableChanged();
  if (!held) Table()->ReadUnlock();
}

void TCursorLocalLocks::YieldReadLockInRun() {
  if (!Open() || NoLockCondition()) return;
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

void TCursorLocalLocks::BeginWrite() {
  if (!Open() || NoLockCondition()) return;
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

void TCursorLocalLocks::EndWrite() {
  if (!Open() || NoLockCondition()) return;
  Table()->WriteUnlock();
}

// ---------------------------------------------------------------------------
// Flushing
// ---------------------------------------------------------------------------

void TCursorLocalLocks::FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob) {
  if (!Open()) return;
  if (Exclusive() && !full) {
    // An exclusive table keeps its buffers until it closes; the changed files
    // only have their headers noted as changed.
    Table()->FlushDirtyFiles(data, index, blob);
  } else {
    Table()->FlushBuffers(trim_cache, data, false, blob, index);
  }
  // The cursor's own writes are no change to it.
  ReadChangeCounters();
}

void TCursorLocalLocks::FlushOSBuffers() {
  if (!Open()) return;
  Table()->FlushOSBuffers();
}

// ---------------------------------------------------------------------------
// Record and table locks
// ---------------------------------------------------------------------------

void TCursorLocalLocks::LockRecord(uint32_t n) {
  if (!Open() || Exclusive()) return;
  n = RecordOrCurrent(n);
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

void TCursorLocalLocks::LockRecordUnderRead(uint32_t n) {
  const bool changed = Table()->LockRecord(n);
  if (NoLockCondition()) return;
  try {
    if (changed || HasTableChanged()) UpdateChangeState();
  } catch (...) {
    Table()->UnlockRecord(n);
    throw;
  }
}

void TCursorLocalLocks::UnlockRecord(uint32_t n, bool /*no_request*/) {
  if (!Open() || Exclusive()) return;
  Table()->UnlockRecord(RecordOrCurrent(n));
}

void TCursorLocalLocks::LockTable() {
  if (!Open() || Exclusive()) return;
  const bool changed = Table()->LockTable();
  if (NoLockCondition()) return;
  try {
    if (changed || HasTableChanged()) UpdateChangeState();
  } catch (...) {
    Table()->UnlockTable();
    throw;
  }
}

void TCursorLocalLocks::UnlockTable() {
  if (!Open() || Exclusive()) return;
  Table()->UnlockTable();
}

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

bool TCursorLocalLocks::LockSemaphore(int32_t n) {
  if (!Open()) return false;
  return Table()->LockSemaphore(n);
}

bool TCursorLocalLocks::UnlockSemaphore(int32_t n) {
  if (!Open()) return false;
  return Table()->UnlockSemaphore(n);
}

// ---------------------------------------------------------------------------
// Size
// ---------------------------------------------------------------------------

int64_t TCursorLocalLocks::GetTableSize() {
  if (!Open()) return 0;
  return Table()->GetDataFileSize() + Table()->GetIndexFileSize() + Table()->GetBlobFileSize();
}

}  // namespace vorlek
