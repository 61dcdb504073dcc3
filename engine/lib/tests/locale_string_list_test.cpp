/*
 * Exercises TLocaleStringList, a list of strings that each carry an integer object, ordered and
 * matched case-insensitively under a locale id. Tests build lists through SortedList and read them
 * back through Entries. Turning sorting on reorders the entries already held once, and a later
 * locale change keeps that order. Find gives the first equal entry or the insertion point;
 * FindPattern also treats an entry ending in "*" as a prefix. FindPartial matches only the first
 * count characters, starting from a given index.
 */
#include "engine/lib/locale_string_list.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlek {
namespace {

constexpr TLocaleId kEnglishUS = 0x0409;

// "\xC4" is A with diaeresis in code page 1252.
constexpr const char kApfel[] = "\xC4pfel";

// Copies the texts in index order so a whole list can be checked with one EXPECT_EQ; the objects
// are left out.
std::vector<std::string> Entries(const TLocaleStringList& list) {
  std::vector<std::string> entries;
  for (int i = 0; i < list.Count(); ++i) entries.push_back(list.Strings(i));
  return entries;
}

// Duplicates and sorting are set before the first Add, so every text goes through sorted insertion
// under that rule; with the default Ignore, a case-insensitive repeat is dropped.
TLocaleStringList SortedList(TLocaleId locale_id, std::initializer_list<const char*> texts,
                             TDuplicates duplicates = TDuplicates::Ignore) {
  TLocaleStringList list(locale_id);
  list.SetDuplicates(duplicates);
  list.SetSorted(true);
  for (const char* text : texts) list.Add(text);
  return list;
}

TEST(LocaleStringListTest, SortsCaseInsensitivelyUnderItsLocale) {
  struct TCase {
    TLocaleId locale_id;
    std::vector<std::string> expected;
  };
  const TCase cases[] = {
      // Byte order after ASCII folding: the 1252 letter sorts after every ASCII one.
      {kAnsiStandardLocaleId, {"apple", "Banana", "cherry", "zebra", kApfel}},
      // The locale's collation puts it among the a's.
      {kEnglishUS, {kApfel, "apple", "Banana", "cherry", "zebra"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.locale_id);
    TLocaleStringList list(c.locale_id);
    for (const char* text : {"zebra", kApfel, "cherry", "Banana", "apple"}) list.Add(text);
    // Until SetSorted(true), Add only appends, so the insertion order survives.
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"zebra", kApfel, "cherry", "Banana", "apple"}));
    list.SetSorted(true);
    EXPECT_EQ(Entries(list), c.expected);

    // Changing the locale does not sort again.
    list.SetLocaleID(c.locale_id == kEnglishUS ? kAnsiStandardLocaleId : kEnglishUS);
    EXPECT_EQ(Entries(list), c.expected);
  }
}

TEST(LocaleStringListTest, FindGivesFirstEqualEntryOrInsertionPoint) {
  for (const TLocaleId locale_id : {kAnsiStandardLocaleId, kEnglishUS}) {
    SCOPED_TRACE(locale_id);
    // Accept keeps all three spellings of "the", giving cat, hat, sat, then the three equal
    // entries at 3 to 5.
    const TLocaleStringList list =
        SortedList(locale_id, {"the", "cat", "THE", "hat", "The", "sat"}, TDuplicates::Accept);
    ASSERT_EQ(list.Count(), 6);
    ASSERT_EQ(list.Strings(0), "cat");

    struct TCase {
      const char* text;
      bool found;
      int index;
    };
    // A missing text reports where it would go: "cats" lies between cat and hat (1), "rat" lies
    // before sat (2), and "zoo" goes past the end, at Count (6).
    const TCase cases[] = {
        {"the", true, 3}, {"tHe", true, 3}, {"CAT", true, 0}, {"Hat", true, 1}, {"a", false, 0},
        {"cats", false, 1}, {"rat", false, 2}, {"sat", true, 2}, {"zoo", false, 6},
    };
    for (const TCase& c : cases) {
      // Starts at -7 so a Find that returns false must still write the insertion point.
      int index = -7;
      EXPECT_EQ(list.Find(c.text, index), c.found) << c.text;
      EXPECT_EQ(index, c.index) << c.text;
      EXPECT_EQ(list.IndexOf(c.text), c.found ? c.index : -1) << c.text;
    }
  }
}

TEST(LocaleStringListTest, DuplicatesRuleOfASortedList) {
  TLocaleStringList ignoring = SortedList(kEnglishUS, {"word", "other"});
  ignoring.SetObject(1, 5);
  // Under Ignore, the equal "word" at index 1 is returned; its text and object 5 stay, and the 9
  // is dropped.
  EXPECT_EQ(ignoring.AddObject("WORD", 9), 1);
  EXPECT_EQ(ignoring.Count(), 2);
  EXPECT_EQ(ignoring.Strings(1), "word");
  EXPECT_EQ(ignoring.Objects(1), 5);

  TLocaleStringList accepting = SortedList(kEnglishUS, {"word", "other"}, TDuplicates::Accept);
  // Under Accept, the new "WORD" goes in before the equal "word" already present, at index 1, and
  // carries its own object.
  EXPECT_EQ(accepting.AddObject("WORD", 9), 1);
  EXPECT_EQ(Entries(accepting), (std::vector<std::string>{"other", "WORD", "word"}));
  EXPECT_EQ(accepting.Objects(1), 9);

  accepting.Delete(1);
  EXPECT_EQ(Entries(accepting), (std::vector<std::string>{"other", "word"}));
  // Only two entries remain after the delete, so index 2 is one past the end and throws.
  EXPECT_THROW(accepting.Delete(2), std::out_of_range);
  EXPECT_THROW(accepting.Strings(-1), std::out_of_range);
}

// AddInOrder and AssignTexts give the list Add gives, whatever the order of
// the texts: in order, out of order, with equal texts, under either locale,
// sorted or not, either duplicates rule.
TEST(LocaleStringListTest, AddInOrderAndAssignTextsMatchAdd) {
  const std::vector<std::vector<std::string>> inputs = {
      {"A", "AN", "AND", "THE", "WHY"},
      {"zebra", kApfel, "cherry", "Banana", "apple"},
      {"word", "WORD", "other", "Word", "zz"},
      {"b", "a", "b", "A", "c", "B"},
      {},
  };
  for (const TLocaleId locale_id : {kAnsiStandardLocaleId, kEnglishUS})
    for (const bool sorted : {true, false})
      for (const TDuplicates duplicates : {TDuplicates::Ignore, TDuplicates::Accept})
        for (const auto& texts : inputs) {
          SCOPED_TRACE(testing::Message() << locale_id << " sorted " << sorted << " accept "
                                          << (duplicates == TDuplicates::Accept) << " first "
                                          << (texts.empty() ? "" : texts.front()));
          // Each list is built the same way and emptied after holding an entry, so by_add,
          // by_order and expected all start from one state.
          auto make = [&] {
            TLocaleStringList list(locale_id);
            list.SetSorted(sorted);
            list.SetDuplicates(duplicates);
            list.Add("stale");
            list.Clear();
            return list;
          };
          TLocaleStringList by_add = make();
          TLocaleStringList by_order = make();
          for (const std::string& text : texts) {
            const int expected = by_add.Add(text);
            EXPECT_EQ(by_order.AddInOrder(text), expected) << text;
          }
          EXPECT_EQ(Entries(by_order), Entries(by_add));

          // From a source in any state: another locale's order, objects set,
          // a stale entry in the target.
          TLocaleStringList source(locale_id == kEnglishUS ? kAnsiStandardLocaleId : kEnglishUS);
          source.SetDuplicates(TDuplicates::Accept);
          source.SetSorted(true);
          for (const std::string& text : texts) source.AddObject(text, 7);
          TLocaleStringList from_source = make();
          from_source.Add("stale");
          from_source.AssignTexts(source);
          TLocaleStringList expected = make();
          for (int i = 0; i < source.Count(); ++i) expected.Add(source.Strings(i));
          EXPECT_EQ(Entries(from_source), Entries(expected));
          // AssignTexts copies texts only; the source's object 7 never arrives, so every object is
          // 0.
          for (int i = 0; i < from_source.Count(); ++i) EXPECT_EQ(from_source.Objects(i), 0);
          // From itself: as adding its own texts to it emptied.
          TLocaleStringList readded = make();
          for (int i = 0; i < from_source.Count(); ++i) readded.Add(from_source.Strings(i));
          // Assigning a list to itself must give what adding its own texts to an emptied copy
          // gives.
          from_source.AssignTexts(from_source);
          EXPECT_EQ(Entries(from_source), Entries(readded));
        }
}

TEST(LocaleStringListTest, UnsortedListAppendsAndScans) {
  TLocaleStringList list(kEnglishUS);
  EXPECT_EQ(list.Add("beta"), 0);
  EXPECT_EQ(list.Add("Alpha"), 1);
  // An unsorted list appends even a case-insensitive repeat and returns its new index.
  EXPECT_EQ(list.Add("ALPHA"), 2);
  // IndexOf scans from the start, so "alpha" finds "Alpha" at 1, not "ALPHA" at 2.
  EXPECT_EQ(list.IndexOf("alpha"), 1);
  EXPECT_EQ(list.IndexOf("gamma"), -1);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(LocaleStringListTest, FindPatternMatchesPrefixEntries) {
  struct TCase {
    const char* entry;
    const char* text;
    bool found;
  };
  // An entry ending in "*" matches any text that begins with the part before the star, ignoring
  // case; without a star the whole text must be equal. A lone "*" matches even the empty text.
  const TCase cases[] = {
      {"ABC*", "ABC", true},  {"ABC*", "abcdef", true}, {"ABC*", "Abc1", true},  {"ABC*", "AB", false},
      {"ABC*", "abd", false}, {"ABC", "abc", true},     {"ABC", "abcd", false},  {"*", "anything", true},
      {"*", "", true},
  };
  for (const TLocaleId locale_id : {kAnsiStandardLocaleId, kEnglishUS}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message() << locale_id << " " << c.entry << " / " << c.text);
      const TLocaleStringList list = SortedList(locale_id, {c.entry});
      int index = -1;
      EXPECT_EQ(list.FindPattern(c.text, index), c.found);
      if (c.found) {
        EXPECT_EQ(index, 0);
      }
    }
  }

  // Among other entries: a stop-word list with one prefix entry.
  const TLocaleStringList words = SortedList(kEnglishUS, {"and", "the", "pre*", "of"});
  int index = -1;
  EXPECT_TRUE(words.FindPattern("Prefix", index));
  EXPECT_EQ(words.Strings(index), "pre*");
  // Find does not treat "*" as a pattern, so "Prefix" does not match "pre*".
  EXPECT_FALSE(words.Find("Prefix", index));
  EXPECT_TRUE(words.FindPattern("THE", index));
  EXPECT_EQ(words.Strings(index), "the");
  // "the" has no star, so it does not match the longer "then".
  EXPECT_FALSE(words.FindPattern("then", index));
}

TEST(LocaleStringListTest, FindPartialSearchesFromTheStartIndex) {
  for (const TLocaleId locale_id : {kAnsiStandardLocaleId, kEnglishUS}) {
    SCOPED_TRACE(locale_id);
    const TLocaleStringList list = SortedList(locale_id, {"alpha", "beta", "Betamax", "better", "gamma"});
    struct TCase {
      const char* text;
      int start;
      int count;
      bool found;
      int index;
    };
    // The list is alpha, beta, Betamax, better, gamma. "bet" over 3 characters from 0 meets beta
    // (1); from 4 only gamma is left, so it fails at 4. A negative start counts from 0. "betz"
    // over 4 characters fails at 4, between better and gamma, but over 3 it matches beta. A count
    // of 0 matches the entry at start, except when start is already Count (5).
    const TCase cases[] = {
        {"bet", 0, 3, true, 1},      {"BET", 2, 3, true, 2},   {"bet", 3, 3, true, 3},
        {"bet", 4, 3, false, 4},     {"betam", 0, 5, true, 2}, {"betz", 0, 4, false, 4},
        {"betz", 0, 3, true, 1},     {"b", -3, 1, true, 1},    {"zeta", 0, 1, false, 5},
        {"anything", 2, 0, true, 2}, {"x", 5, 0, false, 5},
    };
    for (const TCase& c : cases) {
      int index = c.start;
      EXPECT_EQ(list.FindPartial(c.text, index, c.count), c.found) << c.text << " from " << c.start;
      EXPECT_EQ(index, c.index) << c.text << " from " << c.start;
    }
  }
}

TEST(LocaleStringListTest, EntriesCarryCounts) {
  // A word list: each distinct word once, its object value counting it.
  TLocaleStringList words = SortedList(kEnglishUS, {});
  for (const char* word : {"the", "cat", "The", "hat", "THE"}) {
    // Under Ignore, Add returns the index of an existing equal entry, so the object counts the
    // case-insensitive occurrences: the, The and THE give 3.
    const int index = words.Add(word);
    words.SetObject(index, words.Objects(index) + 1);
  }
  EXPECT_EQ(Entries(words), (std::vector<std::string>{"cat", "hat", "the"}));
  EXPECT_EQ(words.Objects(0), 1);
  EXPECT_EQ(words.Objects(1), 1);
  EXPECT_EQ(words.Objects(2), 3);
}

}  // namespace
}  // namespace vorlek
