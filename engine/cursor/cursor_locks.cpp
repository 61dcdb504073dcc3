// The cursor's side of sharing a table: change detection against other users
// and other cursors, the read and write brackets, flushing, record and table
// locks, semaphores and the table's size.
#include <cstring>
#include <vector>

#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// Change detection
// ---------------------------------------------------------------------------

bool TDataCursor::NoLockCondition() const {
  return open_state_.Exclusive() || table_ == nullptr || table_->LockEntry() == nullptr;
}

bool TDataCursor::HasTableChanged() const {
  if (!open_ || IsRemoteSession() || open_state_.Exclusive() || open_state_.TableReadOnly()) return false;
  return table_->GetDataChangeCount() != data_change_count_ ||
         table_->GetIndexChangeCount() != index_change_count_ ||
         table_->GetBlobChangeCount() != blob_change_count_;
}

void TDataCursor::ReadChangeCounters() {
  if (table_ == nullptr || IsRemoteSession()) return;
  data_change_count_ = table_->GetDataChangeCount();
  index_change_count_ = table_->GetIndexChangeCount();
  blob_change_count_ = table_->GetBlobChangeCount();
}

void TDataCursor::UpdateChangeState() {
  ReadChangeCounters();
  ++view_refreshes_;
  for (auto& filter : filters_)
    if (filter->IsActive()) filter->RebuildBitmap();
  RefreshDerivedState();
  Reposition();
}

bool TDataCursor::CheckTableChanged() {
  if (!open_ || NoLockCondition() || table_->TableLocked() || table_->TableLockKept()) return false;
  return table_->ReadLock();
}

namespace {

bool HasActiveCallbackFilter(const TFilterSet& filters) {
  for (const auto& filter : filters)
    if (filter->IsActive() && filter->IsCallbackFilter()) return true;
  return false;
}

}  // namespace

void TDataCursor::RefreshView() {
  if (!open_ || IsRemoteSession()) return;
  if (GetSession().StrictChangeDetection()) {
    BeginRead();
    return;
  }
  if (HasTableChanged()) UpdateChangeState();
}

void TDataCursor::BeginRead() {
  if (!open_ || IsRemoteSession() || NoLockCondition()) return;
  const bool changed = table_->ReadLock();
  try {
    if (changed || HasTableChanged() || HasActiveCallbackFilter(filters_)) UpdateChangeState();
  } catch (...) {
    table_->ReadUnlock();
    throw;
  }
}

void TDataCursor::EndRead() {
  if (read_run_depth_ > 0) return;
  YieldReadLock();
}

void TDataCursor::YieldReadLock() {
  if (!open_ || IsRemoteSession() || NoLockCondition()) return;
  table_->ReadUnlock();
}

TDataCursor::TReadRun::TReadRun(TDataCursor& cursor, uint32_t expected_records) : cursor_(cursor) {
  const uint16_t max_locks = Engine().TableMaxReadLockCount();
  every_ = max_locks == 0 ? 0 : expected_records / max_locks;
  ++cursor_.read_run_depth_;
}

TDataCursor::TReadRun::~TReadRun() {
  if (--cursor_.read_run_depth_ == 0) cursor_.ReleaseReadQuietly();
}

void TDataCursor::TReadRun::Step() {
  if (every_ > 0 && ++steps_ % every_ == 0) cursor_.YieldReadLock();
}

void TDataCursor::BeginWrite() {
  if (!open_ || IsRemoteSession() || NoLockCondition()) return;
  // No read lock outlives the operation that took it; one left over would
  // stand in the way of the write lock, which needs every reader gone.
  table_->ReadUnlock();
  const bool changed = table_->WriteLock();
  try {
    if (changed || HasTableChanged()) UpdateChangeState();
  } catch (...) {
    table_->WriteUnlock();
    throw;
  }
}

void TDataCursor::EndWrite() {
  if (!open_ || IsRemoteSession() || NoLockCondition()) return;
  table_->WriteUnlock();
}

// ---------------------------------------------------------------------------
// Flushing
// ---------------------------------------------------------------------------

void TDataCursor::FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob) {
  if (!open_) return;
  if (IsRemoteSession()) return remote_.FlushBuffers(full, trim_cache, data, index, blob);
  if (open_state_.Exclusive() && !full) {
    // An exclusive table keeps its buffers until it closes; the changed files
    // only have their headers noted as changed.
    table_->FlushDirtyFiles(data, index, blob);
  } else {
    table_->FlushBuffers(trim_cache, data, false, blob, index);
  }
  // The cursor's own writes are no change to it.
  ReadChangeCounters();
}

void TDataCursor::FlushOSBuffers() {
  if (!open_) return;
  if (IsRemoteSession()) return remote_.FlushOSBuffers();
  table_->FlushOSBuffers();
}

// ---------------------------------------------------------------------------
// Record and table locks
// ---------------------------------------------------------------------------

void TDataCursor::LockRecord(uint32_t n) {
  if (!open_ || open_state_.Exclusive()) return;
  if (n == 0) n = GetPhysicalRecordNumber();
  // The table's lock takes the read lock for its change check; the
  // operation ends here, and so does the read lock.
  try {
    LockRecordUnderRead(n);
  } catch (...) {
    ReleaseReadQuietly();
    throw;
  }
  EndRead();
}

void TDataCursor::LockRecordUnderRead(uint32_t n) {
  // The table's lock of a remote session is its remote form.
  const bool changed = table_->LockRecord(n);
  if (IsRemoteSession() || NoLockCondition()) return;
  try {
    if (changed || HasTableChanged()) UpdateChangeState();
  } catch (...) {
    table_->UnlockRecord(n);
    throw;
  }
}

void TDataCursor::UnlockRecord(uint32_t n, bool no_request) {
  if (!open_ || open_state_.Exclusive()) return;
  if (n == 0) n = GetPhysicalRecordNumber();
  if (IsRemoteSession() && !no_request) remote_.UnlockRecord(n);
  table_->UnlockRecord(n);
}

void TDataCursor::LockTable() {
  if (!open_ || open_state_.Exclusive()) return;
  if (IsRemoteSession()) {
    remote_.LockTable();
    table_->LockTable();
    return;
  }
  const bool changed = table_->LockTable();
  if (NoLockCondition()) return;
  try {
    if (changed || HasTableChanged()) UpdateChangeState();
  } catch (...) {
    table_->UnlockTable();
    throw;
  }
}

void TDataCursor::UnlockTable() {
  if (!open_ || open_state_.Exclusive()) return;
  if (IsRemoteSession()) remote_.UnlockTable();
  table_->UnlockTable();
}

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

bool TDataCursor::LockSemaphore(int32_t n) {
  if (!open_) return false;
  if (IsRemoteSession()) return remote_.Semaphore(kRequestLockSemaphore, n);
  return table_->LockSemaphore(n);
}

bool TDataCursor::UnlockSemaphore(int32_t n) {
  if (!open_) return false;
  if (IsRemoteSession()) return remote_.Semaphore(kRequestUnlockSemaphore, n);
  return table_->UnlockSemaphore(n);
}

// ---------------------------------------------------------------------------
// Size and positioning on another cursor's record
// ---------------------------------------------------------------------------

int64_t TDataCursor::GetTableSize() {
  if (!open_) return 0;
  if (IsRemoteSession()) return remote_.TableSize();
  return table_->GetDataFileSize() + table_->GetIndexFileSize() + table_->GetBlobFileSize();
}

void TDataCursor::SetToCursor(const uint8_t* record) {
  if (IsRemoteSession()) return remote_.SetToCursor(record);
  // The record's bookmark in the current order: its key, or in natural order
  // its physical number (the link of a live record).
  const uint32_t size = GetBookmarkSize();
  std::vector<uint8_t> wanted(size, 0);
  if (IsNaturalOrder() || CurrentIndexNumber() == kNoIndexSelected)
    WriteInt32Value(wanted.data(), GetRecordLink(record));
  else
    BuildKey(record, wanted.data());
  SetToBookmark(wanted.data(), true, false);
  std::vector<uint8_t> found(size, 0);
  GetBookmark(found.data());
  if (navigator_.IsBOF() || navigator_.IsEOF() || CompareBookmarks(found.data(), wanted.data()) != 0)
    RaiseCursorError(VORLEK_RECNOTFOUND);
}

}  // namespace vorlek
