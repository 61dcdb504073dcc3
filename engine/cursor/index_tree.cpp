#include "engine/cursor/index_tree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/core/index_desc.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

namespace {

// A positioning descent that keeps meeting a changed table gives up the
// change check after this many tries, so that it cannot go on for ever.
constexpr uint32_t kMaxDescentRestarts = 8;

// Beyond its key bytes, an entry of a compressed leaf takes at most its two
// count bytes and the record number. Inserting one entry adds at most that
// and a whole key, and its successor may lose up to a key of shared bytes.
constexpr uint32_t kLargestCompressedExtra = 2 + kPlainEntryExtra;

bool SameKeyBytes(const uint8_t* a, const uint8_t* b, uint32_t length) {
  return length == 0 || std::memcmp(a, b, length) == 0;
}

}  // namespace

TIndexTree::TIndexTree(TDataTable& table, uint8_t index, TCompareKeys compare_keys, TCursorServices* cursor)
    : table_(table), index_(index), compare_keys_(std::move(compare_keys)), cursor_(cursor) {
  if (index_ >= kIndexSlotCount) RaiseCorrupt();
  format_ = table_.IndexFile().PageKeyFormat(index_);
  // A slot without a definition has no keys to order.
  if (format_.key_size == 0) RaiseCorrupt();
  // Full-text keys a user of the table collected go in before anyone uses
  // the index.
  if (index_ == kTextIndexSlot) table_.LoadDeferredTextKeys();
  // So do the keys of a large append transaction.
  table_.LoadDeferredKeysOf(index_);
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

int32_t TIndexTree::RootPage() const { return table_.GetIndexRootPage(index_); }

std::string TIndexTree::IndexName() const {
  if (index_ == kPrimaryIndexSlot) return std::string(kPrimaryIndexDisplayName);
  return table_.GetIndexDefinition(index_).name;
}

uint32_t TIndexTree::FullLength(uint32_t length) const {
  return length == 0 || length > format_.key_size ? format_.key_size : length;
}

void TIndexTree::RaiseCorrupt() const {
  const std::string database = table_.DatabaseName();
  const std::string table = table_.TableName();
  Engine().RaiseError(VORLEK_INDEXCORRUPT, {.database = database, .table = table});
}

void TIndexTree::RaiseTableFull() const {
  const std::string database = table_.DatabaseName();
  const std::string table = table_.TableName();
  Engine().RaiseError(VORLEK_TABLEFULL, {.database = database, .table = table});
}

void TIndexTree::RaiseKeyViolation() const {
  const std::string database = table_.DatabaseName();
  const std::string table = table_.TableName();
  const std::string index = IndexName();
  Engine().RaiseError(VORLEK_KEYVIOL, {.database = database, .table = table, .index = index});
}

// ---------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------

TPinnedPage TIndexTree::FetchPage(int32_t number, TCursorServices* cursor) {
  if (number < 1 || static_cast<uint32_t>(number) > table_.GetIndexPageCount()) RaiseCorrupt();
  TPinnedPage page = table_.GetIndexPage(cursor, index_, number);
  if (!page) {
    if (cursor == nullptr) RaiseCorrupt();
    return page;
  }
  // A page set up for another index would be read with the wrong key size.
  if (page->KeyFormat() != format_) RaiseCorrupt();
  return page;
}

TPinnedPage TIndexTree::LeafAt(const TIndexPosition& position) {
  if (position.page < 1 || static_cast<uint32_t>(position.page) > table_.GetIndexPageCount()) return {};
  TPinnedPage page = table_.GetIndexPage(cursor_, index_, position.page);
  if (!page || page->KeyFormat() != format_ || !page->IsLeaf()) return {};
  if (position.entry < 1 || position.entry > page->EntryCount()) return {};
  return page;
}

void TIndexTree::CheckPageType(const TPage& page, bool root) const {
  const uint8_t type = page.PageType();
  const bool fits = root ? type == kPageTypeRootBranch || type == kPageTypeRootLeaf
                         : type == kPageTypeBranch || type == kPageTypeLeaf;
  if (!fits) RaiseCorrupt();
}

namespace {

// Levels a descent makes room for at once: a tree deeper than this is one of
// millions of keys, whose descents may grow their path as they go.
constexpr size_t kUsualTreeDepth = 8;

// The room of a change's path, kept by the thread from one descent to the
// next: every edit descends once per index it changes, and a path of its
// own each time cost an allocation and a free per key. A descent made while
// another one's path is alive (an undo inside an edit) takes room of its
// own; only the capacity is kept, never a pinned page.
std::vector<TIndexPathLevel>& SparePathRoom() {
  thread_local std::vector<TIndexPathLevel> spare;
  return spare;
}

std::vector<TIndexPathLevel> TakePathRoom() {
  std::vector<TIndexPathLevel> path;
  path.swap(SparePathRoom());
  path.clear();
  if (path.capacity() < kUsualTreeDepth) path.reserve(kUsualTreeDepth);
  return path;
}

// Releases the path's pages and keeps its room for the next descent.
class TPathRoomReturn {
 public:
  explicit TPathRoomReturn(std::vector<TIndexPathLevel>& path) : path_(path) {}
  ~TPathRoomReturn() {
    path_.clear();
    std::vector<TIndexPathLevel>& spare = SparePathRoom();
    if (spare.capacity() < path_.capacity()) spare.swap(path_);
  }
  TPathRoomReturn(const TPathRoomReturn&) = delete;
  TPathRoomReturn& operator=(const TPathRoomReturn&) = delete;

 private:
  std::vector<TIndexPathLevel>& path_;
};

// The first length (at most 8) bytes of a key as a big-endian number, the
// bytes past length zero: two such numbers order as their bytes do.
uint64_t ShortKeyNumber(const uint8_t* key, uint32_t length) {
  uint8_t bytes[sizeof(uint64_t)] = {};
  std::memcpy(bytes, key, length);
  uint64_t number = 0;
  for (const uint8_t byte : bytes) number = (number << 8) | byte;
  return number;
}

// The first 8 bytes at key as a big-endian number (the caller knows that
// 8 bytes are there).
inline uint64_t EntryKeyNumber(const uint8_t* key) {
  uint64_t raw;
  std::memcpy(&raw, key, sizeof raw);
  if constexpr (std::endian::native == std::endian::little) raw = __builtin_bswap64(raw);
  return raw;
}

// The keys before the path's entry at level of a descent: the subtree counts
// of the entries before it (a branch page) or their number (a leaf). Below
// the root the parent's entry holds the page's total, so the entries from
// the path's on are summed instead when they are fewer: keys appended in
// ascending order take the last entry of every level, where the sum before
// it is the whole page.
uint32_t KeysBeforeOnPath(const std::vector<TIndexPathLevel>& path, size_t level) {
  const TPage& page = *path[level].page;
  const uint32_t position = path[level].position;
  const uint32_t count = page.EntryCount();
  if (level == 0 || !page.IsBranch() || position < 1 || position > count || count - position + 1 >= position - 1)
    return page.GetKeysBefore(position);
  uint32_t from_path = 0;
  for (uint32_t n = position; n <= count; ++n) from_path += page.GetEntryKeyCount(n);
  const TIndexPathLevel& parent = path[level - 1];
  const uint32_t total = parent.page->GetEntryKeyCount(parent.position);
  // Counts that do not add up (a damaged page) give the sum they always gave.
  if (from_path > total) return page.GetKeysBefore(position);
  return total - from_path;
}

}  // namespace

uint32_t TIndexTree::CountEntriesBelow(const TPage& page, const uint8_t* key, uint32_t length,
                                       bool include_equal) const {
  const uint32_t count = page.EntryCount();
  if (count == 0) RaiseCorrupt();
  uint32_t low = 0;
  uint32_t high = count;
  // Entry keys lie EntrySize() bytes apart: both ends are checked once, not
  // every probe with a call.
  const uint8_t* first_key = page.GetEntryKey(1);
  (void)page.GetEntryKey(count);
  const size_t stride = page.EntrySize();
  const auto key_at = [first_key, stride](uint32_t n) { return first_key + size_t{n - 1} * stride; };
  if (!compare_keys_ && key != nullptr) {
    // Keys in plain byte order: memcmp itself in the search every look-up
    // and step runs, which is CompareBytes's order for two present keys.
    if (length <= sizeof(uint64_t)) {
      // A short key (a whole number's is 5 or 9 bytes) read as one
      // big-endian number: byte order is then the numbers' order, compared
      // inline without a call per entry.
      const uint64_t wanted = ShortKeyNumber(key, length);
      // An entry of the decoded page takes at least 8 bytes (its key and
      // value, and counts where its layout has them): its first 8 bytes are
      // read whole, with no copy of a variable length per probe, and the
      // bytes past the length masked off.
      const uint64_t mask = length == 0 ? 0 : ~uint64_t{0} << (8 * (sizeof(uint64_t) - length));
      while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        const uint64_t entry = EntryKeyNumber(key_at(middle + 1)) & mask;
        if (entry < wanted || (include_equal && entry == wanted))
          low = middle + 1;
        else
          high = middle;
      }
      return low;
    }
    // A longer key (a name's) is nearly always told apart from an entry by
    // its first 8 bytes: they are compared as one number inline, and only a
    // tie calls memcmp for the bytes after them.
    const uint64_t wanted_head = EntryKeyNumber(key);
    const uint32_t tail = length - sizeof(uint64_t);
    while (low < high) {
      const uint32_t middle = low + (high - low) / 2;
      const uint8_t* entry = key_at(middle + 1);
      const uint64_t head = EntryKeyNumber(entry);
      const bool below =
          head != wanted_head ? head < wanted_head
                              : [&] {
                                  const int order = std::memcmp(entry + sizeof(uint64_t), key + sizeof(uint64_t), tail);
                                  return order < 0 || (include_equal && order == 0);
                                }();
      if (below)
        low = middle + 1;
      else
        high = middle;
    }
    return low;
  }
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const int order = CompareKeys(key_at(middle + 1), key, length);
    if (order < 0 || (include_equal && order == 0))
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

template <class Attempt>
void TIndexTree::WithRestarts(Attempt attempt) {
  if (cursor_ != nullptr)
    for (uint32_t tries = 0; tries < kMaxDescentRestarts; ++tries)
      if (attempt(cursor_)) return;
  if (!attempt(nullptr)) RaiseCorrupt();
}

TPinnedPage TIndexTree::AllocatePage() {
  const uint32_t allocated = table_.GetIndexPageCount();
  const int32_t head = table_.GetFreeIndexPage();
  if (head < 1 || static_cast<uint32_t>(head) > allocated + 1) RaiseCorrupt();
  TPinnedPage page = table_.GetIndexPage(nullptr, index_, head);
  if (!page) RaiseCorrupt();
  if (static_cast<uint32_t>(head) <= allocated) {
    // Taken from the chain: its successor becomes the head.
    const int32_t next = page->NextPage();
    if (next < 0 || next == head || static_cast<uint32_t>(next) > allocated) RaiseCorrupt();
    table_.SetFreeIndexPage(next);
  }
  page->Clear(index_);
  page->SetPageType(kPageTypeLeaf);
  return page;
}

void TIndexTree::FreePage(TPage& page) {
  const uint32_t allocated = table_.GetIndexPageCount();
  const int32_t head = table_.GetFreeIndexPage();
  const int32_t chain = head >= 1 && static_cast<uint32_t>(head) <= allocated ? head : 0;
  page.SetEntryCount(0);
  page.CalcUsedBytes();
  page.SetPageType(kPageTypeLeaf);
  page.SetPriorPage(0);
  page.SetNextPage(chain);
  table_.SetFreeIndexPage(static_cast<int32_t>(page.BufferNo()));
}

void TIndexTree::EnsureRoomForPages(uint32_t count) {
  const uint64_t allocated = table_.GetIndexPageCount();
  const uint64_t page_size = static_cast<uint64_t>(std::max(table_.GetIndexPageSize(), 0));
  // The file refuses to grow once it holds the engine's maximum file size,
  // or the page counter would run out.
  auto can_append = [&](uint64_t pages) {
    if (pages == 0) return true;
    const uint64_t before_last = allocated + pages - 1;
    if (before_last >= static_cast<uint64_t>(INT32_MAX) - 1) return false;
    return static_cast<uint64_t>(kIndexFirstPageOffset) + before_last * page_size <=
           static_cast<uint64_t>(Engine().MaxFileSize());
  };
  if (can_append(count)) return;
  uint32_t free_pages = 0;
  int32_t head = table_.GetFreeIndexPage();
  while (free_pages < count && head >= 1 && static_cast<uint64_t>(head) <= allocated) {
    if (free_pages > allocated) RaiseCorrupt();  // the chain runs in a circle
    ++free_pages;
    TPinnedPage page = table_.GetIndexPage(nullptr, index_, head);
    if (!page) RaiseCorrupt();
    head = page->NextPage();
  }
  if (!can_append(count - free_pages)) RaiseTableFull();
}

void TIndexTree::UnlinkPage(TPage& page) {
  const int32_t number = static_cast<int32_t>(page.BufferNo());
  const int32_t prior = page.PriorPage();
  const int32_t next = page.NextPage();
  if (prior != 0) {
    TPinnedPage before = FetchPage(prior, nullptr);
    if (before->NextPage() != number) RaiseCorrupt();
    before->SetNextPage(next);
  }
  if (next != 0) {
    TPinnedPage after = FetchPage(next, nullptr);
    if (after->PriorPage() != number) RaiseCorrupt();
    after->SetPriorPage(prior);
  }
  page.SetPriorPage(0);
  page.SetNextPage(0);
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

void TIndexTree::InsertEntryAt(TPage& page, uint32_t position, const uint8_t* key, int32_t value,
                               uint32_t key_count) {
  if (position < 1) RaiseCorrupt();
  uint32_t entry = position - 1;
  page.InsertEntry(key, entry);
  page.SetEntryValue(entry, value);
  page.SetEntryKeyCount(entry, key_count);
  page.AdjustUsedBytes(entry, true);
}

void TIndexTree::RemoveEntryAt(TPage& page, uint32_t position) {
  page.AdjustUsedBytes(position, false);
  page.DeleteEntry(position);
}

void TIndexTree::MoveEntry(TPage& from, uint32_t n, TPage& to, uint32_t at) {
  InsertEntryAt(to, at, from.GetEntryKey(n), from.GetEntryValue(n), from.GetEntryKeyCount(n));
  RemoveEntryAt(from, n);
}

// ---------------------------------------------------------------------------
// Insert
// ---------------------------------------------------------------------------

TIndexTree::TPath TIndexTree::DescendForChange(const uint8_t* key) {
  // Room for the levels of any tree of ordinary size at once, instead of a
  // new allocation at each of the first levels of every edit's descent.
  TPath path = TakePathRoom();
  int32_t number = RootPage();
  for (;;) {
    if (path.size() >= kMaxIndexTreeDepth) RaiseCorrupt();
    TPinnedPage page = FetchPage(number, nullptr);
    CheckPageType(*page, path.empty());
    // Keys that come in ascending order (RecordIDs, counters, times) go
    // after the last entry of every page on their path: one comparison with
    // that entry stands in for the search of the page.
    const uint32_t count = page->EntryCount();
    const uint32_t below = count > 0 && CompareKeys(page->GetEntryKey(count), key, format_.key_size) < 0
                               ? count
                               : CountEntriesBelow(*page, key, format_.key_size, true);
    const bool leaf = page->IsLeaf();
    // A key smaller than every key of a branch page belongs to its first child.
    path.push_back({std::move(page), leaf ? below : std::max<uint32_t>(below, 1)});
    if (leaf) return path;
    number = path.back().page->GetEntryValue(path.back().position);
  }
}

void TIndexTree::PropagateFirstKey(TPath& path, size_t level) {
  const uint8_t* key = path[level].page->GetEntryKey(1);
  for (size_t parent = level; parent > 0; --parent) {
    TPathLevel& above = path[parent - 1];
    above.page->SetEntryKey(key, above.position);
    if (above.position != 1) break;
  }
}

bool TIndexTree::PathMaySplitToRoot(const TPath& path) const {
  for (const TPathLevel& level : path) {
    const TPage& page = *level.page;
    if (page.IsCompressedLeaf()) {
      if (page.UsedBytes() + 2u * format_.key_size + kLargestCompressedExtra <= page.PagePayload()) return false;
    } else if (page.EntryCount() < page.GetCapacity()) {
      return false;
    }
  }
  return true;
}

void TIndexTree::CheckInsertRoom(const TPath& path) {
  // A split of every page of a path of 64 levels would make a 65th.
  if (path.size() >= kMaxIndexTreeDepth && PathMaySplitToRoot(path)) RaiseTableFull();
  // Each level may split, and the root may get a new parent.
  EnsureRoomForPages(static_cast<uint32_t>(path.size()) + 1);
}

TPinnedPage TIndexTree::SplitPage(TPage& left) {
  const uint8_t type = left.IsBranch() ? kPageTypeBranch : kPageTypeLeaf;
  TPinnedPage right = AllocatePage();
  right->SetPageType(type);
  left.SetPageType(type);

  const uint32_t count = left.EntryCount();
  const uint32_t keep = count - count / 2;
  for (uint32_t n = keep + 1; n <= count; ++n)
    InsertEntryAt(*right, n - keep, left.GetEntryKey(n), left.GetEntryValue(n), left.GetEntryKeyCount(n));
  left.SetEntryCount(static_cast<uint16_t>(keep));
  left.CalcUsedBytes();

  const int32_t left_number = static_cast<int32_t>(left.BufferNo());
  const int32_t right_number = static_cast<int32_t>(right->BufferNo());
  const int32_t next = left.NextPage();
  if (next != 0) {
    TPinnedPage after = FetchPage(next, nullptr);
    after->SetPriorPage(right_number);
  }
  right->SetNextPage(next);
  right->SetPriorPage(left_number);
  left.SetNextPage(right_number);

  // Halving the entries need not halve the bytes of compressed keys: the
  // right page's first key is stored whole, and the keys differ in what they
  // share and leave out. Entries shift one at a time towards the page that
  // has room.
  if (left.IsCompressedLeaf()) {
    if (!left.IsOverfull() && right->IsOverfull()) {
      while (right->IsOverfull() && right->EntryCount() > 1) MoveEntry(*right, 1, left, left.EntryCount() + 1u);
    } else if (left.IsOverfull()) {
      while (left.IsOverfull() && left.EntryCount() > 1) MoveEntry(left, left.EntryCount(), *right, 1);
    }
  }
  if (left.IsOverfull() || right->IsOverfull()) RaiseCorrupt();
  return right;
}

TPreparedInsert TIndexTree::PrepareInsert(const uint8_t* key) {
  TPreparedInsert prepared;
  PrepareInsert(key, prepared);
  return prepared;
}

void TIndexTree::PrepareInsert(const uint8_t* key, TPreparedInsert& prepared) {
  // Made ready only once whole: a descent that raises leaves nothing an
  // insert could take up.
  prepared.Reset();
  prepared.index_ = index_;
  prepared.root_ = RootPage();
  prepared.key_.assign(key, key + format_.key_size);
  if (prepared.root_ != 0) {
    prepared.path_ = DescendForChange(key);
    const TPathLevel& leaf = prepared.path_.back();
    prepared.duplicate_ =
        leaf.position >= 1 && CompareKeys(leaf.page->GetEntryKey(leaf.position), key, format_.key_size) == 0;
  }
  prepared.prepared_ = true;
}

TIndexPosition TIndexTree::InsertKey(const uint8_t* key, int32_t record_number, TPreparedInsert* prepared,
                                     TKeySequence sequence) {
  const bool counted = HasCounts() && sequence == TKeySequence::Counted;
  // A prepared descent serves only the key and the tree it was made for.
  TPath path;
  const TPathRoomReturn room_return(path);
  bool descended = false;
  if (prepared != nullptr && prepared->prepared_) {
    prepared->prepared_ = false;
    if (prepared->index_ == index_ && prepared->root_ == RootPage() && prepared->key_.size() == format_.key_size &&
        std::memcmp(prepared->key_.data(), key, format_.key_size) == 0) {
      path = std::move(prepared->path_);
      descended = true;
    }
    prepared->path_.clear();
  }

  if (RootPage() == 0) {
    EnsureRoomForPages(1);
    TPinnedPage page = AllocatePage();
    page->SetPageType(kPageTypeRootLeaf);
    InsertEntryAt(*page, 1, key, record_number, 0);
    table_.SetIndexRootPage(index_, static_cast<int32_t>(page->BufferNo()));
    return {static_cast<int32_t>(page->BufferNo()), 1, counted ? 1u : 0u, record_number};
  }

  if (!descended) path = DescendForChange(key);
  return InsertOnPath(path, key, record_number, counted);
}

TIndexPosition TIndexTree::InsertOnPath(TPath& path, const uint8_t* key, int32_t record_number, bool counted) {
  const size_t leaf_level = path.size() - 1;
  TPathLevel& leaf = path[leaf_level];
  if (leaf.position >= 1 && CompareKeys(leaf.page->GetEntryKey(leaf.position), key, format_.key_size) == 0)
    RaiseKeyViolation();
  CheckInsertRoom(path);

  // The keys before the new one: those of the subtrees left of the path, and
  // those before it on its leaf.
  uint32_t keys_before = 0;
  if (counted)
    for (size_t level = 0; level < leaf_level; ++level) keys_before += KeysBeforeOnPath(path, level);

  // From here on nothing is refused: the path is pinned and the pages a split
  // takes are there.
  for (size_t level = 0; level < leaf_level; ++level) path[level].page->IncEntryKeyCount(path[level].position);
  const uint32_t position = leaf.position + 1;
  InsertEntryAt(*leaf.page, position, key, record_number, 0);
  leaf.position = position;
  if (position == 1) PropagateFirstKey(path, leaf_level);
  TIndexPosition placed{static_cast<int32_t>(leaf.page->BufferNo()), position,
                        counted ? keys_before + position : 0u, record_number};
  const TPinnedPage right = SplitUpward(path, leaf_level);
  if (right) {
    // The split keeps the order of the leaf's entries across the two pages.
    const uint32_t kept = leaf.page->EntryCount();
    if (placed.entry > kept) {
      placed.entry -= kept;
      placed.page = static_cast<int32_t>(right->BufferNo());
    }
    // A split moved entries the path's positions counted.
    path.clear();
  }
  return placed;
}

TPinnedPage TIndexTree::SplitUpward(TPath& path, size_t level) {
  TPinnedPage first;
  for (; path[level].page->IsOverfull(); --level) {
    TPage& left = *path[level].page;
    TPinnedPage right = SplitPage(left);
    if (level == 0) {
      HangOnNewRoot(left, *right);
    } else {
      TPathLevel& parent = path[level - 1];
      parent.page->SetEntryKeyCount(parent.position, left.GetTotalKeyCount());
      InsertEntryAt(*parent.page, parent.position + 1, right->GetEntryKey(1),
                    static_cast<int32_t>(right->BufferNo()), right->GetTotalKeyCount());
    }
    if (!first) first = std::move(right);
    if (level == 0) break;
  }
  return first;
}

void TIndexTree::HangOnNewRoot(TPage& left, TPage& right) {
  TPinnedPage root = AllocatePage();
  root->SetPageType(kPageTypeRootBranch);
  InsertEntryAt(*root, 1, left.GetEntryKey(1), static_cast<int32_t>(left.BufferNo()), left.GetTotalKeyCount());
  InsertEntryAt(*root, 2, right.GetEntryKey(1), static_cast<int32_t>(right.BufferNo()), right.GetTotalKeyCount());
  table_.SetIndexRootPage(index_, static_cast<int32_t>(root->BufferNo()));
}

bool TIndexTree::AppendPastEnd(size_t count, const std::function<const uint8_t*(size_t)>& key_at,
                               const std::function<int32_t(size_t)>& record_at) {
  const uint32_t key_size = format_.key_size;
  TPath path = DescendForChange(key_at(0));
  const TPathRoomReturn room_return(path);
  {
    const TPathLevel& last = path.back();
    // Compressed leaves hold as many keys as their bytes allow, not a
    // capacity known ahead.
    if (last.page->IsCompressedLeaf() || last.page->NextPage() != 0 || last.position != last.page->EntryCount() ||
        (last.position >= 1 && CompareKeys(last.page->GetEntryKey(last.position), key_at(0), key_size) >= 0))
      return false;
  }
  size_t i = 0;
  // The last leaf takes keys as long as it has room, as inserts would
  // leave it.
  while (i < count && path.back().page->EntryCount() < path.back().page->GetCapacity()) {
    InsertOnPath(path, key_at(i), record_at(i), false);
    ++i;
  }
  while (i < count) {
    if (path.empty()) path = DescendForChange(key_at(i - 1));
    CheckInsertRoom(path);
    // From here on nothing is refused: the pages a new leaf and the splits
    // above it take are there.
    TPathLevel& last = path.back();
    TPinnedPage fresh = AllocatePage();
    fresh->SetPageType(kPageTypeLeaf);
    const auto run = static_cast<uint32_t>(std::min<size_t>({fresh->GetCapacity(), UINT16_MAX, count - i}));
    fresh->SetEntryCount(static_cast<uint16_t>(run));
    for (uint32_t n = 1; n <= run; ++n) fresh->SetEntry(n, key_at(i + n - 1), record_at(i + n - 1));
    i += run;
    const auto fresh_number = static_cast<int32_t>(fresh->BufferNo());
    fresh->SetPriorPage(static_cast<int32_t>(last.page->BufferNo()));
    last.page->SetNextPage(fresh_number);
    if (path.size() == 1) {
      last.page->SetPageType(kPageTypeLeaf);
      HangOnNewRoot(*last.page, *fresh);
    } else {
      const size_t parent_level = path.size() - 2;
      TPathLevel& parent = path[parent_level];
      for (size_t level = 0; level < parent_level; ++level)
        path[level].page->SetEntryKeyCount(path[level].position,
                                           path[level].page->GetEntryKeyCount(path[level].position) + run);
      InsertEntryAt(*parent.page, parent.position + 1, fresh->GetEntryKey(1), fresh_number, run);
      parent.position += 1;
      (void)SplitUpward(path, parent_level);
    }
    // The next leaf hangs on the right edge as it now stands.
    path.clear();
  }
  return true;
}

bool TIndexTree::StaysOnLeaf(TPath& path, const uint8_t* key) const {
  // The nearest branch entry right of the path bounds the leaf's keys: the
  // first key of the subtree after it.
  for (size_t level = path.size() - 1; level-- > 0;) {
    const TPathLevel& above = path[level];
    if (above.position >= above.page->EntryCount()) continue;
    if (CompareKeys(above.page->GetEntryKey(above.position + 1), key, format_.key_size) <= 0) return false;
    break;
  }
  // The leaf position DescendForChange gives: past every entry not greater.
  TPathLevel& leaf = path.back();
  const uint32_t count = leaf.page->EntryCount();
  while (leaf.position < count && CompareKeys(leaf.page->GetEntryKey(leaf.position + 1), key, format_.key_size) <= 0)
    ++leaf.position;
  return true;
}

void TIndexTree::LoadSortedKeys(size_t count, const std::function<const uint8_t*(size_t)>& key_at,
                                const std::function<int32_t(size_t)>& record_at, bool order_known) {
  if (count == 0) return;
  for (size_t i = 1; i < count && !order_known; ++i) {
    const int order = CompareKeys(key_at(i - 1), key_at(i), format_.key_size);
    if (order == 0) RaiseKeyViolation();
    if (order > 0) RaiseCorrupt();
  }
  if (RootPage() != 0) {
    if (AppendPastEnd(count, key_at, record_at)) return;
    // Merged leaf by leaf: the path of one key serves the keys after it
    // that belong on the same leaf, until a split changes the pages. The
    // tree comes out as inserting the keys one by one makes it.
    TPath path;
    const TPathRoomReturn room_return(path);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* key = key_at(i);
      if (path.empty() || !StaysOnLeaf(path, key)) {
        path.clear();
        path = DescendForChange(key);
      }
      InsertOnPath(path, key, record_at(i), false);
    }
    return;
  }
  // One page of a level: its number, its first key and the keys below it.
  struct TBuiltPage {
    int32_t page;
    std::vector<uint8_t> first_key;
    uint32_t keys;
  };
  const uint32_t key_size = format_.key_size;
  // Fills pages of one level left to right with the entries given; a page
  // takes entries until one more would overfill it.
  const auto build_level = [&](uint8_t type, size_t entries, const auto& entry_of) {
    std::vector<TBuiltPage> built;
    TPinnedPage page;
    const auto open_page = [&](TPinnedPage& previous) {
      EnsureRoomForPages(1);
      TPinnedPage fresh = AllocatePage();
      fresh->SetPageType(type);
      if (previous) {
        fresh->SetPriorPage(static_cast<int32_t>(previous->BufferNo()));
        previous->SetNextPage(static_cast<int32_t>(fresh->BufferNo()));
        // A page of compressed keys holds more entries than its payload
        // would whole; the next page will hold about as many as this one,
        // so it gets their room at once instead of doubling up to it.
        fresh->Reserve(previous->Size() + previous->Size() / 8);
      }
      return fresh;
    };
    for (size_t i = 0; i < entries;) {
      const uint8_t* key = nullptr;
      int32_t value = 0;
      uint32_t keys_below = 0;
      entry_of(i, key, value, keys_below);
      if (!page) page = open_page(page);
      // An uncompressed leaf takes exactly its capacity before the next
      // one opens: the run of entries that fills it is written in place,
      // as the inserts below would leave it (counts, d and t zero).
      const uint32_t capacity = page->GetCapacity();
      if (type == kPageTypeLeaf && !page->IsCompressedLeaf() && page->EntryCount() == 0 && capacity >= 2 &&
          capacity <= UINT16_MAX) {
        const auto run = static_cast<uint32_t>(std::min<size_t>(capacity, entries - i));
        page->SetEntryCount(static_cast<uint16_t>(run));
        built.push_back({static_cast<int32_t>(page->BufferNo()), std::vector<uint8_t>(key, key + key_size), run});
        for (uint32_t n = 1;; ++n) {
          page->SetEntry(n, key, value);
          if (n == run) break;
          entry_of(i + n, key, value, keys_below);
        }
        i += run;
        if (i < entries) page = open_page(page);
        continue;
      }
      ++i;
      InsertEntryAt(*page, page->EntryCount() + 1u, key, value, keys_below);
      if (page->IsOverfull()) {
        if (page->EntryCount() < 2) RaiseCorrupt();
        RemoveEntryAt(*page, page->EntryCount());
        TPinnedPage next = open_page(page);
        page = std::move(next);
        InsertEntryAt(*page, 1, key, value, keys_below);
      }
      if (page->EntryCount() == 1) {
        built.push_back({static_cast<int32_t>(page->BufferNo()), std::vector<uint8_t>(key, key + key_size), 0});
      }
      built.back().keys += type == kPageTypeLeaf ? 1u : keys_below;
    }
    return built;
  };
  std::vector<TBuiltPage> level = build_level(kPageTypeLeaf, count, [&](size_t i, const uint8_t*& key, int32_t& value,
                                                                        uint32_t& keys_below) {
    key = key_at(i);
    value = record_at(i);
    keys_below = 0;
  });
  uint8_t root_type = kPageTypeRootLeaf;
  for (uint32_t depth = 1; level.size() > 1; ++depth) {
    if (depth >= kMaxIndexTreeDepth) RaiseTableFull();
    const std::vector<TBuiltPage> below = std::move(level);
    level = build_level(kPageTypeBranch, below.size(), [&](size_t i, const uint8_t*& key, int32_t& value,
                                                           uint32_t& keys_below) {
      key = below[i].first_key.data();
      value = below[i].page;
      keys_below = HasCounts() ? below[i].keys : 0;
    });
    root_type = kPageTypeRootBranch;
  }
  TPinnedPage root = FetchPage(level.front().page, nullptr);
  root->SetPageType(root_type);
  table_.SetIndexRootPage(index_, level.front().page);
}

// ---------------------------------------------------------------------------
// Delete
// ---------------------------------------------------------------------------

bool TIndexTree::RebalanceBranch(TPath& path, size_t level) {
  TPage& page = *path[level].page;
  const uint32_t capacity = page.GetCapacity();
  if (page.EntryCount() > 0 && page.EntryCount() >= capacity / 2) return false;

  TPathLevel& parent = path[level - 1];
  const uint32_t position = parent.position;
  const int32_t number = static_cast<int32_t>(page.BufferNo());
  // The partner is a neighbour under the same parent, so that only this
  // parent's entries change: the prior one unless the page comes first.
  bool with_prior = true;
  if (position > 1) {
    with_prior = true;
  } else if (position < parent.page->EntryCount()) {
    with_prior = false;
  } else {
    // The parent's only child has no partner; only an empty page goes.
    if (page.EntryCount() > 0) return false;
    UnlinkPage(page);
    FreePage(page);
    return true;
  }
  const uint32_t sibling_position = with_prior ? position - 1 : position + 1;
  TPinnedPage sibling = FetchPage(parent.page->GetEntryValue(sibling_position), nullptr);
  CheckPageType(*sibling, false);
  const int32_t sibling_number = static_cast<int32_t>(sibling->BufferNo());
  const bool linked = with_prior ? page.PriorPage() == sibling_number && sibling->NextPage() == number
                                 : page.NextPage() == sibling_number && sibling->PriorPage() == number;
  if (!sibling->IsBranch() || !linked) RaiseCorrupt();

  const uint32_t pooled = uint32_t{page.EntryCount()} + sibling->EntryCount();
  if (pooled < capacity) {
    // Merge: every entry goes to the sibling, in key order.
    if (with_prior) {
      while (page.EntryCount() > 0) MoveEntry(page, 1, *sibling, sibling->EntryCount() + 1u);
    } else {
      while (page.EntryCount() > 0) MoveEntry(page, page.EntryCount(), *sibling, 1);
    }
    UnlinkPage(page);
    FreePage(page);
    parent.page->SetEntryKeyCount(sibling_position, sibling->GetTotalKeyCount());
    if (!with_prior) parent.page->SetEntryKey(sibling->GetEntryKey(1), sibling_position);
    return true;
  }

  // Borrow: the pooled entries are shared, the larger half to the sibling.
  TPage& left = with_prior ? *sibling : page;
  TPage& right = with_prior ? page : *sibling;
  const uint32_t left_count = with_prior ? pooled - pooled / 2 : pooled / 2;
  while (left.EntryCount() > left_count) MoveEntry(left, left.EntryCount(), right, 1);
  while (left.EntryCount() < left_count) MoveEntry(right, 1, left, left.EntryCount() + 1u);
  const uint32_t left_position = with_prior ? sibling_position : position;
  parent.page->SetEntryKeyCount(left_position, left.GetTotalKeyCount());
  parent.page->SetEntryKeyCount(left_position + 1, right.GetTotalKeyCount());
  parent.page->SetEntryKey(right.GetEntryKey(1), left_position + 1);
  // An empty page that borrowed from its next neighbour starts with a key of
  // that neighbour now.
  if (!SameKeyBytes(parent.page->GetEntryKey(left_position), left.GetEntryKey(1), format_.key_size)) {
    parent.page->SetEntryKey(left.GetEntryKey(1), left_position);
    if (left_position == 1) PropagateFirstKey(path, level - 1);
  }
  return false;
}

void TIndexTree::CollapseRoot(TPath& path) {
  TPage& root = *path[0].page;
  if (root.IsLeaf()) {
    if (root.EntryCount() == 0) {
      FreePage(root);
      table_.SetIndexRootPage(index_, 0);
    }
    return;
  }
  if (root.EntryCount() == 0) RaiseCorrupt();
  // A root branch with one child is a level too many; so may the child be.
  std::vector<TPinnedPage> promoted;
  TPage* current = &root;
  while (current->IsBranch() && current->EntryCount() == 1) {
    TPinnedPage child = FetchPage(current->GetEntryValue(1), nullptr);
    CheckPageType(*child, false);
    child->SetPageType(child->IsBranch() ? kPageTypeRootBranch : kPageTypeRootLeaf);
    child->SetPriorPage(0);
    child->SetNextPage(0);
    table_.SetIndexRootPage(index_, static_cast<int32_t>(child->BufferNo()));
    FreePage(*current);
    current = child.Get();
    promoted.push_back(std::move(child));
  }
}

void TIndexTree::DeleteKey(const uint8_t* key) {
  if (RootPage() == 0) RaiseCorrupt();
  TPath path = DescendForChange(key);
  const TPathRoomReturn room_return(path);
  const TPathLevel& leaf = path.back();
  if (leaf.position == 0 || CompareKeys(leaf.page->GetEntryKey(leaf.position), key, format_.key_size) != 0)
    RaiseCorrupt();
  DeleteOnPath(path);
}

bool TIndexTree::DescendToKeyOfRecord(const uint8_t* key, int32_t record_number, TPath& path) {
  // KeyPointsTo's descent, page for page and check for check, keeping the
  // path for the change that follows.
  const uint32_t length = format_.key_size;
  path.clear();
  int32_t number = RootPage();
  if (number == 0) return false;
  for (;;) {
    if (path.size() >= kMaxIndexTreeDepth) RaiseCorrupt();
    TPinnedPage page = FetchPage(number, nullptr);
    CheckPageType(*page, path.empty());
    const uint32_t below = CountEntriesBelow(*page, key, length, true);
    if (!path.empty()) {
      const TPathLevel& parent = path.back();
      if (!SameKeyBytes(page->GetEntryKey(1), parent.page->GetEntryKey(parent.position), length)) return false;
    }
    if (page->IsLeaf()) {
      if (below < 1 || CompareKeys(page->GetEntryKey(below), key, length) != 0 ||
          page->GetEntryValue(below) != record_number)
        return false;
      path.push_back({std::move(page), below});
      return true;
    }
    path.push_back({std::move(page), std::max<uint32_t>(below, 1)});
    number = path.back().page->GetEntryValue(path.back().position);
  }
}

bool TIndexTree::DeleteKeyOfRecord(const uint8_t* key, int32_t record_number) {
  TPath path;
  if (!DescendToKeyOfRecord(key, record_number, path)) return false;
  DeleteOnPath(path);
  return true;
}

void TIndexTree::DeleteOnPath(TPath& path) {
  const size_t leaf_level = path.size() - 1;
  TPathLevel& leaf = path[leaf_level];
  for (size_t level = 0; level < leaf_level; ++level) path[level].page->DecEntryKeyCount(path[level].position);
  size_t level = leaf_level;
  uint32_t removed = leaf.position;
  RemoveEntryAt(*leaf.page, removed);
  for (;;) {
    TPage& page = *path[level].page;
    if (removed == 1 && page.EntryCount() > 0) PropagateFirstKey(path, level);
    if (level == 0) {
      CollapseRoot(path);
      return;
    }
    if (page.IsLeaf()) {
      // Leaves are only ever dropped when empty, never merged.
      if (page.EntryCount() > 0) return;
      UnlinkPage(page);
      FreePage(page);
    } else if (!RebalanceBranch(path, level)) {
      return;
    }
    --level;
    removed = path[level].position;
    RemoveEntryAt(*path[level].page, removed);
  }
}

void TIndexTree::ReplaceKey(const uint8_t* old_key, const uint8_t* new_key, int32_t record_number) {
  bool old_found = false;
  if (!TryFindKey(nullptr, old_key, format_.key_size, old_found) || !old_found) RaiseCorrupt();
  CheckReplacement(old_key, new_key);
  DeleteKey(old_key);
  InsertKey(new_key, record_number);
}

bool TIndexTree::ReplaceKeyOfRecord(const uint8_t* old_key, const uint8_t* new_key, int32_t record_number,
                                    bool& old_key_found) {
  old_key_found = false;
  {
    // The descent that proves the old key is the record's is the one its
    // delete takes.
    TPath old_path;
    if (!DescendToKeyOfRecord(old_key, record_number, old_path)) return false;
    old_key_found = true;
    CheckReplacement(old_key, new_key);
    DeleteOnPath(old_path);
  }
  InsertKey(new_key, record_number);
  return true;
}

void TIndexTree::CheckReplacement(const uint8_t* old_key, const uint8_t* new_key) {
  TPath path = DescendForChange(new_key);
  const TPathRoomReturn room_return(path);
  const TPathLevel& leaf = path.back();
  if (leaf.position >= 1 && CompareKeys(leaf.page->GetEntryKey(leaf.position), new_key, format_.key_size) == 0 &&
      CompareKeys(old_key, new_key, format_.key_size) != 0)
    RaiseKeyViolation();
  // Deleting never takes pages, so the room for the insert stays.
  CheckInsertRoom(path);
}

// ---------------------------------------------------------------------------
// Freeing a tree
// ---------------------------------------------------------------------------

void TIndexTree::FreeIndexPages(int32_t root) {
  if (root == 0) return;
  const uint32_t allocated = table_.GetIndexPageCount();
  std::vector<bool> seen(size_t{allocated} + 1, false);
  std::vector<int32_t> pages;
  // Depth-first, children before their parent; the pages are only read here.
  struct TPending {
    int32_t number;
    uint32_t depth;
  };
  std::vector<TPending> pending{{root, 1}};
  while (!pending.empty()) {
    const TPending next = pending.back();
    pending.pop_back();
    if (next.number < 1 || static_cast<uint32_t>(next.number) > allocated || seen[next.number]) RaiseCorrupt();
    if (next.depth > kMaxIndexTreeDepth) RaiseCorrupt();
    seen[next.number] = true;
    pages.push_back(next.number);
    TPinnedPage page = table_.GetIndexPage(nullptr, index_, next.number);
    if (!page) RaiseCorrupt();
    if (page->IsBranch())
      for (uint32_t n = 1; n <= page->EntryCount(); ++n) pending.push_back({page->GetEntryValue(n), next.depth + 1});
  }
  for (const int32_t number : pages) {
    TPinnedPage page = table_.GetIndexPage(nullptr, index_, number);
    if (!page) RaiseCorrupt();
    FreePage(*page);
  }
}

void TIndexTree::FreeTree() {
  FreeIndexPages(RootPage());
  table_.SetIndexRootPage(index_, 0);
}

// ---------------------------------------------------------------------------
// Look-ups and counting searches
// ---------------------------------------------------------------------------

bool TIndexTree::TryDescend(TCursorServices* cursor, const uint8_t* key, uint32_t length, bool include_equal,
                            TLeafSearch& search, bool count_keys) {
  search = {};
  int32_t number = RootPage();
  if (number == 0) return true;
  for (uint32_t depth = 0;; ++depth) {
    if (depth >= kMaxIndexTreeDepth) RaiseCorrupt();
    TPinnedPage page = FetchPage(number, cursor);
    if (!page) return false;
    CheckPageType(*page, depth == 0);
    const uint32_t below = CountEntriesBelow(*page, key, length, include_equal);
    if (page->IsLeaf()) {
      search.leaf = std::move(page);
      search.below = below;
      return true;
    }
    const uint32_t chosen = std::max<uint32_t>(below, 1);
    if (count_keys && HasCounts()) search.keys_before += page->GetKeysBefore(chosen);
    number = page->GetEntryValue(chosen);
    // Released before the child is asked for: its change check may drop
    // every cached page.
    page.Release();
  }
}

bool TIndexTree::TryFindKey(TCursorServices* cursor, const uint8_t* key, uint32_t length, bool& found) {
  found = false;
  TLeafSearch search;
  if (!TryDescend(cursor, key, length, true, search)) return false;
  found = search.leaf && search.below >= 1 &&
          CompareKeys(search.leaf->GetEntryKey(search.below), key, length) == 0;
  return true;
}

bool TIndexTree::TryCountKeys(TCursorServices* cursor, const uint8_t* key, uint32_t length, bool include_equal,
                              uint32_t& count) {
  count = 0;
  TLeafSearch search;
  if (!TryDescend(cursor, key, length, include_equal, search)) return false;
  if (search.leaf) count = search.keys_before + search.below;
  return true;
}

bool TIndexTree::TryKeyCount(TCursorServices* cursor, uint32_t& count) {
  count = 0;
  int32_t number = RootPage();
  if (number == 0) return true;
  if (HasCounts()) {
    TPinnedPage root = FetchPage(number, cursor);
    if (!root) return false;
    CheckPageType(*root, true);
    count = root->GetTotalKeyCount();
    return true;
  }
  // Without counts: down the first entries, then along the leaves.
  for (uint32_t depth = 0;; ++depth) {
    if (depth >= kMaxIndexTreeDepth) RaiseCorrupt();
    TPinnedPage page = FetchPage(number, cursor);
    if (!page) return false;
    CheckPageType(*page, depth == 0);
    if (page->EntryCount() == 0) RaiseCorrupt();
    if (page->IsLeaf()) break;
    number = page->GetEntryValue(1);
  }
  const uint32_t allocated = table_.GetIndexPageCount();
  for (uint32_t leaves = 0; number != 0; ++leaves) {
    if (leaves > allocated) RaiseCorrupt();
    TPinnedPage page = FetchPage(number, cursor);
    if (!page) return false;
    if (!page->IsLeaf()) RaiseCorrupt();
    count += page->EntryCount();
    number = page->NextPage();
  }
  return true;
}

uint32_t TIndexTree::KeyCount() {
  uint32_t count = 0;
  WithRestarts([&](TCursorServices* cursor) { return TryKeyCount(cursor, count); });
  return count;
}

bool TIndexTree::KeyExists(const uint8_t* key, uint32_t length) {
  const uint32_t compared = FullLength(length);
  bool found = false;
  WithRestarts([&](TCursorServices* cursor) { return TryFindKey(cursor, key, compared, found); });
  return found;
}

bool TIndexTree::KeyPointsTo(const uint8_t* key, int32_t record_number) {
  const uint32_t length = format_.key_size;
  bool points = false;
  WithRestarts([&](TCursorServices* cursor) {
    points = false;
    int32_t number = RootPage();
    if (number == 0) return true;
    std::vector<uint8_t> entry_key;  // the key of the branch entry that led here
    for (uint32_t depth = 0;; ++depth) {
      if (depth >= kMaxIndexTreeDepth) RaiseCorrupt();
      TPinnedPage page = FetchPage(number, cursor);
      if (!page) return false;
      CheckPageType(*page, depth == 0);
      const uint32_t below = CountEntriesBelow(*page, key, length, true);
      if (!entry_key.empty() && !SameKeyBytes(page->GetEntryKey(1), entry_key.data(), length)) return true;
      if (page->IsLeaf()) {
        points = below >= 1 && CompareKeys(page->GetEntryKey(below), key, length) == 0 &&
                 page->GetEntryValue(below) == record_number;
        return true;
      }
      const uint32_t chosen = std::max<uint32_t>(below, 1);
      entry_key.assign(page->GetEntryKey(chosen), page->GetEntryKey(chosen) + length);
      number = page->GetEntryValue(chosen);
    }
  });
  return points;
}

uint32_t TIndexTree::CountKeysLess(const uint8_t* key, uint32_t length) {
  const uint32_t compared = FullLength(length);
  uint32_t count = 0;
  WithRestarts([&](TCursorServices* cursor) { return TryCountKeys(cursor, key, compared, false, count); });
  return count;
}

uint32_t TIndexTree::CountKeysNotGreater(const uint8_t* key, uint32_t length) {
  const uint32_t compared = FullLength(length);
  uint32_t count = 0;
  WithRestarts([&](TCursorServices* cursor) { return TryCountKeys(cursor, key, compared, true, count); });
  return count;
}

TRangeBounds TIndexTree::ComputeRangeBounds(const TRangeKey& start, const TRangeKey& end) {
  if (!HasCounts()) return {};
  TRangeBounds bounds;
  // One attempt computes all three figures, so that a change of the table
  // between them starts the whole computation again.
  WithRestarts([&](TCursorServices* cursor) {
    bounds = {};
    uint32_t total = 0;
    if (!TryKeyCount(cursor, total)) return false;
    if (total == 0) return true;
    uint32_t first = 1;
    if (start.key != nullptr) {
      uint32_t before = 0;
      // An exclusive start passes over the keys equal to it as well.
      if (!TryCountKeys(cursor, start.key, FullLength(start.length), !start.inclusive, before)) return false;
      first = before + 1;
    }
    uint32_t last = total;
    if (end.key != nullptr) {
      if (!TryCountKeys(cursor, end.key, FullLength(end.length), end.inclusive, last)) return false;
    }
    if (first <= last) bounds = {first, last};
    return true;
  });
  return bounds;
}

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

bool TIndexTree::PositionOnSequence(uint32_t n, TIndexPosition& position) {
  if (!HasCounts()) return false;
  bool found = false;
  TIndexPosition result;
  WithRestarts([&](TCursorServices* cursor) {
    found = false;
    int32_t number = RootPage();
    if (number == 0) return true;
    uint32_t remaining = n;
    for (uint32_t depth = 0;; ++depth) {
      if (depth >= kMaxIndexTreeDepth) RaiseCorrupt();
      TPinnedPage page = FetchPage(number, cursor);
      if (!page) return false;
      CheckPageType(*page, depth == 0);
      const uint32_t count = page->EntryCount();
      if (count == 0) RaiseCorrupt();
      if (depth == 0 && (n < 1 || n > page->GetTotalKeyCount())) return true;
      if (page->IsLeaf()) {
        // Counts that lead past the leaf's entries are a damaged tree.
        if (remaining > count) RaiseCorrupt();
        result = {number, remaining, n, page->GetEntryValue(remaining)};
        found = true;
        return true;
      }
      uint32_t entry = 1;
      for (; entry <= count; ++entry) {
        const uint32_t below = page->GetEntryKeyCount(entry);
        if (remaining <= below) break;
        remaining -= below;
      }
      if (entry > count) RaiseCorrupt();
      number = page->GetEntryValue(entry);
      page.Release();
    }
  });
  if (found) position = result;
  return found;
}

TKeyPositioning TIndexTree::PositionOnKey(const uint8_t* key, uint32_t length, bool after,
                                          TIndexPosition& position, uint8_t* entry_key) {
  const uint32_t compared = FullLength(length);
  TKeyPositioning outcome = TKeyPositioning::None;
  TIndexPosition result;
  WithRestarts([&](TCursorServices* cursor) {
    outcome = TKeyPositioning::None;
    result = {};
    TLeafSearch search;
    // After: the first key not less (descend by the keys less than it);
    // otherwise the last key not greater.
    if (!TryDescend(cursor, key, compared, !after, search)) return false;
    if (!search.leaf) return true;
    TPinnedPage leaf = std::move(search.leaf);
    uint32_t keys_before = search.keys_before;
    uint32_t entry = after ? search.below + 1 : search.below;
    if (entry < 1 || entry > leaf->EntryCount()) {
      // The key lies between this leaf and its neighbour on that side.
      const uint32_t count = leaf->EntryCount();
      if (!TryNeighbourLeaf(cursor, after, leaf)) return false;
      if (!leaf) return true;
      if (after) {
        keys_before += count;
        entry = 1;
      } else {
        entry = leaf->EntryCount();
        if (HasCounts()) {
          if (keys_before < entry) RaiseCorrupt();
          keys_before -= entry;
        }
      }
    }
    result = {static_cast<int32_t>(leaf->BufferNo()), entry, HasCounts() ? keys_before + entry : 0,
              leaf->GetEntryValue(entry)};
    outcome = CompareKeys(leaf->GetEntryKey(entry), key, compared) == 0 ? TKeyPositioning::Equal
                                                                        : TKeyPositioning::Near;
    // Last: a sought key may lie in entry_key.
    if (entry_key != nullptr) std::memcpy(entry_key, leaf->GetEntryKey(entry), format_.key_size);
    return true;
  });
  position = result;
  return outcome;
}

bool TIndexTree::TryNeighbourLeaf(TCursorServices* cursor, bool after, TPinnedPage& leaf) {
  const int32_t neighbour = after ? leaf->NextPage() : leaf->PriorPage();
  leaf.Release();
  if (neighbour == 0) return true;
  leaf = FetchPage(neighbour, cursor);
  if (!leaf) return false;
  if (!leaf->IsLeaf() || leaf->EntryCount() == 0) RaiseCorrupt();
  return true;
}

TKeyPositioning TIndexTree::PinFirstKeyAtLeast(const uint8_t* key, uint32_t length, TPinnedPage& leaf,
                                               uint32_t& entry) {
  const uint32_t compared = FullLength(length);
  TKeyPositioning outcome = TKeyPositioning::None;
  WithRestarts([&](TCursorServices* cursor) {
    outcome = TKeyPositioning::None;
    leaf = {};
    entry = 0;
    TLeafSearch search;
    if (!TryDescend(cursor, key, compared, false, search, false)) return false;
    if (!search.leaf) return true;
    TPinnedPage page = std::move(search.leaf);
    uint32_t at = search.below + 1;
    if (at > page->EntryCount()) {
      // The key lies between this leaf and the next.
      if (!TryNeighbourLeaf(cursor, true, page)) return false;
      if (!page) return true;
      at = 1;
    }
    outcome = CompareKeys(page->GetEntryKey(at), key, compared) == 0 ? TKeyPositioning::Equal
                                                                     : TKeyPositioning::Near;
    leaf = std::move(page);
    entry = at;
    return true;
  });
  return outcome;
}

bool TIndexTree::PositionInsideLeaf(int32_t leaf, const uint8_t* key, uint32_t length, TIndexPosition& position) {
  if (compare_keys_ || leaf < 1 || static_cast<uint32_t>(leaf) > table_.GetIndexPageCount()) return false;
  TPinnedPage page = table_.GetIndexPage(nullptr, index_, leaf);
  if (!page || page->KeyFormat() != format_ || !page->IsLeaf()) return false;
  const uint32_t count = page->EntryCount();
  if (count < 2 || length == 0 || length > format_.key_size) return false;
  if (std::memcmp(page->GetEntryKey(1), key, length) >= 0 || std::memcmp(page->GetEntryKey(count), key, length) < 0)
    return false;
  const uint32_t entry = CountEntriesBelow(*page, key, length, false) + 1;
  if (entry > count) return false;
  position = {leaf, entry, 0, page->GetEntryValue(entry)};
  return true;
}

TIndexStep TIndexTree::NextKey(TIndexPosition& position, uint32_t last_sequence, uint8_t* key) {
  if (HasCounts() && position.sequence >= last_sequence) return TIndexStep::End;
  TPinnedPage page = LeafAt(position);
  if (!page) return TIndexStep::Changed;
  const uint32_t sequence = HasCounts() ? position.sequence + 1 : 0;
  if (position.entry < page->EntryCount()) {
    position = {position.page, position.entry + 1, sequence, page->GetEntryValue(position.entry + 1)};
    if (key != nullptr) std::memcpy(key, page->GetEntryKey(position.entry), format_.key_size);
    return TIndexStep::Moved;
  }
  const int32_t next = page->NextPage();
  page.Release();
  if (next == 0) return TIndexStep::End;
  TIndexPosition moved{next, 1, sequence, 0};
  TPinnedPage after = LeafAt(moved);
  if (!after) return TIndexStep::Changed;
  moved.record_number = after->GetEntryValue(1);
  position = moved;
  if (key != nullptr) std::memcpy(key, after->GetEntryKey(1), format_.key_size);
  return TIndexStep::Moved;
}

TIndexStep TIndexTree::NextKeys(TIndexPosition& position, uint32_t max, std::vector<uint32_t>& records,
                                 uint8_t* key) {
  TPinnedPage page = LeafAt(position);
  if (!page) return TIndexStep::Changed;
  uint32_t taken = 0;
  TIndexStep result = TIndexStep::Moved;
  while (taken < max) {
    const uint32_t entries = page->EntryCount();
    if (position.entry < entries) {
      const uint32_t last = std::min<uint32_t>(entries, position.entry + (max - taken));
      for (uint32_t entry = position.entry + 1; entry <= last; ++entry)
        records.push_back(static_cast<uint32_t>(page->GetEntryValue(entry)));
      const uint32_t steps = last - position.entry;
      position = {position.page, last, HasCounts() ? position.sequence + steps : 0, page->GetEntryValue(last)};
      taken += steps;
      continue;
    }
    const int32_t next = page->NextPage();
    if (next == 0) {
      result = TIndexStep::End;
      break;
    }
    // The key of the entry stood on goes with the page it lies on.
    if (taken > 0 && key != nullptr) std::memcpy(key, page->GetEntryKey(position.entry), format_.key_size);
    page.Release();
    TIndexPosition moved{next, 1, HasCounts() ? position.sequence + 1 : 0, 0};
    page = LeafAt(moved);
    if (!page) return TIndexStep::Changed;
    moved.record_number = page->GetEntryValue(1);
    records.push_back(static_cast<uint32_t>(moved.record_number));
    position = moved;
    ++taken;
  }
  if (taken > 0 && key != nullptr) std::memcpy(key, page->GetEntryKey(position.entry), format_.key_size);
  return result;
}

TIndexStep TIndexTree::PriorKey(TIndexPosition& position, uint32_t first_sequence, uint8_t* key) {
  if (HasCounts() && position.sequence <= first_sequence) return TIndexStep::End;
  TPinnedPage page = LeafAt(position);
  if (!page) return TIndexStep::Changed;
  const uint32_t sequence = HasCounts() ? position.sequence - 1 : 0;
  if (position.entry > 1) {
    position = {position.page, position.entry - 1, sequence, page->GetEntryValue(position.entry - 1)};
    if (key != nullptr) std::memcpy(key, page->GetEntryKey(position.entry), format_.key_size);
    return TIndexStep::Moved;
  }
  const int32_t prior = page->PriorPage();
  page.Release();
  if (prior == 0) return TIndexStep::End;
  if (prior < 1 || static_cast<uint32_t>(prior) > table_.GetIndexPageCount()) return TIndexStep::Changed;
  TPinnedPage before = table_.GetIndexPage(cursor_, index_, prior);
  if (!before || before->KeyFormat() != format_ || !before->IsLeaf() || before->EntryCount() == 0)
    return TIndexStep::Changed;
  position = {prior, before->EntryCount(), sequence, before->GetEntryValue(before->EntryCount())};
  if (key != nullptr) std::memcpy(key, before->GetEntryKey(before->EntryCount()), format_.key_size);
  return TIndexStep::Moved;
}

bool TIndexTree::ReadEntry(const TIndexPosition& position, uint8_t* key, int32_t* record_number) {
  TPinnedPage page = LeafAt(position);
  if (!page) return false;
  if (key != nullptr) std::memcpy(key, page->GetEntryKey(position.entry), format_.key_size);
  if (record_number != nullptr) *record_number = page->GetEntryValue(position.entry);
  return true;
}

// ---------------------------------------------------------------------------
// Verify
// ---------------------------------------------------------------------------

class TIndexTree::TVerifier {
 public:
  TVerifier(TIndexTree& tree, uint32_t physical_record_count)
      : tree_(tree), physical_record_count_(physical_record_count) {}

  TIndexTreeCheck Run() {
    const int32_t root = tree_.RootPage();
    if (root == 0) return result_;
    allocated_ = tree_.table_.GetIndexPageCount();
    seen_.assign(size_t{allocated_} + 1, false);
    try {
      uint32_t keys = 0;
      if (VisitPage(root, 1, nullptr, nullptr, keys) && CheckLinks()) {
        result_.key_count = keys;
        result_.depth = static_cast<uint32_t>(levels_.size());
      }
    } catch (const EVORLEKEngineError& error) {
      Fail("a page cannot be read: " + std::string(error.what()));
    }
    return result_;
  }

 private:
  struct TLevelPage {
    int32_t number;
    int32_t prior;
    int32_t next;
  };

  bool Fail(std::string fault) {
    if (result_.sound) {
      result_.sound = false;
      result_.fault = std::move(fault);
    }
    return false;
  }

  static std::string PageName(int32_t number) { return "page " + std::to_string(number); }

  // parent_key: the key of the branch entry leading here; upper: the key of
  // the parent's next entry (or of a next entry further up) that every key
  // here must stay below.
  bool VisitPage(int32_t number, uint32_t depth, const uint8_t* parent_key, const uint8_t* upper,
                 uint32_t& keys_below) {
    keys_below = 0;
    if (depth > kMaxIndexTreeDepth) return Fail("the tree is deeper than 64 levels");
    if (number < 1 || static_cast<uint32_t>(number) > allocated_) return Fail(PageName(number) + " is not in the file");
    if (seen_[number]) return Fail(PageName(number) + " is met twice");
    seen_[number] = true;
    ++result_.page_count;

    TPinnedPage page = tree_.table_.GetIndexPage(nullptr, tree_.index_, number);
    if (!page) return Fail(PageName(number) + " cannot be read");
    const std::string name = PageName(number);
    const uint32_t key_size = tree_.format_.key_size;
    const uint8_t type = page->PageType();
    const bool root = depth == 1;
    if (page->KeyFormat() != tree_.format_) return Fail(name + " is set up for another index");
    if (root ? type != kPageTypeRootBranch && type != kPageTypeRootLeaf
             : type != kPageTypeBranch && type != kPageTypeLeaf)
      return Fail(name + " has page type " + std::to_string(type) + " at level " + std::to_string(depth));
    const uint32_t count = page->EntryCount();
    if (count == 0) return Fail(name + " is empty");
    if (page->IsOverfull()) return Fail(name + " is overfull");
    if (parent_key != nullptr && !SameKeyBytes(page->GetEntryKey(1), parent_key, key_size))
      return Fail(name + ": the first key differs from the key of its parent entry");
    for (uint32_t n = 2; n <= count; ++n)
      if (tree_.CompareKeys(page->GetEntryKey(n - 1), page->GetEntryKey(n), key_size) >= 0)
        return Fail(name + ": entries " + std::to_string(n - 1) + " and " + std::to_string(n) + " out of order");
    if (upper != nullptr && tree_.CompareKeys(page->GetEntryKey(count), upper, key_size) >= 0)
      return Fail(name + ": the last key is not below the next key of its parent");
    if (levels_.size() < depth) levels_.resize(depth);
    levels_[depth - 1].push_back({number, page->PriorPage(), page->NextPage()});

    if (page->IsLeaf()) {
      if (leaf_depth_ == 0) leaf_depth_ = depth;
      if (leaf_depth_ != depth) return Fail(name + ": leaves lie at levels " + std::to_string(leaf_depth_) + " and " +
                                            std::to_string(depth));
      for (uint32_t n = 1; n <= count; ++n) {
        const int32_t record = page->GetEntryValue(n);
        if (record < 1 || (physical_record_count_ != 0 && static_cast<uint32_t>(record) > physical_record_count_))
          return Fail(name + ": entry " + std::to_string(n) + " has record number " + std::to_string(record));
      }
      keys_below = count;
      return true;
    }
    for (uint32_t n = 1; n <= count; ++n) {
      const uint8_t* next_upper = n < count ? page->GetEntryKey(n + 1) : upper;
      uint32_t child_keys = 0;
      if (!VisitPage(page->GetEntryValue(n), depth + 1, page->GetEntryKey(n), next_upper, child_keys)) return false;
      if (tree_.HasCounts() && page->GetEntryKeyCount(n) != child_keys)
        return Fail(name + ": entry " + std::to_string(n) + " counts " + std::to_string(page->GetEntryKeyCount(n)) +
                    " keys, its subtree holds " + std::to_string(child_keys));
      keys_below += child_keys;
    }
    return true;
  }

  bool CheckLinks() {
    for (size_t level = 0; level < levels_.size(); ++level) {
      const std::vector<TLevelPage>& pages = levels_[level];
      for (size_t i = 0; i < pages.size(); ++i) {
        const int32_t prior = i > 0 ? pages[i - 1].number : 0;
        const int32_t next = i + 1 < pages.size() ? pages[i + 1].number : 0;
        if (pages[i].prior != prior || pages[i].next != next)
          return Fail(PageName(pages[i].number) + ": links " + std::to_string(pages[i].prior) + "/" +
                      std::to_string(pages[i].next) + ", level " + std::to_string(level + 1) + " has " +
                      std::to_string(prior) + "/" + std::to_string(next));
      }
    }
    return true;
  }

  TIndexTree& tree_;
  uint32_t physical_record_count_;
  uint32_t allocated_ = 0;
  std::vector<bool> seen_;
  std::vector<std::vector<TLevelPage>> levels_;
  uint32_t leaf_depth_ = 0;
  TIndexTreeCheck result_;
};

TIndexTreeCheck TIndexTree::VerifyIndexTree(uint32_t physical_record_count) {
  return TVerifier(*this, physical_record_count).Run();
}

}  // namespace vorlek
