#pragma once
// The database server's log: every record goes to one sink, in the order the
// records were made, and the administrators' log queries are answered by the
// same sink.
//
// No sink code runs while a thread holds one of the server's own locks (the
// session lists, the configuration): a handler that calls back into the
// server would otherwise deadlock, or see a half-made change. A thread that
// takes such a lock opens a TDeferredLogScope first; the records it makes
// inside wait in the log's queue and are delivered, still in order, when its
// last scope ends. Records made on a thread without a scope are delivered
// before Log returns, unless another thread is delivering at that moment:
// that thread then delivers them too, in order, before it stops.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/remote/log_record.h"

namespace vorlek {

// Where the records go and where log queries are answered.
class TLogSink {
 public:
  virtual ~TLogSink() = default;
  virtual void Deliver(const TLogRecord& record) = 0;
  virtual int32_t Count() = 0;
  // Record number (0 = the oldest the sink holds); false when there is none.
  virtual bool Read(int32_t number, TLogRecord& record) = 0;
};

// The application's log events of the engine (OnServerLogEvent,
// OnServerLogCount, OnServerLogRecord), for a server inside a program.
class TEngineLogSink : public TLogSink {
 public:
  explicit TEngineLogSink(TDataEngine& engine) : engine_(engine) {}
  void Deliver(const TLogRecord& record) override;
  int32_t Count() override;
  bool Read(int32_t number, TLogRecord& record) override;

 private:
  TDataEngine& engine_;
};

// One text line per record on a stream (a file it opened, or one it was
// given, such as stderr), and the most recent records kept for the log
// queries.
class TTextLogSink : public TLogSink {
 public:
  static constexpr size_t kDefaultKeptRecords = 1000;

  // Writes to the stream, which the caller keeps open.
  explicit TTextLogSink(std::FILE* stream, size_t kept_records = kDefaultKeptRecords);
  // Appends to the file, created with mode 0600 when missing. An engine error
  // (VORLEK_OSEACCES and the like, naming the file) when it cannot be opened.
  static std::unique_ptr<TTextLogSink> OpenFile(std::string_view file_name,
                                                size_t kept_records = kDefaultKeptRecords);
  ~TTextLogSink() override;

  void Deliver(const TLogRecord& record) override;
  int32_t Count() override;
  bool Read(int32_t number, TLogRecord& record) override;

 private:
  TTextLogSink(std::FILE* stream, bool owns_stream, size_t kept_records);

  std::mutex mutex_;
  std::FILE* stream_;
  bool owns_stream_;
  size_t kept_records_;
  std::deque<TLogRecord> recent_;
};

// What a record says about the connection it concerns; all empty for the
// server's own events.
struct TLogDetails {
  uint32_t session_id = 0;
  uint32_t thread_id = 0;
  uint16_t request_code = 0;
  std::string_view user_name{};
  bool encrypted = false;
  std::string_view client_address{};
  int64_t client_version = 0;
};

// The local date-time of "now"; tests pass a fixed clock.
using TClock = std::function<TDateTime()>;

class TServerLog {
 public:
  explicit TServerLog(TLogSink& sink, TClock local_clock = CurrentLocalDateTime);
  // Delivers whatever is still queued.
  ~TServerLog();

  TServerLog(const TServerLog&) = delete;
  TServerLog& operator=(const TServerLog&) = delete;

  // Makes a record stamped with the clock's time, the server version and the
  // request's name, and delivers or queues it.
  void Log(TLogCategory category, TLogEventType event_type, std::string_view message,
           const TLogDetails& details = {});

  // The sink's answers, under the log lock. Record numbers the sink does not
  // hold give a cleared record.
  int32_t GetLogCount();
  TLogRecord GetLogRecord(int32_t number);

  // Delivers the queued records unless this thread is inside a deferred
  // scope, or a delivery is already under way (on this thread: a sink that
  // logs gets its records delivered after its own call returns).
  void Flush();

  TDateTime Now() const { return clock_(); }
  const TClock& Clock() const { return clock_; }

 private:
  friend class TDeferredLogScope;

  TLogSink& sink_;
  TClock clock_;
  std::mutex queue_mutex_;
  std::deque<TLogRecord> queue_;
  bool delivering_ = false;  // a thread is emptying the queue
  // Serialises delivery and queries: records reach the sink one at a time,
  // in queue order. Re-entrant, so a sink may query its own log.
  std::recursive_mutex log_lock_;
};

// Opened by a thread before it takes a server lock, ended after it released
// it: records the thread makes meanwhile are delivered when its last scope
// ends.
class TDeferredLogScope {
 public:
  explicit TDeferredLogScope(TServerLog& log);
  ~TDeferredLogScope();

  TDeferredLogScope(const TDeferredLogScope&) = delete;
  TDeferredLogScope& operator=(const TDeferredLogScope&) = delete;

 private:
  TServerLog& log_;
};

}  // namespace vorlek
