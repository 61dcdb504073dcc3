#pragma once
// The filters of a remote cursor (TCursorFilters, cursor_filters.h): the
// server's twin holds each filter's condition and bitmap and applies them to
// the view it walks, so the client keeps only the list of its filters, with
// their server handles and active flags. Adding, dropping, activating and
// deactivating are requests through the remote channel; there is no bitmap
// to build, combine or keep current here, and no record of the view to judge
// again, so those steps do nothing (and the records of a filter are never
// found by keys on the client).
#include <cstdint>
#include <vector>

#include "engine/cursor/cursor_filters.h"

namespace vorlek {

class TCursorRemote;

class TCursorRemoteFilters final : public TCursorFilters {
 public:
  // remote: the channel the requests go through.
  TCursorRemoteFilters(const TCursorFilterParts& parts, TFilterSet& set, TCursorRemote& remote)
      : TCursorFilters(parts, set), remote_(remote) {}

  void DropFilter(TFilter* filter, bool local_only) override;
  void ActivateFilter(TFilter* filter) override;
  void DeactivateFilter(TFilter* filter) override;
  void RefreshFilters() override {}
  void PlanFilter(TFilter&, bool) override {}
  void PrepareFilterTree(TFilter* filter) override;
  void CombineFilterBitmaps() override {}
  void FilterChangedRecord(uint32_t, const uint8_t*) override {}
  void FilterDeletedRecord(uint32_t) override {}
  bool ViewAccepts(uint32_t, const uint8_t*) override { return true; }
  bool FilterRecordsByKey(TFilter& filter, std::vector<uint32_t>& records, std::vector<uint8_t>* images) override;
  bool ListFilterRecords(TFilter& filter, uint32_t max_records, std::vector<uint32_t>& records) override;

 private:
  // The server builds and keeps the bitmap; the client keeps the handle.
  void TakeUpFilter(TFilter& filter, bool owns_tree, bool compute_cost) override;

  TCursorRemote& remote_;
};

}  // namespace vorlek
