#include "engine/core/read_staging.h"

#include <vector>

namespace vorlek {

namespace {

// Set once the thread's kept blocks are gone: a file closed later in the
// thread's exit (by an object destroyed after them) frees its block.
thread_local bool kept_blocks_gone = false;

// The blocks of closed files, ready for the next open in this thread.
struct TKeptBlocks {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  ~TKeptBlocks() { kept_blocks_gone = true; }
};

std::vector<std::unique_ptr<uint8_t[]>>* KeptBlocks() {
  if (kept_blocks_gone) return nullptr;
  thread_local TKeptBlocks kept;
  return &kept.blocks;
}

}  // namespace

TReadStaging::~TReadStaging() {
  if (!block_) return;
  auto* kept = KeptBlocks();
  if (kept != nullptr && kept->size() < kKeptBlocks) kept->push_back(std::move(block_));
}

uint8_t* TReadStaging::Data() {
  if (!block_) {
    auto* kept = KeptBlocks();
    if (kept == nullptr || kept->empty()) {
      block_ = std::make_unique_for_overwrite<uint8_t[]>(kBlockSize);
    } else {
      block_ = std::move(kept->back());
      kept->pop_back();
    }
  }
  return block_.get();
}

}  // namespace vorlek
