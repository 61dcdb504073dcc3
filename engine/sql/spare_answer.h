#pragma once
// TSpareAnswer: the answer table a statement handle's last SELECT made,
// kept across a new Prepare on the same handle for the next SELECT to fill.
//
// Making an answer table (its files, headers and descriptors) and dropping
// it again is a large part of a short SELECT's cost. A handle that runs one
// SELECT after another (a reader paging, a server serving one client's
// statements) makes its answers to the same definition again and again:
// the next statement takes the last one's table, emptied, instead.
//
// Nothing of the earlier statement runs on: a fresh cursor takes the table
// over, still open with its files and buffers (TCursorTables::
// HandOverOpenTable), and the old cursor goes with whatever a client set on
// it; the table's rows go before the next statement shows it to anyone
// (TDataQuery::SettledResultCursor), or at its execution, which rewrites a
// sole row in place when its new answer is one row again. Only a table
// of exactly the definition the next statement would make is taken: same
// columns, order, locale and page sizes. A spare nobody takes is dropped
// when the Prepare that could have taken it ends, so no answer outlives the
// statements of its handle.
//
// Kept only while it is an answer of the statement's own, in memory: not
// enciphered, not moved to the disk, not made or used inside a transaction
// of its database, not shared with a source table, not a live view.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/data_table.h"

namespace vorlek {

class TDataCursor;
class TDataDirectory;
class TDataQuery;

// Whether two answer tables made to these definitions are alike.
bool SameAnswerDefinition(const TTableDefinition& a, const TTableDefinition& b);

// A handle that goes leaves its last answer to the next statement of any
// handle on the same database: a small answer of its own, in memory, is set
// aside in its database (TDataDirectory::SetAsideTable) where nothing sees
// it, as nothing sees a dropped answer, and the next answer made there to
// the same definition takes it back under its own name, emptied, through a
// new cursor (TCursorTables::TakeOverOpenTable), its rows emptied as a
// spare's are (TSpareAnswer). The same rules as for a
// spare decide which answers may be kept (TSpareAnswer); an answer larger
// than kMostSetAsideAnswerBytes goes at once, so that no large room waits,
// and one of more than a row is emptied as it is set aside.
inline constexpr int64_t kMostSetAsideAnswerBytes = int64_t{256} << 10;
// The query's answer set aside in its database when it may be; the query
// then holds no answer. Nothing when it may not (the query drops it).
void SetAnswerAside(TDataQuery& query) noexcept;
// The answer set aside in the query's answer database, when it was made to
// this definition, as the query's answer: false (the query makes its own)
// when there is none that fits or the take-back fails.
bool TakeAnswerSetAside(TDataQuery& query, const TTableDefinition& definition);

class TSpareAnswer {
 public:
  TSpareAnswer() = default;
  ~TSpareAnswer() { Drop(); }
  TSpareAnswer(const TSpareAnswer&) = delete;
  TSpareAnswer& operator=(const TSpareAnswer&) = delete;

  // Takes the answer table of a top-level query that is about to go, with
  // its open cursor, when it may be kept; the query then holds no answer. An
  // earlier spare goes first.
  void Keep(TDataQuery& query) noexcept;
  // Hands the spare to a query about to make its answer in the spare's
  // database to that definition: the query's result cursor is then a new
  // cursor open on the table, its rows left for the execution to empty
  // (TDataQuery::answer_rows_left). False (the query makes its own) when
  // it does not fit, or when the hand-over fails (the spare is then
  // dropped).
  bool Lend(TDataQuery& query, const TTableDefinition& definition);
  // Deletes the kept table and lets its database go.
  void Drop() noexcept;
  bool Empty() const { return database_ == nullptr; }

 private:
  // Holds a reference to the database, taken over from the query.
  TDataDirectory* database_ = nullptr;
  // The last statement's cursor, open on the table.
  std::unique_ptr<TDataCursor> cursor_;
  std::string table_name_;
  TTableDefinition definition_;
};

}  // namespace vorlek
