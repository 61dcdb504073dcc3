#pragma once
// An open BLOB: one value of a BLOB, memo or graphic field that a cursor holds
// whole in memory while it reads or changes it.
//
// The value lives here uncompressed; on its way into the BLOB file it is
// compressed at the field's BLOB compression level (0 stores the bytes as they
// are) and on its way back uncompressed. A cursor names an open BLOB in its
// record buffer by the object's handle (the registry of live objects), so the
// buffer is a TSafeObject: a stale handle is refused without touching freed
// memory.
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/core/table_services.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/safe_object.h"

namespace vorlek {

// The largest value a BLOB can hold: its size is a signed 32-bit count.
inline constexpr uint32_t kMaxBlobSize = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// Open modes of a cursor's BLOB.
inline constexpr uint8_t kBlobOpenRead = 1;
inline constexpr uint8_t kBlobOpenReadWrite = 2;
inline constexpr uint8_t kBlobOpenInternalRead = 3;  // read for the engine itself, never written back

class TBlobBuffer : public TSafeObject {
 public:
  // owner: the cursor that opened the value (nullptr in tools that work on a
  // file directly). table: names the errors the buffer raises (may be
  // nullptr). Not modified, empty, open count 0.
  explicit TBlobBuffer(TCursorServices* owner, TTableServices* table = nullptr);
  ~TBlobBuffer() override;

  TCursorServices* Owner() const { return owner_; }

  // ----- What the value is -----

  // The field the value belongs to; its BLOB compression level decides how
  // the value is stored.
  const TFieldDesc& FieldDesc() const { return field_desc_; }
  void SetFieldDesc(const TFieldDesc& desc) { field_desc_ = desc; }
  // The stamp of the value: kept in the record's BLOB reference and written
  // into every block of its chain as the owner stamp.
  int32_t BlobStamp() const { return blob_stamp_; }
  void SetBlobStamp(int32_t stamp) { blob_stamp_ = stamp; }
  // First block of the stored chain, 0 when the value has none.
  int32_t FirstBlock() const { return first_block_; }
  void SetFirstBlock(int32_t block) { first_block_ = block; }

  // ----- The bytes -----

  int32_t Size() const { return static_cast<int32_t>(data_.size()); }
  const uint8_t* Data() const { return data_.data(); }
  uint8_t* Data() { return data_.data(); }
  const std::vector<uint8_t>& Bytes() const { return data_; }
  // Replaces the whole value (a loaded chain); longer than kMaxBlobSize: 10029.
  // The modified flag is left alone.
  void AssignData(std::vector<uint8_t> data);
  // When n differs from the size: modified, the data cut or grown to n bytes
  // (the first bytes kept, new ones zero). Above kMaxBlobSize: 10029.
  void SetSize(uint32_t n);
  // Copies up to length bytes from offset into destination: all of them when
  // the value reaches offset + length, the rest of the value when it only
  // reaches past offset, else none. Reading past the end is not an error.
  uint32_t ReadBytes(uint32_t offset, uint32_t length, void* destination) const;
  // Writes length bytes at offset, growing the value to offset + length when
  // that is longer (bytes between the old end and offset are zero); modified.
  // An end beyond kMaxBlobSize: 10029.
  void WriteBytes(uint32_t offset, uint32_t length, const void* source);

  bool Modified() const { return modified_ != 0; }
  void SetModified(bool modified) { modified_ = modified ? 1 : 0; }

  // ----- The copy kept for cancel -----

  // Saved copy := the data, saved size := the size.
  void SaveOriginal();
  const std::vector<uint8_t>& SavedData() const { return saved_data_; }
  int32_t SavedSize() const { return saved_size_; }

  // ----- Compression -----

  // Whether the stored form differs from the value: the field's compression
  // level is above 0 and the value is not empty.
  bool IsCompressedWhenStored() const;
  // The bytes the BLOB file holds for the value, without changing the value:
  // compressed at the field's level, or the data as it is.
  std::vector<uint8_t> StoredImage() const;
  // Takes a loaded stored image as the value: uncompressed when the field
  // compresses, as it is otherwise (15002 when it cannot be uncompressed or
  // would pass kMaxBlobSize). The buffer is unchanged on failure.
  void AssignStoredImage(std::vector<uint8_t> stored);
  // As AssignStoredImage; stored is left holding the value's former bytes,
  // so that a reader loading one value after another reuses their room.
  void SwapStoredImage(std::vector<uint8_t>& stored);
  // In place: the data becomes its stored form (15001 when compression fails).
  void Compress();
  // In place: stored form back to the value (15002 when it fails, or when the
  // value would pass kMaxBlobSize).
  void Uncompress();

  // ----- Use by cursors -----

  uint16_t OpenCount() const { return open_count_; }
  void AddRef() { ++open_count_; }
  // Open count - 1, not below 0.
  void Release() {
    if (open_count_ > 0) --open_count_;
  }
  uint8_t OpenMode() const { return open_mode_; }
  void SetOpenMode(uint8_t mode) { open_mode_ = mode; }
  // Freed with the cursor's automatic BLOBs rather than by an explicit free.
  bool AutoFree() const { return auto_free_; }
  void SetAutoFree(bool auto_free) { auto_free_ = auto_free; }
  // The value as it was loaded, kept when the field feeds the full-text index
  // so that changed words can be found when the record is modified.
  std::vector<uint8_t>& LoadedCopy() { return loaded_copy_; }
  const std::vector<uint8_t>& LoadedCopy() const { return loaded_copy_; }

  // A client cursor's BLOB stands for one on the server.
  uint32_t RemoteHandle() const { return remote_handle_; }
  void SetRemoteHandle(uint32_t handle) { remote_handle_ = handle; }
  uint8_t RemoteState() const { return remote_state_; }
  void SetRemoteState(uint8_t state) { remote_state_ = state; }

 private:
  [[noreturn]] void RaiseInvalidLength() const;

  TCursorServices* owner_;
  TTableServices* table_;
  uint8_t modified_ = 0;
  int32_t blob_stamp_ = 0;
  TFieldDesc field_desc_;
  int32_t first_block_ = 0;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> saved_data_;
  int32_t saved_size_ = 0;
  uint16_t open_count_ = 0;
  uint8_t open_mode_ = kBlobOpenRead;
  bool auto_free_ = false;
  std::vector<uint8_t> loaded_copy_;
  uint32_t remote_handle_ = 0;
  uint8_t remote_state_ = 0;
};

}  // namespace vorlek
