/*
 * Reads and writes the hash in the record header, builds the descriptors of the two system fields,
 * lays out field slots, and hashes and clears records. Each non-computed field gets a slot of one
 * null byte plus its stored size, placed in field order after the 25-byte header. The record size
 * is then rounded up to 8. Hashing digests bytes 25 to the record's end; when a non-computed BLOB
 * field exists, it digests a zeroed copy that holds only the other slots.
 */
#include "engine/core/record_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/lib/field_types.h"

namespace vorlek {

TMD5Digest GetRecordHash(const uint8_t* record) {
  TMD5Digest hash;
  std::memcpy(hash.data(), record + kRecordHashOffset, hash.size());
  return hash;
}

void SetRecordHash(uint8_t* record, const TMD5Digest& hash) {
  std::memcpy(record + kRecordHashOffset, hash.data(), hash.size());
}

namespace {

TFieldDesc MakeSystemFieldDesc(uint16_t number, const char* name, TFieldType type, TFieldSubtype subtype,
                               uint16_t size, uint16_t stored_size, uint16_t offset) {
  TFieldDesc desc;
  desc.number = number;
  desc.name = name;
  desc.type = type;
  desc.subtype = subtype;
  desc.size = size;
  desc.physical_size = stored_size;
  desc.offset = offset;
  return desc;
}

}  // namespace

const TFieldDesc& RecordIDFieldDesc() {
  // Built once on first call; size 0 with a stored width of kIntegerValueSize at offset 5.
  static const TFieldDesc desc = MakeSystemFieldDesc(kRecordIDFieldNumber, "RecordID", kFieldTypeInteger,
                                                     kFieldSubtypeNone, 0, kIntegerValueSize, kRecordIDOffset);
  return desc;
}

const TFieldDesc& RecordHashFieldDesc() {
  static const TFieldDesc desc =
      MakeSystemFieldDesc(kRecordHashFieldNumber, "RecordHash", kFieldTypeBytes, kRecordHashSubtype,
                          kMD5DigestSize, kMD5DigestSize, kRecordHashOffset);
  return desc;
}

// Example: a stored size of 4 gives a slot of 5 bytes.
uint32_t FieldSlotSize(const TFieldDesc& desc) { return desc.computed ? 0 : uint32_t{desc.physical_size} + 1; }

uint32_t RoundUpRecordSize(uint32_t n) {
  // Example: 29 becomes (29 + 7) / 8 * 8 = 32.
  return (n + kRecordSizeUnit - 1) / kRecordSizeUnit * kRecordSizeUnit;
}

uint32_t RecordSizeFor(std::span<const TFieldDesc> fields) {
  // At most 1024 fields of at most 65536 bytes each: no 32-bit overflow.
  uint64_t end = kRecordHeaderSize;
  for (const TFieldDesc& desc : fields) end += FieldSlotSize(desc);
  // The clamp keeps the rounding from wrapping past UINT32_MAX. Example: stored sizes 4 and 10
  // give 25 + 5 + 11 = 41, rounded to 48.
  return RoundUpRecordSize(static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX - kRecordSizeUnit)));
}

uint32_t LayoutFieldSlots(std::span<TFieldDesc> fields) {
  uint32_t offset = kRecordHeaderSize;
  for (TFieldDesc& desc : fields) {
    if (desc.computed) continue;
    // Offsets past 65535 are clamped rather than wrapped; the oversized record size returned is
    // what the caller refuses.
    desc.offset = static_cast<uint16_t>(std::min<uint32_t>(offset, UINT16_MAX));
    offset += FieldSlotSize(desc);
  }
  return RecordSizeFor(fields);
}

bool FieldSlotInside(const TFieldDesc& desc, uint32_t record_size) {
  if (desc.computed) return true;
  // Widened to 32 bits so that offset plus slot size cannot wrap at 65535.
  return desc.offset >= kRecordHeaderSize && uint32_t{desc.offset} + FieldSlotSize(desc) <= record_size;
}

TMD5Digest ComputeRecordHash(const uint8_t* record, uint32_t record_size, std::span<const TFieldDesc> fields) {
  // A record no larger than its header has no hashed bytes, so it gets the digest of an empty
  // buffer.
  if (record_size <= kRecordHeaderSize) return MD5DigestBuffer(record, 0);
  const bool has_blob_fields = std::any_of(fields.begin(), fields.end(), [](const TFieldDesc& desc) {
    return desc.type == kFieldTypeBlob && !desc.computed;
  });
  if (!has_blob_fields) return MD5DigestBuffer(record + kRecordHeaderSize, record_size - kRecordHeaderSize);

  // Zero-filled, so BLOB slots, padding and gaps between slots all hash as zero.
  std::vector<uint8_t> scratch(record_size, 0);
  for (const TFieldDesc& desc : fields) {
    if (desc.computed || desc.type == kFieldTypeBlob) continue;
    // Clipped to the header's end and the record's end, so a slot lying partly outside copies only
    // its inside part.
    const uint32_t start = std::max<uint32_t>(desc.offset, kRecordHeaderSize);
    const uint32_t end = std::min<uint32_t>(uint32_t{desc.offset} + FieldSlotSize(desc), record_size);
    if (start < end) std::memcpy(scratch.data() + start, record + start, end - start);
  }
  return MD5DigestBuffer(scratch.data() + kRecordHeaderSize, record_size - kRecordHeaderSize);
}

void SetRecordHashes(uint8_t* records, size_t count, uint32_t record_size, std::span<const TFieldDesc> fields) {
  const bool has_blob_fields = std::any_of(fields.begin(), fields.end(), [](const TFieldDesc& desc) {
    return desc.type == kFieldTypeBlob && !desc.computed;
  });
  // Records with BLOB fields each need their own scratch copy, so they are hashed one at a time.
  if (has_blob_fields || record_size <= kRecordHeaderSize) {
    for (size_t i = 0; i < count; ++i) {
      uint8_t* record = records + i * record_size;
      SetRecordHash(record, ComputeRecordHash(record, record_size, fields));
    }
    return;
  }
  // The hashed bytes of every record have one length: digested together.
  std::vector<TMD5Digest> digests(count);
  // One batch call digests count records: each digest starts record_size bytes after the previous
  // one and covers record_size - 25 bytes.
  MD5DigestEach(records + kRecordHeaderSize, record_size, record_size - kRecordHeaderSize, count, digests.data());
  for (size_t i = 0; i < count; ++i) SetRecordHash(records + i * record_size, digests[i]);
}

void DropBlobReferences(uint8_t* record, uint32_t record_size, std::span<const TFieldDesc> fields) {
  for (const TFieldDesc& desc : fields) {
    if (desc.computed || desc.type != kFieldTypeBlob || !FieldSlotInside(desc, record_size)) continue;
    // A slot too short to hold the null byte and the 4-byte first-block word is left alone.
    if (FieldSlotSize(desc) < kBlobSlotFirstBlockOffset + 4) continue;
    record[desc.offset] = kFieldSlotNull;
    std::memset(record + desc.offset + kBlobSlotFirstBlockOffset, 0, 4);
  }
}

}  // namespace vorlek
