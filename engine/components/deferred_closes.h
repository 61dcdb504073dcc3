#pragma once
// Closes asked for by a program's handler wait until the operation that
// called the handler is over.
//
// A handler runs in the middle of an operation: a dataset's events while it
// holds its cursor, buffers and fields; OnFilterRecord while the cursor scans
// its records; a query's events while its text runs and holds its statement
// and database. Freeing any of these under the operation pulls the ground
// from under it. So while a handler runs, a close that concerns the
// operation is queued instead: a dataset's when an operation of that dataset
// is under way, a database's when one of its datasets is in one, a
// session's, the engine's and the shutdown's always. The operation (or the
// handler's relay inside the engine) sees the close when the handler returns
// and ends with "Cannot perform this operation on a closed dataset"; the
// outermost component operation on the stack, once everything below has
// unwound, carries the queued closes out. A close that concerns no operation
// under way (another dataset a handler refreshes) happens at once.
//
//   TComponentOperationScope  a component operation that may call the engine
//                             (the outermost one runs the queue as it ends)
//   TEngineHandlerScope       a program handler called from an operation
//   DeferWhileInEngine        what a close does first: queue itself when a
//                             handler runs on this thread
//   TCloseAtOnceScope         a component being destroyed closes at once
//                             (it will not be there when the queue runs);
//                             its destruction also drops its queued closes
//
// Everything is per thread: a server connection's thread has its own.
#include <functional>

namespace vorlek {

class TComponentOperationScope {
 public:
  TComponentOperationScope();
  ~TComponentOperationScope();
  TComponentOperationScope(const TComponentOperationScope&) = delete;
  TComponentOperationScope& operator=(const TComponentOperationScope&) = delete;
};

class TEngineHandlerScope {
 public:
  TEngineHandlerScope();
  ~TEngineHandlerScope();
  TEngineHandlerScope(const TEngineHandlerScope&) = delete;
  TEngineHandlerScope& operator=(const TEngineHandlerScope&) = delete;
};

class TCloseAtOnceScope {
 public:
  TCloseAtOnceScope();
  ~TCloseAtOnceScope();
  TCloseAtOnceScope(const TCloseAtOnceScope&) = delete;
  TCloseAtOnceScope& operator=(const TCloseAtOnceScope&) = delete;

 private:
  int saved_engine_handlers_;
};

// True when close was queued (an engine handler runs on this thread): the
// caller returns and does nothing now. False: the caller closes at once.
// owner: the object close works on (nullptr: none), whose destruction drops
// the close (ForgetDeferredCloses). every_data_set: the close ends every
// dataset (a session, the engine), so every operation under way stops.
bool DeferWhileInEngine(const void* owner, std::function<void()> close, bool every_data_set = false);
void ForgetDeferredCloses(const void* owner);
// A close of every dataset waits for the engine to come back out (the relay
// of an engine handler stops its engine call when it sees one; a close of
// one dataset or database is counted by the datasets it ends).
bool ClosesDeferred();

}  // namespace vorlek
