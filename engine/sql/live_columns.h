#pragma once
// The expression columns of a live result. A live result is the table's own
// cursor, so its expression columns are computed fields of that cursor: each
// is a copy of the select item bound to the table's fields and evaluated
// against the record the cursor reads. They are read only; the cursor does
// not write a computed field for its caller.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"

namespace vorlek {

class TSourceTable;
struct TResultField;
class TLiveColumnEvaluator;

// True when the select item's expression gives the same value evaluated on
// the table's record as in the statement: only arithmetic, comparisons of
// non-string values, constants and the table's own non-BLOB columns (string
// comparisons, predicates and functions are left to the statement, which
// prepares them).
bool LiveColumnFits(const TExpToken& expression, const TSourceTable& table);

class TLiveColumnEvaluator final : public TComputedFieldEvaluator {
 public:
  // Bound to the cursor whose table's columns the expressions read.
  explicit TLiveColumnEvaluator(TDataCursor& cursor) : cursor_(cursor) {}
  ~TLiveColumnEvaluator() override;
  TLiveColumnEvaluator(const TLiveColumnEvaluator&) = delete;
  TLiveColumnEvaluator& operator=(const TLiveColumnEvaluator&) = delete;

  // Binds a copy of the expression for result position result_no; false
  // when a column does not bind to the cursor's table field.
  bool Add(uint16_t result_no, const TExpToken& expression);
  bool Empty() const { return columns_.empty(); }

  bool EvaluateComputedField(const TFieldDesc& field, const uint8_t* record, uint8_t* value) override;

 private:
  struct TColumn {
    uint16_t result_no = 0;
    TExpToken* tree = nullptr;  // owned
  };
  TDataCursor& cursor_;
  std::vector<TColumn> columns_;
};

// The evaluator of the expression items among fields, bound to the cursor
// (nullptr when there are none); throws nothing, and gives nullptr too
// when an item does not bind, with ok false.
std::unique_ptr<TLiveColumnEvaluator> BindLiveColumns(const std::vector<std::unique_ptr<TResultField>>& fields,
                                                      TDataCursor& cursor, bool& ok);

}  // namespace vorlek
