/*
 * Keeps one run of consecutive disk block images outside the cache: Fill drops the old run, reads
 * a new one in a single transfer and records its first number, count, block size and content
 * epoch; Find then serves a block only under that same epoch.
 */
#include "engine/core/blob_scan_window.h"

#include <algorithm>

#include "engine/core/buffer_cache.h"

namespace vorlek {

const uint8_t* TBlobScanWindow::Find(uint32_t number, uint64_t epoch) const {
  // The number < first test comes first, so the unsigned subtraction cannot wrap.
  if (count_ == 0 || epoch != epoch_ || number < first_ || number - first_ >= count_) return nullptr;
  return images_.data() + size_t{number - first_} * disk_size_;
}

const uint8_t* TBlobScanWindow::Fill(TBufferedFile& file, uint32_t number, uint32_t count) {
  Drop();
  const uint32_t disk_size = file.DiskSize();
  const uint32_t allocated = file.BufferCount();
  if (disk_size == 0 || number == 0 || number > allocated) return nullptr;
  // With disk_size 4096 the byte cap allows 64 blocks; at number 90 of 100 allocated, at most 11
  // remain.
  count = std::min({count, allocated - number + 1, std::max<uint32_t>(kMaxWindowBytes / disk_size, 1)});
  count = std::max<uint32_t>(count, 1);
  const size_t bytes = size_t{count} * disk_size;
  if (images_.size() < bytes) images_.resize(bytes);
  // Taken before the read: a write the read would race cannot leave the
  // window believed.
  const uint64_t epoch = file.ContentEpoch();
  const uint32_t moved = file.ReadAt(file.BufferOffset(number), images_.data(), static_cast<uint32_t>(bytes), true);
  file.CountUncachedRead(moved);
  // A trailing partial block is dropped, so the window holds only whole images.
  const uint32_t units = moved / disk_size;
  if (units == 0) return nullptr;
  first_ = number;
  count_ = units;
  disk_size_ = disk_size;
  epoch_ = epoch;
  return images_.data();
}

}  // namespace vorlek
