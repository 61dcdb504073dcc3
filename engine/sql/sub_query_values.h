#pragma once
// The answer column of an IN / NOT IN sub-query, held for the membership
// test of each outer row. The values are read once per execution. An answer
// of integers is kept as 64-bit numbers in an open-addressed hash table of
// its own (a power of two of slots, at most half of them used, probed one
// after another), so that the test of an integer operand is a multiply, a
// mask and a probe or two; any other answer (or an operand of another type)
// is kept sorted by the comparison rules and searched in halves: paging
// statements test every outer row against a sub-query of all the rows
// before the page. An answer of integers that comes sorted (a sub-query is
// ordered by its column) is searched in halves until its tests have cost
// about what the table would: a paging walk that starts past the rows the
// sub-query covered tests a few rows against a large answer, and filling
// the table's fresh memory would cost more than those tests.
#include <cstddef>
#include <cstdint>
#include <limits>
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
  // Takes one non-NULL value of an answer column of the integer family
  // (data_type: SmallInt, Integer, Word or LargeInt, the same for every
  // value); an answer is taken either this way or through Add, not both.
  void AddInteger(uint8_t data_type, int64_t value);
  // AddInteger of count values stored one after another, stride bytes
  // apart, each in the stored form of data_type (of the integer family,
  // at most 8 bytes).
  void AddStoredIntegers(uint8_t data_type, const uint8_t* values, size_t count, size_t stride);
  // Room for count more values taken through AddInteger.
  void ReserveIntegers(size_t count) { integers_.reserve(integers_.size() + count); }
  void AddNull() { has_null_ = true; }
  // Orders the values taken; called once, before the first Contains.
  void Seal(TLocaleId locale_id);
  // Whether a value equal to operand is among them: NULL equals NULL only,
  // other values by the "=" comparison.
  bool Contains(const TExpToken& operand, TLocaleId locale_id) const;

 private:
  // The integers as tokens, sorted, for an operand that is no integer: made
  // at its first test only.
  void MakeIntegerTokens(TLocaleId locale_id) const;
  void SortValues(TLocaleId locale_id) const;
  bool SearchSorted(const TExpToken& operand, TLocaleId locale_id) const;

  mutable std::vector<std::unique_ptr<TExpToken>> values_;  // non-NULL, sorted by Seal
  // Whether the integer table holds value.
  bool HasInteger(int64_t value) const;
  size_t IntegerSlot(int64_t value) const;
  void BuildIntegerTable() const;

  std::vector<int64_t> integers_;
  // The integer table: slot values, kEmptySlot where none; the one value
  // equal to kEmptySlot is kept aside.
  static constexpr int64_t kEmptySlot = std::numeric_limits<int64_t>::min();
  mutable std::vector<int64_t> integer_slots_;
  mutable size_t integer_mask_ = 0;
  mutable bool has_empty_slot_value_ = false;
  // Sorted integers searched in halves, and the searches left before the
  // table is built instead.
  mutable bool integers_searched_ = false;
  mutable size_t searches_left_ = 0;
  uint8_t integer_type_ = 0;  // 0: the answer is held in values_
  mutable bool integer_tokens_made_ = false;
  bool has_null_ = false;
};

}  // namespace vorlek
