#pragma once
// The filters, their bitmaps, the planner and the range scans as the cursor
// offers them: each call forwards to the filter set (TDataCursor::filters_);
// cursor_filters.h says what each does and raises.
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/filter_set.h"
#include "engine/lib/records_bitmap.h"

namespace vorlek {

template <class Cursor>
class TCursorFilterCalls {
 public:
  size_t FilterCount() const { return Self().filters_.Set().size(); }
  // Whether the filter is one of this cursor's live filters (a handle held
  // elsewhere is checked before it is followed).
  bool HasFilter(const TCursorFilter* filter) const { return Self().filters_.Set().IndexOf(filter) >= 0; }
  // Takes ownership of a filter.
  void AddCursorFilter(std::unique_ptr<TCursorFilter> filter) { Self().filters_.Set().push_back(std::move(filter)); }
  using TFilterSource = TCursorFilterSource;
  TFilter* AddFilter(const TFilterSource& source) { return Self().filters_.AddFilter(source); }
  void DropFilter(TFilter* filter, bool local_only = false) { Self().filters_.DropFilter(filter, local_only); }
  void ActivateFilter(TFilter* filter) { Self().filters_.ActivateFilter(filter); }
  void DeactivateFilter(TFilter* filter) { Self().filters_.DeactivateFilter(filter); }
  void RefreshFilters() { Self().filters_.RefreshFilters(); }
  TExpToken* PrepareFilterCondition(const TExpToken& verified, bool case_insensitive, bool no_partial_compare) {
    return Self().filters_.PrepareFilterCondition(verified, case_insensitive, no_partial_compare);
  }
  void PlanFilter(TFilter& filter, bool compute_cost) { Self().filters_.PlanFilter(filter, compute_cost); }
  void PrepareFilterTree(TFilter* filter) { Self().filters_.PrepareFilterTree(filter); }
  double FilterBuildTime() const { return Self().filters_.FilterBuildTime(); }
  void BuildFilterBitmap(TFilter& filter) { Self().filters_.BuildFilterBitmap(filter); }
  void CombineFilterBitmaps() { Self().filters_.CombineFilterBitmaps(); }
  // Entries of the filtered key list (0 when navigation walks the index).
  size_t FilteredKeyCount() const { return Self().navigator_.FilteredKeyCount(); }
  void ScanRecords(TRecordsBitmap& bitmap, TExpToken* node, TFilterCallback callback, void* callback_data) {
    Self().filters_.ScanRecords(bitmap, node, callback, callback_data);
  }
  bool EvaluateCondition(TExpToken& node, const uint8_t* record) {
    return Self().filters_.EvaluateCondition(node, record);
  }
  // The planner and the range scans.
  uint8_t OptimizeFilterExpression(TExpToken& node, bool compute_cost) {
    return Self().filters_.OptimizeFilterExpression(node, compute_cost);
  }
  bool ReorderAndOrNodes(TExpToken& node, bool use_cost) { return Self().filters_.ReorderAndOrNodes(node, use_cost); }
  static uint8_t CombineOptimizeLevels(uint8_t left, uint8_t right) {
    return TCursorFilters::CombineOptimizeLevels(left, right);
  }
  static uint8_t CombineOrLevels(uint8_t left, uint8_t right) { return TCursorFilters::CombineOrLevels(left, right); }
  bool FindIndexForColumn(uint16_t field_number, bool case_insensitive, bool any_case) {
    return Self().filters_.FindIndexForColumn(field_number, case_insensitive, any_case);
  }
  uint32_t EstimateKeyCount(uint8_t op, const TExpToken* constant, int32_t prefix_length) {
    return Self().filters_.EstimateKeyCount(op, constant, prefix_length);
  }
  bool BuildRangeKeys(uint8_t op, const TExpToken* constant, int32_t prefix_length, std::vector<TKeyRange>& ranges) {
    return Self().filters_.BuildRangeKeys(op, constant, prefix_length, ranges);
  }
  uint8_t HighestKeyCharacter() const { return Self().filters_.HighestKeyCharacter(); }
  uint32_t CountKeysInRange(const TKeyRange& range) { return Self().filters_.CountKeysInRange(range); }
  void RangeToBitmap(const TKeyRange& range, TRecordsBitmap& bitmap,
                     const std::function<bool(const uint8_t* key)>& accept = {}) {
    Self().filters_.RangeToBitmap(range, bitmap, accept);
  }
  // A filter's records found by keys, without a bitmap.
  bool FilterRecordsByKey(TFilter& filter, std::vector<uint32_t>& records, std::vector<uint8_t>* images = nullptr) {
    return Self().filters_.FilterRecordsByKey(filter, records, images);
  }
  bool ListFilterRecords(TFilter& filter, uint32_t max_records, std::vector<uint32_t>& records) {
    return Self().filters_.ListFilterRecords(filter, max_records, records);
  }
  bool ReadListedRecord(uint32_t n, uint8_t* buffer, uint64_t view, TReadStatus& status) {
    return Self().filters_.ReadListedRecord(n, buffer, view, status);
  }

  // The filters' upkeep after a record changed (editing calls them).
  void FilterChangedRecord(uint32_t record_number, const uint8_t* record) {
    Self().filters_.FilterChangedRecord(record_number, record);
  }
  void FilterDeletedRecord(uint32_t record_number) { Self().filters_.FilterDeletedRecord(record_number); }

 private:
  Cursor& Self() { return static_cast<Cursor&>(*this); }
  const Cursor& Self() const { return static_cast<const Cursor&>(*this); }
};

}  // namespace vorlek
