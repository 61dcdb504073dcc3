#include "engine/core/table_write_group.h"

#include "engine/core/commit_journal.h"
#include "engine/core/data_table.h"
#include "engine/core/session.h"

namespace vorlek {

TTableWriteGroup::TTableWriteGroup(TDataTable& table) : table_(table) {
  if (!table.Journaled() || table.InTransaction()) return;
  table.FlushBuffers(false, false, false, false, false);
  journal_ = std::make_unique<TCommitJournal>(table.Directory().Path(), true);
  table.JoinJournal(journal_.get());
}

TTableWriteGroup::~TTableWriteGroup() { Abandon(); }

void TTableWriteGroup::Commit() {
  if (!journal_) return;
  table_.FlushBuffers(false, false, true, false, false);
  // Units written early (to make room in a cache) and the cuts as well.
  table_.FlushOSBuffers();
  journal_->Commit();
  journal_.reset();
  table_.JoinJournal(nullptr);
}

void TTableWriteGroup::Abandon() noexcept {
  if (!journal_) return;
  std::unique_ptr<TCommitJournal> journal = std::move(journal_);
  try {
    table_.JoinJournal(nullptr);
  } catch (...) {
  }
  try {
    journal->RollBack();
  } catch (...) {
    // Left for the next opener of the table.
  }
  try {
    table_.DiscardBuffers(false, true, true);
  } catch (...) {
  }
}

}  // namespace vorlek
