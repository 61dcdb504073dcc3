// The image of a cursor position in remote replies.
#include "engine/cursor/cursor_position.h"

#include <cstring>

#include "engine/lib/field_types.h"

namespace vorlek {

void WriteCursorPosition(const TCursorPosition& position, uint8_t* image) {
  // Zeroing the whole image first leaves bytes 17 to 527 zero, as the layout requires, because
  // only the first 17 bytes are written below.
  std::memset(image, 0, kCursorPositionImageSize);
  // Unsigned fields go through int32 casts, which ReadCursorPosition reverses, so every value
  // survives the round trip: 3000000000 is written as -1294967296 and read back as 3000000000.
  WriteInt32Value(image + kPositionKeyNumberOffset, static_cast<int32_t>(position.key_number));
  WriteInt32Value(image + kPositionPageOffset, position.page);
  WriteInt32Value(image + kPositionEntryOffset, static_cast<int32_t>(position.entry));
  WriteInt32Value(image + kPositionRecordNumberOffset, static_cast<int32_t>(position.record_number));
  image[kPositionValidOffset] = position.valid ? 1 : 0;
}

TCursorPosition ReadCursorPosition(const uint8_t* image) {
  TCursorPosition position;
  position.key_number = static_cast<uint32_t>(ReadInt32Value(image + kPositionKeyNumberOffset));
  position.page = ReadInt32Value(image + kPositionPageOffset);
  position.entry = static_cast<uint32_t>(ReadInt32Value(image + kPositionEntryOffset));
  position.record_number = static_cast<uint32_t>(ReadInt32Value(image + kPositionRecordNumberOffset));
  // Any nonzero byte reads as valid, not only the 1 that WriteCursorPosition writes.
  position.valid = image[kPositionValidOffset] != 0;
  return position;
}

}  // namespace vorlek
