#pragma once
// Closes asked for by a program's handler while the engine stands inside one
// of its own operations wait until the engine has come out of it.
//
// Most handlers run between engine calls: a handler that closes its dataset,
// the database or the engine does so at once, and the dataset operation that
// called it finds the dataset closed when the handler returns and ends with
// "Cannot perform this operation on a closed dataset". Some handlers run in
// the middle of an engine call: OnFilterRecord while the cursor scans its
// records, a query's progress and error events while its text runs. There
// the cursor, the statement, the engine database and the engine itself are
// still in use below the handler, so freeing them would pull the ground from
// under the engine. Such a close is queued instead; the handler's relay sees
// the queue and stops the engine call (with the closed-dataset error); the
// outermost component operation on the stack, once the engine has unwound,
// carries the queued closes out.
//
//   TComponentOperationScope  a component operation that may call the engine
//                             (the outermost one runs the queue as it ends)
//   TEngineHandlerScope       a program handler called from inside the engine
//   DeferWhileInEngine        what a close does first: queue itself when an
//                             engine handler runs on this thread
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
