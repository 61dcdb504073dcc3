// TMemoryBlockPool: the whole blocks of memory files that went, kept for the
// next ones that grow.
#include "engine/core/memory_block_pool.h"

#include <mutex>

namespace vorlek {

struct TMemoryBlockPool::TState {
  std::mutex lock;
  // Room for kMaxKeptBlocks taken once, so that keeping a block allocates
  // nothing.
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  // The one size kept: a pool asked for another size hands out nothing.
  size_t block_size = 0;
};

TMemoryBlockPool::TMemoryBlockPool() : state_(new TState) { state_->blocks.reserve(kMaxKeptBlocks); }

TMemoryBlockPool& TMemoryBlockPool::Shared() {
  // Never destroyed: a memory file released while the process exits still
  // finds it.
  static TMemoryBlockPool* const pool = new TMemoryBlockPool;
  return *pool;
}

void TMemoryBlockPool::TakeInto(std::vector<std::unique_ptr<uint8_t[]>>& blocks, size_t wanted, size_t block_size) {
  const std::lock_guard<std::mutex> guard(state_->lock);
  if (state_->block_size != block_size) return;
  while (blocks.size() < wanted && !state_->blocks.empty()) {
    blocks.push_back(std::move(state_->blocks.back()));
    state_->blocks.pop_back();
  }
}

void TMemoryBlockPool::Keep(std::vector<std::unique_ptr<uint8_t[]>>& blocks, size_t block_size) noexcept {
  {
    const std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->blocks.empty()) state_->block_size = block_size;
    if (state_->block_size == block_size)
      while (!blocks.empty() && state_->blocks.size() < kMaxKeptBlocks) {
        state_->blocks.push_back(std::move(blocks.back()));
        blocks.pop_back();
      }
  }
  // The rest are freed outside the lock.
  blocks.clear();
}

}  // namespace vorlek
