#pragma once
// Short lock-file retries for tests, so that a refused lock is answered at
// once and a lock left behind by a fault fails a test quickly instead of
// waiting minutes.
#include <cstdint>
#include <optional>

#include "engine/core/data_engine.h"

namespace vorlek::testing {

// Sets the retry count of the engine's table read, write and transaction
// locks of the lock file, and their wait time when one is given.
inline void SetLockFileRetries(TDataEngine& engine, uint16_t retry_count,
                               std::optional<uint16_t> wait_time = std::nullopt) {
  engine.SetTableReadLockRetryCount(retry_count);
  engine.SetTableWriteLockRetryCount(retry_count);
  engine.SetTableTransLockRetryCount(retry_count);
  if (!wait_time) return;
  engine.SetTableReadLockWaitTime(*wait_time);
  engine.SetTableWriteLockWaitTime(*wait_time);
  engine.SetTableTransLockWaitTime(*wait_time);
}

// The lock-file retry settings of the process's engine for the life of the
// object (see SetLockFileRetries); the engine's own come back after.
class TScopedLockFileRetries {
 public:
  explicit TScopedLockFileRetries(uint16_t retry_count, std::optional<uint16_t> wait_time = std::nullopt)
      : read_retries_(Engine().TableReadLockRetryCount()),
        read_wait_(Engine().TableReadLockWaitTime()),
        write_retries_(Engine().TableWriteLockRetryCount()),
        write_wait_(Engine().TableWriteLockWaitTime()),
        trans_retries_(Engine().TableTransLockRetryCount()),
        trans_wait_(Engine().TableTransLockWaitTime()) {
    SetLockFileRetries(Engine(), retry_count, wait_time);
  }
  ~TScopedLockFileRetries() {
    TDataEngine& engine = Engine();
    engine.SetTableReadLockRetryCount(read_retries_);
    engine.SetTableReadLockWaitTime(read_wait_);
    engine.SetTableWriteLockRetryCount(write_retries_);
    engine.SetTableWriteLockWaitTime(write_wait_);
    engine.SetTableTransLockRetryCount(trans_retries_);
    engine.SetTableTransLockWaitTime(trans_wait_);
  }
  TScopedLockFileRetries(const TScopedLockFileRetries&) = delete;
  TScopedLockFileRetries& operator=(const TScopedLockFileRetries&) = delete;

 private:
  uint16_t read_retries_, read_wait_, write_retries_, write_wait_, trans_retries_, trans_wait_;
};

}  // namespace vorlek::testing
