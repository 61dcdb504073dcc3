// Full-text word splitting: the cutting rule of the full-text index, its
// default parameters and the two application hooks around it.
//
// A byte is a separator (it ends the current word), a word byte (it is
// appended), or neither: then it is dropped without ending the word, so
// "Don't" gives the one word "Dont".
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"

namespace vorlek {
namespace {

constexpr std::array<std::string_view, 22> kDefaultStopWords = {
    "A",  "AN", "AND",  "BE",  "FOR", "HOW",  "IN",   "IS",   "IT",    "OF",  "ON",
    "OR", "THAT", "THE", "THIS", "TO", "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};

// The operator characters that separate words besides the blanks 1..32.
constexpr std::string_view kDefaultSpaceOperators = "*+,-./:;<=>\\`";

constexpr char kWildcardChar = '*';

// The default stop words as an empty sorted list of the locale and the
// duplicates rule asked for ends up holding them. Every new table takes them,
// and sorting them under a locale costs more than copying them: each thread
// sorts them once per locale and rule.
const TLocaleStringList& SortedDefaultStopWords(TLocaleId locale_id, TDuplicates duplicates) {
  thread_local std::vector<TLocaleStringList> sorted_lists;
  for (const TLocaleStringList& list : sorted_lists)
    if (list.GetLocaleID() == locale_id && list.Duplicates() == duplicates) return list;
  TLocaleStringList list(locale_id);
  list.SetSorted(true);
  list.SetDuplicates(duplicates);
  list.SetCapacity(static_cast<int>(kDefaultStopWords.size()));
  for (std::string_view word : kDefaultStopWords) list.Add(word);
  sorted_lists.push_back(std::move(list));
  return sorted_lists.back();
}

}  // namespace

void TDataEngine::GetDefaultTextIndexParams(TLocaleStringList& stop_words, TCharSet& space_chars,
                                            TCharSet& include_chars) {
  if (stop_words.Sorted() && stop_words.Count() == 0) {
    // The same list the adds below would give, locale and rule included.
    stop_words = SortedDefaultStopWords(stop_words.GetLocaleID(), stop_words.Duplicates());
  } else {
    stop_words.SetCapacity(static_cast<int>(kDefaultStopWords.size()));
    for (std::string_view word : kDefaultStopWords) stop_words.Add(word);
  }

  space_chars.reset();
  for (int c = 1; c <= 32; ++c) space_chars.set(static_cast<size_t>(c));
  for (char c : kDefaultSpaceOperators) space_chars.set(static_cast<uint8_t>(c));

  include_chars.reset();
  for (int c = 'A'; c <= 'Z'; ++c) include_chars.set(static_cast<size_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) include_chars.set(static_cast<size_t>(c));
  for (int c = '0'; c <= '9'; ++c) include_chars.set(static_cast<size_t>(c));
  include_chars.set(static_cast<uint8_t>('_'));
  for (int c = 128; c <= 254; ++c) include_chars.set(static_cast<size_t>(c));
}

namespace {

// Cuts text into words and hands each to emit(word, position of its first
// byte); the word lives in a buffer of the cut length, reused for the next.
template <class TEmit>
void ForEachTextIndexWord(std::string_view text, const TCharSet& space_chars, const TCharSet& include_chars,
                          bool wildcard_mode, TEmit&& emit) {
  std::array<char, kMaxTextIndexWordLength> word;
  size_t size = 0;
  size_t word_start = 0;
  bool in_word = false;
  for (size_t position = 0; position < text.size(); ++position) {
    const char c = text[position];
    const uint8_t byte = static_cast<uint8_t>(c);
    const bool wildcard = wildcard_mode && c == kWildcardChar;
    if (space_chars.test(byte) && !wildcard) {
      if (in_word) emit(std::string_view(word.data(), size), word_start);
      in_word = false;
      size = 0;
    } else if (include_chars.test(byte) || wildcard) {
      if (!in_word) word_start = position;
      in_word = true;
      if (size < word.size()) word[size++] = c;
    }
  }
  if (in_word) emit(std::string_view(word.data(), size), word_start);
}

}  // namespace

void TDataEngine::BuildTextIndexWords(std::string_view table_name, std::string_view field_name,
                                      std::string_view text, TLocaleStringList& words,
                                      const TCharSet& space_chars, const TCharSet& include_chars, bool count_mode,
                                      bool wildcard_mode) {
  words.Clear();
  ForEachTextIndexWord(text, space_chars, include_chars, wildcard_mode, [&](std::string_view word, size_t start) {
    if (!DoTextIndexTokenFilter(table_name, field_name, word)) return;
    if (count_mode) {
      // The list decides which words are the same (under its locale).
      const int index = words.IndexOf(word);
      if (index >= 0) {
        words.SetObject(index, std::min<int64_t>(words.Objects(index) + 1, kMaxTextIndexWordCount));
      } else {
        words.AddObject(word, 1);
      }
    } else {
      words.AddObject(word, static_cast<int64_t>(start));
    }
  });
}

void TDataEngine::SplitTextIndexWords(std::string_view table_name, std::string_view field_name,
                                      std::string_view text, const TCharSet& space_chars,
                                      const TCharSet& include_chars, bool wildcard_mode, std::string& words,
                                      std::vector<uint32_t>& ends) {
  words.clear();
  ends.clear();
  ForEachTextIndexWord(text, space_chars, include_chars, wildcard_mode, [&](std::string_view word, size_t) {
    if (!DoTextIndexTokenFilter(table_name, field_name, word)) return;
    words.append(word);
    ends.push_back(static_cast<uint32_t>(words.size()));
  });
}

std::string_view TDataEngine::DoTextIndexFilter(std::string_view table_name, std::string_view field_name,
                                                std::string_view text, std::string& storage) {
  if (!on_text_index_filter_) return text;
  storage.assign(text);
  on_text_index_filter_(table_name, field_name, storage);
  return storage;
}

bool TDataEngine::DoTextIndexTokenFilter(std::string_view table_name, std::string_view field_name,
                                         std::string_view word) {
  if (!on_text_index_token_filter_) return true;
  bool include = true;
  try {
    on_text_index_token_filter_(table_name, field_name, word, include);
  } catch (...) {
    // A failing filter must not stop the indexing of a record: the word goes in.
    return true;
  }
  return include;
}

}  // namespace vorlek
