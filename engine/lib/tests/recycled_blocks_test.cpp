#include "engine/lib/recycled_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vorlek {
namespace {

// An object whose memory is kept, with a value its constructor sets.
struct TKeptObject {
  explicit TKeptObject(uint32_t v) : value(v) {}
  virtual ~TKeptObject() = default;
  static void* operator new(size_t size) { return TRecycledBlocks<TKeptObject, 2>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<TKeptObject, 2>::Give(block, size); }
  uint32_t value;
  uint8_t payload[2048] = {};
};

// A derived object is of another size: its memory is never kept.
struct TLargerObject final : TKeptObject {
  TLargerObject() : TKeptObject(7) {}
  uint8_t more[64] = {};
};

using TBlocks = TRecycledBlocks<TKeptObject, 2>;

#if !defined(__SANITIZE_ADDRESS__)

// A freed object's memory serves the next one of its class, constructed
// afresh; the thread keeps no more blocks than its bound, and memory of
// another size is not kept.
TEST(RecycledBlocksTest, NextObjectTakesAFreedBlockUpToTheBound) {
  std::thread([] {
    auto first = std::make_unique<TKeptObject>(1);
    first->payload[0] = 0xAB;
    void* const place = first.get();
    first.reset();
    EXPECT_EQ(TBlocks::KeptCount(), 1u);
    auto second = std::make_unique<TKeptObject>(2);
    EXPECT_EQ(static_cast<void*>(second.get()), place);
    EXPECT_EQ(second->value, 2u);
    EXPECT_EQ(second->payload[0], 0) << "the new object is constructed afresh";
    EXPECT_EQ(TBlocks::KeptCount(), 0u);

    std::vector<std::unique_ptr<TKeptObject>> many;
    for (uint32_t i = 0; i < 5; ++i) many.push_back(std::make_unique<TKeptObject>(i));
    many.clear();
    EXPECT_EQ(TBlocks::KeptCount(), 2u);

    std::unique_ptr<TKeptObject> larger = std::make_unique<TLargerObject>();
    EXPECT_EQ(TBlocks::KeptCount(), 2u) << "taken from the heap";
    larger.reset();
    EXPECT_EQ(TBlocks::KeptCount(), 2u) << "given to the heap";
  }).join();
}

// A byte block given back serves the next request of exactly its size; a
// request of another size, or a block past the size bound, goes to the heap,
// and a full keep lets the block kept longest go.
TEST(RecycledByteBlocksTest, NextRequestOfTheSameSizeTakesAGivenBlock) {
  std::thread([] {
    using TBytes = TRecycledByteBlocks;
    std::unique_ptr<uint8_t[]> block = TBytes::Take(4096);
    uint8_t* const place = block.get();
    TBytes::Give(block, 4096);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(TBytes::KeptCount(), 1u);
    std::unique_ptr<uint8_t[]> other = TBytes::Take(8192);
    EXPECT_NE(other.get(), place);
    EXPECT_EQ(TBytes::KeptCount(), 1u) << "another size comes from the heap";
    std::unique_ptr<uint8_t[]> same = TBytes::Take(4096);
    EXPECT_EQ(same.get(), place);
    EXPECT_EQ(TBytes::KeptCount(), 0u);

    std::unique_ptr<uint8_t[]> large = TBytes::Take(TBytes::kMaxBytes + 1);
    TBytes::Give(large, TBytes::kMaxBytes + 1);
    EXPECT_EQ(large, nullptr);
    EXPECT_EQ(TBytes::KeptCount(), 0u) << "past the bound, freed";

    std::vector<std::unique_ptr<uint8_t[]>> many;
    for (size_t i = 0; i <= TBytes::kKept; ++i) many.push_back(TBytes::Take(100 + i));
    uint8_t* const newest = many.back().get();
    for (size_t i = 0; i < many.size(); ++i) TBytes::Give(many[i], 100 + i);
    EXPECT_EQ(TBytes::KeptCount(), TBytes::kKept);
    std::unique_ptr<uint8_t[]> oldest = TBytes::Take(100);
    EXPECT_EQ(TBytes::KeptCount(), TBytes::kKept) << "the block kept longest went to the heap";
    std::unique_ptr<uint8_t[]> last = TBytes::Take(100 + TBytes::kKept);
    EXPECT_EQ(last.get(), newest);
  }).join();
}

#endif

// Each thread keeps the blocks it freed: another thread's frees do not show.
TEST(RecycledBlocksTest, ThreadsKeepTheirOwnBlocks) {
  std::unique_ptr<TKeptObject> made = std::make_unique<TKeptObject>(3);
  size_t kept_there = 0;
  std::thread([&] {
    const size_t before = TBlocks::KeptCount();
    made.reset();
    kept_there = TBlocks::KeptCount() - before;
  }).join();
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(kept_there, 1u);
#endif
  std::thread([] { EXPECT_EQ(TBlocks::KeptCount(), 0u); }).join();
}

}  // namespace
}  // namespace vorlek
