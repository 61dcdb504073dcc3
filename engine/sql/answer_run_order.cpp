#include "engine/sql/answer_run_order.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cursor/data_cursor.h"

namespace vorlek {

void TAnswerRunOrder::Sort(TDataCursor& cursor, uint8_t* records, size_t count) {
  if (count < 2) return;
  const size_t key_size = cursor.CurrentIndex().key_size;
  const size_t record_size = cursor.GetRecordSize();
  if (key_size == 0) return;
  if (key_room_ < count * key_size) {
    keys_.reset(new uint8_t[count * key_size]);
    key_room_ = count * key_size;
  }
  if (entry_room_ < count) {
    entries_.reset(new TEntry[count]);
    entry_room_ = count;
  }
  TEntry* const entries = entries_.get();
  for (size_t i = 0; i < count; ++i) {
    uint8_t* key = keys_.get() + i * key_size;
    cursor.BuildKey(records + i * record_size, key);
    entries[i] = TEntry{cursor.KeyOrderPrefix(key), static_cast<uint32_t>(i)};
  }
  const auto key_of = [&](const TEntry& entry) { return keys_.get() + size_t{entry.row} * key_size; };
  // The leading bytes settle most comparisons; the run's own order breaks
  // the ties, so that the order is total and ties keep their arrival order.
  const auto before = [&](const TEntry& a, const TEntry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int order = cursor.CompareKeys(key_of(a), key_of(b), static_cast<uint32_t>(key_size));
    return order != 0 ? order < 0 : a.row < b.row;
  };
  // A walk that meets its rows in the answer's order leaves nothing to move.
  if (std::is_sorted(entries, entries + count, before)) return;
  std::sort(entries, entries + count, before);
  // Each record moves along the cycle of places it belongs to; a place
  // filled is marked by naming itself.
  std::vector<uint8_t> held(record_size);
  for (size_t start = 0; start < count; ++start) {
    if (entries[start].row == start) continue;
    std::memcpy(held.data(), records + start * record_size, record_size);
    size_t place = start;
    for (;;) {
      const size_t from = entries[place].row;
      entries[place].row = static_cast<uint32_t>(place);
      if (from == start) {
        std::memcpy(records + place * record_size, held.data(), record_size);
        break;
      }
      std::memcpy(records + place * record_size, records + from * record_size, record_size);
      place = from;
    }
  }
}

}  // namespace vorlek
