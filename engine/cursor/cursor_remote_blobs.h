#pragma once
// The BLOBs of a remote cursor (TCursorBlobs, cursor_blobs.h): a value is
// opened on the server, which sends its bytes and names it in the record's
// slot by its own handle; reads, writes, truncation and sizes then work on
// the copy in the open BLOB. The changed values go to the server with the
// record post, the last close of a value and FreeAllBlobs tell the server,
// and the server stamps and frees the chains: the client has no BLOB file.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cursor/cursor_blobs.h"

namespace vorlek {

class TCursorRemote;

class TCursorRemoteBlobs final : public TCursorBlobs {
 public:
  // remote: the channel the requests go through.
  TCursorRemoteBlobs(const TParts& parts, TCursorRemote& remote) : TCursorBlobs(parts), remote_(remote) {}

  // The client reads no BLOB file.
  uint32_t ReadAhead(uint32_t, uint8_t) const override { return 1; }
  void StampModifiedBlobs(uint8_t*, bool) override {}
  void FreeRecordBlobChains(const uint8_t*, bool) override {}
  void LoadBlobChain(TBlobBuffer& blob) override;
  void SaveBlobChain(TBlobBuffer& blob, int32_t stored_stamp) override;

 private:
  // A slot naming an open BLOB of the cursor re-opens it; any other is
  // opened on the server (unless no_server: the slot holds the server's
  // handle already).
  uint32_t OpenValue(const TFieldDesc& desc, uint8_t* record, uint8_t mode, bool table_desc, bool auto_free,
                     bool no_server) override;
  const std::vector<uint8_t>& ReadStoredValue(uint16_t field_number, const TFieldDesc& desc,
                                              uint8_t* record) override {
    return ReadThroughOpenBlob(field_number, desc, record);
  }
  // A remote table keeps no descriptors of its own: the cursor's are the
  // table's.
  bool TableKeepsFields() const override { return false; }
  void ReleaseValue(const TOpenBlob& blob, const TFieldDesc& desc, uint8_t* record, bool table_desc,
                    uint8_t server_flag) override;
  void ReleaseAllValues(bool all) override;
  // The values go into the request being built.
  void SaveValues(const std::vector<TOpenBlob*>& modified) override;
  // A value the server knows goes by the server's handle.
  void PutReference(uint8_t* record, const TFieldDesc& desc, const TOpenBlob& blob) override;

  TCursorRemote& remote_;
};

}  // namespace vorlek
