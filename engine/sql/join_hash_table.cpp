#include "engine/sql/join_hash_table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string_view>

#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

// A whole number and a float that compare equal have the same double, and
// the double of a whole number is exact wherever a float can equal it.
uint64_t HashOfDouble(double value) {
  if (value == 0) value = 0;  // -0 equals 0
  return std::bit_cast<uint64_t>(value);
}

}  // namespace

std::optional<TJoinHashTable::TKeyKind> TJoinHashTable::KindOfColumn(uint8_t data_type) {
  if (IsIntegerType(data_type)) return TKeyKind::WholeNumber;
  if (data_type == kFieldTypeFloat) return TKeyKind::Float;
  if (data_type == kFieldTypeString) return TKeyKind::Text;
  return std::nullopt;
}

std::optional<uint64_t> TJoinHashTable::HashOf(const TExpToken& value, bool& no_match) {
  no_match = false;
  const uint8_t type = value.data_type;
  switch (kind_) {
    case TKeyKind::WholeNumber:
      if (IsIntegerType(type)) return static_cast<uint64_t>(TokenLargeIntValue(value));
      if (type == kFieldTypeFloat) {
        // Only a float without a fraction, inside the 64-bit range, equals
        // a whole number; NaN equals nothing.
        const long double number = TokenFloatValue(value);
        if (std::isnan(number) || number != std::trunc(number) || number < -0x1p63L || number >= 0x1p63L) {
          no_match = true;
          return std::nullopt;
        }
        return static_cast<uint64_t>(static_cast<int64_t>(number));
      }
      return std::nullopt;
    case TKeyKind::Float: {
      if (!IsIntegerType(type) && type != kFieldTypeFloat) return std::nullopt;
      const long double number = TokenFloatValue(value);
      if (std::isnan(number)) {
        no_match = true;
        return std::nullopt;
      }
      // A whole number no double holds exactly equals no float.
      const double as_double = static_cast<double>(number);
      if (static_cast<long double>(as_double) != number) {
        no_match = true;
        return std::nullopt;
      }
      return HashOfDouble(as_double);
    }
    case TKeyKind::Text:
      if (!IsStringType(type)) return std::nullopt;
      CollationKey(locale_id_, TokenText(value), false, key_);
      return std::hash<std::string_view>{}(key_);
  }
  return std::nullopt;
}

void TJoinHashTable::Add(const TExpToken& value, uint32_t record) {
  if (value.is_null) {
    nulls_.push_back(record);
    return;
  }
  bool no_match = false;
  const std::optional<uint64_t> hash = HashOf(value, no_match);
  // A column value the kind has no hash for (NaN) equals no value at all.
  if (!hash.has_value()) return;
  entries_.emplace_back(*hash, record);
}

void TJoinHashTable::Seal() {
  std::sort(entries_.begin(), entries_.end());
  records_.resize(entries_.size());
  groups_.clear();
  groups_.reserve(entries_.size());
  size_t first = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    records_[i] = entries_[i].second;
    if (i + 1 == entries_.size() || entries_[i + 1].first != entries_[i].first) {
      groups_.emplace(entries_[i].first, std::pair{static_cast<uint32_t>(first), static_cast<uint32_t>(i + 1)});
      first = i + 1;
    }
  }
  std::sort(nulls_.begin(), nulls_.end());
}

std::span<const uint32_t> TJoinHashTable::Find(const TExpToken& value) {
  if (value.is_null) return std::span<const uint32_t>(nulls_);
  bool no_match = false;
  const std::optional<uint64_t> hash = HashOf(value, no_match);
  if (no_match) return std::span<const uint32_t>();
  if (!hash.has_value()) {
    if (every_record_.empty()) {
      every_record_ = records_;
      every_record_.insert(every_record_.end(), nulls_.begin(), nulls_.end());
      std::sort(every_record_.begin(), every_record_.end());
    }
    return std::span<const uint32_t>(every_record_);
  }
  const auto group = groups_.find(*hash);
  if (group == groups_.end()) return std::span<const uint32_t>();
  return std::span<const uint32_t>(records_).subspan(group->second.first,
                                                     group->second.second - group->second.first);
}

}  // namespace vorlek
