// Custom functions: the verifier checks arguments against the declared
// parameters; the evaluator hands the handler a parameter record and one
// descriptor per parameter and takes its result block, or NULL.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/expr/builtin_functions.h"
#include "engine/expr/tests/expression_test_table.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

using testing::TRunMode;
using testing::TTestTable;

// Records what the handler saw on its most recent call. The vectors follow the order of the
// parameter descriptors, so index 0 is always the first declared parameter.
struct TSeenCall {
  std::string name;
  uint16_t count = 0;
  uint16_t result_type = 0;
  std::vector<std::string> param_names;
  std::vector<uint8_t> null_bytes;
  std::vector<std::string> texts;  // string parameters as the record holds them
  std::vector<std::vector<uint8_t>> values;  // every parameter's value bytes
};
// Global because the handler is a free function registered with a null context. Tests read it
// after testing::Run returns, so each check sees only the last custom call made.
TSeenCall seen;

void RegisterFunctions(void*, TFunctionTable& table, uint16_t) {
  auto add = [&](const char* name, uint8_t type, std::vector<TFunctionParamType> params) {
    auto definition = std::make_unique<TFunctionDefinition>();
    definition->name = name;
    definition->result_type = type;
    definition->params = std::move(params);
    table.push_back(std::move(definition));
  };
  add("Twice", kFieldTypeInteger, {{kFieldTypeInteger, 0}});
  add("Label", kFieldTypeString, {{kFieldTypeString, 0}, {kFieldTypeInteger, 0}});
  add("IsBig", kFieldTypeBoolean, {{kFieldTypeInteger, 0}});
  add("Exact", kFieldTypeBcd, {{kFieldTypeBcd, 0}});
}

// Reads each parameter at its descriptor's offset in the record: one null byte, 0 meaning NULL,
// then size value bytes. A string parameter is also read as a C string from the byte after its
// null byte. Only the first parameter decides the result, and an empty optional is returned as
// NULL.
void Handler(void*, const TCustomFunctionCall& call, std::optional<std::vector<uint8_t>>& result) {
  const auto* params = static_cast<const TCustomFunctionParams*>(call.param_fields);
  // Reset so that nothing from an earlier call carries over into this one.
  seen = {};
  seen.name = std::string(call.name);
  seen.count = call.param_count;
  seen.result_type = call.result_type;
  for (const TFieldDesc& field : params->fields) {
    seen.param_names.push_back(field.name);
    seen.null_bytes.push_back(call.param_record[field.offset]);
    seen.values.emplace_back(call.param_record + field.offset + 1, call.param_record + field.offset + 1 + field.size);
    if (field.type == kFieldTypeString) {
      seen.texts.emplace_back(reinterpret_cast<const char*>(call.param_record + field.offset + 1));
    }
  }
  const TFieldDesc& first = params->fields.at(0);
  if (call.param_record[first.offset] == 0) return;  // NULL in, NULL out
  if (seen.name == "EXACT") {
    result = seen.values.at(0);
  } else if (seen.name == "TWICE" || seen.name == "ISBIG") {
    // TWICE returns a 4-byte integer. ISBIG returns a 2-byte Boolean with 0xFFFF for true, so
    // IsBig(500) yields 0xFFFF, which the test reads as "1".
    const int32_t v = ReadInt32Value(call.param_record + first.offset + 1);
    std::vector<uint8_t> bytes(seen.name == "TWICE" ? 4 : 2, 0);
    if (seen.name == "TWICE") {
      WriteInt32Value(bytes.data(), v * 2);
    } else {
      WriteUInt16Value(bytes.data(), v > 100 ? 0xFFFF : 0);
    }
    result = bytes;
  } else {
    const std::string text = seen.texts.at(0) + "!";
    result = std::vector<uint8_t>(text.begin(), text.end() + 1);
  }
}

class CustomFunctions : public ::testing::Test {
 protected:
  // The functions hook and the call hook are installed before Start. SetGlobalEngine makes this
  // engine the one that testing::Run uses, and TearDown clears it again before the fixture's
  // engine is destroyed.
  void SetUp() override {
    engine_.SetFunctionsHook({&RegisterFunctions, nullptr});
    engine_.SetOnCustomFunction({&Handler, nullptr});
    engine_.Start("vorlek.lck");
    SetGlobalEngine(&engine_);
  }
  void TearDown() override { SetGlobalEngine(nullptr); }
  TDataEngine engine_;
};

TEST_F(CustomFunctions, RecordDescriptorsAndResults) {
  struct TCase {
    const char* text;
    const char* value;
    std::vector<std::string> names;
    std::vector<uint8_t> null_bytes;
  } cases[] = {
      {"Twice(I)", "14", {"_I_1"}, {1}},
      {"Twice(3 + 4)", "14", {"Param_1"}, {1}},
      {"Twice(NI)", "NULL", {"_NI_1"}, {0}},
      {"Label('ab  ', 1)", "ab!", {"Param_1", "Param_2"}, {1, 1}},
      {"Label('   ', 1)", "NULL", {"Param_1", "Param_2"}, {0, 1}},
      {"IsBig(500)", "1", {"Param_1"}, {1}},
  };
  for (const TCase& c : cases) {
    // Every case runs with both settings of Run's last flag and must give the same value and the
    // same record both times.
    for (bool dirty : {false, true}) {
      SCOPED_TRACE(c.text);
      TTestTable table;
      const testing::TRunResult r = testing::Run(c.text, table, TRunMode::Sql, dirty);
      EXPECT_EQ(r.value, c.value);
      EXPECT_EQ(seen.param_names, c.names);
      EXPECT_EQ(seen.null_bytes, c.null_bytes);
    }
  }
  // Run in the default mode through the string column Name. The handler sees the upper-case name,
  // a count of 2, the declared String result type, and the row's value Smith.
  TTestTable table;
  testing::Run("Label(Name, 1)", table);
  EXPECT_EQ(seen.name, "LABEL");
  EXPECT_EQ(seen.count, 2);
  EXPECT_EQ(seen.result_type, kFieldTypeString);
  EXPECT_EQ(seen.texts, std::vector<std::string>{"Smith"});
}

// A string passed where Twice declares an Integer is refused by the verifier. The message lists
// the accepted types, and the column is 7 because "Twice(" takes six characters and 'x' is the
// seventh.
TEST_F(CustomFunctions, ArgumentsAreCheckedAgainstTheDeclaredTypes) {
  TTestTable table;
  const testing::TRunResult r = testing::Run("Twice('x')", table);
  EXPECT_EQ(r.value,
            "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but "
            "instead found 'x' in SQL statement");
  EXPECT_EQ(r.column, 7u);
  // A filter of a Boolean custom function alone is compared with TRUE.
  TExpTreePtr tree = testing::ParseAndVerify("IsBig(I)", table, TRunMode::Filter);
  EXPECT_EQ(tree->code, TExpOperator::Equal);
  EXPECT_EQ(tree->left->code, TExpOperator::CustomFunction);
  EXPECT_EQ(tree->left->arguments.at(0)->parent, tree->left);
}

TEST_F(CustomFunctions, DecimalArgumentsArriveWhole) {
  // A BCD argument is handed over in all its bytes, column or constant, and
  // a BCD result comes back unchanged.
  for (const char* text : {"Exact(B4)", "Exact(B0)", "Exact(B)"}) {
    SCOPED_TRACE(text);
    TTestTable table;
    testing::Run(text, table);
    ASSERT_EQ(seen.values.size(), 1u);
    // Every BCD value arrives in 34 bytes, whether it comes from a column or from a constant.
    EXPECT_EQ(seen.values[0].size(), 34u);
    // Takes the text between "Exact(" (6 characters) and the closing parenthesis: Exact(B4), 9
    // characters long, gives substr(6, 2), which is B4.
    const std::string column = std::string(text).substr(6, std::string(text).size() - 7);
    EXPECT_EQ(testing::TTestValue(seen.values[0]), testing::StandardRow().at(column));
  }
}

}  // namespace
}  // namespace vorlek
