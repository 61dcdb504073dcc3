/*
 * Forwards the cursor expression source's calls to the cursor it wraps, and manages the filter
 * set's list. Insert puts every unchained filter ahead of the chained ones. IndexOf, Remove and
 * the two Any queries scan the list in its order.
 */
#include "engine/cursor/filter_set.h"

#include <algorithm>

#include "engine/cursor/data_cursor.h"

namespace vorlek {

std::string TCursorExpressionSource::SourceName() const { return cursor_.GetTableName(); }

bool TCursorExpressionSource::EvaluateTextSearch(uint16_t field_number, std::string_view column_name,
                                                 std::string_view text, std::string_view words) {
  return cursor_.EvaluateTextSearch(field_number, column_name, text, words);
}

int32_t TCursorExpressionSource::EvaluateTextOccurs(uint16_t field_number, std::string_view column_name,
                                                    std::string_view text, std::string_view words) {
  return cursor_.EvaluateTextOccurs(field_number, column_name, text, words);
}

int32_t TCursorExpressionSource::GetLastAutoInc() { return cursor_.GetLastAutoInc(); }

void TFilterSet::Insert(std::unique_ptr<TCursorFilter> filter) {
  if (filter->IsChained()) {
    list_.push_back(std::move(filter));
    return;
  }
  // When no filter is chained, find_if gives end() and the filter is appended. For example,
  // inserting D into [A, B, C*] gives [A, B, D, C*].
  auto first_chained =
      std::find_if(list_.begin(), list_.end(), [](const auto& listed) { return listed->IsChained(); });
  list_.insert(first_chained, std::move(filter));
}

int TFilterSet::IndexOf(const TCursorFilter* filter) const {
  // Matches by pointer identity, so the first slot holding that very object wins.
  for (size_t i = 0; i < list_.size(); ++i)
    if (list_[i].get() == filter) return static_cast<int>(i);
  return -1;
}

// The index must be below size(). Pointers taken earlier through At(i) no longer point to a live
// filter.
void TFilterSet::Remove(size_t i) { list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i)); }

bool TFilterSet::AnyActive() const {
  return std::any_of(list_.begin(), list_.end(), [](const auto& filter) { return filter->IsActive(); });
}

bool TFilterSet::AnyActiveCallback() const {
  // One filter must be both active and a callback filter. An active plain filter alongside an
  // inactive callback one gives false.
  return std::any_of(list_.begin(), list_.end(),
                     [](const auto& filter) { return filter->IsActive() && filter->IsCallbackFilter(); });
}

}  // namespace vorlek
