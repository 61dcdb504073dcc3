// Optimize: a table rewritten in the order of one of its indexes into a new
// table, which then takes the old one's place; and the rewrite steps
// (TTableRewrite: the record-copy loop, the target's creation) it shares
// with the table copy and the restructure.
#include "engine/cursor/table_optimize.h"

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

// The structure of the open table as it stands: fields and every index
// definition (the header values come from CopyHeaderSettings).
TTableDefinition DefinitionOf(TDataCursor& cursor) {
  TDataTable& table = cursor.Table();
  TTableDefinition definition;
  for (uint32_t position = 1; position <= table.GetFieldCount(); ++position)
    definition.fields.push_back(*table.GetFieldDescriptor(position));
  definition.primary_index = table.GetIndexDefinition(kPrimaryIndexSlot);
  for (uint8_t slot = 1; slot <= table.GetIndexCount(); ++slot)
    definition.secondary_indexes.push_back(table.GetIndexDefinition(slot));
  definition.text_index = table.GetIndexDefinition(kTextIndexSlot);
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

void TTableRewrite::CopyHeaderSettings(TTableDefinition& definition) {
  TDataTable& table = cursor_.Table();
  definition.description = table.GetDescription();
  definition.locale_id = table.GetLocaleID();
  definition.user_major_version = table.GetUserMajorVersion();
  definition.user_minor_version = table.GetUserMinorVersion();
  definition.index_page_size = table.GetIndexPageSize();
  definition.blob_block_size = table.GetBlobBlockSize();
  definition.last_autoinc = table.GetLastAutoInc();
  definition.encrypted = table.IsEncrypted();
  definition.password = table.GetPassword();
}

TTextIndexParams TTableRewrite::CurrentTextIndexParams() {
  TTextIndexParams params;
  const TLocaleStringList& words = cursor_.GetStopWords();
  for (int i = 0; i < words.Count(); ++i) params.stop_words.push_back(words.Strings(i));
  params.space_chars = cursor_.GetSpaceChars();
  params.include_chars = cursor_.GetIncludeChars();
  return params;
}

void TTableRewrite::CreateCopyTarget(TDataCursor& target, const TTableDefinition& definition,
                                     const TTextIndexParams& params) {
  target.SetDisplayName(cursor_.TableNameValue());
  target.SetExclusive(true);
  target.CreateTable(definition, true, &params.stop_words, params.space_chars, params.include_chars);
  target.OpenCursor();
  target.SetKeepRecordIDs(true);
  target.SetInTrigger(true);
  target.SwitchToIndex(kNaturalOrder);
}

std::unique_ptr<TDataCursor> TTableRewrite::CreateRewriteTarget(const TTableDefinition& definition,
                                                                const TTextIndexParams& params,
                                                                std::string& temp_name,
                                                                std::unique_ptr<TRewriteClaim>& claim) {
  TDataDirectory& directory = cursor_.Directory();
  auto target = std::make_unique<TDataCursor>(directory);
  target->SetTableName(directory.GetTempTableName());
  claim = std::make_unique<TRewriteClaim>(directory, cursor_.TableNameValue(), target->TableNameValue());
  temp_name = target->TableNameValue();
  // Errors of the rewrite name the table being rewritten.
  CreateCopyTarget(*target, definition, params);
  return target;
}

uint32_t TTableRewrite::CopyRecordsTo(TDataCursor& target) {
  std::vector<uint8_t> source_record(cursor_.GetRecordSize(), 0);
  std::vector<uint8_t> target_record(target.GetRecordSize(), 0);
  std::vector<uint8_t> slot(std::max<size_t>(cursor_.GetRecordSize(), 16), 0);
  std::vector<uint8_t> blob;
  const uint32_t total = cursor_.GetRecordCount();
  const uint16_t step = cursor_.GetProgressStep();
  uint16_t reported = 0;
  uint32_t copied = 0;
  cursor_.SetToBegin();
  // The target's full-text index is built from all its keys at once.
  target.BeginTextKeyBulk();
  {
    // A shared source keeps its read lock across the walk instead of taking
    // and giving it back for every record; it goes every K records so that
    // writers can proceed.
    TDataCursor::TReadRun run(cursor_, total);
    while (cursor_.GetNextRecord(source_record.data()) == kReadOK) {
      target.InitRecord(target_record.data());
      try {
        // The target holds the stored fields in the cursor's order.
        uint16_t target_position = 0;
        for (uint16_t position = 1; position <= cursor_.GetFieldCount(); ++position) {
          const TFieldDesc& field = cursor_.GetFieldDescChecked(position);
          if (field.computed) continue;
          const uint16_t target_field = target.GetFieldDescChecked(++target_position).number;
          if (field.type == kFieldTypeBlob) {
            const uint32_t size = cursor_.OpenBlob(field.number, source_record.data(), kBlobOpenRead);
            blob.resize(size);
            cursor_.GetBlob(field.number, source_record.data(), false, 0, size, blob.data());
            cursor_.FreeBlob(field.number, source_record.data());
            target.OpenBlob(target_field, target_record.data(), kBlobOpenReadWrite);
            target.TruncateBlob(target_field, target_record.data(), false, 0);
            if (size > 0) target.PutBlob(target_field, target_record.data(), false, 0, size, blob.data());
            continue;
          }
          // The stored bytes as they stand: no conversion can change a value.
          cursor_.GetFieldBytes(field.number, source_record.data(), slot.data());
          target.PutFieldBytes(target_field, target_record.data(), slot.data());
        }
        TDataCursor::SetRecordID(target_record.data(), TDataCursor::GetRecordID(source_record.data()));
        TDataCursor::SetRecordHash(target_record.data(), TDataCursor::GetRecordHash(source_record.data()));
        target.AppendRecord(target_record.data(), {.update_filters = false,
                                                   .compute_hash = false,
                                                   .skip_key_checks = false,
                                                   .keep_given_autoinc = true});
      } catch (...) {
        cursor_.FreeAllBlobs(false, true);
        target.FreeAllBlobs(true, true);
        throw;
      }
      cursor_.FreeAllBlobs(false, true);
      ++copied;
      // Percentages in 64 bits: records x 100 leaves 32 bits on large tables.
      const uint64_t percent =
          total == 0 ? 100 : std::min<uint64_t>((uint64_t{copied} * 200 + total) / (2 * uint64_t{total}), 100);
      if (percent >= uint64_t{reported} + step && percent > reported) {
        reported = static_cast<uint16_t>(percent);
        cursor_.DoProgress(reported);
      }
      run.Step();
    }
  }
  target.EndTextKeyBulk();
  target.SetLastAutoInc(cursor_.GetLastAutoInc());
  target.SetLastRecordID(cursor_.GetLastRecordID());
  if (reported != 100) cursor_.DoProgress(100);
  return copied;
}

uint32_t TTableOptimize::Run(std::string_view index_name, bool no_backup) {
  cursor_.OpenCursor();
  std::string temp_name;
  std::unique_ptr<TRewriteClaim> claim;
  uint32_t copied = 0;
  try {
    cursor_.SetIndexName(index_name);
    TTableDefinition definition = DefinitionOf(cursor_);
    CopyHeaderSettings(definition);
    std::unique_ptr<TDataCursor> target =
        CreateRewriteTarget(definition, CurrentTextIndexParams(), temp_name, claim);
    copied = CopyRecordsTo(*target);
    target->CloseCursor();
    target.reset();
    cursor_.CloseCursor();
  } catch (...) {
    try {
      cursor_.CloseCursor();
    } catch (...) {
    }
    if (!temp_name.empty()) DeleteQuietly(cursor_.Directory(), temp_name);
    throw;
  }

  // Nothing may hold the old files while they move.
  TDataDirectory& directory = cursor_.Directory();
  const std::string& table_name = cursor_.TableNameValue();
  size_t index = 0;
  if (directory.FindOpenTable(table_name, index) || directory.FindOpenTable(temp_name, index)) {
    DeleteQuietly(directory, temp_name);
    cursor_.RaiseCursorError(VORLEK_OSEACCES);
  }
  TTableReplacement(directory, table_name, temp_name, !no_backup).Run();
  return copied;
}

}  // namespace vorlek
