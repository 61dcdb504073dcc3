// Whole-table operations of the cursor: create, delete, rename and empty a
// table, read the data header of a table that is not open, and the moves and
// forwards that optimize, copy and alter build on.
#include "engine/cursor/cursor_tables.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/engine_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/rewrite_claim.h"
#include "engine/core/session.h"
#include "engine/core/table_write_group.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/old_data_header.h"
#include "engine/cursor/table_alter.h"
#include "engine/cursor/table_definition.h"
#include "engine/lib/path_utils.h"

namespace vorlek {

namespace {

// Index page and BLOB block sizes are whole multiples of this.
inline constexpr int64_t kTableSizeUnit = 8;

int32_t RoundUpToUnit(int32_t size) {
  if (size <= 0) return size;
  const int64_t rounded = (int64_t{size} + kTableSizeUnit - 1) / kTableSizeUnit * kTableSizeUnit;
  return static_cast<int32_t>(std::min<int64_t>(rounded, INT32_MAX));
}

bool SameDigest(const uint8_t* stored, const TMD5Digest& digest) {
  return std::memcmp(stored, digest.data(), digest.size()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The data header of a table
// ---------------------------------------------------------------------------

std::string TCursorTables::GetDataHeader(TTableFileHeader::TImage& header) {
  TDataSession& session = cursor_.GetSession();
  if (cursor_.IsOpen()) {
    if (cursor_.IsRemoteSession()) {
      header = Remote().DataHeader();
      return {};
    }
    header = cursor_.Table().GetDataHeader();
    TDataFileHeader data(header);
    if (!data.Encrypted()) return {};
    const TPasswordCheck check = data.PasswordCheck();
    const TDataPassword* password = session.FindPasswordByDigest(check.data());
    return password != nullptr ? password->Password() : cursor_.Table().GetPassword();
  }

  if (cursor_.IsRemoteSession()) return Remote().GetDataHeader(header);

  // A closed local table: the data file is opened on its own, only for the
  // header, and closed again whatever happens.
  TDataEngine& engine = Engine();
  const std::string& data_extension = engine.TableDataExtension();
  TEngineFile file;
  file.InMemory = cursor_.Directory().IsMemory();
  file.FileName =
      JoinPath(cursor_.Directory().Path(),
               ChangeFileExtension(cursor_.TableNameValue(), data_extension,
                                   cursor_.OpenOptions().temporary ? engine.TableDataTempExtension() : data_extension));
  file.Open();
  header.fill(0);
  uint32_t read = 0;
  {
    TEngineFileLock lock(file);
    file.Seek(kFileSeekStart, 0);
    read = file.Read(header.data(), kTableHeaderSize, true);
  }
  file.Close();

  const uint8_t version = header[kHeaderVersionOffset];
  if (!TDataEngine::IsKnownTableVersion(version)) cursor_.RaiseCursorError(VORLEK_BADSIGNATURE);
  std::string old_password;
  if (version == kCurrentTableVersion) {
    if (read < kTableHeaderSize) cursor_.RaiseCursorError(VORLEK_READERR);
    const uint8_t* digest = header.data() + kHeaderSignatureDigestOffset;
    if (!SameDigest(digest, engine.SignatureDigest()) && !SameDigest(digest, DefaultSignatureDigest())) {
      cursor_.RaiseCursorError(VORLEK_BADSIGNATURE);
    }
  } else {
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
    if (password == nullptr && session.DoPassword()) password = session.FindPasswordByDigest(check.data());
    if (password == nullptr) cursor_.RaiseCursorError(VORLEK_NOTSUFFTABLERIGHTS);
    return password->Password();
  }
  if (!session.HasPassword(old_password) && !(session.DoPassword() && session.HasPassword(old_password))) {
    cursor_.RaiseCursorError(VORLEK_NOTSUFFTABLERIGHTS);
  }
  return old_password;
}

// ---------------------------------------------------------------------------
// Create
// ---------------------------------------------------------------------------

void TCursorTables::CreateTable(TTableDefinition definition, bool overwrite, const std::vector<std::string>* stop_words,
                                const TCharSet& space_chars, const TCharSet& include_chars) {
  std::unique_ptr<TRewriteClaim> claim;
  CreateHeld(std::move(definition), overwrite, stop_words, space_chars, include_chars, &claim);
  cursor_.CloseCursor();
  if (claim) claim->Complete();
}

void TCursorTables::CreateTableOpen(TTableDefinition definition) {
  static const TCharSet kNoChars;
  CreateHeld(std::move(definition), false, nullptr, kNoChars, kNoChars);
  if (cursor_.IsRemoteSession()) {
    // The server's table is reached through an open of its own.
    cursor_.CloseCursor();
    cursor_.OpenCursor();
    return;
  }
  OpenCreatedTable();
}

void TCursorTables::HandOverOpenTable(TDataCursor& next) {
  if (!cursor_.IsOpen() || cursor_.TablePointer() == nullptr) cursor_.RaiseCursorError(VORLEK_OSEBADF);
  if (cursor_.IsRemoteSession() || next.IsRemoteSession() || !cursor_.Exclusive() ||
      cursor_.TablePointer()->OpenerCount() != 1 || cursor_.TablePointer()->InTransaction() ||
      &next.Directory() != &cursor_.Directory())
    cursor_.RaiseCursorError(VORLEK_OSEACCES);
  next.CheckClosed();
  TDataTable& table = ReleaseOpenTable();
  TCursorTables taker(next);
  taker.TakeCreatedTable(table);
  taker.SetTextIndexLocale(table.GetLocaleID());
  taker.UseDefaultTextIndexParams();
  taker.OpenCreatedTable();
}

void TCursorTables::CreateHeld(TTableDefinition definition, bool overwrite, const std::vector<std::string>* stop_words,
                               const TCharSet& space_chars, const TCharSet& include_chars,
                               std::unique_ptr<TRewriteClaim>* claim) {
  cursor_.CommitImplicit();
  cursor_.CheckExclusive();
  cursor_.CheckWritable();
  // The cursor takes the new table for a moment: one it holds already would
  // lose its opener.
  cursor_.CheckClosed();
  definition.index_page_size = RoundUpToUnit(definition.index_page_size);
  definition.blob_block_size = RoundUpToUnit(definition.blob_block_size);
  {
    const std::string table_name = cursor_.GetTableName();
    const std::string database_name = cursor_.GetDatabaseName();
    ValidateTableDefinition(definition, {.table = table_name, .database = database_name});
  }
  const bool temporary = cursor_.OpenOptions().temporary;
  const std::string& table_name = cursor_.TableNameValue();
  TDataDirectory& directory = cursor_.Directory();
  const bool claimed = claim != nullptr && !temporary && !directory.IsRemote() && !directory.IsMemory();
  // What a create or copy that died half way left under the name is no
  // table: it goes before the name is looked at.
  if (claimed && TRewriteClaim::Exists(directory, table_name)) TRewriteClaim::RemoveDead(directory, table_name);
  if (!overwrite && directory.TableExists(table_name, false, temporary)) cursor_.RaiseCursorError(VORLEK_TABLEEXISTS);
  // A table being made is claimed under its own name until it is whole, so
  // that a kill on the way leaves no table rather than half of one. A name
  // claimed already is a rewrite's temporary table (or another user's new
  // table), whose claim covers it.
  if (claimed && !TRewriteClaim::Exists(directory, table_name))
    *claim = std::make_unique<TRewriteClaim>(directory, table_name, table_name);

  TakeCreatedTable(cursor_.Directory().CreateTable(table_name, temporary, definition));
  try {
    if (cursor_.IsRemoteSession()) {
      Remote().CreateTable(definition, temporary, overwrite, stop_words, space_chars, include_chars);
    } else if (stop_words == nullptr && space_chars.none() && include_chars.none()) {
      SetTextIndexLocale(definition.locale_id);
      // CloseCursor writes the engine's defaults into the new index file.
      UseDefaultTextIndexParams();
    } else {
      // The stop words compare under the table's locale.
      TLocaleStringList words(definition.locale_id);
      words.SetSorted(true);
      words.SetDuplicates(TDuplicates::Ignore);
      TCharSet spaces;
      TCharSet includes;
      Engine().GetDefaultTextIndexParams(words, spaces, includes);
      if (stop_words != nullptr) {
        words.Clear();
        for (const std::string& word : *stop_words) words.Add(word);
      }
      if (space_chars.any()) spaces = space_chars;
      if (include_chars.any()) includes = include_chars;
      SetTextIndexLocale(definition.locale_id);
      // CloseCursor writes them into the new index file.
      cursor_.SetTextIndexParams(words, spaces, includes);
    }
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
  GetDataHeader(header);
  cursor_.Directory().DeleteTable(cursor_.TableNameValue());
  if (cursor_.IsRemoteSession()) Remote().DeleteTable();
}

void TCursorTables::RenameTable(std::string_view new_name) {
  cursor_.CommitImplicit();
  cursor_.CheckClosed();
  TTableFileHeader::TImage header{};
  GetDataHeader(header);
  cursor_.Directory().RenameTable(cursor_.TableNameValue(), cursor_.Directory(), new_name, false);
  if (cursor_.IsRemoteSession()) Remote().RenameTable(new_name);
}

void TCursorTables::EmptyTable() {
  cursor_.CommitImplicit();
  cursor_.CheckExclusive();
  cursor_.CheckWritable();
  if (!cursor_.IsOpen() || cursor_.TablePointer() == nullptr) cursor_.RaiseCursorError(VORLEK_OSEBADF);
  if (cursor_.IsRemoteSession()) return Remote().EmptyTable();
  // The files are cut back whole: as one group, so that a kill leaves the
  // table full or empty, never cut files under their old headers.
  TTableWriteGroup group(cursor_.Table());
  // The full-text parameters live in the index file that is about to be cut
  // back: they are held in memory and written into the fresh file at close.
  HoldTextIndexParams();
  cursor_.Table().EmptyFiles();
  MarkTextIndexParamsChanged();
  group.Commit();
  cursor_.RefreshDerivedState();
  cursor_.SetToBegin();
}

// ---------------------------------------------------------------------------
// Moves and forwards
// ---------------------------------------------------------------------------

void TCursorTables::RenameToBackup() {
  cursor_.Directory().RenameTable(cursor_.TableNameValue(), cursor_.Directory(), cursor_.TableNameValue(), true);
}

void TCursorTables::MoveTableTo(TDataDirectory& target, std::string_view new_name) {
  cursor_.Directory().RenameTable(cursor_.TableNameValue(), target, new_name, false);
}

void TCursorTables::BackupIndexFile(std::string_view directory_path) {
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
  cursor_.Table().SetTableInfo(locale_id, user_major_version, last_autoinc, blob_block_size, index_page_size,
                               description, password, encrypted, user_minor_version);
}

bool TCursorTables::GetIndexHeaderInfo(const TDataCursor& cursor, TTableFileHeader::TImage& header) {
  if (!cursor.IsOpen() || cursor.TablePointer() == nullptr) return false;
  header = cursor.Table().GetIndexHeader();
  return true;
}

bool TCursorTables::GetBlobHeaderInfo(const TDataCursor& cursor, TTableFileHeader::TImage& header) {
  if (!cursor.IsOpen() || cursor.TablePointer() == nullptr || cursor.Table().GetBlobFieldCount() == 0) return false;
  header = cursor.Table().GetBlobHeader();
  return true;
}

double TCursorTables::GetLastUpdated() {
  if (cursor_.IsOpen() && !cursor_.IsRemoteSession()) return cursor_.Table().GetLastUpdated();
  TTableFileHeader::TImage image{};
  GetDataHeader(image);
  return TDataFileHeader(image).StoredLastUpdate() + kLastUpdateBias;
}

std::string TCursorTables::GetHeaderText2() {
  if (cursor_.IsOpen() && !cursor_.IsRemoteSession()) return cursor_.Table().GetPassword();
  TTableFileHeader::TImage image{};
  return GetDataHeader(image);
}

// ---------------------------------------------------------------------------
// The cursor's forwards
// ---------------------------------------------------------------------------

std::string TCursorOperationCalls::GetDataHeader(TTableFileHeader::TImage& header) {
  return TCursorTables(OperationCursor()).GetDataHeader(header);
}

void TCursorOperationCalls::CreateTable(TTableDefinition definition, bool overwrite,
                                        const std::vector<std::string>* stop_words, const TCharSet& space_chars,
                                        const TCharSet& include_chars) {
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
