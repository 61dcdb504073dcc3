// The copy of a scan's current leaf (leaf_copy.h).
#include "engine/cursor/leaf_copy.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_table.h"
#include "engine/core/index_file.h"
#include "engine/core/index_page.h"
#include "engine/cursor/index_tree.h"

namespace vorlek {

// The stamp joins the table, the index, the index file's content epoch and the table version; Step
// refuses the copy when any of them differs from the one given to Fill.
TLeafCopy::TStamp TLeafCopy::StampOf(const TDataTable& table, uint8_t index) {
  return {&table, index, table.IndexFile().ContentEpoch(), table.Version()};
}

// Counts tree steps in a row on one page, restarting at one on a new page: with steps landing on 7
// then 7, the second returns true unless page 7 is already copied.
bool TLeafCopy::NoteTreeStep(int32_t page) {
  if (page != stepped_page_) {
    stepped_page_ = page;
    steps_on_page_ = 0;
  }
  ++steps_on_page_;
  return steps_on_page_ >= 2 && page != page_;
}

void TLeafCopy::Fill(const TPage& page, int32_t page_number, const TStamp& stamp) {
  DropEntries();
  const TPageKeyFormat& format = page.KeyFormat();
  const uint32_t count = page.EntryCount();
  // Nothing is copied for a non-leaf, empty or zero-key-size page: page_ stays 0, so Step answers
  // false.
  if (!page.IsLeaf() || count == 0 || format.key_size == 0) return;
  keys_.resize(size_t{count} * format.key_size);
  records_.resize(count);
  page.CopyEntries(keys_.data(), records_.data());
  page_ = page_number;
  key_size_ = format.key_size;
  counts_ = !format.no_counts;
  stamp_ = stamp;
}

bool TLeafCopy::Step(bool forward, const TStamp& stamp, TIndexPosition& position, uint8_t* key) const {
  if (page_ == 0 || position.page != page_ || !(stamp == stamp_)) return false;
  const uint32_t count = static_cast<uint32_t>(records_.size());
  // The entry stood on must be the copy's own: same record.
  if (position.entry < 1 || position.entry > count || records_[position.entry - 1] != position.record_number)
    return false;
  // From the last entry forward, or the first entry back, the step leaves the leaf and goes
  // through the tree.
  if (forward ? position.entry >= count : position.entry <= 1) return false;
  const uint32_t entry = forward ? position.entry + 1 : position.entry - 1;
  const uint32_t sequence = counts_ ? (forward ? position.sequence + 1 : position.sequence - 1) : 0;
  position = {page_, entry, sequence, records_[entry - 1]};
  if (key != nullptr) std::memcpy(key, keys_.data() + size_t{entry - 1} * key_size_, key_size_);
  return true;
}

void TLeafCopy::Clear() {
  DropEntries();
  // Unlike Fill, Clear also forgets the run of steps, so a new scan needs two steps on a leaf
  // again before copying.
  stepped_page_ = 0;
  steps_on_page_ = 0;
}

void TLeafCopy::DropEntries() {
  page_ = 0;
  key_size_ = 0;
  keys_.clear();
  records_.clear();
  stamp_ = {};
}

}  // namespace vorlek
