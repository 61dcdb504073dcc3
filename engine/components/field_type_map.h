#pragma once
// The dataset layer's field types and the mapping from the engine's type and
// subtype codes to them.
#include <cstdint>
#include <string>

#include "engine/lib/field_desc.h"

namespace vorlek {

enum class TFieldDataType : uint8_t {
  Unknown, String, FixedChar, WideString, Guid, Date, Blob, Memo, Graphic, Boolean, SmallInt, Integer, AutoInc,
  Float, Currency, BCD, Bytes, Time, DateTime, Word, VarBytes, LargeInt, ADT, Array, Reference, DataSet
};

// The engine type code and subtype of a field type (0 for a type the engine
// has no code for).
struct TEngineFieldType {
  uint8_t type = 0;
  uint8_t subtype = 0;
};

TFieldDataType EngineToFieldDataType(uint8_t type, uint8_t subtype);
TEngineFieldType FieldDataTypeToEngine(TFieldDataType type);
bool IsBlobDataType(TFieldDataType type);
bool IsStringDataType(TFieldDataType type);

// What a field definition takes from an engine descriptor.
struct TFieldDescInfo {
  TFieldDataType data_type = TFieldDataType::Unknown;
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
