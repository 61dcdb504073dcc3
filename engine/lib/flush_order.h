#pragma once
// What must reach the disk before anything this layer flushes: a layer above
// may keep a file whose last change it did not flush and that a flush of
// other files must not overtake (a commit journal emptied without a flush:
// were the table files it covered flushed first, a power cut could bring the
// journal's old records back over them). That layer installs its hook once;
// every flush of a file or a folder runs it first.
#include <atomic>

namespace vorlek {

using TBeforeFlushHook = void (*)();

inline std::atomic<TBeforeFlushHook> before_flush_hook{nullptr};

inline void SetBeforeFlushHook(TBeforeFlushHook hook) { before_flush_hook.store(hook, std::memory_order_release); }

inline void RunBeforeFlushHook() {
  if (const TBeforeFlushHook hook = before_flush_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace vorlek
