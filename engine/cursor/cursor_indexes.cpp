// Index definition operations of the cursor: adding, deleting and rebuilding
// the indexes of an open table held exclusively.
//
// Adding an index is the one operation here that can fail half-way (a
// duplicate key of a unique index shows up only while the tree is filled),
// so it works against a saved copy of the index file: the copy is taken
// before the descriptor goes in and copied back when anything fails, which
// also brings back the descriptors as they were.
#include "engine/cursor/cursor_indexes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_table_operations.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/table_definition.h"

namespace vorlek {

namespace {

// Thrown inside an add that met records the new index cannot take.
struct TDuplicatesFound {};

// The tree of index slot, its keys compared by the cursor's rules for its
// current index (which the caller has switched to that slot). The callers
// hold the table exclusively: no change check on the way.
TIndexTree TreeOfSlot(TDataCursor& cursor, uint8_t slot) {
  return TIndexTree(cursor.Table(), slot, [&cursor](const uint8_t* a, const uint8_t* b, uint32_t length) {
    return cursor.CompareKeys(a, b, length);
  });
}

}  // namespace

TDataTable& TCursorIndexes::Table() const { return cursor_.Table(); }

// ---------------------------------------------------------------------------
// Adding
// ---------------------------------------------------------------------------

TIndexDesc TCursorIndexes::CheckedIndexDesc(const TIndexDesc& desc, bool primary) const {
  std::vector<TFieldDesc> fields;
  const uint16_t field_count = Table().GetFieldCount();
  fields.reserve(field_count);
  for (uint16_t position = 1; position <= field_count; ++position) {
    const TFieldDesc* field = Table().GetFieldDescriptor(position);
    if (field != nullptr) fields.push_back(*field);
  }
  TIndexDesc primary_desc = primary ? desc : Table().GetIndexDefinition(kPrimaryIndexSlot);
  std::vector<TIndexDesc> secondaries;
  const uint8_t count = Table().GetIndexCount();
  for (uint8_t slot = 1; slot <= count; ++slot) secondaries.push_back(Table().GetIndexDefinition(slot));
  if (!primary) secondaries.push_back(desc);
  TIndexDesc text_desc = Table().GetIndexDefinition(kTextIndexNumber);
  const std::string table = cursor_.GetTableName();
  const std::string database = cursor_.GetDatabaseName();
  ValidateIndexDefs(Table().GetIndexPageSize(), primary_desc, secondaries, text_desc, fields,
                    TDefinitionContext{table, database});
  return primary ? primary_desc : secondaries.back();
}

void TCursorIndexes::AddIndex(const TIndexDesc& desc, bool primary, bool ignore_duplicates) {
  // Checked before the index file is saved: nothing to restore for a
  // definition the table refuses outright.
  if (primary && !Table().HasNoPrimaryKeyFields()) cursor_.RaiseCursorError(VORLEK_PRIMARYKEYREDEFINE);
  const TIndexDesc checked = CheckedIndexDesc(desc, primary);
  const uint8_t previous = cursor_.CurrentIndexNumber();
  const std::string path = cursor_.Directory().Path();
  std::vector<uint32_t> duplicates;

  cursor_.BeginWrite();
  try {
    cursor_.BackupIndexFile(path);
    // From here on the saved copy is what a failure goes back to.
    try {
      uint8_t slot = kPrimaryIndexSlot;
      if (primary) {
        // The RecordID tree gives way to the new primary's.
        if (Table().GetIndexRootPage(kPrimaryIndexSlot) != 0) TIndexTree(Table(), kPrimaryIndexSlot, {}).FreeTree();
        Table().SetPrimaryIndex(checked);
      } else {
        slot = Table().AddIndex(checked);
      }
      if (Table().GetPhysicalRecordCount() > 0) FillIndex(slot, false, ignore_duplicates ? &duplicates : nullptr);
      if (!duplicates.empty()) throw TDuplicatesFound{};
      cursor_.FlushBuffers(false, false, false, true, false);
    } catch (...) {
      // The saved file brings back the pages and the descriptors as they were.
      try {
        cursor_.CopyTableFiles(path, false, true);
      } catch (...) {
      }
      cursor_.SetIndexNumber(kNaturalOrder);
      try {
        SettleAfterIndexChange(previous);
      } catch (...) {
      }
      throw;
    }
    cursor_.CopyTableFiles(path, true, true);
  } catch (const TDuplicatesFound&) {
    // The index file is as it was: the records the new index cannot take go
    // (each through the ordinary delete, which keeps the other indexes), then
    // the index is added to what is left.
    cursor_.EndWrite();
    HandleDuplicateKey(duplicates, checked);
    cursor_.SetIndexNumber(previous == kNoIndexSelected || previous == kNaturalOrder ||
                                   previous <= Table().GetIndexCount() || previous == kTextIndexNumber
                               ? previous
                               : kNaturalOrder);
    AddIndex(desc, primary, false);
    return;
  } catch (...) {
    cursor_.EndWrite();
    throw;
  }
  cursor_.EndWrite();
  SettleAfterIndexChange(previous);
}

void TCursorIndexes::HandleDuplicateKey(const std::vector<uint32_t>& record_numbers, const TIndexDesc& desc) {
  const std::string name = desc.name.empty() ? std::string(kPrimaryIndexDisplayName) : desc.name;
  bool stop_asking = false;
  for (const uint32_t n : record_numbers) {
    if (stop_asking) break;
    bool go_on = true;
    cursor_.DoDataLoss(TDataLossCause::KeyViolation,
                       "Duplicate key in the index " + name + ", record " + std::to_string(n) + " deleted", go_on,
                       stop_asking);
    if (!go_on) cursor_.RaiseCursorError(VORLEK_KEYVIOL, {.index = name});
  }
  cursor_.SetIndexNumber(kNaturalOrder);
  for (const uint32_t n : record_numbers) {
    cursor_.SetToPhysicalRecord(n);
    cursor_.DeleteRecord(cursor_.CurrentRecord().data(), false);
  }
}

void TCursorIndexes::FillIndex(uint8_t slot, bool count_records, std::vector<uint32_t>* duplicates) {
  const uint32_t physical = Table().GetPhysicalRecordCount();
  cursor_.SetIndexNumber(slot);
  TIndexTree tree = TreeOfSlot(cursor_, slot);
  std::vector<uint8_t> key(cursor_.CurrentIndex().key_size, 0);
  std::vector<uint8_t> image(cursor_.GetRecordSize(), 0);
  const uint16_t step = cursor_.GetProgressStep();
  uint32_t reported = 0;
  for (uint32_t n = 1; n <= physical; ++n) {
    cursor_.ReadSlotsAhead(n, physical);
    TRecord* record = cursor_.GetRecordBuffer(n, kReadNoAhead);
    if (record == nullptr) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
    const bool live = TDataCursor::GetRecordStatus(record->Data()) != kRecordStatusFree;
    if (live) std::copy_n(record->Data(), std::min<size_t>(record->Size(), image.size()), image.begin());
    cursor_.ReleaseRecordBuffer(record);
    if (live) {
      if (count_records) Table().IncRecordCount();
      cursor_.BuildKey(image.data(), key.data());
      if (duplicates != nullptr && tree.KeyExists(key.data())) {
        duplicates->push_back(n);
        continue;
      }
      // A key already present is a duplicate of a unique index: 9729.
      tree.InsertKey(key.data(), static_cast<int32_t>(n));
    }
    const auto percent = static_cast<uint32_t>(static_cast<uint64_t>(n) * 100 / physical);
    if (step > 0 && percent < 100 && percent >= reported + step) {
      reported = percent;
      cursor_.DoProgress(static_cast<uint16_t>(percent));
    }
  }
  cursor_.DoProgress(100);
}

// ---------------------------------------------------------------------------
// Deleting
// ---------------------------------------------------------------------------

uint8_t TCursorIndexes::SlotNamed(std::string_view name) const {
  // A secondary index by its name; the user-defined primary index (which
  // has none) by the primary's display name.
  const int32_t found = Table().FindIndex(name);
  if (found >= 1 && found <= static_cast<int32_t>(kMaxSecondaryIndexes)) return static_cast<uint8_t>(found);
  if (!SameIndexName(name, kPrimaryIndexDisplayName) || Table().HasNoPrimaryKeyFields())
    cursor_.RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = name});
  return kPrimaryIndexSlot;
}

void TCursorIndexes::DeleteIndexAt(uint8_t slot) {
  uint8_t previous = cursor_.CurrentIndexNumber();
  if (previous == slot)
    previous = kNaturalOrder;
  else if (previous != kNaturalOrder && previous > slot && previous <= kMaxSecondaryIndexes)
    --previous;  // the slots above the removed one moved down
  cursor_.ClearRangeKeys();
  cursor_.BeginWrite();
  try {
    RemoveIndexNumber(slot, true, true);
    cursor_.FlushBuffers(false, false, true, true, false);
  } catch (...) {
    cursor_.EndWrite();
    throw;
  }
  cursor_.EndWrite();
  SettleAfterIndexChange(previous);
}

void TCursorIndexes::DeleteEveryIndex() {
  const uint8_t previous = cursor_.CurrentIndexNumber();
  cursor_.ClearRangeKeys();
  cursor_.BeginWrite();
  try {
    // From the last slot down: nothing has to move.
    while (Table().GetIndexCount() > 0) RemoveIndexNumber(Table().GetIndexCount(), true, true);
    cursor_.FlushBuffers(false, false, true, true, false);
  } catch (...) {
    cursor_.EndWrite();
    throw;
  }
  cursor_.EndWrite();
  const bool kept = previous == kPrimaryIndexSlot || previous == kTextIndexNumber;
  SettleAfterIndexChange(kept ? previous : kNaturalOrder);
}

void TCursorIndexes::RemoveIndexNumber(uint8_t n, bool free_pages, bool rebuild_default) {
  const bool user_primary = n == kPrimaryIndexSlot && !Table().HasNoPrimaryKeyFields();
  // Pages are freed, and a primary rebuilt, only where the table's files are.
  const bool local = TableOperations().HoldsTableFiles();
  if (local && free_pages && (n != kPrimaryIndexSlot || user_primary) && Table().GetIndexRootPage(n) != 0)
    TIndexTree(Table(), n, {}).FreeTree();
  // The cursor keeps no copy of a definition that is about to go.
  if (cursor_.CurrentIndexNumber() == n ||
      (cursor_.CurrentIndexNumber() != kNaturalOrder && cursor_.CurrentIndexNumber() <= kMaxSecondaryIndexes))
    cursor_.SetIndexNumber(kNaturalOrder);
  Table().DeleteIndex(n, true);
  if (local && user_primary && rebuild_default) RebuildPrimaryKeys();
}

// ---------------------------------------------------------------------------
// Default indexes
// ---------------------------------------------------------------------------

void TCursorIndexes::ResetDefaultIndexes() {
  CheckOpenCursor();
  Table().SetIndexDefinition(kPrimaryIndexSlot, DefaultPrimaryIndexDesc());
  Table().SetIndexDefinition(kTextIndexNumber, DefaultTextIndexDesc());
  RebuildPrimaryKeys();
  Table().IndexFile().WriteIndexDescriptors(true);
  cursor_.FlushBuffers(false, false, true, true, false);
}

void TCursorIndexes::RebuildPrimaryKeys() {
  CheckOpenCursor();
  const uint8_t previous = cursor_.CurrentIndexNumber();
  // An old tree would make every key a duplicate.
  if (Table().GetIndexRootPage(kPrimaryIndexSlot) != 0) TIndexTree(Table(), kPrimaryIndexSlot, {}).FreeTree();
  Table().SetRecordCount(0);
  FillIndex(kPrimaryIndexSlot, true);
  cursor_.SetIndexNumber(previous);
}

void TCursorIndexes::SettleAfterIndexChange(uint8_t previous) {
  cursor_.ClearRangeKeys();
  const bool exists = previous == kNaturalOrder || previous == kTextIndexNumber ||
                      (previous != kNoIndexSelected && previous <= Table().GetIndexCount());
  cursor_.SetIndexNumber(exists ? previous : kNaturalOrder);
  RebuildActiveFilterBitmaps();
  cursor_.RefreshDerivedState();
  cursor_.SetToBegin();
}

// ---------------------------------------------------------------------------
// The cursor's forwards
// ---------------------------------------------------------------------------

void TCursorOperationCalls::RemoveIndexNumber(uint8_t n, bool free_pages, bool rebuild_default) {
  TCursorIndexes(OperationCursor()).RemoveIndexNumber(n, free_pages, rebuild_default);
}

void TCursorOperationCalls::ResetDefaultIndexes() { TCursorIndexes(OperationCursor()).ResetDefaultIndexes(); }

void TCursorOperationCalls::RebuildPrimaryKeys() { TCursorIndexes(OperationCursor()).RebuildPrimaryKeys(); }

}  // namespace vorlek
