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
  if (IsRemoteSession()) {
    // The server's cursor changes its order by name; natural order and the
    // full-text index have no name it would accept.
    if (index_number > kMaxSecondaryIndexes)
      RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = std::to_string(index_number)});
    SetIndexName(table_->GetIndexDefinition(index_number).name);
    return;
  }
  WithinRead([&] {
    ClearRangeKeys();
    SetIndexNumber(index_number);
    RefreshDerivedState();
    Reposition();
  });
}

void TDataCursor::SetIndexName(std::string_view name) {
  CheckOpenCursor();
  if (IsRemoteSession()) return remote_.SetIndexName(name);
  if (navigator_.InIndexOrder() && SameIndexName(name, index_.name)) return;
  const int32_t slot = table_->FindIndex(name);
  if (slot < 0) RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = name});
  SwitchToIndex(static_cast<uint8_t>(slot));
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
  range_.Clear(open_ && table_ != nullptr && !IsRemoteSession()
                   ? static_cast<uint32_t>(std::max(table_->GetRecordCount(), 0))
                   : 0);
}

void TDataCursor::RefreshRangeState() {
  if (!open_ || table_ == nullptr || IsRemoteSession()) return;
  const auto records = static_cast<uint32_t>(std::max(table_->GetRecordCount(), 0));
  if (!navigator_.InIndexOrder() || !range_.Active()) {
    range_.SetBounds(1, records);
    return;
  }
  const uint32_t key_size = index_.key_size;
  // A missing end is open: before every key at the start, beyond every key
  // at the end (an all-zero end key would sort before them instead).
  const TRangeKey start{range_.StartLength() > 0 ? range_.StartKey() : nullptr,
                        std::min(range_.StartLength(), key_size), !range_.Exclusive()};
  const TRangeKey end{range_.EndLength() > 0 ? range_.EndKey() : nullptr, std::min(range_.EndLength(), key_size),
                      !range_.Exclusive()};
  const TRangeBounds bounds = navigator_.CurrentTree().ComputeRangeBounds(start, end);
  range_.SetBounds(bounds.start, bounds.end);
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
