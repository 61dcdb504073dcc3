/*
 * Joins each answer of one result page with its group's name and renders the rows through
 * ResultPageHtml.
 */
#include "app/reader_core/book_source.h"

#include "app/reader_core/result_page.h"

namespace vorlek {

std::string BuildResultPage(TBookSource& book, std::string_view term, int32_t hits, int32_t page,
                            int32_t page_count) {
  std::vector<TResultRow> rows;
  for (TAnswerRow& answer : book.ResultPage(term, page)) {
    TResultRow row;
    // A NULL group leaves the name empty; any other group costs one GroupName lookup per row.
    if (answer.group_id.has_value()) row.name = book.GroupName(*answer.group_id);
    row.summary = std::move(answer.summary);
    rows.push_back(std::move(row));
  }
  return ResultPageHtml(term, hits, page, page_count, rows);
}

}  // namespace vorlek
