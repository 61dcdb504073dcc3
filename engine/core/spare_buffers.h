#pragma once
// Record buffers of caches that let them go (a table's close, a discard of
// its buffers), kept for the next cache that needs one of the same kind.
//
// A statement's answer table is made, filled, read back and dropped at every
// execution, and the tables it reads open and close around it: each time
// their caches would allocate a buffer (an object and its data block) per
// record read and free them all again at the close. The spares make that a
// move from one list to another.
//
// The rules:
// - A spare is handed only to a file of the same class as the one that gave
//   it, with the same payload size: the buffer is then of the class that
//   file's CreateBuffer makes, sized as that file's buffers are.
// - Only buffers that hold nothing bound to their file go here (records:
//   their state is their bytes); the cache rebinds a spare to its new file and
//   clears it as it clears a buffer it replaces.
// - The spares of one thread are that thread's (a cache is run by one thread
//   at a time); each thread keeps at most kMaxSpareBufferBytes of them and a
//   few sizes, so a server of many threads holds little memory idle.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <typeindex>
#include <vector>

namespace vorlek {

class TBuffer;

// The bytes of spare buffers one thread keeps, counting each buffer's payload
// and the cache's overhead per record buffer: the record caches of a
// statement's tables several times over, and little for a server that runs
// many threads.
inline constexpr size_t kMaxSpareBufferBytes = size_t{512} << 10;
// The payload sizes (with file classes) kept at once; a new one replaces the
// one given to least recently.
inline constexpr size_t kMaxSpareBufferShelves = 8;

class TSpareBuffers {
 public:
  TSpareBuffers() = default;
  TSpareBuffers(const TSpareBuffers&) = delete;
  TSpareBuffers& operator=(const TSpareBuffers&) = delete;

  static TSpareBuffers& OfThisThread();

  // A spare given by a file of class file_class with payload_size bytes, or
  // nullptr.
  std::unique_ptr<TBuffer> Take(std::type_index file_class, uint32_t payload_size);
  // Keeps the buffer (unlinked from its cache, unpinned) for a later Take,
  // or frees it when the bound is reached.
  void Give(std::type_index file_class, uint32_t payload_size, std::unique_ptr<TBuffer> buffer) noexcept;
  // Frees every spare.
  void Release();

  size_t HeldBytes() const { return held_bytes_; }
  size_t HeldCount() const;

 private:
  struct TShelf {
    std::type_index file_class;
    uint32_t payload_size;
    uint64_t last_given;
    std::vector<std::unique_ptr<TBuffer>> buffers;
  };
  static size_t CostOf(uint32_t payload_size);
  TShelf* FindShelf(std::type_index file_class, uint32_t payload_size);

  std::vector<TShelf> shelves_;
  size_t held_bytes_ = 0;
  uint64_t gives_ = 0;
};

}  // namespace vorlek
