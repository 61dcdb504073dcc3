#include "engine/lib/file_mapping.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vorlek {

namespace {

// A mapping reaches at least this far (address space only: nothing is read
// or kept before it is touched), so a growing file is seldom mapped again.
constexpr int64_t kMinimumMappingLength = int64_t{64} << 20;

// File systems whose page cache may hold bytes older than another machine's
// writes, or that answer reads through a user-space server.
constexpr unsigned long kUnmappedFileSystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE
    0x01021997,  // 9P
    0x5346414F,  // AFS
    0x00C36400,  // Ceph
    0x73757245,  // Coda
    0x0000564C,  // NCP
};

// A fault inside a guarded copy jumps back to the copy's start instead of
// ending the process. The handler runs with SIGBUS unblocked (SA_NODEFER), so
// leaving it by a jump that saved no signal mask leaves the mask as it was.
thread_local sigjmp_buf* t_fault_exit = nullptr;
struct sigaction g_previous_bus_action;

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* jump = t_fault_exit) {
    t_fault_exit = nullptr;
    siglongjmp(*jump, 1);
  }
  // Not a mapped read: the fault is handled as it was before the engine came.
  const struct sigaction& previous = g_previous_bus_action;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // Returning retries the faulting access, which now ends the process.
  sigaction(SIGBUS, &previous, nullptr);
}

bool InstallBusHandler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &g_previous_bus_action) == 0;
  }();
  return installed;
}

// False when a page of the source could not be read.
bool GuardedCopy(void* target, const uint8_t* source, size_t count) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  t_fault_exit = &jump;
  // The copy must not move across the guard's setting and clearing.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(target, source, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_fault_exit = nullptr;
  return true;
}

int64_t RoundUpToPage(int64_t length) {
  static const int64_t page = std::max<long>(sysconf(_SC_PAGESIZE), 4096);
  return (length + page - 1) / page * page;
}

}  // namespace

TFileMapping::~TFileMapping() {
  for (const auto& view : views_)
    munmap(const_cast<uint8_t*>(view->base), static_cast<size_t>(view->length));
}

bool TFileMapping::Suits(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  struct statfs system;
  if (fstatfs(fd, &system) != 0) return false;
  const auto type = static_cast<unsigned long>(system.f_type);
  return std::find(std::begin(kUnmappedFileSystems), std::end(kUnmappedFileSystems), type) ==
         std::end(kUnmappedFileSystems);
}

bool TFileMapping::Read(int64_t offset, void* buffer, int64_t count) {
  if (count <= 0 || offset < 0 || offset > INT64_MAX - count || disabled_.load(std::memory_order_relaxed))
    return false;
  const int64_t end = offset + count;
  if (end > known_size_.load(std::memory_order_acquire) && RefreshSize() < end) return false;
  const TView* view = view_.load(std::memory_order_acquire);
  if (view == nullptr || view->length < end) {
    view = ViewCovering(end);
    if (view == nullptr) return false;
  }
  if (GuardedCopy(buffer, view->base + offset, static_cast<size_t>(count))) return true;
  // Cut short meanwhile, or unreadable: the caller's own read tells which.
  RefreshSize();
  return false;
}

void TFileMapping::Prefetch(int64_t offset, int64_t count) const {
  if (count <= 0 || offset < 0 || offset > INT64_MAX - count) return;
  const TView* view = view_.load(std::memory_order_acquire);
  // A prefetch never faults, so bytes past the end cost nothing either.
  if (view == nullptr || offset + count > view->length) return;
  constexpr int64_t kCacheLine = 64;
  for (int64_t line = offset & ~(kCacheLine - 1); line < offset + count; line += kCacheLine)
    __builtin_prefetch(view->base + line);
}

void TFileMapping::NoteTruncated(int64_t size) { known_size_.store(size, std::memory_order_release); }

int64_t TFileMapping::RefreshSize() {
  struct stat status;
  if (fstat(fd_, &status) != 0) return -1;
  known_size_.store(status.st_size, std::memory_order_release);
  return status.st_size;
}

const TFileMapping::TView* TFileMapping::ViewCovering(int64_t end) {
  std::lock_guard guard(mutex_);
  const TView* current = view_.load(std::memory_order_acquire);
  if (current != nullptr && current->length >= end) return current;
  if (disabled_.load(std::memory_order_relaxed)) return nullptr;
  if (!InstallBusHandler()) {
    disabled_.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  const int64_t wanted = std::max({end, known_size_.load(std::memory_order_acquire) * 2, kMinimumMappingLength});
  const int64_t length = RoundUpToPage(wanted);
  void* base = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd_, 0);
  if (base == MAP_FAILED) {
    disabled_.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  try {
    views_.push_back(std::make_unique<TView>(TView{static_cast<const uint8_t*>(base), length}));
  } catch (const std::bad_alloc&) {
    munmap(base, static_cast<size_t>(length));
    return nullptr;
  }
  view_.store(views_.back().get(), std::memory_order_release);
  return views_.back().get();
}

}  // namespace vorlek
