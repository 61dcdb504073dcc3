/*
 * Replaces a table's files with the files of another table name in the same directory, in steps
 * that a crash can resume. Run deletes stale backups and flushes the new files. It then writes a
 * marker naming the new table and the file kinds it has, and that marker, once flushed into the
 * directory, is the commit point. Finish moves each old file to its backup name and each new file
 * to the table's name, flushes the directory, deletes the backups when they are not kept, and
 * deletes the marker last. Recover reads a whole marker and runs the same Finish, which skips the
 * moves whose effect it already finds.
 */
#include "engine/core/table_replacement.h"

#include <array>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/engine_file.h"
#include "engine/core/rewrite_claim.h"
#include "engine/lib/durable_file.h"
#include "engine/lib/path_utils.h"

namespace vorlek {

namespace {

// The bytes a marker must hold at its signature offset; IsWholeMarker compares against them.
constexpr std::array<uint8_t, 4> kReplacementSignature = {'V', 'R', 'P', 'L'};
// One bit per file kind in FileKinds order: 1 data, 2 index, 4 BLOB.
constexpr uint8_t kAllKinds = 0x07;

// A single hook for the whole process, called with each step's name.
TTableReplacement::TStepHook& StepHook() {
  static TTableReplacement::TStepHook hook;
  return hook;
}

struct TFileKind {
  const std::string& extension;
  const std::string& backup_extension;
};

// The file kinds with the names their replaced files are kept under.
std::array<TFileKind, 3> FileKinds(TReplacedFiles replaced_files) {
  TDataEngine& engine = Engine();
  // kUpgrade keeps the replaced files under the upgrade extensions. The other two modes use the
  // backup names, and kDeleted removes those files at the end of Finish.
  if (replaced_files == TReplacedFiles::kUpgrade) {
    return {{{engine.TableDataExtension(), engine.TableDataUpgradeExtension()},
             {engine.TableIndexExtension(), engine.TableIndexUpgradeExtension()},
             {engine.TableBlobExtension(), engine.TableBlobUpgradeExtension()}}};
  }
  return {{{engine.TableDataExtension(), engine.TableDataBackupExtension()},
           {engine.TableIndexExtension(), engine.TableIndexBackupExtension()},
           {engine.TableBlobExtension(), engine.TableBlobBackupExtension()}}};
}

// The file of table with extension in directory.
std::string FileIn(const TTableDirectory& directory, std::string_view table, std::string_view extension) {
  // The table name is taken to carry the data extension, which is replaced by extension before the
  // name is joined to the directory.
  return JoinPath(directory.Path(), ChangeFileExtension(table, Engine().TableDataExtension(), extension));
}

}  // namespace

// keep_backup chooses between keeping backups and deleting them; the upgrade names are reached
// only through the other constructor.
TTableReplacement::TTableReplacement(const TTableDirectory& directory, std::string_view table_name,
                                     std::string_view new_table_name, bool keep_backup)
    : TTableReplacement(directory, table_name, new_table_name,
                        keep_backup ? TReplacedFiles::kBackup : TReplacedFiles::kDeleted) {}

TTableReplacement::TTableReplacement(const TTableDirectory& directory, std::string_view table_name,
                                     std::string_view new_table_name, TReplacedFiles replaced_files)
    : directory_(directory),
      table_name_(table_name),
      new_table_name_(new_table_name),
      replaced_files_(replaced_files) {}

void TTableReplacement::SetStepHook(TStepHook hook) { StepHook() = std::move(hook); }

void TTableReplacement::Step(std::string_view step) {
  // Does nothing while no hook is set.
  if (StepHook()) StepHook()(step);
}

std::string TTableReplacement::FileName(std::string_view table, std::string_view extension) const {
  return FileIn(directory_, table, extension);
}

bool TTableReplacement::Exists(const std::string& name) const {
  // Each helper makes a throwaway file object flagged for the directory's kind, so in-memory
  // directories reach the engine's in-memory files.
  TEngineFile file;
  file.InMemory = directory_.IsMemory();
  file.FileName = name;
  return file.FileExists();
}

void TTableReplacement::Delete(const std::string& name) const {
  TEngineFile file;
  file.InMemory = directory_.IsMemory();
  file.FileName = name;
  file.DeleteFile();
}

void TTableReplacement::Rename(const std::string& from, const std::string& to) const {
  TEngineFile file;
  file.InMemory = directory_.IsMemory();
  file.FileName = from;
  file.RenameFile(to);
}

void TTableReplacement::Run() {
  // A replacement of this table left unfinished goes first: its marker
  // names other files.
  Recover(directory_, table_name_);
  uint8_t kinds = 0;
  const auto file_kinds = FileKinds(replaced_files_);
  for (size_t kind = 0; kind < file_kinds.size(); ++kind) {
    // Bit k is set when the new table has a file of kind k. The old file of a missing kind still
    // moves to its backup name in Finish, so the table keeps no stale file of that kind.
    if (Exists(FileName(new_table_name_, file_kinds[kind].extension))) kinds |= static_cast<uint8_t>(1u << kind);
    // Stale backups go now, while the old files still have their names.
    const std::string backup = FileName(table_name_, file_kinds[kind].backup_extension);
    if (Exists(backup)) {
      Step("delete old backup");
      Delete(backup);
    }
  }
  // The new files reach the disk before any name moves: a power cut after a
  // rename must not find the name leading to content never written out.
  for (size_t kind = 0; kind < file_kinds.size(); ++kind)
    if ((kinds & (1u << kind)) != 0) FlushToDisk(FileName(new_table_name_, file_kinds[kind].extension));
  Step("write marker");
  WriteMarker(kinds);
  Finish(kinds);
}

void TTableReplacement::FlushToDisk(const std::string& name) const {
  // An in-memory directory has nothing to flush.
  if (directory_.IsMemory()) return;
  Step("flush new file");
  // A failed flush stops the replacement before the marker exists, so no name has moved.
  if (!FlushFileByName(name)) Engine().RaiseError(VORLEK_WRITEERR, {.table = name});
}

void TTableReplacement::FlushDirectory() const {
  if (directory_.IsMemory()) return;
  Step("flush directory");
  const std::string marker = MarkerFileName(directory_, table_name_);
  if (!FlushDirectoryOf(marker)) Engine().RaiseError(VORLEK_WRITEERR, {.table = marker});
}

void TTableReplacement::WriteMarker(uint8_t kinds) {
  // Zero-filled, so every byte that no field names is 0.
  std::array<uint8_t, kReplacementMarkerSize> image{};
  std::memcpy(image.data() + kReplacementSignatureOffset, kReplacementSignature.data(), kReplacementSignature.size());
  // The mode is stored as a byte; IsWholeMarker accepts values up to kUpgrade.
  image[kReplacementKeepBackupOffset] = static_cast<uint8_t>(replaced_files_);
  image[kReplacementKindsOffset] = kinds;
  // The length field is one byte, so at most 255 name bytes are stored.
  const size_t length = std::min<size_t>(new_table_name_.size(), 255);
  image[kReplacementNameLengthOffset] = static_cast<uint8_t>(length);
  std::memcpy(image.data() + kReplacementNameOffset, new_table_name_.data(), length);

  // Written whole under another name first: the marker is there complete or
  // not at all.
  const std::string temp_name = FileName(table_name_, kTableReplacementTempExtension);
  // A temp file left by an earlier try is removed first.
  if (Exists(temp_name)) Delete(temp_name);
  TEngineFile file;
  file.InMemory = directory_.IsMemory();
  file.FileName = temp_name;
  file.CreateFile();
  // On a failed write or flush, the file is closed and the error passes on before any rename.
  try {
    file.Write(image.data(), static_cast<uint32_t>(image.size()));
    file.Flush();
  } catch (...) {
    file.Close();
    throw;
  }
  file.Close();
  Rename(temp_name, FileName(table_name_, kTableReplacementExtension));
  // The marker is the replacement's commit point: in the directory for good
  // before the first old file moves.
  FlushDirectory();
}

void TTableReplacement::Finish(uint8_t kinds) {
  const auto file_kinds = FileKinds(replaced_files_);
  for (size_t kind = 0; kind < file_kinds.size(); ++kind) {
    const std::string current = FileName(table_name_, file_kinds[kind].extension);
    const std::string backup = FileName(table_name_, file_kinds[kind].backup_extension);
    const std::string replacement = FileName(new_table_name_, file_kinds[kind].extension);
    const bool in_new_table = (kinds & (1u << kind)) != 0;
    // While the new file is still under its own name, a file under the
    // table's name is the old one.
    if (in_new_table && !Exists(replacement)) continue;
    // An existing backup is replaced, which also covers a second run of Finish after a crash.
    if (Exists(current)) {
      if (Exists(backup)) Delete(backup);
      Step("move old file");
      Rename(current, backup);
    }
    // Example: kinds 0x03 with a BLOB file present only in the old table moves data and index in,
    // while the old BLOB file only moves to its backup name.
    if (in_new_table) {
      Step("move new file");
      Rename(replacement, current);
    }
  }
  // The renames reach the disk before any old copy goes: a power cut must
  // not undo a rename whose old file is deleted for good.
  FlushDirectory();
  // Backups are deleted only after the directory flush, and only in kDeleted mode; the other modes
  // keep them.
  if (replaced_files_ == TReplacedFiles::kDeleted) {
    for (const TFileKind& kind : file_kinds) {
      const std::string backup = FileName(table_name_, kind.backup_extension);
      if (!Exists(backup)) continue;
      Step("delete backup");
      Delete(backup);
    }
  }
  Step("delete marker");
  // The marker goes last: a crash before this leaves it to Recover, whose Finish finds the renames
  // already done.
  Delete(FileName(table_name_, kTableReplacementExtension));
}

bool TTableReplacement::ReadMarker(const TTableDirectory& directory, const std::string& name,
                                   std::array<uint8_t, kReplacementMarkerSize>& image, uint32_t& got) {
  // Asked at every table open, where there is nearly never a marker: the
  // file object is made only for one that is there.
  if (!Engine().Files().FileExists(name, directory.IsMemory())) return false;
  TEngineFile file;
  file.InMemory = directory.IsMemory();
  file.FileName = name;
  file.Open();
  try {
    // got is the count of bytes that came back; IsWholeMarker checks it against the full size.
    got = file.Read(image.data(), static_cast<uint32_t>(image.size()), true);
  } catch (...) {
    file.Close();
    throw;
  }
  file.Close();
  return true;
}

bool TTableReplacement::IsWholeMarker(const std::array<uint8_t, kReplacementMarkerSize>& image, uint32_t got) {
  const uint8_t kinds = image[kReplacementKindsOffset];
  // Also required: no bit beyond the three kinds, and both data and index present. For example,
  // kinds 0x05 (data and BLOB, no index) is rejected.
  return got == kReplacementMarkerSize &&
         image[kReplacementKeepBackupOffset] <= static_cast<uint8_t>(TReplacedFiles::kUpgrade) &&
         std::memcmp(image.data() + kReplacementSignatureOffset, kReplacementSignature.data(),
                     kReplacementSignature.size()) == 0 &&
         image[kReplacementNameLengthOffset] != 0 && (kinds & ~kAllKinds) == 0 && (kinds & 0x03) == 0x03;
}

std::string TTableReplacement::MarkerNewTableName(const TTableDirectory& directory, std::string_view table_name,
                                                  std::string_view extension) {
  // A probe with an empty new name, used only for its FileName.
  TTableReplacement probe(directory, table_name, {}, true);
  std::array<uint8_t, kReplacementMarkerSize> image{};
  uint32_t got = 0;
  // An empty result means there is no whole marker under extension, since a whole one never has an
  // empty name.
  if (!ReadMarker(directory, probe.FileName(table_name, extension), image, got) || !IsWholeMarker(image, got))
    return {};
  return std::string(reinterpret_cast<const char*>(image.data() + kReplacementNameOffset),
                     image[kReplacementNameLengthOffset]);
}

std::string TTableReplacement::MarkerFileName(const TTableDirectory& directory, std::string_view table_name) {
  return FileIn(directory, table_name, kTableReplacementExtension);
}

bool TTableReplacement::Recover(const TTableDirectory& directory, std::string_view table_name) {
  // The probe is used only to delete a broken marker.
  TTableReplacement probe(directory, table_name, {}, true);
  const std::string marker_name = MarkerFileName(directory, table_name);
  std::array<uint8_t, kReplacementMarkerSize> image{};
  uint32_t got = 0;
  if (!ReadMarker(directory, marker_name, image, got)) return false;
  if (!IsWholeMarker(image, got)) {
    // Only a complete marker is ever renamed into place: this one is none.
    probe.Delete(marker_name);
    return false;
  }
  const std::string new_name(reinterpret_cast<const char*>(image.data() + kReplacementNameOffset),
                             image[kReplacementNameLengthOffset]);
  // While a live rewrite claim holds the new name, the marker stays, nothing moves, and the result
  // is false.
  if (TRewriteClaim::IsLive(directory, new_name)) return false;
  // The stored mode byte decides again whether the backups are kept.
  TTableReplacement replacement(directory, table_name, new_name,
                                static_cast<TReplacedFiles>(image[kReplacementKeepBackupOffset]));
  // Only Finish runs: the new files were flushed before the marker was written.
  replacement.Finish(image[kReplacementKindsOffset]);
  return true;
}

}  // namespace vorlek
