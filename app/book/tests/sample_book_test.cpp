// The sample book made by the build holds what the reader's behaviours need.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/reader_core/book_text.h"
#include "app/reader_core/reader_sql.h"
#include "app/reader_core/result_page.h"
#include "app/reader_core/search_term.h"
#include "app/reader_core/component_book_source.h"

namespace vorlek {
namespace {

// Keeps only the bytes of the conversion and ignores its ok flag. It serves to compare the search
// term with the book's own encoding of the same word.
std::string Bytes(std::string_view utf8) { return BookTextFromUtf8(utf8).bytes; }

class SampleBook : public ::testing::Test {
 protected:
  TComponentBookSource book_{VORLEK_READER_DATA_DIR "/"};
};

// Father id 0 yields the top groups; walking the first child of the first child proves a third
// level exists.
TEST_F(SampleBook, HasThreeLevelsOfGroups) {
  const auto top = book_.GroupsOf(0);
  ASSERT_GE(top.size(), 2u);
  const auto second = book_.GroupsOf(top[0].id);
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(book_.GroupsOf(second[0].id).empty());
}

// The answer window shows only a group whose query returns exactly one row, so 212 (two answers)
// and 211 (one) cover both cases.
TEST_F(SampleBook, HasAnEmptyFirstAnswerAndAGroupOfTwoAnswers) {
  const auto tayammum = book_.AnswersOf(13);
  ASSERT_FALSE(tayammum.empty());
  EXPECT_EQ(tayammum[0].summary, "");
  EXPECT_EQ(book_.AnswersOf(212).size(), 2u);
  EXPECT_EQ(book_.AnswersOf(211).size(), 1u);
}

TEST_F(SampleBook, HasBothKafSpellingsAQuoteAndMarkup) {
  EXPECT_GT(book_.CountHits("\xDF"), 0);  // kaf
  EXPECT_GT(book_.CountHits("\x98"), 0);  // keheh
  EXPECT_GT(book_.CountHits("'"), 0);
  EXPECT_GT(book_.CountHits("<b>"), 0);
  EXPECT_GT(book_.CountHits("<br>"), 0);
  EXPECT_TRUE(std::filesystem::exists(VORLEK_READER_DATA_DIR "/back.jpg"));
}

// One word fills four result pages.
TEST_F(SampleBook, OneWordHasFourPagesOfHits) {
  const TSearchTerm prayer = SearchTermFromBox("\u0646\u0645\u0627\u0632");
  ASSERT_TRUE(prayer.ok);
  const int32_t hits = book_.CountHits(prayer.term);
  EXPECT_GT(hits, 30);
  // Four pages with hits - 30 on the last means the first three pages hold 30 together; for
  // example, 35 hits leave 5 on page 4.
  EXPECT_EQ(PageCount(hits), 4);
  EXPECT_EQ(book_.ResultPage(prayer.term, 4).size(), static_cast<size_t>(hits - 30));
  EXPECT_EQ(Bytes("\u0646\u0645\u0627\u0632"), prayer.term);
}

}  // namespace
}  // namespace vorlek
