#pragma once
// The CRC-32 of the journal records (the polynomial and bit order of zlib's
// crc32, which it equals for every input), eight bytes per table step: a
// commit seals a record for each of thousands of small images, and zlib's
// routine spends several times as long on such short inputs.
#include <cstddef>
#include <cstdint>

namespace vorlek {

// The checksum of size bytes at data continuing crc (0 to start), as
// crc32(crc, data, size) gives it.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t size);

}  // namespace vorlek
