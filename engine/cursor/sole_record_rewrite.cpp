// TCursorEditing::RewriteSoleRecord: a table of one record, emptied and given
// one new record, written as that new record over the old one's slot.
//
// A prepared statement run again and again with one row in its answer each
// time would otherwise cut its answer's files back, write the record and
// build the index again at every run, and read the record back from the file
// to stand on it. When the new record's keys are the old one's, everything
// that emptying and appending would make is already in place but the record
// itself: the same slot, the same RecordID, the same key at the same leaf
// entry, the same header counts. The rewrite checks that, and writes only the
// record and the counters the appending would leave.
//
// It applies to a table only this cursor writes (as AppendRecords asks,
// without AutoInc field or full-text index) that holds one record as
// emptying and one append left it, when the new record's keys are the old
// one's; otherwise it returns false with the table untouched. The image is
// updated as AppendRecords updates it; the cursor's position is left to the
// caller.
#include <cstdint>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/cursor/cursor_editing.h"
#include "engine/cursor/cursor_defaults.h"
#include "engine/cursor/cursor_edit_site.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_reading.h"
#include "engine/cursor/cursor_record_buffers.h"
#include "engine/cursor/cursor_table_slots.h"
#include "engine/cursor/edit_indexes.h"

namespace vorlek {

namespace {

// A fresh table's first record takes the first slot and the first RecordID.
inline constexpr uint32_t kSoleSlot = 1;
inline constexpr int32_t kFirstRecordID = 1;

}  // namespace

bool TCursorEditing::RewriteSoleRecord(uint8_t* record) {
  CheckOpen();
  // The same tables as AppendRecords writes in one piece, with nothing the
  // record carries beyond its own slot: no BLOB, no AutoInc counter, no
  // full-text words.
  if (!parts_.open_state.Exclusive() || parts_.open_state.KeepRecordIDs() ||
      parts_.Table().GetBlobFieldCount() != 0 || parts_.fields.HasAutoIncField() || Engine().HasTriggerOrErrorHook())
    return false;
  TDataTable& table = parts_.Table();
  TDataFile& data = table.DataFile();
  if (table.GetIndexDefinition(kTextIndexNumber).key_field_count != 0) return false;
  // The table as emptying and one append left it, untouched since: one live
  // slot, no free one, the first RecordID given out, and one counted change
  // of the data header (any later edit counts another).
  if (table.InTransaction() || table.GetRecordCount() != 1 || data.BufferCount() != kSoleSlot ||
      data.Header().FreeListHead() != 0 || table.GetLastRecordID() != kFirstRecordID ||
      table.GetLastAutoInc() != 0 || table.GetDataChangeCount() != 1)
    return false;
  CheckWritable();

  // The image as AppendRecords makes it: the hash over the unlinked image
  // with its RecordID, then the slot's status and link. Made aside: a
  // refused rewrite leaves the caller's record as it was.
  uint8_t* image = parts_.buffers.New().data();
  std::memcpy(image, record, parts_.fields.GetRecordSize());
  SetRecordLink(image, 0);
  parts_.defaults.CheckConstraints(image);
  SetRecordID(image, kFirstRecordID);
  SetRecordHash(image, parts_.fields.ComputeRecordHash(image));
  SetRecordStatus(image, kRecordStatusInUse);
  SetRecordLink(image, static_cast<int32_t>(kSoleSlot));

  parts_.locks.BeginWrite();
  // The answer's first entry, kept for the reads from its start, stays where
  // it is when every key does.
  const bool first_entry_kept = parts_.navigator.FirstEntryCurrent();
  try {
    edit_indexes_.Begin();
    TRecord* slot = parts_.reading.FetchRecordSlot(kSoleSlot, kReadNoAhead);
    const uint8_t* old_image = slot->Data();
    bool same_keys = GetRecordStatus(old_image) == kRecordStatusInUse &&
                     GetRecordID(old_image) == kFirstRecordID && slot->Size() >= parts_.fields.GetRecordSize();
    // Every index keeps its one key where it is only if the new record's key
    // is the old one's, byte for byte.
    edit_indexes_.ForEachNumberWhere([&](uint8_t) { return same_keys; }, [&](uint8_t index) {
      const uint32_t key_size = edit_indexes_.Index(index).key_size;
      uint8_t* old_key = edit_indexes_.KeyRoom(index, 0);
      uint8_t* new_key = edit_indexes_.KeyRoom(index, 1);
      edit_indexes_.Rules(index).BuildKey(old_image, old_key);
      edit_indexes_.Rules(index).BuildKey(image, new_key);
      same_keys = std::memcmp(old_key, new_key, key_size) == 0;
    });
    if (!same_keys) {
      parts_.table_slots.ReleaseRecordBuffer(slot);
      parts_.locks.EndWrite();
      return false;
    }
    std::memcpy(slot->Data(), image, parts_.fields.GetRecordSize());
    slot->SetDirty(true);
    parts_.table_slots.ReleaseRecordBuffer(slot);
    // Emptying starts the data header's count of changes again; the flush
    // counts the append's change in both headers, as the append's would.
    data.Header().SetChangeCounter(0);
    parts_.locks.FlushBuffers(false, false, true, true, false);
    if (first_entry_kept) parts_.navigator.RestampFirstEntry();
  } catch (...) {
    try {
      parts_.locks.EndWrite();
    } catch (...) {
    }
    // A record half written over its keys would leave the table
    // inconsistent: it goes, as a failed AppendRecords leaves no record.
    try {
      parts_.site.EmptyTableAfterFailedLoad();
    } catch (...) {
    }
    throw;
  }
  parts_.locks.EndWrite();
  std::memcpy(record, image, parts_.fields.GetRecordSize());
  parts_.site.RefreshDerivedState();
  parts_.filters.RefreshFilters();
  return true;
}

}  // namespace vorlek
