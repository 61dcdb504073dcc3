/*
 * Every operation reaches the reading through Self(), so this class keeps no data of its own. Each
 * call passes its arguments on unchanged and returns the reading's result as it came. The defaults
 * of stepping, compact, numbers and the two past-cache flags are fixed here, so a caller that
 * leaves them out passes false or nullptr to the reading. The const calls (RaiseStatus,
 * PositionStatus, CopyCurrentRecord) go through the const Self(), so they reach the reading only
 * through a const cursor, and the reading's matching members must be callable on a const object.
 */
#pragma once
// Reading as the cursor offers it: each call forwards to the reading
// (TDataCursor::reading_); cursor_reading.h says what each read returns and
// what its status words mean. The record-slot steps the cursor's other
// concerns read through (editing, the navigator, the filters) are protected:
// the cursor and the classes it befriends reach them, its callers do not.
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_constants.h"
#include "engine/cursor/cursor_reading.h"

namespace vorlek {

// Cursor must derive from this class and grant it access to reading_. Self() downcasts without a
// check, so the class only works as the base of a Cursor object.
template <class Cursor>
class TCursorReadingCalls {
 public:
  TReadStatus GetCurrentRecord(uint8_t* buffer, bool lock) { return Self().reading_.GetCurrentRecord(buffer, lock); }
  TReadStatus CloneCurrentRecord(uint8_t* buffer) { return Self().reading_.CloneCurrentRecord(buffer); }
  TReadStatus GetNextRecord(uint8_t* buffer) { return Self().reading_.GetNextRecord(buffer); }
  TReadStatus GetPriorRecord(uint8_t* buffer) { return Self().reading_.GetPriorRecord(buffer); }
  // A caller that leaves out stepping passes false; only a caller that passes true sets it for the
  // reading.
  void LoadCurrentRecord(uint8_t direction, bool stepping = false) {
    Self().reading_.LoadCurrentRecord(direction, stepping);
  }
  void ReadAheadVisible(uint32_t n, uint8_t direction) { Self().reading_.ReadAheadVisible(n, direction); }
  void ReadAheadSetBits(const TRecordsBitmap& records, uint32_t n, uint8_t direction) {
    Self().reading_.ReadAheadSetBits(records, n, direction);
  }
  void ReadSlotsAhead(uint32_t n, uint32_t last) { Self().reading_.ReadSlotsAhead(n, last); }
  size_t ReadListedAhead(const std::vector<uint32_t>& numbers, size_t from) {
    return Self().reading_.ReadListedAhead(numbers, from);
  }
  size_t WindowListedAhead(const std::vector<uint32_t>& numbers, size_t from) {
    return Self().reading_.WindowListedAhead(numbers, from);
  }
  // count is taken by reference, so the reading's value is what the caller sees afterwards; the
  // bool result is handed back untouched.
  bool ReadListedRun(const std::vector<uint32_t>& numbers, size_t from, uint64_t view, bool past_cache,
                     const uint8_t* standing, uint32_t& count, uint8_t* records) {
    return Self().reading_.ReadListedRun(numbers, from, view, past_cache, standing, count, records);
  }
  void ReadAfterPositioning(uint8_t mode) { Self().reading_.ReadAfterPositioning(mode); }
  void ReadPhysicalRecord(uint32_t n) { Self().reading_.ReadPhysicalRecord(n); }
  void RaiseStatus(TReadStatus status, std::string_view extra = {}) const {
    Self().reading_.RaiseStatus(status, extra);
  }

  // The block reads take count by reference: it goes in as the caller's value and comes back as
  // whatever the reading left in it.
  TReadStatus ReadFirstRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
    return Self().reading_.ReadFirstRecordBlock(count, records, bookmarks);
  }
  TReadStatus ReadNextRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
    return Self().reading_.ReadNextRecordBlock(count, records, bookmarks);
  }
  // compact defaults to false here and in ReadLastRecordBlock, so a caller that leaves it out
  // passes false to the reading.
  TReadStatus ReadPriorRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact = false) {
    return Self().reading_.ReadPriorRecordBlock(count, records, bookmarks, compact);
  }
  TReadStatus ReadLastRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact = false) {
    return Self().reading_.ReadLastRecordBlock(count, records, bookmarks, compact);
  }
  TReadStatus ReadAbsoluteRecordBlock(uint32_t n, uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
    return Self().reading_.ReadAbsoluteRecordBlock(n, count, records, bookmarks);
  }
  TReadStatus ReadBookmarkRecordBlock(const uint8_t* bookmark, bool return_to_bookmark, uint32_t& count,
                                      uint8_t* records, uint8_t* bookmarks) {
    return Self().reading_.ReadBookmarkRecordBlock(bookmark, return_to_bookmark, count, records, bookmarks);
  }
  TReadStatus RefreshRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
    return Self().reading_.RefreshRecordBlock(count, records, bookmarks);
  }
  // numbers defaults to nullptr, so a plain call passes no buffer for record numbers, and both
  // past-cache flags go to the reading as false.
  TReadStatus ReadNextRecordRun(uint32_t& count, uint8_t* records, uint32_t* numbers = nullptr,
                                bool past_cache = false, bool slots_past_cache = false) {
    return Self().reading_.ReadNextRecordRun(count, records, numbers, past_cache, slots_past_cache);
  }

 protected:
  TRecord* FetchRecordSlot(uint32_t n, uint8_t direction) { return Self().reading_.FetchRecordSlot(n, direction); }
  // The visitor receives a record number and a non-const slot, so it can change the slot in place.
  void VisitRecordSlots(const std::vector<uint32_t>& numbers,
                        const std::function<void(uint32_t n, TRecord& slot)>& visit) {
    Self().reading_.VisitRecordSlots(numbers, visit);
  }
  bool IsLiveSlot(uint32_t n, uint8_t direction) { return Self().reading_.IsLiveSlot(n, direction); }
  // Const like CopyCurrentRecord, so both can be called from the cursor's const members.
  TReadStatus PositionStatus() const { return Self().reading_.PositionStatus(); }
  void CopyCurrentRecord(TReadStatus status, uint8_t* buffer) const {
    Self().reading_.CopyCurrentRecord(status, buffer);
  }

 private:
  // static_cast down to Cursor is valid only while *this is the TCursorReadingCalls base of a
  // Cursor object. The const overload keeps const calls const all the way to reading_.
  Cursor& Self() { return static_cast<Cursor&>(*this); }
  const Cursor& Self() const { return static_cast<const Cursor&>(*this); }
};

}  // namespace vorlek
