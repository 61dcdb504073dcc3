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
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

class TDataCursor;
class TDataDirectory;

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

 private:
  static constexpr size_t kMaxEntries = 16;
  struct TEntry {
    const TDataDirectory* database;
    std::string table_name;
    TAccess access;
    // Not owned: the queries reading through the cursor own it.
    std::weak_ptr<TDataCursor> cursor;
  };
  std::vector<TEntry> entries_;
};

}  // namespace vorlek
