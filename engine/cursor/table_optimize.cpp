// Optimize: a table rewritten in the order of one of its indexes into a new
// table, which then takes the old one's place; and the record-copy loop it
// shares with the table copy.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/rewrite_claim.h"
#include "engine/core/session.h"
#include "engine/core/table_replacement.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

// The definition of the open table as it stands: fields, every index
// definition and the header values a new table of the same structure needs.
TTableDefinition DefinitionOf(TDataCursor& cursor) {
  TDataTable& table = cursor.Table();
  TTableDefinition definition;
  for (uint32_t position = 1; position <= table.GetFieldCount(); ++position)
    definition.fields.push_back(*table.GetFieldDescriptor(position));
  definition.primary_index = table.GetIndexDefinition(kPrimaryIndexSlot);
  for (uint8_t slot = 1; slot <= table.GetIndexCount(); ++slot)
    definition.secondary_indexes.push_back(table.GetIndexDefinition(slot));
  definition.text_index = table.GetIndexDefinition(kTextIndexSlot);
  definition.description = table.GetDescription();
  definition.locale_id = table.GetLocaleID();
  definition.user_major_version = table.GetUserMajorVersion();
  definition.user_minor_version = table.GetUserMinorVersion();
  definition.index_page_size = table.GetIndexPageSize();
  definition.blob_block_size = table.GetBlobBlockSize();
  definition.last_autoinc = table.GetLastAutoInc();
  definition.encrypted = table.IsEncrypted();
  definition.password = table.GetPassword();
  return definition;
}

// Deletes a table quietly: the clean-up of a failed rewrite.
void DeleteQuietly(TDataDirectory& directory, const std::string& name) noexcept {
  try {
    directory.DeleteTable(name);
  } catch (...) {
  }
}

}  // namespace

TTextIndexParams TDataCursor::CurrentTextIndexParams() {
  TTextIndexParams params;
  const TLocaleStringList& words = GetStopWords();
  for (int i = 0; i < words.Count(); ++i) params.stop_words.push_back(words.Strings(i));
  params.space_chars = GetSpaceChars();
  params.include_chars = GetIncludeChars();
  return params;
}

void TDataCursor::CreateCopyTarget(TDataCursor& target, const TTableDefinition& definition,
                                   const TTextIndexParams& params) {
  target.SetDisplayName(table_name_);
  target.SetExclusive(true);
  target.CreateTable(definition, true, &params.stop_words, params.space_chars, params.include_chars);
  target.OpenCursor();
  target.SetKeepRecordIDs(true);
  target.SetInTrigger(true);
  target.SwitchToIndex(kNaturalOrder);
}

std::unique_ptr<TDataCursor> TDataCursor::CreateRewriteTarget(const TTableDefinition& definition,
                                                              const TTextIndexParams& params, std::string& temp_name,
                                                              std::unique_ptr<TRewriteClaim>& claim) {
  auto target = std::make_unique<TDataCursor>(*directory_);
  target->SetTableName(directory_->GetTempTableName());
  claim = std::make_unique<TRewriteClaim>(*directory_, table_name_, target->TableNameValue());
  temp_name = target->TableNameValue();
  // Errors of the rewrite name the table being rewritten.
  CreateCopyTarget(*target, definition, params);
  return target;
}

uint32_t TDataCursor::CopyRecordsTo(TDataCursor& target) {
  std::vector<uint8_t> source_record(record_size_, 0);
  std::vector<uint8_t> target_record(target.GetRecordSize(), 0);
  std::vector<uint8_t> slot(std::max<size_t>(record_size_, 16), 0);
  std::vector<uint8_t> blob;
  const uint32_t total = GetRecordCount();
  const uint16_t step = GetProgressStep();
  uint16_t reported = 0;
  uint32_t copied = 0;
  SetToBegin();
  // The target's full-text index is built from all its keys at once.
  target.BeginTextKeyBulk();
  {
    // A shared source keeps its read lock across the walk instead of taking
    // and giving it back for every record; it goes every K records so that
    // writers can proceed.
    TReadRun run(*this, total);
    while (GetNextRecord(source_record.data()) == kReadOK) {
      target.InitRecord(target_record.data());
      try {
        // The target holds the stored fields in the cursor's order.
        uint16_t target_position = 0;
        for (uint16_t position = 1; position <= field_count_; ++position) {
          const TFieldDesc& field = GetFieldDescChecked(position);
          if (field.computed) continue;
          const uint16_t target_field = target.GetFieldDescChecked(++target_position).number;
          if (field.type == kFieldTypeBlob) {
            const uint32_t size = OpenBlob(field.number, source_record.data(), kBlobOpenRead);
            blob.resize(size);
            GetBlob(field.number, source_record.data(), false, 0, size, blob.data());
            FreeBlob(field.number, source_record.data());
            target.OpenBlob(target_field, target_record.data(), kBlobOpenReadWrite);
            target.TruncateBlob(target_field, target_record.data(), false, 0);
            if (size > 0) target.PutBlob(target_field, target_record.data(), false, 0, size, blob.data());
            continue;
          }
          // The stored bytes as they stand: no conversion can change a value.
          GetFieldBytes(field.number, source_record.data(), slot.data());
          target.PutFieldBytes(target_field, target_record.data(), slot.data());
        }
        SetRecordID(target_record.data(), GetRecordID(source_record.data()));
        SetRecordHash(target_record.data(), GetRecordHash(source_record.data()));
        target.AppendRecord(target_record.data(), {.update_filters = false,
                                                   .compute_hash = false,
                                                   .skip_key_checks = false,
                                                   .keep_given_autoinc = true});
      } catch (...) {
        FreeAllBlobs(false, true);
        target.FreeAllBlobs(true, true);
        throw;
      }
      FreeAllBlobs(false, true);
      ++copied;
      // Percentages in 64 bits: records x 100 leaves 32 bits on large tables.
      const uint64_t percent =
          total == 0 ? 100 : std::min<uint64_t>((uint64_t{copied} * 200 + total) / (2 * uint64_t{total}), 100);
      if (percent >= uint64_t{reported} + step && percent > reported) {
        reported = static_cast<uint16_t>(percent);
        DoProgress(reported);
      }
      run.Step();
    }
  }
  target.EndTextKeyBulk();
  target.SetLastAutoInc(GetLastAutoInc());
  target.SetLastRecordID(GetLastRecordID());
  if (reported != 100) DoProgress(100);
  return copied;
}

uint32_t TDataCursor::OptimizeTable(std::string_view index_name, bool no_backup, bool want_progress) {
  CommitImplicit();
  CheckClosed();
  CheckExclusive();
  CheckWritable();
  if (IsRemoteSession()) {
    RemoteCall(kRequestOptimizeTable, [&](TRemoteCursorLink&) {
      PutRequestParam(table_name_.data(), static_cast<uint32_t>(table_name_.size()));
      PutRequestParam(index_name.data(), static_cast<uint32_t>(index_name.size()));
      PutRequestByte(no_backup ? 1 : 0);
      PutRequestByte(want_progress ? 1 : 0);
    });
    return 0;
  }

  OpenCursor();
  std::string temp_name;
  std::unique_ptr<TRewriteClaim> claim;
  uint32_t copied = 0;
  try {
    SetIndexName(index_name);
    const TTableDefinition definition = DefinitionOf(*this);
    std::unique_ptr<TDataCursor> target =
        CreateRewriteTarget(definition, CurrentTextIndexParams(), temp_name, claim);
    copied = CopyRecordsTo(*target);
    target->CloseCursor();
    target.reset();
    CloseCursor();
  } catch (...) {
    try {
      CloseCursor();
    } catch (...) {
    }
    if (!temp_name.empty()) DeleteQuietly(*directory_, temp_name);
    throw;
  }

  // Nothing may hold the old files while they move.
  size_t index = 0;
  if (directory_->FindOpenTable(table_name_, index) || directory_->FindOpenTable(temp_name, index)) {
    DeleteQuietly(*directory_, temp_name);
    RaiseCursorError(VORLEK_OSEACCES);
  }
  TTableReplacement(*directory_, table_name_, temp_name, !no_backup).Run();
  return copied;
}

}  // namespace vorlek
