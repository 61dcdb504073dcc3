#pragma once
// BLOB access as the cursor offers it: each call forwards to the open BLOBs
// (TDataCursor::blobs_); cursor_blobs.h says how a value is named in its
// slot, what each operation does and raises, and in what order a record
// post runs them.
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/blob_buffer.h"
#include "engine/cursor/cursor_blobs.h"

namespace vorlek {

template <class Cursor>
class TCursorBlobCalls {
 public:
  uint32_t OpenBlob(uint16_t field_number, uint8_t* record, uint8_t mode, bool table_desc = false,
                    bool auto_free = false, bool no_server = false) {
    return Self().blobs_.OpenBlob(field_number, record, mode, table_desc, auto_free, no_server);
  }
  void FreeBlob(uint16_t field_number, uint8_t* record, bool table_desc = false, uint8_t server_flag = 0) {
    Self().blobs_.FreeBlob(field_number, record, table_desc, server_flag);
  }
  uint32_t GetBlob(uint16_t field_number, const uint8_t* record, bool table_desc, uint32_t offset, uint32_t length,
                   void* destination) {
    return Self().blobs_.GetBlob(field_number, record, table_desc, offset, length, destination);
  }
  void PutBlob(uint16_t field_number, uint8_t* record, bool table_desc, uint32_t offset, uint32_t length,
               const void* source) {
    Self().blobs_.PutBlob(field_number, record, table_desc, offset, length, source);
  }
  void TruncateBlob(uint16_t field_number, uint8_t* record, bool table_desc, uint32_t size) {
    Self().blobs_.TruncateBlob(field_number, record, table_desc, size);
  }
  uint32_t GetBlobSize(uint16_t field_number, const uint8_t* record, bool table_desc = false) {
    return Self().blobs_.GetBlobSize(field_number, record, table_desc);
  }
  const std::vector<uint8_t>& ReadBlobValue(uint16_t field_number, uint8_t* record) {
    return Self().blobs_.ReadValue(field_number, record);
  }
  TBlobBuffer& GetOpenBlob(uint16_t field_number, const uint8_t* record, bool table_desc = false) {
    return Self().blobs_.GetOpenBlob(field_number, record, table_desc);
  }
  void FreeAllBlobs(bool all, bool no_server = false) { Self().blobs_.FreeAllBlobs(all, no_server); }
  size_t OpenBlobCount() const { return Self().blobs_.OpenBlobCount(); }

  // Posting, cancelling and deleting a record's BLOBs.
  void StampModifiedBlobs(uint8_t* record, bool table_desc = false) {
    Self().blobs_.StampModifiedBlobs(record, table_desc);
  }
  bool SaveModifiedBlobs() { return Self().blobs_.SaveModifiedBlobs(); }
  void PutOpenBlobs(uint8_t* record, bool table_desc = false) { Self().blobs_.PutOpenBlobs(record, table_desc); }
  void ReleaseRecordBlobs(uint8_t* record, bool table_desc = false) {
    Self().blobs_.ReleaseRecordBlobs(record, table_desc);
  }
  void ReleasePostedRemoteBlobs(const uint8_t* record) { Self().blobs_.ReleasePostedRemoteBlobs(record); }
  void CancelBlobChanges(uint8_t* record) { Self().blobs_.CancelBlobChanges(record); }
  void EmptyRecordBlobs(uint8_t* record, bool table_desc = false) {
    Self().blobs_.EmptyRecordBlobs(record, table_desc);
  }
  void FreeRecordBlobChains(const uint8_t* record, bool table_desc = false) {
    Self().blobs_.FreeRecordBlobChains(record, table_desc);
  }
  // The BLOB file's chains.
  void LoadBlobChain(TBlobBuffer& blob) { Self().blobs_.LoadBlobChain(blob); }
  void SaveBlobChain(TBlobBuffer& blob, int32_t stored_stamp) { Self().blobs_.SaveBlobChain(blob, stored_stamp); }

 private:
  Cursor& Self() { return static_cast<Cursor&>(*this); }
  const Cursor& Self() const { return static_cast<const Cursor&>(*this); }
};

}  // namespace vorlek
