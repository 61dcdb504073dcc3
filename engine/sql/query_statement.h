#pragma once
// TQueryStatement: the handle through which a client runs one SQL statement
// on an open database. It owns the statement's query, the expression parser
// and verifier shared by all queries of the statement, and the parameter
// list the parser fills. What differs between a local and a remote database
// is done by the runner the handle chooses when it is made
// (statement_runner.h): on a local one Prepare parses and verifies, Execute
// binds the parameter values and runs the statement (TLocalStatement); on a
// remote one each operation is one request on the session's link to a twin
// handle on the server (TRemoteStatement), and the query stays unmade.
//
// Every Prepare parses into a new query: nothing of an earlier statement
// (hidden columns, opened tables, an executed flag) survives into the next.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/cursor/local_or_remote.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_verifier.h"
#include "engine/expr/query_seams.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/method_pointer.h"
#include "engine/lib/safe_object.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement_local.h"
#include "engine/sql/query_statement_remote.h"
#include "engine/sql/spare_answer.h"
#include "engine/sql/statement_runner.h"

namespace vorlek {

class TDataCursor;
class TKeptWalks;

// The statement requests of a remote handle.
inline constexpr uint16_t kRequestCreateStatement = 790;
inline constexpr uint16_t kRequestPrepareStatement = 800;
inline constexpr uint16_t kRequestExecuteStatement = 810;
inline constexpr uint16_t kRequestFreeStatement = 820;
inline constexpr uint16_t kRequestSaveResult = 830;
// The callback kind a remote SELECT, INSERT, UPDATE or DELETE reports its
// row progress with (the client answers whether to abort).
inline constexpr uint16_t kCallbackQueryProgress = 3;
// What a remote handle opens its result cursor's database as when the result
// is an answer table.
inline constexpr std::string_view kRemoteQueryDatabaseName = "Remote_Query";

using TQueryProgressEvent = TMethod<void(uint16_t percent, bool& abort)>;
using TStatementProgressEvent = TMethod<void(uint16_t percent)>;
using TStatementSteppedProgressEvent = TMethod<void(std::string_view step, uint16_t percent)>;
using TStatementDataLostEvent =
    TMethod<void(uint8_t cause, std::string_view context, bool& continue_operation, bool& stop_asking)>;
using TStatementLogEvent = TMethod<void(std::string_view message)>;

// The statement's kind and context before a statement has been read.
inline constexpr std::string_view kStatementContext = "SQL statement";

// Parameter values of Execute: one descriptor per value (its type, subtype,
// physical size and scale, and the offset of its slot in the record), and
// the record: at each slot a null byte (0 = NULL) and the value. A BLOB
// slot holds a 32-bit length and a 32-bit handle of the bytes, which the
// caller registers in the handle table it passes along.
inline constexpr size_t kMaxStatementParams = 1024;
inline constexpr uint32_t kBlobParamSlotSize = 1 + 8;

class TQueryStatement final : public TSafeObject, public TDirectoryStatement, public TExpressionOwner {
 public:
  // Registers the handle with the database, which frees it when it goes
  // first; make it with new when it is left to the database.
  explicit TQueryStatement(TDataDirectory& database);
  ~TQueryStatement() override;

  // Parses and verifies one statement; first_line and first_column place
  // the statement inside the caller's larger text for error positions.
  void Prepare(std::string_view sql, int32_t first_line = 1, int32_t first_column = 1);
  // Prepare's steps up to the verification: a fresh query parsed from the
  // text, its kind and row settings taken over.
  void ParseStatement(std::string_view sql, int32_t first_line = 1, int32_t first_column = 1);
  // Binds the parameter values and runs the statement. The result cursor
  // of a SELECT (nullptr for other kinds) and the plan text.
  void Execute(TDataCursor*& result_cursor, std::span<const TFieldDesc> param_descs,
               std::span<const uint8_t> param_record, const TParamValueHandles* blob_values, bool want_plan,
               std::string& plan_text);
  // Checks every slot against the record before anything is copied.
  void BindParams(std::span<const TFieldDesc> param_descs, std::span<const uint8_t> param_record,
                  const TParamValueHandles* blob_values);

  void SetMaxRowCount(int32_t value);
  int32_t MaxRowCount() const { return max_row_count_; }
  TDataCursor* GetResultCursor() const;
  // Copies the result of the last execution into a new table table_name of
  // database_name (empty: the statement's database), replacing one of that
  // name; progress through the Progress event when want_progress.
  void CopyResultTable(std::string_view database_name, std::string_view table_name, bool want_progress);
  [[noreturn]] void RaiseExecError(std::string_view message) const;

  // ----- Events -----
  void SetQueryProgressEvent(TQueryProgressEvent event) { query_progress_ = event; }
  void SetProgressEvent(TStatementProgressEvent event) { progress_ = event; }
  void SetSteppedProgressEvent(TStatementSteppedProgressEvent event) { stepped_progress_ = event; }
  void SetDataLostEvent(TStatementDataLostEvent event) { data_lost_ = event; }
  bool HasDataLostEvent() const { return static_cast<bool>(data_lost_); }
  void SetLogEvent(TStatementLogEvent event) { log_ = event; }
  // Either of the two progress events is set.
  bool HasProgressEvent() const { return progress_ || stepped_progress_; }
  bool HasLogEvent() const { return static_cast<bool>(log_); }
  void SetEventData(void* data) override;
  void DoQueryProgress(uint16_t percent, bool& abort);
  void DoProgress(uint16_t percent);
  void DoSteppedProgress(std::string_view step, uint16_t percent);
  void DoDataLost(uint8_t cause, std::string_view context, bool& continue_operation, bool& stop_asking);
  void DoLog(std::string_view message);

  // ----- TExpressionOwner -----
  std::unique_ptr<TParsedQuery> CreateQuery() override;
  void AddParameter(TExpToken* node) override { params_.push_back(node); }
  void RemoveParameter(TExpToken* node) override { std::erase(params_, node); }

  // ----- Accessors -----
  TDataDirectory& Database() const { return *database_; }
  uint16_t GetProgressStep() const;
  TExpressionParser& Parser() { return parser_; }
  TExpressionVerifier& Verifier() { return verifier_; }
  TDataQuery* Query() const { return query_.get(); }
  const std::vector<TExpToken*>& Params() const { return params_; }
  uint32_t ParamCount() const { return facts_.param_count; }
  uint8_t StatementKind() const { return facts_.kind; }
  bool LiveResult() const { return facts_.live_result; }
  bool SharedResultCursor() const { return facts_.shared_result_cursor; }
  bool SelectStar() const { return facts_.select_star; }
  const std::string& TableName() const { return facts_.table_name; }
  double ExecutionTime() const { return facts_.execution_time; }
  uint32_t RowsAffected() const { return facts_.rows_affected; }
  bool WantPlan() const { return facts_.want_plan; }
  const std::vector<std::string>& PlanText() const { return plan_text_; }
  void AddPlanItem(std::string text) { plan_text_.push_back(std::move(text)); }

  // The sub-query walk records the statement keeps for the statements it
  // runs after (kept_walks.h); a store handed in is shared with the other
  // statements it was handed to.
  TKeptWalks& KeptWalks();
  // The last SELECT's answer table while a new Prepare runs (spare_answer.h).
  TSpareAnswer& SpareAnswer() { return spare_answer_; }
  void ShareKeptWalks(std::shared_ptr<TKeptWalks> walks) { kept_walks_ = std::move(walks); }

  // The offset in the statement text of the parser's current token.
  size_t CurrentTokenOffset() const;
  // The server's handle of the twin statement; 0 on a local database.
  uint32_t RemoteHandle() const { return runner_.Chosen().RemoteHandle(); }

  // ----- The handle's query as the local runner uses it -----
  // Made with the handle: a query the first statement takes instead of a
  // fresh one.
  void MakeFirstQuery();
  // The query about to run: from now on it counts as used, and the plan
  // lines of an earlier run are gone.
  TDataQuery& QueryToRun();

  bool request_live = false;

 private:
  void SetContexts(std::string_view context);
  void NoteLineStarts(std::string_view text);

  TDataDirectory* database_;
  TExpressionParser parser_;
  TExpressionVerifier verifier_;
  std::unique_ptr<TDataQuery> query_;
  // The query is still the one the statement was made with, never parsed
  // nor run: the first statement takes it instead of a fresh one.
  bool query_unused_ = false;
  std::vector<TExpToken*> params_;  // nodes of the query's trees, not owned
  int32_t first_line_ = 1;
  int32_t first_column_ = 1;
  std::vector<size_t> line_starts_;  // offset of each line of the statement text
  TQueryProgressEvent query_progress_;
  TStatementProgressEvent progress_;
  TStatementSteppedProgressEvent stepped_progress_;
  TStatementDataLostEvent data_lost_;
  TStatementLogEvent log_;
  int32_t max_row_count_ = -1;
  TStatementFacts facts_;
  std::vector<std::string> plan_text_;
  std::shared_ptr<TKeptWalks> kept_walks_;
  TSpareAnswer spare_answer_;
  // Made last: the local runner gives the handle its first query, the
  // remote one creates the twin on the server.
  TLocalOrRemote<TStatementRunner, TLocalStatement, TRemoteStatement> runner_{
      database_->IsRemote(), [this] { return TLocalStatement(*this, facts_); },
      [this] { return TRemoteStatement(*this, facts_); }};
};

}  // namespace vorlek
