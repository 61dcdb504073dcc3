// The join step: the conditions that reach a table from the tables before
// it, handed to the table's cursor as one filter whose constants are the
// source rows' values, folded in again for each new source row.
#include "engine/sql/join.h"

#include <algorithm>
#include <cstring>

#include "engine/core/record_image.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/expr/condition_preparation.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/lib/text_utils.h"
#include "engine/sql/cursor_conditions.h"
#include "engine/sql/data_query.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

bool IsComparisonNode(const TExpToken& node) {
  return node.token_class == C::Binary && node.code >= Op::Equal && node.code <= Op::LessEqual;
}

// Whether the tree reads a column of table / of a source table other than
// table (columns of sub-queries' own tables do not count).
bool ReadsTable(TExpToken* tree, const TSourceTable* table) {
  bool found = false;
  VisitTree(tree, [&](TExpToken& node) {
    if (found) return false;
    if (node.token_class == C::Column && SourceOf(node) == table) found = true;
    return !found;
  });
  return found;
}

bool ReadsOtherTable(TExpToken* tree, const TSourceTable* table, const TDataQuery& query) {
  bool found = false;
  VisitTree(tree, [&](TExpToken& node) {
    if (found) return false;
    if (node.token_class == C::Column) {
      auto* source = dynamic_cast<TSourceTable*>(SourceOf(node));
      if (source != nullptr && source != table && source->owner == &query) found = true;
    }
    return !found;
  });
  return found;
}

// After folding, the cursor tests the copy alone: only operators, constants,
// the target's columns and predicates other than LIKE (whose folded pattern
// changes from row to row and may turn into an always-true test).
bool FilterCanTest(TExpToken* tree) {
  bool ok = true;
  bool has_column = false;
  VisitTree(tree, [&](TExpToken& node) {
    switch (node.token_class) {
      case C::Unary:
      case C::Binary:
      case C::Constant:
        break;
      case C::Column:
        has_column = true;
        break;
      case C::Predicate:
        if (node.code == Op::Like || node.code == Op::NotLike || node.code == Op::InSelect ||
            node.code == Op::NotInSelect)
          ok = false;
        break;
      default:
        ok = false;
        break;
    }
    return ok;
  });
  return ok && has_column;
}

std::string ConditionsText(const std::vector<TExpToken*>& conditions) { return ConjunctionToSQLText(conditions); }

}  // namespace

TJoin::TJoin(TDataQuery& query, TSourceTable& target_table) : owner(query), target(&target_table) {}

TJoin::~TJoin() { DropFilter(); }

void TJoin::DropFilter() noexcept {
  if (filter == nullptr) return;
  try {
    if (target->cursor != nullptr && target->cursor->IsOpen()) target->cursor->DropFilter(filter);
  } catch (...) {
    // The cursor is closing with the statement; its filters go with it.
  }
  filter = nullptr;
  folded_.clear();
  seeking_ = false;
  sought_.clear();
  sought_images_.clear();
  hash_table_.reset();
  hash_tried_ = false;
  hash_column_ = nullptr;
  hash_value_ = nullptr;
  testing_candidates_ = false;
}

bool TJoin::CanSeekKeys() const {
  // A data change may edit the tables while they are walked; only a
  // SELECT's walk reads a fixed set of records.
  const TDataCursor& cursor = *target->cursor;
  const uint8_t index = cursor.CurrentIndexNumber();
  return owner.statement_kind == kStatementSelect && cursor.Offers(TCursorCapability::KeyLists) &&
         (index == kNaturalOrder || index == kNoIndexSelected);
}

void TJoin::FindMatches() {
  TDataCursor& cursor = *target->cursor;
  // An equality on an indexed column finds a source row's few matches
  // through its key range; a bitmap of the target would cost a pass over
  // every record slot of the target for every source row.
  if (CanSeekKeys()) {
    if (hash_table_ != nullptr) return FindHashedMatches();
    testing_candidates_ = false;
    if (cursor.FilterRecordsByKey(*filter, sought_, &sought_images_)) {
      sought_view_ = cursor.ViewRefreshCount();
      // A bitmap built for an earlier source row no longer holds.
      if (filter->IsActive()) cursor.DeactivateFilter(filter);
      seeking_ = true;
      return;
    }
    // No index serves the equality: a bitmap per source row would make the
    // join cost source rows times target rows.
    if (!hash_tried_ && TryHashJoin()) return FindHashedMatches();
    // The seek left the filter's tree unplanned.
    cursor.PrepareFilterTree(filter);
  } else if (filter->IsActive()) {
    cursor.PrepareFilterTree(filter);
  }
  seeking_ = false;
  sought_.clear();
  sought_images_.clear();
  if (!filter->IsActive()) cursor.ActivateFilter(filter);
}

bool TJoin::TryHashJoin() {
  hash_tried_ = true;
  // The equalities of the filter terms' AND chains.
  std::vector<TExpToken*> equalities;
  std::vector<TExpToken*> pending(filter_terms.begin(), filter_terms.end());
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr || node->token_class != C::Binary) continue;
    if (node->code == Op::And) {
      pending.push_back(node->left);
      pending.push_back(node->right);
    } else if (node->code == Op::Equal) {
      equalities.push_back(node);
    }
  }
  for (TExpToken* equality : equalities) {
    for (const TFoldedValue& value : folded_) {
      TExpToken* column = nullptr;
      if (equality->left == value.expression) column = equality->right;
      if (equality->right == value.expression) column = equality->left;
      if (column == nullptr || column->token_class != C::Column || SourceOf(*column) != target ||
          column->field_number == 0 || TCursorFieldSet::IsSystemField(column->field_number))
        continue;
      const std::optional<TJoinHashTable::TKeyKind> kind = TJoinHashTable::KindOfColumn(column->data_type);
      if (!kind.has_value()) continue;
      hash_column_ = column;
      hash_value_ = value.constant;
      BuildHashTable(*kind);
      if (owner.GetWantPlan()) {
        owner.AddPlanLine("No index serves the join condition: the " + target->table_name + " table (" +
                          target->correlation_name + ") is joined by a HASH JOIN on " + column->column_name +
                          ", built for this statement over " + std::to_string(hash_table_->RecordCount()) + " rows");
        owner.AddPlanLine("");
      }
      return true;
    }
  }
  return false;
}

void TJoin::BuildHashTable(TJoinHashTable::TKeyKind kind) {
  TDataCursor& cursor = *target->cursor;
  if (filter->IsActive()) cursor.DeactivateFilter(filter);
  auto table = std::make_unique<TJoinHashTable>(kind, owner.locale_id);
  const TEvaluationContext context{
      .column_callback = &SourceColumnCallback, .locale_id = owner.locale_id, .sub_queries = &owner};
  const bool kept_numbers = target->KeepsRecordNumbers();
  target->KeepRecordNumbers(true);
  try {
    for (bool found = target->FirstRecord(); found; found = target->NextRecord()) {
      EvaluateExpression(*hash_column_, context);
      table->Add(*hash_column_, target->RecordNumber());
    }
  } catch (...) {
    target->KeepRecordNumbers(kept_numbers);
    throw;
  }
  target->KeepRecordNumbers(kept_numbers);
  table->Seal();
  hash_table_ = std::move(table);
  hash_view_ = cursor.ViewRefreshCount();
}

void TJoin::FindHashedMatches() {
  TDataCursor& cursor = *target->cursor;
  // An empty read bracket: the change check of any read, nothing read.
  cursor.RefreshView();
  cursor.EndRead();
  if (cursor.ViewRefreshCount() != hash_view_) BuildHashTable(hash_table_->Kind());
  if (filter->IsActive()) cursor.DeactivateFilter(filter);
  const std::span<const uint32_t> candidates = hash_table_->Find(*hash_value_);
  sought_.assign(candidates.begin(), candidates.end());
  sought_images_.clear();
  sought_view_ = hash_view_;
  seeking_ = true;
  testing_candidates_ = true;
}

bool TJoin::CandidateHolds() {
  for (TExpToken* term : filter_terms)
    if (!owner.EvaluateSourceCondition(*term)) return false;
  return true;
}

bool TJoin::SoughtStillHold() {
  if (!seeking_) return true;
  TDataCursor& cursor = *target->cursor;
  // An empty read bracket: the change check of any read, nothing read.
  cursor.RefreshView();
  cursor.EndRead();
  return cursor.ViewRefreshCount() == sought_view_;
}

bool TJoin::RowsComeFromImages() const {
  return seeking_ && !testing_candidates_ &&
         (sought_.empty() || sought_images_.size() == sought_.size() * target->record_buffer.size());
}

bool TJoin::FirstRow() {
  if (!seeking_) return target->FirstRecord();
  next_sought_ = 0;
  return NextRow();
}

bool TJoin::NextRow() {
  if (!seeking_) return target->NextRecord();
  TDataCursor& cursor = *target->cursor;
  target->null_row = false;
  const size_t record_size = target->record_buffer.size();
  const bool imaged = !sought_images_.empty() && sought_images_.size() == sought_.size() * record_size;
  while (next_sought_ < sought_.size()) {
    const size_t position = next_sought_++;
    const uint32_t n = sought_[position];
    uint8_t* buffer = target->record_buffer.data();
    if (imaged) {
      const uint8_t* image = sought_images_.data() + position * record_size;
      // A slot freed before the seek is passed over, as a read would.
      if (TDataCursor::GetRecordStatus(image) == kRecordStatusFree) continue;
      std::memcpy(buffer, image, record_size);
      if (testing_candidates_ && !CandidateHolds()) continue;
      return true;
    }
    // One read bracket per record while the view is the one the seek saw;
    // after another user's change the cursor positions and reads the record
    // as any walk does, which refreshes its view first.
    TReadStatus status = kReadOK;
    if (!cursor.ReadListedRecord(n, buffer, sought_view_, status)) {
      cursor.SetToPhysicalRecord(n);
      status = cursor.GetCurrentRecord(buffer, false);
    }
    if (status != kReadOK || TDataCursor::GetRecordStatus(buffer) == kRecordStatusFree) continue;
    if (testing_candidates_ && !CandidateHolds()) continue;
    return true;
  }
  return false;
}

TExpToken* TJoin::BuildTemplate(std::vector<TFoldedValue>& folded) const {
  TExpToken* result = nullptr;
  for (TExpToken* term : filter_terms) {
    TExpToken* copy = CopyExpression(term);
    // Walk the term and its copy side by side; every largest sub-tree that
    // reads other tables and not the target becomes a constant of the copy.
    std::vector<std::pair<TExpToken*, TExpToken*>> stack{{term, copy}};
    while (!stack.empty()) {
      TExpToken* original = stack.back().first;
      TExpToken* node = stack.back().second;
      stack.pop_back();
      auto visit_child = [&](TExpToken* original_child, TExpToken*& slot) {
        if (original_child == nullptr || slot == nullptr) return;
        if (ReadsTable(original_child, target) || !ReadsOtherTable(original_child, target, owner)) {
          stack.emplace_back(original_child, slot);
          return;
        }
        auto* constant = new TExpToken();
        constant->token_class = C::Constant;
        constant->parent = node;
        FreeExpression(slot);
        slot = constant;
        TFoldedValue value;
        value.constant = constant;
        value.expression = original_child;
        folded.push_back(std::move(value));
      };
      visit_child(original->left, node->left);
      visit_child(original->right, node->right);
      for (size_t i = 0; i < original->arguments.size() && i < node->arguments.size(); ++i)
        visit_child(original->arguments[i], node->arguments[i]);
    }
    AndConditions(result, copy);
  }
  // The target's column stands left of a comparison, and a folded value
  // takes the type of the column it is compared with where that keeps it.
  VisitTree(result, [&](TExpToken& node) {
    if (IsComparisonNode(node) && node.left != nullptr && node.right != nullptr &&
        node.left->token_class == C::Constant && node.right->token_class == C::Column)
      MirrorComparison(&node);
    return true;
  });
  for (TFoldedValue& value : folded) {
    TExpToken* parent = value.constant->parent;
    if (parent == nullptr) continue;
    if (IsComparisonNode(*parent)) {
      TExpToken* other = parent->left == value.constant ? parent->right : parent->left;
      if (other != nullptr && other->token_class == C::Column) value.type_target = other;
    } else if (parent->token_class == C::Predicate) {
      TExpToken* first = parent->GetChild(0);
      if (first != nullptr && first != value.constant && first->token_class == C::Column) value.type_target = first;
    }
  }
  return result;
}

bool TJoin::FoldValues(std::vector<TFoldedValue>& folded) const {
  const TEvaluationContext context{
      .column_callback = &SourceColumnCallback, .locale_id = owner.locale_id, .sub_queries = &owner};
  bool changed = false;
  for (TFoldedValue& value : folded) {
    if (value.slot_table != nullptr && CopySlotValue(value, changed)) continue;
    // The expression's own copy is evaluated again for each source row and
    // its value put into the constant: no copy, token or text per row.
    const bool first = !value.work;
    if (first) {
      value.work.reset(CopyExpression(value.expression));
      value.scratch.reset(new TExpToken());
    }
    const TExpToken& computed =
        RefoldConstantExpression(value.type_target != nullptr ? *value.type_target : *value.expression, *value.work,
                                 *value.scratch, context);
    const TExpToken& old = *value.constant;
    bool same = old.data_type != 0 && old.is_null == computed.is_null && old.data_type == computed.data_type &&
                old.subtype == computed.subtype && old.scale == computed.scale;
    if (same && !old.is_null) {
      const int32_t size = old.data_size;
      same = size == computed.data_size && size >= 0 && old.BufferCapacity() >= size &&
             computed.BufferCapacity() >= size &&
             (size == 0 || std::equal(old.Value(), old.Value() + size, computed.Value()));
    }
    if (!same) {
      value.constant->AssignValue(computed);
      changed = true;
    }
    if (first) PlanSlotCopy(value, computed);
  }
  return changed;
}

void TJoin::PlanSlotCopy(TFoldedValue& value, const TExpToken& computed) const {
  value.slot_table = nullptr;
  const TExpToken& column = *value.expression;
  if (column.token_class != C::Column || column.field_number == 0 ||
      TCursorFieldSet::IsSystemField(column.field_number))
    return;
  const auto* table = dynamic_cast<const TSourceTable*>(SourceOf(column));
  if (table == nullptr || table == target || table->owner != &owner || table->cursor == nullptr ||
      !table->cursor->IsOpen() || !table->cursor->Offers(TCursorCapability::StoredImages))
    return;
  const TFieldDesc& desc = table->cursor->GetTableFieldDesc(column.field_number);
  // A text's folded value need not be its slot's bytes (its length is the
  // value's), so only the fixed-size types are copied.
  if (!MovedAsStored(desc.type) || desc.type == kFieldTypeString) return;
  // The column is read into its node byte for byte, and folding leaves that
  // node's value as it is when the compared column has the same type; the
  // value this row gave shows both held.
  const TExpToken& type_target = value.type_target != nullptr ? *value.type_target : column;
  const uint32_t size = desc.physical_size;
  const uint32_t end = desc.offset + 1u + size;
  if (desc.computed || size == 0 || column.data_type != desc.type || type_target.data_type != desc.type ||
      &computed != value.work.get() || computed.is_null || computed.data_type != desc.type ||
      computed.data_size != static_cast<int32_t>(size) || computed.BufferCapacity() < static_cast<int32_t>(size) ||
      table->null_row || table->record_buffer.size() < end)
    return;
  const uint8_t* slot = table->record_buffer.data() + desc.offset;
  if (slot[0] == kFieldSlotNull || std::memcmp(slot + 1, computed.Value(), size) != 0) return;
  value.slot_table = table;
  value.slot_offset = desc.offset;
  value.slot_size = static_cast<uint16_t>(size);
}

bool TJoin::CopySlotValue(TFoldedValue& value, bool& changed) {
  const TSourceTable& table = *value.slot_table;
  const size_t size = value.slot_size;
  if (table.null_row || table.record_buffer.size() < value.slot_offset + 1u + size) return false;
  const uint8_t* slot = table.record_buffer.data() + value.slot_offset;
  TExpToken& constant = *value.constant;
  // A NULL, and a constant that holds one, go the folding way.
  if (slot[0] == kFieldSlotNull || constant.is_null || constant.data_size != static_cast<int32_t>(size) ||
      constant.BufferCapacity() < static_cast<int32_t>(size))
    return false;
  uint8_t* into = constant.Value();
  if (std::memcmp(into, slot + 1, size) != 0) {
    std::memcpy(into, slot + 1, size);
    changed = true;
  }
  return true;
}

void TJoin::SplitConditions() {
  filter_terms.clear();
  row_terms.clear();
  TDataCursor& cursor = *target->cursor;
  const bool usable = cursor.Offers(TCursorCapability::LocalFilters) && cursor.CollationLocale() == owner.locale_id &&
                      cursor.FilterCount() < kMaxCursorFilters;
  std::vector<TExpToken*> handed_terms;
  for (TExpToken* condition : conditions) {
    bool handed = false;
    if (usable && ReadsTable(condition, target)) {
      // The template is built from filter_terms: this condition alone.
      filter_terms = {condition};
      std::vector<TFoldedValue> folded;
      TExpToken* tree = BuildTemplate(folded);
      handed = FilterCanTest(tree) && BindToCursor(tree, cursor);
      FreeExpression(tree);
    }
    (handed ? handed_terms : row_terms).push_back(condition);
  }
  filter_terms = std::move(handed_terms);
  // Handed-over terms are tested by the filter, so the filter's terms must
  // all be handed over together (one term was bound alone just now).
  std::vector<TFoldedValue> folded;
  if (filter_terms.size() > 1) {
    TExpToken* tree = BuildTemplate(folded);
    const bool bound = BindToCursor(tree, cursor);
    FreeExpression(tree);
    if (!bound) {
      row_terms.insert(row_terms.end(), filter_terms.begin(), filter_terms.end());
      filter_terms.clear();
    }
  }
}

TExpToken* TJoin::BuildFilterCondition() {
  if (filter_terms.empty()) return nullptr;
  std::vector<TFoldedValue> folded;
  TExpToken* tree = BuildTemplate(folded);
  BindToCursor(tree, *target->cursor);
  try {
    FoldValues(folded);
  } catch (...) {
    FreeExpression(tree);
    throw;
  }
  return tree;
}

uint8_t TJoin::RateFilterCondition() {
  if (filter_terms.empty()) return conditions.empty() ? kOptimizerLevelFull : kOptimizerLevelNone;
  TDataCursor& cursor = *target->cursor;
  TExpToken* tree = BuildFilterCondition();
  TExpToken* prepared = nullptr;
  try {
    prepared = cursor.PrepareFilterCondition(*tree, false, true);
  } catch (...) {
    FreeExpression(tree);
    throw;
  }
  FreeExpression(tree);
  uint8_t level = kOptimizerLevelNone;
  try {
    level = cursor.OptimizeFilterExpression(*prepared, false);
  } catch (...) {
    FreeExpression(prepared);
    throw;
  }
  FreeExpression(prepared);
  // Terms left row by row make the join no better than partly optimised.
  if (!row_terms.empty()) level = TDataCursor::CombineOptimizeLevels(level, kOptimizerLevelNone);
  optimize_level = level;
  return level;
}

void TJoin::Step() {
  TDataCursor& cursor = *target->cursor;
  if (filter != nullptr) {
    // Source rows often repeat their join values (many rows of one key):
    // the filter of the last row still holds then, and so do the records it
    // found, unless the table changed since; the view's refresh tells.
    if (FoldValues(folded_) || !SoughtStillHold()) FindMatches();
  } else if (!filter_terms.empty()) {
    std::vector<TFoldedValue> folded;
    TExpToken* tree = BuildTemplate(folded);
    BindToCursor(tree, cursor);
    TExpToken* prepared = nullptr;
    try {
      FoldValues(folded);
      prepared = cursor.PrepareFilterCondition(*tree, false, true);
    } catch (...) {
      FreeExpression(tree);
      throw;
    }
    TDataCursor::TFilterSource source;
    source.tree = prepared;
    source.owns_tree = true;
    source.compute_cost = owner.join_optimize_costs != 0;
    source.no_partial_compare = true;
    try {
      filter = cursor.AddFilter(source);
    } catch (...) {
      FreeExpression(tree);
      throw;
    }
    // The filter keeps the copy with its constants; each new source row
    // folds its values into them and the cursor prepares the filter again.
    filter->KeepSource(tree, false, true, source.compute_cost);
    folded_ = std::move(folded);
    optimize_level = filter->OptimizeLevel();
    if (owner.GetWantPlan()) {
      if (std::any_of(filter_terms.begin(), filter_terms.end(),
                      [](const TExpToken* term) { return ExpressionHasTextSearch(term); })) {
        owner.AddPlanLine(
            "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O costs");
        owner.AddPlanLine("");
      }
      bool has_not = false;
      for (TExpToken* term : filter_terms)
        VisitTree(term, [&](TExpToken& node) {
          if (node.token_class == C::Unary && node.code == Op::Not) has_not = true;
          return true;
        });
      if (has_not) {
        owner.AddPlanLine(
            "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the need "
            "for an additional record scan to remove deleted records");
        owner.AddPlanLine("");
      }
      owner.AddPlanLine("The expression:");
      owner.AddPlanLine("");
      owner.AddPlanLine(ConditionsText(filter_terms));
      owner.AddPlanLine("");
      std::string verdict = std::string(filter->Reordered() ? "has been rewritten and is " : "is ") +
                            OptimizationLevelText(optimize_level);
      if (owner.join_optimize_costs != 0)
        verdict += " and is estimated to cost " + std::to_string(filter->Expression()->optimizer_cost) +
                   " bytes per candidate row";
      owner.AddPlanLine(verdict);
      owner.AddPlanLine("");
    }
    FindMatches();
  }
  if (!plan_noted && !row_terms.empty()) {
    plan_noted = true;
    if (owner.GetWantPlan()) {
      owner.AddPlanLine("The expression:");
      owner.AddPlanLine("");
      owner.AddPlanLine(ConditionsText(row_terms));
      owner.AddPlanLine("");
      owner.AddPlanLine("is UN-OPTIMIZED");
      owner.AddPlanLine("");
    }
  }
}

TJoinWalkScope::~TJoinWalkScope() {
  query_.DropJoinFilters();
  query_.joins.clear();
  query_.DropTableConditions();
  for (auto& [table, index] : indexes_) {
    try {
      if (table->cursor != nullptr && table->cursor->IsOpen()) table->cursor->SetIndexNumber(index);
    } catch (...) {
      // The cursor is closing with the statement.
    }
  }
}

void TJoinWalkScope::ReadJoinedTablesInPhysicalOrder() {
  for (size_t level = 1; level < query_.walk_order.size(); ++level) {
    TDataCursor& cursor = *query_.walk_order[level]->cursor;
    const uint8_t index = cursor.CurrentIndexNumber();
    if (index == kNaturalOrder || index == kNoIndexSelected) continue;
    indexes_.emplace_back(query_.walk_order[level], index);
    cursor.SetIndexNumber(kNaturalOrder);
  }
}

}  // namespace vorlek
