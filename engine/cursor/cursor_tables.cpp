// Whole-table operations of the cursor: create, delete, rename and empty a
// table, read the data header of a table that is not open, and the moves and
// forwards that optimize, copy and alter build on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/engine_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/session.h"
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

std::string TDataCursor::GetDataHeader(TTableFileHeader::TImage& header) {
  TDataSession& session = GetSession();
  if (open_) {
    if (IsRemoteSession()) {
      header = remote_.DataHeader();
      return {};
    }
    header = table_->GetDataHeader();
    TDataFileHeader data(header);
    if (!data.Encrypted()) return {};
    const TPasswordCheck check = data.PasswordCheck();
    const TDataPassword* password = session.FindPasswordByDigest(check.data());
    return password != nullptr ? password->Password() : table_->GetPassword();
  }

  if (IsRemoteSession()) return remote_.GetDataHeader(header);

  // A closed local table: the data file is opened on its own, only for the
  // header, and closed again whatever happens.
  TDataEngine& engine = Engine();
  const std::string& data_extension = engine.TableDataExtension();
  TEngineFile file;
  file.InMemory = directory_->IsMemory();
  file.FileName = JoinPath(
      directory_->Path(),
      ChangeFileExtension(open_state_.TableName(), data_extension,
                          open_state_.Options().temporary ? engine.TableDataTempExtension() : data_extension));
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
  if (!TDataEngine::IsKnownTableVersion(version)) RaiseCursorError(VORLEK_BADSIGNATURE);
  std::string old_password;
  if (version == kCurrentTableVersion) {
    if (read < kTableHeaderSize) RaiseCursorError(VORLEK_READERR);
    const uint8_t* digest = header.data() + kHeaderSignatureDigestOffset;
    if (!SameDigest(digest, engine.SignatureDigest()) && !SameDigest(digest, DefaultSignatureDigest())) {
      RaiseCursorError(VORLEK_BADSIGNATURE);
    }
  } else {
    if (read < kOldDataHeaderSize) RaiseCursorError(VORLEK_READERR);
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
    if (password == nullptr) RaiseCursorError(VORLEK_NOTSUFFTABLERIGHTS);
    return password->Password();
  }
  if (!session.HasPassword(old_password) && !(session.DoPassword() && session.HasPassword(old_password))) {
    RaiseCursorError(VORLEK_NOTSUFFTABLERIGHTS);
  }
  return old_password;
}

// ---------------------------------------------------------------------------
// Create
// ---------------------------------------------------------------------------

void TDataCursor::CreateTable(TTableDefinition definition, bool overwrite, const std::vector<std::string>* stop_words,
                              const TCharSet& space_chars, const TCharSet& include_chars) {
  CommitImplicit();
  CheckExclusive();
  CheckWritable();
  // The cursor takes the new table for a moment: one it holds already would
  // lose its opener.
  CheckClosed();
  definition.index_page_size = RoundUpToUnit(definition.index_page_size);
  definition.blob_block_size = RoundUpToUnit(definition.blob_block_size);
  {
    const std::string table_name = GetTableName();
    const std::string database_name = GetDatabaseName();
    ValidateTableDefinition(definition, {.table = table_name, .database = database_name});
  }
  const bool temporary = open_state_.Options().temporary;
  const std::string& table_name = open_state_.TableName();
  if (!overwrite && directory_->TableExists(table_name, false, temporary)) RaiseCursorError(VORLEK_TABLEEXISTS);

  open_state_.Opened(directory_->CreateTable(table_name, temporary, definition));
  table_->SetKeepFilesOpen(keep_files_open_);
  try {
    if (IsRemoteSession()) {
      remote_.CreateTable(definition, temporary, overwrite, stop_words, space_chars, include_chars);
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
      text_index_.Params().SetLocaleID(definition.locale_id);
      // CloseCursor writes them into the new index file.
      SetTextIndexParams(words, spaces, includes);
    }
  } catch (...) {
    try {
      CloseCursor();
    } catch (...) {
    }
    throw;
  }
  CloseCursor();
}

// ---------------------------------------------------------------------------
// Delete, rename, empty
// ---------------------------------------------------------------------------

void TDataCursor::DeleteTable() {
  CommitImplicit();
  CheckClosed();
  TTableFileHeader::TImage header{};
  GetDataHeader(header);
  directory_->DeleteTable(open_state_.TableName());
  if (IsRemoteSession()) remote_.DeleteTable();
}

void TDataCursor::DropTable() {
  if (!open_ || IsRemoteSession() || table_->OpenerCount() != 1 || table_->InTransaction() ||
      !open_state_.Exclusive()) {
    CloseCursor();
    DeleteTable();
    return;
  }
  // Nothing of the table outlives it: what a close would write first goes.
  append_keys_.Drop();
  text_index_.StopTextKeyBulk();
  DropTextKeys();
  CloseLocal();
  std::exception_ptr failure;
  try {
    directory_->DropTable(*table_);
  } catch (...) {
    failure = std::current_exception();
  }
  field_set_.Clear();
  events_.ClearAtClose();
  index_ = TCursorIndex{};
  text_index_.Params().Forget();
  bof_ = eof_ = true;
  open_state_.Closed();
  if (failure) std::rethrow_exception(failure);
}

void TDataCursor::RenameTable(std::string_view new_name) {
  CommitImplicit();
  CheckClosed();
  TTableFileHeader::TImage header{};
  GetDataHeader(header);
  directory_->RenameTable(open_state_.TableName(), *directory_, new_name, false);
  if (IsRemoteSession()) remote_.RenameTable(new_name);
}

void TDataCursor::EmptyTable() {
  CommitImplicit();
  CheckExclusive();
  CheckWritable();
  if (!open_ || table_ == nullptr) RaiseCursorError(VORLEK_OSEBADF);
  if (IsRemoteSession()) return remote_.EmptyTable();
  // The full-text parameters live in the index file that is about to be cut
  // back: they are held in memory and written into the fresh file at close.
  LoadTextIndexParams();
  table_->EmptyFiles();
  text_index_.Params().MarkChanged();
  RefreshDerivedState();
  SetToBegin();
}

// ---------------------------------------------------------------------------
// Moves and forwards
// ---------------------------------------------------------------------------

void TDataCursor::RenameToBackup() {
  directory_->RenameTable(open_state_.TableName(), *directory_, open_state_.TableName(), true);
}

void TDataCursor::MoveTableTo(TDataDirectory& target, std::string_view new_name) {
  directory_->RenameTable(open_state_.TableName(), target, new_name, false);
}

void TDataCursor::BackupIndexFile(std::string_view directory_path) {
  if (!open_ || table_ == nullptr) RaiseCursorError(VORLEK_OSEBADF);
  table_->CopyFilesTo(directory_path);
}

void TDataCursor::CopyTableFiles(std::string_view directory_path, bool keep_index, bool delete_backup) {
  if (!open_ || table_ == nullptr) RaiseCursorError(VORLEK_OSEBADF);
  table_->CopyTable(directory_path, keep_index, delete_backup);
}

void TDataCursor::SetTableInfo(uint32_t locale_id, uint16_t user_major_version, uint16_t user_minor_version,
                               std::string_view description, int32_t index_page_size, int32_t blob_block_size,
                               int32_t last_autoinc, std::string_view password, bool encrypted) {
  if (!open_ || table_ == nullptr) RaiseCursorError(VORLEK_OSEBADF);
  table_->SetTableInfo(locale_id, user_major_version, last_autoinc, blob_block_size, index_page_size, description,
                       password, encrypted, user_minor_version);
}

bool TDataCursor::GetIndexHeaderInfo(TTableFileHeader::TImage& header) const {
  if (!open_ || table_ == nullptr) return false;
  header = table_->GetIndexHeader();
  return true;
}

bool TDataCursor::GetBlobHeaderInfo(TTableFileHeader::TImage& header) const {
  if (!open_ || table_ == nullptr || table_->GetBlobFieldCount() == 0) return false;
  header = table_->GetBlobHeader();
  return true;
}

}  // namespace vorlek
