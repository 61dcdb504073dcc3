#pragma once
// The navigator of a remote cursor (TCursorNavigator, cursor_navigator.h):
// each positioning operation is a request to the server's twin, whose reply
// sets the position, BOF and EOF the navigator keeps (the remote channel
// writes them there). The client walks no index of its own: the view's
// record number and count are the ones the server last reported, a refresh
// repositions on the server, and bookmarks hold the server's key.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_navigator.h"

namespace vorlek {

class TCursorRemote;

class TCursorRemoteNavigator final : public TCursorNavigator {
 public:
  // remote: the channel the requests go through.
  TCursorRemoteNavigator(const TParts& parts, TCursorRemote& remote) : TCursorNavigator(parts), remote_(remote) {}

  void SetToBegin() override;
  void SetToEnd() override;
  // The server moves one record per request; the read-ahead cache serves
  // most of them.
  void MoveBy(int32_t n) override;
  bool SetToRecordNumber(uint32_t n) override;
  bool SetToBookmark(const uint8_t* bookmark, bool nearest, bool no_refresh) override;
  void Reposition(const TIndexPosition*) override {}
  uint32_t GetRecordNumber() override;
  uint32_t GetRecordCount() override;
  uint32_t CursorReadAhead(uint8_t) override { return 1; }
  const std::vector<uint8_t>& BookmarkKey() const override;
  void SwitchToIndex(uint8_t index_number) override;
  void SetIndexName(std::string_view name) override;
  void RefreshRangeBounds(TCursorKeyRange&) const override {}
  uint32_t TableRecordCount() const override { return 0; }
  void RebuildFilteredKeys() override { DropFilteredKeys(); }

 private:
  uint32_t CountFollowingKeys(uint32_t, uint8_t) override { return 0; }

  TCursorRemote& remote_;
};

}  // namespace vorlek
