#pragma once
// The BLOB file of a table: the values of its BLOB, memo and graphic fields,
// each stored as a chain of fixed-size blocks. A record slot holds only the
// value's reference (first block and stamp).
//
// File layout:
//
//   offset                      size        content
//   --------------------------  ----------  -------------------------------------
//   0                           512         header: the common table file part
//                                           (free-block head at 25, next block
//                                           number at 29), byte 33 the header-
//                                           changed flag, 34..511 zero;
//                                           enciphered as one unit when the
//                                           table is encrypted
//   512 + (n - 1) * block size  block size  block n (n from 1)
//
// The block size (64..65536) is the data header's; the table hands it over
// before the file is opened or created.
//
// Block layout (the whole image, header included, is enciphered when the
// table is encrypted; integers little-endian):
//
//   offset  width  field
//   ------  -----  ------------------------------------------------------------
//        0      4  prior block, signed: previous block of the chain, 0 in the
//                  first block
//        4      4  next block, signed: next block of the chain, 0 in the last;
//                  in a free block the next free block, 0 ends the free list
//        8      2  used bytes, unsigned: payload bytes that hold data
//       10      4  owner stamp, signed: the stamp of the value the chain holds,
//                  in every block of the chain; 0 in a free block
//       14      4  BLOB size, signed: in the first block the stored size of the
//                  whole value (after compression); 0 in the others
//       18    ...  payload: block size - 18 bytes
//
// Stamps are drawn from the data header's counter, which hands out 1 and up,
// so no value carries stamp 0: a freed block is cleared to owner 0, which
// lets a stale reference or a damaged free list be told from a live chain.
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/blob_buffer.h"
#include "engine/core/blob_scan_window.h"
#include "engine/core/buffer_cache.h"
#include "engine/core/table_file_header.h"
#include "engine/core/table_services.h"
#include "engine/lib/recycled_blocks.h"

namespace vorlek {

inline constexpr uint32_t kBlockPriorOffset = 0;
inline constexpr uint32_t kBlockNextOffset = 4;
inline constexpr uint32_t kBlockUsedBytesOffset = 8;
inline constexpr uint32_t kBlockOwnerStampOffset = 10;
inline constexpr uint32_t kBlockBlobSizeOffset = 14;
inline constexpr uint32_t kBlockHeaderSize = 18;
static_assert(kBlockHeaderSize == kBlockDiskHeaderSize);

inline constexpr int64_t kBlobFirstBlockOffset = 512;

// The owner stamp of a free block; never the stamp of a value.
inline constexpr int32_t kFreeBlockOwnerStamp = 0;

class TBlobFile;

// One cached block: the five header fields beside the payload (the TBuffer
// data, block size - 18 bytes).
class TBlock : public TBuffer {
 public:
  explicit TBlock(TBlobFile& file);

  // The inherited copy plus the header fields.
  void Assign(const TBuffer& other) override;
  // The inherited clear plus the header fields zeroed.
  void Clear(uint8_t argument) override;
  // Deciphers the whole image when encrypted, then takes header and payload.
  void LoadFromDisk(uint8_t* image) override;
  // Writes header and payload, then enciphers the whole image when encrypted.
  void SaveToDisk(uint8_t* image) override;

  // Each setter changes its field only when the value differs, and then
  // marks the block dirty.
  int32_t PriorBlock() const { return prior_block_; }
  void SetPriorBlock(int32_t block);
  int32_t NextBlock() const { return next_block_; }
  void SetNextBlock(int32_t block);
  // As stored; a damaged block may claim more than its payload.
  uint16_t UsedBytes() const { return used_bytes_; }
  // More than the payload: 10029. Bytes past the new count are dropped.
  void SetUsedBytes(uint16_t used);
  int32_t OwnerStamp() const { return owner_stamp_; }
  void SetOwnerStamp(int32_t stamp);
  int32_t BlobSize() const { return blob_size_; }
  void SetBlobSize(int32_t size);

  // Copies payload bytes from offset: offset + length beyond the payload is
  // 10029; copies no more than the used bytes hold past offset. -> bytes
  // copied.
  uint32_t ReadData(uint32_t offset, uint32_t length, void* destination) const;
  // Copies length bytes to payload offset; offset + length beyond the payload
  // is 10029. Used bytes := offset + length; dirty. -> length.
  uint32_t WriteData(uint32_t offset, uint32_t length, const void* source);

  // The payload size of the file's blocks.
  uint32_t Payload() const { return Size(); }

 private:
  [[noreturn]] void RaiseInvalidLength() const;

  int32_t prior_block_ = 0;
  int32_t next_block_ = 0;
  uint16_t used_bytes_ = 0;
  int32_t owner_stamp_ = 0;
  int32_t blob_size_ = 0;
};

// A block pinned in the cache for the life of the guard.
class TPinnedBlock {
 public:
  TPinnedBlock() = default;
  TPinnedBlock(TBlobFile& file, TBlock* block) : file_(&file), block_(block) {}
  ~TPinnedBlock() { Release(); }
  TPinnedBlock(TPinnedBlock&& other) noexcept : file_(other.file_), block_(other.block_) { other.block_ = nullptr; }
  TPinnedBlock& operator=(TPinnedBlock&& other) noexcept;
  TPinnedBlock(const TPinnedBlock&) = delete;
  TPinnedBlock& operator=(const TPinnedBlock&) = delete;

  TBlock* Get() const { return block_; }
  TBlock* operator->() const { return block_; }
  TBlock& operator*() const { return *block_; }
  explicit operator bool() const { return block_ != nullptr; }
  // Unpins now.
  void Release();

 private:
  TBlobFile* file_ = nullptr;
  TBlock* block_ = nullptr;
};

// What a load found: the value, or a chain that does not belong to it (a
// block freed or reused since the reference was read). The cursor may then
// read the record again and retry.
enum class TBlobLoadResult : uint8_t { Loaded = 0, NotOwned = 1 };

class TBlobFile : public TTableFile {
 public:
  explicit TBlobFile(TTableServices& table);
  // A statement's answer table makes and frees one each time (recycled_blocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TBlobFile>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<TBlobFile>::Give(block, size); }

  // The data header's block size; set before Open and CreateFile.
  uint32_t BlockSize() const { return block_size_; }
  void SetBlockSize(uint32_t block_size) { block_size_ = block_size; }
  // Payload bytes of every block.
  uint32_t BlockPayload() const { return PayloadSize(); }

  // Checks the block size (outside 64..65536: 8961) before the common open.
  void Open() override;
  // A block size outside 64..65536 is 9498; then a new header (current
  // version, the engine's signature, next block 1, changed) and the cache
  // sized. The table writes the header.
  void CreateFile() override;

  // ----- Header -----

  int32_t FreeBlockHead() const { return Header().FreeListHead(); }
  void SetFreeBlockHead(int32_t head);
  int32_t NextBlockNumber() const { return Header().NextBufferNumber(); }
  uint32_t AllocatedBlocks() const { return BufferCount(); }
  // 1..allocated blocks.
  bool IsBlockNumber(int64_t number) const { return number >= 1 && number <= int64_t{AllocatedBlocks()}; }

  // Logs and (unless verify_only) fixes: a file length not a whole number of
  // blocks past the header (the remainder is cut off), a next block number
  // that does not match the length, an invalid free-block head; a repair
  // also sets the current version. -> true when nothing was wrong.
  bool RepairHeader(TRepairLog& log, bool verify_only) override;

  // ----- Blocks -----

  // Block number, pinned; a number outside 1..allocated is 8963 (a damaged
  // link must never append a block). Empty when the cursor's change check
  // found the table changed on disk (nothing was read).
  // blocks_wanted: the blocks the caller is about to read from this one on
  // (the rest of a chain); the cursor bounds the read-ahead by it.
  TPinnedBlock GetBlock(TCursorServices* cursor, int64_t number, uint32_t blocks_wanted = 1);
  // The head of the free list, or a new block at the end: pinned, cleared
  // (all header fields and the payload zero, dirty when taken from the list).
  // A free list that leads outside the file, to itself or into a live chain
  // is 8963; a file at its maximum size is 9479.
  TPinnedBlock AllocateBlock(TCursorServices* cursor);
  // Clears the block (owner 0, no data), links it in front of the free list
  // and makes it the head.
  void FreeBlock(TBlock& block);

  // ----- Chains of values -----

  // Reads the value's chain from its first block into the buffer (none: an
  // empty value), checking each block's owner stamp against the buffer's
  // stamp, then uncompresses it; the buffer is then not modified. A next link
  // outside 1..allocated, a block met twice, a used count beyond the payload
  // or a stored size the file cannot hold is 8963; a chain that ends before
  // the stored size is 8711. A block of another owner (or freed) gives
  // NotOwned and leaves the buffer as it was. A table found changed on the
  // way (the cache dropped) is no answer: the chain is read again.
  TBlobLoadResult TryLoadBlobChain(TCursorServices* cursor, TBlobBuffer& blob);
  // As TryLoadBlobChain, with NotOwned raised as 8963.
  void LoadBlobChain(TCursorServices* cursor, TBlobBuffer& blob);
  // Writes the buffer's stored image (compressed at the field's level) into a
  // chain carrying the buffer's stamp: the blocks of the existing chain are
  // reused in order, starting with its first block, further ones come from
  // the free list or the end of the file, and what the old chain has left
  // over goes back to the free list. An empty value frees the whole chain and
  // gets first block 0. The old chain is checked whole before anything is
  // written (links within the file, no block twice, one owner, not a free
  // block): 8963 otherwise. The buffer's value stays uncompressed; its first
  // block is set and it is no longer modified. A value to store without a
  // stamp (0, the free blocks' owner) is 8963.
  void SaveBlobChain(TCursorServices* cursor, TBlobBuffer& blob);
  // Puts every block of the chain on the free list, after checking the whole
  // chain (links, no block twice, every block owned by stamp): 8963
  // otherwise, with nothing freed. First block 0 frees nothing.
  void FreeBlobChain(TCursorServices* cursor, int32_t first_block, int32_t stamp);

  // ----- Slots of the buffered file -----

  std::unique_ptr<TBuffer> CreateBuffer() override;
  // 9479 once the file has reached the engine's maximum file size.
  void CheckNewBuffer() override;
  uint32_t DiskSize() const override { return block_size_; }
  int64_t FirstBufferOffset() const override { return kBlobFirstBlockOffset; }
  // The cursor's GetBlobReadAhead of the blocks the read in progress wants.
  uint32_t CursorReadAhead(TCursorServices* cursor, uint8_t direction) override;

 private:
  // The blocks of the chain starting at first_block, in order, checked as
  // FreeBlobChain and SaveBlobChain say; every block must carry stamp.
  std::vector<int32_t> CollectChain(TCursorServices* cursor, int32_t first_block, int32_t stamp);
  // One walk of TryLoadBlobChain; nullopt when a block read found the table
  // changed and the cache dropped.
  std::optional<TBlobLoadResult> WalkBlobChain(TCursorServices* cursor, TBlobBuffer& blob);
  // The fields of one block of a walk, read from the cache or from the
  // scan window's image; the pin holds a cached block while it is read.
  struct TWalkBlock {
    int32_t next = 0;
    uint16_t used = 0;
    int32_t owner = 0;
    int32_t blob_size = 0;
    const uint8_t* payload = nullptr;
  };
  // Block number for a chain walk (blocks_wanted as GetBlock); nullopt when
  // the cursor's change check found the table changed (nothing was read).
  // A forward scan's block that the cache does not hold comes from the scan
  // window.
  std::optional<TWalkBlock> WalkBlock(TCursorServices* cursor, int32_t number, uint32_t blocks_wanted,
                                      TPinnedBlock& pin);
  // GetBlock for a walk that must not meet a changed table: 8963.
  TPinnedBlock RequireBlock(TCursorServices* cursor, int64_t number);
  void CheckBlockSize(TErrorCode code);
  [[noreturn]] void RaiseError(TErrorCode code);

  uint32_t block_size_ = 0;
  // What the block read in progress asked for; 1 outside GetBlock.
  uint32_t blocks_wanted_ = 1;
  TBlobScanWindow scan_window_;
  // The stored image a walk reads into, given to the value it loads in
  // exchange for the room of the value's former bytes.
  std::vector<uint8_t> walk_image_;
};

}  // namespace vorlek
