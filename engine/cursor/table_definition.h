#pragma once
// The checks a table definition passes before a table is created, altered or
// upgraded, and before a cursor installs a new set of field descriptors. They
// enforce the limits of the storage formats and fill in what a caller may
// leave open: trimmed names, physical sizes and scales, record offsets, key
// sizes, the default primary index (keyed on the RecordID) and the full-text
// index descriptor. They also propose an index page size for a new table and
// compare old and new definitions for an alter.
//
// Every check raises at the first failing item, with the table and database
// names of the context and, where the fault lies in one field or index, that
// field's name (or number) and the index name ("Primary" for the primary
// index). Descriptors checked before the failing one keep what was normalised
// in them. Nothing here touches a file.
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/core/data_table.h"
#include "engine/core/index_desc.h"
#include "engine/lib/field_desc.h"

namespace vorlek {

// Whom a definition error names: the table and the database as the cursor
// shows them.
struct TDefinitionContext {
  std::string_view table;
  std::string_view database;
};

// A table password (blanks trimmed) is 1..kMaxTablePasswordLength characters.
inline constexpr uint32_t kMaxTablePasswordLength = 128;

// The table-level checks, in this order: the password of an encrypted table
// (10015), the locale (15878), the field count 1..1024 (9492), the index page
// size 1024..16384 (9487), at most 30 secondary indexes (9487), the BLOB
// block size 64..65536 (9498). Then the fields (ValidateFieldDefs with record
// offsets, computed fields refused) and what the stored record must fit: at
// most 128 BLOB fields (9498) and a record of at most 65534 bytes (9477),
// refused here so that no file is created (or overwritten) for a table the
// data file would refuse. Last the indexes (ValidateIndexDefs).
void ValidateTableDefinition(TTableDefinition& definition, const TDefinitionContext& context);

// Checks and normalises every field descriptor in order: the name trimmed and
// cut to 60 characters; a valid, unique name that is not a system field's
// (10038); a unique field number and a type (10000); the declared size of
// strings, Bytes and VarBytes 1..512, of wide strings 1..256, of every other
// type reset to 0 (10000); default, minimum and maximum texts valid for the
// type (10006); BLOB compression only on BLOB fields and at most 9 (10000);
// computed fields only where allowed (10000). The scale is reset unless the
// type is BCD, and the physical size and scale are computed. With
// assign_offsets every stored field gets the next record offset (from 25,
// each field taking its physical size + 1); computed fields take no room.
// -> the bytes the stored fields take, record header included (before
// rounding to whole record units).
uint32_t ValidateFieldDefs(std::span<TFieldDesc> fields, bool assign_offsets, bool allow_computed,
                           const TDefinitionContext& context);

// Checks and completes the primary index, each secondary index and the
// full-text index against the fields:
// - the primary index is unnamed and unique; without key fields it becomes
//   the default primary (the RecordID alone, key size 5);
// - a secondary index name is trimmed and cut to 60 characters; it must begin
//   validly (10022) and differ from every other secondary's (10027);
// - key fields are listed without a gap (10023) and each is a system field or
//   a field of the table (10023, the number as the field text) that is not a
//   BLOB field (12292); the key compression is a known mode (10023);
// - the key size, before the RecordID suffix of a non-unique index, is 1..4106
//   and at most a third of the page's payload (10026);
// - the key field count and key size (+4 when not unique) are stored;
// - the full-text index becomes "Sys Text", key size 68, full compression,
//   the text-index flag set; its fields are fields of the table (10023) that
//   are strings or memos (12292).
void ValidateIndexDefs(int32_t page_size, TIndexDesc& primary, std::span<TIndexDesc> secondaries,
                       TIndexDesc& text_index, std::span<const TFieldDesc> fields, const TDefinitionContext& context);

// The index page size proposed for a new table: the largest key size over the
// primary index (the default primary when it has no key fields) and the
// secondary indexes, each key field taking its value size + 1 (5 for the
// RecordID, 17 for the RecordHash) and a non-unique index 4 bytes more,
// decides: up to 256 bytes 4096, more than 512 bytes 16384, otherwise 8192.
// The field sizes are taken from the declared types, so the definition need
// not have been checked yet. Raises nothing.
int32_t GetDefaultIndexPageSize(std::span<const TFieldDesc> fields, const TIndexDesc& primary,
                                std::span<const TIndexDesc> secondaries);

// Whether an alter changes a field: false only when number and type (an
// Integer that becomes an AutoInc counts as a change), physical size and
// scale, required flag, character case, BLOB compression and the default,
// minimum and maximum texts (compared ignoring case) are all the same.
bool FieldDefsDiffer(const TFieldDesc& old_field, const TFieldDesc& new_field);

// Whether an index survives an alter unchanged: the same key size, descending,
// case-insensitive and unique bytes, key compression and key field count, and
// for every key field the same number and descending flag, naming fields that
// do not differ between the old and the new definition. A key field that is
// not among the new fields raises 9985.
bool IndexDefsEquivalent(const TIndexDesc& old_index, const TIndexDesc& new_index,
                         std::span<const TFieldDesc> old_fields, std::span<const TFieldDesc> new_fields,
                         const TDefinitionContext& context);

}  // namespace vorlek
