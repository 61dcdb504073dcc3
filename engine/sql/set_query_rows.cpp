// Set query chains: the set queries of one chain (A UNION B EXCEPT C ...)
// run one after another before the chain's first query, and their rows are
// merged into its answer (ExecuteSetOperation).
//
// A set query's answer is only ever read back by that merge, so its rows
// are taken (in the first query's layout) as soon as it has run. Its answer
// table is then free for the next set query: set queries whose answers are
// made to one definition share the first one's table, and a chain of n parts
// makes one answer table instead of n. A chain of UNION ALL alone takes no
// rows early: its merge copies each answer straight into the first query's,
// BLOBs and all, and keeps no rows in memory.
#include <algorithm>
#include <memory>

#include "engine/sql/data_query.h"
#include "engine/sql/spare_answer.h"

namespace vorlek {

namespace {

// The answers a chain shares are told apart by definition; a chain whose
// parts differ more than this makes its own tables past the first few.
constexpr size_t kMaxSetAnswerLenders = 4;

// Whether a set query's answer is the private table of the kind a chain may
// share: temporary, not enciphered, not the LASTAUTOINC row.
bool SharesSetAnswer(const TDataQuery& query) {
  return query.IsSetQuery() && query.parent_query != nullptr && query.select_identity == 0 && query.encrypted == 0 &&
         query.table_name.empty() && !query.parent_query->SetChainAppendsOnly();
}

}  // namespace

bool TDataQuery::SetChainAppendsOnly() const {
  return std::all_of(set_queries.begin(), set_queries.end(),
                     [](const auto& query) { return query->set_operation == kSetUnionAll; });
}

bool TDataQuery::BorrowSetAnswer(const TTableDefinition& definition) {
  if (!SharesSetAnswer(*this)) return false;
  for (TDataQuery* lender : parent_query->set_answer_lenders) {
    if (lender->lent_definition == nullptr || !SameAnswerDefinition(*lender->lent_definition, definition)) continue;
    answer_lender = lender;
    result_cursor = lender->result_cursor;
    return true;
  }
  return false;
}

void TDataQuery::LendSetAnswer(const TTableDefinition& definition) {
  if (!SharesSetAnswer(*this) || !answer_table_temporary || result_cursor != owned_result_cursor.get() ||
      parent_query->set_answer_lenders.size() >= kMaxSetAnswerLenders)
    return;
  lent_definition = std::make_unique<TTableDefinition>(definition);
  parent_query->set_answer_lenders.push_back(this);
}

TSetChainCursors* TDataQuery::SharedChainCursors() {
  TDataQuery* first = IsSetQuery() ? parent_query : (set_queries.empty() ? nullptr : this);
  if (first == nullptr || statement_kind != kStatementSelect || select_identity != 0 || source_tables.size() != 1)
    return nullptr;
  if (first->chain_cursors == nullptr) first->chain_cursors = std::make_unique<TSetChainCursors>();
  return first->chain_cursors.get();
}

void TDataQuery::ExecuteSetQueries(TDataCursor*& result) {
  set_query_rows.clear();
  const bool take_rows = result_cursor != nullptr && !SetChainAppendsOnly();
  // The parts sharing an answer table have one record size: one buffer
  // serves them all.
  std::vector<uint8_t> in;
  for (auto& set_query : set_queries) {
    TDataQuery& query = *set_query;
    // The lender's answer may have moved to the disk in its own run.
    if (query.answer_lender != nullptr) query.result_cursor = query.answer_lender->result_cursor;
    query.Execute(result);
    if (!take_rows) continue;
    if (query.result_cursor == nullptr) {
      set_query_rows.emplace_back();
      continue;
    }
    TDataCursor& source = *query.result_cursor;
    std::vector<std::vector<uint8_t>> rows;
    in.assign(source.GetRecordSize(), 0);
    // Already so for an answer filled in its primary index's order.
    if (source.CurrentIndexNumber() != 0) source.SetIndexNumber(0);
    source.SetToBegin();
    while (source.GetNextRecord(in.data()) == kReadOK) {
      std::vector<uint8_t> out(result_cursor->GetRecordSize(), 0);
      BuildSetRow(source, in.data(), out.data());
      rows.push_back(std::move(out));
    }
    set_query_rows.emplace_back(std::move(rows));
  }
}

}  // namespace vorlek
