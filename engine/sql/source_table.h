#pragma once
// TSourceTable: one table a statement names (a FROM or JOIN entry, the
// target of INSERT, UPDATE or DELETE, or a table of LASTAUTOINC and
// IDENT_CURRENT). It resolves the table's database, opens a private cursor
// on it and tells column references where their values come from.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_sources.h"
#include "engine/lib/recycled_blocks.h"
#include "engine/sql/set_chain_cursors.h"

namespace vorlek {

class TDataQuery;
class TDataDirectory;

// The database a table name's directory part names, with a reference the
// caller releases through the session: "Memory", a directory path, or on a
// server session only a database the session has open by that name
// (anything else is the parse error at line and column).
TDataDirectory& OpenNamedDatabase(TDataQuery& query, std::string_view database_name, int32_t line, int32_t column);

class TSourceTable final : public TExpressionSource {
 public:
  explicit TSourceTable(TDataQuery& owner_query);
  ~TSourceTable();
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  // Ignored while the cursor is open. A name with a directory part names
  // its database: "Memory" for the in-memory directory, a path on a local
  // session; on a server session only a database name, never a path (the
  // text comes from a client). Without one, the statement's database.
  void SetTableName(std::string_view name);
  void SetCorrelationName(std::string_view name);
  // Opens the database when it is not the statement's, then a cursor of
  // its own on the table: exclusive as asked, read-only unless live.
  void Open(bool live);
  // Open, but through the cursor another query of the set chain opened on
  // the same table when there is one (TSetChainCursors), and offering its
  // own to the queries after it otherwise. A table of another database, or
  // opened exclusive, always has a cursor of its own.
  void OpenInChain(TSetChainCursors& chain, bool live);
  // Whether another query reads the table through this cursor as well: the
  // filters a walk places must then be gone when the walk ends.
  bool SharesCursor() const { return cursor.use_count() > 1; }
  bool IsOpen() const { return cursor != nullptr && cursor->IsOpen(); }
  // The table's field number of the name (65535 RecordID, 65534
  // RecordHash), 0 when none or when not open.
  uint16_t GetFieldNumber(std::string_view name) const;
  // Field 1 of the table.
  const TFieldDesc& GetFirstField() const;
  // Makes token a column of the table's field field_no: its source, field
  // number, correlation name and type.
  void BindColumnToken(TExpToken& token, uint16_t field_no);
  // The database the table lies in (the statement's until opened elsewhere).
  TDataDirectory& Database() const;

  // TExpressionSource
  // TEXTSEARCH, TEXTOCCURS and LASTAUTOINC reach the table's cursor here.
  TExpressionCursor* SourceCursor() override { return cursor_source.get(); }
  std::string SourceName() const override { return table_name; }
  bool IsSourceTable() const override { return true; }

  TDataQuery* owner;
  TDataDirectory* database = nullptr;  // set by Open
  bool owns_database = false;
  // Shared only by the queries of one set chain (OpenInChain).
  std::shared_ptr<TDataCursor> cursor;
  std::unique_ptr<TCursorExpressionSource> cursor_source;  // bound to cursor
  uint16_t join_level = 0;
  uint16_t position = 0;  // 1-based order of appearance
  std::string name_as_written;
  std::string database_name;  // empty: the statement's database
  std::string table_name;
  std::string correlation_name;
  uint8_t exclusive = 0;
  int32_t line = 0;
  int32_t column = 0;

  // The current row of a statement's walk; null_row stands for the row of
  // NULLs an outer join adds when nothing matched.
  std::vector<uint8_t> record_buffer;
  bool null_row = false;
  void AllocRecordBuffer();
  // The first and next rows of the table in its cursor's order. -> false at
  // the end.
  bool FirstRecord();
  bool NextRecord();
  // The first row after the one bookmark names (a cursor bookmark of the
  // current order: a physical record number in natural order, else a key),
  // as if the walk had come to it from the start; after the last row when
  // bookmark is empty. The cursor reads the table's state afresh.
  bool FirstRecordAfter(const std::vector<uint8_t>& bookmark);
  // The row of physical record record_number, as the walk's current row
  // (RecordNumber tells it) until the next of the calls above. -> false
  // when the record is free.
  bool PlaceOnRecord(uint32_t record_number);
  // The row of physical record record_number as the walk's current row, as
  // PlaceOnRecord places it, its image in record_buffer left to the caller:
  // a walk that knows what it will take of the row without reading it.
  void PlaceKnownRow(uint32_t record_number) {
    SettlePendingImage();
    null_row = false;
    placed_number_ = record_number;
  }

  // A placed condition answered as a list of its records (ListRecords)
  // instead of an active filter: the walk reads just those, in the cursor's
  // order. Should another user's change refresh the cursor's view meanwhile,
  // the filter is activated and the walk goes on from the last row read, as
  // a filtered walk would after the same refresh.
  bool ListRecords(TFilter& filter, uint32_t max_records);
  // The same for a filter whose kept condition is an equality the index
  // answers by its key (TDataCursor::FilterRecordsByKey).
  bool ListKeyRecords(TFilter& filter, uint32_t max_records);
  void ClearListedRecords();
  // The listed filter becomes the cursor's active filter, and the walk
  // reads the table through it again: for a listed table that the join
  // order puts behind another (a join target's matches are tested against
  // the bitmaps of its active filters), or that takes a second filter.
  void ActivateListedFilter();
  bool HasListedRecords() const { return listed_filter != nullptr; }
  uint32_t ListedRecordCount() const { return static_cast<uint32_t>(listed_records.size()); }

  // Whether FirstRecord and NextRecord read the table in runs of records,
  // one read bracket per run, and hand the rows out of the run: for a
  // SELECT's walk, which never asks the cursor where it stands. A walk that
  // takes the cursor's position for the row it is on (the records a data
  // change qualifies) reads record by record. Tables with BLOBs of a remote
  // session always do: the server reads a BLOB through the record its
  // cursor stands on. past_cache: the runs' records read from the file do
  // not enter the cache (TDataCursor::ReadNextRecordRun), for a table no
  // other of the walk reads.
  void ReadInRuns(bool runs, bool past_cache = false);
  // While one lives, a row read from a run is not copied into
  // record_buffer at once: PendingImage shows it where it lies in the run,
  // for a walk that tests it there, and TakePendingImage copies it when the
  // walk takes the row. A row left pending is copied all the same before
  // the run is read anew or another row is placed, so that record_buffer
  // ends with the last row read, as without.
  class TRowCopiesDeferred {
   public:
    TRowCopiesDeferred(TSourceTable& table, bool defer) : table_(defer ? &table : nullptr) {
      if (table_ != nullptr) table_->defer_copies_ = true;
    }
    ~TRowCopiesDeferred() {
      if (table_ == nullptr) return;
      table_->SettlePendingImage();
      table_->defer_copies_ = false;
    }
    TRowCopiesDeferred(const TRowCopiesDeferred&) = delete;
    TRowCopiesDeferred& operator=(const TRowCopiesDeferred&) = delete;

   private:
    TSourceTable* table_;
  };
  // The image of the row FirstRecord or NextRecord gave last, when its copy
  // was deferred and not taken yet; nullptr otherwise (the row is in
  // record_buffer).
  const uint8_t* PendingImage() const { return pending_image_; }
  void TakePendingImage() {
    std::memcpy(record_buffer.data(), pending_image_, record_buffer.size());
    pending_image_ = nullptr;
  }
  // Whether the walk asks each row's physical record number (RecordNumber):
  // a run is then read with its records' numbers.
  void KeepRecordNumbers(bool keep) { keep_numbers_ = keep; }
  bool KeepsRecordNumbers() const { return keep_numbers_; }
  // The physical number of the row FirstRecord or NextRecord gave last, when
  // asked for by KeepRecordNumbers; 0 where it is not known.
  uint32_t RecordNumber() const;

 private:
  bool NextListedRecord();
  // The listed records of a walk that reads in runs: a stretch of the list
  // read at a time, its rows handed out of the run as NextRunRecord hands
  // out a scan's.
  bool NextListedRunRecord();
  // The list is out of date (another user's change refreshed the view): the
  // filter is activated and the walk goes on from the last row read.
  bool ContinueFiltered();
  TFilter* listed_filter = nullptr;
  std::vector<uint32_t> listed_records;
  size_t listed_next = 0;
  // The end of the listed records the last batch read brought in: the walk
  // reads the next batch once it gets there.
  size_t listed_ahead = 0;
  // The first of the listed records the run holds (NextListedRunRecord).
  size_t listed_run_from_ = 0;
  uint64_t listed_view = 0;
  // The run of records read ahead and the next of them to hand out.
  // Every byte a walk reads of it is written first: taken as it comes.
  TRecycledRoom run_records_;
  uint32_t run_first_ = 0;  // of a walk's first run
  uint32_t run_size_ = 0;   // of the next run
  uint32_t run_most_ = 0;   // the longest run a walk grows to
  uint32_t run_count_ = 0;
  uint32_t run_next_ = 0;
  bool run_ended_ = false;
  bool read_runs_ = false;
  bool keep_numbers_ = false;
  uint32_t placed_number_ = 0;  // of the row PlaceOnRecord gave, until the walk moves on
  std::vector<uint32_t> run_numbers_;  // of the run's records, when kept
  bool runs_past_cache_ = false;
  bool defer_copies_ = false;
  const uint8_t* pending_image_ = nullptr;  // in run_records_
  void SettlePendingImage() {
    if (pending_image_ != nullptr) TakePendingImage();
  }
  // The next record of the run, read anew when it is used up. -> false at
  // the end of the table.
  bool NextRunRecord();
  // Makes record, an image in the run, the current row: kept in place while
  // copies are deferred, else copied. False, nothing taken, for a free slot.
  bool TakeRunImage(const uint8_t* record, size_t record_size);
};

// The evaluator's column callback over the current rows of source tables:
// the token's source names the TSourceTable.
void SourceColumnCallback(void* owner, void* data, TExpToken& node);

}  // namespace vorlek
