#pragma once
// The editing of a remote cursor (TCursorEditing, cursor_editing.h): each
// write is a request to the server's twin, which runs it whole (its
// triggers, checks and undo included) and sends the cursor's new state
// back. A record's open BLOBs go with it as the server knows them. Under
// the pessimistic protocol a modify, delete or cancel gives back the
// client's copy of the record lock of the read for editing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/cursor/cursor_editing.h"

namespace vorlek {

class TCursorRemote;

class TCursorRemoteEditing final : public TCursorEditing {
 public:
  // remote: the channel the requests go through.
  TCursorRemoteEditing(const TCursorEditParts& parts, TCursorRemote& remote)
      : TCursorEditing(parts), remote_(remote) {}

  void AppendRecord(uint8_t* record, const TCursorAppendFlags& flags) override;
  // One request per record: the server sees each append on its own.
  void AppendRecords(uint8_t* images, size_t count, bool to_begin,
                     const std::function<uint8_t*(size_t)>& primary_keys) override;
  // The client holds no slot to write over.
  bool RewriteSoleRecord(uint8_t* image) override;
  void ModifyRecord(uint8_t* record, const TCursorModifyFlags& flags) override;
  // Empty: a remote write sends no such list (the server compares every
  // key itself).
  std::vector<bool> KeysFieldsMayChange(std::span<const uint16_t>) override { return {}; }
  void CancelRecord() override;
  void DeleteRecord(const uint8_t* record, bool update_filters) override;

 private:
  TCursorRemote& remote_;
};

}  // namespace vorlek
