// Keys of a large append transaction, collected and loaded in key order
// (see append_keys.h).
#include "engine/cursor/append_keys.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/data_table.h"
#include "engine/cursor/cursor_edit_site.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/index_tree.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// TAppendKeyBatch
// ---------------------------------------------------------------------------

TAppendKeyBatch::TAppendKeyBatch(uint32_t key_size)
    : key_size_(key_size),
      entry_size_(key_size + kAppendKeyEntryNumberSize),
      entries_per_block_(std::max<size_t>(kBlockBytes / entry_size_, 1)) {}

// Grows storage one block at a time: when count_ fills every existing block, a new one is added.
// For example, key_size 12 gives entry_size 16 and 1048576 / 16 = 65536 entries per block, so the
// 65537th Add allocates the second block.
void TAppendKeyBatch::Add(const uint8_t* key, int32_t record_number) {
  if (count_ == blocks_.size() * entries_per_block_)
    blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(entries_per_block_ * entry_size_));
  uint8_t* entry = Entry(count_);
  std::memcpy(entry + kAppendKeyEntryKeyOffset, key, key_size_);
  std::memcpy(entry + key_size_, &record_number, kAppendKeyEntryNumberSize);
  ++count_;
}

// Only the most recent entry can be taken back, and only when it carries this record number.
// Earlier entries are never touched, so this undoes Adds in reverse order only.
bool TAppendKeyBatch::RemoveLast(int32_t record_number) {
  if (count_ == 0) return false;
  int32_t last = 0;
  std::memcpy(&last, Entry(count_ - 1) + key_size_, kAppendKeyEntryNumberSize);
  if (last != record_number) return false;
  --count_;
  return true;
}

// Pairs each entry with its prefix, sorts the pairs only if a pass finds them out of order, then
// hands the tree accessors by position. The batch is emptied only after LoadSortedKeys returns.
void TAppendKeyBatch::LoadInto(TIndexTree& tree, const std::function<uint64_t(const uint8_t*)>& prefix_of) {
  if (count_ == 0) return;
  // Sorted as (prefix, entry) pairs: most comparisons are settled by the
  // keys' leading bytes, without reaching the entries spread over the blocks.
  struct TSorted {
    uint64_t prefix;
    const uint8_t* entry;
  };
  std::vector<TSorted> order(count_);
  for (size_t i = 0; i < count_; ++i) {
    const uint8_t* entry = Entry(i);
    order[i] = {prefix_of(entry + kAppendKeyEntryKeyOffset), entry};
  }
  const uint32_t key_size = key_size_;
  // Pairs with different prefixes are ordered by prefix alone. Equal prefixes fall back to the
  // tree's full comparison over key_size bytes.
  const auto before = [&](const TSorted& a, const TSorted& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return tree.CompareKeys(a.entry, b.entry, key_size) < 0;
  };
  // Records are often appended in the order of an index's keys (counters,
  // times, loads of sorted data): one pass tells, where the sort would
  // compare each key about log2(count) times.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  // Both accessors read order[i], so the i-th key and the i-th record number always come from the
  // same entry.
  tree.LoadSortedKeys(
      order.size(), [&](size_t i) -> const uint8_t* { return order[i].entry + kAppendKeyEntryKeyOffset; },
      [&](size_t i) {
        int32_t number = 0;
        std::memcpy(&number, order[i].entry + key_size, kAppendKeyEntryNumberSize);
        return number;
      });
  // Frees the blocks, not just the count, so a loaded batch gives its memory back.
  Clear();
}

void TAppendKeyBatch::Clear() {
  blocks_.clear();
  count_ = 0;
}

// ---------------------------------------------------------------------------
// TAppendKeys
// ---------------------------------------------------------------------------

TAppendKeys::TAppendKeys(TCursorEditSite& site, const TCursorOpenState& open_state, TCursorIndex& index,
                         const TCursorKeyRules& rules, TCursorNavigator& navigator)
    : site_(site), open_state_(open_state), index_(index), rules_(rules), navigator_(navigator) {}

TAppendKeys::~TAppendKeys() = default;

// Order matters here. Another holder's keys go into their trees first. Reaching the byte limit
// loads this holder's own keys, which also makes the table forget it. Only then is this holder
// registered again. The limit is checked before adding, so bytes_ can pass it by one entry.
void TAppendKeys::Add(uint8_t index, const uint8_t* key, uint32_t key_size, int32_t record_number) {
  TDataTable& table = *open_state_.Table();
  if (table.DeferredIndexKeys() != this) table.LoadDeferredIndexKeys();
  if (bytes_ >= kMaxAppendKeyBytes) Load();
  table.SetDeferredIndexKeys(this);
  table.MarkDeferredIndex(index);
  // Slots below index that were never used stay null, and the loader skips them.
  if (batches_.size() <= index) batches_.resize(size_t{index} + 1);
  std::unique_ptr<TAppendKeyBatch>& batch = batches_[index];
  // A new batch replaces the slot's batch, together with its entries, when there is none or its
  // key size differs.
  if (batch == nullptr || batch->KeySize() != key_size) batch = std::make_unique<TAppendKeyBatch>(key_size);
  batch->Add(key, record_number);
  // Counts entry bytes across all batches, the same amount RemoveLast takes off. For example,
  // key_size 12 adds 16.
  bytes_ += size_t{key_size} + kAppendKeyEntryNumberSize;
}

// Returns false for a slot that was never collected, and when the last entry is not this record's,
// for example because it was already loaded.
bool TAppendKeys::RemoveLast(uint8_t index, int32_t record_number) {
  if (index >= batches_.size() || batches_[index] == nullptr) return false;
  if (!batches_[index]->RemoveLast(record_number)) return false;
  bytes_ -= size_t{batches_[index]->KeySize()} + kAppendKeyEntryNumberSize;
  return true;
}

// While the table still names this holder, loading goes through the table, which forgets the
// holder and calls back LoadDeferredIndexKeys. Otherwise the collected keys are only discarded.
void TAppendKeys::Load() {
  TDataTable* table = open_state_.Table();
  if (table != nullptr && table->DeferredIndexKeys() == this)
    table->LoadDeferredIndexKeys();
  else
    DropDeferredIndexKeys();
}

// Clears the table's note before discarding the keys, so the table is never left naming a holder
// with nothing to load.
void TAppendKeys::Drop() noexcept {
  TDataTable* table = open_state_.Table();
  if (table != nullptr && table->DeferredIndexKeys() == this) table->SetDeferredIndexKeys(nullptr);
  DropDeferredIndexKeys();
}

void TAppendKeys::LoadDeferredIndexKeys() {
  // Taken out first: whatever a load raises, no key is loaded twice.
  std::vector<std::unique_ptr<TAppendKeyBatch>> batches = std::move(batches_);
  batches_.clear();
  bytes_ = 0;
  // With no table, the moved-out batches are simply destroyed.
  if (open_state_.Table() == nullptr) return;
  // The cursor's current index and key as they were, whatever the load
  // raises.
  struct TKeptIndex {
    TCursorIndex& index;
    TCursorNavigator& navigator;
    TCursorIndex kept_index;
    std::vector<uint8_t> kept_key;
    // Runs at scope exit on every path, exceptions included, so the SetIndexNumber calls below
    // never leave the cursor on another index or key.
    ~TKeptIndex() {
      index = kept_index;
      navigator.MutableCurrentKey() = kept_key;
    }
  } keep{index_, navigator_, index_, navigator_.CurrentKey()};
  for (size_t index = 0; index < batches.size(); ++index) {
    if (batches[index] == nullptr || batches[index]->Empty()) continue;
    site_.SetIndexNumber(static_cast<uint8_t>(index));
    TCompareKeys compare;
    // The comparison is left empty when the rules compare bytewise. Otherwise it wraps the rules'
    // own comparison.
    if (!rules_.KeysCompareBytewise())
      compare = [this](const uint8_t* a, const uint8_t* b, uint32_t length) {
        return rules_.CompareKeys(a, b, length);
      };
    TIndexTree tree(*open_state_.Table(), static_cast<uint8_t>(index), std::move(compare));
    batches[index]->LoadInto(tree, [this](const uint8_t* key) { return rules_.KeyOrderPrefix(key); });
  }
}

// Touches only this holder's state; the table's note is left to the caller.
void TAppendKeys::DropDeferredIndexKeys() noexcept {
  batches_.clear();
  bytes_ = 0;
}

}  // namespace vorlek
