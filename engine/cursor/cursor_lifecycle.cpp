// The cursor's life: construction, naming, open and close, guards, events,
// the table header and record-slot accessors, the full-text parameters kept
// per table, and the remote plumbing every remote branch runs through.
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
#include "engine/core/transactions.h"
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

// Requests after which the reply header is not kept: they do not move the
// cursor, so the record-block cache must not take their reply for its own.
bool KeepsReplyHeader(uint16_t code) {
  switch (code) {
    case 310: case 320: case 400: case 410: case 420: case 430: case 440:
    case 710: case 720: case 730: case 780:
      return false;
    default:
      return code < 640 || code > 700;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Position images
// ---------------------------------------------------------------------------

void WriteCursorPosition(const TCursorPosition& position, uint8_t* image) {
  std::memset(image, 0, kCursorPositionImageSize);
  WriteInt32Value(image + kPositionKeyNumberOffset, static_cast<int32_t>(position.key_number));
  WriteInt32Value(image + kPositionPageOffset, position.page);
  WriteInt32Value(image + kPositionEntryOffset, static_cast<int32_t>(position.entry));
  WriteInt32Value(image + kPositionRecordNumberOffset, static_cast<int32_t>(position.record_number));
  image[kPositionValidOffset] = position.valid ? 1 : 0;
}

TCursorPosition ReadCursorPosition(const uint8_t* image) {
  TCursorPosition position;
  position.key_number = static_cast<uint32_t>(ReadInt32Value(image + kPositionKeyNumberOffset));
  position.page = ReadInt32Value(image + kPositionPageOffset);
  position.entry = static_cast<uint32_t>(ReadInt32Value(image + kPositionEntryOffset));
  position.record_number = static_cast<uint32_t>(ReadInt32Value(image + kPositionRecordNumberOffset));
  position.valid = image[kPositionValidOffset] != 0;
  return position;
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

TDataCursor::TDataCursor(TDataDirectory& directory, bool no_server_cursor) : directory_(&directory) {
  directory.AddCursor(this);
  if (IsRemoteSession()) {
    if (!no_server_cursor) {
      RemoteCallWithHandle(
          kRequestCreateCursor, directory.RemoteHandle(), [](TRemoteCursorLink&) {},
          [&](TRemoteCursorLink&) {
            uint8_t handle[4];
            GetReplyParam(handle, sizeof handle);
            remote_handle_ = static_cast<uint32_t>(ReadInt32Value(handle));
          });
    }
  }
}

TDataCursor::~TDataCursor() {
  // A destructor cannot report: errors of the close and of freeing the
  // server's twin are dropped, the local state is freed whatever happened.
  try {
    CloseCursor();
  } catch (...) {
  }
  if (directory_ != nullptr && RegisteredDirectory() == directory_) {
    const bool remote = IsRemoteSession();
    directory_->RemoveCursor(this);
    if (remote && !query_result_ && remote_handle_ != 0) {
      try {
        RemoteCall(kRequestFreeCursor, [](TRemoteCursorLink&) {});
      } catch (...) {
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

std::string TDataCursor::BaseTableName(std::string_view name) const {
  return CutName(ExtractFileBaseName(name, Engine().TableDataExtension()), kMaxCursorTableNameLength);
}

void TDataCursor::SetTableName(std::string_view name) {
  CheckClosed();
  if (name == table_name_) return;
  table_name_ = BaseTableName(name);
}

void TDataCursor::SetDisplayName(std::string_view name) {
  if (name == display_name_) return;
  display_name_ = BaseTableName(name);
}

std::string TDataCursor::GetTableName() const { return display_name_.empty() ? table_name_ : display_name_; }

std::string TDataCursor::GetDatabaseName() const { return directory_->GetDisplayName(); }

TDataSession& TDataCursor::GetSession() const { return directory_->Session(); }

bool TDataCursor::IsRemoteSession() const { return GetSession().IsRemote(); }

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

void TDataCursor::OpenCursor(bool use_current_reply) {
  if (open_) return;
  fields_.clear();
  field_count_ = 0;
  index_ = TCursorIndex{};
  index_.number = kNoIndexSelected;
  TDataTable& table = directory_->OpenTable(table_name_, display_name_, exclusive_, open_options_.temporary,
                                            query_result_, second_result_, open_options_.no_count,
                                            open_options_.verify);
  table_ = &table;
  open_ = true;
  try {
    if (IsRemoteSession())
      OpenRemote(use_current_reply);
    else
      OpenLocal();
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
  table_read_only_ = table.ReadOnly() || table.ReadOnlyAttribute();
  read_only_ = read_only_asked_ || directory_->ReadOnly() || table_read_only_;
  collation_locale_ = table.GetLocaleID();
  has_collation_ = collation_locale_ != 0;
  Engine().GetSortTable(collation_locale_, sort_table_);
  text_index_.Params().SetLocaleID(collation_locale_);
  field_count_ = table.GetFieldCount();
  record_size_ = table.GetRecordSize();
  ReadChangeCounters();
  LoadFieldDescriptors();
  if (!query_result_) {
    const std::string source = GetSession().IsServerSession() ? directory_->Name() : directory_->Path();
    for (auto& field : fields_) {
      field->origin = CutName(table_name_ + "." + field->name, kMaxFieldOriginLength);
      field->source_table = CutName(source, kMaxFieldSourceTableLength);
    }
  }
  AllocateRecordBuffers();
  index_position_.Clear();
  position_index_ = kNoIndexSelected;
  record_position_.Clear();
  index_position_.key_number = 1;
  record_position_.key_number = 1;
  range_start_ = 1;
  range_end_ = static_cast<uint32_t>(std::max(table.GetRecordCount(), 0));
  range_start_key_.fill(0);
  range_end_key_.fill(0);
  range_start_length_ = range_end_length_ = 0;
  range_active_ = false;
  range_exclusive_ = false;
  if (!table.HasNoPrimaryKeyFields()) SetIndexNumber(kPrimaryIndexSlot);
  if (!no_position_) {
    SetIndexNumber(query_result_ || second_result_ ? kNaturalOrder : kPrimaryIndexSlot);
    RefreshDerivedState();
    if (!open_options_.unpositioned) SetToBegin();
  }
}

void TDataCursor::OpenRemote(bool use_current_reply) {
  if (!use_current_reply) Lock();
  try {
    if (!use_current_reply) {
      CheckConnected();
      SetRequestCode(kRequestOpenCursor);
      BeginRequest();
      PutRequestUInt32(remote_handle_);
      PutRequestParam(table_name_.data(), static_cast<uint32_t>(table_name_.size()));
      PutRequestByte(exclusive_ ? 1 : 0);
      PutRequestByte(read_only_ ? 1 : 0);
      FinishRequest();
      DoRemoteCall();
      CheckRemoteErrors();
    }
    ReadRemoteTableDescription();
    read_only_ = read_only_asked_ || directory_->ReadOnly() || table_read_only_;
    ReadRemoteCursorState();
    GetReplyParam();
  } catch (...) {
    if (!use_current_reply) Unlock();
    throw;
  }
  if (!use_current_reply) Unlock();
  // From here on as a local open: the table now holds what its files would.
  TDataTable& table = *table_;
  collation_locale_ = table.GetLocaleID();
  has_collation_ = collation_locale_ != 0;
  Engine().GetSortTable(collation_locale_, sort_table_);
  text_index_.Params().SetLocaleID(collation_locale_);
  field_count_ = table.GetFieldCount();
  record_size_ = table.GetRecordSize();
  LoadFieldDescriptors();
  if (!query_result_) {
    for (auto& field : fields_) {
      field->origin = CutName(table_name_ + "." + field->name, kMaxFieldOriginLength);
      field->source_table = CutName(directory_->Name(), kMaxFieldSourceTableLength);
    }
  }
  AllocateRecordBuffers();
  // The index stays unnamed until the client names one: until then the
  // bookmarks on the wire are physical record numbers on both sides.
}

void TDataCursor::LoadFieldDescriptors() {
  fields_.clear();
  fields_.reserve(field_count_);
  for (uint32_t position = 1; position <= field_count_; ++position) {
    const TFieldDesc* desc = table_->GetFieldDescriptor(position);
    if (desc == nullptr) RaiseCursorError(VORLEK_HEADERCORRUPT);
    auto copy = std::make_unique<TFieldDesc>(*desc);
    copy->position = static_cast<uint16_t>(position);
    fields_.push_back(std::move(copy));
  }
  descriptors_by_number_ = false;
  result_field_map_ = false;
  ComputeSummaryFlags();
}

void TDataCursor::ComputeSummaryFlags() {
  has_constraints_ = has_defaults_ = has_autoinc_ = has_computed_fields_ = false;
  for (const TFieldDesc* field : StoredFields()) {
    if (field->required || !field->min_value.empty() || !field->max_value.empty()) has_constraints_ = true;
    if (!field->default_value.empty()) has_defaults_ = true;
    if (field->type == kFieldTypeInteger && field->subtype == kFieldSubtypeAutoInc) has_autoinc_ = true;
  }
  for (const auto& field : fields_)
    if (field->computed) has_computed_fields_ = true;
}

std::vector<const TFieldDesc*> TDataCursor::StoredFields() const {
  std::vector<const TFieldDesc*> stored;
  if (result_field_map_ && table_ != nullptr) {
    for (uint32_t position = 1; position <= table_->GetFieldCount(); ++position)
      if (const TFieldDesc* desc = table_->GetFieldDescriptor(position)) stored.push_back(desc);
    return stored;
  }
  stored.reserve(fields_.size());
  for (const auto& field : fields_) stored.push_back(field.get());
  return stored;
}

void TDataCursor::PutStoredField(const TFieldDesc& field, uint8_t* record, const void* value) {
  if (result_field_map_)
    PutTableField(field.number, record, false, false, value);
  else
    PutField(field.number, record, false, false, value);
}

void TDataCursor::AllocateRecordBuffers() {
  current_record_.assign(record_size_, 0);
  edit_record_.assign(record_size_, 0);
  new_record_.assign(record_size_, 0);
  work_record_.assign(record_size_, 0);
}

void TDataCursor::FreeRecordBuffers() {
  current_record_.clear();
  edit_record_.clear();
  new_record_.clear();
  work_record_.clear();
  current_record_.shrink_to_fit();
  edit_record_.shrink_to_fit();
  new_record_.shrink_to_fit();
  work_record_.shrink_to_fit();
}

void TDataCursor::CloseLocal() {
  filters_.clear();
  open_blobs_.clear();
  filtered_keys_.clear();
  filtered_keys_index_ = kNoIndexSelected;
  filtered_keys_position_ = -1;
  visible_records_.SetSize(0);
  bitmap_navigation_ = false;
  range_start_key_.fill(0);
  range_end_key_.fill(0);
  FreeRecordBuffers();
  index_position_.Clear();
  position_index_ = kNoIndexSelected;
  record_position_.Clear();
  current_key_.clear();
  range_active_ = false;
  range_start_ = 1;
  range_end_ = 0;
}

void TDataCursor::CloseCursor() {
  if (!open_) return;
  // Every step runs even when an earlier one failed, so that a close always
  // gives the table back; the first failure is reported afterwards.
  std::exception_ptr failure;
  auto step = [&](auto&& action) {
    try {
      action();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  if (IsRemoteSession()) {
    if (!query_result_) {
      step([&] { RemoteCall(kRequestCloseCursor, [](TRemoteCursorLink&) {}); });
    } else {
      filters_.clear();
      open_blobs_.clear();
    }
    FreeRecordBuffers();
  } else {
    // Collected full-text keys go in while the table is still there; a
    // failed load leaves the table no note of this cursor.
    text_index_.StopTextKeyBulk();
    step([&] { LoadTextKeys(); });
    DropTextKeys();
    if (text_index_.Params().Changed()) step([&] { SaveTextIndexParams(); });
    CloseLocal();
  }
  step([&] {
    directory_->CloseTable(*table_, open_options_.discard_on_close, query_result_, second_result_,
                           open_options_.no_count);
  });
  table_ = nullptr;
  collation_locale_ = 0;
  has_collation_ = false;
  sort_table_.fill(0);
  fields_.clear();
  result_field_map_ = false;
  field_count_ = 0;
  record_size_ = 0;
  has_constraints_ = has_defaults_ = has_autoinc_ = has_computed_fields_ = false;
  events_.ClearAtClose();
  index_ = TCursorIndex{};
  text_index_.Params().Forget();
  read_only_ = read_only_asked_;
  table_read_only_ = false;
  bof_ = eof_ = true;
  open_ = false;
  if (failure) std::rethrow_exception(failure);
}

void TDataCursor::Refresh() {
  if (!open_) return;
  if (IsRemoteSession()) {
    RemoteCall(
        kRequestRefresh,
        [&](TRemoteCursorLink&) {
          PutPositionParams();
        },
        [&](TRemoteCursorLink&) { ReadRemoteCursorState(); });
    return;
  }
  // Reloading the current record may miss the cache, whose change check
  // takes the table's read lock: the read bracket gives it back, else it
  // would stand in the way of every later write lock on the table.
  WithinRead([&] { UpdateChangeState(); }, false);
}

void TDataCursor::CommitImplicit() {
  if (query_result_ && !second_result_) return;
  CommitOpenTransaction(*directory_);
}

// ---------------------------------------------------------------------------
// Guards and events
// ---------------------------------------------------------------------------

void TDataCursor::RaiseCursorError(TErrorCode code, TErrorNames names) const {
  const std::string table = GetTableName();
  const std::string database = GetDatabaseName();
  names.table = table;
  names.database = database;
  Engine().RaiseError(code, names);
}

void TDataCursor::CheckExclusive() const {
  if (!exclusive_) RaiseCursorError(VORLEK_NEEDEXCLACCESS);
}

void TDataCursor::CheckWritable() const {
  if (read_only_) RaiseCursorError(VORLEK_OSEACCES);
}

void TDataCursor::CheckClosed() const {
  if (open_) RaiseCursorError(VORLEK_TABLEOPEN);
}

void TDataCursor::DoSteppedProgress(std::string_view text, uint16_t percent) { events_.SteppedProgress(text, percent); }

void TDataCursor::DoRepairLog(std::string_view text) { events_.RepairLog(text); }

void TDataCursor::DoProgress(uint16_t percent) { events_.Progress(percent); }

void TDataCursor::DoDataLoss(TDataLossCause cause, std::string_view text, bool& continue_operation,
                             bool& stop_asking) {
  events_.DataLoss(cause, text, continue_operation, stop_asking);
}

uint16_t TDataCursor::GetProgressStep() const { return GetSession().GetProgressStep(); }

void TDataCursor::RebindEventData(void* data) {
  events_.RebindData(data);
  for (auto& filter : filters_)
    if (filter->IsCallbackFilter()) filter->SetCallbackData(data);
}

// ---------------------------------------------------------------------------
// Table header and record-slot accessors
// ---------------------------------------------------------------------------

TTableFileHeader::TImage TDataCursor::ReadDataHeader() {
  if (open_ && IsRemoteSession()) return remote_data_header_;
  if (open_) return table_->GetDataHeader();
  TTableFileHeader::TImage header{};
  GetDataHeader(header);
  return header;
}

namespace {

// The bytes of a field's slot: null byte and stored bytes; the system fields
// have no null byte.
uint32_t SlotBytes(const TFieldDesc& desc) {
  if (desc.number == kRecordIDFieldNumber || desc.number == kRecordHashFieldNumber) return desc.physical_size;
  return FieldSlotSize(desc);
}

// The open local table, for the operations that need one.
TDataTable& OpenLocalTable(TDataTable* table, const TDataCursor& cursor) {
  if (table == nullptr) cursor.RaiseCursorError(VORLEK_OSEBADF);
  return *table;
}

}  // namespace

int32_t TDataCursor::GetLastRecordID() {
  if (open_ && !IsRemoteSession()) return table_->GetLastRecordID();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).LastRecordID();
}

void TDataCursor::SetLastRecordID(int32_t record_id) { OpenLocalTable(table_, *this).SetLastRecordID(record_id); }

int32_t TDataCursor::NextRecordID() { return OpenLocalTable(table_, *this).NextRecordID(); }

int32_t TDataCursor::GetLastAutoInc() {
  if (open_ && !IsRemoteSession()) return table_->GetLastAutoInc();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).LastAutoInc();
}

void TDataCursor::SetLastAutoInc(int32_t value) { OpenLocalTable(table_, *this).SetLastAutoInc(value); }

int32_t TDataCursor::NextBlobStamp() { return OpenLocalTable(table_, *this).NextHeaderSequence(); }

int32_t TDataCursor::GetBlobBlockSize() {
  if (open_ && !IsRemoteSession()) return table_->GetBlobBlockSize();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).BlobBlockSize();
}

int32_t TDataCursor::GetBlobBlockPayload() {
  return GetBlobBlockSize() - static_cast<int32_t>(kBlockDiskHeaderSize);
}

int32_t TDataCursor::GetIndexPageSize() {
  if (open_ && !IsRemoteSession()) return table_->GetIndexPageSize();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).IndexPageSize();
}

int32_t TDataCursor::GetIndexPagePayload() { return GetIndexPageSize() - static_cast<int32_t>(kPageHeaderSize); }

uint32_t TDataCursor::GetLocaleID() {
  if (open_) return collation_locale_;
  auto image = ReadDataHeader();
  return TDataFileHeader(image).LocaleID();
}

uint16_t TDataCursor::GetUserMajorVersion() {
  if (open_ && !IsRemoteSession()) return table_->GetUserMajorVersion();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).UserMajorVersion();
}

uint16_t TDataCursor::GetUserMinorVersion() {
  if (open_ && !IsRemoteSession()) return table_->GetUserMinorVersion();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).UserMinorVersion();
}

std::string TDataCursor::GetDescription() {
  if (open_ && !IsRemoteSession()) return table_->GetDescription();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).Description();
}

bool TDataCursor::IsEncrypted() {
  if (open_ && !IsRemoteSession()) return table_->IsEncrypted();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).Encrypted();
}

void TDataCursor::GetFieldBytes(uint16_t field_number, const uint8_t* record, uint8_t* slot, bool table_desc) {
  const TFieldDesc& desc = table_desc ? GetTableFieldDesc(field_number) : GetFieldDesc(field_number);
  if (desc.computed) return;
  std::memcpy(slot, record + desc.offset, SlotBytes(desc));
}

void TDataCursor::PutFieldBytes(uint16_t field_number, uint8_t* record, const uint8_t* slot, bool table_desc) {
  const TFieldDesc& desc = table_desc ? GetTableFieldDesc(field_number) : GetFieldDesc(field_number);
  if (desc.computed) return;
  std::memcpy(record + desc.offset, slot, SlotBytes(desc));
}

int32_t TDataCursor::GetFreeRecord() { return OpenLocalTable(table_, *this).GetFreeRecord(); }

void TDataCursor::SetFreeRecord(int32_t head) { OpenLocalTable(table_, *this).SetFreeRecord(head); }

uint32_t TDataCursor::AllocateRecordSlot(uint8_t* record) {
  TDataTable& table = OpenLocalTable(table_, *this);
  // A slot taken from the chain moves the head to its link; the data file
  // checks the chain and refuses a link that is not a free slot.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TRecord* slot = table.DataFile().AllocateRecordSlot(this);
    if (slot == nullptr) continue;
    const uint32_t number = slot->BufferNo();
    std::memcpy(record, slot->Data(), std::min<size_t>(slot->Size(), record_size_));
    SetRecordLink(record, static_cast<int32_t>(number));
    table.ReleaseRecordBuffer(slot);
    return number;
  }
  RaiseCursorError(VORLEK_FILECORRUPT);
}

void TDataCursor::FreeRecordSlot(TRecord& record) {
  TDataTable& table = OpenLocalTable(table_, *this);
  if (keep_deleted_slots_) {
    record.SetStatus(kRecordStatusFree);
    return;
  }
  table.DataFile().FreeRecordSlot(record);
}

TRecord* TDataCursor::GetRecordBuffer(uint32_t number, uint8_t direction, bool set_link) {
  TDataTable& table = OpenLocalTable(table_, *this);
  TRecord* record = table.GetRecordBuffer(this, direction, direction != kReadNoAhead, number);
  if (record != nullptr && set_link && !keep_deleted_slots_ && !record->IsFree())
    record->SetNextFreeWithoutDirty(static_cast<int32_t>(number));
  return record;
}

void TDataCursor::ReleaseRecordBuffer(TRecord* record) {
  if (record != nullptr && table_ != nullptr) table_->ReleaseRecordBuffer(record);
}

int32_t TDataCursor::GetFreeBlobBlock() { return OpenLocalTable(table_, *this).GetFreeBlobBlock(); }

void TDataCursor::SetFreeBlobBlock(int32_t head) { OpenLocalTable(table_, *this).SetFreeBlobBlock(head); }

TPinnedBlock TDataCursor::AllocateBlobBlock() { return OpenLocalTable(table_, *this).BlobFile().AllocateBlock(this); }

void TDataCursor::FreeBlobBlock(TBlock& block) { OpenLocalTable(table_, *this).BlobFile().FreeBlock(block); }

TPinnedBlock TDataCursor::GetBlobBlock(int64_t number) {
  return OpenLocalTable(table_, *this).GetBlobBlock(this, number);
}

int32_t TDataCursor::GetTableRecordCount() const {
  if (open_ && IsRemoteSession()) {
    TTableFileHeader::TImage image = remote_data_header_;
    return TDataFileHeader(image).RecordCount();
  }
  return OpenLocalTable(table_, *this).GetRecordCount();
}

void TDataCursor::SetTableRecordCount(int32_t count) { OpenLocalTable(table_, *this).SetRecordCount(count); }

uint32_t TDataCursor::GetPhysicalRecordCount() const { return OpenLocalTable(table_, *this).GetPhysicalRecordCount(); }

// ---------------------------------------------------------------------------
// Remote plumbing
// ---------------------------------------------------------------------------

void TDataCursor::Lock() { GetSession().Lock(); }

void TDataCursor::Unlock() { GetSession().Unlock(); }

void TDataCursor::CheckConnected() { GetSession().CheckConnected(); }

TRemoteCursorLink& TDataCursor::RemoteCursorLink() const {
  TDataSession& session = GetSession();
  auto* link = dynamic_cast<TRemoteCursorLink*>(session.RemoteLink());
  if (link == nullptr) {
    const std::string server = session.GetRemoteHost();
    Engine().RaiseError(VORLEK_REMOTECONNECT, {.server = server});
  }
  return *link;
}

void TDataCursor::SetRequestCode(uint16_t code) {
  request_code_ = code;
  RemoteCursorLink().SetRequestCode(code);
}

void TDataCursor::BeginRequest() { RemoteCursorLink().BeginRequest(); }

void TDataCursor::PutRequestParam(const void* data, uint32_t size) { RemoteCursorLink().PutRequestParam(data, size); }

void TDataCursor::PutRequestUInt16(uint16_t value) {
  uint8_t bytes[2];
  WriteUInt16Value(bytes, value);
  PutRequestParam(bytes, sizeof bytes);
}

void TDataCursor::PutRequestUInt32(uint32_t value) {
  uint8_t bytes[4];
  WriteInt32Value(bytes, static_cast<int32_t>(value));
  PutRequestParam(bytes, sizeof bytes);
}

void TDataCursor::FinishRequest() { RemoteCursorLink().FinishRequest(); }

void TDataCursor::DoRemoteCall() {
  TRemoteCursorLink& link = RemoteCursorLink();
  for (int attempt = 0;; ++attempt) {
    bool sent = false;
    TErrorCode result = 0;
    try {
      link.SendRequest();
      sent = true;
      result = link.ReceiveReply();
    } catch (const EEngineAbort&) {
      throw;
    } catch (...) {
      // Sent again only when it cannot run twice: a request that did not go
      // out whole, or one that changes nothing. A changing request whose
      // reply was lost may have run, and its failure stands.
      if (attempt > 0 || (sent && !link.LastRequestRepeatable())) throw;
      link.Reconnect();
      continue;
    }
    // What the callback handlers raise is the caller's failure, not the
    // connection's: nothing is repeated for it.
    while (result == VORLEK_REMOTECALLBACK) {
      if (!ServeCallback(link)) break;
      result = link.ReceiveReply();
    }
    break;
  }
  if (KeepsReplyHeader(request_code_)) {
    const std::span<const uint8_t> reply = link.ReplyBytes();
    reply_header_.fill(0);
    if (!reply.empty()) std::memcpy(reply_header_.data(), reply.data(), std::min<size_t>(reply.size(), kReplyHeaderSize));
  }
}

bool TDataCursor::ServeCallback(TRemoteCursorLink& link) {
  auto read_exact = [&](void* target, uint32_t size) {
    const std::vector<uint8_t> param = link.GetReplyParam();
    if (param.size() != size) RaiseCursorError(VORLEK_UNCOMPRESS);
    if (size > 0) std::memcpy(target, param.data(), size);
  };
  auto read_text = [&] {
    const std::vector<uint8_t> param = link.GetReplyParam();
    return std::string(param.begin(), param.end());
  };
  auto answer = [&](const std::vector<uint8_t>& bytes) {
    link.SetRequestCode(kRequestCallbackResponse);
    link.BeginRequest();
    for (uint8_t byte : bytes) link.PutRequestParam(&byte, 1);
    link.FinishRequest();
    link.SendRequest();
  };
  uint8_t kind_bytes[2];
  read_exact(kind_bytes, sizeof kind_bytes);
  const uint16_t kind = ReadUInt16Value(kind_bytes);
  switch (kind) {
    case kCallbackFilter: {
      std::vector<uint8_t> record(record_size_);
      read_exact(record.data(), record_size_);
      uint8_t value_bytes[4];
      read_exact(value_bytes, sizeof value_bytes);
      uint8_t verdict = 0;
      for (auto& filter : filters_) {
        if (!filter->IsCallbackFilter()) continue;
        verdict = filter->CallCallback(record.data(), record_size_,
                                       static_cast<uint32_t>(ReadInt32Value(value_bytes)));
        break;
      }
      answer({verdict});
      return true;
    }
    case kCallbackProgress: {
      uint8_t percent[2];
      read_exact(percent, sizeof percent);
      DoProgress(ReadUInt16Value(percent));
      return true;
    }
    case kCallbackSteppedProgress: {
      const std::string text = read_text();
      uint8_t percent[2];
      read_exact(percent, sizeof percent);
      DoSteppedProgress(text, ReadUInt16Value(percent));
      return true;
    }
    case kCallbackLog:
      DoRepairLog(read_text());
      return true;
    case kCallbackDataLoss: {
      uint8_t cause = 0;
      read_exact(&cause, 1);
      const std::string text = read_text();
      // The two flags are two 1-byte parameters, as the answer's are.
      uint8_t flags[2];
      read_exact(&flags[0], 1);
      read_exact(&flags[1], 1);
      bool continue_operation = flags[0] != 0;
      bool stop_asking = flags[1] != 0;
      DoDataLoss(static_cast<TDataLossCause>(cause), text, continue_operation, stop_asking);
      answer({static_cast<uint8_t>(continue_operation ? 1 : 0), static_cast<uint8_t>(stop_asking ? 1 : 0)});
      return true;
    }
    case kCallbackRecordError: {
      std::vector<uint8_t> record(record_size_);
      std::vector<uint8_t> old_record(record_size_);
      read_exact(record.data(), record_size_);
      read_exact(old_record.data(), record_size_);
      uint8_t value_bytes[4];
      read_exact(value_bytes, sizeof value_bytes);
      uint8_t kind_byte = 0;
      read_exact(&kind_byte, 1);
      uint8_t retry = 0;
      if (GetSession().ServerVersion() >= 41900) read_exact(&retry, 1);
      uint8_t action = 0;
      try {
        link.RaiseReplyError();
      } catch (const std::exception& error) {
        if (events_.stream_record_error)
          events_.stream_record_error(record_size_, static_cast<uint32_t>(ReadInt32Value(value_bytes)),
                                      record.data(), old_record.data(), error, kind_byte, retry != 0, action);
      }
      answer({action});
      return true;
    }
    default:
      return false;
  }
}

void TDataCursor::CheckRemoteErrors() {
  // ReceiveReply has left the result code with the link; a reply carrying an
  // error raises it here with the server's context strings.
  RemoteCursorLink().RaiseReplyError();
}

uint32_t TDataCursor::GetReplyParam(void* buffer, uint32_t capacity) {
  const std::vector<uint8_t> param = RemoteCursorLink().GetReplyParam();
  if (param.size() > capacity) RaiseCursorError(VORLEK_UNCOMPRESS);
  if (!param.empty()) std::memcpy(buffer, param.data(), param.size());
  return static_cast<uint32_t>(param.size());
}

std::vector<uint8_t> TDataCursor::GetReplyParam() { return RemoteCursorLink().GetReplyParam(); }

void TDataCursor::StoreReplyAsBlock() {
  const std::span<const uint8_t> reply = RemoteCursorLink().ReplyBytes();
  record_block_.assign(reply.begin(), reply.end());
  if (record_block_.size() < kReplyHeaderSize) record_block_.resize(kReplyHeaderSize, 0);
  block_position_ = kReplyHeaderSize;
  block_request_code_ = request_code_;
}

uint32_t TDataCursor::BlockBytesLeft() const {
  return block_position_ < record_block_.size() ? static_cast<uint32_t>(record_block_.size() - block_position_) : 0;
}

uint32_t TDataCursor::ReadBlockItem(void* buffer, uint32_t capacity) {
  if (BlockBytesLeft() < 4) RaiseCursorError(VORLEK_UNCOMPRESS);
  const int32_t length = ReadInt32Value(record_block_.data() + block_position_);
  if (length < 0 || static_cast<uint32_t>(length) > BlockBytesLeft() - 4 ||
      static_cast<uint32_t>(length) > capacity)
    RaiseCursorError(VORLEK_UNCOMPRESS);
  block_position_ += 4;
  if (length > 0) std::memcpy(buffer, record_block_.data() + block_position_, static_cast<size_t>(length));
  block_position_ += static_cast<size_t>(length);
  return static_cast<uint32_t>(length);
}

void TDataCursor::SkipBlockItem() {
  if (BlockBytesLeft() < 4) RaiseCursorError(VORLEK_UNCOMPRESS);
  const int32_t length = ReadInt32Value(record_block_.data() + block_position_);
  if (length < 0 || static_cast<uint32_t>(length) > BlockBytesLeft() - 4) RaiseCursorError(VORLEK_UNCOMPRESS);
  block_position_ += 4 + static_cast<size_t>(length);
}

void TDataCursor::ReadRemoteCursorState() {
  ReadCursorStateItems([&](void* target, uint32_t size) {
    if (GetReplyParam(target, size) != size) RaiseCursorError(VORLEK_UNCOMPRESS);
  });
}

void TDataCursor::ReadRemoteTableDescription() {
  auto read_exact = [&](void* target, uint32_t size) {
    if (GetReplyParam(target, size) != size) RaiseCursorError(VORLEK_UNCOMPRESS);
  };
  TRemoteTableDescription description;
  uint8_t flag = 0;
  read_exact(&flag, 1);  // the table-kind flag: nothing on this side depends on it
  read_exact(&flag, 1);
  const bool table_read_only = flag != 0;
  read_exact(description.data_header.data(), kTableHeaderSize);
  // The description text is in the data header too; the header's copy holds.
  if (GetSession().ServerVersion() >= kRemoteTableDescriptionTextVersion) GetReplyParam();
  const uint16_t field_count = ReadUInt16Value(description.data_header.data() + kDataHeaderFieldCountOffset);
  if (field_count > kMaxFieldCount) RaiseCursorError(VORLEK_HEADERCORRUPT);
  description.fields.resize(field_count);
  std::vector<uint8_t> image(std::max(kFieldDescSize, kIndexDescSize));
  for (TFieldDesc& desc : description.fields) {
    read_exact(image.data(), kFieldDescSize);
    ReadFieldDescImage(image.data(), desc);
  }
  read_exact(description.index_header.data(), kTableHeaderSize);
  const uint8_t secondary_count = description.index_header[kIndexSecondaryCountOffset];
  if (secondary_count > kMaxSecondaryIndexes) RaiseCursorError(VORLEK_HEADERCORRUPT);
  for (uint32_t slot = 0; slot <= secondary_count; ++slot) {
    read_exact(image.data(), kIndexDescSize);
    description.indexes[slot] = ReadIndexDesc(image.data());
  }
  read_exact(image.data(), kIndexDescSize);
  description.indexes[kTextIndexSlot] = ReadIndexDesc(image.data());
  read_exact(description.blob_header.data(), kTableHeaderSize);
  table_->InstallRemoteDescription(description);
  remote_data_header_ = description.data_header;
  table_read_only_ = table_read_only;
}

void TDataCursor::ReadRemoteBlockState() {
  ReadCursorStateItems([&](void* target, uint32_t size) {
    if (ReadBlockItem(target, size) != size) RaiseCursorError(VORLEK_UNCOMPRESS);
  });
}

// The cursor state a server sends after an operation that moves the cursor,
// in this order: both positions, the record count, the data header, the
// bookmark and the two range-state bytes.
void TDataCursor::ReadCursorStateItems(const std::function<void(void*, uint32_t)>& read_exact) {
  uint8_t position[kCursorPositionImageSize];
  read_exact(position, sizeof position);
  index_position_ = ReadCursorPosition(position);
  read_exact(position, sizeof position);
  record_position_ = ReadCursorPosition(position);
  uint8_t count[4];
  read_exact(count, sizeof count);
  cached_record_count_ = static_cast<uint32_t>(ReadInt32Value(count));
  read_exact(remote_data_header_.data(), kTableHeaderSize);
  cached_bookmark_.assign(GetBookmarkSize(), 0);
  read_exact(cached_bookmark_.data(), static_cast<uint32_t>(cached_bookmark_.size()));
  uint8_t flag = 0;
  read_exact(&flag, 1);
  bof_ = flag != 0;
  read_exact(&flag, 1);
  eof_ = flag != 0;
}

void TDataCursor::ReadRemoteTableInfo() {
  uint8_t handle[4];
  if (GetReplyParam(handle, sizeof handle) != sizeof handle) RaiseCursorError(VORLEK_UNCOMPRESS);
  remote_handle_ = static_cast<uint32_t>(ReadInt32Value(handle));
  const std::vector<uint8_t> name = GetReplyParam();
  table_name_ = CutName(std::string(name.begin(), name.end()), kMaxShortStringLength);
  uint8_t flag = 0;
  GetReplyParam(&flag, 1);
  exclusive_ = flag != 0;
  GetReplyParam(&flag, 1);
  open_options_.temporary = flag != 0;
  GetReplyParam(&flag, 1);
  query_result_ = flag != 0;
  GetReplyParam(&flag, 1);
  second_result_ = flag != 0;
}

}  // namespace vorlek
