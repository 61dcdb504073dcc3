#pragma once
// The connection threads' log entries as records of the server log: each
// known text carries its event type and category, whatever kind the thread
// gave it, so the log reads the same for every listener.
#include "engine/remote/connection_log.h"
#include "engine/remote/server_log.h"

namespace vorlek {

struct TLogTextClass {
  TLogCategory category;
  TLogEventType event_type;
};

// The class of a connection log text; engine errors ("Engine error [...]")
// and unknown texts keep the kind the thread gave them, as event type 0.
TLogTextClass ClassifyConnectionLogText(std::string_view text, TLogEntryKind kind);

class TServerConnectionLog final : public TConnectionLog {
 public:
  explicit TServerConnectionLog(TServerLog& log) : log_(log) {}
  void Write(TLogEntryKind kind, std::string_view text, const TConnectionDetails& details) override;

 private:
  TServerLog& log_;
};

}  // namespace vorlek
