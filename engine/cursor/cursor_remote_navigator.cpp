// The positioning operations of a remote cursor: requests to its twin.
#include "engine/cursor/cursor_remote_navigator.h"

#include <string>

#include "engine/cursor/cursor_remote.h"
#include "engine/core/data_table.h"
#include "engine/cursor/cursor_errors.h"

namespace vorlek {

void TCursorRemoteNavigator::SetToBegin() {
  CheckOpenCursor();
  remote_.SetToBegin();
}

void TCursorRemoteNavigator::SetToEnd() {
  CheckOpenCursor();
  remote_.SetToEnd();
}

void TCursorRemoteNavigator::MoveBy(int32_t n) {
  CheckOpenCursor();
  if (n == 0) return;
  for (int64_t left = n > 0 ? n : -static_cast<int64_t>(n); left > 0; --left)
    if (Parts().site.StepOneRecord(n > 0) != kReadOK) break;
}

bool TCursorRemoteNavigator::SetToRecordNumber(uint32_t n) {
  CheckOpenCursor();
  remote_.SetToRecordNumber(n);
  // The reply holds no result: as locally, the move succeeded when the
  // cursor stands on a record and that record is the n-th of the view.
  return !IsBOF() && !IsEOF() && GetRecordNumber() == n;
}

bool TCursorRemoteNavigator::SetToBookmark(const uint8_t* bookmark, bool nearest, bool no_refresh) {
  CheckOpenCursor();
  return remote_.SetToBookmark(bookmark, nearest, no_refresh);
}

uint32_t TCursorRemoteNavigator::GetRecordNumber() {
  if (!CursorOpen()) return 0;
  return IndexPosition().key_number;
}

uint32_t TCursorRemoteNavigator::GetRecordCount() {
  if (!CursorOpen()) return 0;
  return remote_.CachedRecordCount();
}

const std::vector<uint8_t>& TCursorRemoteNavigator::BookmarkKey() const { return remote_.CachedBookmark(); }

void TCursorRemoteNavigator::SwitchToIndex(uint8_t index_number) {
  if (index_number > kMaxSecondaryIndexes)
    Parts().errors.RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = std::to_string(index_number)});
  CheckOpenCursor();
  SetIndexName(Table().GetIndexDefinition(index_number).name);
}

void TCursorRemoteNavigator::SetIndexName(std::string_view name) { remote_.SetIndexName(name); }

}  // namespace vorlek
