/*
 * Tests how TDataEngine splits a field's text into words for a text index, and the two hooks that
 * may change the text or drop words. BuildTextIndexWords cuts the text at bytes of the space set,
 * keeps only bytes of the include set, and stores each word either with its byte position, when
 * indexing, or with its count in a sorted list, when counting. The fixture takes both sets from
 * GetDefaultTextIndexParams, so every case runs on the engine's defaults. Each hook is installed
 * as a function together with a data pointer that is handed back on every call.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lib/locale_string_list.h"

namespace vorlek {
namespace {

using Words = std::vector<std::pair<std::string, int64_t>>;

Words Entries(const TLocaleStringList& list) {
  Words words;
  // Each word comes with its object value: its byte position when indexing, its count when
  // counting.
  for (int i = 0; i < list.Count(); ++i) words.emplace_back(list.Strings(i), list.Objects(i));
  return words;
}

class TextIndexWords : public ::testing::Test {
 protected:
  void SetUp() override {
    TLocaleStringList stop_words;
    // The stop words are thrown away; only the separator and include sets serve the tests.
    engine_.GetDefaultTextIndexParams(stop_words, space_, include_);
  }

  // Indexing: an unsorted list keeps the words in text order.
  Words Index(std::string_view text, bool wildcard_mode = false) {
    TLocaleStringList list;
    // "T" and "F" are the table and field names passed on to the token filter; false selects
    // indexing.
    engine_.BuildTextIndexWords("T", "F", text, list, space_, include_, false, wildcard_mode);
    return Entries(list);
  }

  // Counting: a sorted list without duplicates, compared under locale 0.
  Words Count(std::string_view text, bool wildcard_mode = false) {
    TLocaleStringList list;
    // The list is sorted before the build, so its own comparison decides which words are the same.
    list.SetSorted(true);
    engine_.BuildTextIndexWords("T", "F", text, list, space_, include_, true, wildcard_mode);
    return Entries(list);
  }

  TDataEngine engine_;
  TCharSet space_;
  TCharSet include_;
};

TEST_F(TextIndexWords, DefaultParameters) {
  TLocaleStringList stop_words;
  TCharSet space;
  TCharSet include;
  engine_.GetDefaultTextIndexParams(stop_words, space, include);
  // The 22 default stop words come in sorted order, all upper case.
  ASSERT_EQ(stop_words.Count(), 22);
  EXPECT_EQ(stop_words.Strings(0), "A");
  EXPECT_EQ(stop_words.Strings(13), "THE");
  EXPECT_EQ(stop_words.Strings(21), "WILL");

  for (int c = 0; c < 256; ++c) {
    // Bytes 1 to 32 separate words, and so do the operators 42 to 47, 58 to 62, 92 and 96; byte 0
    // is in no set.
    const bool blank = c >= 1 && c <= 32;
    const bool operator_char = (c >= 42 && c <= 47) || (c >= 58 && c <= 62) || c == 92 || c == 96;
    EXPECT_EQ(space.test(static_cast<size_t>(c)), blank || operator_char) << c;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    // Bytes in neither set, such as the apostrophe, 0 and 255, are dropped without ending a word.
    EXPECT_EQ(include.test(static_cast<size_t>(c)), letter || digit || c == '_' || (c >= 128 && c <= 254)) << c;
  }
  // The defaults are appended, nothing is cleared.
  engine_.GetDefaultTextIndexParams(stop_words, space, include);
  // A second call appends the 22 defaults again: 22 + 22 = 44.
  EXPECT_EQ(stop_words.Count(), 44);
}

TEST_F(TextIndexWords, IndexingCases) {
  const std::string seventy(70, 'x');
  struct Case {
    const char* name;
    std::string text;
    bool wildcard_mode;
    Words expected;
  };
  const Case kCases[] = {
      {"apostrophe and exclamation dropped, hyphen separates", "Don't stop-me now!", false,
       {{"Dont", 0}, {"stop", 6}, {"me", 11}, {"now", 14}}},
      {"70 letters give the first 61", seventy, false, {{std::string(61, 'x'), 0}}},
      {"star separates", "wild*card", false, {{"wild", 0}, {"card", 5}}},
      {"star kept in wildcard mode", "wild*card", true, {{"wild*card", 0}}},
      {"leading star in wildcard mode", " *card", true, {{"*card", 1}}},
      {"empty text", "", false, {}},
      {"only separators", " ,.-;\t\r\n", false, {}},
      {"only dropped bytes", "!?'()", false, {}},
      {"bytes 0 and 255 are dropped inside a word", std::string("ab\0c\xFF" "d", 6), false, {{"abcd", 0}}},
      {"no case change, repeats kept in order", "The cat THE", false, {{"The", 0}, {"cat", 4}, {"THE", 8}}},
      {"position is that of the first kept byte", "'quoted' word", false, {{"quoted", 1}, {"word", 9}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Index(c.text, c.wildcard_mode), c.expected);
  }
}

TEST_F(TextIndexWords, CountingCases) {
  // Counting keeps each word once, sorted, with how often it occurred.
  EXPECT_EQ(Count("the cat the hat"), (Words{{"cat", 1}, {"hat", 1}, {"the", 2}}));
  // The list decides which words are equal: its comparison ignores case.
  EXPECT_EQ(Count("The the THE"), (Words{{"The", 3}}));
  EXPECT_EQ(Count(""), Words{});
  // In wildcard mode "wild*card" is a word of its own, distinct from "wild".
  EXPECT_EQ(Count("wild*card wild", true), (Words{{"wild", 1}, {"wild*card", 1}}));
}

TEST_F(TextIndexWords, CountStopsAt65535) {
  std::string text;
  for (int i = 0; i < 70000; ++i) text += "a ";
  // 70000 occurrences still give 65535, so a count never passes that value.
  EXPECT_EQ(Count(text), (Words{{"a", 65535}}));
}

TEST_F(TextIndexWords, ListIsClearedFirst) {
  TLocaleStringList list;
  list.AddObject("old", 5);
  engine_.BuildTextIndexWords("T", "F", "new", list, space_, include_, false, false);
  // The build clears the list first, so the old entry and its object 5 are gone.
  EXPECT_EQ(Entries(list), (Words{{"new", 0}}));
}

TEST_F(TextIndexWords, TokenFilterVetoesWordsAndItsExceptionsAreSwallowed) {
  struct Seen {
    std::string table;
    std::string field;
    int calls = 0;
  } seen;
  engine_.SetOnTextIndexTokenFilter({[](void* data, std::string_view table, std::string_view field,
                                        std::string_view token, bool& include) {
                                       auto* s = static_cast<Seen*>(data);
                                       s->table = table;
                                       s->field = field;
                                       ++s->calls;
                                       if (token == "boom") throw std::runtime_error("filter failed");
                                       // A word is kept unless the filter sets include to false;
                                       // here only "stop" is dropped.
                                       include = token != "stop";
                                     },
                                     &seen});
  TLocaleStringList list;
  engine_.BuildTextIndexWords("orders", "notes", "go stop boom now", list, space_, include_, false, false);
  // The exception for "boom" is swallowed and the word kept; "now" still sits at position 13.
  EXPECT_EQ(Entries(list), (Words{{"go", 0}, {"boom", 8}, {"now", 13}}));
  // The filter is called once for each of the four words, with the table and field names given to
  // the build.
  EXPECT_EQ(seen.calls, 4);
  EXPECT_EQ(seen.table, "orders");
  EXPECT_EQ(seen.field, "notes");
  // Called directly, the filter still swallows the exception and keeps the word.
  EXPECT_TRUE(engine_.DoTextIndexTokenFilter("t", "f", "boom"));
  EXPECT_FALSE(engine_.DoTextIndexTokenFilter("t", "f", "stop"));
}

TEST_F(TextIndexWords, TextFilterHook) {
  const std::string text = "Hello World";
  std::string storage;
  // Without a hook the caller's own text comes back.
  std::string_view same = engine_.DoTextIndexFilter("T", "F", text, storage);
  // The same data pointer proves the caller's own text came back, not a copy.
  EXPECT_EQ(same.data(), text.data());
  EXPECT_EQ(same.size(), text.size());

  engine_.SetOnTextIndexFilter({[](void*, std::string_view table, std::string_view, std::string& value) {
                                  if (table == "bad") throw std::runtime_error("text filter failed");
                                  value = "<" + value + ">";
                                },
                                nullptr});
  // The hook edits a copy held in storage, and the view returned points at that copy.
  std::string_view changed = engine_.DoTextIndexFilter("T", "F", text, storage);
  EXPECT_EQ(changed, "<Hello World>");
  EXPECT_EQ(text, "Hello World");  // the caller's text is untouched
  // The text filter's exceptions reach the caller.
  EXPECT_THROW(engine_.DoTextIndexFilter("bad", "F", text, storage), std::runtime_error);
}

}  // namespace
}  // namespace vorlek
