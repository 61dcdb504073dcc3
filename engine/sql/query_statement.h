#pragma once
// TQueryStatement: the handle through which a client runs one SQL statement
// on an open database. In local mode it owns the statement's query, the
// expression parser and verifier shared by all queries of the statement,
// and the parameter list the parser fills; Prepare parses and verifies,
// Execute binds the parameter values and runs the statement. In remote mode
// (the database's session is remote) the handle holds none of that: each
// operation is one request on the session's link to a twin handle on the
// server (query_statement_remote.cpp).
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
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_verifier.h"
#include "engine/expr/query_seams.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/method_pointer.h"
#include "engine/lib/safe_object.h"
#include "engine/sql/data_query.h"
#include "engine/sql/spare_answer.h"

namespace vorlek {

class TDataCursor;
class TKeptWalks;
class TRemoteCursorLink;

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
  bool IsRemote() const;
  uint16_t GetProgressStep() const;
  TExpressionParser& Parser() { return parser_; }
  TExpressionVerifier& Verifier() { return verifier_; }
  TDataQuery* Query() const { return query_.get(); }
  const std::vector<TExpToken*>& Params() const { return params_; }
  uint32_t ParamCount() const { return param_count_; }
  uint8_t StatementKind() const { return statement_kind_; }
  bool LiveResult() const { return live_result_; }
  bool SharedResultCursor() const { return shared_result_cursor_; }
  bool SelectStar() const { return select_star_; }
  const std::string& TableName() const { return table_name_; }
  double ExecutionTime() const { return execution_time_; }
  uint32_t RowsAffected() const { return rows_affected_; }
  bool WantPlan() const { return want_plan_; }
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
  // Remote mode: the server's handle of the twin statement.
  uint32_t RemoteHandle() const { return remote_handle_; }

  bool request_live = false;

 private:
  void SetContexts(std::string_view context);
  void NoteLineStarts(std::string_view text);

  // ----- Remote mode (query_statement_remote.cpp) -----
  // One request: put(link) adds the parameters after the statement's
  // handle, read(link) reads the reply; the session's request lock is held
  // throughout. repeatable: the request changes nothing on the server, so it
  // may be sent again after its reply was lost.
  template <class Put, class Read>
  void RemoteCall(uint16_t code, bool repeatable, Put&& put, Read&& read);
  TRemoteCursorLink& RemoteStatementLink() const;
  void SendAndReceive(TRemoteCursorLink& link, bool repeatable);
  // Serves callbacks until the reply to the request arrives; true when a
  // callback answer was sent (the built request is then gone from the link).
  bool ProcessRemoteCallbacks(TRemoteCursorLink& link, bool& answered);
  void CreateRemote();
  void FreeRemote() noexcept;
  void PrepareRemote(std::string_view sql, int32_t first_line, int32_t first_column);
  void ExecuteRemote(TDataCursor*& result_cursor, std::span<const TFieldDesc> param_descs,
                     std::span<const uint8_t> param_record, const TParamValueHandles* blob_values, bool want_plan,
                     std::string& plan_text);
  void PutRemoteParams(TRemoteCursorLink& link, std::span<const TFieldDesc> param_descs,
                       std::span<const uint8_t> param_record, const TParamValueHandles* blob_values);
  void FollowRemoteTransaction(TRemoteCursorLink& link);
  void OpenRemoteResultCursor(TRemoteCursorLink& link);
  void FreeRemoteResultCursor() noexcept;
  int64_t ServerVersion() const;

  TDataDirectory* database_;
  TExpressionParser parser_;
  TExpressionVerifier verifier_;
  std::unique_ptr<TDataQuery> query_;
  // The query is still the one the statement was made with, never parsed
  // nor run: the first statement takes it instead of a fresh one.
  bool query_unused_ = false;
  std::vector<TExpToken*> params_;  // nodes of the query's trees, not owned
  uint32_t param_count_ = 0;
  int32_t first_line_ = 1;
  int32_t first_column_ = 1;
  std::vector<size_t> line_starts_;  // offset of each line of the statement text
  TQueryProgressEvent query_progress_;
  TStatementProgressEvent progress_;
  TStatementSteppedProgressEvent stepped_progress_;
  TStatementDataLostEvent data_lost_;
  TStatementLogEvent log_;
  uint8_t statement_kind_ = 0;
  double execution_time_ = 0;
  int32_t max_row_count_ = -1;
  bool live_result_ = false;
  bool shared_result_cursor_ = false;
  bool select_star_ = false;
  std::string table_name_;
  uint32_t rows_affected_ = 0;
  bool want_plan_ = false;
  std::vector<std::string> plan_text_;
  uint32_t remote_handle_ = 0;
  std::string remote_result_database_name_;
  TDataDirectory* remote_result_database_ = nullptr;
  std::unique_ptr<TDataCursor> remote_result_cursor_;
  std::shared_ptr<TKeptWalks> kept_walks_;
  TSpareAnswer spare_answer_;
};

}  // namespace vorlek
