#include "engine/components/vorlek_data_set.h"

#include <algorithm>
#include <cstring>

#include "engine/components/component_errors.h"
#include "engine/components/deferred_closes.h"
#include "engine/components/engine_component.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"

namespace vorlek {

TVORLEKDataSet::TVORLEKDataSet(TComponent* owner) : TVORLEKBaseDataSet(owner) {}

TVORLEKDataSet::~TVORLEKDataSet() {
  CheckNotDeletedInOwnHandler();
  TCloseAtOnceScope at_once;
  try {
    Close();
  } catch (...) {
  }
}

void TVORLEKDataSet::SetReadAhead(uint16_t count) {
  if (count == 0) return;
  read_ahead_ = count;
  if (cursor_ != nullptr) cursor_->SetReadAhead(count);
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

void TVORLEKDataSet::InternalOpen() {
  handle_ = CreateHandle();
  if (handle_.cursor == nullptr) RaiseComponentError(SHandleError);
  cursor_ = handle_.cursor;
  table_descs_ = false;
  try {
    // A remote cursor the dataset opened itself leaves its index unnamed,
    // while its twin on the server reads in the primary index as a local
    // open does: the key calls build that index's keys, so this side names
    // it too.
    if (!handle_.kept && !cursor_->Offers(TCursorCapability::KnownIndex) &&
        cursor_->CurrentIndexNumber() == kNoIndexSelected &&
        cursor_->GetIndexDesc(kPrimaryIndexSlot).key_field_count != 0)
      cursor_->SetIndexName("");
    BuildFieldDefs();
    CreateFields();
    for (size_t i = 0; i < FieldCount(); ++i) {
      TField& field = Fields(i);
      if (field.IsCalculated()) continue;
      const TFieldDesc& desc = EngineFieldDesc(static_cast<uint16_t>(field.FieldNo()));
      if (auto_display_labels_ && !desc.description.empty()) field.SetDisplayLabel(desc.description);
      field.SetOrigin(desc.origin);
      if (desc.computed) field.SetReadOnly(true);
    }
    SetLayout(cursor_->GetRecordSize(), cursor_->GetBookmarkSize());
    old_values_.assign(RecordBufferSize(), 0);
    for (TKeyBuffer& key : keys_) key = TKeyBuffer{false, 0, std::vector<uint8_t>(RecordBufferSize(), 0)};
    key_buffer_ = nullptr;
    cursor_->SetReadAhead(read_ahead_);
    if (Filtered()) ApplyFilters(false);
    cursor_->SetToBegin();
  } catch (...) {
    InternalClose();
    throw;
  }
}

void TVORLEKDataSet::InternalClose() {
  if (cursor_ == nullptr) return;
  DetachBlobStreams();
  try {
    ClearRangeState();
    DropFilters();
  } catch (...) {
  }
  old_values_.clear();
  for (TKeyBuffer& key : keys_) key = TKeyBuffer{};
  key_buffer_ = nullptr;
  TDataCursor* cursor = cursor_;
  cursor_ = nullptr;
  if (!handle_.kept) {
    try {
      cursor->CloseCursor();
    } catch (...) {
    }
    delete cursor;
  }
  handle_ = TCursorHandle{};
}

bool TVORLEKDataSet::GetCanModify() { return cursor_ != nullptr && !cursor_->ReadOnly(); }

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

TGetResult TVORLEKDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool check) {
  if (cursor_ == nullptr) return TGetResult::Error;
  // While the ring is filled in one go the cursor reads ahead for all of it;
  // its own count comes back on every path, unless OnCalcFields closed the
  // dataset and the cursor is gone.
  struct TReadAheadScope {
    TVORLEKDataSet& data_set;
    TDataCursor* cursor;
    uint16_t saved;
    ~TReadAheadScope() {
      if (data_set.cursor_ == cursor) cursor->SetReadAhead(saved);
    }
  } read_ahead{*this, cursor_, cursor_->ReadAhead()};
  if (State() == TDataSetState::BlockRead)
    cursor_->SetReadAhead(static_cast<uint16_t>(std::max<uint32_t>(cursor_->ReadAhead(), BlockReadSize())));

  TReadStatus status = kReadOK;
  switch (mode) {
    case TGetMode::Current:
      status = cursor_->GetCurrentRecord(buffer, false);
      break;
    case TGetMode::Next:
      status = cursor_->GetNextRecord(buffer);
      break;
    case TGetMode::Prior:
      status = cursor_->GetPriorRecord(buffer);
      break;
  }
  const TGetResult result = ReadStatusToGetResult(status, false);
  if (status == kReadOK || status == kReadBOF || status == kReadEOF || status == kReadNoCurrentRecord)
    SetRecordInfoNumber(buffer, cursor_->GetRecordNumber());
  if (result == TGetResult::Ok) {
    SetBookmarkFlag(buffer, TBookmarkFlag::Current);
    ClearCalcFields(buffer);
    if (AutoCalcFields() && HasCalculatedFields()) CalculateFields(buffer);
    cursor_->GetBookmark(buffer + BookmarkOffset());
  }
  return ReadStatusToGetResult(status, check);
}

TGetResult ReadStatusToGetResult(uint16_t status, bool check) {
  switch (status) {
    case kReadOK:
      return TGetResult::Ok;
    case kReadBOF:
      return TGetResult::Bof;
    case kReadEOF:
      return TGetResult::Eof;
    default:
      // The error carries no context: the fetch names no table.
      if (check) Engine().RaiseError(status);
      return TGetResult::Error;
  }
}

void TVORLEKDataSet::InternalFirst() { cursor_->SetToBegin(); }

void TVORLEKDataSet::InternalLast() { cursor_->SetToEnd(); }

void TVORLEKDataSet::InternalSetToRecord(const uint8_t* buffer) {
  if (GetBookmarkFlag(buffer) == TBookmarkFlag::Inserted) return;
  cursor_->SetToBookmark(buffer + BookmarkOffset(), true, false);
}

void TVORLEKDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  if (bookmark.size() != BookmarkSize()) return;
  cursor_->SetToBookmark(bookmark.data(), false, false);
}

void TVORLEKDataSet::InternalRefresh() { cursor_->Refresh(); }

uint32_t TVORLEKDataSet::RecordCount() {
  TOperationScope operation(*this);
  CheckActive();
  if (cursor_ == nullptr) return 0;
  TVORLEKEngine* engine = TVORLEKEngine::Instance();
  if (engine == nullptr || engine->FilterRecordCounts()) return cursor_->GetRecordCount();
  // Without filtered counts a filtered view, or a live query result, gives
  // the table's stored count, which costs no scan.
  const bool filtered = Filtered() && (expression_filter_ != nullptr || callback_filter_ != nullptr);
  if (!filtered && !cursor_->QueryResult()) return cursor_->GetRecordCount();
  return static_cast<uint32_t>(std::max(cursor_->GetTableRecordCount(), 0));
}

int32_t TVORLEKDataSet::RecNo() {
  CheckActive();
  const uint8_t* buffer = State() == TDataSetState::CalcFields ? CalcBuffer() : ActiveBuffer();
  if (buffer == nullptr) return 0;
  return static_cast<int32_t>(GetRecordInfoNumber(buffer));
}

void TVORLEKDataSet::SetRecNo(int32_t value) {
  TOperationScope operation(*this);
  CheckBrowseMode();
  if (value == RecNo() || value < 1) return;
  DoBeforeScroll();
  cursor_->SetToRecordNumber(static_cast<uint32_t>(value));
  InvalidateCursorPos();
  Resync();
  DoAfterScroll();
}

// ---------------------------------------------------------------------------
// Bookmarks
// ---------------------------------------------------------------------------

bool TVORLEKDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (cursor_ == nullptr || bookmark.size() != BookmarkSize()) return false;
  TOperationScope operation(*this);
  UpdateCursorPos();
  const bool valid = cursor_->SetToBookmark(bookmark.data(), false, false);
  InvalidateCursorPos();
  return valid;
}

int TVORLEKDataSet::CompareBookmarks(const TBookmark* a, const TBookmark* b) {
  const bool a_nil = a == nullptr || a->empty();
  const bool b_nil = b == nullptr || b->empty();
  if (a_nil && b_nil) return 0;
  if (a_nil) return -1;
  if (b_nil) return 1;
  return cursor_->CompareBookmarks(a->data(), b->data());
}

// ---------------------------------------------------------------------------
// Buffers of the states
// ---------------------------------------------------------------------------

uint8_t* TVORLEKDataSet::StateBuffer() {
  switch (State()) {
    case TDataSetState::SetKey:
      return key_buffer_ != nullptr ? key_buffer_->record.data() : nullptr;
    case TDataSetState::OldValue:
      return old_values_.empty() ? nullptr : old_values_.data();
    default:
      return TVORLEKBaseDataSet::StateBuffer();
  }
}

// ---------------------------------------------------------------------------
// Editing
// ---------------------------------------------------------------------------

void TVORLEKDataSet::InternalInitRecord(uint8_t* buffer) {
  cursor_->InitRecord(buffer);
  ClearCalcFields(buffer);
  SetRecordInfoNumber(buffer, 0);
  SetBookmarkFlag(buffer, TBookmarkFlag::Inserted);
  std::memset(buffer + BookmarkOffset(), 0, BookmarkSize());
}

void TVORLEKDataSet::NewRecordStarted(uint8_t* buffer) {
  if (copy_on_append_ && FilledRecordCount() > 0) {
    if (cursor_->CloneCurrentRecord(buffer) != kReadOK) cursor_->InitRecord(buffer);
  }
  std::copy(buffer, buffer + RecordBufferSize(), old_values_.begin());
}

void TVORLEKDataSet::InternalEdit() {
  uint8_t* buffer = ActiveBuffer();
  // The record is read again with its lock: one another user changed or
  // deleted, or holds locked, cannot be edited.
  const TReadStatus status = cursor_->GetCurrentRecord(buffer, true);
  if (status != kReadOK) cursor_->RaiseStatus(status);
  std::copy(buffer, buffer + RecordBufferSize(), old_values_.begin());
}

void TVORLEKDataSet::InternalPost() {
  uint8_t* buffer = ActiveBuffer();
  if (State() == TDataSetState::Insert)
    cursor_->AppendRecord(buffer);
  else
    cursor_->ModifyRecord(buffer);
}

void TVORLEKDataSet::InternalCancel() {
  uint8_t* buffer = ActiveBuffer();
  if (State() == TDataSetState::Edit) cursor_->CancelRecord();
  // The record's unsaved BLOB values go.
  for (size_t i = 0; i < FieldCount(); ++i) {
    TField& field = Fields(i);
    if (field.IsCalculated() || !field.IsBlob()) continue;
    bool is_null = false;
    int32_t slot = 0;
    cursor_->GetField(static_cast<uint16_t>(field.FieldNo()), buffer, is_null, &slot);
    if (slot < 0) {
      try {
        cursor_->FreeBlob(static_cast<uint16_t>(field.FieldNo()), buffer);
      } catch (...) {
      }
    }
  }
}

void TVORLEKDataSet::InternalDelete() {
  // The record shown must still be the cursor's: one another user deleted
  // left the cursor on a neighbour or past the end, and deleting then would
  // take the neighbour or report the end. The read with its lock answers as
  // Edit does (8708); the lock is given back before the delete takes its own.
  // The check reads over a copy of the record shown (the old-value buffer is
  // free outside the editing states), so the active buffer stays as it is.
  std::copy_n(ActiveBuffer(), RecordBufferSize(), old_values_.begin());
  const TReadStatus status = cursor_->GetCurrentRecord(old_values_.data(), true);
  if (status != kReadOK) cursor_->RaiseStatus(status);
  cursor_->CancelRecord();
  cursor_->DeleteRecord(ActiveBuffer());
}

}  // namespace vorlek
