#pragma once
// The trace record of a remote session: one per connect, reconnect,
// disconnect, request sent and reply received, handed to the session's trace
// callback when tracing is on.
//
// Record (1567 bytes; integers little-endian; each text is a length byte and
// 255 bytes of room, the unused tail zero):
//
//   offset  size  field
//   ------  ----  -------------------------------------------------------
//        0     8  time stamp (date-time, now)
//        8     1  kind: 0 connect, 1 reconnect, 2 disconnect, 3 request,
//                 4 reply
//        9     4  elapsed milliseconds around the socket operation
//       13     1  RemoteEncryption
//       14     1  RemoteCompression
//       15   256  RemoteHost
//      271   256  RemoteAddress
//      527     4  RemotePort
//      531   256  RemoteService
//      787   256  RemoteUser
//     1043     2  request code (kind 3; else 0)
//     1045   256  request name, such as "REQUEST_OPENCURSOR" (kind 3)
//     1301     4  request frame size (kind 3; else 0)
//     1305     2  reply result code (kind 4; else 0)
//     1307   256  result code name, such as "VORLEK_KEYVIOL" (kind 4)
//     1563     4  reply frame size (kind 4; else 0)
#include <array>
#include <cstdint>
#include <string>

namespace vorlek {

inline constexpr uint32_t kTraceRecordSize = 1567;
inline constexpr uint32_t kTraceTimeOffset = 0;
inline constexpr uint32_t kTraceKindOffset = 8;
inline constexpr uint32_t kTraceElapsedOffset = 9;
inline constexpr uint32_t kTraceEncryptionOffset = 13;
inline constexpr uint32_t kTraceCompressionOffset = 14;
inline constexpr uint32_t kTraceHostOffset = 15;
inline constexpr uint32_t kTraceAddressOffset = 271;
inline constexpr uint32_t kTracePortOffset = 527;
inline constexpr uint32_t kTraceServiceOffset = 531;
inline constexpr uint32_t kTraceUserOffset = 787;
inline constexpr uint32_t kTraceRequestCodeOffset = 1043;
inline constexpr uint32_t kTraceRequestNameOffset = 1045;
inline constexpr uint32_t kTraceRequestSizeOffset = 1301;
inline constexpr uint32_t kTraceReplyCodeOffset = 1305;
inline constexpr uint32_t kTraceReplyNameOffset = 1307;
inline constexpr uint32_t kTraceReplySizeOffset = 1563;
inline constexpr uint32_t kTraceTextRoom = 256;

enum class TTraceKind : uint8_t { Connect = 0, Reconnect = 1, Disconnect = 2, Request = 3, Reply = 4 };

using TTraceRecordImage = std::array<uint8_t, kTraceRecordSize>;

struct TTraceRecord {
  double time = 0;
  TTraceKind kind = TTraceKind::Connect;
  uint32_t elapsed = 0;
  bool encryption = false;
  uint8_t compression = 0;
  std::string host;
  std::string address;
  uint32_t port = 0;
  std::string service;
  std::string user;
  uint16_t request_code = 0;
  std::string request_name;
  uint32_t request_size = 0;
  uint16_t reply_code = 0;
  std::string reply_name;
  uint32_t reply_size = 0;
};

TTraceRecordImage WriteTraceRecord(const TTraceRecord& record);
TTraceRecord ReadTraceRecord(const TTraceRecordImage& image);

}  // namespace vorlek
