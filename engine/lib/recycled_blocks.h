#pragma once
// The memory of objects of one class that are made and freed over and over,
// several kilobytes each: a statement's query and the cursors of the tables
// it reads and of its answer, made and freed at every execution. Handed back
// to the heap, a freed block of that size is merged with its neighbours, and
// the next request of that size first merges every small block freed since,
// before it is cut out again; kept, the next object of the class takes it as
// it is.
//
// Only memory is kept. An object made in a kept block is constructed there
// afresh, as in new memory: nothing of the object that held it before
// carries over. Each thread keeps at most kKept blocks, those it freed
// (whichever thread made their objects); what a thread keeps goes when the
// thread ends. A block of another size (an
// object of a derived class) goes to the heap and comes from it.
//
// The class declares
//   static void* operator new(size_t size) { return TRecycledBlocks<T>::Take(size); }
//   static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<T>::Give(block, size); }
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace vorlek {

// The address sanitiser sees each object's and block's memory come and go:
// under it nothing is kept.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRecycleFreedBlocks = false;
#else
inline constexpr bool kRecycleFreedBlocks = true;
#endif

template <class TOwner, size_t kKept = 4>
class TRecycledBlocks {
 public:
  static void* Take(size_t size) {
    if constexpr (kRecycleFreedBlocks) {
      TKept& kept = Kept();
      if (size == sizeof(TOwner) && kept.count > 0) return kept.blocks[--kept.count];
    }
    return ::operator new(size);
  }

  static void Give(void* block, size_t size) noexcept {
    if (block == nullptr) return;
    if constexpr (kRecycleFreedBlocks) {
      TKept& kept = Kept();
      if (size == sizeof(TOwner) && !kept.closed && kept.count < kKept) {
        kept.blocks[kept.count++] = block;
        return;
      }
    }
    // The unsized form: the sized global one needs -fsized-deallocation with
    // some compilers, and this header is installed.
    static_cast<void>(size);
    ::operator delete(block);
  }

  // The blocks the calling thread keeps.
  static size_t KeptCount() { return Kept().count; }

 private:
  struct TKept {
    void* blocks[kKept] = {};
    size_t count = 0;
    // The thread is ending: an object freed by a later destructor of the
    // thread's goes to the heap.
    bool closed = false;
    ~TKept() {
      closed = true;
      while (count > 0) ::operator delete(blocks[--count]);
    }
  };

  static TKept& Kept() {
    thread_local TKept kept;
    return kept;
  }
};

// Byte blocks of a few sizes that come back at every execution of a
// statement: the first block of each of its memory files (its answer's data
// and index files) and the record windows of its cursors. The same reasons
// hold as above, and a request of a kilobyte or more is the one that first
// merges every small block freed since. A block is kept by its size and
// taken again by a request of exactly that size.
//
// Only memory is kept: a block taken holds whatever bytes it held, as new
// uint8_t[size] would hold unspecified ones, and its taker writes what it
// reads. Each thread keeps at most kKept blocks of at most kMaxBytes each;
// when full, the block kept longest goes to the heap. What a thread keeps
// goes when the thread ends.
class TRecycledByteBlocks {
 public:
  static constexpr size_t kKept = 8;
  static constexpr size_t kMaxBytes = size_t{64} << 10;

  // A block of size bytes, as std::make_unique_for_overwrite<uint8_t[]>
  // gives it (its contents unspecified).
  static std::unique_ptr<uint8_t[]> Take(size_t size) {
    if constexpr (kRecycleFreedBlocks) {
      TKept& kept = Kept();
      for (size_t i = kept.count; i-- > 0;) {
        if (kept.sizes[i] != size) continue;
        uint8_t* block = kept.blocks[i];
        for (size_t j = i + 1; j < kept.count; ++j) {
          kept.blocks[j - 1] = kept.blocks[j];
          kept.sizes[j - 1] = kept.sizes[j];
        }
        --kept.count;
        return std::unique_ptr<uint8_t[]>(block);
      }
    }
    return std::make_unique_for_overwrite<uint8_t[]>(size);
  }

  // Takes block (size bytes, made by Take or new uint8_t[size]) over: kept
  // for a later Take of that size, or freed. block is empty afterwards.
  static void Give(std::unique_ptr<uint8_t[]>& block, size_t size) noexcept {
    if (block == nullptr) return;
    if constexpr (kRecycleFreedBlocks) {
      TKept& kept = Kept();
      if (size > 0 && size <= kMaxBytes && !kept.closed) {
        if (kept.count == kKept) {
          delete[] kept.blocks[0];
          for (size_t j = 1; j < kept.count; ++j) {
            kept.blocks[j - 1] = kept.blocks[j];
            kept.sizes[j - 1] = kept.sizes[j];
          }
          --kept.count;
        }
        kept.blocks[kept.count] = block.release();
        kept.sizes[kept.count] = size;
        ++kept.count;
        return;
      }
    }
    block.reset();
  }

  // The blocks the calling thread keeps.
  static size_t KeptCount() { return Kept().count; }

 private:
  struct TKept {
    uint8_t* blocks[kKept] = {};
    size_t sizes[kKept] = {};
    size_t count = 0;
    bool closed = false;
    ~TKept() {
      closed = true;
      while (count > 0) delete[] blocks[--count];
    }
  };

  static TKept& Kept() {
    thread_local TKept kept;
    return kept;
  }
};

// Room that grows as asked, its blocks taken from and given back to
// TRecycledByteBlocks: an object made afresh at every execution (a table's
// walk of a statement) asks for the room the last one gave back.
class TRecycledRoom {
 public:
  TRecycledRoom() = default;
  TRecycledRoom(const TRecycledRoom&) = delete;
  TRecycledRoom& operator=(const TRecycledRoom&) = delete;
  ~TRecycledRoom() { Release(); }

  // At least bytes of room, its contents unspecified: the room held when it
  // is large enough, else a new block (what the old one held is gone).
  uint8_t* Fit(size_t bytes) {
    if (bytes > size_) {
      Release();
      block_ = TRecycledByteBlocks::Take(bytes);
      size_ = bytes;
    }
    return block_.get();
  }
  uint8_t* Data() const { return block_.get(); }
  // The room given back.
  void Release() {
    TRecycledByteBlocks::Give(block_, size_);
    size_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> block_;
  size_t size_ = 0;
};

}  // namespace vorlek
