/*
 * Turns a TFieldDesc into its fixed-size byte image and back, field by field at the offsets of the
 * layout. Integers go through ReadUInt16Value / WriteUInt16Value, text through the two
 * short-string helpers. The writer zeroes the whole image first, so the reserved bytes and the
 * compiled-expression slot come out zero without steps of their own. The reader clamps every
 * string to its room, so any image yields a descriptor.
 */
#include "engine/core/field_desc_image.h"

#include <algorithm>
#include <cstring>

#include "engine/lib/field_types.h"

namespace vorlek {

// The length byte is trusted only up to room: a length byte of 200 in a 60-character room reads 60
// characters and never reaches into the next field. The bytes after the length byte are copied as
// they stand, zero bytes included.
std::string ReadShortString(const uint8_t* at, uint32_t room) {
  const uint32_t length = std::min<uint32_t>(at[0], room);
  return std::string(reinterpret_cast<const char*>(at + 1), length);
}

// Longer text is cut: a 70-character name in a 60-character room stores length 60 and its first 60
// characters. The rest of the room is zeroed, so exactly room + 1 bytes are written whatever the
// buffer held before.
void WriteShortString(uint8_t* at, uint32_t room, std::string_view text) {
  const uint32_t length = static_cast<uint32_t>(std::min<size_t>(text.size(), room));
  at[0] = static_cast<uint8_t>(length);
  std::memcpy(at + 1, text.data(), length);
  std::memset(at + 1 + length, 0, room - length);
}

// required and computed read any nonzero byte as true, while the writer stores 1.
void ReadFieldDescImage(const uint8_t* image, TFieldDesc& desc) {
  desc.number = ReadUInt16Value(image + kFieldDescNumberOffset);
  desc.name = ReadShortString(image + kFieldDescNameOffset, kMaxFieldNameLength);
  desc.description = ReadShortString(image + kFieldDescDescriptionOffset, kMaxFieldDescriptionLength);
  desc.type = image[kFieldDescTypeOffset];
  desc.subtype = image[kFieldDescSubtypeOffset];
  desc.size = ReadUInt16Value(image + kFieldDescSizeOffset);
  desc.decimals = image[kFieldDescScaleOffset];
  desc.physical_size = ReadUInt16Value(image + kFieldDescStoredSizeOffset);
  desc.physical_decimals = image[kFieldDescStoredScaleOffset];
  desc.offset = ReadUInt16Value(image + kFieldDescSlotOffsetOffset);
  desc.required = image[kFieldDescRequiredOffset] != 0;
  desc.character_case = image[kFieldDescCharacterCaseOffset];
  desc.min_value = ReadShortString(image + kFieldDescMinimumOffset, kMaxFieldValueTextLength);
  desc.max_value = ReadShortString(image + kFieldDescMaximumOffset, kMaxFieldValueTextLength);
  desc.default_value = ReadShortString(image + kFieldDescDefaultOffset, kMaxFieldValueTextLength);
  desc.blob_compression = image[kFieldDescBlobCompressionOffset];
  desc.computed = image[kFieldDescComputedOffset] != 0;
  // The handle of a compiled expression means something only in the process
  // that made it; whatever an image carries there is not one of ours.
  desc.compiled_expression = 0;
  desc.origin = ReadShortString(image + kFieldDescOriginOffset, kMaxFieldOriginLength);
  desc.source_field_number = ReadUInt16Value(image + kFieldDescSourceFieldNumberOffset);
  desc.position = ReadUInt16Value(image + kFieldDescPositionOffset);
  desc.source_table = ReadShortString(image + kFieldDescSourceTableOffset, kMaxFieldSourceTableLength);
}

// The memset must come first: the writes below cover only the listed fields, and this fill is what
// leaves the reserved bytes and the compiled-expression slot zero.
void WriteFieldDescImage(const TFieldDesc& desc, uint8_t* image) {
  std::memset(image, 0, kFieldDescSize);
  WriteUInt16Value(image + kFieldDescNumberOffset, desc.number);
  WriteShortString(image + kFieldDescNameOffset, kMaxFieldNameLength, desc.name);
  WriteShortString(image + kFieldDescDescriptionOffset, kMaxFieldDescriptionLength, desc.description);
  image[kFieldDescTypeOffset] = desc.type;
  image[kFieldDescSubtypeOffset] = desc.subtype;
  WriteUInt16Value(image + kFieldDescSizeOffset, desc.size);
  image[kFieldDescScaleOffset] = desc.decimals;
  WriteUInt16Value(image + kFieldDescStoredSizeOffset, desc.physical_size);
  image[kFieldDescStoredScaleOffset] = desc.physical_decimals;
  WriteUInt16Value(image + kFieldDescSlotOffsetOffset, desc.offset);
  image[kFieldDescRequiredOffset] = desc.required ? 1 : 0;
  image[kFieldDescCharacterCaseOffset] = desc.character_case;
  WriteShortString(image + kFieldDescMinimumOffset, kMaxFieldValueTextLength, desc.min_value);
  WriteShortString(image + kFieldDescMaximumOffset, kMaxFieldValueTextLength, desc.max_value);
  WriteShortString(image + kFieldDescDefaultOffset, kMaxFieldValueTextLength, desc.default_value);
  image[kFieldDescBlobCompressionOffset] = desc.blob_compression;
  image[kFieldDescComputedOffset] = desc.computed ? 1 : 0;
  // kFieldDescCompiledExpressionOffset stays zero: memory only.
  WriteShortString(image + kFieldDescOriginOffset, kMaxFieldOriginLength, desc.origin);
  WriteUInt16Value(image + kFieldDescSourceFieldNumberOffset, desc.source_field_number);
  WriteUInt16Value(image + kFieldDescPositionOffset, desc.position);
  WriteShortString(image + kFieldDescSourceTableOffset, kMaxFieldSourceTableLength, desc.source_table);
}

}  // namespace vorlek
