/*
 * Checks ValidateTableDefinition, ValidateFieldDefs, the default index page size and the alter
 * comparisons, using table definitions built in memory. One table of cases puts the passing and
 * failing values of each limit side by side. Each row gives the engine error code expected and the
 * field and index names its context must carry, and every error must also name the orders table of
 * /data/shop. The other tests run the validator on valid input and then read back what it filled
 * in place: trimmed and shortened names, cleared sizes, physical sizes, record offsets, index key
 * sizes and the replaced default primary index. The builders return fresh definitions, so no test
 * shares state with another.
 */
#include "engine/cursor/table_definition.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/record_image.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

// Passed on every validation call; the case loop checks that each raised error carries these two
// names in its context.
constexpr TDefinitionContext kContext{.table = "orders", .database = "/data/shop"};

// The shared builder with the size before the subtype, as these tests list them.
TFieldDesc MakeField(uint16_t number, std::string name, TFieldType type, uint16_t size = 0,
                     TFieldSubtype subtype = kFieldSubtypeNone) {
  // Swaps the last two arguments for the shared builder, which takes the subtype before the size,
  // so calls here can give a size and leave the subtype out.
  return cursor_test::MakeField(number, std::move(name), type, subtype, size);
}

void AddField(TTableDefinition& definition, std::string name, TFieldType type, uint16_t size = 0,
              TFieldSubtype subtype = kFieldSubtypeNone) {
  // Numbers fields by position from 1, so the third field added gets number 3 and key lists can
  // name fields by their order.
  const auto number = static_cast<uint16_t>(definition.fields.size() + 1);
  definition.fields.push_back(MakeField(number, std::move(name), type, size, subtype));
}

TIndexDesc MakeIndex(std::string name, std::vector<uint16_t> numbers, bool unique = false) {
  TIndexDesc index;
  index.name = std::move(name);
  // Stored as a 0/1 flag rather than a bool.
  index.unique = unique ? 1 : 0;
  // Copies the numbers into the key slots from the first one on. The cases below treat a zero slot
  // as the end of the list, so a number placed after a zero is a gap.
  for (size_t i = 0; i < numbers.size(); ++i) index.key_field_numbers[i] = numbers[i];
  return index;
}

// Name (String 30), Amount (Integer), Notes (memo), Price (BCD, 2 decimals),
// indexed on Name.
TTableDefinition SampleTable() {
  // The baseline every failing row changes in one way, so a row's error comes from that change
  // alone.
  TTableDefinition definition;
  AddField(definition, "Name", kFieldTypeString, 30);
  AddField(definition, "Amount", kFieldTypeInteger);
  AddField(definition, "Notes", kFieldTypeBlob, 0, kFieldSubtypeMemo);
  AddField(definition, "Price", kFieldTypeBcd);
  // Field index 3 is Price, the BCD field; the completion test expects this scale of 2 to be kept.
  definition.fields[3].decimals = 2;
  definition.secondary_indexes.push_back(MakeIndex("ByName", {1}));
  // Both values lie inside the ranges the case rows pin: pages from 1024 to 16384, blocks from 64
  // to 65536.
  definition.index_page_size = 4096;
  definition.blob_block_size = 512;
  return definition;
}

// Fields of the given string sizes, F1..Fn, and one unique index over all of
// them: a key of sum(size + 2) bytes.
TTableDefinition KeyOfStrings(const std::vector<uint16_t>& sizes, int32_t page_size) {
  TTableDefinition definition;
  std::vector<uint16_t> numbers;
  for (uint16_t size : sizes) {
    AddField(definition, "F" + std::to_string(definition.fields.size() + 1), kFieldTypeString, size);
    // The field just added has the number equal to the new field count, so the key lists F1..Fn in
    // order.
    numbers.push_back(static_cast<uint16_t>(definition.fields.size()));
  }
  // Unique, so no RecordID suffix counts toward the key size; the non-unique rows clear the flag
  // to add it.
  definition.secondary_indexes.push_back(MakeIndex("Wide", numbers, true));
  definition.index_page_size = page_size;
  return definition;
}

// Gives count fields of one type with no indexes, for the field count, BLOB count and record size
// limits; a count of 0 gives an empty field list.
TTableDefinition ManyFields(size_t count, TFieldType type, uint16_t size = 0) {
  TTableDefinition definition;
  for (size_t i = 0; i < count; ++i) AddField(definition, "F" + std::to_string(i + 1), type, size);
  return definition;
}

// Copies the code and the context names out of the exception, so the checks can run after it is
// gone.
struct TCaughtError {
  TErrorCode code = 0;
  std::string field;
  std::string index;
  std::string table;
  std::string database;
};

// Returns the caught engine error, or nullopt when call returns normally; exceptions of any other
// type pass on to the test framework.
std::optional<TCaughtError> ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVORLEKEngineError& error) {
    const TEngineErrorContext& context = error.Context();
    // The context must be copied here, because the reference into the exception ends with the
    // catch block.
    return TCaughtError{error.ErrorCode(), context.field, context.index, context.table, context.database};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Every limit, one row each: the definition, and the error (0 = passes) with
// the field and index it names.
// ---------------------------------------------------------------------------

struct TDefinitionCase {
  // Label for failure messages. The expected code is 0 when the definition must pass, and the
  // field and index names are empty where the error names none.
  const char* what;
  std::function<TTableDefinition()> make;
  TErrorCode code;
  // Holds the field name as the validator normalises it: trimmed, cut to 60 characters, or the
  // earlier holder of a taken name. For key field errors it holds the field number as text.
  std::string field;
  std::string index;
};

std::vector<TDefinitionCase> DefinitionCases() {
  // Turns a change to the sample table into a factory that builds a fresh sample on each call, so
  // no row sees another row's change.
  auto sample_with = [](std::function<void(TTableDefinition&)> change) {
    return [change] {
      TTableDefinition definition = SampleTable();
      change(definition);
      return definition;
    };
  };
  // Within each group the rows sit on either side of one limit, e.g. a password of 128 characters
  // passes and one of 129 fails. Blanks are trimmed before the length is measured.
  return {
      {"sample table", SampleTable, 0, "", ""},
      // Password of an encrypted table.
      {"blank password", sample_with([](auto& d) { d.encrypted = true; d.password = "   "; }),
       VORLEK_INVALIDPASSWORD, "", ""},
      {"128-character password", sample_with([](auto& d) { d.encrypted = true; d.password = std::string(128, 'p'); }),
       0, "", ""},
      {"129-character password", sample_with([](auto& d) { d.encrypted = true; d.password = std::string(129, 'p'); }),
       VORLEK_INVALIDPASSWORD, "", ""},
      {"blanks around a 128-character password",
       sample_with([](auto& d) { d.encrypted = true; d.password = "  " + std::string(128, 'p') + " "; }), 0, "", ""},
      {"password of a table that is not encrypted", sample_with([](auto& d) { d.password = ""; }), 0, "", ""},
      // Locale.
      {"unknown locale", sample_with([](auto& d) { d.locale_id = 0x7FFF; }), VORLEK_CANNOTLOADLDDRV, "", ""},
      {"US English locale", sample_with([](auto& d) { d.locale_id = 1033; }), 0, "", ""},
      // Field count.
      {"no fields", [] { return ManyFields(0, kFieldTypeInteger); }, VORLEK_FLDLIMIT, "", ""},
      {"1024 fields", [] { return ManyFields(1024, kFieldTypeInteger); }, 0, "", ""},
      {"1025 fields", [] { return ManyFields(1025, kFieldTypeInteger); }, VORLEK_FLDLIMIT, "", ""},
      // Index page size and index count.
      {"page size 1023", sample_with([](auto& d) { d.index_page_size = 1023; }), VORLEK_INDEXLIMIT, "", ""},
      {"page size 1024", sample_with([](auto& d) { d.index_page_size = 1024; }), 0, "", ""},
      {"page size 16384", sample_with([](auto& d) { d.index_page_size = 16384; }), 0, "", ""},
      {"page size 16385", sample_with([](auto& d) { d.index_page_size = 16385; }), VORLEK_INDEXLIMIT, "", ""},
      {"30 secondary indexes",
       sample_with([](auto& d) {
         // Adds I2..I30 on Amount to the sample's ByName, 30 secondary indexes in all, the largest
         // count that passes.
         for (int i = 2; i <= 30; ++i) d.secondary_indexes.push_back(MakeIndex("I" + std::to_string(i), {2}));
       }),
       0, "", ""},
      {"31 secondary indexes",
       sample_with([](auto& d) {
         // One more than the row above: 31 secondary indexes.
         for (int i = 2; i <= 31; ++i) d.secondary_indexes.push_back(MakeIndex("I" + std::to_string(i), {2}));
       }),
       VORLEK_INDEXLIMIT, "", ""},
      // BLOB block size and BLOB field count.
      {"block size 63", sample_with([](auto& d) { d.blob_block_size = 63; }), VORLEK_BLOBLIMIT, "", ""},
      {"block size 64", sample_with([](auto& d) { d.blob_block_size = 64; }), 0, "", ""},
      {"block size 65536", sample_with([](auto& d) { d.blob_block_size = 65536; }), 0, "", ""},
      {"block size 65537", sample_with([](auto& d) { d.blob_block_size = 65537; }), VORLEK_BLOBLIMIT, "", ""},
      {"128 BLOB fields", [] { return ManyFields(128, kFieldTypeBlob); }, 0, "", ""},
      {"129 BLOB fields", [] { return ManyFields(129, kFieldTypeBlob); }, VORLEK_BLOBLIMIT, "", ""},
      // Record size: 127 strings of 512 take 25 + 127 x 514 = 65303 bytes.
      {"record of 65304 bytes", [] { return ManyFields(127, kFieldTypeString, 512); }, 0, "", ""},
      {"record beyond 65534 bytes", [] { return ManyFields(128, kFieldTypeString, 512); }, VORLEK_RECTOOBIG, "",
       ""},
      // Field names.
      {"field named RecordID", sample_with([](auto& d) { d.fields[1].name = " recordid "; }),
       VORLEK_INVALIDFIELDNAME, "recordid", ""},
      {"field named RecordHash", sample_with([](auto& d) { d.fields[1].name = "RECORDHASH"; }),
       VORLEK_INVALIDFIELDNAME, "RECORDHASH", ""},
      {"blank field name", sample_with([](auto& d) { d.fields[1].name = "   "; }), VORLEK_INVALIDFIELDNAME, "", ""},
      {"field name starting with a digit", sample_with([](auto& d) { d.fields[1].name = "2nd"; }),
       VORLEK_INVALIDFIELDNAME, "2nd", ""},
      {"field name taken", sample_with([](auto& d) { d.fields[1].name = " NAME "; }), VORLEK_INVALIDFIELDNAME,
       "Name", ""},
      {"field names equal in their first 60 characters",
       sample_with([](auto& d) {
         // Both names are cut to the same 60 a's, so the second collides with the first and the
         // error names the cut name.
         d.fields[0].name = std::string(60, 'a') + "x";
         d.fields[1].name = std::string(60, 'a') + "y";
       }),
       VORLEK_INVALIDFIELDNAME, std::string(60, 'a'), ""},
      // Field numbers and types.
      {"field number taken", sample_with([](auto& d) { d.fields[1].number = 1; }), VORLEK_INVALIDFLDTYPE, "Name",
       ""},
      {"type 0", sample_with([](auto& d) { d.fields[1].type = kFieldTypeNone; }), VORLEK_INVALIDFLDTYPE, "Amount",
       ""},
      {"string of 512", sample_with([](auto& d) { d.fields[0].size = 512; }), 0, "", ""},
      {"string of 513", sample_with([](auto& d) { d.fields[0].size = 513; }), VORLEK_INVALIDFLDTYPE, "Name", ""},
      {"string of 0", sample_with([](auto& d) { d.fields[0].size = 0; }), VORLEK_INVALIDFLDTYPE, "Name", ""},
      {"wide string of 256",
       sample_with([](auto& d) { d.fields[0].subtype = kFieldSubtypeWideChar; d.fields[0].size = 256; }), 0, "",
       ""},
      {"wide string of 257",
       sample_with([](auto& d) { d.fields[0].subtype = kFieldSubtypeWideChar; d.fields[0].size = 257; }),
       VORLEK_INVALIDFLDTYPE, "Name", ""},
      {"Bytes of 0", sample_with([](auto& d) { AddField(d, "Raw", kFieldTypeBytes, 0); }), VORLEK_INVALIDFLDTYPE,
       "Raw", ""},
      {"VarBytes of 513", sample_with([](auto& d) { AddField(d, "Raw", kFieldTypeVarBytes, 513); }),
       VORLEK_INVALIDFLDTYPE, "Raw", ""},
      // Value checks.
      {"default that is no integer", sample_with([](auto& d) { d.fields[1].default_value = "many"; }),
       VORLEK_INVALIDVCHKSTRUCT, "Amount", ""},
      {"minimum that is no integer", sample_with([](auto& d) { d.fields[1].min_value = "1.5x"; }),
       VORLEK_INVALIDVCHKSTRUCT, "Amount", ""},
      {"maximum that is no integer", sample_with([](auto& d) { d.fields[1].max_value = "lots"; }),
       VORLEK_INVALIDVCHKSTRUCT, "Amount", ""},
      {"valid value checks",
       sample_with([](auto& d) {
         // Amount is an Integer, so every value check must parse as one; 5, 0 and 100 do, unlike
         // many, 1.5x and lots above.
         d.fields[1].default_value = "5";
         d.fields[1].min_value = "0";
         d.fields[1].max_value = "100";
       }),
       0, "", ""},
      // BLOB compression and computed fields.
      {"compression of an integer", sample_with([](auto& d) { d.fields[1].blob_compression = 1; }),
       VORLEK_INVALIDFLDTYPE, "Amount", ""},
      {"compression 9", sample_with([](auto& d) { d.fields[2].blob_compression = 9; }), 0, "", ""},
      {"compression 10", sample_with([](auto& d) { d.fields[2].blob_compression = 10; }), VORLEK_INVALIDFLDTYPE,
       "Notes", ""},
      {"computed field in a table", sample_with([](auto& d) { d.fields[1].computed = true; }),
       VORLEK_INVALIDFLDTYPE, "Amount", ""},
      // Secondary index names.
      {"index name starting with a digit", sample_with([](auto& d) { d.secondary_indexes[0].name = "1st"; }),
       VORLEK_INVALIDINDEXNAME, "", "1st"},
      {"blank index name", sample_with([](auto& d) { d.secondary_indexes[0].name = "  "; }),
       VORLEK_INVALIDINDEXNAME, "", ""},
      {"index name taken",
       sample_with([](auto& d) { d.secondary_indexes.push_back(MakeIndex(" byname ", {2})); }),
       VORLEK_INDEXEXISTS, "", "ByName"},
      // Key fields.
      {"key field that does not exist",
       sample_with([](auto& d) { d.secondary_indexes[0].key_field_numbers[1] = 99; }), VORLEK_INVALIDIDXDESC, "99",
       "ByName"},
      {"primary key field that does not exist",
       sample_with([](auto& d) { d.primary_index = MakeIndex("", {2, 77}, true); }), VORLEK_INVALIDIDXDESC, "77",
       "Primary"},
      {"gap in the key field list",
       sample_with([](auto& d) { d.secondary_indexes[0].key_field_numbers[2] = 2; }), VORLEK_INVALIDIDXDESC, "2",
       "ByName"},
      {"unknown key compression", sample_with([](auto& d) { d.secondary_indexes[0].key_compression = 4; }),
       VORLEK_INVALIDIDXDESC, "", "ByName"},
      {"BLOB key field", sample_with([](auto& d) { d.secondary_indexes[0].key_field_numbers[1] = 3; }),
       VORLEK_SEARCHCOLREQD, "Notes", "ByName"},
      {"BLOB primary key field", sample_with([](auto& d) { d.primary_index = MakeIndex("", {3}, true); }),
       VORLEK_SEARCHCOLREQD, "Notes", "Primary"},
      {"system key fields",
       sample_with([](auto& d) { d.secondary_indexes[0] = MakeIndex("Sys", {kRecordHashFieldNumber, 1}); }), 0, "",
       ""},
      // Key size: with pages of 4096 a key may have (4096 - 13) / 3 = 1361 bytes.
      {"key of 1361 bytes at 4096", [] { return KeyOfStrings({512, 512, 331}, 4096); }, 0, "", ""},
      {"key of 1362 bytes at 4096", [] { return KeyOfStrings({512, 512, 332}, 4096); }, VORLEK_INVALIDKEY, "",
       "Wide"},
      {"key of 4106 bytes at 16384", [] { return KeyOfStrings({512, 512, 512, 512, 512, 512, 512, 506}, 16384); },
       0, "", ""},
      {"key of 4107 bytes at 16384", [] { return KeyOfStrings({512, 512, 512, 512, 512, 512, 512, 507}, 16384); },
       VORLEK_INVALIDKEY, "", "Wide"},
      // A non-unique key carries the 4-byte RecordID suffix inside the limit.
      {"non-unique key of 4102 + 4 bytes at 16384",
       [] {
         // Seven strings of 512 take 7 x 514 = 3598 bytes and one of 502 takes 504, 4102 in all.
         // The 4-byte RecordID suffix brings the key to 4106, which still passes at 16384.
         TTableDefinition definition = KeyOfStrings({512, 512, 512, 512, 512, 512, 512, 502}, 16384);
         // Clearing unique makes the validator count the suffix.
         definition.secondary_indexes[0].unique = 0;
         return definition;
       },
       0, "", ""},
      {"non-unique key of 4103 + 4 bytes at 16384",
       [] {
         // One byte more than the row above: 4103 + 4 = 4107 fails, just like the unique key of
         // 4107.
         TTableDefinition definition = KeyOfStrings({512, 512, 512, 512, 512, 512, 512, 503}, 16384);
         definition.secondary_indexes[0].unique = 0;
         return definition;
       },
       VORLEK_INVALIDKEY, "", "Wide"},
      {"primary key too large",
       [] {
         // Three strings of 512 make a key of 3 x 514 = 1542 bytes, above the 1361 allowed with
         // pages of 4096.
         TTableDefinition definition = KeyOfStrings({512, 512, 512}, 4096);
         // Moving the wide key into the primary index makes the error name Primary instead of
         // Wide.
         definition.primary_index = definition.secondary_indexes[0];
         definition.secondary_indexes.clear();
         return definition;
       },
       VORLEK_INVALIDKEY, "", "Primary"},
      {"secondary index without key fields", sample_with([](auto& d) { d.secondary_indexes[0].key_field_numbers[0] = 0; }),
       VORLEK_INVALIDKEY, "", "ByName"},
      // The full-text index.
      {"text index on a string and a memo",
       sample_with([](auto& d) { d.text_index.key_field_numbers[0] = 1; d.text_index.key_field_numbers[1] = 3; }), 0,
       "", ""},
      {"text index on an integer", sample_with([](auto& d) { d.text_index.key_field_numbers[0] = 2; }),
       VORLEK_SEARCHCOLREQD, "Amount", "Sys Text"},
      {"text index on a missing field", sample_with([](auto& d) { d.text_index.key_field_numbers[0] = 40; }),
       VORLEK_INVALIDIDXDESC, "40", "Sys Text"},
      {"text index on the RecordID",
       sample_with([](auto& d) { d.text_index.key_field_numbers[0] = kRecordIDFieldNumber; }),
       VORLEK_INVALIDIDXDESC, "65535", "Sys Text"},
  };
}

TEST(TableDefinitionTest, EveryLimitRaisesItsErrorWithItsNames) {
  for (const TDefinitionCase& c : DefinitionCases()) {
    // Each case builds its own definition, because the validator edits the definition it is given.
    TTableDefinition definition = c.make();
    const std::optional<TCaughtError> error = ErrorOf([&] { ValidateTableDefinition(definition, kContext); });
    if (c.code == 0) {
      // The streamed message is evaluated only when the expectation fails, which is only when
      // error holds a value, so reading error->code here never touches an empty optional.
      EXPECT_FALSE(error.has_value()) << c.what << ": raised " << error->code;
      continue;
    }
    // ASSERT returns from the whole test, so a row that passes when it should fail stops all rows
    // after it.
    ASSERT_TRUE(error.has_value()) << c.what << ": passed";
    EXPECT_EQ(error->code, c.code) << c.what;
    EXPECT_EQ(error->field, c.field) << c.what;
    EXPECT_EQ(error->index, c.index) << c.what;
    // Every error must carry kContext's names, whatever field or index it is about.
    EXPECT_EQ(error->table, "orders") << c.what;
    EXPECT_EQ(error->database, "/data/shop") << c.what;
  }
}

// The validator checks table-level properties in a fixed order and stops at the first fault:
// password, locale, field count, index page size, BLOB block size, then field names.
TEST(TableDefinitionTest, TableChecksComeFirstInTheirOrder) {
  // Every table-level fault at once: the password is reported first, then
  // each in turn as the ones before it are mended.
  TTableDefinition definition = ManyFields(0, kFieldTypeInteger);
  // Encrypted with an empty password, so the password check fails first.
  definition.encrypted = true;
  definition.locale_id = 0x7FFF;
  definition.index_page_size = 100;
  definition.blob_block_size = 1;
  // Reads the optional without checking it, so every call here must raise. Even the last step
  // still leaves the reserved field name.
  auto code = [&] { return ErrorOf([&] { ValidateTableDefinition(definition, kContext); })->code; };
  EXPECT_EQ(code(), VORLEK_INVALIDPASSWORD);
  definition.password = "secret";
  EXPECT_EQ(code(), VORLEK_CANNOTLOADLDDRV);
  // The locale check accepts 0, which moves the first fault to the empty field list.
  definition.locale_id = 0;
  EXPECT_EQ(code(), VORLEK_FLDLIMIT);
  // One field clears the count check, but its name RecordID is reserved; that is the fault
  // reported once the sizes are mended.
  definition.fields.push_back(MakeField(1, "RecordID", kFieldTypeInteger));
  EXPECT_EQ(code(), VORLEK_INDEXLIMIT);
  // 2048 lies inside 1024..16384.
  definition.index_page_size = 2048;
  EXPECT_EQ(code(), VORLEK_BLOBLIMIT);
  definition.blob_block_size = 64;
  EXPECT_EQ(code(), VORLEK_INVALIDFIELDNAME);
}

// ---------------------------------------------------------------------------
// Completion
// ---------------------------------------------------------------------------

TEST(TableDefinitionTest, FieldsGetPhysicalSizesAndOffsets) {
  TTableDefinition definition = SampleTable();
  definition.fields[1].size = 77;     // no declared size for an Integer
  definition.fields[1].decimals = 3;  // nor a scale
  // Seventy N's padded with blanks; completion trims the name and cuts it to 60 characters.
  definition.fields[0].name = "  " + std::string(70, 'N') + " ";
  // Passes, and fills in the physical sizes, scales and offsets of the fields in place.
  ValidateTableDefinition(definition, kContext);

  // Each field takes one byte more than its physical size. String 30 has 31 and takes 32, Integer
  // has 4 and takes 5, the memo has 8 and takes 9, BCD has 34 and takes 35. Offsets therefore run
  // 25, 57, 62 and 71 after the 25-byte start.
  const struct {
    uint16_t size;
    uint8_t decimals;
    uint16_t physical_size;
    uint8_t physical_decimals;
    uint16_t offset;
  } kExpected[] = {
      {30, 0, 31, 0, 25},                // String 30: 30 characters and the terminator
      {0, 0, 4, 0, 25 + 32},             // Integer
      {0, 0, 8, 0, 25 + 32 + 5},         // memo: the BLOB reference
      {0, 2, 34, 2, 25 + 32 + 5 + 9},    // BCD
  };
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    const TFieldDesc& field = definition.fields[i];
    EXPECT_EQ(field.size, kExpected[i].size) << i;
    EXPECT_EQ(field.decimals, kExpected[i].decimals) << i;
    EXPECT_EQ(field.physical_size, kExpected[i].physical_size) << i;
    EXPECT_EQ(field.physical_decimals, kExpected[i].physical_decimals) << i;
    EXPECT_EQ(field.offset, kExpected[i].offset) << i;
  }
  EXPECT_EQ(definition.fields[0].name, std::string(60, 'N'));
  // 25 + 32 + 5 + 9 + 35 = 106 bytes, stored in whole units of 8.
  EXPECT_EQ(RecordSizeFor(definition.fields), 112u);
}

// For a string of size s and a Boolean, the used bytes are 25 + (s + 2) + 3. The stored record
// size rounds that up to a multiple of 8: s = 1 gives 31 used and 32 stored, s = 6 gives 36 and
// 40.
TEST(TableDefinitionTest, RecordSizeIsAWholeNumberOfUnits) {
  for (uint16_t size = 1; size <= 40; ++size) {
    std::vector<TFieldDesc> fields = {MakeField(1, "S", kFieldTypeString, size), MakeField(2, "B", kFieldTypeBoolean)};
    // The first flag asks for offsets to be assigned, which the Boolean offset check below depends
    // on.
    const uint32_t used = ValidateFieldDefs(fields, true, false, kContext);
    EXPECT_EQ(used, 25u + (size + 2u) + 3u) << size;
    const uint32_t record_size = RecordSizeFor(fields);
    EXPECT_EQ(record_size % 8, 0u) << size;
    EXPECT_GE(record_size, used) << size;
    EXPECT_LT(record_size - used, 8u) << size;
    // The Boolean starts right after the string's s + 2 bytes.
    EXPECT_EQ(fields[1].offset, 25 + size + 2) << size;
  }
}

// A computed field gets a physical size (Float, 8) but adds nothing to the used bytes and keeps
// its offset. The total is 25 + 5 for A + 3 for B = 33, and B starts at 25 + 5 = 30.
TEST(TableDefinitionTest, ComputedFieldsTakeNoRoomAndOffsetsMayStay) {
  std::vector<TFieldDesc> fields = {MakeField(1, "A", kFieldTypeInteger), MakeField(2, "Total", kFieldTypeFloat),
                                    MakeField(3, "B", kFieldTypeSmallInt)};
  fields[1].computed = true;
  fields[1].offset = 999;
  // With the last argument true, the computed Total is accepted, unlike the computed field that a
  // full table definition rejects.
  EXPECT_EQ(ValidateFieldDefs(fields, true, true, kContext), 25u + 5u + 3u);
  EXPECT_EQ(fields[0].offset, 25);
  EXPECT_EQ(fields[1].offset, 999);  // a computed field has no slot in the record
  EXPECT_EQ(fields[1].physical_size, 8);
  EXPECT_EQ(fields[2].offset, 30);

  // Without offsets assigned, the caller's stay.
  fields[0].offset = 300;
  // With offset assignment off, the 300 set above survives the call.
  ValidateFieldDefs(fields, false, true, kContext);
  EXPECT_EQ(fields[0].offset, 300);
}

TEST(TableDefinitionTest, IndexesAreCompleted) {
  TTableDefinition definition = SampleTable();
  definition.primary_index.name = "MustGo";
  definition.primary_index.unique = 0;
  definition.primary_index.key_field_numbers[0] = 0;  // no key fields
  definition.secondary_indexes[0].name = "  ByName  ";
  definition.secondary_indexes[0].key_field_numbers[1] = 2;  // Name, Amount
  // A unique index on Price and the RecordID, with a 70-character name that completion cuts to 60.
  definition.secondary_indexes.push_back(MakeIndex(std::string(70, 'U'), {4, kRecordIDFieldNumber}, true));
  // Resets the text index before giving it the memo Notes as its only key field.
  definition.text_index = TIndexDesc{};
  definition.text_index.key_field_numbers[0] = 3;
  ValidateTableDefinition(definition, kContext);

  // A primary index without key fields is replaced whole by the default one, so the name MustGo
  // and the unique flag of 0 are gone; its key is 5 bytes.
  EXPECT_EQ(definition.primary_index, DefaultPrimaryIndexDesc());
  EXPECT_EQ(definition.primary_index.key_size, 5);

  const TIndexDesc& by_name = definition.secondary_indexes[0];
  EXPECT_EQ(by_name.name, "ByName");
  // The key field count is derived from the filled slots; it is not given by the caller.
  EXPECT_EQ(by_name.key_field_count, 2);
  EXPECT_EQ(by_name.key_size, 32 + 5 + 4);  // String 30, Integer, the RecordID suffix

  const TIndexDesc& unique = definition.secondary_indexes[1];
  EXPECT_EQ(unique.name, std::string(60, 'U'));
  EXPECT_EQ(unique.key_field_count, 2);
  EXPECT_EQ(unique.key_size, 9 + 5);  // a BCD key holds 8 bytes, no suffix when unique

  const TIndexDesc& text = definition.text_index;
  // Completion fills in the text index's name, compression and flag, starting from a default
  // descriptor.
  EXPECT_EQ(text.name, "Sys Text");
  EXPECT_EQ(text.key_size, 68);
  EXPECT_EQ(text.key_compression, kKeyCompressionFull);
  EXPECT_EQ(text.text_index, 1);
  EXPECT_EQ(text.key_field_count, 1);
}

TEST(TableDefinitionTest, UserPrimaryIndexIsUniqueAndUnnamed) {
  TTableDefinition definition = SampleTable();
  // Keys are kept in the given order, Amount then Name, so the key is 5 + 32 bytes. The name is
  // dropped and the index is made unique even though false was passed.
  definition.primary_index = MakeIndex("Named", {2, 1}, false);
  ValidateTableDefinition(definition, kContext);
  EXPECT_EQ(definition.primary_index.name, "");
  EXPECT_EQ(definition.primary_index.unique, 1);
  EXPECT_EQ(definition.primary_index.key_field_count, 2);
  EXPECT_EQ(definition.primary_index.key_size, 5 + 32);
}

// Validation edits in place as it goes, so a failure on Notes (type 0) still leaves the earlier
// fields normalised. Name is trimmed, Amount's size is cleared and its offset is 25 + 32 = 57.
TEST(TableDefinitionTest, FailureKeepsWhatWasNormalisedBeforeIt) {
  TTableDefinition definition = SampleTable();
  definition.fields[0].name = "  Name  ";
  definition.fields[1].size = 9;
  definition.fields[2].type = kFieldTypeNone;
  EXPECT_EQ(ErrorOf([&] { ValidateTableDefinition(definition, kContext); })->code, VORLEK_INVALIDFLDTYPE);
  EXPECT_EQ(definition.fields[0].name, "Name");
  EXPECT_EQ(definition.fields[1].size, 0);
  EXPECT_EQ(definition.fields[1].offset, 57);
}

// ---------------------------------------------------------------------------
// Default index page size
// ---------------------------------------------------------------------------

TEST(TableDefinitionTest, DefaultPageSizeFollowsTheLargestKey) {
  // Keys of up to 256 bytes get pages of 4096, up to 512 get 8192, larger ones 16384. So 254 + 2 =
  // 256 stays at 4096, while 252 + 2 + 4 = 258 moves to 8192.
  const struct {
    uint16_t string_size;  // key bytes: size + 2, +4 when not unique
    bool unique;
    int32_t page_size;
  } kCases[] = {
      {254, true, 4096},    // 256
      {255, true, 8192},    // 257
      {252, false, 8192},   // 254 + 4
      {250, false, 4096},   // 252 + 4
      {510, true, 8192},    // 512
      {511, true, 16384},   // 513
      {507, false, 16384},  // 509 + 4
  };
  for (const auto& c : kCases) {
    // Fields as a caller gives them: no physical sizes yet.
    std::vector<TFieldDesc> fields = {MakeField(1, "Key", kFieldTypeString, c.string_size),
                                      MakeField(2, "N", kFieldTypeInteger)};
    const TIndexDesc index = MakeIndex("I", {1}, c.unique);
    // With an empty primary descriptor, only the secondary index decides the size.
    EXPECT_EQ(GetDefaultIndexPageSize(fields, TIndexDesc{}, std::span<const TIndexDesc>(&index, 1)), c.page_size)
        << c.string_size << (c.unique ? " unique" : "");
    // The same key as the primary index (always unique).
    const TIndexDesc primary = MakeIndex("", {1}, false);
    const int32_t as_primary = GetDefaultIndexPageSize(fields, primary, {});
    // For size 252: 254 <= 256 gives 4096 here, where the non-unique secondary index on the same
    // field needed 8192.
    EXPECT_EQ(as_primary, c.string_size + 2 <= 256 ? 4096 : c.string_size + 2 > 512 ? 16384 : 8192)
        << c.string_size;
  }
  // Only the default primary (the RecordID): the smallest pages.
  std::vector<TFieldDesc> fields = {MakeField(1, "Big", kFieldTypeString, 512)};
  // A 512-byte string that no index uses does not raise the size.
  EXPECT_EQ(GetDefaultIndexPageSize(fields, TIndexDesc{}, {}), 4096);
  // A BCD key field counts 8 bytes; the RecordHash 17.
  std::vector<TFieldDesc> bcd = {MakeField(1, "Price", kFieldTypeBcd)};
  std::vector<TIndexDesc> many(30, MakeIndex("I", {1, kRecordHashFieldNumber}, true));
  // Thirty unique indexes on Price and RecordHash keep 4096: the number of indexes does not raise
  // the size, only the key length does.
  EXPECT_EQ(GetDefaultIndexPageSize(bcd, TIndexDesc{}, many), 4096);
}

// ---------------------------------------------------------------------------
// Comparisons of the alter operation
// ---------------------------------------------------------------------------

TEST(TableDefinitionTest, FieldDefsDifferOnEveryStoredProperty) {
  std::vector<TFieldDesc> base = {MakeField(1, "Amount", kFieldTypeInteger)};
  base[0].default_value = "abc";
  // Gives the old field the Integer's physical size and scale, so the row that sets a physical
  // size of 8 is a real change.
  CalcFieldPhysicalSize(base[0]);
  const TFieldDesc& old_field = base[0];

  // Each row changes one property of a copy. The name, the description and the letter case of the
  // default do not count as a difference; each property after them does, including an Integer made
  // AutoInc by its subtype alone.
  const struct {
    const char* what;
    std::function<void(TFieldDesc&)> change;
    bool differs;
  } kCases[] = {
      {"nothing", [](TFieldDesc&) {}, false},
      {"name and description", [](TFieldDesc& f) { f.name = "Other";
         f.description = "d"; }, false},
      {"default in another case", [](TFieldDesc& f) { f.default_value = "ABC"; }, false},
      {"number", [](TFieldDesc& f) { f.number = 2; }, true},
      {"type", [](TFieldDesc& f) { f.type = kFieldTypeSmallInt; }, true},
      {"Integer to AutoInc", [](TFieldDesc& f) { f.subtype = kFieldSubtypeAutoInc; }, true},
      {"physical size", [](TFieldDesc& f) { f.physical_size = 8; }, true},
      {"physical scale", [](TFieldDesc& f) { f.physical_decimals = 1; }, true},
      {"required", [](TFieldDesc& f) { f.required = true; }, true},
      {"character case", [](TFieldDesc& f) { f.character_case = kCharacterCaseUpper; }, true},
      {"BLOB compression", [](TFieldDesc& f) { f.blob_compression = 5; }, true},
      {"default", [](TFieldDesc& f) { f.default_value = "abd"; }, true},
      {"minimum", [](TFieldDesc& f) { f.min_value = "1"; }, true},
      {"maximum", [](TFieldDesc& f) { f.max_value = "9"; }, true},
  };
  for (const auto& c : kCases) {
    // Each row starts again from the unchanged old field.
    TFieldDesc new_field = old_field;
    c.change(new_field);
    EXPECT_EQ(FieldDefsDiffer(old_field, new_field), c.differs) << c.what;
  }
}

TEST(TableDefinitionTest, IndexDefsEquivalence) {
  TTableDefinition old_table = SampleTable();
  // ByName now keys on Name and Amount, so field 2 is a key field.
  old_table.secondary_indexes[0].key_field_numbers[1] = 2;
  // Completion fills in key sizes and counts before the comparisons.
  ValidateTableDefinition(old_table, kContext);
  const TIndexDesc& old_index = old_table.secondary_indexes[0];

  TTableDefinition new_table = old_table;
  EXPECT_TRUE(IndexDefsEquivalent(old_index, new_table.secondary_indexes[0], old_table.fields, new_table.fields,
                                  kContext));

  // A field the index does not use may change.
  new_table.fields[3].required = true;
  EXPECT_TRUE(IndexDefsEquivalent(old_index, new_table.secondary_indexes[0], old_table.fields, new_table.fields,
                                  kContext));

  // A key field that changes, a flag that changes, a field order that changes.
  TTableDefinition changed = old_table;
  // Making key field Amount required counts as a change, even when both index descriptors are
  // identical.
  changed.fields[1].required = true;
  EXPECT_FALSE(IndexDefsEquivalent(old_index, old_index, old_table.fields, changed.fields, kContext));
  TIndexDesc descending = old_index;
  // Makes the second key field descending.
  descending.descending_flags[1] = 1;
  EXPECT_FALSE(IndexDefsEquivalent(old_index, descending, old_table.fields, old_table.fields, kContext));
  TIndexDesc swapped = old_index;
  std::swap(swapped.key_field_numbers[0], swapped.key_field_numbers[1]);
  EXPECT_FALSE(IndexDefsEquivalent(old_index, swapped, old_table.fields, old_table.fields, kContext));
  TIndexDesc unique = old_index;
  unique.unique = 1;
  EXPECT_FALSE(IndexDefsEquivalent(old_index, unique, old_table.fields, old_table.fields, kContext));

  // A key field the new table no longer has.
  TTableDefinition dropped = old_table;
  // Erasing Amount leaves no field numbered 2. The comparison then raises out of range, naming the
  // number as the field, instead of returning false.
  dropped.fields.erase(dropped.fields.begin() + 1);
  const std::optional<TCaughtError> error =
      ErrorOf([&] { IndexDefsEquivalent(old_index, old_index, old_table.fields, dropped.fields, kContext); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, VORLEK_OUTOFRANGE);
  EXPECT_EQ(error->field, "2");
  EXPECT_EQ(error->table, "orders");
}

}  // namespace
}  // namespace vorlek
