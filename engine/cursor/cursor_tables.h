#pragma once
// The whole-table operations of a cursor: create, delete, rename and empty,
// and the moves and forwards that optimize, copy and alter build on
// (cursor_tables.cpp). Made for one call on a cursor, as the maintenance
// passes are (TDataCursor::CreateTable is
// `TCursorTables(*this).CreateTable(...)`). The steps where a local and a
// remote cursor differ (the data header, the set-up of the new table, what
// follows a delete, rename or emptying) are the cursor's chosen table
// operations' (cursor_table_operations.h).
//
// The data header (TDataCursor::GetDataHeader): the 512-byte data header in
// the current layout, of an open or a closed table; -> the password text
// the table needed (empty when none). Closed: a version above 6 or a foreign
// signature raises 12036, an encrypted table whose password the session
// does not know (after asking the session's password event once) 10498.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/table_file_header.h"
#include "engine/cursor/cursor_maintenance.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

class TDataCursor;
class TRewriteClaim;
class TDataDirectory;
struct TTableDefinition;

class TCursorTables : private TCursorMaintenance {
 public:
  explicit TCursorTables(TDataCursor& cursor) : TCursorMaintenance(cursor) {}

  // Creates the table named by the cursor and closes it again. The cursor
  // must be closed and set to exclusive (10253) and writable (11013). The
  // index page and BLOB block sizes are rounded up to multiples of 8, the
  // definition is checked and completed (ValidateTableDefinition), an
  // existing table raises 13060 unless overwrite. A local table on disk is
  // claimed under its name until it is whole and on disk, so that a kill
  // leaves no table or a whole one. The full-text parameters
  // start as the engine's defaults; stop_words (when given) replaces the
  // list, a non-empty space or include set replaces that set.
  void CreateTable(TTableDefinition definition, bool overwrite, const std::vector<std::string>* stop_words,
                   const TCharSet& space_chars, const TCharSet& include_chars);
  // CreateTable with the engine's full-text parameters and no overwrite,
  // the cursor left open on the new table as OpenCursor would leave it; the
  // parameters stay in memory until a close writes them. Locally nothing is
  // closed, flushed or read back on the way.
  void CreateTableOpen(TTableDefinition definition);
  // The open table of this local, exclusive cursor passes to next (closed,
  // of the same directory, its name and options set), as a close and an
  // open of the table would leave both cursors but with the table's files
  // and buffers kept as they are: nothing this cursor set on the table
  // (filters, ranges, index, field maps, events) goes over, and next takes
  // the engine's full-text parameters, as CreateTableOpen leaves them. This
  // cursor is closed afterwards, however the hand-over ends.
  void HandOverOpenTable(TDataCursor& next);
  // The two halves of a hand-over with a wait between them: this local,
  // exclusive cursor lets its open table go, still open, with the table's
  // one opener (the cursor is closed afterwards, however it ends); later a
  // closed cursor of the table's directory, its name and options set, takes
  // such a table over as HandOverOpenTable's next would.
  TDataTable& ReleaseOpenTableToKeep();
  void TakeOverOpenTable(TDataTable& table);
  // Closed cursor (10031): the table must be readable (GetDataHeader), then
  // its files are deleted / renamed within the directory.
  void DeleteTable();
  void RenameTable(std::string_view new_name);
  // Exclusive (10253), writable (11013), open: removes every record, keeps
  // fields, indexes and full-text parameters, and stands before the first
  // record. The files are cut back as one group (TTableWriteGroup): a kill
  // leaves the table full or empty.
  void EmptyTable();
  // The table's files, in place, to the engine's backup extensions.
  void RenameToBackup();
  // The table's files into another directory under another name.
  void MoveTableTo(TDataDirectory& target, std::string_view new_name);
  // Forwards to the open table's CopyFilesTo and CopyTable (10031 closed).
  void BackupIndexFile(std::string_view directory_path);
  void CopyTableFiles(std::string_view directory_path, bool keep_index, bool delete_backup);
  // Forward to the open table's SetTableInfo (10031 closed).
  void SetTableInfo(uint32_t locale_id, uint16_t user_major_version, uint16_t user_minor_version,
                    std::string_view description, int32_t index_page_size, int32_t blob_block_size,
                    int32_t last_autoinc, std::string_view password, bool encrypted);
  // Copies of the open table's index and BLOB headers; false (header
  // untouched) on a closed cursor and, for the BLOB header, a table without
  // BLOB fields.
  static bool GetIndexHeaderInfo(const TDataCursor& cursor, TTableFileHeader::TImage& header);
  static bool GetBlobHeaderInfo(const TDataCursor& cursor, TTableFileHeader::TImage& header);
  // The time of the last update (stored value plus 693594 days) and the
  // password text, of the open table or from the data header.
  double GetLastUpdated();
  std::string GetHeaderText2();

 private:
  // CreateTable up to its close: the cursor holds the new table.
  // With claim, a local table on disk is claimed under its own name (see
  // engine/core/rewrite_claim.h) before its first file is made; the caller
  // completes the claim once the table is whole.
  void CreateHeld(TTableDefinition definition, bool overwrite, const std::vector<std::string>* stop_words,
                  const TCharSet& space_chars, const TCharSet& include_chars,
                  std::unique_ptr<TRewriteClaim>* claim = nullptr);
  // The checks of a cursor letting its open table go, open, to another.
  void CheckMayGiveUpOpenTable() const;
};

}  // namespace vorlek
