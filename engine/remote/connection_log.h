#pragma once
// Where a connection thread writes its log entries ("Connection accepted",
// "Invalid login", "Engine error [...]" ...) with the details of the
// connection. The server's persistent log implements TConnectionLog; the
// in-memory one keeps the entries for tests and for servers without a log.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

enum class TLogEntryKind : uint8_t { Information = 0, Warning = 1, Error = 2 };

// Texts of entries the server writes beside those of the requests: a
// connection the listener turned away before its first frame because its
// address (or the server) holds as many unfinished handshakes as allowed,
// and a connection closed because its client did not take a reply within
// the connection time-out.
inline constexpr std::string_view kUnfinishedHandshakesRefusal =
    "Connection rejected, too many unfinished connections";
inline constexpr std::string_view kAdminUnfinishedHandshakesRefusal =
    "Admin connection rejected, too many unfinished connections";
inline constexpr std::string_view kReplyNotTakenClosure = "Connection closed, the client did not take its reply";

// The connection an entry is about.
struct TConnectionDetails {
  uint32_t session = 0;
  uint64_t thread = 0;
  uint16_t request_code = 0;
  std::string user;
  bool encrypted = false;
  std::string address;
  int64_t client_version = 0;
  int64_t server_version = 0;
};

class TConnectionLog {
 public:
  virtual ~TConnectionLog() = default;
  // Called from any connection thread.
  virtual void Write(TLogEntryKind kind, std::string_view text, const TConnectionDetails& details) = 0;
};

class TMemoryConnectionLog final : public TConnectionLog {
 public:
  struct TEntry {
    TLogEntryKind kind;
    std::string text;
    TConnectionDetails details;
  };
  void Write(TLogEntryKind kind, std::string_view text, const TConnectionDetails& details) override {
    std::lock_guard guard(lock_);
    entries_.push_back({kind, std::string(text), details});
  }
  std::vector<TEntry> Entries() const {
    std::lock_guard guard(lock_);
    return entries_;
  }
  // The texts of the entries, in order.
  std::vector<std::string> Texts() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> texts;
    for (const auto& entry : entries_) texts.push_back(entry.text);
    return texts;
  }

 private:
  mutable std::mutex lock_;
  std::vector<TEntry> entries_;
};

}  // namespace vorlek
