#include "engine/core/rewrite_claim.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "engine/core/commit_journal.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/file_change_counter.h"
#include "engine/core/table_replacement.h"
#include "engine/lib/durable_file.h"
#include "engine/lib/last_error.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"

namespace vorlek {

namespace {

constexpr std::array<uint8_t, 4> kRewriteClaimSignature = {'V', 'R', 'P', 'W'};

// A table's name without the data extension, as listings show it.
std::string BareName(std::string_view name) { return RemoveFileExtension(name, Engine().TableDataExtension()); }

bool SameTable(std::string_view a, std::string_view b) { return CompareNames(BareName(a), BareName(b)) == 0; }

std::string FileOf(const TTableDirectory& directory, std::string_view table, std::string_view extension) {
  return JoinPath(directory.Path(), ChangeFileExtension(table, Engine().TableDataExtension(), extension));
}

// Asked at every table open and for every temporary name given out: the
// engine's file lists answer without a file object made for the question.
bool FileExists(const TTableDirectory& directory, const std::string& name) {
  return Engine().Files().FileExists(name, directory.IsMemory());
}

// A file in use or gone stays as it is: a later open tries again.
void DeleteQuietly(const TTableDirectory& directory, const std::string& name) noexcept {
  try {
    TEngineFile file;
    file.InMemory = directory.IsMemory();
    file.FileName = name;
    if (file.FileExists()) file.DeleteFile();
  } catch (...) {
  }
}

[[noreturn]] void RaiseFlushError(const std::string& name) { Engine().RaiseError(VORLEK_WRITEERR, {.table = name}); }

}  // namespace

TRewriteClaim::TRewriteClaim(const TTableDirectory& directory, std::string_view table_name,
                             std::string_view temp_name)
    : directory_(directory), temp_name_(BareName(temp_name)) {
  std::array<uint8_t, kRewriteClaimSize> image{};
  std::memcpy(image.data() + kRewriteClaimSignatureOffset, kRewriteClaimSignature.data(),
              kRewriteClaimSignature.size());
  const std::string table = BareName(table_name);
  const size_t length = std::min<size_t>(table.size(), kRewriteClaimSize - kRewriteClaimNameOffset);
  image[kRewriteClaimNameLengthOffset] = static_cast<uint8_t>(length);
  std::memcpy(image.data() + kRewriteClaimNameOffset, table.data(), length);

  file_.InMemory = directory.IsMemory();
  file_.FileName = FileOf(directory, temp_name_, kRewriteClaimExtension);
  file_.CreateFile();
  try {
    file_.Write(image.data(), static_cast<uint32_t>(image.size()));
    file_.Flush();
  } catch (...) {
    try {
      file_.Close();
    } catch (...) {
    }
    DeleteQuietly(directory_, file_.FileName);
    throw;
  }
}

void TRewriteClaim::Complete() {
  completed_ = true;
  if (!directory_.IsMemory()) {
    TDataEngine& engine = Engine();
    for (const std::string* extension :
         {&engine.TableDataExtension(), &engine.TableIndexExtension(), &engine.TableBlobExtension()}) {
      const std::string name = FileOf(directory_, temp_name_, *extension);
      if (FileExists(directory_, name) && !FlushFileByName(name)) RaiseFlushError(name);
    }
  }
  if (directory_.IsMemory()) {
    file_.Close();
    DeleteQuietly(directory_, file_.FileName);
    return;
  }
  // Removed while still held: a claim let go first looks dead for a moment,
  // and another user's open would then take the new table away with it.
  CountFileChange();
  if (unlink(file_.FileName.c_str()) != 0) {
    SetLastOSError(static_cast<uint32_t>(errno));
    RaiseFlushError(file_.FileName);
  }
  file_.Close();
  FlushDirectoryOf(file_.FileName);
}

TRewriteClaim::~TRewriteClaim() {
  if (completed_) return;
  const std::string claim_name = file_.FileName;
  try {
    file_.Close();
  } catch (...) {
  }
  if (!FileExists(directory_, FileOf(directory_, temp_name_, Engine().TableDataExtension())))
    DeleteQuietly(directory_, claim_name);
}

bool TRewriteClaim::Exists(const TTableDirectory& directory, std::string_view temp_name) {
  return FileExists(directory, FileName(directory, temp_name));
}

std::string TRewriteClaim::FileName(const TTableDirectory& directory, std::string_view temp_name) {
  return FileOf(directory, BareName(temp_name), kRewriteClaimExtension);
}

bool TRewriteClaim::IsLive(const TTableDirectory& directory, std::string_view temp_name) {
  TEngineFile claim;
  claim.InMemory = directory.IsMemory();
  claim.FileName = FileOf(directory, BareName(temp_name), kRewriteClaimExtension);
  claim.Exclusive = true;
  try {
    if (!claim.FileExists()) return false;
    claim.Open();
  } catch (...) {
    return true;
  }
  try {
    claim.Close();
  } catch (...) {
  }
  return false;
}

void TRewriteClaim::RemoveDead(const TTableDirectory& directory, std::string_view temp_name) noexcept {
  try {
    const std::string temp = BareName(temp_name);
    const std::string claim_name = FileOf(directory, temp, kRewriteClaimExtension);
    TEngineFile claim;
    claim.InMemory = directory.IsMemory();
    claim.FileName = claim_name;
    claim.Exclusive = true;
    if (!claim.FileExists()) return;
    try {
      claim.Open();
    } catch (...) {
      return;  // held: the rewrite runs
    }
    // Held from here on, so that no new rewrite takes the name over while
    // its files go.
    std::string table;
    bool finish_replacement = false;
    try {
      std::array<uint8_t, kRewriteClaimSize> image{};
      const uint32_t got = claim.Read(image.data(), static_cast<uint32_t>(image.size()), true);
      const uint8_t length = image[kRewriteClaimNameLengthOffset];
      if (got == kRewriteClaimSize && length != 0 &&
          std::memcmp(image.data() + kRewriteClaimSignatureOffset, kRewriteClaimSignature.data(),
                      kRewriteClaimSignature.size()) == 0)
        table.assign(reinterpret_cast<const char*>(image.data() + kRewriteClaimNameOffset), length);
      if (!table.empty()) {
        const std::string committed =
            TTableReplacement::MarkerNewTableName(directory, table, kTableReplacementExtension);
        finish_replacement = !committed.empty() && SameTable(committed, temp);
        if (!finish_replacement) {
          // The marker was not in place: nothing of the old table changed,
          // and the temporary table is no table. A marker being written
          // that names it, or that is not whole and nobody writes, goes too.
          const std::string pending = FileOf(directory, table, kTableReplacementTempExtension);
          if (FileExists(directory, pending)) {
            const std::string named =
                TTableReplacement::MarkerNewTableName(directory, table, kTableReplacementTempExtension);
            if (named.empty() || SameTable(named, temp)) DeleteQuietly(directory, pending);
          }
          TDataEngine& engine = Engine();
          // A journal of the rewrite's own writes names the temporary files
          // alone: no opener of a real table would ever take it up. It goes
          // (put back first, its files going anyway) before they do.
          const std::string data_name = FileOf(directory, temp, engine.TableDataExtension());
          const std::string index_name = FileOf(directory, temp, engine.TableIndexExtension());
          const std::string blob_name = FileOf(directory, temp, engine.TableBlobExtension());
          if (!directory.IsMemory()) RecoverCommitJournals(directory.Path(), {data_name, index_name, blob_name}, 0, 0);
          for (const std::string* name : {&index_name, &blob_name, &data_name}) DeleteQuietly(directory, *name);
        }
      }
    } catch (...) {
      try {
        claim.Close();
      } catch (...) {
      }
      return;
    }
    claim.Close();
    // The marker was in place: the new table was complete, and the
    // replacement is finished as the open of the table would.
    if (finish_replacement) TTableReplacement::Recover(directory, table);
    // A claim that was not whole claimed nothing; a temporary table that
    // could not go keeps its claim, and so stays out of every listing.
    if (table.empty() || !FileExists(directory, FileOf(directory, temp, Engine().TableDataExtension())))
      DeleteQuietly(directory, claim_name);
  } catch (...) {
  }
}

}  // namespace vorlek
