#include "engine/core/blob_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// TBlock
// ---------------------------------------------------------------------------

TBlock::TBlock(TBlobFile& file) : TBuffer(file) {}

void TBlock::Assign(const TBuffer& other) {
  TBuffer::Assign(other);
  if (const auto* block = dynamic_cast<const TBlock*>(&other)) {
    prior_block_ = block->prior_block_;
    next_block_ = block->next_block_;
    used_bytes_ = block->used_bytes_;
    owner_stamp_ = block->owner_stamp_;
    blob_size_ = block->blob_size_;
  }
}

void TBlock::Clear(uint8_t argument) {
  TBuffer::Clear(argument);
  prior_block_ = 0;
  next_block_ = 0;
  used_bytes_ = 0;
  owner_stamp_ = 0;
  blob_size_ = 0;
}

void TBlock::LoadFromDisk(uint8_t* image) {
  DecipherDiskImage(image);
  prior_block_ = ReadInt32Value(image + kBlockPriorOffset);
  next_block_ = ReadInt32Value(image + kBlockNextOffset);
  used_bytes_ = ReadUInt16Value(image + kBlockUsedBytesOffset);
  owner_stamp_ = ReadInt32Value(image + kBlockOwnerStampOffset);
  blob_size_ = ReadInt32Value(image + kBlockBlobSizeOffset);
  const size_t payload = std::min<size_t>(Size(), File().DiskSize() - kBlockHeaderSize);
  if (payload > 0) std::memcpy(Data(), image + kBlockHeaderSize, payload);
  SetDirty(false);
}

void TBlock::SaveToDisk(uint8_t* image) {
  WriteInt32Value(image + kBlockPriorOffset, prior_block_);
  WriteInt32Value(image + kBlockNextOffset, next_block_);
  WriteUInt16Value(image + kBlockUsedBytesOffset, used_bytes_);
  WriteInt32Value(image + kBlockOwnerStampOffset, owner_stamp_);
  WriteInt32Value(image + kBlockBlobSizeOffset, blob_size_);
  const size_t payload = std::min<size_t>(Size(), File().DiskSize() - kBlockHeaderSize);
  if (payload > 0) std::memcpy(image + kBlockHeaderSize, Data(), payload);
  SetDirty(false);
  EncipherDiskImage(image);
}

void TBlock::SetPriorBlock(int32_t block) {
  if (prior_block_ == block) return;
  prior_block_ = block;
  SetDirty(true);
}

void TBlock::SetNextBlock(int32_t block) {
  if (next_block_ == block) return;
  next_block_ = block;
  SetDirty(true);
}

void TBlock::SetUsedBytes(uint16_t used) {
  if (used > Size()) RaiseInvalidLength();
  if (used == used_bytes_) return;
  // The payload holds only the used bytes: what lay past a shrunken count is
  // dropped, so it never reaches the disk as stale data of an older value.
  if (used < used_bytes_) {
    const uint32_t end = std::min<uint32_t>(used_bytes_, Size());
    std::fill(Data() + used, Data() + end, uint8_t{0});
  }
  used_bytes_ = used;
  SetDirty(true);
}

void TBlock::SetOwnerStamp(int32_t stamp) {
  if (owner_stamp_ == stamp) return;
  owner_stamp_ = stamp;
  SetDirty(true);
}

void TBlock::SetBlobSize(int32_t size) {
  if (blob_size_ == size) return;
  blob_size_ = size;
  SetDirty(true);
}

uint32_t TBlock::ReadData(uint32_t offset, uint32_t length, void* destination) const {
  if (uint64_t{offset} + length > Size()) RaiseInvalidLength();
  // A damaged block may claim more used bytes than it has room for.
  const uint32_t used = std::min<uint32_t>(used_bytes_, Size());
  if (offset >= used) return 0;
  const uint32_t count = std::min(length, used - offset);
  if (count > 0) std::memcpy(destination, Data() + offset, count);
  return count;
}

uint32_t TBlock::WriteData(uint32_t offset, uint32_t length, const void* source) {
  if (uint64_t{offset} + length > Size()) RaiseInvalidLength();
  if (length > 0) std::memcpy(Data() + offset, source, length);
  SetUsedBytes(static_cast<uint16_t>(offset + length));
  SetDirty(true);
  return length;
}

void TBlock::RaiseInvalidLength() const {
  const std::string database = File().Table().DatabaseName();
  const std::string table = File().Table().TableName();
  Engine().RaiseError(VORLEK_INVALIDBLOBLEN, {.database = database, .table = table});
}

// ---------------------------------------------------------------------------
// TPinnedBlock
// ---------------------------------------------------------------------------

TPinnedBlock& TPinnedBlock::operator=(TPinnedBlock&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = other.file_;
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void TPinnedBlock::Release() {
  if (block_ != nullptr && file_ != nullptr) file_->ReleaseBuffer(block_);
  block_ = nullptr;
}

// ---------------------------------------------------------------------------
// TBlobFile: the file and its header
// ---------------------------------------------------------------------------

TBlobFile::TBlobFile(TTableServices& table)
    : TTableFile(table, TTableFileKind::Blob, kBlobHeaderChangedOffset) {}

void TBlobFile::RaiseError(TErrorCode code) {
  const std::string database = Table().DatabaseName();
  const std::string table = Table().TableName();
  Engine().RaiseError(code, {.database = database, .table = table});
}

void TBlobFile::CheckBlockSize(TErrorCode code) {
  const int64_t size = block_size_;
  if (size < kMinBlobBlockSize || size > kMaxBlobBlockSize) RaiseError(code);
}

void TBlobFile::Open() {
  if (IsOpen) return;
  // Every offset and count of the file derives from the block size: a data
  // header that carries a nonsensical one is a damaged header.
  CheckBlockSize(VORLEK_HEADERCORRUPT);
  TTableFile::Open();
}

void TBlobFile::CreateFile() {
  CheckBlockSize(VORLEK_BLOBLIMIT);
  TTableFile::CreateFile();
  AfterOpen();
}

void TBlobFile::SetFreeBlockHead(int32_t head) {
  if (Header().FreeListHead() == head) return;
  Header().SetFreeListHead(head);
  Header().SetChanged(true);
}

std::unique_ptr<TBuffer> TBlobFile::CreateBuffer() { return std::make_unique<TBlock>(*this); }

void TBlobFile::CheckNewBuffer() {
  if (FileSizeFromBuffers() > Engine().MaxFileSize()) RaiseError(VORLEK_TABLEFULL);
}

bool TBlobFile::RepairHeader(TRepairLog& log, bool verify_only) {
  bool sound = true;
  const int64_t block_size = block_size_;
  if (block_size == 0) RaiseError(VORLEK_HEADERCORRUPT);
  int64_t size = GetSize();
  if (size > kBlobFirstBlockOffset) {
    const int64_t remainder = (size - kBlobFirstBlockOffset) % block_size;
    if (remainder != 0) {
      sound = false;
      LogRepairFinding(log, "BLOB blocks not aligned on even block size boundaries", verify_only);
      if (!verify_only) {
        size -= remainder;
        {
          TEngineFileLock lock(*this);
          Seek(kFileSeekStart, size);
          const uint8_t nothing = 0;
          Write(&nothing, 0);  // a write of no bytes sets the end of the file
        }
        if (Table().ForceBufferFlush()) Flush();
        Table().SetWritten();
      }
    }
  }
  const int64_t blocks = size > kBlobFirstBlockOffset ? (size - kBlobFirstBlockOffset) / block_size : 0;
  if (blocks + 1 != int64_t{NextBlockNumber()}) {
    sound = false;
    LogRepairFinding(log, "Physical BLOB block count not correct", verify_only);
    if (!verify_only) {
      const int64_t next = std::min<int64_t>(blocks + 1, std::numeric_limits<int32_t>::max());
      Header().SetNextBufferNumber(static_cast<int32_t>(next));
      Header().SetChanged(true);
    }
  }
  if (!RepairFreeListHead(log, verify_only, "Invalid free BLOB block pointer in header")) sound = false;
  if (!verify_only) {
    Header().SetVersion(kCurrentTableVersion);
    Header().SetChanged(true);
  }
  return sound;
}

// ---------------------------------------------------------------------------
// Blocks and the free list
// ---------------------------------------------------------------------------

TPinnedBlock TBlobFile::GetBlock(TCursorServices* cursor, int64_t number, uint32_t blocks_wanted) {
  // GetBuffer appends for the number after the last block: a damaged link
  // must be refused before it can grow the file.
  if (!IsBlockNumber(number)) RaiseCorrupt();
  blocks_wanted_ = std::max<uint32_t>(blocks_wanted, 1);
  TBuffer* buffer = nullptr;
  try {
    buffer = GetBuffer(cursor, 0, kReadForward, true, static_cast<uint32_t>(number));
  } catch (...) {
    blocks_wanted_ = 1;
    throw;
  }
  blocks_wanted_ = 1;
  return TPinnedBlock(*this, static_cast<TBlock*>(buffer));
}

uint32_t TBlobFile::CursorReadAhead(TCursorServices* cursor, uint8_t) {
  return cursor == nullptr ? 1 : cursor->GetBlobReadAhead(blocks_wanted_);
}

TPinnedBlock TBlobFile::RequireBlock(TCursorServices* cursor, int64_t number) {
  TPinnedBlock block = GetBlock(cursor, number);
  if (!block) RaiseCorrupt();
  return block;
}

TPinnedBlock TBlobFile::AllocateBlock(TCursorServices* cursor) {
  ClaimUnitsOnDisk();
  const int32_t head = FreeBlockHead();
  if (head == 0) {
    TBuffer* buffer = GetBuffer(cursor, 0, kReadNoAhead, false, AllocatedBlocks() + 1);
    if (buffer == nullptr) RaiseCorrupt();
    TPinnedBlock block(*this, static_cast<TBlock*>(buffer));
    // A new block exists nowhere but in the cache until it is written: were
    // it dropped clean, reading it back would run past the end of the file.
    block->SetDirty(true);
    return block;
  }
  if (!IsBlockNumber(head)) RaiseCorrupt();
  TPinnedBlock block = RequireBlock(cursor, head);
  const int32_t next = block->NextBlock();
  // A free list that loops back or runs into a live chain would hand out the
  // same block twice or overwrite another value.
  if (block->OwnerStamp() != kFreeBlockOwnerStamp || next == head || (next != 0 && !IsBlockNumber(next)))
    RaiseCorrupt();
  SetFreeBlockHead(next);
  block->Clear(0);
  block->SetDirty(true);
  return block;
}

void TBlobFile::FreeBlock(TBlock& block) {
  const int32_t head = FreeBlockHead();
  block.Clear(0);
  block.SetNextBlock(head);
  block.SetDirty(true);
  SetFreeBlockHead(static_cast<int32_t>(block.BufferNo()));
}

// ---------------------------------------------------------------------------
// Chains
// ---------------------------------------------------------------------------

std::vector<int32_t> TBlobFile::CollectChain(TCursorServices* cursor, int32_t first_block, int32_t stamp) {
  // Free blocks carry stamp 0: a chain "owned" by it is the free list.
  if (stamp == kFreeBlockOwnerStamp) RaiseCorrupt();
  std::vector<int32_t> chain;
  std::unordered_set<int32_t> seen;
  int32_t number = first_block;
  // Every block may be met once; the set bounds the walk by the number of
  // blocks the file has, so a cycle ends here.
  while (number != 0) {
    if (!IsBlockNumber(number) || !seen.insert(number).second) RaiseCorrupt();
    TPinnedBlock block = RequireBlock(cursor, number);
    if (block->OwnerStamp() != stamp) RaiseCorrupt();
    chain.push_back(number);
    number = block->NextBlock();
  }
  return chain;
}

TBlobLoadResult TBlobFile::TryLoadBlobChain(TCursorServices* cursor, TBlobBuffer& blob) {
  const int32_t first = blob.FirstBlock();
  if (first == 0) {
    blob.AssignData({});
    blob.SetModified(false);
    return TBlobLoadResult::Loaded;
  }
  if (!IsBlockNumber(first)) RaiseCorrupt();
  // A block the cache cannot give (its miss found the table changed by
  // another user and every cached unit dropped) says nothing about the
  // chain: the walk starts again from the first block, read afresh. Only a
  // block of another owner means the chain is no longer the value's; taken
  // for one, a mere change elsewhere in the table sent the caller to read
  // the record again over its own unposted edit.
  std::optional<TBlobLoadResult> result;
  for (int attempt = 0; attempt < 2 && !result; ++attempt) result = WalkBlobChain(cursor, blob);
  if (!result) result = WalkBlobChain(nullptr, blob);
  if (!result) RaiseCorrupt();
  return *result;
}

std::optional<TBlobFile::TWalkBlock> TBlobFile::WalkBlock(TCursorServices* cursor, int32_t number,
                                                          uint32_t blocks_wanted, TPinnedBlock& pin) {
  pin.Release();
  // Only a plain forward scan of a table outside a transaction reads through
  // the window: a look-up wants its own chain's blocks and nothing more.
  const bool scans = cursor != nullptr && Table().CipherContext() == nullptr && !Table().InTransaction() &&
                     !Holds(static_cast<uint32_t>(number)) && cursor->GetBlobReadAhead(1) > 1;
  if (scans) {
    const auto unit = static_cast<uint32_t>(number);
    const uint8_t* image = scan_window_.Find(unit, ContentEpoch());
    if (image == nullptr) {
      // A window read is a miss of the cache: the change check runs first,
      // as GetBuffer runs it.
      if (!Table().StrictChangeDetection() && cursor->CheckTableChanged()) return std::nullopt;
      image = scan_window_.Fill(*this, unit, std::numeric_limits<uint32_t>::max());
    }
    if (image != nullptr) {
      TWalkBlock block;
      block.next = ReadInt32Value(image + kBlockNextOffset);
      block.used = ReadUInt16Value(image + kBlockUsedBytesOffset);
      block.owner = ReadInt32Value(image + kBlockOwnerStampOffset);
      block.blob_size = ReadInt32Value(image + kBlockBlobSizeOffset);
      block.payload = image + kBlockHeaderSize;
      return block;
    }
  }
  pin = GetBlock(cursor, number, blocks_wanted);
  if (!pin) return std::nullopt;
  return TWalkBlock{pin->NextBlock(), pin->UsedBytes(), pin->OwnerStamp(), pin->BlobSize(), pin->Data()};
}

std::optional<TBlobLoadResult> TBlobFile::WalkBlobChain(TCursorServices* cursor, TBlobBuffer& blob) {
  const int32_t first = blob.FirstBlock();
  const int32_t stamp = blob.BlobStamp();
  TPinnedBlock pin;
  std::optional<TWalkBlock> block = WalkBlock(cursor, first, 1, pin);
  if (!block) return std::nullopt;
  if (block->owner != stamp || stamp == kFreeBlockOwnerStamp) return TBlobLoadResult::NotOwned;

  const uint32_t payload = BlockPayload();
  const int32_t total = block->blob_size;
  // The stored size sizes the allocation: it must fit in the blocks the file
  // has before it is believed.
  if (total < 0 || uint64_t(total) > uint64_t{AllocatedBlocks()} * payload) RaiseCorrupt();
  const uint32_t size = static_cast<uint32_t>(total);
  // Every byte up to size is written below before the image is taken.
  std::vector<uint8_t>& stored = walk_image_;
  stored.resize(size);
  uint32_t copied = 0;
  // The blocks met so far: most values take a block or two, so the first
  // few are looked through in place, and a set is made only for a long chain.
  constexpr size_t kInPlaceBlocks = 8;
  std::array<int32_t, kInPlaceBlocks> first_seen{first};
  size_t first_seen_count = 1;
  std::unordered_set<int32_t> seen;
  const auto meet = [&](int32_t number) {
    const auto end = first_seen.begin() + static_cast<std::ptrdiff_t>(first_seen_count);
    if (std::find(first_seen.begin(), end, number) != end) return false;
    if (first_seen_count < kInPlaceBlocks) {
      first_seen[first_seen_count++] = number;
      return true;
    }
    return seen.insert(number).second;
  };
  for (;;) {
    if (block->used > payload) RaiseCorrupt();
    const uint32_t wanted = std::min(payload, size - copied);
    const uint32_t count = std::min<uint32_t>(wanted, block->used);
    if (count > 0) std::memcpy(stored.data() + copied, block->payload, count);
    copied += count;
    if (copied == size) break;
    const int32_t next = block->next;
    if (next == 0) RaiseError(VORLEK_ENDOFBLOB);
    // Each block once: a cycle (even one of empty blocks, which would never
    // bring the copy closer to its end) stops after at most every block of
    // the file.
    if (!IsBlockNumber(next) || !meet(next)) RaiseCorrupt();
    const uint32_t blocks_left = static_cast<uint32_t>((uint64_t{size} - copied + payload - 1) / payload);
    block = WalkBlock(cursor, next, blocks_left, pin);
    // What was copied so far came from the dropped cache.
    if (!block) return std::nullopt;
    if (block->owner != stamp) return TBlobLoadResult::NotOwned;
  }
  pin.Release();
  blob.SwapStoredImage(stored);
  blob.SetModified(false);
  return TBlobLoadResult::Loaded;
}

void TBlobFile::LoadBlobChain(TCursorServices* cursor, TBlobBuffer& blob) {
  if (TryLoadBlobChain(cursor, blob) != TBlobLoadResult::Loaded) RaiseCorrupt();
}

void TBlobFile::SaveBlobChain(TCursorServices* cursor, TBlobBuffer& blob) {
  // Compressed into a copy: the open value stays readable as it is.
  const std::vector<uint8_t> stored = blob.StoredImage();
  const int32_t stamp = blob.BlobStamp();
  if (!stored.empty() && stamp == kFreeBlockOwnerStamp) RaiseCorrupt();

  // The old chain is checked whole before a byte is written, so a damaged
  // one cannot leave half a value behind or lead into another value's blocks.
  std::vector<int32_t> old_chain;
  if (const int32_t first = blob.FirstBlock(); first != 0) {
    if (!IsBlockNumber(first)) RaiseCorrupt();
    int32_t old_stamp = kFreeBlockOwnerStamp;
    {
      TPinnedBlock block = RequireBlock(cursor, first);
      old_stamp = block->OwnerStamp();
    }
    old_chain = CollectChain(cursor, first, old_stamp);
  }

  const uint32_t payload = BlockPayload();
  if (payload == 0) RaiseCorrupt();
  const size_t needed = (stored.size() + payload - 1) / payload;

  // New blocks are taken before anything is written: when the file is full,
  // the old chain is still whole and the taken blocks go back to the list.
  std::vector<int32_t> chain(old_chain.begin(), old_chain.begin() + std::min(needed, old_chain.size()));
  const size_t reused = chain.size();
  try {
    while (chain.size() < needed) {
      TPinnedBlock block = AllocateBlock(cursor);
      chain.push_back(static_cast<int32_t>(block->BufferNo()));
    }
  } catch (...) {
    try {
      for (size_t i = chain.size(); i > reused; --i) {
        TPinnedBlock block = RequireBlock(cursor, chain[i - 1]);
        FreeBlock(*block);
      }
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }

  const uint32_t total = static_cast<uint32_t>(stored.size());
  uint32_t written = 0;
  for (size_t i = 0; i < chain.size(); ++i) {
    TPinnedBlock block = RequireBlock(cursor, chain[i]);
    block->SetPriorBlock(i == 0 ? 0 : chain[i - 1]);
    block->SetNextBlock(i + 1 < chain.size() ? chain[i + 1] : 0);
    block->SetOwnerStamp(stamp);
    block->SetBlobSize(i == 0 ? static_cast<int32_t>(total) : 0);
    const uint32_t chunk = std::min(payload, total - written);
    written += block->WriteData(0, chunk, stored.data() + written);
  }
  if (written != total) RaiseError(VORLEK_ENDOFBLOB);

  // Freed from the end, so that the list hands the blocks out again in the
  // order the chain had them.
  for (size_t i = old_chain.size(); i > chain.size(); --i) {
    TPinnedBlock block = RequireBlock(cursor, old_chain[i - 1]);
    FreeBlock(*block);
  }
  blob.SetFirstBlock(chain.empty() ? 0 : chain.front());
  blob.SetModified(false);
}

void TBlobFile::FreeBlobChain(TCursorServices* cursor, int32_t first_block, int32_t stamp) {
  if (first_block == 0) return;
  const std::vector<int32_t> chain = CollectChain(cursor, first_block, stamp);
  // From the end: the first block becomes the head and the list keeps the
  // chain's order for the next value.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    TPinnedBlock block = RequireBlock(cursor, *it);
    FreeBlock(*block);
  }
}

}  // namespace vorlek
