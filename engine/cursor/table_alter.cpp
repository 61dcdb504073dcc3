// Restructuring of a table to a complete new definition.
//
// Two ways: a change of names, descriptions and index names only is written
// into the table in place; every other change copies the records into a new
// table and puts it in the old one's place through TTableReplacement, so
// that a kill at any moment leaves the old or the new table whole, and a
// stop (Continue false) deletes the new table before anything of the old one
// was touched. Index changes, and new full-text parameters, take the copy too: the keys of the new table are
// built as its records arrive, and a record a new unique index refuses is
// simply not copied, so no key of the live table ever points at a slot that
// a later stop would want back.
#include "engine/cursor/table_alter.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/rewrite_claim.h"
#include "engine/core/session.h"
#include "engine/core/table_replacement.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

// Lengths first, then each pair of bytes through std::tolower, cast to unsigned char so bytes
// above 127 are not passed in as negative values.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Everything of a field but its name and description.
bool SameFieldStructure(const TFieldDesc& old_field, const TFieldDesc& new_field) {
  // Name and description are left out, so a rename alone is no change; the default, minimum and
  // maximum texts compare without case, so "abc" and "ABC" count as the same.
  return old_field.number == new_field.number && old_field.type == new_field.type &&
         old_field.subtype == new_field.subtype && old_field.size == new_field.size &&
         old_field.decimals == new_field.decimals && old_field.required == new_field.required &&
         old_field.character_case == new_field.character_case &&
         old_field.blob_compression == new_field.blob_compression && old_field.computed == new_field.computed &&
         SameTextIgnoringCase(old_field.default_value, new_field.default_value) &&
         SameTextIgnoringCase(old_field.min_value, new_field.min_value) &&
         SameTextIgnoringCase(old_field.max_value, new_field.max_value);
}

// Everything of an index but its name.
bool SameIndexStructure(const TIndexDesc& a, TIndexDesc b) {
  b.name = a.name;
  // Only the first key_field_count entries of the field-number and descending arrays are compared,
  // and the counts are checked first, so b's arrays are never read past a's count.
  return a.key_field_count == b.key_field_count && a.unique == b.unique &&
         a.case_insensitive == b.case_insensitive && a.key_compression == b.key_compression &&
         std::equal(a.key_field_numbers.begin(), a.key_field_numbers.begin() + a.key_field_count,
                    b.key_field_numbers.begin()) &&
         std::equal(a.descending_flags.begin(), a.descending_flags.begin() + a.key_field_count,
                    b.descending_flags.begin());
}

// Stop-word lists are equal when each holds the other's words under the
// new table's collation.
bool SameStopWords(const std::vector<std::string>& a, const std::vector<std::string>& b, TLocaleId locale_id) {
  // Each list goes into a sorted locale list that drops duplicates, so order and repeats do not
  // count: {"a","b","a"} and {"b","a"} both give two words.
  auto sorted = [locale_id](const std::vector<std::string>& words) {
    TLocaleStringList list(locale_id);
    list.SetDuplicates(TDuplicates::Ignore);
    list.SetSorted(true);
    for (const std::string& word : words) list.Add(word);
    return list;
  };
  const TLocaleStringList left = sorted(a);
  const TLocaleStringList right = sorted(b);
  // Equal counts of distinct words, and every left word found on the right, means the two lists
  // hold the same set.
  if (left.Count() != right.Count()) return false;
  int found = 0;
  for (int i = 0; i < left.Count(); ++i)
    if (!right.Find(left.Strings(i), found)) return false;
  return true;
}

// Full-text parameters the definition leaves unset keep the table's.
TTextIndexParams TextParamsFor(const TAlterTableDefinition& definition, const TTextIndexParams& current_params) {
  // The definition's stop words replace the table's whenever they are given, even as an empty
  // list; a character set with no member in it leaves the table's set as it was.
  TTextIndexParams text_params = current_params;
  if (definition.stop_words) text_params.stop_words = *definition.stop_words;
  if (definition.space_chars.any()) text_params.space_chars = definition.space_chars;
  if (definition.include_chars.any()) text_params.include_chars = definition.include_chars;
  return text_params;
}

}  // namespace

void TTableAlter::Run(const TAlterTableDefinition& definition) {
  cursor_.OpenCursor();
  std::string temp_name;
  std::unique_ptr<TRewriteClaim> claim;
  // Stays false until the copy has run through without a data-loss answer stopping it.
  bool replace = false;
  bool no_backup = definition.no_backup;
  try {
    MapFieldPositions(definition);
    const TTextIndexParams current_params = CurrentTextIndexParams();
    const TTextIndexParams text_params = TextParamsFor(definition, current_params);
    const bool names_only = ChangesNamesOnly(definition, text_params, current_params);
    // A negative counter in the definition keeps the table's own last AutoInc value.
    const int32_t last_autoinc =
        definition.last_autoinc < 0 ? cursor_.Table().GetLastAutoInc() : definition.last_autoinc;
    if (names_only) {
      // AlterInPlace flushes and closes the cursor itself, so the early return leaves nothing
      // open.
      AlterInPlace(definition, last_autoinc);
      return;
    }
    std::unique_ptr<TDataCursor> target =
        CreateRewriteTarget(TargetDefinition(definition, last_autoinc), text_params, temp_name, claim);
    // The target is destroyed and the source cursor closed before the replacement, which swaps the
    // table's files.
    replace = CopyRecordsInto(*target, last_autoinc);
    target.reset();
    cursor_.CloseCursor();
    // A table in a memory directory never keeps a backup.
    no_backup = no_backup || cursor_.Directory().IsMemory();
  } catch (...) {
    try {
      cursor_.CloseCursor();
    } catch (...) {
    }
    if (!temp_name.empty()) {
      try {
        cursor_.Directory().DeleteTable(temp_name);
      } catch (...) {
      }
    }
    throw;
  }
  // A stopped copy deletes the new table and leaves the old one untouched.
  if (!replace) {
    cursor_.Directory().DeleteTable(temp_name);
    return;
  }
  TTableReplacement(cursor_.Directory(), cursor_.TableNameValue(), temp_name, !no_backup).Run();
}

void TTableAlter::MapFieldPositions(const TAlterTableDefinition& definition) {
  // 65536 entries cover every uint16_t field number, so a lookup never goes out of range;
  // definition fields numbered 3 and then 1 give new_position_[3] = 1 and new_position_[1] = 2.
  new_position_.assign(65536, 0);
  for (size_t i = 0; i < definition.fields.size(); ++i)
    new_position_[definition.fields[i].number] = static_cast<uint16_t>(i + 1);
}

TIndexDesc TTableAlter::MapIndex(TIndexDesc index) {
  for (uint8_t k = 0; k < index.key_field_count; ++k) {
    const uint16_t number = index.key_field_numbers[k];
    // The RecordID and hash fields keep their numbers in every layout.
    if (number == kRecordIDFieldNumber || number == kRecordHashFieldNumber) continue;
    if (new_position_[number] == 0) cursor_.RaiseCursorError(VORLEK_OUTOFRANGE);
    index.key_field_numbers[k] = new_position_[number];
  }
  return index;
}

bool TTableAlter::ChangesNamesOnly(const TAlterTableDefinition& definition, const TTextIndexParams& text_params,
                                   const TTextIndexParams& current_params) {
  TDataTable& table = cursor_.Table();
  // A change of encryption, of the password (when encrypted), of page or block size after
  // rounding, of locale, of field or index counts, or of full-text parameters forces the copy.
  bool same = definition.encrypted == table.IsEncrypted() &&
              (!definition.encrypted || definition.password == table.GetPassword()) &&
              RoundUpRecordSize(static_cast<uint32_t>(definition.blob_block_size)) ==
                  static_cast<uint32_t>(table.GetBlobBlockSize()) &&
              RoundUpRecordSize(static_cast<uint32_t>(definition.index_page_size)) ==
                  static_cast<uint32_t>(table.GetIndexPageSize()) &&
              definition.locale_id == table.GetLocaleID() && definition.fields.size() == table.GetFieldCount() &&
              definition.secondary_indexes.size() == table.GetIndexCount() &&
              text_params.space_chars == current_params.space_chars &&
              text_params.include_chars == current_params.include_chars &&
              SameStopWords(text_params.stop_words, current_params.stop_words, definition.locale_id);
  // Fields are compared by position, the i-th of the definition against the table's field i+1, so
  // moving a field changes its number and counts as a change.
  for (size_t i = 0; same && i < definition.fields.size(); ++i)
    same = SameFieldStructure(*table.GetFieldDescriptor(static_cast<uint32_t>(i + 1)), definition.fields[i]);
  if (same) {
    // MapIndex runs here too, so a key field dropped by the definition raises VORLEK_OUTOFRANGE
    // before anything is written.
    same = SameIndexStructure(table.GetIndexDefinition(kPrimaryIndexSlot), MapIndex(definition.primary_index)) &&
           SameIndexStructure(table.GetIndexDefinition(kTextIndexSlot), MapIndex(definition.text_index));
    for (size_t i = 0; same && i < definition.secondary_indexes.size(); ++i)
      same = SameIndexStructure(table.GetIndexDefinition(static_cast<uint8_t>(i + 1)),
                                MapIndex(definition.secondary_indexes[i]));
  }
  return same;
}

void TTableAlter::AlterInPlace(const TAlterTableDefinition& definition, int32_t last_autoinc) {
  TDataTable& table = cursor_.Table();
  // Page and block sizes are passed back unchanged, since ChangesNamesOnly has found them equal to
  // the definition's; the flush makes the new descriptors durable before the cursor closes.
  for (size_t i = 0; i < definition.fields.size(); ++i)
    table.SetFieldDescriptor(static_cast<uint32_t>(i + 1), definition.fields[i]);
  table.UpdateIndexDefinition(kPrimaryIndexSlot, MapIndex(definition.primary_index));
  for (size_t i = 0; i < definition.secondary_indexes.size(); ++i)
    table.UpdateIndexDefinition(static_cast<uint8_t>(i + 1), MapIndex(definition.secondary_indexes[i]));
  cursor_.SetTableInfo(definition.locale_id, definition.user_major_version, definition.user_minor_version,
                       definition.description, table.GetIndexPageSize(), table.GetBlobBlockSize(), last_autoinc,
                       definition.password, definition.encrypted);
  cursor_.FlushBuffers(true, false, true, true, true);
  cursor_.CloseCursor();
}

TTableDefinition TTableAlter::TargetDefinition(const TAlterTableDefinition& definition, int32_t last_autoinc) {
  TTableDefinition target_definition;
  for (size_t i = 0; i < definition.fields.size(); ++i) {
    TFieldDesc field = definition.fields[i];
    // Fields are renumbered 1..n in definition order, the same positions new_position_ holds, so
    // the index numbers from MapIndex point at these fields.
    field.number = static_cast<uint16_t>(i + 1);
    target_definition.fields.push_back(field);
  }
  target_definition.primary_index = MapIndex(definition.primary_index);
  for (const TIndexDesc& index : definition.secondary_indexes)
    target_definition.secondary_indexes.push_back(MapIndex(index));
  target_definition.text_index = MapIndex(definition.text_index);
  target_definition.description = definition.description;
  target_definition.locale_id = definition.locale_id;
  target_definition.user_major_version = definition.user_major_version;
  target_definition.user_minor_version = definition.user_minor_version;
  target_definition.index_page_size = definition.index_page_size;
  target_definition.blob_block_size = definition.blob_block_size;
  target_definition.last_autoinc = last_autoinc;
  target_definition.encrypted = definition.encrypted;
  target_definition.password = definition.password;
  return target_definition;
}

void TTableAlter::ReportLoss(TDataLossCause cause, std::string_view text) {
  // Once the handler asks for no more questions, later losses pass silently and
  // continue_operation_ keeps its last answer.
  if (!stop_asking_) cursor_.DoDataLoss(cause, text, continue_operation_, stop_asking_);
}

bool TTableAlter::CopyRecordsInto(TDataCursor& target, int32_t last_autoinc) {
  continue_operation_ = true;
  stop_asking_ = false;
  // Every physical slot from 1 to the count is visited, free ones included; a free slot is skipped
  // but still advances the progress.
  const uint32_t physical = cursor_.Table().GetPhysicalRecordCount();
  std::vector<uint8_t> source(cursor_.GetRecordSize(), 0);
  std::vector<uint8_t> image(target.GetRecordSize(), 0);
  const uint16_t step = cursor_.GetProgressStep();
  uint16_t reported = 0;
  // The target's full-text index is built from all its keys at once.
  target.BeginTextKeyBulk();
  for (uint32_t n = 1; n <= physical && continue_operation_; ++n) {
    cursor_.ReadSlotsAhead(n, physical);
    TRecord* slot = cursor_.GetRecordBuffer(n, kReadNoAhead);
    // A slot that cannot be fetched is treated as a corrupt file, which ends the copy through
    // Run's cleanup.
    if (slot == nullptr) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
    const bool live = !slot->IsFree();
    // The slot is copied out and released before the target is written, so no source buffer is
    // held during the append; the copy is capped at the source record's size.
    if (live) std::copy_n(slot->Data(), std::min<size_t>(slot->Size(), source.size()), source.begin());
    cursor_.ReleaseRecordBuffer(slot);
    if (live) CopyRecord(target, source.data(), image.data());
    // Computed in 64 bits so n times 100 cannot overflow; n 3 of 7 gives 42.
    const auto percent = static_cast<uint16_t>(uint64_t{n} * 100 / physical);
    if (percent >= reported + step && percent > reported) {
      reported = percent;
      cursor_.DoProgress(percent);
    }
  }
  if (reported != 100) cursor_.DoProgress(100);
  target.EndTextKeyBulk();
  // The counter is raised to last_autoinc only when the appends left it lower, never lowered.
  if (target.GetLastAutoInc() < last_autoinc) target.SetLastAutoInc(last_autoinc);
  // Carries the last RecordID over, so RecordIDs given later do not reuse ones the old table gave
  // out.
  target.SetLastRecordID(cursor_.GetLastRecordID());
  target.CloseCursor();
  return continue_operation_;
}

// One live record: its fields by number into the new layout, then appended
// under its own RecordID; a refused append is a loss, not a failure.
void TTableAlter::CopyRecord(TDataCursor& target, uint8_t* source, uint8_t* image) {
  // The image is reset for each record, so nothing carries over from the one before.
  target.InitRecord(image);
  for (uint16_t position = 1; position <= cursor_.GetFieldCount() && continue_operation_; ++position) {
    const TFieldDesc& old_field = cursor_.GetFieldDescChecked(position);
    // Computed fields have no stored value to move.
    if (old_field.computed) continue;
    const uint16_t to = new_position_[old_field.number];
    // A dropped field is reported once for each live record that has it.
    if (to == 0) {
      ReportLoss(TDataLossCause::FieldDeletion, old_field.name);
      continue;
    }
    CopyField(target, old_field, target.GetFieldDescChecked(to), source, image);
  }
  if (continue_operation_) {
    // The record keeps its RecordID in the new table.
    TDataCursor::SetRecordID(image, TDataCursor::GetRecordID(source));
    try {
      target.AppendRecord(image);
    } catch (const EVORLEKEngineError& error) {
      target.FreeAllBlobs(true, true);
      const TErrorCode code = error.ErrorCode();
      if (code == VORLEK_KEYVIOL)
        ReportLoss(TDataLossCause::KeyViolation, error.Context().index);
      else if (code == VORLEK_MINVALERR || code == VORLEK_MAXVALERR || code == VORLEK_REQDERR)
        ReportLoss(TDataLossCause::ValidityCheckFail, error.Context().field);
      else
        ReportLoss(TDataLossCause::Unknown, {});
    }
  }
  // Blobs opened for this record are freed on both cursors, whichever way it went.
  target.FreeAllBlobs(true, true);
  cursor_.FreeAllBlobs(true, true);
}

void TTableAlter::CopyField(TDataCursor& target, const TFieldDesc& old_field, const TFieldDesc& new_field,
                            uint8_t* source, uint8_t* image) {
  bool is_null = false;
  // The buffer is at least 600 bytes and at least either record size, zeroed for each field, so
  // the conversion has room for the wider of the two values.
  value_.assign(std::max<size_t>({cursor_.GetRecordSize(), target.GetRecordSize(), 600}), 0);
  cursor_.GetField(old_field.number, source, is_null, value_.data());
  if (is_null) {
    target.PutField(new_field.number, image, true, false, nullptr);
    return;
  }
  // A BLOB on one side only cannot be converted and counts as a loss; between two BLOB fields the
  // whole value is read into blob_ and written into a truncated target BLOB.
  if (old_field.type == kFieldTypeBlob || new_field.type == kFieldTypeBlob) {
    if (old_field.type != new_field.type) {
      ReportLoss(TDataLossCause::FieldConversion, old_field.name);
      return;
    }
    const uint32_t size = cursor_.OpenBlob(old_field.number, source, kBlobOpenRead);
    blob_.resize(size);
    cursor_.GetBlob(old_field.number, source, false, 0, size, blob_.data());
    cursor_.FreeBlob(old_field.number, source);
    target.OpenBlob(new_field.number, image, kBlobOpenReadWrite);
    target.TruncateBlob(new_field.number, image, false, 0);
    if (size > 0) target.PutBlob(new_field.number, image, false, 0, size, blob_.data());
    return;
  }
  // The value is converted in place in value_ to the new type, size and decimals; a value that
  // does not fit is a loss and the field stays as InitRecord left it.
  if (!ConvertFieldValue(old_field.type, old_field.physical_size, std::span(value_), new_field.physical_decimals,
                         new_field.physical_size, new_field.type)) {
    ReportLoss(TDataLossCause::FieldConversion, old_field.name);
    return;
  }
  target.PutField(new_field.number, image, false, true, value_.data());
}

}  // namespace vorlek
