#pragma once
// Counting the set bits of 64-bit words.
//
// The engine is built for the generic x86-64 processor, which has no
// bit-count instruction, so a plain std::popcount becomes a library call of
// a dozen operations per word: a selective join spent a sixth of its time
// there. Nearly every processor the engine meets has the instruction
// (POPCNT); the counts here take it when the processor has it, decided once
// when the program starts, and the portable form otherwise. A build for a
// processor that always has it (or another architecture) uses std::popcount
// straight away.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace vorlek {

// Whether the counts take the processor's instruction (always in a build
// for a processor that has it, or on another architecture).
bool ProcessorCountsBits();

// The set bits of count words.
uint64_t CountSetBits(const uint64_t* words, size_t count);

namespace bit_count_detail {
extern const bool kHasInstruction;
uint32_t CountWithInstruction(uint64_t word);
}  // namespace bit_count_detail

// The set bits of one word, for loops that count a word now and then; a
// count over many words at once is CountSetBits.
inline uint32_t CountWordBits(uint64_t word) {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__POPCNT__)
  if (bit_count_detail::kHasInstruction) return bit_count_detail::CountWithInstruction(word);
#endif
  return static_cast<uint32_t>(std::popcount(word));
}

}  // namespace vorlek
