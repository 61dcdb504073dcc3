/*
 * Exercises TDataCursor's field layer on the Items table that FieldTable builds. It checks how
 * PutField and GetField normalize and store each field type in a record buffer, how descriptors
 * are looked up, how BuildKey lays out index keys, and how CompareKeys, KeyOrderPrefix and
 * bookmarks order those keys. The fixture creates Items in a TTestDatabase, opens one cursor on it
 * and keeps a zeroed record buffer sized by GetRecordSize. Its helpers read a field's value bytes
 * past the null byte, put text or integers, and build a key after switching the cursor's current
 * index. Several tests also create a German-locale table to contrast collated order with the byte
 * order of locale 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/key_encoding.h"

namespace vorlek {
namespace {

using cursor_test::AppendThroughStorage;
using cursor_test::RaisedBy;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

// Field numbers of the test table.
constexpr uint16_t kName = 1;      // String(20)
constexpr uint16_t kCode = 2;      // FixedChar(10)
constexpr uint16_t kShout = 3;     // String(10), stored upper-case
constexpr uint16_t kQuiet = 4;     // String(10), stored lower-case
constexpr uint16_t kFlag = 5;      // Boolean
constexpr uint16_t kAmount = 6;    // Integer
constexpr uint16_t kNotes = 7;     // Memo
constexpr uint16_t kWide = 8;      // wide String(5)

// Index numbers of the test table.
constexpr uint8_t kByAmount = 1;     // non-unique, Amount
constexpr uint8_t kByNameDesc = 2;   // non-unique, Name descending
constexpr uint8_t kByNameNoCase = 3; // non-unique, Name case-insensitive
constexpr uint8_t kByFlagName = 4;   // unique, Flag then Name

// Builds the Items layout: eight user fields covering plain, fixed-length and case-option text, a
// boolean, an integer, a memo BLOB and a wide string, plus four secondary indexes numbered from 1
// in push order to match the kBy constants. The locale defaults to 0, which the tests treat as
// plain byte order; a locale id makes text case mapping and string keys follow it.
TTableDefinition FieldTable(uint32_t locale_id = 0) {
  TTableDefinition definition;
  definition.fields.push_back(MakeField(kName, "Name", kFieldTypeString, 0, 20));
  definition.fields.push_back(MakeField(kCode, "Code", kFieldTypeString, kFieldSubtypeFixedChar, 10));
  TFieldDesc shout = MakeField(kShout, "Shout", kFieldTypeString, 0, 10);
  shout.character_case = kCharacterCaseUpper;
  definition.fields.push_back(shout);
  TFieldDesc quiet = MakeField(kQuiet, "Quiet", kFieldTypeString, 0, 10);
  quiet.character_case = kCharacterCaseLower;
  definition.fields.push_back(quiet);
  definition.fields.push_back(MakeField(kFlag, "Flag", kFieldTypeBoolean));
  definition.fields.push_back(MakeField(kAmount, "Amount", kFieldTypeInteger));
  definition.fields.push_back(MakeField(kNotes, "Notes", kFieldTypeBlob, kFieldSubtypeMemo));
  definition.fields.push_back(MakeField(kWide, "Wide", kFieldTypeString, kFieldSubtypeWideChar, 5));
  definition.secondary_indexes.push_back(MakeIndex("ByAmount", {kAmount}));
  // Judged by the index constants' comments, the third argument marks uniqueness and the fourth
  // the descending field; ByNameNoCase passes true last to drop case from its keys.
  definition.secondary_indexes.push_back(MakeIndex("ByNameDesc", {kName}, false, {1}));
  definition.secondary_indexes.push_back(MakeIndex("ByNameNoCase", {kName}, false, {}, true));
  definition.secondary_indexes.push_back(MakeIndex("ByFlagName", {kFlag, kName}, true));
  definition.locale_id = locale_id;
  definition.index_page_size = 4096;
  return definition;
}

class CursorFieldsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh Items table and an all-zero record, so no field value carries over
  // between tests.
  CursorFieldsTest() {
    database_.CreateTable("Items", FieldTable());
    cursor_ = database_.Open("Items");
    record_.assign(cursor_->GetRecordSize(), 0);
  }

  // Returns the value bytes only: a slot starts at desc.offset with one null byte, followed by
  // physical_size value bytes, e.g. 21 bytes for String(20) Name.
  std::vector<uint8_t> Slot(uint16_t field) const {
    const TFieldDesc& desc = cursor_->GetFieldDesc(field);
    return {record_.begin() + desc.offset + 1, record_.begin() + desc.offset + 1 + desc.physical_size};
  }

  // Passes nullptr as the value buffer, so only the null flag is read.
  bool IsNull(uint16_t field) const {
    bool is_null = false;
    cursor_->GetField(field, record_.data(), is_null, nullptr);
    return is_null;
  }

  // Passes a zero-terminated string with both flags false, so the field's own rules alone decide
  // whether the result is NULL.
  void PutText(uint16_t field, const std::string& text) {
    cursor_->PutField(field, record_.data(), false, false, text.c_str());
  }

  // The value goes in the 4-byte layout WriteInt32Value produces, the one ReadInt32Value reads
  // back.
  void PutInteger(uint16_t field, int32_t value) {
    uint8_t bytes[4];
    WriteInt32Value(bytes, value);
    cursor_->PutField(field, record_.data(), false, false, bytes);
  }

  // Switches the fixture cursor's current index as a side effect, so later calls that depend on
  // the index, such as GetBookmarkSize, see this one; the buffer is sized from that index's
  // key_size.
  std::vector<uint8_t> Key(uint8_t index) {
    cursor_->SetIndexNumber(index);
    std::vector<uint8_t> key(cursor_->CurrentIndex().key_size);
    cursor_->BuildKey(record_.data(), key.data());
    return key;
  }

  // Declared before cursor_, so it is built before and destroyed after the cursor opened on it.
  TTestDatabase database_;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> record_;
};

// Zero-fills to size and copies at most size bytes, so it models both the zero padding after a
// stored value and the cut of longer text.
std::vector<uint8_t> Padded(const std::string& text, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  std::memcpy(bytes.data(), text.data(), std::min(text.size(), size));
  return bytes;
}

// ---------------------------------------------------------------------------
// Putting and getting values
// ---------------------------------------------------------------------------

TEST_F(CursorFieldsTest, StringsFollowTheFieldsRules) {
  // stored is the expected value bytes before zero padding; is_null is what GetField must report
  // afterwards.
  struct Case {
    const char* what;
    uint16_t field;
    const char* text;  // nullptr: NULL
    std::string stored;
    bool is_null;
  } cases[] = {
      {"trailing blanks are cut", kName, "abc   ", "abc", false},
      {"a fixed-length text keeps them", kCode, "abc   ", "abc   ", false},
      {"an empty text is NULL", kName, "", "", true},
      {"blanks alone are empty", kName, "    ", "", true},
      {"blanks alone stay in a fixed-length text", kCode, "  ", "  ", false},
      {"upper-case option", kShout, "MiXed up", "MIXED UP", false},
      {"lower-case option", kQuiet, "MiXed Up", "mixed up", false},
      {"cut to the size", kName, "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst", false},
      {"fixed-length cut to the size", kCode, "0123456789ABC", "0123456789", false},
      {"NULL", kName, nullptr, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whatever the slot held before is replaced.
    PutText(c.field, "zzzzzzzzzzzzzzzzzzzzzzzzz");
    cursor_->PutField(c.field, record_.data(), false, false, c.text);
    const TFieldDesc& desc = cursor_->GetFieldDesc(c.field);
    // Compares every value byte, so the zero padding after the stored text must also overwrite the
    // earlier z's.
    EXPECT_EQ(Slot(c.field), Padded(c.stored, desc.physical_size));
    EXPECT_EQ(IsNull(c.field), c.is_null);
  }
}

// Wide values take two bytes per code unit, low byte first: 'a','b' plus two trailing blanks keeps
// only 'ab', and the rest of the ten bytes that five units take stay zero.
TEST_F(CursorFieldsTest, WideStringsCountCodeUnits) {
  const uint16_t text[] = {'a', 'b', ' ', ' ', 0};
  cursor_->PutField(kWide, record_.data(), false, false, text);
  const std::vector<uint8_t> expected = {'a', 0, 'b', 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> slot = Slot(kWide);
  // The slot holds one byte more than five units take, so only the first ten are compared.
  slot.resize(expected.size());
  EXPECT_EQ(slot, expected);
  EXPECT_FALSE(IsNull(kWide));
  // A lone blank cuts to empty and reads as NULL, as for narrow strings.
  const uint16_t blanks[] = {' ', 0};
  cursor_->PutField(kWide, record_.data(), false, false, blanks);
  EXPECT_TRUE(IsNull(kWide));
}

// Checks that wide fields hold exactly size code units, cut trailing blanks, and change the case
// of whole characters, including one encoded as a surrogate pair.
TEST_F(CursorFieldsTest, WideStringsHoldTheirSizeAndTakeTheCaseOption) {
  // WIDECHAR(1), (3), (3) stored upper-case, (3) stored lower-case.
  TTableDefinition definition;
  definition.fields.push_back(MakeField(1, "One", kFieldTypeString, kFieldSubtypeWideChar, 1));
  definition.fields.push_back(MakeField(2, "Three", kFieldTypeString, kFieldSubtypeWideChar, 3));
  TFieldDesc shout = MakeField(3, "Shout", kFieldTypeString, kFieldSubtypeWideChar, 3);
  shout.character_case = kCharacterCaseUpper;
  definition.fields.push_back(shout);
  TFieldDesc quiet = MakeField(4, "Quiet", kFieldTypeString, kFieldSubtypeWideChar, 3);
  quiet.character_case = kCharacterCaseLower;
  definition.fields.push_back(quiet);
  definition.secondary_indexes.push_back(MakeIndex("ByShoutNoCase", {3}, false, {}, true));
  database_.CreateTable("Wide", definition);
  auto wide = database_.Open("Wide");
  std::vector<uint8_t> record(wide->GetRecordSize(), 0);

  struct Case {
    const char* what;
    uint16_t field;
    std::u16string text;
    std::u16string stored;  // empty: NULL
  } cases[] = {
      {"one character in WIDECHAR(1)", 1, u"x", u"x"},
      {"WIDECHAR(1) cut to one", 1, u"xy", u"x"},
      {"three characters in WIDECHAR(3)", 2, u"abc", u"abc"},
      {"cut to three", 2, u"abcd", u"abc"},
      {"trailing blanks cut", 2, u"a  ", u"a"},
      {"blanks alone are NULL", 2, u"   ", u""},
      {"upper-case option", 3, u"\u00e0b\u03c3", u"\u00c0B\u03a3"},
      {"upper case of a pair of surrogates", 3, u"\U00010428a", u"\U00010400A"},
      {"a capital with two letters stays (simple mapping)", 3, u"\u00dfa", u"\u00dfA"},
      {"lower-case option", 4, u"\u00c0B\u03a3", u"\u00e0b\u03c3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TFieldDesc& desc = wide->GetFieldDesc(c.field);
    // Each wide field must reserve two bytes per unit plus one, e.g. 7 for WIDECHAR(3).
    ASSERT_EQ(desc.physical_size, 2 * desc.size + 1);
    std::u16string text = c.text;  // zero-terminated by the string
    wide->PutField(c.field, record.data(), false, false, text.c_str());
    // Builds the expected bytes low byte first for each code unit, zero after the stored units.
    std::vector<uint8_t> expected(desc.physical_size, 0);
    for (size_t i = 0; i < c.stored.size(); ++i) {
      expected[2 * i] = static_cast<uint8_t>(c.stored[i] & 0xFF);
      expected[2 * i + 1] = static_cast<uint8_t>(c.stored[i] >> 8);
    }
    // Prefilled with 0xEE so the check also proves GetField writes the zero padding, not just the
    // value's units.
    std::vector<uint8_t> value(desc.physical_size, 0xEE);
    bool is_null = false;
    wide->GetField(c.field, record.data(), is_null, value.data());
    EXPECT_EQ(value, expected);
    EXPECT_EQ(is_null, c.stored.empty());
  }

  // A value and its case-insensitive key agree: the key of the upper-cased
  // value is the key of the value as given.
  const std::u16string given = u"\u00e0b\u03c3";
  wide->PutField(3, record.data(), false, false, given.c_str());
  wide->SetIndexNumber(1);
  std::vector<uint8_t> key(wide->CurrentIndex().key_size);
  wide->BuildKey(record.data(), key.data());
  // In the key the same units appear high byte first, e.g. 0x00C0 as 0x00,0xC0, unlike the record;
  // the slice starts after the key's leading null byte.
  const std::vector<uint8_t> upper_units = {0x00, 0xC0, 0x00, 'B', 0x03, 0xA3};
  EXPECT_EQ(std::vector<uint8_t>(key.begin() + 1, key.begin() + 1 + upper_units.size()), upper_units);
}

TEST_F(CursorFieldsTest, OtherTypesFollowTheirRules) {
  // Booleans are stored as 0 or 1.
  const uint8_t true_value[2] = {7, 1};
  cursor_->PutField(kFlag, record_.data(), false, false, true_value);
  EXPECT_EQ(Slot(kFlag), (std::vector<uint8_t>{1, 0}));
  EXPECT_FALSE(IsNull(kFlag));
  const uint8_t false_value[2] = {0, 0};
  cursor_->PutField(kFlag, record_.data(), false, false, false_value);
  EXPECT_EQ(Slot(kFlag), (std::vector<uint8_t>{0, 0}));
  EXPECT_FALSE(IsNull(kFlag));

  PutInteger(kAmount, -12345);
  int32_t amount = 0;
  uint8_t bytes[4];
  bool is_null = true;
  cursor_->GetField(kAmount, record_.data(), is_null, bytes);
  amount = ReadInt32Value(bytes);
  EXPECT_FALSE(is_null);
  EXPECT_EQ(amount, -12345);
  // A nullptr value makes the integer NULL and zeroes its four bytes rather than leaving -12345
  // behind.
  cursor_->PutField(kAmount, record_.data(), false, false, nullptr);
  EXPECT_TRUE(IsNull(kAmount));
  EXPECT_EQ(Slot(kAmount), std::vector<uint8_t>(4, 0));

  // A BLOB's value is its first-block word; a negative word is an open BLOB
  // whose emptiness the caller tells.
  struct BlobCase {
    int32_t word;
    bool caller_null;
    bool is_null;
  } blobs[] = {{0, false, true}, {12, true, false}, {-3, true, true}, {-3, false, false}};
  for (const BlobCase& b : blobs) {
    SCOPED_TRACE(b.word);
    // The stamp after the first-block word is left alone.
    const TFieldDesc& desc = cursor_->GetFieldDesc(kNotes);
    // offset + 5 skips the null byte and the 4-byte first-block word, landing on the stamp.
    WriteInt32Value(record_.data() + desc.offset + 5, 99);
    WriteInt32Value(bytes, b.word);
    cursor_->PutField(kNotes, record_.data(), b.caller_null, false, bytes);
    EXPECT_EQ(IsNull(kNotes), b.is_null);
    // Eight zeroed bytes show that GetField writes only the first four.
    uint8_t read_back[8] = {};
    cursor_->GetField(kNotes, record_.data(), is_null, read_back);
    EXPECT_EQ(ReadInt32Value(read_back), b.word);
    EXPECT_EQ(ReadInt32Value(read_back + 4), 0) << "only the first-block word is a BLOB's value";
    EXPECT_EQ(ReadInt32Value(record_.data() + desc.offset + 5), 99);
  }
}

TEST_F(CursorFieldsTest, SystemFieldsAreReadFromTheHeaderAndNeverWritten) {
  // The RecordID and the MD5 hash live in the record header, set here directly, and are read
  // through the field calls by their reserved numbers.
  SetRecordID(record_.data(), 4711);
  TMD5Digest hash{};
  hash[0] = 0xAB;
  hash[15] = 0xCD;
  SetRecordHash(record_.data(), hash);

  bool is_null = true;
  uint8_t id[4];
  cursor_->GetField(kRecordIDFieldNumber, record_.data(), is_null, id);
  EXPECT_FALSE(is_null);
  EXPECT_EQ(ReadInt32Value(id), 4711);
  uint8_t digest[16];
  is_null = true;
  cursor_->GetTableField(kRecordHashFieldNumber, record_.data(), is_null, digest);
  EXPECT_FALSE(is_null);
  EXPECT_EQ(digest[0], 0xAB);
  EXPECT_EQ(digest[15], 0xCD);

  // Slot copies: a system field's bytes, a field's null byte and value.
  uint8_t slot[8] = {};
  // For a system field GetFieldBytes copies its raw bytes; for a user field, as below, it copies
  // the null byte and then the value, which PutFieldBytes lays into another record.
  cursor_->GetFieldBytes(kRecordIDFieldNumber, record_.data(), slot);
  EXPECT_EQ(ReadInt32Value(slot), 4711);
  PutInteger(kAmount, 99);
  cursor_->GetFieldBytes(kAmount, record_.data(), slot);
  std::vector<uint8_t> copy(record_.size(), 0);
  cursor_->PutFieldBytes(kAmount, copy.data(), slot, true);
  EXPECT_EQ(copy[cursor_->GetFieldDesc(kAmount).offset], kFieldSlotHasValue);
  cursor_->GetField(kAmount, copy.data(), is_null, id);
  EXPECT_EQ(ReadInt32Value(id), 99);

  WriteInt32Value(id, 1);
  // Puts to RecordID and RecordHash, even a nullptr hash, leave the header as SetRecordID and
  // SetRecordHash wrote it.
  cursor_->PutField(kRecordIDFieldNumber, record_.data(), false, true, id);
  cursor_->PutTableField(kRecordHashFieldNumber, record_.data(), false, true, nullptr);
  EXPECT_EQ(GetRecordID(record_.data()), 4711);
  EXPECT_EQ(GetRecordHash(record_.data()), hash);
}

TEST_F(CursorFieldsTest, TableFieldPutsFollowTheSameRules) {
  // PutTableField applies Shout's upper-case option and trailing-blank cut: 'quiet  ' becomes
  // QUIET in the 11-byte slot.
  cursor_->PutTableField(kShout, record_.data(), false, false, "quiet  ");
  EXPECT_EQ(Slot(kShout), Padded("QUIET", 11));
  cursor_->PutTableField(kShout, record_.data(), false, false, "");
  EXPECT_TRUE(IsNull(kShout));
}

TEST_F(CursorFieldsTest, UpperCaseFollowsTheTableLocale) {
  // German, code page 1252: a-umlaut 0xE4 has the capital 0xC4.
  constexpr uint32_t kGerman = 0x0407;
  // Stops the test if the engine rejects the locale id, since every check below depends on it.
  ASSERT_TRUE(Engine().IsValidLocaleID(kGerman));
  database_.CreateTable("German", FieldTable(kGerman));
  auto german = database_.Open("German");
  std::vector<uint8_t> record(german->GetRecordSize(), 0);
  german->PutField(kShout, record.data(), false, false, "gr\xE4""n");
  const TFieldDesc& desc = german->GetFieldDesc(kShout);
  // Reads the value as a C string, relying on the zero byte that follows the stored text within
  // the slot.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + desc.offset + 1)), "GR\xC4N");
  // Byte order (locale 0) upper-cases the ASCII letters only.
  PutText(kShout, "gr\xE4""n");
  // On the fixture's locale-0 table 0xE4 passes through unchanged while g, r and n become
  // capitals.
  EXPECT_EQ(Slot(kShout), Padded("GR\xE4N", 11));
}

TEST_F(CursorFieldsTest, AKeysOrderPrefixNeverContradictsTheKeyComparison) {
  // German sorts its text by the locale, byte order (locale 0) by bytes.
  constexpr uint32_t kGerman = 0x0407;
  ASSERT_TRUE(Engine().IsValidLocaleID(kGerman));
  database_.CreateTable("German", FieldTable(kGerman));
  auto german = database_.Open("German");
  struct TCase {
    const char* what;
    TDataCursor* cursor;
    uint8_t index;
    bool prefix_decides;  // whether some pairs are told apart by the prefix
  };
  // prefix_decides is false only for the collated descending name, where no pair of these keys
  // gets distinct prefixes.
  const TCase cases[] = {
      {"integer", cursor_.get(), kByAmount, true},
      {"text descending", cursor_.get(), kByNameDesc, true},
      {"text without case", cursor_.get(), kByNameNoCase, true},
      {"flag then text, unique", cursor_.get(), kByFlagName, true},
      {"collated text descending", german.get(), kByNameDesc, false},
      {"flag then collated text", german.get(), kByFlagName, true},
  };
  // Values that tie in their first bytes, differ in case, lie on both
  // sides of zero, and are NULL.
  const char* const names[] = {"", "abcdefghij1", "abcdefghij2", "Abcdefghij1", "b", "\xE4pfel", "zz"};
  // Amount 0 is put as NULL; the rest lie on both sides of zero and across a byte boundary such as
  // 256.
  const int32_t amounts[] = {-2000000000, -1, 0, 1, 256, 2000000000};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TDataCursor& cursor = *c.cursor;
    cursor.SetIndexNumber(c.index);
    const uint32_t key_size = cursor.CurrentIndex().key_size;
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    int32_t record_id = 0;
    for (const char* name : names)
      for (const int32_t amount : amounts) {
        // InitRecord resets the buffer between records so no earlier value leaks into the next
        // key.
        cursor.InitRecord(record.data());
        cursor.PutField(kName, record.data(), name[0] == 0, false, name);
        uint8_t bytes[4];
        WriteInt32Value(bytes, amount);
        cursor.PutField(kAmount, record.data(), amount == 0, false, bytes);
        // The flag follows the amount's sign so ByFlagName keys vary in their first field.
        const uint16_t flag = amount > 0 ? 1 : 0;
        cursor.PutField(kFlag, record.data(), false, false, &flag);
        // IDs cycle through 1, 2, 0, so equal values meet different RecordID suffixes in
        // non-unique keys.
        SetRecordID(record.data(), ++record_id % 3);
        std::vector<uint8_t> key(key_size, 0);
        cursor.BuildKey(record.data(), key.data());
        keys.push_back(std::move(key));
      }
    size_t decided = 0;
    for (const auto& a : keys)
      for (const auto& b : keys) {
        const uint64_t prefix_a = cursor.KeyOrderPrefix(a.data());
        const uint64_t prefix_b = cursor.KeyOrderPrefix(b.data());
        if (prefix_a == prefix_b) continue;
        ++decided;
        // A prefix may tie where keys differ, but where prefixes differ their order must be
        // exactly the order CompareKeys gives.
        ASSERT_EQ(cursor.CompareKeys(a.data(), b.data(), key_size), prefix_a < prefix_b ? -1 : 1);
      }
    EXPECT_EQ(decided > 0, c.prefix_decides);
  }
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

TEST_F(CursorFieldsTest, DescriptorLookups) {
  // Counts the eight user fields only; RecordID and RecordHash are reached by their reserved
  // numbers but not counted.
  EXPECT_EQ(cursor_->GetFieldCount(), 8);
  EXPECT_EQ(cursor_->GetFieldDesc(kAmount).name, "Amount");
  EXPECT_EQ(cursor_->GetFieldDescChecked(kAmount).name, "Amount");
  EXPECT_EQ(cursor_->GetFieldDesc(kRecordIDFieldNumber).name, "RecordID");
  EXPECT_EQ(cursor_->GetTableFieldDesc(kRecordHashFieldNumber).name, "RecordHash");
  EXPECT_EQ(cursor_->GetTableFieldDesc(kName).name, "Name");
  // Name lookup ignores case and surrounding blanks: '  amount ' finds Amount.
  EXPECT_EQ(cursor_->FindField("  amount ").number, kAmount);
  EXPECT_TRUE(cursor_->FieldExists("NOTES"));
  EXPECT_FALSE(cursor_->FieldExists("Price"));
  EXPECT_EQ(cursor_->FindFieldDescByName("flag")->number, kFlag);
  EXPECT_EQ(cursor_->FindFieldDescByName("Price"), nullptr);
  EXPECT_EQ(cursor_->FindTableFieldDesc("Wide")->number, kWide);
  EXPECT_EQ(cursor_->GetBlobFieldCount(), 1);

  struct NumberCase {
    const char* name;
    uint16_t number;
  } numbers[] = {{"RecordID", 65535}, {"recordhash", 65534}, {"Amount", kAmount}, {"Missing", 0}};
  for (const NumberCase& c : numbers) EXPECT_EQ(cursor_->GetTableFieldNumber(c.name), c.number) << c.name;

  // An unknown number raises VORLEK_OUTOFRANGE with the number as text and the table's name in the
  // error context.
  const TEngineErrorContext unknown = RaisedBy([&] { cursor_->GetFieldDesc(99); });
  EXPECT_EQ(unknown.code, VORLEK_OUTOFRANGE);
  EXPECT_EQ(unknown.field, "99");
  EXPECT_EQ(unknown.table, "Items");
  // The checked lookup rejects number 0 and the RecordID number that GetFieldDesc accepts.
  EXPECT_EQ(ErrorOf([&] { cursor_->GetFieldDescChecked(0); }), VORLEK_OUTOFRANGE);
  EXPECT_EQ(ErrorOf([&] { cursor_->GetFieldDescChecked(kRecordIDFieldNumber); }), VORLEK_OUTOFRANGE);
  // FindField raises on a missing name, unlike FindFieldDescByName's nullptr, and names the field
  // in the error.
  EXPECT_EQ(RaisedBy([&] { cursor_->FindField("Price"); }).field, "Price");
}

TEST_F(CursorFieldsTest, ATableDescriptorWrittenBackReachesTheCursorsCopy) {
  // SetTableFieldDesc must also update the cursor's own descriptor that GetFieldDesc reads;
  // marking the field required is what turns HasConstraints true here.
  TFieldDesc changed = cursor_->GetTableFieldDesc(kAmount);
  changed.description = "Units sold";
  changed.required = true;
  EXPECT_FALSE(cursor_->HasConstraints());
  cursor_->SetTableFieldDesc(kAmount, changed);
  EXPECT_EQ(cursor_->GetTableFieldDesc(kAmount).description, "Units sold");
  EXPECT_EQ(cursor_->GetFieldDesc(kAmount).description, "Units sold");
  EXPECT_TRUE(cursor_->HasConstraints());
  // origin joins the table name and the field name with a dot.
  EXPECT_EQ(cursor_->GetFieldDesc(kAmount).origin, "Items.Amount");
}

TEST_F(CursorFieldsTest, RecordHashLeavesTheBlobReferenceOut) {
  PutText(kName, "hash me");
  const TMD5Digest before = cursor_->ComputeRecordHash(record_.data());
  uint8_t word[4];
  WriteInt32Value(word, 1234);
  // Changing only the memo's first-block word leaves the hash unchanged, while changing Name below
  // changes it.
  cursor_->PutField(kNotes, record_.data(), false, false, word);
  EXPECT_EQ(cursor_->ComputeRecordHash(record_.data()), before);
  PutText(kName, "hash me too");
  EXPECT_NE(cursor_->ComputeRecordHash(record_.data()), before);
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

TEST_F(CursorFieldsTest, ANonUniqueIntegerKeyIsValueThenRecordID) {
  PutInteger(kAmount, 5);
  SetRecordID(record_.data(), 3);
  const std::vector<uint8_t> key = Key(kByAmount);
  EXPECT_EQ(cursor_->GetBookmarkSize(), 9u);
  // Layout: null byte 1, then the amount and the RecordID, each four bytes high byte first with
  // the sign bit flipped, e.g. 5 becomes 0x80000005, so byte order matches signed order; 1 + 4 + 4
  // = 9 is also the bookmark size.
  EXPECT_EQ(key, (std::vector<uint8_t>{1, 0x80, 0, 0, 5, 0x80, 0, 0, 3}));

  // Equal values order by RecordID; NULL sorts before every value.
  SetRecordID(record_.data(), 2);
  const std::vector<uint8_t> lower_id = Key(kByAmount);
  // Over all nine bytes RecordID 2 sorts before 3; over the first five only the null byte and the
  // value are compared, and they tie.
  EXPECT_EQ(cursor_->CompareKeys(lower_id.data(), key.data(), 9), -1);
  EXPECT_EQ(cursor_->CompareKeys(lower_id.data(), key.data(), 5), 0);
  PutInteger(kAmount, -2000000000);
  const std::vector<uint8_t> negative = Key(kByAmount);
  cursor_->PutField(kAmount, record_.data(), false, false, nullptr);
  const std::vector<uint8_t> null_key = Key(kByAmount);
  // A NULL key starts with 0, below the 1 of any value, so it sorts before even -2000000000.
  EXPECT_EQ(null_key[0], 0);
  EXPECT_EQ(cursor_->CompareKeys(null_key.data(), negative.data(), 9), -1);
  EXPECT_EQ(cursor_->CompareKeys(negative.data(), key.data(), 9), -1);
  // CompareBookmarks on this index compares the full 9-byte keys, so amount 5 comes after
  // -2000000000.
  EXPECT_EQ(cursor_->CompareBookmarks(key.data(), negative.data()), 1);
}

TEST_F(CursorFieldsTest, DescendingFieldsReverseButTheRecordIDSuffixDoesNot) {
  PutText(kName, "apple");
  SetRecordID(record_.data(), 1);
  const std::vector<uint8_t> apple = Key(kByNameDesc);
  PutText(kName, "pear");
  const std::vector<uint8_t> pear = Key(kByNameDesc);
  SetRecordID(record_.data(), 2);
  const std::vector<uint8_t> pear_later = Key(kByNameDesc);
  // The name's order is reversed, so pear comes before apple, while RecordID 1 still precedes
  // RecordID 2 for equal names.
  EXPECT_EQ(cursor_->CompareKeys(pear.data(), apple.data(), cursor_->CurrentIndex().key_size), -1);
  EXPECT_EQ(cursor_->CompareKeys(pear.data(), pear_later.data(), cursor_->CurrentIndex().key_size), -1);
  // An empty name is NULL and comes last in descending order.
  PutText(kName, "");
  const std::vector<uint8_t> empty = Key(kByNameDesc);
  EXPECT_EQ(cursor_->CompareKeys(empty.data(), apple.data(), cursor_->CurrentIndex().key_size), 1);
}

TEST_F(CursorFieldsTest, CaseInsensitiveKeysMatchAcrossCase) {
  SetRecordID(record_.data(), 1);
  PutText(kName, "Smith");
  const std::vector<uint8_t> mixed = Key(kByNameNoCase);
  PutText(kName, "SMITH");
  const std::vector<uint8_t> upper = Key(kByNameNoCase);
  // Both spellings give identical key bytes, RecordID included.
  EXPECT_EQ(mixed, upper);
  // The record itself keeps its case.
  PutText(kName, "Smith");
  EXPECT_EQ(Slot(kName), Padded("Smith", 21));
}

TEST_F(CursorFieldsTest, AUniqueKeyHasNoSuffixAndFieldsFollowEachOther) {
  const uint8_t yes[2] = {1, 0};
  cursor_->PutField(kFlag, record_.data(), false, false, yes);
  PutText(kName, "Ann");
  SetRecordID(record_.data(), 77);
  const std::vector<uint8_t> key = Key(kByFlagName);
  // Flag: null byte + 2, Name: null byte + 21.
  ASSERT_EQ(key.size(), 3u + 22u);
  // Flag's null byte, then its value 1 high byte first in key[1..2], then Name's null byte at
  // key[3] and its text from key[4].
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(key[1], 0);
  EXPECT_EQ(key[2], 1);
  EXPECT_EQ(key[3], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data() + 4)), "Ann");
  // Everything after 'Ann' is zero: the name's padding fills the key to its end and no RecordID
  // follows, though it is 77.
  EXPECT_TRUE(std::all_of(key.begin() + 7, key.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(CursorFieldsTest, StringKeysCompareByTheTableLocale) {
  constexpr uint32_t kGerman = 0x0407;
  database_.CreateTable("German", FieldTable(kGerman));
  auto german = database_.Open("German");
  // Builds two ByFlagName keys that differ only in Name, with Flag and RecordID left zero, and
  // returns CompareKeys over the whole key.
  auto compare = [](TDataCursor& cursor, const char* a, const char* b) {
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    cursor.SetIndexNumber(kByFlagName);
    const uint32_t size = cursor.CurrentIndex().key_size;
    std::vector<uint8_t> key_a(size);
    std::vector<uint8_t> key_b(size);
    cursor.PutField(kName, record.data(), false, false, a);
    cursor.BuildKey(record.data(), key_a.data());
    cursor.PutField(kName, record.data(), false, false, b);
    cursor.BuildKey(record.data(), key_b.data());
    return cursor.CompareKeys(key_a.data(), key_b.data(), size);
  };
  EXPECT_EQ(compare(*german, "apple", "Banana"), -1);
  EXPECT_EQ(compare(*german, "Banana", "apple"), 1);
  // Byte order puts every capital first.
  EXPECT_EQ(compare(*cursor_, "apple", "Banana"), 1);
  EXPECT_EQ(compare(*german, "same", "same"), 0);
}

TEST_F(CursorFieldsTest, OnlyIndexesInPlainByteOrderCompareBytewise) {
  constexpr uint32_t kGerman = 0x0407;
  database_.CreateTable("German", FieldTable(kGerman));
  auto german = database_.Open("German");
  struct TCase {
    const char* what;
    TDataCursor* cursor;
    uint8_t index;
    bool bytewise;
  } cases[] = {
      {"an integer key", cursor_.get(), kByAmount, true},
      {"a flag and a name without a collation", cursor_.get(), kByFlagName, true},
      {"a descending name", cursor_.get(), kByNameDesc, false},
      {"a name under a collation", german.get(), kByFlagName, false},
      {"an integer key under a collation", german.get(), kByAmount, true},
  };
  for (const TCase& c : cases) {
    TDataCursor& cursor = *c.cursor;
    cursor.SetIndexNumber(c.index);
    // Integer keys stay bytewise even on the German table; a descending field or text under a
    // collation does not.
    EXPECT_EQ(cursor.KeysCompareBytewise(), c.bytewise) << c.what;
    if (!c.bytewise) continue;
    // Then CompareKeys is memcmp's order over every length.
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    const uint32_t size = cursor.CurrentIndex().key_size;
    std::vector<uint8_t> key_a(size);
    std::vector<uint8_t> key_b(size);
    const char* names[] = {"", "Ann", "ann", "Bob"};
    auto put_amount = [&](int32_t value) {
      uint8_t bytes[4];
      WriteInt32Value(bytes, value);
      cursor.PutField(kAmount, record.data(), false, false, bytes);
    };
    // Each of the 16 pairs varies the name, the amount (a - 1, so -1 to 2) and the RecordID
    // together, giving keys that differ in every part.
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) {
        cursor.PutField(kName, record.data(), false, false, names[a]);
        put_amount(a - 1);
        SetRecordID(record.data(), static_cast<int32_t>(a));
        cursor.BuildKey(record.data(), key_a.data());
        cursor.PutField(kName, record.data(), false, false, names[b]);
        put_amount(b - 1);
        SetRecordID(record.data(), static_cast<int32_t>(b));
        cursor.BuildKey(record.data(), key_b.data());
        // Length 0 must give 0, and each shorter length checks that CompareKeys stops at the given
        // length as memcmp does.
        for (uint32_t length = 0; length <= size; ++length) {
          const int order = std::memcmp(key_a.data(), key_b.data(), length);
          EXPECT_EQ(cursor.CompareKeys(key_a.data(), key_b.data(), length), (order > 0) - (order < 0))
              << c.what << " " << a << " " << b << " over " << length;
        }
      }
    }
  }
}

// Builds eight key fields: seven String(512) parts taking 514 key bytes each, and a Tail whose
// size decides whether the key plus its RecordID fits, with a 16384-byte index page.
TTableDefinition WideKeyTable(uint16_t last_string_size) {
  TTableDefinition definition;
  std::vector<uint16_t> key_fields;
  for (uint16_t n = 1; n <= 7; ++n) {
    definition.fields.push_back(MakeField(n, "Part" + std::to_string(n), kFieldTypeString, 0, 512));
    key_fields.push_back(n);
  }
  definition.fields.push_back(MakeField(8, "Tail", kFieldTypeString, 0, last_string_size));
  key_fields.push_back(8);
  definition.secondary_indexes.push_back(MakeIndex("Wide", key_fields));
  definition.index_page_size = 16384;
  return definition;
}

TEST_F(CursorFieldsTest, NoKeyExceedsTheKeyBufferOnceTheRecordIDIsAdded) {
  // Seven String(512) fields take 7 x 514 bytes of key; the eighth field
  // brings the fields to 4102 bytes (+ 4 = 4106, the largest key) or to
  // 4106 bytes, whose RecordID would end at byte 4110.
  database_.CreateTable("Fits", WideKeyTable(502));
  database_.CreateTable("TooWide", WideKeyTable(506));

  auto fits = database_.Open("Fits");
  fits->SetIndexNumber(1);
  ASSERT_EQ(fits->CurrentIndex().key_size, kMaxIndexKeySize);
  std::vector<uint8_t> record(fits->GetRecordSize(), 0);
  fits->PutField(8, record.data(), false, false, "end");
  SetRecordID(record.data(), 1);
  std::vector<uint8_t> key(kMaxIndexKeySize);
  fits->BuildKey(record.data(), key.data());
  // Byte 3598 = 7 x 514 is Tail's null byte, 1 because 'end' was put.
  EXPECT_EQ(key[3598], 1);
  // The last four bytes are RecordID 1 with its sign bit flipped, so the suffix ends exactly at
  // kMaxIndexKeySize.
  EXPECT_EQ(std::vector<uint8_t>(key.end() - 4, key.end()), (std::vector<uint8_t>{0x80, 0, 0, 1}));

  auto too_wide = database_.Open("TooWide");
  // The oversize index is rejected when it is selected, with the index named in the error.
  const TEngineErrorContext error = RaisedBy([&] { too_wide->SetIndexNumber(1); });
  EXPECT_EQ(error.code, VORLEK_INVALIDKEY);
  EXPECT_EQ(error.index, "Wide");
}

// ---------------------------------------------------------------------------
// Bookmarks
// ---------------------------------------------------------------------------

TEST_F(CursorFieldsTest, BookmarkSizesFollowTheOrder) {
  cursor_->SetIndexNumber(kNaturalOrder);
  // In natural order a bookmark is the 4-byte RecordID, compared as a number: 7 before 300.
  EXPECT_EQ(cursor_->GetBookmarkSize(), 4u);
  uint8_t a[4];
  uint8_t b[4];
  WriteInt32Value(a, 7);
  WriteInt32Value(b, 300);
  EXPECT_EQ(cursor_->CompareBookmarks(a, b), -1);
  EXPECT_EQ(cursor_->CompareBookmarks(b, a), 1);
  EXPECT_EQ(cursor_->CompareBookmarks(a, a), 0);
  // ClearBookmark zeroes the bookmark.
  cursor_->ClearBookmark(b);
  EXPECT_EQ(ReadInt32Value(b), 0);

  cursor_->SetIndexNumber(kByAmount);
  EXPECT_EQ(cursor_->GetBookmarkSize(), 9u);
  cursor_->SetIndexNumber(kPrimaryIndexSlot);
  // The primary slot's bookmark has the RecordID key size.
  EXPECT_EQ(cursor_->GetBookmarkSize(), kRecordIDKeySize);
  // A slot above the secondary count holds no index.
  EXPECT_EQ(ErrorOf([&] { cursor_->SetIndexNumber(5); }), VORLEK_INVALIDINDEXNAME);
  // A failed switch leaves the earlier index current.
  EXPECT_EQ(cursor_->CurrentIndexNumber(), kPrimaryIndexSlot);
}

TEST_F(CursorFieldsTest, BookmarksReturnToTheSameRecord) {
  std::vector<uint32_t> numbers;
  // The duplicate amount 10 makes two ByAmount entries tie on value, so their bookmarks differ
  // only in RecordID.
  const int32_t amounts[] = {30, 10, 20, 10};
  for (int i = 0; i < 4; ++i) {
    // Zeroing first makes each appended record carry only its own Amount and Name.
    std::fill(record_.begin(), record_.end(), 0);
    PutInteger(kAmount, amounts[i]);
    PutText(kName, "n" + std::to_string(i));
    numbers.push_back(AppendThroughStorage(*cursor_, record_));
  }
  // The records came in below the cursor: it takes the table's new state.
  cursor_->Refresh();
  // Covers natural order, the primary slot, an integer index and a descending text index.
  for (uint8_t index : {kNaturalOrder, kPrimaryIndexSlot, kByAmount, kByNameDesc}) {
    SCOPED_TRACE(static_cast<int>(index));
    cursor_->SwitchToIndex(index);
    std::vector<std::vector<uint8_t>> bookmarks;
    std::vector<uint32_t> records;
    cursor_->SetToBegin();
    std::vector<uint8_t> buffer(cursor_->GetRecordSize());
    while (cursor_->GetNextRecord(buffer.data()) == kReadOK) {
      bookmarks.emplace_back(cursor_->GetBookmarkSize());
      cursor_->GetBookmark(bookmarks.back().data());
      // The physical record number kept at each bookmark lets the return be checked against the
      // same record.
      records.push_back(cursor_->GetPhysicalRecordNumber());
    }
    ASSERT_EQ(records.size(), numbers.size());
    // Back to each, from the end.
    for (size_t i = bookmarks.size(); i-- > 0;) {
      EXPECT_TRUE(cursor_->SetToBookmark(bookmarks[i].data(), false, false));
      EXPECT_EQ(cursor_->GetPhysicalRecordNumber(), records[i]);
      std::vector<uint8_t> again(cursor_->GetBookmarkSize());
      cursor_->GetBookmark(again.data());
      // A bookmark taken after returning must compare equal to the saved one.
      EXPECT_EQ(cursor_->CompareBookmarks(again.data(), bookmarks[i].data()), 0);
    }
  }
}

}  // namespace
}  // namespace vorlek
