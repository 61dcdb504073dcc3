#pragma once
// TDataCursor::CopyTable: the records an open cursor shows into a new table
// of the same structure, in its own or another database (table_copy.cpp).
#include <string_view>

#include "engine/cursor/table_optimize.h"

namespace vorlek {

class TDataCursor;

class TTableCopy : private TTableRewrite {
 public:
  explicit TTableCopy(TDataCursor& cursor) : TTableRewrite(cursor) {}

  // On an open cursor: the records it shows, with their RecordIDs, hashes
  // and BLOBs, into a new table dest_table_name of dest_database (empty: the
  // cursor's own; "Memory": the in-memory database; else a directory path),
  // replacing a table of that name. With copy_indexes every index whose key
  // fields the cursor shows is copied, else only the default primary index.
  // The table being read is never the destination: 10031. A destination on
  // disk is claimed under its name until every record is in (see
  // engine/core/rewrite_claim.h): a copy killed on the way leaves no table
  // there.
  void Run(std::string_view dest_database, std::string_view dest_table_name, bool copy_indexes);

 private:
  // After a copy: the active filters rebuilt and the cursor repositioned.
  void ReapplyFiltersAfterCopy();
};

}  // namespace vorlek
