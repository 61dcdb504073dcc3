#pragma once
// TVerifiedStatement: what verification (query_verifier.cpp,
// name_resolution.cpp) learns of a parsed statement beyond the clause
// records it completes: what the select list holds, whether the answer can
// be live, the parameter types an INSERT was checked with, the tables named
// by LASTAUTOINC and IDENT_CURRENT, the target database, and the field and
// index definitions a CREATE TABLE, ALTER TABLE or CREATE INDEX builds.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/core/index_desc.h"
#include "engine/expr/exp_token.h"
#include "engine/lib/field_desc.h"
#include "engine/sql/source_table.h"
#include "engine/sql/statement_clauses.h"
#include "engine/sql/verified_param_types.h"

namespace vorlek {

class TDataDirectory;

struct TVerifiedStatement {
  // What the select list holds, learnt as it is resolved.
  uint8_t has_avg = 0;
  uint8_t has_std_dev = 0;
  uint8_t has_run_sum = 0;
  uint8_t has_computed_blob = 0;
  uint8_t group_by_implicit = 0;
  uint8_t live_result = 0;
  uint8_t shared_result_cursor = 0;
  uint8_t has_blob_columns = 0;
  uint8_t has_aggregates = 0;
  uint8_t has_non_aggregates = 0;
  // The parameter types the values of a prepared INSERT were last checked
  // with: while they stay, a run checks nothing again.
  TVerifiedParamTypes verified_insert_params;
  // Each aggregate call inside a larger select-list expression and the
  // hidden result field that computes it (the field moves into
  // result_fields at verification; its address stays).
  std::vector<std::pair<TExpToken*, TResultField*>> hidden_aggregate_links;
  // Tables named by LASTAUTOINC and IDENT_CURRENT.
  std::vector<std::unique_ptr<TSourceTable>> auto_inc_tables;

  // The database of the statement's target, opened by OpenTargetTable.
  TDataDirectory* target_database = nullptr;
  bool owns_target_database = false;
  uint8_t table_options_changed = 0;

  // Built by verification of CREATE TABLE, ALTER TABLE and CREATE INDEX.
  std::vector<TFieldDesc> field_descs;
  std::vector<TIndexDesc> index_descs;  // [0] the primary index
  TIndexDesc text_index_desc;
  bool primary_key_dropped = false;
};

}  // namespace vorlek
