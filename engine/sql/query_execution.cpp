// TDataQuery::Execute: timing, the plan's header and footer, sub-queries and
// set queries before their statement, and the dispatch on the statement kind.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/lib/os_services.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

namespace {

inline constexpr size_t kPlanWidth = 80;

bool IsPlanBreak(char c) { return c == ' ' || c == ',' || c == '-' || c == '\r' || c == '\n'; }

std::string TrimTrailingBlanks(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text;
}

std::string_view SetOperationName(uint8_t operation) {
  switch (operation) {
    case kSetUnion: return "UNION";
    case kSetUnionAll: return "UNION ALL";
    case kSetIntersect: return "INTERSECT";
    case kSetIntersectAll: return "INTERSECT ALL";
    case kSetExcept: return "EXCEPT";
    case kSetExceptAll: return "EXCEPT ALL";
    default: return "";
  }
}

// The statement's reads of its source tables (TDataTable::BeginStatementReads),
// a table two cursors read counted once; they end with the statement on
// every path.
class TStatementReads {
 public:
  TStatementReads() = default;
  TStatementReads(const TStatementReads&) = delete;
  TStatementReads& operator=(const TStatementReads&) = delete;
  ~TStatementReads() {
    try {
      End();
    } catch (...) {
    }
  }
  void Add(TDataTable* table) {
    // Only a table with a lock entry takes read locks to keep.
    if (table == nullptr || table->LockEntry() == nullptr ||
        std::find(tables_.begin(), tables_.end(), table) != tables_.end())
      return;
    tables_.push_back(table);
    table->BeginStatementReads();
  }
  void End() {
    while (!tables_.empty()) {
      TDataTable* table = tables_.back();
      tables_.pop_back();
      table->EndStatementReads();
    }
  }

 private:
  std::vector<TDataTable*> tables_;
};

}  // namespace

// Wraps at the last allowed break before column 80; a run of more than 80
// characters without a break is cut at 80, so no plan line is ever wider.
std::string WrapPlanText(std::string_view text) {
  std::string wrapped;
  size_t line_start = 0;
  while (line_start < text.size()) {
    size_t newline = text.find_first_of("\r\n", line_start);
    size_t line_end = newline == std::string_view::npos ? text.size() : newline;
    if (line_end - line_start <= kPlanWidth) {
      wrapped.append(text.substr(line_start, line_end - line_start));
      if (newline == std::string_view::npos) break;
      // Keep the caller's own line break (CR LF, LF or CR) as written.
      size_t next = newline + 1;
      if (text[newline] == '\r' && next < text.size() && text[next] == '\n') ++next;
      wrapped.append(text.substr(newline, next - newline));
      line_start = next;
      continue;
    }
    size_t cut = line_start + kPlanWidth;
    size_t at = cut;
    while (at > line_start && !IsPlanBreak(text[at - 1])) --at;
    if (at == line_start) at = cut;  // no break: cut at 80
    wrapped.append(text.substr(line_start, at - line_start));
    while (!wrapped.empty() && wrapped.back() == ' ') wrapped.pop_back();
    wrapped.append("\r\n");
    line_start = at;
    while (line_start < line_end && text[line_start] == ' ') ++line_start;
  }
  return wrapped;
}

void TDataQuery::AddPlanLine(std::string_view text) {
  if (!GetWantPlan()) return;
  owner->AddPlanItem(WrapPlanText(text));
}

void TDataQuery::AddPlanRule(char c) { AddPlanLine(std::string(kPlanWidth, c)); }

void TDataQuery::Execute(TDataCursor*& result) {
  const uint32_t start = GetTicks();
  const bool want_plan = GetWantPlan();
  if (want_plan) {
    const char rule = (SubQueryRole() == kSubQueryRoleNone && set_operation == kSetNone) ? '=' : '-';
    AddPlanRule(rule);
    if (SubQueryRole() != kSubQueryRoleNone) {
      AddPlanLine("Sub-query");
    } else if (set_operation != kSetNone) {
      AddPlanLine(std::string(SetOperationName(set_operation)) + " query");
    } else {
      AddPlanLine("SQL statement (Executed with 4.22 Build 1)");
    }
    AddPlanRule(rule);
    AddPlanLine("");
    AddPlanLine(TrimTrailingBlanks(statement_text));
    AddPlanLine("");
  }
  // A statement reads what was committed before it began. A table the
  // session keeps open (a statement prepared on it, a kept answer) keeps its
  // caches warm, and look-ups that find what they want there never look at
  // the files: each statement checks them once under its own read lock.
  // Two cursors of the statement on one table (a self-join) share it and
  // its version: one check of its files serves both, the other cursor's
  // next operation finding any change in the version.
  // A SELECT keeps each table's read lock from one of its operations to the
  // next for a moment: its own check of the files below then serves its
  // first reads as well. A statement that writes gives its read locks back
  // at once: its write and commit locks need every reader gone.
  TStatementReads statement_reads;
  for (size_t i = 0; i < source_tables.size(); ++i) {
    TDataCursor* cursor = source_tables[i]->cursor.get();
    if (cursor == nullptr || !cursor->IsOpen()) continue;
    TDataTable* table = cursor->TablePointer();
    if (statement_kind == kStatementSelect) statement_reads.Add(table);
    const bool checked = table != nullptr && std::any_of(source_tables.begin(), source_tables.begin() + i,
                                                         [&](const auto& earlier) {
                                                           const TDataCursor* other = earlier->cursor.get();
                                                           return other != nullptr && other->IsOpen() &&
                                                                  other->TablePointer() == table;
                                                         });
    if (!checked) cursor->CheckFilesForChanges();
  }
  for (auto& sub_query : sub_queries) sub_query->Execute(result);
  ExecuteSetQueries(result);
  result = nullptr;
  switch (statement_kind) {
    case kStatementSelect:
      ExecuteSelect();
      SpillAnswerTable();
      rows_affected = result_cursor != nullptr ? result_cursor->GetRecordCount() : 0;
      result = result_cursor;
      executed = 1;
      break;
    case kStatementInsert:
      ExecuteInsertStatement();
      break;
    case kStatementUpdate:
      ExecuteUpdateStatement();
      break;
    case kStatementDelete:
      ExecuteDeleteStatement();
      break;
    case kStatementStartTransaction:
    case kStatementRollback:
    case kStatementCommit:
      ExecuteTransactionStatement();
      break;
    case kStatementUnknown:
    case kStatementBackup:
    case kStatementRestore:
      break;
    default:
      if (statement_kind < kStatementBackup) ExecuteDefinitionStatement();
      break;
  }
  statement_reads.End();
  const uint32_t now = GetTicks();
  // A tick that did not rise (or a clock that went back) is no time at all.
  execution_time = now > start ? TicksElapsed(start, now) / 1000.0 : 0;
  if (want_plan) {
    if (SubQueryRole() == kSubQueryRoleNone && set_operation == kSetNone) {
      char seconds[32];
      const auto end = std::to_chars(seconds, seconds + sizeof seconds, execution_time).ptr;
      AddPlanRule('=');
      AddPlanLine(">>>>> " + std::to_string(rows_affected) + " rows affected in " + std::string(seconds, end) +
                  " seconds");
      AddPlanRule('=');
    } else {
      AddPlanRule('-');
      AddPlanLine("");
    }
  }
}

}  // namespace vorlek
