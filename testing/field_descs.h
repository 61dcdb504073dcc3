#pragma once
// Field descriptors as tests build them.
#include <cstdint>
#include <string>
#include <utility>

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

}  // namespace vorlek::testing
