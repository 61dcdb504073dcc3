#pragma once
// The entries of the leaf a key-order scan stands on, copied aside.
//
// A step in index order moves to the next (prior) entry of the leaf it
// stands on. Through the tree that costs, for every record read, a tree
// object made afresh and the leaf asked of the index cache (a directory
// probe, a pin and its release). A scan that stays on one leaf takes the
// entries from this copy instead: the key and record number of each entry,
// in order, as the page held them when it was copied.
//
// The copy is good only while nothing could have changed the leaf. Its stamp
// is read when it is made and when a step asks: the table and index it was
// made for, the table's version (table_version.h: any edit by anyone, any
// rollback) and, finer, the index file's content epoch: the copy is of page
// bytes, and a drop of the page buffers that changes nothing of the table (a
// cache shrink) moves only the epoch. Anything moved, the copy answers
// nothing and the step goes through the tree.
//
// A leaf is copied on the second step that lands on it: a look-up followed
// by a single step never pays for a copy it does not use.
#include <cstdint>
#include <vector>

#include "engine/core/table_version.h"

namespace vorlek {

class TDataTable;
class TPage;
struct TIndexPosition;

class TLeafCopy {
 public:
  // What the copy depends on.
  struct TStamp {
    const TDataTable* table = nullptr;
    uint8_t index = 0;
    uint64_t index_epoch = 0;
    TTableVersion version;
    bool operator==(const TStamp&) const = default;
  };
  static TStamp StampOf(const TDataTable& table, uint8_t index);

  // A step through the tree landed on position: the second one in a row on
  // the same leaf copies page (that leaf, as the step just read it).
  // Returns whether the leaf is worth copying now.
  bool NoteTreeStep(int32_t page);
  // Copies the leaf's entries; page is the leaf of that number.
  void Fill(const TPage& page, int32_t page_number, const TStamp& stamp);

  // One entry on from position (forward) or back, taken from the copy:
  // position gets the new entry (its sequence number one on or back when
  // counts is set, else 0) and key its key (key_size bytes). False, nothing
  // changed, when the copy does not hold the leaf of position under stamp,
  // or the step leaves the leaf.
  bool Step(bool forward, const TStamp& stamp, TIndexPosition& position, uint8_t* key) const;

  // Holds nothing (a close, another table).
  void Clear();

 private:
  void DropEntries();

  int32_t page_ = 0;
  uint16_t key_size_ = 0;
  bool counts_ = false;
  TStamp stamp_;
  std::vector<uint8_t> keys_;
  std::vector<int32_t> records_;
  // The leaf the last tree step landed on, and how many did in a row.
  int32_t stepped_page_ = 0;
  uint32_t steps_on_page_ = 0;
};

}  // namespace vorlek
