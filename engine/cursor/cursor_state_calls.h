#pragma once
// The cursor's names, open options, state switches and event slots as its
// callers ask for them: each call forwards to the open state
// (TDataCursor::open_state_, cursor_open_state.h says what each switch is),
// the event slots (events_, cursor_events.h) or the remote handle (remote_).
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstdint>
#include <string>

#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_open_state.h"

namespace vorlek {

template <class Cursor>
class TCursorStateCalls {
 public:
  const std::string& TableNameValue() const { return Self().open_state_.TableName(); }
  const std::string& DisplayNameValue() const { return Self().open_state_.DisplayName(); }
  // The open table; only while open.
  TDataTable& Table() const { return *Self().open_state_.Table(); }
  TDataTable* TablePointer() const { return Self().open_state_.Table(); }
  uint32_t RemoteHandle() const { return Self().remote_.Handle(); }
  void SetRemoteHandle(uint32_t handle) { Self().remote_.SetHandle(handle); }
  // What the SQL layer's statement replies and the BLOB post of a write use
  // of the remote channel: the request a write's BLOB values go into, and
  // the cursor state in the current reply.
  void SetRequestCode(uint16_t code) { Self().remote_.SetRequestCode(code); }
  void ReadRemoteCursorState() { Self().remote_.ReadCursorState(); }

  // Open options and state switches (cursor_open_state.h says what each is).
  bool IsOpen() const { return Self().open_state_.IsOpen(); }
  bool Exclusive() const { return Self().open_state_.Exclusive(); }
  void SetExclusive(bool exclusive) { Self().open_state_.SetExclusive(exclusive); }
  bool ReadOnly() const { return Self().open_state_.ReadOnly(); }
  void SetReadOnly(bool read_only) { Self().open_state_.SetReadOnly(read_only); }
  bool TableReadOnly() const { return Self().open_state_.TableReadOnly(); }
  bool QueryResult() const { return Self().open_state_.QueryResult(); }
  bool SecondResult() const { return Self().open_state_.SecondResult(); }
  void SetResultFlags(bool query_result, bool second_result) {
    Self().open_state_.SetResultFlags(query_result, second_result);
  }
  const TCursorOpenOptions& OpenOptions() const { return Self().open_state_.Options(); }
  void SetOpenOptions(const TCursorOpenOptions& options) { Self().open_state_.SetOptions(options); }
  // Leaves the cursor on no record (as an empty view stands), so that a
  // refresh has no record to find again; the next read finds its start.
  void ForgetPosition() { Self().navigator_.SetNoCurrentRecord(); }
  bool NoPosition() const { return Self().open_state_.NoPosition(); }
  void SetNoPosition(bool no_position) { Self().open_state_.SetNoPosition(no_position); }
  bool KeepDeletedSlots() const { return Self().open_state_.KeepDeletedSlots(); }
  void SetKeepDeletedSlots(bool keep) { Self().open_state_.SetKeepDeletedSlots(keep); }
  bool KeepRecordIDs() const { return Self().open_state_.KeepRecordIDs(); }
  void SetKeepRecordIDs(bool keep) { Self().open_state_.SetKeepRecordIDs(keep); }
  bool ReloadMode() const { return Self().open_state_.ReloadMode(); }
  void SetReloadMode(bool reload) { Self().open_state_.SetReloadMode(reload); }

  void SetSteppedProgressEvent(TCursorSteppedProgressEvent event) { Self().events_.stepped_progress = event; }
  void SetRepairLogEvent(TCursorLogEvent event) { Self().events_.repair_log = event; }
  void SetProgressEvent(TCursorProgressEvent event) { Self().events_.progress = event; }
  void SetDataLossEvent(TCursorDataLossEvent event) { Self().events_.data_loss = event; }
  TCursorSteppedProgressEvent SteppedProgressEvent() const { return Self().events_.stepped_progress; }
  TCursorLogEvent RepairLogEvent() const { return Self().events_.repair_log; }
  TCursorProgressEvent ProgressEvent() const { return Self().events_.progress; }
  TCursorDataLossEvent DataLossEvent() const { return Self().events_.data_loss; }
  // Each calls its slot when assigned and does nothing otherwise
  // (DoRepairLog, which the table calls too, is the cursor's own).
  void DoSteppedProgress(std::string_view text, uint16_t percent) { Self().events_.SteppedProgress(text, percent); }
  void DoProgress(uint16_t percent) { Self().events_.Progress(percent); }
  void DoDataLoss(TDataLossCause cause, std::string_view text, bool& continue_operation, bool& stop_asking) {
    Self().events_.DataLoss(cause, text, continue_operation, stop_asking);
  }
  void SetStreamProgressEvent(TStreamRecordErrorEvent event) { Self().events_.stream_record_error = event; }
  TStreamRecordErrorEvent StreamRecordErrorEvent() const { return Self().events_.stream_record_error; }

 private:
  Cursor& Self() { return static_cast<Cursor&>(*this); }
  const Cursor& Self() const { return static_cast<const Cursor&>(*this); }
};

}  // namespace vorlek
