#pragma once
// The B+-tree of one index of a table, over the pages of the table's index
// file.
//
// Shape of a tree (every index of a table has one; the index file's header
// keeps its root page, 0 for an empty index):
//
//   - A root page has type 0 (branch) or 3 (a root that is also a leaf);
//     the other pages have type 1 (branch) or 2 (leaf). All leaves lie at the
//     same depth, at most 64 levels below and including the root.
//   - Entries of a page are numbered from 1 and strictly ascending by the
//     index's key comparison; no two keys of an index compare equal (the
//     keys of a non-unique index end in the record's RecordID).
//   - A leaf entry holds a key and the physical record number of its record.
//     A branch entry holds the first (smallest) key of its child's subtree,
//     byte for byte, the child's page number and the number of keys in the
//     child's subtree (not in the full-text index, whose pages keep no
//     counts). The counts give every key its sequence number: 1 + the keys
//     before it, summed over the levels of its path.
//   - The pages of one level are linked both ways, left to right.
//   - No page of a tree is empty.
//
// Freed pages go to the front of the index file's free-page chain, linked
// through their next-page field (0 ends the chain); a new page is taken from
// the chain's head, or appended when the chain is empty.
//
// Changes (insert, delete, replace, free) run under the table's write lock
// that the callers take. They read pages without the cursor's change check
// (the write lock already made it) and keep the pages of their path pinned
// while they work. Each checks what can fail before it changes anything: a
// duplicate key, a missing key, a tree about to outgrow its 64 levels, a file
// without room for the pages a split needs.
//
// Positioning runs on behalf of a cursor: a page it cannot get because another
// user changed the table makes it start again from the root. It never keeps a
// page pinned while it asks for the next one, since the change check drops
// the table's cached pages.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/core/index_file.h"
#include "engine/core/index_page.h"
#include "engine/core/table_services.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

// The key comparison of an index over the first length bytes of two key
// images: -1, 0 or 1. It carries the index's key fields, their descending
// flags and the table's collation.
using TCompareKeys = std::function<int(const uint8_t* a, const uint8_t* b, uint32_t length)>;

// Levels of a tree, the root's included.
inline constexpr uint32_t kMaxIndexTreeDepth = 64;

// Where an index position stands: one key of the tree.
struct TIndexPosition {
  int32_t page = 0;    // the leaf page; 0 = no position
  uint32_t entry = 0;  // the entry within that page, from 1
  // The key's sequence number within the whole index (1..key count); 0 in
  // the full-text index, which keeps no counts.
  uint32_t sequence = 0;
  int32_t record_number = 0;  // the entry's physical record number

  bool operator==(const TIndexPosition&) const = default;
};

// Whether an insert works out the sequence number of the key it placed: the
// keys before it, summed over the entries of the path's pages (the whole
// root page for a key appended at the end). Only a caller that stands on
// the new key needs it; an edit inserts into every index of the table.
enum class TKeySequence : uint8_t { Counted, Skipped };

// What PositionOnKey found.
enum class TKeyPositioning : uint8_t {
  None,   // no key on that side of the sought key; the position is cleared
  Equal,  // a key equal to the sought key over the compared length
  Near,   // the nearest key on the asked side
};

// What a step found.
enum class TIndexStep : uint8_t {
  Moved,    // the position stands on the next (prior) key
  End,      // no further key (or the bound was reached): the position is unchanged
  Changed,  // the position's page could not be read as a leaf holding it (the
            // table changed): the caller positions again from its bookmark
};

// One end of a key range. key == nullptr is an open end: before every key
// at the start, beyond every key at the end.
struct TRangeKey {
  const uint8_t* key = nullptr;
  uint32_t length = 0;  // the bytes compared: the key length, or less for a partial key
  bool inclusive = true;
};

// The sequence numbers of the first and last key of a range; both 0 when the
// range holds no key.
struct TRangeBounds {
  uint32_t start = 0;
  uint32_t end = 0;

  bool Empty() const { return start == 0; }
  uint32_t Count() const { return start == 0 ? 0 : end - start + 1; }
  bool operator==(const TRangeBounds&) const = default;
};

// One level of the path from the root to a leaf: the page, pinned, and the
// entry chosen on it.
struct TIndexPathLevel {
  TPinnedPage page;
  uint32_t position = 0;
};

// The descent of an insert made ahead of it, when the key is checked: the
// path to the leaf where the key belongs, every page pinned, so that the
// insert that follows needs no second descent. It stays valid as long as its
// index does not change in between (other indexes of the table may).
class TPreparedInsert {
 public:
  // An equal key is in the index already.
  bool Duplicate() const { return duplicate_; }
  // Drops the descent (its pages are unpinned) and keeps the room of the
  // key for the next one.
  void Reset() {
    path_.clear();
    prepared_ = false;
    duplicate_ = false;
  }

 private:
  friend class TIndexTree;
  std::vector<TIndexPathLevel> path_;
  std::vector<uint8_t> key_;
  int32_t root_ = 0;
  uint8_t index_ = 0;
  bool prepared_ = false;
  bool duplicate_ = false;
};

// What VerifyIndexTree found.
struct TIndexTreeCheck {
  bool sound = true;
  uint32_t key_count = 0;   // keys in the leaves
  uint32_t page_count = 0;  // pages of the tree
  uint32_t depth = 0;       // levels, the root's included; 0 for an empty index
  std::string fault;        // the first violation, when not sound
};

class TIndexTree {
 public:
  // The tree of index slot index (0 primary, 1..30 secondary, 31 full-text)
  // of an open table. Key length, uniqueness, counts and compression are the
  // index descriptor's, as its pages have them. An empty compare_keys
  // compares raw bytes, ascending. cursor is whose change check runs when a
  // positioning read misses the cache; nullptr: none.
  TIndexTree(TDataTable& table, uint8_t index, TCompareKeys compare_keys, TCursorServices* cursor = nullptr);

  uint8_t Index() const { return index_; }
  uint16_t KeyLength() const { return format_.key_size; }
  bool Unique() const { return format_.unique; }
  // False for the full-text index: no subtree counts, no sequence numbers.
  bool HasCounts() const { return !format_.no_counts; }
  TCursorServices* Cursor() const { return cursor_; }
  void SetCursor(TCursorServices* cursor) { cursor_ = cursor; }
  // The index file header's root page of the index; 0 when it is empty.
  int32_t RootPage() const;
  // The name errors give the index: "Primary" for index 0.
  std::string IndexName() const;
  // Inline: the searches call it for every key they pass.
  int CompareKeys(const uint8_t* a, const uint8_t* b, uint32_t length) const {
    if (compare_keys_) return compare_keys_(a, b, length);
    return CompareBytes(a, b, length, false);
  }

  // The number of keys: the root's subtree counts (the full-text index walks
  // its leaves).
  uint32_t KeyCount();

  // ----- Changes (under the table's write lock) -----

  // Inserts the key (KeyLength() bytes) with the record number, splitting
  // pages that overflow. 9729 when an equal key is in the index already
  // (nothing changes); 9479 when the tree would grow beyond 64 levels or the
  // file has no room for the pages a split may need (nothing changes).
  // -> where the key now stands (its sequence number 0 in the full-text
  // index, and with TKeySequence::Skipped). With prepared (from
  // PrepareInsert of the same key, the index unchanged since), the insert
  // starts from that descent; the rest of the prepared descent is used up
  // either way.
  TIndexPosition InsertKey(const uint8_t* key, int32_t record_number, TPreparedInsert* prepared = nullptr,
                           TKeySequence sequence = TKeySequence::Counted);
  // The descent of InsertKey for key, made now: whether an equal key exists,
  // and the path the insert will take. Nothing changes.
  TPreparedInsert PrepareInsert(const uint8_t* key);
  // The same into prepared, whose key room is reused: an append prepares
  // one per unique index, and a new room each time cost an allocation.
  void PrepareInsert(const uint8_t* key, TPreparedInsert& prepared);
  // Puts count keys into the index, given in strictly ascending order of
  // the index's comparison (key_at(i) with record_at(i)). An empty index is
  // built bottom-up: leaves filled left to right as far as they hold, then
  // each branch level over the one below, so that no page is split and none
  // is left half empty. Keys that all sort after a non-empty index's keys
  // (a later batch of an answer's rows) fill its last leaf and then new
  // leaves to capacity on its right edge; otherwise a non-empty index takes
  // the keys one by one. Keys
  // out of order are 8965 and an equal pair 9729, before anything changes;
  // 9479 when the file has no room for a page (the pages taken so far stay
  // out of the tree: the caller empties the table). order_known: the caller
  // has ordered the keys by ranks of the same comparison and checked that
  // no two are equal, so the pairs are not compared again.
  void LoadSortedKeys(size_t count, const std::function<const uint8_t*(size_t)>& key_at,
                      const std::function<int32_t(size_t)>& record_at, bool order_known = false);
  // Deletes the key, merging or rebalancing branch pages that fall under
  // half their capacity and collapsing a root left with one child. 8965 when
  // the key is not in the index (nothing changes).
  void DeleteKey(const uint8_t* key);
  // Deletes old_key and inserts new_key with the record number. 8965 when
  // old_key is missing, 9729 when another key equal to new_key exists; both
  // before anything changes.
  void ReplaceKey(const uint8_t* old_key, const uint8_t* new_key, int32_t record_number);
  // DeleteKey and ReplaceKey of the key of one record, in the descent that
  // checks it: false, nothing changed, unless KeyPointsTo(key or old_key,
  // record_number) holds; then as DeleteKey and ReplaceKey. old_key_found
  // tells, also when the call raises, whether the old key was found to be
  // the record's (before that nothing can have changed).
  bool DeleteKeyOfRecord(const uint8_t* key, int32_t record_number);
  bool ReplaceKeyOfRecord(const uint8_t* old_key, const uint8_t* new_key, int32_t record_number,
                          bool& old_key_found);
  // Frees every page of the tree below (and including) root; the caller
  // clears the root pointer. A tree deeper than 64 levels or one that meets
  // a page twice is 8965.
  void FreeIndexPages(int32_t root);
  // Frees the index's tree and empties it (root 0).
  void FreeTree();
  // 9729 with the index, table and database names.
  [[noreturn]] void RaiseKeyViolation() const;

  // ----- Look-ups -----

  // True when a leaf holds a key equal to key over length bytes (0: the key
  // length).
  bool KeyExists(const uint8_t* key, uint32_t length = 0);
  // True when a leaf holds a key equal to key over the key length whose
  // record number is record_number, and every branch entry on the way holds
  // exactly its child's first key.
  bool KeyPointsTo(const uint8_t* key, int32_t record_number);

  // ----- Positions -----

  // The n-th key of the index (1..KeyCount()); false (position unchanged)
  // when n lies outside, or the index keeps no counts.
  bool PositionOnSequence(uint32_t n, TIndexPosition& position);
  // Over the first length bytes (0: the key length): with after, the first
  // key not less than key; without, the last key not greater. entry_key,
  // when given, gets the whole key of the entry found (nothing when None),
  // copied from the leaf the position was taken in: a look-up needs the
  // leaf no second time.
  TKeyPositioning PositionOnKey(const uint8_t* key, uint32_t length, bool after, TIndexPosition& position,
                                uint8_t* entry_key = nullptr);
  // The first key not less than key over length bytes, looked for in leaf
  // page leaf alone: found when the leaf is still a leaf of this tree's key
  // format and key lies past its first key and not past its last, so that
  // no key before the leaf can be equal to it. Keys compared as plain
  // bytes (a tree without a compare function). position gets the page and
  // entry only (no sequence). False: descend from the root instead.
  bool PositionInsideLeaf(int32_t leaf, const uint8_t* key, uint32_t length, TIndexPosition& position);
  // PositionOnKey with after, for a walk of the keys from there: the leaf of
  // the key found comes pinned with its entry (empty, entry 0, when None),
  // and no sequence number is summed on the way down.
  TKeyPositioning PinFirstKeyAtLeast(const uint8_t* key, uint32_t length, TPinnedPage& leaf, uint32_t& entry);
  // Counting searches over length bytes (0: the key length): the keys less
  // than key, and the keys not greater than key. The sequence number of the
  // first key not less than key is CountKeysLess + 1, that of the last key
  // not greater CountKeysNotGreater.
  uint32_t CountKeysLess(const uint8_t* key, uint32_t length);
  uint32_t CountKeysNotGreater(const uint8_t* key, uint32_t length);
  // The first and last sequence numbers of the keys between start and end,
  // each compared over its own length, an exclusive end leaving out the keys
  // equal to it. An open start is before every key, an open end beyond
  // every key. The full-text index, keeping no counts, has no bounds.
  TRangeBounds ComputeRangeBounds(const TRangeKey& start, const TRangeKey& end);

  // Steps to the next key, across to the next leaf page when the position
  // stands on the last entry of its page. A position whose sequence number
  // is last_sequence already does not move (End). With key, a move copies
  // the new position's key there (KeyLength() bytes) from the page it read,
  // as ReadEntry would.
  TIndexStep NextKey(TIndexPosition& position, uint32_t last_sequence = std::numeric_limits<uint32_t>::max(),
                     uint8_t* key = nullptr);
  // Up to max steps of NextKey at once (no last sequence), the record
  // number of each entry stepped onto appended to records: each leaf is
  // read once for all the entries stepped over on it. The position, and
  // with key the key, are those of the last entry stepped onto. -> Moved
  // after max steps; End when the index ended first; Changed when a page
  // was not the leaf the position named (the steps before it stand).
  TIndexStep NextKeys(TIndexPosition& position, uint32_t max, std::vector<uint32_t>& records, uint8_t* key);
  // Steps to the prior key; a position at first_sequence does not move.
  TIndexStep PriorKey(TIndexPosition& position, uint32_t first_sequence = 1, uint8_t* key = nullptr);
  // The key (KeyLength() bytes, when key is not nullptr) and the record
  // number of the position's entry; false when the position's page no longer
  // is a leaf holding that entry (the table changed).
  bool ReadEntry(const TIndexPosition& position, uint8_t* key, int32_t* record_number);

  // ----- Checks -----

  // Walks the whole tree: page numbers within the file and none met twice,
  // root and other page types, no empty or overfull page, all leaves at one
  // depth of at most 64 levels, keys strictly ascending within each page and
  // below the next key of the parent, every branch entry's key equal to its
  // child's first key, sibling links left to right on every level, subtree
  // counts equal to the keys below, record numbers from 1 (and at most
  // physical_record_count unless it is 0). Damaged pages that cannot be read
  // are reported as faults too.
  TIndexTreeCheck VerifyIndexTree(uint32_t physical_record_count = 0);

 private:
  using TPathLevel = TIndexPathLevel;
  using TPath = std::vector<TPathLevel>;
  // Where a read-only descent ended.
  struct TLeafSearch {
    TPinnedPage leaf;          // empty when the index is empty
    uint32_t below = 0;        // entries of the leaf below the key
    uint32_t keys_before = 0;  // keys of the index before the leaf's first entry
  };
  class TVerifier;

  [[noreturn]] void RaiseCorrupt() const;
  [[noreturn]] void RaiseTableFull() const;
  uint32_t FullLength(uint32_t length) const;

  // An allocated page of the index, pinned: 8965 for a number outside the
  // file or a page set up for another index. Without a cursor it is always
  // delivered; with one it is empty when the change check found the table
  // changed.
  TPinnedPage FetchPage(int32_t number, TCursorServices* cursor);
  // The leaf page of a position, pinned, read on behalf of the cursor; empty
  // when it is not (or no longer) a leaf of the index holding the entry.
  TPinnedPage LeafAt(const TIndexPosition& position);
  // Entries of a non-empty page whose keys are less than key (or not
  // greater, with include_equal) over length bytes; an empty page is 8965.
  uint32_t CountEntriesBelow(const TPage& page, const uint8_t* key, uint32_t length, bool include_equal) const;
  // 8965 unless the page type fits the level (root or not).
  void CheckPageType(const TPage& page, bool root) const;
  // Runs attempt(cursor) until it could read every page it needed; after a
  // few restarts the last try goes without the change check.
  template <class Attempt>
  void WithRestarts(Attempt attempt);

  // ----- Read-only descents: false when a page could not be delivered -----

  // Towards key over length bytes: on each branch page the last entry less
  // than the key (not greater, with include_equal), at least the first.
  // Without count_keys, search.keys_before stays 0.
  bool TryDescend(TCursorServices* cursor, const uint8_t* key, uint32_t length, bool include_equal,
                  TLeafSearch& search, bool count_keys = true);
  bool TryFindKey(TCursorServices* cursor, const uint8_t* key, uint32_t length, bool& found);
  bool TryCountKeys(TCursorServices* cursor, const uint8_t* key, uint32_t length, bool include_equal,
                    uint32_t& count);
  bool TryKeyCount(TCursorServices* cursor, uint32_t& count);
  // The leaf after (before, without after) leaf, pinned in its place: empty
  // past the index's end. False when the page could not be delivered.
  bool TryNeighbourLeaf(TCursorServices* cursor, bool after, TPinnedPage& leaf);

  // ----- Changes -----

  // The path from the root to the leaf where key belongs (last entry not
  // greater; at least 1 on branch pages), every page pinned. 8965 for a path
  // deeper than 64 levels or an empty page.
  TPath DescendForChange(const uint8_t* key);
  // The rest of InsertKey, from the descent in path on: the key goes in at
  // the leaf's position. The path stays pinned for the caller and describes
  // the tree still, the leaf position on the new entry, unless a page split:
  // then it is left empty.
  TIndexPosition InsertOnPath(TPath& path, const uint8_t* key, int32_t record_number, bool counted);
  // Whether key, greater than the entry at the leaf position of path (left
  // by InsertOnPath), belongs on the same leaf; when it does, the leaf
  // position moves to where DescendForChange would put it.
  bool StaysOnLeaf(TPath& path, const uint8_t* key) const;
  // LoadSortedKeys of keys that all sort after every key of a non-empty
  // tree: the last leaf takes what it has room for, and the rest go onto
  // new leaves filled to capacity, hung one by one on the right edge of the
  // level above, instead of each key splitting the last leaf in half.
  // False, nothing changed, when the first key does not sort after the
  // tree's last key or the leaves are compressed.
  bool AppendPastEnd(size_t count, const std::function<const uint8_t*(size_t)>& key_at,
                     const std::function<int32_t(size_t)>& record_at);
  // KeyPointsTo(key, record_number), with the path to the key (as
  // DescendForChange gives it) left in path when true.
  bool DescendToKeyOfRecord(const uint8_t* key, int32_t record_number, TPath& path);
  // Removes the leaf entry the path stands on, then merges, rebalances and
  // collapses as DeleteKey does.
  void DeleteOnPath(TPath& path);
  // What ReplaceKey checks before it changes anything: 9729 for another key
  // equal to new_key, 9479 without room for the insert.
  void CheckReplacement(const uint8_t* old_key, const uint8_t* new_key);
  // The key of a page's first entry into its ancestors, upwards from level
  // as long as the entry taking it is the first of its page.
  void PropagateFirstKey(TPath& path, size_t level);
  // Whether inserting one key could split every page of the path.
  bool PathMaySplitToRoot(const TPath& path) const;
  // 9479 when an insert along the path could take the tree beyond 64 levels
  // or needs pages the file cannot give.
  void CheckInsertRoom(const TPath& path);

  // A page taken from the free chain or appended, set up for the index,
  // pinned and dirty.
  TPinnedPage AllocatePage();
  // Empties the page and puts it at the front of the free chain.
  void FreePage(TPage& page);
  // 9479 unless count pages can be allocated (from the free chain or by
  // growing the file within the engine's maximum file size).
  void EnsureRoomForPages(uint32_t count);
  // Links the page's neighbours to each other and clears its own links.
  void UnlinkPage(TPage& page);

  // Inserts an entry that becomes entry position, keeping the used bytes of a
  // compressed leaf.
  void InsertEntryAt(TPage& page, uint32_t position, const uint8_t* key, int32_t value, uint32_t key_count);
  void RemoveEntryAt(TPage& page, uint32_t position);
  // Moves entry n of from so that it becomes entry at of to.
  void MoveEntry(TPage& from, uint32_t n, TPage& to, uint32_t at);
  // Splits an overfull page: the first count - count div 2 entries stay, the
  // rest go to a new right neighbour, which is returned pinned. Compressed
  // leaves then shift entries until both fit.
  TPinnedPage SplitPage(TPage& left);
  // Splits path[level] while it is overfull, and then each page up the path
  // that the entry of a split overfills, up to a new root. -> the page split
  // off path[level], empty when it was not overfull. The path's positions
  // are stale after a split.
  TPinnedPage SplitUpward(TPath& path, size_t level);
  // A new root over two pages, the one split off the old root on its right.
  void HangOnNewRoot(TPage& left, TPage& right);
  // After the page at level lost an entry: merges or rebalances a branch
  // page below half its capacity with a neighbour under the same parent.
  // True when the page was freed and its parent entry must go.
  bool RebalanceBranch(TPath& path, size_t level);
  // A root leaf left empty or a root branch left with one child.
  void CollapseRoot(TPath& path);

  TDataTable& table_;
  uint8_t index_;
  TPageKeyFormat format_;
  TCompareKeys compare_keys_;
  TCursorServices* cursor_;
};

}  // namespace vorlek
