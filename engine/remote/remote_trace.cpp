// The trace record's one writer and one reader.
#include "engine/remote/remote_trace.h"

#include <algorithm>
#include <cstring>

#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

// Stores a text as one length byte followed by its bytes; a text longer than kTraceTextRoom - 1
// bytes is cut so the length byte and the kept bytes fit in the room, and the cut tail is not
// recoverable on reading.
void WriteShortText(uint8_t* room, const std::string& text) {
  const size_t length = std::min<size_t>(text.size(), kTraceTextRoom - 1);
  room[0] = static_cast<uint8_t>(length);
  std::memcpy(room + 1, text.data(), length);
}

// Takes exactly as many bytes as the leading length byte names; whatever follows them in the room
// is ignored.
std::string ReadShortText(const uint8_t* room) { return std::string(reinterpret_cast<const char*>(room + 1), room[0]); }

}  // namespace

TTraceRecordImage WriteTraceRecord(const TTraceRecord& record) {
  // Value-initialised, so the room left after each short text and any byte not written below stays
  // zero, and equal records give equal images.
  TTraceRecordImage image{};
  uint8_t* bytes = image.data();
  WriteDoubleValue(bytes + kTraceTimeOffset, record.time);
  bytes[kTraceKindOffset] = static_cast<uint8_t>(record.kind);
  // Unsigned counts go through an int32 cast, and ReadTraceRecord casts them back, so the bits
  // survive: an elapsed of 4000000000 is stored as a negative int32 and read back as 4000000000.
  WriteInt32Value(bytes + kTraceElapsedOffset, static_cast<int32_t>(record.elapsed));
  bytes[kTraceEncryptionOffset] = record.encryption ? 1 : 0;
  bytes[kTraceCompressionOffset] = record.compression;
  WriteShortText(bytes + kTraceHostOffset, record.host);
  WriteShortText(bytes + kTraceAddressOffset, record.address);
  WriteInt32Value(bytes + kTracePortOffset, static_cast<int32_t>(record.port));
  WriteShortText(bytes + kTraceServiceOffset, record.service);
  WriteShortText(bytes + kTraceUserOffset, record.user);
  WriteUInt16Value(bytes + kTraceRequestCodeOffset, record.request_code);
  WriteShortText(bytes + kTraceRequestNameOffset, record.request_name);
  WriteInt32Value(bytes + kTraceRequestSizeOffset, static_cast<int32_t>(record.request_size));
  WriteUInt16Value(bytes + kTraceReplyCodeOffset, record.reply_code);
  WriteShortText(bytes + kTraceReplyNameOffset, record.reply_name);
  WriteInt32Value(bytes + kTraceReplySizeOffset, static_cast<int32_t>(record.reply_size));
  return image;
}

// Mirrors WriteTraceRecord field for field at the same offsets, so any layout change must be made
// in both; the texts come back as the possibly shortened forms that were written.
TTraceRecord ReadTraceRecord(const TTraceRecordImage& image) {
  const uint8_t* bytes = image.data();
  TTraceRecord record;
  record.time = ReadDoubleValue(bytes + kTraceTimeOffset);
  record.kind = static_cast<TTraceKind>(bytes[kTraceKindOffset]);
  record.elapsed = static_cast<uint32_t>(ReadInt32Value(bytes + kTraceElapsedOffset));
  record.encryption = bytes[kTraceEncryptionOffset] != 0;
  record.compression = bytes[kTraceCompressionOffset];
  record.host = ReadShortText(bytes + kTraceHostOffset);
  record.address = ReadShortText(bytes + kTraceAddressOffset);
  record.port = static_cast<uint32_t>(ReadInt32Value(bytes + kTracePortOffset));
  record.service = ReadShortText(bytes + kTraceServiceOffset);
  record.user = ReadShortText(bytes + kTraceUserOffset);
  record.request_code = ReadUInt16Value(bytes + kTraceRequestCodeOffset);
  record.request_name = ReadShortText(bytes + kTraceRequestNameOffset);
  record.request_size = static_cast<uint32_t>(ReadInt32Value(bytes + kTraceRequestSizeOffset));
  record.reply_code = ReadUInt16Value(bytes + kTraceReplyCodeOffset);
  record.reply_name = ReadShortText(bytes + kTraceReplyNameOffset);
  record.reply_size = static_cast<uint32_t>(ReadInt32Value(bytes + kTraceReplySizeOffset));
  return record;
}

}  // namespace vorlek
