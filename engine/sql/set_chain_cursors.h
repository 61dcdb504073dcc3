#pragma once
// TSetChainCursors: the source cursors the queries of one set chain
// (A UNION B EXCEPT C ...) share.
//
// The queries of a chain run one after another, each placing its table
// conditions on its cursor when its walk starts and dropping them when the
// walk ends, and none reads a source table while another runs. A query that
// reads one table alone of the statement's database, shared and as the
// others read it (live or not), therefore reads through the cursor an
// earlier query of the chain opened on that table instead of opening and
// closing one of its own: a chain of n parts opens a table once, not n
// times. The cursor closes with the last query that reads through it.
//
// A query's condition "column = value" that an index answers by key is kept
// on its cursor as a filter for its next execution. On a shared cursor one
// such filter is kept at a time, and handed to the next query of the chain
// whose condition has the same column, which then only sets its own value
// into it: the parts of "... WHERE n = 1 UNION ... WHERE n = 2 ..." each
// look up a key instead of planning a filter of their own.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

class TDataCursor;
class TDataDirectory;
class TDataQuery;

class TSetChainCursors {
 public:
  enum class TAccess { ReadOnly, Live };

  // The chain's open cursor on table_name of database with that access;
  // null when none is open.
  std::shared_ptr<TDataCursor> Find(const TDataDirectory& database, std::string_view table_name,
                                    TAccess access) const;
  // Offers cursor to the queries of the chain after this one. A chain over
  // more tables than a few keeps the first ones only: each look-up walks
  // the list.
  void Add(const TDataDirectory& database, std::string_view table_name, TAccess access,
           const std::shared_ptr<TDataCursor>& cursor);
  // The query of the chain whose kept key condition is on cursor, if any.
  TDataQuery* KeyHolder(const TDataCursor& cursor) const;
  void SetKeyHolder(const TDataCursor& cursor, TDataQuery* query);

 private:
  static constexpr size_t kMaxEntries = 16;
  struct TEntry {
    const TDataDirectory* database;
    std::string table_name;
    TAccess access;
    // Not owned: the queries reading through the cursor own it.
    std::weak_ptr<TDataCursor> cursor;
    const TDataCursor* opened;
    TDataQuery* key_holder = nullptr;
  };
  std::vector<TEntry> entries_;
};

}  // namespace vorlek
