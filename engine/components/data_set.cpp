/*
 * Carries out the dataset's open, close, navigation, editing and filter operations over the ring
 * of record buffers, and leaves the records themselves to the source's protected virtual
 * operations. Each public operation holds a TOperationScope, so a close asked for by a handler is
 * queued. Around handlers, close_requests_ is compared through CheckNotClosedSince. FetchNext and
 * FetchPrior read through temp_buffer_ and keep current_ on the buffer the source stands on. Edits
 * pass CheckBrowseMode, then the Internal* call under CheckOperation, and then Resync refills the
 * ring.
 */
#include "engine/components/data_set.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/components/component_errors.h"
#include "engine/components/deferred_closes.h"

namespace vorlek {

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
  CheckNotDeletedInOwnHandler();
  // Each detail lets go of its master.
  const std::vector<TDetailLink> links = std::move(detail_links_);
  // The list was moved out first, so a gone callback that calls RemoveDetailLink finds it empty
  // and leaves this loop alone.
  for (const TDetailLink& link : links)
    if (link.gone) link.gone();
}

void TDataSet::CheckNotDeletedInOwnHandler() const noexcept {
  if (busy_ == 0) return;
  // The view carries no terminating null, so %.*s prints exactly its size.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kDataSetDeletedInHandlerText.size()),
               kDataSetDeletedInHandlerText.data());
  std::abort();
}

void TDataSet::AddDetailLink(const void* detail, std::function<void()> moved, std::function<void()> gone) {
  // Removing first keeps one link per detail key: linking the same detail again replaces its
  // callbacks.
  RemoveDetailLink(detail);
  detail_links_.push_back({detail, std::move(moved), std::move(gone)});
}

void TDataSet::RemoveDetailLink(const void* detail) {
  std::erase_if(detail_links_, [detail](const TDetailLink& link) { return link.detail == detail; });
}

void TDataSet::NotifyDetails() {
  // A detail may unlink itself while it reacts.
  const std::vector<TDetailLink> links = detail_links_;
  for (const TDetailLink& link : links)
    if (link.moved) link.moved();
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

void TDataSet::SetActive(bool active) {
  if (!active) {
    // Counted before any early return, so a request ignored during a close, or queued for later,
    // still ends an operation that watches its mark.
    ++close_requests_;
    if (closing_) return;
    // Inside an operation the close is queued to run later as SetActive(false) again; if
    // DeferWhileInEngine declines, the close goes ahead now.
    if (busy_ > 0 && DeferWhileInEngine(this, [this] { SetActive(false); })) return;
  }
  if (active == Active()) return;
  TOperationScope operation(*this);
  if (active)
    OpenDataSet();
  else
    CloseDataSet();
}

void TDataSet::OpenDataSet() {
  // A handler that asks for a close while the dataset opens (BeforeOpen,
  // OnCalcFields or a scroll event of the first read) ends the open.
  const uint32_t mark = close_requests_;
  // A close asked for in BeforeOpen raises inside RunHandler, before the source is touched.
  CallHandler(BeforeOpen);
  // TStateScope compares this count to tell that the dataset was reopened under it.
  ++opens_;
  try {
    InternalOpen();
    // A close asked for during InternalOpen ends the open before buffers are sized.
    CheckNotClosedSince(mark);
    AllocateBuffers();
    // Browse is set before First, whose CheckBrowseMode raises on an inactive dataset.
    state_ = TDataSetState::Browse;
    bof_ = true;
    First();
    CheckNotClosedSince(mark);
  } catch (...) {
    // The source is closed only if it got open; data fields go, calculated ones stay for the next
    // open.
    if (IsCursorOpen()) InternalClose();
    state_ = TDataSetState::Inactive;
    FreeFields();
    throw;
  }
  CallLastHandler(AfterOpen);
}

void TDataSet::CloseDataSet() {
  // From here to the end of the close, a further close (BeforeClose's, or
  // BeforeCancel's of the edit cancelled below) finds the close under way.
  closing_ = true;
  try {
    // A throwing BeforeClose refuses the close; closing_ is reset so a later close can run.
    CallLastHandler(BeforeClose);
  } catch (...) {
    closing_ = false;
    throw;
  }
  // A pending edit or key entry is cancelled; its failure is swallowed so the close goes on.
  if (IsEditState() || state_ == TDataSetState::SetKey) {
    try {
      Cancel();
    } catch (...) {
    }
  }
  // Set before InternalClose: if the source's close throws, the dataset still reports itself
  // inactive.
  state_ = TDataSetState::Inactive;
  try {
    InternalClose();
  } catch (...) {
    closing_ = false;
    throw;
  }
  closing_ = false;
  // ClearBuffers only resets the counts; clearing buffers_ frees the memory, and FreeFields keeps
  // the calculated fields.
  ClearBuffers();
  buffers_.clear();
  FreeFields();
  CallLastHandler(AfterClose);
}

void TDataSet::CheckActive() const {
  if (!Active()) RaiseComponentError(kDataSetClosedText);
}

void TDataSet::CheckNotClosedSince(uint32_t mark) const {
  // Any request since the mark fails: mark 4, one Close in a handler makes 5, and the operation
  // raises.
  if (close_requests_ != mark) RaiseComponentError(kDataSetClosedText);
}


void TDataSet::AllocateBuffers() {
  const uint32_t size = RecordBufferSize();
  // Every buffer is RecordBufferSize bytes and zeroed; the ring starts empty, with the source tied
  // to no buffer.
  buffers_.assign(buffer_count_, std::vector<uint8_t>(size, 0));
  temp_buffer_.assign(size, 0);
  calc_work_buffer_.assign(size, 0);
  record_count_ = 0;
  active_ = 0;
  current_ = -1;
}

void TDataSet::SetBufferCount(uint32_t count) {
  count = std::max<uint32_t>(count, 1);
  if (count == buffer_count_) return;
  buffer_count_ = count;
  // While open, a pending edit is resolved, the ring is reallocated at the new size and refilled
  // around the source's record.
  if (Active()) {
    TOperationScope operation(*this);
    CheckBrowseMode();
    AllocateBuffers();
    Resync();
  }
}

void TDataSet::ClearBuffers() {
  record_count_ = 0;
  active_ = 0;
  current_ = -1;
}

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

TField* TDataSet::FindField(std::string_view name) const {
  for (const auto& field : fields_)
    if (SameName(field->FieldName(), name)) return field.get();
  return nullptr;
}

TField& TDataSet::FieldByName(std::string_view name) const {
  TField* field = FindField(name);
  if (field == nullptr) RaiseComponentError(kFieldNotFoundText, name);
  return *field;
}

void TDataSet::CheckInactive() const {
  if (Active()) RaiseComponentError(kDataSetOpenText);
}

TField& TDataSet::AddCalculatedField(std::string_view name, TDataFieldType type, uint16_t size) {
  CheckInactive();
  const uint16_t data_size = FieldDataSizeOf(type, size);
  auto field = std::make_unique<TField>(*this, name, type, size, data_size, 0, TFieldKind::Calculated);
  // Calculated fields sit one after another, each with one byte ahead of its data: sizes 4 then 8
  // give offsets 0 and 5.
  field->SetCalcOffset(calc_fields_size_);
  calc_fields_size_ += 1u + data_size;
  program_fields_ = true;
  fields_.push_back(std::move(field));
  return *fields_.back();
}

void TDataSet::CreateFields() {
  // Any data field already present, from an earlier call during this open, means the fields are
  // made; FreeFields removes them at close.
  bool has_data_fields = false;
  for (const auto& field : fields_)
    if (!field->IsCalculated()) has_data_fields = true;
  if (has_data_fields) return;
  std::vector<std::unique_ptr<TField>> made;
  for (const auto& def : field_defs_) {
    auto field = std::make_unique<TField>(*this, def.name, def.data_type, def.size, DataSizeOfFieldDef(def),
                                          def.field_number, TFieldKind::Data);
    // An auto-increment field is filled by the engine: never required.
    field->SetRequired(def.required && def.data_type != TDataFieldType::AutoInc);
    made.push_back(std::move(field));
  }
  // Data fields first, in definition order; the program's calculated fields
  // after them.
  for (auto& field : fields_) made.push_back(std::move(field));
  fields_ = std::move(made);
}

void TDataSet::FreeFields() {
  // Only data fields go; the program's calculated fields last from one open to the next.
  std::erase_if(fields_, [](const std::unique_ptr<TField>& field) { return !field->IsCalculated(); });
}

void TDataSet::DataEventFieldChange(TField& field) {
  // In the temporary states a write neither marks the record modified nor runs handlers.
  if (state_ == TDataSetState::CalcFields || state_ == TDataSetState::FilterRecord ||
      state_ == TDataSetState::NewValue || state_ == TDataSetState::InternalCalc)
    return;
  // Only an editing state or key entry marks the record and field modified; handlers run in browse
  // too.
  if (IsEditState() || state_ == TDataSetState::SetKey) {
    modified_ = true;
    field.SetModified(true);
  }
  // Either handler may close the dataset, and with it free the field.
  if (field.OnChange) RunHandler([&] { field.OnChange(field); });
  if (OnFieldChange) RunHandler([&] { OnFieldChange(field); });
  // A data field changed: calculated fields follow.
  if (IsEditState() && !field.IsCalculated() && auto_calc_fields_ && calc_fields_size_ > 0)
    CalculateFields(ActiveBuffer());
}

TVariant TDataSet::OldValueOf(const TField& field) {
  // The base StateBuffer has no buffer for OldValue; what the field reads comes from the source's
  // override.
  TStateScope scope(*this, TDataSetState::OldValue);
  return field.Value();
}

uint8_t* TDataSet::StateBuffer() {
  switch (state_) {
    case TDataSetState::Browse:
    case TDataSetState::BlockRead:
      // An empty ring gives no buffer, so fields read nothing.
      return record_count_ == 0 ? nullptr : buffers_[active_].data();
    case TDataSetState::Edit:
    case TDataSetState::Insert:
    case TDataSetState::NewValue:
      return buffers_[active_].data();
    case TDataSetState::CalcFields:
    case TDataSetState::InternalCalc:
      return calc_buffer_;
    case TDataSetState::FilterRecord:
      return filter_buffer_;
    default:
      return nullptr;
  }
}

void TDataSet::CalculateFields(uint8_t* buffer) {
  if (calc_fields_size_ == 0 || buffer == nullptr) return;
  uint8_t* saved_buffer = calc_buffer_;
  const uint32_t mark = close_requests_;
  {
    TStateScope scope(*this, TDataSetState::CalcFields);
    calc_buffer_ = buffer;
    try {
      // The area is cleared first, so values from the record the buffer held before do not survive
      // a handler that sets only some fields.
      ClearCalcFields(buffer);
      CallHandler(OnCalcFields);
    } catch (...) {
      calc_buffer_ = saved_buffer;
      throw;
    }
    calc_buffer_ = saved_buffer;
  }
  // The read or the change that asked for the calculation stops over a
  // dataset the handler closed.
  CheckNotClosedSince(mark);
}

void TDataSet::RunInCalcState(uint8_t* buffer, const std::function<void()>& body) {
  // Like CalculateFields, but without clearing the area or checking close_requests_ afterwards.
  uint8_t* saved_buffer = calc_buffer_;
  TStateScope scope(*this, TDataSetState::CalcFields);
  calc_buffer_ = buffer;
  try {
    body();
  } catch (...) {
    calc_buffer_ = saved_buffer;
    throw;
  }
  calc_buffer_ = saved_buffer;
}

void TDataSet::RunInFilterState(uint8_t* buffer, const std::function<void()>& body) {
  uint8_t* saved_buffer = filter_buffer_;
  TStateScope scope(*this, TDataSetState::FilterRecord);
  filter_buffer_ = buffer;
  try {
    body();
  } catch (...) {
    filter_buffer_ = saved_buffer;
    throw;
  }
  filter_buffer_ = saved_buffer;
}

// ---------------------------------------------------------------------------
// Navigation
// ---------------------------------------------------------------------------

bool TDataSet::FetchNext() {
  // The source moves to the last filled buffer so the read continues after the ring's end: count
  // 3, current_ 0 sets it on buffers_[2].
  if (record_count_ > 0 && current_ != static_cast<int32_t>(record_count_) - 1) {
    InternalSetToRecord(buffers_[record_count_ - 1].data());
    current_ = static_cast<int32_t>(record_count_) - 1;
  }
  // Read into temp_buffer_ so a failed read leaves the ring untouched.
  const TGetResult result = GetRecord(temp_buffer_.data(), TGetMode::Next, true);
  if (result != TGetResult::Ok) {
    // After a failed read the source's position is tied to no buffer.
    current_ = -1;
    return false;
  }
  if (record_count_ < buffer_count_) {
    std::swap(buffers_[record_count_], temp_buffer_);
    ++record_count_;
  } else {
    // The ring is full: the oldest buffer makes room.
    std::rotate(buffers_.begin(), buffers_.begin() + 1, buffers_.end());
    std::swap(buffers_[buffer_count_ - 1], temp_buffer_);
    // The active record moved down one slot; active_ follows it.
    if (active_ > 0) --active_;
  }
  current_ = static_cast<int32_t>(record_count_) - 1;
  return true;
}

bool TDataSet::FetchPrior() {
  if (record_count_ > 0 && current_ != 0) {
    InternalSetToRecord(buffers_[0].data());
    current_ = 0;
  }
  const TGetResult result = GetRecord(temp_buffer_.data(), TGetMode::Prior, true);
  if (result != TGetResult::Ok) {
    current_ = -1;
    return false;
  }
  if (record_count_ < buffer_count_) {
    ++record_count_;
  }
  // The newest buffer at the end makes room when the ring is full.
  std::rotate(buffers_.begin(), buffers_.begin() + (record_count_ - 1), buffers_.begin() + record_count_);
  // With 2 of 3 filled, the empty third buffer rotates to the front; with 3 of 3, the newest
  // record rotates there and is swapped out, dropped.
  std::swap(buffers_[0], temp_buffer_);
  // Records shifted up one slot and active_ follows, unless its record, on the last slot, was just
  // dropped.
  if (record_count_ > 1 && active_ + 1 < record_count_) ++active_;
  current_ = 0;
  return true;
}

void TDataSet::FillForward() {
  // Block read: the ring's remaining buffers are filled in one go; the
  // source may read ahead for them.
  if (buffer_count_ > 1) {
    TStateScope scope(*this, TDataSetState::BlockRead);
    while (record_count_ < buffer_count_ && FetchNext()) {
    }
  }
}

void TDataSet::First() {
  TOperationScope operation(*this);
  CheckBrowseMode();
  DoBeforeScroll();
  // The ring is emptied, then filled from the first record forward.
  ClearBuffers();
  InternalFirst();
  if (FetchNext()) FillForward();
  active_ = 0;
  bof_ = true;
  eof_ = record_count_ == 0;
  DoAfterScroll();
}

void TDataSet::Last() {
  TOperationScope operation(*this);
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  InternalLast();
  // Reads backward from the end until the ring is full or the start is reached; the last record
  // ends in the last filled buffer.
  while (record_count_ < buffer_count_ && FetchPrior()) {
  }
  active_ = record_count_ == 0 ? 0 : record_count_ - 1;
  eof_ = true;
  bof_ = record_count_ == 0;
  DoAfterScroll();
}

int32_t TDataSet::MoveBy(int32_t distance) {
  TOperationScope operation(*this);
  CheckBrowseMode();
  int32_t moved = 0;
  // At a boundary in the asked direction nothing moves and no scroll events run.
  if (distance == 0 || (distance > 0 && eof_) || (distance < 0 && bof_)) return 0;
  DoBeforeScroll();
  bof_ = false;
  eof_ = false;
  while (distance > 0) {
    if (active_ + 1 < record_count_) {
      ++active_;
    } else if (FetchNext()) {
      active_ = record_count_ - 1;
    } else {
      // Example: 3 buffers filled, active_ 1, MoveBy(5) with two records past the ring: active_ 2,
      // two reads, the third fails, returns 3.
      eof_ = true;
      break;
    }
    --distance;
    ++moved;
  }
  while (distance < 0) {
    if (active_ > 0) {
      --active_;
    } else if (FetchPrior()) {
      active_ = 0;
    } else {
      bof_ = true;
      break;
    }
    ++distance;
    --moved;
  }
  DoAfterScroll();
  return moved;
}

void TDataSet::Resync() {
  ClearBuffers();
  // The source's current record goes into the first buffer without a check, then the ring fills
  // forward.
  if (GetRecord(buffers_[0].data(), TGetMode::Current, false) == TGetResult::Ok) {
    record_count_ = 1;
    current_ = 0;
    FillForward();
    active_ = 0;
    bof_ = false;
    eof_ = false;
    return;
  }
  // The current record is gone: its neighbour, forward first.
  if (FetchNext() || FetchPrior()) {
    active_ = 0;
    bof_ = false;
    eof_ = false;
    return;
  }
  bof_ = true;
  eof_ = true;
}

void TDataSet::UpdateCursorPos() {
  if (record_count_ > 0 && current_ != static_cast<int32_t>(active_)) {
    InternalSetToRecord(buffers_[active_].data());
    current_ = static_cast<int32_t>(active_);
  }
}

void TDataSet::Refresh() {
  TOperationScope operation(*this);
  CheckBrowseMode();
  // The source is placed on the active record first, so the re-read after InternalRefresh starts
  // from it.
  UpdateCursorPos();
  InternalRefresh();
  Resync();
}

TBookmark TDataSet::GetBookmark() {
  if (!Active() || record_count_ == 0) return {};
  return GetBookmarkData(buffers_[active_].data());
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  TOperationScope operation(*this);
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark);
  Resync();
  DoAfterScroll();
}

// ---------------------------------------------------------------------------
// Editing
// ---------------------------------------------------------------------------

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // The post or cancel runs handlers; the caller goes on only over an open
  // dataset.
  const uint32_t mark = close_requests_;
  // An edit with changes is posted, one without is cancelled; key entry is posted.
  if (IsEditState()) {
    if (modified_)
      Post();
    else
      Cancel();
  } else if (state_ == TDataSetState::SetKey) {
    Post();
  }
  CheckNotClosedSince(mark);
}

void TDataSet::CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& error_event) {
  // Any action besides Fail or Abort runs the operation again.
  for (;;) {
    try {
      operation();
      return;
    } catch (const EDatabaseError& error) {
      TDataAction action = TDataAction::Fail;
      if (error_event) RunHandler([&] { error_event(*this, error, action); });
      if (action == TDataAction::Fail) throw;
      if (action == TDataAction::Abort) throw EAbort();
    }
  }
}

void TDataSet::Edit() {
  if (IsEditState()) return;
  // A dataset with no record turns Edit into Insert.
  if (record_count_ == 0) {
    Insert();
    return;
  }
  TOperationScope operation(*this);
  CheckBrowseMode();
  if (!GetCanModify()) RaiseComponentError(kDataSetReadOnlyText);
  CallHandler(BeforeEdit);
  CheckOperation(
      [this] {
        UpdateCursorPos();
        InternalEdit();
      },
      OnEditError);
  // Flags are cleared and the state set only after InternalEdit succeeded; a failure leaves the
  // dataset browsing.
  for (const auto& field : fields_) field->SetModified(false);
  state_ = TDataSetState::Edit;
  modified_ = false;
  CallLastHandler(AfterEdit);
}

void TDataSet::Insert() {
  TOperationScope operation(*this);
  CheckBrowseMode();
  if (!GetCanModify()) RaiseComponentError(kDataSetReadOnlyText);
  CallHandler(BeforeInsert);
  DoBeforeScroll();
  UpdateCursorPos();
  // The new record takes a buffer at the active position; when the ring is
  // full the last one gives way.
  if (record_count_ == 0) {
    record_count_ = 1;
    active_ = 0;
  } else {
    if (record_count_ < buffer_count_) ++record_count_;
    // Buffers from active_ on shift up one and the freed last buffer comes to active_: count 3 of
    // 4, active_ 1 moves records 1 and 2 to slots 2 and 3.
    std::rotate(buffers_.begin() + active_, buffers_.begin() + (record_count_ - 1),
                buffers_.begin() + record_count_);
  }
  current_ = -1;
  uint8_t* buffer = buffers_[active_].data();
  InternalInitRecord(buffer);
  SetBookmarkFlag(buffer, TBookmarkFlag::Inserted);
  state_ = TDataSetState::Insert;
  NewRecordStarted(buffer);
  for (const auto& field : fields_) field->SetModified(false);
  modified_ = false;
  bof_ = false;
  eof_ = false;
  if (OnNewRecord) {
    try {
      // Insert is restored after the handler unless it closed the dataset.
      TStateScope scope(*this, TDataSetState::Insert);
      CallHandler(OnNewRecord);
    } catch (...) {
      CancelAfterFailedNewRecord();
      throw;
    }
  }
  CallHandler(AfterInsert);
  DoAfterScroll();
}

void TDataSet::Append() {
  TOperationScope operation(*this);
  CheckBrowseMode();
  if (!GetCanModify()) RaiseComponentError(kDataSetReadOnlyText);
  CallHandler(BeforeInsert);
  DoBeforeScroll();
  // The copy of the current record (CopyOnAppend) is taken before the
  // source moves to the end.
  UpdateCursorPos();
  InternalInitRecord(temp_buffer_.data());
  SetBookmarkFlag(temp_buffer_.data(), TBookmarkFlag::Eof);
  state_ = TDataSetState::Insert;
  try {
    NewRecordStarted(temp_buffer_.data());
  } catch (...) {
    state_ = TDataSetState::Browse;
    throw;
  }
  // Then the ring is emptied, the source moved to the end, and the new record becomes the only
  // buffer.
  ClearBuffers();
  InternalLast();
  std::swap(buffers_[0], temp_buffer_);
  record_count_ = 1;
  active_ = 0;
  current_ = -1;
  for (const auto& field : fields_) field->SetModified(false);
  modified_ = false;
  bof_ = false;
  eof_ = false;
  if (OnNewRecord) {
    try {
      CallHandler(OnNewRecord);
    } catch (...) {
      CancelAfterFailedNewRecord();
      throw;
    }
  }
  CallHandler(AfterInsert);
  DoAfterScroll();
}

void TDataSet::CancelAfterFailedNewRecord() {
  // A record whose defaults could not be set is not begun: the dataset goes
  // back to browsing; the handler's error is the one reported.
  try {
    // Cancel's own error is dropped and browsing forced, so the caller rethrows the handler's
    // error.
    Cancel();
  } catch (...) {
    state_ = TDataSetState::Browse;
  }
}

void TDataSet::Post() {
  TOperationScope operation(*this);
  CheckActive();
  // Key entry ends through the source without Post's handlers.
  if (state_ == TDataSetState::SetKey) {
    FinishKeyEdit(true);
    state_ = TDataSetState::Browse;
    return;
  }
  if (!IsEditState()) return;
  // Required fields are the engine's check (9732), made when it stores the
  // record.
  CallHandler(BeforePost);
  CheckOperation([this] { InternalPost(); }, OnPostError);
  // The ring is re-read around wherever InternalPost left the source.
  state_ = TDataSetState::Browse;
  modified_ = false;
  Resync();
  CallLastHandler(AfterPost);
}

void TDataSet::Cancel() {
  TOperationScope operation(*this);
  if (state_ == TDataSetState::SetKey) {
    FinishKeyEdit(false);
    state_ = TDataSetState::Browse;
    return;
  }
  if (!IsEditState()) return;
  CallHandler(BeforeCancel);
  InternalCancel();
  state_ = TDataSetState::Browse;
  modified_ = false;
  Resync();
  CallLastHandler(AfterCancel);
}

void TDataSet::Delete() {
  TOperationScope operation(*this);
  CheckActive();
  if (state_ == TDataSetState::Insert) {
    Cancel();
    return;
  }
  if (record_count_ == 0) RaiseComponentError(kDataSetEmptyText);
  // A pending edit is posted or cancelled before the delete.
  CheckBrowseMode();
  if (!GetCanModify()) RaiseComponentError(kDataSetReadOnlyText);
  CallHandler(BeforeDelete);
  DoBeforeScroll();
  CheckOperation(
      [this] {
        UpdateCursorPos();
        InternalDelete();
      },
      OnDeleteError);
  // Resync reads the source's record after the delete, or a neighbour when there is none.
  Resync();
  CallLastHandler(AfterDelete);
  DoAfterScroll();
}

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

void TDataSet::SetFilter(std::string_view text) {
  // Re-applied on every call while open, even for the same text; SetFiltered re-applies only on a
  // change.
  filter_text_ = std::string(text);
  if (Active()) FilterChanged();
}

void TDataSet::SetFiltered(bool filtered) {
  if (filtered == filtered_) return;
  filtered_ = filtered;
  if (Active()) FilterChanged();
}

void TDataSet::SetFilterOptions(TFilterOptions options) {
  filter_options_ = options;
  if (Active()) FilterChanged();
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent event) {
  on_filter_record_ = std::move(event);
  if (Active()) FilterChanged();
}

}  // namespace vorlek
