#include "engine/lib/read_ring.h"

#include <linux/io_uring.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace vorlek {

namespace {

// Submission entries of one ring; a larger batch goes in turns.
constexpr unsigned kRingEntries = 256;

// Set for the life of the process once the system refused a ring.
std::atomic<bool> g_rings_refused{false};
// Counts forks: a ring made before the last one is shared with the other
// process through its mapped queues and must not be used again.
std::atomic<uint64_t> g_fork_generation{0};

void CountFork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

int SetUpRing(unsigned entries, io_uring_params& params) {
  return static_cast<int>(syscall(__NR_io_uring_setup, entries, &params));
}

int EnterRing(int ring, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return static_cast<int>(syscall(__NR_io_uring_enter, ring, to_submit, min_complete, flags, nullptr, size_t{0}));
}

// One thread's ring: the queues the kernel shares with it by mapping (its
// own memory, not a file's: touching it never faults).
class TReadRing {
 public:
  TReadRing() = default;
  ~TReadRing() { Release(); }
  TReadRing(const TReadRing&) = delete;
  TReadRing& operator=(const TReadRing&) = delete;

  // False when the system gives no ring.
  bool SetUp();
  // See RunReadBatch (fds: each read's descriptor, or nullptr for fd
  // throughout); false when the ring failed and is unusable.
  bool Run(int fd, const int* fds, TFileRead* reads, size_t count);
  bool MadeBefore(uint64_t generation) const { return generation_ != generation; }

 private:
  // Puts reads first..end-1 into the submission queue, no more than room;
  // returns how many went in.
  unsigned Queue(int fd, const int* fds, TFileRead* reads, size_t first, size_t end, unsigned room);
  // Takes every completion there is; returns how many.
  unsigned Reap(TFileRead* reads);
  void Release();

  int ring_ = -1;
  uint64_t generation_ = 0;
  void* sq_map_ = nullptr;
  size_t sq_map_size_ = 0;
  void* cq_map_ = nullptr;
  size_t cq_map_size_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  size_t sqes_size_ = 0;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned sq_entries_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

bool TReadRing::SetUp() {
  generation_ = g_fork_generation.load(std::memory_order_relaxed);
  io_uring_params params;
  std::memset(&params, 0, sizeof(params));
  // Only this thread submits, and it waits for the completions itself: the
  // kernel finishes them in that wait rather than interrupting the thread.
  // Older kernels know fewer of the flags.
  constexpr unsigned kFlagChoices[] = {
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN, 0};
  for (const unsigned flags : kFlagChoices) {
    std::memset(&params, 0, sizeof(params));
    params.flags = flags;
    ring_ = SetUpRing(kRingEntries, params);
    if (ring_ >= 0 || errno != EINVAL) break;
  }
  if (ring_ < 0) return false;
  sq_map_size_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  cq_map_size_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const bool single_map = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single_map) sq_map_size_ = cq_map_size_ = std::max(sq_map_size_, cq_map_size_);
  sq_map_ = mmap(nullptr, sq_map_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_, IORING_OFF_SQ_RING);
  if (sq_map_ == MAP_FAILED) {
    sq_map_ = nullptr;
    return false;
  }
  if (single_map) {
    cq_map_ = sq_map_;
  } else {
    cq_map_ = mmap(nullptr, cq_map_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_, IORING_OFF_CQ_RING);
    if (cq_map_ == MAP_FAILED) {
      cq_map_ = nullptr;
      return false;
    }
  }
  sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
  void* sqes = mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return false;
  sqes_ = static_cast<io_uring_sqe*>(sqes);
  auto* sq = static_cast<uint8_t*>(sq_map_);
  sq_head_ = reinterpret_cast<unsigned*>(sq + params.sq_off.head);
  sq_tail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
  sq_mask_ = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
  sq_entries_ = params.sq_entries;
  sq_array_ = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
  auto* cq = static_cast<uint8_t*>(cq_map_);
  cq_head_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
  cq_tail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
  cq_mask_ = *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
  cqes_ = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
  return true;
}

void TReadRing::Release() {
  if (sqes_ != nullptr) munmap(sqes_, sqes_size_);
  if (cq_map_ != nullptr && cq_map_ != sq_map_) munmap(cq_map_, cq_map_size_);
  if (sq_map_ != nullptr) munmap(sq_map_, sq_map_size_);
  if (ring_ >= 0) close(ring_);
  sqes_ = nullptr;
  cq_map_ = sq_map_ = nullptr;
  ring_ = -1;
}

unsigned TReadRing::Queue(int fd, const int* fds, TFileRead* reads, size_t first, size_t end, unsigned room) {
  unsigned tail = *sq_tail_;
  const unsigned head = __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE);
  room = std::min(room, sq_entries_ - (tail - head));
  unsigned queued = 0;
  for (size_t i = first; i < end && queued < room; ++i, ++queued) {
    const TFileRead& read = reads[i];
    const unsigned slot = tail & sq_mask_;
    io_uring_sqe& entry = sqes_[slot];
    std::memset(&entry, 0, sizeof(entry));
    entry.opcode = IORING_OP_READ;
    entry.fd = fds != nullptr ? fds[i] : fd;
    entry.off = static_cast<uint64_t>(read.offset);
    entry.addr = reinterpret_cast<uint64_t>(read.buffer);
    entry.len = static_cast<uint32_t>(read.count);
    entry.user_data = i;
    sq_array_[slot] = slot;
    ++tail;
  }
  __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);
  return queued;
}

unsigned TReadRing::Reap(TFileRead* reads) {
  unsigned head = *cq_head_;
  const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
  unsigned reaped = 0;
  for (; head != tail; ++head, ++reaped) {
    const io_uring_cqe& completion = cqes_[head & cq_mask_];
    reads[completion.user_data].moved = completion.res;
  }
  __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
  return reaped;
}

bool TReadRing::Run(int fd, const int* fds, TFileRead* reads, size_t count) {
  for (size_t i = 0; i < count; ++i) reads[i].moved = kReadNotRun;
  size_t next = 0;          // the first read not queued yet
  size_t in_flight = 0;     // queued, not completed
  unsigned unsubmitted = 0;  // queued, not taken by the kernel yet
  while (next < count || in_flight > 0) {
    if (next < count) {
      // A read the kernel cannot take in one piece is left to the caller.
      if (reads[next].count <= 0 || reads[next].count > std::numeric_limits<uint32_t>::max() ||
          reads[next].offset < 0) {
        ++next;
        continue;
      }
      size_t end = next;
      while (end < count && reads[end].count > 0 && reads[end].count <= std::numeric_limits<uint32_t>::max() &&
             reads[end].offset >= 0)
        ++end;
      // No more in flight than the queue holds: the completion queue (twice
      // as long) never overflows.
      const unsigned queued = Queue(fd, fds, reads, next, end, sq_entries_ - static_cast<unsigned>(in_flight));
      next += queued;
      in_flight += queued;
      unsubmitted += queued;
    }
    const int entered = EnterRing(ring_, unsubmitted, in_flight > 0 ? 1 : 0, IORING_ENTER_GETEVENTS);
    if (entered < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EBUSY) {
        in_flight -= Reap(reads);
        continue;
      }
      // The ring is out of order: what it never took is taken back, what it
      // took is waited for, and the caller reads the rest itself.
      __atomic_store_n(sq_tail_, __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
      in_flight -= unsubmitted;
      while (in_flight > 0) {
        in_flight -= Reap(reads);
        if (in_flight > 0 && EnterRing(ring_, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) break;
      }
      return false;
    }
    unsubmitted -= static_cast<unsigned>(entered);
    in_flight -= Reap(reads);
  }
  return true;
}

thread_local std::unique_ptr<TReadRing> t_ring;

TReadRing* RingOfThisThread() {
  static const bool fork_counted = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  std::unique_ptr<TReadRing>& ring = t_ring;
  if (!fork_counted || g_rings_refused.load(std::memory_order_relaxed)) return nullptr;
  if (ring && ring->MadeBefore(g_fork_generation.load(std::memory_order_relaxed))) ring.reset();
  if (!ring) {
    auto made = std::make_unique<TReadRing>();
    if (!made->SetUp()) {
      // Refused once, refused for good: no ring is asked for again.
      g_rings_refused.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    ring = std::move(made);
  }
  return ring.get();
}

bool RunOnRing(int fd, const int* fds, TFileRead* reads, size_t count) {
  TReadRing* ring = RingOfThisThread();
  if (ring == nullptr) return false;
  if (!ring->Run(fd, fds, reads, count)) {
    // Each read has its outcome or kReadNotRun. A ring that failed once is
    // not trusted again, nor are new ones.
    t_ring.reset();
    g_rings_refused.store(true, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace

bool RunReadBatch(int fd, TFileRead* reads, size_t count) { return RunOnRing(fd, nullptr, reads, count); }

bool RunReadBatchOnFiles(const int* fds, TFileRead* reads, size_t count) {
  return RunOnRing(-1, fds, reads, count);
}

}  // namespace vorlek
