#pragma once
// The 768-byte image of one field descriptor. The data file keeps one per
// field after its header (the n-th at 512 + 768 x (n - 1)); the same image
// crosses the remote wire. Integers little-endian; a short string is a length
// byte followed by its room, the unused tail zero.
//
//   offset  width  field
//   ------  -----  ------------------------------------------------------------
//        0      2  field number: 1..field count, the field's position
//        2     61  name: short string of up to 60 characters
//       63    101  description: short string of up to 100 characters
//      164      1  type: data type code, 0 is invalid
//      165      1  subtype
//      166      2  size: declared size (types 1, 9, 15 only; else 0)
//      168      1  scale: declared decimals (type 8 only; else 0)
//      169      2  stored size: bytes of the value in the record slot
//      171      1  stored scale: copy of the scale
//      172      2  slot offset: offset of the field's null byte in the record
//      174      1  required: 1 = NULL is refused
//      175      1  character case: 0 none, 1 lower, 2 upper
//      176    101  minimum: short string, value text (empty = none)
//      277    101  maximum: short string
//      378    101  default: short string
//      479      1  BLOB compression: zlib level 0..9
//      480      1  computed: 1 = no slot in the record
//      481      4  compiled expression: memory only, zero in every image
//      485      1  reserved, zero
//      486    101  origin: short string (query result columns)
//      587      2  source field number (query result columns)
//      589      2  position of the descriptor in the table
//      591    101  source table: short string (query result columns)
//      692     76  reserved, zero
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/lib/field_desc.h"

namespace vorlek {

inline constexpr uint32_t kFieldDescNumberOffset = 0;
inline constexpr uint32_t kFieldDescNameOffset = 2;
inline constexpr uint32_t kFieldDescDescriptionOffset = 63;
inline constexpr uint32_t kFieldDescTypeOffset = 164;
inline constexpr uint32_t kFieldDescSubtypeOffset = 165;
inline constexpr uint32_t kFieldDescSizeOffset = 166;
inline constexpr uint32_t kFieldDescScaleOffset = 168;
inline constexpr uint32_t kFieldDescStoredSizeOffset = 169;
inline constexpr uint32_t kFieldDescStoredScaleOffset = 171;
inline constexpr uint32_t kFieldDescSlotOffsetOffset = 172;
inline constexpr uint32_t kFieldDescRequiredOffset = 174;
inline constexpr uint32_t kFieldDescCharacterCaseOffset = 175;
inline constexpr uint32_t kFieldDescMinimumOffset = 176;
inline constexpr uint32_t kFieldDescMaximumOffset = 277;
inline constexpr uint32_t kFieldDescDefaultOffset = 378;
inline constexpr uint32_t kFieldDescBlobCompressionOffset = 479;
inline constexpr uint32_t kFieldDescComputedOffset = 480;
inline constexpr uint32_t kFieldDescCompiledExpressionOffset = 481;
inline constexpr uint32_t kFieldDescOriginOffset = 486;
inline constexpr uint32_t kFieldDescSourceFieldNumberOffset = 587;
inline constexpr uint32_t kFieldDescPositionOffset = 589;
inline constexpr uint32_t kFieldDescSourceTableOffset = 591;

// Reads kFieldDescSize bytes at image. Every image gives a descriptor: a
// length byte larger than its room reads the room only, so a damaged image
// can never reach beyond its own string. The compiled expression is memory
// only and comes back 0.
void ReadFieldDescImage(const uint8_t* image, TFieldDesc& desc);
// Writes kFieldDescSize bytes at image: strings cut to their room, the
// compiled expression and the reserved bytes zero.
void WriteFieldDescImage(const TFieldDesc& desc, uint8_t* image);

// Short strings of the table file images: a length byte and room bytes.
// The reader takes at most room characters whatever the length byte says.
std::string ReadShortString(const uint8_t* at, uint32_t room);
// Writes at most room characters and zero-fills the rest of the room.
void WriteShortString(uint8_t* at, uint32_t room, std::string_view text);

}  // namespace vorlek
