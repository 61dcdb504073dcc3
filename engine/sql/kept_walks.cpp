/*
 * Keeps a short list of walk records, newest first, and finds one by database, table name,
 * condition key and index number. Keep removes records whose database handle is no longer valid
 * and any earlier record of the same walk. It then puts the new record at the front and cuts the
 * list to kKeptWalks.
 */
#include "engine/sql/kept_walks.h"

#include <algorithm>

#include "engine/core/data_table.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

namespace {

// Records kept at most: a reader pages through a few searches at once.
constexpr size_t kKeptWalks = 4;

// Table names are compared through CompareNames, so a match follows its naming rules. The database
// handle, index number and condition key must be exactly equal.
bool SameWalk(const TKeptWalk& walk, TObjectHandle database, const std::string& table_name,
              const std::string& condition_key, uint8_t index_number) {
  return walk.database == database && walk.index_number == index_number && walk.condition_key == condition_key &&
         CompareNames(walk.table_name, table_name) == 0;
}

}  // namespace

bool TKeptWalk::HoldsFor(const TDataTable& table) const { return table.Version() == version; }

void TKeptWalk::NoteState(const TDataTable& table) { version = table.Version(); }

std::shared_ptr<const TKeptWalk> TKeptWalks::Find(TObjectHandle database, const std::string& table_name,
                                                  const std::string& condition_key, uint8_t index_number) const {
  for (const auto& walk : walks_)
    if (SameWalk(*walk, database, table_name, condition_key, index_number)) return walk;
  return nullptr;
}

void TKeptWalks::Keep(std::shared_ptr<const TKeptWalk> walk) {
  // A record of a database closed since can never hold again.
  std::erase_if(walks_, [&](const auto& kept) {
    return !TSafeObject::IsValid(kept->database) ||
           SameWalk(*kept, walk->database, walk->table_name, walk->condition_key, walk->index_number);
  });
  walks_.insert(walks_.begin(), std::move(walk));
  if (walks_.size() > kKeptWalks) walks_.resize(kKeptWalks);
}

}  // namespace vorlek
