#pragma once
// The open table of a database on a server: the table of data_table.h with
// no files here. Its server opens, writes and locks the files; this side
// keeps the counts, the lock and transaction bookkeeping of its cursors, and
// the headers and definitions the server sent when a cursor opened the table
// (InstallRemoteDescription). Every operation on the files is a no-op, and
// every lock byte is granted: the server took the lock when the cursor asked
// it.
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_table.h"

namespace vorlek {

class TRemoteDataTable final : public TDataTable {
 public:
  TRemoteDataTable(TTableDirectory& directory, std::string_view table_name, std::string_view display_name,
                   bool exclusive, bool temporary, bool read_only);
  ~TRemoteDataTable() override;

  // Counts the opener; nothing to read.
  void Open(bool no_count, bool verify) override;
  void DeleteFiles() override {}
  void DropFiles() override {}
  void RenameFiles(const TTableDirectory&, std::string_view, bool) override {}
  // The server's files are never set aside.
  void SetAsideFiles() override { RaiseTableError(VORLEK_OSEACCES); }
  void PutBackFiles(std::string_view) override { RaiseTableError(VORLEK_OSEACCES); }
  void EmptyFiles() override {}
  void ResetIndexes() override {}
  void CopyFilesTo(std::string_view) override {}
  void CopyTable(std::string_view, bool, bool) override {}
  // The server notices other users' changes.
  bool CheckForChanges() override { return false; }
  void FlushBuffers(bool, bool, bool, bool, bool) override {}
  void FlushDirtyFiles(bool, bool, bool) override {}
  void DiscardBuffers(bool, bool, bool) override {}
  void FlushOSBuffers() override {}
  bool Journaled() const override { return false; }
  void ReadHeaders() override {}
  void InstallRemoteDescription(const TRemoteTableDescription& description) override;
  void VerifyHeaders() override {}
  void CheckStructures() override {}
  // Sound: the server repairs.
  THeaderRepairResult RepairHeaders(TRepairLog&, bool) override { return {}; }
  void ResetHeaders() override {}
  void WriteBuffersPointedAt(TTableFileKind) override {}
  std::string SpillDirectory() const override { return {}; }

 private:
  bool StayOpenUnused(bool, bool) override { return false; }
  // Gives up the record locks; there is nothing else to close.
  void CloseNow(bool discard) override;
  // The server creates the files.
  void MakeFiles(const TTableDefinition&) override {}
  bool LockRecordByte(uint32_t) override { return true; }
  bool UnlockRecordByte(uint32_t) override { return true; }
  bool UnlockRecordBytes(const std::vector<uint32_t>&) override { return true; }
  bool LockTableBytes() override { return true; }
  bool UnlockTableBytes() override { return true; }
  // The record locks stay the server's, one by one.
  bool LockTableOverRecordBytes(uint32_t) override { return false; }
  bool UnlockTableExceptRecordBytes(const std::vector<uint32_t>&) override { return true; }
  bool LockSemaphoreByte(uint32_t) override { return true; }
  bool UnlockSemaphoreByte(uint32_t) override { return true; }
};

}  // namespace vorlek
