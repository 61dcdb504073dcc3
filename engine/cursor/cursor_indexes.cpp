// Index definition operations of the cursor: adding, deleting and rebuilding
// the indexes of an open table held exclusively.
//
// Adding an index is the one operation here that can fail half-way (a
// duplicate key of a unique index shows up only while the tree is filled),
// so it works against a saved copy of the index file: the copy is taken
// before the descriptor goes in and copied back when anything fails, which
// also brings back the descriptors as they were.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// ---------------------------------------------------------------------------
// Adding
// ---------------------------------------------------------------------------

void TDataCursor::AddPrimaryIndex(const TIndexDesc& desc, bool ignore_duplicates) {
  CheckOpenCursor();
  CommitImplicit();
  CheckExclusive();
  CheckWritable();
  if (IsRemoteSession()) return remote_.AddPrimaryIndex(desc, ignore_duplicates, StoredFields());
  AddIndexLocal(desc, true, ignore_duplicates);
}

void TDataCursor::AddSecondaryIndex(const TIndexDesc& desc, bool ignore_duplicates) {
  CheckOpenCursor();
  CommitImplicit();
  CheckExclusive();
  CheckWritable();
  if (IsRemoteSession()) return remote_.AddSecondaryIndex(desc, ignore_duplicates, StoredFields());
  AddIndexLocal(desc, false, ignore_duplicates);
}

TIndexDesc TDataCursor::CheckedIndexDesc(const TIndexDesc& desc, bool primary) const {
  std::vector<TFieldDesc> fields;
  const uint16_t field_count = table_->GetFieldCount();
  fields.reserve(field_count);
  for (uint16_t position = 1; position <= field_count; ++position) {
    const TFieldDesc* field = table_->GetFieldDescriptor(position);
    if (field != nullptr) fields.push_back(*field);
  }
  TIndexDesc primary_desc = primary ? desc : table_->GetIndexDefinition(kPrimaryIndexSlot);
  std::vector<TIndexDesc> secondaries;
  const uint8_t count = table_->GetIndexCount();
  for (uint8_t slot = 1; slot <= count; ++slot) secondaries.push_back(table_->GetIndexDefinition(slot));
  if (!primary) secondaries.push_back(desc);
  TIndexDesc text_desc = table_->GetIndexDefinition(kTextIndexNumber);
  const std::string table = GetTableName();
  const std::string database = GetDatabaseName();
  ValidateIndexDefs(table_->GetIndexPageSize(), primary_desc, secondaries, text_desc, fields,
                    TDefinitionContext{table, database});
  return primary ? primary_desc : secondaries.back();
}

void TDataCursor::AddIndexLocal(const TIndexDesc& desc, bool primary, bool ignore_duplicates) {
  // Checked before the index file is saved: nothing to restore for a
  // definition the table refuses outright.
  if (primary && !table_->HasNoPrimaryKeyFields()) RaiseCursorError(VORLEK_PRIMARYKEYREDEFINE);
  const TIndexDesc checked = CheckedIndexDesc(desc, primary);
  const uint8_t previous = index_.number;
  const std::string path = Directory().Path();
  std::vector<uint32_t> duplicates;

  BeginWrite();
  try {
    BackupIndexFile(path);
    // From here on the saved copy is what a failure goes back to.
    try {
      uint8_t slot = kPrimaryIndexSlot;
      if (primary) {
        // The RecordID tree gives way to the new primary's.
        if (table_->GetIndexRootPage(kPrimaryIndexSlot) != 0) TIndexTree(*table_, kPrimaryIndexSlot, {}).FreeTree();
        table_->SetPrimaryIndex(checked);
      } else {
        slot = table_->AddIndex(checked);
      }
      if (table_->GetPhysicalRecordCount() > 0) FillIndex(slot, false, ignore_duplicates ? &duplicates : nullptr);
      if (!duplicates.empty()) throw TDuplicatesFound{};
      FlushBuffers(false, false, false, true, false);
    } catch (...) {
      // The saved file brings back the pages and the descriptors as they were.
      try {
        CopyTableFiles(path, false, true);
      } catch (...) {
      }
      SetIndexNumber(kNaturalOrder);
      try {
        SettleAfterIndexChange(previous);
      } catch (...) {
      }
      throw;
    }
    CopyTableFiles(path, true, true);
  } catch (const TDuplicatesFound&) {
    // The index file is as it was: the records the new index cannot take go
    // (each through the ordinary delete, which keeps the other indexes), then
    // the index is added to what is left.
    EndWrite();
    HandleDuplicateKey(duplicates, checked);
    SetIndexNumber(previous == kNoIndexSelected || previous == kNaturalOrder || previous <= table_->GetIndexCount() ||
                           previous == kTextIndexNumber
                       ? previous
                       : kNaturalOrder);
    AddIndexLocal(desc, primary, false);
    return;
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
  SettleAfterIndexChange(previous);
}

void TDataCursor::HandleDuplicateKey(const std::vector<uint32_t>& record_numbers, const TIndexDesc& desc) {
  const std::string name = desc.name.empty() ? std::string(kPrimaryIndexDisplayName) : desc.name;
  bool stop_asking = false;
  for (const uint32_t n : record_numbers) {
    if (stop_asking) break;
    bool go_on = true;
    DoDataLoss(TDataLossCause::KeyViolation,
               "Duplicate key in the index " + name + ", record " + std::to_string(n) + " deleted", go_on,
               stop_asking);
    if (!go_on) RaiseCursorError(VORLEK_KEYVIOL, {.index = name});
  }
  SetIndexNumber(kNaturalOrder);
  for (const uint32_t n : record_numbers) {
    SetToPhysicalRecord(n);
    DeleteRecord(current_record_.data(), false);
  }
}

void TDataCursor::FillIndex(uint8_t slot, bool count_records, std::vector<uint32_t>* duplicates) {
  const uint32_t physical = table_->GetPhysicalRecordCount();
  SetIndexNumber(slot);
  TIndexTree tree = TreeOfSlot(*this, slot);
  std::vector<uint8_t> key(index_.key_size, 0);
  std::vector<uint8_t> image(GetRecordSize(), 0);
  const uint16_t step = GetProgressStep();
  uint32_t reported = 0;
  for (uint32_t n = 1; n <= physical; ++n) {
    ReadSlotsAhead(n, physical);
    TRecord* record = GetRecordBuffer(n, kReadNoAhead);
    if (record == nullptr) RaiseCursorError(VORLEK_FILECORRUPT);
    const bool live = GetRecordStatus(record->Data()) != kRecordStatusFree;
    if (live) std::copy_n(record->Data(), std::min<size_t>(record->Size(), image.size()), image.begin());
    ReleaseRecordBuffer(record);
    if (live) {
      if (count_records) table_->IncRecordCount();
      BuildKey(image.data(), key.data());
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
      DoProgress(static_cast<uint16_t>(percent));
    }
  }
  DoProgress(100);
}

// ---------------------------------------------------------------------------
// Deleting
// ---------------------------------------------------------------------------

void TDataCursor::DeleteIndex(std::string_view name) {
  CheckOpenCursor();
  CheckExclusive();
  CheckWritable();
  // A secondary index by its name; the user-defined primary index (which
  // has none) by the primary's display name.
  const int32_t found = table_->FindIndex(name);
  uint8_t slot = 0;
  if (found >= 1 && found <= static_cast<int32_t>(kMaxSecondaryIndexes)) {
    slot = static_cast<uint8_t>(found);
  } else if (SameIndexName(name, kPrimaryIndexDisplayName) && !table_->HasNoPrimaryKeyFields()) {
    slot = kPrimaryIndexSlot;
  } else {
    RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = name});
  }

  if (IsRemoteSession()) return remote_.DeleteIndex(name, slot);

  uint8_t previous = index_.number;
  if (previous == slot)
    previous = kNaturalOrder;
  else if (previous != kNaturalOrder && previous > slot && previous <= kMaxSecondaryIndexes)
    --previous;  // the slots above the removed one moved down
  ClearRangeKeys();
  BeginWrite();
  try {
    RemoveIndexNumber(slot, true, true);
    FlushBuffers(false, false, true, true, false);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
  SettleAfterIndexChange(previous);
}

void TDataCursor::DeleteAllIndexes() {
  CheckOpenCursor();
  CheckExclusive();
  CheckWritable();
  if (IsRemoteSession()) return remote_.DeleteAllIndexes();
  const uint8_t previous = index_.number;
  ClearRangeKeys();
  BeginWrite();
  try {
    // From the last slot down: nothing has to move.
    while (table_->GetIndexCount() > 0) RemoveIndexNumber(table_->GetIndexCount(), true, true);
    FlushBuffers(false, false, true, true, false);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
  const bool kept = previous == kPrimaryIndexSlot || previous == kTextIndexNumber;
  SettleAfterIndexChange(kept ? previous : kNaturalOrder);
}

void TDataCursor::RemoveIndexNumber(uint8_t n, bool free_pages, bool rebuild_default) {
  const bool user_primary = n == kPrimaryIndexSlot && !table_->HasNoPrimaryKeyFields();
  const bool local = !IsRemoteSession();
  if (local && free_pages && (n != kPrimaryIndexSlot || user_primary) && table_->GetIndexRootPage(n) != 0)
    TIndexTree(*table_, n, {}).FreeTree();
  // The cursor keeps no copy of a definition that is about to go.
  if (index_.number == n || (index_.number != kNaturalOrder && index_.number <= kMaxSecondaryIndexes))
    SetIndexNumber(kNaturalOrder);
  table_->DeleteIndex(n, true);
  if (local && user_primary && rebuild_default) RebuildPrimaryKeys();
}

// ---------------------------------------------------------------------------
// Default indexes
// ---------------------------------------------------------------------------

void TDataCursor::ResetDefaultIndexes() {
  CheckOpenCursor();
  table_->SetIndexDefinition(kPrimaryIndexSlot, DefaultPrimaryIndexDesc());
  table_->SetIndexDefinition(kTextIndexNumber, DefaultTextIndexDesc());
  RebuildPrimaryKeys();
  table_->IndexFile().WriteIndexDescriptors(true);
  FlushBuffers(false, false, true, true, false);
}

void TDataCursor::RebuildPrimaryKeys() {
  CheckOpenCursor();
  const uint8_t previous = index_.number;
  // An old tree would make every key a duplicate.
  if (table_->GetIndexRootPage(kPrimaryIndexSlot) != 0) TIndexTree(*table_, kPrimaryIndexSlot, {}).FreeTree();
  table_->SetRecordCount(0);
  FillIndex(kPrimaryIndexSlot, true);
  SetIndexNumber(previous);
}

void TDataCursor::SettleAfterIndexChange(uint8_t previous) {
  ClearRangeKeys();
  const bool exists = previous == kNaturalOrder || previous == kTextIndexNumber ||
                      (previous != kNoIndexSelected && previous <= table_->GetIndexCount());
  SetIndexNumber(exists ? previous : kNaturalOrder);
  for (auto& filter : filters_)
    if (filter->IsActive()) filter->RebuildBitmap();
  RefreshDerivedState();
  SetToBegin();
}

}  // namespace vorlek
