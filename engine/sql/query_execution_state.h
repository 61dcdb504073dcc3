#pragma once
// TQueryExecutionState: what one run of a planned statement holds: the
// answer table and its cursor, the walk's outer-join state and rows written,
// the progress counters, the answers of sub-queries and the conditions taken
// apart for fast tests, the record of the rows the walk turned away, and
// the answer tables a chain of set queries shares. The executors
// (query_execution.cpp, select_execution.cpp and the others) fill it; most
// of it is cleared or replaced at the next run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/query_seams.h"
#include "engine/sql/direct_columns.h"
#include "engine/sql/fast_condition.h"
#include "engine/sql/sub_query_values.h"
#include "engine/sql/walk_rejections.h"

namespace vorlek {

class TDataDirectory;
class TDataQuery;
class TLiveColumnEvaluator;
class TSetChainCursors;
struct TKeptWalk;

// The records of an answer held in memory before it moves to the disk.
inline constexpr int64_t kAnswerSpillBytes = int64_t{16} << 20;

struct TQueryExecutionState {
  // ----- Of the last run -----
  uint8_t executed = 0;
  double execution_time = 0;
  uint32_t rows_affected = 0;
  // The expression items of a live result, computed by its cursor.
  std::unique_ptr<TLiveColumnEvaluator> live_columns;
  // The record an INSERT builds its rows in, kept for every run.
  std::vector<uint8_t> insert_record;
  // The answer table's cursor, the target's cursor of the definition and
  // maintenance kinds, or (live result) the first source table's cursor.
  TDataCursor* result_cursor = nullptr;
  std::unique_ptr<TDataCursor> owned_result_cursor;

  // ----- The walk (select_execution.cpp) -----
  // Of the walk: whether each outer-join group (by its first level) met a
  // match for the current rows before it, and the levels null-extended
  // right now (first > last: none).
  std::vector<uint8_t> group_matched;
  size_t null_first = 1;
  size_t null_last = 0;
  // The most rows the answer table held at once in the last execution.
  uint32_t peak_result_rows = 0;
  // Progress over the driver table's rows (StartProgress, CountDriverRow).
  uint32_t progress_total = 0;
  uint32_t progress_rows = 0;
  int32_t progress_reported = -1;
  // Rows below this count reach no percentage worth asking about: counting
  // one is a comparison, not a division and a call to the session.
  uint32_t progress_quiet_until = 0;
  bool progress_aborted = false;

  // ----- Set query chains (set_query_rows.cpp) -----
  // The earlier set query whose answer table this one fills (not owned).
  TDataQuery* answer_lender = nullptr;
  // Of a set query that lends its answer: the definition it was made to.
  std::unique_ptr<TTableDefinition> lent_definition;
  // Of the chain's first query: the set queries that lend their answers,
  // and each set query's rows (unset: the set query had no answer).
  std::vector<TDataQuery*> set_answer_lenders;
  std::vector<std::optional<std::vector<std::vector<uint8_t>>>> set_query_rows;
  // Of the chain's first query: the source cursors its queries share.
  std::unique_ptr<TSetChainCursors> chain_cursors;

  // ----- Sub-queries and row tests -----
  // The answer column of each sub-query, read once per execution.
  std::vector<std::pair<TParsedQuery*, TSubQueryValues>> sub_query_values;
  // Of an IN sub-query whose rows no one reads but the outer statement's
  // tests (no plan is written): the answer column's values, taken as the
  // walk finds the rows instead of stored in the answer table and read back
  // from it. Made by each execution of the sub-query, handed over at the
  // outer statement's first test.
  std::optional<TSubQueryValues> walked_answer;
  // While a replayed walk's answer is taken as values and the value of an
  // accepted row is its answered column's slot as the kept walk noted it
  // (set by GenerateRows, empty otherwise): takes the slots, none NULL, of
  // count rows met one after another (stride bytes apart), each as handing
  // its row on would have built and kept its value; taken gets the rows
  // taken. False when the answer is complete: the last row taken completed
  // it.
  std::function<bool(const uint8_t* slots, size_t count, size_t stride, size_t& taken)> take_answered_slots;

  // ----- The walk's record of its rows -----
  // The plain columns a row of GenerateRows' walk copies from its source.
  TDirectColumns direct_columns;
  // The rows this walk turned away by its WHERE, noted for the outer
  // statement; and during a walk, a sub-query's such rows this walk turns
  // away untested (walk_rejections.h).
  TWalkRejections walk_rejections;
  const TWalkRejections* skipped_rejections = nullptr;
  // During a walk: that sub-query's record when this walk starts past the
  // rows it covered (StartsPastCover), else null.
  const TWalkRejections* skipped_cover = nullptr;
  // Of a walk that records its rejections over every row: the key its
  // record is kept past the statement under (RowConditionKey; empty when it
  // is not), and the record an earlier statement's walk kept under it.
  std::string kept_walk_key;
  std::shared_ptr<const TKeptWalk> replayed_walk;
  // The conditions the walk tests row by row, taken apart at their first
  // test in an execution (their constants and parameters fixed by then);
  // cleared with the sub-query answers.
  std::vector<std::unique_ptr<TFastCondition>> fast_conditions;
  TFastCondition* last_fast_condition = nullptr;
  void ClearExecutionValues() {
    sub_query_values.clear();
    fast_conditions.clear();
    last_fast_condition = nullptr;
  }

  // ----- The answer table (answer_table.cpp) -----
  // The database of a temporary answer table (the session's private
  // directory), released with the query.
  TDataDirectory* answer_database = nullptr;
  bool answer_table_temporary = false;
  std::string answer_table_name;
  // The definition the temporary answer table was made to, so that the next
  // statement of the handle may take the table (spare_answer.h).
  std::unique_ptr<TTableDefinition> answer_definition;
  // An answer table taken from an earlier statement (spare_answer.h) still
  // holds that statement's rows. The execution's refill empties it or
  // rewrites its sole row in place (TAnswerRefill), whichever it needs; a
  // reader of the answer before that (TDataQuery::SettledResultCursor) has
  // it emptied first, so that nobody sees a row the statement did not make.
  bool answer_rows_left = false;
  // The private directory on disk an answer held in memory spills to; empty
  // when the answer is on disk already or belongs in memory.
  std::string answer_spill_directory;
  // Or, without a private directory set, the current directory at the spill.
  bool answer_spills_to_current_directory = false;
  // The bytes of records past which it spills.
  int64_t answer_spill_bytes = kAnswerSpillBytes;
};

}  // namespace vorlek
