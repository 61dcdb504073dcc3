#pragma once
// What one write of a cursor is asked to do besides storing the record: the
// options of an append and of a modify (TDataCursor::TAppendFlags and
// TModifyFlags name them inside the cursor). The local writes read them;
// a remote cursor sends them to the server as one byte each, in the order
// declared here (cursor_remote.cpp).
#include <vector>

#include "engine/lib/md5.h"

namespace vorlek {

struct TCursorAppendFlags {
  bool update_filters = true;
  // A new RecordHash is stored (loads that carry their own keep theirs).
  bool compute_hash = true;
  bool skip_key_checks = false;
  // AutoInc fields keep the values in the buffer, NULL included.
  bool keep_given_autoinc = false;
  // The link dword of the buffer is stored as given.
  bool keep_next_free_link = false;
};

struct TCursorModifyFlags {
  // Under the pessimistic protocol the record lock of the read for editing
  // is released.
  bool unlock = true;
  bool update_filters = true;
  bool skip_key_checks = false;
  // The digest of the new record's values (the bytes past its header), as a
  // local caller that digested many records together computed it: stored
  // as the RecordHash instead of being computed again. Not sent to a server.
  const TMD5Digest* values_digest = nullptr;
  // By index number (0 the primary index), whether the edit may change the
  // index's key, as TCursorEditing::KeysFieldsMayChange tells it for the
  // fields the caller changed, all the record's other fields being as the
  // caller read them for the edit: a caller that changes the same fields of
  // many records decides it once for all of them. An index marked false
  // keeps its key uncompared; an index past the end, and every index without
  // the vector, is compared. Not sent to a server.
  const std::vector<bool>* keys_may_change = nullptr;
};

}  // namespace vorlek
