#pragma once
// The index descriptor: the definition of one index as the index file keeps it
// in one of its 32 slots (slot 0 the primary index, 1..30 the secondary
// indexes, 31 the full-text index), and the checks a definition passes before
// it takes a slot.
//
// Descriptor image, 768 bytes (integers little-endian):
//
//   offset  width       field
//   ------  ----------  --------------------------------------------------------
//        0  61          name: length byte + 60 bytes of room; empty for the
//                       primary index
//       61  2, unsigned key size: bytes of one key image, the sum over the key
//                       fields of (1 + the field's key size), + 4 when not unique
//   63..125             reserved, zero
//      126  1           descending: 1 when any key field is descending
//      127  1           case-insensitive: string key images are upper-cased
//      128  1           unique; always 1 for the primary index
//      129  1           key compression: 0 none, 1 leading duplicates, 2 trailing
//                       zeros, 3 both
//      130  1           key field count, 1..128 (0..128 for the full-text index)
//      131  128         descending flags: byte j-1 = 1 when key field j descends
//      259  128 x 2     key field numbers, unsigned: 65535 RecordID, 65534
//                       RecordHash; the list ends at the first 0
//      515  1           text index: 1 for the full-text index, whose pages carry
//                       no subtree counts
//      516  1           reserved, zero (cleared on every redefinition)
//      517  1           repair flag: the slot is to be removed; set only while a
//                       repair runs
//  518..767             reserved, zero
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/lib/engine_error.h"
#include "engine/lib/field_desc.h"

namespace vorlek {

inline constexpr uint32_t kIndexDescSize = 768;

inline constexpr uint32_t kIndexDescNameOffset = 0;
inline constexpr uint32_t kIndexDescNameRoom = 61;  // length byte + 60
inline constexpr uint32_t kIndexDescKeySizeOffset = 61;
inline constexpr uint32_t kIndexDescDescendingOffset = 126;
inline constexpr uint32_t kIndexDescCaseInsensitiveOffset = 127;
inline constexpr uint32_t kIndexDescUniqueOffset = 128;
inline constexpr uint32_t kIndexDescCompressionOffset = 129;
inline constexpr uint32_t kIndexDescFieldCountOffset = 130;
inline constexpr uint32_t kIndexDescDescendingFlagsOffset = 131;
inline constexpr uint32_t kIndexDescFieldNumbersOffset = 259;
inline constexpr uint32_t kIndexDescTextIndexOffset = 515;
inline constexpr uint32_t kIndexDescRedefinitionOffset = 516;
inline constexpr uint32_t kIndexDescRepairFlagOffset = 517;

// Slots of the index file.
inline constexpr uint32_t kIndexSlotCount = 32;
inline constexpr uint8_t kPrimaryIndexSlot = 0;
inline constexpr uint8_t kTextIndexSlot = 31;
// The name the primary index goes by in messages (it has none of its own).
inline constexpr std::string_view kPrimaryIndexDisplayName = "Primary";
inline constexpr uint32_t kMaxSecondaryIndexes = 30;

inline constexpr uint32_t kMaxIndexNameLength = 60;
inline constexpr uint32_t kMaxIndexKeyFields = 128;
// The longest key image of any index, whatever the page size.
inline constexpr uint32_t kMaxIndexKeySize = 4106;

// Key compression modes.
inline constexpr uint8_t kKeyCompressionNone = 0;
inline constexpr uint8_t kKeyCompressionDuplicates = 1;  // "DUPBYTE": leading bytes shared with the previous key
inline constexpr uint8_t kKeyCompressionTrailing = 2;    // "TRAILBYTE": trailing zero bytes left out
inline constexpr uint8_t kKeyCompressionFull = 3;        // "FULL": both
inline constexpr uint8_t kMaxKeyCompression = kKeyCompressionFull;

// Key bytes of the system fields, null byte included, and of the RecordID
// suffix that keeps the keys of a non-unique index apart.
inline constexpr uint32_t kRecordIDKeySize = 5;
inline constexpr uint32_t kRecordHashKeySize = 17;
inline constexpr uint32_t kNonUniqueKeySuffixSize = 4;

// The full-text index: 3 bytes + a 61-byte word + a 4-byte record number.
inline constexpr std::string_view kTextIndexName = "Sys Text";
inline constexpr uint16_t kTextIndexKeySize = 68;

struct TIndexDesc {
  std::string name;
  uint16_t key_size = 0;
  uint8_t descending = 0;
  uint8_t case_insensitive = 0;
  uint8_t unique = 0;
  uint8_t key_compression = kKeyCompressionNone;
  uint8_t key_field_count = 0;
  std::array<uint8_t, kMaxIndexKeyFields> descending_flags{};
  std::array<uint16_t, kMaxIndexKeyFields> key_field_numbers{};
  uint8_t text_index = 0;
  uint8_t repair_flag = 0;

  bool operator==(const TIndexDesc&) const = default;
};

// The descriptor in a 768-byte image. A name length beyond the room reads as
// the 60 bytes the room holds.
TIndexDesc ReadIndexDesc(const uint8_t* image);
// Writes all 768 bytes: the name cut to 60, the reserved bytes zero.
void WriteIndexDesc(const TIndexDesc& desc, uint8_t* image);

// The primary index a table has when nobody defined one: unnamed, unique,
// keyed on the RecordID alone (key size 5), uncompressed.
TIndexDesc DefaultPrimaryIndexDesc();
// Slot 31 of a table without text-indexed fields: "Sys Text", not unique, key
// size 68, full compression, the text-index flag set, no key fields.
TIndexDesc DefaultTextIndexDesc();
// True when the index is keyed on the RecordID first (the default primary).
bool HasRecordIDFirst(const TIndexDesc& desc);

// The largest key size an index may have with pages of this size: at most
// kMaxIndexKeySize, and small enough that three keys fit a page's payload.
uint32_t MaxIndexKeySizeFor(uint32_t page_size);
bool IsValidIndexKeySize(uint32_t key_size, uint32_t page_size);

// A name may begin with A-Z, a-z, "_" or a byte 128..254.
bool IsValidIndexNameStart(std::string_view name);
// Names are equal when they match case-insensitively after trimming blanks.
bool SameIndexName(std::string_view a, std::string_view b);

// ----- Key field lists -----

// The table's field of a number, or nullptr when it has none. The two system
// numbers never reach it.
using TIndexFieldLookup = std::function<const TFieldDesc*(uint16_t number)>;

// Key fields of the list: the numbers before the first 0 (at most 128).
uint32_t CountListedKeyFields(const TIndexDesc& desc);
// True when a 0 in the list is followed by a non-zero number.
bool KeyFieldListHasGap(const TIndexDesc& desc);
// True for the system numbers and for a field of the table that is not a
// BLOB field.
bool IsKeyableField(uint16_t number, const TIndexFieldLookup& fields);
// True for a string field or a memo field that exists.
bool IsTextIndexableField(uint16_t number, const TIndexFieldLookup& fields);
// 5 for the RecordID, 17 for the RecordHash, 1 + the value size for a field;
// 0 when the number names nothing.
uint32_t KeyFieldSize(uint16_t number, const TIndexFieldLookup& fields);
// Sum of KeyFieldSize over the listed key fields (no RecordID suffix).
uint32_t SumKeyFieldSizes(const TIndexDesc& desc, const TIndexFieldLookup& fields);
// The key size the listed fields give: the sum, + 4 when not unique.
uint32_t ExpectedKeySize(const TIndexDesc& desc, const TIndexFieldLookup& fields);

// ----- Definition checks -----

// What is wrong with a definition: the error code (0 = nothing) and the
// field the error names, if any.
struct TIndexDefinitionFault {
  TErrorCode code = 0;
  std::string field;

  explicit operator bool() const { return code != 0; }
};

// Before a definition becomes the primary index: the current primary must be
// the default one or undefined (9993), at most 128 key fields (9487), no BLOB
// key field (12292).
TIndexDefinitionFault CheckPrimaryIndexDefinition(const TIndexDesc& current, const TIndexDesc& definition,
                                                  const TIndexFieldLookup& fields);
// Before a definition becomes a new secondary index beside the existing ones:
// room for one more (9487), at most 128 key fields (9487), a name (10010)
// that begins validly (10022) and is not taken (10027), no BLOB key field
// (12292).
TIndexDefinitionFault CheckSecondaryIndexDefinition(const TIndexDesc& definition,
                                                    std::span<const TIndexDesc> secondaries,
                                                    const TIndexFieldLookup& fields);

// The soundness an open checks of one stored slot 0..30 on its own (that no
// two secondaries share a name is the index file's check); false when it is
// not sound. Slot 0: unnamed, unique, a first key field. Slots 1..30: a name
// of at most 60 characters that begins validly. Both: 1..128 key fields listed
// without a gap, each keyable, the count stored as listed, the key size as
// the fields give it and within the page size's limit.
bool IsSoundIndexDesc(uint8_t slot, const TIndexDesc& desc, uint32_t page_size, const TIndexFieldLookup& fields);
// Slot 31: named "Sys Text", key size 68, full compression, the text-index
// flag set; at most 128 key fields listed without a gap, the count stored as
// listed, each a string or memo field.
bool IsSoundTextIndexDesc(const TIndexDesc& desc, const TIndexFieldLookup& fields);

}  // namespace vorlek
