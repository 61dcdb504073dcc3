// The cursor's BLOB set (cursor_blobs.h): the open BLOBs it keeps, reading
// and changing them in memory, and moving values between the BLOB file, the
// open BLOBs and the record buffers when a record is posted, cancelled or
// deleted.
//
// The slot of a BLOB field in a record image (offsets from the field's slot
// offset; integers little-endian):
//
//   offset  width  field
//   ------  -----  ------------------------------------------------------------
//        0      1  null byte: 0 (NULL) exactly when the value is empty
//        1      4  first block, signed: first block of the value's chain in
//                  the BLOB file, 0 = none; while the value is open on a
//                  cursor, the negated number of the cursor's open BLOB
//        5      4  BLOB stamp, signed: the owner stamp every block of the
//                  chain carries
//
// A stored record never holds a negative first block: PutOpenBlobs puts the
// real references back before a record image is written.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/cursor_blobs.h"

#include "engine/cursor/data_cursor.h"

namespace vorlek {

int32_t TCursorBlobs::SlotFirstBlock(const uint8_t* record, const TFieldDesc& desc) {
  return ReadInt32Value(record + desc.offset + kBlobSlotFirstBlockOffset);
}

int32_t TCursorBlobs::SlotStamp(const uint8_t* record, const TFieldDesc& desc) {
  return ReadInt32Value(record + desc.offset + kBlobSlotStampOffset);
}

void TCursorBlobs::WriteSlotReference(uint8_t* record, const TFieldDesc& desc, int32_t first_block, bool has_value) {
  record[desc.offset] = has_value ? kFieldSlotHasValue : kFieldSlotNull;
  WriteInt32Value(record + desc.offset + kBlobSlotFirstBlockOffset, first_block);
}

void TCursorBlobs::WriteSlotStamp(uint8_t* record, const TFieldDesc& desc, int32_t stamp) {
  WriteInt32Value(record + desc.offset + kBlobSlotStampOffset, stamp);
}

int32_t TCursorBlobs::HandleOfSlot(int32_t first_block) {
  if (first_block >= 0 || first_block == std::numeric_limits<int32_t>::min()) return 0;
  return -first_block;
}

namespace {

// Runs body inside the cursor's read bracket, releasing the read lock on
// every path.
template <class Body>
void WithinReadBracket(TCursorLocks& locks, Body&& body) {
  locks.RefreshView();
  try {
    body();
  } catch (...) {
    // The failure of the body is the one to report.
    locks.EndReadQuietly();
    throw;
  }
  locks.EndRead();
}

}  // namespace

TCursorBlobs::TOpenBlob::TOpenBlob(TCursorServices& cursor, TTableServices* table, int32_t handle)
    : TBlobBuffer(&cursor, table), handle(handle) {}

TCursorBlobs::TCursorBlobs(const TParts& parts) : parts_(parts), fields_(parts.fields.Descriptors()) {}

TDataTable& TCursorBlobs::OpenTable() const {
  TDataTable* table = parts_.open_state.Table();
  if (table == nullptr) parts_.errors.RaiseCursorError(VORLEK_OSEBADF);
  return *table;
}

TCursorBlobs::~TCursorBlobs() = default;

TCursorLocalBlobs::~TCursorLocalBlobs() = default;

void TCursorBlobs::Clear() { open_blobs_.clear(); }

void TCursorLocalBlobs::Clear() {
  TCursorBlobs::Clear();
  value_reader_.reset();
}

// ---------------------------------------------------------------------------
// Finding open BLOBs
// ---------------------------------------------------------------------------

const TFieldDesc& TCursorBlobs::BlobFieldDesc(uint16_t field_number, bool table_desc) const {
  const TFieldDesc& desc =
      table_desc ? parts_.fields.GetTableFieldDesc(field_number) : parts_.fields.GetFieldDesc(field_number);
  if (desc.type != kFieldTypeBlob || desc.computed)
    parts_.errors.RaiseCursorError(VORLEK_NOTABLOB, {.field = desc.name});
  return desc;
}

bool TCursorLocalBlobs::TableKeepsFields() const { return parts_.open_state.Table() != nullptr; }

std::vector<const TFieldDesc*> TCursorBlobs::BlobFields(bool table_desc) const {
  std::vector<const TFieldDesc*> blob_fields;
  auto take = [&](const TFieldDesc* desc) {
    if (desc != nullptr && desc->type == kFieldTypeBlob && !desc->computed) blob_fields.push_back(desc);
  };
  if (table_desc && TableKeepsFields()) {
    const TDataTable& table = OpenTable();
    for (uint32_t position = 1; position <= table.GetFieldCount(); ++position)
      take(table.GetFieldDescriptor(position));
  } else {
    for (const auto& field : fields_) take(field.get());
  }
  return blob_fields;
}

TCursorBlobs::TOpenBlob* TCursorBlobs::FindOpenBlob(const TFieldDesc& desc, const uint8_t* record) const {
  const int32_t handle = HandleOfSlot(SlotFirstBlock(record, desc));
  if (handle == 0) return nullptr;
  for (const auto& entry : open_blobs_) {
    auto* blob = static_cast<TOpenBlob*>(entry.get());
    // The number must also sit in that BLOB's own slot: a buffer copied
    // between fields does not name another field's value.
    if (blob->handle == handle && blob->FieldDesc().offset == desc.offset) return blob;
  }
  return nullptr;
}

TCursorBlobs::TOpenBlob& TCursorBlobs::RequireOpenBlob(const TFieldDesc& desc, const uint8_t* record) const {
  TOpenBlob* blob = FindOpenBlob(desc, record);
  if (blob == nullptr) parts_.errors.RaiseCursorError(VORLEK_INVALIDBLOBHANDLE, {.field = desc.name});
  return *blob;
}

TBlobBuffer& TCursorBlobs::GetOpenBlob(uint16_t field_number, const uint8_t* record, bool table_desc) {
  return RequireOpenBlob(BlobFieldDesc(field_number, table_desc), record);
}

int32_t TCursorBlobs::NewBlobHandle() {
  // Numbers run on rather than being reused at once, so that a buffer still
  // holding a freed BLOB's number is refused instead of naming the next one.
  for (;;) {
    last_blob_handle_ = last_blob_handle_ == std::numeric_limits<int32_t>::max() ? 1 : last_blob_handle_ + 1;
    const bool in_use = std::any_of(open_blobs_.begin(), open_blobs_.end(), [&](const auto& entry) {
      return static_cast<const TOpenBlob*>(entry.get())->handle == last_blob_handle_;
    });
    if (!in_use) return last_blob_handle_;
  }
}

void TCursorBlobs::RemoveOpenBlob(const TBlobBuffer* blob) {
  auto it = std::find_if(open_blobs_.begin(), open_blobs_.end(),
                         [&](const auto& entry) { return entry.get() == blob; });
  if (it != open_blobs_.end()) open_blobs_.erase(it);
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

void TCursorBlobs::Reopen(TBlobBuffer& blob, uint8_t mode, bool auto_free, const TFieldDesc& desc) const {
  if (mode == kBlobOpenReadWrite && blob.AutoFree() && !auto_free) {
    blob.SetAutoFree(false);
  } else {
    if (blob.OpenCount() == std::numeric_limits<uint16_t>::max())
      parts_.errors.RaiseCursorError(VORLEK_OPENBLOBLIMIT, {.field = desc.name});
    blob.AddRef();
  }
  // Whoever opens the value for writing must be able to write it: the
  // writes of a BLOB left read-only would be dropped without a word.
  if (mode == kBlobOpenReadWrite) blob.SetOpenMode(kBlobOpenReadWrite);
}

uint32_t TCursorBlobs::OpenBlob(uint16_t field_number, uint8_t* record, uint8_t mode, bool table_desc, bool auto_free,
                               bool no_server) {
  return OpenValue(BlobFieldDesc(field_number, table_desc), record, mode, table_desc, auto_free, no_server);
}

uint32_t TCursorBlobs::AddOpenBlob(std::unique_ptr<TOpenBlob> blob, const TFieldDesc& desc, uint8_t* record) {
  const uint32_t size = static_cast<uint32_t>(blob->Size());
  WriteSlotReference(record, desc, -blob->handle, size > 0);
  open_blobs_.push_back(std::move(blob));
  return size;
}

uint32_t TCursorLocalBlobs::OpenValue(const TFieldDesc& desc, uint8_t* record, uint8_t mode, bool table_desc,
                                      bool auto_free, bool /*no_server*/) {
  uint32_t size = 0;
  WithinReadBracket(parts_.locks, [&] {
    const int32_t first_block = SlotFirstBlock(record, desc);
    if (first_block < 0) {
      TOpenBlob* open = FindOpenBlob(desc, record);
      if (open == nullptr) parts_.errors.RaiseCursorError(VORLEK_INVALIDBLOBOFFSET, {.field = desc.name});
      Reopen(*open, mode, auto_free, desc);
      size = static_cast<uint32_t>(open->Size());
      return;
    }
    if (open_blobs_.size() >= kMaxOpenBlobs) parts_.errors.RaiseCursorError(VORLEK_OPENBLOBLIMIT, {.field = desc.name});

    auto blob = std::make_unique<TOpenBlob>(parts_.services, parts_.open_state.Table(), NewBlobHandle());
    blob->SetFieldDesc(desc);
    blob->SetFirstBlock(first_block);
    blob->SetBlobStamp(SlotStamp(record, desc));
    blob->stored_stamp = blob->BlobStamp();
    blob->owner_record = GetRecordLink(record);
    blob->SetOpenMode(mode);
    blob->SetAutoFree(auto_free);
    LoadOpenBlob(*blob, desc, record, table_desc);
    blob->AddRef();

    // The full-text index finds the words a modify removes in the value as
    // it was loaded.
    const TIndexDesc& text_index = OpenTable().GetIndexDefinition(kTextIndexSlot);
    for (uint8_t i = 0; i < text_index.key_field_count && i < kMaxIndexKeyFields; ++i) {
      if (text_index.key_field_numbers[i] == desc.number) {
        blob->LoadedCopy() = blob->Bytes();
        break;
      }
    }

    size = AddOpenBlob(std::move(blob), desc, record);
  });
  return size;
}

void TCursorLocalBlobs::LoadOpenBlob(TOpenBlob& blob, const TFieldDesc& desc, uint8_t* record, bool table_desc) {
  TBlobFile& file = OpenTable().BlobFile();
  if (file.TryLoadBlobChain(&parts_.services, blob) == TBlobLoadResult::Loaded) return;

  // The chain was freed or rewritten since the record was read (another
  // user changed or deleted the record): the record is read again from the
  // file and its reference tried once more.
  const uint32_t record_bytes = table_desc ? OpenTable().GetRecordSize() : parts_.fields.GetRecordSize();
  const int32_t owner = blob.owner_record;
  if (owner <= 0 || uint32_t(owner) > parts_.table_slots.GetPhysicalRecordCount())
    parts_.errors.RaiseCursorError(VORLEK_MEMOCORRUPT, {.field = desc.name});
  TRecord* slot = parts_.table_slots.GetRecordBuffer(static_cast<uint32_t>(owner), kReadNoAhead, true);
  if (slot == nullptr) slot = parts_.table_slots.GetRecordBuffer(static_cast<uint32_t>(owner), kReadNoAhead, true);
  if (slot == nullptr) parts_.errors.RaiseCursorError(VORLEK_MEMOCORRUPT, {.field = desc.name});
  if (slot->IsFree()) {
    parts_.table_slots.ReleaseRecordBuffer(slot);
    parts_.errors.RaiseCursorError(VORLEK_KEYORRECDELETED, {.field = desc.name});
  }
  // Other BLOBs open in the buffer keep their slots: the fresh image must
  // not leave them open but unnamed.
  struct TKeptSlot {
    const TFieldDesc* desc;
    std::array<uint8_t, 1 + kBlobReferenceSize> bytes;
  };
  std::vector<TKeptSlot> kept;
  for (const TFieldDesc* other : BlobFields(table_desc)) {
    if (FindOpenBlob(*other, record) == nullptr) continue;
    TKeptSlot entry{other, {}};
    std::memcpy(entry.bytes.data(), record + other->offset, entry.bytes.size());
    kept.push_back(entry);
  }
  std::memcpy(record, slot->Data(), std::min<size_t>(slot->Size(), record_bytes));
  parts_.table_slots.ReleaseRecordBuffer(slot);
  for (const auto& entry : kept) std::memcpy(record + entry.desc->offset, entry.bytes.data(), entry.bytes.size());
  if (!table_desc) parts_.fields.ComputeFields(record);

  const int32_t first_block = SlotFirstBlock(record, desc);
  if (first_block < 0) parts_.errors.RaiseCursorError(VORLEK_MEMOCORRUPT, {.field = desc.name});
  blob.SetFirstBlock(first_block);
  blob.SetBlobStamp(SlotStamp(record, desc));
  blob.stored_stamp = blob.BlobStamp();
  blob.owner_record = GetRecordLink(record);
  if (file.TryLoadBlobChain(&parts_.services, blob) != TBlobLoadResult::Loaded)
    parts_.errors.RaiseCursorError(VORLEK_MEMOCORRUPT, {.field = desc.name});
}

const std::vector<uint8_t>& TCursorBlobs::ReadValue(uint16_t field_number, uint8_t* record) {
  const TFieldDesc& desc = BlobFieldDesc(field_number, true);
  if (SlotFirstBlock(record, desc) < 0) return ReadThroughOpenBlob(field_number, desc, record);
  return ReadStoredValue(field_number, desc, record);
}

const std::vector<uint8_t>& TCursorBlobs::ReadThroughOpenBlob(uint16_t field_number, const TFieldDesc& desc,
                                                              uint8_t* record) {
  const uint32_t size = OpenBlob(field_number, record, kBlobOpenInternalRead, true, false, false);
  try {
    read_value_.resize(size);
    if (size > 0) RequireOpenBlob(desc, record).ReadBytes(0, size, read_value_.data());
  } catch (...) {
    FreeBlob(field_number, record, true, 0);
    throw;
  }
  FreeBlob(field_number, record, true, 0);
  return read_value_;
}

const std::vector<uint8_t>& TCursorLocalBlobs::ReadStoredValue(uint16_t /*field_number*/, const TFieldDesc& desc,
                                                               uint8_t* record) {
  // Refused where OpenBlob would refuse to open one more.
  if (open_blobs_.size() >= kMaxOpenBlobs) parts_.errors.RaiseCursorError(VORLEK_OPENBLOBLIMIT, {.field = desc.name});
  WithinReadBracket(parts_.locks, [&] {
    // The buffer names its table in the errors it raises.
    if (value_reader_ == nullptr || value_reader_table_ != parts_.open_state.Table()) {
      value_reader_ = std::make_unique<TOpenBlob>(parts_.services, parts_.open_state.Table(), 0);
      value_reader_table_ = parts_.open_state.Table();
    }
    TOpenBlob& blob = *value_reader_;
    blob.SetFieldDesc(desc);
    blob.SetFirstBlock(SlotFirstBlock(record, desc));
    blob.SetBlobStamp(SlotStamp(record, desc));
    blob.stored_stamp = blob.BlobStamp();
    blob.owner_record = GetRecordLink(record);
    blob.SetOpenMode(kBlobOpenInternalRead);
    LoadOpenBlob(blob, desc, record, true);
    // The slot as the last close of an open BLOB leaves it.
    WriteSlotReference(record, desc, blob.FirstBlock(), blob.FirstBlock() != 0);
    WriteSlotStamp(record, desc, blob.stored_stamp);
  });
  return value_reader_->Bytes();
}

// ---------------------------------------------------------------------------
// Freeing
// ---------------------------------------------------------------------------

void TCursorBlobs::CloseOpenBlob(TOpenBlob& blob, const TFieldDesc& desc, uint8_t* record, bool table_desc,
                                uint8_t server_flag) {
  blob.Release();
  if (blob.OpenCount() > 0) {
    WriteSlotReference(record, desc, -blob.handle, blob.Size() > 0);
    return;
  }
  std::exception_ptr failure;
  try {
    ReleaseValue(blob, desc, record, table_desc, server_flag);
  } catch (...) {
    // The open BLOB goes whatever the value's home answered; its slot must
    // not keep naming a BLOB that is gone.
    failure = std::current_exception();
  }
  WriteSlotReference(record, desc, blob.FirstBlock(), blob.FirstBlock() != 0);
  WriteSlotStamp(record, desc, blob.stored_stamp);
  RemoveOpenBlob(&blob);
  if (failure) std::rethrow_exception(failure);
}

void TCursorBlobs::FreeBlob(uint16_t field_number, uint8_t* record, bool table_desc, uint8_t server_flag) {
  const TFieldDesc& desc = BlobFieldDesc(field_number, table_desc);
  CloseOpenBlob(RequireOpenBlob(desc, record), desc, record, table_desc, server_flag);
}

void TCursorBlobs::FreeAllBlobs(bool all, bool no_server) {
  std::exception_ptr failure;
  if (!no_server) {
    try {
      ReleaseAllValues(all);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (size_t i = open_blobs_.size(); i > 0; --i) {
    if (all || open_blobs_[i - 1]->AutoFree()) open_blobs_.erase(open_blobs_.begin() + static_cast<ptrdiff_t>(i - 1));
  }
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Reading and writing
// ---------------------------------------------------------------------------

uint32_t TCursorBlobs::GetBlob(uint16_t field_number, const uint8_t* record, bool table_desc, uint32_t offset,
                              uint32_t length, void* destination) {
  const TFieldDesc& desc = BlobFieldDesc(field_number, table_desc);
  return RequireOpenBlob(desc, record).ReadBytes(offset, length, destination);
}

void TCursorBlobs::PutBlob(uint16_t field_number, uint8_t* record, bool table_desc, uint32_t offset,
                          uint32_t length, const void* source) {
  const TFieldDesc& desc = BlobFieldDesc(field_number, table_desc);
  TOpenBlob& blob = RequireOpenBlob(desc, record);
  if (blob.OpenMode() != kBlobOpenReadWrite) return;
  blob.WriteBytes(offset, length, source);
  WriteSlotReference(record, desc, -blob.handle, blob.Size() > 0);
}

void TCursorBlobs::TruncateBlob(uint16_t field_number, uint8_t* record, bool table_desc, uint32_t size) {
  const TFieldDesc& desc = BlobFieldDesc(field_number, table_desc);
  TOpenBlob& blob = RequireOpenBlob(desc, record);
  if (blob.OpenMode() != kBlobOpenReadWrite) return;
  blob.SetSize(size);
  blob.SetModified(true);
  WriteSlotReference(record, desc, -blob.handle, blob.Size() > 0);
}

uint32_t TCursorBlobs::GetBlobSize(uint16_t field_number, const uint8_t* record, bool table_desc) {
  const TFieldDesc& desc = BlobFieldDesc(field_number, table_desc);
  return static_cast<uint32_t>(RequireOpenBlob(desc, record).Size());
}

// ---------------------------------------------------------------------------
// Posting, cancelling and deleting
// ---------------------------------------------------------------------------

void TCursorLocalBlobs::StampModifiedBlobs(uint8_t* record, bool table_desc) {
  for (const TFieldDesc* desc : BlobFields(table_desc)) {
    TOpenBlob* blob = FindOpenBlob(*desc, record);
    if (blob == nullptr || !blob->Modified() || blob->OpenMode() == kBlobOpenInternalRead) continue;
    blob->SetBlobStamp(parts_.table_slots.NextBlobStamp());
    WriteSlotStamp(record, *desc, blob->BlobStamp());
  }
}

bool TCursorBlobs::SaveModifiedBlobs() {
  std::vector<TOpenBlob*> modified;
  for (const auto& entry : open_blobs_) {
    auto* blob = static_cast<TOpenBlob*>(entry.get());
    if (blob->Modified() && blob->OpenMode() != kBlobOpenInternalRead) modified.push_back(blob);
  }
  if (modified.empty()) return false;
  SaveValues(modified);
  return true;
}

void TCursorLocalBlobs::SaveValues(const std::vector<TOpenBlob*>& modified) {
  // The values of one post belong to one record: a changed BLOB of another
  // record here would be stored under the wrong record's reference.
  for (const TOpenBlob* blob : modified) {
    if (blob->owner_record != modified.front()->owner_record) {
      const std::string& field = blob->FieldDesc().name;
      parts_.errors.RaiseCursorError(VORLEK_MEMOCORRUPT, {.field = field});
    }
  }
  for (TOpenBlob* blob : modified) {
    SaveBlobChain(*blob, blob->stored_stamp);
    blob->stored_stamp = blob->BlobStamp();
  }
}

void TCursorBlobs::PutOpenBlobs(uint8_t* record, bool table_desc) {
  // Every open BLOB, internal reads too: a stored record must never keep
  // a cursor's handle.
  for (const TFieldDesc* desc : BlobFields(table_desc)) {
    if (const TOpenBlob* blob = FindOpenBlob(*desc, record)) PutReference(record, *desc, *blob);
  }
}

void TCursorBlobs::PutStoredReference(uint8_t* record, const TFieldDesc& desc, const TOpenBlob& blob) {
  // An unchanged value's chain is the one it was loaded from, so its
  // reference is the one the slot held before.
  WriteSlotReference(record, desc, blob.FirstBlock(), blob.FirstBlock() != 0);
  WriteSlotStamp(record, desc, blob.stored_stamp);
}

void TCursorBlobs::ReleaseRecordBlobs(uint8_t* record, bool table_desc) {
  // Nothing open, nothing to release (every edit ends here).
  if (open_blobs_.empty()) return;
  for (const TFieldDesc* desc : BlobFields(table_desc)) {
    if (TOpenBlob* blob = FindOpenBlob(*desc, record)) CloseOpenBlob(*blob, *desc, record, table_desc, 0);
  }
}

void TCursorBlobs::ReleasePostedRemoteBlobs(const uint8_t* record) {
  for (const TFieldDesc* desc : BlobFields(false)) {
    TOpenBlob* blob = FindOpenBlob(*desc, record);
    if (blob == nullptr) continue;
    blob->Release();
    if (blob->OpenCount() == 0) RemoveOpenBlob(blob);
  }
}

void TCursorBlobs::CancelBlobChanges(uint8_t* record) {
  for (const TFieldDesc* desc : BlobFields(false)) {
    TOpenBlob* blob = FindOpenBlob(*desc, record);
    if (blob != nullptr && (!blob->Modified() || blob->AutoFree())) CloseOpenBlob(*blob, *desc, record, false, 0);
  }
}

void TCursorBlobs::EmptyRecordBlobs(uint8_t* record, bool table_desc) {
  for (const TFieldDesc* desc : BlobFields(table_desc)) {
    OpenBlob(desc->number, record, kBlobOpenReadWrite, table_desc, true, false);
    TruncateBlob(desc->number, record, table_desc, 0);
  }
}

void TCursorLocalBlobs::FreeRecordBlobChains(const uint8_t* record, bool table_desc) {
  TBlobFile& file = OpenTable().BlobFile();
  for (const TFieldDesc* desc : BlobFields(table_desc)) {
    const int32_t first_block = SlotFirstBlock(record, *desc);
    if (first_block >= 0) {
      file.FreeBlobChain(&parts_.services, first_block, SlotStamp(record, *desc));
      continue;
    }
    TOpenBlob& blob = RequireOpenBlob(*desc, record);
    file.FreeBlobChain(&parts_.services, blob.FirstBlock(), blob.stored_stamp);
    // The value stays in memory, but nothing of it is stored any more.
    blob.SetFirstBlock(0);
    blob.stored_stamp = kFreeBlockOwnerStamp;
  }
}

// ---------------------------------------------------------------------------
// Chains of the BLOB file
// ---------------------------------------------------------------------------

void TCursorLocalBlobs::LoadBlobChain(TBlobBuffer& blob) {
  OpenTable().BlobFile().LoadBlobChain(&parts_.services, blob);
}

void TCursorLocalBlobs::SaveBlobChain(TBlobBuffer& blob, int32_t stored_stamp) {
  TDataTable& table = OpenTable();
  // The chain is rewritten in place: it must still be the one the value was
  // read from. Freed since (owner 0), or taken by another value, it belongs
  // to someone else and is left alone.
  if (const int32_t first_block = blob.FirstBlock(); first_block != 0) {
    TPinnedBlock first = parts_.table_slots.GetBlobBlock(first_block);
    if (!first) first = parts_.table_slots.GetBlobBlock(first_block);
    if (!first || stored_stamp == kFreeBlockOwnerStamp || first->OwnerStamp() != stored_stamp) {
      const std::string& field = blob.FieldDesc().name;
      parts_.errors.RaiseCursorError(VORLEK_MEMOCORRUPT, {.field = field});
    }
  }
  if (blob.Size() > 0 && blob.BlobStamp() == kFreeBlockOwnerStamp) blob.SetBlobStamp(parts_.table_slots.NextBlobStamp());
  table.BlobFile().SaveBlobChain(&parts_.services, blob);
}

// ---------------------------------------------------------------------------
// The cursor's read-ahead of BLOB blocks
// ---------------------------------------------------------------------------

uint32_t TCursorLocalBlobs::ReadAhead(uint32_t n, uint8_t scan_direction) const {
  uint32_t limit = 1;
  if (const TDataTable* table = parts_.open_state.Table(); table != nullptr) {
    const TBlobFile& file = table->BlobFile();
    limit = file.ReadAheadLimit();
    if (scan_direction == kReadForward) {
      limit = file.ScanReadAheadLimit();
      n = limit;
    }
  }
  return std::clamp<uint32_t>(n, 1, std::max<uint32_t>(limit, 1));
}

uint32_t TDataCursor::GetBlobReadAhead(uint32_t n) { return blobs_.ReadAhead(n, buffers_.BlobScanDirection()); }

}  // namespace vorlek
