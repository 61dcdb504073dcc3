// The definition and maintenance statements: each acts on its one named
// table through the statement's target cursor (made at verification, not
// opened), after the statement's IF [NOT] EXISTS test, with the statement's
// events relayed while the table operation reports progress or data loss.
#include <string>
#include <vector>

#include "engine/core/client_file_names.h"
#include "engine/core/data_directory.h"
#include "engine/core/session.h"
#include "engine/core/data_engine.h"
#include "engine/core/index_desc.h"
#include "engine/lib/text_utils.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

namespace {

// Closes the target cursor on every path out of an executor and takes the
// relayed events off it again.
class TTargetOpening {
 public:
  // Keeps only a reference, so the cursor must outlive the guard. Each executor declares the guard
  // before its first SetExclusiveOpen or OpenCursor, so a throw from any later step still closes
  // the cursor and detaches the relays.
  explicit TTargetOpening(TDataCursor& cursor) : cursor_(cursor) {}
  ~TTargetOpening() {
    // A close error is swallowed because a destructor that throws while an executor's own
    // exception is unwinding would end the program. The event resets below still run after a
    // failed close.
    try {
      cursor_.CloseCursor();
    } catch (...) {
    }
    // Assigning empty event values drops the query pointer that each relay was given. After the
    // executor returns, no cursor event reaches this query.
    cursor_.SetProgressEvent({});
    cursor_.SetDataLossEvent({});
    cursor_.SetSteppedProgressEvent({});
    cursor_.SetRepairLogEvent({});
  }
  // Copying is deleted so that one cursor is never closed and reset by two guards.
  TTargetOpening(const TTargetOpening&) = delete;
  TTargetOpening& operator=(const TTargetOpening&) = delete;

 private:
  TDataCursor& cursor_;
};

// Each relay function receives the TDataQuery that was stored next to it in the event value, as
// void*. It casts that pointer back and forwards the arguments.
void RelayProgressTo(void* query, uint16_t percent) { static_cast<TDataQuery*>(query)->RelayProgress(percent); }

// The cause enum is passed on as its uint8_t value. continue_operation and stop_asking are passed
// by reference, so the query's answers flow back to the running table operation.
void RelayDataLossTo(void* query, TDataLossCause cause, std::string_view text, bool& continue_operation,
                     bool& stop_asking) {
  static_cast<TDataQuery*>(query)->RelayDataLost(static_cast<uint8_t>(cause), text, continue_operation, stop_asking);
}

void RelaySteppedProgressTo(void* query, std::string_view step, uint16_t percent) {
  static_cast<TDataQuery*>(query)->RelaySteppedProgress(step, percent);
}

void RelayLogTo(void* query, std::string_view line) { static_cast<TDataQuery*>(query)->RelayLog(line); }

// Attaches only the progress and data-loss relays; CREATE INDEX and ALTER TABLE use this pair.
// OPTIMIZE attaches progress alone, and REPAIR attaches stepped progress and log.
void ConnectProgressAndDataLoss(TDataQuery& query, TDataCursor& cursor) {
  cursor.SetProgressEvent({&RelayProgressTo, &query});
  cursor.SetDataLossEvent({&RelayDataLossTo, &query});
}

// Every executor opens the target exclusively; only CREATE INDEX looks at
// the table shared first.
void SetExclusiveOpen(TDataCursor& cursor, bool exclusive) {
  // The cursor is closed first so that the new flag applies to the next open, not to an open
  // already in place.
  cursor.CloseCursor();
  cursor.SetExclusive(exclusive);
}

}  // namespace

bool TDataQuery::TargetTableExists() const {
  // Looks in the statement's target database when one is set, otherwise in the session's database,
  // using the table name the target cursor holds.
  TDataDirectory& database = target_database != nullptr ? *target_database : GetDatabase();
  return database.TableExists(result_cursor->TableNameValue(), false, false);
}

// Returns false only for statement kinds not listed here. Every listed kind returns true once its
// executor returns.
bool TDataQuery::ExecuteDefinition() {
  switch (statement_kind) {
    case kStatementCreateTable:
      ExecuteCreateTable();
      return true;
    case kStatementCreateIndex:
      ExecuteCreateIndex();
      return true;
    case kStatementDropIndex:
      ExecuteDropIndex();
      return true;
    case kStatementDropTable:
      ExecuteDropTable();
      return true;
    case kStatementRenameTable:
      ExecuteRenameTable();
      return true;
    case kStatementEmptyTable:
      ExecuteEmptyTable();
      return true;
    case kStatementAlterTable:
      ExecuteAlterTable();
      return true;
    case kStatementOptimizeTable:
      ExecuteOptimizeTable();
      return true;
    case kStatementExportTable:
      // EXPORT and IMPORT share one executor, and the flag picks the direction. VERIFY and REPAIR
      // also share one, where true means check only.
      ExecuteExportImport(true);
      return true;
    case kStatementImportTable:
      ExecuteExportImport(false);
      return true;
    case kStatementVerifyTable:
      ExecuteRepairTable(true);
      return true;
    case kStatementRepairTable:
      ExecuteRepairTable(false);
      return true;
    default:
      return false;
  }
}

void TDataQuery::ExecuteCreateTable() {
  TDataCursor& cursor = *result_cursor;
  // rows_affected is reset before the IF NOT EXISTS test, so a skipped create still reports 0. The
  // cursor is never opened here, so no guard is needed.
  rows_affected = 0;
  if (if_not_exists != 0 && TargetTableExists()) return;
  SetExclusiveOpen(cursor, true);
  TTableDefinition definition;
  definition.fields = field_descs;
  // Slot 0 of index_descs becomes the primary index and every later slot a secondary index. An
  // empty list leaves the primary index at its default.
  if (!index_descs.empty()) definition.primary_index = index_descs[0];
  for (size_t i = 1; i < index_descs.size(); ++i) definition.secondary_indexes.push_back(index_descs[i]);
  definition.text_index = text_index_desc;
  definition.description = description;
  definition.locale_id = locale_id;
  definition.user_major_version = user_major_version;
  definition.user_minor_version = user_minor_version;
  definition.index_page_size = index_page_size;
  definition.blob_block_size = blob_block_size;
  // LAST AUTOINC is copied only when it was written. An omitted clause keeps the definition's
  // default instead of 0.
  if (last_auto_inc_given != 0) definition.last_autoinc = last_auto_inc;
  definition.encrypted = encrypted != 0;
  // The password is set only for an encrypted table. Each full-text option below is passed only
  // when given: stop words as a pointer or null, and character sets as an empty TCharSet
  // otherwise.
  if (encrypted != 0) definition.password = password;
  // Never over an existing table: creating one that is there raises 13060
  // and leaves the table as it was.
  cursor.CreateTable(std::move(definition), false, stop_words_given != 0 ? &stop_words : nullptr,
                     space_chars_given != 0 ? space_chars : TCharSet{},
                     include_chars_given != 0 ? include_chars : TCharSet{});
}

void TDataQuery::ExecuteCreateIndex() {
  TDataCursor& cursor = *result_cursor;
  rows_affected = 0;
  // With no index descriptor nothing is added, and rows_affected stays 0.
  if (index_descs.empty()) return;
  const TIndexDesc& desc = index_descs.front();
  TTargetOpening opening(cursor);
  // The name check uses a shared open and then closes again. With IF NOT EXISTS, a name already
  // present ends the statement before any exclusive open.
  SetExclusiveOpen(cursor, false);
  cursor.OpenCursor();
  const bool exists = cursor.IndexNameExists(desc);
  cursor.CloseCursor();
  if (if_not_exists != 0 && exists) return;
  // A plain SetExclusive is enough here because the cursor was just closed.
  cursor.SetExclusive(true);
  cursor.OpenCursor();
  ConnectProgressAndDataLoss(*this, cursor);
  // A unique index over duplicate keys deletes records only when someone
  // listens for the loss and agrees to each one; without a listener the add
  // fails with the key violation and the table keeps every record.
  cursor.AddSecondaryIndex(desc, owner->HasDataLostEvent());
}

void TDataQuery::ExecuteDropIndex() {
  TDataCursor& cursor = *result_cursor;
  rows_affected = 0;
  TTargetOpening opening(cursor);
  // The cursor is opened exclusively before any check, so even an IF EXISTS no-op holds the table
  // exclusively for a moment.
  SetExclusiveOpen(cursor, true);
  cursor.OpenCursor();
  // The name PRIMARY, compared through SameIndexName, means the primary key. With IF EXISTS, a
  // table whose primary index is the record-ID default counts as having none, and nothing is
  // dropped. Otherwise the drop uses the display-name constant, not the text the statement wrote.
  if (SameIndexName(index_name, "PRIMARY")) {
    const bool default_primary = cursor.HasRecordIDPrimaryIndex();
    if (if_exists != 0 && default_primary) return;
    cursor.DeleteIndex(kPrimaryIndexDisplayName);
    return;
  }
  // Only IF EXISTS probes for the name. Without it, the name goes to DeleteIndex unchecked.
  if (if_exists != 0) {
    TIndexDesc probe;
    probe.name = index_name;
    if (!cursor.IndexNameExists(probe)) return;
  }
  cursor.DeleteIndex(index_name);
}

void TDataQuery::ExecuteDropTable() {
  rows_affected = 0;
  // This executor never opens the cursor, so DropTable and RenameTable need no guard.
  if (if_exists != 0 && !TargetTableExists()) return;
  SetExclusiveOpen(*result_cursor, true);
  result_cursor->DeleteTable();
}

void TDataQuery::ExecuteRenameTable() {
  rows_affected = 0;
  // IF EXISTS is tested before the name check, so a missing table with IF EXISTS skips validation.
  // The error text is cut to kMaxShortTextLength - 23 characters because the prefix "Invalid new
  // table name " is 23 characters long, which keeps the whole message within kMaxShortTextLength.
  if (if_exists != 0 && !TargetTableExists()) return;
  // The new name is a plain table name: a directory part would move the
  // table's files out of its database's folder.
  if (new_table_name.find_first_of("\\/") != std::string::npos || new_table_name == "." || new_table_name == "..")
    RaiseExecError("Invalid new table name " + new_table_name.substr(0, kMaxShortTextLength - 23));
  SetExclusiveOpen(*result_cursor, true);
  result_cursor->RenameTable(new_table_name);
}

void TDataQuery::ExecuteEmptyTable() {
  TDataCursor& cursor = *result_cursor;
  rows_affected = 0;
  if (if_exists != 0 && !TargetTableExists()) return;
  TTargetOpening opening(cursor);
  SetExclusiveOpen(cursor, true);
  cursor.OpenCursor();
  // The count is read before emptying, so rows_affected reports how many records were removed.
  rows_affected = cursor.GetRecordCount();
  cursor.EmptyTable();
}

}  // namespace vorlek

namespace vorlek {

void TDataQuery::ExecuteOptimizeTable() {
  TDataCursor& cursor = *result_cursor;
  rows_affected = 0;
  if (if_exists != 0 && !TargetTableExists()) return;
  TTargetOpening opening(cursor);
  SetExclusiveOpen(cursor, true);
  // Only the progress relay is attached. The cursor stays closed but exclusive, and the count that
  // OptimizeTable returns becomes rows_affected.
  cursor.SetProgressEvent({&RelayProgressTo, this});
  rows_affected = cursor.OptimizeTable(index_name, no_backup != 0, true);
}

void TDataQuery::ExecuteRepairTable(bool verify_only) {
  TDataCursor& cursor = *result_cursor;
  rows_affected = 0;
  if (if_exists != 0 && !TargetTableExists()) return;
  TTargetOpening opening(cursor);
  SetExclusiveOpen(cursor, true);
  // Repair reports stepped progress and log lines instead of plain percent progress.
  cursor.SetSteppedProgressEvent({&RelaySteppedProgressTo, this});
  cursor.SetRepairLogEvent({&RelayLogTo, this});
  // VERIFY never forces an index rebuild, even if FORCEINDEXREBUILD was written. REPAIR forces one
  // only when that clause was given.
  cursor.RepairTable(verify_only, false, true, true, !verify_only && force_index_rebuild != 0);
}

}  // namespace vorlek

namespace vorlek {

// With no COLUMNS clause, this fills column_list with every field name in field-number order (1
// through GetFieldCount) and returns the matching descriptors, so later code sees the list as if
// it had been written. With a list, more than kMaxResultColumns names raises an error, and each
// name is otherwise resolved through FindField.
std::vector<const TFieldDesc*> TDataQuery::BuildTransferColumns(TDataCursor& cursor) {
  std::vector<const TFieldDesc*> fields;
  if (column_list == nullptr) {
    column_list = std::make_unique<std::vector<std::string>>();
    for (uint16_t number = 1; number <= cursor.GetFieldCount(); ++number) {
      const TFieldDesc& desc = cursor.GetFieldDesc(number);
      column_list->push_back(desc.name);
      fields.push_back(&desc);
    }
    return fields;
  }
  if (column_list->size() > kMaxResultColumns) RaiseExecError("Too many columns");
  for (const std::string& name : *column_list) fields.push_back(&cursor.FindField(name));
  return fields;
}

void TDataQuery::ExecuteExportImport(bool to_file) {
  TDataCursor& cursor = *result_cursor;
  rows_affected = 0;
  if (if_exists != 0 && !TargetTableExists()) return;
  // On a server session, the written name is replaced by a ClientFilePath result. That path is
  // built from the database folder, the table name and an error code chosen by direction.
  TDataDirectory& database = target_database != nullptr ? *target_database : GetDatabase();
  TDelimitedTextOptions options;
  options.file_name = file_name;
  // A server's client names only a plain file in the database's folder.
  if (GetSession().IsServerSession())
    options.file_name = ClientFilePath(database.Path(), file_name, to_file ? VORLEK_EXPORTERROR : VORLEK_IMPORTERROR,
                                       cursor.TableNameValue());
  options.delimiter = delimiter;
  options.date_format = date_format;
  options.time_format = time_format;
  options.decimal_separator = decimal_separator;
  options.headers = with_headers != 0;
  options.want_progress = true;
  // The guard is declared after the options are built, so a failure up to this point happens
  // before any open.
  TTargetOpening opening(cursor);
  SetExclusiveOpen(cursor, true);
  cursor.OpenCursor();
  // An import with headers takes its column list from the file.
  const bool from_headers = !to_file && with_headers != 0 && column_list == nullptr;
  // An export always gets a field list. So does an import without headers or with a COLUMNS
  // clause: it gets either the named columns or every table field.
  if (!from_headers) options.fields = BuildTransferColumns(cursor);
  cursor.SetProgressEvent({&RelayProgressTo, this});
  // The count returned by the export or the import becomes rows_affected.
  rows_affected = to_file ? cursor.ExportTable(options) : cursor.ImportTable(options);
}

}  // namespace vorlek

namespace vorlek {

void TDataQuery::ExecuteAlterTable() {
  TDataCursor& cursor = *result_cursor;
  rows_affected = 0;
  if (if_exists != 0 && !TargetTableExists()) return;
  // A statement that alters nothing leaves the table alone.
  if (table_options_changed == 0 && last_auto_inc_given == 0) return;
  TAlterTableDefinition definition;
  definition.locale_id = locale_id;
  definition.user_major_version = user_major_version;
  definition.user_minor_version = user_minor_version;
  definition.encrypted = encrypted != 0;
  if (encrypted != 0) definition.password = password;
  definition.description = description;
  definition.blob_block_size = blob_block_size;
  definition.index_page_size = index_page_size;
  // -1 marks LAST AUTOINC as not given, because the parser accepts 0 as a real value.
  definition.last_autoinc = last_auto_inc_given != 0 ? last_auto_inc : -1;
  definition.fields = field_descs;
  if (!index_descs.empty()) definition.primary_index = index_descs[0];
  for (size_t i = 1; i < index_descs.size(); ++i) definition.secondary_indexes.push_back(index_descs[i]);
  definition.text_index = text_index_desc;
  // The full-text options are copied only when the statement gave them. The other settings above
  // are always copied.
  if (stop_words_given != 0) definition.stop_words = stop_words;
  if (space_chars_given != 0) definition.space_chars = space_chars;
  if (include_chars_given != 0) definition.include_chars = include_chars;
  definition.no_backup = no_backup != 0;
  TTargetOpening opening(cursor);
  SetExclusiveOpen(cursor, true);
  // The cursor is left closed but exclusive. Progress and data-loss relays are attached before
  // AlterTable runs.
  ConnectProgressAndDataLoss(*this, cursor);
  cursor.AlterTable(definition);
}

}  // namespace vorlek
