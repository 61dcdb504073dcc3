#pragma once
// TQueryStatement: the handle through which a client runs one SQL statement
// on an open database. In local mode it owns the statement's query, the
// expression parser and verifier shared by all queries of the statement,
// and the parameter list the parser fills; Prepare parses and verifies,
// Execute binds the parameter values and runs the statement. The remote
// mode (every operation one request to the server) lives with the wire code.
//
// Every Prepare parses into a new query: nothing of an earlier statement
// (hidden columns, opened tables, an executed flag) survives into the next.
#include <cstdint>
#include <functional>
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

namespace vorlek {

class TDataCursor;

using TQueryProgressEvent = TMethod<void(uint16_t percent, bool& abort)>;
using TStatementProgressEvent = TMethod<void(uint16_t percent)>;
using TStatementSteppedProgressEvent = TMethod<void(std::string_view step, uint16_t percent)>;
using TStatementDataLostEvent =
    TMethod<void(uint8_t cause, std::string_view context, bool& continue_operation, bool& stop_asking)>;
using TStatementLogEvent = TMethod<void(std::string_view message)>;

// The statement's kind and context before a statement has been read.
inline constexpr std::string_view kStatementContext = "SQL statement";

// Remote requests of the statement handle (the server runs a handle of the
// same class in local mode).
inline constexpr uint16_t kRequestCreateStatement = 790;
inline constexpr uint16_t kRequestPrepareStatement = 800;
inline constexpr uint16_t kRequestExecuteStatement = 810;
inline constexpr uint16_t kRequestFreeStatement = 820;
inline constexpr uint16_t kRequestSaveResult = 830;
// Server versions that change the statement requests: the first line and
// column of a prepare (and error positions), the plan flag and plan text.
inline constexpr int64_t kStatementPositionVersion = 40900;
inline constexpr int64_t kStatementPlanVersion = 41100;
inline constexpr int64_t kStatementValueVersion = 40300;
inline constexpr int64_t kStatementTableNameVersion = 40100;
inline constexpr int64_t kStatementTransactionTablesVersion = 40600;
// The database a copied (not live) remote result is shown under.
inline constexpr std::string_view kRemoteQueryDatabaseName = "Remote_Query";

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
  // Local: the query's result cursor; remote: the client cursor on the
  // server's result.
  TDataCursor* GetResultCursor() const;
  // Remote: the server's handle of the statement.
  uint32_t RemoteHandle() const { return remote_handle_; }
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

  // The offset in the statement text of the parser's current token.
  size_t CurrentTokenOffset() const;

  bool request_live = false;

 private:
  void SetContexts(std::string_view context);
  void NoteLineStarts(std::string_view text);

  // ----- Remote mode (query_statement_remote.cpp) -----
  // One request: under the session's request lock, after connecting;
  // put writes the parameters after the code, read reads the reply.
  void RemoteCall(uint16_t code, const std::function<void()>& put, const std::function<void()>& read);
  // Sends the built request and serves the server's callbacks until the
  // reply; a request that did not go out whole, or whose reply was lost
  // while it changes nothing, is sent once more after reconnecting.
  void SendAndReceive();
  // Callback kinds 2 to 6 of a statement; false for a kind it does not know.
  bool ServeRemoteCallback();
  void PutRemoteParam(const void* data, uint32_t size);
  void PutRemoteByte(uint8_t value) { PutRemoteParam(&value, 1); }
  void PutRemoteUInt32(uint32_t value);
  std::vector<uint8_t> GetRemoteParam();
  std::vector<uint8_t> GetRemoteParamExact(uint32_t size);
  void RemoteCreate();
  void RemoteFree() noexcept;
  void RemotePrepare(std::string_view sql, int32_t first_line, int32_t first_column);
  void RemoteExecute(TDataCursor*& result_cursor, std::span<const TFieldDesc> param_descs,
                     std::span<const uint8_t> param_record, const TParamValueHandles* blob_values, bool want_plan,
                     std::string& plan_text);
  void PutRemoteParams(std::span<const TFieldDesc> param_descs, std::span<const uint8_t> param_record,
                       const TParamValueHandles* blob_values);
  void OpenRemoteResultCursor();
  void FreeRemoteResultCursor() noexcept;
  int64_t ServerVersion() const;

  TDataDirectory* database_;
  TExpressionParser parser_;
  TExpressionVerifier verifier_;
  std::unique_ptr<TDataQuery> query_;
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
  // Remote mode.
  uint32_t remote_handle_ = 0;
  std::string remote_result_database_name_;
  TDataDirectory* remote_result_database_ = nullptr;
  TDataCursor* remote_result_cursor_ = nullptr;
  // The result cursor's safe handle: its database may free it first.
  TObjectHandle result_cursor_handle_ = kNoObjectHandle;
  bool remote_result_local_only_ = true;
};

}  // namespace vorlek
