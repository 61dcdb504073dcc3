#include "engine/components/field_type_map.h"

#include "engine/lib/field_types.h"

namespace vorlek {

TFieldDataType EngineToFieldDataType(uint8_t type, uint8_t subtype) {
  switch (type) {
    case kFieldTypeString:
      if (subtype == kFieldSubtypeFixedChar) return TFieldDataType::FixedChar;
      if (subtype == kFieldSubtypeWideChar) return TFieldDataType::WideString;
      if (subtype == kFieldSubtypeGuid) return TFieldDataType::Guid;
      return TFieldDataType::String;
    case kFieldTypeDate:
      return TFieldDataType::Date;
    case kFieldTypeBlob:
      // 22 memo, 24 formatted memo and 33 wide memo read as text.
      if (subtype == kFieldSubtypeMemo || subtype == 24 || subtype == 33) return TFieldDataType::Memo;
      if (subtype == kFieldSubtypeGraphic) return TFieldDataType::Graphic;
      return TFieldDataType::Blob;
    case kFieldTypeBoolean:
      return TFieldDataType::Boolean;
    case kFieldTypeSmallInt:
      return TFieldDataType::SmallInt;
    case kFieldTypeInteger:
      return subtype == kFieldSubtypeAutoInc ? TFieldDataType::AutoInc : TFieldDataType::Integer;
    case kFieldTypeFloat:
      return subtype == kFieldSubtypeCurrency ? TFieldDataType::Currency : TFieldDataType::Float;
    case kFieldTypeBcd:
      return TFieldDataType::BCD;
    case kFieldTypeBytes:
      return TFieldDataType::Bytes;
    case kFieldTypeTime:
      return TFieldDataType::Time;
    case kFieldTypeTimestamp:
      return TFieldDataType::DateTime;
    case kFieldTypeWord:
      return TFieldDataType::Word;
    case 13:
      return TFieldDataType::Integer;
    case kFieldTypeVarBytes:
      return TFieldDataType::VarBytes;
    case kFieldTypeLargeInt:
    case 19:
      return TFieldDataType::LargeInt;
    case 20:
      return TFieldDataType::ADT;
    case 21:
      return TFieldDataType::Array;
    case 22:
      return TFieldDataType::Reference;
    case 23:
      return TFieldDataType::DataSet;
    default:
      return TFieldDataType::Unknown;
  }
}

TEngineFieldType FieldDataTypeToEngine(TFieldDataType type) {
  switch (type) {
    case TFieldDataType::String: return {kFieldTypeString, 0};
    case TFieldDataType::FixedChar: return {kFieldTypeString, kFieldSubtypeFixedChar};
    case TFieldDataType::WideString: return {kFieldTypeString, kFieldSubtypeWideChar};
    case TFieldDataType::Guid: return {kFieldTypeString, kFieldSubtypeGuid};
    case TFieldDataType::Date: return {kFieldTypeDate, 0};
    case TFieldDataType::Blob: return {kFieldTypeBlob, 0};
    case TFieldDataType::Memo: return {kFieldTypeBlob, kFieldSubtypeMemo};
    case TFieldDataType::Graphic: return {kFieldTypeBlob, kFieldSubtypeGraphic};
    case TFieldDataType::Boolean: return {kFieldTypeBoolean, 0};
    case TFieldDataType::SmallInt: return {kFieldTypeSmallInt, 0};
    case TFieldDataType::Integer: return {kFieldTypeInteger, 0};
    case TFieldDataType::AutoInc: return {kFieldTypeInteger, kFieldSubtypeAutoInc};
    case TFieldDataType::Float: return {kFieldTypeFloat, 0};
    case TFieldDataType::Currency: return {kFieldTypeFloat, kFieldSubtypeCurrency};
    case TFieldDataType::BCD: return {kFieldTypeBcd, 0};
    case TFieldDataType::Bytes: return {kFieldTypeBytes, 0};
    case TFieldDataType::Time: return {kFieldTypeTime, 0};
    case TFieldDataType::DateTime: return {kFieldTypeTimestamp, 0};
    case TFieldDataType::Word: return {kFieldTypeWord, 0};
    case TFieldDataType::VarBytes: return {kFieldTypeVarBytes, 0};
    case TFieldDataType::LargeInt: return {kFieldTypeLargeInt, 0};
    default: return {};
  }
}

bool IsBlobDataType(TFieldDataType type) {
  return type == TFieldDataType::Blob || type == TFieldDataType::Memo || type == TFieldDataType::Graphic;
}

bool IsStringDataType(TFieldDataType type) {
  return type == TFieldDataType::String || type == TFieldDataType::FixedChar ||
         type == TFieldDataType::WideString || type == TFieldDataType::Guid;
}

TFieldDescInfo ConvertFieldDesc(const TFieldDesc& desc) {
  TFieldDescInfo info;
  info.data_type = EngineToFieldDataType(desc.type, desc.subtype);
  if (desc.type == kFieldTypeString || desc.type == kFieldTypeBytes || desc.type == kFieldTypeVarBytes)
    info.size = desc.size;
  else if (desc.type == kFieldTypeBcd)
    info.size = desc.decimals;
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
