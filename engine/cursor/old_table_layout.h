#pragma once
// The table formats of versions 0..5 beyond the data header
// (old_data_header.h): field descriptors, records, the index header with its
// descriptors and full-text parameter pages, and the BLOB file. Only the
// upgrade reads them; each layout has one reader here, which takes the bytes
// as read from the file and never reaches beyond the image it is given.
//
// Data file:
//
//   offset                                content
//   ------------------------------------  -----------------------------------
//   0                                     127-byte header (old_data_header.h)
//   127 + D x (n - 1)                     field descriptor n; D = 265
//                                         (versions 0..2) or 768 (3..5)
//   127 + D x count + (r - 1) x size      record slot r, r = 1..next record
//                                         number - 1, size = the header's
//                                         record size
//
// Field descriptor (integers little-endian; a short string is a length byte
// and its room):
//
//   offset  width  field                   versions
//   ------  -----  ----------------------  --------
//        0      2  field number            all
//        2     31  name, room 30           all
//       33     51  description, room 50    all
//       84      1  type                    all
//       85      1  subtype                 all
//       86      1  size                    all
//       87      1  scale                   all
//       88      2  slot offset             0..2
//       90      1  required                0..2
//       92     51  minimum, room 50        0..2
//      143     51  maximum                 0..2
//      194     51  default                 0..2
//       90      2  slot offset             3..5
//       92      1  required                3..5
//       93      1  character case          4..5 (zero before)
//       94     51  minimum, room 50        3..5
//      145     51  maximum                 3..5
//      196     51  default                 3..5
//
// Record slot: status byte, next-free dword, RecordID dword (9 bytes), then
// the field slots at their old offsets: a null byte and the value. Values
// are stored as today except:
//   BCD, versions 0..4      8 bytes: a 64-bit integer whose last decimal
//                           digit counts the decimals of the digits before it
//   BLOB, versions 0..3     4 bytes: byte offset of the first block, 0 = none
//   BLOB, version 4         4 bytes byte offset, 4 bytes stamp
//   BLOB, version 5         4 bytes first block number, 4 bytes stamp
//
// Index file header: 2560 bytes (versions 0..2) or 4096 bytes (3..5) at 0;
// the old pages follow it, page p at 4096 + (p - 1) x 4096 (versions 3..5):
//
//   offset  width  field
//   ------  -----  ------------------------------------------------------------
//        0      4  change counter
//       13      1  secondary index count
//       14    ...  descriptors of slots 0 (primary) .. count, 76 bytes each
//                  (versions 0..2) or 120 bytes each (3..5)
//     3891      1  full-text key field count (version 5)
//     3908     32  full-text key field numbers, 16 words (version 5)
//     3950      4  first full-text parameter page, 0 = none (version 5)
//     3978      1  default primary: set = slot 0 is the RecordID index (3..5)
//
// Index descriptor, versions 0..2 (76 bytes):
//
//   offset  width  field
//        0     31  name, room 30
//       31      1  key size
//       32      1  descending
//       33      1  case-insensitive
//       34      1  unique
//       35      1  key field count
//       36     32  key field numbers, 16 words
//
// Index descriptor, versions 3..5 (120 bytes):
//
//   offset  width  field
//        0     31  name, room 30
//       31      2  key size
//       33      1  descending
//       34      1  case-insensitive
//       35      1  unique
//       36      1  key compression
//       37      1  key field count
//       54     32  key field numbers, 16 words
//
// Full-text parameter pages have today's raw page layout (index_page.h),
// 4096 bytes, the next page of the chain at offset 7.
//
// BLOB file: a 512-byte header (dword 0 change counter, dword 9 free-block
// head, dword 13 next block), then blocks of the old block size, each with
// today's 18-byte block header (blob_file.h). Versions 0..4 hold byte offsets
// in the file wherever today's format holds block numbers: the header's two
// block fields, each block's prior and next fields, the records' BLOB slots.
//
// Encrypted old tables scramble (ScrambleBytes, the data seed below) each of
// these runs on its own, every run starting from the seed: the descriptor
// block (all descriptors as one run), each record slot, the index header,
// each full-text parameter page, the BLOB header, and each block's header
// and payload separately.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorlek {

inline constexpr uint8_t kLastOldTableVersion = 5;

// The seed of the scrambled runs other than the header texts.
inline constexpr uint8_t kOldDataScrambleSeedHigh = 0x3C;
inline constexpr uint8_t kOldDataScrambleSeedLow = 0x96;

// ----- Field descriptors -----

inline constexpr uint32_t kOldFieldDescSizeEarly = 265;  // versions 0..2
inline constexpr uint32_t kOldFieldDescSizeLate = 768;   // versions 3..5
inline constexpr uint32_t kOldShortTextRoom = 50;
inline constexpr uint32_t kOldNameRoom = 30;

inline constexpr uint32_t kOldFieldNumberOffset = 0;
inline constexpr uint32_t kOldFieldNameOffset = 2;
inline constexpr uint32_t kOldFieldDescriptionOffset = 33;
inline constexpr uint32_t kOldFieldTypeOffset = 84;
inline constexpr uint32_t kOldFieldSubtypeOffset = 85;
inline constexpr uint32_t kOldFieldSizeOffset = 86;
inline constexpr uint32_t kOldFieldScaleOffset = 87;
inline constexpr uint32_t kOldFieldEarlySlotOffset = 88;
inline constexpr uint32_t kOldFieldEarlyRequiredOffset = 90;
inline constexpr uint32_t kOldFieldEarlyMinimumOffset = 92;
inline constexpr uint32_t kOldFieldEarlyMaximumOffset = 143;
inline constexpr uint32_t kOldFieldEarlyDefaultOffset = 194;
inline constexpr uint32_t kOldFieldLateSlotOffset = 90;
inline constexpr uint32_t kOldFieldLateRequiredOffset = 92;
inline constexpr uint32_t kOldFieldLateCharacterCaseOffset = 93;
inline constexpr uint32_t kOldFieldLateMinimumOffset = 94;
inline constexpr uint32_t kOldFieldLateMaximumOffset = 145;
inline constexpr uint32_t kOldFieldLateDefaultOffset = 196;

// The first descriptor follows the 127-byte data header.
inline constexpr uint32_t kOldFieldDescsOffset = 127;

uint32_t OldFieldDescSize(uint8_t version);

struct TOldFieldDesc {
  uint16_t number = 0;
  std::string name;
  std::string description;
  uint8_t type = 0;
  uint8_t subtype = 0;
  uint8_t size = 0;
  uint8_t scale = 0;
  uint16_t slot_offset = 0;
  bool required = false;
  uint8_t character_case = 0;
  std::string min_value;
  std::string max_value;
  std::string default_value;
};

// image holds at least OldFieldDescSize(version) bytes, unscrambled.
TOldFieldDesc ReadOldFieldDesc(std::span<const uint8_t> image, uint8_t version);

// ----- Records -----

inline constexpr uint32_t kOldRecordStatusOffset = 0;
inline constexpr uint32_t kOldRecordNextFreeOffset = 1;
inline constexpr uint32_t kOldRecordIDOffset = 5;
inline constexpr uint32_t kOldRecordHeaderSize = 9;
inline constexpr uint32_t kOldBcdSize = 8;
// Old BLOB slots after the null byte: the first block (offset or number) and,
// from version 4 on, the stamp.
inline constexpr uint32_t kOldBlobFirstBlockOffset = 1;
inline constexpr uint32_t kOldBlobStampOffset = 5;

// Bytes of the value an old record holds for a field whose current stored
// size is current_size.
uint32_t OldFieldValueSize(uint8_t version, uint8_t type, uint32_t current_size);

// ----- Index header -----

inline constexpr uint32_t kOldIndexHeaderSizeEarly = 2560;  // versions 0..2
inline constexpr uint32_t kOldIndexHeaderSizeLate = 4096;   // versions 3..5
inline constexpr uint32_t kOldIndexChangeCounterOffset = 0;
inline constexpr uint32_t kOldIndexSecondaryCountOffset = 13;
inline constexpr uint32_t kOldIndexDescsOffset = 14;
inline constexpr uint32_t kOldIndexDescSizeEarly = 76;
inline constexpr uint32_t kOldIndexDescSizeLate = 120;
inline constexpr uint32_t kOldTextKeyFieldCountOffset = 3891;
inline constexpr uint32_t kOldTextKeyFieldsOffset = 3908;
inline constexpr uint32_t kOldTextParamsPageOffset = 3950;
inline constexpr uint32_t kOldDefaultPrimaryOffset = 3978;
inline constexpr uint32_t kOldIndexKeyFieldCount = 16;

inline constexpr uint32_t kOldIndexNameOffset = 0;
inline constexpr uint32_t kOldIndexKeySizeOffset = 31;
inline constexpr uint32_t kOldIndexEarlyDescendingOffset = 32;
inline constexpr uint32_t kOldIndexEarlyCaseInsensitiveOffset = 33;
inline constexpr uint32_t kOldIndexEarlyUniqueOffset = 34;
inline constexpr uint32_t kOldIndexEarlyFieldCountOffset = 35;
inline constexpr uint32_t kOldIndexEarlyFieldsOffset = 36;
inline constexpr uint32_t kOldIndexLateDescendingOffset = 33;
inline constexpr uint32_t kOldIndexLateCaseInsensitiveOffset = 34;
inline constexpr uint32_t kOldIndexLateUniqueOffset = 35;
inline constexpr uint32_t kOldIndexLateCompressionOffset = 36;
inline constexpr uint32_t kOldIndexLateFieldCountOffset = 37;
inline constexpr uint32_t kOldIndexLateFieldsOffset = 54;

// Old pages (versions 3..5).
inline constexpr uint32_t kOldIndexPageSize = 4096;
inline constexpr uint32_t kOldIndexFirstPageOffset = 4096;

uint32_t OldIndexHeaderSize(uint8_t version);

struct TOldIndexDesc {
  std::string name;
  uint16_t key_size = 0;
  uint8_t descending = 0;
  uint8_t case_insensitive = 0;
  uint8_t unique = 0;
  uint8_t key_compression = 0;
  uint8_t key_field_count = 0;
  std::array<uint16_t, kOldIndexKeyFieldCount> key_fields{};
};

struct TOldIndexHeader {
  uint32_t change_counter = 0;
  uint8_t secondary_count = 0;
  // Slots 0..secondary_count.
  std::vector<TOldIndexDesc> indexes;
  bool default_primary = false;
  uint8_t text_key_field_count = 0;
  std::array<uint16_t, kOldIndexKeyFieldCount> text_key_fields{};
  int32_t text_params_page = 0;
};

// The slots the header has room for after its fixed fields: a secondary
// count beyond it cannot be read.
uint32_t MaxOldSecondaryCount(uint8_t version);

// header holds OldIndexHeaderSize(version) bytes, unscrambled. The caller
// checks the secondary count against MaxOldSecondaryCount first.
TOldIndexHeader ReadOldIndexHeader(std::span<const uint8_t> header, uint8_t version);

// ----- BLOB file -----

inline constexpr uint32_t kOldBlobHeaderSize = 512;
inline constexpr uint32_t kOldBlobChangeCounterOffset = 0;
inline constexpr uint32_t kOldBlobFreeHeadOffset = 9;
inline constexpr uint32_t kOldBlobNextBlockOffset = 13;

struct TOldBlobHeader {
  uint32_t change_counter = 0;
  int32_t free_head = 0;
  int32_t next_block = 0;
};

TOldBlobHeader ReadOldBlobHeader(std::span<const uint8_t, kOldBlobHeaderSize> header);

// True for versions that store byte offsets where blocks are meant.
inline bool OldVersionHasBlobOffsets(uint8_t version) { return version <= 4; }

// The block number of a byte offset of an old BLOB file: 0 for 0; -1 when
// the offset cannot name a block (negative, inside the header, or not at a
// block boundary).
int64_t OldBlobOffsetToBlock(int64_t offset, uint32_t block_size);

}  // namespace vorlek
