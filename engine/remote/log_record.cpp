/*
 * Converts a server log record to and from its fixed image and to one line of log-file text.
 * WriteLogRecord zeroes the image and puts each field at its offset from the header, cutting every
 * text to its room behind a length byte. ReadLogRecord reads the same offsets back and caps each
 * length byte at its room. FormatLogRecord builds the line: time stamp, category, event type, then
 * the escaped message and only the connection details that are set.
 */
#include "engine/remote/log_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

// Clears the length byte and the whole room, so a short text leaves a zero tail: "abc" in the
// 30-byte user-name room gives 3, 'a', 'b', 'c' and 27 zero bytes. Every room is at most 255, so
// the length always fits its byte.
void WriteText(uint8_t* at, size_t room, std::string_view text) {
  const size_t length = std::min(text.size(), room);
  std::memset(at, 0, room + 1);
  at[0] = static_cast<uint8_t>(length);
  std::memcpy(at + 1, text.data(), length);
}

std::string ReadText(const uint8_t* at, size_t room) {
  // A length byte past the room reads as the room: 200 in the 30-byte user-name room yields 30
  // characters.
  const size_t length = std::min<size_t>(at[0], room);
  return std::string(reinterpret_cast<const char*>(at + 1), length);
}

const char* CategoryText(TLogCategory category) {
  switch (category) {
    case TLogCategory::Information: return "information";
    case TLogCategory::Warning: return "warning";
    case TLogCategory::Error: return "error";
  }
  // Reached by a category byte outside the three values, such as one ReadLogRecord took from a
  // damaged image.
  return "unknown";
}

}  // namespace

TLogRecord ClearedLogRecord() {
  TLogRecord record;
  // The default record carries version 42200, but an all-zero image reads as version 0; with this
  // the result equals ReadLogRecord of a zeroed image, since every other default is zero or empty.
  record.server_version = 0;
  return record;
}

void WriteLogRecord(const TLogRecord& record, TLogRecordImage& image) {
  image.fill(0);
  uint8_t* base = image.data();
  WriteDoubleValue(base + kLogDateTimeOffset, record.date_time);
  base[kLogCategoryOffset] = static_cast<uint8_t>(record.category);
  base[kLogEventTypeOffset] = static_cast<uint8_t>(record.event_type);
  WriteText(base + kLogMessageOffset, kLogMessageRoom, record.message);
  WriteInt64Value(base + kLogServerVersionOffset, record.server_version);
  WriteInt64Value(base + kLogClientVersionOffset, record.client_version);
  WriteText(base + kLogClientAddressOffset, kLogClientAddressRoom, record.client_address);
  base[kLogEncryptedOffset] = record.encrypted ? 1 : 0;
  WriteText(base + kLogUserNameOffset, kLogUserNameRoom, record.user_name);
  WriteUInt16Value(base + kLogRequestCodeOffset, record.request_code);
  WriteText(base + kLogRequestNameOffset, kLogRequestNameRoom, record.request_name);
  // The unsigned ids go through the signed 4-byte field bit for bit, and ReadLogRecord casts them
  // back, so ids of 2^31 and above come back unchanged.
  WriteInt32Value(base + kLogThreadIdOffset, static_cast<int32_t>(record.thread_id));
  WriteInt32Value(base + kLogSessionIdOffset, static_cast<int32_t>(record.session_id));
}

TLogRecord ReadLogRecord(const TLogRecordImage& image) {
  const uint8_t* base = image.data();
  TLogRecord record;
  record.date_time = ReadDoubleValue(base + kLogDateTimeOffset);
  record.category = static_cast<TLogCategory>(base[kLogCategoryOffset]);
  record.event_type = static_cast<TLogEventType>(base[kLogEventTypeOffset]);
  record.message = ReadText(base + kLogMessageOffset, kLogMessageRoom);
  record.server_version = ReadInt64Value(base + kLogServerVersionOffset);
  record.client_version = ReadInt64Value(base + kLogClientVersionOffset);
  record.client_address = ReadText(base + kLogClientAddressOffset, kLogClientAddressRoom);
  record.encrypted = base[kLogEncryptedOffset] != 0;
  record.user_name = ReadText(base + kLogUserNameOffset, kLogUserNameRoom);
  record.request_code = ReadUInt16Value(base + kLogRequestCodeOffset);
  record.request_name = ReadText(base + kLogRequestNameOffset, kLogRequestNameRoom);
  record.thread_id = static_cast<uint32_t>(ReadInt32Value(base + kLogThreadIdOffset));
  record.session_id = static_cast<uint32_t>(ReadInt32Value(base + kLogSessionIdOffset));
  return record;
}

namespace {

// A text of the record as it goes into the line: control bytes (a line
// break above all) are written as escapes, "\n", "\r", "\t" or "\xHH", so
// that a name or a message a client chose cannot end the entry and start a
// made-up one. Other bytes stay as they are.
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII and all bytes of 0x80 and above are copied as they are; only bytes below
    // 0x20 and 0x7F get escaped.
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char escape[5];
        // Five chars hold a backslash, 'x', two hex digits and the terminator; byte 0x1B becomes
        // "\x1B".
        std::snprintf(escape, sizeof escape, "\\x%02X", byte);
        out += escape;
      }
    }
  }
  return out;
}

}  // namespace

// One entry, one line: it starts with the time stamp and holds no line
// break.
std::string FormatLogRecord(const TLogRecord& record) {
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(record.date_time, year, month, day);
  DecodeTime(record.date_time, hour, minute, second, msec);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, day, hour, minute,
                second, msec);
  std::string line = stamp;
  line += ' ';
  line += CategoryText(record.category);
  // The event type appears as its number, e.g. "[3]" for a connection accepted.
  line += " [" + std::to_string(static_cast<unsigned>(record.event_type)) + "] ";
  line += Escaped(record.message);
  // Zero ids and empty texts are left out of the line. The request is shown by its escaped name,
  // and only while its code is non-zero.
  if (record.session_id != 0) line += " session=" + std::to_string(record.session_id);
  if (record.thread_id != 0) line += " thread=" + std::to_string(record.thread_id);
  if (!record.user_name.empty()) line += " user=" + Escaped(record.user_name);
  if (!record.client_address.empty()) line += " address=" + Escaped(record.client_address);
  if (record.encrypted) line += " encrypted";
  if (record.request_code != 0) line += " request=" + Escaped(record.request_name);
  return line;
}

}  // namespace vorlek
