#pragma once
// TDataCursor::ImportTable and ExportTable: delimited text into the cursor's
// table and out of its view (table_import_export.cpp; the options are
// TDelimitedTextOptions of maintenance_options.h).
#include <cstdint>

#include "engine/cursor/cursor_maintenance.h"

namespace vorlek {

class TDataCursor;
struct TDelimitedTextOptions;

class TTableImportExport : private TCursorMaintenance {
 public:
  explicit TTableImportExport(TDataCursor& cursor) : TCursorMaintenance(cursor) {}

  // Appends one record per line of the file (CR LF line ends, values in
  // 65528-byte blocks); a scanner error is 11309 with its line and column.
  // -> records appended.
  uint32_t Import(const TDelimitedTextOptions& options);
  // Writes one line per record of the view; 11310 for no fields or a value
  // that does not convert. -> records written.
  uint32_t Export(const TDelimitedTextOptions& options);
};

}  // namespace vorlek
