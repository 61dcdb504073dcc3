#pragma once
// The open table below its records, as a cursor reaches it: the values of
// its data header (record IDs, AutoInc counter, block and page sizes,
// locale, user version, description, record counts) and the slots of its
// files (the data file's record slots and their free chain, the BLOB file's
// blocks and theirs).
//
// The header readers read the open table; on a closed cursor the data
// header read from the table's files (TClosedTableHeader). The writers and
// the slot operations need the open table and raise VORLEK_OSEBADF without
// one. Slots come pinned through the table's cache; a slot asked for while
// the table changed on disk comes back nullptr and the caller starts again.
//
// The cursor holds one (TDataCursor::table_slots_), hands it the parts it
// reads (TParts) and forwards its public header and slot operations to it.
// It is chosen when the cursor is made (local_or_remote.h): this class is
// a local cursor's; a remote cursor's is a TCursorRemoteTableSlots below,
// whose open table's header values are the ones the server last reported.
#include <cstdint>
#include <string>

#include "engine/core/blob_file.h"
#include "engine/core/table_file_header.h"

namespace vorlek {

class TCursorErrors;
class TCursorFieldSet;
class TCursorOpenState;
class TCursorRemote;
class TCursorServices;
class TDataTable;
class TRecord;

// The data header of the cursor's table while the cursor is closed: read
// from the table's files, or asked of the server, by the cursor's table
// operations, which check the signature and the password. The cursor
// implements it privately.
class TClosedTableHeader {
 public:
  virtual void ReadClosedDataHeader(TTableFileHeader::TImage& header) = 0;

 protected:
  ~TClosedTableHeader() = default;
};

class TCursorTableSlots {
 public:
  struct TParts {
    // Raises with the cursor's names.
    const TCursorErrors& errors;
    // The cursor as the table's files ask it for read-ahead and change
    // checks while they hand out slots.
    TCursorServices& services;
    TClosedTableHeader& closed_header;
    const TCursorOpenState& open_state;
    // The record size a slot's copy is cut to, and the collation's locale.
    const TCursorFieldSet& fields;
  };
  explicit TCursorTableSlots(const TParts& parts) : parts_(parts) {}
  TCursorTableSlots(const TCursorTableSlots&) = delete;
  TCursorTableSlots& operator=(const TCursorTableSlots&) = delete;
  virtual ~TCursorTableSlots() = default;

  // ----- The data header -----
  int32_t GetLastRecordID();
  void SetLastRecordID(int32_t record_id);
  int32_t NextRecordID();
  int32_t GetLastAutoInc();
  void SetLastAutoInc(int32_t value);
  int32_t NextBlobStamp();
  int32_t GetBlobBlockSize();
  // Block size - 18.
  int32_t GetBlobBlockPayload();
  int32_t GetIndexPageSize();
  // Page size - 13.
  int32_t GetIndexPagePayload();
  // Open: the collation's locale.
  uint32_t GetLocaleID();
  uint16_t GetUserMajorVersion();
  uint16_t GetUserMinorVersion();
  std::string GetDescription();
  bool IsEncrypted();
  virtual int32_t GetTableRecordCount() const;
  // 0 when closed.
  virtual uint16_t GetBlobFieldCount() const;
  void SetTableRecordCount(int32_t count);
  uint32_t GetPhysicalRecordCount() const;
  // Number of BLOB blocks a value of length bytes occupies (0 while the
  // block size is unknown).
  uint32_t BlobBlocksFor(uint32_t length);

  // ----- The data file's record slots -----
  int32_t GetFreeRecord();
  void SetFreeRecord(int32_t head);
  // Takes the chain head (or the next new slot), copies it into record and
  // stores the slot's own number in the image's link. -> the slot number.
  uint32_t AllocateRecordSlot(uint8_t* record);
  // Status 1; unless KeepDeletedSlots the slot is linked in front of the
  // chain and becomes its head.
  void FreeRecordSlot(TRecord& record);
  // With set_link and unless KeepDeletedSlots, a live slot gets its own
  // number as its link.
  [[nodiscard]] TRecord* GetRecordBuffer(uint32_t number, uint8_t direction, bool set_link);
  void ReleaseRecordBuffer(TRecord* record);

  // ----- The BLOB file's blocks -----
  int32_t GetFreeBlobBlock();
  void SetFreeBlobBlock(int32_t head);
  TPinnedBlock AllocateBlobBlock();
  void FreeBlobBlock(TBlock& block);
  TPinnedBlock GetBlobBlock(int64_t number);

 protected:
  // The open table; VORLEK_OSEBADF without one.
  TDataTable& OpenTable() const;

  const TParts parts_;

 private:
  // Whether the header readers read the open table itself; else the header
  // image (ReadDataHeader).
  virtual bool ReadsTable() const;
  // The data header of the open table.
  virtual TTableFileHeader::TImage OpenDataHeader() const;
  // OpenDataHeader or, closed, through GetDataHeader.
  TTableFileHeader::TImage ReadDataHeader();
};

// The table slots of a remote cursor: the client's table has no data header
// of its own, so while the cursor is open its header values are the ones
// the server last reported (the remote channel keeps them). The slots are
// the server's: a remote cursor never reaches them.
class TCursorRemoteTableSlots final : public TCursorTableSlots {
 public:
  // remote: the channel that keeps the reported header.
  TCursorRemoteTableSlots(const TParts& parts, const TCursorRemote& remote)
      : TCursorTableSlots(parts), remote_(remote) {}

  int32_t GetTableRecordCount() const override;
  uint16_t GetBlobFieldCount() const override;

 private:
  bool ReadsTable() const override { return false; }
  TTableFileHeader::TImage OpenDataHeader() const override;

  const TCursorRemote& remote_;
};

}  // namespace vorlek
