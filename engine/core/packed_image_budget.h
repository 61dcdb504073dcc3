#pragma once
// The memory the packed images of one table's transaction share: the data
// file's records and the index file's pages draw on one budget, so that a
// transaction that changes only records (an UPDATE of a column no index
// holds) may keep in memory part of what a transaction of keys would spend
// on pages (up to twice a file's own share: see TPackedImages::Add), and
// both spill only once the table as a whole is past it.
//
// The budget holds the memory in blocks of kBlockBytes that the files take
// and give back: a file whose images spill returns its blocks, and the next
// file to pack reuses them, so the memory of the whole table stays within
// the budget whichever file holds it. Free blocks are kept up to the
// budget: a transaction that packs once packs again, and fresh memory
// costs the system's zero-fill of every page on first touch.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorlek {

class TPackedImages;

class TPackedImageBudget {
 public:
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  TPackedImageBudget() = default;
  TPackedImageBudget(const TPackedImageBudget&) = delete;
  TPackedImageBudget& operator=(const TPackedImageBudget&) = delete;

  // Bytes of images the members may hold in memory together.
  void SetLimit(size_t bytes) { limit_ = bytes; }
  size_t Limit() const { return limit_; }
  // A member counts against the budget from its joining until it leaves
  // (it leaves before it goes).
  void Join(TPackedImages& member);
  void Leave(TPackedImages& member) noexcept;
  // Before a member takes in one image more: while the members hold the
  // limit or more, the member furthest over its own share of the memory
  // (what it would hold alone) moves its images to its spill file; it may
  // be the one asking. Shares keep the balance a file alone would have
  // when both files pack (index pages, dear to read back, keep most),
  // while a file packing alone may use more than its share. A member without
  // a spill directory keeps its images.
  void MakeRoom();
  // A block of kBlockBytes, a free one when there is one; fresh says the
  // block is new memory.
  std::unique_ptr<uint8_t[]> TakeBlock(bool& fresh);
  // Takes a block of kBlockBytes back; past the budget it is freed.
  void GiveBack(std::unique_ptr<uint8_t[]> block) noexcept;
  size_t FreeBlockCount() const { return free_blocks_.size(); }

 private:
  size_t limit_ = 0;
  std::vector<TPackedImages*> members_;
  std::vector<std::unique_ptr<uint8_t[]>> free_blocks_;
};

}  // namespace vorlek
