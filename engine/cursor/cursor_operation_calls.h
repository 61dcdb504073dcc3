#pragma once
// The cursor's operations that each run as one object made for the call,
// taking the cursor: index definitions (TCursorIndexes, cursor_indexes.h),
// field definitions (TCursorDefinitions, cursor_definitions.h), create,
// delete, rename and empty (TCursorTables, cursor_tables.h), find, locate and
// key ranges (TCursorFind, cursor_find.h) and the maintenance passes
// (table_*.h). Each operation here is the one line that makes its object;
// the object's header says what it does and raises.
//
// TDataCursor inherits this class, so that its callers call these
// operations on the cursor itself; OperationCursor is the cursor they run
// on (defined beside TDataCursor, which completes the type). The index
// definitions, the data header and the passes go to the table operations
// chosen for the cursor (TableOperations, cursor_table_operations.h), which
// make their checks and then run the object named here (local) or ask the
// server (remote).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/core/index_desc.h"
#include "engine/core/table_file_header.h"
#include "engine/cursor/maintenance_options.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

class TCursorTableOperations;
class TDataCursor;
class TDataDirectory;

class TCursorOperationCalls {
 public:
  // TCursorIndexes, made for each call, says what each does and raises.

  void AddPrimaryIndex(const TIndexDesc& desc, bool ignore_duplicates = false);
  void AddSecondaryIndex(const TIndexDesc& desc, bool ignore_duplicates = false);
  void DeleteIndex(std::string_view name);
  void DeleteAllIndexes();
  void RemoveIndexNumber(uint8_t n, bool free_pages, bool rebuild_default);
  void ResetDefaultIndexes();
  void RebuildPrimaryKeys();

  // TCursorDefinitions, made for each call, says what each does and raises.

  void SetFieldDefs(std::span<const TFieldDesc* const> descriptors);
  // A query result's columns shown over the open table's records.
  void SetResultFieldDefs(std::span<const TFieldDesc* const> descriptors);
  void SetFieldOrigins();
  void ReadRemoteFieldDefs();
  void RenumberFields();
  bool IndexNameExists(const TIndexDesc& desc) const;

  // TCursorTables, made for each call, says what each does and raises.

  // -> the password text the table needed (empty when none).
  std::string GetDataHeader(TTableFileHeader::TImage& header);
  void CreateTable(TTableDefinition definition, bool overwrite, const std::vector<std::string>* stop_words = nullptr,
                   const TCharSet& space_chars = {}, const TCharSet& include_chars = {});
  void DeleteTable();
  void RenameTable(std::string_view new_name);
  void EmptyTable();
  void RenameToBackup();
  void MoveTableTo(TDataDirectory& target, std::string_view new_name);
  void BackupIndexFile(std::string_view directory_path);
  void CopyTableFiles(std::string_view directory_path, bool keep_index, bool delete_backup);
  void SetTableInfo(uint32_t locale_id, uint16_t user_major_version, uint16_t user_minor_version,
                    std::string_view description, int32_t index_page_size, int32_t blob_block_size,
                    int32_t last_autoinc, std::string_view password, bool encrypted);
  bool GetIndexHeaderInfo(TTableFileHeader::TImage& header) const;
  bool GetBlobHeaderInfo(TTableFileHeader::TImage& header) const;
  // The time of the last update and the password text.
  double GetLastUpdated();
  std::string GetHeaderText2();

  // TCursorFind, made for each call, says what each does and raises.

  bool Find(const uint8_t* record, uint16_t field_count, uint16_t partial_length, bool nearest,
            uint8_t* result = nullptr);
  bool FindKeyFromRecord(const uint8_t* record, uint8_t* result) { return Find(record, 0, 0, false, result); }
  bool FindKeyPartial(const uint8_t* record, uint16_t field_count, uint16_t partial_length = 0) {
    return Find(record, field_count, partial_length, true, nullptr);
  }
  bool Locate(const std::vector<uint16_t>& field_numbers, const uint8_t* record, bool case_insensitive,
              uint16_t partial_length, uint8_t* result = nullptr);
  uint8_t FindIndexForFields(const std::vector<uint16_t>& field_numbers, bool case_insensitive, bool check_descending);
  bool IndexMatches(const TIndexDesc& wanted, const TIndexDesc& candidate, bool check_descending,
                    bool ignore_field_count) const;
  void SetRange(const uint8_t* start_record, uint16_t start_field_count, uint16_t start_partial,
                const uint8_t* end_record, uint16_t end_field_count, uint16_t end_partial);
  void ResetRange();
  void SetToCursor(const uint8_t* record);

  // Maintenance passes. Each is one object of its own made for the call, in
  // its own header, which says what the operation does and raises: TTableOptimize
  // (table_optimize.h), TTableCopy (table_copy.h), TTableImportExport
  // (table_import_export.h), TTableAlter (table_alter.h), TTableRepair
  // (table_repair.h), TTableUpgrade (table_upgrade.h), TTableStream
  // (table_stream.h). They work through the public operations above and the
  // internals TCursorMaintenance names. The checks their headers name (closed,
  // exclusive, writable) are the table operations' (cursor_table_operations.h),
  // made before a local pass runs or a remote one is asked for.

  // -> the number of records copied (0 on a remote session).
  uint32_t OptimizeTable(std::string_view index_name, bool no_backup, bool want_progress);
  void CopyTable(std::string_view dest_database, std::string_view dest_table_name, bool copy_indexes,
                 bool want_progress);
  // -> records appended / written (0 on a remote session).
  uint32_t ImportTable(const TDelimitedTextOptions& options);
  uint32_t ExportTable(const TDelimitedTextOptions& options);
  void AlterTable(const TAlterTableDefinition& definition);
  // Verify (verify_only) or repair; -> true when nothing was found wrong.
  bool RepairTable(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
                   bool force_index_rebuild);
  void UpgradeTable(bool want_progress, bool want_log);
  // Modes: 0 the view's records, 1 with their headers, 2 every used slot.
  std::vector<uint8_t> SaveToStream(uint8_t mode, bool want_progress);
  void LoadFromStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress, bool want_error_event);

 protected:
  TCursorOperationCalls() = default;
  ~TCursorOperationCalls() = default;

 private:
  TDataCursor& OperationCursor();
  const TDataCursor& OperationCursor() const;
  // The table operations chosen for the cursor (cursor_table_operations.h).
  TCursorTableOperations& TableOperations();
};

}  // namespace vorlek
