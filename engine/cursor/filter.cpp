/*
 * Implements the members of a cursor filter: construction as either an expression or a callback
 * filter, ownership of its trees, answering whether a record passes, and keeping the records
 * bitmap current after an edit. The prepared tree (expression_) and the kept unprepared tree
 * (source_) are separate; RefreshConstants re-prepares the latter into the former, taking
 * ownership of the result.
 */
#include "engine/cursor/filter.h"

#include <utility>
#include <vector>

#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_table_slots.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/exp_tree.h"

namespace vorlek {

bool ConditionWithinDepth(const TExpToken* tree, size_t max_depth) {
  if (tree == nullptr) return true;
  // Depth counts nodes, the root being 1: a root with one child gives depth 2, so max_depth 1
  // refuses it. The explicit stack keeps a deep chain from exhausting the thread's stack.
  std::vector<std::pair<const TExpToken*, size_t>> pending = {{tree, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > max_depth) return false;
    for (const TExpToken* child : {node->left, node->right})
      if (child != nullptr) pending.emplace_back(child, depth + 1);
    for (const TExpToken* child : node->arguments)
      if (child != nullptr) pending.emplace_back(child, depth + 1);
  }
  return true;
}

// With a callback the expression is neither kept nor owned, so the destructor never frees it.
TFilter::TFilter(const TParts& parts, TExpToken* expression, bool owns_expression, TFilterCallback callback,
                 void* callback_data, bool chained)
    : filters_(parts.filters),
      field_set_(parts.field_set),
      table_slots_(parts.table_slots),
      owns_expression_(callback == nullptr && owns_expression),
      expression_(callback == nullptr ? expression : nullptr),
      callback_(callback),
      callback_data_(callback_data),
      chained_(chained) {}

TFilter::~TFilter() {
  if (owns_expression_) FreeExpression(expression_);
  FreeExpression(source_);
}

void TFilter::KeepSource(TExpToken* source, bool case_insensitive, bool no_partial_compare, bool compute_cost) {
  FreeExpression(source_);
  source_ = source;
  case_insensitive_ = case_insensitive;
  no_partial_compare_ = no_partial_compare;
  compute_cost_ = compute_cost;
}

void TFilter::RebuildBitmap() {
  if (active_) filters_.BuildFilterBitmap(*this);
}

uint8_t TFilter::CallCallback(const uint8_t* record, uint32_t record_size, uint32_t value) {
  if (callback_ == nullptr) return 1;
  // The record size is narrowed to 16 bits for the callback's signature; true becomes 1.
  return callback_(callback_data_, static_cast<uint16_t>(record_size), record, value) ? 1 : 0;
}

bool TFilter::Accepts(const uint8_t* record, uint32_t record_number) {
  if (callback_ != nullptr)
    return callback_(callback_data_, field_set_.GetRecordSize(), record, record_number);
  if (expression_ == nullptr) return true;
  return filters_.EvaluateCondition(*expression_, record);
}

void TFilter::RecordModified(uint32_t record_number, const uint8_t* record) {
  const uint32_t size = table_slots_.GetPhysicalRecordCount();
  // The bitmap is resized first so that a record appended past its old size has a bit to set.
  if (bitmap_.Size() != size) bitmap_.SetSize(size);
  bitmap_.SetBit(record_number);
  if (!Accepts(record, record_number)) bitmap_.ClearBit(record_number);
}

void TFilter::RefreshConstants(bool plan) {
  if (source_ == nullptr || callback_ != nullptr) return;
  TExpToken* prepared = filters_.PrepareFilterCondition(*source_, case_insensitive_, no_partial_compare_);
  // The previous tree is freed only when owned; the newly prepared one is always owned.
  if (owns_expression_) FreeExpression(expression_);
  expression_ = prepared;
  owns_expression_ = true;
  if (plan) filters_.PlanFilter(*this, compute_cost_);
}

}  // namespace vorlek
