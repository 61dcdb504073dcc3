#pragma once
// The index definition operations of a cursor: adding, deleting and
// rebuilding the indexes of an open table held exclusively
// (cursor_indexes.cpp), on the table's files. Made for one call on a cursor,
// as the maintenance passes are. A local cursor's table operations
// (cursor_table_operations.h) make the checks and then run the add or delete
// here (TDataCursor::AddSecondaryIndex ends in
// `TCursorIndexes(cursor).AddIndex(...)`); a remote cursor's ask the server.
//
// Each runs on an open exclusive, writable cursor (10253, 11013). Adding
// checks the definition against the table's fields and the index page size
// (10026 for a key too long), saves the index file to its backup copy,
// installs the descriptor and fills its tree from every live record; a
// duplicate key of a unique index is 9729. A failed add copies the saved
// index file back, leaving the table's indexes as they were. Afterwards the
// range is reset, the previous index selected again and the cursor stands
// before the first record. With ignore_duplicates a record whose key another
// record of the new unique index already has is deleted from the table
// instead (HandleDuplicateKey); the table is left without it only when the
// whole add succeeds.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/index_desc.h"
#include "engine/cursor/cursor_maintenance.h"

namespace vorlek {

class TDataCursor;
class TDataTable;

class TCursorIndexes : private TCursorMaintenance {
 public:
  explicit TCursorIndexes(TDataCursor& cursor) : TCursorMaintenance(cursor) {}

  // The user-defined primary index (9993 when the table has one already)
  // or a secondary index (10027 for a name a secondary index has, 9487
  // beyond 30 secondaries), after the checks.
  void AddIndex(const TIndexDesc& desc, bool primary, bool ignore_duplicates);
  // The slot of the index named, ignoring case: a secondary index, or the
  // user-defined primary index (slot 0) by the primary's display name. 10022
  // for a name no such index has.
  uint8_t SlotNamed(std::string_view name) const;
  // Deletes the index of slot, after the checks (a user-defined primary
  // gives way to the RecordID primary, rebuilt).
  void DeleteIndexAt(uint8_t slot);
  // Removes every secondary index, after the checks.
  void DeleteEveryIndex();
  // Removes index n: drops its descriptor and, where the table's files are
  // this process's, frees its pages (free_pages) and, for a user-defined
  // primary with rebuild_default, fills the default primary index again.
  void RemoveIndexNumber(uint8_t n, bool free_pages, bool rebuild_default);
  // The default primary index and full-text descriptor, the primary keys
  // rebuilt, the header written and the buffers flushed.
  void ResetDefaultIndexes();
  // Counts the live records again and inserts each one's primary key.
  void RebuildPrimaryKeys();

 private:
  TDataTable& Table() const;
  // The records a unique index being added cannot take: each reported as
  // data lost to a key violation (until the event sets stop_asking; a refusal
  // is 9729 before any record goes), then all deleted.
  void HandleDuplicateKey(const std::vector<uint32_t>& record_numbers, const TIndexDesc& desc);
  // The descriptor checked and completed (key size) against the table.
  TIndexDesc CheckedIndexDesc(const TIndexDesc& desc, bool primary) const;
  // Inserts the key of every live record into index slot, switched to it.
  // With duplicates, a record whose key is present already is noted there
  // instead of raising 9729.
  void FillIndex(uint8_t slot, bool count_records, std::vector<uint32_t>* duplicates = nullptr);
  // Reset range, previous index (or natural order), state, before first.
  void SettleAfterIndexChange(uint8_t previous);
};

}  // namespace vorlek
