#pragma once
// The open table of a database on this machine (or in memory): the table
// of data_table.h working on its three files. It opens, creates, renames and
// deletes them, reads and checks their headers, writes its buffers through
// a commit journal, takes the data file's lock bytes, and may keep its files
// open while idle or parked between statements.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_table.h"

namespace vorlek {

class TLocalDataTable final : public TDataTable {
 public:
  // Nothing is opened (see TDataTable for the arguments).
  TLocalDataTable(TTableDirectory& directory, std::string_view table_name, std::string_view display_name = {},
                  bool exclusive = false, bool temporary = false, bool read_only = false);
  // Ends as TDataTable says, then closes what is still open of the files.
  ~TLocalDataTable() override;

  // Sets each file's name (directory path + table name with the data
  // extension replaced by the file's), the exclusive, read-only and memory
  // flags and, when asked and the table is temporary, the temporary attribute.
  // Opens nothing.
  void OpenFiles(bool temporary);

  void Open(bool no_count, bool verify) override;
  void DeleteFiles() override;
  void DropFiles() override;
  void RenameFiles(const TTableDirectory& destination, std::string_view new_name, bool to_backup) override;
  void SetAsideFiles() override;
  void PutBackFiles(std::string_view new_name) override;
  void EmptyFiles() override;
  void ResetIndexes() override;
  void CopyFilesTo(std::string_view directory_path) override;
  void CopyTable(std::string_view directory_path, bool keep_index, bool delete_backup) override;
  bool CheckForChanges() override;
  void FlushBuffers(bool release, bool force_data, bool os_flush, bool force_blob, bool force_index) override;
  void FlushDirtyFiles(bool data, bool index, bool blob) override;
  void DiscardBuffers(bool release, bool reread, bool index_definitions) override;
  void FlushOSBuffers() override;
  bool Journaled() const override;
  void ReadHeaders() override;
  // A local table has its files: VORLEK_OSEBADF naming the table.
  void InstallRemoteDescription(const TRemoteTableDescription& description) override;
  void VerifyHeaders() override;
  void CheckStructures() override;
  THeaderRepairResult RepairHeaders(TRepairLog& log, bool verify_only) override;
  void ResetHeaders() override;
  void WriteBuffersPointedAt(TTableFileKind kind) override;
  // The session's private directory; none for a table of the in-memory
  // database, whose transaction stays in memory with the rest of it.
  std::string SpillDirectory() const override;

 private:
  bool StayOpenUnused(bool discard, bool no_count) override;
  void CloseNow(bool discard) override;
  void MakeFiles(const TTableDefinition& definition) override;
  bool LockRecordByte(uint32_t n) override;
  bool UnlockRecordByte(uint32_t n) override;
  bool UnlockRecordBytes(const std::vector<uint32_t>& numbers) override;
  bool LockTableBytes() override;
  bool UnlockTableBytes() override;
  bool LockTableOverRecordBytes(uint32_t held) override;
  bool UnlockTableExceptRecordBytes(const std::vector<uint32_t>& held) override;
  bool LockSemaphoreByte(uint32_t n) override;
  bool UnlockSemaphoreByte(uint32_t n) override;

  // The name of one of the table's files: the table name (name) with its
  // data extension replaced by extension, in the directory.
  std::string TableFileName(std::string_view directory_path, std::string_view name,
                            std::string_view extension) const;
  // The table name as the lock file registers it: without the data extension,
  // so that "a" and "a.dat" share one lock ID in every process.
  std::string RegistryName() const;
  // Runs step, which gives up what a use of the table left; when that fails,
  // the table closes as a failed close leaves it and the failure goes on.
  template <typename TStep>
  void ReleaseOrClose(bool discard, TStep&& step);
  // What a use of the table leaves in its state once its locks are given up.
  void ForgetUse();
  // Close's end for a table that keeps its files open while idle.
  void KeepIdle(bool discard);
  // The first open of a table kept idle: its headers read back.
  void ReadBackIdle(bool verify);
  // Close's end for a table kept warm: true when parked.
  bool Park();
  // The first open of a parked table. -> false when it was closed instead
  // (another user took its files, or changed the table meanwhile).
  bool ResumeParked(bool verify);
  // Rolls back a journal a dead writer left on this table's files (a disk
  // table's; nothing else has one). One stat of the folder while it stays as
  // it was when a settled look found no journal there.
  void RecoverDeadWriter();
  // Closes every open file without writing (errors swallowed).
  void CloseFiles() noexcept;
  // The open of the index file for a repair: a file that is missing, or too
  // short or too damaged to give its header and definitions, is made afresh
  // (logged), and the repair then builds every index from the records.
  void OpenIndexFileForRepair(TRepairLog& log);
  // The journal of the group the table's writes belong to, started by the
  // table itself when none is joined (an edit's flush, or buffers written
  // early to make room in a cache, whose group runs to the next flush), with
  // every unit the caches hold dirty and the files' headers and definitions
  // taken into it.
  TCommitJournal& StartGroup(bool durable);

  // What the resume that last read the data header saw of the table's files
  // (data, index, BLOB; none for a file not open), kept only while every
  // open file had a stamp and had been still a while: a later resume that
  // sees the same has nothing new to read in the header.
  using TFileStamps = std::array<std::optional<TFileStamp>, 3>;
  std::optional<TFileStamps> settled_stamps_;
};

}  // namespace vorlek
