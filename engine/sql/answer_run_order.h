#pragma once
// The rows of an ordered answer sorted in memory before they are stored.
// Stored in the order of the answer's index, its records lie in the order
// they are read back through that index, and the index takes its keys
// already sorted. Rows whose keys tie keep the order in which they came, as
// the RecordID that ends every key of the answer's index orders them when
// the rows are stored as they come: the answer reads the same either way.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorlek {

class TDataCursor;

class TAnswerRunOrder {
 public:
  // Sorts count record images of cursor's record size, back to back in
  // records, by cursor's current index (the rows' RecordIDs are not given
  // yet, so keys that tie on the index's fields tie whole), and gives where
  // the sorted images lie: records itself when they came in order, else
  // this object's own room, valid until the next Sort. The room it takes is
  // kept for the next run.
  uint8_t* Sort(TDataCursor& cursor, uint8_t* records, size_t count);
  // The key the last Sort built for the image now at place i of its sorted
  // order, as TDataCursor::BuildKey made it before the row had its RecordID
  // (for TCursorEditing::AppendRecords to finish and load); nullptr when
  // that Sort built none (fewer than two rows, an index without keys).
  // Valid until the next Sort.
  uint8_t* SortedKey(size_t i) const { return i < keyed_count_ ? sorted_keys_ + i * keyed_size_ : nullptr; }
  // The room kept for the next run, in bytes.
  size_t HeldBytes() const {
    return key_room_ + entry_room_ * sizeof(TEntry) + sorted_room_ + sorted_key_room_size_;
  }

 private:
  struct TEntry {
    uint64_t prefix;  // TDataCursor::KeyOrderPrefix of the row's key
    uint32_t row;     // the row's place in the run
  };
  // Room left uninitialised: every byte used is written first, and fresh
  // memory zeroed for nothing costs as much as the sort.
  std::unique_ptr<uint8_t[]> keys_;
  size_t key_room_ = 0;
  std::unique_ptr<TEntry[]> entries_;
  size_t entry_room_ = 0;
  // The images in their sorted order.
  std::unique_ptr<uint8_t[]> sorted_;
  size_t sorted_room_ = 0;
  // The keys in the sorted order, read in that order by the index load
  // that follows.
  std::unique_ptr<uint8_t[]> sorted_key_room_;
  size_t sorted_key_room_size_ = 0;
  // The keys of the last Sort in its sorted order (keys_ itself when the
  // rows came in order), their count and size (0: none built).
  uint8_t* sorted_keys_ = nullptr;
  size_t keyed_count_ = 0;
  size_t keyed_size_ = 0;
};

}  // namespace vorlek
