#include "engine/cursor/text_key_batch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "engine/cursor/index_tree.h"
#include "engine/lib/key_encoding.h"

namespace vorlek {

void WriteTextKey(uint16_t field_number, std::string_view word, int32_t record_id, uint8_t* key) {
  std::memset(key, 0, kTextKeySize);
  key[kTextKeyPresentOffset] = 1;
  WordToIndexKey(field_number, key + kTextKeyFieldOffset);
  std::memcpy(key + kTextKeyWordOffset, word.data(), std::min<size_t>(word.size(), kTextKeyWordSize));
  IntegerToIndexKey(record_id, key + kTextKeyRecordIDOffset);
}

void TTextKeyBatch::GrowWordTable() {
  word_table_.assign(std::max<size_t>(word_table_.size() * 2, 1024), 0);
  const size_t mask = word_table_.size() - 1;
  for (size_t w = 0; w < word_hashes_.size(); ++w) {
    size_t slot = word_hashes_[w] & mask;
    while (word_table_[slot] != 0) slot = (slot + 1) & mask;
    word_table_[slot] = static_cast<uint32_t>(w) + 1;
  }
}

void TTextKeyBatch::Add(uint16_t field_number, std::string_view word, int32_t record_id, int32_t record_number) {
  if ((word_hashes_.size() + 1) * 2 > word_table_.size()) GrowWordTable();
  const size_t hash = std::hash<std::string_view>{}(word);
  const size_t mask = word_table_.size() - 1;
  size_t slot = hash & mask;
  uint32_t number = 0;
  for (;; slot = (slot + 1) & mask) {
    const uint32_t entry = word_table_[slot];
    if (entry == 0) {
      number = static_cast<uint32_t>(word_hashes_.size());
      word_bytes_.append(word);
      word_ends_.push_back(static_cast<uint32_t>(word_bytes_.size()));
      word_hashes_.push_back(hash);
      word_table_[slot] = number + 1;
      break;
    }
    if (word_hashes_[entry - 1] == hash && Word(entry - 1) == word) {
      number = entry - 1;
      break;
    }
  }
  if (added_ == blocks_.size() * kEntriesPerBlock)
    blocks_.push_back(std::make_unique_for_overwrite<TEntry[]>(kEntriesPerBlock));
  blocks_[added_ / kEntriesPerBlock][added_ % kEntriesPerBlock] = {number, record_id, record_number, field_number};
  ++added_;
}

bool TTextKeyBatch::Sort() {
  // Rank of each word under the tree's comparison of words (the locale's,
  // over the key's 61 bytes up to a zero byte): words with equal collation
  // keys share a rank. Byte order's key is the word itself.
  const auto word_count = static_cast<uint32_t>(word_ends_.size());
  std::vector<uint32_t> rank(word_count, 0);
  uint32_t rank_count = 0;
  {
    std::string arena;
    std::vector<uint32_t> ends;
    std::string key;
    auto cut = [](std::string_view word) {
      word = word.substr(0, kTextKeyWordSize);
      return word.substr(0, std::min(word.size(), word.find('\0')));
    };
    if (locale_ != kAnsiStandardLocaleId) {
      ends.reserve(word_count);
      for (uint32_t w = 0; w < word_count; ++w) {
        CollationKey(locale_, cut(Word(w)), false, key);
        arena.append(key);
        ends.push_back(static_cast<uint32_t>(arena.size()));
      }
    }
    auto key_of = [&](uint32_t w) -> std::string_view {
      if (locale_ == kAnsiStandardLocaleId) return cut(Word(w));
      const uint32_t begin = w == 0 ? 0 : ends[w - 1];
      return std::string_view(arena).substr(begin, ends[w] - begin);
    };
    std::vector<uint32_t> order(word_count);
    for (size_t w = 0; w < order.size(); ++w) order[w] = static_cast<uint32_t>(w);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key_of(a) < key_of(b); });
    for (size_t i = 0; i < order.size(); ++i) {
      if (i > 0 && key_of(order[i - 1]) != key_of(order[i])) ++rank_count;
      rank[order[i]] = rank_count;
    }
    if (!order.empty()) ++rank_count;
  }
  // The field number and the RecordID compare raw: the field big-endian
  // unsigned, the RecordID with its top bit flipped, that is as a signed
  // number. Sorted stably by RecordID, then by rank, then by field (each a
  // stable counting pass), the entries end in (field, rank, RecordID) order
  // with equal keys in the order they were added.
  // Records are mostly added in RecordID order: the entries are gathered
  // apart and sorted only when they are not.
  auto added_at = [&](size_t i) -> const TEntry& { return blocks_[i / kEntriesPerBlock][i % kEntriesPerBlock]; };
  bool in_order = true;
  for (size_t i = 1; i < added_ && in_order; ++i) in_order = added_at(i - 1).record_id <= added_at(i).record_id;
  std::vector<TEntry> gathered;
  if (!in_order) {
    gathered.reserve(added_);
    for (size_t i = 0; i < added_; ++i) gathered.push_back(added_at(i));
    std::stable_sort(gathered.begin(), gathered.end(),
                     [](const TEntry& a, const TEntry& b) { return a.record_id < b.record_id; });
  }
  auto counting_pass = [](size_t count, const auto& source_at, size_t buckets, const auto& bucket_of,
                          std::vector<TEntry>& target) {
    std::vector<size_t> starts(buckets + 1, 0);
    for (size_t i = 0; i < count; ++i) ++starts[bucket_of(source_at(i)) + 1];
    for (size_t b = 1; b <= buckets; ++b) starts[b] += starts[b - 1];
    target.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const TEntry& entry = source_at(i);
      target[starts[bucket_of(entry)]++] = entry;
    }
  };
  counting_pass(
      added_, [&](size_t i) -> const TEntry& { return in_order ? added_at(i) : gathered[i]; }, rank_count,
      [&](const TEntry& entry) { return rank[entry.word]; }, entries_);
  blocks_.clear();
  added_ = 0;
  gathered = {};
  std::vector<uint16_t> fields;
  for (const TEntry& entry : entries_)
    if (std::find(fields.begin(), fields.end(), entry.field) == fields.end()) fields.push_back(entry.field);
  if (fields.size() > 1) {
    std::sort(fields.begin(), fields.end());
    std::vector<uint32_t> field_bucket(size_t{UINT16_MAX} + 1, 0);
    for (size_t f = 0; f < fields.size(); ++f) field_bucket[fields[f]] = static_cast<uint32_t>(f);
    std::vector<TEntry> by_field;
    counting_pass(
        entries_.size(), [&](size_t i) -> const TEntry& { return entries_[i]; }, fields.size(),
        [&](const TEntry& entry) { return field_bucket[entry.field]; }, by_field);
    entries_.swap(by_field);
  }
  auto same_key = [&](const TEntry& a, const TEntry& b) {
    return a.field == b.field && rank[a.word] == rank[b.word] && a.record_id == b.record_id;
  };
  if (skip_existing_) {
    entries_.erase(std::unique(entries_.begin(), entries_.end(), same_key), entries_.end());
    return false;
  }
  return std::adjacent_find(entries_.begin(), entries_.end(), same_key) != entries_.end();
}

void TTextKeyBatch::Clear() {
  blocks_.clear();
  added_ = 0;
  entries_.clear();
  word_bytes_.clear();
  word_ends_.clear();
  word_hashes_.clear();
  word_table_.clear();
}

const uint8_t* TTextKeyBatch::KeyOf(size_t i, uint8_t* key) const {
  const TEntry& entry = entries_[i];
  WriteTextKey(entry.field, Word(entry.word), entry.record_id, key);
  return key;
}

size_t TTextKeyBatch::LoadInto(TIndexTree& tree) {
  if (added_ == 0) return 0;
  const bool equal_keys = Sort();
  // The load holds at most two keys at once (it checks each pair in order
  // before it builds anything); a ring of four leaves room to spare.
  std::array<std::array<uint8_t, kTextKeySize>, 4> ring{};
  auto key_at = [&](size_t i) { return KeyOf(i, ring[i % ring.size()].data()); };
  size_t inserted = 0;
  if (skip_existing_ && tree.RootPage() != 0) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const uint8_t* key = key_at(i);
      if (tree.KeyExists(key)) continue;
      tree.InsertKey(key, entries_[i].record_number);
      ++inserted;
    }
  } else {
    // The ranks ordered the keys; a batch with two equal keys leaves the
    // load to compare (and refuse) them.
    tree.LoadSortedKeys(
        entries_.size(), key_at, [&](size_t i) { return entries_[i].record_number; }, !equal_keys);
    inserted = entries_.size();
  }
  Clear();
  return inserted;
}

bool TTextKeyBatch::DeleteFrom(TIndexTree& tree) {
  if (added_ == 0) return false;
  Sort();
  bool deleted = false;
  std::array<uint8_t, kTextKeySize> key{};
  for (size_t i = 0; i < entries_.size(); ++i) {
    KeyOf(i, key.data());
    if (!tree.KeyExists(key.data())) continue;
    tree.DeleteKey(key.data());
    deleted = true;
  }
  Clear();
  return deleted;
}

}  // namespace vorlek
