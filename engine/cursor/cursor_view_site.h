#pragma once
// What the navigator, the locks and the remote channel ask of the cursor
// itself rather than of one of their parts. The navigator is built before the reading and the
// locks (both move it), so a positioning operation reaches the record
// loads and the read bracket through here; an index switch works on the
// key range, the current index and the filters at once, and a refresh of
// the view on the range and the filters' bitmaps, so the cursor keeps
// those. The remote channel is built before the BLOBs, and its replies
// change the table's indexes as the cursor does. The cursor implements it
// privately, each call forwarding to the
// part that does the work.
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/cursor/cursor_constants.h"

namespace vorlek {

class TRecord;

// How a read bracket starts: with the view brought up to date with other
// users' changes (Refresh), with one check of the table's files as a walk
// starts (WalkStart, TCursorLocks::BeginWalk), or as it stands (Keep).
enum class TReadBracketStart : uint8_t { Refresh, WalkStart, Keep };

class TCursorViewSite {
 public:
  // ----- The reading (TCursorReading) -----
  // The record at the position into the current record (LoadCurrentRecord).
  virtual void LoadRecordAtPosition(uint8_t direction, bool stepping) = 0;
  // Whether slot n holds a record, read ahead as a step in direction.
  virtual bool IsLiveRecordSlot(uint32_t n, uint8_t direction) = 0;
  // The slots of numbers (ascending) visited in batches.
  virtual void VisitLiveSlots(const std::vector<uint32_t>& numbers,
                              const std::function<void(uint32_t n, TRecord& slot)>& visit) = 0;
  // One record on (back), as GetNextRecord (GetPriorRecord) with no buffer.
  virtual TReadStatus StepOneRecord(bool forward) = 0;

  // ----- The read bracket (TCursorLocks) -----
  virtual void BeginReadBracket(TReadBracketStart start) = 0;
  virtual void EndReadBracket() = 0;
  // On a path that cannot report: an error is already on its way.
  virtual void EndReadBracketQuietly() noexcept = 0;

  // ----- Index selection and the derived state -----
  // The facade's index switch, with its checks (TDataCursor::SwitchToIndex).
  virtual void SwitchToIndex(uint8_t index_number) = 0;
  // The key range cleared (TDataCursor::ClearRangeKeys).
  virtual void ClearRangeKeys() = 0;
  // The cursor's current index becomes number (TDataCursor::SetIndexNumber).
  virtual void SetIndexNumber(uint8_t index_number) = 0;
  // The range bounds, the counts and the filters' combined bitmap follow the
  // table (TDataCursor::RefreshDerivedState).
  virtual void RefreshDerivedState() = 0;

  // ----- What the remote channel's requests and replies change -----
  // The BLOBs are built after the channel (their remote form sends through
  // it). A record posted to the server takes its open BLOBs' server handles
  // (PutOpenBlobs), the changed values follow the request (SaveModifiedBlobs:
  // false when none changed), and the posted values are let go after
  // (ReleasePostedRemoteBlobs).
  virtual void PostOpenBlobs(uint8_t* record) = 0;
  virtual bool SendModifiedBlobs() = 0;
  virtual void ReleasePostedBlobs(const uint8_t* record) = 0;
  // An index the server deleted leaves the client's table as well
  // (TDataCursor::RemoveIndexNumber, no pages freed, no default rebuilt).
  virtual void ForgetIndexSlot(uint8_t slot) = 0;

 protected:
  ~TCursorViewSite() = default;
};

}  // namespace vorlek
