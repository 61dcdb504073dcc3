#pragma once
// A maintenance operation that rewrites a table's files in place (a repair,
// emptying the table) as one group of writes, so that a kill or a failure at
// any moment leaves the next opener the table as it was before the operation
// or as it is after it, never a file cut back under an old header.
//
// The group is a commit journal of its own (engine/core/commit_journal.h)
// that the table joins for the whole operation: every byte the operation
// overwrites or cuts off (an emptied file is cut back whole) is in the
// journal before it changes, however many flushes the operation makes on the
// way. The journal's removal is the operation's end; a killed operation's
// journal is rolled back by the next opener of the table. A table that keeps
// no journal (in memory, temporary, read-only, remote) writes as before.
//
// The group is durable whatever the session's flushing: a file cut back is a
// change of its length that the system may bring to disk before the
// journal's bytes, and a power cut then would leave the cut file with
// nothing to put it back from.
#include <memory>

namespace vorlek {

class TCommitJournal;
class TDataTable;

class TTableWriteGroup {
 public:
  // What the table's caches hold from before goes to the files first: the
  // group starts from the table as it stands.
  explicit TTableWriteGroup(TDataTable& table);
  // Without Commit the operation is undone: see Abandon.
  ~TTableWriteGroup();
  TTableWriteGroup(const TTableWriteGroup&) = delete;
  TTableWriteGroup& operator=(const TTableWriteGroup&) = delete;

  // Writes what the caches hold, flushes the files to disk and removes the
  // journal: the operation is done.
  void Commit();
  // Puts the files back as they were before the group and drops what the
  // caches hold of it (the headers read again). Errors are swallowed: the
  // journal then stays for the next opener.
  void Abandon() noexcept;

 private:
  TDataTable& table_;
  std::unique_ptr<TCommitJournal> journal_;
};

}  // namespace vorlek
