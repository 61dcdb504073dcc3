// The filters of a remote cursor: requests to the server's twin, and the
// client's list of its filters.
#include "engine/cursor/cursor_remote_filters.h"

#include "engine/cursor/cursor_remote.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"

namespace vorlek {

namespace {

// The server's handle of filter; 0 stands for every filter of the cursor.
uint32_t ServerHandle(const TFilter* filter) { return filter != nullptr ? filter->RemoteHandle() : 0; }

}  // namespace

void TCursorRemoteFilters::TakeUpFilter(TFilter& filter, bool owns_tree, bool compute_cost) {
  remote_.AddFilter(filter, owns_tree, compute_cost);
}

void TCursorRemoteFilters::DropFilter(TFilter* filter, bool local_only) {
  CheckOpenCursor();
  if (filter != nullptr && set_.IndexOf(filter) < 0) errors_.RaiseCursorError(VORLEK_NOSUCHFILTER);
  if (!local_only) remote_.DropFilter(ServerHandle(filter));
  RemoveFromSet(filter);
}

void TCursorRemoteFilters::ActivateFilter(TFilter* filter) {
  CheckOpenCursor();
  const std::vector<TFilter*> targets = TargetsOf(filter);
  remote_.ActivateFilter(ServerHandle(filter), build_time_);
  for (TFilter* target : targets) target->SetActive(true);
}

void TCursorRemoteFilters::DeactivateFilter(TFilter* filter) {
  CheckOpenCursor();
  const std::vector<TFilter*> targets = TargetsOf(filter);
  remote_.DeactivateFilter(ServerHandle(filter));
  for (TFilter* target : targets) target->SetActive(false);
}

void TCursorRemoteFilters::PrepareFilterTree(TFilter* filter) {
  CheckOpenCursor();
  // Nothing is kept here to prepare again: the condition is the server's.
  if (filter == nullptr || set_.IndexOf(filter) < 0) errors_.RaiseCursorError(VORLEK_NOSUCHFILTER);
}

bool TCursorRemoteFilters::FilterRecordsByKey(TFilter&, std::vector<uint32_t>& records, std::vector<uint8_t>*) {
  CheckOpenCursor();
  records.clear();
  return false;
}

bool TCursorRemoteFilters::ListFilterRecords(TFilter&, uint32_t, std::vector<uint32_t>& records) {
  CheckOpenCursor();
  records.clear();
  return false;
}

}  // namespace vorlek
