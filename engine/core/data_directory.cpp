// The database directory: its tables, its users and its events.
#include "engine/core/data_directory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "engine/core/backup.h"
#include "engine/core/commit_journal.h"
#include "engine/core/data_engine.h"
#include "engine/core/directory_storage.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/lib/folder_listing.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/os_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {
namespace {

// A temporary table name starts with this many digits of the thread id.
constexpr size_t kTempNameThreadDigits = 5;

int CompareTableNames(std::string_view a, std::string_view b) { return CompareNames(TrimBlanks(a), TrimBlanks(b)); }

// A file name as names compare (CompareTableNames): trimmed, ASCII letters
// in upper case.
std::string NameKey(std::string_view name) {
  std::string key(TrimBlanks(name));
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

// Removes every occurrence of the object from the list.
template <class T>
void EraseAll(std::vector<T*>& list, const T* object) {
  list.erase(std::remove(list.begin(), list.end(), object), list.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Statements and cursors leave their directory when they die
// ---------------------------------------------------------------------------

TDirectoryStatement::~TDirectoryStatement() {
  if (directory_ != nullptr) directory_->RemoveStatement(this);
}

TDirectoryCursor::~TDirectoryCursor() {
  if (directory_ != nullptr) directory_->RemoveCursor(this);
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

TDataDirectory::TDataDirectory(TDataSession& session, std::string_view path, std::string_view name)
    : session_(&session),
      remote_(session.IsRemote()),
      storage_(remote_ ? &RemoteDirectoryStorage() : &LocalDirectoryStorage()),
      transactions_(remote_ ? &RemoteTransactions() : &LocalTransactions()),
      backups_(remote_ ? &RemoteBackups() : &LocalBackups()),
      name_(name.substr(0, kMaxDatabaseNameLength)),
      memory_(IsMemoryDirectory(name_)),
      path_(path.substr(0, kMaxShortStringLength)) {
  locks_ = storage_->OpenLockFile(*this);
  // A server keeps the locks and the journals of its databases.
  if (locks_ == nullptr) return;
  read_only_ = locks_->ReadOnly();
  if (!read_only_) storage_->RecoverLeftovers(*this);
  // While the database is open here its commits keep their journals.
  if (!memory_) HoldCommitJournals(path_);
}

TDataDirectory::~TDataDirectory() {
  if (locks_) RollbackOnClose();
  // Each statement and cursor leaves its list while it is destroyed (and a
  // statement may take its result cursors with it), so the lists are emptied
  // from the front until nothing is left.
  FreeStatements();
  while (!cursors_.empty()) delete cursors_.front();
  transaction_tables_.clear();
  DropSetAsideTable();
  // The tables hold entries of the lock file: they go first.
  parked_tables_.clear();
  while (!open_tables_.empty()) {
    std::unique_ptr<TDataTable> table = std::move(open_tables_.front());
    open_tables_.erase(open_tables_.begin());
  }
  if (locks_ && !memory_) ReleaseCommitJournals(path_);
  locks_.reset();
}

void TDataDirectory::RollbackOnClose() noexcept {
  if (!in_transaction_ || read_only_) return;
  // Nothing of an unfinished transaction may reach the files, and its locks
  // must not outlive the database. The rollback finishes every table and ends
  // the transaction before it reports a failure, which is of no use here.
  try {
    RollbackTransaction(*this, true);
  } catch (...) {
  }
  in_transaction_ = false;
}

TDataEngine& TDataDirectory::OwnerEngine() const { return session_->OwnerEngine(); }

void TDataDirectory::AddReference() { ++reference_count_; }

void TDataDirectory::ReleaseReference() {
  if (reference_count_ > 0) --reference_count_;
}

// ---------------------------------------------------------------------------
// Names and state
// ---------------------------------------------------------------------------

bool TDataDirectory::IsMemory() const { return memory_; }

std::string TDataDirectory::GetDisplayName() const { return storage_->DisplayName(*this); }

uint16_t TDataDirectory::GetProgressStep() const { return session_->GetProgressStep(); }

int64_t TDataDirectory::GetServerVersion() const { return session_->ServerVersion(); }

void TDataDirectory::RaiseTableError(TErrorCode code, std::string_view table_name) const {
  const std::string database = GetDisplayName();
  OwnerEngine().RaiseError(code, {.database = database, .table = table_name});
}

void TDataDirectory::CheckWritable(std::string_view name) const {
  if (read_only_) RaiseTableError(VORLEK_OSEACCES, name);
}

// ---------------------------------------------------------------------------
// Table names and existence
// ---------------------------------------------------------------------------

void TDataDirectory::GetTableNames(std::vector<std::string>& names) {
  names.clear();
  storage_->GetTableNames(*this, names);
}

bool TDataDirectory::TableExists(std::string_view name, bool open_only, bool temporary) {
  TDataEngine& engine = OwnerEngine();
  const std::string& data_extension = engine.TableDataExtension();
  const std::string file_name =
      ChangeFileExtension(name, data_extension, temporary ? engine.TableDataTempExtension() : data_extension);
  // Open tables are named with or without their data extension; what counts
  // is the data file they stand for.
  RefreshOpenFiles();
  if (OpenFileTaken(file_name)) return true;
  if (open_only) return false;
  return storage_->StoredTableExists(*this, name, file_name);
}

std::string TDataDirectory::GetTempTableName() {
  // The thread id read as a signed number, its absolute value taken in 64 bits.
  const int64_t thread_id = static_cast<int32_t>(GetThreadIdValue());
  const std::string prefix = std::to_string(std::llabs(thread_id)).substr(0, kTempNameThreadDigits);
  TDataEngine& engine = OwnerEngine();
  const std::string& data_extension = engine.TableDataExtension();
  const std::string& temp_extension = engine.TableDataTempExtension();
  RefreshOpenFiles();
  auto floor = std::find_if(temp_name_floors_.begin(), temp_name_floors_.end(),
                            [&prefix](const auto& entry) { return entry.first == prefix; });
  if (floor == temp_name_floors_.end()) {
    temp_name_floors_.emplace_back(prefix, 0);
    floor = temp_name_floors_.end() - 1;
  }
  bool floor_found = false;
  for (uint64_t counter = floor->second;; ++counter) {
    std::string candidate = prefix + std::to_string(counter) + data_extension;
    const std::string file_name = ChangeFileExtension(candidate, data_extension, temp_extension);
    if (OpenFileTaken(file_name)) continue;
    if (!floor_found) {
      floor_found = true;
      floor->second = counter;
    }
    // A name a rewrite claims is taken even before its table exists.
    if (!storage_->StoredTableExists(*this, candidate, file_name) && !storage_->NameClaimed(*this, candidate))
      return candidate;
  }
}

std::string TDataDirectory::OpenFileKey(const TDataTable& table) const {
  const TDataEngine& engine = OwnerEngine();
  const std::string& data_extension = engine.TableDataExtension();
  return NameKey(ChangeFileExtension(table.Name(), data_extension,
                                     table.Temporary() ? engine.TableDataTempExtension() : data_extension));
}

std::string TDataDirectory::TempFileKey(const std::string& prefix, uint64_t number) const {
  const TDataEngine& engine = OwnerEngine();
  const std::string& data_extension = engine.TableDataExtension();
  return NameKey(ChangeFileExtension(prefix + std::to_string(number) + data_extension, data_extension,
                                     engine.TableDataTempExtension()));
}

void TDataDirectory::RefreshOpenFiles() {
  const TDataEngine& engine = OwnerEngine();
  if (open_files_taken_ && open_files_data_extension_ == engine.TableDataExtension() &&
      open_files_temp_extension_ == engine.TableDataTempExtension())
    return;
  open_files_.clear();
  temp_name_floors_.clear();
  open_files_taken_ = false;
  for (const std::unique_ptr<TDataTable>& table : open_tables_) ++open_files_[OpenFileKey(*table)];
  open_files_data_extension_ = engine.TableDataExtension();
  open_files_temp_extension_ = engine.TableDataTempExtension();
  open_files_taken_ = true;
}

void TDataDirectory::AddOpenFile(const TDataTable& table) {
  RefreshOpenFiles();
  ++open_files_[OpenFileKey(table)];
}

void TDataDirectory::RemoveOpenFile(const TDataTable& table) {
  RefreshOpenFiles();
  const std::string key = OpenFileKey(table);
  const auto found = open_files_.find(key);
  if (found == open_files_.end()) return;
  if (--found->second > 0) return;
  open_files_.erase(found);
  // The freed number may lie below a floor; a name that only looks like a
  // temporary one of the prefix takes the floor back to the start.
  for (auto& [prefix, floor] : temp_name_floors_) {
    // A floor at the start stays there whatever the name is.
    if (floor == 0 || key.compare(0, prefix.size(), prefix) != 0) continue;
    size_t digits = prefix.size();
    while (digits < key.size() && digits - prefix.size() < 19 && key[digits] >= '0' && key[digits] <= '9') ++digits;
    uint64_t number = 0;
    if (digits > prefix.size()) number = std::stoull(key.substr(prefix.size(), digits - prefix.size()));
    if (digits > prefix.size() && TempFileKey(prefix, number) == key)
      floor = std::min(floor, number);
    else
      floor = 0;
  }
}

template <class Change>
void TDataDirectory::ChangeOpenFile(const TDataTable& table, Change&& change) {
  RemoveOpenFile(table);
  try {
    change();
  } catch (...) {
    ++open_files_[OpenFileKey(table)];
    throw;
  }
  ++open_files_[OpenFileKey(table)];
}

bool TDataDirectory::OpenFileTaken(std::string_view file_name) const {
  const auto found = open_files_.find(NameKey(file_name));
  return found != open_files_.end() && found->second > 0;
}

// ---------------------------------------------------------------------------
// Open tables
// ---------------------------------------------------------------------------

bool TDataDirectory::FindOpenTable(std::string_view name, size_t& index) const {
  auto place = std::lower_bound(
      open_tables_.begin(), open_tables_.end(), name,
      [](const std::unique_ptr<TDataTable>& table, std::string_view key) {
        return CompareTableNames(table->Name(), key) < 0;
      });
  index = static_cast<size_t>(place - open_tables_.begin());
  return place != open_tables_.end() && CompareTableNames((*place)->Name(), name) == 0;
}

std::unique_ptr<TDataTable> TDataDirectory::MakeTable(std::string_view name, std::string_view display_name,
                                                      bool exclusive, bool temporary) {
  return storage_->MakeTable(*this, name, display_name, exclusive, temporary, read_only_);
}

size_t TDataDirectory::IndexOfOpenTable(const TDataTable& table) const {
  auto found = std::find_if(open_tables_.begin(), open_tables_.end(),
                            [&table](const std::unique_ptr<TDataTable>& entry) { return entry.get() == &table; });
  if (found == open_tables_.end()) RaiseTableError(VORLEK_OSENOENT, table.TableName());
  return static_cast<size_t>(found - open_tables_.begin());
}

namespace {

std::atomic<size_t> parked_in_process{0};

}  // namespace

bool TParkedTable::RoomLeft() { return parked_in_process.load(std::memory_order_relaxed) < kMostInProcess; }

size_t TParkedTable::Count() { return parked_in_process.load(std::memory_order_relaxed); }

TParkedTable::TParkedTable(std::unique_ptr<TDataTable> table) : table_(std::move(table)) {
  if (table_) parked_in_process.fetch_add(1, std::memory_order_relaxed);
}

TParkedTable::TParkedTable(TParkedTable&& other) noexcept : table_(std::move(other.table_)) {}

TParkedTable& TParkedTable::operator=(TParkedTable&& other) noexcept {
  if (this != &other) {
    Take();
    table_ = std::move(other.table_);
  }
  return *this;
}

TParkedTable::~TParkedTable() { Take(); }

std::unique_ptr<TDataTable> TParkedTable::Take() {
  if (table_) parked_in_process.fetch_sub(1, std::memory_order_relaxed);
  return std::move(table_);
}

void TDataDirectory::ShelveParkedTable(size_t index) {
  // Each parked table keeps a handle on each of its files open: a few
  // suffice for the statements that come back to the same tables.
  constexpr size_t kMostParkedTables = 8;
  RemoveOpenFile(*open_tables_[index]);
  std::unique_ptr<TDataTable> table = std::move(open_tables_[index]);
  open_tables_.erase(open_tables_.begin() + static_cast<std::ptrdiff_t>(index));
  EraseAll(transaction_tables_, static_cast<const TDataTable*>(table.get()));
  if (parked_tables_.size() >= kMostParkedTables) parked_tables_.erase(parked_tables_.begin());
  // Without room the table closes now, as an unparked one would have.
  if (TParkedTable::RoomLeft()) parked_tables_.emplace_back(std::move(table));
}

std::unique_ptr<TDataTable> TDataDirectory::TakeParkedTable(std::string_view name, std::string_view alternate_name,
                                                            bool exclusive, bool temporary) {
  for (size_t i = parked_tables_.size(); i-- > 0;) {
    TDataTable& table = parked_tables_[i].Table();
    if (CompareNames(table.Name(), name) != 0) continue;
    std::unique_ptr<TDataTable> taken = parked_tables_[i].Take();
    parked_tables_.erase(parked_tables_.begin() + static_cast<std::ptrdiff_t>(i));
    // An open in another mode, or by another spelling, which messages
    // show, opens afresh.
    const auto cut = [](std::string_view text) { return text.substr(0, std::min<size_t>(text.size(), 255)); };
    if (exclusive || temporary || read_only_ || table.Name() != cut(name) ||
        table.DisplayName() != cut(alternate_name))
      return nullptr;
    return taken;
  }
  return nullptr;
}

void TDataDirectory::FreeOpenTable(size_t index) {
  RemoveOpenFile(*open_tables_[index]);
  std::unique_ptr<TDataTable> table = std::move(open_tables_[index]);
  open_tables_.erase(open_tables_.begin() + static_cast<std::ptrdiff_t>(index));
  // The transaction-table list only borrows the objects; it must not keep a
  // freed one until the next transaction refills it.
  EraseAll(transaction_tables_, static_cast<const TDataTable*>(table.get()));
}

namespace {

// A table's query count moves when the two result flags agree.
bool CountsQuery(bool query_result, bool second_result) { return query_result == second_result; }

}  // namespace

void TDataDirectory::JoinTransaction(TDataTable& table, bool query_result) {
  if (in_transaction_ && !table_list_transaction_ && !query_result) table.StartTransaction();
}

TDataTable& TDataDirectory::OpenTable(std::string_view name, std::string_view alternate_name, bool exclusive,
                                      bool temporary, bool query_result, bool second_result, bool no_count,
                                      bool verify) {
  TRepairLog* const repair_log = std::exchange(next_open_repair_log_, nullptr);
  size_t index = 0;
  if (FindOpenTable(name, index)) {
    TDataTable& table = *open_tables_[index];
    if (no_count) return table;
    if (table.OpenerCount() > 0 || table.InTransaction() || (keep_tables_open_ && !table.KeptIdle())) {
      // In use or kept: only counted, never reopened in another mode.
      if ((table.Exclusive() || exclusive) && (table.OpenerCount() > 0 || !table.InTransaction())) {
        RaiseTableError(VORLEK_OSEACCES, name);
      }
      table.Open(false, verify);
      if (CountsQuery(query_result, second_result)) table.IncStatementCount();
      return table;
    }
    // Idle: opened again in the mode asked for now.
    table.SetExclusive(exclusive);
    ChangeOpenFile(table, [&] { table.SetTemporary(temporary); });
    table.SetOpenHeaderRepair(repair_log, next_open_repair_verify_only_);
    table.Open(false, verify);
    if (CountsQuery(query_result, second_result)) table.IncStatementCount();
    JoinTransaction(table, query_result);
    return table;
  }
  // The checks for leftovers of other processes below and in the open share
  // one listing of the folder, taken afresh for this open.
  const TFolderListingScope listing;
  // A replacement of the table's files that a kill interrupted is finished
  // before anything reads them, and the temporary table of a rewrite that
  // died is removed rather than opened.
  storage_->RecoverLeftovers(*this, name);
  // A table that fails to open is freed here and never enters the list.
  std::unique_ptr<TDataTable> table;
  if (!parked_tables_.empty() && repair_log == nullptr && !no_count)
    table = TakeParkedTable(name, alternate_name, exclusive, temporary);
  if (table == nullptr)
    table = MakeTable(name, alternate_name, exclusive, temporary);
  table->SetOpenHeaderRepair(repair_log, next_open_repair_verify_only_);
  table->Open(no_count, verify);
  if (!no_count && CountsQuery(query_result, second_result)) table->IncStatementCount();
  JoinTransaction(*table, query_result);
  AddOpenFile(*table);
  open_tables_.insert(open_tables_.begin() + static_cast<std::ptrdiff_t>(index), std::move(table));
  return *open_tables_[index];
}

void TDataDirectory::CloseTable(TDataTable& table, bool discard, bool query_result, bool second_result,
                                bool no_count) {
  size_t index = IndexOfOpenTable(table);
  if (no_count) {
    table.Close(discard, true);
    // A table inside a transaction still holds the transaction's changes.
    if (table.OpenerCount() == 0 && !table.InTransaction()) FreeOpenTable(index);
    return;
  }
  if (table.OpenerCount() > 0) table.Close(discard, false);
  if (table.KeptIdle()) return;
  if (table.Parked()) {
    if (read_only_)
      FreeOpenTable(index);
    else
      ShelveParkedTable(index);
    return;
  }
  if (table.OpenerCount() == 0 && !table.InTransaction() && (!keep_tables_open_ || table.Exclusive())) {
    FreeOpenTable(index);
  } else if (CountsQuery(query_result, second_result) && table.StatementCount() > 0) {
    table.DecStatementCount();
  }
}

void TDataDirectory::KeepTableWarm(std::string_view name) {
  size_t index = 0;
  if (FindOpenTable(name, index)) open_tables_[index]->SetKeepWarm(true);
}

void TDataDirectory::CloseUnusedTables() {
  parked_tables_.clear();
  DropSetAsideTable();
  // Closing a table frees at most that table, so the entries below it keep
  // their places.
  for (size_t i = open_tables_.size(); i-- > 0;) {
    TDataTable& table = *open_tables_[i];
    if (table.OpenerCount() == 0) CloseTable(table, true, false, false, false);
  }
}

void TDataDirectory::CloseKeptTable(std::string_view name) {
  size_t index = 0;
  if (!FindOpenTable(name, index) || !open_tables_[index]->KeptIdle()) return;
  TDataTable& table = *open_tables_[index];
  table.SetKeepFilesOpen(false);
  CloseIdleTable(table);
  if (table.OpenerCount() == 0 && !table.InTransaction()) FreeOpenTable(index);
}

void TDataDirectory::CloseIdleTable(TDataTable& table) {
  if (!table.IsOpen()) return;
  // Without an opener to count off, keep-open would leave the files open.
  const bool keep = keep_tables_open_;
  keep_tables_open_ = false;
  try {
    table.Close(false, true);
  } catch (...) {
    keep_tables_open_ = keep;
    throw;
  }
  keep_tables_open_ = keep;
}

TDataTable& TDataDirectory::CreateTable(std::string_view name, bool temporary, const TTableDefinition& definition) {
  CheckWritable(name);
  size_t index = 0;
  if (FindOpenTable(name, index)) {
    TDataTable& table = *open_tables_[index];
    if (table.OpenerCount() > 0 || table.InTransaction()) RaiseTableError(VORLEK_OSEACCES, name);
    // A kept-open table still holds the files about to be replaced.
    CloseIdleTable(table);
    table.SetExclusive(true);
    ChangeOpenFile(table, [&] { table.SetTemporary(temporary); });
    table.CreateFiles(definition);
    return table;
  }
  std::unique_ptr<TDataTable> table = MakeTable(name, std::string_view(), true, temporary);
  table->CreateFiles(definition);
  AddOpenFile(*table);
  open_tables_.insert(open_tables_.begin() + static_cast<std::ptrdiff_t>(index), std::move(table));
  return *open_tables_[index];
}

void TDataDirectory::RenameTable(std::string_view name, TDataDirectory& destination, std::string_view new_name,
                                 bool to_backup) {
  CheckWritable(name);
  size_t index = 0;
  if (!FindOpenTable(name, index)) {
    MakeTable(name, std::string_view(), false, false)->RenameFiles(destination, new_name, to_backup);
    return;
  }
  TDataTable& table = *open_tables_[index];
  if (table.OpenerCount() > 0) RaiseTableError(VORLEK_OSEACCES, name);
  CloseIdleTable(table);
  ChangeOpenFile(table, [&] { table.RenameFiles(destination, new_name, to_backup); });
  if (&destination != this) {
    // Its files now belong to another directory: kept here, the object would
    // make this directory report a table it no longer has.
    FreeOpenTable(index);
    return;
  }
  std::unique_ptr<TDataTable> moved = std::move(open_tables_[index]);
  open_tables_.erase(open_tables_.begin() + static_cast<std::ptrdiff_t>(index));
  size_t new_index = 0;
  FindOpenTable(moved->Name(), new_index);
  open_tables_.insert(open_tables_.begin() + static_cast<std::ptrdiff_t>(new_index), std::move(moved));
}

void TDataDirectory::DeleteTable(std::string_view name) {
  CheckWritable(name);
  size_t index = 0;
  if (!FindOpenTable(name, index)) {
    MakeTable(name, std::string_view(), false, false)->DeleteFiles();
    return;
  }
  TDataTable& table = *open_tables_[index];
  if (table.OpenerCount() > 0) RaiseTableError(VORLEK_OSEACCES, name);
  CloseIdleTable(table);
  table.DeleteFiles();
  FreeOpenTable(index);
}

void TDataDirectory::DropTable(TDataTable& table) {
  CheckWritable(table.Name());
  const size_t index = IndexOfOpenTable(table);
  try {
    table.DropFiles();
  } catch (...) {
    // Closed though its files could not all go: forgotten as a closed table is.
    if (!table.IsOpen() && table.OpenerCount() == 0) FreeOpenTable(index);
    throw;
  }
  FreeOpenTable(index);
}

void TDataDirectory::SetAsideTable(TDataTable& table, std::unique_ptr<TTableDefinition> definition) {
  const size_t index = IndexOfOpenTable(table);
  if (remote_ || !memory_ || in_transaction_ || definition == nullptr)
    RaiseTableError(VORLEK_OSEACCES, table.TableName());
  DropSetAsideTable();
  table.SetAsideFiles();
  RemoveOpenFile(table);
  set_aside_table_ = std::move(open_tables_[index]);
  open_tables_.erase(open_tables_.begin() + static_cast<std::ptrdiff_t>(index));
  EraseAll(transaction_tables_, static_cast<const TDataTable*>(set_aside_table_.get()));
  set_aside_definition_ = std::move(definition);
}

TDataTable& TDataDirectory::TakeBackTable(std::string_view name, std::unique_ptr<TTableDefinition>& definition) {
  if (set_aside_table_ == nullptr) RaiseTableError(VORLEK_OSENOENT, name);
  size_t index = 0;
  if (FindOpenTable(name, index)) {
    DropSetAsideTable();
    RaiseTableError(VORLEK_OSEACCES, name);
  }
  try {
    set_aside_table_->PutBackFiles(name);
  } catch (...) {
    DropSetAsideTable();
    throw;
  }
  std::unique_ptr<TDataTable> table = std::move(set_aside_table_);
  definition = std::move(set_aside_definition_);
  FindOpenTable(table->Name(), index);
  AddOpenFile(*table);
  open_tables_.insert(open_tables_.begin() + static_cast<std::ptrdiff_t>(index), std::move(table));
  return *open_tables_[index];
}

void TDataDirectory::DropSetAsideTable() noexcept {
  std::unique_ptr<TDataTable> table = std::move(set_aside_table_);
  set_aside_definition_.reset();
  if (table == nullptr) return;
  // Its files are nobody's but its own: they go with their handles.
  try {
    table->DropFiles();
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Cursors and statements
// ---------------------------------------------------------------------------

void TDataDirectory::AddCursor(TDirectoryCursor* cursor) {
  if (cursor == nullptr || cursor->directory_ == this) return;
  if (cursor->directory_ != nullptr) cursor->directory_->RemoveCursor(cursor);
  cursors_.push_back(cursor);
  cursor->directory_ = this;
}

void TDataDirectory::RemoveCursor(TDirectoryCursor* cursor) {
  if (cursor == nullptr || cursor->directory_ != this) return;
  EraseAll(cursors_, static_cast<const TDirectoryCursor*>(cursor));
  cursor->directory_ = nullptr;
}

void TDataDirectory::AddStatement(TDirectoryStatement* statement) {
  if (statement == nullptr || statement->directory_ == this) return;
  if (statement->directory_ != nullptr) statement->directory_->RemoveStatement(statement);
  statements_.push_back(statement);
  statement->directory_ = this;
}

void TDataDirectory::FreeStatements() {
  while (!statements_.empty()) delete statements_.front();
}

void TDataDirectory::RemoveStatement(TDirectoryStatement* statement) {
  if (statement == nullptr || statement->directory_ != this) return;
  EraseAll(statements_, static_cast<const TDirectoryStatement*>(statement));
  statement->directory_ = nullptr;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

void TDataDirectory::SetEventData(void* data) {
  if (progress_event_) progress_event_.data = data;
  // The message event belongs to the same owner: left with the old data it
  // would call into an owner that may be gone.
  if (message_event_) message_event_.data = data;
  for (TDirectoryCursor* cursor : cursors_) cursor->SetEventData(data);
  for (TDirectoryStatement* statement : statements_) statement->SetEventData(data);
}

void TDataDirectory::DoMessage(std::string_view text) {
  if (message_event_) message_event_(text);
}

}  // namespace vorlek
