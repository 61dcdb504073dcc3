#pragma once
// The keys of non-unique indexes that a large append transaction collects
// instead of inserting them record by record (TAppendKeys), one batch per
// index (TAppendKeyBatch).
//
// Records appended in random key order put their keys on random leaves.
// Once a transaction has appended more records than its memory holds the
// pages of, nearly every insert finds its leaf packed away or spilled to
// the private file and brings it back in exchange for another. Collected
// and sorted, the same keys go in leaf after leaf: the tree's pages are
// visited once per load in key order, and an index that is still empty is
// built bottom-up with full pages.
//
// Only indexes that cannot refuse a key are collected (a non-unique key ends
// in the RecordID, so no two are equal): a unique index must check each key
// as it comes. The cursor's own index is not collected either: the cursor
// stands on the appended record's key afterwards. The table has the keys
// loaded before any tree or page of such an index is used, before a commit
// writes, and when the collected keys pass kMaxAppendKeyBytes; a rollback
// drops them.
//
// Entry of a batch (key_size + 4 bytes, in blocks of about 1 MiB):
//
//   offset    size      content
//   0         key_size  the key, as BuildKey makes it
//   key_size  4         the record's physical number, native order
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/table_services.h"

namespace vorlek {

class TCursorEditSite;
class TCursorKeyRules;
class TCursorNavigator;
class TCursorOpenState;
struct TCursorIndex;
class TIndexTree;

// An append transaction collects the keys of its non-unique indexes once it
// has appended this many records; the first ones go straight in, so that a
// small transaction writes its trees as it always did.
inline constexpr uint32_t kDirectAppendKeys = 65536;
// The collected keys of all indexes are loaded before they hold more bytes
// than this.
inline constexpr size_t kMaxAppendKeyBytes = size_t{32} << 20;

inline constexpr uint32_t kAppendKeyEntryKeyOffset = 0;
// The record number follows the key: at key_size.
inline constexpr uint32_t kAppendKeyEntryNumberSize = 4;

class TAppendKeyBatch {
 public:
  explicit TAppendKeyBatch(uint32_t key_size);

  uint32_t KeySize() const { return key_size_; }
  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // The bytes the entries take.
  size_t Bytes() const { return count_ * entry_size_; }

  void Add(const uint8_t* key, int32_t record_number);
  // Takes back the last entry added when it is record_number's; false
  // (nothing changes) otherwise.
  bool RemoveLast(int32_t record_number);
  // Puts every key into the tree in the tree's key order and empties the
  // batch. prefix_of gives a number that orders as the tree's comparison
  // wherever two such numbers differ (the cursor's KeyOrderPrefix). Two
  // equal keys are the tree's key violation, before anything changes.
  void LoadInto(TIndexTree& tree, const std::function<uint64_t(const uint8_t*)>& prefix_of);
  void Clear();

 private:
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  uint8_t* Entry(size_t i) const {
    return blocks_[i / entries_per_block_].get() + (i % entries_per_block_) * entry_size_;
  }

  uint32_t key_size_;
  uint32_t entry_size_;
  size_t entries_per_block_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t count_ = 0;
};

// The batches of one cursor, by index slot. The table knows the holder of
// collected keys (one at a time) and calls it to load or drop them.
class TAppendKeys final : public TDeferredIndexKeys {
 public:
  // site: switches the cursor's current index for a load; open_state: the
  // table; index, rules and navigator: the current index, its key rules and
  // the current key, kept over a load. All outlive this object.
  TAppendKeys(TCursorEditSite& site, const TCursorOpenState& open_state, TCursorIndex& index,
              const TCursorKeyRules& rules, TCursorNavigator& navigator);
  ~TAppendKeys();
  TAppendKeys(const TAppendKeys&) = delete;
  TAppendKeys& operator=(const TAppendKeys&) = delete;

  // Collects the key (key_size bytes) of index for the record being
  // appended. Another holder's keys are loaded first, and this holder's own
  // once they pass kMaxAppendKeyBytes.
  void Add(uint8_t index, const uint8_t* key, uint32_t key_size, int32_t record_number);
  // Takes back the key Add collected last for index when it is
  // record_number's: false when it has been loaded (it is in the tree).
  bool RemoveLast(uint8_t index, int32_t record_number);
  // Loads this holder's keys now / forgets them (their records are gone).
  // Both leave the table no note of this holder.
  void Load();
  void Drop() noexcept;

  // TDeferredIndexKeys: the table's calls (it forgot this holder already).
  void LoadDeferredIndexKeys() override;
  void DropDeferredIndexKeys() noexcept override;

 private:
  TCursorEditSite& site_;
  const TCursorOpenState& open_state_;
  TCursorIndex& index_;
  const TCursorKeyRules& rules_;
  TCursorNavigator& navigator_;
  std::vector<std::unique_ptr<TAppendKeyBatch>> batches_;
  size_t bytes_ = 0;
};

}  // namespace vorlek
