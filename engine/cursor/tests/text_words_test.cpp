// The words the full-text index takes from a text, under byte order and
// under collations (Persian in code page 1256, Latin with case and
// accents): the same words, spelled the same, with the same occurrences and
// the same key bytes as the rule the index has always applied (split to a
// string list, each word cut, upper-cased, looked up in the stop list, and
// words the locale takes as one merged by comparing them pairwise under
// the locale), which the reference below applies word by word. And a table
// under a collation loaded in one batch holds exactly those keys, in the
// order of its comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/transactions.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/text_key_batch.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/locale_string_list.h"

namespace vorlek::cursor_test {
namespace {

constexpr uint16_t kId = 1;
constexpr uint16_t kBody = 2;
constexpr TLocaleId kPersian = 0x0429;
constexpr TLocaleId kEnglish = 0x0409;
constexpr TLocaleId kGerman = 0x0407;

TTableDefinition WordTable(TLocaleId locale) {
  TTableDefinition definition;
  definition.locale_id = locale;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kBody, "Body", kFieldTypeString, 0, 250)};
  definition.text_index.key_field_count = 1;
  definition.text_index.key_field_numbers[0] = kBody;
  definition.index_page_size = 1024;
  return definition;
}

// Persian words (code page 1256: Arabic and Persian kaf, a zero-width
// non-joiner, a fatha), Latin words in several cases and with accents, the
// default stop words in other cases, words past the key's 61 bytes, and
// characters that split or vanish.
const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = {
      "\xDF\xCA\xC7\xC8", "\x98\xCA\xC7\xC8", "\xE3\xED\xD1", "\xC8\xC7\xC8\xC7", "\xC7\xED\xE4", "\x81\xD1",
      "\xE3\xED\x9D\xD1\xE6\xE3", "\xC8\xF3\xC7", "\xE4\xC7\xE3\xE5", "\xED\xDF", "alpha", "Alpha", "ALPHA",
      "resume", "R\xE9sum\xE9", "r\xE9sum\xE9", "RESUME", "The", "tHe", "and", "Don't", "co-op", "\xDC" "ber",
      "uber", "UBER", "stra\xDF" "e", "STRASSE", "M\xE4rz", "Maerz", std::string(70, 'w'), std::string(66, 'w') + "x",
      std::string(64, '\xE9'), std::string(63, '\xC8') + "\xC7", "word*", "ab*c", "123", "x", "_id", "tr\xE8s",
      "TRES"};
  return words;
}

std::string RandomText(std::mt19937& random) {
  static const std::array<std::string, 7> separators = {" ", ", ", "-", ". ", "\t", "/", " \xA1 "};
  std::string text;
  const int count = 1 + static_cast<int>(random() % 30);
  for (int i = 0; i < count; ++i)
    text += Vocabulary()[random() % Vocabulary().size()] + separators[random() % separators.size()];
  return text.substr(0, 249);
}

using TWords = std::vector<std::pair<std::string, uint32_t>>;

// The rule, one word at a time.
TWords ReferenceWords(TDataCursor& cursor, std::string_view text, bool search_mode) {
  const TLocaleId locale = cursor.CollationLocale();
  const TCharSet& space = cursor.GetSpaceChars();
  const TCharSet& include = cursor.GetIncludeChars();
  std::vector<std::string> split;
  std::string word;
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    const bool wildcard = search_mode && c == '*';
    if (space.test(byte) && !wildcard) {
      if (!word.empty()) split.push_back(word);
      word.clear();
    } else if (include.test(byte) || wildcard) {
      if (word.size() < kMaxTextIndexWordLength) word += c;
    }
  }
  if (!word.empty()) split.push_back(word);
  std::vector<std::string> candidates;
  for (std::string candidate : split) {
    if (candidate.size() > kTextKeyWordSize) candidate.resize(kTextKeyWordSize);
    UpperCaseLocale(locale, candidate);
    if (cursor.GetStopWords().IndexOf(candidate) >= 0) continue;
    candidates.push_back(candidate);
  }
  // Pairwise under the locale: a word equal to an earlier one adds to it.
  TWords words;
  for (const std::string& candidate : candidates) {
    auto same = std::find_if(words.begin(), words.end(), [&](const auto& earlier) {
      return CompareStringsLocale(locale, earlier.first, candidate, false) == 0;
    });
    if (same != words.end())
      ++same->second;
    else
      words.emplace_back(candidate, 1);
  }
  return words;
}

TWords CursorWords(TDataCursor& cursor, std::string_view text, bool search_mode) {
  std::vector<uint32_t> occurrences;
  const std::vector<std::string> words = cursor.TextIndexWords("Body", text, search_mode, &occurrences);
  TWords result;
  for (size_t i = 0; i < words.size(); ++i) result.emplace_back(words[i], occurrences[i]);
  return result;
}

std::array<uint8_t, kTextKeySize> KeyOf(std::string_view word, int32_t id) {
  std::array<uint8_t, kTextKeySize> key{};
  WriteTextKey(kBody, word, id, key.data());
  return key;
}

TEST(TextWordsTest, PersianAndLatinTextsGiveTheWordsAndKeysOfTheRule) {
  for (const TLocaleId locale : {TLocaleId{0}, kPersian, kEnglish, kGerman}) {
    SCOPED_TRACE("locale " + std::to_string(locale));
    TTestDatabase database;
    database.CreateTable("Words", WordTable(locale));
    auto cursor = database.Open("Words", true);
    for (const bool own_stop_words : {false, true}) {
      if (own_stop_words) {
        // Stop words the locale matches case- and accent-blind, and a
        // Persian one.
        TLocaleStringList stop(locale);
        stop.SetSorted(true);
        for (const char* stop_word : {"the", "tr\xE8s", "\xC7\xED\xE4", "uber"}) stop.Add(stop_word);
        cursor->SetTextIndexParams(stop, cursor->GetSpaceChars(), cursor->GetIncludeChars());
      }
      std::mt19937 random(locale + (own_stop_words ? 7u : 0u));
      for (int trial = 0; trial < 300; ++trial) {
        const std::string text = RandomText(random);
        for (const bool search_mode : {false, true}) {
          SCOPED_TRACE(text);
          const TWords expected = ReferenceWords(*cursor, text, search_mode);
          const TWords words = CursorWords(*cursor, text, search_mode);
          ASSERT_EQ(words, expected);
          for (size_t i = 0; i < words.size(); ++i)
            ASSERT_EQ(KeyOf(words[i].first, trial), KeyOf(expected[i].first, trial));
        }
      }
    }
  }
}

// Keys of index 31 in the order the tree walks them.
std::vector<std::array<uint8_t, kTextKeySize>> WalkKeys(TDataCursor& cursor) {
  std::vector<std::array<uint8_t, kTextKeySize>> keys;
  cursor.SwitchToIndex(kTextIndexNumber);
  TIndexTree tree(cursor.Table(), kTextIndexNumber, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
    return cursor.CompareKeys(a, b, length);
  });
  TIndexPosition position;
  std::array<uint8_t, kTextKeySize> lowest{};
  if (tree.PositionOnKey(lowest.data(), 0, true, position) != TKeyPositioning::None) {
    do {
      std::array<uint8_t, kTextKeySize> key{};
      int32_t record = 0;
      EXPECT_TRUE(tree.ReadEntry(position, key.data(), &record));
      keys.push_back(key);
    } while (tree.NextKey(position) == TIndexStep::Moved);
  }
  return keys;
}

// Appended in one transaction, the keys go in as one sorted batch: under
// each collation the index holds the key of every word of every record, in
// strictly ascending order of the index's comparison.
TEST(TextWordsTest, ABatchUnderACollationLoadsTheKeysInTheIndexOrder) {
  for (const TLocaleId locale : {TLocaleId{0}, kPersian, kEnglish}) {
    SCOPED_TRACE("locale " + std::to_string(locale));
    TTestDatabase database;
    database.CreateTable("Words", WordTable(locale));
    auto cursor = database.Open("Words");
    std::mt19937 random(locale + 3u);
    std::set<std::array<uint8_t, kTextKeySize>> expected;
    StartTransaction(database.Directory(), {});
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    for (int32_t id = 1; id <= 400; ++id) {
      const std::string text = RandomText(random);
      cursor->InitRecord(record.data());
      cursor->PutField(kId, record.data(), false, false, &id);
      cursor->PutField(kBody, record.data(), false, false, text.c_str());
      cursor->AppendRecord(record.data());
    }
    CommitTransaction(database.Directory(), true, true);
    cursor->SwitchToIndex(kNaturalOrder);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == kReadOK) {
      bool is_null = false;
      std::array<char, 251> body{};
      cursor->GetField(kBody, record.data(), is_null, body.data());
      for (const auto& [word, count] : ReferenceWords(*cursor, body.data(), false))
        expected.insert(KeyOf(word, GetRecordID(record.data())));
    }
    cursor->SwitchToIndex(kTextIndexNumber);
    const auto keys = WalkKeys(*cursor);
    for (size_t i = 1; i < keys.size(); ++i)
      ASSERT_LT(cursor->CompareKeys(keys[i - 1].data(), keys[i].data(), kTextKeySize), 0) << i;
    EXPECT_EQ(std::set(keys.begin(), keys.end()), expected);
  }
}

}  // namespace
}  // namespace vorlek::cursor_test
