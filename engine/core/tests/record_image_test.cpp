/*
 * Checks the byte layout of a stored record: a 25-byte header holding status, link, record ID and
 * MD5 hash, field slots laid out after it, and the record hash over the bytes past the header. The
 * tests build records in plain byte vectors and compare what the setters, getters and layout
 * functions give against offsets and digests worked out by hand. LayoutFieldSlots assigns each
 * field's offset and returns the record size, and ComputeRecordHash then reads those offsets. The
 * hash tests rebuild the expected digest with MD5DigestBuffer over a copy of the bytes that should
 * count.
 */
#include "engine/core/record_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/lib/field_types.h"
#include "engine/lib/md5.h"
#include "testing/field_descs.h"

namespace vorlek {
namespace {

// The declared size before the subtype, as most fields here need only a size.
TFieldDesc Field(TFieldType type, uint16_t size = 0, TFieldSubtype subtype = kFieldSubtypeNone) {
  // testing::SizedField takes the subtype before the size, so the two arguments are passed on in
  // that order.
  return testing::SizedField(type, subtype, size);
}

TEST(RecordImage, HeaderFieldsLieAtTheirOffsets) {
  std::vector<uint8_t> record(32, 0);
  SetRecordStatus(record.data(), kRecordStatusFree);
  SetRecordLink(record.data(), 0x01020304);
  SetRecordID(record.data(), 0x05060708);
  TMD5Digest hash;
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  SetRecordHash(record.data(), hash);

  // Reading the expectation: the status byte is at offset 0, the link at 1..4 and the ID at 5..8,
  // each least significant byte first, and the hash at 9..24; nothing is written from offset 25
  // on.
  const std::vector<uint8_t> expected = {1,    4,    3,    2,    1,    8,    7,    6,    5,    0xA0, 0xA1,
                                         0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
                                         0xAD, 0xAE, 0xAF, 0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(record, expected);
  EXPECT_EQ(GetRecordStatus(record.data()), kRecordStatusFree);
  EXPECT_EQ(GetRecordLink(record.data()), 0x01020304);
  EXPECT_EQ(GetRecordID(record.data()), 0x05060708);
  EXPECT_EQ(GetRecordHash(record.data()), hash);
}

// GetRecordNextFree gives the link only while the status is the free status and 0 for every other
// status tried here; changing the status never touches the stored link.
TEST(RecordImage, OnlyAFreeSlotHasANextFreeSlot) {
  std::vector<uint8_t> record(32, 0);
  SetRecordLink(record.data(), 7);
  for (uint8_t status : {0, 2, 3, 255}) {
    SetRecordStatus(record.data(), status);
    EXPECT_EQ(GetRecordNextFree(record.data()), 0) << int{status};
    EXPECT_EQ(GetRecordLink(record.data()), 7);
  }
  SetRecordStatus(record.data(), kRecordStatusFree);
  EXPECT_EQ(GetRecordNextFree(record.data()), 7);
}

TEST(RecordImage, SlotsFollowTheHeaderAndTheSizeRoundsUpToEight) {
  // Integer (4 bytes) and VARCHAR(10) (11 bytes): 25 + 5 + 12 = 42 -> 48.
  std::vector<TFieldDesc> fields = {Field(kFieldTypeInteger), Field(kFieldTypeString, 10)};
  // Each slot here is one byte longer than its field: the integer fills 25..29 and the string
  // 30..41, and the 42-byte end rounds up to 48.
  EXPECT_EQ(LayoutFieldSlots(fields), 48u);
  EXPECT_EQ(fields[0].offset, 25);
  EXPECT_EQ(fields[1].offset, 30);
  // The string slot ends at 42, so it fits a 48-byte record but not a 40-byte one.
  EXPECT_TRUE(FieldSlotInside(fields[1], 48));
  EXPECT_FALSE(FieldSlotInside(fields[1], 40));

  std::vector<TFieldDesc> none;
  // With no fields the 25-byte header alone rounds up to 32.
  EXPECT_EQ(LayoutFieldSlots(none), 32u);

  // A computed field takes no room and leaves its offset alone.
  std::vector<TFieldDesc> with_computed = {Field(kFieldTypeInteger), Field(kFieldTypeFloat),
                                           Field(kFieldTypeSmallInt)};
  with_computed[1].computed = true;
  with_computed[1].offset = 999;
  EXPECT_EQ(LayoutFieldSlots(with_computed), 40u);  // 25 + 5 + 3 = 33
  EXPECT_EQ(with_computed[1].offset, 999);
  // The small integer follows straight after the integer at 30, because the computed float between
  // them was skipped.
  EXPECT_EQ(with_computed[2].offset, 30);

  // The largest record: 25 + 65503 = 65528; one byte more rounds past 65534.
  std::vector<TFieldDesc> largest = {Field(kFieldTypeBytes, 65502)};
  // 65528 is already a multiple of eight; 25 + 65504 = 65529 rounds up to 65536, past the limit.
  EXPECT_EQ(RecordSizeFor(largest), 65528u);
  largest[0] = Field(kFieldTypeBytes, 65503);
  EXPECT_GT(RecordSizeFor(largest), kMaxRecordSize);
}

TEST(RecordImage, SystemFields) {
  // The offsets of the two system fields, 5 and 9, are where the header keeps the record ID and
  // the hash.
  const TFieldDesc& id = RecordIDFieldDesc();
  EXPECT_EQ(id.number, 65535);
  EXPECT_EQ(id.name, "RecordID");
  EXPECT_EQ(id.type, 6);
  EXPECT_EQ(id.physical_size, 4);
  EXPECT_EQ(id.offset, 5);
  const TFieldDesc& hash = RecordHashFieldDesc();
  EXPECT_EQ(hash.number, 65534);
  EXPECT_EQ(hash.name, "RecordHash");
  EXPECT_EQ(hash.type, 9);
  EXPECT_EQ(hash.subtype, 100);
  EXPECT_EQ(hash.size, 16);
  EXPECT_EQ(hash.physical_size, 16);
  EXPECT_EQ(hash.offset, 9);
}

TEST(RecordImage, WithoutBlobsTheHashCoversEveryByteFrom25) {
  std::vector<TFieldDesc> fields = {Field(kFieldTypeInteger), Field(kFieldTypeString, 10)};
  const uint32_t size = LayoutFieldSlots(fields);
  std::vector<uint8_t> record(size);
  for (uint32_t i = 0; i < size; ++i) record[i] = static_cast<uint8_t>(i * 7 + 1);
  // The digest runs from offset 25 to the end, so the header, including the stored hash at 9..24,
  // stays out of it.
  EXPECT_EQ(ComputeRecordHash(record.data(), size, fields), MD5DigestBuffer(record.data() + 25, size - 25));
  // The record header is not hashed; the padding is.
  std::vector<uint8_t> other = record;
  other[3] ^= 0xFF;
  EXPECT_EQ(ComputeRecordHash(other.data(), size, fields), ComputeRecordHash(record.data(), size, fields));
  // The last byte is padding past the string slot at 42, and it still changes the digest here.
  other[size - 1] ^= 0xFF;
  EXPECT_NE(ComputeRecordHash(other.data(), size, fields), ComputeRecordHash(record.data(), size, fields));
}

TEST(RecordImage, BlobSlotsCountAsZeros) {
  // Integer at 25, BLOB at 30 (9 bytes), VARCHAR(4) at 39 (6 bytes): 45 -> 48.
  std::vector<TFieldDesc> fields = {Field(kFieldTypeInteger), Field(kFieldTypeBlob),
                                    Field(kFieldTypeString, 4)};
  const uint32_t size = LayoutFieldSlots(fields);
  ASSERT_EQ(size, 48u);
  const uint32_t seed = 20240501;
  std::mt19937 random(seed);
  std::vector<uint8_t> record(size);
  for (uint8_t& byte : record) byte = static_cast<uint8_t>(random());

  // The digest over a scratch record that holds only the non-BLOB slots.
  std::vector<uint8_t> scratch(size, 0);
  std::memcpy(scratch.data() + 25, record.data() + 25, 5);
  std::memcpy(scratch.data() + 39, record.data() + 39, 6);
  const TMD5Digest expected = MD5DigestBuffer(scratch.data() + 25, size - 25);
  EXPECT_EQ(ComputeRecordHash(record.data(), size, fields), expected) << "seed " << seed;

  // Fifty random rewrites of the BLOB slot and the padding must all leave the digest unchanged.
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> changed = record;
    // The BLOB slot and the padding never count.
    for (uint32_t i = 30; i < 39; ++i) changed[i] = static_cast<uint8_t>(random());
    for (uint32_t i = 45; i < 48; ++i) changed[i] = static_cast<uint8_t>(random());
    EXPECT_EQ(ComputeRecordHash(changed.data(), size, fields), expected) << "seed " << seed;
  }
  std::vector<uint8_t> changed = record;
  // Byte 40 lies inside the string slot at 39..44, so it counts.
  changed[40] ^= 1;
  EXPECT_NE(ComputeRecordHash(changed.data(), size, fields), expected);
}

TEST(RecordImage, SlotsBeyondTheRecordAreHashedOnlyAsFarAsItGoes) {
  // A damaged descriptor may point past the record; the hash must stay
  // inside it.
  std::vector<TFieldDesc> fields = {Field(kFieldTypeBlob), Field(kFieldTypeString, 100)};
  fields[0].offset = 25;
  fields[1].offset = 60000;
  std::vector<uint8_t> record(40, 0x55);
  // The BLOB slot at 25 reads as zeros and the string at 60000 starts past the end, so the digest
  // is over the 15 bytes from 25 to 39, all zero.
  const TMD5Digest zeros = MD5DigestBuffer(std::vector<uint8_t>(15, 0).data(), 15);
  EXPECT_EQ(ComputeRecordHash(record.data(), 40, fields), zeros);
  // Only bytes 30..39 of the string slot exist, so they land at positions 5..14 of the 15-byte
  // copy, after the five zeros of the BLOB slot.
  fields[1].offset = 30;  // reaches from 30 to 131 in a 40-byte record
  std::vector<uint8_t> scratch(15, 0);
  std::memset(scratch.data() + 5, 0x55, 10);
  EXPECT_EQ(ComputeRecordHash(record.data(), 40, fields), MD5DigestBuffer(scratch.data(), 15));
}

}  // namespace
}  // namespace vorlek
