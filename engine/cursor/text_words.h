#pragma once
// The words one text gives the full-text index: cut to the key's 61 bytes,
// upper-cased with the table's locale, stop words left out, and each word
// the locale takes as one listed once, as its first occurrence spells it, in
// the order of first occurrence, with the occurrences of all its spellings.
//
// A text is split tens of thousands of times in a rebuild or a long
// transaction, so the list keeps its buffers from text to text (no
// allocation per word once they have grown), finds equal spellings by
// hashing their bytes, and compares words under the locale through their
// collation keys (one key per distinct spelling instead of a collator call
// per comparison). The stop words' keys are made once and kept while the
// stop list stays the same.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/lib/locale_services.h"
#include "engine/lib/locale_string_list.h"

namespace vorlek {

class TTextWords {
 public:
  // The words as split, concatenated; Build reads word i from
  // SplitWords()[SplitEnds()[i - 1] .. SplitEnds()[i]).
  std::string& SplitWords() { return split_words_; }
  std::vector<uint32_t>& SplitEnds() { return split_ends_; }

  // Makes the list from the split words. locale: the table's collation
  // (case mapping, and which spellings are one word); the stop words compare
  // under their own list's locale, as the list's look-up does.
  void Build(TLocaleId locale, const TLocaleStringList& stop_words);

  size_t Count() const { return kept_.size(); }
  std::string_view Word(size_t i) const {
    return std::string_view(words_).substr(spellings_[kept_[i]].offset, spellings_[kept_[i]].size);
  }
  uint32_t Occurrences(size_t i) const { return totals_[i]; }

 private:
  struct TSpelling {
    uint32_t offset;  // into words_
    uint32_t size;
    uint32_t count;   // occurrences of these bytes
  };

  // Keeps stop_keys_ for this stop list.
  void PrepareStopKeys(const TLocaleStringList& stop_words);
  bool IsStopWord(std::string_view word);
  // Index of the entry equal to the text under equal (-1 when none: then
  // the slot it would take is in slot), in an open-addressing table of
  // entry numbers + 1 over hash.
  template <class TEqual>
  static int64_t Probe(const std::vector<uint32_t>& table, size_t hash, TEqual&& equal, size_t& slot);
  static void ResetTable(std::vector<uint32_t>& table, size_t entries);

  struct TKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::string split_words_;
  std::vector<uint32_t> split_ends_;
  // Each distinct upper-cased spelling once, in order of first occurrence.
  std::string words_;
  std::vector<TSpelling> spellings_;
  std::vector<uint32_t> spelling_table_;
  // The collation key of each word kept (keys_ up to key_ends_[i]), and
  // the table that finds a word by its key.
  std::string keys_;
  std::vector<uint32_t> key_ends_;
  std::vector<uint32_t> word_table_;
  std::string key_;
  // The result: the spelling of each word (its first one) and its total.
  std::vector<uint32_t> kept_;
  std::vector<uint32_t> totals_;
  // The stop list the keys were made for.
  bool stop_keys_ready_ = false;
  TLocaleId stop_locale_ = 0;
  std::vector<std::string> stop_texts_;
  std::unordered_set<std::string, TKeyHash, std::equal_to<>> stop_keys_;
};

}  // namespace vorlek
