#pragma once
// TDataCursor::AlterTable: a table restructured to a complete new definition
// (table_alter.cpp; the definition is TAlterTableDefinition of
// maintenance_options.h).
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/cursor/table_optimize.h"

namespace vorlek {

class TDataCursor;
struct TAlterTableDefinition;
struct TFieldDesc;
struct TIndexDesc;
enum class TDataLossCause : uint8_t;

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

 private:
  // new_position_[field number] = the field's position in the new table (0:
  // the field is dropped).
  void MapFieldPositions(const TAlterTableDefinition& definition);
  // The index with its key fields renumbered to the new positions
  // (VORLEK_OUTOFRANGE for a key field that is dropped).
  TIndexDesc MapIndex(TIndexDesc index);
  bool ChangesNamesOnly(const TAlterTableDefinition& definition, const TTextIndexParams& text_params,
                        const TTextIndexParams& current_params);
  void AlterInPlace(const TAlterTableDefinition& definition, int32_t last_autoinc);
  TTableDefinition TargetDefinition(const TAlterTableDefinition& definition, int32_t last_autoinc);
  // Copies every live slot into target and closes it; -> false when a
  // data-loss answer stopped the copy.
  bool CopyRecordsInto(TDataCursor& target, int32_t last_autoinc);
  void CopyRecord(TDataCursor& target, uint8_t* source, uint8_t* image);
  void CopyField(TDataCursor& target, const TFieldDesc& old_field, const TFieldDesc& new_field, uint8_t* source,
                 uint8_t* image);
  void ReportLoss(TDataLossCause cause, std::string_view text);

  std::vector<uint16_t> new_position_;
  std::vector<uint8_t> value_;
  std::vector<uint8_t> blob_;
  bool continue_operation_ = true;
  bool stop_asking_ = false;
};

}  // namespace vorlek
