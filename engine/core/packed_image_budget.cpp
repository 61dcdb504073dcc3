#include "engine/core/packed_image_budget.h"

#include <algorithm>

#include "engine/core/buffer_cache.h"

namespace vorlek {

void TPackedImageBudget::Join(TPackedImages& member) {
  if (std::find(members_.begin(), members_.end(), &member) == members_.end()) members_.push_back(&member);
}

void TPackedImageBudget::Leave(TPackedImages& member) noexcept { std::erase(members_, &member); }

namespace {

// Whether a holds more of its own share than b does: held / share compared
// without a division (a share of 0 counts as exceeded by anything held).
bool FurtherOverShare(const TPackedImages& a, const TPackedImages& b) {
  const auto a_held = static_cast<unsigned __int128>(a.HeldBytes());
  const auto b_held = static_cast<unsigned __int128>(b.HeldBytes());
  return a_held * std::max<size_t>(b.MemoryLimit(), 1) > b_held * std::max<size_t>(a.MemoryLimit(), 1);
}

}  // namespace

void TPackedImageBudget::MakeRoom() {
  for (;;) {
    size_t held = 0;
    TPackedImages* chosen = nullptr;
    for (TPackedImages* member : members_) {
      held += member->HeldBytes();
      if (member->CanSpill() && (chosen == nullptr || FurtherOverShare(*member, *chosen))) chosen = member;
    }
    if (held < limit_ || chosen == nullptr) return;
    chosen->SpillHeld();
  }
}

std::unique_ptr<uint8_t[]> TPackedImageBudget::TakeBlock(bool& fresh) {
  fresh = free_blocks_.empty();
  if (fresh) return std::make_unique_for_overwrite<uint8_t[]>(kBlockBytes);
  std::unique_ptr<uint8_t[]> block = std::move(free_blocks_.back());
  free_blocks_.pop_back();
  return block;
}

void TPackedImageBudget::GiveBack(std::unique_ptr<uint8_t[]> block) noexcept {
  if (block == nullptr || (free_blocks_.size() + 1) * kBlockBytes > limit_) return;
  try {
    free_blocks_.push_back(std::move(block));
  } catch (...) {
    // Not kept: freed with the pointer.
  }
}

}  // namespace vorlek
