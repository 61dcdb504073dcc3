#pragma once
// The HTML of one result page of a search: a header table with the term, the
// hit count and the page position, then one question line (the group's name)
// and one answer line per hit, each occurrence of the term highlighted. All
// texts are code page 1256 bytes; names and summaries are HTML as the book
// stores them, the term is text typed by the user.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

struct TResultRow {
  std::string name;     // the group's name; empty when the answer has no group
  std::string summary;  // the answer's HTML
};

// (hits - 1) div 10 + 1, truncating toward zero: no hits still make page 1.
int32_t PageCount(int32_t hits);

// Text as HTML element content: & < > as character references. Quotes stay:
// the term never goes into an attribute, and a quote in the book's text
// reads as itself, so the escaped term matches it there.
std::string HtmlEscape(std::string_view text);

// Puts <font class="hilight">…</font> around every occurrence of the term in
// the text between tags of html. Tags, attribute values, character
// references and the highlights already inserted are never touched, so the
// page stays well-formed whatever the term is ("font", "<", "class"...). The
// term is matched as it reads in HTML text (escaped), case-sensitively.
std::string HighlightTerm(std::string_view html, std::string_view term);

// The whole page: header, rows numbered from (page - 1) * 10 + 1, closing
// tag.
std::string ResultPageHtml(std::string_view term, int32_t hits, int32_t page, int32_t page_count,
                           const std::vector<TResultRow>& rows);

}  // namespace vorlek
