#pragma once
// The keys of the full-text index (index 31) and TTextKeyBatch, which
// collects them to put them into the index all at once, in the index's key
// order: sorted keys land on neighbouring leaves, and an empty index is
// built leaf by leaf, where keys inserted one by one in text order would
// each reach a page of their own.
//
// Full-text key (68 bytes; bytes 0..2 compare raw, 3..63 by the table's
// locale, 64..67 raw):
//
//   offset  size  content
//   0       1     1 (value present)
//   1       2     field number of the column, big-endian
//   3       61    the word upper-cased with the table's locale, zero-padded;
//                 a longer word keeps its first 61 bytes
//   64      4     RecordID, big-endian with the top bit flipped
//
// The entry's value is the record's physical number. One column of one
// record gives each distinct word once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib/locale_services.h"

namespace vorlek {

class TIndexTree;

inline constexpr uint32_t kTextKeySize = 68;
inline constexpr uint32_t kTextKeyPresentOffset = 0;
inline constexpr uint32_t kTextKeyFieldOffset = 1;
inline constexpr uint32_t kTextKeyWordOffset = 3;
inline constexpr uint32_t kTextKeyWordSize = 61;
inline constexpr uint32_t kTextKeyRecordIDOffset = 64;

// Writes the key of one word of a column (the word already upper-cased) to
// key (kTextKeySize bytes).
void WriteTextKey(uint16_t field_number, std::string_view word, int32_t record_id, uint8_t* key);

class TTextKeyBatch {
 public:
  // skip_existing: a key equal to one in the index, or to one added to the
  // batch before it, is left out (the first one stays); otherwise an equal
  // pair is the index's key violation when loaded.
  // locale: the table's collation, by which the tree compares the words.
  TTextKeyBatch(bool skip_existing, TLocaleId locale) : skip_existing_(skip_existing), locale_(locale) {}

  bool SkipExisting() const { return skip_existing_; }
  size_t Size() const { return added_; }
  bool Empty() const { return added_ == 0; }

  // The key of word (upper-cased, at most kTextKeyWordSize bytes) of the
  // column of the record with the RecordID, pointing at record_number.
  void Add(uint16_t field_number, std::string_view word, int32_t record_id, int32_t record_number);
  // Puts every key into the tree (index 31) in its key order and empties
  // the batch. The words are ranked once by their collation keys (the
  // tree's comparison of the words, made once per word); the keys are then
  // ordered by field, rank and RecordID, which are the raw parts of the
  // key, by counting, so that sorting never compares words again. -> the
  // keys inserted.
  size_t LoadInto(TIndexTree& tree);
  // Deletes from the tree each key of the batch that it holds, in key
  // order, and empties the batch. -> whether any key was deleted.
  bool DeleteFrom(TIndexTree& tree);
  void Clear();

 private:
  struct TEntry {
    uint32_t word;  // the word's number
    int32_t record_id;
    int32_t record_number;
    uint16_t field;
  };

  // Entries in the tree's key order; equal keys after the first dropped
  // under skip_existing. -> whether two entries are one key (kept when not
  // skip_existing: the load refuses them).
  bool Sort();
  // The key of entry i, written to key (kTextKeySize bytes).
  const uint8_t* KeyOf(size_t i, uint8_t* key) const;

  std::string_view Word(uint32_t w) const {
    const uint32_t begin = w == 0 ? 0 : word_ends_[w - 1];
    return std::string_view(word_bytes_).substr(begin, word_ends_[w] - begin);
  }
  // Doubles the table of word numbers and puts every word in again.
  void GrowWordTable();

  bool skip_existing_;
  TLocaleId locale_;
  // Each distinct word once, its bytes one after the other (word w ends at
  // word_ends_[w]); entries name it by number. The words are found by
  // their hash in an open-addressing table of word numbers + 1, so that a
  // word met again costs no allocation and no node to chase.
  std::string word_bytes_;
  std::vector<uint32_t> word_ends_;
  std::vector<size_t> word_hashes_;
  std::vector<uint32_t> word_table_;
  // The entries as added, in blocks: a batch of millions of keys grows
  // without moving what it holds. Sort leaves them ordered in entries_.
  static constexpr size_t kEntriesPerBlock = size_t{1} << 16;
  std::vector<std::unique_ptr<TEntry[]>> blocks_;
  size_t added_ = 0;
  std::vector<TEntry> entries_;
};

}  // namespace vorlek
