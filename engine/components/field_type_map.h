#pragma once
// The component layer's data types and their mapping to and from the
// engine's type and subtype codes.
#include <cstdint>
#include <string>

#include "engine/lib/field_desc.h"

namespace vorlek {

// The data types of fields, parameters and custom functions. The numbers are
// stored in "ParamData" (one byte per parameter) and must never change.
enum class TDataFieldType : uint8_t {
  Unknown = 0,
  String = 1,
  SmallInt = 2,
  Integer = 3,
  Word = 4,
  Boolean = 5,
  Float = 6,
  Currency = 7,
  BCD = 8,
  Date = 9,
  Time = 10,
  DateTime = 11,
  Bytes = 12,
  VarBytes = 13,
  AutoInc = 14,
  Blob = 15,
  Memo = 16,
  Graphic = 17,
  FmtMemo = 18,
  OleObject = 19,
  DbOleObject = 20,
  TypedBinary = 21,
  Cursor = 22,
  FixedChar = 23,
  WideString = 24,
  LargeInt = 25,
  ADT = 26,
  Array = 27,
  Reference = 28,
  DataSet = 29,
  BinaryLarge = 30,
  CharacterLarge = 31,
  Variant = 32,
  Interface = 33,
  Dispatch = 34,
  Guid = 35,
};
inline constexpr uint8_t kLastDataFieldType = static_cast<uint8_t>(TDataFieldType::Guid);

// The binary object types: BLOB, memo, graphic, formatted memo and the other
// large binary kinds. Their values travel as BLOBs.
bool IsBlobDataType(TDataFieldType type);

// The engine type and subtype a component data type is declared as; type 0
// when it has none. The binary object types are engine BLOBs.
struct TEngineTypeCode {
  TFieldType type = kFieldTypeNone;
  TFieldSubtype subtype = kFieldSubtypeNone;
};
TEngineTypeCode EngineTypeOf(TDataFieldType type);
// The component data type of an engine type and subtype.
TDataFieldType DataFieldTypeOf(TFieldType type, TFieldSubtype subtype);
// The text types: String, FixedChar, WideString and Guid.
bool IsStringDataType(TDataFieldType type);

// What a field definition takes from an engine descriptor.
struct TFieldDescInfo {
  TDataFieldType data_type = TDataFieldType::Unknown;
  // Strings, bytes and variable bytes: the descriptor's size; BCD: the
  // scale; other types 0.
  uint16_t size = 0;
  uint16_t field_number = 0;
  std::string name;
  bool required = false;
  std::string default_value;
  std::string min_value;
  std::string max_value;
  std::string description;
  uint8_t character_case = 0;
  uint8_t blob_compression = 0;
};

TFieldDescInfo ConvertFieldDesc(const TFieldDesc& desc);

}  // namespace vorlek
