/*
 * Computes CRC-32 through eight lookup tables built at compile time: MakeTables derives them from
 * the bitwise remainder, and Crc32Update feeds eight bytes per step through them and the remaining
 * bytes one at a time. The running value is inverted on entry and on return, so passing one result
 * back in continues the checksum.
 */
#include "engine/lib/crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace vorlek {

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

// Table s gives the effect of a byte followed by s zero bytes: eight
// lookups take eight bytes at once.
using TCrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr TCrcTables MakeTables() {
  TCrcTables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    // One bit per round: shift right, and fold in the polynomial when the bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
    tables[0][byte] = crc;
  }
  // Each table pushes its entry of the previous table through one more zero byte.
  for (uint32_t byte = 0; byte < 256; ++byte)
    for (size_t step = 1; step < tables.size(); ++step)
      tables[step][byte] = (tables[step - 1][byte] >> 8) ^ tables[0][tables[step - 1][byte] & 0xFF];
  return tables;
}

constexpr TCrcTables kTables = MakeTables();

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) {
  static_assert(std::endian::native == std::endian::little, "the eight-byte step reads little-endian words");
  const auto* bytes = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (; size >= 8; bytes += 8, size -= 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    // The running value overlays the first four bytes of the block.
    word ^= crc;
    // Byte k of the block is followed by 7 - k more bytes of it, so it takes table 7 - k.
    crc = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
          kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^ kTables[2][(word >> 40) & 0xFF] ^
          kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
  }
  for (; size > 0; ++bytes, --size) crc = (crc >> 8) ^ kTables[0][(crc ^ *bytes) & 0xFF];
  return ~crc;
}

}  // namespace vorlek
