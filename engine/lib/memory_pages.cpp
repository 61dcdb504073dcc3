/*
 * Maps a block's whole pages in for writing with one advice call where MADV_POPULATE_WRITE exists;
 * elsewhere it does nothing.
 */
#include "engine/lib/memory_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace vorlek {

void MapPagesIn(void* block, size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(std::max<long>(sysconf(_SC_PAGESIZE), 1));
  // The start rounds up and the end down: with 4096-byte pages, block 4112 and size 12288 give
  // pages 8192 to 16384.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) / page * page;
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)size;
#endif
}

}  // namespace vorlek
