#pragma once
// How a statement handle does what differs between a local and a remote
// database. The handle (TQueryStatement) chooses its runner once, when it is
// made on its database, and keeps it:
//
//   runner            file                         works
//   ----------------  ---------------------------  ----------------------------
//   TLocalStatement   query_statement_local.h      parses, verifies and runs the
//                                                  statement in this process, on
//                                                  the handle's query
//   TRemoteStatement  query_statement_remote.h     sends each operation as one
//                                                  request to the handle's twin
//                                                  on the server
//
// Neither asks which it is. What an operation learns of the statement goes
// into the handle's TStatementFacts, which both fill alike, so the handle's
// accessors read one place.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/lib/field_desc.h"

namespace vorlek {

class TDataCursor;
class TParamValueHandles;

// What Prepare learns of the statement and Execute of its last run.
struct TStatementFacts {
  uint8_t kind = 0;
  bool live_result = false;
  bool shared_result_cursor = false;
  bool select_star = false;
  uint32_t param_count = 0;
  // The target of a data change or a definition; empty for other kinds.
  std::string table_name;
  bool want_plan = false;
  double execution_time = 0;
  uint32_t rows_affected = 0;
};

class TStatementRunner {
 public:
  virtual ~TStatementRunner() = default;

  virtual void Prepare(std::string_view sql, int32_t first_line, int32_t first_column) = 0;
  virtual void Execute(TDataCursor*& result_cursor, std::span<const TFieldDesc> param_descs,
                       std::span<const uint8_t> param_record, const TParamValueHandles* blob_values, bool want_plan,
                       std::string& plan_text) = 0;
  // The result cursor of the last SELECT; nullptr when there is none.
  virtual TDataCursor* ResultCursor() const = 0;
  virtual void CopyResultTable(std::string_view database_name, std::string_view table_name, bool want_progress) = 0;
  // The server's handle of the twin statement; 0 when there is no twin.
  virtual uint32_t RemoteHandle() const = 0;
};

}  // namespace vorlek
