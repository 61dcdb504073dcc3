/*
 * Decodes the old field descriptors, index header and BLOB header from byte images, choosing
 * offsets by version: versions 0..2 use the early layouts, 3..5 the late ones. Each reader takes
 * an image that is already unscrambled and returns a plain struct. The size helpers tell callers
 * how many bytes make one descriptor or header. OldFieldValueSize and OldBlobOffsetToBlock turn
 * old value widths and byte-offset BLOB links into what the current format needs.
 */
#include "engine/cursor/old_table_layout.h"

#include <algorithm>

#include "engine/core/field_desc_image.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

// Versions 0..2 share the early field descriptor and index header layouts.
bool IsEarly(uint8_t version) { return version <= 2; }

}  // namespace

uint32_t OldFieldDescSize(uint8_t version) {
  return IsEarly(version) ? kOldFieldDescSizeEarly : kOldFieldDescSizeLate;
}

TOldFieldDesc ReadOldFieldDesc(std::span<const uint8_t> image, uint8_t version) {
  const uint8_t* at = image.data();
  TOldFieldDesc desc;
  desc.number = ReadUInt16Value(at + kOldFieldNumberOffset);
  desc.name = ReadShortString(at + kOldFieldNameOffset, kOldNameRoom);
  desc.description = ReadShortString(at + kOldFieldDescriptionOffset, kOldShortTextRoom);
  desc.type = at[kOldFieldTypeOffset];
  desc.subtype = at[kOldFieldSubtypeOffset];
  desc.size = at[kOldFieldSizeOffset];
  desc.scale = at[kOldFieldScaleOffset];
  if (IsEarly(version)) {
    desc.slot_offset = ReadUInt16Value(at + kOldFieldEarlySlotOffset);
    desc.required = at[kOldFieldEarlyRequiredOffset] != 0;
    desc.min_value = ReadShortString(at + kOldFieldEarlyMinimumOffset, kOldShortTextRoom);
    desc.max_value = ReadShortString(at + kOldFieldEarlyMaximumOffset, kOldShortTextRoom);
    desc.default_value = ReadShortString(at + kOldFieldEarlyDefaultOffset, kOldShortTextRoom);
  } else {
    desc.slot_offset = ReadUInt16Value(at + kOldFieldLateSlotOffset);
    desc.required = at[kOldFieldLateRequiredOffset] != 0;
    // Version 3 had no character case; its byte is not to be trusted.
    desc.character_case = version >= 4 ? at[kOldFieldLateCharacterCaseOffset] : 0;
    desc.min_value = ReadShortString(at + kOldFieldLateMinimumOffset, kOldShortTextRoom);
    desc.max_value = ReadShortString(at + kOldFieldLateMaximumOffset, kOldShortTextRoom);
    desc.default_value = ReadShortString(at + kOldFieldLateDefaultOffset, kOldShortTextRoom);
  }
  return desc;
}

uint32_t OldFieldValueSize(uint8_t version, uint8_t type, uint32_t current_size) {
  // A version 5 BCD field falls through to current_size, as does a version 4 or 5 BLOB.
  if (type == kFieldTypeBcd && version <= 4) return kOldBcdSize;
  if (type == kFieldTypeBlob && version <= 3) return 4;
  return current_size;
}

uint32_t OldIndexHeaderSize(uint8_t version) {
  return IsEarly(version) ? kOldIndexHeaderSizeEarly : kOldIndexHeaderSizeLate;
}

uint32_t MaxOldSecondaryCount(uint8_t version) {
  // Versions 3..5 keep their full-text fields from 3891 on.
  const uint32_t end = IsEarly(version) ? kOldIndexHeaderSizeEarly : kOldTextKeyFieldCountOffset;
  const uint32_t size = IsEarly(version) ? kOldIndexDescSizeEarly : kOldIndexDescSizeLate;
  // The minus one leaves slot 0 for the primary. Early: (2560 - 14) / 76 = 33, so 32 secondaries;
  // late: (3891 - 14) / 120 = 32, so 31.
  return (end - kOldIndexDescsOffset) / size - 1;
}

TOldIndexHeader ReadOldIndexHeader(std::span<const uint8_t> header, uint8_t version) {
  const uint8_t* at = header.data();
  TOldIndexHeader result;
  result.change_counter = static_cast<uint32_t>(ReadInt32Value(at + kOldIndexChangeCounterOffset));
  result.secondary_count = at[kOldIndexSecondaryCountOffset];
  // The count is clamped so the loop stays inside the descriptor area; plus one for the primary
  // slot. A count of 40 on version 5 gives min(40, 31) + 1 = 32 slots.
  const uint32_t slots = std::min<uint32_t>(result.secondary_count, MaxOldSecondaryCount(version)) + 1;
  const bool early = IsEarly(version);
  const uint32_t desc_size = early ? kOldIndexDescSizeEarly : kOldIndexDescSizeLate;
  for (uint32_t slot = 0; slot < slots; ++slot) {
    // Slot 2 of a late header starts at 14 + 2 x 120 = 254.
    const uint8_t* desc_at = at + kOldIndexDescsOffset + slot * desc_size;
    TOldIndexDesc desc;
    desc.name = ReadShortString(desc_at + kOldIndexNameOffset, kOldNameRoom);
    if (early) {
      // The early key size is one byte at offset 31; the late one is a word at the same offset.
      desc.key_size = desc_at[kOldIndexKeySizeOffset];
      desc.descending = desc_at[kOldIndexEarlyDescendingOffset];
      desc.case_insensitive = desc_at[kOldIndexEarlyCaseInsensitiveOffset];
      desc.unique = desc_at[kOldIndexEarlyUniqueOffset];
      desc.key_field_count = desc_at[kOldIndexEarlyFieldCountOffset];
    } else {
      desc.key_size = ReadUInt16Value(desc_at + kOldIndexKeySizeOffset);
      desc.descending = desc_at[kOldIndexLateDescendingOffset];
      desc.case_insensitive = desc_at[kOldIndexLateCaseInsensitiveOffset];
      desc.unique = desc_at[kOldIndexLateUniqueOffset];
      desc.key_compression = desc_at[kOldIndexLateCompressionOffset];
      desc.key_field_count = desc_at[kOldIndexLateFieldCountOffset];
    }
    const uint32_t fields_offset = early ? kOldIndexEarlyFieldsOffset : kOldIndexLateFieldsOffset;
    // All 16 key field words are read, whatever key_field_count says.
    for (uint32_t i = 0; i < kOldIndexKeyFieldCount; ++i)
      desc.key_fields[i] = ReadUInt16Value(desc_at + fields_offset + 2 * i);
    result.indexes.push_back(std::move(desc));
  }
  // Early headers have no default-primary byte (3978 lies past their 2560 bytes), so it stays
  // false.
  if (!early) result.default_primary = at[kOldDefaultPrimaryOffset] != 0;
  // Only version 5 has full-text fields; versions 3 and 4 leave them zero.
  if (version == 5) {
    result.text_key_field_count = at[kOldTextKeyFieldCountOffset];
    for (uint32_t i = 0; i < kOldIndexKeyFieldCount; ++i)
      result.text_key_fields[i] = ReadUInt16Value(at + kOldTextKeyFieldsOffset + 2 * i);
    result.text_params_page = ReadInt32Value(at + kOldTextParamsPageOffset);
  }
  return result;
}

TOldBlobHeader ReadOldBlobHeader(std::span<const uint8_t, kOldBlobHeaderSize> header) {
  TOldBlobHeader result;
  result.change_counter = static_cast<uint32_t>(ReadInt32Value(header.data() + kOldBlobChangeCounterOffset));
  result.free_head = ReadInt32Value(header.data() + kOldBlobFreeHeadOffset);
  result.next_block = ReadInt32Value(header.data() + kOldBlobNextBlockOffset);
  return result;
}

int64_t OldBlobOffsetToBlock(int64_t offset, uint32_t block_size) {
  // Offset 0 means no block and maps to block 0.
  if (offset == 0) return 0;
  if (block_size == 0 || offset < int64_t{kOldBlobHeaderSize}) return -1;
  const int64_t from_first = offset - int64_t{kOldBlobHeaderSize};
  if (from_first % block_size != 0) return -1;
  // With block size 1024, offset 512 gives block 1 and offset 1536 gives block 2; offset 1000
  // leaves 488, not a multiple of 1024, so the result is -1.
  return from_first / block_size + 1;
}

}  // namespace vorlek
