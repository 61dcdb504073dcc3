#pragma once
// TDataCursor::RepairTable: the verify (report only) or repair (report and
// mend) of a whole table, in passes over the headers, the full-text
// parameters, every record slot with its BLOB chains, the index trees, the
// index rebuild and the header counters. TTableRepair::RepairTable is the
// local operation after its checks (TCursorTableOperations::RepairTable
// makes them; a remote cursor's asks the server): open and close, the log's
// first and last lines; one TTableRepair object holds the state of a run.
//
// Every finding is one log line; the repair form of a line is its verify
// form followed by ", error fixed". Findings are never raised. An exception
// inside the checks of one record is logged and the pass goes on.
//
// A repair writes its mends as one group (TTableWriteGroup): a kill leaves
// the table as it was or as repaired. Its open takes an index file cut
// short or missing (engine/core/data_table.h, OpenIndexFileForRepair), and
// the run builds the indexes again from the records.
//
// BLOB blocks are claimed once per run: a block that a chain reaches a second
// time (its own loop, or a block another chain holds already) is a recursive
// pointer, so every chain walk ends within the blocks that exist and no two
// values keep the same block. The read-ahead of a walk is bounded by the
// blocks the file holds, never by a stored size alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_maintenance.h"
#include "engine/cursor/data_cursor.h"

namespace vorlek {

class TTableRepair : private TCursorMaintenance {
 public:
  // Checks the whole table (headers, records, BLOB chains, indexes, header
  // counters) on a closed cursor, which it opens exclusively and closes
  // again; each finding is one line through the repair-log event, and
  // unless verify_only it is mended. -> true when nothing was found wrong.
  // The checks made before it: 10031 open, 10253 not exclusive, 11013
  // (repair only) read-only.
  static bool RepairTable(TDataCursor& cursor, bool verify_only, bool adopt_blob_owners, bool force_index_rebuild);

  struct TOptions {
    bool verify_only = true;
    bool adopt_blob_owners = false;
    bool force_index_rebuild = false;
  };

  TTableRepair(TDataCursor& cursor, const TOptions& options);

  // Runs every pass on the open cursor (opened exclusively by the caller
  // with the header repair done). -> true when nothing was found wrong.
  bool Run(const THeaderRepairResult& headers);

  // The BLOB chain check of one BLOB reference of physical record n.
  // first_block is changed (repair only) when the chain is cut off whole.
  // -> false when something was found.
  bool CheckBlobChain(int32_t& first_block, int32_t record_id, uint32_t n, int32_t stamp);

  // Binary search of the sorted RecordIDs: true when id is present;
  // position is where it would be inserted.
  static bool FindRecordID(const std::vector<int32_t>& ids, int32_t id, size_t& position);

 private:
  bool Verifying() const { return options_.verify_only; }
  // The finding's line in the form of the run.
  void Finding(std::string_view text);
  // A record finding: text + n + " (logical record ID of " + id + ")".
  void RecordFinding(std::string_view text, uint32_t n, int32_t record_id);
  void Progress(std::string_view step, uint64_t done, uint64_t total, uint16_t& reported);

  void CheckTextParams();
  void RecordPass();
  // The checks of one record slot; image is the slot's copy and changes
  // when the repair mends it. -> true when the slot must be written back.
  bool CheckRecord(uint32_t n, std::vector<uint8_t>& image);
  bool CheckDeletedRecord(uint32_t n, std::vector<uint8_t>& image);
  bool CheckRecordKeys(uint32_t n, const uint8_t* image);
  bool CheckRecordBlobs(uint32_t n, std::vector<uint8_t>& image);
  void CheckIndexTrees();
  // The full-text index holds no key beyond the words the record pass found.
  void CheckTextIndexTree(uint32_t physical);
  void RebuildIndexes();
  // Deletes a record of the rebuild: its BLOB chains, its full-text entries
  // and its slot, which goes on the free list.
  void DeleteRebuiltRecord(uint32_t n, const uint8_t* image);
  // The BLOB file's free list against the blocks no chain claimed.
  void CheckFreeBlobBlocks();
  void CheckCounters();

  // Claims of the chain being walked, given back when the chain is cut off.
  bool Claimed(int64_t block) const;
  void Claim(int64_t block);

  TDataTable& table_;
  TOptions options_;
  bool result_ = true;
  bool indexes_valid_ = true;
  int32_t running_last_id_ = 0;
  int32_t highest_id_ = 0;
  int32_t highest_autoinc_ = 0;
  uint32_t active_count_ = 0;
  // The words of the live records, as many as the full-text index should
  // hold keys.
  uint64_t text_key_count_ = 0;
  std::vector<int32_t> record_ids_;
  // BLOB blocks claimed by the chains walked so far (index = block number),
  // and those of the chain being walked.
  std::vector<bool> claimed_blocks_;
  std::vector<int32_t> chain_claims_;
  // False once a record's BLOB checks stopped half-way: its chain was not
  // claimed whole, so the unclaimed blocks are not known to be free.
  bool blob_claims_complete_ = true;
  uint32_t blob_payload_ = 0;
  int64_t blob_block_count_ = 0;
  std::vector<const TFieldDesc*> blob_fields_;
  const TFieldDesc* autoinc_field_ = nullptr;
};

}  // namespace vorlek
