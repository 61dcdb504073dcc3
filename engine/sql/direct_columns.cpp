// TDirectColumns: the answer columns copied byte for byte from their source
// slots.
#include "engine/sql/direct_columns.h"

#include <cstring>

#include "engine/core/record_image.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_sources.h"
#include "engine/sql/data_query.h"
#include "engine/sql/source_table.h"

namespace vorlek {

bool MovedAsStored(uint8_t type) {
  switch (type) {
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeWord:
    case kFieldTypeLargeInt:
    case kFieldTypeDate:
    case kFieldTypeTime:
    case kFieldTypeString:
      return true;
    default:
      return false;
  }
}

void TDirectColumns::Plan(const std::vector<std::unique_ptr<TResultField>>& fields, TDataCursor& answer) {
  columns_.assign(fields.size(), TColumn{});
  bool any = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const TResultField& field = *fields[i];
    const TExpToken* column = field.expression.get();
    if (column == nullptr || column->token_class != TExpTokenClass::Column || field.has_aggregate != 0 ||
        field.aggregate != kAggregateNone || field.computed != 0 || column->field_number == 0 ||
        TCursorFieldSet::IsSystemField(column->field_number))
      continue;
    // The table the column callback reads the value from.
    const auto* table = dynamic_cast<const TSourceTable*>(SourceOf(*column));
    if (table == nullptr || table->cursor == nullptr || !table->cursor->IsOpen()) continue;
    const TFieldDesc& source = table->cursor->GetTableFieldDesc(column->field_number);
    const TFieldDesc& target = answer.GetTableFieldDesc(field.result_no);
    // The node carries the answer's type, so nothing converts the value; the
    // answer's slot is the source's, and neither computes nor changes case
    // on its way in (a source's case rule applied when it was stored).
    if (!MovedAsStored(target.type) || column->data_type != target.type || source.type != target.type ||
        source.subtype != target.subtype || source.physical_size != target.physical_size ||
        source.physical_decimals != target.physical_decimals || source.computed || target.computed ||
        target.character_case != kCharacterCaseNone || target.subtype == kFieldSubtypeWideChar ||
        target.physical_size == 0)
      continue;
    TColumn& plan = columns_[i];
    plan.table = table;
    plan.source_offset = source.offset;
    plan.answer_offset = target.offset;
    plan.size = target.physical_size;
    plan.text = target.type == kFieldTypeString;
    plan.fixed_text = target.subtype == kFieldSubtypeFixedChar;
    any = true;
  }
  if (!any) columns_.clear();
}

bool TDirectColumns::Copy(size_t i, uint8_t* record) const {
  if (i >= columns_.size()) return false;
  const TColumn& plan = columns_[i];
  if (plan.table == nullptr || plan.table->null_row || plan.table->record_buffer.empty()) return false;
  const uint8_t* slot = plan.table->record_buffer.data() + plan.source_offset;
  // A NULL goes the evaluated way (it is rare, and its zeros are written there).
  if (slot[0] == kFieldSlotNull) return false;
  const uint8_t* value = slot + 1;
  uint8_t* into = record + plan.answer_offset;
  if (!plan.text) {
    into[0] = kFieldSlotHasValue;
    std::memcpy(into + 1, value, plan.size);
    return true;
  }
  // Text ending within its room, not empty and (but for fixed-width text)
  // ending in no space is stored as it is read: the store would trim
  // nothing and zero the rest of the slot.
  const size_t length = strnlen(reinterpret_cast<const char*>(value), plan.size - 1u);
  if (length == 0 || length == plan.size - 1u) return false;
  if (!plan.fixed_text && value[length - 1] == ' ') return false;
  into[0] = kFieldSlotHasValue;
  std::memcpy(into + 1, value, length);
  std::memset(into + 1 + length, 0, plan.size - length);
  return true;
}

bool TDirectColumns::CopiesSlotUnchanged(size_t i, const TSourceTable* table, uint32_t source_offset) const {
  if (i >= columns_.size()) return false;
  const TColumn& plan = columns_[i];
  return plan.table != nullptr && plan.table == table && plan.source_offset == source_offset && !plan.text;
}

}  // namespace vorlek
