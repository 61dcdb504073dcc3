#pragma once
// What a cursor can do beyond the calls every cursor answers. The statement
// layer's fast paths (filters planned on the cursor, columns read straight
// from a record's slots, runs sized by the table's record count, edits
// prepared from what a scan kept) each ask for the capability they use; a
// cursor without it gets the general path, the one that goes record by
// record through the cursor's own calls. The dataset asks the same way what
// it can learn of a cursor's index and of a live result's columns.
//
// A cursor's capabilities are fixed when it is made. A local cursor works on
// its table's files in this process and offers them all; a remote one
// reaches its table only through its twin on the server and offers none.
#include <cstdint>

namespace vorlek {

enum class TCursorCapability : uint8_t {
  // Filters handed to it are planned and tested in this process, over
  // bitmaps of its table's records (PrepareFilterCondition, filters set
  // into a cursor that several walks share).
  LocalFilters,
  // A key equality finds its records as a list through the index, without
  // a bitmap (FilterRecordsByKey).
  KeyLists,
  // The record images it reads are the table's stored ones: a column is
  // read from its slot, a BLOB through the reference its slot holds, and
  // records are read in runs with their physical numbers.
  StoredImages,
  // Its table's record count (GetPhysicalRecordCount) is known here,
  // without a request.
  PhysicalRecordCount,
  // Its table (Table(), TablePointer()) is an object of this process,
  // shared by the cursors on it: its version, transaction and record locks,
  // and its files kept open after a close.
  SharedTable,
  // An edit may be prepared from what a scan kept: the keys the assigned
  // fields may change (KeysFieldsMayChange), the new images of the records
  // ahead.
  DirectEdits,
  // The index it reads in is known here from its open on (CurrentIndexNumber).
  // A remote cursor is not told its twin's choice when it opened without an
  // index name, nor a live result's ORDER BY index by a server that does not
  // report it.
  KnownIndex,
  // A live result over a table holds its map from result columns to table
  // fields (HasResultFieldMap); a remote one holds only the columns the
  // server sent, each naming its table field.
  ResultFieldMap,
};

class TCursorCapabilities {
 public:
  static constexpr TCursorCapabilities Of(bool remote) { return TCursorCapabilities(remote ? 0 : kAll); }

  constexpr bool Has(TCursorCapability capability) const {
    return (bits_ & Bit(capability)) != 0;
  }

 private:
  static constexpr uint8_t Bit(TCursorCapability capability) {
    return static_cast<uint8_t>(1u << static_cast<unsigned>(capability));
  }
  static constexpr unsigned kCount = static_cast<unsigned>(TCursorCapability::ResultFieldMap) + 1;
  static constexpr uint8_t kAll = static_cast<uint8_t>((1u << kCount) - 1);
  static_assert(kCount <= 8, "the capabilities are bits of one byte");

  constexpr explicit TCursorCapabilities(uint8_t bits) : bits_(bits) {}

  uint8_t bits_;
};

}  // namespace vorlek
