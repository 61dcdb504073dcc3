#pragma once
// The record of an IN sub-query's walk (walk_rejections.h) kept past its
// statement, so that a later statement whose sub-query walks the same table
// in the same order under the same WHERE takes the verdicts instead of
// testing every row again.
//
// The reader's paging is the case in point: page k + 1 asks for the ids of
// the first 10 k hits, which page k's statement already found row by row
// (a LIKE over every memo); with the record kept, only the rows past page k's
// walk are tested.
//
// Why a kept verdict is sound: a sub-query's WHERE of the kinds a record is
// made for (RowConditionKey) depends on nothing but the row, its locale and
// the literals written, all in the record's key; the table is the same one
// (the same database object, the same name, the same table object) at the
// same version (table_version.h), read under the walk's read lock: no user,
// no rollback and no table dropped and made again has changed a row since.
//
// The records are kept by a statement for the statements it prepares after
// (and by whoever hands the same store to a series of statements, as a
// query component does for the texts it runs): a few records long, the
// latest first, never changed once kept (a walk that goes further keeps a
// new one). A statement made afresh starts with none.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/table_version.h"
#include "engine/lib/safe_object.h"
#include "engine/sql/walk_rejections.h"

namespace vorlek {

class TDataTable;

struct TKeptWalk {
  // ----- What the record is of -----
  TObjectHandle database = kNoObjectHandle;
  std::string table_name;
  // The WHERE and the locale it was tested under (RowConditionKey).
  std::string condition_key;
  uint8_t index_number = 0;
  // The table's version at the walk's end.
  TTableVersion version;

  // ----- What the walk found -----
  struct TAcceptedRow {
    uint32_t record_number = 0;
    uint32_t rows_walked = 0;  // the rows the walk had read, this one included
  };
  // The physical records at the walk's start, and the ones it turned away.
  uint32_t record_count = 0;
  std::vector<uint64_t> turned_away;
  // The rows whose WHERE held, in walk order.
  std::vector<TAcceptedRow> accepted;
  // The answered column's slot of each accepted row, one after another in
  // the same order, where the walk's answer takes nothing else of its rows
  // (TAnsweredSlot; empty otherwise): a replay under the same answered slot
  // builds its answer from them instead of reading each row again.
  TAnsweredSlot answered_slot;
  std::vector<uint8_t> answered;
  // The rows the walk read, the physical number of the last, and whether it
  // read to the end of the table.
  uint32_t rows_walked = 0;
  uint32_t last_read = 0;
  bool walked_to_end = false;

  // Whether table is in the state the walk left it in.
  bool HoldsFor(const TDataTable& table) const;
  // The version of table noted as the state the record holds for.
  void NoteState(const TDataTable& table);
};

class TKeptWalks {
 public:
  // The kept record of a walk over the table of that name in that database,
  // in that order, under that condition; nullptr when none.
  std::shared_ptr<const TKeptWalk> Find(TObjectHandle database, const std::string& table_name,
                                        const std::string& condition_key, uint8_t index_number) const;
  // Keeps walk in place of an earlier record of the same walk.
  void Keep(std::shared_ptr<const TKeptWalk> walk);

 private:
  std::vector<std::shared_ptr<const TKeptWalk>> walks_;  // the latest first
};

}  // namespace vorlek
