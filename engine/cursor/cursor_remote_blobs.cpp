// The BLOBs of a remote cursor: opened, freed and posted through the
// remote channel.
#include "engine/cursor/cursor_remote_blobs.h"

#include <memory>
#include <utility>
#include <vector>

#include "engine/cursor/cursor_remote.h"
#include "engine/cursor/data_cursor.h"

namespace vorlek {

// A negative first block means the slot names a value by handle (ReleaseValue and PutReference
// write the handle negated). If this cursor already has that value open, it is reopened and its
// size returned without asking the server.
uint32_t TCursorRemoteBlobs::OpenValue(const TFieldDesc& desc, uint8_t* record, uint8_t mode, bool table_desc,
                                       bool auto_free, bool no_server) {
  const int32_t first_block = SlotFirstBlock(record, desc);
  if (first_block < 0) {
    if (TOpenBlob* open = FindOpenBlob(desc, record)) {
      Reopen(*open, mode, auto_free, desc);
      return static_cast<uint32_t>(open->Size());
    }
    // A handle the cursor does not know is an error when the server is to open the value. Under
    // no_server the code goes on and builds a new open BLOB.
    if (!no_server) parts_.errors.RaiseCursorError(VORLEK_INVALIDBLOBOFFSET, {.field = desc.name});
  }
  // The open-BLOB limit is checked before the new entry is built, so the limit holds.
  if (open_blobs_.size() >= kMaxOpenBlobs) parts_.errors.RaiseCursorError(VORLEK_OPENBLOBLIMIT, {.field = desc.name});

  auto blob = std::make_unique<TOpenBlob>(parts_.services, parts_.open_state.Table(), NewBlobHandle());
  blob->SetFieldDesc(desc);
  blob->SetOpenMode(mode);
  blob->SetAutoFree(auto_free);
  blob->SetBlobStamp(SlotStamp(record, desc));
  blob->stored_stamp = blob->BlobStamp();
  blob->owner_record = GetRecordLink(record);
  // Only a non-negative slot is a block number. A handle reference leaves the first block unset.
  if (first_block >= 0) blob->SetFirstBlock(first_block);

  if (!no_server) {
    // The server's reply becomes the BLOB's bytes. The request also rewrites the record's slot,
    // which is why the slot is read again below.
    blob->AssignData(remote_.OpenBlob(desc, record, mode, table_desc, auto_free));
  }
  // The slot now holds the server's name for the value.
  const int32_t server_handle = HandleOfSlot(SlotFirstBlock(record, desc));
  // A zero handle after a server open means the server named no value. Under no_server the handle
  // comes from the slot as it stood.
  if (!no_server && server_handle == 0) parts_.errors.RaiseCursorError(VORLEK_INVALIDBLOBHANDLE, {.field = desc.name});
  blob->SetRemoteHandle(static_cast<uint32_t>(server_handle));
  // The bytes are the server's own copy, so there is nothing to post until the value is written.
  blob->SetModified(false);
  blob->AddRef();

  return AddOpenBlob(std::move(blob), desc, record);
}

// A value the server never opened (handle 0) needs no request. Otherwise the slot gets the negated
// handle first, so the free request names it. For example, handle 7 becomes slot -7, and a size
// above 0 marks it as holding data.
void TCursorRemoteBlobs::ReleaseValue(const TOpenBlob& blob, const TFieldDesc& desc, uint8_t* record, bool table_desc,
                                      uint8_t server_flag) {
  if (blob.RemoteHandle() == 0) return;
  WriteSlotReference(record, desc, -static_cast<int32_t>(blob.RemoteHandle()), blob.Size() > 0);
  remote_.FreeBlob(desc, record, table_desc, server_flag);
}

void TCursorRemoteBlobs::ReleaseAllValues(bool all) {
  // A closed table has no server-side values to free.
  if (parts_.open_state.IsOpen()) remote_.FreeAllBlobs(all);
}

void TCursorRemoteBlobs::SaveValues(const std::vector<TOpenBlob*>& modified) {
  // The pointers are copied into the container the remote call takes.
  remote_.PutBlobValues({modified.begin(), modified.end()});
}

void TCursorRemoteBlobs::PutReference(uint8_t* record, const TFieldDesc& desc, const TOpenBlob& blob) {
  // A value the server does not know keeps the stored reference form.
  if (blob.RemoteHandle() == 0) return PutStoredReference(record, desc, blob);
  WriteSlotReference(record, desc, -static_cast<int32_t>(blob.RemoteHandle()), blob.Size() > 0);
}

// The client has no BLOB file, so loading or saving a chain is an error.
void TCursorRemoteBlobs::LoadBlobChain(TBlobBuffer&) { parts_.errors.RaiseCursorError(VORLEK_OSEBADF); }

void TCursorRemoteBlobs::SaveBlobChain(TBlobBuffer&, int32_t) { parts_.errors.RaiseCursorError(VORLEK_OSEBADF); }

}  // namespace vorlek
