#pragma once
// TStatementParser: the grammar of the statements, one function per rule,
// each reading tokens from the expression language's parser and filling
// the parsed statement it is part of. ParseSelect reads the select list and
// calls the clause rules: ParseSourceItems the FROM list into
// `source_tables`, ParseJoins the JOIN clauses into `join_expressions`,
// ParseWhere the WHERE clause into `where`, ParseGroupBy and ParseOrderBy
// their items (statement_parser.cpp); the definition and maintenance
// statements have their rules in definition_parser.cpp. TDataQuery::Parse
// picks the statement's rule by its first word.
//
// The rules see the parsed statement's fields as their own and nothing of
// the later phases; what they need of the query that holds them (the
// expression parser, the sub-queries and set queries they add, the nesting
// depth) they ask of Query().
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_verifier.h"
#include "engine/sql/parsed_statement.h"

namespace vorlek {

class TDataQuery;

class TStatementParser : public TParsedStatement {
 public:
  // The statement's expression parser, whose tokens the rules read, and its
  // verifier, which reports errors at a token.
  TExpressionParser& Parser() const;
  TExpressionVerifier& Verifier() const;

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

 protected:
  TStatementParser() = default;
  ~TStatementParser() = default;
  // The query this parser is part of (TDataQuery derives from it).
  TDataQuery& Query();
  const TDataQuery& Query() const;

  TSourceTable& ParseSourceTable(const std::vector<std::string_view>& end_words);
  void ParseSourceItems(const std::vector<std::string_view>& end_words, bool update_from);
  void ParseJoins(int32_t& open_parentheses);
  void ParseWhere();
  TCreateIndex& NewIndex(bool primary);
  void SetStatementContext(std::string_view context);
};

}  // namespace vorlek
