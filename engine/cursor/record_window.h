#pragma once
// The records a key-order scan's read-ahead brings in, held in the order the
// steps will want them, outside the table's record cache.
//
// Records appended in random key order lie all over the data file: a scan in
// key order reads the records of its next leaves as one batch (the reads of
// neighbours joined). Handed to the cache, each of them would replace a
// cached record, enter the cache's directory and use order, and be looked up
// there again by its step: three processor cache misses a record before its
// bytes are touched, for a record the scan reads once. The window keeps the
// batch's images side by side instead, and a step takes the next one.
//
// An image is what the cache would have given: a record the cache holds is
// copied from it (newer than the disk, or as new), the others come from the
// file (TBufferedFile::CopyUnits, under the same change check a cache miss
// makes). It stays good while nothing could have changed it: the table's
// version (table_version.h: every edit by anyone, every rollback) and the
// data file's content epoch (every write to the file, every drop of its
// buffers) are both as they were when the window was filled. Either moved,
// the window answers nothing and the step reads through the cache.
//
// The cursor's record buffers hold one (TCursorRecordBuffers::Window); it
// holds one read-ahead batch (half the data cache's records at first, then
// twice the last batch as a scan carries on, up to a bound in bytes, or the
// bound at once after a batch whose reads spanned the whole file), or the
// records an append into an empty table has just written, up to a bound in
// bytes (TCursorReading::HoldAppendedRecords).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/table_version.h"
#include "engine/lib/recycled_blocks.h"

namespace vorlek {

class TBufferedFile;
class TCursorServices;

class TRecordWindow {
 public:
  TRecordWindow() = default;
  TRecordWindow(const TRecordWindow&) = delete;
  TRecordWindow& operator=(const TRecordWindow&) = delete;
  // Its room goes back for the next window (recycled_blocks.h).
  ~TRecordWindow();

  // What the window's images depend on, read when it is filled and when a
  // step asks: the table's version (table_version.h) and, finer, the data
  // file's content epoch, since the images are copies of disk bytes taken
  // outside the cache.
  struct TStamp {
    uint64_t content_epoch = 0;
    TTableVersion version;
    bool operator==(const TStamp&) const = default;
  };

  // Copies the records of numbers (in the order the steps will want them)
  // from file, record_size bytes each, after dropping what it held. False,
  // with the window empty, when the copy could not be made (the table
  // changed on disk, a record lies past the file or is packed away): the
  // caller reads the batch through the cache instead.
  bool Fill(TBufferedFile& file, TCursorServices* cursor, const std::vector<uint32_t>& numbers, uint32_t record_size,
            const TStamp& stamp);
  // Holds copies of records the caller has just written itself (a table
  // only its cursor writes, whose images it still has): numbers in the order
  // the steps will want them, image(i) the i-th's record image. Nothing is
  // read; stamp is the table's state once the write is done.
  template <class Image>
  void Hold(const std::vector<uint32_t>& numbers, uint32_t record_size, const TStamp& stamp, Image&& image) {
    uint8_t* const images = HoldRoom(numbers, record_size, stamp);
    if (images == nullptr) return;
    for (size_t i = 0; i < numbers.size(); ++i) {
      const uint8_t* from = image(i);
      std::copy(from, from + record_size, images + i * record_size);
    }
  }
  // Hold where the images lie side by side in the steps' order (the records
  // of an append in their own order): copied in one piece.
  void HoldSideBySide(const std::vector<uint32_t>& numbers, uint32_t record_size, const TStamp& stamp,
                      const uint8_t* images);
  // The image of record n when it is the one last taken or one of the next
  // few the window holds, and stamp is still the window's; the records
  // before it are passed over for good. nullptr otherwise.
  const uint8_t* Take(uint32_t n, const TStamp& stamp);
  // Holds nothing; keep_memory false also gives its memory back.
  void Clear(bool keep_memory = true);
  size_t Size() const { return numbers_.size() - next_; }
  // The records of the last fill or hold, taken or not.
  size_t Held() const { return numbers_.size(); }
  // Whether the next take goes past the records the last change check
  // vouches for. A read through the cache checks the table at each miss,
  // one batch of its read-ahead after the other; a window larger than that
  // batch checks as often (Vouch after each check), so that a record
  // another user changed is never handed out where the cache would have
  // found the change. A fill's own check vouches for all it holds until
  // Vouch says otherwise; a hold needs none (records just written).
  bool CheckDue() const { return next_ >= vouched_; }
  void Vouch(size_t records) { vouched_ = next_ + records; }
  // Nothing to give, not even the record last taken.
  bool Empty() const { return numbers_.empty(); }

 private:
  // Room for bytes of images, which the caller writes in whole: the room
  // kept from an earlier batch, or new room left unwritten (zeroing it
  // first cost as much as the copy).
  uint8_t* Room(size_t bytes);
  // The window cleared, then holding numbers under stamp: the room for their
  // images, which the caller writes. nullptr, the window empty, when there
  // is nothing to hold.
  uint8_t* HoldRoom(const std::vector<uint32_t>& numbers, uint32_t record_size, const TStamp& stamp);

  TRecycledRoom images_;
  std::vector<uint32_t> numbers_;
  // The first image not taken or passed over.
  size_t next_ = 0;
  // The first image past what the last change check vouches for.
  size_t vouched_ = SIZE_MAX;
  uint32_t record_size_ = 0;
  TStamp stamp_;
};

}  // namespace vorlek
