/*
 * Percents for the cursor's progress event: Report passes one on only a whole step past the last
 * one reported, and Finish makes sure 100 goes out once.
 */
#include "engine/cursor/step_progress.h"

#include <algorithm>

#include "engine/cursor/data_cursor.h"

namespace vorlek {

uint16_t TruncatedPercent(uint64_t done, uint64_t total) {
  return total == 0 ? 100 : static_cast<uint16_t>(std::min<uint64_t>(done * 100 / total, 100));
}

TStepProgress::TStepProgress(TDataCursor& cursor) : cursor_(cursor), step_(cursor.GetProgressStep()) {}

void TStepProgress::Report(uint16_t percent) {
  // With a step of 0 the second test still keeps one percent from going out twice.
  if (percent >= reported_ + step_ && percent > reported_) {
    reported_ = percent;
    cursor_.DoProgress(percent);
  }
}

void TStepProgress::Finish() {
  if (reported_ != 100) cursor_.DoProgress(100);
}

}  // namespace vorlek
