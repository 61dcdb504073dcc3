#include "engine/core/index_slots.h"

namespace vorlek {

namespace {

const TIndexDesc kEmptyIndexDesc{};

}  // namespace

const TIndexDesc& TIndexSlots::operator[](size_t slot) const {
  if (slot == kTextIndexSlot) return text_;
  const std::unique_ptr<TIndexDesc>& held = held_[slot];
  return held != nullptr ? *held : kEmptyIndexDesc;
}

TIndexDesc& TIndexSlots::operator[](size_t slot) {
  if (slot == kTextIndexSlot) return text_;
  std::unique_ptr<TIndexDesc>& held = held_[slot];
  if (held == nullptr) held = std::make_unique<TIndexDesc>();
  return *held;
}

void TIndexSlots::Clear() {
  ClearSecondariesFrom(0);
  text_ = TIndexDesc{};
}

void TIndexSlots::ClearSecondariesFrom(size_t first) {
  // A slot already held is emptied in place rather than freed, so that a
  // reference to it stays valid, as it would in a fixed array.
  for (size_t slot = first; slot < kHeldSlots; ++slot)
    if (held_[slot] != nullptr) *held_[slot] = TIndexDesc{};
}

void TIndexSlots::RemoveSecondary(size_t slot) {
  for (size_t s = slot; s + 1 < kHeldSlots; ++s) {
    if (held_[s + 1] != nullptr)
      (*this)[s] = *held_[s + 1];
    else if (held_[s] != nullptr)
      *held_[s] = TIndexDesc{};
  }
  if (held_[kHeldSlots - 1] != nullptr) *held_[kHeldSlots - 1] = TIndexDesc{};
}

void TIndexSlots::Assign(const std::array<TIndexDesc, kIndexSlotCount>& descriptors) {
  for (size_t slot = 0; slot < kHeldSlots; ++slot) {
    if (held_[slot] != nullptr || descriptors[slot] != kEmptyIndexDesc)
      (*this)[slot] = descriptors[slot];
  }
  text_ = descriptors[kTextIndexSlot];
}

}  // namespace vorlek
