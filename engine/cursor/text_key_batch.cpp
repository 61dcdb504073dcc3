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

void TTextKeyBatch::Add(uint16_t field_number, std::string_view word, int32_t record_id, int32_t record_number) {
  auto found = word_numbers_.find(word);
  if (found == word_numbers_.end()) {
    found = word_numbers_.emplace(std::string(word), static_cast<uint32_t>(words_.size())).first;
    words_.push_back(&found->first);
  }
  entries_.push_back({found->second, record_id, record_number, field_number});
}

void TTextKeyBatch::SortFor(TIndexTree& tree) {
  // Rank of each word under the tree's comparison; words it takes as equal
  // share a rank. The images differ only in their word bytes.
  std::vector<uint32_t> rank(words_.size(), 0);
  {
    std::vector<uint8_t> images(words_.size() * size_t{kTextKeySize});
    for (size_t w = 0; w < words_.size(); ++w) WriteTextKey(0, *words_[w], 0, images.data() + w * kTextKeySize);
    std::vector<uint32_t> order(words_.size());
    for (size_t w = 0; w < order.size(); ++w) order[w] = static_cast<uint32_t>(w);
    auto image = [&](uint32_t w) { return images.data() + size_t{w} * kTextKeySize; };
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return tree.CompareKeys(image(a), image(b), kTextKeySize) < 0; });
    uint32_t current = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i > 0 && tree.CompareKeys(image(order[i - 1]), image(order[i]), kTextKeySize) != 0) ++current;
      rank[order[i]] = current;
    }
  }
  // The field number and the RecordID compare raw: the field big-endian
  // unsigned, the RecordID with its top bit flipped, that is as a signed
  // number. Stable, so that of equal keys the first added comes first.
  auto order_of = [&](const TEntry& entry) { return std::tuple(entry.field, rank[entry.word], entry.record_id); };
  std::stable_sort(entries_.begin(), entries_.end(),
                   [&](const TEntry& a, const TEntry& b) { return order_of(a) < order_of(b); });
  if (skip_existing_) {
    const auto last = std::unique(entries_.begin(), entries_.end(), [&](const TEntry& a, const TEntry& b) {
      return order_of(a) == order_of(b);
    });
    entries_.erase(last, entries_.end());
  }
}

void TTextKeyBatch::Clear() {
  entries_.clear();
  words_.clear();
  word_numbers_.clear();
}

const uint8_t* TTextKeyBatch::KeyOf(size_t i, uint8_t* key) const {
  const TEntry& entry = entries_[i];
  WriteTextKey(entry.field, *words_[entry.word], entry.record_id, key);
  return key;
}

size_t TTextKeyBatch::LoadInto(TIndexTree& tree) {
  if (entries_.empty()) return 0;
  SortFor(tree);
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
    tree.LoadSortedKeys(entries_.size(), key_at, [&](size_t i) { return entries_[i].record_number; });
    inserted = entries_.size();
  }
  Clear();
  return inserted;
}

bool TTextKeyBatch::DeleteFrom(TIndexTree& tree) {
  if (entries_.empty()) return false;
  SortFor(tree);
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
