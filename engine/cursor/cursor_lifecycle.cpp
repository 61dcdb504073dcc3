// The cursor's life: construction, naming, open and close, guards and
// events. The table header and record-slot accessors are TCursorTableSlots
// (cursor_table_slots.h). Where a local and a remote cursor part ways (the
// server's twin, open, close, refresh) the cursor's table operations,
// chosen when it is made, pick the steps (cursor_table_operations.h).
#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/core/data_table.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_desc.h"
#include "engine/core/index_file.h"
#include "engine/core/index_page.h"
#include "engine/core/session.h"
#include "engine/core/table_write_group.h"
#include "engine/core/transactions.h"
#include "engine/cursor/cursor_table_operations.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/text_key_batch.h"
#include "engine/cursor/text_words.h"
#include "engine/lib/path_utils.h"

namespace vorlek {

namespace {

std::string CutName(std::string name, size_t length) {
  if (name.size() > length) name.resize(length);
  return name;
}

// A table or display name as the cursor stores it: directory part and the
// engine's data extension removed, cut to 60 characters.
std::string BaseTableName(std::string_view name) {
  return CutName(ExtractFileBaseName(name, Engine().TableDataExtension()), kMaxCursorTableNameLength);
}

// One step of a close: it runs even when an earlier one failed, so that a
// close always gives the table back; the first failure is kept for later.
template <class Action>
void RunCloseStep(std::exception_ptr& failure, Action&& action) {
  try {
    action();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

TDataCursor::TDataCursor(TDataDirectory& directory, bool no_server_cursor)
    : directory_(&directory), remote_session_(directory.Session().IsRemote()) {
  directory.AddCursor(this);
  table_operations_.MadeCursor(no_server_cursor);
}

TDataCursor::~TDataCursor() {
  // A destructor cannot report: errors of the close and of freeing the
  // server's twin are dropped, the local state is freed whatever happened.
  try {
    CloseCursor();
  } catch (...) {
  }
  if (directory_ != nullptr && RegisteredDirectory() == directory_) {
    directory_->RemoveCursor(this);
    table_operations_.LeavingCursor();
  }
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

void TDataCursor::SetTableName(std::string_view name) {
  CheckClosed();
  if (name == open_state_.TableName()) return;
  open_state_.SetTableName(BaseTableName(name));
}

void TDataCursor::SetDisplayName(std::string_view name) {
  if (name == open_state_.DisplayName()) return;
  open_state_.SetDisplayName(BaseTableName(name));
}

std::string TDataCursor::GetTableName() const { return open_state_.ShownName(); }

std::string TDataCursor::GetDatabaseName() const { return directory_->GetDisplayName(); }

TDataSession& TDataCursor::GetSession() const { return directory_->Session(); }


// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

void TDataCursor::SetKeepFilesOpen(bool keep) {
  open_state_.SetKeepFilesOpen(keep);
  if (open_) {
    table_->SetKeepFilesOpen(keep);
  } else if (!keep) {
    directory_->CloseKeptTable(open_state_.TableName());
  }
}

void TDataCursor::OpenCursor(bool use_current_reply) {
  if (open_) return;
  field_set_.Descriptors().clear();
  field_set_.SetFieldCount(0);
  index_ = TCursorIndex{};
  index_.number = kNoIndexSelected;
  const TCursorOpenOptions& options = open_state_.Options();
  TDataTable& table = directory_->OpenTable(open_state_.TableName(), open_state_.DisplayName(), open_state_.Exclusive(),
                                            options.temporary, query_result_, open_state_.SecondResult(),
                                            options.no_count, options.verify);
  open_state_.Opened(table);
  table.SetKeepFilesOpen(open_state_.KeepFilesOpen());
  try {
    table_operations_.OpenTable(use_current_reply);
  } catch (...) {
    try {
      CloseCursor();
    } catch (...) {
    }
    throw;
  }
}

void TDataCursor::OpenLocal() {
  TDataTable& table = *table_;
  open_state_.SetTableReadOnly(table.ReadOnly() || table.ReadOnlyAttribute(), directory_->ReadOnly());
  field_set_.SetCollation(table.GetLocaleID());
  text_index_.Params().SetLocaleID(field_set_.CollationLocale());
  field_set_.SetFieldCount(table.GetFieldCount());
  field_set_.SetRecordSize(table.GetRecordSize());
  ReadChangeCounters();
  field_set_.LoadDescriptors(table);
  if (!query_result_) {
    const std::string source = GetSession().IsServerSession() ? directory_->Name() : directory_->Path();
    for (auto& field : field_set_.Descriptors()) {
      field->origin = CutName(open_state_.TableName() + "." + field->name, kMaxFieldOriginLength);
      field->source_table = CutName(source, kMaxFieldSourceTableLength);
    }
  }
  buffers_.Allocate(GetRecordSize());
  navigator_.ResetAtOpen();
  range_.Clear(static_cast<uint32_t>(std::max(table.GetRecordCount(), 0)));
  if (!table.HasNoPrimaryKeyFields()) SetIndexNumber(kPrimaryIndexSlot);
  if (!open_state_.NoPosition()) {
    SetIndexNumber(query_result_ || open_state_.SecondResult() ? kNaturalOrder : kPrimaryIndexSlot);
    RefreshDerivedState();
    if (!open_state_.Options().unpositioned) SetToBegin();
  }
}

void TDataCursor::OpenRemote(bool use_current_reply) {
  const bool table_read_only =
      remote_.Open(use_current_reply, open_state_.TableName(), open_state_.Exclusive(), open_state_.ReadOnly(), *table_);
  open_state_.SetTableReadOnly(table_read_only, directory_->ReadOnly());
  // From here on as a local open: the table now holds what its files would.
  TDataTable& table = *table_;
  field_set_.SetCollation(table.GetLocaleID());
  text_index_.Params().SetLocaleID(field_set_.CollationLocale());
  field_set_.SetFieldCount(table.GetFieldCount());
  field_set_.SetRecordSize(table.GetRecordSize());
  field_set_.LoadDescriptors(table);
  if (!query_result_) {
    for (auto& field : field_set_.Descriptors()) {
      field->origin = CutName(open_state_.TableName() + "." + field->name, kMaxFieldOriginLength);
      field->source_table = CutName(directory_->Name(), kMaxFieldSourceTableLength);
    }
  }
  buffers_.Allocate(GetRecordSize());
  // The index stays unnamed until the client names one: until then the
  // bookmarks on the wire are physical record numbers on both sides.
}

void TDataCursor::CloseLocal() {
  // A run open across the close no longer keeps the table's lock for it.
  locks_.LeaveTableRun();
  filters_.Set().clear();
  blobs_.Clear();
  navigator_.ResetAtClose();
  range_.Clear(0);
  buffers_.Free();
}

void TDataCursor::SaveTextIndexParamsAtClose() {
  if (!text_index_.Params().HeldOverCut()) return SaveTextIndexParams();
  // Parameters held over an emptying finish it: their page and the headers
  // that count it go in as a group durable whatever the session's flushing,
  // as the emptying's own group was. Written unflushed, a power cut could
  // keep a header counting a page the file never got.
  TTableWriteGroup group(*table_);
  SaveTextIndexParams();
  group.Commit();
}

void TDataCursor::CloseCursor() {
  if (!open_) return;
  // Every step runs even when an earlier one failed, so that a close always
  // gives the table back; the first failure is reported afterwards.
  std::exception_ptr failure;
  table_operations_.CloseTable(failure);
  table_->SetKeepFilesOpen(open_state_.KeepFilesOpen());
  RunCloseStep(failure, [&] {
    directory_->CloseTable(*table_, open_state_.Options().discard_on_close, query_result_, open_state_.SecondResult(),
                           open_state_.Options().no_count);
  });
  ForgetClosedTable(failure);
}

void TDataCursor::CloseLocalSteps(std::exception_ptr& failure) {
  // Collected keys go in while the table is still there; a failed load
  // leaves the table no note of this cursor.
  RunCloseStep(failure, [&] { editing_.AppendKeys().Load(); });
  editing_.AppendKeys().Drop();
  text_index_.StopTextKeyBulk();
  RunCloseStep(failure, [&] { LoadTextKeys(); });
  DropTextKeys();
  if (text_index_.Params().Changed()) RunCloseStep(failure, [&] { SaveTextIndexParamsAtClose(); });
  CloseLocal();
}

void TDataCursor::CloseRemoteSteps(std::exception_ptr& failure) {
  if (!query_result_) {
    RunCloseStep(failure, [&] { remote_.Close(); });
  } else {
    filters_.Set().clear();
    blobs_.Clear();
  }
  buffers_.Free();
}

void TDataCursor::DropTable() {
  if (!open_ || !table_operations_.HoldsTableFiles() || table_->OpenerCount() != 1 || table_->InTransaction() ||
      !open_state_.Exclusive()) {
    CloseCursor();
    DeleteTable();
    return;
  }
  // Nothing of the table outlives it: what a close would write first goes.
  editing_.AppendKeys().Drop();
  text_index_.StopTextKeyBulk();
  DropTextKeys();
  CloseLocal();
  std::exception_ptr failure;
  try {
    directory_->DropTable(*table_);
  } catch (...) {
    failure = std::current_exception();
  }
  ForgetClosedTable(failure);
}

// The end of a close or drop, once the table is given back: the cursor
// forgets the table's fields, events, index and parameters and stands
// closed; then failure, the first of the steps before, is raised.
void TDataCursor::ForgetClosedTable(std::exception_ptr failure) {
  field_set_.Clear();
  events_.ClearAtClose();
  index_ = TCursorIndex{};
  text_index_.Params().Forget();
  navigator_.SetEnds(true, true);
  open_state_.Closed();
  if (failure) std::rethrow_exception(failure);
}

void TDataCursor::Refresh() {
  if (!open_) return;
  table_operations_.Refresh();
}

void TDataCursor::RefreshLocal() {
  // Reloading the current record may miss the cache, whose change check
  // takes the table's read lock: the read bracket gives it back, else it
  // would stand in the way of every later write lock on the table.
  // A refresh is the start of a walk: it looks at the files once, whatever
  // StrictChangeDetection says (the lock stays for the bracket's end),
  // unless the cursor's owner looked for its statement already.
  WithinRead(
      [&] {
        if (!open_state_.Options().files_checked_by_owner) (void)CheckTableChanged();
        UpdateChangeState();
      },
      false);
}

void TDataCursor::CommitImplicit() {
  if (query_result_ && !open_state_.SecondResult()) return;
  CommitOpenTransaction(*directory_);
}

// ---------------------------------------------------------------------------
// Guards and events
// ---------------------------------------------------------------------------

void TDataCursor::CheckExclusive() const {
  if (!open_state_.Exclusive()) RaiseCursorError(VORLEK_NEEDEXCLACCESS);
}

void TDataCursor::CheckWritable() const {
  if (open_state_.ReadOnly()) RaiseCursorError(VORLEK_OSEACCES);
}

void TDataCursor::CheckClosed() const {
  if (open_) RaiseCursorError(VORLEK_TABLEOPEN);
}

void TDataCursor::DoRepairLog(std::string_view text) { events_.RepairLog(text); }

uint16_t TDataCursor::GetProgressStep() const { return GetSession().GetProgressStep(); }

void TDataCursor::RebindEventData(void* data) {
  events_.RebindData(data);
  for (auto& filter : filters_.Set())
    if (filter->IsCallbackFilter()) filter->SetCallbackData(data);
}

// ---------------------------------------------------------------------------
// Remote table information
// ---------------------------------------------------------------------------

void TDataCursor::ReadRemoteTableInfo() {
  TCursorRemote::TTableInfo info = remote_.ReadTableInfo();
  open_state_.SetTableName(CutName(std::move(info.table_name), kMaxShortStringLength));
  open_state_.SetExclusive(info.exclusive);
  open_state_.SetTemporary(info.temporary);
  open_state_.SetResultFlags(info.query_result, info.second_result);
}

}  // namespace vorlek
