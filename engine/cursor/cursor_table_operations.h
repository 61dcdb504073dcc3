#pragma once
// The cursor's one-call table operations where a local cursor and a remote
// one part ways: open and close, the data header, create, delete, rename and
// empty, the index definitions and the maintenance passes. A local cursor
// works on the table's files; a remote one asks its twin on the server. The
// cursor holds one (TDataCursor::table_operations_), chosen when it is made
// (local_or_remote.h): TCursorLocalTableOperations below, or
// TCursorRemoteTableOperations (cursor_remote_table_operations.h). No
// operation asks which it has.
//
// Two kinds of members:
//   - Steps of an operation both share. The operation's object (TCursorTables,
//     TCursorDefinitions, TCursorIndexes, cursor_lifecycle.cpp) makes its
//     checks and its common work, and calls the step where the two differ:
//     the data header, the set-up of a table just created, what follows a
//     delete or rename, the emptying, the stored record's size, open, close
//     and refresh, and whether the table's files are held by this process at
//     all (HoldsTableFiles).
//   - Whole operations. The cursor's call (TCursorOperationCalls) reaches the
//     public member here, which makes the checks both make, in the order
//     they have always been made, and hands the work to the implementation:
//     locally the operation's own object (TCursorIndexes, TTableOptimize,
//     TTableCopy, ...), remotely one request to the server.
//
// One virtual call per operation: nothing here runs per record.
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/index_desc.h"
#include "engine/core/table_file_header.h"
#include "engine/cursor/cursor_operation_site.h"
#include "engine/cursor/maintenance_options.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

class TDataCursor;
struct TTableDefinition;

class TCursorTableOperations {
 public:
  // cursor: the cursor whose operations these are (its public operations,
  // and the object each pass is made on); parts: what they ask of it
  // besides (cursor_operation_site.h).
  TCursorTableOperations(TDataCursor& cursor, const TCursorOperationParts& parts) : cursor_(cursor), parts_(parts) {}
  TCursorTableOperations(const TCursorTableOperations&) = delete;
  TCursorTableOperations& operator=(const TCursorTableOperations&) = delete;
  virtual ~TCursorTableOperations() = default;

  // ----- The cursor's life (cursor_lifecycle.cpp) -----
  // The cursor has joined its directory: a remote cursor's twin is made on
  // the server, unless no_server_cursor (a result cursor's handle comes in a
  // statement reply).
  virtual void MadeCursor(bool no_server_cursor) = 0;
  // The cursor is leaving its directory: a remote cursor's twin is freed
  // (not a query result's, whose statement frees it). Errors are dropped.
  virtual void LeavingCursor() noexcept = 0;
  // The table the directory opened for the cursor is set up as its
  // description says (local: its files; remote: the server's reply).
  virtual void OpenTable(bool use_current_reply) = 0;
  // The close's steps before the table goes back to the directory; every
  // step runs, failure keeps the first failure.
  virtual void CloseTable(std::exception_ptr& failure) = 0;
  // Re-reads the table's change state and repositions.
  virtual void Refresh() = 0;

  // ----- Steps of the table operations (cursor_tables.h) -----
  // Whether the table's files and buffers are this process's: false on a
  // remote cursor, whose server holds them. Only such a table is claimed
  // while it is created, handed over open, dropped with what the cursor
  // holds, shown as a query result's records, has index pages freed, or
  // answers its last update and password itself.
  virtual bool HoldsTableFiles() const = 0;
  // The 512-byte data header in the current layout (TCursorTables says what
  // it raises); -> the password text the table needed.
  virtual std::string GetDataHeader(TTableFileHeader::TImage& header) = 0;
  // The cursor holds the table the directory has just made for it: the
  // full-text parameters are set (stop_words, when given, replaces the list,
  // a non-empty set replaces that set), or the server creates its table.
  virtual void SetUpCreatedTable(const TTableDefinition& definition, bool overwrite,
                                 const std::vector<std::string>* stop_words, const TCharSet& space_chars,
                                 const TCharSet& include_chars) = 0;
  // After SetUpCreatedTable: the cursor left open on the new table.
  virtual void OpenAfterCreate() = 0;
  // The directory has deleted or renamed the (closed) table.
  virtual void TableDeleted() = 0;
  virtual void TableRenamed(std::string_view new_name) = 0;
  // Every record removed from the open table (checked already).
  virtual void EmptyTable() = 0;
  // The size of the stored record of the open table; none when the cursor
  // holds no table.
  virtual std::optional<uint32_t> OpenRecordSize() const = 0;

  // ----- Index definitions (cursor_indexes.h) -----
  void AddPrimaryIndex(const TIndexDesc& desc, bool ignore_duplicates);
  void AddSecondaryIndex(const TIndexDesc& desc, bool ignore_duplicates);
  void DeleteIndex(std::string_view name);
  void DeleteAllIndexes();

  // ----- Maintenance passes (table_*.h) -----
  uint32_t OptimizeTable(std::string_view index_name, bool no_backup, bool want_progress);
  void CopyTable(std::string_view dest_database, std::string_view dest_table_name, bool copy_indexes,
                 bool want_progress);
  uint32_t ImportTable(const TDelimitedTextOptions& options) { return Import(options); }
  uint32_t ExportTable(const TDelimitedTextOptions& options) { return Export(options); }
  void AlterTable(const TAlterTableDefinition& definition);
  bool RepairTable(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
                   bool force_index_rebuild);
  void UpgradeTable(bool want_progress, bool want_log);
  std::vector<uint8_t> SaveToStream(uint8_t mode, bool want_progress) { return SaveStream(mode, want_progress); }
  void LoadFromStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress, bool want_error_event) {
    LoadStream(stream, mode, want_progress, want_error_event);
  }

 protected:
  // The work of the whole operations above, after their checks.
  virtual void AddIndex(const TIndexDesc& desc, bool primary, bool ignore_duplicates) = 0;
  // slot: the index the name found (the user-defined primary's is 0).
  virtual void DeleteIndexAt(std::string_view name, uint8_t slot) = 0;
  virtual void DeleteEveryIndex() = 0;
  virtual uint32_t Optimize(std::string_view index_name, bool no_backup, bool want_progress) = 0;
  virtual void Copy(std::string_view dest_database, std::string_view dest_table_name, bool copy_indexes,
                    bool want_progress) = 0;
  virtual uint32_t Import(const TDelimitedTextOptions& options) = 0;
  virtual uint32_t Export(const TDelimitedTextOptions& options) = 0;
  virtual void Alter(const TAlterTableDefinition& definition) = 0;
  virtual bool Repair(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
                      bool force_index_rebuild) = 0;
  virtual void Upgrade(bool want_progress, bool want_log) = 0;
  virtual std::vector<uint8_t> SaveStream(uint8_t mode, bool want_progress) = 0;
  virtual void LoadStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress,
                          bool want_error_event) = 0;

  // VORLEK_OSEBADF unless the cursor is open on its table.
  void CheckOpenCursor() const;
  TCursorOperationSite& Site() const { return parts_.site; }
  const TCursorFieldSet& FieldSet() const { return parts_.field_set; }
  TCursorTextParams& TextParams() const { return parts_.text_params; }

  TDataCursor& cursor_;

 private:
  const TCursorOperationParts parts_;

  // The checks of a pass that rewrites a closed table held exclusively.
  void CheckClosedRewrite(bool writable);
  // The checks of an index change on an open table held exclusively.
  void CheckIndexChange();
};

// A local cursor's: the work runs on the table's files.
class TCursorLocalTableOperations final : public TCursorTableOperations {
 public:
  using TCursorTableOperations::TCursorTableOperations;

  void MadeCursor(bool) override {}
  void LeavingCursor() noexcept override {}
  void OpenTable(bool use_current_reply) override;
  void CloseTable(std::exception_ptr& failure) override;
  void Refresh() override;

  bool HoldsTableFiles() const override { return true; }
  std::string GetDataHeader(TTableFileHeader::TImage& header) override;
  void SetUpCreatedTable(const TTableDefinition& definition, bool overwrite,
                         const std::vector<std::string>* stop_words, const TCharSet& space_chars,
                         const TCharSet& include_chars) override;
  void OpenAfterCreate() override { Site().OpenCreatedTable(); }
  void TableDeleted() override {}
  void TableRenamed(std::string_view) override {}
  void EmptyTable() override;
  std::optional<uint32_t> OpenRecordSize() const override;

 protected:
  void AddIndex(const TIndexDesc& desc, bool primary, bool ignore_duplicates) override;
  void DeleteIndexAt(std::string_view name, uint8_t slot) override;
  void DeleteEveryIndex() override;
  uint32_t Optimize(std::string_view index_name, bool no_backup, bool want_progress) override;
  void Copy(std::string_view dest_database, std::string_view dest_table_name, bool copy_indexes,
            bool want_progress) override;
  uint32_t Import(const TDelimitedTextOptions& options) override;
  uint32_t Export(const TDelimitedTextOptions& options) override;
  void Alter(const TAlterTableDefinition& definition) override;
  bool Repair(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
              bool force_index_rebuild) override;
  void Upgrade(bool want_progress, bool want_log) override;
  std::vector<uint8_t> SaveStream(uint8_t mode, bool want_progress) override;
  void LoadStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress, bool want_error_event) override;
};

}  // namespace vorlek
