#pragma once
// The record editing of a cursor: append, modify, cancel and delete, each
// whole or not at all (cursor_editing.cpp states the invariant: everything
// that can refuse the record is checked first, then the table changes with
// an undo log that is played backwards when a later step fails).
//
// The cursor holds one (TDataCursor::editing_) and forwards its four writes
// here (cursor_editing_calls.h). An edit coordinates nearly every part of
// its cursor: the record buffers (the edit copy, the new image), the open
// state, the current index, its key rules and the position, the defaults
// and counters, the filters, the locks, the BLOBs and the full-text words.
// It is handed each of them at construction (TCursorEditParts), and the few
// steps that belong to the cursor itself through the narrow
// TCursorEditSite; it never sees the whole cursor. What only editing uses
// lives here: the keys an append collected, the indexes as edits see them
// and the fault hook of the tests.
//
// The editing is chosen when the cursor is made (local_or_remote.h): this
// class is a local cursor's, which writes the table's files; a remote
// cursor's is a TCursorRemoteEditing (cursor_remote_editing.h), whose writes
// (the virtual ones below) go to the server's twin, which runs them whole.
//
// Implemented in cursor_editing.cpp; the rewrite of a sole record in
// sole_record_rewrite.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "engine/core/blob_buffer.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/append_keys.h"
#include "engine/cursor/cursor_edit_flags.h"
#include "engine/cursor/edit_indexes.h"

namespace vorlek {

class TCursorBlobs;
class TCursorDefaults;
class TCursorEditSite;
class TCursorErrors;
class TCursorFieldSet;
class TCursorFilters;
class TCursorKeyRules;
class TCursorLocks;
class TCursorNavigator;
class TCursorOpenState;
class TCursorReading;
class TCursorRecordBuffers;
class TCursorServices;
class TCursorTableSlots;
class TCursorTextIndex;
class TDataSession;
class TDataTable;
class TEditUndo;
class TIndexTree;
class TRecord;
class TPreparedInsert;
class TTriggerCursor;
struct TCursorIndex;
struct TIndexPosition;

// The parts of a cursor its edits work on. The cursor hands them over once,
// at construction; all of them outlive the editing.
struct TCursorEditParts {
  // The cursor's own steps (cursor_edit_site.h) and its errors.
  TCursorEditSite& site;
  const TCursorErrors& errors;
  // The cursor as the triggers and error events see it, and as the table's
  // files ask it for read-ahead and change checks.
  TTriggerCursor& trigger_cursor;
  TCursorServices& services;
  TDataSession& session;
  TCursorOpenState& open_state;
  TCursorTableSlots& table_slots;
  TCursorRecordBuffers& buffers;
  TCursorReading& reading;
  TCursorIndex& index;
  TCursorFilters& filters;
  TCursorFieldSet& fields;
  TCursorDefaults& defaults;
  TCursorKeyRules& key_rules;
  TCursorNavigator& navigator;
  TCursorBlobs& blobs;
  TCursorLocks& locks;
  TCursorTextIndex& text_index;

  // The open table (the local edits run on an open cursor).
  TDataTable& Table() const;
};

class TCursorEditing {
 public:
  // parts: the parts of the cursor whose records the edits write.
  explicit TCursorEditing(const TCursorEditParts& parts);
  TCursorEditing(const TCursorEditing&) = delete;
  TCursorEditing& operator=(const TCursorEditing&) = delete;
  virtual ~TCursorEditing() = default;

  // =========================================================================
  // The cursor's writes (its public calls)
  // =========================================================================
  // Each runs its triggers and keeps the invariant above. A failure goes to
  // the engine's error-event hook, whose answer fails the operation, aborts
  // it silently (EEngineAbort) or runs it again. cursor_edit_flags.h says
  // what each flag asks.

  // The record becomes a new record of the table; the buffer gets the stored
  // image back (its physical number in the link, RecordID, AutoInc values,
  // RecordHash) and the cursor stands on it.
  virtual void AppendRecord(uint8_t* record, const TCursorAppendFlags& flags);
  // Appends count records (images back to back, the record size apart) as
  // AppendRecord would one after another: the same slots, RecordIDs,
  // AutoInc values and RecordHashes, the images updated. On a table only
  // this cursor writes (exclusive, local, no BLOB field, no trigger or
  // error-event hook) the records are written first and then each index
  // takes all their keys sorted, so that every insert lands beside the one
  // before it instead of at a random leaf; a failure then leaves the table
  // empty. Otherwise the records go through AppendRecord. The cursor ends
  // before the first record; without to_begin its position is left to the
  // caller, who positions it afterwards. primary_keys, when given, has the
  // key of each image (by its place) in the primary index as BuildKey made
  // it before the image had its RecordID, for an index that KeyEndsInRecordID
  // (the keys an answer's rows were sorted by); the keys are finished in
  // place and loaded as they are instead of being built again.
  virtual void AppendRecords(uint8_t* images, size_t count, bool to_begin,
                             const std::function<uint8_t*(size_t)>& primary_keys = {});
  // EmptyTable and AppendRecords of image in one write over the slot of a
  // table's sole record, when that leaves the table as they would
  // (sole_record_rewrite.cpp says when); false, table untouched, otherwise.
  virtual bool RewriteSoleRecord(uint8_t* image);
  // The record read for editing (GetCurrentRecord with lock) takes the
  // buffer's values; 8708 when another user changed or deleted it since.
  // The buffer gets the stored image back.
  virtual void ModifyRecord(uint8_t* record, const TCursorModifyFlags& flags);
  // By index number (0 the primary index, up to the table's index count):
  // whether a modify that changes only the given fields (table field
  // numbers) may change the index's key, for TCursorModifyFlags::
  // keys_may_change. An index may change when one of its key fields' slots
  // shares a byte with a given field's slot; a full-text index always may,
  // and so does every index when a system field is given, or on a table with
  // computed fields or under a result field map. Empty for a closed cursor
  // and a remote one.
  virtual std::vector<bool> KeysFieldsMayChange(std::span<const uint16_t> fields);
  // Ends an edit without storing it: the record lock of the read for
  // editing goes (pessimistic protocol), the edit copy is cleared.
  virtual void CancelRecord();
  // Deletes the current record; 8708 when it is no longer the version in
  // the caller's copy (which may be nullptr: no check).
  virtual void DeleteRecord(const uint8_t* record, bool update_filters);

  // The steps after which an edit has changed the table; a test makes one of
  // them fail through the fault hook to see the edit undone.
  enum class TEditStep : uint8_t { SlotTaken, KeyInserted, KeyReplaced, KeyDeleted, SlotWritten, SlotFreed, BeforeFlush };
  using TEditFaultHook = std::function<void(TEditStep step)>;
  void SetEditFaultHook(TEditFaultHook hook) { edit_fault_hook_ = std::move(hook); }

  // The keys an append transaction collected (append_keys.h); the cursor's
  // close loads or drops them.
  TAppendKeys& AppendKeys() { return append_keys_; }

 protected:
  // What refuses an edit before anything else: a closed cursor
  // (VORLEK_OSEBADF), a read-only one (VORLEK_OSEACCES).
  void CheckOpen() const;
  void CheckWritable() const;
  // AppendRecords one record at a time, through AppendRecord (count > 0).
  void AppendEach(uint8_t* images, size_t count, bool to_begin);
  // The record an edit was read for (the edit copy's link), else the
  // current one; 0 when there is neither.
  uint32_t RecordOfEdit() const;

  TCursorEditParts parts_;

 private:
  // ----- Steps of an edit (cursor_editing.cpp) -----
  template <class Attempt>
  void RunEdit(TErrorEventKind kind, void* record, Attempt&& attempt);
  void AppendLocal(uint8_t* record, const TCursorAppendFlags& flags, bool& committed);
  TRecord* AllocateRecordSlot();
  uint8_t* NewRecordImage(const uint8_t* record, const TCursorAppendFlags& flags);
  void TakeSlotOfAppend(uint8_t* image, uint32_t n, const TCursorAppendFlags& flags, TEditUndo& undo);
  TIndexPosition InsertAppendedKeys(const uint8_t* image, uint32_t n, std::vector<TPreparedInsert>& prepared,
                                    TEditUndo& undo);
  // ----- Steps of AppendRecords (cursor_editing.cpp) -----
  struct TBulkAppend;
  bool AppendsInBulk() const;
  void StoreBulkRecords(TBulkAppend& bulk);
  void WriteIntoNewSlot(uint8_t* image, uint32_t n);
  void LoadBulkKeys(TBulkAppend& bulk, uint8_t index, TIndexTree& tree,
                    const std::function<uint8_t*(size_t)>& primary_keys);
  void AbandonBulkAppend(const TBulkAppend& bulk, const TCursorIndex& saved_index,
                         const std::vector<uint8_t>& saved_key) noexcept;
  void ModifyLocal(uint8_t* record, const TCursorModifyFlags& flags, bool& committed);
  // ----- Steps of a modify (cursor_editing.cpp) -----
  // Which indexes a modify compares keys of: may_change as
  // TCursorModifyFlags::keys_may_change has it (nullptr: all), every_kept
  // when it marks none, checked when the key check built the unique
  // indexes' keys of both images already.
  struct TChangedKeys {
    const std::vector<bool>* may_change = nullptr;
    bool every_kept = false;
    bool checked = false;
  };
  uint32_t EditedRecordNumber(const uint8_t* record);
  uint8_t* ModifiedImage(const uint8_t* record, const uint8_t* stored, uint32_t n, const TCursorModifyFlags& flags);
  void ReplaceChangedKeys(uint32_t n, const uint8_t* stored, const uint8_t* image, const TChangedKeys& keys,
                          TEditUndo& undo);
  void DeleteLocal(const uint8_t* record, bool update_filters, bool& committed);
  void RunTrigger(TTriggerKind kind, void* record);
  bool IsStatementAnswer() const;
  void FaultPoint(TEditStep step);
  void FlushAfterCommit() noexcept;
  // Deletes record n, just appended, after its after-insert trigger failed;
  // runs no trigger and raises nothing.
  void TakeBackAppended(uint32_t n, bool update_filters) noexcept;
  void ReadStoredRecord(uint32_t n, std::vector<uint8_t>& image);
  void WriteStoredRecord(uint32_t n, const uint8_t* image);
  void CheckKeys(const uint8_t* image, const uint8_t* old_image, bool all_indexes,
                 std::vector<TPreparedInsert>* prepared = nullptr,
                 const std::vector<bool>* keys_may_change = nullptr);
  void StandOnEditedRecord(uint32_t n, const uint8_t* image, bool update_filters,
                           const TIndexPosition* placed = nullptr);
  bool StandsOnWrittenSlot(uint32_t n);
  bool StandOnWrittenSlot(uint32_t n);
  // ----- BLOB values of an edit (cursor_editing.cpp) -----
  std::vector<TBlobBuffer*> PostRecordBlobs(uint8_t* image);
  void DropPostedBlobs(const std::vector<TBlobBuffer*>& blobs) noexcept;
  bool FreeReplacedChains(const uint8_t* old_image, const uint8_t* new_image) noexcept;

  TAppendKeys append_keys_;
  TEditIndexes edit_indexes_;
  TEditFaultHook edit_fault_hook_;
};

}  // namespace vorlek
