#pragma once
// Fresh memory mapped in ahead of its first writes.
//
// A block taken fresh from the system faults on the first write to each of
// its pages, and on a virtual machine that trap costs several times the
// page's zeroing. A block about to be filled whole (the blocks of an
// in-memory file, say) has its whole pages mapped in with one call instead.
// A system without the call faults page by page, as before.
#include <cstddef>

namespace vorlek {

// Maps in the whole pages inside [block, block + size); the partial pages
// at either end are left to fault. Never fails: the call is advice.
void MapPagesIn(void* block, size_t size) noexcept;

}  // namespace vorlek
