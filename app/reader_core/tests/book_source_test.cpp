#include "app/reader_core/book_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <vector>

#include "app/reader_core/book_writer.h"
#include "app/reader_core/component_book_source.h"
#include "app/reader_core/reader_sql.h"
#include "app/reader_core/result_page.h"
#include "app/reader_core/statement_book_source.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

// A small book: two top groups (ordered by _order, not id), a child, 25
// answers numbered in their text, every third without a group, one naming a
// group that does not exist, one with a quote and one with ";--". Both
// sources read it alike: the query components the program uses, and the
// statement handles the benchmark compares them with.
template <typename TSource>
class BookSource : public ::testing::Test {
 protected:
  BookSource() {
    TBookWriter writer(folder_.Path());
    writer.AddGroup(1, 0, "second(b)", 2);
    writer.AddGroup(2, 0, "first", 1);
    writer.AddGroup(3, 1, "child", 1);
    for (int32_t id = 1; id <= 25; ++id) {
      const std::optional<int32_t> group = id % 3 == 0 ? std::nullopt : std::optional<int32_t>(id % 3);
      writer.AddAnswer(id, group, "answer <b>n" + std::to_string(id) + "</b>.");
    }
    writer.AddAnswer(26, 99, "it's a quote");
    writer.AddAnswer(27, 3, "x';-- y");
  }

  testing::TTempFolder folder_{"reader_book"};
};

using TBookSources = ::testing::Types<TComponentBookSource, TStatementBookSource>;
TYPED_TEST_SUITE(BookSource, TBookSources);

TYPED_TEST(BookSource, TreeLevelsInTheirOrder) {
  TypeParam book(this->folder_.Path());
  const std::vector<TGroupRow> top = book.GroupsOf(0);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].id, 2);
  EXPECT_EQ(top[0].name, "first");
  EXPECT_EQ(top[1].name, "second(b)");
  const std::vector<TGroupRow> children = book.GroupsOf(1);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].father_id, 1);
  EXPECT_TRUE(book.GroupsOf(3).empty());
}

TYPED_TEST(BookSource, AnswersOfAGroup) {
  TypeParam book(this->folder_.Path());
  EXPECT_EQ(book.AnswersOf(2).size(), 8u);
  const std::vector<TAnswerRow> answers = book.AnswersOf(3);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].summary, "x';-- y");
  EXPECT_TRUE(book.AnswersOf(42).empty());
}

// The answer window shows a group's answer only when it is the one row; the
// tree opens the window only when the first summary is not empty.
TYPED_TEST(BookSource, FirstAnswerAndCountOfAGroup) {
  TypeParam book(this->folder_.Path());
  struct TCase {
    int32_t group_id;
    uint32_t record_count;
    const char* summary;
  };
  const TCase cases[] = {{3, 1, "x';-- y"}, {2, 8, "answer <b>n2</b>."}, {42, 0, ""}};
  for (const TCase& c : cases) {
    const TFirstAnswer answer = book.FirstAnswerOf(c.group_id);
    EXPECT_EQ(answer.record_count, c.record_count) << c.group_id;
    EXPECT_EQ(answer.summary, c.summary) << c.group_id;
  }
}

struct TCountCase {
  const char* term;
  int32_t hits;
};

// Quotes and comment marks in the term stay inside the literal: they are
// searched for, never run.
TYPED_TEST(BookSource, HitCountsOfTerms) {
  TypeParam book(this->folder_.Path());
  const std::vector<TCountCase> cases = {
      {"answer", 25}, {"n1", 11}, {"it's", 1}, {"'", 2}, {"x';--", 1}, {"';", 1}, {"%", 27}, {"absent", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(book.CountHits(c.term), c.hits) << c.term;
}

TYPED_TEST(BookSource, ResultPagesSkipTheEarlierPages) {
  TypeParam book(this->folder_.Path());
  std::vector<std::string> texts;
  for (int32_t page = 1; page <= PageCount(25); ++page) {
    const std::vector<TAnswerRow> rows = book.ResultPage("answer", page);
    EXPECT_EQ(rows.size(), page < 3 ? 10u : 5u);
    for (const auto& row : rows) texts.push_back(row.summary);
  }
  ASSERT_EQ(texts.size(), 25u);
  for (int32_t id = 1; id <= 25; ++id) EXPECT_EQ(texts[id - 1], "answer <b>n" + std::to_string(id) + "</b>.");
  EXPECT_TRUE(book.ResultPage("answer", 4).empty());
}

// A NULL group or a group that is not there gives an empty name, not an
// SQL error.
TYPED_TEST(BookSource, ResultPageNamesGroupsOrLeavesThemEmpty) {
  TypeParam book(this->folder_.Path());
  const std::string html = BuildResultPage(book, "n2", 7, 1, 1);
  EXPECT_NE(html.find("<td class=\"Question\">1 - first</td></tr><tr><td class=\"Answer\">answer <b><font "
                      "class=\"hilight\">n2</font></b>.</td>"),
            std::string::npos);
  EXPECT_NE(html.find("<td class=\"Question\">3 - </td></tr><tr><td class=\"Answer\">answer <b><font "
                      "class=\"hilight\">n2</font>1</b>.</td>"),
            std::string::npos);
  const std::string quote = BuildResultPage(book, "quote", 1, 1, 1);
  EXPECT_NE(quote.find("<td class=\"Question\">1 - </td>"), std::string::npos);
  EXPECT_EQ(book.GroupName(99), "");
  EXPECT_EQ(book.GroupName(3), "child");
}

// Answer tables stay in memory: nothing is written where the program was
// started, nor beside the book.
TYPED_TEST(BookSource, LeavesNoFilesInTheCurrentDirectory) {
  testing::TTempFolder here("reader_cwd");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(here.Directory());
  const auto book_files = [&] {
    return std::distance(std::filesystem::directory_iterator(this->folder_.Directory()), std::filesystem::directory_iterator());
  };
  const auto files_before = book_files();
  {
    TypeParam book(this->folder_.Path());
    EXPECT_EQ(book.CountHits("answer"), 25);
    EXPECT_EQ(book.ResultPage("answer", 2).size(), 10u);
    EXPECT_TRUE(std::filesystem::is_empty(here.Directory()));
  }
  std::filesystem::current_path(before);
  EXPECT_EQ(book_files(), files_before);
}

}  // namespace
}  // namespace vorlek
