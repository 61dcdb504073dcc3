#pragma once
// TDataCursor::UpgradeTable (TTableUpgrade::UpgradeTable): a closed table of
// versions 0..5 rewritten in the current format. One TTableUpgrade object is
// one run: the files read, checked and rewritten under another table name of
// the same directory (old_table_layout.h has the old layouts).
//
// BLOB values are copied value by value: each record's old chain is read
// whole (every block claimed once) and written again as a chain of the new
// block size, which is the old one rounded up to a multiple of 8. Copying
// block by block would leave chains whose blocks are not full, which today's
// readers take for damage. Blocks no value holds are not copied.
//
// Everything read from the old files is checked before it is used: counts,
// sizes, slot offsets, byte offsets and chains. A fault raises VORLEK_HEADERCORRUPT
// (a header), VORLEK_FILECORRUPT (descriptors or records) or
// VORLEK_MEMOCORRUPT (the BLOB file) naming the
// table, and the new files written so far are deleted; the old files are
// never written.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/cursor/cursor_maintenance.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_desc.h"

namespace vorlek {

class TCryptoContext;
class TDataCursor;
class TDataDirectory;

// A file of the table opened on its own (table_upgrade.cpp).
class TUpgradeFile;

// An old minimum, maximum or default text of a field (versions 0..4) in
// today's form: dates, times and timestamps as SQL literals or CURRENT_...,
// numbers with "."; under the format settings in force (the locale's
// standard ones during an upgrade). A text that does not convert is kept.
std::string ConvertOldValueText(std::string_view text, TFieldType type);

class TTableUpgrade : private TCursorMaintenance {
 public:
  // A closed table of versions 0..5 rewritten in the current format, ending
  // with a repair that rebuilds its indexes; the old files stay under the
  // upgrade extensions. A table already current (or newer) is logged and
  // left alone. The guards raise as RepairTable's; VORLEK_NOTSUFFTABLERIGHTS
  // without the password; VORLEK_HEADERCORRUPT, VORLEK_FILECORRUPT or
  // VORLEK_MEMOCORRUPT for damaged old files. On any failure the old table
  // is unchanged.
  static void UpgradeTable(TDataCursor& cursor, bool want_progress, bool want_log);

  // new_table_name: the files the run writes, in the cursor's directory.
  TTableUpgrade(TDataCursor& cursor, std::string new_table_name);

  // The locale whose standard formats the value texts are read under.
  void SetLocaleID(uint32_t locale_id) { locale_id_ = locale_id; }

  // Writes the new data, index and (with BLOB fields) BLOB files. password:
  // the old table's, known to the session, when it is encrypted.
  void Run(const std::string& password);

 private:
  std::string FileName(std::string_view table, std::string_view extension) const;
  void Log(const std::string& line);
  void Progress(std::string_view step, uint64_t done, uint64_t total, uint16_t& reported);
  void Unscramble(uint8_t* run, size_t length) const;
  void Encipher(uint8_t* buffer, uint32_t length) const;
  const TFieldDesc* FieldByNumber(uint16_t number) const;
  // A block number from an old reference (a byte offset before version 5);
  // code is raised when it cannot name a block.
  int32_t OldBlockRef(int64_t stored, TErrorCode code) const;

  void UpgradeDataFile(TUpgradeFile& old_file, TUpgradeFile& new_file, const std::string& password);
  void ReadFieldDescs(TUpgradeFile& old_file, uint16_t field_count, uint32_t old_record_size);
  void RenameReservedFields();
  void ConvertRecords(TUpgradeFile& old_file, TUpgradeFile& new_file, int64_t records_offset,
                      uint32_t old_record_size, uint32_t new_record_size);
  void ConvertFields(uint32_t r, const uint8_t* old_record, uint8_t* record);
  void UpgradeIndexFile(TUpgradeFile& old_file, TUpgradeFile& new_file);
  std::vector<std::vector<uint8_t>> ReadTextParamPages(TUpgradeFile& old_file, int32_t first_page);
  // The BLOB file is written while the records are converted: each value's
  // old chain is read whole and written again in blocks of the new size.
  void StartBlobFile();
  // -> the first block of the value's new chain.
  int32_t CopyBlobChain(int32_t first, int32_t stamp);
  void FinishBlobFile();

  TDataDirectory& directory_;
  std::string name_;
  std::string new_table_name_;
  std::string version_text_;
  uint32_t locale_id_ = 0;
  uint8_t version_ = 0;
  bool encrypted_ = false;
  TCryptoContext* cipher_ = nullptr;
  TPasswordCheck password_check_{};
  uint16_t blob_field_count_ = 0;
  uint32_t record_slots_ = 0;
  uint32_t old_block_size_ = 0;
  uint32_t new_block_size_ = 0;
  TUpgradeFile* old_blob_ = nullptr;
  TUpgradeFile* new_blob_ = nullptr;
  uint32_t blob_change_counter_ = 0;
  uint32_t old_block_count_ = 0;
  int32_t next_new_block_ = 1;
  // Old blocks already taken by a chain (index = block number).
  std::vector<bool> claimed_blocks_;
  // The new descriptors and, beside each, its slot offset in the old record.
  std::vector<TFieldDesc> fields_;
  std::vector<uint16_t> old_slots_;
};

}  // namespace vorlek
