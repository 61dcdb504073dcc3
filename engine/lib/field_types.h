#pragma once
// The engine's data types: the two-byte type code (type and subtype) that
// every column, expression value and remote parameter carries, the bytes a
// value takes in a record slot, the default size of a definition that gives
// none, and the readers and writers of the value images.
//
// Value images in a record slot (little-endian, after the field's null byte):
//
//   type                    image
//   1  String (subtypes)    zero-terminated bytes, zero-padded to the stored size
//   1  wide string (sub 32) WIDECHAR(n), stored in 2n + 1 bytes: up to n UTF-16LE
//                           code units, zero bytes after them to the end of the
//                           slot; the text ends at the first zero code unit or
//                           after n units (a full value keeps one zero byte)
//   2  Date                 int32 day number, 0001-01-01 = 1
//   3  BLOB, Memo, Graphic  8-byte reference into the BLOB file
//   4  Boolean              uint16, 0 false, 1 true
//   5  SmallInt             int16
//   6  Integer, AutoInc     int32
//   7  Float, Currency      IEEE double
//   8  BCD                  34-byte packed decimal (bcd.h)
//   9  Bytes, 15 VarBytes   raw bytes, stored size long
//   10 Time                 int32 milliseconds since midnight
//   11 Timestamp            IEEE double: day number * 86 400 000 + milliseconds
//   12 Word                 uint16
//   18 LargeInt             int64
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/lib/message_texts.h"

namespace vorlek {


using TFieldType = uint8_t;
using TFieldSubtype = uint8_t;

inline constexpr TFieldType kFieldTypeNone = 0;  // invalid in a descriptor
inline constexpr TFieldType kFieldTypeString = 1;
inline constexpr TFieldType kFieldTypeDate = 2;
inline constexpr TFieldType kFieldTypeBlob = 3;
inline constexpr TFieldType kFieldTypeBoolean = 4;
inline constexpr TFieldType kFieldTypeSmallInt = 5;
inline constexpr TFieldType kFieldTypeInteger = 6;
inline constexpr TFieldType kFieldTypeFloat = 7;
inline constexpr TFieldType kFieldTypeBcd = 8;
inline constexpr TFieldType kFieldTypeBytes = 9;
inline constexpr TFieldType kFieldTypeTime = 10;
inline constexpr TFieldType kFieldTypeTimestamp = 11;
inline constexpr TFieldType kFieldTypeWord = 12;
inline constexpr TFieldType kFieldTypeVarBytes = 15;
inline constexpr TFieldType kFieldTypeLargeInt = 18;
// Codes 13, 14, 16, 17 and from here up have no meaning to the engine: their
// values are raw bytes of the declared size.
inline constexpr TFieldType kFirstUnusedFieldType = 19;

inline constexpr TFieldSubtype kFieldSubtypeNone = 0;
inline constexpr TFieldSubtype kFieldSubtypeCurrency = 21;   // of Float
inline constexpr TFieldSubtype kFieldSubtypeMemo = 22;       // of BLOB
inline constexpr TFieldSubtype kFieldSubtypeGraphic = 26;    // of BLOB
inline constexpr TFieldSubtype kFieldSubtypeAutoInc = 29;    // of Integer
inline constexpr TFieldSubtype kFieldSubtypeFixedChar = 31;  // of String
inline constexpr TFieldSubtype kFieldSubtypeWideChar = 32;   // of String
inline constexpr TFieldSubtype kFieldSubtypeGuid = 50;       // of String

// Stored sizes of the fixed-size types and the two value sizes that differ.
inline constexpr uint16_t kBooleanValueSize = 2;
inline constexpr uint16_t kSmallIntValueSize = 2;
inline constexpr uint16_t kWordValueSize = 2;
inline constexpr uint16_t kIntegerValueSize = 4;
inline constexpr uint16_t kDateValueSize = 4;
inline constexpr uint16_t kTimeValueSize = 4;
inline constexpr uint16_t kFloatValueSize = 8;
inline constexpr uint16_t kTimestampValueSize = 8;
inline constexpr uint16_t kLargeIntValueSize = 8;
inline constexpr uint16_t kBlobReferenceSize = 8;
inline constexpr uint16_t kBcdStoredSize = 34;
// A BCD value travels in keys and computations as a 64-bit currency value.
inline constexpr uint16_t kBcdValueSize = 8;

// Default sizes of a definition that names none.
inline constexpr uint16_t kDefaultStringSize = 513;  // 512 characters and the terminator
inline constexpr uint16_t kDefaultWideStringSize = 256;
inline constexpr uint16_t kDefaultGuidSize =
    39;  // "{...}" text of 38 characters and the terminator

// The subtype a code stands for: a subtype not listed for the family is
// treated as subtype 0 of the family.
TFieldSubtype NormalizeFieldSubtype(TFieldType type, TFieldSubtype subtype);

// The string id of the type's display name; 0 for a type without one (the
// wide string and the codes without engine meaning).
TStringId FieldTypeNameId(TFieldType type, TFieldSubtype subtype);
// The display name itself ("Integer", "AutoInc", ...); empty when none.
std::string_view FieldTypeDisplayName(TFieldType type, TFieldSubtype subtype);

// Bytes of a value in a record slot for a declared size. Saturates at 65535,
// the largest size a descriptor holds (definition checks refuse such sizes).
uint16_t FieldStoredSize(TFieldType type, TFieldSubtype subtype, uint16_t declared_size);
// Bytes of a value in memory and in keys for a stored size: the stored size,
// except 8 for BCD.
uint16_t FieldValueSizeOf(TFieldType type, uint16_t physical_size);

// Default size of a type that a definition leaves open; 0 when the type has none.
uint16_t FieldTypeDataSize(TFieldType type, TFieldSubtype subtype);

// --- Readers and writers of the value images ----------------------------------
// The image may sit at any address in a record; the bytes are little-endian.
// Inline: every page, header and record field goes through them, and a call
// per value showed in profiles of look-ups and scans.

namespace field_image {

template <typename T>
inline T ReadLittleEndian(const uint8_t* image) {
  T value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, image, sizeof value);
  } else {
    for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | image[i]);
  }
  return value;
}

template <typename T>
inline void WriteLittleEndian(uint8_t* image, T value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(image, &value, sizeof value);
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) {
      image[i] = static_cast<uint8_t>(value & 0xFF);
      value = static_cast<T>(value >> 8);
    }
  }
}

}  // namespace field_image

inline int16_t ReadInt16Value(const uint8_t* image) {
  return static_cast<int16_t>(field_image::ReadLittleEndian<uint16_t>(image));
}
inline uint16_t ReadUInt16Value(const uint8_t* image) { return field_image::ReadLittleEndian<uint16_t>(image); }
inline int32_t ReadInt32Value(const uint8_t* image) {
  return static_cast<int32_t>(field_image::ReadLittleEndian<uint32_t>(image));
}
inline int64_t ReadInt64Value(const uint8_t* image) {
  return static_cast<int64_t>(field_image::ReadLittleEndian<uint64_t>(image));
}
inline double ReadDoubleValue(const uint8_t* image) {
  return std::bit_cast<double>(field_image::ReadLittleEndian<uint64_t>(image));
}

inline void WriteInt16Value(uint8_t* image, int16_t value) {
  field_image::WriteLittleEndian(image, static_cast<uint16_t>(value));
}
inline void WriteUInt16Value(uint8_t* image, uint16_t value) { field_image::WriteLittleEndian(image, value); }
inline void WriteInt32Value(uint8_t* image, int32_t value) {
  field_image::WriteLittleEndian(image, static_cast<uint32_t>(value));
}
inline void WriteInt64Value(uint8_t* image, int64_t value) {
  field_image::WriteLittleEndian(image, static_cast<uint64_t>(value));
}
inline void WriteDoubleValue(uint8_t* image, double value) {
  field_image::WriteLittleEndian(image, std::bit_cast<uint64_t>(value));
}

}  // namespace vorlek
