// TAnswerRefill: the emptying of an answer put off until its new rows are
// known, for a one-row answer written over its old row.
#include "engine/sql/answer_refill.h"

#include "engine/cursor/data_cursor.h"

namespace vorlek {

TAnswerRefill::TAnswerRefill(TDataCursor& answer, bool keep_sole_row) : answer_(answer) {
  pending_ = keep_sole_row && answer_.GetTableRecordCount() == 1;
  if (!pending_) answer_.EmptyTable();
}

TAnswerRefill::~TAnswerRefill() {
  try {
    Finish();
  } catch (...) {
    // The execution's own error is the one to report.
  }
}

void TAnswerRefill::Store(uint8_t* images, size_t count, const std::function<uint8_t*(size_t)>& primary_keys) {
  if (count == 0) return;
  if (pending_) {
    pending_ = false;
    if (count == 1 && answer_.RewriteSoleRecord(images)) return;
    answer_.EmptyTable();
  }
  answer_.AppendRecords(images, count, false, primary_keys);
}

void TAnswerRefill::Finish() {
  if (!pending_) return;
  pending_ = false;
  answer_.EmptyTable();
}

}  // namespace vorlek
