#pragma once
// The limits of a cursor and the statuses of its record reads, which every
// layer above the cursor compares against. The index numbers of the current
// index besides 0..30 (kTextIndexNumber, kNoIndexSelected, kNaturalOrder)
// are in cursor_index.h.
#include <cstddef>
#include <cstdint>

#include "engine/core/index_desc.h"

namespace vorlek {

// Table and display names are cut to this many characters.
inline constexpr size_t kMaxCursorTableNameLength = 60;
// The cursor keeps at most this many field descriptors.
inline constexpr uint32_t kMaxCursorFields = 1024;
// A bookmark in natural order: the physical record number.
inline constexpr uint32_t kNaturalOrderBookmarkSize = 4;
// A key buffer holds the longest key image of any index.
inline constexpr uint32_t kKeyBufferSize = kMaxIndexKeySize;  // 4106
// A set of bytes (space or include characters) as 32 bytes, bit b of byte
// b / 8 for byte value b.
inline constexpr uint32_t kCharSetImageSize = 32;
// Open BLOBs a cursor may hold at once.
inline constexpr uint32_t kMaxOpenBlobs = 128;

// Statuses of the record reads (0 = a record was returned).
using TReadStatus = uint16_t;
inline constexpr TReadStatus kReadOK = 0;
inline constexpr TReadStatus kReadBOF = 8705;
inline constexpr TReadStatus kReadEOF = 8706;
inline constexpr TReadStatus kReadRecordChanged = 8708;
inline constexpr TReadStatus kReadNoCurrentRecord = 8709;
inline constexpr TReadStatus kReadRecordNotFound = 8710;

}  // namespace vorlek
