#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorlek {

// The staging block a buffered file reads its small runs into. Blocks are
// recycled within a thread instead of going back to the allocator when a
// file closes: a statement opens and closes its tables each time, and
// freeing a block of this size at the top of the heap makes the allocator
// hand the memory back to the system (a trim and a TLB flush), only to fault
// it in again at the next open.
class TReadStaging {
 public:
  // Every block holds this many bytes.
  static constexpr size_t kBlockSize = size_t{64} << 10;
  // Blocks a thread keeps for reuse; a statement over several tables takes
  // one per open file.
  static constexpr size_t kKeptBlocks = 16;

  TReadStaging() = default;
  ~TReadStaging();
  TReadStaging(const TReadStaging&) = delete;
  TReadStaging& operator=(const TReadStaging&) = delete;

  // The block, taken on first use (its content is undefined).
  uint8_t* Data();

 private:
  std::unique_ptr<uint8_t[]> block_;
};

}  // namespace vorlek
