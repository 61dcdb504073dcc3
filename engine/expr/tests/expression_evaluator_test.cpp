// The evaluator's contracts beyond single values: AND/OR order, the column
// callback, sub-queries, the cursor services, the Boolean wrap of filters,
// and chains of a hundred thousand terms.
#include "engine/expr/expression_evaluator.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/expr/condition_preparation.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/tests/expression_test_table.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using testing::TRunMode;
using testing::TTestTable;

TEST(ExpressionEvaluator, AndOrLookAtTheRightSideFirst) {
  struct TCase {
    const char* text;
    int callbacks;  // column callbacks made
    const char* value;
  } cases[] = {
      {"I = 7 AND 1 = 2", 0, "0"},
      {"I = 7 AND 1 = 1", 1, "1"},
      {"I = 7 OR 1 = 1", 0, "1"},
      {"I = 7 OR 1 = 2", 1, "1"},
      {"I = 7 AND NBo", 1, "0"},  // the right side is NULL: false, read as such
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TTestTable table;
    const testing::TRunResult r = testing::Run(c.text, table);
    EXPECT_EQ(r.value, c.value);
    // callback_count counts the column reads the table served, which is how a skipped side becomes
    // visible.
    EXPECT_EQ(table.callback_count, c.callbacks);
  }
}

// Evaluating a tree that refers to a column, with no callback to fetch it, raises an internal
// error under the parse code. Line and column are 0 because the error does not come from a place
// in the text.
TEST(ExpressionEvaluator, AColumnWithoutCallbackIsAnInternalError) {
  TTestTable table;
  TExpTreePtr tree = testing::ParseAndVerify("Name = 'x'", table, TRunMode::Sql);
  const TEngineErrorContext error = testing::RaisedBy([&] { EvaluateExpression(*tree, nullptr, nullptr, nullptr, 0); });
  EXPECT_EQ(error.code, VORLEK_SQLPARSE);
  EXPECT_EQ(error.message, "Internal error: Column \"Name\" specified illegally");
  EXPECT_EQ(error.line, 0u);
  EXPECT_EQ(error.column, 0u);
}

TEST(ExpressionEvaluator, BooleansReadBackAsOne) {
  TTestTable table;
  for (const char* text : {"1 < 2", "NOT (1 > 2)", "I IN (7)", "TEXTSEARCH('mit' IN Name)", "Name LIKE 'S%'"}) {
    TExpTreePtr tree = testing::ParseAndVerify(text, table, TRunMode::Sql);
    // The tree's buffers are set to 0xFF first. Reading the result back as exactly 1 in 16 bits
    // shows each Boolean writes its whole word and leaves no stale bits. The texts cover a
    // comparison, NOT, IN, TEXTSEARCH and LIKE.
    testing::FillBuffers(*tree, 0xFF);
    EvaluateExpression(*tree, nullptr, &table, testing::TestColumnCallback, 0);
    EXPECT_EQ(ReadUInt16Value(tree->Value()), 1) << text;
  }
}

TEST(ExpressionEvaluator, TextSearchTakesTheColumnFromArgumentOne) {
  TTestTable table;
  // Argument 1, Name, supplies the column and its value Smith, and argument 0 is the pattern. The
  // fake cursor records the search, so the column name, the value and the pattern S can all be
  // checked. Smith holds one S.
  EXPECT_EQ(testing::Run("TEXTOCCURS('S' IN Name)", table).value, "1");
  EXPECT_EQ(table.cursor.last_search, "11,Name,Smith,S");
}

// LASTAUTOINC names its table by the constant's value, and reads the cursor
// of the source table the verifier made for it.
TEST(ExpressionEvaluator, LastAutoIncReadsTheSourceTableOfItsQuery) {
  // Records each table name the verifier asks for and hands back the same fake cursor every time.
  struct TFactory final : TSourceTableFactory {
    TExpressionSource* CreateSourceTable(std::string_view table_name) override {
      names.emplace_back(table_name);
      return &cursor;
    }
    std::vector<std::string> names;
    testing::TFakeCursor cursor;
  } factory;
  TTestTable table;
  // The text is parsed and verified by hand instead of through ParseAndVerify, so that the
  // recording factory can be passed to SetContext.
  TExpressionParser parser;
  parser.SetText("LASTAUTOINC('items') + IDENT_CURRENT('other')");
  parser.NextToken();
  TExpTreePtr tree = parser.ParseExpression(kParsePredicates);
  TExpressionVerifier verifier;
  verifier.SetContext(&table, testing::TestResolver, &factory);
  verifier.Verify(*tree, false, true);
  // One source table per function, requested during verification in the order the functions
  // appear. Each is named by its string constant.
  EXPECT_EQ(factory.names, (std::vector<std::string>{"items", "other"}));
  EvaluateExpression(*tree, nullptr, &table, testing::TestColumnCallback, 0);
  EXPECT_EQ(testing::ValueText(*tree), "82");
}

// The executor stands in for a real sub-query. It evaluates argument 0 and reports one matching
// row only when that value is 7.
TEST(ExpressionEvaluator, InSelectAsksTheSubQuery) {
  struct TExecutor final : TSubQueryExecutor {
    int64_t ExecuteSubQuery(TDataQuery* sub_query, TExpToken& node) override {
      seen_query = sub_query;
      // The rows whose selected value equals argument 0's current value.
      EvaluateExpression(*node.GetChild(0), TEvaluationContext{});
      return ReadInt32Value(node.GetChild(0)->Value()) == 7 ? 1 : 0;
    }
    // Starts non-null, so the nullptr check below proves ExecuteSubQuery ran and received the
    // holder's empty sub-query.
    TDataQuery* seen_query = reinterpret_cast<TDataQuery*>(1);
  } executor;
  // Hand-made IN (SELECT ...) nodes: the holder (argument 1) carries the sub-query.
  for (int32_t value : {7, 8}) {
    for (TExpOperator code : {TExpOperator::InSelect, TExpOperator::NotInSelect}) {
      TExpTreePtr node(new TExpToken());
      node->token_class = TExpTokenClass::Predicate;
      node->code = code;
      node->data_type = kFieldTypeBoolean;
      auto* item = new TExpToken();
      item->token_class = TExpTokenClass::Constant;
      item->data_type = kFieldTypeInteger;
      item->SetValueSize(4);
      WriteInt32Value(item->Value(), value);
      node->AppendChild(item);
      auto* holder = new TExpToken();
      holder->token_class = TExpTokenClass::Column;
      node->AppendChild(holder);
      EvaluateExpression(*node, TEvaluationContext{.sub_queries = &executor});
      // 7 with InSelect gives 1 and 8 with NotInSelect gives 1; the other two pairs give 0, so
      // NotInSelect inverts the executor's answer.
      EXPECT_EQ(ReadUInt16Value(node->Value()), (value == 7) == (code == TExpOperator::InSelect) ? 1 : 0);
      EXPECT_EQ(executor.seen_query, nullptr);
    }
  }
}

// In filter mode the verifier rewrites a bare Boolean or integer operand as a comparison with
// TRUE, as the SQL text shows. In SQL mode the same text stays as parsed.
TEST(ExpressionEvaluator, FiltersCompareBareBooleansAndIntegersWithTrue) {
  struct TCase {
    const char* text;
    const char* tree;
  } cases[] = {
      {"Bo", "Bo = TRUE"},
      {"NOT Bo", "NOT Bo = TRUE"},
      {"I AND Bo", "I = TRUE AND Bo = TRUE"},
      {"Name = 'x'", "Name = 'x'"},
  };
  for (const TCase& c : cases) {
    TTestTable table;
    TExpTreePtr tree = testing::ParseAndVerify(c.text, table, TRunMode::Filter);
    EXPECT_EQ(ExpressionToSQLText(tree.get()), c.tree);
    if (std::string(c.text) != "I AND Bo") {  // AND of an integer passes only with the wrap
      TExpTreePtr sql = testing::ParseAndVerify(c.text, table, TRunMode::Sql);
      EXPECT_EQ(ExpressionToSQLText(sql.get()), c.text);  // without the flag the tree stays as parsed
    }
  }
  // A filter of an integer column keeps every non-zero row, prepared or not.
  TTestTable table;
  table.row["I"] = testing::IntegerValue(5, 4);
  TExpTreePtr tree = testing::ParseAndVerify("I", table, TRunMode::Filter);
  TExpTreePtr prepared(PrepareConditionTree(tree.get(), &table, testing::TestColumnCallback, 0, false, false));
  EvaluateExpression(*tree, nullptr, &table, testing::TestColumnCallback, 0);
  EvaluateExpression(*prepared, nullptr, &table, testing::TestColumnCallback, 0);
  EXPECT_TRUE(TokenTruth(*tree));
  EXPECT_TRUE(TokenTruth(*prepared));
}

// Long left-deep chains are verified, evaluated and prepared without
// running out of call stack.
TEST(ExpressionEvaluator, ChainsOfAHundredThousandTerms) {
  // Each case joins the first term with 99999 more, 100000 terms in all; for I + 1 that is 7 +
  // 99999 = 100006. Only Boolean chains go through condition preparation, whose result must keep
  // its column reference and gain no aggregate.
  struct TCase {
    const char* first;
    const char* term;
    const char* value;
  } cases[] = {
      {"I = 7", " AND I = 7", "1"},
      {"I = 6", " OR I = 7", "1"},
      {"I", " + 1", "100006"},
  };
  for (const TCase& c : cases) {
    std::string text = c.first;
    for (int i = 0; i < 99999; ++i) text += c.term;
    TTestTable table;
    TExpTreePtr tree = testing::ParseAndVerify(text, table, TRunMode::Sql);
    EvaluateExpression(*tree, nullptr, &table, testing::TestColumnCallback, 0);
    EXPECT_EQ(testing::ValueText(*tree), c.value);
    if (tree->data_type == kFieldTypeBoolean) {
      TExpTreePtr prepared(PrepareConditionTree(tree.get(), &table, testing::TestColumnCallback, 0, false, false));
      EvaluateExpression(*prepared, nullptr, &table, testing::TestColumnCallback, 0);
      EXPECT_EQ(testing::ValueText(*prepared), c.value);
      EXPECT_TRUE(ExpressionHasColumn(prepared.get()));
      EXPECT_FALSE(ExpressionHasAggregate(prepared.get()));
    }
  }
}

}  // namespace
}  // namespace vorlek
