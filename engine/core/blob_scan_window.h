#pragma once
// The disk images of a run of consecutive BLOB blocks, read with one
// transfer for a forward scan that reads a value per record: the blocks of
// values stored one after another lie one after another, and passing each of
// them through the block cache (a replacement, a copy, a recency update per
// block) and a small read-ahead run cost more than the values themselves.
//
// The window is a copy of the disk outside the cache, so it is believed only
// while the file's content epoch (TBufferedFile::ContentEpoch) is the one it
// was read under: any write to the file and any drop of its buffers (the
// change check finding another user's change, a close) leaves it behind. A
// block the cache holds is newer than the disk or as new, and is always taken
// from the cache; the window is asked only for the others.
//
// Images are as on disk (block layout in blob_file.h); the window serves
// only tables that are not enciphered.
#include <cstdint>
#include <vector>

namespace vorlek {

class TBufferedFile;

class TBlobScanWindow {
 public:
  // Blocks one fill reads at most.
  static constexpr uint32_t kMaxWindowBytes = 256u * 1024u;

  // The image of block number when the window holds it under epoch;
  // nullptr otherwise.
  const uint8_t* Find(uint32_t number, uint64_t epoch) const;
  // Reads the blocks from number on (at most count, no further than the
  // file's allocated blocks, at most kMaxWindowBytes) and returns the image
  // of number; nullptr, with the window empty, when not even that block
  // could be read whole (the caller reads it through the cache, which
  // reports what it finds).
  // The read is counted in the file's counters as one disk read.
  const uint8_t* Fill(TBufferedFile& file, uint32_t number, uint32_t count);
  void Drop() { count_ = 0; }

 private:
  std::vector<uint8_t> images_;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
  uint32_t disk_size_ = 0;
  uint64_t epoch_ = 0;
};

}  // namespace vorlek
