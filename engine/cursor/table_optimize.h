#pragma once
// Optimize (TTableOptimize) and the steps every pass shares that copies a
// cursor's records into a new table (TTableRewrite): optimize, copy
// (table_copy.h) and restructure (table_alter.h). All in table_optimize.cpp.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_maintenance.h"
#include "engine/cursor/maintenance_options.h"

namespace vorlek {

class TDataCursor;
class TRewriteClaim;
struct TTableDefinition;

// The source side of a rewrite is the cursor the pass was made for.
class TTableRewrite : protected TCursorMaintenance {
 protected:
  explicit TTableRewrite(TDataCursor& cursor) : TCursorMaintenance(cursor) {}

  // The record-copy loop of optimize and copy: every record the cursor's
  // navigation delivers, appended to target (same fields by position) with
  // its RecordID, RecordHash and BLOBs; target's counters then continue the
  // cursor's. -> records copied.
  uint32_t CopyRecordsTo(TDataCursor& target);
  // Creates target's table (named already) from definition with the given
  // full-text parameters, exclusive, opened in natural order, keeping
  // RecordIDs and taking records as a trigger would: ready for
  // CopyRecordsTo. Its errors name the cursor's table.
  void CreateCopyTarget(TDataCursor& target, const TTableDefinition& definition, const TTextIndexParams& params);
  // The temporary table a rewrite (optimize, restructure) copies into;
  // temp_name gets its file name before creation so that a failure can
  // remove what was made. The name is claimed first (claim): the caller
  // keeps the claim until the new table is in place or deleted, so that
  // what a killed rewrite leaves is known as such and removed.
  std::unique_ptr<TDataCursor> CreateRewriteTarget(const TTableDefinition& definition,
                                                   const TTextIndexParams& params, std::string& temp_name,
                                                   std::unique_ptr<TRewriteClaim>& claim);
  // The cursor's full-text parameters, copied out.
  TTextIndexParams CurrentTextIndexParams();
  // The header values of the cursor's table that a new table of the same
  // kind takes over: description, locale, versions, page and block sizes,
  // the last autoinc value and the encryption.
  void CopyHeaderSettings(TTableDefinition& definition);
};

// TDataCursor::OptimizeTable. On a closed exclusive, writable cursor (10031,
// 10253, 11013): rewrites the table in the order of the index named (records
// keep their RecordID, RecordHash and BLOBs, the counters continue) into a
// new table, then puts it in place of the old files, which stay under the
// backup extensions unless no_backup. A kill at any moment leaves the old or
// the new table whole.
class TTableOptimize : private TTableRewrite {
 public:
  explicit TTableOptimize(TDataCursor& cursor) : TTableRewrite(cursor) {}
  // -> the number of records copied.
  uint32_t Run(std::string_view index_name, bool no_backup);
};

}  // namespace vorlek
