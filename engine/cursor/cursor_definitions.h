#pragma once
// The cursor's field definitions: installing a new set of descriptors (query
// results, remote cursors), the places of computed fields, field origins,
// renumbering fields after a structure change (cursor_definitions.cpp). Made
// for one call on a cursor, as the maintenance passes are
// (TDataCursor::SetFieldDefs is `TCursorDefinitions(*this).SetFieldDefs(...)`).
#include <cstdint>
#include <optional>
#include <span>

#include "engine/core/index_desc.h"
#include "engine/cursor/cursor_maintenance.h"

namespace vorlek {

class TDataCursor;
struct TFieldDesc;

class TCursorDefinitions : private TCursorMaintenance {
 public:
  explicit TCursorDefinitions(TDataCursor& cursor) : TCursorMaintenance(cursor) {}

  // Replaces the cursor's field descriptors with checked copies (the checks
  // of table definitions without record offsets, computed fields allowed:
  // 10038, 10000, 10006; more than 1024 descriptors 9492). Computed fields get
  // offsets after the physical record, and the cursor's record size grows to
  // hold them (9477 beyond 65535 bytes).
  void SetFieldDefs(std::span<const TFieldDesc* const> descriptors);
  // Shows a query result's columns over the open table's records: the
  // descriptors are numbered by result position and each names in
  // source_field_number the table field whose slot it shows (a computed one
  // none). The records stay the table's; everything the cursor does inside
  // (keys, filters, defaults, constraints, AutoInc, full text) keeps the
  // table's fields and numbers, so hidden fields still get their defaults and
  // checks. Reopening the table's descriptors ends it.
  void SetResultFieldDefs(std::span<const TFieldDesc* const> descriptors);
  // Places the computed fields again, then sets each field's origin text
  // (table name, ".", field name) and source table (the directory's name in a
  // server session, else its path).
  void SetFieldOrigins();
  // A field count (16-bit), then per field a 768-byte descriptor; a computed
  // field is followed by its expression in stream form. Installed with
  // SetFieldDefs.
  void ReadRemoteFieldDefs();
  // After a structure change: every index definition of the open table
  // (primary, secondaries, full-text) gets the key field numbers of the
  // fields' positions (9985 for a number no field has), then every field's
  // number becomes its position.
  void RenumberFields();
  // True when the open table has a secondary index of the descriptor's name
  // (trimmed, ignoring case).
  static bool IndexNameExists(const TDataCursor& cursor, const TIndexDesc& desc);

 private:
  // The stored record's size of the open table (none when closed or
  // holding no table).
  std::optional<uint32_t> OpenRecordSize() const;
  // Points the current index's key fields at the cursor's descriptors of
  // their numbers (9985 for a number the cursor has none of).
  void RebindIndexFields();
};

}  // namespace vorlek
