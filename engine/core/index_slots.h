#pragma once
// The 32 descriptor slots of an index file as memory holds them: slot 0 (the
// primary index), the secondary slots 1..30 and slot 31 (the full-text
// index). A table mostly uses slot 0, a few secondaries and slot 31, and
// every open or creation of a table (a statement's answer included) makes
// these slots anew: a slot 1..30 nobody set costs no descriptor at all and
// reads as the empty descriptor, so that a fresh index file neither builds
// nor clears thirty descriptors it never uses.
//
// A descriptor once held keeps its address while the slots live (a new slot
// never moves the others), as the descriptors of a fixed array would.
#include <array>
#include <cstddef>
#include <memory>

#include "engine/core/index_desc.h"

namespace vorlek {

class TIndexSlots {
 public:
  TIndexSlots() = default;
  TIndexSlots(const TIndexSlots&) = delete;
  TIndexSlots& operator=(const TIndexSlots&) = delete;

  // Slot 0..31; a slot nobody set reads as the empty descriptor.
  const TIndexDesc& operator[](size_t slot) const;
  // The slot to change, made empty first when nobody set it.
  TIndexDesc& operator[](size_t slot);

  // Every slot empty.
  void Clear();
  // Slots first..30 empty; slot 31 stays.
  void ClearSecondariesFrom(size_t first);
  // Slot slot (1..30) removed: the slots above it move down one and slot 30
  // becomes empty.
  void RemoveSecondary(size_t slot);
  // Every slot as the array has it.
  void Assign(const std::array<TIndexDesc, kIndexSlotCount>& descriptors);

 private:
  static constexpr size_t kHeldSlots = kIndexSlotCount - 1;

  // Slots 0..30: nullptr for a slot nobody set.
  std::array<std::unique_ptr<TIndexDesc>, kHeldSlots> held_{};
  TIndexDesc text_;
};

}  // namespace vorlek
