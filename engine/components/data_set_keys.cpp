// Key entry, key search and key ranges of the dataset over a cursor, all on
// the cursor's current index.
#include <algorithm>

#include "engine/components/component_errors.h"
#include "engine/components/deferred_closes.h"
#include "engine/components/vorlek_data_set.h"
#include "engine/cursor/data_cursor.h"

namespace vorlek {

namespace {

// An answer table's rows are its own; a live result's are its table's.
bool IsAnswerTable(const TDataCursor& cursor) { return cursor.QueryResult() && !cursor.SecondResult(); }

// Whether the field is a live result's column over the table's records. A
// remote result cursor holds the columns the server sent (each naming its
// table field) without the field map of the server's cursor; an answer
// table's columns are its own fields, whatever they were made from.
bool ShowsResultColumn(const TDataCursor& cursor, const TFieldDesc& desc) {
  if (cursor.HasResultFieldMap()) return true;
  return !cursor.Offers(TCursorCapability::ResultFieldMap) && !IsAnswerTable(cursor) &&
         (desc.computed || desc.source_field_number != 0);
}

// The table field number a dataset field stands for in index keys: a live
// query result numbers its fields by result position, its keys keep the
// table's numbers (0 for a computed field, in no key).
uint16_t KeyFieldNumber(const TDataCursor& cursor, const TField& field) {
  const auto number = static_cast<uint16_t>(field.FieldNo());
  if (field.IsCalculated()) return number;
  const TFieldDesc& desc = cursor.GetFieldDesc(number);
  if (!ShowsResultColumn(cursor, desc)) return number;
  return desc.computed ? 0 : desc.source_field_number;
}

}  // namespace

uint16_t TVORLEKDataSet::KeyPosition(const TField& field) const {
  const TCursorIndex& index = cursor_->CurrentIndex();
  const uint16_t number = KeyFieldNumber(*cursor_, field);
  for (uint16_t i = 0; i < index.key_field_count; ++i)
    if (number != 0 && index.key_field_numbers[i] == number) return i;
  return UINT16_MAX;
}

void TVORLEKDataSet::CheckKeyField(const TField& field) {
  if (key_buffer_ == nullptr) return;
  const TCursorIndex& index = cursor_->CurrentIndex();
  if (index.key_field_count == 0) return;
  const uint16_t position = KeyPosition(field);
  if (field.IsCalculated() || position == UINT16_MAX) RaiseComponentError(SFieldNotInIndex, field.DisplayName());
  key_buffer_->field_count = std::max<uint16_t>(key_buffer_->field_count, position + 1);
}

void TVORLEKDataSet::BeginKeyEdit(TKeyIndex index, bool clear) {
  CheckBrowseMode();
  key_buffer_ = &keys_[index];
  keys_[kSaveKey] = *key_buffer_;
  if (clear) {
    std::fill(key_buffer_->record.begin(), key_buffer_->record.end(), 0);
    cursor_->ClearRecordBuffer(key_buffer_->record.data());
    key_buffer_->modified = false;
    key_buffer_->field_count = 0;
  }
  SetModifiedFlag(key_buffer_->modified);
  SetKeyState();
}

void TVORLEKDataSet::FinishKeyEdit(bool post) {
  if (key_buffer_ == nullptr) return;
  if (post)
    key_buffer_->modified = Modified();
  else
    *key_buffer_ = keys_[kSaveKey];
  SetModifiedFlag(false);
}

void TVORLEKDataSet::SetKey() { BeginKeyEdit(kLookupKey, true); }
void TVORLEKDataSet::EditKey() { BeginKeyEdit(kLookupKey, false); }
void TVORLEKDataSet::SetRangeStart() { BeginKeyEdit(kRangeStartKey, true); }
void TVORLEKDataSet::SetRangeEnd() { BeginKeyEdit(kRangeEndKey, true); }
void TVORLEKDataSet::EditRangeStart() { BeginKeyEdit(kRangeStartKey, false); }
void TVORLEKDataSet::EditRangeEnd() { BeginKeyEdit(kRangeEndKey, false); }

void TVORLEKDataSet::CheckKeyIndexKnown() const {
  // An answer table reads in natural order on both sides; a live result's
  // index comes with its execution from servers that report it.
  if (!cursor_->Offers(TCursorCapability::KnownIndex) && cursor_->CurrentIndexNumber() == kNoIndexSelected &&
      !IsAnswerTable(*cursor_))
    RaiseComponentError(kRemoteIndexUnknownText);
}

bool TVORLEKDataSet::GotoKeyBuffer(bool nearest) {
  CheckKeyIndexKnown();
  const TKeyBuffer& key = keys_[kLookupKey];
  const uint16_t count = key_field_count_ != 0 ? key_field_count_ : key.field_count;
  const bool found = cursor_->Find(key.record.data(), count, 0, nearest);
  InvalidateCursorPos();
  return found;
}

bool TVORLEKDataSet::GotoKey() {
  TOperationScope operation(*this);
  CheckBrowseMode();
  DoBeforeScroll();
  const bool found = GotoKeyBuffer(false);
  if (found) {
    Resync();
    DoAfterScroll();
  }
  return found;
}

void TVORLEKDataSet::GotoNearest() {
  TOperationScope operation(*this);
  CheckBrowseMode();
  DoBeforeScroll();
  GotoKeyBuffer(true);
  Resync();
  DoAfterScroll();
}

namespace {

// Assigns values to the key fields of the index in order.
void AssignKeyValues(TDataSet& data_set, TDataCursor& cursor, const std::vector<TVariant>& values) {
  const TCursorIndex& index = cursor.CurrentIndex();
  const size_t count = std::min<size_t>(values.size(), index.key_field_count);
  for (size_t i = 0; i < count; ++i) {
    TField* field = nullptr;
    for (size_t f = 0; f < data_set.FieldCount(); ++f)
      if (KeyFieldNumber(cursor, data_set.Fields(f)) == index.key_field_numbers[i]) field = &data_set.Fields(f);
    if (field == nullptr) continue;
    field->SetValue(values[i]);
  }
}

}  // namespace

bool TVORLEKDataSet::FindKey(const std::vector<TVariant>& values) {
  SetKey();
  AssignKeyValues(*this, *cursor_, values);
  return GotoKey();
}

void TVORLEKDataSet::FindNearest(const std::vector<TVariant>& values) {
  SetKey();
  AssignKeyValues(*this, *cursor_, values);
  GotoNearest();
}

void TVORLEKDataSet::ApplyRange() {
  TOperationScope operation(*this);
  CheckBrowseMode();
  CheckKeyIndexKnown();
  const TKeyBuffer& start = keys_[kRangeStartKey];
  const TKeyBuffer& end = keys_[kRangeEndKey];
  auto same = [](const TKeyBuffer& a, const TKeyBuffer& b) {
    return a.modified == b.modified && a.field_count == b.field_count && a.record == b.record;
  };
  if (range_active_ && same(start, keys_[kCurRangeStartKey]) && same(end, keys_[kCurRangeEndKey])) return;
  auto count_of = [this](const TKeyBuffer& key) {
    return key_field_count_ != 0 ? key_field_count_ : key.field_count;
  };
  cursor_->SetRange(start.modified ? start.record.data() : nullptr, count_of(start), 0,
                    end.modified ? end.record.data() : nullptr, count_of(end), 0);
  keys_[kCurRangeStartKey] = start;
  keys_[kCurRangeEndKey] = end;
  range_active_ = true;
  InvalidateCursorPos();
  First();
}

void TVORLEKDataSet::ClearRangeState() {
  if (range_active_ && cursor_ != nullptr) cursor_->ResetRange();
  range_active_ = false;
  for (TKeyIndex index : {kCurRangeStartKey, kCurRangeEndKey}) {
    keys_[index].modified = false;
    keys_[index].field_count = 0;
    std::fill(keys_[index].record.begin(), keys_[index].record.end(), 0);
  }
}

void TVORLEKDataSet::CancelRange() {
  TOperationScope operation(*this);
  CheckBrowseMode();
  if (!range_active_) return;
  ClearRangeState();
  InvalidateCursorPos();
  First();
}

void TVORLEKDataSet::SetRange(const std::vector<TVariant>& start_values, const std::vector<TVariant>& end_values) {
  SetRangeStart();
  AssignKeyValues(*this, *cursor_, start_values);
  SetRangeEnd();
  AssignKeyValues(*this, *cursor_, end_values);
  ApplyRange();
}

}  // namespace vorlek
