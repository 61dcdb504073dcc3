#pragma once
// What the table operations chosen for a cursor (TCursorTableOperations,
// cursor_table_operations.h) ask of the cursor itself rather than of one of
// its parts: the cursor's own steps of open, close and refresh, which the
// local or remote operations pick, and the open of a table the cursor has
// just created. Each of these works on nearly every part of the cursor at
// once, so the cursor keeps them; it implements this privately.
#include <exception>

namespace vorlek {

class TCursorFieldSet;
class TCursorOpenState;
class TCursorTextParams;

class TCursorOperationSite {
 public:
  // The cursor's steps of open, close and refresh (cursor_lifecycle.cpp),
  // local and remote; a close's steps keep the first failure in failure.
  virtual void OpenLocal() = 0;
  virtual void OpenRemote(bool use_current_reply) = 0;
  virtual void CloseLocalSteps(std::exception_ptr& failure) = 0;
  virtual void CloseRemoteSteps(std::exception_ptr& failure) = 0;
  virtual void RefreshLocal() = 0;
  // The cursor, holding the table it has just created, set up as an open of
  // that table sets it up (the table kept as it is: its state is what its
  // files hold). A failure closes the cursor.
  virtual void OpenCreatedTable() = 0;

 protected:
  ~TCursorOperationSite() = default;
};

// What the table operations are handed: the site above, the open state
// (whether the cursor is open), the field set (the stored fields a remote
// index is checked against) and the full-text parameters (a new table's
// locale and defaults, held over an emptying).
struct TCursorOperationParts {
  TCursorOperationSite& site;
  const TCursorOpenState& open_state;
  const TCursorFieldSet& field_set;
  TCursorTextParams& text_params;
};

}  // namespace vorlek
