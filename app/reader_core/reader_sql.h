#pragma once
// The SQL texts the reader runs against the book's two tables:
// arabicmasaelgroups (id, fatherId, name, _order) and arabicmasael (id,
// groupId, summary). Texts are code page 1256 bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlek {

// Answers shown on one result page.
inline constexpr int32_t kResultsPerPage = 10;

// The term inside a quoted SQL literal: every quote doubled, so the literal
// ends only where the statement text ends it and the text stays one
// statement, whatever the user typed. "%" and "_" keep their LIKE meaning.
std::string SqlLiteralText(std::string_view term);

// Every answer holding the term (its row count is the hit count).
std::string CountSql(std::string_view term);
// The answers of result page `page` (from 1): the first ten holding the term
// after the (page - 1) * 10 before them.
std::string PageSql(std::string_view term, int32_t page);
// The child groups of a group (0: the top level), in their order.
std::string GroupsSql(int32_t father_id);
// The answers of a group.
std::string AnswersSql(int32_t group_id);
// The group of a result row.
std::string GroupNameSql(int32_t group_id);

}  // namespace vorlek
