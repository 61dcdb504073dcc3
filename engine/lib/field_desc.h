#pragma once
// The field descriptor: the definition of one column as the data file keeps
// it (768 bytes per field on disk, read and written by the data file) and as
// the cursor, the definition checks and the expression language read it in
// memory. This is the in-memory form; short strings are std::string and are
// cut to their room when the descriptor is written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/lib/field_types.h"
#include "engine/lib/recycled_blocks.h"

namespace vorlek {

// Size of one descriptor image in the data file and on the remote wire.
inline constexpr uint32_t kFieldDescSize = 768;

// Room of the short strings of a descriptor, in characters.
inline constexpr uint32_t kMaxFieldNameLength = 60;
inline constexpr uint32_t kMaxFieldDescriptionLength = 100;
inline constexpr uint32_t kMaxFieldValueTextLength = 100;  // minimum, maximum, default
inline constexpr uint32_t kMaxFieldOriginLength = 100;
inline constexpr uint32_t kMaxFieldSourceTableLength = 100;

// Field numbers of the two system fields every record carries.
inline constexpr uint16_t kRecordIDFieldNumber = 65535;
inline constexpr uint16_t kRecordHashFieldNumber = 65534;

// Character case applied to string values when they are written.
inline constexpr uint8_t kCharacterCaseNone = 0;
inline constexpr uint8_t kCharacterCaseLower = 1;
inline constexpr uint8_t kCharacterCaseUpper = 2;

// Largest BLOB compression level (a zlib level; 0 = stored uncompressed).
inline constexpr uint8_t kMaxBlobCompression = 9;

struct TFieldDesc {
  uint16_t number = 0;  // 1..field count, equal to the position in the table
  std::string name;
  std::string description;
  TFieldType type = kFieldTypeNone;
  TFieldSubtype subtype = kFieldSubtypeNone;
  uint16_t size = 0;              // declared size: types 1, 9, 15 only
  uint8_t decimals = 0;           // declared scale: type 8 only
  uint16_t physical_size = 0;     // bytes of the value in the record slot
  uint8_t physical_decimals = 0;  // always a copy of decimals
  uint16_t offset = 0;            // offset of the field's null byte in the record
  bool required = false;          // NULL is refused
  uint8_t character_case = kCharacterCaseNone;
  std::string min_value;  // minimum value text, empty = none
  std::string max_value;  // maximum value text, empty = none
  // Default value text: a literal or CURRENT_DATE, CURRENT_TIME,
  // CURRENT_TIMESTAMP, CURRENT_GUID; empty = none.
  std::string default_value;
  uint8_t blob_compression = 0;
  bool computed = false;  // a computed field has no slot in the record
  // Handle of the computed field's compiled expression in the registry of
  // live objects; memory only, written as zero.
  uint32_t compiled_expression = 0;
  std::string origin;                // query result columns: table name, ".", field name
  uint16_t source_field_number = 0;  // query result columns
  uint16_t position = 0;             // position in the table, filled in by lookups
  std::string source_table;          // query result columns

  bool operator==(const TFieldDesc&) const = default;

  // Every cursor open copies its table's descriptors one by one, each a block
  // too large for the heap's quick lists: the blocks of those freed are kept
  // for the next (recycled_blocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TFieldDesc, kKeptFieldDescs>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TFieldDesc, kKeptFieldDescs>::Give(block, size);
  }
  static constexpr size_t kKeptFieldDescs = 32;
};

// Sets the descriptor's physical size from its type, subtype and size.
inline void CalcFieldPhysicalSize(TFieldDesc& desc) {
  desc.physical_size = FieldStoredSize(desc.type, desc.subtype, desc.size);
}
// The physical decimals are always a copy of the declared decimals.
inline void CalcFieldPhysicalDecimals(TFieldDesc& desc) { desc.physical_decimals = desc.decimals; }
// The descriptor's value size (its physical size, 8 for BCD).
inline uint16_t FieldValueSize(const TFieldDesc& desc) { return FieldValueSizeOf(desc.type, desc.physical_size); }

}  // namespace vorlek
