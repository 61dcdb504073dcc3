#pragma once
// The records a statement's walk over one table turned away by its WHERE,
// kept for another walk of the same statement over the same table whose
// WHERE holds that same condition as one of its ANDed terms: such a walk
// turns those records away too, without testing them again.
//
// The reader's paging statement is the case in point: the page query tests
// a LIKE on a memo and skips the pages before it with NOT IN over a
// sub-query that tests the same LIKE on the same rows; the sub-query runs
// first, and the outer walk need not read the memos it found no match in.
//
// A record's verdict holds only while the table is as the recording walk saw
// it: the table's version (table_version.h) is noted when the walk starts
// and compared when it ends and at each use. The statement is a SELECT, so
// only another user's change, or a transaction started or rolled back
// between two runs of the statement, can move it.
//
// The record also says how far from the table's start the walk covered its
// rows: up to a row, each row it read was turned away or is in the answer
// (the rows it accepted are noted in walk order, and the walk says whether
// its answer kept every one or how many of the first). An outer walk in the same order
// whose WHERE holds, ANDed, the same condition and "column NOT IN" this
// answer over the column it answers with turns every such row away; it
// starts past the last of them instead of reading them again
// (StartsPastCover).
//
// A record of a walk that read every row of its order is also kept past the
// statement (kept_walks.h): a later sub-query's walk under the same WHERE
// takes its verdicts (TakeKept), reads only the rows it accepted, and goes
// on testing rows past its last.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/table_version.h"

namespace vorlek {

class TDataCursor;
class TDataQuery;
class TDataTable;
struct TKeptWalk;

// Whether a recorded walk read every row of its order or only those a
// filter of its cursor left (a cover then says nothing of the others).
enum class TWalkedRows : uint8_t { Every, Filtered };

// Where a walk's answer comes from in the walked row, when all it takes of
// the row is one stored column: that field's slot (its null byte and its
// value) in the source record. A walk that notes these bytes for each row
// it accepts lets a later walk over the same rows build the same answer
// from them without reading the rows (kept_walks.h). size 0: none.
struct TAnsweredSlot {
  uint16_t field_number = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  bool operator==(const TAnsweredSlot&) const = default;
};

class TWalkRejections {
 public:
  // Forgets what an earlier execution recorded.
  void Clear();
  // Starts the record of a walk over cursor's table, in the order of its
  // current index.
  void Start(TDataCursor& cursor, TWalkedRows walked = TWalkedRows::Filtered);
  bool Recording() const { return recording_; }
  // The walk turned away the row of physical record number (0: unknown).
  void Mark(uint32_t record_number) {
    const uint32_t at = record_number - 1u;
    if (at < record_count_) bits_[at >> 6] |= uint64_t{1} << (at & 63u);
  }
  // The walk read a row (of any verdict), of physical record number (0:
  // unknown).
  void CountRow(uint32_t record_number) {
    ++rows_walked_;
    last_read_ = record_number;
  }
  // What the answer keeps of the rows the walk hands it, said before the
  // walk: nothing known (no cover), every one, or the first ones, how many
  // told once the walk is over (NoteKeptPrefix).
  enum class TAnswerKeeps : uint8_t { Unknown, Every, FirstOnes };
  void SetAnswerKeeps(TAnswerKeeps keeps) { answer_keeps_ = keeps; }
  // The answered column's slot the walk notes of each row it accepts
  // (size 0: none), said after Start.
  void NoteAnsweredSlot(TAnsweredSlot slot) {
    answered_slot_ = slot;
    answered_.clear();
  }
  const TAnsweredSlot& AnsweredSlot() const { return answered_slot_; }
  // The walk handed the row it read last, of physical record number (0:
  // unknown) and source record row, to its answer. Only where the answer
  // keeps the first ones is each noted; otherwise the last is all a cover
  // needs.
  void Accept(uint32_t record_number, const uint8_t* row) {
    ++accepted_count_;
    last_accepted_ = {record_number, rows_walked_};
    if (answer_keeps_ == TAnswerKeeps::FirstOnes || accepted_.size() < kMaxKeptAcceptedRows) {
      accepted_.push_back(last_accepted_);
      if (answered_slot_.size != 0)
        answered_.insert(answered_.end(), row + answered_slot_.offset,
                         row + answered_slot_.offset + answered_slot_.size);
    }
  }
  // The walk met and accepted again, one after another, count rows of
  // kept (the record it replays) from its accepted row first on, each as
  // CountRow and Accept note a row: their answered slots are kept's, which
  // notes the slot this record notes (AnsweredSlot). One copy for the run,
  // where row by row each slot went through the walk's row first.
  void AcceptKeptRows(const TKeptWalk& kept, size_t first, size_t count);
  // The walk read its table to the end (nothing stopped it).
  void NoteWalkedToEnd() { walked_to_end_ = true; }
  // Of the rows the walk handed over, the answer kept the first count.
  void NoteKeptPrefix(size_t count) { kept_prefix_ = count; }
  // Ends the record: it is kept only if the table did not change meanwhile.
  void Finish();

  // ----- Across statements (kept_walks.h) -----
  // Takes the turned-away rows of kept, an earlier walk of this one's rows
  // in this order under the same WHERE, the table as it left it.
  void TakeKept(const TKeptWalk& kept);
  // The walk passed over rows turned away up to rows_walked rows, the last
  // of physical record number last_read.
  void PassRows(uint32_t rows_walked, uint32_t last_read) {
    rows_walked_ = rows_walked;
    last_read_ = last_read;
  }
  uint32_t RowsWalked() const { return rows_walked_; }
  // The finished record as a kept walk (its identity left to the caller);
  // nullptr when it is not kept, not of every row, or too long to keep.
  std::shared_ptr<TKeptWalk> MakeKept() const;
  // Whether the record kept is of cursor's table and still holds.
  bool HoldsFor(const TDataCursor& cursor) const;
  // Whether the recorded walk turned away record_number, the table unchanged
  // since.
  bool TurnedAway(uint32_t record_number) const {
    if (record_number - 1u >= record_count_) return false;
    if ((bits_[(record_number - 1u) >> 6] & (uint64_t{1} << ((record_number - 1u) & 63u))) == 0) return false;
    return TableUnchanged();
  }

  // ----- The cover (valid while HoldsFor) -----
  // Whether the walk covered its table's first rows.
  bool Covers() const { return cover_ != TCover::None; }
  // Whether it covered every row of the table.
  bool CoversWholeTable() const { return cover_ == TCover::WholeTable; }
  // The bookmark of the last row covered in the walk's order (a physical
  // record number in natural order, else the unique key); empty when every
  // row is covered.
  const std::vector<uint8_t>& CoverEnd() const { return cover_end_; }
  // The rows covered, as a walk counts them.
  uint32_t CoveredRows() const { return covered_rows_; }
  // The index the walk followed.
  uint8_t IndexNumber() const { return index_number_; }

 private:
  bool TableUnchanged() const;
  // Sets the cover from the accepted rows and the answered count.
  void FindCover();

  // The accepted rows noted one by one beyond those the answer needs: a
  // record longer than this is not kept past its statement.
  static constexpr size_t kMaxKeptAcceptedRows = size_t{1} << 20;

  struct TAcceptedRow {
    uint32_t record_number = 0;
    uint32_t rows_walked = 0;  // the rows the walk had read, this one included
  };
  enum class TCover : uint8_t { None, Rows, WholeTable };

  TDataCursor* cursor_ = nullptr;
  uint8_t index_number_ = 0;
  TWalkedRows walked_ = TWalkedRows::Filtered;
  uint32_t rows_walked_ = 0;
  uint32_t last_read_ = 0;
  TAnswerKeeps answer_keeps_ = TAnswerKeeps::Unknown;
  size_t accepted_count_ = 0;
  TAcceptedRow last_accepted_;
  std::vector<TAcceptedRow> accepted_;  // when the answer keeps the first ones
  TAnsweredSlot answered_slot_;
  std::vector<uint8_t> answered_;  // the slot of each of accepted_, in turn
  bool walked_to_end_ = false;
  size_t kept_prefix_ = 0;
  TCover cover_ = TCover::None;
  std::vector<uint8_t> cover_end_;
  uint32_t covered_rows_ = 0;

  TDataTable* table_ = nullptr;
  // The table's version at the walk's start (table_version.h).
  TTableVersion version_;
  uint32_t record_count_ = 0;
  std::vector<uint64_t> bits_;
  bool recording_ = false;
  bool kept_ = false;
};

// Whether query's walk records the rows its WHERE turns away: an IN
// sub-query over one local table, its WHERE alone tested row by row.
bool WalkRecordsRejections(const TDataQuery& query);

// The sub-query of query whose whole WHERE is one of the ANDed terms of
// query's WHERE, over the same table, and whose record of rejections holds;
// nullptr when none.
const TDataQuery* RejectingSubQuery(const TDataQuery& query);

// Whether query's walk may start past the rows sub_query's walk covered
// (sub_query as RejectingSubQuery finds it): query's WHERE holds, ANDed,
// "column NOT IN (sub_query)" over the whole-number column the sub-query
// answers with, of the same table, and both walk it in the same order
// (physical, or a unique index) with no filter on query's cursor.
bool StartsPastCover(const TDataQuery& query, const TDataQuery& sub_query);

// Where query's answer comes from in its walked row (TAnsweredSlot): an
// answer of one plain stored column, not a BLOB, of its one table, and
// nothing else of the row tested or built once the row is accepted; size 0
// otherwise.
TAnsweredSlot AnsweredSlotOf(const TDataQuery& query);

// The key of query's WHERE as a walk record kept past the statement names
// it: its operators, columns and literals and the locale they are tested
// under; empty when the WHERE is not one whose verdict depends on the row
// alone (SameRowCondition's kinds) or query is not over one local table.
std::string RowConditionKey(const TDataQuery& query);

// The bookmark of physical record record_number in cursor's order index (a
// record number in natural order, else the key of a unique index): the
// position a walk goes on from right after it. -> false when the order has
// no such bookmark or the record is free.
bool RowBookmark(TDataCursor& cursor, uint8_t index, uint32_t record_number, std::vector<uint8_t>& bookmark);

}  // namespace vorlek
