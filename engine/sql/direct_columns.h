#pragma once
// The plain columns of a SELECT's answer that a row of the walk fills by
// copying the source slot's bytes, instead of reading the value into its
// expression node and storing it back through the answer cursor: the copy
// leaves exactly the bytes that way would leave, and it is taken only for a
// row whose value shows it would (see Copy). Planned once per walk over the
// result columns; everything else goes the evaluated way.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorlek {

class TDataCursor;
class TSourceTable;
struct TResultField;

// Types whose value the evaluated way moves as it is stored: read into the
// column's node byte for byte and written from it byte for byte.
bool MovedAsStored(uint8_t type);

class TDirectColumns {
 public:
  // Plans the columns of fields (the query's result fields, in order) for
  // the answer cursor; a column that does not qualify is left to evaluation.
  void Plan(const std::vector<std::unique_ptr<TResultField>>& fields, TDataCursor& answer);
  // No column is copied any more: every one is evaluated.
  void Clear() { columns_.clear(); }
  bool Active() const { return !columns_.empty(); }

  // Copies column i (the i-th result field) of the current row into record
  // when it was planned and the row's value is one the copy stores as the
  // evaluated way would; false leaves the column to evaluation.
  bool Copy(size_t i, uint8_t* record) const;
  // Whether column i is planned as a copy of the slot at source_offset of
  // table's row, not text: the answer's slot is then the source's whenever
  // the value is not NULL.
  bool CopiesSlotUnchanged(size_t i, const TSourceTable* table, uint32_t source_offset) const;

 private:
  struct TColumn {
    const TSourceTable* table = nullptr;  // nullptr: evaluated
    uint32_t source_offset = 0;
    uint32_t answer_offset = 0;
    uint16_t size = 0;  // the slot's value bytes (both slots alike)
    bool text = false;
    bool fixed_text = false;
  };
  std::vector<TColumn> columns_;
};

// Plans direct on construction over the query's walk and clears it however
// the walk ends.
class TDirectColumnsScope {
 public:
  TDirectColumnsScope(TDirectColumns& direct, const std::vector<std::unique_ptr<TResultField>>& fields,
                      TDataCursor& answer)
      : direct_(direct) {
    direct_.Plan(fields, answer);
  }
  ~TDirectColumnsScope() { direct_.Clear(); }
  TDirectColumnsScope(const TDirectColumnsScope&) = delete;
  TDirectColumnsScope& operator=(const TDirectColumnsScope&) = delete;

 private:
  TDirectColumns& direct_;
};

}  // namespace vorlek
