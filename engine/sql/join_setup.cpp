// Joins at verification: the walk order and outer-join groups of a SELECT,
// UPDATE or DELETE, and the analysis that sorts the conjuncts of its WHERE
// clause into joins, the scan expression and single-table conditions.
//
// The walk order is the FROM order, except that the right-hand table of a
// RIGHT OUTER JOIN is walked before everything joined to its left (it is
// the LEFT OUTER JOIN the other way round); those left-hand tables become
// one group that is null-extended together. The conditions of inner JOIN
// clauses outside any group mean what they would mean in WHERE, so they
// join the WHERE clause and are sorted with it; inside a group they decide,
// with the group's ON condition, whether the group has a match.
#include <algorithm>

#include "engine/expr/condition_preparation.h"
#include "engine/expr/exp_tree.h"
#include "engine/sql/data_query.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

bool IsColumnComparison(const TExpToken& node) {
  return node.token_class == C::Binary && node.code >= Op::Equal && node.code <= Op::LessEqual &&
         node.left != nullptr && node.right != nullptr;
}

// The conjuncts of an AND chain, left to right, each taken out of the tree
// with its parent link cleared; the AND nodes are freed.
std::vector<TExpToken*> TakeConjuncts(TExpTreePtr& tree) {
  std::vector<TExpToken*> conjuncts;
  std::vector<TExpToken*> stack{tree.release()};
  while (!stack.empty()) {
    TExpToken* node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    if (node->token_class == C::Binary && node->code == Op::And) {
      stack.push_back(node->right);
      stack.push_back(node->left);
      node->left = nullptr;
      node->right = nullptr;
      FreeExpression(node);
      continue;
    }
    node->parent = nullptr;
    conjuncts.push_back(node);
  }
  return conjuncts;
}

void AndInto(TExpTreePtr& tree, TExpToken* condition) {
  TExpToken* raw = tree.release();
  AndConditions(raw, condition);
  tree.reset(raw);
}

}  // namespace

TDataQuery& TQueryPlanner::Query() { return static_cast<TDataQuery&>(*this); }
const TDataQuery& TQueryPlanner::Query() const { return static_cast<const TDataQuery&>(*this); }

std::vector<TSourceTable*> TQueryPlanner::TablesOf(TExpToken* expression) const {
  std::vector<TSourceTable*> tables;
  VisitTree(expression, [&](TExpToken& node) {
    if (node.token_class == C::Column) NoteTableOf(node, tables);
    return true;
  });
  return tables;
}

TSourceTable* TQueryPlanner::NoteTableOf(TExpToken& node, std::vector<TSourceTable*>& tables) const {
  auto* table = dynamic_cast<TSourceTable*>(SourceOf(node));
  if (table != nullptr && table->owner == &Query() && std::find(tables.begin(), tables.end(), table) == tables.end())
    tables.push_back(table);
  return table;
}

const TOuterJoinGroup* TQueryPlanner::GroupOf(const TSourceTable* table) const {
  for (const auto& group : outer_groups)
    if (std::find(group->tables.begin(), group->tables.end(), table) != group->tables.end()) return group.get();
  return nullptr;
}

void TQueryPlanner::SetupJoins() {
  join_order.clear();
  outer_groups.clear();
  join_terms.clear();
  if (!JoinsTables()) return;
  auto clause_of = [&](const TSourceTable* table) -> TJoinExpression* {
    for (const auto& clause : Query().join_expressions)
      if (clause->table == table) return clause.get();
    return nullptr;
  };
  // The ON conditions are bound to their tables before they move. An ON
  // condition reads only the joined table and the tables written before it.
  for (const auto& clause : Query().join_expressions) {
    if (clause->condition == nullptr || clause->table == nullptr) continue;
    Query().VerifyCondition(*clause->condition, true);
    VisitTree(clause->condition.get(), [&](TExpToken& node) {
      const auto* table = node.token_class == C::Column ? dynamic_cast<TSourceTable*>(SourceOf(node)) : nullptr;
      if (table != nullptr && table->owner == &Query() && table->position > clause->table->position)
        Query().Verifier().ErrorAtToken(node, "Table correlation name " + table->correlation_name +
                                          " in JOIN clause expression is invalid");
      return true;
    });
  }
  // UPDATE and DELETE change the rows of their target, the first table: a
  // RIGHT OUTER JOIN in the target's FROM item would stand NULLs in for
  // them, and is refused.
  if (Query().statement_kind != kStatementSelect) {
    for (size_t i = 1; i < Query().source_tables.size(); ++i) {
      const TSourceTable& table = *Query().source_tables[i];
      const TJoinExpression* clause = clause_of(&table);
      if (clause == nullptr) break;
      if (clause->kind == kJoinRightOuter)
        Query().Verifier().ErrorAt(table.line, table.column,
                           table.table_name + " table cannot be the target of a RIGHT OUTER JOIN");
    }
  }
  struct TInnerCondition {
    TExpToken* condition;
    TSourceTable* table;
  };
  std::vector<TInnerCondition> inner_conditions;
  // One FROM item: a table and the JOIN clauses after it.
  std::vector<TSourceTable*> item;
  for (const auto& table_pointer : Query().source_tables) {
    TSourceTable* table = table_pointer.get();
    TJoinExpression* clause = clause_of(table);
    if (clause == nullptr) {
      join_order.insert(join_order.end(), item.begin(), item.end());
      item = {table};
      continue;
    }
    TExpToken* condition = clause->condition.release();
    if (clause->kind == kJoinInner) {
      item.push_back(table);
      if (condition != nullptr) inner_conditions.push_back({condition, table});
      continue;
    }
    auto group = std::make_unique<TOuterJoinGroup>();
    if (clause->kind == kJoinLeftOuter) {
      group->tables = {table};
      item.push_back(table);
    } else {
      group->tables = item;
      item.insert(item.begin(), table);
    }
    if (condition != nullptr) group->conditions.emplace_back(condition);
    outer_groups.push_back(std::move(group));
  }
  join_order.insert(join_order.end(), item.begin(), item.end());
  for (const TInnerCondition& inner : inner_conditions) {
    TOuterJoinGroup* innermost = nullptr;
    for (const auto& group : outer_groups) {
      if (std::find(group->tables.begin(), group->tables.end(), inner.table) == group->tables.end()) continue;
      if (innermost == nullptr || group->tables.size() < innermost->tables.size()) innermost = group.get();
    }
    if (innermost != nullptr) {
      innermost->conditions.emplace_back(inner.condition);
    } else {
      AndInto(Query().where, inner.condition);
      Query().has_where = 1;
    }
  }
}

bool TQueryPlanner::JoinsTables() const {
  return Query().statement_kind == kStatementSelect || Query().statement_kind == kStatementUpdate ||
         Query().statement_kind == kStatementDelete;
}

void TQueryPlanner::DistributeWhere() {
  if (!JoinsTables() || Query().where == nullptr || Query().source_tables.size() < 2) return;
  auto position_of = [](const TSourceTable* table) { return table->position; };
  enum class TFate { kStays, kScan, kJoin };
  auto fate_of = [&](TExpToken& conjunct) {
    const std::vector<TSourceTable*> tables = TablesOf(&conjunct);
    if (IsColumnComparison(conjunct) && ExpressionHasColumn(conjunct.left) && ExpressionHasColumn(conjunct.right)) {
      const std::vector<TSourceTable*> left = TablesOf(conjunct.left);
      const std::vector<TSourceTable*> right = TablesOf(conjunct.right);
      if (left.size() > 1 || right.size() > 1) return TFate::kScan;
      if (left.empty() || right.empty())
        Query().Verifier().ErrorAtToken(conjunct, "Internal error: cannot validate table correlation names involved in join");
      if (left.front() == right.front()) return TFate::kStays;
      // The table written first stands left.
      if (position_of(left.front()) > position_of(right.front())) MirrorComparison(&conjunct);
      // A comparison that sees a null-extended table is tested on the
      // joined row: as a join it would decide the match of the outer join.
      if (GroupOf(left.front()) != nullptr || GroupOf(right.front()) != nullptr) return TFate::kScan;
      // b.y + 1 is computed, not read through an index.
      const TExpToken* later = conjunct.right;
      if (later->token_class != C::Constant && ExpressionHasConstant(later)) return TFate::kScan;
      return TFate::kJoin;
    }
    if (IsColumnComparison(conjunct) && !ExpressionHasColumn(conjunct.left) && ExpressionHasColumn(conjunct.right))
      MirrorComparison(&conjunct);
    return tables.size() > 1 ? TFate::kScan : TFate::kStays;
  };
  // Nothing moves in most statements: the clause then keeps its own tree.
  bool any_moves = false;
  {
    std::vector<TExpToken*> stack{Query().where.get()};
    while (!stack.empty() && !any_moves) {
      TExpToken* node = stack.back();
      stack.pop_back();
      if (node->token_class == C::Binary && node->code == Op::And) {
        stack.push_back(node->right);
        stack.push_back(node->left);
        continue;
      }
      if (TablesOf(node).size() > 1) any_moves = true;
    }
  }
  if (!any_moves) return;
  std::vector<TExpToken*> conjuncts = TakeConjuncts(Query().where);
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    TExpToken* conjunct = conjuncts[i];
    TFate fate = TFate::kStays;
    try {
      fate = fate_of(*conjunct);
    } catch (...) {
      for (size_t j = i; j < conjuncts.size(); ++j) FreeExpression(conjuncts[j]);
      throw;
    }
    switch (fate) {
      case TFate::kStays:
        AndInto(Query().where, conjunct);
        break;
      case TFate::kScan:
        AndInto(scan_expression, conjunct);
        break;
      case TFate::kJoin:
        join_terms.emplace_back(conjunct);
        Query().has_joins = 1;
        break;
    }
  }
  if (Query().where == nullptr) Query().has_where = 0;
}

}  // namespace vorlek
