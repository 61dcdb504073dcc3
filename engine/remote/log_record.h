#pragma once
// The server log record: one event of the database server (a listener
// started, a connection accepted, a login refused, a scheduled event run ...)
// as the application's log handlers and the administrators' GETLOGRECORD
// requests receive it.
//
// Image, 416 bytes, integers little-endian; a text is a length byte followed
// by its room, the unused tail zero:
//
//   offset  size  field
//   ------  ----  -------------------------------------------------------------
//        0     8  local date-time of the event (double, days since 1899-12-30)
//        8     1  category: 0 information, 1 warning, 2 error
//        9     1  event type (TLogEventType)
//       10   256  message, at most 255 characters
//      266     8  server version, fixed point with 4 decimals (42200 = 4.22)
//      274     8  client version, same form; 0 where there is no connection
//      282    61  client address, at most 60 characters
//      343     1  1 when the connection is encrypted
//      344    31  user name, at most 30 characters
//      375     2  request code being served
//      377    31  that request's name, at most 30 characters
//      408     4  connection thread id, 0 when none
//      412     4  session id, 0 when none
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/lib/date_utils.h"

namespace vorlek {

inline constexpr size_t kLogDateTimeOffset = 0;
inline constexpr size_t kLogCategoryOffset = 8;
inline constexpr size_t kLogEventTypeOffset = 9;
inline constexpr size_t kLogMessageOffset = 10;
inline constexpr size_t kLogMessageRoom = 255;
inline constexpr size_t kLogServerVersionOffset = 266;
inline constexpr size_t kLogClientVersionOffset = 274;
inline constexpr size_t kLogClientAddressOffset = 282;
inline constexpr size_t kLogClientAddressRoom = 60;
inline constexpr size_t kLogEncryptedOffset = 343;
inline constexpr size_t kLogUserNameOffset = 344;
inline constexpr size_t kLogUserNameRoom = 30;
inline constexpr size_t kLogRequestCodeOffset = 375;
inline constexpr size_t kLogRequestNameOffset = 377;
inline constexpr size_t kLogRequestNameRoom = 30;
inline constexpr size_t kLogThreadIdOffset = 408;
inline constexpr size_t kLogSessionIdOffset = 412;
static_assert(kLogSessionIdOffset + 4 == kLogRecordSize);

// The version every record carries as the server's: 4.22.
inline constexpr int64_t kLogRecordServerVersion = 42200;

enum class TLogCategory : uint8_t { Information = 0, Warning = 1, Error = 2 };

enum class TLogEventType : uint8_t {
  EngineError = 0,           // an engine error while serving a request
  ListenerStart = 1,
  ListenerStop = 2,
  ConnectionAccepted = 3,
  ReconnectionAccepted = 4,
  ConnectionClosed = 5,
  Login = 6,
  Logout = 7,
  DeadSessionRemoved = 8,
  SessionNotFound = 9,       // a re-connection whose session is gone
  AddressBlocked = 10,
  ConnectionRejected = 11,
  InvalidLogin = 12,
  LoginDenied = 13,
  ConfigurationFile = 14,
  ScheduledEvent = 15,
};

struct TLogRecord {
  TDateTime date_time = 0;
  TLogCategory category = TLogCategory::Information;
  TLogEventType event_type = TLogEventType::EngineError;
  std::string message;
  int64_t server_version = kLogRecordServerVersion;
  int64_t client_version = 0;
  std::string client_address;
  bool encrypted = false;
  std::string user_name;
  uint16_t request_code = 0;
  std::string request_name;
  uint32_t thread_id = 0;
  uint32_t session_id = 0;

  bool operator==(const TLogRecord&) const = default;
};

// The record of an all-zero image.
TLogRecord ClearedLogRecord();

// Texts longer than their room are cut.
void WriteLogRecord(const TLogRecord& record, TLogRecordImage& image);
// A length byte beyond its room (a damaged or foreign image) reads as the room.
TLogRecord ReadLogRecord(const TLogRecordImage& image);

// One line of text for a log file: local time, category, event type, message
// and the connection details that are set.
std::string FormatLogRecord(const TLogRecord& record);

}  // namespace vorlek
