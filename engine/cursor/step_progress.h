// Progress of a long cursor operation (import, export, stream save and
// load), reported to the cursor's progress event in the session's steps.
#pragma once

#include <cstdint>

namespace vorlek {

class TDataCursor;

// Percent of done out of total, truncated and capped at 100; 100 when total
// is 0. Computed in 64 bits: bytes x 100 leaves 32 bits from 21 MB on.
uint16_t TruncatedPercent(uint64_t done, uint64_t total);

// Reports a percent only once it has moved a whole step past the last one
// reported, and 100 once at the end.
class TStepProgress {
 public:
  explicit TStepProgress(TDataCursor& cursor);
  void Report(uint16_t percent);
  void Finish();

 private:
  TDataCursor& cursor_;
  uint16_t step_;
  uint16_t reported_ = 0;
};

}  // namespace vorlek
