#pragma once
// TDataCursor::AlterTable: a table restructured to a complete new definition
// (table_alter.cpp; the definition is TAlterTableDefinition of
// maintenance_options.h).
#include "engine/cursor/table_optimize.h"

namespace vorlek {

class TDataCursor;
struct TAlterTableDefinition;

class TTableAlter : private TTableRewrite {
 public:
  explicit TTableAlter(TDataCursor& cursor) : TTableRewrite(cursor) {}

  // On a closed exclusive, writable cursor (10031, 10253, 11013). Names,
  // descriptions and index names alone are rewritten in place; any other
  // change copies every record into a new table (reporting each loss
  // through the data-loss event, whose Continue false stops the restructure
  // with the table untouched) which then replaces the old files as optimize
  // does.
  void Run(const TAlterTableDefinition& definition);
};

}  // namespace vorlek
