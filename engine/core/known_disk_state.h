#pragma once
// What a cached table file knows of its file on disk without asking the
// system: the bytes of the units it wrote last, and the file's length.
//
// A commit's journal takes the before-image of every unit it overwrites and
// the length of every file it changes before its first write. In a run of
// small commits that is a read of the index page the last commit wrote and
// a stat of each file per commit; the file object wrote those bytes and set
// that length itself, so it can answer from memory.
//
// The knowledge holds at one content epoch of the file (TBufferedFile::
// ContentEpoch, which moves with every write through the object and every
// drop of its buffers: a change another user made, found by the change
// check, drops them) and while no journal was put back in this process
// (JournalPutBackCount: a rollback or a dead writer's recovery writes the
// file by its name, past the object). A write through the object keeps it,
// made to agree with what the write did. Like TEngineFile::KnownDiskBytes,
// it may be asked only under the table's write lock after the change check
// ran under it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlek {

class TKnownDiskState {
 public:
  // Before a write of count bytes at offset through the object, at the
  // file's epoch: the images it overwrites go, the length grows to cover
  // it. A write of no bytes cuts the file there.
  void BeforeOwnWrite(uint64_t epoch, int64_t offset, uint32_t count);
  // After that write succeeded, the file's epoch having moved to epoch: the
  // knowledge kept before it holds at the new epoch.
  void AfterOwnWrite(uint64_t epoch_before, uint64_t epoch);
  // The bytes at offset were just written (the file now at epoch): kept,
  // if small, in place of older images.
  void NoteImage(uint64_t epoch, int64_t offset, const uint8_t* bytes, size_t count);
  // The file's length as the system gave it at epoch.
  void NoteLength(uint64_t epoch, int64_t length);
  // Copies count bytes at offset from the kept images, neighbouring ones
  // together: false when they do not hold them all or the knowledge no
  // longer holds at epoch.
  bool Bytes(uint64_t epoch, int64_t offset, void* buffer, uint32_t count) const;
  // The file's length, -1 when not known at epoch.
  int64_t Length(uint64_t epoch) const;
  void Forget();

 private:
  // An image with no bytes is an empty place.
  struct TImage {
    int64_t offset = 0;
    std::vector<uint8_t> bytes;
  };
  bool Holds(uint64_t epoch) const;
  // Starts again at epoch with nothing known, unless it holds there.
  void HoldAt(uint64_t epoch);

  // At most this many images of at most this many bytes each (the largest
  // index page): the units a small commit writes (index leaves, a record),
  // not a large commit's, whose reads are batched anyway.
  static constexpr size_t kMaxImages = 4;
  static constexpr size_t kMaxImageBytes = 16 << 10;

  bool valid_ = false;
  uint64_t epoch_ = 0;
  uint64_t put_backs_ = 0;
  int64_t length_ = -1;
  std::vector<TImage> images_;
  // The image replaced next when every place holds one.
  size_t next_place_ = 0;
};

}  // namespace vorlek
