#pragma once
// TFilter: one filter of a cursor. Either an expression filter (a prepared
// Boolean condition over the table's columns, planned against the cursor's
// indexes) or a callback filter (a routine of the caller that keeps or
// rejects each record). On a local cursor an active filter is a records
// bitmap: bit n set = record n passes. The bitmap is built once on
// activation, mostly from index ranges where the planner allows it, and kept
// current record by record by the cursor's edit hooks. A selective
// condition's bitmap holds its few records as a list (records_bitmap.h), so
// building, combining and counting it cost the records it selects.
//
// Invariant: for every live record the filter's bit equals what evaluating
// the condition on the record gives; an index only ever decides faster, never
// differently. Where an index cannot say exactly what the evaluator would say
// (a collation, a case function) it narrows the candidates and the evaluator
// decides among them.
#include <cstdint>
#include <vector>

#include "engine/cursor/filter_set.h"
#include "engine/cursor/keys_ahead.h"
#include "engine/expr/expression_parser.h"
#include "engine/lib/records_bitmap.h"

namespace vorlek {

class TCursorFieldSet;
class TCursorFilters;
class TCursorTableSlots;
class TExpToken;
struct TFieldDesc;

// The routine of a callback filter: the caller's data, the record size, the
// record image and its physical record number; true keeps the record.
using TFilterCallback = bool (*)(void* data, uint16_t record_size, const uint8_t* record, uint32_t record_number);

// One key range of the current index: each end a key compared over its own
// length; an empty key is an open end. empty: the range selects nothing.
struct TKeyRange {
  std::vector<uint8_t> start;
  std::vector<uint8_t> end;
  bool start_inclusive = true;
  bool end_inclusive = true;
  bool empty = false;
};

// The deepest condition tree a filter takes. The walks over a condition
// (verification, planning, restriction, evaluation) recurse along the tree,
// so a deeper one, given as a tree or in stream form, is refused with the
// invalid-filter error before anything walks it; a text is bounded as an SQL
// statement is (chain and nesting limits of the parser), and every tree made
// from a text the parser takes, prepared, lies well inside this depth.
inline constexpr size_t kMaxFilterConditionDepth = 2 * (kMaxStatementChainLinks + kMaxExpressionNesting);

// True when no path from the root of tree down to a leaf holds more than
// max_depth nodes. Walks without recursion.
bool ConditionWithinDepth(const TExpToken* tree, size_t max_depth = kMaxFilterConditionDepth);

class TFilter final : public TCursorFilter {
 public:
  // What a filter works with: the filters it belongs to (which build its
  // bitmap, evaluate, prepare and plan its condition), the record layout
  // and the table's record slots its bitmap follows.
  struct TParts {
    TCursorFilters& filters;
    const TCursorFieldSet& field_set;
    const TCursorTableSlots& table_slots;
  };
  // An expression filter when callback is null (the tree, prepared, owned
  // when owns_expression), else a callback filter.
  TFilter(const TParts& parts, TExpToken* expression, bool owns_expression, TFilterCallback callback,
          void* callback_data, bool chained);
  ~TFilter() override;
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  // ----- TCursorFilter -----
  bool IsCallbackFilter() const override { return callback_ != nullptr; }
  bool IsActive() const override { return active_; }
  bool IsChained() const override { return chained_; }
  void SetCallbackData(void* data) override { callback_data_ = data; }
  void RebuildBitmap() override;
  uint8_t CallCallback(const uint8_t* record, uint32_t record_size, uint32_t value) override;

  void SetActive(bool active) { active_ = active; }
  TExpToken* Expression() const { return expression_; }
  TRecordsBitmap& Bitmap() { return bitmap_; }
  const TRecordsBitmap& Bitmap() const { return bitmap_; }
  uint8_t OptimizeLevel() const { return optimize_level_; }
  void SetOptimizeLevel(uint8_t level) { optimize_level_ = level; }
  bool Reordered() const { return reordered_; }
  void SetReordered(bool reordered) { reordered_ = reordered; }
  bool HasTextSearch() const { return has_text_search_; }
  // The server's handle of the same filter (client cursors).
  uint32_t RemoteHandle() const { return remote_handle_; }
  void SetRemoteHandle(uint32_t handle) { remote_handle_ = handle; }
  void SetHasTextSearch(bool has) { has_text_search_ = has; }

  // True when the record passes: the callback's answer, or the condition
  // evaluated on the record.
  bool Accepts(const uint8_t* record, uint32_t record_number);
  // The record's bit after an append or a modify: set, then cleared unless
  // the record passes. The bitmap follows the data file's size.
  void RecordModified(uint32_t record_number, const uint8_t* record);
  void RecordDeleted(uint32_t record_number) { bitmap_.ClearBit(record_number); }
  // A text filter keeps its verified, unprepared tree (owned) and the
  // options it was prepared with, so that its folded constants can be
  // computed again.
  void KeepSource(TExpToken* source, bool case_insensitive, bool no_partial_compare, bool compute_cost);
  // Prepares the kept source again: constants folded from column-free
  // sub-trees that read the clock or other values that change without the
  // table (CURRENT_DATE, RAND) take their current values, and the new tree
  // is planned (unless plan is false: a caller that only evaluates the
  // tree and seeks keys itself, and plans before any bitmap is built). A
  // filter without a kept source keeps its tree.
  void RefreshConstants(bool plan = true);
  // The kept verified tree (nullptr without one).
  const TExpToken* Source() const { return source_; }
  // The same, for a caller that gives its constants new values of the same
  // types (a prepared condition run again with other parameters).
  TExpToken* MutableSource() { return source_; }

  // What the key seek of a kept "column = constant" keeps from one value to
  // the next: the index that answers it, found on the first seek (none:
  // looked_up with found false), and the buffers of its key and range.
  struct TKeySeek {
    bool looked_up = false;
    bool found = false;
    uint16_t field_number = 0;
    uint8_t index = 0;
    const TFieldDesc* field = nullptr;  // the index's first key field
    bool no_case = false;
    std::vector<uint8_t> value;
    std::vector<uint8_t> key;
    // The leaf the last seek ended on, with the index's change count and
    // the cursor's view refreshes then: while neither moved, the next seek
    // looks inside that leaf first.
    int32_t leaf = 0;
    uint32_t leaf_index_changes = 0;
    uint64_t leaf_view = 0;
    // The entry of leaf just past the keys the last seek found (0: none
    // known): the next key in ascending order is looked for there first.
    uint32_t next_entry = 0;
    // The leaf's entries from next_entry on, copied out once seeks came in
    // ascending order; held to the same index state as the hint.
    TKeysAhead ahead;
  };
  TKeySeek& KeySeek() { return key_seek_; }

 private:
  TCursorFilters& filters_;
  const TCursorFieldSet& field_set_;
  const TCursorTableSlots& table_slots_;
  bool owns_expression_;
  TExpToken* expression_;
  TFilterCallback callback_;
  void* callback_data_;
  TRecordsBitmap bitmap_;
  bool active_ = false;
  uint8_t optimize_level_ = 0;
  bool chained_;
  bool reordered_ = false;
  bool has_text_search_ = false;
  uint32_t remote_handle_ = 0;
  TExpToken* source_ = nullptr;
  bool case_insensitive_ = false;
  bool no_partial_compare_ = false;
  bool compute_cost_ = true;
  TKeySeek key_seek_;
};

}  // namespace vorlek
