// Verification: opening the tables a statement names, resolving and typing
// every expression, deciding the shape of a SELECT result, the checks of
// ORDER BY, GROUP BY and DISTINCT, and the field and index descriptors of
// CREATE TABLE, ALTER TABLE and CREATE INDEX. Every failure is the parse
// error at the position of the token named.
#include <algorithm>
#include <string>
#include <utility>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/field_types.h"
#include "engine/lib/folder_listing.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/sql/live_columns.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

// Upper bound that TypeOf clamps a column size to, and the size a string column gets when its
// expression reports size 0. Bytes columns use the 512 below instead, and TypeResultColumns
// reports an error above that.
constexpr int32_t kMaxColumnSize = 513;
constexpr int32_t kMaxBytesSize = 512;

// Maps an aggregate call's operator code to the aggregate kind stored in the result field. Any
// other code gives kAggregateNone, which SetupAggregateColumn stores unchanged.
uint8_t AggregateKindOf(const TExpToken& call) {
  switch (call.code) {
    case Op::Sum:
      return kAggregateSum;
    case Op::RunSum:
      return kAggregateRunSum;
    case Op::Count:
      return kAggregateCount;
    case Op::Min:
      return kAggregateMin;
    case Op::Max:
      return kAggregateMax;
    case Op::Avg:
      return kAggregateAvg;
    case Op::StdDev:
      return kAggregateStdDev;
    default:
      return kAggregateNone;
  }
}

// Copies the token's type fields into a column type. The size is clamped to 0..513 before it is
// narrowed to uint16_t, so a size of -1 becomes 0 and a size of 1000 becomes 513 rather than
// wrapping.
TColumnType TypeOf(const TExpToken& token) {
  TColumnType type;
  type.type = token.data_type;
  type.subtype = token.subtype;
  type.size = static_cast<uint16_t>(std::clamp(token.data_size, 0, kMaxColumnSize));
  type.scale = token.scale;
  return type;
}

// Keeps the tail of the text, not its head: ("ABCDEFG", 3) gives "EFG", and text no longer than
// count is returned whole. NameResultColumn uses this so that an alias, or a base name plus a "_n"
// suffix, fits the field name length.
std::string LastCharacters(std::string_view text, size_t count) {
  return std::string(text.size() > count ? text.substr(text.size() - count) : text);
}

// Resolver that accepts no column at all. INSERT ... VALUES verifies its values with it, so any
// column reference there fails to resolve.
bool ResolveNoColumn(void* /*owner*/, TExpToken& /*node*/) { return false; }

// Names compare with their ASCII letters folded (CompareNames).
std::string UpperCaseName(std::string_view name) {
  // Only the bytes a to z change; every other byte, including non-ASCII, is kept as it is.
  // NameResultColumns and NameResultColumn use the result as the key of the set of names already
  // taken.
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// The walk does not descend into aggregate calls, so a column inside SUM(b) is not counted. "a +
// SUM(b)" gives true, while "SUM(b) * 2" gives false. Returning !found stops the walk at the first
// bare column.
bool ColumnOutsideAggregate(TExpToken* tree) {
  bool found = false;
  VisitTree(tree, [&](TExpToken& node) {
    if (found || IsAggregateCall(node)) return false;
    if (node.token_class == C::Column) found = true;
    return !found;
  });
  return found;
}

}  // namespace

// ----- Dispatch -----

void TDataQuery::Verify() {
  // Sub-queries and set queries are verified first, so their result fields are typed and named
  // before VerifySetQueryColumns and VerifyInsertSelect read them.
  for (const auto& sub_query : sub_queries) sub_query->Verify();
  for (const auto& set_query : set_queries) set_query->Verify();
  switch (statement_kind) {
    case kStatementSelect:
      VerifySelect();
      break;
    case kStatementInsert:
      VerifyInsert();
      break;
    case kStatementUpdate:
      VerifyUpdate();
      break;
    case kStatementDelete:
      VerifyDelete();
      break;
    case kStatementCreateTable:
      VerifyCreateTable();
      break;
    case kStatementAlterTable:
      VerifyAlterTable();
      break;
    case kStatementCreateIndex:
      VerifyCreateIndex();
      break;
    case kStatementEmptyTable:
    case kStatementOptimizeTable:
    case kStatementExportTable:
    case kStatementImportTable:
    case kStatementVerifyTable:
    case kStatementRepairTable:
    case kStatementUpgradeTable:
    case kStatementDropTable:
    case kStatementRenameTable:
    case kStatementDropIndex:
      // These kinds act on a whole table and need only the target cursor; kinds not listed need no
      // verification.
      OpenTargetTable();
      break;
    default:
      break;
  }
}

// ----- Tables -----

void TDataQuery::OpenSourceTables() {
  // One look at a folder serves the opens of all its tables: each open looks
  // for leftovers of killed writers in the listing of its folder, and a
  // join's tables nearly always share one.
  const TFolderListingScope listing;
  // When the query shares chain cursors, each table opens inside the chain; otherwise each table
  // opens on its own.
  TSetChainCursors* chain = SharedChainCursors();
  for (size_t i = 0; i < source_tables.size(); ++i) {
    TSourceTable& table = *source_tables[i];
    table.join_level = table.position;
    if (chain != nullptr) {
      table.OpenInChain(*chain, request_live != 0);
    } else {
      table.Open(request_live != 0);
    }
    // The query's locale comes from the first table only when the statement gave none.
    if (i == 0 && locale_given == 0) locale_id = table.cursor->GetLocaleID();
  }
  // Rights are checked only after every table is open, since each check reads the table's
  // database.
  CheckSourceRights();
}

void TDataQuery::CheckSourceRights() {
  if (!GetSession().IsServerSession()) return;
  // Every table read needs the read right on its database; the table a data
  // change writes needs the right of the statement.
  const bool changes_first = statement_kind >= kStatementInsert && statement_kind <= kStatementDelete;
  for (size_t i = 0; i < source_tables.size(); ++i) {
    const int8_t right = (changes_first && i == 0) ? RightKindOf(statement_kind) : kRightRead;
    CheckDatabaseRights(source_tables[i]->Database(), right);
  }
}

void TDataQuery::OpenAutoIncTables() {
  for (const auto& table : auto_inc_tables)
    if (!table->IsOpen()) table->Open(false);
}

void TDataQuery::OpenTargetTable() {
  if (table_name.empty()) return;  // a canned SELECT: the answer table comes with execution
  // A target cursor already made is kept, so calling this twice makes one cursor.
  if (result_cursor != nullptr) return;
  TSourceTable target(*this);
  target.SetTableName(table_name);
  TDataDirectory* database = &GetDatabase();
  TDataSession& session = GetSession();
  // A table name that carries a database name opens that database; owns_target_database records
  // that the query opened it.
  if (!target.database_name.empty()) {
    database = &OpenNamedDatabase(*this, target.database_name, table_name_line, table_name_column);
    target_database = database;
    owns_target_database = true;
  }
  if (session.IsServerSession()) {
    // A SELECT that writes a target table needs the create right; any other kind needs the right
    // of its own kind.
    const int8_t right = statement_kind == kStatementSelect ? kRightCreate : RightKindOf(statement_kind);
    CheckDatabaseRights(*database, right);
  }
  // The query owns the cursor and result_cursor only points at it. Nothing is opened here: callers
  // such as VerifyCreateIndex open and close it themselves.
  owned_result_cursor = std::make_unique<TDataCursor>(*database);
  owned_result_cursor->SetTableName(target.table_name);
  result_cursor = owned_result_cursor.get();
}

// ----- SELECT -----

void TDataQuery::ResolveHavingAggregates() {
  if (having == nullptr) return;
  TExpressionVerifier& verifier = Verifier();
  VisitTree(having.get(), [&](TExpToken& node) {
    if (!IsAggregateCall(node)) return true;
    // An aggregate that matches a select-list column by its expression reuses that column; only
    // unmatched aggregates get a hidden column.
    TResultField* field = FindResultColumnByExpression(node);
    if (field == nullptr) {
      // An aggregate of HAVING that the select list lacks is accumulated in
      // a hidden result column of its own.
      auto hidden = std::make_unique<TResultField>(this);
      hidden->hidden = 1;
      hidden->expression.reset(CopyExpression(&node));
      SetupAggregateColumn(*hidden, ExpressionToSQLText(&node));
      // The context is set again before each Verify, because the verifier is shared with the other
      // checks.
      verifier.SetContext(this, &TDataQuery::ResolveSelectColumn, this);
      verifier.Verify(*hidden->expression, false, true);
      const TExpToken* argument = hidden->expression->GetChild(0);
      // The input type comes from the argument and the result type from the call. For SUM(price),
      // for example, the input has price's type and the result has SUM's type. A call without an
      // argument takes its own type for both.
      hidden->input_type = argument != nullptr ? TypeOf(*argument) : TypeOf(*hidden->expression);
      hidden->result_type = TypeOf(*hidden->expression);
      if (hidden->aggregate == kAggregateCount && hidden->name == "*") hidden->count_star = 1;
      hidden->source_table = GetFirstSourceTable();
      hidden->computed = 1;  // its descriptor comes from its type, not a source column
      // Result numbers are 1-based and follow the columns already present: with three columns, the
      // hidden one is number 4 and is named Sys__Having__4.
      hidden->result_no = static_cast<uint16_t>(result_fields.size() + 1);
      hidden->result_name = "Sys__Having__" + std::to_string(hidden->result_no);
      field = hidden.get();
      result_fields.push_back(std::move(hidden));
    }
    // The reference shows as the aggregate it stands for in the plan.
    node.text = ExpressionToSQLText(&node);
    // The arguments are freed before the list is cleared, so the rewritten node owns no subtree;
    // from here on it is read through field_number alone.
    for (TExpToken*& argument : node.arguments) FreeExpression(argument);
    node.arguments.clear();
    node.token_class = C::Column;
    node.code = TExpOperator::None;
    node.source = nullptr;
    node.field_number = field->result_no;
    // Named by its result name alone: with a table name the lookup would
    // match source column names.
    node.column_name = field->result_name;
    node.table_name.clear();
    node.data_type = field->result_type.type;
    node.subtype = field->result_type.subtype;
    node.data_size = field->result_type.size;
    node.scale = field->result_type.scale;
    // Returning false keeps the walk out of the node just rewritten.
    return false;
  });
}

void TDataQuery::VerifySelect() {
  // With select_identity set, no source table is opened: only the target and result tables are
  // prepared.
  if (select_identity != 0) {
    OpenTargetTable();
    CreateResultTable();
    return;
  }
  // With GROUP BY the DISTINCT flag is cleared, so CheckDistinct never runs for a grouped query.
  if (distinct != 0 && has_group_by != 0) distinct = 0;
  OpenSourceTables();
  VerifySelectList();
  if (has_group_by == 0) {
    if (having != nullptr)
      Verifier().ErrorAtToken(*having, "A GROUP BY clause must exist in order to use the HAVING clause");
    // A select list of aggregates only, such as SELECT COUNT(*) FROM t, turns grouping on
    // implicitly. group_by_implicit keeps CheckGroupBy from running on the empty GROUP BY list.
    if (OneGroupRowOnly()) {
      has_group_by = 1;
      group_by_implicit = 1;
    }
  }
  if (has_order_by != 0) {
    CheckOrderBy();
    // FindOrderIndex may pick an index that serves the ORDER BY; the live path below uses its
    // choice through order_by_served.
    FindOrderIndex();
  }
  if (CanBeLive()) {
    // WHERE is verified and distributed before LiveWhereFitsCursor is asked whether the table's
    // cursor can apply it.
    if (has_where != 0) {
      VerifyWhere(true);
      DistributeWhere();
    }
    bool columns_bind = false;
    std::unique_ptr<TLiveColumnEvaluator> columns;
    if (LiveWhereFitsCursor()) columns = BindLiveColumns(result_fields, *GetFirstSourceTable()->cursor, columns_bind);
    // Only when every column binds does the result become live and share the first table's cursor;
    // otherwise the code falls through to the canned path.
    if (columns_bind) {
      live_result = 1;
      shared_result_cursor = 1;
      OpenAutoIncTables();
      TDataCursor& cursor = *GetFirstSourceTable()->cursor;
      const std::vector<TFieldDesc> descs = BuildLiveResultFieldDefs();
      std::vector<const TFieldDesc*> pointers;
      for (const auto& desc : descs) pointers.push_back(&desc);
      // The expression items are the cursor's computed fields.
      live_columns = std::move(columns);
      cursor.SetComputedFieldEvaluator(live_columns.get());
      cursor.SetResultFieldDefs(pointers);
      // The index found for ORDER BY becomes current, or index 0 when none serves it.
      cursor.SetIndexNumber(order_by_served != 0 ? order_by_index : 0);
      // The statement's own result: the table's cursor now serves it, so it
      // counts, commits and closes as a result cursor whose rows are the
      // table's. Both flags together keep the table's query count even.
      if (SubQueryRole() == kSubQueryRoleNone && set_operation == kSetNone) cursor.SetResultFlags(true, true);
      result_cursor = &cursor;
      return;
    }
  }
  // The canned path: the flags set by the live attempt are reset, and buffers and joins are set up
  // before WHERE is bound.
  live_result = 0;
  shared_result_cursor = 0;
  // The canned result sorts in its answer table.
  order_by_served = 0;
  order_by_index = kNaturalOrder;
  AllocSourceBuffers();
  SetupJoins();
  if (has_where != 0) {
    VerifyWhere(true);
    DistributeWhere();
  }
  if (having != nullptr) {
    // HAVING is verified before its aggregates become hidden column references and again
    // afterwards, so the second pass sees the column nodes.
    VerifyHaving(false);
    ResolveHavingAggregates();
    VerifyHaving(true);
  }
  // Explicit GROUP BY columns are checked here; an implicit group has no list to check.
  if (has_group_by != 0 && group_by_implicit == 0) {
    CheckGroupBy();
  } else if (distinct != 0) {
    CheckDistinct();
  }
  VerifyScanExpression(true);
  for (const auto& join : join_expressions)
    if (join->condition != nullptr) VerifyCondition(*join->condition, true);
  // The target and result tables are made last, once every result column has its type and name.
  OpenTargetTable();
  CreateResultTable();
  OpenAutoIncTables();
}

// Inserts one result column per table field at position and advances position past them. A star at
// index 1 over a three-field table, for example, fills indexes 1 to 3 and leaves position at 4.
// Each token carries the star's line and column, so errors point at the star.
void TDataQuery::ExpandTableColumns(TSourceTable& table, size_t& position, int32_t line, int32_t column) {
  const uint16_t count = table.cursor->GetFieldCount();
  for (uint16_t number = 1; number <= count; ++number) {
    const TFieldDesc& desc = table.cursor->GetTableFieldDesc(number);
    auto field = std::make_unique<TResultField>(this);
    field->source_table = &table;
    field->table_name = table.correlation_name;
    field->name = desc.name;
    field->field_no = desc.number;
    field->text = desc.name;
    field->input_type = {desc.type, desc.subtype, FieldValueSize(desc), desc.physical_decimals};
    field->expression.reset(new TExpToken());
    TExpToken& token = *field->expression;
    token.token_class = C::Column;
    token.query = this;
    token.table_name = table.correlation_name;
    token.column_name = desc.name;
    token.text = desc.name;
    token.line = line;
    token.column = column;
    result_fields.insert(result_fields.begin() + static_cast<std::ptrdiff_t>(position), std::move(field));
    ++position;
  }
}

void TDataQuery::VerifySelectList() {
  TExpressionVerifier& verifier = Verifier();
  // Aggregates found inside expressions become hidden result columns.
  for (auto& hidden : hidden_result_fields) result_fields.push_back(std::move(hidden));
  hidden_result_fields.clear();
  ExpandSelectStars();
  TypeResultColumns();
  NameResultColumns();
  // Aggregates inside expressions read their hidden columns; the calls
  // are turned into those column references at the first execution.

  // Aggregates beside plain columns need GROUP BY.
  if (has_aggregates != 0 && has_non_aggregates != 0 && has_group_by == 0) {
    for (const auto& field : result_fields)
      if (field->aggregate != kAggregateNone)
        verifier.ErrorAtToken(*field->expression,
                              "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
  }

  // An IN sub-query yields one column.
  if (SubQueryRole() == kSubQueryRoleIn && result_fields.size() > 1)
    verifier.ErrorAtToken(*result_fields[1]->expression, "The number of columns in an IN sub-query cannot be more than 1");

  VerifySetQueryColumns();
}

void TDataQuery::ExpandSelectStars() {
  TExpressionVerifier& verifier = Verifier();
  // i is not advanced when a star is replaced, because ExpandTableColumns moves it past the
  // inserted columns.
  for (size_t i = 0; i < result_fields.size();) {
    TResultField& field = *result_fields[i];
    // COUNT(*) also has the name "*" but is an aggregate, so it is left for NameResultColumns.
    if (field.name != "*" || field.aggregate != kAggregateNone) {
      ++i;
      continue;
    }
    // A star cannot take an alias.
    if (field.alias_token != nullptr)
      verifier.ErrorAtToken(*field.alias_token, "Invalid use of column correlation name " + field.result_name);
    const int32_t line = field.expression->line;
    const int32_t column = field.expression->column;
    std::vector<TSourceTable*> tables;
    // An unqualified star expands every source table in order; a qualified one expands only the
    // named table.
    if (field.table_name.empty()) {
      for (const auto& table : source_tables) tables.push_back(table.get());
    } else {
      uint16_t unused = 0;
      TSourceTable* table = FindSourceTable(field.table_name, "*", unused, false);
      if (table == nullptr) verifier.TokenClassError(*field.expression, ClassSetOf({C::Column}));
      tables.push_back(table);
    }
    result_fields.erase(result_fields.begin() + static_cast<std::ptrdiff_t>(i));
    for (TSourceTable* table : tables) {
      ExpandTableColumns(*table, i, line, column);
      // Stop expanding once the limit is passed; the check below reports it.
      if (result_fields.size() > kMaxResultColumns + 1) break;
    }
  }
}

void TDataQuery::TypeResultColumns() {
  TExpressionVerifier& verifier = Verifier();
  // The column limit.
  if (result_fields.size() > kMaxResultColumns) {
    TResultField& extra = *result_fields[kMaxResultColumns];
    verifier.ErrorAtToken(*extra.expression,
                          "Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") exceeded");
  }

  // Types.
  has_blob_columns = 0;
  for (const auto& field_pointer : result_fields) {
    TResultField& field = *field_pointer;
    if (field.expression == nullptr) continue;
    TExpToken& expression = *field.expression;
    verifier.SetContext(this, &TDataQuery::ResolveSelectColumn, this);
    verifier.Verify(expression, false, true);
    // An aggregate call takes its input type from its first argument and its result type from the
    // call; any other expression has one type for both.
    if (field.aggregate != kAggregateNone && expression.token_class == C::Function) {
      const TExpToken* argument = expression.GetChild(0);
      field.input_type = argument != nullptr ? TypeOf(*argument) : TypeOf(expression);
      field.result_type = TypeOf(expression);
    } else {
      field.input_type = TypeOf(expression);
      field.result_type = field.input_type;
    }
    switch (field.input_type.type) {
      case kFieldTypeBlob:
        has_blob_columns = 1;
        if (field.computed != 0) has_computed_blob = 1;
        break;
      case kFieldTypeString:
        // A string expression of unknown size, 0, gets the widest column size, 513.
        if (field.input_type.size == 0) field.input_type.size = kMaxColumnSize;
        if (field.result_type.size == 0) field.result_type.size = kMaxColumnSize;
        break;
      case kFieldTypeBytes:
      case kFieldTypeVarBytes:
        // Bytes columns must not exceed 512; an unknown size of 0 becomes 512.
        if (field.input_type.size > kMaxBytesSize)
          verifier.ErrorAtToken(expression, "Maximum field size (" + std::to_string(kMaxBytesSize) +
                                                ") exceeded for column expression " + field.text);
        if (field.input_type.size == 0) field.input_type.size = kMaxBytesSize;
        if (field.result_type.size == 0) field.result_type.size = kMaxBytesSize;
        break;
      default:
        if (field.input_type.type == 0 && expression.token_class == C::Constant)
          verifier.ErrorAtToken(expression, "Invalid column expression");
        break;
    }
  }
}

void TDataQuery::NameResultColumns() {
  TExpressionVerifier& verifier = Verifier();
  has_aggregates = 0;
  has_non_aggregates = 0;
  // The names given so far: a few are compared in place, as a set of them
  // costs more to build than it saves; many go into the set, so that naming
  // stays linear in the number of columns.
  constexpr size_t kNamesComparedInPlace = 16;
  // taken is filled lazily: just before column i is named, the final name of column i-1 goes in.
  // The set then holds the names of columns 0 to i-1, the same range the in-place comparison
  // walks.
  std::unordered_set<std::string> taken_set;
  std::unordered_set<std::string>* const taken =
      result_fields.size() > kNamesComparedInPlace ? &taken_set : nullptr;
  for (size_t i = 0; i < result_fields.size(); ++i) {
    if (i > 0 && taken != nullptr) taken->insert(UpperCaseName(result_fields[i - 1]->result_name));
    TResultField& field = *result_fields[i];
    // A name the user gave is kept as an alias; a default name is rebuilt from the source.
    const std::string alias = field.name_is_default == 0 ? field.result_name : std::string();
    field.result_no = static_cast<uint16_t>(i + 1);
    if (field.aggregate != kAggregateNone) {
      has_aggregates = 1;
      TExpToken* argument = field.expression != nullptr ? field.expression->GetChild(0) : nullptr;
      // COUNT(*) is bound to the first field of the first source table and named with no source
      // name, so its default name is "Count Of Expr".
      if (field.aggregate == kAggregateCount && field.name == "*") {
        field.count_star = 1;
        TSourceTable* table = GetFirstSourceTable();
        if (table == nullptr) verifier.TokenClassError(*field.expression, ClassSetOf({C::Column}));
        field.source_table = table;
        field.table_name = table->correlation_name;
        const TFieldDesc& first = table->GetFirstField();
        field.name = first.name;
        field.field_no = first.number;
        field.result_name = NameResultColumn("", alias, i, field.aggregate, taken);
        continue;
      }
      uint16_t field_no = 0;
      // A computed aggregate has no column name, so only its table is looked up.
      TSourceTable* table = FindSourceTable(field.table_name, field.computed != 0 ? "" : field.name, field_no, true);
      if (table == nullptr)
        verifier.TokenClassError(argument != nullptr ? *argument : *field.expression, ClassSetOf({C::Column}));
      field.source_table = table;
      field.table_name = table->correlation_name;
      if (field.computed == 0) field.field_no = field_no;
      field.result_name =
          NameResultColumn(field.computed != 0 ? "" : field.name, alias, i, field.aggregate, taken);
      continue;
    }
    // A plain column, or an expression with a column outside every aggregate, counts as a
    // non-aggregate; "SUM(a) * 2" does not count. OneGroupRowOnly reads these two flags.
    if (field.computed == 0 || field.expression == nullptr || ColumnOutsideAggregate(field.expression.get()))
      has_non_aggregates = 1;
    uint16_t field_no = 0;
    TSourceTable* table = FindSourceTable(field.table_name, field.computed != 0 ? "" : field.name, field_no, true);
    if (table == nullptr) verifier.TokenClassError(*field.expression, ClassSetOf({C::Column}));
    field.source_table = table;
    field.table_name = table->correlation_name;
    if (field.computed == 0) field.field_no = field_no;
    field.result_name = NameResultColumn(field.computed != 0 ? "" : field.name, alias, i, kAggregateNone, taken);
  }
}

// For each set query, the column counts must match. The error names the other query's column at
// min(count, other) - 1, so 3 columns against 2 points at its second column.
void TDataQuery::VerifySetQueryColumns() {
  TExpressionVerifier& verifier = Verifier();
  for (const auto& set_query : set_queries) {
    const size_t count = result_fields.size();
    const size_t other = set_query->result_fields.size();
    if (count != other) {
      const size_t at = std::min(count, other);
      TResultField& field = *set_query->result_fields[at == 0 ? 0 : at - 1];
      verifier.ErrorAtToken(*field.expression,
                            "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation "
                            "must match");
    }
    const uint8_t operation = set_query->set_operation;
    // Rows are matched by a digest of their stored bytes, which holds a
    // BLOB's reference, not its contents: only UNION ALL, which matches
    // nothing, takes BLOB columns.
    if (has_blob_columns != 0 && operation != kSetUnionAll) {
      for (const auto& field : result_fields)
        if (field->input_type.type == kFieldTypeBlob)
          verifier.ErrorAtToken(*field->expression,
                                "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause "
                                "on queries containing BLOB columns");
    }
    for (size_t i = 0; i < count; ++i) {
      TExpToken& left = *result_fields[i]->expression;
      TExpToken& right = *set_query->result_fields[i]->expression;
      verifier.CheckComparableOperands(left, right, true);
      if (left.data_type == kFieldTypeBlob || right.data_type == kFieldTypeBlob) {
        verifier.CheckOperandType(left, MemoOnlyTypes(), false);
        verifier.CheckOperandType(right, MemoOnlyTypes(), false);
      }
    }
  }
}

namespace {

// The last steps UPDATE and DELETE share: the WHERE clause bound to its
// tables before it is distributed, the scan expression and the join
// conditions checked, the autoinc tables opened.
void VerifyWhereAndJoins(TDataQuery& query) {
  if (query.has_where != 0) {
    query.VerifyWhere(true);
    query.DistributeWhere();
  }
  query.VerifyScanExpression(true);
  for (const auto& join : query.join_expressions)
    if (join->condition != nullptr) query.VerifyCondition(*join->condition, true);
  // Autoinc tables are opened only after every clause is verified, as VerifySelect does.
  query.OpenAutoIncTables();
}

}  // namespace

// Sets a field up as an aggregate column. A nested aggregate such as SUM(MAX(x)) is rejected at
// the inner call, and the kind flags record that RunSum, Avg or StdDev is needed.
void TDataQuery::SetupAggregateColumn(TResultField& field, std::string_view text) {
  TExpToken& call = *field.expression;
  TExpToken* argument = call.GetChild(0);
  if (argument != nullptr) {
    if (TExpToken* nested = FindAggregateCall(argument))
      Verifier().ErrorAt(nested->line, nested->column, "Invalid nesting of aggregate functions");
  }
  field.aggregate = AggregateKindOf(call);
  if (field.aggregate == kAggregateRunSum) has_run_sum = 1;
  if (field.aggregate == kAggregateAvg) has_avg = 1;
  if (field.aggregate == kAggregateStdDev) has_std_dev = 1;
  // A call without an argument keeps its text and computed state unchanged.
  if (argument == nullptr) return;
  field.text = std::string(text.substr(0, kMaxShortTextLength));
  // A plain column argument names the field after that column, so a default name becomes "Sum Of
  // price". The default result_name is cleared so that NameResultColumns rebuilds it. Any other
  // argument makes the column computed and named like "Sum Of Expr".
  if (argument->token_class == C::Column) {
    field.computed = 0;
    field.table_name = argument->table_name;
    field.name = argument->column_name;
    if (field.name_is_default != 0) field.result_name.clear();
  } else {
    field.computed = 1;
    has_computed_columns = 1;
  }
}

// Each aggregate call inside the expression becomes a hidden column, linked from its node so the
// call can be replaced later. Returning false keeps the walk out of the call's arguments, so
// columns there are allowed, while any other bare column is an error.
void TDataQuery::CheckAggregateExpression(TExpToken& expression) {
  VisitTree(&expression, [&](TExpToken& node) {
    if (IsAggregateCall(node)) {
      auto hidden = std::make_unique<TResultField>(this);
      hidden->hidden = 1;
      hidden->expression.reset(CopyExpression(&node));
      const std::string text = ExpressionToSQLText(&node);
      SetupAggregateColumn(*hidden, text);
      hidden_aggregate_links.emplace_back(&node, hidden.get());
      hidden_result_fields.push_back(std::move(hidden));
      return false;
    }
    if (node.token_class == C::Column)
      Verifier().ErrorAt(node.line, node.column, "Invalid use of non-aggregated column in expression");
    return true;
  });
}

bool TDataQuery::OneGroupRowOnly() const { return has_aggregates != 0 && has_non_aggregates == 0; }

// Name choice: the alias, trimmed to its last kMaxFieldNameLength characters; else the aggregate
// prefix plus the source name; else "Expression", or the prefix plus "Expr" for a computed
// aggregate.
std::string TDataQuery::NameResultColumn(std::string_view source_name, std::string_view alias, size_t position,
                                        uint8_t aggregate_kind, const std::unordered_set<std::string>* taken) const {
  static constexpr std::pair<uint8_t, std::string_view> kPrefixes[] = {
      {kAggregateSum, "Sum Of "},     {kAggregateRunSum, "Running Sum Of "}, {kAggregateMin, "Min Of "},
      {kAggregateMax, "Max Of "},     {kAggregateAvg, "Average Of "},        {kAggregateStdDev, "StdDev Of "},
      {kAggregateCount, "Count Of "}};
  std::string prefix;
  for (const auto& [kind, text] : kPrefixes)
    if (kind == aggregate_kind) prefix = text;
  std::string name;
  if (!alias.empty()) {
    name = LastCharacters(alias, kMaxFieldNameLength);
  } else if (source_name.empty()) {
    name = prefix.empty() ? "Expression" : prefix + "Expr";
  } else {
    name = prefix + std::string(source_name);
  }
  const std::string base = name;
  auto clashes = [&](std::string_view candidate) {
    // RecordID and RecordHash always clash, so no result column takes either name.
    if (CompareNames(candidate, "RecordID") == 0 || CompareNames(candidate, "RecordHash") == 0) return true;
    // With the set, lookup is one probe; without it, the names of the columns before position are
    // compared one by one.
    if (taken != nullptr) return taken->contains(UpperCaseName(candidate));
    for (size_t i = 0; i < position && i < result_fields.size(); ++i)
      if (CompareNames(result_fields[i]->result_name, candidate) == 0) return true;
    return false;
  };
  // Suffixes count from 1: if "Sum Of price" is taken, "Sum Of price_1" is tried, then "_2". The
  // base is cut from the front so the name plus its suffix fits kMaxFieldNameLength.
  for (uint32_t counter = 1; clashes(name); ++counter) {
    const std::string suffix = "_" + std::to_string(counter);
    name = LastCharacters(base, kMaxFieldNameLength - suffix.size()) + suffix;
  }
  return name;
}

// ----- ORDER BY, GROUP BY, DISTINCT -----

void TDataQuery::CheckSortColumn(std::string_view clause, size_t position, size_t limit, const TExpToken* token,
                                 const std::string& name, const std::string& table_name, int32_t column_number) {
  TExpressionVerifier& verifier = Verifier();
  const int32_t line = token != nullptr ? token->line : 0;
  const int32_t column = token != nullptr ? token->column : 0;
  const std::string clause_text(clause);
  // position is 0-based, so a limit of 16 accepts positions 0 to 15.
  if (position >= limit)
    verifier.ErrorAt(line, column,
                     "Maximum number of " + clause_text + " columns (" + std::to_string(limit) + ") exceeded");
  const TResultField* field = nullptr;
  // A sort item with no name is a 1-based column number: ORDER BY 3 with two result columns fails,
  // and ORDER BY 2 reads result_fields[1].
  if (name.empty()) {
    if (column_number < 1 || static_cast<size_t>(column_number) > result_fields.size()) {
      if (token != nullptr) verifier.ExpectedFoundError(*token, "column number");
      verifier.ErrorAt(line, column, "Expected column number");
    }
    field = result_fields[static_cast<size_t>(column_number - 1)].get();
    if (field->result_type.type == kFieldTypeBlob)
      verifier.ErrorAt(line, column, "Invalid " + clause_text + " BLOB column number");
  } else {
    uint16_t result_no = 0;
    // A named sort item is looked up among the result columns; BLOB columns cannot be sorted
    // either way.
    field = FindResultColumn(true, name, result_no, table_name);
    if (field == nullptr) verifier.ExpectedFoundError(*token, "column name");
    if (field->result_type.type == kFieldTypeBlob)
      verifier.ErrorAt(line, column, "Invalid " + clause_text + " BLOB column name");
  }
}

void TDataQuery::CheckOrderBy() {
  // The ORDER BY columns and the RecordID share the 128 key fields of the
  // answer table's primary index.
  for (size_t i = 0; i < order_by_fields.size(); ++i) {
    const TOrderByField& item = *order_by_fields[i];
    CheckSortColumn("ORDER BY", i, kMaxOrderByColumns, item.token.get(), item.name, item.table_name,
                    item.column_number);
  }
}

// GROUP BY gets the same checks as ORDER BY, with its own column limit.
void TDataQuery::CheckGroupBy() {
  for (size_t i = 0; i < group_by_fields.size(); ++i) {
    const TGroupByField& item = *group_by_fields[i];
    CheckSortColumn("GROUP BY", i, kMaxGroupByColumns, item.token.get(), item.name, item.table_name,
                    item.column_number);
  }
}

void TDataQuery::CheckDistinct() {
  TExpressionVerifier& verifier = Verifier();
  // Every result column, hidden ones included, counts against the DISTINCT limit, and a BLOB
  // column is rejected.
  for (size_t i = 0; i < result_fields.size(); ++i) {
    TResultField& field = *result_fields[i];
    if (i >= kMaxDistinctColumns)
      verifier.ErrorAtToken(*field.expression,
                            "Maximum number of DISTINCT columns (" + std::to_string(kMaxDistinctColumns) + ") exceeded");
    if (field.result_type.type == kFieldTypeBlob) verifier.ErrorAtToken(*field.expression, "Invalid DISTINCT BLOB column");
  }
}

// ----- INSERT, UPDATE, DELETE -----

void TDataQuery::VerifyInsert() {
  // The first source table is the insert target. Values from an INSERT ... SELECT are built before
  // the column and value lists are checked against each other.
  OpenSourceTables();
  AllocSourceBuffers();
  for (const auto& sub_query : sub_queries)
    if (sub_query->SubQueryRole() == kSubQueryRoleInsertSelect) VerifyInsertSelect();
  // INSERT may name "*" for all of the target's columns; UPDATE may not.
  VerifyUpdateFields(true);
  VerifyUpdateValues(true);
  OpenAutoIncTables();
}

void TDataQuery::VerifyInsertSelect() {
  // One value per visible result column of the SELECT; hidden aggregate columns are skipped.
  TDataQuery* select = nullptr;
  for (const auto& sub_query : sub_queries)
    if (sub_query->SubQueryRole() == kSubQueryRoleInsertSelect) select = sub_query.get();
  if (select == nullptr) return;
  update_values.clear();
  for (const auto& field : select->result_fields) {
    if (field->hidden != 0) continue;
    auto value = std::make_unique<TUpdateValue>(this);
    value->text = field->text;
    // A canned SELECT's value is a reference to its answer column, by result number and name,
    // typed from the result type. A live SELECT's value is a copy of the column's own expression.
    if (select->live_result == 0) {
      value->expression.reset(new TExpToken());
      TExpToken& token = *value->expression;
      token.token_class = C::Column;
      token.query = select;
      token.table_name = field->table_name;
      token.column_name = field->result_name;
      token.text = field->result_name;
      token.field_number = field->result_no;
      token.data_type = field->result_type.type;
      token.subtype = field->result_type.subtype;
      token.data_size = field->result_type.size;
      token.scale = field->result_type.scale;
      token.line = field->expression->line;
      token.column = field->expression->column;
    } else {
      value->expression.reset(CopyExpression(field->expression.get()));
    }
    update_values.push_back(std::move(value));
  }
}

void TDataQuery::VerifyUpdate() {
  OpenSourceTables();
  AllocSourceBuffers();
  SetupJoins();
  if (having != nullptr) {
    // HAVING is verified in both passes here, with no aggregate rewriting between them.
    VerifyHaving(false);
    VerifyHaving(true);
  }
  VerifyUpdateFields(false);
  VerifyUpdateValues(true);
  VerifyWhereAndJoins(*this);
}

void TDataQuery::VerifyDelete() {
  OpenSourceTables();
  AllocSourceBuffers();
  SetupJoins();
  VerifyWhereAndJoins(*this);
}

void TDataQuery::VerifyUpdateFields(bool allow_star) {
  TExpressionVerifier& verifier = Verifier();
  TSourceTable* target = GetFirstSourceTable();
  // i advances inside the star expansion as well as at the bottom, so the loop resumes after the
  // inserted fields.
  for (size_t i = 0; i < update_fields.size();) {
    TUpdateField& field = *update_fields[i];
    TExpToken& token = *field.column_token;
    // A star expands into every field of the target table, each with a column token already bound
    // to its table and type.
    if (field.name == "*") {
      if (!allow_star) verifier.TokenClassError(token, ClassSetOf({C::Column}));
      uint16_t unused = 0;
      TSourceTable* table = FindSourceTable(field.table_name, "*", unused, false);
      if (table == nullptr) verifier.TokenClassError(token, ClassSetOf({C::Column}));
      // Only the first source table can be assigned.
      if (table != target) verifier.ErrorAtToken(token, "Only columns from the table being updated can be assigned a value");
      const int32_t line = token.line;
      const int32_t column = token.column;
      update_fields.erase(update_fields.begin() + static_cast<std::ptrdiff_t>(i));
      const uint16_t count = table->cursor->GetFieldCount();
      for (uint16_t number = 1; number <= count; ++number) {
        const TFieldDesc& desc = table->cursor->GetTableFieldDesc(number);
        auto expanded = std::make_unique<TUpdateField>(this);
        expanded->source_table = table;
        expanded->table_name = table->correlation_name;
        expanded->name = desc.name;
        expanded->text = desc.name;
        expanded->field_no = desc.number;
        expanded->type = {desc.type, desc.subtype, FieldValueSize(desc), desc.physical_decimals};
        expanded->column_token.reset(new TExpToken());
        TExpToken& column_token = *expanded->column_token;
        column_token.token_class = C::Column;
        column_token.query = this;
        column_token.table_name = table->correlation_name;
        column_token.column_name = desc.name;
        column_token.text = desc.name;
        column_token.field_number = desc.number;
        column_token.source = static_cast<TExpressionSource*>(table);
        column_token.data_type = desc.type;
        column_token.subtype = desc.subtype;
        column_token.data_size = FieldValueSize(desc);
        column_token.scale = desc.physical_decimals;
        column_token.line = line;
        column_token.column = column;
        update_fields.insert(update_fields.begin() + static_cast<std::ptrdiff_t>(i), std::move(expanded));
        ++i;
      }
      continue;
    }
    uint16_t field_no = 0;
    TSourceTable* table = FindSourceTable(field.table_name, field.name, field_no, false);
    if (table == nullptr) verifier.TokenClassError(token, ClassSetOf({C::Column}));
    if (table != target) verifier.ErrorAtToken(token, "Only columns from the table being updated can be assigned a value");
    const TFieldDesc& desc = table->cursor->GetTableFieldDesc(field_no);
    field.source_table = table;
    field.table_name = table->correlation_name;
    field.name = desc.name;
    field.text = desc.name;
    field.field_no = field_no;
    field.type = {desc.type, desc.subtype, FieldValueSize(desc), desc.physical_decimals};
    // Binds the written column token to the target table's field, so later checks compare values
    // against it.
    table->BindColumnToken(token, field_no);
    ++i;
  }
  // On a count mismatch the error names update_fields[min(values, fields - 1)]: 3 fields with 2
  // values points at the third field, and 2 fields with 3 values at the second.
  if (update_values.size() != update_fields.size() && !update_fields.empty()) {
    const size_t at = std::min(update_values.size(), update_fields.size() - 1);
    verifier.ErrorAtToken(*update_fields[at]->column_token, "The number of columns must match match the number of values");
  }
  for (const auto& field : update_fields)
    if (field->type.type == kFieldTypeBlob) has_blob_columns = 1;
}

// UPDATE values may read columns; INSERT VALUES may not. INSERT ... SELECT values are not verified
// again, since VerifyInsertSelect built them already typed. Each value is then checked against its
// target column.
void TDataQuery::VerifyUpdateValues(bool flag) {
  TExpressionVerifier& verifier = Verifier();
  bool insert_select = false;
  for (const auto& sub_query : sub_queries)
    if (sub_query->SubQueryRole() == kSubQueryRoleInsertSelect) insert_select = true;
  // Only the pairs that exist are checked; a count mismatch was already reported by
  // VerifyUpdateFields.
  const size_t count = std::min(update_values.size(), update_fields.size());
  for (size_t i = 0; i < count; ++i) {
    TUpdateValue& value = *update_values[i];
    TExpToken& column = *update_fields[i]->column_token;
    if (value.expression == nullptr) continue;
    if (statement_kind == kStatementUpdate) {
      verifier.SetContext(this, &TDataQuery::ResolveSelectColumn, this);
      verifier.Verify(*value.expression, false, true);
    } else if (!insert_select) {
      // VALUES may not refer to columns.
      verifier.SetContext(this, &ResolveNoColumn, this);
      verifier.Verify(*value.expression, false, true);
    }
    verifier.VerifyDateTimeConstant(column, *value.expression);
    verifier.CheckComparableOperands(column, *value.expression, flag);
  }
}

// ----- CREATE TABLE, CREATE INDEX, ALTER TABLE -----

namespace {

// The key fields of an index definition by name among the fields given.
void ResolveIndexFields(TExpressionVerifier& verifier, const TCreateIndex& definition,
                        const std::vector<TFieldDesc>& fields, TIndexDesc& desc) {
  // The key count is capped, but every key is still resolved, so the first key past the cap is
  // reported at its own token.
  desc.key_field_count = static_cast<uint8_t>(std::min<size_t>(definition.fields.size(), kMaxIndexKeyFields));
  for (size_t i = 0; i < definition.fields.size(); ++i) {
    const TCreateIndexField& key = *definition.fields[i];
    uint16_t number = 0;
    // RecordID and RecordHash have fixed field numbers; any other name takes the number of the
    // last field it matches. Field numbers start at 1, so 0 means no match.
    if (CompareNames(key.name, "RecordID") == 0) {
      number = kRecordIDFieldNumber;
    } else if (CompareNames(key.name, "RecordHash") == 0) {
      number = kRecordHashFieldNumber;
    } else {
      for (const TFieldDesc& field : fields)
        if (CompareNames(field.name, key.name) == 0) number = field.number;
    }
    if (number == 0) verifier.TokenClassError(*key.token, ClassSetOf({C::Column}));
    if (i >= kMaxIndexKeyFields) verifier.ErrorAtToken(*key.token, "Maximum number of index fields exceeded");
    desc.key_field_numbers[i] = number;
    if (key.descending != 0) {
      desc.descending_flags[i] = 1;
      desc.descending = 1;
    }
  }
}

TIndexDesc IndexDescOf(TExpressionVerifier& verifier, const TCreateIndex& definition,
                       const std::vector<TFieldDesc>& fields) {
  TIndexDesc desc;
  // A primary index has no name and is always unique.
  desc.name = definition.primary != 0 ? std::string() : definition.name;
  desc.unique = definition.primary != 0 ? 1 : definition.unique;
  desc.case_insensitive = definition.no_case;
  desc.key_compression = definition.compression;
  ResolveIndexFields(verifier, definition, fields, desc);
  return desc;
}

TIndexDesc TextIndexDescOf(TExpressionVerifier& verifier, const TCreateIndex* definition,
                           const std::vector<TFieldDesc>& fields) {
  // A text index starts from the default description, and descending order is cleared even when
  // the definition asked for it.
  TIndexDesc desc = DefaultTextIndexDesc();
  if (definition != nullptr) ResolveIndexFields(verifier, *definition, fields, desc);
  desc.descending = 0;
  desc.descending_flags = {};
  return desc;
}

// only_given false sets every attribute, as for a new column; true changes only the attributes the
// definition gave, as for REDEFINE. A size is kept only for string and bytes types, and decimals
// only for BCD.
void ApplyColumnAttributes(const TCreateField& field, TFieldDesc& desc, bool only_given) {
  if (!only_given || field.type_given) {
    desc.type = field.type.type;
    desc.subtype = field.type.subtype;
    desc.size = (desc.type == kFieldTypeString || desc.type == kFieldTypeBytes || desc.type == kFieldTypeVarBytes)
                    ? field.type.size
                    : 0;
    desc.decimals = desc.type == kFieldTypeBcd ? field.type.scale : 0;
  }
  if (!only_given || field.description_given != 0) desc.description = field.description;
  if (!only_given || field.char_case_given != 0) desc.character_case = field.char_case;
  if (!only_given || field.required_given != 0) desc.required = field.required != 0;
  if (!only_given || field.default_given != 0) desc.default_value = field.default_text;
  if (!only_given || field.min_given != 0) desc.min_value = field.min_text;
  if (!only_given || field.max_given != 0) desc.max_value = field.max_text;
  if (!only_given || field.compression_given != 0) desc.blob_compression = field.compression;
}

}  // namespace

void TDataQuery::VerifyCreateTable() {
  TExpressionVerifier& verifier = Verifier();
  field_descs.clear();
  index_descs.clear();
  OpenTargetTable();
  for (size_t i = 0; i < create_fields.size(); ++i) {
    TCreateField& field = *create_fields[i];
    // Field numbers follow the written order, starting at 1.
    field.field_no = static_cast<uint16_t>(i + 1);
    TFieldDesc desc;
    desc.number = field.field_no;
    desc.name = field.name;
    ApplyColumnAttributes(field, desc, false);
    field_descs.push_back(std::move(desc));
  }
  // The primary key takes slot 0 wherever it was written; every other
  // definition is a secondary index, in the order written.
  index_descs.push_back(DefaultPrimaryIndexDesc());
  for (const auto& definition : create_indexes) {
    if (definition->primary != 0) {
      index_descs[0] = IndexDescOf(verifier, *definition, field_descs);
    } else {
      index_descs.push_back(IndexDescOf(verifier, *definition, field_descs));
    }
  }
  // With no text index definition, the default text index description is used.
  text_index_desc = TextIndexDescOf(verifier, text_index.get(), field_descs);
}

void TDataQuery::VerifyCreateIndex() {
  TExpressionVerifier& verifier = Verifier();
  field_descs.clear();
  index_descs.clear();
  OpenTargetTable();
  // The existing table is opened only to read its field descriptions, then closed; only the first
  // index definition is used.
  result_cursor->OpenCursor();
  std::vector<TFieldDesc> fields;
  for (uint16_t number = 1; number <= result_cursor->GetFieldCount(); ++number)
    fields.push_back(result_cursor->GetTableFieldDesc(number));
  result_cursor->CloseCursor();
  if (!create_indexes.empty()) index_descs.push_back(IndexDescOf(verifier, *create_indexes.front(), fields));
}

void TDataQuery::VerifyAlterTable() {
  TExpressionVerifier& verifier = Verifier();
  field_descs.clear();
  index_descs.clear();
  OpenTargetTable();
  TDataDirectory& database = target_database != nullptr ? *target_database : GetDatabase();
  // With IF EXISTS and no such table, verification ends with empty field and index lists.
  if (if_exists != 0 && !database.TableExists(result_cursor->TableNameValue(), false, false)) return;
  TDataCursor& cursor = *result_cursor;
  cursor.OpenCursor();
  // The guard closes the cursor on every exit, errors included, and ignores a failing close so
  // that the first error is the one reported.
  struct TCloser {
    TDataCursor& cursor;
    ~TCloser() {
      try {
        cursor.CloseCursor();
      } catch (...) {
      }
    }
  } closer{cursor};

  // Table options not given come from the table.
  if (encrypted_given == 0) encrypted = cursor.IsEncrypted() ? 1 : 0;
  if (locale_given == 0) locale_id = cursor.GetLocaleID();
  if (index_page_size_given == 0) index_page_size = cursor.GetIndexPageSize();
  if (blob_block_size_given == 0) blob_block_size = cursor.GetBlobBlockSize();
  if (description_given == 0) description = cursor.GetDescription();
  if (user_major_version_given == 0) user_major_version = cursor.GetUserMajorVersion();
  if (user_minor_version_given == 0) user_minor_version = cursor.GetUserMinorVersion();
  // Giving any table option, even at its current value, marks the table as changed.
  if (encrypted_given != 0 || locale_given != 0 || index_page_size_given != 0 || blob_block_size_given != 0 ||
      description_given != 0 || user_major_version_given != 0 || user_minor_version_given != 0 ||
      stop_words_given != 0 || space_chars_given != 0 || include_chars_given != 0)
    table_options_changed = 1;

  // New columns are numbered above the highest existing number: with fields 1, 2 and 5, an added
  // column gets 6 and the next one 7.
  uint16_t highest = 0;
  for (uint16_t number = 1; number <= cursor.GetFieldCount(); ++number) {
    field_descs.push_back(cursor.GetTableFieldDesc(number));
    highest = std::max(highest, field_descs.back().number);
  }
  auto find_field = [&](std::string_view name) -> size_t {
    for (size_t i = 0; i < field_descs.size(); ++i)
      if (CompareNames(field_descs[i].name, name) == 0) return i;
    return field_descs.size();
  };
  for (const auto& change : create_fields) {
    TCreateField& field = *change;
    const size_t found = find_field(field.name);
    if (field.add != 0) {
      if (found < field_descs.size()) {
        if (field.if_not_exists != 0) continue;
        verifier.ErrorAtToken(*field.name_token, "Duplicate " + field.name + " column not allowed");
      }
      table_options_changed = 1;
      TFieldDesc desc;
      desc.number = ++highest;
      desc.name = field.name;
      ApplyColumnAttributes(field, desc, false);
      const size_t count = field_descs.size() + 1;
      // The position is 1-based and may be one past the end; any other value appends. With 3
      // fields, position 2 inserts at index 1, while 0 or 9 append at index 3.
      const size_t at = (field.position >= 1 && field.position <= count) ? field.position - 1 : count - 1;
      field_descs.insert(field_descs.begin() + static_cast<std::ptrdiff_t>(at), std::move(desc));
    } else if (field.redefine != 0) {
      if (found == field_descs.size()) {
        if (field.if_exists != 0) continue;
        verifier.TokenClassError(*field.name_token, ClassSetOf({C::Column}));
      }
      TFieldDesc desc = field_descs[found];
      ApplyColumnAttributes(field, desc, true);
      if (!field.new_name.empty()) desc.name = field.new_name;
      // A redefinition counts as a change only when the description differs or a position was
      // given.
      if (!(desc == field_descs[found]) || field.position >= 1) table_options_changed = 1;
      field_descs.erase(field_descs.begin() + static_cast<std::ptrdiff_t>(found));
      size_t at = found;
      // The new position is applied after the old entry is removed and is clamped to the end.
      if (field.position >= 1) at = std::min<size_t>(field.position - 1, field_descs.size());
      field_descs.insert(field_descs.begin() + static_cast<std::ptrdiff_t>(at), std::move(desc));
    } else if (field.drop != 0) {
      if (found == field_descs.size()) {
        if (field.if_exists != 0) continue;
        verifier.TokenClassError(*field.name_token, ClassSetOf({C::Column}));
      }
      field_descs.erase(field_descs.begin() + static_cast<std::ptrdiff_t>(found));
      table_options_changed = 1;
    }
  }

  // Slots 0 through GetIndexCount are read; slot 0 holds the primary index, as index_descs[0] is
  // used below.
  for (uint8_t index = 0; index <= cursor.GetIndexCount(); ++index) index_descs.push_back(cursor.GetIndexDesc(index));
  if (index_descs.empty()) index_descs.push_back(DefaultPrimaryIndexDesc());
  for (const auto& definition : create_indexes) {
    table_options_changed = 1;
    if (definition->primary == 0) {
      // A UNIQUE column attribute: a new secondary index.
      index_descs.push_back(IndexDescOf(verifier, *definition, field_descs));
      continue;
    }
    // Dropping the primary key resets slot 0 to the default and remembers the drop, so a later ADD
    // in the same statement is accepted.
    if (definition->drop != 0) {
      index_descs[0] = DefaultPrimaryIndexDesc();
      primary_key_dropped = true;
      continue;
    }
    // ADD PRIMARY KEY fails while slot 0 holds a primary index that does not begin with RecordID,
    // unless that index was dropped earlier in this statement.
    if (definition->add != 0 && !HasRecordIDFirst(index_descs[0]) && !primary_key_dropped)
      verifier.ErrorAt(definition->line, definition->column,
                       "Cannot REDEFINE an existing primary index using the ADD keyword");
    index_descs[0] = IndexDescOf(verifier, *definition, field_descs);
  }
  // The table's text index is kept unless the statement defines a new one.
  text_index_desc = cursor.GetIndexDesc(kTextIndexSlot);
  if (text_index != nullptr) {
    text_index_desc = TextIndexDescOf(verifier, text_index.get(), field_descs);
    table_options_changed = 1;
  }
}

}  // namespace vorlek
