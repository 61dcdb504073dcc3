/*
 * Renders one search result page as HTML. The page has a header built from four fixed words,
 * encoded once to code page 1256, then numbered question and answer rows. HighlightTerm walks the
 * HTML, alternating between runs of text and tags. Tags are copied unchanged, and each text run
 * goes to HighlightText, which marks the escaped term only where a match starts and ends outside a
 * character reference.
 */
#include "app/reader_core/result_page.h"

#include <algorithm>
#include <cctype>

#include "app/reader_core/reader_sql.h"
#include "app/reader_core/search_term.h"
#include "engine/lib/code_page_text.h"

namespace vorlek {
namespace {

// The header words are kept as UTF-8 in the source and converted through Persian() at first use.
// Their leading and trailing spaces separate them from the term and numbers placed beside them.
constexpr std::string_view kResultsOfPhrase = "\u0646\u062A\u0627\u064A\u062C \u062C\u0633\u062A\u062C\u0648\u064A "
                                              "\u0639\u0628\u0627\u0631\u062A ";  // results of searching the phrase
constexpr std::string_view kItemsFound = " \u0645\u0648\u0631\u062F \u064A\u0627\u0641\u062A \u0634\u062F";
constexpr std::string_view kPageWord = "\u0635\u0641\u062D\u0647 ";
constexpr std::string_view kOfWord = " \u0627\u0632 ";

// A fixed UTF-8 text of this file as code page 1256 bytes.
std::string Persian(std::string_view utf8) { return Utf8ToCodePage(utf8, kBookCodePage).bytes; }

// The header's words, encoded once.
struct THeaderWords {
  // Each field is encoded when THeaderWords is constructed, which happens only once, inside
  // HeaderWords.
  std::string results_of_phrase = Persian(kResultsOfPhrase);
  std::string items_found = Persian(kItemsFound);
  std::string page = Persian(kPageWord);
  std::string of = Persian(kOfWord);
};

const THeaderWords& HeaderWords() {
  // A function-local static is built on the first call, and C++ runs that initialization once even
  // if the first calls are concurrent.
  static const THeaderWords words;
  return words;
}

// The length of the character reference at text[at] ("&amp;", "&#1604;"), or
// 0 when none starts there.
size_t ReferenceLength(std::string_view text, size_t at) {
  // The caller must pass at < text.size(). A reference must begin with "&".
  if (text[at] != '&') return 0;
  size_t end = at + 1;
  // The "#" is optional, so both named references ("&amp;") and numeric ones ("&#1604;") are
  // measured.
  if (end < text.size() && text[end] == '#') ++end;
  const size_t name_start = end;
  while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
  // The name needs at least one alphanumeric byte followed by ";". For "&amp;" at 0, end stops at
  // 4 on ";" and the length is 5. "&;" and "& x" both give 0.
  if (end == name_start || end >= text.size() || text[end] != ';') return 0;
  return end + 1 - at;
}

// Highlights the term in one run of text between tags. A match must start
// and end on a character boundary: never inside a character reference.
void HighlightText(std::string_view text, std::string_view needle, std::string& out) {
  // The vector has size + 1 entries, so the end of a match that reaches the end of the text can be
  // checked too.
  std::vector<bool> boundary(text.size() + 1, true);
  for (size_t at = 0; at < text.size(); ++at) {
    const size_t length = ReferenceLength(text, at);
    // Only positions inside a reference become non-boundaries. The "&" and the position after ";"
    // stay boundaries, so a whole reference can still be matched. In "&amp; amp", positions 1 to 4
    // are marked false.
    for (size_t inside = 1; inside < length; ++inside) boundary[at + inside] = false;
    // Skips to the end of the reference so that the bytes inside it are not scanned again as
    // possible reference starts.
    if (length > 0) at += length - 1;
  }
  size_t copied = 0;
  size_t at = text.find(needle);
  while (at != std::string_view::npos) {
    // Both ends are checked. Otherwise, with "amp" as the needle, the "amp" inside "&amp;" would
    // be wrapped.
    if (boundary[at] && boundary[at + needle.size()]) {
      out.append(text.substr(copied, at - copied));
      out += "<font class=\"hilight\">";
      out.append(needle);
      out += "</font>";
      // The search resumes after the whole match, so matches never overlap. "aa" in "aaa" is
      // highlighted once and the last "a" is left plain.
      copied = at + needle.size();
      at = text.find(needle, copied);
    } else {
      // A rejected position is retried one byte later, so a real match that begins just after it
      // is still found.
      at = text.find(needle, at + 1);
    }
  }
  // Copies the text after the last highlight, or the whole run if nothing matched.
  out.append(text.substr(copied));
}

}  // namespace

// Integer division does the rounding up. 25 hits give 24 / 10 + 1 = 3 pages, 10 hits give 1, and 0
// hits give -1 / 10 + 1 = 1.
int32_t PageCount(int32_t hits) { return (hits - 1) / kResultsPerPage + 1; }

// Only "&", "<" and ">" are replaced. Every other byte, including code page 1256 letters, is
// copied unchanged. The reserve is only a lower bound.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HighlightTerm(std::string_view html, std::string_view term) {
  // The term is escaped so that it matches the way it reads in HTML text. For example, "a < b" is
  // searched for as "a &lt; b".
  const std::string needle = HtmlEscape(term);
  // An empty needle would be found at every position without copied ever advancing, so the html is
  // returned as it is.
  if (needle.empty()) return std::string(html);
  std::string out;
  out.reserve(html.size() + 64);
  size_t at = 0;
  // Each pass handles one text run and then the tag that follows it, if there is one.
  while (at < html.size()) {
    const size_t tag = html.find('<', at);
    // The text run goes from at up to the next "<", or to the end of the html when no tag follows.
    HighlightText(html.substr(at, tag == std::string_view::npos ? std::string_view::npos : tag - at), needle, out);
    if (tag == std::string_view::npos) break;
    // A tag runs to its closing ">" outside quoted attribute values; an
    // unclosed tag runs to the end.
    size_t end = tag + 1;
    // Holds the opening quote character while inside an attribute value, so a ">" inside quotes
    // does not end the tag.
    char quote = 0;
    for (; end < html.size(); ++end) {
      const char c = html[end];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // Adding 1 includes the closing ">". For an unclosed tag, end is already html.size(), so min
    // keeps the slice inside the html.
    end = std::min(end + 1, html.size());
    out.append(html.substr(tag, end - tag));
    at = end;
  }
  return out;
}

std::string ResultPageHtml(std::string_view term, int32_t hits, int32_t page, int32_t page_count,
                           const std::vector<TResultRow>& rows) {
  // Builds the header table: the escaped term in red, the hit count, then the page and the page
  // count.
  const THeaderWords& words = HeaderWords();
  std::string html =
      "<table bgcolor=\"#e0e0e0\" class=\"pageHeader\" width=\"100%\" border=\"0\"><tr><td width=\"33%\" "
      "align=\"right\">" +
      words.results_of_phrase + "<font style=\"color:red\">" + HtmlEscape(term) +
      "</font></td><td width=\"33%\" align=\"center\">" + std::to_string(hits) + words.items_found +
      "</td><td width=\"33%\" align=\"left\">" + words.page + std::to_string(page) + words.of +
      std::to_string(page_count) + "</td></tr></table><table width=\"100%\" border=\"0\">";
  // Starts at the count of rows on earlier pages and is incremented before each row, so page 4
  // numbers its rows from 31.
  int64_t row_number = (static_cast<int64_t>(page) - 1) * kResultsPerPage;
  for (const TResultRow& row : rows) {
    ++row_number;
    // The raw term is passed here because HighlightTerm escapes it itself. An empty name still
    // gives a row such as "32 - ".
    html += "<tr><td class=\"Question\">" + std::to_string(row_number) + " - " + HighlightTerm(row.name, term) +
            "</td></tr><tr><td class=\"Answer\">" + HighlightTerm(row.summary, term) + "</td></tr>";
  }
  html += "</table>";
  return html;
}

}  // namespace vorlek
