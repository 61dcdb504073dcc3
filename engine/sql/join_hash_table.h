#pragma once
// TJoinHashTable: the records of a join's target grouped by the value of the
// column its equality tests, built once for a statement when no index of the
// target serves that equality. Each row of the tables before the target
// then finds its candidates with one probe instead of a pass over every
// record slot of the target.
//
// Values are reduced to a 64-bit hash under the "=" comparison: two values
// that compare equal always hash alike (whole numbers through their value,
// floats through their double, text through its collation key), while two
// values that hash alike need not be equal. The candidates of a probe are
// therefore a superset of the matches; the join tests each candidate with
// its whole condition, as the cursor's filter would have. A NULL equals a
// NULL, so NULLs form a group of their own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

class TJoinHashTable {
 public:
  // How the values of the hashed column are reduced (by the column's type).
  enum class TKeyKind : uint8_t { WholeNumber, Float, Text };

  // The kind for a column of data_type; nothing for a type the table does
  // not serve (dates, times, BCDs, bytes, Booleans: their "=" across types
  // has rules of its own).
  static std::optional<TKeyKind> KindOfColumn(uint8_t data_type);

  TJoinHashTable(TKeyKind kind, TLocaleId locale_id) : kind_(kind), locale_id_(locale_id) {}

  // Takes the value the column has in record (in physical order).
  void Add(const TExpToken& value, uint32_t record);
  // Groups the records taken; called once, before the first Find.
  void Seal();
  // The records whose value may equal value, in physical order; every
  // record when value's type has no rule under the kind (a Boolean against
  // whole numbers, say), where only the whole condition can decide.
  std::span<const uint32_t> Find(const TExpToken& value);
  size_t RecordCount() const { return entries_.size() + nulls_.size(); }
  TKeyKind Kind() const { return kind_; }

 private:
  // The hash of a non-NULL value; nothing when it has none under the kind,
  // with no_match set when no value of the column can equal it (a float
  // with a fraction against whole numbers, NaN).
  std::optional<uint64_t> HashOf(const TExpToken& value, bool& no_match);

  TKeyKind kind_;
  TLocaleId locale_id_;
  // (hash, record), sorted by Seal; runs of one hash are found through
  // groups_.
  std::vector<std::pair<uint64_t, uint32_t>> entries_;
  std::vector<uint32_t> records_;  // the records of entries_, in its order
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> groups_;  // hash -> [first, end) of records_
  std::vector<uint32_t> nulls_;
  std::vector<uint32_t> every_record_;  // for a value without a hash: made on first need
  std::string key_;  // scratch collation key
};

}  // namespace vorlek
