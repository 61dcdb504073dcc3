// Evaluation of one filter per record: the parsed and verified tree, and its
// prepared copy (the LIKE prefix becomes a prefix comparison, the constant
// sum is folded), over a row read through the column callback.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "engine/expr/condition_preparation.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_verifier.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

// The row that ReadColumn reads; the evaluator's data pointer points to one of these.
struct TRow {
  int32_t quantity;
  std::string name;
};

// Verifier callback. It gives Qty as field 1, a 4-byte integer, and Name as field 2, a 41-byte
// string; any other column name returns false.
bool Resolve(void*, TExpToken& node) {
  if (node.column_name == "Qty") {
    node.data_type = kFieldTypeInteger;
    node.data_size = 4;
    node.field_number = 1;
    return true;
  }
  if (node.column_name == "Name") {
    node.data_type = kFieldTypeString;
    node.data_size = 41;
    node.field_number = 2;
    return true;
  }
  return false;
}

// Copies the node's column from the row into the node's value buffer. Any field number other than
// 1 is read as the name, terminator included.
void ReadColumn(void*, void* data, TExpToken& node) {
  const auto* row = static_cast<const TRow*>(data);
  if (node.field_number == 1) {
    WriteInt32Value(node.Value(), row->quantity);
  } else {
    std::memcpy(node.Value(), row->name.c_str(), row->name.size() + 1);
  }
}

// Verification resolves the parsed column names through Resolve, so it must follow parsing.
TExpTreePtr Filter(const char* text) {
  TExpressionParser parser;
  parser.SetText(text);
  parser.NextToken();
  TExpTreePtr tree = parser.ParseExpression(kFilterParseFlags);
  TExpressionVerifier verifier;
  verifier.SetContext(nullptr, Resolve);
  verifier.Verify(*tree, true, true);
  return tree;
}

constexpr const char* kFilter = "Name LIKE 'Sm%' AND Qty > 2 + 3";

void EvaluateFilter(benchmark::State& state, bool prepared) {
  TExpTreePtr tree = Filter(kFilter);
  if (prepared) tree.reset(PrepareConditionTree(tree.get(), nullptr, ReadColumn, 0, false, true));
  // With Qty > 5, Smith (7), Smythe (9) and Small (6) pass, and Jones fails both parts.
  TRow rows[] = {{7, "Smith"}, {3, "Jones"}, {9, "Smythe"}, {6, "Small"}};
  size_t i = 0;
  for (auto _ : state) {
    EvaluateExpression(*tree, &rows[i++ % 4], nullptr, ReadColumn, 0);
    // Reading the result gives each evaluation a use.
    benchmark::DoNotOptimize(tree->Value()[0]);
  }
}

void BM_FilterParsed(benchmark::State& state) { EvaluateFilter(state, false); }
void BM_FilterPrepared(benchmark::State& state) { EvaluateFilter(state, true); }
BENCHMARK(BM_FilterParsed);
BENCHMARK(BM_FilterPrepared);

}  // namespace
}  // namespace vorlek
