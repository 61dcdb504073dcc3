#pragma once
// The open state of a cursor: the names it opens its table by, how it asks
// for the table (exclusive, read-only, the open options, the result flags)
// and the switches the loads and the triggers set on it, all of which stay
// between opens; and, while open, the table it holds and what the open found
// (read-only table files).
//
// OpenCursor takes a table from the directory and hands it over (Opened),
// then says what it found (SetTableReadOnly); CloseCursor gives the table
// back to the directory and clears the open half (Closed). Invariants:
//   - the cursor is open exactly while it holds a table;
//   - ReadOnly is what SetReadOnly asked for while closed; while open it is
//     also set for a read-only directory or read-only table files, and the
//     close puts the asked value back.
//
// The cursor holds one (TDataCursor::open_state_) and forwards its open
// options and state operations to it.
#include <string>
#include <utility>

namespace vorlek {

class TDataTable;

// The options OpenCursor hands to the directory unchanged (and CloseCursor
// to CloseTable), besides Exclusive and the two result flags.
struct TCursorOpenOptions {
  bool temporary = false;          // a temporary table (answer tables)
  bool no_count = false;           // open without counting an opener
  bool verify = false;             // check the headers on open
  bool discard_on_close = false;   // a temporary table drops what it buffers
  bool unpositioned = false;       // opened on no record: the first read finds its start
  // The cursor's owner checks the table's files once per statement of its
  // own (a statement's source table): a walk's start then compares the
  // in-memory counters only, as a step does.
  bool files_checked_by_owner = false;
};

class TCursorOpenState {
 public:
  // ----- Names (base names, already cut by the cursor) -----
  const std::string& TableName() const { return table_name_; }
  void SetTableName(std::string name) { table_name_ = std::move(name); }
  const std::string& DisplayName() const { return display_name_; }
  void SetDisplayName(std::string name) { display_name_ = std::move(name); }
  // The display name when set, else the table name.
  const std::string& ShownName() const { return display_name_.empty() ? table_name_ : display_name_; }

  // ----- How the table is asked for -----
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive) { exclusive_ = exclusive; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only_asked_ = read_only; }
  const TCursorOpenOptions& Options() const { return options_; }
  void SetOptions(const TCursorOpenOptions& options) { options_ = options; }
  void SetTemporary(bool temporary) { options_.temporary = temporary; }
  bool QueryResult() const { return query_result_; }
  bool SecondResult() const { return second_result_; }
  void SetResultFlags(bool query_result, bool second_result) {
    query_result_ = query_result;
    second_result_ = second_result;
  }

  // ----- Switches of the loads and the triggers -----
  bool NoPosition() const { return no_position_; }
  void SetNoPosition(bool no_position) { no_position_ = no_position; }
  bool KeepDeletedSlots() const { return keep_deleted_slots_; }
  void SetKeepDeletedSlots(bool keep) { keep_deleted_slots_ = keep; }
  bool KeepRecordIDs() const { return keep_record_ids_; }
  void SetKeepRecordIDs(bool keep) { keep_record_ids_ = keep; }
  bool ReloadMode() const { return reload_mode_; }
  void SetReloadMode(bool reload) { reload_mode_ = reload; }
  bool InTrigger() const { return in_trigger_; }
  void SetInTrigger(bool in_trigger) { in_trigger_ = in_trigger; }
  // A statement's private answer keeps its table's files open across its
  // closes (the cursor passes it on to the table it holds).
  bool KeepFilesOpen() const { return keep_files_open_; }
  void SetKeepFilesOpen(bool keep) { keep_files_open_ = keep; }

  // ----- The open table -----
  bool IsOpen() const { return open_; }
  // The table held while open; nullptr closed.
  TDataTable* Table() const { return table_; }
  bool TableReadOnly() const { return table_read_only_; }
  // The cursor holds table from now on.
  void Opened(TDataTable& table);
  // What the open found: the table's own read-only state and the
  // directory's; ReadOnly then adds them to what was asked.
  void SetTableReadOnly(bool table_read_only, bool directory_read_only);
  // The table was given back: nothing held, ReadOnly as asked.
  void Closed();

  // The open flag, the table and the query-result flag as the cursor's
  // concerns read them (TDataCursor::open_, table_, query_result_).
  const bool& OpenView() const { return open_; }
  TDataTable* const& TableView() const { return table_; }
  const bool& QueryResultView() const { return query_result_; }

 private:
  std::string table_name_;
  std::string display_name_;

  bool exclusive_ = false;
  bool read_only_ = false;
  bool read_only_asked_ = false;
  TCursorOpenOptions options_;
  bool query_result_ = false;
  bool second_result_ = false;

  bool no_position_ = false;
  bool keep_deleted_slots_ = false;
  bool keep_record_ids_ = false;
  bool reload_mode_ = false;
  bool in_trigger_ = false;
  bool keep_files_open_ = false;

  bool open_ = false;
  TDataTable* table_ = nullptr;
  bool table_read_only_ = false;
};

}  // namespace vorlek
