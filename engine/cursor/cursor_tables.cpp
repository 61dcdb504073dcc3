// Whole-table operations of the cursor: create, delete, rename and empty a
// table, and the moves and forwards that optimize, copy and alter build on.
// Where a local and a remote cursor differ, the step is the cursor's chosen
// table operations' (cursor_table_operations.h).
#include "engine/cursor/cursor_tables.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/rewrite_claim.h"
#include "engine/cursor/cursor_table_operations.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_alter.h"
#include "engine/cursor/table_definition.h"

namespace vorlek {

namespace {

// Index page and BLOB block sizes are whole multiples of this.
inline constexpr int64_t kTableSizeUnit = 8;

int32_t RoundUpToUnit(int32_t size) {
  // A size of zero or less passes through unchanged and is left to the validation that follows in
  // CreateHeld. Otherwise it rounds up to the next multiple of 8, e.g. 1020 becomes 1024 while
  // 1000 stays. The 64-bit sum is capped at INT32_MAX, so 2147483647 stays 2147483647 instead of
  // wrapping.
  if (size <= 0) return size;
  const int64_t rounded = (int64_t{size} + kTableSizeUnit - 1) / kTableSizeUnit * kTableSizeUnit;
  return static_cast<int32_t>(std::min<int64_t>(rounded, INT32_MAX));
}

}  // namespace

// ---------------------------------------------------------------------------
// Create
// ---------------------------------------------------------------------------

void TCursorTables::CreateTable(TTableDefinition definition, bool overwrite, const std::vector<std::string>* stop_words,
                                const TCharSet& space_chars, const TCharSet& include_chars) {
  // CreateHeld fills the claim only for a lasting local table; the claim is completed only after
  // the cursor has closed the new table, so a failure before that point never reaches Complete.
  std::unique_ptr<TRewriteClaim> claim;
  CreateHeld(std::move(definition), overwrite, stop_words, space_chars, include_chars, &claim);
  cursor_.CloseCursor();
  if (claim) claim->Complete();
}

void TCursorTables::CreateTableOpen(TTableDefinition definition) {
  static const TCharSet kNoChars;
  // No overwrite, no stop-word list and empty character sets; the chosen table operations then
  // leave the cursor open on the new table.
  CreateHeld(std::move(definition), false, nullptr, kNoChars, kNoChars);
  TableOperations().OpenAfterCreate();
}

void TCursorTables::HandOverOpenTable(TDataCursor& next) {
  // The checks run before anything moves: this cursor must be able to give up its table, the taker
  // must hold table files in the same directory and be closed. Only then is the table released, so
  // a failed check leaves this cursor as it was.
  TCursorTables taker(next);
  CheckMayGiveUpOpenTable();
  if (!taker.TableOperations().HoldsTableFiles() || &next.Directory() != &cursor_.Directory())
    cursor_.RaiseCursorError(VORLEK_OSEACCES);
  next.CheckClosed();
  taker.TakeOverOpenTable(ReleaseOpenTable());
}

void TCursorTables::CheckMayGiveUpOpenTable() const {
  // VORLEK_OSEBADF without an open table. VORLEK_OSEACCES when the files are the server's, the
  // cursor is not exclusive, another opener shares the table, or a transaction is running on it.
  if (!cursor_.IsOpen() || cursor_.TablePointer() == nullptr) cursor_.RaiseCursorError(VORLEK_OSEBADF);
  if (!TableOperations().HoldsTableFiles() || !cursor_.Exclusive() || cursor_.TablePointer()->OpenerCount() != 1 ||
      cursor_.TablePointer()->InTransaction())
    cursor_.RaiseCursorError(VORLEK_OSEACCES);
}

TDataTable& TCursorTables::ReleaseOpenTableToKeep() {
  CheckMayGiveUpOpenTable();
  return ReleaseOpenTable();
}

void TCursorTables::TakeOverOpenTable(TDataTable& table) {
  // Then the cursor takes the table as if it had just made it, with the text-index locale read
  // from the table and default text parameters, and opens it through OpenCreatedTable.
  if (!TableOperations().HoldsTableFiles() || &table.Directory() != &cursor_.Directory())
    cursor_.RaiseCursorError(VORLEK_OSEACCES);
  cursor_.CheckClosed();
  TakeCreatedTable(table);
  SetTextIndexLocale(table.GetLocaleID());
  UseDefaultTextIndexParams();
  OpenCreatedTable();
}

// The open of a table the cursor has just created, which the table
// operations make after the create (cursor_operation_site.h).
void TDataCursor::OpenCreatedTable() {
  // Field descriptors and the index selection are cleared so OpenLocal builds them from the table
  // and no index is selected.
  field_set_.Descriptors().clear();
  field_set_.SetFieldCount(0);
  index_ = TCursorIndex{};
  index_.number = kNoIndexSelected;
  try {
    // Counted and joined as the directory's open of a table it hands over.
    TDataTable& table = *table_;
    // The statement count is raised only when the query result is the open state's second result;
    // the join into the directory's transaction happens either way.
    if (query_result_ == open_state_.SecondResult()) table.IncStatementCount();
    directory_->JoinTransaction(table, query_result_);
    OpenLocal();
  } catch (...) {
    // Any failure closes the cursor again; an error from that close is dropped so that the first
    // failure is the one rethrown.
    try {
      CloseCursor();
    } catch (...) {
    }
    throw;
  }
}

void TCursorTables::CreateHeld(TTableDefinition definition, bool overwrite, const std::vector<std::string>* stop_words,
                               const TCharSet& space_chars, const TCharSet& include_chars,
                               std::unique_ptr<TRewriteClaim>* claim) {
  // The implicit transaction is committed before the checks, which then need an exclusive,
  // writable cursor.
  cursor_.CommitImplicit();
  cursor_.CheckExclusive();
  cursor_.CheckWritable();
  // The cursor takes the new table for a moment: one it holds already would
  // lose its opener.
  cursor_.CheckClosed();
  // Both sizes are rounded before validation, so the validator judges exactly the sizes the
  // directory will store.
  definition.index_page_size = RoundUpToUnit(definition.index_page_size);
  definition.blob_block_size = RoundUpToUnit(definition.blob_block_size);
  {
    // Copies of the names give the validator the table and database for its errors.
    const std::string table_name = cursor_.GetTableName();
    const std::string database_name = cursor_.GetDatabaseName();
    ValidateTableDefinition(definition, {.table = table_name, .database = database_name});
  }
  const bool temporary = cursor_.OpenOptions().temporary;
  const std::string& table_name = cursor_.TableNameValue();
  TDataDirectory& directory = cursor_.Directory();
  // A claim is made only when the caller asked for one, the table is lasting, its files are this
  // process's, and the directory is not held in memory.
  const bool claimed =
      claim != nullptr && !temporary && TableOperations().HoldsTableFiles() && !directory.IsMemory();
  // What a create or copy that died half way left under the name is no
  // table: it goes before the name is looked at.
  if (claimed && TRewriteClaim::Exists(directory, table_name)) TRewriteClaim::RemoveDead(directory, table_name);
  // Without overwrite, an existing table of that name raises VORLEK_TABLEEXISTS.
  if (!overwrite && directory.TableExists(table_name, false, temporary)) cursor_.RaiseCursorError(VORLEK_TABLEEXISTS);
  // A table being made is claimed under its own name until it is whole, so
  // that a kill on the way leaves no table rather than half of one. A name
  // claimed already is a rewrite's temporary table (or another user's new
  // table), whose claim covers it.
  if (claimed && !TRewriteClaim::Exists(directory, table_name))
    *claim = std::make_unique<TRewriteClaim>(directory, table_name, table_name);

  // The directory makes the table and the cursor holds it before the set-up. If the set-up fails,
  // the cursor is closed, any error from that close is dropped, and the set-up's error is
  // rethrown.
  TakeCreatedTable(cursor_.Directory().CreateTable(table_name, temporary, definition));
  try {
    TableOperations().SetUpCreatedTable(definition, overwrite, stop_words, space_chars, include_chars);
  } catch (...) {
    try {
      cursor_.CloseCursor();
    } catch (...) {
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Delete, rename, empty
// ---------------------------------------------------------------------------

void TCursorTables::DeleteTable() {
  cursor_.CommitImplicit();
  cursor_.CheckClosed();
  TTableFileHeader::TImage header{};
  // The header is read only for what the read raises: a failure there stops the delete before the
  // directory removes anything. The image itself is not used afterwards.
  cursor_.GetDataHeader(header);
  cursor_.Directory().DeleteTable(cursor_.TableNameValue());
  TableOperations().TableDeleted();
}

void TCursorTables::RenameTable(std::string_view new_name) {
  cursor_.CommitImplicit();
  cursor_.CheckClosed();
  TTableFileHeader::TImage header{};
  // As in the delete, the data header read must pass before the directory renames; the rename
  // stays in the same directory and keeps no backup.
  cursor_.GetDataHeader(header);
  cursor_.Directory().RenameTable(cursor_.TableNameValue(), cursor_.Directory(), new_name, false);
  TableOperations().TableRenamed(new_name);
}

void TCursorTables::EmptyTable() {
  cursor_.CommitImplicit();
  cursor_.CheckExclusive();
  cursor_.CheckWritable();
  // After the commit and the exclusive and writable checks, VORLEK_OSEBADF when the cursor holds
  // no open table.
  if (!cursor_.IsOpen() || cursor_.TablePointer() == nullptr) cursor_.RaiseCursorError(VORLEK_OSEBADF);
  TableOperations().EmptyTable();
}

// ---------------------------------------------------------------------------
// Moves and forwards
// ---------------------------------------------------------------------------

void TCursorTables::RenameToBackup() {
  // The same name with the backup flag set: the directory forms the backup's name itself.
  cursor_.Directory().RenameTable(cursor_.TableNameValue(), cursor_.Directory(), cursor_.TableNameValue(), true);
}

void TCursorTables::MoveTableTo(TDataDirectory& target, std::string_view new_name) {
  // A rename into another directory, possibly under a new name, with no backup kept.
  cursor_.Directory().RenameTable(cursor_.TableNameValue(), target, new_name, false);
}

void TCursorTables::BackupIndexFile(std::string_view directory_path) {
  // Both file copies need the open table and raise VORLEK_OSEBADF without it.
  if (!cursor_.IsOpen() || cursor_.TablePointer() == nullptr) cursor_.RaiseCursorError(VORLEK_OSEBADF);
  cursor_.Table().CopyFilesTo(directory_path);
}

void TCursorTables::CopyTableFiles(std::string_view directory_path, bool keep_index, bool delete_backup) {
  if (!cursor_.IsOpen() || cursor_.TablePointer() == nullptr) cursor_.RaiseCursorError(VORLEK_OSEBADF);
  cursor_.Table().CopyTable(directory_path, keep_index, delete_backup);
}

void TCursorTables::SetTableInfo(uint32_t locale_id, uint16_t user_major_version, uint16_t user_minor_version,
                                 std::string_view description, int32_t index_page_size, int32_t blob_block_size,
                                 int32_t last_autoinc, std::string_view password, bool encrypted) {
  if (!cursor_.IsOpen() || cursor_.TablePointer() == nullptr) cursor_.RaiseCursorError(VORLEK_OSEBADF);
  // The table's setter takes its arguments in another order: last AutoInc value, BLOB block size,
  // index page size, then description, password, encrypted flag and the minor version last. Any
  // change must keep this mapping.
  cursor_.Table().SetTableInfo(locale_id, user_major_version, last_autoinc, blob_block_size, index_page_size,
                               description, password, encrypted, user_minor_version);
}

bool TCursorTables::GetIndexHeaderInfo(const TDataCursor& cursor, TTableFileHeader::TImage& header) {
  // Returns false instead of raising when no table is open, and leaves header untouched then.
  if (!cursor.IsOpen() || cursor.TablePointer() == nullptr) return false;
  header = cursor.Table().GetIndexHeader();
  return true;
}

bool TCursorTables::GetBlobHeaderInfo(const TDataCursor& cursor, TTableFileHeader::TImage& header) {
  // Also false when the table has no BLOB fields, so no BLOB header is reported for such a table.
  if (!cursor.IsOpen() || cursor.TablePointer() == nullptr || cursor.Table().GetBlobFieldCount() == 0) return false;
  header = cursor.Table().GetBlobHeader();
  return true;
}

double TCursorTables::GetLastUpdated() {
  // A local open cursor asks the live table. A remote or closed cursor reads the data header,
  // whose stored value is offset by kLastUpdateBias.
  if (cursor_.IsOpen() && TableOperations().HoldsTableFiles()) return cursor_.Table().GetLastUpdated();
  TTableFileHeader::TImage image{};
  cursor_.GetDataHeader(image);
  return TDataFileHeader(image).StoredLastUpdate() + kLastUpdateBias;
}

std::string TCursorTables::GetHeaderText2() {
  // A local open cursor returns the open table's password. Otherwise it returns the password text
  // that GetDataHeader gives back after the header read.
  if (cursor_.IsOpen() && TableOperations().HoldsTableFiles()) return cursor_.Table().GetPassword();
  TTableFileHeader::TImage image{};
  return cursor_.GetDataHeader(image);
}

// ---------------------------------------------------------------------------
// The cursor's forwards
// ---------------------------------------------------------------------------

void TCursorOperationCalls::CreateTable(TTableDefinition definition, bool overwrite,
                                        const std::vector<std::string>* stop_words, const TCharSet& space_chars,
                                        const TCharSet& include_chars) {
  // Each forward builds a fresh TCursorTables over the operation cursor; no state is kept between
  // calls.
  TCursorTables(OperationCursor())
      .CreateTable(std::move(definition), overwrite, stop_words, space_chars, include_chars);
}

void TCursorOperationCalls::DeleteTable() { TCursorTables(OperationCursor()).DeleteTable(); }

void TCursorOperationCalls::RenameTable(std::string_view new_name) {
  TCursorTables(OperationCursor()).RenameTable(new_name);
}

void TCursorOperationCalls::EmptyTable() { TCursorTables(OperationCursor()).EmptyTable(); }

void TCursorOperationCalls::RenameToBackup() { TCursorTables(OperationCursor()).RenameToBackup(); }

void TCursorOperationCalls::MoveTableTo(TDataDirectory& target, std::string_view new_name) {
  TCursorTables(OperationCursor()).MoveTableTo(target, new_name);
}

void TCursorOperationCalls::BackupIndexFile(std::string_view directory_path) {
  TCursorTables(OperationCursor()).BackupIndexFile(directory_path);
}

void TCursorOperationCalls::CopyTableFiles(std::string_view directory_path, bool keep_index, bool delete_backup) {
  TCursorTables(OperationCursor()).CopyTableFiles(directory_path, keep_index, delete_backup);
}

void TCursorOperationCalls::SetTableInfo(uint32_t locale_id, uint16_t user_major_version, uint16_t user_minor_version,
                                         std::string_view description, int32_t index_page_size, int32_t blob_block_size,
                                         int32_t last_autoinc, std::string_view password, bool encrypted) {
  TCursorTables(OperationCursor())
      .SetTableInfo(locale_id, user_major_version, user_minor_version, description, index_page_size, blob_block_size,
                    last_autoinc, password, encrypted);
}

bool TCursorOperationCalls::GetIndexHeaderInfo(TTableFileHeader::TImage& header) const {
  return TCursorTables::GetIndexHeaderInfo(OperationCursor(), header);
}

bool TCursorOperationCalls::GetBlobHeaderInfo(TTableFileHeader::TImage& header) const {
  return TCursorTables::GetBlobHeaderInfo(OperationCursor(), header);
}

// Allocated index pages and BLOB blocks of the open table.
uint32_t TDataCursor::GetIndexPageCount() const {
  // CheckOpenCursor raises before the table pointer is dereferenced, so only an open cursor
  // reaches the count.
  CheckOpenCursor();
  return open_state_.Table()->GetIndexPageCount();
}

uint32_t TDataCursor::GetBlobBlockCount() const {
  CheckOpenCursor();
  return open_state_.Table()->GetBlobBlockCount();
}

double TCursorOperationCalls::GetLastUpdated() { return TCursorTables(OperationCursor()).GetLastUpdated(); }

std::string TCursorOperationCalls::GetHeaderText2() { return TCursorTables(OperationCursor()).GetHeaderText2(); }

}  // namespace vorlek
