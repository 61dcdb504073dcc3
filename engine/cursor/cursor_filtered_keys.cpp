// The filtered key list of a cursor.
//
// When an active filter leaves only a few records visible, walking the whole
// current index and testing each entry's bit in the combined bitmap costs a
// step per index entry. The list holds the current-index keys of the visible
// records, sorted by the index's own comparison; since every key of an index
// is unique (non-unique indexes end their keys with the RecordID), each listed
// key names exactly one index entry, and navigation seeks the listed keys
// instead. Every stop is still checked against the combined bitmap, so the
// records visited are the ones the index walk would visit.
//
// The list is built after every count while bitmap navigation is on, in index
// order without a range, when the visible count is at most the engine's
// threshold percentage of the record slots; otherwise it stays empty and
// navigation walks the index. It belongs to the index it was built for.
#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_key_range.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_open_state.h"

namespace vorlek {

bool TCursorNavigator::FilteredKeysInUse() const {
  return bitmap_navigation_ && !filtered_keys_.empty() && filtered_keys_index_ == index_.number && InIndexOrder() &&
         !range_.Active();
}

void TCursorNavigator::DropFilteredKeys() {
  filtered_keys_.clear();
  filtered_keys_index_ = kNoIndexSelected;
  filtered_keys_position_ = -1;
}

void TCursorNavigator::RebuildFilteredKeys() {
  if (filtered_keys_kept_ && FilteredKeysInUse()) {
    // After the cursor's own edit the hooks kept the list: reading every
    // listed record again is needed only when it no longer matches the
    // count or the set grew beyond the threshold.
    const uint32_t physical = PhysicalRecordCount();
    const uint32_t count = visible_records_.CountSet();
    if (count == filtered_keys_.size() &&
        uint64_t{count} * 100 <= uint64_t{Engine().TableFilterIndexThreshhold()} * physical)
      return;
  }
  DropFilteredKeys();
  if (!CursorOpen() || Parts().open_state.Table() == nullptr) return;
  if (!bitmap_navigation_ || !InIndexOrder() || range_.Active()) return;
  if (index_.text_index || index_.number == kTextIndexNumber || index_.key_size == 0) return;
  const uint32_t physical = PhysicalRecordCount();
  const uint32_t count = visible_records_.CountSet();
  if (physical == 0 || count == 0) return;
  if (uint64_t{count} * 100 > uint64_t{Engine().TableFilterIndexThreshhold()} * physical) return;
  std::vector<uint32_t> numbers;
  numbers.reserve(count);
  for (uint32_t n = 0; visible_records_.FindNext(n);) numbers.push_back(n);
  std::vector<uint8_t> record(Parts().fields.GetRecordSize());
  filtered_keys_.reserve(count);
  Parts().site.VisitLiveSlots(numbers, [&](uint32_t n, TRecord& slot) {
    if (slot.IsFree()) return;
    std::fill(record.begin(), record.end(), 0);
    std::memcpy(record.data(), slot.Data(), std::min<size_t>(slot.Size(), Parts().fields.GetRecordSize()));
    TFilteredKey entry{std::vector<uint8_t>(index_.key_size, 0), n};
    rules_.BuildKey(record.data(), entry.key.data());
    filtered_keys_.push_back(std::move(entry));
  });
  const uint32_t key_size = index_.key_size;
  std::sort(filtered_keys_.begin(), filtered_keys_.end(), [&](const TFilteredKey& a, const TFilteredKey& b) {
    return rules_.CompareKeys(a.key.data(), b.key.data(), key_size) < 0;
  });
  filtered_keys_index_ = index_.number;
}

void TCursorNavigator::DropFilteredKey(uint32_t record_number) {
  if (!FilteredKeysInUse()) return;
  std::erase_if(filtered_keys_, [&](const TFilteredKey& entry) { return entry.record_number == record_number; });
  filtered_keys_position_ = -1;
}

void TCursorNavigator::PlaceFilteredKey(uint32_t record_number, const uint8_t* record) {
  if (!FilteredKeysInUse()) return;
  DropFilteredKey(record_number);
  if (!visible_records_.GetBit(record_number)) return;
  TFilteredKey entry{std::vector<uint8_t>(index_.key_size, 0), record_number};
  rules_.BuildKey(record, entry.key.data());
  const uint32_t key_size = index_.key_size;
  const auto at = std::lower_bound(filtered_keys_.begin(), filtered_keys_.end(), entry,
                                   [&](const TFilteredKey& a, const TFilteredKey& b) {
                                     return rules_.CompareKeys(a.key.data(), b.key.data(), key_size) < 0;
                                   });
  filtered_keys_.insert(at, std::move(entry));
}

bool TCursorNavigator::StepThroughFilteredKeys(bool forward, const uint8_t* from) {
  const uint32_t key_size = index_.key_size;
  const auto count = static_cast<int64_t>(filtered_keys_.size());
  int64_t i = 0;
  if (from == nullptr) {
    i = forward ? 0 : count - 1;
  } else if (forward) {
    // The first listed key beyond from.
    i = std::upper_bound(filtered_keys_.begin(), filtered_keys_.end(), from,
                         [&](const uint8_t* key, const TFilteredKey& entry) {
                           return rules_.CompareKeys(key, entry.key.data(), key_size) < 0;
                         }) -
        filtered_keys_.begin();
  } else {
    // The last listed key before from.
    i = (std::lower_bound(filtered_keys_.begin(), filtered_keys_.end(), from,
                          [&](const TFilteredKey& entry, const uint8_t* key) {
                            return rules_.CompareKeys(entry.key.data(), key, key_size) < 0;
                          }) -
         filtered_keys_.begin()) -
        1;
  }
  const TCursorPosition saved_index = index_position_;
  const uint8_t saved_position_index = position_index_;
  const TCursorPosition saved_record = record_position_;
  const std::vector<uint8_t> saved_key = current_key_;
  const uint8_t direction = forward ? kReadForward : kReadBackward;
  for (; i >= 0 && i < count; i += forward ? 1 : -1) {
    // A key the index no longer holds (or one whose record left the view)
    // is passed over.
    const std::vector<uint8_t> key = filtered_keys_[size_t(i)].key;
    bool equal = false;
    if (!SeekKey(key.data(), key_size, true, &equal) || !equal) continue;
    if (IsCurrentVisible(direction)) {
      filtered_keys_position_ = static_cast<int32_t>(i);
      return true;
    }
  }
  index_position_ = saved_index;
  position_index_ = saved_position_index;
  record_position_ = saved_record;
  current_key_ = saved_key;
  return false;
}

}  // namespace vorlek
