#pragma once
// The open table's data header values and its record and BLOB-block slots
// as the cursor offers them: each call forwards to the table slots
// (TDataCursor::table_slots_, cursor_table_slots.h says what each does); the
// record header of a record image is read and written as record_image.h
// lays it out.
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstdint>
#include <string>

#include "engine/core/record_image.h"
#include "engine/cursor/cursor_constants.h"
#include "engine/cursor/cursor_table_slots.h"
#include "engine/lib/md5.h"

namespace vorlek {

template <class Cursor>
class TCursorSlotCalls {
 public:
  int32_t GetLastRecordID() { return Self().table_slots_.GetLastRecordID(); }
  void SetLastRecordID(int32_t record_id) { Self().table_slots_.SetLastRecordID(record_id); }
  int32_t NextRecordID() { return Self().table_slots_.NextRecordID(); }
  int32_t GetLastAutoInc() { return Self().table_slots_.GetLastAutoInc(); }
  void SetLastAutoInc(int32_t value) { Self().table_slots_.SetLastAutoInc(value); }
  int32_t NextBlobStamp() { return Self().table_slots_.NextBlobStamp(); }
  int32_t GetBlobBlockSize() { return Self().table_slots_.GetBlobBlockSize(); }
  int32_t GetBlobBlockPayload() { return Self().table_slots_.GetBlobBlockPayload(); }
  int32_t GetIndexPageSize() { return Self().table_slots_.GetIndexPageSize(); }
  int32_t GetIndexPagePayload() { return Self().table_slots_.GetIndexPagePayload(); }
  uint32_t GetLocaleID() { return Self().table_slots_.GetLocaleID(); }
  uint16_t GetUserMajorVersion() { return Self().table_slots_.GetUserMajorVersion(); }
  uint16_t GetUserMinorVersion() { return Self().table_slots_.GetUserMinorVersion(); }
  std::string GetDescription() { return Self().table_slots_.GetDescription(); }
  bool IsEncrypted() { return Self().table_slots_.IsEncrypted(); }
  int32_t GetTableRecordCount() const { return Self().table_slots_.GetTableRecordCount(); }
  void SetTableRecordCount(int32_t count) { Self().table_slots_.SetTableRecordCount(count); }
  uint32_t GetPhysicalRecordCount() const { return Self().table_slots_.GetPhysicalRecordCount(); }
  uint32_t BlobBlocksFor(uint32_t length) { return Self().table_slots_.BlobBlocksFor(length); }

  int32_t GetFreeRecord() { return Self().table_slots_.GetFreeRecord(); }
  void SetFreeRecord(int32_t head) { Self().table_slots_.SetFreeRecord(head); }
  uint32_t AllocateRecordSlot(uint8_t* record) { return Self().table_slots_.AllocateRecordSlot(record); }
  void FreeRecordSlot(TRecord& record) { Self().table_slots_.FreeRecordSlot(record); }
  [[nodiscard]] TRecord* GetRecordBuffer(uint32_t number, uint8_t direction = kReadNoAhead, bool set_link = false) {
    return Self().table_slots_.GetRecordBuffer(number, direction, set_link);
  }
  void ReleaseRecordBuffer(TRecord* record) { Self().table_slots_.ReleaseRecordBuffer(record); }

  int32_t GetFreeBlobBlock() { return Self().table_slots_.GetFreeBlobBlock(); }
  void SetFreeBlobBlock(int32_t head) { Self().table_slots_.SetFreeBlobBlock(head); }
  TPinnedBlock AllocateBlobBlock() { return Self().table_slots_.AllocateBlobBlock(); }
  void FreeBlobBlock(TBlock& block) { Self().table_slots_.FreeBlobBlock(block); }
  TPinnedBlock GetBlobBlock(int64_t number) { return Self().table_slots_.GetBlobBlock(number); }
  void ReleaseBlobBlock(TPinnedBlock& block) { block.Release(); }

  // The record header of a record image (record_image.h).
  static uint8_t GetRecordStatus(const uint8_t* record) { return vorlek::GetRecordStatus(record); }
  static void SetRecordStatus(uint8_t* record, uint8_t status) { vorlek::SetRecordStatus(record, status); }
  static int32_t GetNextFree(const uint8_t* record) { return GetRecordLink(record); }
  static void SetNextFree(uint8_t* record, int32_t next) { SetRecordLink(record, next); }
  static int32_t GetRecordID(const uint8_t* record) { return vorlek::GetRecordID(record); }
  static void SetRecordID(uint8_t* record, int32_t record_id) { vorlek::SetRecordID(record, record_id); }
  static TMD5Digest GetRecordHash(const uint8_t* record) { return vorlek::GetRecordHash(record); }
  static void SetRecordHash(uint8_t* record, const TMD5Digest& hash) { vorlek::SetRecordHash(record, hash); }

 private:
  Cursor& Self() { return static_cast<Cursor&>(*this); }
  const Cursor& Self() const { return static_cast<const Cursor&>(*this); }
};

}  // namespace vorlek
