// The table operations of a remote cursor: each one request to its twin on
// the server.
#include "engine/cursor/cursor_remote_table_operations.h"

#include "engine/core/data_file.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_remote.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// The cursor's life
// ---------------------------------------------------------------------------

void TCursorRemoteTableOperations::MadeCursor(bool no_server_cursor) {
  // With no_server_cursor set, no request is sent here, so no twin is created on the server for
  // this cursor; otherwise the twin is made under the directory's remote handle.
  if (!no_server_cursor) remote_.CreateServerCursor(cursor_.Directory().RemoteHandle());
}

void TCursorRemoteTableOperations::LeavingCursor() noexcept {
  // A query result's cursor, and a cursor whose remote handle is 0, send no free request, so
  // leaving costs no round trip for them.
  if (cursor_.QueryResult() || remote_.Handle() == 0) return;
  // Any failure of the free request is swallowed: the method is noexcept, so an escaping exception
  // would end the program.
  try {
    remote_.FreeServerCursor();
  } catch (...) {
  }
}

// use_current_reply goes on to the site's remote open unchanged.
void TCursorRemoteTableOperations::OpenTable(bool use_current_reply) { Site().OpenRemote(use_current_reply); }

void TCursorRemoteTableOperations::CloseTable(std::exception_ptr& failure) { Site().CloseRemoteSteps(failure); }

void TCursorRemoteTableOperations::Refresh() { remote_.Refresh(); }

// ---------------------------------------------------------------------------
// Table operations
// ---------------------------------------------------------------------------

std::string TCursorRemoteTableOperations::GetDataHeader(TTableFileHeader::TImage& header) {
  // A closed cursor asks the server, whose reply fills header and gives the returned text; an open
  // cursor copies the header the channel already holds and returns an empty string without a
  // request.
  if (!cursor_.IsOpen()) return remote_.GetDataHeader(header);
  header = remote_.DataHeader();
  return {};
}

void TCursorRemoteTableOperations::SetUpCreatedTable(const TTableDefinition& definition, bool overwrite,
                                                     const std::vector<std::string>* stop_words,
                                                     const TCharSet& space_chars, const TCharSet& include_chars) {
  // The temporary flag is taken from the cursor's open options, not from the caller, so the server
  // creates the table the way this cursor will open it.
  remote_.CreateTable(definition, cursor_.OpenOptions().temporary, overwrite, stop_words, space_chars, include_chars);
}

void TCursorRemoteTableOperations::OpenAfterCreate() {
  // Closing and opening again sends the open request through the usual path, so the cursor reaches
  // the table the server has just created.
  cursor_.CloseCursor();
  cursor_.OpenCursor();
}

void TCursorRemoteTableOperations::TableDeleted() { remote_.DeleteTable(); }

void TCursorRemoteTableOperations::TableRenamed(std::string_view new_name) { remote_.RenameTable(new_name); }

void TCursorRemoteTableOperations::EmptyTable() { remote_.EmptyTable(); }

std::optional<uint32_t> TCursorRemoteTableOperations::OpenRecordSize() const {
  // Answered from the client's copy of the data header: a 16-bit value at a fixed offset, with no
  // request to the server.
  return ReadUInt16Value(remote_.DataHeader().data() + kDataHeaderRecordSizeOffset);
}

// ---------------------------------------------------------------------------
// Index definitions and passes
// ---------------------------------------------------------------------------

void TCursorRemoteTableOperations::AddIndex(const TIndexDesc& desc, bool primary, bool ignore_duplicates) {
  // primary only picks which request is sent; both carry ignore_duplicates and the same stored
  // fields.
  if (primary)
    remote_.AddPrimaryIndex(desc, ignore_duplicates, FieldSet().StoredFields());
  else
    remote_.AddSecondaryIndex(desc, ignore_duplicates, FieldSet().StoredFields());
}

void TCursorRemoteTableOperations::DeleteIndexAt(std::string_view name, uint8_t slot) {
  // The name and the slot the base class looked up by name both go to the server.
  remote_.DeleteIndex(name, slot);
}

void TCursorRemoteTableOperations::DeleteEveryIndex() { remote_.DeleteAllIndexes(); }

uint32_t TCursorRemoteTableOperations::Optimize(std::string_view index_name, bool no_backup, bool want_progress) {
  // The reply carries no count, so callers get 0 whatever the server did and must not read it as a
  // number of records.
  remote_.OptimizeTable(index_name, no_backup, want_progress);
  return 0;
}

void TCursorRemoteTableOperations::Copy(std::string_view dest_database, std::string_view dest_table_name,
                                        bool copy_indexes, bool want_progress) {
  remote_.CopyTable(dest_database, dest_table_name, copy_indexes, want_progress);
}

uint32_t TCursorRemoteTableOperations::Import(const TDelimitedTextOptions& options) {
  // As with Optimize, the 0 is no count of imported records.
  remote_.ImportTable(options);
  return 0;
}

uint32_t TCursorRemoteTableOperations::Export(const TDelimitedTextOptions& options) {
  // As with Optimize, the 0 is no count of exported records.
  remote_.ExportTable(options);
  return 0;
}

void TCursorRemoteTableOperations::Alter(const TAlterTableDefinition& definition) { remote_.AlterTable(definition); }

bool TCursorRemoteTableOperations::Repair(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
                                          bool force_index_rebuild) {
  // The repair's answer is the server's, passed back as it stands.
  return remote_.RepairTable(verify_only, adopt_blob_owners, want_progress, want_log, force_index_rebuild);
}

void TCursorRemoteTableOperations::Upgrade(bool want_progress, bool want_log) {
  remote_.UpgradeTable(want_progress, want_log);
}

std::vector<uint8_t> TCursorRemoteTableOperations::SaveStream(uint8_t mode, bool want_progress) {
  // The stream image comes back from the server as one byte vector.
  return remote_.SaveToStream(mode, want_progress);
}

void TCursorRemoteTableOperations::LoadStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress,
                                              bool want_error_event) {
  // want_progress and want_error_event ask the server for its callbacks during the load.
  remote_.LoadFromStream(stream, mode, want_progress, want_error_event);
}

}  // namespace vorlek
