#pragma once
// TDataQuery: one parsed SQL statement, the SQL engine's side of the query seam
// of the expression language (TParsedQuery). The statement parser fills it
// (statement_parser.cpp, definition_parser.cpp), verification completes and
// checks it (query_verifier.cpp, name_resolution.cpp), and the executors run
// it. A statement handle owns one top query per Prepare; sub-queries of
// IN (SELECT ...), the SELECT of INSERT ... SELECT and the right-hand queries
// of UNION, INTERSECT and EXCEPT are owned by the query that contains them.
//
// The clauses are held in small records, one object per list item, each
// owning its expression trees.
#include <bitset>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/index_desc.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_sources.h"
#include "engine/expr/expression_verifier.h"
#include "engine/expr/query_seams.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/recycled_blocks.h"
#include "engine/sql/join.h"
#include "engine/sql/direct_columns.h"
#include "engine/sql/source_table.h"
#include "engine/sql/fast_condition.h"
#include "engine/sql/sub_query_values.h"
#include "engine/sql/verified_param_types.h"
#include "engine/sql/walk_rejections.h"

namespace vorlek {

class TQueryStatement;
class TDataDirectory;
class TDataSession;
class TDataQuery;
class TLiveColumnEvaluator;
class TAnswerRefill;

// ----- Statement kinds -----
inline constexpr uint8_t kStatementUnknown = 0;
inline constexpr uint8_t kStatementSelect = 1;
inline constexpr uint8_t kStatementInsert = 2;
inline constexpr uint8_t kStatementUpdate = 3;
inline constexpr uint8_t kStatementDelete = 4;
inline constexpr uint8_t kStatementCreateTable = 5;
inline constexpr uint8_t kStatementAlterTable = 6;
inline constexpr uint8_t kStatementEmptyTable = 7;
inline constexpr uint8_t kStatementOptimizeTable = 8;
inline constexpr uint8_t kStatementExportTable = 9;
inline constexpr uint8_t kStatementImportTable = 10;
inline constexpr uint8_t kStatementVerifyTable = 11;
inline constexpr uint8_t kStatementRepairTable = 12;
inline constexpr uint8_t kStatementUpgradeTable = 13;
inline constexpr uint8_t kStatementDropTable = 14;
inline constexpr uint8_t kStatementRenameTable = 15;
inline constexpr uint8_t kStatementCreateIndex = 16;
inline constexpr uint8_t kStatementDropIndex = 17;
inline constexpr uint8_t kStatementStartTransaction = 18;
inline constexpr uint8_t kStatementRollback = 19;
inline constexpr uint8_t kStatementCommit = 20;
inline constexpr uint8_t kStatementBackup = 21;
inline constexpr uint8_t kStatementRestore = 22;

// A plan item wrapped at 80 columns: broken after the last blank, ",", "-"
// or line break before the limit (CR LF inserted), or cut at 80 where a run
// has none.
std::string WrapPlanText(std::string_view text);

// "UNKNOWN" for 0 and for every kind above 22.
std::string_view StatementKindName(uint8_t kind);

// ----- Database rights (bit numbers of a user's rights on a database) -----
inline constexpr int8_t kRightNone = -1;
inline constexpr int8_t kRightRead = 0;
inline constexpr int8_t kRightInsert = 1;
inline constexpr int8_t kRightUpdate = 2;
inline constexpr int8_t kRightDelete = 3;
inline constexpr int8_t kRightCreate = 4;
inline constexpr int8_t kRightAlter = 5;
inline constexpr int8_t kRightDrop = 6;
inline constexpr int8_t kRightRename = 7;
inline constexpr int8_t kRightMaintain = 8;
inline constexpr int8_t kRightBackup = 9;
inline constexpr int8_t kRightRestore = 10;
// The right a statement kind needs on its target; kRightNone for the
// transaction statements and unknown kinds.
int8_t RightKindOf(uint8_t statement_kind);

// ----- Sub-query roles (the seam's sub_query_kind) -----
inline constexpr uint8_t kSubQueryRoleNone = 0;
inline constexpr uint8_t kSubQueryRoleInsertSelect = 1;
inline constexpr uint8_t kSubQueryRoleIn = kSubQueryKindIn;

// ----- Set operations (on the right-hand query) -----
inline constexpr uint8_t kSetNone = 0;
inline constexpr uint8_t kSetUnion = 1;
inline constexpr uint8_t kSetUnionAll = 2;
inline constexpr uint8_t kSetIntersect = 3;
inline constexpr uint8_t kSetIntersectAll = 4;
inline constexpr uint8_t kSetExcept = 5;
inline constexpr uint8_t kSetExceptAll = 6;

// ----- Aggregate kinds of a result field -----
inline constexpr uint8_t kAggregateNone = 0;
inline constexpr uint8_t kAggregateSum = 1;
inline constexpr uint8_t kAggregateRunSum = 2;
inline constexpr uint8_t kAggregateMin = 3;
inline constexpr uint8_t kAggregateMax = 4;
inline constexpr uint8_t kAggregateAvg = 5;
inline constexpr uint8_t kAggregateStdDev = 6;
inline constexpr uint8_t kAggregateCount = 8;

// ----- Limits -----
inline constexpr size_t kMaxResultColumns = 1024;
// Answer-table keys: the ORDER BY columns and the RecordID share the 128 key
// fields of the primary index; GROUP BY has an index of its own.
inline constexpr size_t kMaxOrderByColumns = 127;
inline constexpr size_t kMaxGroupByColumns = 128;
inline constexpr size_t kMaxDistinctColumns = 1024;
// IN (SELECT ...) nests at most this deep: parser, verifier and WHERE walks
// all recurse once per level, and statement texts come from clients.
inline constexpr int32_t kMaxQueryNesting = 32;
// Short strings of the statement records.
inline constexpr size_t kMaxShortTextLength = 255;
inline constexpr size_t kMaxLimitTextLength = 100;

inline constexpr std::string_view kDefaultDateFormat = "yyyy-mm-dd";
inline constexpr std::string_view kDefaultTimeFormat = "hh:mm:ss.zzz ampm";
inline constexpr int32_t kDefaultIndexPageSize = 4096;
inline constexpr int32_t kDefaultBlobBlockSize = 512;
// The records of an answer held in memory before it moves to the disk.
inline constexpr int64_t kAnswerSpillBytes = int64_t{16} << 20;

// Type, subtype, size and scale of a value.
struct TColumnType {
  uint8_t type = 0;
  uint8_t subtype = 0;
  uint16_t size = 0;
  uint8_t scale = 0;
};

struct TResultField {
  explicit TResultField(TDataQuery* owner_query) : owner(owner_query) {}
  TDataQuery* owner;
  TSourceTable* source_table = nullptr;
  std::string name;  // column name, "*" for a star
  uint16_t field_no = 0;
  std::string table_name;
  std::string result_name;
  uint16_t result_no = 0;
  uint8_t name_is_default = 1;
  uint8_t computed = 0;
  uint8_t aggregate = kAggregateNone;
  uint8_t hidden = 0;
  uint8_t count_star = 0;
  uint8_t has_aggregate = 0;
  std::string text;
  TColumnType input_type;
  TColumnType result_type;
  TExpTreePtr expression;
  TExpTreePtr alias_token;
  // Where a value of another type is converted to the column's on its way
  // into the answer row: one node for every row, not a new one per value.
  std::unique_ptr<TExpToken> conversion;
};

struct TUpdateField {
  explicit TUpdateField(TDataQuery* owner_query) : owner(owner_query) {}
  TDataQuery* owner;
  TSourceTable* source_table = nullptr;
  std::string name;  // "*" = every column of the table
  uint16_t field_no = 0;
  std::string table_name;
  std::string text;
  TColumnType type;
  TExpTreePtr column_token;
};

struct TUpdateValue {
  explicit TUpdateValue(TDataQuery* owner_query) : owner(owner_query) {}
  TDataQuery* owner;
  std::string text;
  TExpTreePtr expression;
};

struct TCreateField {
  explicit TCreateField(TDataQuery* owner_query) : owner(owner_query) {}
  TDataQuery* owner;
  std::string name;
  std::string new_name;
  uint16_t field_no = 0;
  TColumnType type;
  bool type_given = false;
  std::string description;
  uint8_t description_given = 0;
  uint8_t required = 0;
  uint8_t required_given = 0;
  uint8_t char_case = 0;
  uint8_t char_case_given = 0;
  uint8_t compression = 0;
  uint8_t compression_given = 0;
  std::string min_text;
  uint8_t min_given = 0;
  std::string max_text;
  uint8_t max_given = 0;
  std::string default_text;
  uint8_t default_given = 0;
  uint8_t add = 0;
  uint8_t redefine = 0;
  uint8_t drop = 0;
  uint16_t position = 0;  // AT n; 0 = at the end
  std::string text;
  TExpTreePtr name_token;
  TExpTreePtr new_name_token;
  uint8_t if_exists = 0;
  uint8_t if_not_exists = 0;
};

struct TCreateIndexField {
  explicit TCreateIndexField(TDataQuery* owner_query) : owner(owner_query) {}
  TDataQuery* owner;
  std::string name;
  uint8_t descending = 0;
  std::string text;
  TExpTreePtr token;
};

struct TCreateIndex {
  explicit TCreateIndex(TDataQuery* owner_query) : owner(owner_query) {}
  TDataQuery* owner;
  std::string name;
  std::vector<std::unique_ptr<TCreateIndexField>> fields;
  uint8_t unique = 0;
  uint8_t no_case = 0;
  uint8_t compression = kKeyCompressionNone;
  uint8_t add = 0;
  uint8_t redefine = 0;
  uint8_t drop = 0;
  // A primary key (table constraint, PRIMARY KEY column attribute, or a
  // primary-key change of ALTER TABLE); the other definitions are secondary
  // indexes (UNIQUE column attributes, CREATE INDEX).
  uint8_t primary = 0;
  int32_t line = 0;
  int32_t column = 0;
};

struct TOrderByField {
  explicit TOrderByField(TDataQuery* owner_query) : owner(owner_query) {}
  TDataQuery* owner;
  std::string name;
  std::string table_name;
  int32_t column_number = 0;  // ORDER BY n; kept whole so that a large n is refused, not wrapped
  uint8_t descending = 0;
  std::string text;
  TExpTreePtr token;
};

struct TGroupByField {
  explicit TGroupByField(TDataQuery* owner_query) : owner(owner_query) {}
  TDataQuery* owner;
  std::string name;
  std::string table_name;
  int32_t column_number = 0;
  std::string text;
  TExpTreePtr token;
};

// A JOIN clause as the parser read it; the join planner turns it into joins
// between source tables.
inline constexpr uint8_t kJoinInner = 1;
inline constexpr uint8_t kJoinLeftOuter = 2;
inline constexpr uint8_t kJoinRightOuter = 3;
struct TJoinExpression {
  uint8_t kind = kJoinInner;
  TSourceTable* table = nullptr;
  TExpTreePtr condition;
};

// Sets of correlation names, compared without case. A list, not a joined
// text: names may be long and may hold any character.
using TCorrelationNames = std::vector<std::string>;

// A sorted list of correlation names whose order and search compare names
// case-insensitively.
class TSourceAliasStringList {
 public:
  void Add(std::string name);
  // Whether the name is present and the index where it is or would go (the
  // first of equal entries).
  bool Find(std::string_view name, size_t& index) const;
  size_t Count() const { return names_.size(); }
  const std::string& operator[](size_t i) const { return names_[i]; }

 private:
  std::vector<std::string> names_;
};

class TDataQuery final : public TParsedQuery, public TSourceTableFactory, public TSubQueryExecutor {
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

  uint8_t executed = 0;
  uint8_t statement_kind = kStatementUnknown;
  uint8_t index_no_case = 0;
  uint8_t index_unique = 0;
  uint8_t parenthesized = 0;
  double execution_time = 0;
  uint32_t rows_affected = 0;
  uint8_t request_live = 0;
  int32_t max_row_count = -1;
  std::string statement_text;

  // ----- SELECT -----
  uint8_t distinct = 0;
  uint8_t aggregate_in_expression = 0;
  uint8_t has_avg = 0;
  uint8_t has_std_dev = 0;
  uint8_t has_run_sum = 0;
  uint8_t has_computed_columns = 0;
  uint8_t has_computed_blob = 0;
  uint8_t has_joins = 0;
  uint8_t no_join_optimize = 0;
  uint8_t join_optimize_costs = 0;
  uint8_t has_where = 0;
  uint8_t has_having = 0;
  uint8_t has_order_by = 0;
  uint8_t order_by_generated = 0;
  uint8_t order_by_no_case = 0;
  uint8_t has_group_by = 0;
  uint8_t group_by_implicit = 0;
  uint8_t having_given = 0;
  uint8_t live_result = 0;
  uint8_t shared_result_cursor = 0;
  uint8_t set_operation = kSetNone;
  int32_t top = -1;
  int64_t range_limit = -1;
  uint8_t select_star = 0;
  uint8_t select_identity = 0;
  uint8_t has_blob_columns = 0;
  uint8_t has_aggregates = 0;
  uint8_t has_non_aggregates = 0;

  std::vector<std::unique_ptr<TSourceTable>> source_tables;
  // The expression items of a live result, computed by its cursor.
  std::unique_ptr<TLiveColumnEvaluator> live_columns;
  std::vector<std::unique_ptr<TJoinExpression>> join_expressions;
  std::vector<std::unique_ptr<TResultField>> result_fields;
  std::vector<std::unique_ptr<TResultField>> hidden_result_fields;
  std::vector<std::unique_ptr<TUpdateField>> update_fields;
  std::vector<std::unique_ptr<TUpdateValue>> update_values;
  // The parameter types the values of a prepared INSERT were last checked
  // with, and the record a row is built in: both serve every run.
  TVerifiedParamTypes verified_insert_params;
  std::vector<uint8_t> insert_record;
  std::vector<std::unique_ptr<TCreateField>> create_fields;
  std::vector<std::unique_ptr<TCreateIndex>> create_indexes;
  std::vector<std::unique_ptr<TOrderByField>> order_by_fields;
  std::vector<std::unique_ptr<TGroupByField>> group_by_fields;
  // Each aggregate call inside a larger select-list expression and the
  // hidden result field that computes it (the field moves into
  // result_fields at verification; its address stays).
  std::vector<std::pair<TExpToken*, TResultField*>> hidden_aggregate_links;
  // Tables named by LASTAUTOINC and IDENT_CURRENT.
  std::vector<std::unique_ptr<TSourceTable>> auto_inc_tables;

  TExpTreePtr where;
  TExpTreePtr having;
  TExpTreePtr join_condition;
  TExpTreePtr scan_expression;

  // The answer table's cursor, the target's cursor of the definition and
  // maintenance kinds, or (live result) the first source table's cursor.
  TDataCursor* result_cursor = nullptr;
  std::unique_ptr<TDataCursor> owned_result_cursor;
  TDataDirectory* target_database = nullptr;
  bool owns_target_database = false;

  // ----- Definition and maintenance options -----
  std::string table_name;
  int32_t table_name_line = 1;
  int32_t table_name_column = 1;
  std::string new_table_name;
  uint8_t exclusive = 0;
  std::string index_name;
  std::string file_name;
  char delimiter = ',';
  uint8_t with_headers = 0;
  std::unique_ptr<std::vector<std::string>> column_list;
  std::string date_format{kDefaultDateFormat};
  std::string time_format{kDefaultTimeFormat};
  char decimal_separator = '.';
  uint8_t force_index_rebuild = 0;
  uint8_t encrypted = 0;
  std::string password;
  uint32_t locale_id = 0;
  int32_t index_page_size = kDefaultIndexPageSize;
  int32_t blob_block_size = kDefaultBlobBlockSize;
  std::string description;
  uint16_t user_major_version = 1;
  uint16_t user_minor_version = 0;
  int32_t last_auto_inc = -1;
  uint8_t no_backup = 0;
  int32_t commit_interval = 0;
  uint8_t commit_flush = 0;
  uint8_t encrypted_given = 0;
  uint8_t locale_given = 0;
  uint8_t index_page_size_given = 0;
  uint8_t blob_block_size_given = 0;
  uint8_t description_given = 0;
  uint8_t user_major_version_given = 0;
  uint8_t user_minor_version_given = 0;
  uint8_t commit_interval_given = 0;
  uint8_t last_auto_inc_given = 0;
  uint8_t if_exists = 0;
  uint8_t if_not_exists = 0;
  std::unique_ptr<TCreateIndex> text_index;
  std::vector<std::string> stop_words;
  std::bitset<256> space_chars;
  std::bitset<256> include_chars;
  uint8_t stop_words_given = 0;
  uint8_t space_chars_given = 0;
  uint8_t include_chars_given = 0;
  std::unique_ptr<std::vector<std::string>> transaction_tables;
  uint8_t table_options_changed = 0;

  // Built by verification of CREATE TABLE, ALTER TABLE and CREATE INDEX.
  std::vector<TFieldDesc> field_descs;
  std::vector<TIndexDesc> index_descs;  // [0] the primary index
  TIndexDesc text_index_desc;
  bool primary_key_dropped = false;

  // ----- Accessors and relays -----
  TDataDirectory& GetDatabase() const;
  TDataSession& GetSession() const;
  TExpressionParser& Parser() const;
  TExpressionVerifier& Verifier() const;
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

  // ----- Statement parser (statement_parser.cpp) -----
  void ParseSelect();
  void ParseSelectColumn();
  void ParseSelectOptions();
  // NOJOINOPTIMIZE and JOINOPTIMIZECOSTS, each optional, in that order.
  void ParseJoinOptimizeOptions();
  void ParseOrderBy();
  void ParseGroupBy();
  void ParseSetOperations();
  void ParseInsert();
  void ParseUpdate();
  void ParseDelete();
  void ParseCommitClause();
  void ParseStartTransaction();
  void ParseRollback();
  void ParseCommit();
  std::string ParseTableName();
  // ParseTableName for the statement's target, whose position is kept.
  std::string ParseTargetName();
  void ParseEndOfStatement();
  void ParseIfExists();
  void ParseIfNotExists();
  TUpdateField& ParseUpdateColumn();
  void CheckDuplicateCorrelation(std::string_view name, const TSourceTable& table) const;
  // An integer token within [minimum, maximum], read past; anything else
  // raises the "Integer" expected error at the token.
  int64_t ParseIntegerToken(int64_t minimum, int64_t maximum);

  // ----- Definition parser (definition_parser.cpp) -----
  void ParseCreateTable();
  void ParseColumnDefinition(TCreateField& field, bool type_required);
  void ParseColumnAttributes(TCreateField& field);
  std::string ParseFieldLimitValue(std::string_view what);
  void ParseIndexFlags(TCreateIndex& index);
  void ParseIndexFields(TCreateIndex& index);
  void ParseIndexField(TCreateIndex& index);
  void ParseIndexCompression(TCreateIndex& index);
  void ParsePrimaryKey(TCreateIndex& index);
  void ParseTableOptions(bool alter);
  void ParseLocaleOption();
  void ParseEncryptedOption();
  void ParseAlterTable();
  void ParseCreateIndex();
  void ParseDropIndex();
  void ParseMaintenance();  // EMPTY, VERIFY, UPGRADE, DROP TABLE
  void ParseOptimizeTable();
  void ParseRepairTable();
  void ParseRenameTable();
  void ParseExportImport();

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
  // Steps of the planner that verification calls. Those still empty: the
  // walk order, groups and joins that SetupJoins and DistributeWhere build
  // need no sorting or reduction afterwards.
  void SingleRowAggregate() {}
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
  uint8_t order_by_served = 0;
  uint8_t order_by_index = kNaturalOrder;
  void AllocSourceBuffers();
  // Whether the statement walks its source tables as joins: SELECT, UPDATE
  // and DELETE.
  bool JoinsTables() const;
  // The walk order and the outer-join groups of a SELECT, UPDATE or DELETE;
  // the conditions of inner JOIN clauses outside any group join the WHERE
  // clause, where DistributeWhere sorts them with the rest (join_setup.cpp).
  // UPDATE and DELETE refuse a RIGHT OUTER JOIN that null-extends their
  // target.
  void SetupJoins();
  // Sends each conjunct of a WHERE clause to a join (a comparison
  // of columns of two tables), to the scan expression (anything else that
  // reads several tables) or leaves it in WHERE (one table each).
  void DistributeWhere();
  void ResolveHavingAggregates();
  void SortSourceTables() {}
  void RemoveRedundantJoins() {}
  void ResolveJoinConditions(bool /*flag*/) {}
  void ReduceJoinConditions() {}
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
  // COUNT(*), MIN or MAX alone over one table without conditions, answered
  // from the record count or one index key. -> false when it does not apply.
  bool GenerateSingleRowAggregate();
  // Walks every joined row of the source tables from level, calling emit
  // for each that satisfies the join conditions and WHERE; emit returns
  // false to stop. -> false when stopped.
  bool WalkJoinedRows(size_t level, const std::function<bool()>& emit);
  // Of the walk: whether each outer-join group (by its first level) met a
  // match for the current rows before it, and the levels null-extended
  // right now (first > last: none).
  std::vector<uint8_t> group_matched;
  size_t null_first = 1;
  size_t null_last = 0;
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
  // The most rows the answer table held at once in the last execution.
  uint32_t peak_result_rows = 0;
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
  uint32_t progress_total = 0;
  uint32_t progress_rows = 0;
  int32_t progress_reported = -1;
  // Rows below this count reach no percentage worth asking about: counting
  // one is a comparison, not a division and a call to the session.
  uint32_t progress_quiet_until = 0;
  bool progress_aborted = false;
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
  // The earlier set query whose answer table this one fills (not owned).
  TDataQuery* answer_lender = nullptr;
  // Of a set query that lends its answer: the definition it was made to.
  std::unique_ptr<TTableDefinition> lent_definition;
  // Of the chain's first query: the set queries that lend their answers,
  // and each set query's rows (unset: the set query had no answer).
  std::vector<TDataQuery*> set_answer_lenders;
  std::vector<std::optional<std::vector<std::vector<uint8_t>>>> set_query_rows;
  // Of the chain's first query: the source cursors its queries share.
  std::unique_ptr<TSetChainCursors> chain_cursors;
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
  // The answer column of each sub-query, read once per execution.
  std::vector<std::pair<TParsedQuery*, TSubQueryValues>> sub_query_values;
  // Of an IN sub-query whose rows no one reads but the outer statement's
  // tests (no plan is written): the answer column's values, taken as the
  // walk finds the rows instead of stored in the answer table and read back
  // from it. Made by each execution of the sub-query, handed over at the
  // outer statement's first test.
  std::optional<TSubQueryValues> walked_answer;
  bool AnswerTakenAsValues() const;
  // While a replayed walk's answer is taken as values and the value of an
  // accepted row is its answered column's slot as the kept walk noted it
  // (set by GenerateRows, empty otherwise): takes the slots, none NULL, of
  // count rows met one after another (stride bytes apart), each as handing
  // its row on would have built and kept its value; taken gets the rows
  // taken. False when the answer is complete: the last row taken completed
  // it.
  std::function<bool(const uint8_t* slots, size_t count, size_t stride, size_t& taken)> take_answered_slots;
  // Of ReplayKeptWalk: the end of the rows of kept from first on whose
  // slots (slot_size bytes each) are taken in one run (take_answered_slots):
  // none NULL, and none due to report progress, so that nothing but the
  // walk runs while they are taken. counted: the rows counted as done.
  size_t KeptSlotRunEnd(const TKeptWalk& kept, size_t slot_size, size_t first, uint32_t counted) const;
  // The plain columns a row of GenerateRows' walk copies from its source.
  TDirectColumns direct_columns;
  // The rows this walk turned away by its WHERE, noted for the outer
  // statement; and during a walk, a sub-query's such rows this walk turns
  // away untested (walk_rejections.h).
  TWalkRejections walk_rejections;
  const TWalkRejections* skipped_rejections = nullptr;
  // During a walk: that sub-query's record when this walk starts past the
  // rows it covered (StartsPastCover), else null.
  const TWalkRejections* skipped_cover = nullptr;
  // The first driver row past the cover of skipped_cover, the covered rows
  // counted towards the progress; from the table's start when the table
  // changed since. -> false when there is none or the progress handler
  // stopped the walk.
  bool FirstRowPastCover(TSourceTable& table);
  // Of a walk that records its rejections over every row: the key its
  // record is kept past the statement under (RowConditionKey; empty when it
  // is not), and the record an earlier statement's walk kept under it.
  std::string kept_walk_key;
  std::shared_ptr<const TKeptWalk> replayed_walk;
  // The driver rows replayed_walk accepted, each read and handed on as the
  // walk would (the rows between counted towards the progress as read), and
  // the first row past the rows it read; from the table's start when the
  // table changed since. go_on false: the answer is complete or the
  // progress handler stopped the walk.
  bool ReplayKeptWalk(TSourceTable& table, const std::function<bool()>& emit, bool& go_on);
  // Keeps this walk's record past the statement when it reaches further
  // than the one it replayed.
  void KeepWalkRecord();
  // The conditions the walk tests row by row, taken apart at their first
  // test in an execution (their constants and parameters fixed by then);
  // cleared with the sub-query answers.
  std::vector<std::unique_ptr<TFastCondition>> fast_conditions;
  TFastCondition* last_fast_condition = nullptr;
  void ClearExecutionValues() {
    sub_query_values.clear();
    fast_conditions.clear();
    last_fast_condition = nullptr;
  }

  // The database of a temporary answer table (the session's private
  // directory), released with the query.
  TDataDirectory* answer_database = nullptr;
  bool answer_table_temporary = false;
  std::string answer_table_name;
  // The definition the temporary answer table was made to, so that the next
  // statement of the handle may take the table (spare_answer.h).
  std::unique_ptr<TTableDefinition> answer_definition;
  // The private directory on disk an answer held in memory spills to; empty
  // when the answer is on disk already or belongs in memory.
  std::string answer_spill_directory;
  // Or, without a private directory set, the current directory at the spill.
  bool answer_spills_to_current_directory = false;
  // The bytes of records past which it spills.
  int64_t answer_spill_bytes = kAnswerSpillBytes;
  // Level by level (walk position), the conditions tested on each row read
  // at that level, the last entry holding those tested on the whole joined
  // row; whether the level starts an outer-join group.
  std::vector<std::vector<TExpToken*>> level_conditions;
  std::vector<uint8_t> level_outer;
  // Of a level that starts a group: the group's last level and the
  // conditions tested once all its tables are read (empty vectors: every
  // group is its one table and has no such conditions).
  std::vector<int32_t> level_group_end;
  std::vector<std::vector<TExpToken*>> level_group_conditions;

  // ----- Joins (join_setup.cpp, join_order.cpp, join.cpp) -----
  // Set at verification: the walk order, the outer-join groups, and the
  // comparisons of columns of two tables that join them.
  std::vector<TSourceTable*> join_order;
  std::vector<std::unique_ptr<TOuterJoinGroup>> outer_groups;
  std::vector<TExpTreePtr> join_terms;
  // Of one execution: the order the walk takes (join_order, or the one the
  // join-order optimiser chose) and the join that reaches each position
  // after the first ([0] is empty).
  std::vector<TSourceTable*> walk_order;
  std::vector<std::unique_ptr<TJoin>> joins;
  // The outer-join group that holds the table, or null.
  const TOuterJoinGroup* GroupOf(const TSourceTable* table) const;
  // The source tables of this statement whose columns the expression reads
  // (sub-queries' own tables are not this statement's), each once.
  std::vector<TSourceTable*> TablesOf(TExpToken* expression) const;
  // Adds the table of a column node to tables (once), as TablesOf does;
  // -> the source table the column names, whatever its statement, or null.
  TSourceTable* NoteTableOf(TExpToken& node, std::vector<TSourceTable*>& tables) const;
  // The walk position of a table of walk_order.
  size_t WalkPosition(const TSourceTable* table) const;
  // Puts every condition of the statement at the level of the walk that
  // settles it and builds the joins of walk_order.
  void PlaceConditions();
  // Chooses the driver (join ordering); writes the "Join Ordering" section.
  void OptimizeJoinOrder();
  // The combined level the filter planner gives the joins of walk_order.
  uint8_t JoinOptimizeLevel();
  // The join description of the plan for walk_order.
  std::string JoinDescription() const;
  void DropJoinFilters() noexcept;

  // ----- Table conditions (table_conditions.cpp) -----
  // A single-table part of WHERE handed to its table's cursor as a filter
  // for one execution.
  struct TTableCondition {
    TExpToken* term = nullptr;
    TSourceTable* table = nullptr;
    TFilter* filter = nullptr;
  };
  std::vector<TTableCondition> table_conditions;
  // The per-execution scan expression: the single-table parts of WHERE
  // tested row by row, each with its table (tested when that table's row is
  // read) or null (tested on the whole joined row).
  std::vector<std::pair<TExpToken*, TSourceTable*>> exec_scan_terms;
  // Whether an optimised filter is placed, and the summed cost of the
  // filters placed, in bytes.
  uint8_t optimized_filter = 0;
  int64_t filter_cost = 0;
  // Gives each single-table part of WHERE to its table; the optimised pass
  // places the filters an index serves, the other pass the rest.
  void DistributeWhereConditions(bool optimised_pass);
  void ApplyTableCondition(bool optimised_pass, TExpToken* condition, TSourceTable& table);
  // The condition's copy prepared as a filter tree of the table's cursor;
  // null when only the statement can test it. With bound, the copy bound to
  // the cursor that the filter tree was prepared from goes there (else it is
  // freed).
  TExpToken* PrepareCursorCondition(TExpToken* condition, TSourceTable& table, TExpTreePtr* bound = nullptr) const;
  // A live result's condition: a filter on the driver's cursor whatever its
  // optimisation level, kept after the execution (the next one drops it).
  void ApplyLiveCondition(TExpToken* condition, TSourceTable& table);
  void WriteWhereHeader();
  // UPDATE and DELETE: the WHERE section of the plan and the two
  // distribution passes (the parts a cursor can serve become its filters,
  // the rest row-by-row tests, exec_scan_terms); over several tables also
  // the join order between the passes, the joins of the walk and the scan
  // expression's section.
  void PlaceChangeConditions();
  // Drops the filters of the table conditions (end of execution, failure).
  void DropTableConditions() noexcept;
  // A SELECT over one table whose WHERE is one equality of a whole-number
  // column with a value (a bound parameter, say) keeps its filter from one
  // execution to the next: the filter's copy of the condition takes the new
  // value and the index answers the equality without the condition being
  // prepared and planned again. The filter stays inactive on the table's
  // cursor in between; a plan wanted, another value type, another table or
  // cursor plans afresh.
  struct TKeptKeyCondition {
    TExpToken* term = nullptr;
    TSourceTable* table = nullptr;
    TDataCursor* cursor = nullptr;
    TFilter* filter = nullptr;
    TColumnType value_type;
    int64_t cost = 0;
    // Placed in the current execution.
    bool placed = false;
  };
  std::unique_ptr<TKeptKeyCondition> kept_key_condition;
  // The kept condition answers this execution's condition. -> false when it
  // does not apply (then it is dropped and the condition planned as usual).
  bool PlaceKeptKeyCondition(TExpToken* condition, TSourceTable& table, uint32_t max_listed);
  // After a placed condition was listed on the first execution: kept when it
  // has the shape the next executions can answer by key. bound is the
  // condition's copy bound to the table's cursor, taken when kept.
  void KeepKeyCondition(TExpToken* condition, TSourceTable& table, TFilter* filter, int64_t cost,
                        TExpTreePtr bound);
  void DropKeptKeyCondition() noexcept;
  // Takes the kept key condition another query of the set chain holds on
  // the cursor this query shares with it, when condition tests the same
  // column (TSetChainCursors).
  void TakeChainKeyCondition(TExpToken* condition, TSourceTable& table);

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

 private:
  TSourceTable& ParseSourceTable(const std::vector<std::string_view>& end_words);
  void ParseSourceItems(const std::vector<std::string_view>& end_words, bool update_from);
  void ParseJoins(int32_t& open_parentheses);
  void ParseWhere();
  TCreateIndex& NewIndex(bool primary);
  void SetStatementContext(std::string_view context);
};

}  // namespace vorlek
