/*
 * Pins down the exact SQL texts, page counts, tree captions and search-term conversions. The SQL
 * cases cover quotes, LIKE wildcards, comment marks and code page 1256 bytes, and compare each
 * full statement string character by character.
 */
#include "app/reader_core/reader_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/reader_core/result_page.h"
#include "app/reader_core/search_term.h"
#include "app/reader_core/tree_caption.h"

namespace vorlek {
namespace {

// One term with the count statement and the page-3 statement expected for it.
struct TSqlCase {
  const char* term;
  const char* count_sql;
  const char* page_sql;  // page 3
};

// A quote is doubled, so the literal ends where the text ends it; "%" stays
// a LIKE wildcard; ";" and "--" are characters of the literal.
TEST(ReaderSql, SearchStatementsKeepTheTermInsideOneLiteral) {
  // Page 3 skips (3 - 1) * 10 = 20 rows, so every page statement here ends its subquery with "top
  // 20".
  const std::vector<TSqlCase> cases = {
      {"abc", "Select * from arabicmasael where summary like '%abc%'",
       "Select * from arabicmasael where summary like '%abc%' and id not in (Select id from arabicmasael where "
       "summary like '%abc%' top 20) top 10"},
      {"it's", "Select * from arabicmasael where summary like '%it''s%'",
       "Select * from arabicmasael where summary like '%it''s%' and id not in (Select id from arabicmasael where "
       "summary like '%it''s%' top 20) top 10"},
      {"'", "Select * from arabicmasael where summary like '%''%'",
       "Select * from arabicmasael where summary like '%''%' and id not in (Select id from arabicmasael where "
       "summary like '%''%' top 20) top 10"},
      {"%", "Select * from arabicmasael where summary like '%%%'",
       "Select * from arabicmasael where summary like '%%%' and id not in (Select id from arabicmasael where "
       "summary like '%%%' top 20) top 10"},
      {"x';--", "Select * from arabicmasael where summary like '%x'';--%'",
       "Select * from arabicmasael where summary like '%x'';--%' and id not in (Select id from arabicmasael where "
       "summary like '%x'';--%' top 20) top 10"},
      {"\xDF\xCA\xC7\xC8", "Select * from arabicmasael where summary like '%\xDF\xCA\xC7\xC8%'",
       "Select * from arabicmasael where summary like '%\xDF\xCA\xC7\xC8%' and id not in (Select id from "
       "arabicmasael where summary like '%\xDF\xCA\xC7\xC8%' top 20) top 10"},
  };
  // The trace names the failing term when one case differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    EXPECT_EQ(CountSql(c.term), c.count_sql);
    EXPECT_EQ(PageSql(c.term, 3), c.page_sql);
  }
  // Page 1 skips (1 - 1) * 10 = 0 rows, so the subquery takes "top 0" and the outer query returns
  // the first ten matches.
  EXPECT_EQ(PageSql("a", 1),
            "Select * from arabicmasael where summary like '%a%' and id not in (Select id from arabicmasael where "
            "summary like '%a%' top 0) top 10");
}

// Ids are written as plain decimal, so a negative father id appears with its minus sign.
TEST(ReaderSql, TreeAndAnswerStatements) {
  EXPECT_EQ(GroupsSql(0), "select * from arabicmasaelgroups where fatherId=0 order by _order");
  EXPECT_EQ(GroupsSql(-7), "select * from arabicmasaelgroups where fatherId=-7 order by _order");
  EXPECT_EQ(AnswersSql(12), "select * from arabicmasael where groupId=12");
  EXPECT_EQ(GroupNameSql(305), "Select * from arabicmasaelgroups where id=305");
}

TEST(ReaderSql, PageCountTruncatesTowardZero) {
  // Each pair is hits and expected pages. 0 hits give -1 / 10 + 1 = 1, 11 give 2, and 21 give 3.
  const std::vector<std::pair<int32_t, int32_t>> cases = {{0, 1}, {1, 1}, {10, 1}, {11, 2}, {20, 2}, {21, 3}};
  for (const auto& [hits, pages] : cases) EXPECT_EQ(PageCount(hits), pages) << hits << " hits";
}

TEST(ReaderSql, TreeCaptions) {
  // The cases expect "(" to become " / " and ")" to be dropped. A space already before "(" is
  // kept, which is why the last case has two spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a(b)", "a / b"},
      {"(x)(y)", " / x / y"},
      {"a)b", "ab"},
      {"", ""},
      {"\xCE\xE3\xD3 (\xE3\xD3\xC7\xE1\xE5)", "\xCE\xE3\xD3  / \xE3\xD3\xC7\xE1\xE5"},
  };
  for (const auto& [name, caption] : cases) EXPECT_EQ(TreeCaption(name), caption) << name;
}

// One box text with the expected success flag and term.
struct TTermCase {
  const char* box;  // UTF-8
  bool ok;
  std::string term;  // code page 1256
};

TEST(ReaderSql, SearchTermsFromTheBox) {
  const std::vector<TTermCase> cases = {
      {"abc", true, "abc"},
      {" a b ", true, " a b "},  // untrimmed
      // keheh becomes kaf; a typed kaf stays kaf
      {"\u06A9\u062A\u0627\u0628", true, "\xDF\xCA\xC7\xC8"},
      {"\u0643\u062A\u0627\u0628", true, "\xDF\xCA\xC7\xC8"},
      // Farsi yeh becomes Arabic yeh
      {"\u0645\u06CC", true, "\xE3\xED"},
      {"it's", true, "it's"},
      // no byte in code page 1256: the search stops
      {"\u4E2D", false, ""},
      {"a\U0001F600", false, ""},
  };
  // Every case also checks that a message is present exactly when the conversion fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    const TSearchTerm term = SearchTermFromBox(c.box);
    EXPECT_EQ(term.ok, c.ok);
    EXPECT_EQ(term.term, c.term);
    EXPECT_EQ(term.message.empty(), c.ok);
  }
  // The length is given explicitly so the string keeps its zero byte, which must stop the search.
  EXPECT_FALSE(SearchTermFromBox(std::string("a\0b", 3)).ok);
  // The failure message must contain the character that could not be encoded.
  EXPECT_NE(SearchTermFromBox("x\u4E2D").message.find("\u4E2D"), std::string::npos);
  EXPECT_TRUE(IsBlankSearchText("   "));
  // An empty box counts as blank, so it starts no search either.
  EXPECT_TRUE(IsBlankSearchText(""));
  EXPECT_FALSE(IsBlankSearchText(" a "));
}

}  // namespace
}  // namespace vorlek
