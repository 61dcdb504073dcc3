// Parses filter and SQL expression text. A positioned engine error is the
// expected outcome for most inputs; any other exception, a crash, a leak, a
// read past the text or a sanitizer report is a fault. A tree that parses
// must copy, compare, print and go through a stream and back unchanged.
//
// Input: one byte of parse flags (any combination), then the text; zero
// bytes included.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/expr/exp_stream.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_parser.h"
#include "engine/lib/engine_error.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using testing::RunsThrough;

// The statement's parameter list: after a failed parse it must be empty
// again, after a successful one it may only name nodes of the tree.
class TParameterList : public TExpressionOwner {
 public:
  void AddParameter(TExpToken* node) override { nodes.push_back(node); }
  void RemoveParameter(TExpToken* node) override { std::erase(nodes, node); }
  std::vector<TExpToken*> nodes;
};

bool TreeHolds(TExpToken* tree, const TExpToken* wanted) {
  std::vector<TExpToken*> stack = {tree};
  while (!stack.empty()) {
    TExpToken* node = stack.back();
    stack.pop_back();
    if (node == wanted) return true;
    if (node->left != nullptr) stack.push_back(node->left);
    if (node->right != nullptr) stack.push_back(node->right);
    for (TExpToken* argument : node->arguments) {
      if (argument != nullptr) stack.push_back(argument);
    }
  }
  return false;
}

void Exercise(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const TParseFlags flags = static_cast<TParseFlags>(data[0] & 63);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  TParameterList parameters;
  TExpressionParser parser(&parameters);
  parser.error_code = VORLEK_SQLPARSE;
  parser.context = std::string(kSQLStatementContext);
  TExpTreePtr tree;
  if (!RunsThrough([&] {
        parser.SetText(text, 1, 1);
        parser.NextToken();
        tree = parser.ParseExpression(flags);
      })) {
    if (!parameters.nodes.empty()) __builtin_trap();
    return;
  }
  for (const TExpToken* node : parameters.nodes) {
    if (!TreeHolds(tree.get(), node)) __builtin_trap();
  }
  (void)parser.ExpressionTextSinceStart();
  TExpTreePtr copy(CopyExpression(tree.get()));
  if (!SameExpression(tree.get(), copy.get())) __builtin_trap();
  (void)ExpressionToSQLText(tree.get());
  (void)FindColumnToken(tree.get());
  (void)LastPositionedToken(tree.get());
  // The stream carries no table names (a resolver binds them again), so the
  // tree read back equals the copy without them.
  std::vector<TExpToken*> nodes = {copy.get()};
  while (!nodes.empty()) {
    TExpToken* node = nodes.back();
    nodes.pop_back();
    node->table_name.clear();
    if (node->left != nullptr) nodes.push_back(node->left);
    if (node->right != nullptr) nodes.push_back(node->right);
    for (TExpToken* argument : node->arguments) nodes.push_back(argument);
  }
  std::vector<uint8_t> stream;
  WriteExpressionToStream(tree.get(), stream);
  TExpTreePtr read(ReadExpressionFromStream(stream));
  if (!SameExpression(copy.get(), read.get())) __builtin_trap();
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorlek::Exercise(data, size);
  return 0;
}
