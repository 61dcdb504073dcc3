#pragma once
// The open BLOBs of a cursor and the moves of their values between the BLOB
// file, the open BLOBs and the record buffers.
//
// A BLOB, memo or graphic value is read and changed through an open BLOB:
// the whole value in memory, named in the record buffer's slot by the
// negated number of its open BLOB (always negative; the number is the
// cursor's own, 1..2^31-1, and is not given out again while the cursor could
// still meet it in a stale buffer). Every operation names the value by field
// number and record buffer; table_desc selects the table's field descriptors
// instead of the cursor's (for table records). A field that is not a BLOB is
// 10753; a slot that names no open BLOB of this cursor is 10030. On a client
// cursor reads, writes, truncation and sizes work on the local copy; the data
// goes to the server with the record post, and the requests that open and
// free a value go through the remote channel.
//
// The record write path, in this order: StampModifiedBlobs and
// SaveModifiedBlobs before the record image is stored, PutOpenBlobs on the
// image written, then ReleaseRecordBlobs (or FreeAllBlobs). Local saves run inside
// the caller's write bracket. A stored chain is rewritten only while its first
// block still carries the stamp the value was loaded with (8963 otherwise):
// the chain may have been freed or taken by another value since.
//
// The slot layout is in cursor_blobs.cpp. The cursor holds one
// (TDataCursor::blobs_), chosen when it is made (local_or_remote.h), and
// forwards its public BLOB operations to it: TCursorLocalBlobs below, whose
// values live in the table's BLOB file, or TCursorRemoteBlobs
// (cursor_remote_blobs.h), whose values live on the server. The open BLOBs
// and their slots, which both keep alike, are this base's; where a value
// comes from and where it goes is the implementation's.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "engine/core/blob_buffer.h"

namespace vorlek {

class TCursorErrors;
class TCursorFieldSet;
class TCursorLocks;
class TCursorOpenState;
class TCursorRemote;
class TCursorServices;
class TCursorTableSlots;
class TDataTable;
class TTableServices;
struct TFieldDesc;

class TCursorBlobs {
 public:
  // fields: the cursor's field descriptors, whose BLOB fields a record of
  // the cursor's own layout has.
  // The parts of the cursor the BLOBs work on, handed over once at
  // construction; all of them outlive the BLOBs.
  struct TParts {
    // Raises with the cursor's names.
    const TCursorErrors& errors;
    // The cursor as the BLOB file asks it for read-ahead while it reads.
    TCursorServices& services;
    // Whether the cursor is open, and the table it holds.
    const TCursorOpenState& open_state;
    // The cursor's field descriptors, record size and computed fields.
    TCursorFieldSet& fields;
    // The table's record slots and BLOB blocks, and its BLOB stamps.
    TCursorTableSlots& table_slots;
    // The read bracket a local load runs in.
    TCursorLocks& locks;
  };
  explicit TCursorBlobs(const TParts& parts);
  virtual ~TCursorBlobs();
  TCursorBlobs(const TCursorBlobs&) = delete;
  TCursorBlobs& operator=(const TCursorBlobs&) = delete;

  // Opens the field's BLOB in mode kBlobOpenRead, kBlobOpenReadWrite or
  // kBlobOpenInternalRead, writes its handle into the slot (NULL when the
  // value is empty) and returns the size. A slot that already names an open
  // BLOB re-opens it: one more open, or an auto-free BLOB opened for writing
  // by a request that is not auto-free just stops being auto-free; a re-open
  // for writing makes a read-only BLOB writable. A negative slot naming no
  // open BLOB is 9998 (a client with no_server takes it as the server's
  // handle); the 129th open BLOB is 9494. A chain that no longer belongs to
  // the record sends the cursor back to the file for the record: deleted
  // 8708; otherwise the fresh record replaces the buffer (the slots of other
  // open BLOBs kept) and the load is tried once more, 8963 the second time.
  uint32_t OpenBlob(uint16_t field_number, uint8_t* record, uint8_t mode, bool table_desc, bool auto_free,
                    bool no_server);
  // One close; the last frees the BLOB and puts its first block back into
  // the slot (NULL exactly when there is none). server_flag goes to the
  // server with a client's last close.
  void FreeBlob(uint16_t field_number, uint8_t* record, bool table_desc, uint8_t server_flag);
  // Copies up to length bytes from offset: all when the value reaches
  // offset + length, the rest when it reaches past offset, else none (not an
  // error). -> the bytes copied.
  uint32_t GetBlob(uint16_t field_number, const uint8_t* record, bool table_desc, uint32_t offset, uint32_t length,
                   void* destination);
  // Writes length bytes at offset, growing the value (new bytes zero); the
  // slot is rewritten. Nothing happens unless the BLOB is open for writing.
  void PutBlob(uint16_t field_number, uint8_t* record, bool table_desc, uint32_t offset, uint32_t length,
               const void* source);
  // Sets the size (cuts or grows with zeros), as PutBlob; 0 makes the slot NULL.
  void TruncateBlob(uint16_t field_number, uint8_t* record, bool table_desc, uint32_t size);
  uint32_t GetBlobSize(uint16_t field_number, const uint8_t* record, bool table_desc);
  // The open BLOB the slot names (10030 when none), for callers that need
  // more than its bytes (the full-text index reads the copy kept as loaded).
  TBlobBuffer& GetOpenBlob(uint16_t field_number, const uint8_t* record, bool table_desc);
  // Frees every open BLOB (all) or only the auto-free ones, newest first;
  // slots are not touched. A client tells the server unless no_server.
  void FreeAllBlobs(bool all, bool no_server);
  size_t OpenBlobCount() const { return open_blobs_.size(); }
  // Drops every open BLOB without a word to anyone (the cursor closes).
  virtual void Clear();
  // The value of the field of a table record (table descriptors) for the
  // engine's own use: the bytes OpenBlob in kBlobOpenInternalRead, GetBlob
  // and FreeBlob give, with the same errors (a chain that no longer belongs
  // to the record reads the record again, as OpenBlob says) and the same
  // slot left behind. A local stored value is loaded into a buffer the
  // cursor keeps for this, without an open BLOB made and dropped per value:
  // a statement's walk reads one per row. A slot that names an open BLOB,
  // and a client cursor, go through the open BLOB. The bytes stay valid
  // until the next call or until the cursor closes.
  const std::vector<uint8_t>& ReadValue(uint16_t field_number, uint8_t* record);
  // The blocks a read of the BLOB file asks for (n; at least 1 and at most
  // the file's read-ahead limit, the scan's limit for a forward scan:
  // scan_direction as the record buffers keep it).
  virtual uint32_t ReadAhead(uint32_t n, uint8_t scan_direction) const = 0;
  // The stored BLOB fields of the cursor's or the table's descriptors.
  std::vector<const TFieldDesc*> BlobFields(bool table_desc) const;

  // ----- Posting, cancelling and deleting a record's BLOBs -----

  // Every open BLOB of the record that was changed (and is not an internal
  // read) gets a new stamp from the table's counter, into its slot too.
  // Nothing on a client: the server stamps.
  virtual void StampModifiedBlobs(uint8_t* record, bool table_desc) = 0;
  // Writes every changed open BLOB (not internal reads) into its chain; an
  // empty value frees its chain. They must all belong to one record, else
  // 8963; a chain that no longer carries the stamp it was loaded with is 8963
  // (never overwritten). A client puts them into the request being built
  // instead: count (4), then per BLOB the server's handle (4), auto-free
  // (1), size (4) and the bytes when there are any. -> true when there was one.
  bool SaveModifiedBlobs();
  // Every open BLOB of the record: its first block and stamp into the slot
  // (NULL exactly without a first block), so that the image stored holds
  // real references. A client writes the server's negated handles instead,
  // the names the server knows them by.
  void PutOpenBlobs(uint8_t* record, bool table_desc);
  // After modify or delete: one close of every open BLOB of the record; a
  // slot whose BLOB stays open keeps its handle.
  void ReleaseRecordBlobs(uint8_t* record, bool table_desc);
  // After a remote append or modify: the server has closed its BLOBs of the
  // record once each as part of the post, so the client closes its copies
  // once each without asking the server again.
  void ReleasePostedRemoteBlobs(const uint8_t* record);
  // On cancel: closes the record's open BLOBs that are unchanged or
  // auto-free; changed ones opened on purpose stay open with their changes.
  void CancelBlobChanges(uint8_t* record);
  // Opens every BLOB field of the record for writing and empties it.
  void EmptyRecordBlobs(uint8_t* record, bool table_desc);
  // Delete: returns the chain of every BLOB field of the record (as stored,
  // or the chain of the open BLOB its slot names) to the free list, each
  // checked whole against its stamp first (8963). Open BLOBs of the record
  // are left without a stored chain. Local only: nothing on a client.
  virtual void FreeRecordBlobChains(const uint8_t* record, bool table_desc) = 0;

  // ----- The BLOB file's chains -----

  // Reads the buffer's chain (first block, stamp) through the table's cache,
  // every block's owner stamp checked (8963), and uncompresses it. A client
  // has no BLOB file: 9993 (VORLEK_OSEBADF), as without a table.
  virtual void LoadBlobChain(TBlobBuffer& blob) = 0;
  // Writes the buffer into its chain at the field's compression level.
  // stored_stamp: the stamp the existing chain (the buffer's first block)
  // carries, checked before a byte is overwritten (8963). A value to store
  // without a stamp takes the next one from the table's counter. A client:
  // 9993, as LoadBlobChain.
  virtual void SaveBlobChain(TBlobBuffer& blob, int32_t stored_stamp) = 0;

 protected:
  // An open BLOB of this cursor: the number its slots hold negated, the
  // record it was opened on (its physical number, 0 for a record not yet
  // stored) and the stamp the stored chain carries. The buffer's own stamp
  // is the one the value will be stored with, which StampModifiedBlobs
  // renews; the chain keeps the old one until it is rewritten, and that is
  // the one checked before it is. Made only by the openings; open_blobs_
  // holds nothing else.
  class TOpenBlob final : public TBlobBuffer {
   public:
    TOpenBlob(TCursorServices& cursor, TTableServices* table, int32_t handle);

    const int32_t handle;
    int32_t owner_record = 0;
    int32_t stored_stamp = 0;
  };

  // ----- What the implementations do their own way -----
  // Opens the value of a slot that names no open BLOB of this cursor (or,
  // locally, re-opens the one it names) as OpenBlob says.
  virtual uint32_t OpenValue(const TFieldDesc& desc, uint8_t* record, uint8_t mode, bool table_desc, bool auto_free,
                             bool no_server) = 0;
  // ReadValue of a slot that names no open BLOB.
  virtual const std::vector<uint8_t>& ReadStoredValue(uint16_t field_number, const TFieldDesc& desc,
                                                      uint8_t* record) = 0;
  // Whether the open table keeps field descriptors of its own (a table
  // record's layout); else the cursor's are the table's.
  virtual bool TableKeepsFields() const = 0;
  // The last close of an open BLOB, before it goes, for where its value
  // lives; a failure is reported after the BLOB is gone.
  virtual void ReleaseValue(const TOpenBlob& blob, const TFieldDesc& desc, uint8_t* record, bool table_desc,
                            uint8_t server_flag) = 0;
  // FreeAllBlobs, before the open BLOBs go; a failure is reported after.
  virtual void ReleaseAllValues(bool all) = 0;
  // SaveModifiedBlobs of a non-empty list.
  virtual void SaveValues(const std::vector<TOpenBlob*>& modified) = 0;
  // PutOpenBlobs of one open BLOB of the record.
  virtual void PutReference(uint8_t* record, const TFieldDesc& desc, const TOpenBlob& blob) = 0;

  // ----- Shared by both -----
  const TFieldDesc& BlobFieldDesc(uint16_t field_number, bool table_desc) const;
  // The open BLOB the slot names; nullptr when it names none.
  TOpenBlob* FindOpenBlob(const TFieldDesc& desc, const uint8_t* record) const;
  TOpenBlob& RequireOpenBlob(const TFieldDesc& desc, const uint8_t* record) const;
  int32_t NewBlobHandle();
  // A slot that names an open BLOB opens it once more.
  void Reopen(TBlobBuffer& blob, uint8_t mode, bool auto_free, const TFieldDesc& desc) const;
  // Adds a new open BLOB; its number goes into the slot. -> its size.
  uint32_t AddOpenBlob(std::unique_ptr<TOpenBlob> blob, const TFieldDesc& desc, uint8_t* record);
  // ReadValue through an open BLOB, opened and freed for the read.
  const std::vector<uint8_t>& ReadThroughOpenBlob(uint16_t field_number, const TFieldDesc& desc,
                                                  uint8_t* record);
  // The stored reference of an open BLOB into its slot: its first block and
  // the stamp of its stored chain.
  static void PutStoredReference(uint8_t* record, const TFieldDesc& desc, const TOpenBlob& blob);
  void CloseOpenBlob(TOpenBlob& blob, const TFieldDesc& desc, uint8_t* record, bool table_desc,
                     uint8_t server_flag);
  void RemoveOpenBlob(const TBlobBuffer* blob);

  // ----- The slot of a BLOB field (cursor_blobs.cpp) -----
  static int32_t SlotFirstBlock(const uint8_t* record, const TFieldDesc& desc);
  static int32_t SlotStamp(const uint8_t* record, const TFieldDesc& desc);
  // The first-block word and the null byte; the stamp stays as it is.
  static void WriteSlotReference(uint8_t* record, const TFieldDesc& desc, int32_t first_block, bool has_value);
  static void WriteSlotStamp(uint8_t* record, const TFieldDesc& desc, int32_t stamp);
  // The open BLOB number a negative first-block word stands for; 0 when the
  // word names none.
  static int32_t HandleOfSlot(int32_t first_block);

  // The open table; 9993 (VORLEK_OSEBADF) without one.
  TDataTable& OpenTable() const;

  const TParts parts_;
  const std::vector<std::unique_ptr<TFieldDesc>>& fields_;
  std::vector<std::unique_ptr<TBlobBuffer>> open_blobs_;
  std::vector<uint8_t> read_value_;

 private:
  int32_t last_blob_handle_ = 0;
};

// The BLOBs of a cursor on a table of this process: the values live in the
// table's BLOB file, loaded into the open BLOBs and saved back with the
// record post, under the cursor's read and write brackets.
class TCursorLocalBlobs final : public TCursorBlobs {
 public:
  using TCursorBlobs::TCursorBlobs;
  ~TCursorLocalBlobs() override;

  void Clear() override;
  uint32_t ReadAhead(uint32_t n, uint8_t scan_direction) const override;
  void StampModifiedBlobs(uint8_t* record, bool table_desc) override;
  void FreeRecordBlobChains(const uint8_t* record, bool table_desc) override;
  void LoadBlobChain(TBlobBuffer& blob) override;
  void SaveBlobChain(TBlobBuffer& blob, int32_t stored_stamp) override;

 private:
  uint32_t OpenValue(const TFieldDesc& desc, uint8_t* record, uint8_t mode, bool table_desc, bool auto_free,
                     bool no_server) override;
  const std::vector<uint8_t>& ReadStoredValue(uint16_t field_number, const TFieldDesc& desc,
                                              uint8_t* record) override;
  bool TableKeepsFields() const override;
  void ReleaseValue(const TOpenBlob&, const TFieldDesc&, uint8_t*, bool, uint8_t) override {}
  void ReleaseAllValues(bool) override {}
  void SaveValues(const std::vector<TOpenBlob*>& modified) override;
  void PutReference(uint8_t* record, const TFieldDesc& desc, const TOpenBlob& blob) override {
    PutStoredReference(record, desc, blob);
  }
  void LoadOpenBlob(TOpenBlob& blob, const TFieldDesc& desc, uint8_t* record, bool table_desc);

  // ReadValue's buffer: never among the open BLOBs, never named by a slot.
  std::unique_ptr<TOpenBlob> value_reader_;
  const void* value_reader_table_ = nullptr;
};

}  // namespace vorlek
