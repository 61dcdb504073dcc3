/*
 * Checks the result page and the page templates against exact bytes. Header rebuilds the expected
 * header from the four encoded words. The highlight cases feed HighlightTerm HTML with tags,
 * attributes, references and overlaps. Lines splits a template on CR LF so that single lines, the
 * line count and the total size can be compared.
 */
#include "app/reader_core/result_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/reader_core/page_template.h"

namespace vorlek {
namespace {

// The header's Persian words in code page 1256.
const std::string kResultsOf = "\xE4\xCA\xC7\xED\xCC \xCC\xD3\xCA\xCC\xE6\xED \xDA\xC8\xC7\xD1\xCA ";
// The remaining header words are kept byte-for-byte as ResultPageHtml is expected to produce them,
// together with their surrounding spaces.
const std::string kFound = " \xE3\xE6\xD1\xCF \xED\xC7\xDD\xCA \xD4\xCF";
const std::string kPage = "\xD5\xDD\xCD\xE5 ";
const std::string kOf = " \xC7\xD2 ";

// Takes the shown term already escaped, so each test states exactly what the page must contain.
std::string Header(const std::string& shown_term, const std::string& hits, const std::string& page,
                   const std::string& pages) {
  return "<table bgcolor=\"#e0e0e0\" class=\"pageHeader\" width=\"100%\" border=\"0\"><tr><td width=\"33%\" "
         "align=\"right\">" +
         kResultsOf + "<font style=\"color:red\">" + shown_term + "</font></td><td width=\"33%\" align=\"center\">" +
         hits + kFound + "</td><td width=\"33%\" align=\"left\">" + kPage + page + kOf + pages +
         "</td></tr></table><table width=\"100%\" border=\"0\">";
}

TEST(ResultPage, NoHitsIsAHeaderAndAnEmptyTable) {
  // With no rows, the page is just the header followed by the closing "</table>".
  EXPECT_EQ(ResultPageHtml("ab", 0, 1, 1, {}), Header("ab", "0", "1", "1") + "</table>");
}

TEST(ResultPage, RowsAreNumberedFromThePageStart) {
  // The second row has an empty group name and its summary does not contain the term, so it is
  // copied unchanged.
  const std::vector<TResultRow> rows = {{"G1", "one ab two"}, {"", "<b>x</b>"}};
  // Page 4 starts numbering after (4 - 1) * 10 = 30 rows, so the two rows are numbered 31 and 32.
  EXPECT_EQ(ResultPageHtml("ab", 32, 4, 4, rows),
            Header("ab", "32", "4", "4") +
                "<tr><td class=\"Question\">31 - G1</td></tr><tr><td class=\"Answer\">one <font "
                "class=\"hilight\">ab</font> two</td></tr>"
                "<tr><td class=\"Question\">32 - </td></tr><tr><td class=\"Answer\"><b>x</b></td></tr></table>");
}

TEST(ResultPage, TheTermIsEscapedInTheHeader) {
  // "&", "<" and ">" become references, while both kinds of quote are shown as typed.
  EXPECT_EQ(ResultPageHtml("<b>&", 0, 1, 1, {}), Header("&lt;b&gt;&amp;", "0", "1", "1") + "</table>");
  EXPECT_EQ(ResultPageHtml("it's \"x\"", 0, 1, 1, {}), Header("it's \"x\"", "0", "1", "1") + "</table>");
}

struct THighlightCase {
  const char* name;
  const char* html;
  const char* term;
  const char* highlighted;
};

TEST(ResultPage, HighlightingTouchesOnlyTextBetweenTags) {
  // Each case is a name, the input HTML, the term and the expected output.
  const std::vector<THighlightCase> cases = {
      {"plain text", "a cat and a cat", "cat",
       "a <font class=\"hilight\">cat</font> and a <font class=\"hilight\">cat</font>"},
      {"case-sensitive", "Cat cat", "cat", "Cat <font class=\"hilight\">cat</font>"},
      {"term inside an attribute", "<a href=\"cat.html\" title='cat'>cat</a>", "cat",
       "<a href=\"cat.html\" title='cat'><font class=\"hilight\">cat</font></a>"},
      {"a \">\" inside an attribute", "<a title=\"x>cat\">cat</a>", "cat",
       "<a title=\"x>cat\"><font class=\"hilight\">cat</font></a>"},
      {"the term font", "<font color=red>font</font>", "font",
       "<font color=red><font class=\"hilight\">font</font></font>"},
      {"the term class", "class", "class", "<font class=\"hilight\">class</font>"},
      {"a term with <", "a &lt; b <i>c</i>", "a < b",
       "<font class=\"hilight\">a &lt; b</font> <i>c</i>"},
      {"a term with &", "x &amp; y", "&", "x <font class=\"hilight\">&amp;</font> y"},
      {"never inside a reference", "&amp; amp", "amp", "&amp; <font class=\"hilight\">amp</font>"},
      {"a quote in text", "it's here", "it's", "<font class=\"hilight\">it's</font> here"},
      {"a term that is a tag", "<br>br", "<br>", "<br>br"},
      {"an unclosed tag", "cat <b cat", "cat", "<font class=\"hilight\">cat</font> <b cat"},
      {"no occurrence", "<p>dog</p>", "cat", "<p>dog</p>"},
      {"empty term", "<p>dog</p>", "", "<p>dog</p>"},
      {"overlapping occurrences", "aaa", "aa", "<font class=\"hilight\">aa</font>a"},
      {"code page 1256", "\xDF\xCA\xC7\xC8 \x98\xCA\xC7\xC8", "\xDF\xCA\xC7\xC8",
       "<font class=\"hilight\">\xDF\xCA\xC7\xC8</font> \x98\xCA\xC7\xC8"},
  };
  // The trace names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HighlightTerm(c.html, c.term), c.highlighted);
  }
}

// The page text: every line ended by CR LF, the header lines then the two
// footer lines.
std::vector<std::string> Lines(const std::string& text) {
  // Breaks the text at each CR LF. A line that contains only a CR or only an LF stays inside one
  // line.
  std::vector<std::string> lines;
  size_t start = 0;
  // Each search starts after the previous CR LF.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  // Any text after the last CR LF would not be pushed as a line, so this check catches it.
  EXPECT_EQ(start, text.size()) << "the text ends with CR LF";
  return lines;
}

TEST(PageTemplate, MainPage) {
  const std::string text = MainPageText();
  const std::vector<std::string> lines = Lines(text);
  // The template must have exactly 92 lines.
  ASSERT_EQ(lines.size(), 92u);
  EXPECT_EQ(lines[0], "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[4], "\t<title>Book reader</title>");
  EXPECT_EQ(lines[9], "\t\tpadding:0px;\t\t");
  EXPECT_EQ(lines[19], "\t\tbackground-color:#ffcc99;\t");
  // The expected lines keep the template's exact bytes, tabs and spelling included.
  EXPECT_EQ(lines[28], "\t\theigt:25px;");
  EXPECT_EQ(lines[57], "\t\tfont-weight\t:\tNormal;");
  EXPECT_EQ(lines[76], "\t} ");
  EXPECT_EQ(lines[81], "\t   ");
  EXPECT_EQ(lines[83], "\t</style>\t");
  EXPECT_EQ(lines[86], "\tdocument.oncontextmenu=new Function(\"return false\") ");
  EXPECT_EQ(lines[89], "<div id=\"pageContent\"></div>");
  EXPECT_EQ(lines[90], "  </BODY>");
  EXPECT_EQ(lines[91], "</HTML>");
  // The total size pins every byte, including those in lines that are not compared one by one.
  EXPECT_EQ(text.size(), 1560u);
  // Each CSS class that the result and answer HTML rely on must be defined in the stylesheet.
  for (const char* css_class : {".hilight{", ".Question{", ".Answer{", ".ayeNo", ".pageHeader"})
    EXPECT_NE(text.find(css_class), std::string::npos) << css_class;
}

TEST(PageTemplate, AnswerPageTakesItsPictureFromTheEscapedDataUrl) {
  // Space, quote, parentheses and non-ASCII bytes are all percent-escaped, and the UTF-8 bytes are
  // escaped one at a time.
  const std::string url = DirectoryFileUrl("/opt/my book's (copy)/\xD9\x81/Data/");
  EXPECT_EQ(url, "file:///opt/my%20book%27s%20%28copy%29/%D9%81/Data/");
  // A trailing "/" is added when the path lacks one.
  EXPECT_EQ(DirectoryFileUrl("/a/Data"), "file:///a/Data/");
  const std::string text = AnswerPageText(url);
  // The placeholder must not be left anywhere in the page.
  EXPECT_EQ(text.find("::dataPath::"), std::string::npos);
  EXPECT_NE(text.find("\t\tbackground:url('" + url + "back.jpg') no-repeat top right;\r\n"), std::string::npos);
  // Line 22 holds a CR before and an LF after its text.
  EXPECT_NE(text.find("\r\n\t\t\rbackground-attachment: fixed;\n\r\n"), std::string::npos);
  const std::vector<std::string> lines = Lines(text);
  // The answer template has 31 lines.
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[25], "<body  scroll=\"auto\">");
  EXPECT_EQ(lines[26], "<div id=\"pageContent\" style=\"text-align:justify ; padding:15px ; line-height:30px;\"></div>");
  EXPECT_EQ(lines[27], "\t");
  EXPECT_EQ(lines[28], "<script>document.oncontextmenu=new Function(\"return false\") </script>");
  EXPECT_EQ(lines[29], "  </BODY>");
  // "X/" adds exactly its 2 bytes compared with an empty URL, so the URL is inserted exactly once.
  EXPECT_EQ(AnswerPageText("X/").size(), AnswerPageText("").size() + 2);
}

}  // namespace
}  // namespace vorlek
