#pragma once
// TLocalStatement: the runner of a handle on a local database. It works on
// the handle's own state (its query, parameter nodes, plan lines and kept
// answer), which the statement's trees reach through the handle as their
// expression owner; the runner holds nothing of its own but the handle.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/sql/statement_runner.h"

namespace vorlek {

class TQueryStatement;

class TLocalStatement final : public TStatementRunner {
 public:
  // Gives the handle the query its first statement takes.
  TLocalStatement(TQueryStatement& statement, TStatementFacts& facts);
  TLocalStatement(const TLocalStatement&) = delete;
  TLocalStatement& operator=(const TLocalStatement&) = delete;

  void Prepare(std::string_view sql, int32_t first_line, int32_t first_column) override;
  void Execute(TDataCursor*& result_cursor, std::span<const TFieldDesc> param_descs,
               std::span<const uint8_t> param_record, const TParamValueHandles* blob_values, bool want_plan,
               std::string& plan_text) override;
  TDataCursor* ResultCursor() const override;
  void CopyResultTable(std::string_view database_name, std::string_view table_name, bool want_progress) override;
  uint32_t RemoteHandle() const override { return 0; }

 private:
  TQueryStatement& statement_;
  TStatementFacts& facts_;
};

}  // namespace vorlek
