#include "engine/core/file_change_counter.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace vorlek {

namespace {

std::atomic<uint64_t> change_count{0};
std::atomic<uint64_t> stop_at{0};

}  // namespace

uint64_t FileChangeCount() { return change_count.load(); }

void ResetFileChangeCount() { change_count.store(0); }

void StopProcessAtFileChange(uint64_t n) { stop_at.store(n); }

void CountFileChange() {
  const uint64_t reached = change_count.fetch_add(1) + 1;
  const uint64_t armed = stop_at.load(std::memory_order_relaxed);
  if (armed != 0 && reached == armed) {
    // As a power cut or kill -9 would: the change itself never happens.
    kill(getpid(), SIGKILL);
    _exit(137);
  }
}

}  // namespace vorlek
