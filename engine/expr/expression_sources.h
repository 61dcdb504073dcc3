#pragma once
// What the expression language needs of the objects it is bound to, which sit
// above it: the cursor's full-text and auto-increment services, the source a
// column reference or a LASTAUTOINC call is bound to, and the SQL engine's
// sub-queries and source tables. The cursor and the SQL engine implement these;
// tests implement them with small fakes.
//
// A token's source field, when set, always holds a TExpressionSource: the
// resolvers that bind columns store one there (the cursor itself for a
// filter, a source table for SQL).
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/expr/exp_token.h"

namespace vorlek {

// The cursor services of TEXTSEARCH, TEXTOCCURS, LASTAUTOINC and IDENT_CURRENT.
class TExpressionCursor {
 public:
  // True when the text holds the search words by the rules of the cursor's
  // full-text index for the field.
  virtual bool EvaluateTextSearch(uint16_t field_number, std::string_view column_name, std::string_view text,
                                  std::string_view words) = 0;
  // The number of occurrences of the search words in the text.
  virtual int32_t EvaluateTextOccurs(uint16_t field_number, std::string_view column_name, std::string_view text,
                                     std::string_view words) = 0;
  // The cursor's last auto-increment value.
  virtual int32_t GetLastAutoInc() = 0;

 protected:
  ~TExpressionCursor() = default;
};

// The object a column reference or a LASTAUTOINC call is bound to.
class TExpressionSource {
 public:
  // The cursor behind the source (a source table's cursor, or the cursor
  // itself); nullptr when it has none yet.
  virtual TExpressionCursor* SourceCursor() = 0;
  // The source's name: the SQL source table's name or the cursor's table name.
  virtual std::string SourceName() const = 0;
  // True for a SQL source table (LASTAUTOINC reads only those).
  virtual bool IsSourceTable() const = 0;

 protected:
  ~TExpressionSource() = default;
};

inline TExpressionSource* SourceOf(const TExpToken& token) {
  return static_cast<TExpressionSource*>(token.source);
}

// The SQL engine's side of IN (SELECT ...): restricts the sub-query's result
// cursor to the rows whose selected column equals the current value of the
// node's argument 0 and returns that cursor's record count.
class TSubQueryExecutor {
 public:
  virtual int64_t ExecuteSubQuery(TDataQuery* sub_query, TExpToken& node) = 0;

 protected:
  ~TSubQueryExecutor() = default;
};

// The SQL engine's side of LASTAUTOINC and IDENT_CURRENT at verification: a
// new source table of the query being verified, named table_name, owned by
// that query and stored by the verifier as the call's source.
class TSourceTableFactory {
 public:
  virtual TExpressionSource* CreateSourceTable(std::string_view table_name) = 0;

 protected:
  ~TSourceTableFactory() = default;
};

}  // namespace vorlek
