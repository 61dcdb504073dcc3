/*
 * Build turns the split words in split_words_ and split_ends_ into the word list. Each word is
 * cut, upper-cased in place into words_, and matched by hash against the distinct spellings so
 * far. Each spelling that is not a stop word is then grouped with equal ones by its collation key,
 * unless byte order already settles equality. Probe and ResetTable serve both hash tables,
 * spelling_table_ and word_table_. PrepareStopKeys has to run before IsStopWord, and Build calls
 * it first.
 */
#include "engine/cursor/text_words.h"

#include <algorithm>
#include <cstring>

#include "engine/cursor/text_key_batch.h"

namespace vorlek {

// The size is a power of two, so Probe can mask the hash. It is at least twice the entry count, so
// a free slot always ends a probe. For example, 20 entries give 64 slots and 3 give 16.
void TTextWords::ResetTable(std::vector<uint32_t>& table, size_t entries) {
  size_t size = 16;
  while (size < entries * 2) size *= 2;
  table.assign(size, 0);
}

template <class TEqual>
int64_t TTextWords::Probe(const std::vector<uint32_t>& table, size_t hash, TEqual&& equal, size_t& slot) {
  const size_t mask = table.size() - 1;
  // Linear probing. Entries are stored as number + 1, so 0 marks a free slot. On a miss, slot is
  // left at the free slot where the caller inserts.
  for (slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = table[slot];
    if (entry == 0) return -1;
    if (equal(entry - 1)) return entry - 1;
  }
}

void TTextWords::PrepareStopKeys(const TLocaleStringList& stop_words) {
  bool same = stop_keys_ready_ && stop_locale_ == stop_words.GetLocaleID() &&
              stop_texts_.size() == static_cast<size_t>(stop_words.Count());
  for (size_t i = 0; same && i < stop_texts_.size(); ++i)
    same = stop_texts_[i] == stop_words.Strings(static_cast<int>(i));
  if (same) return;
  // Cleared before the keys are made: if making them stops part way, the next call builds them
  // again instead of taking a half-filled set as ready.
  stop_keys_ready_ = false;
  stop_locale_ = stop_words.GetLocaleID();
  stop_texts_.clear();
  stop_keys_.clear();
  for (int i = 0; i < stop_words.Count(); ++i) {
    stop_texts_.push_back(stop_words.Strings(i));
    // Keys are made with the same flag as in IsStopWord, so a word and a list entry match exactly
    // when their keys are equal bytes. key_ is a reused buffer.
    CollationKey(stop_locale_, stop_texts_.back(), true, key_);
    stop_keys_.insert(key_);
  }
  stop_keys_ready_ = true;
}

bool TTextWords::IsStopWord(std::string_view word) {
  if (stop_keys_.empty()) return false;
  // The list compares case-blind under its locale: equal keys are its
  // equal entries.
  CollationKey(stop_locale_, word, true, key_);
  return stop_keys_.find(std::string_view(key_)) != stop_keys_.end();
}

void TTextWords::Build(TLocaleId locale, const TLocaleStringList& stop_words) {
  PrepareStopKeys(stop_words);
  words_.clear();
  spellings_.clear();
  kept_.clear();
  totals_.clear();
  // Every split word could be a distinct spelling, so the table is sized by the split count.
  ResetTable(spelling_table_, split_ends_.size());
  // Each distinct spelling once, cut and upper-cased, with its occurrences.
  bool any_zero = false;
  uint32_t begin = 0;
  for (const uint32_t end : split_ends_) {
    // A word longer than the key's word field keeps only its first kTextKeyWordSize bytes, as the
    // key will. For example, a 70-byte word keeps 61.
    const uint32_t size = std::min<uint32_t>(end - begin, kTextKeyWordSize);
    const auto offset = static_cast<uint32_t>(words_.size());
    words_.append(split_words_, begin, size);
    begin = end;
    UpperCaseLocale(locale, words_.data() + offset, size);
    const std::string_view word(words_.data() + offset, size);
    size_t slot = 0;
    const int64_t found = Probe(
        spelling_table_, std::hash<std::string_view>{}(word),
        [&](uint32_t s) {
          return spellings_[s].size == size &&
                 std::memcmp(words_.data() + spellings_[s].offset, word.data(), size) == 0;
        },
        slot);
    if (found >= 0) {
      ++spellings_[static_cast<size_t>(found)].count;
      // A spelling already seen only adds to its count, and its copy is taken back off words_ so
      // repeats cost no bytes.
      words_.resize(offset);
      continue;
    }
    spelling_table_[slot] = static_cast<uint32_t>(spellings_.size()) + 1;
    spellings_.push_back({offset, size, 1});
    any_zero = any_zero || std::memchr(word.data(), 0, size) != nullptr;
  }
  // Byte order takes two spellings as one word only when a zero byte ends
  // one of them early; otherwise each spelling is a word of its own.
  const bool group = locale != kAnsiStandardLocaleId || any_zero;
  if (group) {
    keys_.clear();
    key_ends_.clear();
    ResetTable(word_table_, spellings_.size());
  }
  for (size_t s = 0; s < spellings_.size(); ++s) {
    const TSpelling& spelling = spellings_[s];
    const std::string_view word(words_.data() + spelling.offset, spelling.size);
    // Stop words are dropped before grouping, so they neither start a word nor add to another
    // word's total.
    if (IsStopWord(word)) continue;
    if (group) {
      // Spellings the locale takes as equal are one word, which the first
      // of them spells.
      const auto key_begin = static_cast<uint32_t>(keys_.size());
      CollationKey(locale, word, false, key_);
      keys_.append(key_);
      size_t slot = 0;
      const int64_t found = Probe(
          word_table_, std::hash<std::string_view>{}(key_),
          [&](uint32_t w) {
            const uint32_t start = w == 0 ? 0 : key_ends_[w - 1];
            return std::string_view(keys_).substr(start, key_ends_[w] - start) == std::string_view(key_);
          },
          slot);
      if (found >= 0) {
        totals_[static_cast<size_t>(found)] += spelling.count;
        keys_.resize(key_begin);
        continue;
      }
      // word_table_ numbers words by their index in kept_. key_ends_ is pushed at the same time,
      // so word w's key, its spelling and its total share index w. For example, spellings A, B
      // (equal to A under the locale) and C give kept_ {0, 2} and totals_ {countA+countB, countC}.
      word_table_[slot] = static_cast<uint32_t>(kept_.size()) + 1;
      key_ends_.push_back(static_cast<uint32_t>(keys_.size()));
    }
    kept_.push_back(static_cast<uint32_t>(s));
    totals_.push_back(spelling.count);
  }
}

}  // namespace vorlek
