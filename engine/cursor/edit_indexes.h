#pragma once
// The indexes of a cursor's table as its record edits see them.
//
// An edit builds, checks and changes the keys of every index of the table,
// not only of the cursor's current one. Switching the cursor's current index
// for each of them would replace its copy of the definition (about 1.4 KB)
// twice per index and edit, and save and restore the current one around
// each loop. Here each index has a description and key rules of its own,
// kept by the cursor from edit to edit: an edit describes an index again on
// its first use (the definitions may have changed since the last edit), into
// the room the last edit left, and the cursor's current index, position and
// key stay as they are throughout.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/cursor/cursor_index.h"
#include "engine/cursor/index_tree.h"

namespace vorlek {

class TCursorEditSite;
class TCursorErrors;
class TCursorFieldSet;
class TCursorOpenState;

class TEditIndexes {
 public:
  // site: describes an index as the cursor would; open_state: the table the
  // edits change; errors: raises a refused key; fields: the collation of
  // string keys. All outlive this object.
  TEditIndexes(const TCursorEditSite& site, const TCursorOpenState& open_state, const TCursorErrors& errors,
               const TCursorFieldSet& fields)
      : site_(site), open_state_(open_state), errors_(errors), fields_(fields) {}
  TEditIndexes(const TEditIndexes&) = delete;
  TEditIndexes& operator=(const TEditIndexes&) = delete;

  // An edit starts: each index is described again on its first use.
  void Begin() { ++edit_; }

  // Index number of the table (0 primary, 1.. secondary) as the current index
  // would hold it (TCursorEditSite::DescribeIndex, with its errors).
  const TCursorIndex& Index(uint8_t number) { return Entry(number).index; }
  // The rules of its keys (BuildKey, CompareKeys under its definition).
  const TCursorKeyRules& Rules(uint8_t number) { return Entry(number).rules; }
  // Its tree, whose keys compare by the index's rules. Changes run under the
  // write lock, which already brought the cache up to date.
  TIndexTree Tree(uint8_t number);
  // Room for two keys of the index (which: 0 or 1), kept from edit to edit.
  uint8_t* KeyRoom(uint8_t number, int which);

  // Runs each(number, tree) for every index of the table that has keys
  // (primary and secondaries; the full-text index keeps itself) and that
  // wanted(number) accepts; wanted sees every slot before it is described.
  template <class Wanted, class Each>
  void ForEachWhere(Wanted&& wanted, Each&& each);
  // The same walk, each(number) given no tree: for an edit that only
  // compares keys (a tree costs the index's key format and its deferred
  // keys each time).
  template <class Wanted, class Each>
  void ForEachNumberWhere(Wanted&& wanted, Each&& each);

 private:
  struct TEntry {
    TEntry(const TCursorErrors& errors, const TCursorFieldSet& fields) : rules(errors, index, fields) {}
    TCursorIndex index;
    TCursorKeyRules rules;
    uint64_t edit = 0;  // the edit that described it
    std::vector<uint8_t> keys;
  };
  // Inline: an edit asks for its indexes' entries a dozen times; only the
  // first use in an edit describes one (Describe).
  TEntry& Entry(uint8_t number) {
    if (number < entries_.size() && entries_[number] != nullptr && entries_[number]->edit == edit_ && edit_ != 0)
      return *entries_[number];
    return Describe(number);
  }
  TEntry& Describe(uint8_t number);
  uint8_t IndexCount() const;

  TDataTable& Table() const;

  const TCursorEditSite& site_;
  const TCursorOpenState& open_state_;
  const TCursorErrors& errors_;
  const TCursorFieldSet& fields_;
  uint64_t edit_ = 0;
  std::vector<std::unique_ptr<TEntry>> entries_;
};

template <class Wanted, class Each>
void TEditIndexes::ForEachNumberWhere(Wanted&& wanted, Each&& each) {
  const uint8_t count = IndexCount();
  for (uint8_t number = 0; number <= count; ++number) {
    if (!wanted(number)) continue;
    if (Index(number).key_size == 0) continue;
    each(number);
  }
}

template <class Wanted, class Each>
void TEditIndexes::ForEachWhere(Wanted&& wanted, Each&& each) {
  ForEachNumberWhere(std::forward<Wanted>(wanted), [&](uint8_t number) {
    TIndexTree tree = Tree(number);
    each(number, tree);
  });
}

}  // namespace vorlek
