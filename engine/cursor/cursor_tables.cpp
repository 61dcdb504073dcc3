// Whole-table operations of the cursor: create, delete, rename and empty a
// table, read the data header of a table that is not open, and the moves and
// forwards that optimize, copy and alter build on; and the remote request of
// a restructure (AlterTableRemote of table_alter.h), which carries the table
// settings in the layout of a create.
#include <algorithm>
#include <cstdint>
#include <cstring>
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

inline constexpr uint16_t kRequestGetDataHeader = 440;
inline constexpr uint16_t kRequestCreateTable = 470;
inline constexpr uint16_t kRequestAlterTable = 480;
inline constexpr uint16_t kRequestEmptyTable = 510;
inline constexpr uint16_t kRequestDeleteTable = 520;
inline constexpr uint16_t kRequestRenameTable = 530;

// Index page and BLOB block sizes are whole multiples of this.
inline constexpr int64_t kTableSizeUnit = 8;

int32_t RoundUpToUnit(int32_t size) {
  if (size <= 0) return size;
  const int64_t rounded = (int64_t{size} + kTableSizeUnit - 1) / kTableSizeUnit * kTableSizeUnit;
  return static_cast<int32_t>(std::min<int64_t>(rounded, INT32_MAX));
}

void PutText(TDataCursor& cursor, std::string_view text) {
  cursor.PutRequestParam(text.data(), static_cast<uint32_t>(text.size()));
}

void PutFieldDesc(TDataCursor& cursor, const TFieldDesc& desc) {
  std::vector<uint8_t> image(kFieldDescSize);
  WriteFieldDescImage(desc, image.data());
  cursor.PutRequestParam(image.data(), kFieldDescSize);
}

void PutIndexDesc(TDataCursor& cursor, const TIndexDesc& desc) {
  std::vector<uint8_t> image(kIndexDescSize);
  WriteIndexDesc(desc, image.data());
  cursor.PutRequestParam(image.data(), kIndexDescSize);
}

// The table settings of a create (470) or alter (480) request, after the
// table name: locale (4), user versions (2 + 2), encrypted (1), password,
// description, index page and BLOB block sizes (4 + 4), last autoinc (4),
// the stop words (a count, -1 when none is given, then one text each), the
// space and include characters (texts).
struct TTableSettings {
  uint32_t locale_id = 0;
  uint16_t user_major_version = 0;
  uint16_t user_minor_version = 0;
  bool encrypted = false;
  std::string_view password;
  std::string_view description;
  int32_t index_page_size = 0;
  int32_t blob_block_size = 0;
  int32_t last_autoinc = 0;
  const std::vector<std::string>* stop_words = nullptr;
  const TCharSet* space_chars = nullptr;
  const TCharSet* include_chars = nullptr;
};

void PutTableSettings(TDataCursor& cursor, const TTableSettings& settings) {
  cursor.PutRequestUInt32(settings.locale_id);
  cursor.PutRequestUInt16(settings.user_major_version);
  cursor.PutRequestUInt16(settings.user_minor_version);
  cursor.PutRequestByte(settings.encrypted ? 1 : 0);
  PutText(cursor, settings.password);
  PutText(cursor, settings.description);
  cursor.PutRequestUInt32(static_cast<uint32_t>(settings.index_page_size));
  cursor.PutRequestUInt32(static_cast<uint32_t>(settings.blob_block_size));
  cursor.PutRequestUInt32(static_cast<uint32_t>(settings.last_autoinc));
  if (settings.stop_words == nullptr) {
    cursor.PutRequestUInt32(UINT32_MAX);  // -1: no list given
  } else {
    cursor.PutRequestUInt32(static_cast<uint32_t>(settings.stop_words->size()));
    for (const std::string& word : *settings.stop_words) PutText(cursor, word);
  }
  PutText(cursor, CharSetToString(*settings.space_chars));
  PutText(cursor, CharSetToString(*settings.include_chars));
}

// Field count (2) and descriptors; secondary-index count (1), the primary,
// each secondary and the full-text index descriptor.
void PutStructure(TDataCursor& cursor, const std::vector<TFieldDesc>& fields, const TIndexDesc& primary,
                  const std::vector<TIndexDesc>& secondary, const TIndexDesc& text_index) {
  cursor.PutRequestUInt16(static_cast<uint16_t>(fields.size()));
  for (const TFieldDesc& field : fields) PutFieldDesc(cursor, field);
  cursor.PutRequestByte(static_cast<uint8_t>(secondary.size()));
  PutIndexDesc(cursor, primary);
  for (const TIndexDesc& index : secondary) PutIndexDesc(cursor, index);
  PutIndexDesc(cursor, text_index);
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

  if (IsRemoteSession()) {
    std::string password;
    RemoteCall(
        kRequestGetDataHeader, [&](TRemoteCursorLink&) { PutText(*this, table_name_); },
        [&](TRemoteCursorLink&) {
          if (GetReplyParam(header.data(), kTableHeaderSize) != kTableHeaderSize) RaiseCursorError(VORLEK_UNCOMPRESS);
          const std::vector<uint8_t> text = GetReplyParam();
          password.assign(text.begin(), text.end());
        });
    return password;
  }

  // A closed local table: the data file is opened on its own, only for the
  // header, and closed again whatever happens.
  TDataEngine& engine = Engine();
  const std::string& data_extension = engine.TableDataExtension();
  TEngineFile file;
  file.InMemory = directory_->IsMemory();
  file.FileName = JoinPath(
      directory_->Path(),
      ChangeFileExtension(table_name_, data_extension,
                          open_options_.temporary ? engine.TableDataTempExtension() : data_extension));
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
  const bool temporary = open_options_.temporary;
  if (!overwrite && directory_->TableExists(table_name_, false, temporary)) RaiseCursorError(VORLEK_TABLEEXISTS);

  table_ = &directory_->CreateTable(table_name_, temporary, definition);
  open_ = true;
  table_->SetKeepFilesOpen(keep_files_open_);
  try {
    if (IsRemoteSession()) {
      RemoteCall(kRequestCreateTable, [&](TRemoteCursorLink&) {
        PutText(*this, table_name_);
        PutRequestByte(temporary ? 1 : 0);
        PutTableSettings(*this, {.locale_id = definition.locale_id,
                                 .user_major_version = definition.user_major_version,
                                 .user_minor_version = definition.user_minor_version,
                                 .encrypted = definition.encrypted,
                                 .password = definition.password,
                                 .description = definition.description,
                                 .index_page_size = definition.index_page_size,
                                 .blob_block_size = definition.blob_block_size,
                                 .last_autoinc = definition.last_autoinc,
                                 .stop_words = stop_words,
                                 .space_chars = &space_chars,
                                 .include_chars = &include_chars});
        PutRequestByte(overwrite ? 1 : 0);
        PutStructure(*this, definition.fields, definition.primary_index, definition.secondary_indexes,
                     definition.text_index);
      });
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

// The restructure of a remote table runs on the server: request 480 with
// the same settings as a create, the no-backup byte and the two event wishes;
// progress and data-loss questions come back as callbacks.
void AlterTableRemote(TDataCursor& cursor, const TAlterTableDefinition& definition) {
  const std::vector<std::string>* stop_words = definition.stop_words ? &*definition.stop_words : nullptr;
  cursor.RemoteCall(kRequestAlterTable, [&](TRemoteCursorLink&) {
    PutText(cursor, cursor.TableNameValue());
    PutTableSettings(cursor, {.locale_id = definition.locale_id,
                              .user_major_version = definition.user_major_version,
                              .user_minor_version = definition.user_minor_version,
                              .encrypted = definition.encrypted,
                              .password = definition.password,
                              .description = definition.description,
                              .index_page_size = definition.index_page_size,
                              .blob_block_size = definition.blob_block_size,
                              .last_autoinc = definition.last_autoinc,
                              .stop_words = stop_words,
                              .space_chars = &definition.space_chars,
                              .include_chars = &definition.include_chars});
    cursor.PutRequestByte(definition.no_backup ? 1 : 0);
    cursor.PutRequestByte(cursor.ProgressEvent() ? 1 : 0);
    cursor.PutRequestByte(cursor.DataLossEvent() ? 1 : 0);
    PutStructure(cursor, definition.fields, definition.primary_index, definition.secondary_indexes,
                 definition.text_index);
  });
}

// ---------------------------------------------------------------------------
// Delete, rename, empty
// ---------------------------------------------------------------------------

void TDataCursor::DeleteTable() {
  CommitImplicit();
  CheckClosed();
  TTableFileHeader::TImage header{};
  GetDataHeader(header);
  directory_->DeleteTable(table_name_);
  if (IsRemoteSession()) RemoteCall(kRequestDeleteTable, [&](TRemoteCursorLink&) { PutText(*this, table_name_); });
}

void TDataCursor::RenameTable(std::string_view new_name) {
  CommitImplicit();
  CheckClosed();
  TTableFileHeader::TImage header{};
  GetDataHeader(header);
  directory_->RenameTable(table_name_, *directory_, new_name, false);
  if (IsRemoteSession()) {
    RemoteCall(kRequestRenameTable, [&](TRemoteCursorLink&) {
      PutText(*this, table_name_);
      PutText(*this, new_name);
    });
  }
}

void TDataCursor::EmptyTable() {
  CommitImplicit();
  CheckExclusive();
  CheckWritable();
  if (!open_ || table_ == nullptr) RaiseCursorError(VORLEK_OSEBADF);
  if (IsRemoteSession()) {
    RemoteCall(kRequestEmptyTable, [](TRemoteCursorLink&) {}, [&](TRemoteCursorLink&) { ReadRemoteCursorState(); });
    return;
  }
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

void TDataCursor::RenameToBackup() { directory_->RenameTable(table_name_, *directory_, table_name_, true); }

void TDataCursor::MoveTableTo(TDataDirectory& target, std::string_view new_name) {
  directory_->RenameTable(table_name_, target, new_name, false);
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
