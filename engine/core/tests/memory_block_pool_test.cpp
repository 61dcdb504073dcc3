// The blocks of memory files kept for the next file: handed out as they
// were kept, never more than the bound, never of another size, and a file
// that grows over blocks another file filled still reads zeros wherever it
// wrote nothing.
#include "engine/core/memory_block_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/core/base_file.h"

namespace vorlek {
namespace {

using TBlocks = std::vector<std::unique_ptr<uint8_t[]>>;
constexpr size_t kBlockSize = TMemoryFile::kMemoryFileBlockSize;

TBlocks NewBlocks(size_t count) {
  TBlocks blocks;
  for (size_t i = 0; i < count; ++i) blocks.push_back(std::make_unique<uint8_t[]>(kBlockSize));
  return blocks;
}

// Takes every block the pool keeps now.
TBlocks Drain() {
  TBlocks drained;
  drained.reserve(TMemoryBlockPool::kMaxKeptBlocks);
  TMemoryBlockPool::Shared().TakeInto(drained, TMemoryBlockPool::kMaxKeptBlocks, kBlockSize);
  return drained;
}

TEST(MemoryBlockPoolTest, KeptBlocksComeBackUpToTheBoundAndOnlyForTheirSize) {
  TMemoryBlockPool& pool = TMemoryBlockPool::Shared();
  Drain();
  TBlocks given = NewBlocks(3);
  const std::set<const uint8_t*> kept{given[0].get(), given[1].get(), given[2].get()};
  pool.Keep(given, kBlockSize);
  EXPECT_TRUE(given.empty());

  TBlocks other_size;
  other_size.reserve(3);
  pool.TakeInto(other_size, 3, kBlockSize / 2);
  EXPECT_TRUE(other_size.empty());

  TBlocks taken;
  taken.reserve(2);
  pool.TakeInto(taken, 2, kBlockSize);
  ASSERT_EQ(taken.size(), 2u);
  for (const auto& block : taken) EXPECT_TRUE(kept.count(block.get()) == 1);

  // One block is still kept; more than the bound given back: the extra
  // ones are freed.
  TBlocks many = NewBlocks(TMemoryBlockPool::kMaxKeptBlocks + 5);
  pool.Keep(many, kBlockSize);
  EXPECT_TRUE(many.empty());
  EXPECT_EQ(Drain().size(), TMemoryBlockPool::kMaxKeptBlocks);
}

TEST(MemoryBlockPoolTest, FileOverKeptBlocksReadsZerosWhereItNeverWrote) {
  constexpr uint32_t kSize = 4 * kBlockSize + 100;
  Drain();
  {
    // A file that fills its blocks with other bytes, then goes.
    TMemoryFile left;
    const auto handle = static_cast<uint32_t>(left.CreateNew());
    const std::vector<uint8_t> old(kSize, 0xEE);
    ASSERT_EQ(left.Write(handle, old.data(), kSize), kSize);
  }
  TMemoryFile file;
  const auto handle = static_cast<uint32_t>(file.CreateNew());
  // Grown by an extension, then by a write past the end, then a few bytes
  // inside what the extension left.
  file.Seek(handle, kFileSeekStart, 2 * kBlockSize);
  ASSERT_EQ(file.Write(handle, nullptr, 0), 0);
  const std::vector<uint8_t> tail(10, 0x11);
  file.Seek(handle, kFileSeekStart, kSize - 10);
  ASSERT_EQ(file.Write(handle, tail.data(), 10), 10);
  const std::vector<uint8_t> inside(5, 0x22);
  file.Seek(handle, kFileSeekStart, kBlockSize + 3);
  ASSERT_EQ(file.Write(handle, inside.data(), 5), 5);

  std::vector<uint8_t> model(kSize, 0);
  std::copy(tail.begin(), tail.end(), model.end() - 10);
  std::copy(inside.begin(), inside.end(), model.begin() + kBlockSize + 3);
  std::vector<uint8_t> read(kSize, 0xFF);
  file.Seek(handle, kFileSeekStart, 0);
  ASSERT_EQ(file.Read(handle, read.data(), kSize), kSize);
  EXPECT_EQ(read, model);
}

}  // namespace
}  // namespace vorlek
