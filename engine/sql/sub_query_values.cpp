// The answer column of an IN / NOT IN sub-query.
//
// The values of one answer column share one type, so the comparison rules
// order them totally; an operand of another type compares against them
// monotonically (numbers through their value, dates through their moment,
// text by the statement locale), which keeps the binary search exact. A
// pair of types without an ordering rule compares unequal everywhere, so
// the first probe settles it.
//
// Two integers of the integer family are equal exactly when their 64-bit
// values are (the comparison rules compare them so), which lets an integer
// operand test an integer answer through the hash set alone.
#include "engine/sql/sub_query_values.h"

#include <algorithm>

#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"

namespace vorlek {

void TSubQueryValues::Add(std::unique_ptr<TExpToken> value) {
  if (value->is_null) {
    has_null_ = true;
    return;
  }
  values_.push_back(std::move(value));
}

void TSubQueryValues::AddInteger(uint8_t data_type, int64_t value) {
  integer_type_ = data_type;
  integers_.push_back(value);
}

void TSubQueryValues::AddStoredIntegers(uint8_t data_type, const uint8_t* values, size_t count, size_t stride) {
  if (count == 0) return;
  integer_type_ = data_type;
  const size_t first = integers_.size();
  integers_.resize(first + count);
  int64_t* const out = integers_.data() + first;
  // The type is the same for every value: one switch for the run.
  const auto decode = [&](auto read) {
    for (size_t i = 0; i < count; ++i) out[i] = read(values + i * stride);
  };
  switch (data_type) {
    case kFieldTypeLargeInt:
      decode([](const uint8_t* value) { return ReadInt64Value(value); });
      break;
    case kFieldTypeInteger:
      decode([](const uint8_t* value) { return int64_t{ReadInt32Value(value)}; });
      break;
    default:
      decode([&](const uint8_t* value) { return int64_t{TokenIntegerValue(data_type, value)}; });
      break;
  }
}

// A search in halves costs about as much as this many table probes; the
// table, about one probe per value to fill.
constexpr size_t kProbesPerSearch = 8;

void TSubQueryValues::Seal(TLocaleId locale_id) {
  if (integer_type_ != 0) {
    if (std::is_sorted(integers_.begin(), integers_.end())) {
      integers_searched_ = true;
      searches_left_ = integers_.size() / kProbesPerSearch;
      return;
    }
    BuildIntegerTable();
    return;
  }
  SortValues(locale_id);
}

void TSubQueryValues::BuildIntegerTable() const {
  integers_searched_ = false;
  size_t slots = 16;
  while (slots < integers_.size() * 2) slots *= 2;
  integer_slots_.assign(slots, kEmptySlot);
  integer_mask_ = slots - 1;
  for (const int64_t value : integers_) {
    if (value == kEmptySlot) {
      has_empty_slot_value_ = true;
      continue;
    }
    size_t slot = IntegerSlot(value);
    while (integer_slots_[slot] != kEmptySlot && integer_slots_[slot] != value) slot = (slot + 1) & integer_mask_;
    integer_slots_[slot] = value;
  }
}

size_t TSubQueryValues::IntegerSlot(int64_t value) const {
  // Fibonacci hashing: the high bits of the product spread keys that differ
  // only in their low bits (consecutive ids) over the whole table.
  const uint64_t mixed = static_cast<uint64_t>(value) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(mixed >> 32) & integer_mask_;
}

bool TSubQueryValues::HasInteger(int64_t value) const {
  if (integers_searched_) {
    if (searches_left_ > 0) {
      --searches_left_;
      return std::binary_search(integers_.begin(), integers_.end(), value);
    }
    BuildIntegerTable();
  }
  if (value == kEmptySlot) return has_empty_slot_value_;
  if (integer_slots_.empty()) return false;
  for (size_t slot = IntegerSlot(value);; slot = (slot + 1) & integer_mask_) {
    const int64_t held = integer_slots_[slot];
    if (held == value) return true;
    if (held == kEmptySlot) return false;
  }
}

void TSubQueryValues::MakeIntegerTokens(TLocaleId locale_id) const {
  if (integer_tokens_made_) return;
  integer_tokens_made_ = true;
  values_.clear();
  values_.reserve(integers_.size());
  for (const int64_t integer : integers_) {
    auto value = std::make_unique<TExpToken>();
    value->token_class = TExpTokenClass::Column;
    value->data_type = integer_type_;
    value->data_size = FixedValueSize(integer_type_);
    StoreIntegerResult(*value, integer);
    values_.push_back(std::move(value));
  }
  SortValues(locale_id);
}

void TSubQueryValues::SortValues(TLocaleId locale_id) const {
  std::stable_sort(values_.begin(), values_.end(), [locale_id](const auto& a, const auto& b) {
    return CompareTokenValues(*a, *b, locale_id) < 0;
  });
}

bool TSubQueryValues::Contains(const TExpToken& operand, TLocaleId locale_id) const {
  if (operand.is_null) return has_null_;
  if (integer_type_ != 0) {
    if (IsIntegerType(operand.data_type)) return HasInteger(TokenLargeIntValue(operand));
    MakeIntegerTokens(locale_id);
  }
  return SearchSorted(operand, locale_id);
}

bool TSubQueryValues::SearchSorted(const TExpToken& operand, TLocaleId locale_id) const {
  size_t low = 0;
  size_t high = values_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const int order = CompareTokenValues(operand, *values_[middle], locale_id);
    if (order == 0) return true;
    if (order == kNotComparable) return false;
    if (order < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return false;
}

}  // namespace vorlek
