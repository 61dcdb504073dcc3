// The cursor's navigation: where in its view the cursor stands and how it
// moves (cursor_navigator.h says what a position and a visible record are).
#include <algorithm>
#include <array>
#include <functional>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/cursor/cursor_navigator.h"

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

// How often a step or a search tries again when the page it stands on was
// changed by another user before it gives up on the tree.
constexpr int kMaxRefinds = 8;

// A step with no last sequence number to stop at.
constexpr uint32_t kNoLastSequence = std::numeric_limits<uint32_t>::max();

// Keys that compare as plain bytes need no call back into the key rules:
// the tree compares them itself (an empty comparison is memcmp).
TIndexTree TreeOf(const TCursorNavigator::TParts& parts) {
  TDataTable& table = *parts.open_state.Table();
  if (parts.rules.KeysCompareBytewise()) return TIndexTree(table, parts.index.number, {}, &parts.services);
  return TIndexTree(
      table, parts.index.number,
      [rules = &parts.rules](const uint8_t* a, const uint8_t* b, uint32_t length) {
        return rules->CompareKeys(a, b, length);
      },
      &parts.services);
}

TIndexPosition TreePosition(const TCursorPosition& position) {
  return {position.page, position.entry, position.key_number, static_cast<int32_t>(position.record_number)};
}

std::string IndexDisplayName(const TCursorIndex& index) {
  return index.number == kPrimaryIndexSlot ? std::string(kPrimaryIndexDisplayName) : index.name;
}

// Runs find(position) until the entry it lands on can be read (another user
// may change the page in between); the entry's key goes into key. False when
// find finds no entry.
template <class Find>
bool FindEntry(const TCursorNavigator::TParts& parts, TIndexTree& tree, uint8_t* key, TIndexPosition& position,
               Find&& find) {
  for (int attempt = 0; attempt < kMaxRefinds; ++attempt) {
    position = {};
    if (!find(position)) return false;
    if (tree.ReadEntry(position, key, nullptr)) return true;
  }
  const std::string index = IndexDisplayName(parts.index);
  parts.errors.RaiseCursorError(VORLEK_INDEXCORRUPT, {.index = index});
}

}  // namespace

// ---------------------------------------------------------------------------
// The position's state
// ---------------------------------------------------------------------------

TIndexTree TCursorNavigator::CurrentTree() const { return TreeOf(parts_); }

void TCursorNavigator::ResetAtOpen() {
  step_leaf_.Clear();
  first_entry_.Clear();
  kept_begin_ = {};
  index_position_.Clear();
  position_index_ = kNoIndexSelected;
  record_position_.Clear();
  index_position_.key_number = 1;
  record_position_.key_number = 1;
}

void TCursorNavigator::ResetAtClose() {
  step_leaf_.Clear();
  first_entry_.Clear();
  kept_begin_ = {};
  filtered_keys_.clear();
  filtered_keys_index_ = kNoIndexSelected;
  filtered_keys_position_ = -1;
  visible_records_.SetSize(0);
  bitmap_navigation_ = false;
  index_position_.Clear();
  position_index_ = kNoIndexSelected;
  record_position_.Clear();
  current_key_.clear();
}

void TCursorNavigator::StandOnEditedSlot(uint32_t n) {
  record_position_ = {0, 0, 0, n, true};
  index_position_ = record_position_;
  position_index_ = kNaturalOrder;
  bof_ = eof_ = false;
}

// ---------------------------------------------------------------------------
// Index selection
// ---------------------------------------------------------------------------

bool TCursorNavigator::InIndexOrder() const { return index_.number != kNaturalOrder && index_.number != kNoIndexSelected; }

void TCursorNavigator::SetVisibleRecords(const TRecordsBitmap& bitmap) {
  visible_records_.Assign(bitmap);
  bitmap_navigation_ = true;
  // The list was made from the bitmap just replaced.
  filtered_keys_.clear();
  filtered_keys_index_ = kNoIndexSelected;
}

int TCursorNavigator::RangeSide(const uint8_t* key) const {
  if (!range_.Active() || !InIndexOrder()) return 0;
  return range_.Side(key, index_.key_size);
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------

void TCursorNavigator::SetNoCurrentRecord() {
  index_position_.Clear();
  position_index_ = kNoIndexSelected;
  record_position_.Clear();
  std::fill(current_key_.begin(), current_key_.end(), 0);
  std::fill(parts_.buffers.Current().begin(), parts_.buffers.Current().end(), 0);
  bof_ = eof_ = true;
  after_lost_record_ = false;
}

bool TCursorNavigator::SeekPhysicalRecord(uint32_t n) {
  after_lost_record_ = false;
  if (n < 1 || n > PhysicalRecordCount()) return false;
  record_position_ = {n, 0, 0, n, true};
  index_position_ = record_position_;
  position_index_ = kNaturalOrder;
  return true;
}

void TCursorNavigator::StandOnEntry(const TIndexPosition& entry) {
  const auto record = static_cast<uint32_t>(entry.record_number);
  index_position_ = {entry.sequence, entry.page, entry.entry, record, true};
  record_position_ = {entry.sequence, 0, 0, record, true};
  position_index_ = index_.number;
}

bool TCursorNavigator::StandOnKnownEntry(const TIndexPosition& known, const uint8_t* key) {
  if (known.page == 0 || index_.text_index) return false;
  TIndexTree tree = TreeOf(parts_);
  if (!tree.HasCounts()) return false;
  // The entry must still hold exactly that key, for that record.
  std::vector<uint8_t> stored(index_.key_size, 0);
  int32_t record_number = 0;
  if (!tree.ReadEntry(known, stored.data(), &record_number) || record_number != known.record_number ||
      rules_.CompareKeys(stored.data(), key, index_.key_size) != 0)
    return false;
  after_lost_record_ = false;
  current_key_ = std::move(stored);
  StandOnEntry(known);
  return true;
}

bool TCursorNavigator::SeekKey(const uint8_t* key, uint32_t length, bool after, bool* equal) {
  after_lost_record_ = false;
  current_key_.resize(index_.key_size);
  TIndexTree tree = TreeOf(parts_);
  TIndexPosition position;
  // The search overwrites current_key_: a sought key inside it is copied
  // first (a look-up by a caller's key needs no copy).
  std::vector<uint8_t> copy;
  const uint8_t* sought = key;
  const std::less<const uint8_t*> before;
  if (!current_key_.empty() && !before(key, current_key_.data()) && before(key, current_key_.data() + current_key_.size())) {
    copy.assign(key, key + (length == 0 ? index_.key_size : length));
    sought = copy.data();
  }
  // The entry's key comes from the leaf the search stands in, with the
  // position: a look-up asks the cache for that leaf once.
  const TKeyPositioning outcome = tree.PositionOnKey(sought, length, after, position, current_key_.data());
  if (outcome == TKeyPositioning::None) return false;
  StandOnEntry(position);
  if (equal != nullptr) *equal = outcome == TKeyPositioning::Equal;
  return true;
}

bool TCursorNavigator::PositionOnFirstCandidate() {
  after_lost_record_ = false;
  if (!InIndexOrder()) {
    uint32_t n = 0;
    if (bitmap_navigation_) {
      if (!visible_records_.FindNext(n)) return false;
    } else {
      n = 1;
    }
    return SeekPhysicalRecord(n);
  }
  if (range_.Active() && range_.StartLength() > 0)
    return SeekKey(range_.StartKey(), std::min<uint32_t>(range_.StartLength(), index_.key_size), true);
  current_key_.resize(index_.key_size);
  // Taken before the search, as a step's leaf copy takes it: anything the
  // search itself finds changed moves it, and the entry is searched again.
  const bool keep = !index_.text_index;
  const TLeafCopy::TStamp stamp = keep ? TLeafCopy::StampOf(Table(), index_.number) : TLeafCopy::TStamp{};
  if (keep && first_entry_.valid && first_entry_stamp_ == stamp && first_entry_key_.size() == current_key_.size()) {
    std::copy(first_entry_key_.begin(), first_entry_key_.end(), current_key_.begin());
    StandOnEntry(TreePosition(first_entry_));
    return true;
  }
  TIndexTree tree = TreeOf(parts_);
  TIndexPosition position;
  const bool found = FindEntry(parts_, tree, current_key_.data(), position, [&](TIndexPosition& at) {
    if (tree.HasCounts()) return tree.PositionOnSequence(1, at);
    // Without counts (the full-text index, never descending) the all-zero
    // key sorts before every key.
    const std::vector<uint8_t> lowest(index_.key_size, 0);
    return tree.PositionOnKey(lowest.data(), 0, true, at) != TKeyPositioning::None;
  });
  if (!found) return false;
  StandOnEntry(position);
  if (keep) {
    first_entry_stamp_ = stamp;
    first_entry_ = index_position_;
    first_entry_key_ = current_key_;
  }
  return true;
}

bool TCursorNavigator::FirstEntryCurrent() const {
  return first_entry_.valid && first_entry_stamp_ == TLeafCopy::StampOf(Table(), index_.number);
}

void TCursorNavigator::RestampFirstEntry() { first_entry_stamp_ = TLeafCopy::StampOf(Table(), index_.number); }

bool TCursorNavigator::PositionOnLastCandidate() {
  after_lost_record_ = false;
  if (!InIndexOrder()) {
    uint32_t n = 0;
    if (bitmap_navigation_) {
      n = visible_records_.Size() + 1;
      if (!visible_records_.FindPrior(n)) return false;
    } else {
      n = PhysicalRecordCount();
    }
    return SeekPhysicalRecord(n);
  }
  if (range_.Active() && range_.EndLength() > 0)
    return SeekKey(range_.EndKey(), std::min<uint32_t>(range_.EndLength(), index_.key_size), false);
  current_key_.resize(index_.key_size);
  TIndexTree tree = TreeOf(parts_);
  TIndexPosition position;
  if (tree.HasCounts()) {
    const bool found = FindEntry(parts_, tree, current_key_.data(), position, [&](TIndexPosition& at) {
      const uint32_t count = tree.KeyCount();
      return count > 0 && tree.PositionOnSequence(count, at);
    });
    if (!found) return false;
    StandOnEntry(position);
    return true;
  }
  // Without counts: the first key, then along the leaves to the last.
  if (!PositionOnFirstCandidate()) return false;
  while (StepOnce(true)) {
  }
  return true;
}

bool TCursorNavigator::StepOnce(bool forward) {
  after_lost_record_ = false;
  if (!InIndexOrder()) {
    if (!record_position_.valid) return false;
    uint32_t n = record_position_.record_number;
    if (bitmap_navigation_) {
      if (!(forward ? visible_records_.FindNext(n) : visible_records_.FindPrior(n))) return false;
    } else if (forward) {
      if (n >= PhysicalRecordCount()) return false;
      ++n;
    } else {
      if (n <= 1) return false;
      --n;
    }
    return SeekPhysicalRecord(n);
  }
  if (!index_position_.valid) return false;
  current_key_.resize(index_.key_size);
  TIndexPosition position = TreePosition(index_position_);
  // A position of the current index's own order may step along the copy
  // of its leaf; a position left by another index's order may not.
  const bool own_order = position_index_ == index_.number && !index_.text_index;
  const TLeafCopy::TStamp stamp = own_order ? TLeafCopy::StampOf(Table(), index_.number) : TLeafCopy::TStamp{};
  if (own_order && step_leaf_.Step(forward, stamp, position, current_key_.data())) {
    StandOnEntry(position);
    return true;
  }
  TIndexTree tree = TreeOf(parts_);
  for (int attempt = 0; attempt < kMaxRefinds; ++attempt) {
    // The step reads the new key from the page it lands on.
    const TIndexStep step = forward ? tree.NextKey(position, kNoLastSequence, current_key_.data())
                                    : tree.PriorKey(position, 1, current_key_.data());
    if (step == TIndexStep::End) return false;
    if (step == TIndexStep::Moved) {
      StandOnEntry(position);
      if (own_order && step_leaf_.NoteTreeStep(position.page)) CopyStepLeaf(position.page, stamp);
      return true;
    }
    // The page under the position changed: find the key we stood on again.
    // When it is gone, the nearest key on the side we move to is the step.
    const std::vector<uint8_t> standing = current_key_;
    position = {};
    const TKeyPositioning found = tree.PositionOnKey(standing.data(), 0, forward, position);
    if (found == TKeyPositioning::None) return false;
    if (found == TKeyPositioning::Near && tree.ReadEntry(position, current_key_.data(), nullptr)) {
      StandOnEntry(position);
      return true;
    }
  }
  const std::string index = IndexDisplayName(index_);
  parts_.errors.RaiseCursorError(VORLEK_INDEXCORRUPT, {.index = index});
}

bool TCursorNavigator::StepAlongLeafCopy() {
  if (bof_ || eof_ || after_lost_record_ || bitmap_navigation_ || range_.Active() || !index_position_.valid ||
      !InIndexOrder() || index_.text_index || position_index_ != index_.number ||
      current_key_.size() != index_.key_size)
    return false;
  TIndexPosition position = TreePosition(index_position_);
  if (!step_leaf_.Step(true, TLeafCopy::StampOf(Table(), index_.number), position, current_key_.data()))
    return false;
  StandOnEntry(position);
  return true;
}

void TCursorNavigator::CopyStepLeaf(int32_t page_number, const TLeafCopy::TStamp& stamp) {
  // Read without the change check: the step has just made it, and the
  // stamp was read before it (a change found since moved the epoch).
  TPinnedPage page = Table().GetIndexPage(nullptr, index_.number, page_number);
  if (page && page->IsLeaf()) step_leaf_.Fill(*page, page_number, stamp);
}

bool TCursorNavigator::StepKeys(uint32_t wanted, std::vector<uint32_t>& numbers) {
  after_lost_record_ = false;
  current_key_.resize(index_.key_size);
  TIndexTree tree = TreeOf(parts_);
  while (numbers.size() < wanted) {
    TIndexPosition position = TreePosition(index_position_);
    const size_t before = numbers.size();
    const TIndexStep step =
        tree.NextKeys(position, static_cast<uint32_t>(wanted - before), numbers, current_key_.data());
    if (numbers.size() > before) StandOnEntry(position);
    if (step == TIndexStep::Moved) continue;
    if (step == TIndexStep::End) return false;
    // The page changed under the position: one step the careful way, which
    // finds the key stood on again. A step that finds nothing leaves the
    // cursor where it stood, as StepToVisible does.
    const TCursorPosition saved_index = index_position_;
    const TCursorPosition saved_record = record_position_;
    const std::vector<uint8_t> saved_key = current_key_;
    if (!StepOnce(true)) {
      index_position_ = saved_index;
      position_index_ = index_.number;
      record_position_ = saved_record;
      current_key_ = saved_key;
      return false;
    }
    numbers.push_back(record_position_.record_number);
  }
  return true;
}

bool TCursorNavigator::IsCurrentVisible(uint8_t direction) {
  if (InIndexOrder()) {
    if (!index_position_.valid) return false;
    if (RangeSide(current_key_.data()) != 0) return false;
    return !bitmap_navigation_ || visible_records_.GetBit(index_position_.record_number);
  }
  if (!record_position_.valid) return false;
  const uint32_t n = record_position_.record_number;
  if (bitmap_navigation_ && !visible_records_.GetBit(n)) return false;
  return parts_.site.IsLiveRecordSlot(n, direction);
}

bool TCursorNavigator::StepToVisible(bool forward) {
  if (FilteredKeysInUse() && index_position_.valid) {
    const std::vector<uint8_t> from = current_key_;
    return StepThroughFilteredKeys(forward, from.data());
  }
  const TCursorPosition saved_index = index_position_;
  const uint8_t saved_position_index = position_index_;
  const TCursorPosition saved_record = record_position_;
  // A scan steps once per record: the key is kept on the stack, not in a
  // new heap block per step.
  std::array<uint8_t, kKeyBufferSize> saved_key;
  const size_t saved_key_size = current_key_.size();
  if (saved_key_size > saved_key.size()) parts_.errors.RaiseCursorError(VORLEK_INDEXCORRUPT);
  std::copy(current_key_.begin(), current_key_.end(), saved_key.begin());
  const uint8_t direction = forward ? kReadForward : kReadBackward;
  while (StepOnce(forward)) {
    if (IsCurrentVisible(direction)) return true;
    // Keys are in order: past the range's end (before its start going
    // back) no further key can be in it.
    const int side = RangeSide(current_key_.data());
    if ((forward && side > 0) || (!forward && side < 0)) break;
  }
  index_position_ = saved_index;
  position_index_ = saved_position_index;
  record_position_ = saved_record;
  current_key_.assign(saved_key.begin(), saved_key.begin() + static_cast<std::ptrdiff_t>(saved_key_size));
  return false;
}

bool TCursorNavigator::NoVisibleRecord() const {
  // A table with no record in use shows none in natural order either: a
  // table a DELETE emptied keeps every slot, free, and a walk would read
  // each of them to find that out.
  const TDataTable* table = parts_.open_state.Table();
  if (!InIndexOrder() && parts_.open_state.IsOpen() && table != nullptr && table->GetRecordCount() <= 0) return true;
  uint32_t first = 0;
  return bitmap_navigation_ && !visible_records_.FindNext(first);
}

bool TCursorNavigator::PositionOnFirstVisible() {
  // A filter that leaves nothing is no reason to walk every key.
  if (NoVisibleRecord()) return false;
  if (FilteredKeysInUse()) return StepThroughFilteredKeys(true, nullptr);
  if (!PositionOnFirstCandidate()) return false;
  return IsCurrentVisible(kReadForward) || StepToVisible(true);
}

bool TCursorNavigator::PositionOnLastVisible() {
  if (NoVisibleRecord()) return false;
  if (FilteredKeysInUse()) return StepThroughFilteredKeys(false, nullptr);
  if (!PositionOnLastCandidate()) return false;
  return IsCurrentVisible(kReadBackward) || StepToVisible(false);
}

void TCursorNavigator::GoToBegin() {
  if (bof_ && !eof_ && KeptBeginHolds()) return;
  kept_begin_.valid = false;
  if (!PositionOnFirstVisible()) {
    SetNoCurrentRecord();
    return;
  }
  bof_ = true;
  eof_ = false;
  // The start of a scan.
  LoadCurrentRecord(kReadForward, true);
  KeepBegin();
}

void TCursorNavigator::KeepBegin() {
  if (!parts_.open_state.IsOpen() || parts_.open_state.Table() == nullptr || !parts_.open_state.Exclusive() ||
      parts_.fields.HasComputedFields() || !InIndexOrder() || index_.text_index || bitmap_navigation_ ||
      range_.Active() || FilteredKeysInUse() || !index_position_.valid || position_index_ != index_.number)
    return;
  const TDataTable& table = *parts_.open_state.Table();
  kept_begin_ = {true,
                 index_.number,
                 index_position_,
                 record_position_,
                 TLeafCopy::StampOf(table, index_.number),
                 table.DataFile().ContentEpoch(),
                 table.GetRecordCount() == 1};
}

bool TCursorNavigator::KeptBeginHolds() const {
  if (!kept_begin_.valid || after_lost_record_ || bitmap_navigation_ || range_.Active() || FilteredKeysInUse() ||
      index_.number != kept_begin_.index || position_index_ != index_.number ||
      !(index_position_ == kept_begin_.index_position) || !(record_position_ == kept_begin_.record_position) ||
      !parts_.open_state.IsOpen() || parts_.open_state.Table() == nullptr)
    return false;
  const TDataTable& table = *parts_.open_state.Table();
  return kept_begin_.stamp == TLeafCopy::StampOf(table, index_.number) &&
         kept_begin_.data_epoch == table.DataFile().ContentEpoch();
}

bool TCursorNavigator::StepFromKeptBegin() {
  if (!bof_ || eof_ || !KeptBeginHolds()) return false;
  bof_ = false;
  return true;
}

bool TCursorNavigator::StepPastKeptSole() {
  if (bof_ || eof_ || !kept_begin_.sole || !KeptBeginHolds()) return false;
  eof_ = true;
  return true;
}

void TCursorNavigator::GoToEnd() {
  if (!PositionOnLastVisible()) {
    SetNoCurrentRecord();
    return;
  }
  bof_ = false;
  eof_ = true;
  LoadCurrentRecord(kReadBackward, true);
}

void TCursorNavigator::MoveSteps(int32_t n) {
  if (n == 0) return;
  const bool forward = n > 0;
  uint32_t steps = forward ? static_cast<uint32_t>(n) : static_cast<uint32_t>(-static_cast<int64_t>(n));
  if (forward ? bof_ : eof_) {
    // Before the first (after the last) record, or no current record: the
    // first step lands on the first (last) visible record.
    if (!(forward ? PositionOnFirstVisible() : PositionOnLastVisible())) {
      SetNoCurrentRecord();
      return;
    }
    bof_ = eof_ = false;
    --steps;
  } else if (forward && after_lost_record_) {
    // The record the cursor stood on is gone and the position already moved
    // on to the next one.
    --steps;
  }
  after_lost_record_ = false;
  while (steps > 0) {
    if (!StepToVisible(forward)) {
      (forward ? eof_ : bof_) = true;
      break;
    }
    bof_ = eof_ = false;
    --steps;
  }
  LoadCurrentRecord(forward ? kReadForward : kReadBackward, true);
}

void TCursorNavigator::SettleOnVisible(uint8_t direction) {
  if (bof_ && eof_) return;
  const bool forward = direction != kReadBackward;
  const uint8_t read = forward ? kReadForward : kReadBackward;
  if (IsCurrentVisible(read)) return;
  if (StepToVisible(forward)) {
    LoadCurrentRecord(read);
    return;
  }
  // Nothing visible further on: the nearest visible record the other way,
  // with EOF (BOF) set, or none at all.
  if (StepToVisible(!forward)) {
    bof_ = !forward;
    eof_ = forward;
    LoadCurrentRecord(forward ? kReadBackward : kReadForward);
    return;
  }
  SetNoCurrentRecord();
}

void TCursorNavigator::Reposition(const TIndexPosition* known) {
  if (!parts_.open_state.IsOpen() || parts_.open_state.Table() == nullptr) return;
  if (bof_ && eof_) {
    SetNoCurrentRecord();
    return;
  }
  if (bof_) {
    GoToBegin();
    return;
  }
  if (eof_) {
    GoToEnd();
    return;
  }
  bool lost = false;
  if (InIndexOrder()) {
    // The key the cursor stood on while the position is an entry of the
    // current index: another user may have changed the record since, and
    // following it to its new key would pass over every key in between (a
    // walk would leave out records that never changed). Full-text keys are
    // made per word, not per record, so there it is the only key. After a
    // change of order or an edit of its own, the cursor follows its record:
    // the key of the record it shows, in the current index.
    std::vector<uint8_t> key(index_.key_size, 0);
    if ((index_.text_index || position_index_ == index_.number) && current_key_.size() == key.size())
      key = current_key_;
    else
      rules_.BuildKey(parts_.buffers.Current().data(), key.data());
    bool equal = false;
    if (known != nullptr && StandOnKnownEntry(*known, key.data())) {
      equal = true;
    } else if (!SeekKey(key.data(), 0, true, &equal)) {
      GoToEnd();
      return;
    }
    lost = !equal;
  } else {
    const uint32_t count = PhysicalRecordCount();
    // No record in use: nothing to find, whatever the slots (see
    // NoVisibleRecord).
    if (count == 0 || parts_.open_state.Table()->GetRecordCount() <= 0) {
      SetNoCurrentRecord();
      return;
    }
    SeekPhysicalRecord(std::clamp<uint32_t>(record_position_.record_number, 1, count));
    if (!IsCurrentVisible(kReadForward)) {
      lost = true;
      if (!StepToVisible(true)) {
        GoToEnd();
        return;
      }
    }
  }
  bof_ = eof_ = false;
  const uint32_t found = record_position_.record_number;
  LoadCurrentRecord(kReadForward);
  SettleOnVisible(kReadForward);
  lost = lost || record_position_.record_number != found;
  after_lost_record_ = lost && !bof_ && !eof_;
}

// ---------------------------------------------------------------------------
// Positioning operations
// ---------------------------------------------------------------------------

void TCursorNavigator::SetToBegin() {
  CheckOpenCursor();
  WithinWalkStart([&] { GoToBegin(); });
}

void TCursorNavigator::SetToEnd() {
  CheckOpenCursor();
  WithinWalkStart([&] { GoToEnd(); });
}

void TCursorNavigator::SetBeforeFirst() {
  bof_ = true;
  eof_ = false;
  after_lost_record_ = false;
}

void TCursorNavigator::MoveBy(int32_t n) {
  CheckOpenCursor();
  if (n == 0) return;
  WithinRead([&] { MoveSteps(n); });
}

bool TCursorNavigator::GoToRecordNumber(uint32_t n) {
  after_lost_record_ = false;
  if (n == 0) {
    GoToBegin();
    return false;
  }
  if (!InIndexOrder()) {
    // In natural order the n-th record is the n-th slot.
    if (!SeekPhysicalRecord(n)) {
      GoToEnd();
      return false;
    }
  } else {
    current_key_.resize(index_.key_size);
    TIndexTree tree = TreeOf(parts_);
    if (!tree.HasCounts()) {
      // Without counts the n-th key is found by walking to it.
      GoToBegin();
      MoveSteps(static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX)));
      SettleOnVisible(kReadForward);
      return !bof_ && !eof_;
    }
    const uint32_t first = range_.Active() ? range_.First() : 1;
    const uint32_t last = range_.Active() ? range_.Last() : tree.KeyCount();
    if (first == 0 || last < first || n > last - first + 1) {
      GoToEnd();
      return false;
    }
    TIndexPosition position;
    const bool found = FindEntry(parts_, tree, current_key_.data(), position,
                                 [&](TIndexPosition& at) { return tree.PositionOnSequence(first + n - 1, at); });
    if (!found) {
      GoToEnd();
      return false;
    }
    StandOnEntry(position);
  }
  bof_ = eof_ = false;
  LoadCurrentRecord(kReadForward);
  SettleOnVisible(kReadForward);
  return !bof_ && !eof_ && LocalRecordNumber() == n;
}

bool TCursorNavigator::SetToRecordNumber(uint32_t n) {
  CheckOpenCursor();
  bool result = false;
  WithinRead([&] { result = GoToRecordNumber(n); });
  return result;
}

void TCursorNavigator::SetToPhysicalRecord(uint32_t record_number) {
  CheckOpenCursor();
  // A read that misses the cache takes the read lock for its change check.
  WithinRead(
      [&] {
        const uint32_t count = PhysicalRecordCount();
        if (count == 0) {
          SetNoCurrentRecord();
          return;
        }
        SeekPhysicalRecord(std::clamp<uint32_t>(record_number, 1, count));
        bof_ = eof_ = false;
        LoadCurrentRecord(kReadNoAhead);
      },
      false);
}

bool TCursorNavigator::GoToBookmark(const uint8_t* bookmark, bool nearest) {
  after_lost_record_ = false;
  if (!InIndexOrder()) {
    const int32_t n = ReadInt32Value(bookmark);
    const uint32_t count = PhysicalRecordCount();
    if (count == 0) {
      SetNoCurrentRecord();
      return false;
    }
    if (n > 0 && static_cast<uint32_t>(n) > count) {
      GoToEnd();
      return nearest;
    }
    SeekPhysicalRecord(static_cast<uint32_t>(std::max(n, 1)));
  } else if (!SeekKey(bookmark, 0, true)) {
    GoToEnd();
    return nearest;
  }
  bof_ = eof_ = false;
  // A jump to one record reads that record alone: reading ahead from a random
  // position mostly loads records nobody asks for. A scan that follows reads
  // ahead on its own steps.
  LoadCurrentRecord(kReadNoAhead);
  SettleOnVisible(kReadForward);
  if (nearest) return true;
  if (bof_ || eof_) return false;
  std::array<uint8_t, kKeyBufferSize> found;
  if (BookmarkSize() > found.size()) parts_.errors.RaiseCursorError(VORLEK_INDEXCORRUPT);
  WriteBookmark(found.data());
  return CompareBookmarks(found.data(), bookmark) == 0;
}

bool TCursorNavigator::SetToBookmark(const uint8_t* bookmark, bool nearest, bool no_refresh) {
  CheckOpenCursor();
  bool result = false;
  WithinRead([&] { result = GoToBookmark(bookmark, nearest); }, !no_refresh);
  return result;
}

void TCursorNavigator::SyncPosition(const uint8_t* bookmark, bool bof, bool eof) {
  if (synchronised_) return;
  bof_ = bof;
  eof_ = eof;
  const uint32_t size = BookmarkSize();
  std::vector<uint8_t> own(size, 0);
  WriteBookmark(own.data());
  if (std::memcmp(own.data(), bookmark, size) != 0) {
    SetToBookmark(bookmark, true, false);
    // The client stands before the first or after the last record of the
    // record it names: so does its twin.
    if (bof || eof) {
      bof_ = bof;
      eof_ = eof;
    }
  }
  synchronised_ = true;
}

// ---------------------------------------------------------------------------
// Numbers and counts
// ---------------------------------------------------------------------------

uint32_t TCursorNavigator::LocalRecordNumber() const {
  if (bof_ && eof_) return 0;
  // In natural order the n-th record of the view is the n-th slot.
  if (!InIndexOrder()) return record_position_.record_number;
  const uint32_t sequence = index_position_.key_number;
  const uint32_t first = range_.Active() ? range_.First() : 1;
  if (sequence == 0 || first == 0 || sequence < first) return 0;
  return sequence - first + 1;
}

uint32_t TCursorNavigator::GetRecordNumber() {
  if (!parts_.open_state.IsOpen()) return 0;
  uint32_t number = 0;
  WithinRead([&] { number = LocalRecordNumber(); });
  return number;
}

uint32_t TCursorNavigator::ViewRecordCount() const {
  if (bitmap_navigation_) return visible_records_.CountSet();
  if (!InIndexOrder() || !range_.Active())
    return static_cast<uint32_t>(std::max(parts_.open_state.Table()->GetRecordCount(), 0));
  if (range_.First() < 1 || range_.Last() < range_.First()) return 0;
  return range_.Last() - range_.First() + 1;
}

uint32_t TCursorNavigator::GetRecordCount() {
  if (!parts_.open_state.IsOpen()) return 0;
  uint32_t count = 0;
  WithinRead([&] { count = ViewRecordCount(); });
  return count;
}

uint32_t TCursorNavigator::CountKeysBetween(uint32_t n, uint8_t direction) {
  ++count_keys_calls_;
  const uint32_t counted = CountFollowingKeys(n, direction);
  count_keys_total_ += counted;
  return counted;
}

uint32_t TCursorNavigator::CountFollowingKeys(uint32_t n, uint8_t direction) {
  uint32_t counted = 0;
  const bool forward = direction != kReadBackward;
  if (n > 0 && parts_.open_state.IsOpen() && parts_.open_state.Table() != nullptr) {
    if (!InIndexOrder()) {
      const uint32_t physical = PhysicalRecordCount();
      uint32_t record = record_position_.valid ? record_position_.record_number : 0;
      if (!bitmap_navigation_) {
        // Every slot counts: whether one is in use is what the read finds out.
        const uint32_t available = forward ? (physical > record ? physical - record : 0) : (record > 1 ? record - 1 : 0);
        counted = std::min(n, available);
      } else {
        // Runs of visible records, across gaps of at most n / 4 records.
        uint32_t gap = 0;
        while (counted < n) {
          if (forward ? record >= physical : record <= 1) break;
          record = forward ? record + 1 : record - 1;
          if (visible_records_.GetBit(record)) {
            ++counted;
            gap = 0;
          } else if (++gap > n / 4) {
            break;
          }
        }
      }
    } else if (index_position_.valid && position_index_ == index_.number && index_position_.page >= 1 &&
               uint32_t(index_position_.page) <= parts_.open_state.Table()->GetIndexPageCount()) {
      // The entries of the current leaf whose records follow each other on
      // disk. The page is read without the change check: this runs inside a
      // read of the data file. Only a position of this index's own order
      // names one of its leaves (an edit switches indexes and leaves the
      // position where it was). Under a filter the run ends with its last
      // visible record and stops at a gap of more than n / 4 hidden ones:
      // a sparse view would otherwise read whole runs of records it never
      // shows.
      TPinnedPage page = parts_.open_state.Table()->GetIndexPage(nullptr, index_.number, index_position_.page);
      if (page && page->IsLeaf() && index_position_.entry >= 1 && index_position_.entry <= page->EntryCount()) {
        int64_t expected = page->GetEntryValue(index_position_.entry);
        uint32_t entry = index_position_.entry;
        uint32_t run = 0;
        uint32_t gap = 0;
        while (run < n) {
          if (forward ? entry >= page->EntryCount() : entry <= 1) break;
          entry = forward ? entry + 1 : entry - 1;
          expected += forward ? 1 : -1;
          if (page->GetEntryValue(entry) != expected) break;
          ++run;
          if (!bitmap_navigation_ || visible_records_.GetBit(static_cast<uint32_t>(expected))) {
            counted = run;
            gap = 0;
          } else if (++gap > n / 4) {
            break;
          }
        }
      }
    }
  }
  return counted;
}

uint32_t TCursorNavigator::CursorReadAhead(uint8_t direction) {
  if (!parts_.open_state.IsOpen() || parts_.open_state.Table() == nullptr) return 1;
  const uint32_t limit = parts_.open_state.Table()->DataFile().ReadAheadLimit();
  if (limit <= 1) return 1;
  return std::max<uint32_t>(CountKeysBetween(limit, direction), 1);
}

void TCursorNavigator::CheckOpenCursor() const {
  if (!parts_.open_state.IsOpen() || parts_.open_state.Table() == nullptr)
    parts_.errors.RaiseCursorError(VORLEK_OSEBADF);
}

bool TCursorNavigator::CursorOpen() const { return parts_.open_state.IsOpen(); }

TDataTable& TCursorNavigator::Table() const { return *parts_.open_state.Table(); }

uint32_t TCursorNavigator::PhysicalRecordCount() const {
  TDataTable* table = parts_.open_state.Table();
  if (table == nullptr) parts_.errors.RaiseCursorError(VORLEK_OSEBADF);
  return table->GetPhysicalRecordCount();
}

int TCursorNavigator::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
  if (index_.number == kNaturalOrder || index_.number == kNoIndexSelected) {
    const int32_t left = ReadInt32Value(a);
    const int32_t right = ReadInt32Value(b);
    return (left > right) - (left < right);
  }
  return rules_.CompareKeys(a, b, index_.key_size);
}

void TCursorNavigator::WriteBookmark(uint8_t* bookmark) const {
  const std::vector<uint8_t>& key = BookmarkKey();
  const uint32_t size = BookmarkSize();
  if (index_.number == kNaturalOrder || index_.number == kNoIndexSelected) {
    WriteInt32Value(bookmark, static_cast<int32_t>(record_position_.record_number));
    return;
  }
  if (key.size() >= size && !(bof_ && eof_))
    std::memcpy(bookmark, key.data(), size);
  else
    std::memset(bookmark, 0, size);
}

}  // namespace vorlek
