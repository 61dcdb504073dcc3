#pragma once
// Where the lock regions of a database's lock file start, written out as
// every process must compute them, apart from the engine's own constants, so
// that the tests check the engine against them: the values with
// LargeFileSupport off, moved up by 2^63 - 2^32 when it is on.
#include <cstdint>

namespace vorlek::testing {

class TLockRegions {
 public:
  explicit TLockRegions(bool large_files) : shift_(large_files ? int64_t{9223372032559808512} : 0) {}

  int64_t LockFileReaderArea() const { return 4294901760 + shift_; }
  int64_t TransactionArea() const { return 4294897664 + shift_; }
  int64_t TransactionByte(int32_t id) const { return 4294901760 + shift_ - id; }
  int64_t TableReaderArea(int32_t id) const { return 4294897664 + shift_ - int64_t{id} * 65535; }
  int64_t AllTableReaderAreas() const { return 4026466304 + shift_; }
  int64_t LockBase() const { return 4294967295 + shift_; }

 private:
  int64_t shift_;
};

}  // namespace vorlek::testing
