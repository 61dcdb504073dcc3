#pragma once
// One position of a cursor. A cursor keeps two: the index position (where it
// stands in the current index) and the record position (the record it
// shows); BOF and EOF stand beside them in the cursor. A remote reply carries
// both as images, which the client's cursor takes over as its own.
#include <cstdint>

namespace vorlek {

// Image in remote replies, 528 bytes (integers little-endian):
//
//   offset  width  field
//   ------  -----  ------------------------------------------------------------
//        0      4  key number: sequence number of the current key, 0 = none
//        4      4  page: leaf page of the current key, signed, 0 = none
//        8      4  entry: entry of that key within the page, 1-based
//       12      4  record number: physical number of the current record
//       16      1  valid: page and entry still describe the key
//   17..527        zero
struct TCursorPosition {
  uint32_t key_number = 0;
  int32_t page = 0;
  uint32_t entry = 0;
  uint32_t record_number = 0;
  bool valid = false;

  void Clear() { *this = TCursorPosition{}; }
  bool operator==(const TCursorPosition&) const = default;
};

// A position block as a remote reply carries it.
inline constexpr uint32_t kCursorPositionImageSize = 528;
inline constexpr uint32_t kPositionKeyNumberOffset = 0;
inline constexpr uint32_t kPositionPageOffset = 4;
inline constexpr uint32_t kPositionEntryOffset = 8;
inline constexpr uint32_t kPositionRecordNumberOffset = 12;
inline constexpr uint32_t kPositionValidOffset = 16;

// kCursorPositionImageSize bytes at image.
void WriteCursorPosition(const TCursorPosition& position, uint8_t* image);
TCursorPosition ReadCursorPosition(const uint8_t* image);

}  // namespace vorlek
