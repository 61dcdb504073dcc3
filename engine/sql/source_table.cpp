// TSourceTable: naming, the database of a table and its private cursor.
#include "engine/sql/source_table.h"

#include <algorithm>
#include <cstring>

#include "engine/core/blob_buffer.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/filter.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/sql/data_query.h"

namespace vorlek {

TSourceTable::TSourceTable(TDataQuery& owner_query) : owner(&owner_query) {}

TSourceTable::~TSourceTable() {
  try {
    // A cursor shared in a set chain closes with the last table reading it.
    if (cursor != nullptr && !SharesCursor() && cursor->IsOpen()) cursor->CloseCursor();
  } catch (...) {
  }
  cursor_source.reset();
  cursor.reset();
  if (owns_database && database != nullptr) {
    try {
      database->Session().CloseDatabase(database, false);
    } catch (...) {
    }
  }
}

void TSourceTable::SetTableName(std::string_view name) {
  if (IsOpen()) return;
  const std::string normalized = NormalizePathDelimiters(name);
  if (normalized == name_as_written) return;
  name_as_written = normalized;
  table_name = ExtractFileBaseName(normalized, Engine().TableDataExtension());
  std::string directory = ExtractFilePath(normalized);
  while (!directory.empty() && directory.back() == '/') directory.pop_back();
  if (directory.empty()) {
    database_name.clear();
  } else if (IsMemoryDirectory(directory)) {
    database_name = "Memory";
  } else {
    database_name = directory;
  }
  if (correlation_name.empty()) correlation_name = table_name;
}

void TSourceTable::SetCorrelationName(std::string_view name) {
  if (IsOpen()) return;
  correlation_name = std::string(name);
}

TDataDirectory& OpenNamedDatabase(TDataQuery& query, std::string_view database_name, int32_t line, int32_t column) {
  TDataSession& session = query.GetSession();
  if (session.IsServerSession()) {
    // The text comes from a client: it names a database the server opened
    // for this session by its configured name, never a place on the
    // server's disks (an unknown name would open the current directory).
    for (size_t i = 0; i < session.DirectoryCount(); ++i) {
      TDataDirectory& directory = session.Directory(i);
      if (CompareNames(directory.Name(), database_name) == 0) {
        directory.AddReference();
        return directory;
      }
    }
    query.Verifier().ErrorAt(line, column, "Expected database name but instead found " + std::string(database_name));
  }
  if (CompareNames(database_name, "Memory") == 0) return session.OpenDatabase("Memory", {}, false, false);
  return session.OpenDatabase(database_name, std::string(database_name) + "/", false, false);
}

TDataDirectory& TSourceTable::Database() const {
  return database != nullptr ? *database : owner->GetDatabase();
}

void TSourceTable::Open(bool live) {
  TDataDirectory& statement_database = owner->GetDatabase();
  if (database == nullptr) {
    if (database_name.empty()) {
      database = &statement_database;
    } else {
      database = &OpenNamedDatabase(*owner, database_name, line, column);
      owns_database = true;
    }
  }
  cursor_source.reset();
  cursor = std::make_unique<TDataCursor>(*database);
  cursor_source = std::make_unique<TCursorExpressionSource>(*cursor);
  cursor->SetTableName(table_name);
  cursor->SetExclusive(exclusive != 0);
  cursor->SetReadOnly(!live);
  // A canned answer's walk finds its own start; reading the first record
  // at the open would be a read for nothing.
  TCursorOpenOptions options = cursor->OpenOptions();
  options.unpositioned = !live;
  // Each statement checks the table's files once at its start
  // (CheckFilesForChanges): the walks it makes, as many as a join's inner
  // side needs, start without a check of their own. A live answer is the
  // user's to walk.
  options.files_checked_by_owner = !live;
  cursor->SetOpenOptions(options);
  cursor->OpenCursor();
  // The next statement is likely to name the same table: its close parks
  // the table rather than closing it.
  if (exclusive == 0 && cursor->Offers(TCursorCapability::SharedTable)) database->KeepTableWarm(table_name);
}

void TSourceTable::OpenInChain(TSetChainCursors& chain, bool live) {
  TDataDirectory& statement_database = owner->GetDatabase();
  if (!database_name.empty() || exclusive != 0) {
    Open(live);
    return;
  }
  // Only a cursor whose filters run here is shared: the parts set their own
  // values into its filter. None other is added, so none other is found.
  const auto access = live ? TSetChainCursors::TAccess::Live : TSetChainCursors::TAccess::ReadOnly;
  std::shared_ptr<TDataCursor> shared = chain.Find(statement_database, table_name, access);
  if (shared == nullptr) {
    Open(live);
    if (cursor->Offers(TCursorCapability::LocalFilters)) chain.Add(statement_database, table_name, access, cursor);
    return;
  }
  database = &statement_database;
  cursor_source.reset();
  cursor = std::move(shared);
  cursor_source = std::make_unique<TCursorExpressionSource>(*cursor);
}

uint16_t TSourceTable::GetFieldNumber(std::string_view name) const {
  if (!IsOpen()) return 0;
  return cursor->GetTableFieldNumber(name);
}

const TFieldDesc& TSourceTable::GetFirstField() const { return cursor->GetTableFieldDesc(1); }

void TSourceTable::BindColumnToken(TExpToken& token, uint16_t field_no) {
  const TFieldDesc& desc = cursor->GetTableFieldDesc(field_no);
  token.source = static_cast<TExpressionSource*>(this);
  token.field_number = field_no;
  token.table_name = correlation_name;
  token.data_type = desc.type;
  token.subtype = desc.subtype;
  token.data_size = FieldValueSize(desc);
  token.scale = desc.physical_decimals;
}

}  // namespace vorlek

namespace vorlek {

void TSourceTable::AllocRecordBuffer() {
  record_buffer.assign(cursor->GetRecordSize(), 0);
  null_row = false;
}

bool TSourceTable::FirstRecord() {
  SettlePendingImage();
  placed_number_ = 0;
  if (listed_filter != nullptr) {
    listed_next = 0;
    listed_ahead = 0;
    return NextListedRecord();
  }
  cursor->SetToBegin();
  run_count_ = 0;
  run_next_ = 0;
  run_ended_ = false;
  run_size_ = run_first_;
  return NextRecord();
}

bool TSourceTable::FirstRecordAfter(const std::vector<uint8_t>& bookmark) {
  SettlePendingImage();
  placed_number_ = 0;
  if (listed_filter != nullptr) return FirstRecord();
  if (bookmark.empty()) {
    cursor->SetToEnd();
  } else {
    cursor->SetToBookmark(bookmark.data(), true, false);
  }
  run_count_ = 0;
  run_next_ = 0;
  run_ended_ = false;
  run_size_ = run_first_;
  return NextRecord();
}

void TSourceTable::ReadInRuns(bool runs, bool past_cache) {
  SettlePendingImage();
  read_runs_ = false;
  runs_past_cache_ = past_cache;
  run_count_ = 0;
  run_next_ = 0;
  run_ended_ = false;
  if (!runs || cursor == nullptr || !cursor->IsOpen()) return;
  // A BLOB of a stored image is read through the reference in the image
  // (its record named by the image's link, should the chain have changed
  // since); any other through the cursor, standing on the record.
  if (!cursor->Offers(TCursorCapability::StoredImages))
    for (uint16_t field = 1; field <= cursor->GetFieldCount(); ++field)
      if (cursor->GetTableFieldDesc(field).type == kFieldTypeBlob) return;
  // A run is read under one read lock: never more records than the walk
  // reads between two of its lock releases (every K records), and a few
  // dozen kilobytes at most.
  constexpr uint32_t kRunRecords = 64;
  constexpr size_t kRunBytes = size_t{64} << 10;
  // Past the cache, each further run of a walk doubles, up to a few hundred
  // records: a whole scan then costs a read bracket, a change check and a
  // transfer per several hundred records, while a walk that stops early
  // (TOP n, EXISTS) reads little past its end. Runs through the cache stay
  // short: a longer one would push out the records a look-up of the same
  // table (a self-join's inner side) finds there.
  constexpr uint32_t kMostRunRecords = 1024;
  constexpr size_t kMostRunBytes = size_t{256} << 10;
  const uint32_t record_size = std::max<uint32_t>(cursor->GetRecordSize(), 1);
  uint32_t size = static_cast<uint32_t>(std::clamp<size_t>(kRunBytes / record_size, 1, kRunRecords));
  uint32_t most =
      past_cache ? static_cast<uint32_t>(std::clamp<size_t>(kMostRunBytes / record_size, 1, kMostRunRecords)) : size;
  const uint16_t max_locks = Engine().TableMaxReadLockCount();
  if (max_locks > 0 && cursor->Offers(TCursorCapability::PhysicalRecordCount)) {
    const uint32_t every = cursor->GetPhysicalRecordCount() / max_locks;
    if (every > 0) {
      size = std::min(size, every);
      most = std::min(most, every);
    }
  }
  run_first_ = size;
  run_size_ = size;
  run_most_ = std::max(most, size);
  read_runs_ = true;
}

bool TSourceTable::NextRunRecord() {
  const size_t record_size = cursor->GetRecordSize();
  for (;;) {
    if (run_next_ >= run_count_) {
      // The run is about to be read anew, or the walk ends: the last row
      // read stays the table's row.
      SettlePendingImage();
      if (run_ended_) return false;
      uint32_t count = run_size_;
      // Made at the first run rather than when runs are chosen: a walk that
      // reads listed records never reads a run. Kept from the last execution
      // when it fits: a correlated sub-query runs once per outer row.
      run_records_.Fit(size_t{count} * record_size);
      uint32_t* numbers = nullptr;
      if (keep_numbers_) {
        if (run_numbers_.size() < count) run_numbers_.assign(count, 0);
        numbers = run_numbers_.data();
      }
      const TReadStatus status = cursor->ReadNextRecordRun(count, run_records_.Data(), numbers, runs_past_cache_);
      if (status != kReadOK && status != kReadEOF) cursor->RaiseStatus(status);
      run_ended_ = status == kReadEOF;
      run_count_ = count;
      run_next_ = 0;
      if (count == 0) return false;
      // The walk goes on past this run: the next one is twice as long.
      if (!run_ended_ && run_size_ < run_most_) run_size_ = std::min(run_size_ * 2, run_most_);
    }
    if (TakeRunImage(run_records_.Data() + size_t{run_next_++} * record_size, record_size)) return true;
  }
}

bool TSourceTable::TakeRunImage(const uint8_t* record, size_t record_size) {
  if (TDataCursor::GetRecordStatus(record) == kRecordStatusFree) return false;
  if (defer_copies_ && record_buffer.size() == record_size) {
    // A row passed over for this one was never taken: it is read no more.
    pending_image_ = record;
    return true;
  }
  std::memcpy(record_buffer.data(), record, record_size);
  return true;
}

bool TSourceTable::PlaceOnRecord(uint32_t record_number) {
  SettlePendingImage();
  null_row = false;
  cursor->ReadPhysicalRecord(record_number);
  const std::vector<uint8_t>& record = cursor->CurrentRecord();
  if (record.size() != record_buffer.size() || TDataCursor::GetRecordStatus(record.data()) == kRecordStatusFree)
    return false;
  std::memcpy(record_buffer.data(), record.data(), record.size());
  placed_number_ = record_number;
  return true;
}

uint32_t TSourceTable::RecordNumber() const {
  if (!keep_numbers_ || cursor == nullptr) return 0;
  if (placed_number_ != 0) return placed_number_;
  if (listed_filter != nullptr) return listed_next > 0 ? listed_records[listed_next - 1] : 0;
  if (read_runs_) return run_next_ > 0 && run_next_ <= run_count_ ? run_numbers_[run_next_ - 1] : 0;
  return cursor->GetPhysicalRecordNumber();
}

bool TSourceTable::NextRecord() {
  placed_number_ = 0;
  if (read_runs_) {
    null_row = false;
    return listed_filter == nullptr ? NextRunRecord() : NextListedRunRecord();
  }
  SettlePendingImage();
  if (listed_filter != nullptr) return NextListedRecord();
  null_row = false;
  for (;;) {
    const TReadStatus status = cursor->GetNextRecord(record_buffer.data());
    if (status == kReadEOF) return false;
    if (status != kReadOK) cursor->RaiseStatus(status);
    if (TDataCursor::GetRecordStatus(record_buffer.data()) != kRecordStatusFree) return true;
  }
}

bool TSourceTable::ListRecords(TFilter& filter, uint32_t max_records) {
  ClearListedRecords();
  if (!cursor->ListFilterRecords(filter, max_records, listed_records)) return false;
  listed_filter = &filter;
  listed_view = cursor->ViewRefreshCount();
  return true;
}

bool TSourceTable::ListKeyRecords(TFilter& filter, uint32_t max_records) {
  ClearListedRecords();
  // The keys' records come in the order of their slots: a walk in the
  // order of an index takes them so only when there is one.
  const uint8_t index = cursor->CurrentIndexNumber();
  const bool slot_order = index == kNaturalOrder || index == kNoIndexSelected;
  if (!cursor->FilterRecordsByKey(filter, listed_records) || listed_records.size() > max_records ||
      (!slot_order && listed_records.size() > 1)) {
    listed_records.clear();
    return false;
  }
  listed_filter = &filter;
  listed_view = cursor->ViewRefreshCount();
  return true;
}

void TSourceTable::ClearListedRecords() {
  // The walk left the cursor on a listed record; the next execution's
  // refresh need not find it again.
  if (listed_filter != nullptr && IsOpen()) cursor->ForgetPosition();
  listed_filter = nullptr;
  listed_records.clear();
  listed_next = 0;
  listed_ahead = 0;
}

void TSourceTable::ActivateListedFilter() {
  if (listed_filter == nullptr) return;
  TFilter* filter = listed_filter;
  ClearListedRecords();
  // A kept condition answered by key only takes its value before its
  // bitmap is built (as in ContinueFiltered).
  filter->RefreshConstants();
  cursor->ActivateFilter(filter);
}

bool TSourceTable::NextListedRecord() {
  null_row = false;
  if (read_runs_) return NextListedRunRecord();
  while (listed_next < listed_records.size()) {
    // The listed records lie scattered over the file: one batch of reads
    // and one change check for each stretch of the list, not a read and a
    // check (on disk three system calls) per record. A walk that reads each
    // record once and alone (past_cache) has the batch copied aside for it
    // instead of entered into the cache.
    if (listed_next >= listed_ahead)
      listed_ahead = runs_past_cache_ ? cursor->WindowListedAhead(listed_records, listed_next)
                                      : cursor->ReadListedAhead(listed_records, listed_next);
    TReadStatus status = kReadOK;
    if (!cursor->ReadListedRecord(listed_records[listed_next], record_buffer.data(), listed_view, status))
      return ContinueFiltered();
    ++listed_next;
    if (status == kReadOK && TDataCursor::GetRecordStatus(record_buffer.data()) != kRecordStatusFree) return true;
  }
  return false;
}

bool TSourceTable::ContinueFiltered() {
  // The list was made before the refresh: the filter answers from here on,
  // the cursor standing on the last row read (or before the first).
  TFilter* filter = listed_filter;
  const bool started = listed_next > 0;
  listed_filter = nullptr;
  listed_records.clear();
  // A filter whose kept condition took a new value answered by key only:
  // its tree takes the value before its bitmap is built.
  filter->RefreshConstants();
  cursor->ActivateFilter(filter);
  // A run read from here starts at the cursor's place, not at what an
  // earlier walk left.
  run_count_ = 0;
  run_next_ = 0;
  run_ended_ = false;
  return started ? NextRecord() : FirstRecord();
}

bool TSourceTable::NextListedRunRecord() {
  const size_t record_size = cursor->GetRecordSize();
  while (listed_next < listed_records.size()) {
    // Another cursor's change since the run was read (as the change check
    // of a record's own read would find it): the rest of the run is read
    // anew, the cursor standing on the last row read, so that the refresh
    // finds its place from there.
    const bool cut = listed_next > listed_run_from_ && listed_next < listed_ahead && cursor->HasTableChanged();
    if (listed_next >= listed_ahead || cut) {
      // The run is about to be read anew: the last row read stays the
      // table's row.
      SettlePendingImage();
      // A stretch of the list under one read bracket and one change check,
      // no longer than a run of the scan (the walk gives the read lock back
      // every K rows), each record copied once, into the run.
      uint32_t count = static_cast<uint32_t>(std::min<size_t>(listed_records.size() - listed_next, run_most_));
      // A cut run asks for no more room than the run it cuts had: the last
      // row's image is still there, and the cursor takes it before the run
      // is read over it.
      run_records_.Fit(size_t{count} * record_size);
      const uint8_t* standing =
          cut ? run_records_.Data() + (listed_next - 1 - listed_run_from_) * record_size : nullptr;
      if (!cursor->ReadListedRun(listed_records, listed_next, listed_view, runs_past_cache_, standing, count,
                                 run_records_.Data()))
        return ContinueFiltered();
      listed_run_from_ = listed_next;
      listed_ahead = listed_next + count;
      if (count == 0) return false;
    }
    if (TakeRunImage(run_records_.Data() + (listed_next++ - listed_run_from_) * record_size, record_size))
      return true;
  }
  SettlePendingImage();
  return false;
}

namespace {

// Strings are read whole into a scratch buffer first: the node is then sized
// to the text, as the evaluator expects of a column value.
void ReadStringColumn(TDataCursor& cursor, uint16_t field_number, const uint8_t* record, TExpToken& node) {
  const TFieldDesc& desc = cursor.GetTableFieldDesc(field_number);
  // Read straight into the node's buffer, grown to the field's room once;
  // the node is then sized to the text.
  const int32_t room = desc.physical_size + 2;
  if (node.BufferCapacity() < room) node.AllocValueBuffer(room);
  char* text = reinterpret_cast<char*>(node.Value());
  std::memset(text, 0, static_cast<size_t>(room));
  bool is_null = false;
  cursor.GetTableField(field_number, record, is_null, text);
  node.is_null = is_null;
  const size_t length = is_null ? 0 : strnlen(text, static_cast<size_t>(room) - 1);
  if (is_null) text[0] = 0;
  node.data_size = static_cast<int32_t>(length + 1);
}

// A BLOB is read whole; a NULL memo is an empty text, other NULL BLOBs have
// no bytes.
void ReadBlobColumn(TDataCursor& cursor, uint16_t field_number, uint8_t* record, TExpToken& node) {
  const TFieldDesc& desc = cursor.GetTableFieldDesc(field_number);
  const bool memo = desc.subtype == kFieldSubtypeMemo;
  bool is_null = false;
  // The stored reference only says whether there is a value: read into room
  // on the stack when it fits, so a scan over a BLOB allocates nothing here.
  constexpr size_t kStackRoom = 64;
  const size_t room = static_cast<size_t>(desc.physical_size) + 1;
  uint8_t stack_reference[kStackRoom] = {};
  std::vector<uint8_t> heap_reference(room > kStackRoom ? room : 0, 0);
  cursor.GetTableField(field_number, record, is_null, room > kStackRoom ? heap_reference.data() : stack_reference);
  if (is_null) {
    node.is_null = true;
    node.SetValueSize(memo ? 1 : 0);
    if (memo) node.Value()[0] = 0;
    return;
  }
  const std::vector<uint8_t>& value = cursor.ReadBlobValue(field_number, record);
  const auto size = static_cast<uint32_t>(value.size());
  node.SetValueSize(static_cast<int32_t>(size + (memo ? 1 : 0)));
  if (size > 0) std::memcpy(node.Value(), value.data(), size);
  if (memo) node.Value()[size] = 0;
  node.is_null = false;
}

}  // namespace

void SourceColumnCallback(void* /*owner*/, void* /*data*/, TExpToken& node) {
  auto* table = dynamic_cast<TSourceTable*>(SourceOf(node));
  if (table == nullptr || node.field_number == 0 || table->null_row || table->record_buffer.empty()) {
    node.is_null = true;
    if (node.data_size > 0) std::memset(node.Value(), 0, static_cast<size_t>(node.data_size));
    return;
  }
  TDataCursor& cursor = *table->cursor;
  uint8_t* record = table->record_buffer.data();
  const TFieldDesc& desc = cursor.GetTableFieldDesc(node.field_number);
  if (desc.type == kFieldTypeString) return ReadStringColumn(cursor, node.field_number, record, node);
  if (desc.type == kFieldTypeBlob) return ReadBlobColumn(cursor, node.field_number, record, node);
  const int32_t size = std::max<int32_t>(node.data_size, desc.physical_size + 1);
  if (node.BufferCapacity() < size) node.AllocValueBuffer(size);
  std::memset(node.Value(), 0, static_cast<size_t>(size));
  bool is_null = false;
  cursor.GetTableField(node.field_number, record, is_null, node.Value());
  node.is_null = is_null;
}

}  // namespace vorlek
