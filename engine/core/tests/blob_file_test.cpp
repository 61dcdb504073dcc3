/*
 * Tests for TBlobFile, which stores each blob value as a chain of fixed-size blocks. Blocks are
 * linked by prior and next numbers, each carries its owner's stamp, and the first also holds the
 * stored size. The fixture builds an in-memory file of 64-byte blocks for a fake table and deletes
 * the file after each test. Helpers save and load values through TBlobBuffer, walk chains, damage
 * cached blocks and read raw file bytes. The tests check round trips, free-list reuse, corruption
 * handling for cycles, wild links, wrong stamps and bad sizes, block bounds, the on-disk layout,
 * encryption, block-size limits, and header repair.
 */
#include "engine/core/blob_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/blob_buffer.h"
#include "engine/core/data_engine.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"
#include "testing/fake_table.h"

namespace vorlek {
namespace {

using testing::ErrorOf;
using testing::TRecordingLog;

// A small block makes values of a few hundred bytes span many blocks, so the chain logic is
// exercised cheaply.
constexpr uint32_t kBlockSize = 64;
// Each block gives kBlockHeaderSize bytes to its header. The rest is payload, which decides how
// many blocks a value needs.
constexpr uint32_t kPayload = kBlockSize - kBlockHeaderSize;  // 46

// Bytes that compress well (text-like) or not at all (random), by seed.
std::vector<uint8_t> Value(size_t size, bool compressible, uint32_t seed = 7) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = compressible ? static_cast<uint8_t>("the quick brown fox "[i % 20]) : static_cast<uint8_t>(random());
  return bytes;
}

class BlobFileTest : public ::testing::Test {
 protected:
  BlobFileTest() { file_ = MakeFile(); }
  ~BlobFileTest() override {
    // The file is closed before it is deleted under this test's own name, so no test sees
    // another's file.
    file_->Close();
    Engine().Files().DeleteFile(FileName(), true);
  }

  std::string FileName() const {
    return std::string("BlobFileTest_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".blb";
  }

  std::unique_ptr<TBlobFile> MakeFile() {
    auto file = std::make_unique<TBlobFile>(table_);
    // InMemory, FileName and the block size are set before CreateFile or Open runs.
    file->InMemory = true;
    file->FileName = FileName();
    file->SetBlockSize(kBlockSize);
    return file;
  }

  void Create() {
    file_->CreateFile();
    file_->WriteHeader(true);
  }

  // Writes every change and forgets the cache, so that reads come from disk.
  void FlushAndForget() {
    // The blocks are written first, then the header with its free head and block count. The
    // buffers are then freed so the next GetBlock reads from the file.
    file_->FlushBuffers(false);
    file_->WriteHeader(false);
    file_->FreeAllBuffers();
  }

  void Reopen() {
    // Everything is written before closing, so a new TBlobFile opening the same name sees the
    // saved blocks and header.
    FlushAndForget();
    file_->Close();
    file_ = MakeFile();
    file_->Open();
  }

  // Each reference carries the compression level, the owner stamp every block of its chain must
  // match, and the first block, where 0 means no chain yet.
  std::unique_ptr<TBlobBuffer> Blob(uint8_t compression, int32_t stamp, int32_t first_block = 0) {
    auto blob = std::make_unique<TBlobBuffer>(nullptr, &table_);
    TFieldDesc desc;
    desc.type = kFieldTypeBlob;
    desc.blob_compression = compression;
    blob->SetFieldDesc(desc);
    blob->SetBlobStamp(stamp);
    blob->SetFirstBlock(first_block);
    return blob;
  }

  // Saves a value under stamp and returns its first block.
  int32_t Save(const std::vector<uint8_t>& value, int32_t stamp, uint8_t compression = 0, int32_t first = 0) {
    auto blob = Blob(compression, stamp, first);
    blob->WriteBytes(0, static_cast<uint32_t>(value.size()), value.data());
    // SaveBlobChain writes the value into the chain at first, or into new blocks, and records the
    // resulting first block in the buffer.
    file_->SaveBlobChain(nullptr, *blob);
    return blob->FirstBlock();
  }

  std::vector<uint8_t> Load(int32_t first, int32_t stamp, uint8_t compression = 0) {
    auto blob = Blob(compression, stamp, first);
    file_->LoadBlobChain(nullptr, *blob);
    return blob->Bytes();
  }

  // The block numbers of a chain, following next links from first.
  std::vector<int32_t> ChainOf(int32_t first) {
    std::vector<int32_t> chain;
    // The walk stops after at most AllocatedBlocks() + 1 links, so a cycle in a damaged chain ends
    // the loop instead of hanging the test.
    for (int32_t n = first; n != 0 && chain.size() <= file_->AllocatedBlocks();) {
      chain.push_back(n);
      n = file_->GetBlock(nullptr, n)->NextBlock();
    }
    return chain;
  }

  // Changes a block in the cache; the next flush writes it.
  template <class Change>
  void Damage(int32_t number, Change change) {
    TPinnedBlock block = file_->GetBlock(nullptr, number);
    change(*block);
    // Only a block marked dirty is written by the next flush, so the damage reaches the file.
    block->SetDirty(true);
  }

  std::vector<uint8_t> RawBytes(int64_t offset, uint32_t count) {
    std::vector<uint8_t> bytes(count);
    file_->Seek(kFileSeekStart, offset);
    // The base class Read takes the bytes straight from the file, past the block cache, so
    // encrypted files show the bytes as stored.
    file_->TEngineFile::Read(bytes.data(), count, false);
    return bytes;
  }

  testing::TFakeTable table_{"archive", "library"};
  std::unique_ptr<TBlobFile> file_;
};

TEST_F(BlobFileTest, ChainsOfEverySizeRoundTripWithAndWithoutCompression) {
  Create();
  struct TCase {
    size_t size;
    uint8_t compression;
    bool compressible;
  } cases[] = {
      {0, 0, true},           {0, 9, true},           // empty: no chain, never compressed
      {1, 0, true},           {1, 9, true},           //
      {kPayload, 0, false},   {kPayload, 9, true},    // exactly one block's payload
      {kPayload + 1, 0, true},                        //
      {kBlockSize, 0, false}, {kBlockSize, 9, true},  //
      {100, 0, false},        {5000, 0, false},       // many blocks
      {5000, 9, true},        {5000, 9, false},       // incompressible data grows a little
      {70000, 1, true},
  };
  int32_t stamp = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " level " << int{c.compression});
    // The size doubles as the seed, so each case gets its own random bytes.
    const std::vector<uint8_t> value = Value(c.size, c.compressible, static_cast<uint32_t>(c.size));
    ++stamp;
    const int32_t first = Save(value, stamp, c.compression);
    FlushAndForget();

    std::vector<uint8_t> stored = value;
    // The expected chain content is the compressed stream only when a level is set and the value
    // is non-empty.
    if (c.compression > 0 && !value.empty())
      stored = Engine().CompressBuffer(value.data(), static_cast<uint32_t>(value.size()), c.compression);
    if (value.empty()) {
      EXPECT_EQ(first, 0);
    } else {
      const std::vector<int32_t> chain = ChainOf(first);
      // The block count is the stored size divided by kPayload, rounded up. For example, 5000
      // uncompressed bytes need (5000 + 45) / 46 = 109 blocks.
      ASSERT_EQ(chain.size(), (stored.size() + kPayload - 1) / kPayload);
      std::vector<uint8_t> on_chain;
      for (size_t i = 0; i < chain.size(); ++i) {
        TPinnedBlock block = file_->GetBlock(nullptr, chain[i]);
        EXPECT_EQ(block->OwnerStamp(), stamp);
        EXPECT_EQ(block->PriorBlock(), i == 0 ? 0 : chain[i - 1]);
        // Only the first block records the blob size, and it records the stored size, not the
        // plain one. Later blocks hold 0.
        EXPECT_EQ(block->BlobSize(), i == 0 ? static_cast<int32_t>(stored.size()) : 0);
        std::vector<uint8_t> part(kPayload);
        // ReadData returns how many bytes it copied, which is at most the block's used bytes, so
        // part is cut to what the block holds.
        part.resize(block->ReadData(0, kPayload, part.data()));
        on_chain.insert(on_chain.end(), part.begin(), part.end());
      }
      // The chain holds the stored image: the zlib stream when compressed.
      EXPECT_EQ(on_chain, stored);
    }
    EXPECT_EQ(Load(first, stamp, c.compression), value);
  }
  // Everything survives a close and an open.
  Reopen();
  EXPECT_EQ(Load(Save(Value(3000, false), 99), 99), Value(3000, false));
}

TEST_F(BlobFileTest, HundredBytesTakeThreeBlocksOfFortySixFortySixAndEight) {
  Create();
  const int32_t first = Save(Value(100, false), 5);
  const std::vector<int32_t> chain = ChainOf(first);
  ASSERT_EQ(chain.size(), 3u);
  const uint16_t used[] = {46, 46, 8};
  // 100 bytes over 46-byte payloads give 46, 46 and the remaining 100 - 92 = 8.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(file_->GetBlock(nullptr, chain[i])->UsedBytes(), used[i]);
  EXPECT_EQ(file_->GetBlock(nullptr, first)->BlobSize(), 100);
  EXPECT_EQ(file_->GetBlock(nullptr, chain[2])->NextBlock(), 0);
}

TEST_F(BlobFileTest, SavingKeepsTheOpenValueUncompressed) {
  Create();
  auto blob = Blob(9, 3);
  const std::vector<uint8_t> value = Value(2000, true);
  blob->WriteBytes(0, 2000, value.data());
  file_->SaveBlobChain(nullptr, *blob);
  // Only the copy written to disk is compressed. The buffer still holds the plain 2000 bytes, is
  // no longer modified, and now has a first block.
  EXPECT_EQ(blob->Bytes(), value);
  EXPECT_FALSE(blob->Modified());
  EXPECT_NE(blob->FirstBlock(), 0);
}

TEST_F(BlobFileTest, FreedBlocksAreReusedThroughTheFreeList) {
  Create();
  // The only block freed with an empty list becomes the head, next 0.
  const int32_t single = Save(Value(10, false), 1);
  file_->FreeBlobChain(nullptr, single, 1);
  EXPECT_EQ(file_->FreeBlockHead(), single);
  EXPECT_EQ(file_->GetBlock(nullptr, single)->NextBlock(), 0);
  // Freed blocks get kFreeBlockOwnerStamp, so no value's stamp matches them.
  EXPECT_EQ(file_->GetBlock(nullptr, single)->OwnerStamp(), kFreeBlockOwnerStamp);
  // The next save takes the free head, which empties the list, and the file still holds one block.
  EXPECT_EQ(Save(Value(10, false), 2), single);
  EXPECT_EQ(file_->FreeBlockHead(), 0);
  EXPECT_EQ(file_->AllocatedBlocks(), 1u);

  // A value that shrinks from 3 blocks to 1 keeps its first block and returns
  // the other two; a new 2-block value takes exactly those.
  const int32_t first = Save(Value(3 * kPayload, false), 3);
  const std::vector<int32_t> old_chain = ChainOf(first);
  ASSERT_EQ(old_chain.size(), 3u);
  const uint32_t allocated = file_->AllocatedBlocks();
  // Saving 20 bytes over the 3-block chain keeps first and sends the two trailing blocks to the
  // free list.
  EXPECT_EQ(Save(Value(20, false, 9), 4, 0, first), first);
  EXPECT_EQ(ChainOf(first).size(), 1u);
  EXPECT_EQ(Load(first, 4), Value(20, false, 9));
  const int32_t second = Save(Value(2 * kPayload, false, 11), 5);
  std::vector<int32_t> reused = ChainOf(second);
  // Sorting checks only that the two freed blocks are reused, whatever their order in the new
  // chain.
  std::sort(reused.begin(), reused.end());
  EXPECT_EQ(reused, std::vector<int32_t>(old_chain.begin() + 1, old_chain.end()));
  // Nothing was appended, because every block came from the free list.
  EXPECT_EQ(file_->AllocatedBlocks(), allocated);

  // A value saved empty frees its whole chain and has no first block.
  auto blob = Blob(0, 6, second);
  file_->SaveBlobChain(nullptr, *blob);
  // Saving an empty value frees its whole chain and leaves first block 0, so the next 2-block save
  // gets second back.
  EXPECT_EQ(blob->FirstBlock(), 0);
  EXPECT_EQ(Save(Value(2 * kPayload, false), 7), second);
  EXPECT_EQ(file_->AllocatedBlocks(), allocated);

  // A freed chain comes back in its own order.
  const std::vector<int32_t> before = ChainOf(second);
  file_->FreeBlobChain(nullptr, second, 7);
  // Allocation returns a freed chain's blocks in the order they had in that chain.
  EXPECT_EQ(ChainOf(Save(Value(2 * kPayload, false), 9)), before);

  // After a reopen the free list is still there.
  file_->FreeBlobChain(nullptr, first, 4);
  Reopen();
  // The free head is kept in the header, so it survives the flush, close and open.
  EXPECT_EQ(file_->FreeBlockHead(), first);
  EXPECT_EQ(Save(Value(5, false), 8), first);
}

TEST_F(BlobFileTest, GrowingAValueReusesItsChainAndAppendsTheRest) {
  Create();
  const int32_t first = Save(Value(kPayload, false), 1);
  const int32_t other = Save(Value(kPayload, false), 2);
  // Growing from 1 to 4 blocks keeps the first block and appends three new ones. The other value
  // is untouched, so the file holds 5 blocks.
  EXPECT_EQ(Save(Value(4 * kPayload, true), 3, 0, first), first);
  EXPECT_EQ(ChainOf(first).size(), 4u);
  EXPECT_EQ(Load(first, 3), Value(4 * kPayload, true));
  EXPECT_EQ(Load(other, 2), Value(kPayload, false));
  EXPECT_EQ(file_->AllocatedBlocks(), 5u);
}

TEST_F(BlobFileTest, CyclesAndWildLinksAreCorruptionNotHangs) {
  struct TCase {
    const char* name;
    size_t block;  // which block of the three-block chain is damaged
    // The damage callback gets the chain's block numbers and the allocated count, so it can aim
    // links at chain members or past the file.
    std::function<void(TBlock& block, const std::vector<int32_t>& chain, uint32_t allocated)> damage;
  } cases[] = {
      // The last block leads back to the first and the size still wants bytes.
      {"back to first", 2,
       [](TBlock& b, const std::vector<int32_t>& c, uint32_t) { b.SetNextBlock(c[0]); }},
      // An empty block that points to itself never brings the copy closer.
      {"empty self loop", 1,
       [](TBlock& b, const std::vector<int32_t>&, uint32_t) {
         b.SetUsedBytes(0);
         b.SetNextBlock(static_cast<int32_t>(b.BufferNo()));
       }},
      {"one past the end", 1,
       [](TBlock& b, const std::vector<int32_t>&, uint32_t allocated) { b.SetNextBlock(int32_t(allocated) + 1); }},
      {"negative", 0, [](TBlock& b, const std::vector<int32_t>&, uint32_t) { b.SetNextBlock(-3); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh file, which is closed and deleted at the end of the loop.
    Create();
    const int32_t head = Save(Value(3 * kPayload, false), 4);
    Save(Value(3 * kPayload, false), 9);  // room for a size the cycle could feed
    const std::vector<int32_t> blocks = ChainOf(head);
    const uint32_t allocated = file_->AllocatedBlocks();
    // Raising the recorded size to 5 payloads makes the reader want more bytes than the 3-block
    // chain holds, so it must follow the damaged link. The file's 6 blocks keep that size within
    // what the file can hold.
    Damage(head, [](TBlock& b) { b.SetBlobSize(int32_t(5 * kPayload)); });
    Damage(blocks[c.block], [&](TBlock& b) { c.damage(b, blocks, allocated); });
    FlushAndForget();

    // Load, free and save over the chain must each detect the damage.
    EXPECT_EQ(ErrorOf([&] { Load(head, 4); }), VORLEK_MEMOCORRUPT);
    EXPECT_EQ(ErrorOf([&] { file_->FreeBlobChain(nullptr, head, 4); }), VORLEK_MEMOCORRUPT);
    EXPECT_EQ(ErrorOf([&] { Save(Value(kPayload, false), 5, 0, head); }), VORLEK_MEMOCORRUPT);
    // A wild link never appended a block, and nothing went on the free list.
    EXPECT_EQ(file_->AllocatedBlocks(), allocated);
    EXPECT_EQ(file_->FreeBlockHead(), 0);
    file_->Close();
    Engine().Files().DeleteFile(FileName(), true);
  }
}

// A long chain's blocks are remembered in two places (the first few, then
// the rest): a link back into either is a cycle.
TEST_F(BlobFileTest, ALongChainThatLeadsBackIntoItselfIsCorruption) {
  // The back-links go to blocks 0, 3, 9 and 11 of the 12-block chain, and 11 links the last block
  // to itself.
  for (const size_t back_to : {size_t{0}, size_t{3}, size_t{9}, size_t{11}}) {
    SCOPED_TRACE(back_to);
    Create();
    const int32_t head = Save(Value(12 * kPayload, false), 4);
    Save(Value(12 * kPayload, false), 9);  // room for a size the cycle could feed
    const std::vector<int32_t> blocks = ChainOf(head);
    ASSERT_EQ(blocks.size(), 12u);
    // A size of 20 payloads fits in the file's 24 blocks but exceeds the 12-block chain, so the
    // reader follows the back-link.
    Damage(head, [](TBlock& b) { b.SetBlobSize(int32_t(20 * kPayload)); });
    Damage(blocks[11], [&](TBlock& b) { b.SetNextBlock(blocks[back_to]); });
    FlushAndForget();
    EXPECT_EQ(ErrorOf([&] { Load(head, 4); }), VORLEK_MEMOCORRUPT);
    file_->Close();
    Engine().Files().DeleteFile(FileName(), true);
  }
  // Undamaged, the same length loads whole.
  Create();
  const int32_t head = Save(Value(12 * kPayload, true), 4);
  FlushAndForget();
  EXPECT_EQ(Load(head, 4), Value(12 * kPayload, true));
}

TEST_F(BlobFileTest, OwnerStampsMustMatchEveryBlock) {
  Create();
  const int32_t first = Save(Value(3 * kPayload, false), 10);
  const int32_t other = Save(Value(kPayload, false), 11);
  FlushAndForget();

  // A reference whose stamp is not the chain's: the chain belongs to another value.
  auto blob = Blob(0, 12, first);
  // TryLoadBlobChain reports NotOwned instead of throwing and leaves the buffer empty. Load and
  // FreeBlobChain treat the same mismatch as VORLEK_MEMOCORRUPT.
  EXPECT_EQ(file_->TryLoadBlobChain(nullptr, *blob), TBlobLoadResult::NotOwned);
  EXPECT_EQ(blob->Size(), 0);
  EXPECT_EQ(ErrorOf([&] { Load(first, 12); }), VORLEK_MEMOCORRUPT);
  EXPECT_EQ(ErrorOf([&] { file_->FreeBlobChain(nullptr, first, 12); }), VORLEK_MEMOCORRUPT);

  // A chain that runs into another value's block in mid-chain.
  const std::vector<int32_t> chain = ChainOf(first);
  // The chain carries stamp 10, and this link leads it into a block stamped 11.
  Damage(chain[1], [&](TBlock& b) { b.SetNextBlock(other); });
  FlushAndForget();
  EXPECT_EQ(ErrorOf([&] { Load(first, 10); }), VORLEK_MEMOCORRUPT);
  // Saving over it must not swallow the other value's block.
  EXPECT_EQ(ErrorOf([&] { Save(Value(10, false), 13, 0, first); }), VORLEK_MEMOCORRUPT);
  // The refused save left the other value whole.
  EXPECT_EQ(Load(other, 11), Value(kPayload, false));

  // A freed block is owned by nobody.
  file_->FreeBlobChain(nullptr, other, 11);
  EXPECT_EQ(file_->TryLoadBlobChain(nullptr, *Blob(0, 11, other)), TBlobLoadResult::NotOwned);
  // Not even the free stamp owns a freed block, and saving over one is corruption.
  EXPECT_EQ(file_->TryLoadBlobChain(nullptr, *Blob(0, kFreeBlockOwnerStamp, other)), TBlobLoadResult::NotOwned);
  EXPECT_EQ(ErrorOf([&] { Save(Value(10, false), 14, 0, other); }), VORLEK_MEMOCORRUPT);
}

TEST_F(BlobFileTest, DamagedSizesAndShortChains) {
  Create();
  const int32_t first = Save(Value(3 * kPayload, false), 20);
  const std::vector<int32_t> chain = ChainOf(first);

  struct TCase {
    const char* name;
    int32_t blob_size;
    bool cut_after_second;
    // A negative size, or one larger than the file's blocks can hold, is VORLEK_MEMOCORRUPT. A
    // plausible size that the chain ends before is VORLEK_ENDOFBLOB.
    TErrorCode expected;
  } cases[] = {
      {"negative size", -1, false, VORLEK_MEMOCORRUPT},
      {"size beyond the file", int32_t(4 * kPayload), false, VORLEK_MEMOCORRUPT},
      {"huge size", 0x7FFFFFFF, false, VORLEK_MEMOCORRUPT},
      {"chain shorter than size", int32_t(3 * kPayload), true, VORLEK_ENDOFBLOB},
      {"size one past the chain", int32_t(3 * kPayload + 1), false, VORLEK_ENDOFBLOB},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Damage(first, [&](TBlock& b) { b.SetBlobSize(c.blob_size); });
    if (c.cut_after_second) Damage(chain[1], [](TBlock& b) { b.SetNextBlock(0); });
    // One more block in the file, so that the size is one the file can hold.
    if (c.blob_size == int32_t(3 * kPayload + 1)) Save(Value(1, false), 99);
    FlushAndForget();
    EXPECT_EQ(ErrorOf([&] { Load(first, 20); }), c.expected);
    // The size and the second link are restored, so each case starts from the undamaged chain.
    Damage(first, [&](TBlock& b) { b.SetBlobSize(int32_t(3 * kPayload)); });
    Damage(chain[1], [&](TBlock& b) { b.SetNextBlock(chain[2]); });
  }
  EXPECT_EQ(Load(first, 20), Value(3 * kPayload, false));

  // Only a disk image can claim more used bytes than the payload holds.
  FlushAndForget();
  std::vector<uint8_t> image = RawBytes(file_->BufferOffset(chain[1]), kBlockSize);
  // SetUsedBytes throws for kPayload + 1 (47), so that count is patched into the raw image and
  // written past the cache.
  WriteUInt16Value(image.data() + kBlockUsedBytesOffset, kPayload + 1);
  file_->Seek(kFileSeekStart, file_->BufferOffset(chain[1]));
  file_->TEngineFile::Write(image.data(), kBlockSize);
  // FlushAndForget emptied the cache, so Load reads the patched block and refuses it.
  EXPECT_EQ(ErrorOf([&] { Load(first, 20); }), VORLEK_MEMOCORRUPT);
}

TEST_F(BlobFileTest, DamagedFreeListIsRefused) {
  Create();
  const int32_t live = Save(Value(kPayload, false), 30);
  const int32_t freed = Save(Value(kPayload, false), 31);
  file_->FreeBlobChain(nullptr, freed, 31);

  // The head points into a live chain.
  file_->SetFreeBlockHead(live);
  // With the free head pointing into a live chain, allocation fails instead of handing out a block
  // of value 30.
  EXPECT_EQ(ErrorOf([&] { Save(Value(10, false), 32); }), VORLEK_MEMOCORRUPT);
  EXPECT_EQ(Load(live, 30), Value(kPayload, false));
  // The free block points to itself.
  file_->SetFreeBlockHead(freed);
  Damage(freed, [&](TBlock& b) { b.SetNextBlock(freed); });
  // A self-linked free block would hand out the same block twice, so the save is refused.
  EXPECT_EQ(ErrorOf([&] { Save(Value(10, false), 33); }), VORLEK_MEMOCORRUPT);
  // The head lies outside the file.
  file_->SetFreeBlockHead(77);
  EXPECT_EQ(ErrorOf([&] { Save(Value(10, false), 34); }), VORLEK_MEMOCORRUPT);
  // None of the refused saves appended a block.
  EXPECT_EQ(file_->AllocatedBlocks(), 2u);
}

TEST_F(BlobFileTest, BlockTransfersCheckOffsetAndLength) {
  Create();
  TPinnedBlock block = file_->AllocateBlock(nullptr);
  ASSERT_TRUE(block);
  // The payload is the block size less the header: 64 - 18 = 46.
  EXPECT_EQ(block->Payload(), kPayload);
  const std::vector<uint8_t> bytes = Value(kPayload, false);
  std::vector<uint8_t> out(kPayload + 8, 0xAA);

  // Writing 20 bytes at offset 10 raises the used bytes to the write's end, 30, and marks the
  // block dirty.
  EXPECT_EQ(block->WriteData(10, 20, bytes.data()), 20u);
  EXPECT_EQ(block->UsedBytes(), 30);
  EXPECT_TRUE(block->Dirty());

  struct TCase {
    uint32_t offset, length;
    bool write;
    TErrorCode expected;
    // Reads are cut to the used bytes and return the copied count. Any offset + length beyond the
    // payload, including sums that wrap in 32 bits, throws VORLEK_INVALIDBLOBLEN for reads and
    // writes alike. A zero-length read at the payload's end is allowed.
    uint32_t copied;
  } cases[] = {
      {0, kPayload, false, 0, 30},                     // lowered to the used bytes
      {25, 10, false, 0, 5},                           // only what is used past the offset
      {30, 5, false, 0, 0},
      {0, kPayload + 1, false, VORLEK_INVALIDBLOBLEN, 0},
      {1, kPayload, false, VORLEK_INVALIDBLOBLEN, 0},  // offset + length beyond the payload
      {0xFFFFFFFFu, 2, false, VORLEK_INVALIDBLOBLEN, 0},  // would wrap in 32 bits
      {kPayload, 0, false, 0, 0},
      {kPayload, 1, true, VORLEK_INVALIDBLOBLEN, 0},
      {40, 7, true, VORLEK_INVALIDBLOBLEN, 0},
      {0xFFFFFFF0u, 0x20, true, VORLEK_INVALIDBLOBLEN, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length << (c.write ? " write" : " read"));
    uint32_t copied = 0;
    const TErrorCode error = ErrorOf([&] {
      copied = c.write ? block->WriteData(c.offset, c.length, bytes.data())
                       : block->ReadData(c.offset, c.length, out.data());
    });
    EXPECT_EQ(error, c.expected);
    if (error == 0) {
      EXPECT_EQ(copied, c.copied);
    }
  }
  // The refused writes left the used bytes and data unchanged.
  EXPECT_EQ(block->UsedBytes(), 30);
  block->ReadData(10, 20, out.data());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 20, bytes.begin()));
  EXPECT_EQ(ErrorOf([&] { block->SetUsedBytes(kPayload + 1); }), VORLEK_INVALIDBLOBLEN);

  // Setters mark the block dirty only when the value changes.
  block.Release();
  file_->FlushBuffers(true);
  // After the pin is released and the buffers flushed, block 1, the only allocated block, is
  // fetched again clean.
  block = file_->GetBlock(nullptr, 1);
  block->SetOwnerStamp(block->OwnerStamp());
  block->SetNextBlock(block->NextBlock());
  block->SetUsedBytes(block->UsedBytes());
  // Setting each field to its current value leaves the block clean, while a real change to the
  // blob size dirties it.
  EXPECT_FALSE(block->Dirty());
  block->SetBlobSize(3);
  EXPECT_TRUE(block->Dirty());
}

TEST_F(BlobFileTest, BlockImageFollowsTheLayout) {
  Create();
  {
    TPinnedBlock block = file_->AllocateBlock(nullptr);
    block->SetPriorBlock(0x01020304);
    block->SetNextBlock(-2);
    block->SetOwnerStamp(0x0A0B0C0D);
    block->SetBlobSize(300);
    block->WriteData(0, 3, "xyz");
  }
  FlushAndForget();
  // The only block starts at kBlobFirstBlockOffset, and each header field is read back at its
  // offset in the raw image.
  const std::vector<uint8_t> image = RawBytes(kBlobFirstBlockOffset, kBlockSize);
  EXPECT_EQ(ReadInt32Value(image.data() + kBlockPriorOffset), 0x01020304);
  EXPECT_EQ(ReadInt32Value(image.data() + kBlockNextOffset), -2);
  EXPECT_EQ(ReadUInt16Value(image.data() + kBlockUsedBytesOffset), 3);
  EXPECT_EQ(ReadInt32Value(image.data() + kBlockOwnerStampOffset), 0x0A0B0C0D);
  EXPECT_EQ(ReadInt32Value(image.data() + kBlockBlobSizeOffset), 300);
  EXPECT_EQ(std::string(image.begin() + kBlockHeaderSize, image.begin() + kBlockHeaderSize + 3), "xyz");
  // -2 is stored as FE FF FF FF and 0x01020304 as 04 03 02 01, low byte first. Byte 4 begins the
  // next link and byte 0 the prior link.
  EXPECT_EQ(image[4], 0xFE);  // little-endian
  EXPECT_EQ(image[0], 0x04);
  // The file size is the first block's offset plus one block.
  EXPECT_EQ(file_->GetSize(), kBlobFirstBlockOffset + kBlockSize);
  // The header's changed byte is cleared when written unchanged.
  file_->WriteHeader(true);
  EXPECT_EQ(RawBytes(kBlobHeaderChangedOffset, 1)[0], 0);
}

TEST_F(BlobFileTest, EncryptedBlocksDifferOnDiskAndReadBackEqual) {
  const std::string key = "secret";
  // With the table's cipher set, header and blocks reach the file encrypted. RawBytes reads them
  // as stored.
  table_.cipher = Engine().CryptoInit(reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()));
  Create();
  const std::vector<uint8_t> value = Value(5 * kPayload, true);
  const int32_t first = Save(value, 40);
  FlushAndForget();

  // Neither the header nor any block shows its plain bytes.
  const std::vector<uint8_t> header = RawBytes(0, 512);
  const TTableFileHeader::TImage& plain = file_->Header().Image();
  // The first 512 bytes on disk differ from the plain header image.
  EXPECT_FALSE(std::equal(header.begin(), header.end(), plain.begin()));
  const std::vector<uint8_t> blocks = RawBytes(kBlobFirstBlockOffset, 5 * kBlockSize);
  const std::vector<uint8_t> plain_piece(value.begin(), value.begin() + 16);
  // No 16-byte run of the value appears in the five raw blocks, and no block shows stamp 40 in the
  // clear.
  EXPECT_EQ(std::search(blocks.begin(), blocks.end(), plain_piece.begin(), plain_piece.end()), blocks.end());
  for (uint32_t n = 0; n < 5; ++n) {
    const int32_t stamp_on_disk = ReadInt32Value(blocks.data() + n * kBlockSize + kBlockOwnerStampOffset);
    EXPECT_NE(stamp_on_disk, 40) << n;
  }

  EXPECT_EQ(Load(first, 40), value);
  Reopen();
  EXPECT_EQ(file_->Header().Version(), kCurrentTableVersion);
  EXPECT_EQ(Load(first, 40), value);

  // Under another key the file does not even open.
  table_.cipher = Engine().CryptoInit(reinterpret_cast<const uint8_t*>("other"), 5);
  file_->Close();
  file_ = MakeFile();
  // Under a different key Open throws; the test requires only a nonzero code. The original key
  // opens the file again.
  EXPECT_NE(ErrorOf([&] { file_->Open(); }), 0);
  table_.cipher = Engine().CryptoInit(reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()));
  file_->Open();
  EXPECT_EQ(Load(first, 40), value);
}

TEST_F(BlobFileTest, BlockSizeIsCheckedAtCreateAndOpen) {
  file_->SetBlockSize(63);
  // Block sizes 63 and 65537 are refused with VORLEK_BLOBLIMIT at create, while 64 is accepted.
  EXPECT_EQ(ErrorOf([&] { file_->CreateFile(); }), VORLEK_BLOBLIMIT);
  file_->SetBlockSize(65537);
  EXPECT_EQ(ErrorOf([&] { file_->CreateFile(); }), VORLEK_BLOBLIMIT);
  file_->SetBlockSize(kBlockSize);
  Create();
  file_->Close();
  file_ = MakeFile();
  file_->SetBlockSize(0);
  // Open with block size 0 throws VORLEK_HEADERCORRUPT and leaves the file closed.
  EXPECT_EQ(ErrorOf([&] { file_->Open(); }), VORLEK_HEADERCORRUPT);
  EXPECT_FALSE(file_->IsOpen);
  file_->SetBlockSize(65536);
  file_->Open();
  // Opening with 65536 gives a payload of 65536 - 18 = 65518. The capacity is held at 1 even
  // though the quotient is 0.
  EXPECT_EQ(file_->BlockPayload(), 65536u - 18);
  EXPECT_EQ(file_->Capacity(), 1u);  // 32768 div (65518 + 56) is 0
}

TEST_F(BlobFileTest, CreateAndResetLeaveAnEmptyFile) {
  Create();
  // A new file holds only its 512-byte header, and block numbers start at 1.
  EXPECT_EQ(file_->GetSize(), 512);
  EXPECT_EQ(file_->NextBlockNumber(), 1);
  EXPECT_EQ(file_->Header().Version(), kCurrentTableVersion);
  // 32768 / (46 + 56) gives a capacity of 321 blocks.
  EXPECT_EQ(file_->Capacity(), 32768u / (kPayload + 56));
  Save(Value(500, false), 1);
  FlushAndForget();
  EXPECT_GT(file_->GetSize(), 512);
  // TruncateBuffers cuts the file back to its header, resets the next number and free head, and
  // marks the header changed.
  file_->TruncateBuffers();
  EXPECT_EQ(file_->GetSize(), 512);
  EXPECT_EQ(file_->NextBlockNumber(), 1);
  EXPECT_EQ(file_->FreeBlockHead(), 0);
  EXPECT_TRUE(file_->Header().Changed());
}

TEST_F(BlobFileTest, VerifyAndRepairTheHeader) {
  Create();
  Save(Value(2 * kPayload, false), 1);
  FlushAndForget();
  // Half a block more than two blocks, a count of 5 and a wild free head.
  std::vector<uint8_t> half(kBlockSize / 2, 0x55);
  file_->Seek(kFileSeekStart, file_->GetSize());
  file_->TEngineFile::Write(half.data(), uint32_t(half.size()));
  file_->Header().SetNextBufferNumber(6);
  file_->SetFreeBlockHead(9);
  EXPECT_EQ(ErrorOf([&] { file_->VerifyHeader(); }), VORLEK_HEADERCORRUPT);

  TRecordingLog verify_log;
  // With true, RepairHeader only reports. It returns false, logs the three problems and leaves the
  // size and next number as they were.
  EXPECT_FALSE(file_->RepairHeader(verify_log, true));
  EXPECT_EQ(verify_log.lines, (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries",
                                                       "Physical BLOB block count not correct",
                                                       "Invalid free BLOB block pointer in header"}));
  EXPECT_EQ(file_->GetSize(), 512 + 2 * kBlockSize + kBlockSize / 2);
  EXPECT_EQ(file_->NextBlockNumber(), 6);

  TRecordingLog repair_log;
  // With false, each problem is fixed and logged with ", error fixed". The stray 32 bytes are cut,
  // next becomes 3 (two blocks plus one), the free head becomes 0 and the header is marked
  // changed. The call still returns false because problems were found.
  EXPECT_FALSE(file_->RepairHeader(repair_log, false));
  EXPECT_EQ(repair_log.lines,
            (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries, error fixed",
                                      "Physical BLOB block count not correct, error fixed",
                                      "Invalid free BLOB block pointer in header, error fixed"}));
  EXPECT_EQ(file_->GetSize(), 512 + 2 * kBlockSize);
  EXPECT_EQ(file_->NextBlockNumber(), 3);
  EXPECT_EQ(file_->FreeBlockHead(), 0);
  EXPECT_TRUE(file_->Header().Changed());
  // Once repaired, the header passes VerifyHeader, and a check-only pass returns true with nothing
  // logged.
  file_->VerifyHeader();

  TRecordingLog sound_log;
  EXPECT_TRUE(file_->RepairHeader(sound_log, true));
  EXPECT_TRUE(sound_log.lines.empty());
}

}  // namespace
}  // namespace vorlek
