/*
 * Turns index descriptors into their 768-byte image and back, builds the default primary and
 * full-text descriptors, works out key sizes from key field lists, and checks definitions before
 * they take a slot and stored slots when they are read. Field facts come only through the caller's
 * TIndexFieldLookup, and LookUpField keeps 0, the two system numbers and an empty lookup away from
 * it. The soundness checks are built from the smaller helpers: a count of the listed fields, a
 * search for a gap, a keyability test per field, and ExpectedKeySize, which sums KeyFieldSize over
 * the listed fields.
 */
#include "engine/core/index_desc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/core/buffer_cache.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// Image
// ---------------------------------------------------------------------------

TIndexDesc ReadIndexDesc(const uint8_t* image) {
  TIndexDesc desc;
  // A damaged length byte can exceed the 60-byte room; clamping keeps the read inside it, so a
  // length byte of 200 reads 60 bytes.
  const uint32_t name_length = std::min<uint32_t>(image[kIndexDescNameOffset], kMaxIndexNameLength);
  desc.name.assign(reinterpret_cast<const char*>(image + kIndexDescNameOffset + 1), name_length);
  desc.key_size = ReadUInt16Value(image + kIndexDescKeySizeOffset);
  desc.descending = image[kIndexDescDescendingOffset];
  desc.case_insensitive = image[kIndexDescCaseInsensitiveOffset];
  desc.unique = image[kIndexDescUniqueOffset];
  desc.key_compression = image[kIndexDescCompressionOffset];
  desc.key_field_count = image[kIndexDescFieldCountOffset];
  // All 128 flags and numbers are read whatever key_field_count says, so non-zero numbers after
  // the end of the list stay visible to KeyFieldListHasGap.
  std::copy_n(image + kIndexDescDescendingFlagsOffset, kMaxIndexKeyFields, desc.descending_flags.begin());
  for (uint32_t i = 0; i < kMaxIndexKeyFields; ++i)
    desc.key_field_numbers[i] = ReadUInt16Value(image + kIndexDescFieldNumbersOffset + 2 * i);
  desc.text_index = image[kIndexDescTextIndexOffset];
  desc.repair_flag = image[kIndexDescRepairFlagOffset];
  return desc;
}

void WriteIndexDesc(const TIndexDesc& desc, uint8_t* image) {
  // Zeroing first leaves the reserved ranges, byte 516 and the unused name room zero, since the
  // steps below write only the defined fields.
  std::memset(image, 0, kIndexDescSize);
  // A name longer than 60 is cut, and ReadIndexDesc clamps the same way, so reading the image back
  // gives the cut name.
  const size_t name_length = std::min<size_t>(desc.name.size(), kMaxIndexNameLength);
  image[kIndexDescNameOffset] = static_cast<uint8_t>(name_length);
  std::memcpy(image + kIndexDescNameOffset + 1, desc.name.data(), name_length);
  WriteUInt16Value(image + kIndexDescKeySizeOffset, desc.key_size);
  image[kIndexDescDescendingOffset] = desc.descending;
  image[kIndexDescCaseInsensitiveOffset] = desc.case_insensitive;
  image[kIndexDescUniqueOffset] = desc.unique;
  image[kIndexDescCompressionOffset] = desc.key_compression;
  image[kIndexDescFieldCountOffset] = desc.key_field_count;
  std::copy(desc.descending_flags.begin(), desc.descending_flags.end(), image + kIndexDescDescendingFlagsOffset);
  // Written at every table creation, a statement's answer included: on a
  // little-endian machine the numbers are their own image.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(image + kIndexDescFieldNumbersOffset, desc.key_field_numbers.data(), 2 * kMaxIndexKeyFields);
  } else {
    // Byte by byte on other hosts, giving the same little-endian image as the copy above.
    for (uint32_t i = 0; i < kMaxIndexKeyFields; ++i)
      WriteUInt16Value(image + kIndexDescFieldNumbersOffset + 2 * i, desc.key_field_numbers[i]);
  }
  image[kIndexDescTextIndexOffset] = desc.text_index;
  image[kIndexDescRepairFlagOffset] = desc.repair_flag;
}

// ---------------------------------------------------------------------------
// Standard descriptors and limits
// ---------------------------------------------------------------------------

TIndexDesc DefaultPrimaryIndexDesc() {
  TIndexDesc desc;
  // 5 is KeyFieldSize of the RecordID, and a unique index adds no suffix, so ExpectedKeySize also
  // gives 5 and IsSoundIndexDesc accepts this descriptor when the page size allows it.
  desc.key_size = kRecordIDKeySize;
  desc.unique = 1;
  desc.key_field_count = 1;
  desc.key_field_numbers[0] = kRecordIDFieldNumber;
  return desc;
}

TIndexDesc DefaultTextIndexDesc() {
  TIndexDesc desc;
  // No key fields are listed and unique stays 0; IsSoundTextIndexDesc accepts a count of 0.
  desc.name = std::string(kTextIndexName);
  desc.key_size = kTextIndexKeySize;
  desc.key_compression = kKeyCompressionFull;
  desc.text_index = 1;
  return desc;
}

bool HasRecordIDFirst(const TIndexDesc& desc) { return desc.key_field_numbers[0] == kRecordIDFieldNumber; }

uint32_t MaxIndexKeySizeFor(uint32_t page_size) {
  // Three keys to a page at least, so that a split always leaves two pages
  // with keys and a separator for the parent.
  const uint32_t payload = page_size > kPageDiskHeaderSize ? page_size - kPageDiskHeaderSize : 0;
  return std::min(kMaxIndexKeySize, payload / 3);
}

bool IsValidIndexKeySize(uint32_t key_size, uint32_t page_size) {
  return key_size >= 1 && key_size <= MaxIndexKeySizeFor(page_size);
}

bool IsValidIndexNameStart(std::string_view name) { return !name.empty() && IsIdentStartChar(name.front()); }

bool SameIndexName(std::string_view a, std::string_view b) { return CompareNames(TrimBlanks(a), TrimBlanks(b)) == 0; }

// ---------------------------------------------------------------------------
// Key field lists
// ---------------------------------------------------------------------------

uint32_t CountListedKeyFields(const TIndexDesc& desc) {
  uint32_t count = 0;
  while (count < kMaxIndexKeyFields && desc.key_field_numbers[count] != 0) ++count;
  return count;
}

bool KeyFieldListHasGap(const TIndexDesc& desc) {
  const uint32_t listed = CountListedKeyFields(desc);
  // For the numbers {3, 0, 7} the count is 1, and the 7 after the 0 makes this true.
  return std::any_of(desc.key_field_numbers.begin() + listed, desc.key_field_numbers.end(),
                     [](uint16_t number) { return number != 0; });
}

namespace {

bool IsSystemFieldNumber(uint16_t number) {
  return number == kRecordIDFieldNumber || number == kRecordHashFieldNumber;
}

const TFieldDesc* LookUpField(uint16_t number, const TIndexFieldLookup& fields) {
  // A nullptr here means "no such field" to every caller, so an empty lookup makes all ordinary
  // fields unknown.
  if (number == 0 || IsSystemFieldNumber(number) || !fields) return nullptr;
  return fields(number);
}

}  // namespace

bool IsKeyableField(uint16_t number, const TIndexFieldLookup& fields) {
  // The system numbers are keyable without a lookup, because LookUpField would return nullptr for
  // them.
  if (IsSystemFieldNumber(number)) return true;
  const TFieldDesc* field = LookUpField(number, fields);
  return field != nullptr && field->type != kFieldTypeBlob;
}

bool IsTextIndexableField(uint16_t number, const TIndexFieldLookup& fields) {
  const TFieldDesc* field = LookUpField(number, fields);
  if (field == nullptr) return false;
  return field->type == kFieldTypeString ||
         (field->type == kFieldTypeBlob && field->subtype == kFieldSubtypeMemo);
}

uint32_t KeyFieldSize(uint16_t number, const TIndexFieldLookup& fields) {
  if (number == kRecordIDFieldNumber) return kRecordIDKeySize;
  if (number == kRecordHashFieldNumber) return kRecordHashKeySize;
  const TFieldDesc* field = LookUpField(number, fields);
  if (field == nullptr) return 0;
  // The extra byte is the per-field byte the system sizes also include. A field with a value size
  // of 8 takes 9 key bytes.
  return 1 + uint32_t{FieldValueSize(*field)};
}

uint32_t SumKeyFieldSizes(const TIndexDesc& desc, const TIndexFieldLookup& fields) {
  uint32_t sum = 0;
  const uint32_t listed = CountListedKeyFields(desc);
  // An unknown number adds 0, so a sum alone does not prove the fields exist; IsSoundIndexDesc
  // tests each field with IsKeyableField before it compares sizes.
  for (uint32_t i = 0; i < listed; ++i) sum += KeyFieldSize(desc.key_field_numbers[i], fields);
  return sum;
}

uint32_t ExpectedKeySize(const TIndexDesc& desc, const TIndexFieldLookup& fields) {
  // Two fields of 9 and 5 bytes give 14 when unique and 18 when not, the 4 being the RecordID
  // suffix.
  return SumKeyFieldSizes(desc, fields) + (desc.unique != 0 ? 0 : kNonUniqueKeySuffixSize);
}

// ---------------------------------------------------------------------------
// Definition checks
// ---------------------------------------------------------------------------

namespace {

// The first BLOB field among the definition's key fields.
TIndexDefinitionFault FindBlobKeyField(const TIndexDesc& definition, const TIndexFieldLookup& fields) {
  // Clamping keeps the loop inside the 128-entry array. Both callers already refuse a larger count
  // with VORLEK_INDEXLIMIT before they get here.
  const uint32_t count = std::min<uint32_t>(definition.key_field_count, kMaxIndexKeyFields);
  for (uint32_t i = 0; i < count; ++i) {
    const TFieldDesc* field = LookUpField(definition.key_field_numbers[i], fields);
    // Only the first BLOB field is reported, by name, so the error can say which field it is.
    if (field != nullptr && field->type == kFieldTypeBlob) return {VORLEK_SEARCHCOLREQD, field->name};
  }
  return {};
}

}  // namespace

TIndexDefinitionFault CheckPrimaryIndexDefinition(const TIndexDesc& current, const TIndexDesc& definition,
                                                  const TIndexFieldLookup& fields) {
  // A primary index somebody defined stays: its keys decide the table's order
  // and may be referred to from elsewhere.
  if (current.key_size != 0 && !HasRecordIDFirst(current)) return {VORLEK_PRIMARYKEYREDEFINE, {}};
  if (definition.key_field_count > kMaxIndexKeyFields) return {VORLEK_INDEXLIMIT, {}};
  return FindBlobKeyField(definition, fields);
}

TIndexDefinitionFault CheckSecondaryIndexDefinition(const TIndexDesc& definition,
                                                    std::span<const TIndexDesc> secondaries,
                                                    const TIndexFieldLookup& fields) {
  // Uses >= because the definition would add one more: with 30 secondaries already present, it is
  // refused.
  if (secondaries.size() >= kMaxSecondaryIndexes) return {VORLEK_INDEXLIMIT, {}};
  if (definition.key_field_count > kMaxIndexKeyFields) return {VORLEK_INDEXLIMIT, {}};
  if (definition.name.empty()) return {VORLEK_INDEXNAMEREQUIRED, {}};
  if (!IsValidIndexNameStart(definition.name)) return {VORLEK_INVALIDINDEXNAME, {}};
  // Only the existing secondaries are compared, so a name already in use is refused with
  // VORLEK_INDEXEXISTS.
  for (const TIndexDesc& existing : secondaries)
    if (SameIndexName(existing.name, definition.name)) return {VORLEK_INDEXEXISTS, {}};
  return FindBlobKeyField(definition, fields);
}

bool IsSoundIndexDesc(uint8_t slot, const TIndexDesc& desc, uint32_t page_size, const TIndexFieldLookup& fields) {
  if (slot == kPrimaryIndexSlot) {
    // A first key field of 0 means the primary has an empty key list.
    if (!desc.name.empty() || desc.unique != 1 || desc.key_field_numbers[0] == 0) return false;
  } else {
    if (!IsValidIndexNameStart(desc.name) || desc.name.size() > kMaxIndexNameLength) return false;
  }
  if (desc.key_field_count < 1 || desc.key_field_count > kMaxIndexKeyFields) return false;
  if (KeyFieldListHasGap(desc)) return false;
  const uint32_t listed = CountListedKeyFields(desc);
  // Runs after the gap test, so a stored count that differs from the listed fields fails here even
  // when the list itself is well formed.
  if (listed != desc.key_field_count) return false;
  for (uint32_t i = 0; i < listed; ++i)
    if (!IsKeyableField(desc.key_field_numbers[i], fields)) return false;
  const uint32_t key_size = ExpectedKeySize(desc, fields);  // with the RecordID suffix
  // The stored size must equal the derived size exactly; being within the page limit is not
  // enough.
  return IsValidIndexKeySize(key_size, page_size) && desc.key_size == key_size;
}

bool IsSoundTextIndexDesc(const TIndexDesc& desc, const TIndexFieldLookup& fields) {
  // The fixed properties are checked first; key fields are checked only once these match.
  if (!SameIndexName(desc.name, kTextIndexName) || desc.key_size != kTextIndexKeySize ||
      desc.key_compression != kKeyCompressionFull || desc.text_index == 0)
    return false;
  if (desc.key_field_count > kMaxIndexKeyFields || KeyFieldListHasGap(desc)) return false;
  if (CountListedKeyFields(desc) != desc.key_field_count) return false;
  // By this point key_field_count equals the listed count, so the loop visits exactly the listed
  // fields.
  for (uint32_t i = 0; i < desc.key_field_count; ++i)
    if (!IsTextIndexableField(desc.key_field_numbers[i], fields)) return false;
  return true;
}

}  // namespace vorlek
