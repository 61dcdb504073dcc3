// Parameters: shared values of same-named items, the engine image of every
// data type (long texts as memos, blanks as NULL, date-times as the engine's
// Timestamp image), the "ParamData" bytes and their checks, and parameters
// reaching a real statement.
#include "engine/components/tests/component_test_support.h"
#include "engine/components/params.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/bcd.h"
#include "engine/sql/query_statement.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using components_test::MessageOf;

// Renders bytes as lowercase two-digit hex so expected images can be written as text; pair holds
// two digits plus the terminator snprintf writes.
std::string Hex(std::span<const uint8_t> bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// Reads the text two digits at a time; the loop needs a full pair, so an odd trailing digit is
// dropped, and std::stoi throws on a non-hex pair.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}


// Builds a TDateTime from the engine's Timestamp parts, a day number and the milliseconds into
// that day, so the tests can name exact engine values.
TDateTime DateTimeOf(int32_t day_number, int32_t msecs) { return TimeStampToDateTime({.Time = msecs, .Date = day_number}); }

// Every integer spelling makes a value; nullptr is NULL, not a text.
TEST(Variant, IntegerSpellingsAndNullptr) {
  // Compile-time checks that each of these integer spellings picks a TVariant constructor rather
  // than failing as ambiguous.
  static_assert(std::is_constructible_v<TVariant, long long>);
  static_assert(std::is_constructible_v<TVariant, unsigned long>);
  static_assert(std::is_constructible_v<TVariant, unsigned long long>);
  static_assert(std::is_constructible_v<TVariant, size_t>);
  EXPECT_EQ(TVariant(42LL).AsInt64(), 42);
  EXPECT_EQ(TVariant(42UL).AsInt64(), 42);
  // size_t ends up as Int64, while the uint32_t below keeps its own LongWord type.
  EXPECT_EQ(TVariant(size_t{7}).VarType(), TVarType::Int64);
  EXPECT_EQ(TVariant(int64_t{-5}).AsInt64(), -5);
  EXPECT_EQ(TVariant(uint32_t{5}).VarType(), TVarType::LongWord);
  EXPECT_TRUE(TVariant(nullptr).IsNull());
  // All bits set is past the Int64 range, so construction throws instead of wrapping to -1.
  EXPECT_THROW(TVariant(~0ULL), EDatabaseError);
}

TEST(Params, SameNamedItemsShareOneValue) {
  TVORLEKParams params;
  TVORLEKParam& first = params.Add("id");
  TVORLEKParam& other = params.Add("name");
  // Same name apart from case, so this item shares first's value; the lookup below with "Id"
  // returning first shows that names match without regard to case.
  TVORLEKParam& again = params.Add("ID");
  again.SetAsInteger(5);
  EXPECT_EQ(first.DataType(), TDataFieldType::Integer);
  EXPECT_EQ(first.AsInteger(), 5);
  EXPECT_TRUE(first.Bound());
  EXPECT_TRUE(other.IsNull());
  // A value set through either item is read through the other.
  first.SetValue(std::string("7"));
  EXPECT_EQ(again.Value(), TVariant("7"));
  other.SetAsString("n");
  EXPECT_EQ(&params.ParamByName("Id"), &first);
  EXPECT_EQ(params.FindParam("none"), nullptr);
  EXPECT_EQ(MessageOf([&] { params.ParamByName("none"); }), "Parameter 'none' not found");

  // Both items reach the engine, with the one value.
  const TEngineParamValues values = params.ToEngineValues();
  // Each item keeps its own descriptor and its own spelling of the name, even though two of them
  // share one value.
  ASSERT_EQ(values.descs.size(), 3u);
  EXPECT_EQ(values.descs[2].name, "ID");
  // The slot of the third item is five bytes, a flag byte and a four-byte integer, and holds the
  // value set as 7 through first.
  EXPECT_EQ(Hex(std::span(values.record).subspan(values.descs[2].offset, 5)), "0107000000");
}

TEST(Params, ValueSetterDerivesTheTypeAndTheFlags) {
  struct TCase {
    TVariant value;
    TDataFieldType type;
    bool is_null;
    bool bound;
  };
  // Narrow types widen (uint8_t to SmallInt, uint32_t to Integer, float to Float); Null() counts
  // as bound while an empty TVariant leaves the item unbound.
  const TCase cases[] = {
      {TVariant(true), TDataFieldType::Boolean, false, true},
      {TVariant(int16_t{1}), TDataFieldType::SmallInt, false, true},
      {TVariant(uint8_t{1}), TDataFieldType::SmallInt, false, true},
      {TVariant(1), TDataFieldType::Integer, false, true},
      {TVariant(uint32_t{1}), TDataFieldType::Integer, false, true},
      {TVariant(1.5), TDataFieldType::Float, false, true},
      {TVariant(1.5f), TDataFieldType::Float, false, true},
      {TVariant(TCurrency{1}), TDataFieldType::BCD, false, true},
      {TVariant(TVarDate{1}), TDataFieldType::DateTime, false, true},
      {TVariant("x"), TDataFieldType::String, false, true},
      {TVariant(uint16_t{1}), TDataFieldType::Word, false, true},
      {TVariant(int64_t{1}), TDataFieldType::LargeInt, false, true},
      {TVariant::Null(), TDataFieldType::Unknown, true, true},
      {TVariant(), TDataFieldType::Unknown, true, false},
  };
  for (const TCase& c : cases) {
    // Names the variant type in a failure, since the cases carry no label of their own.
    SCOPED_TRACE(std::string(VarTypeName(c.value.VarType())));
    TVORLEKParams params;
    TVORLEKParam& param = params.Add("p");
    param.SetValue(c.value);
    EXPECT_EQ(param.DataType(), c.type);
    EXPECT_EQ(param.IsNull(), c.is_null);
    EXPECT_EQ(param.Bound(), c.bound);
  }
  // A new type clears the value; the type stays once set.
  TVORLEKParams params;
  TVORLEKParam& param = params.Add("p");
  param.SetAsInteger(3);
  // Changing the type drops the Integer value 3; the later SetValue(4) does not change the type
  // back.
  param.SetDataType(TDataFieldType::String);
  EXPECT_TRUE(param.IsNull());
  param.SetValue(4);
  EXPECT_EQ(param.DataType(), TDataFieldType::String);
}

// The descriptor and slot (null byte and value) each data type reaches the
// engine as.
TEST(Params, EngineImageOfEveryType) {
  struct TCase {
    const char* what;
    std::function<void(TVORLEKParam&)> set;
    TFieldType type;
    TFieldSubtype subtype;
    uint16_t size;
    std::string slot;  // hex
  };
  // The expected BCD slot is built with the same helper at 4 decimals, which is also the
  // physical_decimals checked for the BCD type alone.
  const TBcdImage bcd = CurrencyToBcd(15000, 4);
  // Worked case: SetAsCurrency({15000}) gives the same slot as SetAsFloat(1.5), so a currency is
  // scaled by 10000 and sent as a float, told apart only by subtype 21. Strings lose trailing
  // blanks: "ab  " has size 3, two characters and a terminator.
  const TCase cases[] = {
      {"smallint", [](TVORLEKParam& p) { p.SetAsSmallInt(-2); }, 5, 0, 2, "01feff"},
      {"boolean", [](TVORLEKParam& p) { p.SetAsBoolean(true); }, 4, 0, 2, "01ffff"},
      {"word", [](TVORLEKParam& p) { p.SetAsWord(65535); }, 12, 0, 2, "01ffff"},
      {"integer", [](TVORLEKParam& p) { p.SetAsInteger(258); }, 6, 0, 4, "0102010000"},
      {"date", [](TVORLEKParam& p) { p.SetAsDate(DateTimeOf(2, 0)); }, 2, 0, 4, "0102000000"},
      {"time", [](TVORLEKParam& p) { p.SetAsTime(DateTimeOf(kDateDelta, 1000)); }, 10, 0, 4, "01e8030000"},
      {"float", [](TVORLEKParam& p) { p.SetAsFloat(1.5); }, 7, 0, 8, "01000000000000f83f"},
      {"currency", [](TVORLEKParam& p) { p.SetAsCurrency({15000}); }, 7, 21, 8, "01000000000000f83f"},
      // 0001-01-01 is day 1: 1 x 86 400 000 + 1 ms.
      {"datetime first day", [](TVORLEKParam& p) { p.SetAsDateTime(DateTimeOf(1, 1)); }, 11, 0, 8,
       "010000000470999441"},
      {"datetime 1899-12-30 noon", [](TVORLEKParam& p) { p.SetAsDateTime(0.5); }, 11, 0, 8, "010000c3cd5e40cb42"},
      {"bcd", [](TVORLEKParam& p) { p.SetAsBCD({15000}); }, 8, 0, 34, "01" + Hex(bcd)},
      {"largeint", [](TVORLEKParam& p) { p.SetAsLargeInt(-1); }, 18, 0, 8, "01ffffffffffffffff"},
      {"string", [](TVORLEKParam& p) { p.SetAsString("ab  "); }, 1, 0, 3, "01616200"},
      {"fixed char keeps blanks",
       [](TVORLEKParam& p) {
         // FixedChar keeps the trailing blank, so "ab " needs four bytes and carries subtype 31.
         p.SetDataType(TDataFieldType::FixedChar);
         p.SetValue("ab ");
       },
       1, 31, 4, "0161622000"},
      {"blank string is NULL", [](TVORLEKParam& p) { p.SetAsString("   "); }, 1, 0, 1, "0000"},
      {"bytes",
       [](TVORLEKParam& p) {
         // Size 3 covers the two bytes and one extra, as for strings.
         p.SetDataType(TDataFieldType::Bytes);
         p.SetValue(std::vector<uint8_t>{1, 2});
       },
       9, 0, 3, "01010200"},
      {"null integer",
       [](TVORLEKParam& p) {
         // A NULL still takes the full slot size: the flag is 0 and the value bytes are zero.
         p.SetDataType(TDataFieldType::Integer);
         p.SetValue(TVariant::Null());
       },
       6, 0, 4, "0000000000"},
      // A BLOB slot: the length and the handle of the bytes, never an address.
      {"memo", [](TVORLEKParam& p) { p.SetAsMemo("xyz"); }, 3, 22, 8, "010300000001000000"},
      {"string of 513 characters", [](TVORLEKParam& p) { p.SetAsString(std::string(513, 'x')); }, 3, 22, 8,
       "010102000001000000"},
      {"string of 512 characters", [](TVORLEKParam& p) { p.SetAsString(std::string(512, 'x')); }, 1, 0, 513,
       "01" + Hex(std::vector<uint8_t>(512, 'x')) + "00"},
  };
  // Each case sits behind an Integer item "first", so the tested item is descriptor number 2 and
  // starts at offset 5, after first's one flag byte and four value bytes.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TVORLEKParams params;
    params.Add("first").SetAsInteger(0);
    c.set(params.Add("p"));
    const TEngineParamValues values = params.ToEngineValues();
    ASSERT_EQ(values.descs.size(), 2u);
    const TFieldDesc& desc = values.descs[1];
    EXPECT_EQ(desc.number, 2);
    EXPECT_EQ(desc.name, "p");
    EXPECT_EQ(desc.type, c.type);
    EXPECT_EQ(desc.subtype, c.subtype);
    EXPECT_EQ(desc.physical_size, c.size);
    EXPECT_EQ(desc.physical_decimals, c.type == kFieldTypeBcd ? 4 : 0);
    EXPECT_EQ(desc.offset, 5);
    // The tested item is the last one, so its slot runs to the end of the record.
    EXPECT_EQ(Hex(std::span(values.record).subspan(desc.offset)), c.slot);
  }
  // The memo's bytes are found by the handle.
  TVORLEKParams params;
  // 513 characters is past the 512 kept as a String, so the value goes out as a memo, and handle 1
  // finds all 513 bytes.
  params.Add("m").SetAsString(std::string(513, 'y'));
  const TEngineParamValues values = params.ToEngineValues();
  EXPECT_EQ(values.blobs.Find(1).size(), 513u);
}

TEST(Params, EngineImageRefusals) {
  TVORLEKParams params;
  // An item with neither a type nor a value cannot be turned into a descriptor.
  params.Add("untyped");
  EXPECT_EQ(MessageOf([&] { params.ToEngineValues(); }), "No parameter type for parameter 'untyped'");
  params.Clear();
  params.Add("rows", TDataFieldType::DataSet);
  EXPECT_EQ(MessageOf([&] { params.ToEngineValues(); }), "Field 'rows' is of an unsupported type");

  // 1023 parameters go; one more is refused instead of being dropped.
  params.Clear();
  // 1023 items are accepted; the 1024th makes the whole call fail rather than being dropped.
  for (int i = 0; i < 1023; ++i) params.Add("p" + std::to_string(i)).SetAsInteger(i);
  EXPECT_EQ(params.ToEngineValues().descs.size(), 1023u);
  params.Add("one_more").SetAsInteger(0);
  EXPECT_EQ(MessageOf([&] { params.ToEngineValues(); }), "Too many parameters");

  // Names are cut to the descriptor's 60 characters.
  params.Clear();
  // A 70-character name is cut to 60 in the descriptor.
  params.Add(std::string(70, 'n')).SetAsInteger(1);
  EXPECT_EQ(params.ToEngineValues().descs[0].name, std::string(60, 'n'));
}

TEST(Params, EngineValuesComeBack) {
  TVORLEKParams params;
  params.Add("i").SetAsInteger(-9);
  params.Add("s").SetAsString("text");
  params.Add("m").SetAsMemo(std::string(600, 'm'));
  params.Add("d").SetAsDateTime(DateTimeOf(1, 1));
  params.Add("b").SetAsBCD({12345});
  params.Add("n").SetAsString("  ");
  const TEngineParamValues values = params.ToEngineValues();
  TVORLEKParams back;
  // The blob store is passed so memo slots can be resolved by their handles back into text.
  back.FromEngineValues(values.descs, values.record, &values.blobs);
  ASSERT_EQ(back.Count(), 6u);
  EXPECT_EQ(back[0].Value(), TVariant(-9));
  EXPECT_EQ(back[1].Value(), TVariant("text"));
  EXPECT_EQ(back[2].DataType(), TDataFieldType::Memo);
  EXPECT_EQ(back[2].Value(), TVariant(std::string(600, 'm')));
  EXPECT_EQ(back[3].DataType(), TDataFieldType::DateTime);
  // Day 1, millisecond 1 comes back exactly through the Timestamp image.
  EXPECT_EQ(DateTimeToTimeStamp(back[3].Value().AsDateTime()).Date, 1);
  EXPECT_EQ(DateTimeToTimeStamp(back[3].Value().AsDateTime()).Time, 1);
  EXPECT_EQ(back[4].Value(), TVariant(TCurrency{12345}));
  // The all-blank string was sent as NULL, so it returns as NULL.
  EXPECT_TRUE(back[5].IsNull());

  // A slot past the record or a BLOB longer than its bytes is refused.
  std::vector<TFieldDesc> descs = values.descs;
  // Two bytes before the end leaves too little room for a four-byte integer slot.
  descs[0].offset = static_cast<uint16_t>(values.record.size() - 2);
  EXPECT_EQ(MessageOf([&] { back.FromEngineValues(descs, values.record, &values.blobs); }), "Invalid parameter data");
  // Without the blob store the memo handle cannot be resolved.
  EXPECT_EQ(MessageOf([&] { back.FromEngineValues(values.descs, values.record, nullptr); }), "Invalid parameter data");
  // A refused read leaves the six items already there in place.
  EXPECT_EQ(back.Count(), 6u);
}

// id = 7 (Integer, bound), name = "ab" (String, bound), x (no type, unbound),
// when = NULL DateTime (bound).
constexpr std::string_view kParamDataHex =
    "04000000"                                      // count
    "02000000" "6964" "03" "04000000" "07000000" "00" "01"   // id
    "04000000" "6e616d65" "01" "03000000" "616200" "00" "01"  // name
    "01000000" "78" "00" "01" "00"                             // x
    "04000000" "7768656e" "0b" "00000000" "01" "01";           // when

TEST(Params, ParamDataBytes) {
  TVORLEKParams params;
  params.Add("id").SetAsInteger(7);
  params.Add("name").SetAsString("ab");
  params.Add("x");
  // Typed as DateTime first and then set to NULL, so "when" keeps its type and stays bound; "x"
  // has neither.
  params.Add("when").SetAsDateTime(0);
  params.ParamByName("when").SetValue(TVariant::Null());
  EXPECT_EQ(Hex(params.WriteParamData()), kParamDataHex);

  TVORLEKParams read;
  // Reading and then writing again must give back the same bytes.
  read.ReadParamData(FromHex(kParamDataHex));
  ASSERT_EQ(read.Count(), 4u);
  EXPECT_EQ(read[0].Value(), TVariant(7));
  EXPECT_EQ(read[1].Value(), TVariant("ab"));
  EXPECT_FALSE(read[2].Bound());
  EXPECT_TRUE(read[3].IsNull());
  EXPECT_TRUE(read[3].Bound());
  EXPECT_EQ(Hex(read.WriteParamData()), kParamDataHex);

  // A date-time value is stored as its Timestamp image.
  params.Clear();
  params.Add("t").SetAsDateTime(DateTimeOf(1, 1));
  // The eight value bytes equal the engine slot of the same date-time in the image test, so both
  // forms use the same Timestamp image.
  EXPECT_EQ(Hex(params.WriteParamData()), "01000000" "01000000" "74" "0b" "08000000" "0000000470999441" "00" "01");
}

TEST(Params, MalformedParamDataIsRefused) {
  // Every prefix shorter than the full image, and the image with one extra byte, must be refused.
  const std::vector<uint8_t> good = FromHex(kParamDataHex);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  // Every cut of the image.
  for (size_t length = 0; length < good.size(); ++length)
    cases.emplace_back("cut at " + std::to_string(length), std::vector<uint8_t>(good.begin(), good.begin() + length));
  cases.emplace_back("a byte too many", good);
  cases.back().second.push_back(0);
  cases.emplace_back("huge count", FromHex("ffffffff"));
  cases.emplace_back("huge name length", FromHex("01000000ffffff7f"));
  cases.emplace_back("unknown data type", FromHex("0100000000000000" "24" "00000000" "0000"));
  cases.emplace_back("integer of 3 bytes", FromHex("0100000000000000" "03" "03000000" "070000" "0001"));
  cases.emplace_back("huge value length", FromHex("0100000000000000" "03" "ffffffff" "0001"));
  for (const auto& [what, image] : cases) {
    SCOPED_TRACE(what);
    TVORLEKParams params;
    params.Add("kept").SetAsInteger(1);
    // Each refusal must leave the existing item untouched, so a read either replaces everything or
    // changes nothing.
    EXPECT_EQ(MessageOf([&] { params.ReadParamData(image); }), "Invalid parameter data");
    ASSERT_EQ(params.Count(), 1u);
    EXPECT_EQ(params[0].Name(), "kept");
  }
}

// Parameters through a statement on a database directory: the values land
// in the table as the engine stores them.
TEST(Params, ReachAStatement) {
  testing::TTempFolder folder("params");
  TDataSession& session = Engine().CreateSession();
  // Answer tables go to the test's folder, not the current directory.
  session.SetPrivateDirectory(folder.Path());
  TDataDirectory& database = session.OpenDatabase("params", folder.Path(), false, false);
  {
    TQueryStatement create(database);
    create.Prepare("CREATE TABLE t (id INTEGER, name VARCHAR(20), notes MEMO, flag BOOLEAN, stamp TIMESTAMP)");
    std::string plan;
    TVORLEKParams none;
    // The CREATE needs no parameters, so an empty set is passed; the plan text is not requested.
    ExecuteStatement(create, none, false, plan);

    TQueryStatement insert(database);
    insert.Prepare("INSERT INTO t (id, name, notes, flag, stamp) VALUES (?, ?, ?, ?, ?)");
    TVORLEKParams params;
    params.Add("id").SetAsInteger(1);
    // The all-blank name goes in as NULL, which the later WHERE name IS NULL relies on; the
    // 513-character notes go in as a memo.
    params.Add("name").SetAsString("   ");
    params.Add("notes").SetAsString(std::string(513, 'n'));
    params.Add("flag").SetAsBoolean(true);
    params.Add("stamp").SetAsDateTime(DateTimeOf(1, 1));
    ExecuteStatement(insert, params, false, plan);
    EXPECT_EQ(insert.RowsAffected(), 1u);

    TQueryStatement select(database);
    select.Prepare(
        "SELECT id FROM t WHERE name IS NULL AND notes = ? AND flag = TRUE AND stamp = ?");
    TVORLEKParams where;
    where.Add("notes").SetAsMemo(std::string(513, 'n'));
    where.Add("stamp").SetAsDateTime(DateTimeOf(1, 1));
    // The memo and the timestamp must compare equal to what was stored for the one row to match.
    TDataCursor* result = ExecuteStatement(select, where, false, plan);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetTableRecordCount(), 1);
  }
  // The database is closed before its session is freed.
  session.CloseDatabase(&database, false);
  Engine().FreeSession(&session);
}

}  // namespace
}  // namespace vorlek
