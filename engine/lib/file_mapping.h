#pragma once
// Positioned reads of an open file served from a read-only shared mapping of
// it instead of one pread() each. A record or page read costs a copy from the
// page cache rather than a system call, which is most of what a read costs
// when the bytes are cached anyway (scans in key order read one small record
// per step, in no order on disk).
//
// The mapping shows exactly the bytes a pread() would return at that moment:
// both read the same page cache, and writes through any descriptor of any
// process land there. It only answers reads that end inside the file as last
// seen; anything else, and any read that faults (the file cut short under it,
// a failing disk), falls back to pread(), which gives the short count or the
// error it always gave. Files on network or user-space file systems, whose
// cached pages may lag other machines' writes, are never mapped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorlek {

class TFileMapping {
 public:
  // Nothing is mapped before the first read.
  explicit TFileMapping(int fd) : fd_(fd) {}
  ~TFileMapping();
  TFileMapping(const TFileMapping&) = delete;
  TFileMapping& operator=(const TFileMapping&) = delete;

  // Whether the files of the descriptor's file system may be mapped at all.
  static bool Suits(int fd);

  // Copies count bytes from offset into buffer when the whole range lies in
  // the file; false when the caller must read them itself.
  bool Read(int64_t offset, void* buffer, int64_t count);
  // Starts bringing the range's bytes into the processor's caches when it is
  // mapped already; reads of records that lie apart then overlap their waits.
  void Prefetch(int64_t offset, int64_t count) const;
  // The file was cut back to size through this descriptor.
  void NoteTruncated(int64_t size);

 private:
  // One mapping of the file from its start. Mappings replaced by a larger
  // one stay until the file is closed: a read on another thread may still be
  // copying from them.
  struct TView {
    const uint8_t* base = nullptr;
    int64_t length = 0;
  };

  // The size the file has now; -1 when it cannot be told.
  int64_t RefreshSize();
  // A view covering end bytes at least, or nullptr.
  const TView* ViewCovering(int64_t end);

  const int fd_;
  std::mutex mutex_;  // guards views_ and the growing of the mapping
  std::vector<std::unique_ptr<TView>> views_;
  std::atomic<const TView*> view_{nullptr};
  // The file's size as last seen: reads ending inside it are served.
  std::atomic<int64_t> known_size_{0};
  // Set for good when mapping fails or a read faults.
  std::atomic<bool> disabled_{false};
};

}  // namespace vorlek
