#include "engine/lib/field_types.h"

#include <bit>
#include <cctype>
#include <string>

#include "engine/lib/conversions.h"
#include "engine/lib/field_desc.h"

namespace vorlek {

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
  return id == 0 ? std::string_view{} : LoadText(id);
}

uint16_t FieldStoredSize(TFieldType type, TFieldSubtype subtype, uint16_t declared_size) {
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
    case kFieldTypeBcd: size = kBcdStoredSize; break;
    default: break;  // Bytes, VarBytes and the codes without meaning: the declared size
  }
  return size > 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(size);
}

uint16_t FieldValueSizeOf(TFieldType type, uint16_t physical_size) {
  return type == kFieldTypeBcd ? kBcdValueSize : physical_size;
}

void CalcFieldPhysicalSize(TFieldDesc& desc) {
  desc.physical_size = FieldStoredSize(desc.type, desc.subtype, desc.size);
}

void CalcFieldPhysicalDecimals(TFieldDesc& desc) { desc.physical_decimals = desc.decimals; }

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
    default: return 0;
  }
}

uint16_t FieldValueSize(const TFieldDesc& desc) {
  return FieldValueSizeOf(desc.type, desc.physical_size);
}

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsValidFieldValueText(std::string_view text, TFieldType type) {
  if (type == kFieldTypeString || type == kFieldTypeBytes || type == kFieldTypeVarBytes ||
      text.empty() || type >= kFirstUnusedFieldType) {
    return true;
  }
  switch (type) {
    case kFieldTypeBlob: return false;  // a BLOB column takes no default and no limits
    case kFieldTypeDate: return EqualsIgnoringCase(text, "CURRENT_DATE") || IsValidDateText(text);
    case kFieldTypeTime: return EqualsIgnoringCase(text, "CURRENT_TIME") || IsValidTimeText(text);
    case kFieldTypeTimestamp:
      return EqualsIgnoringCase(text, "CURRENT_TIMESTAMP") ||
             EqualsIgnoringCase(text, "CURRENT_DATE") || EqualsIgnoringCase(text, "CURRENT_TIME") ||
             IsValidDateText(text) || IsValidTimestampText(text) || IsValidTimeText(text);
    case kFieldTypeBoolean: return IsValidBooleanText(text);
    case kFieldTypeSmallInt: return IsValidSmallIntText(text);
    case kFieldTypeInteger: return IsValidIntegerText(text);
    case kFieldTypeWord: return IsValidWordText(text);
    case kFieldTypeLargeInt: return IsValidLargeIntText(text);
    case kFieldTypeFloat: return IsValidFloatText(text);
    case kFieldTypeBcd: return IsValidBcdText(text);
    case 13:
    case 14:
    case 16:
    case 17: return true;
    default: return false;  // type 0 is no type
  }
}

}  // namespace vorlek
