#pragma once
// What the expression parser needs of the SQL engine, which sits above it:
// the query object that sub-queries of IN (SELECT ...) become, and the owner
// of a parser (a statement or a cursor), which makes new queries and keeps
// the statement's parameter list. The SQL engine implements both; a cursor
// that parses filters implements neither and passes no owner.
#include <cstdint>
#include <memory>
#include <string>

namespace vorlek {

class TExpToken;

// The sub-query kind of the query of an IN (SELECT ...) predicate.
inline constexpr uint8_t kSubQueryKindIn = 2;

class TParsedQuery {
 public:
  virtual ~TParsedQuery() = default;

  // Appends a sub-query to this query's list; this query frees it.
  virtual void AddSubQuery(std::unique_ptr<TParsedQuery> sub_query) = 0;
  // Parses one statement from the statement parser's current token; for a
  // sub-query the SELECT up to, not including, the closing ")". Records the
  // statement text. Raises the parser's errors.
  virtual void Parse(TParsedQuery* enclosing_query) = 0;
  // The statement text recorded by Parse.
  virtual std::string StatementText() const = 0;

  uint8_t sub_query_flag = 0;  // 1 for a sub-query
  uint8_t sub_query_kind = 0;  // kSubQueryKindIn for the query of IN (SELECT ...)
};

class TExpressionOwner {
 public:
  // A new empty query owned by this owner; nullptr when the owner has none
  // (then IN (SELECT ...) is refused).
  virtual std::unique_ptr<TParsedQuery> CreateQuery() { return nullptr; }
  // Appends a "?" node to the statement's parameter list, in source order.
  // The node belongs to the parsed tree.
  virtual void AddParameter(TExpToken* /*node*/) {}
  // Takes a node added by AddParameter back out of the list: the parse that
  // made it failed and freed it with the rest of its partial tree.
  virtual void RemoveParameter(TExpToken* /*node*/) {}

 protected:
  ~TExpressionOwner() = default;
};

}  // namespace vorlek
