// TSetChainCursors: the list of a set chain's shared source cursors.
#include "engine/sql/set_chain_cursors.h"

#include "engine/cursor/data_cursor.h"

namespace vorlek {

// Matches on the database's address, the access and the name; an entry whose cursor every owning
// query has released, or that is no longer open, counts as none.
std::shared_ptr<TDataCursor> TSetChainCursors::Find(const TDataDirectory& database, std::string_view table_name,
                                                    TAccess access) const {
  for (const TEntry& entry : entries_) {
    if (entry.database != &database || entry.access != access || entry.table_name != table_name) continue;
    std::shared_ptr<TDataCursor> cursor = entry.cursor.lock();
    if (cursor != nullptr && cursor->IsOpen()) return cursor;
  }
  return nullptr;
}

void TSetChainCursors::Add(const TDataDirectory& database, std::string_view table_name, TAccess access,
                           const std::shared_ptr<TDataCursor>& cursor) {
  // Replacing a matching entry also clears its key holder, because that holder belonged to the
  // cursor that was there before.
  for (TEntry& entry : entries_) {
    if (entry.database != &database || entry.access != access || entry.table_name != table_name) continue;
    entry.cursor = cursor;
    entry.opened = cursor.get();
    entry.key_holder = nullptr;
    return;
  }
  // Past kMaxEntries a new table is dropped without notice, and Find keeps returning null for it.
  if (entries_.size() >= kMaxEntries) return;
  entries_.push_back({&database, std::string(table_name), access, cursor, cursor.get()});
}

// Compares against the raw address stored at Add, not through the weak pointer.
TDataQuery* TSetChainCursors::KeyHolder(const TDataCursor& cursor) const {
  for (const TEntry& entry : entries_)
    if (entry.opened == &cursor) return entry.key_holder;
  return nullptr;
}

void TSetChainCursors::SetKeyHolder(const TDataCursor& cursor, TDataQuery* query) {
  // Passing null for query clears the holder.
  for (TEntry& entry : entries_)
    if (entry.opened == &cursor) entry.key_holder = query;
}

}  // namespace vorlek
