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
#include <new>

namespace vorlek {

template <class TOwner, size_t kKept = 4>
class TRecycledBlocks {
 public:
  static void* Take(size_t size) {
    if constexpr (kRecycle) {
      TKept& kept = Kept();
      if (size == sizeof(TOwner) && kept.count > 0) return kept.blocks[--kept.count];
    }
    return ::operator new(size);
  }

  static void Give(void* block, size_t size) noexcept {
    if (block == nullptr) return;
    if constexpr (kRecycle) {
      TKept& kept = Kept();
      if (size == sizeof(TOwner) && !kept.closed && kept.count < kKept) {
        kept.blocks[kept.count++] = block;
        return;
      }
    }
    ::operator delete(block, size);
  }

  // The blocks the calling thread keeps.
  static size_t KeptCount() { return Kept().count; }

 private:
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitiser sees each object's memory come and go.
  static constexpr bool kRecycle = false;
#else
  static constexpr bool kRecycle = true;
#endif

  struct TKept {
    void* blocks[kKept] = {};
    size_t count = 0;
    // The thread is ending: an object freed by a later destructor of the
    // thread's goes to the heap.
    bool closed = false;
    ~TKept() {
      closed = true;
      while (count > 0) ::operator delete(blocks[--count], sizeof(TOwner));
    }
  };

  static TKept& Kept() {
    thread_local TKept kept;
    return kept;
  }
};

}  // namespace vorlek
