// The cursor's filters (cursor_filters.h): adding, dropping, activating and
// deactivating them, building their bitmaps, and keeping the bitmaps current
// when a record changes; the column source of filter trees; the cursor's
// forwards.
#include "engine/cursor/cursor_filters.h"

#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/session.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_reading.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/expr/condition_preparation.h"
#include "engine/expr/exp_stream.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_verifier.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

// Raised when a filter has no text, tree or callback, and when a given tree fails the depth check.
constexpr std::string_view kInvalidFilterMessage = "invalid filter specified";
// Raised when the parsed condition's type is not Boolean, and when preparing the verified tree
// yields no tree.
constexpr std::string_view kNotBooleanMessage = "filter expression must be a boolean expression";

// Relies on the comparison codes lying together in TExpOperator from Equal to LessEqual; any code
// ordered between them counts as a comparison.
bool IsComparisonCode(TExpOperator code) { return code >= TExpOperator::Equal && code <= TExpOperator::LessEqual; }

// A comparison (at the root, or under a NOT at the root) whose column stands
// right is mirrored so that the column stands left: the planner looks left.
void MirrorRootComparison(TExpToken& root) {
  // Only the root, or the single operand of a NOT at the root, is looked at; deeper comparisons
  // stay as written.
  TExpToken* node = &root;
  if (node->token_class == TExpTokenClass::Unary && node->code == TExpOperator::Not && node->left != nullptr)
    node = node->left;
  // A node that is not a comparison, or lacks an operand, is left alone.
  if (node->token_class != TExpTokenClass::Binary || !IsComparisonCode(node->code)) return;
  if (node->left == nullptr || node->right == nullptr) return;
  // Mirrored only when the right side alone holds a column (as in 5 < Qty); with columns on both
  // sides, or on neither, the node stays as it is.
  if (!ExpressionHasColumn(node->left) && ExpressionHasColumn(node->right)) MirrorComparison(node);
}

// A millisecond tick counter for the build time.
uint32_t Ticks() {
  using namespace std::chrono;
  // The count is cut to 32 bits, so it wraps about every 49.7 days (2^32 ms); ActivateFilter reads
  // a wrapped interval as zero.
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// The column source of filter trees
// ---------------------------------------------------------------------------

bool TDataCursor::ResolveFilterColumn(void* cursor, TExpToken& node) {
  // The evaluator's context pointer must be the TDataCursor itself; the call goes straight on to
  // its filters.
  return static_cast<TDataCursor*>(cursor)->filters_.ResolveColumn(node);
}

void TDataCursor::ReadFilterColumn(void* cursor, void* record, TExpToken& node) {
  static_cast<TDataCursor*>(cursor)->filters_.ReadColumn(record, node);
}

void TCursorFilters::CheckOpenCursor() const {
  // Each public operation that changes the filters calls this first, so nothing runs on a closed
  // cursor or one without a table.
  if (!open_state_.IsOpen() || open_state_.Table() == nullptr) errors_.RaiseCursorError(VORLEK_OSEBADF);
}

// Static forms handed to the verifier and the evaluator, which pass this object back as a void
// pointer; it must be a TCursorFilters.
bool TCursorFilters::ResolveColumnOf(void* filters, TExpToken& node) {
  return static_cast<TCursorFilters*>(filters)->ResolveColumn(node);
}

void TCursorFilters::ReadColumnOf(void* filters, void* record, TExpToken& node) {
  static_cast<TCursorFilters*>(filters)->ReadColumn(record, node);
}

const TFieldDesc& TCursorFilters::StoredFieldDesc(uint16_t field_number) const {
  // Under a result field map the numbers bound by ResolveColumn are the table's, so the table's
  // descriptors must be used to read them.
  return field_set_.HasResultFieldMap() ? field_set_.GetTableFieldDesc(field_number)
                                        : field_set_.GetFieldDesc(field_number);
}

bool TCursorFilters::ResolveColumn(TExpToken& node) {
  // Under a result field map filters name and number the table's fields,
  // shown or not.
  const TFieldDesc* found = nullptr;
  if (field_set_.HasResultFieldMap())
    found = field_set_.FindTableFieldDesc(node.column_name);
  else if (field_set_.FieldExists(node.column_name))
    found = &field_set_.FindField(node.column_name);
  // An unknown name leaves the node untouched and lets the verifier report it.
  if (found == nullptr) return false;
  const TFieldDesc& desc = *found;
  node.data_type = desc.type;
  node.subtype = desc.subtype;
  // A BCD column always takes kBcdStoredSize bytes in a node, whatever its physical size.
  node.data_size = desc.type == kFieldTypeBcd ? kBcdStoredSize : desc.physical_size;
  node.scale = desc.decimals;
  node.field_number = desc.number;
  node.source = static_cast<TExpressionSource*>(&set_.Source());
  return true;
}

void TCursorFilters::ReadColumn(void* data, TExpToken& node) {
  auto* record = static_cast<uint8_t*>(data);
  // A node that was not bound here gets the set's source before its value is written.
  if (node.source == nullptr) node.source = static_cast<TExpressionSource*>(&set_.Source());
  // No record, or field number 0 (a node never bound to a field), reads as NULL rather than
  // touching the record.
  if (record == nullptr || node.field_number == 0) {
    SetNullResult(node);
    return;
  }
  const TFieldDesc& desc = StoredFieldDesc(node.field_number);
  const bool table_desc = field_set_.HasResultFieldMap();
  bool is_null = false;
  // BLOB columns are read by value through the BLOB part; every other type is copied straight out
  // of the record.
  if (desc.type == kFieldTypeBlob) {
    if (table_desc)
      field_set_.GetTableField(desc.number, record, is_null, nullptr);
    else
      field_set_.GetField(desc.number, record, is_null, nullptr);
    if (is_null) {
      SetNullResult(node);
      return;
    }
    // The value is read whole from a private copy of the record: opening a
    // BLOB writes its handle into the record's slot.
    std::vector<uint8_t> copy(record, record + field_set_.GetRecordSize());
    blobs_.OpenBlob(desc.number, copy.data(), kBlobOpenRead, table_desc, true, false);
    const uint32_t size = blobs_.GetBlobSize(desc.number, copy.data(), table_desc);
    // One byte more than the BLOB's size, zeroed, so the value ends in a zero: a 10-byte BLOB
    // gives an 11-byte value whose last byte is 0.
    node.SetValueSize(static_cast<int32_t>(size) + 1);
    std::memset(node.Value(), 0, size + 1u);
    if (size > 0) blobs_.GetBlob(desc.number, copy.data(), table_desc, 0, size, node.Value());
    // The handle opened on the copy is freed on the same copy, leaving the caller's record as it
    // was.
    blobs_.FreeBlob(desc.number, copy.data(), table_desc, 0);
    node.is_null = false;
    return;
  }
  // The room is the larger of the field's size (at least 1 byte, or the fixed BCD size) and the
  // node's own data_size, zeroed whole so bytes past the field read as 0.
  const int32_t size = desc.type == kFieldTypeBcd ? int32_t{kBcdStoredSize} : std::max<int32_t>(desc.physical_size, 1);
  uint8_t* buffer = ValueRoom(node, std::max(size, node.data_size));
  std::memset(buffer, 0, static_cast<size_t>(std::max(size, node.data_size)));
  if (table_desc)
    field_set_.GetTableField(desc.number, record, is_null, buffer);
  else
    field_set_.GetField(desc.number, record, is_null, buffer);
  if (is_null) {
    SetNullResult(node);
    return;
  }
  node.is_null = false;
}

bool TCursorFilters::EvaluateCondition(TExpToken& node, const uint8_t* record) {
  // The record goes through as a non-const pointer only because the evaluator passes void*;
  // ReadColumn only reads from it, and the BLOB path works on a copy.
  EvaluateExpression(node, const_cast<uint8_t*>(record), this, ReadColumnOf,
                     field_set_.CollationLocale());
  return TokenTruth(node);
}

// ---------------------------------------------------------------------------
// Adding and dropping
// ---------------------------------------------------------------------------

TFilter* TCursorFilters::AddFilter(const TCursorFilterSource& source) {
  CheckOpenCursor();
  // The names are taken once for the error messages of the parser and the verifier.
  const std::string database = errors_.GetDatabaseName();
  const std::string table = errors_.GetTableName();
  // The limit is checked before any parsing, so a full set costs no work.
  if (set_.size() >= kMaxCursorFilters) errors_.RaiseCursorError(VORLEK_INTERNALLIMIT);
  if (source.text.empty() && source.tree == nullptr && source.callback == nullptr)
    errors_.RaiseCursorError(VORLEK_INVALIDFILTER, {.message = kInvalidFilterMessage});

  // A text source always owns its prepared tree; a given tree keeps the caller's owns_tree.
  TExpToken* tree = nullptr;
  bool owns_tree = source.owns_tree;
  TExpTreePtr parsed;
  if (!source.text.empty()) {
    TExpressionParser parser;
    parser.error_code = VORLEK_INVALIDFILTER;
    parser.database_name = database;
    parser.table_name = table;
    parser.context = std::string(kFilterExpressionContext);
    // Verification, planning and evaluation recurse along the chains; the
    // parser's nesting limit bounds the rest.
    parser.chain_link_limit = kMaxStatementChainLinks;
    parser.SetText(source.text);
    parser.NextToken();
    parsed = parser.ParseExpression(kFilterParseFlags);
    // The whole text is the condition: "Qty = 1 Name" is no filter.
    if (!parser.IsTokenKind(kTokenEnd)) parser.InvalidExpressionError();
    TExpressionVerifier verifier;
    verifier.error_code = VORLEK_INVALIDFILTER;
    verifier.database_name = database;
    verifier.table_name = table;
    verifier.context = std::string(kFilterExpressionContext);
    verifier.SetContext(this, ResolveColumnOf);
    // Verification binds every column through ResolveColumnOf, so an unknown column fails here.
    verifier.Verify(*parsed, true, true);
    if (parsed->data_type != kFieldTypeBoolean)
      errors_.RaiseCursorError(VORLEK_INVALIDFILTER, {.message = kNotBooleanMessage});
    // Mirroring comes before preparation, so the prepared tree the planner reads has its column on
    // the left.
    MirrorRootComparison(*parsed);
    tree = PrepareFilterCondition(*parsed, source.case_insensitive, source.no_partial_compare);
    owns_tree = true;
  } else if (source.tree != nullptr) {
    // A tree handed in is not verified again, only checked for depth.
    if (!ConditionWithinDepth(source.tree))
      errors_.RaiseCursorError(VORLEK_INVALIDFILTER, {.message = kInvalidFilterMessage});
    tree = source.tree;
  }

  // The callback is passed only when there is no tree, so a text or tree always wins over a
  // callback given with it.
  auto filter = std::make_unique<TFilter>(TFilter::TParts{*this, field_set_, table_slots_}, tree, owns_tree,
                                          tree != nullptr ? nullptr : source.callback, source.callback_data,
                                          source.chained);
  // The verified parse tree goes to the filter together with the options its prepared tree was
  // made with.
  if (parsed)
    filter->KeepSource(parsed.release(), source.case_insensitive, source.no_partial_compare, source.compute_cost);
  // The filter is planned before it joins the set; it stays inactive, and its bitmap is built only
  // on activation.
  TakeUpFilter(*filter, owns_tree, source.compute_cost);
  // The pointer is taken before the filter moves into the set, which owns it from then on.
  TFilter* handle = filter.get();
  set_.Insert(std::move(filter));
  return handle;
}

TExpToken* TCursorFilters::PrepareFilterCondition(const TExpToken& verified, bool case_insensitive,
                                                  bool no_partial_compare) {
  TExpToken* tree =
      PrepareConditionTree(&verified, this, ReadColumnOf, field_set_.CollationLocale(),
                           case_insensitive, no_partial_compare);
  if (tree == nullptr) errors_.RaiseCursorError(VORLEK_INVALIDFILTER, {.message = kNotBooleanMessage});
  return tree;
}

// A local filter is only planned here; owns_tree is not used.
void TCursorFilters::TakeUpFilter(TFilter& filter, bool, bool compute_cost) { PlanFilter(filter, compute_cost); }

void TCursorFilters::PlanFilter(TFilter& filter, bool compute_cost) {
  TExpToken* tree = filter.Expression();
  // A callback filter has no tree and so no plan.
  if (tree == nullptr) return;
  filter.SetHasTextSearch(ExpressionHasTextSearch(tree));
  uint8_t level = OptimizeFilterExpression(*tree, compute_cost);
  const bool reordered = ReorderAndOrNodes(*tree, compute_cost);
  // After a reorder the levels are computed again, since the chain's conditions now stand in a new
  // order.
  if (reordered) level = OptimizeFilterExpression(*tree, compute_cost);
  filter.SetOptimizeLevel(level);
  filter.SetReordered(reordered);
}

void TCursorFilters::PrepareFilterTree(TFilter* filter) {
  CheckOpenCursor();
  if (filter == nullptr || set_.IndexOf(filter) < 0) errors_.RaiseCursorError(VORLEK_NOSUCHFILTER);
  // Constants are computed again for an inactive filter too, but its bitmap is built only when it
  // is active; the combined bitmap and the position follow in either case.
  WithinWalkStart([&] {
    filter->RefreshConstants();
    if (filter->IsActive()) BuildFilterBitmap(*filter);
    CombineFilterBitmaps();
    navigator_.Reposition();
  });
}

std::vector<TFilter*> TCursorFilters::TargetsOf(TFilter* filter) const {
  std::vector<TFilter*> targets;
  if (filter == nullptr) {
    // With nullptr every TFilter in the set is a target; entries of another type are passed over.
    for (auto& listed : set_)
      if (auto* own = dynamic_cast<TFilter*>(listed.get())) targets.push_back(own);
    return targets;
  }
  if (set_.IndexOf(filter) < 0) errors_.RaiseCursorError(VORLEK_NOSUCHFILTER);
  targets.push_back(filter);
  return targets;
}

bool TCursorFilters::RemoveFromSet(TFilter* filter) {
  bool dropped_active = false;
  // Activity is read before removal, since the entries are gone from the set afterwards.
  for (const auto& listed : set_)
    if ((filter == nullptr || listed.get() == filter) && listed->IsActive()) dropped_active = true;
  if (filter == nullptr) {
    set_.clear();
  } else {
    const int i = set_.IndexOf(filter);
    if (i < 0) errors_.RaiseCursorError(VORLEK_NOSUCHFILTER);
    set_.Remove(static_cast<size_t>(i));
  }
  return dropped_active;
}

void TCursorFilters::DropFilter(TFilter* filter, bool) {
  CheckOpenCursor();
  // The filter is checked before anything is removed, so a stranger's filter raises 10050 with the
  // set untouched.
  if (filter != nullptr && set_.IndexOf(filter) < 0) errors_.RaiseCursorError(VORLEK_NOSUCHFILTER);
  // Only an active filter is part of the combined bitmap: dropping one that
  // is not leaves the view, and the filtered key list made from it, as it is.
  const bool dropped_active = RemoveFromSet(filter);
  WithinWalkStart([&] {
    // The range state is refreshed even when only inactive filters went.
    site_.RefreshRangeState();
    if (!dropped_active) return;
    CombineFilterBitmaps();
    navigator_.Reposition();
  });
}

void TCursorFilters::ActivateFilter(TFilter* filter) {
  CheckOpenCursor();
  const std::vector<TFilter*> targets = TargetsOf(filter);
  WithinWalkStart([&] {
    site_.RefreshRangeState();
    // A failed build leaves every filter it was to activate inactive and the
    // view as it was: a half-built bitmap would show a wrong subset.
    std::vector<TFilter*> activated;
    const uint32_t start = Ticks();
    try {
      for (TFilter* target : targets) {
        // Only filters inactive before the call are recorded, so a failure turns back just those;
        // filters already active are rebuilt but stay active.
        if (!target->IsActive()) activated.push_back(target);
        target->SetActive(true);
        BuildFilterBitmap(*target);
      }
    } catch (...) {
      for (TFilter* target : activated) target->SetActive(false);
      // The view is recombined without the failed filters; a second failure here is swallowed so
      // that the first exception is the one rethrown.
      try {
        CombineFilterBitmaps();
      } catch (...) {
      }
      throw;
    }
    const uint32_t end = Ticks();
    // From milliseconds to seconds: start 1000 and end 3500 give 2.5; a wrapped counter (end <
    // start) gives 0.
    build_time_ = end >= start ? (end - start) / 1000.0 : 0.0;
    CombineFilterBitmaps();
    navigator_.Reposition();
  });
}

void TCursorFilters::DeactivateFilter(TFilter* filter) {
  CheckOpenCursor();
  const std::vector<TFilter*> targets = TargetsOf(filter);
  // No bitmap is built to deactivate: the flags change first, then the combined bitmap is made
  // without them.
  for (TFilter* target : targets) target->SetActive(false);
  WithinWalkStart([&] {
    site_.RefreshRangeState();
    CombineFilterBitmaps();
    navigator_.Reposition();
  });
}

void TCursorFilters::RefreshFilters() {
  // A closed cursor is skipped rather than raising, unlike the operations above.
  if (!open_state_.IsOpen()) return;
  for (auto& listed : set_)
    if (listed->IsActive()) listed->RebuildBitmap();
  CombineFilterBitmaps();
}

// ---------------------------------------------------------------------------
// Bitmaps
// ---------------------------------------------------------------------------

void TCursorFilters::LiveRecordsBitmap(TRecordsBitmap& bitmap) {
  // One bit per physical record slot, all cleared first; with no slots the empty bitmap is the
  // answer.
  bitmap.SetSize(table_slots_.GetPhysicalRecordCount());
  bitmap.ClearAll();
  if (bitmap.Size() == 0) return;
  // Without free slots every slot holds a record: no need to ask the index.
  if (static_cast<int64_t>(open_state_.Table()->GetRecordCount()) == static_cast<int64_t>(bitmap.Size())) {
    bitmap.SetAll();
    return;
  }
  // The current index and key are held in keep while the primary index is made current for the
  // walk.
  TCursorIndexKeeper keep(index_, navigator_.MutableCurrentKey());
  site_.SetIndexNumber(kPrimaryIndexSlot);
  // An empty range has both ends open, so every key of the primary index sets its record's bit.
  RangeToBitmap(TKeyRange{}, bitmap);
}

void TCursorFilters::BuildFilterBitmap(TFilter& filter) {
  TRecordsBitmap& bitmap = filter.Bitmap();
  LiveRecordsBitmap(bitmap);
  if (bitmap.Size() == 0) return;
  // Only active filters standing before this one in the set narrow it, and not when the filter is
  // fully optimized by indexes.
  if (filter.IsChained() && filter.OptimizeLevel() != kOptimizerLevelFull) {
    // Only what the filters before it accept is tested.
    for (auto& listed : set_) {
      if (listed.get() == &filter) break;
      auto* before = dynamic_cast<TFilter*>(listed.get());
      if (before != nullptr && before->IsActive()) bitmap.AndWith(before->Bitmap());
    }
  }
  if (filter.IsCallbackFilter()) {
    // A callback filter goes to ScanRecords as the callback data with no node and no callback,
    // which makes the scan ask the filter itself.
    ScanRecords(bitmap, nullptr, nullptr, &filter);
    return;
  }
  if (filter.Expression() != nullptr) RestrictByCondition(bitmap, *filter.Expression());
}

void TCursorFilters::ScanRecords(TRecordsBitmap& bitmap, TExpToken* node, TFilterCallback callback,
                                 void* callback_data) {
  const uint32_t count = bitmap.CountSet();
  // An empty bitmap reads nothing and takes no yield object.
  if (count == 0) return;
  // Writers get the table between every K records of a long scan.
  TCursorWalkYield yield(locks_, count);
  // The filter is used only when neither a node nor a callback is given; callback_data then must
  // be a TFilter.
  auto* filter = callback == nullptr && node == nullptr ? static_cast<TFilter*>(callback_data) : nullptr;
  std::vector<uint8_t> record(field_set_.GetRecordSize());
  TCursorReading& reading = Reading();
  uint32_t n = 0;
  while (bitmap.FindNext(n)) {
    // Read-ahead follows the set bits from n forward, so only records still in the bitmap are
    // fetched.
    reading.ReadAheadSetBits(bitmap, n, kReadForward);
    TRecord* slot = reading.FetchRecordSlot(n, kReadForward);
    const bool free_slot = slot->IsFree();
    if (!free_slot)
      std::memcpy(record.data(), slot->Data(), std::min<size_t>(slot->Size(), field_set_.GetRecordSize()));
    // The record is copied out and its slot released before the test, so no slot is held while the
    // condition runs.
    table_slots_.ReleaseRecordBuffer(slot);
    // A free slot always loses its bit; a live record with no filter, callback or node keeps it.
    bool keep = !free_slot;
    if (keep) {
      if (filter != nullptr)
        keep = filter->Accepts(record.data(), n);
      else if (callback != nullptr)
        keep = callback(callback_data, field_set_.GetRecordSize(), record.data(), n);
      else if (node != nullptr)
        keep = EvaluateCondition(*node, record.data());
    }
    if (!keep) bitmap.ClearBit(n);
    yield.Step();
  }
}

void TCursorFilters::CombineFilterBitmaps() {
  // Nothing is combined on a closed cursor or one without a table; the navigation state keeps what
  // it had.
  if (!open_state_.IsOpen() || open_state_.Table() == nullptr) return;
  bool any_active = false;
  bool foreign = false;
  for (const auto& listed : set_) {
    if (!listed->IsActive()) continue;
    any_active = true;
    // An active entry that is not a TFilter makes the set foreign.
    if (dynamic_cast<const TFilter*>(listed.get()) == nullptr) foreign = true;
  }
  if (!any_active) {
    // With no active filter, navigation stops using a bitmap and the filtered key list is rebuilt,
    // which leaves it empty.
    navigator_.SetBitmapNavigation(false);
    navigator_.MutableVisibleRecords().SetSize(0);
    navigator_.RebuildFilteredKeys();
    return;
  }
  // A filter the cursor does not build hands its bitmap over itself
  // (SetVisibleRecords).
  if (foreign) return;
  TRecordsBitmap combined(table_slots_.GetPhysicalRecordCount());
  // Starts from all slots and ANDs each active filter: A {1,3,5} and B {3,4,5} leave {3,5}.
  combined.SetAll();
  for (const auto& listed : set_) {
    auto* filter = dynamic_cast<const TFilter*>(listed.get());
    if (filter != nullptr && filter->IsActive()) combined.AndWith(filter->Bitmap());
  }
  // The key range narrows the view only in index order, since its bounds are keys of the current
  // index.
  if (range_.Active() && navigator_.InIndexOrder()) {
    TRecordsBitmap in_range(combined.Size());
    TKeyRange range;
    const uint32_t key_size = index_.key_size;
    // Each bound is clipped to the key size; a zero length leaves that end open.
    if (range_.StartLength() > 0)
      range.start.assign(range_.StartKey(), range_.StartKey() + std::min(range_.StartLength(), key_size));
    if (range_.EndLength() > 0)
      range.end.assign(range_.EndKey(), range_.EndKey() + std::min(range_.EndLength(), key_size));
    // Both ends are inclusive unless the range is exclusive.
    range.start_inclusive = range.end_inclusive = !range_.Exclusive();
    RangeToBitmap(range, in_range);
    combined.AndWith(in_range);
  }
  // The bitmap and the navigation flag are set before the key list is rebuilt, since the rebuild
  // reads both.
  navigator_.MutableVisibleRecords() = std::move(combined);
  navigator_.SetBitmapNavigation(true);
  navigator_.RebuildFilteredKeys();
}

// ---------------------------------------------------------------------------
// Record changes
// ---------------------------------------------------------------------------

void TCursorFilters::FilterChangedRecord(uint32_t record_number, const uint8_t* record) {
  bool any = false;
  for (auto& listed : set_) {
    auto* filter = dynamic_cast<TFilter*>(listed.get());
    if (filter == nullptr || !filter->IsActive()) continue;
    filter->RecordModified(record_number, record);
    any = true;
  }
  // Without an active TFilter, or while navigation uses no bitmap, the combined bitmap is left to
  // the next combine.
  if (!any || !navigator_.BitmapNavigation()) return;
  // The combined bit follows the filters and the range.
  const uint32_t size = table_slots_.GetPhysicalRecordCount();
  // The bitmap follows the slot count, which a new record may have grown.
  if (navigator_.VisibleRecords().Size() != size) navigator_.MutableVisibleRecords().SetSize(size);
  bool visible = true;
  for (auto& listed : set_) {
    auto* filter = dynamic_cast<TFilter*>(listed.get());
    // The record stays visible only while every active TFilter still has its bit.
    if (filter != nullptr && filter->IsActive() && !filter->Bitmap().GetBit(record_number)) visible = false;
  }
  if (visible && range_.Active() && navigator_.InIndexOrder()) {
    std::vector<uint8_t> key(index_.key_size, 0);
    key_rules_.BuildKey(record, key.data());
    // The record's key must fall inside the range (side 0) for the record to stay visible.
    visible = navigator_.RangeSide(key.data()) == 0;
  }
  if (visible)
    navigator_.MutableVisibleRecords().SetBit(record_number);
  else
    navigator_.MutableVisibleRecords().ClearBit(record_number);
  // The record's old key is dropped and its new one put in place only when the record is still
  // visible.
  navigator_.PlaceFilteredKey(record_number, record);
}

bool TCursorFilters::ViewAccepts(uint32_t record_number, const uint8_t* record) {
  for (auto& listed : set_) {
    auto* filter = dynamic_cast<TFilter*>(listed.get());
    // Callback filters and entries of another type are not asked; the record must pass every other
    // active filter.
    if (filter == nullptr || !filter->IsActive() || filter->IsCallbackFilter()) continue;
    if (!filter->Accepts(record, record_number)) return false;
  }
  // When the key would not fit the buffer, the range is not checked and the record is accepted.
  if (!range_.Active() || !navigator_.InIndexOrder() || index_.key_size > kKeyBufferSize) return true;
  std::array<uint8_t, kKeyBufferSize> key{};
  key_rules_.BuildKey(record, key.data());
  return navigator_.RangeSide(key.data()) == 0;
}

void TCursorFilters::FilterDeletedRecord(uint32_t record_number) {
  for (auto& listed : set_) {
    auto* filter = dynamic_cast<TFilter*>(listed.get());
    if (filter != nullptr && filter->IsActive()) filter->RecordDeleted(record_number);
  }
  // A deleted record leaves the combined bitmap only while navigation uses it.
  if (navigator_.BitmapNavigation()) navigator_.MutableVisibleRecords().ClearBit(record_number);
  // Does nothing unless the key list is in use for the current index.
  navigator_.DropFilteredKey(record_number);
}

}  // namespace vorlek
