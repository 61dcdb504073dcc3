#pragma once
// TVORLEKQuery: the dataset that runs SQL. Its text may hold several
// statements separated by ";"; named parameters (":name") become positional
// "?" and are set through Params. Opening the query runs every statement in
// order and shows the rows of the last one that returned rows; ExecSQL runs
// them and opens the dataset only when the statement that ran last is a
// SELECT.
//
// The statements run through a TQueryScript. The query attaches its database
// while any database-use flag is set (a prepared statement, a running
// script, an open result): the session named SessionName (empty: the default
// session) opens the database named DatabaseName, making a temporary one for
// a directory path when no database component has that name, and frees it
// again when nobody uses it.
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/params.h"
#include "engine/components/query_script.h"
#include "engine/components/vorlek_data_set.h"

namespace vorlek {

class TVORLEKDatabase;
class TVORLEKSession;

using TDataSetAbortProgressEvent = std::function<void(TDataSet& data_set, uint16_t percent, bool& abort)>;
using TDataSetAbortErrorEvent =
    std::function<void(TDataSet& data_set, const std::exception& error, TAbortAction& action)>;
using TDataSetSteppedProgressEvent = std::function<void(TDataSet& data_set, std::string_view step, uint16_t percent)>;
using TDataSetLogEvent = std::function<void(TDataSet& data_set, std::string_view message)>;
using TDataSetDataLostEvent = std::function<void(TDataSet& data_set, TDataLossCause cause, std::string_view context,
                                          bool& continue_operation, bool& stop_asking)>;

class TVORLEKQuery : public TVORLEKDataSet, private TQueryDatabaseLink {
 public:
  explicit TVORLEKQuery(TComponent* owner = nullptr);
  ~TVORLEKQuery() override;

  // ----- Properties -----
  std::string_view EngineVersion() const;
  void SetEngineVersion(std::string_view) {}
  // "/" is taken as "\". A change closes and unprepares the query; "Cannot
  // perform this operation on an open database" while a database is
  // attached.
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(std::string_view name);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string_view name);

  const std::string& SQL() const { return script_.SQL(); }
  // An equal text changes nothing; else the query closes, unprepares and
  // scans its first statement (building Params when ParamCheck is set).
  void SetSQL(std::string_view text);
  // The lines of the text, joined with line breaks.
  void SetSQL(const std::vector<std::string>& lines);
  TVORLEKParams& Params() { return script_.Params(); }
  const TVORLEKParams& Params() const { return script_.Params(); }
  TVORLEKParam& ParamByName(std::string_view name) { return Params().ParamByName(name); }
  bool ParamCheck() const { return script_.param_check; }
  void SetParamCheck(bool on) { script_.param_check = on; }
  // The parameter values as a query keeps them with its definition
  // ("ParamData"); reading checks every length of the image.
  std::vector<uint8_t> ParamData() const { return Params().WriteParamData(); }
  void SetParamData(std::span<const uint8_t> image) { Params().ReadParamData(image); }
  // The current statement with "?" for its parameters.
  const std::string& Text() const { return script_.ProcessedText(); }

  bool RequestLive() const { return script_.request_live; }
  void SetRequestLive(bool on) { script_.request_live = on; }
  int32_t MaxRowCount() const { return script_.MaxRowCount(); }
  void SetMaxRowCount(int32_t count) { script_.SetMaxRowCount(count); }
  // Requires the dataset to be closed. Editing needs a live result and
  // ReadOnly False; a read-only result sets it.
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool on);
  // The execution plan of the last statement is kept in PlanText.
  bool WantPlan() const { return script_.want_plan; }
  void SetWantPlan(bool on) { script_.want_plan = on; }

  // The master dataset: before a SELECT, INSERT, UPDATE or DELETE runs,
  // every parameter that is not bound takes the value of the master's field
  // of the same name, and an open query closes and opens again when the
  // master moves to another record. "Circular data links are not allowed"
  // for a master that leads back to this query.
  TDataSet* DataSource() const { return data_source_; }
  void SetDataSource(TDataSet* master);

  // ----- Preparation and execution -----
  // Requires the dataset to be closed. True prepares the current statement
  // ("No SQL statement available" for an empty one).
  bool Prepared() const { return script_.Prepared(); }
  void SetPrepared(bool prepared);
  void Prepare() { SetPrepared(true); }
  void UnPrepare() { SetPrepared(false); }
  // Runs every statement; opens the dataset on the result when the
  // statement that ran last is a SELECT. Requires the dataset to be closed.
  void ExecSQL();

  // Summed over the statements of the last execution.
  uint32_t RowsAffected() const { return script_.RowsAffected(); }
  double ExecutionTime() const { return script_.ExecutionTime(); }
  const std::vector<std::string>& PlanText() const { return script_.PlanText(); }
  // The database component in use, or nullptr.
  TVORLEKDatabase* Database() const { return database_; }
  bool InUse(TDatabaseUse use) const { return script_.InUse(use); }

  // ----- Events -----
  TDataSetAbortProgressEvent OnQueryProgress;
  TDataSetNotifyEvent OnGetParams, BeforeExecute, AfterExecute;
  // Action starts at aaContinue for every error; without a handler the
  // error propagates. Either way a transaction the text began rolls back
  // when the script stops.
  TDataSetAbortErrorEvent OnQueryError;
  TDataSetProgressEvent OnIndexProgress, OnOptimizeProgress, OnAlterProgress;
  // Never fired: no statement kind saves or copies a table.
  TDataSetProgressEvent OnSaveProgress, OnCopyProgress;
  TDataSetSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TDataSetLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TDataSetDataLostEvent OnDataLost;

  // From the database: it is disconnecting; the query lets go of it.
  void DatabaseDisconnecting() override;

 protected:
  TCursorHandle CreateHandle() override;
  void InternalClose() override;
  bool GetCanModify() override;
  // Answer tables' "Sys__" columns hold what only the engine uses.
  bool IsHiddenField(const TFieldDesc& desc) const override;

 private:
  TDataDirectory& AttachDatabase() override;
  void ReleaseDatabase() override;
  TDataCursor* ExecuteQuery();
  // Runs the statements with the database held for use meanwhile.
  TDataCursor* ExecuteHolding(TDatabaseUse use);
  void BindScriptEvents();
  void ApplyMasterParams();
  void MasterMoved();

  TQueryScript script_;
  std::string database_name_;
  std::string session_name_;
  TVORLEKSession* session_ = nullptr;
  TVORLEKDatabase* database_ = nullptr;
  TDataSet* data_source_ = nullptr;
  bool read_only_ = false;
  // The cursor ExecSQL hands to the open that follows it.
  TDataCursor* handed_over_ = nullptr;
  // Set while the database disconnects: the query lets go without asking the
  // session to close the database a second time.
  bool detaching_ = false;
};

}  // namespace vorlek
