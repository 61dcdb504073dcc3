// The checks every table operation makes, local or remote, and the local
// cursor's work on the table's files.
#include "engine/cursor/cursor_table_operations.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/engine_file.h"
#include "engine/core/session.h"
#include "engine/core/table_write_group.h"
#include "engine/cursor/cursor_indexes.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_text_params.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/old_data_header.h"
#include "engine/cursor/table_alter.h"
#include "engine/cursor/table_copy.h"
#include "engine/cursor/table_definition.h"
#include "engine/cursor/table_import_export.h"
#include "engine/cursor/table_optimize.h"
#include "engine/cursor/table_repair.h"
#include "engine/cursor/table_stream.h"
#include "engine/cursor/table_upgrade.h"
#include "engine/lib/path_utils.h"

namespace vorlek {

namespace {

// Compares exactly digest.size() bytes, so stored must point at at least that many.
bool SameDigest(const uint8_t* stored, const TMD5Digest& digest) {
  return std::memcmp(stored, digest.data(), digest.size()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The checks both make
// ---------------------------------------------------------------------------

void TCursorTableOperations::CheckOpenCursor() const {
  // An open cursor with no table raises the same bad-handle error as a closed one.
  if (!parts_.open_state.IsOpen() || parts_.open_state.Table() == nullptr) cursor_.RaiseCursorError(VORLEK_OSEBADF);
}

// The implicit transaction is committed before the checks; the writable check runs only when the
// caller's pass writes, which lets a verify-only repair run on a read-only table.
void TCursorTableOperations::CheckClosedRewrite(bool writable) {
  cursor_.CommitImplicit();
  cursor_.CheckClosed();
  cursor_.CheckExclusive();
  if (writable) cursor_.CheckWritable();
}

// Index changes need the cursor open, unlike the rewriting passes, which need it closed.
void TCursorTableOperations::CheckIndexChange() {
  CheckOpenCursor();
  cursor_.CheckExclusive();
  cursor_.CheckWritable();
}

// The open check comes first, then the implicit commit, then exclusive and writable, so a pending
// implicit transaction is committed before any index is built.
void TCursorTableOperations::AddPrimaryIndex(const TIndexDesc& desc, bool ignore_duplicates) {
  CheckOpenCursor();
  cursor_.CommitImplicit();
  cursor_.CheckExclusive();
  cursor_.CheckWritable();
  AddIndex(desc, true, ignore_duplicates);
}

void TCursorTableOperations::AddSecondaryIndex(const TIndexDesc& desc, bool ignore_duplicates) {
  CheckOpenCursor();
  cursor_.CommitImplicit();
  cursor_.CheckExclusive();
  cursor_.CheckWritable();
  AddIndex(desc, false, ignore_duplicates);
}

// The slot is found by name here, once for both kinds: the local delete uses only the slot, while
// the remote one sends name and slot.
void TCursorTableOperations::DeleteIndex(std::string_view name) {
  CheckIndexChange();
  DeleteIndexAt(name, TCursorIndexes(cursor_).SlotNamed(name));
}

void TCursorTableOperations::DeleteAllIndexes() {
  CheckIndexChange();
  DeleteEveryIndex();
}

// Returns the pass's own count; a remote cursor always gives 0.
uint32_t TCursorTableOperations::OptimizeTable(std::string_view index_name, bool no_backup, bool want_progress) {
  CheckClosedRewrite(true);
  return Optimize(index_name, no_backup, want_progress);
}

void TCursorTableOperations::CopyTable(std::string_view dest_database, std::string_view dest_table_name,
                                       bool copy_indexes, bool want_progress) {
  // A copy only commits the implicit transaction: it makes no open, closed, exclusive or writable
  // check.
  cursor_.CommitImplicit();
  Copy(dest_database, dest_table_name, copy_indexes, want_progress);
}

void TCursorTableOperations::AlterTable(const TAlterTableDefinition& definition) {
  CheckClosedRewrite(true);
  Alter(definition);
}

bool TCursorTableOperations::RepairTable(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
                                         bool force_index_rebuild) {
  // !verify_only: a verify pass skips the writable check.
  CheckClosedRewrite(!verify_only);
  return Repair(verify_only, adopt_blob_owners, want_progress, want_log, force_index_rebuild);
}

void TCursorTableOperations::UpgradeTable(bool want_progress, bool want_log) {
  CheckClosedRewrite(true);
  Upgrade(want_progress, want_log);
}

// ---------------------------------------------------------------------------
// Local: open, close, refresh
// ---------------------------------------------------------------------------

void TCursorLocalTableOperations::OpenTable(bool) { Site().OpenLocal(); }

void TCursorLocalTableOperations::CloseTable(std::exception_ptr& failure) { Site().CloseLocalSteps(failure); }

void TCursorLocalTableOperations::Refresh() { Site().RefreshLocal(); }

// ---------------------------------------------------------------------------
// Local: the data header
// ---------------------------------------------------------------------------

std::string TCursorLocalTableOperations::GetDataHeader(TTableFileHeader::TImage& header) {
  // The session is fetched up front because both the open and the closed path look up the password
  // in it.
  TDataSession& session = cursor_.GetSession();
  if (cursor_.IsOpen()) {
    header = cursor_.Table().GetDataHeader();
    TDataFileHeader data(header);
    // An unencrypted table returns an empty string.
    if (!data.Encrypted()) return {};
    const TPasswordCheck check = data.PasswordCheck();
    const TDataPassword* password = session.FindPasswordByDigest(check.data());
    // When the session knows no password with the table's check digest, the table's own password
    // is returned instead.
    return password != nullptr ? password->Password() : cursor_.Table().GetPassword();
  }

  // A closed table: the data file is opened on its own, only for the
  // header, and closed again whatever happens.
  TDataEngine& engine = Engine();
  const std::string& data_extension = engine.TableDataExtension();
  TEngineFile file;
  // A memory directory opens the file in memory.
  file.InMemory = cursor_.Directory().IsMemory();
  // The path joins the directory with the table name under the data extension, the temporary one
  // when the cursor opens a temporary table.
  file.FileName =
      JoinPath(cursor_.Directory().Path(),
               ChangeFileExtension(cursor_.TableNameValue(), data_extension,
                                   cursor_.OpenOptions().temporary ? engine.TableDataTempExtension() : data_extension));
  file.Open();
  // The header is zeroed first, so a short read leaves zeros rather than old bytes past the part
  // that was read.
  header.fill(0);
  uint32_t read = 0;
  {
    // The file lock covers only the seek and read, and is released at the end of this block,
    // before the close.
    TEngineFileLock lock(file);
    file.Seek(kFileSeekStart, 0);
    read = file.Read(header.data(), kTableHeaderSize, true);
  }
  file.Close();

  // The version byte is checked before any length check, so an unknown version raises the
  // bad-signature error even on a short file.
  const uint8_t version = header[kHeaderVersionOffset];
  if (!TDataEngine::IsKnownTableVersion(version)) cursor_.RaiseCursorError(VORLEK_BADSIGNATURE);
  std::string old_password;
  if (version == kCurrentTableVersion) {
    // A current-version header must be read whole, and its signature digest must match either the
    // engine's or the default one.
    if (read < kTableHeaderSize) cursor_.RaiseCursorError(VORLEK_READERR);
    const uint8_t* digest = header.data() + kHeaderSignatureDigestOffset;
    if (!SameDigest(digest, engine.SignatureDigest()) && !SameDigest(digest, DefaultSignatureDigest())) {
      cursor_.RaiseCursorError(VORLEK_BADSIGNATURE);
    }
  } else {
    // An older header needs only its own, smaller size; it is converted to the current layout, and
    // the conversion yields its password text.
    if (read < kOldDataHeaderSize) cursor_.RaiseCursorError(VORLEK_READERR);
    TConvertedDataHeader converted = ConvertOldDataHeader(header, engine.SignatureDigest());
    header = converted.header;
    old_password = std::move(converted.password);
  }

  TDataFileHeader data(header);
  if (!data.Encrypted()) return {};
  // The session must know the password; its password event is asked once.
  if (version == kCurrentTableVersion) {
    const TPasswordCheck check = data.PasswordCheck();
    const TDataPassword* password = session.FindPasswordByDigest(check.data());
    // The session's password event is asked at most once: only after a failed lookup, and the
    // lookup is repeated only if the event returns true.
    if (password == nullptr && session.DoPassword()) password = session.FindPasswordByDigest(check.data());
    if (password == nullptr) cursor_.RaiseCursorError(VORLEK_NOTSUFFTABLERIGHTS);
    // Reached only with a password found, since a null password has raised above.
    return password->Password();
  }
  // An older table follows the same rule, but checks the converted password text rather than a
  // digest.
  if (!session.HasPassword(old_password) && !(session.DoPassword() && session.HasPassword(old_password))) {
    cursor_.RaiseCursorError(VORLEK_NOTSUFFTABLERIGHTS);
  }
  return old_password;
}

// ---------------------------------------------------------------------------
// Local: create and empty
// ---------------------------------------------------------------------------

void TCursorLocalTableOperations::SetUpCreatedTable(const TTableDefinition& definition, bool,
                                                    const std::vector<std::string>* stop_words,
                                                    const TCharSet& space_chars, const TCharSet& include_chars) {
  // With no stop words and no custom character sets, the engine's defaults stand under the table's
  // locale.
  if (stop_words == nullptr && space_chars.none() && include_chars.none()) {
    TextParams().SetLocaleID(definition.locale_id);
    // CloseCursor writes the engine's defaults into the new index file.
    TextParams().SetDefaults();
    return;
  }
  // The stop words compare under the table's locale.
  TLocaleStringList words(definition.locale_id);
  // Sorted with duplicates ignored, so a repeated stop word in the caller's list is kept only
  // once.
  words.SetSorted(true);
  words.SetDuplicates(TDuplicates::Ignore);
  TCharSet spaces;
  TCharSet includes;
  // The defaults fill all three first; then each given part replaces its default whole.
  Engine().GetDefaultTextIndexParams(words, spaces, includes);
  if (stop_words != nullptr) {
    // A given but empty stop word list still clears the defaults, leaving no stop words.
    words.Clear();
    for (const std::string& word : *stop_words) words.Add(word);
  }
  // An empty character set keeps the default, because only a set with a bit set replaces it.
  if (space_chars.any()) spaces = space_chars;
  if (include_chars.any()) includes = include_chars;
  TextParams().SetLocaleID(definition.locale_id);
  // CloseCursor writes them into the new index file.
  cursor_.SetTextIndexParams(words, spaces, includes);
}

void TCursorLocalTableOperations::EmptyTable() {
  // The files are cut back whole: as one group, so that a kill leaves the
  // table full or empty, never cut files under their old headers.
  TTableWriteGroup group(cursor_.Table());
  // The full-text parameters live in the index file that is about to be cut
  // back: they are held in memory and written into the fresh file at close.
  TextParams().Hold();
  // Hold must come before EmptyFiles, which cuts back the index file the parameters live in;
  // MarkChanged after it gets them written back at close.
  cursor_.Table().EmptyFiles();
  TextParams().MarkChanged();
  group.Commit();
  // Derived state is refreshed after the commit, and the cursor is set to the start so it is left
  // on no record of the emptied table.
  cursor_.RefreshDerivedState();
  cursor_.SetToBegin();
}

std::optional<uint32_t> TCursorLocalTableOperations::OpenRecordSize() const {
  // nullopt when the cursor has no table.
  if (cursor_.TablePointer() == nullptr) return std::nullopt;
  return cursor_.TablePointer()->GetRecordSize();
}

// ---------------------------------------------------------------------------
// Local: index definitions and passes, each the operation's own object
// ---------------------------------------------------------------------------

void TCursorLocalTableOperations::AddIndex(const TIndexDesc& desc, bool primary, bool ignore_duplicates) {
  // Each call builds a fresh TCursorIndexes over the cursor, so no index state is kept between
  // calls.
  TCursorIndexes(cursor_).AddIndex(desc, primary, ignore_duplicates);
}

// The name is unused here: the slot alone picks the index.
void TCursorLocalTableOperations::DeleteIndexAt(std::string_view, uint8_t slot) {
  TCursorIndexes(cursor_).DeleteIndexAt(slot);
}

void TCursorLocalTableOperations::DeleteEveryIndex() { TCursorIndexes(cursor_).DeleteEveryIndex(); }

// The wishes for progress, log lines and error events ask the server for its
// callbacks; a local pass calls the cursor's events as they are set.

uint32_t TCursorLocalTableOperations::Optimize(std::string_view index_name, bool no_backup, bool) {
  // The progress wish is dropped; the count comes from the optimize pass.
  return TTableOptimize(cursor_).Run(index_name, no_backup);
}

void TCursorLocalTableOperations::Copy(std::string_view dest_database, std::string_view dest_table_name,
                                       bool copy_indexes, bool) {
  TTableCopy(cursor_).Run(dest_database, dest_table_name, copy_indexes);
}

uint32_t TCursorLocalTableOperations::Import(const TDelimitedTextOptions& options) {
  return TTableImportExport(cursor_).Import(options);
}

uint32_t TCursorLocalTableOperations::Export(const TDelimitedTextOptions& options) {
  return TTableImportExport(cursor_).Export(options);
}

void TCursorLocalTableOperations::Alter(const TAlterTableDefinition& definition) { TTableAlter(cursor_).Run(definition); }

bool TCursorLocalTableOperations::Repair(bool verify_only, bool adopt_blob_owners, bool, bool,
                                         bool force_index_rebuild) {
  // The progress and log wishes are dropped here, while Upgrade passes them on.
  return TTableRepair::RepairTable(cursor_, verify_only, adopt_blob_owners, force_index_rebuild);
}

void TCursorLocalTableOperations::Upgrade(bool want_progress, bool want_log) {
  TTableUpgrade::UpgradeTable(cursor_, want_progress, want_log);
}

std::vector<uint8_t> TCursorLocalTableOperations::SaveStream(uint8_t mode, bool) {
  // The mode is passed through; the progress wish is dropped.
  return TTableStream(cursor_).Save(mode);
}

void TCursorLocalTableOperations::LoadStream(std::span<const uint8_t> stream, uint8_t mode, bool, bool) {
  // The progress and error-event wishes are dropped; the mode is passed through.
  TTableStream(cursor_).Load(stream, mode);
}

// ---------------------------------------------------------------------------
// The cursor's forwards
// ---------------------------------------------------------------------------

std::string TCursorOperationCalls::GetDataHeader(TTableFileHeader::TImage& header) {
  // Each forward goes to the cursor's table operations, local or remote, which make the checks
  // before calling the operation.
  return TableOperations().GetDataHeader(header);
}

void TCursorOperationCalls::AddPrimaryIndex(const TIndexDesc& desc, bool ignore_duplicates) {
  TableOperations().AddPrimaryIndex(desc, ignore_duplicates);
}

void TCursorOperationCalls::AddSecondaryIndex(const TIndexDesc& desc, bool ignore_duplicates) {
  TableOperations().AddSecondaryIndex(desc, ignore_duplicates);
}

void TCursorOperationCalls::DeleteIndex(std::string_view name) { TableOperations().DeleteIndex(name); }

void TCursorOperationCalls::DeleteAllIndexes() { TableOperations().DeleteAllIndexes(); }

uint32_t TCursorOperationCalls::OptimizeTable(std::string_view index_name, bool no_backup, bool want_progress) {
  return TableOperations().OptimizeTable(index_name, no_backup, want_progress);
}

void TCursorOperationCalls::CopyTable(std::string_view dest_database, std::string_view dest_table_name,
                                      bool copy_indexes, bool want_progress) {
  TableOperations().CopyTable(dest_database, dest_table_name, copy_indexes, want_progress);
}

uint32_t TCursorOperationCalls::ImportTable(const TDelimitedTextOptions& options) {
  return TableOperations().ImportTable(options);
}

uint32_t TCursorOperationCalls::ExportTable(const TDelimitedTextOptions& options) {
  return TableOperations().ExportTable(options);
}

void TCursorOperationCalls::AlterTable(const TAlterTableDefinition& definition) {
  TableOperations().AlterTable(definition);
}

bool TCursorOperationCalls::RepairTable(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
                                        bool force_index_rebuild) {
  return TableOperations().RepairTable(verify_only, adopt_blob_owners, want_progress, want_log, force_index_rebuild);
}

void TCursorOperationCalls::UpgradeTable(bool want_progress, bool want_log) {
  TableOperations().UpgradeTable(want_progress, want_log);
}

std::vector<uint8_t> TCursorOperationCalls::SaveToStream(uint8_t mode, bool want_progress) {
  return TableOperations().SaveToStream(mode, want_progress);
}

void TCursorOperationCalls::LoadFromStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress,
                                           bool want_error_event) {
  TableOperations().LoadFromStream(stream, mode, want_progress, want_error_event);
}

}  // namespace vorlek
