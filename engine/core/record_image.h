#pragma once
// The record image: what a record slot of the data file holds and what the
// cursor's record buffers hold. Its size is the table's record size, a
// multiple of 8 of at most 65534 bytes. Integers little-endian.
//
//   offset  width  field
//   ------  -----  ------------------------------------------------------------
//        0      1  status: 3 = record in use, 1 = free slot on the free list
//        1      4  link, signed: a free slot's next free slot (0 ends the
//                  list); a record in use holds its own physical number
//        5      4  RecordID, signed: the record's logical identity
//        9     16  RecordHash: MD5 of bytes 25..size - 1 (BLOB slots as zero)
//       25    ...  field slots, one per non-computed field in field order at
//                  the descriptor's slot offset: a null byte (0 = NULL,
//                  1 = value) and then stored-size bytes of the value image
//                  (a BLOB field holds its 8-byte BLOB reference)
//      ...    ...  zero padding up to the record size
//
// Only free slots' links form the free list; a slot whose status is not 1 is
// live, whatever its link holds.
#include <cstdint>
#include <span>

#include "engine/lib/field_desc.h"
#include "engine/lib/md5.h"

namespace vorlek {

inline constexpr uint32_t kRecordStatusOffset = 0;
inline constexpr uint32_t kRecordLinkOffset = 1;
inline constexpr uint32_t kRecordIDOffset = 5;
inline constexpr uint32_t kRecordHashOffset = 9;
// The record header ends where the first field slot begins.
inline constexpr uint32_t kRecordHeaderSize = 25;

inline constexpr uint8_t kRecordStatusFree = 1;
inline constexpr uint8_t kRecordStatusInUse = 3;

// Null byte of a field slot.
inline constexpr uint8_t kFieldSlotNull = 0;
inline constexpr uint8_t kFieldSlotHasValue = 1;

// The BLOB reference a BLOB field's slot holds after its null byte, by offset
// from the slot's start: the first block of the value's chain (0 = none) and
// the stamp every block of the chain carries.
inline constexpr uint32_t kBlobSlotFirstBlockOffset = 1;
inline constexpr uint32_t kBlobSlotStampOffset = 5;

// Record sizes are whole multiples of this, and at most kMaxRecordSize.
inline constexpr uint32_t kRecordSizeUnit = 8;
inline constexpr uint32_t kMaxRecordSize = 65534;

// The subtype that marks the RecordHash system field (a 16-byte Bytes value).
inline constexpr TFieldSubtype kRecordHashSubtype = 100;

// ----- The record header (the record must hold kRecordHeaderSize bytes) -----

// Inline: walks ask them of every record they pass.
inline uint8_t GetRecordStatus(const uint8_t* record) { return record[kRecordStatusOffset]; }
inline void SetRecordStatus(uint8_t* record, uint8_t status) { record[kRecordStatusOffset] = status; }
// The link dword as stored.
inline int32_t GetRecordLink(const uint8_t* record) { return ReadInt32Value(record + kRecordLinkOffset); }
inline void SetRecordLink(uint8_t* record, int32_t link) { WriteInt32Value(record + kRecordLinkOffset, link); }
// The next free slot: the link of a free slot, 0 for any other.
inline int32_t GetRecordNextFree(const uint8_t* record) {
  return GetRecordStatus(record) == kRecordStatusFree ? GetRecordLink(record) : 0;
}
inline int32_t GetRecordID(const uint8_t* record) { return ReadInt32Value(record + kRecordIDOffset); }
inline void SetRecordID(uint8_t* record, int32_t record_id) { WriteInt32Value(record + kRecordIDOffset, record_id); }
TMD5Digest GetRecordHash(const uint8_t* record);
void SetRecordHash(uint8_t* record, const TMD5Digest& hash);

// ----- Field slots -----

// The descriptors of the two system fields every record carries. They have
// no null byte and always read as not NULL.
const TFieldDesc& RecordIDFieldDesc();
const TFieldDesc& RecordHashFieldDesc();

// Bytes a stored field takes in the record: null byte + stored size; 0 for a
// computed field.
uint32_t FieldSlotSize(const TFieldDesc& desc);
// n rounded up to the next multiple of kRecordSizeUnit.
uint32_t RoundUpRecordSize(uint32_t n);
// The record size of the fields: 25 + the slot sizes, rounded up to 8. It
// may exceed kMaxRecordSize; the caller refuses such a definition.
uint32_t RecordSizeFor(std::span<const TFieldDesc> fields);
// Gives each non-computed field its slot offset, in field order from 25 on.
// -> RecordSizeFor(fields). Offsets beyond 65535 are not representable: the
// caller refuses such a definition by its record size.
uint32_t LayoutFieldSlots(std::span<TFieldDesc> fields);
// True when the field's slot lies inside a record of record_size bytes and
// behind the record header (computed fields have no slot: always true).
bool FieldSlotInside(const TFieldDesc& desc, uint32_t record_size);

// The RecordHash of a record of record_size bytes: MD5 of bytes
// 25..record_size - 1. When the fields include a BLOB field, the digest is
// taken over a zeroed scratch copy into which every other field's slot (null
// byte and value) is copied, so the BLOB references (which change whenever a
// BLOB is rewritten) never count. Slots reaching beyond the record are
// copied only as far as the record goes.
TMD5Digest ComputeRecordHash(const uint8_t* record, uint32_t record_size, std::span<const TFieldDesc> fields);
// Sets the RecordHash of count records of record_size bytes laid back to
// back, each as ComputeRecordHash gives it.
void SetRecordHashes(uint8_t* records, size_t count, uint32_t record_size, std::span<const TFieldDesc> fields);

// Makes every BLOB field of the record NULL with first block 0. A slot that
// goes on the free list must refer to no chain: the record's chains go back
// to the BLOB file's free list with it, and other values take their blocks
// next. The stamp word stays; without a first block it names no chain.
// Slots reaching beyond the record are left alone.
void DropBlobReferences(uint8_t* record, uint32_t record_size, std::span<const TFieldDesc> fields);

}  // namespace vorlek
