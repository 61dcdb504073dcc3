#pragma once
// The current index, the key range and the position as the cursor offers
// them: each call forwards to the current index (TDataCursor::index_,
// cursor_index.h), the key range (range_, cursor_key_range.h) or the
// navigator (navigator_, cursor_navigator.h says what a position is and
// what each step does).
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/cursor/cursor_constants.h"
#include "engine/cursor/cursor_index.h"
#include "engine/cursor/cursor_key_range.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_position.h"
#include "engine/cursor/cursor_remote.h"
#include "engine/lib/field_types.h"
#include "engine/lib/records_bitmap.h"

namespace vorlek {

template <class Cursor>
class TCursorNavigationCalls {
 public:
  const TCursorIndex& CurrentIndex() const { return Self().index_; }
  uint8_t CurrentIndexNumber() const { return Self().index_.number; }
  bool IsNaturalOrder() const { return Self().index_.number == kNaturalOrder; }
  const std::vector<uint8_t>& CurrentKey() const { return Self().navigator_.CurrentKey(); }
  std::vector<uint8_t>& MutableCurrentKey() { return Self().navigator_.MutableCurrentKey(); }

  // The key range of the current index: each end a key compared over its
  // own length (a partial key), length 0 an open end. SetRangeActive puts
  // the range in use (exclusive: keys equal to an end are outside) and
  // computes its bounds; positioning is the caller's. ClearRangeKeys ends it.
  void SetRangeStartKey(const uint8_t* key, uint32_t length) { Self().range_.SetStartKey(key, length); }
  void SetRangeEndKey(const uint8_t* key, uint32_t length) { Self().range_.SetEndKey(key, length); }
  bool RangeActive() const { return Self().range_.Active(); }
  // Keeps the current index (definition and key) and puts it back on exit:
  // the planner, the range scans and the full-text upkeep switch indexes
  // while the position stays in its own order.
  struct TIndexKeeper : TCursorIndexKeeper {
    explicit TIndexKeeper(Cursor& cursor) : TCursorIndexKeeper(cursor.index_, cursor.navigator_.MutableCurrentKey()) {}
  };

  void SetToBegin() { Self().navigator_.SetToBegin(); }
  void SetToEnd() { Self().navigator_.SetToEnd(); }
  void SetBeforeFirst() { Self().navigator_.SetBeforeFirst(); }
  bool SetToRecordNumber(uint32_t n) { return Self().navigator_.SetToRecordNumber(n); }
  void SetToPhysicalRecord(uint32_t record_number) { Self().navigator_.SetToPhysicalRecord(record_number); }
  bool SetToBookmark(const uint8_t* bookmark, bool nearest, bool no_refresh) {
    return Self().navigator_.SetToBookmark(bookmark, nearest, no_refresh);
  }
  void SyncPosition(const uint8_t* bookmark, bool bof, bool eof) { Self().navigator_.SyncPosition(bookmark, bof, eof); }
  void MoveBy(int32_t n) { Self().navigator_.MoveBy(n); }
  void Reposition(const TIndexPosition* known = nullptr) { Self().navigator_.Reposition(known); }
  void SettleOnVisible(uint8_t direction) { Self().navigator_.SettleOnVisible(direction); }
  uint32_t GetRecordNumber() { return Self().navigator_.GetRecordNumber(); }
  uint32_t GetPhysicalRecordNumber() const { return Self().navigator_.RecordPosition().record_number; }
  bool IsBOF() const { return Self().navigator_.IsBOF(); }
  bool IsEOF() const { return Self().navigator_.IsEOF(); }
  const TCursorPosition& IndexPosition() const { return Self().navigator_.IndexPosition(); }
  const TCursorPosition& RecordPosition() const { return Self().navigator_.RecordPosition(); }
  uint32_t GetRecordCount() { return Self().navigator_.GetRecordCount(); }
  uint32_t CountKeysBetween(uint32_t n, uint8_t direction) { return Self().navigator_.CountKeysBetween(n, direction); }
  void SetVisibleRecords(const TRecordsBitmap& bitmap) { Self().navigator_.SetVisibleRecords(bitmap); }

  // Bookmarks. 4 in natural order, else the current index's key size.
  uint32_t GetBookmarkSize() const { return Self().navigator_.BookmarkSize(); }
  // The current key image (zeros without a current key), or in natural order
  // the physical record number; remote: the one the server last reported.
  void GetBookmark(uint8_t* bookmark) const { Self().navigator_.WriteBookmark(bookmark); }
  void ClearBookmark(uint8_t* bookmark) const { std::memset(bookmark, 0, GetBookmarkSize()); }
  // Natural order: signed 32-bit numbers; else CompareKeys over the key size.
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const { return Self().navigator_.CompareBookmarks(a, b); }

 private:
  Cursor& Self() { return static_cast<Cursor&>(*this); }
  const Cursor& Self() const { return static_cast<const Cursor&>(*this); }
};

}  // namespace vorlek
