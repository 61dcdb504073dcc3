/*
 * Derives what the engine needs from a two-byte type code: the effective subtype, the display-name
 * string id and its text, the bytes a value takes in a record slot, its size in keys and
 * computations, and the default size a definition falls back on. Wherever a result depends on a
 * String or BLOB subtype, the subtype goes through NormalizeFieldSubtype first, so an unlisted
 * subtype acts as subtype 0 of its family. The Integer and Float branches compare the raw subtype,
 * which gives the same result because normalization keeps only the one listed subtype. None of the
 * functions keeps state.
 */
#include "engine/lib/field_types.h"

#include <bit>
#include <string>

namespace vorlek {

// Each family accepts only its listed subtypes. For example, String with Currency (21) gives 0,
// while Integer with AutoInc (29) stays 29. Meaningful types without listed subtypes, such as Date
// or BCD, always yield 0.
TFieldSubtype NormalizeFieldSubtype(TFieldType type, TFieldSubtype subtype) {
  switch (type) {
    case kFieldTypeString:
      if (subtype == kFieldSubtypeFixedChar || subtype == kFieldSubtypeWideChar ||
          subtype == kFieldSubtypeGuid) {
        return subtype;
      }
      return kFieldSubtypeNone;
    case kFieldTypeBlob:
      if (subtype == kFieldSubtypeMemo || subtype == kFieldSubtypeGraphic) return subtype;
      return kFieldSubtypeNone;
    case kFieldTypeInteger: return subtype == kFieldSubtypeAutoInc ? subtype : kFieldSubtypeNone;
    case kFieldTypeFloat: return subtype == kFieldSubtypeCurrency ? subtype : kFieldSubtypeNone;
    default:
      // Codes without engine meaning keep whatever subtype they carry.
      if (type == 13 || type == 14 || type == 16 || type == 17 || type >= kFirstUnusedFieldType) {
        return subtype;
      }
      return kFieldSubtypeNone;
  }
}

TStringId FieldTypeNameId(TFieldType type, TFieldSubtype subtype) {
  switch (type) {
    case kFieldTypeString:
      switch (NormalizeFieldSubtype(type, subtype)) {
        case kFieldSubtypeFixedChar: return STypeNameFixedChar;
        case kFieldSubtypeGuid: return STypeNameGUID;
        case kFieldSubtypeWideChar: return 0;  // the wide string has no display name of its own
        default: return STypeNameString;
      }
    case kFieldTypeDate: return STypeNameDate;
    case kFieldTypeBlob:
      switch (NormalizeFieldSubtype(type, subtype)) {
        case kFieldSubtypeMemo: return STypeNameMemo;
        case kFieldSubtypeGraphic: return STypeNameGraphic;
        default: return STypeNameBLOB;
      }
    case kFieldTypeBoolean: return STypeNameBoolean;
    case kFieldTypeSmallInt: return STypeNameSmallInt;
    case kFieldTypeInteger:
      return subtype == kFieldSubtypeAutoInc ? STypeNameAutoInc : STypeNameInteger;
    case kFieldTypeFloat:
      return subtype == kFieldSubtypeCurrency ? STypeNameCurrency : STypeNameFloat;
    case kFieldTypeBcd: return STypeNameBCD;
    case kFieldTypeBytes: return STypeNameBytes;
    case kFieldTypeTime: return STypeNameTime;
    case kFieldTypeTimestamp: return STypeNameTimestamp;
    case kFieldTypeWord: return STypeNameWord;
    case kFieldTypeVarBytes: return STypeNameVarBytes;
    case kFieldTypeLargeInt: return STypeNameLargeInt;
    default: return 0;
  }
}

std::string_view FieldTypeDisplayName(TFieldType type, TFieldSubtype subtype) {
  const TStringId id = FieldTypeNameId(type, subtype);
  // An id of 0 yields an empty view without calling LoadText, so a caller can test empty() for the
  // wide string and the codes without engine meaning.
  return id == 0 ? std::string_view{} : LoadText(id);
}

uint16_t FieldStoredSize(TFieldType type, TFieldSubtype subtype, uint16_t declared_size) {
  // The size is computed in 32 bits so the wide doubling cannot wrap before the saturating check.
  // A wide string of 20 characters takes 41 bytes; one of 40000 would need 80001 and is returned
  // as 65535.
  uint32_t size = declared_size;
  switch (type) {
    case kFieldTypeString:
      // Room for the terminating zero; a wide string holds two bytes a character.
      size = NormalizeFieldSubtype(type, subtype) == kFieldSubtypeWideChar
                 ? uint32_t{declared_size} * 2 + 1
                 : uint32_t{declared_size} + 1;
      break;
    case kFieldTypeDate:
    case kFieldTypeInteger:
    case kFieldTypeTime: size = 4; break;
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeWord: size = 2; break;
    case kFieldTypeBlob:
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
    case kFieldTypeLargeInt: size = 8; break;
    // BCD ignores the declared size and always takes the 34-byte packed image.
    case kFieldTypeBcd: size = kBcdStoredSize; break;
    default: break;  // Bytes, VarBytes and the codes without meaning: the declared size
  }
  return size > 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(size);
}

uint16_t FieldValueSizeOf(TFieldType type, uint16_t physical_size) {
  // Only BCD differs: its 34-byte slot travels as an 8-byte currency value, so a BCD key part is 8
  // bytes.
  return type == kFieldTypeBcd ? kBcdValueSize : physical_size;
}

uint16_t FieldTypeDataSize(TFieldType type, TFieldSubtype subtype) {
  switch (type) {
    case kFieldTypeString:
      switch (NormalizeFieldSubtype(type, subtype)) {
        case kFieldSubtypeWideChar: return kDefaultWideStringSize;
        case kFieldSubtypeGuid: return kDefaultGuidSize;
        default: return kDefaultStringSize;
      }
    case kFieldTypeBlob:
    case kFieldTypeBytes:
    // BLOB and the byte types borrow the string default of 513, so a Bytes field declared without
    // a size gets 513 bytes.
    case kFieldTypeVarBytes: return kDefaultStringSize;
    case kFieldTypeDate:
    case kFieldTypeInteger:
    case kFieldTypeTime: return 4;
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeWord: return 2;
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
    case kFieldTypeLargeInt: return 8;
    case kFieldTypeBcd: return kBcdStoredSize;
    // Codes without engine meaning return 0, leaving the size to the definition.
    default: return 0;
  }
}

}  // namespace vorlek
