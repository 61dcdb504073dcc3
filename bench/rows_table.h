/*
 * Holds the shared Rows table's name, field numbers and name length, and CreateRowsTable declares
 * it through one exclusive cursor: Id is the key of the primary index, Name is the key of the
 * ByName secondary index, and Amount has no index.
 */
#pragma once
// The table the storage benchmarks share: an integer key, a 40-letter name
// with a secondary index, and a float.
#include <cstdint>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"
#include "testing/field_descs.h"

namespace vorlek::bench {

inline constexpr const char* kRowsTableName = "Rows";
// This is the declared size of the Name string field.
inline constexpr uint32_t kNameLength = 40;
// These numbers name the fields both in the field list and in the index keys, so a change must
// keep the two in step.
inline constexpr uint16_t kIdField = 1;
inline constexpr uint16_t kNameField = 2;
inline constexpr uint16_t kAmountField = 3;

inline void CreateRowsTable(TDataDirectory& directory) {
  TTableDefinition definition;
  definition.fields = {testing::DeclaredField(kIdField, "Id", kFieldTypeInteger),
                       testing::DeclaredField(kNameField, "Name", kFieldTypeString, kNameLength),
                       testing::DeclaredField(kAmountField, "Amount", kFieldTypeFloat)};
  definition.primary_index = testing::SingleFieldIndex("", kIdField, true);
  definition.secondary_indexes = {testing::SingleFieldIndex("ByName", kNameField, false)};
  TDataCursor creator(directory);
  creator.SetTableName(kRowsTableName);
  creator.SetExclusive(true);
  creator.CreateTable(definition, false);
}

}  // namespace vorlek::bench
