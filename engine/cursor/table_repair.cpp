// Verify and repair of a whole table: TTableRepair::RepairTable, the
// operation behind TDataCursor::RepairTable, and the run object that holds
// its state.
#include "engine/cursor/table_repair.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "engine/core/session.h"
#include "engine/core/table_write_group.h"
#include "engine/cursor/index_tree.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

constexpr std::string_view kErrorFixed = ", error fixed";
constexpr std::string_view kLogicalRecordID = " (logical record ID of ";

std::string NowText() {
  const auto settings = CurrentFormatSettings();
  return FormatDateTime(settings->short_date_format + " " + settings->long_time_format, CurrentLocalDateTime(),
                        *settings);
}

std::string CutLine(std::string line) {
  if (line.size() > kMaxRepairLogLine) line.resize(kMaxRepairLogLine);
  return line;
}

TIndexTree TreeOf(TDataCursor& cursor, uint8_t slot) {
  return TIndexTree(cursor.Table(), slot, [&cursor](const uint8_t* a, const uint8_t* b, uint32_t length) {
    return cursor.CompareKeys(a, b, length);
  });
}

// Every word of the record's text-indexed columns has its key in the
// full-text index, pointing at this slot; a missing one makes the indexes
// invalid so that the rebuild puts the words back. The record's words are
// added to word_count.
bool RecordWordsPresent(TDataCursor& cursor, const uint8_t* image, uint32_t n, uint64_t& word_count) {
  return cursor.VerifyRecordWords(image, n, &word_count);
}

}  // namespace

// ---------------------------------------------------------------------------
// TTableRepair::RepairTable
// ---------------------------------------------------------------------------

bool TTableRepair::RepairTable(TDataCursor& cursor, bool verify_only, bool adopt_blob_owners,
                               bool force_index_rebuild) {
  const std::string table_name = cursor.GetTableName();
  const std::string_view run_name = verify_only ? "Verification of table " : "Repair of table ";
  cursor.DoRepairLog(CutLine(std::string(run_name) + table_name + " started at " + NowText()));
  cursor.DoSteppedProgress(verify_only ? "Verifying headers" : "Repairing headers", 0);

  // The run opens the table without the header verification of an open;
  // its own header checks run inside the open, before the structure checks
  // that would otherwise refuse a header it can mend.
  TDataDirectory& directory = cursor.Directory();
  const TCursorOpenOptions saved_options = cursor.OpenOptions();
  const bool saved_no_position = cursor.NoPosition();
  auto restore = [&] {
    cursor.SetOpenOptions(saved_options);
    cursor.SetNoPosition(saved_no_position);
    directory.SetNextOpenHeaderRepair(nullptr, true);
  };
  bool result = false;
  // A repair rewrites the table's files in place (the index file is cut back
  // and built again): as one group, so that a kill leaves the table as it was
  // or as repaired, never with a cut file.
  std::optional<TTableWriteGroup> group;
  try {
    TCursorOpenOptions options = saved_options;
    options.verify = false;
    cursor.SetOpenOptions(options);
    // A damaged index must not stop the open: nothing is positioned.
    cursor.SetNoPosition(true);
    directory.SetNextOpenHeaderRepair(&cursor, verify_only);
    cursor.OpenCursor();
    std::optional<THeaderRepairResult> headers = cursor.Table().TakeOpenHeaderRepairResult();
    // A table still open from before (kept open by its directory) had no
    // open to run them in.
    if (!headers) headers = cursor.Table().RepairHeaders(cursor, verify_only);
    if (!verify_only) group.emplace(cursor.Table());
    TTableRepair run(cursor, {.verify_only = verify_only,
                              .adopt_blob_owners = adopt_blob_owners,
                              .force_index_rebuild = force_index_rebuild});
    result = run.Run(*headers);
    if (group) {
      // The parameters of an index file built again go in with the keys.
      cursor.SaveTextIndexParams();
      group->Commit();
    }
    cursor.DoRepairLog(CutLine(std::string(run_name) + table_name + " completed at " + NowText()));
    cursor.CloseCursor();
  } catch (...) {
    if (group) group->Abandon();
    try {
      cursor.CloseCursor();
    } catch (...) {
    }
    restore();
    throw;
  }
  restore();
  return result;
}

// ---------------------------------------------------------------------------
// TTableRepair
// ---------------------------------------------------------------------------

TTableRepair::TTableRepair(TDataCursor& cursor, const TOptions& options)
    : TCursorMaintenance(cursor), table_(cursor.Table()), options_(options) {
  for (uint16_t position = 1; position <= cursor_.GetFieldCount(); ++position) {
    const TFieldDesc& desc = cursor_.GetFieldDescChecked(position);
    if (desc.computed) continue;
    if (desc.type == kFieldTypeBlob) blob_fields_.push_back(&desc);
    if (desc.type == kFieldTypeInteger && desc.subtype == kFieldSubtypeAutoInc && autoinc_field_ == nullptr)
      autoinc_field_ = &desc;
  }
  if (!blob_fields_.empty() && table_.BlobFile().IsOpen) {
    blob_payload_ = static_cast<uint32_t>(std::max<int32_t>(table_.GetBlobBlockSize() - int32_t{kBlockHeaderSize}, 1));
    blob_block_count_ = table_.GetBlobBlockCount();
    claimed_blocks_.assign(static_cast<size_t>(blob_block_count_) + 1, false);
  }
}

void TTableRepair::Finding(std::string_view text) {
  result_ = false;
  std::string line(text);
  if (!Verifying()) line += kErrorFixed;
  cursor_.DoRepairLog(CutLine(std::move(line)));
}

void TTableRepair::RecordFinding(std::string_view text, uint32_t n, int32_t record_id) {
  Finding(std::string(text) + std::to_string(n) + std::string(kLogicalRecordID) + std::to_string(record_id) + ")");
}

void TTableRepair::Progress(std::string_view step, uint64_t done, uint64_t total, uint16_t& reported) {
  const uint64_t percent = total == 0 ? 100 : std::min<uint64_t>((done * 200 + total) / (total * 2), 100);
  const uint16_t progress_step = cursor_.GetProgressStep();
  if ((percent >= uint64_t{reported} + progress_step && percent > reported) || (percent == 100 && reported != 100)) {
    reported = static_cast<uint16_t>(percent);
    cursor_.DoSteppedProgress(step, reported);
  }
}

bool TTableRepair::FindRecordID(const std::vector<int32_t>& ids, int32_t id, size_t& position) {
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  position = static_cast<size_t>(at - ids.begin());
  return at != ids.end() && *at == id;
}

bool TTableRepair::Run(const THeaderRepairResult& headers) {
  result_ = headers.data_sound && headers.index_sound && headers.blob_sound;
  indexes_valid_ = headers.index_sound;
  running_last_id_ = table_.GetLastRecordID();
  CheckTextParams();
  cursor_.DoSteppedProgress(Verifying() ? "Verifying headers" : "Repairing headers", 100);
  RecordPass();
  CheckFreeBlobBlocks();
  CheckIndexTrees();
  if (options_.force_index_rebuild || !indexes_valid_) RebuildIndexes();
  CheckCounters();
  return result_;
}

void TTableRepair::CheckTextParams() {
  try {
    cursor_.LoadTextIndexParams();
  } catch (const EEngineAbort&) {
    throw;
  } catch (...) {
    Finding("Invalid or corrupt text indexing parameters in index");
    indexes_valid_ = false;
    if (!Verifying()) {
      TLocaleStringList stop_words(table_.GetLocaleID());
      stop_words.SetSorted(true);
      stop_words.SetDuplicates(TDuplicates::Ignore);
      TCharSet space_chars;
      TCharSet include_chars;
      Engine().GetDefaultTextIndexParams(stop_words, space_chars, include_chars);
      cursor_.SetTextIndexParams(stop_words, space_chars, include_chars);
    }
  }
}

// ----- Records ---------------------------------------------------------------

void TTableRepair::RecordPass() {
  const uint32_t physical = table_.GetPhysicalRecordCount();
  const std::string_view step =
      Verifying() ? "Verifying record, index, and BLOB data" : "Repairing record, index, and BLOB data";
  const std::string_view during = Verifying() ? " during verification for physical record # "
                                              : " during repair for physical record # ";
  const std::string_view continuing = Verifying() ? "continuing with verification" : "continuing with repair";
  record_ids_.reserve(physical);
  uint16_t reported = 0;
  cursor_.DoSteppedProgress(step, 0);
  std::vector<uint8_t> image;
  for (uint32_t n = 1; n <= physical; ++n) {
    TRecord* record = nullptr;
    int32_t record_id = 0;
    try {
      cursor_.ReadSlotsAhead(n, physical);
      record = cursor_.GetRecordBuffer(n, kReadNoAhead);
      if (record == nullptr) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
      image.assign(record->Data(), record->Data() + record->Size());
      image.resize(std::max<size_t>(image.size(), kRecordHeaderSize), 0);
      record_id = GetRecordID(image.data());
      const bool changed = CheckRecord(n, image);
      if (changed && !Verifying()) {
        record->SetData(image.data());
        record->SetDirty(true);
      }
    } catch (const EEngineAbort&) {
      if (record != nullptr) cursor_.ReleaseRecordBuffer(record);
      throw;
    } catch (const std::exception& error) {
      result_ = false;
      blob_claims_complete_ = false;
      cursor_.DoRepairLog(CutLine("Unexpected error '" + std::string(error.what()) + "'" + std::string(during) +
                                  std::to_string(n) + std::string(kLogicalRecordID) + std::to_string(record_id) +
                                  "), " + std::string(continuing)));
    }
    if (record != nullptr) cursor_.ReleaseRecordBuffer(record);
    Progress(step, n, physical, reported);
  }
  if (reported != 100) cursor_.DoSteppedProgress(step, 100);
}

bool TTableRepair::CheckRecord(uint32_t n, std::vector<uint8_t>& image) {
  if (GetRecordStatus(image.data()) == kRecordStatusFree) return CheckDeletedRecord(n, image);
  bool changed = false;

  // Identity. Deleted slots keep the ID they had, which a live record may
  // carry legitimately since (a reload keeps IDs): only live records count.
  int32_t record_id = GetRecordID(image.data());
  size_t position = 0;
  if (record_id == 0 || FindRecordID(record_ids_, record_id, position)) {
    Finding("Record ID " + std::to_string(record_id) + " for physical record # " + std::to_string(n) +
            " is invalid");
    // A new ID is never one seen already, even after the counter wrapped.
    for (size_t tries = 0; tries <= record_ids_.size() + 1; ++tries) {
      if (Verifying()) {
        running_last_id_ = running_last_id_ == std::numeric_limits<int32_t>::max() ? 1 : running_last_id_ + 1;
        record_id = running_last_id_;
      } else {
        record_id = table_.NextRecordID();
      }
      if (record_id != 0 && !FindRecordID(record_ids_, record_id, position)) break;
    }
    SetRecordID(image.data(), record_id);
    changed = true;
  }
  record_ids_.insert(record_ids_.begin() + static_cast<std::ptrdiff_t>(position), record_id);
  highest_id_ = std::max(highest_id_, record_id);

  // A live slot's link holds its own number: an edit of the record and its
  // full-text entries take the slot from it, so a wrong one sends them to
  // another record. The checks below read the mended image in both forms.
  if (GetRecordLink(image.data()) != static_cast<int32_t>(n)) {
    RecordFinding("Invalid record link for physical record # ", n, record_id);
    SetRecordLink(image.data(), static_cast<int32_t>(n));
    changed = true;
  }

  const TMD5Digest digest = cursor_.ComputeRecordHash(image.data());
  if (digest != GetRecordHash(image.data())) {
    Finding("Checksum for physical record # " + std::to_string(n) + std::string(kLogicalRecordID) +
            std::to_string(record_id) + ") is invalid and the data is most likely corrupted");
    SetRecordHash(image.data(), digest);
    changed = true;
  }
  ++active_count_;

  if (!options_.force_index_rebuild && indexes_valid_) indexes_valid_ = CheckRecordKeys(n, image.data());

  if (autoinc_field_ != nullptr) {
    const uint8_t* slot = image.data() + autoinc_field_->offset;
    if (autoinc_field_->offset + 5u <= image.size() && slot[0] != kFieldSlotNull) {
      const int32_t value = ReadInt32Value(slot + 1);
      if (value != 0) highest_autoinc_ = std::max(highest_autoinc_, value);
    }
  }

  if (!blob_fields_.empty()) changed = CheckRecordBlobs(n, image) || changed;

  if (!options_.force_index_rebuild && indexes_valid_) {
    try {
      indexes_valid_ = RecordWordsPresent(cursor_, image.data(), n, text_key_count_);
    } catch (const EEngineAbort&) {
      throw;
    } catch (...) {
      indexes_valid_ = false;
    }
  }
  return changed;
}

bool TTableRepair::CheckDeletedRecord(uint32_t n, std::vector<uint8_t>& image) {
  bool changed = false;
  if (!Verifying()) {
    // The header repair left the free list empty: each free slot goes in
    // front of it again.
    TTableFileHeader& header = table_.DataFile().Header();
    SetRecordLink(image.data(), header.FreeListHead());
    table_.SetFreeRecord(static_cast<int32_t>(n));
    changed = true;
  }
  const int32_t record_id = GetRecordID(image.data());
  for (const TFieldDesc* desc : blob_fields_) {
    uint8_t* slot = image.data() + desc->offset;
    if (ReadInt32Value(slot + kBlobSlotFirstBlockOffset) == 0) continue;
    RecordFinding("Invalid BLOB offset into BLOB file for physical record # ", n, record_id);
    slot[0] = kFieldSlotNull;
    WriteInt32Value(slot + kBlobSlotFirstBlockOffset, 0);
    changed = true;
  }
  return changed;
}

bool TTableRepair::CheckRecordKeys(uint32_t n, const uint8_t* image) {
  try {
    for (uint8_t index = 0; index <= table_.GetIndexCount(); ++index) {
      cursor_.SetIndexNumber(index);
      std::vector<uint8_t> key(cursor_.CurrentIndex().key_size, 0);
      cursor_.BuildKey(image, key.data());
      if (!TreeOf(cursor_, index).KeyPointsTo(key.data(), static_cast<int32_t>(n))) return false;
    }
  } catch (const EEngineAbort&) {
    throw;
  } catch (...) {
    return false;
  }
  return true;
}

bool TTableRepair::CheckRecordBlobs(uint32_t n, std::vector<uint8_t>& image) {
  bool changed = false;
  const int32_t record_id = GetRecordID(image.data());
  for (const TFieldDesc* desc : blob_fields_) {
    uint8_t* slot = image.data() + desc->offset;
    const int32_t first_block = ReadInt32Value(slot + kBlobSlotFirstBlockOffset);
    const int32_t stamp = ReadInt32Value(slot + kBlobSlotStampOffset);
    if (first_block == 0) continue;
    int32_t checked_first = first_block;
    bool sound = true;
    if (slot[0] == kFieldSlotNull || first_block < 0 || first_block > blob_block_count_) {
      RecordFinding("Invalid BLOB offset into BLOB file for physical record # ", n, record_id);
      checked_first = 0;
      sound = false;
    } else {
      sound = CheckBlobChain(checked_first, record_id, n, stamp);
    }
    // A mended chain is another value: the full-text keys hold the words of
    // the one before, which no longer can be read to take them out one by
    // one. The rebuild puts in the words of what the record holds now.
    if (!Verifying() && !sound && cursor_.IsTextIndexedField(desc->number)) indexes_valid_ = false;
    if (!Verifying() && checked_first != first_block) {
      // A value without a chain is NULL, as every reader expects.
      WriteInt32Value(slot + kBlobSlotFirstBlockOffset, checked_first);
      if (checked_first == 0) slot[0] = kFieldSlotNull;
      changed = true;
    }
  }
  return changed;
}

// ----- BLOB chains -------------------------------------------------------------

bool TTableRepair::Claimed(int64_t block) const {
  return block >= 1 && block <= blob_block_count_ && claimed_blocks_[static_cast<size_t>(block)];
}

void TTableRepair::Claim(int64_t block) {
  claimed_blocks_[static_cast<size_t>(block)] = true;
  chain_claims_.push_back(static_cast<int32_t>(block));
}

bool TTableRepair::CheckBlobChain(int32_t& first_block, int32_t record_id, uint32_t n, int32_t stamp) {
  if (first_block == 0) return true;
  const bool fixing = !Verifying();
  TBlobFile& file = table_.BlobFile();
  chain_claims_.clear();
  bool sound = true;
  auto finding = [&](std::string_view text) {
    RecordFinding(text, n, record_id);
    sound = false;
  };
  // The whole chain goes: the blocks it claimed are free to others again.
  auto drop_chain = [&](std::string_view text) {
    finding(text);
    for (int32_t block : chain_claims_) claimed_blocks_[static_cast<size_t>(block)] = false;
    chain_claims_.clear();
    if (fixing) first_block = 0;
    return false;
  };

  // No value carries stamp 0: it is the owner of free blocks. A block
  // another chain holds already is not this value's.
  if (stamp == kFreeBlockOwnerStamp || first_block < 1 || first_block > blob_block_count_ || Claimed(first_block))
    return drop_chain("Invalid BLOB offset in BLOB file for physical record # ");
  TPinnedBlock first = file.GetBlock(&cursor_, first_block, 1);
  if (!first) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
  if (first->OwnerStamp() != stamp) {
    if (!options_.adopt_blob_owners) return drop_chain("Invalid BLOB offset in BLOB file for physical record # ");
    if (fixing) first->SetOwnerStamp(stamp);
  }
  Claim(first_block);
  const int64_t total = first->BlobSize();
  if (total <= 0) return drop_chain("BLOB size mismatch in BLOB file for physical record # ");
  if (fixing) first->SetPriorBlock(0);

  const int64_t payload = blob_payload_;
  int64_t accumulated = 0;
  int32_t current_number = first_block;
  int32_t previous_number = 0;
  TPinnedBlock held;  // the current block when it is not the first
  auto current = [&]() -> TBlock& { return held ? *held : *first; };
  // The used bytes of a block as far as its payload holds them.
  auto used_of = [&](const TBlock& block) { return std::min<int64_t>(block.UsedBytes(), payload); };

  while (current().NextBlock() != 0) {
    TBlock& block = current();
    const int64_t expected = std::clamp<int64_t>(total - accumulated, 0, payload);
    if (block.UsedBytes() != expected) {
      finding("Invalid block size in BLOB file for physical record # ");
      if (fixing) block.SetNextBlock(0);
      break;
    }
    const int32_t next_number = block.NextBlock();
    if (next_number < 1 || next_number > blob_block_count_) {
      finding("Invalid intra-block pointer in BLOB file for physical record # ");
      if (fixing) block.SetNextBlock(0);
      break;
    }
    if (Claimed(next_number)) {
      finding("Recursive intra-block pointer in BLOB file for physical record # ");
      if (fixing) block.SetNextBlock(0);
      break;
    }
    // Read ahead what the rest of the value needs, as far as the file goes.
    const int64_t still_needed = (total - accumulated - used_of(block) + payload - 1) / payload;
    const int64_t wanted = std::clamp<int64_t>(still_needed, 1, blob_block_count_ - next_number + 1);
    TPinnedBlock next = file.GetBlock(&cursor_, next_number, static_cast<uint32_t>(std::min<int64_t>(wanted, 64)));
    if (!next) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
    if (next->OwnerStamp() != stamp) {
      if (!options_.adopt_blob_owners) {
        finding("Invalid intra-block pointer in BLOB file for physical record # ");
        if (fixing) block.SetNextBlock(0);
        break;
      }
      if (fixing) next->SetOwnerStamp(stamp);
    }
    // Past the block that holds the end of the value, a block with bytes in
    // it holds none of the value: taken in, it would let a repaired size grow
    // over bytes no writer filled, and the short block before it would fail
    // the next walk. Checked after the walk's own checks, so that a loop or a
    // foreign block is still reported as such; an empty block changes no
    // size and is walked.
    if (accumulated + expected >= total && next->UsedBytes() != 0) {
      finding("Invalid intra-block pointer in BLOB file for physical record # ");
      if (fixing) block.SetNextBlock(0);
      break;
    }
    accumulated += used_of(block);
    if (fixing) next->SetPriorBlock(current_number);
    Claim(next_number);
    previous_number = current_number;
    current_number = next_number;
    held = std::move(next);
  }

  TBlock& last = current();
  if (last.UsedBytes() > payload) {
    // A count beyond the payload would have every read of the value refused.
    finding("Invalid block size in BLOB file for physical record # ");
    if (fixing) last.SetUsedBytes(static_cast<uint16_t>(payload));
  }
  accumulated += used_of(last);
  if (accumulated != total) {
    finding("BLOB size mismatch in BLOB file for physical record # ");
    if (accumulated == 0) {
      // Nothing of the value is left: the reference goes, as for a chain
      // whose first block holds no size.
      for (int32_t block : chain_claims_) claimed_blocks_[static_cast<size_t>(block)] = false;
      chain_claims_.clear();
      if (fixing) first_block = 0;
      return false;
    }
    // An empty block at the end of a cut chain holds nothing of the value,
    // and the block before it would then link past the value's end.
    if (last.UsedBytes() == 0 && previous_number != 0) {
      if (fixing) {
        held.Release();
        TPinnedBlock previous = previous_number == first_block ? TPinnedBlock{} : file.GetBlock(&cursor_, previous_number, 1);
        TBlock& before = previous ? *previous : *first;
        before.SetNextBlock(0);
      }
      claimed_blocks_[static_cast<size_t>(current_number)] = false;
    }
    if (fixing) first->SetBlobSize(static_cast<int32_t>(std::min<int64_t>(accumulated, INT32_MAX)));
  }
  chain_claims_.clear();
  return sound;
}

void TTableRepair::CheckFreeBlobBlocks() {
  if (claimed_blocks_.empty() || !blob_claims_complete_) return;
  TBlobFile& file = table_.BlobFile();
  std::vector<bool> listed(claimed_blocks_.size(), false);
  bool sound = true;
  int32_t number = file.FreeBlockHead();
  try {
    while (number != 0) {
      if (number < 1 || number > blob_block_count_ || listed[static_cast<size_t>(number)] || Claimed(number)) {
        sound = false;
        break;
      }
      listed[static_cast<size_t>(number)] = true;
      TPinnedBlock block = file.GetBlock(&cursor_, number, 1);
      if (!block || block->OwnerStamp() != kFreeBlockOwnerStamp) {
        sound = false;
        break;
      }
      number = block->NextBlock();
    }
  } catch (const EEngineAbort&) {
    throw;
  } catch (...) {
    sound = false;
  }
  // Every block no value holds belongs on the free list, or it is lost.
  for (int64_t block = 1; sound && block <= blob_block_count_; ++block)
    if (!Claimed(block) && !listed[static_cast<size_t>(block)]) sound = false;
  if (sound) return;
  Finding("Invalid free BLOB block list");
  if (Verifying()) return;
  file.SetFreeBlockHead(0);
  for (int64_t block = blob_block_count_; block >= 1; --block) {
    if (Claimed(block)) continue;
    TPinnedBlock free_block = file.GetBlock(&cursor_, block, 1);
    if (!free_block) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
    file.FreeBlock(*free_block);
  }
}

// ----- Indexes -----------------------------------------------------------------

void TTableRepair::CheckIndexTrees() {
  if (options_.force_index_rebuild || !indexes_valid_) return;
  const std::string_view step = Verifying() ? "Verifying index data" : "Repairing index data";
  const uint32_t index_count = uint32_t{table_.GetIndexCount()} + 1;
  const uint32_t physical = table_.GetPhysicalRecordCount();
  uint16_t reported = 0;
  cursor_.DoSteppedProgress(step, 0);
  for (uint8_t index = 0; index < index_count && indexes_valid_; ++index) {
    try {
      cursor_.SetIndexNumber(index);
      TIndexTree tree = TreeOf(cursor_, index);
      if (active_count_ == 0) {
        // No record, so no key: a tree left over is wrong.
        if (tree.RootPage() != 0) indexes_valid_ = false;
      } else {
        const TIndexTreeCheck check = tree.VerifyIndexTree(physical);
        if (!check.sound || check.key_count != active_count_) indexes_valid_ = false;
      }
    } catch (const EEngineAbort&) {
      throw;
    } catch (...) {
      indexes_valid_ = false;
    }
    // By the number of indexes, which always includes the primary: a table
    // without secondary indexes divides by one.
    Progress(step, index + 1u, index_count, reported);
  }
  if (indexes_valid_) CheckTextIndexTree(physical);
  if (reported != 100) cursor_.DoSteppedProgress(step, 100);
}

void TTableRepair::CheckTextIndexTree(uint32_t physical) {
  if (table_.GetIndexDefinition(kTextIndexNumber).key_field_count == 0) return;
  // The record pass found every word of every live record in the index;
  // more keys than those words are words no record holds (any more), which
  // a search would still find.
  try {
    cursor_.SetIndexNumber(kTextIndexNumber);
    TIndexTree tree = TreeOf(cursor_, kTextIndexNumber);
    if (text_key_count_ == 0) {
      if (tree.RootPage() != 0) indexes_valid_ = false;
    } else {
      const TIndexTreeCheck check = tree.VerifyIndexTree(physical);
      if (!check.sound || check.key_count != text_key_count_) indexes_valid_ = false;
    }
  } catch (const EEngineAbort&) {
    throw;
  } catch (...) {
    indexes_valid_ = false;
  }
}

void TTableRepair::RebuildIndexes() {
  const bool forced = options_.force_index_rebuild;
  if (Verifying()) {
    cursor_.DoRepairLog("Indexes do not match record data and are invalid");
    if (!forced) result_ = false;
    return;
  }
  if (!forced) cursor_.DoRepairLog("Indexes do not match record data and are invalid, starting to fix indexes");
  // The emptied index file loses the parameter pages too: written again at
  // close.
  cursor_.LoadTextIndexParams();
  MarkTextIndexParamsChanged();
  table_.ResetIndexes();

  const std::string_view step = forced ? "Rebuilding indexes" : "Repairing indexes";
  const uint32_t physical = table_.GetPhysicalRecordCount();
  const uint8_t index_count = static_cast<uint8_t>(table_.GetIndexCount() + 1);
  uint16_t reported = 0;
  cursor_.DoSteppedProgress(step, 0);
  std::vector<uint8_t> image;
  std::vector<std::vector<uint8_t>> keys(index_count);
  // The emptied full-text index is built from all the words at once.
  cursor_.BeginTextKeyBulk();
  for (uint32_t n = 1; n <= physical; ++n) {
    int32_t record_id = 0;
    try {
      cursor_.ReadSlotsAhead(n, physical);
      TRecord* record = cursor_.GetRecordBuffer(n, kReadNoAhead);
      if (record == nullptr) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
      const bool live = !record->IsFree();
      if (live) image.assign(record->Data(), record->Data() + record->Size());
      cursor_.ReleaseRecordBuffer(record);
      if (live) {
        record_id = GetRecordID(image.data());
        bool clash = false;
        for (uint8_t index = 0; index < index_count; ++index) {
          cursor_.SetIndexNumber(index);
          keys[index].assign(cursor_.CurrentIndex().key_size, 0);
          cursor_.BuildKey(image.data(), keys[index].data());
          if (cursor_.CurrentIndex().unique && TreeOf(cursor_, index).KeyExists(keys[index].data())) clash = true;
        }
        if (clash) {
          cursor_.DoRepairLog(CutLine("Error rebuilding index keys for physical record # " + std::to_string(n) +
                                      std::string(kLogicalRecordID) + std::to_string(record_id) + "), " +
                                      "error fixed but physical record deleted"));
          DeleteRebuiltRecord(n, image.data());
        } else {
          for (uint8_t index = 0; index < index_count; ++index) {
            cursor_.SetIndexNumber(index);
            TreeOf(cursor_, index).InsertKey(keys[index].data(), static_cast<int32_t>(n));
          }
          cursor_.RebuildRecordWords(image.data(), n);
        }
      }
    } catch (const EEngineAbort&) {
      throw;
    } catch (const std::exception& error) {
      cursor_.DoRepairLog(CutLine("Unexpected error '" + std::string(error.what()) + "'" +
                                  " during rebuild of index keys for physical record # " + std::to_string(n) +
                                  std::string(kLogicalRecordID) + std::to_string(record_id) + "), " +
                                  "continuing with repair"));
    }
    Progress(step, n, physical, reported);
  }
  cursor_.EndTextKeyBulk();
  if (reported != 100) cursor_.DoSteppedProgress(step, 100);
  if (!forced) {
    cursor_.DoRepairLog("Invalid indexes fixed");
    result_ = false;
  }
}

void TTableRepair::DeleteRebuiltRecord(uint32_t n, const uint8_t* image) {
  for (const TFieldDesc* desc : blob_fields_) {
    const uint8_t* slot = image + desc->offset;
    const int32_t first_block = ReadInt32Value(slot + kBlobSlotFirstBlockOffset);
    if (first_block == 0) continue;
    table_.BlobFile().FreeBlobChain(&cursor_, first_block, ReadInt32Value(slot + kBlobSlotStampOffset));
  }
  cursor_.DeleteRecordWords(image);
  TRecord* record = cursor_.GetRecordBuffer(n, kReadNoAhead);
  if (record == nullptr) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
  try {
    table_.DataFile().FreeRecordSlot(*record);
  } catch (...) {
    cursor_.ReleaseRecordBuffer(record);
    throw;
  }
  cursor_.ReleaseRecordBuffer(record);
  table_.DecRecordCount();
  if (active_count_ > 0) --active_count_;
}

// ----- Counters ----------------------------------------------------------------

void TTableRepair::CheckCounters() {
  const int32_t last_id = Verifying() ? running_last_id_ : table_.GetLastRecordID();
  if (last_id < highest_id_) {
    Finding("Invalid next available record ID of " + std::to_string(last_id));
    if (!Verifying()) table_.SetLastRecordID(highest_id_);
  }
  if (autoinc_field_ != nullptr && table_.GetLastAutoInc() < highest_autoinc_) {
    Finding("Invalid next available auto-increment value of " + std::to_string(table_.GetLastAutoInc()));
    if (!Verifying()) table_.SetLastAutoInc(highest_autoinc_);
  }
  if (table_.GetRecordCount() < 0 || static_cast<uint32_t>(table_.GetRecordCount()) != active_count_) {
    Finding("Invalid total record count of " + std::to_string(table_.GetRecordCount()));
    if (!Verifying()) table_.SetRecordCount(static_cast<int32_t>(active_count_));
  }
}

}  // namespace vorlek
