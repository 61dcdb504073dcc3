// Parses, verifies, evaluates and prepares expression text over one fixed
// row. A positioned engine error is the expected outcome for most inputs; any
// other exception, a crash, a leak or a sanitizer report is a fault. A
// Boolean condition must select the row prepared exactly when it does
// unprepared (the row has no NULLs, and values of the moment are left out).
//
// Input: one byte of options (bit 0: filter flags and the Boolean wrap), then
// the text.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/expr/condition_preparation.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_verifier.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/bcd.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using testing::RunsThrough;

struct TColumn {
  const char* name;
  uint8_t type;
  uint8_t subtype;
  int32_t size;
  uint8_t scale;
};
constexpr TColumn kColumns[] = {
    {"I", kFieldTypeInteger, 0, 4, 0}, {"L", kFieldTypeLargeInt, 0, 8, 0}, {"F", kFieldTypeFloat, 0, 8, 0},
    {"Name", kFieldTypeString, 0, 21, 0}, {"D", kFieldTypeDate, 0, 4, 0}, {"T", kFieldTypeTime, 0, 4, 0},
    {"TS", kFieldTypeTimestamp, 0, 8, 0}, {"B", kFieldTypeBcd, 0, 34, 2}, {"Bo", kFieldTypeBoolean, 0, 2, 0},
    {"M", kFieldTypeBlob, kFieldSubtypeMemo, 8, 0}, {"S", kFieldTypeSmallInt, 0, 2, 0},
};

bool Resolve(void*, TExpToken& node) {
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    if (node.column_name != kColumns[i].name) continue;
    node.data_type = kColumns[i].type;
    node.subtype = kColumns[i].subtype;
    node.data_size = kColumns[i].size;
    node.scale = kColumns[i].scale;
    node.field_number = static_cast<uint16_t>(i + 1);
    return true;
  }
  return false;
}

void ReadColumn(void*, void*, TExpToken& node) {
  if (node.field_number == 0) {
    node.is_null = true;
    return;
  }
  uint8_t* value = ValueRoom(node, std::max(node.data_size, 64));
  switch (node.field_number) {
    case 1: WriteInt32Value(value, -7); break;
    case 2: WriteInt64Value(value, INT64_MIN); break;
    case 3: WriteDoubleValue(value, 2.5); break;
    case 4: std::memcpy(value, "Sm%th", 6); break;
    case 5: WriteInt32Value(value, 731611); break;
    case 6: WriteInt32Value(value, 37800000); break;
    case 7: WriteDoubleValue(value, 63211228200000.0); break;
    case 8: CurrencyToBcd(123400, 2, value); break;
    case 9: WriteUInt16Value(value, 1); break;
    case 10: node.SetValueSize(4); std::memcpy(ValueRoom(node, 4), "123", 4); break;
    default: WriteInt16Value(value, -32768); break;
  }
}

bool HasValueOfTheMoment(const TExpToken* tree) {
  std::vector<const TExpToken*> nodes = {tree};
  while (!nodes.empty()) {
    const TExpToken* node = nodes.back();
    nodes.pop_back();
    if (node == nullptr) continue;
    const uint8_t code = CodeByte(*node);
    if (node->token_class == TExpTokenClass::Function && (code == 88 || (code >= 98 && code <= 102))) return true;
    nodes.push_back(node->left);
    nodes.push_back(node->right);
    for (const TExpToken* argument : node->arguments) nodes.push_back(argument);
  }
  return false;
}

void Exercise(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const bool filter = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // REPEAT and REPLACE may build strings of up to 2 GB, as they are allowed
  // to; that is beyond a fuzzer's memory, and the unit tests cover both.
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.find("REPEAT") != std::string::npos || upper.find("REPLACE") != std::string::npos) return;
  TExpressionParser parser;
  TExpressionVerifier verifier;
  verifier.SetContext(nullptr, Resolve);
  TExpTreePtr tree;
  if (!RunsThrough([&] {
        parser.SetText(text, 1, 1);
        parser.NextToken();
        tree = parser.ParseExpression(filter ? kFilterParseFlags : TParseFlags{kParsePredicates | kParseAggregates});
        verifier.Verify(*tree, filter, true);
      }))
    return;
  if (!RunsThrough([&] { EvaluateExpression(*tree, nullptr, nullptr, ReadColumn, 0); })) return;
  const bool selected = TokenTruth(*tree);
  TExpTreePtr prepared;
  if (!RunsThrough([&] { prepared.reset(PrepareConditionTree(tree.get(), nullptr, ReadColumn, 0, false, true)); }))
    return;
  if (prepared == nullptr) return;
  if (!RunsThrough([&] { EvaluateExpression(*prepared, nullptr, nullptr, ReadColumn, 0); })) return;
  if (tree->data_type == kFieldTypeBoolean && !HasValueOfTheMoment(tree.get()) &&
      TokenTruth(*prepared) != selected) {
    __builtin_trap();
  }
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorlek::Exercise(data, size);
  return 0;
}
