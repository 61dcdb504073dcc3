#include "engine/sql/answer_run_order.h"

#include <algorithm>
#include <cstring>

#include "engine/cursor/data_cursor.h"
#include "engine/lib/memory_pages.h"

namespace vorlek {

namespace {

// Each room is written whole right away: a large one, fresh from the
// system, has its pages mapped in with one call rather than faulted in one
// by one. A small one mostly comes from memory the process already uses.
void MapLargeRoomIn(void* room, size_t bytes) {
  constexpr size_t kMapInFrom = size_t{256} * 1024;
  if (bytes >= kMapInFrom) MapPagesIn(room, bytes);
}

}  // namespace

uint8_t* TAnswerRunOrder::Sort(TDataCursor& cursor, uint8_t* records, size_t count) {
  keyed_count_ = 0;
  if (count < 2) return records;
  const size_t key_size = cursor.CurrentIndex().key_size;
  const size_t record_size = cursor.GetRecordSize();
  if (key_size == 0) return records;
  if (key_room_ < count * key_size) {
    keys_.reset(new uint8_t[count * key_size]);
    key_room_ = count * key_size;
    MapLargeRoomIn(keys_.get(), key_room_);
  }
  if (entry_room_ < count) {
    entries_.reset(new TEntry[count]);
    entry_room_ = count;
    MapLargeRoomIn(entries_.get(), entry_room_ * sizeof(TEntry));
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
  keyed_count_ = count;
  keyed_size_ = key_size;
  sorted_keys_ = keys_.get();
  // A walk that meets its rows in the answer's order leaves nothing to move.
  if (std::is_sorted(entries, entries + count, before)) return records;
  std::sort(entries, entries + count, before);
  // Copied in their new order into a room of their own: the reads jump
  // about but the writes go straight on, where moving the images along
  // their cycles in place would jump for both.
  if (sorted_room_ < count * record_size) {
    sorted_.reset(new uint8_t[count * record_size]);
    sorted_room_ = count * record_size;
    MapLargeRoomIn(sorted_.get(), sorted_room_);
  }
  if (sorted_key_room_size_ < count * key_size) {
    sorted_key_room_.reset(new uint8_t[count * key_size]);
    sorted_key_room_size_ = count * key_size;
    MapLargeRoomIn(sorted_key_room_.get(), sorted_key_room_size_);
  }
  uint8_t* const sorted = sorted_.get();
  sorted_keys_ = sorted_key_room_.get();
  // The images and keys read a few rows ahead are asked for early: each
  // sits anywhere in the run.
  constexpr size_t kReadAhead = 8;
  for (size_t i = 0; i < count; ++i) {
    if (i + kReadAhead < count) {
      __builtin_prefetch(records + size_t{entries[i + kReadAhead].row} * record_size);
      __builtin_prefetch(key_of(entries[i + kReadAhead]));
    }
    std::memcpy(sorted + i * record_size, records + size_t{entries[i].row} * record_size, record_size);
    std::memcpy(sorted_keys_ + i * key_size, key_of(entries[i]), key_size);
  }
  return sorted;
}

}  // namespace vorlek
