#pragma once
// The record editing as the cursor offers it: each write forwards to the
// editing (TDataCursor::editing_); cursor_editing.h says what each one does
// and raises, and cursor_editing.cpp the invariant every write keeps.
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "engine/cursor/cursor_edit_flags.h"
#include "engine/cursor/cursor_editing.h"

namespace vorlek {

template <class Cursor>
class TCursorEditingCalls {
 public:
  void AppendRecord(uint8_t* record, const TCursorAppendFlags& flags) { Self().editing_.AppendRecord(record, flags); }
  void AppendRecord(uint8_t* record) { Self().editing_.AppendRecord(record, TCursorAppendFlags{}); }
  void AppendRecords(uint8_t* images, size_t count, bool to_begin = true,
                     const std::function<uint8_t*(size_t)>& primary_keys = {}) {
    Self().editing_.AppendRecords(images, count, to_begin, primary_keys);
  }
  bool RewriteSoleRecord(uint8_t* image) { return Self().editing_.RewriteSoleRecord(image); }
  void ModifyRecord(uint8_t* record, const TCursorModifyFlags& flags) { Self().editing_.ModifyRecord(record, flags); }
  void ModifyRecord(uint8_t* record) { Self().editing_.ModifyRecord(record, TCursorModifyFlags{}); }
  std::vector<bool> KeysFieldsMayChange(std::span<const uint16_t> fields) {
    return Self().editing_.KeysFieldsMayChange(fields);
  }
  void CancelRecord() { Self().editing_.CancelRecord(); }
  void DeleteRecord(const uint8_t* record, bool update_filters = true) {
    Self().editing_.DeleteRecord(record, update_filters);
  }
  void SetEditFaultHook(TCursorEditing::TEditFaultHook hook) { Self().editing_.SetEditFaultHook(std::move(hook)); }

 private:
  Cursor& Self() { return static_cast<Cursor&>(*this); }
};

}  // namespace vorlek
