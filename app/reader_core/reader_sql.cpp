/*
 * Builds the SQL texts the reader runs, as plain strings. Search terms pass through SqlLiteralText
 * before being spliced into a LIKE literal, and group ids are spliced in as decimal numbers.
 */
#include "app/reader_core/reader_sql.h"

namespace vorlek {
namespace {

// Wraps the doubled-quote term in "%…%" so the LIKE condition matches the term anywhere in
// summary. For example, "ab" gives summary like '%ab%'.
std::string LikeCondition(std::string_view term) { return "summary like '%" + SqlLiteralText(term) + "%'"; }

}  // namespace

std::string SqlLiteralText(std::string_view term) {
  std::string text;
  // Reserves room for the term plus a few doubled quotes. More quotes only make the string grow.
  text.reserve(term.size() + 4);
  for (const char c : term) {
    text += c;
    // Each quote is followed by a second one, so "it's" becomes "it''s" and the literal cannot
    // close early.
    if (c == '\'') text += '\'';
  }
  return text;
}

std::string CountSql(std::string_view term) { return "Select * from arabicmasael where " + LikeCondition(term); }

std::string PageSql(std::string_view term, int32_t page) {
  // Computed in 64 bits so that (page - 1) * 10 cannot overflow int32. For example, page 3 skips
  // (3 - 1) * 10 = 20 rows.
  const int64_t skipped = (static_cast<int64_t>(page) - 1) * kResultsPerPage;
  // The subquery lists the ids of the first `skipped` matching rows. The outer query takes the
  // first ten matching rows whose ids are not in that list.
  return "Select * from arabicmasael where " + LikeCondition(term) +
         " and id not in (Select id from arabicmasael where " + LikeCondition(term) + " top " +
         std::to_string(skipped) + ") top " + std::to_string(kResultsPerPage);
}

std::string GroupsSql(int32_t father_id) {
  return "select * from arabicmasaelgroups where fatherId=" + std::to_string(father_id) + " order by _order";
}

std::string AnswersSql(int32_t group_id) {
  return "select * from arabicmasael where groupId=" + std::to_string(group_id);
}

std::string GroupNameSql(int32_t group_id) {
  return "Select * from arabicmasaelgroups where id=" + std::to_string(group_id);
}

}  // namespace vorlek
