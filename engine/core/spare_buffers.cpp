/*
 * A per-thread pool of record buffers, grouped in shelves keyed by file class and payload size.
 * Give puts a buffer on its shelf, making a shelf when none matches and evicting the least
 * recently given one once kMaxSpareBufferShelves exist. Take hands back the newest buffer of the
 * matching shelf. held_bytes_ sums CostOf over every kept buffer and bounds the pool, and gives_
 * stamps each shelf's latest Give for the eviction order.
 */
#include "engine/core/spare_buffers.h"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/core/buffer_cache.h"

namespace vorlek {

// thread_local: each thread gets its own pool, built on its first call.
TSpareBuffers& TSpareBuffers::OfThisThread() {
  thread_local TSpareBuffers spares;
  return spares;
}

// The payload plus a fixed per-buffer overhead, so a shelf's cost is its buffer count times this.
size_t TSpareBuffers::CostOf(uint32_t payload_size) { return size_t{payload_size} + kRecordBufferOverhead; }

TSpareBuffers::TShelf* TSpareBuffers::FindShelf(std::type_index file_class, uint32_t payload_size) {
  for (TShelf& shelf : shelves_)
    if (shelf.payload_size == payload_size && shelf.file_class == file_class) return &shelf;
  return nullptr;
}

std::unique_ptr<TBuffer> TSpareBuffers::Take(std::type_index file_class, uint32_t payload_size) {
  TShelf* shelf = FindShelf(file_class, payload_size);
  if (shelf == nullptr || shelf->buffers.empty()) return nullptr;
  std::unique_ptr<TBuffer> buffer = std::move(shelf->buffers.back());
  shelf->buffers.pop_back();
  held_bytes_ -= CostOf(payload_size);
  return buffer;
}

void TSpareBuffers::Give(std::type_index file_class, uint32_t payload_size, std::unique_ptr<TBuffer> buffer) noexcept {
  // Written as a subtraction so the sum cannot overflow; held_bytes_ never exceeds the bound,
  // since it only grows after this check. A refused buffer is freed on return.
  if (buffer == nullptr || CostOf(payload_size) > kMaxSpareBufferBytes - held_bytes_) return;
  // A cache gives its buffers while it closes: one that cannot be kept (no
  // memory for the list) is freed, as it would have been without the spares.
  try {
    TShelf* shelf = FindShelf(file_class, payload_size);
    if (shelf == nullptr) {
      if (shelves_.size() >= kMaxSpareBufferShelves) {
        // The smallest last_given is the shelf given to least recently; its buffers are freed with
        // it.
        auto oldest = std::min_element(shelves_.begin(), shelves_.end(),
                                       [](const TShelf& a, const TShelf& b) { return a.last_given < b.last_given; });
        held_bytes_ -= oldest->buffers.size() * CostOf(oldest->payload_size);
        shelves_.erase(oldest);
      }
      shelf = &shelves_.emplace_back(TShelf{file_class, payload_size, 0, {}});
    }
    // gives_ grows on every Give, so stamps are unique and increasing.
    shelf->last_given = ++gives_;
    shelf->buffers.push_back(std::move(buffer));
    held_bytes_ += CostOf(payload_size);
  } catch (const std::bad_alloc&) {
  }
}

void TSpareBuffers::Release() {
  // gives_ is not reset; only the stamps' order matters.
  shelves_.clear();
  held_bytes_ = 0;
}

size_t TSpareBuffers::HeldCount() const {
  size_t count = 0;
  for (const TShelf& shelf : shelves_) count += shelf.buffers.size();
  return count;
}

}  // namespace vorlek
