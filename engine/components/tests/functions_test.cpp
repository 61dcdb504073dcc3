// Custom functions: the 260-byte declaration records and their refusals,
// the engine-state guard, shared settings of same-named items, and calls
// from SQL answered by the handler.
#include "engine/components/tests/component_test_support.h"
#include "engine/components/functions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/query_script.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/bcd.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using components_test::MessageOf;


// A record with the given bytes set and every other byte zero.
TFunctionDeclaration RecordOf(std::string_view name, std::vector<std::pair<size_t, uint8_t>> bytes) {
  // Zero-filled first, so every byte past the name and the listed offsets stays 0. Byte 0 holds
  // the name length and the name follows from byte 1, so a 128-character name fills bytes 1 to
  // 128.
  TFunctionDeclaration record{};
  record[0] = static_cast<uint8_t>(name.size());
  std::memcpy(record.data() + 1, name.data(), name.size());
  for (const auto& [offset, value] : bytes) record[offset] = value;
  return record;
}

TEST(Functions, DeclarationRecords) {
  TDataEngine engine;
  TVORLEKFunctions functions(engine);
  functions.Add("Twice", TDataFieldType::Integer, {TDataFieldType::Integer, TDataFieldType::FixedChar});
  // A memo result is declared as a BLOB of subtype memo.
  functions.Add("Notes", TDataFieldType::Memo, {TDataFieldType::Graphic, TDataFieldType::DateTime});
  functions.Add("Nothing", TDataFieldType::BCD);
  std::vector<TFunctionParamType> most(kMaxFunctionParams, {kFieldTypeLargeInt, 0});
  // 128 characters is the longest name accepted (129 is refused in Refusals), and
  // kMaxFunctionParams parameters is the most accepted. This record is therefore filled to its
  // last byte: pairs start at 132, and the 64th ends at 132 + 2*63 + 1 = 259.
  TVORLEKFunction& wide = functions.Add(std::string(128, 'w'), TDataFieldType::Currency);
  for (size_t i = 0; i < kMaxFunctionParams; ++i) wide.AddParam(TDataFieldType::LargeInt);

  const std::vector<TFunctionDeclaration> records = functions.BuildDeclarations();
  ASSERT_EQ(records.size(), 4u);
  // Layout traced from these bytes: 129 holds the result type, 130 its subtype, 131 the parameter
  // count, then one type/subtype pair per parameter from 132. Integer is written as 6/0 and
  // FixedChar as 1/31.
  EXPECT_EQ(records[0], RecordOf("Twice", {{129, 6}, {130, 0}, {131, 2}, {132, 6}, {133, 0}, {134, 1}, {135, 31}}));
  // Memo and Graphic both go out as type 3, told apart only by subtypes 22 and 26.
  EXPECT_EQ(records[1], RecordOf("Notes", {{129, 3}, {130, 22}, {131, 2}, {132, 3}, {133, 26}, {134, 11}}));
  // No parameters, so the count at 131 stays 0; BCD's subtype is 0 as well.
  EXPECT_EQ(records[2], RecordOf("Nothing", {{129, 8}}));
  std::vector<std::pair<size_t, uint8_t>> wide_bytes = {{129, 7}, {130, 21}, {131, 64}};
  for (size_t i = 0; i < kMaxFunctionParams; ++i) wide_bytes.push_back({132 + 2 * i, 18});
  EXPECT_EQ(records[3], RecordOf(std::string(128, 'w'), wide_bytes));

  // The engine's definition of each record.
  const TFunctionDefinition twice = TVORLEKFunctions::ReadDeclaration(records[0]);
  EXPECT_EQ(twice.name, "Twice");
  EXPECT_EQ(twice.result_type, 6);
  ASSERT_EQ(twice.params.size(), 2u);
  EXPECT_EQ(twice.params[1].data_type, 1);
  EXPECT_EQ(twice.params[1].subtype, 31);
  // All 64 pairs are read back, so the reader accepts a count at the maximum.
  EXPECT_EQ(TVORLEKFunctions::ReadDeclaration(records[3]).params.size(), 64u);
}

TEST(Functions, Refusals) {
  TDataEngine engine;
  TVORLEKFunctions functions(engine);
  const std::string long_name(129, 'n');
  struct TCase {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  const TCase cases[] = {
      {"name of 129 characters", [&] { functions.Add(long_name, TDataFieldType::Integer); },
       "Function name '" + long_name + "' is too long"},
      {"renamed to 129 characters", [&] { functions.Add("f", TDataFieldType::Integer).SetName(long_name); },
       "Function name '" + long_name + "' is too long"},
      {"65th parameter",
       [&] {
         TVORLEKFunction& f = functions.Add("many", TDataFieldType::Integer);
         // The loop runs kMaxFunctionParams + 1 times: the first 64 are accepted and the 65th
         // throws.
         for (size_t i = 0; i <= kMaxFunctionParams; ++i) f.AddParam(TDataFieldType::Integer);
       },
       "Function 'many' has too many parameters"},
      {"no result type", [&] { functions.Add("f", TDataFieldType::Unknown); functions.BuildDeclarations(); },
       "No function result type for function 'f'"},
      {"result type without engine type",
       [&] {
         // ADT has no engine result type, so it gets the same message as Unknown, raised only when
         // the records are built.
         functions.Add("f", TDataFieldType::ADT);
         functions.BuildDeclarations();
       },
       "No function result type for function 'f'"},
      {"parameter without type",
       [&] {
         functions.Add("f", TDataFieldType::Integer, {TDataFieldType::Integer, TDataFieldType::Unknown});
         functions.BuildDeclarations();
       },
       "Function parameter data type missing for function 'f'"},
      {"unknown name", [&] { functions.FunctionByName("missing"); }, "Function 'missing' not found"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing between cases matters. Several cases add 'f', and a leftover 'f' from an earlier
    // case would lend its Integer result to the next one, so that case would not be refused.
    functions.Clear();
    EXPECT_EQ(MessageOf(c.call), c.message);
  }

  // Malformed records are refused.
  TFunctionDeclaration record = RecordOf("f", {{129, 6}});
  // A name length over 128 would run into the type bytes that start at 129.
  record[0] = 129;
  EXPECT_EQ(MessageOf([&] { TVORLEKFunctions::ReadDeclaration(record); }), "Invalid function declaration");
  record[0] = 1;
  // The length is valid again, but a parameter count of 65 is one over the maximum.
  record[131] = 65;
  EXPECT_EQ(MessageOf([&] { TVORLEKFunctions::ReadDeclaration(record); }), "Invalid function declaration");
  // A buffer of 259 bytes, one short of a whole record, is refused too.
  EXPECT_EQ(MessageOf([&] { TVORLEKFunctions::ReadDeclaration(std::span(record).first(259)); }),
            "Invalid function declaration");
}

TEST(Functions, SameNamedItemsShareTheFirstOnesSettings) {
  TDataEngine engine;
  TVORLEKFunctions functions(engine);
  TVORLEKFunction& first = functions.Add("f", TDataFieldType::Integer, {TDataFieldType::Integer});
  // The name matches 'f' regardless of case, so the String result given here is not used and the
  // item reads the first one's Integer.
  TVORLEKFunction& second = functions.Add("F", TDataFieldType::String);
  EXPECT_EQ(second.ResultType(), TDataFieldType::Integer);
  // A parameter added through the second item lands on the first, giving it two.
  second.AddParam(TDataFieldType::Float);
  EXPECT_EQ(first.ParamCount(), 2u);
  EXPECT_EQ(&functions.FunctionByName("F"), &first);
  // Each item still keeps its own spelling for display.
  EXPECT_EQ(second.DisplayName(), "F");
  functions.Add("", TDataFieldType::Integer);
  // An empty name displays as the class name. Index 2 is the third item added, so same-named items
  // each keep their own entry in the list.
  EXPECT_EQ(functions[2].DisplayName(), "TVORLEKFunction");
}

TEST(Functions, NoChangeWhileTheEngineIsActive) {
  TDataEngine engine;
  TVORLEKFunctions functions(engine);
  TVORLEKFunction& f = functions.Add("f", TDataFieldType::Integer);
  // Starting the engine makes it active; every change below, Clear included, is then refused with
  // the same text.
  engine.Start(kDefaultLockFileName);
  const std::string active = "Cannot perform this operation when the engine is active";
  EXPECT_EQ(MessageOf([&] { functions.Add("g", TDataFieldType::Integer); }), active);
  EXPECT_EQ(MessageOf([&] { f.SetName("h"); }), active);
  EXPECT_EQ(MessageOf([&] { f.SetResultType(TDataFieldType::Float); }), active);
  EXPECT_EQ(MessageOf([&] { f.AddParam(TDataFieldType::Float); }), active);
  EXPECT_EQ(MessageOf([&] { functions.Clear(); }), active);
  engine.Stop();
  // After Stop the same Add succeeds, so the refusals came from the active engine.
  EXPECT_EQ(MessageOf([&] { functions.Add("g", TDataFieldType::Integer); }), "");
}

// An engine of its own with the functions installed, answering SQL.
TEST(Functions, SqlCallsReachTheHandler) {
  TDataEngine engine;
  // The global engine is set before the components are built and reset only after the functions
  // have gone out of scope.
  SetGlobalEngine(&engine);
  {
    TVORLEKFunctions functions(engine);
    functions.Add("Twice", TDataFieldType::Integer, {TDataFieldType::Integer});
    functions.Add("Greet", TDataFieldType::String, {TDataFieldType::String, TDataFieldType::DateTime});
    functions.Add("Notes", TDataFieldType::Memo, {});
    functions.Add("Half", TDataFieldType::Float, {TDataFieldType::Integer});
    functions.Add("Price", TDataFieldType::BCD, {TDataFieldType::Integer});
    functions.Add("Cents", TDataFieldType::Integer, {TDataFieldType::BCD});
    std::vector<std::string> calls;
    // One handler answers every function and chooses its work by the called name. calls records
    // each name, so the test can tell that SQL reached it.
    functions.on_custom_function = [&](std::string_view name, TVORLEKParams& params, TVariant& result) {
      calls.push_back(std::string(name));
      if (name == "Twice") {
        // A null argument leaves the result untouched.
        if (!params[0].IsNull()) result = params[0].AsInteger() * 2;
      } else if (name == "Greet") {
        // The parameter was stored from a time stamp with Date 1, so this yields "hello x 1".
        const TTimeStamp stamp = DateTimeToTimeStamp(params[1].Value().AsDateTime());
        result = "hello " + params[0].AsString() + " " + std::to_string(stamp.Date);
      } else if (name == "Notes") {
        result = std::string(600, 'n');
      } else if (name == "Half") {
        result = std::string("2.5");  // a text converted to the declared Float
      } else if (name == "Price") {
        // Currency is scaled by 10000: Price(21) is 21 * 10000 + 2500 = 212500, that is 21.25.
        result = TCurrency{params[0].AsInteger() * int64_t{10000} + 2500};
      } else if (name == "Cents") {
        // 98765.4321 arrives as currency value 987654321. Dividing by 100 gives 9876543, which
        // matches only if no digit was lost on the way in.
        result = static_cast<int32_t>(params[0].Value().Get<TCurrency>().value / 100);
      }
    };
    // Installed before Start; once started, the engine reports all six functions.
    functions.Install();
    engine.Start(kDefaultLockFileName);
    EXPECT_EQ(engine.FunctionCount(), 6u);
    {
      testing::TTempFolder folder("functions");
      TDataSession& session = engine.CreateSession();
      session.SetPrivateDirectory(folder.Path());
      TDataDirectory& database = session.OpenDatabase("functions", folder.Path(), false, false);
      {
        TQueryScript script(database);
        script.SetSQL("CREATE TABLE t (a INTEGER, b VARCHAR(10), s TIMESTAMP, d DECIMAL(12,4))");
        script.ExecuteStatements();
        script.SetSQL("INSERT INTO t (a, b, s, d) VALUES (21, 'x', :s, 98765.4321)");
        script.Params().ParamByName("s").SetAsDateTime(TimeStampToDateTime({.Time = 0, .Date = 1}));
        script.ExecuteStatements();
        script.SetSQL("SELECT Twice(a), Greet(b, s), Notes(), Half(a), Price(a), Cents(d) FROM t");
        TDataCursor* cursor = script.ExecuteStatements();
        ASSERT_NE(cursor, nullptr);
        // The buffer holds one whole result row. Fields are numbered from 1, in the order of the
        // SELECT list.
        std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
        cursor->SetToBegin();
        ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
        bool is_null = true;
        int32_t twice = 0;
        cursor->GetTableField(1, record.data(), is_null, &twice);
        EXPECT_FALSE(is_null);
        EXPECT_EQ(twice, 42);
        // One byte more than the field's physical size leaves room for the terminating zero.
        std::vector<char> text(cursor->GetTableFieldDesc(2).physical_size + 1u, 0);
        cursor->GetTableField(2, record.data(), is_null, text.data());
        EXPECT_STREQ(text.data(), "hello x 1");
        // Notes() returns a 600-character memo, so its blob opens with size 600. The blob is then
        // released with FreeBlob on the same field and record.
        const uint32_t size = cursor->OpenBlob(3, record.data(), kBlobOpenRead, true);
        EXPECT_EQ(size, 600u);
        cursor->FreeBlob(3, record.data(), true);
        double half = 0;
        cursor->GetTableField(4, record.data(), is_null, &half);
        EXPECT_EQ(half, 2.5);
        // A currency result reaches a BCD declaration as its BCD image.
        TBcdImage price{};
        cursor->GetTableField(5, record.data(), is_null, price.data());
        EXPECT_FALSE(is_null);
        EXPECT_EQ(BcdToCurrency(price.data()), 212500);
        // A DECIMAL argument reaches the handler with all its digits.
        int32_t cents = 0;
        cursor->GetTableField(6, record.data(), is_null, &cents);
        EXPECT_FALSE(is_null);
        EXPECT_EQ(cents, 9876543);
      }
      // The database is closed and the session freed while the engine still runs, before Stop
      // below.
      session.CloseDatabase(&database, false);
      engine.FreeSession(&session);
    }
    EXPECT_FALSE(calls.empty());
    engine.Stop();
  }
  SetGlobalEngine(nullptr);
}

}  // namespace
}  // namespace vorlek
