#include "engine/cursor/edit_indexes.h"

#include "engine/core/data_table.h"
#include "engine/cursor/cursor_edit_site.h"
#include "engine/cursor/cursor_open_state.h"

namespace vorlek {

TDataTable& TEditIndexes::Table() const { return *open_state_.Table(); }

uint8_t TEditIndexes::IndexCount() const { return Table().GetIndexCount(); }

TEditIndexes::TEntry& TEditIndexes::Describe(uint8_t number) {
  if (entries_.size() <= number) entries_.resize(size_t{number} + 1);
  std::unique_ptr<TEntry>& entry = entries_[number];
  if (entry == nullptr) entry = std::make_unique<TEntry>(errors_, fields_);
  if (entry->edit != edit_ || edit_ == 0) {
    // Not trusted until described whole: a description that raises is made
    // again at the next use.
    entry->edit = 0;
    site_.DescribeIndex(number, entry->index);
    entry->edit = edit_;
  }
  return *entry;
}

TIndexTree TEditIndexes::Tree(uint8_t number) {
  const TCursorKeyRules& rules = Entry(number).rules;
  // Keys that compare as plain bytes the tree compares itself.
  if (rules.KeysCompareBytewise()) return TIndexTree(Table(), number, {});
  return TIndexTree(Table(), number, [&rules](const uint8_t* a, const uint8_t* b, uint32_t length) {
    return rules.CompareKeys(a, b, length);
  });
}

uint8_t* TEditIndexes::KeyRoom(uint8_t number, int which) {
  TEntry& entry = Entry(number);
  const size_t key_size = entry.index.key_size;
  if (entry.keys.size() < 2 * key_size) entry.keys.resize(2 * key_size);
  return entry.keys.data() + (which != 0 ? key_size : 0);
}

}  // namespace vorlek
