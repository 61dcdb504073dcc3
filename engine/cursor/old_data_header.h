#pragma once
// The data header of tables of versions 0..5, and its mapping into the
// current (version 6) layout, so that the header readers of a closed table,
// delete and rename work alike on every table the engine knows.
//
// Old data header: 127 bytes at offset 0 of the data file (integers
// little-endian):
//
//   offset  width  field                               current offset
//   ------  -----  ----------------------------------  ------------------------
//        0      4  change counter                      0
//        4      4  BLOB block size                     51
//        8      1  version, 0..5                       8
//        9      4  free-record head                    25
//       13      4  next record number                  29
//       17      4  last RecordID; these versions       33, and 37 (last autoinc)
//                  handed out AutoInc values from it
//       21      2  record size                         45
//       23      2  field count                         47
//       25      2  BLOB field count                    49
//       27      8  last update                         63
//       35     51  description: length byte + 50       71
//                  characters, scrambled when
//                  encrypted
//       86      1  encrypted                           172
//       87     16  password: length byte + 15
//                  characters, scrambled when
//                  encrypted
//      103      2  locale ID, low word                 189 (dword)
//      105      2  locale ID, high word
//      107      2  user major version                  193
//      109      2  user minor version                  195
//      111      1  reserved
//      112      4  BLOB stamp counter                  55
//  116..126        reserved
//
// The current layout gets besides: the engine's signature digest at 9, record
// count 0 (these versions did not count records), index page size 4096 (the
// only one they had) and a zero password check (an old table's password is
// known by its text).
#include <cstdint>
#include <string>

#include "engine/core/table_file_header.h"
#include "engine/lib/md5.h"

namespace vorlek {

inline constexpr uint32_t kOldDataHeaderSize = 127;

inline constexpr uint32_t kOldDataHeaderChangeCounterOffset = 0;
inline constexpr uint32_t kOldDataHeaderBlobBlockSizeOffset = 4;
inline constexpr uint32_t kOldDataHeaderVersionOffset = 8;
inline constexpr uint32_t kOldDataHeaderFreeRecordOffset = 9;
inline constexpr uint32_t kOldDataHeaderNextRecordOffset = 13;
inline constexpr uint32_t kOldDataHeaderLastRecordIDOffset = 17;
inline constexpr uint32_t kOldDataHeaderRecordSizeOffset = 21;
inline constexpr uint32_t kOldDataHeaderFieldCountOffset = 23;
inline constexpr uint32_t kOldDataHeaderBlobFieldCountOffset = 25;
inline constexpr uint32_t kOldDataHeaderLastUpdateOffset = 27;
inline constexpr uint32_t kOldDataHeaderDescriptionOffset = 35;
inline constexpr uint32_t kOldDataHeaderDescriptionLength = 50;  // after the length byte
inline constexpr uint32_t kOldDataHeaderEncryptedOffset = 86;
inline constexpr uint32_t kOldDataHeaderPasswordOffset = 87;
inline constexpr uint32_t kOldDataHeaderPasswordLength = 15;  // after the length byte
inline constexpr uint32_t kOldDataHeaderLocaleLowOffset = 103;
inline constexpr uint32_t kOldDataHeaderLocaleHighOffset = 105;
inline constexpr uint32_t kOldDataHeaderUserMajorVersionOffset = 107;
inline constexpr uint32_t kOldDataHeaderUserMinorVersionOffset = 109;
inline constexpr uint32_t kOldDataHeaderBlobStampOffset = 112;

// The index page size of every table of versions 0..5.
inline constexpr int32_t kOldTableIndexPageSize = 4096;

// The seed with which the description and the password of an encrypted old
// header are scrambled (each with its length byte).
inline constexpr uint8_t kOldHeaderScrambleSeedHigh = 0x5A;
inline constexpr uint8_t kOldHeaderScrambleSeedLow = 0xC3;

struct TConvertedDataHeader {
  // The header in the current layout; its version byte stays the old one.
  TTableFileHeader::TImage header{};
  // The password of an encrypted old header, unscrambled; empty otherwise.
  std::string password;
};

// Maps an old header (the first kOldDataHeaderSize bytes of old_header) into
// the current layout, with signature_digest as the signature it carries.
TConvertedDataHeader ConvertOldDataHeader(const TTableFileHeader::TImage& old_header,
                                          const TMD5Digest& signature_digest);

}  // namespace vorlek
