// The open state of a cursor (see cursor_open_state.h).
#include "engine/cursor/cursor_open_state.h"

namespace vorlek {

void TCursorOpenState::Opened(TDataTable& table) {
  table_ = &table;
  open_ = true;
}

void TCursorOpenState::SetTableReadOnly(bool table_read_only, bool directory_read_only) {
  table_read_only_ = table_read_only;
  // While open, ReadOnly is also set by a read-only directory or read-only table files: asked
  // false with read-only table files gives true.
  read_only_ = read_only_asked_ || directory_read_only || table_read_only_;
}

void TCursorOpenState::Closed() {
  table_ = nullptr;
  // The close puts back the asked value and drops what the open found.
  read_only_ = read_only_asked_;
  table_read_only_ = false;
  open_ = false;
}

}  // namespace vorlek
