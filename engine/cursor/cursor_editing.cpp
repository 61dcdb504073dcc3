// Record editing: append, modify, cancel and delete on a cursor
// (TCursorEditing, cursor_editing.h).
//
// Every write keeps the data file and the indexes of the table in step, and
// does it whole or not at all:
//   - everything that can refuse the record is checked first, under the
//     table's write lock and (inside it) the record lock: the version the
//     caller saw (RecordHash and RecordID), constraints, and the keys of the
//     unique indexes;
//   - then the record slot and the index keys change, each change noted in an
//     undo log; when a later step fails (a lock, a full index file, a disk
//     error on the flush), the log is played backwards, so that the slot, the
//     free list, the record count, the counters and every index are as they
//     were, and the restored state is flushed.
// The cache holds the truth throughout: what the flush wrote before it failed
// is overwritten by the next flush of the restored buffers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/session.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_defaults.h"
#include "engine/cursor/cursor_edit_site.h"
#include "engine/cursor/cursor_editing.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_reading.h"
#include "engine/cursor/cursor_record_buffers.h"
#include "engine/cursor/cursor_table_slots.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/edit_indexes.h"
#include "engine/cursor/edit_undo.h"
#include "engine/cursor/index_tree.h"
#include "engine/lib/borrowed_room.h"

namespace vorlek {

namespace {

// The table's write lock for the length of an edit; released on every path.
class TWriteBracket {
 public:
  explicit TWriteBracket(const TCursorEditParts& parts) : parts_(parts) { parts_.locks.BeginWrite(); }
  ~TWriteBracket() {
    if (!held_) return;
    try {
      parts_.locks.EndWrite();
    } catch (...) {
    }
  }
  TWriteBracket(const TWriteBracket&) = delete;
  TWriteBracket& operator=(const TWriteBracket&) = delete;
  void End() {
    held_ = false;
    parts_.locks.EndWrite();
  }

 private:
  const TCursorEditParts& parts_;
  bool held_ = true;
};

// The lock of one record inside the write lock. A record the table holds
// already (read for editing under the pessimistic protocol) is not locked
// again; the lock this object took goes when it does, unless kept.
class TRecordLock {
 public:
  // needed false: the record needs no lock (a new one past the end).
  TRecordLock(const TCursorEditParts& parts, uint32_t n, bool needed = true) : parts_(parts), n_(n) {
    held_before_ = parts_.Table().IsRecordLocked(n_);
    if (held_before_ || !needed || parts_.open_state.Exclusive()) return;
    parts_.locks.LockRecordInWrite(n_);
    taken_ = parts_.Table().IsRecordLocked(n_);
  }
  ~TRecordLock() {
    if (taken_) Release();
  }
  TRecordLock(const TRecordLock&) = delete;
  TRecordLock& operator=(const TRecordLock&) = delete;

  bool HeldBefore() const { return held_before_; }
  // The lock stays after the edit (the caller holds it as if it had been
  // taken by the read for editing).
  void Keep() { taken_ = false; }
  // Releases the record whoever took it.
  void Release() noexcept {
    taken_ = false;
    try {
      if (parts_.Table().IsRecordLocked(n_)) parts_.locks.UnlockRecord(n_, true);
    } catch (...) {
    }
  }

 private:
  const TCursorEditParts& parts_;
  uint32_t n_;
  bool held_before_ = false;
  bool taken_ = false;
};

// The tree of the cursor's current index; its keys compare by the cursor's
// rules for that index. Changes run under the write lock, which already
// brought the cache up to date: no change check on the way. Keys that
// compare as plain bytes the tree compares itself.
TIndexTree CurrentTree(const TCursorEditParts& parts) {
  if (parts.key_rules.KeysCompareBytewise()) return TIndexTree(parts.Table(), parts.index.number, {});
  return TIndexTree(parts.Table(), parts.index.number,
                    [&parts](const uint8_t* a, const uint8_t* b, uint32_t length) {
                      return parts.key_rules.CompareKeys(a, b, length);
                    });
}

template <class Wanted, class Each>
void ForEachIndexWhere(const TCursorEditParts& parts, Wanted&& wanted, Each&& each);

// Runs each(tree, key_size) for every index of the table (primary and
// secondaries; the full-text index keeps itself), the cursor switched to it.
template <class Each>
void ForEachIndex(const TCursorEditParts& parts, Each&& each) {
  ForEachIndexWhere(parts, [](uint8_t) { return true; }, std::forward<Each>(each));
}

// The same for the indexes wanted(index) accepts; the others are passed
// over before the cursor is switched to them.
template <class Wanted, class Each>
void ForEachIndexWhere(const TCursorEditParts& parts, Wanted&& wanted, Each&& each) {
  const uint8_t count = parts.Table().GetIndexCount();
  for (uint8_t index = 0; index <= count; ++index) {
    if (!wanted(index)) continue;
    parts.site.SetIndexNumber(index);
    if (parts.index.key_size == 0) continue;
    TIndexTree tree = CurrentTree(parts);
    each(index, tree);
  }
}

// The bytes [begin, end) of a field's slot in a record image, its null byte
// included, cut at the record's end. A system field has no null byte.
struct TSlotBytes {
  size_t begin = 0;
  size_t end = 0;
};
TSlotBytes FieldSlotBytes(const TCursorEditParts& parts, uint16_t field_number, size_t record_size) {
  // Under a result field map a key names the table's fields.
  const TCursorFieldSet& fields = parts.fields;
  const TFieldDesc& field =
      fields.HasResultFieldMap() ? fields.GetTableFieldDesc(field_number) : fields.GetFieldDesc(field_number);
  const size_t begin = field.offset;
  const size_t null_byte = TCursorFieldSet::IsSystemField(field_number) ? 0 : 1;
  return {begin, std::min<size_t>(begin + size_t{field.physical_size} + null_byte, record_size)};
}

// Whether the key of index is the same for both record images without
// building it: a key is made of its fields' slots (and, for an index that is
// not unique, the RecordID) alone, so equal slots make equal keys. Slots are
// compared whole, their null byte included; a system field (the RecordID of
// the primary index a table gets when it declares none) has no null byte,
// and its slot is its value alone: the byte past it is the RecordHash's,
// which nearly every edit changes.
bool SameKeyFields(const TCursorEditParts& parts, uint8_t index, const uint8_t* a, const uint8_t* b) {
  const TIndexDesc& desc = parts.Table().GetIndexDefinition(index);
  if (desc.text_index != 0 || desc.key_field_count > kMaxIndexKeyFields) return false;
  if (desc.unique == 0 && GetRecordID(a) != GetRecordID(b)) return false;
  const size_t record_size = parts.fields.GetRecordSize();
  for (uint32_t i = 0; i < desc.key_field_count; ++i) {
    const TSlotBytes slot = FieldSlotBytes(parts, desc.key_field_numbers[i], record_size);
    if (slot.begin >= slot.end || std::memcmp(a + slot.begin, b + slot.begin, slot.end - slot.begin) != 0)
      return false;
  }
  return true;
}

// SameKeyFields, or true uncompared for an index the caller knows the edit
// leaves alone (TCursorModifyFlags::keys_may_change).
bool KeyKept(const TCursorEditParts& parts, const std::vector<bool>* keys_may_change, uint8_t index, const uint8_t* a,
             const uint8_t* b) {
  if (keys_may_change != nullptr && index < keys_may_change->size() && !(*keys_may_change)[index]) return true;
  return SameKeyFields(parts, index, a, b);
}

// An index whose key of the record is missing, or names another record, does
// not match the record: changing it would remove another record's key, and
// undoing the change would add one that was never there. 8965 before the
// index is touched.
[[noreturn]] void RaiseKeyNotOfRecord(const TCursorEditParts& parts, const TIndexTree& tree) {
  const std::string name = tree.IndexName();
  parts.errors.RaiseCursorError(VORLEK_INDEXCORRUPT, {.index = name});
}

// The check that old_key is record n's, and its replace by new_key, in one
// descent to the old key: false, nothing changed, when the key is not the
// record's. A replace is a delete and an insert: one that failed between
// them has lost the old key (which was there), and it goes back before the
// failure is passed on and the edit undone.
bool ReplaceKeyOfRecord(TIndexTree& tree, const uint8_t* old_key, const uint8_t* new_key, uint32_t n) {
  const auto record = static_cast<int32_t>(n);
  bool old_key_found = false;
  try {
    return tree.ReplaceKeyOfRecord(old_key, new_key, record, old_key_found);
  } catch (...) {
    // Before the old key was found nothing has changed.
    if (!old_key_found) throw;
    try {
      if (!tree.KeyPointsTo(old_key, record)) {
        if (tree.KeyPointsTo(new_key, record)) tree.DeleteKey(new_key);
        tree.InsertKey(old_key, record);
      }
    } catch (...) {
    }
    throw;
  }
}

// The indexes the caller knows a modify leaves alone
// (TCursorModifyFlags::keys_may_change), unless a hook may have changed
// other fields of the record since (a trigger, or an error event before a
// retry) or the RecordID is assigned afresh (the key of an index that is
// not unique holds it): nullptr, every index compared.
const std::vector<bool>* TrustedKeysMayChange(const TCursorEditParts& parts, const TCursorModifyFlags& flags) {
  if (parts.open_state.KeepRecordIDs() || Engine().HasTriggerOrErrorHook()) return nullptr;
  return flags.keys_may_change;
}

// Known to leave every index's key alone: no index is looked at.
bool EveryKeyKept(const TCursorEditParts& parts, const std::vector<bool>* keys_may_change) {
  return keys_may_change != nullptr && keys_may_change->size() > parts.Table().GetIndexCount() &&
         std::none_of(keys_may_change->begin(), keys_may_change->end(), std::identity());
}

// The stored image of the record a modify or delete changes.
thread_local std::vector<uint8_t> spare_stored_image;
// The descents an append's key check prepares for its inserts, by index.
thread_local std::vector<TPreparedInsert> spare_prepared_inserts;

// The prepared inserts of one append, taken from the thread's spare and given
// back with their key rooms: only their descents (pinned pages) end with the
// append. A nested append finds the spare empty and makes its own.
class TPreparedInsertRoom {
 public:
  TPreparedInsertRoom() { room_.swap(spare_prepared_inserts); }
  ~TPreparedInsertRoom() {
    for (TPreparedInsert& prepared : room_) prepared.Reset();
    if (spare_prepared_inserts.size() < room_.size()) spare_prepared_inserts.swap(room_);
  }
  TPreparedInsertRoom(const TPreparedInsertRoom&) = delete;
  TPreparedInsertRoom& operator=(const TPreparedInsertRoom&) = delete;
  std::vector<TPreparedInsert>& operator*() { return room_; }

 private:
  std::vector<TPreparedInsert> room_;
};

// A record slot held pinned by an edit from the read of its stored image to
// the write of the new one: fetched once for both.
class TPinnedSlot {
 public:
  TPinnedSlot(const TCursorEditParts& parts, TRecord* slot) : parts_(parts), slot_(slot) {}
  ~TPinnedSlot() { Release(); }
  TPinnedSlot(const TPinnedSlot&) = delete;
  TPinnedSlot& operator=(const TPinnedSlot&) = delete;

  // The stored image, zeros past the slot.
  void Read(std::vector<uint8_t>& image, size_t record_size) const {
    image.assign(record_size, 0);
    std::memcpy(image.data(), slot_->Data(), std::min<size_t>(slot_->Size(), record_size));
  }
  // The new image, as WriteStoredRecord writes it; the pin goes.
  void WriteAndRelease(const uint8_t* image, size_t record_size) {
    std::memcpy(slot_->Data(), image, std::min<size_t>(slot_->Size(), record_size));
    slot_->SetDirty(true);
    Release();
  }
  void Release() noexcept {
    if (slot_ == nullptr) return;
    parts_.table_slots.ReleaseRecordBuffer(slot_);
    slot_ = nullptr;
  }

 private:
  const TCursorEditParts& parts_;
  TRecord* slot_;
};

// A slot the file no longer has holds no record the caller could have seen.
void RequireSlotInFile(const TCursorEditParts& parts, uint32_t n) {
  if (n < 1 || n > parts.table_slots.GetPhysicalRecordCount()) parts.errors.RaiseCursorError(VORLEK_KEYORRECDELETED);
}

// The digest of a modified record's values. The digest covers the bytes past
// the record header only: when none of them changed (an UPDATE that assigns
// the values a record has already) it is the stored record's own digest, and
// is taken from there instead of being computed again.
TMD5Digest HashOfModifiedImage(const TCursorEditParts& parts, const uint8_t* image, const uint8_t* stored) {
  const size_t record_size = parts.fields.GetRecordSize();
  if (record_size > kRecordHeaderSize &&
      std::memcmp(image + kRecordHeaderSize, stored + kRecordHeaderSize, record_size - kRecordHeaderSize) == 0)
    return GetRecordHash(stored);
  return parts.fields.ComputeRecordHash(image);
}

bool SameVersion(const uint8_t* seen, const uint8_t* stored) {
  // The hash stands for the field values; the RecordID tells two records
  // with equal values apart.
  return GetRecordHash(seen) == GetRecordHash(stored) && GetRecordID(seen) == GetRecordID(stored);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps
// ---------------------------------------------------------------------------

TDataTable& TCursorEditParts::Table() const { return *open_state.Table(); }

TCursorEditing::TCursorEditing(const TCursorEditParts& parts)
    : parts_(parts),
      append_keys_(parts.site, parts.open_state, parts.index, parts.key_rules, parts.navigator),
      edit_indexes_(parts.site, parts.open_state, parts.errors, parts.fields) {}

void TCursorEditing::CheckOpen() const {
  if (!parts_.open_state.IsOpen() || parts_.open_state.Table() == nullptr)
    parts_.errors.RaiseCursorError(VORLEK_OSEBADF);
}

void TCursorEditing::CheckWritable() const {
  if (parts_.open_state.ReadOnly()) parts_.errors.RaiseCursorError(VORLEK_OSEACCES);
}

// Runs attempt(committed) until it succeeds or the error-event hook stops
// retrying. An attempt sets committed once the record is stored: a failure
// after that is passed on as it is, never retried.
template <class Attempt>
void TCursorEditing::RunEdit(TErrorEventKind kind, void* record, Attempt&& attempt) {
  for (;;) {
    bool committed = false;
    try {
      attempt(committed);
      return;
    } catch (const EEngineAbort&) {
      throw;
    } catch (const std::exception& error) {
      if (committed || parts_.open_state.InTrigger() || IsStatementAnswer()) throw;
      TDataAction action = TDataAction::Fail;
      Engine().DoErrorEvent(kind, error, record, parts_.trigger_cursor, action);
      if (action == TDataAction::Retry) continue;
      if (action == TDataAction::Abort) throw EEngineAbort();
      throw;
    }
  }
}

// The answer table a statement builds for itself ("query (name)") carries
// the result flag alone; a live result over a program's table carries both.
// The answer's rows are the engine's own: a program's triggers and error
// events never see them.
bool TCursorEditing::IsStatementAnswer() const {
  return parts_.open_state.QueryResult() && !parts_.open_state.SecondResult();
}

void TCursorEditing::RunTrigger(TTriggerKind kind, void* record) {
  if (parts_.open_state.InTrigger() || IsStatementAnswer()) return;
  Engine().DoTrigger(kind, parts_.trigger_cursor, record);
}

// After an edit is stored: a flush of what it freed, errors left to the
// next flush.
void TCursorEditing::FlushAfterCommit() noexcept {
  // What is left after the record is stored (freed chains) is written now
  // when it can be; otherwise by the next flush of the table.
  try {
    parts_.locks.FlushBuffers(false, false, false, false, true);
  } catch (...) {
  }
}

void TCursorEditing::FaultPoint(TEditStep step) {
  if (edit_fault_hook_) edit_fault_hook_(step);
}

// A record slot's image (the table's record size) into image.
void TCursorEditing::ReadStoredRecord(uint32_t n, std::vector<uint8_t>& image) {
  RequireSlotInFile(parts_, n);
  image.assign(parts_.fields.GetRecordSize(), 0);
  TRecord* slot = parts_.reading.FetchRecordSlot(n, kReadNoAhead);
  std::memcpy(image.data(), slot->Data(), std::min<size_t>(slot->Size(), parts_.fields.GetRecordSize()));
  parts_.table_slots.ReleaseRecordBuffer(slot);
}

void TCursorEditing::WriteStoredRecord(uint32_t n, const uint8_t* image) {
  TRecord* slot = parts_.reading.FetchRecordSlot(n, kReadNoAhead);
  std::memcpy(slot->Data(), image, std::min<size_t>(slot->Size(), parts_.fields.GetRecordSize()));
  slot->SetDirty(true);
  parts_.table_slots.ReleaseRecordBuffer(slot);
}

// 9729 unless every index (unique ones at least) can take the record's keys;
// old_image: modify, whose own keys do not count.
// prepared (append only): the descent of each checked index's insert, by
// index number, for the insert that follows. keys_may_change (modify only):
// as TCursorModifyFlags has it; an index it marks false is not checked.
void TCursorEditing::CheckKeys(const uint8_t* image, const uint8_t* old_image, bool all_indexes,
                            std::vector<TPreparedInsert>* prepared, const std::vector<bool>* keys_may_change) {
  // Nothing has changed yet: a violation leaves table and indexes untouched.
  // Only the unique indexes can refuse a key (all of them when asked), and
  // none refuses the record's own key.
  auto wanted = [&](uint8_t index) {
    if (!all_indexes && parts_.Table().GetIndexDefinition(index).unique == 0) return false;
    return old_image == nullptr || !KeyKept(parts_, keys_may_change, index, image, old_image);
  };
  edit_indexes_.ForEachWhere(wanted, [&](uint8_t index, TIndexTree& tree) {
    const TCursorIndex& described = edit_indexes_.Index(index);
    if (!described.unique && !all_indexes) return;
    const TCursorKeyRules& rules = edit_indexes_.Rules(index);
    // A modify's keys go where its key replace looks for them (old first),
    // which takes a unique index's from here instead of building them again.
    uint8_t* key = edit_indexes_.KeyRoom(index, old_image != nullptr ? 1 : 0);
    rules.BuildKey(image, key);
    if (old_image != nullptr) {
      // The record's own key is no violation.
      uint8_t* old_key = edit_indexes_.KeyRoom(index, 0);
      rules.BuildKey(old_image, old_key);
      if (rules.CompareKeys(key, old_key, described.key_size) == 0) return;
    }
    if (prepared != nullptr) {
      // The check's descent is the one the insert will take.
      if (prepared->size() <= index) prepared->resize(size_t{index} + 1);
      tree.PrepareInsert(key, (*prepared)[index]);
      if (!(*prepared)[index].Duplicate()) return;
    } else if (!tree.KeyExists(key)) {
      return;
    }
    const std::string name = index == kPrimaryIndexSlot ? std::string(kPrimaryIndexDisplayName) : described.name;
    parts_.errors.RaiseCursorError(VORLEK_KEYVIOL, {.index = name});
  });
}

// The cursor stands on the record after an edit (image; nullptr after a
// delete: on its neighbour) and its view and filters follow the change.
// placed: where the edit put the record's key in the current index, if it
// knows.
void TCursorEditing::StandOnEditedRecord(uint32_t n, const uint8_t* image, bool update_filters,
                                      const TIndexPosition* placed) {
  // In natural order with no filter active nothing is hidden, before the
  // edit as after it: the view needs no filter's word, and nothing reads
  // the current record before it is taken from the slot at the end.
  const bool nothing_hidden = !parts_.navigator.InIndexOrder() && !parts_.navigator.BitmapNavigation() &&
                              !parts_.filters.Set().AnyActive();
  if (image != nullptr) {
    if (!nothing_hidden || parts_.fields.HasComputedFields()) {
      std::memcpy(parts_.buffers.Current().data(), image, parts_.fields.GetRecordSize());
      parts_.fields.ComputeFields(parts_.buffers.Current().data());
    }
    parts_.navigator.StandOnEditedSlot(n);
  }
  if (update_filters) {
    if (image != nullptr)
      parts_.filters.FilterChangedRecord(n, image);
    else
      parts_.filters.FilterDeletedRecord(n);
  }
  // The cursor's own writes do not move its change counters, so nothing else
  // would bring its view and position up to date: the position is found
  // again by the record's key (or slot) in the current order.
  {
    struct TKeptList {
      bool& kept;
      ~TKeptList() { kept = false; }
    } kept{parts_.navigator.FilteredKeysKept()};
    parts_.navigator.FilteredKeysKept() = update_filters;
    // Nothing hidden: the bounds of the records are all that may change.
    if (nothing_hidden)
      parts_.site.RefreshRangeState();
    else
      parts_.site.RefreshDerivedState();
  }
  // Nothing hidden: the written slot is where the cursor stands, and the
  // checks of StandsOnWrittenSlot are answered already.
  if (image != nullptr && (nothing_hidden ? StandOnWrittenSlot(n) : StandsOnWrittenSlot(n))) {
    // The slot holds image as the edit has just written it: the current
    // record is taken from it as a fetch of the slot takes it (a live
    // slot's link is its own number), not fetched once more.
    TCursorRecordBuffers& buffers = parts_.buffers;
    const size_t record_size = parts_.fields.GetRecordSize();
    buffers.FitCurrent(record_size);
    buffers.SetBlobScanDirection(kReadNoAhead);
    uint8_t* current = buffers.Current().data();
    const size_t stored = std::min<size_t>(parts_.Table().DataFile().PayloadSize(), record_size);
    std::memcpy(current, image, stored);
    std::memset(current + stored, 0, record_size - stored);
    if (!parts_.open_state.KeepDeletedSlots()) SetRecordLink(current, static_cast<int32_t>(n));
    parts_.fields.ComputeFields(current);
    return;
  }
  parts_.navigator.Reposition(image != nullptr ? placed : nullptr);
}

// StandOnEditedRecord in natural order, on the live slot n an edit wrote
// (the caller then takes the current record from what it wrote): false
// when the cursor must be found again by Reposition.
bool TCursorEditing::StandsOnWrittenSlot(uint32_t n) {
  // In natural order the position is the slot the edit has just written: a
  // live record, where Reposition would find the cursor again unless the
  // filters now hide it. Stood on at once, as Reposition would leave it,
  // instead of being looked up slot by slot again.
  if (parts_.navigator.InIndexOrder() || !parts_.open_state.IsOpen() || parts_.open_state.Table() == nullptr)
    return false;
  if (parts_.navigator.BitmapNavigation() && !parts_.navigator.VisibleRecords().GetBit(n)) return false;
  return StandOnWrittenSlot(n);
}

// The cursor on the written slot n in natural order, shown: false when n
// lies outside the file.
bool TCursorEditing::StandOnWrittenSlot(uint32_t n) {
  if (!parts_.navigator.SeekPhysicalRecord(n)) return false;
  parts_.navigator.MutableBOF() = parts_.navigator.MutableEOF() = false;
  parts_.navigator.ClearAfterLostRecord();
  return true;
}

// ---------------------------------------------------------------------------
// BLOB values of an edit
// ---------------------------------------------------------------------------
// A changed BLOB value goes into a chain of its own, never over the chain the
// stored record refers to: a write that fails after its BLOBs were written
// then leaves the record with its old values, whole. The chains a stored
// edit leaves behind are freed once the edit is stored.

// Writes the changed open BLOBs of the record image into chains of their
// own (a stored chain is never overwritten: the record as stored keeps its
// values until the new image is in place) and puts the references of the
// record's open BLOBs into the image. -> the BLOBs written.
std::vector<TBlobBuffer*> TCursorEditing::PostRecordBlobs(uint8_t* image) {
  std::vector<TBlobBuffer*> posted;
  if (parts_.blobs.OpenBlobCount() == 0) return posted;
  const std::vector<const TFieldDesc*> blob_fields = parts_.blobs.BlobFields(false);
  for (const TFieldDesc* desc : blob_fields) {
    if (ReadInt32Value(image + desc->offset + 1) >= 0) continue;
    TBlobBuffer& blob = parts_.blobs.GetOpenBlob(desc->number, image, false);
    if (!blob.Modified() || blob.OpenMode() == kBlobOpenInternalRead) continue;
    blob.SetFirstBlock(0);
    posted.push_back(&blob);
  }
  try {
    parts_.blobs.StampModifiedBlobs(image, false);
    parts_.blobs.SaveModifiedBlobs();
    parts_.blobs.PutOpenBlobs(image, false);
  } catch (...) {
    DropPostedBlobs(posted);
    throw;
  }
  return posted;
}

// A failed edit: the chains PostRecordBlobs wrote go back to the free list
// and their BLOBs are changed and unstored again, as before the post.
void TCursorEditing::DropPostedBlobs(const std::vector<TBlobBuffer*>& blobs) noexcept {
  for (TBlobBuffer* blob : blobs) {
    try {
      if (blob->FirstBlock() != 0)
        parts_.Table().BlobFile().FreeBlobChain(&parts_.services, blob->FirstBlock(), blob->BlobStamp());
    } catch (...) {
      // A chain that cannot be freed stays allocated: lost room, no damage.
    }
    blob->SetFirstBlock(0);
    blob->SetModified(true);
  }
}

// After a stored edit: the chains of old_image that new_image (nullptr for
// a delete) no longer refers to go back to the free list. -> any freed.
bool TCursorEditing::FreeReplacedChains(const uint8_t* old_image, const uint8_t* new_image) noexcept {
  bool freed = false;
  try {
    if (parts_.open_state.Table() == nullptr || parts_.Table().GetBlobFieldCount() == 0) return false;
    for (const TFieldDesc* desc : parts_.blobs.BlobFields(false)) {
      const int32_t first_block = ReadInt32Value(old_image + desc->offset + 1);
      if (first_block <= 0) continue;
      if (new_image != nullptr && ReadInt32Value(new_image + desc->offset + 1) == first_block) continue;
      try {
        const int32_t stamp = ReadInt32Value(old_image + desc->offset + 5);
        parts_.Table().BlobFile().FreeBlobChain(&parts_.services, first_block, stamp);
        freed = true;
      } catch (...) {
        // The record is stored already; a damaged chain is left where it is.
      }
    }
  } catch (...) {
  }
  return freed;
}

// ---------------------------------------------------------------------------
// Append
// ---------------------------------------------------------------------------

void TCursorEditing::AppendRecord(uint8_t* record, const TCursorAppendFlags& flags) {
  CheckOpen();
  RunEdit(TErrorEventKind::Append, record, [&](bool& committed) { AppendLocal(record, flags, committed); });
}

void TCursorEditing::AppendLocal(uint8_t* record, const TCursorAppendFlags& flags, bool& committed) {
  CheckWritable();
  parts_.buffers.ClearEdit();
  RunTrigger(TTriggerKind::BeforeInsert, record);

  TWriteBracket write(parts_);
  // The definitions as the write lock found them.
  edit_indexes_.Begin();
  // The slot the record will take: the head of the free list, or the next
  // new slot. Under the write lock nobody else can take it.
  const auto n = static_cast<uint32_t>(parts_.table_slots.GetFreeRecord());
  // Outside a transaction a slot past the end is a record nobody can have
  // read, and it is written whole before the write lock goes: like a bulk
  // append's records it takes no lock of its own (two calls to the system
  // per insert). A slot of the free chain, or one a transaction keeps until
  // it ends, is locked.
  TDataTable& table = parts_.Table();
  const bool past_end = !table.InTransaction() && table.DataFile().Header().FreeListHead() == 0;
  TRecordLock lock(parts_, n, !past_end);
  uint8_t* image = NewRecordImage(record, flags);

  TEditUndo undo;
  bool blobs_written = false;
  std::vector<TBlobBuffer*> posted;
  // Where the record's key went in the cursor's own index.
  TIndexPosition placed;
  try {
    TPreparedInsertRoom prepared_room;
    std::vector<TPreparedInsert>& prepared = *prepared_room;
    if (!flags.skip_key_checks) CheckKeys(image, nullptr, parts_.open_state.KeepRecordIDs(), &prepared);

    // ----- From here on the table changes; each change is noted for undo -----
    posted = PostRecordBlobs(image);
    blobs_written = !posted.empty();
    if (blobs_written)
      undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo&) {
            editing.DropPostedBlobs(*static_cast<const std::vector<TBlobBuffer*>*>(step.object));
          }).object = &posted;
    TakeSlotOfAppend(image, n, flags, undo);
    placed = InsertAppendedKeys(image, n, prepared, undo);

    parts_.text_index.AddRecordWords(image);
    undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo& log) {
      editing.parts_.text_index.DeleteRecordWords(log.Image(step, 0));
    });
    undo.KeepImage(0, image, parts_.fields.GetRecordSize());

    FaultPoint(TEditStep::BeforeFlush);
    parts_.locks.FlushBuffers(false, false, true, true, blobs_written);
  } catch (...) {
    undo.UndoAndWriteBack(*this, [&] { parts_.locks.FlushBuffers(false, false, true, true, blobs_written); });
    throw;
  }
  committed = true;

  // The caller's buffer named the open BLOBs; it gets the stored image.
  parts_.blobs.ReleaseRecordBlobs(record, false);
  std::memcpy(record, image, parts_.fields.GetRecordSize());
  StandOnEditedRecord(n, image, flags.update_filters, &placed);
  lock.Release();
  write.End();
  try {
    RunTrigger(TTriggerKind::AfterInsert, record);
  } catch (...) {
    TakeBackAppended(n, flags.update_filters);
    throw;
  }
  parts_.buffers.ClearEdit();
}

// The image an append stores, in the new-record buffer: the caller's
// values with AutoInc values and RecordID assigned (first pass) and their
// RecordHash, unless the flags keep what was given; refused by a constraint.
uint8_t* TCursorEditing::NewRecordImage(const uint8_t* record, const TCursorAppendFlags& flags) {
  uint8_t* image = parts_.buffers.New().data();
  std::memcpy(image, record, parts_.fields.GetRecordSize());
  if (!flags.keep_next_free_link) SetRecordLink(image, 0);
  if (flags.keep_given_autoinc)
    parts_.defaults.KeepGivenAutoInc();
  else
    parts_.defaults.AssignAutoInc(image, 0);
  parts_.defaults.CheckConstraints(image);
  parts_.defaults.AssignRecordID(image, 0);
  if (flags.compute_hash) SetRecordHash(image, parts_.fields.ComputeRecordHash(image));
  return image;
}

// The appended record into the slot the file gives it, which must be n;
// the record count and the counters follow (second pass of the AutoInc
// values and the RecordID), each change noted in undo.
void TCursorEditing::TakeSlotOfAppend(uint8_t* image, uint32_t n, const TCursorAppendFlags& flags, TEditUndo& undo) {
  TDataTable& table = parts_.Table();
  const int32_t saved_count = table.GetRecordCount();
  TRecord* slot = AllocateRecordSlot();
  const uint32_t taken = slot->BufferNo();
  undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo&) {
        TRecord* freed = editing.parts_.reading.FetchRecordSlot(step.number, kReadNoAhead);
        try {
          // Back on the free list exactly where it came from: the head.
          editing.parts_.Table().DataFile().FreeRecordSlot(*freed);
        } catch (...) {
          editing.parts_.table_slots.ReleaseRecordBuffer(freed);
          throw;
        }
        editing.parts_.table_slots.ReleaseRecordBuffer(freed);
      }).number = taken;
  // A live slot holds 3 and its own number, whatever the caller's buffer
  // held there (1 would make it a free slot that indexes point to).
  SetRecordStatus(image, kRecordStatusInUse);
  if (!flags.keep_next_free_link) SetRecordLink(image, static_cast<int32_t>(taken));
  std::memcpy(slot->Data(), image, std::min<size_t>(slot->Size(), parts_.fields.GetRecordSize()));
  slot->SetDirty(true);
  table.ReleaseRecordBuffer(slot);
  if (taken != n) parts_.errors.RaiseCursorError(VORLEK_FILECORRUPT);

  table.IncRecordCount();
  undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo&) {
        editing.parts_.Table().SetRecordCount(step.values[0]);
      }).values[0] = saved_count;
  // Read before the step is noted: its undo must not restore values it
  // never had.
  const int32_t saved_last_id = parts_.table_slots.GetLastRecordID();
  const int32_t saved_last_autoinc = parts_.table_slots.GetLastAutoInc();
  const int32_t saved_session_autoinc = parts_.session.LastAutoInc();
  TEditUndo::TStep& counters = undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo&) {
    TCursorTableSlots& slots = editing.parts_.table_slots;
    if (slots.GetLastRecordID() != step.values[0]) slots.SetLastRecordID(step.values[0]);
    if (slots.GetLastAutoInc() != step.values[1]) slots.SetLastAutoInc(step.values[1]);
    editing.parts_.session.SetLastAutoInc(step.values[2]);
  });
  counters.values[0] = saved_last_id;
  counters.values[1] = saved_last_autoinc;
  counters.values[2] = saved_session_autoinc;
  parts_.defaults.AssignAutoInc(image, 1);
  parts_.defaults.AssignRecordID(image, 1);
  FaultPoint(TEditStep::SlotTaken);
}

// The appended record n's key into every index (prepared: the descents the
// key check took), each insert noted in undo. -> where the key went in the
// cursor's own index, where the cursor stands afterwards.
TIndexPosition TCursorEditing::InsertAppendedKeys(const uint8_t* image, uint32_t n,
                                                  std::vector<TPreparedInsert>& prepared, TEditUndo& undo) {
  TDataTable& table = parts_.Table();
  const uint8_t own_index = parts_.index.number;
  TIndexPosition placed;
  // A large transaction collects the keys of the indexes that cannot
  // refuse one, to load them in key order (see append_keys.h).
  const bool collect = table.InTransaction() && !parts_.open_state.KeepRecordIDs() &&
                       table.CountTransactionAppend() > kDirectAppendKeys;
  const auto collected = [&](uint8_t index) {
    if (!collect || index == own_index) return false;
    const TIndexDesc& desc = table.GetIndexDefinition(index);
    return desc.unique == 0 && desc.text_index == 0;
  };
  // Takes the key back out of its tree.
  const TEditUndo::TRun delete_key = [](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo& log) {
    TIndexTree inserted = editing.edit_indexes_.Tree(step.index);
    const uint8_t* key = log.Image(step, 0);
    if (inserted.KeyPointsTo(key, static_cast<int32_t>(step.number))) inserted.DeleteKey(key);
  };
  edit_indexes_.ForEachWhere([&](uint8_t index) { return !collected(index); }, [&](uint8_t index, TIndexTree& tree) {
    uint8_t* key = edit_indexes_.KeyRoom(index, 0);
    edit_indexes_.Rules(index).BuildKey(image, key);
    TPreparedInsert* descent = index < prepared.size() ? &prepared[index] : nullptr;
    const TIndexPosition at = tree.InsertKey(key, static_cast<int32_t>(n), descent,
                                             index == own_index ? TKeySequence::Counted : TKeySequence::Skipped);
    if (index == own_index) placed = at;
    TEditUndo::TStep& step = undo.Add(delete_key);
    step.index = index;
    step.number = n;
    undo.KeepImage(0, key, edit_indexes_.Index(index).key_size);
    FaultPoint(TEditStep::KeyInserted);
  });
  for (uint8_t index = 0; collect && index <= table.GetIndexCount(); ++index) {
    if (!collected(index)) continue;
    const uint32_t key_size = edit_indexes_.Index(index).key_size;
    if (key_size == 0) continue;
    uint8_t* key = edit_indexes_.KeyRoom(index, 0);
    edit_indexes_.Rules(index).BuildKey(image, key);
    append_keys_.Add(index, key, key_size, static_cast<int32_t>(n));
    TEditUndo::TStep& step = undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo& log) {
      if (editing.append_keys_.RemoveLast(step.index, static_cast<int32_t>(step.number))) return;
      // Loaded since: the tree holds it.
      TIndexTree inserted = editing.edit_indexes_.Tree(step.index);
      const uint8_t* key = log.Image(step, 0);
      if (inserted.KeyPointsTo(key, static_cast<int32_t>(step.number))) inserted.DeleteKey(key);
    });
    step.index = index;
    step.number = n;
    undo.KeepImage(0, key, key_size);
    FaultPoint(TEditStep::KeyInserted);
  }
  return placed;
}

void TCursorEditing::TakeBackAppended(uint32_t n, bool update_filters) noexcept {
  // An insert is one with its after-trigger, as an update or a delete is:
  // the trigger's error leaves no row behind. The trigger may have moved
  // the cursor, or deleted the record itself. The error on its way is the
  // trigger's, whatever the take-back meets.
  try {
    parts_.buffers.ClearEdit();
    std::vector<uint8_t> stored;
    parts_.locks.BeginRead();
    try {
      ReadStoredRecord(n, stored);
    } catch (...) {
      parts_.locks.EndRead();
      throw;
    }
    parts_.locks.EndRead();
    if (GetRecordStatus(stored.data()) == kRecordStatusFree) return;
    StandOnEditedRecord(n, stored.data(), update_filters);
    const bool was_in_trigger = parts_.open_state.InTrigger();
    parts_.open_state.SetInTrigger(true);
    bool committed = false;
    try {
      DeleteLocal(nullptr, update_filters, committed);
    } catch (...) {
      parts_.open_state.SetInTrigger(was_in_trigger);
      throw;
    }
    parts_.open_state.SetInTrigger(was_in_trigger);
  } catch (...) {
  }
}

// One AppendRecords on a table only this cursor writes, as its steps hand
// it on.
struct TCursorEditing::TBulkAppend {
  uint8_t* images = nullptr;
  size_t count = 0;
  uint32_t record_size = 0;
  // The slot each image took.
  std::vector<int32_t> numbers;
  // The images in the primary index's order (empty: their own order).
  std::vector<uint32_t> primary_order;
  bool appended_past_end = false;
  // The RecordID counter follows the records here and is set once after
  // them (or as far as they got, should one fail): nothing else reads it
  // under the write bracket.
  bool holds_record_ids = false;
  int32_t last_record_id = 0;
};

// A slot for a new record: the head of the free list, or the next new slot.
// The file may find its free list stale once; it is asked again before the
// slot is taken without the cursor's services.
TRecord* TCursorEditing::AllocateRecordSlot() {
  TDataFile& data = parts_.Table().DataFile();
  TRecord* slot = nullptr;
  for (int attempt = 0; attempt < 2 && slot == nullptr; ++attempt) slot = data.AllocateRecordSlot(&parts_.services);
  if (slot == nullptr) slot = data.AllocateRecordSlot(nullptr);
  if (slot == nullptr) parts_.errors.RaiseCursorError(VORLEK_FILECORRUPT);
  return slot;
}

// The records go in together only where nothing watches them one by one:
// a table this cursor holds exclusively, without BLOB fields, triggers or
// an error-event hook.
bool TCursorEditing::AppendsInBulk() const {
  const auto& fields = parts_.fields.Descriptors();
  const bool has_blob =
      std::any_of(fields.begin(), fields.end(), [](const auto& field) { return field->type == kFieldTypeBlob; });
  return parts_.open_state.Exclusive() && !has_blob && !Engine().HasTriggerOrErrorHook();
}

void TCursorEditing::AppendRecords(uint8_t* images, size_t count, bool to_begin,
                                   const std::function<uint8_t*(size_t)>& primary_keys) {
  CheckOpen();
  if (count == 0) return;
  if (!AppendsInBulk()) return AppendEach(images, count, to_begin);
  CheckWritable();
  parts_.buffers.ClearEdit();
  TDataTable& table = parts_.Table();
  const TCursorIndex saved_index = parts_.index;
  const std::vector<uint8_t> saved_key = parts_.navigator.CurrentKey();
  TBulkAppend bulk;
  bulk.images = images;
  bulk.count = count;
  bulk.record_size = parts_.fields.GetRecordSize();
  bulk.numbers.resize(count);
  try {
    TWriteBracket write(parts_);
    StoreBulkRecords(bulk);
    // Each index's keys in its own order: no two compare equal (a
    // non-unique key ends in the RecordID), so the order is the tree's, and
    // an empty index is built leaf by leaf.
    ForEachIndex(parts_, [&](uint8_t index, TIndexTree& tree) { LoadBulkKeys(bulk, index, tree, primary_keys); });
    parts_.index = saved_index;
    parts_.navigator.MutableCurrentKey() = saved_key;
    parts_.text_index.EndTextKeyBulk();
    parts_.locks.FlushBuffers(false, false, true, true, false);
    write.End();
    // A table filled by this call alone (a statement's answer) is read
    // next from its start in primary order: its records are at hand.
    if (bulk.appended_past_end && static_cast<size_t>(std::max(table.GetRecordCount(), 0)) == count)
      parts_.reading.HoldAppendedRecords(images, bulk.numbers, bulk.primary_order);
  } catch (...) {
    AbandonBulkAppend(bulk, saved_index, saved_key);
    throw;
  }
  parts_.filters.RefreshFilters();
  if (to_begin) parts_.navigator.SetToBegin();
}

void TCursorEditing::AppendEach(uint8_t* images, size_t count, bool to_begin) {
  for (size_t i = 0; i < count; ++i) AppendRecord(images + i * parts_.fields.GetRecordSize(), TCursorAppendFlags{});
  if (to_begin) parts_.navigator.SetToBegin();
}

// The records of a bulk append take their slots, counters, hashes and
// words; their keys come after.
void TCursorEditing::StoreBulkRecords(TBulkAppend& bulk) {
  TDataTable& table = parts_.Table();
  // Without a free slot to reuse, the records take the slots after the
  // last in order, and their images, as the slots hold them, go to the
  // file together: the table is this cursor's alone, so no one reads the
  // slots through the cache before they are written. Inside a transaction
  // nothing may reach the file before the commit, so the cache takes them.
  TDataFile& data = table.DataFile();
  const uint32_t record_size = bulk.record_size;
  const bool past_end =
      !table.InTransaction() && data.Header().FreeListHead() == 0 && bulk.count <= UINT32_MAX / record_size;
  const auto first_past_end = static_cast<uint32_t>(parts_.table_slots.GetFreeRecord());
  parts_.text_index.BeginTextKeyBulk();
  // What every record asks of the table is asked once: the table is
  // local and its definitions cannot change under the write bracket.
  const std::span<const TFieldDesc> stored_fields = data.FieldDescs();
  const bool has_text_index = table.GetIndexDefinition(kTextIndexNumber).key_field_count != 0;
  // An answer has no AutoInc field: its counter is not asked of every record.
  const bool has_autoinc = parts_.fields.HasAutoIncField();
  // Nor has it constraints: their check is not called for every record.
  const bool has_constraints = parts_.fields.HasConstraints();
  // Records written past the end in one piece are hashed together once
  // all are made, several digests at a time.
  const bool hash_together = past_end && !has_text_index;
  const int32_t first_last_record_id = parts_.table_slots.GetLastRecordID();
  bulk.last_record_id = first_last_record_id;
  bulk.holds_record_ids = true;
  for (size_t i = 0; i < bulk.count; ++i) {
    uint8_t* image = bulk.images + i * record_size;
    const auto n = past_end ? first_past_end + static_cast<uint32_t>(i)
                            : static_cast<uint32_t>(parts_.table_slots.GetFreeRecord());
    SetRecordLink(image, 0);
    if (has_autoinc) parts_.defaults.AssignAutoInc(image, 0);
    if (has_constraints) parts_.defaults.CheckConstraints(image);
    const int32_t record_id_after = parts_.defaults.AssignRecordIDAfter(image, bulk.last_record_id);
    if (!hash_together) SetRecordHash(image, ComputeRecordHash(image, record_size, stored_fields));
    if (past_end) {
      SetRecordStatus(image, kRecordStatusInUse);
      SetRecordLink(image, static_cast<int32_t>(n));
    } else {
      WriteIntoNewSlot(image, n);
    }
    if (has_autoinc) parts_.defaults.AssignAutoInc(image, 1);
    bulk.last_record_id = record_id_after;
    if (has_text_index) parts_.text_index.AddRecordWords(image);
    bulk.numbers[i] = static_cast<int32_t>(n);
  }
  bulk.holds_record_ids = false;
  if (bulk.last_record_id != first_last_record_id) parts_.table_slots.SetLastRecordID(bulk.last_record_id);
  if (past_end) {
    // Counted together, as they are written together: nothing in the loop
    // reads the count, and a failure in it empties the table.
    table.SetRecordCount(static_cast<int32_t>(static_cast<uint32_t>(table.GetRecordCount()) + bulk.count));
    if (data.BufferCount() + 1 != first_past_end) parts_.errors.RaiseCursorError(VORLEK_FILECORRUPT);
    if (hash_together) SetRecordHashes(bulk.images, bulk.count, record_size, stored_fields);
    data.WriteAppendedUnits(bulk.images, static_cast<uint32_t>(bulk.count));
    bulk.appended_past_end = true;
  }
}

// A record of a bulk append into the slot the file gives it, which must be
// n (the slot the cursor expected): counted at once.
void TCursorEditing::WriteIntoNewSlot(uint8_t* image, uint32_t n) {
  TDataTable& table = parts_.Table();
  TRecord* slot = AllocateRecordSlot();
  const uint32_t taken = slot->BufferNo();
  SetRecordStatus(image, kRecordStatusInUse);
  SetRecordLink(image, static_cast<int32_t>(taken));
  std::memcpy(slot->Data(), image, std::min<size_t>(slot->Size(), parts_.fields.GetRecordSize()));
  slot->SetDirty(true);
  table.ReleaseRecordBuffer(slot);
  if (taken != n) parts_.errors.RaiseCursorError(VORLEK_FILECORRUPT);
  table.IncRecordCount();
}

// The keys of the bulk append's records into index (the cursor switched to
// it), whose tree is tree.
void TCursorEditing::LoadBulkKeys(TBulkAppend& bulk, uint8_t index, TIndexTree& tree,
                                  const std::function<uint8_t*(size_t)>& primary_keys) {
  const TCursorKeyRules& rules = parts_.key_rules;
  const uint32_t key_size = parts_.index.key_size;
  const size_t count = bulk.count;
  // Each key is built once: records that come in the index's order (an
  // answer in the order of its RecordIDs, or sorted before it is stored)
  // are checked and loaded from the keys as built, the others sorted
  // through them. The primary keys the caller sorted the images by are
  // not built again, only finished with each image's RecordID. Left
  // uninitialised: BuildKey writes every byte of each key.
  const bool given = index == kPrimaryIndexSlot && primary_keys && rules.KeyEndsInRecordID();
  const std::unique_ptr<uint8_t[]> key_room(given ? nullptr : new uint8_t[count * key_size]);
  uint8_t* const keys = key_room.get();
  const auto key_of = [&](size_t i) { return given ? primary_keys(i) : keys + i * key_size; };
  // Keys the tree compares as plain bytes (an answer's RecordIDs) are
  // checked as the tree compares them.
  const bool bytewise = rules.KeysCompareBytewise();
  bool in_order = true;
  const uint8_t* previous = nullptr;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* key = key_of(i);
    if (given)
      rules.SetKeyRecordID(bulk.images + i * bulk.record_size, key);
    else
      rules.BuildKey(bulk.images + i * bulk.record_size, key);
    if (in_order && previous != nullptr)
      in_order = (bytewise ? std::memcmp(previous, key, key_size) : rules.CompareKeys(previous, key, key_size)) < 0;
    previous = key;
  }
  const std::vector<int32_t>& numbers = bulk.numbers;
  if (in_order) {
    // Checked strictly ascending by the index's comparison: no pair is
    // compared again.
    tree.LoadSortedKeys(
        count, [&](size_t i) -> const uint8_t* { return key_of(i); }, [&](size_t i) { return numbers[i]; }, true);
    return;
  }
  std::vector<uint32_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
  // Most comparisons are settled by the keys' leading bytes.
  std::vector<uint64_t> prefixes(count);
  for (size_t i = 0; i < count; ++i) prefixes[i] = rules.KeyOrderPrefix(key_of(i));
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (prefixes[a] != prefixes[b]) return prefixes[a] < prefixes[b];
    return rules.CompareKeys(key_of(a), key_of(b), key_size) < 0;
  });
  if (index == kPrimaryIndexSlot) bulk.primary_order = order;
  tree.LoadSortedKeys(
      count, [&](size_t i) -> const uint8_t* { return key_of(order[i]); },
      [&](size_t i) { return numbers[order[i]]; });
}

// A bulk append that failed: the counter as far as the records got, the
// cursor's index as it was, and an empty table, since records without
// their keys would leave it inconsistent.
void TCursorEditing::AbandonBulkAppend(const TBulkAppend& bulk, const TCursorIndex& saved_index,
                                       const std::vector<uint8_t>& saved_key) noexcept {
  if (bulk.holds_record_ids) {
    try {
      if (parts_.table_slots.GetLastRecordID() != bulk.last_record_id)
        parts_.table_slots.SetLastRecordID(bulk.last_record_id);
    } catch (...) {
    }
  }
  try {
    parts_.index = saved_index;
    parts_.navigator.MutableCurrentKey() = saved_key;
  } catch (...) {
  }
  parts_.text_index.StopTextKeyBulk();
  parts_.text_index.DropTextKeys();
  try {
    parts_.site.EmptyTableAfterFailedLoad();
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Modify
// ---------------------------------------------------------------------------

void TCursorEditing::ModifyRecord(uint8_t* record, const TCursorModifyFlags& flags) {
  CheckOpen();
  RunEdit(TErrorEventKind::Modify, record, [&](bool& committed) { ModifyLocal(record, flags, committed); });
}

void TCursorEditing::ModifyLocal(uint8_t* record, const TCursorModifyFlags& flags, bool& committed) {
  CheckWritable();
  RunTrigger(TTriggerKind::BeforeUpdate, record);

  TWriteBracket write(parts_);
  // The definitions as the write lock found them.
  edit_indexes_.Begin();
  const uint32_t n = EditedRecordNumber(record);
  const bool optimistic = parts_.session.LockProtocol() == TLockProtocol::Optimistic;
  TRecordLock lock(parts_, n);

  // The record as stored is what the indexes hold keys of; unless the table
  // is held exclusively it must still be the version that was read.
  TBorrowedRoom<uint8_t> stored_room(spare_stored_image);
  std::vector<uint8_t>& stored = *stored_room;
  RequireSlotInFile(parts_, n);
  TPinnedSlot slot(parts_, parts_.reading.FetchRecordSlot(n, kReadNoAhead));
  slot.Read(stored, parts_.fields.GetRecordSize());
  if (GetRecordStatus(stored.data()) == kRecordStatusFree ||
      (!parts_.open_state.Exclusive() && !SameVersion(parts_.buffers.Edit().data(), stored.data())))
    parts_.errors.RaiseCursorError(VORLEK_KEYORRECDELETED);

  uint8_t* image = ModifiedImage(record, stored.data(), n, flags);
  const std::vector<bool>* keys_may_change = TrustedKeysMayChange(parts_, flags);
  const bool every_key_kept = EveryKeyKept(parts_, keys_may_change);
  const int32_t saved_last_id = parts_.table_slots.GetLastRecordID();
  const size_t record_size = parts_.fields.GetRecordSize();
  TEditUndo undo;
  bool blobs_written = false;
  std::vector<TBlobBuffer*> posted;
  try {
    if (!flags.skip_key_checks && !every_key_kept)
      CheckKeys(image, stored.data(), parts_.open_state.KeepRecordIDs(), nullptr, keys_may_change);

    // ----- From here on the table changes -----
    posted = PostRecordBlobs(image);
    blobs_written = !posted.empty();
    if (blobs_written)
      undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo&) {
            editing.DropPostedBlobs(*static_cast<const std::vector<TBlobBuffer*>*>(step.object));
          }).object = &posted;
    slot.WriteAndRelease(image, record_size);
    undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo& log) {
          editing.WriteStoredRecord(step.number, log.Image(step, 0));
        }).number = n;
    undo.KeepImage(0, stored.data(), record_size);
    if (parts_.open_state.KeepRecordIDs()) {
      undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo&) {
            TCursorTableSlots& slots = editing.parts_.table_slots;
            if (slots.GetLastRecordID() != step.values[0]) slots.SetLastRecordID(step.values[0]);
          }).values[0] = saved_last_id;
      parts_.defaults.AssignRecordID(image, 1);
    }
    FaultPoint(TEditStep::SlotWritten);

    // The key check built a unique index's keys of both images already (a
    // unique key holds no RecordID, which may have changed since, and a
    // posted BLOB changed the image after the check).
    const TChangedKeys keys{keys_may_change, every_key_kept, !flags.skip_key_checks && !blobs_written};
    ReplaceChangedKeys(n, stored.data(), image, keys, undo);

    // Words whose keys did not change (a table without a full-text index
    // has none) need no undo, nor images of the record kept for it.
    if (parts_.text_index.ModifyRecordWords(image, stored.data())) {
      undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo& log) {
        editing.parts_.text_index.ModifyRecordWords(log.Image(step, 1), log.Image(step, 0));
      });
      undo.KeepImage(0, image, record_size);
      undo.KeepImage(1, stored.data(), record_size);
    }

    FaultPoint(TEditStep::BeforeFlush);
    parts_.locks.FlushBuffers(false, false, true, true, blobs_written);
  } catch (...) {
    undo.UndoAndWriteBack(*this, [&] { parts_.locks.FlushBuffers(false, false, true, true, blobs_written); });
    throw;
  }
  committed = true;

  if (FreeReplacedChains(stored.data(), image)) FlushAfterCommit();
  parts_.blobs.ReleaseRecordBlobs(record, false);
  std::memcpy(record, image, record_size);
  // The stored version is the one a following edit of the record starts
  // from.
  std::memcpy(parts_.buffers.Edit().data(), image, record_size);
  StandOnEditedRecord(n, image, flags.update_filters);
  // Under the pessimistic protocol the lock belongs to the edit: it stays
  // unless the caller asks to release it.
  if (optimistic || flags.unlock)
    lock.Release();
  else
    lock.Keep();
  write.End();
  RunTrigger(TTriggerKind::AfterUpdate, record);
}

// The record read for editing. Without a read for editing (or after a
// cancel) the buffer's own header names the record and the version the
// caller read: its link is the slot, its hash and RecordID the version.
// A buffer read from another record than the kept edit copy names its
// own: the copy is then left from an earlier edit.
uint32_t TCursorEditing::EditedRecordNumber(const uint8_t* record) {
  auto n = static_cast<uint32_t>(GetRecordLink(parts_.buffers.Edit().data()));
  const auto linked = static_cast<uint32_t>(GetRecordLink(record));
  if (n == 0 || (linked != 0 && linked != n)) {
    n = linked;
    if (n == 0) parts_.errors.RaiseCursorError(VORLEK_NOCURRREC);
    std::memcpy(parts_.buffers.Edit().data(), record, parts_.fields.GetRecordSize());
  }
  return n;
}

// The new image of record n in the new-record buffer: the caller's values
// under the stored record's status, slot, RecordID (unless the table takes
// new ones) and a RecordHash of the new values; refused by a constraint.
uint8_t* TCursorEditing::ModifiedImage(const uint8_t* record, const uint8_t* stored, uint32_t n,
                                       const TCursorModifyFlags& flags) {
  uint8_t* image = parts_.buffers.New().data();
  std::memcpy(image, record, parts_.fields.GetRecordSize());
  SetRecordStatus(image, GetRecordStatus(stored));
  SetRecordLink(image, static_cast<int32_t>(n));
  parts_.defaults.CheckConstraints(image);
  parts_.defaults.KeepStoredRecordID();
  if (!parts_.open_state.KeepRecordIDs()) SetRecordID(image, GetRecordID(stored));
  if (!parts_.open_state.ReloadMode())
    SetRecordHash(image,
                  flags.values_digest != nullptr ? *flags.values_digest : HashOfModifiedImage(parts_, image, stored));
  return image;
}

// Every index whose key of record n differs between its stored image and
// image gets the new key in place of the old, each replace noted in undo.
void TCursorEditing::ReplaceChangedKeys(uint32_t n, const uint8_t* stored, const uint8_t* image,
                                        const TChangedKeys& keys, TEditUndo& undo) {
  // An index whose key fields the edit left as they were keeps its key.
  auto key_changed = [&](uint8_t index) {
    return !keys.every_kept && !KeyKept(parts_, keys.may_change, index, image, stored);
  };
  edit_indexes_.ForEachWhere(key_changed, [&](uint8_t index, TIndexTree& tree) {
    const TCursorKeyRules& rules = edit_indexes_.Rules(index);
    const TCursorIndex& described = edit_indexes_.Index(index);
    const uint32_t key_size = described.key_size;
    uint8_t* old_key = edit_indexes_.KeyRoom(index, 0);
    uint8_t* new_key = edit_indexes_.KeyRoom(index, 1);
    if (!keys.checked || !described.unique) {
      rules.BuildKey(stored, old_key);
      rules.BuildKey(image, new_key);
    }
    if (std::memcmp(old_key, new_key, key_size) == 0) return;
    if (!ReplaceKeyOfRecord(tree, old_key, new_key, n)) RaiseKeyNotOfRecord(parts_, tree);
    TEditUndo::TStep& step = undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo& log) {
      editing.edit_indexes_.Tree(step.index)
          .ReplaceKey(log.Image(step, 1), log.Image(step, 0), static_cast<int32_t>(step.number));
    });
    step.index = index;
    step.number = n;
    undo.KeepImage(0, old_key, key_size);
    undo.KeepImage(1, new_key, key_size);
    FaultPoint(TEditStep::KeyReplaced);
  });
}

std::vector<bool> TCursorEditing::KeysFieldsMayChange(std::span<const uint16_t> fields) {
  if (!parts_.open_state.IsOpen() || parts_.open_state.Table() == nullptr) return {};
  const uint8_t count = parts_.Table().GetIndexCount();
  std::vector<bool> may_change(size_t{count} + 1, true);
  // A computed field may follow any other field; under a result field map a
  // write and a key may see a field number through different descriptors.
  if (parts_.fields.HasComputedFields() || parts_.fields.HasResultFieldMap()) return may_change;
  const size_t record_size = parts_.fields.GetRecordSize();
  std::vector<TSlotBytes> changed;
  for (const uint16_t field : fields) {
    // The RecordID and the RecordHash are the edit's own to set.
    if (field == 0 || TCursorFieldSet::IsSystemField(field)) return may_change;
    changed.push_back(FieldSlotBytes(parts_, field, record_size));
  }
  for (uint8_t index = 0; index <= count; ++index) {
    const TIndexDesc& desc = parts_.Table().GetIndexDefinition(index);
    if (desc.text_index != 0 || desc.key_field_count > kMaxIndexKeyFields) continue;
    bool overlaps = false;
    for (uint32_t i = 0; i < desc.key_field_count && !overlaps; ++i) {
      // The hash changes with any value.
      if (desc.key_field_numbers[i] == kRecordHashFieldNumber) {
        overlaps = true;
        break;
      }
      const TSlotBytes key = FieldSlotBytes(parts_, desc.key_field_numbers[i], record_size);
      // A slot past the record is never taken for the same (SameKeyFields).
      overlaps = key.begin >= key.end ||
                 std::any_of(changed.begin(), changed.end(),
                             [&](const TSlotBytes& slot) { return key.begin < slot.end && slot.begin < key.end; });
    }
    may_change[index] = overlaps;
  }
  return may_change;
}

// ---------------------------------------------------------------------------
// Cancel
// ---------------------------------------------------------------------------

uint32_t TCursorEditing::RecordOfEdit() const {
  const auto edited = static_cast<uint32_t>(GetRecordLink(parts_.buffers.Edit().data()));
  return edited != 0 ? edited : parts_.navigator.RecordPosition().record_number;
}

void TCursorEditing::CancelRecord() {
  CheckOpen();
  const uint32_t n = RecordOfEdit();
  if (parts_.session.LockProtocol() == TLockProtocol::Pessimistic && n != 0 && parts_.Table().IsRecordLocked(n))
    parts_.locks.UnlockRecord(n, true);
  parts_.buffers.ClearEdit();
}

// ---------------------------------------------------------------------------
// Delete
// ---------------------------------------------------------------------------

void TCursorEditing::DeleteRecord(const uint8_t* record, bool update_filters) {
  CheckOpen();
  // The trigger and the error hook see the caller's copy; a caller without
  // one deletes the current record as it stands.
  void* hook_record = const_cast<uint8_t*>(record);
  RunEdit(TErrorEventKind::Delete, hook_record,
          [&](bool& committed) { DeleteLocal(record, update_filters, committed); });
}

void TCursorEditing::DeleteLocal(const uint8_t* record, bool update_filters, bool& committed) {
  CheckWritable();
  parts_.reading.RaiseStatus(parts_.reading.PositionStatus(), {});
  std::copy(parts_.buffers.Current().begin(), parts_.buffers.Current().end(), parts_.buffers.Edit().begin());
  const auto n = parts_.navigator.RecordPosition().record_number;
  RunTrigger(TTriggerKind::BeforeDelete,
             const_cast<uint8_t*>(record != nullptr ? record : parts_.buffers.Edit().data()));

  TWriteBracket write(parts_);
  // The definitions as the write lock found them.
  edit_indexes_.Begin();
  TRecordLock lock(parts_, n);
  TBorrowedRoom<uint8_t> stored_room(spare_stored_image);
  std::vector<uint8_t>& stored = *stored_room;
  ReadStoredRecord(n, stored);
  // A slot already free cannot be freed again (that would loop the free
  // list); a record changed since the caller read it is not the one meant.
  if (GetRecordStatus(stored.data()) == kRecordStatusFree ||
      (!parts_.open_state.Exclusive() && record != nullptr && !SameVersion(record, stored.data())))
    parts_.errors.RaiseCursorError(VORLEK_KEYORRECDELETED);

  TDataTable& table = parts_.Table();
  const int32_t saved_count = table.GetRecordCount();
  // The head as stored (0 for an empty list), not the slot the next append
  // would take.
  const int32_t saved_head = table.DataFile().Header().FreeListHead();
  TEditUndo undo;
  try {
    edit_indexes_.ForEachWhere([](uint8_t) { return true; }, [&](uint8_t index, TIndexTree& tree) {
      uint8_t* key = edit_indexes_.KeyRoom(index, 0);
      edit_indexes_.Rules(index).BuildKey(stored.data(), key);
      // The check that the key is the record's, and the delete, in one
      // descent.
      if (!tree.DeleteKeyOfRecord(key, static_cast<int32_t>(n))) RaiseKeyNotOfRecord(parts_, tree);
      TEditUndo::TStep& step =
          undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo& log) {
            editing.edit_indexes_.Tree(step.index).InsertKey(log.Image(step, 0), static_cast<int32_t>(step.number));
          });
      step.index = index;
      step.number = n;
      undo.KeepImage(0, key, edit_indexes_.Index(index).key_size);
      FaultPoint(TEditStep::KeyDeleted);
    });

    table.DecRecordCount();
    undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo&) {
          editing.parts_.Table().SetRecordCount(step.values[0]);
        }).values[0] = saved_count;
    parts_.text_index.DeleteRecordWords(stored.data());
    undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo& log) {
      editing.parts_.text_index.AddRecordWords(log.Image(step, 0));
    });
    undo.KeepImage(0, stored.data(), parts_.fields.GetRecordSize());

    TRecord* slot = parts_.reading.FetchRecordSlot(n, kReadNoAhead);
    TEditUndo::TStep& freed = undo.Add([](TCursorEditing& editing, const TEditUndo::TStep& step, const TEditUndo& log) {
      editing.WriteStoredRecord(step.number, log.Image(step, 0));
      editing.parts_.Table().DataFile().SetFreeRecord(step.values[0]);
    });
    freed.number = n;
    freed.values[0] = saved_head;
    undo.KeepImage(0, stored.data(), parts_.fields.GetRecordSize());
    try {
      if (parts_.open_state.ReloadMode() || parts_.open_state.KeepDeletedSlots())
        table.DataFile().MarkRecordSlotFree(*slot);
      else
        table.DataFile().FreeRecordSlot(*slot);
    } catch (...) {
      parts_.table_slots.ReleaseRecordBuffer(slot);
      throw;
    }
    parts_.table_slots.ReleaseRecordBuffer(slot);
    FaultPoint(TEditStep::SlotFreed);

    FaultPoint(TEditStep::BeforeFlush);
    parts_.locks.FlushBuffers(false, false, true, true, false);
  } catch (...) {
    undo.UndoAndWriteBack(*this, [&] { parts_.locks.FlushBuffers(false, false, true, true, false); });
    throw;
  }
  committed = true;

  if (FreeReplacedChains(stored.data(), nullptr)) FlushAfterCommit();
  if (record != nullptr) {
    // The caller's copy may name open BLOBs of the record: one close each.
    std::vector<uint8_t> copy(record, record + parts_.fields.GetRecordSize());
    parts_.blobs.ReleaseRecordBlobs(copy.data(), false);
  }
  parts_.buffers.ClearEdit();
  StandOnEditedRecord(n, nullptr, update_filters);
  lock.Release();
  write.End();
  RunTrigger(TTriggerKind::AfterDelete, const_cast<uint8_t*>(record != nullptr ? record : stored.data()));
}

}  // namespace vorlek
