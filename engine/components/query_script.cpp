/*
 * TQueryScript runs a text of several SQL statements one at a time. ScanStatement cuts the next
 * statement into processed_text_ and may rebuild the parameter list. SetPrepared turns that text
 * into a TQueryStatement, and ExecuteStatements loops through run, scan and unprepare until the
 * text ends. A bit set of TDatabaseUse flags governs the database: the first flag set attaches it
 * through the link, and clearing the last flag drops the statement and result and releases it.
 * Statement events go to static Relay functions that receive the script as data, and each handler
 * call goes through CallHandler, which stops the run once the owner was closed.
 */
#include "engine/components/query_script.h"

#include "engine/components/component_errors.h"
#include "engine/components/deferred_closes.h"
#include "engine/core/data_directory.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/message_texts.h"
#include "engine/lib/text_utils.h"
#include "engine/sql/data_query.h"
#include "engine/sql/kept_walks.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

namespace {

// The link of a runner made on one open database: nothing to attach.
class TFixedDatabaseLink final : public TQueryDatabaseLink {
 public:
  // A link for a script built on a directory that is already open: attaching returns that
  // directory, and releasing does nothing.
  explicit TFixedDatabaseLink(TDataDirectory& database) : database_(&database) {}
  TDataDirectory& AttachDatabase() override { return *database_; }
  void ReleaseDatabase() override {}

 private:
  TDataDirectory* database_;
};

// This relies on the SELECT, INSERT, UPDATE and DELETE kinds being numbered from kStatementSelect
// through kStatementDelete with nothing else in between.
bool IsRowStatement(uint8_t kind) { return kind >= kStatementSelect && kind <= kStatementDelete; }

}  // namespace

TQueryScript::TQueryScript(TQueryDatabaseLink& link) : link_(&link) {}

TQueryScript::TQueryScript(TDataDirectory& database)
    : link_(nullptr), own_link_(std::make_unique<TFixedDatabaseLink>(database)) {
  // link_ is set only after own_link_ exists, and own_link_ keeps that link alive for as long as
  // the script.
  link_ = own_link_.get();
}

TQueryScript::~TQueryScript() {
  // The result is dropped first because its statement owns the cursor. The flags are cleared
  // directly, so the link is released once, and any exception from that release is swallowed.
  ReleaseResult();
  statement_.reset();
  if (uses_.any()) {
    uses_.reset();
    database_ = nullptr;
    try {
      link_->ReleaseDatabase();
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------------------
// SQL text and scanner
// ---------------------------------------------------------------------------

void TQueryScript::SetSQL(std::string_view text) {
  if (text == sql_) return;
  // The statement was prepared on the old text, so the script closes and unprepares before the
  // text changes.
  Close();
  SetPrepared(false);
  sql_ = std::string(text);
  ResetScanner();
}

void TQueryScript::ResetScanner() {
  scan_ = TScanState{};
  scan_before_statement_ = scan_;
  ScanNextStatement();
}

void TQueryScript::ScanNextStatement() {
  // The state before cutting is kept so that Retry can rescan the same statement. statement_line
  // and statement_column are passed to Prepare.
  scan_before_statement_ = scan_;
  scan_.statement_line = scan_.position.line;
  scan_.statement_column = scan_.position.column;
  TScannedStatement statement = ScanStatement(sql_, scan_.position);
  processed_text_ = std::move(statement.text);
  // When param_check is off, Params stay as the caller set them.
  if (!param_check) return;
  // The new list keeps the values of the parameters that keep their names.
  TVORLEKParams rebuilt;
  // Example: old parameters "a" and "b", new statement with ":b" and ":c". b keeps its value, c is
  // added empty, and a is dropped.
  for (const std::string& name : statement.params) rebuilt.Add(name);
  rebuilt.AssignValues(params_);
  params_.Assign(rebuilt);
}

void TQueryScript::SetMaxRowCount(int32_t value) {
  // The value is stored so that statements prepared later get it, and it is also applied to the
  // current statement.
  max_row_count_ = value;
  if (statement_ != nullptr) statement_->SetMaxRowCount(value);
}

// ---------------------------------------------------------------------------
// Database use
// ---------------------------------------------------------------------------

void TQueryScript::SetDatabaseUse(TDatabaseUse use, bool on) {
  const size_t bit = static_cast<size_t>(use);
  if (on) {
    // Only the first flag attaches. Example: Prepared is set (attach), then Executing (no attach);
    // clearing Prepared keeps the database, and clearing Executing releases it.
    if (uses_.test(bit)) return;
    if (uses_.none()) database_ = &link_->AttachDatabase();
    uses_.set(bit);
    return;
  }
  if (!uses_.test(bit)) return;
  uses_.reset(bit);
  if (uses_.any()) return;
  // Nothing of the database may outlive its release.
  statement_.reset();
  ReleaseResult();
  database_ = nullptr;
  link_->ReleaseDatabase();
}

// ---------------------------------------------------------------------------
// Preparation
// ---------------------------------------------------------------------------

void TQueryScript::SetPrepared(bool prepared) {
  if (!prepared) {
    if (statement_ == nullptr) return;
    statement_.reset();
    SetDatabaseUse(TDatabaseUse::Prepared, false);
    return;
  }
  if (statement_ != nullptr) return;
  // A statement of blanks only raises before any database is attached.
  if (TrimBlanks(processed_text_).empty()) throw EDatabaseError(std::string(LoadText(SNoSQLStatement)));
  // The database must be attached first because the new statement is built on *database_.
  SetDatabaseUse(TDatabaseUse::Prepared, true);
  try {
    auto statement = std::make_unique<TQueryStatement>(*database_);
    // One TKeptWalks object, made at the first prepare, is shared by every statement this script
    // prepares.
    if (kept_walks_ == nullptr) kept_walks_ = std::make_shared<TKeptWalks>();
    statement->ShareKeptWalks(kept_walks_);
    statement->request_live = request_live;
    statement->SetMaxRowCount(max_row_count_);
    // The kind is reset so that a text that fails to parse leaves Unknown rather than the previous
    // kind.
    statement_kind_ = kStatementUnknown;
    try {
      statement->Prepare(processed_text_, scan_.statement_line, scan_.statement_column);
    } catch (...) {
      // The kind is known once the text parsed, even when verification fails.
      if (statement->Query() != nullptr) statement_kind_ = statement->Query()->statement_kind;
      throw;
    }
    statement_kind_ = statement->StatementKind();
    statement_ = std::move(statement);
  } catch (...) {
    // On any failure the Prepared use is given back, and statement_ stays null.
    SetDatabaseUse(TDatabaseUse::Prepared, false);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Execution
// ---------------------------------------------------------------------------

TDataCursor* TQueryScript::ResultCursor() const { return result_cursor_; }

bool TQueryScript::ResultReadOnly() const { return result_cursor_ != nullptr && result_cursor_->ReadOnly(); }

void TQueryScript::ReleaseResult() {
  // The cursor pointer is dropped before destroying the statement that owns the cursor.
  result_cursor_ = nullptr;
  result_statement_.reset();
}

void TQueryScript::Close() {
  // The Prepared flag is left alone, so a prepared statement keeps the database attached.
  ReleaseResult();
  SetDatabaseUse(TDatabaseUse::Opened, false);
  SetDatabaseUse(TDatabaseUse::Executing, false);
}

void TQueryScript::RollbackScriptTransaction(bool began_transaction) {
  // A rollback happens only when this text began a transaction that is still open. Calling this
  // again after a rollback does nothing.
  if (began_transaction && database_ != nullptr && database_->InTransaction()) RollbackTransaction(*database_);
}

// The run counts as closed when ClosesDeferred() reports true or when the owner's handler_closed
// callback does.
bool TQueryScript::HandlerClosed() const { return ClosesDeferred() || (handler_closed && handler_closed()); }

template <class TCall>
void TQueryScript::CallHandler(TCall&& call) {
  {
    // The scope ends before the check, so the check sees whatever the handler closed.
    TEngineHandlerScope in_run;
    call();
  }
  if (HandlerClosed()) RaiseComponentError(kDataSetClosedText);
}

void TQueryScript::RunCurrentStatement(TDataCursor*& result) {
  // This does nothing when the statement is already prepared; otherwise it prepares the current
  // processed text.
  SetPrepared(true);
  HookStatementEvents(statement_kind_);
  // The statement may move to the result holder; its events go either way.
  struct TEventsCleared {
    TQueryStatement* statement;
    ~TEventsCleared() { ClearStatementEvents(*statement); }
  } events_cleared{statement_.get()};
  if (IsRowStatement(statement_kind_)) {
    // OnGetParams fires only for row statements that have parameters.
    if (params_.Count() > 0 && on_get_params) CallHandler(on_get_params);
    if (on_apply_master_params) CallHandler(on_apply_master_params);
  }
  if (before_execute) CallHandler(before_execute);
  plan_text_.clear();
  std::string plan;
  TDataCursor* cursor = ExecuteStatement(*statement_, params_, want_plan, plan);
  // These totals are reset at the start of ExecuteStatements, so they cover one run.
  rows_affected_ += statement_->RowsAffected();
  execution_time_ += statement_->ExecutionTime();
  plan_text_ = statement_->PlanText();
  if (cursor != nullptr) {
    // The statement owns its cursor: it is kept, and holds the database,
    // until the next result replaces it.
    ReleaseResult();
    SetDatabaseUse(TDatabaseUse::Executing, true);
    result_statement_ = std::move(statement_);
    result_cursor_ = cursor;
    SetDatabaseUse(TDatabaseUse::Prepared, false);
  }
  // A statement without rows keeps the earlier result; for example, "SELECT ...; UPDATE ..."
  // returns the SELECT's cursor.
  result = cursor != nullptr ? cursor : result;
}

TDataCursor* TQueryScript::ExecuteStatements() {
  if (sql_.empty()) throw EDatabaseError(std::string(LoadText(SNoSQLStatement)));
  // What the events of the run close is closed once the run is over.
  TComponentOperationScope operation;
  // The database stays attached from the first statement to the last, and
  // with the result as long as there is one.
  const bool executing_before = InUse(TDatabaseUse::Executing);
  if (uses_.none()) SetDatabaseUse(TDatabaseUse::Executing, true);
  rows_affected_ = 0;
  execution_time_ = 0;
  // The totals and any result of a previous run are dropped.
  ReleaseResult();
  TDataCursor* result = nullptr;
  bool began_transaction = false;
  bool script = false;
  bool first = true;
  const size_t text_length = sql_.size();
  try {
    for (;;) {
      // This is decided once, before the first statement runs. When set, the run ends by
      // unpreparing and rescanning from the text's start.
      if (first && position_.offset < text_length) script = true;
      first = false;
      TAbortAction action = TAbortAction::Continue;
      try {
        try {
          RunCurrentStatement(result);
        } catch (...) {
          // START TRANSACTION counts once it is prepared, even when it fails.
          last_statement_kind_ = statement_kind_;
          if (statement_kind_ == kStatementStartTransaction) began_transaction = true;
          throw;
        }
        last_statement_kind_ = statement_kind_;
        if (statement_kind_ == kStatementStartTransaction) began_transaction = true;
        // After COMMIT or ROLLBACK, no transaction of this text is left to roll back.
        if (statement_kind_ == kStatementRollback || statement_kind_ == kStatementCommit) began_transaction = false;
      } catch (const std::exception& error) {
        // A failed statement drops the results of earlier statements as well.
        result = nullptr;
        ReleaseResult();
        // An event closed the query in the middle of the statement: the
        // run ends (the catch below rolls back) without asking the error
        // event about its own stop.
        if (HandlerClosed()) RaiseComponentError(kDataSetClosedText);
        if (!on_query_error) {
          // The outer catch calls the rollback again, but by then no transaction is open, so that
          // second call does nothing.
          RollbackScriptTransaction(began_transaction);
          throw;
        }
        // Every error is asked afresh: an answer is never carried over to
        // the next failing statement.
        CallHandler([&] { on_query_error(error, action); });
        if (action == TAbortAction::Abort) {
          RollbackScriptTransaction(began_transaction);
          throw EEngineAbort();
        }
        // On Retry the scanner returns to before the current statement. ScanNextStatement below
        // then cuts the same statement again, and it is prepared afresh. On Continue the run moves
        // to the next statement.
        if (action == TAbortAction::Retry) scan_ = scan_before_statement_;
      }
      // This also runs after an error the handler chose to continue past.
      if (after_execute) CallHandler(after_execute);
      if (position_.offset >= text_length) break;
      ScanNextStatement();
      // A remainder of blanks only, such as after a trailing ";", ends the run.
      if (TrimBlanks(processed_text_).empty()) break;
      // The old statement is dropped so that the next RunCurrentStatement prepares the newly
      // scanned text. The Executing flag keeps the database attached meanwhile.
      SetPrepared(false);
    }
  } catch (...) {
    // Every way out by an exception (an error handler or an event that
    // throws included) leaves no transaction of this text behind.
    try {
      // An error from the rollback is swallowed so the original exception propagates.
      RollbackScriptTransaction(began_transaction);
    } catch (...) {
    }
    if (script) {
      SetPrepared(false);
      ResetScanner();
    }
    // A flag the caller held before the run is left for the caller.
    if (!executing_before) SetDatabaseUse(TDatabaseUse::Executing, false);
    throw;
  }
  if (script) {
    SetPrepared(false);
    ResetScanner();
  }
  // A result keeps the Executing flag, because the database must stay attached while the cursor is
  // alive.
  if (!executing_before && result == nullptr) SetDatabaseUse(TDatabaseUse::Executing, false);
  return result;
}

// ---------------------------------------------------------------------------
// Statement events
// ---------------------------------------------------------------------------

void TQueryScript::HookStatementEvents(uint8_t kind) {
  // Relays are set only for non-empty handlers, so the statement asks for an event only when
  // someone listens. The pair holds a static relay function and this script as its data.
  TQueryStatement& statement = *statement_;
  auto progress = [&](const std::function<void(uint16_t)>& event) {
    if (event) statement.SetProgressEvent({&TQueryScript::RelayProgress, this});
  };
  auto stepped = [&](const std::function<void(std::string_view, uint16_t)>& event,
                     const std::function<void(std::string_view)>& log) {
    if (event) statement.SetSteppedProgressEvent({&TQueryScript::RelaySteppedProgress, this});
    if (log) statement.SetLogEvent({&TQueryScript::RelayLog, this});
  };
  switch (kind) {
    case kStatementSelect:
    case kStatementInsert:
    case kStatementUpdate:
    case kStatementDelete:
      if (on_query_progress) statement.SetQueryProgressEvent({&TQueryScript::RelayQueryProgress, this});
      break;
    case kStatementAlterTable:
      progress(on_alter_progress);
      if (on_data_lost) statement.SetDataLostEvent({&TQueryScript::RelayDataLost, this});
      break;
    case kStatementOptimizeTable: progress(on_optimize_progress); break;
    case kStatementExportTable: progress(on_export_progress); break;
    case kStatementImportTable: progress(on_import_progress); break;
    case kStatementVerifyTable: stepped(on_verify_progress, on_verify_log); break;
    case kStatementRepairTable: stepped(on_repair_progress, on_repair_log); break;
    case kStatementUpgradeTable: stepped(on_upgrade_progress, on_upgrade_log); break;
    case kStatementCreateIndex: progress(on_index_progress); break;
    default: break;
  }
}

void TQueryScript::ClearStatementEvents(TQueryStatement& statement) {
  // All five events are cleared whatever the statement's kind, so none of them points at this
  // script afterward.
  statement.SetQueryProgressEvent({});
  statement.SetProgressEvent({});
  statement.SetSteppedProgressEvent({});
  statement.SetDataLostEvent({});
  statement.SetLogEvent({});
}

void TQueryScript::RelayQueryProgress(void* data, uint16_t percent, bool& abort) {
  auto* script = static_cast<TQueryScript*>(data);
  if (script->on_query_progress) script->CallHandler([&] { script->on_query_progress(percent, abort); });
}

void TQueryScript::RelayProgress(void* data, uint16_t percent) {
  auto* script = static_cast<TQueryScript*>(data);
  const std::function<void(uint16_t)>* event = nullptr;
  // The handler is chosen by the kind of the statement that is running; events for other kinds are
  // ignored.
  switch (script->statement_kind_) {
    case kStatementAlterTable: event = &script->on_alter_progress; break;
    case kStatementOptimizeTable: event = &script->on_optimize_progress; break;
    case kStatementExportTable: event = &script->on_export_progress; break;
    case kStatementImportTable: event = &script->on_import_progress; break;
    case kStatementCreateIndex: event = &script->on_index_progress; break;
    default: return;
  }
  if (*event) script->CallHandler([&] { (*event)(percent); });
}

void TQueryScript::RelaySteppedProgress(void* data, std::string_view step, uint16_t percent) {
  auto* script = static_cast<TQueryScript*>(data);
  const std::function<void(std::string_view, uint16_t)>* event = nullptr;
  switch (script->statement_kind_) {
    case kStatementVerifyTable: event = &script->on_verify_progress; break;
    case kStatementRepairTable: event = &script->on_repair_progress; break;
    case kStatementUpgradeTable: event = &script->on_upgrade_progress; break;
    default: return;
  }
  if (*event) script->CallHandler([&] { (*event)(step, percent); });
}

void TQueryScript::RelayLog(void* data, std::string_view message) {
  auto* script = static_cast<TQueryScript*>(data);
  const std::function<void(std::string_view)>* event = nullptr;
  switch (script->statement_kind_) {
    case kStatementVerifyTable: event = &script->on_verify_log; break;
    case kStatementRepairTable: event = &script->on_repair_log; break;
    case kStatementUpgradeTable: event = &script->on_upgrade_log; break;
    default: return;
  }
  if (*event) script->CallHandler([&] { (*event)(message); });
}

void TQueryScript::RelayDataLost(void* data, uint8_t cause, std::string_view context, bool& continue_operation,
                                 bool& stop_asking) {
  auto* script = static_cast<TQueryScript*>(data);
  // Cause values above FieldConversion are passed to the handler as Unknown.
  const TDataLossCause known =
      cause <= static_cast<uint8_t>(TDataLossCause::FieldConversion) ? static_cast<TDataLossCause>(cause)
                                                                      : TDataLossCause::Unknown;
  if (script->on_data_lost)
    script->CallHandler([&] { script->on_data_lost(known, context, continue_operation, stop_asking); });
}

}  // namespace vorlek
