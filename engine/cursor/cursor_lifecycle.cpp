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

// A 32-byte set image: bit (b mod 8) of byte b div 8, least significant bit
// first, for byte value b.
void WriteCharSetImage(const TCharSet& set, uint8_t* image) {
  std::memset(image, 0, kCharSetImageSize);
  for (size_t b = 0; b < set.size(); ++b)
    if (set.test(b)) image[b / 8] = static_cast<uint8_t>(image[b / 8] | (1u << (b % 8)));
}

TCharSet ReadCharSetImage(const uint8_t* image) {
  TCharSet set;
  for (size_t b = 0; b < set.size(); ++b)
    if ((image[b / 8] >> (b % 8)) & 1u) set.set(b);
  return set;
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
  stop_words_.SetSorted(true);
  stop_words_.SetDuplicates(TDuplicates::Ignore);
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
  stop_words_.SetLocaleID(collation_locale_);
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
    SetToBegin();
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
  stop_words_.SetLocaleID(collation_locale_);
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
  step([&] { reload_cursor_.reset(); });
  step([&] { reload_statement_.reset(); });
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
    text_key_bulk_ = false;
    step([&] { LoadTextKeys(); });
    DropTextKeys();
    if (text_params_changed_) step([&] { SaveTextIndexParams(); });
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
  stepped_progress_event_ = {};
  repair_log_event_ = {};
  progress_event_ = {};
  data_loss_event_ = {};
  index_ = TCursorIndex{};
  stop_words_.Clear();
  text_params_changed_ = false;
  text_params_loaded_ = false;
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

void TDataCursor::DoSteppedProgress(std::string_view text, uint16_t percent) {
  if (stepped_progress_event_) stepped_progress_event_(text, percent);
}

void TDataCursor::DoRepairLog(std::string_view text) {
  if (repair_log_event_) repair_log_event_(text);
}

void TDataCursor::DoProgress(uint16_t percent) {
  if (progress_event_) progress_event_(percent);
}

void TDataCursor::DoDataLoss(TDataLossCause cause, std::string_view text, bool& continue_operation,
                             bool& stop_asking) {
  if (data_loss_event_) data_loss_event_(cause, text, continue_operation, stop_asking);
}

uint16_t TDataCursor::GetProgressStep() const { return GetSession().GetProgressStep(); }

void TDataCursor::RebindEventData(void* data) {
  if (stepped_progress_event_) stepped_progress_event_.data = data;
  if (repair_log_event_) repair_log_event_.data = data;
  if (progress_event_) progress_event_.data = data;
  if (data_loss_event_) data_loss_event_.data = data;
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
// Full-text parameters
// ---------------------------------------------------------------------------
//
// The parameters of a table are one byte stream in a chain of raw pages
// (type 4) of the index file; the first page is the data page of slot 31.
// Each page carries page size - 13 bytes of the stream; a page's next-page
// link leads to the rest, and an item that does not fit the rest of a page
// continues on the next one. Integers little-endian:
//
//   item                 content
//   -------------------  ---------------------------------------------------
//   stop-word count      4 bytes, signed, at least 0
//   per stop word        4-byte length, then that many characters
//   space characters     4-byte length (32), then the 32-byte set image
//   include characters   4-byte length (32), then the 32-byte set image

namespace {

// Reads the byte stream of a raw-page chain, page by page.
class TTextParamsReader {
 public:
  TTextParamsReader(TDataCursor& cursor, TDataTable& table, int32_t first_page)
      : cursor_(cursor), table_(table), next_page_(first_page) {}

  void Read(uint8_t* target, uint32_t count) {
    while (count > 0) {
      if (offset_ == payload_.size()) NextPage();
      const uint32_t part = std::min<uint32_t>(count, static_cast<uint32_t>(payload_.size() - offset_));
      std::memcpy(target, payload_.data() + offset_, part);
      offset_ += part;
      target += part;
      count -= part;
    }
  }

  int32_t ReadInt32() {
    uint8_t bytes[4];
    Read(bytes, sizeof bytes);
    return ReadInt32Value(bytes);
  }

  // A length that cannot be right: negative, or beyond what a page carries.
  uint32_t ReadLength() {
    const int32_t length = ReadInt32();
    if (length < 0 || static_cast<uint32_t>(length) > PagePayload()) Corrupt();
    return static_cast<uint32_t>(length);
  }

  [[noreturn]] void Corrupt() const { cursor_.RaiseCursorError(VORLEK_INDEXCORRUPT); }

 private:
  uint32_t PagePayload() const { return static_cast<uint32_t>(table_.GetIndexPageSize()) - kPageHeaderSize; }

  void NextPage() {
    // The chain ends early, or loops back on a page it already passed.
    if (next_page_ <= 0 || ++pages_read_ > table_.GetIndexPageCount()) Corrupt();
    for (int attempt = 0;; ++attempt) {
      TPinnedPage page = table_.GetIndexPage(&cursor_, kNoIndexPage, next_page_);
      if (!page) {
        if (attempt == 0) continue;
        Corrupt();
      }
      if (!page->IsRaw()) Corrupt();
      payload_.assign(page->Data(), page->Data() + std::min<uint32_t>(page->Size(), PagePayload()));
      payload_.resize(PagePayload(), 0);
      next_page_ = page->NextPage();
      offset_ = 0;
      return;
    }
  }

  TDataCursor& cursor_;
  TDataTable& table_;
  int32_t next_page_;
  uint32_t pages_read_ = 0;
  std::vector<uint8_t> payload_;
  size_t offset_ = 0;
};

}  // namespace

void TDataCursor::LoadTextIndexParams() {
  if (text_params_loaded_) return;
  stop_words_.Clear();
  stop_words_.SetSorted(true);
  stop_words_.SetDuplicates(TDuplicates::Ignore);
  if (IsRemoteSession()) {
    RemoteCall(kRequestTextIndexParams, [](TRemoteCursorLink&) {},
               [&](TRemoteCursorLink&) {
                 uint8_t count_bytes[4];
                 GetReplyParam(count_bytes, sizeof count_bytes);
                 const int32_t count = ReadInt32Value(count_bytes);
                 for (int32_t i = 0; i < count; ++i) {
                   const std::vector<uint8_t> word = GetReplyParam();
                   stop_words_.Add(std::string_view(reinterpret_cast<const char*>(word.data()), word.size()));
                 }
                 uint8_t set[kCharSetImageSize];
                 if (GetReplyParam(set, sizeof set) != kCharSetImageSize) RaiseCursorError(VORLEK_UNCOMPRESS);
                 space_chars_ = ReadCharSetImage(set);
                 if (GetReplyParam(set, sizeof set) != kCharSetImageSize) RaiseCursorError(VORLEK_UNCOMPRESS);
                 include_chars_ = ReadCharSetImage(set);
               });
  } else {
    RefreshView();
    try {
      ReadTextIndexParamsFromPages();
    } catch (...) {
      EndRead();
      throw;
    }
    EndRead();
  }
  text_params_loaded_ = true;
  text_params_changed_ = false;
}

void TDataCursor::ReadTextIndexParamsFromPages() {
  TDataTable& table = OpenLocalTable(table_, *this);
  const int32_t first_page = table.GetIndexDataPage(kTextIndexSlot);
  if (first_page == 0) {
    Engine().GetDefaultTextIndexParams(stop_words_, space_chars_, include_chars_);
    return;
  }
  TTextParamsReader reader(*this, table, first_page);
  const int32_t count = reader.ReadInt32();
  if (count < 0) reader.Corrupt();
  std::string word;
  for (int32_t i = 0; i < count; ++i) {
    word.assign(reader.ReadLength(), '\0');
    reader.Read(reinterpret_cast<uint8_t*>(word.data()), static_cast<uint32_t>(word.size()));
    stop_words_.Add(word);
  }
  uint8_t set[kCharSetImageSize];
  for (TCharSet* target : {&space_chars_, &include_chars_}) {
    if (reader.ReadLength() != kCharSetImageSize) reader.Corrupt();
    reader.Read(set, sizeof set);
    *target = ReadCharSetImage(set);
  }
}

const TLocaleStringList& TDataCursor::GetStopWords() {
  LoadTextIndexParams();
  return stop_words_;
}

const TCharSet& TDataCursor::GetSpaceChars() {
  LoadTextIndexParams();
  return space_chars_;
}

const TCharSet& TDataCursor::GetIncludeChars() {
  LoadTextIndexParams();
  return include_chars_;
}

void TDataCursor::SetTextIndexParams(const TLocaleStringList& stop_words, const TCharSet& space_chars,
                                     const TCharSet& include_chars) {
  stop_words_.Clear();
  stop_words_.SetSorted(true);
  stop_words_.SetDuplicates(TDuplicates::Ignore);
  for (int i = 0; i < stop_words.Count(); ++i) stop_words_.Add(stop_words.Strings(i));
  space_chars_ = space_chars;
  include_chars_ = include_chars;
  text_params_loaded_ = true;
  text_params_changed_ = true;
}

void TDataCursor::SaveTextIndexParams() {
  if (!text_params_changed_ || IsRemoteSession()) return;
  WriteTextIndexParamsToPages();
  text_params_changed_ = false;
}

void TDataCursor::WriteTextIndexParamsToPages() {
  TDataTable& table = OpenLocalTable(table_, *this);
  const uint32_t payload = static_cast<uint32_t>(table.GetIndexPageSize()) - kPageHeaderSize;

  // The stream; a word longer than a page could carry is cut to the payload.
  std::vector<uint8_t> stream;
  auto put_int32 = [&](int32_t value) {
    uint8_t bytes[4];
    WriteInt32Value(bytes, value);
    stream.insert(stream.end(), bytes, bytes + 4);
  };
  put_int32(stop_words_.Count());
  for (int i = 0; i < stop_words_.Count(); ++i) {
    const std::string& word = stop_words_.Strings(i);
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(word.size()), payload);
    put_int32(static_cast<int32_t>(length));
    stream.insert(stream.end(), word.begin(), word.begin() + length);
  }
  uint8_t set[kCharSetImageSize];
  for (const TCharSet* source : {&space_chars_, &include_chars_}) {
    put_int32(static_cast<int32_t>(kCharSetImageSize));
    WriteCharSetImage(*source, set);
    stream.insert(stream.end(), set, set + kCharSetImageSize);
  }

  // Pages of the existing chain are reused in order; the chain is extended
  // with pages from the free-page chain (or new ones) when it is too short,
  // and pages it no longer needs are given back.
  BeginWrite();
  try {
    int32_t page_number = table.GetIndexDataPage(kTextIndexSlot);
    int32_t prior_number = 0;
    size_t offset = 0;
    bool first = true;
    while (first || offset < stream.size()) {
      if (page_number == 0) {
        page_number = TakeFreeIndexPage();
        if (first) {
          table.SetIndexDataPage(kTextIndexSlot, page_number);
        } else {
          TPinnedPage prior = table.GetIndexPage(this, kNoIndexPage, prior_number);
          if (!prior) RaiseCursorError(VORLEK_INDEXCORRUPT);
          prior->SetNextPage(page_number);
          prior->SetDirty(true);
        }
      }
      TPinnedPage page = table.GetIndexPage(this, kNoIndexPage, page_number);
      if (!page) RaiseCursorError(VORLEK_INDEXCORRUPT);
      const int32_t old_next = page->IsRaw() ? page->NextPage() : 0;
      page->SetPageType(kPageTypeRaw);
      page->ResizeToPageSize();
      const uint32_t part = static_cast<uint32_t>(std::min<size_t>(payload, stream.size() - offset));
      std::memset(page->Data(), 0, page->Size());
      std::memcpy(page->Data(), stream.data() + offset, part);
      offset += part;
      page->SetPriorPage(prior_number);
      const bool more = offset < stream.size();
      page->SetNextPage(more ? old_next : 0);
      page->SetDirty(true);
      page.Release();
      if (!more && old_next != 0) FreeIndexPageChain(old_next);
      prior_number = page_number;
      page_number = more ? old_next : 0;
      first = false;
    }
    FlushBuffers(false, false, false, true, false);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

int32_t TDataCursor::TakeFreeIndexPage() {
  TDataTable& table = OpenLocalTable(table_, *this);
  const int32_t head = table.GetFreeIndexPage();
  const int64_t new_page = int64_t{table.GetIndexPageCount()} + 1;
  TPinnedPage page = table.GetIndexPage(this, kNoIndexPage, head);
  if (!page) RaiseCursorError(VORLEK_INDEXCORRUPT);
  if (head != new_page) {
    const int32_t next = page->NextPage();
    // A free chain that loops or leads outside the file would hand out a
    // page twice.
    if (next == head || next < 0 || next > new_page) RaiseCursorError(VORLEK_INDEXCORRUPT);
    table.SetFreeIndexPage(next);
  }
  page->Clear(kNoIndexPage);
  page->SetDirty(true);
  return head;
}

void TDataCursor::FreeIndexPageChain(int32_t first_page) {
  TDataTable& table = OpenLocalTable(table_, *this);
  int32_t number = first_page;
  for (uint32_t freed = 0; number != 0; ++freed) {
    if (freed >= table.GetIndexPageCount()) RaiseCursorError(VORLEK_INDEXCORRUPT);
    TPinnedPage page = table.GetIndexPage(this, kNoIndexPage, number);
    if (!page || !page->IsRaw()) RaiseCursorError(VORLEK_INDEXCORRUPT);
    const int32_t next = page->NextPage();
    const int32_t head = table.GetFreeIndexPage();
    const int32_t new_page = static_cast<int32_t>(table.GetIndexPageCount()) + 1;
    page->Clear(kNoIndexPage);
    page->SetNextPage(head == new_page ? 0 : head);
    page->SetDirty(true);
    table.SetFreeIndexPage(number);
    number = next;
  }
}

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
        if (stream_record_error_event_)
          stream_record_error_event_(record_size_, static_cast<uint32_t>(ReadInt32Value(value_bytes)),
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
