#pragma once
// Where a cursor stands in its view, and how it moves there.
//
// In index order the position is one leaf entry of the current index: its
// page, entry and sequence number in the index position, its key in the
// current key, its record in the record position. In natural order (and
// before any index is selected) the position is one physical record slot.
// BOF and EOF stand beside the position: BOF alone means "before the first
// visible record" (the position rests on that record), EOF alone "after the
// last", both "no current record".
//
// A record is visible when its key lies in the key range, when its bit is set
// in the combined bitmap while bitmap navigation is on (the filters own that
// bitmap and hand it over through SetVisibleRecords or MutableVisibleRecords),
// and, in natural order, when its slot is in use. Every public operation runs
// inside the cursor's read bracket, which first brings the view up to date
// with other users' changes (Reposition re-finds the position by key or
// physical number).
//
// The cursor holds one (TDataCursor::navigator_) and forwards its positioning
// operations here; the rest of the cursor reads the position through it.
// Implemented in cursor_navigator.cpp; the filtered key list in
// cursor_filtered_keys.cpp.
//
// A remote cursor's navigator is a TCursorRemoteNavigator
// (cursor_remote_navigator.h), chosen when the cursor is made
// (local_or_remote.h): its positioning operations (the virtual ones below)
// go to the server's twin, whose replies set the position, BOF and EOF
// kept here. The steps of the navigation walk the table's own index and
// slots: only a local cursor's operations take them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_constants.h"
#include "engine/cursor/cursor_index.h"
#include "engine/cursor/cursor_position.h"
#include "engine/cursor/cursor_view_site.h"
#include "engine/cursor/leaf_copy.h"
#include "engine/lib/records_bitmap.h"

namespace vorlek {

class TCursorErrors;
class TCursorFieldSet;
class TCursorKeyRange;
class TCursorOpenState;
class TCursorRecordBuffers;
class TCursorServices;
class TDataTable;
class TIndexTree;
struct TIndexPosition;

class TCursorNavigator {
 public:
  // The parts of the cursor the navigator works on, handed over once at
  // construction; all of them outlive it.
  struct TParts {
    // Raises with the cursor's names.
    const TCursorErrors& errors;
    // The cursor as the table's files ask it for read-ahead and change
    // checks while the index is read.
    TCursorServices& services;
    // The record loads, the read bracket and the index switch
    // (cursor_view_site.h).
    TCursorViewSite& site;
    // Whether the cursor is open, how, and the table it holds.
    const TCursorOpenState& open_state;
    // The record layout: its size, and whether fields are computed.
    const TCursorFieldSet& fields;
    // The current record, zeroed with no current record and the source of
    // the key a repositioning follows.
    TCursorRecordBuffers& buffers;
    // The current index, the order of its keys and its key range.
    const TCursorIndex& index;
    const TCursorKeyRules& rules;
    const TCursorKeyRange& range;
  };
  explicit TCursorNavigator(const TParts& parts)
      : parts_(parts), index_(parts.index), rules_(parts.rules), range_(parts.range) {}
  TCursorNavigator(const TCursorNavigator&) = delete;
  TCursorNavigator& operator=(const TCursorNavigator&) = delete;
  virtual ~TCursorNavigator() = default;

  // =========================================================================
  // Positioning operations: the cursor's public ones
  // =========================================================================

  virtual void SetToBegin();
  virtual void SetToEnd();
  // BOF set, EOF clear: the next forward read starts with the first record.
  void SetBeforeFirst();
  virtual bool SetToRecordNumber(uint32_t n);
  void SetToPhysicalRecord(uint32_t record_number);
  virtual bool SetToBookmark(const uint8_t* bookmark, bool nearest, bool no_refresh);
  // The server's twin takes over the client's position (once per request).
  void SyncPosition(const uint8_t* bookmark, bool bof, bool eof);
  // Moves n visible records (n < 0 back); BOF/EOF when it runs past an end.
  virtual void MoveBy(int32_t n);
  // Re-finds the current record after a change of order or a refresh. known:
  // where the current record's key stands in the current index, when the
  // caller has just put it there (checked before it is used).
  virtual void Reposition(const TIndexPosition* known = nullptr);
  // Direction 0 or 1 forward, 2 backward.
  void SettleOnVisible(uint8_t direction);
  virtual uint32_t GetRecordNumber();
  virtual uint32_t GetRecordCount();
  // The keys (natural order: slots) after (direction 2: before) the position
  // whose records follow it on disk, at most n.
  uint32_t CountKeysBetween(uint32_t n, uint8_t direction);
  // The buffers worth reading in one transfer. Keys are counted only from a
  // position in the current index's own order.
  virtual uint32_t CursorReadAhead(uint8_t direction);
  // Index selection (TDataCursor checks that the cursor is open and the
  // number names an index): the index made current, the range cleared, the
  // position re-found. A remote cursor's server changes its order by name,
  // and natural order and the full-text index have none it would accept.
  virtual void SwitchToIndex(uint8_t index_number);
  virtual void SetIndexName(std::string_view name);
  // The key range's bounds in the current index (sequence numbers) after a
  // change of range or of the table; a remote cursor's server keeps them.
  virtual void RefreshRangeBounds(TCursorKeyRange& range) const;
  // The records of the open table as the range counts them when cleared
  // (0 when closed; a remote cursor counts none of its own).
  virtual uint32_t TableRecordCount() const;
  // The filters' combined bitmap of visible records (by physical record
  // number) with bitmap navigation on: while a filter is active, navigation
  // passes over the records whose bit is clear. The caller repositions.
  void SetVisibleRecords(const TRecordsBitmap& bitmap);
  // The tree of the current index, comparing keys by the current index's
  // rules.
  TIndexTree CurrentTree() const;

  // =========================================================================
  // The position
  // =========================================================================

  bool IsBOF() const { return bof_; }
  bool IsEOF() const { return eof_; }
  void SetEnds(bool bof, bool eof) {
    bof_ = bof;
    eof_ = eof;
  }
  void SetEOF(bool eof) { eof_ = eof; }
  const TCursorPosition& IndexPosition() const { return index_position_; }
  const TCursorPosition& RecordPosition() const { return record_position_; }
  // The index whose leaf the index position names (kNaturalOrder for a
  // physical slot, kNoIndexSelected for none). An edit switches the current
  // index while the position stays in its own order; nothing may read the
  // current index's pages from a position of another.
  uint8_t PositionIndex() const { return position_index_; }
  // The current key image (the index position's); empty without one.
  const std::vector<uint8_t>& CurrentKey() const { return current_key_; }
  // Bookmarks: 4 bytes in natural order, else the current index's key size.
  uint32_t BookmarkSize() const {
    if (index_.number == kNaturalOrder || index_.number == kNoIndexSelected) return kNaturalOrderBookmarkSize;
    return index_.key_size;
  }
  // The bookmark of the position into bookmark: in natural order the
  // physical record number, else the bookmark key, zeros without one.
  void WriteBookmark(uint8_t* bookmark) const;
  // Natural order: signed 32-bit numbers; else the current index's key
  // order over the key size.
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
  // The key a bookmark of the position holds: the current key (a remote
  // cursor: the bookmark the server last reported).
  virtual const std::vector<uint8_t>& BookmarkKey() const { return current_key_; }
  std::vector<uint8_t>& MutableCurrentKey() { return current_key_; }
  // Set by Reposition when the record the cursor stood on is gone and the
  // position moved on to the next visible one: the next forward step stays
  // on it, so that no record is passed over.
  bool AfterLostRecord() const { return after_lost_record_; }
  void ClearAfterLostRecord() { after_lost_record_ = false; }
  // The remote channel writes the position a reply reports straight into
  // these.
  TCursorPosition& MutableIndexPosition() { return index_position_; }
  TCursorPosition& MutableRecordPosition() { return record_position_; }
  bool& MutableBOF() { return bof_; }
  bool& MutableEOF() { return eof_; }
  // The whole place of the cursor, to be put back when a search fails.
  struct TPlace {
    TCursorPosition index_position;
    TCursorPosition record_position;
    uint8_t position_index = kNoIndexSelected;
    std::vector<uint8_t> key;
    bool bof = true;
    bool eof = true;
  };
  TPlace Place() const {
    return {index_position_, record_position_, position_index_, current_key_, bof_, eof_};
  }
  void SetPlace(const TPlace& place) {
    index_position_ = place.index_position;
    record_position_ = place.record_position;
    position_index_ = place.position_index;
    current_key_ = place.key;
    bof_ = place.bof;
    eof_ = place.eof;
  }
  // Positions at a cursor's open: none, sequence number 1.
  void ResetAtOpen();
  // Everything cleared at a local close: positions, key, bitmap and list.
  void ResetAtClose();
  // Both positions on physical slot n after an edit of its record (sequence
  // number unknown), BOF and EOF clear.
  void StandOnEditedSlot(uint32_t n);
  // For an edit that leaves every key of every index at its entry (the
  // sole-record rewrite): whether the first entry kept is current before it,
  // and, after it, the kept entry stamped as current again (the edit's
  // counts move the stamp, not the entry).
  bool FirstEntryCurrent() const;
  void RestampFirstEntry();
  // The first forward step from where GoToBegin left an exclusive cursor,
  // with nothing changed since: the record it loaded is the step's, and only
  // BOF clears. False, nothing done, otherwise.
  bool StepFromKeptBegin();
  // The next forward step from there when that record is the table's only
  // one: EOF sets, the record stays. False, nothing done, otherwise.
  bool StepPastKeptSole();

  // The combined bitmap and the bitmap-navigation flag (the filters set them).
  bool BitmapNavigation() const { return bitmap_navigation_; }
  void SetBitmapNavigation(bool on) { bitmap_navigation_ = on; }
  const TRecordsBitmap& VisibleRecords() const { return visible_records_; }
  TRecordsBitmap& MutableVisibleRecords() { return visible_records_; }

  // =========================================================================
  // Steps of the navigation
  // =========================================================================
  // In index order the position is a leaf entry of the current index (its
  // key in the current key); in natural order, or before an index is
  // selected, a physical record slot. The steps move the position only:
  // their callers load the record and set BOF and EOF.

  bool InIndexOrder() const;
  // -1 before the key range, 0 inside (or no range), 1 beyond it. A range
  // end of length 0 is open.
  int RangeSide(const uint8_t* key) const;
  // No position, the key and the current record zeroed, BOF and EOF set.
  void SetNoCurrentRecord();
  // Slot n (1..physical record count) as the position; false otherwise.
  bool SeekPhysicalRecord(uint32_t n);
  // The leaf entry of the current index as both positions.
  void StandOnEntry(const TIndexPosition& entry);
  // StandOnEntry on known when its entry holds key (the key size) and its
  // record; false, nothing changed, otherwise.
  bool StandOnKnownEntry(const TIndexPosition& known, const uint8_t* key);
  // Over length bytes (0: the key size): with after the first key not less
  // than key, else the last key not greater; equal tells whether it matched.
  bool SeekKey(const uint8_t* key, uint32_t length, bool after, bool* equal = nullptr);
  // The first (last) key of the range or index, or the first (last) slot.
  bool PositionOnFirstCandidate();
  bool PositionOnLastCandidate();
  // One entry or slot on; false, position unchanged, at the end.
  bool StepOnce(bool forward);
  // The forward step of a view that shows every key of its index (no key
  // range, no filter bitmap, no lost record stood on, BOF and EOF clear),
  // taken along the copy of the leaf the position stands on: the step
  // StepToVisible would take, with nothing to test after it. False, nothing
  // changed, when the step needs the general way.
  bool StepAlongLeafCopy();
  // Up to wanted forward steps along the current index, every key visible,
  // the record number of each key stepped onto appended to numbers; the
  // cursor stands on the last. False when the index ended first.
  bool StepKeys(uint32_t wanted, std::vector<uint32_t>& numbers);
  // In the range, its bit set while bitmap navigation is on, and in natural
  // order a slot in use.
  bool IsCurrentVisible(uint8_t direction);
  // Steps until a visible record; false, position unchanged, when there is
  // none that way.
  bool StepToVisible(bool forward);
  // Whether a filter's bitmap hides every record.
  bool NoVisibleRecord() const;
  bool PositionOnFirstVisible();
  bool PositionOnLastVisible();
  // Before the first / after the last visible record, the record loaded.
  void GoToBegin();
  void GoToEnd();
  // MoveBy, SetToRecordNumber and SetToBookmark inside a read bracket.
  void MoveSteps(int32_t n);
  bool GoToRecordNumber(uint32_t n);
  bool GoToBookmark(const uint8_t* bookmark, bool nearest);
  uint32_t LocalRecordNumber() const;
  uint32_t ViewRecordCount() const;

  // =========================================================================
  // The filtered key list (cursor_filtered_keys.cpp)
  // =========================================================================
  // The current-index keys of the visible records, sorted, kept while the
  // filtered set is small enough (the engine's threshold, a percentage of
  // the record slots). Navigation then seeks the listed keys instead of
  // walking every entry of the index.

  // A remote cursor's server keeps its filtered view: its list stays empty.
  virtual void RebuildFilteredKeys();
  bool FilteredKeysInUse() const;
  // Entries of the list (0 when navigation walks the index).
  size_t FilteredKeyCount() const { return FilteredKeysInUse() ? filtered_keys_.size() : 0; }
  void DropFilteredKey(uint32_t record_number);
  void PlaceFilteredKey(uint32_t record_number, const uint8_t* record);
  // Stands on the first visible listed key after (forward) or before from;
  // from nullptr starts at the list's opposite end. False, position
  // unchanged, when there is none.
  bool StepThroughFilteredKeys(bool forward, const uint8_t* from);
  // Set while the recount after the cursor's own edit runs: the
  // record-change hooks have already moved the edited record's key in the
  // list.
  bool& FilteredKeysKept() { return filtered_keys_kept_; }

 protected:
  // 9993 (VORLEK_OSEBADF) unless the cursor is open on its table, and
  // whether it is open.
  void CheckOpenCursor() const;
  bool CursorOpen() const;
  const TParts& Parts() const { return parts_; }
  // The open table (checked by the caller).
  TDataTable& Table() const;
  // The keys CountKeysBetween counts.
  virtual uint32_t CountFollowingKeys(uint32_t n, uint8_t direction);
  // The filtered key list emptied.
  void DropFilteredKeys();

 private:
  // Copies leaf page_number of the current index for the steps after.
  void CopyStepLeaf(int32_t page_number, const TLeafCopy::TStamp& stamp);
  // The table's record slots, 1..count (the table must be open).
  uint32_t PhysicalRecordCount() const;
  // The record at the position into the current record.
  void LoadCurrentRecord(uint8_t direction, bool stepping = false) {
    parts_.site.LoadRecordAtPosition(direction, stepping);
  }
  // Runs body inside the cursor's read bracket (refreshed first unless told
  // not to; a walk's start checks the table's files), releasing the read
  // lock on every path.
  template <class Body>
  void WithinBracket(TReadBracketStart start, Body&& body) {
    try {
      parts_.site.BeginReadBracket(start);
      body();
    } catch (...) {
      parts_.site.EndReadBracketQuietly();
      throw;
    }
    parts_.site.EndReadBracket();
  }
  template <class Body>
  void WithinRead(Body&& body, bool refresh = true) {
    WithinBracket(refresh ? TReadBracketStart::Refresh : TReadBracketStart::Keep, body);
  }
  template <class Body>
  void WithinWalkStart(Body&& body) {
    WithinBracket(TReadBracketStart::WalkStart, body);
  }

  const TParts parts_;
  const TCursorIndex& index_;
  const TCursorKeyRules& rules_;
  const TCursorKeyRange& range_;

  // The index position and the record position; BOF and EOF beside them
  // (both set: no current record).
  TCursorPosition index_position_;
  TCursorPosition record_position_;
  bool bof_ = true;
  bool eof_ = true;
  // The key image at the index position (current index's key size).
  std::vector<uint8_t> current_key_;
  uint8_t position_index_ = kNoIndexSelected;
  bool after_lost_record_ = false;
  // The leaf a scan in index order steps along (leaf_copy.h).
  TLeafCopy step_leaf_;
  // The first entry of the current index and its key as the last search
  // from the index's start found them, with the stamp of what they depend
  // on (leaf_copy.h): an answer set to its start and then read from there
  // searches its tree once, not at each of those steps. Not valid: none.
  TLeafCopy::TStamp first_entry_stamp_;
  TCursorPosition first_entry_;
  std::vector<uint8_t> first_entry_key_;
  // Where GoToBegin left an exclusive cursor in index order (no filter, no
  // range, no computed field), with the stamps of the entry and of the
  // record it loaded: an answer set to its start by its statement, again by
  // its reader, then read from there, searches its first entry and loads
  // its first record once, not at each of those. Nobody else changes an
  // exclusive table; the cursor's own edits move the stamps, its moves the
  // positions.
  struct TKeptBegin {
    bool valid = false;
    uint8_t index = kNoIndexSelected;
    TCursorPosition index_position;
    TCursorPosition record_position;
    TLeafCopy::TStamp stamp;
    uint64_t data_epoch = 0;
    bool sole = false;  // the table's only record
  };
  TKeptBegin kept_begin_;
  void KeepBegin();
  bool KeptBeginHolds() const;

  // The combined bitmap of visible records, the filtered key list (sorted
  // keys of the current index, searched by binary search) with its index and
  // position, and the bitmap-navigation flag.
  TRecordsBitmap visible_records_;
  struct TFilteredKey {
    std::vector<uint8_t> key;
    uint32_t record_number = 0;
  };
  std::vector<TFilteredKey> filtered_keys_;
  uint8_t filtered_keys_index_ = kNoIndexSelected;
  int32_t filtered_keys_position_ = -1;
  bool filtered_keys_kept_ = false;
  bool bitmap_navigation_ = false;
  // A server's twin takes over its client's position once per request
  // (SyncPosition); set while nothing asks it to.
  bool synchronised_ = true;
  // Statistics of CountKeysBetween: calls and keys counted.
  uint32_t count_keys_calls_ = 0;
  uint64_t count_keys_total_ = 0;
};

}  // namespace vorlek
