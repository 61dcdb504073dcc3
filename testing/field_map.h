#pragma once
// The fields of a table by number, as index definitions and key builders look
// them up, and index definitions over them.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// An index definition over the fields numbers, in key order; the rest (key
// size, compression, flags) is left to the test.
inline TIndexDesc KeyedIndex(std::string name, const std::vector<uint16_t>& numbers, bool unique = false) {
  TIndexDesc desc;
  desc.name = std::move(name);
  desc.unique = unique ? 1 : 0;
  desc.key_field_count = static_cast<uint8_t>(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) desc.key_field_numbers[i] = numbers[i];
  return desc;
}

}  // namespace vorlek::testing
