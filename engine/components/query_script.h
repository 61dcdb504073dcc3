#pragma once
// TQueryScript: runs an SQL text of one or more statements on an engine
// database, statement by statement, the way a query component runs its SQL.
//
// It keeps the text, the scanner's place in it and the parameters of the
// current statement; prepares each statement on a TQueryStatement with the
// line and column at which it starts (so errors point into the whole text);
// relays the statement's progress, log and data-loss callbacks to its own
// events by statement kind; and executes the statements in order. The
// cursor of the last statement that returned rows stays open, owned by the
// runner, until the next execution, ReleaseResult or the release of the
// database.
//
// A failing statement goes to OnQueryError, whose Action starts at Continue
// for every error: Retry runs the statement again, Continue goes on with the
// next one, Abort stops silently (EEngineAbort). Without a handler the error
// propagates. Either way out, a transaction this text began is rolled back.
#include <bitset>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/params.h"
#include "engine/components/statement_scanner.h"

namespace vorlek {

class TDataCursor;
class TDataDirectory;
class TKeptWalks;
class TQueryStatement;

enum class TAbortAction : uint8_t { Continue = 0, Retry = 1, Abort = 2 };

// Why an ALTER TABLE is about to lose data (the cursor layer's causes).
enum class TDataLossCause : uint8_t;

// Why a runner holds its database. The database is attached when the first
// flag is set and released when the last one is cleared.
enum class TDatabaseUse : uint8_t {
  Opened = 0,      // the result is open
  Executing = 1,   // a script runs (and its result is kept)
  Prepared = 2,    // a statement is prepared
  ProviderTransaction = 3,
};
inline constexpr size_t kDatabaseUseFlagCount = 16;

// How a runner reaches its database: a query component attaches the named
// database of its session here and releases it again.
class TQueryDatabaseLink {
 public:
  virtual TDataDirectory& AttachDatabase() = 0;
  virtual void ReleaseDatabase() = 0;
  virtual ~TQueryDatabaseLink() = default;
};

class TQueryScript {
 public:
  // A runner on a database reached through link, which must outlive it.
  explicit TQueryScript(TQueryDatabaseLink& link);
  // A runner on one open database, which must outlive it.
  explicit TQueryScript(TDataDirectory& database);
  ~TQueryScript();
  TQueryScript(const TQueryScript&) = delete;
  TQueryScript& operator=(const TQueryScript&) = delete;

  // ----- SQL text -----
  const std::string& SQL() const { return sql_; }
  // An equal text changes nothing. Otherwise the runner is unprepared, its
  // result released and the scanner put at the start, and the first
  // statement is scanned (building the parameters when ParamCheck is set).
  void SetSQL(std::string_view text);
  // The current statement with "?" for its parameters.
  const std::string& ProcessedText() const { return processed_text_; }
  TVORLEKParams& Params() { return params_; }
  const TVORLEKParams& Params() const { return params_; }

  bool param_check = true;    // parameters are (re)built from the text
  bool request_live = false;  // passed to each prepared statement
  bool want_plan = false;     // each execution fills PlanText
  int32_t MaxRowCount() const { return max_row_count_; }
  void SetMaxRowCount(int32_t value);

  // ----- Preparation -----
  // True prepares the current statement: "No SQL statement available" for
  // an empty processed text. False frees the statement.
  void SetPrepared(bool prepared);
  bool Prepared() const { return statement_ != nullptr; }
  TQueryStatement* Statement() const { return statement_.get(); }

  // ----- Execution -----
  // Runs every statement from the current one on; returns the cursor of the
  // last statement that returned one (nullptr when none did or the last
  // error cleared it). An empty SQL text raises "No SQL statement
  // available". When no database-use flag is set, Executing holds the
  // database meanwhile; a result holds it too (Close releases it).
  TDataCursor* ExecuteStatements();
  // The cursor of the last execution, owned by the runner.
  TDataCursor* ResultCursor() const;
  // True when that cursor refuses changes: a query over it is read-only.
  bool ResultReadOnly() const;
  // Kind of the statement that ran last (0 before any).
  uint8_t LastStatementKind() const { return last_statement_kind_; }
  // Frees the statement that holds the result cursor.
  void ReleaseResult();
  // Releases the result and clears the Opened and Executing flags.
  void Close();

  uint32_t RowsAffected() const { return rows_affected_; }
  double ExecutionTime() const { return execution_time_; }
  const std::vector<std::string>& PlanText() const { return plan_text_; }

  // ----- Database use -----
  void SetDatabaseUse(TDatabaseUse use, bool on);
  bool InUse(TDatabaseUse use) const { return uses_.test(static_cast<size_t>(use)); }
  // The attached database, or nullptr.
  TDataDirectory* Database() const { return database_; }

  // ----- Scanner state -----
  const TScanPosition& ScanPosition() const { return position_; }

  // ----- Events -----
  // SELECT, INSERT, UPDATE and DELETE.
  std::function<void(uint16_t percent, bool& abort)> on_query_progress;
  // Before a statement with parameters runs: fill their values here.
  std::function<void()> on_get_params;
  // Before a SELECT, INSERT, UPDATE or DELETE runs, when set: the query
  // component gives unbound parameters their master's values here.
  std::function<void()> on_apply_master_params;
  std::function<void()> before_execute;
  std::function<void()> after_execute;
  std::function<void(const std::exception& error, TAbortAction& action)> on_query_error;
  std::function<void(uint16_t percent)> on_alter_progress;
  std::function<void(uint16_t percent)> on_optimize_progress;
  std::function<void(uint16_t percent)> on_export_progress;
  std::function<void(uint16_t percent)> on_import_progress;
  std::function<void(uint16_t percent)> on_index_progress;
  std::function<void(std::string_view step, uint16_t percent)> on_verify_progress;
  std::function<void(std::string_view step, uint16_t percent)> on_repair_progress;
  std::function<void(std::string_view step, uint16_t percent)> on_upgrade_progress;
  std::function<void(std::string_view message)> on_verify_log;
  std::function<void(std::string_view message)> on_repair_log;
  std::function<void(std::string_view message)> on_upgrade_log;
  std::function<void(TDataLossCause cause, std::string_view context, bool& continue_operation, bool& stop_asking)>
      on_data_lost;
  // Every event above runs while the run holds its database and statement:
  // a close it asks for (of the query, the database, a session, the engine)
  // waits until the run is over (deferred_closes.h). Asked after each event:
  // true when the event closed the query. Either way the run ends there: the
  // transaction its text began is rolled back while the database is still
  // there, and the run fails with "Cannot perform this operation on a closed
  // dataset".
  std::function<bool()> handler_closed;

 private:
  // The five scanner counters: where the scanner stands and where the
  // current statement began.
  struct TScanState {
    TScanPosition position;
    int32_t statement_line = 1;
    int32_t statement_column = 1;
  };

  void ResetScanner();
  // Scans the statement at the scanner's position into the processed text
  // (and the parameters when they are to be built).
  void ScanNextStatement();
  void HookStatementEvents(uint8_t kind);
  static void ClearStatementEvents(TQueryStatement& statement);
  void RunCurrentStatement(TDataCursor*& result);
  void RollbackScriptTransaction(bool began_transaction);
  // Runs one of the events above and ends the run when it closed something.
  template <class TCall>
  void CallHandler(TCall&& call);
  bool HandlerClosed() const;

  static void RelayQueryProgress(void* data, uint16_t percent, bool& abort);
  static void RelayProgress(void* data, uint16_t percent);
  static void RelaySteppedProgress(void* data, std::string_view step, uint16_t percent);
  static void RelayLog(void* data, std::string_view message);
  static void RelayDataLost(void* data, uint8_t cause, std::string_view context, bool& continue_operation,
                            bool& stop_asking);

  TQueryDatabaseLink* link_;
  std::unique_ptr<TQueryDatabaseLink> own_link_;
  TDataDirectory* database_ = nullptr;
  std::bitset<kDatabaseUseFlagCount> uses_;

  std::string sql_;
  std::string processed_text_;
  TScanState scan_;
  TScanState scan_before_statement_;
  TScanPosition& position_ = scan_.position;
  TVORLEKParams params_;
  int32_t max_row_count_ = -1;

  std::unique_ptr<TQueryStatement> statement_;
  // The statement whose result cursor the last execution returned.
  std::unique_ptr<TQueryStatement> result_statement_;
  TDataCursor* result_cursor_ = nullptr;
  // The sub-query walk records each statement made here hands on to the
  // next (kept_walks.h): a reader paging through one search with one query
  // tests only the rows past the last page's.
  std::shared_ptr<TKeptWalks> kept_walks_;
  uint8_t statement_kind_ = 0;
  uint8_t last_statement_kind_ = 0;
  uint32_t rows_affected_ = 0;
  double execution_time_ = 0;
  std::vector<std::string> plan_text_;
};

}  // namespace vorlek
