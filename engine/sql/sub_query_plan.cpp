// The plan block of an IN (SELECT ...) test, written the first time the test
// is evaluated in an execution. The test itself compares the operand with
// the answer's values read once (ExecuteSubQuery); the block rates the
// condition the answer cursor would be given for it, the answer column
// equal to the operand's current value, with the cursor's filter planner.
#include <memory>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/expr/condition_preparation.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/field_types.h"
#include "engine/lib/text_utils.h"
#include "engine/sql/data_query.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

bool IsCaseFunction(const TExpToken* node, Op code) {
  return node != nullptr && node->token_class == C::Function && node->code == code;
}

// The rating of the equality on the answer cursor.
struct TSubQueryRating {
  uint8_t level = kOptimizerLevelNone;
  int64_t cost = 0;
  bool reordered = false;
};

}  // namespace

void TDataQuery::WriteSubQueryExecution(TDataQuery& sub_query, TExpToken& test, const TExpToken& operand) {
  if (!GetWantPlan() || sub_query.result_cursor == nullptr) return;
  TDataCursor& answer = *sub_query.result_cursor;
  TSubQueryRating rating;
  const TFieldDesc& desc = answer.GetTableFieldDesc(1);
  if (answer.Offers(TCursorCapability::LocalFilters) && desc.type != kFieldTypeBlob &&
      answer.FilterCount() < kMaxCursorFilters) {
    auto equal = std::make_unique<TExpToken>();
    equal->token_class = C::Binary;
    equal->code = Op::Equal;
    equal->text = "=";
    equal->data_type = kFieldTypeBoolean;
    TExpTreePtr tree(equal.release());
    auto* column = new TExpToken();
    tree->left = column;
    column->parent = tree.get();
    column->token_class = C::Column;
    column->column_name = desc.name;
    column->text = desc.name;
    if (TDataCursor::ResolveFilterColumn(&answer, *column)) {
      const TEvaluationContext context{
          .column_callback = &SourceColumnCallback, .locale_id = locale_id, .sub_queries = this};
      tree->right = FoldConstantExpression(*column, operand, context);
      tree->right->parent = tree.get();
      // UPPER or LOWER on both sides compares without case.
      const TExpToken* answer_expression =
          sub_query.result_fields.empty() ? nullptr : sub_query.result_fields.front()->expression.get();
      const bool case_insensitive = (IsCaseFunction(answer_expression, Op::Upper) && IsCaseFunction(&operand, Op::Upper)) ||
                                    (IsCaseFunction(answer_expression, Op::Lower) && IsCaseFunction(&operand, Op::Lower));
      TDataCursor::TFilterSource source;
      source.tree = answer.PrepareFilterCondition(*tree, case_insensitive, true);
      source.owns_tree = true;
      source.compute_cost = true;
      source.no_partial_compare = true;
      TFilter* filter = answer.AddFilter(source);
      rating.level = filter->OptimizeLevel();
      rating.cost = static_cast<int64_t>(filter->Expression()->optimizer_cost);
      rating.reordered = filter->Reordered();
      answer.DropFilter(filter);
    }
  }
  AddPlanLine("Sub-Query Execution");
  AddPlanLine("-------------------");
  AddPlanLine("");
  AddPlanLine("The expression:");
  AddPlanLine("");
  AddPlanLine(ExpressionToSQLText(&test));
  AddPlanLine("");
  AddPlanLine(std::string(rating.reordered ? "has been rewritten and is " : "is ") +
              OptimizationLevelText(rating.level) + " and is estimated to cost " + std::to_string(rating.cost) +
              " bytes per candidate row");
  AddPlanLine("");
}

}  // namespace vorlek
