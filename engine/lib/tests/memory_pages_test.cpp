#include "engine/lib/memory_pages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlek {
namespace {

// Mapping pages in is advice: whatever the block's alignment and size, the
// bytes already written stay as they were and the block takes writes.
TEST(MemoryPages, MappingInKeepsTheBytesOfAnyBlock) {
  struct TCase {
    size_t offset;
    size_t size;
  };
  const TCase cases[] = {{0, 0}, {1, 7}, {3, 4095}, {0, 4096}, {100, 3 * 4096 + 5}, {4096, 65528}};
  std::vector<uint8_t> memory(2 * 65536 + 4096);
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 31 + 7);
  const std::vector<uint8_t> written = memory;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    MapPagesIn(memory.data() + c.offset, c.size);
    EXPECT_EQ(memory, written);
  }
  for (const TCase& c : cases)
    for (size_t i = 0; i < c.size; ++i) memory[c.offset + i] = 0;
  EXPECT_EQ(memory[4096 + 65527], 0);
}

}  // namespace
}  // namespace vorlek
