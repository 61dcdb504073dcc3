#pragma once
// The cursor's filters (TDataCursor::filters_): the filter set, and what a
// cursor does with it.
//
//   concern                                         file
//   ----------------------------------------------  ----------------------
//   adding, dropping, activating, deactivating      cursor_filters.cpp
//   the bitmaps: built, combined, kept current
//     when a record changes; the column source of
//     filter trees
//   the planner, the key ranges of the current      filter_planner.cpp
//     index and the range scans, a planned
//     condition run on a bitmap, a filter's
//     records found by keys without a bitmap
//
// A filter's bitmap always starts from the live records of the table (the
// keys of the primary index), so that no set operation can let a free slot
// through; the condition then narrows it by index ranges and record scans
// (RestrictByCondition). The combined bitmap that navigation reads is the
// AND of the active filters' bitmaps and, with a key range set, of the
// range's records. An index only ever decides faster than the evaluator,
// never differently (filter.h).
//
// The cursor holds one and forwards its filter operations here in one line.
// The parts of the cursor the filters work on are given at construction
// (TCursorFilterParts): the read bracket is the locks', and the index
// switch, the full-text index and the reading of record slots come through
// TCursorFilterSite (cursor_filter_site.h). The filters hold no cursor.
//
// This class is the filters of a local cursor. A remote cursor's filters
// live on the server: it holds TCursorRemoteFilters (cursor_remote_filters.h)
// instead, chosen when the cursor is made, which overrides the operations
// marked virtual below. The rest (the planner, the range scans, the column
// source) works on the table files alone and is the same for both.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_filter_site.h"
#include "engine/cursor/filter_set.h"

namespace vorlek {

class TCursorBlobs;
class TCursorErrors;
class TCursorFieldSet;
struct TCursorIndex;
class TCursorKeyRange;
class TCursorKeyRules;
class TCursorLocks;
class TCursorNavigator;
class TCursorOpenState;
class TCursorReading;
class TCursorServices;
class TCursorTableSlots;
class TExpToken;
class TFilter;
class TIndexTree;
class TRecordsBitmap;
struct TKeyRange;
using TFilterCallback = bool (*)(void* data, uint16_t record_size, const uint8_t* record, uint32_t record_number);

// The filter's source, by precedence: the text (parsed to its end, verified,
// mirrored so that a column stands left at the root, prepared), else the
// tree, else the callback. A new filter is inactive.
struct TCursorFilterSource {
  std::string_view text;
  TExpToken* tree = nullptr;  // prepared, taken over when owns_tree
  bool owns_tree = true;
  TFilterCallback callback = nullptr;
  void* callback_data = nullptr;
  bool chained = false;
  bool compute_cost = true;
  bool case_insensitive = false;
  bool no_partial_compare = false;
};

// The parts of the cursor its filters read and move: what they ask of the
// cursor itself (TCursorFilterSite), its errors (raised with its names),
// the services index trees ask for, the open table, the fields and the
// record layout (filter trees read columns, scans copy records and fill
// computed fields), the table's record slots, the current index (kept and
// put back around a plan), the order of its keys and its key range, the
// position in the view (whose combined bitmap and filtered key list the
// filters feed), the locks (each operation's read bracket, and how often
// the view was refreshed) and the BLOBs (a BLOB column's value).
struct TCursorFilterParts {
  TCursorFilterSite& site;
  const TCursorErrors& errors;
  TCursorServices& services;
  const TCursorOpenState& open_state;
  TCursorFieldSet& field_set;
  TCursorTableSlots& table_slots;
  TCursorIndex& index;
  const TCursorKeyRules& key_rules;
  const TCursorKeyRange& range;
  TCursorNavigator& navigator;
  TCursorLocks& locks;
  TCursorBlobs& blobs;
};

class TCursorFilters {
 public:
  // set: the cursor's list of filters, which the filters keep.
  TCursorFilters(const TCursorFilterParts& parts, TFilterSet& set)
      : errors_(parts.errors),
        site_(parts.site),
        set_(set),
        services_(parts.services),
        open_state_(parts.open_state),
        field_set_(parts.field_set),
        table_slots_(parts.table_slots),
        index_(parts.index),
        key_rules_(parts.key_rules),
        range_(parts.range),
        navigator_(parts.navigator),
        locks_(parts.locks),
        blobs_(parts.blobs) {}
  virtual ~TCursorFilters() = default;
  TCursorFilters(const TCursorFilters&) = delete;
  TCursorFilters& operator=(const TCursorFilters&) = delete;

  TFilterSet& Set() { return set_; }
  const TFilterSet& Set() const { return set_; }

  // =========================================================================
  // Adding, dropping, activating (cursor_filters.cpp)
  // =========================================================================

  // 9482 for the 65th filter; 10051 without a source, for a text that does
  // not parse or verify, and for a condition that is not Boolean.
  TFilter* AddFilter(const TCursorFilterSource& source);
  // nullptr acts on every filter; 10050 for a filter not in the list.
  // local_only: the filter is forgotten here alone (a remote cursor's twin
  // has dropped it already).
  virtual void DropFilter(TFilter* filter, bool local_only);
  virtual void ActivateFilter(TFilter* filter);
  virtual void DeactivateFilter(TFilter* filter);
  // Rebuilds the bitmaps of the active filters.
  virtual void RefreshFilters();
  // The prepared copy of a verified filter condition (a new tree).
  TExpToken* PrepareFilterCondition(const TExpToken& verified, bool case_insensitive, bool no_partial_compare);
  // Plans a filter's tree: levels, reordering, levels again when reordered.
  virtual void PlanFilter(TFilter& filter, bool compute_cost);
  // Before each execution of a correlated condition: the filter's constants
  // are computed again, its bitmap rebuilt and the position re-found.
  virtual void PrepareFilterTree(TFilter* filter);
  // Seconds the last activation spent building bitmaps.
  double FilterBuildTime() const { return build_time_; }

  // =========================================================================
  // Bitmaps and record changes (cursor_filters.cpp)
  // =========================================================================

  // Builds one filter's bitmap: the range's records (or every live record),
  // for a chained filter what the filters before it accept, then the
  // condition by index ranges and record scans.
  void BuildFilterBitmap(TFilter& filter);
  // The combined bitmap of the active filters (and the range) into the
  // navigation state; bitmap navigation off when no filter is active.
  virtual void CombineFilterBitmaps();
  // Every live record of the table, from the primary index.
  void LiveRecordsBitmap(TRecordsBitmap& bitmap);
  // Evaluates node (or the callback) on every record whose bit is set and
  // clears the bits of records it rejects and of free slots.
  void ScanRecords(TRecordsBitmap& bitmap, TExpToken* node, TFilterCallback callback, void* callback_data);
  // The condition on one record image: non-zero Boolean result.
  bool EvaluateCondition(TExpToken& node, const uint8_t* record);
  // The cursor's ResolveFilterColumn and ReadFilterColumn: a column
  // reference bound to the cursor's field (false when unknown), and filled
  // from a record image.
  bool ResolveColumn(TExpToken& node);
  void ReadColumn(void* record, TExpToken& node);
  // The editing's upkeep after a record changed: each active filter's bit,
  // the combined bit and the filtered key list follow the record.
  virtual void FilterChangedRecord(uint32_t record_number, const uint8_t* record);
  virtual void FilterDeletedRecord(uint32_t record_number);
  // Whether the record image meets every active condition filter and, in
  // index order, the key range: the view's condition judged on the image
  // itself, not on the bitmaps and bounds made from an earlier state of the
  // table. Callback filters are not asked again (their answer is the
  // bitmap's).
  virtual bool ViewAccepts(uint32_t record_number, const uint8_t* record);

  // =========================================================================
  // The planner and the range scans (filter_planner.cpp)
  // =========================================================================

  // The node's optimizer level (0 none, 1 partly, 2 fully by indexes), with
  // counts and costs when compute_cost; the current index is restored.
  uint8_t OptimizeFilterExpression(TExpToken& node, bool compute_cost);
  // Moves the best condition of each AND chain to its front; true when the
  // tree changed.
  bool ReorderAndOrNodes(TExpToken& node, bool use_cost);
  static uint8_t CombineOptimizeLevels(uint8_t left, uint8_t right);
  static uint8_t CombineOrLevels(uint8_t left, uint8_t right);
  // Makes the first index whose first key field is the column current; a
  // string column needs the index's NOCASE byte to equal case_insensitive
  // unless any_case.
  bool FindIndexForColumn(uint16_t field_number, bool case_insensitive, bool any_case);
  // The keys of the current index a comparison of its first key field with
  // constant selects (constant nullptr: NULL).
  uint32_t EstimateKeyCount(uint8_t op, const TExpToken* constant, int32_t prefix_length);
  // The key ranges of the current index whose records satisfy
  // "first key field <op> constant" exactly as the evaluator decides;
  // false when the constant's value cannot be put into a key of the column
  // (the records must then be tested one by one).
  bool BuildRangeKeys(uint8_t op, const TExpToken* constant, int32_t prefix_length, std::vector<TKeyRange>& ranges);
  // The highest character of the table's collation that a key keeps as it
  // is: padding for the upper end of a prefix's span.
  uint8_t HighestKeyCharacter() const;
  // Keys k of the current index with start <= k <= end (each end over its
  // own length, open when empty), from the subtree counts.
  uint32_t CountKeysInRange(const TKeyRange& range);
  // Sets, without clearing, the bit of the record of every key in the range.
  // accept, when given, picks the keys of the range that count.
  void RangeToBitmap(const TKeyRange& range, TRecordsBitmap& bitmap,
                     const std::function<bool(const uint8_t* key)>& accept = {});
  // Calls visit with the key and the physical record number of every entry
  // of the current index in the range, in key order.
  void VisitRange(const TKeyRange& range, const std::function<void(const uint8_t* key, uint32_t record)>& visit);
  // The same walk, ended early when visit returns false; -> false then.
  bool VisitRangeWhile(const TKeyRange& range, const std::function<bool(const uint8_t* key, uint32_t record)>& visit);
  // Clears, in bitmap, every record the node rejects: by index ranges where
  // the planner marked the node answerable, else by evaluating it on each
  // record whose bit is set.
  void RestrictByCondition(TRecordsBitmap& bitmap, TExpToken& node);
  // RestrictByCondition of an AND or OR node, its chain walked by a loop.
  void RestrictByChain(TRecordsBitmap& bitmap, TExpToken& node);

  // ----- A filter's records found by keys, without a bitmap -----
  // The records an inactive expression filter accepts, in physical order,
  // found without a bitmap of the table: the filter's constants are computed
  // again, an equality of its AND chain that an index answers picks the
  // candidates from one key range, and each live candidate that the other
  // active filters let through is tested against the whole condition. For a
  // condition prepared again and again with few records each (a join's
  // target), where a bitmap costs a pass over every record slot. False when
  // no such equality can be answered by keys for the current constants (the
  // caller then activates the filter); records is then empty.
  // images, when given, takes under the same read bracket the record image
  // of each record found (GetRecordSize bytes each, computed fields filled,
  // in the order of records) as reading it would give, so that a join reads
  // its few matches without a bracket each; it is left empty when the
  // records are too many to copy at once or were not the keys' exact
  // answer (the caller then reads them with ReadListedRecord).
  virtual bool FilterRecordsByKey(TFilter& filter, std::vector<uint32_t>& records,
                                  std::vector<uint8_t>* images = nullptr);
  // The records an inactive, planned expression filter accepts, in the order
  // of the current index (physical order without one), found without a
  // bitmap of the table: one condition of its AND chain that an index
  // answers picks the candidates from its key ranges, and each live
  // candidate is tested against the whole condition unless those ranges are
  // the condition's exact answer. For a condition whose few records are
  // read once (a statement's single table), where a bitmap costs passes
  // over every record slot. False when no condition can be answered so,
  // when the ranges hold more than max_records keys, or while another
  // filter is active or a key range is set (the caller then activates the
  // filter); records is then empty.
  virtual bool ListFilterRecords(TFilter& filter, uint32_t max_records, std::vector<uint32_t>& records);
  // Reads record n of a list made by ListFilterRecords into buffer (zeros
  // and kReadEOF for a slot past the end), the cursor standing on it. False,
  // with nothing read, when the cursor's view was refreshed after a change
  // by another user since view (ViewRefreshCount when the list was made):
  // the list may no longer be the filter's answer.
  bool ReadListedRecord(uint32_t n, uint8_t* buffer, uint64_t view, uint16_t& status);

 protected:
  // A new filter, before it joins the set: a local one is planned (an
  // expression filter's bitmap is built from the plan when it is activated).
  virtual void TakeUpFilter(TFilter& filter, bool owns_tree, bool compute_cost);
  // The filters an operation acts on: all for nullptr, else the one (10050
  // when it is not the cursor's).
  std::vector<TFilter*> TargetsOf(TFilter* filter) const;
  // Removes filter (nullptr: every filter) from the set; true when an active
  // one went.
  bool RemoveFromSet(TFilter* filter);
  // VORLEK_OSEBADF unless the cursor is open on its table.
  void CheckOpenCursor() const;
  // The read brackets of an operation, on the locks (cursor_filter_site.h).
  template <class Body>
  void WithinRead(Body&& body) {
    WithinReadBracket(locks_, TReadBracketStart::Refresh, body);
  }
  template <class Body>
  void WithinWalkStart(Body&& body) {
    WithinReadBracket(locks_, TReadBracketStart::WalkStart, body);
  }
  // The cursor's reading, asked of the site once and kept.
  TCursorReading& Reading() {
    if (reading_ == nullptr) reading_ = &site_.Reading();
    return *reading_;
  }

  const TCursorErrors& errors_;
  TCursorFilterSite& site_;
  TFilterSet& set_;
  // Seconds the last activation spent building bitmaps (remote: what the
  // server reported).
  double build_time_ = 0;

 private:
  // The steps of ListFilterRecords (filter_planner.cpp).
  struct TTermListing;
  bool ListTermRecords(TExpToken& tree, uint32_t max_records, TTermListing& found);
  bool TermKeyRanges(TExpToken& term, std::vector<TKeyRange>& ranges, bool& term_exact);
  bool BetweenKeyRange(TExpToken& term, std::vector<TKeyRange>& ranges);
  void OrderListedRecords(TExpToken& tree, TTermListing& found, std::vector<uint32_t>& records);
  // The images FilterRecordsByKey hands out, read under its bracket (left
  // empty when they would take too much room).
  void CopyRecordImages(const std::vector<uint32_t>& records, std::vector<uint8_t>& images);
  // The column source of the filters' own trees, the filters as the
  // context (ResolveColumn and ReadColumn).
  static bool ResolveColumnOf(void* filters, TExpToken& node);
  static void ReadColumnOf(void* filters, void* record, TExpToken& node);
  // The descriptor of a table field number: the table's under a result
  // field map, else the cursor's.
  const TFieldDesc& StoredFieldDesc(uint16_t field_number) const;

  TCursorServices& services_;
  const TCursorOpenState& open_state_;
  TCursorFieldSet& field_set_;
  TCursorTableSlots& table_slots_;
  TCursorIndex& index_;
  const TCursorKeyRules& key_rules_;
  const TCursorKeyRange& range_;
  TCursorNavigator& navigator_;
  TCursorLocks& locks_;
  TCursorBlobs& blobs_;
  TCursorReading* reading_ = nullptr;
};

}  // namespace vorlek
