#pragma once
// The cursor's side of sharing a table: change detection against other users
// and other cursors, the read and write brackets of every operation, read
// runs, flushing, record and table locks, semaphores and the table's size.
//
// Another cursor of this process, or another user of the table's files, may
// change the table between two operations of this cursor. The table has a
// version (table_version.h) that moves with any such change and with every
// rollback; the cursor keeps the one it last saw. When they differ, the
// cursor's view is out of date: the active
// filters' bitmaps are rebuilt, the derived navigation state recomputed and
// the position re-found (UpdateChangeState).
//
// The read and write brackets: without StrictChangeDetection RefreshView
// compares the in-memory version only (another cursor of this process
// changed the table); with it, it is BeginRead, which takes the table's read
// lock and learns from it whether another user changed the table's files.
// Every read ends with EndRead, every write runs between BeginWrite and
// EndWrite. Under the no-lock condition (an exclusive cursor, or a table
// without lock-file control) they do nothing.
//
// The cursor holds one (TDataCursor::locks_), chosen when it is made
// (local_or_remote.h): TCursorLocalLocks below works on the table's lock
// file and version; TCursorRemoteLocks (cursor_remote_locks.h) is a remote
// cursor's, whose server takes the locks and watches the changes, so that
// its brackets are empty and its locks, flushes, semaphores and size are
// requests. What both share (the read runs' depth, the view's refreshes,
// the refresh itself) is here. EndRead and the run's begin and end, which
// run around every operation, are inline; the rest is one virtual call per
// operation.
#include <cstdint>

#include "engine/core/table_version.h"

namespace vorlek {

class TCursorNavigator;
class TCursorOpenState;
class TCursorRemote;
class TCursorViewSite;
class TDataSession;
class TDataTable;
class TFilterSet;

class TCursorLocks {
 public:
  // The parts of the cursor the locks work on, handed over once at
  // construction; all of them outlive the locks.
  struct TParts {
    // Whether the cursor is open, how, and the table it holds.
    const TCursorOpenState& open_state;
    // The filters whose bitmaps a change makes stale.
    TFilterSet& filters;
    // The position: the current record, re-found after a change.
    TCursorNavigator& navigator;
    // Its StrictChangeDetection.
    const TDataSession& session;
    // The derived state refreshed after a change.
    TCursorViewSite& site;
  };
  explicit TCursorLocks(const TParts& parts) : parts_(parts), open_state_(parts.open_state), filters_(parts.filters) {}
  TCursorLocks(const TCursorLocks&) = delete;
  TCursorLocks& operator=(const TCursorLocks&) = delete;
  virtual ~TCursorLocks() = default;

  // ----- Change detection -----
  // False for an exclusive cursor or a cursor on a read-only table; else
  // true when the table's version (table_version.h) differs from the one the
  // cursor noted: any change by anyone, and any rollback, which can bring
  // the change counters back to values the cursor saw over other rows.
  virtual bool HasTableChanged() const = 0;
  // Notes the table's version as the one the cursor's view is of.
  virtual void ReadChangeCounters() = 0;
  // Copies the counters, rebuilds the active filters' bitmaps and re-finds
  // the position.
  void UpdateChangeState();
  // TCursorServices: false while the cursor holds its table locked (or
  // exclusively); otherwise takes the table read lock (kept for the caller's
  // EndRead) and tells whether another user changed the table's files.
  virtual bool CheckTableChanged() = 0;
  // How often the cursor refreshed its view after a change by another user.
  uint64_t ViewRefreshCount() const { return view_refreshes_; }

  // One change check of the table's files under the read lock, whatever
  // the session's StrictChangeDetection: every commit another session or
  // process made before it is seen, even while something else of this
  // session keeps the table open with its caches warm (single look-ups
  // only look at the in-memory counters). The lock goes at once unless a
  // read run keeps it. A statement makes it for each table it reads.
  virtual void CheckFilesForChanges() = 0;

  // ----- The read and write brackets -----
  // The start of the read bracket of an operation that starts a walk
  // (SetToBegin, SetToEnd, a filter or range set or changed, Refresh): one
  // check of the table's files under the read lock, whatever the session's
  // StrictChangeDetection, so that a shared cursor's next walk shows what
  // other processes committed while its records stayed cached. A single
  // look-up or step only refreshes the view (RefreshView).
  virtual void BeginWalk() = 0;
  virtual void RefreshView() = 0;
  virtual void BeginRead() = 0;
  // Inside a read run (TCursorReadRun) the read lock outlives the operation:
  // the run's end, or its Step every K records, releases it.
  // Another cursor's read run on the same table keeps it too.
  void EndRead() {
    if (read_run_depth_ > 0) return;
    ReleaseUnlessTableRun();
  }
  // Gives the table read lock back, also inside a read run (every K records
  // of a long walk).
  virtual void YieldReadLock() = 0;
  // Gives the table read lock back inside one operation's walk (every K
  // records) and looks at the table's files once under it again: a scan
  // sees what was committed meanwhile. The lock stays for the records after
  // only where the operation held it.
  virtual void YieldReadLockInOperation() = 0;
  // Gives the table read lock back between two operations of a read run
  // (TCursorReadRun::Step, every K records); the run's next read takes it
  // again with one check of the table's files.
  virtual void YieldReadLockInRun() = 0;
  virtual void BeginWrite() = 0;
  virtual void EndWrite() = 0;
  // A read run begins; its end -> true when it was the outermost one.
  // The outermost run counts on the table as well, so that the other
  // cursors' operations leave the lock to it.
  void BeginReadRun() {
    if (read_run_depth_++ == 0) JoinTableRun();
  }
  bool EndReadRun() {
    if (--read_run_depth_ != 0) return false;
    LeaveTableRun();
    return true;
  }
  // The cursor's run no longer counts on its table (the table is given back
  // inside the run, or the run ends).
  virtual void LeaveTableRun() = 0;
  // EndRead on a path that cannot report (an error is already on its way).
  void EndReadQuietly() noexcept;

  // ----- Flushing -----
  // An exclusive table keeps its buffers until it closes unless full: the
  // changed files only have their headers noted as changed. The cursor's
  // own writes are no change to it.
  virtual void FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob) = 0;
  virtual void FlushOSBuffers() = 0;

  // ----- Record and table locks, semaphores -----
  // n = 0: the current record. The read lock the lock takes on its way is
  // released before it returns, like every operation's.
  virtual void LockRecord(uint32_t n) = 0;
  // LockRecord inside an operation's read bracket: the table's read lock
  // stays held (taken when it was not), so that the caller reads the record
  // it locked as stored; the bracket's EndRead releases it.
  virtual void LockRecordUnderRead(uint32_t n) = 0;
  // LockRecord inside the write bracket of an edit: the bracket has made the
  // change check, and under it no read lock is held or taken, so the lock
  // is the table's record lock alone.
  void LockRecordInWrite(uint32_t n);
  // no_request: a remote session's server has released it already.
  virtual void UnlockRecord(uint32_t n, bool no_request) = 0;
  virtual void LockTable() = 0;
  virtual void UnlockTable() = 0;
  // False when closed or when the semaphore is held by another user.
  virtual bool LockSemaphore(int32_t n) = 0;
  virtual bool UnlockSemaphore(int32_t n) = 0;

  // Data + index + BLOB file sizes; 0 when closed.
  virtual int64_t GetTableSize() = 0;

 protected:
  // The open state's: whether open, and the table held.
  bool Open() const;
  TDataTable* Table() const;
  bool Exclusive() const;
  // The outermost run counts on a table that takes locks.
  virtual void JoinTableRun() = 0;
  // EndRead outside the cursor's own runs.
  virtual void ReleaseUnlessTableRun() = 0;
  // The record n = 0 names: the current one.
  uint32_t RecordOrCurrent(uint32_t n) const;

  const TParts parts_;
  const TCursorOpenState& open_state_;
  TFilterSet& filters_;

 private:
  // Views refreshed after a change seen by the table's version.
  uint64_t view_refreshes_ = 0;
  // Open read runs: while above 0, EndRead keeps the read lock.
  uint32_t read_run_depth_ = 0;
};

// The locks of a cursor on a table of this process: the table's lock file,
// its version and its read runs.
class TCursorLocalLocks final : public TCursorLocks {
 public:
  using TCursorLocks::TCursorLocks;

  bool HasTableChanged() const override;
  void ReadChangeCounters() override;
  bool CheckTableChanged() override;
  void CheckFilesForChanges() override;
  void BeginWalk() override;
  void RefreshView() override;
  void BeginRead() override;
  void YieldReadLock() override;
  void YieldReadLockInOperation() override;
  void YieldReadLockInRun() override;
  void BeginWrite() override;
  void EndWrite() override;
  void LeaveTableRun() override;
  void FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob) override;
  void FlushOSBuffers() override;
  void LockRecord(uint32_t n) override;
  void LockRecordUnderRead(uint32_t n) override;
  void UnlockRecord(uint32_t n, bool no_request) override;
  void LockTable() override;
  void UnlockTable() override;
  bool LockSemaphore(int32_t n) override;
  bool UnlockSemaphore(int32_t n) override;
  int64_t GetTableSize() override;

 private:
  void JoinTableRun() override;
  void ReleaseUnlessTableRun() override;
  // True for an exclusive cursor or a table without lock-file control: no
  // locks and no change detection.
  bool NoLockCondition() const;

  // The table's version as last seen.
  TTableVersion table_version_;
  // A run gave its lock back (YieldReadLockInRun): the next read takes it
  // again with a check of the table's files.
  bool check_files_at_next_read_ = false;
  // The table the outermost run counts on; nullptr when none.
  TDataTable* run_table_ = nullptr;
};

// A run of reads the engine drives itself (a walk through records, one
// request of a remote client): the table read lock, once a read took it, is
// held across the run's operations instead of being taken and given back by
// each, and its change check made once. Every K steps (K = the records the
// run expects div the engine's TableMaxReadLockCount; 0 never) and at its
// end the lock goes, so that writers can proceed. Runs nest; the outermost
// one releases. Made as TDataCursor::TReadRun.
class TCursorReadRun {
 public:
  TCursorReadRun(TCursorLocks& locks, uint32_t expected_records);
  ~TCursorReadRun();
  TCursorReadRun(const TCursorReadRun&) = delete;
  TCursorReadRun& operator=(const TCursorReadRun&) = delete;
  // One record of the run done.
  void Step();

 private:
  TCursorLocks& locks_;
  uint32_t every_ = 0;
  uint32_t steps_ = 0;
};

// The every-K release of a walk inside one operation (the record scan of a
// filter, a visit of listed records): the operation's read lock goes every K
// records (K as a read run's) so that writers can proceed, and the walk goes
// on under the lock taken again (YieldReadLockInOperation). Made as
// TDataCursor::TWalkYield.
class TCursorWalkYield {
 public:
  TCursorWalkYield(TCursorLocks& locks, uint32_t expected_records);
  // One record of the walk done (inline: a scan steps once per record).
  void Step() {
    if (every_ > 0 && ++steps_ % every_ == 0) locks_.YieldReadLockInOperation();
  }

 private:
  TCursorLocks& locks_;
  uint32_t every_ = 0;
  uint32_t steps_ = 0;
};

}  // namespace vorlek
