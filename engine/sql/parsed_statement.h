#pragma once
// TParsedStatement: a statement's clauses as the statement parser fills
// them (statement_parser.cpp, definition_parser.cpp) and nothing more: the
// kind, the SELECT flags the text sets, the source tables as named, the
// clause records, WHERE and HAVING as parsed, and the options of the
// definition and maintenance statements. Verification reads it and adds
// to the clause records; it makes no second copy of a clause.
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/sql/source_table.h"
#include "engine/sql/statement_clauses.h"

namespace vorlek {

struct TParsedStatement {
  // ----- Every statement -----
  uint8_t statement_kind = kStatementUnknown;
  uint8_t index_no_case = 0;
  uint8_t index_unique = 0;
  uint8_t parenthesized = 0;
  uint8_t request_live = 0;
  int32_t max_row_count = -1;
  std::string statement_text;

  // ----- SELECT (ParseSelect and the clause parsers it calls) -----
  uint8_t distinct = 0;
  uint8_t aggregate_in_expression = 0;
  uint8_t has_computed_columns = 0;
  uint8_t has_joins = 0;
  uint8_t no_join_optimize = 0;
  uint8_t join_optimize_costs = 0;
  uint8_t has_where = 0;
  uint8_t has_having = 0;
  uint8_t has_order_by = 0;
  uint8_t order_by_generated = 0;
  uint8_t order_by_no_case = 0;
  uint8_t has_group_by = 0;
  uint8_t having_given = 0;
  uint8_t set_operation = kSetNone;
  int32_t top = -1;
  int64_t range_limit = -1;
  uint8_t select_star = 0;
  uint8_t select_identity = 0;

  // ----- Clauses, one record per item (statement_clauses.h) -----
  // FROM, UPDATE and INSERT INTO tables as named; verification opens them.
  std::vector<std::unique_ptr<TSourceTable>> source_tables;
  std::vector<std::unique_ptr<TJoinExpression>> join_expressions;
  std::vector<std::unique_ptr<TResultField>> result_fields;
  std::vector<std::unique_ptr<TResultField>> hidden_result_fields;
  std::vector<std::unique_ptr<TUpdateField>> update_fields;
  std::vector<std::unique_ptr<TUpdateValue>> update_values;
  std::vector<std::unique_ptr<TCreateField>> create_fields;
  std::vector<std::unique_ptr<TCreateIndex>> create_indexes;
  std::vector<std::unique_ptr<TOrderByField>> order_by_fields;
  std::vector<std::unique_ptr<TGroupByField>> group_by_fields;
  TExpTreePtr where;
  TExpTreePtr having;

  // ----- Definition and maintenance options (definition_parser.cpp) -----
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
};

}  // namespace vorlek
