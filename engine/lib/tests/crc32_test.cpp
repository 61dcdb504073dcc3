// The journal's checksum must equal zlib's crc32 for every input, or a
// journal written by one build would read as cut short by another.
#include "engine/lib/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace vorlek {
namespace {

// Casts the size to zlib's uInt, so this reference is only exact for sizes that fit that type; the
// buffers here stay far below it.
uint32_t ZlibCrc(uint32_t crc, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}

TEST(Crc32Test, EqualsZlibForEveryLengthAlignmentAndStart) {
  std::vector<uint8_t> bytes(300);
  // 131 is odd, so any 256 consecutive indexes give all 256 byte values once, and no run of bytes
  // repeats with a short period.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  // Three seeds, nine start offsets and every length up to 270 put each alignment of the start
  // against an 8-byte word together with each tail length.
  for (const uint32_t start : {0u, 0x12345678u, 0xFFFFFFFFu})
    for (size_t offset = 0; offset < 9; ++offset)
      for (size_t size = 0; size + offset <= 270; ++size)
        ASSERT_EQ(Crc32Update(start, bytes.data() + offset, size), ZlibCrc(start, bytes.data() + offset, size))
            << "start " << start << " offset " << offset << " size " << size;
}

TEST(Crc32Test, PiecesChainAsOneRunAndKnownValueHolds) {
  const uint8_t text[] = "123456789";
  // The count 9 leaves out the array's closing zero byte; 0xCBF43926 is the published CRC-32 check
  // value for these nine digits.
  EXPECT_EQ(Crc32Update(0, text, 9), 0xCBF43926u);
  std::vector<uint8_t> bytes(1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i ^ (i >> 3));
  const uint32_t whole = Crc32Update(0, bytes.data(), bytes.size());
  // Feeding the first part's CRC as the seed for the rest must match one pass, e.g. cut 13 hashes
  // bytes 0..12, then 13..999.
  for (const size_t cut : {size_t{1}, size_t{8}, size_t{13}, size_t{512}, size_t{999}})
    EXPECT_EQ(Crc32Update(Crc32Update(0, bytes.data(), cut), bytes.data() + cut, bytes.size() - cut), whole);
}

}  // namespace
}  // namespace vorlek
