// The descriptor slots of an index file against a fixed array of 32
// descriptors: random changes, every slot compared after each.
#include "engine/core/index_slots.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace vorlek {
namespace {

using TModel = std::array<TIndexDesc, kIndexSlotCount>;

// Builds a distinct descriptor per call: the key size also fills the single key field number, so
// descriptors from different steps or slots never compare equal.
TIndexDesc Named(const std::string& name, uint16_t key_size) {
  TIndexDesc desc;
  desc.name = name;
  desc.key_size = key_size;
  desc.key_field_count = 1;
  desc.key_field_numbers[0] = key_size;
  return desc;
}

TEST(IndexSlots, ASlotNobodySetReadsEmptyAndASetOneKeepsItsAddress) {
  TIndexSlots slots;
  const TIndexSlots& read = slots;
  // Reads through a const reference, so the const indexer is what gets checked.
  for (uint32_t slot = 0; slot < kIndexSlotCount; ++slot) EXPECT_EQ(read[slot], TIndexDesc{}) << slot;

  TIndexDesc& primary = slots[kPrimaryIndexSlot];
  primary = Named("", 5);
  for (uint32_t slot = 1; slot < kIndexSlotCount; ++slot) slots[slot] = Named("i" + std::to_string(slot), 7);
  EXPECT_EQ(&read[kPrimaryIndexSlot], &primary);
  // Clearing from 0 must empty the primary slot in place: its address stays the same and its
  // contents reset, while the text slot beyond the secondaries keeps "i31".
  slots.ClearSecondariesFrom(0);
  EXPECT_EQ(&read[kPrimaryIndexSlot], &primary);
  EXPECT_EQ(primary, TIndexDesc{});
  EXPECT_EQ(read[kTextIndexSlot], Named("i31", 7));
}

TEST(IndexSlots, BehaveAsAFixedArrayUnderRandomChanges) {
  // A fixed seed makes a failure reproducible from the seed, step and slot in the assertion
  // message.
  const uint32_t seed = 20261214;
  std::mt19937 random(seed);
  TIndexSlots slots;
  TModel model{};
  auto slot_of = [&](uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(random);
  };
  for (int step = 0; step < 3000; ++step) {
    // Operations 0 to 4 (half the steps) set a slot; 5 and 6 remove; 7 clears a tail; 8 assigns
    // all; 9 clears everything only once in 21 tries.
    const uint32_t operation = slot_of(0, 9);
    if (operation <= 4) {
      const uint32_t slot = slot_of(0, kIndexSlotCount - 1);
      const TIndexDesc desc = Named("n" + std::to_string(step), static_cast<uint16_t>(step));
      slots[slot] = desc;
      model[slot] = desc;
    } else if (operation <= 6) {
      // As a secondary index is removed: the slots above move down one.
      const uint32_t slot = slot_of(1, kMaxSecondaryIndexes);
      slots.RemoveSecondary(slot);
      // Removing slot 3, for example, copies 4 into 3 and so on up to kMaxSecondaryIndexes, which
      // is then emptied; higher slots stay put.
      for (uint32_t s = slot; s < kMaxSecondaryIndexes; ++s) model[s] = model[s + 1];
      model[kMaxSecondaryIndexes] = TIndexDesc{};
    } else if (operation == 7) {
      // A first of kMaxSecondaryIndexes + 1 leaves the model loop empty, so nothing changes.
      const uint32_t first = slot_of(0, kMaxSecondaryIndexes + 1);
      slots.ClearSecondariesFrom(first);
      for (uint32_t s = first; s <= kMaxSecondaryIndexes; ++s) model[s] = TIndexDesc{};
    } else if (operation == 8) {
      TModel given{};
      for (uint32_t slot = 0; slot < kIndexSlotCount; ++slot)
        if (slot_of(0, 3) == 0) given[slot] = Named("a" + std::to_string(slot), static_cast<uint16_t>(slot));
      slots.Assign(given);
      model = given;
    } else if (slot_of(0, 20) == 0) {
      slots.Clear();
      model = TModel{};
    }
    const TIndexSlots& read = slots;
    for (uint32_t slot = 0; slot < kIndexSlotCount; ++slot)
      ASSERT_EQ(read[slot], model[slot]) << "seed " << seed << ", step " << step << ", slot " << slot;
  }
}

}  // namespace
}  // namespace vorlek
