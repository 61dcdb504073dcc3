/*
 * Collects server log records into a queue kept by each log and hands them one at a time to a
 * sink: the engine's callbacks (TEngineLogSink) or a text stream that also keeps a ring of recent
 * records (TTextLogSink). Log stamps and trims a record, queues it, then flushes, unless the
 * thread is inside a TDeferredLogScope; in that case the log is remembered for the thread and
 * flushed when the outermost scope ends. Flush lets one thread at a time drain the queue while
 * holding log_lock_, which also keeps the Count and Read readers out while a delivery runs. The
 * thread-local state stops a sink that logs from starting a second, nested delivery of the same
 * log.
 */
#include "engine/remote/server_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "engine/lib/engine_error.h"
#include "engine/lib/last_error.h"

namespace vorlek {

namespace {

// Deferred scopes this thread is inside, and the logs it queued records in
// meanwhile.
thread_local int t_deferral_depth = 0;
// Log checks this list before adding, so each log appears at most once, and ~TServerLog takes a
// dying log out of it.
thread_local std::vector<TServerLog*> t_pending_logs;
// The log this thread is delivering for, so a sink that logs does not start
// a second, nested delivery.
thread_local const TServerLog* t_delivering = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Sinks
// ---------------------------------------------------------------------------

void TEngineLogSink::Deliver(const TLogRecord& record) {
  TLogRecordImage image{};
  // The record is turned into the fixed image that the engine callback takes.
  WriteLogRecord(record, image);
  engine_.DoServerLogEvent(image);
}

int32_t TEngineLogSink::Count() { return engine_.DoServerLogCount(); }

bool TEngineLogSink::Read(int32_t number, TLogRecord& record) {
  TLogRecordImage image{};
  engine_.DoServerLogRecord(number, image);
  record = ReadLogRecord(image);
  // Success is always reported; the value-initialised image, as the engine leaves it, becomes the
  // record.
  return true;
}

TTextLogSink::TTextLogSink(std::FILE* stream, size_t kept_records) : TTextLogSink(stream, false, kept_records) {}

TTextLogSink::TTextLogSink(std::FILE* stream, bool owns_stream, size_t kept_records)
    : stream_(stream), owns_stream_(owns_stream), kept_records_(kept_records) {}

std::unique_ptr<TTextLogSink> TTextLogSink::OpenFile(std::string_view file_name, size_t kept_records) {
  const std::string name(file_name);
  // A new file is created with mode 0600 (owner read and write), and O_CLOEXEC keeps the
  // descriptor out of child processes.
  const int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::FILE* stream = fd < 0 ? nullptr : fdopen(fd, "a");
  if (stream == nullptr) {
    // errno is saved before close, which could change it; the engine then raises an error naming
    // the file.
    SaveErrno();
    if (fd >= 0) close(fd);
    const TErrorCode code = Engine().SaveOSError();
    Engine().RaiseError(code, {.table = file_name});
  }
  return std::unique_ptr<TTextLogSink>(new TTextLogSink(stream, true, kept_records));
}

TTextLogSink::~TTextLogSink() {
  // Only streams opened by OpenFile are closed; a stream the caller passed in stays the caller's.
  if (owns_stream_) std::fclose(stream_);
}

void TTextLogSink::Deliver(const TLogRecord& record) {
  const std::string line = FormatLogRecord(record) + "\n";
  std::lock_guard guard(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
  if (kept_records_ == 0) return;
  // With kept_records 3, a fourth record drops the first, so Read numbers 0..2 always run from
  // oldest to newest.
  if (recent_.size() == kept_records_) recent_.pop_front();
  recent_.push_back(record);
}

int32_t TTextLogSink::Count() {
  std::lock_guard guard(mutex_);
  return static_cast<int32_t>(recent_.size());
}

bool TTextLogSink::Read(int32_t number, TLogRecord& record) {
  std::lock_guard guard(mutex_);
  if (number < 0 || static_cast<size_t>(number) >= recent_.size()) return false;
  record = recent_[static_cast<size_t>(number)];
  return true;
}

// ---------------------------------------------------------------------------
// The log
// ---------------------------------------------------------------------------

TServerLog::TServerLog(TLogSink& sink, TClock local_clock) : sink_(sink), clock_(std::move(local_clock)) {}

TServerLog::~TServerLog() {
  const int depth = t_deferral_depth;
  // The depth is zeroed so that Flush delivers what is queued before the log goes away. It is then
  // restored for any scope around this one, and erasing this log keeps that scope from flushing a
  // destroyed log.
  t_deferral_depth = 0;
  Flush();
  t_deferral_depth = depth;
  std::erase(t_pending_logs, this);
}

void TServerLog::Log(TLogCategory category, TLogEventType event_type, std::string_view message,
                     const TLogDetails& details) {
  TLogRecord record;
  record.date_time = clock_();
  record.category = category;
  record.event_type = event_type;
  // Each text is cut to the room its field has in a record, and request_name is filled only for a
  // non-zero request code.
  record.message = std::string(message.substr(0, kLogMessageRoom));
  record.client_version = details.client_version;
  record.client_address = std::string(details.client_address.substr(0, kLogClientAddressRoom));
  record.encrypted = details.encrypted;
  record.user_name = std::string(details.user_name.substr(0, kLogUserNameRoom));
  record.request_code = details.request_code;
  if (details.request_code != 0)
    record.request_name = RequestCodeToName(details.request_code).substr(0, kLogRequestNameRoom);
  record.thread_id = details.thread_id;
  record.session_id = details.session_id;
  {
    std::lock_guard guard(queue_mutex_);
    queue_.push_back(std::move(record));
  }
  // Inside a deferred scope the record only waits in the queue; the outermost scope's end flushes
  // this log.
  if (t_deferral_depth > 0) {
    if (std::find(t_pending_logs.begin(), t_pending_logs.end(), this) == t_pending_logs.end())
      t_pending_logs.push_back(this);
    return;
  }
  Flush();
}

void TServerLog::Flush() {
  // When a sink logs to the log it is being fed by, the new record only queues; the running loop
  // delivers it, because it keeps going until the queue is empty.
  if (t_deferral_depth > 0 || t_delivering == this) return;
  {
    // One thread delivers at a time; a thread that finds another one at it
    // leaves its records to that one, which empties the queue before it
    // stops. Waiting for it instead could deadlock: its sink may be waiting
    // for this thread.
    std::lock_guard guard(queue_mutex_);
    if (delivering_ || queue_.empty()) return;
    // delivering_ is set and cleared under queue_mutex_, together with the emptiness check. A
    // record pushed by a thread that saw the flag set is therefore either found by the delivering
    // loop or arrives after the flag was cleared, and its own thread delivers it.
    delivering_ = true;
  }
  std::lock_guard log_guard(log_lock_);
  // The previous value is kept so that a sink logging to a different log can deliver it, with the
  // outer delivery restored afterwards.
  const TServerLog* outer = t_delivering;
  t_delivering = this;
  for (;;) {
    TLogRecord record;
    {
      std::lock_guard guard(queue_mutex_);
      if (queue_.empty()) {
        delivering_ = false;
        break;
      }
      record = std::move(queue_.front());
      queue_.pop_front();
    }
    // A failing sink loses its record, never the server's work.
    try {
      sink_.Deliver(record);
    } catch (...) {
    }
  }
  t_delivering = outer;
}

int32_t TServerLog::GetLogCount() {
  std::lock_guard log_guard(log_lock_);
  return sink_.Count();
}

TLogRecord TServerLog::GetLogRecord(int32_t number) {
  std::lock_guard log_guard(log_lock_);
  TLogRecord record;
  // An out-of-range number gives a cleared record rather than an error.
  if (!sink_.Read(number, record)) return ClearedLogRecord();
  return record;
}

TDeferredLogScope::TDeferredLogScope(TServerLog& log) : log_(log) { ++t_deferral_depth; }

TDeferredLogScope::~TDeferredLogScope() {
  // Only the outermost scope flushes. The thread's list is swapped out first, so a log that queues
  // again while flushing starts a fresh list.
  if (--t_deferral_depth > 0) return;
  std::vector<TServerLog*> pending;
  pending.swap(t_pending_logs);
  for (TServerLog* log : pending) {
    if (log != &log_) log->Flush();
  }
  // The scope's own log is flushed last, after every other log it deferred.
  log_.Flush();
}

}  // namespace vorlek
