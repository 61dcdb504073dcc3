#pragma once
// TKeysAhead: the entries of an index leaf that follow a key seek's equal
// keys, copied out so that the next seeks, when they come in ascending
// order (a join driven in the order of its key), are answered without
// fetching the leaf again.
//
// The copy holds the first part of each key (the bytes a seek compares) and
// its record, and in front of them the key of the entry just before: every
// key of the index before the copy's first unread entry is not greater than
// that one. A sought key greater than it therefore has its first key not
// less inside the copy, if the copy reaches that far, and its equal keys
// there, if they end before the copy does. Anything else (a key not
// greater, equal keys that may run on past the copy) is left to the leaf.
//
// The copy describes the index as it was when it was made: its holder drops
// it whenever the index may have changed since (TFilter::TKeySeek ties it
// to the same index state as its leaf hint).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlek {

class TPage;

class TKeysAhead {
 public:
  // At most this many entries are copied at a time: a leaf's rest, for
  // seeks that mostly take one entry each.
  static constexpr uint32_t kMaxEntries = 64;

  enum class TAnswer : uint8_t {
    Found,     // the equal keys' records appended (none when no key equals)
    NotKnown,  // the copy cannot tell; nothing appended
  };

  // Copies the entries of leaf from entry on (entry >= 2: the entry before
  // it is the copy's floor), their first length bytes each.
  void Fill(const TPage& leaf, uint32_t entry, uint32_t length);
  void Clear() { count_ = 0; }
  bool Empty() const { return count_ == 0; }

  // Seeks key over length bytes (the length the copy was filled with). On
  // Found, next_entry is the leaf entry past the keys passed over.
  TAnswer Seek(const uint8_t* key, uint32_t length, std::vector<uint32_t>& records, uint32_t& next_entry);

 private:
  // A key part of at most 8 bytes as a number that orders as its bytes do
  // (a whole-number column's key part is 5): such parts are compared as
  // numbers, without a call per comparison.
  static constexpr uint32_t kMaxPackedLength = 8;
  static uint64_t Packed(const uint8_t* key, uint32_t length);
  // The order of the key part at position against key (<0, 0, >0).
  int Compare(uint32_t position, const uint8_t* key, uint64_t packed_key) const;

  // Position 0 is the floor, 1..count_ the copied entries; first_ is the
  // first not yet passed over, base_entry_ the leaf entry of position 1.
  // Parts of at most kMaxPackedLength bytes are held in packed_ alone.
  std::vector<uint8_t> keys_;
  std::vector<uint64_t> packed_;
  std::vector<int32_t> records_;
  uint32_t length_ = 0;
  uint32_t count_ = 0;
  uint32_t first_ = 1;
  uint32_t base_entry_ = 0;
};

}  // namespace vorlek
