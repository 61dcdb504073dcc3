// Locate, lookup, find and filters of the dataset over a cursor.
#include <algorithm>
#include <cstring>

#include "engine/components/component_errors.h"
#include "engine/components/deferred_closes.h"
#include "engine/components/vorlek_data_set.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

// Splits on ';' and trims spaces only, not tabs; empty pieces are dropped, so " A ; ;B" gives "A"
// and "B".
std::vector<std::string> SplitFieldNames(std::string_view text) {
  std::vector<std::string> names;
  std::string current;
  for (char c : text) {
    if (c == ';') {
      names.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The text after the last ';' is kept too, even when empty; the erase below removes it.
  names.push_back(current);
  for (auto& name : names) {
    const size_t first = name.find_first_not_of(' ');
    const size_t last = name.find_last_not_of(' ');
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  }
  std::erase_if(names, [](const std::string& name) { return name.empty(); });
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Locate and lookup
// ---------------------------------------------------------------------------

std::vector<TField*> TVORLEKDataSet::LocateFields(std::string_view key_fields) const {
  const std::vector<std::string> names = SplitFieldNames(key_fields);
  // An empty or blank field list, or one with more than kMaxLocateFields names, raises before any
  // field is looked up.
  if (names.empty()) RaiseComponentError(SNoLocateFields);
  if (names.size() > kMaxLocateFields) RaiseComponentError(STooManyLocateFields);
  std::vector<TField*> fields;
  for (const std::string& name : names) fields.push_back(&FieldByName(name));
  return fields;
}

// Builds the search record in a separate work buffer, so the dataset's current record is
// untouched; the caller fires the scroll events and resyncs.
bool TVORLEKDataSet::LocateRecord(std::string_view key_fields, const std::vector<TVariant>& key_values,
                                  TLocateOptions options) {
  CheckBrowseMode();
  UpdateCursorPos();
  const std::vector<TField*> fields = LocateFields(key_fields);
  std::vector<uint8_t> record(RecordBufferSize(), 0);
  // The cursor clears the buffer first, so fields not in the list go into the search as cleared
  // values.
  cursor_->ClearRecordBuffer(record.data());
  std::vector<uint16_t> numbers;
  uint16_t partial_length = 0;
  // The values go into the work record in the filtering state, which is
  // given back on every path.
  RunInFilterState(record.data(), [&] {
    for (size_t i = 0; i < fields.size(); ++i) {
      TField& field = *fields[i];
      if (field.IsBlob()) RaiseComponentError(SBlobLocateField, field.DisplayName());
      if (field.IsCalculated()) RaiseComponentError(kFieldNotFoundText, field.FieldName());
      // Missing trailing values become Null, and extra values are ignored; with three fields and
      // two values, the third field is searched as Null.
      const TVariant value = i < key_values.size() ? key_values[i] : TVariant::Null();
      field.SetValue(value);
      numbers.push_back(static_cast<uint16_t>(field.FieldNo()));
    }
    TField& last = *fields.back();
    // A partial key only covers a string last field: searching "Sm" gives length 2. Every other
    // case leaves the length at 0.
    if (options.partial_key && IsStringDataType(last.DataType()))
      partial_length = static_cast<uint16_t>(std::min<size_t>(last.AsString().size(), UINT16_MAX));
  });
  // The numbers are the dataset field numbers, in the order the names were given.
  const bool found = cursor_->Locate(numbers, record.data(), options.case_insensitive, partial_length);
  InvalidateCursorPos();
  return found;
}

// On a miss only Found is cleared; the dataset is not resynced and no after-scroll event fires.
bool TVORLEKDataSet::Locate(std::string_view key_fields, const std::vector<TVariant>& key_values,
                            TLocateOptions options) {
  TOperationScope operation(*this);
  CheckBrowseMode();
  DoBeforeScroll();
  const bool found = LocateRecord(key_fields, key_values, options);
  SetFound(found);
  if (found) {
    Resync();
    DoAfterScroll();
  }
  return found;
}

// Lookup uses default options and returns an empty vector when nothing matches or the record can't
// be read. It fires no scroll events and never resyncs.
std::vector<TVariant> TVORLEKDataSet::Lookup(std::string_view key_fields, const std::vector<TVariant>& key_values,
                                             std::string_view result_fields) {
  TOperationScope operation(*this);
  std::vector<TVariant> values;
  if (!LocateRecord(key_fields, key_values, TLocateOptions{})) return values;
  std::vector<uint8_t> record(RecordBufferSize(), 0);
  if (cursor_->GetCurrentRecord(record.data(), false) != kReadOK) return values;
  // The located record's calculated fields and results, read in the
  // calculating state.
  CalculateFields(record.data());
  RunInCalcState(record.data(), [&] {
    for (const std::string& name : SplitFieldNames(result_fields)) values.push_back(FieldByName(name).Value());
  });
  return values;
}

// ---------------------------------------------------------------------------
// Find
// ---------------------------------------------------------------------------

bool TVORLEKDataSet::FindRecord(bool restart, bool forward) {
  // With restart the search begins at the start or end; otherwise it steps from the current cursor
  // position.
  TOperationScope operation(*this);
  CheckBrowseMode();
  DoBeforeScroll();
  UpdateCursorPos();
  // Without Filtered the filters act for this search only; they are switched
  // off again on every path.
  const bool temporary = !Filtered();
  // Release ignores deactivation errors, so the destructor never throws, and it clears the list so
  // a second call does nothing.
  struct TFilterScope {
    TDataCursor& cursor;
    std::vector<TFilter*> filters;
    void Release() {
      for (TFilter* filter : filters) {
        try {
          cursor.DeactivateFilter(filter);
        } catch (...) {
        }
      }
      filters.clear();
    }
    ~TFilterScope() { Release(); }
  } scope{*cursor_, {}};
  // When Filtered is already on, the filters are already active and nothing is added to the scope.
  if (temporary) {
    for (TFilter* filter : {expression_filter_, callback_filter_}) {
      if (filter == nullptr) continue;
      cursor_->ActivateFilter(filter);
      scope.filters.push_back(filter);
    }
  }
  std::vector<uint8_t> record(RecordBufferSize(), 0);
  TReadStatus status = kReadEOF;
  if (forward) {
    if (restart) cursor_->SetToBegin();
    status = cursor_->GetNextRecord(record.data());
  } else {
    if (restart) cursor_->SetToEnd();
    status = cursor_->GetPriorRecord(record.data());
  }
  InvalidateCursorPos();
  const bool found = status == kReadOK;
  if (found) {
    // The record found, seen without the temporary filters.
    std::vector<uint8_t> bookmark(BookmarkSize(), 0);
    // The bookmark is read while the filters still apply; the filters are released, and the cursor
    // then returns to that record with no filters in force.
    cursor_->GetBookmark(bookmark.data());
    scope.Release();
    cursor_->SetToBookmark(bookmark.data(), true, false);
    Resync();
  }
  SetFound(found);
  if (found) DoAfterScroll();
  return found;
}

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

bool TVORLEKDataSet::FilterCallback(void* data, uint16_t record_size, const uint8_t* record,
                                    uint32_t record_number) {
  (void)record_size;
  (void)record_number;
  // The data pointer is the dataset that ApplyFilters registered as callback_data.
  auto* self = static_cast<TVORLEKDataSet*>(data);
  bool accept = true;
  // With no handler, every record is accepted.
  if (!self->OnFilterRecord()) return accept;
  // The cursor is in the middle of its scan: what the handler closes waits
  // until the scan is given up, which the error below does.
  const uint32_t mark = self->CloseRequests();
  {
    TEngineHandlerScope in_engine;
    // The handler reads fields from the cursor's record through the filtering state; accept starts
    // at true, so a handler that leaves it alone keeps the record.
    self->RunInFilterState(const_cast<uint8_t*>(record), [&] { self->OnFilterRecord()(*self, accept); });
  }
  // The raised error breaks off the cursor's scan, and only then do the deferred closes run.
  if (ClosesDeferred()) RaiseComponentError(kDataSetClosedText);
  self->CheckNotClosedSince(mark);
  return accept;
}

void TVORLEKDataSet::DropFilters() {
  for (TFilter** filter : {&expression_filter_, &callback_filter_}) {
    if (*filter == nullptr) continue;
    // The member is cleared before DropFilter, so an exception there leaves no pointer to the
    // dropped filter.
    TFilter* dropping = *filter;
    *filter = nullptr;
    cursor_->DropFilter(dropping);
  }
}

// Always rebuilds both filters from the current Filter text and OnFilterRecord. They are active
// only while Filtered is on; otherwise they stay registered but inactive for FindRecord to switch
// on.
void TVORLEKDataSet::ApplyFilters(bool move_first) {
  DropFilters();
  if (!Filter().empty()) {
    TDataCursor::TFilterSource source;
    source.text = Filter();
    source.case_insensitive = FilterOptions().case_insensitive;
    source.no_partial_compare = FilterOptions().no_partial_compare;
    expression_filter_ = cursor_->AddFilter(source);
  }
  if (OnFilterRecord()) {
    TDataCursor::TFilterSource source;
    source.callback = &TVORLEKDataSet::FilterCallback;
    source.callback_data = this;
    callback_filter_ = cursor_->AddFilter(source);
  }
  for (TFilter* filter : {expression_filter_, callback_filter_}) {
    if (filter == nullptr) continue;
    if (Filtered())
      cursor_->ActivateFilter(filter);
    else
      cursor_->DeactivateFilter(filter);
  }
  if (move_first) cursor_->SetToBegin();
}

// The filters are rebuilt with the cursor at its start, and then First refreshes the dataset's
// records.
void TVORLEKDataSet::FilterChanged() {
  TOperationScope operation(*this);
  CheckBrowseMode();
  ApplyFilters(true);
  First();
}

}  // namespace vorlek
