// The sorted answer column of an IN / NOT IN sub-query.
//
// The values of one answer column share one type, so the comparison rules
// order them totally; an operand of another type compares against them
// monotonically (numbers through their value, dates through their moment,
// text by the statement locale), which keeps the binary search exact. A
// pair of types without an ordering rule compares unequal everywhere, so
// the first probe settles it.
#include "engine/sql/sub_query_values.h"

#include <algorithm>

#include "engine/expr/typed_operators.h"

namespace vorlek {

void TSubQueryValues::Add(std::unique_ptr<TExpToken> value) {
  if (value->is_null) {
    has_null_ = true;
    return;
  }
  values_.push_back(std::move(value));
}

void TSubQueryValues::Seal(TLocaleId locale_id) {
  std::stable_sort(values_.begin(), values_.end(), [locale_id](const auto& a, const auto& b) {
    return CompareTokenValues(*a, *b, locale_id) < 0;
  });
}

bool TSubQueryValues::Contains(const TExpToken& operand, TLocaleId locale_id) const {
  if (operand.is_null) return has_null_;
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
