#pragma once
// TDataQuery: one SQL statement, the SQL engine's side of the query seam of
// the expression language (TParsedQuery). A statement handle owns one top
// query per Prepare; sub-queries of IN (SELECT ...), the SELECT of
// INSERT ... SELECT and the right-hand queries of UNION, INTERSECT and
// EXCEPT are owned by the query that contains them.
//
// A statement passes through four phases, each with the data it produces in
// a type of its own. The query holds all four: the parse and plan data
// through the classes whose functions fill them, the rest directly; its own
// member functions are grouped below by the phase they serve.
//
//   phase    data (header)                                   functions
//   parse    TParsedStatement (parsed_statement.h): the      TStatementParser (statement_parser.h):
//            clauses as read, one record per item            statement_parser.cpp,
//            (statement_clauses.h)                           definition_parser.cpp
//   verify   TVerifiedStatement (verified_statement.h):      query_verifier.cpp,
//            tables opened, columns and types resolved       name_resolution.cpp
//   plan     TQueryPlan (query_plan.h): walk order, joins,   TQueryPlanner (query_planner.h):
//            conditions placed at their level, filters       join_setup.cpp, join_order.cpp,
//                                                            table_conditions.cpp
//   run      TQueryExecutionState (query_execution_state.h): query_execution.cpp,
//            answer table, walk state, counters              select_execution.cpp, the executors
//
// A clause is followed by its name: WHERE is read by ParseWhere into
// `where`, resolved by VerifyWhere, split by DistributeWhere into joins,
// the scan expression and single-table parts, which DistributeWhereConditions
// makes cursor filters and PlaceConditions sets at their walk level, and
// tested by WalkJoinedRows; ORDER BY is read by ParseOrderBy into
// `order_by_fields`, checked by CheckOrderBy, served by FindOrderIndex or
// the answer table's index (CreateResultTable).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_sources.h"
#include "engine/expr/expression_verifier.h"
#include "engine/expr/query_seams.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/recycled_blocks.h"
#include "engine/sql/correlation_names.h"
#include "engine/sql/query_execution_state.h"
#include "engine/sql/query_planner.h"
#include "engine/sql/source_table.h"
#include "engine/sql/statement_clauses.h"
#include "engine/sql/statement_kinds.h"
#include "engine/sql/statement_parser.h"
#include "engine/sql/verified_statement.h"

namespace vorlek {

class TQueryStatement;
class TDataDirectory;
class TDataSession;
class TDataQuery;
class TLiveColumnEvaluator;
class TAnswerRefill;

// A plan item wrapped at 80 columns: broken after the last blank, ",", "-"
// or line break before the limit (CR LF inserted), or cut at 80 where a run
// has none.
std::string WrapPlanText(std::string_view text);

// The phases are bases (the parser and the planner with the data they fill,
// the verified statement and the run's state as they are), so that the
// query's functions name a clause or a plan part as they always have.
// Teardown runs in reverse of their order: the plan's filters and joins go
// before the run's cursors, those before the parsed source tables.
class TDataQuery final : public TParsedQuery,
                         public TSourceTableFactory,
                         public TSubQueryExecutor,
                         public TStatementParser,
                         public TVerifiedStatement,
                         public TQueryExecutionState,
                         public TQueryPlanner {
 public:
  explicit TDataQuery(TQueryStatement* owner_statement);
  ~TDataQuery() override;
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;
  // Every statement (and each of its sub-queries) makes one: their memory
  // is kept for the next (recycled_blocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TDataQuery>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<TDataQuery>::Give(block, size); }

  // ----- The seam -----
  void AddSubQuery(std::unique_ptr<TParsedQuery> sub_query) override;
  void Parse(TParsedQuery* enclosing_query) override;
  std::string StatementText() const override { return statement_text; }
  // A table named by LASTAUTOINC or IDENT_CURRENT, met by the verifier.
  TExpressionSource* CreateSourceTable(std::string_view name) override;

  void AddSetQuery(std::unique_ptr<TDataQuery> set_query);
  uint8_t SubQueryRole() const { return sub_query_kind; }
  bool IsSetQuery() const { return set_operation != kSetNone; }
  // Nesting depth: 0 for the statement's own query.
  int32_t Depth() const;

  // ----- Links -----
  TQueryStatement* owner;
  TDataQuery* parent_query = nullptr;
  std::vector<std::unique_ptr<TDataQuery>> sub_queries;
  std::vector<std::unique_ptr<TDataQuery>> set_queries;

  // ----- Accessors and relays -----
  TDataDirectory& GetDatabase() const;
  TDataSession& GetSession() const;
  bool GetWantPlan() const;
  uint16_t GetProgressStep() const;
  TSourceTable* GetFirstSourceTable() const;
  [[noreturn]] void RaiseExecError(std::string_view message) const;
  void RelayQueryProgress(uint16_t percent, bool& abort);
  void RelayProgress(uint16_t percent);
  void RelaySteppedProgress(std::string_view step, uint16_t percent);
  void RelayDataLost(uint8_t cause, std::string_view context, bool& continue_operation, bool& stop_asking);
  void RelayLog(std::string_view message);
  // Runs the session's rights check, when one is installed, for the
  // database with the right of this statement kind (or the given right).
  void CheckDatabaseRights(TDataDirectory& database) const;
  void CheckDatabaseRights(TDataDirectory& database, int8_t right) const;

  // ----- Name resolution (name_resolution.cpp) -----
  TSourceTable* FindSourceTable(std::string_view table, std::string_view column, uint16_t& field_no,
                                bool allow_empty_column) const;
  TSourceTable* FindSourceTableByName(std::string_view correlation_name) const;
  // The source a column token was resolved to before, while it still holds
  // that field under that name; null otherwise.
  TSourceTable* KnownColumnSource(const TExpToken& token) const;
  TResultField* FindResultColumn(bool include_aggregates, std::string_view name, uint16_t& result_no,
                                 std::string_view table) const;
  TResultField* FindResultColumnByExpression(const TExpToken& expression) const;
  static bool ResolveSelectColumn(void* query, TExpToken& token);
  static bool ResolveConditionColumn(void* query, TExpToken& token);
  static bool ResolveHavingColumnFirstPass(void* query, TExpToken& token);
  static bool ResolveHavingColumnSecondPass(void* query, TExpToken& token);
  // allow_null lets untyped operands pass: the NULL constant of x IS NULL
  // and x = NULL, and parameters before they are bound.
  void VerifyWhere(bool allow_null);
  void VerifyScanExpression(bool allow_null);
  void VerifyCondition(TExpToken& expression, bool allow_null);
  void VerifyHaving(bool second_pass);
  std::vector<TFieldDesc> BuildLiveResultFieldDefs() const;
  bool CollectCorrelationNames(TCorrelationNames& names, TExpToken* expression);
  static bool CombineCorrelationNames(const TCorrelationNames& a, const TCorrelationNames& b,
                                      TCorrelationNames& result);
  bool ConditionJoinsTables(TExpToken* expression);

  // ----- Verification (query_verifier.cpp) -----
  void Verify();
  void VerifySelect();
  void VerifySelectList();
  // The steps of VerifySelectList: each star becomes the columns it names;
  // every column is verified and typed, then numbered, named and tied to
  // its source; the columns of each set query must match these.
  void ExpandSelectStars();
  void TypeResultColumns();
  void NameResultColumns();
  void VerifySetQueryColumns();
  void ExpandTableColumns(TSourceTable& table, size_t& position, int32_t line, int32_t column);
  void SetupAggregateColumn(TResultField& field, std::string_view text);
  void CheckAggregateExpression(TExpToken& expression);
  void VerifyInsert();
  void VerifyInsertSelect();
  void VerifyUpdate();
  void VerifyDelete();
  void VerifyUpdateFields(bool allow_star);
  void VerifyUpdateValues(bool flag);
  void VerifyCreateTable();
  void VerifyCreateIndex();
  void VerifyAlterTable();
  void OpenSourceTables();
  void OpenAutoIncTables();
  void OpenTargetTable();
  void CheckSourceRights();
  void CheckOrderBy();
  void CheckGroupBy();
  // One ORDER BY or GROUP BY item (clause names which, in messages), the
  // position-th of the clause: within limit, and naming or numbering a
  // result column that is not a BLOB. A generated item has no token; its
  // errors point at line and column 0.
  void CheckSortColumn(std::string_view clause, size_t position, size_t limit, const TExpToken* token,
                       const std::string& name, const std::string& table_name, int32_t column_number);
  void CheckDistinct();
  bool OneGroupRowOnly() const;
  // The name of result column position (0-based): alias, source name or
  // default, made unique against the columns before it. taken, when given,
  // holds those columns' names upper-cased, so that a long select list is
  // named in one pass.
  std::string NameResultColumn(std::string_view source_name, std::string_view alias, size_t position,
                               uint8_t aggregate_kind, const std::unordered_set<std::string>* taken = nullptr) const;
  // Steps of the planner that verification calls.
  // The first index of the driver whose leading key fields are the ORDER BY
  // columns (plain columns only, descending flags and case matching).
  void FindOrderIndex();
  // Live result (live_result.cpp): the driver table's own cursor is the
  // result. Besides the rules of a live result, the select list is every
  // column of the driver in table order under its own name (the cursor
  // neither computes columns nor renumbers the fields its index keys name),
  // no row limit applies, and only the statement's own query is live.
  bool CanBeLive() const;
  // Every part of the verified WHERE is one the driver's cursor evaluates
  // exactly as the statement would, so the live result's filters hold all
  // of it.
  bool LiveWhereFitsCursor() const;
  void ExecuteLiveSelect();
  void WriteLiveResultSetGeneration();
  // The parts of an AND chain (the chain itself when it is not one).
  static void CollectConjuncts(TExpToken* node, std::vector<TExpToken*>& terms);
  void AllocSourceBuffers();
  void ResolveHavingAggregates();
  void ReplaceAggregatesByColumns();

  // ----- Answer tables (answer_table.cpp) -----
  // The answer table of a canned SELECT: one column per result field, the
  // ORDER BY (else GROUP BY, else RecordID) primary index; a temporary table
  // of the session's private directory unless INTO names one. It is private
  // to the statement, so it is held in memory (the in-memory database at the
  // private directory's path) and reaches the disk only when it outgrows
  // kAnswerSpillBytes (SpillAnswerTable).
  void CreateResultTable();
  // After an execution: an answer held in memory that has grown past
  // answer_spill_bytes moves to the private directory on disk, under the
  // same name when that is free there; its cursor is reopened on it.
  void SpillAnswerTable();
  // The answer cursor as a reader outside the execution may see it: an
  // answer taken with an earlier statement's rows left in it
  // (answer_rows_left) is emptied first.
  TDataCursor* SettledResultCursor();
  std::vector<TFieldDesc> BuildResultFieldDescs() const;
  TIndexDesc BuildResultPrimaryIndex() const;

  // ----- Execution (query_execution.cpp) -----
  // Runs the statement: sub-queries and set queries first, then the
  // statement's own executor; result is the SELECT's answer cursor.
  void Execute(TDataCursor*& result);
  // Appends one plan item, wrapped at 80 columns.
  void AddPlanLine(std::string_view text);
  void AddPlanRule(char c);
  // Executors of the other statement kinds (statement_executors.cpp).
  void ExecuteInsertStatement();
  void ExecuteUpdateStatement();
  void ExecuteDeleteStatement();
  void ExecuteDefinitionStatement();
  void ExecuteTransactionStatement();

  // ----- SELECT (select_execution.cpp) -----
  void ExecuteSelect();
  // Rows of a plain (not grouped) SELECT, stored through refill.
  void GenerateRows(TAnswerRefill& refill);
  void GenerateGroupedRows();
  // The answer columns the GROUP BY items name; none for an implicit group.
  std::vector<uint16_t> GroupKeyFields() const;
  // COUNT(*), MIN or MAX alone over one table without conditions, answered
  // from the record count or one index key. -> false when it does not apply.
  bool GenerateSingleRowAggregate();
  // Walks every joined row of the source tables from level, calling emit
  // for each that satisfies the join conditions and WHERE; emit returns
  // false to stop. -> false when stopped.
  bool WalkJoinedRows(size_t level, const std::function<bool()>& emit);
  bool RowLimitReached(uint32_t rows_written) const;
  // The rows the walk writes from rows_written on up to the one after which
  // RowLimitReached holds, at least 1 (the next row is written whatever the
  // limit); UINT32_MAX when nothing limits them.
  uint32_t RowsUntilLimit(uint32_t rows_written) const;
  void BuildResultRow(uint8_t* record);
  // The plain columns of a result row; with a mask (indexed by result
  // column number), only the columns it marks.
  void BuildResultColumns(uint8_t* record, std::span<const uint8_t> only);
  void TrimToRowLimit();
  void DropRowsPastTop(uint32_t limit);
  void BuildResultRowOfNulls(uint8_t* record);
  // Plan sections of a SELECT (select_plan.cpp).
  void WriteTablesInvolved();
  void WriteResultSetGeneration();
  void WriteScanExpressionSection();
  void WriteJoinExecutionHeader();
  // Progress over the driver table's rows: percent of the rows counted,
  // reported when it grew by the session's step; the handler may abort.
  void StartProgress();
  void CountDriverRow();
  // count driver rows at once, reported as counting them one by one would.
  void CountDriverRows(uint32_t count);
  void FinishProgress();
  void EvaluateAggregateExpressions(uint8_t* record);
  void ApplyRunningSums();
  void ExecuteSetOperation();
  // One row of a set query's answer in this answer's layout: values
  // converted to this result's column types, BLOBs copied whole.
  void BuildSetRow(TDataCursor& source, uint8_t* in, uint8_t* out);

  // ----- Set query chains (set_query_rows.cpp) -----
  // Runs the set queries in order. Unless every one is a UNION ALL (whose
  // rows go straight from each answer into this one), each set query's rows
  // are taken in this answer's layout as soon as it has run, so that set
  // queries of one answer definition can share one answer table.
  void ExecuteSetQueries(TDataCursor*& result);
  // Whether every set query of the chain is a UNION ALL.
  bool SetChainAppendsOnly() const;
  // Of a set query at its answer's creation: takes the answer table of an
  // earlier set query of the chain made to the same definition instead of
  // making one. -> false when none fits (the query then makes its own and
  // offers it to the set queries after it).
  bool BorrowSetAnswer(const TTableDefinition& definition);
  void LendSetAnswer(const TTableDefinition& definition);
  // The chain's shared cursors for a SELECT of a set chain whose only source
  // is one table; null for any other query.
  TSetChainCursors* SharedChainCursors();
  bool EvaluateSourceCondition(TExpToken& condition);
  // The condition taken apart for this execution (fast_conditions), made at
  // its first use.
  TFastCondition& FastConditionOf(TExpToken& condition);
  // IN (SELECT ...): whether the sub-query's answer holds the current value
  // of the test's operand (1) or not (0).
  int64_t ExecuteSubQuery(TParsedQuery* sub_query, TExpToken& node) override;
  // The "Sub-Query Execution" plan block of the test, with the operand's
  // current value (sub_query_plan.cpp).
  void WriteSubQueryExecution(TDataQuery& sub_query, TExpToken& test, const TExpToken& operand);
  bool AnswerTakenAsValues() const;
  // Of ReplayKeptWalk: the end of the rows of kept from first on whose
  // slots (slot_size bytes each) are taken in one run (take_answered_slots):
  // none NULL, and none due to report progress, so that nothing but the
  // walk runs while they are taken. counted: the rows counted as done.
  size_t KeptSlotRunEnd(const TKeptWalk& kept, size_t slot_size, size_t first, uint32_t counted) const;
  // The first driver row past the cover of skipped_cover, the covered rows
  // counted towards the progress; from the table's start when the table
  // changed since. -> false when there is none or the progress handler
  // stopped the walk.
  bool FirstRowPastCover(TSourceTable& table);
  // The driver rows replayed_walk accepted, each read and handed on as the
  // walk would (the rows between counted towards the progress as read), and
  // the first row past the rows it read; from the table's start when the
  // table changed since. go_on false: the answer is complete or the
  // progress handler stopped the walk.
  bool ReplayKeptWalk(TSourceTable& table, const std::function<bool()>& emit, bool& go_on);
  // Keeps this walk's record past the statement when it reaches further
  // than the one it replayed.
  void KeepWalkRecord();

  // ----- Transaction statements (transaction_statements.cpp) -----
  void ExecuteStartTransaction();
  void ExecuteRollback();
  void ExecuteCommit();

  // ----- Definition and maintenance statements (definition_executor.cpp) -----
  // Runs the executor of a definition or maintenance kind; false for any
  // other kind.
  bool ExecuteDefinition();
  void ExecuteCreateTable();
  void ExecuteCreateIndex();
  void ExecuteDropIndex();
  void ExecuteDropTable();
  void ExecuteRenameTable();
  void ExecuteEmptyTable();
  void ExecuteOptimizeTable();
  void ExecuteAlterTable();
  // VERIFY TABLE (verify_only) and REPAIR TABLE.
  void ExecuteRepairTable(bool verify_only);
  void ExecuteUpgradeTable();
  // EXPORT TABLE (to_file) and IMPORT TABLE.
  void ExecuteExportImport(bool to_file);
  // The descriptors of the export or import: the listed columns by name
  // (at most 1024), or without a list every column, whose names then form
  // the list. They are the target cursor's own descriptors, valid while it
  // stays open.
  std::vector<const TFieldDesc*> BuildTransferColumns(TDataCursor& cursor);
  // True when the target table exists in its database; with IF EXISTS a
  // missing table makes the statement do nothing.
  bool TargetTableExists() const;

  // ----- INSERT, UPDATE, DELETE (data_change_executor.cpp) -----
  void ExecuteInsertValues();
  void ExecuteInsertSelect();
  void ExecuteUpdate();
  void ExecuteDelete();
};

}  // namespace vorlek
