/*
 * Checks the index descriptor code. WriteIndexDesc lays a TIndexDesc into a fixed kIndexDescSize
 * byte image, and ReadIndexDesc turns that image back into an equal descriptor. KeyFieldSize and
 * ExpectedKeySize work out key sizes from a field lookup, and MaxIndexKeySizeFor bounds them by
 * page size. CheckSecondaryIndexDefinition and CheckPrimaryIndexDefinition report the first fault
 * of a new definition. IsSoundIndexDesc and IsSoundTextIndexDesc judge descriptors already stored
 * in a slot.
 */
#include "engine/core/index_desc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/lib/field_types.h"
#include "testing/field_map.h"

namespace vorlek {
namespace {

using testing::KeyedIndex;

// Reads a little-endian 16-bit value: the byte at offset is the low half, so the bytes 0x34, 0x12
// give 0x1234.
uint16_t Word(const uint8_t* image, uint32_t offset) {
  return static_cast<uint16_t>(image[offset] | (image[offset + 1] << 8));
}

// A small table: 1 Integer "id", 2 String(20) "name", 3 Memo "notes",
// 4 Graphic "photo", 5 BCD "amount", 6 Date "born".
class TFields : public testing::TFieldMap {
 public:
  // The string keeps 21 stored bytes for 20 characters, and the key sizes tested below follow from
  // these stored sizes.
  TFields() {
    Add(1, "id", kFieldTypeInteger, kFieldSubtypeNone, 4);
    Add(2, "name", kFieldTypeString, kFieldSubtypeNone, 21);
    Add(3, "notes", kFieldTypeBlob, kFieldSubtypeMemo, kBlobReferenceSize);
    Add(4, "photo", kFieldTypeBlob, kFieldSubtypeGraphic, kBlobReferenceSize);
    Add(5, "amount", kFieldTypeBcd, kFieldSubtypeNone, kBcdStoredSize);
    Add(6, "born", kFieldTypeDate, kFieldSubtypeNone, 4);
  }
};

// The image is filled with 0xCC before writing, so any byte the writer skipped would read 0xCC
// where a 0 is expected.
TEST(IndexDescImage, EveryFieldAtItsOffset) {
  TIndexDesc desc = KeyedIndex("ByName", {2, 65535});
  desc.key_size = 27;
  desc.descending = 1;
  desc.case_insensitive = 1;
  desc.unique = 0;
  desc.key_compression = kKeyCompressionFull;
  desc.descending_flags[1] = 1;
  // Word 127 lands at 259 + 2 × 127 = 513, so its two bytes end right before the text-index flag
  // at 515.
  desc.key_field_numbers[127] = 0x1234;  // the last of the 128 words
  desc.text_index = 1;
  desc.repair_flag = 1;

  std::array<uint8_t, kIndexDescSize> image;
  image.fill(0xCC);
  WriteIndexDesc(desc, image.data());
  // Byte 0 holds the name length, the name follows from byte 1, and the rest of its 60-byte room
  // is zero-filled.
  EXPECT_EQ(image[0], 6);
  EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 7), "ByName");
  for (uint32_t i = 7; i < 61; ++i) EXPECT_EQ(image[i], 0) << i;
  EXPECT_EQ(Word(image.data(), 61), 27);
  for (uint32_t i = 63; i < 126; ++i) EXPECT_EQ(image[i], 0) << i;
  // Single-byte fields follow in order: descending at 126, case-insensitive at 127, unique at 128,
  // key compression at 129 and the key field count at 130. One descending flag per key field
  // starts at 131, so flag 1 is at 132.
  EXPECT_EQ(image[126], 1);
  EXPECT_EQ(image[127], 1);
  EXPECT_EQ(image[128], 0);
  EXPECT_EQ(image[129], 3);
  EXPECT_EQ(image[130], 2);
  EXPECT_EQ(image[131], 0);
  EXPECT_EQ(image[132], 1);
  EXPECT_EQ(Word(image.data(), 259), 2);
  EXPECT_EQ(Word(image.data(), 261), 65535);
  EXPECT_EQ(Word(image.data(), 259 + 2 * 127), 0x1234);
  // After the 128 key field words (bytes 259 to 514) come the text-index flag at 515, a zero byte
  // and the repair flag at 517.
  EXPECT_EQ(image[515], 1);
  EXPECT_EQ(image[516], 0);
  EXPECT_EQ(image[517], 1);
  for (uint32_t i = 518; i < kIndexDescSize; ++i) EXPECT_EQ(image[i], 0) << i;

  EXPECT_EQ(ReadIndexDesc(image.data()), desc);
}

TEST(IndexDescImage, NamesAreCutToTheirRoom) {
  // A 70-character name overflows its 60 bytes of room, so only the first 60 characters are
  // stored, with a length byte of 60.
  TIndexDesc desc = KeyedIndex(std::string(70, 'x'), {1});
  std::array<uint8_t, kIndexDescSize> image{};
  WriteIndexDesc(desc, image.data());
  EXPECT_EQ(image[0], 60);
  EXPECT_EQ(image[61], 0);  // the key size is not overwritten by the name

  // A damaged length byte never reads beyond the 60 bytes of room.
  image[0] = 200;
  EXPECT_EQ(ReadIndexDesc(image.data()).name, std::string(60, 'x'));
}

// The default primary has no name, a 5-byte key, the unique flag and one key field, 65535, stored
// as 0xFF 0xFF. The text index has kTextIndexName with length 8, a 68-byte key, compression 3, the
// text flag and no key fields.
TEST(IndexDescImage, DefaultPrimaryAndTextIndex) {
  std::array<uint8_t, kIndexDescSize> image{};
  WriteIndexDesc(DefaultPrimaryIndexDesc(), image.data());
  std::array<uint8_t, kIndexDescSize> expected{};
  expected[61] = 5;
  expected[128] = 1;
  expected[130] = 1;
  expected[259] = 0xFF;
  expected[260] = 0xFF;
  EXPECT_EQ(image, expected);
  EXPECT_TRUE(HasRecordIDFirst(DefaultPrimaryIndexDesc()));

  WriteIndexDesc(DefaultTextIndexDesc(), image.data());
  expected = {};
  expected[0] = 8;
  std::copy(kTextIndexName.begin(), kTextIndexName.end(), expected.begin() + 1);
  expected[61] = 68;
  expected[129] = 3;
  expected[515] = 1;
  EXPECT_EQ(image, expected);
}

// Integer and String keys take one byte more than their stored size: 4 gives 5 and 21 gives 22. A
// field number the table lacks gives 0.
TEST(IndexKeySizes, FieldsAndPageLimits) {
  TFields fields;
  const TIndexFieldLookup lookup = fields.Lookup();
  EXPECT_EQ(KeyFieldSize(kRecordIDFieldNumber, lookup), 5u);
  EXPECT_EQ(KeyFieldSize(kRecordHashFieldNumber, lookup), 17u);
  EXPECT_EQ(KeyFieldSize(1, lookup), 5u);   // Integer
  EXPECT_EQ(KeyFieldSize(2, lookup), 22u);  // String of 21 stored bytes
  EXPECT_EQ(KeyFieldSize(5, lookup), 9u);   // BCD keys hold the 8-byte currency
  EXPECT_EQ(KeyFieldSize(99, lookup), 0u);

  // Unique: 5 for field 1 plus 22 for field 2 gives 27. The same fields in a non-unique index take
  // 4 more bytes, giving 31.
  EXPECT_EQ(ExpectedKeySize(KeyedIndex("a", {1, 2}, true), lookup), 27u);
  EXPECT_EQ(ExpectedKeySize(KeyedIndex("a", {1, 2}, false), lookup), 31u);

  // 1361 is the largest key valid on 4096-byte pages, since 1362 fails. On 16384-byte pages the
  // cap kMaxIndexKeySize applies instead, and 4107 is above it. A key size of 0 is refused.
  EXPECT_EQ(MaxIndexKeySizeFor(4096), 1361u);
  EXPECT_EQ(MaxIndexKeySizeFor(1024), 337u);
  EXPECT_EQ(MaxIndexKeySizeFor(16384), kMaxIndexKeySize);
  EXPECT_TRUE(IsValidIndexKeySize(1361, 4096));
  EXPECT_FALSE(IsValidIndexKeySize(1362, 4096));
  EXPECT_FALSE(IsValidIndexKeySize(0, 4096));
  EXPECT_FALSE(IsValidIndexKeySize(4107, 16384));
}

// A name may start with a letter, an underscore or a byte such as 0xC0, but not with a digit, a
// blank, 0xFF or nothing. SameIndexName ignores case and outer blanks.
TEST(IndexNames, StartAndSameness) {
  EXPECT_TRUE(IsValidIndexNameStart("abc"));
  EXPECT_TRUE(IsValidIndexNameStart("_x"));
  EXPECT_TRUE(IsValidIndexNameStart("\xC0x"));
  EXPECT_FALSE(IsValidIndexNameStart("1abc"));
  EXPECT_FALSE(IsValidIndexNameStart(" abc"));
  EXPECT_FALSE(IsValidIndexNameStart("\xFFx"));
  EXPECT_FALSE(IsValidIndexNameStart(""));
  EXPECT_TRUE(SameIndexName("idx", "IDX "));
  EXPECT_TRUE(SameIndexName(" Sys Text", "sys text"));
  EXPECT_FALSE(SameIndexName("idx", "idx2"));
}

// The cases fix the order of the checks: at most 30 secondaries, at most 128 key fields, a name
// present, a valid first character and a free name, and only then the key fields, whose fault
// names the field. The last case breaks both the name and field rules and gets the name error.
TEST(IndexDefinitionChecks, ErrorsInOrder) {
  TFields fields;
  const TIndexFieldLookup lookup = fields.Lookup();
  std::vector<TIndexDesc> existing;
  // Each stored name carries a trailing blank, so "idx2" clashes with one only because blanks and
  // case are ignored.
  for (int i = 1; i <= 3; ++i) existing.push_back(KeyedIndex("IDX" + std::to_string(i) + " ", {1}));
  const std::vector<TIndexDesc> thirty(30, KeyedIndex("full", {1}));
  TIndexDesc too_many_fields = KeyedIndex("wide", {1});
  too_many_fields.key_field_count = 129;

  struct TCase {
    const char* what;
    TIndexDesc definition;
    const std::vector<TIndexDesc>* secondaries;
    TErrorCode code;
    std::string field;
  } cases[] = {
      {"a sound definition", KeyedIndex("ByName", {2, 1}), &existing, 0, ""},
      {"a 31st secondary index", KeyedIndex("ByName", {2}), &thirty, VORLEK_INDEXLIMIT, ""},
      {"129 key fields", too_many_fields, &existing, VORLEK_INDEXLIMIT, ""},
      {"no name", KeyedIndex("", {2}), &existing, VORLEK_INDEXNAMEREQUIRED, ""},
      {"a digit first", KeyedIndex("1abc", {2}), &existing, VORLEK_INVALIDINDEXNAME, ""},
      {"a name taken but for case and blanks", KeyedIndex("idx2", {2}), &existing, VORLEK_INDEXEXISTS, ""},
      {"a memo key field", KeyedIndex("ByNotes", {2, 3}), &existing, VORLEK_SEARCHCOLREQD, "notes"},
      {"the name before the fields", KeyedIndex("", {3}), &existing, VORLEK_INDEXNAMEREQUIRED, ""},
  };
  for (const TCase& c : cases) {
    const TIndexDefinitionFault fault = CheckSecondaryIndexDefinition(c.definition, *c.secondaries, lookup);
    EXPECT_EQ(fault.code, c.code) << c.what;
    EXPECT_EQ(fault.field, c.field) << c.what;
  }

  // A primary may replace the default primary or an empty slot, but not one the user already
  // defined. The field-count limit and the ban on graphic key fields hold for primaries too.
  TIndexDesc user_primary = KeyedIndex("", {1}, true);
  user_primary.key_size = 5;
  struct TPrimaryCase {
    const char* what;
    TIndexDesc current;
    TIndexDesc definition;
    TErrorCode code;
  } primary_cases[] = {
      {"over the default primary", DefaultPrimaryIndexDesc(), KeyedIndex("", {1}, true), 0},
      {"over an undefined slot", TIndexDesc{}, KeyedIndex("", {2}, true), 0},
      {"over a user-defined primary", user_primary, KeyedIndex("", {2}, true), VORLEK_PRIMARYKEYREDEFINE},
      {"129 key fields", DefaultPrimaryIndexDesc(), too_many_fields, VORLEK_INDEXLIMIT},
      {"a graphic key field", DefaultPrimaryIndexDesc(), KeyedIndex("", {4}, true), VORLEK_SEARCHCOLREQD},
  };
  for (const TPrimaryCase& c : primary_cases)
    EXPECT_EQ(CheckPrimaryIndexDefinition(c.current, c.definition, lookup).code, c.code) << c.what;
}

TEST(IndexDescSoundness, StoredSlots) {
  TFields fields;
  const TIndexFieldLookup lookup = fields.Lookup();
  // The key size is filled in from ExpectedKeySize, so each case is wrong only in the way its
  // label says.
  auto sized = [&](TIndexDesc desc) {
    desc.key_size = static_cast<uint16_t>(ExpectedKeySize(desc, lookup));
    return desc;
  };
  // The count covers only field 1, yet the number 6 after a zero still makes the slot unsound.
  TIndexDesc gap = sized(KeyedIndex("gap", {1, 0, 6}));
  gap.key_field_count = 1;
  TIndexDesc wrong_size = sized(KeyedIndex("size", {1}));
  wrong_size.key_size += 1;
  TIndexDesc wrong_count = sized(KeyedIndex("count", {1, 6}));
  wrong_count.key_field_count = 3;
  TIndexDesc named_primary = DefaultPrimaryIndexDesc();
  named_primary.name = "p";
  TIndexDesc not_unique_primary = DefaultPrimaryIndexDesc();
  not_unique_primary.unique = 0;
  TIndexDesc huge = KeyedIndex("huge", {});
  // 62 × 22 = 1364 bytes is above the 1361 allowed with 4096-byte pages but fits with 8192-byte
  // pages.
  for (uint32_t i = 0; i < 62; ++i) huge.key_field_numbers[i] = 2;  // 62 x 22 bytes
  huge.key_field_count = 62;
  huge = sized(huge);

  struct TCase {
    const char* what;
    uint8_t slot;
    TIndexDesc desc;
    uint32_t page_size;
    bool sound;
  } cases[] = {
      {"the default primary", 0, DefaultPrimaryIndexDesc(), 4096, true},
      {"list 1, 6 then zeros", 1, sized(KeyedIndex("a", {1, 6})), 4096, true},
      {"list 1, 0, 6", 1, gap, 4096, false},
      {"a field the table lacks", 1, sized(KeyedIndex("a", {1, 7})), 4096, false},
      {"a memo field", 1, sized(KeyedIndex("a", {3})), 4096, false},
      {"no key field", 1, KeyedIndex("a", {}), 4096, false},
      {"a stored key size that is off", 1, wrong_size, 4096, false},
      {"a stored count that is off", 1, wrong_count, 4096, false},
      {"a digit first", 1, sized(KeyedIndex("9a", {1})), 4096, false},
      {"a named primary", 0, named_primary, 4096, false},
      {"a primary that is not unique", 0, not_unique_primary, 4096, false},
      {"1364 key bytes with 4096-byte pages", 1, huge, 4096, false},
      {"1364 key bytes with 8192-byte pages", 1, huge, 8192, true},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsSoundIndexDesc(c.slot, c.desc, c.page_size, lookup), c.sound) << c.what;

  // The text index may key on strings and memos but not on integers or graphics. Its name is
  // compared like other index names, so "SYS TEXT" passes, and its compression must stay full.
  TIndexDesc text = DefaultTextIndexDesc();
  EXPECT_TRUE(IsSoundTextIndexDesc(text, lookup));
  text.key_field_count = 2;
  text.key_field_numbers[0] = 2;  // a string
  text.key_field_numbers[1] = 3;  // a memo
  EXPECT_TRUE(IsSoundTextIndexDesc(text, lookup));
  text.key_field_numbers[1] = 1;  // an integer
  EXPECT_FALSE(IsSoundTextIndexDesc(text, lookup));
  text.key_field_numbers[1] = 4;  // a graphic
  EXPECT_FALSE(IsSoundTextIndexDesc(text, lookup));
  text = DefaultTextIndexDesc();
  text.name = "SYS TEXT";
  EXPECT_TRUE(IsSoundTextIndexDesc(text, lookup));
  text.key_compression = kKeyCompressionDuplicates;
  EXPECT_FALSE(IsSoundTextIndexDesc(text, lookup));
}

}  // namespace
}  // namespace vorlek
