/*
 * TVORLEKQuery is a dataset that hands its SQL text to a TQueryScript and serves as that script's
 * database link. The script calls back into AttachDatabase and ReleaseDatabase whenever its first
 * database-use flag is set or its last is cleared. Opening the dataset reaches CreateHandle, which
 * runs the statements under the Opened use. ExecSQL runs them under the Executing use and passes a
 * SELECT's cursor to the Open that follows through handed_over_. Before each run, BindScriptEvents
 * turns the published events into the script's callbacks. A master dataset fills unbound
 * parameters and reruns an open query when it moves.
 */
#include "engine/components/query_component.h"

#include <algorithm>

#include "engine/components/component_errors.h"
#include "engine/components/database_component.h"
#include "engine/components/deferred_closes.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/sql/data_query.h"

namespace vorlek {

namespace {

// IsHiddenField compares a column name's first five characters against this prefix through
// SameName. A name shorter than the prefix is never hidden.
constexpr std::string_view kHiddenColumnPrefix = "Sys__";

}  // namespace

// The static_cast picks the privately inherited TQueryDatabaseLink base, so the script attaches
// and releases the database through this query's overrides.
TVORLEKQuery::TVORLEKQuery(TComponent* owner)
    : TVORLEKDataSet(owner), script_(static_cast<TQueryDatabaseLink&>(*this)) {}

// The master link is dropped first so that MasterMoved cannot reach a query being destroyed.
// Exceptions from closing are swallowed because a destructor must not throw.
TVORLEKQuery::~TVORLEKQuery() {
  CheckNotDeletedInOwnHandler();
  if (data_source_ != nullptr) data_source_->RemoveDetailLink(this);
  TCloseAtOnceScope at_once;
  try {
    Close();
    script_.SetPrepared(false);
    script_.Close();
  } catch (...) {
  }
}

std::string_view TVORLEKQuery::EngineVersion() const { return kEngineVersion; }

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

void TVORLEKQuery::SetDatabaseName(std::string_view name) {
  std::string text(name);
  // The name is normalised before the comparison, so "C:/data" and "C:\data" count as the same
  // name and cause no close.
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text == database_name_) return;
  Close();
  SetPrepared(false);
  // This is checked after closing and unpreparing. A database still attached at this point raises
  // and leaves the old name in place.
  if (script_.Database() != nullptr) RaiseComponentError(SDatabaseOpen);
  database_name_ = std::move(text);
}

void TVORLEKQuery::SetSessionName(std::string_view name) {
  if (name == session_name_) return;
  Close();
  SetPrepared(false);
  session_name_ = std::string(name);
}

void TVORLEKQuery::SetSQL(std::string_view text) {
  if (text == script_.SQL()) return;
  Close();
  SetPrepared(false);
  script_.SetSQL(text);
}

// For example, {"SELECT *", "FROM t"} becomes "SELECT *\nFROM t", and an empty vector gives an
// empty text.
void TVORLEKQuery::SetSQL(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  SetSQL(text);
}

void TVORLEKQuery::SetReadOnly(bool on) {
  CheckInactive();
  read_only_ = on;
}

void TVORLEKQuery::SetDataSource(TDataSet* master) {
  // A master that is, or leads through its own masters back to, this query
  // would make each wait for the other.
  for (TDataSet* link = master; link != nullptr;) {
    // Example: A is B's master, and B is now set as A's master. The walk starts at B, reaches B's
    // master A, which is this query, and raises. Only TVORLEKQuery masters are followed, so the
    // walk ends at any other dataset type.
    if (link == this) RaiseComponentError(SCircularDataLink);
    auto* query = dynamic_cast<TVORLEKQuery*>(link);
    link = query != nullptr ? query->data_source_ : nullptr;
  }
  // The second callback clears data_source_ when the master calls it, so the query stops referring
  // to that master.
  if (data_source_ != nullptr) data_source_->RemoveDetailLink(this);
  data_source_ = master;
  if (master != nullptr)
    master->AddDetailLink(this, [this] { MasterMoved(); }, [this] { data_source_ = nullptr; });
}

void TVORLEKQuery::MasterMoved() {
  // The rows follow the master's record, except while the master takes a
  // search key.
  if (!Active() || data_source_ == nullptr || data_source_->State() == TDataSetState::SetKey) return;
  // Closing and reopening reruns the statements, and ApplyMasterParams then takes the master's new
  // field values.
  Close();
  Open();
}

bool TVORLEKQuery::IsHiddenField(const TFieldDesc& desc) const {
  return desc.name.size() >= kHiddenColumnPrefix.size() &&
         SameName(std::string_view(desc.name).substr(0, kHiddenColumnPrefix.size()), kHiddenColumnPrefix);
}

bool TVORLEKQuery::GetCanModify() { return !read_only_ && TVORLEKDataSet::GetCanModify(); }

// ---------------------------------------------------------------------------
// Database
// ---------------------------------------------------------------------------

TDataDirectory& TVORLEKQuery::AttachDatabase() {
  // The session and database are kept so that ReleaseDatabase can give back exactly what was
  // opened here. The returned directory becomes the script's database_.
  TVORLEKSession& session = VorlekEngine().GetSession(session_name_);
  TVORLEKDatabase& database = session.OpenDatabase(database_name_);
  session_ = &session;
  database_ = &database;
  database.AddDataSet(this);
  return *database.Handle();
}

void TVORLEKQuery::ReleaseDatabase() {
  // The members are cleared before calling out, so a call that re-enters finds database_ null and
  // returns early.
  TVORLEKDatabase* database = database_;
  TVORLEKSession* session = session_;
  database_ = nullptr;
  session_ = nullptr;
  if (database == nullptr) return;
  database->RemoveDataSet(this);
  if (detaching_) {
    // The database is going away on its own; only the use is given back.
    database->ReleaseUse();
    return;
  }
  session->CloseDatabase(*database);
}

void TVORLEKQuery::DatabaseDisconnecting() {
  // detaching_ stays set while closing reaches ReleaseDatabase through the script's use flags. It
  // is cleared on both the throwing and the normal path.
  detaching_ = true;
  try {
    Close();
    script_.SetPrepared(false);
    script_.Close();
  } catch (...) {
    detaching_ = false;
    throw;
  }
  detaching_ = false;
}

// ---------------------------------------------------------------------------
// Preparation and execution
// ---------------------------------------------------------------------------

void TVORLEKQuery::SetPrepared(bool prepared) {
  // An equal state returns before CheckInactive, so repeating the current value on an open query
  // does not raise.
  if (prepared == script_.Prepared()) return;
  CheckInactive();
  script_.SetPrepared(prepared);
}

TDataCursor* TVORLEKQuery::ExecuteHolding(TDatabaseUse use) {
  // Setting the use flag first attaches the database before any statement runs. After a failure,
  // script_.Close clears the Opened and Executing flags, and only a Prepared flag keeps the
  // database.
  script_.SetDatabaseUse(use, true);
  try {
    return ExecuteQuery();
  } catch (...) {
    // Nothing of a failed run stays attached, unless prepared.
    script_.Close();
    throw;
  }
}

TDataCursor* TVORLEKQuery::ExecuteQuery() {
  if (script_.SQL().empty()) RaiseComponentError(SNoSQLStatement);
  BindScriptEvents();
  const uint32_t mark = CloseRequests();
  // handler_closed answers true once CloseRequests() no longer equals the count taken just before
  // the run. The script checks it after every event handler.
  script_.handler_closed = [this, mark] { return CloseRequests() != mark; };
  TDataCursor* cursor = script_.ExecuteStatements();
  // A read-only result sets read_only_, which stays set until SetReadOnly changes it.
  if (cursor != nullptr && script_.ResultReadOnly()) read_only_ = true;
  return cursor;
}

TCursorHandle TVORLEKQuery::CreateHandle() {
  // The result belongs to the script: the dataset reads it and leaves it.
  TDataCursor* cursor = handed_over_;
  // handed_over_ is used once. Taking Opened keeps the database attached with the result after
  // ExecSQL's Executing use is cleared by a later close.
  handed_over_ = nullptr;
  if (cursor != nullptr) {
    script_.SetDatabaseUse(TDatabaseUse::Opened, true);
    return {cursor, true};
  }
  cursor = ExecuteHolding(TDatabaseUse::Opened);
  // A run that yields no rows gives back its use flags at once.
  if (cursor == nullptr) script_.Close();
  return {cursor, true};
}

void TVORLEKQuery::InternalClose() {
  // The base class stops reading the cursor before script_.Close destroys the statement that owns
  // it.
  TVORLEKDataSet::InternalClose();
  handed_over_ = nullptr;
  script_.Close();
}

void TVORLEKQuery::ExecSQL() {
  CheckInactive();
  TOperationScope operation(*this);
  TDataCursor* cursor = ExecuteHolding(TDatabaseUse::Executing);
  // Only a SELECT run last is shown. If a later statement produced no rows, the cursor of an
  // earlier one is closed below.
  if (cursor != nullptr && script_.LastStatementKind() == kStatementSelect) {
    handed_over_ = cursor;
    Open();
    return;
  }
  // A result of an earlier statement of the text is not shown.
  script_.Close();
}

// ---------------------------------------------------------------------------
// Events and master parameters
// ---------------------------------------------------------------------------

void TVORLEKQuery::BindScriptEvents() {
  // A statement is told an event is wanted only when the published one is
  // assigned, so each relay is bound only then.
  auto progress = [this](const TDataSetProgressEvent& event) -> std::function<void(uint16_t)> {
    // An unassigned event yields an empty function, so HookStatementEvents sets no relay for it.
    // The relay captures a reference to this query's member, so it calls whatever handler the
    // member holds at that moment.
    if (!event) return nullptr;
    return [this, &event](uint16_t percent) { event(*this, percent); };
  };
  auto stepped = [this](const TDataSetSteppedProgressEvent& event) -> std::function<void(std::string_view, uint16_t)> {
    if (!event) return nullptr;
    return [this, &event](std::string_view step, uint16_t percent) { event(*this, step, percent); };
  };
  auto log = [this](const TDataSetLogEvent& event) -> std::function<void(std::string_view)> {
    if (!event) return nullptr;
    return [this, &event](std::string_view message) { event(*this, message); };
  };
  auto notify = [this](const TDataSetNotifyEvent& event) -> std::function<void()> {
    if (!event) return nullptr;
    return [this, &event] { event(*this); };
  };
  // Each callback is reset before it is assigned, so a handler removed since the last run is no
  // longer relayed.
  script_.on_query_progress = nullptr;
  if (OnQueryProgress)
    script_.on_query_progress = [this](uint16_t percent, bool& abort) { OnQueryProgress(*this, percent, abort); };
  script_.on_get_params = notify(OnGetParams);
  script_.before_execute = notify(BeforeExecute);
  script_.after_execute = notify(AfterExecute);
  script_.on_apply_master_params = nullptr;
  if (data_source_ != nullptr) script_.on_apply_master_params = [this] { ApplyMasterParams(); };
  script_.on_query_error = nullptr;
  if (OnQueryError)
    script_.on_query_error = [this](const std::exception& error, TAbortAction& action) {
      OnQueryError(*this, error, action);
    };
  script_.on_alter_progress = progress(OnAlterProgress);
  script_.on_optimize_progress = progress(OnOptimizeProgress);
  script_.on_export_progress = progress(OnExportProgress);
  script_.on_import_progress = progress(OnImportProgress);
  script_.on_index_progress = progress(OnIndexProgress);
  script_.on_verify_progress = stepped(OnVerifyProgress);
  script_.on_repair_progress = stepped(OnRepairProgress);
  script_.on_upgrade_progress = stepped(OnUpgradeProgress);
  script_.on_verify_log = log(OnVerifyLog);
  script_.on_repair_log = log(OnRepairLog);
  script_.on_upgrade_log = log(OnUpgradeLog);
  script_.on_data_lost = nullptr;
  if (OnDataLost)
    script_.on_data_lost = [this](TDataLossCause cause, std::string_view context, bool& continue_operation,
                                  bool& stop_asking) {
      OnDataLost(*this, cause, context, continue_operation, stop_asking);
    };
}

void TVORLEKQuery::ApplyMasterParams() {
  // With no master, or a closed one, the parameters keep their values.
  if (data_source_ == nullptr || !data_source_->Active()) return;
  TVORLEKParams& params = Params();
  for (size_t i = 0; i < params.Count(); ++i) {
    TVORLEKParam& param = params[i];
    // Parameters the caller bound keep their values; only unbound ones take the master field of
    // the same name.
    if (param.Bound()) continue;
    const TField* field = data_source_->FindField(param.Name());
    if (field == nullptr) continue;
    // The type is set before the value because SetDataType clears the value.
    param.SetDataType(field->DataType());
    param.SetValue(field->Value());
    // The master's value is taken afresh for every execution.
    param.SetBound(false);
  }
}

}  // namespace vorlek
