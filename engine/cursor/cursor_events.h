#pragma once
// The event slots a cursor's owner assigns: stepped progress and the repair
// log (verify, repair, upgrade), progress and data loss (long operations and
// restructures), and the record-error event of a table stream load. Each
// call runs its slot when one is assigned and does nothing otherwise; remote
// callbacks of the server arrive through the same slots.
//
// The cursor holds one (TDataCursor::events_); its Set...Event and Do...
// operations forward to it.
#include <cstdint>
#include <exception>
#include <string_view>

#include "engine/lib/method_pointer.h"

namespace vorlek {

// Why a restructure or copy is about to lose data.
enum class TDataLossCause : uint8_t {
  Unknown = 0,
  KeyViolation = 1,
  ValidityCheckFail = 2,
  FieldDeletion = 3,
  FieldConversion = 4,
};

using TCursorSteppedProgressEvent = TMethod<void(std::string_view step, uint16_t percent)>;
using TCursorLogEvent = TMethod<void(std::string_view line)>;
using TCursorProgressEvent = TMethod<void(uint16_t percent)>;
// The two flags may be changed by the event: go on losing data, and stop
// asking for the rest of the operation.
using TCursorDataLossEvent =
    TMethod<void(TDataLossCause cause, std::string_view text, bool& continue_operation, bool& stop_asking)>;
// A record of a table stream could not be stored. kind: 0 append, 1 modify,
// 2 delete; action (preset to 0, fail) may be set to 1 abort or 2 retry.
using TStreamRecordErrorEvent =
    TMethod<void(uint32_t record_size, uint32_t record_number, const uint8_t* record, const uint8_t* old_record,
                 const std::exception& error, uint8_t kind, bool retry, uint8_t& action)>;

class TCursorEvents {
 public:
  TCursorSteppedProgressEvent stepped_progress;
  TCursorLogEvent repair_log;
  TCursorProgressEvent progress;
  TCursorDataLossEvent data_loss;
  // Kept across a close, unlike the four above: it is set for a load, not
  // for an open.
  TStreamRecordErrorEvent stream_record_error;

  void SteppedProgress(std::string_view text, uint16_t percent) {
    if (stepped_progress) stepped_progress(text, percent);
  }
  void RepairLog(std::string_view text) {
    if (repair_log) repair_log(text);
  }
  void Progress(uint16_t percent) {
    if (progress) progress(percent);
  }
  void DataLoss(TDataLossCause cause, std::string_view text, bool& continue_operation, bool& stop_asking) {
    if (data_loss) data_loss(cause, text, continue_operation, stop_asking);
  }
  // A close clears the four slots of an open.
  void ClearAtClose() {
    stepped_progress = {};
    repair_log = {};
    progress = {};
    data_loss = {};
  }
  // The data half of every assigned slot of the four.
  void RebindData(void* data) {
    if (stepped_progress) stepped_progress.data = data;
    if (repair_log) repair_log.data = data;
    if (progress) progress.data = data;
    if (data_loss) data_loss.data = data;
  }
};

}  // namespace vorlek
