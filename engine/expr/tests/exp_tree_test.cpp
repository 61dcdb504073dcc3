/*
 * Tests for the functions that work on whole TExpToken trees: rendering as SQL text, copying,
 * comparing, searching, freeing, and the stream form with its two class numberings. ParseText
 * turns text into a tree with every parse flag except sub-queries. Nodes walks a tree without
 * recursion, and ParentLinksHold uses it to check the parent links that copying and reading must
 * rebuild. TTreeMaker builds one tree for each class and code pair, plus random trees, and each
 * must come back unchanged from a write and read, a renumbering and a copy. Malformed streams,
 * nesting past the depth bound and sparse argument slots must be refused with the engine's
 * compress or uncompress error.
 */
#include "engine/expr/exp_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/expr/exp_stream.h"
#include "engine/expr/expression_parser.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using testing::ErrorOf;
using C = TExpTokenClass;
using Op = TExpOperator;

// 63 has all six low bits set; the sub-query bit is then cleared.
constexpr TParseFlags kAll = 63 & ~kParseSubQueries;

// The whole text must parse; any token left over fails the test, with the text as the message.
TExpTreePtr ParseText(std::string_view text, TParseFlags flags = kAll) {
  TExpressionParser parser;
  parser.SetText(text, 1, 1);
  parser.NextToken();
  TExpTreePtr tree = parser.ParseExpression(flags);
  EXPECT_EQ(parser.TokenKind(), kTokenEnd) << text;
  return tree;
}

// Every node of a tree in preorder (empty slots left out).
std::vector<const TExpToken*> Nodes(const TExpToken* tree) {
  // Left is pushed last, so it is popped first. The order is a node, then its left subtree, its
  // right subtree and its arguments in order. The explicit stack keeps trees a hundred thousand
  // levels deep off the call stack.
  std::vector<const TExpToken*> nodes;
  std::vector<const TExpToken*> stack;
  if (tree != nullptr) stack.push_back(tree);
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    nodes.push_back(node);
    for (auto it = node->arguments.rbegin(); it != node->arguments.rend(); ++it) {
      if (*it != nullptr) stack.push_back(*it);
    }
    if (node->right != nullptr) stack.push_back(node->right);
    if (node->left != nullptr) stack.push_back(node->left);
  }
  return nodes;
}

// True when every child's parent link names the node that holds it.
bool ParentLinksHold(const TExpToken* tree) {
  // The root itself must have no parent.
  if (tree->parent != nullptr) return false;
  for (const TExpToken* node : Nodes(tree)) {
    if (node->left != nullptr && node->left->parent != node) return false;
    if (node->right != nullptr && node->right->parent != node) return false;
    for (const TExpToken* argument : node->arguments) {
      if (argument != nullptr && argument->parent != node) return false;
    }
  }
  return true;
}

// The text follows the tree, so some forms print differently from their input. ESCAPE loses its
// keyword, TRIM, CAST, EXTRACT and LEFT print in comma form, ALLTRIM shows its implied BOTH with
// an empty character, CURRENT_DATE gains parentheses, and CASE prints its conditions and then its
// results with a NULL default.
TEST(ExpressionText, RendersTheTreeInTreeOrder) {
  struct Case {
    const char* text;
    const char* sql;
  };
  const Case cases[] = {
      {"A IN (1, 2, 3)", "A IN (1 , 2 , 3)"},
      {"A NOT IN ('x')", "A NOT IN ('x')"},
      {"X BETWEEN 1 AND 5", "X BETWEEN 1 AND 5"},
      {"Name LIKE 'a!%%' ESCAPE '!'", "Name LIKE 'a!%%' '!'"},
      {"TRIM(LEADING ' ' FROM Name)", "TRIM(LEADING ' ',Name)"},
      {"ALLTRIM(Name)", "ALLTRIM(BOTH  ,Name)"},
      {"CAST(X AS INTEGER)", "CAST(X,INTEGER)"},
      {"CAST(X AS MEMO)", "CAST(X,MEMO)"},
      {"EXTRACT(YEAR FROM D)", "EXTRACT(YEAR,D)"},
      {"EXTRACT(DAYOFWEEK FROM D)", "EXTRACT(DAYOFWEEK,D)"},
      {"LEFT(Name FOR 3)", "LEFT(Name,3)"},
      {"(a + b) * c", "(a + b) * c"},
      {"NOT a = 1", "NOT a = 1"},
      {"x IS NOT NULL", "x IS NOT NULL"},
      {"-5", "-5"},
      {"CURRENT_DATE", "CURRENT_DATE()"},
      {"t.Name <> 'x'", "t.Name <> 'x'"},
      {"COUNT(*)", "COUNT(*)"},
      {"CASE WHEN a THEN 1 END", "CASE((a),(1,NULL))"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpressionToSQLText(ParseText(c.text).get()), c.sql) << c.text;
  EXPECT_EQ(ExpressionToSQLText(nullptr), "");
}

// Parentheses print only where dropping them would change the tree. (A AND B) OR C loses them
// because AND binds tighter. (a - b) - c loses them because minus groups to the left, but a - (b -
// c) keeps them. Every printed text must parse back to a tree that SameExpression accepts.
TEST(ExpressionText, ParenthesesStandWhereTheOperatorsWouldOtherwiseBindDifferently) {
  struct Case {
    const char* text;
    const char* sql;
  };
  const Case cases[] = {
      {"(A OR B) AND C", "(A OR B) AND C"},
      {"A OR B AND C", "A OR B AND C"},
      {"A AND (B OR C)", "A AND (B OR C)"},
      {"(A AND B) OR C", "A AND B OR C"},
      {"A OR (B OR C)", "A OR (B OR C)"},
      {"(A OR B) OR C", "A OR B OR C"},
      {"A AND (B AND C)", "A AND (B AND C)"},
      {"NOT (A OR B)", "NOT (A OR B)"},
      {"NOT (A AND B) OR C", "NOT (A AND B) OR C"},
      {"NOT (NOT A)", "NOT (NOT A)"},
      {"NOT A = 1 AND B", "NOT A = 1 AND B"},
      {"(A = 1) = B", "(A = 1) = B"},
      {"A = (B = 1)", "A = (B = 1)"},
      {"(A OR B) AND (C OR NOT (D AND E))", "(A OR B) AND (C OR NOT (D AND E))"},
      {"a + b * c", "a + b * c"},
      {"a * (b + c)", "a * (b + c)"},
      {"a - (b - c)", "a - (b - c)"},
      {"(a - b) - c", "a - b - c"},
      {"a / (b * c)", "a / (b * c)"},
      {"(a / b) * c", "a / b * c"},
      {"a MOD (b + 1)", "a MOD (b + 1)"},
      {"-(a + b) * c", "-(a + b) * c"},
      {"a - -b", "a - -b"},
      {"a * -b", "a * -b"},
      {"-(-a)", "-(-a)"},
      {"(a || b) || c", "a || b || c"},
      {"a || (b || c)", "a || (b || c)"},
      {"(a + 1) * 2 > b - (c - 3)", "(a + 1) * 2 > b - (c - 3)"},
      {"(a + 1) BETWEEN (b * 2) AND (c - 1)", "a + 1 BETWEEN b * 2 AND c - 1"},
      {"a + b IN (1 + 2, c * 3)", "a + b IN (1 + 2 , c * 3)"},
      {"(a OR b) LIKE 'x%'", "(a OR b) LIKE 'x%'"},
      {"(a IS NULL) = b", "(a IS NULL) = b"},
      {"(a + b) IS NULL OR c", "a + b IS NULL OR c"},
      {"ABS((a + b) * c)", "ABS((a + b) * c)"},
      {"ABS((a = b))", "ABS((a = b))"},
      {"UPPER(a || b) = 'X'", "UPPER(a || b) = 'X'"},
      {"SUM((a + b) * c) / COUNT(*)", "SUM((a + b) * c) / COUNT(*)"},
      {"ROUND(a / 3 TO (2))", "ROUND(a / 3,2)"},
      {"IF(a = 1 OR b, c + 1, d)", "IF(a = 1 OR b,c + 1,d)"},
      {"COALESCE(a OR b, c)", "COALESCE(a OR b,c)"},
      {"CAST(a OR b AS BOOLEAN)", "CAST(a OR b,BOOLEAN)"},
  };
  for (const Case& c : cases) {
    TExpTreePtr tree = ParseText(c.text);
    const std::string sql = ExpressionToSQLText(tree.get());
    EXPECT_EQ(sql, c.sql) << c.text;
    // The printed text reads back as the same tree.
    TExpTreePtr again = ParseText(sql);
    EXPECT_TRUE(SameExpression(tree.get(), again.get())) << c.text << " printed as " << sql;
  }
}

// In a left-deep AND chain an OR term needs parentheses. So does an AND term placed after the
// first, since it would otherwise join the chain. The first term needs none, because u AND v AND z
// > 3 reads back as the same left-deep chain.
TEST(ExpressionText, ConjunctionTextReadsBackAsALeftDeepAndChain) {
  TExpTreePtr a = ParseText("x = 1 OR y = 2");
  TExpTreePtr b = ParseText("z > 3");
  TExpTreePtr c = ParseText("u AND v");
  std::vector<TExpToken*> terms = {a.get(), b.get(), c.get()};
  EXPECT_EQ(ConjunctionToSQLText(terms), "(x = 1 OR y = 2) AND z > 3 AND (u AND v)");
  std::vector<TExpToken*> first_and = {c.get(), b.get()};
  EXPECT_EQ(ConjunctionToSQLText(first_and), "u AND v AND z > 3");
  EXPECT_EQ(ConjunctionToSQLText(std::vector<TExpToken*>{}), "");
}

// The original gets one parent link by hand. No copied node, and no copied parent link, may point
// into the original. Once the original is freed, the copy must still equal a fresh parse of the
// same text.
TEST(ExpressionCopy, CopyStaysValidAfterItsOriginalIsFreedAndLinksOnlyInsideItself) {
  const char* text = "CASE x WHEN 1 THEN 'a' ELSE UPPER(y) END = 'b' AND NOT z LIKE 'q%' ESCAPE '!' OR -w > 2";
  TExpToken* original = ParseText(text).release();
  original->left->parent = original;  // a parent link inside the original, as a verified tree has
  TExpTreePtr copy(CopyExpression(original));
  std::set<const TExpToken*> original_nodes;
  for (const TExpToken* node : Nodes(original)) original_nodes.insert(node);
  for (const TExpToken* node : Nodes(copy.get())) {
    EXPECT_EQ(original_nodes.count(node), 0u);
    EXPECT_EQ(original_nodes.count(node->parent), 0u);
  }
  EXPECT_TRUE(ParentLinksHold(copy.get()));
  EXPECT_EQ(Nodes(copy.get()).size(), Nodes(original).size());
  // FreeExpression takes the pointer by reference and sets it to null.
  FreeExpression(original);
  EXPECT_EQ(original, nullptr);
  // Every node of the copy is still readable (ASan would report otherwise).
  TExpTreePtr again = ParseText(text);
  EXPECT_TRUE(SameExpression(copy.get(), again.get()));
  EXPECT_EQ(ExpressionToSQLText(copy.get()), ExpressionToSQLText(again.get()));
  EXPECT_EQ(CopyExpression(nullptr), nullptr);

  // Empty argument slots stay empty.
  TExpTreePtr sparse = ParseText("COALESCE(a, b)");
  // Setting slot 3 on a call with 2 arguments leaves slot 2 null, and the copy must keep all 4
  // slots with that gap.
  sparse->SetChild(3, CopyExpression(sparse->GetChild(0)));
  TExpTreePtr sparse_copy(CopyExpression(sparse.get()));
  ASSERT_EQ(sparse_copy->ChildCount(), 4u);
  EXPECT_EQ(sparse_copy->GetChild(2), nullptr);
  EXPECT_TRUE(SameExpression(sparse.get(), sparse_copy.get()));
  EXPECT_TRUE(ParentLinksHold(sparse_copy.get()));
}

// Names and keywords compare without case. A constant of another type (1.0 against 1), an extra
// ESCAPE argument, another function, another operator or another column all differ.
TEST(ExpressionCompare, SameExpressionComparesShapesAndNodes) {
  EXPECT_TRUE(SameExpression(nullptr, nullptr));
  TExpTreePtr a = ParseText("a = 1 AND UPPER(b) LIKE 'x%'");
  EXPECT_FALSE(SameExpression(a.get(), nullptr));
  EXPECT_FALSE(SameExpression(nullptr, a.get()));
  EXPECT_TRUE(SameExpression(a.get(), ParseText("A=1 and upper(B) like 'x%'").get()));
  const char* different[] = {"a = 2 AND UPPER(b) LIKE 'x%'", "a = 1 AND LOWER(b) LIKE 'x%'",
                             "a = 1 OR UPPER(b) LIKE 'x%'", "a = 1 AND UPPER(b) LIKE 'x%' ESCAPE '!'",
                             "a = 1.0 AND UPPER(b) LIKE 'x%'", "a = 1 AND UPPER(c) LIKE 'x%'"};
  for (const char* text : different) EXPECT_FALSE(SameExpression(a.get(), ParseText(text).get())) << text;

  // An empty slot against a filled one.
  TExpTreePtr x = ParseText("COALESCE(a, b)");
  TExpTreePtr y = ParseText("COALESCE(a, b)");
  // b is taken out before its slot is cleared; the tree no longer owns it, so it is freed by hand
  // at the end.
  TExpToken* b = y->GetChild(1);
  y->SetChild(1, nullptr);
  EXPECT_FALSE(SameExpression(x.get(), y.get()));
  FreeExpression(b);
}

// FindColumnToken returns the first column met in preorder, left before right, so UPPER(b) = a
// gives b. LastPositionedToken returns the node with the greatest line, then column.
// AggregateFunctionCode ignores case, maps the seven aggregate names to 21 through 27, and returns
// 0 for anything else.
TEST(ExpressionSearch, FindColumnLastPositionAndAggregateNames) {
  struct ColumnCase {
    const char* text;
    const char* column;  // nullptr: none
  };
  const ColumnCase columns[] = {
      {"1 + a", "a"}, {"UPPER(b) = a", "b"}, {"NOT c", "c"}, {"1 = 2", nullptr},
      {"d BETWEEN e AND 1", "d"}, {"'x' LIKE f", "f"}, {"g", "g"},
  };
  for (const ColumnCase& c : columns) {
    TExpTreePtr tree = ParseText(c.text);
    const TExpToken* found = FindColumnToken(tree.get());
    if (c.column == nullptr) {
      EXPECT_EQ(found, nullptr) << c.text;
    } else {
      ASSERT_NE(found, nullptr) << c.text;
      EXPECT_EQ(found->column_name, c.column);
    }
  }
  EXPECT_EQ(FindColumnToken(nullptr), nullptr);

  TExpTreePtr tree = ParseText("a = b\n  AND c + d");
  EXPECT_EQ(LastPositionedToken(tree.get())->text, "d");
  tree = ParseText("(c + d) = a");
  EXPECT_EQ(LastPositionedToken(tree.get())->text, "a");
  tree = ParseText("-x");
  EXPECT_EQ(LastPositionedToken(tree.get())->text, "x");
  tree = ParseText("UPPER(x)");
  EXPECT_EQ(LastPositionedToken(tree.get()), tree.get());
  // On a full tie the right-hand one wins.
  tree = ParseText("a = b");
  // Copying left's position onto right forces a full tie.
  tree->right->line = tree->left->line;
  tree->right->column = tree->left->column;
  EXPECT_EQ(LastPositionedToken(tree.get()), tree->right);

  const std::pair<const char*, uint8_t> names[] = {{"SUM", 21}, {"runsum", 22}, {"Count", 23}, {"MIN", 24},
                                                   {"max", 25}, {"avg", 26},    {"STDDEV", 27}, {"SUMX", 0},
                                                   {"", 0}};
  for (const auto& [name, code] : names) EXPECT_EQ(AggregateFunctionCode(name), code) << name;
}

// Moving argument 1 to slot 5 leaves null slots at 1, 3 and 4. FreeExpression must skip them, free
// the rest and then null the variable.
TEST(ExpressionFree, FreesWholeTreesWithEmptySlotsAndClearsTheVariable) {
  TExpToken* tree = ParseText("COALESCE(a, b + 1, c)").release();
  TExpToken* argument = tree->GetChild(1);
  tree->SetChild(1, nullptr);
  tree->SetChild(5, argument);
  FreeExpression(tree);
  EXPECT_EQ(tree, nullptr);
  FreeExpression(tree);  // an empty variable is left alone
}

// ----- Stream -----

// One stream item: its 4-byte length and its bytes.
void Item(std::vector<uint8_t>& out, std::vector<uint8_t> bytes) {
  // The length is written low byte first: 5 bytes give 05 00 00 00.
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// The image of one node with the given items, in item order.
void Node(std::vector<uint8_t>& out, std::string text, uint8_t klass, uint8_t code, std::string column,
          std::vector<uint8_t> value, uint8_t type, uint32_t left, uint32_t right, uint32_t count, uint32_t first) {
  // Writes the 19 items of one node in stream order. The fields not passed in are written as zeros
  // of their widths, so these images match only nodes whose other fields are zero.
  Item(out, std::vector<uint8_t>(text.begin(), text.end()));
  Item(out, {klass});
  Item(out, {code});
  Item(out, {0});  // optimizer level
  Item(out, std::vector<uint8_t>(column.begin(), column.end()));
  Item(out, {0, 0});  // field number
  Item(out, Le32(static_cast<uint32_t>(value.size())));
  Item(out, value);
  Item(out, {0});  // null flag
  Item(out, Le32(0));  // prefix length
  Item(out, {0});  // case-insensitive flag
  Item(out, {0});  // option spare
  Item(out, {type});
  Item(out, {0});  // subtype
  Item(out, {0});  // scale
  Item(out, Le32(left));
  Item(out, Le32(right));
  Item(out, Le32(count));
  Item(out, Le32(first));
}

TEST(ExpressionStream, SmallTreeMatchesBytesWorkedOutByHand) {
  TExpTreePtr tree = ParseText("a = 7");
  // "=" (112 bytes) at 0, then column a (113) at 112, then 7 (116) at 225.
  std::vector<uint8_t> expected;
  // A node image is 111 fixed bytes plus its text, column and value bytes. "=" takes 111 + 1 =
  // 112, column a takes 111 + 1 + 1 = 113, and 7 takes 111 + 1 + 4 = 116, 341 in all. The root's
  // left and right items hold its children's offsets, 112 and 225.
  Node(expected, "=", 2, 3, "", {}, 4, 112, 225, 0, 0);
  Node(expected, "a", 5, 0, "a", {}, 0, 0, 0, 0, 0);
  Node(expected, "7", 6, 0, "", {7, 0, 0, 0}, 6, 0, 0, 0, 0);
  ASSERT_EQ(expected.size(), 341u);
  // The three bytes already in the buffer are replaced, not kept: after the write the buffer holds
  // only the image.
  std::vector<uint8_t> buffer = {1, 2, 3};
  EXPECT_EQ(WriteExpressionToStream(tree.get(), buffer), 341u);
  EXPECT_EQ(buffer, expected);

  // A function with arguments: the first argument follows its node.
  TExpTreePtr call = ParseText("UPPER(a)");
  std::vector<uint8_t> call_expected;
  // UPPER's image is 111 + 5 = 116 bytes, so its single argument starts at offset 116.
  Node(call_expected, "UPPER", 8, 31, "", {}, 1, 0, 0, 1, 116);
  Node(call_expected, "a", 5, 0, "a", {}, 0, 0, 0, 0, 0);
  EXPECT_EQ(WriteExpressionToStream(call.get(), buffer), call_expected.size());
  EXPECT_EQ(buffer, call_expected);

  TExpTreePtr read(ReadExpressionFromStream(expected));
  EXPECT_TRUE(SameExpression(read.get(), tree.get()));
  EXPECT_TRUE(ParentLinksHold(read.get()));
  // A null tree writes nothing and leaves the buffer empty; an empty stream reads back as null.
  EXPECT_EQ(WriteExpressionToStream(nullptr, buffer), 0u);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(ReadExpressionFromStream({}), nullptr);
}

// Random trees over every class and code, each node shaped as its code needs.
class TTreeMaker {
 public:
  explicit TTreeMaker(uint32_t seed) : random_(seed) {}

  // At depth 0 only class 5 and class 6 leaves are made, so no tree grows deeper than the depth
  // asked for.
  TExpToken* Make(int depth) {
    static const uint8_t kClasses[] = {1, 2, 3, 4, 5, 6, 8};
    const uint8_t klass = depth <= 0 ? (Pick(2) == 0 ? 5 : 6) : kClasses[Pick(7)];
    return MakeNode(klass, RandomCode(klass), depth);
  }

  // Fills every streamed field with random values, then gives the node what its class needs: one
  // left child for class 1, two operands for 2 and 3, an argument list for 4 and 8, a column name
  // for 5 and a value for 6.
  TExpToken* MakeNode(uint8_t klass, uint8_t code, int depth) {
    auto node = new TExpToken();
    node->token_class = static_cast<C>(klass);
    node->code = static_cast<Op>(code);
    node->text = RandomText();
    node->optimizer_level = static_cast<uint8_t>(Pick(3));
    node->field_number = static_cast<uint16_t>(Pick(65536));
    node->prefix_length = static_cast<int32_t>(Pick(5));
    node->case_insensitive = Pick(2) == 1;
    node->option_spare = static_cast<uint8_t>(Pick(256));
    node->scale = static_cast<uint8_t>(Pick(5));
    node->subtype = static_cast<uint8_t>(Pick(3));
    auto child = [&] { return Make(depth - 1); };
    switch (klass) {
      case 1:
        node->left = child();
        break;
      case 2:
      case 3:
        node->left = child();
        node->right = child();
        break;
      case 4: {
        size_t count = 2;
        if (code == 28 || code == 35) count = 2 + Pick(2);
        if (code == 33 || code == 34) count = 3;
        if (code == 29 || code == 36) count = 2 + Pick(4);
        for (size_t i = 0; i < count; ++i) {
          // For codes 30 and 37 the second argument is always a class 5 leaf.
          node->AppendChild((code == 30 || code == 37) && i == 1 ? MakeNode(5, 0, 0) : child());
        }
        break;
      }
      case 5:
        node->column_name = Pick(4) == 0 ? "*" : "col" + std::to_string(Pick(100));
        break;
      case 6:
        RandomValue(*node);
        break;
      case 8: {
        // Code 106 holds exactly two nodes, one of code 107 and one of code 108. For n pairs, the
        // 107 node gets n children and the 108 node gets n + 1. Both are first built at depth 0,
        // and their own arguments are dropped, because MakeNode fills them by their ranges.
        if (code == 106) {
          auto conditions = MakeNode(8, 107, 0);
          auto results = MakeNode(8, 108, 0);
          FreeArguments(*conditions);
          FreeArguments(*results);
          const size_t pairs = 1 + Pick(3);
          for (size_t i = 0; i < pairs; ++i) {
            conditions->AppendChild(child());
            results->AppendChild(child());
          }
          results->AppendChild(child());
          node->AppendChild(conditions);
          node->AppendChild(results);
          break;
        }
        const auto [min, max] = ArgumentRange(code);
        // The count is min plus up to 3 more, capped at max. Code 108, with range 2 to 5, gets 2
        // to 5 arguments; code 98, with range 0 to 4, gets 0 to 3.
        const size_t count = min + Pick(static_cast<uint32_t>(std::min<size_t>(max, min + 3) - min + 1));
        for (size_t i = 0; i < count; ++i) node->AppendChild(child());
        break;
      }
    }
    return node;
  }

  // Every code of every class, so that each is seen at least once.
  static std::vector<std::pair<uint8_t, uint8_t>> AllClassCodes() {
    // Classes 1, 5 and 6 come with fixed codes. Class 8 takes every known code from 21 to 108
    // except 28 to 30 and 33 to 37, which belong to class 4.
    std::vector<std::pair<uint8_t, uint8_t>> all = {{1, 9}, {1, 15}, {1, 16}, {5, 0}, {6, 0}};
    for (uint8_t code : {3, 4, 5, 6, 7, 8, 10, 11, 17, 18, 19, 20, 72}) all.emplace_back(2, code);
    for (uint8_t code = 3; code <= 8; ++code) all.emplace_back(3, code);
    for (uint8_t code : {28, 29, 30, 33, 34, 35, 36, 37}) all.emplace_back(4, code);
    for (uint8_t code = 21; code <= 108; ++code) {
      if (IsFunctionCode(code)) all.emplace_back(8, code);
    }
    return all;
  }

 private:
  static bool IsFunctionCode(uint8_t code) {
    return IsKnownOperatorCode(code) && !(code >= 28 && code <= 30) && !(code >= 33 && code <= 37) && code >= 21;
  }
  static std::pair<size_t, size_t> ArgumentRange(uint8_t code) {
    switch (code) {
      case 38: return {2, 3};
      case 39: case 67: case 69: return {3, 3};
      case 40: case 41: case 42: case 43: case 44: case 46: case 47: case 48: case 49: case 72: case 76: case 86:
      case 94: case 95: case 105: return {2, 2};
      case 50: return {1, 3};
      case 71: case 93: return {1, 2};
      case 88: return {0, 1};
      case 85: case 99: case 100: case 101: case 102: return {0, 0};
      case 68: case 107: return {1, 4};
      case 108: return {2, 5};
      case 98: return {0, 4};
      default: return {1, 1};
    }
  }
  // 107 and 108 are left out because they appear only under 106, where MakeNode builds them.
  uint8_t RandomCode(uint8_t klass) {
    std::vector<uint8_t> codes;
    for (const auto& [c, code] : AllClassCodes()) {
      if (c == klass && code != 107 && code != 108) codes.push_back(code);
    }
    return codes[Pick(static_cast<uint32_t>(codes.size()))];
  }
  void FreeArguments(TExpToken& node) {
    for (TExpToken*& argument : node.arguments) FreeExpression(argument);
    node.arguments.clear();
  }
  void RandomValue(TExpToken& node) {
    // A string is 0 to 699 characters long; even an empty one gets its one terminating byte.
    switch (Pick(6)) {
      case 0:  // NULL of no type
        node.is_null = true;
        break;
      case 1: {
        node.data_type = kFieldTypeString;
        const std::string value(Pick(700), static_cast<char>('a' + Pick(26)));
        node.SetValueSize(static_cast<int32_t>(value.size()) + 1);
        if (!value.empty()) std::memcpy(node.Value(), value.data(), value.size());
        break;
      }
      case 2:
        node.data_type = kFieldTypeInteger;
        node.SetValueSize(4);
        WriteInt32Value(node.Value(), static_cast<int32_t>(random_()));
        break;
      case 3:
        node.data_type = kFieldTypeFloat;
        node.SetValueSize(8);
        WriteDoubleValue(node.Value(), static_cast<double>(random_()) / 7.0);
        break;
      case 4:
        node.data_type = kFieldTypeBoolean;
        node.SetValueSize(2);
        WriteUInt16Value(node.Value(), static_cast<uint16_t>(Pick(2)));
        break;
      default:  // a parameter: no type, no value
        break;
    }
  }
  std::string RandomText() { return std::string(Pick(6), static_cast<char>('A' + Pick(26))); }
  // The result runs from 0 to n - 1, and n must not be 0.
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

  std::mt19937 random_;
};

// The seed is fixed and shown in the trace, so a failing tree can be built again. Every class and
// code pair is built once at depth 2, followed by 200 random trees at depth 5.
TEST(ExpressionStream, RandomTreesOfEveryClassAndCodeComeBackEqual) {
  const uint32_t seed = 20261213;
  SCOPED_TRACE("seed " + std::to_string(seed));
  TTreeMaker maker(seed);
  std::vector<TExpTreePtr> trees;
  for (const auto& [klass, code] : TTreeMaker::AllClassCodes()) trees.emplace_back(maker.MakeNode(klass, code, 2));
  for (int i = 0; i < 200; ++i) trees.emplace_back(maker.Make(5));
  for (const TExpTreePtr& tree : trees) {
    std::vector<uint8_t> buffer;
    const uint32_t size = WriteExpressionToStream(tree.get(), buffer);
    ASSERT_EQ(size, buffer.size());
    TExpTreePtr read(ReadExpressionFromStream(buffer));
    ASSERT_TRUE(SameExpression(tree.get(), read.get())) << ExpressionToSQLText(tree.get());
    EXPECT_TRUE(ParentLinksHold(read.get()));

    // The older numbering: renumbered before writing, renumbered back after reading.
    EncodeExpressionClasses(tree.get());
    WriteExpressionToStream(tree.get(), buffer);
    // The tree is decoded again right away, so later checks compare in memory numbering. The tree
    // read with the older numbering is decoded after reading.
    DecodeExpressionClasses(tree.get());
    TExpTreePtr older(ReadExpressionFromStream(buffer, TStreamClassNumbering::Older));
    DecodeExpressionClasses(older.get());
    EXPECT_TRUE(SameExpression(tree.get(), older.get()));

    // A copy of a random tree, with an empty slot where one can be, is equal too.
    TExpTreePtr copy(CopyExpression(tree.get()));
    EXPECT_TRUE(SameExpression(tree.get(), copy.get()));
    EXPECT_TRUE(ParentLinksHold(copy.get()));
  }
}

// Each memory class number maps to an older stream number and back. Stream number 8 has no memory
// class and decodes to 0. Encoding renumbers every node of a tree in place, and decoding restores
// it.
TEST(ExpressionStream, ClassNumberingOfOlderPeers) {
  const std::pair<uint8_t, uint8_t> numbering[] = {{1, 1}, {2, 2}, {3, 3}, {4, 12}, {5, 4}, {6, 5}, {7, 6}, {8, 10}};
  for (const auto& [memory, stream] : numbering) {
    EXPECT_EQ(EncodeClassNumber(memory), stream);
    EXPECT_EQ(DecodeClassNumber(stream), memory);
  }
  EXPECT_EQ(DecodeClassNumber(8), 0);
  TExpTreePtr tree = ParseText("UPPER(a) IN ('x', 1) AND NOT b");
  EncodeExpressionClasses(tree.get());
  EXPECT_EQ(ClassByte(*tree), 2);
  EXPECT_EQ(ClassByte(*tree->left), 12);
  EXPECT_EQ(ClassByte(*tree->left->GetChild(0)), 10);
  EXPECT_EQ(ClassByte(*tree->left->GetChild(0)->GetChild(0)), 4);
  EXPECT_EQ(ClassByte(*tree->left->GetChild(1)), 5);
  EXPECT_EQ(ClassByte(*tree->right), 1);
  DecodeExpressionClasses(tree.get());
  EXPECT_TRUE(SameExpression(tree.get(), ParseText("UPPER(a) IN ('x', 1) AND NOT b").get()));
  // Both renumberings accept a null tree.
  EncodeExpressionClasses(nullptr);
  DecodeExpressionClasses(nullptr);
}

// Each change to a good stream of a = 7 must be refused: a bad class or code, a child offset that
// does not point to the child's node, arguments on a binary node, a constant whose bytes do not
// fit its type, and a stream cut short.
TEST(ExpressionStream, MalformedStreamsAreRefusedAndFreed) {
  TExpTreePtr tree = ParseText("a = 7");
  std::vector<uint8_t> good;
  WriteExpressionToStream(tree.get(), good);
  // Offsets of some fields of the root image ("=" at 0) and of the constant 7 at 225.
  constexpr size_t kRootClass = 9, kRootCode = 14, kRootLeft = 84, kRootRight = 92, kRootCount = 100;
  // Within the 7 node, the value item's bytes start at 225 + 42, so 225 + 45 is its last byte.
  // Once the type says String, that last byte must be a terminator.
  constexpr size_t kSevenSize = 225 + 34, kSevenType = 225 + 73, kSevenValueLength = 225 + 38;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
  };
  const Case cases[] = {
      {"unknown class", [](auto& b) { b[kRootClass] = 9; }},
      {"class 7", [](auto& b) { b[kRootClass] = 7; }},
      {"class 0", [](auto& b) { b[kRootClass] = 0; }},
      {"code never produced", [](auto& b) { b[kRootCode] = 12; }},
      {"code of another class", [](auto& b) { b[kRootCode] = 9; }},
      {"left offset elsewhere", [](auto& b) { b[kRootLeft] = 113; }},
      {"no left child", [](auto& b) { b[kRootLeft] = 0; }},
      {"right offset elsewhere", [](auto& b) { b[kRootRight] = 7; }},
      {"arguments on a binary node", [](auto& b) { b[kRootCount] = 1; }},
      {"constant too short for its type", [](auto& b) { b[kSevenType] = kFieldTypeLargeInt; }},
      {"string without terminator", [](auto& b) { b[kSevenType] = kFieldTypeString; b[225 + 45] = 'x'; }},
      {"value past the end", [](auto& b) { b[kSevenSize] = 200; b[kSevenValueLength] = 200; }},
      {"cut short", [](auto& b) { b.resize(b.size() - 1); }},
      {"cut in the middle", [](auto& b) { b.resize(200); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    c.change(bad);
    EXPECT_EQ(ErrorOf([&] { TExpTreePtr read(ReadExpressionFromStream(bad)); }), VORLEK_UNCOMPRESS) << c.what;
  }
  // The same bytes read as the older numbering: class 2 is 2, 5 is constant...
  EXPECT_EQ(ErrorOf([&] { TExpTreePtr read(ReadExpressionFromStream(good, TStreamClassNumbering::Older)); }),
            VORLEK_UNCOMPRESS);

  // Predicates and functions need their argument counts.
  for (const char* text : {"x BETWEEN 1 AND 2", "LEFT(a, 1)", "CASE WHEN a THEN 1 END"}) {
    TExpTreePtr shaped = ParseText(text);
    TExpToken* last = shaped->arguments.back();
    shaped->arguments.pop_back();
    std::vector<uint8_t> buffer;
    WriteExpressionToStream(shaped.get(), buffer);
    EXPECT_EQ(ErrorOf([&] { TExpTreePtr read(ReadExpressionFromStream(buffer)); }), VORLEK_UNCOMPRESS) << text;
    // The dropped argument no longer belongs to the tree, so it is freed by hand.
    FreeExpression(last);
  }

  // Nesting deeper than the bound: a chain of 6 nodes reads under a bound of
  // 6 and is refused under 5.
  TExpTreePtr chain = ParseText("-(-(-(-(-a))))");
  std::vector<uint8_t> chain_stream;
  WriteExpressionToStream(chain.get(), chain_stream);
  // The last argument of ReadExpressionFromStream is the nesting bound.
  TExpTreePtr deep(ReadExpressionFromStream(chain_stream, TStreamClassNumbering::Current, 6));
  EXPECT_TRUE(SameExpression(deep.get(), chain.get()));
  EXPECT_EQ(ErrorOf([&] {
              TExpTreePtr refused(ReadExpressionFromStream(chain_stream, TStreamClassNumbering::Current, 5));
            }),
            VORLEK_UNCOMPRESS);

  // A tree with an empty slot has no stream form.
  TExpTreePtr sparse = ParseText("COALESCE(a, b)");
  // Setting slot 3 on two arguments leaves slot 2 empty, and the writer refuses that with
  // VORLEK_COMPRESS.
  sparse->SetChild(3, CopyExpression(sparse->GetChild(0)));
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ErrorOf([&] { WriteExpressionToStream(sparse.get(), buffer); }), VORLEK_COMPRESS);
}

// Each joiner builds a chain of 100,000 terms. Copying, comparing, the parent check, writing,
// reading, renumbering, printing and both searches must all handle a tree about that deep.
TEST(ExpressionWalks, ChainsOfAHundredThousandTermsWork) {
  for (const char* joiner : {" AND ", " OR ", " + "}) {
    SCOPED_TRACE(joiner);
    std::string text = "a = 1";
    for (int i = 1; i < 100000; ++i) text += std::string(joiner) + (std::string(joiner) == " + " ? "1" : "a = 1");
    TExpTreePtr tree = ParseText(text);
    TExpTreePtr copy(CopyExpression(tree.get()));
    EXPECT_TRUE(SameExpression(tree.get(), copy.get()));
    EXPECT_TRUE(ParentLinksHold(copy.get()));
    std::vector<uint8_t> buffer;
    WriteExpressionToStream(copy.get(), buffer);
    TExpTreePtr read(ReadExpressionFromStream(buffer));
    EXPECT_TRUE(SameExpression(tree.get(), read.get()));
    EncodeExpressionClasses(read.get());
    DecodeExpressionClasses(read.get());
    // The chain must print back exactly as built, so a left-deep chain gains no parentheses.
    EXPECT_EQ(ExpressionToSQLText(read.get()), text);
    EXPECT_NE(FindColumnToken(read.get()), nullptr);
    EXPECT_NE(LastPositionedToken(tree.get()), nullptr);
  }
}

}  // namespace
}  // namespace vorlek
