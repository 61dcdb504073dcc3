#pragma once
// The version of a table as one process sees it: the one value every cache
// that lets a statement or a walk skip work keys on (cache_rules.h lists
// them).
//
// The rule: two versions of a table compare equal only when nothing of the
// table can have changed between the two looks, whoever changed it (a cursor
// of this session, another session, another process) and whatever undid it
// since (a rollback, a failed write put back). A version never compares
// ordered: it says "same state" or "maybe not", nothing more. An edit
// counts once it is written out of the cache's buffers, which every edit of
// a cursor ends with (inside a transaction too, into the transaction's
// files); a cache read in the middle of an edit is the editing cursor's own
// business.
//
// How TDataTable::Version gives it: each table keeps the basis its version
// was taken at -- the change counters of its three files and the data
// header's stamp of the last write -- and a value from one 64-bit counter of
// the process that never gives a value twice, across all tables. A look that
// finds the basis moved takes a new value. A rollback, a drop of the table's
// buffers and a change found on disk take a new value whatever the basis
// says: inside a transaction the counters move without a stamp and a
// rollback winds them back, so two transactions can leave bases equal byte
// for byte. (A start of a transaction needs none: nothing changes until its
// first write, which moves the basis.)
//
// Why the 32-bit counters cannot fool it: they are compared for equality
// against the basis of the last look, never subtracted or ordered. For a
// counter to come round to the same value it takes 2^32 header writes of one
// file between two looks, and outside a transaction each of those writes
// stamps its time of writing in the data header, which the basis holds too.
// Inside a transaction, where no stamp is written, only this session writes
// the table, one header write per flush of an edit: 2^32 of them between two
// looks at the table is not a case any cache lives through.
//
// A value belongs to one table object: a table opened afresh (another
// object) starts with a value of its own, so a cache that outlives the
// object it noted the version of finds it changed and starts over.
#include <cstdint>

namespace vorlek {

class TTableVersion {
 public:
  // None: equal to no version a table gives.
  TTableVersion() = default;
  explicit TTableVersion(uint64_t value) : value_(value) {}

  bool operator==(const TTableVersion&) const = default;
  bool IsNone() const { return value_ == 0; }

 private:
  uint64_t value_ = 0;
};

}  // namespace vorlek
