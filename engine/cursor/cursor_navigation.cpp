// Index selection and the key range: which index orders the cursor's view
// and which of its keys the view holds; and the read bracket every operation
// of the cursor runs in. Where in the view the cursor stands is the
// navigator's (cursor_navigator.h).
#include <algorithm>
#include <string>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// The read bracket
// ---------------------------------------------------------------------------

void TDataCursor::ReleaseReadQuietly() noexcept {
  try {
    EndRead();
  } catch (...) {
  }
}

void TDataCursor::BeginReadBracket(TReadBracketStart start) {
  if (start == TReadBracketStart::WalkStart)
    locks_.BeginWalk();
  else if (start == TReadBracketStart::Refresh)
    locks_.RefreshView();
}

void TDataCursor::CheckOpenCursor() const {
  if (!open_ || table_ == nullptr) RaiseCursorError(VORLEK_OSEBADF);
}

uint8_t TDataCursor::GetIndexCount() const {
  CheckOpenCursor();
  return table_->GetIndexCount();
}

void TDataCursor::SetIndexCount(uint8_t count) {
  CheckOpenCursor();
  table_->SetIndexCount(count);
}

bool TDataCursor::HasRecordIDPrimaryIndex() const {
  CheckOpenCursor();
  return table_->HasNoPrimaryKeyFields();
}

const TIndexDesc& TDataCursor::GetIndexDesc(uint8_t index_number) const {
  CheckOpenCursor();
  if (index_number > kTextIndexNumber) RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = std::to_string(index_number)});
  return table_->GetIndexDefinition(index_number);
}

void TDataCursor::SwitchToIndex(uint8_t index_number) {
  CheckOpenCursor();
  if (index_number == index_.number) return;
  const bool known = index_number == kNaturalOrder || index_number == kTextIndexNumber ||
                     (index_number <= kMaxSecondaryIndexes && index_number <= table_->GetIndexCount());
  if (!known) RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = std::to_string(index_number)});
  navigator_.SwitchToIndex(index_number);
}

void TDataCursor::SetIndexName(std::string_view name) {
  CheckOpenCursor();
  navigator_.SetIndexName(name);
}

void TDataCursor::FreeIndexTree(int32_t page) {
  CheckOpenCursor();
  if (!navigator_.InIndexOrder()) RaiseCursorError(VORLEK_INDEXCORRUPT);
  navigator_.CurrentTree().FreeIndexPages(page);
}

// ---------------------------------------------------------------------------
// Key range and derived state
// ---------------------------------------------------------------------------

void TDataCursor::ClearRangeKeys() {
  range_.Clear(navigator_.TableRecordCount());
}

void TDataCursor::RefreshRangeState() { navigator_.RefreshRangeBounds(range_); }

void TCursorNavigator::RefreshRangeBounds(TCursorKeyRange& range) const {
  if (!CursorOpen() || parts_.open_state.Table() == nullptr) return;
  const auto records = static_cast<uint32_t>(std::max(Table().GetRecordCount(), 0));
  if (!InIndexOrder() || !range.Active()) {
    range.SetBounds(1, records);
    return;
  }
  const uint32_t key_size = index_.key_size;
  // A missing end is open: before every key at the start, beyond every key
  // at the end (an all-zero end key would sort before them instead).
  const TRangeKey start{range.StartLength() > 0 ? range.StartKey() : nullptr,
                        std::min(range.StartLength(), key_size), !range.Exclusive()};
  const TRangeKey end{range.EndLength() > 0 ? range.EndKey() : nullptr, std::min(range.EndLength(), key_size),
                      !range.Exclusive()};
  const TRangeBounds bounds = CurrentTree().ComputeRangeBounds(start, end);
  range.SetBounds(bounds.start, bounds.end);
}

uint32_t TCursorNavigator::TableRecordCount() const {
  if (!CursorOpen() || parts_.open_state.Table() == nullptr) return 0;
  return static_cast<uint32_t>(std::max(Table().GetRecordCount(), 0));
}

void TCursorNavigator::SwitchToIndex(uint8_t index_number) {
  TCursorViewSite& site = parts_.site;
  WithinRead([&] {
    site.ClearRangeKeys();
    site.SetIndexNumber(index_number);
    site.RefreshDerivedState();
    Reposition();
  });
}

void TCursorNavigator::SetIndexName(std::string_view name) {
  if (InIndexOrder() && SameIndexName(name, index_.name)) return;
  const int32_t slot = Table().FindIndex(name);
  if (slot < 0) parts_.errors.RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = name});
  parts_.site.SwitchToIndex(static_cast<uint8_t>(slot));
}

void TDataCursor::RefreshDerivedState() {
  RefreshRangeState();
  // The combined bitmap belongs to the filters: while one is active they keep
  // it and bitmap navigation on; without one no record is hidden.
  CombineFilterBitmaps();
}

void TDataCursor::SetRangeActive(bool exclusive) {
  CheckOpenCursor();
  range_.SetActive(true);
  range_.SetExclusive(exclusive);
  // A range set or changed starts a walk: its bounds are found in the tree
  // as the files hold it now.
  WithinWalkStart([&] { RefreshRangeState(); });
}

}  // namespace vorlek
