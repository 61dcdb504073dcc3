#pragma once
// Field descriptors as tests build them.
#include <cstdint>
#include <string>
#include <utility>

#include "engine/core/index_desc.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/field_types.h"

namespace vorlek::testing {

// A field as a table definition declares it: number, name, type and declared
// size; the rest (physical size, offset) is left to the table's files.
inline TFieldDesc DeclaredField(uint16_t number, std::string name, TFieldType type, uint16_t size = 0) {
  TFieldDesc desc;
  desc.number = number;
  desc.name = std::move(name);
  desc.type = type;
  desc.size = size;
  return desc;
}

// A field of a type with its physical size worked out, for record images and
// keys that need no number or name.
inline TFieldDesc SizedField(TFieldType type, TFieldSubtype subtype = kFieldSubtypeNone, uint16_t size = 0) {
  TFieldDesc desc;
  desc.type = type;
  desc.subtype = subtype;
  desc.size = size;
  CalcFieldPhysicalSize(desc);
  return desc;
}

// An index over one field, ascending.
inline TIndexDesc SingleFieldIndex(std::string name, uint16_t field, bool unique) {
  TIndexDesc index;
  index.name = std::move(name);
  index.unique = unique ? 1 : 0;
  index.key_field_count = 1;
  index.key_field_numbers[0] = field;
  return index;
}

}  // namespace vorlek::testing
