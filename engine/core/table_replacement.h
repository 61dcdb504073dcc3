#pragma once
// Putting a freshly written table in place of another one of the same
// directory (optimize, restructuring, upgrade), so that a kill or a failure at
// any moment leaves a table that opens with all of its old files or all of
// its new ones, never a mix and never none.
//
// The new table is complete and flushed under a name of its own before the
// swap begins. The swap then runs in this order:
//
//   1. Backup files of the table's name left from an earlier run are deleted,
//      and the new table's files are flushed to disk.
//   2. The marker file (table name + kTableReplacementExtension) is written
//      under a temporary name, flushed and renamed into place: from this
//      moment on the new table is the table. The directory is flushed.
//   3. For each file kind (data, index, BLOB): the old file moves to its
//      backup name, then the new file to the table's name. A kind the new
//      table lacks loses its old file to the backup name. The directory is
//      flushed, so that no power cut undoes a rename once an old file goes.
//   4. Without a backup wanted, the backup files are deleted.
//   5. The marker is deleted.
//
// Steps 3 to 5 only ever move forward and each can be run again: the next
// open of the table (TDataDirectory::OpenTable) finds a marker left behind by
// a kill and runs them to their end. Before the marker exists nothing of the
// old table has changed, and the new table stays under its own name.
//
// Marker layout (integers little-endian):
//
//   offset  width  field
//   ------  -----  ------------------------------------------------------------
//        0      4  signature "VRPL"
//        4      1  what becomes of the old files (TReplacedFiles): 0 deleted,
//                  1 kept under the backup extensions, 2 kept under the
//                  upgrade extensions
//        5      1  kinds of the new table: bit 0 data, 1 index, 2 BLOB
//        6      1  length of the new table's name (1..255)
//        7    255  the new table's name, the tail zero
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorlek {

class TTableDirectory;

inline constexpr std::string_view kTableReplacementExtension = ".rpl";
inline constexpr std::string_view kTableReplacementTempExtension = ".rpn";
inline constexpr uint32_t kReplacementSignatureOffset = 0;
inline constexpr uint32_t kReplacementKeepBackupOffset = 4;
inline constexpr uint32_t kReplacementKindsOffset = 5;
inline constexpr uint32_t kReplacementNameLengthOffset = 6;
inline constexpr uint32_t kReplacementNameOffset = 7;
inline constexpr uint32_t kReplacementMarkerSize = 262;

// What becomes of the replaced table's files once the new ones are in place.
enum class TReplacedFiles : uint8_t {
  kDeleted = 0,
  // Kept under the backup extensions (".dbk", ".ibk", ".bbk").
  kBackup = 1,
  // Kept under the upgrade extensions (".dup", ".iup", ".bup"): an upgraded
  // table keeps its old-format files.
  kUpgrade = 2,
};

class TTableReplacement {
 public:
  // The steps a test may stop a run at (through the step hook): before each
  // rename and delete of the swap, and before each flush to disk of a new
  // file ("flush new file") or of the directory ("flush directory").
  using TStepHook = std::function<void(std::string_view step)>;

  // table_name is replaced by the table whose files are named new_table_name
  // in the same directory.
  TTableReplacement(const TTableDirectory& directory, std::string_view table_name, std::string_view new_table_name,
                    bool keep_backup);
  TTableReplacement(const TTableDirectory& directory, std::string_view table_name, std::string_view new_table_name,
                    TReplacedFiles replaced_files);

  // Steps 1 to 5. Errors raise with the table's name; a failure after the
  // marker was written leaves it for the next open to finish.
  void Run();

  // The recovery of an open: finishes a replacement whose marker is there.
  // -> true when there was one. A marker that is not one (wrong signature or
  // length) is deleted and the table left as it is. A replacement whose new
  // table's rewrite still runs (its claim is held, TRewriteClaim) is that
  // rewrite's to finish: nothing is done. Only a local database has
  // markers here (a server recovers its own).
  static bool Recover(const TTableDirectory& directory, std::string_view table_name);
  // The name of the marker in place for table_name, which Recover looks for.
  static std::string MarkerFileName(const TTableDirectory& directory, std::string_view table_name);

  // The new table's name that the marker of table_name names: the marker in
  // place (extension kTableReplacementExtension) or the one being written
  // (kTableReplacementTempExtension). Empty when the file is missing or is
  // not a whole marker.
  static std::string MarkerNewTableName(const TTableDirectory& directory, std::string_view table_name,
                                        std::string_view extension);

  // Called with a step's name before it is taken (tests kill there).
  static void SetStepHook(TStepHook hook);

 private:
  std::string FileName(std::string_view table, std::string_view extension) const;
  bool Exists(const std::string& name) const;
  void Delete(const std::string& name) const;
  void Rename(const std::string& from, const std::string& to) const;
  // The file's content / the directory's entries flushed to disk (nothing
  // in memory); raise 9218 on failure.
  void FlushToDisk(const std::string& name) const;
  void FlushDirectory() const;
  void WriteMarker(uint8_t kinds);
  // Steps 3 to 5.
  void Finish(uint8_t kinds);
  // The marker's image as read; false when the file is missing.
  static bool ReadMarker(const TTableDirectory& directory, const std::string& name,
                         std::array<uint8_t, kReplacementMarkerSize>& image, uint32_t& got);
  // A whole marker: signature, what becomes of the old files, a name, kinds
  // that include data and index.
  static bool IsWholeMarker(const std::array<uint8_t, kReplacementMarkerSize>& image, uint32_t got);
  static void Step(std::string_view step);

  const TTableDirectory& directory_;
  std::string table_name_;
  std::string new_table_name_;
  TReplacedFiles replaced_files_;
};

}  // namespace vorlek
