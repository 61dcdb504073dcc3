#pragma once
// How a part of the cursor raises an error: with the names of the cursor's
// table and database, as every message about a cursor carries them. The
// cursor answers the two names (TDataCursor::GetTableName and
// GetDatabaseName); a concern that only needs to raise holds this, not the
// cursor.
#include <string>

#include "engine/core/data_engine.h"
#include "engine/lib/engine_error.h"

namespace vorlek {

class TCursorErrors {
 public:
  // The display name when set, else the table name; the directory's display
  // name.
  virtual std::string GetTableName() const = 0;
  virtual std::string GetDatabaseName() const = 0;

  // Raises code with the cursor's table and database names (and the extra
  // names given).
  [[noreturn]] void RaiseCursorError(TErrorCode code, TErrorNames names = {}) const {
    const std::string table = GetTableName();
    const std::string database = GetDatabaseName();
    names.table = table;
    names.database = database;
    Engine().RaiseError(code, names);
  }

 protected:
  ~TCursorErrors() = default;
};

}  // namespace vorlek
