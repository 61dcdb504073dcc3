#pragma once
// Order-preserving key images of column values: comparing two images byte by
// byte, unsigned, from the first byte gives the order of the values.
//
// A key field is a null-indicator byte (0 for NULL, 1 for a value, written by
// the key builder, so NULL sorts before every value) followed by a slot of the
// field's value size. Images by type:
//
//   type                      image in the slot (big-endian throughout)
//   1  String, FixedChar,     the bytes up to and including the first zero
//      GUID                   byte; the rest of the slot stays as the key
//                             builder left it (zero-filled), so a shorter
//                             string sorts before its extensions
//   1  wide string (sub 32)   the value's UTF-16LE code units up to the first
//                             zero code unit (all n of a full WIDECHAR(n)
//                             value), each written big-endian, high byte
//                             first, then a zero code unit or what room is
//                             left of it: byte order is then code-unit order
//                             (ending at the first zero byte, as narrow
//                             strings do, would keep one character); a
//                             case-insensitive index upper-cases by the
//                             simple Unicode mapping (UpperCaseWide)
//   2, 6, 10 Date, Integer,   int32, top bit inverted
//      Time
//   5  SmallInt               int16, top bit inverted
//   4, 12 Boolean, Word       uint16 as is (a boolean true is always 00 01)
//   7, 11 Float, Timestamp    double: negative values complemented byte by
//                             byte, others (-0.0 too) with the top bit set
//   8  BCD                    currency (value x 10 000, halves to even), int64
//                             with the top bit inverted
//   18 LargeInt               int64, top bit inverted
//   others (3, 9, 15, ...)    the stored bytes copied unchanged
#include <cstdint>

#include "engine/lib/field_desc.h"

namespace vorlek {

// Writers of the fixed-width images at dest (exactly the width given).
void FloatToIndexKey(double value, uint8_t* dest);         // 8 bytes
void IntegerToIndexKey(int32_t value, uint8_t* dest);      // 4 bytes
void SmallIntToIndexKey(int16_t value, uint8_t* dest);     // 2 bytes
void WordToIndexKey(uint16_t value, uint8_t* dest);        // 2 bytes
void LargeIntToIndexKey(int64_t value, uint8_t* dest);     // 8 bytes
void CurrencyToIndexKey(int64_t currency, uint8_t* dest);  // 8 bytes

// Writes the key image of one value at dest + 1; dest[0] is the null byte,
// which the caller writes. value holds the value in its memory form (the
// descriptor's value size; a BCD value in its 34-byte form) and is never
// changed: a case-insensitive index (no_case) upper-cases a copy under the
// table's locale. dest + 1 must have room for the value size.
void EncodeKeyFieldValue(const TFieldDesc& desc, const uint8_t* value, uint8_t* dest,
                         uint32_t locale_id, bool no_case);

}  // namespace vorlek
