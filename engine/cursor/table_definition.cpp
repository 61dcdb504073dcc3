/*
 * Checks and normalises a table definition before any file is made for it, and compares old and
 * new definitions for an alter. ValidateTableDefinition runs the table-wide limits first, then
 * ValidateFieldDefs (names, types, sizes, physical sizes, record offsets), then ValidateIndexDefs,
 * which completes the primary and each secondary index through CompleteKey and the full-text index
 * through CompleteTextIndex. Fields are found by number with a linear search, so the index checks
 * rely on the unique numbers CheckFieldType demands. Every failure goes through
 * RaiseDefinitionError, which never returns. GetDefaultIndexPageSize and DeclaredKeySize work from
 * declared types only and raise nothing.
 */
#include "engine/cursor/table_definition.h"

#include <algorithm>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/record_image.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// Page sizes proposed for a new table, by the largest key it must hold.
inline constexpr uint32_t kSmallKeyLimit = 256;
inline constexpr uint32_t kMediumKeyLimit = 512;
inline constexpr int32_t kSmallKeyPageSize = 4096;
inline constexpr int32_t kMediumKeyPageSize = 8192;
inline constexpr int32_t kLargeKeyPageSize = 16384;

// Declared noreturn: callers such as CompleteKey dereference a field pointer right after a null
// test that calls this, which is only sound because control never comes back.
[[noreturn]] void RaiseDefinitionError(TErrorCode code, const TDefinitionContext& context,
                                       std::string_view field = {}, std::string_view index = {}) {
  Engine().RaiseError(code, {.database = context.database, .table = context.table, .field = field, .index = index});
}

// A name as a descriptor stores it: blanks trimmed, at most max_length
// characters.
std::string NormalizedName(std::string_view name, uint32_t max_length) {
  const std::string_view trimmed = TrimBlanks(name);
  // substr clamps the count, so a shorter name comes back whole: "  Price  " with a limit of 60
  // becomes "Price", and a 70-character name keeps its first 60.
  return std::string(trimmed.substr(0, max_length));
}

bool IsSystemFieldName(std::string_view name) {
  return CompareNames(name, "RecordID") == 0 || CompareNames(name, "RecordHash") == 0;
}

bool IsSystemFieldNumber(uint16_t number) {
  return number == kRecordIDFieldNumber || number == kRecordHashFieldNumber;
}

// The types whose definitions carry a declared size.
bool HasDeclaredSize(TFieldType type) {
  return type == kFieldTypeString || type == kFieldTypeBytes || type == kFieldTypeVarBytes;
}

uint16_t MaxDeclaredSize(const TFieldDesc& field) {
  if (field.type == kFieldTypeString &&
      NormalizeFieldSubtype(field.type, field.subtype) == kFieldSubtypeWideChar) {
    return kMaxDeclaredWideFieldSize;
  }
  return kMaxDeclaredFieldSize;
}

// The first field with that number, or nullptr; the search is linear over the span.
const TFieldDesc* FindFieldByNumber(std::span<const TFieldDesc> fields, uint16_t number) {
  auto found = std::find_if(fields.begin(), fields.end(),
                            [number](const TFieldDesc& field) { return field.number == number; });
  return found == fields.end() ? nullptr : &*found;
}

// The field's own name is rewritten in place; the others are normalised only for the comparison,
// so " price" and "PRICE " clash even before the later field has been visited.
void CheckFieldNames(std::span<TFieldDesc> fields, size_t position, const TDefinitionContext& context) {
  TFieldDesc& field = fields[position];
  field.name = NormalizedName(field.name, kMaxFieldNameLength);
  // Short-circuit order matters: front() is reached only once the name is known not to be empty.
  if (field.name.empty() || IsSystemFieldName(field.name) || !IsIdentStartChar(field.name.front())) {
    RaiseDefinitionError(VORLEK_INVALIDFIELDNAME, context, field.name);
  }
  for (size_t other = 0; other < fields.size(); ++other) {
    if (other != position &&
        CompareNames(NormalizedName(fields[other].name, kMaxFieldNameLength), field.name) == 0) {
      RaiseDefinitionError(VORLEK_INVALIDFIELDNAME, context, field.name);
    }
  }
}

void CheckFieldType(std::span<TFieldDesc> fields, size_t position, bool allow_computed,
                    const TDefinitionContext& context) {
  TFieldDesc& field = fields[position];
  // Two descriptors with one number would make FindFieldByNumber ambiguous for the index checks;
  // the later duplicate raises under its own name.
  for (size_t other = 0; other < fields.size(); ++other) {
    if (other != position && fields[other].number == field.number) {
      RaiseDefinitionError(VORLEK_INVALIDFLDTYPE, context, field.name);
    }
  }
  if (field.type == kFieldTypeNone) RaiseDefinitionError(VORLEK_INVALIDFLDTYPE, context, field.name);

  if (HasDeclaredSize(field.type)) {
    if (field.size < 1 || field.size > MaxDeclaredSize(field)) {
      RaiseDefinitionError(VORLEK_INVALIDFLDTYPE, context, field.name);
    }
  } else {
    // A size left on a type without a declared size is cleared, so nothing computed afterwards
    // sees a stale value.
    field.size = 0;
  }

  for (const std::string* text : {&field.default_value, &field.min_value, &field.max_value}) {
    if (!IsValidFieldValueText(*text, field.type)) RaiseDefinitionError(VORLEK_INVALIDVCHKSTRUCT, context, field.name);
  }

  // Any nonzero compression is refused unless the field is a BLOB and the mode is within the known
  // range.
  if (field.blob_compression != 0 &&
      (field.type != kFieldTypeBlob || field.blob_compression > kMaxBlobCompression)) {
    RaiseDefinitionError(VORLEK_INVALIDFLDTYPE, context, field.name);
  }
  if (field.computed && !allow_computed) RaiseDefinitionError(VORLEK_INVALIDFLDTYPE, context, field.name);
}

// The name of an index in messages.
std::string_view IndexDisplayName(const TIndexDesc& index, bool primary) {
  return primary ? kPrimaryIndexDisplayName : std::string_view(index.name);
}

// Steps shared by the primary and the secondary indexes: the key fields, the
// compression and the key size.
void CompleteKey(TIndexDesc& index, bool primary, int32_t page_size, std::span<const TFieldDesc> fields,
                 const TDefinitionContext& context) {
  const std::string_view index_name = IndexDisplayName(index, primary);
  const uint32_t listed = CountListedKeyFields(index);
  // The error names the first nonzero number found after the listed run of key fields.
  if (KeyFieldListHasGap(index)) {
    const uint16_t stray = *std::find_if(index.key_field_numbers.begin() + listed, index.key_field_numbers.end(),
                                         [](uint16_t number) { return number != 0; });
    RaiseDefinitionError(VORLEK_INVALIDIDXDESC, context, std::to_string(stray), index_name);
  }
  uint32_t key_size = 0;
  for (uint32_t i = 0; i < listed; ++i) {
    const uint16_t number = index.key_field_numbers[i];
    // System fields have fixed key sizes and need no descriptor.
    if (number == kRecordIDFieldNumber) {
      key_size += kRecordIDKeySize;
      continue;
    }
    if (number == kRecordHashFieldNumber) {
      key_size += kRecordHashKeySize;
      continue;
    }
    const TFieldDesc* field = FindFieldByNumber(fields, number);
    if (field == nullptr) RaiseDefinitionError(VORLEK_INVALIDIDXDESC, context, std::to_string(number), index_name);
    if (field->type == kFieldTypeBlob) RaiseDefinitionError(VORLEK_SEARCHCOLREQD, context, field->name, index_name);
    // Each ordinary key field takes its value size plus one byte; a 20-byte value adds 21.
    // Widening first keeps the sum in 32 bits.
    key_size += uint32_t{FieldValueSize(*field)} + 1;
  }
  // A compression mode the page code does not know would make every page of
  // the index unreadable.
  if (index.key_compression > kMaxKeyCompression) {
    RaiseDefinitionError(VORLEK_INVALIDIDXDESC, context, {}, index_name);
  }
  // The RecordID suffix of a non-unique index is part of every key: the limit
  // holds for the whole key.
  const bool has_key_fields = key_size > 0;
  if (index.unique == 0) key_size += kNonUniqueKeySuffixSize;
  if (!has_key_fields || !IsValidIndexKeySize(key_size, static_cast<uint32_t>(std::max(page_size, 0)))) {
    RaiseDefinitionError(VORLEK_INVALIDKEY, context, {}, index_name);
  }
  // Count and size are written back only once every check has passed, so a refused index keeps its
  // earlier values.
  index.key_field_count = static_cast<uint8_t>(listed);
  index.key_size = static_cast<uint16_t>(key_size);
}

void CompleteTextIndex(TIndexDesc& text_index, std::span<const TFieldDesc> fields, const TDefinitionContext& context) {
  // These attributes are forced whatever the caller supplied; only the key field list comes from
  // the input.
  text_index.name = std::string(kTextIndexName);
  text_index.key_size = kTextIndexKeySize;
  text_index.key_compression = kKeyCompressionFull;
  text_index.text_index = 1;
  const uint32_t listed = CountListedKeyFields(text_index);
  if (KeyFieldListHasGap(text_index)) {
    const uint16_t stray =
        *std::find_if(text_index.key_field_numbers.begin() + listed, text_index.key_field_numbers.end(),
                      [](uint16_t number) { return number != 0; });
    RaiseDefinitionError(VORLEK_INVALIDIDXDESC, context, std::to_string(stray), kTextIndexName);
  }
  for (uint32_t i = 0; i < listed; ++i) {
    const uint16_t number = text_index.key_field_numbers[i];
    // A system field number is refused here: it maps to nullptr and raises like an unknown field.
    const TFieldDesc* field = IsSystemFieldNumber(number) ? nullptr : FindFieldByNumber(fields, number);
    if (field == nullptr) RaiseDefinitionError(VORLEK_INVALIDIDXDESC, context, std::to_string(number), kTextIndexName);
    const bool words_readable = field->type == kFieldTypeString ||
                                (field->type == kFieldTypeBlob && field->subtype == kFieldSubtypeMemo);
    if (!words_readable) RaiseDefinitionError(VORLEK_SEARCHCOLREQD, context, field->name, kTextIndexName);
  }
  text_index.key_field_count = static_cast<uint8_t>(listed);
}

// The value size of a field as its declaration gives it, before any check
// has computed its physical size.
uint32_t DeclaredKeyFieldSize(std::span<const TFieldDesc> fields, uint16_t number) {
  if (number == kRecordIDFieldNumber) return kRecordIDKeySize;
  if (number == kRecordHashFieldNumber) return kRecordHashKeySize;
  const TFieldDesc* field = FindFieldByNumber(fields, number);
  if (field == nullptr) return 0;
  // The declared size is passed only for types that carry one, matching what CheckFieldType would
  // later reset to 0.
  const uint16_t declared = HasDeclaredSize(field->type) ? field->size : 0;
  return uint32_t{FieldValueSizeOf(field->type, FieldStoredSize(field->type, field->subtype, declared))} + 1;
}

uint32_t DeclaredKeySize(const TIndexDesc& index, std::span<const TFieldDesc> fields) {
  uint32_t key_size = 0;
  const uint32_t listed = CountListedKeyFields(index);
  for (uint32_t i = 0; i < listed; ++i) key_size += DeclaredKeyFieldSize(fields, index.key_field_numbers[i]);
  return key_size + (index.unique != 0 ? 0 : kNonUniqueKeySuffixSize);
}

}  // namespace

void ValidateTableDefinition(TTableDefinition& definition, const TDefinitionContext& context) {
  if (definition.encrypted) {
    // Only the trimmed view is checked; the stored password is left as given.
    const std::string_view password = TrimBlanks(definition.password);
    if (password.empty() || password.size() > kMaxTablePasswordLength) {
      RaiseDefinitionError(VORLEK_INVALIDPASSWORD, context);
    }
  }
  if (definition.locale_id != 0 && !IsValidLocaleId(definition.locale_id)) {
    RaiseDefinitionError(VORLEK_CANNOTLOADLDDRV, context);
  }
  // Table-wide limits are checked in this order and the first one that fails raises; nothing below
  // has run yet.
  if (definition.fields.empty() || definition.fields.size() > kMaxFieldCount) {
    RaiseDefinitionError(VORLEK_FLDLIMIT, context);
  }
  if (definition.index_page_size < kMinIndexPageSize || definition.index_page_size > kMaxIndexPageSize) {
    RaiseDefinitionError(VORLEK_INDEXLIMIT, context);
  }
  if (definition.secondary_indexes.size() > kMaxSecondaryIndexes) RaiseDefinitionError(VORLEK_INDEXLIMIT, context);
  if (definition.blob_block_size < kMinBlobBlockSize || definition.blob_block_size > kMaxBlobBlockSize) {
    RaiseDefinitionError(VORLEK_BLOBLIMIT, context);
  }

  // Record offsets are assigned and computed fields refused, since a created table stores every
  // field it defines.
  ValidateFieldDefs(definition.fields, true, false, context);
  const auto blob_fields = std::count_if(definition.fields.begin(), definition.fields.end(),
                                         [](const TFieldDesc& field) { return field.type == kFieldTypeBlob; });
  if (blob_fields > static_cast<std::ptrdiff_t>(kMaxBlobFieldCount)) RaiseDefinitionError(VORLEK_BLOBLIMIT, context);
  // Checked after the field pass, so names and sizes have already been normalised when the record
  // size is summed.
  if (RecordSizeFor(definition.fields) > kMaxRecordSize) RaiseDefinitionError(VORLEK_RECTOOBIG, context);

  ValidateIndexDefs(definition.index_page_size, definition.primary_index, definition.secondary_indexes,
                    definition.text_index, definition.fields, context);
}

uint32_t ValidateFieldDefs(std::span<TFieldDesc> fields, bool assign_offsets, bool allow_computed,
                           const TDefinitionContext& context) {
  // Offsets start after the record header; the return value includes it.
  uint32_t offset = kRecordHeaderSize;
  for (size_t position = 0; position < fields.size(); ++position) {
    CheckFieldNames(fields, position, context);
    CheckFieldType(fields, position, allow_computed, context);
    TFieldDesc& field = fields[position];
    // Scale is cleared before the physical size and scale are computed from the descriptor.
    if (field.type != kFieldTypeBcd) field.decimals = 0;
    CalcFieldPhysicalSize(field);
    CalcFieldPhysicalDecimals(field);
    // Computed fields get no offset and do not advance the running total.
    if (field.computed) continue;
    // The record size check refuses offsets beyond 65535 before they are
    // used; until then they saturate rather than wrap.
    if (assign_offsets) field.offset = static_cast<uint16_t>(std::min<uint32_t>(offset, UINT16_MAX));
    offset += FieldSlotSize(field);
  }
  return offset;
}

void ValidateIndexDefs(int32_t page_size, TIndexDesc& primary, std::span<TIndexDesc> secondaries,
                       TIndexDesc& text_index, std::span<const TFieldDesc> fields, const TDefinitionContext& context) {
  // Whatever name or uniqueness the caller gave, the primary ends unnamed and unique.
  primary.name.clear();
  primary.unique = 1;
  // An empty first key slot replaces the whole descriptor with the default primary, discarding any
  // other settings on it.
  if (primary.key_field_numbers[0] == 0) primary = DefaultPrimaryIndexDesc();
  CompleteKey(primary, true, page_size, fields, context);

  for (size_t position = 0; position < secondaries.size(); ++position) {
    TIndexDesc& index = secondaries[position];
    // As with fields, the current name is rewritten while the others are normalised only for the
    // duplicate test.
    index.name = NormalizedName(index.name, kMaxIndexNameLength);
    if (!IsValidIndexNameStart(index.name)) RaiseDefinitionError(VORLEK_INVALIDINDEXNAME, context, {}, index.name);
    for (size_t other = 0; other < secondaries.size(); ++other) {
      if (other != position &&
          CompareNames(NormalizedName(secondaries[other].name, kMaxIndexNameLength), index.name) == 0) {
        RaiseDefinitionError(VORLEK_INDEXEXISTS, context, {}, index.name);
      }
    }
    CompleteKey(index, false, page_size, fields, context);
  }

  CompleteTextIndex(text_index, fields, context);
}

int32_t GetDefaultIndexPageSize(std::span<const TFieldDesc> fields, const TIndexDesc& primary,
                                std::span<const TIndexDesc> secondaries) {
  // The primary as the checks complete it: unique, and the RecordID alone
  // when it names no field.
  TIndexDesc completed_primary = primary;
  // Mirrors ValidateIndexDefs so the proposal sizes the primary the checks would actually build.
  completed_primary.unique = 1;
  if (completed_primary.key_field_numbers[0] == 0) completed_primary = DefaultPrimaryIndexDesc();
  uint32_t largest = DeclaredKeySize(completed_primary, fields);
  for (const TIndexDesc& index : secondaries) largest = std::max(largest, DeclaredKeySize(index, fields));
  // Example: a largest key of 256 bytes gives 4096, 300 gives 8192, 513 gives 16384; 512 itself
  // still gives 8192.
  if (largest <= kSmallKeyLimit) return kSmallKeyPageSize;
  if (largest > kMediumKeyLimit) return kLargeKeyPageSize;
  return kMediumKeyPageSize;
}

bool FieldDefsDiffer(const TFieldDesc& old_field, const TFieldDesc& new_field) {
  // Once these match, every later comparison is between fields of the same number and type.
  if (old_field.number != new_field.number || old_field.type != new_field.type) return true;
  // An AutoInc fills its values itself: the existing values must be read
  // again even though the stored image is the same.
  const bool becomes_autoinc = old_field.type == kFieldTypeInteger && old_field.subtype != kFieldSubtypeAutoInc &&
                               new_field.subtype == kFieldSubtypeAutoInc;
  if (becomes_autoinc) return true;
  // A subtype change other than to AutoInc counts only where it changes one of these stored
  // attributes.
  if (old_field.physical_size != new_field.physical_size ||
      old_field.physical_decimals != new_field.physical_decimals || old_field.required != new_field.required ||
      old_field.character_case != new_field.character_case ||
      old_field.blob_compression != new_field.blob_compression) {
    return true;
  }
  return CompareNames(old_field.default_value, new_field.default_value) != 0 ||
         CompareNames(old_field.min_value, new_field.min_value) != 0 ||
         CompareNames(old_field.max_value, new_field.max_value) != 0;
}

bool IndexDefsEquivalent(const TIndexDesc& old_index, const TIndexDesc& new_index,
                         std::span<const TFieldDesc> old_fields, std::span<const TFieldDesc> new_fields,
                         const TDefinitionContext& context) {
  // Cheap header comparisons first; any mismatch ends the test before fields are looked up.
  if (old_index.key_size != new_index.key_size || old_index.descending != new_index.descending ||
      old_index.case_insensitive != new_index.case_insensitive || old_index.unique != new_index.unique ||
      old_index.key_compression != new_index.key_compression ||
      old_index.key_field_count != new_index.key_field_count) {
    return false;
  }
  // Clamped so a corrupt count cannot index past the key arrays.
  const uint32_t count = std::min<uint32_t>(new_index.key_field_count, kMaxIndexKeyFields);
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t number = new_index.key_field_numbers[i];
    const TFieldDesc* new_field = IsSystemFieldNumber(number) ? nullptr : FindFieldByNumber(new_fields, number);
    // Tested before the number comparison, so a key field missing from the new fields raises even
    // when the old index used another number there.
    if (!IsSystemFieldNumber(number) && new_field == nullptr) {
      RaiseDefinitionError(VORLEK_OUTOFRANGE, context, std::to_string(number));
    }
    if (old_index.key_field_numbers[i] != number ||
        old_index.descending_flags[i] != new_index.descending_flags[i]) {
      return false;
    }
    if (new_field == nullptr) continue;  // a system field never changes
    const TFieldDesc* old_field = FindFieldByNumber(old_fields, number);
    // A field absent from the old definition, or one FieldDefsDiffer reports as changed, makes the
    // index differ.
    if (old_field == nullptr || FieldDefsDiffer(*old_field, *new_field)) return false;
  }
  return true;
}

}  // namespace vorlek
