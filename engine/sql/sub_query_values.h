#pragma once
// The answer column of an IN / NOT IN sub-query, held for the membership
// test of each outer row. The values are read once per execution and kept
// sorted by the comparison rules, so that a test is a binary search rather
// than a walk over the whole answer: paging statements test every outer row
// against a sub-query of all the rows before the page.
#include <memory>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

class TSubQueryValues {
 public:
  TSubQueryValues() = default;
  TSubQueryValues(TSubQueryValues&&) noexcept = default;
  TSubQueryValues& operator=(TSubQueryValues&&) noexcept = default;

  // Takes one value of the answer; a NULL one only counts as present.
  void Add(std::unique_ptr<TExpToken> value);
  // Orders the values taken; called once, before the first Contains.
  void Seal(TLocaleId locale_id);
  // Whether a value equal to operand is among them: NULL equals NULL only,
  // other values by the "=" comparison.
  bool Contains(const TExpToken& operand, TLocaleId locale_id) const;

 private:
  std::vector<std::unique_ptr<TExpToken>> values_;  // non-NULL, sorted by Seal
  bool has_null_ = false;
};

}  // namespace vorlek
