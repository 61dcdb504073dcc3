#pragma once
// The clause records of a statement: one object per list item (a result
// column, a SET column and its value, a column or index definition, an
// ORDER BY or GROUP BY item, a JOIN), each owning its expression trees. The
// parser makes them with the text and tokens it read; verification fills in
// the resolved parts (source table, field and result numbers, types).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/index_desc.h"
#include "engine/expr/exp_token.h"
#include "engine/sql/statement_kinds.h"

namespace vorlek {

class TDataQuery;
class TSourceTable;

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

}  // namespace vorlek
