#pragma once
// The claim of a table being rewritten (restructure, optimize, upgrade)
// under a temporary name of its directory: what tells the temporary table
// from a real one, and a running rewrite from one whose process died.
//
// The rewrite claims the temporary name before the temporary table's first
// file exists: the claim file (temporary name + kRewriteClaimExtension) is
// created exclusively, written whole, flushed, and then held open
// exclusively until the rewrite has put the new table in place
// (TTableReplacement) or deleted it. So:
//
//   - a claim file names a table no listing shows and no user made;
//   - a claim that can be opened exclusively is dead: its process is gone
//     (or ended the rewrite without finishing it), and what it left is
//     removed by the next open of the directory or of the temporary table:
//     a replacement whose marker names the temporary table is finished (the
//     new table was complete when the marker was written); otherwise the
//     temporary table's files and the rewritten table's unfinished marker
//     that names it go;
//   - a live claim is never touched, nor its temporary table, nor the
//     replacement marker that names it.
//
// A claim that is not whole (killed while it was written) claims nothing:
// the temporary table was not made yet.
//
// A table made under its own name (a new table, the destination of a copy)
// is claimed the same way, under that name, until it is whole (Complete):
// one that a kill cut short is no table of the directory and goes at the
// next open, so that the name holds no table or a whole one.
//
// Claim layout:
//
//   offset  width  field
//   ------  -----  ------------------------------------------------------------
//        0      4  signature "VRPW"
//        4      1  length of the rewritten table's name (1..255)
//        5    255  the rewritten table's name, the tail zero
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/engine_file.h"

namespace vorlek {

class TTableDirectory;

inline constexpr std::string_view kRewriteClaimExtension = ".rpw";
inline constexpr uint32_t kRewriteClaimSignatureOffset = 0;
inline constexpr uint32_t kRewriteClaimNameLengthOffset = 4;
inline constexpr uint32_t kRewriteClaimNameOffset = 5;
inline constexpr uint32_t kRewriteClaimSize = 260;

class TRewriteClaim {
 public:
  // Claims temp_name for the rewrite of table_name. Raises when the claim
  // cannot be written (a claim another user holds: 11013).
  TRewriteClaim(const TTableDirectory& directory, std::string_view table_name, std::string_view temp_name);
  // Gives the claim up. The claim file goes when the temporary table is gone
  // (moved into place or deleted); a temporary table still there keeps it,
  // dead, for the next open to remove.
  ~TRewriteClaim();
  TRewriteClaim(const TRewriteClaim&) = delete;
  TRewriteClaim& operator=(const TRewriteClaim&) = delete;

  // The claimed table is whole (and on disk): the claim file goes, and its
  // removal, the moment the table becomes the directory's, is flushed to
  // disk, since a claim a power cut brought back would take the table with
  // it. Raises when the file cannot be removed.
  void Complete();

  // A claim file stands for the name (with or without the data extension).
  static bool Exists(const TTableDirectory& directory, std::string_view temp_name);
  // The claim file's name for temp_name (with or without the data extension).
  static std::string FileName(const TTableDirectory& directory, std::string_view temp_name);
  // Its rewrite is running: the claim file is held. A claim that cannot be
  // opened for any reason counts as held.
  static bool IsLive(const TTableDirectory& directory, std::string_view temp_name);
  // Removes what a dead claim's rewrite left (see above), the claim last.
  // Errors are swallowed: a file that cannot go now stays for a later open.
  // Only a local database has claims here (a server removes its own).
  static void RemoveDead(const TTableDirectory& directory, std::string_view temp_name) noexcept;

 private:
  const TTableDirectory& directory_;
  std::string temp_name_;
  TEngineFile file_;
  bool completed_ = false;
};

}  // namespace vorlek
