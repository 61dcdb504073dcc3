/*
 * Checks the helpers that describe column types against fixed expectations. It covers the
 * physical, value and default sizes for each type and subtype, the copied decimal scale, display
 * names and their message ids, the little-endian byte images of numeric values, and whether a
 * default or limit text suits a column type. The table tests build a TFieldDesc through MakeDesc,
 * run the size or decimal calculation on it in place, and then read the derived members back, so
 * the calculation must run before physical_size is checked. Codes with no named constant pin down
 * the fallback behaviour.
 */
#include "engine/lib/field_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "engine/lib/conversions.h"
#include "engine/lib/field_desc.h"

namespace vorlek {
namespace {

// Fills only the members a test varies; derived members stay as default construction leaves them
// until CalcFieldPhysicalSize or CalcFieldPhysicalDecimals writes them. decimals defaults to 0
// because only the BCD scale test needs one.
TFieldDesc MakeDesc(TFieldType type, TFieldSubtype subtype, uint16_t size, uint8_t decimals = 0) {
  TFieldDesc desc;
  desc.type = type;
  desc.subtype = subtype;
  desc.size = size;
  desc.decimals = decimals;
  return desc;
}

// declared is the size given to the column, physical the expected physical_size, value the
// expected FieldValueSize and default_size the expected FieldTypeDataSize, which takes only type
// and subtype.
struct SizeCase {
  TFieldType type;
  TFieldSubtype subtype;
  uint16_t declared;
  uint16_t physical;
  uint16_t value;
  uint16_t default_size;
};

TEST(FieldTypesTest, StoredValueAndDefaultSizesFollowTheTypeRules) {
  // The rows trace the rules. A declared 10 gives 11 for narrow strings and 21 for WIDECHAR, and
  // BLOBs are 8 whatever is declared. BCD keeps 34 physical bytes but an 8-byte value, and
  // fixed-width types ignore a declared 0.
  const SizeCase cases[] = {
      {kFieldTypeString, 0, 10, 11, 11, 513},                       // VARCHAR(10)
      {kFieldTypeString, kFieldSubtypeFixedChar, 10, 11, 11, 513},  // CHAR(10)
      {kFieldTypeString, kFieldSubtypeWideChar, 10, 21, 21, 256},   // WIDECHAR(10)
      {kFieldTypeString, kFieldSubtypeGuid, 39, 40, 40, 39},        // GUID at its default size
      {kFieldTypeString, 77, 10, 11, 11, 513},                      // unknown subtype acts as 0
      {kFieldTypeDate, 0, 0, 4, 4, 4},
      {kFieldTypeBlob, 0, 0, 8, 8, 513},
      {kFieldTypeBlob, kFieldSubtypeMemo, 100, 8, 8, 513},  // the declared size has no effect
      {kFieldTypeBlob, kFieldSubtypeGraphic, 0, 8, 8, 513},
      {kFieldTypeBoolean, 0, 0, 2, 2, 2},
      {kFieldTypeSmallInt, 0, 0, 2, 2, 2},
      {kFieldTypeInteger, 0, 0, 4, 4, 4},
      {kFieldTypeInteger, kFieldSubtypeAutoInc, 0, 4, 4, 4},
      {kFieldTypeFloat, 0, 0, 8, 8, 8},
      {kFieldTypeFloat, kFieldSubtypeCurrency, 0, 8, 8, 8},
      {kFieldTypeBcd, 0, 0, 34, 8, 34},  // a BCD travels as an 8-byte currency value
      {kFieldTypeBytes, 0, 16, 16, 16, 513},
      {kFieldTypeTime, 0, 0, 4, 4, 4},
      {kFieldTypeTimestamp, 0, 0, 8, 8, 8},
      {kFieldTypeWord, 0, 0, 2, 2, 2},
      {kFieldTypeVarBytes, 0, 300, 300, 300, 513},
      {kFieldTypeLargeInt, 0, 0, 8, 8, 8},
      {13, 0, 7, 7, 7, 0},  // codes without meaning keep the declared size
      {17, 0, 3, 3, 3, 0},
      {19, 5, 12, 12, 12, 0},
      {255, 0, 1, 1, 1, 0},
  };
  for (const SizeCase& c : cases) {
    // Labels each failing expectation with the row's type and subtype; int{} makes each code print
    // as a number.
    SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " subtype " << int{c.subtype});
    TFieldDesc desc = MakeDesc(c.type, c.subtype, c.declared);
    // Writes physical_size in place from type, subtype and size; the next check reads that member.
    CalcFieldPhysicalSize(desc);
    EXPECT_EQ(desc.physical_size, c.physical);
    EXPECT_EQ(FieldValueSize(desc), c.value);
    EXPECT_EQ(FieldTypeDataSize(c.type, c.subtype), c.default_size);
  }
}

// On the 10 to 21 pattern above, a declared 40000 would need more than 65535; the result must stop
// at the uint16_t maximum rather than wrap to a small size.
TEST(FieldTypesTest, WideStringSizeSaturatesInsteadOfWrapping) {
  TFieldDesc desc = MakeDesc(kFieldTypeString, kFieldSubtypeWideChar, 40000);
  CalcFieldPhysicalSize(desc);
  EXPECT_EQ(desc.physical_size, 65535);
}

// physical_decimals is preset to 9 so the check proves CalcFieldPhysicalDecimals overwrites it
// with decimals (3) rather than leaving it.
TEST(FieldTypesTest, PhysicalDecimalsCopyTheDeclaredScale) {
  TFieldDesc desc = MakeDesc(kFieldTypeBcd, 0, 0, 3);
  desc.physical_decimals = 9;
  CalcFieldPhysicalDecimals(desc);
  EXPECT_EQ(desc.physical_decimals, 3);
}

TEST(FieldTypesTest, DisplayNamesComeFromTheMessageTable) {
  struct NameCase {
    TFieldType type;
    TFieldSubtype subtype;
    std::string_view name;
  };
  // An empty expected name stands for no name, as with WIDECHAR, code 13 and kFieldTypeNone;
  // unknown String and BLOB subtypes fall back to the subtype-0 name.
  const NameCase cases[] = {
      {kFieldTypeString, 0, "String"},
      {kFieldTypeString, kFieldSubtypeFixedChar, "FixedChar"},
      {kFieldTypeString, kFieldSubtypeGuid, "GUID"},
      {kFieldTypeString, 99, "String"},
      {kFieldTypeString, kFieldSubtypeWideChar, ""},
      {kFieldTypeDate, 0, "Date"},
      {kFieldTypeBlob, 0, "BLOB"},
      {kFieldTypeBlob, kFieldSubtypeMemo, "Memo"},
      {kFieldTypeBlob, kFieldSubtypeGraphic, "Graphic"},
      {kFieldTypeBlob, 5, "BLOB"},
      {kFieldTypeBoolean, 0, "Boolean"},
      {kFieldTypeSmallInt, 0, "SmallInt"},
      {kFieldTypeInteger, 0, "Integer"},
      {kFieldTypeInteger, kFieldSubtypeAutoInc, "AutoInc"},
      {kFieldTypeFloat, 0, "Float"},
      {kFieldTypeFloat, kFieldSubtypeCurrency, "Currency"},
      {kFieldTypeBcd, 0, "BCD"},
      {kFieldTypeBytes, 0, "Bytes"},
      {kFieldTypeTime, 0, "Time"},
      {kFieldTypeTimestamp, 0, "Timestamp"},
      {kFieldTypeWord, 0, "Word"},
      {kFieldTypeVarBytes, 0, "VarBytes"},
      {kFieldTypeLargeInt, 0, "LargeInt"},
      {13, 0, ""},
      {kFieldTypeNone, 0, ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " subtype " << int{c.subtype});
    EXPECT_EQ(FieldTypeDisplayName(c.type, c.subtype), c.name);
    // Ties the two lookups together: a zero message id must come with an empty display name, and a
    // nonzero id with some text.
    EXPECT_EQ(FieldTypeNameId(c.type, c.subtype) == 0, c.name.empty());
  }
}

// image starts at record + 3 so reads and writes land on an unaligned address, while the 20-byte
// buffer still has room for the 8-byte values.
TEST(FieldTypesTest, ValueImagesAreLittleEndianAtAnyAddress) {
  uint8_t record[20] = {};
  uint8_t* image = record + 3;  // deliberately unaligned
  // -2 is 0xFFFFFFFE, so little-endian order puts 0xFE first and 0xFF last.
  WriteInt32Value(image, -2);
  EXPECT_EQ(image[0], 0xFE);
  EXPECT_EQ(image[3], 0xFF);
  EXPECT_EQ(ReadInt32Value(image), -2);
  // INT16_MIN is 0x8000: low byte 0x00, high byte 0x80.
  WriteInt16Value(image, std::numeric_limits<int16_t>::min());
  EXPECT_EQ(image[0], 0x00);
  EXPECT_EQ(image[1], 0x80);
  EXPECT_EQ(ReadInt16Value(image), std::numeric_limits<int16_t>::min());
  WriteUInt16Value(image, 0xBEEF);
  EXPECT_EQ(ReadUInt16Value(image), 0xBEEF);
  // INT64_MIN + 1 is 0x8000000000000001, giving 0x01 in the lowest byte and 0x80 in the highest.
  WriteInt64Value(image, std::numeric_limits<int64_t>::min() + 1);
  EXPECT_EQ(image[0], 0x01);
  EXPECT_EQ(image[7], 0x80);
  EXPECT_EQ(ReadInt64Value(image), std::numeric_limits<int64_t>::min() + 1);
  // IEEE 754 1.0 is 0x3FF0000000000000, so only the top two bytes are nonzero: 0x3F, then 0xF0
  // below it.
  WriteDoubleValue(image, 1.0);
  EXPECT_EQ(image[7], 0x3F);
  EXPECT_EQ(image[6], 0xF0);
  EXPECT_EQ(ReadDoubleValue(image), 1.0);
}

struct ValueTextCase {
  std::string_view text;
  TFieldType type;
  bool valid;
};

TEST(FieldTypesTest, ValueTextCheckFollowsTheColumnType) {
  // Number rows sit just inside and just outside each range. -32768 fits SmallInt, while
  // 2147483648 is one past the Integer maximum and 9223372036854775808 one past the LargeInt
  // maximum. 1e400 is beyond a double, and 922337203685477.5808 is one step past an 8-byte value
  // with four decimals. 2023-02-29 fails because 2023 is not a leap year. Keywords ignore case and
  // suit only the types that hold that part of a moment.
  const ValueTextCase cases[] = {
      // Strings, bytes and codes from 19 up take any text; an empty text is always valid.
      {"anything at all", kFieldTypeString, true},
      {"\x01\x02", kFieldTypeBytes, true},
      {"xyz", kFieldTypeVarBytes, true},
      {"xyz", 19, true},
      {"xyz", 13, true},
      {"xyz", 17, true},
      {"", kFieldTypeBlob, true},
      {"", kFieldTypeInteger, true},
      // A BLOB takes no default or limit.
      {"x", kFieldTypeBlob, false},
      // Dates, times and timestamps.
      {"current_date", kFieldTypeDate, true},
      {"current_date", kFieldTypeTimestamp, true},
      {"current_date", kFieldTypeTime, false},
      {"CURRENT_TIME", kFieldTypeTime, true},
      {"CURRENT_TIME", kFieldTypeTimestamp, true},
      {"CURRENT_TIME", kFieldTypeDate, false},
      {"Current_Timestamp", kFieldTypeTimestamp, true},
      {"CURRENT_TIMESTAMP", kFieldTypeDate, false},
      {"2024-02-29", kFieldTypeDate, true},
      {"2023-02-29", kFieldTypeDate, false},
      {"2024/02/09", kFieldTypeDate, false},
      {"10:30", kFieldTypeTime, true},
      {"10:30 pm", kFieldTypeTime, true},
      {"1030", kFieldTypeTime, false},
      {"2024-02-09", kFieldTypeTimestamp, true},
      {"2024-02-09 10:30:15.5", kFieldTypeTimestamp, true},
      {"10:30", kFieldTypeTimestamp, true},
      {"2024-02-09 25:00", kFieldTypeTimestamp, false},
      // Booleans and numbers.
      {"true", kFieldTypeBoolean, true},
      {"FALSE", kFieldTypeBoolean, true},
      {"yes", kFieldTypeBoolean, false},
      {"40000", kFieldTypeSmallInt, false},
      {"-32768", kFieldTypeSmallInt, true},
      {"40000", kFieldTypeInteger, true},
      {"2147483648", kFieldTypeInteger, false},
      {"-1", kFieldTypeWord, false},
      {"65535", kFieldTypeWord, true},
      {"9223372036854775807", kFieldTypeLargeInt, true},
      {"9223372036854775808", kFieldTypeLargeInt, false},
      {"1.5", kFieldTypeFloat, true},
      {"1,5", kFieldTypeFloat, false},
      {"-2.5E-3", kFieldTypeFloat, true},
      {"123.4567", kFieldTypeBcd, true},
      {"1e400", kFieldTypeFloat, false},
      {"922337203685477.5808", kFieldTypeBcd, false},
      {"abc", kFieldTypeBcd, false},
      // Type 0 is no type.
      {"1", kFieldTypeNone, false},
  };
  for (const ValueTextCase& c : cases) {
    // Streams the text and type after a failure, since this loop has no SCOPED_TRACE.
    EXPECT_EQ(IsValidFieldValueText(c.text, c.type), c.valid)
        << "text '" << c.text << "' type " << int{c.type};
  }
}

}  // namespace
}  // namespace vorlek
