// The plan sections a SELECT writes: the tables involved, how the result
// set is generated, the WHERE terms with where each is tested, and the
// joins. Every line goes through AddPlanLine, which does nothing while the
// statement handle's plan flag is clear.
#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/cursor/filter.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/text_utils.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

void TDataQuery::WriteTablesInvolved() {
  for (auto& table : source_tables) table->cursor->Refresh();
  if (!GetWantPlan()) return;
  AddPlanLine("Tables Involved");
  AddPlanLine("---------------");
  AddPlanLine("");
  for (const auto& table : source_tables) {
    const std::string mode = table->exclusive != 0 ? ") table opened exclusive, has " : ") table opened shared, has ";
    AddPlanLine(table->table_name + " (" + table->correlation_name + mode +
                std::to_string(table->cursor->GetTableRecordCount()) + " rows");
  }
  AddPlanLine("");
}

void TDataQuery::WriteResultSetGeneration() {
  if (!GetWantPlan()) return;
  AddPlanLine("Result Set Generation");
  AddPlanLine("---------------------");
  AddPlanLine("");
  AddPlanLine("Result set will be canned");
  AddPlanLine("");
  if (has_group_by != 0 && group_by_implicit != 0) {
    AddPlanLine("Result set will consist of one grouped row");
    AddPlanLine("");
  } else if (has_group_by != 0) {
    AddPlanLine("Result set will consist of one or more grouped rows");
    AddPlanLine("");
    AddPlanLine("Result set will be grouped by the following column(s) using a temporary index:");
    AddPlanLine("");
    for (const auto& item : group_by_fields) {
      uint16_t result_no = 0;
      const TResultField* field = nullptr;
      if (item->name.empty()) {
        if (item->column_number >= 1 && static_cast<size_t>(item->column_number) <= result_fields.size())
          field = result_fields[static_cast<size_t>(item->column_number - 1)].get();
      } else {
        field = FindResultColumn(true, item->name, result_no, item->table_name);
      }
      if (field != nullptr) AddPlanLine(field->result_name);
    }
    AddPlanLine("");
    if (having != nullptr) {
      AddPlanLine("The expression:");
      AddPlanLine("");
      AddPlanLine(ExpressionToSQLText(having.get()));
      AddPlanLine("");
      AddPlanLine("will be applied to each grouped row in the result set after the result set is generated");
      AddPlanLine("");
    }
  } else if (distinct != 0) {
    AddPlanLine("Result set will consist of one or more distinct rows");
    AddPlanLine("");
    AddPlanLine("Duplicate result set rows will be removed using a temporary index on all of the result set columns");
    AddPlanLine("");
  } else {
    AddPlanLine("Result set will consist of one or more rows");
    AddPlanLine("");
  }
  if (has_order_by != 0) {
    AddPlanLine(order_by_no_case != 0
                    ? "Result set will be ordered by the following column(s) using a case-insensitive temporary index:"
                    : "Result set will be ordered by the following column(s) using a case-sensitive temporary index:");
    AddPlanLine("");
    const TIndexDesc index = BuildResultPrimaryIndex();
    for (uint8_t i = 0; i < index.key_field_count; ++i) {
      const uint16_t number = index.key_field_numbers[i];
      if (number == kRecordIDFieldNumber || number == kRecordHashFieldNumber) continue;
      if (number == 0 || number > result_fields.size()) continue;
      AddPlanLine(result_fields[number - 1u]->result_name + (index.descending_flags[i] != 0 ? " DESC" : " ASC"));
    }
    AddPlanLine("");
  } else if (has_group_by != 0 && group_by_implicit == 0) {
    AddPlanLine("Result set will be ordered by the temporary index created for the grouping");
    AddPlanLine("");
  }
  if (!set_queries.empty()) {
    AddPlanLine(
        "Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT operations, and any "
        "distinct merging will use a temporary index");
    AddPlanLine("");
  }
}

void TDataQuery::WriteScanExpressionSection() {
  if (!GetWantPlan() || scan_expression == nullptr) return;
  AddPlanLine("Scan Expression Execution");
  AddPlanLine("-------------------------");
  AddPlanLine("");
  AddPlanLine("The expression:");
  AddPlanLine("");
  AddPlanLine(ExpressionToSQLText(scan_expression.get()));
  AddPlanLine("");
  AddPlanLine(
      "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is generated");
  AddPlanLine("");
}

void TDataQuery::WriteJoinExecutionHeader() {
  if (!GetWantPlan() || source_tables.size() < 2) return;
  AddPlanLine("Join Execution");
  AddPlanLine("--------------");
  AddPlanLine("");
  if (join_optimize_costs != 0) {
    AddPlanLine("Costs ARE being taken into account when executing this join");
    AddPlanLine(
        "Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to stop "
        "considering costs when optimizing this join");
  } else {
    AddPlanLine("Costs ARE NOT being taken into account when executing this join");
    AddPlanLine(
        "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to consider costs "
        "when optimizing this join");
  }
  AddPlanLine("");
}

void TDataQuery::StartProgress() {
  if (walk_order.empty())
    progress_total = 0;
  else if (walk_order.front()->HasListedRecords())
    progress_total = walk_order.front()->ListedRecordCount();
  else
    progress_total = walk_order.front()->cursor->GetRecordCount();
  progress_rows = 0;
  progress_reported = -1;
  progress_quiet_until = 0;
  progress_aborted = false;
}

namespace {

// The first count of rows whose percentage of total reaches target, as
// CountDriverRow computes the percentage: (rows * 100 + total / 2) / total
// below the total, 100 from it on (and always 100 without a total).
uint32_t FirstRowAtPercent(uint64_t target, uint32_t total) {
  if (target > 100) return UINT32_MAX;
  if (total == 0) return 0;
  const uint64_t first = (target * total - total / 2 + 99) / 100;
  return static_cast<uint32_t>(std::min<uint64_t>(total, first));
}

}  // namespace

void TDataQuery::CountDriverRow() {
  ++progress_rows;
  if (progress_rows < progress_quiet_until) return;
  // No total, or more rows than the total counted: 100, never a division
  // by nothing or a percentage past the end.
  uint32_t percent = 100;
  if (progress_total > 0 && progress_rows < progress_total)
    percent = static_cast<uint32_t>((static_cast<uint64_t>(progress_rows) * 100 + progress_total / 2) / progress_total);
  // A step is at least 1: a percentage not past the last one reported is
  // never reported, whatever the step (asked of the session only past it).
  if (progress_reported >= 0 && static_cast<int32_t>(percent) <= progress_reported) {
    progress_quiet_until = FirstRowAtPercent(static_cast<uint64_t>(progress_reported) + 1, progress_total);
    return;
  }
  const int32_t step = std::max<int32_t>(GetProgressStep(), 1);
  if (progress_reported >= 0 && static_cast<int32_t>(percent) < progress_reported + step) {
    progress_quiet_until = FirstRowAtPercent(static_cast<uint64_t>(progress_reported) + step, progress_total);
    return;
  }
  progress_reported = static_cast<int32_t>(percent);
  progress_quiet_until = FirstRowAtPercent(static_cast<uint64_t>(progress_reported) + 1, progress_total);
  bool abort = false;
  RelayQueryProgress(static_cast<uint16_t>(percent), abort);
  if (abort) progress_aborted = true;
}

void TDataQuery::CountDriverRows(uint32_t count) {
  // Between two reports rows are only counted: the count jumps to the first
  // row whose percentage reaches the next step, which CountDriverRow then
  // counts and reports.
  const uint64_t end = uint64_t{progress_rows} + count;
  // Rows below the quiet mark are only counted, one by one as at once.
  if (end < progress_quiet_until) {
    progress_rows = static_cast<uint32_t>(end);
    return;
  }
  const uint64_t total = progress_total;
  // Rows that end no further than the percentage last reported reach no
  // step, whatever it is: counted without asking the session for it, as a
  // replayed walk counts the rows between two of its rows.
  if (progress_reported >= 0 && !progress_aborted) {
    const uint64_t percent = total > 0 && end < total ? (end * 100 + total / 2) / total : 100;
    if (percent <= static_cast<uint64_t>(progress_reported)) {
      progress_rows = static_cast<uint32_t>(end);
      return;
    }
  }
  const uint64_t step = static_cast<uint64_t>(std::max<int32_t>(GetProgressStep(), 1));
  while (progress_rows < end && !progress_aborted) {
    if (progress_reported >= 0) {
      const uint64_t target = static_cast<uint64_t>(progress_reported) + step;
      if (target > 100) {
        progress_rows = static_cast<uint32_t>(end);
        return;
      }
      // Below the total the percentage is (rows * 100 + total / 2) / total;
      // from the total on it is 100.
      const uint64_t first = std::min(total, (target * total - total / 2 + 99) / 100);
      if (first > end) {
        progress_rows = static_cast<uint32_t>(end);
        return;
      }
      if (first > uint64_t{progress_rows} + 1) progress_rows = static_cast<uint32_t>(first - 1);
    }
    CountDriverRow();
  }
}

void TDataQuery::FinishProgress() {
  if (progress_aborted || progress_reported == 100) return;
  progress_reported = 100;
  bool abort = false;
  RelayQueryProgress(100, abort);
}

}  // namespace vorlek
