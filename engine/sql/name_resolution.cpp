// Name resolution: finding source tables and result columns by name, the
// column callbacks the expression verifier calls, the verification of
// conditions, the descriptors of a live result and the correlation-name
// sets with which the planner tells whether a condition relates tables.
#include <algorithm>
#include <utility>

#include "engine/core/data_directory.h"
#include "engine/core/session.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/text_utils.h"
#include "engine/sql/data_query.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

bool IsComparison(const TExpToken& node) {
  return node.token_class == C::Binary && node.code >= Op::Equal && node.code <= Op::LessEqual;
}

bool IsInSelect(const TExpToken& node) { return node.code == Op::InSelect || node.code == Op::NotInSelect; }

void SetType(TExpToken& token, const TColumnType& type) {
  token.data_type = type.type;
  token.subtype = type.subtype;
  token.data_size = type.size;
  token.scale = type.scale;
}

// A token records the query that created it. A token with no creator belongs to the query being
// verified, so sub-query columns resolve against their own query.
TDataQuery& CreatingQuery(void* verified, const TExpToken& token) {
  return token.query != nullptr ? *static_cast<TDataQuery*>(token.query) : *static_cast<TDataQuery*>(verified);
}

// The distinct names of a set, in a case-insensitive sorted list.
TSourceAliasStringList SortedNames(const TCorrelationNames& names) {
  TSourceAliasStringList list;
  for (const std::string& name : names) {
    size_t index = 0;
    // Find before Add keeps one entry per name under the list's comparison, so t1 and T1 count
    // once if the list ignores case.
    if (!list.Find(name, index)) list.Add(name);
  }
  return list;
}

bool Contains(const TSourceAliasStringList& list, std::string_view name) {
  size_t index = 0;
  return list.Find(name, index);
}

}  // namespace

// ----- Lookups -----

TSourceTable* TDataQuery::FindSourceTable(std::string_view table, std::string_view column, uint16_t& field_no,
                                         bool allow_empty_column) const {
  // '*', or an empty column when allow_empty_column is set, asks for the whole table: the first
  // matching source is returned and field_no is left unchanged.
  const bool whole_table = column == "*" || (column.empty() && allow_empty_column);
  for (const auto& source : source_tables) {
    // An empty table name matches every source, so an unqualified column resolves to the first
    // source table that has a field of that name.
    if (!table.empty() && CompareNames(source->correlation_name, table) != 0) continue;
    if (whole_table) return source.get();
    const uint16_t number = source->GetFieldNumber(column);
    if (number != 0) {
      field_no = number;
      return source.get();
    }
  }
  return nullptr;
}

// Returns the token's source only if the token still describes it. The source must be one of this
// query's tables and open, with field_number in range and the same correlation name, and the
// field's name must match once blanks are trimmed.
TSourceTable* TDataQuery::KnownColumnSource(const TExpToken& token) const {
  if (token.source == nullptr || token.field_number == 0) return nullptr;
  for (const auto& source : source_tables) {
    if (static_cast<TExpressionSource*>(source.get()) != token.source) continue;
    // Resolving names the token by its table's correlation name; the field
    // keeps its number only while the table is open with it.
    if (!source->IsOpen() || token.field_number > source->cursor->GetFieldCount() ||
        CompareNames(source->correlation_name, token.table_name) != 0)
      return nullptr;
    const TFieldDesc& desc = source->cursor->GetTableFieldDesc(token.field_number);
    return CompareNames(TrimBlanks(desc.name), TrimBlanks(token.column_name)) == 0 ? source.get() : nullptr;
  }
  return nullptr;
}

// An empty name returns the first source table, or nullptr when there are none.
TSourceTable* TDataQuery::FindSourceTableByName(std::string_view correlation_name) const {
  for (const auto& source : source_tables)
    if (correlation_name.empty() || CompareNames(source->correlation_name, correlation_name) == 0)
      return source.get();
  return nullptr;
}

TResultField* TDataQuery::FindResultColumn(bool include_aggregates, std::string_view name, uint16_t& result_no,
                                          std::string_view table) const {
  // An aggregate item carries the name of the column it reads: the item
  // that is the column itself comes first, wherever the aggregate stands
  // (COUNT(name), name ... GROUP BY name groups by the second item).
  const auto find = [&](bool aggregates) -> TResultField* {
    for (const auto& field : result_fields) {
      if (!aggregates && field->aggregate != kAggregateNone) continue;
      const bool by_name = (aggregates || field->aggregate == kAggregateNone) && CompareNames(field->name, name) == 0;
      bool found;
      // With a table name, both the column name and the table must match. Without one, the item's
      // result name (its alias) also matches.
      if (!table.empty()) {
        found = by_name && CompareNames(field->table_name, table) == 0;
      } else {
        found = by_name || CompareNames(field->result_name, name) == 0;
      }
      if (found) {
        result_no = field->result_no;
        return field.get();
      }
    }
    return nullptr;
  };
  // Plain items are searched first. Aggregate items are searched only when include_aggregates is
  // set and no plain item matched.
  TResultField* field = find(false);
  if (field == nullptr && include_aggregates) field = find(true);
  return field;
}

TResultField* TDataQuery::FindResultColumnByExpression(const TExpToken& expression) const {
  // The first item whose expression SameExpression finds equal is returned.
  for (const auto& field : result_fields)
    if (SameExpression(field->expression.get(), &expression)) return field.get();
  return nullptr;
}

// ----- Column callbacks -----

bool TDataQuery::ResolveSelectColumn(void* query, TExpToken& token) {
  TDataQuery& creator = CreatingQuery(query, token);
  uint16_t field_no = 0;
  // A prepared statement's conditions are verified again at each execution
  // for the values bound: their columns were found by name already.
  TSourceTable* table = creator.KnownColumnSource(token);
  // A token whose known source still matches keeps its field number. Otherwise it is looked up by
  // table and column name.
  if (table != nullptr)
    field_no = token.field_number;
  else
    table = creator.FindSourceTable(token.table_name, token.column_name, field_no, false);
  // Fails when no source has the column or the table found is not open. Otherwise the token is
  // bound to that field.
  if (table == nullptr || field_no == 0 || !table->IsOpen()) return false;
  table->BindColumnToken(token, field_no);
  return true;
}

bool TDataQuery::ResolveConditionColumn(void* query, TExpToken& token) {
  auto* verified = static_cast<TDataQuery*>(query);
  TDataQuery& creator = CreatingQuery(query, token);
  // Inside another query's condition, a column of an IN sub-query stands for the sub-query's first
  // result item. For a non-live sub-query, the token takes that item's result number, name and
  // type without being bound to a table. For a live one, it takes the item's table column name and
  // resolves through the table.
  if (&creator != verified && creator.SubQueryRole() == kSubQueryRoleIn) {
    if (creator.result_fields.empty()) return false;
    const TResultField& field = *creator.result_fields.front();
    if (creator.live_result == 0) {
      token.table_name = field.table_name;
      token.field_number = field.result_no;
      token.column_name = field.result_name;
      SetType(token, field.result_type);
      return true;
    }
    token.column_name = field.name;
  }
  return ResolveSelectColumn(&creator, token);
}

bool TDataQuery::ResolveHavingColumnFirstPass(void* query, TExpToken& token) {
  // The first HAVING pass binds only columns that are arguments of an aggregate call. Every other
  // column counts as resolved for now.
  if (token.parent != nullptr && IsAggregateCall(*token.parent)) return ResolveSelectColumn(query, token);
  return true;
}

bool TDataQuery::ResolveHavingColumnSecondPass(void* query, TExpToken& token) {
  // Columns inside aggregates were bound in the first pass; they stand for
  // the aggregate's result column once the aggregates are replaced.
  if (token.parent != nullptr && IsAggregateCall(*token.parent) && token.source != nullptr) return true;
  auto* verified = static_cast<TDataQuery*>(query);
  uint16_t result_no = 0;
  // Any other column is looked up among the result items, aggregates included, and takes that
  // item's result number, table name and type.
  const TResultField* field = verified->FindResultColumn(true, token.column_name, result_no, token.table_name);
  if (field == nullptr) return false;
  token.field_number = result_no;
  token.table_name = field->table_name;
  SetType(token, field->result_type);
  return true;
}

// ----- Conditions -----

void TDataQuery::VerifyWhere(bool allow_null) {
  if (where != nullptr) VerifyCondition(*where, allow_null);
}

void TDataQuery::VerifyScanExpression(bool allow_null) {
  if (scan_expression != nullptr) VerifyCondition(*scan_expression, allow_null);
}

void TDataQuery::VerifyCondition(TExpToken& expression, bool allow_null) {
  TExpressionVerifier& verifier = Verifier();
  // Columns in the condition bind through ResolveConditionColumn. After verification, the whole
  // expression must have a boolean type.
  verifier.SetContext(this, &TDataQuery::ResolveConditionColumn, this);
  verifier.Verify(expression, true, allow_null);
  verifier.CheckOperandType(expression, BooleanTypes(), false);
}

void TDataQuery::VerifyHaving(bool second_pass) {
  if (having == nullptr) return;
  TExpressionVerifier& verifier = Verifier();
  verifier.SetContext(this, second_pass ? &TDataQuery::ResolveHavingColumnSecondPass
                                        : &TDataQuery::ResolveHavingColumnFirstPass,
                      this);
  // The first pass leaves the columns outside aggregates untyped: they are
  // typed by the second, against the result columns.
  verifier.Verify(*having, true, !second_pass);
  verifier.CheckOperandType(*having, BooleanTypes(), false);
}

// ----- Live result descriptors -----

std::vector<TFieldDesc> TDataQuery::BuildLiveResultFieldDefs() const {
  std::vector<TFieldDesc> descs;
  // At most kMaxResultColumns descriptors are built, in result order; items past that count are
  // dropped.
  descs.reserve(std::min<size_t>(result_fields.size(), kMaxResultColumns));
  for (const auto& field : result_fields) {
    if (descs.size() >= kMaxResultColumns) break;
    TFieldDesc desc;
    // Expression items, and columns whose table is missing or closed, get a computed descriptor
    // built from the result type. A string's size is one less than its result size, never below 0:
    // 21 gives 20.
    if (field->computed != 0 || field->source_table == nullptr || !field->source_table->IsOpen()) {
      desc.type = field->result_type.type;
      desc.subtype = field->result_type.subtype;
      if (desc.type == kFieldTypeString) desc.size = static_cast<uint16_t>(std::max(field->result_type.size - 1, 0));
      if (desc.type == kFieldTypeBytes || desc.type == kFieldTypeVarBytes) desc.size = field->result_type.size;
      if (desc.type == kFieldTypeBcd) desc.decimals = field->result_type.scale;
      desc.computed = true;
      desc.number = field->result_no;
      desc.name = field->result_name;
    } else {
      // A table column starts from the table's own descriptor. Its origin is table.field, and its
      // source is the database name in a server session or the path otherwise. Both are cut to
      // their maximum lengths.
      desc = field->source_table->cursor->GetTableFieldDesc(field->field_no);
      std::string origin = field->source_table->table_name + "." + desc.name;
      if (origin.size() > kMaxFieldOriginLength) origin.resize(kMaxFieldOriginLength);
      desc.origin = std::move(origin);
      desc.source_field_number = field->field_no;
      TDataDirectory& database = field->source_table->Database();
      std::string source = database.Session().IsServerSession() ? database.Name() : database.Path();
      if (source.size() > kMaxFieldSourceTableLength) source.resize(kMaxFieldSourceTableLength);
      desc.source_table = std::move(source);
      desc.name = field->result_name;
      // The record-id and record-hash fields keep their own numbers; every other field is
      // renumbered to its result position.
      if (desc.number != kRecordIDFieldNumber && desc.number != kRecordHashFieldNumber) desc.number = field->result_no;
    }
    if (desc.name.size() > kMaxFieldNameLength) desc.name.resize(kMaxFieldNameLength);
    descs.push_back(std::move(desc));
  }
  return descs;
}

// ----- Correlation-name sets -----

bool TDataQuery::CombineCorrelationNames(const TCorrelationNames& a, const TCorrelationNames& b,
                                        TCorrelationNames& result) {
  // Returns true when the two sets refer to different tables. An empty set or one identical name
  // is never a conflict, and result takes the other set or the shared name.
  result.clear();
  if (a.empty()) {
    result = b;
    return false;
  }
  if (b.empty()) {
    result = a;
    return false;
  }
  if (a.size() == 1 && b.size() == 1) {
    if (CompareNames(a.front(), b.front()) == 0) {
      result = a;
      return false;
    }
    // Two different single names give result {a, b} and true.
    result = {a.front(), b.front()};
    return true;
  }
  const TSourceAliasStringList list_a = SortedNames(a);
  const TSourceAliasStringList list_b = SortedNames(b);
  // With more names, a conflict means the smaller set has a name the larger lacks. A subset is not
  // a conflict, and the result is the larger set. For example, {t1} and {t1, t2} give {t1, t2} and
  // false; {t1, t3} and {t1, t2} give true with result left empty.
  const bool a_shorter = list_a.Count() <= list_b.Count();
  const TSourceAliasStringList& shorter = a_shorter ? list_a : list_b;
  const TSourceAliasStringList& longer = a_shorter ? list_b : list_a;
  for (size_t i = 0; i < shorter.Count(); ++i)
    if (!Contains(longer, shorter[i])) return true;
  // Equal counts with every name shared are the same set.
  result = list_a.Count() == list_b.Count() ? a : (a_shorter ? b : a);
  return false;
}

bool TDataQuery::CollectCorrelationNames(TCorrelationNames& names, TExpToken* expression) {
  // Gathers the correlation names a condition refers to. Returns true when parts of it refer to
  // different tables in a way other than a comparison of two columns. Column nodes are bound along
  // the way, taking source, field number and correlation name.
  names.clear();
  if (expression == nullptr) return false;
  // Post-order over the tree with a stack of frames: each frame gathers the
  // sets of its children, then combines them by its node's rule.
  struct TResult {
    TCorrelationNames names;
    bool conflict = false;
  };
  struct TFrame {
    TExpToken* node;
    std::vector<TExpToken*> children;
    size_t next = 0;
    std::vector<TResult> results;
  };
  auto children_of = [](TExpToken& node) {
    std::vector<TExpToken*> children;
    switch (node.token_class) {
      case C::Unary:
        if (node.left != nullptr) children.push_back(node.left);
        break;
      case C::Binary:
      case C::PreparedCompare:
        if (node.left != nullptr) children.push_back(node.left);
        if (node.right != nullptr) children.push_back(node.right);
        break;
      case C::Predicate:
      case C::Function:
        // IN-select nodes get no children, so the sub-query's columns are not visited.
        if (!IsInSelect(node))
          for (TExpToken* argument : node.arguments)
            if (argument != nullptr) children.push_back(argument);
        break;
      default:
        break;
    }
    return children;
  };
  auto finish = [&](TFrame& frame) -> TResult {
    TExpToken& node = *frame.node;
    TResult result;
    switch (node.token_class) {
      case C::Unary:
        // A unary node passes its operand's set through unchanged, and a binary node with one
        // operand does the same.
        if (!frame.results.empty()) result = std::move(frame.results.front());
        break;
      case C::Binary:
      case C::PreparedCompare: {
        if (frame.results.size() < 2) {
          if (!frame.results.empty()) result = std::move(frame.results.front());
          break;
        }
        TResult& a = frame.results[0];
        TResult& b = frame.results[1];
        // A conflict below is passed upward without combining the sets.
        if (a.conflict || b.conflict) {
          result.conflict = true;
          break;
        }
        const bool conflict = CombineCorrelationNames(a.names, b.names, result.names);
        // A comparison of two tables' columns is a join condition, not a conflict.
        const bool join = IsComparison(node) && node.left != nullptr && node.right != nullptr &&
                          FindColumnNode(node.left) != nullptr && FindColumnNode(node.right) != nullptr;
        // For example, a.x = b.y gives {a, b} with no conflict, while a.x + b.y gives a conflict.
        result.conflict = join ? false : conflict;
        break;
      }
      case C::Predicate:
      case C::Function:
        // An IN sub-query term always counts as a conflict.
        if (IsInSelect(node)) {
          result.conflict = true;
          break;
        }
        // Arguments are folded one by one, starting from an empty set, and the first conflict
        // stops the fold.
        for (TResult& argument : frame.results) {
          if (argument.conflict) {
            result.conflict = true;
            break;
          }
          TCorrelationNames combined;
          if (CombineCorrelationNames(result.names, argument.names, combined)) {
            result.conflict = true;
            break;
          }
          result.names = std::move(combined);
        }
        break;
      case C::Column: {
        auto* creator = static_cast<TDataQuery*>(node.query);
        // A column of a non-live IN sub-query, met in another query, contributes no names.
        if (creator != nullptr && creator != this && creator->SubQueryRole() == kSubQueryRoleIn &&
            creator->live_result == 0)
          break;
        TDataQuery& owner_query = creator != nullptr ? *creator : *this;
        uint16_t field_no = 0;
        // When the creating query finds the column, the node is bound to that table and its table
        // name becomes the correlation name. Otherwise the name as written is used, if there is
        // one.
        if (TSourceTable* table = owner_query.FindSourceTable(node.table_name, node.column_name, field_no, false)) {
          node.source = static_cast<TExpressionSource*>(table);
          node.field_number = field_no;
          node.table_name = table->correlation_name;
        }
        if (!node.table_name.empty()) result.names = {node.table_name};
        break;
      }
      case C::Constant:
        // A constant that carries a table name contributes that name as well.
        if (!node.table_name.empty()) result.names = {node.table_name};
        break;
      default:
        break;
    }
    return result;
  };

  std::vector<TFrame> stack;
  // Each frame pushes its children one at a time. When all of them have reported, finish combines
  // their results into the parent frame's list, and the root's result is the answer.
  stack.push_back({expression, children_of(*expression), 0, {}});
  TResult final_result;
  while (!stack.empty()) {
    TFrame& top = stack.back();
    if (top.next < top.children.size()) {
      TExpToken* child = top.children[top.next++];
      stack.push_back({child, children_of(*child), 0, {}});
      continue;
    }
    TResult result = finish(top);
    stack.pop_back();
    if (stack.empty()) {
      final_result = std::move(result);
    } else {
      stack.back().results.push_back(std::move(result));
    }
  }
  names = std::move(final_result.names);
  return final_result.conflict;
}

bool TDataQuery::ConditionJoinsTables(TExpToken* expression) {
  // True when some comparison between two column operands, reached through NOT, AND and OR, has
  // operand sets from different tables.
  bool joins = false;
  VisitTree(expression, [&](TExpToken& node) {
    if (joins) return false;
    // NOT, AND and OR return true so the visit continues below them. Every other node returns
    // false once it has been examined.
    if (node.code == Op::Not || node.code == Op::And || node.code == Op::Or) return true;
    if (IsComparison(node) && node.left != nullptr && node.right != nullptr &&
        FindColumnNode(node.left) != nullptr && FindColumnNode(node.right) != nullptr) {
      TCorrelationNames left;
      TCorrelationNames right;
      TCorrelationNames combined;
      CollectCorrelationNames(left, node.left);
      CollectCorrelationNames(right, node.right);
      // For example, a.x = b.y gives {a} and {b}, which conflict, so the condition joins tables;
      // a.x = a.y gives {a} twice and does not.
      if (CombineCorrelationNames(left, right, combined)) joins = true;
    }
    return false;
  });
  return joins;
}

}  // namespace vorlek
