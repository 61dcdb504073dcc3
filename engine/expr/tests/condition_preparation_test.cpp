// Condition preparation: the prepared shapes of the rewrites, the rewriting
// tools and walks, and random conditions over a small table that select the
// same rows prepared and unprepared.
#include "engine/expr/condition_preparation.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/expr/exp_tree.h"
#include "engine/expr/tests/expression_test_table.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

using testing::TRunMode;
using testing::TTestTable;
using testing::TextValue;
using testing::IntegerValue;

// class 6: 'value':type; class 5: the name; class 3: [= p<prefix> ci](left, right);
// others: text{ci}(children).
std::string Describe(const TExpToken* node) {
  // A missing node prints as "-", so a shape string can show an absent child and the walk stops
  // there.
  if (node == nullptr) return "-";
  switch (node->token_class) {
    // A constant prints as its value text and its data type number, so 'Sm':1 and '5':6 in the
    // cases below tell two constants apart by type as well as value.
    case TExpTokenClass::Constant:
      return "'" + testing::ValueText(*node) + "':" + std::to_string(node->data_type);
    case TExpTokenClass::Column:
      return node->column_name;
    // The operator code picks "=" or "<>", the prefix length follows "p", and " ci" marks
    // case-insensitive compares. For example, Name = 'Sm*' prints as [= p2](Name, 'Sm':1).
    case TExpTokenClass::PreparedCompare:
      return std::string("[") + (node->code == TExpOperator::Equal ? "=" : "<>") + " p" +
             std::to_string(node->prefix_length) + (node->case_insensitive ? " ci" : "") + "](" +
             Describe(node->left) + ", " + Describe(node->right) + ")";
    // Children print in a fixed order: left, then right, then each argument. Because of this, a
    // CASE or an ESCAPE argument lands at a known place in the shape string.
    default: {
      std::string text = node->text + (node->case_insensitive ? "{ci}" : "") + "(";
      std::vector<const TExpToken*> children;
      if (node->left != nullptr) children.push_back(node->left);
      if (node->right != nullptr) children.push_back(node->right);
      for (const TExpToken* argument : node->arguments) children.push_back(argument);
      for (size_t i = 0; i < children.size(); ++i) text += (i > 0 ? ", " : "") + Describe(children[i]);
      return text + ")";
    }
  }
}

// Every node's parent is its parent in the same tree.
void ExpectParentLinks(const TExpToken* node, const TExpToken* parent) {
  // Callers pass nullptr for the root, so the root must have no parent. Each subtree is then
  // checked against the node above it.
  if (node == nullptr) return;
  EXPECT_EQ(node->parent, parent) << Describe(node);
  ExpectParentLinks(node->left, node);
  ExpectParentLinks(node->right, node);
  for (const TExpToken* argument : node->arguments) ExpectParentLinks(argument, node);
}

// Both trees are kept so the random test can evaluate the parsed input and its prepared form on
// the same row and compare the results.
struct TPrepared {
  TExpTreePtr input;
  TExpTreePtr prepared;
};

TPrepared Prepare(const std::string& text, TTestTable& table, bool case_insensitive, bool no_partial_compare) {
  TPrepared result;
  result.input = testing::ParseAndVerify(text, table, TRunMode::Filter);
  // The two flags pass straight through. Each case below picks whether "=" with '*' may become a
  // prefix compare and whether compares ignore case.
  result.prepared.reset(PrepareConditionTree(result.input.get(), &table, testing::TestColumnCallback, 0,
                                             case_insensitive, no_partial_compare));
  return result;
}

// Each case must print exactly as its shape. Name = '*' and LIKE '%' collapse to a constant
// comparison. Name = 'Sm*' keeps its star and gets p0 once partial compare is turned off.
TEST(ConditionPreparation, PreparedShapes) {
  struct TCase {
    const char* text;
    bool case_insensitive;
    bool no_partial_compare;
    const char* shape;
  } cases[] = {
      {"Name = 'Sm*'", false, false, "[= p2](Name, 'Sm':1)"},
      {"Name = '*'", false, false, "=('1':4, '1':4)"},
      {"Name <> '**'", false, false, "<>('1':4, '1':4)"},
      {"Name = 'Sm*'", false, true, "[= p0](Name, 'Sm*':1)"},
      {"Name = 'S*m'", false, false, "=(Name, 'S*m':1)"},
      {"Name = 'S*m'", true, false, "[= p0 ci](Name, 'S*m':1)"},
      {"Name LIKE 'Sm%'", false, false, "[= p2](Name, 'Sm':1)"},
      {"Name NOT LIKE 'Sm%%'", false, false, "[<> p2](Name, 'Sm':1)"},
      {"Name LIKE 'S_m%'", false, false, "LIKE(Name, 'S_m%':1)"},
      {"Name LIKE '%m'", false, false, "LIKE(Name, '%m':1)"},
      {"Name LIKE '%'", false, false, "=('1':4, '1':4)"},
      {"Name LIKE '!%' ESCAPE '!'", false, false, "LIKE(Name, '!%':1, '!':1)"},
      {"Name LIKE '!%%' ESCAPE '!'", false, false, "[= p1](Name, '%':1)"},
      {"Name LIKE 'a!bc%' ESCAPE '!'", false, false, "[= p3](Name, 'abc':1)"},
      {"Name LIKE 'a!_%' ESCAPE '!'", false, false, "[= p2](Name, 'a_':1)"},
      {"UPPER(Name) = UPPER('smith')", false, false, "={ci}(UPPER(Name), 'SMITH':1)"},
      {"UPPER(Name) = LOWER('smith')", false, false, "=(UPPER(Name), 'smith':1)"},
      {"UPPER(Name) IN (UPPER('a'), UPPER('b'))", false, false, "IN{ci}(UPPER(Name), 'A':1, 'B':1)"},
      {"I > 2 + 3", false, false, ">(I, '5':6)"},
      {"S > 2 + 3", false, false, ">(S, '5':5)"},
      {"-(5) = I", false, false, "=('-5':6, I)"},
      {"1 = 1", false, false, "=('1':6, '1':6)"},
      // A constant the column's type would change keeps its own type.
      {"I >= 2.5", false, false, ">=(I, '2.5':7)"},
      {"I >= 2.0", false, false, ">=(I, '2':6)"},
      {"I IN (2.5, 7)", false, false, "IN(I, '2.5':7, '7':6)"},
      {"S < 100000", false, false, "<(S, '100000':6)"},
      {"I", false, false, "=(I, '1':4)"},
      {"Bo", false, false, "=(Bo, '1':4)"},
      {"D = '2004-01-31'", false, false, "=(D, '2004-01-31':2)"},
      {"I > 1 AND Name = 'x'", false, false, "AND(>(I, '1':6), =(Name, 'x':1))"},
      {"CASE WHEN 1 = 1 THEN Name ELSE 'x' END = 'Smith'", false, false,
       "=(CASE(('1':4), (Name, 'x':1)), 'Smith':1)"},
  };
  // A fresh table for each case keeps state from an earlier preparation out of the next one.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TTestTable table;
    TPrepared p = Prepare(c.text, table, c.case_insensitive, c.no_partial_compare);
    EXPECT_EQ(Describe(p.prepared.get()), c.shape);
    ExpectParentLinks(p.prepared.get(), nullptr);
  }
}

// The cases pin the rule that wildcards may only form the pattern's tail, and an escaped one
// counts as text. "a!**" is true: '!*' is a literal star and one '*' trails. "a!*" is false
// because it has no wildcard. "!!*" is a literal '!' followed by a trailing '*', so it is true.
TEST(ConditionPreparation, WildcardRuns) {
  struct TCase {
    const char* pattern;
    char escape;
    bool expected;
  } cases[] = {
      {"", 0, false},      {"*", 0, true},      {"**", 0, true},     {"a*", 0, true},  {"ab**", 0, true},
      {"a*b", 0, false},   {"*a", 0, false},    {"a**b*", 0, false}, {"abc", 0, false}, {"!*", '!', false},
      {"a!**", '!', true}, {"a!*", '!', false}, {"!!*", '!', true},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(HasOnlyTrailingWildcards(c.pattern, '*', c.escape), c.expected) << c.pattern;
  }
}

TEST(ConditionPreparation, RewritingToolsKeepParentLinks) {
  TTestTable table;
  TExpTreePtr tree = testing::ParseAndVerify("5 < I", table, TRunMode::Filter);
  TExpToken* mirrored = MirrorComparison(tree.get());
  EXPECT_EQ(Describe(mirrored), ">(I, '5':6)");

  TExpTreePtr other = testing::ParseAndVerify("Name = 'x' OR I = 2", table, TRunMode::Filter);
  TExpToken* a = other->left;        // Name = 'x'
  TExpToken* b = other->right->left; // I
  ExchangeTokens(a, b);
  EXPECT_EQ(Describe(other.get()), "OR(I, =(=(Name, 'x':1), '2':6))");
  ExpectParentLinks(other.get(), nullptr);

  // The first call only stores its tree in the empty condition. The second call joins both under
  // AND. Each tree is released into the condition, and joined frees the whole result.
  TExpToken* condition = nullptr;
  AndConditions(condition, testing::ParseAndVerify("I = 1", table, TRunMode::Filter).release());
  AndConditions(condition, testing::ParseAndVerify("Bo", table, TRunMode::Filter).release());
  TExpTreePtr joined(condition);
  EXPECT_EQ(Describe(joined.get()), "AND(=(I, '1':6), =(Bo, '1':4))");
  EXPECT_EQ(joined->data_type, kFieldTypeBoolean);
  ExpectParentLinks(joined.get(), nullptr);
}

// Each walk is checked on SQL-mode trees. In SUM(I) > 1 the column appears only inside the
// aggregate. PI() has neither a column nor a constant, so every walk reports false.
TEST(ConditionPreparation, Walks) {
  TTestTable table;
  struct TCase {
    const char* text;
    bool column, outside_aggregate, constant, has_not, text_search, aggregate;
  } cases[] = {
      {"I + 1", true, true, true, false, false, false},
      {"NOT (1 = 2)", false, false, true, true, false, false},
      {"-(I) = 1", true, true, true, false, false, false},
      {"SUM(I) > 1", true, false, true, false, false, true},
      {"TEXTSEARCH('a' IN Name)", true, true, true, false, true, false},
      {"PI()", false, false, false, false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TExpTreePtr tree = testing::ParseAndVerify(c.text, table, TRunMode::Sql);
    EXPECT_EQ(ExpressionHasColumn(tree.get()), c.column);
    EXPECT_EQ(ExpressionHasColumnOutsideAggregate(tree.get()), c.outside_aggregate);
    EXPECT_EQ(ExpressionHasConstant(tree.get()), c.constant);
    EXPECT_EQ(ExpressionHasNot(tree.get()), c.has_not);
    EXPECT_EQ(ExpressionHasTextSearch(tree.get()), c.text_search);
    EXPECT_EQ(ExpressionHasAggregate(tree.get()), c.aggregate);
  }
  // A null tree has no column.
  EXPECT_FALSE(ExpressionHasColumn(nullptr));
}

// ----- Random conditions: prepared and unprepared select the same rows -----

// A small table: names with wildcard characters and case, small and large
// quantities, NULLs.
std::vector<testing::TTestRow> SmallTable() {
  // There are 13 names and 9 quantities over 30 rows, so the two lists cycle at different rates
  // and pair up differently. The empty name is stored as NULL.
  const char* names[] = {"Smith", "smith", "Sm", "S*m", "Sm*", "%", "a%c", "a_c", "abc", "ABC", "a!bc", "", "x"};
  const int64_t quantities[] = {0, 1, 2, 3, -1, 100000, 32767, -32768, 7};
  std::vector<testing::TTestRow> rows;
  for (size_t i = 0; i < 30; ++i) {
    testing::TTestRow row = testing::StandardRow();
    const char* name = names[i % std::size(names)];
    row["Name"] = std::string(name).empty() ? testing::TTestValue() : TextValue(name);
    row["I"] = i % 7 == 6 ? testing::TTestValue() : IntegerValue(quantities[i % std::size(quantities)], 4);
    // The index (i * 5) % 9 shuffles S against I. Taking % 32768 keeps the value in range: 100000
    // becomes 1696 and -32768 becomes 0.
    row["S"] = IntegerValue(quantities[(i * 5) % std::size(quantities)] % 32768, 2);
    // Bo is NULL on every fifth row and otherwise alternates between 0 and 1.
    row["Bo"] = i % 5 == 4 ? testing::TTestValue() : IntegerValue(i % 2, 2);
    rows.push_back(row);
  }
  return rows;
}

// At each level there is a one-in-three chance of AND or OR over two smaller conditions, then a
// one-in-eight chance of NOT. Otherwise a leaf comes from nine families. Depth 2 therefore gives
// at most four leaves.
std::string RandomCondition(std::mt19937& random, int depth) {
  // Every draw uses the same generator, so one seed always gives the same sequence of conditions.
  auto pick = [&](std::initializer_list<const char*> items) {
    return std::string(items.begin()[std::uniform_int_distribution<size_t>(0, items.size() - 1)(random)]);
  };
  if (depth > 0 && random() % 3 == 0) {
    const std::string op = pick({" AND ", " OR "});
    return "(" + RandomCondition(random, depth - 1) + op + RandomCondition(random, depth - 1) + ")";
  }
  if (depth > 0 && random() % 8 == 0) return "NOT (" + RandomCondition(random, depth - 1) + ")";
  switch (random() % 9) {
    case 0:
      return pick({"Name", "UPPER(Name)", "LOWER(Name)"}) + pick({" = ", " <> ", " < ", " >= "}) +
             pick({"'Sm*'", "'*'", "'S*m'", "'smith'", "UPPER('smith')", "LOWER('SMITH')", "'a%c'", "''", "'x' + 'y'"});
    case 1:
      return pick({"Name", "UPPER(Name)"}) + pick({" LIKE ", " NOT LIKE "}) +
             pick({"'Sm%'", "'%'", "'S_%'", "'%m'", "'a!%c' ESCAPE '!'", "'!%%' ESCAPE '!'", "'a!bc%' ESCAPE '!'",
                   "'a!_%' ESCAPE '!'", "UPPER('sm%')", "'%%'", "'Sm'", "NULL"});
    case 2:
      return pick({"I", "S"}) + pick({" = ", " <> ", " < ", " > ", " <= ", " >= "}) +
             pick({"2.5", "2", "100000", "-100000", "32767.5", "1 + 1", "-(3)", "NULL", "7 / 2", "1E300"});
    case 3:
      return pick({"I", "S"}) + pick({" IN (2.5, 3)", " IN (1, NULL)", " NOT IN (2, 100000)", " BETWEEN 0.5 AND 2.5",
                                      " NOT BETWEEN 1 AND 3"});
    case 4:
      return pick({"I", "Bo", "S"});
    case 5:
      return pick({"Bo = TRUE", "Bo <> FALSE", "Bo = 2", "NOT Bo", "I = TRUE", "S <> TRUE", "Bo = I"});
    case 6:
      return pick({"I + 1 > 2", "S * 2 = 4", "I MOD 2 = 1", "ABS(I) >= 2"});
    case 7:
      return pick({"Name IS NULL", "I IS NOT NULL", "COALESCE(I, 0) = 0"});
    default:
      return pick({"1 = 1", "1 = 2", "NULL = NULL"});
  }
}

// The tree is evaluated against the table's current row, and the truth of its root decides whether
// that row is selected.
bool Selects(TExpToken& tree, TTestTable& table) {
  EvaluateExpression(tree, nullptr, &table, testing::TestColumnCallback, 0);
  return TokenTruth(tree);
}

// The seed is fixed and is printed with each condition, so a failing round can be repeated
// exactly.
TEST(ConditionPreparation, RandomConditionsSelectTheSameRows) {
  const uint32_t seed = 20261213;
  std::mt19937 random(seed);
  const std::vector<testing::TTestRow> rows = SmallTable();
  for (int round = 0; round < 400; ++round) {
    const std::string text = RandomCondition(random, 2);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);
    TTestTable table;
    // Partial compare is off here. That way '=' with '*' keeps its plain meaning in both trees,
    // and the two must agree.
    TPrepared p = Prepare(text, table, false, true);
    // LIKE '%' becomes TRUE = TRUE and keeps NULL names: the one difference.
    const bool keeps_null_names = text.find("LIKE '%'") != std::string::npos ||
                                  text.find("LIKE '%%'") != std::string::npos;
    for (size_t r = 0; r < rows.size(); ++r) {
      table.row = rows[r];
      // Rows with a NULL name are skipped only when the condition holds LIKE '%' or LIKE '%%',
      // since those rows are where the results may differ.
      if (keeps_null_names && !table.row["Name"]) continue;
      const bool unprepared = Selects(*p.input, table);
      const bool prepared = Selects(*p.prepared, table);
      // ASSERT stops at the first disagreement and reports the row and the prepared shape.
      ASSERT_EQ(prepared, unprepared) << "row " << r << " prepared " << Describe(p.prepared.get());
    }
  }
}

// With partial compare, "=" with a trailing "*" selects the names that start
// with the rest.
TEST(ConditionPreparation, PartialCompareSelectsPrefixes) {
  // Partial compare is on, so Name = 'pattern*' must select exactly the non-NULL names that start
  // with the pattern.
  const std::vector<testing::TTestRow> rows = SmallTable();
  for (const char* pattern : {"Sm", "S", "a", "ab"}) {
    TTestTable table;
    TPrepared p = Prepare(std::string("Name = '") + pattern + "*'", table, false, false);
    for (const testing::TTestRow& row : rows) {
      table.row = row;
      // A NULL name reads as an empty string here, but the check on the next line still marks it
      // as not expected.
      const std::string name = row.at("Name") ? reinterpret_cast<const char*>(row.at("Name")->data()) : "";
      // rfind at position 0 is a case-sensitive starts-with test. "Sm" selects Smith, Sm and Sm*,
      // but not smith. "a" selects a%c, a_c, abc and a!bc, but not ABC.
      const bool expected = row.at("Name") && name.rfind(pattern, 0) == 0;
      EXPECT_EQ(Selects(*p.prepared, table), expected) << pattern << " " << name;
    }
  }
}

}  // namespace
}  // namespace vorlek
