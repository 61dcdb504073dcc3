// The open table's data header values and the slots of its files, as the
// cursor reaches them (cursor_table_slots.h).
#include "engine/cursor/cursor_table_slots.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_file.h"
#include "engine/core/data_table.h"
#include "engine/core/index_page.h"
#include "engine/core/record_image.h"
#include "engine/core/table_services.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_remote.h"

namespace vorlek {

bool TCursorTableSlots::ReadsTable() const { return parts_.open_state.IsOpen(); }

// Reached only through ReadDataHeader after IsOpen has held, so the open state's table is taken as
// present here; the remote override returns the header the server last reported instead.
TTableFileHeader::TImage TCursorTableSlots::OpenDataHeader() const { return parts_.open_state.Table()->GetDataHeader(); }

// An open cursor takes the open table's header image. A closed one starts from a zeroed image and
// lets the cursor's closed-header reader fill it, from the table's files or the server. Any
// failure that reader raises ends the header read.
TTableFileHeader::TImage TCursorTableSlots::ReadDataHeader() {
  if (parts_.open_state.IsOpen()) return OpenDataHeader();
  TTableFileHeader::TImage header{};
  parts_.closed_header.ReadClosedDataHeader(header);
  return header;
}

TDataTable& TCursorTableSlots::OpenTable() const {
  TDataTable* table = parts_.open_state.Table();
  if (table == nullptr) parts_.errors.RaiseCursorError(VORLEK_OSEBADF);
  return *table;
}

// ---------------------------------------------------------------------------
// The data header
// ---------------------------------------------------------------------------

int32_t TCursorTableSlots::GetLastRecordID() {
  // Every header reader below follows this pattern: the live table while ReadsTable holds (a local
  // open cursor), otherwise a TDataFileHeader view over whatever image ReadDataHeader returns (a
  // remote open cursor's reported header, or any closed cursor's stored one).
  if (ReadsTable()) return parts_.open_state.Table()->GetLastRecordID();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).LastRecordID();
}

// Writers have no closed path: they go through OpenTable, so a cursor without its table raises
// VORLEK_OSEBADF instead of touching a stored header.
void TCursorTableSlots::SetLastRecordID(int32_t record_id) { OpenTable().SetLastRecordID(record_id); }

int32_t TCursorTableSlots::NextRecordID() { return OpenTable().NextRecordID(); }

int32_t TCursorTableSlots::GetLastAutoInc() {
  if (ReadsTable()) return parts_.open_state.Table()->GetLastAutoInc();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).LastAutoInc();
}

void TCursorTableSlots::SetLastAutoInc(int32_t value) { OpenTable().SetLastAutoInc(value); }

// A BLOB stamp is drawn from the open table's header sequence counter, so it needs the open table
// like the writers do.
int32_t TCursorTableSlots::NextBlobStamp() { return OpenTable().NextHeaderSequence(); }

int32_t TCursorTableSlots::GetBlobBlockSize() {
  if (ReadsTable()) return parts_.open_state.Table()->GetBlobBlockSize();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).BlobBlockSize();
}

int32_t TCursorTableSlots::GetBlobBlockPayload() {
  // Usable bytes per BLOB block: the block size minus the on-disk block header, e.g. a 512-byte
  // block leaves 512 - 18 = 494.
  return GetBlobBlockSize() - static_cast<int32_t>(kBlockDiskHeaderSize);
}

int32_t TCursorTableSlots::GetIndexPageSize() {
  if (ReadsTable()) return parts_.open_state.Table()->GetIndexPageSize();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).IndexPageSize();
}

int32_t TCursorTableSlots::GetIndexPagePayload() {
  // Usable bytes per index page after its header, e.g. 4096 - 13 = 4083. On a closed cursor the
  // size comes from the stored data header.
  return GetIndexPageSize() - static_cast<int32_t>(kPageHeaderSize);
}

uint32_t TCursorTableSlots::GetLocaleID() {
  // This test uses IsOpen rather than ReadsTable, so a remote open cursor also reports its field
  // set's collation locale rather than the header's locale.
  if (parts_.open_state.IsOpen()) return parts_.fields.CollationLocale();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).LocaleID();
}

uint16_t TCursorTableSlots::GetUserMajorVersion() {
  if (ReadsTable()) return parts_.open_state.Table()->GetUserMajorVersion();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).UserMajorVersion();
}

uint16_t TCursorTableSlots::GetUserMinorVersion() {
  if (ReadsTable()) return parts_.open_state.Table()->GetUserMinorVersion();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).UserMinorVersion();
}

std::string TCursorTableSlots::GetDescription() {
  if (ReadsTable()) return parts_.open_state.Table()->GetDescription();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).Description();
}

bool TCursorTableSlots::IsEncrypted() {
  if (ReadsTable()) return parts_.open_state.Table()->IsEncrypted();
  auto image = ReadDataHeader();
  return TDataFileHeader(image).Encrypted();
}

// On a local cursor the record count needs the open table; the remote override answers from the
// reported header while open and falls back here when closed.
int32_t TCursorTableSlots::GetTableRecordCount() const { return OpenTable().GetRecordCount(); }

uint16_t TCursorTableSlots::GetBlobFieldCount() const {
  const TDataTable* table = parts_.open_state.Table();
  // Unlike the other open-table readers, a missing table yields 0 rather than an error.
  return table != nullptr ? table->GetBlobFieldCount() : 0;
}

void TCursorTableSlots::SetTableRecordCount(int32_t count) { OpenTable().SetRecordCount(count); }

uint32_t TCursorTableSlots::GetPhysicalRecordCount() const { return OpenTable().GetPhysicalRecordCount(); }

uint32_t TCursorTableSlots::BlobBlocksFor(uint32_t length) {
  // Ceiling division done in 64 bits, so a length near UINT32_MAX plus the block size cannot wrap,
  // e.g. length 1000 with 512-byte blocks gives (1000 + 511) / 512 = 2, and length 0 gives 0. A
  // block size of zero or less, as read from the header, yields 0.
  const int64_t block_size = GetBlobBlockSize();
  if (block_size <= 0) return 0;
  return static_cast<uint32_t>((int64_t{length} + block_size - 1) / block_size);
}

// ---------------------------------------------------------------------------
// The data file's record slots
// ---------------------------------------------------------------------------

int32_t TCursorTableSlots::GetFreeRecord() { return OpenTable().GetFreeRecord(); }

void TCursorTableSlots::SetFreeRecord(int32_t head) { OpenTable().SetFreeRecord(head); }

uint32_t TCursorTableSlots::AllocateRecordSlot(uint8_t* record) {
  TDataTable& table = OpenTable();
  // A slot taken from the chain moves the head to its link; the data file
  // checks the chain and refuses a link that is not a free slot.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A nullptr slot means the table changed on disk while the slot was asked for, so one more
    // attempt is made. A second nullptr ends the loop and the allocation raises
    // VORLEK_FILECORRUPT.
    TRecord* slot = table.DataFile().AllocateRecordSlot(&parts_.services);
    if (slot == nullptr) continue;
    const uint32_t number = slot->BufferNo();
    // The copy stops at the smaller of the slot's size and the cursor's record size, so neither
    // buffer is read or written past its end.
    std::memcpy(record, slot->Data(), std::min<size_t>(slot->Size(), parts_.fields.GetRecordSize()));
    SetRecordLink(record, static_cast<int32_t>(number));
    // The slot's buffer goes back to the table before the number is returned; the caller works
    // only on its copy in record.
    table.ReleaseRecordBuffer(slot);
    return number;
  }
  parts_.errors.RaiseCursorError(VORLEK_FILECORRUPT);
}

void TCursorTableSlots::FreeRecordSlot(TRecord& record) {
  TDataTable& table = OpenTable();
  // With deleted slots kept, the slot is only marked free and is not put on the data file's free
  // chain, so allocation from the chain does not hand it out again.
  if (parts_.open_state.KeepDeletedSlots()) {
    record.SetStatus(kRecordStatusFree);
    return;
  }
  table.DataFile().FreeRecordSlot(record);
}

TRecord* TCursorTableSlots::GetRecordBuffer(uint32_t number, uint8_t direction, bool set_link) {
  TDataTable& table = OpenTable();
  // Every direction other than kReadNoAhead asks the table for read-ahead.
  TRecord* record = table.GetRecordBuffer(&parts_.services, direction, direction != kReadNoAhead, number);
  // Only a live slot gets its own number as its link, and only through SetNextFreeWithoutDirty. A
  // free slot keeps the link that chains it to the next free slot.
  if (record != nullptr && set_link && !parts_.open_state.KeepDeletedSlots() && !record->IsFree())
    record->SetNextFreeWithoutDirty(static_cast<int32_t>(number));
  return record;
}

void TCursorTableSlots::ReleaseRecordBuffer(TRecord* record) {
  // Accepts a null record and a cursor that has lost its table, so cleanup paths can release
  // without checking first.
  TDataTable* table = parts_.open_state.Table();
  if (record != nullptr && table != nullptr) table->ReleaseRecordBuffer(record);
}

// ---------------------------------------------------------------------------
// The BLOB file's blocks
// ---------------------------------------------------------------------------

int32_t TCursorTableSlots::GetFreeBlobBlock() { return OpenTable().GetFreeBlobBlock(); }

void TCursorTableSlots::SetFreeBlobBlock(int32_t head) { OpenTable().SetFreeBlobBlock(head); }

// Blocks come pinned through the table's cache; the data file and BLOB file keep their own free
// chains, read and set through the head accessors above.
TPinnedBlock TCursorTableSlots::AllocateBlobBlock() { return OpenTable().BlobFile().AllocateBlock(&parts_.services); }

void TCursorTableSlots::FreeBlobBlock(TBlock& block) { OpenTable().BlobFile().FreeBlock(block); }

TPinnedBlock TCursorTableSlots::GetBlobBlock(int64_t number) {
  return OpenTable().GetBlobBlock(&parts_.services, number);
}

// ---------------------------------------------------------------------------
// A remote cursor's: the reported header
// ---------------------------------------------------------------------------

TTableFileHeader::TImage TCursorRemoteTableSlots::OpenDataHeader() const { return remote_.DataHeader(); }

int32_t TCursorRemoteTableSlots::GetTableRecordCount() const {
  // Closed, the count is left to the base version, which needs the open table and so raises
  // VORLEK_OSEBADF when none is held.
  if (!parts_.open_state.IsOpen()) return TCursorTableSlots::GetTableRecordCount();
  TTableFileHeader::TImage image = remote_.DataHeader();
  return TDataFileHeader(image).RecordCount();
}

uint16_t TCursorRemoteTableSlots::GetBlobFieldCount() const {
  // Closed, the base version answers, giving 0 when no table is held; open, the value is the one
  // in the server's last reported header.
  if (!parts_.open_state.IsOpen()) return TCursorTableSlots::GetBlobFieldCount();
  TTableFileHeader::TImage image = remote_.DataHeader();
  return TDataFileHeader(image).BlobFieldCount();
}

}  // namespace vorlek
