#include "engine/lib/bit_count.h"

namespace vorlek {

namespace {

#if (defined(__x86_64__) || defined(__i386__)) && !defined(__POPCNT__)
#define VORLEK_BIT_COUNT_CHOOSES 1

bool DetectInstruction() {
  // The detection may run before other static constructors, which is when
  // the processor's features must be read in first.
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") != 0;
}

__attribute__((target("popcnt"))) uint64_t CountSetBitsWithInstruction(const uint64_t* words, size_t count) {
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) total += static_cast<uint64_t>(std::popcount(words[i]));
  return total;
}
#endif

uint64_t CountSetBitsPortably(const uint64_t* words, size_t count) {
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) total += static_cast<uint64_t>(std::popcount(words[i]));
  return total;
}

}  // namespace

namespace bit_count_detail {

#ifdef VORLEK_BIT_COUNT_CHOOSES
// A count made before this is set (a static constructor of another file)
// takes the portable form: slower, never wrong.
const bool kHasInstruction = DetectInstruction();

__attribute__((target("popcnt"))) uint32_t CountWithInstruction(uint64_t word) {
  return static_cast<uint32_t>(std::popcount(word));
}
#else
const bool kHasInstruction = false;
uint32_t CountWithInstruction(uint64_t word) { return static_cast<uint32_t>(std::popcount(word)); }
#endif

}  // namespace bit_count_detail

bool ProcessorCountsBits() {
#ifdef VORLEK_BIT_COUNT_CHOOSES
  return bit_count_detail::kHasInstruction;
#else
  return true;
#endif
}

uint64_t CountSetBits(const uint64_t* words, size_t count) {
#ifdef VORLEK_BIT_COUNT_CHOOSES
  if (bit_count_detail::kHasInstruction) return CountSetBitsWithInstruction(words, count);
#endif
  return CountSetBitsPortably(words, count);
}

}  // namespace vorlek
