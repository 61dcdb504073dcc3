#include "engine/lib/key_encoding.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "engine/lib/bcd.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

namespace {

void WriteBigEndian(uint64_t value, uint8_t* dest, uint32_t width) {
  for (uint32_t i = width; i-- > 0;) {
    dest[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// A narrow string: the bytes up to and including the first zero byte.
void EncodeNarrowString(const uint8_t* value, uint32_t size, uint8_t* dest, uint32_t locale_id,
                        bool no_case) {
  const void* terminator = std::memchr(value, 0, size);
  const uint32_t length =
      terminator == nullptr
          ? size
          : static_cast<uint32_t>(static_cast<const uint8_t*>(terminator) - value);
  if (no_case) {
    // The caller's value stays as it is: the record it belongs to must keep
    // the case it was written with.
    std::string text(reinterpret_cast<const char*>(value), length);
    UpperCaseLocale(locale_id, text);
    std::memcpy(dest, text.data(), length);  // the mapping is one byte to one byte
  } else {
    std::memcpy(dest, value, length);
  }
  if (length < size) dest[length] = 0;
}

// A wide string: UTF-16LE code units in the value, big-endian in the key, so
// byte order equals code-unit order. The text ends at the first zero code
// unit, not at the first zero byte (most code units have one).
void EncodeWideString(const uint8_t* value, uint32_t size, uint8_t* dest, bool no_case) {
  std::vector<char16_t> units;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<char16_t>(value[i] | (value[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  // The case mapping of the values' case option, so that a value stored
  // upper-cased has the key a case-insensitive index gives it.
  if (no_case) UpperCaseWide(units);
  uint32_t at = 0;
  for (const char16_t unit : units) {
    dest[at++] = static_cast<uint8_t>(unit >> 8);
    dest[at++] = static_cast<uint8_t>(unit & 0xFF);
  }
  // The terminating zero code unit, or what is left of it.
  while (at < size && at < units.size() * 2 + 2) dest[at++] = 0;
}

}  // namespace

void FloatToIndexKey(double value, uint8_t* dest) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  if (value < 0.0) {
    bits = ~bits;  // larger magnitudes come first among negatives
  } else {
    bits |= uint64_t{1} << 63;  // -0.0 joins 0.0 here
  }
  WriteBigEndian(bits, dest, 8);
}

void IntegerToIndexKey(int32_t value, uint8_t* dest) {
  WriteBigEndian(static_cast<uint32_t>(value) ^ 0x80000000u, dest, 4);
}

void SmallIntToIndexKey(int16_t value, uint8_t* dest) {
  WriteBigEndian(static_cast<uint16_t>(value) ^ 0x8000u, dest, 2);
}

void WordToIndexKey(uint16_t value, uint8_t* dest) { WriteBigEndian(value, dest, 2); }

void LargeIntToIndexKey(int64_t value, uint8_t* dest) {
  WriteBigEndian(static_cast<uint64_t>(value) ^ (uint64_t{1} << 63), dest, 8);
}

void CurrencyToIndexKey(int64_t currency, uint8_t* dest) { LargeIntToIndexKey(currency, dest); }

void EncodeKeyFieldValue(const TFieldDesc& desc, const uint8_t* value, uint8_t* dest,
                         uint32_t locale_id, bool no_case) {
  uint8_t* image = dest + 1;
  switch (desc.type) {
    case kFieldTypeString:
      if (NormalizeFieldSubtype(desc.type, desc.subtype) == kFieldSubtypeWideChar) {
        EncodeWideString(value, desc.physical_size, image, no_case);
      } else {
        EncodeNarrowString(value, desc.physical_size, image, locale_id, no_case);
      }
      return;
    case kFieldTypeDate:
    case kFieldTypeInteger:
    case kFieldTypeTime: IntegerToIndexKey(ReadInt32Value(value), image); return;
    case kFieldTypeSmallInt: SmallIntToIndexKey(ReadInt16Value(value), image); return;
    case kFieldTypeBoolean:
      // Any non-zero boolean is true: all true values share one image.
      WordToIndexKey(ReadUInt16Value(value) != 0 ? 1 : 0, image);
      return;
    case kFieldTypeWord: WordToIndexKey(ReadUInt16Value(value), image); return;
    case kFieldTypeFloat:
    case kFieldTypeTimestamp: FloatToIndexKey(ReadDoubleValue(value), image); return;
    case kFieldTypeBcd: CurrencyToIndexKey(BcdToCurrencySaturated(value), image); return;
    case kFieldTypeLargeInt: LargeIntToIndexKey(ReadInt64Value(value), image); return;
    default: std::memcpy(image, value, desc.physical_size); return;
  }
}

}  // namespace vorlek
