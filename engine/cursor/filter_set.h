#pragma once
// The filter set a cursor holds: its filters in list order (unchained ones
// before the chained ones, which each see only what the filters before them
// accept) and the column source the cursor's filter trees are bound to.
//
// The set knows its filters only through TCursorFilter, so the parts of the
// cursor that merely drop, rebind or rebuild filters need nothing else of the
// filter concern.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/expression_sources.h"

namespace vorlek {

class TDataCursor;

// At most this many filters on one cursor; the next is refused with
// VORLEK_INTERNALLIMIT.
inline constexpr size_t kMaxCursorFilters = 64;

// What the cursor needs of one of its filters. TFilter (filter.h) implements
// it.
class TCursorFilter {
 public:
  virtual ~TCursorFilter() = default;
  virtual bool IsCallbackFilter() const = 0;
  virtual bool IsActive() const = 0;
  // A chained filter is evaluated only on the records the filters before it
  // accept.
  virtual bool IsChained() const { return false; }
  // Replaces the data half of the callback (callback filters).
  virtual void SetCallbackData(void* data) = 0;
  // Builds the filter's bitmap again after the table changed (an active
  // callback filter's answers may change without any change to the table).
  virtual void RebuildBitmap() = 0;
  // The callback's answer for a record image (callback filters): non-zero
  // keeps the record.
  virtual uint8_t CallCallback(const uint8_t* record, uint32_t record_size, uint32_t value) = 0;
};

// The object a filter tree's column references and TEXTSEARCH calls are bound
// to: the cursor, seen through the expression language's interfaces.
class TCursorExpressionSource final : public TExpressionSource, public TExpressionCursor {
 public:
  explicit TCursorExpressionSource(TDataCursor& cursor) : cursor_(cursor) {}
  TExpressionCursor* SourceCursor() override { return this; }
  std::string SourceName() const override;
  bool IsSourceTable() const override { return false; }
  bool EvaluateTextSearch(uint16_t field_number, std::string_view column_name, std::string_view text,
                          std::string_view words) override;
  int32_t EvaluateTextOccurs(uint16_t field_number, std::string_view column_name, std::string_view text,
                             std::string_view words) override;
  int32_t GetLastAutoInc() override;

 private:
  TDataCursor& cursor_;
};

class TFilterSet {
 public:
  using TList = std::vector<std::unique_ptr<TCursorFilter>>;

  explicit TFilterSet(TDataCursor& cursor) : source_(cursor) {}

  TList::iterator begin() { return list_.begin(); }
  TList::iterator end() { return list_.end(); }
  TList::const_iterator begin() const { return list_.begin(); }
  TList::const_iterator end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  void clear() { list_.clear(); }
  // Appends as given (the cursor's own seam for ready-made filters).
  void push_back(std::unique_ptr<TCursorFilter> filter) { list_.push_back(std::move(filter)); }

  // An unchained filter goes before the first chained one, a chained filter
  // to the end.
  void Insert(std::unique_ptr<TCursorFilter> filter);
  // The position of a filter, -1 when it is not in the set.
  int IndexOf(const TCursorFilter* filter) const;
  TCursorFilter* At(size_t i) const { return list_[i].get(); }
  // Removes and frees one filter.
  void Remove(size_t i);
  bool AnyActive() const;
  bool AnyActiveCallback() const;

  TCursorExpressionSource& Source() { return source_; }

 private:
  TList list_;
  TCursorExpressionSource source_;
};

}  // namespace vorlek
