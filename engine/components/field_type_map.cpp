/*
 * Translates between the component data types and the engine's type and subtype codes in both
 * directions. It also copies an engine field descriptor into the form a field definition takes.
 * EngineTypeOf and DataFieldTypeOf are not exact inverses, because several component types share
 * one engine code and several engine codes map to one component type.
 */
#include "engine/components/field_type_map.h"

#include "engine/lib/field_types.h"

namespace vorlek {

bool IsBlobDataType(TDataFieldType type) {
  switch (type) {
    // Memo and Graphic are BLOB types here and also get their own subtypes in EngineTypeOf; the
    // remaining kinds share the plain BLOB code.
    case TDataFieldType::Blob:
    case TDataFieldType::Memo:
    case TDataFieldType::Graphic:
    case TDataFieldType::FmtMemo:
    case TDataFieldType::OleObject:
    case TDataFieldType::DbOleObject:
    case TDataFieldType::TypedBinary:
    case TDataFieldType::BinaryLarge:
    case TDataFieldType::CharacterLarge:
      return true;
    default:
      return false;
  }
}

TEngineTypeCode EngineTypeOf(TDataFieldType type) {
  using T = TDataFieldType;
  switch (type) {
    case T::String: return {kFieldTypeString, kFieldSubtypeNone};
    case T::FixedChar: return {kFieldTypeString, kFieldSubtypeFixedChar};
    case T::WideString: return {kFieldTypeString, kFieldSubtypeWideChar};
    case T::Guid: return {kFieldTypeString, kFieldSubtypeGuid};
    case T::Memo: return {kFieldTypeBlob, kFieldSubtypeMemo};
    case T::Graphic: return {kFieldTypeBlob, kFieldSubtypeGraphic};
    case T::SmallInt: return {kFieldTypeSmallInt, kFieldSubtypeNone};
    case T::Boolean: return {kFieldTypeBoolean, kFieldSubtypeNone};
    case T::Word: return {kFieldTypeWord, kFieldSubtypeNone};
    case T::Integer: return {kFieldTypeInteger, kFieldSubtypeNone};
    case T::AutoInc: return {kFieldTypeInteger, kFieldSubtypeAutoInc};
    case T::Date: return {kFieldTypeDate, kFieldSubtypeNone};
    case T::Time: return {kFieldTypeTime, kFieldSubtypeNone};
    case T::Float: return {kFieldTypeFloat, kFieldSubtypeNone};
    case T::Currency: return {kFieldTypeFloat, kFieldSubtypeCurrency};
    case T::DateTime: return {kFieldTypeTimestamp, kFieldSubtypeNone};
    case T::BCD: return {kFieldTypeBcd, kFieldSubtypeNone};
    case T::LargeInt: return {kFieldTypeLargeInt, kFieldSubtypeNone};
    case T::Bytes: return {kFieldTypeBytes, kFieldSubtypeNone};
    case T::VarBytes: return {kFieldTypeVarBytes, kFieldSubtypeNone};
    default:
      // Blob, FmtMemo, OleObject, DbOleObject, TypedBinary, BinaryLarge and CharacterLarge all
      // become a plain engine BLOB with subtype none, so the engine code does not keep their
      // distinct kinds.
      if (IsBlobDataType(type)) return {kFieldTypeBlob, kFieldSubtypeNone};
      // Types with no engine counterpart, such as Unknown, Cursor, ADT, Variant or Interface,
      // return the default code whose type is kFieldTypeNone. Callers treat that code as meaning
      // there is no engine type.
      return {};
  }
}

TDataFieldType DataFieldTypeOf(TFieldType type, TFieldSubtype subtype) {
  using T = TDataFieldType;
  switch (type) {
    case kFieldTypeString:
      if (subtype == kFieldSubtypeFixedChar) return T::FixedChar;
      if (subtype == kFieldSubtypeWideChar) return T::WideString;
      if (subtype == kFieldSubtypeGuid) return T::Guid;
      // An unrecognised string subtype falls back to plain String.
      return T::String;
    case kFieldTypeDate: return T::Date;
    case kFieldTypeBlob:
      if (subtype == 22 || subtype == 24 || subtype == 33) return T::Memo;
      if (subtype == kFieldSubtypeGraphic) return T::Graphic;
      // Any other BLOB subtype is a plain Blob.
      return T::Blob;
    case kFieldTypeBoolean: return T::Boolean;
    case kFieldTypeSmallInt: return T::SmallInt;
    // Only the AutoInc subtype separates auto-increment from plain Integer, and Currency likewise
    // shares the Float code, told apart only by its subtype.
    case kFieldTypeInteger: return subtype == kFieldSubtypeAutoInc ? T::AutoInc : T::Integer;
    case kFieldTypeFloat: return subtype == kFieldSubtypeCurrency ? T::Currency : T::Float;
    case kFieldTypeBcd: return T::BCD;
    case kFieldTypeBytes: return T::Bytes;
    case kFieldTypeTime: return T::Time;
    case kFieldTypeTimestamp: return T::DateTime;
    case kFieldTypeWord: return T::Word;
    case 13: return T::Integer;
    case kFieldTypeVarBytes: return T::VarBytes;
    case kFieldTypeLargeInt:
    case 19: return T::LargeInt;
    case 20: return T::ADT;
    case 21: return T::Array;
    case 22: return T::Reference;
    case 23: return T::DataSet;
    // Codes not listed give Unknown.
    default: return T::Unknown;
  }
}

bool IsStringDataType(TDataFieldType type) {
  return type == TDataFieldType::String || type == TDataFieldType::FixedChar ||
         type == TDataFieldType::WideString || type == TDataFieldType::Guid;
}

TFieldDescInfo ConvertFieldDesc(const TFieldDesc& desc) {
  TFieldDescInfo info;
  info.data_type = DataFieldTypeOf(desc.type, desc.subtype);
  // The size carries over only for strings, bytes and variable bytes, and for BCD the descriptor's
  // decimals go into size instead. Every other type keeps 0. WideString is an engine string, so it
  // takes the descriptor's size as it is.
  if (desc.type == kFieldTypeString || desc.type == kFieldTypeBytes || desc.type == kFieldTypeVarBytes)
    info.size = desc.size;
  else if (desc.type == kFieldTypeBcd)
    info.size = desc.decimals;
  // The remaining members copy across unchanged.
  info.field_number = desc.number;
  info.name = desc.name;
  info.required = desc.required;
  info.default_value = desc.default_value;
  info.min_value = desc.min_value;
  info.max_value = desc.max_value;
  info.description = desc.description;
  info.character_case = desc.character_case;
  info.blob_compression = desc.blob_compression;
  return info;
}

}  // namespace vorlek
