#pragma once
// The fields of a table by number, as index definitions and key builders look
// them up.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "engine/core/index_desc.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/field_types.h"

namespace vorlek::testing {

class TFieldMap {
 public:
  // Adds a field with the bytes of its value in a record slot.
  TFieldMap& Add(uint16_t number, std::string name, TFieldType type, TFieldSubtype subtype, uint16_t physical_size) {
    TFieldDesc& field = fields_[number];
    field.number = number;
    field.name = std::move(name);
    field.type = type;
    field.subtype = subtype;
    field.physical_size = physical_size;
    return *this;
  }

  // The field, or nullptr when the table has none of that number.
  const TFieldDesc* Find(uint16_t number) const {
    auto it = fields_.find(number);
    return it == fields_.end() ? nullptr : &it->second;
  }

  // A lookup that reads this map: the map must outlive its users.
  TIndexFieldLookup Lookup() const {
    return [this](uint16_t number) { return Find(number); };
  }

 private:
  std::map<uint16_t, TFieldDesc> fields_;
};

}  // namespace vorlek::testing
